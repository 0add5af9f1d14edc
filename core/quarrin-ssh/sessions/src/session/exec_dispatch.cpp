#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/shell_identity.hpp"

namespace quarrin::ssh {

rt::awaitable<protocol::ExecCommandResult> SshSession::exec_command(std::string command, protocol::ExecMode mode,
                                                                    std::uint64_t timeout_secs, std::uint64_t max_bytes,
                                                                    std::optional<std::string> mirror, bool into_fish) {
  ExecArgs args{std::move(command), timeout_secs, max_bytes, std::move(mirror)};
  args.into_fish = into_fish;
  if (mode == protocol::ExecMode::Pty) co_return co_await run_pty_command(std::move(args));
  co_return co_await run_exec_channel_command(std::move(args));
}

rt::awaitable<GuardedRun> SshSession::exec_guarded(std::string command, protocol::ExecMode mode, std::string expected,
                                                   std::uint64_t timeout_secs, std::uint64_t max_bytes,
                                                   std::optional<std::string> mirror) {
  GuardedRun out;
  if (mode == protocol::ExecMode::Pty) {
    std::optional<StreamingPtySentinelCapture::ShellAnswer> answer;
    ExecArgs args{std::move(command), timeout_secs, max_bytes, std::move(mirror), std::move(expected), &answer};
    auto typing = run_pty_command(std::move(args));
    protocol::ExecCommandResult result = co_await std::move(typing);
    if (answer) {
      out.shell = parse_shell_identity(answer->identity);
      if (answer->ran) {
        out.result = std::move(result);
        out.exports = std::move(answer->exports);
      }
    }
    co_return out;
  }
  const std::string id = make_command_id();
  ExecArgs args{make_guarded_exec_command(command, id, expected), timeout_secs, max_bytes, std::move(mirror)};
  args.guard_id = id;
  ShellExports exports;
  args.exports = &exports;
  auto running = run_exec_channel_command(std::move(args));
  protocol::ExecCommandResult result = co_await std::move(running);
  if (auto refused = exec_guard_refusal(result.stdout_text, id)) {
    out.shell = parse_shell_identity(*refused);
    co_return out;
  }
  out.shell = parse_shell_identity(expected);
  out.result = std::move(result);
  out.exports = std::move(exports);
  co_return out;
}

}  // namespace quarrin::ssh
