#include "quarrin/lanthe/links.hpp"

#include <algorithm>

#include "quarrin/lanthe/host_port.hpp"

namespace quarrin::lanthe {

namespace {

struct Url {
  std::string scheme;
  std::string host;  // empty when the link has none
  std::string path;
  std::optional<std::string> query;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The URL standard's reading of a link with a scheme that is not special: an opaque host kept as
// written (so actions compare case-sensitively), the path and query as they are. Tabs and line
// breaks inside are dropped, as browsers do. `why` says what failed.
std::optional<Url> parse_url(std::string_view raw, std::string& why) {
  std::string text;
  for (char c : trim_ascii(raw))
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  Url url;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) {
    why = "relative URL without a base";
    return std::nullopt;
  }
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    url.scheme += lower(text[i++]);
  if (i >= text.size() || text[i] != ':') {
    why = "relative URL without a base";
    return std::nullopt;
  }
  ++i;
  std::string_view rest(text);
  rest.remove_prefix(i);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (const auto colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      host = authority.substr(0, colon);
      const auto port = authority.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), is_digit) || port.size() > 5 ||
          (!port.empty() && std::stoul(std::string(port)) > 65535)) {
        why = "invalid port number";
        return std::nullopt;
      }
    }
    for (char c : host)
      if (c == ' ' || c == '<' || c == '>' || c == '^' || c == '|' || c == '\\' || c == '[' || c == ']' || c == '@') {
        if ((c == '[' || c == ']') && host.front() == '[' && host.back() == ']') continue;
        why = "invalid domain character";
        return std::nullopt;
      }
    url.host = std::string(host);
  }
  const auto query_at = rest.find('?');
  const auto fragment_at = rest.find('#');
  const auto path_end = std::min(query_at, fragment_at);
  url.path = std::string(rest.substr(0, path_end));
  if (query_at != std::string_view::npos && (fragment_at == std::string_view::npos || query_at < fragment_at))
    url.query = std::string(rest.substr(
        query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos : fragment_at - query_at - 1));
  return url;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs form_pairs(const std::optional<std::string>& query) {
  Pairs out;
  if (!query) return out;
  std::string_view q = *query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    q.remove_prefix(amp == std::string_view::npos ? q.size() : amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    out.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return out;
}

// The first pair named `name` (ASCII case ignored); nothing when absent.
std::optional<std::string> param(const Pairs& pairs, std::string_view name) {
  for (const auto& [k, v] : pairs)
    if (iequals(k, name)) return v;
  return std::nullopt;
}
// An optional parameter: an empty value counts as absent.
std::optional<std::string> optional_param(const Pairs& pairs, std::string_view name) {
  auto v = param(pairs, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

bool blank(std::string_view s) { return trim_ascii(s).empty(); }

peer::ProtocolError uri_error(std::string why) { return peer::ProtocolError::invalid_uri(std::move(why)); }

peer::Result<BrisleUri> import_params(const Pairs& pairs) {
  auto host = param(pairs, "host");
  if (!host) host = param(pairs, "signal");
  if (!host || blank(*host)) return uri_error("node/import requires host (or signal)");
  auto key = param(pairs, "key");
  if (!key) key = param(pairs, "pk");
  if (!key) key = param(pairs, "pubkey");
  if (!key || blank(*key)) return uri_error("node/import requires key (or pk)");
  auto not_blank = [](std::optional<std::string> v) { return v && !blank(*v) ? v : std::nullopt; };
  BrisleUri::ServerImport s;
  s.host = *host;
  s.key = *key;
  s.relay = not_blank(param(pairs, "relay"));
  s.wss = not_blank(param(pairs, "wss"));
  auto ak = param(pairs, "ak");
  if (!ak) ak = param(pairs, "access_key");
  s.access_key = not_blank(ak);
  return BrisleUri{s};
}

peer::SessionMode mode_of(const Pairs& pairs) {
  const auto m = param(pairs, "mode");
  if (!m) return peer::SessionMode::Control;
  return peer::session_mode_from_str_lossy(*m).value_or(peer::SessionMode::Control);
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

peer::Result<BrisleUri> BrisleUri::parse(std::string_view text) {
  std::string why;
  const auto url = parse_url(text, why);
  if (!url) return uri_error(why);
  if (url->scheme != "sorvane" && url->scheme != "brisle")
    return uri_error("expected scheme sorvane:// or brisle://, got " + url->scheme);
  const std::string& action = url->host;
  std::string_view rest = url->path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const Pairs pairs = form_pairs(url->query);
  const bool import = (action == "node" || action == "server") && rest == "import";
  if (url->scheme == "sorvane") {
    if (import) return import_params(pairs);
    return uri_error("unsupported sorvane:// action '" + action + "/" + std::string(rest) + "'");
  }
  if (import) return import_params(pairs);
  if (action == "connect" || action == "assist") {
    auto id = peer::DeviceId::parse(rest);
    if (!id) return id.error();
    if (action == "assist") {
      auto token = optional_param(pairs, "token");
      if (!token) return uri_error("assist URI requires ephemeral token");
      return BrisleUri{Assist{id.value(), *token}};
    }
    return BrisleUri{
        Connect{id.value(), mode_of(pairs), optional_param(pairs, "target"), optional_param(pairs, "shell")}};
  }
  if (action == "direct") {
    if (rest.empty()) return uri_error("missing direct host:port");
    auto hp = parse_host_port(rest, 28418);
    if (!hp) return hp.error();
    return BrisleUri{Direct{hp.value().host, hp.value().port, optional_param(pairs, "fp"), mode_of(pairs),
                            optional_param(pairs, "target"), optional_param(pairs, "shell")}};
  }
  return uri_error("unsupported action '" + action + "'");
}

std::optional<std::string> extract_import_uri_label(std::string_view text) {
  std::string why;
  const auto url = parse_url(text, why);
  if (!url) return std::nullopt;
  for (const auto& [k, v] : form_pairs(url->query))
    if ((iequals(k, "name") || iequals(k, "label")) && !blank(v)) return std::string(trim_ascii(v));
  return std::nullopt;
}

}  // namespace quarrin::lanthe
