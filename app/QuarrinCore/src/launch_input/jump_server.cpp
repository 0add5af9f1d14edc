#include "quarrin/app/launch_input/jump_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/launch_file_parser.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/launch/textkit.hpp"

namespace quarrin::app::JumpServerClient {

namespace {

using Error = ExternalLaunchError;
namespace P = ExternalLaunchParser;

constexpr std::size_t kMaxJmsPayload = kMaxResponseBytes;

std::string lower(std::string_view s) { return text::ascii_lower(s); }
std::string trim_copy(std::string_view s) { return std::string(text::trim(s)); }

// An object's members by lower-cased key (a later key folding to the same text wins).
using Folded = std::map<std::string, const json::Value*, std::less<>>;
// Null or a non-object gives an empty map, so an "asset" that is plain text simply has no members.
// The map holds pointers into the JSON tree and must not outlive it.
Folded fold(const json::Value* object) {
  Folded out;
  if (!object || !object->is_object()) return out;
  for (auto it = object->begin(); it != object->end(); ++it) out[lower(it.key())] = &it.value();
  return out;
}

// The value of the first key present; null pointer when none is.
const json::Value* first_present(const Folded& object, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto it = object.find(key); it != object.end()) return it->second;
  return nullptr;
}

std::optional<std::string> text_of(const Folded& object, std::initializer_list<std::string_view> keys) {
  return string_value(first_present(object, keys));
}

// A secret copied out of a parsed value (the value itself is wiped with its tree).
std::optional<SecretString> secret_of(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return SecretString::take(std::move(*text));
}

void wipe(std::string& s) noexcept { secure_wipe(s); }

[[noreturn]] void restricted(std::string_view kind, std::string_view host, bool ssrf) {
  throw Error::blocked(std::string(kind) + " endpoint '" + std::string(host) + "' is blocked" +
                       (ssrf ? " (SSRF defense)" : ""));
}

// Every Refusal blocks the host; ssrf merely decides whether the message ends in "(SSRF defense)".
// The kind is a view, so it has to refer to text that stays alive, as the literals used here do.
struct Refusal {
  std::string_view kind;
  bool ssrf = true;
};

// Reads four bytes in network order. Link-local addresses are refused even when loopback is
// allowed, and private ranges such as 10.x.x.x pass. The mapped flag changes the wording, not the
// decision.
std::optional<Refusal> ipv4_refusal(const std::uint8_t* b, bool allow_loopback, bool mapped) {
  if (b[0] == 169 && b[1] == 254) return Refusal{mapped ? "Link-local IPv4-mapped" : "Link-local IPv4"};
  if (b[0] == 127 && !allow_loopback) return Refusal{mapped ? "Loopback IPv4-mapped" : "Loopback IPv4"};
  if (b[0] == 0) return Refusal{mapped ? "Unspecified IPv4-mapped" : "Unspecified IPv4", false};
  return std::nullopt;
}

std::optional<Refusal> ipv6_refusal(const std::uint8_t* b, bool allow_loopback) {
  // Link-local is fe80::/10, so only the top two bits of the second byte count. For febf:: 0xBF &
  // 0xC0 is 0x80 and it matches; for fec0:: the result is 0xC0 and it doesn't.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return Refusal{"Link-local IPv6"};
  const bool ten_zero = std::all_of(b, b + 10, [](std::uint8_t x) { return x == 0; });
  if (ten_zero && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0) {
    if (b[15] == 0) return Refusal{"Unspecified IPv6", false};
    if (b[15] == 1) return allow_loopback ? std::nullopt : std::optional(Refusal{"Loopback IPv6"});
  }
  if (ten_zero && b[10] == 0xFF && b[11] == 0xFF) return ipv4_refusal(b + 12, allow_loopback, true);
  return std::nullopt;
}

// The refusal of one numeric address text; none for a name or an accepted address.
std::optional<Refusal> address_refusal(const std::string& address, bool allow_loopback) {
  // Sixteen bytes hold either family; an IPv4 address fills the first four. inet_pton returns 1
  // when the text is a valid address of the family asked for.
  std::array<std::uint8_t, 16> bytes{};
  if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1)
    return ipv4_refusal(bytes.data(), allow_loopback, false);
  if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) return ipv6_refusal(bytes.data(), allow_loopback);
  return std::nullopt;
}

