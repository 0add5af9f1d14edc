#include "quarrin/ssh/text.hpp"

#include "quarrin/ssh/shell_identity.hpp"

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "quarrin/base/text.hpp"
#include "utf8.hpp"

namespace quarrin::ssh {
namespace {

constexpr char ESC = '\x1b';
constexpr char BEL = '\x07';

std::size_t find_byte(std::string_view s, char c, std::size_t from) noexcept {
  if (from >= s.size()) return std::string_view::npos;
  const void* hit = std::memchr(s.data() + from, c, s.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : std::string_view::npos;
}

bool in(char c, unsigned lo, unsigned hi) noexcept {
  auto b = static_cast<unsigned char>(c);
  return b >= lo && b <= hi;
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the escape sequence starting at s[i] (an ESC), or 0 when none of the five forms
// matches there. The forms are tried in order; each is deterministic because its byte classes
// do not overlap, so this gives the same matches as the alternation they describe.
std::size_t escape_length(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  if (i + 1 >= n) return 0;
  const char kind = s[i + 1];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    std::size_t j = i + 2;
    while (j < n && in(s[j], 0x30, 0x3F)) ++j;
    while (j < n && in(s[j], 0x20, 0x2F)) ++j;
    if (j < n && in(s[j], 0x40, 0x7E)) return j + 1 - i;
  } else if (kind == ']') {  // OSC, ended by BEL or ESC '\'
    std::size_t j = i + 2;
    while (j < n && s[j] != BEL && s[j] != ESC) ++j;
    if (j < n && s[j] == BEL) return j + 1 - i;
    if (j + 1 < n && s[j] == ESC && s[j + 1] == '\\') return j + 2 - i;
  } else if (kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {  // DCS, SOS, PM, APC
    std::size_t j = find_byte(s, ESC, i + 2);
    if (j != std::string_view::npos && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
  } else if (kind == '(' || kind == ')') {  // character set selection
    if (i + 2 < n) {
      char c = s[i + 2];
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return 3;
    }
  }
  // Two-byte sequences: everything in 0x40..0x5F except '['. The forms above that failed fall
  // through here, so an unfinished "ESC ]" or "ESC P" loses just those two bytes.
  if (in(kind, 0x40, 0x5A) || in(kind, 0x5C, 0x5F)) return 2;
  return 0;
}

// Position just past the terminator (BEL or ESC '\') of a string starting at `from`, and the
// terminator's own position; npos when there is none.
std::pair<std::size_t, std::size_t> find_terminator(std::string_view s, std::size_t from) noexcept {
  for (std::size_t j = from; j < s.size(); ++j) {
    if (s[j] == BEL) return {j, j + 1};
    if (s[j] == ESC && j + 1 < s.size() && s[j + 1] == '\\') return {j, j + 2};
  }
  return {std::string_view::npos, std::string_view::npos};
}

}  // namespace

std::string_view trim_space(std::string_view text) noexcept { return text::trim(text); }

std::vector<std::string> Osc7Parser::feed(std::span<const std::uint8_t> bytes) {
  std::vector<std::string> found;
  std::vector<std::uint8_t> joined;
  std::string_view buf;
  auto as_view = [](const std::uint8_t* p, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };
  if (!pending_.empty()) {
    joined.swap(pending_);
    joined.insert(joined.end(), bytes.begin(), bytes.end());
    buf = as_view(joined.data(), joined.size());
  } else {
    buf = as_view(bytes.data(), bytes.size());
    if (buf.empty() || find_byte(buf, ESC, 0) == std::string_view::npos) return found;
  }

  static constexpr std::string_view kIntro = "\x1b]7;";
  std::size_t i = 0;
  while (true) {
    std::size_t esc = find_byte(buf, ESC, i);
    if (esc == std::string_view::npos) break;
    std::string_view rest = buf.substr(esc);
    if (rest.size() < kIntro.size() && kIntro.starts_with(rest)) {
      pending_.assign(rest.begin(), rest.end());
      break;
    }
    // A short tail that cannot begin a report may still hold a later ESC that can ("ESC x ESC"
    // at a chunk's end), so the search goes on rather than stopping there.
    if (!rest.starts_with(kIntro)) {
      i = esc + 1;
      continue;
    }
    std::size_t body = esc + kIntro.size();
    auto [end, next] = find_terminator(buf, body);
    if (end == std::string_view::npos) {
      if (rest.size() <= kMaxPending) pending_.assign(rest.begin(), rest.end());
      break;
    }
    std::string text = detail::utf8_lossy(buf.substr(body, end - body));
    std::string_view t = text;
    if (t.size() >= 7 && (t.starts_with("file://") || t.starts_with("FILE://"))) {
      std::string_view after_scheme = t.substr(7);
      std::size_t slash = after_scheme.find('/');
      if (slash != std::string_view::npos) found.push_back(percent_decode(after_scheme.substr(slash)));
    }
    i = next;
  }
  return found;
}

std::string percent_decode(std::string_view text) {
  if (find_byte(text, '%', 0) == std::string_view::npos) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  // Proxy passwords pass through here: the result is sized once (an invalid byte turns into
  // three), so no outgrown buffer holds a copy, and the raw bytes are cleared.
  std::string out;
  out.reserve(3 * bytes.size());
  detail::append_utf8_lossy(out, bytes);
  explicit_bzero(bytes.data(), bytes.capacity());
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::size_t first_esc = find_byte(text, ESC, 0);
  bool has_cr = find_byte(text, '\r', 0) != std::string_view::npos;
  if (first_esc == std::string_view::npos && !has_cr) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this has been handled
  std::size_t esc = first_esc;
  while (esc != std::string_view::npos) {
    std::size_t len = escape_length(text, esc);
    if (len == 0) {
      esc = find_byte(text, ESC, esc + 1);
      continue;
    }
    out.append(text, copied, esc - copied);
    copied = esc + len;
    esc = find_byte(text, ESC, copied);
  }
  out.append(text, copied);
  // CR LF becomes LF and any other CR goes: together, every CR goes.
  if (out.find('\r') != std::string::npos) std::erase(out, '\r');
  return out;
}

std::string normalize_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // From line end to line end: text that has its CRs already (a command's filtered echo) is
  // copied in one piece.
  std::size_t from = 0;
  for (std::size_t nl = find_byte(text, '\n', 0); nl != std::string_view::npos; nl = find_byte(text, '\n', nl + 1)) {
    if (nl > 0 && text[nl - 1] == '\r') continue;
    out.append(text, from, nl - from);
    out.push_back('\r');
    from = nl;
  }
  out.append(text, from);
  return out;
}

namespace {

// Where the run of printable ASCII from `i` ends: eight bytes at a time while none of them is a
// control character, DEL or above ASCII (every byte of a command's ordinary output passes here).
std::size_t printable_run_end(const std::uint8_t* p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    const std::uint64_t del = w ^ (0x7f * kOnes);
    if (((w | (w - 0x20 * kOnes) | ((del - kOnes) & ~del)) & kHigh) != 0) break;
  }
  while (i < n && p[i] >= 0x20 && p[i] < 0x7f) ++i;
  return i;
}

}  // namespace

std::string MirrorTextFilter::feed(std::string_view bytes) {
  std::string joined;
  std::string_view in = bytes;
  if (!pending_.empty()) {
    joined = std::exchange(pending_, {});
    joined.append(bytes);
    in = joined;
  }
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  const auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
  const std::size_t n = in.size();
  auto caret = [&out](char32_t c) {
    out.push_back('^');
    out.push_back(static_cast<char>(c ^ 0x40));
  };
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (cr_) {
      cr_ = false;
      if (b == '\n') {
        out.append("\r\n");
        ++i;
        continue;
      }
      caret('\r');
    }
    if (b >= 0x20 && b < 0x7f) {
      const std::size_t j = printable_run_end(p, i + 1, n);
      out.append(in.substr(i, j - i));
      i = j;
    } else if (b == '\n') {
      out.append("\r\n");
      ++i;
    } else if (b == '\t') {
      out.push_back('\t');
      ++i;
    } else if (b == '\r') {
      cr_ = true;
      ++i;
    } else if (b < 0x80) {
      caret(b);
      ++i;
    } else {
      const text::Utf8Sequence seq = text::utf8_sequence(p + i, n - i);
      if (seq.len == 0 && seq.error_len == 0) {
        pending_.assign(in.substr(i));
        break;
      }
      if (seq.len == 0) {
        out.append(detail::kReplacement);
        i += seq.error_len;
        continue;
      }
      if (seq.code < 0xa0) {
        out.append("M-");
        caret(seq.code - 0x80);
      } else {
        out.append(in.substr(i, seq.len));
      }
      i += seq.len;
    }
  }
  return out;
}

void ShellLineTail::feed(std::string_view bytes) {
  const auto lf = bytes.rfind('\n');
  if (lf != std::string_view::npos) {
    line_.clear();
    overflow_ = false;
    bytes.remove_prefix(lf + 1);
  }
  if (overflow_) return;
  if (line_.size() + bytes.size() > kMaxLine) {
    line_.clear();
    overflow_ = true;
    return;
  }
  line_.append(bytes);
}

std::string ShellLineTail::redraw() const {
  if (overflow_) return {};
  const std::string_view line = line_;
  const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
  const std::size_t n = line.size();
  std::string out;
  bool text = false;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b >= 0x20 && b < 0x7f) {
      out.push_back(static_cast<char>(b));
      text = text || b != ' ';
      ++i;
    } else if (b == '\r' || b == '\b' || b == '\t') {
      out.push_back(static_cast<char>(b));
      ++i;
    } else if (b == BEL) {
      ++i;  // a bell already rang
    } else if (b == static_cast<std::uint8_t>(ESC)) {
      const std::size_t len = escape_length(line, i);
      if (len == 0) return {};
      const std::string_view seq = line.substr(i, len);
      const char kind = seq[1];
      if (kind == '[') {
        const char final = seq.back();
        const std::string_view params = seq.substr(2, seq.size() - 3);
        const bool private_mode = !params.empty() && in(params.front(), 0x3C, 0x3F);
        if (private_mode && (final == 'h' || final == 'l')) {
          // A mode switch (bracketed paste before a prompt): in force already.
        } else if (!private_mode && params.find_first_not_of("0123456789;:") == std::string_view::npos &&
                   (final == 'm' || final == 'K' || final == 'C' || final == 'D' || final == 'G')) {
          out.append(seq);
        } else {
          return {};  // a move off the line or a question to the terminal
        }
      } else if (kind == ']') {
        // A title or a working directory: set already.
      } else {
        return {};
      }
      i += len;
    } else if (b < 0x80) {
      return {};  // another control character
    } else {
      const text::Utf8Sequence seq = text::utf8_sequence(p + i, n - i);
      if (seq.len == 0 || seq.code < 0xa0) return {};  // unfinished, invalid or a C1 control
      out.append(line.substr(i, seq.len));
      text = true;
      i += seq.len;
    }
  }
  return text ? out : std::string();
}

