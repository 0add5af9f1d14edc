// A sed script read as GNU sed reads it: addresses (numbers, $, first~step, addr,+N, addr,~N,
// 0,/re/, /re/ and \cREc with their I and M flags, !), blocks, every command with the syntax of
// its argument (labels, texts of a, i and c in both forms, file names that run to the end of the
// line, the delimited parts of s and y, bracket expressions in which the delimiter is literal,
// the flags of s), comments and the separators between commands. Whatever sed would refuse is
// "not understood", and so is what other versions of sed read differently (\c in a regex, bytes a
// multibyte locale could join with the next, a label BusyBox's sed reads on past a blank, '#' or
// '}').
#include <set>

#include "programs.hpp"

namespace quarrin::policy::programs {
namespace sed_reading {
namespace {

constexpr int kEnd = -1;

struct Refused {
  std::string why;
};

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  int get() { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_++]) : kEnd; }
  std::size_t at() const { return at_; }
  std::string_view between(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }
  void unget(int c) {
    if (c != kEnd) --at_;
  }
  int nonblank() {
    int c;
    do c = get();
    while (is_blank(c));
    return c;
  }
  // Digits from `c` on; the first other character is left unread.
  void integer(int c) {
    while (is_digit(c)) c = get();
    unget(c);
  }
  // After a command that takes nothing more: only a separator may follow.
  void end_of_command() {
    const int c = nonblank();
    if (c == '}' || c == '#') {
      unget(c);
    } else if (c != kEnd && c != '\n' && c != ';') {
      throw Refused{"extra characters after a command"};
    }
  }
  // A label of ':', 'b', 't' or 'T': up to a blank, ';', '}', '#' or the end of the line, as GNU
  // sed reads it. BusyBox's sed ends a label only at ';' or the end of the line (":a#;w f" is the
  // label "a#" and a w there): what follows the label up to there may be only blanks and '}', which
  // neither reads as a command.
  std::string label() {
    std::string out;
    int c = nonblank();
    while (c != kEnd && c != '\n' && !is_blank(c) && c != ';' && c != '}' && c != '#') {
      out.push_back(static_cast<char>(c));
      c = get();
    }
    unget(c);
    for (std::size_t at = at_; at < text_.size() && text_[at] != ';' && text_[at] != '\n'; ++at) {
      if (!is_blank(text_[at]) && text_[at] != '}')
        throw Refused{"a label BusyBox's sed reads on past where GNU's ends it"};
    }
    return out;
  }
  // The file name of r, R, w, W and s///w: everything to the end of the line.
  void file_name() {
    int c = nonblank();
    bool any = false;
    while (c != kEnd && c != '\n') {
      any = true;
      c = get();
    }
    if (!any) throw Refused{"a missing file name"};
  }
  // A bracket expression after its '[': the character that ended it (']' when it closed).
  int bracket() {
    int c = get();
    if (c == '^') c = get();
    if (c == ']') c = get();
    // 0: in the list; 1: after a '['; 2: inside [. [: or [=; 3: after its closing . : or =.
    int state = 0, mark = 0;
    for (;; c = get()) {
      if (c == kEnd || c == '\n') return c;
      if (c == '.' || c == ':' || c == '=') {
        if (state == 1) {
          mark = c;
          state = 2;
          continue;
        }
        if (state == 2 && c == mark) {
          state = 3;
          continue;
        }
      } else if (c == '[') {
        if (state == 0) state = 1;
        continue;
      } else if (c == ']') {
        if (state == 0 || state == 1) return c;
        if (state == 3) state = 0;
      }
      state &= ~1;
    }
  }
  // A part delimited by `delim`, which ends it unless escaped (or, in a regex, inside a bracket
  // expression). False when the line or the text ends first.
  bool delimited(int delim, bool regex) {
    for (;;) {
      int c = get();
      if (c == kEnd || c == '\n') return false;
      if (c == delim) return true;
      if (c == '\\') {
        c = get();
        if (c == kEnd) return false;
        // Newer versions of sed take \c and the character after it as one, delimiter included.
        if (regex && c == 'c') throw Refused{"\\c in a regular expression"};
      } else if (c == '[' && regex) {
        if (bracket() != ']') return false;
      }
    }
  }
  // The text of a, i, c or e; true when it ends in a backslash at the end of this program
  // text, so that it runs on into the next one.
  bool text() {
    int c = get();
    while (c != kEnd && c != '\n') {
      if (c == '\\') c = get();
      if (c == kEnd) return true;
      c = get();
    }
    return false;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// What an s command changes, from its regular expression and its replacement: blanks only
// (spaces, tabs and line ends matched and put back as blanks, blanks taken away at a line's start
// or end, line ends taken away), blanks while the line holds no line end ([[:space:]] and \s match
// that too), or anything else.
enum class BlankChange { Only, UnlessNewline, None };

// A regular expression that matches nothing but blanks and line ends: ^ first, $ last, and atoms
// each a space, a tab, \t, \n, \s or a bracket expression of spaces, tabs, [:blank:] and
// [:space:], each with the quantifiers of its dialect. No backslash inside brackets: POSIX reads
// [ \t] as a space, a backslash and a 't' (GNU sed with POSIXLY_CORRECT set does too).
BlankChange blank_regex(std::string_view re, char delim, bool extended, bool& anchored, bool& line_ends) {
  if (re.empty()) return BlankChange::None;  // the last regular expression used
  std::size_t i = 0;
  bool newline = false;
  anchored = false;
  line_ends = true;
  if (re[0] == '^') {
    anchored = true;
    ++i;
  }
  while (i < re.size()) {
    const char c = re[i];
    if (c == '$' && i + 1 == re.size()) {
      anchored = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      line_ends = false;
      ++i;
    } else if (c == '\\' && i + 1 < re.size()) {
      // \n: a line end N, G or H put in the pattern space (lines joined with blanks, or with
      // nothing, are read as the lines).
      const char d = re[i + 1];
      line_ends = line_ends && d == 'n';
      if (d == 's') {
        newline = true;
      } else if (d != 't' && d != 'n' && !(d == delim && (d == ' ' || d == '\t'))) {
        return BlankChange::None;
      }
      i += 2;
    } else if (c == '[') {
      line_ends = false;
      ++i;
      if (i < re.size() && (re[i] == '^' || re[i] == ']')) return BlankChange::None;
      for (;;) {
        if (i >= re.size()) return BlankChange::None;
        if (re[i] == ']') break;
        if (re[i] == ' ' || re[i] == '\t') {
          ++i;
        } else if (re.substr(i).starts_with("[:blank:]")) {
          i += 9;
        } else if (re.substr(i).starts_with("[:space:]")) {
          newline = true;
          i += 9;
        } else {
          return BlankChange::None;
        }
      }
      ++i;
    } else {
      return BlankChange::None;
    }
    // Its quantifiers.
    for (;;) {
      if (i < re.size() && re[i] == '*') {
        ++i;
        continue;
      }
      const bool escaped = !extended && i + 1 < re.size() && re[i] == '\\';
      const std::size_t q = escaped ? i + 1 : i;
      if (q < re.size() && (extended || escaped) && (re[q] == '+' || re[q] == '?')) {
        i = q + 1;
        continue;
      }
      if (q < re.size() && (extended || escaped) && re[q] == '{') {
        std::size_t j = q + 1;
        while (j < re.size() && ((re[j] >= '0' && re[j] <= '9') || re[j] == ',')) ++j;
        const std::string_view close = extended ? "}" : "\\}";
        if (re.substr(j).starts_with(close)) {
          i = j + close.size();
          continue;
        }
        return BlankChange::None;
      }
      break;
    }
  }
  return newline ? BlankChange::UnlessNewline : BlankChange::Only;
}

BlankChange blank_change(std::string_view re, std::string_view replacement, char delim, bool extended) {
  bool anchored = false, line_ends = false;
  const BlankChange regex = blank_regex(re, delim, extended, anchored, line_ends);
  if (regex == BlankChange::None) return regex;
  // Blanks taken away inside a line join what they separated (a .netrc's password to its name).
  if (replacement.empty()) return anchored || line_ends ? regex : BlankChange::None;
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c == ' ' || c == '\t' || c == '&') continue;
    if (c == '\\' && i + 1 < replacement.size() && replacement[i + 1] == 't') {
      ++i;
      continue;
    }
    return BlankChange::None;
  }
  return regex;
}

