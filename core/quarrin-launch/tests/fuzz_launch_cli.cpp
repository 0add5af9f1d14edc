// Any command line handed to the dialect dispatch either becomes a request or fails with a
// LaunchParseError. The input is split at line feeds: the program, then its arguments; its
// first byte picks an explicit dialect or none. Words reach the parsers as UTF-8 (JSON strings,
// or argv repaired by the launcher), so the bytes are repaired first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/textkit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ql = quarrin::launch;
  static constexpr std::string_view kDialects[] = {"",      "native",    "openssh", "url_or_file", "vpn_cli",
                                                   "putty", "securecrt", "xshell",  "mstsc",       "iterm"};
  if (size == 0) return 0;
  const std::string_view dialect = kDialects[data[0] % std::size(kDialects)];
  const std::string text =
      quarrin::textkit::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::vector<std::string> words;
  for (std::size_t start = 0; start <= text.size();) {
    const auto lf = text.find('\n', start);
    words.emplace_back(text.substr(start, lf == std::string::npos ? text.npos : lf - start));
    start = lf == std::string::npos ? text.size() + 1 : lf + 1;
  }
  const std::string program = words.front();
  words.erase(words.begin());
  try {
    const auto request = ql::parse_cli_invocation_with_dialect(
        program, words, std::string_view("/nonexistent"), std::nullopt,
        dialect.empty() ? std::nullopt : std::optional<std::string_view>(dialect));
    if (ql::read_launch_request(ql::to_compact_json(request).view()) != request) std::abort();
  } catch (const ql::LaunchParseError&) {
  }
  return 0;
}
