#include "quarrin/app/link/diagnostic_log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>

#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"

namespace quarrin::app {

namespace {

constexpr std::string_view kKeyMarker = "[REDACTED_PRIVATE_KEY]";

bool holds_key_begin(std::string_view line) {
  return line.find("BEGIN") != std::string_view::npos && line.find("PRIVATE KEY") != std::string_view::npos;
}

// The whole block on one line: an END and a second "PRIVATE KEY" after the BEGIN.
bool key_ends_on_same_line(std::string_view line) {
  const auto begin = line.find("BEGIN");
  const auto end = line.find("END", begin + 5);
  return end != std::string_view::npos && line.find("PRIVATE KEY", end) != std::string_view::npos;
}

// What a line inside a PEM block can be: Base64, a blank, or an encryption header.
bool could_be_key_body(std::string_view line) {
  line = text::trim_ascii(line);
  if (line.starts_with("Proc-Type:") || line.starts_with("DEK-Info:") || line.starts_with("Comment:")) return true;
  for (char c : line) {
    const bool b64 =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!b64) return false;
  }
  return true;
}

struct Pattern {
  pcre2_code* code = nullptr;
  const char* replacement = "";
};

Pattern compile(const char* pattern, const char* replacement) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_CASELESS, &error, &offset, nullptr);
  return Pattern{code, replacement};  // a pattern that cannot be built is skipped
}

const std::array<Pattern, 2>& patterns() {
  static const std::array<Pattern, 2> p = {
      compile("\\b(password|passwd|passcode|brisle_passcode|temp_password|ephemeral_password|ephemeral_code|"
              "temp_code|access_key|secret|token|passphrase)(\\s*[:=]\\s*)"
              "(\"[^\"\\r\\n]*\"|'[^'\\r\\n]*'|[^\\s\"',;}]+)",
              "$1$2[REDACTED]"),
      compile("\\bBearer\\s+[A-Za-z0-9._~+/=-]{6,}", "Bearer [REDACTED]"),
  };
  return p;
}

std::string substitute(const Pattern& p, std::string in) {
  if (!p.code) return in;
  const auto run = [&](std::string& out, PCRE2_SIZE& len) {
    return pcre2_substitute(p.code, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
                            nullptr, reinterpret_cast<PCRE2_SPTR>(p.replacement), PCRE2_ZERO_TERMINATED,
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
  };
  std::string out(in.size() + 64, '\0');
  PCRE2_SIZE len = out.size();
  int rc = run(out, len);
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.assign(len, '\0');
    rc = run(out, len);
  }
  if (rc < 0) return in;
  out.resize(len);
  return out;
}

std::string sanitize_valid(std::string_view repaired) {
  const std::string_view line = text::trim_ascii(repaired);
  if (line.empty()) return {};
  if (holds_key_begin(line)) return std::string(kKeyMarker);
  std::string out(line);
  for (const auto& p : patterns()) out = substitute(p, std::move(out));
  return out;
}

}  // namespace

std::string sanitize_diagnostic_log_line(std::string_view line) { return sanitize_valid(text::utf8_lossy(line)); }

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<spdlog::level::level_enum> level_named(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "trace") return spdlog::level::trace;
  if (n == "debug") return spdlog::level::debug;
  if (n == "info") return spdlog::level::info;
  if (n == "warn" || n == "warning") return spdlog::level::warn;
  if (n == "error") return spdlog::level::err;
  if (n == "critical" || n == "fatal") return spdlog::level::critical;
  return std::nullopt;
}

}  // namespace

spdlog::level::level_enum diagnostic_line_level(std::string_view line) {
  // The daemon's own format: an ISO time, the level, the logger's name and a colon.
  if (const auto space = line.find(' '); space != std::string_view::npos && space > 0 && line[0] >= '0' &&
                                         line[0] <= '9' && line.substr(0, space).ends_with('Z')) {
    std::string_view rest = line.substr(space + 1);
    if (auto level = level_named(rest.substr(0, rest.find(' ')))) return *level;
  }
  // FreeRDP's: the level in capitals between brackets, right before the module's tag.
  for (std::size_t at = line.find('['); at != std::string_view::npos; at = line.find('[', at + 1)) {
    const auto close = line.find("][", at);
    if (close == std::string_view::npos) break;
    const std::string_view name = line.substr(at + 1, close - at - 1);
    if (name.find('[') != std::string_view::npos) continue;
    if (auto level = level_named(name)) return *level;
  }
  const std::string l = lower_ascii(line);
  if (l.find("warning:") != std::string::npos) return spdlog::level::warn;
  if (line.find("FAIL") != std::string_view::npos) return spdlog::level::err;
  for (std::string_view word : {"fail", "error", "invalid", "rejecting", "cannot", "timed out"})
    if (l.find(word) != std::string::npos) return spdlog::level::err;
  for (std::string_view word : {"stalled", "ignoring"})
    if (l.find(word) != std::string::npos) return spdlog::level::warn;
  return spdlog::level::info;
}

std::vector<std::string> DiagnosticLineReader::feed(std::span<const std::uint8_t> bytes) {
  partial_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < partial_.size();) {
    const std::size_t len = text::line_break_at(partial_, i);
    if (len == 0) {
      ++i;
      continue;
    }
    take_line(std::string_view(partial_).substr(start, i - start), out);
    i += len;
    start = i;
  }
  partial_.erase(0, start);
  while (partial_.size() > kMaxLine) {
    take_line(std::string_view(partial_).substr(0, kMaxLine), out);
    partial_.erase(0, kMaxLine);
  }
  return out;
}

std::vector<std::string> DiagnosticLineReader::finish() {
  std::vector<std::string> out;
  if (!partial_.empty()) take_line(partial_, out);
  partial_.clear();
  in_key_block_ = false;
  return out;
}

void DiagnosticLineReader::take_line(std::string_view raw, std::vector<std::string>& out) {
  const std::string line = text::utf8_lossy(raw);
  if (in_key_block_) {
    if (line.find("END") != std::string::npos && line.find("PRIVATE KEY") != std::string::npos) {
      in_key_block_ = false;
      return;
    }
    if (could_be_key_body(line)) return;
    in_key_block_ = false;  // not part of a key: an ordinary line again
  }
  if (text::trim_ascii(line).empty()) return;
  if (holds_key_begin(line)) {
    in_key_block_ = !key_ends_on_same_line(line);
    out.emplace_back(kKeyMarker);
    return;
  }
  std::string clean = sanitize_valid(line);
  if (!clean.empty()) out.push_back(std::move(clean));
}

}  // namespace quarrin::app
