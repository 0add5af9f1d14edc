/*
 * Checks a downloaded package and puts it in place as a new version folder beside the running one.
 * install_update leads: hash, installed layout, signature, version and format are checked before
 * anything is unpacked into a staging folder under versions/. The unpacked folder is validated,
 * renamed to its final name, and a shell helper is left to switch the current link once this
 * process has quit. Keys and bundle id come from the installed app-info.json, not from the
 * package. Failures are thrown, and the staging folder is removed on the way out.
 */
#include "quarrin/app/update/installer.hpp"
#include "quarrin/app/support/language.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <link.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <map>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/security.hpp"
#include "quarrin/app/update/version.hpp"
#include "quarrin/base/spawn.hpp"
#include "support/owned_fd.hpp"

namespace quarrin::app::update {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Part of every signed message, so a signature over the bare hash or for another purpose does not
// verify. Changing it invalidates all signatures made with it.
constexpr std::string_view kSignatureContext = "quarrin-update-package-v1\n";

[[noreturn]] void fail(const std::string& en, const std::string& zh) {
  throw UpdateFailure(UpdateError::install_failed(en, zh));
}

// The length must match exactly, so an empty string passes only for n = 0.
bool is_hex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Takes exactly two digits per byte: n = 32 needs 64 characters, with no separators.
bool from_hex(std::string_view hex, unsigned char* out, std::size_t n) {
  if (!is_hex(hex, n * 2)) return false;
  std::size_t len = 0;
  return sodium_hex2bin(out, n, hex.data(), hex.size(), nullptr, &len, nullptr) == 0 && len == n;
}

// Gives two digits per byte, so 4 bytes make an 8-digit suffix. install_update gets here only
// after verify_package_signature has initialised libsodium.
std::string random_hex(std::size_t bytes) {
  std::string out(bytes * 2, '0');
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  static constexpr char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    out[2 * i] = hex[raw[i] >> 4];
    out[2 * i + 1] = hex[raw[i] & 15];
  }
  return out;
}

