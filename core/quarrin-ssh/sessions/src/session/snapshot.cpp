// The session's snapshot, its terminal text and the AI-agent flags.
#include <fmt/format.h>

#include <algorithm>

#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"

namespace quarrin::ssh {
namespace {

std::optional<std::string> external_badge(const nlohmann::json& extra) {
  if (!extra.is_object()) return std::nullopt;
  auto it = extra.find("external_badge");
  if (it == extra.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

protocol::SessionInfo SshSession::session_info() const {
  protocol::Host host;
  {
    std::shared_lock lock(host_config_mu_);
    host = host_config_.host;
  }
  SessionRuntimeState rt_state;
  {
    std::shared_lock lock(runtime_mu_);
    rt_state = runtime_;
  }
  protocol::SessionInfo info;
  info.session_id = session_id_;
  info.session_uuid = session_uuid_;
  info.host_id = host.id;
  info.host_name = host.name;
  info.host_env = host.env;
  info.protocol = host.protocol;
  info.host_addr = fmt::format("{}@{}:{}", host.username, host.hostname, host.port);
  info.is_ephemeral = host.id.starts_with("__ephemeral_");
  info.external_badge = external_badge(host.extra);
  info.state = rt_state.state;
  info.cwd = std::move(rt_state.cwd);
  info.busy = rt_state.busy;
  info.ai_attached = rt_state.ai_attached;
  info.ai_paused = rt_state.ai_paused;
  info.owner = rt_state.owner;
  info.active_client_name = std::move(rt_state.active_client_name);
  info.active_command = std::move(rt_state.active_command);
  info.created_at_ms = rt_state.created_at_ms;
  info.stage = std::move(rt_state.stage);
  info.stage_detail = std::move(rt_state.stage_detail);
  info.error_code = std::move(rt_state.error_code);
  info.error_message = std::move(rt_state.error_message);
  info.attempt = rt_state.attempt;
  info.max_attempts = rt_state.max_attempts;
  info.state_seq = rt_state.state_seq;
  return info;
}

std::string SshSession::read_scrollback(std::size_t lines) const {
  std::string raw;
  {
    std::lock_guard lock(scrollback_mu_);
    raw = scrollback_.read_raw_lines(lines);
  }
  return strip_ansi(raw);
}

SessionOwner SshSession::owner() const {
  std::shared_lock lock(runtime_mu_);
  return runtime_.owner;
}

void SshSession::set_ai_paused(bool paused) {
  protocol::McpActivityEvent event;
  event.session_id = session_id_;
  event.paused = paused;
  {
    std::unique_lock lock(runtime_mu_);
    runtime_.ai_paused = paused;
    event.active = runtime_.ai_attached;
    event.client_name = runtime_.active_client_name;
    event.command = runtime_.active_command;
  }
  event_bus_.send_control(event);
}

void SshSession::set_mcp_activity(bool active, std::optional<std::string> client_name,
                                  std::optional<std::string> tool_name, std::optional<std::string> command) {
  protocol::McpActivityEvent event;
  event.session_id = session_id_;
  event.active = active;
  {
    std::unique_lock lock(runtime_mu_);
    runtime_.ai_attached = active;
    if (active) {
      runtime_.active_client_name = client_name;
      runtime_.active_command = command;
    } else {
      runtime_.active_client_name.reset();
      runtime_.active_command.reset();
    }
    event.paused = runtime_.ai_paused;
  }
  event.client_name = std::move(client_name);
  event.tool_name = std::move(tool_name);
  event.command = std::move(command);
  event_bus_.send_control(event);
}

std::uint64_t SshSession::elapsed_ms() const noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - created_instant_).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void SshSession::record_human_input() noexcept {
  last_human_input_ms_.store(std::min<std::uint64_t>(elapsed_ms(), UINT64_MAX - 1) + 1);
}

void SshSession::update_host_config(protocol::Host host, std::vector<protocol::Host> chain) {
  {
    std::unique_lock lock(host_config_mu_);
    host_config_.host = std::move(host);
    if (!chain.empty()) host_config_.jump_chain = std::move(chain);
  }
  cancel_and_rotate_bulk_token();
  std::lock_guard lock(sftp_mu_);
  bulk_sftp_.fallback_generation.reset();
}

SessionHostConfig SshSession::host_config() const {
  std::shared_lock lock(host_config_mu_);
  return host_config_;
}

}  // namespace quarrin::ssh
