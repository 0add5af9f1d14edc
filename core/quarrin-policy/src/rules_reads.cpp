// What a reading tool's output is made of: the files its words name, its standard input, and its
// own words. A read that prints what it reads changed, cut or re-laid is read-only but may show a
// secret where the redactor no longer knows it; it may run unasked once the files it reads are
// known to hold none, so the files must all be found here: where a word may be an option's value or
// a file, it counts as a file (a word that names no file costs a look and nothing more), and what
// cannot be told from the words (a recursive search, a file followed as it grows, the environment)
// is no read known here.
#include <algorithm>
#include <array>
#include <string>

#include "programs/programs.hpp"
#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

// A command line read as GNU getopt reads it (options and operands mixed, "--" ends the options):
// the operands, and the options seen with their values.
struct Seen {
  std::string name;  // "-e", or the long option as matched ("--regexp")
  std::string_view value;
  std::optional<std::size_t> value_arg;  // the value's own word
};
struct Parsed {
  std::vector<std::size_t> operands;
  std::vector<Seen> options;
  bool has(std::string_view name) const {
    return std::any_of(options.begin(), options.end(), [&](const Seen& s) { return s.name == name; });
  }
};

// `values`: short options whose value is the rest of the word or the next word; `attached`: those
// whose value is only the rest of the word. `long_values`: long options that take the next word
// when no '=' gives their value; `long_flags`: the others this reading must tell apart. A long
// option matched by neither is a flag (its value, if it had one, then counts as an operand).
template <std::size_t V, std::size_t F>
Parsed parse_options(Args args, std::string_view values, std::string_view attached,
                     const std::array<std::string_view, V>& long_values,
                     const std::array<std::string_view, F>& long_flags) {
  Parsed p;
  std::array<std::string_view, V + F> all{};
  std::copy(long_values.begin(), long_values.end(), all.begin());
  std::copy(long_flags.begin(), long_flags.end(), all.begin() + V);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) p.operands.push_back(i);
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      p.operands.push_back(i);
      continue;
    }
    if (a[1] == '-') {
      const std::string_view name = match_long_option(a, all);
      const auto eq = a.find('=');
      if (name.empty()) {
        p.options.push_back({a.substr(0, eq), {}, {}});
        continue;
      }
      Seen s{std::string(name), {}, {}};
      if (eq != std::string::npos) {
        s.value = std::string_view(a).substr(eq + 1);
      } else if (std::find(long_values.begin(), long_values.end(), name) != long_values.end() && i + 1 < args.size()) {
        s.value_arg = ++i;
        s.value = args[i];
      }
      p.options.push_back(std::move(s));
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      const bool takes = values.find(c) != std::string_view::npos;
      if (!takes && attached.find(c) == std::string_view::npos) {
        p.options.push_back({std::string{'-', c}, {}, {}});
        continue;
      }
      Seen s{std::string{'-', c}, std::string_view(a).substr(k + 1), {}};
      if (k + 1 == a.size() && takes && i + 1 < args.size()) {
        s.value_arg = ++i;
        s.value = args[i];
      }
      p.options.push_back(std::move(s));
      break;
    }
  }
  return p;
}

constexpr std::array<std::string_view, 0> kNone{};

ToolInputs unknown(std::string why) {
  ToolInputs in;
  in.unknown = std::move(why);
  return in;
}

// Every operand a file ("-" the standard input), none: the standard input.
ToolInputs files_or_stdin(const Parsed& p, Args args, std::size_t skip = 0) {
  ToolInputs in;
  for (std::size_t k = skip; k < p.operands.size(); ++k) {
    if (args[p.operands[k]] == "-") {
      in.reads_stdin = true;
    } else {
      in.files.push_back(p.operands[k]);
    }
  }
  if (p.operands.size() <= skip) in.reads_stdin = true;
  return in;
}

ToolInputs od_inputs(Args args) {
  static constexpr std::array<std::string_view, 4> kValues{"--address-radix", "--skip-bytes", "--read-bytes",
                                                           "--format"};
  static constexpr std::array<std::string_view, 1> kFlags{"--traditional"};
  const Parsed p = parse_options(args, "AjNSt", "w", kValues, kFlags);
  // The traditional form's offset operands name no file: they count as files all the same.
  return files_or_stdin(p, args);
}

