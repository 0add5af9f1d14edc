// The one-line explanations of a failed SFTP start, rule by rule, and the preview of what the
// remote side printed.
#include <gtest/gtest.h>

#include <string>

#include "quarrin/sftp/diagnostics.hpp"

using namespace quarrin::sftp;

namespace {

// Must stay above kBashrcHint: both strings are built at start-up in order of definition, and the
// hint reads this one.
const std::string kDash = "\u2014";
// Starts with its own space because the expected texts append it directly to a closing parenthesis
// or to the stderr text.
const std::string kBashrcHint =
    " " + kDash +
    " ensure ~/.bashrc or /etc/bashrc produces no stdout for non-interactive SSH sessions, or configure 'Subsystem "
    "sftp internal-sftp'";

TEST(SftpDiagnostics, FailureTextFollowsTheFirstRuleThatApplies) {
  struct Case {
    const char* what;
    HandshakeDiagnostics d;
    std::string reason;
    std::string expected;
  };
  // Builds each row's diagnostics in place from a default object, so a row differs from the
  // defaults only in what its lambda sets.
  auto with = [](auto&& fill) {
    HandshakeDiagnostics d;
    fill(d);
    return d;
  };
  const std::vector<Case> cases{
      {"refused subsystem", with([](auto& d) { d.subsystem_rejected = true; }), "subsystem request rejected",
       "remote server rejected the SFTP subsystem request (check 'Subsystem sftp' in /etc/ssh/sshd_config)"},
      {"refused, with exit status and stderr", with([](auto& d) {
         // Rejection outranks the exit status but does not hide it: status 1 becomes "(exit 1)",
         // and the stderr "no\n" follows as ": no" without its newline.
         d.subsystem_rejected = true;
         d.exit_status = 1;
         d.record_stderr("no\n");
       }),
       "x",
       "remote server rejected the SFTP subsystem request (exit 1): no (check 'Subsystem sftp' in /etc/ssh/sshd_config)"},
      {"greeting on stdout", with([](auto& d) { d.record_stdout("Welcome to host\n"); }), "x",
       "SFTP handshake failed: received unexpected non-SFTP output from remote shell (\"Welcome to host\")" +
           kBashrcHint},
      {"unprintable stdout, stderr", with([](auto& d) {
         // Neither byte is printable, so there is no preview to quote and the wording changes to
         // "invalid non-SFTP data". The stderr text goes between that and the hint.
         d.record_stdout(std::string("\x01\x02", 2));
         d.record_stderr("warn");
       }),
       "x",
       "SFTP handshake failed: received invalid non-SFTP data before SFTP version banner; stderr: warn" + kBashrcHint},
      {"exit 127 and a signal, one stderr line: the status wins", with([](auto& d) {
         // TERM must not show up in the expected text at all. With stderr present the sentence
         // says "failed" and puts the config hint in parentheses; the next row, without stderr,
         // says "exited" and uses a dash.
         d.exit_status = 127;
         d.record_exit_signal("TERM", "");
         d.record_stderr("sh: 1: /usr/lib/sftp: not found\n");
       }),
       "x",
       "SFTP subsystem failed during handshake (exit 127): sh: 1: /usr/lib/sftp: not found (check 'Subsystem sftp' in "
       "/etc/ssh/sshd_config)"},
      {"exit status alone", with([](auto& d) {
         // End of file is seen as well, yet the status is the more specific cause and decides the
         // text.
         d.exit_status = 1;
         d.eof_seen = true;
       }),
       "x",
       "SFTP subsystem exited during handshake (exit 1) " + kDash + " check 'Subsystem sftp' in /etc/ssh/sshd_config"},
      {"signal with message", with([](auto& d) { d.record_exit_signal("KILL", "  killed  "); }), "x",
       "SFTP subsystem terminated during handshake (signal KILL: killed) " + kDash +
           " check 'Subsystem sftp' in /etc/ssh/sshd_config"},
      {"closed right after confirmation", with([](auto& d) { d.closed_seen = true; }), "x",
       "SFTP subsystem closed the channel before completing handshake (check 'Subsystem sftp' in /etc/ssh/sshd_config "
       "and remote shell configuration)"},
      {"closed after a version start", with([](auto& d) {
         // The explicit length keeps the leading NUL bytes, which a plain C string would end at.
         // These five bytes open a version packet, so they don't count as shell output and the
         // text falls through to the closed channel, quoting the reason.
         d.record_stdout(std::string("\0\0\0\x05\x02", 5));
         d.eof_seen = true;
       }),
       "sender dropped", "SFTP handshake failed: remote channel closed unexpectedly (sender dropped)"},
      {"sender dropped in any case", HandshakeDiagnostics{}, "SeNDer DROPPED",
       "SFTP handshake failed: remote SFTP channel closed unexpectedly (check 'Subsystem sftp' in /etc/ssh/sshd_config)"},
      {"a longer reason is not sender dropped", HandshakeDiagnostics{}, "sender dropped twice",
       "SFTP handshake failed: sender dropped twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.format_error(c.reason), c.expected) << c.what;
}

// The buffers keep the earliest bytes and drop the overflow. For stdout, 500 + 100 bytes meet a
// cap of 512, so 12 of the second write survive; 3000 stderr bytes stop at 2048. A signal name
// outside the known set is wrapped in Custom("...").
TEST(SftpDiagnostics, BuffersAreCappedAndSignalsNamed) {
  HandshakeDiagnostics d;
  d.record_stdout(std::string(500, 'a'));
  d.record_stdout(std::string(100, 'b'));
  EXPECT_EQ(d.stdout_bytes, std::string(500, 'a') + std::string(12, 'b'));
  d.record_stderr(std::string(3000, 'e'));
  EXPECT_EQ(d.stderr_bytes.size(), 2048u);
  EXPECT_EQ(signal_display_name("SEGV"), "SEGV");
  EXPECT_EQ(signal_display_name("WINCH"), "Custom(\"WINCH\")");
}

TEST(SftpDiagnostics, VersionPacketShapes) {
  EXPECT_TRUE(looks_like_version_packet(std::string("\0\0\0\x05\x02", 5)));
  // The length field announces 9 bytes but only 5 follow it: a packet still arriving is accepted
  // once its type and version can be read.
  EXPECT_TRUE(looks_like_version_packet(std::string("\0\0\0\x09\x02\0\0\0\x03", 9)));
  EXPECT_FALSE(looks_like_version_packet(std::string("\0\0\0\x09\x02\0\0\0\x07", 9)));  // version 7
  // A type byte and a four-byte version need a length of at least 5.
  EXPECT_FALSE(looks_like_version_packet(std::string("\0\0\0\x04\x02", 5)));            // too short a length
  EXPECT_FALSE(looks_like_version_packet(std::string("\0\0\0\x05\x65", 5)));            // a status packet
  // The length alone is no proof, since the type byte has not arrived.
  EXPECT_FALSE(looks_like_version_packet(std::string("\0\0\0\x05", 4)));
}

TEST(SftpDiagnostics, PreviewIsOnePrintableLine) {
  struct Case {
    std::string input;
    std::size_t limit;
    std::string expected;
  };
  const std::string line300(300, 'x');
  // Escape sequences and control bytes vanish, whitespace runs become one space and the ends are
  // trimmed. The "..." comes on top of the limit, and a lone newline past it is enough to add it.
  // A cut landing on a space drops that space, so "ab cd" at 3 gives "ab...", while a limit of 0
  // gives nothing, not even dots.
  const std::vector<Case> cases{
      {"\x1b[31mword\tsecond\r\n\r\n", 220, "word second"},
      {line300, 220, std::string(220, 'x') + "..."},
      {std::string(220, 'y') + "\n", 220, std::string(220, 'y') + "..."},
      {std::string(220, 'y'), 220, std::string(220, 'y')},
      {"  \n\tlead", 220, "lead"},
      {"a \x01\x02 b", 220, "a b"},
      {"bad \xff byte", 220, "bad \uFFFD byte"},
      {"abc", 0, ""},
      {"", 5, ""},
      {"ab cd", 3, "ab..."},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_diagnostic_preview(c.input, c.limit), c.expected) << c.input;
}

}  // namespace
