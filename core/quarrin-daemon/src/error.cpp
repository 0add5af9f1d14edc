/*
 * Builds the daemon's errors by kind and turns a start-up failure into a reason a person can read,
 * in English and Chinese where both are known. Each factory stores the full English message and,
 * apart from it, the bare detail without the prefix. start_failure_reason keeps the English as it
 * is and joins the detail to a Chinese prefix chosen by kind, so a detail that carried its own
 * prefix would show it twice.
 */
#include "quarrin/daemon/error.hpp"

#include <cerrno>
#include <cstring>

namespace quarrin::daemon {

// start_failure_reason searches messages for exactly these words, so an errno text worded by other
// means could miss its full-disk test.
std::string os_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The pid is left out when it is not known. With lock path /d/lock and pid 42 the detail reads
// "lock: /d/lock, pid: 42".
DaemonError DaemonError::already_running(const std::filesystem::path& lock_path, std::optional<std::uint32_t> pid) {
  std::string detail = "lock: " + lock_path.string();
  if (pid) detail += ", pid: " + std::to_string(*pid);
  return {Kind::AlreadyRunning,
          "another quarrin-core instance is already running for this data directory (" + detail + ")", detail};
}

DaemonError DaemonError::invalid_config(std::string text) {
  return {Kind::InvalidConfig, "invalid configuration: " + text, text};
}

// Values of the generic and system categories are errno numbers here and share os_error_text;
// another category numbers its errors its own way and must word them itself. ENOSPC with subject
// "/d/x" gives the system's full-disk text followed by " (/d/x)".
DaemonError DaemonError::io(std::error_code error, const std::string& subject) {
  std::string text = error.category() == std::generic_category() || error.category() == std::system_category()
                         ? os_error_text(error.value())
                         : error.message();
  if (!subject.empty()) text += " (" + subject + ")";
  return io_text(std::move(text));
}

DaemonError DaemonError::io_text(std::string text) { return {Kind::Io, "I/O error: " + text, text}; }
DaemonError DaemonError::storage(std::string error_text) {
  return {Kind::Storage, "storage error: " + error_text, error_text};
}
DaemonError DaemonError::ssh(std::string error_text) {
  return {Kind::Ssh, "SSH engine error: " + error_text, error_text};
}
DaemonError DaemonError::mcp(std::string error_text) {
  return {Kind::Mcp, "MCP engine error: " + error_text, error_text};
}
DaemonError DaemonError::serialization(std::string error_text) {
  return {Kind::Serialization, "serialization error: " + error_text, error_text};
}

// The full-disk test comes before the kind is looked at and works on the text alone, so it also
// covers exceptions that are not DaemonError.
text::PersonText start_failure_reason(const std::exception& error) {
  const std::string said = error.what();
  // The system's and SQLite's words for a full disk or a spent quota, wherever the daemon met it
  // (its lock, its store, its keys, its logs).
  const bool full = said.find(os_error_text(ENOSPC)) != std::string::npos ||
                    said.find(os_error_text(EDQUOT)) != std::string::npos ||
                    said.find("database or disk is full") != std::string::npos;
  if (full)
    return text::both("the disk that holds Quarrin's data is full (" + said + ")",
                      "存放 Quarrin 数据的磁盘已满（" + said + "）");
  const auto* daemon = dynamic_cast<const DaemonError*>(&error);
  // Any other exception has no kind or detail to translate, so its own text is used alone.
  if (!daemon) return text::PersonText(said);
  const std::string& detail = daemon->detail();
  switch (daemon->kind()) {
    case DaemonError::Kind::AlreadyRunning:
      return text::both(said, "此数据目录已有另一个 quarrin-core 在运行（" + detail + "）");
    case DaemonError::Kind::InvalidConfig: return text::both(said, "配置无效：" + detail);
    case DaemonError::Kind::Io: return text::both(said, "I/O 错误：" + detail);
    case DaemonError::Kind::Storage: return text::both(said, "存储错误：" + detail);
    case DaemonError::Kind::Ssh: return text::both(said, "SSH 引擎错误：" + detail);
    case DaemonError::Kind::Mcp: return text::both(said, "MCP 引擎错误：" + detail);
    case DaemonError::Kind::Serialization: return text::both(said, "序列化错误：" + detail);
  }
  // Reached only when the kind matches no case above, such as one added without its Chinese
  // wording.
  return text::PersonText(said);
}

}  // namespace quarrin::daemon
