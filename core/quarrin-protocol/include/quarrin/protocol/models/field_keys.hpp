#pragma once
// A record's keys in declaration order, each with whether the daemon's reader requires it, from
// the record's one description: what reading the record from an array of its values needs.
// Instantiated for the records a request may give in that form.
#include <string_view>
#include <vector>

namespace quarrin::protocol {

struct FieldKey {
  std::string_view name;
  bool required = false;
};

struct RecordKeys {
  std::string_view record;  // as type errors name it ("struct AuditQuery")
  std::vector<FieldKey> keys;
};

template <class R>
const RecordKeys& record_keys();

}  // namespace quarrin::protocol
