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
