// The options of the read-only tools: for each tool, the options known to only shape what it
// prints. An option outside its table may execute, write or change state (sort
// --compress-program, ss -K, file -C, less +!), or is one the rules have not seen: either way the
// command is not proven read-only.
#include <algorithm>
#include <array>
#include <initializer_list>

#include "rules.hpp"
#include "rules_cli.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

// Tools every option of which only shapes the output (listing, counting, formatting, reading
// files it is given): any option is known.
constexpr std::array<std::string_view, 36> kOutputOnly{
    "ls",    "ll",    "id",    "wc",    "tr",    "jq",    "du",    "ps",     "pwd",    "cat",    "cut",     "type",
    "stat",  "head",  "tail",  "grep",  "egrep", "fgrep", "echo",  "true",   "false",  "arch",   "free",    "uname",
    "which", "nproc", "lsblk", "lscpu", "lsmod", "lsusb", "lspci", "whoami", "uptime", "md5sum", "netstat", "printenv"};
// These names are consulted together with kOutputOnly in the places that use either, so putting a
// tool here accepts whatever options it is given, with no table looked at. The array's size is
// written by hand: a count larger than the list would leave empty names at its end.
constexpr std::array<std::string_view, 5> kOutputOnlyPaths{"dirname", "basename", "realpath", "readlink", "sha256sum"};

