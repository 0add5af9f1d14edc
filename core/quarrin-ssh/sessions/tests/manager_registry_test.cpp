// The session registry against real sshds: lookups, opening both ways, control operations,
// probing and shutdown.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "manager_support.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/runtime/task.hpp"

using namespace quarrin;
using namespace quarrin::ssh;
using namespace quarrin::ssh::testing;
using namespace std::chrono_literals;
using protocol::Host;
using protocol::HostProtocol;
using protocol::SessionOwner;
using protocol::SessionState;

namespace {

Host host_named(std::string id, std::string name, HostProtocol protocol) {
  Host h;
  h.id = std::move(id);
  h.name = std::move(name);
  h.hostname = "127.0.0.1";
  h.protocol = protocol;
  return h;
}

// --- Without a server ---------------------------------------------------------------------------

TEST(SessionRegistry, ChainsItCannotOpenAreRefusedBeforeAnIdIsTaken) {
  RegistryEnv env;
  auto& r = *env.registry;
  EXPECT_TRUE(r.list_sessions().empty());
  EXPECT_FALSE(r.find_session_for_host("h1"));
  EXPECT_FALSE(r.is_host_connected("h1"));
  EXPECT_FALSE(r.get_session_info(1));
  EXPECT_FALSE(r.is_windows_non_posix_shell(1));
  auto missing = error_of([&] { r.get_session(1); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->to_string(), "session 1 not found");
  EXPECT_EQ(error_of([&] { (void)r.read_terminal(1, 5); })->kind(), SshError::Kind::SessionNotFound);
  EXPECT_EQ(error_of([&] { r.cancel_session(1); })->kind(), SshError::Kind::SessionNotFound);

  const Host ssh = host_named("s", "web", HostProtocol::Ssh);
  const Host rdp = host_named("r", "desk", HostProtocol::Rdp);
  const Host peer = host_named("b", "mac", HostProtocol::Brisle);
  struct Case {
    std::vector<Host> chain;
    std::string text;
  };
  const Case cases[] = {
      {{}, "jump chain must contain at least one host"},
      {{rdp}, "SSH session cannot target or traverse non-SSH host 'desk' (r) with protocol 'rdp'"},
      {{ssh, peer}, "Brisle native terminal hosts do not use SSH jump_host_id chains"},
      {{peer, ssh}, "SSH session cannot target or traverse non-SSH host 'mac' (b) with protocol 'brisle'"},
      {{ssh, rdp, ssh}, "SSH session cannot target or traverse non-SSH host 'desk' (r) with protocol 'rdp'"},
      {{peer}, "Brisle session backend is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool background : {false, true}) {
      auto e = error_of([&] {
        if (background)
          r.start_session_async(c.chain, SessionOwner::Human, 80, 24);
        else
          env.open(c.chain);
      });
      ASSERT_TRUE(e);
      EXPECT_EQ(e->kind(), SshError::Kind::InvalidConfig);
      EXPECT_EQ(e->text().english(), c.text);
    }
  }
  EXPECT_EQ(error_of([] { SessionManager::ensure_ssh_chain({}); })->text().english(),
            "jump chain must contain at least one SSH host");
  EXPECT_TRUE(SessionManager::is_brisle_native_chain(std::vector<Host>{peer}));
  EXPECT_FALSE(SessionManager::is_brisle_native_chain(std::vector<Host>{peer, rdp}));
  EXPECT_TRUE(r.list_sessions().empty());
}

TEST(SessionRegistry, SmallEventCapacitiesAreRaised) {
  SessionManagerConfig config = test_config();
  config.event_capacity = 10;
  RegistryEnv env(config);
  // 64 events fit into the PTY channel without a lag; the 65th pushes the first out.
  auto pty = env.registry->subscribe_pty();
  for (int i = 0; i < 65; ++i) env.registry->event_bus().send_pty(1, protocol::Bytes::copy_from(std::string_view("x")));
  auto first = pty.try_recv();
  ASSERT_TRUE(first.is_lagged());
  EXPECT_EQ(first.lagged(), 1u);
}

// --- Opening ------------------------------------------------------------------------------------

TEST(SessionRegistry, OpenRegistersTheConnectedSessionThenAnnouncesIt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  (void)error_of([&] { env.open({}); });  // refused: consumes no id
  auto control = r.subscribe_control();

  const auto a = env.open({fixture_host(sshd)});
  EXPECT_EQ(a.session_id, 1u);
  EXPECT_EQ(a.state, SessionState::Connected);
  EXPECT_EQ(a.owner, SessionOwner::Human);
  EXPECT_EQ(a.host_id, "h1");
  // The connected event comes after the stage events and once the session can be found.
  auto connected = env.run(next_state(control, a.session_id, in_state(SessionState::Connected), 10s));
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->message, std::nullopt);

  const auto b = env.open({fixture_host(sshd)}, SessionOwner::Mcp);
  EXPECT_EQ(b.session_id, 2u);
  EXPECT_NE(a.session_uuid, b.session_uuid);
  EXPECT_EQ(b.owner, SessionOwner::Mcp);
  EXPECT_TRUE(b.ai_attached);

  const auto list = r.list_sessions();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].session_id, 1u);
  EXPECT_EQ(list[1].session_id, 2u);
  EXPECT_EQ(r.get_session_by_uuid(a.session_uuid)->session_id, 1u);
  std::string upper = a.session_uuid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(r.get_session_by_uuid(upper));
  EXPECT_TRUE(r.is_host_connected("h1"));
  EXPECT_EQ(std::set<std::uint32_t>({1, 2}).count(r.find_session_for_host("h1")->session_id), 1u);
  EXPECT_FALSE(r.is_host_connected("h2"));
  EXPECT_FALSE(r.is_windows_non_posix_shell(1));
  EXPECT_EQ(r.read_terminal(1, 0), "");
  EXPECT_EQ(r.get_session(1).owner(), SessionOwner::Human);
}

