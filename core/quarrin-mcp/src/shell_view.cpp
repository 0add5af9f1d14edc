// What the gateway knows of the shell that will run an agent's command, for the policy and the
// operator's card: the exec channels' shell as it said of itself, and for a typed command what
// holds the terminal, read from outside it (the exec channel sees the terminal's foreground
// process) and from what the shell there said when it was last asked. The dialect the line is read
// in is that of the program the host's kernel runs, never of a variable a profile may set.
#include <cstdlib>

#include "internal.hpp"
#include "quarrin/mcp/gateway.hpp"
#include "quarrin/policy/engine.hpp"

namespace quarrin::mcp {

using protocol::Host;
using Kind = ssh::ShellIdentity::Kind;

std::string detail::described(const ssh::ShellIdentity& shell) {
  std::string out = shell.shell_name();
  if (!shell.user.empty()) out += " as " + shell.user + (shell.host.empty() ? "" : "@" + shell.host);
  if (!shell.pid.empty()) out += " (pid " + shell.pid + ")";
  return out;
}

namespace {

using detail::described;
using detail::kNoAnswer;

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

policy::ShellDialect dialect_of_kind(Kind kind, bool posix_mode) {
  switch (kind) {
    case Kind::Bash: return posix_mode ? policy::ShellDialect::BashPosix : policy::ShellDialect::Bash;
    case Kind::Zsh: return policy::ShellDialect::Zsh;
    case Kind::Dash: return policy::ShellDialect::Dash;
    case Kind::Posh: return policy::ShellDialect::Posh;
    case Kind::Yash: return policy::ShellDialect::Yash;
    case Kind::Ash: return policy::ShellDialect::Ash;
    case Kind::Mksh:
    case Kind::Ksh93:
    case Kind::Other:
    case Kind::Unknown: break;
  }
  return policy::ShellDialect::Unknown;
}

// The grammars a shell's line is read in: the one it proved, or each it may have.
void read_as(detail::ShellView& view, const ssh::ShellIdentity& shell) {
  view.also_read_as.clear();
  if (shell.readings.empty()) {
    view.dialect = policy::ShellDialect::Unknown;
    return;
  }
  view.dialect = dialect_of_kind(shell.readings[0], shell.posix_mode());
  for (std::size_t i = 1; i < shell.readings.size(); ++i)
    view.also_read_as.push_back(dialect_of_kind(shell.readings[i], false));
}

// Why nothing the shell said proves a grammar the policy reads, in the operator's words; none
// where it does.
std::optional<std::string> unproven_identity(const ssh::ShellIdentity& shell) {
  if (!shell.readings.empty() && dialect_of_kind(shell.readings[0], false) != policy::ShellDialect::Unknown)
    return std::nullopt;
  const std::string who = shell.shell_name();
  if (shell.kind == Kind::Mksh || shell.kind == Kind::Ksh93 || shell.said == "mksh" || shell.said == "ksh93" ||
      shell.said == "ksh")
    return "the shell that runs the command is " + who +
           ", a Korn shell, whose grammar the policy does not read; requires approval";
  if (const std::string why = shell.disagreement(); !why.empty())
    return "the shell that runs the command does not prove what it is (" + why + "); requires approval";
  if (shell.program.empty())
    return std::string(
        "the shell that runs the command did not say which program it is (its host does not show it), and "
        "nothing it showed of itself names a grammar the policy reads; requires approval");
  return "the shell that runs the command is " + who + ", whose grammar the policy does not read; requires approval";
}

// The last segment of a path the kernel gave, without the mark of a file replaced since.
std::string_view program_name(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

// A program that reads command lines as a shell does: what is typed into it runs as commands.
bool is_shell_program(std::string_view path) {
  const Kind kind = ssh::shell_kind_of_program(path);
  if (kind != Kind::Other) return kind != Kind::Unknown;
  static constexpr std::string_view kShells[] = {"sh",     "rbash", "ksh", "ksh93", "mksh", "lksh", "oksh",
                                                 "pdksh",  "hush",  "csh", "tcsh",  "fish", "nu",   "xonsh",
                                                 "elvish", "pwsh",  "rc",  "es",    "scsh", "ion",  "osh"};
  const std::string_view name = program_name(path);
  for (std::string_view s : kShells)
    if (name == s) return true;
  return false;
}

// How the terminal's shell stands to the session: its login shell is a child of the server's
// process of the session's connection (as the exec channels' shell is), with the connection's
// SSH_CONNECTION and user; a peer session has no exec channel, and its own shell is the one it
// showed first.
std::string relation_of(const ssh::ShellIdentity& terminal, const std::optional<ssh::ShellIdentity>& exec,
                        const std::optional<ssh::ShellIdentity>& first) {
  if (exec) {
    const bool connection = terminal.ssh_connection == exec->ssh_connection;
    const bool user = terminal.uid.empty() || exec->uid.empty() || terminal.uid == exec->uid;
    if (connection && user && terminal.parent == exec->parent) return "own";
    return connection ? "inside" : "elsewhere";
  }
  if (first) {
    const bool connection = terminal.ssh_connection == first->ssh_connection;
    if (connection && terminal.pid == first->pid) return "own";
    return connection ? "inside" : "elsewhere";
  }
  return "unknown";
}

// The reason a typed command is not proven where the terminal's shell stands elsewhere than the
// session's own login shell, or has options the policy does not read.
std::optional<std::string> terminal_unproven(const protocol::TerminalShell& t, const std::string& who) {
  if (t.relation == "inside")
    return "the command would be typed into " + who +
           ", a shell started inside the session's own login shell; requires approval";
  if (t.relation == "elsewhere")
    return "the command would be typed into " + who +
           ", reached from the session's terminal over another connection (another account or host); "
           "requires approval";
  if (t.relation == "unknown")
    return "the command would be typed into " + who +
           ", which cannot be told to be the session's own login shell; requires approval";
  if (!t.unread_options.empty())
    return "the shell that runs the command (" + who + ") has options the policy does not read (" +
           joined(t.unread_options) + "); requires approval";
  return std::nullopt;
}

// What is known of the terminal from outside it alone, before the shell there is asked (or
// while what holds it is no shell at all).
detail::ShellView holder_view(detail::ShellView view, const ssh::TerminalHolder& holder) {
  protocol::TerminalShell t;
  t.pid = std::strtoull(view.target_pid.c_str(), nullptr, 10);
  t.program = view.target_program.empty() ? "'" + holder.name + "'" : view.target_program;
  t.asked = false;
  if (!is_shell_program(view.target_program)) {
    // An editor, a pager, a REPL, `cat > FILE`, or a program of another user (its program is not
    // readable): what is typed goes to it.
    t.relation = "program";
    const std::string who = t.program + " (pid " + view.target_pid + ")";
    view.unproven = "the terminal is held by " + who +
                    ", not a shell: what is typed goes to that program; requires "
                    "approval";
    view.dialect = policy::ShellDialect::Unknown;
    view.terminal = std::move(t);
    return view;
  }
  ssh::ShellIdentity named;
  named.kind = ssh::shell_kind_of_program(view.target_program);
  named.program = view.target_program;
  // Its options are known once it is asked; bash's posix mode among them.
  view.dialect = dialect_of_kind(named.kind, false);
  t.shell = named.shell_name();
  // The session's own login shell is the one process of the connection with the terminal; what
  // runs in front of it was started inside it.
  t.relation = holder.login_in_foreground() ? "own" : "inside";
  const std::string who = t.shell + " (pid " + view.target_pid + ")";
  if (t.relation != "own") view.unproven = terminal_unproven(t, who);
  view.terminal = std::move(t);
  return view;
}

}  // namespace

bool detail::approval_covers(const ApprovedTerminal& approved, const ShellView& view) {
  // Approved when nothing was known: the session's own login shell, or, where nothing can be known
  // of the terminal at all (a shell that is not asked, on a host that does not show it), as it was.
  if (approved.pid.empty()) {
    return view.terminal ? view.terminal->relation == "own" : view.target_pid.empty() && !view.guarded;
  }
  return approved.pid == view.target_pid && approved.program == view.target_program;
}

detail::ShellView McpGateway::shell_view(std::uint32_t session_id, const Host& host, bool typed,
                                         const std::optional<ssh::TerminalHolder>& holder) const {
  detail::ShellView view;
  const SessionRegistry& sessions = *services_.sessions;
  const SessionShell kind = sessions.session_shell(session_id);
  switch (kind) {
    case SessionShell::NonPosix: view.non_posix = true; break;
    case SessionShell::Zsh: view.dialect = policy::ShellDialect::Zsh; break;
    case SessionShell::Unknown: view.dialect = policy::ShellDialect::Unknown; break;
    case SessionShell::Posix: break;
  }
  // A peer session's commands are all typed into its terminal.
  const bool terminal = typed || host.protocol == protocol::HostProtocol::Brisle;
  if (!sessions.guards_commands() || kind == SessionShell::NonPosix) {
    // The shell there is not asked what it is (fish is no POSIX shell), but what holds the
    // terminal is what an approval is for, and a program that is not a shell is named on the card.
    if (terminal && holder) {
      const bool login = holder->login_in_foreground();
      view.target_pid = login ? holder->login_pid : holder->pid;
      view.target_program = login ? holder->login_program : holder->program;
      if (!is_shell_program(view.target_program)) view = holder_view(std::move(view), *holder);
    }
    return view;
  }
  const std::optional<ssh::ShellIdentity> exec = sessions.exec_shell_identity(session_id);
  view.guarded = true;
  if (!terminal) {
    if (!exec) {
      // Learning it failed: the shell is not known, and not asked.
      view.guarded = false;
      view.unproven = std::string(kNoAnswer);
      return view;
    }
    read_as(view, *exec);
    view.expected = exec->text;
    view.home = exec->home;
    view.git_variables = exec->git_variables;
    if (auto why = unproven_identity(*exec)) {
      view.unproven = std::move(why);
      return view;
    }
    const std::vector<std::string> unread =
        policy::unread_shell_options(view.dialect, exec->options, exec->flags, false);
    if (!unread.empty()) {
      view.unproven = "the shell that runs the command (" + described(*exec) +
                      ") has options the policy does not read (" + joined(unread) + "); requires approval";
    }
    return view;
  }
  const bool peer = host.protocol == protocol::HostProtocol::Brisle;
  std::optional<ssh::ShellIdentity> seen = sessions.terminal_shell_identity(session_id);
  if (holder) {
    // What the terminal's input goes to now: its login shell, or what runs in front of it.
    const bool login = holder->login_in_foreground();
    view.target_pid = login ? holder->login_pid : holder->pid;
    view.target_program = login ? holder->login_program : holder->program;
    // What the shell said when last asked stands only while that process, with that program,
    // still holds the terminal: a login shell that ran `exec sh` is sh now.
    if (seen && (seen->pid != view.target_pid || seen->program != view.target_program)) seen.reset();
    if (!seen) return holder_view(std::move(view), *holder);
  }
  if (!seen) {
    // Nothing is known of what holds the terminal: the card says so, and it is asked first.
    protocol::TerminalShell t;
    t.relation = "not_known";
    t.asked = false;
    view.terminal = std::move(t);
    return view;
  }
  read_as(view, *seen);
  view.expected = seen->text;
  view.home = seen->home;
  view.git_variables = seen->git_variables;
  view.target_pid = seen->pid;
  view.target_program = seen->program;
  protocol::TerminalShell t;
  t.shell = seen->shell_name();
  t.user = seen->user;
  t.host = seen->host;
  t.pid = std::strtoull(seen->pid.c_str(), nullptr, 10);
  t.program = seen->program;
  // Without an exec channel (a peer's session, or a server that allows one session), the terminal's
  // own shell is the one that answered there first.
  t.relation =
      relation_of(*seen, exec, peer || !exec ? sessions.first_terminal_shell_identity(session_id) : std::nullopt);
  t.unread_options = policy::unread_shell_options(view.dialect, seen->options, seen->flags, true);
  // Without a look from outside, this is what the shell said when last asked.
  t.checked = holder.has_value();
  view.unproven = unproven_identity(*seen);
  if (!view.unproven) view.unproven = terminal_unproven(t, described(*seen));
  view.terminal = std::move(t);
  return view;
}

}  // namespace quarrin::mcp
