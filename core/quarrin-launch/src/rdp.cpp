// RDP settings from .rdp files and from the key/value payload of rdp: and ms-rd: links (one
// settings map, one builder), the query form of rdp: links, ms-rd: and MobaXterm links.
#include "internal.hpp"
#include "quarrin/launch/validate.hpp"

namespace quarrin::launch {

using namespace detail;

namespace {

constexpr std::string_view kNulInFile = "NUL byte forbidden in connection file";

// The do/while loop emits at least one digit, so 0 gives "0". Digits go in at the front and
// leading zeros are not written: 0x00AF becomes "af".
std::string hex_lower(std::uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kHex[v & 0xF]);
    v = static_cast<std::uint16_t>(v >> 4);
  } while (v);
  return out;
}

// Both faults end the read with a malformed error. For a bad surrogate the message quotes just the
// one 16-bit unit in hex, not the surrounding text, which may hold a password.
SecretString utf16(std::string_view bytes, bool little_endian) {
  SecretString out;
  if (const auto fault = textkit::decode_utf16(bytes, little_endian, out)) {
    if (fault->kind == textkit::Utf16Fault::Kind::OddLength) throw Error::malformed("odd byte length in UTF-16 file");
    throw Error::malformed("invalid UTF-16 surrogate: unpaired surrogate found: " + hex_lower(fault->unit));
  }
  return out;
}

// NUL is looked for in the raw bytes before anything is copied. It is the one byte this function
// refuses itself; other odd sequences are left to the lossy append.
SecretString utf8(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) throw Error::malformed(kNulInFile);
  SecretString out;
  textkit::append_utf8_lossy(out, bytes);
  return out;
}

// An absent key and a number that does not parse both come back as nullopt, so callers fall back
// to their defaults in either case. Trimming matters for link payloads, whose values are
// percent-decoded without being trimmed: "%201" arrives as " 1".
std::optional<std::uint32_t> number(const RdpSettings& map, std::string_view key, bool trim) {
  const SecretString* v = setting(map, key);
  if (!v) return std::nullopt;
  return parse_u32(trim ? text::trim(v->view()) : v->view());
}

// An empty value counts as absent. The builder relies on this when it falls back from an empty
// "alternate shell" to the remote application's program. A value of blanks is not empty and is
// kept.
OptText text_setting(const RdpSettings& map, std::string_view key) {
  const SecretString* v = setting(map, key);
  return empty(v) ? OptText() : OptText(*v);
}

// Runs on the decoded value, so an encoded line break such as %0A is caught as the character it
// stands for. The error names the key and leaves the value out, since that may be a secret.
void check_value(std::string_view key, const SecretString& value) {
  if (textkit::has_control(value.view()))
    throw Error::malformed("control characters are forbidden in " + std::string(key));
}

// The request keeps the whole link as it was received, while the spec is moved in. On return
// request.rdp is set, and the link parsers dereference it without a test.
LaunchSocketWireRequest rdp_request(std::string_view url, std::string_view origin, std::string_view dialect,
                                    LaunchRdpWireSpec spec) {
  LaunchSocketWireRequest request = make_request(origin, dialect, "rdp");
  request.url = Text(url);
  request.rdp = std::move(spec);
  return request;
}

// Needs hostname and proxy_type to be filled in already, because the label is inferred from them.
// A label that is already present wins, so explicit badges must be assigned before this call.
void badge_or_inferred(LaunchRdpWireSpec& spec) {
  if (spec.badge_label) return;
  if (auto badge = infer_network_badge(spec.hostname.view(), spec.proxy_type.view())) spec.badge_label = Text(*badge);
}

}  // namespace

// ---- text of session files -------------------------------------------------------------------

SecretString decode_text_bytes(std::string_view bytes) {
  // Plain char may be signed, and then a comparison with 0xFF could not succeed; hence the cast.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Byte order marks are tested first, as they settle the encoding outright. Each branch cuts the
  // mark off, so it does not end up glued to the first key.
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) return utf16(bytes.substr(2), true);
  if (bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF) return utf16(bytes.substr(2), false);
  if (bytes.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return utf8(bytes.substr(3));
  // Text in UTF-16 little endian without a mark: ASCII characters there have a zero high byte, so
  // "fu" is 66 00 75 00. Without this test such a file would reach utf8() and fail on its first
  // NUL.
  if (bytes.size() >= 4 && bytes.size() % 2 == 0 && byte(1) == 0 && byte(3) == 0) return utf16(bytes, true);
  return utf8(bytes);
}

