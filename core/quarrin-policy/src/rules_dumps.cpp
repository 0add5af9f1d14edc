// Tools that print the bytes they read in another form (od, xxd, hexdump, cmp -l, cat -v, tr,
// column's fill modes). They change nothing, but a secret they print is masked only where the
// redactor reads their layout back to the bytes, and of bytes it reads as text: a dump asks the
// operator unless what it reads is text that holds no secret (read_inputs); tr and column are
// read-only in the layouts read back. What each layout looks like, and
// that the redactor reads it, is checked against the tools themselves on real keys
// (tests/redactor_test.cpp).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

Finding unread(std::string_view tool, std::string_view what) {
  return input_form_finding(
      std::string("l2:layout_not_masked:") + std::string(tool),
      "'" + std::string(tool) + "' with " + std::string(what) +
          " prints bytes in a layout the secret redactor does not read back, so a secret it shows "
          "would reach the agent unmasked; requires approval");
}

// A layout the redactor reads back, of bytes it reads back only where they are text: a key
// compressed, archived, in a key store or in a git object shows nothing it knows, and the agent
// undoes the layout and unpacks it. What the command reads decides (the file check reads it as
// text whole, or the command asks).
Finding relaid(std::string_view tool) {
  return input_form_finding(
      std::string("l2:bytes_relaid:") + std::string(tool),
      "'" + std::string(tool) +
          "' prints the bytes it reads in another form, which the secret redactor reads back only where they "
          "are text: a key compressed, archived or in a key store would reach the agent in a form it can undo; "
          "requires approval");
}

// od's output types the redactor reads: named and printable characters, and octal or hex
// units of one, two, four (and for hex eight) bytes, each with or without the character column.
// Decimal and floating-point units are not read.
bool od_type_read(std::string_view type) {
  if (type.ends_with('z')) type.remove_suffix(1);
  if (type == "a" || type == "c") return true;
  if (type.empty() || (type[0] != 'o' && type[0] != 'x')) return false;
  const std::string_view size = type.substr(1);
  if (size.empty() || size == "C" || size == "S" || size == "I" || size == "1" || size == "2" || size == "4")
    return true;
  return type[0] == 'x' && (size == "8" || size == "L");
}

// Rows narrower than this many bytes cut a key's line into pieces too short to be known as one, and
// a dump without offsets shows its character column as pieces of text of its own: the redactor
// does not read those back.
constexpr long kMinDumpRow = 8;

// A width as od and xxd read it (strtol: decimal, 0x hex, 0 octal); -1 for none.
long dump_width(std::string_view v) {
  const std::string text(v);
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 0);
  return end == text.c_str() ? -1 : n;
}

std::optional<Finding> check_od(Args args) {
  // -t may be given once: rows of several types each show the same bytes, which the redactor
  // reads one type at a time.
  std::size_t types = 0;
  std::optional<std::string> bad;
  bool characters = false, offsets = true;
  long width = 16;
  const auto type = [&](std::string_view t, std::string_view spelled) {
    ++types;
    characters = characters || t.ends_with('z');
    if (!od_type_read(t) && !bad) bad = std::string(spelled);
  };
  const auto radix = [&](std::string_view r) { offsets = offsets && r != "n"; };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const auto eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      const auto value = [&]() -> std::string_view {
        if (eq != std::string::npos) return std::string_view(a).substr(eq + 1);
        return i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view();
      };
      if (name == "--format") {
        const std::string_view v = value();
        type(v, a);
      } else if (name == "--address-radix") {
        radix(value());
      } else if (name == "--skip-bytes" || name == "--read-bytes") {
        (void)value();
      } else if (name == "--endian") {
        if (value() != "little") return unread("od", "'" + a + "'");
      } else if (name == "--width") {
        // Its value is optional: only after '='.
        width = eq == std::string::npos ? 32 : dump_width(std::string_view(a).substr(eq + 1));
      } else if (name == "--output-duplicates" || name == "--help" || name == "--version") {
      } else {
        return unread("od", "'" + a + "'");  // --strings, --traditional, an abbreviation
      }
      continue;
    }
    if (a.size() < 2 || a[0] != '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'v') continue;
      if (c == 'w') {
        // Its width is attached or absent.
        width = k + 1 == a.size() ? 32 : dump_width(std::string_view(a).substr(k + 1));
        break;
      }
      if (c == 'A' || c == 'j' || c == 'N' || c == 't') {
        std::string_view v = std::string_view(a).substr(k + 1);
        if (v.empty() && i + 1 < args.size()) v = args[++i];
        if (c == 'A') radix(v);
        if (c == 't') {
          // Several types may be joined in one word ("x1z", "cx1"): each letter starts one.
          std::size_t from = 0;
          for (std::size_t j = 1; j <= v.size(); ++j) {
            if (j == v.size() || std::string_view("acdfoux").find(v[j]) != std::string_view::npos) {
              type(v.substr(from, j - from), a);
              from = j;
            }
          }
        }
        break;
      }
      if (c == 'a' || c == 'b' || c == 'c' || c == 'o' || c == 'x') {
        const std::string_view spelled = c == 'b' ? "o1" : c == 'o' ? "o2" : c == 'x' ? "x2" : c == 'a' ? "a" : "c";
        type(spelled, a);
        continue;
      }
      return unread("od", "'" + a + "'");  // decimal and float units, -S strings
    }
  }
  if (bad) return unread("od", "the output type of '" + *bad + "'");
  if (types > 1) return unread("od", "several output types at once");
  if (width < kMinDumpRow) return unread("od", "rows of " + std::to_string(width) + " bytes");
  if (characters && !offsets) return unread("od", "a character column and no offsets");
  return std::nullopt;
}

