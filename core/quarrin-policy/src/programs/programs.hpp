#pragma once
// Readers of the programs a command line hands to a tool: sed scripts, awk programs, find
// expressions and env's own argument list (with its -S string). Each reads the whole text as the
// tool itself does and says what it found; a text it cannot read in full, or reads differently
// from one version or dialect of the tool to another, is "not understood", never read-only.
// Free of Asio and Qt: the fuzz build links them.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::policy::programs {

// A word as the readers quote it in their reasons: control characters (a NUL among them) as
// \xNN, so that a reason stays one line of text.
inline std::string printable(std::string_view word) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : word) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// ---- sed ------------------------------------------------------------------------------------

struct SedCommand {
  char name = 0;      // the command letter, or '{' / '}'
  bool acts = false;  // e, r, R, w, W, or s with the e or w flag: runs a command or opens a file
  // y, l, and s unless it only changes blanks: the lines it prints are no longer as they were
  // read (what the secret redactor knows of a secret in them is gone).
  bool rewrites = false;
  // s changing blanks only, through a class that holds the line end too ([[:space:]], \s):
  // blanks only while the pattern space holds no line end.
  bool blanks_unless_newline = false;
};

struct SedOptions {
  bool extended = false;   // -E, -r: extended regular expressions
  bool null_data = false;  // -z: lines end at NUL, so a line holds line ends
};

struct SedProgram {
  bool understood = false;  // the whole text was read, as GNU sed reads it
  std::string problem;      // why not, when not understood
  std::vector<SedCommand> commands;
  // The first command that runs a program or opens a file, when there is one.
  const SedCommand* first_acting() const;
  // The first command that changes the characters of the lines it prints, or prints a line out of
  // its place or joined to others (the hold space, N, D, P), when there is one.
  const SedCommand* first_rewriting() const;
};

// The program texts of one sed command line in their order (each -e / --expression text, or the
// one program operand): GNU sed reads them as one program, an a, i or c text running on from
// one into the next when it ends in a backslash.
SedProgram read_sed(std::span<const std::string_view> texts, SedOptions options = {});

// ---- awk ------------------------------------------------------------------------------------

// What an awk program does beyond reading its input and printing to standard output.
enum class AwkAct {
  None,
  RunsCommand,         // system()
  PipesOutput,         // print | cmd, print |& cmd
  PipesInput,          // cmd | getline, cmd |& getline
  WritesFile,          // print > file, print >> file
  ReadsNamedFile,      // getline < a file named at run time, a device or a network special file
  CallsByName,         // @f(): a function named by a value, which may be system
  LoadsCode,           // @include, @load, @namespace
  TouchesArgv,         // ARGV (the files it reads), SYMTAB and FUNCTAB (any variable or function by name)
  ChangesEnvironment,  // a write to ENVIRON or PROCINFO
};

struct AwkProgram {
  bool understood = false;    // the whole text was read, the same way by gawk and by mawk
  std::string problem;        // why not, when not understood
  AwkAct act = AwkAct::None;  // the first thing found that is not read-only (reading stops there)
  std::string what;           // the words of the program that did it
  // The first thing the program prints that is not its input's records and fields as they are,
  // numbers and its own text (a function changing or cutting a string, a position in one, a
  // printf conversion cutting one, a field or record separator that cuts a key's lines): empty for
  // none.
  std::string rewrites;
  // The first field it may print apart from its record ("$5", "$NF"): a field alone (a .pgpass
  // line's password, a credentials file's key) is no line the redactor knows for a secret. Empty
  // for none.
  std::string fields;
  // The first thing it may print that does not come from its input or its own text: the
  // environment (ENVIRON, PROCINFO) or a file getline reads by name. Empty for none.
  std::string beyond_input;
};

AwkProgram read_awk(std::string_view program);

// A value given to FS, RS, FIELDWIDTHS or FPAT (-F, -v, an assignment operand or in the
// program), as awk holds it: why the records or fields it makes may cut a key's lines (a
// character of base64's alphabet, one character a field, a regular expression that may match one
// of those, fixed widths), or empty when they cannot. Other names: always empty.
std::string awk_separator_problem(std::string_view name, std::string_view value);

// A string as awk reads its escapes (in a program's string or a -v / -F value): \t, \n,
// octal and hex escapes and the rest.
std::string awk_unescape(std::string_view text);

// A printf format as awk holds it: why its output may cut a string (%c, a precision on %s, a
// conversion not known), or empty.
std::string awk_format_problem(std::string_view format);

// ---- jq -------------------------------------------------------------------------------------

struct JqFilter {
  bool understood = false;  // every token was read as jq reads it, the brackets matched
  std::string problem;      // why not, when not understood
  // The first function, format, slice or division that changes, cuts or splits a string or
  // gives a position in one (what jq prints of it is then no longer its input as it was): empty
  // for none.
  std::string rewrites;
  // The first thing it may print that does not come from its input or its own text (the
  // environment: env, $ENV): empty for none.
  std::string beyond_input;
};

JqFilter read_jq(std::string_view filter);

// ---- find -----------------------------------------------------------------------------------

struct FindExpression {
  bool understood = false;             // every argument was read as GNU find reads it
  std::string problem;                 // why not, when not understood
  std::vector<std::string> paths;      // the starting points
  std::vector<std::string> primaries;  // every test, action and option of the expression, in order
  struct Exec {
    std::string action;                // -exec, -execdir, -ok or -okdir
    std::vector<std::string> command;  // the command and its arguments, "{}" as written
  };
  std::vector<Exec> execs;
  std::optional<std::string> first_acting;  // the first action that writes, deletes or runs
  bool deletes = false;
};

FindExpression read_find(std::span<const std::string> args);

// ---- shared by the readers -------------------------------------------------------------------

// A byte of a multibyte character followed by one a double-byte locale (GBK, Big5, Shift JIS)
// may take as its second byte: there `\`, a delimiter, a quote or a letter would belong to the
// character, and the tool would read the program otherwise than a byte-wise reader does.
inline bool locale_may_join(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]), d = static_cast<unsigned char>(text[i + 1]);
    if (c >= 0x80 && d >= 0x40 && d <= 0x7e) return true;
  }
  return false;
}

// ---- env ------------------------------------------------------------------------------------

struct EnvInvocation {
  bool understood = false;  // every option was one env knows, and every -S string was split in full
  std::string problem;
  std::vector<std::string> split_texts;  // each -S / --split-string text, as given
  std::vector<std::string> assignments;  // NAME=VALUE words, in order
  std::vector<std::string> unset;        // names given to -u / --unset
  bool ignores_environment = false;      // -i, --ignore-environment, or "-"
  std::optional<std::string> chdir;      // -C / --chdir
  std::vector<std::string> command;      // what env runs: the command and its arguments (empty: none)
};

// env's arguments (after the word "env"), read as GNU env reads them: getopt_long's prefixes
// of its long options, a -S string split with env's own quoting and escapes and put in its
// place, the options it holds read on.
EnvInvocation read_env(std::span<const std::string> args);

}  // namespace quarrin::policy::programs
