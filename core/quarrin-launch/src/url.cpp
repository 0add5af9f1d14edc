#include "quarrin/launch/url.hpp"

#include <cstdlib>

#include "quarrin/base/text.hpp"
#include "quarrin/launch/error.hpp"
#include "quarrin/launch/textkit.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using Error = LaunchParseError;

bool looks_like_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    return text.size() > 6 && text::iequals_ascii(text.substr(0, 6), "ms-rd:");
  }
  if (sep == 0) return false;
  for (char c : text.substr(0, sep)) {
    if (!textkit::is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// ---- ports and hosts -----------------------------------------------------------------------

std::uint16_t parse_port_str(std::string_view text) {
  std::string_view t = text::trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) throw Error::invalid_port(text);
  std::uint32_t value = 0;
  for (char c : t) {
    if (!textkit::is_ascii_digit(c)) throw Error::invalid_port(text);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) throw Error::invalid_port(text);
  }
  if (value == 0) throw Error::invalid_port(text);
  return static_cast<std::uint16_t>(value);
}

HostPort split_host_and_optional_port(std::string_view text) {
  if (text.empty()) throw Error::unsafe_host(text);
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) throw Error::unsafe_host(text);
    if (close + 1 == text.size()) return {std::string(text), std::nullopt};
    if (text[close + 1] != ':') throw Error::unsafe_host(text);
    return {std::string(text.substr(0, close + 1)), parse_port_str(text.substr(close + 2))};
  }
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    return {std::string(text.substr(0, colon)), parse_port_str(text.substr(colon + 1))};
  }
  return {std::string(text), std::nullopt};
}

// ---- percent-encoding ------------------------------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out>
Out decode_percent(std::string_view text) {
  Out out;
  if (text.find('%') == std::string_view::npos) {
    out.append(text);
    return out;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) throw Error::malformed("incomplete percent-encoding in URL component");
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) throw Error::malformed("invalid percent-encoding in URL component");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  const std::string_view decoded(out.data(), out.size());
  if (const auto fault = textkit::find_utf8_fault(decoded)) {
    throw Error::malformed("percent-decoded value is not valid UTF-8: " + textkit::describe(*fault));
  }
  return out;
}

// SecretString in the shape decode_percent wants.
struct SecretOut {
  SecretString s;
  void append(std::string_view v) { s.append(v); }
  void push_back(char c) { s.push_back(c); }
  const char* data() const { return s.view().data(); }
  std::size_t size() const { return s.size(); }
};

}  // namespace

std::string percent_decode(std::string_view text) { return decode_percent<std::string>(text); }
SecretString percent_decode_secret(std::string_view text) { return std::move(decode_percent<SecretOut>(text).s); }

// ---- queries ---------------------------------------------------------------------------------

QueryPairs parse_query_pairs(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view piece =
        text::trim(query.substr(start, amp == std::string_view::npos ? query.npos : amp - start));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      std::string raw_key(piece.substr(0, eq));
      for (char& c : raw_key) {
        if (c == '+') c = ' ';
      }
      std::string key = text::ascii_lower(text::trim(percent_decode(raw_key)));
      SecretString value = eq == std::string_view::npos ? SecretString() : percent_decode_secret(piece.substr(eq + 1));
      if (textkit::has_control(value.view())) throw Error::malformed("control characters are forbidden in " + key);
      pairs.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

QueryMap parse_query_map(std::string_view query) {
  QueryMap map;
  for (auto& [k, v] : parse_query_pairs(query)) map.insert_or_assign(std::move(k), std::move(v));
  return map;
}

const SecretString* query_get(const QueryMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

const SecretString* query_first(const QueryMap& map, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const SecretString* v = query_get(map, key)) return v;
  }
  return nullptr;
}

// ---- authority -------------------------------------------------------------------------------

