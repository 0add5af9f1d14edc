// The application's names and paths, the redaction of the daemon's standard error, and the
// daemon manager with the real quarrin-core and with small stand-ins that misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/posix_socket.hpp"
#include "wait_until.hpp"
#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/link/diagnostic_log.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/helper_process.hpp"
#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/testing/peers.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::kPatience;
using testing::wait_until;

struct DaemonDir {
  DaemonDir() {
    char tmpl[] = "/tmp/qdXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~DaemonDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Gone from the process table (reaped, not a zombie).
bool process_reaped(pid_t pid) {
  return wait_until([pid] { return !fs::exists("/proc/" + std::to_string(pid)); });
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

// A stand-in that binds gui.sock in its --data-dir after `delay` seconds and then stays; with
// `exec` false the listener is a child of the shell (another process than the one launched), to
// which the shell passes its termination on.
std::string binding_script(double delay, bool exec = true, const std::string& before = "") {
  const std::string listen = "socat UNIX-LISTEN:\"$d/gui.sock\",fork SYSTEM:true";
  return before +
         "while [ $# -gt 0 ]; do [ \"$1\" = --data-dir ] && d=$2; shift; done\n"
         "sleep " +
         std::to_string(delay) + "\n" +
         (exec ? "exec " + listen : listen + " &\nchild=$!\ntrap 'kill $child; exit 143' TERM\nwait $child");
}

template <class F>
CoreDaemonError daemon_error_of(F&& f) {
  try {
    f();
  } catch (const CoreDaemonError& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "other error: " << e.what();
    throw;
  }
  ADD_FAILURE() << "no CoreDaemonError";
  throw std::logic_error("no error");
}

// ---- constants and paths -------------------------------------------------------------------

TEST(QuarrinPaths, DataDirectoryFollowsTheDaemonsRule) {
  EXPECT_EQ(QuarrinPaths::default_data_directory({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}),
            fs::path("/x/data/Quarrin"));
  // A relative XDG_DATA_HOME is not a base directory.
  EXPECT_EQ(QuarrinPaths::default_data_directory({{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/a"}}),
            fs::path("/home/a/.local/share/Quarrin"));
  EXPECT_EQ(QuarrinPaths::launch_socket_path("/some/dir"), fs::path("/some/dir/launch.sock"));
  EXPECT_EQ(QuarrinPaths::default_launch_socket_path(), QuarrinPaths::default_data_directory() / "launch.sock");

  KeyringStore keyring = KeyringStore::for_bundle_id();
  EXPECT_EQ(keyring.credential_service(), QuarrinConstants::kKeyringCredentialService);
  EXPECT_EQ(keyring.mcp_service(), QuarrinConstants::kKeyringMcpService);
  EXPECT_EQ(keyring.mcp_token_account(), QuarrinConstants::kKeyringMcpTokenAccount);
  EXPECT_EQ(std::string(QuarrinConstants::kKeyringSyncService), std::string(QuarrinConstants::kBundleId) + ".sync");
}

// ---- standard-error redaction -----------------------------------------------------------------

TEST(DiagnosticLog, SecretsAreRedactedLineByLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"  connecting password=hunter2 to host  ", "connecting password=[REDACTED] to host"},
      {"Token: \"abc def\", next", "Token: [REDACTED], next"},
      {"passphrase = 'x y' ok; secret=s1;temp_code=42}",
       "passphrase = [REDACTED] ok; secret=[REDACTED];temp_code=[REDACTED]}"},
      {"Authorization: Bearer abcdef.ghi", "Authorization: Bearer [REDACTED]"},
      {"Bearer abc stays", "Bearer abc stays"},
      {"bearer_token=zzz", "bearer_token=zzz"},  // no word boundary before "token"
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "[REDACTED_PRIVATE_KEY]"},
      {"   \t ", ""},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_diagnostic_log_line(in), out) << in;
}

// Normal events of the helpers are logged as info, not as errors.
TEST(DiagnosticLog, LinesAreLoggedAtTheLevelTheySay) {
  using L = spdlog::level::level_enum;
  const std::pair<std::string_view, L> cases[] = {
      {"[quarrin-rdp] CLIPRDR clipboard channel active", L::info},
      {"[quarrin-rdp] RDPGFX pipeline active", L::info},
      {"[quarrin-rdp] DISP caps: monitors=16 area=8192x8192", L::info},
      {"[quarrin-rdp] cancelled remote clipboard file fetch (offer_id=3, active=1, queued=0)", L::info},
      {"[quarrin-rdp] Warning: failed to register shared folder channel", L::warn},
      {"[quarrin-rdp] RDP worker stalled (>10s); suppressing PONG", L::warn},
      {"[quarrin-rdp] ignoring unknown frame type 0x7f", L::warn},
      {"[quarrin-rdp] freerdp_connect failed: ERRCONNECT_CONNECT_FAILED (0x00020006)", L::err},
      {"[quarrin-rdp] Certificate verification timed out after 30s (fail-closed)", L::err},
      {"[quarrin-rdp] invalid RDP_FRAME_CONNECT JSON", L::err},
      {"FAIL: protocol self-test", L::err},
      {"[12:00:01:123] [4242:4243] [WARN][com.freerdp.crypto] - certificate not trusted", L::warn},
      {"[12:00:01:123] [4242:4243] [INFO][com.freerdp.core] - failed once, retrying", L::info},
      {"[12:00:01:123] [4242:4243] [ERROR][com.freerdp.core] - connection lost", L::err},
      {"2026-12-30T21:00:00.123456Z info quarrin_daemon::server: client connected client_id=1", L::info},
      {"2026-12-30T21:00:00.123456Z warning quarrin_ssh: host key changed", L::warn},
      {"2026-12-30T21:00:00.123456Z error quarrin_daemon: bind failed", L::err},
      {"2026-12-30T21:00:00.123456Z debug quarrin_mcp: invalid header ignored", L::debug},
  };
  for (const auto& [line, level] : cases) EXPECT_EQ(diagnostic_line_level(line), level) << line;
}

std::vector<std::string> read_all(DiagnosticLineReader& r, std::initializer_list<std::string_view> chunks) {
  std::vector<std::string> lines;
  for (auto c : chunks) {
    auto got = r.feed(std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
    lines.insert(lines.end(), got.begin(), got.end());
  }
  auto rest = r.finish();
  lines.insert(lines.end(), rest.begin(), rest.end());
  return lines;
}

TEST(DiagnosticLog, LinesAreJoinedAcrossReadsAndKeyBlocksRedactedWhole) {
  DiagnosticLineReader r;
  auto lines = read_all(r, {"first li", "ne pass", "word=abc\r", "\nsecond\x0bthird\xC2",
                            "\x85"
                            "fourth\xE2\x80\xA8"
                            "fifth\n\n",
                            "no end"});
  EXPECT_EQ(lines, (std::vector<std::string>{"first line password=[REDACTED]", "second", "third", "fourth", "fifth",
                                             "no end"}));

  DiagnosticLineReader k;
  lines = read_all(k, {"loaded key\n-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n",
                       "MIIEpAIBAAKCAQEA\n\nabc+/=\n-----END RSA PRIVATE KEY-----\nafter\n"
                       "-----BEGIN PRIVATE KEY-----\nQUJD\n2026-01-01 info next event\n"});
  EXPECT_EQ(lines, (std::vector<std::string>{"loaded key", "[REDACTED_PRIVATE_KEY]", "after", "[REDACTED_PRIVATE_KEY]",
                                             "2026-01-01 info next event"}));
}

// ---- locating the executable ----------------------------------------------------------------

TEST(LocateBinary, EnvironmentThenOwnDirectoryThenBuildTreesNeverTheCurrentDirectory) {
  DaemonDir t;
  const fs::path app = t.path / "a" / "b" / "c";
  fs::create_directories(app);
  // The order a test build run from its tree searches in (the environment and the build trees
  // counted), whichever build this test is compiled in: the last argument says so.
  const fs::path not_exec = t.path / "plain";
  std::ofstream(not_exec) << "x";

  // Blank and non-executable settings are passed over; every path tried is listed in order.
  CoreDaemonError e = daemon_error_of([&] {
    CoreDaemonManager::locate_core_binary({{"QUARRIN_CORE_BIN", " " + not_exec.string() + "\n"}}, app, true);
  });
  ASSERT_GE(e.searched().size(), 5u);
  EXPECT_EQ(e.searched()[0], not_exec.string());
  EXPECT_EQ(e.searched()[1], (app / "quarrin-core").string());
  EXPECT_EQ(e.searched()[2], (app / "bin/quarrin-core").string());
  EXPECT_EQ(e.searched()[3], (t.path / "a/b/bin/quarrin-core").string());
  EXPECT_TRUE(
      std::string(e.what()).starts_with("quarrin-core binary not found. Searched: " + not_exec.string() + ", "));
  CoreDaemonError blank = daemon_error_of([&] {
    CoreDaemonManager::locate_core_binary({{"QUARRIN_CORE_BIN", "  "}}, app, true);
  });
  EXPECT_EQ(blank.searched()[0], (app / "quarrin-core").string());

  // A build tree above the executable is found; one in the current directory is not.
  const fs::path cwd_tree = t.path / "cwd";
  fs::create_directories(cwd_tree / "bin");
  write_script(cwd_tree / "bin" / "quarrin-core", "exit 0");
  const fs::path saved = fs::current_path();
  fs::current_path(cwd_tree);
  EXPECT_EQ(daemon_error_of([&] { CoreDaemonManager::locate_core_binary({}, app, true); }).kind(),
            CoreDaemonError::Kind::BinaryNotFound);
  fs::current_path(saved);
  fs::create_directories(t.path / "a" / "build" / "test" / "bin");
  write_script(t.path / "a" / "build" / "test" / "bin" / "quarrin-core", "exit 0");
  EXPECT_EQ(CoreDaemonManager::locate_core_binary({}, app, true), t.path / "a/build/test/bin/quarrin-core");
  write_script(app / "quarrin-core", "exit 0");
  EXPECT_EQ(CoreDaemonManager::locate_core_binary({}, app, true), app / "quarrin-core");
  EXPECT_EQ(CoreDaemonManager::locate_core_binary({{"QUARRIN_CORE_BIN", QUARRIN_CORE_BINARY}}, app, true),
            fs::path(QUARRIN_CORE_BINARY));
  // The RDP helper's own build directories come first among the build trees.
  CoreDaemonError rdp = daemon_error_of([&] { CoreDaemonManager::locate_rdp_binary({}, app, true); });
  EXPECT_EQ(rdp.searched()[1], (app / "build/core/quarrin-rdp").string());
  EXPECT_STREQ(rdp.what(), ("quarrin-core binary not found. Searched: " + rdp.searched()[0] + ", " + rdp.searched()[1] +
                            [&] {
                              std::string rest;
                              for (std::size_t i = 2; i < rdp.searched().size(); ++i) rest += ", " + rdp.searched()[i];
                              return rest;
                            }())
                               .c_str());
}

TEST(LocateBinary, AnInstalledBuildLooksOnlyBesideItself) {
  DaemonDir t;
  const fs::path app = t.path / "opt" / "bin";
  fs::create_directories(app);
  fs::create_directories(t.path / "build" / "test" / "bin");
  write_script(t.path / "build" / "test" / "bin" / "quarrin-core", "exit 0");
  const Environment shims = {{"QUARRIN_CORE_BIN", QUARRIN_CORE_BINARY},
                             {"QUARRIN_RDP_BIN", QUARRIN_CORE_BINARY},
                             {"QUARRIN_MCP_BIN", QUARRIN_CORE_BINARY},
                             {"QUARRIN_CLI_BIN", QUARRIN_CORE_BINARY}};
  // Neither the environment's program nor a build tree above: only the folder of its own file.
  const CoreDaemonError e = daemon_error_of([&] { CoreDaemonManager::locate_core_binary(shims, app, false); });
  EXPECT_EQ(e.searched(), std::vector<std::string>{(app / "quarrin-core").string()});
  EXPECT_EQ(daemon_error_of([&] { CoreDaemonManager::locate_rdp_binary(shims, app, false); }).searched(),
            std::vector<std::string>{(app / "quarrin-rdp").string()});
  EXPECT_EQ(daemon_error_of([&] { CoreDaemonManager::locate_mcp_cli_binary(shims, app, false); }).searched(),
            std::vector<std::string>{(app / "quarrin-mcp").string()});
  EXPECT_EQ(CoreDaemonManager::locate_cli_binary(shims, app, false), std::nullopt);
  write_script(app / "quarrin-core", "exit 0");
  EXPECT_EQ(CoreDaemonManager::locate_core_binary(shims, app, false), app / "quarrin-core");
  // This test runs from its build tree: there they count in a build for the tests
  // (QUARRIN_PROGRAM_OVERRIDES), and in any other build (a Release tree with its tests) they do not.
#ifdef QUARRIN_PROGRAM_OVERRIDES
  EXPECT_TRUE(CoreDaemonManager::program_overrides_honoured());
  EXPECT_EQ(CoreDaemonManager::locate_core_binary(shims, app), fs::path(QUARRIN_CORE_BINARY));
#else
  EXPECT_FALSE(CoreDaemonManager::program_overrides_honoured());
  EXPECT_EQ(CoreDaemonManager::locate_core_binary(shims, app), app / "quarrin-core");
#endif
}

// What the daemon and the RDP helper start with: what they read, never what loads code into them.
TEST(ChildEnvironment, OnlyListedVariablesReachTheDaemonAndTheRdpHelper) {
  const Environment given = {{"HOME", "/home/u"},
                             {"LANG", "zh_CN.UTF-8"},
                             {"LC_MESSAGES", "C"},
                             {"XDG_DATA_HOME", "/home/u/.d"},
                             {"SSH_AUTH_SOCK", "/run/agent"},
                             {"QUARRIN_LOG", "debug"},
                             {"PATH", "/usr/bin"},
                             {"TZ", "UTC"},
                             // What runs code or writes secrets.
                             {"LD_PRELOAD", "/home/u/x.so"},
                             {"LD_AUDIT", "/home/u/a.so"},
                             {"LD_LIBRARY_PATH", "/home/u/lib"},
                             {"GCONV_PATH", "/home/u/gconv"},
                             {"QT_PLUGIN_PATH", "/home/u/qt"},
                             {"PYTHONPATH", "/home/u/py"},
                             {"PYTHONSTARTUP", "/home/u/s.py"},
                             {"OPENSSL_CONF", "/home/u/ssl.cnf"},
                             {"OPENSSL_MODULES", "/home/u/m"},
                             {"SSLKEYLOGFILE", "/home/u/keys"},
                             {"MALLOC_CHECK_", "3"},
                             {"BASH_ENV", "/home/u/env"},
                             {"QUARRIN_CORE_BIN", "/home/u/shim"},
                             {"QUARRIN_MCP_TOKEN", "tok"},
                             {"QUARRIN_APP_KEY_FD", "3"}};
  const Environment daemon = CoreDaemonManager::daemon_environment(given);
  for (const char* kept :
       {"HOME", "LANG", "LC_MESSAGES", "XDG_DATA_HOME", "SSH_AUTH_SOCK", "QUARRIN_LOG", "PATH", "TZ"})
    EXPECT_EQ(daemon.at(kept), given.at(kept)) << kept;
  EXPECT_EQ(daemon.size(), 8u);
  const Environment helper = sanitized_helper_environment(given);
  for (const auto& [key, value] : helper) {
    EXPECT_TRUE(daemon.contains(key) || key == "DISPLAY" || key == "XAUTHORITY") << key << " reached the RDP helper";
  }
}

// ---- the manager -------------------------------------------------------------------------------

class DaemonManagerTest : public ::testing::Test {
 protected:
  rt::Runtime runtime{rt::Runtime::Options{.worker_threads = 2, .thread_name = "mgr-test"}};
  DaemonDir dir;
  fs::path data = dir.path / "data";

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime.block_on(std::move(work));
  }
  void run(boost::asio::awaitable<void> work) { runtime.block_on(std::move(work)); }

  // The wait is generous: a loaded machine must not turn a slow start into a failure.
  CoreDaemonStartOptions options(std::optional<fs::path> binary = std::nullopt,
                                 std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    CoreDaemonStartOptions o;
    o.mcp_token = SecretString("tok-" + std::string(32, 'a'));
    o.app_key = SecretString("app-key-" + std::string(32, 'b'));
    o.no_watchdog = true;
    o.mcp_port = 0;  // parallel daemons must not compete for one port
    o.socket_wait_timeout = wait;
    o.binary_override = std::move(binary);
    return o;
  }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir.path / name;
    write_script(p, body);
    return p;
  }
};

TEST_F(DaemonManagerTest, StartsReusesAndStopsTheRealDaemon) {
  CoreDaemonManager manager(runtime, data);
  std::atomic<int> terminations{0};
  manager.set_on_termination([&](int) { ++terminations; });
  // Found beside the test's own executable, as the application's would be, and started with an
  // environment that asks the loader and a library to load code.
  CoreDaemonStartOptions first = options();
  first.environment = process_environment();
  for (const char* name : {"LD_PRELOAD", "LD_AUDIT", "QT_PLUGIN_PATH", "GCONV_PATH"})
    (*first.environment)[name] = "/nonexistent/loads-code-" + std::string(name);
  const fs::path sock = run(manager.start(std::move(first)));
  EXPECT_EQ(sock, data / "gui.sock");
  ASSERT_TRUE(manager.process_identifier());
  const pid_t pid = *manager.process_identifier();
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  UnixSocketClient client(runtime.executor());
  run(client.connect(sock.string()));
  EXPECT_EQ(run(client.call_raw(std::string(methods::kCorePing))).at("pid").get<std::int64_t>(), pid);

  // Neither the token, which the daemon took from its environment and wiped there, nor the
  // application key, which came on its own pipe, is left in its environment or on its command
  // line (read here with root's rights: another program of the user cannot read them at all).
  if (::geteuid() == 0) {
    const std::string environ_text = slurp("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environ_text.find("PATH="), std::string::npos) << "the environment was not read";
    for (const std::string secret : {"tok-", "app-key-", "QUARRIN_MCP_TOKEN", "QUARRIN_APP_KEY"}) {
      EXPECT_EQ(environ_text.find(secret), std::string::npos) << secret;
    }
    // Nor any of what would have loaded code into it.
    EXPECT_EQ(environ_text.find("loads-code-"), std::string::npos) << environ_text;
  }
  EXPECT_EQ(slurp("/proc/" + std::to_string(pid) + "/cmdline").find("tok-"), std::string::npos);
  EXPECT_EQ(slurp("/proc/" + std::to_string(pid) + "/cmdline").find("app-key-"), std::string::npos);
  // With the key this client is the application, with another it is not.
  EXPECT_THROW(run(client.call_raw("core.attach_application", JsonValue{{"key", "app-key-" + std::string(32, 'c')}})),
               std::exception);
  EXPECT_EQ(run(client.call_raw("core.attach_application", JsonValue{{"key", std::string(options().app_key.view())}})),
            (JsonValue{{"application", true}, {"earlier_applications", JsonValue::array()}}));

  // A second start returns the running daemon at once: its own, not another's.
  EXPECT_EQ(run(manager.start(options())), sock);
  EXPECT_EQ(manager.process_identifier(), pid);
  EXPECT_FALSE(manager.foreign_daemon());

  // Another manager (a later run of the application) reuses it without owning it, and knows it
  // did not start it.
  {
    CoreDaemonManager second(runtime, data);
    EXPECT_EQ(run(second.start(options(fs::path("/nonexistent/quarrin-core")))), sock);
    EXPECT_FALSE(second.is_running());
    EXPECT_FALSE(second.process_identifier());
    EXPECT_EQ(second.foreign_daemon(), pid);
  }
  EXPECT_TRUE(manager.is_running());

  // It dies; a start as soon as its connection drops launches a fresh daemon instead of handing
  // out the dying one's socket. That socket may still take connections for a moment (the kernel
  // releases a killed process's descriptors newest first, the listener after the connections),
  // and that moment comes and goes with the load: hence a few rounds.
  constexpr int kRounds = 5;
  pid_t live = pid;
  UnixSocketClient* watched = &client;
  std::unique_ptr<UnixSocketClient> fresh;
  for (int round = 0; round < kRounds; ++round) {
    ::kill(live, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !watched->is_connected(); }));
    auto next = std::make_unique<UnixSocketClient>(runtime.executor());
    run(next->connect(run(manager.start(options())).string()));
    const auto next_pid =
        static_cast<pid_t>(run(next->call_raw(std::string(methods::kCorePing))).at("pid").get<std::int64_t>());
    EXPECT_NE(next_pid, live) << "round " << round;
    EXPECT_TRUE(process_reaped(live));
    live = next_pid;
    fresh = std::move(next);
    watched = fresh.get();
  }

  fresh->disconnect();
  manager.stop(std::chrono::seconds(2));
  EXPECT_FALSE(manager.is_running());
  EXPECT_TRUE(process_reaped(live));
  EXPECT_TRUE(wait_until([&] { return terminations == kRounds + 1; }));
}

// A daemon left by an earlier run (its watched parent gone) is not reused: it ends within its
// watchdog's period, and it could never take this run's key. The next start waits for its end
// and starts a daemon of its own. Held stopped, it cannot end before the start has looked.
TEST_F(DaemonManagerTest, ADaemonWhoseWindowIsGoneIsWaitedForNotReused) {
  const pid_t window = ::fork();
  if (window == 0) {
    ::pause();
    ::_exit(0);
  }
  CoreDaemonManager earlier(runtime, data);
  CoreDaemonStartOptions watched = options();
  watched.no_watchdog = false;
  watched.parent_pid = window;
  run(earlier.start(watched));
  ASSERT_TRUE(earlier.process_identifier());
  const pid_t left = *earlier.process_identifier();
  ::kill(left, SIGSTOP);
  ::kill(window, SIGKILL);
  ::waitpid(window, nullptr, 0);

  CoreDaemonManager next(runtime, data);
  auto start = rt::spawn(runtime.executor(), next.start(options()));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // what a reuse would have needed
  EXPECT_FALSE(start.is_finished()) << "the stopped daemon was handed out";
  ::kill(left, SIGCONT);
  EXPECT_EQ(run(start.join()).value(), data / "gui.sock");
  ASSERT_TRUE(next.process_identifier());
  EXPECT_NE(*next.process_identifier(), left);
  EXPECT_FALSE(next.foreign_daemon());
  EXPECT_TRUE(process_reaped(left));
  next.stop(std::chrono::seconds(2));
}

// After a daemon's link was cut the window asks whether that process ended and who serves gui.sock
// now: nobody, the very process, or another (a daemon another program started in its place, a
// relay), which the window then names instead of saying it is offline.
TEST_F(DaemonManagerTest, AfterACutTheLookSaysWhoServesTheSocket) {
  fs::create_directories(data);
  const fs::path sock = data / "gui.sock";
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    for (;;) ::pause();
  }

