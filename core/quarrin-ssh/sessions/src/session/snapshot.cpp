// The session's snapshot, its terminal text and the AI-agent flags.
#include <fmt/format.h>

#include <algorithm>

#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/text.hpp"

namespace quarrin::ssh {
namespace {

// Builds the snapshot of an SSH session and reads or replaces its host configuration. A snapshot
// joins the shared state from info_from_state with the address and badge that come from the host,
// whose copy is taken under host_config_mu_ first, so that lock is never held together with
// runtime_mu_ here. A badge that is missing, not a string or blank gives none.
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
  protocol::SessionInfo info = info_from_state(host);
  info.host_addr = fmt::format("{}@{}:{}", host.username, host.hostname, host.port);
  info.external_badge = external_badge(host.extra);
  return info;
}

void SshSession::update_host_config(protocol::Host host, std::vector<protocol::Host> chain) {
  {
    std::unique_lock lock(host_config_mu_);
    host_config_.host = std::move(host);
    // An empty chain keeps the stored jump hosts.
    if (!chain.empty()) host_config_.jump_chain = std::move(chain);
  }
  // Bulk work begun under the old configuration is cancelled after host_config_mu_ is released.
  cancel_and_rotate_bulk_token();
  std::lock_guard lock(sftp_mu_);
  bulk_sftp_.fallback_generation.reset();
}

SessionHostConfig SshSession::host_config() const {
  std::shared_lock lock(host_config_mu_);
  return host_config_;
}

}  // namespace quarrin::ssh
