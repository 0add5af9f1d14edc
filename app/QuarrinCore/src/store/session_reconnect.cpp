// Reconnecting sessions in place, and reopening unsaved ones from what the store kept.
#include "quarrin/app/store/session_reconnect.hpp"


#include <algorithm>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/launch/validate.hpp"
#include "quarrin/runtime/task.hpp"
#include "store/open_support.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

std::uint16_t clamp_size(std::optional<int> value, int fallback) {
  const int v = value.value_or(fallback);
  return static_cast<std::uint16_t>(std::clamp(v, 1, 65535));
}

RpcCallError not_found(std::string message) {
  return RpcCallError(RpcError::from_code(TovanErrorCode::SessionNotFound, std::move(message)));
}

// Which request produced an answer: the daemon's reconnect keeps the id it was given.
enum class Via { Reconnect, Open, Reopen, ReopenReplacing };

asio::awaitable<void> close_in_background(std::shared_ptr<CoreRPCTransport> transport, std::uint32_t id) {
  try {
    JsonValue params = JsonValue::object();
    params["session_id"] = id;
    co_await transport->call_raw(std::string(methods::kSessionsClose), std::move(params),
                                 SessionReconnect::kCloseTimeout);
  } catch (...) {
  }
}

}  // namespace

struct SessionReconnect::Run {
  ReconnectRequest request;
  std::uint16_t cols = 120;
  std::uint16_t rows = 36;
  std::vector<std::pair<Uuid, Uuid>> panes;  // (tab, pane) that showed the session
  struct {
    bool existed = false;
    bool is_ephemeral = false;
    std::string host_id;
    std::string host_name;
    std::optional<std::string> host_addr;
    std::optional<std::string> badge;
  } snapshot;
  Uuid attempt{};
  std::uint32_t working = 0;
  std::string host_id_fallback;
  std::optional<std::string> host_addr_fallback;
  std::optional<std::string> badge_fallback;
};

std::string SessionReconnect::consumed_blind_code_reconnect_message() {
  return TL(
      "This one-time 8-character quick code has expired and cannot be reconnected directly. Ask the peer for a "
      "new quick code and enter it via Ctrl+Shift+K.",
      "此一次性 8 位快速码已失效，无法直接重连。请向对方索取新的快速码，并通过 Ctrl+Shift+K 输入。");
}

SessionReconnect::SessionReconnect(AppStore& store) : store_(store) {}

asio::awaitable<SessionInfo> SessionReconnect::reconnect_session(ReconnectRequest request) {
  auto& s = store_;
  Run run;
  run.cols = clamp_size(request.cols, SessionOpener::kDefaultCols);
  run.rows = clamp_size(request.rows, SessionOpener::kDefaultRows);
  const std::uint32_t id = request.session_id;
  run.request = std::move(request);

  if (is_local_session_id(id)) {
    std::optional<std::string> cwd;
    if (auto it = s.sessions->find(id); it != s.sessions->end()) cwd = it->second.cwd;
    s.local_pty().close(id);
    co_return s.opening().spawn_local_session_info(id, cwd, run.cols, run.rows);
  }
  const auto existing = s.sessions->find(id);
  if (is_rdp_session_id(id) || (existing != s.sessions->end() && is_rdp(existing->second))) {
    co_return co_await s.rdp_kind().reconnect_rdp_session(id, std::move(run.request.password_override),
                                                          std::move(run.request.username_override),
                                                          std::move(run.request.domain_override));
  }
  co_return co_await general_road(run);
}