ToolInputs xxd_inputs(Args args) {
  // xxd's options are single words of their own ("-cols 8", "-c8", "-s +10"), not getopt's.
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      p.operands.push_back(i);
      continue;
    }
    if (a == "-r" || a.starts_with("-rev")) return unknown("xxd -r writes the bytes a dump stands for");
    // -c, -g, -l, -o, -s, -n and their long spellings take the next word unless a value is joined.
    for (const std::string_view o : {"-c", "-g", "-l", "-o", "-s", "-n"}) {
      if (!a.starts_with(o) || a.starts_with("-ca")) continue;
      const bool joined = a.size() > 2 && a.find_first_of("0123456789+-", 2) == 2;
      if (!joined) ++i;
      break;
    }
  }
  if (p.operands.size() > 1) return unknown("xxd writes its second operand");
  return files_or_stdin(p, args);
}

ToolInputs cmp_inputs(Args args) {
  static constexpr std::array<std::string_view, 2> kValues{"--ignore-initial", "--bytes"};
  const Parsed p = parse_options(args, "in", "", kValues, kNone);
  ToolInputs in;
  // FILE1 [FILE2 [SKIP1 [SKIP2]]]; a missing FILE2 is the standard input.
  for (std::size_t k = 0; k < p.operands.size() && k < 2; ++k) {
    if (args[p.operands[k]] == "-") {
      in.reads_stdin = true;
    } else {
      in.files.push_back(p.operands[k]);
    }
  }
  if (p.operands.size() < 2) in.reads_stdin = true;
  return in;
}

ToolInputs cut_inputs(Args args) {
  static constexpr std::array<std::string_view, 5> kValues{"--bytes", "--characters", "--delimiter", "--fields",
                                                           "--output-delimiter"};
  return files_or_stdin(parse_options(args, "bcdf", "", kValues, kNone), args);
}

ToolInputs head_tail_inputs(std::string_view tool, Args args) {
  static constexpr std::array<std::string_view, 5> kValues{"--bytes", "--lines", "--sleep-interval", "--pid",
                                                           "--max-unchanged-stats"};
  static constexpr std::array<std::string_view, 2> kFlags{"--follow", "--retry"};
  const Parsed p = parse_options(args, "cns", "", kValues, kFlags);
  if (tool == "tail" && (p.has("-f") || p.has("-F") || p.has("--follow"))) {
    return unknown("tail follows the file as it grows, past what was read before it ran");
  }
  // An old count (-5, -5c, +3) is an option or an operand: as an operand it counts as a file.
  return files_or_stdin(p, args);
}

bool pattern_given(const Parsed& p) { return p.has("-e") || p.has("-f") || p.has("--regexp") || p.has("--file"); }

// grep's and rg's: the files searched (the pattern is the first operand unless -e or -f gives it),
// and a file of patterns, which decides what it prints too.
ToolInputs searched_inputs(std::string_view tool, const Parsed& p, Args args) {
  ToolInputs in = files_or_stdin(p, args, pattern_given(p) ? 0 : 1);
  for (const Seen& s : p.options) {
    if (s.name != "-f" && s.name != "--file") continue;
    if (!s.value_arg)
      return unknown(std::string(tool) + " reads its patterns from a file named inside an option's word");
    in.files.push_back(*s.value_arg);
  }
  return in;
}

ToolInputs grep_inputs(Args args) {
  static constexpr std::array<std::string_view, 11> kValues{
      "--regexp",         "--file",    "--max-count",   "--after-context",
      "--before-context", "--context", "--label",       "--group-separator",
      "--directories",    "--devices", "--binary-files"};
  static constexpr std::array<std::string_view, 5> kFlags{"--recursive", "--dereference-recursive", "--include",
                                                          "--exclude", "--exclude-dir"};
  const Parsed p = parse_options(args, "efmABCdD", "", kValues, kFlags);
  if (p.has("-r") || p.has("-R") || p.has("--recursive") || p.has("--dereference-recursive")) {
    return unknown("a recursive grep reads whatever lies below its operands");
  }
  for (const Seen& s : p.options) {
    if ((s.name == "-d" || s.name == "--directories") && s.value.starts_with("rec")) {
      return unknown("a recursive grep reads whatever lies below its operands");
    }
  }
  return searched_inputs("grep", p, args);
}

ToolInputs rg_inputs(Args args) {
  static constexpr std::array<std::string_view, 5> kValues{"--regexp", "--file", "--max-count", "--replace", "--type"};
  const Parsed p = parse_options(args, "efmrtTgABCEjMd", "", kValues, kNone);
  // Without a path rg searches the directory it runs in, below it too; a directory given is read
  // below as well, which the check of what it reads refuses.
  if (p.operands.size() <= (pattern_given(p) ? 0u : 1u)) {
    return unknown("rg without a path searches the directory below it");
  }
  return searched_inputs("rg", p, args);
}