std::string MirrorTextFilter::finish() {
  std::string out;
  if (cr_) out.append("^M");
  if (!pending_.empty()) out.append(detail::kReplacement);
  cr_ = false;
  pending_.clear();
  return out;
}

TruncatedOutput truncate_output(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {std::string(text), false, 0};
  if (max_bytes == 0) return {std::string(), true, text.size()};
  auto marker = [](std::uint64_t n) { return "\n... [truncated " + std::to_string(n) + " bytes] ...\n"; };
  std::size_t marker_len = marker(text.size()).size();
  if (marker_len + 8 >= max_bytes) {
    std::size_t head = detail::floor_boundary(text, max_bytes);
    return {std::string(text.substr(0, head)), true, text.size() - head};
  }
  std::size_t budget = max_bytes - marker_len;
  std::size_t head = detail::floor_boundary(text, budget / 4);
  std::size_t tail_start = detail::ceil_boundary(text, text.size() - (budget - budget / 4));
  if (tail_start < head) tail_start = head;
  std::uint64_t omitted = tail_start - head;
  std::string out(text.substr(0, head));
  out += marker(omitted);
  out += text.substr(tail_start);
  return {std::move(out), true, omitted};
}

std::optional<Osc133Output> extract_osc133_output(std::string_view text) {
  static constexpr std::string_view kC = "\x1b]133;C", kD = "\x1b]133;D";
  std::size_t c = text.find(kC);
  if (c == std::string_view::npos) return std::nullopt;
  std::size_t out_start = find_terminator(text, c + kC.size()).second;
  if (out_start == std::string_view::npos) return std::nullopt;
  std::size_t d = text.find(kD, out_start);
  if (d == std::string_view::npos) return std::nullopt;
  std::size_t params = d + kD.size();
  if (params >= text.size()) return std::nullopt;
  std::size_t params_end = find_terminator(text, params).first;
  if (params_end == std::string_view::npos) return std::nullopt;

  std::int32_t status = 0;
  std::string_view p = text.substr(params, params_end - params);
  if (p.starts_with(';')) {
    p.remove_prefix(1);
    p = trim_space(p.substr(0, p.find(';')));
    if (p.size() > 1 && p[0] == '+' && p[1] != '-') p.remove_prefix(1);  // "+5" reads as 5
    std::int32_t v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec == std::errc() && ptr == p.data() + p.size() && !p.empty()) status = v;
  }
  return Osc133Output{std::string(text.substr(out_start, d - out_start)), status};
}

