#pragma once
// What the store's tests against the real quarrin-core share: a temporary directory, a pane's
// screen, the window's host-key sheet, a store started the way the application starts it, and a
// transport that hands chosen answers of the real daemon over late.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quarrin/app/store/connection.hpp"
#include "store_support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::app::testing {

// The fixture gives no reason under CI=true, where a missing sshd fails instead.
#define REQUIRE_SSHD()                                                                                     \
  do {                                                                                                     \
    if (auto why = ::quarrin::ssh::testing::Sshd::unavailable_reason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/qsXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Collects what a session's pane would show.
struct Screen {
  std::mutex mu;
  std::string text;
  PtyOutputRouter::Sink sink() {
    return [this](std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      text.append(reinterpret_cast<const char*>(b.data()), b.size());
    };
  }
  bool has(std::string_view needle) {
    std::lock_guard lock(mu);
    return text.find(needle) != std::string::npos;
  }
};

// The window's host-key sheet in a test: accepts or refuses by port, and remembers what it showed.
class TestHostKeyPrompt final : public HostKeyPrompt {
 public:
  boost::asio::awaitable<bool> confirm_host_key(HostKeyQuestion q) override {
    asked.push_back(q);
    co_return !refused_ports.contains(q.port);
  }
  std::vector<HostKeyQuestion> asked;
  std::set<std::uint16_t> refused_ports;
};

// The real daemon link, except that the answer to the next call of a chosen method (which the
// daemon has already acted on) reaches the store only when the test lets it go.
class LateAnswers final : public CoreRPCTransport {
 public:
  explicit LateAnswers(std::shared_ptr<UnixSocketClient> inner) : inner_(std::move(inner)) {}

  bool is_connected() const override { return inner_->is_connected(); }
  void set_on_pty_output(OnPtyOutput c) override { inner_->set_on_pty_output(std::move(c)); }
  OnPtyOutput on_pty_output() const override { return inner_->on_pty_output(); }
  void set_on_event(OnEvent c) override { inner_->set_on_event(std::move(c)); }
  OnEvent on_event() const override { return inner_->on_event(); }
  void set_on_disconnect(OnDisconnect c) override { inner_->set_on_disconnect(std::move(c)); }
  OnDisconnect on_disconnect() const override { return inner_->on_disconnect(); }
  void set_on_reverse_request(OnReverseRequest h) override { inner_->set_on_reverse_request(std::move(h)); }
  OnReverseRequest on_reverse_request() const override { return inner_->on_reverse_request(); }
  void disconnect() override { inner_->disconnect(); }
  void send_pty_input(std::uint32_t session, std::span<const std::uint8_t> data) override {
    inner_->send_pty_input(session, data);
  }
  void send_pty_resize(std::uint32_t session, std::uint16_t cols, std::uint16_t rows) override {
    inner_->send_pty_resize(session, cols, rows);
  }

  boost::asio::awaitable<RpcResponse> send_rpc_request(std::string method, std::optional<JsonValue> params,
                                                       std::chrono::milliseconds timeout) override {
    RpcResponse response = co_await inner_->send_rpc_request(method, std::move(params), timeout);
    std::shared_ptr<OnceWait<void>> hold;
    {
      std::lock_guard l(mu_);
      methods_.push_back(method);
      if (method == held_method_) hold = std::exchange(gate_, nullptr);
    }
    if (hold) {
      held = true;
      co_await hold->wait();
    }
    co_return response;
  }

  void hold_next(std::string method) {
    std::lock_guard l(mu_);
    held = false;
    held_method_ = std::move(method);
    gate_ = std::make_shared<OnceWait<void>>();
    release = gate_->resumer();
  }
  std::size_t count(std::string_view method) const {
    std::lock_guard l(mu_);
    return static_cast<std::size_t>(std::count(methods_.begin(), methods_.end(), method));
  }

  std::atomic<bool> held{false};
  std::optional<OnceWait<void>::Resumer> release;

 private:
  std::shared_ptr<UnixSocketClient> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> methods_;
  std::string held_method_;
  std::shared_ptr<OnceWait<void>> gate_;
};

// A store made the way the application makes it, over a data directory of the test's own; the
// daemon it starts is stopped with it.
class StoreWithDaemon : public ::testing::Test {
 protected:
  TempDir dir;
  std::string data = dir.path + "/data";
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "store-daemon"}};
  std::shared_ptr<UnixSocketClient> client = std::make_shared<UnixSocketClient>(app.background_executor());
  std::shared_ptr<CoreDaemonManager> manager = std::make_shared<CoreDaemonManager>(app.background(), data);
  std::unique_ptr<AppStore> store;

  void SetUp() override {
    ::setenv("QUARRIN_CORE_BIN", QUARRIN_CORE_BINARY, 1);
    ::setenv("NO_COLOR", "1", 1);
  }
  void TearDown() override { store.reset(); }

  void make_store(std::shared_ptr<SecretStore> keyring) {
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = std::move(keyring);
    store = std::make_unique<AppStore>(std::move(services), client, manager);
    store->connection().set_daemon_mcp_port(0);
    // The window's five seconds are a user's patience; a sanitized daemon starting on a loaded
    // two-core machine needs longer, and these tests are not about that limit.
    store->connection().set_min_socket_wait(std::chrono::seconds(20));
  }
  void bootstrap() { run_main(app, store->connection().bootstrap()); }
  // Starts a daemon through `daemon` (no watchdog, no MCP port, every client may act) and makes the
  // store over it with the answers of chosen calls held back by the returned transport; the store
  // is not started.
  std::shared_ptr<LateAnswers> make_late_store(CoreDaemonManager& daemon, std::shared_ptr<SecretStore> keyring) {
    CoreDaemonStartOptions options;
    options.no_watchdog = true;
    options.mcp_port = 0;
    options.serve_every_client = true;
    options.socket_wait_timeout = std::chrono::seconds(20);  // as set_min_socket_wait above
    const auto socket = run_main(app, daemon.start(options));
    run_main(app, client->connect(socket.string()));
    auto late = std::make_shared<LateAnswers>(client);
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = std::move(keyring);
    store = std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(late), data);
    return late;
  }
  template <class R = JsonValue>
  R call(std::string method, JsonValue params) {
    return run_main(app, store->transport().call<R>(std::move(method), std::move(params), std::chrono::seconds(30)));
  }
  pid_t daemon_pid() {
    auto peer = CoreDaemonManager::probe_unix_socket(data + "/gui.sock", std::chrono::seconds(1));
    return peer ? peer->pid : -1;
  }
};

}  // namespace quarrin::app::testing