std::pair<std::string_view, std::optional<std::string_view>> split_winscp_options_and_optional_password(
    std::string_view text) {
  using Split = std::pair<std::string_view, std::optional<std::string_view>>;
  const auto split_at = [&](std::size_t pos) -> Split { return {text.substr(0, pos), text.substr(pos + 1)}; };
  const auto first_colon = text.find(':');
  if (first_colon == std::string_view::npos) return {text, std::nullopt};
  const auto last_semi = text.rfind(';');
  std::string_view segment = text;
  if (last_semi != std::string_view::npos) {
    if (last_semi > first_colon) {
      const auto colon = text.find(':', last_semi);
      if (colon == std::string_view::npos) return {text, std::nullopt};
      return split_at(colon);
    }
    segment = text.substr(last_semi + 1);
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const auto colon = segment.find(':', start);
    pieces.push_back(segment.substr(start, colon == std::string_view::npos ? segment.npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const auto hex_pair = [](std::string_view p) {
    return p.size() == 2 && textkit::is_hex_digit(p[0]) && textkit::is_hex_digit(p[1]);
  };
  const std::string_view first = pieces.front();
  const bool fingerprint = pieces.size() >= 3 && first.size() >= 3 &&
                           std::string_view(" -=").find(first[first.size() - 3]) != std::string_view::npos &&
                           textkit::is_hex_digit(first[first.size() - 2]) && textkit::is_hex_digit(first.back());
  if (fingerprint) {
    bool all_pairs = true, all_but_last = true;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      const bool pair = hex_pair(pieces[i]);
      all_pairs = all_pairs && pair;
      if (i + 1 < pieces.size()) all_but_last = all_but_last && pair;
    }
    if (all_pairs) return {text, std::nullopt};
    if (all_but_last) return split_at(text.rfind(':'));
  }
  return split_at(first_colon);
}

ParsedAuthority parse_authority(std::string_view authority, bool allow_options) {
  ParsedAuthority out;
  std::string_view host_part = authority;
  std::string_view user;
  std::optional<std::string_view> password;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    host_part = authority.substr(at + 1);
    out.has_user_info = true;
    const std::string_view info = authority.substr(0, at);
    const auto semi = info.find(';'), colon = info.find(':');
    if (allow_options && semi != std::string_view::npos && (colon == std::string_view::npos || colon > semi)) {
      user = info.substr(0, semi);
      std::string_view options = info.substr(semi + 1);
      if (options.find(':') != std::string_view::npos) {
        std::tie(options, password) = split_winscp_options_and_optional_password(options);
      }
      for (std::size_t start = 0; start <= options.size();) {
        const auto next = options.find(';', start);
        const std::string_view option =
            options.substr(start, next == std::string_view::npos ? options.npos : next - start);
        const auto eq = option.find('=');
        if (eq != std::string_view::npos && text::iequals_ascii(option.substr(0, eq), "x-name")) {
          const std::string name = percent_decode(option.substr(eq + 1));
          const std::string_view trimmed = text::trim(name);
          if (!trimmed.empty() && !textkit::has_control(trimmed)) out.x_name = std::string(trimmed);
        }
        if (next == std::string_view::npos) break;
        start = next + 1;
      }
    } else if (colon != std::string_view::npos) {
      user = info.substr(0, colon);
      password = info.substr(colon + 1);
    } else {
      user = info;
    }
    std::string decoded_user = percent_decode(user);
    if (textkit::has_control(decoded_user)) throw Error::malformed("control characters are forbidden in username");
    if (!decoded_user.empty()) out.user = std::move(decoded_user);
    if (password) {
      out.has_password_part = true;
      SecretString decoded = percent_decode_secret(*password);
      ensure_no_control_chars("password", decoded.view());
      if (!decoded.empty()) out.password = std::move(decoded);
    }
  }
  host_part = host_part.substr(0, host_part.find('#'));
  HostPort hp = split_host_and_optional_port(host_part);
  out.host = percent_decode(hp.host);
  out.port = hp.port;
  return out;
}

std::optional<std::size_t> find_split_user_info(std::string_view rest) {
  const auto end = rest.find_first_of("/?#");
  if (end == std::string_view::npos || rest.substr(0, end).find('@') != std::string_view::npos) return std::nullopt;
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos || at < end) return std::nullopt;
  const std::string_view info = rest.substr(0, at);
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (rest[end] == '?' && colon < end) {
    const std::string_view port = rest.substr(colon + 1, end - colon - 1);
    bool digits = !port.empty();
    for (char c : port) digits = digits && textkit::is_ascii_digit(c);
    const std::string_view piece = info.substr(info.find_last_of("?&") + 1);
    if (digits && piece.find('=') != std::string_view::npos) return std::nullopt;
  }
  return at;
}

// ---- small checks ----------------------------------------------------------------------------

bool has_control_char(std::string_view text) { return textkit::has_control(text); }

bool looks_like_rdp_kv_payload(std::string_view text) {
  if (!text.empty() && text.front() == '?') return true;
  // Compared in place: a lower-cased copy would be an unwiped copy of a password in the link.
  const std::string_view head = text.substr(0, text.find('/'));
  for (std::string_view lead : {"full%20address=", "full address=", "full+address="}) {
    if (head.size() >= lead.size() && text::iequals_ascii(head.substr(0, lead.size()), lead)) return true;
  }
  for (std::size_t i = 0; i + 3 <= head.size(); ++i) {
    if (head[i] != '=' || head[i + 2] != ':') continue;
    const char kind = static_cast<char>(head[i + 1] | 0x20);
    if (kind == 's' || kind == 'i' || kind == 'b') return true;
  }
  return false;
}

std::string default_local_username() {
  const char* user = std::getenv("USER");
  if (!user || textkit::find_utf8_fault(user)) user = std::getenv("LOGNAME");
  if (user && !textkit::find_utf8_fault(user)) {
    try {
      return validate_safe_username(text::trim(user));
    } catch (const LaunchParseError&) {
    }
  }
  return "root";
}

}  // namespace quarrin::launch
