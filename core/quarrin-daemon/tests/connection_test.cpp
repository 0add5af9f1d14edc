// gui.sock end to end: a fake application (its own frame encoder, plain blocking sockets) against
// the accept loop, connection tasks, PTY workers and hub.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/lifecycle.hpp"
#include "quarrin/daemon/pty_workers.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/testing/peers.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using protocol::Bytes;
using protocol::FrameType;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// What the fake router saw and does.
struct Probe {
  std::atomic<bool> release_close{false};
  std::atomic<bool> close_started{false};
  std::atomic<bool> close_completed{false};
  std::atomic<bool> open_started{false};
  std::atomic<bool> open_cancelled{false};
};

struct SetOnDestroy {
  std::atomic<bool>* flag;
  ~SetOnDestroy() { flag->store(true); }
};

rt::awaitable<MethodOutcome> fake_dispatch(std::shared_ptr<Probe> probe, std::shared_ptr<DaemonState> state,
                                           std::string method, std::optional<json::Value> params) {
  if (method == "sessions.close") {
    probe->close_started = true;
    while (!probe->release_close) co_await rt::sleep(5ms);
    probe->close_completed = true;
    co_return json::Value{{"ok", true}};
  }
  if (method == "sessions.open") {
    probe->open_started = true;
    SetOnDestroy guard{&probe->open_cancelled};
    for (;;) co_await rt::sleep(1h);
  }
  if (method == "test.big") co_return json::Value(std::string(5 * 1024 * 1024, 'b'));
  co_return co_await dispatch_method(std::move(state), std::move(method), std::move(params));
}

// Sockets this process's reactors watch through more than one descriptor. Descriptors of one
// socket share its readiness: each would wake its reactor for every frame the socket receives.
std::size_t sockets_watched_twice() {
  std::size_t twice = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::map<std::string, int> watched;  // by the socket's name, "socket:[inode]"
    for (std::string line; std::getline(info, line);) {
      int fd = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &fd) != 1) continue;
      const std::string target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
      if (target.rfind("socket:", 0) == 0 && ++watched[target] == 2) ++twice;
    }
  }
  return twice;
}

class GuiSocket : public RuntimeTest {
 protected:
  void SetUp() override {
    state->data_dir = dir.path();
    state->hub = std::make_shared<GuiHub>();
    state->sessions = sessions;
    auto probe_copy = probe;
    state->dispatcher = [probe_copy](std::shared_ptr<DaemonState> s, std::string m, std::optional<json::Value> p) {
      return fake_dispatch(probe_copy, std::move(s), std::move(m), std::move(p));
    };
    auto [tx, rx] = rt::watch::channel<bool>(false);
    shutdown_tx = tx;
    state->shutdown_tx = tx;
    accept = spawn_gui_accept_loop(rt.executor(), bind_unix_socket_0600(sock), state, rx);
  }
  void TearDown() override {
    shutdown_tx.send(true);
    (void)run(accept.join_for(10s));
  }

  AppClient attach() {
    const std::size_t before = hub().client_count();
    AppClient app(sock);
    EXPECT_TRUE(app.connected());
    EXPECT_TRUE(eventually([&] { return hub().client_count() > before; }));
    return app;
  }
  GuiHub& hub() { return *state->hub; }

  TempDir dir;
  fs::path sock = dir / "gui.sock";
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  ShutdownSender shutdown_tx;
  rt::JoinHandle<void> accept;
};

