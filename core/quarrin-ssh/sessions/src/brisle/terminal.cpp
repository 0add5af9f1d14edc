// A peer session's snapshot, typed input, AI flags, takeover, signals, resize, AI commands and
// the keep-alive probe.
#include <fmt/format.h>

#include <algorithm>

#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/brisle_session.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/shell_identity.hpp"
#include "quarrin/ssh/exec.hpp"
#include "quarrin/ssh/text.hpp"
#include "session/session_internal.hpp"

namespace quarrin::ssh {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeDeadline = 4s;

std::optional<std::string> trimmed_badge(const nlohmann::json& extra) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find("external_badge");
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  std::string_view text = trim_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

rt::awaitable<void> write_interrupt(std::shared_ptr<ExternalPtyWriter> writer) {
  try {
    // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
    auto writing = writer->write_input(std::vector<std::uint8_t>(1, 0x03));
    (void)co_await rt::timeout(2s, std::move(writing));
  } catch (const std::exception&) {
    // The command has failed already; the interrupt is a courtesy to the shell.
  }
}

rt::awaitable<void> type_line(std::shared_ptr<ExternalPtyWriter> writer, std::string line) {
  auto typing = writer->write_input(bytes_of(line));
  co_await std::move(typing);
}

}  // namespace

protocol::SessionInfo BrisleManagedSession::session_info() const {
  const protocol::Host h = host();
  std::optional<std::string> badge;
  {
    std::shared_lock lock(active_mu_);
    if (active_ && !active_->badge.empty()) badge = active_->badge;
  }
  protocol::SessionInfo info = info_from_state(h);
  info.host_addr = h.hostname;
  info.external_badge = badge ? std::move(badge) : trimmed_badge(h.extra);
  return info;
}

protocol::Host BrisleManagedSession::host() const {
  std::shared_lock lock(host_mu_);
  return host_;
}

void BrisleManagedSession::update_host(protocol::Host host) {
  std::unique_lock lock(host_mu_);
  host_ = std::move(host);
}

std::tuple<std::shared_ptr<ExternalPtyWriter>, std::string, std::string>
BrisleManagedSession::current_writer_with_shell() const {
  std::shared_lock lock(active_mu_);
  if (!active_) throw SshException(SshError::disconnected(fmt::format("session {} is not connected", session_id_)));
  if (closed_.load() || active_->generation != connect_generation_.load())
    throw SshException(SshError::disconnected(fmt::format("session {} connection generation superseded", session_id_)));
  return {active_->writer, active_->shell, active_->os};
}

std::shared_ptr<ExternalPtyWriter> BrisleManagedSession::current_writer() const {
  return std::get<0>(current_writer_with_shell());
}

std::optional<std::pair<std::string, std::string>> BrisleManagedSession::shell_labels() const {
  std::shared_lock lock(active_mu_);
  if (!active_ || closed_.load() || active_->generation != connect_generation_.load()) return std::nullopt;
  return std::make_pair(active_->shell, active_->os);
}

rt::awaitable<void> BrisleManagedSession::send_pty_input(std::string_view bytes) {
  record_human_input();
  auto writer = current_writer();
  auto writing = writer->write_input(bytes_of(bytes));
  co_await std::move(writing);
}

void BrisleManagedSession::takeover() {
  {
    std::unique_lock lock(runtime_mu_);
    runtime_.ai_paused = true;
    runtime_.active_command.reset();
  }
  record_human_input();
  trigger_active_cancel();
  std::shared_ptr<ExternalPtyWriter> writer;
  try {
    writer = current_writer();
  } catch (const SshException&) {
    // No open terminal: nothing to interrupt.
  }
  if (writer) {
    if (auto ex = detail::runtime_executor()) rt::spawn(*ex, write_interrupt(std::move(writer))).detach();
  }
  protocol::McpActivityEvent activity;
  activity.session_id = session_id_;
  activity.active = false;
  activity.paused = true;
  event_bus_.send_control(std::move(activity));
}

