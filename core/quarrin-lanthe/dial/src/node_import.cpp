#include "quarrin/lanthe/node_import.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "ascii_text.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/lanthe/host_port.hpp"
#include "quarrin/lanthe/links.hpp"
#include "quarrin/peer/crypto/hub_node_id.hpp"
#include "quarrin/protocol/models/sorvane.hpp"

namespace quarrin::lanthe {

namespace {

// Trimmed, or nothing when blank.
std::optional<std::string> present(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto t = detail::trim_ascii(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}
std::optional<SecretString> present_secret(const std::optional<SecretString>& v) {
  if (!v) return std::nullopt;
  const auto t = detail::trim_ascii(v->view());
  if (t.empty()) return std::nullopt;
  return SecretString(t);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lenient parameter table: later pieces replace earlier ones; names trimmed and lower-cased,
// values trimmed then decoded.
std::map<std::string, std::string> lenient_params(std::string_view link) {
  std::map<std::string, std::string> out;
  const auto q = link.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = link.substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string name = text::ascii_lower(detail::trim_ascii(piece.substr(0, eq)));
    if (name.empty()) continue;
    const std::string_view raw =
        eq == std::string_view::npos ? std::string_view() : detail::trim_ascii(piece.substr(eq + 1));
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
        value += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
        i += 2;
      } else {
        value += raw[i];
      }
    }
    out[name] = text::utf8_lossy(value);
  }
  return out;
}

std::optional<std::string> get(const std::map<std::string, std::string>& m, const char* key) {
  const auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

struct Fields {
  std::string host, key;
  std::optional<std::string> relay, wss;
  std::optional<SecretString> access_key;
};

// Signal, relay, key (in `key_first` order for JSON), then the common record.
ParsedServerImport build(const Fields& f, bool key_first, std::optional<std::string> name,
                         std::optional<std::string> label, std::optional<std::string> keychain_ref,
                         std::optional<std::string> region) {
  auto signal = parse_host_port(f.host, kDefaultSignalPort);
  if (!signal) throw NodeImportError("invalid signal address: " + signal.error().message());
  std::string key;
  if (key_first) key = normalize_server_pubkey_hex(f.key);
  std::string relay_addr;
  if (const auto relay = present(f.relay)) {
    auto r = parse_host_port(*relay, kDefaultRelayPort);
    if (!r) throw NodeImportError("invalid relay address: " + r.error().message());
    relay_addr = format_host_port(r.value().host, r.value().port);
  } else {
    relay_addr = format_host_port(signal.value().host, kDefaultRelayPort);
  }
  if (!key_first) key = normalize_server_pubkey_hex(f.key);
  ParsedServerImport out;
  out.access_key = present_secret(f.access_key);
  auto& n = out.node;
  n.signal_addr = format_host_port(signal.value().host, signal.value().port);
  n.relay_addr = relay_addr;
  n.server_pubkey_hex = key;
  n.keychain_ref = present(keychain_ref);
  n.has_access_key = out.access_key.has_value() || n.keychain_ref.has_value();
  if (auto given = present(name))
    n.name = *given;
  else if (auto l = present(label))
    n.name = *l;
  else
    n.name = "Sorvane (" + signal.value().host + ")";
  n.wss_url = present(f.wss);
  n.region = present(region);
  n.is_active = true;
  n.updated_at = now_ms();
  n.hub_kind = protocol::SorvaneKind::SelfHosted;
  n.is_builtin = false;
  n.id = deterministic_node_id(n.signal_addr, n.server_pubkey_hex);
  return out;
}

// The bootstrap document: every field optional, aliases counted as the same field.
struct RawBootstrapFile {
  std::optional<std::string> uri, name, signal_addr, relay_addr, server_pubkey_hex, wss_url, hub_kind, hub_mode, region;
  std::optional<SecretString> access_key;
  std::optional<bool> has_access_key, is_builtin;
};

RawBootstrapFile read_raw(std::string_view text) {
  json::Value v = json::parse_strict(text);
  json::ScopedWipe wipe(v);
  if (!v.is_object())
    throw json::Error("invalid type: " + json::describe_kind(v) + ", expected struct RawBootstrapFile");
  RawBootstrapFile raw;
  auto take_text = [&](std::initializer_list<const char*> names, const char* canonical) -> std::optional<std::string> {
    std::optional<std::string> out;
    for (const char* n : names) {
      const auto it = v.find(n);
      if (it == v.end()) continue;
      if (out) throw json::Error(std::string("duplicate field `") + canonical + "`");
      if (it->is_null()) {
        out = std::string();
        continue;
      }
      if (!it->is_string()) throw json::Error("invalid type: " + json::describe_kind(*it) + ", expected a string");
      out = it->get<std::string>();
    }
    return out;
  };
  auto take_bool = [&](const char* n) -> std::optional<bool> {
    const auto it = v.find(n);
    if (it == v.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) throw json::Error("invalid type: " + json::describe_kind(*it) + ", expected a boolean");
    return it->get<bool>();
  };
  raw.uri = take_text({"uri", "import_uri"}, "uri");
  raw.name = take_text({"name", "label", "server_name"}, "name");
  raw.signal_addr = take_text({"signal_addr", "host", "signal", "signal_server"}, "signal_addr");
  raw.relay_addr = take_text({"relay_addr", "relay", "relay_server"}, "relay_addr");
  raw.server_pubkey_hex = take_text({"server_pubkey_hex", "key", "pk", "pubkey", "server_pubkey"}, "server_pubkey_hex");
  if (auto ak = take_text({"access_key", "ak"}, "access_key")) raw.access_key = SecretString::take(std::move(*ak));
  raw.wss_url = take_text({"wss_url", "wss"}, "wss_url");
  raw.hub_kind = take_text({"hub_kind"}, "hub_kind");
  raw.hub_mode = take_text({"hub_mode"}, "hub_mode");
  raw.region = take_text({"region"}, "region");
  raw.has_access_key = take_bool("has_access_key");
  raw.is_builtin = take_bool("is_builtin");
  return raw;
}

ParsedServerImport import_by_fields(const RawBootstrapFile& raw, std::optional<std::string> name,
                                    std::optional<std::string> keychain_ref) {
  if (!present(raw.signal_addr)) throw NodeImportError("Sorvane bootstrap JSON requires 'signal_addr' (or 'host')");
  if (!present(raw.server_pubkey_hex))
    throw NodeImportError("Sorvane bootstrap JSON requires 'server_pubkey_hex' (or 'key')");
  Fields f{*present(raw.signal_addr), *present(raw.server_pubkey_hex), raw.relay_addr, raw.wss_url, raw.access_key};
  auto out = build(f, true, present(name) ? name : present(raw.name), std::nullopt, keychain_ref, raw.region);
  if (!out.node.has_access_key) out.node.has_access_key = raw.has_access_key.value_or(false);
  return out;
}

// A link import, then what the file adds beside it.
ParsedServerImport import_uri_of_file(const RawBootstrapFile& raw, std::optional<std::string> name,
                                      std::optional<std::string> keychain_ref) {
  auto out = parse_server_import_uri(*raw.uri, present(name) ? name : present(raw.name), keychain_ref);
  if (!out.access_key) {
    if (auto ak = present_secret(raw.access_key)) {
      out.access_key = std::move(ak);
      out.node.has_access_key = true;
    }
  }
  if (raw.has_access_key.value_or(false)) out.node.has_access_key = true;
  if (!out.node.region) out.node.region = present(raw.region);
  return out;
}

std::string home_base(const char* variable, const char* fallback) {
  if (const char* v = std::getenv(variable); v && *v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return std::string(home) + "/" + fallback;
}

}  // namespace

std::string format_host_port(std::string_view host_in, std::uint16_t port) {
  std::string_view host = detail::trim_ascii(host_in);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::to_string(port);
  return std::string(host) + ":" + std::to_string(port);
}

std::string normalize_server_pubkey_hex(std::string_view key) {
  std::string k = text::ascii_lower(detail::trim_ascii(key));
  if (k.size() != 64 || k.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw NodeImportError("server public key (key/pk) must be 64 hexadecimal characters (32-byte Ed25519 key)");
  return k;
}

std::string deterministic_node_id(std::string_view signal_addr, std::string_view server_pubkey_hex) {
  return peer::crypto::hub_node_id(signal_addr, server_pubkey_hex);
}

std::string redact_brisle_secrets(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    out += c;
    ++i;
    if (c != '=') continue;
    // The parameter name: letters, digits and '_' right before the '='.
    std::size_t start = i - 1;
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(text[start - 1])) || text[start - 1] == '_')) --start;
    const std::string name = text::ascii_lower(text.substr(start, i - 1 - start));
    if (name != "ak" && name != "code" && name != "passcode" && name != "access_key" && name != "sorvane_access_key")
      continue;
    std::size_t end = i;
    while (end < text.size() && std::string_view(" \"'\n\r#&)").find(text[end]) == std::string_view::npos) ++end;
    out += "[REDACTED]";
    i = end;
  }
  return out;
}