TEST_F(GuiSocket, RequestsAreAnsweredAndBadFramesHandled) {
  AppClient app = attach();
  app.send_request(1, "core.ping");
  auto pong = app.await_response(1);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["result"]["pong"], true);
  EXPECT_EQ((*pong)["result"]["version"], "0.8.2");
  EXPECT_EQ((*pong)["result"]["pid"], ::getpid());

  app.send_frame(0x01, 0, "{not json");
  auto parse = app.await_response(nullptr);
  ASSERT_TRUE(parse);
  EXPECT_EQ((*parse)["error"]["code"], -32700);
  EXPECT_TRUE((*parse)["error"]["message"].get<std::string>().starts_with("invalid JSON-RPC 2.0 request: "));

  app.send_frame(0x01, 0, R"({"jsonrpc":"1.0","id":7,"method":"core.ping"})");
  auto version = app.await_response(7);
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)["error"]["code"], -32600);
  EXPECT_EQ((*version)["error"]["message"], "unsupported jsonrpc version '1.0'; expected '2.0'");

  // Neither a wrong-version request without id nor a notification is answered.
  app.send_frame(0x01, 0, R"({"jsonrpc":"1.0","method":"core.ping"})");
  app.send_request(nullptr, "core.ping");
  // Frames only the daemon sends, and a resize of the wrong size, are dropped; the connection stays.
  app.send_frame(0x03, 0, R"({"event":"x","payload":{}})");
  app.send_frame(0x11, 1, "output?");
  app.send_frame(0x12, 1, std::string("\x00\x50\x00", 3));
  app.send_request(8, "nope.method");
  auto unknown = app.await_response(8);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"]["code"], -32601);
  EXPECT_EQ((*unknown)["error"]["message"], "unknown RPC method 'nope.method'");
  EXPECT_EQ((*unknown)["error"]["data"]["error_code"], "method_not_found");
  app.send_request(9, "sessions.list");
  auto missing = app.await_response(9);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"]["code"], -32601);
  EXPECT_NE((*missing)["error"]["message"].get<std::string>().find("SSH session engine"), std::string::npos);
  EXPECT_TRUE(app.skipped.empty());  // nothing answered the unanswerable ones
  EXPECT_TRUE(sessions->actions().empty());

  // A bad header ends the connection.
  app.send_raw(std::string("XX\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(app.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return hub().client_count() == 0; }));
}

TEST_F(GuiSocket, KeystrokesKeepTheirOrderAcrossAWorkerReplacement) {
  sessions->delay = 2ms;  // a slow session: the worker still has a backlog when it is replaced
  probe->release_close = true;
  AppClient app = attach();
  constexpr int kKeys = 160;
  for (int i = 0; i < kKeys; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", i);
    app.send_frame(0x10, 1, key);
    if (i == 70) app.send_request("close", "sessions.close", Json{{"session_id", 1}});  // replaces the worker
    if (i == 100) app.send_frame(0x12, 1, std::string("\x00\x50\x00\x18", 4));
  }
  ASSERT_TRUE(app.await_response("close"));
  ASSERT_TRUE(eventually([&] { return sessions->actions().size() == kKeys + 1; }));
  auto actions = sessions->actions();
  int next_key = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i == 101) {
      EXPECT_TRUE(actions[i].input.empty());
      EXPECT_EQ(actions[i].cols, 80);
      EXPECT_EQ(actions[i].rows, 24);
      continue;
    }
    char key[16];
    std::snprintf(key, sizeof key, "k%03d", next_key++);
    EXPECT_EQ(actions[i].input, key) << "at " << i;
  }
  EXPECT_EQ(sessions->max_in_flight.load(), 1);  // never two actions of the session at once

  // An unknown session: each worker stops on "not found", the next frame starts a fresh one.
  app.send_frame(0x10, 99, "a");
  ASSERT_TRUE(eventually([&] { return sessions->attempts(99) == 1; }));
  app.send_frame(0x10, 99, "b");
  ASSERT_TRUE(eventually([&] { return sessions->attempts(99) == 2; }));
  app.send_request(2, "core.ping");
  ASSERT_TRUE(app.await_response(2));
  EXPECT_TRUE(app.skipped.empty());  // the application hears nothing of it
}

TEST_F(GuiSocket, ClientThatStopsReadingLosesOutputOthersGetAll) {
  AppClient slow = attach();
  AppClient fast = attach();
  constexpr int kFrames = 6000;
  constexpr int kBatch = 250;
  const std::string filler(1016, 'o');
  int fast_seen = 0;
  for (int base = 0; base < kFrames; base += kBatch) {
    for (int i = base; i < base + kBatch; ++i) {
      char seq[16];
      std::snprintf(seq, sizeof seq, "%08d", i);
      hub().broadcast_frame_nonblocking(Frame::make(FrameType::PtyOutput, 3, Bytes::from_string(seq + filler)));
    }
    // The reading client keeps up: every frame arrives, in order.
    while (fast_seen < base + kBatch) {
      auto f = fast.read_frame();
      ASSERT_TRUE(f);
      ASSERT_EQ(f->type, 0x11);
      EXPECT_EQ(f->session_id, 3u);
      ASSERT_EQ(std::stoi(f->payload.substr(0, 8)), fast_seen);
      ++fast_seen;
    }
  }
  fast.send_request("f", "core.ping");
  EXPECT_TRUE(fast.await_response("f"));

  // The stalled client asks something, then reads again: its answer overtakes the queued output.
  slow.send_request("s", "core.ping");
  ASSERT_TRUE(slow.await_response("s"));
  const std::size_t before = slow.skipped.size();
  std::size_t after = 0;
  while (slow.read_frame(1s)) ++after;
  EXPECT_LT(before + after, static_cast<std::size_t>(kFrames));  // it lost output
  // Most of a full PTY queue was still waiting behind the answer. Not all of it: while the
  // request is being answered the client is already reading, and the room it frees takes
  // queued output, a batch at a time, until the answer is queued (on a loaded machine that
  // was 8 or 9 batches of 64).
  EXPECT_GE(after, GuiHub::kPtyQueue / 2) << before << " frames came before the answer";
}

