// Commands an operator runs every day to look at a system: the ones that only read whatever
// their options, and the ones that read in some forms and write, run programs or change state
// in others (git, tar, crontab, sysctl, ping and the like), each with the forms known
// to only read. Anything else about them, an option never seen included, is not proven
// read-only.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "quarrin/base/text.hpp"
#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

using Names = std::initializer_list<std::string_view>;

// Read-only whatever their options and operands: they print what they find and change nothing.
constexpr std::array<std::string_view, 22> kReadOnlyAnyOption{
    "cd",    "test", "read",    "w",   "who",    "pidof", "getent", "vmstat",  "last", "zcat",   "bzcat",
    "xzcat", "od",   "strings", "cmp", "column", "tty",   "locale", "getconf", "seq",  "pstree", "findmnt"};

// The options known to only read, in getopt's shapes.
struct OptionSpec {
  std::string_view flags;     // short, no value
  std::string_view valued;    // short, the value attached or in the next word
  std::string_view optional;  // short, a value only when attached (the rest of the word)
  Names long_flags{};         // --name, also --name=value
  Names long_valued{};        // --name value or --name=value
  bool digits = false;        // -5 and the like
};

struct Scanned {
  bool known = true;                                             // every option is one the OptionSpec knows
  std::vector<std::string> seen;                                 // "-x" for letters, "--name" for long ones
  std::vector<std::pair<std::string, std::string_view>> values;  // option, its value
  std::vector<std::string_view> operands;                        // in order, those after "--" included

  bool has(std::string_view option) const { return std::find(seen.begin(), seen.end(), option) != seen.end(); }
};

// Options from `from` up to the end; an unknown one stops the scan with `known` false.
Scanned scan_options(Args args, const OptionSpec& spec, std::size_t from = 0) {
  Scanned out;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      for (++i; i < args.size(); ++i) out.operands.push_back(args[i]);
      break;
    }
    if (a.starts_with("--")) {
      const auto eq = a.find('=');
      const std::string name = a.substr(0, eq);
      if (in_names(spec.long_flags, name)) {
        out.seen.push_back(name);
        if (eq != std::string::npos) out.values.emplace_back(name, std::string_view(a).substr(eq + 1));
        continue;
      }
      if (in_names(spec.long_valued, name)) {
        out.seen.push_back(name);
        if (eq != std::string::npos) {
          out.values.emplace_back(name, std::string_view(a).substr(eq + 1));
        } else {
          out.values.emplace_back(name, i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view());
        }
        continue;
      }
      out.known = false;
      return out;
    }
    if (a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      continue;
    }
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char c = a[k];
      const std::string option{'-', c};
      if (spec.digits && c >= '0' && c <= '9') continue;
      if (spec.flags.find(c) != std::string_view::npos) {
        out.seen.push_back(option);
        continue;
      }
      if (spec.optional.find(c) != std::string_view::npos) {
        out.seen.push_back(option);
        out.values.emplace_back(option, std::string_view(a).substr(k + 1));
        break;
      }
      if (spec.valued.find(c) != std::string_view::npos) {
        out.seen.push_back(option);
        if (k + 1 < a.size()) {
          out.values.emplace_back(option, std::string_view(a).substr(k + 1));
        } else {
          out.values.emplace_back(option, i + 1 < args.size() ? std::string_view(args[++i]) : std::string_view());
        }
        break;
      }
      out.known = false;
      return out;
    }
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool under(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// A directory others may write to: a repository or a file there may be anybody's. The path is
// normalised first ("..", repeated and trailing slashes) and read through the links every
// system has (/var/run, /var/lock, /usr/tmp).
bool in_shared_directory(std::string_view path) {
  std::string n = normalize_target_path(path);
  for (const auto& [link, target] : {std::pair<std::string_view, std::string_view>{"/var/run", "/run"},
                                     {"/var/lock", "/run/lock"},
                                     {"/usr/tmp", "/var/tmp"}}) {
    if (under(n, link)) n = std::string(target) + n.substr(link.size());
  }
  for (std::string_view shared : {"/tmp", "/var/tmp", "/dev/shm", "/run/shm", "/run/lock", "/var/crash"}) {
    if (under(n, shared)) return true;
  }
  return false;
}

// A value the shell still expands (the flattened text of $X and the like, a pattern, braces)
// or a path that leads where the text does not say: its target is unknown. /proc/self/cwd and
// /dev/fd/N are links to wherever a process is; "../.." from a relative place may be /tmp.
bool expands(std::string_view value) {
  const std::string_view t = text::trim(value);
  if (t.find_first_of("$`*?[{") != std::string_view::npos) return true;
  if (t.starts_with("/proc/") || t == "/proc" || t.starts_with("/dev/fd") || t.starts_with("/dev/std")) return true;
  if (t.starts_with('/')) return false;
  return t == ".." || t.starts_with("../") || t.find("/../") != std::string_view::npos || t.ends_with("/..");
}

// ---- git ------------------------------------------------------------------------------------

// Listing names only: -v and the filters (--contains, --merged, --points-at) read commits, and a
// commit missing from a partial clone is fetched from its promisor remote, through the program
// the repository names (core.sshCommand, a remote helper).
bool git_branch_safe(Args args, std::size_t from) {
  static const OptionSpec spec{"arli",
                               "",
                               "",
                               {"--all", "--remotes", "--list", "--show-current", "--color", "--no-color", "--column",
                                "--no-column", "--ignore-case", "--omit-empty", "--abbrev", "--no-abbrev"},
                               {}};
  const Scanned s = scan_options(args, spec, from);
  // A name without --list creates a branch.
  return s.known && (s.operands.empty() || s.has("--list") || s.has("-l"));
}

bool git_remote_safe(Args args, std::size_t from) {
  if (from == args.size()) return true;
  if (args[from] == "-v" || args[from] == "--verbose") return from + 1 == args.size();
  if (args[from] != "get-url") return false;
  static const OptionSpec spec{"", "", "", {"--push", "--all"}, {}};
  const Scanned s = scan_options(args, spec, from + 1);
  return s.known && s.operands.size() == 1;
}


}  // namespace

