// The gui.sock client against its loopback server and against the real quarrin-core: calls,
// time-outs, cancellation, reverse requests, the write queues and the ends of a connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/posix_socket.hpp"
#include "wait_until.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/app/loopback_server.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::kPatience;
using testing::wait_until;

// A gate a callback waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, kPatience, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Short, so that socket paths stay far below the address limit.
struct SocketDir {
  SocketDir() {
    char tmpl[] = "/tmp/qlXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~SocketDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

template <class F>
UnixSocketError socket_error_of(F&& f) {
  try {
    f();
  } catch (const UnixSocketError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no UnixSocketError";
  throw std::logic_error("no error");
}

Bytes text(std::string_view s) { return Bytes::copy_from(s); }

RpcResponse ok(const RpcRequest& r, JsonValue result) { return RpcResponse::ok(r.id, std::move(result)); }

// Holds the server's reading inside the callback of a frame whose payload is "hold", so that the
// client's writer gets stuck in the large frame behind it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> frames;
  std::atomic<bool> holding{false};
  Gate release;

  void on_frame(const TovanFrame& f) {
    if (f.payload.view() == "hold") {
      holding = true;
      release.wait();
    }
    std::lock_guard<std::mutex> lock(mu);
    frames.push_back(f.payload.size() > 100 ? "big" : std::string(f.payload.view()));
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return frames.size();
  }
};

class LinkTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2, .thread_name = "link-test"}};
  SocketDir dir;
  std::string sock = dir.path + "/gui.sock";
  Recorder rec;  // outlives the server, whose reading threads record into it
  UnixSocketLoopbackServer server{sock, runtime.executor()};
  UnixSocketClient client{runtime.executor()};

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime.block_on(std::move(work));
  }
  void run(boost::asio::awaitable<void> work) { runtime.block_on(std::move(work)); }

  void connect() {
    server.start();
    run(client.connect(sock));
    ASSERT_TRUE(wait_until([&] { return server.client_count() == 1; }));
  }

  template <class T>
  T result_of(rt::JoinHandle<T>& handle) {
    return run(handle.join()).value();
  }
};

// ---- calls ---------------------------------------------------------------------------------

TEST_F(LinkTest, CallsResolveByIdInTheOrderTheServerAnswers) {
  Gate first_may_answer;
  server.set_on_rpc_request([&](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    if (r.method == "slow") {
      auto wait = [&] { first_may_answer.wait(); };
      co_await rt::spawn_blocking(runtime, std::move(wait));
      co_return ok(r, JsonValue("slow done"));
    }
    if (r.method == "fail")
      co_return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::HostNotFound, "no host"));
    if (r.method == "empty") co_return RpcResponse{"2.0", r.id, std::nullopt, std::nullopt};
    co_return ok(r, *r.params);
  });
  connect();

  auto slow = rt::spawn(runtime.executor(), client.call_raw("slow", std::nullopt, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return client.pending_request_count() == 1; }));
  // The second call is answered while the first still waits.
  JsonValue echoed = run(client.call_raw("echo", JsonValue{{"n", 2}}));
  EXPECT_EQ(echoed, (JsonValue{{"n", 2}}));
  first_may_answer.open();
  EXPECT_EQ(result_of(slow), JsonValue("slow done"));

  // Typed results, and the null that stands in for a missing result.
  EXPECT_EQ(run(client.call<std::int64_t>("echo", JsonValue(41))), 41);
  EXPECT_EQ(run(client.call<std::optional<std::string>>("empty")), std::nullopt);
  EXPECT_TRUE(run(client.call_raw("empty")).is_null());
  EXPECT_EQ(run(client.call_any("echo", JsonValue::object_t{{"k", JsonValue("v")}})), (JsonValue{{"k", "v"}}));

  // The daemon's error is the call's failure, for every form of call.
  auto expect_rpc_error = [&](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const RpcCallError& e) {
      EXPECT_EQ(e.kind(), TovanErrorCode::HostNotFound);
      EXPECT_STREQ(e.what(), "no host") << "a person reads what failed, not its code";
    }
  };
  expect_rpc_error([&] { run(client.call_raw("fail")); });
  expect_rpc_error([&] { run(client.call_void("fail")); });
  expect_rpc_error([&] { (void)run(client.call<std::int64_t>("fail")); });
  expect_rpc_error([&] { (void)run(client.call_any("fail", std::nullopt)); });
  EXPECT_EQ(client.pending_request_count(), 0u);
}

