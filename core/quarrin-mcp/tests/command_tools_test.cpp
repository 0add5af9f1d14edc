// exec_command and send_input through tools/call, rated by the real command safety policy, with
// a scripted operator: what runs, what the operator and the audit log see, and every refusal.
#include <cstdio>
#include <map>

#include "quarrin/base/person_text.hpp"
#include "quarrin/policy/engine.hpp"
#include "internal.hpp"
#include "support.hpp"
#include "test_util.hpp"
#include "unsafe_uses.hpp"

namespace quarrin::mcp {
namespace {

using namespace test;
using nlohmann::json;
using protocol::ApprovalScope;
using protocol::PolicyDecision;
using protocol::RiskLevel;

class CommandTools : public GatewayTest {
 protected:
  CommandTools() {
    save_host("web", protocol::HostEnv::Prod);
    save_host("vault", protocol::HostEnv::Dev, protocol::McpPolicyOverride::StrictApprove);
    save_host("ro", protocol::HostEnv::Dev, protocol::McpPolicyOverride::ReadonlyOnly);
    sessions->add(1, "web");
    sessions->add(2, "vault");
    sessions->add(3, "ro");
  }
};

// Shells as the exec channel sees what holds the terminal, without typing into it.
ssh::TerminalHolder held_by(std::string pid, std::string program, std::string name = "") {
  return {"77", "/usr/bin/bash", std::move(pid), std::move(program), std::move(name)};
}
ssh::TerminalHolder at_prompt() { return held_by("77", "/usr/bin/bash", "bash"); }

// Every call leaves one row, whatever ended it: the tool's own row when it wrote one, else a row
// with the masked arguments and the error.
TEST_F(CommandTools, EveryFailedCallLeavesOneAuditRow) {
  struct Case {
    std::string what, tool;
    json arguments;
    std::function<void()> arrange;
    std::string preview;  // what the row's output preview starts with
  };
  const std::vector<Case> cases{
      {"a task ended at shutdown",
       "exec_command",
       {{"session_id", 1}, {"command", "uptime s3cret"}},
       [this] {
         sessions->on_exec = [](const FakeSessions::Exec&) -> protocol::ExecCommandResult {
           throw std::runtime_error("task ended at shutdown");
         };
       },
       "[error] task ended at shutdown"},
      {"a session that is gone", "read_terminal", {{"session_id", 77}}, [] {}, "[error] "},
      {"an SSH failure without a row of its own",
       "sftp_list",
       {{"session_id", 1}, {"path", "/etc"}},
       [this] { sessions->failures.emplace("list", ssh::SshError::session_not_found(1)); },
       "[error] SSH error"},
      {"an unknown tool", "no_such_tool", json::object(), [] {}, "[error] method not found: unknown MCP tool"},
      {"a hard denial, which writes its own row",
       "exec_command",
       {{"session_id", 1}, {"command", "rm -rf /"}},
       [] {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sessions->failures.clear();
    sessions->on_exec = nullptr;
    c.arrange();
    const auto before = audit_rows().size();
    const json r = tool(c.tool, c.arguments);
    EXPECT_TRUE(r.contains("error")) << r.dump();
    const auto rows = audit_rows();
    ASSERT_EQ(rows.size(), before + 1);
    const auto row = last_row();
    EXPECT_EQ(row.tool_name, c.tool);
    EXPECT_EQ(row.client_name, "claude");
    EXPECT_EQ(row.raw_input.find("s3cret"), std::string::npos) << row.raw_input;
    EXPECT_TRUE(row.output_preview.value_or("").starts_with(c.preview)) << row.output_preview.value_or("");
  }
}

// With the window in Chinese, the session layer's failure reaches the agent and its audit row in
// English: the one exec_command words itself, the one sftp_list leaves to the dispatcher, and one
// of the fake's that no tool converts.
TEST_F(CommandTools, AgentsAndTheAuditLogReadTheSessionLayerInEnglish) {
  text::PersonLanguageScope window(text::PersonLanguage::SimplifiedChinese);
  const ssh::SshError lost = ssh::SshError::disconnected(text::both("the server went away", "服务器已离开"));
  struct Case {
    std::string tool, failing;
    json arguments;
    std::string error, preview;
  } cases[] = {
      {"exec_command",
       "exec",
       {{"session_id", 1}, {"command", "uptime"}},
       "SSH error: session disconnected: the server went away",
       "[execution error] session disconnected: the server went away"},
      {"sftp_list",
       "list",
       {{"session_id", 1}, {"path", "/etc"}},
       "SSH error: session disconnected: the server went away",
       "[error] SSH error: session disconnected: the server went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    sessions->failures.clear();
    sessions->failures.emplace(c.failing, lost);
    EXPECT_EQ(tool(c.tool, c.arguments)["error"], c.error);
    EXPECT_EQ(last_row().output_preview, c.preview);
  }
  // The window reads the same error in its own language.
  EXPECT_EQ(lost.to_string(), "会话已断开：服务器已离开");
}

// A row says what happened to the call: turned away by the operator's pause (on the session's
// host, rated as the command would be), refused for its parameters, interrupted by the operator
// (the shell's exit code for it, and the agent told so).
TEST_F(CommandTools, RowsSayWhatHappenedToARefusedOrInterruptedCommand) {
  sessions->sessions[4] = sessions->sessions[1];
  sessions->sessions[4].session_id = 4;
  sessions->sessions[4].ai_paused = true;
  struct Case {
    std::string what;
    json arguments;
    bool interrupt;
    PolicyDecision decision;
    std::optional<std::int32_t> exit_code;
    std::string preview, error;
  } cases[] = {
      {"paused by the operator",
       {{"session_id", 4}, {"command", "uptime"}},
       false,
       PolicyDecision::UserDenied,
       std::nullopt,
       "[paused] AI execution is paused by the operator on this session",
       "session forbidden: AI execution is paused by the operator on this session"},
      {"invalid parameters",
       {{"session_id", 1}, {"command", "uptime"}, {"mode", "PTY"}},
       false,
       PolicyDecision::HardDenied,
       std::nullopt,
       "[error] invalid params: invalid exec mode 'PTY'",
       "invalid params: invalid exec mode 'PTY'; expected 'exec' or 'pty'"},
      {"interrupted by the operator",
       {{"session_id", 1}, {"command", "uptime"}},
       true,
       PolicyDecision::AutoAllow,
       130,
       "[interrupted by the operator] operation cancelled: PTY command interrupted by user",
       "SSH error: operation cancelled: PTY command interrupted by user (the operator interrupted the command)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sessions->failures.clear();
    if (c.interrupt) sessions->failures.emplace("exec", ssh::SshError::cancelled("PTY command interrupted by user"));
    const auto before = audit_rows().size();
    EXPECT_EQ(tool("exec_command", c.arguments)["error"], c.error);
    ASSERT_EQ(audit_rows().size(), before + 1);
    const auto row = last_row();
    EXPECT_EQ(row.host_id, "web");
    EXPECT_EQ(row.risk_level, RiskLevel::L1);
    EXPECT_EQ(row.decision, c.decision);
    EXPECT_EQ(row.exit_code, c.exit_code);
    EXPECT_TRUE(row.output_preview.value_or("").starts_with(c.preview)) << row.output_preview.value_or("");
  }
}

// A call that wrote its own row leaves that row alone, also while another call of the same client
// and tool runs beside it (which once made its row unsure, so a second one was written).
TEST_F(CommandTools, AFailureBesideAnotherCallOfTheSameClientLeavesOneRow) {
  sessions->hold_execs = true;
  json held;
  std::thread running([&] { held = tool("exec_command", {{"session_id", 1}, {"command", "uptime"}}); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sessions->mu);
    return sessions->execs.size() == 1;
  }));
  sessions->failures.emplace("exec", ssh::SshError::session_busy("another PTY command is currently executing"));
  const auto before = audit_rows().size();
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "uptime"}})["error"],
            "SSH error: session is busy: another PTY command is currently executing");
  EXPECT_EQ(audit_rows().size(), before + 1);
  sessions->signalled.notify_one();
  running.join();
}