asio::awaitable<SessionInfo> SessionReconnect::general_road(Run& run) {
  auto& s = store_;
  auto& in = s.internals();
  auto& sync = s.session_sync();
  const std::uint32_t id = run.request.session_id;

  // ---- preparation ----
  for (const auto& tab : *s.tabs) {
    for (const Uuid& pane : tab.root_node.all_pane_ids()) {
      if (tab.root_node.session_id(pane) == id) run.panes.emplace_back(tab.id, pane);
    }
  }
  if (auto it = s.sessions->find(id); it != s.sessions->end()) {
    run.snapshot.existed = true;
    run.snapshot.is_ephemeral = it->second.is_ephemeral;
    run.snapshot.host_id = it->second.host_id;
    run.snapshot.host_name = it->second.host_name;
    run.snapshot.host_addr = it->second.host_addr;
    run.snapshot.badge = it->second.external_badge;
  }
  run.attempt = Uuid::random();
  in.active_connect_attempts[id] = run.attempt;
  auto mark_connecting = [&](std::uint32_t key, SessionState state) {
    auto it = s.sessions->find(key);
    if (it == s.sessions->end()) return;
    SessionInfo info = it->second;
    sync.refresh_host_metadata(info);
    info.state = state;
    info.stage = "connecting";
    info.stage_detail.reset();
    info.error_code.reset();
    info.error_message.reset();
    s.sessions.modify([&](auto& map) { map[key] = std::move(info); });
  };
  const bool app_range = id >= local_terminal::kPendingSessionIdBase;
  mark_connecting(id, app_range ? SessionState::Connecting : SessionState::Reconnecting);

  co_await detail::ensure_daemon_link(s);

  // ---- tests after every wait ----
  auto still_wanted = [&](std::uint32_t key) {
    if (!run.panes.empty()) return sync.is_shown(key);
    return s.sessions->contains(key);
  };
  auto disconnected = [&](std::uint32_t key) {
    SessionInfo d;
    d.session_id = key;
    d.session_uuid = "disconnected-" + detail::uuid_text();
    d.host_id = run.snapshot.host_id;
    auto host = s.resolved_host(d.host_id);
    d.host_name = host ? host->name : !run.snapshot.host_name.empty() ? run.snapshot.host_name : d.host_id;
    d.host_env = host ? host->env : HostEnv::Dev;
    d.state = SessionState::Disconnected;
    d.host_addr = run.snapshot.host_addr;
    d.protocol = HostProtocol::Ssh;
    d.is_ephemeral = (run.snapshot.existed && run.snapshot.is_ephemeral) || AppStore::is_ephemeral_host_id(d.host_id);
    d.external_badge = run.snapshot.badge;
    return d;
  };
  auto stored_or_disconnected = [&](std::uint32_t key) {
    auto it = s.sessions->find(key);
    return it != s.sessions->end() ? it->second : disconnected(key);
  };

  const auto working = sync.active_session_id_for_attempt(run.attempt);
  if (!working) co_return stored_or_disconnected(id);
  run.working = *working;
  if (!run.panes.empty()) {
    const bool pane_left = std::any_of(run.panes.begin(), run.panes.end(), [&](const auto& tp) {
      return std::any_of(s.tabs->begin(), s.tabs->end(),
                         [&](const TerminalTab& t) { return t.id == tp.first && t.root_node.contains(tp.second); });
    });
    if (!pane_left || !still_wanted(run.working)) {
      in.active_connect_attempts.erase(run.working);
      co_return stored_or_disconnected(run.working);
    }
  }
  const std::uint32_t w = run.working;
  auto& side = in.side;

  // The requests the roads make; each answers one SessionInfo or throws.
  auto reopen_peer = [&](std::uint32_t from, std::optional<std::string> badge) {
    return reopen_ephemeral_brisle_session(from, run.cols, run.rows, run.request.password_override, std::move(badge),
                                           run.host_addr_fallback);
  };
  auto reopen_ssh = [&](std::uint32_t from, std::optional<std::string> badge) {
    return reopen_ephemeral_ssh_session(from, run.cols, run.rows, run.request.password_override,
                                        run.request.username_override, std::move(badge), run.host_addr_fallback);
  };
  auto open_host = [&](std::string host_id) -> asio::awaitable<SessionInfo> {
    JsonValue params = JsonValue::object();
    params["host_id"] = std::move(host_id);
    params["cols"] = run.cols;
    params["rows"] = run.rows;
    params["async_connect"] = true;
    co_return co_await s.transport().call<SessionInfo>(std::string(methods::kSessionsOpen), std::move(params),
                                                       kOpenTimeout);
  };

  // ---- completion after an answer ----
  auto complete = [&](SessionInfo answer, Via via, bool keep_addr) -> SessionInfo {
    sync.refresh_host_metadata(answer);
    if (!keep_addr && !answer.host_addr) {
      answer.host_addr = s.assets().formatted_host_address(answer.host_id);
      if (!answer.host_addr) answer.host_addr = run.host_addr_fallback;
    }
    const std::uint32_t fresh = answer.session_id;
    const auto current = sync.active_session_id_for_attempt(run.attempt);
    if (!current) {
      if (via != Via::Reconnect || fresh != w || !still_wanted(w))
        s.closing().cleanup_and_close_session_optimistically(fresh);
      return detail::stored_or(s, w, answer);
    }
    if (!still_wanted(*current)) {
      in.active_connect_attempts.erase(*current);
      s.closing().cleanup_and_close_session_optimistically(fresh);
      return detail::stored_or(s, *current, answer);
    }
    in.active_connect_attempts.erase(*current);
    if (via != Via::Reconnect) in.closing_session_ids.erase(fresh);
    if (fresh != *current) {
      in.closing_session_ids.erase(fresh);
      sync.remap_ephemeral_session_state(*current, fresh);
      s.pty_router()->remap_sink(*current, fresh);
      if (s.on_session_id_remapped) s.on_session_id_remapped(*current, fresh);
      sync.replace_session_id_in_tabs(*current, fresh, answer.host_name);
      s.sessions.modify([&](auto& map) { map.erase(*current); });
      in.applied_state_seq.erase(*current);
      // The daemon session the reopen replaced goes in the background.
      if (via == Via::ReopenReplacing && fresh != w)
        rt::spawn(s.background().executor(), close_in_background(s.transport_handle(), w));
    }
    sync.apply_authoritative_session_snapshot(answer);
    return detail::stored_or(s, fresh, answer);
  };
  auto mark_failed = [&](SessionInfo& info, const AppStore::ErrorText& text) {
    sync.refresh_host_metadata(info);
    info.state = SessionState::Error;
    info.stage = "failed";
    info.error_code = text.code;
    info.error_message = text.message;
  };
  // Rule B: the session shows the failure, the caller gets the error.
  auto fail_daemon_road = [&](std::exception_ptr error, bool peer_reopen) -> SessionInfo {
    const auto current = sync.active_session_id_for_attempt(run.attempt);
    if (!current) return stored_or_disconnected(w);
    in.active_connect_attempts.erase(*current);
    const auto text = AppStore::extract_error_code_and_message(error);
    if (still_wanted(*current) && s.sessions->contains(*current))
      s.sessions.modify([&](auto& map) { mark_failed(map[*current], text); });
    if (peer_reopen && s.last_error.get() != text.message) s.last_error.set(text.message);
    std::rethrow_exception(error);
  };

  if (w >= local_terminal::kPendingSessionIdBase) {
    // ---- a placeholder or a failed session: opened afresh ----
    auto it = s.sessions->find(w);
    if (it == s.sessions->end()) {
      in.active_connect_attempts.erase(w);
      throw not_found("Session " + std::to_string(w) + " not found");
    }
    run.host_addr_fallback = it->second.host_addr ? it->second.host_addr : run.snapshot.host_addr;
    mark_connecting(w, SessionState::Connecting);
    const SessionInfo prepared = s.sessions->at(w);
    Via via = Via::Reopen;
    std::optional<asio::awaitable<SessionInfo>> request;
    if (side.ephemeral_brisle_specs.contains(w)) {
      request = reopen_peer(w, prepared.external_badge);
    } else if (prepared.is_ephemeral || side.ephemeral_ssh_specs.contains(w)) {
      request = reopen_ssh(w, prepared.external_badge);
    } else {
      via = Via::Open;
      request = open_host(prepared.host_id);
    }
    auto [answer, error] = co_await detail::capture(std::move(*request));
    if (answer) co_return complete(std::move(*answer), via, false);
    // Rule A: the failure is shown, not thrown.
    const auto current = sync.active_session_id_for_attempt(run.attempt);
    if (!current) co_return detail::stored_or(s, w, prepared);
    in.active_connect_attempts.erase(*current);
    const auto text = AppStore::extract_error_code_and_message(error);
    if (still_wanted(*current) && s.sessions->contains(*current)) {
      s.sessions.modify([&](auto& map) { mark_failed(map[*current], text); });
      co_return s.sessions->at(*current);
    }
    SessionInfo failed = prepared;
    mark_failed(failed, text);
    co_return failed;
  }

  // ---- a daemon session ----
  mark_connecting(w, SessionState::Reconnecting);
  if (auto it = s.sessions->find(w); it != s.sessions->end()) {
    run.host_id_fallback = it->second.host_id;
    run.host_addr_fallback = it->second.host_addr;
    run.badge_fallback = it->second.external_badge;
  }
  if (run.host_id_fallback.empty()) run.host_id_fallback = run.snapshot.host_id;
  if (!run.host_addr_fallback) run.host_addr_fallback = run.snapshot.host_addr;
  if (!run.badge_fallback) run.badge_fallback = run.snapshot.badge;

  const bool overrides = run.request.password_override || run.request.username_override;
  if (side.ephemeral_brisle_specs.contains(w) || (overrides && side.ephemeral_ssh_specs.contains(w))) {
    const bool peer = side.ephemeral_brisle_specs.contains(w);
    auto reopen = peer ? reopen_peer(w, run.badge_fallback) : reopen_ssh(w, run.badge_fallback);
    auto [answer, error] = co_await detail::capture(std::move(reopen));
    if (answer) co_return complete(std::move(*answer), Via::ReopenReplacing, true);
    co_return fail_daemon_road(error, peer);
  }

  JsonValue params = JsonValue::object();
  params["session_id"] = w;
  params["async_connect"] = true;
  auto reconnect =
      s.transport().call<SessionInfo>(std::string(methods::kSessionsReconnect), std::move(params), kReconnectTimeout);
  auto [answer, error] = co_await detail::capture(std::move(reconnect));
  if (answer) co_return complete(std::move(*answer), Via::Reconnect, false);

  // The daemon no longer knows the session (a restart, an eviction): open it afresh.
  bool unknown = false;
  try {
    std::rethrow_exception(error);
  } catch (const RpcCallError& e) {
    unknown = e.error().code == protocol::rpc_code(TovanErrorCode::SessionNotFound);
  } catch (...) {
  }
  if (!unknown) co_return fail_daemon_road(error, false);

  const auto current = sync.active_session_id_for_attempt(run.attempt);
  if (!current) co_return stored_or_disconnected(w);
  const auto record = s.sessions->find(*current);
  const bool unsaved = (record != s.sessions->end() && record->second.is_ephemeral) ||
                       side.ephemeral_ssh_specs.contains(*current) || side.ephemeral_brisle_specs.contains(*current);
  if ((!unsaved && record == s.sessions->end() && run.host_id_fallback.empty()) || !still_wanted(*current)) {
    in.active_connect_attempts.erase(*current);
    std::rethrow_exception(error);
  }
  const std::uint32_t now = *current;
  std::optional<std::string> badge =
      record != s.sessions->end() && record->second.external_badge ? record->second.external_badge : run.snapshot.badge;
  std::string host_id = record != s.sessions->end() ? record->second.host_id : run.host_id_fallback;
  Via via = Via::Reopen;
  std::optional<asio::awaitable<SessionInfo>> request;
  if (unsaved && side.ephemeral_brisle_specs.contains(now)) {
    request = reopen_peer(now, badge);
  } else if (unsaved && side.ephemeral_ssh_specs.contains(now)) {
    request = reopen_ssh(now, badge);
  } else {
    via = Via::Open;
    request = open_host(host_id);
  }
  auto [fresh, failure] = co_await detail::capture(std::move(*request));
  if (fresh) co_return complete(std::move(*fresh), via, false);
  co_return fail_daemon_road(failure, false);
}

