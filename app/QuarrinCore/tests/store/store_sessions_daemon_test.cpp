// Sessions and tabs against the real quarrin-core, real sshds and real local shells: saved and
// unsaved hosts opened into tabs and typed into, a jump through a saved host with an inline
// password, a dropped connection and a restarted daemon coming back in the same panes, and opens
// whose answer arrives after the user closed their pane.
#include <gtest/gtest.h>
#include <signal.h>

#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "store_daemon_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using ssh::testing::Sshd;
using ssh::testing::SshdOptions;
using testing::pump_until;
using testing::run_main;
using testing::Screen;
using testing::StoreWithDaemon;
using testing::TestHostKeyPrompt;
using J = JsonValue;

class SessionsWithDaemon : public StoreWithDaemon {
 protected:
  std::shared_ptr<TestHostKeyPrompt> prompt = std::make_shared<TestHostKeyPrompt>();

  void start() {
    make_store(std::make_shared<testing::RecordingSecretStore>());
    store->set_host_key_prompt(prompt);
    bootstrap();
  }
  // A host saved in the daemon, and in the store's list as the host editor would leave it.
  HostItem key_host(const Sshd& sshd, std::string name) {
    HostItem host =
        call<HostItem>(std::string(methods::kHostsCreate), J{{"name", std::move(name)},
                                                             {"hostname", sshd.address()},
                                                             {"port", sshd.port()},
                                                             {"username", std::string(Sshd::kUser)},
                                                             {"auth_type", "key_file"},
                                                             {"key_path", sshd.client_key_path().string()}});
    run_main(app, store->assets().refresh_assets());
    return host;
  }
  bool connected(std::uint32_t id) {
    return pump_until(app, [&] {
      auto it = store->sessions->find(id);
      return it != store->sessions->end() && it->second.state == SessionState::Connected;
    });
  }
  // Types a command into the session and waits for its output in the pane.
  bool answers(std::uint32_t id, Screen& screen, std::string marker) {
    store->live().send_input(id, "echo " + marker + "-$((6*7))\n");
    return pump_until(app, [&] { return screen.has(marker + "-42"); });
  }
  std::uint32_t shown_in(std::size_t tab) { return *store->tabs->at(tab).active_session_id(); }
  std::set<std::uint32_t> daemon_sessions() {
    std::set<std::uint32_t> ids;
    for (const auto& s : run_main(app, client->call<std::vector<SessionInfo>>(std::string(methods::kSessionsList),
                                                                              std::nullopt, std::chrono::seconds(30))))
      ids.insert(s.session_id);
    return ids;
  }
  // Like pump_until, for conditions that ask the daemon themselves.
  bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      run_main(app, []() -> awaitable<void> { co_await rt::sleep(20ms); }());
    }
    return true;
  }
  std::optional<Uuid> split(Uuid tab, Uuid pane, std::optional<std::string> host_id) {
    return run_main(app, store->splitting().split_pane(tab, pane, SplitAxis::Horizontal, std::move(host_id), 100, 30));
  }
  std::uint32_t in_pane(Uuid tab, Uuid pane) {
    for (const auto& t : *store->tabs) {
      if (t.id == tab) return t.root_node.session_id(pane).value_or(0);
    }
    return 0;
  }
};