// Output published from a thread of its own (as a session's hop thread publishes it) goes
// straight to an idle client's socket, or behind what is queued when the socket is busy or full
// (a frame the socket takes only in part is finished by the writer before anything else): with
// frames of every size, a reader that stops until the socket is full, and answers to requests in
// between, every frame arrives whole and in order.
TEST_F(GuiSocket, OutputWrittenStraightThroughStaysWholeAndInOrder) {
  AppClient app = attach();
  EXPECT_EQ(sockets_watched_twice(), 0u);
  auto size_of = [](int i) -> std::size_t { return i < 40 ? 60000 : i % 50 == 0 ? 200000 : i * 37 % 3000; };
  auto publish = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      char seq[16];
      std::snprintf(seq, sizeof seq, "%08d", i);
      std::string payload = seq + std::string(size_of(i), static_cast<char>('a' + i % 26));
      hub().broadcast_frame_nonblocking(Frame::make(FrameType::PtyOutput, 9, Bytes::from_string(std::move(payload))));
      if (i % 100 == 99) std::this_thread::sleep_for(5ms);
    }
  };
  // 2.4 MB while nobody reads: far more than the socket holds.
  std::thread(publish, 0, 40).join();
  constexpr int kFrames = 1500;  // below the PTY queue's depth: this is about order, not loss
  std::thread hop(publish, 40, kFrames);
  int seen = 0;
  int asked = 0;
  while (seen < kFrames) {
    if (seen % 300 == 150 && asked < seen) {
      asked = seen;
      app.send_request(seen, "core.ping");
    }
    if (seen % 400 == 0) std::this_thread::sleep_for(20ms);
    auto f = app.read_frame();
    ASSERT_TRUE(f) << "after " << seen << " frames";
    if (f->type != 0x11) continue;  // an answer
    EXPECT_EQ(f->session_id, 9u);
    ASSERT_GE(f->payload.size(), 8u);
    ASSERT_EQ(std::stoi(f->payload.substr(0, 8)), seen);
    ASSERT_EQ(f->payload.size(), 8 + size_of(seen));
    EXPECT_EQ(f->payload.find_first_not_of(static_cast<char>('a' + seen % 26), 8), std::string::npos);
    ++seen;
  }
  hop.join();
  app.send_request("last", "core.ping");
  EXPECT_TRUE(app.await_response("last"));
  // The writer waited for room while the socket was full, and no longer watches it.
  EXPECT_EQ(sockets_watched_twice(), 0u);
}

