#pragma once
// Sync settings and status: the stored settings record, the user's transport choice and the
// transport in use, its availability, the run status and the summary of one pass. Plain values.
//
// The settings live in the settings under "quarrin.icloud_sync.settings.v1" as their JSON
// bytes (the key keeps its historical name: it finds settings other builds stored).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::app {

class SettingsStore;

// The transport the user chose. This build syncs through a folder only, so every choice means the
// folder: `LocalFolder` and `Automatic`, and the two services other builds offer, which stored
// settings may still name (`UnavailableDatabase`, `UnavailableDrive`): read and written back as
// they were stored, never offered here.
enum class SyncTransportPreference { Automatic, UnavailableDatabase, UnavailableDrive, LocalFolder };
// The transport a pass uses: the folder, or (tests) one in memory.
enum class SyncTransportKind { LocalFolder, InMemory };

inline constexpr SyncTransportPreference kAllSyncTransportPreferences[] = {
    SyncTransportPreference::Automatic, SyncTransportPreference::UnavailableDatabase,
    SyncTransportPreference::UnavailableDrive, SyncTransportPreference::LocalFolder};
inline constexpr SyncTransportKind kAllSyncTransportKinds[] = {SyncTransportKind::LocalFolder,
                                                               SyncTransportKind::InMemory};

// Raw values: the preferences' as stored ("automatic", "cloud_kit" for the unavailable database,
// "icloud_drive" for the unavailable drive, "local_folder"), the kinds' "local_folder", "in_memory".
std::string_view raw_value(SyncTransportPreference p) noexcept;
std::string_view raw_value(SyncTransportKind k) noexcept;
std::optional<SyncTransportPreference> transport_preference_from_raw(std::string_view raw) noexcept;
std::optional<SyncTransportKind> transport_kind_from_raw(std::string_view raw) noexcept;
// Shown names, in the current interface language.
std::string display_name(SyncTransportPreference p);
std::string display_name(SyncTransportKind k);

struct FolderSyncSettings {
  static constexpr std::string_view kDefaultsKey = "quarrin.icloud_sync.settings.v1";

  bool is_enabled = false;
  // The folder, what this system offers; the other values are only read from stored settings.
  SyncTransportPreference preferred_transport = SyncTransportPreference::LocalFolder;
  std::optional<std::string> custom_folder_path{};
  bool sync_themes = true;
  bool sync_credentials_e2ee = false;
  std::string device_id{};
  std::string device_name{};

  // Disabled, the folder, no folder chosen, themes on, credentials off, a new device id, this
  // machine's name.
  static FolderSyncSettings defaults();
  // The machine's pretty host name, else its host name, else "Linux".
  static std::string default_device_name();
  // The rule itself, on given names (either may be empty or absent).
  static std::string default_device_name_from(std::optional<std::string> pretty_name,
                                              std::optional<std::string> host_name);
  // A new random UUID: 36 characters, upper-case hex digits.
  static std::string new_device_id();

  // Compact JSON; "custom_folder_path" left out when absent.
  std::string to_json() const;
  // Lenient: missing or null keys take their defaults; a wrong type or an unknown transport fails
  // (std::runtime_error). Device id and name are trimmed; blank ones get new values.
  static FolderSyncSettings from_json(std::string_view text);

  // The stored record, or defaults written back in its place when none is stored or it cannot
  // be read.
  static FolderSyncSettings load(SettingsStore& defaults);
  void store(SettingsStore& defaults) const;

  friend bool operator==(const FolderSyncSettings&, const FolderSyncSettings&) = default;
};

struct SyncAvailability {
  bool available = false;
  SyncTransportKind transport = SyncTransportKind::LocalFolder;  // when available
  std::string text{};                                            // the detail, or the reason

  static SyncAvailability make_available(SyncTransportKind kind, std::string detail) {
    return {true, kind, std::move(detail)};
  }
  static SyncAvailability make_unavailable(std::string reason) {
    return {false, SyncTransportKind::LocalFolder, std::move(reason)};
  }
  bool is_available() const noexcept { return available; }
  const std::string& detail_text() const noexcept { return text; }

  friend bool operator==(const SyncAvailability& a, const SyncAvailability& b) {
    if (a.available != b.available) return false;
    return a.available ? a.transport == b.transport && a.text == b.text : a.text == b.text;
  }
};

using SyncClock = std::chrono::system_clock;

