// The store against the real quarrin-core and real sshds: bootstrap, reuse and loss of the
// daemon, its bounded shutdown, its events, the daemon's questions (keyring secrets from a real
// GNOME Keyring, host keys through a prompt) and typing, resizing, broadcasting and signalling in
// live sessions. Approval answers go over a real socket to a stand-in daemon.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quarrin/app/loopback_server.hpp"
#include "quarrin/app/oversight/store_ops.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/reverse_requests.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::kPatience;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;
namespace fs = std::filesystem;
using ssh::testing::Sshd;
using testing::Screen;
using testing::TempDir;
using testing::TestHostKeyPrompt;

std::string fingerprint_of(const Sshd& sshd) {
  std::string cmd = "ssh-keygen -lf " + sshd.host_key_path().string() + ".pub -E sha256";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  auto at = out.find("SHA256:");
  return at == std::string::npos ? "" : out.substr(at, out.find(' ', at) - at);
}

using testing::StoreWithDaemon;

TEST_F(StoreWithDaemon, BootstrapReusesLoadsReopensLosesAndReconnectsAndShutsDownWithinItsBound) {
  REQUIRE_SSHD();
  Sshd sshd;
  // Another instance of the application starts the daemon, saves a host and opens a session.
  CoreDaemonManager other(app.background(), data);
  UnixSocketClient other_client(app.background_executor());
  other_client.set_on_reverse_request([](RpcRequest r) -> boost::asio::awaitable<RpcResponse> {
    co_return RpcResponse::ok(r.id, J{{"accept", r.method == "host_key.confirm"}});
  });
  CoreDaemonStartOptions options;
  options.no_watchdog = true;
  options.mcp_port = 0;
  options.socket_wait_timeout = std::chrono::seconds(20);  // a sanitized start on a loaded machine
  options.app_key = SecretString(std::string(64, 'k'));    // a key of the other program's own
  const fs::path sock = run_main(app, other.start(options));
  run_main(app, other_client.connect(sock.string()));
  run_main(app, other_client.call_raw(std::string(methods::kCoreAttachApplication), J{{"key", std::string(64, 'k')}},
                                      std::chrono::seconds(30)));
  const HostItem host = run_main(app, other_client.call<HostItem>(std::string(methods::kHostsCreate),
                                                                  J{{"name", "box"},
                                                                    {"hostname", sshd.address()},
                                                                    {"port", sshd.port()},
                                                                    {"username", std::string(Sshd::kUser)},
                                                                    {"auth_type", "key_file"},
                                                                    {"key_path", sshd.client_key_path().string()}},
                                                                  std::chrono::seconds(30)));
  const SessionInfo opened =
      run_main(app, other_client.call<SessionInfo>(std::string(methods::kSessionsOpen), J{{"host_id", host.id}},
                                                   std::chrono::seconds(60)));
  ASSERT_EQ(opened.state, SessionState::Connected);

  auto keyring = std::make_shared<testing::RecordingSecretStore>();
  make_store(keyring);
  bootstrap();
  EXPECT_TRUE(store->connection_status->is_connected());
  EXPECT_FALSE(manager->is_running()) << "the running daemon was reused, not a second one started";
  // It cannot know this program's key: everything but approvals works on it, and the window is
  // told whose daemon it is.
  EXPECT_FALSE(store->connection().is_application());
  ASSERT_TRUE(store->connection().approvals_elsewhere->has_value());
  EXPECT_EQ((*store->connection().approvals_elsewhere)->pid, *other.process_identifier());
  EXPECT_EQ((*store->connection().approvals_elsewhere)->why, StoreConnection::ApprovalsElsewhere::Why::NotStartedHere);
  EXPECT_EQ(store->mcp_bearer_token->size(), 64u);
  ASSERT_TRUE(pump_until(app, [&] { return keyring->forgotten_app_keys == 1; }))
      << "an application key older versions kept in the keyring is removed";
  ASSERT_TRUE(store->hosts_by_id().contains(host.id)) << "hosts created by another client are loaded";
  ASSERT_TRUE(store->sessions->contains(opened.session_id));
  EXPECT_EQ(store->sessions->at(opened.session_id).host_addr,
            std::string(Sshd::kUser) + "@" + sshd.address() + ":" + std::to_string(sshd.port()));
  ASSERT_EQ(store->tabs->size(), 1u) << "a tab reopened for the live session";
  EXPECT_TRUE(store->tabs->front().shows(opened.session_id));

  // An approval waits when the daemon dies: it is denied, and the live session goes offline.
  J approval{{"request_id", "r1"}, {"session_id", opened.session_id}, {"host_id", host.id}, {"host_name", "box"},
             {"host_env", "dev"},  {"client_name", "agent"},          {"command", "ls"},    {"risk_level", "L2"},
             {"reason", "r"},      {"requires_touch_id", false},      {"timeout_sec", 0u}};
  auto waiting =
      rt::spawn(app.main_executor(),
                store->reverse().handle_reverse_rpc_request(RpcRequest{"2.0", RpcId(1), "approval.request", approval}));
  ASSERT_TRUE(pump_until(app, [&] { return store->pending_command_approvals->size() == 1; }));
  const pid_t first = daemon_pid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection_status->is_connected(); }));
  ASSERT_TRUE(pump_until(app, [&] { return waiting.is_finished(); }));
  EXPECT_EQ((*run_main(app, waiting.join()).value().result)["reason"], "Core connection lost");
  const SessionInfo& offline = store->sessions->at(opened.session_id);
  EXPECT_EQ(offline.state, SessionState::Disconnected);
  EXPECT_EQ(offline.error_code, "CORE_OFFLINE");
  EXPECT_EQ(offline.error_message, "Core engine disconnected");

  // The next bootstrap starts a daemon of its own, with a key of its own; the old session is
  // gone from it.
  bootstrap();
  EXPECT_TRUE(store->connection_status->is_connected());
  EXPECT_TRUE(manager->is_running());
  EXPECT_TRUE(store->connection().is_application());
  EXPECT_FALSE(store->connection().approvals_elsewhere->has_value());
  EXPECT_FALSE(store->sessions->contains(opened.session_id));
  const auto shown = store->tabs->front().all_session_ids();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_GE(shown[0], 0xC0000000u) << "the pane moved to a failed session";

  // A daemon that never answers: shutdown still returns within its bound and stops it.
  const pid_t second = *manager->process_identifier();
  ::kill(second, SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  run_main(app, store->connection().shutdown());
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, StoreConnection::kShutdownLimit + 1500ms) << "the bound plus scheduling slack";
  EXPECT_FALSE(manager->is_running());
  EXPECT_EQ(store->connection_status->kind, CoreConnectionStatus::Kind::Disconnected);
}