bool is_daily_read_only_command(std::string_view name) { return in(kReadOnlyAnyOption, name); }

bool is_acting_device_path(std::string_view path) {
  // A pattern over /dev (/dev/*, /dev/watch?) may name any device.
  const std::string_view raw = text::trim(path);
  if (raw.starts_with("/dev/") && raw.find_first_of("*?[", 5) != std::string_view::npos) return true;
  const std::string n = normalize_target_path(path);
  if (!n.starts_with("/dev/")) return false;
  static constexpr std::array<std::string_view, 9> kInert{"/dev/null",   "/dev/zero",    "/dev/full",
                                                          "/dev/random", "/dev/urandom", "/dev/stdin",
                                                          "/dev/stdout", "/dev/stderr",  "/dev/fd"};
  if (in(kInert, n)) return false;
  return !(n.starts_with("/dev/fd/") && all_digits(std::string_view(n).substr(8)));
}

bool opens_file_operands(std::string_view name, Args args) {
  static constexpr std::array<std::string_view, 38> kOpeners{
      "cat",       "head",  "tail",    "less", "grep",       "egrep", "fgrep",   "rg",   "wc",      "md5sum",
      "sha256sum", "cut",   "sort",    "uniq", "diff",       "cmp",   "od",      "xxd",  "strings", "zcat",
      "bzcat",     "xzcat", "column",  "jq",   "yq",         "awk",   "gawk",    "mawk", "nawk",    "sed",
      "gsed",      "tar",   "sqlite3", "last", "journalctl", "dmesg", "hexdump", "hd"};
  if (in(kOpeners, name)) return true;
  // file reads a special file only with -s.
  return name == "file" && std::any_of(args.begin(), args.end(), [](const std::string& a) {
           return a == "--special-files" || group_has(a, "s");
         });
}

bool is_shared_or_unknown_directory(std::string_view path) { return expands(path) || in_shared_directory(path); }

