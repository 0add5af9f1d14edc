#pragma once
// Installing a downloaded package. An installation ("managed root") is a folder the user owns:
//
//   <root>/versions/<version>-<id>/app-info.json   what the version is and which keys it trusts
//   <root>/versions/<version>-<id>/bin/Quarrin ... the programs
//   <root>/current -> versions/<version>-<id>      the version in use
//
// A package is a tar archive (zstd, gzip or xz) of one folder laid out like a version folder. It
// is trusted only when its SHA-256 matches and an Ed25519 key of the running installation signed
// that digest; it is then unpacked under strict rules into a private staging folder, checked,
// renamed into `versions/`, and a detached helper swaps `current` once this process has quit,
// starting the new version and pointing `current` back when that version does not start.
// Blocking: run off the main thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/update/manifest.hpp"

namespace quarrin::app::update {

// What a version folder says of itself.
struct AppInfo {
  std::string bundle_id, version;
  std::optional<std::int64_t> build{};
  std::string executable, platform;
  std::vector<std::string> update_keys{};  // Ed25519 public keys, 64 lower-case hex digits each
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};
// Throws UpdateFailure (installFailed) for anything that is not one; keys that are not 64 hex
// digits are dropped.
AppInfo parse_app_info(std::string_view json);
std::string encode_app_info(const AppInfo& info);
// A version exactly as it prints ("1.2.3", "2.0.0-rc.1+b7"; not " 1.2.3", "v1.2.3", "1.2"): the
// only version text that names a folder.
bool is_strict_version(std::string_view text);

// The 64-hex-digit keys of a list separated by commas, semicolons or white space (lower case);
// anything else in it is dropped.
std::vector<std::string> parse_key_list(std::string_view text);

// The bytes a release key signs: the context line and the package's digest.
std::string package_signature_message(std::string_view sha256_hex);
// True when `signature_hex` (128 hex digits) is a signature of the digest by one of `keys_hex`.
bool verify_package_signature(std::string_view sha256_hex, const std::optional<std::string>& signature_hex,
                              const std::vector<std::string>& keys_hex);
std::string signature_invalid_text(bool is_chinese);

struct Installation {
  std::filesystem::path root;         // holds versions/ and current
  std::filesystem::path version_dir;  // the running version's folder
  AppInfo info;
};
// The installation a program at `executable` belongs to: its folder is versions/<name>/bin of a
// root whose `current` link exists, and its version folder has a readable app-info.json.
// None for a development copy.
std::optional<Installation> find_installation(const std::filesystem::path& executable);

struct ElfIdent {
  std::uint8_t elf_class = 0;  // EI_CLASS
  std::uint16_t machine = 0;   // e_machine
  friend bool operator==(const ElfIdent&, const ElfIdent&) = default;
};
std::optional<ElfIdent> read_elf_ident(const std::filesystem::path& file);
// This process's own, from its header in memory.
std::optional<ElfIdent> own_elf_ident();
// The programs of an installation that hold secrets, installed so that their user may run them
// but not read them (mode 0111): the kernel starts them closed to the user's other programs.
inline constexpr std::string_view kExecuteOnlyPrograms[] = {"Quarrin", "quarrin-core", "quarrin-rdp"};
// Gives those of them in `bin` that mode.
void make_execute_only(const std::filesystem::path& bin);

struct ExtractLimits {
  std::int64_t max_total_bytes = 2'000'000'000;
  std::int64_t max_entries = 20'000;
};

// Unpacks the archive read from `fd` (from its start) into the existing folder `destination`,
// entered through a descriptor by a thread with a working folder of its own.
// Refused, with installFailed: absolute names, ".." steps, hard links, device nodes and FIFOs,
// symbolic links whose target is absolute or, resolved through the links the archive makes,
// leaves the entry's top folder, more entries or bytes than the limits. Modes keep at most rwxr-xr-x; owners are not restored.
void extract_archive(int fd, const std::filesystem::path& destination, const ExtractLimits& limits = {});

// The package's format from its file name, then the asset's stated format: "tar.zst", "tar.gz",
// "tar.xz", or what was found (which the installer refuses).
std::string resolve_package_format(const std::filesystem::path& file, const UpdateAsset& asset);

// Checks an unpacked version folder against the running installation; gives its executable.
// Throws UpdateFailure (installFailed) naming the first failed check.
std::filesystem::path validate_version_folder(const std::filesystem::path& folder, std::string_view expected_bundle_id,
                                              std::string_view expected_version, const ElfIdent& running);

enum class FallbackReason : std::uint8_t { DevelopmentMode, ReadOnlyDestination };

struct InstallRequest {
  std::filesystem::path package;
  UpdateAsset asset;
  std::string expected_sha256;
  std::string manifest_version;  // the version the package must say it is
  std::filesystem::path running_executable;
  pid_t running_pid = 0;
  // Private folder of the helper script (0700, owned by the user): the cache's updates folder.
  std::filesystem::path helper_dir;
  ExtractLimits limits{};
  bool start_helper = true;  // false: everything but starting the helper (tests)
};

struct InstallOutcome {
  enum class Kind : std::uint8_t { RevealPackage, RelaunchScheduled };
  Kind kind = Kind::RelaunchScheduled;
  FallbackReason reason = FallbackReason::DevelopmentMode;  // RevealPackage
  std::filesystem::path revealed{};                         // RevealPackage: the verified package
  std::filesystem::path new_version_dir{};                  // RelaunchScheduled
  std::filesystem::path helper_script{};                    // RelaunchScheduled
  pid_t helper_pid = 0;                                     // RelaunchScheduled, when started
};

// Throws UpdateFailure; a package that fails its digest or signature is deleted, and no failure
// leaves a staging folder or changes `current`. The manifest's version must be a version not
// older than the running one; the package's app-info.json must give it strictly
// (is_strict_version), and its printed form names the new version's folder.
InstallOutcome install_update(const InstallRequest& request);

// The helper's text: /bin/sh with five arguments: process id, root, new version folder, previous
// version folder, its own path.
std::string_view swap_helper_script();
// Starts `script` detached (own session, null device) with the five arguments; gives its pid.
pid_t start_swap_helper(const std::filesystem::path& script, pid_t pid, const std::filesystem::path& root,
                        const std::filesystem::path& new_version, const std::filesystem::path& previous_version);

// The cache's private updates folder ($XDG_CACHE_HOME/Quarrin/updates): created 0700 when
// missing; refused when it is a link, not ours or open to others. Throws UpdateFailure.
std::filesystem::path private_updates_dir();
std::filesystem::path ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quarrin::app::update