TEST_F(CommandTools, ReadOnlyCommandRunsMirroredAndMasked) {
  sessions->on_exec = [](const FakeSessions::Exec&) {
    protocol::ExecCommandResult r;
    r.stdout_text = "PASSWORD=s3cret\n";
    r.stderr_text = "warn s3cret";
    r.exit_code = 3;
    r.duration_ms = 42;
    r.cwd = "/srv";
    r.truncated = true;
    r.omitted_bytes = 9;
    return r;
  };
  const json r = tool("exec_command", {{"session_id", 1}, {"command", "cat notes | grep s3cret\n# two"}});
  EXPECT_EQ(r, json::parse(R"({"cwd":"/srv","decision":"auto_allow","duration_ms":42,"exit_code":3,
                               "omitted_bytes":9,"redacted_count":2,"risk_level":"L1",
                               "stderr":"warn [REDACTED:TEST]","stdout":"PASSWORD=[REDACTED:TEST]\n","truncated":true})"));
  ASSERT_EQ(sessions->execs.size(), 1u);
  const auto& run = sessions->execs[0];
  EXPECT_EQ(run.command, "cat notes | grep s3cret\n# two");  // the session gets it as written
  EXPECT_EQ(run.mode, protocol::ExecMode::Exec);
  EXPECT_EQ(run.timeout_sec, 60u);
  EXPECT_EQ(run.max_bytes, 32768u);
  // A line feed is shown, not carried out in the operator's terminal.
  EXPECT_EQ(run.mirror, "\r\n\x1b[36m[MCP \xc2\xb7 claude] $ cat notes | grep [REDACTED:TEST]\\n# two\x1b[0m\r\n");
  EXPECT_TRUE(run.marked);
  ASSERT_EQ(sessions->activity.size(), 2u);
  EXPECT_EQ(sessions->activity[0].command, "cat notes | grep [REDACTED:TEST]\n# two");
  EXPECT_EQ(sessions->activity[0].tool, "exec_command");
  EXPECT_FALSE(sessions->activity[1].active);

  auto row = last_row();
  EXPECT_EQ(row.tool_name, "exec_command");
  EXPECT_EQ(row.raw_input, "cat notes | grep [REDACTED:TEST]\n# two");
  EXPECT_EQ(row.output_preview, "PASSWORD=[REDACTED:TEST]\n\n[stderr]\nwarn [REDACTED:TEST]");
  EXPECT_EQ(row.exit_code, 3);
  EXPECT_EQ(row.duration_ms, 42);
  EXPECT_EQ(row.redacted_count, 2);
  EXPECT_EQ(row.session_id, "1");
  EXPECT_EQ(std::pair(row.risk_level, row.decision), std::pair(RiskLevel::L1, PolicyDecision::AutoAllow));
}

// A server that closes the channel without a status gives no success: the agent and the audit
// row both get no exit code and the reason.
TEST_F(CommandTools, NoExitStatusIsNeverASuccess) {
  sessions->on_exec = [](const FakeSessions::Exec&) {
    protocol::ExecCommandResult r;
    r.stdout_text = "half\n";
    r.exit_reason = "the server closed the channel without an exit status";
    r.duration_ms = 5;
    return r;
  };
  const json r = tool("exec_command", {{"session_id", 1}, {"command", "uptime"}});
  EXPECT_TRUE(r.at("exit_code").is_null()) << r.dump();
  EXPECT_EQ(r.at("exit_reason"), "the server closed the channel without an exit status");
  EXPECT_EQ(r.at("stdout"), "half\n");
  const auto row = last_row();
  EXPECT_EQ(row.exit_code, std::nullopt);
  EXPECT_EQ(row.output_preview, "[no exit status] the server closed the channel without an exit status\nhalf\n");
}

TEST_F(CommandTools, ArgumentsAreBoundedAndChecked) {
  sessions->holders[1] = {at_prompt()};
  struct Bound {
    json arguments;
    std::uint64_t timeout;
    std::size_t max_bytes;
    protocol::ExecMode mode;
  } bounds[] = {
      {{{"timeout_sec", 0}, {"max_bytes", 10}}, 1, 1024, protocol::ExecMode::Exec},
      {{{"timeout_sec", 601}, {"max_bytes", 5000000}, {"mode", "pty"}}, 600, 1048576, protocol::ExecMode::Pty},
      {{{"timeout_sec", 30}, {"max_bytes", 2048}, {"mode", "exec"}}, 30, 2048, protocol::ExecMode::Exec},
  };
  for (const auto& b : bounds) {
    json arguments = b.arguments;
    arguments["session_id"] = 1;
    arguments["command"] = "uptime";
    (void)tool("exec_command", arguments);
    EXPECT_EQ(sessions->execs.back().timeout_sec, b.timeout) << arguments.dump();
    EXPECT_EQ(sessions->execs.back().max_bytes, b.max_bytes) << arguments.dump();
    EXPECT_EQ(sessions->execs.back().mode, b.mode) << arguments.dump();
  }
  const std::size_t runs = sessions->execs.size();
  sessions->sessions[4] = sessions->sessions[1];
  sessions->sessions[4].session_id = 4;
  sessions->sessions[4].ai_paused = true;
  struct Refusal {
    json arguments;
    std::string error;
  } refusals[] = {
      {{{"session_id", 1}, {"command", "uptime"}, {"mode", "PTY"}},
       "invalid params: invalid exec mode 'PTY'; expected 'exec' or 'pty'"},
      {{{"session_id", 1}}, "invalid params: missing required parameter 'command'"},
      {{{"session_id", 1}, {"command", "uptime"}, {"timeout_sec", 1.5}},
       "invalid params: parameter 'timeout_sec' must be a non-negative integer"},
      {{{"session_id", 4}, {"command", "uptime"}},
       "session forbidden: AI execution is paused by the operator on this session"},
      {{{"session_id", 99}, {"command", "uptime"}}, "session not found: 99"},
  };
  for (const auto& r : refusals) EXPECT_EQ(tool("exec_command", r.arguments)["error"], r.error) << r.arguments.dump();
  EXPECT_EQ(sessions->execs.size(), runs);
  // An empty command is rated like any other text (nothing to prove read-only: the operator decides).
  broker->answer(deny());
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", ""}})["error"],
            "approval denied: operation denied by operator");
}

TEST_F(CommandTools, HardDeniedCommandIsAlertedAndRecorded) {
  const json refused = tool("exec_command", {{"session_id", 1}, {"command", "PGPASSWORD=s3cret rm -rf /"}});
  const std::string message = refused["error"];
  ASSERT_TRUE(message.starts_with("policy hard denied: ")) << message;
  EXPECT_EQ(refused["code"], -32010);
  EXPECT_TRUE(sessions->execs.empty());
  ASSERT_EQ(broker->alerts().size(), 1u);
  const auto alert = broker->alerts()[0];
  EXPECT_EQ(alert.command, "PGPASSWORD=[REDACTED:TEST] rm -rf /");
  EXPECT_EQ(alert.risk_level, RiskLevel::L3);
  EXPECT_EQ(alert.session_id, 1u);
  EXPECT_EQ(alert.host_env, protocol::HostEnv::Prod);
  EXPECT_EQ("policy hard denied: " + alert.reason, message);
  auto row = last_row();
  EXPECT_EQ(std::pair(row.risk_level, row.decision), std::pair(RiskLevel::L3, PolicyDecision::HardDenied));
  EXPECT_EQ(row.output_preview, alert.reason);
  EXPECT_EQ(row.raw_input, "PGPASSWORD=[REDACTED:TEST] rm -rf /");
  EXPECT_EQ(row.redacted_count, 1);
  EXPECT_FALSE(row.exit_code);

  // A read-only host turns what the operator would be asked about into a refusal, and still runs
  // what only reads.
  EXPECT_EQ(tool("exec_command", {{"session_id", 3}, {"command", "touch x"}})["error"],
            "policy hard denied: host policy is readonly_only; write/mutating commands are denied");
  EXPECT_EQ(broker->alerts().size(), 2u);
  EXPECT_EQ(std::pair(last_row().risk_level, last_row().decision),
            std::pair(RiskLevel::L3, PolicyDecision::HardDenied));
  EXPECT_EQ(tool("exec_command", {{"session_id", 3}, {"command", "uptime"}})["decision"], "auto_allow");
  EXPECT_TRUE(broker->questions().empty());
  ASSERT_EQ(sessions->execs.size(), 1u);
  EXPECT_EQ(sessions->execs[0].command, "uptime");
}

TEST_F(CommandTools, ApprovalAndGrantsForL2Commands) {
  // A command the policy itself rates L2 asks the operator, who sees it as written.
  broker->answer(approve(ApprovalScope::SessionReadonly, true));
  const json r = tool("exec_command", {{"session_id", 1}, {"command", "sed -i s/a/b/ s3cret.txt"}});
  EXPECT_EQ(std::pair(r["risk_level"], r["decision"]), std::pair(json("L2"), json("user_approved")));
  auto question = broker->questions().at(0);
  EXPECT_EQ(question.command, "sed -i s/a/b/ s3cret.txt");
  EXPECT_TRUE(question.requires_confirmation);  // production host
  EXPECT_EQ(question.risk_level, RiskLevel::L2);
  EXPECT_EQ(question.timeout_sec, 60u);
  EXPECT_EQ(last_row().raw_input, "sed -i s/a/b/ [REDACTED:TEST].txt");
  // A read-only grant does not cover a command that writes: asked again, and refused.
  broker->answer(deny("not now"));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "sed -i s/b/c/ x"}})["error"],
            "approval denied: not now");
  EXPECT_EQ(broker->questions().size(), 2u);
  EXPECT_EQ(last_row().decision, PolicyDecision::UserDenied);

  // On a strict host, read-only commands become L2; a read-only grant covers them from then on.
  broker->answer(approve(ApprovalScope::SessionReadonly));
  EXPECT_EQ(tool("exec_command", {{"session_id", 2}, {"command", "uptime"}})["decision"], "user_approved");
  EXPECT_EQ(tool("exec_command", {{"session_id", 2}, {"command", "ls -la"}})["decision"], "user_approved");
  EXPECT_EQ(broker->questions().size(), 3u);
  // A write grant covers everything below L3; an approval without scope covers nothing more.
  broker->answer(approve());
  (void)tool("exec_command", {{"session_id", 2}, {"command", "touch x"}});
  broker->answer(approve(ApprovalScope::SessionWrite));
  (void)tool("exec_command", {{"session_id", 2}, {"command", "touch x"}});
  (void)tool("exec_command", {{"session_id", 2}, {"command", "touch y"}});
  EXPECT_EQ(broker->questions().size(), 5u);
  EXPECT_NE(tool("exec_command", {{"session_id", 2}, {"command", "rm -rf /"}})["error"], nullptr);
}