// Another program started the daemon first, with a key of its own, and is its application: the
// window says so, and its restart ends that daemon and starts the window's own, which the window
// is the application of. The other program, back on the new daemon, is refused whatever key it
// offers, and the window is told.
TEST_F(StoreWithDaemon, ADaemonAnotherProgramStartedIsRestartedForTheWindowsApprovals) {
  CoreDaemonManager other(app.background(), data);
  CoreDaemonStartOptions options;
  options.no_watchdog = true;
  options.mcp_port = 0;
  options.socket_wait_timeout = std::chrono::seconds(20);
  options.app_key = SecretString(std::string(64, 'x'));
  const fs::path sock = run_main(app, other.start(options));
  UnixSocketClient intruder(app.background_executor());
  run_main(app, intruder.connect(sock.string()));
  EXPECT_EQ(run_main(app, intruder.call_raw(std::string(methods::kCoreAttachApplication),
                                            J{{"key", std::string(64, 'x')}}, 10s)),
            (J{{"application", true}, {"earlier_applications", J::array()}}));
  const HostItem host = run_main(
      app,
      intruder.call<HostItem>(std::string(methods::kHostsCreate),
                              J{{"name", "kept"}, {"hostname", "127.0.0.1"}, {"username", "u"}, {"auth_type", "agent"}},
                              std::chrono::seconds(30)));
  const pid_t first = *other.process_identifier();

  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  EXPECT_FALSE(store->connection().is_application());
  ASSERT_TRUE(store->connection().approvals_elsewhere->has_value());
  EXPECT_EQ((*store->connection().approvals_elsewhere)->pid, first);

  run_main(app, store->connection().restart_daemon_for_approvals());
  EXPECT_FALSE(store->connection().approvals_elsewhere->has_value())
      << (*store->connection().approvals_elsewhere)->restart_error.value_or("");
  EXPECT_TRUE(manager->is_running());
  EXPECT_NE(*manager->process_identifier(), first);
  EXPECT_TRUE(store->connection().is_application());
  EXPECT_TRUE(store->connection_status->is_connected());
  EXPECT_TRUE(store->hosts_by_id().contains(host.id)) << "the saved hosts outlive the restart";
  EXPECT_FALSE(other.is_running());

  UnixSocketClient back(app.background_executor());
  run_main(app, back.connect(sock.string()));
  EXPECT_THROW(
      run_main(app, back.call_raw(std::string(methods::kCoreAttachApplication), J{{"key", std::string(64, 'x')}}, 10s)),
      RpcCallError);
  ASSERT_TRUE(pump_until(app, [&] { return store->connection().refused_claim->has_value(); }));
  EXPECT_EQ((*store->connection().refused_claim)->pid, ::getpid());
  EXPECT_EQ((*store->connection().refused_claim)->attempts, 1u);
  run_main(app, store->connection().shutdown());
}