TEST_F(GuiSocket, ReverseRequestsOverTheSocket) {
  AppClient app = attach();
  // The application proves itself with the daemon's key; a wrong key proves nothing.
  const std::string key = "socket-application-key-0123456789abcdef";
  hub().set_application_key(SecretString(key));
  app.send_request(1, "core.attach_application", Json{{"key", key + "x"}});
  auto refused = app.await_response(1);
  ASSERT_TRUE(refused);
  // Audit rows say approvals go to an application that proved the key only once one has.
  EXPECT_FALSE(hub().answers_with_key());
  EXPECT_EQ((*refused)["error"]["data"]["error_code"], "unauthorized");
  EXPECT_EQ((*refused)["error"]["message"], "the application key does not match: this client is not the application");
  app.send_request(2, "core.attach_application", Json{{"key", key}});
  auto attached = app.await_response(2);
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["result"], (Json{{"application", true}, {"earlier_applications", Json::array()}}));
  EXPECT_TRUE(hub().answers_with_key());
  // A second client, even with the key, is refused while this one is the application, and this
  // one hears who tried (here this very test process).
  {
    AppClient intruder = attach();
    intruder.send_request(1, "core.attach_application", Json{{"key", key}});
    auto taken = intruder.await_response(1);
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)["error"]["data"]["error_code"], "unauthorized");
    EXPECT_EQ((*taken)["error"]["data"]["application_attached"], true);
    EXPECT_EQ((*taken)["error"]["message"],
              "another client is attached as the application (Quarrin's window): approvals stay with it, whatever key "
              "this client offers");
    auto notice = app.read_frame();
    ASSERT_TRUE(notice);
    ASSERT_EQ(notice->type, 0x03);
    const Json event = Json::parse(notice->payload);
    EXPECT_EQ(event["event"], "core.application_refused");
    EXPECT_EQ(event["payload"]["pid"], ::getpid());
    EXPECT_TRUE(event["payload"]["client_id"].is_number_unsigned()) << event;
    // Its executable as the kernel names it, never the name a process gives itself.
    EXPECT_EQ(event["payload"]["path"], fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(event["payload"]["program"].is_null());
  }
  // Answered: the secret arrives.
  std::jthread answering([&] {
    auto req = app.await_request();
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["method"], "keychain.fetch");
    EXPECT_EQ((*req)["params"], (Json{{"ref_id", "kc-1"}}));
    app.send_response({{"jsonrpc", "2.0"}, {"id", (*req)["id"]}, {"result", {{"password", "pw-1"}}}});
  });
  protocol::CredentialSecret secret = run(hub().fetch_credential("kc-1"));
  answering.join();
  ASSERT_TRUE(secret.password);
  EXPECT_EQ(secret.password->view(), "pw-1");

  // Approved, over the same path.
  protocol::CommandApprovalRequest approval;
  approval.request_id = "req-1";
  approval.timeout_sec = 30;
  std::jthread approving([&] {
    auto req = app.await_request();
    ASSERT_TRUE(req);
    EXPECT_EQ((*req)["method"], "approval.request");
    app.send_response(
        {{"jsonrpc", "2.0"},
         {"id", (*req)["id"]},
         {"result", {{"request_id", "req-1"}, {"approved", true}, {"scope", "once"}, {"touch_id_verified", false}}}});
  });
  EXPECT_TRUE(run(hub().request_command_approval(approval)).approved);
  approving.join();

  // A malformed answer is dropped; the approval then ends by its own limit, refused.
  approval.timeout_sec = 1;
  std::jthread garbling([&] {
    auto req = app.await_request();
    ASSERT_TRUE(req);
    app.send_frame(0x02, 0, R"({"jsonrpc":"2.0","id":)");
  });
  try {
    (void)run(hub().request_command_approval(approval));
    ADD_FAILURE() << "approved without an answer";
  } catch (const protocol::ApprovalError& e) {
    EXPECT_STREQ(e.what(), "approval timed out after 1s");
  }
  garbling.join();

  // The application goes away while the fetch waits: unavailable at once, not after 15 s.
  std::jthread leaving([&] {
    ASSERT_TRUE(app.await_request());
    app.close();
  });
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)run(hub().fetch_credential("kc-2"));
    ADD_FAILURE() << "a secret without an application";
  } catch (const protocol::CredentialError& e) {
    EXPECT_STREQ(e.what(), "GUI client disconnected during keychain.fetch for 'kc-2'");
  }
  leaving.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // And with nobody attached any more, approvals are refused at once.
  ASSERT_TRUE(eventually([&] { return hub().client_count() == 0; }));
  EXPECT_THROW((void)run(hub().request_command_approval(approval)), protocol::ApprovalError);
}

// What acts for the operator, tried by another client of the user's.
const std::pair<const char*, Json> kActs[] = {
    {"sessions.exec_command", {{"session_id", 1}, {"command", "id"}}},
    {"sessions.open", {{"host_id", "prod"}}},
    {"sessions.close", {{"session_id", 1}}},
    {"sessions.read_terminal", {{"session_id", 1}}},
    {"sftp.write_file", {{"session_id", 1}, {"path", ".ssh/authorized_keys"}, {"content", "ssh-ed25519 AAAA"}}},
    {"sftp.read_file", {{"session_id", 1}, {"path", ".ssh/id_ed25519"}}},
    {"hosts.create", {{"name", "mine"}, {"hostname", "10.0.0.1"}, {"mcp_enabled", true}}},
    {"hosts.update", {{"id", "prod"}, {"name", "prod"}, {"hostname", "10.0.0.1"}, {"env", "dev"}}},
    {"core.configure_mcp", {{"allowed_origins", {"http://evil.example"}}}},
    {"mcp.rotate_token", {{"token", std::string(64, 'a')}}},
    {"mcp.set_enabled", {{"enabled", true}}},
    {"port_forwards.start", {{"id", "f"}}},
    {"sync.apply_snapshot", Json::object()},
    {"core.set_language", {{"language", "en"}}},
    {"core.shutdown", Json::object()},
};

