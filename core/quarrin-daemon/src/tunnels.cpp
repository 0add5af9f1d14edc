// The tunnel engine inside the daemon core.
#include "quarrin/daemon/tunnels.hpp"

#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/tunnels.hpp"

namespace quarrin::daemon {
namespace {

// Puts two managers from the ssh library behind the daemon's own engine interfaces, one for port
// forwards and one for RDP tunnels. Both adapters sit in an unnamed namespace, so other code gets
// them through the two factory functions at the end and holds them by interface pointer. A call
// goes straight to the manager the adapter owns, and its result or exception comes straight back.
// The exception to this is `start_if_stopped`, which turns the manager's answer, or an SSH error,
// into an outcome value.
class Forwards final : public PortForwardEngine {
 public:
  Forwards(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub, std::shared_ptr<ssh::HostKeyVerifier> verifier,
           std::shared_ptr<ssh::CustomStreamConnector> connector)
      : manager_(ex, std::move(hub), std::move(verifier), ssh::PortForwardConfig{}, std::move(connector)) {}

  rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> subscribe() override { return manager_.subscribe(); }

  // Three endings come back as a value: a status from the manager means Started, an empty one
  // LeftAlone, and an `SshException` Failed with its text in `error`. A caller going through many
  // rules can thus go on after one fails without a try block of its own.
  rt::awaitable<ForwardStartOutcome> start_if_stopped(protocol::PortForward rule,
                                                      std::vector<protocol::Host> jump_chain) override {
    ForwardStartOutcome outcome;
    try {
      auto status = co_await manager_.start_if_stopped(std::move(rule), std::move(jump_chain));
      // The kind is read from `status` before the next line moves it away.
      outcome.kind = status ? ForwardStartOutcome::Kind::Started : ForwardStartOutcome::Kind::LeftAlone;
      outcome.status = std::move(status);
    } catch (const ssh::SshException& e) {
      // Only SSH errors become an outcome; another type of exception still reaches whoever awaits.
      // `status` keeps its default here, as the throw comes before it is assigned.
      outcome.kind = ForwardStartOutcome::Kind::Failed;
      outcome.error = e.error().to_string();
    }
    co_return outcome;
  }

  rt::awaitable<void> stop_all() override { co_await manager_.stop_all(); }
  std::vector<protocol::PortForwardRuntimeStatus> list_statuses(std::optional<std::string> host_id) override {
    return manager_.list_statuses(std::move(host_id));
  }
  bool has_entry(const std::string& rule_id) override { return manager_.has_entry(rule_id); }
  // The strings are taken by value because a coroutine keeps its parameters in its own frame: the
  // caller's may be gone by the time this resumes. The plain calls can take references, as they
  // are done when they return.
  rt::awaitable<protocol::PortForwardRuntimeStatus> stop(std::string rule_id,
                                                         std::optional<std::string> host_hint) override {
    co_return co_await manager_.stop(std::move(rule_id), std::move(host_hint));
  }
  rt::awaitable<void> stop_for_host(std::string host_id) override {
    co_await manager_.stop_for_host(std::move(host_id));
  }
  std::vector<std::string> active_host_ids_referencing(const std::string& host_id) override {
    return manager_.active_host_ids_referencing(host_id);
  }
  void update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain) override {
    manager_.update_host_jump_chain(host_id, std::move(chain));
  }
  // Unlike `start_if_stopped`, an `SshException` is not caught here and reaches the caller.
  rt::awaitable<protocol::PortForwardRuntimeStatus> start(protocol::PortForward rule,
                                                          std::vector<protocol::Host> jump_chain) override {
    co_return co_await manager_.start(std::move(rule), std::move(jump_chain));
  }
  rt::awaitable<std::size_t> probe_all() override { co_return co_await manager_.probe_all(); }

 private:
  // Held by value and reached through `this` in the coroutines, so the engine must outlive every
  // awaitable it has handed out.
  ssh::PortForwardManager manager_;
};

class Tunnels final : public RdpTunnelEngine {
 public:
  Tunnels(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub, std::shared_ptr<ssh::HostKeyVerifier> verifier,
          std::shared_ptr<ssh::CustomStreamConnector> connector)
      : manager_(ex, std::move(hub), std::move(verifier), ssh::RdpTunnelConfig{}) {
    // A null connector leaves the manager as it was built; `Forwards` instead hands its connector
    // to the manager's constructor, null or not.
    if (connector) manager_.with_custom_connector(std::move(connector));
  }

  rt::awaitable<void> close_all() override { co_await manager_.close_all(); }
  std::vector<protocol::RdpTunnelInfo> list_tunnels() override { return manager_.list_tunnels(); }
  rt::awaitable<void> close_for_host(std::string host_id) override {
    co_await manager_.close_for_host(std::move(host_id));
  }
  rt::awaitable<protocol::RdpTunnelInfo> open_tunnel(std::vector<protocol::Host> chain) override {
    co_return co_await manager_.open_tunnel(std::move(chain));
  }
  rt::awaitable<bool> close_tunnel(std::string tunnel_id) override {
    co_return co_await manager_.close_tunnel(std::move(tunnel_id));
  }
  rt::awaitable<std::size_t> probe_all() override { co_return co_await manager_.probe_all(); }

 private:
  ssh::RdpTunnelManager manager_;
};

}  // namespace

// Each call builds a new engine with its own manager, so a rule started through one engine is not
// an entry of another.
std::shared_ptr<PortForwardEngine> make_port_forward_engine(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub,
                                                            std::shared_ptr<ssh::HostKeyVerifier> verifier,
                                                            std::shared_ptr<ssh::CustomStreamConnector> connector) {
  return std::make_shared<Forwards>(ex, std::move(hub), std::move(verifier), std::move(connector));
}

std::shared_ptr<RdpTunnelEngine> make_rdp_tunnel_engine(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub,
                                                        std::shared_ptr<ssh::HostKeyVerifier> verifier,
                                                        std::shared_ptr<ssh::CustomStreamConnector> connector) {
  return std::make_shared<Tunnels>(ex, std::move(hub), std::move(verifier), std::move(connector));
}

}  // namespace quarrin::daemon
