// Unsaved sessions' targets kept as saved hosts.
#include "quarrin/app/store/promotion.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/launch/validate.hpp"
#include "quarrin/base/text.hpp"
#include "store/open_support.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

using detail::kBrisleDirectPort;

// Builds the error without throwing it, so the refusals below read as `throw invalid(...)`.
RpcCallError invalid(std::string_view message) {
  return RpcCallError(RpcError::from_code(TovanErrorCode::InvalidParams, std::string(message)));
}

// What every promoted host starts from: at the root, no jump host, AI agents kept out.
UpsertHostInput promoted_input() {
  // The branches of promote_ephemeral_session_to_saved_host fill in target, login and proxy on top
  // of these values; none of them touches the four set here.
  UpsertHostInput in;
  in.crypto_profile = CryptoProfile::Modern;
  in.env = HostEnv::Dev;
  in.mcp_enabled = false;
  in.keepalive_sec = 30;
  return in;
}

// Returns a reference to one of its arguments, so both must outlive the result; that also lets
// calls be nested to rank three sources. When `a` is unset or empty the answer is `b`, which may
// itself be unset or empty.
const std::optional<SecretString>& first_non_empty(const std::optional<SecretString>& a,
                                                   const std::optional<SecretString>& b) {
  return a && !a->empty() ? a : b;
}

}  // namespace

Promotion::Promotion(AppStore& store) : store_(store) {}

