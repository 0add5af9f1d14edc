// Reconnecting registered sessions: the backoff schedule (with a sleeper the test drives, and
// once in real time), failures that end a reconnect at once, cancellation during a wait, and
// coming back after the session's server process was killed.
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

// Opens a session and waits until the loss of its server shows.
std::uint32_t open_then_lose(RegistryEnv& env, Sshd& sshd) {
  auto control = env.registry->subscribe_control();
  const auto s = env.open({fixture_host(sshd)});
  sshd.stop();
  auto lost = env.run(next_state(control, s.session_id, in_state(SessionState::Disconnected), 30s));
  EXPECT_TRUE(lost) << "the session did not notice its server going away";
  return s.session_id;
}

TEST(SessionReconnect, FollowsTheBackoffScheduleAndMarksTheLastFailure) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = open_then_lose(env, sshd);
  const std::string uuid = r.get_session_info(id)->session_uuid;
  auto control = r.subscribe_control();

  // Waited for: five attempts against a closed port, waits of 500, 1000, 2000 and 4000 ms.
  auto e = error_of([&] { env.run(r.reconnect_session_with_chain(id, std::nullopt)); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(is_non_transient_reconnect_error(*e, false)) << e->to_string();
  EXPECT_EQ(env.sleeper->delays(), (std::vector<std::int64_t>{500, 1000, 2000, 4000}));
  auto info = *r.get_session_info(id);
  EXPECT_EQ(info.state, SessionState::Error);
  EXPECT_EQ(info.error_message, e->to_string());
  auto first = env.run(next_state(
      control, id, [](const StateEvent& ev) { return ev.message == "reconnecting"; }, 5s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, SessionState::Reconnecting);
  EXPECT_EQ(first->attempt, 1u);
  EXPECT_EQ(first->max_attempts, 5u);
  for (std::uint32_t n = 2; n <= 5; ++n) {
    auto announced = env.run(next_state(
        control, id, [](const StateEvent& ev) { return ev.message && ev.message->starts_with("reconnecting ("); }, 5s));
    ASSERT_TRUE(announced) << n;
    EXPECT_EQ(announced->message, fmt::format("reconnecting (attempt {}/5)", n));
    EXPECT_EQ(announced->attempt, n);
    EXPECT_EQ(announced->stage, "resolving");
  }

  // In the background: the snapshot before any network work, then the same schedule.
  control = r.subscribe_control();
  const auto started = r.reconnect_session_async(id, std::nullopt);
  EXPECT_EQ(started.state, SessionState::Reconnecting);
  EXPECT_EQ(started.attempt, 1u);
  EXPECT_EQ(started.max_attempts, 5u);
  EXPECT_EQ(started.stage, "resolving");
  EXPECT_EQ(started.error_code, std::nullopt);
  auto failed = env.run(next_state(control, id, in_state(SessionState::Error), 60s));
  ASSERT_TRUE(failed);
  EXPECT_EQ(env.sleeper->delays().size(), 8u);

  // The server back: the same session (id, UUID) connects again.
  sshd.restart();
  r.reconnect_session_async(id, std::nullopt);
  auto back = env.run(next_state(control, id, in_state(SessionState::Connected), 30s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, "reconnected");
  EXPECT_EQ(r.get_session_info(id)->session_uuid, uuid);
  EXPECT_EQ(r.list_sessions().size(), 1u);
}

TEST(SessionReconnect, NoAttemptLimitMeansOneAttempt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  SessionManagerConfig config = test_config();
  config.max_reconnect_attempts = 0;
  RegistryEnv env(config);
  const std::uint32_t id = open_then_lose(env, sshd);
  EXPECT_TRUE(error_of([&] { env.run(env.registry->reconnect_session_with_chain(id, std::nullopt)); }));
  EXPECT_TRUE(env.sleeper->delays().empty());
  EXPECT_EQ(env.registry->get_session_info(id)->max_attempts, 1u);
}

TEST(SessionReconnect, WrongCredentialsStopAfterOneAttempt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  protocol::CredentialSecret wrong;
  wrong.password = SecretString(std::string_view("not the password"));
  env.credentials->records.emplace("bad", std::move(wrong));
  auto& r = *env.registry;
  const auto s = env.open({fixture_host(sshd)});

  // The chain given replaces the session's host: the new one names the wrong password.
  Host changed = fixture_host(sshd);
  changed.keychain_ref = "bad";
  changed.name = "renamed";
  std::vector<Host> chain{changed};
  auto e = error_of([&] { env.run(r.reconnect_session_with_chain(s.session_id, chain)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::AuthFailed);
  EXPECT_TRUE(env.sleeper->delays().empty()) << "a second attempt was made";
  const auto info = *r.get_session_info(s.session_id);
  EXPECT_EQ(info.state, SessionState::Error);
  EXPECT_EQ(info.error_code, "auth_failed");
  EXPECT_EQ(info.host_name, "renamed");

  // The same in the background.
  auto control = r.subscribe_control();
  r.reconnect_session_async(s.session_id, std::nullopt);
  auto failed = env.run(next_state(control, s.session_id, in_state(SessionState::Error), 30s));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error_code, "auth_failed");
  EXPECT_TRUE(env.sleeper->delays().empty());
}

TEST(SessionReconnect, ACancelDuringABackoffWaitEndsTheRunWithoutAFailureMark) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const std::uint32_t id = open_then_lose(env, sshd);
  env.sleeper->hold = true;

  // Waited for: the caller hears "reconnect cancelled".
  auto waited = [&]() -> rt::awaitable<std::optional<SshError>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto run = [&r, id]() -> rt::awaitable<std::optional<SshError>> {
      try {
        co_await r.reconnect_session_with_chain(id, std::nullopt);
      } catch (const SshException& e) {
        co_return e.error();
      }
      co_return std::nullopt;
    };
    auto task = rt::spawn(ex, std::move(run));
    co_await env.sleeper->waiting.notified();
    const auto after_cancel = r.cancel_session(id);
    EXPECT_EQ(after_cancel.state, SessionState::Disconnected);
    EXPECT_EQ(after_cancel.error_code, std::nullopt);
    auto result = co_await task.join();
    co_return std::move(result).value();
  };
  auto e = env.run(waited());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::Cancelled);
  EXPECT_EQ(e->text(), "reconnect cancelled");
  EXPECT_EQ(env.sleeper->delays().size(), 1u);

  // In the background: the run ends silently; a newer reconnect takes over from a waiting one.
  auto control = r.subscribe_control();
  r.reconnect_session_async(id, std::nullopt);
  env.run(env.sleeper->waiting.notified());
  r.reconnect_session_async(id, std::nullopt);  // the first run's wait ends, and so does that run
  env.run(env.sleeper->waiting.notified());
  r.cancel_session(id);
  auto cancelled = env.run(next_state(
      control, id, [](const StateEvent& ev) { return ev.state == SessionState::Disconnected; }, 10s));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->stage, "cancelled");
  EXPECT_EQ(env.sleeper->delays().size(), 3u);
  EXPECT_FALSE(env.run(next_state(control, id, in_state(SessionState::Error), 1s)))
      << "a stopped run recorded a failure";
  EXPECT_EQ(r.get_session_info(id)->state, SessionState::Disconnected);
}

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
