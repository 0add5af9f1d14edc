// Any bytes read as an .rdp file, an .xsh file or an RDP link payload either give a target or
// fail with a LaunchParseError.
#include <cstdint>
#include <string_view>

#include "quarrin/launch/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ql = quarrin::launch;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)ql::parse_rdp_file_bytes_named(bytes, "fuzz");
  } catch (const ql::LaunchParseError&) {
  }
  try {
    (void)ql::parse_xsh_file_bytes_named(bytes, std::nullopt);
  } catch (const ql::LaunchParseError&) {
  }
  try {
    (void)ql::parse_rdp_kv_string(bytes);
  } catch (const ql::LaunchParseError&) {
  }
  return 0;
}