namespace {

// The options of git status, log, show and diff that only choose what is listed and how. None
// prints a file's lines (a patch re-lays them behind a mark the secret redactor does not read
// back, and --textconv, -p, -S, -G and -L all reach them), writes a file (--output), verifies a
// signature (--show-signature, a %G format) or runs a program (--ext-diff, --no-index reading
// files outside the repository), and none is abbreviated (git takes unique abbreviations of some
// long options: those stay unknown here). diff and show print a patch unless a listing format
// replaces it.
bool git_format_safe(std::string_view format) { return format.find("%G") == std::string_view::npos; }

bool git_read_safe(std::string_view sub, Args args, std::size_t from) {
  if (sub == "status") {
    static const OptionSpec status{"sbz",
                                   "",
                                   "u",
                                   {"--short", "--branch", "--show-stash", "--long", "--porcelain", "--untracked-files",
                                    "--ignored", "--ignore-submodules", "--column", "--no-column", "--ahead-behind",
                                    "--no-ahead-behind", "--renames", "--no-renames", "--find-renames", "--null"},
                                   {}};
    return scan_options(args, status, from).known;
  }
  static const OptionSpec listing{"isz",
                                  "n",
                                  "",
                                  {"--stat",
                                   "--shortstat",
                                   "--numstat",
                                   "--name-only",
                                   "--name-status",
                                   "--summary",
                                   "--dirstat",
                                   "--compact-summary",
                                   "--no-patch",
                                   "--oneline",
                                   "--graph",
                                   "--decorate",
                                   "--no-decorate",
                                   "--all",
                                   "--branches",
                                   "--tags",
                                   "--remotes",
                                   "--abbrev-commit",
                                   "--no-abbrev-commit",
                                   "--abbrev",
                                   "--no-abbrev",
                                   "--reverse",
                                   "--first-parent",
                                   "--no-merges",
                                   "--merges",
                                   "--date-order",
                                   "--topo-order",
                                   "--author-date-order",
                                   "--color",
                                   "--no-color",
                                   "--date",
                                   "--relative-date",
                                   "--since",
                                   "--until",
                                   "--after",
                                   "--before",
                                   "--author",
                                   "--committer",
                                   "--grep",
                                   "--regexp-ignore-case",
                                   "--all-match",
                                   "--invert-grep",
                                   "--max-count",
                                   "--skip",
                                   "--cached",
                                   "--staged",
                                   "--quiet",
                                   "--exit-code",
                                   "--no-renames",
                                   "--find-renames",
                                   "--full-history",
                                   "--simplify-by-decoration",
                                   "--left-right",
                                   "--cherry-pick",
                                   "--boundary",
                                   "--format",
                                   "--pretty",
                                   "--no-notes",
                                   "--log-size",
                                   "--parents",
                                   "--children",
                                   "--full-index",
                                   "--no-color-moved",
                                   "--no-ext-diff",
                                   "--no-textconv",
                                   "--ignore-submodules",
                                   "--mailmap",
                                   "--no-mailmap",
                                   "--use-mailmap",
                                   "--no-use-mailmap"},
                                  {},
                                  true};
  const Scanned s = scan_options(args, listing, from);
  if (!s.known) return false;
  for (const auto& [option, value] : s.values) {
    if ((option == "--format" || option == "--pretty") && !git_format_safe(value)) return false;
  }
  if (sub == "log") return true;
  // diff and show print a patch unless a listing takes its place.
  for (std::string_view replaces : {"-s", "--no-patch", "--stat", "--shortstat", "--numstat", "--name-only",
                                    "--name-status", "--dirstat", "--compact-summary", "--quiet"}) {
    if (s.has(replaces)) return true;
  }
  return false;
}

}  // namespace

