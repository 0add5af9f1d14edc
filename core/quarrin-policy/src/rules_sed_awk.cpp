// sed and awk read and reshape text, but both can write files, run commands or load code, by
// options and from inside their programs. The options are scanned; a program is read-only only
// when it is read in full (programs/) and holds nothing that runs, writes or opens by name. The
// older scans of the program texts stay in front of the reading and err towards approval.
#include <array>

#include "programs/programs.hpp"
#include "regex.hpp"
#include "rules.hpp"
#include "rules_util.hpp"

namespace quarrin::policy::rules {
namespace {

// Built on the first call and shared from then on. scan_sed_args hands it to stop, which takes a
// Finding by value, so a copy is moved into the scan and this one stays whole for the next call.
const Finding& sed_in_place_short() {
  static const Finding f = finding("l2:sed_in_place", "sed -i modifies files in-place");
  return f;
}

// Comments gone, double-quoted strings emptied, backslash-newline continuations joined.
std::string awk_normalized(std::string_view p) {
  std::string out;
  // The result is never longer than the input: a string of two or more characters becomes two
  // quotes, a continuation becomes one space, and a comment goes. One reservation is enough.
  out.reserve(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '#') {
      const std::size_t nl = p.find('\n', i);
      if (nl == std::string_view::npos) break;
      // Stops one short of the newline, because the loop's ++i then lands on it and copies it. A
      // newline ends an awk statement, so it must outlive the comment. In "a#b", newline, "c", the
      // '#' is at 1 and the newline at 3: i becomes 2, then 3, and the result is "a", newline,
      // "c".
      i = nl - 1;
    } else if (c == '"') {
      std::size_t j = i + 1;
      // A backslash takes the character after it along, so an escaped quote does not end the
      // string: in "a\"b" the quote at 3 is passed over and the one at 5 closes it.
      for (; j < p.size() && p[j] != '"'; ++j) {
        if (p[j] == '\\') ++j;
      }
      if (j >= p.size()) break;
      // The empty pair of quotes keeps the operand's place, so the code before the string and the
      // code after it do not run together.
      out.append("\"\"");
      i = j;
    } else if (c == '\\' && i + 1 < p.size() && p[i + 1] == '\n') {
      // A space rather than nothing, so that the words on both sides stay apart: print, a
      // continuation and x become "print x", not "printx".
      out.push_back(' ');
      ++i;
    } else if (c == '\\' && i + 2 < p.size() && p[i + 1] == '\r' && p[i + 2] == '\n') {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A pattern that gave up on its match limit counts as a hit: these findings only ask for approval.
bool hits(const std::unique_ptr<Regex>& re, std::string_view text) {
  return re->search(text) != Regex::Outcome::NoMatch;
}

// `normalized`: comments gone and strings emptied (awk_normalized), so that only code is read.
std::optional<Finding> awk_program_finding(std::string_view text, bool normalized) {
  // check_awk_safe calls this twice for a program, first with the text as written, then with the
  // normalized one. The checks down to @load run on both; those after it pick the text in which
  // their sign can be seen. The first hit returns, so the order decides which reason is reported
  // when several apply.
  const PrecheckPatterns& pp = precheck_patterns();
  if (hits(pp.awk_system, text)) return finding("l2:awk_system_exec", "awk program invokes system() command execution");
  if (hits(pp.awk_getline_pipe, text)) {
    return finding("l2:awk_getline_pipe", "awk program uses piped getline command execution");
  }
  // The two substring searches know nothing of strings or comments. On the raw text { print "a >>
  // b" } is therefore stopped, though it only prints.
  if (text.find(">>") != std::string_view::npos || text.find("|&") != std::string_view::npos ||
      hits(pp.awk_print_redir, text)) {
    return finding("l2:awk_output_redirect", "awk program performs file output redirection or command piping");
  }
  if (text.find("@load") != std::string_view::npos || text.find("@include") != std::string_view::npos) {
    return finding("l2:awk_load_or_inplace", "awk program uses @load/@include directive");
  }
  // gawk opens a network connection for a file named /inet/tcp/..., /inet4/... or /inet6/... (to
  // read from or as a data file), and a host name there is looked up: what the program reads and
  // which files it reads must be known.
  if (!normalized && text.find("/inet") != std::string_view::npos) {
    return finding("l2:awk_network",
                   "awk program names a /inet special file, which gawk opens as a network connection; requires "
                   "approval");
  }
  // A file name in quotes can only be seen before the strings are emptied, so the device pattern,
  // like the /inet search above, reads the raw text. Whether the name is computed is a question
  // about the code around the strings, and is put to the normalized text.
  if (normalized ? hits(pp.awk_getline_computed, text) : hits(pp.awk_getline_device, text)) {
    return finding("l2:awk_getline_file",
                   "awk program reads with getline from a file named at run time or from a device (a name such as "
                   "/inet/tcp/... opens a network connection, a device may act when opened); requires approval");
  }
  // Looked for in the normalized text, so that ARGV in a string or a comment does not count. As a
  // plain substring it also hits longer names that contain it, such as MYARGV.
  if (normalized && text.find("ARGV") != std::string_view::npos) {
    return finding("l2:awk_getline_file",
                   "awk program may change the files it reads (ARGV), and a name such as /inet/tcp/... opens a "
                   "network connection; requires approval");
  }
  if (normalized && hits(pp.awk_indirect_call, text)) {
    return finding("l2:awk_indirect_call",
                   "awk program calls a function named by a value (@name()), which may be system or another that runs "
                   "or writes; requires approval");
  }
  return std::nullopt;
}

// What the full reading of an awk program found, as a finding; nothing for a read-only program.
std::optional<Finding> awk_reading_finding(const programs::AwkProgram& p) {
  // Tested before the act: for a program that was not read to the end, an act of None would prove
  // nothing about the rest.
  if (!p.understood) {
    return finding("l2:awk_program_unproven",
                   "awk program is not proven read-only (" + p.problem + "); requires approval");
  }
  // There is no default, and an act without a case falls through to nullopt, which callers take
  // for read-only: a new AwkAct needs its own case here. Acts that awk_program_finding also looks
  // for carry the same rule ids and texts, so a finding reads the same whichever of the two made
  // it.
  switch (p.act) {
    case programs::AwkAct::None: return std::nullopt;
    case programs::AwkAct::RunsCommand:
      return finding("l2:awk_system_exec", "awk program invokes system() command execution");
    case programs::AwkAct::PipesInput:
      return finding("l2:awk_getline_pipe", "awk program uses piped getline command execution");
    case programs::AwkAct::PipesOutput:
    case programs::AwkAct::WritesFile:
      return finding("l2:awk_output_redirect", "awk program performs file output redirection or command piping");
    case programs::AwkAct::LoadsCode:
      return finding("l2:awk_load_or_inplace", "awk program uses @load/@include directive");
    case programs::AwkAct::CallsByName:
      return finding("l2:awk_indirect_call",
                     "awk program calls a function named by a value (@name()), which may be system or another that "
                     "runs or writes; requires approval");
    case programs::AwkAct::ReadsNamedFile:
      return finding("l2:awk_getline_file",
                     "awk program reads with getline from a file named at run time or from a device (a name such as "
                     "/inet/tcp/... opens a network connection, a device may act when opened); requires approval");
    case programs::AwkAct::TouchesArgv:
      // One act covers two reasons, told apart by the end of `what`: changing ARGV changes which
      // files are read, while the other names give a way to reach variables or functions by name.
      if (p.what.ends_with("ARGV")) {
        return finding("l2:awk_getline_file",
                       "awk program may change the files it reads (ARGV), and a name such as /inet/tcp/... opens a "
                       "network connection; requires approval");
      }
      return finding("l2:awk_indirect_call",
                     "awk program reaches variables or functions by name (" + p.what + "); requires approval");
    case programs::AwkAct::ChangesEnvironment:
      return finding("l2:awk_program_unproven", "awk program changes " + p.what +
                                                    ", which the programs it starts or gawk itself act on; "
                                                    "requires approval");
  }
  return std::nullopt;
}

}  // namespace

// Both tests compare the whole name, so the caller must strip the directory first: "/usr/bin/sed"
// does not match.
bool is_sed(std::string_view base) { return base == "sed" || base == "gsed"; }
bool is_awk(std::string_view base) { return base == "awk" || base == "gawk" || base == "mawk" || base == "nawk"; }

// Walks the words as getopt would, gathering the program texts and the flags that change how they
// are read or what they print. It returns early with option_finding set at the first option that
// needs approval. The programs are views into the argument strings, which must outlive the scan.
SedScan scan_sed_args(Args args) {
  // GNU sed's options; getopt_long takes any unique prefix of a long one (--in is --in-place).
  static constexpr std::array<std::string_view, 18> kLong{
      "--binary",      "--regexp-extended", "--debug",           "--in-place", "--expression", "--file",
      "--line-length", "--null-data",       "--zero-terminated", "--quiet",    "--posix",      "--silent",
      "--sandbox",     "--separate",        "--unbuffered",      "--version",  "--help",       "--follow-symlinks"};
  const auto unknown = [](std::string_view a) {
    return finding(
        "l2:option_not_proven_read_only:sed",
        "option '" + std::string(a) +
            "' of 'sed' is not proven read-only (it may execute, write or change state) and requires approval");
  };
  const auto external = [] {
    return finding("l2:sed_external_script", "sed loading external script file (-f) requires approval");
  };
  SedScan scan;
  std::vector<std::string_view>& texts = scan.programs;
  // Returns the scan as filled so far, so the options after the one that asks are not looked at.
  // Callers must test option_finding before they use the programs or the flags.
  const auto stop = [&](Finding f) {
    scan.option_finding = std::move(f);
    return scan;
  };
  // Set once -e or --expression has given a program: from then on a plain word is an input file,
  // not a script.
  bool explicit_program = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // The word after "--" is the script only if none was given before it. In sed -e p -- file it
      // is an input, and so is whatever follows.
      if (!explicit_program && texts.empty() && i + 1 < args.size()) texts.push_back(args[i + 1]);
      break;
    }
    if (a.starts_with("--")) {
      const std::string_view o = match_long_option(a, kLong);
      // A long option that matches nothing in the table asks for approval, so an option sed gains
      // later is not let through until it is added to kLong.
      if (o.empty()) return stop(unknown(a));
      if (o == "--in-place") return stop(finding("l2:sed_in_place", "sed --in-place mutates files on disk"));
      if (o == "--file") return stop(external());
      // The flags only ever turn on, so their order and repetition do not matter. Both spellings
      // of the NUL-separated mode set the same flag.
      scan.extended = scan.extended || o == "--regexp-extended";
      scan.null_data = scan.null_data || o == "--null-data" || o == "--zero-terminated";
      scan.debug = scan.debug || o == "--debug";
      if (o == "--expression") {
        // Also moves i past a value given as a word of its own. --line-length below is read for
        // that move alone: in sed --line-length 80 p, the 80 would otherwise be taken for the
        // program and p for a file.
        texts.push_back(long_option_value(a, args, i));
        explicit_program = true;
      } else if (o == "--line-length") {
        (void)long_option_value(a, args, i);
      }
      continue;
    }
    if (is_short_group(a)) {
      // Letters may be bundled, and one that takes a value ends the group. In -ne p, n is passed
      // over, e is the last letter, and the next word p is the program; in -nep the program is the
      // rest of the word.
      for (std::size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        // Recorded before the test below, which moves on to the next letter for r, E and z too.
        scan.extended = scan.extended || c == 'r' || c == 'E';
        scan.null_data = scan.null_data || c == 'z';
        if (std::string_view("bsnrzuE").find(c) != std::string_view::npos) continue;
        if (c == 'e') {
          if (j + 1 < a.size()) {
            texts.push_back(std::string_view(a).substr(j + 1));
          } else if (i + 1 < args.size()) {
            texts.push_back(args[++i]);
          }
          explicit_program = true;
          break;
        }
        if (c == 'f') return stop(external());
        if (c == 'i') return stop(sed_in_place_short());
        if (c == 'l') {
          // The length is the rest of the word (-l5) or, when l is the last letter, the next word
          // (-l 5), which must be skipped so that it is not taken for the script.
          if (j + 1 == a.size()) ++i;
          break;
        }
        return stop(unknown(a));
      }
      continue;
    }
    // Only the first plain word can be the script; later ones are input files and are left alone
    // here.
    if (!explicit_program && texts.empty()) texts.push_back(a);
  }
  return scan;
}

// Runs from the firmest reason to the mildest: an option that asks, a command that acts on the
// host, a program not read in full, and last one that only changes how the lines look. nullopt
// means nothing here asks for approval.
std::optional<Finding> check_sed_safe(Args args) {
  const SedScan scan = scan_sed_args(args);
  if (scan.option_finding) return scan.option_finding;
  if (scan.programs.empty()) return std::nullopt;
  // All the texts are read together as one program, with the flags that change its syntax or its
  // lines: -E gives ( and { another meaning in a pattern.
  const programs::SedProgram program =
      programs::read_sed(scan.programs, programs::SedOptions{scan.extended, scan.null_data});
  // Asked before `understood`, so that an acting command found in a partly read program is named
  // as such and not just reported as unproven.
  if (program.first_acting()) {
    return finding("l2:sed_exec_or_write",
                   "sed expression uses execute (e), file write (w/W) or file read (r/R) command");
  }
  if (!program.understood) {
    return finding("l2:sed_program_unproven",
                   "sed program is not proven read-only (" + program.problem + "); requires approval");
  }
  // c is null when only --debug brought us here, so the !c case must stay first in the chain
  // below, before c->name is read. When both apply, the command is the reason given.
  if (const programs::SedCommand* c = program.first_rewriting(); c || scan.debug) {
    const std::string what =
        !c               ? "--debug shows each line again after a label"
        : c->name == 's' ? "an s command that changes more than blanks"
        : c->name == 'y' ? "y, which changes characters"
        : c->name == 'l' || c->name == 'L'
            ? "l, which escapes and wraps each line"
            : std::string(1, c->name) + ", which moves lines through the hold space or joins them, out of their place";
    // input_form_finding and not finding: the program changes nothing on the host, and the concern
    // is the form in which its input is printed.
    return input_form_finding(
        "l2:sed_rewrites_output",
        "sed program prints its lines changed (" + what +
            "), so a secret in them may reach the agent in a form the secret redactor does not read "
            "back; requires approval");
  }
  return std::nullopt;
}

// The counterpart of scan_sed_args, which also gathers the variables set on the command line, as
// pairs of name and value in their order. -F is stored as an assignment to FS, so check_awk_safe
// judges both spellings alike. Names, values and programs are views into the arguments.
AwkScan scan_awk_args(Args args) {
  // gawk's long options (getopt_long: any unique prefix); mawk reads "--name" as -W name.
  static constexpr std::array<std::string_view, 32> kLong{"--assign",
                                                          "--bignum",
                                                          "--characters-as-bytes",
                                                          "--copyright",
                                                          "--csv",
                                                          "--debug",
                                                          "--dump-variables",
                                                          "--exec",
                                                          "--field-separator",
                                                          "--file",
                                                          "--gen-pot",
                                                          "--help",
                                                          "--include",
                                                          "--lint",
                                                          "--load",
                                                          "--no-optimize",
                                                          "--non-decimal-data",
                                                          "--optimize",
                                                          "--persist",
                                                          "--posix",
                                                          "--pretty-print",
                                                          "--profile",
                                                          "--re-interval",
                                                          "--sandbox",
                                                          "--source",
                                                          "--traditional",
                                                          "--use-lc-numeric",
                                                          "--version",
                                                          "--parsedebug",
                                                          "--nostalgia",
                                                          "--lint-old",
                                                          "--trace"};
  AwkScan scan;
  const auto stop = [&](Finding f) {
    scan.option_finding = std::move(f);
    return scan;
  };
  const auto external = [] {
    return finding("l2:awk_external_script", "awk loading external script file (-f / -E) requires approval");
  };
  const auto loads = [] {
    return finding("l2:awk_load_or_inplace", "awk include/load/inplace extension requires approval");
  };
  const auto writes = [] {
    return finding("l2:awk_file_output_flag", "awk profile/pretty-print/dump flag writes output files to disk");
  };
  // gawk joins -e / --source texts with its other program sources, and mawk refuses them:
  // what runs is not the text checked here.
  const auto sources = [] {
    return finding("l2:awk_program_source", "awk program given by -e / --source requires approval");
  };
  const auto unknown = [](std::string_view a) {
    return finding(
        "l2:option_not_proven_read_only:awk",
        "option '" + std::string(a) +
            "' of 'awk' is not proven read-only (it may execute, write or change state) and requires approval");
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) scan.programs.push_back(args[i + 1]);
      break;
    }
    if (a.starts_with("--")) {
      const std::string_view o = match_long_option(a, kLong);
      if (o == "--file" || o == "--exec") return stop(external());
      if (o == "--include" || o == "--load") return stop(loads());
      if (o == "--pretty-print" || o == "--profile" || o == "--dump-variables" || o == "--persist")
        return stop(writes());
      if (o == "--source") {
        // Kept without stopping, and only if none is set yet. The scan goes on to gather the text
        // and to meet later options, whose stop would overwrite this finding.
        if (!scan.option_finding) scan.option_finding = sources();
        scan.programs.push_back(long_option_value(a, args, i));
        continue;
      }
      if (o == "--assign" || o == "--field-separator") {
        const std::string_view v = long_option_value(a, args, i);
        if (o == "--field-separator") {
          scan.assignments.emplace_back("FS", v);
        } else {
          // Split at the first '=' only, so x=a=b gives the name x and the value a=b. Without an
          // '=' the whole word is the name and the value is empty; -v below follows the same rule.
          scan.assignments.emplace_back(v.substr(0, v.find('=')), v.find('=') == std::string_view::npos
                                                                      ? std::string_view()
                                                                      : v.substr(v.find('=') + 1));
        }
        continue;
      }
      static constexpr std::array<std::string_view, 14> kHarmless{
          "--bignum",  "--characters-as-bytes", "--copyright",        "--csv",      "--gen-pot", "--help",
          "--lint",    "--no-optimize",         "--non-decimal-data", "--optimize", "--posix",   "--re-interval",
          "--sandbox", "--traditional"};
      // A table name in neither this list nor the tests above still asks: being known to
      // match_long_option is not enough to pass.
      if (in(kHarmless, o) || o == "--use-lc-numeric" || o == "--version") continue;
      return stop(unknown(a));  // --debug (the debugger runs what it reads), unknown names and the rest
    }
    if (is_short_group(a)) {
      // Letters of gawk's "F:f:v:W;bcCd::D::e:E:ghi:kl:L::nNo::Op::MPrSstVYZ:" that only shape
      // how a program reads; F and v take a value.
      bool value_follows = false;
      for (std::size_t j = 1; j < a.size(); ++j) {
        const char c = a[j];
        if (std::string_view("bcCgknNOMPrSsV").find(c) != std::string_view::npos) continue;
        if (c == 'F' || c == 'v') {
          // True when F or v ends the word, as in -F : where the value is the next word. In -F: it
          // is the rest of this one. The next word is only looked at here; i moves on after the
          // loop. With no next word the value is empty.
          value_follows = j + 1 == a.size();
          const std::string_view v = value_follows
                                         ? (i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view())
                                         : std::string_view(a).substr(j + 1);
          if (c == 'F') {
            scan.assignments.emplace_back("FS", v);
          } else {
            const std::size_t eq = v.find('=');
            scan.assignments.emplace_back(v.substr(0, eq),
                                          eq == std::string_view::npos ? std::string_view() : v.substr(eq + 1));
          }
          break;
        }
        if (c == 'L') break;  // an optional value attached: the rest of the word
        if (c == 'f' || c == 'E') return stop(external());
        if (c == 'i' || c == 'l') return stop(loads());
        if (c == 'o' || c == 'p' || c == 'd') return stop(writes());
        if (c == 'e') {
          if (!scan.option_finding) scan.option_finding = sources();
          if (j + 1 < a.size()) {
            scan.programs.push_back(std::string_view(a).substr(j + 1));
          } else if (i + 1 < args.size()) {
            // Moves i at once, unlike F and v: the word is consumed as a program, and must not be
            // read again as an operand.
            scan.programs.push_back(args[++i]);
          }
          break;
        }
        return stop(unknown(a));  // -W (mawk: -W exec file), -D (the debugger), -Z, -Y and unknown letters
      }
      // Steps over the value of F or v. Without this, the ":" of awk -F : '{print}' would be taken
      // for the program.
      if (value_follows) ++i;
      continue;
    }
    if (scan.programs.empty()) {
      scan.programs.push_back(a);
    } else if (const std::size_t eq = a.find('='); eq != std::string::npos && eq > 0) {
      // An operand NAME=value is an assignment awk makes before reading the files after it.
      const std::string_view name = std::string_view(a).substr(0, eq);
      // eq > 0 above makes sure that name[0] exists. OFS=: is an assignment, while ./a=b (a '.'
      // and a '/') and 1x=2 (a leading digit) are file names to awk and set nothing.
      const bool identifier =
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
              std::string_view::npos &&
          !(name[0] >= '0' && name[0] <= '9');
      if (identifier) scan.assignments.emplace_back(name, std::string_view(a).substr(eq + 1));
    }
  }
  return scan;
}
// (A finding of -e / --source is kept while the scan goes on: a stronger one of a later option
// replaces it, and the programs it gave are still searched for the commands they would run.)

