#pragma once
// Whole snapshots of one device's shared assets, exchanged between devices and merged by
// the store (newest change wins, deletions included).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/assets.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/protocol/models/codec.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/protocol/models/sorvane.hpp"

namespace quarrin::protocol {

enum class SyncEntityType : std::uint8_t { Folder, Host, QuickCommand, HighlightSet, PortForward, BrisleP2pNode };

template <>
struct WireNames<SyncEntityType> {
  static constexpr std::array<std::string_view, 6> names{"folder",        "host",         "quick_command",
                                                         "highlight_set", "port_forward", "brisle_p2p_node"};
};

struct SyncTombstone {
  SyncEntityType entity_type = SyncEntityType::Folder;
  std::string entity_id{};
  std::int64_t deleted_at = 0;

  friend bool operator==(const SyncTombstone&, const SyncTombstone&) = default;
};

struct SyncSnapshot {
  std::uint32_t schema_version = 1;
  std::string device_id{};
  std::int64_t exported_at = 0;
  std::vector<Folder> folders{};
  std::vector<Host> hosts{};
  std::vector<QuickCommand> quick_commands{};
  std::vector<HighlightSet> highlight_sets{};
  std::vector<PortForward> port_forwards{};
  std::vector<BrisleP2pNodeConfig> brisle_p2p_nodes{};
  std::optional<SorvaneMode> sorvane_mode{};              // left out when absent
  std::optional<std::int64_t> sorvane_mode_updated_at{};  // left out when absent
  std::vector<SyncTombstone> tombstones{};

  friend bool operator==(const SyncSnapshot&, const SyncSnapshot&) = default;
};

// A record from another device that the merge took in with less than it asked for, named for
// the person: which one, and what stayed as it is on this device. The same record names one
// taken in whole that the person should know of (`noted`), and what of it.
struct SyncHeldItem {
  SyncEntityType entity_type = SyncEntityType::Host;
  std::string id{};
  std::string name{};  // the host's name or the command's title, as the snapshot gives it: outside text
  // What was held back, by the key of the setting: "env", "crypto_profile", "osc52_clipboard_write",
  // "rdp.ignore_cert", "rdp.trusted_cert_sha256", "rdp.trusted_gateway_cert_sha256",
  // "rdp.shared_folder_path", "rdp.enable_clipboard", "rdp.security_mode",
  // "brisle.pinned_fingerprint"; "command" for a quick command whose text was refused.
  // Noted: "jump_host_id" for a host whose jump host the record set or changed, "address" for one
  // whose address, user, proxy or other route it changed, "crypto_profile"
  // for a new host that came with the legacy profile, "command" for a command of several lines.
  std::vector<std::string> kept{};

  friend bool operator==(const SyncHeldItem&, const SyncHeldItem&) = default;
};

struct SyncMergeReport {
  // How many held items a report names; the counters say how many there were.
  static constexpr std::size_t kMaxHeldItems = 16;
  // How many hosts with a changed route a report lists by id: more than anyone keeps saved.
  static constexpr std::size_t kMaxRerouted = 1024;


  std::uint64_t folders_applied = 0;
  std::uint64_t hosts_applied = 0;
  std::uint64_t quick_commands_applied = 0;
  std::uint64_t highlight_sets_applied = 0;
  std::uint64_t port_forwards_applied = 0;
  std::uint64_t brisle_p2p_nodes_applied = 0;
  std::uint64_t tombstones_applied = 0;
  std::uint64_t conflicts_resolved = 0;
  std::uint64_t skipped_older = 0;
  // What the merge took in with less than it asked for: a record from another device may not
  // carry a secret to a new place, make a command run or a port listen by itself, or date itself
  // far ahead. Written after the nine counters above; a reader that does not know them ignores
  // them, and a store that does not count them sends none (0).
  std::uint64_t secrets_withheld = 0;      // hosts and hub nodes written without a secret reference they named
  std::uint64_t auto_enter_withheld = 0;   // quick commands whose text changed, written without auto Enter
  std::uint64_t auto_start_withheld = 0;   // port forwards listening beyond loopback, written without auto start
  std::uint64_t activations_withheld = 0;  // hub nodes new or moved here, written inactive
  std::uint64_t future_refused = 0;        // records, tombstones and hub modes dated over a day ahead, not applied
  // Hosts whose record would have lowered their protection here (a lower environment, a
  // certificate check switched off or pinned anew, a shared folder, a weaker crypto profile, the
  // clipboard opened to the server): written with this device's settings for those, and a new
  // host with them at their safe defaults. They wait for the person to change them here.
  std::uint64_t protections_kept = 0;
  // Quick commands whose new text holds a control character (a line break, Escape, Ctrl-C, ...):
  // not applied, since a click would type more than the command.
  std::uint64_t quick_commands_refused = 0;
  std::vector<SyncHeldItem> held{};  // the first kMaxHeldItems of both, named
  // Taken in as they came, for the person to know: hosts whose route the record changed, a jump
  // host set or moved or another address (their first connect here names it), new hosts that need
  // the legacy crypto profile, and quick commands of several lines (each shows its lines before
  // its first run here).
  std::uint64_t routes_changed = 0;
  std::uint64_t legacy_crypto_hosts = 0;
  std::uint64_t multi_line_commands = 0;
  std::vector<SyncHeldItem> noted{};    // the first kMaxHeldItems of the three, named
  std::vector<std::string> rerouted{};  // the ids of the first kMaxRerouted hosts counted in routes_changed

  friend bool operator==(const SyncMergeReport&, const SyncMergeReport&) = default;
};

template <>
SyncTombstone decode<SyncTombstone>(const nlohmann::json& value, const Profile& profile);
template <>
SyncSnapshot decode<SyncSnapshot>(const nlohmann::json& value, const Profile& profile);
template <>
SyncMergeReport decode<SyncMergeReport>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const SyncTombstone& tombstone, const Profile& profile = {});
nlohmann::json encode(const SyncSnapshot& snapshot, const Profile& profile = {});
nlohmann::json encode(const SyncMergeReport& report, const Profile& profile = {});

// The order in which a merge processes an incoming snapshot's lists, whatever order the
// snapshot gave (stable sorts; ids compare as bytes): quick commands and port forwards by
// id; highlight sets and hub nodes by `updated_at`, equal times by id, so the most recently
// changed comes last.
void sort_for_merge(std::vector<QuickCommand>& commands);
void sort_for_merge(std::vector<PortForward>& forwards);
void sort_for_merge(std::vector<HighlightSet>& sets);
void sort_for_merge(std::vector<BrisleP2pNodeConfig>& nodes);

}  // namespace quarrin::protocol
