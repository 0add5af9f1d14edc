// The intake of outside launches over a store with a scripted daemon: start-up buffers and their
// order, the socket's replies, the gates (switches, the daemon's rating of local commands, trust),
// the Launch Guard queue and its answers, and the store's execution of what passed.
#include <gtest/gtest.h>

#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/app/launch_input/launch_wire.hpp"
#include "quarrin/app/settings_file/own_files.hpp"
#include "quarrin/app/settings_file/settings_file.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/launch/launch_coordinator.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/launch/store_ops.hpp"
#include "quarrin/app/support/local_files.hpp"
#include "store_support.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::ok_answer;
using testing::pump_until;
using testing::run_main;
using testing::session;
using J = JsonValue;

ExternalLaunchRequest line(std::string_view json) {
  return decode_and_validate_wire_request(json, false, false, 7, "bash");
}
ExternalLaunchRequest ssh_request(const std::string& host) {
  return line(R"({"ssh":{"hostname":")" + host + R"(","username":"ops"}})");
}

class LaunchIntake : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "launch-intake"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  std::shared_ptr<InMemorySettings> defaults = std::make_shared<InMemorySettings>();
  std::shared_ptr<ExternalLaunchPolicyStore> policy = std::make_shared<ExternalLaunchPolicyStore>(defaults);
  std::unique_ptr<ExternalLaunchCoordinator> coordinator = make_coordinator();
  int activations = 0;
  std::uint32_t next_daemon_id = 100;
  // What the daemon's policy says of a local command: level and reason.
  std::string policy_level = "L1";
  std::string policy_reason;
  bool policy_fails = false;
  // How the daemon answers an unsaved session's open.
  SessionState ephemeral_state = SessionState::Connected;
  bool ephemeral_fails = false;

  std::unique_ptr<ExternalLaunchCoordinator> make_coordinator() {
    auto c = std::make_unique<ExternalLaunchCoordinator>(app.main_executor(), app.background(), policy,
                                                         "/nonexistent/launch.sock");
    c->set_store(store.get());
    c->set_ui_state(&ui);
    c->activate_application = [this] { ++activations; };
    return c;
  }

  void SetUp() override {
    store->connection_status.set(CoreConnectionStatus::connected());
    transport->handler = [this](const RpcRequest& r) {
      if (r.method == "policy.evaluate_launch") {
        if (policy_fails) return testing::refuse(r, TovanErrorCode::InternalError, "policy engine fault");
        return ok_answer(r, J{{"risk_level", policy_level},
                              {"reason", policy_reason},
                              {"matched_rules", J::array()},
                              {"extracted_commands", J::array()},
                              {"parse_failed", false},
                              {"requires_touch_id", false}});
      }
      if (r.method == "sessions.open_ephemeral" && ephemeral_fails) {
        return testing::refuse(r, TovanErrorCode::AuthFailed, "SSH authentication failed: password rejected");
      }
      if (r.method == "sessions.open" || r.method == "sessions.open_ephemeral") {
        SessionInfo s = session(++next_daemon_id, "d", "h1",
                                r.method == "sessions.open" ? SessionState::Connected : ephemeral_state);
        if (r.method == "sessions.open") s.host_id = (*r.params)["host_id"];
        return ok_answer(r, write(s));
      }
      return ok_answer(r, J{{"closed", true}});
    };
  }

  LaunchReply socket(ExternalLaunchRequest r) {
    return run_main(app, coordinator->receive_socket_request(std::move(r)));
  }
  std::string toast() { return ui.toast_presenter().toast_message->value_or(""); }
  ToastKind toast_kind() { return ui.toast_presenter().toast_kind(); }
  std::vector<std::string> queued_hosts() const {
    std::vector<std::string> out;
    for (const auto& r : *coordinator->pending_approval_queue) {
      if (const auto* s = std::get_if<EphemeralSshLaunchSpec>(&r.payload)) out.push_back(s->hostname);
    }
    return out;
  }
};

