// Tools that print a part of each line, or their input's text changed: cut inside a line, the
// bytes head and tail count, the matches grep -o prints, column's table cut at a letter, diff's
// two columns, a jq filter's string functions. They change nothing on the host, but a key's body cut into pieces
// narrower than its lines, or a secret changed, is no longer what the secret redactor knows:
// those forms ask the operator. What each form prints of real keys, and that the redactor masks
// all of it, is checked against the tools themselves (tests/redactor_test.cpp). Read-only, they run
// unasked where what they read holds no secret (read_inputs).
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "programs/programs.hpp"
#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

Finding sliced(std::string_view tool, std::string_view what) {
  return input_form_finding(
      std::string("l2:slice_not_masked:") + std::string(tool),
      "'" + std::string(tool) + "' with " + std::string(what) +
          " prints parts of lines, which the secret redactor does not know for a key's or a secret's; "
          "requires approval");
}

// base64's alphabet, which a key's body is written in: a delimiter from it cuts a key's lines.
bool in_key_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// The positions cut's list selects ("1-80", "-64", "3,5-", "1-35,36-"), 1 to `upto`: whether
// every one of them is selected, so that a line as wide as a key's (64 or 70) comes out whole.
// False for a list it cannot read.
bool covers_columns(std::string_view list, std::size_t upto) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t end = list.find_first_of(", ", at);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view part = list.substr(at, end - at);
    at = end + 1;
    if (part.empty()) return false;
    const std::size_t dash = part.find('-');
    const auto number = [](std::string_view n, std::size_t fallback) -> std::optional<std::size_t> {
      if (n.empty()) return fallback;
      if (n.size() > 9 || n.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      return static_cast<std::size_t>(std::stoul(std::string(n)));
    };
    const auto from = number(dash == std::string_view::npos ? part : part.substr(0, dash), 1);
    const auto to = dash == std::string_view::npos ? from : number(part.substr(dash + 1), SIZE_MAX);
    if (!from || !to || *from == 0) return false;
    ranges.emplace_back(*from, *to);
    if (end == list.size()) break;
  }
  std::sort(ranges.begin(), ranges.end());
  std::size_t next = 1;
  for (const auto& [from, to] : ranges) {
    if (from > next) break;
    next = std::max(next, to == SIZE_MAX ? SIZE_MAX : to + 1);
  }
  return next > upto;
}

// cut: every field at a delimiter outside base64's alphabet (tab by default), or bytes and
// characters from the first on past the widest key line; every option one GNU cut knows (BusyBox
// reads -F as a regular expression to cut at).
std::optional<Finding> check_cut(Args args) {
  static constexpr std::array<std::string_view, 10> kLong{
      "--bytes",          "--characters",       "--delimiter",       "--fields", "--complement",
      "--only-delimited", "--output-delimiter", "--zero-terminated", "--help",   "--version"};
  bool columns = false, null_data = false;
  std::optional<std::string> list, fields;
  std::optional<std::string_view> delimiter;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view o = match_long_option(a, kLong);
      if (o.empty()) return sliced("cut", "'" + a + "'");
      if (o == "--complement") return sliced("cut", "--complement");
      if (o == "--zero-terminated") null_data = true;
      if (o == "--bytes" || o == "--characters") {
        columns = true;
        list = std::string(long_option_value(a, args, i));
      } else if (o == "--delimiter") {
        delimiter = long_option_value(a, args, i);
      } else if (o == "--fields") {
        fields = std::string(long_option_value(a, args, i));
      } else if (o == "--output-delimiter") {
        (void)long_option_value(a, args, i);
      }
      continue;
    }
    if (!is_short_group(a)) continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'n' || c == 's') continue;
      if (c == 'z') {
        null_data = true;
        continue;
      }
      if (c == 'b' || c == 'c' || c == 'd' || c == 'f') {
        const std::string_view v = k + 1 < a.size()      ? std::string_view(a).substr(k + 1)
                                   : i + 1 < args.size() ? std::string_view(args[++i])
                                                         : std::string_view();
        if (c == 'b' || c == 'c') {
          columns = true;
          list = std::string(v);
        } else if (c == 'd') {
          delimiter = v;
        } else {
          fields = std::string(v);
        }
        break;
      }
      return sliced("cut", "'" + a + "'");
    }
  }
  if (columns) {
    if (null_data) return sliced("cut", "-z and a list of columns, which cuts the whole text");
    // Every column: a list that ends short of a line's end cuts a token longer than it (a web
    // token, a seed phrase, a registry's auth string), which the redactor then no longer knows.
    if (!list || !covers_columns(*list, SIZE_MAX - 1)) {
      return sliced("cut", "the columns '" + list.value_or("") + "'");
    }
    return std::nullopt;
  }
  // A field without the rest of its line (a .pgpass line's password, a credentials file's key) is
  // no setting or entry the redactor knows for a secret any more: every field, or rated by what it
  // reads.
  if (fields && !covers_columns(*fields, SIZE_MAX - 1)) return sliced("cut", "the fields '" + *fields + "'");
  if (delimiter && delimiter->size() == 1 && in_key_alphabet((*delimiter)[0])) {
    return sliced("cut", "the delimiter '" + std::string(*delimiter) + "', a character of base64's alphabet");
  }
  return std::nullopt;
}