ParsedServerImport parse_server_import_uri(std::string_view link_in, std::optional<std::string> name,
                                           std::optional<std::string> keychain_ref) {
  const std::string_view link = detail::trim_ascii(link_in);
  if (link.empty()) throw NodeImportError("empty Sorvane server import URI");
  const auto table = lenient_params(link);
  std::optional<std::string> label = extract_import_uri_label(link);
  if (!label) {
    if (const auto n = get(table, "name"))
      label = present(n);
    else
      label = present(get(table, "label"));
  }
  Fields f;
  auto parsed = BrisleUri::parse(link);
  if (parsed) {
    const auto* s = std::get_if<BrisleUri::ServerImport>(&parsed.value().value);
    if (!s) throw NodeImportError("expected a sorvane://node/import?... or brisle://server/import?... URI");
    f = Fields{s->host, s->key, s->relay, s->wss,
               s->access_key ? std::optional(SecretString(*s->access_key)) : std::nullopt};
  } else {
    std::string head = text::ascii_lower(link.substr(0, link.find('?')));
    while (!head.empty() && head.back() == '/') head.pop_back();
    if (head != "sorvane://node/import" && head != "brisle://node/import" && head != "sorvane://server/import" &&
        head != "brisle://server/import")
      throw NodeImportError(redact_brisle_secrets("invalid Sorvane import URI: " + parsed.error().message()));
    auto host = get(table, "host");
    if (!host) host = get(table, "signal");
    if (!present(host)) throw NodeImportError("sorvane://node/import requires 'host' (or 'signal') parameter");
    auto key = get(table, "key");
    if (!key) key = get(table, "pk");
    if (!key) key = get(table, "pubkey");
    if (!present(key)) throw NodeImportError("sorvane://node/import requires 'key' (or 'pk') parameter");
    auto ak = get(table, "ak");
    if (!ak) ak = get(table, "access_key");
    f = Fields{*host, *key, present(get(table, "relay")), present(get(table, "wss")),
               present(ak) ? std::optional(SecretString(*present(ak))) : std::nullopt};
  }
  return build(f, false, std::move(name), std::move(label), std::move(keychain_ref), get(table, "region"));
}