TEST_F(LaunchIntake, EverythingWaitsForStartUpAndKeepsItsOrder) {
  // A parser stand-in: each URL an SSH target on its own host, from a browser (so never trusted).
  coordinator->set_parsers(
      [](const std::string& url, bool) {
        auto r = decode_and_validate_wire_request(R"({"ssh":{"hostname":")" + url.substr(6) + R"("}})", false, false,
                                                  std::nullopt, std::nullopt);
        r.origin = ExternalLaunchOrigin::UrlScheme;
        return r;
      },
      nullptr);
  std::vector<ExternalLaunchCoordinator::IncomingUrl> urls;
  for (int i = 0; i < 40; ++i) urls.push_back({"ssh://u" + std::to_string(i), false});
  coordinator->handle_incoming_urls({});
  EXPECT_EQ(activations, 0) << "an empty event changes nothing";
  coordinator->handle_incoming_urls(urls);

  for (int i = 0; i < 32; ++i) {
    const auto reply = socket(ssh_request("s" + std::to_string(i)));
    ASSERT_TRUE(reply.ok);
    if (i == 0) {
      EXPECT_EQ(reply.text, "Queued SSH launch (ops@s0:22) until Quarrin finishes starting.");
    }
  }
  EXPECT_EQ(socket(ssh_request("s32")).text, "Too many pending external launch requests; dropped excess request.");
  EXPECT_TRUE(transport->calls_of("sessions.open_ephemeral").empty()) << "nothing runs before start-up ends";

  coordinator->mark_bootstrapped();
  EXPECT_EQ(toast(), "Dropped 8 excess startup launch item(s) (limit 32).");
  // The URLs (one batch, in order) before the socket requests; the launcher's own low-risk
  // requests were trusted and ran, so only the browser's wait.
  std::vector<std::string> want;
  for (int i = 0; i < 32; ++i) want.push_back("u" + std::to_string(i));
  EXPECT_TRUE(pump_until(app, [&] { return transport->calls_of("sessions.open_ephemeral").size() == 32; }));
  EXPECT_EQ(queued_hosts(), want);
  const auto opened = transport->calls_of("sessions.open_ephemeral");
  EXPECT_EQ((*opened.front().params)["target"]["hostname"], "s0");
  EXPECT_EQ((*opened.back().params)["target"]["hostname"], "s31");
  coordinator->mark_bootstrapped();  // once only
}

