// The import sheet's preview of an OpenSSH client configuration on arbitrary text: it must
// neither crash nor leak, and every entry it gives is a concrete alias with its fields set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/app/sidebar/ssh_config_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = quarrin::app::import::parse_preview(text, "fuzz");
  int expected = 0;
  for (const auto& e : entries) {
    if (e.id != expected++ || e.alias.empty() || e.host_name.empty() || e.port.empty()) std::abort();
    if (e.alias.find_first_of("*?") != std::string_view::npos || e.alias.front() == '!') std::abort();
  }
  return 0;
}