std::optional<Finding> check_awk_safe(Args args) {
  AwkScan scan = scan_awk_args(args);
  if (scan.option_finding) return scan.option_finding;
  // The program checks below see only the program texts; a data file is named among the arguments,
  // so its name is looked for here.
  for (const std::string& a : args) {
    if (a.starts_with("/inet")) {
      return finding("l2:awk_network",
                     "awk reading '" + a + "', which gawk opens as a network connection, requires approval");
    }
  }
  // Both scans go over all the programs before one is read in full, so a hit here decides the
  // finding even where the reader would have shown the program to be read-only.
  for (std::string_view p : scan.programs) {
    if (auto f = awk_program_finding(p, false)) return f;
    if (auto f = awk_program_finding(awk_normalized(p), true)) return f;
  }
  // The first reason of each kind is kept for the message. They are not returned at once, because
  // a later program may still hold an act, which is the weightier finding.
  std::string rewrites, fields;
  for (std::string_view p : scan.programs) {
    const programs::AwkProgram program = programs::read_awk(p);
    if (auto f = awk_reading_finding(program)) return f;
    if (rewrites.empty()) rewrites = program.rewrites;
    if (fields.empty()) fields = program.fields;
  }
  // What the command line sets: -F's value as awk reads it ("t" is a tab to gawk, a letter to
  // mawk: the letter is what is checked).
  for (const auto& [name, value] : scan.assignments) {
    // A reason found in a program, or in an earlier assignment, is enough; the rest are not
    // examined.
    if (!rewrites.empty()) break;
    // awk expands escapes in these values, so the checks need the expanded form: ORS='\n\n'
    // arrives as backslashes and letters and holds a newline only after this. The messages show
    // the value as typed, through printable.
    const std::string held = programs::awk_unescape(value);
    const std::string problem = programs::awk_separator_problem(name, held);
    if (!problem.empty()) {
      rewrites = std::string(name) + "=" + programs::printable(value) + ": " + problem;
    } else if (name == "OFMT" || name == "CONVFMT") {
      // Whatever the format is: the variable itself decides how numbers are turned into text, so a
      // printed number may differ from the one read.
      rewrites = std::string(name) + "=" + programs::printable(value) + ", which formats numbers";
    } else if (name == "ORS" && held.find('\n') == std::string::npos) {
      // With -v ORS=, the records come out on one line, joined by commas. A value that holds a
      // newline among other characters does not get this reason.
      rewrites = "ORS=" + programs::printable(value) + ", which runs records together";
    }
  }
  // Comes before the fields, so a program that both computes text and prints single fields is
  // reported for the computed text alone.
  if (!rewrites.empty()) {
    return input_form_finding(
        "l2:awk_rewrites_output",
        "awk program prints text computed from its input, not its records and fields as they are (" + rewrites +
            "), so a secret in it may reach the agent in a form the secret redactor does not read back; "
            "requires approval");
  }
  // Here the text is unchanged but taken out of its line: awk -F: '{print $5}' on a .pgpass line
  // gives the password without the host and user that mark it as one.
  if (!fields.empty()) {
    return input_form_finding("l2:awk_prints_fields",
                              "awk program prints fields of its records apart from them (" + fields +
                                  "): a field alone, such as a password of a .pgpass line, is no setting the secret "
                                  "redactor knows for a secret; requires approval");
  }
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