// An envelope a fetch left unread, and why. `count` > 1 stands for that many files of which
// only the first is named (a folder holding thousands).
struct SyncSkippedEnvelope {
  // NotChecked: read, but its signature names a key this pass had no derivation left for; a later
  // pass checks it.
  enum class Reason : std::uint8_t { TooLarge, OverTotal, OverCount, NotChecked };
  std::string name{};
  std::uint64_t bytes = 0;
  Reason reason = Reason::TooLarge;
  std::uint64_t count = 1;

  friend bool operator==(const SyncSkippedEnvelope&, const SyncSkippedEnvelope&) = default;
};

// Another device's envelope that was read but not applied, and why.
struct SyncRefusedEnvelope {
  enum class Reason : std::uint8_t {
    Unsigned,           // this device has a passphrase; the envelope carries no signature
    PassphraseDiffers,  // signed under another passphrase, or changed since
    Unsupported,        // signed in a way this build cannot check
    TooLargeToMerge,    // its snapshot does not fit the daemon link's frame
  };
  std::string device_id{};
  std::string device_name{};  // as the envelope gives it: outside text
  Reason reason = Reason::Unsigned;

  friend bool operator==(const SyncRefusedEnvelope&, const SyncRefusedEnvelope&) = default;
};

// A host from another device that was not applied because the launch path would refuse its name
// or address, with that check's own words.
struct SyncRefusedHost {
  std::string name{};  // as the envelope gives it: outside text
  std::string reason{};

  friend bool operator==(const SyncRefusedHost&, const SyncRefusedHost&) = default;
};

struct SyncMergeSummary {
  // How many refused hosts a summary names; the count says how many there were.
  static constexpr std::size_t kMaxNamedRefusedHosts = 16;

  std::int64_t peer_devices_merged = 0;  // applied; refused ones not counted
  std::int64_t assets_applied = 0;
  std::int64_t themes_applied = 0;
  std::int64_t credentials_decrypted = 0;
  std::int64_t credentials_skipped_locked = 0;
  SyncClock::time_point synced_at{};
  std::vector<SyncRefusedEnvelope> envelopes_refused{};
  std::vector<SyncSkippedEnvelope> envelopes_not_read{};
  // Items, tombstones, theme entries and credentials dated over a day ahead, left out before the
  // merge (the daemon's own count of the same is the merge report's).
  std::int64_t records_refused_future = 0;
  // Hosts left out before the merge because their name or address is one the launch path refuses.
  std::vector<SyncRefusedHost> hosts_refused{};
  std::int64_t hosts_refused_count = 0;
  // When the pass ran whose figures (assets, themes and credentials applied, and the merge report)
  // these are: a pass that brings nothing new keeps those of the last one that did. None: no pass
  // has brought anything yet.
  std::optional<SyncClock::time_point> merged_at{};

  std::int64_t total_items_applied() const noexcept { return assets_applied + themes_applied + credentials_decrypted; }

  friend bool operator==(const SyncMergeSummary&, const SyncMergeSummary&) = default;
};

struct SyncRuntimeState {
  enum class Kind { Idle, Syncing, Synced, Unavailable, Error };
  Kind kind = Kind::Idle;
  std::string text{};                       // Unavailable: the reason; Error: the failure's message
  std::optional<SyncClock::time_point> at;  // Synced
  std::optional<SyncMergeSummary> summary;  // Synced

  static SyncRuntimeState idle() { return {}; }
  static SyncRuntimeState syncing() { return {Kind::Syncing, {}, {}, {}}; }
  static SyncRuntimeState unavailable(std::string reason) { return {Kind::Unavailable, std::move(reason), {}, {}}; }
  static SyncRuntimeState error(std::string message) { return {Kind::Error, std::move(message), {}, {}}; }
  static SyncRuntimeState synced(SyncClock::time_point at, SyncMergeSummary summary) {
    return {Kind::Synced, {}, at, std::move(summary)};
  }

  // "Idle", "Syncing...", "Synced", "Unavailable" or "Error", in the current interface language.
  std::string status_label() const;
  bool is_syncing() const noexcept { return kind == Kind::Syncing; }
  std::optional<SyncClock::time_point> last_synced_at() const { return kind == Kind::Synced ? at : std::nullopt; }
  std::optional<SyncMergeSummary> last_summary() const { return kind == Kind::Synced ? summary : std::nullopt; }

  friend bool operator==(const SyncRuntimeState&, const SyncRuntimeState&) = default;
};

}  // namespace quarrin::app