// A failure in a person's words: the daemon's message, the Chinese form an answer carries for a
// Chinese window, or the words of its kind when it carries none; never the RPC code.
TEST(FailureWords, TheMessageOrTheWordsOfItsKind) {
  struct Case {
    UiLanguage language;
    RpcError error;
    std::string words;
  };
  RpcError both = RpcError::from_code(TovanErrorCode::SftpError, "open failed: no such file");
  both.data = JsonValue{{"chinese", "打开失败：没有该文件"}};
  const Case cases[] = {
      {UiLanguage::English, RpcError::from_code(TovanErrorCode::SftpError, "  permission denied \n"),
       "permission denied"},
      {UiLanguage::English, RpcError::from_code(TovanErrorCode::SftpError, ""), "the file operation failed"},
      {UiLanguage::SimplifiedChinese, RpcError::from_code(TovanErrorCode::SftpError, " "), "文件操作失败"},
      {UiLanguage::English, both, "open failed: no such file"},
      {UiLanguage::SimplifiedChinese, both, "打开失败：没有该文件"},
      {UiLanguage::English, RpcError{-1, "", std::nullopt}, "the daemon refused the request"},
  };
  for (const Case& c : cases) {
    LanguageStore::set_current(c.language);
    EXPECT_EQ(failure_words(c.error), c.words) << c.error.message;
    EXPECT_EQ(RpcCallError(c.error).what(), c.words);
  }
  LanguageStore::set_current(UiLanguage::English);
}

TEST_F(LinkTest, CallsTimeOutAtTheirClampedLimitAndLateAnswersAreDropped) {
  Gate answer_late;
  std::atomic<int> answered{0};
  server.set_on_rpc_request([&](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    if (r.method == "late") {
      auto wait = [&] { answer_late.wait(); };
      co_await rt::spawn_blocking(runtime, std::move(wait));
      ++answered;
    } else if (r.method == "never") {
      co_await rt::sleep(1h);
    }
    co_return ok(r, JsonValue(true));
  });
  connect();

  auto started = std::chrono::steady_clock::now();
  UnixSocketError e = socket_error_of([&] { run(client.call_raw("late", std::nullopt, 200ms)); });
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(e.kind(), UnixSocketError::Kind::Timeout);
  EXPECT_STREQ(e.what(), "RPC call 'late' timed out after 0.2s");
  EXPECT_EQ(client.pending_request_count(), 0u);
  answer_late.open();
  ASSERT_TRUE(wait_until([&] { return answered == 1; }));
  EXPECT_TRUE(run(client.call<bool>("prompt")));  // the late answer went nowhere; the link is fine

  // Zero and negative limits wait 0.01 s; the default text shows the form "15.0".
  EXPECT_STREQ(socket_error_of([&] { run(client.call_raw("never", std::nullopt, 0ms)); }).what(),
               "RPC call 'never' timed out after 0.01s");
  EXPECT_STREQ(socket_error_of([&] { run(client.call_raw("never", std::nullopt, -1000ms)); }).what(),
               "RPC call 'never' timed out after 0.01s");
  EXPECT_STREQ(UnixSocketError::timeout("m", 15s).what(), "RPC call 'm' timed out after 15.0s");
  EXPECT_EQ(detail::clamp_call_timeout(std::chrono::hours(1'000'000), 10ms), std::chrono::hours(24));
  EXPECT_EQ(client.pending_request_count(), 0u);
}

TEST_F(LinkTest, CancellingACallResumesItAtOnceAndRemovesIt) {
  std::atomic<int> requests{0};
  server.set_on_frame([&](const TovanFrame& f, LoopbackClientConnection&) {
    if (f.frame_type == FrameType::RpcReq) ++requests;
  });
  connect();
  auto call = rt::spawn(runtime.executor(), client.call_raw("never", std::nullopt, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return client.pending_request_count() == 1 && requests == 1; }));
  call.abort();
  EXPECT_TRUE(run(call.join()).is_cancelled());
  EXPECT_EQ(client.pending_request_count(), 0u);
}