rt::awaitable<void> BrisleManagedSession::send_signal(protocol::SshSignal) {
  trigger_active_cancel();
  auto writer = current_writer();
  auto writing = writer->write_input(std::vector<std::uint8_t>(1, 0x03));
  co_await std::move(writing);
}

rt::awaitable<void> BrisleManagedSession::resize(std::uint16_t cols, std::uint16_t rows) {
  const auto [kept_cols, kept_rows] = keep_terminal_size(cols, rows);
  std::shared_ptr<ExternalPtyWriter> writer;
  try {
    writer = current_writer();
  } catch (const SshException&) {
    co_return;  // kept for the next connection
  }
  co_await writer->resize(kept_cols, kept_rows);
}

rt::awaitable<protocol::ExecCommandResult> BrisleManagedSession::exec_command(std::string command,
                                                                              std::uint64_t timeout_secs,
                                                                              std::uint64_t max_bytes,
                                                                              std::optional<std::string> mirror) {
  const auto self = shared_from_this();
  auto open = [this, &command](const std::string& id) {
    auto [writer, shell, os] = current_writer_with_shell();
    auto type = [writer](std::string line) { return type_line(writer, std::move(line)); };
    return CommandTerminal{build_brisle_pty_sentinel_command(command, id, shell, os), std::move(type),
                           [writer] { return write_interrupt(writer); }};
  };
  auto running = run_marked_command("Brisle PTY", std::move(mirror), timeout_secs, max_bytes, open);
  co_return co_await std::move(running);
}

rt::awaitable<GuardedRun> BrisleManagedSession::exec_guarded(std::string command, std::string expected,
                                                             std::uint64_t timeout_secs, std::uint64_t max_bytes,
                                                             std::optional<std::string> mirror) {
  const auto self = shared_from_this();
  std::optional<StreamingPtySentinelCapture::ShellAnswer> answer;
  bool asked = false;
  auto open = [this, &command, &expected, &asked](const std::string& id) {
    auto [writer, shell, os] = current_writer_with_shell();
    auto type = [writer](std::string line) { return type_line(writer, std::move(line)); };
    // Only a POSIX shell can be asked; the others' lines are their own forms.
    asked = !is_non_posix_shell_label(os, shell);
    std::string line = asked ? make_pty_sentinel_command(command, id, expected)
                             : build_brisle_pty_sentinel_command(command, id, shell, os);
    return CommandTerminal{std::move(line), std::move(type), [writer] { return write_interrupt(writer); }};
  };
  auto running = run_marked_command("Brisle PTY", std::move(mirror), timeout_secs, max_bytes, open, &answer);
  protocol::ExecCommandResult result = co_await std::move(running);
  GuardedRun out;
  if (!asked) {
    out.result = std::move(result);
  } else if (answer) {
    out.shell = parse_shell_identity(answer->identity);
    if (answer->ran) {
      out.result = std::move(result);
      out.exports = std::move(answer->exports);
    }
  }
  co_return out;
}

rt::awaitable<bool> BrisleManagedSession::probe_alive(std::shared_ptr<BrisleManagedSession> session) {
  std::uint64_t generation = 0;
  {
    std::shared_lock active_lock(session->active_mu_);
    std::shared_lock lock(session->runtime_mu_);
    if (session->closed_.load() || session->runtime_.state != SessionState::Connected || !session->active_ ||
        session->active_->generation != session->connect_generation_.load())
      co_return false;
    generation = session->active_->generation;
  }
  std::optional<bool> answer;
  try {
    auto probing = session->backend_->probe_host(session->host());
    answer = co_await rt::timeout(kProbeDeadline, std::move(probing));
  } catch (const SshException&) {
  }
  if (answer && *answer) co_return true;
  session->transition_disconnected_if_current(
      generation, text::both("Brisle P2P session keepalive failed", "Brisle P2P 会话保活失败"));
  co_return false;
}

}  // namespace quarrin::ssh
