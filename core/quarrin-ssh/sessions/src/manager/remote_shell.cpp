// Each SSH session's login shell, learned once from the remote side: the policy rates commands
// by the rules of the shell that will run them.
#include <map>
#include <mutex>

#include "quarrin/base/text.hpp"
#include "quarrin/ssh/brisle_session.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/shell_identity.hpp"
#include "quarrin/ssh/terminal_holder.hpp"

namespace quarrin::ssh {

struct RemoteShells {
  std::mutex mu;
  std::map<std::uint32_t, RemoteShell> known;
  std::map<std::uint32_t, ShellIdentity> terminals;        // what each terminal's shell last said
  std::map<std::uint32_t, ShellIdentity> first_terminals;  // and the first time
  std::map<std::uint32_t, std::string> login_programs;     // the terminal's login shell's, last read
};

std::string remote_shell_identity_probe() {
  return shell_identity_script(false) +
         R"q(; \printf '%s,un=%s,hn=%s\n' "$__qn_i" "$(\id -un 2>/dev/null)" "$(\uname -n 2>/dev/null)")q";
}

RemoteShell remote_shell_from_identity(std::string_view output, int exit_code) {
  if (exit_code != 0) return {};
  // The answer is the last line: start-up files may print before it.
  std::string_view text = text::trim(output);
  if (const auto nl = text.rfind('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  std::optional<ShellIdentity> id = parse_shell_identity(text);
  if (!id) return {};
  RemoteShell shell;
  shell.kind = id->kind == ShellIdentity::Kind::Zsh ? RemoteShellKind::Zsh : RemoteShellKind::Posix;
  shell.name = std::string(id->kind_name());
  shell.identity = std::move(id);
  return shell;
}

std::shared_ptr<RemoteShells> make_remote_shells() { return std::make_shared<RemoteShells>(); }

RemoteShell remote_shell_from_probe(std::string_view output, int exit_code) {
  if (exit_code != 0) return {};
  const std::string_view answer = text::trim(output);
  // cmd leaves the variable as written; PowerShell has no such variable and prints nothing (a
  // POSIX server's sshd always sets it).
  if (answer == "$SHELL") return {RemoteShellKind::NonPosix, "cmd"};
  if (answer.empty()) return {RemoteShellKind::NonPosix, "powershell"};
  // One line, an absolute path: anything else is not an answer to trust.
  if (answer.find_first_of("\r\n") != std::string_view::npos || answer[0] != '/') return {};
  std::string name(answer.substr(answer.rfind('/') + 1));
  name.erase(0, std::min(name.find_first_not_of('-'), name.size()));
  static constexpr std::string_view kPosix[] = {"sh",   "bash", "rbash", "dash", "ash",  "ksh",     "ksh93",
                                                "mksh", "lksh", "pdksh", "yash", "posh", "busybox", "hush"};
  for (std::string_view p : kPosix) {
    if (name == p) return {RemoteShellKind::Posix, name};
  }
  if (name == "zsh") return {RemoteShellKind::Zsh, name};
  // fish, csh, tcsh, pwsh, nushell, xonsh, elvish, ... and names never seen: not POSIX.
  return {RemoteShellKind::NonPosix, name};
}

RemoteShell SessionManager::remote_shell(std::uint32_t session_id) const {
  std::optional<ManagedSession> entry;
  try {
    entry = get_session(session_id);
  } catch (const SshException&) {
    return {};
  }
  if (auto peer = entry->brisle()) {
    const auto labels = peer->shell_labels();
    if (!labels) return {RemoteShellKind::NonPosix, {}};
    std::string name = text::ascii_lower(text::trim(labels->first));
    if (const auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
    name.erase(0, std::min(name.find_first_not_of('-'), name.size()));
    if (is_non_posix_shell_label(labels->second, labels->first)) return {RemoteShellKind::NonPosix, name};
    return {name == "zsh" ? RemoteShellKind::Zsh : RemoteShellKind::Posix, name};
  }
  std::lock_guard lock(shells_->mu);
  const auto it = shells_->known.find(session_id);
  return it == shells_->known.end() ? RemoteShell{} : it->second;
}

rt::awaitable<RemoteShell> SessionManager::learn_remote_shell(std::uint32_t session_id, std::chrono::seconds limit) {
  RemoteShell shell = remote_shell(session_id);
  if (shell.kind != RemoteShellKind::Unknown) co_return shell;
  std::optional<ManagedSession> entry;
  try {
    entry = get_session(session_id);
  } catch (const SshException&) {
    co_return shell;
  }
  if (!entry->is_ssh()) co_return shell;
  try {
    const auto seconds = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(limit.count(), 1));
    // What runs says what it is; only a shell that cannot say (not POSIX) is known by $SHELL.
    auto asking = exec_command(session_id, remote_shell_identity_probe(), protocol::ExecMode::Exec, seconds, 4096);
    protocol::ExecCommandResult probe = co_await std::move(asking);
    shell = remote_shell_from_identity(probe.stdout_text, probe.exit_code.value_or(-1));
    if (shell.kind == RemoteShellKind::Unknown) {
      probe =
          co_await exec_command(session_id, std::string(kRemoteShellProbe), protocol::ExecMode::Exec, seconds, 4096);
      shell = remote_shell_from_probe(probe.stdout_text, probe.exit_code.value_or(-1));
      // A shell that calls itself POSIX but did not answer as one is no shell the policy knows.
      if (shell.kind != RemoteShellKind::NonPosix) shell = RemoteShell{};
    }
  } catch (const std::exception&) {
    co_return RemoteShell{};
  }
  if (shell.kind != RemoteShellKind::Unknown) {
    std::lock_guard lock(shells_->mu);
    shells_->known[session_id] = shell;
  }
  co_return shell;
}

std::optional<ShellIdentity> SessionManager::terminal_shell(std::uint32_t session_id) const {
  std::lock_guard lock(shells_->mu);
  const auto it = shells_->terminals.find(session_id);
  if (it == shells_->terminals.end()) return std::nullopt;
  return it->second;
}

std::optional<ShellIdentity> SessionManager::first_terminal_shell(std::uint32_t session_id) const {
  std::lock_guard lock(shells_->mu);
  const auto it = shells_->first_terminals.find(session_id);
  if (it == shells_->first_terminals.end()) return std::nullopt;
  return it->second;
}

rt::awaitable<std::optional<TerminalHolder>> SessionManager::terminal_holder(std::uint32_t session_id,
                                                                             std::chrono::seconds limit) {
  std::optional<ManagedSession> entry;
  try {
    entry = get_session(session_id);
  } catch (const SshException&) {
    co_return std::nullopt;
  }
  // A peer session has no exec channel beside its terminal.
  if (!entry->is_ssh()) co_return std::nullopt;
  std::optional<TerminalHolder> holder;
  try {
    const auto seconds = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(limit.count(), 1));
    // The login shell's program as last read is compared rather than read again.
    std::string known;
    {
      std::lock_guard lock(shells_->mu);
      if (const auto it = shells_->login_programs.find(session_id); it != shells_->login_programs.end())
        known = it->second;
    }
    auto asking = exec_command(session_id, terminal_holder_command(known), protocol::ExecMode::Exec, seconds, 4096);
    const protocol::ExecCommandResult answer = co_await std::move(asking);
    if (answer.exit_code == 0) holder = parse_terminal_holder(answer.stdout_text);
    if (holder && !holder->login_program.empty()) {
      std::lock_guard lock(shells_->mu);
      shells_->login_programs[session_id] = holder->login_program;
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return holder;
}

rt::awaitable<GuardedRun> SessionManager::exec_guarded(std::uint32_t session_id, std::string command,
                                                       protocol::ExecMode mode, std::string expected,
                                                       std::uint64_t timeout_sec, std::size_t max_bytes,
                                                       std::optional<std::string> mirror) {
  const ManagedSession entry = get_session(session_id);
  GuardedRun run;
  bool terminal = mode == protocol::ExecMode::Pty;
  if (auto peer = entry.brisle()) {
    terminal = true;  // a peer's commands all run in its terminal
    auto typed = peer->exec_guarded(std::move(command), std::move(expected), timeout_sec, max_bytes, std::move(mirror));
    run = co_await std::move(typed);
  } else {
    auto running = entry.ssh()->exec_guarded(std::move(command), mode, std::move(expected), timeout_sec, max_bytes,
                                             std::move(mirror));
    run = co_await std::move(running);
  }
  if (!run.shell) co_return run;
  std::lock_guard lock(shells_->mu);
  if (terminal) {
    shells_->first_terminals.emplace(session_id, *run.shell);
    ShellIdentity& kept = shells_->terminals[session_id];
    // Who and where are said only when the shell is not the one expected: kept from then.
    const bool same = kept.text == run.shell->text;
    const std::string user = kept.user, host = kept.host;
    kept = *run.shell;
    if (same && kept.user.empty()) {
      kept.user = user;
      kept.host = host;
    }
  } else if (!run.result) {
    // The exec channels' shell is no longer what it was learned as (a start-up file changed).
    RemoteShell& known = shells_->known[session_id];
    known.kind = run.shell->kind == ShellIdentity::Kind::Zsh ? RemoteShellKind::Zsh : RemoteShellKind::Posix;
    known.name = std::string(run.shell->kind_name());
    known.identity = run.shell;
  }
  co_return run;
}

}  // namespace quarrin::ssh