// Every acting method is refused to `client` with `flag` in the error's data and `message(method)`
// as its text, and its keystrokes and resizes are dropped (handled before the answers come).
void expect_refused(AppClient& client, int& id, const char* flag,
                    const std::function<std::string(const char*)>& message, const char* when) {
  SCOPED_TRACE(when);
  client.send_frame(0x10, 1, "typed by another program");
  client.send_frame(0x12, 1, std::string("\x00\x50\x00\x18", 4));
  for (const auto& [method, params] : kActs) {
    client.send_request(++id, method, params);
    auto refused = client.await_response(id);
    ASSERT_TRUE(refused) << method;
    EXPECT_EQ((*refused)["error"]["data"][flag], true) << method << ": " << refused->dump();
    EXPECT_EQ((*refused)["error"]["message"], message(method));
  }
  // Reads stay open: ping answers, and a list reaches the router (which has no engine for it here).
  client.send_request(++id, "core.ping");
  auto pong = client.await_response(id);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["result"]["pong"], true);
  client.send_request(++id, "sessions.list");
  auto listed = client.await_response(id);
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)["error"]["data"].contains(flag)) << listed->dump();
}

std::string application_only(const char* method) {
  return std::string("'") + method +
         "' is served only to the application attached to this background service (the Quarrin window that "
         "started it); other clients may only read";
}

// Another program of the user reaches gui.sock too. On a daemon started with a key, whatever acts
// for the operator comes from the window's connection alone, at every moment: before the window
// first attaches (the key is set before gui.sock is bound), while it is attached, and after it
// went; another client may read the daemon's records and status, and is told plainly that the
// rest is not for it; its keystrokes reach no session, and nothing the daemon asks of the window
// goes to it. The window, back with its key, acts again.
TEST_F(GuiSocket, OnADaemonWithAKeyOnlyTheApplicationActsAtEveryMoment) {
  const std::string key(64, 'k');
  hub().set_application_key(SecretString(key));
  probe->release_close = true;
  int id = 0;
  AppClient other = attach();
  expect_refused(other, id, "application_only", application_only, "before the window attaches");

  AppClient app = attach();
  app.send_request(1, "core.attach_application", Json{{"key", key}});
  auto attached = app.await_response(1);
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["result"]["application"], true);
  EXPECT_EQ((*attached)["result"]["earlier_applications"], Json::array()) << "no other process held the place";
  expect_refused(other, id, "application_only", application_only, "while the window is attached");
  EXPECT_FALSE(probe->open_started) << "no refused open reached the router";

  // The window's own connection acts; only its keystroke reached the session.
  app.send_frame(0x10, 1, "b");
  app.send_request(2, "sessions.close", Json{{"session_id", 1}});
  auto closed = app.await_response(2);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["result"]["ok"], true);
  ASSERT_TRUE(eventually([&] { return sessions->actions().size() == 1; }));
  EXPECT_EQ(sessions->actions()[0].input, "b");

  // The window gone, its place stays empty: still nothing acts, and the daemon's questions fail
  // closed at once rather than going to the client that is there.
  app.close();
  ASSERT_TRUE(eventually([&] { return hub().client_count() == 1; }));
  expect_refused(other, id, "application_only", application_only, "after the window left");
  try {
    (void)run(hub().fetch_credential("kc-prod"));
    ADD_FAILURE() << "a secret without the application";
  } catch (const protocol::CredentialError& e) {
    EXPECT_STREQ(e.what(), "cannot fetch keyring credential 'kc-prod': no GUI client connected");
  }
  EXPECT_FALSE(other.read_frame(200ms)) << "the other client was asked for the secret";

  // Back with its key, the window acts again.
  AppClient back = attach();
  back.send_request(1, "core.attach_application", Json{{"key", key}});
  ASSERT_TRUE(back.await_response(1));
  back.send_request(2, "sessions.close", Json{{"session_id", 1}});
  auto again = back.await_response(2);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"]["ok"], true);
  EXPECT_EQ(sessions->actions().size(), 1u);
}