// The whole way: a client on the coordinator's own socket, the request handed to the main thread,
// the reply written back; and after the coordinator is gone, no socket is left.
TEST_F(LaunchIntake, TheSocketHandsRequestsToTheMainThread) {
  const auto dir = std::filesystem::temp_directory_path() / ("quarrin-intake-" + std::to_string(::getpid()));
  const auto path = dir / "launch.sock";
  auto served = std::make_unique<ExternalLaunchCoordinator>(app.main_executor(), app.background(), policy, path);
  served->set_store(store.get());
  served->set_ui_state(&ui);
  served->start_socket_server();
  ASSERT_TRUE(served->socket_server_running());
  served->start_socket_server();  // nothing while one runs
  std::string reply;
  std::atomic<bool> done{false};
  std::thread client([&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string line = R"({"ssh":{"hostname":"db1","username":"ops"}})"
                               "\n";
      (void)!::write(fd, line.data(), line.size());
      char buf[512];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    done = true;
  });
  EXPECT_TRUE(pump_until(app, [&] { return done.load(); }));
  client.join();
  EXPECT_EQ(reply, "{\"message\":\"Queued SSH launch (ops@db1:22) until Quarrin finishes starting.\",\"ok\":true}\n");
  served.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

TEST_F(LaunchIntake, SocketRepliesFollowTheGates) {
  coordinator->mark_bootstrapped();
  // Low risk from the launcher: trusted, answered at once, then opened in a tab.
  auto reply = socket(line(R"({"ssh":{"hostname":"127.0.0.1","port":2222,"username":"ops"}})"));
  EXPECT_EQ(reply.text, "Launching SSH: ops@127.0.0.1:2222");
  ASSERT_TRUE(pump_until(app, [&] { return !store->tabs->empty() && toast().starts_with("Opened"); }));
  EXPECT_EQ(toast(), "Opened SSH: ops@127.0.0.1:2222");
  // A target typed to the launcher names no bastion: the tab wears the launcher's badge.
  EXPECT_EQ((*transport->calls_of("sessions.open_ephemeral").front().params)["target"]["external_badge"], "CLI");

  // A key path makes it medium: queued, once however often it is sent.
  auto keyed = line(R"({"ssh":{"hostname":"db1","username":"ops","private_key_path":"/k/id"}})");
  EXPECT_EQ(socket(keyed).text, "Awaiting Launch Guard confirmation in Quarrin (ops@db1:22).");
  EXPECT_EQ(socket(keyed).text, "Awaiting Launch Guard confirmation in Quarrin (ops@db1:22).");
  EXPECT_EQ(coordinator->pending_approval_queue->size(), 1u);
  EXPECT_EQ(coordinator->current_request()->id, keyed.id);

  // Local commands: the daemon rates the canonical command; L3 refuses, nothing is queued.
  policy_level = "L3";
  policy_reason = "Recursive deletion of /";
  reply = socket(line(R"({"local_command":{"executable":"rm","arguments":["-rf","/"]}})"));
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "Blocked by security policy (L3): Recursive deletion of /");
  EXPECT_EQ(toast(), reply.text);
  const auto asked = transport->calls_of("policy.evaluate_launch").back();
  EXPECT_EQ((*asked.params)["command"], "rm -rf /");
  EXPECT_EQ((*asked.params)["program"], "rm");
  policy_reason = "  ";
  EXPECT_EQ(socket(line(R"({"local_command":{"executable":"rm","arguments":["-rf","/"]}})")).text,
            "Blocked by security policy (L3): Destructive shell command");
  policy_fails = true;
  EXPECT_EQ(socket(line(R"({"local_command":{"executable":"ls"}})")).text,
            "Blocked local command launch: policy evaluation failed (fail-closed)");
  policy_fails = false;
  // L1/L2: never trusted, queued with the daemon's reason added once.
  policy_level = "L2";
  policy_reason = "Writes to the disk";
  EXPECT_EQ(socket(line(R"({"local_command":{"executable":"dd","arguments":["if=/dev/zero"]}})")).text,
            "Awaiting Launch Guard confirmation in Quarrin (dd if=/dev/zero).");
  const auto& queued = coordinator->pending_approval_queue->back();
  EXPECT_EQ(queued.risk_reasons, (std::vector<std::string>{"External CLI / Bridge requested local process execution",
                                                           "Writes to the disk"}));
  EXPECT_EQ(coordinator->pending_approval_queue->size(), 2u);

  // Switches: a JumpServer-origin request while direct JumpServer launch is off.
  auto settings = policy->settings();
  settings.enable_jump_server_direct = false;
  policy->set_settings(settings);
  auto from_jms = line(R"({"ssh":{"hostname":"h"}})");
  from_jms.is_jump_server_origin = true;
  EXPECT_EQ(socket(from_jms).text,
            "JumpServer jms:// direct launch is disabled in Bastion & External Launch settings.");
  auto blocked = line(R"({"ssh":{"hostname":"h"}})");
  blocked.risk = ExternalLaunchRisk::Blocked;
  blocked.risk_reasons = {"Looks like phishing"};
  EXPECT_EQ(socket(blocked).text, "Blocked unsafe external launch: Looks like phishing");
}

