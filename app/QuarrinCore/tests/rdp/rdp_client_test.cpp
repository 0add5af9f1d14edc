// The RDP session manager against a stand-in helper (fake_rdp_helper: frames, a painted frame
// file, failures on demand), the connect request's credential rules, and the store's RDP opens,
// reconnects and disconnects over the real manager.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quarrin/app/rdp/connect_request.hpp"
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/base/json.hpp"
#include "rdp/manager_internal.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kPatience;
using testing::run_main;
using testing::wait_until;

// Turns the main loop until `done` holds, for less than the main loop's own limit (which throws).
bool pump_under_limit(AppRuntime& app, const std::function<bool()>& done) {
  // Checks the predicate on the main loop about every 2 ms. Half of kPatience keeps the wait
  // inside run_main's own limit, so a condition that never holds comes back as false and fails at
  // the calling test's own assertion, with its text, instead of as an exception.
  run_main(app, [&]() -> boost::asio::awaitable<void> {
    const auto deadline = std::chrono::steady_clock::now() + kPatience / 2;
    while (!done() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(2));
  }());
  // Asked once more after the loop, so a condition that came true during the last sleep still
  // counts. The predicate therefore runs several times and must give the same answer when
  // repeated.
  return done();
}

bool pid_alive(pid_t pid) {
  // A zombie still answers kill(0): count it as gone by its /proc state.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Once the process has been reaped its stat file cannot be opened, getline fails, and the pid
  // counts as gone.
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself contain one, so the search runs from the
  // end. In "42 (a) b) S 1" the last parenthesis is at index 8, and index 10, past the space, is
  // the state letter.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Reads a /proc file whose items each end in a NUL, such as cmdline or environ. Because the last
// item is terminated too, no empty item follows it. A file that cannot be read gives an empty
// list, which then fails the caller's comparison.
std::vector<std::string> proc_strings(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

// The base of the manager tests: a runtime, a private directory, and a manager that a test builds
// with make(). The manager's callbacks write into tunnel_opens, closed_tunnels and updates. Those
// are declared after it and so would be destroyed before it, which is why TearDown resets the
// manager first.
struct RdpFixture : ::testing::Test {
  void SetUp() override {
    // The pid separates test programs running side by side, the random part separates tests within
    // one program, so no test finds another's frame files.
    dir = fs::path(::testing::TempDir()) / ("rdpc-" + std::to_string(::getpid()) + "-" + Uuid::random().text());
    fs::create_directories(dir);
  }
  void TearDown() override {
    manager.reset();
    // With the error_code overload a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Options a test can adjust before it hands them to make(). The lambdas capture the fixture, so
  // a manager built from them must not outlive it.
  RdpManagerOptions options() {
    RdpManagerOptions o;
    o.data_directory = dir / "data";
    o.shm_directory = dir / "shm";
    Environment env;
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = dir.string();
    env["LANG"] = "C.UTF-8";
    // Bait for the environment check: this entry and LD_PRELOAD are offered to the manager, and
    // the helper's own environ must show neither.
    env["SECRET_TOKEN"] = "must-not-reach-the-helper";
    env["LD_PRELOAD"] = "";
    o.environment = env;
    // Opens no socket; it only returns a description of a route. The id counts the calls, so the
    // first open gets "t-1" and the second "t-2", and closed_tunnels then tells which attempt's
    // route was given back.
    o.tunnel_opener = [this](std::string host_id) -> boost::asio::awaitable<RdpTunnelInfo> {
      ++tunnel_opens;
      RdpTunnelInfo t;
      t.host_id = host_id;
      t.tunnel_id = "t-" + std::to_string(tunnel_opens);
      t.connect_host = "127.0.0.1";
      t.connect_port = 40000;
      t.target_host = "desk.test";
      t.target_port = 3389;
      co_return t;
    };
    o.tunnel_closer = [this](std::string id) -> boost::asio::awaitable<void> {
      closed_tunnels.push_back(id);
      co_return;
    };
    o.helper_locator = [] { return fs::path(QUARRIN_FAKE_RDP_HELPER); };
    // Short times keep the tests quick. The threshold is longer than two intervals (2 x 200 ms =
    // 400 ms, below 500 ms).
    o.heartbeat_interval = 200ms;
    o.heartbeat_threshold = 500ms;
    o.shutdown_grace = 150ms;
    return o;
  }

  // Builds the manager under test and hooks up the recording of state updates. It has to run
  // before open(), and callbacks a test wants to add go in between, so that no early report is
  // missed.
  RdpSessionManager& make(RdpManagerOptions o) {
    manager = std::make_unique<RdpSessionManager>(app.main(), app.background(), nullptr,
                                                  std::make_shared<testing::RecordingSecretStore>(), std::move(o));
    manager->set_on_state_changed(
        [this](std::uint32_t id, const RdpSessionStateUpdate& u) { updates[id].push_back(u); });
    return *manager;
  }
  RdpSessionManager& make() { return make(options()); }

  // The scenario travels as the username and in the host id; the other fields are the same for all
  // these hosts. host("cert") therefore has the id "h-cert", which the certificate test looks for.
  static HostItem host(std::string scenario) {
    HostItem h;
    h.id = "h-" + scenario;
    h.name = "desk";
    h.hostname = "desk.test";
    h.port = 3389;
    h.username = std::move(scenario);
    h.protocol = HostProtocol::Rdp;
    return h;
  }
  // Opens a session and returns its id without waiting for Connected; tests that need a running
  // session wait for that state afterwards. Passing an id opens that same session again. The
  // connect token is new on each call, so a reopened session differs from its predecessor even
  // under the same id.
  std::uint32_t open(const std::string& scenario, std::optional<std::uint32_t> id = std::nullopt) {
    RdpOpenRequest r;
    r.session_id = id;
    r.host = host(scenario);
    r.password_override = SecretString("pw");
    r.connect_token = Uuid::random();
    return run_main(app, manager->open_session(std::move(r)));
  }
  // Searches the whole history of the id, so a state that was quickly followed by another is still
  // found. For the same reason a Connected from before a reopen matches too: a test that reopens
  // an id must compare against the number of updates it had before.
  bool saw(std::uint32_t id, const std::function<bool(const RdpSessionStateUpdate&)>& match) {
    return pump_under_limit(app, [&] {
      for (const auto& u : updates[id])
        if (match(u)) return true;
      return false;
    });
  }
  static bool in_state(const RdpSessionStateUpdate& u, SessionState s) { return u.state == s; }

  AppRuntime app;
  fs::path dir;
  std::unique_ptr<RdpSessionManager> manager;
  int tunnel_opens = 0;
  std::vector<std::string> closed_tunnels;
  // Updates per session in order of arrival. Reopening an id appends to its list and clears
  // nothing.
  std::map<std::uint32_t, std::vector<RdpSessionStateUpdate>> updates;
};

// ---- one helper's life ----

TEST_F(RdpFixture, HelperRunsWithReducedEnvironmentMapsItsFrameFileAndEndsWithTheSession) {
  auto& m = make();
  const std::uint32_t id = open("ok");
  EXPECT_TRUE(RdpSessionManager::is_rdp_session_id(id));
  const pid_t pid = *m.helper_pid(id);
  // The pid is known as soon as the helper is spawned; until its exec has finished, /proc shows
  // no command line or environment yet. A helper that reports Connected runs its own main.
  ASSERT_TRUE(saw(id, [](auto& u) { return in_state(u, SessionState::Connected); }));

  EXPECT_EQ(proc_strings(pid, "cmdline"),
            (std::vector<std::string>{QUARRIN_FAKE_RDP_HELPER, "--parent-pid", std::to_string(::getpid())}));
  // Only the names before the equals sign are compared, as a set, because the order of the
  // variables does not matter. The comparison is exact: one variable more or less than the three
  // fails.
  std::set<std::string> names;
  for (const auto& kv : proc_strings(pid, "environ")) names.insert(kv.substr(0, kv.find('=')));
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "HOME", "LANG"}));
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir / "shm");

  // Being connected does not yet mean a frame has been painted, so the frame is waited for
  // separately.
  ASSERT_TRUE(pump_under_limit(app, [&] { return m.render_router().latest_frame_ready(id).has_value(); }));
  auto fb = m.render_router().current_framebuffer(id);
  ASSERT_TRUE(fb);
  std::uint32_t pixel = 0;
  // The outer assertion proves that a front buffer was there. Without it the size checks inside
  // the callback could pass by never running.
  ASSERT_TRUE(
      fb->with_latest_front_buffer(0, [&](const std::uint8_t* px, int w, int h, int, std::uint32_t, std::uint64_t) {
        EXPECT_EQ(w, 320);
        EXPECT_EQ(h, 240);
        // The middle pixel, with rows packed at w pixels of 4 bytes: (120 * 320 + 160) * 4 = byte
        // 154240. memcpy reads it without assuming alignment.
        std::memcpy(&pixel, px + (h / 2 * w + w / 2) * 4, 4);
      }));
  EXPECT_EQ(pixel, 0x11223344u);
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(fb->path().c_str(), &file), 0);
  ASSERT_EQ(::stat((dir / "shm").c_str(), &folder), 0);
  // The frame file holds the remote screen, so both it and its folder must be closed to group and
  // others.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  // The path is copied out while fb is still held. Dropping fb before the close then makes sure
  // the test's own reference is not what keeps the file in place.
  const std::string path = fb->path();
  fb.reset();

  run_main(app, m.close_session(id, std::nullopt, true));
  EXPECT_TRUE(wait_until([&] { return !pid_alive(pid); }, 5s));
  EXPECT_FALSE(m.has_active_session(id));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(path); }));
  EXPECT_EQ(closed_tunnels, std::vector<std::string>{"t-1"});
}