// xxd: every layout but EBCDIC characters (-E), colours (-R), whose escapes break the columns,
// and rows narrower than kMinDumpRow bytes. xxd reads "-c" and "-cols" with the width in the next
// word, any other word beginning with "-c" (but "-capitalize") with it attached.
std::optional<Finding> check_xxd(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-E" || a == "-EBCDIC" || a.starts_with("-R")) return unread("xxd", "'" + a + "'");
    if (!a.starts_with("-c") || a.starts_with("-ca")) continue;
    const bool next = a == "-c" || a.starts_with("-cols");
    const std::string_view v =
        next ? (i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view()) : std::string_view(a).substr(2);
    // 0 is one row of everything with -p (the redactor reads a long hex line).
    if (const long cols = dump_width(v); cols != 0 && cols < kMinDumpRow) {
      return unread("xxd", "rows of " + std::to_string(cols) + " bytes");
    }
  }
  return std::nullopt;
}

// cmp: the first difference; every differing byte in octal (-l), the bytes as characters too
// (-b), a start skipped (-i) or an early stop (-n) are rated by what cmp reads.
std::optional<Finding> check_cmp(Args args) {
  bool list = false;
  std::size_t operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      operands += args.size() - i - 1;
      break;
    }
    const std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name.size() > 2 && name.starts_with("--")) {
      if (std::string_view("--print-bytes").starts_with(name)) return unread("cmp", "'" + a + "'");
      if (std::string_view("--verbose").starts_with(name)) list = true;
      if (std::string_view("--ignore-initial").starts_with(name) || std::string_view("--bytes").starts_with(name)) {
        return unread("cmp", "'" + a + "'");
      }
      continue;
    }
    if (!is_short_group(a)) {
      ++operands;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'b' || a[k] == 'i' || a[k] == 'n') return unread("cmp", "'" + a + "'");
      list = list || a[k] == 'l';
    }
  }
  if (list && operands > 2) return unread("cmp", "-l and bytes skipped");
  if (list) return relaid("cmp");
  return std::nullopt;
}