// A password asked of the person for an unsaved target may take longer than the whole connect is
// given: the shell still opens after it, its steps given back the time the person took.
TEST(SessionRegistry, APasswordAskedOfThePersonMayTakeLongerThanTheConnect) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  char home[] = "/tmp/quarrin-home-XXXXXX";
  ASSERT_NE(::mkdtemp(home), nullptr);
  const char* old_home = std::getenv("HOME");
  const std::string kept_home = old_home ? old_home : "";
  ::setenv("HOME", home, 1);  // no keys of the user running the test
  const char* old_agent = std::getenv("SSH_AUTH_SOCK");
  const std::string kept_agent = old_agent ? old_agent : "";
  ::unsetenv("SSH_AUTH_SOCK");

  SessionManagerConfig config = test_config();
  config.connect_timeout = 2s;
  RegistryEnv env(config);
  env.credentials->answers = {Sshd::password()};
  env.credentials->think = 3s;
  Host target = fixture_host(sshd, protocol::AuthType::Agent);
  target.keychain_ref.reset();
  target.extra[std::string(kLoginLikeOpensshKey)] = true;
  const auto opened = error_of([&] { EXPECT_EQ(env.open({target}).state, SessionState::Connected); });
  EXPECT_FALSE(opened) << opened->to_string();
  EXPECT_EQ(env.credentials->asked().size(), 1u);

  if (old_home)
    ::setenv("HOME", kept_home.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (old_agent) ::setenv("SSH_AUTH_SOCK", kept_agent.c_str(), 1);
  std::filesystem::remove_all(home);
}