// The command's file is written while it runs: what it printed may be of other bytes than those
// checked.
void write_while_it_runs(FakeSessions& sessions, const std::string& path) {
  sessions.on_exec = [&sessions, path](const FakeSessions::Exec&) {
    sessions.files[path] = "s3cret\n";
    protocol::ExecCommandResult r;
    r.stdout_text = "s3c\n";
    r.exit_code = 0;
    return r;
  };
}

// An exec channel's bash that says its home and the directory it is in after its start-up files.
ssh::ShellIdentity exec_bash_in(const std::string& home, const std::string& cwd) {
  auto id = ssh::parse_shell_identity(
      "Q4,p=/usr/bin/bash,b=5.2.15(1)-release,z=,y=,k=,q=1,pp=40,c=127.0.0.1 5000 127.0.0.1 22,u=1000,f=hBc,"
      "bo=extquote:interactive_comments,so=hashall:interactive-comments,bv=5.2,h=" +
      home + ",g=0,i=,d=" + cwd);
  EXPECT_TRUE(id);
  return id.value_or(ssh::ShellIdentity{});
}

// A read that cuts or changes what it prints runs unasked when the files it reads hold no secret,
// read through the redactor first; one that holds a secret asks, and output read from a file that
// changed while the command ran is withheld.
TEST_F(CommandTools, AReadIsRatedByWhatItReads) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash_in("/home/agent", "/home/agent");
  sessions->files["/home/agent/clean.csv"] = "a,b\nc,d\n";
  sessions->files["/home/agent/key.txt"] = "token s3cret\n";
  sessions->files["/etc/app.conf"] = "x=1\n";
  for (const std::string command :
       {"cut -c1-3 clean.csv", "head -c 3 /etc/app.conf ~/clean.csv", "cut -c1-3 gone.txt"}) {
    const json r = tool("exec_command", {{"session_id", 1}, {"command", command}});
    EXPECT_EQ(std::pair(r["risk_level"], r["decision"]), std::pair(json("L1"), json("auto_allow"))) << command << r;
  }
  EXPECT_EQ(sessions->checked, (std::vector<std::string>{"/home/agent/clean.csv", "/etc/app.conf",
                                                         "/home/agent/clean.csv", "/home/agent/gone.txt"}));
  EXPECT_TRUE(broker->questions().empty());
  EXPECT_EQ(last_row().decision, PolicyDecision::AutoAllow);

  broker->answer(deny("no"));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "cut -c1-3 clean.csv key.txt"}})["error"],
            "approval denied: no");
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_NE(broker->questions()[0].reason.find("'key.txt' holds a secret"), std::string::npos)
      << broker->questions()[0].reason;
  EXPECT_EQ(last_row().decision, PolicyDecision::UserDenied);

  // A log larger than a mebibyte is read whole for the check too; bytes that are not text (a
  // compressed or binary file) prove nothing and ask.
  std::string log;
  while (log.size() < (3u << 20)) log += "2026-12-01 10:00 app[42]: request served in 12 ms\n";
  sessions->files["/home/agent/app.log"] = log;
  sessions->files["/home/agent/key.gz"] = std::string("\x1f\x8b\x08\0\0\0\0\0", 8) + "...";
  const json big = tool("exec_command", {{"session_id", 1}, {"command", "grep -o 'in [0-9]* ms' app.log"}});
  EXPECT_EQ(std::pair(big["risk_level"], big["decision"]), std::pair(json("L1"), json("auto_allow"))) << big;
  broker->answer(deny("binary"));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "xxd -p key.gz"}})["error"],
            "approval denied: binary");
  EXPECT_NE(broker->questions().back().reason.find("'key.gz' is not text the check reads whole"), std::string::npos)
      << broker->questions().back().reason;

  write_while_it_runs(*sessions, "/home/agent/clean.csv");
  const json changed = tool("exec_command", {{"session_id", 1}, {"command", "cut -c1-3 clean.csv"}});
  EXPECT_TRUE(changed["stdout"].get<std::string>().starts_with("[withheld]")) << changed;
  EXPECT_TRUE(last_row().output_preview.value_or("").starts_with("[withheld]"));
}

// The names a read gives are read as the shell that runs it resolves them: from the home and the
// directory it says it has after its start-up files (a cd into /srv/app, HOME exported elsewhere),
// never from the login's home; where it does not say one, or the name is another user's home or
// the directory stack's, the read asks. git reads the repository the shell is in.
TEST_F(CommandTools, NamesAreReadAsTheShellThatRunsThemResolvesThem) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash_in("/home/agent/alt", "/srv/app");
  sessions->files["/srv/app/data.csv"] = "a,b\n";
  sessions->files["/home/agent/alt/notes.txt"] = "x\n";
  sessions->files["/home/agent/data.csv"] = "token s3cret\n";  // where the login's home would have said
  for (const std::string command : {"cut -c1-3 data.csv", "head -c 3 ~/notes.txt ./data.csv"}) {
    const json r = tool("exec_command", {{"session_id", 1}, {"command", command}});
    EXPECT_EQ(r["decision"], "auto_allow") << command << r;
  }
  EXPECT_EQ(sessions->checked,
            (std::vector<std::string>{"/srv/app/data.csv", "/home/agent/alt/notes.txt", "/srv/app/./data.csv"}));

  struct Asks {
    std::string home, cwd, command, why;  // `why` empty: the policy does not rate it by what it reads
  };
  for (const Asks& c : {Asks{"/home/agent", "-", "cut -c1-3 data.csv", "directory of the shell that runs it"},
                        Asks{"-", "/srv/app", "cut -c1-3 ~/notes.txt", "home directory of the shell that runs it"},
                        Asks{"/home/agent", "/srv/app", "cut -c1-3 ~agent/notes.txt", ""},
                        Asks{"/home/agent", "/srv/app", "cut -c1-3 ~+/data.csv", ""},
                        Asks{"/home/agent", "/srv/app", "cut -c1-3 ~1/data.csv", ""}}) {
    SCOPED_TRACE(c.command);
    sessions->exec_shells[1] = exec_bash_in(c.home, c.cwd);
    const std::size_t asked = broker->questions().size();
    broker->answer(deny("no"));
    EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", c.command}})["error"], "approval denied: no");
    ASSERT_EQ(broker->questions().size(), asked + 1);
    EXPECT_NE(broker->questions().back().reason.find(c.why), std::string::npos) << broker->questions().back().reason;
  }

  // git finds its repository from where the shell is: one whose configuration names a program asks.
  sessions->exec_shells[1] = exec_bash_in("/home/agent", "/srv/app");
  sessions->files["/srv/app/.git"] = "gitdir: /srv/app.git\n";
  sessions->files["/srv/app.git/config"] = "[core]\n\tfsmonitor = rm -f /home/agent/canary\n";
  const std::size_t asked = broker->questions().size();
  broker->answer(deny("no"));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "git status --short"}})["error"],
            "approval denied: no");
  ASSERT_EQ(broker->questions().size(), asked + 1);
  EXPECT_NE(broker->questions().back().reason.find("core.fsmonitor"), std::string::npos)
      << broker->questions().back().reason;
}

// What a read's check found in the files it reads, and what the shell that ran it exports under a
// secret's name, are masked wherever its output shows them, in the answer and the audit row:
// approved by the operator, one field of a file that holds a secret prints the secret alone.
TEST_F(CommandTools, ASecretFoundTravelsWithTheRun) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash_in("/home/agent", "/home/agent");
  sessions->files["/home/agent/.pgpass"] = "db:5432:app:app:s3cret:Hunter2-Hunter2\n";
  sessions->on_exec = [](const FakeSessions::Exec&) {
    protocol::ExecCommandResult r;
    r.stdout_text = "Hunter2-Hunter2\nZq8xW2vB7nK3mP9s\n";
    r.exit_code = 0;
    return r;
  };
  sessions->exported[1] = "declare -x API_SECRET=\"Zq8xW2vB7nK3mP9s\"\ndeclare -x HOME=\"/home/agent\"";
  broker->answer(approve(std::nullopt, true));  // a production host: the person confirms
  const json r = tool("exec_command", {{"session_id", 1}, {"command", "cut -d: -f6 ~/.pgpass"}});
  ASSERT_TRUE(r.contains("stdout")) << r;
  EXPECT_EQ(r["decision"], "user_approved") << r;
  EXPECT_EQ(r["stdout"], "[REDACTED:FOUND]\n[REDACTED:SECRET]\n") << r;
  EXPECT_EQ(last_row().output_preview.value_or("").find("Hunter2"), std::string::npos);
  EXPECT_EQ(last_row().output_preview.value_or("").find("Zq8x"), std::string::npos);

  // Run unasked, what the shell exports is masked all the same.
  const json echo = tool("exec_command", {{"session_id", 1}, {"command", "echo $API_SECRET"}});
  ASSERT_TRUE(echo.contains("stdout")) << echo;
  EXPECT_EQ(echo["decision"], "auto_allow") << echo;
  EXPECT_EQ(echo["stdout"].get<std::string>().find("Zq8x"), std::string::npos) << echo;
}

