// Any text handed to the URL entry either becomes a request or fails with a LaunchParseError.
// A request's renderings read back to itself, and its display copy renders too. Text reaches
// the parsers as UTF-8 (JSON strings, or argv repaired by the launcher), so the bytes are
// repaired first.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/redact.hpp"
#include "quarrin/launch/textkit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ql = quarrin::launch;
  const std::string text = quarrin::textkit::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)ql::redact_url_for_display(text);
  (void)ql::redact_untrusted_path_for_error(text);
  try {
    const ql::LaunchSocketWireRequest request = ql::parse_launch_url(text);
    if (ql::read_launch_request(ql::to_compact_json(request).view()) != request) std::abort();
    if (ql::read_launch_request(ql::to_pretty_json(request).view()) != request) std::abort();
    (void)ql::to_compact_json(request.redacted_clone());
  } catch (const ql::LaunchParseError&) {
  }
  return 0;
}