TEST(SessionRegistry, AFailedOpenIsNeverRegisteredButItsFailureIsPublished) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  env.credentials = TestCredentials::with_password("wrong password");
  env.registry = std::make_unique<SessionManager>(env.runtime.executor(), env.credentials, env.verifier, test_config(),
                                                  env.sleeper);
  auto& r = *env.registry;
  auto control = r.subscribe_control();

  auto e = error_of([&] { env.open({fixture_host(sshd)}); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), SshError::Kind::AuthFailed);
  EXPECT_TRUE(r.list_sessions().empty());
  auto failed = env.run(next_state(control, 1, in_state(SessionState::Error), 10s));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error_code, "auth_failed");

  // In the background: registered at once, the failure shows later, still listed.
  const auto started = r.start_session_async({fixture_host(sshd)}, SessionOwner::Human, 80, 24);
  EXPECT_EQ(started.session_id, 2u);
  EXPECT_EQ(started.state, SessionState::Connecting);
  auto later = env.run(next_state(control, 2, in_state(SessionState::Error), 30s));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->error_code, "auth_failed");
  ASSERT_EQ(r.list_sessions().size(), 1u);
  EXPECT_EQ(r.get_session_info(2)->state, SessionState::Error);
  EXPECT_EQ(r.get_session_info(2)->error_code, "auth_failed");
}

TEST(SessionRegistry, AsyncOpenReturnsAtOnceAndTheConnectedEventFollows) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  auto control = r.subscribe_control();

  const auto t0 = rt::Clock::now();
  const auto info = r.start_session_async({fixture_host(sshd)}, SessionOwner::Human, 100, 30);
  EXPECT_LT(rt::Clock::now() - t0, 2s) << "start_session_async waited for the connect";
  EXPECT_EQ(info.state, SessionState::Connecting);
  EXPECT_EQ(info.stage, "resolving");
  // Registered before it returned: findable, but not yet as the host's connected session.
  EXPECT_EQ(r.get_session_info(info.session_id)->session_uuid, info.session_uuid);
  EXPECT_EQ(r.get_session_by_uuid(info.session_uuid)->session_id, info.session_id);

  auto connected = env.run(next_state(control, info.session_id, in_state(SessionState::Connected), 30s));
  ASSERT_TRUE(connected);
  EXPECT_EQ(r.get_session_info(info.session_id)->state, SessionState::Connected);
  EXPECT_EQ(r.find_session_for_host("h1")->session_id, info.session_id);
}

TEST(SessionRegistry, AConnectCancelledAtOnceStaysCancelled) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const auto info = r.start_session_async({fixture_host(sshd)}, SessionOwner::Human, 80, 24);
  const auto cancelled = r.cancel_session(info.session_id);
  EXPECT_EQ(cancelled.state, SessionState::Error);
  EXPECT_EQ(cancelled.error_code, "cancelled");
  EXPECT_EQ(cancelled.stage, "cancelled");
  // Whatever the background attempt got to, it records nothing over the cancel; a second open
  // of the same host still works.
  const auto other = env.open({fixture_host(sshd)});
  EXPECT_EQ(other.state, SessionState::Connected);
  const auto after = r.get_session_info(info.session_id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, SessionState::Error);
  EXPECT_EQ(after->error_code, "cancelled");
  // A cancel on a connected session changes nothing.
  EXPECT_EQ(r.cancel_session(other.session_id).state_seq, r.get_session_info(other.session_id)->state_seq);
}

// --- Control ------------------------------------------------------------------------------------

TEST(SessionRegistry, AnAiClientClosesOnlyItsOwnSessions) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const auto human = env.open({fixture_host(sshd)});
  const auto mcp = env.open({fixture_host(sshd)}, SessionOwner::Mcp);

  auto refused = error_of([&] { env.run(r.close_session(human.session_id, true)); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SshError::Kind::SessionForbidden);
  EXPECT_EQ(refused->text().english(), fmt::format("MCP client cannot close human-owned session {}", human.session_id));
  EXPECT_EQ(r.get_session_info(human.session_id)->state, SessionState::Connected);

  auto control = r.subscribe_control();
  env.run(r.close_session(mcp.session_id, true));
  env.run(r.close_session(human.session_id, false));
  for (auto id : {mcp.session_id, human.session_id}) {
    EXPECT_EQ(error_of([&] { r.get_session(id); })->to_string(), fmt::format("session {} not found", id));
    auto closed = env.run(next_state(
        control, id, [](const StateEvent& e) { return e.message == "closed"; }, 10s));
    ASSERT_TRUE(closed) << id;
    EXPECT_EQ(closed->state, SessionState::Disconnected);
  }
  EXPECT_FALSE(r.get_session_by_uuid(human.session_uuid));
  EXPECT_TRUE(r.list_sessions().empty());
  EXPECT_EQ(error_of([&] { env.run(r.close_session(human.session_id, false)); })->kind(),
            SshError::Kind::SessionNotFound);
}