// A toast says what happened to the launch: opened, still connecting, or failed (with its look).
TEST_F(LaunchIntake, ToastsSayWhatBecameOfTheLaunch) {
  coordinator->mark_bootstrapped();
  const auto launch = [&](const std::string& host) {
    EXPECT_TRUE(socket(line(R"({"ssh":{"hostname":")" + host + R"(","username":"ops"}})")).ok);
    return pump_until(app, [&] { return toast().find(host) != std::string::npos; });
  };
  ASSERT_TRUE(launch("127.0.0.1"));
  EXPECT_EQ(toast(), "Opened SSH: ops@127.0.0.1:22");
  EXPECT_EQ(toast_kind(), ToastKind::Success);
  ephemeral_state = SessionState::Connecting;
  ASSERT_TRUE(launch("127.0.0.2"));
  EXPECT_EQ(toast(), "Connecting SSH: ops@127.0.0.2:22\u2026");
  EXPECT_EQ(toast_kind(), ToastKind::Notice);
  ephemeral_fails = true;
  EXPECT_TRUE(socket(line(R"({"ssh":{"hostname":"127.0.0.3","username":"ops"}})")).ok);
  ASSERT_TRUE(pump_until(app, [&] { return toast().starts_with("Launch failed"); }));
  EXPECT_EQ(toast(), "Launch failed (SSH): SSH authentication failed: password rejected");
  EXPECT_EQ(toast_kind(), ToastKind::Failure);
  // Refusals look like failures too; a request the person refused does not.
  policy_level = "L3";
  EXPECT_FALSE(socket(line(R"({"local_command":{"executable":"rm","arguments":["-rf","/"]}})")).ok);
  EXPECT_EQ(toast_kind(), ToastKind::Failure);
  auto keyed = line(R"({"ssh":{"hostname":"db1","private_key_path":"/k/id"}})");
  ASSERT_TRUE(coordinator->enqueue_for_approval(keyed));
  coordinator->deny_request(keyed.id);
  EXPECT_EQ(toast_kind(), ToastKind::Notice);
}

// With auto-matching, a launch never opens a saved host open to AI agents unconfirmed: it waits
// in the Launch Guard, which says why, and once confirmed opens that host (its saved credentials).
TEST_F(LaunchIntake, ASavedHostOpenToAgentsIsMatchedOnceConfirmed) {
  HostItem saved;
  saved.id = "db";
  saved.name = "db";
  saved.hostname = "127.0.0.1";
  saved.port = 2222;
  saved.username = "ops";
  saved.mcp_enabled = true;
  store->hosts.set({saved});
  coordinator->mark_bootstrapped();
  const auto target = line(R"({"ssh":{"hostname":"127.0.0.1","port":2222,"username":"ops"}})");
  EXPECT_EQ(socket(target).text, "Awaiting Launch Guard confirmation in Quarrin (ops@127.0.0.1:2222).");
  ASSERT_EQ(coordinator->pending_approval_queue->size(), 1u);
  const auto& waiting = coordinator->pending_approval_queue->front();
  EXPECT_EQ(waiting.risk_reasons.back(),
            "Matches saved host 'db', which AI agents may use (MCP): opened once confirmed");
  EXPECT_TRUE(transport->calls_of("sessions.open").empty());
  coordinator->approve_request(waiting.id, false);
  ASSERT_TRUE(pump_until(app, [&] { return !transport->calls_of("sessions.open").empty(); }));
  EXPECT_EQ((*transport->calls_of("sessions.open").back().params)["host_id"], "db");
  EXPECT_TRUE(transport->calls_of("sessions.open_ephemeral").empty());

  // A saved host closed to agents matches at once; with auto-matching off nothing is matched.
  saved.mcp_enabled = false;
  store->hosts.set({saved});
  EXPECT_EQ(socket(target).text, "Launching SSH: ops@127.0.0.1:2222");
  ASSERT_TRUE(pump_until(app, [&] { return transport->calls_of("sessions.open").size() == 2; }));
  saved.mcp_enabled = true;
  store->hosts.set({saved});
  auto settings = policy->settings();
  settings.auto_match_saved_hosts = false;
  policy->set_settings(settings);
  EXPECT_EQ(socket(target).text, "Launching SSH: ops@127.0.0.1:2222");
  ASSERT_TRUE(pump_until(app, [&] { return transport->calls_of("sessions.open_ephemeral").size() == 1; }));
}