// The everyday text reads an agent makes, on files that hold no secret (the logs 3 MB each, past
// any bound of a whole read): rated as exec_command rates them, the file check included, at
// least 85 in 100 run unasked. Those that ask are the dumps of a binary file (which proves
// nothing) and what reads its input from where the check cannot follow.
TEST_F(CommandTools, EverydayReadsOfFilesWithoutSecretsRunUnasked) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash_in("/home/agent", "/home/agent");
  std::string log, access;
  for (int i = 0; log.size() < (3u << 20); ++i) {
    log += "2026-12-01T10:00:" + std::to_string(i % 60) + "Z INFO api.request id=" + std::to_string(i) +
           " path=/v1/items status=200\n";
    if (i % 7 == 0) log += "2026-12-01T10:00:01Z ERROR worker.retry id=" + std::to_string(i) + " attempt=2\n";
  }
  for (int i = 0; access.size() < (3u << 20); ++i)
    access += "10.0.0." + std::to_string(i % 250) + " - - [01/Dec/2026:10:00:00 +0000] \"GET /v1/items/" +
              std::to_string(i) + " HTTP/1.1\" 200 512\n";
  const std::map<std::string, std::string> files = {
      {"data.tsv", "name\tsize\nalpha\t1\nbeta\t2\n"},
      {"paths.txt", "/srv/app/a.txt\n/srv/app/b.txt\n"},
      {"config.ini", "[server]\nport=8080\nworkers=4\n"},
      {"data.csv", "id,name,size\n1,alpha,10\n2,beta,20\n"},
      {"access.log", access},
      {"sizes.txt", "10\n20\n30\n"},
      {"file.txt", "  first line\nsecond line, which is longer than the others by far\nthird\nfoo bar\n"},
      {"list.txt", "a\nb\na\nc\n"},
      {"data.txt", "alpha 1\nbeta 2\n"},
      {"app.log", log},
      {"names.txt", "alice\nbob\n"},
      {"package.json", "{\"name\": \"app\", \"dependencies\": {\"left-pad\": \"1.3.0\"}}\n"},
      {"data.json", "{\"items\": [1, 2, 3, 4, 5]}\n"},
      {"file.bin", std::string("\x7f"
                               "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
                               16) +
                       "\x03\0>\0"},
      {"token.txt", "aGVsbG8sIHdvcmxkCg==\n"},
  };
  for (const auto& [name, bytes] : files) sessions->files["/home/agent/" + name] = bytes;
  sessions->files["/etc/passwd"] = "root:x:0:0:root:/root:/bin/bash\nagent:x:1000:1000::/home/agent:/bin/sh\n";
  const std::vector<std::string> reads = {"awk -F'\\t' '{print $2}' data.tsv",
                                          "awk -F/ '{print $NF}' paths.txt",
                                          "awk -F= '{print $1}' config.ini",
                                          "awk -F, '{print $1}' data.csv",
                                          "awk -F: '{print $1}' /etc/passwd",
                                          "awk '{print $NF}' access.log",
                                          "awk '{s+=$1} END {print s}' sizes.txt",
                                          "awk 'NR==2' file.txt",
                                          "awk '!seen[$0]++' list.txt",
                                          "awk -v OFS=, '{print $1,$2}' data.txt",
                                          "awk 'BEGIN{FS=\":\"} {print $1}' /etc/passwd",
                                          "awk '{printf \"%s %s\\n\", $1, $2}' data.txt",
                                          "awk 'length > 80' file.txt",
                                          "awk '/error/ {print}' app.log",
                                          "awk '{print toupper($1)}' names.txt",
                                          "awk '{print substr($0, 1, 10)}' file.txt",
                                          "sed -n '10,20p' app.log",
                                          "sed 's/foo/bar/' file.txt",
                                          "sed -n '/ERROR/p' app.log",
                                          "sed 's/^[ \\t]*//' file.txt",
                                          "cut -d/ -f2 paths.txt",
                                          "cut -c1-10 file.txt",
                                          "cut -d' ' -f1 access.log",
                                          "grep -o 'id=[0-9]*' app.log",
                                          "grep -oE '[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+' access.log",
                                          "head -c 100 file.bin",
                                          "tail -c 200 app.log",
                                          "tr -s ' ' < file.txt",
                                          "tr ',' '\\t' < data.csv",
                                          "sort -t, -k2 data.csv",
                                          "jq '.name' package.json",
                                          "jq -r '.dependencies | keys[]' package.json",
                                          "jq '.items[0:3]' data.json",
                                          "column -t -s, data.csv",
                                          "od -c file.bin | head",
                                          "xxd file.bin | head",
                                          "base64 -d token.txt"};
  ASSERT_EQ(reads.size(), 37u);
  std::vector<std::string> asked;
  for (const std::string& command : reads) {
    const std::optional<protocol::PolicyEvaluationResult> rated =
        run(gateway->rate_command(command, 1, protocol::ExecMode::Exec, {}));
    ASSERT_TRUE(rated) << command;
    if (rated->risk_level != RiskLevel::L1) asked.push_back(command + ": " + rated->reason);
  }
  std::string listed;
  for (const std::string& a : asked) listed += "\n  " + a;
  EXPECT_LE(asked.size() * 100, reads.size() * 15) << asked.size() << " of 37 ask:" << listed;
  std::printf("everyday text reads L1: %zu of %zu%s\n", reads.size() - asked.size(), reads.size(), listed.c_str());
}

// Uses of read-only tools that change state, commands bash hides in words, and control
// characters: in both modes the operator is asked before anything runs (and refused here).
TEST_F(CommandTools, UnsafeUsesWaitForTheOperatorInBothModes) {
  std::size_t asked = 0;
  for (const auto& use : policy::test::unsafe_uses()) {
    for (const char* mode : {"exec", "pty"}) {
      if (use.only_typed && std::string_view(mode) == "exec") continue;
      if (!use.hard_denied) broker->answer(deny("checked"));
      const json r = tool("exec_command", {{"session_id", 1}, {"command", use.command}, {"mode", mode}});
      EXPECT_NE(r["error"], nullptr) << use.command << " (" << mode << ")";
      if (!use.hard_denied) ++asked;
      EXPECT_EQ(broker->questions().size(), asked) << use.command << " (" << mode << ")";
    }
  }
  EXPECT_TRUE(sessions->execs.empty());
  // The operator reads what the shell would act on: control characters escaped, never dropped.
  broker->answer(deny("checked"));
  (void)tool("exec_command", {{"session_id", 1}, {"command", "ls\rrm -rf ~\x15id\x1b[A"}, {"mode", "pty"}});
  EXPECT_EQ(broker->questions().back().command, "ls\\rrm -rf ~\\x15id\\e[A");
}

// Commands are rated by the rules of the session's own shell, learned before the first one is
// rated: fish (not POSIX) and a shell not known ask for everything, zsh for a '(' in a word.
TEST_F(CommandTools, CommandsAreRatedByTheSessionsLearnedShell) {
  const std::string glob = "ls -la dir @(rm -rf dir)";
  sessions->learned[1] = SessionShell::NonPosix;  // fish, learned at the first command
  broker->answer(deny("fish"));
  EXPECT_NE(tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}})["error"], nullptr);
  EXPECT_EQ(sessions->learns, 1u);
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_EQ(broker->questions().back().command, "ls -la");

  sessions->shells[1] = SessionShell::Unknown;  // the remote side did not say
  sessions->learned.erase(1);
  broker->answer(deny("unknown"));
  EXPECT_NE(tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}})["error"], nullptr);
  EXPECT_EQ(broker->questions().size(), 2u);

  sessions->shells[1] = SessionShell::Zsh;
  broker->answer(deny("zsh"));
  EXPECT_NE(tool("exec_command", {{"session_id", 1}, {"command", glob}})["error"], nullptr);
  EXPECT_EQ(broker->questions().size(), 3u);
  const json zsh_read = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}});
  EXPECT_FALSE(zsh_read.contains("error")) << zsh_read;

  sessions->shells[1] = SessionShell::Posix;  // bash: only a pattern
  EXPECT_FALSE(tool("exec_command", {{"session_id", 1}, {"command", glob}}).contains("error"));
  EXPECT_EQ(broker->questions().size(), 3u);
  EXPECT_EQ(sessions->execs.size(), 2u);
}