// 64 KiB at a time from the descriptor's start, at constant memory.
std::string sha256_of_fd(int fd) {
  // Hashing moves the descriptor's position to the end of the file; whoever reads it next has to
  // rewind as well.
  if (::lseek(fd, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "seek");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// For clean-up paths, where a second error must not replace the first. Links are removed, not
// followed.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The links an archive made so far: entry name (relative, normalised) to target.
using MadeLinks = std::map<std::string, std::string>;

// Whether a link at `entry` pointing to `target` ends inside the entry's top folder, resolved the
// way the file system will: every step through a link the archive made is replaced by that
// link's target, so a chain (a -> ., b -> a/../.., c -> b/../..) that reads harmless word by
// word but climbs out through its links is caught. The top folder is what becomes the version
// folder: a link to the folder around it would point into versions/.
bool link_stays_inside(const fs::path& entry, std::string_view target, const MadeLinks& links) {
  if (target.empty() || target.front() == '/') return false;
  // A relative target is resolved from the folder that holds the link. For app/lib/x -> ../bin/y
  // this starts as [app, lib] and ends as [app, bin, y].
  std::vector<std::string> at;
  for (const auto& part : entry.parent_path()) {
    const std::string p = part.string();
    if (!p.empty() && p != ".") at.push_back(p);
  }
  std::deque<std::string> todo;
  for (const auto& part : fs::path(std::string(target))) todo.push_back(part.string());
  int followed = 0;
  while (!todo.empty()) {
    std::string p = std::move(todo.front());
    todo.pop_front();
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // The last remaining element is the top folder, and it may not be left: app/lib/x -> ../../z
      // fails at its second step.
      if (at.size() <= 1) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(p));
    std::string joined;
    for (const auto& a : at) joined += (joined.empty() ? "" : "/") + a;
    // The keys are normalised names from safe_entry_name joined with "/", the same form as joined,
    // so a plain lookup is enough.
    const auto link = links.find(joined);
    if (link == links.end()) continue;
    // As the kernel gives up on a chain, so does this: 40 links in one resolution.
    if (++followed > 40 || link->second.empty() || link->second.front() == '/') return false;
    // The link's own name goes, since its target counts from the folder around it.
    at.pop_back();
    const fs::path next(link->second);
    std::vector<std::string> steps;
    for (const auto& part : next) steps.push_back(part.string());
    // The target's steps go ahead of those still waiting. With app/s/a -> .. known, app/b ->
    // s/a/.. reaches [app, s, a], is put back to [app, s], climbs to [app] and then fails on the
    // remaining "..".
    todo.insert(todo.begin(), steps.begin(), steps.end());
  }
  // A link at the archive's top level that points to "." ends with nothing left and is refused.
  return !at.empty();
}

// An entry name: relative, without ".." steps, not empty.
std::optional<fs::path> safe_entry_name(const char* raw) {
  if (!raw) return std::nullopt;
  std::string_view name(raw);
  if (name.empty() || name.front() == '/') return std::nullopt;
  // Rebuilt from its parts, so "./app//bin/" becomes "app/bin". The link table depends on this
  // single spelling. A name such as "./" has nothing left and is refused.
  fs::path out;
  for (const auto& part : fs::path(std::string(name))) {
    const std::string p = part.string();
    if (p == "..") return std::nullopt;
    if (p.empty() || p == ".") continue;
    out /= part;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// libarchive may have no message, and building a string from null is undefined.
std::string archive_text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? std::string(s) : TL("unknown error", "未知错误");
}

}  // namespace

// Throws only if the text is not a JSON object. Fields that are missing or of the wrong type keep
// their defaults, so callers must check the ones they need.
AppInfo parse_app_info(std::string_view text) {
  const auto bad = [] {
    fail("Extracted update is missing a valid app-info.json.", "解压后的更新缺少有效的 app-info.json。");
  };
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception&) {
    bad();
  }
  if (!doc.is_object()) bad();
  AppInfo info;
  const auto str = [&](const char* key, std::string& out) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string()) out = it->get<std::string>();
  };
  str("bundle_id", info.bundle_id);
  str("version", info.version);
  str("executable", info.executable);
  str("platform", info.platform);
  if (auto it = doc.find("build"); it != doc.end() && it->is_number_integer()) info.build = it->get<std::int64_t>();
  if (auto it = doc.find("update_keys"); it != doc.end() && it->is_array()) {
    // Entries that are not 64 hex digits are dropped without an error. If none remain,
    // verify_package_signature has no key to try and refuses the package.
    for (const auto& k : *it)
      if (k.is_string() && is_hex(k.get<std::string>(), 64))
        info.update_keys.push_back(lowercase(k.get<std::string>()));
  }
  return info;
}

// Passes only text that comes out unchanged after parsing and printing, so a version has one
// spelling and can be compared as a string or used in a folder name.
bool is_strict_version(std::string_view text) {
  const auto v = SemanticVersion::parse(text);
  return v && v->description() == text;
}

std::string encode_app_info(const AppInfo& info) {
  json doc = json::object();
  doc["bundle_id"] = info.bundle_id;
  doc["version"] = info.version;
  // Left out when unknown, so that parse_app_info reads it back as absent rather than as a number.
  if (info.build) doc["build"] = *info.build;
  doc["executable"] = info.executable;
  doc["platform"] = info.platform;
  doc["update_keys"] = info.update_keys;
  return doc.dump(2);
}

// The exact bytes that get signed: 26 of context, 64 hex digits and a newline, 91 in all.
// Lower-casing makes the case of the given hash irrelevant.
std::string package_signature_message(std::string_view sha256_hex) {
  return std::string(kSignatureContext) + lowercase(sha256_hex) + "\n";
}

// One matching key is enough, which lets an installation accept several. A missing signature, a
// malformed hash or an empty key list gives false.
bool verify_package_signature(std::string_view sha256_hex, const std::optional<std::string>& signature_hex,
                              const std::vector<std::string>& keys_hex) {
  // sodium_init returns 1 when it has already run, so only negative values are failures.
  if (sodium_init() < 0 || !signature_hex || !is_hex(sha256_hex, 64)) return false;
  unsigned char sig[crypto_sign_BYTES];
  if (!from_hex(trim(*signature_hex), sig, sizeof sig)) return false;
  const std::string message = package_signature_message(sha256_hex);
  for (const auto& key_hex : keys_hex) {
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    // A malformed key is passed over and the others still get their turn.
    if (!from_hex(key_hex, key, sizeof key)) continue;
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(message.data()), message.size(), key) ==
        0)
      return true;
  }
  return false;
}