ParsedServerImport parse_server_import_json(std::string_view text, std::optional<std::string> name,
                                            std::optional<std::string> keychain_ref) {
  RawBootstrapFile raw;
  try {
    raw = read_raw(text);
  } catch (const std::exception& e) {
    throw NodeImportError(std::string("invalid Sorvane bootstrap JSON: ") + e.what());
  }
  if (present(raw.uri)) return import_uri_of_file(raw, std::move(name), std::move(keychain_ref));
  return import_by_fields(raw, std::move(name), std::move(keychain_ref));
}

std::vector<std::filesystem::path> default_bootstrap_paths(const BootstrapSearch& search) {
  std::vector<std::filesystem::path> out;
  for (const auto& base : {home_base("XDG_CONFIG_HOME", ".config"), home_base("XDG_DATA_HOME", ".local/share")}) {
    if (base.empty()) continue;
    const std::filesystem::path b(base);
    out.push_back(b / search.group_folder / "sorvane-bootstrap.json");
    out.push_back(b / search.product_folder / "sorvane-bootstrap.json");
    out.push_back(b / search.product_folder / "p2p-bootstrap.json");
    out.push_back(b / "Brisle" / "sorvane-bootstrap.json");
    out.push_back(b / "Brisle" / "p2p-bootstrap.json");
  }
  return out;
}