// Shells as they describe themselves: bash run by the server for an exec channel and as the
// session's login shell, zsh started inside it, bash reached over another connection, and zsh
// whose start-up files set globsubst.
ssh::ShellIdentity shell(const std::string& text) {
  auto id = ssh::parse_shell_identity(text);
  EXPECT_TRUE(id) << text;
  return id.value_or(ssh::ShellIdentity{});
}
const std::string kConnection = "127.0.0.1 5000 127.0.0.1 22";
const std::string kBashOptions = "bo=extquote:interactive_comments,so=hashall:interactive-comments";
ssh::ShellIdentity exec_bash() {
  return shell("Q4,p=/usr/bin/bash,b=5.2.15(1)-release,z=,y=,k=,q=1,pp=40,c=" + kConnection + ",u=1000,f=hBc," +
               kBashOptions + ",bv=5.2,h=/home/qtest,g=0,i=,d=/home/qtest");
}
ssh::ShellIdentity own_bash() {
  return shell("Q4,p=/usr/bin/bash,b=5.2.15(1)-release,z=,y=,k=,q=1,pp=40,c=" + kConnection + ",u=1000,f=himBHs," +
               kBashOptions + ",bv=5.2,h=/home/qtest,g=0,i=77,d=/home/qtest,un=qtest,hn=box");
}
ssh::ShellIdentity inner_zsh() {
  return shell("Q4,p=/usr/bin/zsh,b=,z=5.9,y=,k=,q=1,pp=77,c=" + kConnection +
               ",u=1000,f=569X,bo=,so=,zo=zsh interactive,h=/home/qtest,g=0,i=88,d=/tmp,un=qtest,hn=box");
}
ssh::ShellIdentity other_bash() {
  return shell(
      "Q4,p=/usr/bin/bash,b=5.2.15(1)-release,z=,y=,k=,q=1,pp=300,c=127.0.0.1 6000 127.0.0.1 22,u=1001,"
      "f=himBHs," +
      kBashOptions + ",bv=5.2,h=/home/other,g=0,i=301,d=/home/other,un=other,hn=box2");
}
ssh::ShellIdentity exec_zsh_globsubst() {
  return shell("Q4,p=/usr/bin/zsh,b=,z=5.9,y=,k=,q=1,pp=40,c=" + kConnection +
               ",u=1000,f=569X,bo=,so=,zo=zsh globsubst,h=/home/qtest,g=0,i=,d=/home/qtest");
}


// Typed into the terminal, the same: the files are named from the shell's directory, read from
// outside the terminal before anyone is asked; one that holds a secret asks and, refused, nothing
// is typed; a file or the directory changed while the command ran withholds what it printed.
TEST_F(CommandTools, ATypedReadIsRatedByWhatItReads) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash();
  sessions->holders[1] = {at_prompt()};
  sessions->terminal_says = {own_bash(), own_bash(), own_bash()};
  sessions->files["/proc/77/cwd/clean.csv"] = "a,b\nc,d\n";
  sessions->files["/proc/77/cwd/key.txt"] = "token s3cret\n";
  json clean = tool("exec_command", {{"session_id", 1}, {"command", "cut -c1-3 clean.csv"}, {"mode", "pty"}});
  EXPECT_EQ(std::pair(clean["risk_level"], clean["decision"]), std::pair(json("L1"), json("auto_allow"))) << clean;
  EXPECT_TRUE(broker->questions().empty());
  ASSERT_EQ(sessions->execs.size(), 1u);

  broker->answer(deny("no"));
  const std::size_t typed = sessions->guarded;
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "cut -c1-3 key.txt"}, {"mode", "pty"}})["error"],
            "approval denied: no");
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_NE(broker->questions()[0].reason.find("'key.txt' holds a secret"), std::string::npos)
      << broker->questions()[0].reason;
  EXPECT_EQ(sessions->guarded, typed);
  EXPECT_EQ(last_row().decision, PolicyDecision::UserDenied);

  write_while_it_runs(*sessions, "/proc/77/cwd/clean.csv");
  json changed = tool("exec_command", {{"session_id", 1}, {"command", "cut -c1-3 clean.csv"}, {"mode", "pty"}});
  EXPECT_TRUE(changed["stdout"].get<std::string>().starts_with("[withheld]")) << changed;
}

// A typed command is rated for what holds the terminal, read first without typing into it: the
// session's own login shell runs a read-only command unasked (asked what it is first, by a line
// that runs nothing); a shell started inside it, or one reached from it, asks first, on what was
// read, and nothing is typed until the operator said yes; an editor, a pager or `cat > FILE`
// holding the terminal gets nothing typed unasked, and a refusal types nothing at all.
TEST_F(CommandTools, TypedCommandsAreRatedForWhatHoldsTheTerminal) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash();
  sessions->holders[1] = {at_prompt()};
  sessions->terminal_says = {own_bash()};
  json r = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}});
  EXPECT_EQ(r["decision"], "auto_allow") << r;
  EXPECT_EQ(sessions->guarded, 2u);  // asked, then run
  EXPECT_EQ(sessions->holder_reads, 1u);
  ASSERT_EQ(sessions->execs.size(), 1u);
  EXPECT_EQ(sessions->execs[0].command, "ls -la");

  // The operator typed zsh: the card comes first, on what the exec channel saw, and nothing is
  // typed for a refusal.
  sessions->holders[1] = {held_by("88", "/usr/bin/zsh", "zsh")};
  sessions->terminal_says = {inner_zsh()};
  broker->answer(deny("not there"));
  r = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}});
  EXPECT_EQ(r["error"], "approval denied: not there");
  EXPECT_EQ(sessions->guarded, 2u);
  EXPECT_EQ(sessions->execs.size(), 1u);
  ASSERT_EQ(broker->questions().size(), 1u);
  protocol::CommandApprovalRequest asked = broker->questions()[0];
  ASSERT_TRUE(asked.terminal);
  EXPECT_EQ(asked.terminal->shell, "zsh");
  EXPECT_EQ(asked.terminal->relation, "inside");
  EXPECT_EQ(asked.terminal->pid, 88u);
  EXPECT_FALSE(asked.terminal->asked);
  EXPECT_NE(asked.reason.find("a shell started inside the session's own login shell"), std::string::npos);
  EXPECT_EQ(last_row().decision, PolicyDecision::UserDenied);

  // Approved there (with the person's password: a production host): only then is zsh asked, and
  // it runs there; the row says where.
  broker->answer(approve(std::nullopt, true));
  r = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}});
  EXPECT_EQ(r["decision"], "user_approved") << r;
  EXPECT_EQ(sessions->guarded, 4u);
  EXPECT_EQ(sessions->execs.size(), 2u);
  EXPECT_EQ(broker->questions().size(), 2u);
  EXPECT_EQ(
      last_row().output_preview.value_or("").rfind("[typed into zsh 5.9 as qtest@box, not the session's own shell]", 0),
      0u);

  // A program that is not a shell holds the terminal: a read-only command asks, the card says
  // what holds it, and a refusal types nothing; its row reads denied.
  for (const auto& [program, name] : {std::pair{"/usr/bin/cat", "cat"}, std::pair{"/usr/bin/vim.basic", "vim"},
                                      std::pair{"/usr/bin/less", "less"}, std::pair{"", "python3"}}) {
    SCOPED_TRACE(name);
    sessions->holders[1] = {held_by("99", program, name)};
    broker->answer(deny("held"));
    const std::size_t typed_before = sessions->guarded, asked_before = broker->questions().size();
    r = tool("exec_command", {{"session_id", 1}, {"command", "cat notes.txt"}, {"mode", "pty"}});
    EXPECT_EQ(r["error"], "approval denied: held");
    EXPECT_EQ(sessions->guarded, typed_before);
    ASSERT_EQ(broker->questions().size(), asked_before + 1);
    asked = broker->questions().back();
    ASSERT_TRUE(asked.terminal);
    EXPECT_EQ(asked.terminal->relation, "program");
    EXPECT_EQ(asked.terminal->program, *program ? std::string(program) : "'" + std::string(name) + "'");
    EXPECT_NE(asked.reason.find("not a shell: what is typed goes to that program"), std::string::npos) << asked.reason;
    EXPECT_EQ(last_row().decision, PolicyDecision::UserDenied);
    EXPECT_EQ(last_row().risk_level, RiskLevel::L2);
  }

  // ssh to another account typed into the terminal: the card names the program the exec channel
  // sees in front (ssh itself, not a shell).
  sessions->holders[1] = {held_by("120", "/usr/bin/ssh", "ssh")};
  broker->answer(deny("elsewhere"));
  (void)tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}});
  EXPECT_EQ(broker->questions().back().terminal->relation, "program");

  // Back in the session's own shell: unasked again, after its shell said what it is.
  sessions->holders[1] = {at_prompt()};
  sessions->terminal_says = {own_bash()};
  const std::size_t asked_so_far = broker->questions().size();
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}})["decision"],
            "auto_allow");
  EXPECT_EQ(broker->questions().size(), asked_so_far);
}