// A window that made or handed over no key starts a daemon that serves only reads: nobody can be
// its application or act through it, it says why, and what it would ask the window fails at once.
TEST_F(GuiSocket, ADaemonThatGotNoKeyServesOnlyReads) {
  hub().serve_reads_only("no application key: the application key channel carries no key");
  int id = 0;
  AppClient client = attach();
  client.send_request(++id, "core.attach_application", Json{{"key", std::string(64, 'k')}});
  auto refused = client.await_response(id);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["data"]["reads_only"], true);
  EXPECT_EQ((*refused)["error"]["message"],
            "this quarrin-core serves only reads (no application key: the application key channel carries no key): no "
            "client can be its application or act through it");
  expect_refused(
      client, id, "reads_only",
      [](const char* method) {
        return std::string("'") + method +
               "' is not served: this background service serves only reads (no application key: the application key "
               "channel carries no key)";
      },
      "reads only");
  protocol::CommandApprovalRequest approval;
  approval.request_id = "r";
  try {
    (void)run(hub().request_command_approval(approval));
    ADD_FAILURE() << "approved";
  } catch (const protocol::ApprovalError& e) {
    EXPECT_STREQ(e.what(),
                 "approval denied: no operator can approve on this computer: this quarrin-core serves only reads (no "
                 "application key: the application key channel carries no key); L2 command approval auto-denied "
                 "(fail-closed)");
  }
  EXPECT_THROW((void)run(hub().fetch_credential("kc")), protocol::CredentialError);
  EXPECT_FALSE(client.read_frame(200ms));
  EXPECT_TRUE(sessions->actions().empty());
}

// A window that stops reading (stopped, or busy) is not dropped: its events are, once its queue
// has stayed full for the limit, and when it reads again it learns how many, while no other client
// could take its place or act meanwhile.
TEST_F(GuiSocket, AStalledApplicationLosesEventsNotItsPlace) {
  const std::string key(64, 'k');
  hub().set_application_key(SecretString(key));
  AppClient app = attach();
  app.send_request(1, "core.attach_application", Json{{"key", key}});
  ASSERT_TRUE(app.await_response(1));
  constexpr std::uint64_t app_id = 1;  // the fixture's first client
  ASSERT_TRUE(hub().is_application(app_id));
  // Events of 8 KiB: a few hundred fill its socket, its queue and the start of its lane.
  const std::string filler(8 * 1024, 'e');
  std::size_t sent = 0;
  const auto burst = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, ++sent) {
      run(hub().broadcast_event("policy.alert", 0, Json{{"n", sent}, {"filler", filler}}));
    }
  };
  burst(GuiHub::kControlQueue + 512);
  ASSERT_TRUE(eventually([&] { return hub().events_dropped(app_id) > 0; }, GuiHub::kReliableSendLimit * 10))
      << "the application's events were never dropped";
  burst(100);  // counted, not queued
  EXPECT_TRUE(hub().is_application(app_id));
  const Json status = hub().application_status();
  EXPECT_EQ(status["client_id"], app_id);
  EXPECT_EQ(status["pid"], ::getpid());
  EXPECT_GE(status["events_dropped"].get<std::uint64_t>(), 100u) << status.dump();

  // Meanwhile a program that connects cannot act, nor take the place without the key.
  int id = 0;
  AppClient other = attach();
  other.send_request(++id, "hosts.create", Json{{"name", "x"}, {"hostname", "10.0.0.1"}});
  auto refused = other.await_response(id);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"]["data"]["application_only"], true);
  other.send_request(++id, "core.attach_application", Json{{"key", std::string(64, 'x')}});
  auto taken = other.await_response(id);
  ASSERT_TRUE(taken);
  EXPECT_EQ((*taken)["error"]["data"]["application_attached"], true);
  other.close();
  ++sent;  // the word that another client tried to take the place, an event like the others

  // The application reads again: the events it took, then how many it lost; nothing unaccounted.
  std::size_t events = 0;
  std::uint64_t dropped = 0;
  while (events + dropped < sent) {
    auto f = app.read_frame();
    ASSERT_TRUE(f) << events << " events and " << dropped << " dropped of " << sent;
    if (f->type != 0x03) continue;
    const Json event = Json::parse(f->payload);
    if (event["event"] == "core.events_dropped") {
      dropped += event["payload"]["dropped"].get<std::uint64_t>();
    } else {
      ++events;
    }
  }
  EXPECT_GE(dropped, 101u);
  EXPECT_EQ(events + dropped, sent);
  EXPECT_FALSE(app.read_frame(200ms));
  // Still the application: it acts.
  probe->release_close = true;
  app.send_request(2, "sessions.close", Json{{"session_id", 1}});
  auto closed = app.await_response(2);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["result"]["ok"], true) << closed->dump();
}