// git: the forms that run no program a repository's configuration names. status, diff, log,
// show read a repository whose configuration (and git's global and system one) may name programs
// (core.fsmonitor, filter drivers named by .gitattributes, diff.external, textconv, gpg.program
// under log.showSignature, a submodule's own): they ask, unless the caller checks `repository`
// and finds none. stash and whatchanged always ask. branch (listing, without --format and
// --sort, whose atoms may verify signatures), remote -v and remote get-url read refs and
// settings only; typed into a terminal they also start the pager the repository names
// (core.pager, pager.<command>) unless --no-pager is given. --version reads no repository.
// Not read-only either: -c and --config-env (a configuration of the command's own), --exec-path,
// --git-dir and --work-tree (another repository), -p (a pager), any other subcommand (aliases
// included), and -C into a directory others write to or one the shell still expands.
std::optional<Finding> check_git(Args args, bool interactive, std::optional<GitRepositoryRead>* repository) {
  const Finding not_read_only{
      "l2:git_not_read_only",
      "git with a subcommand or option that can write, run configured programs or read a repository others may "
      "write requires approval"};
  bool no_pager = false;
  std::vector<std::string> directories;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-C") {
      if (i + 1 >= args.size() || is_shared_or_unknown_directory(args[i + 1])) return not_read_only;
      directories.push_back(args[++i]);
      continue;
    }
    if (a == "--no-pager" || a == "-P") {
      no_pager = true;
      continue;
    }
    if (a == "--no-optional-locks" || a == "--literal-pathspecs" || a == "--glob-pathspecs" ||
        a == "--noglob-pathspecs" || a == "--icase-pathspecs" || a == "--no-replace-objects") {
      continue;
    }
    if (a == "--version") return i + 1 == args.size() ? std::nullopt : std::optional(not_read_only);
    if (starts_with_dash(a) || a.empty()) return not_read_only;
    break;
  }
  if (i >= args.size()) return not_read_only;
  const std::string_view sub = args[i];
  const std::size_t from = i + 1;
  const auto pager = [&] {
    return Finding{"l2:git_pager",
                   "git " + std::string(sub) +
                       " in a terminal starts the pager the repository's configuration names (core.pager, "
                       "pager.<command>); with --no-pager it does not; requires approval"};
  };
  if (sub == "status" || sub == "log" || sub == "show" || sub == "diff" || sub == "stash" || sub == "whatchanged") {
    // Typed into a terminal, the others start a pager; status only where pager.status asks for
    // one, which the check reads.
    const bool pages = interactive && !no_pager && sub != "status";
    if (repository && !pages && (sub == "status" || sub == "log" || sub == "show" || sub == "diff") &&
        git_read_safe(sub, args, from)) {
      *repository =
          GitRepositoryRead{std::move(directories), sub == "status" || sub == "diff", sub == "log" || sub == "show"};
    }
    return Finding{"l2:git_repository_programs",
                   "git " + std::string(sub) +
                       " runs programs the repository's configuration names (core.fsmonitor, filter and diff drivers "
                       "from .gitattributes, diff.external, textconv, gpg.program), which whoever wrote the "
                       "repository chose; requires approval"};
  }
  bool reads = false;
  if (sub == "branch") reads = git_branch_safe(args, from);
  if (sub == "remote") reads = git_remote_safe(args, from);
  if (!reads) return not_read_only;
  if (interactive && !no_pager) return pager();
  return std::nullopt;
}

bool check_git_safe(Args args) { return !check_git(args, false); }

// Only -t (list) among tar's actions, no option that runs a program (--to-command, -I,
// --checkpoint-action, -F), writes a file (--index-file, -g) or reaches another host (an archive
// named host:file, without --force-local).
bool check_tar_safe(Args args) {
  static const OptionSpec spec{"tvzjJZahiBRSkmpUW",
                               "fCTXbKNHVL",
                               "",
                               {"--list",
                                "--verbose",
                                "--gzip",
                                "--gunzip",
                                "--ungzip",
                                "--bzip2",
                                "--xz",
                                "--lzma",
                                "--lzip",
                                "--lzop",
                                "--zstd",
                                "--compress",
                                "--uncompress",
                                "--auto-compress",
                                "--wildcards",
                                "--no-wildcards",
                                "--anchored",
                                "--no-anchored",
                                "--ignore-case",
                                "--no-ignore-case",
                                "--wildcards-match-slash",
                                "--no-wildcards-match-slash",
                                "--null",
                                "--no-null",
                                "--verbatim-files-from",
                                "--no-verbatim-files-from",
                                "--numeric-owner",
                                "--full-time",
                                "--utc",
                                "--show-transformed-names",
                                "--show-stored-names",
                                "--ignore-zeros",
                                "--force-local",
                                "--totals",
                                "--block-number",
                                "--dereference",
                                "--recursion",
                                "--no-recursion",
                                "--unquote",
                                "--no-unquote",
                                "--sparse",
                                "--exclude-vcs",
                                "--exclude-backups",
                                "--exclude-caches",
                                "--exclude-caches-all",
                                "--exclude-caches-under",
                                "--read-full-records",
                                "--seek",
                                "--no-seek",
                                "--quote-chars",
                                "--no-quote-chars",
                                "--delay-directory-restore",
                                "--no-delay-directory-restore"},
                               {"--file",
                                "--directory",
                                "--files-from",
                                "--exclude",
                                "--exclude-from",
                                "--quoting-style",
                                "--strip-components",
                                "--occurrence",
                                "--blocking-factor",
                                "--record-size",
                                "--warning",
                                "--starting-file",
                                "--newer",
                                "--after-date",
                                "--newer-mtime",
                                "--label",
                                "--format",
                                "--transform",
                                "--xform",
                                "--exclude-tag",
                                "--exclude-tag-all",
                                "--exclude-tag-under",
                                "--exclude-ignore",
                                "--exclude-ignore-recursive",
                                "--owner-map",
                                "--group-map",
                                "--tape-length"}};
  // The traditional form: the first word is a bundle of letters without '-', their values follow.
  std::vector<std::string> rewritten;
  Args scanned = args;
  if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
    std::size_t next = 1;
    for (char c : args[0]) {
      rewritten.push_back(std::string{'-', c});
      if (spec.valued.find(c) != std::string_view::npos && next < args.size()) rewritten.push_back(args[next++]);
    }
    rewritten.insert(rewritten.end(), args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    scanned = rewritten;
  }
  const Scanned s = scan_options(scanned, spec);
  if (!s.known || !(s.has("-t") || s.has("--list"))) return false;
  // -k, -m, -p, -U and -W only matter when extracting or writing, which -t does not do; they are
  // listed so that "tar -tvf" mistyped as "tar -tvpf" still reads.
  if (s.has("--force-local")) return true;
  for (const auto& [option, value] : s.values) {
    if (option != "-f" && option != "--file") continue;
    const auto colon = value.find(':');
    if (colon != std::string_view::npos && value.substr(0, colon).find('/') == std::string_view::npos) return false;
  }
  return true;
}