TEST_F(LinkTest, RefusesWhatCannotBeSentOrReached) {
  EXPECT_STREQ(socket_error_of([&] { client.send_pty_input(1, std::span<const std::uint8_t>()); }).what(),
               "Unix socket client is not connected");
  EXPECT_EQ(socket_error_of([&] { run(client.call_raw("x")); }).kind(), UnixSocketError::Kind::NotConnected);

  // 103 bytes are a valid address (nobody listens there); 104 are not.
  std::string base = dir.path + "/";
  std::string p103 = base + std::string(103 - base.size(), 'a');
  std::string p104 = p103 + "a";
  UnixSocketError refused = socket_error_of([&] { run(client.connect(p103)); });
  EXPECT_EQ(refused.kind(), UnixSocketError::Kind::ConnectFailed);
  EXPECT_EQ(refused.error_number(), ENOENT);
  UnixSocketError too_long = socket_error_of([&] { run(client.connect(p104)); });
  EXPECT_EQ(too_long.kind(), UnixSocketError::Kind::PathTooLong);
  EXPECT_EQ(std::string(too_long.what()), "AF_UNIX socket path exceeds system limit: " + p104);
  EXPECT_FALSE(client.is_connected());

  connect();
  TovanFrame huge{FrameType::RpcReq, 0, 0, Bytes::copy_from(std::string(4194305, 'h'))};
  UnixSocketError framing = socket_error_of([&] { client.send_frame(huge); });
  EXPECT_EQ(framing.kind(), UnixSocketError::Kind::FramingError);
  EXPECT_STREQ(framing.what(), "Frame protocol error: frame payload too large: 4194305 bytes (max 4194304)");
  JsonValue big = std::string(4194304, 'p');
  EXPECT_EQ(socket_error_of([&] { run(client.call_raw("big", big)); }).kind(), UnixSocketError::Kind::FramingError);
  EXPECT_TRUE(client.is_connected());
}

// ---- what the daemon sends unasked ---------------------------------------------------------