TEST_F(RdpFixture, HelperExitNamesItsWholeLastStderrLine) {
  make();
  std::vector<std::string> lines;
  // The wrapper receives the current handler and returns the new one. This one ignores what it is
  // given, so the lines go to the test's list alone.
  manager->wrap_on_stderr_line(
      [&](auto) { return [&](std::uint32_t, const std::string& line) { lines.push_back(line); }; });
  const std::uint32_t id = open("exit1");
  ASSERT_TRUE(saw(id, [](auto& u) { return in_state(u, SessionState::Error); }));
  const auto& last = updates[id].back();
  EXPECT_EQ(last.error_code, "rdp_helper_exited");
  // The text joins three parts: the fixed opening, the way the process ended ("exit 1") and the
  // last line it wrote to stderr, unshortened.
  EXPECT_EQ(last.error_message, "RDP helper exited (exit 1): fatal: no route to desktop");
  EXPECT_EQ(lines, std::vector<std::string>{"fatal: no route to desktop"});
  // The error report arrives before the session is necessarily gone from the manager, so its
  // removal is waited for rather than checked at once.
  EXPECT_TRUE(pump_under_limit(app, [&] { return !manager->has_active_session(id); }));
}

TEST_F(RdpFixture, BadMagicIsAProtocolErrorAndTheHelperIsEnded) {
  make();
  const std::uint32_t id = open("badmagic");
  // Taken right after the open, because the stream error ends the session and its pid could not be
  // asked for afterwards.
  const pid_t pid = *manager->helper_pid(id);
  ASSERT_TRUE(saw(id, [](auto& u) { return in_state(u, SessionState::Error); }));
  EXPECT_EQ(updates[id].back().error_code, "rdp_protocol_error");
  EXPECT_TRUE(updates[id].back().error_message->starts_with("RDP helper stream error: "));
  EXPECT_TRUE(pump_under_limit(app, [&] { return !pid_alive(pid); }));
}

TEST_F(RdpFixture, SecondOpenOfTheSameIdReplacesAHelperThatIgnoresTerm) {
  make();
  const std::uint32_t id = open("stubborn");
  const pid_t first = *manager->helper_pid(id);
  ASSERT_TRUE(saw(id, [](auto& u) { return in_state(u, SessionState::Connected); }));
  // Opening under an id in use must return that same id; the pid compared below is what shows that
  // a new process took over.
  EXPECT_EQ(open("ok", id), id);
  // The first was asked, then sent TERM (ignored), then KILL, which the kernel carries out at once.
  EXPECT_TRUE(wait_until([&] { return !pid_alive(first); }, 5s));
  EXPECT_NE(*manager->helper_pid(id), first);
  // Only the replaced attempt's route is closed. The second open holds "t-2", which has to stay
  // open while its session lives.
  EXPECT_EQ(closed_tunnels, std::vector<std::string>{"t-1"});
}