// Finds a tool's row by its exact name. A row gives, in order, the letters that stand alone, the
// letters that take a value, the long names of both kinds and, where needed, whether digits count
// as options and which letters take a value only when it is attached. The table is built on the
// first call and lives until the program ends, so callers may keep the pointer.
const OptionTable* table_of(std::string_view tool) {
  static const OptionTable kTables[] = {
      {"df",
       "ahHiklPTv",
       "Btx",
       {"--all", "--human-readable", "--si", "--inodes", "--local", "--no-sync", "--output", "--portability", "--total",
        "--print-type", "--help", "--version"},
       {"--block-size", "--type", "--exclude-type"}},
      // -K kills sockets; -D writes a raw dump to a file.
      {"ss",
       "hVHnraloemipsEZzbxtuwdSM046TOB",
       "fANF",
       {"--help",      "--version", "--no-header", "--oneline", "--numeric",   "--resolve", "--all",
        "--listening", "--options", "--extended",  "--memory",  "--processes", "--threads", "--info",
        "--tos",       "--cgroup",  "--tipcinfo",  "--summary", "--events",    "--context", "--contexts",
        "--bpf",       "--ipv4",    "--ipv6",      "--packet",  "--tcp",       "--udp",     "--dccp",
        "--raw",       "--unix",    "--sctp",      "--vsock",   "--xdp",       "--mptcp"},
       {"--family", "--query", "--socket", "--filter", "--net"}},
      // -C compiles a magic file, writing it next to the source.
      {"file",
       "bcdEhiIkLlNnprsSvzZ0",
       "eFfmP",
       {"--brief",
        "--checking-printout",
        "--debug",
        "--extension",
        "--no-dereference",
        "--mime",
        "--mime-type",
        "--mime-encoding",
        "--apple",
        "--keep-going",
        "--list",
        "--dereference",
        "--no-buffer",
        "--no-pad",
        "--print0",
        "--preserve-date",
        "--raw",
        "--special-files",
        "--uncompress",
        "--uncompress-noreport",
        "--help",
        "--version"},
       {"--exclude", "--exclude-quiet", "--separator", "--files-from", "--magic-file", "--parameter"}},
      // Not here: -k and --lesskey-file (key bindings, shell commands among them), -O and
      // --log-file (write a file), -o and --LOG-FILE; the +command words are checked apart.
      {"less",
       "aBcCdeEfFgGiIJKLmMnNqQrRsSuUVwWXr~",
       "bhjpPtTxyz#",
       {"--help",
        "--version",
        "--search-skip-screen",
        "--auto-buffers",
        "--clear-screen",
        "--CLEAR-SCREEN",
        "--dumb",
        "--quit-at-eof",
        "--QUIT-AT-EOF",
        "--force",
        "--quit-if-one-screen",
        "--hilite-search",
        "--HILITE-SEARCH",
        "--ignore-case",
        "--IGNORE-CASE",
        "--status-column",
        "--quit-on-intr",
        "--no-lessopen",
        "--long-prompt",
        "--LONG-PROMPT",
        "--line-numbers",
        "--LINE-NUMBERS",
        "--quiet",
        "--silent",
        "--QUIET",
        "--SILENT",
        "--raw-control-chars",
        "--RAW-CONTROL-CHARS",
        "--squeeze-blank-lines",
        "--chop-long-lines",
        "--underline-special",
        "--UNDERLINE-SPECIAL",
        "--hilite-unread",
        "--HILITE-UNREAD",
        "--no-init",
        "--tilde",
        "--mouse",
        "--MOUSE",
        "--no-keypad",
        "--follow-name",
        "--incsearch",
        "--no-histdups",
        "--save-marks",
        "--use-color"},
       {"--buffers", "--max-back-scroll", "--shift", "--jump-target", "--pattern", "--prompt", "--tag", "--tag-file",
        "--tabs", "--window", "--max-forw-scroll", "--color", "--rscroll", "--line-num-width", "--status-col-width"}},
      // -l hands the output to pr.
      {"diff",
       "qscunetyTprNaabBEZwiPdv",
       "CUWFIxXSD",
       {"--normal",
        "--brief",
        "--report-identical-files",
        "--context",
        "--unified",
        "--ed",
        "--rcs",
        "--side-by-side",
        "--left-column",
        "--suppress-common-lines",
        "--show-c-function",
        "--expand-tabs",
        "--initial-tab",
        "--suppress-blank-empty",
        "--new-file",
        "--unidirectional-new-file",
        "--ignore-case",
        "--ignore-file-name-case",
        "--no-ignore-file-name-case",
        "--ignore-tab-expansion",
        "--ignore-trailing-space",
        "--ignore-space-change",
        "--ignore-all-space",
        "--ignore-blank-lines",
        "--text",
        "--recursive",
        "--no-dereference",
        "--strip-trailing-cr",
        "--minimal",
        "--speed-large-files",
        "--color",
        "--help",
        "--version"},
       {"--width",
        "--show-function-line",
        "--label",
        "--tabsize",
        "--ignore-matching-lines",
        "--exclude",
        "--exclude-from",
        "--starting-file",
        "--from-file",
        "--to-file",
        "--horizon-lines",
        "--palette",
        "--line-format",
        "--old-line-format",
        "--new-line-format",
        "--unchanged-line-format",
        "--old-group-format",
        "--new-group-format",
        "--unchanged-group-format",
        "--changed-group-format",
        "--ifdef"},
       true},
      // -b (--boot), -F (--file) and -y with a name set names.
      {"hostname",
       "aAdfiIsVh",
       "",
       {"--alias", "--all-fqdns", "--domain", "--fqdn", "--long", "--ip-address", "--all-ip-addresses", "--short",
        "--help", "--version"},
       {}},
      // -o writes a file; --compress-program runs a program.
      {"sort",
       "bdfgiMhnRrVcCmsuz",
       "ktST",
       {"--ignore-leading-blanks", "--dictionary-order", "--ignore-case", "--general-numeric-sort",
        "--ignore-nonprinting", "--month-sort", "--human-numeric-sort", "--numeric-sort", "--random-sort", "--reverse",
        "--version-sort", "--check", "--merge", "--stable", "--unique", "--zero-terminated", "--debug", "--help",
        "--version"},
       {"--sort", "--random-source", "--key", "--field-separator", "--buffer-size", "--temporary-directory",
        "--parallel", "--batch-size", "--files0-from"}},
      // Not here: the vacuum, rotate, flush, sync, relinquish and catalog actions, --setup-keys,
      // --cursor-file (writes the cursor back) and --image (mounts a disk image).
      {"journalctl",
       "aefklmqrxhN",
       "nopStUguDMiIFc",
       {"--all",          "--boot",     "--pager-end",      "--follow",      "--dmesg",
        "--full",         "--merge",    "--quiet",          "--reverse",     "--catalog",
        "--utc",          "--no-pager", "--no-full",        "--no-tail",     "--no-hostname",
        "--system",       "--user",     "--list-boots",     "--show-cursor", "--disk-usage",
        "--header",       "--verify",   "--case-sensitive", "--fields",      "--list-catalog",
        "--dump-catalog", "--lines",    "--help",           "--version"},
       {"--output",     "--output-fields", "--priority",      "--facility", "--since",     "--until",
        "--unit",       "--user-unit",     "--identifier",    "--grep",     "--directory", "--file",
        "--machine",    "--cursor",        "--after-cursor",  "--field",    "--root",      "--namespace",
        "--verify-key", "--interval",      "--case-sensitive"},
       true,
       "b"},
      {"uniq",
       "cdDiuz",
       "fsw",
       {"--count", "--repeated", "--all-repeated", "--group", "--ignore-case", "--unique", "--zero-terminated",
        "--help", "--version"},
       {"--skip-fields", "--skip-chars", "--check-chars"}},
      // -c, -C, -D, -E, -n and the console options change the kernel's log.
      {"dmesg",
       "HTtxkurSwWPdeLVh",
       "flFKs",
       {"--human", "--ctime", "--notime", "--decode", "--kernel", "--userspace", "--raw", "--syslog", "--follow",
        "--follow-new", "--nopager", "--show-delta", "--reltime", "--color", "--force-prefix", "--json", "--help",
        "--version"},
       {"--facility", "--level", "--time-format", "--file", "--buffer-size", "--since", "--until"}},
      {"date",
       "uR",
       "dfr",
       {"--universal", "--utc", "--rfc-email", "--rfc-2822", "--iso-8601", "--debug", "--resolution", "--help",
        "--version"},
       {"--date", "--file", "--reference", "--rfc-3339"},
       false,
       "I"},
      // Not here: --pre and --pre-glob (run a preprocessor), --hostname-bin (runs a program).
      {"rg",
       "abcFHhiILlnNopPqsSuUvVwxz0",
       "ABCEefgjmMrtTd",
       {"--binary",
        "--block-buffered",
        "--byte-offset",
        "--case-sensitive",
        "--column",
        "--count",
        "--count-matches",
        "--crlf",
        "--debug",
        "--trace",
        "--files",
        "--files-with-matches",
        "--files-without-match",
        "--fixed-strings",
        "--follow",
        "--glob-case-insensitive",
        "--heading",
        "--no-heading",
        "--hidden",
        "--ignore-case",
        "--ignore-file-case-insensitive",
        "--include-zero",
        "--invert-match",
        "--json",
        "--line-buffered",
        "--line-number",
        "--no-line-number",
        "--line-regexp",
        "--max-columns-preview",
        "--mmap",
        "--no-mmap",
        "--multiline",
        "--multiline-dotall",
        "--no-config",
        "--no-filename",
        "--with-filename",
        "--no-ignore",
        "--no-ignore-dot",
        "--no-ignore-exclude",
        "--no-ignore-files",
        "--no-ignore-global",
        "--no-ignore-parent",
        "--no-ignore-vcs",
        "--no-messages",
        "--no-unicode",
        "--null",
        "--null-data",
        "--one-file-system",
        "--only-matching",
        "--passthru",
        "--pcre2",
        "--pretty",
        "--quiet",
        "--search-zip",
        "--smart-case",
        "--sort-files",
        "--stats",
        "--text",
        "--trim",
        "--unrestricted",
        "--vimgrep",
        "--word-regexp",
        "--help",
        "--version",
        "--type-list",
        "--files",
        "--no-require-git",
        "--no-pcre2-unicode",
        "--auto-hybrid-regex",
        "--no-column",
        "--no-context-separator",
        "--no-follow",
        "--no-hidden",
        "--no-invert-match",
        "--no-binary",
        "--no-text",
        "--no-trim"},
       {"--after-context",
        "--before-context",
        "--context",
        "--color",
        "--colors",
        "--context-separator",
        "--dfa-size-limit",
        "--encoding",
        "--engine",
        "--field-context-separator",
        "--field-match-separator",
        "--file",
        "--glob",
        "--iglob",
        "--ignore-file",
        "--max-columns",
        "--max-count",
        "--max-depth",
        "--max-filesize",
        "--path-separator",
        "--regexp",
        "--regex-size-limit",
        "--replace",
        "--sort",
        "--sortr",
        "--threads",
        "--type",
        "--type-not",
        "--type-add",
        "--type-clear",
        "--hyperlink-format"},
       true},
      // Not here: -i (in place), -s and --split-exp (write a file per document).
      {"yq",
       "CMNPVehnrv0",
       "oIpf",
       {"--colors", "--no-colors", "--no-doc", "--prettyPrint", "--exit-status", "--null-input", "--unwrapScalar",
        "--nul-output", "--front-matter", "--header-preprocess", "--help", "--version", "--verbose", "--expression"},
       {"--output-format", "--input-format", "--indent", "--from-file", "--xml-attribute-prefix", "--xml-content-name",
        "--csv-separator", "--lua-prefix", "--properties-separator"}},
  };
  // The first row that matches wins, so a second row for the same tool would never be reached; new
  // options belong in the row that exists.
  for (const OptionTable& t : kTables) {
    if (t.tool == tool) return &t;
  }
  // Null says only that this table has no row. Some callers then turn to cli_table; the two that
  // ask for "less" and "journalctl" use the result without a test, so those rows must stay.
  return nullptr;
}