// ---- reopening unsaved sessions ----

asio::awaitable<SessionInfo> SessionReconnect::reopen_ephemeral_ssh_session(
    std::uint32_t from, std::uint16_t cols, std::uint16_t rows, std::optional<SecretString> password_override,
    std::optional<std::string> username_override, std::optional<std::string> fallback_badge,
    std::optional<std::string> fallback_host_addr) {
  auto& side = store_.internals().side;
  auto spec_it = side.ephemeral_ssh_specs.find(from);
  if (spec_it == side.ephemeral_ssh_specs.end())
    throw not_found("Ephemeral SSH spec for session " + std::to_string(from) + " not found");
  if (username_override && !username_override->empty())
    spec_it->second.username = validate_username(*username_override);
  const EphemeralSshLaunchSpec spec = spec_it->second;

  std::optional<CredentialSecret> secret;
  if (auto it = side.ephemeral_credentials.find(from); it != side.ephemeral_credentials.end()) secret = it->second;
  if (password_override && !password_override->empty()) {
    if (!secret) secret.emplace();
    secret->password = *password_override;
    side.ephemeral_credentials.insert_or_assign(from, *secret);
  }
  std::string badge = fallback_badge         ? *fallback_badge
                      : spec.badge_label     ? *spec.badge_label
                      : spec.open_sftp_panel ? "sftp://"
                                             : "ssh://";
  JsonValue params = store_.opening().build_ephemeral_ssh_open_params(spec, secret, badge, cols, rows);
  SessionInfo answer = co_await store_.transport().call<SessionInfo>(std::string(methods::kSessionsOpenEphemeral),
                                                                     std::move(params), kOpenEphemeralTimeout);
  answer.is_ephemeral = true;
  if (!answer.external_badge) answer.external_badge = badge;
  if (!answer.host_addr) answer.host_addr = fallback_host_addr ? *fallback_host_addr : ssh_spec_address(spec);
  co_return answer;
}