// tr: only white space deleted, squeezed or changed into other white space. Any other
// translation (letters to their other case, ':' to line ends, rot13) makes a secret's text
// something the redactor no longer knows.
bool white_space_set(std::string_view set) {
  static constexpr std::array<std::string_view, 2> kClasses{"[:space:]", "[:blank:]"};
  for (std::size_t i = 0; i < set.size();) {
    bool matched = false;
    for (std::string_view c : kClasses) {
      if (set.substr(i).starts_with(c)) {
        i += c.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (set[i] == ' ' || set[i] == '\t' || set[i] == '\n' || set[i] == '\r') {
      ++i;
      continue;
    }
    if (set[i] == '\\' && i + 1 < set.size() && std::string_view("ntrvf").find(set[i + 1]) != std::string_view::npos) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<Finding> check_tr(Args args) {
  std::size_t i = 0;
  bool deletes = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    deletes = deletes || a == "--delete" || (a[1] != '-' && a.find('d') != std::string::npos);
    if (a == "--delete" || a == "--squeeze-repeats" || a == "--truncate-set1" || a == "--help" || a == "--version")
      continue;
    if (a.starts_with("--") || a.find_first_not_of("dst", 1) != std::string::npos)
      return unread("tr", "'" + a + "'");  // -c, -C: every character outside a set
  }
  for (std::size_t first = i; i < args.size(); ++i) {
    if (!white_space_set(args[i])) return unread("tr", "the set '" + args[i] + "'");
    // Blanks taken away join what they separated: a .netrc's or a command line's password to
    // the word that names it.
    const std::string_view set = args[i];
    const bool blanks = set.find_first_of(" \t") != std::string_view::npos ||
                        set.find("\\t") != std::string_view::npos || set.find("[:blank:]") != std::string_view::npos ||
                        set.find("[:space:]") != std::string_view::npos;
    if (deletes && i == first && blanks) {
      return unread("tr", "the blanks of '" + args[i] + "' deleted, which joins a name and its value");
    }
    // Line ends taken away run a setting's value into the next line's name (a credentials file's
    // key id into the name of its secret key, whose value then stands after no name).
    const bool line_ends = set.find('\n') != std::string_view::npos || set.find("\\n") != std::string_view::npos;
    if (deletes && i == first && line_ends) {
      return unread("tr", "the line ends of '" + args[i] + "' deleted, which joins a setting to the next");
    }
  }
  return std::nullopt;
}

// column arranges lines side by side unless it makes a table (-t) or JSON (-J).
std::optional<Finding> check_column(Args args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--table" || a == "--json" || a.starts_with("--table=")) return std::nullopt;
    if (is_short_group(a) && a.find_first_of("tJ") != std::string::npos) return std::nullopt;
  }
  return unread("column", "its fill mode (without -t or -J), which puts several lines on one");
}

}  // namespace

// hexdump (and hd): one of its own formats, the canonical one (-C), one-byte octal and characters
// (-b, -c), two-byte octal and hex (-o, -x, and with none of them); not decimal (-d), a format of
// the command's own (-e, -f) or colours (-L).
bool check_hexdump_safe(Args args) {
  std::size_t formats = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--canonical" || a == "--one-byte-octal" || a == "--one-byte-char" || a == "--two-bytes-octal" ||
        a == "--two-bytes-hex") {
      ++formats;
      continue;
    }
    if (a == "--no-squeezing" || a == "--help" || a == "--version") continue;
    if (a == "--length" || a == "--skip") {
      ++i;
      continue;
    }
    if (a.starts_with("--length=") || a.starts_with("--skip=")) continue;
    if (a.starts_with("--")) return false;
    if (a.size() < 2 || a[0] != '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'b' || c == 'c' || c == 'C' || c == 'o' || c == 'x') {
        ++formats;
        continue;
      }
      if (c == 'v') continue;
      if (c == 'n' || c == 's') {
        if (k + 1 == a.size()) ++i;
        break;
      }
      return false;
    }
  }
  return formats <= 1;
}

// cat's -v and the options that hold it (-A, -e, -t) show every byte, binary ones in ^X and M-
// notation, which the agent turns back into the bytes.
static bool shows_nonprinting(Args args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.size() > 2 && a.starts_with("--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (std::string_view("--show-nonprinting").starts_with(name) || std::string_view("--show-all").starts_with(name))
        return true;
      continue;
    }
    if (is_short_group(a) && a.find_first_of("vAet", 1) != std::string::npos) return true;
  }
  return false;
}

std::optional<Finding> check_unmasked_layout(std::string_view base, Args args) {
  // The layouts read back re-lay the bytes too: what they read decides.
  if (base == "od") return check_od(args).value_or(relaid("od"));
  if (base == "xxd") return check_xxd(args).value_or(relaid("xxd"));
  if ((base == "hexdump" || base == "hd") && check_hexdump_safe(args)) return relaid(base);
  if (base == "cat" && shows_nonprinting(args)) return relaid("cat");
  if (base == "cmp") return check_cmp(args);
  if (base == "tr") return check_tr(args);
  if (base == "column") return check_column(args);
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