TEST(SessionRegistry, TakeoverPausesTheAiAndAnnouncesIt) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const auto s = env.open({fixture_host(sshd)}, SessionOwner::Mcp);
  auto control = r.subscribe_control();
  r.set_mcp_activity(s.session_id, true, "claude", "run_command", "ls");
  EXPECT_EQ(r.get_session_info(s.session_id)->active_command, "ls");
  env.run(r.takeover_session(s.session_id));
  const auto after = *r.get_session_info(s.session_id);
  EXPECT_TRUE(after.ai_paused);
  EXPECT_EQ(after.active_command, std::nullopt);
  EXPECT_EQ(after.active_client_name, "claude");
  r.set_mcp_activity(s.session_id, false, "claude", "run_command", "ls");
  r.pause_ai(s.session_id, false);

  // Every activity event, in order; the takeover's is {active false, paused true, no texts}.
  std::vector<protocol::McpActivityEvent> seen;
  for (auto got = control.try_recv(); got.has_value(); got = control.try_recv())
    if (auto* a = std::get_if<SessionEvent::McpActivity>(&got->value)) seen.push_back(*a);
  protocol::McpActivityEvent takeover;
  takeover.session_id = s.session_id;
  takeover.paused = true;
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().client_name, "claude");
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), takeover) != seen.end());
  // Ending the activity clears the stored names but publishes them as given.
  const auto ended = seen[seen.size() - 2];
  EXPECT_FALSE(ended.active);
  EXPECT_EQ(ended.client_name, "claude");
  EXPECT_EQ(ended.command, "ls");
  EXPECT_EQ(r.get_session_info(s.session_id)->active_client_name, std::nullopt);
  EXPECT_FALSE(seen.back().paused);
  EXPECT_EQ(error_of([&] { r.pause_ai(999, true); })->kind(), SshError::Kind::SessionNotFound);
}

TEST(SessionRegistry, TerminalInputReachesTheShellAndReadsBack) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  const auto s = env.open({fixture_host(sshd)});
  auto pty = r.subscribe_pty();
  env.run(r.resize(s.session_id, 132, 43));
  env.run(r.send_pty_input(s.session_id, "echo reg_$((40+2)) $(stty size)\n"));
  auto seen = [&]() -> rt::awaitable<bool> {
    std::string out;
    const auto deadline = rt::Clock::now() + 20s;
    while (out.find("reg_42 43 132") == std::string::npos) {
      auto got = co_await rt::timeout(deadline - rt::Clock::now(), pty.recv());
      if (!got) co_return false;
      if (!got->has_value()) continue;
      if (auto* o = std::get_if<SessionEvent::PtyOutput>(&(*got)->value)) out += std::string(o->data.view());
    }
    co_return true;
  };
  ASSERT_TRUE(env.run(seen()));
  EXPECT_NE(r.read_terminal(s.session_id, 50).find("reg_42 43 132"), std::string::npos);
  EXPECT_EQ(error_of([&] { env.run(r.send_pty_input(999, "x")); })->kind(), SshError::Kind::SessionNotFound);
}