enum class Address { None, Number, Zero, Regex, Step, Last };

// An address starting with `c`, or None (nothing read) when `c` starts none.
Address address(Reader& r, int c) {
  if (c == '/' || c == '\\') {
    if (c == '\\') c = r.get();
    if (c == kEnd || c == '\n' || c > 0x7f) throw Refused{"an address regex without a delimiter"};
    if (!r.delimited(c, true)) throw Refused{"an unterminated address regex"};
    for (;;) {
      c = r.nonblank();
      if (c != 'I' && c != 'M') break;
    }
    r.unget(c);
    return Address::Regex;
  }
  if (is_digit(c)) {
    bool zero = true;
    while (is_digit(c)) {
      zero = zero && c == '0';
      c = r.get();
    }
    r.unget(c);
    c = r.nonblank();
    if (c == '~') {
      // first~step; with a step of 0 it is the line `first` itself.
      c = r.nonblank();
      bool no_step = true;
      while (is_digit(c)) {
        no_step = no_step && c == '0';
        c = r.get();
      }
      r.unget(c);
      return zero && no_step ? Address::Zero : Address::Number;
    }
    r.unget(c);
    return zero ? Address::Zero : Address::Number;
  }
  if (c == '+' || c == '~') {
    c = r.nonblank();
    bool zero = true;
    while (is_digit(c)) {
      zero = zero && c == '0';
      c = r.get();
    }
    r.unget(c);
    return zero ? Address::None : Address::Step;  // +0 and ~0 match no further line
  }
  if (c == '$') return Address::Last;
  return Address::None;
}