  auto look = CoreDaemonManager::look_after_cut(sock, ended, 10ms);
  EXPECT_TRUE(look.ended);
  EXPECT_FALSE(look.server.has_value());

  // This process serves the path now, in the place of either.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = detail::make_unix_address(sock.string());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address->addr), address->length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  for (const pid_t cut : {ended, running}) {
    look = CoreDaemonManager::look_after_cut(sock, cut, 10ms);
    EXPECT_EQ(look.ended, cut == ended);
    ASSERT_TRUE(look.server.has_value());
    EXPECT_EQ(look.server->pid, ::getpid());
    EXPECT_FALSE(look.served_by_it());
  }
  // The cut process itself still runs and serves it.
  look = CoreDaemonManager::look_after_cut(sock, ::getpid(), 10ms);
  EXPECT_FALSE(look.ended);
  EXPECT_TRUE(look.served_by_it());
  ::close(listener);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

TEST_F(DaemonManagerTest, ADeadSocketFileIsRemovedAndAFreshDaemonStarted) {
  fs::create_directories(data);
  // Bound and closed: the file stays, nobody listens.
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = detail::make_unix_address((data / "gui.sock").string());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address->addr), address->length), 0);
  ::close(s);
  CoreDaemonManager manager(runtime, data);
  run(manager.start(options(fs::path(QUARRIN_CORE_BINARY))));
  ASSERT_TRUE(manager.process_identifier());
  ASSERT_TRUE(CoreDaemonManager::probe_unix_socket((data / "gui.sock").string(), std::chrono::seconds(1)));
  EXPECT_EQ(CoreDaemonManager::probe_unix_socket((data / "gui.sock").string(), std::chrono::seconds(1))->pid,
            *manager.process_identifier());
  const pid_t pid = *manager.process_identifier();
  run(manager.stop_async(std::chrono::seconds(2)));
  EXPECT_TRUE(process_reaped(pid));
}