// A terminal printing far beyond the session log's limits: the logs folder stays within them and
// its newest file ends with the end of the output. This is the daemon's bound (128 MiB a file,
// 1 GiB in all) against a 2 GiB `cat`, scaled down 512 times: 256 KiB and 1 MiB against 16 MiB,
// which is 16 totals' worth where the full case is two.
TEST(SessionRegistry, AFloodOfOutputKeepsTheLogsFolderWithinItsLimits) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  char tmpl[] = "/tmp/quarrin-flood-XXXXXX";
  const std::filesystem::path logs = ::mkdtemp(tmpl);
  SessionManagerConfig config = test_config();
  config.log_dir = logs;
  config.log_limits = SessionLogLimits{256 * 1024, 1024 * 1024};
  {
    RegistryEnv env(config);
    auto& r = *env.registry;
    const auto s = env.open({fixture_host(sshd)});
    env.run(r.send_pty_input(s.session_id,
                             "head -c 16777216 /dev/zero | tr '\\0' x | fold -w 100; printf '%s_%s\\n' FLOOD DONE\n"));
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (r.read_terminal(s.session_id, 5).find("FLOOD_DONE") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(r.read_terminal(s.session_id, 5).find("FLOOD_DONE"), std::string::npos);
    env.run(r.close_session(s.session_id, false));  // flushes the log
  }
  // The newest file is the highest part ("<stem>.<n>.log"): files rotated within one tick of the
  // clock share their modification time.
  auto part_of = [](const std::filesystem::path& p) {
    const std::string stem = p.stem().string();  // "<stem>" or "<stem>.<n>"
    const auto dot = stem.rfind('.');
    const std::string n = dot == std::string::npos ? "" : stem.substr(dot + 1);
    return n.empty() || n.find_first_not_of("0123456789") != std::string::npos ? 0ul : std::stoul(n);
  };
  std::uint64_t total = 0;
  std::filesystem::path newest;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    total += e.file_size();
    EXPECT_LE(e.file_size(), config.log_limits.max_file_bytes) << e.path();
    if (newest.empty() || part_of(e.path()) > part_of(newest)) newest = e.path();
  }
  EXPECT_LE(total, config.log_limits.max_total_bytes);
  ASSERT_FALSE(newest.empty());
  std::ifstream in(newest, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("FLOOD_DONE\r\n"), std::string::npos) << newest;
  std::filesystem::remove_all(logs);
}

// --- Probing ------------------------------------------------------------------------------------

TEST(SessionRegistry, ProbeAllMarksAStoppedServerDisconnectedWithinItsDeadline) {
  SKIP_WITHOUT_SSHD();
  Sshd healthy;
  SshdOptions frozen_options;
  frozen_options.listen_address = "127.0.0.2";
  Sshd frozen(frozen_options);
  RegistryEnv env;
  auto& r = *env.registry;
  EXPECT_EQ(env.run(r.probe_all()), ProbeAllReport{});

  const auto a = env.open({fixture_host(healthy)});
  const auto b = env.open({fixture_host(frozen)});
  const auto c = env.open({fixture_host(healthy)});
  const auto pending = r.start_session_async({fixture_host(healthy)}, SessionOwner::Human, 80, 24);
  r.cancel_session(pending.session_id);  // in state error: never probed

  const ProbeAllReport all_alive = env.run(r.probe_all());
  const std::vector<std::uint32_t> ids{a.session_id, b.session_id, c.session_id};
  EXPECT_EQ(all_alive.checked, ids);
  EXPECT_EQ(all_alive.alive, ids);
  EXPECT_TRUE(all_alive.disconnected.empty());

  auto control = r.subscribe_control();
  const auto stopped = frozen.stop_connections();
  const auto t0 = rt::Clock::now();
  const ProbeAllReport report = env.run(r.probe_all());
  const auto took = rt::Clock::now() - t0;
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  EXPECT_EQ(report.checked, ids);
  EXPECT_EQ(report.alive, (std::vector<std::uint32_t>{a.session_id, c.session_id}));
  EXPECT_EQ(report.disconnected, std::vector<std::uint32_t>{b.session_id});
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 10s);
  auto marked = env.run(next_state(control, b.session_id, in_state(SessionState::Disconnected), 5s));
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->message, "SSH keepalive probe timed out after 4s");
  EXPECT_EQ(r.get_session_info(b.session_id)->state, SessionState::Disconnected);
  EXPECT_EQ(r.get_session_info(a.session_id)->state, SessionState::Connected);

  // The disconnected session is not probed again.
  const ProbeAllReport again = env.run(r.probe_all());
  EXPECT_EQ(again.checked, (std::vector<std::uint32_t>{a.session_id, c.session_id}));
}