// The daemon the window started did not take its key: a program between them asked for it and
// read it (the daemon then has none), or the daemon found itself reachable by another program and
// said so ('!' and the tracer's pid) instead of asking. Either way the daemon, meant to have a key
// and given none, serves only reads, and the window says which, rather than going on without
// approvals unsaid.
TEST_F(StoreWithDaemon, ADaemonOfTheWindowsOwnThatTookNoKeyIsNamed) {
#ifndef QUARRIN_PROGRAM_OVERRIDES
  GTEST_SKIP() << "needs a build whose window takes QUARRIN_CORE_BIN (QUARRIN_PROGRAM_OVERRIDES, as the test preset "
                  "sets): the case puts a starter of its own in front of the daemon";
#endif
  using Why = StoreConnection::ApprovalsElsewhere::Why;
  const struct {
    const char* name;
    const char* before;  // what happens on the key's descriptor before the real daemon starts
    Why why;
    pid_t tracer;
  } cases[] = {
      {"read-the-key-first", "printf '?' >&3\ncat <&3 > /dev/null\n", Why::KeyRefused, 0},
      {"found-itself-traced", "printf '!4242' >&3\n", Why::DaemonOpen, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path starter = fs::path(dir.path) / c.name;
    {
      std::ofstream script(starter);
      script << "#!/bin/sh\n" << c.before << "exec 3<&-\nexec " QUARRIN_CORE_BINARY " \"$@\"\n";
    }
    fs::permissions(starter, fs::perms::owner_all);
    ::setenv("QUARRIN_CORE_BIN", starter.c_str(), 1);
    make_store(std::make_shared<testing::RecordingSecretStore>());
    bootstrap();
    EXPECT_TRUE(store->connection_status->is_connected());
    EXPECT_TRUE(manager->is_running());
    EXPECT_FALSE(store->connection().is_application());
    ASSERT_TRUE(store->connection().approvals_elsewhere->has_value());
    EXPECT_EQ((*store->connection().approvals_elsewhere)->why, c.why);
    EXPECT_EQ((*store->connection().approvals_elsewhere)->tracer, c.tracer);
    EXPECT_EQ((*store->connection().approvals_elsewhere)->pid, *manager->process_identifier());
    EXPECT_TRUE((*store->connection().approvals_elsewhere)->reads_only);
    try {
      (void)call(std::string(methods::kHostsCreate), J{{"name", "x"}, {"hostname", "h"}, {"auth_type", "agent"}});
      ADD_FAILURE() << "a daemon without its key saved a host";
    } catch (const RpcCallError& e) {
      EXPECT_NE(std::string(e.what()).find("serves only reads"), std::string::npos) << e.what();
    }
    run_main(app, store->connection().shutdown());
  }
}

// On a daemon another program started by hand (without a key, so every client may act), that
// program may open a saved host there too: the window gives it no saved secret, only to the
// connections it opens itself.
TEST_F(StoreWithDaemon, OnADaemonItDidNotStartTheWindowGivesSavedSecretsOnlyToItsOwnOpens) {
  REQUIRE_SSHD();
  Sshd sshd;
  CoreDaemonManager other(app.background(), data);
  CoreDaemonStartOptions options;
  options.no_watchdog = true;
  options.mcp_port = 0;
  options.serve_every_client = true;
  options.socket_wait_timeout = std::chrono::seconds(20);  // a sanitized start on a loaded machine
  const fs::path sock = run_main(app, other.start(options));
  UnixSocketClient other_client(app.background_executor());
  run_main(app, other_client.connect(sock.string()));
  auto keyring = std::make_shared<testing::RecordingSecretStore>();
  keyring->save_credential(testing::password_secret(Sshd::password()), "kc-box");
  make_store(keyring);
  store->set_host_key_prompt(std::make_shared<TestHostKeyPrompt>());
  bootstrap();
  ASSERT_FALSE(store->connection().is_application());
  const HostItem box = run_main(app, other_client.call<HostItem>(std::string(methods::kHostsCreate),
                                                                 J{{"name", "box"},
                                                                   {"hostname", sshd.address()},
                                                                   {"port", sshd.port()},
                                                                   {"username", std::string(Sshd::kUser)},
                                                                   {"auth_type", "password"},
                                                                   {"keychain_ref", "kc-box"}},
                                                                 std::chrono::seconds(30)));
  // The daemon asks the window, the most recent client, for the password of the other's open.
  std::string theirs;
  try {
    theirs = wire_name(run_main(app, other_client.call<SessionInfo>(std::string(methods::kSessionsOpen),
                                                                    J{{"host_id", box.id}}, std::chrono::seconds(60)))
                           .state);
  } catch (const RpcCallError& e) {
    theirs = e.what();
  }
  EXPECT_NE(theirs, "connected");
  EXPECT_NE(theirs.find("it gives the keyring's secrets only to the connections it opens itself"), std::string::npos)
      << theirs;
  const SessionInfo mine = call<SessionInfo>(std::string(methods::kSessionsOpen), J{{"host_id", box.id}});
  EXPECT_EQ(mine.state, SessionState::Connected);
  run_main(app, store->connection().shutdown());
  other.stop(CoreDaemonManager::kStopGrace);
}

// A window that could be reached while it started (a program kept it from closing itself) makes
// no key at all: its daemon starts without one and so serves only reads (to the window as to
// every other program: nothing it leaves behind acts for everyone), the window says why and offers
// no restart, and it closes itself now.
TEST_F(StoreWithDaemon, AWindowOpenAtItsStartMakesNoKey) {
  ASSERT_EQ(::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  EXPECT_TRUE(store->connection_status->is_connected());
  EXPECT_FALSE(store->connection().is_application());
  ASSERT_TRUE(store->connection().approvals_elsewhere->has_value());
  EXPECT_EQ((*store->connection().approvals_elsewhere)->why, StoreConnection::ApprovalsElsewhere::Why::WindowOpen);
  EXPECT_TRUE((*store->connection().approvals_elsewhere)->reads_only);
  EXPECT_EQ(manager->key_hand_over().kind, KeyHandOver::Kind::Withheld);
  // The daemon knows no key: nobody can be its application, or act through it.
  UnixSocketClient other(app.background_executor());
  run_main(app, other.connect(manager->gui_socket_path().string()));
  for (UnixSocketClient* client : {&other, store->client().get()}) {
    try {
      run_main(app, client->call_raw(std::string(methods::kHostsCreate),
                                     J{{"name", "x"}, {"hostname", "h"}, {"auth_type", "agent"}}, 10s));
      ADD_FAILURE() << "a host saved through a daemon that serves only reads";
    } catch (const RpcCallError& e) {
      EXPECT_NE(std::string(e.what()).find("serves only reads"), std::string::npos) << e.what();
    }
  }
  try {
    run_main(app, other.call_raw(std::string(methods::kCoreAttachApplication), J{{"key", std::string(64, 'x')}}, 10s));
    ADD_FAILURE() << "attached";
  } catch (const RpcCallError& e) {
    EXPECT_NE(std::string(e.what()).find("this quarrin-core serves only reads"), std::string::npos) << e.what();
  }
  // Its stores and statuses still read.
  EXPECT_NO_THROW(run_main(app, other.call_raw(std::string(methods::kHostsList), J::object(), 10s)));
  other.disconnect();
  run_main(app, store->connection().shutdown());
}

// The daemon's end of every gui.sock connection it has accepted, shut down from outside (as root,
// through pidfd_getfd): the daemon and its clients see the connections cut, while the daemon
// runs on. How many were cut.
int cut_gui_connections(pid_t daemon, const fs::path& socket) {
  // Accepted sockets bear the name the listener was bound under: its staging name, renamed since.
  const std::string staged =
      (socket.parent_path() / ("." + socket.filename().string() + "-" + std::to_string(daemon))).string();
  std::set<std::string> accepted;  // "socket:[inode]" of connected sockets on that path
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);) {
    std::istringstream row(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    if (!(row >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
    if ((path == socket.string() || path == staged) && state == "03") accepted.insert("socket:[" + inode + "]");
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, daemon, 0));
  if (pidfd < 0) return 0;
  int cut = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd")) {
    std::error_code ec;
    if (!accepted.contains(fs::read_symlink(entry.path(), ec).string())) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    if (fd < 0) continue;
    cut += ::shutdown(fd, SHUT_RDWR) == 0;
    ::close(fd);
  }
  ::close(pidfd);
  return cut;
}

// The window's connection cut while its daemon runs on: the window says so, naming the daemon,
// and goes back to it at once with the key it holds, as the application again; meanwhile the
// place stays empty and nothing acts through the daemon. A daemon that ended, by contrast, is
// offline, and the window does not pretend otherwise.
TEST_F(StoreWithDaemon, TheWindowCutOffGoesBackToItsDaemonWithItsKey) {
  QUARRIN_NEED_PEER(::geteuid() != 0 ? "cutting another process's socket needs root" : "");
  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  ASSERT_TRUE(store->connection().is_application());
  const pid_t own = *manager->process_identifier();
  const fs::path sock = manager->gui_socket_path();
  std::vector<StoreConnection::LinkCut::Stage> stages;
  auto watching = store->connection().link_cut.observe([&](const auto& cut) {
    if (cut) stages.push_back(cut->stage);
  });
  ::kill(own, SIGSTOP);  // so that the cut is seen before the window is back
  ASSERT_GE(cut_gui_connections(own, sock), 1);
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection_status->is_connected(); }));
  UnixSocketClient other(app.background_executor());
  ::kill(own, SIGCONT);
  ASSERT_TRUE(pump_until(app, [&] { return store->connection().is_application(); }))
      << static_cast<int>(store->connection_status->kind);
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection().link_cut->has_value(); }));
  EXPECT_TRUE(store->connection_status->is_connected());
  EXPECT_EQ(*manager->process_identifier(), own) << "the same daemon, not a new one";
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages[0], StoreConnection::LinkCut::Stage::Looking);
  EXPECT_EQ(stages[1], StoreConnection::LinkCut::Stage::Reconnecting);
  EXPECT_FALSE(store->connection().takeover->has_value()) << "nobody else held the place";
  // Another program, there all along, could act at no moment.
  run_main(app, other.connect(sock.string()));
  EXPECT_THROW(run_main(app, other.call_raw(std::string(methods::kHostsCreate),
                                            J{{"name", "x"}, {"hostname", "h"}, {"auth_type", "agent"}}, 10s)),
               RpcCallError);
  other.disconnect();

  // Killed, the daemon is offline: the window looks, finds it gone, and stays off.
  stages.clear();
  ::kill(own, SIGKILL);
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection_status->is_connected(); }));
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection().link_cut->has_value(); }));
  EXPECT_EQ(store->connection_status->kind, CoreConnectionStatus::Kind::Disconnected);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), StoreConnection::LinkCut::Stage::Reconnecting), 0);
  run_main(app, store->connection().shutdown());
}

