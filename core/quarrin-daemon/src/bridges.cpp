#include "quarrin/daemon/bridges.hpp"

#include <boost/asio/this_coro.hpp>
#include <map>

#include "quarrin/base/log.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/race.hpp"
#include "shutdown_flag.hpp"
#include "loggers.hpp"
#include "rpc/internal.hpp"

namespace quarrin::daemon {

namespace {

using protocol::FrameType;
using EventResult = rt::RecvResult<SessionEvent>;

template <class T>
rt::awaitable<void> recv_into(rt::broadcast::Receiver<T>* rx, std::optional<rt::RecvResult<T>>* out) {
  auto r = co_await rx->recv();
  out->emplace(std::move(r));
}

void forward_pty_output(GuiHub& hub, std::uint32_t session_id, const protocol::Bytes& data) {
  hub.broadcast_frame_nonblocking(Frame::make(FrameType::PtyOutput, session_id, data));
}

// ---- session event bridge ------------------------------------------------------------------

// Control events come through the task; terminal output goes to the applications from the hook,
// where the session publishes it (on its hop thread): the broadcast never waits, and no task is
// woken per chunk of output.
struct SessionBridge {
  SessionEventReceiver control;
  ssh::PtyHookHandle pty_hook;
  std::shared_ptr<SessionEngine> sessions;
  std::shared_ptr<GuiHub> hub;
};

rt::awaitable<void> publish_control(SessionBridge& b, SessionEvent event) {
  namespace ev = protocol::events;
  if (auto* out = std::get_if<SessionEvent::PtyOutput>(&event.value)) {
    forward_pty_output(*b.hub, out->session_id, out->data);
  } else if (auto* state = std::get_if<SessionEvent::StateChanged>(&event.value)) {
    const bool ended =
        state->state == protocol::SessionState::Disconnected || state->state == protocol::SessionState::Error;
    if (ended && !b.sessions->get_session_info(state->session_id)) {
      b.hub->cleanup_session_ephemeral_credentials(state->session_id);
    }
    co_await b.hub->broadcast_record(std::string(ev::kSessionStateChanged), state->session_id, *state);
  } else if (auto* cwd = std::get_if<SessionEvent::CwdChanged>(&event.value)) {
    co_await b.hub->broadcast_record(std::string(ev::kSessionCwdChanged), cwd->session_id, *cwd);
  } else if (auto* activity = std::get_if<SessionEvent::McpActivity>(&event.value)) {
    co_await b.hub->broadcast_record(std::string(ev::kSessionMcpActivity), activity->session_id, *activity);
  } else if (auto* progress = std::get_if<SessionEvent::SftpTransferProgress>(&event.value)) {
    co_await b.hub->broadcast_record(std::string(ev::kSftpTransferProgress), progress->session_id, *progress);
  } else if (auto* input = std::get_if<SessionEvent::InputProgress>(&event.value)) {
    co_await b.hub->broadcast_event(std::string(ev::kSessionInputProgress), input->session_id,
                                    rpc::input_progress_json(input->session_id, input->progress));
  }
}

// Holds the engine for as long as the remote side takes to answer.
rt::awaitable<void> learn_remote_shell(std::shared_ptr<SessionEngine> sessions, std::uint32_t session_id) {
  co_await sessions->learn_remote_shell(session_id);
}

rt::awaitable<void> run_session_bridge(SessionBridge b, ShutdownReceiver shutdown) {
  for (;;) {
    if (shutdown.borrow()) co_return;
    std::optional<EventResult> got;
    {
      EventResult r = b.control.try_recv();
      if (!r.is_empty()) got.emplace(std::move(r));
    }
    if (!got) {
      auto stop = detail::until_shutdown(shutdown);
      auto next = recv_into(&b.control, &got);
      const std::size_t first = co_await rt::first_of(std::move(stop), std::move(next));
      if (first == 0) co_return;
    }
    if (got->is_lagged()) {
      detail::gui_hub_log()->warn("control event stream lagged skipped={}", got->lagged());
    } else if (got->is_closed()) {
      co_return;
    } else if (got->has_value()) {
      // A session that has just connected: its login shell is learned in the background, so
      // that the policy rates its commands by that shell's rules.
      if (const auto* state = std::get_if<SessionEvent::StateChanged>(&got->value().value);
          state && state->state == protocol::SessionState::Connected) {
        rt::spawn(co_await boost::asio::this_coro::executor, learn_remote_shell(b.sessions, state->session_id))
            .detach();
      }
      co_await publish_control(b, std::move(*got).value());
    }
  }
}

// ---- port-forward event bridge -------------------------------------------------------------

rt::awaitable<void> run_port_forward_bridge(rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> statuses,
                                            std::shared_ptr<GuiHub> hub, ShutdownReceiver shutdown) {
  using StatusResult = rt::RecvResult<protocol::PortForwardRuntimeStatus>;
  for (;;) {
    if (shutdown.borrow()) co_return;
    std::optional<StatusResult> got;
    {
      StatusResult r = statuses.try_recv();
      if (!r.is_empty()) got.emplace(std::move(r));
    }
    if (!got) {
      auto stop = detail::until_shutdown(shutdown);
      auto next = recv_into(&statuses, &got);
      const std::size_t first = co_await rt::first_of(std::move(stop), std::move(next));
      if (first == 0) co_return;
    }
    if (got->is_lagged()) {
      detail::gui_hub_log()->warn("port forward event stream lagged skipped={}", got->lagged());
    } else if (got->is_closed()) {
      co_return;
    } else if (got->has_value()) {
      co_await hub->broadcast_record(std::string(protocol::events::kPortForwardStatusChanged), 0, got->value());
    }
  }
}

// ---- auto-start bridge ---------------------------------------------------------------------

struct AutoStartPlan {
  std::vector<protocol::PortForward> rules;
  std::vector<protocol::Host> jump_chain;
};

rt::awaitable<void> start_one_rule(std::shared_ptr<PortForwardEngine> port_forwards, protocol::PortForward rule,
                                   std::vector<protocol::Host> jump_chain, std::string host_id) {
  const std::string rule_id = rule.id;
  std::string error;
  try {
    ForwardStartOutcome outcome = co_await port_forwards->start_if_stopped(std::move(rule), std::move(jump_chain));
    if (outcome.kind == ForwardStartOutcome::Kind::Failed) error = std::move(outcome.error);
  } catch (const std::exception& e) {
    error = e.what();
    if (error.empty()) error = "start failed";
  }
  if (!error.empty()) {
    detail::gui_hub_log()->warn("auto-start port forward failed rule_id={} host_id={} error={}", rule_id, host_id,
                                error);
  }
}

rt::awaitable<void> auto_start_host(storage::Storage store, std::shared_ptr<PortForwardEngine> port_forwards,
                                    std::string host_id) {
  auto plan_job = [store, host_id]() {
    AutoStartPlan plan;
    plan.rules = store.list_port_forwards(host_id);
    std::erase_if(plan.rules, [](const protocol::PortForward& r) { return !r.auto_start; });
    if (!plan.rules.empty()) plan.jump_chain = store.resolve_jump_chain(host_id);
    return plan;
  };
  AutoStartPlan plan;
  try {
    plan = co_await rt::spawn_blocking(std::move(plan_job));
  } catch (const std::exception&) {
    co_return;  // a store failure starts nothing; the next connect tries again
  }
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& rule : plan.rules) {
    rt::spawn(ex, start_one_rule(port_forwards, std::move(rule), plan.jump_chain, host_id)).detach();
  }
}

// Every auto_start rule of the store, each with its host's chain; rules of RDP hosts and of
// hosts whose chain cannot be read are left out.
rt::awaitable<void> auto_start_all(storage::Storage store, std::shared_ptr<PortForwardEngine> port_forwards) {
  auto plan_job = [store]() {
    std::vector<std::pair<protocol::PortForward, std::vector<protocol::Host>>> plan;
    std::map<std::string, std::vector<protocol::Host>> chains;
    for (auto& rule : store.list_port_forwards()) {
      if (!rule.auto_start) continue;
      auto it = chains.find(rule.host_id);
      if (it == chains.end()) {
        std::vector<protocol::Host> chain;
        try {
          chain = store.resolve_jump_chain(rule.host_id);
        } catch (const std::exception&) {
        }
        it = chains.emplace(rule.host_id, std::move(chain)).first;
      }
      if (it->second.empty() || it->second.back().protocol == protocol::HostProtocol::Rdp) continue;
      plan.emplace_back(std::move(rule), it->second);
    }
    return plan;
  };
  std::vector<std::pair<protocol::PortForward, std::vector<protocol::Host>>> plan;
  try {
    plan = co_await rt::spawn_blocking(std::move(plan_job));
  } catch (const std::exception& e) {
    detail::gui_hub_log()->warn("auto-start of saved port forwards skipped: the store could not be read error={}",
                                e.what());
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  for (auto& [rule, chain] : plan) {
    std::string host_id = rule.host_id;
    rt::spawn(ex, start_one_rule(port_forwards, std::move(rule), std::move(chain), std::move(host_id))).detach();
  }
}

rt::awaitable<void> run_auto_start_bridge(SessionEventReceiver control, std::shared_ptr<SessionEngine> sessions,
                                          std::shared_ptr<PortForwardEngine> port_forwards, storage::Storage store,
                                          ShutdownReceiver shutdown) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    if (shutdown.borrow()) co_return;
    std::optional<EventResult> got;
    {
      EventResult r = control.try_recv();
      if (!r.is_empty()) got.emplace(std::move(r));
    }
    if (!got) {
      auto stop = detail::until_shutdown(shutdown);
      auto next = recv_into(&control, &got);
      const std::size_t first = co_await rt::first_of(std::move(stop), std::move(next));
      if (first == 0) co_return;
    }
    if (got->is_lagged()) {
      detail::gui_hub_log()->warn("auto-start port forward watcher lagged skipped={}", got->lagged());
      continue;
    }
    if (got->is_closed()) co_return;
    const auto* state = std::get_if<SessionEvent::StateChanged>(&got->value().value);
    if (!state || state->state != protocol::SessionState::Connected) continue;
    std::optional<protocol::SessionInfo> info = sessions->get_session_info(state->session_id);
    if (!info || info->is_ephemeral || info->host_id.starts_with("__ephemeral_")) continue;
    rt::spawn(ex, auto_start_host(store, port_forwards, info->host_id)).detach();
  }
}