// A probe run overlapping the close of the sessions it probes: each probe either finishes first
// or finds its session's connection closed under it. Run under both sanitizers.
TEST(SessionRegistry, ProbesRacingClosesOfTheirSessionsEndCleanly) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const auto a = env.open({fixture_host(sshd)});
    const auto b = env.open({fixture_host(sshd)});
    env.run([&]() -> rt::awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto probing = rt::spawn(ex, r.probe_all());
      // Staggered a little more each round, so the closes land at different steps of the probes.
      co_await rt::sleep(std::chrono::microseconds(round * 150));
      auto closing = rt::spawn(ex, r.close_session(a.session_id, false));
      co_await r.close_session(b.session_id, false);
      (void)co_await closing.join();
      auto report = co_await probing.join();
      EXPECT_TRUE(report.has_value());
    }());
    EXPECT_TRUE(r.list_sessions().empty());
  }
}

// --- Shutdown -----------------------------------------------------------------------------------

TEST(SessionRegistry, CloseAllEndsWithinItsBoundEvenWithAServerThatNeverAnswers) {
  SKIP_WITHOUT_SSHD();
  Sshd healthy;
  SshdOptions frozen_options;
  frozen_options.listen_address = "127.0.0.2";
  Sshd frozen(frozen_options);
  RegistryEnv env;
  auto& r = *env.registry;
  for (int i = 0; i < 4; ++i) env.open({fixture_host(healthy)});
  env.open({fixture_host(frozen)});
  ASSERT_EQ(r.list_sessions().size(), 5u);

  const auto stopped = frozen.stop_connections();
  const auto t0 = rt::Clock::now();
  env.run(r.close_all());
  const auto took = rt::Clock::now() - t0;
  for (pid_t p : stopped) ::kill(p, SIGCONT);
  EXPECT_LT(took, 4s) << "close_all is bounded by 1.5 s for all sessions together";
  EXPECT_TRUE(r.list_sessions().empty());
  EXPECT_FALSE(r.get_session_info(1));
  env.run(r.close_all());  // nothing left: returns at once
}

// A connect still running in the background holds its hop connections; once close_all returned
// (and the runtime may go) none of them may be left.
TEST(SessionRegistry, CloseAllWaitsForConnectsRunningInTheBackground) {
  SKIP_WITHOUT_SSHD();
  Sshd sshd;
  RegistryEnv env;
  auto& r = *env.registry;
  env.credentials->hang = true;  // every attempt stops at its credential, its connection open
  auto control = r.subscribe_control();
  const std::size_t before = running_hop_threads();
  const auto info = r.start_session_async({fixture_host(sshd)}, SessionOwner::Human, 80, 24);
  auto authenticating = env.run(next_state(
      control, info.session_id, [](const StateEvent& e) { return e.stage == "authenticating"; }, 30s));
  ASSERT_TRUE(authenticating);
  EXPECT_EQ(running_hop_threads(), before + 1);
  env.run(r.close_all());
  EXPECT_LE(running_hop_threads(), before);
}