// A connect that waits on a full listen queue and is interrupted by a signal has failed: the
// socket it leaves is not connected, although it polls writable.
TEST_F(LinkTest, AnInterruptedConnectFailsAndLeavesTheClientDisconnected) {
  const std::string busy = dir.path + "/busy.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, busy.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // Fill the queue (one waiting connection; nobody accepts), so the next connect blocks.
  std::vector<int> fillers;
  for (;;) {
    const int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  struct sigaction action {};
  action.sa_handler = [](int) {};
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked connect returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
  std::atomic<bool> done{false};
  std::thread interrupter([&] {
    while (!done) {
      for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        ::syscall(SYS_tgkill, ::getpid(), std::stoi(task.path().filename().string()), SIGUSR2);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::optional<UnixSocketError> error;
  try {
    run(client.connect(busy));
  } catch (const UnixSocketError& e) {
    error = e;
  }
  done = true;
  interrupter.join();
  // A signal still pending on a thread that blocks it would end the process under the default
  // action: ignoring the signal first discards it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGUSR2, &ignore, nullptr);
  ::sigaction(SIGUSR2, &previous, nullptr);
  for (int f : fillers) ::close(f);
  ::close(listener);
  ASSERT_TRUE(error) << "an interrupted connect was counted as connected";
  EXPECT_EQ(error->kind(), UnixSocketError::Kind::ConnectFailed);
  EXPECT_EQ(error->error_number(), EINTR);
  EXPECT_FALSE(client.is_connected());
}

TEST_F(LinkTest, PtyOutputAndEventsReachTheirCallbacks) {
  std::mutex mu;
  std::vector<std::string> seen;
  client.set_on_pty_output([&](std::uint32_t sid, const Bytes& data) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back("pty " + std::to_string(sid) + " " + std::string(data.view()));
  });
  client.set_on_event([&](std::uint32_t sid, const RpcEvent& e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back("event " + std::to_string(sid) + " " + e.event + " " + json::dump(e.payload));
  });
  connect();
  const std::string out = "hello";
  server.send_pty_output(7, std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  server.send_event(3, RpcEvent{"session.cwd_changed", JsonValue{{"cwd", "/tmp"}}});
  server.send_to_all(TovanFrame::rpc_event(0, text("not json")));  // dropped, reading goes on
  server.send_event(0, RpcEvent{"policy.alert", JsonValue(nullptr)});
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen[0], "pty 7 hello");
  EXPECT_EQ(seen[1], "event 3 session.cwd_changed {\"cwd\":\"/tmp\"}");
  EXPECT_EQ(seen[2], "event 0 policy.alert null");
}

TEST_F(LinkTest, ReverseRequestsAreAnsweredOnTheirConnection) {
  CredentialSecret stored;
  stored.password = SecretString("s3cret");
  InMemorySecretStore keyring({{"ref-1", stored}});
  connect();

  // No handler: method_not_found, naming the method.
  RpcRequest fetch{"2.0", RpcId("core-1"), std::string(reverse_methods::kKeychainFetch),
                   JsonValue{{"ref_id", "ref-1"}}};
  RpcResponse unhandled = run(server.send_reverse_rpc(fetch, std::chrono::seconds(10)));
  ASSERT_TRUE(unhandled.error);
  EXPECT_EQ(unhandled.error->code, -32601);
  EXPECT_EQ(unhandled.error->message, "No reverse RPC handler registered for 'keychain.fetch'");
  EXPECT_EQ(unhandled.error->data, (JsonValue{{"error_code", "method_not_found"}}));
  EXPECT_EQ(unhandled.id, fetch.id);

  // The store's kind of handler: the secret of the reference, from the keyring.
  std::atomic<int> calls{0};
  std::atomic<int> looked_up{0};
  client.set_on_reverse_request([&](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    ++calls;
    auto request = protocol::decode<SecretFetchRequest>(r.params.value_or(JsonValue()), kAppProfile);
    auto lookup = [&keyring, ref = request.ref_id] { return keyring.fetch_credential(ref); };
    auto secret = co_await rt::spawn_blocking(runtime, std::move(lookup));
    ++looked_up;
    if (!secret) co_return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::KeychainUnavailable, "none"));
    co_return RpcResponse::ok(r.id, json::parse_strict(encode_credential_json(*secret).view()));
  });
  fetch.id = RpcId("core-2");
  RpcResponse answered = run(server.send_reverse_rpc(fetch, std::chrono::seconds(10)));
  ASSERT_TRUE(answered.result);
  EXPECT_EQ(*answered.result, (JsonValue{{"password", "s3cret"}}));

  // A notification is handled but never answered.
  std::atomic<int> responses{0};
  server.set_on_frame([&](const TovanFrame& f, LoopbackClientConnection&) {
    if (f.frame_type == FrameType::RpcResp) ++responses;
  });
  std::string note;
  protocol::write_request(notification(std::string(reverse_methods::kKeychainFetch), JsonValue{{"ref_id", "x"}}), note);
  server.send_to_all(TovanFrame::rpc_req(Bytes::from_string(std::move(note))));
  ASSERT_TRUE(wait_until([&] { return calls == 2; }));
  fetch.id = RpcId("core-3");
  (void)run(server.send_reverse_rpc(fetch, std::chrono::seconds(10)));  // answered after the notification was handled
  EXPECT_EQ(responses, 1);
  // The notification's lookup may still be running: the keyring it reads outlives it.
  EXPECT_TRUE(wait_until([&] { return looked_up == 3; }));
}

TEST_F(LinkTest, LoopbackRefusesADuplicateReverseRequestIdAndTimesOut) {
  Gate release;
  std::atomic<int> calls{0};
  client.set_on_reverse_request([&](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    ++calls;
    auto wait = [&] { release.wait(); };
    co_await rt::spawn_blocking(runtime, std::move(wait));
    co_return RpcResponse::ok(r.id, JsonValue(r.method));
  });
  connect();
  RpcRequest first{"2.0", RpcId("same"), "approval.request", JsonValue::object()};
  auto waiting = rt::spawn(runtime.executor(), server.send_reverse_rpc(first, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return calls == 1; }));
  try {
    run(server.send_reverse_rpc(RpcRequest{"2.0", RpcId("same"), "other", JsonValue::object()},
                                std::chrono::seconds(1)));
    ADD_FAILURE() << "a second request under a waiting id was sent";
  } catch (const RpcCallError& e) {
    EXPECT_EQ(e.kind(), TovanErrorCode::InvalidParams);
  }
  release.open();
  EXPECT_EQ(*result_of(waiting).result, JsonValue("approval.request"));  // the first caller still gets its answer
  EXPECT_EQ(calls, 1);

  // Without an id there is nothing to wait for; without an answer in time, the method is named.
  EXPECT_STREQ(socket_error_of([&] {
                 run(server.send_reverse_rpc(RpcRequest{"2.0", std::nullopt, "m", {}}, std::chrono::seconds(1)));
               }).what(),
               "Invalid RPC response: Reverse RPC request must include an id");
  client.set_on_reverse_request([&](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    co_await rt::sleep(1h);
    co_return RpcResponse::ok(r.id, JsonValue(true));
  });
  EXPECT_STREQ(socket_error_of([&] {
                 run(server.send_reverse_rpc(RpcRequest{"2.0", RpcId(9), "slow", {}}, std::chrono::seconds(0)));
               }).what(),
               "RPC call 'slow' timed out after 0.05s");
}

