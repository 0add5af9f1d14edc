// Peer-desktop launches: finding the peer (device id, one-time code or direct address) in a
// link, building the request for a peer terminal or for SSH, SFTP, forwarding or RDP carried
// through the peer; brisle: links and the hub-import links of brisle: and sorvane:.
#include "internal.hpp"
#include "quarrin/launch/redact.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using namespace detail;

namespace {

BrislePeerTarget device_target(std::string digits) {
  BrislePeerTarget peer;
  peer.kind = "device_id";
  peer.target = Text("device:" + digits);
  peer.display_name = "Brisle " + digits.substr(0, 3) + "-" + digits.substr(3, 3) + "-" + digits.substr(6, 3);
  peer.device_id = std::move(digits);
  return peer;
}

BrislePeerTarget code_target(SecretString code) {
  BrislePeerTarget peer;
  peer.kind = "ephemeral_code";
  peer.target = Text("code:");
  peer.target.append(code.view());
  peer.display_name = "Brisle Quick Connect";
  peer.code = std::move(code);
  return peer;
}

BrislePeerTarget direct_target(std::string address) {
  BrislePeerTarget peer;
  peer.kind = "direct_addr";
  peer.target = Text("direct:" + address);
  peer.display_name = "Brisle " + address;
  peer.direct_addr = std::move(address);
  return peer;
}

std::optional<std::string> as_device_id(std::string_view text) {
  try {
    return validate_brisle_device_id(text);
  } catch (const LaunchParseError&) {
    return std::nullopt;
  }
}

std::optional<SecretString> as_code(std::string_view text) {
  try {
    return validate_brisle_ephemeral_code(text);
  } catch (const LaunchParseError&) {
    return std::nullopt;
  }
}

struct LinkParts {
  std::string head;  // trimmed, as written
  std::string tail;  // '/' removed at both ends
  QueryMap query;
};

LinkParts split_link(std::string_view rest) {
  if (rest.starts_with("//")) rest.remove_prefix(2);
  const auto q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query;
  if (q == std::string_view::npos) {
    path = path.substr(0, path.find('#'));
  } else {
    query = rest.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  LinkParts parts;
  const auto slash = path.find('/');
  parts.head = std::string(text::trim(path.substr(0, slash)));
  if (slash != std::string_view::npos) {
    std::string_view tail = path.substr(slash + 1);
    while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
    while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
    parts.tail = std::string(tail);
  }
  parts.query = parse_query_map(query);
  return parts;
}

// Validates "host[:port]" of an import link; the value itself is not kept.
void check_signal_host(const SecretString& value) {
  const HostPort hp = split_host_and_optional_port(text::trim(value.view()));
  (void)validate_safe_host(hp.host);
}

LaunchSocketWireRequest import_request(std::string_view url, std::string_view origin, std::string_view dialect) {
  LaunchSocketWireRequest request = make_request(origin, dialect, "brisle_server_import");
  request.url = Text(url);
  return request;
}

bool looks_like_address(std::string_view head) {
  return head.starts_with('[') || head.find(':') != std::string_view::npos || textkit::parse_ipv4(head) ||
         textkit::parse_ipv6(head);
}

}  // namespace

BrislePeerTarget extract_brisle_peer_from_query(const QueryMap& query, std::optional<std::string_view> fallback) {
  std::optional<std::string> direct;
  const auto with_direct = [&](BrislePeerTarget peer) {
    if (direct) peer.direct_addr = direct;
    return peer;
  };
  if (!query.empty()) {
    if (const SecretString* d = query_first(query, {"direct_addr", "direct", "addr"}); !blank(d)) {
      direct = normalize_brisle_direct_addr(d->view());
    }
    if (const SecretString* c = query_first(query, {"code", "ephemeral_code"}); !blank(c)) {
      return with_direct(code_target(validate_brisle_ephemeral_code(c->view())));
    }
    if (const SecretString* id = query_first(query, {"device_id", "id"}); !blank(id)) {
      return with_direct(device_target(validate_brisle_device_id(id->view())));
    }
  }
  if (fallback && !blank(*fallback)) {
    if (auto id = as_device_id(*fallback)) return with_direct(device_target(std::move(*id)));
    return with_direct(code_target(validate_brisle_ephemeral_code(*fallback)));
  }
  if (const SecretString* t = query_get(query, "target"); !blank(t)) {
    std::optional<BrislePeerTarget> peer;
    if (auto id = as_device_id(t->view())) {
      peer = device_target(std::move(*id));
    } else if (auto code = as_code(t->view())) {
      peer = code_target(std::move(*code));
    }
    if (peer) {
      peer->from_target_param = true;
      return with_direct(std::move(*peer));
    }
  }
  if (direct) return direct_target(std::move(*direct));
  throw Error::malformed("Brisle URL requires 'code', 'id'/'device_id', or 'direct_addr'");
}

LaunchSocketWireRequest build_brisle_wire_request_with_peer(std::string_view url, std::string_view origin,
                                                            std::string_view dialect, std::string_view default_mode,
                                                            const BrislePeerTarget& peer, const QueryMap& query) {
  std::string mode(default_mode);
  if (const SecretString* m = query_first(query, {"mode", "action"}); !blank(m)) {
    const std::string_view t = text::trim(m->view());
    const std::string lower = text::ascii_lower(t);
    if (t.front() == '-' || textkit::has_control(t) ||
        !one_of(lower, {"pty", "terminal", "ssh", "rdp", "sftp", "forward"})) {
      throw Error::malformed("unsupported Brisle mode (allowed: pty, terminal, ssh, forward, rdp, sftp)");
    }
    mode = lower == "terminal" ? "pty" : lower;
  }
  OptText passcode;
  if (const SecretString* p = query_first(query, {"passcode", "brisle_passcode"}); !empty(p)) {
    ensure_no_control_chars("passcode", p->view());
    passcode = *p;
  }
  std::optional<std::string> shell, hub;
  if (const SecretString* s = query_first(query, {"shell", "preferred_shell"}); !blank(s)) {
    shell = validate_brisle_shell(s->view());
  }
  if (const SecretString* h = query_first(query, {"hub", "hub_node_id"}); !blank(h)) {
    hub = validate_sorvane_node_id(h->view());
  }
  const SecretString* name = query_get(query, "name");
  const std::string display = blank(name) ? peer.display_name : str(name);
  ensure_no_control_chars("display_name", display);
  const SecretString* badge_value = query_get(query, "badge");
  const std::string badge = blank(badge_value) ? std::string("Brisle P2P") : str(badge_value);

  std::string kind;
  if (mode == "pty") {
    kind = "brisle";
  } else if (one_of(mode, {"ssh", "sftp", "forward"})) {
    kind = "ssh";
  } else if (mode == "rdp") {
    kind = "rdp";
  } else {
    throw Error::unsupported("quarrin://brisle/" + redact_untrusted_path_for_error(default_mode));
  }

  LaunchBrisleWireSpec part;
  part.display_name = Text(display);
  part.action = Text(mode == "sftp" ? "ssh" : mode);
  part.target_kind = Text(peer.kind);
  if (peer.device_id) part.device_id = Text(*peer.device_id);
  part.code = peer.code;
  if (peer.direct_addr) part.direct_addr = Text(*peer.direct_addr);
  part.passcode = passcode;
  if (shell) part.preferred_shell = Text(*shell);
  part.badge_label = Text(badge);
  if (hub) part.hub_node_id = Text(*hub);

  LaunchSocketWireRequest request = make_request(origin, dialect, kind);
  request.url = Text(url);
  if (mode != "pty") {
    const SecretString* host_value = peer.from_target_param ? query_first(query, {"target_host", "host"})
                                                            : query_first(query, {"target", "target_host", "host"});
    const HostPort target = split_host_and_optional_port(host_value ? host_value->view() : "127.0.0.1");
    const std::string host = validate_safe_host(target.host);
    std::uint16_t port = mode == "rdp" ? kRdpPort : kSshPort;
    if (const SecretString* p = query_first(query, {"port", "target_port"}); !blank(p)) {
      port = parse_port_str(p->view());
    } else if (target.port) {
      port = *target.port;
    }
    part.target_host = Text(host);
    part.target_port = port;
    const SecretString* password = query_first(query, {"password", "pwd"});

    if (mode == "rdp") {
      const SecretString* domain = query_get(query, "domain");
      const RdpUser user =
          normalize_rdp_user_and_domain(str(query_first(query, {"user", "username"})),
                                        domain ? std::optional<std::string_view>(domain->view()) : std::nullopt);
      LaunchRdpWireSpec rdp;
      rdp.display_name = Text(display);
      rdp.hostname = Text(host);
      rdp.port = port;
      rdp.username = Text(user.user);
      if (!empty(password)) rdp.password = *password;
      if (user.domain) rdp.domain = Text(*user.domain);
      rdp.proxy_type = Text("brisle");
      rdp.proxy_addr = peer.target;
      rdp.badge_label = Text(badge);
      request.rdp = std::move(rdp);
    } else {
      const SecretString* user_value = query_first(query, {"user", "username"});
      LaunchSshWireSpec ssh;
      ssh.display_name = Text(display);
      ssh.hostname = Text(host);
      ssh.port = port;
      ssh.username = Text(validate_safe_username(empty(user_value) ? default_local_username() : str(user_value)));
      if (!empty(password)) ssh.password = *password;
      if (const SecretString* key = query_get(query, "key"); !empty(key)) {
        ssh.private_key_path = Text(validate_safe_path_arg(key->view()));
      }
      if (const SecretString* phrase = query_get(query, "passphrase"); !empty(phrase)) ssh.passphrase = *phrase;
      ssh.proxy_type = Text("brisle");
      ssh.proxy_addr = peer.target;
      ssh.open_sftp_panel = mode == "sftp";
      ssh.badge_label = Text(badge);
      request.ssh = std::move(ssh);
    }
  }
  request.brisle = std::move(part);
  return request;
}

LaunchSocketWireRequest parse_brisle_scheme_url(std::string_view url, std::string_view rest, std::string_view origin) {
  const LinkParts link = split_link(rest);
  const std::string head = text::ascii_lower(link.head);
  const auto unsupported_head = [&] {
    return Error::unsupported("brisle://" + redact_untrusted_path_for_error(link.head));
  };

  if (head == "server" && text::iequals_ascii(link.tail, "import")) {
    const SecretString* signal = query_first(link.query, {"signal", "sig", "host"});
    if (blank(signal)) throw Error::malformed("brisle://server/import missing signal parameter");
    check_signal_host(*signal);
    return import_request(url, origin, "brisle");
  }
  std::optional<std::string> direct;
  std::optional<BrislePeerTarget> peer;
  if (link.tail.empty() && looks_like_address(link.head)) {
    direct = link.head;
  } else if (one_of(head, {"direct", "connect", "forward", "assist"})) {
    if (link.tail.find('/') != std::string::npos) {
      throw Error::unsupported("brisle://" + redact_untrusted_path_for_error(link.head) + "/" +
                               redact_untrusted_path_for_error(link.tail));
    }
    if (head == "direct") {
      if (!link.tail.empty()) {
        direct = percent_decode(link.tail);
      } else if (const SecretString* a = query_first(link.query, {"addr", "direct_addr", "direct"})) {
        direct = str(a);
      } else {
        throw Error::malformed("brisle://direct missing host[:port]");
      }
    } else {
      // The segment may be a one-time code: decoded into wiping storage.
      std::optional<SecretString> segment;
      if (!link.tail.empty()) segment = percent_decode_secret(link.tail);
      peer = extract_brisle_peer_from_query(link.query,
                                            segment ? std::optional<std::string_view>(segment->view()) : std::nullopt);
    }
  } else {
    throw unsupported_head();
  }
  if (direct) peer = direct_target(normalize_brisle_direct_addr(*direct));
  return build_brisle_wire_request_with_peer(url, origin, "brisle", head == "forward" ? "forward" : "pty", *peer,
                                             link.query);
}

LaunchSocketWireRequest parse_sorvane_scheme_url(std::string_view url, std::string_view rest, std::string_view origin) {
  const LinkParts link = split_link(rest);
  const std::string head = text::ascii_lower(link.head);
  if (!one_of(head, {"node", "server"}) || !text::iequals_ascii(link.tail, "import")) {
    throw Error::unsupported("sorvane://" + redact_untrusted_path_for_error(link.head) + "/" +
                             redact_untrusted_path_for_error(link.tail));
  }
  const SecretString* host = query_first(link.query, {"host", "signal", "sig"});
  if (blank(host)) throw Error::malformed("sorvane://node/import missing host/signal parameter");
  check_signal_host(*host);
  const SecretString* key = query_first(link.query, {"key", "pk", "pubkey"});
  if (!key) throw Error::malformed("sorvane://node/import missing key/pk parameter");
  const std::string_view k = text::trim(key->view());
  bool hex = k.size() == 64;
  for (char c : k) hex = hex && textkit::is_hex_digit(c);
  if (!hex) throw Error::malformed("sorvane://node/import key/pk must be a 64-character hex Ed25519 public key");
  return import_request(url, origin, "sorvane");
}

}  // namespace quarrin::launch