TEST_F(GuiSocket, UnansweredKeychainFetchFailsClosedAfterFifteenSeconds) {
  AppClient app = attach();
  std::jthread ignoring([&] { ASSERT_TRUE(app.await_request()); });  // reads the request, never answers
  const auto start = std::chrono::steady_clock::now();
  try {
    (void)run(hub().fetch_credential("kc-t"));
    ADD_FAILURE() << "a secret without an answer";
  } catch (const protocol::CredentialError& e) {
    EXPECT_STREQ(e.what(), "keychain.fetch timed out for 'kc-t'");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, 14900ms);
  EXPECT_EQ(hub().pending_reverse_count(), 0u);
}

TEST_F(GuiSocket, OversizedResponseBecomesTheCompactError) {
  AppClient app = attach();
  app.send_request(3, "test.big");
  auto r = app.await_response(3);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["code"], -32603);
  EXPECT_EQ((*r)["error"]["message"], "RPC response exceeds 4 MiB frame limit");
  EXPECT_FALSE(r->contains("result"));
  app.send_request(4, "core.ping");
  EXPECT_TRUE(app.await_response(4));  // the connection stays
}

// A sender that reads none of its answers gets a bounded number of them and is closed once it
// has taken nothing out of its socket for the limit; one that sends a thousand requests before
// reading any (a pipelining script) gets every answer and stays.
// The application is held back the same way but never closed: its place would go empty.
TEST_F(GuiSocket, AnswersLeftUnreadHoldTheSenderBackThenCloseIt) {
  const std::string key(64, 'k');
  hub().set_application_key(SecretString(key));
  AppClient app = attach();
  app.send_request("attach", "core.attach_application", Json{{"key", key}});
  ASSERT_TRUE(app.await_response("attach"));
  AppClient stalled = attach();
  AppClient piped = attach();
  std::string burst;
  for (int i = 0; i < 1000; ++i) {
    burst += frame_bytes(0x01, 0, 0, Json{{"jsonrpc", "2.0"}, {"id", i}, {"method", "core.ping"}}.dump());
  }
  const auto start = std::chrono::steady_clock::now();
  app.send_raw(burst);
  stalled.send_raw(burst);
  piped.send_raw(burst);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(piped.await_response(i)) << i;

  // Looking without reading: a read would make it a client that reads.
  pollfd hangup{stalled.fd(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&hangup, 1, static_cast<int>((kUnreadAnswersLimit + kPatience).count())), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kUnreadAnswersLimit - 100ms);
  std::size_t answers = 0;
  while (auto f = stalled.read_frame(1s)) answers += f->type == 0x02;
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, kMaxRequestsInFlight);

  piped.send_request("after", "core.ping");
  EXPECT_TRUE(piped.await_response("after"));
  // The application, left as long, is still there and gets every answer once it reads.
  EXPECT_TRUE(hub().is_application(1));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(app.await_response(i)) << i;
}

TEST_F(GuiSocket, RequestsThatMustFinishSurviveADisconnectOthersAreCancelled) {
  {
    AppClient app = attach();
    app.send_request(1, "sessions.close", Json{{"session_id", "not-a-number"}});
    app.send_request(2, "sessions.open", Json::object());
    ASSERT_TRUE(eventually([&] { return probe->close_started && probe->open_started; }));
  }
  EXPECT_TRUE(eventually([&] { return probe->open_cancelled.load(); }));
  EXPECT_FALSE(probe->close_completed);
  probe->release_close = true;
  EXPECT_TRUE(eventually([&] { return probe->close_completed.load(); }));
}