// Prints the table: -l (with -u for another user's); anything else installs or edits one.
bool check_crontab_safe(Args args) {
  static const OptionSpec spec{"l", "u", "", {}, {}};
  const Scanned s = scan_options(args, spec);
  return s.known && s.has("-l") && s.operands.empty();
}

// The query actions (list, files, status, search, print, contents, info, verify, audit).
bool check_dpkg_safe(Args args) {
  static const OptionSpec spec{"lLsSpcIVC",
                               "",
                               "",
                               {"--list", "--listfiles", "--status", "--search", "--print-avail", "--contents",
                                "--info", "--verify", "--audit", "--get-selections", "--print-architecture",
                                "--print-foreign-architectures", "--no-pager", "--help", "--version"},
                               {"--verify-format"}};
  const Scanned s = scan_options(args, spec);
  return s.known && !s.seen.empty();
}

// Every subcommand but gencaches reads the package cache; -o, -c, -p and -s could point apt at
// other files or settings.
bool check_apt_cache_safe(Args args) {
  static const OptionSpec spec{
      "nfaiqhv",
      "",
      "",
      {"--names-only", "--full", "--all-versions", "--no-all-versions", "--important", "--installed", "--recurse",
       "--no-pre-depends", "--no-depends", "--no-recommends", "--no-suggests", "--no-conflicts", "--no-breaks",
       "--no-replaces", "--no-enhances", "--quiet", "--all-names", "--help", "--version"},
      {}};
  const Scanned s = scan_options(args, spec);
  if (!s.known || s.operands.empty()) return false;
  static constexpr std::array<std::string_view, 14> kReads{"policy",  "show",     "showpkg",   "showsrc",  "search",
                                                           "depends", "rdepends", "madison",   "pkgnames", "stats",
                                                           "unmet",   "dump",     "dumpavail", "showauto"};
  return in(kReads, s.operands.front());
}

// At most one file: a second operand is where xxd writes.
bool check_xxd_safe(Args args) {
  static constexpr std::array<std::string_view, 24> kFlags{
      "-a",          "-autoskip", "-b", "-bits",   "-C", "-capitalize", "-d", "-e",
      "-E",          "-EBCDIC",   "-h", "-help",   "-i", "-include",    "-p", "-ps",
      "-postscript", "-plain",    "-r", "-revert", "-u", "-uppercase",  "-v", "-version"};
  static constexpr std::array<std::string_view, 13> kValued{
      "-c", "-cols", "-g", "-groupsize", "-l", "-len", "-n", "-name", "-o", "-offset", "-s", "-seek", "-R"};
  std::size_t operands = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      ++operands;
      continue;
    }
    if (in(kFlags, a)) continue;
    if (in(kValued, a)) {
      ++i;
      continue;
    }
    // A value attached to a letter: -c8, -s0x10, -l128.
    if (a.size() > 2 && std::string_view("cglnosR").find(a[1]) != std::string_view::npos) continue;
    return false;
  }
  return operands <= 1;
}