// head and tail counting bytes (-c, --bytes, GNU's old -5c, tail's +5c and -2b): a text cut
// anywhere, the middle of a line included.
std::optional<Finding> check_bytes(std::string_view tool, Args args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name.size() > 2 && std::string_view("--bytes").starts_with(name)) return sliced(tool, "'" + a + "'");
      continue;
    }
    if ((a.size() >= 2 && (a[0] == '-' || (a[0] == '+' && tool == "tail"))) && a.find_first_of("0123456789") == 1) {
      // An old count with its unit: any unit but lines (l) and following (f) counts bytes.
      const std::size_t unit = a.find_first_not_of("0123456789", 1);
      if (unit != std::string::npos && a.find_first_not_of("lf", unit) != std::string::npos) {
        return sliced(tool, "'" + a + "'");
      }
      continue;
    }
    if (is_short_group(a)) {
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'c') return sliced(tool, "'" + a + "'");
        if (a[k] == 'n') break;  // its count follows
      }
    }
  }
  return std::nullopt;
}

// grep -o prints the parts of lines that match; with -b their offsets, which say where each
// character is. Only a fixed string matched in its own case prints nothing but that string.
std::optional<Finding> check_grep(std::string_view tool, Args args) {
  bool only = false, offsets = false, fixed = tool == "fgrep", folds = false, from_file = false;
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.starts_with("--")) {
      const std::string_view name = std::string_view(a).substr(0, a.find('='));
      if (name.size() <= 2) continue;
      only = only || std::string_view("--only-matching").starts_with(name);
      offsets = offsets || std::string_view("--byte-offset").starts_with(name);
      fixed = fixed || std::string_view("--fixed-strings").starts_with(name);
      folds = folds || std::string_view("--ignore-case").starts_with(name);
      from_file = from_file || name == "--file" || (name.size() > 3 && std::string_view("--file").starts_with(name));
      continue;
    }
    if (!is_short_group(a)) continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (c == 'e' || c == 'f' || c == 'm' || c == 'A' || c == 'B' || c == 'C' || c == 'd' || c == 'D') {
        from_file = from_file || c == 'f';
        break;  // a value follows
      }
      only = only || c == 'o';
      offsets = offsets || c == 'b';
      fixed = fixed || c == 'F';
      folds = folds || c == 'i' || c == 'y';
    }
  }
  if (!only) return std::nullopt;
  if (offsets) return sliced(tool, "-o and -b, which print where each match is");
  if (!fixed || folds || from_file) return sliced(tool, "-o");
  return std::nullopt;
}

// rg -o prints the matches, -r (--replace) each match replaced.
std::optional<Finding> check_rg(Args args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    const std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name == "--only-matching" || name == "--replace") return sliced("rg", "'" + a + "'");
    if (is_short_group(a)) {
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'o' || a[k] == 'r') return sliced("rg", "'" + a + "'");
        if (std::string_view("efgtTAmBCEjMd").find(a[k]) != std::string_view::npos) break;  // a value follows
      }
    }
  }
  return std::nullopt;
}

// column's table cut at a character of base64's alphabet or at any other than blanks (a field
// alone), its cells cut to fit a width (-T, -W), or printed apart as JSON (-J).
std::optional<Finding> check_column_separator(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    const std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name == "--table-truncate" || name == "--table-wrap") return sliced("column", "'" + a + "'");
    if (name == "--json") return sliced("column", "'" + a + "', which prints each field apart");
    std::optional<std::string_view> separators;
    if (name == "--separator") {
      std::size_t j = i;
      separators = long_option_value(a, args, j);
      i = j;
    } else if (is_short_group(a)) {
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'T' || a[k] == 'W') return sliced("column", "'" + a + "'");
        if (a[k] == 'J') return sliced("column", "'" + a + "', which prints each field apart");
        // Letters that take a value: the rest of the word, or the next one.
        if (std::string_view("cEHilNnOopRrs").find(a[k]) == std::string_view::npos) continue;
        const std::string_view v = k + 1 < a.size()      ? std::string_view(a).substr(k + 1)
                                   : i + 1 < args.size() ? std::string_view(args[++i])
                                                         : std::string_view();
        if (a[k] == 's') separators = v;
        break;
      }
    }
    if (separators && std::any_of(separators->begin(), separators->end(), in_key_alphabet)) {
      return sliced("column", "the separators '" + std::string(*separators) + "', characters of base64's alphabet");
    }
    // Fields apart: a .pgpass line's password in a cell of its own, or a JSON value alone.
    if (separators &&
        std::any_of(separators->begin(), separators->end(), [](char c) { return c != ' ' && c != '\t'; })) {
      return sliced("column", "the separators '" + std::string(*separators) + "', which set a line's fields apart");
    }
  }
  return std::nullopt;
}