TEST_F(SessionsWithDaemon, SavedAndUnsavedSessionsOpenTypeAndComeBackAfterADropAndADaemonRestart) {
  REQUIRE_SSHD();
  SshdOptions jump_options;
  jump_options.extra_config = {"LogLevel DEBUG1"};
  Sshd jump(jump_options);
  SshdOptions target_options;
  target_options.listen_address = "127.0.0.2";
  Sshd target(target_options);
  start();

  // A saved host opens into a new tab; typed output reaches the pane.
  const HostItem box = key_host(jump, "Box");
  const SessionInfo opened = run_main(app, store->opening().open_session({.host_id = box.id, .cols = 100, .rows = 30}));
  ASSERT_LT(opened.session_id, 0x40000000u) << opened.error_message.value_or("");
  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(shown_in(0), opened.session_id);
  EXPECT_EQ(store->tabs->front().title, "Box");
  Screen box_screen;
  store->connection().register_pty_sink(opened.session_id, box_screen.sink());
  ASSERT_TRUE(connected(opened.session_id));
  EXPECT_TRUE(answers(opened.session_id, box_screen, "typed")) << box_screen.text;

  // An unsaved target with an inline password, through the saved host named as its jump host.
  EphemeralSshLaunchSpec spec;
  spec.display_name = "behind the jump";
  spec.hostname = target.address();
  spec.port = target.port();
  spec.username = std::string(Sshd::kUser);
  spec.password = SecretString(Sshd::password());
  spec.jump_spec = "BOX";
  const SessionInfo unsaved =
      run_main(app, store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 100, 30));
  ASSERT_LT(unsaved.session_id, 0x40000000u) << unsaved.error_message.value_or("");
  EXPECT_TRUE(unsaved.is_ephemeral);
  Screen unsaved_screen;
  store->connection().register_pty_sink(unsaved.session_id, unsaved_screen.sink());
  ASSERT_TRUE(connected(unsaved.session_id)) << store->sessions->at(unsaved.session_id).error_message.value_or("");
  EXPECT_TRUE(answers(unsaved.session_id, unsaved_screen, "via-jump")) << unsaved_screen.text;
  EXPECT_TRUE(target.wait_for_log("Accepted password", 5s));
  EXPECT_TRUE(jump.wait_for_log("127.0.0.2", 5s)) << "the target was reached through the jump host";
  const auto& side = store->internals().side;
  EXPECT_FALSE(side.ephemeral_ssh_specs.at(unsaved.session_id).password) << "no secret in the kept spec";
  EXPECT_EQ(side.ephemeral_credentials.at(unsaved.session_id).password->view(), Sshd::password());

  // The server drops the connections: the saved session reconnects in place.
  jump.kill_connections(SIGKILL);
  ASSERT_TRUE(pump_until(app, [&] { return store->sessions->at(opened.session_id).state != SessionState::Connected; }));
  const SessionInfo again = run_main(app, store->reconnect().reconnect_session({.session_id = opened.session_id}));
  EXPECT_EQ(again.session_id, opened.session_id);
  EXPECT_EQ(shown_in(0), opened.session_id);
  ASSERT_TRUE(connected(opened.session_id));
  EXPECT_TRUE(answers(opened.session_id, box_screen, "again")) << box_screen.text;

  // The daemon dies; the next one knows neither session. The panes move to failed sessions, and
  // a reconnect gives each the fresh daemon session's id.
  ::kill(daemon_pid(), SIGKILL);
  ASSERT_TRUE(pump_until(app, [&] { return !store->connection_status->is_connected(); }));
  // Gone for good: a dying process may still hold its listening socket after its connections.
  ASSERT_TRUE(pump_until(app, [&] { return !manager->is_running(); }));
  bootstrap();
  const std::uint32_t failed_box = shown_in(0), failed_unsaved = shown_in(1);
  EXPECT_GE(failed_box, 0xC0000000u);
  EXPECT_GE(failed_unsaved, 0xC0000000u);
  EXPECT_TRUE(side.ephemeral_ssh_specs.contains(failed_unsaved)) << "the kept target followed the pane";

  const SessionInfo fresh = run_main(app, store->reconnect().reconnect_session({.session_id = failed_box}));
  ASSERT_LT(fresh.session_id, 0x40000000u) << fresh.error_message.value_or("");
  EXPECT_EQ(shown_in(0), fresh.session_id);
  EXPECT_FALSE(store->sessions->contains(failed_box));
  ASSERT_TRUE(connected(fresh.session_id));
  EXPECT_TRUE(answers(fresh.session_id, box_screen, "restarted")) << box_screen.text;

  // The unsaved session reopens from its kept spec with the password held in memory only.
  const SessionInfo reopened = run_main(app, store->reconnect().reconnect_session({.session_id = failed_unsaved}));
  ASSERT_LT(reopened.session_id, 0x40000000u) << reopened.error_message.value_or("");
  EXPECT_EQ(shown_in(1), reopened.session_id);
  EXPECT_TRUE(reopened.is_ephemeral);
  ASSERT_TRUE(connected(reopened.session_id)) << store->sessions->at(reopened.session_id).error_message.value_or("");
  EXPECT_TRUE(answers(reopened.session_id, unsaved_screen, "reopened")) << unsaved_screen.text;
  EXPECT_FALSE(side.ephemeral_ssh_specs.at(reopened.session_id).password);
  EXPECT_EQ(side.ephemeral_credentials.at(reopened.session_id).password->view(), Sshd::password());
  EXPECT_FALSE(side.ephemeral_ssh_specs.contains(failed_unsaved));

  run_main(app, store->connection().shutdown());
}

