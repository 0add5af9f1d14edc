// The session registry inside the daemon core: how it is built, how the operator confirms
// server host keys through the attached application, and the SessionEngine view of it.
#include "quarrin/daemon/sessions.hpp"

#include "quarrin/base/log.hpp"
#include "quarrin/daemon/error.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/host_key_rpc.hpp"
#include "quarrin/ssh/manager.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

namespace {

// Puts a host key question to the attached application as a reverse RPC and waits for the answer
// up to a time limit. It fails closed: an error, a missing result or an answer that is not an
// acceptance all count as refusal. The hub is used without a null check, so it has to be there.
class HubHostKeyApprover final : public ssh::HostKeyApprover {
 public:
  explicit HubHostKeyApprover(std::shared_ptr<GuiHub> hub) : hub_(std::move(hub)) {}

  rt::awaitable<bool> approve_host_key(ssh::HostKeyQuestion question) override {
    json::Value params = ssh::host_key_confirm_params(question);
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(ssh::kHostKeyConfirmTimeLimit);
    ReverseRpcResult outcome =
        co_await hub_->send_reverse_rpc(std::string(ssh::kHostKeyConfirmMethod), std::move(params), limit);
    // The call itself failed, so there is no response to read. It becomes a plain refusal with the
    // cause in the log, not an exception for the SSH side.
    if (auto* error = std::get_if<ReverseRpcError>(&outcome)) {
      detail::sessions_log()->info("host key of {}:{} refused: {}", question.host, question.port, error->to_string());
      co_return false;
    }
    const auto& response = std::get<protocol::RpcResponse>(outcome);
    // Evaluated left to right, so the result is dereferenced only once it is known to exist. A
    // response carrying an error is a refusal even if it also has a result.
    const bool accepted = !response.error && response.result && ssh::host_key_confirm_accepted(*response.result);
    if (!accepted)
      detail::sessions_log()->info("host key of {}:{} refused by the operator", question.host, question.port);
    co_return accepted;
  }

 private:
  std::shared_ptr<GuiHub> hub_;
};

// Reduces an SSH error to the three kinds the daemon tells apart. SessionNotFound becomes
// NotFound, Disconnected stays itself, and any other kind ends as Other, with the SSH wording kept
// in the text.
SessionActionError action_error(const ssh::SshError& error) {
  using K = ssh::SshError::Kind;
  SessionActionError out;
  out.kind = error.kind() == K::SessionNotFound ? SessionActionError::Kind::NotFound
             : error.kind() == K::Disconnected  ? SessionActionError::Kind::Disconnected
                                                : SessionActionError::Kind::Other;
  out.text = error.to_string();
  return out;
}

// Presents the SSH session registry as a SessionEngine. The input and resize calls turn
// SshException into a returned SessionActionError, so callers must look at the result; most other
// calls forward directly and let exceptions through.
class RegistryEngine final : public SessionEngine {
 public:
  explicit RegistryEngine(std::shared_ptr<ssh::SessionManager> registry) : registry_(std::move(registry)) {}

  rt::awaitable<std::optional<SessionActionError>> send_pty_input_bytes(std::uint32_t session_id,
                                                                        protocol::Bytes bytes) override {
    // Stays empty on success, so an empty optional means the registry accepted the call without an
    // SshException.
    std::optional<SessionActionError> failure;
    try {
      // `bytes` is a by-value parameter kept in the coroutine frame, so the view stays valid while
      // this is suspended.
      co_await registry_->send_pty_input(session_id, bytes.view());
    } catch (const ssh::SshException& e) {
      failure = action_error(e.error());
    }
    co_return failure;
  }

  // The variant that does not suspend: the caller's bytes need to live only as long as the call.
  // After an SshException `taken` keeps its initial value and `error` is set, so check the error
  // first.
  PtyInputHandOff try_send_pty_input_bytes(std::uint32_t session_id, std::string_view bytes) override {
    PtyInputHandOff out;
    try {
      out.taken = registry_->try_send_pty_input(session_id, bytes);
    } catch (const ssh::SshException& e) {
      out.error = action_error(e.error());
    }
    return out;
  }