// Splits at commas, semicolons and white space. Words that are not 64 hex digits are dropped
// silently, and repeated separators produce nothing.
std::vector<std::string> parse_key_list(std::string_view text) {
  std::vector<std::string> keys;
  std::string word;
  const auto flush = [&] {
    if (word.size() == 64 &&
        std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      keys.push_back(lowercase(word));
    word.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ';' || std::isspace(static_cast<unsigned char>(c)))
      flush();
    else
      word += c;
  }
  // The last word has no separator behind it.
  flush();
  return keys;
}

std::string signature_invalid_text(bool is_chinese) {
  return is_chinese ? "更新包签名缺失或无效。" : "Update package signature is missing or invalid.";
}

// Recognises the layout root/versions/<version>/bin/<program> with a current link in root. Any
// mismatch gives nullopt, which install_update treats as a development copy.
std::optional<Installation> find_installation(const fs::path& executable) {
  std::error_code ec;
  // Resolving links first matters: started as root/current/bin/Quarrin, the path becomes the one
  // under versions/, and the parents taken below then name the real version folder.
  const fs::path exe = fs::weakly_canonical(executable, ec);
  if (ec) return std::nullopt;
  const fs::path bin = exe.parent_path();
  const fs::path version_dir = bin.parent_path();
  const fs::path versions = version_dir.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  const fs::path root = versions.parent_path();
  // The helper switches versions by replacing this link, so a tree without it cannot be updated
  // this way.
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  std::ifstream in(version_dir / "app-info.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    return Installation{root, version_dir, parse_app_info(text.str())};
  } catch (const UpdateFailure&) {
    // An unreadable description leaves no keys to verify against, so it counts as no installation.
    return std::nullopt;
  }
}

namespace {

// Needs at least EI_NIDENT + 4 bytes at header; the magic is checked, the length is not.
std::optional<ElfIdent> elf_ident_of(const unsigned char* header) {
  if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfIdent id;
  id.elf_class = header[EI_CLASS];
  // e_machine follows e_type; both in the file's byte order.
  const unsigned char* m = header + EI_NIDENT + 2;
  // Assembled by hand so the host's byte order plays no part. On x86-64 the bytes 3e 00 give
  // 0x003e, which is 62.
  id.machine = header[EI_DATA] == ELFDATA2MSB ? static_cast<std::uint16_t>(m[0] << 8 | m[1])
                                              : static_cast<std::uint16_t>(m[1] << 8 | m[0]);
  return id;
}

}  // namespace

std::optional<ElfIdent> read_elf_ident(const fs::path& file) {
  detail::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  // 16 identification bytes, 2 of e_type and 2 of e_machine. A shorter file fails the read below
  // and is not taken for an ELF file.
  unsigned char header[EI_NIDENT + 4] = {};
  if (::read(fd.fd, header, sizeof header) != static_cast<ssize_t>(sizeof header)) return std::nullopt;
  return elf_ident_of(header);
}

// The ELF header of this program as the kernel mapped it: an installation its user may run but
// not read cannot be opened for its own.
extern "C" const ElfW(Ehdr) __ehdr_start;  // NOLINT: the linker's name for it

std::optional<ElfIdent> own_elf_ident() { return elf_ident_of(reinterpret_cast<const unsigned char*>(&__ehdr_start)); }

// Must follow every step that reads these programs, as their owner loses read permission too.
void make_execute_only(const fs::path& bin) {
  for (std::string_view program : kExecuteOnlyPrograms) {
    const fs::path path = bin / std::string(program);
    struct stat st {};
    // A missing program is skipped, and so is a link, because chmod would change the file it
    // points to.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(path.c_str(), 0111) != 0)
      throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
  }
}

