// libFuzzer over the connection-file front as the desktop hands files over, bytes in: the first
// byte picks the kind (.rdp, .xsh, .webloc), the rest is the file. Any bytes give one request or
// one launch error; a bookmark never yields a local command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "quarrin/app/launch_input/launch_file_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarrin::app;
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"x.rdp", "x.xsh", "x.webloc", "x.inetloc"};
  const std::string_view name = kNames[data[0] % 4];
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  try {
    const ExternalLaunchRequest request = ExternalLaunchParser::parse_connection_file_bytes(name, bytes, false);
    (void)target_display_string(request);
    if (std::holds_alternative<LocalCommandLaunchSpec>(request.payload)) std::abort();
  } catch (const ExternalLaunchError&) {
  }
  try {
    (void)ExternalLaunchParser::decode_text_with_bom_detection(bytes);
  } catch (const ExternalLaunchError&) {
  }
  return 0;
}