namespace {

// The command as the body of a single-quoted printf format: every byte as an octal escape, so
// that the typed line carries nothing of the command but backslashes and digits. The shell's line
// editor reads no key in it (Ctrl-U, Tab, DEL, Meta), history expansion finds no '!', and a
// program left reading the terminal instead of the shell (a pager the operator or a timed-out
// command left open, whose prompts run what they are given through sh) gets no word of the
// agent's: no backquote, '$', quote or letter of a command of its own.
std::string printf_format_of(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 4);
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const char octal[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                          static_cast<char>('0' + (b & 7))};
    out.append(octal, sizeof octal);
  }
  return out;
}

// Keeps the typed line out of the operator's history, first thing, so that an interrupted command
// has done it too. bash has already stored the line unless it keeps no history or skips lines
// that start with a space (HISTCONTROL=ignorespace or ignoreboth, as Debian's and most
// distributions' start-up files set it: no process is started then); otherwise it is deleted when
// the newest entry holds this command's id. zsh stores a line before it
// runs and can delete none, so the line sets a hook (once) that moves every later line carrying
// the start marker's format into a history list of its own, which zsh drops once the line is
// stored; the line that sets it is kept only until the next one under hist_ignore_space, and is
// dropped at once by reading the list back over itself (a line read again is a duplicate, and the
// read also takes the lingering line out). The line starts with a space, which is all it takes in
// a shell told to skip such lines (HISTCONTROL=ignorespace). Command names are quoted so that no
// alias of the operator's applies, and nothing here holds a '!'.
std::string history_prologue(const std::string& id) {
  static constexpr std::string_view kZsh =
      R"(__qn_zh() { [[ $1 == *__QN_S_%s__* ]] && \fc -p; return 0; }; )"
      R"([[ " ${zshaddhistory_functions[*]-} " == *" __qn_zh "* ]] || { zshaddhistory_functions+=(__qn_zh); )"
      R"([[ -o histignorespace ]] && () { \fc -W "$1" && \fc -RI "$1"; } =(:); })";
  return R"( if [ -n "${BASH_VERSION-}" ]; then case :${SHELLOPTS-}:/:${HISTCONTROL-}: in )"
         R"(*/*:ignorespace:*|*/*:ignoreboth:*) ;; *:history:*/*) __qn_h=$(\history 1 2>/dev/null); )"
         R"(case $__qn_h in *)" +
         id +
         R"(*) __qn_h=${__qn_h#"${__qn_h%%[0-9]*}"}; \history -d "${__qn_h%%[^0-9]*}" 2>/dev/null || :;; esac; )"
         R"(\unset __qn_h;; esac; elif [ -n "${ZSH_VERSION-}" ]; then \eval ')" +
         std::string(kZsh) + "'; fi; ";
}