// Tells whether a proxy address rests on a one-time code. An explicit prefix decides at once: "
// CODE:abc " is trimmed and lowered to "code:abc" and counts as a code without its remainder being
// checked, while "host:", "direct:" and "device:" rule a code out. Other proxy types, or no
// address, give false.
bool Promotion::is_brisle_ephemeral_code_proxy(ProxyType type, const std::optional<std::string>& proxy_addr) {
  if (type != ProxyType::Brisle || !proxy_addr) return false;
  const std::string address = text::ascii_lower(trimmed(*proxy_addr));
  if (address.starts_with("code:")) return true;
  for (const char* prefix : {"host:", "direct:", "device:"}) {
    if (address.starts_with(prefix)) return false;
  }
  // A bare address is tried as a device id first, so text that would pass both checks counts as a
  // device. Only then does the code validator decide, its exception meaning no.
  if (peer::BrisleTargetClassifier().normalize_device_id(address)) return false;
  try {
    (void)launch::validate_brisle_ephemeral_code(address);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Matches the prefix on a lowered copy but cuts the original, so the rest keeps its case: "Direct:
// Box:2000" gives "Box:2000". At most one prefix is removed, and text with none comes back
// trimmed.
std::string Promotion::strip_brisle_proxy_prefix(std::string_view address) {
  std::string text = trimmed(address);
  const std::string lowered = text::ascii_lower(text);
  for (const char* prefix : {"direct:", "device:", "host:", "code:"}) {
    if (lowered.starts_with(prefix)) return trimmed(std::string_view(text).substr(std::string_view(prefix).size()));
  }
  return text;
}

// Answers without side effects whether promotion has something to save. Unknown and local
// sessions, and those whose host is already among the saved ones, are turned down before the side
// tables are read.
bool Promotion::can_promote_session_to_saved_host(std::uint32_t id) const {
  auto it = store_.sessions->find(id);
  if (it == store_.sessions->end()) return false;
  const SessionInfo& info = it->second;
  if (info.host_id == local_terminal::kHostId || is_local_session_id(id)) return false;
  if (store_.hosts_by_id().contains(info.host_id)) return false;
  const auto& side = store_.internals().side;
  // The first table holding the id settles the answer, in the same order as the branches of the
  // promotion itself; keep the two in step. A desktop also needs its host record, since promotion
  // copies from that record.
  if (auto b = side.ephemeral_brisle_specs.find(id); b != side.ephemeral_brisle_specs.end())
    return b->second.target_kind != BrisleTargetKind::EphemeralCode;
  if (auto p = side.ephemeral_ssh_specs.find(id); p != side.ephemeral_ssh_specs.end())
    return !is_brisle_ephemeral_code_proxy(p->second.proxy_type, p->second.proxy_addr);
  if (auto r = side.ephemeral_rdp_specs.find(id); r != side.ephemeral_rdp_specs.end())
    return side.ephemeral_rdp_hosts_by_id.contains(info.host_id) &&
           !is_brisle_ephemeral_code_proxy(r->second.proxy_type, r->second.proxy_addr);
  return false;
}

// True only while the desktop is still unsaved: promotion erases both the spec and the credentials
// read here.
bool Promotion::holds_unsaved_rdp_password(std::uint32_t id) const {
  const auto& side = store_.internals().side;
  if (!side.ephemeral_rdp_specs.contains(id)) return false;
  auto c = side.ephemeral_credentials.find(id);
  if (c == side.ephemeral_credentials.end()) return false;
  auto present = [](const std::optional<SecretString>& v) { return v && !v->empty(); };
  return present(c->second.password) || present(c->second.gateway_password);
}

// Turns the session's launch spec into a host record, saves it, then rebinds the running session
// to it. Refusals are thrown before anything is saved, and a failed save leaves the side tables as
// they were, so the call can be repeated. `keep_rdp_password` affects desktops only.
asio::awaitable<HostItem> Promotion::promote_ephemeral_session_to_saved_host(std::uint32_t id,
                                                                             std::optional<std::string> custom_name,
                                                                             bool keep_rdp_password) {
  auto& s = store_;
  auto& side = s.internals().side;
  // A blank custom name counts as none, so the branch's own default name applies.
  const std::optional<std::string> name_override =
      custom_name && !trimmed(*custom_name).empty() ? std::optional<std::string>(trimmed(*custom_name)) : std::nullopt;
  // A copy of the session's credentials, with `none` standing in when there are none, so that the
  // branches can read `c` without checking for an entry.
  std::optional<CredentialSecret> kept;
  if (auto it = side.ephemeral_credentials.find(id); it != side.ephemeral_credentials.end()) kept = it->second;
  const CredentialSecret none;
  const CredentialSecret& c = kept ? *kept : none;

  UpsertHostInput input = promoted_input();
  std::optional<CredentialSecret> secret;
  // These record which branch ran, so that the right spec can be erased after the suspension
  // without holding an iterator across it.
  bool peer = false;
  bool desktop = false;
  auto present = [](const std::optional<SecretString>& v) { return v && !v->empty(); };
  if (auto b = side.ephemeral_brisle_specs.find(id); b != side.ephemeral_brisle_specs.end()) {
    const EphemeralBrisleLaunchSpec& spec = b->second;
    if (spec.target_kind == BrisleTargetKind::EphemeralCode) throw invalid(kOneTimeCodeRefusal);
    peer = true;
    // The spec's own passcode ranks first, then the stored passcode, then the stored password.
    const auto& passcode = first_non_empty(first_non_empty(spec.passcode, c.brisle_passcode), c.password);
    BrisleHostConfig config;
    config.preferred_shell = spec.preferred_shell;
    std::string hostname;
    std::uint16_t port = kBrisleDirectPort;
    if (spec.target_kind == BrisleTargetKind::DirectAddr) {
      const std::string address = strip_brisle_proxy_prefix(spec.direct_addr.value_or(""));
      // If the split throws, the whole address stands as the host with no port, and the port
      // becomes 28418, as it does for an address that names none.
      ExternalLaunchParser::HostAndPort split{address, std::nullopt};
      try {
        split = ExternalLaunchParser::split_host_and_optional_port(address);
      } catch (const std::exception&) {
      }
      port = split.port.value_or(kBrisleDirectPort);
      try {
        hostname = launch::validate_safe_host(split.host);
      } catch (const std::exception&) {
        hostname = split.host.empty() ? "127.0.0.1" : split.host;
      }
      config.target_kind = BrisleTargetKind::DirectAddr;
      config.direct_addr = format_host_port(hostname, port);
    } else {
      const peer::BrisleTargetClassifier ids;
      // An id that can't be normalized is kept as given. The port stays 28418 for a device target.
      hostname = spec.device_id ? ids.normalize_device_id(*spec.device_id).value_or(*spec.device_id) : "";
      config.target_kind = BrisleTargetKind::DeviceId;
      config.device_id = hostname;
    }
    input.name = name_override ? *name_override : !spec.display_name.empty() ? spec.display_name : "Brisle " + hostname;
    input.protocol = HostProtocol::Brisle;
    input.hostname = hostname;
    input.port = port;
    input.username = "brisle";
    input.auth_type = AuthType::Password;
    input.proxy_type = ProxyType::None;
    input.extra = JsonValue::object();
    // The config carries only the target and shell; the passcode travels separately in `secret`.
    input.extra["brisle"] = brisle_config_json(config);
    if (passcode) {
      secret.emplace();
      secret->brisle_passcode = *passcode;
    }
  } else if (auto p = side.ephemeral_ssh_specs.find(id); p != side.ephemeral_ssh_specs.end()) {
    const EphemeralSshLaunchSpec& spec = p->second;
    // Checked again here because this method can be called without asking
    // can_promote_session_to_saved_host first.
    if (is_brisle_ephemeral_code_proxy(spec.proxy_type, spec.proxy_addr)) throw invalid(kOneTimeCodeTunnelRefusal);
    // Without an override or display name, user "root" on "db1" is saved as "root@db1", and an
    // empty user leaves just "db1".
    input.name = name_override                         ? *name_override
                 : !trimmed(spec.display_name).empty() ? spec.display_name
                 : !spec.username.empty()              ? spec.username + "@" + spec.hostname
                                                       : spec.hostname;
    if (has_text(spec.private_key_path)) input.key_path = trimmed(*spec.private_key_path);
    const auto& password = first_non_empty(spec.password, c.password);
    const auto& passphrase = first_non_empty(spec.passphrase, c.passphrase);
    const auto& passcode = first_non_empty(spec.brisle_passcode, c.brisle_passcode);
    // A key path wins even when a password is present; the password is still saved below. With
    // neither, login falls to the agent.
    input.auth_type = input.key_path ? AuthType::KeyFile : present(password) ? AuthType::Password : AuthType::Agent;
    input.protocol = HostProtocol::Ssh;
    input.hostname = spec.hostname;
    input.port = spec.port;
    input.username = spec.username;
    input.proxy_type = spec.proxy_type;
    if (has_text(spec.proxy_addr))
      input.proxy_addr = trimmed(*spec.proxy_addr);
    else if (spec.proxy_type == ProxyType::Tovan)
      input.proxy_addr = std::string(QuarrinConstants::kDefaultTovanProxyAddr);
    input.extra = JsonValue::object();
    // `secret` stays unset when there is nothing to store, rather than being passed on empty.
    if (present(password) || present(passphrase) || present(passcode)) {
      secret.emplace();
      if (present(password)) secret->password = *password;
      if (present(passphrase)) secret->passphrase = *passphrase;
      if (present(passcode)) secret->brisle_passcode = *passcode;
    }
  } else if (auto r = side.ephemeral_rdp_specs.find(id); r != side.ephemeral_rdp_specs.end()) {
    const EphemeralRdpLaunchSpec& spec = r->second;
    if (is_brisle_ephemeral_code_proxy(spec.proxy_type, spec.proxy_addr)) throw invalid(kOneTimeCodeTunnelRefusal);
    // The host record is keyed by host id, which only the live session knows, so a desktop whose
    // session is gone ends in SessionNotFound.
    auto live = s.sessions->find(id);
    auto kept_host = live == s.sessions->end() ? side.ephemeral_rdp_hosts_by_id.end()
                                               : side.ephemeral_rdp_hosts_by_id.find(live->second.host_id);
    if (kept_host == side.ephemeral_rdp_hosts_by_id.end()) {
      throw RpcCallError(
          RpcError::from_code(TovanErrorCode::SessionNotFound,
                              "Session #" + std::to_string(id) + " has no unsaved host that can be saved"));
    }
    // The desktop's settings as it was opened with them (trust, local folders and the gateway
    // token were never taken from outside, so none is saved; a certificate the person trusted and
    // remembered for it is its pin).
    const HostItem& host = kept_host->second;
    desktop = true;
    input.name = name_override ? *name_override : host.name;
    input.protocol = HostProtocol::Rdp;
    input.hostname = host.hostname;
    input.port = host.port;
    input.username = host.username;
    input.auth_type = AuthType::Password;
    input.proxy_type = host.proxy_type;
    input.proxy_addr = host.proxy_addr;
    // Anything but a JSON object is replaced by an empty one.
    input.extra = host.extra.is_object() ? host.extra : JsonValue::object();
    // When the caller declines, the host is saved with no secret at all, though its auth type
    // remains Password.
    if (keep_rdp_password && (present(c.password) || present(c.gateway_password) || present(c.brisle_passcode))) {
      secret.emplace();
      if (present(c.password)) secret->password = *c.password;
      if (present(c.gateway_password)) secret->gateway_password = *c.gateway_password;
      if (present(c.brisle_passcode)) secret->brisle_passcode = *c.brisle_passcode;
    }
  } else {
    throw RpcCallError(RpcError::from_code(
        TovanErrorCode::SessionNotFound, "Session #" + std::to_string(id) + " has no unsaved host that can be saved"));
  }

  // The coroutine can suspend here while the store changes, so the session is looked up afresh
  // afterwards. If this throws, none of the steps below run.
  HostItem host = co_await s.editing().upsert_host(std::move(input), std::move(secret));
  // The session may have closed during the save; the host is then still saved and returned, but no
  // link is recorded. The uuid is stored beside the id, so the entry names this very session and
  // not just its number.
  if (auto it = s.sessions->find(id); it != s.sessions->end())
    side.promoted_session_hosts.insert_or_assign(id, SessionSideTables::PromotedHost{host.id, it->second.session_uuid});
  promote_in_memory_session_metadata(id, host);
  if (peer)
    side.ephemeral_brisle_specs.erase(id);
  else if (desktop)
    side.ephemeral_rdp_specs.erase(id);
  else
    side.ephemeral_ssh_specs.erase(id);
  // Dropped for every kind of session, including a desktop whose password was not kept.
  side.ephemeral_credentials.erase(id);
  co_return host;
}

// Points the live session at the saved host without reconnecting it. Does nothing if the session
// is gone.
void Promotion::promote_in_memory_session_metadata(std::uint32_t id, const HostItem& host) {
  auto& s = store_;
  auto it = s.sessions->find(id);
  if (it == s.sessions->end()) return;
  SessionInfo info = it->second;
  info.host_id = host.id;
  info.host_name = host.name;
  info.host_env = host.env;
  info.protocol = host.protocol;
  info.is_ephemeral = is_ephemeral(host);
  // The old address stays when no formatted one is available.
  if (auto address = s.assets().formatted_host_address(host.id)) info.host_addr = *address;
  s.sessions.modify([&](auto& map) { map[id] = std::move(info); });
  // Only a tab showing this session alone takes the host's name; split tabs and titles the user
  // chose are left as they are.
  for (std::size_t i = 0; i < s.tabs->size(); ++i) {
    const TerminalTab& tab = (*s.tabs)[i];
    if (tab.root_node.pane_count() == 1 && !tab.has_custom_title && tab.active_session_id() == id)
      s.tabs.modify([&](auto& list) { list[i].title = host.name; });
  }
}

}  // namespace quarrin::app
