#pragma once
// What the launch parsers share beyond their public headers.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/base/text.hpp"
#include "quarrin/launch/error.hpp"
#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/records.hpp"
#include "quarrin/launch/textkit.hpp"
#include "quarrin/launch/url.hpp"

namespace quarrin::launch::detail {

using Error = LaunchParseError;

inline constexpr std::string_view kTovanProxyAddr = "127.0.0.1:18080";
inline constexpr std::uint16_t kSshPort = 22;
inline constexpr std::uint16_t kRdpPort = 3389;

inline bool blank(std::string_view s) { return text::is_blank(s); }
inline bool blank(const SecretString* s) { return !s || text::is_blank(s->view()); }
inline bool empty(const SecretString* s) { return !s || s->empty(); }
// The exact words a launch flag takes for "on".
inline bool is_yes(const SecretString* s) {
  return s && (s->view() == "1" || s->view() == "yes" || s->view() == "true");
}
inline std::string str(const SecretString* s) { return s ? std::string(s->view()) : std::string(); }

inline bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

inline LaunchSocketWireRequest make_request(std::string_view origin, std::string_view dialect, std::string_view kind) {
  LaunchSocketWireRequest r;
  r.origin = Text(origin);
  r.dialect = Text(dialect);
  r.kind = Text(kind);
  return r;
}

// A text of one to 4294967295 digits with an optional '+', or nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// Whether a validator accepts the text (for parsers that try one reading after another).
template <class F>
bool accepts(F&& f) {
  try {
    (void)f();
    return true;
  } catch (const LaunchParseError&) {
    return false;
  }
}

// A case-insensitive search that makes no copy of the text (it may hold a secret).
inline bool contains_ascii_ci(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (text::iequals_ascii(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// The text of a session file's bytes: refused when empty or over the size limit, then decoded
// (byte-order marks, UTF-16, repaired UTF-8).
SecretString session_file_text(std::string_view bytes);

// Calls `f(line)` for each line of a session file's text that may carry a setting: cut at LF,
// trimmed of CR and white space, without empty lines and comments ('#', ';').
template <class F>
void for_each_setting_line(std::string_view content, F&& f) {
  for (std::size_t start = 0; start <= content.size();) {
    const auto lf = content.find('\n', start);
    const std::string_view line =
        text::trim(content.substr(start, lf == std::string_view::npos ? content.npos : lf - start));
    start = lf == std::string_view::npos ? content.size() + 1 : lf + 1;
    if (!line.empty() && line.front() != '#' && line.front() != ';') f(line);
  }
}

// "user@host", the host written as the record stores it.
inline std::string user_at_host(std::string_view user, std::string_view host) {
  return std::string(user) + "@" + std::string(host);
}

}  // namespace quarrin::launch::detail