// A shell's line editor takes a typed line of a bounded length (BusyBox ash 1024 bytes, a
// terminal in canonical mode 4096): a longer one is cut and never runs. The typed line is folded
// into physical lines of at most about `width` bytes joined by backslash-newline, which every
// POSIX shell removes wherever it stands outside single quotes: after a blank of the line's own
// top level, or, inside a single-quoted run too long for a line (the command's printf format), by
// closing the quote, joining, and opening it again ('...'\<newline>'...' is one word).
constexpr std::size_t kTypedLineWidth = 400;
std::string fold_typed_line(std::string_view line, std::size_t width) {
  enum class Ctx : std::uint8_t { Top, Paren, Subst, Double, Single };
  std::vector<Ctx> stack{Ctx::Top};
  std::string out;
  out.reserve(line.size() + line.size() / width * 4 + 8);
  std::size_t line_start = 0;
  std::size_t after_blank = 0;  // where a break may go: just after a blank at the top level
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const Ctx ctx = stack.back();
    out.push_back(c);
    if (ctx == Ctx::Single) {
      if (c == '\'') stack.pop_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      out.push_back(line[++i]);
    } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
      out.push_back(line[++i]);
      stack.push_back(Ctx::Subst);
    } else if (ctx == Ctx::Double) {
      if (c == '"') stack.pop_back();
    } else if (c == '\'') {
      stack.push_back(Ctx::Single);
    } else if (c == '"') {
      stack.push_back(Ctx::Double);
    } else if (c == '(') {
      stack.push_back(Ctx::Paren);
    } else if (c == ')') {
      if (ctx == Ctx::Paren || ctx == Ctx::Subst) stack.pop_back();  // a case pattern's ')' closes nothing
    } else if (c == ' ' && ctx == Ctx::Top) {
      after_blank = out.size();
    }
    if (out.size() - line_start < width) continue;
    if (after_blank > line_start) {
      out.insert(after_blank, "\\\n");
      line_start = after_blank + 2;
    } else if (stack.back() == Ctx::Single && i + 1 < line.size() && line[i + 1] != '\'') {
      out += "'\\\n'";
      line_start = out.size() - 1;
    }
  }
  return out;
}

}  // namespace

