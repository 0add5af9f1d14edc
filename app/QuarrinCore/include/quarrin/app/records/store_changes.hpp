#pragma once
// What quarrin-core found another program changed in its store while it ran, as it sends it
// (`store.changed_outside`, and `core.status`'s "store_changed_outside"): the hosts it keeps at
// safer values, where the audit log was changed, and the store's file written to, replaced or
// removed. Every text in it may come from another program (a host's name): shown as plain text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/records/rpc.hpp"

namespace quarrin::app {

struct StoreChangedOutside {
  struct Field {
    std::string field;  // "env", "mcp_enabled", "mcp_policy_override"
    std::string found;  // the value another program wrote
    std::string kept;   // the value the host is kept at
    friend bool operator==(const Field&, const Field&) = default;
  };
  struct Host {
    std::string id;
    std::string name;
    std::vector<Field> fields;
    std::int64_t at_ms = 0;
    friend bool operator==(const Host&, const Host&) = default;
  };
  struct File {
    std::string change;  // "written", "replaced", "removed"
    std::int64_t at_ms = 0;
    std::optional<std::string> kept_as;  // the other program's file, kept beside the store
    std::optional<std::string> error;    // why the store's own copy could not be put back
    friend bool operator==(const File&, const File&) = default;
  };

  // What the daemon's start found, against the record kept beside the data folder and this window's
  // own (store.compare_kept): its log broken, hosts found lower than kept (held at the kept values),
  // audit rows gone, and which store the record describes.
  struct Start {
    std::string comparison;                   // "pending", "compared", "nothing_kept", "not_compared"
    std::optional<std::string> not_compared;  // why the record could not be read
    struct LogCut {
      std::uint64_t changes_lost = 0;      // dropped with the log, not in the store's file
      std::uint64_t changes_in_file = 0;   // dropped with the log, standing in the store's file already
      std::optional<std::string> kept_as;  // the broken log, kept beside the store
      friend bool operator==(const LogCut&, const LogCut&) = default;
    };
    std::optional<LogCut> log_cut;
    std::vector<Host> hosts;
    std::uint64_t more_hosts = 0;
    std::optional<std::int64_t> audit_lost_after;
    std::optional<std::int64_t> audit_lost_through;
    std::optional<std::int64_t> audit_changed_at;
    std::string store = "same";  // "same", "new_store" (made at this start), "other_store"
    std::int64_t earlier_audit_id = 0;
    std::uint64_t earlier_hosts = 0;
    bool record_missing = false;  // nothing kept beside a store that held hosts or rows
    bool empty() const {
      return !log_cut && hosts.empty() && !audit_lost_through && !audit_changed_at && store == "same" &&
             !record_missing && comparison != "not_compared";
    }
    friend bool operator==(const Start&, const Start&) = default;
  };

  std::vector<Host> hosts;
  std::uint64_t more_hosts = 0;  // hosts found beyond those named
  std::optional<std::int64_t> audit_changed_after;
  std::vector<File> file;  // the newest last
  Start start;

  bool empty() const { return hosts.empty() && !audit_changed_after && file.empty() && start.empty(); }
  friend bool operator==(const StoreChangedOutside&, const StoreChangedOutside&) = default;
};

// What quarrin-core holds of its store against other programs' writes, as it sends it to the
// application (`store.kept_changed`, its hosts' part only when that changed) and takes it back at
// an attach (`store.compare_kept`): the store's id, its newest audit row with its seal, and every
// host's protective fields, 18 hex digits a host (the first 8 bytes of the SHA-256 of its id, then
// a byte of its environment, AI access and policy). This window keeps it in its memory, where a
// program that edits the store and the daemon's record while the daemon is stopped does not reach.
struct StoreKeptRecord {
  std::string store_id;
  std::int64_t audit_id = 0;
  std::string audit_seal;
  std::string hosts;
  friend bool operator==(const StoreKeptRecord&, const StoreKeptRecord&) = default;
};
// `event` laid over `kept` (a part the event leaves out keeps its value); none when it does not read.
std::optional<StoreKeptRecord> read_store_kept(const JsonValue& event, const StoreKeptRecord& kept = {});
JsonValue store_kept_json(const StoreKeptRecord& kept);
// The hosts' part with the host `id` at the protection it was saved with here; without `env`, the
// host left out (deleted).
std::string kept_hosts_with(const std::string& hosts, const std::string& id, std::optional<std::string> env = {},
                            bool mcp_enabled = false, std::optional<std::string> policy = {});

// The daemon's JSON form; members of the wrong type are left out (an object missing a part reads
// as nothing found there). None for anything but an object.
std::optional<StoreChangedOutside> read_store_changed_outside(const JsonValue& v);

}  // namespace quarrin::app