// One agent's call on mcp.sock (initialize, then tools/call `tool`), as an AI client makes it:
// the answer's line.
std::string agent_call(const fs::path& socket, const std::string& tool) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  const std::string lines =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},)"
      R"("clientInfo":{"name":"agent","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" +
      tool + R"(","arguments":{}}})" + "\n";
  (void)::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (std::count(got.begin(), got.end(), '\n') < 2) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got.substr(got.find('\n') + 1);
}

// A program ends the window's daemon and starts its own in its place, on the same data folder
// with a key of its own, and is its application: the window, on its own (no Retry), names that
// service within five seconds of its socket being served. Restarted from the notice, the window's
// own daemon runs, and the window names the other service, the time it served and the rows of the
// audit log it wrote, which say so themselves.
TEST_F(StoreWithDaemon, ADaemonInTheWindowsPlaceIsNamedAndSoAreTheRowsItWrote) {
  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  ASSERT_TRUE(store->connection().is_application());
  const pid_t own = *manager->process_identifier();
  ::kill(own, SIGKILL);
  // Gone before the other program looks, or it would reuse the daemon on its way out.
  ASSERT_TRUE(pump_until(app, [&] { return !manager->is_running() && !store->connection_status->is_connected(); }));

  CoreDaemonManager other(app.background(), data);
  CoreDaemonStartOptions options;
  options.no_watchdog = true;
  options.mcp_port = 0;
  options.socket_wait_timeout = std::chrono::seconds(20);
  options.app_key = SecretString(std::string(64, 'z'));
  const fs::path sock = run_main(app, other.start(options));
  const auto served = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.process_identifier().has_value());
  const pid_t theirs = *other.process_identifier();
  const std::string their_exe = fs::read_symlink("/proc/" + std::to_string(theirs) + "/exe").string();
  UnixSocketClient taker(app.background_executor());
  run_main(app, taker.connect(sock.string()));
  run_main(app, taker.call_raw(std::string(methods::kCoreAttachApplication), J{{"key", std::string(64, 'z')}}, 10s));

  const auto named = [&] {
    const auto& elsewhere = *store->connection().approvals_elsewhere;
    return elsewhere && elsewhere->pid == theirs &&
           elsewhere->why == StoreConnection::ApprovalsElsewhere::Why::NotStartedHere &&
           store->connection_status->is_connected();
  };
  ASSERT_TRUE(pump_until(app, named)) << static_cast<int>(store->connection_status->kind);
  EXPECT_LT(std::chrono::steady_clock::now() - served, 5s);
  EXPECT_FALSE(store->connection().link_cut->has_value());
  EXPECT_TRUE(store->connection().other_services->empty()) << "told once the window is on its own daemon again";

  // An agent's call on that service: its row says which daemon wrote it, with its own key.
  ASSERT_NE(agent_call(data + "/mcp.sock", "list_hosts").find("\"result\""), std::string::npos);
  const auto rows = [&] { return call<J>(std::string(methods::kAuditList), J{{"limit", 10}})["logs"]; };
  const J theirs_rows = rows();
  ASSERT_EQ(theirs_rows.size(), 1u) << theirs_rows.dump();
  EXPECT_EQ(theirs_rows[0]["daemon_pid"], theirs);
  EXPECT_EQ(theirs_rows[0]["daemon_keyed"], true);

  run_main(app, store->connection().restart_daemon_for_approvals());
  ASSERT_TRUE(store->connection().is_application());
  const pid_t again = *manager->process_identifier();
  EXPECT_NE(again, own);
  ASSERT_EQ(store->connection().other_services->size(), 1u);
  const StoreConnection::OtherService seen = store->connection().other_services->front();
  EXPECT_EQ(seen.pid, theirs);
  EXPECT_EQ(seen.path, their_exe);
  EXPECT_EQ(seen.rows, 1u);
  EXPECT_EQ(seen.approvals, 0u);
  ASSERT_TRUE(seen.from_ms && seen.until_ms);
  EXPECT_LE(*seen.from_ms, theirs_rows[0]["timestamp_ms"].get<std::int64_t>());
  EXPECT_GE(*seen.until_ms, theirs_rows[0]["timestamp_ms"].get<std::int64_t>());

  // Its row is marked as its; a row of the window's own daemon is not.
  ASSERT_NE(agent_call(data + "/mcp.sock", "list_hosts").find("\"result\""), std::string::npos);
  const J both = rows();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["daemon_pid"], again);
  EXPECT_FALSE(store->connection().written_elsewhere(read<McpAuditLogItem>(both[0])).has_value());
  const auto marked = store->connection().written_elsewhere(read<McpAuditLogItem>(both[1]));
  ASSERT_TRUE(marked.has_value());
  EXPECT_EQ(marked->pid, theirs);
  // Told by its place in the log, not by what its writer put in it: dated a day back into the
  // window's first daemon's time and naming that daemon's pid (another process can take a pid
  // once its process ended), or naming none, it is the other service's all the same.
  for (const std::optional<std::int64_t> pid : {std::optional<std::int64_t>(own), std::optional<std::int64_t>()}) {
    McpAuditLogItem forged = read<McpAuditLogItem>(both[1]);
    forged.timestamp_ms -= 24 * 3600 * 1000;
    forged.daemon_pid = pid;
    EXPECT_TRUE(store->connection().written_elsewhere(forged).has_value());
  }

  // Dismissed, the strip stays away at the next load, while the rows stay marked.
  store->connection().dismiss_other_services();
  bootstrap();
  EXPECT_TRUE(store->connection().other_services->empty());
  EXPECT_TRUE(store->connection().written_elsewhere(read<McpAuditLogItem>(both[1])).has_value());
  taker.disconnect();
  run_main(app, store->connection().shutdown());
}