std::string make_pty_sentinel_command(std::string_view command, std::string_view marker_id,
                                      std::optional<std::string_view> expected_shell) {
  const std::string id(marker_id);
  std::string line = history_prologue(id);
  // The last word printf gets is empty: bash hands the last word of the previous command to the
  // next as $_, and the command must not learn the id it could print a false end marker with.
  const std::string start = "\\printf '\\n__QN_S_%s__%s\\n' '" + id + "' ''; ";
  const std::string end_fmt = "\\printf '\\n__QN_E_%s_%d__\\n' '" + id + "' ";
  const std::string_view cmd = trim_space(command);
  // eval of what printf prints is the command itself, parsed afresh as any script is: no
  // history expansion applies to it. The leading space keeps a command that starts with '-' from
  // being read as an option of eval.
  const std::string run = cmd.empty() ? std::string("__qn_rc=0; ")
                                      : "\\eval \"$(\\printf ' " + printf_format_of(cmd) + "')\"; __qn_rc=$?; ";
  if (!expected_shell) {
    line += start;
    if (cmd.empty()) return fold_typed_line(line + end_fmt + "0", kTypedLineWidth) + "\n";
    line += run;
    return fold_typed_line(line + end_fmt + "\"$__qn_rc\"; \\unset __qn_rc", kTypedLineWidth) + "\n";
  }
  // The shell says what it is before anything runs, and runs the command only if that is what
  // the command was rated for (saying then only that it is); otherwise it adds who and where it
  // is, and runs nothing.
  line += shell_identity_check_script(*expected_shell, true) + "; if [ \"$__qn_g\" = y ]; then __qn_i='" +
          std::string(*expected_shell) +
          "'; else __qn_i=\"$__qn_i,un=$(\\id -un 2>/dev/null),hn=$(\\uname -n 2>/dev/null)\"; fi; "
          "\\printf '\\n__QN_I_%s_%s__%s\\n' '" +
          id + "' \"$__qn_g\" \"$__qn_i\"; \\unset __qn_i; if [ \"$__qn_g\" = y ]; then \\unset __qn_g; " + start +
          run + "else \\unset __qn_g; " + start + "__qn_rc=0; fi; ";
  return fold_typed_line(line + end_fmt + "\"$__qn_rc\"; \\unset __qn_rc", kTypedLineWidth) + "\n";
}

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