// Trimmed, lower-cased, one pair of brackets and the trailing dots removed.
std::string normalized_host(std::string_view host) {
  // Brings equivalent spellings together before they are compared: "[::1]" becomes "::1" and
  // "LOCALHOST." becomes "localhost". A trailing dot merely marks a full DNS name, so leaving it
  // would let the name miss the comparison.
  std::string n = lower(text::trim(host));
  if (n.size() > 1 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}

// The part before a '%' zone (the first non-empty piece).
std::string without_zone(const std::string& n) {
  // "fe80::1%en0" gives "fe80::1", so the address is judged without its interface. Text made up of
  // '%' alone has no piece to return and comes back whole.
  std::size_t start = 0;
  while (start < n.size()) {
    const std::size_t pct = n.find('%', start);
    const std::string piece = n.substr(start, pct == std::string::npos ? std::string::npos : pct - start);
    if (!piece.empty()) return piece;
    if (pct == std::string::npos) break;
    start = pct + 1;
  }
  return n;
}

bool is_text_of(const json::Value* v) { return v && v->is_string(); }

// Whether an RDP file's text is in it, found without a lower-cased copy of secret-bearing text.
bool mentions_full_address(std::string_view text) {
  constexpr std::string_view kNeedle = "full address";
  if (text.size() < kNeedle.size()) return false;
  for (std::size_t i = 0; i + kNeedle.size() <= text.size(); ++i)
    if (text::iequals_ascii(text.substr(i, kNeedle.size()), kNeedle)) return true;
  return false;
}

// Base64's standard alphabet, padding only at the end.
std::optional<std::vector<std::uint8_t>> base64_standard(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      if (c == '=') {
        // Padding only in the last group's last one or two places.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
        continue;
      }
      // Once a '=' was seen, the rest of the group must be padding too, so "AB=C" is refused.
      if (pads > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, cut into up to three bytes. For "TWE=" the values 19, 22, 4
    // and 0 give 0x4D6100; with one pad, 0x4D and 0x61 are written, which is "Ma".
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pads < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  return out;
}

// An IPv6 address contains colons itself, so it needs brackets before a port can follow: "::1"
// becomes "[::1]".
std::string reason_host(std::string_view host) {
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
}

// Builds the request for a token that still has to be exchanged. Both texts are checked before the
// token is moved into the payload, and an endpoint that parse_http_endpoint can't read is an error
// here, not at the time of the exchange.
ExternalLaunchRequest pending_request(const std::string& endpoint, SecretString token,
                                      const std::optional<std::string>& hint, ExternalLaunchOrigin origin,
                                      std::string_view summary) {
  P::ensure_no_control_characters(endpoint, "endpoint");
  P::ensure_no_control_characters(token.view(), "token");
  const auto parsed = parse_http_endpoint(endpoint);
  if (!parsed) throw Error::jump_server_decode_failed("Invalid JumpServer endpoint URL");
  ExternalLaunchRequest request;
  request.origin = origin;
  request.raw_summary = std::string(summary);
  // Trust concerns the JumpServer host at this point, because the final target isn't known until
  // the exchange has answered.
  request.target_host_for_trust = parsed->host;
  request.risk_reasons.push_back("Exchanges one-time JumpServer token with " + parsed->host);
  if (parsed->scheme == "http") {
    request.risk = ExternalLaunchRisk::High;
    request.risk_reasons.emplace_back("JumpServer endpoint uses unencrypted HTTP");
  } else {
    request.risk = ExternalLaunchRisk::Medium;
  }
  JumpServerPendingPayload payload;
  payload.raw_url = std::string(summary);
  payload.endpoint = endpoint;
  payload.token = std::move(token);
  if (hint) payload.protocol_hint = lower(*hint);
  request.payload = std::move(payload);
  return request;
}

// A proxy other than the product's own at its usual address.
bool has_custom_proxy(const EphemeralRdpLaunchSpec& spec) {
  if (spec.proxy_type == ProxyType::None) return false;
  // Tovan at its default address doesn't count as custom. Tovan at another address or without one
  // does, and so does every other proxy type.
  if (spec.proxy_type == ProxyType::Tovan && spec.proxy_addr) return *spec.proxy_addr != P::kDefaultTovanProxyAddr;
  return true;
}

}  // namespace

// Compares exactly, so the caller lower-cases first. "jms" isn't on the list, which stops a
// payload from embedding another token link.
bool is_allowed_embedded_scheme(std::string_view s) noexcept {
  return s == "ssh" || s == "sftp" || s == "rdp" || s == "ms-rd";
}

// Gives none for a non-string and for blank text alike, so callers can fall back to another source
// without telling the two apart.
std::optional<std::string> string_value(const json::Value* value) {
  if (!is_text_of(value)) return std::nullopt;
  std::string t = trim_copy(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// Accepts the forms in which a payload may give a port: an integer, a fraction, a boolean or
// decimal text. It checks that the value fits 64 bits, not that it is a port; P::validate_port
// does that afterwards.
std::optional<std::int64_t> int_value(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_number_integer()) {
    if (value->is_number_unsigned()) {
      const auto u = value->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
  }
  if (value->is_number_float()) {
    const double d = std::trunc(value->get<double>());
    // The limit is 2^63. INT64_MAX has no exact double and rounds up to 2^63, hence >=, while
    // -2^63 does fit and is let through. Converting a value outside this range would be undefined
    // behaviour, and isfinite removes NaN and infinity.
    if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) {
    std::string_view t = text::trim(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    // from_chars doesn't accept a leading plus sign, so "+22" has to lose it first. The check on
    // the end pointer then refuses text with a remainder, such as "22x".
    if (t.front() == '+') t.remove_prefix(1);
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A token may be plain text, an object, or text that holds a JSON object. For an object the first
// name present decides, even if its value is unusable: {"value":"","secret":"x"} gives none. Text
// that isn't such an object, or yields nothing from it, is taken as the token itself.
std::optional<SecretString> extract_token_string(const json::Value* value) {
  if (!value) return std::nullopt;
  const auto from_object = [](const json::Value& object) -> std::optional<SecretString> {
    const Folded folded = fold(&object);
    for (std::string_view key : {"value", "secret", "password", "token", "id"}) {
      if (auto it = folded.find(key); it != folded.end()) return secret_of(string_value(it->second));
    }
    return std::nullopt;
  };
  if (value->is_string()) {
    std::string t = trim_copy(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    if (t.front() == '{') {
      try {
        json::Value parsed = json::parse_strict(t);
        // The parsed tree holds a second copy of the secret, so it is wiped when this block is
        // left, whether by return or not. The value found was copied out before that.
        json::ScopedWipe wiped(parsed);
        if (parsed.is_object()) {
          if (auto found = from_object(parsed)) {
            wipe(t);
            return found;
          }
        }
      } catch (const json::Error&) {
      }
    }
    return SecretString::take(std::move(t));
  }
  if (value->is_object()) return from_object(*value);
  return std::nullopt;
}

// Finds an id in an object or in JSON text; a plain token has none. With
// {"id":"ab12","value":"s3"}, extract_token_string gives "s3" and this gives "ab12", which later
// becomes the SSH user "JMS-ab12".
std::optional<std::string> extract_token_id(const json::Value* value) {
  if (!value) return std::nullopt;
  const auto id_of = [](const json::Value& object) {
    const Folded folded = fold(&object);
    const auto it = folded.find("id");
    return it == folded.end() ? std::nullopt : string_value(it->second);
  };
  if (value->is_string()) {
    const std::string_view t = text::trim(value->get_ref<const std::string&>());
    if (t.empty() || t.front() != '{') return std::nullopt;
    try {
      json::Value parsed = json::parse_strict(t);
      json::ScopedWipe wiped(parsed);
      if (parsed.is_object()) return id_of(parsed);
    } catch (const json::Error&) {
    }
    return std::nullopt;
  }
  if (value->is_object()) return id_of(*value);
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> decode_base64_flexible(std::string_view text) {
  std::string s;
  // The extra three bytes leave room for the padding. With the full size reserved, the string
  // doesn't grow into a new buffer and leave an old copy behind that the wipe below wouldn't
  // reach.
  s.reserve(text.size() + 3);
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
    s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  const std::size_t r = s.size() % 4;
  // A single left-over character carries six bits, less than one byte, so no padding can complete
  // it. Two left over get "==", three get "=".
  if (r == 1) return std::nullopt;
  if (r > 1) s.append(4 - r, '=');
  auto out = base64_standard(s);
  wipe(s);
  return out;
}

// Judges the host as it is written, without resolving it. An ordinary name passes; the addresses
// it leads to are the business of validate_resolved_address.
void validate_endpoint_host_not_restricted(std::string_view host, bool allow_loopback) {
  const std::string n = normalized_host(host);
  const std::string l = without_zone(n);
  if (n == "localhost" || n.ends_with(".localhost")) {
    if (!allow_loopback) restricted("Loopback JumpServer", host, true);
    return;
  }
  std::array<std::uint8_t, 16> bytes{};
  // A well-formed address must return from here: inet_aton at the end also accepts normal dotted
  // decimal and would refuse it as non-canonical.
  if (::inet_pton(AF_INET, l.c_str(), bytes.data()) == 1) {
    if (auto r = ipv4_refusal(bytes.data(), allow_loopback, false)) restricted(r->kind, host, r->ssrf);
    return;
  }
  if (::inet_pton(AF_INET6, l.c_str(), bytes.data()) == 1) {
    if (auto r = ipv6_refusal(bytes.data(), allow_loopback)) restricted(r->kind, host, r->ssrf);
    return;
  }
  // Forms a resolver reads as an IPv4 address though they are not dotted decimal ("127.1",
  // "0x7f.1", "2130706433", "0177.0.0.1"): refused whatever they name.
  in_addr legacy{};
  if (::inet_aton(l.c_str(), &legacy) != 0) restricted("Non-canonical numeric", host, true);
}

void validate_resolved_address(std::string_view host, std::string_view address, bool allow_loopback) {
  const std::string a(address);
  if (auto r = address_refusal(a, allow_loopback)) {
    throw Error::blocked(std::string(r->kind) + " address " + a + " of JumpServer endpoint '" + std::string(host) +
                         "' is blocked" + (r->ssrf ? " (SSRF defense)" : ""));
  }
}

std::string HttpEndpoint::url() const {
  std::string out = scheme + "://" + reason_host(host);
  const bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  if (!default_port) out += ":" + std::to_string(port);
  out += path;
  if (has_query) out += "?" + query;
  return out;
}

// Splits an http or https URL without throwing: errors from the host checks are turned into none.
// An accepted endpoint has a lower-case scheme, a validated host without user info, and a port,
// given or default.
std::optional<HttpEndpoint> parse_http_endpoint(std::string_view text) {
  const std::string_view t = text::trim(text);
  const std::size_t sep = t.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  HttpEndpoint e;
  e.scheme = lower(t.substr(0, sep));
  if (e.scheme != "http" && e.scheme != "https") return std::nullopt;
  std::string_view rest = t.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t end_of_authority = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end_of_authority);
  std::string_view tail =
      end_of_authority == std::string_view::npos ? std::string_view() : rest.substr(end_of_authority);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The split hands back the host without brackets, so this has to be noted beforehand. It decides
  // whether brackets are put back for validation and whether colons in the host are acceptable.
  const bool bracketed = text::trim(authority).starts_with('[');
  P::HostAndPort split;
  try {
    split = P::split_host_and_optional_port(authority);
    if (split.host.empty()) return std::nullopt;
    e.host = P::validate_hostname(bracketed ? "[" + split.host + "]" : split.host);
    // A launch host may be another spelling of an IPv4 number and stands for the dotted address;
    // an endpoint Quarrin itself calls keeps the spelling it was given, which the SSRF check
    // refuses by name.
    if (!bracketed && e.host != split.host && textkit::ipv4_number_canonical(split.host)) e.host = split.host;
  } catch (const ExternalLaunchError&) {
    return std::nullopt;
  }
  // An IPv6 host outside brackets, or a ':' without a port, is not a URL's host.
  if (!bracketed && split.host.find(':') != std::string::npos) return std::nullopt;
  if (authority.find(':') != std::string_view::npos && !split.port && !bracketed) return std::nullopt;
  e.port = split.port.value_or(e.scheme == "https" ? 443 : 80);
  const std::size_t q = tail.find('?');
  e.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) {
    e.has_query = true;
    e.query = std::string(tail.substr(q + 1));
  }
  return e;
}

HttpEndpoint build_token_exchange_endpoint(HttpEndpoint endpoint, const std::optional<std::string>& protocol_hint) {
  if (!endpoint.path.empty() && endpoint.path != "/") return endpoint;
  endpoint.path = std::string(protocol_hint && lower(*protocol_hint) == "rdp" ? kRdpFilePath : kClientConfigPath);
  return endpoint;
}

// The steps run in a fixed order and the first form that fits returns, so an object with both a
// URL and a host is launched by its URL. Text fields are looked up by lower-cased name.
// raw_summary is stored as given, so the caller has to keep secrets out of it.
ExternalLaunchRequest build_request_from_object(const json::Value& value, ExternalLaunchOrigin origin,
                                                std::string_view raw_summary, bool allow_pending_token,
                                                const std::optional<std::string>& fallback_protocol_hint, bool tovan) {
  const Folded object = fold(&value);
  const json::Value* asset_value = first_present(object, {"asset"});
  const Folded asset = fold(asset_value);

  // 1. The protocol.
  std::optional<std::string> hint = fallback_protocol_hint;
  {
    // A top-level protocol hides the one in asset even when it is blank:
    // {"protocol":"","asset":{"protocol":"rdp"}} keeps the fallback hint.
    const json::Value* p = first_present(object, {"protocol", "type", "asset_protocol"});
    std::optional<std::string> found = p ? string_value(p) : text_of(asset, {"protocol"});
    if (found) hint = std::move(found);
  }
  const auto token_value = first_present(object, {"token", "bearer_token", "connection_token"});
  const auto password_or_token = [&]() -> std::optional<SecretString> {
    if (auto password = secret_of(text_of(object, {"password", "secret", "auth_secret"}))) return password;
    return extract_token_string(token_value);
  };

  // 2. An inline RDP file.
  if (const json::Value* content = first_present(object, {"config", "rdp_content", "file_content", "content"});
      is_text_of(content) && mentions_full_address(content->get_ref<const std::string&>())) {
    std::optional<std::string> name;
    if (const json::Value* n = first_present(object, {"name", "asset_name"})) {
      name = string_value(n);
    } else if (asset.contains("name")) {
      name = text_of(asset, {"name"});
    } else {
      name = string_value(asset_value);
    }
    ExternalLaunchRequest request = P::parse_rdp_content(content->get_ref<const std::string&>(), name.value_or(""),
                                                         origin, raw_summary, tovan, std::string(kBadge));
    if (auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&request.payload)) {
      // A password in the RDP file wins; the object's password, then its token, fills the gap.
      if (!rdp->password) rdp->password = password_or_token();
      // The parser rated the file before a password was added from the object, so the risk and its
      // reasons are worked out again from the finished spec.
      P::RiskAssessment risk = P::evaluate_rdp_risk(*rdp, has_custom_proxy(*rdp));
      request.risk = risk.risk;
      request.risk_reasons = std::move(risk.reasons);
    }
    return request;
  }

  // 3. An embedded URL.
  if (auto url = text_of(object, {"url", "connect_url"})) {
    const std::size_t colon = url->find(':');
    if (colon == std::string::npos) throw Error::malformed_url("Missing URL scheme in JumpServer embedded URL");
    const std::string scheme = lower(std::string_view(*url).substr(0, colon));
    if (!is_allowed_embedded_scheme(scheme))
      throw Error::blocked("Disallowed URL scheme '" + scheme + "' in JumpServer payload");
    ExternalLaunchRequest request = P::parse_url(*url, origin, tovan);
    wipe(*url);
    request.raw_summary = std::string(raw_summary);
    // The scheme check covers the text; this covers what the parser made of it. Anything but an
    // SSH or RDP launch is refused.
    if (auto* ssh = std::get_if<EphemeralSshLaunchSpec>(&request.payload)) {
      ssh->badge_label = std::string(kBadge);
    } else if (auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&request.payload)) {
      rdp->badge_label = std::string(kBadge);
    } else {
      throw Error::blocked("JumpServer embedded URL cannot trigger local commands or nested token exchanges");
    }
    return request;
  }

  // 4. Endpoint, token, host.
  const json::Value* endpoint_value = first_present(object, {"endpoint", "api_endpoint", "server_url", "jms_url"});
  const std::optional<std::string> endpoint = string_value(endpoint_value);
  const json::Value* endpoint_object_value = nullptr;
  // "endpoint" has two meanings: text is the URL where a token is exchanged, while an object holds
  // the target's own host and port.
  if (auto it = object.find("endpoint"); it != object.end() && it->second->is_object())
    endpoint_object_value = it->second;
  const Folded endpoint_object = fold(endpoint_object_value);
  // The token serves two purposes: with an endpoint and no host it is exchanged, if the caller
  // allows that, and with a host it can stand in for the password.
  std::optional<SecretString> token = extract_token_string(token_value);
  const std::optional<std::string> token_id = extract_token_id(token_value);
  std::optional<std::string> host = text_of(object, {"host", "hostname", "ip", "address"});
  if (!host) host = text_of(endpoint_object, {"host", "ip", "address"});

  // 5. A pending token.
  if (allow_pending_token && endpoint && token && !host)
    return pending_request(*endpoint, std::move(*token), hint, origin, raw_summary);
  // 6.
  if (!host) throw Error::jump_server_decode_failed("Missing target host or endpoint in JumpServer payload");

  // 7. The direct target.
  const P::HostAndPort split = P::split_host_and_optional_port(*host);
  const std::string hostname = P::validate_hostname(split.host);
  const std::string protocol = hint ? lower(*hint) : std::string("ssh");
  if (protocol != "ssh" && protocol != "sftp" && protocol != "rdp") throw Error::unsupported_scheme(protocol);
  const bool rdp = protocol == "rdp";
  std::uint16_t port = rdp ? 3389 : 22;
  const json::Value* port_value = first_present(object, {"port"});
  if (!port_value) port_value = first_present(endpoint_object, {"port"});
  // The port field wins over a port in the host text: "h:2222" with port 22 connects to 22, and to
  // 2222 without the field. A field that isn't a number is passed over, whereas a number goes to
  // P::validate_port.
  if (auto n = int_value(port_value)) {
    port = P::validate_port(*n);
  } else if (split.port) {
    port = *split.port;
  }

  // 8. User, password, name, proxy.
  std::optional<std::string> user = text_of(object, {"username", "user", "account"});
  // For SSH and SFTP a missing user becomes "JMS-" plus the token's id, or empty text without an
  // id. RDP leaves it unset here and settles it together with the domain.
  if (!user && !rdp) user = token_id ? "JMS-" + *token_id : std::string();
  std::optional<SecretString> password = secret_of(text_of(object, {"password", "secret", "auth_secret"}));
  // This empties token, so nothing below may read it. The id needed for the user name was
  // extracted separately.
  if (!password) password = std::move(token);
  std::string name;
  if (const json::Value* n = first_present(object, {"name", "asset_name", "title"})) {
    name = string_value(n).value_or("");
  } else {
    name = text_of(asset, {"name"}).value_or("");
  }
  if (!name.empty()) P::ensure_no_control_characters(name, "displayName");
  const ProxyType proxy_type = tovan ? ProxyType::Tovan : ProxyType::None;
  const std::optional<std::string> proxy_addr =
      tovan ? std::optional<std::string>(std::string(P::kDefaultTovanProxyAddr)) : std::nullopt;

  ExternalLaunchRequest request;
  request.origin = origin;
  request.raw_summary = std::string(raw_summary);
  request.target_host_for_trust = hostname;
  if (rdp) {
    // 9.
    const P::WindowsUser windows =
        P::normalize_windows_username_and_domain(user.value_or(""), text_of(object, {"domain"}));
    EphemeralRdpLaunchSpec spec;
    spec.display_name = name;
    spec.hostname = hostname;
    spec.port = port;
    spec.username = P::validate_rdp_username(windows.username);
    spec.password = std::move(password);
    spec.domain = windows.domain;
    spec.rdp_config.domain = windows.domain;
    spec.proxy_type = proxy_type;
    spec.proxy_addr = proxy_addr;
    spec.badge_label = std::string(kBadge);
    settle_display_name(spec);
    P::validate_rdp_spec(spec);
    // The proxy here is either none or Tovan at its default address, for which has_custom_proxy
    // would also give false.
    P::RiskAssessment risk = P::evaluate_rdp_risk(spec, false);
    request.risk = risk.risk;
    request.risk_reasons = std::move(risk.reasons);
    request.payload = std::move(spec);
    return request;
  }
  // 10.
  EphemeralSshLaunchSpec spec;
  spec.display_name = name;
  spec.hostname = hostname;
  spec.port = port;
  spec.username = P::validate_username(user.value_or(""));
  spec.password = std::move(password);
  spec.proxy_type = proxy_type;
  spec.proxy_addr = proxy_addr;
  // SFTP is an SSH launch that opens the file panel, which is why the object's path is read for
  // this protocol alone.
  spec.open_sftp_panel = protocol == "sftp";
  if (spec.open_sftp_panel) {
    if (auto path = text_of(object, {"path"})) {
      P::ensure_no_control_characters(*path, "path");
      spec.initial_sftp_path = path;
    }
  }
  spec.badge_label = std::string(kBadge);
  settle_display_name(spec);
  P::validate_ssh_spec(spec);
  P::RiskAssessment risk = P::evaluate_ssh_risk(spec, false);
  request.risk = risk.risk;
  request.risk_reasons = std::move(risk.reasons);
  request.payload = std::move(spec);
  return request;
}

ExternalLaunchRequest decode_jms_url(std::string_view url, bool tovan) {
  const std::string link = trim_copy(url);
  if (link.size() > P::kMaxJmsUrlUtf8Bytes) throw Error::response_too_large(link.size());
  P::ensure_no_control_characters(link, "url");
  if (!lower(std::string_view(link).substr(0, 6)).starts_with("jms://"))
    throw Error::unsupported_scheme(link.substr(0, link.find(':')));
  const auto strip = [](std::string_view s) {
    const auto edge = [](char c) { return c == '/' || c == '?' || c == '#' || c == '\r' || c == '\n'; };
    while (!s.empty() && edge(s.front())) s.remove_prefix(1);
    while (!s.empty() && edge(s.back())) s.remove_suffix(1);
    return s;
  };
  std::string_view payload = strip(std::string_view(link).substr(6));
  if (payload.empty()) throw Error::jump_server_decode_failed("Empty jms:// payload");
  std::string decoded;
  try {
    decoded = P::percent_decode(payload);
  } catch (const ExternalLaunchError&) {
    throw Error::jump_server_decode_failed("Malformed percent-encoding in jms:// payload");
  }
  // The guard wipes the decoded text on every way out, including the throws below. inner is a view
  // into that text, so decoded must not be changed while inner is in use.
  struct Wipe {
    std::string& s;
    ~Wipe() { secure_wipe(s); }
  } wipe_decoded{decoded};
  // Stripped a second time because decoding can uncover new edges. An encoded line break at the
  // end would otherwise fail the control character check that follows.
  const std::string_view inner = strip(decoded);
  P::ensure_no_control_characters(inner, "jms_payload");
  if (inner.empty()) throw Error::jump_server_decode_failed("Empty jms:// payload");
  std::vector<std::uint8_t> bytes;
  // JSON may stand in the link without Base64. The two can't be confused, as '{' isn't in the
  // Base64 alphabet.
  if (inner.front() == '{' && inner.back() == '}') {
    bytes.assign(inner.begin(), inner.end());
  } else if (auto b = decode_base64_flexible(inner)) {
    bytes = std::move(*b);
  } else {
    throw Error::jump_server_decode_failed("Payload is not valid Base64 / URL-safe Base64 or JSON");
  }
  struct WipeBytes {
    std::vector<std::uint8_t>& b;
    ~WipeBytes() { secure_wipe(b.data(), b.size()); }
  } wipe_bytes{bytes};
  if (bytes.size() > kMaxJmsPayload) throw Error::response_too_large(bytes.size());
  json::Value object;
  try {
    object = json::parse_strict(std::span<const std::uint8_t>(bytes));
  } catch (const json::Error&) {
    throw Error::jump_server_decode_failed("Decoded jms:// payload is not a JSON object");
  }
  json::ScopedWipe wiped(object);
  if (!object.is_object()) throw Error::jump_server_decode_failed("Decoded jms:// payload is not a JSON object");
  return build_request_from_object(object, ExternalLaunchOrigin::UrlScheme, P::redact_sensitive_url(link), true,
                                   std::nullopt, tovan);
}

// Tries the body as a JSON object first and as an RDP file second. Only JSON errors lead to the
// second attempt: a refusal thrown by build_request_from_object goes to the caller, so a blocked
// target isn't read again as something else.
ExternalLaunchRequest request_from_exchange_response(std::span<const std::uint8_t> body, std::string_view host,
                                                     const std::optional<std::string>& protocol_hint, bool tovan,
                                                     bool unencrypted) {
  const std::string h(host);
  if (body.empty()) throw Error::jump_server_resolve_failed("Empty response from JumpServer endpoint " + h);
  const std::string summary = "JumpServer (" + h + ")";
  ExternalLaunchRequest request;
  bool built = false;
  try {
    json::Value object = json::parse_strict(body);
    json::ScopedWipe wiped(object);
    if (object.is_object()) {
      // A second pending token is read as one, so that it is refused as what it is.
      request = build_request_from_object(object, ExternalLaunchOrigin::UrlScheme, summary, true, protocol_hint, tovan);
      built = true;
    }
  } catch (const json::Error&) {
  }
  if (built) {
    // One exchange has to end in a target. Accepting another pending token would let an endpoint
    // send the launch on to further endpoints.
    if (std::holds_alternative<JumpServerPendingPayload>(request.payload)) {
      throw Error::jump_server_resolve_failed(
          "JumpServer endpoint returned nested pending token instead of connection target");
    }
    if (std::holds_alternative<LocalCommandLaunchSpec>(request.payload))
      throw Error::blocked("JumpServer response attempted local command execution");
  } else {
    // The body may be an RDP file with its password: the decoded text stays in wiping storage.
    const SecretString decoded = P::decode_text_with_bom_detection(body);
    const std::string_view text = decoded.view();
    if (!mentions_full_address(text))
      throw Error::jump_server_resolve_failed("Unrecognized response format from JumpServer endpoint " + h);
    request = P::parse_rdp_content(text, h, ExternalLaunchOrigin::UrlScheme, summary, tovan, std::string(kBadge));
  }
  if (unencrypted) {
    // Done last, because both ways of building the request set a risk of their own. A target
    // fetched over plain HTTP could have been altered on the way, whatever its own rating says.
    raise_risk(request.risk, ExternalLaunchRisk::High);
    request.risk_reasons.emplace_back("Resolved over unencrypted HTTP JumpServer endpoint");
  }
  return request;
}

}  // namespace quarrin::app::JumpServerClient