// The window keeps what its daemon holds of the store and hands it back at each attach: a program
// that edits the store and the daemon's record beside the data folder the same way while the
// daemon is stopped (the production host made a development host open to agents) finds the host
// back at PROD and closed, named, once the window's daemon runs again.
TEST_F(StoreWithDaemon, TheWindowsRecordOfTheStoreHoldsAHostEditedWithTheDaemonsRecord) {
  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  ASSERT_TRUE(store->connection().is_application());
  HostItem prod = run_main(app, store->editing().upsert_host(
                                    [] {
                                      UpsertHostInput in;
                                      in.name = "prod-db";
                                      in.hostname = "db.example";
                                      in.username = "ops";
                                      in.auth_type = AuthType::Agent;
                                      in.env = HostEnv::Prod;
                                      return in;
                                    }(),
                                    std::nullopt));
  // The window's record holds the host as it saved it, before the daemon's next word.
  ASSERT_TRUE(store->store_changes.kept.has_value());
  const std::string kept_hosts = store->store_changes.kept->hosts;
  ASSERT_TRUE(pump_until(
      app, [&] { return store->store_changes.kept && store->store_changes.kept->hosts.size() == kept_hosts.size(); }));
  EXPECT_EQ(store->store_changes.kept->hosts, kept_hosts);

  const pid_t own = *manager->process_identifier();
  ::kill(own, SIGKILL);
  ASSERT_TRUE(pump_until(app, [&] { return !manager->is_running() && !store->connection_status->is_connected(); }));
  // Stopped: the store and the daemon's own record edited alike.
  const std::string db = data + "/quarrin.db";
  const std::string edit = "UPDATE hosts SET env = 'dev', mcp_enabled = 1 WHERE id = '" + prod.id + "'";
  ASSERT_EQ(std::system(("sqlite3 '" + db + "' \"" + edit + "\"").c_str()), 0);
  const fs::path record = fs::path(data).parent_path() / (fs::path(data).filename().string() + ".kept");
  ASSERT_TRUE(fs::exists(record));
  fs::remove(record);

  bootstrap();
  ASSERT_TRUE(store->connection().is_application());
  ASSERT_TRUE(pump_until(app, [&] { return !store->store_changes.found->start.hosts.empty(); }));
  const auto& start = store->store_changes.found->start;
  EXPECT_EQ(start.hosts[0].id, prod.id);
  EXPECT_TRUE(start.record_missing) << "the daemon's own record was removed";
  const HostItem back = store->hosts_by_id().at(prod.id);
  EXPECT_EQ(back.env, HostEnv::Prod);
  EXPECT_FALSE(back.mcp_enabled);
  run_main(app, store->connection().shutdown());
}