ToolInputs column_inputs(Args args) {
  static constexpr std::array<std::string_view, 10> kValues{
      "--columns",     "--separator",  "--output-separator", "--table-columns", "--table-order",
      "--table-right", "--table-hide", "--table-name",       "--tree",          "--tree-id"};
  return files_or_stdin(parse_options(args, "cEHilNnOopRrsTW", "", kValues, kNone), args);
}

ToolInputs diff_inputs(Args args) {
  static constexpr std::array<std::string_view, 9> kValues{
      "--label",         "--width",   "--ignore-matching-lines", "--show-function-line",
      "--starting-file", "--exclude", "--exclude-from",          "--ifdef",
      "--line-format"};
  static constexpr std::array<std::string_view, 3> kFlags{"--recursive", "--from-file", "--to-file"};
  const Parsed p = parse_options(args, "CDFILSUWxX", "", kValues, kFlags);
  if (p.has("-r") || p.has("--recursive") || p.has("--from-file") || p.has("--to-file")) {
    return unknown("diff reads directories or files named by its options");
  }
  return files_or_stdin(p, args);
}

ToolInputs jq_inputs(std::string_view tool, Args args) {
  static constexpr std::array<std::string_view, 4> kValues{"--indent", "--library-path", "--output-format",
                                                           "--input-format"};
  static constexpr std::array<std::string_view, 8> kFlags{"--arg",     "--argjson", "--slurpfile", "--rawfile",
                                                          "--argfile", "--args",    "--jsonargs",  "--from-file"};
  ToolInputs in;
  std::optional<std::string_view> filter;
  bool positional = false;  // after --args and --jsonargs the operands are values, not files
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) {
        if (!filter) {
          filter = args[i];
        } else if (!positional) {
          in.files.push_back(i);
        }
      }
      break;
    }
    if (a.size() >= 2 && a[0] == '-') {
      const std::string_view name = a[1] == '-' ? match_long_option(a, kFlags) : std::string_view();
      if (name == "--args" || name == "--jsonargs") {
        positional = true;
      } else if (name == "--slurpfile" || name == "--rawfile" || name == "--argfile") {
        // A file read into a variable the filter may print.
        if (i + 2 < args.size()) in.files.push_back(i + 2);
        i += 2;
      } else if (name == "--arg" || name == "--argjson") {
        i += 2;
      } else if (a[1] == '-' && !match_long_option(a, kValues).empty() && a.find('=') == std::string::npos) {
        ++i;
      } else if (a == "-L" || (tool == "yq" && (a == "-o" || a == "-p" || a == "-I"))) {
        ++i;
      }
      continue;
    }
    if (!filter) {
      filter = a;
    } else if (!positional) {
      in.files.push_back(i);
    }
  }
  if (!filter) return unknown(std::string(tool) + " without a filter");
  const programs::JqFilter read = programs::read_jq(*filter);
  if (!read.beyond_input.empty()) return unknown(std::string(tool) + "'s filter prints " + read.beyond_input);
  in.reads_stdin = in.files.empty();
  return in;
}

// The files a program's operands name, past the program text itself (an operand when no option
// gave one) and the operands `skip` says are no file; "-", or no file at all, reads standard input.
template <typename Programs, typename Skip>
ToolInputs operand_inputs(Args args, const std::vector<std::size_t>& operands, const Programs& programs, Skip skip) {
  ToolInputs in;
  for (std::size_t k : operands) {
    const std::string& a = args[k];
    const bool program =
        std::any_of(programs.begin(), programs.end(), [&](std::string_view prog) { return prog.data() == a.data(); });
    if (program || skip(a)) continue;
    if (a == "-") {
      in.reads_stdin = true;
    } else {
      in.files.push_back(k);
    }
  }
  if (in.files.empty()) in.reads_stdin = true;
  return in;
}

ToolInputs sed_inputs(Args args) {
  const SedScan scan = scan_sed_args(args);
  static constexpr std::array<std::string_view, 3> kValues{"--expression", "--file", "--line-length"};
  const Parsed p = parse_options(args, "efl", "", kValues, kNone);
  return operand_inputs(args, p.operands, scan.programs, [](std::string_view) { return false; });
}

