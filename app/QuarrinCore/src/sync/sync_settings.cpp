// Sync settings, their storage and the status values' texts.
#include "quarrin/app/sync/sync_settings.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <stdexcept>

#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

// The position in each table is the enumerator's number, used in both directions by raw_value and
// the from_raw functions. Reordering the enum or the table alone would pair values with the wrong
// texts. The preference texts are also what to_json stores, so a renamed one is no longer
// recognised in saved settings.
constexpr std::array<std::string_view, 4> kPreferenceRaw{"automatic", "cloud_kit", "icloud_drive", "local_folder"};
constexpr std::array<std::string_view, 2> kKindRaw{"local_folder", "in_memory"};

// PRETTY_HOSTNAME of /etc/machine-info (the name the desktop shows), unquoted.
std::optional<std::string> pretty_host_name() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // The size test comes first because front() and back() need a non-empty string, and a lone
    // quote mark must not count as both ends. "Desk" in double or single quotes gives Desk, while
    // mismatched quotes stay. Escapes inside the quotes are not resolved.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> system_host_name() {
  std::array<char, 256> buffer{};
  // The call is told of 255 bytes of a zeroed 256-byte buffer, so the last byte stays zero and the
  // string below ends even if a long name was cut without a terminator.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return std::string(buffer.data());
}

}  // namespace

// Indexes without a range check, so the argument must be a real enumerator and the table must have
// an entry for it.
std::string_view raw_value(SyncTransportPreference p) noexcept { return kPreferenceRaw[static_cast<std::size_t>(p)]; }
std::string_view raw_value(SyncTransportKind k) noexcept { return kKindRaw[static_cast<std::size_t>(k)]; }

// Matches the whole text exactly, including case: "local_folder" gives the fourth preference,
// "Local_Folder" gives nothing. The caller decides what an unknown text means; from_json treats it
// as an error.
std::optional<SyncTransportPreference> transport_preference_from_raw(std::string_view raw) noexcept {
  for (std::size_t i = 0; i < kPreferenceRaw.size(); ++i)
    if (kPreferenceRaw[i] == raw) return static_cast<SyncTransportPreference>(i);
  return std::nullopt;
}

std::optional<SyncTransportKind> transport_kind_from_raw(std::string_view raw) noexcept {
  for (std::size_t i = 0; i < kKindRaw.size(); ++i)
    if (kKindRaw[i] == raw) return static_cast<SyncTransportKind>(i);
  return std::nullopt;
}

// The services other builds offer cannot be used on this system; their names say what they are
// without promising a service that is not here.
std::string display_name(SyncTransportPreference p) {
  switch (p) {
    case SyncTransportPreference::Automatic: return TL("Automatic", "自动");
    case SyncTransportPreference::UnavailableDatabase: return TL("Cloud Database", "云数据库");
    case SyncTransportPreference::UnavailableDrive: return TL("Cloud Drive", "云盘");
    case SyncTransportPreference::LocalFolder: return TL("Local Folder", "本地文件夹");
  }
  // Reached only by a number that is none of the enumerators; it then shows as an empty text.
  return {};
}

std::string display_name(SyncTransportKind k) {
  switch (k) {
    case SyncTransportKind::LocalFolder: return TL("Local Folder", "本地文件夹");
    case SyncTransportKind::InMemory: return TL("In-Memory", "内存");
  }
  return {};
}

std::string SyncRuntimeState::status_label() const {
  switch (kind) {
    case Kind::Idle: return TL("Idle", "空闲");
    case Kind::Syncing: return TL("Syncing...", "同步中...");
    case Kind::Synced: return TL("Synced", "已同步");
    case Kind::Unavailable: return TL("Unavailable", "不可用");
    case Kind::Error: return TL("Error", "错误");
  }
  return {};
}

// Fills in the two values that must be made at run time; the rest keep their member initialisers.
// Each call draws a new device id, so the result has to be stored for the device to keep its
// identity, as load() does.
FolderSyncSettings FolderSyncSettings::defaults() {
  FolderSyncSettings s;
  s.device_id = new_device_id();
  s.device_name = default_device_name();
  return s;
}