namespace detail {

// Size is checked on the raw bytes, before any decoding allocates memory. A file of exactly
// kMaxConnectionFileBytes is still accepted.
SecretString session_file_text(std::string_view bytes) {
  if (bytes.empty()) throw Error::empty_input();
  if (bytes.size() > kMaxConnectionFileBytes) throw Error::too_large(bytes.size());
  return decode_text_bytes(bytes);
}

}  // namespace detail

// ---- the settings and their builder ----------------------------------------------------------

LaunchRdpWireSpec build_rdp_spec_from_map(const RdpSettings& map, std::optional<std::string_view> name) {
  // Shared by files and link payloads, so both obey the same rules. "full address" is the one
  // setting that must be there; a malformed host throws, and no partly filled spec is returned.
  LaunchRdpWireSpec spec;
  const SecretString* address = setting(map, "full address");
  if (blank(address)) throw Error::malformed("RDP configuration missing 'full address'");
  const HostPort target = split_host_and_optional_port(text::trim(address->view()));
  const std::string host = validate_safe_host(target.host);

  // The port inside "full address" comes first, then "server port", then the default: "pc:3390"
  // with a server port of 3391 gives 3390. "server port" is parsed even when the address already
  // has a port, so its text is checked either way.
  std::uint16_t port = kRdpPort;
  std::optional<std::uint16_t> server_port;
  if (const SecretString* p = setting(map, "server port"); !empty(p)) server_port = parse_port_str(p->view());
  if (target.port) {
    port = *target.port;
  } else if (server_port) {
    port = *server_port;
  }

  // The normalised pair, not the raw settings, feeds the display name, the username and the domain
  // below, which keeps the three consistent.
  const SecretString* domain = setting(map, "domain");
  const RdpUser user = normalize_rdp_user_and_domain(
      str(setting(map, "username")), domain ? std::optional<std::string_view>(domain->view()) : std::nullopt);

  // The second key is consulted when the first is absent or does not parse. This has to be read
  // before the gateway host, since the number decides whether that host is kept.
  auto usage = number(map, "gatewayusagemethod", false);
  if (!usage) usage = number(map, "gatewayprofileusagemethod", false);
  spec.gateway_usage_method = usage;

  if (const SecretString* gw = setting(map, "gatewayhostname"); !blank(gw)) {
    const std::string_view value = text::trim(gw->view());
    // Checked ahead of the usage test, so a control character throws even when the gateway is then
    // left out.
    ensure_no_control_chars("gatewayhostname", value);
    // Usage 0 or 4 leaves gateway host and port unset, and the host is then not validated. No
    // usage number at all counts as using the gateway that was named.
    if (!(usage && (*usage == 0 || *usage == 4))) {
      const HostPort gateway = split_host_and_optional_port(value);
      spec.gateway_hostname = Text(validate_safe_host(gateway.host));
      spec.gateway_port = gateway.port;
    }
  }

  // Case and surrounding blanks do not matter, so " Yes " turns the clipboard on. A word in
  // neither list changes nothing and the spec's default stands.
  if (const SecretString* clip = setting(map, "redirectclipboard")) {
    const std::string v = text::ascii_lower(text::trim(clip->view()));
    if (one_of(v, {"1", "true", "yes"})) spec.enable_clipboard = true;
    if (one_of(v, {"0", "false", "no"})) spec.enable_clipboard = false;
  }
  // Zero turns sound on and any other number turns it off; an absent or unreadable setting leaves
  // the default.
  if (const auto audio = number(map, "audiomode", true)) spec.enable_audio = *audio == 0;
  if (const auto bpp = number(map, "session bpp", true); bpp && *bpp != 0) spec.color_depth = bpp;
  // Just an explicit 0 selects "tls". A missing setting, 1 or text that is not a number leaves
  // security_mode as it was.
  if (const auto credssp = number(map, "enablecredsspsupport", true); credssp && *credssp == 0) {
    spec.security_mode = Text("tls");
  }
  // The remote application settings count only in mode 1, and then only as a fallback: an
  // "alternate shell" or "shell working directory" that is not empty wins over its counterpart.
  const bool remote_app = number(map, "remoteapplicationmode", false).value_or(0) == 1;
  spec.alternate_shell = text_setting(map, "alternate shell");
  if (!spec.alternate_shell && remote_app) spec.alternate_shell = text_setting(map, "remoteapplicationprogram");
  spec.shell_working_directory = text_setting(map, "shell working directory");
  if (!spec.shell_working_directory && remote_app) {
    spec.shell_working_directory = text_setting(map, "remoteapplicationworkingdir");
  }

  // A name of blanks is treated like no name. The display name then becomes user and host
  // combined, or the host alone when there is no user.
  const std::string_view trimmed_name = name ? text::trim(*name) : std::string_view();
  if (!trimmed_name.empty()) {
    spec.display_name = Text(trimmed_name);
  } else {
    spec.display_name = Text(user.user.empty() ? host : user_at_host(user.user, host));
  }
  spec.password = text_setting(map, "password");
  spec.gateway_username = text_setting(map, "gatewayusername");
  spec.gateway_password = text_setting(map, "gatewaypassword");
  spec.gateway_domain = text_setting(map, "gatewaydomain");
  spec.gateway_access_token = text_setting(map, "gatewayaccesstoken");
  spec.load_balance_info = text_setting(map, "loadbalanceinfo");
  spec.pcb = text_setting(map, "pcb");
  spec.preconnection_id = number(map, "preconnection id", false);
  // A width or height of 0 is treated as not given, whereas a preconnection id of 0 is stored as
  // it is.
  if (const auto w = number(map, "desktopwidth", false); w && *w != 0) spec.width = w;
  if (const auto h = number(map, "desktopheight", false); h && *h != 0) spec.height = h;

  spec.hostname = Text(host);
  spec.port = port;
  spec.username = Text(user.user);
  if (user.domain) spec.domain = Text(*user.domain);
  return spec;
}