// less: a "+command" word runs a command at start; searches and moves are harmless, "!" runs a
// shell, "|" pipes to one, "s" saves a file.
bool less_command_is_safe(std::string_view word) {
  // The word must begin with '+', as the caller has checked: on an empty word substr(1) would
  // throw. "+G" and "++G" both leave "G".
  std::string_view c = word.substr(word.starts_with("++") ? 2 : 1);
  if (c.empty()) return true;
  // The first character decides here. "+/!x" passes because the '!' belongs to the pattern, while
  // "+!x" gets past this line and fails the tests below.
  if (c[0] == '/' || c[0] == '?') return true;
  // all_of is true for an empty range, but a word without a command has returned already. "120" is
  // a line to go to; "120!ls" has other characters and is refused.
  const bool digits = std::all_of(c.begin(), c.end(), [](char d) { return d >= '0' && d <= '9'; });
  // The letters must be the whole command, so "+G" passes and "+Gs" does not, nor does a number
  // joined to a letter such as "+5g".
  return digits || c == "G" || c == "g" || c == "F";
}

// lsof: -D (and +D) name a device cache file, built and rewritten there.
std::optional<std::string> lsof_unproven(Args args) {
  // Matched on the second character, so the option is caught with its value attached ("-Dr") as
  // well as alone ("-D"). The result is a copy of the word as it was typed.
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a.size() >= 2 && (a[0] == '-' || a[0] == '+') && a[1] == 'D') return a;
  }
  return std::nullopt;
}

}  // namespace

