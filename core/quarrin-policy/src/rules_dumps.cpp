// Tools that print the bytes they read in another form (od, xxd, hexdump, cmp -l, tr, column's
// fill modes). They change nothing, but a secret they print is masked only where the redactor
// reads their layout back to the bytes: those layouts are read-only, any other asks the
// operator. What each layout looks like, and that the redactor reads it, is checked against the
// tools themselves on real keys (tests/redactor_test.cpp).
#include <algorithm>
#include <array>
#include <string>

#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

Finding unread(std::string_view tool, std::string_view what) {
  return finding(std::string("l2:layout_not_masked:") + std::string(tool),
                 "'" + std::string(tool) + "' with " + std::string(what) +
                     " prints bytes in a layout the secret redactor does not read back, so a secret it shows "
                     "would reach the agent unmasked; requires approval");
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

std::optional<Finding> check_od(Args args) {
  // -t may be given once: rows of several types each show the same bytes, which the redactor
  // reads one type at a time.
  std::size_t types = 0;
  std::optional<std::string> bad;
  const auto type = [&](std::string_view t, std::string_view spelled) {
    ++types;
    if (!od_type_read(t) && !bad) bad = std::string(spelled);
  };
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
      } else if (name == "--address-radix" || name == "--skip-bytes" || name == "--read-bytes") {
        (void)value();
      } else if (name == "--endian") {
        if (value() != "little") return unread("od", "'" + a + "'");
      } else if (name == "--width" || name == "--output-duplicates" || name == "--help" || name == "--version") {
      } else {
        return unread("od", "'" + a + "'");  // --strings, --traditional, an abbreviation
      }
      continue;
    }
    if (a.size() < 2 || a[0] != '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'v') continue;
      if (c == 'w') break;  // its width is attached or absent
      if (c == 'A' || c == 'j' || c == 'N' || c == 't') {
        std::string_view v = std::string_view(a).substr(k + 1);
        if (v.empty() && i + 1 < args.size()) v = args[++i];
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
  return std::nullopt;
}

// xxd: every layout but EBCDIC characters (-E) and colours (-R), whose escapes break the columns.
std::optional<Finding> check_xxd(Args args) {
  for (const std::string& a : args) {
    if (a == "-E" || a == "-EBCDIC" || a.starts_with("-R")) return unread("xxd", "'" + a + "'");
  }
  return std::nullopt;
}

// cmp: the first difference, or with -l every differing byte in octal (with -b also as
// characters): the redactor reads both.
std::optional<Finding> check_cmp(Args) { return std::nullopt; }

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

std::optional<Finding> check_unmasked_layout(std::string_view base, Args args) {
  if (base == "od") return check_od(args);
  if (base == "xxd") return check_xxd(args);
  if (base == "cmp") return check_cmp(args);
  if (base == "tr") return check_tr(args);
  if (base == "column") return check_column(args);
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