// What the login-shell probe's answer says: a POSIX shell by its name, zsh apart, cmd (the text
// unchanged) and PowerShell (nothing) and every other name not POSIX, a failure nothing.
TEST(RemoteShellProbe, AnswersNameTheShellsKind) {
  const struct {
    std::string_view output;
    int exit_code;
    RemoteShell shell;
  } cases[] = {
      {"/bin/bash\n", 0, {RemoteShellKind::Posix, "bash"}},
      {"/bin/sh\r\n", 0, {RemoteShellKind::Posix, "sh"}},
      {"/usr/bin/dash", 0, {RemoteShellKind::Posix, "dash"}},
      {"/bin/ksh93\n", 0, {RemoteShellKind::Posix, "ksh93"}},
      {"/usr/bin/zsh\n", 0, {RemoteShellKind::Zsh, "zsh"}},
      {"/usr/bin/fish\n", 0, {RemoteShellKind::NonPosix, "fish"}},
      {"/bin/tcsh\n", 0, {RemoteShellKind::NonPosix, "tcsh"}},
      {"/usr/local/bin/nu\n", 0, {RemoteShellKind::NonPosix, "nu"}},
      {"/opt/pwsh/pwsh\n", 0, {RemoteShellKind::NonPosix, "pwsh"}},
      {"$SHELL\r\n", 0, {RemoteShellKind::NonPosix, "cmd"}},
      {"\r\n", 0, {RemoteShellKind::NonPosix, "powershell"}},
      {"/bin/bash\n", 1, {}},
      {"This account is currently not available.\n", 0, {}},
      {"/bin/bash\n/bin/zsh\n", 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_shell_from_probe(c.output, c.exit_code), c.shell) << c.output;
}

// The identity probe's answer is its last line (start-up files may print before it); what it
// says of the shell decides the kind, whatever the account's $SHELL says.
TEST(RemoteShellProbe, TheIdentityProbeNamesWhatRuns) {
  const std::string bash =
      "Q4,p=/usr/bin/bash,b=5.2.15(1)-release,z=,y=,k=,q=1,pp=40,c=127.0.0.1 1 127.0.0.1 22,u=1000,f=hBc,bo=extquote,"
      "so=hashall,bv=5.2,h=/home/qtest,g=0,i=,un=qtest,hn=box";
  const std::string zsh =
      "Q4,p=/usr/bin/zsh,b=5.0,z=5.9,y=,k=,q=1,pp=40,c=,u=1000,f=569X,bo=,so=,zo=zsh globsubst,h=/home/qtest,g=0,i=,"
      "un=qtest,hn=box";
  // A dash whose environment holds bash's variables is dash.
  const std::string dash =
      "Q4,p=/usr/bin/dash,b=5.2.15(1)-release,z=,y=,k=,q=0,pp=40,c=,u=1000,f=,bo=checkwinsize,so=posix,h=/home/qtest,"
      "g=0,i=,un=qtest,hn=box";
  const RemoteShell b = remote_shell_from_identity("Welcome!\n" + bash + "\n", 0);
  EXPECT_EQ(b.kind, RemoteShellKind::Posix);
  EXPECT_EQ(b.name, "bash");
  ASSERT_TRUE(b.identity);
  EXPECT_EQ(b.identity->host, "box");
  const RemoteShell z = remote_shell_from_identity(zsh, 0);
  EXPECT_EQ(z.kind, RemoteShellKind::Zsh);
  ASSERT_TRUE(z.identity);
  EXPECT_EQ(z.identity->options, (std::vector<std::string>{"zsh", "globsubst"}));
  const RemoteShell d = remote_shell_from_identity(dash, 0);
  EXPECT_EQ(d.kind, RemoteShellKind::Posix);
  EXPECT_EQ(d.name, "dash");
  ASSERT_TRUE(d.identity);
  EXPECT_TRUE(d.identity->options.empty());
  EXPECT_EQ(remote_shell_from_identity(bash, 1), RemoteShell{});
  EXPECT_EQ(remote_shell_from_identity("fish: Unsupported use of '='\n", 0), RemoteShell{});
  EXPECT_EQ(remote_shell_from_identity("/bin/bash\n", 0), RemoteShell{});
}

}  // namespace