TEST_F(SessionsWithDaemon, APasswordHostWhoseSecretIsMissingEndsInAnErrorWithItsReason) {
  REQUIRE_SSHD();
  Sshd sshd;
  start();
  // Saved with a password once; the keyring no longer holds it.
  const HostItem host = call<HostItem>(std::string(methods::kHostsCreate), J{{"name", "Vault"},
                                                                             {"hostname", sshd.address()},
                                                                             {"port", sshd.port()},
                                                                             {"username", std::string(Sshd::kUser)},
                                                                             {"auth_type", "password"},
                                                                             {"keychain_ref", "kc-gone"}});
  run_main(app, store->assets().refresh_assets());
  (void)run_main(app, store->opening().open_session({.host_id = host.id, .cols = 80, .rows = 24}));
  ASSERT_EQ(store->tabs->size(), 1u);
  // The pane's session ends in an error that says what is missing: the pane shows its card.
  ASSERT_TRUE(pump_until(app,
                         [&] {
                           auto it = store->sessions->find(shown_in(0));
                           return it != store->sessions->end() && it->second.state == SessionState::Error;
                         }))
      << [&] {
           auto it = store->sessions->find(shown_in(0));
           return it == store->sessions->end() ? std::string("no session shown")
                                               : std::string(protocol::wire_name(it->second.state)) + " " +
                                                     it->second.error_message.value_or("");
         }();
  const SessionInfo& failed = store->sessions->at(shown_in(0));
  EXPECT_NE(failed.error_message.value_or("").find("kc-gone"), std::string::npos)
      << failed.error_message.value_or("") << " / " << failed.error_code.value_or("");
}

