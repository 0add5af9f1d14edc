#pragma once
// What the record tests share: the error a text gives when read as a record.
#include <string>

#include "quarrin/base/json.hpp"
#include "quarrin/protocol/models.hpp"

namespace quarrin::protocol::testing {

// The error reading `text` as R gives, or "(read)" when it reads.
template <class R>
std::string read_error(const std::string& text) {
  try {
    (void)decode<R>(::quarrin::json::parse_strict(text));
  } catch (const ::quarrin::json::Error& e) {
    return e.what();
  }
  return "(read)";
}

}  // namespace quarrin::protocol::testing