// Another program of the user renames gui.sock after the window looked at it and serves the path
// itself, passing everything on to the daemon: the window, connecting again, finds that its
// connection is not served by the daemon it started and sends nothing over it, its key least of
// all, saying why.
TEST_F(StoreWithDaemon, ASocketSwappedUnderTheWindowGetsNoKey) {
  make_store(std::make_shared<testing::RecordingSecretStore>());
  bootstrap();
  ASSERT_TRUE(store->connection().is_application());
  const pid_t own = *manager->process_identifier();
  const fs::path sock = manager->gui_socket_path();
  const fs::path moved = fs::path(data) / "moved.sock";
  fs::rename(sock, moved);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::mutex mu;
  std::string relayed;  // what the window sent through the stand-in
  std::thread relay([&] {
    const int window = ::accept(listener, nullptr, nullptr);
    if (window < 0) return;
    const int daemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, moved.c_str(), sizeof to.sun_path - 1);
    if (::connect(daemon, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      pollfd fds[2] = {{window, POLLIN, 0}, {daemon, POLLIN, 0}};
      char buf[65536];
      for (bool open = true; open && ::poll(fds, 2, 10000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0) {
            open = false;
            break;
          }
          if (i == 0) {
            std::lock_guard lock(mu);
            relayed.append(buf, static_cast<std::size_t>(n));
          }
          (void)!::write(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
        }
      }
    }
    ::close(daemon);
    ::close(window);
  });
  store->client()->disconnect();
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection_status->is_connected(); }));
  try {
    run_main(app, store->connection().connect_to_socket(sock.string(), true));
    ADD_FAILURE() << "connected to a socket served by another process";
  } catch (const CoreDaemonError& e) {
    EXPECT_EQ(e.kind(), CoreDaemonError::Kind::UntrustedDaemon);
    EXPECT_NE(std::string(e.what()).find("served by process " + std::to_string(::getpid()) +
                                         ", not by the quarrin-core started here (pid " + std::to_string(own) + ")"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(store->connection_status->is_connected());
  EXPECT_FALSE(store->connection().is_application());
  relay.join();
  EXPECT_EQ(relayed, "") << "nothing of the window's went through the stand-in";
  ::close(listener);
  fs::remove(sock);
  fs::rename(moved, sock);
  run_main(app, store->connection().shutdown());
}

TEST_F(StoreWithDaemon, ALockedKeyringIsNotAskedAtTheStartOnlyWhenTheTokenIsWanted) {
  auto keyring = std::make_shared<testing::RecordingSecretStore>();
  keyring->lock_token = true;
  keyring->inner.save_mcp_token(SecretString(std::string(64, 'a')));
  make_store(keyring);
  // The start reads the keyring without a prompt: the daemon runs on a token of its own and the
  // header learns that the keyring is locked.
  run_main(app, store->connection().bootstrap());
  EXPECT_TRUE(store->connection_status->is_connected());
  EXPECT_TRUE(store->connection().is_application());
  EXPECT_TRUE(store->mcp_bearer_token->empty());
  ASSERT_TRUE(pump_until(app, [&] { return store->connection().keyring_problem->has_value(); }));
  EXPECT_EQ(store->connection().keyring_problem->value().kind, KeyringProblem::Kind::Locked);
  EXPECT_EQ(keyring->prompts(), 0) << "the start made the keyring ask";
  run_main(app, store->transport().call_void(std::string(methods::kCorePing), std::nullopt, 10s));

  // The header's button asks; the prompt is dismissed: still locked, the daemon runs on.
  store->connection().retry_keyring();
  ASSERT_TRUE(pump_until(app, [&] { return keyring->prompts() == 1; }));
  keyring->answer(false);
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection().keyring_request_in_flight(); }));
  EXPECT_EQ(store->connection().keyring_problem->value().kind, KeyringProblem::Kind::Locked);
  EXPECT_TRUE(store->connection_status->is_connected());

  // Switching the MCP server on asks again; unlocked, the keyring gives the stored token: the
  // store has it and so does the daemon, whose MCP endpoint takes it.
  keyring->answer(true);
  run_main(app, store->live().set_mcp_enabled(true, 0));
  ASSERT_TRUE(pump_until(app, [&] { return !store->mcp_bearer_token->empty(); }));
  EXPECT_EQ(keyring->prompts(), 2);
  EXPECT_EQ(store->mcp_bearer_token->view(), std::string(64, 'a'));
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection().keyring_problem->has_value(); }));
  ASSERT_TRUE(pump_until(app, [&] { return store->connection().daemon_has_keyring_token(); }));
  // Only now, the keyring unlocked, is an item older versions kept the application key in
  // removed; the application stays attached, and another client cannot take its place.
  ASSERT_TRUE(pump_until(app, [&] { return keyring->forgotten_app_keys == 1; }));
  EXPECT_TRUE(store->connection().is_application());
  UnixSocketClient next_run(app.background_executor());
  run_main(app, next_run.connect(manager->gui_socket_path().string()));
  EXPECT_THROW(run_main(app, next_run.call_raw(std::string(methods::kCoreAttachApplication),
                                               J{{"key", std::string(64, 'o')}}, 10s)),
               std::exception);
  ASSERT_TRUE(pump_until(app, [&] { return store->connection().refused_claim->has_value(); }));
  EXPECT_EQ((*store->connection().refused_claim)->pid, ::getpid());
  const auto status = call<McpServerStatus>(std::string(methods::kMcpSetEnabled), J{{"enabled", true}, {"port", 0}});
  ASSERT_TRUE(status.running) << status.http_error.value_or("");
  auto answer_to = [&](const std::string& token) {
    const std::string cmd =
        "curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json'"
        " -H 'Accept: application/json, text/event-stream' -H 'Authorization: Bearer " +
        token + "' --data '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}' " + status.http_url;
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[64];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  EXPECT_EQ(answer_to(std::string(64, 'b')), "401");
  EXPECT_NE(answer_to(std::string(64, 'a')), "401");
  run_main(app, store->connection().shutdown());
}

