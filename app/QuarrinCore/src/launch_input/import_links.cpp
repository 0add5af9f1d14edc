// Hub node import links: read, stripped of their access key, rebuilt.
#include "quarrin/app/launch_input/import_links.hpp"

#include <chrono>
#include <map>
#include <vector>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/peer/crypto/hub_node_id.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "link_prefix.hpp"

namespace quarrin::app::peer {

namespace {

using Error = BrisleConfigError;

std::string_view trim_slashes(std::string_view s) noexcept {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

using link_text::starts_with_nocase;

// Percent-decoded; none for a malformed escape.
std::optional<std::string> decode(std::string_view text) {
  try {
    return ExternalLaunchParser::percent_decode(text);
  } catch (const ExternalLaunchError&) {
    return std::nullopt;
  }
}

// A '+' in a parameter name becomes a space before percent-decoding, so an escaped "%2B" still
// decodes to a plus sign. Values don't pass through here, so a '+' in them survives, which a
// server key in standard Base64 needs.
std::string decode_key(std::string_view raw) {
  std::string plus(raw);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return plus;
}

// Empty pieces are kept: "a&&b" gives "a", "" and "b", and empty text gives one empty piece, so
// callers have to skip them. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The value of the first key of the group that is present, even when it is empty.
const std::string* first_present(const std::map<std::string, std::string>& query,
                                 std::initializer_list<std::string_view> keys) {
  // The order of the group decides, not the order in the link. With "host=&signal=a" the empty
  // host is returned, so the parser reports a missing signal host instead of trying signal.
  for (auto key : keys) {
    if (auto it = query.find(std::string(key)); it != query.end()) return &it->second;
  }
  return nullptr;
}

// Null becomes empty text, so callers treat an absent parameter and a blank one alike.
std::string trimmed_copy(const std::string* s) { return s ? std::string(text::trim(*s)) : std::string(); }

// Besides letters and digits this keeps ':' and '/', so addresses and wss URLs stay readable in
// the link. '&', '#' and '%' are not in the set, because left bare they would end a value or
// change how it decodes.
bool unreserved(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~:/@!$'()*,;").find(c) != std::string_view::npos;
}

std::string encode_component(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out.push_back(c);
    } else {
      // Plain char may be signed, and shifting a negative value would index outside kHex. As an
      // unsigned byte, 0xC3 splits into 12 and 3 and is written "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::int64_t clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string deterministic_node_id(std::string_view signal_addr, std::string_view server_pubkey_hex) {
  return ::quarrin::peer::crypto::hub_node_id(signal_addr, server_pubkey_hex);
}

// Accepts hex or Base64, standard or URL-safe, and returns lower-case hex for both. Different
// spellings of one key therefore end up as the same text, which the derived node id depends on.
std::string normalize_server_pubkey_hex(std::string_view key) {
  const std::string_view t = text::trim(key);
  if (t.empty() || t.front() == '-') throw Error::invalid_server_public_key("Key is empty or starts with '-'");
  if (t.size() == 64) {
    if (auto bytes = ::quarrin::peer::crypto::from_hex(t)) return text::ascii_lower(t);
  }
  // Restores the standard alphabet and the padding that links often drop: 32 bytes take 43
  // characters unpadded, 43 % 4 is 3, so one '=' is added. A 64-character text that isn't hex also
  // gets here, but decodes to more than 32 bytes and is refused by the size check.
  std::string b64(t);
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  if (auto bytes = ::quarrin::peer::crypto::from_base64(b64); bytes && bytes->size() == 32)
    return ::quarrin::peer::crypto::to_hex(*bytes);
  throw Error::invalid_server_public_key("Expected 64-char hex or 32-byte Base64 public key");
}

// Works in stages that each rely on the one before: split the link, decode the query into a map,
// normalize addresses and key, derive the id, then fill the node. Everything that can be refused
// throws before the result is built. Passing now_ms fixes the timestamp; otherwise the system
// clock supplies it.
ParsedServerImport parse_server_import_uri(std::string_view uri, std::optional<std::int64_t> now_ms) {
  const std::string_view t = text::trim(uri);
  if (t.empty()) throw Error::empty_uri();
  if (contains_control_or_bidi(t)) throw Error::unsafe_parameter("URI contains forbidden control or bidi characters");
  const auto sep = t.find("://");
  if (sep == std::string_view::npos) throw Error::invalid_scheme("<missing>");
  const std::string scheme = text::ascii_lower(t.substr(0, sep));
  if (scheme != "sorvane" && scheme != "brisle") throw Error::invalid_scheme(scheme);

  std::string_view rest = t.substr(sep + 3);
  // The fragment goes first, so a '?' behind '#' isn't taken for the start of the query. When
  // there is no '#', find returns npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  const auto q = rest.find('?');
  const std::string path = text::ascii_lower(trim_slashes(rest.substr(0, q)));
  const std::string_view query_text = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  if (path != "node/import" && path != "server/import" && path != "import") throw Error::invalid_import_target(path);

  std::map<std::string, std::string> query;
  for (std::string_view item : split(query_text, '&')) {
    if (item.empty()) continue;
    const auto eq = item.find('=');
    const auto raw_key = item.substr(0, eq);
    const auto raw_value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto key = decode(decode_key(raw_key));
    auto value = decode(raw_value);
    if (!key || !value) throw Error::unsafe_parameter("Malformed percent-encoding in server import URI");
    std::string k = text::ascii_lower(text::trim(*key));
    std::string v(text::trim(*value));
    // Decoding can produce characters that the check on the whole link saw only as escapes, for
    // example the line break in "name=a%0Ab", so the decoded texts are checked again.
    if (contains_control_or_bidi(k) || contains_control_or_bidi(v))
      throw Error::unsafe_parameter("Query parameter contains control characters");
    if (k.empty()) continue;
    // Names are already lower-cased, so "Name=a&name=b" is a duplicate and the later value, "b",
    // wins.
    query.insert_or_assign(std::move(k), std::move(v));
  }

  const std::string signal_text = trimmed_copy(first_present(query, {"host", "signal", "signal_addr"}));
  if (signal_text.empty()) throw Error::missing_signal_host();
  const ValidatedEndpoint signal = parse_validated_host_and_port(signal_text, kHubSignalPort);
  const std::string signal_addr = format_host_port(signal.host, signal.port);

  const std::string relay_text = trimmed_copy(first_present(query, {"relay", "relay_addr"}));
  std::string relay_addr;
  if (!relay_text.empty()) {
    const ValidatedEndpoint relay = parse_validated_host_and_port(relay_text, kHubRelayPort);
    relay_addr = format_host_port(relay.host, relay.port);
  } else {
    // Without a relay, the signal server's host is reused with the default relay port; a custom
    // signal port isn't carried over.
    relay_addr = format_host_port(signal.host, kHubRelayPort);
  }

  const std::string key_text =
      trimmed_copy(first_present(query, {"key", "pk", "pubkey", "server_pubkey", "server_pubkey_hex"}));
  if (key_text.empty()) throw Error::missing_server_public_key();
  const std::string pubkey = normalize_server_pubkey_hex(key_text);

  std::optional<std::string> wss;
  if (std::string w = trimmed_copy(first_present(query, {"wss", "wss_url"})); !w.empty()) {
    if (w.front() == '-') throw Error::invalid_wss_url("Leading '-' is forbidden");
    if (!starts_with_nocase(w, "wss://") && !starts_with_nocase(w, "ws://"))
      throw Error::invalid_wss_url("Must use wss:// or ws:// scheme");
    wss = std::move(w);
  }

  std::string id = trimmed_copy(first_present(query, {"id"}));
  // An unusable id is replaced, not refused. The substitute is computed from the formatted address
  // and the normalized key, so a hex link and a Base64 link to the same server feed it identical
  // input.
  if (id.empty() || !is_safe_identifier(id)) id = deterministic_node_id(signal_addr, pubkey);
  std::string name = trimmed_copy(first_present(query, {"name", "label", "title"}));
  if (name.empty()) name = "Sorvane (" + signal.host + ")";
  std::optional<std::string> region;
  if (std::string r = trimmed_copy(first_present(query, {"region"})); !r.empty()) region = std::move(r);
  std::optional<SecretString> access_key;
  if (const std::string* ak = first_present(query, {"ak", "access_key"})) {
    if (std::string_view k = text::trim(*ak); !k.empty()) access_key = SecretString(k);
  }

  ParsedServerImport out;
  BrisleP2pNodeConfig& node = out.node;
  node.id = id;
  node.name = std::move(name);
  node.signal_addr = signal_addr;
  node.relay_addr = std::move(relay_addr);
  node.server_pubkey_hex = pubkey;
  node.wss_url = std::move(wss);
  node.has_access_key = access_key.has_value();
  // The node carries a reference built from its final id, while the key itself leaves separately
  // in out.access_key. This must run before access_key is moved out below.
  if (access_key) node.keychain_ref = std::string(kNodeSecretPrefix) + id;
  node.is_active = true;
  node.updated_at = now_ms.value_or(clock_ms());
  node.hub_kind = protocol::SorvaneKind::SelfHosted;
  node.region = std::move(region);
  node.is_builtin = false;
  out.access_key = std::move(access_key);
  // The decoded query held the key in plain strings: wipe them.
  for (auto& [k, v] : query) {
    std::fill(v.begin(), v.end(), '\0');
  }
  return out;
}

// Takes the access key out of a link and returns both parts. It doesn't validate: a foreign
// scheme, a missing query or a link without a filled-in key gives back the caller's text
// unchanged, surrounding blanks included.
StrippedImportUri strip_access_key_from_import_uri(std::string_view uri) {
  const std::string_view t = text::trim(uri);
  const auto q = t.find('?');
  if ((!starts_with_nocase(t, "sorvane://") && !starts_with_nocase(t, "brisle://")) || q == std::string_view::npos)
    return {std::string(uri), std::nullopt};
  const std::string_view base = t.substr(0, q);
  std::string_view rest = t.substr(q + 1);
  const auto hash = rest.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  rest = rest.substr(0, hash);

  std::vector<std::string_view> kept;
  std::optional<SecretString> extracted;
  bool dropped = false;
  for (std::string_view item : split(rest, '&')) {
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      const std::string raw_key(item.substr(0, eq));
      // A malformed escape falls back to the raw name instead of failing, so a link that the
      // parser would refuse can still have its key removed.
      const std::string key = text::ascii_lower(text::trim(decode(decode_key(raw_key)).value_or(raw_key)));
      if (key == "ak" || key == "access_key" || key == "sorvane_access_key") {
        const std::string_view raw_value = item.substr(eq + 1);
        std::string value = decode(raw_value).value_or(std::string(raw_value));
        const std::string_view v = text::trim(value);
        // An empty key parameter is kept, as there is nothing to extract. If several are filled
        // in, all are dropped and the last one is returned.
        if (!v.empty()) {
          extracted = SecretString(v);
          std::fill(value.begin(), value.end(), '\0');
          dropped = true;
          continue;
        }
      }
    }
    kept.push_back(item);
  }
  if (!dropped) return {std::string(uri), std::nullopt};
  std::string out(base);
  std::string joined;
  for (auto item : kept) {
    if (item.empty()) continue;
    if (!joined.empty()) joined += '&';
    joined += item;
  }
  if (!joined.empty()) out += "?" + joined;
  out += fragment;
  return {std::move(out), std::move(extracted)};
}

// Writes a link that parse_server_import_uri reads back. Neither has_access_key nor keychain_ref
// is written, so the link doesn't tell that a key exists.
std::string build_sanitized_server_import_uri(const BrisleP2pNodeConfig& node) {
  std::string out = "sorvane://node/import?host=" + encode_component(node.signal_addr) +
                    "&key=" + encode_component(node.server_pubkey_hex);
  auto add = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) out += "&" + std::string(name) + "=" + encode_component(value);
  };
  add("relay", node.relay_addr);
  add("wss", node.wss_url.value_or(""));
  add("name", node.name);
  add("region", node.region.value_or(""));
  // The id "default" is left out, so whoever imports the link gets an id derived from the address
  // and key instead.
  if (node.id != "default") add("id", node.id);
  return out;
}

}  // namespace quarrin::app::peer
