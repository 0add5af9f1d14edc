// RDP sessions as the store sees them: opening into tabs and panes, reconnecting, certificate
// answers, disconnecting, and the manager's reports.
#include "quarrin/app/rdp/store_ops.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/link/diagnostic_log.hpp"
#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/rdp/connect_request.hpp"
#include "quarrin/app/rdp/known_certificates.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "store/open_support.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

bool placed_in_tab(const AppStore& s, std::uint32_t id) {
  if (!s.sessions->contains(id)) return false;
  for (const auto& tab : *s.tabs) {
    const auto ids = tab.root_node.all_session_ids();
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return true;
  }
  return false;
}

// "user@host:port" with the port left out when it is the RDP default.
std::string fallback_address(const HostItem& host) {
  std::string out;
  if (!host.username.empty()) out = host.username + "@";
  out += host.hostname;
  if (host.port != 3389) out += ":" + std::to_string(host.port);
  return out;
}

constexpr std::string_view kEphemeralRdpPrefix = "__ephemeral_rdp_";

using detail::non_empty;

// What an unsaved target becomes: its in-memory host, the spec kept without secrets, the
// secrets apart, and the open's arguments.
struct UnsavedRdpTarget {
  HostItem host;
  EphemeralRdpLaunchSpec kept;
  std::optional<CredentialSecret> credential;
  std::optional<SecretString> token;
  RdpOpenArgs args;
};

// The gateway of an unsaved target as its remembered certificates are keyed.
RdpKnownCertificates::Target gateway_target(const RdpConfig& config) {
  return {config.gateway_hostname.value_or(""), config.gateway_port.value_or(443)};
}

UnsavedRdpTarget unsaved_rdp_target(EphemeralRdpLaunchSpec spec, bool in_new_tab,
                                    std::optional<Uuid> insert_after_tab_id, const RdpKnownCertificates& known) {
  UnsavedRdpTarget out;
  // The host's settings: trust and local files never come from outside, the token is held apart.
  // What the person trusted and remembered for this target before is its pin.
  RdpConfig config = spec.rdp_config;
  config.ignore_cert = false;
  config.trusted_cert_sha256 = known.pin({spec.hostname, spec.port}, false);
  config.trusted_gateway_cert_sha256.reset();
  if (!rdp_gateway_host(config).empty()) config.trusted_gateway_cert_sha256 = known.pin(gateway_target(config), true);
  config.shared_folder_path.reset();
  const std::optional<SecretString> token = std::move(config.gateway_access_token);
  config.gateway_access_token.reset();
  if (has_text(spec.domain)) config.domain = trimmed(*spec.domain);

  HostItem& host = out.host;
  host.id = std::string(kEphemeralRdpPrefix) + detail::uuid_text();
  if (!trimmed(spec.display_name).empty()) {
    host.name = spec.display_name;
  } else {
    host.name = spec.username.empty() ? "" : spec.username + "@";
    host.name += spec.hostname;
    if (spec.port != 3389) host.name += ":" + std::to_string(spec.port);
  }
  host.hostname = spec.hostname;
  host.port = spec.port;
  host.username = spec.username;
  host.protocol = HostProtocol::Rdp;
  host.auth_type = AuthType::Password;
  host.proxy_type = spec.proxy_type;
  if (has_text(spec.proxy_addr))
    host.proxy_addr = trimmed(*spec.proxy_addr);
  else if (spec.proxy_type == ProxyType::Tovan)
    host.proxy_addr = std::string(ExternalLaunchParser::kDefaultTovanProxyAddr);
  host.crypto_profile = CryptoProfile::Modern;
  host.env = HostEnv::Dev;
  host.mcp_enabled = false;
  host.keepalive_sec = 30;
  host.extra = JsonValue::object();
  set_rdp_config(host.extra, config);
  if (spec.proxy_type == ProxyType::Brisle && has_text(spec.brisle_hub_node_id)) {
    BrisleHostConfig peer;
    peer.target_kind = BrisleTargetKind::DeviceId;
    peer.hub_node_id = trimmed(*spec.brisle_hub_node_id);
    host.extra["brisle"] = brisle_config_json(peer);
  }

  if (non_empty(spec.password) || non_empty(spec.gateway_password) || non_empty(spec.brisle_passcode)) {
    CredentialSecret c;
    if (non_empty(spec.password)) c.password = spec.password;
    if (non_empty(spec.gateway_password)) c.gateway_password = spec.gateway_password;
    if (non_empty(spec.brisle_passcode)) c.brisle_passcode = spec.brisle_passcode;
    out.credential = std::move(c);
  }
  out.token = token;

  RdpOpenArgs& args = out.args;
  args.host = host;
  args.in_new_tab = in_new_tab;
  args.insert_after_tab_id = insert_after_tab_id;
  if (out.credential) {
    args.password_override = out.credential->password;
    args.gateway_password_override = out.credential->gateway_password;
    args.brisle_passcode_override = out.credential->brisle_passcode;
  }
  if (!spec.username.empty()) args.username_override = spec.username;
  args.domain_override = spec.domain ? spec.domain : config.domain;
  args.gateway_access_token_override = token;
  args.external_badge = has_text(spec.badge_label) ? trimmed(*spec.badge_label) : std::string(".rdp");

  EphemeralRdpLaunchSpec& kept = out.kept;
  kept = std::move(spec);
  kept.password.reset();
  kept.gateway_password.reset();
  kept.brisle_passcode.reset();
  kept.rdp_config = std::move(config);
  kept.proxy_addr = host.proxy_addr;
  return out;
}