TEST_F(SessionsWithDaemon, EveryRouteOfSplittingAndDuplicatingReachesARealSession) {
  REQUIRE_SSHD();
  ::setenv("SHELL", "/bin/bash", 1);
  const std::string home = std::getenv("HOME");
  Sshd sshd;
  start();
  const HostItem box = key_host(sshd, "box");
  const SessionInfo opened = run_main(app, store->opening().open_session({.host_id = box.id}));
  ASSERT_TRUE(connected(opened.session_id));
  const Uuid tab = store->tabs->front().id, first = store->tabs->front().active_pane_id;

  // The saved host again, beside the first pane.
  const auto remote = split(tab, first, box.id);
  ASSERT_TRUE(remote);
  EXPECT_EQ(store->tabs->front().active_pane_id, *remote);
  const std::uint32_t second = in_pane(tab, *remote);
  ASSERT_LT(second, 0x40000000u);
  Screen second_screen;
  store->connection().register_pty_sink(second, second_screen.sink());
  ASSERT_TRUE(connected(second));
  EXPECT_TRUE(answers(second, second_screen, "split")) << second_screen.text;

  // A local shell beside the remote pane starts at home, even after the server reported another
  // directory for it.
  store->session_sync().update_session_cwd(opened.session_id, "file://box/srv/remote-only");
  const auto local = split(tab, first, std::string(local_terminal::kHostId));
  const std::uint32_t shell = in_pane(tab, *local);
  Screen shell_screen;
  store->connection().register_pty_sink(shell, shell_screen.sink());
  store->live().send_input(shell, "echo at=$(pwd)\n");
  EXPECT_TRUE(pump_until(app, [&] { return shell_screen.has("at=" + home); })) << shell_screen.text;
  // Beside a local pane, the new shell starts where that one is.
  store->live().send_input(shell, "cd /tmp\n");
  store->session_sync().update_session_cwd(shell, "/tmp");
  const auto beside = split(tab, *local, std::string(local_terminal::kHostId));
  Screen beside_screen;
  store->connection().register_pty_sink(in_pane(tab, *beside), beside_screen.sink());
  store->live().send_input(in_pane(tab, *beside), "echo at=$(pwd)\n");
  EXPECT_TRUE(pump_until(app, [&] { return beside_screen.has("at=/tmp"); })) << beside_screen.text;
  // And an empty pane.
  const auto empty = split(tab, first, std::nullopt);
  EXPECT_EQ(in_pane(tab, *empty), 0u);
  EXPECT_EQ(store->tabs->front().root_node.pane_count(), 5u);

  // An unsaved target split again: the copy logs in with the password kept in memory.
  EphemeralSshLaunchSpec spec;
  spec.hostname = sshd.address();
  spec.port = sshd.port();
  spec.username = std::string(Sshd::kUser);
  spec.password = SecretString(Sshd::password());
  const SessionInfo unsaved =
      run_main(app, store->opening().open_ephemeral_ssh_session(spec, true, std::nullopt, 100, 30));
  ASSERT_TRUE(connected(unsaved.session_id));
  const Uuid unsaved_tab = store->tabs->back().id, unsaved_pane = store->tabs->back().active_pane_id;
  const auto copy_pane = split(unsaved_tab, unsaved_pane, unsaved.host_id);
  const std::uint32_t copy = in_pane(unsaved_tab, *copy_pane);
  Screen copy_screen;
  store->connection().register_pty_sink(copy, copy_screen.sink());
  ASSERT_TRUE(connected(copy)) << store->sessions->at(copy).error_message.value_or("");
  EXPECT_TRUE(answers(copy, copy_screen, "copied")) << copy_screen.text;

  // Duplicates of each kind, each in a new tab right after its source.
  for (const Uuid source : {tab, unsaved_tab}) {
    const SessionInfo dup = run_main(app, store->splitting().duplicate_tab(source, 100, 30));
    const auto at =
        std::find_if(store->tabs->begin(), store->tabs->end(), [&](const TerminalTab& t) { return t.id == source; });
    ASSERT_NE(at + 1, store->tabs->end());
    EXPECT_TRUE((at + 1)->shows(dup.session_id));
    ASSERT_TRUE(connected(dup.session_id)) << dup.error_message.value_or("");
  }
  const SessionInfo local_only = store->opening().open_local_session(true, "/tmp", std::nullopt, 80, 24);
  const SessionInfo local_dup = run_main(app, store->splitting().duplicate_tab(store->tabs->back().id, 80, 24));
  EXPECT_EQ(local_dup.cwd, "/tmp");
  EXPECT_NE(local_dup.session_id, local_only.session_id);

  // Closing the last but one pane: the tree collapses, the selection moves, the session ends.
  store->tab_strip().close_pane(unsaved_tab, *copy_pane);
  const auto left =
      std::find_if(store->tabs->begin(), store->tabs->end(), [&](const TerminalTab& t) { return t.id == unsaved_tab; });
  ASSERT_TRUE(left->root_node.leaf());
  EXPECT_EQ(left->active_pane_id, unsaved_pane);
  EXPECT_FALSE(store->sessions->contains(copy));
  EXPECT_TRUE(eventually([&] { return !daemon_sessions().contains(copy); }));
  EXPECT_TRUE(daemon_sessions().contains(unsaved.session_id));
  run_main(app, store->connection().shutdown());
}

// A store over the real daemon whose chosen answers arrive late.
class LateDaemonAnswers : public SessionsWithDaemon {
 protected:
  std::shared_ptr<testing::LateAnswers> late;
  CoreDaemonManager daemon{app.background(), data};

  void start_late() {
    late = make_late_store(daemon, std::make_shared<testing::RecordingSecretStore>());
    store->set_host_key_prompt(prompt);
    run_main(app, store->connection().start_embedded());
  }
  void TearDown() override {
    store.reset();
    client->disconnect();
    run_main(app, daemon.stop_async(std::chrono::seconds(2)));
  }
};