TEST_F(DaemonManagerTest, StandInsThatMisbehaveGiveTheirErrors) {
  CoreDaemonManager manager(runtime, data);
  std::vector<int> statuses;
  std::mutex mu;
  manager.set_on_termination([&](int status) {
    std::lock_guard<std::mutex> lock(mu);
    statuses.push_back(status);
  });

  const fs::path exits = script("exits", "exit 2");
  CoreDaemonError e = daemon_error_of([&] { run(manager.start(options(exits))); });
  EXPECT_STREQ(e.what(), "quarrin-core exited prematurely with status 2");
  EXPECT_FALSE(manager.is_running());

  const fs::path never_binds = script("never", "exec sleep 60");
  e = daemon_error_of([&] { run(manager.start(options(never_binds, std::chrono::milliseconds(500)))); });
  EXPECT_EQ(std::string(e.what()), "Timed out after 0.5s waiting for core socket at " + (data / "gui.sock").string());
  e = daemon_error_of([&] { run(manager.start(options(never_binds, std::chrono::milliseconds(0)))); });
  EXPECT_EQ(e.kind(), CoreDaemonError::Kind::SocketWaitTimeout);
  EXPECT_EQ(e.limit(), std::chrono::milliseconds(0));

  const fs::path missing = dir.path / "missing";
  e = daemon_error_of([&] { run(manager.start(options(missing))); });
  EXPECT_EQ(e.kind(), CoreDaemonError::Kind::LaunchFailed);

  const fs::path late = script("late", binding_script(0.5));
  EXPECT_EQ(run(manager.start(options(late))), data / "gui.sock");
  ASSERT_TRUE(manager.process_identifier());
  const pid_t pid = *manager.process_identifier();
  manager.stop(std::chrono::seconds(1));
  EXPECT_TRUE(process_reaped(pid));

  // Every launched process was reported when it ended (the stand-ins that timed out were
  // terminated: SIGTERM is 15).
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mu);
    return statuses.size() == 4;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(statuses[0], 2);
  EXPECT_EQ(statuses[1], SIGTERM);
}