// status, show, list-timezones and the time-sync views on this host (not -H or -M, which reach
// another through ssh or a container).
bool check_timedatectl_safe(Args args) {
  static const OptionSpec spec{"ahp",
                               "",
                               "",
                               {"--no-pager", "--no-ask-password", "--all", "--value", "--monitor", "--help",
                                "--version", "--adjust-system-clock"},
                               {"--property"}};
  const Scanned s = scan_options(args, spec);
  if (!s.known) return false;
  if (s.operands.empty()) return true;
  static constexpr std::array<std::string_view, 5> kReads{"status", "show", "list-timezones", "timesync-status",
                                                          "show-timesync"};
  return in(kReads, s.operands.front());
}

// Printing the limits: options only, no value to set.
bool check_ulimit_safe(Args args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) {
    return a.size() >= 2 && a[0] == '-' && a.find_first_not_of("SHabcdefiklmnpqrstuvxPRT", 1) == std::string::npos;
  });
}

// Printing the mask (-S, -p); an operand sets it.
bool check_umask_safe(Args args) {
  return std::all_of(args.begin(), args.end(), [](const std::string& a) { return a == "-S" || a == "-p"; });
}

// Listing aliases; NAME=VALUE defines one.
bool check_alias_safe(Args args) {
  return std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.find('=') != std::string::npos; });
}

// declare -p (with or without names), -f and -F (functions), or nothing: they print. Attributes
// without -p, or a value, change variables; a name alone declares one.
bool check_declare_safe(Args args) {
  bool print = false, attributes = false, functions = false, names = false;
  for (const std::string& a : args) {
    if (a.find('=') != std::string::npos || a.starts_with('+')) return false;
    if (a == "--") continue;
    if (a.size() >= 2 && a[0] == '-') {
      if (a.find('p') != std::string::npos) {
        print = true;
      } else if (a.find_first_not_of("fF", 1) != std::string::npos) {
        attributes = true;
      } else {
        functions = true;
      }
      continue;
    }
    names = true;
  }
  if (print) return true;
  if (attributes) return false;
  return functions || !names;
}

// Reading keys (sysctl KEY, -a, -n, -e, -N, -r); -w, KEY=VALUE, -p, -f and --system write.
bool check_sysctl_safe(Args args) {
  static const OptionSpec spec{
      "aAXneNbdhVq",
      "r",
      "",
      {"--all", "--values", "--names", "--binary", "--ignore", "--deprecated", "--quiet", "--help", "--version"},
      {"--pattern"}};
  const Scanned s = scan_options(args, spec);
  return s.known && std::none_of(s.operands.begin(), s.operands.end(),
                                 [](std::string_view o) { return o.find('=') != std::string_view::npos; });
}

// openssl x509 reading a certificate (and openssl version): not -out (writes), nor signing,
// serial files, engines, providers or random-state files.
bool check_openssl_safe(Args args) {
  if (args.empty()) return false;
  if (args[0] == "version") {
    return std::all_of(args.begin() + 1, args.end(),
                       [](const std::string& a) { return a.size() == 2 && a[0] == '-' && a[1] != '-'; });
  }
  if (args[0] != "x509") return false;
  static constexpr std::array<std::string_view, 29> kFlags{
      "-noout",  "-text",        "-subject", "-issuer",       "-dates",       "-startdate",        "-enddate",
      "-serial", "-fingerprint", "-hash",    "-subject_hash", "-issuer_hash", "-subject_hash_old", "-issuer_hash_old",
      "-ocspid", "-ocsp_uri",    "-email",   "-purpose",      "-modulus",     "-pubkey",           "-alias",
      "-nocert", "-sha1",        "-sha224",  "-sha256",       "-sha384",      "-sha512",           "-md5",
      "-help"};
  static constexpr std::array<std::string_view, 10> kValued{"-in",      "-inform",   "-nameopt",   "-certopt",
                                                            "-ext",     "-checkend", "-checkhost", "-checkemail",
                                                            "-checkip", "-dateopt"};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (in(kFlags, a)) continue;
    if (in(kValued, a)) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// A bounded ping (-c N): not -f (flood), -l (preload), -p (a pattern carried out to the host),
// -b (broadcast) or an interval below the 0.2 s a user may ask for.
bool check_ping_safe(Args args) {
  static const OptionSpec spec{"nqv46DOaURHAd", "cWwstiIMQT", "", {}, {}};
  const Scanned s = scan_options(args, spec);
  if (!s.known || !s.has("-c") || s.has("-A")) return false;
  for (const auto& [option, value] : s.values) {
    if (option == "-c" && (!all_digits(value) || value == "0")) return false;
    if (option == "-i") {
      const std::string v(value);
      char* end = nullptr;
      const double seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || end != v.c_str() + v.size() || !(seconds >= 0.2)) return false;
    }
  }
  return !s.operands.empty();
}

