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

  std::vector<Host> hosts;
  std::uint64_t more_hosts = 0;  // hosts found beyond those named
  std::optional<std::int64_t> audit_changed_after;
  std::vector<File> file;  // the newest last

  bool empty() const { return hosts.empty() && !audit_changed_after && file.empty(); }
  friend bool operator==(const StoreChangedOutside&, const StoreChangedOutside&) = default;
};

// The daemon's JSON form; members of the wrong type are left out (an object missing a part reads
// as nothing found there). None for anything but an object.
std::optional<StoreChangedOutside> read_store_changed_outside(const JsonValue& v);

}  // namespace quarrin::app