// What a daemon that could not start says reaches the window only as plain text of bounded length,
// whatever bytes it wrote.
TEST(DaemonStartReason, IsPlainBoundedTextInBothForms) {
  const struct {
    std::string written;
    std::optional<DaemonStartReason> reason;
  } cases[] = {
      {"the disk is full\n磁盘已满\n", DaemonStartReason{"the disk is full", "磁盘已满"}},
      {"only English\n", DaemonStartReason{"only English", "only English"}},
      {"no line end", DaemonStartReason{"no line end", "no line end"}},
      {"", std::nullopt},
      {" \t\n中文\n", std::nullopt},
      // Controls and white space fold into one space; marks that reorder or hide text go.
      {"a\x1b[31mred\x07\t\tx \u202Eevil\u2066\u200B!\r\nzh", DaemonStartReason{"a [31mred x evil!", "zh"}},
      {"a\xff\xfe"
       "b\n",
       DaemonStartReason{"a\uFFFD\uFFFDb", "a\uFFFD\uFFFDb"}},
      {std::string(1000, 'x') + "\n" + std::string(500, 'y'),
       DaemonStartReason{std::string(400, 'x') + "\u2026", std::string(400, 'y') + "\u2026"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_daemon_start_reason(c.written), c.reason) << c.written;
  // Only the first 4 KiB are read: a second line beyond them is not there.
  EXPECT_EQ(parse_daemon_start_reason("e\n" + std::string(5000, ' ') + "zh\n")->chinese, "e");
}

// A daemon that ends before it serves says why on its start-reason pipe: the error carries its
// sentence in both forms; one that says nothing keeps the bare status.
TEST_F(DaemonManagerTest, ADaemonThatCannotStartGivesItsOwnSentence) {
  CoreDaemonManager manager(runtime, data);
  const fs::path says =
      script("says", "printf 'the disk is full\\n磁盘已满\\n' >&\"$QUARRIN_START_REASON_FD\"; exit 1");
  CoreDaemonError e = daemon_error_of([&] { run(manager.start(options(says))); });
  EXPECT_EQ(e.kind(), CoreDaemonError::Kind::TerminatedPrematurely);
  EXPECT_STREQ(e.what(), "quarrin-core exited prematurely with status 1: the disk is full");
  EXPECT_EQ(e.start_reason(), (DaemonStartReason{"the disk is full", "磁盘已满"}));
  // What the window's toast and banner say: the sentence alone, in the person's language.
  (void)LanguageStore::current();  // read the locale's choice first, so that it does not come after ours
  LanguageStore::set_current(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(AppStore::describe(std::make_exception_ptr(e)), "磁盘已满");
  LanguageStore::set_current(UiLanguage::English);
  EXPECT_EQ(AppStore::describe(std::make_exception_ptr(e)), "the disk is full");
  const fs::path silent = script("silent", "exit 1");
  e = daemon_error_of([&] { run(manager.start(options(silent))); });
  EXPECT_EQ(e.start_reason(), std::nullopt);

  // The real daemon, with a FIFO where its known hosts are kept.
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  ASSERT_EQ(::mkfifo((data / "known_hosts.json").c_str(), 0600), 0);
  e = daemon_error_of([&] { run(manager.start(options(fs::path(QUARRIN_CORE_BINARY)))); });
  ASSERT_TRUE(e.start_reason()) << e.what();
  const std::string store = "known hosts store " + (data / "known_hosts.json").string();
  EXPECT_TRUE(e.start_reason()->english.starts_with("SSH engine error: " + store)) << e.start_reason()->english;
  EXPECT_TRUE(e.start_reason()->chinese.starts_with("SSH 引擎错误：" + store)) << e.start_reason()->chinese;
}

// A data folder on a full disk: the daemon's sentence names the full disk first, in both forms.
// The disk is a tmpfs of 64 KiB, filled.
TEST_F(DaemonManagerTest, ADaemonOnAFullDiskSaysTheDiskIsFull) {
  fs::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{data};
  {
    std::ofstream fill(data / "fill", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill.write(block.data(), block.size()) && fill.flush(); ++i) {
    }
  }
  CoreDaemonManager manager(runtime, data);
  CoreDaemonError e = daemon_error_of([&] { run(manager.start(options(fs::path(QUARRIN_CORE_BINARY)))); });
  ASSERT_TRUE(e.start_reason()) << e.what();
  EXPECT_TRUE(e.start_reason()->english.starts_with("the disk that holds Quarrin's data is full ("))
      << e.start_reason()->english;
  EXPECT_TRUE(e.start_reason()->chinese.starts_with("存放 Quarrin 数据的磁盘已满（")) << e.start_reason()->chinese;
}

TEST_F(DaemonManagerTest, StandardErrorArrivesAsRedactedLines) {
  CoreDaemonManager manager(runtime, data);
  std::mutex mu;
  std::vector<std::string> lines;
  manager.set_on_stderr_line([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  });
  const fs::path talker =
      script("talker", binding_script(0.2, true,
                                      "printf 'starting with pass' >&2; sleep 0.2; printf 'word=abc\\n' >&2\n"
                                      "printf -- '-----BEGIN OPENSSH PRIVATE KEY-----\\nb3BlbnNzaC1rZXk=\\n"
                                      "-----END OPENSSH PRIVATE KEY-----\\nready token: xyz\\n' >&2\n"));
  run(manager.start(options(talker)));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size() == 3;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"starting with password=[REDACTED]", "[REDACTED_PRIVATE_KEY]",
                                             "ready token: [REDACTED]"}));
}

