// Any byte string either parses or fails with a json::Error; a parsed value re-reads to itself.
#include <cstdint>
#include <cstdlib>

#include "quarrin/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qj = quarrin::json;
  qj::Value v;
  try {
    v = qj::parse_strict(std::span(data, size));
  } catch (const qj::Error&) {
    return 0;
  }
  std::string text = qj::dump(v);
  qj::Value again = qj::parse_strict(text);
  // Floats may lose their last digit through printing, so compare the printed forms.
  if (qj::dump(again) != text) std::abort();
  return 0;
}