// The RD Gateway a host's RDP password may go to beyond a saved host's own (see
// rdp_gateway_gets_rdp_password): the one the person agreed to for this unsaved host.
std::optional<std::string> agreed_gateway(const SessionSideTables& side, const HostItem& host) {
  if (auto it = side.rdp_gateway_agreements.find(host.id); it != side.rdp_gateway_agreements.end()) return it->second;
  return std::nullopt;
}

}  // namespace

RdpSessions::RdpSessions(AppStore& store) : store_(store) {}

RdpSessions::~RdpSessions() = default;

RdpKnownCertificates& RdpSessions::known_certificates() {
  if (!known_)
    known_ = std::make_unique<RdpKnownCertificates>(store_.daemon_manager().data_directory() /
                                                    RdpKnownCertificates::kFileName);
  return *known_;
}

asio::awaitable<void> RdpSessions::remember_rdp_certificate(std::string host_id, std::string sha256, bool is_gateway) {
  auto& side = store_.internals().side;
  if (auto it = side.ephemeral_rdp_hosts_by_id.find(host_id); it != side.ephemeral_rdp_hosts_by_id.end()) {
    HostItem& host = it->second;
    RdpConfig config = rdp_config(host);
    known_certificates().remember(
        is_gateway ? gateway_target(config) : RdpKnownCertificates::Target{host.hostname, host.port}, sha256,
        is_gateway);
    // A reconnect of this session pins it too.
    (is_gateway ? config.trusted_gateway_cert_sha256 : config.trusted_cert_sha256) = certificate_pin(sha256);
    set_rdp_config(host.extra, config);
    co_return;
  }
  try {
    (void)co_await store_.editing().update_host_trusted_rdp_cert(std::move(host_id), std::move(sha256), is_gateway);
  } catch (...) {
    // Not remembered: the operator is asked again next time.
    if (detail::is_aborted(std::current_exception())) throw;
  }
}

// ---- the manager's reports ----

void RdpSessions::wire_rdp_manager_callbacks(CoreDaemonManager* daemon) {
  // The store's destructor unhooks the two handlers that use it (unwire_rdp_manager_callbacks).
  auto& rdp = store_.rdp();
  rdp.set_on_state_changed(
      [this](std::uint32_t id, const RdpSessionStateUpdate& update) { apply_state_update(id, update); });
  rdp.set_on_trust_cert([this](std::string host_id, std::string sha256, bool is_gateway) -> asio::awaitable<void> {
    co_await remember_rdp_certificate(std::move(host_id), std::move(sha256), is_gateway);
  });
  rdp.wrap_on_stderr_line([](RdpSessionEngine::OnStderrLine previous) -> RdpSessionEngine::OnStderrLine {
    return [previous = std::move(previous)](std::uint32_t session_id, const std::string& line) {
      const std::string clean = sanitize_diagnostic_log_line(line);
      if (!clean.empty())
        log::get("quarrin_app::rdp")->log(diagnostic_line_level(clean), "[rdp session={}] {}", session_id, clean);
      if (previous) previous(session_id, line);
    };
  });
  if (daemon) {
    daemon->wrap_on_stderr_line([](CoreDaemonManager::OnStderrLine previous) -> CoreDaemonManager::OnStderrLine {
      return [previous = std::move(previous)](const std::string& line) {
        const std::string clean = sanitize_diagnostic_log_line(line);
        if (!clean.empty()) log::get("quarrin_app::core")->log(diagnostic_line_level(clean), "[core] {}", clean);
        if (previous) previous(line);
      };
    });
  }
  prompts_subscription_ = rdp.observe_cert_prompts([this](const std::vector<RdpCertPrompt>& list) {
    std::optional<RdpCertPrompt> candidate;
    if (!list.empty()) candidate = list.front();
    if (candidate != store_.pending_rdp_cert_prompt.get()) store_.pending_rdp_cert_prompt.set(std::move(candidate));
  });
}

