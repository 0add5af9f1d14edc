#pragma once
// What the launch parsers share beyond their public headers.
#include <initializer_list>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>
#include <string>
#include <string_view>

#include "quarrin/base/text.hpp"
#include "quarrin/launch/error.hpp"
#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/records.hpp"
#include "quarrin/launch/redact.hpp"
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

// The value of `key` in a launch file's settings, or null when it is not there.
inline const SecretString* setting(const RdpSettings& settings, std::string_view key) {
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &it->second;
}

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

// Refuses a link whose user information holds '/', '?' or '#' unencoded (find_split_user_info),
// quoting nothing of it.
void refuse_split_user_info(std::string_view after_slashes);

// ---- options that make ssh run local programs -------------------------------------------------

// One ssh configuration line (an -o value) as ssh itself reads it: leading white space and one
// '=' skipped, the keyword ending at white space or '=' (double quotes around or inside it
// removed, ASCII letters lower-cased), then the text after its separator (none when the
// keyword ends the line). Nothing when ssh would find no keyword.
struct OpensshLine {
  std::string keyword;
  std::optional<std::string_view> value;
};
std::optional<OpensshLine> split_openssh_line(std::string_view line);
std::optional<std::string> openssh_keyword(std::string_view line);
// "SSH option '<what>' runs local programs and is refused for launches from outside ..."
Error refused_local_code(std::string_view what);
// -o keywords that run a local program or load local code (ProxyCommand, LocalCommand, ...).
bool is_local_code_keyword(std::string_view lower_keyword);
// Words handed to a program of the OpenSSH family (`program`: "ssh", "scp" or "sftp", as its
// base name): the first option among them that runs a local program or loads code is refused,
// whichever spelling it takes. For launches from outside the user's own command line.
using Words = std::span<const std::string_view>;
template <class Range>
std::vector<std::string_view> views_of(const Range& words) {
  std::vector<std::string_view> out;
  for (const auto& w : words) {
    if constexpr (std::is_same_v<std::decay_t<decltype(w)>, SecretString>) {
      out.push_back(w.view());
    } else {
      out.emplace_back(w);
    }
  }
  return out;
}
void refuse_local_code_ssh_words(Words words, std::string_view program);
// Words of another tool that hands options on to ssh (gcloud --ssh-flag=..., tsh -o ..., a
// command after "--"): the same refusal, looking also into the values of long options.
void refuse_local_code_passed_words(Words words);
// The same walks, each finding given to a visitor: a letter option ('F', 'I', ...) with its
// value, or 'o' with the lower-cased keyword and the setting's value as written.
struct LocalCodeFinding {
  char letter;
  std::string keyword;
  std::string_view value;
};
using LocalCodeVisitor = std::function<void(const LocalCodeFinding&)>;
void visit_local_code_ssh_words(Words words, std::string_view program, const LocalCodeVisitor& visit);
void visit_local_code_passed_words(Words words, const LocalCodeVisitor& visit);
// True for the base names of the zero-trust tools that run as local commands.
bool is_vpn_tool(std::string_view lower_base);
// A local command from outside: the ssh words of an OpenSSH client, or what a zero-trust tool
// hands on to ssh (see above); other programs are the user's to judge from the display.
void refuse_local_code_in_command(std::string_view executable, Words arguments);
// "ssh", "scp" or "sftp" when the program (a path or name) is one of the OpenSSH clients.
std::optional<std::string_view> openssh_family(std::string_view program);

// "user@host", the host written as the record stores it.
inline std::string user_at_host(std::string_view user, std::string_view host) {
  return std::string(user) + "@" + std::string(host);
}

}  // namespace quarrin::launch::detail