// A local command running ssh with options that run local programs: the Launch Guard names what
// each does, before the daemon's rating.
TEST_F(LaunchIntake, SshOptionsThatRunLocalProgramsAreNamedForTheLaunchGuard) {
  coordinator->mark_bootstrapped();
  policy_level = "L2";
  policy_reason = "network transfer command 'ssh' requires approval";
  EXPECT_TRUE(socket(line(R"({"local_command":{"executable":"/usr/bin/ssh",
      "arguments":["-oProxyCommand=nc %h %p","-F","/etc/alt.conf","--","ops@h"]}})"))
                  .ok);
  ASSERT_EQ(coordinator->pending_approval_queue->size(), 1u);
  EXPECT_EQ(coordinator->pending_approval_queue->front().risk_reasons,
            (std::vector<std::string>{"External CLI / Bridge requested local process execution",
                                      "ProxyCommand runs a local program: nc %h %p",
                                      "-F reads ssh settings, which can run local programs, from /etc/alt.conf",
                                      "network transfer command 'ssh' requires approval"}));
}

// A confirmed local command runs in a tab: its start claims no success, and a program that fails
// (ssh that cannot connect) is told as a failure when it ends; one that succeeds is not.
TEST_F(LaunchIntake, ALocalCommandClaimsNoSuccessAndItsFailureIsTold) {
  coordinator->mark_bootstrapped();
  std::vector<std::pair<std::string, ToastKind>> shown;
  Subscription seen = ui.toast_presenter().toast_message.observe([&](const std::optional<std::string>& text) {
    if (text) shown.emplace_back(*text, toast_kind());
  });
  const auto run_confirmed = [&](std::string_view arguments) {
    auto local = line(R"({"local_command":{"executable":"/bin/sh","arguments":)" + std::string(arguments) +
                      R"(,"hold_on_exit_explicit":false}})");
    ASSERT_TRUE(coordinator->enqueue_for_approval(local));
    const std::size_t tabs = store->tabs->size();
    coordinator->approve_request(local.id, false);
    ASSERT_TRUE(pump_until(app, [&] { return store->tabs->size() > tabs; }));
    const std::uint32_t id = store->tabs->back().all_session_ids().front();
    ASSERT_TRUE(pump_until(app, [&] {
      const auto it = store->sessions->find(id);
      return it == store->sessions->end() || it->second.state == SessionState::Disconnected;
    }));
  };
  run_confirmed(R"(["-c","exit 3"])");
  ASSERT_TRUE(pump_until(app, [&] { return toast_kind() == ToastKind::Failure; }));
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, ToastKind>>{
                       {"Started Local Command: /bin/sh -c 'exit 3'", ToastKind::Notice},
                       {"Local command failed (exit code 3): /bin/sh -c 'exit 3'", ToastKind::Failure}}));

  shown.clear();
  run_confirmed(R"(["-c","true"])");
  EXPECT_EQ(
      shown,
      (std::vector<std::pair<std::string, ToastKind>>{{"Started Local Command: /bin/sh -c true", ToastKind::Notice}}));
}

