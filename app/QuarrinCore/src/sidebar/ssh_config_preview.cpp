#include "quarrin/app/sidebar/ssh_config_preview.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace quarrin::app::import {

namespace {

// Blanks and tabs: the horizontal tab and the space separators of Unicode (in UTF-8).
std::size_t blank_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == ' ' || c == '\t') return 1;
  auto rest = s.substr(at);
  auto starts = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
  if (starts("\xC2\xA0")) return 2;      // no-break space
  if (starts("\xE1\x9A\x80")) return 3;  // ogham space mark
  if (starts("\xE3\x80\x80")) return 3;  // ideographic space
  if (starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F")) return 3;
  if (rest.size() >= 3 && starts("\xE2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
      static_cast<unsigned char>(rest[2]) <= 0x8A)
    return 3;  // en quad .. hair space
  return 0;
}

std::size_t blank_length_before(std::string_view s, std::size_t end) {
  for (std::size_t n : {1u, 2u, 3u})
    if (end >= n && blank_length(s, end - n) == n) return n;
  return 0;
}

std::string_view trim_blanks(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size())
    if (std::size_t n = blank_length(s, b))
      b += n;
    else
      break;
  std::size_t e = s.size();
  while (e > b)
    if (std::size_t n = blank_length_before(s, e))
      e -= n;
    else
      break;
  return s.substr(b, e - b);
}

// Line breaks: LF, VT, FF, CR (CR LF as one), NEL, LS, PS.
std::size_t line_break_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c == '\r') return at + 1 < s.size() && s[at + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  auto rest = s.substr(at);
  if (rest.substr(0, 2) == "\xC2\x85") return 2;
  if (rest.substr(0, 3) == "\xE2\x80\xA8" || rest.substr(0, 3) == "\xE2\x80\xA9") return 3;
  return 0;
}

bool is_white_space(std::string_view s, std::size_t at) { return blank_length(s, at) || line_break_length(s, at); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::vector<PreviewHostEntry> parse_preview(std::string_view text, std::string_view login_name) {
  std::vector<PreviewHostEntry> out;
  std::vector<std::string> patterns;
  std::string host_name, user(login_name), port = "22";

  auto close_block = [&] {
    for (const auto& p : patterns) {
      if (p.find_first_of("*?") != std::string::npos || p.front() == '!') continue;
      out.push_back({static_cast<int>(out.size()), p, host_name.empty() ? p : host_name, user, port});
    }
  };

  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    std::size_t brk = 0;
    while (end < text.size() && !(brk = line_break_length(text, end))) ++end;
    const std::string_view line = trim_blanks(text.substr(at, end - at));
    at = end + (end < text.size() ? brk : 0);
    if (line.empty() || line.front() == '#') continue;

    // The keyword: from the first character that is not "=" to the next blank or "=".
    std::size_t k = 0;
    while (k < line.size() && line[k] == '=') ++k;
    std::size_t e = k;
    while (e < line.size() && line[e] != '=' && !blank_length(line, e)) ++e;
    if (e >= line.size() || e == k) continue;
    // The value: past the blanks, one "=" and the blanks after it.
    std::string_view rest = trim_blanks(line.substr(e));
    if (!rest.empty() && rest.front() == '=') rest = trim_blanks(rest.substr(1));
    if (rest.empty()) continue;
    const std::string keyword = ascii_lower(line.substr(k, e - k));

    if (keyword == "host") {
      close_block();
      patterns.clear();
      for (std::size_t i = 0; i < rest.size();) {
        while (i < rest.size() && is_white_space(rest, i)) i += std::max<std::size_t>(1, blank_length(rest, i));
        std::size_t j = i;
        while (j < rest.size() && !is_white_space(rest, j)) ++j;
        if (j > i) patterns.emplace_back(rest.substr(i, j - i));
        i = j;
      }
      host_name.clear();
      user = std::string(login_name);
      port = "22";
    } else if (keyword == "hostname") {
      host_name = std::string(rest);
    } else if (keyword == "user") {
      user = std::string(rest);
    } else if (keyword == "port") {
      port = std::string(rest);
    }
  }
  close_block();
  return out;
}

std::string current_login_name() {
  const passwd* account = ::getpwuid(::getuid());
  return account && account->pw_name ? std::string(account->pw_name) : std::string();
}

}  // namespace quarrin::app::import