// Reads "key:type:value" lines into one settings map and hands it to the shared builder. The lines
// are views into `decoded`, which therefore has to live until they have been copied into the map.
LaunchRdpWireSpec parse_rdp_file_bytes_named(std::string_view bytes, std::optional<std::string_view> name) {
  const SecretString decoded = session_file_text(bytes);
  RdpSettings map;
  for_each_setting_line(decoded.view(), [&](std::string_view line) {
    // Splits at the first two colons, so later ones stay in the value: "full address:s:pc:3390"
    // gives "pc:3390". A line with fewer than two colons is skipped without an error.
    const auto c1 = line.find(':');
    if (c1 == std::string_view::npos) return;
    const auto c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return;
    const std::string_view type = text::trim(line.substr(c1 + 1, c2 - c1 - 1));
    // The type letter only has to be one of s, i or b in either case. It is not stored: an "i"
    // value stays text and becomes a number when the builder asks for it.
    if (type.size() != 1 || std::string_view("sibSIB").find(type[0]) == std::string_view::npos) return;
    std::string key = text::ascii_lower(text::trim(line.substr(0, c1)));
    SecretString value(text::trim(line.substr(c2 + 1)));
    // Applies to every accepted line, including keys the builder does not read, so a control
    // character in an unused setting also rejects the file.
    check_value(key, value);
    // A repeated key replaces the earlier one, so the last line wins. Keys are lower case here,
    // which makes "Username" and "username" the same setting.
    map.insert_or_assign(std::move(key), std::move(value));
  });
  LaunchRdpWireSpec spec = build_rdp_spec_from_map(map, name);
  badge_or_inferred(spec);
  return spec;
}

// Reads payloads such as "full+address=s:pc;username=s:bob", split at ';' or '&', into the same
// kind of map as a file. Since ';' and '&' split before decoding, a value that contains one must
// carry it percent-encoded.
LaunchRdpWireSpec parse_rdp_kv_string(std::string_view text) {
  RdpSettings map;
  for (std::size_t start = 0; start <= text.size();) {
    const auto sep = text.find_first_of(";&", start);
    std::string_view item = text::trim(text.substr(start, sep == std::string_view::npos ? text.npos : sep - start));
    // Advanced before the `continue` below, which would otherwise repeat the same item forever.
    // After the last item `start` becomes size + 1 and ends the loop.
    start = sep == std::string_view::npos ? text.size() + 1 : sep + 1;
    while (!item.empty() && item.back() == '/') item.remove_suffix(1);
    const auto eq = item.find('=');
    if (item.empty() || eq == std::string_view::npos) continue;
    // '+' becomes a space before percent-decoding, so an encoded %2B still ends up as a plus sign.
    // This is done for the key alone: a '+' in a password is passed on unchanged.
    std::string raw_key(item.substr(0, eq));
    for (char& c : raw_key) {
      if (c == '+') c = ' ';
    }
    std::string key = text::ascii_lower(text::trim(percent_decode(raw_key)));
    SecretString value = percent_decode_secret(item.substr(eq + 1));
    check_value(key, value);
    const std::string_view v = value.view();
    // Removes the type prefix that files put between colons: "s:pc" becomes "pc", and a value
    // without a prefix stays whole. `v` points into `value`, so the shortened copy is built
    // completely before it replaces it.
    if (v.size() >= 2 && v[1] == ':' && std::string_view("sibSIB").find(v[0]) != std::string_view::npos) {
      value = SecretString(v.substr(2));
    }
    map.insert_or_assign(std::move(key), std::move(value));
  }
  // "host" and then "hostname" stand in for a missing "full address". An empty map skips this, and
  // the builder then reports the missing address.
  if (!map.empty() && !setting(map, "full address")) {
    if (const SecretString* host = setting(map, "host")) {
      map.insert_or_assign("full address", *host);
    } else if (const SecretString* hostname = setting(map, "hostname")) {
      map.insert_or_assign("full address", *hostname);
    }
  }
  LaunchRdpWireSpec spec = build_rdp_spec_from_map(map, std::nullopt);
  // Must come before the badge is inferred, because the inference reads proxy_type. An explicit
  // "badge" is applied in between and so takes precedence.
  apply_proxy_query_params(map, spec.proxy_type, spec.proxy_addr);
  if (const SecretString* badge = setting(map, "badge"); !blank(badge))
    spec.badge_label = Text(text::trim(badge->view()));
  badge_or_inferred(spec);
  return spec;
}