namespace {

// The entries of the archive read from `fd`, each written to `base` / its name. With an empty
// `base` the names stay relative to the working folder and the writer refuses absolute ones too.
void extract_entries(int fd, const fs::path& base, const ExtractLimits& limits) {
  // The same descriptor has just been hashed and stands at its end.
  if (::lseek(fd, 0, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), "seek");
  std::unique_ptr<struct archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
  // Tar is the only format enabled, with three compressions. libarchive recognises them from the
  // bytes, whatever the file is called.
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  archive_read_support_filter_zstd(in.get());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  if (archive_read_open_fd(in.get(), fd, 64 * 1024) != ARCHIVE_OK)
    fail("Failed to read the update archive: " + archive_text(in.get()), "无法读取更新归档：" + archive_text(in.get()));
  std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_disk_new(), archive_write_free);
  // Names are checked below; the writer refuses ".." and writing through links on its own as
  // well, and absolute names when the names stay relative.
  int options = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_PERM |
                ARCHIVE_EXTRACT_NO_OVERWRITE;
  if (base.empty()) options |= ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
  archive_write_disk_set_options(out.get(), options);
  // total counts written bytes across all entries, not archive bytes, so a small archive that
  // expands hugely still meets the limit.
  std::int64_t entries = 0, total = 0;
  const auto refuse = [](const std::string& what, const std::string& zh) {
    fail("Update archive refused: " + what + ".", "更新归档被拒绝：" + zh + "。");
  };
  MadeLinks links;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Warnings stop the unpacking too, not just fatal errors.
    if (r != ARCHIVE_OK)
      fail("Failed to read the update archive: " + archive_text(in.get()),
           "无法读取更新归档：" + archive_text(in.get()));
    if (++entries > limits.max_entries) refuse("too many entries", "条目过多");
    const char* raw = archive_entry_pathname(entry);
    const auto name = safe_entry_name(raw);
    if (!name) refuse(std::string("unsafe path ") + (raw ? raw : ""), std::string("不安全的路径 ") + (raw ? raw : ""));
    // A hard link names a second path, which safe_entry_name has not seen.
    if (archive_entry_hardlink(entry)) refuse("hard link " + name->string(), "硬链接 " + name->string());
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(*name, target, links))
        refuse("link leaving the package " + name->string(), "指向包外的链接 " + name->string());
      // Stored after its own check, for the links that follow. Those that came earlier are checked
      // again at the end.
      links[name->generic_string()] = target;
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      refuse("special file " + name->string(), "特殊文件 " + name->string());
    }
    const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    // Refuses early on the declared size but does not add it; the data loop does the adding, so
    // nothing is counted twice.
    if (size < 0 || total + size > limits.max_total_bytes) refuse("larger than allowed", "超过大小上限");
    // Replaces the archive's spelling with the checked one. An empty base leaves it relative, to
    // be resolved from the worker thread's folder.
    archive_entry_set_pathname(entry, (base / *name).c_str());
    // Drops set-user-id, set-group-id, sticky and the write bits of group and others: 04777
    // becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    archive_entry_set_uid(entry, ::getuid());
    archive_entry_set_gid(entry, ::getgid());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      fail("Failed to unpack " + name->string() + ": " + archive_text(out.get()),
           "无法解压 " + name->string() + "：" + archive_text(out.get()));
    if (type == AE_IFREG) {
      const void* block = nullptr;
      size_t block_size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &block, &block_size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK)
          fail("Failed to read the update archive: " + archive_text(in.get()),
               "无法读取更新归档：" + archive_text(in.get()));
        // The header's size is a claim; the bytes actually written are what the cap holds.
        total += static_cast<std::int64_t>(block_size);
        if (total > limits.max_total_bytes) refuse("larger than allowed", "超过大小上限");
        // The offset is passed on because a sparse file arrives as blocks with gaps between them.
        if (archive_write_data_block(out.get(), block, block_size, offset) != ARCHIVE_OK)
          fail("Failed to unpack " + name->string() + ": " + archive_text(out.get()),
               "无法解压 " + name->string() + "：" + archive_text(out.get()));
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      fail("Failed to unpack " + name->string() + ": " + archive_text(out.get()),
           "无法解压 " + name->string() + "：" + archive_text(out.get()));
  }
  // The disk writer applies some folder attributes only on closing, so an error can still appear
  // here.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    fail("Failed to unpack the update: " + archive_text(out.get()), "无法解压更新：" + archive_text(out.get()));
  // Once more with every link known: one made early may lead through a link made after it.
  for (const auto& [name, target] : links) {
    // If app/b -> s/a/.. comes first, app/s/a is not yet a known link and the target seems to end
    // in app/s. Only with app/s/a -> .. on record does the climb out of app show.
    if (!link_stays_inside(fs::path(name), target, links))
      refuse("link leaving the package " + name, "指向包外的链接 " + name);
  }
}

}  // namespace