TEST_F(LinkTest, LoopbackWaitsForClientsAndStopEndsEveryWait) {
  server.start();
  auto a = rt::spawn(runtime.executor(), server.wait_for_client_connection(300ms));
  auto b = rt::spawn(runtime.executor(), server.wait_for_client_connection(std::chrono::seconds(30)));
  // The earlier time-out ends both.
  EXPECT_STREQ(socket_error_of([&] { result_of(a); }).what(), "RPC call 'accept' timed out after 0.3s");
  EXPECT_EQ(socket_error_of([&] { result_of(b); }).kind(), UnixSocketError::Kind::Timeout);
  EXPECT_EQ(socket_error_of([&] { server.send_pty_output(1, {}); }).kind(), UnixSocketError::Kind::NotConnected);

  auto c = rt::spawn(runtime.executor(), server.wait_for_client_connection(std::chrono::seconds(30)));
  run(client.connect(sock));
  result_of(c);
  run(server.wait_for_client_connection(std::chrono::seconds(0)));  // at once: one is connected

  std::atomic<int> asked{0};
  client.set_on_reverse_request([&](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    ++asked;
    co_await rt::sleep(1h);
    co_return RpcResponse::ok(r.id, JsonValue(true));
  });
  auto reverse = rt::spawn(runtime.executor(),
                           server.send_reverse_rpc(RpcRequest{"2.0", RpcId(1), "m", {}}, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return asked == 1; }));
  server.stop();
  EXPECT_EQ(socket_error_of([&] { result_of(reverse); }).kind(), UnixSocketError::Kind::Disconnected);
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_TRUE(wait_until([&] { return !client.is_connected(); }));

  // A restart replaces a stale file at the path.
  server.start();
  server.stop();
  { std::ofstream(sock) << "stale"; }
  server.start();
  run(client.connect(sock));
  EXPECT_TRUE(client.is_connected());
}

// ---- the write side ------------------------------------------------------------------------

TEST_F(LinkTest, KeystrokesOvertakeQueuedRpcFrames) {
  server.set_on_frame([&](const TovanFrame& f, LoopbackClientConnection&) { rec.on_frame(f); });
  connect();
  client.send_frame(TovanFrame::rpc_req(text("hold")));
  client.send_frame(TovanFrame::rpc_req(Bytes::copy_from(std::string(3 << 20, 'B'))));
  ASSERT_TRUE(wait_until([&] { return rec.holding.load(); }));
  for (int i = 0; i < 100; ++i) client.send_frame(TovanFrame::rpc_req(text("C" + std::to_string(i))));
  const std::string keys = "P";
  client.send_pty_input(5, std::span(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()));
  rec.release.open();
  ASSERT_TRUE(wait_until([&] { return rec.count() == 103; }));
  std::lock_guard<std::mutex> lock(rec.mu);
  EXPECT_EQ(rec.frames[0], "hold");
  // The large frame may or may not have been started when the keystroke came: either way the
  // keystroke overtakes every frame still waiting, and nothing interleaves.
  std::vector<std::string> rest(rec.frames.begin() + 1, rec.frames.end());
  std::erase(rest, "big");
  ASSERT_EQ(rest.size(), 101u);
  EXPECT_EQ(rest[0], "P");
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rest[1 + i], "C" + std::to_string(i));
}