// ---- tunnel keys ---------------------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, optionally in the 8-4-4-4-12 grouping.
std::optional<TunnelKey> parse_uuid_digits(std::string_view text, bool hyphenated) {
  if (text.size() != (hyphenated ? 36u : 32u)) return std::nullopt;
  TunnelKey key{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    key[nibble / 2] = static_cast<std::uint8_t>(key[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return key;
}

std::optional<TunnelKey> parse_uuid_text(std::string_view text) {
  if (auto k = parse_uuid_digits(text, false)) return k;
  if (auto k = parse_uuid_digits(text, true)) return k;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return parse_uuid_digits(text.substr(1, 36), true);
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return parse_uuid_digits(text.substr(kUrn.size()), true);
  return std::nullopt;
}

}  // namespace

rt::JoinHandle<void> spawn_session_event_bridge(const rt::any_executor& ex, std::shared_ptr<SessionEngine> sessions,
                                                std::shared_ptr<GuiHub> hub, ShutdownReceiver shutdown) {
  auto forward = [hub](std::uint32_t session_id, const protocol::Bytes& data) {
    forward_pty_output(*hub, session_id, data);
  };
  SessionBridge bridge{sessions->subscribe_control(), sessions->add_pty_hook(std::move(forward)), sessions, hub};
  return rt::spawn(ex, run_session_bridge(std::move(bridge), std::move(shutdown)));
}

rt::JoinHandle<void> spawn_port_forward_event_bridge(const rt::any_executor& ex,
                                                     std::shared_ptr<PortForwardEngine> port_forwards,
                                                     std::shared_ptr<GuiHub> hub, ShutdownReceiver shutdown) {
  auto statuses = port_forwards->subscribe();
  return rt::spawn(ex, run_port_forward_bridge(std::move(statuses), std::move(hub), std::move(shutdown)));
}

rt::JoinHandle<void> spawn_auto_start_port_forwards_bridge(const rt::any_executor& ex,
                                                           std::shared_ptr<SessionEngine> sessions,
                                                           std::shared_ptr<PortForwardEngine> port_forwards,
                                                           storage::Storage store, ShutdownReceiver shutdown) {
  auto control = sessions->subscribe_control();
  return rt::spawn(ex, run_auto_start_bridge(std::move(control), std::move(sessions), std::move(port_forwards),
                                             std::move(store), std::move(shutdown)));
}

TunnelKey tunnel_id_to_uuid(std::string_view tunnel_id) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = tunnel_id.find_first_not_of(kSpace);
  std::string_view text;
  if (first != std::string_view::npos) {
    text = tunnel_id.substr(first, tunnel_id.find_last_not_of(kSpace) - first + 1);
  }
  if (auto key = parse_uuid_text(text)) return *key;
  if (text.size() >= 36) {
    if (auto key = parse_uuid_digits(text.substr(text.size() - 36), true)) return *key;
  }
  constexpr unsigned __int128 kBasis = 0xcbf29ce484222325ull;
  constexpr unsigned __int128 kPrime = 0x100000001b3ull;
  unsigned __int128 state = (kBasis << 64) | kBasis;
  for (unsigned char byte : text) {
    state ^= byte;
    state *= kPrime;
  }
  TunnelKey key{};
  for (int i = 15; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(state & 0xff);
    state >>= 8;
  }
  return key;
}

void start_auto_start_port_forwards(const rt::any_executor& ex, std::shared_ptr<PortForwardEngine> port_forwards,
                                    storage::Storage store) {
  rt::spawn(ex, auto_start_all(std::move(store), std::move(port_forwards))).detach();
}

}  // namespace quarrin::daemon
