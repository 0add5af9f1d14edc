#pragma once
// What the tunnel tests share: the engine against a fixture sshd, real helper programs (an HTTP
// server, socat, proxies), curl as the client, and waiting for statuses.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/tunnels.hpp"
#include "support/hop_support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::ssh::testing {

using namespace std::chrono_literals;

inline constexpr auto kPatience = std::chrono::seconds(30);

struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
};

// Waits until `done` holds; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience);

// A Python HTTP server on loopback serving a directory with one file, `payload`.
class HttpServer {
 public:
  explicit HttpServer(std::string bind = "127.0.0.1", std::size_t payload_size = 4096);
  std::uint16_t port() const noexcept { return port_; }
  const std::string& payload() const noexcept { return payload_; }
  std::string url_host() const { return bind_.find(':') == std::string::npos ? bind_ : "[" + bind_ + "]"; }

 private:
  TempDir dir_;
  std::string bind_;
  std::uint16_t port_;
  std::string payload_;
  // The server's log, in a folder of its own so that the listing shows only the payload; declared
  // before the server, which therefore stops before its log goes.
  TempDir log_dir_;
  std::unique_ptr<ChildProcess> process_;
};

// socat echoing every connection back (cat per connection) on 127.0.0.1.
class EchoServer {
 public:
  EchoServer();
  std::uint16_t port() const noexcept { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
};

// Runs a command line through the shell: its exit status and standard output.
struct Ran {
  int status = -1;
  std::string out;
};
Ran run_shell(const std::string& command);
// curl -s with `args`; its output.
Ran curl(const std::string& args);
// The address of the test HTTP server's payload at `host`:`port`.
inline std::string payload_url(std::uint16_t port, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port) + "/payload.txt";
}

// Connects a blocking TCP socket to address:port; -1 on failure.
int connect_tcp(const std::string& address, std::uint16_t port);
// Reads until the end of the stream or `limit`; nullopt when the limit came first.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit = kPatience);

// Enough descriptors for hundreds of held connections.
void raise_fd_limit();

// The engine's pieces against a fixture sshd: credentials for its user, a verifier that
// accepts and records its key.
struct EngineEnv {
  rt::Runtime runtime;
  std::shared_ptr<TestCredentials> credentials = TestCredentials::with_password(Sshd::password());
  std::shared_ptr<TestApprover> approver = std::make_shared<TestApprover>();
  std::shared_ptr<KnownHostsVerifier> verifier =
      std::make_shared<KnownHostsVerifier>(KnownHostsStore::in_memory(), approver);
  EngineEnv();
  template <class T>
  T run(rt::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  void run(rt::awaitable<void> body) { runtime.block_on(std::move(body)); }
};

// Statuses as the engine sends them, collected from a receiver.
class StatusLog {
 public:
  explicit StatusLog(rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> rx) : rx_(std::move(rx)) {}
  // Takes what has arrived.
  void drain();
  // Waits until some status of `id` satisfies `pred`; that status.
  std::optional<protocol::PortForwardRuntimeStatus> wait_for(
      const std::string& id, const std::function<bool(const protocol::PortForwardRuntimeStatus&)>& pred,
      std::chrono::milliseconds limit = kPatience);
  std::vector<protocol::PortForwardRuntimeStatus> all() {
    drain();
    return seen_;
  }

 private:
  rt::broadcast::Receiver<protocol::PortForwardRuntimeStatus> rx_;
  std::vector<protocol::PortForwardRuntimeStatus> seen_;
  std::size_t checked_ = 0;
};

// A peer that reaches targets over plain TCP from this machine, as the peer bridge would from
// the peer's; it counts the streams it opened and the sessions it was asked to warm.
class TcpPeer final : public CustomStreamConnector {
 public:
  std::atomic<int> opened{0};
  std::atomic<int> warmed{0};
  rt::awaitable<std::unique_ptr<AsyncStream>> open_stream(std::optional<std::string> proxy_ref, std::string host,
                                                          std::uint16_t port, const protocol::Host& host_record,
                                                          rt::CancellationToken cancel, StageSink on_stage) override;
  rt::awaitable<void> warm_host_session(const protocol::Host&, rt::CancellationToken) override {
    ++warmed;
    co_return;
  }
};

protocol::PortForward local_rule(std::string id, std::uint16_t bind_port, std::uint16_t target_port,
                                 std::string target_host = "127.0.0.1");
protocol::PortForward dynamic_rule(std::string id, std::uint16_t bind_port);
protocol::PortForward remote_rule(std::string id, std::uint16_t bind_port, std::uint16_t target_port);

}  // namespace quarrin::ssh::testing