// Walks the words in front of the first file and is true once one of them turns the input
// preprocessor off. False means that this was not shown, which is also the answer for no arguments
// at all.
bool less_preprocessor_off(Args args) {
  const OptionTable* less = table_of("less");
  for (const std::string& a : args) {
    if (a == "--no-lessopen") return true;
    // The size is tested before a[0] is read, so an empty word ends the walk like a lone "-" does.
    // An -L that comes after the first file does not count, as that file has been opened by then.
    if (a == "--" || a.size() < 2 || (a[0] != '-' && a[0] != '+')) return false;  // a file: read already
    // The value of a long option is not stepped over: in "--prompt x -L" the word x ends the walk
    // as if it were a file, and the answer is false.
    if (a[0] == '+' || a[1] == '-') continue;
    for (std::size_t k = 1; k < a.size(); ++k) {
      if (a[k] == 'L') return true;
      // After a letter that takes a value, the rest of the word is that value: "-NL" turns the
      // preprocessor off, while in "-pL" the L is a pattern. A letter the table does not know ends
      // the word too, since what follows may be its value, as in "-oL".
      if (less->valued.find(a[k]) != std::string_view::npos || less->flags.find(a[k]) == std::string_view::npos) break;
    }
  }
  return false;
}

// Tells whether the command would show its output through a pager. Each tool has its own rule:
// systemctl goes by its verb, dpkg, timedatectl and dmesg need a word that asks for a paged
// listing, and journalctl pages unless told otherwise. A tool with no rule here gets false.
bool starts_pager(std::string_view tool, Args args) {
  // Compares whole words and looks at all of them, so an abbreviation or a form with "=value" is
  // not found.
  const auto given = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  // Comes before the rules of the tools so that they need not repeat it. dmesg spells its own
  // switch "--nopager", which is why its branch looks for that one separately.
  if (given("--no-pager")) return false;
  if (tool == "systemctl") {
    // The verbs that list or show (plain systemctl lists units); is-active and the like print a word.
    const auto verb = extract_systemctl_subcommand(args);
    // The missing verb must be tested first, since the other tests read the value. "list-units" is
    // caught by its prefix; "is-active" matches nothing and gives false.
    return !verb || *verb == "status" || *verb == "show" || *verb == "cat" || *verb == "help" ||
           *verb == "show-environment" || verb->starts_with("list-");
  }
  if (tool == "dpkg") {
    // Its package list (-l, --list) goes through the pager when it writes to a terminal.
    return std::any_of(args.begin(), args.end(), [](const std::string& a) {
      // The long name is compared whole, so "--listfiles" is not taken for the package list.
      return a == "--list" || (is_short_group(a) && a.find('l') != std::string::npos);
    });
  }
  if (tool == "timedatectl") {
    return std::find(args.begin(), args.end(), "list-timezones") != args.end();
  }
  if (tool == "journalctl") {
    // Following the journal (-f before any letter that takes a value) prints as it comes.
    const OptionTable* journal = table_of("journalctl");
    // The words are read letter by letter rather than searched for an 'f', because an 'f' can be
    // part of a value. "-fu ssh" follows the journal, whereas in "-uf" the u takes the rest, so
    // the unit is named f and the pager stays.
    for (const std::string& a : args) {
      if (a == "--") break;
      if (a == "--follow") return false;
      if (!is_short_group(a)) continue;
      for (std::size_t k = 1; k < a.size(); ++k) {
        if (a[k] == 'f') return false;
        if (journal->valued.find(a[k]) != std::string_view::npos) break;
      }
    }
    // Paging is the default here, so anything that did not ask to follow ends up with true.
    return true;
  }
  if (tool == "dmesg") {
    const bool human = given("--human") || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                         return is_short_group(a) && a.find('H') != std::string::npos;
                       });
    const bool no_pager = given("--nopager") || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                            return is_short_group(a) && a.find('P') != std::string::npos;
                          });
    // dmesg pages only in its human form: "-H" gives true, "-HP" false, and neither option also
    // false.
    return human && !no_pager;
  }
  return false;
}