void RdpSessions::unwire_rdp_manager_callbacks() {
  store_.rdp().set_on_state_changed(nullptr);
  store_.rdp().set_on_trust_cert(nullptr);
  prompts_subscription_ = Subscription();
}

void RdpSessions::apply_state_update(std::uint32_t id, const RdpSessionStateUpdate& u) {
  auto& s = store_;
  if (s.internals().closing_session_ids.contains(id)) return;
  auto it = s.sessions->find(id);
  if (it == s.sessions->end()) return;
  SessionInfo c = it->second;
  c.state = u.state;
  const bool pending = u.state == SessionState::Connecting || u.state == SessionState::Reconnecting;
  if (u.state == SessionState::Connected) {
    c.stage = u.stage;
    c.stage_detail = u.stage_detail;
    c.error_code.reset();
    c.error_message.reset();
  } else {
    if (u.stage) {
      c.stage = u.stage;
      c.stage_detail = u.stage_detail;
    } else if (u.stage_detail) {
      c.stage_detail = u.stage_detail;
    }
    if (u.error_code)
      c.error_code = u.error_code;
    else if (pending)
      c.error_code.reset();
    if (u.error_message && (u.state == SessionState::Disconnected || u.state == SessionState::Error))
      c.error_message = u.error_message;
    else if (pending)
      c.error_message.reset();
  }
  if (!(c == it->second)) s.sessions.modify([&](auto& map) { map[id] = std::move(c); });
  if (u.state == SessionState::Error && u.error_message &&
      (!u.error_code || text::ascii_lower(*u.error_code) != "cancelled") && s.last_error.get() != u.error_message)
    s.last_error.set(*u.error_message);
}

// ---- opening ----

asio::awaitable<void> RdpSessions::ensure_daemon_link_for_rdp() {
  if (store_.rdp().uses_custom_tunnel_opener()) co_return;
  co_await detail::ensure_daemon_link(store_);
}

asio::awaitable<SessionInfo> RdpSessions::open_rdp_host(
    const HostItem& host, bool in_new_tab, std::optional<Uuid> target_tab_id, std::optional<Uuid> target_pane_id,
    std::optional<Uuid> insert_after_tab_id, std::optional<SecretString> password_override,
    std::optional<std::string> username_override, std::optional<std::string> domain_override) {
  const auto& side = store_.internals().side;
  std::optional<CredentialSecret> kept;
  std::optional<SecretString> token;
  for (const auto& [id, info] : *store_.sessions) {
    if (info.host_id != host.id) continue;
    if (auto c = side.ephemeral_credentials.find(id); c != side.ephemeral_credentials.end()) kept = c->second;
    if (auto t = side.ephemeral_gateway_tokens.find(id); t != side.ephemeral_gateway_tokens.end()) token = t->second;
    break;
  }
  const bool unsaved = AppStore::is_ephemeral_host_id(host.id);
  RdpOpenArgs args;
  args.host = host;
  args.in_new_tab = in_new_tab;
  args.target_tab_id = target_tab_id;
  args.target_pane_id = target_pane_id;
  args.insert_after_tab_id = insert_after_tab_id;
  args.password_override = password_override ? password_override : kept ? kept->password : std::nullopt;
  if (username_override)
    args.username_override = username_override;
  else if (unsaved && !host.username.empty())
    args.username_override = host.username;
  if (domain_override)
    args.domain_override = domain_override;
  else if (unsaved)
    args.domain_override = RdpConfig::from_host_extra(host.extra).domain;
  if (kept) {
    args.gateway_password_override = kept->gateway_password;
    args.brisle_passcode_override = kept->brisle_passcode;
  }
  args.gateway_access_token_override = token;
  co_return co_await open_rdp_session(std::move(args));
}