// Works in this order: unpack in a worker thread pinned to the folder, rethrow its failure, and
// unpack by path only if pinning was refused.
void extract_archive(int fd, const fs::path& destination, const ExtractLimits& limits) {
  // The writer works in the folder itself: a thread of its own, with a working folder of its own
  // (the process's stays), enters `destination` through a descriptor, so every entry lands under
  // the folder that was opened even if its path changes meanwhile, and the writer refuses
  // absolute names as well. Where a sandbox refuses a thread its own working folder, the names
  // are written under `destination`'s path instead (the checks above refuse absolute names then).
  std::exception_ptr failure;
  // Still false without a failure means that unshare was refused and nothing has been unpacked
  // yet.
  bool pinned = false;
  std::thread worker([&] {
    // An exception that leaves a thread function ends the program, so it is carried over to the
    // caller.
    try {
      detail::OwnedFd dir(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.fd < 0) throw std::system_error(errno, std::generic_category(), destination.string());
      if (::unshare(CLONE_FS) != 0) return;
      if (::fchdir(dir.fd) != 0) throw std::system_error(errno, std::generic_category(), destination.string());
      // Set ahead of the unpacking. A failure after this is rethrown below, so the fallback cannot
      // run over a half-filled folder.
      pinned = true;
      extract_entries(fd, fs::path(), limits);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // failure and pinned are plain variables; joining first is what makes reading them here valid.
  worker.join();
  if (failure) std::rethrow_exception(failure);
  if (!pinned) extract_entries(fd, destination, limits);
}

// The file name decides first, then the format the asset declares, and last the bare extension,
// which serves the error message: "app.zip" gives "zip", which install_update refuses.
std::string resolve_package_format(const fs::path& file, const UpdateAsset& asset) {
  const std::string name = lowercase(file.filename().string());
  // The name must be longer than the suffix, so a file called just ".tar.gz" does not match.
  const auto ends = [&](std::string_view s) { return name.size() > s.size() && name.ends_with(s); };
  if (ends(".tar.zst") || ends(".tzst")) return "tar.zst";
  if (ends(".tar.gz") || ends(".tgz")) return "tar.gz";
  if (ends(".tar.xz") || ends(".txz")) return "tar.xz";
  if (asset.format) {
    const std::string f = lowercase(trim(*asset.format));
    if (f == "tar.zst" || f == "tar.gz" || f == "tar.xz") return f;
  }
  std::string ext = lowercase(file.extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  return ext.empty() ? "unknown" : ext;
}

// Returns the path of the program in the new folder or throws. It has to run before
// make_execute_only, because read_elf_ident opens the program for reading.
fs::path validate_version_folder(const fs::path& folder, std::string_view expected_bundle_id,
                                 std::string_view expected_version, const ElfIdent& running) {
  std::error_code ec;
  const fs::path info_path = folder / "app-info.json";
  // symlink_status looks at the entry itself, so a link in place of the description is refused.
  if (!fs::is_regular_file(fs::symlink_status(info_path, ec)))
    fail("Extracted update is missing a valid app-info.json.", "解压后的更新缺少有效的 app-info.json。");
  std::ifstream in(info_path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const AppInfo info = parse_app_info(text.str());
  if (info.bundle_id != expected_bundle_id) {
    const std::string found = info.bundle_id.empty() ? "none" : info.bundle_id;
    fail("Bundle identifier mismatch (expected " + std::string(expected_bundle_id) + ", found " + found + ").",
         "应用标识不匹配（应为 " + std::string(expected_bundle_id) + "，实际为 " +
             (info.bundle_id.empty() ? "空" : info.bundle_id) + "）。");
  }
  // Checked before the comparison, so the two strings below are equal only for the same canonical
  // version.
  if (!is_strict_version(info.version))
    fail("Extracted update has an invalid version '" + info.version + "'.",
         "解压后的更新版本“" + info.version + "”无效。");
  if (info.version != expected_version)
    fail("Extracted update version " + info.version + " does not match the manifest's " +
             std::string(expected_version) + ".",
         "解压后的更新版本 " + info.version + " 与清单中的 " + std::string(expected_version) + " 不一致。");
  const std::string& exe = info.executable;
  // The name must be a single component that stays in bin/. The test for ".." is broad: "a..b" is
  // refused as well.
  if (exe.empty() || exe == "." || exe == ".." || exe.find_first_of("/\\") != std::string::npos ||
      exe.find("..") != std::string::npos || exe.find('\0') != std::string::npos)
    fail("Extracted update has an invalid or unsafe executable name.", "解压后的更新的可执行文件名无效或不安全。");
  const fs::path bin = folder / "bin";
  const fs::path path = bin / exe;
  // No link may stand in for the program: it must be a plain file inside bin/.
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st) || ::access(path.c_str(), X_OK) != 0)
    fail("Extracted update executable is missing or not executable.", "解压后的更新可执行文件缺失或不可执行。");
  const auto ident = read_elf_ident(path);
  if (!ident)
    fail("Extracted update executable is not a valid ELF binary.", "解压后的更新可执行文件不是有效的 ELF 程序。");
  // Class and machine must equal those of the running program, which is known to run here.
  if (!(*ident == running))
    fail("Extracted update executable is built for another machine.", "解压后的更新可执行文件适用于其他架构。");
  return path;
}

// The helper polls for 150 rounds of 0.2 seconds, about 30 seconds, for the old process to end. If
// it does not, the new version is deleted, current stays as it was and nothing is started.
std::string_view swap_helper_script() {
  // point builds the link under a temporary name and renames it over current, so current never
  // goes missing; mv -T keeps it from being moved into the folder current leads to. The new
  // program must answer --version within 10 seconds, or current goes back to the previous version
  // and that one is started. After a success all other version folders go except the new and the
  // previous one.
  return R"(#!/bin/sh
# Swaps an installation's current version once the old process has quit, and starts it.
# $1 process id  $2 root  $3 new version folder  $4 previous version folder  $5 this script
set -eu
pid="$1"; root="$2"; new="$3"; previous="$4"; self="$5"
count=0
while kill -0 "$pid" 2>/dev/null; do
  count=$((count + 1))
  if [ "$count" -ge 150 ]; then
    rm -rf "$new" 2>/dev/null || true
    rm -f "$self" 2>/dev/null || true
    exit 1
  fi
  sleep 0.2
done
point() {
  ln -s "$1" "$root/.current.new.$$" && mv -T "$root/.current.new.$$" "$root/current"
}
start() {
  setsid "$root/current/bin/Quarrin" </dev/null >/dev/null 2>&1 &
}
if ! point "$new"; then
  rm -f "$root/.current.new.$$" 2>/dev/null || true
  rm -rf "$new" 2>/dev/null || true
  rm -f "$self" 2>/dev/null || true
  start
  exit 1
fi
if ! timeout 10 "$new/bin/Quarrin" --version </dev/null >/dev/null 2>&1; then
  point "$previous" || true
  rm -rf "$new" 2>/dev/null || true
  rm -f "$self" 2>/dev/null || true
  start
  exit 1
fi
for d in "$root"/versions/*; do
  [ -d "$d" ] || continue
  [ "$d" = "$new" ] && continue
  [ "$d" = "$previous" ] && continue
  rm -rf "$d" 2>/dev/null || true
done
rm -f "$self" 2>/dev/null || true
start
exit 0
)";
}

pid_t start_swap_helper(const fs::path& script, pid_t pid, const fs::path& root, const fs::path& new_version,
                        const fs::path& previous_version) {
  SpawnRequest request;
  request.program = "/bin/sh";
  // sh reads the second element as the script, and the rest become $1 to $5 in the order its
  // header gives. The script's path comes twice because the helper deletes itself through $5.
  // Separate arguments need no quoting for spaces in paths.
  request.argv = {"sh",           script.string(),      std::to_string(pid),
                  root.string(),  new_version.string(), previous_version.string(),
                  script.string()};
  // Its own session: it outlives this program, whose end it waits for.
  request.new_session = true;
  return spawn_process(request);
}

// Returns dir once it is a real folder, owned by this user and closed to others. The error from
// creating it is not looked at, since the checks below judge what is there.
fs::path ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  struct stat st {};
  // lstat, so a link to a folder is refused even if the folder behind it belongs to the user.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    fail("The update folder " + dir.string() + " is not a private folder of this user.",
         "更新文件夹 " + dir.string() + " 不是当前用户的私有文件夹。");
  // Any permission for group or others triggers the change: 0755 & 077 is 055, so the mode becomes
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    fail("The update folder " + dir.string() + " cannot be made private.",
         "无法将更新文件夹 " + dir.string() + " 设为私有。");
  return dir;
}

fs::path private_updates_dir() {
  fs::path cache;
  // An unset, empty or relative value is passed over and HOME is tried, under the same rule.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/')
    cache = x;
  else if (const char* home = std::getenv("HOME"); home && *home == '/')
    cache = fs::path(home) / ".cache";
  else
    fail("No private cache folder for updates.", "没有可用于更新的私有缓存文件夹。");
  return ensure_private_dir(cache / "Quarrin" / "updates");
}

// Returns RevealPackage when the package is fine but cannot be installed here, and
// RelaunchScheduled once the new version and its helper are in place. Other problems are thrown,
// as UpdateFailure or as system errors. A package with a wrong hash or signature is deleted.
InstallOutcome install_update(const InstallRequest& r) {
  const auto gone = [] { fail("Downloaded update file no longer exists.", "下载的更新文件已不存在。"); };
  // One descriptor for hashing and unpacking: the file checked is the file unpacked.
  detail::OwnedFd fd(::open(r.package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.fd < 0) gone();
  struct stat st {};
  // Asked of the open descriptor, not the path, so the answer is about the file that gets hashed.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) gone();

  const auto expected = normalized_valid_sha256(r.expected_sha256);
  if (!expected) throw UpdateFailure(UpdateError::missing_sha256());
  const std::string actual = sha256_of_fd(fd.fd);
  std::error_code ec;
  if (!constant_time_equal(*expected, actual)) {
    fs::remove(r.package, ec);
    throw UpdateFailure(UpdateError::sha256_mismatch(*expected, actual));
  }

  // The version names the new version's folder: only a version goes near a path, in the form it
  // prints (no white space, no "v", nothing a path would read as a step), and never one older
  // than the running version.
  const auto wanted = SemanticVersion::parse(r.manifest_version);
  if (!wanted)
    fail("Update version '" + r.manifest_version + "' is not a valid version.",
         "更新版本“" + r.manifest_version + "”不是有效的版本号。");

  // Comes before the signature check because the trusted keys are read from the installed version.
  const auto installation = find_installation(r.running_executable);
  if (!installation) {
    // A development copy trusts no key: the verified package is shown, nothing is unpacked.
    return InstallOutcome{InstallOutcome::Kind::RevealPackage, FallbackReason::DevelopmentMode, r.package};
  }
  // Verifies the hash computed here with the installed version's keys, so a package cannot bring
  // its own.
  if (!verify_package_signature(actual, r.asset.ed25519_sig, installation->info.update_keys)) {
    fs::remove(r.package, ec);
    fail(signature_invalid_text(false), signature_invalid_text(true));
  }
  // Equal versions pass, which allows a newer build of the same version: 1.4.0 over 1.4.0 goes on,
  // 1.3.9 over 1.4.0 does not.
  if (const auto running = SemanticVersion::parse(installation->info.version); running && *wanted < *running)
    fail("Update version " + wanted->description() + " is older than the running version " +
             installation->info.version + "; a downgrade is not installed.",
         "更新版本 " + wanted->description() + " 低于正在运行的版本 " + installation->info.version +
             "，不会安装降级版本。");
  const std::string format = resolve_package_format(r.package, r.asset);
  if (format != "tar.zst" && format != "tar.gz" && format != "tar.xz")
    fail("Unsupported update archive format: " + format + ".", "不支持的更新归档格式：" + format + "。");
  const fs::path versions = installation->root / "versions";
  // Both must be writable: versions/ takes the new folder, and root takes the replaced current
  // link.
  if (::access(versions.c_str(), W_OK) != 0 || ::access(installation->root.c_str(), W_OK) != 0)
    return InstallOutcome{InstallOutcome::Kind::RevealPackage, FallbackReason::ReadOnlyDestination, r.package};

  // A running program its user may not read is this process itself: its header is in memory.
  auto running = read_elf_ident(r.running_executable);
  if (!running && ::access(r.running_executable.c_str(), X_OK) == 0) running = own_elf_ident();
  if (!running) fail("The running program cannot be read.", "无法读取正在运行的程序。");

  const fs::path staging = versions / (".staging-" + random_hex(8));
  // mkdir fails if the name exists, and it stands before the try, so the clean-up below can only
  // remove a folder made by this call.
  if (::mkdir(staging.c_str(), 0700) != 0) throw std::system_error(errno, std::generic_category(), "mkdir");
  try {
    extract_archive(fd.fd, staging, r.limits);
    std::vector<fs::path> top;
    for (const auto& e : fs::directory_iterator(staging)) top.push_back(e.path());
    if (top.size() != 1 || !fs::is_directory(fs::symlink_status(top.front())))
      fail("The update package must hold exactly one folder.", "更新包必须只包含一个文件夹。");
    // An installed description without a bundle id falls back to the built-in one, so the
    // package's id is compared in either case.
    validate_version_folder(
        top.front(),
        installation->info.bundle_id.empty() ? UpdateConstants::kExpectedBundleId : installation->info.bundle_id,
        wanted->description(), *running);
    // Run but not read by the user, as scripts/install leaves them: they start closed to the
    // user's other programs, and the window starts its daemon without a copy of it.
    make_execute_only(top.front() / "bin");
    // The random suffix lets a version be installed again next to a folder of the same version, as
    // in 1.5.0-9f3a01c2.
    fs::path target = versions / (wanted->description() + "-" + random_hex(4));
    // Everything is checked by now, so a folder under its final name is a complete version.
    fs::rename(top.front(), target);
    remove_quietly(staging);
    InstallOutcome outcome{InstallOutcome::Kind::RelaunchScheduled};
    outcome.new_version_dir = target;
    // The version folder has left staging, so the outer clean-up no longer covers it; a failure
    // from here on has to remove it itself.
    try {
      const fs::path dir = ensure_private_dir(r.helper_dir);
      const fs::path script = dir / ("apply-update-" + random_hex(4) + ".sh");
      {
        detail::OwnedFd out(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
        if (out.fd < 0) throw std::system_error(errno, std::generic_category(), "create helper");
        const auto text = swap_helper_script();
        // A short write counts as failure, because a truncated script must not be run.
        if (::write(out.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
          throw std::system_error(errno, std::generic_category(), "write helper");
      }
      outcome.helper_script = script;
      // Without start_helper the script is still written and its path returned, and starting it is
      // left to the caller.
      if (r.start_helper)
        outcome.helper_pid =
            start_swap_helper(script, r.running_pid, installation->root, target, installation->version_dir);
    } catch (...) {
      if (!outcome.helper_script.empty()) fs::remove(outcome.helper_script, ec);
      remove_quietly(target);
      throw;
    }
    // Deleted last, so that a failure while unpacking or preparing the helper leaves the package
    // for another try.
    fs::remove(r.package, ec);
    return outcome;
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
}

}  // namespace quarrin::app::update