  rt::awaitable<std::optional<SessionActionError>> resize_pty(std::uint32_t session_id, std::uint16_t cols,
                                                              std::uint16_t rows) override {
    // Same convention as send_pty_input_bytes: empty on success, the mapped error otherwise.
    std::optional<SessionActionError> failure;
    try {
      co_await registry_->resize(session_id, cols, rows);
    } catch (const ssh::SshException& e) {
      failure = action_error(e.error());
    }
    co_return failure;
  }

  std::optional<std::uint64_t> pty_input_taken(std::uint32_t session_id) override {
    try {
      // The registry having no progress for the session and the registry throwing SshException
      // give the same empty answer, so a caller cannot tell them apart.
      if (auto progress = registry_->pty_input_progress(session_id)) return progress->taken;
    } catch (const ssh::SshException&) {
    }
    return std::nullopt;
  }

  void end_stalled_input(std::uint32_t session_id, text::PersonText reason) override {
    registry_->end_stalled_input(session_id, std::move(reason));
  }

  std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) override {
    return registry_->get_session_info(session_id);
  }
  std::vector<protocol::SessionInfo> list_sessions() override { return registry_->list_sessions(); }
  SessionEventReceiver subscribe_control() override { return registry_->subscribe_control(); }
  ssh::PtyHookHandle add_pty_hook(ssh::PtyOutputHook hook) override { return registry_->add_pty_hook(std::move(hook)); }
  rt::awaitable<void> close_all() override { co_await registry_->close_all(); }
  // Completes when the registry's own call does; what that call returns is dropped.
  rt::awaitable<void> learn_remote_shell(std::uint32_t session_id) override {
    (void)co_await registry_->learn_remote_shell(session_id);
  }

 private:
  std::shared_ptr<ssh::SessionManager> registry_;
};

}  // namespace

std::shared_ptr<ssh::HostKeyApprover> make_hub_host_key_approver(std::shared_ptr<GuiHub> hub) {
  return std::make_shared<HubHostKeyApprover>(std::move(hub));
}

std::shared_ptr<ssh::HostKeyVerifier> make_host_key_verifier(std::shared_ptr<GuiHub> hub,
                                                             const std::filesystem::path& data_dir) {
  std::shared_ptr<ssh::KnownHostsStore> known_hosts;
  // Only the opening of the known-hosts file is covered. Whatever std::exception it throws leaves
  // as a DaemonError, so the caller has one error type to handle and gets no verifier without its
  // store.
  try {
    known_hosts = ssh::KnownHostsStore::open(data_dir / ssh::KnownHostsStore::kFileName);
  } catch (const std::exception& e) {
    throw DaemonError::ssh(e.what());
  }
  // The verifier receives both halves: the store of known keys and the approver that reaches the
  // operator through the hub.
  return std::make_shared<ssh::KnownHostsVerifier>(std::move(known_hosts), make_hub_host_key_approver(std::move(hub)));
}

std::shared_ptr<ssh::SessionManager> make_session_manager(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub,
                                                          std::shared_ptr<ssh::HostKeyVerifier> verifier,
                                                          const std::filesystem::path& logs_dir) {
  // The caller chooses only the log directory; the time limits, event capacity and reconnect
  // settings are fixed here for every session manager built this way.
  ssh::SessionManagerConfig config;
  config.log_dir = logs_dir;
  config.connect_timeout = std::chrono::seconds(15);
  config.event_capacity = 4096;
  // Reconnecting starts from a base delay of half a second, with the attempts capped at five by
  // the next line.
  config.reconnect_base_delay = std::chrono::milliseconds(500);
  config.max_reconnect_attempts = 5;
  return std::make_shared<ssh::SessionManager>(ex, std::move(hub), std::move(verifier), config);
}

// The engine shares ownership of the registry, so the registry lives at least as long as the
// engine.
std::shared_ptr<SessionEngine> make_session_engine(std::shared_ptr<ssh::SessionManager> registry) {
  return std::make_shared<RegistryEngine>(std::move(registry));
}

}  // namespace quarrin::daemon