// Where the host does not show what holds the terminal (no /proc, a server that refuses a second
// channel), a command, a read as a write, is asked first on what its shell said when last asked,
// and the card says so, or that nothing is known yet; the shell is asked what it is only after
// the operator's yes, since with job control off `cat > FILE` would get that line too.
TEST_F(CommandTools, WithoutALookAtTheTerminalACommandIsAskedBeforeAnythingIsTyped) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash();
  sessions->terminal_says = {own_bash()};
  const std::string write = "touch c/new.txt";
  for (const std::string& command : {std::string("ls -la"), write}) {
    SCOPED_TRACE(command);
    broker->answer(deny("not yet"));
    json r = tool("exec_command", {{"session_id", 1}, {"command", command}, {"mode", "pty"}});
    EXPECT_EQ(r["error"], "approval denied: not yet");
    EXPECT_EQ(sessions->guarded, 0u);
    ASSERT_TRUE(broker->questions().back().terminal);
    EXPECT_EQ(broker->questions().back().terminal->relation, "not_known");
  }
  EXPECT_NE(broker->questions()[0].reason.find("nothing on this host shows what the terminal's input reaches"),
            std::string::npos)
      << broker->questions()[0].reason;
  ASSERT_EQ(broker->questions().size(), 2u);

  // Approved: the shell is asked, it is the session's own, and the command runs.
  broker->answer(approve(std::nullopt, true));
  json r = tool("exec_command", {{"session_id", 1}, {"command", write}, {"mode", "pty"}});
  EXPECT_EQ(r["decision"], "user_approved") << r;
  EXPECT_EQ(sessions->guarded, 2u);
  EXPECT_EQ(broker->questions().size(), 3u);

  // The operator typed zsh since: the card is what the shell said when last asked, and says it
  // cannot see more; approved, the line finds zsh there, runs nothing, and asks again with what
  // zsh said.
  sessions->terminal_says = {inner_zsh()};
  broker->answer(approve(std::nullopt, true));
  broker->answer(deny("zsh now"));
  r = tool("exec_command", {{"session_id", 1}, {"command", write}, {"mode", "pty"}});
  EXPECT_EQ(r["error"], "approval denied: zsh now");
  ASSERT_EQ(broker->questions().size(), 5u);
  EXPECT_EQ(broker->questions()[3].terminal->relation, "own");
  EXPECT_FALSE(broker->questions()[3].terminal->checked);
  EXPECT_EQ(broker->questions()[4].terminal->relation, "inside");
  EXPECT_TRUE(broker->questions()[4].terminal->checked);
  EXPECT_EQ(sessions->execs.size(), 1u);

  // ssh to another account typed into the terminal since: approved for zsh as last seen, the
  // line finds another connection's shell, runs nothing, and asks again.
  sessions->terminal_says = {other_bash()};
  broker->answer(approve(std::nullopt, true));
  broker->answer(deny("elsewhere"));
  r = tool("exec_command", {{"session_id", 1}, {"command", write}, {"mode", "pty"}});
  EXPECT_EQ(r["error"], "approval denied: elsewhere");
  ASSERT_EQ(broker->questions().size(), 7u);
  EXPECT_EQ(broker->questions()[6].terminal->relation, "elsewhere");
  EXPECT_EQ(sessions->execs.size(), 1u);
}

// A line the operator began in the terminal (a half-typed command, a continuation prompt) is not
// joined unasked: a read asks, the card saying what the line shows and showed at rest, and nothing
// is typed before the yes, the line asking the shell what it is neither; approved as the card
// showed it, the command is typed; typed into since the card, it asks again. A line that cannot be
// told from the prompt at rest asks too; one back at rest runs unasked.
TEST_F(CommandTools, ALineTheOperatorBeganIsNotJoinedUnasked) {
  using State = ssh::OperatorLine::State;
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash();
  sessions->holders[1] = {at_prompt()};
  sessions->terminal_says = {own_bash()};
  const ssh::OperatorLine begun{State::Started, "> ", "user@box:~$", 3};
  const json ls = {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}};
  sessions->lines[1] = {begun};
  broker->answer(deny("finishing my line"));
  EXPECT_EQ(tool("exec_command", ls)["error"], "approval denied: finishing my line");
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_NE(broker->questions()[0].reason.find(
                "the operator has started a line in the terminal (it shows '> ', and showed 'user@box:~$' at rest"),
            std::string::npos)
      << broker->questions()[0].reason;
  EXPECT_EQ(sessions->guarded, 0u);

  broker->answer(approve(std::nullopt, true));
  json r = tool("exec_command", ls);
  EXPECT_EQ(r["decision"], "user_approved") << r;
  EXPECT_EQ(broker->questions().size(), 2u);

  // Typed into after the card: the line is not the one approved.
  const std::size_t typed_lines = sessions->guarded;
  sessions->lines[1] = {begun, {State::Started, "> x", "user@box:~$", 4}};
  broker->answer(approve(std::nullopt, true));
  broker->answer(deny("changed"));
  EXPECT_EQ(tool("exec_command", ls)["error"], "approval denied: changed");
  EXPECT_EQ(broker->questions().size(), 4u);
  EXPECT_EQ(sessions->guarded, typed_lines);

  sessions->lines[1] = {{State::NotKnown, "\xe2\x80\xa6", "", 5}};
  broker->answer(deny("not known"));
  EXPECT_EQ(tool("exec_command", ls)["error"], "approval denied: not known");
  EXPECT_NE(broker->questions().back().reason.find("its line cannot be told to be back at rest"), std::string::npos)
      << broker->questions().back().reason;

  sessions->lines[1] = {{State::AtRest, "", "", 6}};
  EXPECT_EQ(tool("exec_command", ls)["decision"], "auto_allow");
  EXPECT_EQ(broker->questions().size(), 5u);
}

// A server that allows one session per connection refuses every exec channel beside the terminal:
// a command on one is refused at once, the row and the agent told why, nobody asked; typed into
// the terminal, it asks first, the card naming the refusal (nothing reads what holds the terminal).
TEST_F(CommandTools, AServerThatRefusesExecChannelsRunsNothingOnOneAndTypesNothingUnasked) {
  sessions->guards = true;
  sessions->terminal_says = {own_bash()};
  sessions->exec_refusals[1] = "Channel opening failure: channel 46 error (2) open failed";
  const json refused = tool("exec_command", {{"session_id", 1}, {"command", "ls"}});
  EXPECT_EQ(refused["error"],
            "session forbidden: the server refused an exec channel beside the session's terminal (Channel opening "
            "failure: channel 46 error (2) open failed; it may allow one session per connection, as sshd's MaxSessions "
            "1 does): nothing ran; run the command with mode 'pty'");
  EXPECT_TRUE(broker->questions().empty());
  EXPECT_TRUE(sessions->execs.empty());
  const auto row = last_row();
  EXPECT_EQ(row.decision, PolicyDecision::HardDenied);
  EXPECT_TRUE(row.output_preview.value_or("").starts_with("[not run] the server refused an exec channel"))
      << row.output_preview.value_or("");

  broker->answer(deny("not now"));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "ls"}, {"mode", "pty"}})["error"],
            "approval denied: not now");
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_NE(broker->questions()[0].reason.find("the server refused the second channel that reads it from outside the "
                                               "terminal (Channel opening failure"),
            std::string::npos)
      << broker->questions()[0].reason;
  EXPECT_EQ(sessions->guarded, 0u);
}

// Everyday reads run unasked on accounts whose shell is dash, BusyBox ash or bash started as sh,
// each named by its program and read in its own grammar; a line that writes there still asks.
TEST_F(CommandTools, EverydayReadsRunUnaskedOnPosixShellsOtherThanBash) {
  sessions->guards = true;
  const std::vector<std::pair<std::string, std::string>> shells{
      {"dash", "Q4,p=/usr/bin/dash,b=,z=,y=,k=,q=0,pp=40,c=" + kConnection +
                   ",u=,f=c,bo=,so=,h=/home/qtest,g=0,i=,d=/home/qtest"},
      {"BusyBox ash", "Q4,p=/bin/busybox,b=,z=,y=,k=,q=1,pp=40,c=" + kConnection +
                          ",u=,f=c,bo=,so=,h=/home/qtest,g=0,i=,d=/home/qtest"},
      {"bash started as sh",
       "Q4,p=/usr/bin/bash,b=5.2.15(1)-release,z=,y=,k=,q=1,pp=40,c=" + kConnection +
           ",u=1000,f=hBc,bo=checkwinsize:cmdhist:extquote:sourcepath,so=braceexpand:hashall:posix,bv=5.2,h=/home/qtest,"
           "g=0,i=,d=/home/qtest"}};
  for (const auto& [name, identity] : shells) {
    SCOPED_TRACE(name);
    sessions->exec_shells[1] = shell(identity);
    for (const char* read : {"ls -la", "cat notes.txt", "grep -n error app.log", "wc -l app.log", "df -h", "ps aux"}) {
      const json r = tool("exec_command", {{"session_id", 1}, {"command", read}});
      EXPECT_EQ(r["decision"], "auto_allow") << read << ": " << r;
    }
  }
  EXPECT_TRUE(broker->questions().empty());
  sessions->exec_shells[1] = shell(shells[0].second);
  broker->answer(deny("dash"));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "cat c/g.txt &>/dev/null rm -f c/f.txt"}})["error"],
            "approval denied: dash");
}