SessionInfo RdpSessions::make_placeholder(std::uint32_t id, const HostItem& host,
                                          std::optional<std::string> badge) const {
  SessionInfo placeholder;
  placeholder.session_id = id;
  placeholder.session_uuid = "rdp-" + detail::uuid_text();
  placeholder.host_id = host.id;
  placeholder.host_name = host.name;
  placeholder.host_env = host.env;
  placeholder.state = SessionState::Connecting;
  placeholder.owner = SessionOwner::Human;
  placeholder.created_at_ms = detail::now_ms();
  placeholder.stage = "tunnel";
  placeholder.host_addr = store_.assets().formatted_host_address(host.id);
  if (!placeholder.host_addr) placeholder.host_addr = fallback_address(host);
  placeholder.protocol = HostProtocol::Rdp;
  placeholder.is_ephemeral = AppStore::is_ephemeral_host_id(host.id);
  placeholder.external_badge = std::move(badge);
  return placeholder;
}

// The daemon link, the manager's open and the settling every RDP open shares. `wanted` is the
// caller's test of whether the session is still shown where it put it.
asio::awaitable<RdpSessions::Settled> RdpSessions::run_open(RdpOpenRequest request, std::function<bool()> wanted,
                                                            std::function<void()> dropped) {
  auto& s = store_;
  auto& in = s.internals();
  const std::uint32_t id = *request.session_id;
  const Uuid attempt = request.connect_token;
  auto current = [&] {
    auto it = in.active_connect_attempts.find(id);
    return it != in.active_connect_attempts.end() && it->second == attempt;
  };

  co_await ensure_daemon_link_for_rdp();
  if (!(wanted() && current())) {
    const bool still_wanted = wanted();
    if (current()) in.active_connect_attempts.erase(id);
    if (!still_wanted && dropped) dropped();
    co_return Settled{still_wanted, false};
  }
  std::exception_ptr failure;
  try {
    (void)co_await s.rdp().open_session(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  const bool is_current = current();
  const bool is_wanted = wanted();
  if (is_current) in.active_connect_attempts.erase(id);
  if (!failure) {
    if (is_wanted && is_current) co_return Settled{true, true};
    if (!is_wanted && dropped) dropped();
    co_await s.rdp().close_session(id, attempt, !is_wanted);
    co_return Settled{is_wanted, false};
  }
  if (is_current && is_wanted) {
    if (auto it = s.sessions->find(id); it != s.sessions->end()) {
      SessionInfo failed = it->second;
      const auto text = AppStore::extract_error_code_and_message(failure);
      failed.state = SessionState::Error;
      failed.stage = "failed";
      failed.error_code = text.code;
      failed.error_message = text.message;
      s.sessions.modify([&](auto& map) { map[id] = std::move(failed); });
    }
  } else if (!is_wanted && dropped) {
    dropped();
  }
  co_return Settled{is_wanted, false};
}

asio::awaitable<SessionInfo> RdpSessions::open_rdp_session(RdpOpenArgs args) {
  auto& s = store_;
  auto& in = s.internals();
  const HostItem& host = args.host;

  const std::uint32_t id = s.rdp().allocate_session_id(std::nullopt);
  const Uuid attempt = Uuid::random();
  in.active_connect_attempts[id] = attempt;
  const SessionInfo placeholder = make_placeholder(id, host, args.external_badge);
  s.sessions.modify([&](auto& map) { map.insert_or_assign(id, placeholder); });

  std::optional<std::size_t> tab_index;
  if (!args.in_new_tab) {
    const auto& list = *s.tabs;
    auto find = [&](const Uuid& tab_id) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == tab_id) return i;
      return std::nullopt;
    };
    if (args.target_tab_id) tab_index = find(*args.target_tab_id);
    if (!tab_index && s.active_tab_id.get()) tab_index = find(*s.active_tab_id.get());
  }
  if (!tab_index) {
    TerminalTab tab = TerminalTab::single(host.name, id, std::nullopt);
    const std::size_t at = s.opening().tab_insertion_index(args.insert_after_tab_id);
    const Uuid tab_id = tab.id;
    s.tabs.modify([&](auto& list) { list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab)); });
    s.active_tab_id.set(tab_id);
  } else {
    const std::size_t i = *tab_index;
    const TerminalTab& tab = (*s.tabs)[i];
    const Uuid pane =
        args.target_pane_id && tab.root_node.contains(*args.target_pane_id) ? *args.target_pane_id : tab.active_pane_id;
    const auto previous = tab.root_node.session_id(pane);
    const Uuid tab_id = tab.id;
    s.tabs.modify([&](auto& list) {
      TerminalTab& t = list[i];
      t.root_node = t.root_node.assign_session(pane, id);
      if ((t.root_node.pane_count() == 1 || t.active_pane_id == pane) && !t.has_custom_title) t.title = host.name;
    });
    if (s.active_tab_id.get() != tab_id) s.active_tab_id.set(tab_id);
    if (previous && *previous != id) s.closing().cleanup_and_close_session_optimistically(*previous);
  }

  RdpOpenRequest request;
  request.session_id = id;
  request.host = host;
  request.agreed_gateway = agreed_gateway(s.internals().side, host);
  request.password_override = std::move(args.password_override);
  request.username_override = std::move(args.username_override);
  request.domain_override = std::move(args.domain_override);
  request.gateway_password_override = std::move(args.gateway_password_override);
  request.gateway_access_token_override = std::move(args.gateway_access_token_override);
  request.brisle_passcode_override = std::move(args.brisle_passcode_override);
  request.connect_token = attempt;
  (void)co_await run_open(
      std::move(request), [&] { return placed_in_tab(s, id); }, nullptr);
  co_return detail::stored_or(s, id, placeholder);
}