asio::awaitable<SessionInfo> SessionReconnect::reopen_ephemeral_brisle_session(
    std::uint32_t from, std::uint16_t cols, std::uint16_t rows, std::optional<SecretString> passcode_override,
    std::optional<std::string> fallback_badge, std::optional<std::string> fallback_host_addr) {
  auto& side = store_.internals().side;
  auto spec_it = side.ephemeral_brisle_specs.find(from);
  if (spec_it == side.ephemeral_brisle_specs.end())
    throw not_found("Ephemeral Brisle spec for session " + std::to_string(from) + " not found");
  std::optional<CredentialSecret> secret;
  if (auto it = side.ephemeral_credentials.find(from); it != side.ephemeral_credentials.end()) secret = it->second;

  if (spec_it->second.target_kind == BrisleTargetKind::EphemeralCode) {
    // The code was used up by the first connection: only a new one reconnects.
    std::optional<SecretString> code;
    if (passcode_override) {
      try {
        code = launch::validate_brisle_ephemeral_code(passcode_override->view());
      } catch (const std::exception&) {
      }
    }
    if (!code) {
      const std::string message = consumed_blind_code_reconnect_message();
      store_.last_error.set(message);
      throw RpcCallError(RpcError::from_code(TovanErrorCode::AuthFailed, message));
    }
    spec_it->second.ephemeral_code = std::move(*code);
  } else if (passcode_override && !passcode_override->empty()) {
    if (!secret) secret.emplace();
    secret->brisle_passcode = *passcode_override;
    side.ephemeral_credentials.insert_or_assign(from, *secret);
  }
  const EphemeralBrisleLaunchSpec spec = spec_it->second;
  const std::string badge = fallback_badge ? *fallback_badge : spec.badge_label ? *spec.badge_label : "Brisle";
  JsonValue params = store_.opening().build_brisle_quick_connect_params(spec, secret, badge, cols, rows);
  SessionInfo answer = co_await store_.opening().call_brisle_quick_connect_or_ephemeral_open(std::move(params));
  answer.is_ephemeral = true;
  answer.protocol = HostProtocol::Brisle;
  if (!answer.external_badge) answer.external_badge = badge;
  if (!answer.host_addr) answer.host_addr = fallback_host_addr;
  co_return answer;
}

}  // namespace quarrin::app
