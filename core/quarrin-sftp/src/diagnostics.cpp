/*
 * Collects what a server sent while an SFTP handshake was under way and turns it into one error
 * text. The record functions fill byte buffers up to a cap and note an exit signal; format_error()
 * then reads that state, without changing it, and returns the text of the first case that fits.
 * Raw bytes reach the text only through sanitize_diagnostic_preview(), while
 * looks_like_version_packet() decides whether stdout counts as SFTP or as stray shell output.
 */
#include "quarrin/sftp/diagnostics.hpp"

#include <array>

#include <fmt/format.h>

#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/ssh/text.hpp"

namespace quarrin::sftp {
namespace {

constexpr std::size_t kPreviewLimit = 220;
constexpr std::string_view kCheckSubsystem = "(check 'Subsystem sftp' in /etc/ssh/sshd_config)";

void append_capped(std::string& buf, std::string_view chunk, std::size_t cap) {
  // A full buffer drops later chunks, so the start of the stream is what stays. The return also
  // keeps `cap - buf.size()` from wrapping: with a cap of 10 and 8 bytes held, a chunk of 5 adds
  // 2.
  if (buf.size() >= cap) return;
  buf.append(chunk.substr(0, cap - buf.size()));
}

// Reads a big-endian number; the caller makes sure that four bytes exist from `at`. The unsigned
// cast keeps bytes from 0x80 up from being sign-extended.
std::uint32_t be32(std::string_view s, std::size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

// Drops trailing white space (the preview's separators are single spaces by then).
void trim_end(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

void HandshakeDiagnostics::record_stdout(std::string_view chunk) { append_capped(stdout_bytes, chunk, kStdoutCap); }

void HandshakeDiagnostics::record_stderr(std::string_view chunk) { append_capped(stderr_bytes, chunk, kStderrCap); }

void HandshakeDiagnostics::record_exit_signal(std::string_view name, std::string_view message) {
  std::string shown = signal_display_name(name);
  const std::string_view m = text::trim(message);
  if (!m.empty()) shown = fmt::format("{}: {}", shown, m);
  exit_signal = std::move(shown);
}

std::string HandshakeDiagnostics::format_error(std::string_view reason) const {
  // Later tests use this preview and not stderr_bytes, so stderr made up of white space alone
  // counts as none.
  const std::string e = sanitize_diagnostic_preview(stderr_bytes, kPreviewLimit);
  std::string d;
  // An exit status wins over a signal when both are set.
  if (exit_status) {
    d = fmt::format(" (exit {})", *exit_status);
  } else if (exit_signal) {
    d = fmt::format(" (signal {})", *exit_signal);
  }

  if (subsystem_rejected) {
    std::string out = "remote server rejected the SFTP subsystem request" + d;
    if (!e.empty()) out += ": " + e;
    return out + " " + std::string(kCheckSubsystem);
  }
  // Runs before the stderr and exit cases, because stray shell output explains the failure better
  // than the exit that follows it.
  if (!stdout_bytes.empty() && !looks_like_version_packet(stdout_bytes)) {
    const std::string p = sanitize_diagnostic_preview(stdout_bytes, kPreviewLimit);
    std::string out =
        p.empty()
            ? std::string("SFTP handshake failed: received invalid non-SFTP data before SFTP version banner")
            : fmt::format("SFTP handshake failed: received unexpected non-SFTP output from remote shell (\"{}\")", p);
    if (!e.empty()) out += "; stderr: " + e;
    return out +
           " \u2014 ensure ~/.bashrc or /etc/bashrc produces no stdout for non-interactive SSH sessions, or configure "
           "'Subsystem sftp internal-sftp'";
  }
  if (!e.empty()) return fmt::format("SFTP subsystem failed during handshake{}: {} {}", d, e, kCheckSubsystem);
  if (exit_status) {
    return fmt::format(
        "SFTP subsystem exited during handshake (exit {}) \u2014 check 'Subsystem sftp' in /etc/ssh/sshd_config",
        *exit_status);
  }
  if (exit_signal) {
    return fmt::format(
        "SFTP subsystem terminated during handshake (signal {}) \u2014 check 'Subsystem sftp' in /etc/ssh/sshd_config",
        *exit_signal);
  }
  if (eof_seen || closed_seen) {
    // Stdout that is not empty here has passed looks_like_version_packet(), or the branch above
    // would have returned.
    if (!stdout_bytes.empty())
      return fmt::format("SFTP handshake failed: remote channel closed unexpectedly ({})", reason);
    return "SFTP subsystem closed the channel before completing handshake (check 'Subsystem sftp' in "
           "/etc/ssh/sshd_config and remote shell configuration)";
  }
  // The text await_reply() is documented to fail with.
  if (text::iequals_ascii(reason, "sender dropped")) {
    return "SFTP handshake failed: remote SFTP channel closed unexpectedly " + std::string(kCheckSubsystem);
  }
  return fmt::format("SFTP handshake failed: {}", reason);
}

// Matches the exact spelling without a "SIG" prefix; any other name is wrapped, so USR2 becomes
// Custom("USR2").
std::string signal_display_name(std::string_view ssh_name) {
  static constexpr std::array<std::string_view, 12> kKnown{"ABRT", "ALRM", "FPE",  "HUP",  "ILL",  "INT",
                                                           "KILL", "PIPE", "QUIT", "SEGV", "TERM", "USR1"};
  for (auto k : kKnown)
    if (k == ssh_name) return std::string(k);
  return fmt::format("Custom(\"{}\")", ssh_name);
}

// The largest length field a server's first packet may state to count as one.
constexpr std::uint32_t kLargestVersionPacket = 256 * 1024;

bool looks_like_version_packet(std::string_view bytes) {
  if (bytes.size() < 5) return false;
  const std::uint32_t len = be32(bytes, 0);
  // The length leaves out its own four bytes, so 5 is the type byte plus the version. Text fails
  // here: "Welc" reads as 1466264675, far above the limit.
  if (len < 5 || len > kLargestVersionPacket) return false;
  if (static_cast<unsigned char>(bytes[4]) != 2) return false;
  // With 5 to 8 bytes the version is still incomplete, and length and type alone decide.
  if (bytes.size() >= 9) {
    const std::uint32_t version = be32(bytes, 5);
    if (version < 1 || version > 6) return false;
  }
  return true;
}

// `limit` counts characters, not bytes, and the "..." comes on top of it. With a limit of 3, "ab
// cd" gives "ab...": the space is the third character, `c` meets the limit, and the trailing space
// is trimmed.
std::string sanitize_diagnostic_preview(std::string_view bytes, std::size_t limit) {
  if (bytes.empty() || limit == 0) return {};
  // Escape sequences must go before the loop, which would turn only the ESC into a space and leave
  // the rest, such as "[31m", as text.
  const std::string clean = ssh::strip_ansi(text::utf8_lossy(bytes));
  std::string out;
  std::size_t emitted = 0;     // characters, the single spaces included
  bool in_separators = false;  // inside a run of separators that already became one space
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t len = 0;
    const char32_t c = text::decode_utf8_at(clean, i, len);
    const bool separator = text::is_unicode_control(c) || text::is_unicode_white_space(c);
    // Leading separators and the rest of a run show nothing.
    if (separator && (emitted == 0 || in_separators)) {
      i += len;
      continue;
    }
    if (emitted == limit) {
      trim_end(out);
      return out + "...";
    }
    if (separator) {
      out.push_back(' ');
      in_separators = true;
    } else {
      out.append(clean, i, len);
      in_separators = false;
    }
    ++emitted;
    i += len;
  }
  trim_end(out);
  return out;
}

}  // namespace quarrin::sftp