asio::awaitable<SessionInfo> RdpSessions::open_ephemeral_rdp_session(EphemeralRdpLaunchSpec spec, bool in_new_tab,
                                                                     std::optional<Uuid> insert_after_tab_id) {
  auto& s = store_;
  auto& side = s.internals().side;
  spec.rdp_config.ignore_cert = false;
  spec.rdp_config.trusted_cert_sha256.reset();
  spec.rdp_config.trusted_gateway_cert_sha256.reset();
  spec.rdp_config.shared_folder_path.reset();
  ExternalLaunchParser::validate_rdp_spec(spec);
  UnsavedRdpTarget target = unsaved_rdp_target(std::move(spec), in_new_tab, insert_after_tab_id, known_certificates());
  const std::string host_id = target.host.id;
  // Stored before the open, so that the host is found by id while the session opens.
  side.ephemeral_rdp_hosts_by_id.insert_or_assign(host_id, target.host);
  if (target.kept.gateway_password_agreed && !rdp_gateway_host(target.kept.rdp_config).empty())
    side.rdp_gateway_agreements.insert_or_assign(host_id, rdp_gateway_host(target.kept.rdp_config));
  const SessionInfo opened = co_await open_rdp_session(std::move(target.args));
  const std::uint32_t id = opened.session_id;
  if (!s.sessions->contains(id)) {
    side.ephemeral_rdp_hosts_by_id.erase(host_id);
    co_return opened;
  }
  side.ephemeral_rdp_specs.insert_or_assign(id, std::move(target.kept));
  if (target.credential) side.ephemeral_credentials.insert_or_assign(id, std::move(*target.credential));
  if (non_empty(target.token)) side.ephemeral_gateway_tokens.insert_or_assign(id, std::move(*target.token));
  co_return detail::stored_or(s, id, opened);
}