// The exception for read holds only for the last term, because && binds tighter than ||. Adding
// read to one of the two lists above would therefore undo it. df is named here although it also
// has a row in the table, so its options are still checked by first_unproven_option.
bool arguments_only_shape_output(std::string_view tool) {
  // read assigns the variables it is given, which may be PATH. Where cd goes is judged apart:
  // what follows it in the line.
  return in(kOutputOnly, tool) || in(kOutputOnlyPaths, tool) || tool == "df" ||
         (is_daily_read_only_command(tool) && tool != "read");
}

// The option walk in first_unproven_option ends at "--" and says nothing of the words behind it. A
// tool not named here gets false, even one from kOutputOnly such as cat.
bool operands_after_dashes_only_read(std::string_view tool) {
  static constexpr std::array<std::string_view, 11> kReaders{"sort", "tar",        "less",   "file",  "rg", "diff",
                                                             "lsof", "journalctl", "printf", "pgrep", "git"};
  return in(kReaders, tool);
}

// Tells apart two cases in which first_unproven_option returns nothing: the options were checked
// and found known, or the tool has no table at all. lsof and printf count although they have no
// row, because that function checks them by hand.
bool has_option_table(std::string_view tool) {
  return in(kOutputOnly, tool) || in(kOutputOnlyPaths, tool) || tool == "lsof" || tool == "printf" ||
         table_of(tool) != nullptr || cli_table(tool) != nullptr;
}

// The name is given with its dashes and without "=value". Unknown covers both a tool without a
// table and a name its table lacks. Flags are looked up first, so a name held in both lists, such
// as journalctl's "--case-sensitive", is a Flag and does not claim the next word.
KnownOption known_long_option(std::string_view tool, std::string_view name) {
  const OptionTable* t = table_of(tool);
  if (!t) t = cli_table(tool);
  if (!t) return KnownOption::Unknown;
  if (in_names(t->long_flags, name)) return KnownOption::Flag;
  if (in_names(t->long_valued, name)) return KnownOption::Value;
  for (std::string_view o : t->acting) {
    if (o == name) return KnownOption::Flag;
    // In this list a trailing '=' marks an option that takes a value: the entry "--x=" answers the
    // name "--x" with Value, the entry "--x" with Flag.
    if (o.ends_with('=') && o.substr(0, o.size() - 1) == name) return KnownOption::Value;
  }
  return KnownOption::Unknown;
}