// ---- links -------------------------------------------------------------------------------------

LaunchSocketWireRequest parse_rdp_url(std::string_view url, std::string_view rest, std::string_view origin,
                                      std::string_view dialect) {
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
  if (rest.empty()) throw Error::malformed("empty rdp:// URL");
  if (looks_like_rdp_kv_payload(rest)) {
    rest.remove_prefix(std::min(rest.find_first_not_of('?'), rest.size()));
    return rdp_request(url, origin, dialect, parse_rdp_kv_string(rest));
  }
  // Runs on the whole text before it is cut at '?' and '/'. If a password contained one of these
  // unencoded, the cuts below would take a piece of it for the host.
  refuse_split_user_info(rest);
  const auto q = rest.find('?');
  // Without a '?' the head is the whole text, as substr accepts npos for the length. Anything
  // after the first '/' of the head is ignored.
  const std::string_view head = rest.substr(0, q);
  const ParsedAuthority authority = parse_authority(head.substr(0, head.find('/')), false);
  const QueryMap query = parse_query_map(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1));

  std::string host_text = authority.host;
  if (host_text.empty()) host_text = str(query_first(query, {"host", "hostname"}));
  const std::string host = validate_safe_host(host_text);

  // Here the query wins: "pc:3390?port=3391" gives 3391. This is the reverse of the settings
  // builder, where the port in the address beats "server port".
  std::uint16_t port = kRdpPort;
  if (const SecretString* p = query_get(query, "port")) {
    port = parse_port_str(p->view());
  } else if (authority.port) {
    port = *authority.port;
  }

  std::string user_text;
  // The presence of user information decides, not its content. Once the link has it, the
  // "username" and "user" parameters are not consulted, even if the user is missing there.
  if (authority.has_user_info) {
    user_text = authority.user.value_or("");
  } else {
    user_text = str(query_first(query, {"username", "user"}));
  }
  const SecretString* domain = query_get(query, "domain");
  const RdpUser user =
      normalize_rdp_user_and_domain(user_text, domain ? std::optional<std::string_view>(domain->view()) : std::nullopt);

  LaunchRdpWireSpec spec;
  // A password part in the authority settles the matter in the same way, and the query's password
  // is then ignored.
  if (authority.has_password_part) {
    spec.password = authority.password;
  } else if (const SecretString* pw = query_get(query, "password"); !empty(pw)) {
    spec.password = *pw;
  }
  if (const SecretString* gw = query_first(query, {"gateway", "gatewayhostname"}); !blank(gw)) {
    const HostPort gateway = split_host_and_optional_port(text::trim(gw->view()));
    spec.gateway_hostname = Text(validate_safe_host(gateway.host));
    spec.gateway_port = gateway.port;
  }
  // Overrides a port written in the gateway address: "gateway=gw:443&gatewayport=8443" gives 8443.
  if (const SecretString* gp = query_get(query, "gatewayport")) spec.gateway_port = parse_port_str(gp->view());
  apply_proxy_query_params(query, spec.proxy_type, spec.proxy_addr);

  if (const SecretString* name = query_get(query, "name"); !blank(name)) {
    spec.display_name = *name;
  } else {
    spec.display_name = Text(user.user.empty() ? host : user_at_host(user.user, host));
  }
  if (const SecretString* badge = query_get(query, "badge"); !blank(badge)) spec.badge_label = *badge;
  // Set ahead of the remaining plain fields because the badge inference on the next line reads it.
  spec.hostname = Text(host);
  badge_or_inferred(spec);

  const auto u32 = [&](std::initializer_list<std::string_view> keys) -> std::optional<std::uint32_t> {
    const SecretString* v = query_first(query, keys);
    return v ? parse_u32(v->view()) : std::nullopt;
  };
  spec.gateway_usage_method = u32({"gatewayusagemethod"});
  // Undoes the gateway assigned above, including a port from "gatewayport". The host has been
  // validated by then, so a malformed one throws even with usage 0 or 4, unlike in the settings
  // builder.
  if (spec.gateway_usage_method && (*spec.gateway_usage_method == 0 || *spec.gateway_usage_method == 4)) {
    spec.gateway_hostname.reset();
    spec.gateway_port.reset();
  }
  spec.preconnection_id = u32({"preconnectionid"});
  if (const auto w = u32({"width", "w"}); w && *w != 0) spec.width = w;
  if (const auto h = u32({"height", "h"}); h && *h != 0) spec.height = h;
  const auto text_of = [&](std::string_view key) {
    const SecretString* v = query_get(query, key);
    return empty(v) ? OptText() : OptText(*v);
  };
  spec.gateway_username = text_of("gatewayusername");
  spec.gateway_password = text_of("gatewaypassword");
  spec.gateway_domain = text_of("gatewaydomain");
  spec.gateway_access_token = text_of("gatewayaccesstoken");
  spec.load_balance_info = text_of("loadbalanceinfo");
  spec.pcb = text_of("pcb");
  spec.alternate_shell = text_of("alternateshell");
  spec.shell_working_directory = text_of("shellworkingdirectory");

  spec.port = port;
  spec.username = Text(user.user);
  if (user.domain) spec.domain = Text(*user.domain);
  return rdp_request(url, origin, dialect, std::move(spec));
}