TEST_F(GuiSocket, ClientOfAnotherUserIsRefused) {
  QUARRIN_NEED_PEER(::geteuid() != 0 ? "needs root to run a client as another user" : "");
  // Open the path up so only the daemon's own check stands in the way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    AppClient other(sock);
    if (!other.connected()) ::_exit(11);
    try {
      other.send_request(1, "core.ping");
    } catch (...) {
      ::_exit(0);  // already closed on us
    }
    auto answer = other.read_frame(10s);
    ::_exit(answer ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: setuid, 11: connect, 12: answered";
  EXPECT_EQ(hub().client_count(), 0u);
  EXPECT_EQ(hub().register_client().first, 1u);  // the refused peer was never registered

  AppClient own = attach();  // the owner still gets in
  own.send_request(1, "core.ping");
  EXPECT_TRUE(own.await_response(1));
}

TEST_F(GuiSocket, ShutdownFlagClosesConnectionsAndTheListener) {
  AppClient app = attach();
  shutdown_tx.send(true);
  EXPECT_TRUE(app.closed_by_peer());
  EXPECT_TRUE(eventually([&] { return accept.is_finished(); }));
  EXPECT_EQ(hub().client_count(), 0u);
}

class PtyWorkers : public RuntimeTest {
 protected:
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  PtyWorkerTable table;

  // As the connection hands a keystroke over: from its read buffer, which it reuses at once, so
  // input that has to wait must have been copied.
  void key(int i, std::chrono::milliseconds idle = kPtyWorkerIdle) {
    std::string buffer = "k" + std::to_string(i);
    dispatch_pty_input(table, rt.executor(), sessions, 1, buffer, idle);
    std::fill(buffer.begin(), buffer.end(), '#');
  }
  std::vector<std::string> inputs() {
    std::vector<std::string> out;
    for (const auto& a : sessions->actions()) out.push_back(a.input);
    return out;
  }
};

TEST_F(PtyWorkers, FullQueueDropsTheNewestActions) {
  sessions->hold = true;  // the session takes nothing for now
  key(0);
  ASSERT_TRUE(eventually([&] { return sessions->in_flight == 1; }));  // k0 is with the session
  for (int i = 1; i < 300; ++i) key(i);
  sessions->hold = false;
  // 256 more waited in the queue; the 257th waiting action and all after it were dropped.
  ASSERT_TRUE(eventually([&] { return sessions->actions().size() == kPtyWorkerQueue + 1; }));
  std::this_thread::sleep_for(100ms);
  auto got = inputs();
  ASSERT_EQ(got.size(), kPtyWorkerQueue + 1);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "k" + std::to_string(i));
}

TEST_F(PtyWorkers, IdleWorkerEndsAndTheNextKeystrokeStartsAnother) {
  key(0, 50ms);
  ASSERT_TRUE(eventually([&] { return table.at(1).worker.is_finished(); }));
  EXPECT_EQ(inputs(), std::vector<std::string>{"k0"});
  key(1, 50ms);
  dispatch_pty_action(table, rt.executor(), sessions, 1, PtyResize{100, 30}, 50ms);
  ASSERT_TRUE(eventually([&] { return sessions->actions().size() == 3; }));
  EXPECT_EQ(inputs(), (std::vector<std::string>{"k0", "k1", ""}));
  EXPECT_EQ(sessions->actions()[2].cols, 100);
}

// Typing into an idle session: each key is handed over in the dispatching call itself, with no
// worker started. Input behind an action still in a worker waits its turn there.
TEST_F(PtyWorkers, KeysForAnIdleSessionSkipTheWorkerButNeverOvertakeIt) {
  sessions->take_at_once = true;
  key(0);
  key(1);
  EXPECT_EQ(inputs(), (std::vector<std::string>{"k0", "k1"}));  // already there: nothing ran in between
  EXPECT_FALSE(table.contains(1));
  {
    std::lock_guard lock(sessions->mu_for_tests());
    EXPECT_EQ(sessions->taken_on, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  }

  sessions->hold = true;
  dispatch_pty_action(table, rt.executor(), sessions, 1, PtyResize{100, 30});
  ASSERT_TRUE(eventually([&] { return sessions->in_flight == 1; }));
  key(2);
  key(3);
  sessions->hold = false;
  ASSERT_TRUE(eventually([&] { return sessions->actions().size() == 5; }));
  EXPECT_EQ(inputs(), (std::vector<std::string>{"k0", "k1", "", "k2", "k3"}));
  // Once the worker has nothing left, keys go straight again.
  ASSERT_TRUE(eventually([&] { return table.at(1).pending->load() == 0; }));
  key(4);
  EXPECT_EQ(inputs().back(), "k4");

  // A session that is gone: logged only, as with a worker.
  dispatch_pty_action(table, rt.executor(), sessions, 99, Bytes::from_string("x"));
  EXPECT_EQ(sessions->attempts(99), 1u);
}

}  // namespace
}  // namespace quarrin::daemon