TEST_F(DaemonManagerTest, ConcurrentStartsLaunchOnceAndStopCancelsAStartInFlight) {
  CoreDaemonManager manager(runtime, data);
  const fs::path counted = script("counted", "echo launched >> \"$(dirname \"$0\")/launches\"\n" + binding_script(0.5));
  auto a = rt::spawn(runtime.executor(), manager.start(options(counted)));
  auto b = rt::spawn(runtime.executor(), manager.start(options(counted)));
  EXPECT_EQ(run(a.join()).value(), data / "gui.sock");
  EXPECT_EQ(run(b.join()).value(), data / "gui.sock");
  EXPECT_EQ(slurp(dir.path / "launches"), "launched\n");
  manager.stop(std::chrono::seconds(1));

  // The stand-in says what its descriptor 3 is, what it holds before the stand-in asks for the
  // key (nothing: the key comes only then) and after, and where it found it.
  const fs::path never_binds = script(
      "never",
      "d=\"$(dirname \"$0\")\"; readlink /proc/$$/fd/3 > \"$d/fd3-got\"; timeout 0.5 cat <&3 > \"$d/early-got\"; "
      "printf '?' >&3; cat <&3 > \"$d/key-got\"; echo \"fd=$QUARRIN_APP_KEY_FD key=$QUARRIN_APP_KEY\" > "
      "\"$d/env-got\"; exec sleep 60 3<&-");
  auto pending = rt::spawn(runtime.executor(), manager.start(options(never_binds, std::chrono::seconds(60))));
  ASSERT_TRUE(wait_until([&] { return manager.process_identifier().has_value(); }));
  const pid_t pid = *manager.process_identifier();
  // Launched into its data directory with nothing of ours open but the three standard streams and
  // the key's socket as its 3, which carries the key, and the writing end of its start-reason
  // pipe as its 4 (a sleep after exec, the socket closed once read: no descriptors of its own).
  const fs::path proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(wait_until([&] { return fs::read_symlink(proc / "exe").filename() == "sleep"; }));
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir.path / "env-got"); }));
  // A socket, which no other program can open again through /proc/<pid>/fd/3 as it could a pipe.
  EXPECT_TRUE(slurp(dir.path / "fd3-got").starts_with("socket:")) << slurp(dir.path / "fd3-got");
  EXPECT_EQ(slurp(dir.path / "early-got"), "");
  EXPECT_EQ(slurp(dir.path / "key-got"), std::string(options().app_key.view()));
  EXPECT_EQ(slurp(dir.path / "env-got"), "fd=3 key=\n");
  // The kernel switches the executable before it closes the close-on-exec descriptors (the
  // launcher's own report pipe among them): a leak is what is still open once that settled.
  std::vector<std::string> fds;
  auto list_fds = [&] {
    fds.clear();
    for (const auto& e : fs::directory_iterator(proc / "fd")) fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    return fds == std::vector<std::string>{"0", "1", "2", "4"};
  };
  (void)wait_until(list_fds);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "4"}));
  EXPECT_TRUE(fs::read_symlink(proc / "fd" / "4").string().starts_with("pipe:"));
  EXPECT_EQ(fs::read_symlink(proc / "fd" / "1"), fs::path("/dev/null"));
  EXPECT_EQ(fs::read_symlink(proc / "cwd"), data);
  manager.stop(std::chrono::milliseconds(500));
  EXPECT_THROW((void)run(pending.join()).value(), rt::TaskCancelled);
  EXPECT_TRUE(process_reaped(pid));
}