// Takes three shapes: a command word followed by settings, settings alone, or a plain host, which
// goes to parse_rdp_url.
LaunchSocketWireRequest parse_ms_rd_url(std::string_view url, std::string_view rest, std::string_view origin,
                                        std::string_view dialect) {
  constexpr std::string_view kClientBadge = "MS Remote Desktop";
  if (rest.empty() || rest == "//") throw Error::malformed("empty ms-rd: URL");
  std::string_view kept = rest.starts_with("//") ? rest.substr(2) : rest;
  // In "connect?full%20address=s:pc" the part before '?' has neither '@' nor '.', so just the
  // settings after it are kept.
  if (const auto q = kept.find('?'); q != std::string_view::npos) {
    const std::string_view before = kept.substr(0, q);
    // A command word such as "connect" rather than a host.
    if (before.empty() || before.find_first_of("@.") == std::string_view::npos) kept = kept.substr(q + 1);
  }
  // Any '=' is enough to treat the text as settings, so parse_rdp_url below receives links without
  // one.
  if (looks_like_rdp_kv_payload(kept) || kept.find('=') != std::string_view::npos) {
    LaunchRdpWireSpec spec = parse_rdp_kv_string(kept);
    // The settings parser has already applied an explicit or inferred badge, so this label merely
    // fills the gap when there was neither.
    if (!spec.badge_label) spec.badge_label = Text(kClientBadge);
    return rdp_request(url, origin, dialect, std::move(spec));
  }
  LaunchSocketWireRequest request = parse_rdp_url(url, rest, origin, dialect);
  if (!request.rdp->badge_label) request.rdp->badge_label = Text(kClientBadge);
  return request;
}

// RDP links are recognised here and the rest goes to the SSH family parser. For RDP the label
// replaces any badge the link carried or that was inferred, unlike ms-rd: links, where it is a
// fallback.
LaunchSocketWireRequest parse_mobaxterm_url(std::string_view url, std::string_view rest, std::string_view origin,
                                            std::string_view dialect) {
  std::string_view body = rest.size() >= 2 && rest.starts_with("//") ? rest.substr(2) : rest;
  const bool rdp =
      contains_ascii_ci(body, "protocol=rdp") || (body.size() >= 4 && text::iequals_ascii(body.substr(0, 4), "rdp/"));
  if (rdp) {
    // The action word must go before parsing, or "rdp" would be read as the host: "rdp/bob@pc" is
    // passed on as "bob@pc".
    if (body.starts_with("rdp/") || body.starts_with("RDP/")) body.remove_prefix(4);
    LaunchSocketWireRequest request = parse_rdp_url(url, body, origin, dialect);
    request.rdp->badge_label = Text("MobaXterm");
    return request;
  }
  return parse_ssh_family_url(url, rest, origin, dialect, false, "MobaXterm");
}

}  // namespace quarrin::launch