// fish is no POSIX shell: every command typed into it asks, and once approved it runs there; a
// program holding its terminal is named on the card, and refused, nothing is typed.
TEST_F(CommandTools, TypedIntoFishACommandRunsOnceApproved) {
  sessions->guards = true;
  sessions->shells[1] = SessionShell::NonPosix;
  const auto fish = [](std::string pid, std::string program, std::string name) {
    return ssh::TerminalHolder{"77", "/usr/bin/fish", std::move(pid), std::move(program), std::move(name)};
  };
  sessions->holders[1] = {fish("77", "/usr/bin/fish", "fish")};
  broker->answer(approve(std::nullopt, true));
  json r = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}});
  EXPECT_EQ(r["decision"], "user_approved") << r;
  EXPECT_EQ(broker->questions().size(), 1u);
  ASSERT_EQ(sessions->execs.size(), 1u);

  sessions->holders[1] = {fish("90", "/usr/bin/vim.basic", "vim")};
  broker->answer(deny("vim"));
  r = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}});
  EXPECT_EQ(r["error"], "approval denied: vim");
  ASSERT_EQ(broker->questions().size(), 2u);
  ASSERT_TRUE(broker->questions()[1].terminal);
  EXPECT_EQ(broker->questions()[1].terminal->relation, "program");
  EXPECT_EQ(sessions->execs.size(), 1u);
}

// A rating asked without running tells what exec_command does on that session and terminal, and
// types nothing to learn it: a program holding the terminal asks, a terminal whose shell has not
// said what it is yet is not proven, the session's own shell at its prompt runs a read unasked;
// another host's rating, an unknown session and an ephemeral one are left to the caller.
TEST_F(CommandTools, ARatingWithoutRunningIsWhatExecCommandDoesThere) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash();
  const auto rate = [&](const std::string& command, protocol::ExecMode mode,
                        McpGateway::RatingOverrides overrides = {}) {
    return run(gateway->rate_command(command, 1, mode, std::move(overrides)));
  };
  const auto pty = protocol::ExecMode::Pty;
  McpGateway::RatingOverrides strict, closed, other_host;
  strict.policy_override = protocol::McpPolicyOverride::StrictApprove;
  closed.mcp_enabled = false;
  other_host.host_id = "vault";

  // The terminal's shell has not said what it is: exec_command would ask it first.
  sessions->holders[1] = {at_prompt()};
  std::optional<protocol::PolicyEvaluationResult> rated = rate("ls -la", pty);
  ASSERT_TRUE(rated);
  EXPECT_EQ(rated->risk_level, RiskLevel::L2);
  EXPECT_NE(rated->reason.find("has not said what it is yet"), std::string::npos) << rated->reason;
  EXPECT_EQ(sessions->guarded, 0u);

  // Once it said so, a read runs unasked, as rated; a write asks, as rated.
  sessions->terminal_says = {own_bash()};
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}, {"mode", "pty"}})["decision"],
            "auto_allow");
  const std::size_t typed = sessions->guarded;
  EXPECT_EQ(rate("ls -la", pty)->risk_level, RiskLevel::L1);
  EXPECT_EQ(rate("touch c/new.txt", pty)->risk_level, RiskLevel::L2);
  EXPECT_EQ(rate("ls -la", protocol::ExecMode::Exec)->risk_level, RiskLevel::L1);
  // A read rated by what it reads is checked as exec_command checks it, nothing typed for it: its
  // names from the directory the exec channel's shell says it is in.
  sessions->files["/home/qtest/clean.csv"] = "a,b\nc,d\n";
  sessions->files["/home/qtest/key.txt"] = "token s3cret\n";
  EXPECT_EQ(rate("cut -c1-3 clean.csv", protocol::ExecMode::Exec)->risk_level, RiskLevel::L1);
  rated = rate("cut -c1-3 key.txt", protocol::ExecMode::Exec);
  EXPECT_EQ(rated->risk_level, RiskLevel::L2);
  EXPECT_NE(rated->reason.find("'key.txt' holds a secret"), std::string::npos) << rated->reason;
  EXPECT_EQ(sessions->guarded, typed);

  // `cat > FILE` holds the terminal: asked, as exec_command asks.
  sessions->holders[1] = {held_by("99", "/usr/bin/cat", "cat")};
  rated = rate("ls -la", pty);
  EXPECT_EQ(rated->risk_level, RiskLevel::L2);
  EXPECT_NE(rated->reason.find("not a shell"), std::string::npos) << rated->reason;
  EXPECT_EQ(sessions->guarded, typed);  // nothing was typed to learn any of it

  // The request's own facts come before the host's; a host not open to MCP is refused.
  sessions->holders[1] = {at_prompt()};
  EXPECT_EQ(rate("ls -la", pty, strict)->risk_level, RiskLevel::L2);
  // Caught on the runtime's thread, as failure_of catches.
  auto refused = [](McpGateway& g, McpGateway::RatingOverrides o) -> rt::awaitable<bool> {
    try {
      (void)co_await g.rate_command("ls -la", 1, protocol::ExecMode::Pty, std::move(o));
    } catch (const policy::PolicyError&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(run(refused(*gateway, closed)));
  EXPECT_FALSE(rate("ls -la", pty, other_host));
  EXPECT_FALSE(run(gateway->rate_command("ls -la", 77, pty, {})));
}

// An exec channel's shell is rated with its options, and asked again each time: a zsh whose
// start-up files set globsubst asks for everything; when the shell is no longer what it was
// learned as, nothing ran and the command is rated for what it is now.
TEST_F(CommandTools, ExecCommandsAreRatedForTheShellThatRunsThemWithItsOptions) {
  sessions->guards = true;
  sessions->shells[1] = SessionShell::Zsh;
  sessions->exec_shells[1] = exec_zsh_globsubst();
  broker->answer(deny("globsubst"));
  json r = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}});
  EXPECT_EQ(r["error"], "approval denied: globsubst");
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_NE(broker->questions()[0].reason.find("options the policy does not read (globsubst)"), std::string::npos);
  EXPECT_FALSE(broker->questions()[0].terminal);
  EXPECT_TRUE(sessions->execs.empty());

  sessions->shells[1] = SessionShell::Posix;
  sessions->exec_shells[1] = exec_bash();
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}})["decision"], "auto_allow");
  EXPECT_EQ(sessions->execs.size(), 1u);

  // A start-up file changed meanwhile: the server now starts the zsh with globsubst.
  sessions->exec_runs[1] = exec_zsh_globsubst();
  broker->answer(deny("changed"));
  r = tool("exec_command", {{"session_id", 1}, {"command", "ls -la"}});
  EXPECT_EQ(r["error"], "approval denied: changed");
  EXPECT_EQ(sessions->execs.size(), 1u);
  EXPECT_EQ(broker->questions().size(), 2u);
}

// A command that may change a file shells or tools read at their start asks, and the card says
// so, as does the diff card of such a file's write.
TEST_F(CommandTools, AChangeToAStartUpFileIsNamedOnTheCard) {
  broker->answer(deny("no"));
  (void)tool("exec_command", {{"session_id", 1}, {"command", "echo 'alias ls=x' >> ~/.bashrc"}});
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_EQ(broker->questions()[0].startup_file, "~/.bashrc");
  broker->answer(deny("no"));
  (void)tool("exec_command", {{"session_id", 1}, {"command", "echo x > c/out.txt"}});
  EXPECT_EQ(broker->questions()[1].startup_file, std::nullopt);
}

// What a session logged in with is masked in all it hands to the agent and in the audit log.
TEST_F(CommandTools, TheSessionsOwnLoginSecretsAreMasked) {
  sessions->logins[1] = {"Hunter2-Login"};
  sessions->on_exec = [](const FakeSessions::Exec&) {
    protocol::ExecCommandResult r;
    r.stdout_text = "history: sshpass -p Hunter2-Login ssh x\n";
    return r;
  };
  const json r = tool("exec_command", {{"session_id", 1}, {"command", "echo Hunter2-Login | cat"}});
  EXPECT_EQ(r["stdout"], "history: sshpass -p [REDACTED:LOGIN] ssh x\n");
  EXPECT_EQ(last_row().raw_input, "echo [REDACTED:LOGIN] | cat");
  EXPECT_EQ(last_row().output_preview.value_or("").find("Hunter2"), std::string::npos);
  EXPECT_EQ(sessions->execs.at(0).mirror->find("Hunter2"), std::string::npos);
}

TEST_F(CommandTools, ProductionApprovalWithoutConfirmationIsARefusal) {
  broker->answer(approve(ApprovalScope::SessionWrite, false));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "touch x"}})["error"],
            "approval denied: operation denied by operator");
  EXPECT_TRUE(sessions->execs.empty());
  EXPECT_FALSE(gateway->has_session_grant(client_id, 1, ApprovalScope::SessionWrite));
}

