// An agent's command typed into a session's terminal (exec_command in pty mode, and every command
// of a peer session). Nothing is typed before the operator said yes to an L2 command: the
// operator is asked first, on what is known of what holds the terminal (read from outside it where
// the host allows, else what its shell said when last asked; the card says when nothing is known
// yet), and only then is the shell there asked what it is and the command typed. A terminal that
// an editor, a pager, a REPL or `cat > FILE` holds gets nothing typed unasked, L1 or not.
#include "internal.hpp"
#include "quarrin/policy/engine.hpp"
#include "tool_call.hpp"

namespace quarrin::mcp {

using protocol::Host;
using protocol::PolicyDecision;
using protocol::RiskLevel;

namespace {

// Rounds of asking the shell, typing the command and finding another shell there: a terminal
// whose shell keeps changing runs nothing after them.
constexpr int kTypingRounds = 4;
// Questions to the operator when what holds the terminal changed while the operator looked.
constexpr int kQuestions = 3;

}  // namespace

rt::awaitable<detail::TypedOutcome> McpGateway::type_into_terminal(const detail::ToolCall& call, const Host& host,
                                                                   std::uint32_t id, const std::string& command,
                                                                   const std::string& shown, protocol::ExecMode mode,
                                                                   std::uint64_t timeout_sec, std::uint64_t max_bytes,
                                                                   const std::string& mirror, detail::TypedOutcome out,
                                                                   std::optional<ssh::TerminalHolder> holder) {
  const bool typed = mode == protocol::ExecMode::Pty;
  // The host shows what holds the terminal: it is read again whenever it may have changed.
  const bool readable = holder.has_value();
  std::optional<detail::ApprovedTerminal> approved;
  int questions = 0, rounds = 0;
  const SessionMasker masker = masker_for(id);
  // A read that asks only for how it shows what it reads is decided by what it reads: its files are
  // read from outside the terminal (the shell's directory too), before anyone is asked.
  policy::ReadDependentRating rated = evaluate_reads_for_session(command, host, id, typed, out.view);
  bool reads_checked = false;
  const auto rate = [&] {
    rated = evaluate_reads_for_session(command, host, id, typed, out.view);
    out.rating = rated.result;
    out.read_check.reset();
    reads_checked = false;
  };
  while (!out.result && !out.failure && out.rating.risk_level != RiskLevel::L3) {
    const auto covered = [&] { return approved && detail::approval_covers(*approved, out.view); };
    if (out.rating.risk_level == RiskLevel::L2 && rated.condition && !reads_checked && !covered()) {
      reads_checked = true;
      std::string why;
      auto checking = detail::check_reads(*services_.sessions, id, *rated.condition, typed, out.view, masker, why);
      out.read_check = co_await std::move(checking);
      if (out.read_check) {
        out.rating = rated.condition->if_no_secret;
      } else {
        out.rating.reason += " (" + masker.redact(why).text + ")";
      }
    }
    // The operator first, on what is known now: nothing has been typed for this command yet, or
    // what holds the terminal is no longer what the operator approved it for.
    if (out.rating.risk_level == RiskLevel::L2 && !covered()) {
      if (questions == kQuestions) {
        out.changing = out.view.terminal ? out.view.terminal->shell : std::string();
        break;
      }
      ++questions;
      out.decision = PolicyDecision::UserApproved;
      approved = detail::ApprovedTerminal{out.view.target_pid, out.view.target_program};
      const bool granted = has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionWrite) ||
                           (detail::read_only_eligible(out.rating) &&
                            has_session_grant(call.client_id, id, protocol::ApprovalScope::SessionReadonly));
      if (!granted) {
        // The operator judges the command as the agent wrote it; everything recorded is masked.
        protocol::CommandApprovalRequest request =
            approval_request(host, id, call, command, out.rating.reason, out.rating.requires_confirmation);
        request.terminal = out.view.terminal;
        request.startup_file = policy::startup_file_of(out.rating);
        ApprovalAuditContext context = call.approval_context(shown, id, host);
        std::optional<protocol::ApprovalScope> scope =
            co_await request_command_approval_with_timeout(std::move(request), std::move(context));
        if (scope) grant_session_scope(call.client_id, id, *scope);
        if (readable) {
          // The operator took a while: what holds the terminal is read again before anything is typed.
          auto reading = services_.sessions->terminal_holder(id);
          holder = co_await std::move(reading);
          out.view = shell_view(id, host, typed, holder);
          rate();
          continue;
        }
      }
    }
    if (rounds == kTypingRounds) {
      if (!out.changing) out.changing = std::string("no answer");
      break;
    }
    ++rounds;
    if (out.view.guarded && out.view.expected.empty()) {
      // The shell there has not said what it is: it is asked by a line that runs nothing (and
      // shows the operator nothing), unasked only where a shell holds the terminal or nothing at
      // all can be known of it; then the command is rated for what it said.
      auto asking =
          run_as_agent(call, id, shown, std::string(), mode, std::string(), timeout_sec, max_bytes, std::string());
      detail::AgentRun asked = co_await std::move(asking);
      out.failure = std::move(asked.failure);
      out.interrupted_by = std::move(asked.interrupted_by);
      if (out.failure) {
        out.asking_failed = true;
        break;
      }
      out.view = shell_view(id, host, typed, holder);
      if (readable && asked.run.shell && out.view.expected.empty()) {
        // Another process answered than the one read before: read again what holds the terminal.
        auto reading = services_.sessions->terminal_holder(id);
        holder = co_await std::move(reading);
        out.view = shell_view(id, host, typed, holder);
      }
      if (!asked.run.shell || out.view.expected.empty()) {
        out.view.guarded = false;
        out.view.unproven = std::string(detail::kNoAnswer);
      }
      if (asked.run.shell) out.changing = detail::described(*asked.run.shell);
      if (out.view.terminal && asked.run.shell) out.view.terminal->checked = true;  // it said so just now
      rate();
      continue;
    }
    std::optional<std::string> expected;
    if (out.view.guarded) expected = out.view.expected;
    auto running = run_as_agent(call, id, shown, command, mode, std::move(expected), timeout_sec, max_bytes, mirror);
    detail::AgentRun ran = co_await std::move(running);
    out.failure = std::move(ran.failure);
    out.interrupted_by = std::move(ran.interrupted_by);
    out.result = std::move(ran.run.result);
    if (out.result || out.failure) break;
    if (!ran.run.shell) {
      out.changing = std::string("no answer");
      break;
    }
    // The shell is not what the command was rated for (the operator started another, or changed
    // its options): nothing ran; rated again for what holds the terminal now.
    out.changing = detail::described(*ran.run.shell);
    if (readable) {
      auto reading = services_.sessions->terminal_holder(id);
      holder = co_await std::move(reading);
    }
    out.view = shell_view(id, host, typed, holder);
    if (out.view.terminal) out.view.terminal->checked = true;  // its shell said what it is just now
    rate();
  }
  co_return out;
}

}  // namespace quarrin::mcp
