// libFuzzer over the entry of every launch URL: any text gives one complete request or one
// launch error, nested links stay bounded, and a request's display texts never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/app/launch_input/launch_url_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const ExternalLaunchRequest request =
        ExternalLaunchParser::parse_url(text, ExternalLaunchOrigin::UrlScheme, size % 2 == 0);
    (void)target_display_string(request);
    (void)protocol_label(request);
    if (request.raw_summary.empty()) std::abort();
    if (std::holds_alternative<LocalCommandLaunchSpec>(request.payload) && request.risk != ExternalLaunchRisk::High)
      std::abort();
  } catch (const ExternalLaunchError&) {
  }
  (void)ExternalLaunchParser::tokenize_simple_command_if_safe(text);
  return 0;
}