// Listing what is mounted: no operand, only -l and -t.
bool check_mount_safe(Args args) {
  static const OptionSpec spec{"l", "t", "", {"--show-labels"}, {"--types"}};
  const Scanned s = scan_options(args, spec);
  return s.known && s.operands.empty();
}

// pgrep matches and prints (not pkill, which is another name).
bool check_pgrep_safe(Args args) {
  static const OptionSpec spec{
      "lavwcfinoxLAhV",
      "dgGOPstuUFr",
      "",
      {"--list-name", "--list-full", "--inverse", "--lightweight", "--count", "--full", "--ignore-case", "--newest",
       "--oldest", "--exact", "--logpidfile", "--ignore-ancestors", "--help", "--version"},
      {"--delimiter", "--pgroup", "--group", "--older", "--parent", "--session", "--terminal", "--euid", "--uid",
       "--pidfile", "--runstates", "--cgroup", "--ns", "--nslist"}};
  return scan_options(args, spec).known;
}

const ToolRule* find_daily_tool_rule(std::string_view base) {
  static constexpr std::array<ToolRule, 19> kRules{{
      {"git", check_git_safe, "l2:git_not_read_only",
       "git with a subcommand or option that can write, run configured programs or read a repository others may "
       "write requires approval"},
      {"tar", check_tar_safe, "l2:tar_not_listing",
       "tar other than listing an archive (-t), or with an option that runs a program or writes, requires approval"},
      {"crontab", check_crontab_safe, "l2:crontab_not_listing",
       "crontab without -l installs or edits a table and requires approval"},
      {"dpkg", check_dpkg_safe, "l2:dpkg_not_query", "dpkg other than its query actions requires approval"},
      {"apt-cache", check_apt_cache_safe, "l2:apt_cache_not_query",
       "apt-cache other than its query subcommands requires approval"},
      {"xxd", check_xxd_safe, "l2:xxd_output_file", "xxd writing to an output file requires approval"},
      {"hexdump", check_hexdump_safe, "l2:layout_not_masked:hexdump",
       "hexdump with a format of the command's own, decimal units, colours or several formats prints bytes in a "
       "layout the secret redactor does not read back; requires approval"},
      {"hd", check_hexdump_safe, "l2:layout_not_masked:hd",
       "hd with a format of the command's own, decimal units, colours or several formats prints bytes in a layout "
       "the secret redactor does not read back; requires approval"},
      {"timedatectl", check_timedatectl_safe, "l2:timedatectl_mutating",
       "timedatectl other than its status views requires approval"},
      {"ulimit", check_ulimit_safe, "l2:ulimit_set", "ulimit setting a limit requires approval"},
      {"umask", check_umask_safe, "l2:umask_set", "umask setting the file mode mask requires approval"},
      {"alias", check_alias_safe, "l2:alias_define", "defining an alias requires approval"},
      {"declare", check_declare_safe, "l2:declare_set",
       "declare setting variables or their attributes requires approval"},
      {"typeset", check_declare_safe, "l2:declare_set",
       "typeset setting variables or their attributes requires approval"},
      {"sysctl", check_sysctl_safe, "l2:sysctl_write", "sysctl writing or loading kernel settings requires approval"},
      {"openssl", check_openssl_safe, "l2:openssl_not_read_only",
       "openssl other than reading a certificate (x509 without -out) requires approval"},
      {"ping", check_ping_safe, "l2:ping_unbounded",
       "ping without a count, or flooding, preloading, broadcasting or carrying a pattern, requires approval"},
      {"mount", check_mount_safe, "l2:mount_mutating", "mount other than listing mounts requires approval"},
      {"pgrep", check_pgrep_safe, "l2:option_not_proven_read_only:pgrep",
       "pgrep with an option not proven read-only requires approval"},
  }};
  for (const ToolRule& r : kRules) {
    if (r.tool == base) return &r;
  }
  return nullptr;
}

}  // namespace quarrin::policy::rules