std::string FolderSyncSettings::default_device_name() {
  return default_device_name_from(pretty_host_name(), system_host_name());
}

// Takes both names as arguments, so the choice does not depend on the machine. The first one that
// is not blank after trimming wins: "  " and "box1" give "box1", and two missing or blank names
// give "Linux".
std::string FolderSyncSettings::default_device_name_from(std::optional<std::string> pretty_name,
                                                         std::optional<std::string> host_name) {
  if (pretty_name) {
    if (std::string t(text::trim_ascii(*pretty_name)); !t.empty()) return t;
  }
  if (host_name) {
    if (std::string t(text::trim_ascii(*host_name)); !t.empty()) return t;
  }
  return "Linux";
}

std::string FolderSyncSettings::new_device_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
    throw std::runtime_error("no random bytes for a device id");
  // These two lines set the version and variant bits of a random (version 4) UUID and leave the
  // other 122 bits random. A byte 6 of 0xAB becomes 0x4B, and a byte 8 of 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 uppercase
    // digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string FolderSyncSettings::to_json() const {
  json::Value v = json::Value::object({{"is_enabled", is_enabled},
                                       {"preferred_transport", raw_value(preferred_transport)},
                                       {"sync_themes", sync_themes},
                                       {"sync_credentials_e2ee", sync_credentials_e2ee},
                                       {"device_id", device_id},
                                       {"device_name", device_name}});
  // Written only when set, so from_json finds no key and leaves the path unset, rather than
  // reading an empty path.
  if (custom_folder_path) v["custom_folder_path"] = *custom_folder_path;
  return v.dump();
}

FolderSyncSettings FolderSyncSettings::from_json(std::string_view text) {
  const json::Value v = json::parse_strict(text);
  json::ObjectReader r(v, "struct FolderSyncSettings");
  FolderSyncSettings s;
  s.is_enabled = r.opt<bool>("is_enabled").value_or(false);
  if (auto raw = r.opt<std::string>("preferred_transport")) {
    auto p = transport_preference_from_raw(*raw);
    // An unknown transport fails the whole read instead of falling back to a default. In load()
    // that means the other stored settings are replaced too, the device id among them.
    if (!p) throw json::Error("unknown variant of `preferred_transport`");
    s.preferred_transport = *p;
  }
  s.custom_folder_path = r.opt<std::string>("custom_folder_path");
  // Themes are synced unless the text says otherwise; the sync itself and the credentials need an
  // explicit true.
  s.sync_themes = r.opt<bool>("sync_themes").value_or(true);
  s.sync_credentials_e2ee = r.opt<bool>("sync_credentials_e2ee").value_or(false);
  const std::string id(text::trim_ascii(r.opt<std::string>("device_id").value_or("")));
  // Trimming comes first, so an id of spaces counts as missing and gets a new random one. The new
  // id lives only in the returned settings until store() is called.
  s.device_id = id.empty() ? new_device_id() : id;
  const std::string name(text::trim_ascii(r.opt<std::string>("device_name").value_or("")));
  s.device_name = name.empty() ? default_device_name() : name;
  return s;
}

// Returns the stored settings, or creates and saves fresh ones when there are none or they cannot
// be read. Saving before returning is what makes the next load find the same device id. Settings
// that were read successfully are not written back.
FolderSyncSettings FolderSyncSettings::load(SettingsStore& defaults) {
  if (auto bytes = defaults.data(kDefaultsKey)) {
    try {
      return from_json(*bytes);
    } catch (const std::exception&) {
      // Replaced by fresh defaults below.
    }
  }
  FolderSyncSettings fresh = FolderSyncSettings::defaults();
  fresh.store(defaults);
  return fresh;
}

void FolderSyncSettings::store(SettingsStore& defaults) const { defaults.set_data(kDefaultsKey, to_json()); }

}  // namespace quarrin::app