TEST_F(LaunchIntake, LaunchGuardQueueAndItsAnswers) {
  coordinator->mark_bootstrapped();
  for (int i = 0; i < 64; ++i) {
    auto r = line(R"({"ssh":{"hostname":"db)" + std::to_string(i) + R"(.lab.example","private_key_path":"/k"}})");
    ASSERT_TRUE(coordinator->enqueue_for_approval(r));
  }
  ui.is_mcp_settings_presented.set(true);
  auto extra = line(R"({"ssh":{"hostname":"x.lab.example","password":"pw"}})");
  EXPECT_FALSE(coordinator->enqueue_for_approval(extra));
  EXPECT_EQ(toast(), "Too many pending external launch requests; dropped excess request.");

  // Deny one: room again, and queuing closes the sheets the Launch Guard would sit behind.
  coordinator->deny_request(coordinator->current_request()->id);
  EXPECT_EQ(toast(), "Blocked SSH launch (db0.lab.example:22)");
  EXPECT_TRUE(coordinator->enqueue_for_approval(extra));
  EXPECT_FALSE(*ui.is_mcp_settings_presented);

  // Approving with "always trust": the medium request's host becomes a trusted entry; it runs,
  // approved by the user.
  coordinator->approve_request(extra.id, true);
  EXPECT_EQ(policy->settings().trusted_domains, std::vector<std::string>{"x.lab.example"});
  ASSERT_TRUE(pump_until(app, [&] { return !transport->calls_of("sessions.open_ephemeral").empty(); }));
  EXPECT_EQ(coordinator->pending_approval_queue->size(), 63u);

  coordinator->deny_all_pending_requests();
  EXPECT_TRUE(coordinator->pending_approval_queue->empty());
  EXPECT_EQ(toast(), "Blocked 63 pending external launch request(s)");
  const std::string before = toast();
  coordinator->deny_all_pending_requests();
  coordinator->approve_request(Uuid::random(), false);
  EXPECT_EQ(toast(), before) << "nothing to answer: no toast";

  // An approved local command is rated again; L3 by then, and nothing runs.
  auto local = line(R"({"local_command":{"executable":"sh","arguments":["-c","x"]}})");
  ASSERT_TRUE(coordinator->enqueue_for_approval(local));
  policy_level = "L3";
  policy_reason = "Now destructive";
  const auto rated = transport->calls_of("policy.evaluate_launch").size();
  coordinator->approve_request(local.id, true);
  ASSERT_TRUE(pump_until(app, [&] { return toast() == "Blocked by security policy (L3): Now destructive"; }));
  EXPECT_EQ(transport->calls_of("policy.evaluate_launch").size(), rated + 1);
  EXPECT_EQ(policy->settings().trusted_domains.size(), 1u) << "a local command adds no trusted entry";
}

TEST_F(LaunchIntake, ScriptedCommandsAnswerAtOnceAndLocalCommandsAlwaysWait) {
  // Before start-up: queued with the one start-up buffer.
  auto script = ExternalLaunchParser::parse_script_command("ls /tmp", true, "/bin/bash", "/home/u");
  auto reply = coordinator->receive_script_request(script);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, "Queued Local Command request (/bin/bash -c 'ls /tmp').");
  coordinator->mark_bootstrapped();
  ASSERT_TRUE(pump_until(app, [&] { return coordinator->pending_approval_queue->size() == 1; }));

  // After: a local command is inspected, never launched from here, whatever the trust settings.
  auto settings = policy->settings();
  settings.trusted_domains = {"127.0.0.1"};
  policy->set_settings(settings);
  reply = coordinator->receive_script_request(
      ExternalLaunchParser::parse_script_command("ssh ops@127.0.0.1", true, "/bin/bash", "/home/u"));
  EXPECT_EQ(reply.text, "Inspecting local command in Quarrin Launch Guard (/usr/bin/ssh ops@127.0.0.1).");
  ASSERT_TRUE(pump_until(app, [&] { return coordinator->pending_approval_queue->size() == 2; }));
  EXPECT_TRUE(store->tabs->empty());

  // A trusted link runs at once; an untrusted one waits.
  reply = coordinator->receive_script_url("ssh://ops@127.0.0.1");
  EXPECT_EQ(reply.text, "Launching SSH -> ops@127.0.0.1:22");
  EXPECT_EQ(coordinator->receive_script_url("ssh://ops@db9").text,
            "Awaiting Launch Guard confirmation in Quarrin (ops@db9:22).");
  EXPECT_FALSE(coordinator->receive_script_url("gopher://x").ok);

  // External links switched off: refused with the setting's text, no toast.
  settings.enable_external_url_launch = false;
  policy->set_settings(settings);
  const std::string before = toast();
  reply = coordinator->receive_script_url("ssh://ops@127.0.0.1");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "External URL launch is disabled in Bastion & External Launch settings.");
  EXPECT_EQ(toast(), before);
}