asio::awaitable<std::optional<Uuid>> RdpSessions::split_rdp_session(Uuid tab_id, Uuid pane_id, SplitAxis axis,
                                                                    const HostItem& host,
                                                                    std::optional<std::uint32_t> source) {
  auto& s = store_;
  auto& in = s.internals();
  auto& side = in.side;
  const Uuid new_pane = Uuid::random();
  const std::uint32_t id = s.rdp().allocate_session_id(std::nullopt);
  const Uuid attempt = Uuid::random();
  in.active_connect_attempts[id] = attempt;

  // The session whose in-memory credential an unsaved host's split copies.
  std::optional<std::uint32_t> template_id;
  if (source) {
    if (auto it = s.sessions->find(*source); it != s.sessions->end() && it->second.host_id == host.id)
      template_id = source;
  }
  if (!template_id) {
    for (const auto& [sid, info] : *s.sessions) {
      if (info.host_id == host.id) {
        template_id = sid;
        break;
      }
    }
  }
  const bool unsaved = AppStore::is_ephemeral_host_id(host.id);
  std::optional<CredentialSecret> credential;
  std::optional<std::string> badge;
  if (unsaved && template_id) {
    if (auto c = side.ephemeral_credentials.find(*template_id); c != side.ephemeral_credentials.end()) {
      credential = c->second;
      side.ephemeral_credentials.insert_or_assign(id, c->second);
    }
    if (auto it = s.sessions->find(*template_id); it != s.sessions->end()) badge = it->second.external_badge;
  }
  const SessionInfo placeholder = make_placeholder(id, host, badge);
  s.sessions.modify([&](auto& map) { map.insert_or_assign(id, placeholder); });
  s.tabs.modify([&](auto& list) {
    for (auto& t : list) {
      if (t.id != tab_id) continue;
      t.root_node = t.root_node.split(pane_id, axis, id, new_pane, Uuid::random(), 0.5);
      t.active_pane_id = new_pane;
      break;
    }
  });

  RdpOpenRequest request;
  request.session_id = id;
  request.host = host;
  request.agreed_gateway = agreed_gateway(s.internals().side, host);
  if (credential) {
    request.password_override = credential->password;
    request.gateway_password_override = credential->gateway_password;
    request.brisle_passcode_override = credential->brisle_passcode;
  }
  if (unsaved && !host.username.empty()) request.username_override = host.username;
  if (unsaved) request.domain_override = RdpConfig::from_host_extra(host.extra).domain;
  request.connect_token = attempt;
  credential.reset();
  std::function<bool()> wanted = [&] {
    const auto tab = std::find_if(s.tabs->begin(), s.tabs->end(), [&](const TerminalTab& t) { return t.id == tab_id; });
    return tab != s.tabs->end() && tab->root_node.contains(new_pane) && placed_in_tab(s, id);
  };
  // Named first: GCC 12 destroys a temporary argument of a coroutine inside co_await twice.
  std::function<void()> dropped = [&] { s.session_sync().cleanup_ephemeral_session_state(id); };
  const Settled settled = co_await run_open(std::move(request), wanted, dropped);
  if (!settled.wanted) co_return std::nullopt;
  co_return new_pane;
}

// ---- reconnect, certificate answers, disconnect ----