// Lists what known_long_option would recognise, from the same table and in the same order. Names
// are not made unique: journalctl's "--case-sensitive" appears first as Flag and then as Value, so
// a caller that wants one answer should take the first. The names are views into the table, not
// copies. The list is empty for a tool without a table.
std::vector<std::pair<std::string_view, KnownOption>> long_options_of(std::string_view tool) {
  std::vector<std::pair<std::string_view, KnownOption>> out;
  const OptionTable* t = table_of(tool);
  if (!t) t = cli_table(tool);
  if (!t) return out;
  for (std::string_view o : t->long_flags) out.emplace_back(o, KnownOption::Flag);
  for (std::string_view o : t->long_valued) out.emplace_back(o, KnownOption::Value);
  for (std::string_view o : t->acting) {
    if (o.ends_with('=')) {
      out.emplace_back(o.substr(0, o.size() - 1), KnownOption::Value);
    } else {
      out.emplace_back(o, KnownOption::Flag);
    }
  }
  return out;
}

// Returns the first word that the rules do not know, as it was typed, so that it can be named to
// the operator. Nothing returned means that no such word was found, which is also the result for a
// tool without a table; has_option_table separates the two.
std::optional<std::string> first_unproven_option(std::string_view tool, Args args) {
  if (in(kOutputOnly, tool) || in(kOutputOnlyPaths, tool)) return std::nullopt;
  // Where this reader has an answer for the tool, that answer is final, even when it finds nothing
  // unproven, and the checks below are not reached.
  if (auto line = read_tool_command_line(tool, args)) return line->unproven;
  if (tool == "lsof") return lsof_unproven(args);
  if (tool == "printf") {
    // -v assigns a variable (its subscript may run commands); printf has no other option.
    if (!args.empty() && args[0] != "--" && args[0].size() >= 2 && args[0][0] == '-') return args[0];
    return std::nullopt;
  }
  const OptionTable* table = table_of(tool);
  if (!table) return std::nullopt;
  // An index is used because an option whose value is the next word moves it on by one more.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // Must come before the tests for dashes: "+!sh" does not begin with '-', so further down it
    // would pass as an operand.
    if (tool == "less" && a.starts_with('+')) {
      if (!less_command_is_safe(a)) return a;
      continue;
    }
    if (a.starts_with("--")) {
      const auto eq = a.find('=');
      const std::string_view name = std::string_view(a).substr(0, eq);
      // A flag is accepted with "=value" too and never takes the next word. That is where options
      // with an optional value belong, such as diff's "--color": listed as valued, it would make
      // the loop skip the following word unread.
      if (in_names(table->long_flags, name)) continue;
      if (in_names(table->long_valued, name)) {
        // The value is skipped unread, so one that looks like an option is not judged as one. If
        // the option is the last word, the index moves past the end and the loop stops.
        if (eq == std::string::npos) ++i;
        continue;
      }
      // The GNU tools accept any unambiguous beginning of a long name, so sort would take
      // "--compress" for --compress-program. Only full names are therefore matched.
      return a;  // abbreviations and unknown names alike
    }
    // The walk goes on after an operand, because GNU tools also accept options behind the files:
    // in "sort names -o out" the -o is still found. A lone "-" counts as an operand.
    if (a.size() < 2 || a[0] != '-') continue;  // an operand
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      if (table->digits && c >= '0' && c <= '9') continue;
      if (table->flags.find(c) != std::string_view::npos) continue;
      // Such a value can only be attached, so the rest of this word is skipped but the next word
      // is still checked: "date -Iseconds" ends here, and whatever follows it is read as usual.
      if (table->optional_valued.find(c) != std::string_view::npos) break;
      if (table->valued.find(c) != std::string_view::npos) {
        // With nothing left in the word, the value is the next one. "sort -rk2" has its value
        // attached; "sort -rk 2" makes the loop step over the 2.
        if (k + 1 == a.size()) ++i;
        break;
      }
      // One unknown letter is enough to return the whole word: in sort's "-uo" the u is known and
      // the o is not, so "-uo" comes back.
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