// ---- trust -------------------------------------------------------------------------------------

TEST_F(DaemonManagerTest, RefusesADataDirectoryThatIsNotOurs) {
  fs::create_directories(dir.path / "real");
  fs::create_directory_symlink(dir.path / "real", data);
  CoreDaemonManager linked(runtime, data);
  CoreDaemonError e = daemon_error_of([&] { run(linked.start(options(fs::path(QUARRIN_CORE_BINARY)))); });
  EXPECT_EQ(e.kind(), CoreDaemonError::Kind::UnsafeDataDirectory);
  EXPECT_EQ(std::string(e.what()), "Refusing the data directory " + data.string() + ": it is a symbolic link");

  const fs::path foreign = dir.path / "foreign";
  fs::create_directories(foreign);
  fs::permissions(foreign, fs::perms::owner_all);
  // Asked of root only: run as nobody, the chown below would give nobody's folder to itself.
  QUARRIN_NEED_PEER(::geteuid() != 0 ? "giving a directory away needs root" : "");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  CoreDaemonManager other(runtime, foreign);
  e = daemon_error_of([&] { other.ensure_data_directory(); });
  EXPECT_EQ(e.kind(), CoreDaemonError::Kind::UnsafeDataDirectory);
  EXPECT_NE(std::string(e.what()).find("belongs to uid 65534"), std::string::npos);
}