TEST_F(LaunchIntake, ExecutionReusesSavedHostsAndRefusesWhatItCannotOpen) {
  HostItem saved;
  saved.id = "db";
  saved.name = "db";
  saved.hostname = "DB1.example";
  saved.port = 22;
  saved.username = "ops";
  saved.mcp_enabled = true;
  store->hosts.set({saved});
  auto& exec = store->external_launch();
  EphemeralSshLaunchSpec spec{.hostname = "db1.example", .port = 22};
  EXPECT_FALSE(exec.find_matching_saved_ssh_host(spec, false)) << "MCP-enabled only once approved";
  EXPECT_TRUE(exec.find_matching_saved_ssh_host(spec, true));
  spec.username = "OPS";
  EXPECT_FALSE(exec.find_matching_saved_ssh_host(spec, true)) << "SSH user names compare exactly";

  auto run = [&](ExternalLaunchRequest r, bool approved = true, std::optional<bool> hold = std::nullopt) {
    return run_main(app, exec.execute_external_launch(std::move(r), true, true, approved, hold));
  };
  // A match opens the saved host, with the badge and the file panel at the given path.
  auto sftp = line(R"({"kind":"sftp","ssh":{"hostname":"db1.example","initial_sftp_path":" /var/log "}})");
  const SessionInfo opened = run(sftp);
  EXPECT_EQ((*transport->calls_of("sessions.open").back().params)["host_id"], "db");
  EXPECT_EQ(store->sessions->at(opened.session_id).external_badge, "CLI");
  EXPECT_TRUE(store->tabs->back().sftp_panel.is_visible);
  EXPECT_EQ(store->tabs->back().sftp_panel.current_path, "/var/log");
  EXPECT_FALSE(store->tabs->back().sftp_panel.follow_terminal_cwd);
  // A password never reuses a saved host.
  run(line(R"({"ssh":{"hostname":"db1.example","password":"pw"}})"));
  EXPECT_EQ(transport->calls_of("sessions.open_ephemeral").size(), 1u);

  auto error_of = [&](ExternalLaunchRequest r) {
    try {
      run(std::move(r));
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(none)");
  };
  auto blocked = line(R"({"ssh":{"hostname":"h"}})");
  blocked.risk = ExternalLaunchRisk::Blocked;
  EXPECT_EQ(error_of(blocked), "External launch blocked: Blocked unsafe external launch request");
  // An unsaved RDP desktop opens through the store's own opener (this store's stand-in manager
  // fails it in its pane, where it stays with its badge).
  const SessionInfo desk = run(line(R"({"rdp":{"hostname":"win1"}})"));
  EXPECT_TRUE(store->sessions->at(desk.session_id).is_ephemeral);
  EXPECT_EQ(store->sessions->at(desk.session_id).external_badge, "CLI RDP");
  // An unsaved peer terminal opens through the store's own opener.
  run(line(R"({"brisle":{"device_id":"123456789"}})"));
  EXPECT_EQ(transport->calls_of("brisle.quick_connect").size(), 1u);

  // A local command's hold choice: the request's own wins, else the setting.
  std::vector<bool> holds;
  exec.set_openers({.local_command = [&](LocalCommandLaunchSpec s, bool) -> awaitable<SessionInfo> {
    holds.push_back(s.hold_on_exit);
    co_return session(0x80000001, "local");
  }});
  run(line(R"({"local_command":{"executable":"top"}})"), true, false);
  run(line(R"({"local_command":{"executable":"top","hold_on_exit_explicit":true}})"), true, false);
  EXPECT_EQ(holds, (std::vector<bool>{false, true}));
}

TEST_F(LaunchIntake, AFileBatchIsNeverOvertakenByLaterUrls) {
  coordinator->mark_bootstrapped();
  auto settings = policy->settings();
  settings.enable_external_url_launch = false;
  policy->set_settings(settings);
  coordinator->set_parsers(
      [&](const std::string& url, bool) -> ExternalLaunchRequest { throw std::logic_error("not with the switch off"); },
      [](const std::string& path, bool, bool) {
        auto r = decode_and_validate_wire_request(R"({"ssh":{"hostname":"from-file","private_key_path":"/k"}})", false,
                                                  false, std::nullopt, std::nullopt);
        r.origin = ExternalLaunchOrigin::DocumentFile;
        r.raw_summary = path;
        return r;
      });
  coordinator->handle_incoming_urls({{"/tmp/a.xsh", true}, {"ssh://web", false}});
  coordinator->handle_incoming_urls({{"ssh://later", false}});  // chained: waits behind the batch
  ASSERT_TRUE(pump_until(
      app, [&] { return toast() == "External URL launch is disabled in Bastion & External Launch settings."; }));
  EXPECT_EQ(queued_hosts(), std::vector<std::string>{"from-file"});
}

TEST(SettingsFile, ValuesSurviveANewInstance) {
  const auto dir = std::filesystem::temp_directory_path() / ("quarrin-defaults-" + std::to_string(::getpid()));
  const auto file = dir / "Quarrin.conf";
  {
    SettingsFile defaults(file);
    defaults.set_data(ExternalLaunchPolicyStore::kStorageKey, std::string("{\"a\":1}\0\xff", 9));
    defaults.set_boolean("quarrin.flag", true);
    defaults.set_string("quarrin.language", "zh-Hans");
  }
  SettingsFile again(file);
  EXPECT_EQ(again.data(ExternalLaunchPolicyStore::kStorageKey), std::string("{\"a\":1}\0\xff", 9));
  EXPECT_EQ(again.boolean("quarrin.flag"), true);
  EXPECT_EQ(again.string("quarrin.language"), "zh-Hans");
  EXPECT_FALSE(again.data("quarrin.language")) << "a text is not a data value";
  again.remove("quarrin.flag");
  EXPECT_FALSE(SettingsFile(file).boolean("quarrin.flag"));
  std::filesystem::remove_all(dir);
}

// What stands where the settings file (or the lock QSettings writes beside it) should be is never
// opened when it is no regular file: the window's start would wait on a FIFO for a writer, or read
// a device without end. The values live in memory for the run, shared by the stores of that file,
// and the refusal is named; a link to a regular file is followed, as dotfile managers expect.
TEST(SettingsFile, AFifoOrADeviceIsNeverOpenedAndALinkIsFollowed) {
  const auto base = std::filesystem::temp_directory_path() / ("quarrin-own-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& file)> make;
    mode_t mode;
    bool lock;
  };
  const Case cases[] = {
      {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, S_IFIFO, false},
      {"a FIFO as its lock", [](const auto& f) { ASSERT_EQ(::mkfifo((f.string() + ".lock").c_str(), 0600), 0); },
       S_IFIFO, true},
      {"a link to a device", [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); }, S_IFCHR, false},
      {"a folder", [](const auto& f) { std::filesystem::create_directory(f); }, S_IFDIR, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    own_files::forget_refusals();
    const auto file = base / ("case" + std::to_string(n++)) / "Quarrin.conf";
    std::filesystem::create_directories(file.parent_path());
    c.make(file);
    SettingsFile first(file);
    first.set_string("quarrin.language", "zh-Hans");
    EXPECT_EQ(SettingsFile(file).string("quarrin.language"), "zh-Hans") << "one stand-in for the run";
    ASSERT_EQ(own_files::refusals().size(), 1u);
    EXPECT_EQ(own_files::refusals()[0].path, c.lock ? std::filesystem::path(file.string() + ".lock") : file);
    EXPECT_EQ(own_files::refusals()[0].mode, c.mode);
    const auto text = local_files::own_file_refusals_text(own_files::refusals());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("not a regular file: Quarrin did not open it and started with its default settings"),
              std::string::npos)
        << *text;
  }
  EXPECT_NE(local_files::own_file_refusals_text(own_files::refusals())->find(" is a folder, "), std::string::npos);
  own_files::forget_refusals();

  // A link to a regular file: read and written through, the link kept.
  const auto real = base / "dotfiles" / "Quarrin.conf", link = base / "linked" / "Quarrin.conf";
  std::filesystem::create_directories(real.parent_path());
  std::filesystem::create_directories(link.parent_path());
  std::ofstream(real) << "[General]\nquarrin.language=zh-Hans\n";
  std::filesystem::create_symlink(real, link);
  {
    SettingsFile linked(link);
    EXPECT_EQ(linked.string("quarrin.language"), "zh-Hans");
    linked.set_string("quarrin.language", "en");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(SettingsFile(real).string("quarrin.language"), "en");
  EXPECT_TRUE(own_files::refusals().empty());
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace quarrin::app