// The text of a, i, c or e from its first character `c`: `a text` (GNU's one-line form),
// `a\` and the text on the next line, or `a\text`. True when it runs on into the next program
// text.
bool text_after(Reader& r, int c) {
  if (c != '\\') {
    r.unget(c);
    return r.text();
  }
  c = r.get();
  if (c == kEnd) return true;
  // After `a\` any character but the newline is the text's first, a backslash too.
  return r.text();
}

struct State {
  SedOptions options;
  int depth = 0;
  bool text_runs_on = false;
  std::set<std::string> labels, jumps;
  std::vector<SedCommand> commands;
};

void read_one(Reader& r, State& s) {
  if (s.text_runs_on) s.text_runs_on = r.text();
  for (;;) {
    int c;
    do c = r.get();
    while (c == ';' || is_space(c));
    if (c == kEnd) return;

    Address first = Address::None, second = Address::None;
    bool addressed = false, second_given = false;
    if (const int start = c; (first = address(r, start)) != Address::None || start == '+' || start == '~') {
      addressed = true;
      if (first == Address::Step) throw Refused{"+N or ~N as the first address"};
      c = r.nonblank();
      if (c == ',') {
        const int next = r.nonblank();
        second = address(r, next);
        if (second == Address::None && next != '+' && next != '~') throw Refused{"a ',' without a second address"};
        second_given = true;
        c = r.nonblank();
      }
      // 0 only starts a range that ends at a regex (and 0r reads a file before the first line).
      if (first == Address::Zero && (second_given ? second != Address::Regex : c != 'r')) {
        throw Refused{"line address 0"};
      }
    }
    const bool two = second_given;
    if (c == '!') {
      c = r.nonblank();
      if (c == '!') throw Refused{"several '!'"};
    }

    SedCommand cmd;
    cmd.name = static_cast<char>(c);
    switch (c) {
      case '#':
        if (addressed) throw Refused{"an address before a comment"};
        while (c != kEnd && c != '\n') c = r.get();
        continue;
      case 'v':
        if (!r.label().empty()) throw Refused{"v with a version"};
        continue;
      case '{': ++s.depth; break;
      case '}':
        if (s.depth == 0) throw Refused{"an unexpected '}'"};
        if (addressed) throw Refused{"an address before '}'"};
        r.end_of_command();
        --s.depth;
        break;
      case 'e':
        cmd.acts = true;
        c = r.nonblank();
        if (c != kEnd && c != '\n') s.text_runs_on = text_after(r, c);
        break;
      case 'a':
      case 'i':
      case 'c':
        c = r.nonblank();
        if (c == kEnd) throw Refused{"a, i or c without its text"};
        s.text_runs_on = text_after(r, c);
        break;
      case ':': {
        if (addressed) throw Refused{"an address before a label"};
        std::string name = r.label();
        if (name.empty()) throw Refused{"':' without a label"};
        s.labels.insert(std::move(name));
        break;
      }
      case 'b':
      case 't':
      case 'T':
        if (std::string name = r.label(); !name.empty()) s.jumps.insert(std::move(name));
        break;
      case 'q':
      case 'Q':
        if (two) throw Refused{"q or Q with two addresses"};
        [[fallthrough]];
      case 'l':
      case 'L':
        // l shows each line escaped and wrapped; L (old GNU) fills paragraphs.
        cmd.rewrites = true;
        c = r.nonblank();
        if (is_digit(c)) {
          r.integer(c);
        } else {
          r.unget(c);
        }
        r.end_of_command();
        break;
      case '=':
      case 'd':
      case 'D':
      case 'F':
      case 'g':
      case 'G':
      case 'h':
      case 'H':
      case 'n':
      case 'N':
      case 'p':
      case 'P':
      case 'z':
      case 'x': r.end_of_command(); break;
      case 'r':
      case 'R':
      case 'w':
      case 'W':
        cmd.acts = true;
        r.file_name();
        break;
      case 's': {
        const int delim = r.get();
        if (delim == kEnd || delim == '\n' || delim == '\\' || delim > 0x7f) throw Refused{"s without a delimiter"};
        const std::size_t regex_at = r.at();
        if (!r.delimited(delim, true)) throw Refused{"an unterminated s command"};
        const std::size_t replacement_at = r.at();
        if (!r.delimited(delim, false)) throw Refused{"an unterminated s command"};
        const BlankChange change =
            blank_change(r.between(regex_at, replacement_at - 1), r.between(replacement_at, r.at() - 1),
                         static_cast<char>(delim), s.options.extended);
        cmd.rewrites = change == BlankChange::None;
        cmd.blanks_unless_newline = change == BlankChange::UnlessNewline;
        bool global = false, print = false, number = false;
        for (bool more = true; more;) {
          c = r.nonblank();
          switch (c) {
            case 'i':
            case 'I':
            case 'm':
            case 'M': break;
            case 'e': cmd.acts = true; break;
            case 'p':
              if (print) throw Refused{"several p flags"};
              print = true;
              break;
            case 'g':
              if (global) throw Refused{"several g flags"};
              global = true;
              break;
            case 'w':
              cmd.acts = true;
              r.file_name();
              more = false;
              break;
            case '}':
            case '#':
              r.unget(c);
              more = false;
              break;
            case kEnd:
            case '\n':
            case ';': more = false; break;
            case '\r':
              if (r.get() != '\n') throw Refused{"an unknown flag of s"};
              more = false;
              break;
            default:
              if (!is_digit(c)) throw Refused{"an unknown flag of s"};
              if (number) throw Refused{"several number flags"};
              if (c == '0') throw Refused{"a number flag of 0"};
              number = true;
              r.integer(c);
          }
        }
        break;
      }
      case 'y': {
        const int delim = r.get();
        if (delim == kEnd || delim == '\n' || delim == '\\' || delim > 0x7f) throw Refused{"y without a delimiter"};
        if (!r.delimited(delim, false) || !r.delimited(delim, false)) throw Refused{"an unterminated y command"};
        r.end_of_command();
        cmd.rewrites = true;
        break;
      }
      case kEnd: throw Refused{"an address without a command"};
      default: {
        const char name = static_cast<char>(c);
        throw Refused{"an unknown command '" + printable(std::string_view(&name, 1)) + "'"};
      }
    }
    s.commands.push_back(cmd);
  }
}

}  // namespace
}  // namespace sed_reading

