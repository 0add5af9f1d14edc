#include "quarrin/daemon/error.hpp"

#include <cstring>

namespace quarrin::daemon {

std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

DaemonError DaemonError::already_running(const std::filesystem::path& lock_path, std::optional<std::uint32_t> pid) {
  std::string text =
      "another quarrin-core instance is already running for this data directory (lock: " + lock_path.string();
  if (pid) text += ", pid: " + std::to_string(*pid);
  text += ")";
  return {Kind::AlreadyRunning, std::move(text)};
}

DaemonError DaemonError::invalid_config(std::string text) {
  return {Kind::InvalidConfig, "invalid configuration: " + text};
}

DaemonError DaemonError::io(std::error_code error, const std::string& subject) {
  std::string text = error.category() == std::generic_category() || error.category() == std::system_category()
                         ? os_error_text(error.value())
                         : error.message();
  if (!subject.empty()) text += " (" + subject + ")";
  return io_text(std::move(text));
}

DaemonError DaemonError::io_text(std::string text) { return {Kind::Io, "I/O error: " + text}; }
DaemonError DaemonError::storage(std::string error_text) { return {Kind::Storage, "storage error: " + error_text}; }
DaemonError DaemonError::ssh(std::string error_text) { return {Kind::Ssh, "SSH engine error: " + error_text}; }
DaemonError DaemonError::mcp(std::string error_text) { return {Kind::Mcp, "MCP engine error: " + error_text}; }
DaemonError DaemonError::serialization(std::string error_text) {
  return {Kind::Serialization, "serialization error: " + error_text};
}

}  // namespace quarrin::daemon