// Against GNOME Keyring on a private bus: runs under tests/support/with_secret_service.sh keyring.
class SecretServiceStore : public StoreWithDaemon {
 protected:
  void SetUp() override {
    StoreWithDaemon::SetUp();
    const char* mode = std::getenv("QUARRIN_TEST_SECRET_SERVICE");
    if (!mode || std::string_view(mode) != "keyring")
      GTEST_SKIP() << "runs under tests/support/with_secret_service.sh keyring";
  }
};

TEST_F(SecretServiceStore, SessionsOpenWithTheKeyringsSecretAndLiveOperationsReachThem) {
  REQUIRE_SSHD();
  Sshd sshd;
  ssh::testing::SshdOptions fresh_options;
  fresh_options.listen_address = "127.0.0.2";
  Sshd fresh(fresh_options);
  auto keyring =
      std::make_shared<KeyringStore>("dev.quarrin.test.store.credential", "dev.quarrin.test.store.mcp", "bearer_token");
  keyring->save_credential(testing::password_secret(Sshd::password()), "kc-box");
  make_store(keyring);
  auto prompt = std::make_shared<TestHostKeyPrompt>();
  prompt->refused_ports.insert(fresh.port());
  store->set_host_key_prompt(prompt);
  bootstrap();
  EXPECT_EQ(keyring->fetch_mcp_token()->view(), store->mcp_bearer_token->view()) << "the token lives in the keyring";

  auto password_host = [&](const Sshd& s, std::string name) {
    return call<HostItem>(std::string(methods::kHostsCreate), J{{"name", std::move(name)},
                                                                {"hostname", s.address()},
                                                                {"port", s.port()},
                                                                {"username", std::string(Sshd::kUser)},
                                                                {"auth_type", "password"},
                                                                {"keychain_ref", "kc-box"}});
  };
  // The daemon asks for the host key and the password; the store answers both.
  const HostItem box = password_host(sshd, "box");
  const SessionInfo opened =
      call<SessionInfo>(std::string(methods::kSessionsOpen), J{{"host_id", box.id}, {"cols", 100u}, {"rows", 30u}});
  ASSERT_EQ(opened.state, SessionState::Connected);
  ASSERT_EQ(prompt->asked.size(), 1u);
  EXPECT_EQ(prompt->asked[0].host, sshd.address());
  EXPECT_EQ(prompt->asked[0].port, sshd.port());
  EXPECT_EQ(prompt->asked[0].key_type, "ssh-ed25519");
  EXPECT_EQ(prompt->asked[0].fingerprint, fingerprint_of(sshd));
  EXPECT_FALSE(prompt->asked[0].changed);

  // A refused key: the open fails and nothing is recorded for that server.
  const HostItem other = password_host(fresh, "fresh");
  bool refused = false;
  try {
    (void)call<SessionInfo>(std::string(methods::kSessionsOpen), J{{"host_id", other.id}});
  } catch (const RpcCallError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  std::ifstream known(data + "/known_hosts.json");
  std::stringstream recorded;
  recorded << known.rdbuf();
  EXPECT_NE(recorded.str().find(fingerprint_of(sshd)), std::string::npos);
  EXPECT_EQ(recorded.str().find(fingerprint_of(fresh)), std::string::npos) << recorded.str();

  // The session's state events reach the store.
  const std::uint32_t id = opened.session_id;
  ASSERT_TRUE(pump_until(app, [&] { return store->sessions->contains(id); }));
  EXPECT_EQ(store->sessions->at(id).state, SessionState::Connected);

  Screen screen;
  store->connection().register_pty_sink(id, screen.sink());
  auto& live = store->live();
  live.send_input(id, "echo hi-$((40+2))\n");
  EXPECT_TRUE(pump_until(app, [&] { return screen.has("hi-42"); })) << screen.text;
  live.resize(id, 132, 43);
  live.send_input(id, "stty size\n");
  EXPECT_TRUE(pump_until(app, [&] { return screen.has("43 132"); })) << screen.text;

  // The shell reports its directory (OSC 7); the store follows.
  live.send_input(id, "printf '\\033]7;file://localhost/srv/qwd\\007'\n");
  EXPECT_TRUE(pump_until(app, [&] { return store->sessions->at(id).cwd == "/srv/qwd"; }));

  // An interrupted remote sleep ends with 130.
  live.send_input(id, "sleep 60\n");
  run_main(app, [&]() -> boost::asio::awaitable<void> { co_await rt::sleep(300ms); }());
  run_main(app, live.send_signal(id, SshSignal::SigInt));
  live.send_input(id, "echo rc=$?\n");
  EXPECT_TRUE(pump_until(app, [&] { return screen.has("rc=130"); })) << screen.text;

  // A broadcast reaches a local bash and the SSH session alike.
  Screen local_screen;
  auto router = store->pty_router();
  const LocalPtySessionInfo local = store->local_pty().open_session(
      LocalPtyOpenOptions{.shell = "/bin/bash", .args = std::vector<std::string>{"--norc", "--noprofile", "-i"}},
      [router](std::uint32_t sid, std::span<const std::uint8_t> b) { router->route(sid, b); }, nullptr);
  store->connection().register_pty_sink(local.session_id, local_screen.sink());
  run_main(app, live.broadcast_command({local.session_id, id}, "echo mark-$((6*7))", true));
  EXPECT_TRUE(pump_until(app, [&] { return local_screen.has("mark-42"); })) << local_screen.text;
  EXPECT_TRUE(pump_until(app, [&] { return screen.has("mark-42"); })) << screen.text;

  // Pausing the agent comes back as the daemon's activity event.
  run_main(app, live.pause_ai(id, true));
  EXPECT_TRUE(pump_until(app, [&] { return store->sessions->at(id).ai_paused; }));
  ASSERT_FALSE(store->tabs->empty());
  EXPECT_TRUE(store->tabs->back().mcp_banner && store->tabs->back().mcp_banner->paused);

  run_main(app, store->connection().shutdown());
  keyring->delete_credential("kc-box");
  keyring->delete_mcp_token();
}

// Approval answers as they leave the application: a stand-in daemon asks over a real socket.
TEST(StoreOverSocket, ApprovalAnswersCarryTheirJson) {
  TempDir dir;
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "store-sock"}};
  UnixSocketLoopbackServer daemon(dir.path + "/gui.sock", app.background_executor());
  daemon.start();
  auto client = std::make_shared<UnixSocketClient>(app.background_executor());
  StoreServices services;
  services.main = &app.main();
  services.background = &app.background();
  services.keyring = std::make_shared<testing::RecordingSecretStore>();
  AppStore store(std::move(services), client, std::make_shared<CoreDaemonManager>(app.background(), dir.path));
  run_main(app, store.connection().connect_to_socket(dir.path + "/gui.sock", false));
  // The stand-in accepts on its own thread: a request sent before it has taken the connection
  // in reaches nobody.
  ASSERT_TRUE(pump_until(app, [&] { return daemon.client_count() == 1; }));

  auto ask = [&](std::string id, std::uint64_t timeout) {
    J p{{"request_id", id},           {"session_id", 3u},      {"host_id", "h"},
        {"host_name", "db"},          {"host_env", "prod"},    {"client_name", "agent"},
        {"command", "rm -rf /tmp/x"}, {"risk_level", "L3"},    {"reason", "r"},
        {"requires_touch_id", false}, {"timeout_sec", timeout}};
    return rt::spawn(app.background_executor(),
                     daemon.send_reverse_rpc(RpcRequest{"2.0", RpcId(std::string(id)), "approval.request", p},
                                             std::chrono::seconds(30)));
  };
  auto approve = ask("a", 0);
  auto deny = ask("d", 0);
  auto expire = ask("t", 1);
  // The one-second request may already have expired on a loaded machine, so only the two that
  // wait for an answer are awaited here; the third is judged by its own answer below.
  auto pending = [&](const std::string& id) {
    const auto& items = *store.pending_command_approvals;
    return std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.id() == id; });
  };
  ASSERT_TRUE(pump_until(app, [&] { return pending("a") && pending("d"); }));
  run_main(app, store.approvals().respond_to_command_approval("a", true, ApprovalScope::SessionReadonly, "fine"));
  run_main(app, store.approvals().respond_to_command_approval("d", false, ApprovalScope::SessionWrite, "no"));
  auto answer = [&](auto& handle) { return *run_main(app, handle.join()).value().result; };
  EXPECT_EQ(answer(approve), (J{{"request_id", "a"},
                                {"approved", true},
                                {"scope", "session_readonly"},
                                {"reason", "fine"},
                                {"touch_id_verified", false}}));
  EXPECT_EQ(answer(deny), (J{{"request_id", "d"}, {"approved", false}, {"reason", "no"}, {"touch_id_verified", false}}))
      << "a denial carries no scope";
  EXPECT_EQ(answer(expire), (J{{"request_id", "t"},
                               {"approved", false},
                               {"reason", "Approval request timed out after 1s"},
                               {"touch_id_verified", false}}));

  auto gone = ask("g", 0);
  ASSERT_TRUE(pump_until(app, [&] { return store.pending_command_approvals->size() == 1; }));
  daemon.stop();
  ASSERT_TRUE(pump_until(app, [&] { return store.pending_command_approvals->empty(); }));
  EXPECT_EQ(store.connection_status->kind, CoreConnectionStatus::Kind::Disconnected);
}

}  // namespace
}  // namespace quarrin::app