TEST_F(LinkTest, ReconnectDropsTheOldConnectionsWorkSilently) {
  Recorder& old_rec = rec;
  server.set_on_frame([&](const TovanFrame& f, LoopbackClientConnection&) { old_rec.on_frame(f); });
  std::atomic<int> disconnects{0};
  client.set_on_disconnect([&] { ++disconnects; });
  connect();
  client.send_frame(TovanFrame::rpc_req(text("hold")));
  client.send_frame(TovanFrame::rpc_req(Bytes::copy_from(std::string(3 << 20, 'B'))));
  ASSERT_TRUE(wait_until([&] { return old_rec.holding.load(); }));
  client.send_frame(TovanFrame::rpc_req(text("queued-before-reconnect")));
  auto pending = rt::spawn(runtime.executor(), client.call_raw("waits", std::nullopt, std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return client.pending_request_count() == 1; }));

  std::string sock2 = dir.path + "/two.sock";
  UnixSocketLoopbackServer second(sock2, runtime.executor());
  Recorder new_rec;
  second.set_on_frame([&](const TovanFrame& f, LoopbackClientConnection&) { new_rec.on_frame(f); });
  std::vector<std::int64_t> ids;
  std::mutex ids_mu;
  second.set_on_rpc_request([&](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    {
      std::lock_guard<std::mutex> lock(ids_mu);
      ids.push_back(r.id->number());
    }
    co_return ok(r, JsonValue(true));
  });
  second.start();
  const auto generation = client.connection_generation();
  run(client.connect(sock2));
  EXPECT_GT(client.connection_generation(), generation);
  EXPECT_EQ(socket_error_of([&] { result_of(pending); }).kind(), UnixSocketError::Kind::Disconnected);
  old_rec.release.open();

  EXPECT_TRUE(run(client.call<bool>("after")));
  {
    std::lock_guard<std::mutex> lock(ids_mu);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], 2);  // ids go on across connections
  }
  std::lock_guard<std::mutex> lock(new_rec.mu);
  ASSERT_EQ(new_rec.frames.size(), 1u);  // only the call made after the reconnect
  EXPECT_EQ(disconnects, 0);             // replacing a connection is not a disconnect
}

TEST_F(LinkTest, AWriteStalledForFiveSecondsEndsTheConnection) {
  server.set_on_frame([&](const TovanFrame& f, LoopbackClientConnection&) { rec.on_frame(f); });
  std::atomic<int> disconnects{0};
  client.set_on_disconnect([&] { ++disconnects; });
  connect();
  client.send_frame(TovanFrame::rpc_req(text("hold")));
  ASSERT_TRUE(wait_until([&] { return rec.holding.load(); }));
  const auto started = std::chrono::steady_clock::now();
  JsonValue big = std::string(3 << 20, 'B');
  UnixSocketError e = socket_error_of([&] { run(client.call_raw("big", big, std::chrono::seconds(60))); });
  EXPECT_EQ(e.kind(), UnixSocketError::Kind::Disconnected);  // the teardown failed it first
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(client.is_connected());
  // The teardown fails waiting calls before it reports the disconnect: wait for the report.
  ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
  client.disconnect();
  EXPECT_EQ(disconnects, 1);
  rec.release.open();
}

// What waits to be written is known, so that what a host makes the terminal answer can stop
// growing while the daemon reads nothing (it holds a session's input back so).
TEST_F(LinkTest, TheBytesWaitingForTheDaemonAreCounted) {
  server.set_on_frame([&](const TovanFrame& f, LoopbackClientConnection&) { rec.on_frame(f); });
  connect();
  EXPECT_EQ(client.queued_bytes(), 0u);
  client.send_frame(TovanFrame::rpc_req(text("hold")));
  ASSERT_TRUE(wait_until([&] { return rec.holding.load(); }));
  const std::vector<std::uint8_t> chunk(1 << 20, 'x');
  for (int i = 0; i < 4; ++i) client.send_pty_input(3, chunk);
  // The socket's buffers and the write under way take some; the rest waits in the queue.
  ASSERT_TRUE(wait_until([&] { return client.queued_bytes() >= (2u << 20); })) << client.queued_bytes();
  EXPECT_LE(client.queued_bytes(), 4u * ((1u << 20) + 256));
  rec.release.open();
  ASSERT_TRUE(wait_until([&] { return client.queued_bytes() == 0; })) << client.queued_bytes();
  EXPECT_TRUE(client.is_connected());
}