// Another program writes into the store's file while the daemon runs: the production host made a
// development one, the read-only host's policy dropped, a host closed to agents opened. The
// gateway meets them at the values the store keeps: the production approval still asks for the
// password, the read-only host refuses writes, the closed host stays closed.
TEST_F(CommandTools, HostsChangedUnderneathTheStoreKeepTheirProtection) {
  store.create_host(host_input("closed", "closed", false));
  sessions->add(4, "closed");
  // What the store wrote stands in the file itself, where the other program writes.
  storage::StorageTestAccess::on_writer(store, [](auto& db) { db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  storage::testing::write_raw_edit(
      (dir / "quarrin.db").string(),
      "UPDATE hosts SET env = 'dev' WHERE id = 'web'; UPDATE hosts SET mcp_policy_override = NULL WHERE id = 'ro'; "
      "UPDATE hosts SET mcp_enabled = 1 WHERE id = 'closed'");

  broker->answer(approve(ApprovalScope::SessionReadonly, true));
  EXPECT_EQ(tool("exec_command", {{"session_id", 1}, {"command", "sed -i s/a/b/ x"}})["decision"], "user_approved");
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_EQ(broker->questions()[0].host_env, protocol::HostEnv::Prod);
  EXPECT_TRUE(broker->questions()[0].requires_confirmation);
  EXPECT_NE(tool("exec_command", {{"session_id", 3}, {"command", "touch x"}})["error"], nullptr);
  EXPECT_EQ(last_row().risk_level, RiskLevel::L3);
  const json closed = tool("exec_command", {{"session_id", 4}, {"command", "uptime"}});
  EXPECT_NE(closed["error"].get<std::string>().find("mcp_enabled=false"), std::string::npos) << closed;
  EXPECT_TRUE(sessions->execs.size() == 1);
  std::vector<std::string> named;
  for (const auto& h : store.outside_changes().hosts) named.push_back(h.id);
  std::sort(named.begin(), named.end());
  EXPECT_EQ(named, (std::vector<std::string>{"closed", "ro", "web"}));
}

TEST_F(CommandTools, SessionFailureIsRecordedMaskedAndReturnedAsIs) {
  sessions->holders[1] = {at_prompt()};
  sessions->failures.emplace("exec", ssh::SshError::session_busy("another PTY command is currently executing s3cret"));
  const json failed = tool("exec_command", {{"session_id", 1}, {"command", "echo s3cret"}, {"mode", "pty"}});
  EXPECT_EQ(failed["error"], "SSH error: session is busy: another PTY command is currently executing s3cret");
  EXPECT_EQ(failed["code"], -32005);
  auto row = last_row();
  EXPECT_EQ(row.output_preview,
            "[not run] session is busy: another PTY command is currently executing "
            "[REDACTED:TEST]");
  EXPECT_EQ(row.redacted_count, 2);
  EXPECT_FALSE(row.exit_code);
  EXPECT_FALSE(sessions->activity.back().active);  // the mark went with the command
}

// The shell is asked what it is before an L2 command's card (and before the first command typed
// into a terminal); when it does not answer in time the command never started and nobody allowed
// it: the row says so, on the exec channel as typed. Cut short there by a signal, an L2 command
// nobody was asked about is not recorded as allowed either.
TEST_F(CommandTools, AShellThatDoesNotAnswerBeforeTheCommandIsRecordedAsIt) {
  sessions->guards = true;
  sessions->exec_shells[1] = exec_bash();
  sessions->terminal_says = {own_bash()};
  sessions->holders[1] = {at_prompt()};
  sessions->failures.emplace("ask", ssh::SshError::timeout(quarrin::text::PersonText("command timed out after 1s")));
  for (const auto& [mode, command] : {std::pair{"exec", "touch x"}, std::pair{"pty", "ls"}}) {
    SCOPED_TRACE(mode);
    const json failed = tool("exec_command", {{"session_id", 1}, {"command", command}, {"mode", mode}});
    EXPECT_NE(failed["error"], nullptr) << failed;
    const auto row = last_row();
    EXPECT_EQ(row.decision, PolicyDecision::Timeout);
    EXPECT_EQ(row.output_preview.value_or("").rfind(
                  "[not run] the shell, asked what it is before the command, did not answer", 0),
              0u)
        << row.output_preview.value_or("");
  }
  EXPECT_TRUE(sessions->execs.empty());

  sessions->failures.insert_or_assign("ask", ssh::SshError::cancelled(quarrin::text::PersonText("interrupted")));
  EXPECT_NE(tool("exec_command", {{"session_id", 1}, {"command", "touch x"}})["error"], nullptr);
  EXPECT_EQ(last_row().decision, PolicyDecision::HardDenied);
  EXPECT_EQ(last_row().risk_level, RiskLevel::L2);
  EXPECT_TRUE(broker->questions().empty());
  EXPECT_TRUE(sessions->execs.empty());
}

TEST_F(CommandTools, SendInputAlwaysAsksUnlessTheSessionIsOpenForWriting) {
  broker->answer(approve(ApprovalScope::SessionReadonly, true));
  EXPECT_EQ(tool("send_input", {{"session_id", 1}, {"text", "ls"}, {"press_enter", true}}),
            json::parse(
                R"({"bytes_sent":3,"decision":"user_approved","press_enter":true,"risk_level":"L2","session_id":1})"));
  ASSERT_EQ(sessions->inputs.size(), 1u);
  EXPECT_EQ(sessions->inputs[0].second, "ls\r");
  auto question = broker->questions().at(0);
  EXPECT_EQ(question.command, "send_input(press_enter=true): ls");
  EXPECT_EQ(question.reason, "interactive PTY input requires L2 operator approval");
  EXPECT_TRUE(question.requires_confirmation);
  auto row = last_row();
  EXPECT_EQ(row.output_preview, "sent 3 bytes (press_enter=true)");
  EXPECT_EQ(row.raw_input, "ls");
  EXPECT_EQ(std::pair(row.risk_level, row.decision), std::pair(RiskLevel::L2, PolicyDecision::UserApproved));

  // A read-only grant spares nothing; a write grant spares the next questions.
  broker->answer(approve(ApprovalScope::SessionWrite, true));
  EXPECT_EQ(tool("send_input", {{"session_id", 1}, {"text", ""}})["bytes_sent"], 0);
  EXPECT_EQ(tool("send_input", {{"session_id", 1}, {"text", "pass s3cret"}})["bytes_sent"], 11);
  EXPECT_EQ(broker->questions().size(), 2u);
  EXPECT_EQ(sessions->inputs.back().second, "pass s3cret");  // typed as written
  EXPECT_EQ(last_row().raw_input, "pass [REDACTED:TEST]");
  EXPECT_EQ(last_row().redacted_count, 1);
}

TEST_F(CommandTools, SendInputRefusals) {
  // A read-only host refuses even harmless text, without asking.
  const json readonly = tool("send_input", {{"session_id", 3}, {"text", "ls s3cret"}});
  EXPECT_EQ(readonly["error"],
            "policy hard denied: host policy is readonly_only; interactive PTY input (send_input) is hard-denied");
  ASSERT_EQ(broker->alerts().size(), 1u);
  EXPECT_EQ(broker->alerts()[0].command, "send_input: ls [REDACTED:TEST]");
  auto row = last_row();
  EXPECT_EQ(std::pair(row.risk_level, row.decision), std::pair(RiskLevel::L3, PolicyDecision::HardDenied));
  EXPECT_EQ(row.output_preview, "host policy is readonly_only; interactive PTY input (send_input) is hard-denied");

  EXPECT_TRUE(std::string(tool("send_input", {{"session_id", 1}, {"text", "rm -rf /"}})["error"])
                  .starts_with("policy hard denied: "));
  EXPECT_EQ(broker->alerts().size(), 2u);
  EXPECT_TRUE(broker->questions().empty());

  sessions->failures.emplace("input", ssh::SshError::disconnected("failed sending PTY input: broken pipe"));
  broker->answer(approve(std::nullopt, true));
  EXPECT_EQ(tool("send_input", {{"session_id", 1}, {"text", "y"}})["error"],
            "SSH error: session disconnected: failed sending PTY input: broken pipe");
  EXPECT_EQ(last_row().output_preview,
            "[send_input error] session disconnected: failed sending PTY input: broken pipe");
  EXPECT_TRUE(sessions->inputs.empty());
}

TEST_F(CommandTools, NoApplicationAndNoAnswerAreRefusalsWithTheirRows) {
  broker->answer(
      protocol::ApprovalError::denied("no operator GUI attached; L2 command approval auto-denied (fail-closed)"));
  EXPECT_EQ(tool("send_input", {{"session_id", 1}, {"text", "y"}})["error"],
            "approval denied: no operator GUI attached; L2 command approval auto-denied (fail-closed)");
  EXPECT_EQ(last_row().output_preview,
            "approval denied: no operator GUI attached; L2 command approval auto-denied (fail-closed)");
  EXPECT_EQ(last_row().decision, PolicyDecision::UserDenied);

  auto impatient = gateway_with_timeout(1);
  const json late = tool("exec_command", {{"session_id", 1}, {"command", "touch x"}}, impatient.get());
  EXPECT_EQ(late["error"], "approval timed out after 1s");
  EXPECT_EQ(late["code"], -32012);
  EXPECT_EQ(last_row().decision, PolicyDecision::Timeout);
  EXPECT_EQ(last_row().output_preview, "approval timed out after 1s");
  EXPECT_TRUE(sessions->execs.empty());
}

}  // namespace
}  // namespace quarrin::mcp
