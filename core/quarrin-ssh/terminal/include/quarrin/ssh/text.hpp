#pragma once
// Pure text helpers shared by the terminal sessions and the AI command path: working-directory
// reports (OSC 7), escape-sequence removal, line-end conversion, cutting long output in the
// middle, shell-integration marks (OSC 133) and sentinel-wrapped commands. None does I/O;
// none fails on any input (invalid UTF-8 becomes U+FFFD).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::ssh {

// Picks working-directory reports ("ESC ] 7 ; file://host/path" ended by BEL or ESC \) out of
// PTY output, across chunk boundaries. One per session, kept across reconnects.
class Osc7Parser {
 public:
  // Longest unfinished sequence kept for the next chunk; longer ones are dropped.
  static constexpr std::size_t kMaxPending = 4 * 1024;

  // The directories reported in `bytes`, in order.
  std::vector<std::string> feed(std::span<const std::uint8_t> bytes);
  std::vector<std::string> feed(std::string_view bytes) {
    return feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  std::size_t pending_size() const noexcept { return pending_.size(); }

 private:
  std::vector<std::uint8_t> pending_;
};

// "%XX" with two hex digits becomes that byte; any other '%' stays; the result is decoded as
// UTF-8 with U+FFFD for invalid sequences. Leaves no copy of the text in freed memory: a caller
// decoding a secret only has to wipe the result.
std::string percent_decode(std::string_view text);

// Removes CSI, OSC, DCS/SOS/PM/APC strings, charset selections and two-byte escapes, then every
// CR (so CR LF becomes LF). Malformed or unfinished sequences stay in the text.
std::string strip_ansi(std::string_view text);

// Inserts CR before every LF not already preceded by CR.
std::string normalize_crlf(std::string_view text);

// A command's output run apart from the terminal (an exec channel), made plain text to be shown
// in that terminal, chunk by chunk: printable text, tabs and line ends stay (LF and CR LF become
// CR LF); every other control character is written out as `cat -v` writes it (ESC "^[", BS "^H",
// a CR not before an LF "^M", DEL "^?", a C1 control such as U+009B "M-^["), and bytes that are no
// UTF-8 become U+FFFD. Nothing in the output can then move the cursor, overwrite a line, switch
// a mode, or ask the terminal something it would answer into the shell, however the sequences
// fall across chunks. Holds at most 3 bytes of an unfinished character and a CR between chunks.
class MirrorTextFilter {
 public:
  std::string feed(std::string_view bytes);
  // What is still held: an unfinished character as U+FFFD, a CR as "^M".
  std::string finish();

 private:
  std::string pending_;
  bool cr_ = false;
};

// The line the shell last drew in a terminal (its prompt and what is typed after it), kept from its
// output so that the line can be shown again below what the daemon itself wrote into the terminal
// (an agent's command and its output from an exec channel), where the shell does not know to
// redraw it. Keeps the bytes since the last line feed, at most kMaxLine; a longer line is not kept.
class ShellLineTail {
 public:
  static constexpr std::size_t kMaxLine = 4 * 1024;

  void feed(std::string_view bytes);
  // The line drawn again: its text (valid UTF-8, no C1 controls), colours and attributes (SGR),
  // CR, BS, tabs, moves along the line (CSI C, D, G) and erasing in it (CSI K); modes, titles and
  // other strings it set are left out, as they are in force already. Empty when the line holds
  // anything else (a move off the line: a full-screen program), an unfinished sequence, no text,
  // or was too long: then nothing is drawn rather than something wrong.
  std::string redraw() const;

  // What the line shows as a terminal draws it: its characters (blanks at the end left out) and
  // the column the cursor stands in. None where redraw() draws nothing but for a line of no text
  // (which shows as empty): then what it shows is not known.
  struct Shown {
    std::string text;
    std::size_t cursor = 0;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  std::optional<Shown> shown() const;

 private:
  std::string line_;
  bool overflow_ = false;
};

struct TruncatedOutput {
  std::string text;
  bool truncated = false;
  std::uint64_t omitted_bytes = 0;
};

// Keeps output within `max_bytes`: a quarter of the room for the head, the rest for the tail,
// and "\n... [truncated N bytes] ...\n" between them; only a head when the room is too small
// for that. Cuts fall on UTF-8 character boundaries.
TruncatedOutput truncate_output(std::string_view text, std::size_t max_bytes);

struct Osc133Output {
  std::string output;
  std::int32_t exit_status = 0;
};

// The output between the first "ESC ]133;C" mark and the following "ESC ]133;D[;status]" mark
// (each ended by BEL or ESC \), with the status (0 when absent or unreadable).
std::optional<Osc133Output> extract_osc133_output(std::string_view text);

// Wraps a command for a POSIX shell so that its output is framed by the lines
// "__QN_S_<id>__" and "__QN_E_<id>_<status>__". printf assembles the markers at run time, so
// the terminal's echo of the typed line never holds a whole marker. Every byte of the command goes
// as a printf octal escape that eval runs, so the line is printable ASCII without '!' (the line
// editor and history expansion change nothing of it) and holds no word of the command's own. The line first takes itself out of bash's history, and in zsh
// sets a hook that keeps later ones out of it. `marker_id` is inserted as it is: callers choose
// ids that need no quoting.
// With `expected_shell`, the shell first prints "__QN_I_<id>_<y|n>__" and its identity
// (shell_identity.hpp) and runs the command only when that is `expected_shell` ("y"), after
// printing what it exports where that may name a secret (shell_exports.hpp); otherwise ("n") it
// adds ",<user>,<host>" to the identity and prints both markers around nothing.
std::string make_pty_sentinel_command(std::string_view command, std::string_view marker_id,
                                      std::optional<std::string_view> expected_shell = std::nullopt);

// The line typed into a peer's remote shell for one AI command, line end included, chosen by the
// shell and OS labels the terminal reported: the command interpreter (shell "cmd" or ending in
// "cmd.exe"), fish, PowerShell (a "pwsh"/"powershell" shell, or a Windows peer whose shell is not
// WSL or a POSIX shell), else POSIX (make_pty_sentinel_command). The markers are the same; an
// empty command prints both markers with status 0.
std::string build_brisle_pty_sentinel_command(std::string_view command, std::string_view marker_id,
                                              std::string_view shell_label, std::string_view os_label);
// fish or fish.exe as the label's last path segment, a login shell's leading '-' dropped.
bool is_fish_shell_label(std::string_view label);

// Both ends stripped of Unicode white space.
std::string_view trim_space(std::string_view text) noexcept;

}  // namespace quarrin::ssh
