// libFuzzer over launch.sock's request lines as the application reads them: any line gives one
// checked request or one of the two errors, and a request's display texts never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/launch_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::app;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  try {
    const ExternalLaunchRequest request =
        decode_and_validate_wire_request(line, size % 2 == 0, size % 3 == 0, 42, "fuzz");
    (void)target_display_string(request);
    (void)protocol_label(request);
    if (request.risk_reasons.empty() && request.risk != ExternalLaunchRisk::Low) std::abort();
    if (request.caller_pid != 42) std::abort();
  } catch (const LaunchSocketError&) {
  } catch (const ExternalLaunchError&) {
  }
  (void)ExternalLaunchParser::redact_sensitive_url(line);
  return 0;
}