TEST_F(LateDaemonAnswers, AnOpenAnsweredAfterItsTabClosedIsClosedInTheDaemon) {
  REQUIRE_SSHD();
  Sshd sshd;
  start_late();
  const HostItem box = key_host(sshd, "box");
  late->hold_next("sessions.open");
  auto opening = rt::spawn(app.main_executor(), store->opening().open_session({.host_id = box.id}));
  ASSERT_TRUE(pump_until(app, [&] { return late->held.load(); }));
  ASSERT_EQ(daemon_sessions().size(), 1u) << "the daemon opened it";
  store->tab_strip().close_tab(store->tabs->front().id);
  late->release->resume();
  const SessionInfo answered = run_main(app, [&]() -> awaitable<SessionInfo> {
    auto result = co_await opening.join();
    co_return std::move(result).value();
  }());
  EXPECT_LT(answered.session_id, 0x40000000u);
  EXPECT_TRUE(store->tabs->empty());
  EXPECT_TRUE(pump_until(app, [&] { return late->count("sessions.close") == 1; }));
  EXPECT_TRUE(eventually([&] { return daemon_sessions().empty(); })) << "nothing stays open unseen";
  EXPECT_TRUE(store->sessions->empty());
}

TEST_F(LateDaemonAnswers, AnOpenAnsweredAfterItsTimeLimitIsClosedInTheDaemon) {
  REQUIRE_SSHD();
  Sshd sshd;
  start_late();
  const HostItem box = key_host(sshd, "box");
  late->hold_next("sessions.open");
  // The pane gives up after its limit and shows why; the daemon's answer comes only afterwards.
  const SessionInfo shown = run_main(app, store->opening().open_session({.host_id = box.id}));
  EXPECT_EQ(shown.state, SessionState::Error);
  EXPECT_NE(shown.error_message.value_or("").find("timed out"), std::string::npos) << shown.error_message.value_or("");
  ASSERT_TRUE(late->held.load());
  ASSERT_EQ(daemon_sessions().size(), 1u) << "the daemon opened it";
  late->release->resume();
  EXPECT_TRUE(pump_until(app, [&] { return late->count("sessions.close") == 1; }));
  EXPECT_TRUE(eventually([&] { return daemon_sessions().empty(); })) << "nothing stays logged in without a pane";
  EXPECT_EQ(store->tabs->size(), 1u);
}

TEST_F(LateDaemonAnswers, PanesAndTabsClosedDuringTheirOpenLeaveNothingBehind) {
  REQUIRE_SSHD();
  Sshd sshd;
  start_late();
  const HostItem box = key_host(sshd, "box");
  const SessionInfo first = run_main(app, store->opening().open_session({.host_id = box.id}));
  const Uuid tab = store->tabs->front().id, pane = store->tabs->front().active_pane_id;
  const SplitNode before = store->tabs->front().root_node;
  auto joined = [&](auto& handle) {
    return run_main(app, [&]() -> awaitable<void> { (void)co_await handle.join(); }());
  };

  // The new pane of a split closes before the daemon's answer arrives.
  late->hold_next("sessions.open");
  std::optional<Uuid> result = Uuid::random();
  auto splitting = rt::spawn(app.main_executor(), [&]() -> awaitable<void> {
    result = co_await store->splitting().split_pane(tab, pane, SplitAxis::Horizontal, box.id, 80, 24);
  });
  ASSERT_TRUE(pump_until(app, [&] { return late->held.load(); }));
  store->tab_strip().close_pane(tab, store->tabs->front().active_pane_id);
  late->release->resume();
  joined(splitting);
  EXPECT_FALSE(result);
  EXPECT_EQ(store->tabs->front().root_node, before);
  EXPECT_EQ(store->sessions->size(), 1u);
  EXPECT_TRUE(eventually([&] { return daemon_sessions() == std::set<std::uint32_t>{first.session_id}; }));

  // The new tab of a duplicate closes the same way.
  late->hold_next("sessions.open");
  auto duplicating = rt::spawn(app.main_executor(), store->splitting().duplicate_tab(tab, 80, 24));
  ASSERT_TRUE(pump_until(app, [&] { return late->held.load(); }));
  ASSERT_EQ(store->tabs->size(), 2u);
  store->tab_strip().close_tab(store->tabs->back().id);
  late->release->resume();
  joined(duplicating);
  EXPECT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->sessions->size(), 1u);
  EXPECT_TRUE(eventually([&] { return daemon_sessions() == std::set<std::uint32_t>{first.session_id}; }));
}

}  // namespace
}  // namespace quarrin::app
