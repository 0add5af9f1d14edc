#pragma once
// Diagnostic lines that other processes write (the daemon's and the RDP helpers' standard error)
// before the application logs or shows them: split into lines and stripped of secrets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace quarrin::app {

// One line as it may be logged: trimmed; the whole line replaced by "[REDACTED_PRIVATE_KEY]" when
// it holds "BEGIN" and "PRIVATE KEY"; otherwise the value after a secret-looking key ("password",
// "token", "secret", "passphrase", ... followed by ':' or '=') and the token after "Bearer "
// replaced by "[REDACTED]". Empty when nothing is left. Invalid UTF-8 becomes U+FFFD.
std::string sanitize_diagnostic_log_line(std::string_view line);

// The level a diagnostic line is logged at. A line that names its level keeps it: the daemon's
// "<time> warning quarrin_core: ..." and FreeRDP's "[time] [pid:tid] [WARN][tag] - ...". The RDP
// helper's own "[quarrin-rdp] ..." lines say what happened in words: a "Warning:" is a warning;
// then "fail", "error", "invalid", "rejecting", "cannot", "timed out" (any case) and "FAIL" are
// errors; "stalled" and "ignoring" warnings; anything else ("RDPGFX pipeline active") is info.
spdlog::level::level_enum diagnostic_line_level(std::string_view line);

// Turns a byte stream into redacted lines. Breaks are LF, CR, CRLF, VT, FF, NEL, LS and PS;
// empty lines are dropped; a line split across reads is joined first. A private-key block is
// redacted whole: its BEGIN line gives one "[REDACTED_PRIVATE_KEY]", and the lines after it are
// dropped through its END line (or up to the first line that cannot belong to a key block, which
// is then treated as an ordinary line). A line longer than `kMaxLine` bytes is cut there.
class DiagnosticLineReader {
 public:
  static constexpr std::size_t kMaxLine = 64 * 1024;

  std::vector<std::string> feed(std::span<const std::uint8_t> bytes);
  // At end of stream: the unfinished last line, if any.
  std::vector<std::string> finish();

 private:
  void take_line(std::string_view raw, std::vector<std::string>& out);

  std::string partial_;
  bool in_key_block_ = false;
};

}  // namespace quarrin::app
