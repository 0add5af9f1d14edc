// Reconnecting a registered SSH session in real time: coming back after the session's server
// process was killed, and the real waits against a server that hangs up at once. The schedule,
// the failures that end a reconnect at once and a cancel during a wait are every kind's
// (session_kinds_test.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "manager_support.hpp"
#include "quarrin/runtime/task.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using namespace std::chrono_literals;
using protocol::Host;
using protocol::SessionOwner;
using protocol::SessionState;

namespace {

// A TCP listener on 127.0.0.1 that accepts and at once closes every connection, noting when.
class SlammingListener {
 public:
  SlammingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listener");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
          std::lock_guard lock(mu_);
          accepted_.push_back(rt::Clock::now());
        }
        ::close(c);
      }
    });
  }
  ~SlammingListener() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<rt::Clock::time_point> accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<rt::Clock::time_point> accepted_;
  std::thread thread_;
};

TEST(SessionReconnect, AfterTheServerProcessWasKilledInRealTime) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionManagerConfig config = test_config();
  config.reconnect_base_delay = std::chrono::milliseconds(150);
  config.max_reconnect_attempts = 3;
  RegistryEnv env(config, /*real_time=*/true);
  auto& r = *env.registry;
  auto control = r.subscribe_control();
  const auto s = env.open({fixture_host(sshd)});

  sshd.kill_connections(SIGKILL);
  ASSERT_TRUE(env.run(next_state(control, s.session_id, in_state(SessionState::Disconnected), 30s)));
  const auto info = r.reconnect_session_async(s.session_id, std::nullopt);
  EXPECT_EQ(info.session_id, s.session_id);
  auto back = env.run(next_state(control, s.session_id, in_state(SessionState::Connected), 30s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, "reconnected");

  // Against a server that hangs up at once, the real waits are 150 and then 300 ms.
  SlammingListener slam;
  Host broken = fixture_host(sshd);
  broken.port = slam.port();
  std::vector<Host> chain{broken};
  auto e = error_of([&] { env.run(r.reconnect_session_with_chain(s.session_id, chain)); });
  ASSERT_TRUE(e);
  const auto at = slam.accepted();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 150ms);
  EXPECT_GE(at[2] - at[1], 300ms);
  EXPECT_LT(at[2] - at[0], 20s);
}

}  // namespace