bool awk_assignment(std::string_view a) {
  const std::size_t eq = a.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  const char first = a[0];
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_')) return false;
  return std::all_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

ToolInputs awk_inputs(Args args) {
  const AwkScan scan = scan_awk_args(args);
  for (std::string_view program : scan.programs) {
    const programs::AwkProgram read = programs::read_awk(program);
    if (!read.beyond_input.empty()) return unknown("the awk program prints " + read.beyond_input);
  }
  static constexpr std::array<std::string_view, 4> kValues{"--assign", "--field-separator", "--source", "--file"};
  const Parsed p = parse_options(args, "vFfeE", "", kValues, kNone);
  return operand_inputs(args, p.operands, scan.programs, awk_assignment);
}

ToolInputs hexdump_inputs(Args args) {
  static constexpr std::array<std::string_view, 4> kValues{"--format", "--format-file", "--length", "--skip"};
  return files_or_stdin(parse_options(args, "efns", "", kValues, kNone), args);
}

ToolInputs base64_inputs(Args args) {
  static constexpr std::array<std::string_view, 1> kValues{"--wrap"};
  return files_or_stdin(parse_options(args, "w", "", kValues, kNone), args);
}

ToolInputs tr_inputs(Args args) {
  ToolInputs in;
  in.reads_stdin = true;  // its operands are sets of characters
  return in;
}

// Tools read here only as what feeds a pipe: their output is made of what they read.
ToolInputs plain_inputs(std::string_view tool, Args args) {
  if (tool == "sort") {
    static constexpr std::array<std::string_view, 6> kValues{
        "--key", "--field-separator", "--buffer-size", "--temporary-directory", "--parallel", "--batch-size"};
    static constexpr std::array<std::string_view, 2> kFlags{"--files0-from", "--output"};
    const Parsed p = parse_options(args, "kStTo", "", kValues, kFlags);
    if (p.has("--files0-from") || p.has("-o") || p.has("--output")) return unknown("sort reads or writes named files");
    return files_or_stdin(p, args);
  }
  if (tool == "uniq") {
    static constexpr std::array<std::string_view, 3> kValues{"--skip-fields", "--skip-chars", "--check-chars"};
    const Parsed p = parse_options(args, "fsw", "", kValues, kNone);
    if (p.operands.size() > 1) return unknown("uniq writes its second operand");
    return files_or_stdin(p, args);
  }
  if (tool == "wc") {
    static constexpr std::array<std::string_view, 1> kFlags{"--files0-from"};
    const Parsed p = parse_options(args, "", "", kNone, kFlags);
    if (p.has("--files0-from")) return unknown("wc reads the files a file names");
    return files_or_stdin(p, args);
  }
  // cat, nl, tac, rev: their options take no file.
  return files_or_stdin(parse_options(args,
                                      tool == "nl"    ? "bdfhilnsvw"
                                      : tool == "tac" ? "s"
                                                      : "",
                                      "", kNone, kNone),
                        args);
}

}  // namespace

bool base64_only_reads(Args args) {
  static constexpr std::array<std::string_view, 5> kLong{"--decode", "--ignore-garbage", "--wrap", "--help",
                                                         "--version"};
  std::size_t operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      operands += args.size() - i - 1;
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      ++operands;
      continue;
    }
    if (a[1] == '-') {
      const std::string_view name = match_long_option(a, kLong);
      if (name.empty()) return false;
      if (name == "--wrap" && a.find('=') == std::string::npos) ++i;
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'w') {
        if (k + 1 == a.size()) ++i;
        break;
      }
      if (a[k] != 'd' && a[k] != 'i') return false;
    }
  }
  return operands <= 1;
}

ToolInputs read_inputs(std::string_view base, Args args) {
  if (base == "od") return od_inputs(args);
  if (base == "xxd") return xxd_inputs(args);
  if (base == "cmp") return cmp_inputs(args);
  if (base == "tr") return tr_inputs(args);
  if (base == "column") return column_inputs(args);
  if (base == "cut") return cut_inputs(args);
  if (base == "head" || base == "tail") return head_tail_inputs(base, args);
  if (base == "grep" || base == "egrep" || base == "fgrep") return grep_inputs(args);
  if (base == "rg") return rg_inputs(args);
  if (base == "diff") return diff_inputs(args);
  if (base == "jq") return jq_inputs(base, args);
  if (is_sed(base)) return sed_inputs(args);
  if (is_awk(base)) return awk_inputs(args);
  if (base == "hexdump" || base == "hd") return hexdump_inputs(args);
  if (base == "base64") return base64_inputs(args);
  if (in_names({"cat", "sort", "uniq", "wc", "nl", "tac", "rev"}, base)) return plain_inputs(base, args);
  return unknown("what '" + std::string(base) + "' reads is not known");
}

}  // namespace quarrin::policy::rules
