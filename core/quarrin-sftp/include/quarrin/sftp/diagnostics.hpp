#pragma once
// Why an SFTP subsystem did not come up, in one line a user can act on: what the remote side
// printed, how it ended, and which server setting to check. Pure: the client records what the
// channel delivered during the handshake and asks for the text when the start failed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::sftp {

// What one open attempt saw on its channel before the SFTP handshake finished. The buffers are
// bounded so that a chatty remote shell cannot grow memory.
struct HandshakeDiagnostics {
  static constexpr std::size_t kStdoutCap = 512;
  static constexpr std::size_t kStderrCap = 2048;

  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<std::string> exit_signal;  // "<name>" or "<name>: <message>"
  std::optional<std::uint32_t> exit_status;
  bool subsystem_rejected = false;
  bool eof_seen = false;
  bool closed_seen = false;

  // Append up to the cap; the excess is dropped silently.
  void record_stdout(std::string_view chunk);
  void record_stderr(std::string_view chunk);
  // `name` as the channel message gives it (without "SIG"); the message is trimmed.
  void record_exit_signal(std::string_view name, std::string_view message);

  // The user-facing text for a start that failed for `reason` (the SFTP layer's error text).
  std::string format_error(std::string_view reason) const;
};

// A signal name for display: the known SSH names as they are ("TERM"), any other as
// Custom("<name>").
std::string signal_display_name(std::string_view ssh_name);

// True when `bytes` could be the start of an SFTP VERSION packet: at least 5 bytes, a length in
// 5..262144, type 2, and a version in 1..6 when the version field is there.
bool looks_like_version_packet(std::string_view bytes);

// A printable one-line preview of remote output: decoded as UTF-8 (invalid sequences
// replaced), terminal escapes removed, leading separators dropped, every later run of control
// characters and white space shown as one space, at most `limit` characters, "..." appended
// when something was cut off.
std::string sanitize_diagnostic_preview(std::string_view bytes, std::size_t limit);

}  // namespace quarrin::sftp