asio::awaitable<SessionInfo> RdpSessions::reconnect_rdp_session(std::uint32_t id,
                                                                std::optional<SecretString> password_override,
                                                                std::optional<std::string> username_override,
                                                                std::optional<std::string> domain_override) {
  auto& s = store_;
  auto& in = s.internals();
  const auto existing = s.sessions->find(id);
  std::optional<HostItem> host;
  if (existing != s.sessions->end()) host = s.resolved_host(existing->second.host_id);
  if (!host) {
    JsonValue data = JsonValue::object();
    data["error_code"] = "host_not_found";
    RpcError error;
    error.code = -32001;
    error.message = "RDP host for session " + std::to_string(id) + " not found";
    error.data = std::move(data);
    throw RpcCallError(std::move(error));
  }
  const bool unsaved = existing->second.is_ephemeral;
  auto& side = in.side;
  std::optional<SecretString> password = password_override;
  if (password_override && !password_override->empty() && unsaved)
    side.ephemeral_credentials[id].password = *password_override;
  std::optional<CredentialSecret> kept;
  if (auto c = side.ephemeral_credentials.find(id); c != side.ephemeral_credentials.end()) kept = c->second;
  if (!password_override && kept) password = kept->password;

  const Uuid attempt = Uuid::random();
  in.active_connect_attempts[id] = attempt;
  SessionInfo snapshot = existing->second;
  snapshot.state = SessionState::Reconnecting;
  snapshot.stage = "tunnel";
  snapshot.stage_detail.reset();
  snapshot.error_code.reset();
  snapshot.error_message.reset();
  snapshot.protocol = HostProtocol::Rdp;
  snapshot.host_name = host->name;
  snapshot.host_env = host->env;
  if (auto addr = s.assets().formatted_host_address(host->id)) snapshot.host_addr = addr;
  s.sessions.modify([&](auto& map) { map[id] = snapshot; });

  auto current = [&] {
    auto it = in.active_connect_attempts.find(id);
    return it != in.active_connect_attempts.end() && it->second == attempt;
  };
  co_await ensure_daemon_link_for_rdp();
  if (!current() || !s.sessions->contains(id)) {
    if (current()) in.active_connect_attempts.erase(id);
    co_return detail::stored_or(s, id, snapshot);
  }

  RdpOpenRequest request;
  request.session_id = id;
  request.host = *host;
  request.agreed_gateway = agreed_gateway(side, *host);
  request.password_override = std::move(password);
  request.username_override = std::move(username_override);
  request.domain_override = std::move(domain_override);
  if (kept) {
    request.gateway_password_override = kept->gateway_password;
    request.brisle_passcode_override = kept->brisle_passcode;
  }
  if (auto t = side.ephemeral_gateway_tokens.find(id); t != side.ephemeral_gateway_tokens.end())
    request.gateway_access_token_override = t->second;
  request.connect_token = attempt;
  kept.reset();

  std::exception_ptr failure;
  try {
    (void)co_await s.rdp().open_session(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    const bool is_current = current();
    const bool gone = !s.sessions->contains(id);
    if (is_current) in.active_connect_attempts.erase(id);
    if (!is_current || gone) co_await s.rdp().close_session(id, attempt, gone);
    co_return detail::stored_or(s, id, snapshot);
  }
  if (current()) {
    in.active_connect_attempts.erase(id);
    if (auto it = s.sessions->find(id); it != s.sessions->end()) {
      SessionInfo failed = it->second;
      const auto text = AppStore::extract_error_code_and_message(failure);
      failed.state = SessionState::Error;
      failed.stage = "failed";
      failed.error_code = text.code;
      failed.error_message = text.message;
      s.sessions.modify([&](auto& map) { map[id] = std::move(failed); });
    }
  }
  std::rethrow_exception(failure);
}

void RdpSessions::respond_to_rdp_cert_prompt(std::uint32_t session_id, std::uint64_t req_id, bool accept,
                                             bool remember) {
  store_.rdp().respond_to_cert_prompt(session_id, req_id, accept, remember);
  store_.editing().sync_pending_rdp_cert_prompt();
}

asio::awaitable<void> RdpSessions::disconnect_rdp_session(std::uint32_t id) {
  auto& s = store_;
  auto& in = s.internals();
  in.active_connect_attempts.erase(id);
  auto drop_own_prompt = [&] {
    const auto& p = s.pending_rdp_cert_prompt.get();
    if (p && p->session_id == id) s.pending_rdp_cert_prompt.set(std::nullopt);
  };
  drop_own_prompt();
  auto mark = [&] {
    auto it = s.sessions->find(id);
    if (it == s.sessions->end()) return;
    const SessionInfo& now = it->second;
    if (now.state == SessionState::Disconnected && now.stage == "disconnected" && !now.stage_detail &&
        !now.error_code && !now.error_message)
      return;
    SessionInfo c = now;
    c.state = SessionState::Disconnected;
    c.stage = "disconnected";
    c.stage_detail.reset();
    c.error_code.reset();
    c.error_message.reset();
    s.sessions.modify([&](auto& map) { map[id] = std::move(c); });
  };
  mark();
  co_await s.rdp().close_session(id, std::nullopt, false);
  drop_own_prompt();
  s.editing().sync_pending_rdp_cert_prompt();
  if (!in.active_connect_attempts.contains(id) && !s.rdp().has_active_session(id)) mark();
}

// ---- asking for a password ----

bool RdpSessions::requires_interactive_rdp_password_prompt(std::optional<std::uint32_t> session_id,
                                                           const HostItem& host) const {
  if (host.protocol != HostProtocol::Rdp) return false;
  const RdpConfig config = RdpConfig::from_host_extra(host.extra);
  if (config.security_mode == RdpSecurityMode::Rdp) return false;
  const auto& side = store_.internals().side;
  if (AppStore::is_ephemeral_host_id(host.id)) {
    if (!session_id) return true;
    auto c = side.ephemeral_credentials.find(*session_id);
    const bool password_missing =
        c == side.ephemeral_credentials.end() || !c->second.password || c->second.password->empty();
    auto t = side.ephemeral_gateway_tokens.find(*session_id);
    const bool token_missing = t == side.ephemeral_gateway_tokens.end() || t->second.empty();
    const bool pcb_missing = !config.pcb || config.pcb->empty();
    return password_missing && token_missing && pcb_missing;
  }
  if (!host.keychain_ref || host.keychain_ref->empty()) return true;
  if (host.proxy_type != ProxyType::Brisle) return false;
  try {
    auto item = store_.keyring()->fetch_credential(*host.keychain_ref);
    return !item || !item->password || item->password->empty();
  } catch (...) {
    return true;
  }
}

}  // namespace quarrin::app