TEST_F(DaemonManagerTest, RefusesADaemonThatIsNotTheProcessItStarted) {
  // The shell stays and the listener is its child: not the process launched.
  CoreDaemonManager manager(runtime, data);
  const fs::path indirect = script("indirect", binding_script(0.1, false));
  CoreDaemonError e = daemon_error_of([&] { run(manager.start(options(indirect))); });
  EXPECT_EQ(e.kind(), CoreDaemonError::Kind::UntrustedDaemon);
  EXPECT_NE(std::string(e.what()).find("not by the quarrin-core started here"), std::string::npos);
  EXPECT_FALSE(manager.is_running());
}

TEST_F(DaemonManagerTest, RefusesToReuseADaemonOfAnotherUser) {
  QUARRIN_NEED_PEER(::geteuid() != 0 ? "a socket of another user needs root to set up" : "");
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  const std::string path = (data / "gui.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Bound as root in our directory, listening as nobody: the peer credentials are nobody's.
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto address = detail::make_unix_address(path);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) ::_exit(1);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    if (::listen(s, 4) != 0) ::_exit(1);
    [[maybe_unused]] auto w = ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  CoreDaemonManager manager(runtime, data);
  CoreDaemonError e = daemon_error_of([&] { run(manager.start(options(fs::path(QUARRIN_CORE_BINARY)))); });
  EXPECT_EQ(e.kind(), CoreDaemonError::Kind::UntrustedDaemon);
  EXPECT_NE(std::string(e.what()).find("served by uid 65534"), std::string::npos);
  EXPECT_TRUE(fs::exists(path));  // refused, not removed
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace quarrin::app