BootstrapDiscovery detect_local_bootstrap(const std::optional<std::vector<std::filesystem::path>>& paths_in,
                                          const BootstrapSearch& search) {
  const auto paths = paths_in ? *paths_in : default_bootstrap_paths(search);
  auto found = [](const std::filesystem::path& path, ParsedServerImport import, bool has_access_key) {
    BootstrapDiscovery d;
    d.detection.found = true;
    d.detection.source_path = text::utf8_lossy(path.string());
    d.detection.name = import.node.name;
    d.detection.signal_addr = import.node.signal_addr;
    d.detection.relay_addr = import.node.relay_addr;
    d.detection.server_pubkey_hex = import.node.server_pubkey_hex;
    d.detection.has_access_key = has_access_key;
    d.import = std::move(import);
    return d;
  };
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxBootstrapFileBytes) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    SecretString content =
        SecretString::take(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    if (content.size() > kMaxBootstrapFileBytes) continue;
    std::string sanitized = text::utf8_lossy(content.view());
    SecretString cleaned = SecretString::take(std::move(sanitized));
    const std::string_view body = detail::trim_ascii(cleaned.view());
    const std::string head = text::ascii_lower(body.substr(0, 10));
    if (head.rfind("sorvane://", 0) == 0 || head.rfind("brisle://", 0) == 0) {
      try {
        auto import = parse_server_import_uri(body);
        const bool ak = import.access_key.has_value();
        return found(path, std::move(import), ak);
      } catch (const NodeImportError&) {
      }
    }
    RawBootstrapFile raw;
    try {
      raw = read_raw(body);
    } catch (const std::exception&) {
      continue;
    }
    const auto mode = raw.hub_mode ? protocol::parse_sorvane_mode(*raw.hub_mode) : std::nullopt;
    const auto kind = raw.hub_kind ? protocol::parse_sorvane_kind(*raw.hub_kind) : std::nullopt;
    const bool builtin_mode_without_node =
        mode == protocol::SorvaneMode::BuiltIn && !raw.uri &&
        (!raw.signal_addr || detail::trim_ascii(*raw.signal_addr) == search.builtin_signal_addr);
    const bool refused = mode == protocol::SorvaneMode::DirectOnly || raw.is_builtin.value_or(false) ||
                         kind == protocol::SorvaneKind::BuiltIn || builtin_mode_without_node;
    if (refused) {
      const bool ends_search = mode == protocol::SorvaneMode::DirectOnly || kind == protocol::SorvaneKind::BuiltIn ||
                               text::ascii_lower(path.filename().string()) == "sorvane-bootstrap.json";
      if (ends_search) return {};
      continue;
    }
    if (raw.uri) {
      try {
        auto import = parse_server_import_uri(*raw.uri, present(raw.name), std::nullopt);
        const bool ak = import.access_key.has_value() || raw.has_access_key.value_or(false);
        if (!import.node.region) import.node.region = present(raw.region);
        return found(path, std::move(import), ak);
      } catch (const NodeImportError&) {
        if (!raw.signal_addr) continue;
      }
    }
    try {
      auto import = import_by_fields(raw, std::nullopt, std::nullopt);
      if (text::ascii_lower(import.node.signal_addr) == text::ascii_lower(search.builtin_signal_addr) &&
          import.node.server_pubkey_hex == text::ascii_lower(search.builtin_server_pubkey_hex))
        continue;
      const bool ak = import.node.has_access_key;
      return found(path, std::move(import), ak);
    } catch (const NodeImportError&) {
      continue;
    }
  }
  return {};
}

}  // namespace quarrin::lanthe