std::string brisle_noop_sentinel(std::string_view id) {
  const std::string i(id);
  return "printf '\\n__QN_S_%s__\\n' '" + i + "'; printf '\\n__QN_E_%s_%d__\\n' '" + i + "' 0\n";
}

}  // namespace

bool is_fish_shell_label(std::string_view label) {
  std::string_view name = trim_space(label);
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name == "fish" || name == "fish.exe";
}

std::string build_brisle_pty_sentinel_command(std::string_view command, std::string_view marker_id,
                                              std::string_view shell_label, std::string_view os_label) {
  const std::string shell = ascii_lower(trim_space(shell_label));
  const std::string os = ascii_lower(trim_space(os_label));
  const std::string id(marker_id);
  const std::string cmd(trim_space(command));

  if (shell == "cmd" || shell.ends_with("cmd.exe")) {
    const std::string joined = replace_all(replace_all(cmd, "\r\n", " & "), "\n", " & ");
    return "set \"__qn_t=" + id + "\" & call echo __QN_S_%__qn_t%__& (" + joined +
           ") & call echo __QN_E_%__qn_t%_%ERRORLEVEL%__\r\n";
  }
  if (is_fish_shell_label(shell)) {
    const bool had_cr = command.find('\r') != std::string_view::npos;
    const std::string t(trim_space(replace_all(replace_all(std::string(command), "\r\n", "\n"), "\r", "\n")));
    if (t.empty()) return brisle_noop_sentinel(id);
    const std::string start = "printf '\\n__QN_S_%s__\\n' '" + id + "'; ";
    const std::string end = "; printf '\\n__QN_E_%s_%d__\\n' '" + id + "' $status\n";
    // A single quote goes the eval way too: unbalanced, it would swallow the end marker.
    const bool direct = !had_cr && t.find_first_of("#\n'") == std::string::npos && !t.ends_with('&') &&
                        !t.ends_with(';') && !t.ends_with('\\');
    if (direct) return start + t + end;
    return start + "eval '" + replace_all(replace_all(t, "\\", "\\\\"), "'", "\\'") + "'" + end;
  }
  const bool posix_name = shell == "sh" || shell.ends_with("bash") || shell.ends_with("zsh") || shell.ends_with("/sh");
  const bool powershell =
      shell.find("pwsh") != std::string::npos || shell.find("powershell") != std::string::npos ||
      (os.find("win") != std::string::npos && shell.find("wsl") == std::string::npos && !posix_name);
  if (powershell) {
    return "[Console]::Write(\"`n\" + '__QN_S_' + '" + id + "' + \"__`n\"); $global:LASTEXITCODE = $null; " + cmd +
           "; $__qn_rc = if ($null -ne $LASTEXITCODE) { [int]$LASTEXITCODE } elseif ($?) { 0 } else { 1 }; "
           "[Console]::Write(\"`n\" + '__QN_E_' + '" +
           id + "_' + $__qn_rc + \"__`n\")\r\n";
  }
  return make_pty_sentinel_command(command, id);
}

}  // namespace quarrin::ssh