// diff side by side cuts each line to half the width.
std::optional<Finding> check_diff(Args args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    const std::string_view name = std::string_view(a).substr(0, a.find('='));
    if (name.size() > 3 && std::string_view("--side-by-side").starts_with(name)) return sliced("diff", "'" + a + "'");
    if (!is_short_group(a)) continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'y') return sliced("diff", "'" + a + "'");
      if (std::string_view("CDFILSUWXx").find(a[k]) != std::string_view::npos) {
        if (k + 1 == a.size()) ++i;  // its value is the next word
        break;
      }
    }
  }
  return std::nullopt;
}

// jq's (and yq's) filter: the first operand, after the options and their values; a filter read
// from a file, or one the reader does not read in full or finds changing strings, asks.
std::optional<Finding> check_jq(std::string_view tool, Args args) {
  // Options that take a value: jq's, and those of the two programs called yq (kislyuk's, which
  // runs jq, and mikefarah's).
  static constexpr std::array<std::string_view, 3> kJqValue{"--indent", "-L", "--library-path"};
  static constexpr std::array<std::string_view, 13> kYqValue{"-o",
                                                             "--output-format",
                                                             "-p",
                                                             "--input-format",
                                                             "-I",
                                                             "-w",
                                                             "--width",
                                                             "--xml-item-depth",
                                                             "--xml-root",
                                                             "--xml-force-list",
                                                             "-s",
                                                             "--split-exp",
                                                             "--front-matter"};
  static constexpr std::array<std::string_view, 5> kTwoValues{"--arg", "--argjson", "--slurpfile", "--rawfile",
                                                              "--argfile"};
  std::optional<std::string_view> filter;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (!filter && i + 1 < args.size()) filter = args[i + 1];
      break;
    }
    if (a == "--args" || a == "--jsonargs") continue;
    if (a == "-f" || a == "--from-file" || a == "--run-tests" ||
        (is_short_group(a) && !a.starts_with("-L") && a.find('f') != std::string::npos)) {
      return finding("l2:" + std::string(tool) + "_rewrites_output",
                     "'" + std::string(tool) +
                         "' reading its filter from a file, whose functions are not known; "
                         "requires approval");
    }
    if (a == "--expression") {
      if (i + 1 < args.size()) filter = args[++i];
      continue;
    }
    if (in(kTwoValues, a)) {
      i += 2;
      continue;
    }
    if (in(kJqValue, a) || (tool == "yq" && in(kYqValue, a))) {
      ++i;
      continue;
    }
    if (a.size() > 1 && a[0] == '-') continue;
    if (filter) continue;  // a file
    if (tool == "yq" && (a == "eval" || a == "e" || a == "eval-all" || a == "ea")) continue;
    filter = a;
  }
  if (!filter) return std::nullopt;
  const programs::JqFilter read = programs::read_jq(*filter);
  if (!read.understood) {
    return finding("l2:" + std::string(tool) + "_rewrites_output",
                   "'" + std::string(tool) + "' filter is not read in full (" + read.problem + "); requires approval");
  }
  if (!read.rewrites.empty()) {
    return input_form_finding(
        "l2:" + std::string(tool) + "_rewrites_output",
        "'" + std::string(tool) + "' filter prints strings changed, cut or split (" + read.rewrites +
            "), so a secret in them may reach the agent in a form the secret redactor does not read back; "
            "requires approval");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Finding> check_sliced_output(std::string_view base, Args args) {
  if (base == "cut") return check_cut(args);
  if (base == "head" || base == "tail") return check_bytes(base, args);
  if (base == "grep" || base == "egrep" || base == "fgrep") return check_grep(base, args);
  if (base == "rg") return check_rg(args);
  if (base == "column") return check_column_separator(args);
  if (base == "diff") return check_diff(args);
  if (base == "jq" || base == "yq") return check_jq(base, args);
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
