// Links users paste and addresses they type: never a crash, whatever the text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarrin/lanthe/host_port.hpp"
#include "quarrin/lanthe/links.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quarrin::lanthe::BrisleUri::parse(text);
  (void)quarrin::lanthe::extract_import_uri_label(text);
  (void)quarrin::lanthe::parse_host_port(text, 28418);
  return 0;
}