// ---- the ends of a connection ----------------------------------------------------------------

TEST_F(LinkTest, ServerClosingGivesOneDisconnectAfterPendingCallsFailed) {
  std::atomic<int> disconnects{0};
  std::atomic<std::size_t> pending_at_disconnect{99};
  client.set_on_disconnect([&] {
    pending_at_disconnect = client.pending_request_count();
    ++disconnects;
  });
  connect();
  auto call = rt::spawn(runtime.executor(), client.call_raw("never", std::nullopt, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return client.pending_request_count() == 1; }));
  server.stop();
  EXPECT_STREQ(socket_error_of([&] { result_of(call); }).what(), "Unix socket connection closed");
  ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
  EXPECT_EQ(pending_at_disconnect, 0u);
  client.disconnect();
  EXPECT_EQ(disconnects, 1);
}

TEST_F(LinkTest, ABadHeaderEndsTheConnectionWithoutDispatchingThatRead) {
  // A raw daemon end, to send bytes no well-behaved server would.
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = detail::make_unix_address(sock);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<const sockaddr*>(&address->addr), address->length), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  std::atomic<int> outputs{0};
  std::atomic<int> disconnects{0};
  client.set_on_pty_output([&](std::uint32_t, const Bytes&) { ++outputs; });
  client.set_on_disconnect([&] { ++disconnects; });
  run(client.connect(sock));
  const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(cfd, 0);
  std::vector<std::uint8_t> bytes = TovanFrame::pty_output(1, text("good")).encode();
  const std::uint8_t bad[12] = {'Q', 'X', 0x11, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  bytes.insert(bytes.end(), bad, bad + 12);
  ASSERT_EQ(::write(cfd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
  EXPECT_EQ(outputs, 0);
  ::close(cfd);
  ::close(lfd);
}

// ---- the real daemon -----------------------------------------------------------------------

// quarrin-core on a data directory of its own; its standard error goes to a file.
class RealDaemon {
 public:
  explicit RealDaemon(const std::string& base) : data_dir_(base + "/data"), err_path_(base + "/core.err") {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(QUARRIN_CORE_BINARY, QUARRIN_CORE_BINARY, "--data-dir", data_dir_.c_str(), "--no-watchdog",
              "--mcp-disabled", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RealDaemon() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string socket_path() const { return data_dir_ + "/gui.sock"; }
  pid_t pid() const { return pid_; }
  bool wait_for_socket() const {
    return wait_until([&] {
      struct stat st {};
      return ::lstat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    });
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  // Stops the daemon and waits until every one of its threads has stopped: kill() returns before
  // that, and a thread still running would read what the test sends next.
  bool stop() const {
    if (::kill(pid_, SIGSTOP) != 0) return false;
    return wait_until([&] {
      const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'T') return false;
      }
      return !ec;
    });
  }
  std::vector<std::string> stderr_lines() const {
    std::ifstream in(err_path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string data_dir_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class RealDaemonTest : public LinkTest {
 protected:
  RealDaemon daemon{dir.path};

  void SetUp() override {
    ASSERT_TRUE(daemon.wait_for_socket());
    run(client.connect(daemon.socket_path()));
  }
};

TEST_F(RealDaemonTest, PingAnswers) {
  JsonValue pong = run(client.call_raw(std::string(methods::kCorePing)));
  EXPECT_EQ(pong.at("pong"), JsonValue(true));
  EXPECT_EQ(pong.at("pid").get<std::int64_t>(), daemon.pid());
  EXPECT_TRUE(pong.at("version").is_string());
}

TEST_F(RealDaemonTest, HostsCreatedOverRpcComeBackInTheList) {
  UpsertHostInput web;
  web.name = "web";
  web.hostname = "web.internal";
  web.username = "deploy";
  web.tags = {"prod"};
  UpsertHostInput db = web;
  db.name = "Db";
  db.hostname = "db.internal";
  db.port = 2222;
  const HostItem created_web = run(client.call<HostItem>(std::string(methods::kHostsCreate), web));
  const HostItem created_db = run(client.call<HostItem>(std::string(methods::kHostsCreate), db));
  EXPECT_TRUE(is_uuid(created_web.id));

  const auto hosts = run(client.call<std::vector<HostItem>>(std::string(methods::kHostsList)));
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], created_db);  // by name, without regard to case
  EXPECT_EQ(hosts[1], created_web);
  EXPECT_EQ(hosts[0].port, 2222);
  EXPECT_EQ(hosts[1].tags, std::vector<std::string>{"prod"});

  // The daemon's refusal arrives as the call's failure.
  UpsertHostInput nameless = web;
  nameless.name = "  ";
  try {
    (void)run(client.call<HostItem>(std::string(methods::kHostsCreate), nameless));
    ADD_FAILURE() << "created a host without a name";
  } catch (const RpcCallError& e) {
    EXPECT_EQ(e.kind(), TovanErrorCode::InvalidParams);
    EXPECT_NE(e.error().message.find("host name cannot be empty"), std::string::npos) << e.what();
  }
}

TEST_F(RealDaemonTest, AKeystrokeOvertakesAHundredQueuedRpcFrames) {
  // Frozen, the daemon reads nothing: the writer is held inside the first, large frame while the
  // rest queue up. Each frame then leaves its mark in the daemon's log, in the order it was read:
  // a response nobody asked for is "malformed", a resize of three bytes is "invalid".
  ASSERT_TRUE(daemon.stop());
  client.send_frame(TovanFrame::rpc_resp(Bytes::copy_from(std::string(3 << 20, 'x'))));
  for (int i = 0; i < 100; ++i) client.send_frame(TovanFrame::rpc_resp(text("not json")));
  client.send_frame(TovanFrame{FrameType::PtyResize, 0, 4242, text("abc")});
  ASSERT_EQ(::kill(daemon.pid(), SIGCONT), 0);

  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (const auto& line : daemon.stderr_lines()) n += line.find(what) != std::string::npos;
    return n;
  };
  // The log writes a repeating warning three times and then counts it, so the resize's line is
  // what is waited for: had it waited behind the hundred, three "malformed" lines would precede it.
  ASSERT_TRUE(wait_until([&] { return count("invalid PTY_RESIZE") >= 1; })) << count("malformed reverse RpcResponse");
  std::size_t malformed_before = 0;
  bool found = false;
  for (const auto& line : daemon.stderr_lines()) {
    if (line.find("invalid PTY_RESIZE") != std::string::npos && line.find("4242") != std::string::npos) {
      found = true;
      break;
    }
    malformed_before += line.find("malformed reverse RpcResponse") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_LE(malformed_before, 1u);  // at most the large frame, already being written
  EXPECT_TRUE(client.is_connected());
}

TEST_F(RealDaemonTest, KillingTheDaemonFailsPendingCallsAndDisconnectsOnce) {
  std::atomic<int> disconnects{0};
  client.set_on_disconnect([&] { ++disconnects; });
  // Every thread stopped, not just the signal sent: one still running could answer the ping.
  ASSERT_TRUE(daemon.stop());
  auto call = rt::spawn(runtime.executor(),
                        client.call_raw(std::string(methods::kCorePing), std::nullopt, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return client.pending_request_count() == 1; }))
      << "connected: " << client.is_connected() << ", call ended: " << call.is_finished() << ", daemon log:\n"
      << [&] {
           std::string log;
           for (const auto& line : daemon.stderr_lines()) log += line + "\n";
           return log;
         }();
  daemon.kill_now();
  UnixSocketError e = socket_error_of([&] { result_of(call); });
  EXPECT_EQ(e.kind(), UnixSocketError::Kind::Disconnected);
  ASSERT_TRUE(wait_until([&] { return disconnects == 1; }));
  client.disconnect();
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(socket_error_of([&] { run(client.call_raw("core.ping")); }).kind(), UnixSocketError::Kind::NotConnected);
}

}  // namespace
}  // namespace quarrin::app
