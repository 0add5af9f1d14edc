#include "quarrin/ssh/terminal_holder.hpp"

#include <algorithm>
#include <vector>

namespace quarrin::ssh {
namespace {

constexpr std::string_view kTag = "__QN_T__,";
constexpr std::string_view kChildTag = "__QN_C__,";

// A process's name as the kernel keeps it, cut and with control characters as '?'.
std::string plain_name(std::string_view name) {
  std::string out(name.substr(0, 64));
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

// The children of the server's process of this connection ($PPID: the exec channel's shell is
// one) are read from the kernel's list of them, or else from every process; the one with a
// terminal (field 7 of its stat) is the terminal's login shell, and field 8 its terminal's
// foreground process group. A process's name (field 2) may hold any byte but a NUL: its stat line
// is read from the last ')'. Where that group is the login shell's own, a child of the shell in
// it whose standard input is the terminal holds it (job control off: every program the shell runs
// stays in its group, and a program run in the background reads /dev/null), printed on a line
// "__QN_C__,<pid>,<program>,<name>". A program known to be the login shell's (K) is compared with
// test -ef rather than read: the shell at its prompt costs no process. Everything is a builtin but
// the readlinks; no single quote, no '!' and no line break, so that sh, csh and fish all hand it to
// /bin/sh unchanged.
constexpr std::string_view kScript =
    R"q(p=$PPID; n=0; l=; g=; f=/proc/$p/task/$p/children; c=; )q"
    R"q(if [ -r "$f" ]; then read -r c < "$f"; else c=$(cd /proc 2>/dev/null && echo [0-9]*); fi; )q"
    R"q(for k in $c; do { read -r s < "/proc/$k/stat"; } 2>/dev/null || continue; s=${s##*) }; set -- $s; )q"
    R"q(if [ "$2" = "$p" ]; then case $5 in 0) ;; *) n=$((n+1)); l=$k; g=$6 ;; esac; fi; done; m=; )q"
    R"q(if [ -n "$g" ]; then { read -r m < "/proc/$g/comm"; } 2>/dev/null; fi; e=; )q"
    R"q(if [ -n "$K" ] && [ -n "$l" ] && [ "/proc/$l/exe" -ef "$K" ]; then e=$K; else )q"
    R"q(e=$(command -p readlink "/proc/$l/exe" 2>/dev/null); fi; eg=$e; )q"
    R"q(if [ "$g" != "$l" ]; then eg=$(command -p readlink "/proc/$g/exe" 2>/dev/null); fi; h=; )q"
    R"q(if [ -n "$l" ] && [ "$g" = "$l" ]; then f=/proc/$l/task/$l/children; c=; )q"
    R"q(if [ -r "$f" ]; then read -r c < "$f"; else c=$(cd /proc 2>/dev/null && echo [0-9]*); fi; )q"
    R"q(for k in $c; do { read -r s < "/proc/$k/stat"; } 2>/dev/null || continue; s=${s##*) }; set -- $s; )q"
    R"q(if [ "$2" = "$l" ] && [ "$3" = "$g" ] && [ "/proc/$k/fd/0" -ef "/proc/$l/fd/0" ]; then h=$k; fi; done; fi; )q"
    R"q(printf "__QN_T__,%s,%s,%s,%s,%s,%s\n" "$n" "$l" "$e" "$g" "$eg" "$m"; if [ -n "$h" ]; then mh=; )q"
    R"q({ read -r mh < "/proc/$h/comm"; } 2>/dev/null; )q"
    R"q(printf "__QN_C__,%s,%s,%s\n" "$h" "$(command -p readlink "/proc/$h/exe" 2>/dev/null)" "$mh"; fi)q";

bool pid_text(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path as the kernel writes one: absolute, printable, with no separator of ours in it.
bool kernel_path(std::string_view s) {
  if (s.empty()) return true;  // not readable (another user's process, a set-uid one, one gone)
  if (s.front() != '/') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f && c != ',';
  });
}

std::vector<std::string_view> holder_fields(std::string_view text, std::size_t fields) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < fields) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) break;
    out.push_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  out.push_back(text);  // the name, which may hold a comma
  return out;
}

}  // namespace

std::string terminal_holder_command(std::string_view login_program) {
  // Only a path the kernel writes and the script can carry between double quotes.
  const bool carried =
      login_program.starts_with('/') && std::all_of(login_program.begin(), login_program.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("._/+-@%=:").find(c) != std::string_view::npos;
      });
  const std::string known = carried ? std::string(login_program) : std::string();
  return "exec /bin/sh -c 'K=\"" + known + "\"; " + std::string(kScript) + "'";
}

std::optional<TerminalHolder> parse_terminal_holder(std::string_view output) {
  // The last line that is the answer (a start-up file may print before it), and the line of a
  // child holding the terminal after it.
  std::string_view line, child;
  for (std::size_t at = 0; at < output.size();) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view l = output.substr(at, end - at);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.starts_with(kTag)) {
      line = l;
      child = {};
    } else if (!line.empty() && l.starts_with(kChildTag)) {
      child = l;
    }
    at = end + 1;
  }
  if (line.empty()) return std::nullopt;
  const std::vector<std::string_view> f = holder_fields(line.substr(kTag.size()), 6);
  // One terminal on the connection, and it has a login shell and a foreground group.
  if (f.size() != 6 || f[0] != "1" || !pid_text(f[1]) || !pid_text(f[3])) return std::nullopt;
  if (!kernel_path(f[2]) || !kernel_path(f[4])) return std::nullopt;
  TerminalHolder out;
  out.login_pid = std::string(f[1]);
  out.login_program = std::string(f[2]);
  out.pid = std::string(f[3]);
  out.program = std::string(f[4]);
  out.name = plain_name(f[5]);
  if (!child.empty()) {
    // Job control off: a program the shell runs in its own group reads the terminal.
    const std::vector<std::string_view> c = holder_fields(child.substr(kChildTag.size()), 3);
    if (c.size() != 3 || !pid_text(c[0]) || !kernel_path(c[1]) || out.pid != out.login_pid) return std::nullopt;
    out.pid = std::string(c[0]);
    out.program = std::string(c[1]);
    out.name = plain_name(c[2]);
    out.in_shell_group = true;
  }
  return out;
}

}  // namespace quarrin::ssh