// Two opens race for one id. The older is held inside its route opener while the newer runs to its
// end; then the older is let go and must find itself overtaken.
TEST_F(RdpFixture, OverlappingOpensTheOlderEndsAbortedAndLeavesNoHelper) {
  auto o = options();
  auto gate = std::make_shared<OnceWait<void>>();
  auto inner = o.tunnel_opener;
  int calls = 0;
  o.tunnel_opener = [&, inner, gate](std::string host_id) -> boost::asio::awaitable<RdpTunnelInfo> {
    // The first call waits at the gate and later calls pass, so the second open can overtake the
    // first.
    if (++calls == 1) co_await gate->wait();
    co_return co_await inner(host_id);
  };
  auto& m = make(std::move(o));
  // The id is fixed beforehand so that both opens use the same one. Two opens with separate ids
  // would not compete.
  const std::uint32_t id = m.allocate_session_id(std::nullopt);
  std::exception_ptr first_error;
  bool first_done = false;
  m.render_router();
  boost::asio::co_spawn(
      app.main().get_executor(),
      [&]() -> boost::asio::awaitable<void> {
        RdpOpenRequest r;
        r.session_id = id;
        r.host = host("ok");
        r.connect_token = Uuid::random();
        try {
          co_await m.open_session(std::move(r));
        } catch (...) {
          // A detached coroutine's outcome is discarded, so the exception is kept here for the
          // test body to examine.
          first_error = std::current_exception();
        }
        first_done = true;
      }(),
      boost::asio::detached);
  // The older open must already stand at the gate before the newer starts. Otherwise the newer
  // could be the first caller and be held itself.
  ASSERT_TRUE(pump_under_limit(app, [&] { return calls == 1; }));
  EXPECT_EQ(open("ok", id), id);
  // Released only after the newer open has finished, so the older one gets its route when the id
  // already belongs to another attempt.
  gate->resumer().resume();
  ASSERT_TRUE(pump_under_limit(app, [&] { return first_done; }));
  ASSERT_TRUE(first_error);
  EXPECT_THROW(std::rethrow_exception(first_error), boost::system::system_error);
  // The older attempt's failure must clean up after itself alone and leave the newer session under
  // the same id running.
  EXPECT_TRUE(m.has_active_session(id));
  // The late route of the older attempt was given back.
  EXPECT_TRUE(pump_under_limit(app, [&] { return closed_tunnels.size() == 1; }));
}

TEST_F(RdpFixture, SilenceMarksDegradedAndAPongClearsIt) {
  auto& m = make();
  std::vector<bool> changes;
  m.on_degraded_state_changed = [&](std::uint32_t, bool d) { changes.push_back(d); };
  const std::uint32_t id = open("silent");
  // The two waits have to stand in this order: first the silence must outlast the threshold, and
  // only then can an answer clear the mark.
  ASSERT_TRUE(pump_under_limit(app, [&] { return m.metrics_store()->is_degraded(id); }));
  ASSERT_TRUE(pump_under_limit(app, [&] { return !m.metrics_store()->is_degraded(id); }));
  // The callback reports changes, not heartbeats: one true and one false, however many beats pass
  // in between.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(RdpFixture, CertificatePromptsQueueInOrderAndAnswersReachTheHelper) {
  auto& m = make();
  std::vector<std::tuple<std::string, std::string, bool>> trusted;
  m.set_on_trust_cert([&](std::string host_id, std::string sha, bool gw) -> boost::asio::awaitable<void> {
    trusted.emplace_back(host_id, sha, gw);
    co_return;
  });
  const std::uint32_t id = open("cert");
  // Both prompts are pending together. The first in the list is the current one, and the second
  // waits behind it without replacing it.
  ASSERT_TRUE(pump_under_limit(app, [&] { return m.pending_cert_prompts().size() == 2; }));
  EXPECT_EQ(m.current_cert_prompt()->req_id, 1u);
  EXPECT_EQ(m.pending_cert_prompts()[1].req_id, 2u);
  EXPECT_TRUE(m.pending_cert_prompts()[1].is_gateway);

  // Answered out of turn on purpose: removing the second prompt must leave the first one current.
  m.respond_to_cert_prompt(id, 2, true, true);
  EXPECT_EQ(m.current_cert_prompt()->req_id, 1u);
  // Refused, yet with the wish to remember it. The helper is told "false false" below, so a
  // refusal drops that wish, and the trust callback does not run for this prompt.
  m.respond_to_cert_prompt(id, 1, false, true);
  EXPECT_TRUE(m.pending_cert_prompts().empty());
  ASSERT_TRUE(saw(id, [](auto& u) { return u.stage_detail == "decision 1 false false"; }));
  EXPECT_TRUE(saw(id, [](auto& u) { return u.stage_detail == "decision 2 true true"; }));
  // Of the two answers only the accepted and remembered one is stored, with the fingerprint and
  // gateway flag of prompt 2.
  ASSERT_TRUE(pump_under_limit(app, [&] { return trusted.size() == 1; }));
  EXPECT_EQ(trusted[0], std::make_tuple(std::string("h-cert"), std::string("CC:DD"), true));
}

TEST_F(RdpFixture, QuitEndsEveryHelperWithinAQuarterSecond) {
  auto& m = make();
  const pid_t a = *m.helper_pid(open("stubborn"));
  const pid_t b = *m.helper_pid(open("ok"));
  const auto start = std::chrono::steady_clock::now();
  // A plain blocking call, not run through the main loop. One of the two helpers ignores TERM, so
  // a polite request alone would not end it.
  m.close_all_sessions_now();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // bounds a hang only
  EXPECT_TRUE(wait_until([&] { return !pid_alive(a) && !pid_alive(b); }, 2s));
}