const SedCommand* SedProgram::first_acting() const {
  for (const SedCommand& c : commands) {
    if (c.acts) return &c;
  }
  return nullptr;
}

const SedCommand* SedProgram::first_rewriting() const {
  // A class that matches line ends matches one once N, G or H put it in the pattern space.
  bool newlines = false;
  for (const SedCommand& c : commands) newlines = newlines || c.name == 'N' || c.name == 'G' || c.name == 'H';
  for (const SedCommand& c : commands) {
    if (c.rewrites || (c.blanks_unless_newline && newlines)) return &c;
    // The hold space and the commands that take in or print part of a pattern space of several
    // lines print a line elsewhere than in its place, or lines joined (a key's short last line
    // alone, its lines in reverse, a credentials file's lines run together).
    if (std::string_view("gGhHxNDP").find(c.name) != std::string_view::npos) return &c;
  }
  return nullptr;
}

SedProgram read_sed(std::span<const std::string_view> texts, SedOptions options) {
  using namespace sed_reading;
  SedProgram out;
  State state;
  state.options = options;
  try {
    for (std::string_view text : texts) {
      if (locale_may_join(text)) throw Refused{"a byte a multibyte locale may join with the next"};
      Reader reader(text);
      read_one(reader, state);
    }
    if (state.depth != 0) throw Refused{"an unmatched '{'"};
    // With -z a line holds the line ends of the text: an s that changes blanks there may take
    // them away and join the lines.
    for (SedCommand& c : state.commands) c.rewrites = c.rewrites || (c.name == 's' && options.null_data);
    for (const std::string& jump : state.jumps) {
      if (!state.labels.contains(jump)) throw Refused{"a jump to a missing label"};
    }
  } catch (const Refused& r) {
    out.problem = r.why;
    out.commands = std::move(state.commands);
    return out;
  }
  out.understood = true;
  out.commands = std::move(state.commands);
  return out;
}

}  // namespace quarrin::policy::programs
