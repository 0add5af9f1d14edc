#pragma once
// The daemon's error type: every way the start of quarrin-core can fail, with the texts the
// process writes to standard error ("quarrin-core: <text>").
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "quarrin/base/person_text.hpp"

namespace quarrin::daemon {

class DaemonError : public std::runtime_error {
 public:
  enum class Kind { AlreadyRunning, InvalidConfig, Io, Storage, Ssh, Mcp, Serialization };

  static DaemonError already_running(const std::filesystem::path& lock_path, std::optional<std::uint32_t> pid);
  static DaemonError invalid_config(std::string text);
  // "I/O error: <system text>", with " (<subject>)" when a path or address is named.
  static DaemonError io(std::error_code error, const std::string& subject = {});
  static DaemonError io_errno(int err, const std::filesystem::path& subject = {}) {
    return io(std::error_code(err, std::generic_category()), subject.string());
  }
  static DaemonError io_text(std::string text);
  static DaemonError storage(std::string error_text);
  static DaemonError ssh(std::string error_text);
  static DaemonError mcp(std::string error_text);
  static DaemonError serialization(std::string error_text);

  Kind kind() const noexcept { return kind_; }
  // What went wrong without the kind's prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  DaemonError(Kind kind, std::string text, std::string detail)
      : std::runtime_error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The system's text for an error number as the daemon shows it ("Address already in use").
std::string os_error_text(int err);

// Why the daemon could not start, for the person, in both forms: the sentence it writes to its
// standard error, a full disk named as that first (the person can free it), the kinds' words in
// Chinese where they have them. What the window shows when its daemon ends before it serves.
text::PersonText start_failure_reason(const std::exception& error);

}  // namespace quarrin::daemon