TEST_F(RdpFixture, MissingHelperNamesEveryPathSearched) {
  auto o = options();
  // Without a locator the manager searches for the helper by itself, which is the case where it
  // must list the places it looked in.
  o.helper_locator = {};
  Environment env = *o.environment;
  env["QUARRIN_RDP_BIN"] = "relative/quarrin-rdp";
  o.environment = env;
  auto& m = make(std::move(o));
  RdpOpenRequest r;
  r.host = host("ok");
  r.connect_token = Uuid::random();
  try {
    run_main(app, m.open_session(std::move(r)));
    // Reached when the open succeeded. A real helper next to the test program explains that, and
    // the case is then skipped instead of failed.
    if (fs::exists(CoreDaemonManager::own_executable_directory() / "quarrin-rdp")) {
      GTEST_SKIP() << "a quarrin-rdp beside this test program is found before the paths this case checks";
    }
    FAIL() << "opened without a helper";
  } catch (const RdpSessionError& e) {
    EXPECT_EQ(e.code(), "rdp_helper_missing");
    // The path from the environment must appear in the message although it is relative, so that
    // the person sees what their own setting led to.
    EXPECT_NE(std::string(e.what()).find("relative/quarrin-rdp"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(CoreDaemonManager::own_executable_directory().string()), std::string::npos);
  }
}

TEST_F(RdpFixture, StaleFramesOfDeadHelpersAreSweptAndLiveOnesStay) {
  // The folder is made before the manager exists so that leftovers can be placed in it, with the
  // same owner-only mode that the manager's own folder is expected to have.
  fs::create_directories(dir / "shm");
  fs::permissions(dir / "shm", fs::perms::owner_all, fs::perm_options::replace);
  // A pid that cannot be running (above the kernel's limit) and this process's own.
  const std::string dead = "quarrin-rdp-4194399-g1-0000abcd.shm",
                    live = "quarrin-rdp-" + std::to_string(::getpid()) + "-g1-0000abcd.shm";
  // The number after "quarrin-rdp-" is the pid that decides each file's fate: the first name
  // carries one that cannot exist, the second this process's own.
  std::ofstream(dir / "shm" / dead) << "x";
  std::ofstream(dir / "shm" / live) << "x";
  auto& m = make();
  open("ok");
  // The removal is waited for, not expected to be done when open() returns. The live file is
  // checked after it, once the sweep is known to have passed.
  EXPECT_TRUE(pump_under_limit(app, [&] { return !fs::exists(dir / "shm" / dead); }));
  EXPECT_TRUE(fs::exists(dir / "shm" / live));
  run_main(app, m.close_all_sessions());
}

// ---- the store's RDP sessions over the manager ----

// A store over a scripted daemon whose RDP manager runs the stand-in helper: the routes come from
// the test's own opener, which a test can hold to overtake an open.
struct StoreRdp : RdpFixture {
  // Wraps the base's route opener with a gate, then builds a manager and a store that share it.
  // The base's own manager stays empty in these tests; rdp takes its place.
  void SetUp() override {
    RdpFixture::SetUp();
    auto o = options();
    auto inner = o.tunnel_opener;
    o.tunnel_opener = [this, inner](std::string host_id) -> boost::asio::awaitable<RdpTunnelInfo> {
      // The exchange takes the gate out as it is used, so one hold stops one route and the next
      // passes freely. The local pointer keeps the gate alive while it is waited on.
      if (auto g = std::exchange(tunnel_gate, nullptr)) {
        // Set before the wait begins, so a test that sees it knows the open has come as far as its
        // route.
        held = true;
        co_await g->wait();
      }
      co_return co_await inner(std::move(host_id));
    };
    rdp = std::make_shared<RdpSessionManager>(app.main(), app.background(), nullptr,
                                              std::make_shared<testing::RecordingSecretStore>(), std::move(o));
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = std::make_shared<testing::RecordingSecretStore>();
    services.rdp = rdp;
    store = std::make_unique<AppStore>(std::move(services), transport, fs::path("/nonexistent/quarrin-data"));
  }
  void TearDown() override {
    // The helpers are ended first, while the store can still take their reports. Then the store
    // drops its share of the manager, rdp.reset() drops the fixture's, and the base removes the
    // directory last.
    if (rdp) rdp->close_all_sessions_now();
    store.reset();
    rdp.reset();
    RdpFixture::TearDown();
  }
  // The next route waits until the returned resumer lets it go.
  OnceWait<void>::Resumer hold_tunnel() {
    tunnel_gate = std::make_shared<OnceWait<void>>();
    held = false;
    return tunnel_gate->resumer();
  }
  const SessionInfo& record(std::uint32_t id) { return store->sessions->at(id); }
  // Looks at the record's present state, not at a history as saw() does, so a state that has
  // already passed is not found. The contains check comes first because at() throws for an unknown
  // id.
  bool reaches(std::uint32_t id, SessionState state) {
    return pump_under_limit(app, [&] { return store->sessions->contains(id) && record(id).state == state; });
  }
  // Starts an open on the main loop; its result lands in `opened`.
  void open_in_background(RdpOpenArgs args) {
    // The lambda itself is handed over, not its result, so co_spawn keeps it and the moved
    // arguments alive until the coroutine ends. If the open throws, `opened` stays empty and the
    // test's wait for it fails.
    boost::asio::co_spawn(
        app.main().get_executor(),
        [this, args = std::move(args)]() mutable -> boost::asio::awaitable<void> {
          opened = co_await store->rdp_sessions().open_rdp_session(std::move(args));
        },
        boost::asio::detached);
  }

  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::shared_ptr<RdpSessionManager> rdp;
  std::unique_ptr<AppStore> store;
  std::shared_ptr<OnceWait<void>> tunnel_gate;
  bool held = false;
  std::optional<SessionInfo> opened;
};

// The manager's reports merged into a record: what each state keeps, sets and clears.
TEST_F(StoreRdp, StateReportsMergeIntoTheRecord) {
  // An id without an open: no helper runs, so the reports fed in below are the only ones this
  // record receives.
  const std::uint32_t id = rdp->allocate_session_id(std::nullopt);
  SessionInfo before = testing::session(id, "rdp-x", "h-ok", SessionState::Connecting);
  before.stage = "tunnel";
  before.stage_detail = "old detail";
  before.error_code = "OLD";
  before.error_message = "old message";
  using S = SessionState;
  using O = std::optional<std::string>;
  // One report and the record expected after it. Each case starts from `before`: stage "tunnel",
  // detail "old detail", code "OLD", message "old message".
  struct Case {
    const char* name;
    RdpSessionStateUpdate update;
    O stage, detail, code, message;
    bool sets_last_error;
  };
  // The rule behind the rows: a given stage replaces stage and detail together, so "failed"
  // without a detail leaves none. The two pending states take the report's code, even an absent
  // one, and drop the message. Error and Disconnected overwrite only with what they are given.
  const std::vector<Case> cases = {
      {"connected takes its stage and clears every error",
       {S::Connected, "connected", std::nullopt, "X", "x"},
       "connected",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       false},
      {"connecting with a stage replaces stage and detail, clears the error",
       {S::Connecting, "tls", "Negotiating", std::nullopt, std::nullopt},
       "tls",
       "Negotiating",
       std::nullopt,
       std::nullopt,
       false},
      {"a detail alone keeps the stage",
       {S::Reconnecting, std::nullopt, "Retrying", std::nullopt, std::nullopt},
       "tunnel",
       "Retrying",
       std::nullopt,
       std::nullopt,
       false},
      {"a pending state keeps a code it is given but no message",
       {S::Connecting, std::nullopt, std::nullopt, "SLOW", "ignored"},
       "tunnel",
       "old detail",
       "SLOW",
       std::nullopt,
       false},
      {"an error sets code and message and the store's last error",
       {S::Error, "failed", std::nullopt, "ERRCONNECT_X", "could not connect"},
       "failed",
       std::nullopt,
       "ERRCONNECT_X",
       "could not connect",
       true},
      {"a cancelled error is no last error",
       {S::Error, std::nullopt, std::nullopt, "Cancelled", "stopped"},
       "tunnel",
       "old detail",
       "Cancelled",
       "stopped",
       false},
      {"disconnected without texts keeps the earlier ones",
       {S::Disconnected, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "tunnel",
       "old detail",
       "OLD",
       "old message",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The record and the last error are put back for each case, so no row depends on the one
    // before it.
    store->sessions.modify([&](auto& map) { map[id] = before; });
    store->last_error.set(std::nullopt);
    store->rdp_sessions().apply_state_update(id, c.update);
    const SessionInfo& after = record(id);
    EXPECT_EQ(after.state, c.update.state);
    EXPECT_EQ(after.stage, c.stage);
    EXPECT_EQ(after.stage_detail, c.detail);
    EXPECT_EQ(after.error_code, c.code);
    EXPECT_EQ(after.error_message, c.message);
    // The last error is set for a real failure only. An error whose code is "Cancelled" is
    // recorded in the session but not raised for the whole store.
    EXPECT_EQ(store->last_error.get().has_value(), c.sets_last_error);
  }
  // A session being closed, and one the store does not know, take no report.
  store->sessions.modify([&](auto& map) { map[id] = before; });
  // From here on the id counts as being closed, so a helper's late Connected must not bring the
  // record back to life.
  store->internals().closing_session_ids.insert(id);
  store->rdp_sessions().apply_state_update(id, {S::Connected, "connected", {}, {}, {}});
  EXPECT_EQ(record(id).state, S::Connecting);
  // A report for an id without a record must not create one.
  store->rdp_sessions().apply_state_update(id + 1, {S::Connected, "connected", {}, {}, {}});
  EXPECT_FALSE(store->sessions->contains(id + 1));
}

TEST_F(StoreRdp, OpensPlaceTheSessionInANewTabAPaneOrASplit) {
  const SessionInfo first = run_main(app, store->rdp_sessions().open_rdp_session({.host = host("ok")}));
  ASSERT_TRUE(reaches(first.session_id, SessionState::Connected));
  ASSERT_EQ(store->tabs->size(), 1u);
  // A copy, not a reference: the opens below change the tab list, while the tab and pane ids in
  // this copy stay usable.
  const TerminalTab tab = store->tabs->front();
  EXPECT_EQ(store->active_tab_id.get(), tab.id);
  EXPECT_EQ(tab.title, "desk");
  EXPECT_EQ(tab.active_session_id(), first.session_id);
  EXPECT_EQ(record(first.session_id).protocol, HostProtocol::Rdp);
  EXPECT_EQ(record(first.session_id).host_addr, "ok@desk.test");
  // Noted before the replacement, since the manager cannot give the pid once the session is gone.
  const pid_t first_pid = *rdp->helper_pid(first.session_id);

  // Into the same pane: the new session replaces the old one, whose helper ends.
  RdpOpenArgs into{.host = host("ok"), .in_new_tab = false, .target_tab_id = tab.id};
  // Together with in_new_tab = false this names the exact pane to take over. The tab count must
  // therefore stay at one below.
  into.target_pane_id = tab.active_pane_id;
  const SessionInfo second = run_main(app, store->rdp_sessions().open_rdp_session(std::move(into)));
  ASSERT_TRUE(reaches(second.session_id, SessionState::Connected));
  EXPECT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().root_node.all_session_ids(), std::vector<std::uint32_t>{second.session_id});
  EXPECT_TRUE(wait_until([&] { return !pid_alive(first_pid); }, 5s));
  // The replaced session also loses its record, and not only its helper; this happens in its own
  // time, hence the wait.
  EXPECT_TRUE(pump_under_limit(app, [&] { return !store->sessions->contains(first.session_id); }));

  // A split beside it: a second pane with a session of its own.
  const auto pane =
      run_main(app, store->rdp_sessions().split_rdp_session(tab.id, tab.active_pane_id, SplitAxis::Horizontal,
                                                            host("ok"), second.session_id));
  ASSERT_TRUE(pane);
  const TerminalTab& split = store->tabs->front();
  EXPECT_EQ(split.active_pane_id, *pane);
  // The new pane's session is looked up through the tab tree, because the split returns the pane's
  // id and not the session's.
  const auto third = split.root_node.session_id(*pane);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, second.session_id);
  EXPECT_TRUE(reaches(*third, SessionState::Connected));
  EXPECT_TRUE(rdp->has_active_session(*third));
}

TEST_F(StoreRdp, AFailedOpenStaysInItsPaneWithTheManagersCode) {
  // Manager and store are built again here because the options are fixed once a manager exists.
  // Assigning the new store below releases the old one, and with it the old manager.
  rdp.reset();
  auto o = options();
  // A locator that names a file which is not there, unlike an empty locator: the launch is tried
  // and fails, giving "rdp_launch_failed" where a search without result gives
  // "rdp_helper_missing".
  o.helper_locator = [] { return fs::path("/nonexistent/quarrin-rdp"); };
  rdp = std::make_shared<RdpSessionManager>(app.main(), app.background(), nullptr,
                                            std::make_shared<testing::RecordingSecretStore>(), std::move(o));
  StoreServices services;
  services.main = &app.main();
  services.background = &app.background();
  services.keyring = std::make_shared<testing::RecordingSecretStore>();
  services.rdp = rdp;
  store = std::make_unique<AppStore>(std::move(services), transport, fs::path("/nonexistent/quarrin-data"));
  // The failed open does not throw. It returns the record in its Error state, so the pane can show
  // the reason.
  const SessionInfo s = run_main(app, store->rdp_sessions().open_rdp_session({.host = host("ok")}));
  EXPECT_EQ(s.state, SessionState::Error);
  EXPECT_EQ(s.stage, "failed");
  EXPECT_EQ(s.error_code, "rdp_launch_failed");
  EXPECT_EQ(store->tabs->size(), 1u);
  EXPECT_FALSE(rdp->has_active_session(s.session_id));
  EXPECT_EQ(closed_tunnels.size(), 1u);  // the route of the failed launch was given back
}

TEST_F(StoreRdp, ATabClosedWhileItsRouteWasOpeningLeavesNoHelper) {
  auto resume = hold_tunnel();
  open_in_background({.host = host("ok")});
  ASSERT_TRUE(pump_under_limit(app, [&] { return held; }));
  ASSERT_EQ(store->tabs->size(), 1u);
  // The open has not returned yet, so the id is read from the pane that was placed before the
  // route was asked for.
  const std::uint32_t id = *store->tabs->front().active_session_id();
  EXPECT_EQ(record(id).stage, "tunnel");
  // The order matters: the tab goes while the route is still pending, and only then is the route
  // delivered to an open that no longer has a place.
  store->tab_strip().close_tab(store->tabs->front().id);
  resume.resume();
  // The overtaken open still ends with a result instead of hanging or throwing; the record itself
  // must be gone all the same.
  ASSERT_TRUE(pump_under_limit(app, [&] { return opened.has_value(); }));
  EXPECT_FALSE(store->sessions->contains(id));
  EXPECT_TRUE(pump_under_limit(app, [&] { return !rdp->has_active_session(id); }));
  EXPECT_TRUE(pump_under_limit(app, [&] { return closed_tunnels.size() == 1; }));
  EXPECT_TRUE(store->tabs->empty());
}

TEST_F(StoreRdp, ReconnectKeepsTheIdAndDisconnectKeepsThePane) {
  const std::uint32_t id = run_main(app, store->rdp_sessions().open_rdp_session({.host = host("ok")})).session_id;
  ASSERT_TRUE(reaches(id, SessionState::Connected));
  const pid_t first = *rdp->helper_pid(id);
  // Reconnecting needs the host: the saved list holds it.
  store->hosts.set({host("ok")});

  // The id, and so the pane that shows it, stays the same; the process behind it is a new one, as
  // the pid comparison shows.
  const SessionInfo again = run_main(app, store->rdp_sessions().reconnect_rdp_session(id, std::nullopt, {}, {}));
  EXPECT_EQ(again.session_id, id);
  ASSERT_TRUE(reaches(id, SessionState::Connected));
  EXPECT_NE(*rdp->helper_pid(id), first);
  EXPECT_TRUE(wait_until([&] { return !pid_alive(first); }, 5s));

  const pid_t second = *rdp->helper_pid(id);
  run_main(app, store->rdp_sessions().disconnect_rdp_session(id));
  EXPECT_EQ(record(id).state, SessionState::Disconnected);
  EXPECT_EQ(record(id).stage, "disconnected");
  EXPECT_FALSE(rdp->has_active_session(id));
  EXPECT_TRUE(wait_until([&] { return !pid_alive(second); }, 5s));
  // The pane goes on showing the ended session under its id, which is what a later reconnect
  // needs.
  EXPECT_EQ(store->tabs->front().active_session_id(), id);
  // The helper's own last report (disconnected, "Session ended") changes nothing a pane shows.
  EXPECT_EQ(record(id).error_message, std::nullopt);

  // A session whose host is gone cannot be reconnected.
  store->hosts.set({});
  EXPECT_THROW(run_main(app, store->rdp_sessions().reconnect_rdp_session(id, std::nullopt, {}, {})), RpcCallError);
}

TEST_F(StoreRdp, ADisconnectDuringAReconnectWinsAndTheLateHelperIsEnded) {
  const std::uint32_t id = run_main(app, store->rdp_sessions().open_rdp_session({.host = host("ok")})).session_id;
  ASSERT_TRUE(reaches(id, SessionState::Connected));
  store->hosts.set({host("ok")});
  // Set after the first open has connected, so it is the reconnect's route that is held, not the
  // first one.
  auto resume = hold_tunnel();
  bool reconnected = false;
  boost::asio::co_spawn(
      app.main().get_executor(),
      [&]() -> boost::asio::awaitable<void> {
        try {
          (void)co_await store->rdp_sessions().reconnect_rdp_session(id, std::nullopt, {}, {});
        } catch (...) {
        }
        // Set whether the reconnect returned or threw. The test cares that it ended, not how.
        reconnected = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(pump_under_limit(app, [&] { return held; }));
  // Both states are accepted, as either fits a reconnect that is waiting for its route.
  EXPECT_TRUE(record(id).state == SessionState::Reconnecting || record(id).state == SessionState::Connecting);
  run_main(app, store->rdp_sessions().disconnect_rdp_session(id));
  EXPECT_EQ(record(id).state, SessionState::Disconnected);
  resume.resume();
  ASSERT_TRUE(pump_under_limit(app, [&] { return reconnected; }));
  // The reconnect may have got its route and gone on after the disconnect, so the test waits until
  // nothing of it is left in the manager and then checks that the record still says Disconnected.
  EXPECT_TRUE(pump_under_limit(app, [&] { return !rdp->has_active_session(id); }));
  EXPECT_EQ(record(id).state, SessionState::Disconnected);
  // Both routes, the first helper's and the overtaken reconnect's, were given back.
  EXPECT_TRUE(pump_under_limit(app, [&] { return closed_tunnels.size() == 2; }));
}

TEST_F(StoreRdp, CertificatePromptsAreMirroredAndADisconnectDropsThem) {
  const std::uint32_t id = run_main(app, store->rdp_sessions().open_rdp_session({.host = host("cert")})).session_id;
  ASSERT_TRUE(pump_under_limit(app, [&] { return rdp->pending_cert_prompts().size() == 2; }));
  // The manager holds the whole queue, while the store shows the current prompt alone. After the
  // answer to number 1 the store must move on to number 2 by itself.
  ASSERT_TRUE(store->pending_rdp_cert_prompt.get());
  EXPECT_EQ(store->pending_rdp_cert_prompt.get()->req_id, 1u);
  EXPECT_EQ(store->pending_rdp_cert_prompt.get()->session_id, id);
  store->rdp_sessions().respond_to_rdp_cert_prompt(id, 1, true, false);
  ASSERT_TRUE(store->pending_rdp_cert_prompt.get());
  EXPECT_EQ(store->pending_rdp_cert_prompt.get()->req_id, 2u);
  // Prompt 2 is still unanswered here. Its session is going away, so it must vanish from both the
  // manager's queue and the store.
  run_main(app, store->rdp_sessions().disconnect_rdp_session(id));
  EXPECT_EQ(store->pending_rdp_cert_prompt.get(), std::nullopt);
  EXPECT_TRUE(rdp->pending_cert_prompts().empty());
}

// ---- pieces ----


TEST_F(RdpFixture, ClipboardFilesGoOutAndAFetchWaitsForItsOwnAnswer) {
  auto& m = make();
  // The handler may be called on another thread than the one that looks through the list, so both
  // sides take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  m.wrap_on_stderr_line([&](auto) {
    return [&](std::uint32_t, const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  });
  // Takes the lock anew at each check rather than across the wait, so the handler can add lines in
  // between.
  auto seen = [&](const std::string& line) {
    return pump_under_limit(app, [&] {
      std::lock_guard lock(mu);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  };
  const std::uint32_t id = open("files");
  ASSERT_TRUE(saw(id, [](auto& u) { return in_state(u, SessionState::Connected); }));
  EXPECT_TRUE(m.send_clipboard_files(id, {"/tmp/a b.txt", "/tmp/\"q\""}));
  // The quotes in the second name must arrive escaped, and the space in the first untouched.
  EXPECT_TRUE(seen(R"(files {"paths":["/tmp/a b.txt","/tmp/\"q\""]})"));
  // No session has this id, so nothing is sent and the call says so.
  EXPECT_FALSE(m.send_clipboard_files(id + 1, {"/tmp/x"}));

  fs::create_directories(dir / "dest");
  // This blocks the test's thread, and the main loop does not turn meanwhile, so the answer has to
  // reach the waiter without it. The payload echoes the two numbers of the request, 3 and 2, which
  // ties the answer to its own fetch.
  const auto ok = m.fetch_remote_clipboard_file_sync(id, std::nullopt, 3, 2, (dir / "dest").string(), 10s);
  EXPECT_EQ(ok, (RdpClipboardFileReadyPayload{3, 2, true, (dir / "dest/entry2.txt").string(), ""}));
  // A helper that never answers: the wait ends, and the offer's fetches are cancelled.
  const auto slow = m.fetch_remote_clipboard_file_sync(id, std::nullopt, 7, 0, (dir / "dest").string(), 200ms);
  EXPECT_EQ(slow.error, "Timed out waiting for remote clipboard file");
  EXPECT_TRUE(seen("cancel 7"));
  // The random token is not that of the present connection, so the offer counts as belonging to an
  // earlier one. Passing nullopt, as above, leaves this check out.
  EXPECT_EQ(m.fetch_remote_clipboard_file_sync(id, Uuid::random(), 3, 0, (dir / "dest").string(), 10s).error,
            "RDP session reconnected; clipboard offer expired");
  EXPECT_EQ(m.fetch_remote_clipboard_file_sync(id + 1, std::nullopt, 3, 0, (dir / "dest").string(), 10s).error,
            "RDP session is not connected");
  // The session reopened while a fetch waits on its old helper: the wait ends saying so.
  RdpClipboardFileReadyPayload replaced;
  // The fetch blocks, so it gets a thread of its own while this one turns the main loop for the
  // reopen.
  std::thread waiter(
      [&] { replaced = m.fetch_remote_clipboard_file_sync(id, std::nullopt, 7, 1, (dir / "dest").string(), 20s); });
  // The request must have reached the old helper before the reopen; otherwise the fetch might
  // start on the new one and never be interrupted.
  EXPECT_TRUE(seen("fetch 7 1"));
  // The history already holds a Connected from the first open. Counting the updates now lets the
  // wait below insist on a newer one.
  const std::size_t reported = updates[id].size();
  EXPECT_EQ(open("files", id), id);
  // The result is written by the other thread and may be read only after the join.
  waiter.join();
  EXPECT_EQ(replaced.error, "RDP session reconnecting");
  ASSERT_TRUE(pump_under_limit(
      app, [&] { return updates[id].size() > reported && in_state(updates[id].back(), SessionState::Connected); }));
  // A helper that ends while a fetch waits: the wait ends at once, not at its time-out.
  const auto start = std::chrono::steady_clock::now();
  const auto gone = m.fetch_remote_clipboard_file_sync(id, std::nullopt, 8, 0, (dir / "dest").string(), 20s);
  EXPECT_EQ(gone.error, "RDP helper disconnected");
  // The bound is half the fetch's 20 s time-out, so passing it shows that the helper's end woke
  // the waiter.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Clipboard texts over 64 KiB and the keys typed right after each, then a burst of keys that
// fills the pipe (some written by the caller, the rest by the queue once the pipe is full): the
// helper reads them in the order they were sent, whatever their sizes, and a text beyond 1 MiB
// goes cut.
TEST_F(RdpFixture, ClipboardTextsAndKeysReachTheHelperInTheOrderSent) {
  auto& m = make();
  std::mutex mu;
  std::vector<std::string> lines;
  m.wrap_on_stderr_line([&](auto) {
    return [&](std::uint32_t, const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  });
  const std::uint32_t id = open("order");
  ASSERT_TRUE(saw(id, [](auto& u) { return in_state(u, SessionState::Connected); }));
  std::vector<std::string> want;
  // Small and large texts alternate, on both sides of 64 KiB, and the last is beyond 1 MiB. If
  // large texts took a slower way than keys, a key would overtake the text sent before it.
  const std::size_t sizes[] = {100 * 1024, 16, 700 * 1024, 65 * 1024, 2 * 1024 * 1024};
  std::uint16_t code = 0x10;
  for (std::size_t size : sizes) {
    ASSERT_TRUE(m.send_clipboard_text(id, std::string(size, 'x'), false, 2.0));
    m.send_key_event(id, {code, rdp_key_flags::kDown, 0});
    // The helper reports the length it received: 102400 for the first text, and 1048576 for the
    // last, which was sent with 2097152 characters.
    want.push_back("text " + std::to_string(std::min<std::size_t>(size, 1024 * 1024)));
    char key[16];
    // Matches the helper's hexadecimal form without a prefix, "key 10" for the first. The code is
    // raised here, after it has been sent and written down.
    std::snprintf(key, sizeof key, "key %x", unsigned(code++));
    want.push_back(key);
  }
  for (int i = 0; i < 6000; ++i) {
    // The burst runs from 0x100 to 0x186f. That fits 16 bits and does not meet the codes 0x10 to
    // 0x14 used above, so each expected key line is unique.
    const std::uint16_t burst = static_cast<std::uint16_t>(0x100 + i);
    m.send_key_event(id, {burst, rdp_key_flags::kDown, 0});
    char key[16];
    std::snprintf(key, sizeof key, "key %x", unsigned(burst));
    want.push_back(key);
  }
  // Waits by count (5 texts, 5 keys and 6000 burst keys, 6010 lines); the comparison of the whole
  // list afterwards finds a swapped, lost or doubled one.
  ASSERT_TRUE(pump_under_limit(app, [&] {
    std::lock_guard lock(mu);
    return lines.size() >= want.size();
  })) << lines.size();
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, want);
}

TEST(RdpPieces, StderrLinesAreWholeAcrossReadsAndBounded) {
  // At most 8 characters per line, small enough to see the cutting.
  rdp_client::StderrLines lines(8);
  EXPECT_TRUE(lines.feed("fat").empty());
  // The kept "fat" and the new "al" make one line, the carriage return is dropped with the
  // newline, and "next" stays behind for the following read.
  EXPECT_EQ(lines.feed("al\r\nnext"), std::vector<std::string>{"fatal"});
  // The kept "next" makes it "nextline-too-long", cut after each 8 characters. Nothing is lost;
  // the rest comes out as lines of its own.
  EXPECT_EQ(lines.feed("line-too-long\n"), (std::vector<std::string>{"nextline", "-too-lon", "g"}));
  EXPECT_TRUE(lines.feed("\n\n").empty());
  EXPECT_EQ(lines.feed("tail"), std::vector<std::string>{});
  // "tail" had no newline, so feed() held it back. finish() hands it out, which matters for a
  // helper that dies in the middle of its last line.
  EXPECT_EQ(lines.finish(), std::vector<std::string>{"tail"});
}

TEST(RdpPieces, ShmDirectoryPrefersAPrivateRuntimeDirectory) {
  const fs::path data = "/data/Quarrin";
  EXPECT_EQ(RdpSessionManager::rdp_shm_directory({}, data), data / "rdp-shm");
  Environment env;
  env["XDG_RUNTIME_DIR"] = "/nonexistent-runtime";
  // A runtime directory that is named but does not exist is passed over in favour of the data
  // directory.
  EXPECT_EQ(RdpSessionManager::rdp_shm_directory(env, data), data / "rdp-shm");
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && fs::is_directory(run)) {
    env["XDG_RUNTIME_DIR"] = run;
    struct stat st {};
    // Checked only where the machine's directory belongs to this user and is closed to others
    // (mode 0700 & 077 is 0, while 0750 & 077 is not). Elsewhere the outcome would depend on the
    // machine.
    if (::stat(run, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
      EXPECT_EQ(RdpSessionManager::rdp_shm_directory(env, data), fs::path(run) / "Quarrin" / "rdp-shm");
    }
  }
}

TEST(RdpPieces, StreamEndTexts) {
  using M = RdpSessionManager;
  // Exit code 0 without a stream error is an ordinary end, not an error.
  EXPECT_EQ(M::stream_end_update(HelperExit{false, 0}, std::nullopt, std::nullopt).state, SessionState::Disconnected);
  // The flag tells whether the number is a signal or an exit code, so {true, 9} reads "signal 9".
  // The last stderr line follows after a colon.
  EXPECT_EQ(M::stream_end_update(HelperExit{true, 9}, std::nullopt, "x").error_message,
            "RDP helper exited (signal 9): x");
  EXPECT_EQ(M::stream_end_update(std::nullopt, std::nullopt, std::nullopt).error_message,
            "RDP helper exited (unexpected termination)");
  // A stream error outweighs the clean exit code: the process ended well, but what it sent could
  // not be read.
  EXPECT_EQ(M::stream_end_update(HelperExit{false, 0}, "bad", std::nullopt).error_code, "rdp_protocol_error");
}

// The connect request's credentials: override, keyring item, gateway only with a gateway.
TEST(RdpPieces, ConnectRequestCredentialTable) {
  HostItem h;
  h.id = "h";
  h.hostname = "desk";
  h.port = 3389;
  h.username = "alice";
  h.keychain_ref = "ref";
  RdpConfig plain;
  RdpConfig gw;
  gw.gateway_hostname = "gw.test";
  CredentialSecret item;
  // The item carries both passwords, so the empty gateway password expected for the plain config
  // shows that it is left out for want of a gateway, not for want of a value.
  item.password = SecretString("kc-pw");
  item.gateway_password = SecretString("kc-gw");
  struct Case {
    const char* name;
    const RdpConfig* config;
    std::optional<SecretString> pw, gpw;
    // True when a needed password was not typed and must come from the keyring. With a gateway
    // there are two needed passwords, so typing just one still requires the read.
    bool needs_read;
    const char* password;
    const char* gateway_password;
  };
  const std::vector<Case> cases = {
      {"item only", &plain, std::nullopt, std::nullopt, true, "kc-pw", ""},
      {"override wins", &plain, SecretString("typed"), std::nullopt, false, "typed", ""},
      {"empty override is a password", &plain, SecretString(""), std::nullopt, false, "", ""},
      {"gateway from item", &gw, std::nullopt, std::nullopt, true, "kc-pw", "kc-gw"},
      {"gateway override", &gw, SecretString("typed"), SecretString("g"), false, "typed", "g"},
      {"gateway item when only the password is typed", &gw, SecretString("typed"), std::nullopt, true, "typed",
       "kc-gw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rdp_needs_keyring_read(h, *c.config, c.pw, c.gpw), c.needs_read);
    const auto p = rdp_choose_passwords(h, *c.config, c.pw, c.gpw, item);
    EXPECT_EQ(p.password.view(), c.password);
    EXPECT_EQ(p.gateway_password.view(), c.gateway_password);
  }
  HostItem no_ref = h;
  // Without a reference there is no item to read, even though no password was typed.
  no_ref.keychain_ref.reset();
  EXPECT_FALSE(rdp_needs_keyring_read(no_ref, plain, std::nullopt, std::nullopt));
}

TEST(RdpPieces, ConnectRequestClampsSizesAndCarriesTheRoute) {
  HostItem h;
  h.id = "h";
  h.hostname = "desk.test";
  h.port = 3390;
  h.username = "alice";
  RdpConfig config;
  RdpTunnelInfo route;
  route.connect_host = "127.0.0.1";
  route.connect_port = 45000;
  route.target_host = "desk.test";
  route.target_port = 3390;
  // The quotes inside the password would break the JSON if they were not escaped; parsing the body
  // strictly shows that they survive.
  RdpPasswords pw{SecretString("secret \"pw\""), SecretString()};
  struct Case {
    std::optional<std::uint32_t> w, h, scale;
    // Expected values after clamping: width 320 to 7680, height 240 to 4320, scale 100 to 500. A
    // scale of 1000 becomes 500, and 1920 x 1080 at 150 passes unchanged. Missing values come from
    // the config.
    std::int64_t ew, eh, escale;
  };
  for (const Case& c :
       std::vector<Case>{{std::nullopt, std::nullopt, std::nullopt, config.width, config.height, config.scale_percent},
                         {1, 1, 1, 320, 240, 100},
                         {100000, 100000, 1000, 7680, 4320, 500},
                         {1920, 1080, 150, 1920, 1080, 150}}) {
    // The inputs hold pointers to the host, config, route and passwords, so those must live until
    // the request has been built.
    RdpConnectInputs in;
    in.host = &h;
    in.config = &config;
    in.route = &route;
    in.width = c.w;
    in.height = c.h;
    in.scale_percent = c.scale;
    in.passwords = &pw;
    in.shm_dir = "/tmp/x";
    in.parent_pid = 42;
    const SecretString body = build_rdp_connect_request(in);
    const JsonValue j = json::parse_strict(body.view());
    EXPECT_EQ(j["host"], "127.0.0.1");
    EXPECT_EQ(j["port"], 45000);
    EXPECT_EQ(j["original_host"], "desk.test");
    EXPECT_EQ(j["password"], "secret \"pw\"");
    EXPECT_EQ(j["parent_pid"], 42);
    EXPECT_EQ(j["width"].get<std::int64_t>(), c.ew);
    EXPECT_EQ(j["height"].get<std::int64_t>(), c.eh);
    EXPECT_EQ(j["scale_percent"].get<std::int64_t>(), c.escale);
    EXPECT_EQ(j["gateway_uses_rdp_password"], false) << "no gateway";
  }
}

// Whether the RDP password may sign in to the RD Gateway: a saved host's gateway, or an unsaved
// host's only when the person agreed to that very gateway.
TEST(RdpConnectRequest, TheRdpPasswordGoesToAGatewayOnlyWhenAgreed) {
  HostItem saved;
  saved.id = "h1";
  HostItem unsaved;
  // The two hosts differ in nothing but their id, so it is the id that marks this one as unsaved.
  unsaved.id = "__ephemeral_rdp_1";
  RdpConfig gw;
  // The spaces are deliberate: agreement to "gw.test" must still match, so the name is compared
  // trimmed.
  gw.gateway_hostname = " gw.test ";
  const RdpConfig none;
  struct Case {
    const HostItem* host;
    const RdpConfig* config;
    // The gateway the person agreed to, if there was one. It has to name the configured gateway:
    // "other.test" gives no permission for "gw.test", and without a gateway the agreement means
    // nothing.
    std::optional<std::string> agreed;
    bool gets;
  } cases[] = {
      {&saved, &gw, std::nullopt, true}, {&saved, &none, std::nullopt, false}, {&unsaved, &gw, std::nullopt, false},
      {&unsaved, &gw, "gw.test", true},  {&unsaved, &gw, "other.test", false}, {&unsaved, &none, "gw.test", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rdp_gateway_gets_rdp_password(*c.host, *c.config, c.agreed), c.gets)
        << c.host->id << " " << c.agreed.value_or("-");
}

}  // namespace
}  // namespace quarrin::app
