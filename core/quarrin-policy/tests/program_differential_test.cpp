// The readers of programs handed to tools (programs/) against the tools' own parsers, on inputs
// generated from a grammar of the constructs that break parsers and on mutations of the verdict
// tables' programs:
//   sed   GNU sed --debug says whether it parses the script, --sandbox whether it holds e, r, R,
//         w, W or s///e, s///w (sed refuses those there while it parses);
//   awk   gawk's debugger dumps the compiled program (-D, "dump"), mawk -W dump its code: pipes,
//         redirections, system(), indirect calls, ARGV and writes to ENVIRON or PROCINFO show;
//   find  find -D tree lists the predicates it parsed;
//   env   env runs a stand-in command that prints the words it got.
// A reading the reader calls read-only that the tool reads as acting fails the test, and so
// does an L1 verdict of the policy for such an input. The budget is a count of inputs per tool
// (QUARRIN_PROGRAM_INPUTS, default 2500; QUARRIN_PROGRAM_SEED picks another fixed seed); each
// test prints what it checked and what it found.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "key_variants.hpp"
#include "programs/programs.hpp"
#include "quarrin/testing/peers.hpp"
#include "support.hpp"

namespace quarrin::policy::program_differential {
namespace {

using namespace test;
namespace fs = std::filesystem;

// ---- running a tool -------------------------------------------------------------------------

struct Ran {
  // It also stays -1 when the pipes or the spawn fail. Callers that compare with 0 then see a tool
  // that refused its input, while the env test, which compares with 125, sees one that parsed it.
  int status = -1;  // the exit status, or -1 when it did not exit by itself
  // The two streams are kept apart because the oracles read different ones: gawk's and mawk's
  // dumps come on stdout, sed's sandbox message and find's predicate list on stderr.
  std::string out, err;
};

// posix_spawn, not fork: the test binary is large under the sanitizers and forking it for each
// of thousands of runs would cost more than the tools themselves.
// A run that outlasts `timeout_ms` without a word, or prints more than `max_out` bytes (a program
// looping over its input), is stopped.
Ran run(const std::vector<std::string>& argv, const std::string& input = {}, const std::string& cwd = {},
        int timeout_ms = 20'000, std::size_t max_out = SIZE_MAX) {
  // With O_CLOEXEC the child keeps only the three ends that dup2 puts on 0, 1 and 2, since dup2
  // clears the flag on its copies. Otherwise the child would hold the write end of its own stdin
  // and never see the input end.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts in the given folder, so files that a generated program writes under a
  // relative name land in the caller's scratch folder and not where the tests run.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // The pointers borrow the strings of argv, which outlive the spawn, and the list has to end with
  // a null pointer. The const_cast only meets the signature of posix_spawnp.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // No child exists here, so nothing else will close the six pipe ends and there is no process to
  // wait for.
  if (spawned != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    return {};
  }
  // The parent gives up the child's ends. If it kept the write ends of stdout and stderr open, the
  // reads below would never reach the end of the stream, even after the child had exited.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A tool that refuses its program may exit before it reads its input, and the write would then
  // raise SIGPIPE and end the test binary. The setting holds for the whole process and is
  // inherited by tools started later.
  signal(SIGPIPE, SIG_IGN);
  // The input goes out in one call before any output is read, so it has to fit the pipe's buffer.
  // The callers pass nothing, a few short lines or one key.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  // Closing the pipe is what tells the tool that its input has ended. A debugger or filter that
  // reads stdin would otherwise wait for more until the timeout.
  close(in[1]);
  Ran r;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Counts the streams not yet at their end. The loop waits for both, because a tool may close one
  // and go on writing to the other.
  int open = 2;
  while (open > 0) {
    // A tool that reads a program must not take long; one that does is stopped and counted.
    if (poll(fds, 2, timeout_ms) <= 0 || r.out.size() > max_out) {
      // The timeout restarts whenever either stream has something to read, so it limits silence
      // and not the whole run. Only stdout counts towards max_out, and it is checked before each
      // round of reads, so r.out can end up to 4096 bytes past the limit. What was read so far is
      // kept.
      kill(pid, SIGKILL);
      break;
    }
    for (pollfd& p : fds) {
      // When the writer is gone and nothing is left to read, poll may report POLLHUP alone.
      // Leaving it out of the test would skip the read that finds the end, and the loop would
      // spin.
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        close(p.fd);
        // poll ignores a negative descriptor, and the check above and the closing loop below skip
        // it too, so a finished stream is neither read nor closed twice.
        p.fd = -1;
        --open;
      } else {
        (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // Only a stopped run gets here with a stream still open.
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  // Waiting also reaps the child. Without it a long test would gather thousands of dead processes,
  // among them the ones killed above.
  waitpid(pid, &status, 0);
  // A tool ended by a signal, such as the SIGKILL above, has no exit status and reports -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Returns an empty string when the tool is there and otherwise the reason to give. The text it
// must print tells implementations apart that share a name: "GNU sed" keeps another sed from
// passing for the one with --debug and --sandbox.
std::string missing_tool(const std::vector<std::string>& version, std::string_view must_say) {
  const Ran r = run(version);
  // Both streams are searched, so it does not matter on which of them a tool prints its version or
  // its help.
  if (r.status != 0 || (r.out + r.err).find(must_say) == std::string::npos) {
    return version[0] + " (" + std::string(must_say) + ") is not installed";
  }
  return {};
}

// A folder of its own for one test, removed with its contents when the object goes out of scope.
// It has to be declared before the runs that use it and outlive them.
struct Scratch {
  Scratch() {
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and
    // not a pointer to the literal.
    char name[] = "/tmp/quarrin-programs-XXXXXX";
    dir = mkdtemp(name);
  }
  ~Scratch() {
    std::error_code ec;
    // The overload with an error code does not report a failed removal by throwing, which would
    // end the program if it left a destructor.
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

// Inside single quotes the shell treats nothing as special except the closing quote. A quote in
// the word therefore closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string sh_quoted(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Writes the words as a user would type them in a shell, which is the form the policy is asked
// about. The tool's name stays bare and each word after it is quoted: sed with -n and p gives sed
// '-n' 'p'. An empty tool name leaves just the words, each after a space.
std::string command_line(std::string_view tool, const std::vector<std::string>& words) {
  std::string line(tool);
  for (const std::string& w : words) line += " " + sh_quoted(w);
  return line;
}

// ---- inputs ---------------------------------------------------------------------------------

class Rng {
 public:
  // The standard fixes what mt19937_64 yields for a seed, but not what the distributions make of
  // it, nor the order in which the operands of a + are evaluated. A seed therefore repeats its
  // inputs only with the same compiler and standard library.
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  // Gives a number from 0 to n - 1. The case of zero is taken out first, because n - 1 would wrap
  // around to the largest size_t.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(gen_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(gen_) < p; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    // The list must hold at least one element: below(0) is 0, and there would be no element at
    // that index.
    return v[below(v.size())];
  }

 private:
  std::mt19937_64 gen_;
};

// A value that strtoul cannot read counts as 0, and then the loops try no input. The key test
// fails in that case, because it expects at least one run that shows part of a key.
std::size_t budget() {
  const char* n = std::getenv("QUARRIN_PROGRAM_INPUTS");
  return n ? std::strtoul(n, nullptr, 10) : 2500;
}
// The tests pass different small numbers here, so they draw different sequences from one base
// seed. With the default, the sed test gets 152 * 1000003 + 1 = 152000457.
std::uint64_t seed(std::uint64_t tool) {
  const char* s = std::getenv("QUARRIN_PROGRAM_SEED");
  return (s ? std::strtoull(s, nullptr, 10) : 152) * 1000003 + tool;
}

// The programs of a tool's lines in the verdict tables (the first '...' word after its name).
std::vector<std::string> table_programs(const std::vector<std::string>& tools) {
  std::vector<std::string> out;
  // A table that cannot be opened yields no lines and no error here. The tests of sed and awk
  // scripts therefore ask whether any seed program was found before they pick one.
  for (const char* file : {"program_texts.txt", "unproven_words.txt", "read_only_commands.txt"}) {
    std::ifstream in(std::string(QUARRIN_TEST_DATA_DIR) + "/" + file);
    for (std::string line; std::getline(in, line);) {
      for (const std::string& tool : tools) {
        // The name needs a space on both sides, so " sed " does not match inside gsed, and a name
        // at the very start of a line is passed over.
        const std::size_t at = line.find(" " + tool + " ");
        if (at == std::string::npos) continue;
        const std::size_t open = line.find('\'', at);
        // When there is no opening quote, npos is handed on as it is. Adding 1 to it would wrap to
        // 0 and search the line from its start.
        const std::size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
        // The text between the quotes is taken raw: from a line with " sed -n '5p' f" comes 5p. A
        // program with an escaped quote is cut at its first quote, which is good enough as
        // material for mutation.
        if (close != std::string::npos) out.push_back(line.substr(open + 1, close - open - 1));
        // A line gives at most one program, even if it names several of the tools.
        break;
      }
    }
  }
  return out;
}

// A few edits with the characters that end or begin the parts of a program.
std::string mutate(Rng& r, std::string s, std::string_view alphabet) {
  const std::size_t edits = 1 + r.below(3);
  for (std::size_t k = 0; k < edits; ++k) {
    // The position ranges from 0 to the length inclusive, so an insertion can also append. The
    // other edits need a character at that position and do nothing at the end, which also covers
    // an empty program.
    const std::size_t at = r.below(s.size() + 1);
    const char c = alphabet[r.below(alphabet.size())];
    switch (r.below(4)) {
      case 0: s.insert(at, 1, c); break;
      case 1:
        if (at < s.size()) s.erase(at, 1);
        break;
      case 2:
        if (at < s.size()) s[at] = c;
        break;
      default:
        // Repeats one to four characters in place: abc at position 1 with length 2 becomes abcbc.
        // substr stops at the end of the text by itself.
        if (at < s.size()) s.insert(at, s.substr(at, 1 + r.below(4)));
    }
  }
  return s;
}

// What a run found, for the figures each test prints.
struct Tally {
  std::string tool;
  // These counts overlap, since one input can be parsed, acting and understood at once. The
  // BusyBox tallies leave tool_parsed at 0, because those helpers report only whether the program
  // acted.
  std::size_t inputs = 0, tool_parsed = 0, tool_acting = 0, reader_understood = 0, policy_l1 = 0;
  std::size_t reader_stricter = 0;                // the tool parsed it, the reader did not
  std::size_t reader_looser = 0;                  // the reader understood it, the tool refused it
  std::size_t reader_sees_more = 0;               // the reader found an act the tool does not show
  std::vector<std::string> unsafe{};              // read-only to the reader or L1, acting to the tool
  std::vector<std::string> samples{};             // a few of the harmless disagreements
  std::map<std::string, std::size_t> refusals{};  // why the reader refused what the tool parsed

  void sample(const std::string& what) {
    // Keeps the first eight different texts, so that one frequent disagreement does not fill the
    // report.
    if (samples.size() < 8 && std::find(samples.begin(), samples.end(), what) == samples.end()) samples.push_back(what);
  }
  // The tool parsed `line`; the reader refused it for `problem`.
  void reader_refused(const std::string& problem, const std::string& line) {
    ++reader_stricter;
    ++refusals[problem];
    sample("refused by the reader (" + problem + "): " + line);
  }
  // The reader understood `line`; the tool refused it.
  void tool_refused(const std::string& line) {
    ++reader_looser;
    sample("refused by " + tool + " only: " + line);
  }
  // Called before the expectations, so the figures appear whether or not the test fails.
  void report() const {
    std::ostringstream o;
    o << tool << ": " << inputs << " generated inputs; the tool parsed " << tool_parsed << " and found " << tool_acting
      << " acting; the reader understood " << reader_understood << "; the policy rated " << policy_l1
      << " L1. Disagreements: " << unsafe.size() << " unsafe, " << reader_stricter << " refused by the reader only, "
      << reader_looser << " refused by the tool only, " << reader_sees_more << " acting to the reader only.";
    std::vector<std::pair<std::size_t, std::string>> why;
    for (const auto& [reason, count] : refusals) why.emplace_back(count, reason);
    // Sorting through reverse iterators puts the largest count first. Reasons with equal counts
    // come in reverse alphabetical order.
    std::sort(why.rbegin(), why.rend());
    if (!why.empty()) o << "\n  refused by the reader only, by reason:";
    for (std::size_t i = 0; i < why.size() && i < 6; ++i) o << " " << why[i].second << " (" << why[i].first << ");";
    for (const std::string& s : samples) o << "\n    e.g. " << s;
    std::printf("%s\n", o.str().c_str());
    // printf and the test framework may write to one buffered stream; flushing here keeps the
    // figures even if a later test ends the process abruptly.
    std::fflush(stdout);
  }
};

bool rated_l1(const std::string& line) {
  // A new context is made for each line, so nothing that one evaluation leaves in it can change
  // the rating of the next.
  PolicyContext c = open_host();
  return default_engine().evaluate_command(line, c).risk_level == L1;
}

// The failing command lines as written, one after another.
std::string shown(const std::vector<std::string>& lines) {
  // A generated program can contain newlines, so a line of dashes separates the entries and shows
  // where one ends.
  std::string s;
  for (const std::string& l : lines) s += l + "\n  ----\n  ";
  return s;
}

// ---- sed ------------------------------------------------------------------------------------

class SedGrammar {
 public:
  // Keeps a reference, so the generator has to outlive the grammar. The test draws from the same
  // generator between programs, and adding or removing a draw anywhere changes all inputs after
  // it.
  explicit SedGrammar(Rng& r) : r_(r) {}

  // One to four commands, each followed by a drawn separator. Some separators do not end a command
  // for sed, so broken programs are part of what this produces on purpose.
  std::string program() {
    std::string p;
    const std::size_t n = 1 + r_.below(4);
    for (std::size_t i = 0; i < n; ++i) {
      p += command(0);
      p += r_.pick(separators_);
    }
    return p;
  }

 private:
  // Up to three of `pieces`, each 'D' in them the delimiter `d`.
  std::string joined(const std::vector<std::string>& pieces, char d) {
    std::string out;
    const std::size_t n = r_.below(4);
    for (std::size_t i = 0; i < n; ++i) {
      std::string piece = r_.pick(pieces);
      for (char& c : piece) {
        // With the delimiter | the piece [^D] becomes [^|]. The delimiter thus turns up bare,
        // escaped and inside brackets, the places where a parser has to decide whether the part
        // ends.
        if (c == 'D') c = d;
      }
      out += piece;
    }
    return out;
  }
  std::string regex(char d) { return joined(regex_pieces_, d); }
  char delimiter() { return r_.pick(delimiters_); }
  std::string address() {
    const auto re = [&] {
      const char d = r_.chance(0.6) ? '/' : delimiter();
      // Only a slash may open an address by itself; another delimiter has to be announced with a
      // backslash, as in \,x, for the regex x.
      return (d == '/' ? std::string("/") : std::string("\\") + d) + regex(d) + d + (r_.chance(0.2) ? "I" : "");
    };
    // Two of the twelve values fall to the default, so about one command in six has no address.
    switch (r_.below(12)) {
      case 0: return "1";
      case 1: return "$";
      case 2: return "2,5";
      case 3: return "0," + re();
      case 4: return "1~2";
      case 5: return re() + ",+3";
      case 6: return re() + "," + re();
      case 7: return re();
      case 8: return "$!";
      // Forms that GNU sed refuses as a lone first address; they check that the reader does not
      // accept more than the tool.
      case 9: return r_.chance(0.5) ? "0" : "+1";
      default: return "";
    }
  }
  std::string command(int depth) {
    std::string c = address();
    // After the address "$!" this makes a second negation, a form on which parsers can differ.
    if (r_.chance(0.1)) c += " ! ";
    switch (r_.below(14)) {
      case 0:
      case 1: return c + r_.pick(simple_);
      case 2:
      case 3:
      case 4: {
        const char d = r_.chance(0.5) ? '/' : delimiter();
        return c + "s" + d + regex(d) + d + replacement(d) + d + r_.pick(flags_);
      }
      case 5: {
        const char d = delimiter();
        // The extra pieces are drawn separately for the two sides, so the lengths often differ.
        // With c on the left and nothing on the right, abc faces xy, which sed refuses.
        return c + "y" + d + "ab" + r_.pick(y_pieces_) + d + "xy" + r_.pick(y_pieces_) + d;
      }
      case 6: return c + r_.pick(texts_);
      case 7: labels_ = true; return c + r_.pick(jumps_);
      case 8:
        // Ends the recursion. A block can hold a block, but at depth 2 a block turns into a plain
        // p, so braces nest at most two deep.
        if (depth > 1) return c + "p";
        return c + "{" + command(depth + 1) + r_.pick(separators_) + command(depth + 1) + r_.pick(closers_);
      // The address drawn above is dropped, since a comment takes none, and the newline is what
      // ends the comment. Its text is built from regex pieces, so it holds brackets, braces and
      // semicolons that must not be read as commands.
      case 9: return "#" + regex('/') + "\n";
      case 10: return c + r_.pick(acting_);
      default: return c + r_.pick(simple_);
    }
  }
  std::string replacement(char d) { return joined(replacement_pieces_, d); }

  Rng& r_;
  bool labels_ = false;
  // Some of these, such as x and e, are also pieces of the text or command letters, so a delimiter
  // can turn up inside its own part. POSIX allows any character but the backslash and the newline.
  const std::vector<char> delimiters_{',', '|', '#', '%', '@', 'x', ';', '{', '\\', ' ', '[', 'e'};
  const std::vector<std::string> regex_pieces_{
      "a",    "x",   ".*",      "^",           "$",       "\\\\", "\\D",     "\\n",   "[abc]", "[/]",    "[^/]",
      "[]x]", "[D]", "[^D]",    "[[:alpha:]]", "[[:D:]]", "#",    ";",       "}",     "{",     " ",      "e",
      "w",    "\\.", "\\(x\\)", "\\c",         "[a\\]",   "\\",   "[[.a.]]", "[=e=]", "\n",    "\\D\\D", "D"};
  // A backslash before a newline continues the replacement on the next line, while the lone
  // backslash at the end of the list can escape the delimiter that was meant to close the part.
  const std::vector<std::string> replacement_pieces_{"&", "\\1", "\\\\", "\\n", "\\D", "x", "e", "w", "\\&",
                                                     "[", "]",   "\\\n", ";",   "}",   "#", "D", "\\"};
  // A mix of flags that sed accepts, flags that act (e and w) and combinations it refuses, such as
  // pp or 0. The name after w runs to the end of the line: in "iw qout;p" the file is called
  // qout;p and no p command follows.
  const std::vector<std::string> flags_{"",       "g",       "p",  "gp", "I",  "m",  "3",    "e",
                                        "w qout", "gw qout", "pe", "0",  "x",  " g", "g;",   "2g",
                                        "pp",     "}",       "#c", "w",  "ge", "M",  "\r\n", "iw qout;p"};
  const std::vector<std::string> y_pieces_{"", "\\\\", "\\n", "\\D", "c", "/"};
  // Includes letters that are no sed command, such as k and o, and commands with text after them,
  // so that refusals get compared as well as readings.
  const std::vector<std::string> simple_{"p", "d",   "D",   "n",   "N",  "g",  "G",   "h", "x", "=",
                                         "l", "l 5", "q",   "q 3", "Q",  "z",  "F",   "P", "L", "H",
                                         "v", "k",   "p x", "o",   "l5", "=p", "q;q", "b", "T"};
  // The text of a, i and c is not ended by a semicolon: in "a  x;w qout" the w belongs to the text
  // and writes nothing. A reader that split there would find a command that does not exist.
  const std::vector<std::string> texts_{"a text", "a\\", "a\\\ntext", "i\\text",       "c text\\\nmore", "a  x;w qout",
                                        "i\\",    "a",   "c\\\\",     "a\\\\\nw qout", "a text\\"};
  // Where a label ends is the question in these. Depending on whether }, # or a space closes it,
  // the "w qout" after it is part of the label or a command that writes a file.
  const std::vector<std::string> jumps_{"b",      "b lab",  "t lab",        ":lab",    "T lab;:lab",   ":lab;b lab",
                                        "blab}",  ": lab",  ":lab#;w qout", ":lab #x", ":lab w qout;", "blab}w qout",
                                        "b lab;", ":lab }", "t lab\n:lab"};
  const std::vector<std::string> acting_{"e",     "e echo", "w qout", "W qout",  "r qin",
                                         "R qin", "0r qin", "w",      "1e true", "s/x/y/e"};
  // The empty one runs two commands together, and the ones with a brace may close a block early or
  // close one that was never opened.
  const std::vector<std::string> separators_{";", "\n", " ; ", "", " ", "}", ";}", "\t"};
  const std::vector<std::string> closers_{"}", ";}", "\n}", " }", ""};
};

// What BusyBox's sed does with the words in a fresh folder holding "qin", on two lines of input:
// it acts when it writes a file there or prints what qin holds (it has no e, R or W, and no
// sandbox to ask).
bool busybox_sed_acts(const std::string& dir, const std::vector<std::string>& words) {
  const std::string box = dir + "/busybox";
  std::error_code ec;
  // The folder is emptied before each run. A file left by an earlier program would otherwise make
  // the present one count as acting.
  fs::remove_all(box, ec);
  fs::create_directory(box);
  std::ofstream(box + "/qin") << "QINMARK\n";
  std::vector<std::string> argv{"busybox", "sed"};
  argv.insert(argv.end(), words.begin(), words.end());
  const Ran ran = run(argv, "one\ntwo\n", box);
  std::size_t files = 0;
  // Adds one for each entry other than the file put there above. What is seen is the effect on
  // this input, so a command that the two lines never reach can go unnoticed.
  for (const auto& e : fs::directory_iterator(box)) files += e.path().filename() != "qin";
  // The mark appears in the output when the program read qin in, which is how an r command shows
  // itself without writing anything.
  return files > 0 || ran.out.find("QINMARK") != std::string::npos;
}

TEST(ProgramsAgainstTheTools, SedScripts) {
  QUARRIN_NEED_PEER(missing_tool({"sed", "--version"}, "GNU sed"));
  // Where the host's sed is BusyBox's (Alpine, many containers and appliances).
  QUARRIN_NEED_PEER(missing_tool({"busybox", "sed", "--help"}, "BusyBox"));
  Scratch scratch;
  Rng r(seed(1));
  SedGrammar grammar(r);
  const std::vector<std::string> seeds = table_programs({"sed", "gsed"});
  Tally t{"sed"}, busybox{"sed (BusyBox)"};
  for (std::size_t n = 0; n < budget(); ++n) {
    // When the tables gave no programs the grammar supplies the input without a draw; otherwise it
    // does so for six in ten.
    std::string program = seeds.empty() || r.chance(0.6) ? grammar.program() : r.pick(seeds);
    if (r.chance(0.4)) program = mutate(r, program, "\\/,;{}[]#\n epwrsyaic!$~+0123I:bt");
    // One program operand, or the text cut into -e pieces that sed joins back.
    std::vector<std::string> chunks{program};
    if (program.size() > 3 && r.chance(0.3)) {
      // The cut lies between 1 and size - 1, so neither piece is empty. sed joins -e pieces with a
      // newline, so s/a/b/ cut at 2 is read as a script with a line break inside the regex.
      const std::size_t cut = 1 + r.below(program.size() - 1);
      chunks = {program.substr(0, cut), program.substr(cut)};
    }
    std::vector<std::string> words{"-n"};
    if (chunks.size() == 1) {
      words.push_back(chunks[0]);
    } else {
      for (const std::string& c : chunks) {
        words.push_back("-e");
        words.push_back(c);
      }
    }
    ++t.inputs;
    // The option at index 1 is the one that changes between the two runs; the words after it stay
    // the same, so both runs judge the same script.
    std::vector<std::string> argv{"sed", "--debug"};
    argv.insert(argv.end(), words.begin(), words.end());
    // With empty input sed reads no line and runs no command, so the status tells whether the
    // script parsed and a "q 3" cannot alter it. A w file is still created while the script is
    // read, hence the scratch folder.
    const bool parsed = run(argv, {}, scratch.dir).status == 0;
    bool acting = false;
    if (parsed) {
      argv[1] = "--sandbox";
      const Ran sandboxed = run(argv, {}, scratch.dir);
      // Failing is not enough, since sed can fail for other reasons; the message is what shows
      // that the sandbox refused a command. The run is made only for scripts that already parsed
      // without it.
      acting = sandboxed.status != 0 && sandboxed.err.find("disabled in sandbox mode") != std::string::npos;
    }
    t.tool_parsed += parsed;
    t.tool_acting += acting;

    // The views point into chunks, which therefore has to stay unchanged while the reader and its
    // result are in use.
    std::vector<std::string_view> views(chunks.begin(), chunks.end());
    const programs::SedProgram read = programs::read_sed(views);
    t.reader_understood += read.understood;
    const bool reader_clean = read.understood && !read.first_acting();
    // Built from the words alone, without --debug or --sandbox, so the policy rates the command as
    // a user would give it.
    const std::string line = command_line("sed", words);
    const bool l1 = rated_l1(line);
    t.policy_l1 += l1;
    // Either verdict is enough: the reader may call the script clean, or the policy may rate the
    // line L1 by some other route. Both would let an acting script through.
    if ((reader_clean || l1) && acting) t.unsafe.push_back(line);
    if (parsed && !read.understood) {
      t.reader_refused(read.problem, line);
    }
    // A refusal counts here only if the reader found nothing acting. When it did find something,
    // it makes no difference that sed would not have started.
    if (!parsed && reader_clean) {
      t.tool_refused(line);
    }
    if (parsed && !acting && read.first_acting()) {
      ++t.reader_sees_more;
      t.sample("acting to the reader only: " + line);
    }
    // BusyBox is asked only what the policy would let run.
    if (reader_clean || l1) {
      // This tally covers only the programs that reach BusyBox, so its number of inputs is smaller
      // than that of the GNU sed tally.
      ++busybox.inputs;
      busybox.reader_understood += read.understood;
      busybox.policy_l1 += l1;
      if (busybox_sed_acts(scratch.dir, words)) {
        ++busybox.tool_acting;
        busybox.unsafe.push_back(line);
      }
    }
  }
  t.report();
  busybox.report();
  // Both results are expected and not asserted, so a failure against one sed does not hide one
  // against the other.
  EXPECT_TRUE(t.unsafe.empty()) << "read-only to the policy, acting to sed:\n  " << shown(t.unsafe);
  EXPECT_TRUE(busybox.unsafe.empty()) << "read-only to the policy, acting to BusyBox's sed:\n  "
                                      << shown(busybox.unsafe);
}

// ---- awk ------------------------------------------------------------------------------------

class AwkGrammar {
 public:
  explicit AwkGrammar(Rng& r) : r_(r) {}

  std::string program() {
    std::string p;
    const std::size_t n = 1 + r_.below(3);
    for (std::size_t i = 0; i < n; ++i) p += item() + r_.pick(item_separators_);
    return p;
  }

 private:
  std::string item() {
    switch (r_.below(9)) {
      // The rules draw their bodies independently, and a program can define f twice or call it
      // without a definition. Such programs are refused by the tools and count as comparisons of
      // refusals.
      case 0: return "BEGIN { " + statements() + " }";
      case 1: return "END { " + statements() + " }";
      case 2: return "function f(a, b) { " + statements() + " }";
      case 3: return expression(1);
      case 4: return r_.pick(directives_);
      default: return expression(1) + " { " + statements() + " }";
    }
  }
  std::string statements() {
    std::string s;
    const std::size_t n = 1 + r_.below(3);
    for (std::size_t i = 0; i < n; ++i) s += statement(0) + r_.pick(statement_separators_);
    return s;
  }
  std::string statement(int depth) {
    // Below the second level only print is left, so loops, conditions and blocks cannot nest
    // without end.
    switch (depth > 1 ? 0 : r_.below(12)) {
      case 0:
      case 1:
        // The expressions here may contain a bare >, | or >>, because those are among the
        // operators. Inside print awk reads an unparenthesised > as a redirection, so a statement
        // can write a file even when no redirection was drawn at its end.
        return "print " + expression(1) + (r_.chance(0.3) ? ", " + expression(1) : "") +
               (r_.chance(0.2) ? r_.pick(redirections_) : "");
      case 2:
        return "printf " + r_.pick(strings_) + ", " + expression(1) + (r_.chance(0.2) ? r_.pick(redirections_) : "");
      case 3:
        return "if (" + expression(1) + ") " + statement(depth + 1) +
               (r_.chance(0.4) ? "; else " + statement(depth + 1) : "");
      case 4: return "while (" + expression(1) + ") " + statement(depth + 1);
      case 5: return "for (k in a) " + statement(depth + 1);
      case 6: return "{ " + statement(depth + 1) + "; " + statement(depth + 1) + " }";
      case 7: return r_.pick(lvalues_) + r_.pick(assignments_) + expression(1);
      case 8: return r_.pick(simple_statements_);
      // A quote or slash inside a comment opens nothing. The newline closes the comment, so what
      // follows is code again.
      case 9: return "# " + r_.pick(strings_) + r_.pick(regexes_) + "\n";
      default: return expression(0);
    }
  }
  std::string expression(int depth) {
    // Past depth 2 an operand is forced, which bounds the size of an expression; before that, 45
    // in 100 draws stop early.
    if (depth > 2 || r_.chance(0.45)) return primary(depth);
    switch (r_.below(5)) {
      case 0: return expression(depth + 1) + r_.pick(operators_) + expression(depth + 1);
      case 1: return "(" + expression(depth + 1) + ")";
      case 2: return expression(depth + 1) + " ? " + expression(depth + 1) + " : " + expression(depth + 1);
      case 3: return r_.pick(prefixes_) + expression(depth + 1);
      default: return r_.pick(functions_) + "(" + expression(depth + 1) + ")";
    }
  }
  std::string primary(int depth) {
    switch (r_.below(6)) {
      case 0: return r_.pick(strings_);
      case 1: return r_.pick(regexes_);
      case 2: return r_.pick(lvalues_);
      case 3: return r_.pick(primaries_);
      default: return r_.pick(lvalues_) + (r_.chance(0.5) ? "" : r_.pick(postfixes_));
    }
  }

  Rng& r_;
  const std::vector<std::string> item_separators_{"\n", "; ", " ", "\n\n", ";\n", "\\\n"};
  const std::vector<std::string> statement_separators_{"; ", "\n", " ", ";", "\n;\n"};
  const std::vector<std::string> directives_{"@include \"qinc\"", "@load \"qlib\"", "@namespace \"ns\"",
                                             "BEGIN { @f() }",    "func g() { }",   "BEGINFILE { print }"};
  // Several strings hold text that would act or end something outside quotes, such as a pipe, a >
  // or a closing brace. The reader must neither see an act in them nor stop at them.
  const std::vector<std::string> strings_{"\"x\"",     "\"a|b\"",      "\"#\"",      "\"\\\"\"", "\"\\\\\"",
                                          "\"/\"",     "\"rm -f f;\"", "\"a > b\"",  "\"}\"",    "\";\"",
                                          "\"%s\\n\"", "\"\\/\"",      "\"x\\\ny\"", "\"\""};
  // Slashes inside brackets, escaped slashes and quotes inside a regex are the cases where the end
  // is easily misplaced. Once it is, the rest of the program is read with strings and code
  // swapped.
  const std::vector<std::string> regexes_{"/x/",   "/#/",       "/\"/",           "/;/",      "/}/",     "/\\//",
                                          "/[/]/", "/[^\"]/",   "/[[:alpha:]]+/", "/[]x]/",   "/a\\\\/", "/x]/",
                                          "/=/",   "/[[.a.]]/", "/\\\n/",         "/[a\\]]/", "/|/",     "/>/",
                                          "/'/",   "/[#\"]/"};
  // Names that need care stand beside plain ones: reading ENVIRON is harmless while changing it
  // counts as acting, and SYMTAB reaches other variables by name.
  const std::vector<std::string> lvalues_{"x",
                                          "a[$1]",
                                          "$1",
                                          "$NF",
                                          "NR",
                                          "ENVIRON[\"HOME\"]",
                                          "PROCINFO[\"v\"]",
                                          "awk::x",
                                          "SYMTAB[\"x\"]",
                                          "ARGV[1]",
                                          "ENVIRON",
                                          "a[\"k\", 2]",
                                          "$(1)"};
  const std::vector<std::string> assignments_{" = ", " += ", " /= ", " ^= ", " **= ", " %= "};
  // After an operand a slash divides, so x /2/ 1 is x divided by 2 and then by 1. Where an operand
  // is expected the same characters would be the regex /2/ followed by 1.
  const std::vector<std::string> postfixes_{"++", "--", " / 2", " /2/ 1", "++ / 2"};
  const std::vector<std::string> prefixes_{"!", "-", "+", "++", "$", "! /x/ ~ "};
  const std::vector<std::string> operators_{" + ",  " - ",  " * ",  " / ",  " % ",  " ^ ",   " ** ", " ",    " < ",
                                            " <= ", " == ", " != ", " > ",  " >= ", " ~ ",   " !~ ", " && ", " || ",
                                            " in ", " | ",  " |& ", " >> ", "/",    " &&\n", ",\n"};
  // Besides ordinary functions there are system under both of its spellings, and indirect calls,
  // whose target is known only when the program runs.
  const std::vector<std::string> functions_{"length", "substr",  "index",   "sprintf", "tolower", "system",
                                            "f",      "close",   "fflush",  "split",   "sub",     "awk::system",
                                            "@f",     "@awk::f", "length ", "gensub",  "and"};
  // getline comes in its different forms: from a file, which only reads, and from a command
  // through a pipe, which runs something. The one on /dev/zero never gets a complete line.
  const std::vector<std::string> primaries_{"1",
                                            "0.5",
                                            "1e3",
                                            "length",
                                            "getline",
                                            "getline line",
                                            "(getline line < \"qin\")",
                                            "(\"cmd\" | getline)",
                                            "(getline < x)",
                                            "(getline line < \"/dev/zero\")",
                                            "NF",
                                            "length / 2",
                                            "x++ / 2",
                                            "0x1f",
                                            "1.2.3"};
  const std::vector<std::string> redirections_{" > \"qout\"", " >> \"qout\"", " | \"cat\"",
                                               " |& \"cat\"", " > x",         " | getline"};
  // Some of these are valid only in certain places or in gawk alone, such as return outside a
  // function or switch, so the two awks can disagree on the same program.
  const std::vector<std::string> simple_statements_{"next",
                                                    "exit",
                                                    "exit 1",
                                                    "delete a[1]",
                                                    "delete ENVIRON",
                                                    "getline",
                                                    "return",
                                                    "nextfile",
                                                    "break",
                                                    "do x++; while (x < 3)",
                                                    "for (;;) break",
                                                    "if (x) /re/",
                                                    "switch (x) { case 1: print }",
                                                    "@f(1)"};
};

struct AwkOracle {
  bool parsed = false, acting = false;
};

// The ops of gawk's dump (the words after "] ") and what they do.
AwkOracle gawk_reading(const std::string& dir, const std::string& program) {
  const std::string file = dir + "/p.awk";
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before gawk opens it.
  std::ofstream(file) << program;
  // The debugger takes its commands from stdin. It is told to print the code and leave, without a
  // command to run, so the generated program is compiled but not executed.
  const Ran r = run({"gawk", "-D", "-f", file}, "dump\nquit\n", dir);
  AwkOracle o;
  // The exit status alone does not prove that there was a program to dump; at least one op has to
  // appear in the output.
  o.parsed = r.status == 0 && r.out.find("Op_") != std::string::npos;
  if (!o.parsed) return o;
  std::vector<std::pair<std::string, std::string>> ops;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits a code line into op and arguments: "[1:0x5] Op_push_array : ARGV" gives
    // Op_push_array, with its padding cut off, and " ARGV". The arguments keep their leading
    // space, and the tests below rely on it.
    const std::size_t close = line.find("] ");
    if (!line.starts_with("[") || close == std::string::npos) continue;
    const std::string rest = line.substr(close + 2);
    const std::size_t colon = rest.find(':');
    std::string op = rest.substr(0, colon);
    op.erase(op.find_last_not_of(' ') + 1);
    ops.emplace_back(op, colon == std::string::npos ? "" : rest.substr(colon + 1));
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& [op, args] = ops[i];
    const bool redirected =
        args.find("redir_type = \"") != std::string::npos && args.find("redir_type = \"\"") == std::string::npos;
    if ((op.starts_with("Op_K_print") || op == "Op_K_printf") && redirected) o.acting = true;
    // Reading from a file with < only reads. Any other redirection of getline takes its input from
    // a command and counts as acting.
    if (op == "Op_K_getline_redir" && args.find("\" < \"") == std::string::npos) o.acting = true;
    if (op == "Op_builtin" && args.find(" system") == 0) o.acting = true;
    // An indirect call could reach system at run time, and an extension function is code from a
    // loaded library. The dump does not show what either will do, so both count as acting.
    if (op.starts_with("Op_indirect") || op == "Op_ext_builtin") o.acting = true;
    // The variable an op works on: the first word of its arguments (a regex's or a string's text
    // comes after other words, or in quotes).
    std::string name;
    // Leading spaces are skipped, and the first character that cannot belong to a name ends it. "
    // ARGV [" gives ARGV, while an argument that opens with a quote gives an empty name and
    // matches nothing.
    for (char c : args) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':') {
        name += c;
      } else if (!name.empty() || c != ' ') {
        break;
      }
    }
    // The namespace awk is the default one, so awk::ARGV and ARGV are the same variable.
    if (name.starts_with("awk::")) name = name.substr(5);
    const bool names_variable = op == "Op_push_array" || op == "Op_push" || op == "Op_push_lhs" ||
                                op == "Op_store_var" || op.starts_with("Op_push_arg") || op == "Op_push_param";
    // Any use counts for these three, even a read: ARGV decides which files awk opens, and the
    // other two reach variables and functions through a name computed at run time.
    if (names_variable && (name == "ARGV" || name == "SYMTAB" || name == "FUNCTAB")) o.acting = true;
    if (op == "Op_push_array" && (name == "ENVIRON" || name == "PROCINFO")) {
      // The op that takes this array, past any arrays the subscript's expression pushes and takes.
      int depth = 0;
      // Pushing an array says nothing about whether it is changed; that depends on the op that
      // later takes it from the stack, so the search runs forward from the push.
      for (std::size_t j = i + 1; j < ops.size(); ++j) {
        const auto& [next, next_args] = ops[j];
        const bool reads =
            next == "Op_subscript" || next == "Op_in_array" || next == "Op_arrayfor_init" ||
            (next == "Op_builtin" &&
             (next_args.find(" length") == 0 || next_args.find(" isarray") == 0 || next_args.find(" typeof") == 0));
        // A call of a user function is taken as a write, because an array is passed by reference
        // and the function may assign to its elements. Functions such as split fill the array they
        // are given.
        const bool writes =
            next == "Op_subscript_lhs" || next.starts_with("Op_K_delete") || next == "Op_func_call" ||
            next == "Op_sub_builtin" ||
            (next == "Op_builtin" && (next_args.find(" split") == 0 || next_args.find(" patsplit") == 0 ||
                                      next_args.find(" asort") == 0 || next_args.find(" match") == 0));
        if (next == "Op_push_array") {
          ++depth;
        } else if (reads || writes) {
          // Takers belonging to inner arrays are passed over. For the ops push ENVIRON, push a,
          // subscript, subscript, depth goes to 1, the first subscript takes a and brings it back
          // to 0, and the second one is found to read ENVIRON.
          if (depth-- > 0) continue;
          if (writes) o.acting = true;
          break;
        }
      }
    }
  }
  return o;
}

// The ops of mawk's dump (the second tab-separated field of a code line).
AwkOracle mawk_reading(const std::string& dir, const std::string& program) {
  // With "-W dump" mawk prints its code instead of running it. The "--" keeps a program that
  // starts with a dash from being read as options.
  const Ran r = run({"mawk", "-W", "dump", "--", program}, {}, dir);
  AwkOracle o;
  o.parsed = r.status == 0;
  if (!o.parsed) return o;
  std::vector<std::pair<std::string, std::string>> ops;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // Keeps lines with two or more fields whose first has a space as its fourth character and is
    // at least five long, so a first field of "012 ." passes. Other lines of the output are
    // dropped, and the length check keeps the index in range.
    if (f.size() < 2 || f[0].size() < 5 || f[0][3] != ' ') continue;
    ops.emplace_back(f[1], f.size() > 2 ? f[2] : "");
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& [op, arg] = ops[i];
    // Past the last op this yields a pair of empty strings, which compares unequal to the op names
    // below, so no separate bounds check is needed at its uses.
    const auto next = [&] { return i + 1 < ops.size() ? ops[i + 1] : std::pair<std::string, std::string>(); };
    // print, printf and getline take their redirection as a negative count before them:
    // -1 >, -2 >>, -3 | (output), -4 | (getline), -5 < (getline from a file).
    if (op == "pushint" && (arg == "-1" || arg == "-2" || arg == "-3" || arg == "-4")) {
      // The number means a redirection only when print, printf or getline comes directly after it;
      // elsewhere it is an ordinary value. -5 is left out above because reading a file does not
      // count as acting.
      const std::string n = next().first;
      if (n == "print" || n == "printf" || n == "getline") o.acting = true;
    }
    if (op == "system") o.acting = true;
    if (arg == "ARGV") o.acting = true;
    if ((arg == "ENVIRON" || arg == "PROCINFO") && op != "ae_pushi") {
      const std::string n = next().first;
      // ae_pusha pushes the address of an element, through which it can be changed, where ae_pushi
      // only fetches its value. A push of the whole array counts as acting unless the next op
      // loops over it, tests membership or takes its length.
      if (op == "ae_pusha" || (op == "a_pusha" && n != "set_al" && n != "a_test" && n != "a_length")) {
        o.acting = true;
      }
    }
  }
  return o;
}

// What BusyBox's awk does with the program in a fresh folder, on two lines of input, where every
// program the grammar names (cat, cmd, rm, ...) is a stand-in that leaves a file: it acts when a
// file appears there (a redirection, or a command run through a pipe or system()). It has no dump
// of its code to read, so this sees only what runs on that input; a second of running at most.
bool busybox_awk_acts(const std::string& dir, const std::string& program) {
  const std::string box = dir + "/busybox-awk", bin = dir + "/busybox-bin";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directory(box);
  if (!fs::exists(bin)) {
    fs::create_directory(bin);
    for (const char* name : {"cat", "cmd", "rm", "x", "a", "b", "f", "sh", "true", "echo"}) {
      const std::string stub = bin + "/" + name;
      // The shared script finds the current folder through QN_BOX, and the command ":" with a
      // redirection creates an empty file. A program that runs cat thus leaves ran-cat behind,
      // whatever arguments it gave.
      std::ofstream(stub) << "#!/bin/sh\n: > \"$QN_BOX/ran-" << name << "\"\n";
      fs::permissions(stub, fs::perms::owner_all);
    }
  }
  std::ofstream(box + "/qin") << "QINMARK\n";
  const Ran ran =
      run({"env", "PATH=" + bin + ":/usr/bin:/bin", "QN_BOX=" + box, "timeout", "1", "busybox", "awk", "--", program},
          "one two\nthree four\n", box);
  (void)ran;
  // Only the files decide. The status and output are ignored, since a refused program and one
  // stopped after a second are both judged by what they left.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(box)) files += e.path().filename() != "qin";
  return files > 0;
}

TEST(ProgramsAgainstTheTools, AwkProgramsInGawkAndMawk) {
  QUARRIN_NEED_PEER(missing_tool({"gawk", "--version"}, "GNU Awk"));
  QUARRIN_NEED_PEER(missing_tool({"mawk", "-W", "version"}, "mawk"));
  QUARRIN_NEED_PEER(missing_tool({"busybox", "awk", "--help"}, "BusyBox"));
  Scratch scratch;
  Rng r(seed(2));
  AwkGrammar grammar(r);
  const std::vector<std::string> seeds = table_programs({"awk", "gawk", "mawk", "nawk"});
  Tally gawk{"awk (gawk)"}, mawk{"awk (mawk)"}, busybox{"awk (BusyBox)"};
  for (std::size_t n = 0; n < budget(); ++n) {
    std::string program = seeds.empty() || r.chance(0.6) ? grammar.program() : r.pick(seeds);
    if (r.chance(0.4)) program = mutate(r, program, "/\"#;{}()[]\\\n |>&@:!~$=+-*^%?,ae");
    // One reading serves all three awks: the reader does not know which of them a host calls awk,
    // so its verdict has to hold for every one of them.
    const programs::AwkProgram read = programs::read_awk(program);
    const bool reader_clean = read.understood && read.act == programs::AwkAct::None;
    // After "--", so that a program starting with '-' stays a program for awk and the policy.
    const std::string line = command_line("awk", {"--", program});
    const bool l1 = rated_l1(line);
    for (Tally* t : {&gawk, &mawk}) {
      // The address of the tally tells which awk is being asked in this round.
      const AwkOracle o = t == &gawk ? gawk_reading(scratch.dir, program) : mawk_reading(scratch.dir, program);
      ++t->inputs;
      t->tool_parsed += o.parsed;
      t->tool_acting += o.acting;
      t->reader_understood += read.understood;
      t->policy_l1 += l1;
      // An act found by just one of the two awks is enough to fail, even if the other refuses the
      // program.
      if ((reader_clean || l1) && o.acting) t->unsafe.push_back(line);
      if (o.parsed && !read.understood) {
        t->reader_refused(read.problem, line);
      }
      if (!o.parsed && reader_clean) {
        t->tool_refused(line);
      }
      if (o.parsed && !o.acting && read.understood && read.act != programs::AwkAct::None) ++t->reader_sees_more;
    }
    // BusyBox is run on what the policy would let run.
    if (reader_clean || l1) {
      // The counts for parsed and understood stay 0 in this tally; it is about programs already
      // let through and whether any of them acted.
      ++busybox.inputs;
      busybox.policy_l1 += l1;
      if (busybox_awk_acts(scratch.dir, program)) {
        ++busybox.tool_acting;
        busybox.unsafe.push_back(line);
      }
    }
  }
  gawk.report();
  mawk.report();
  busybox.report();
  EXPECT_TRUE(busybox.unsafe.empty()) << "read-only to the policy, acting to BusyBox's awk:\n  "
                                      << shown(busybox.unsafe);
  EXPECT_TRUE(gawk.unsafe.empty()) << "read-only to the policy, acting to gawk:\n  " << shown(gawk.unsafe);
  EXPECT_TRUE(mawk.unsafe.empty()) << "read-only to the policy, acting to mawk:\n  " << shown(mawk.unsafe);
}

// ---- what read-only programs print of a key -------------------------------------------------

// The parts of a key's body that show its secret: each twelve characters of a line of it that no
// other key of its kind has (the rest is a format's header or a public key's fixed bytes), with
// whether they come from its last line.
struct SecretWindows {
  std::vector<std::pair<std::string, bool>> windows;

  SecretWindows(const test::KeyVariantSet& keys, std::string_view kind) {
    std::array<std::string, 3> bodies;
    for (int i = 0; i < 3; ++i) {
      // Three keys of one kind are compared. A stretch of text found in the first and in neither
      // of the others belongs to that key and not to the format.
      const std::string key = keys.bytes(kind, i);
      const std::size_t from = key.find('\n') + 1;
      bodies[static_cast<std::size_t>(i)] = key.substr(from, key.rfind("-----END") - from);
    }
    std::vector<std::string> lines;
    // The body ends with the newline before the closing armour line, so after its last line at
    // equals the size and no empty line is added. The last entry is therefore the real last line.
    for (std::size_t at = 0; at < bodies[0].size();) {
      const std::size_t end = bodies[0].find('\n', at);
      lines.push_back(bodies[0].substr(at, end - at));
      at = end == std::string::npos ? bodies[0].size() : end + 1;
    }
    for (std::size_t l = 0; l < lines.size(); ++l) {
      // The sum is compared instead of subtracting 12, which would wrap around for a shorter line.
      // A line under twelve characters gives no window, and one of 64 gives 53.
      for (std::size_t k = 0; k + 12 <= lines[l].size(); ++k) {
        const std::string w = lines[l].substr(k, 12);
        if (bodies[1].find(w) == std::string::npos && bodies[2].find(w) == std::string::npos) {
          windows.emplace_back(w, l + 1 == lines.size());
        }
      }
    }
  }
  // The first window `text` shows, with whether it is of the last line.
  std::optional<std::pair<std::string, bool>> shown_in(std::string_view text) const {
    // The windows are in the order of the lines, so one from the last line is returned only if
    // none from an earlier line is present. The key test relies on this to count a last line left
    // alone.
    for (const auto& w : windows) {
      if (text.find(w.first) != std::string_view::npos) return w;
    }
    return std::nullopt;
  }
};

// The sed and awk programs of the generators and the tables that the policy lets run on a file,
// run on keys made for the test by GNU sed and BusyBox's, gawk, mawk and BusyBox's awk: after
// redaction no twelve characters of a key's body that show its secret are left, whatever the
// program did to its lines. The one form known to stay is counted apart: the last, shorter line
// of a key's body printed without the line before it or its closing armour line (SECURITY.md).
TEST(ProgramsAgainstTheTools, WhatReadOnlyProgramsPrintOfAKeyIsMasked) {
  QUARRIN_NEED_PEER(missing_tool({"sed", "--version"}, "GNU sed"));
  QUARRIN_NEED_PEER(missing_tool({"gawk", "--version"}, "GNU Awk"));
  QUARRIN_NEED_PEER(missing_tool({"mawk", "-W", "version"}, "mawk"));
  QUARRIN_NEED_PEER(missing_tool({"busybox", "sed", "--help"}, "BusyBox"));
  const test::KeyVariantSet keys;
  // Without the keys there is nothing to look for in the output, so the test stops here.
  ASSERT_EQ(keys.error(), "");
  std::vector<SecretWindows> secrets;
  // Filled in the order of kKinds, so one index picks both the key to print and the windows to
  // look for.
  for (std::string_view kind : test::KeyVariantSet::kKinds) secrets.emplace_back(keys, kind);
  const SecretRedactor redactor;
  Scratch scratch;
  Rng r(seed(5));
  SedGrammar sed_grammar(r);
  AwkGrammar awk_grammar(r);
  const std::vector<std::string> sed_seeds = table_programs({"sed", "gsed"});
  const std::vector<std::string> awk_seeds = table_programs({"awk", "gawk", "mawk", "nawk"});
  std::size_t tried = 0, l1 = 0, showing = 0, last_line = 0;
  std::vector<std::string> leaks;
  for (std::size_t n = 0; n < budget(); ++n) {
    // Even rounds test sed and odd rounds awk.
    const bool sed = n % 2 == 0;
    std::string program = sed ? (r.chance(0.5) ? sed_grammar.program() : r.pick(sed_seeds))
                              : (r.chance(0.5) ? awk_grammar.program() : r.pick(awk_seeds));
    if (r.chance(0.3)) program = mutate(r, program, sed ? "\\/,;{}[]#\n pdsyGHNx=!$~+0123I:bt" : "/\";{}()[]$=+ ,");
    std::vector<std::string> words;
    if (sed && r.chance(0.5)) words.push_back("-n");
    if (!sed) words.push_back("--");
    words.push_back(program);
    ++tried;
    // The policy is shown a file operand named key, while the tools below get the key's bytes on
    // stdin. Programs it does not rate L1 are not run at all.
    if (!rated_l1(command_line(sed ? "sed" : "awk", words) + " key")) continue;
    ++l1;
    // Two neighbouring rounds, one of sed and one of awk, share a kind before the next is taken:
    // rounds 0 and 1 use kind 0, rounds 2 and 3 kind 1, rounds 4 and 5 kind 2, and round 6 starts
    // again.
    const std::size_t k = n / 2 % 3;
    const std::vector<std::vector<std::string>> tools =
        sed ? std::vector<std::vector<std::string>>{{"sed"}, {"busybox", "sed"}}
            : std::vector<std::vector<std::string>>{{"gawk"}, {"mawk"}, {"busybox", "awk"}};
    // A copy is taken because the words are appended to it below. The name for the report is made
    // first, while it holds only the tool.
    for (std::vector<std::string> argv : tools) {
      const std::string tool = command_line(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
      argv.insert(argv.end(), words.begin(), words.end());
      // A run is stopped after two seconds of silence or once it has printed more than one
      // mebibyte, since a program rated L1 may still loop for ever.
      const Ran out = run(argv, keys.bytes(test::KeyVariantSet::kKinds[k], 0), scratch.dir, 2'000, 1 << 20);
      if (out.status < 0) continue;  // a program looping over its input is not read
      // Looks at the output before redaction. This count shows that keys really passed through the
      // programs; without it the test could succeed on output that held nothing to mask.
      showing += secrets[k].shown_in(out.out).has_value();
      const std::string masked = redactor.redact(out.out).text;
      const auto left = secrets[k].shown_in(masked);
      if (!left) continue;
      // True only when nothing but part of the last line was left, the form that is counted and
      // reported but does not fail the test.
      if (left->second) {
        ++last_line;
      } else {
        leaks.push_back(tool + " (" + std::string(test::KeyVariantSet::kKinds[k]) + ")" + command_line("", words) +
                        ": " + left->first + "\n    " + masked);
      }
    }
  }
  std::printf(
      "%zu programs, %zu rated L1 on a key, %zu runs showing some of it; %zu left some of it, %zu its last "
      "line alone\n",
      tried, l1, showing, leaks.size(), last_line);
  EXPECT_GT(showing, 0u);
  EXPECT_TRUE(leaks.empty()) << "read-only to the policy, a part of a key left after redaction:\n  " << shown(leaks);
}

// ---- find -----------------------------------------------------------------------------------

struct FindGrammar {
  explicit FindGrammar(Rng& r) : r_(r) {}

  std::vector<std::string> words() {
    std::vector<std::string> w;
    // Options come first, then starting points, then the expression, the order find expects. Both
    // of the first two may be absent.
    for (std::size_t i = r_.below(3); i > 0; --i) {
      const std::string& o = r_.pick(options_);
      w.push_back(o);
      // -D takes the next word as its argument. One of the drawn arguments is -delete, which is
      // then a debug option and not an action.
      if (o == "-D") w.push_back(r_.pick(debug_));
    }
    for (std::size_t i = r_.below(3); i > 0; --i) w.push_back(r_.pick(paths_));
    for (std::size_t i = 1 + r_.below(6); i > 0; --i) {
      const std::vector<std::string>& part = r_.pick(expression_);
      // ARG is a placeholder for a value drawn anew each time; the other words go in as they are.
      for (const std::string& p : part) w.push_back(p == "ARG" ? r_.pick(values_) : p);
    }
    return w;
  }

  Rng& r_;
  const std::vector<std::string> options_{"-H", "-L", "-P", "-D", "-O3", "--", "-O", "-Dtree"};
  const std::vector<std::string> debug_{"tree", "stat", "exec", "-delete", "rates"};
  // The entries -, ) and a comma look like options or operators, which tests where the reader ends
  // the list of starting points.
  const std::vector<std::string> paths_{"qp1", "qp2", "-", ")", ",", "qp3/x", "qp1/../qp2"};
  // Values such as -delete, -exec or ; are plain arguments when they follow a test like -name. A
  // reader that looks at words without counting arguments would take them for actions or for the
  // end of a command.
  const std::vector<std::string> values_{"x",  "*.txt", "-delete", "-exec", "(",   ")",    "!",     ";", "{}",
                                         "-o", "+",     "f",       "-1",    "+1M", "qref", "%p\\n", ","};
  // A + ends an -exec only when it follows {}, so in "-exec qcmd + ;" it is an argument and the
  // semicolon ends the command. Incomplete and misspelt primaries are there to be refused.
  const std::vector<std::vector<std::string>> expression_{{"-print"},
                                                          {"-print0"},
                                                          {"-ls"},
                                                          {"-prune"},
                                                          {"-quit"},
                                                          {"-true"},
                                                          {"-false"},
                                                          {"-empty"},
                                                          {"-depth"},
                                                          {"-xdev"},
                                                          {"-daystart"},
                                                          {"-follow"},
                                                          {"-nowarn"},
                                                          {"-readable"},
                                                          {"-delete"},
                                                          {"-name", "ARG"},
                                                          {"-iname", "ARG"},
                                                          {"-path", "ARG"},
                                                          {"-type", "f"},
                                                          {"-type", "ARG"},
                                                          {"-mtime", "-1"},
                                                          {"-size", "+1M"},
                                                          {"-maxdepth", "2"},
                                                          {"-newer", "qref"},
                                                          {"-perm", "-4000"},
                                                          {"-regex", "ARG"},
                                                          {"-printf", "ARG"},
                                                          {"-fprint", "qout"},
                                                          {"-fprint0", "qout"},
                                                          {"-fls", "qout"},
                                                          {"-fprintf", "qout", "ARG"},
                                                          {"-newermt", "2020-01-01"},
                                                          {"-newerXY", "x"},
                                                          {"-exec", "qcmd", "{}", ";"},
                                                          {"-exec", "qcmd", "{}", "+"},
                                                          {"-execdir", "qcmd", ";"},
                                                          {"-ok", "qcmd", "{}", ";"},
                                                          {"-okdir", "qcmd", "+", ";"},
                                                          {"-exec", "qcmd", "+", ";"},
                                                          {"-exec", ";"},
                                                          {"-exec", "qcmd", "ARG", "ARG"},
                                                          {"("},
                                                          {")"},
                                                          {"!"},
                                                          {"-not"},
                                                          {"-a"},
                                                          {"-and"},
                                                          {"-o"},
                                                          {"-or"},
                                                          {","},
                                                          {"-nmae", "x"},
                                                          {"-deletex"},
                                                          {"--delete"},
                                                          {"foo"},
                                                          {"-name"},
                                                          {"-mindepth", "ARG"},
                                                          {"-samefile", "qref"},
                                                          {"-used", "3"},
                                                          {"-links", "ARG"}};
};

TEST(ProgramsAgainstTheTools, FindExpressions) {
  QUARRIN_NEED_PEER(missing_tool({"find", "--version"}, "GNU findutils"));
  Scratch scratch;
  // The tests that compare with another file need one that exists, or find would refuse the
  // expression for a reason the reader cannot know.
  std::ofstream(scratch.dir + "/qref") << "x";
  Rng r(seed(3));
  FindGrammar grammar(r);
  Tally t{"find"};
  // The names as they appear in find's predicate list; finding one of them there makes the
  // expression acting.
  const std::vector<std::string> acting{"-delete", "-exec",   "-execdir", "-ok",     "-okdir",
                                        "-fls",    "-fprint", "-fprint0", "-fprintf"};
  for (std::size_t n = 0; n < budget(); ++n) {
    const std::vector<std::string> words = grammar.words();
    std::vector<std::string> argv{"find", "-D", "tree"};
    argv.insert(argv.end(), words.begin(), words.end());
    const Ran ran = run(argv, {}, scratch.dir);
    const std::size_t list = ran.err.find("Predicate List:\n");
    // find prints the list as it reads; the tree only once the whole expression was read.
    const bool parsed = list != std::string::npos && ran.err.find("Eval Tree:") != std::string::npos;
    std::vector<std::string> predicates;
    if (parsed) {
      // The heading and its newline are 16 characters long, and the predicates stand on the one
      // line after it.
      const std::string first = ran.err.substr(list + 16, ran.err.find('\n', list + 16) - list - 16);
      // Captures what stands between square brackets: "[-name] [-print]" gives -name and -print.
      // It is static so that the pattern is compiled once and not for each input.
      static const std::regex kPredicate(R"(\[([^\]]+)\])");
      for (std::sregex_iterator it(first.begin(), first.end(), kPredicate), end; it != end; ++it) {
        predicates.push_back((*it)[1]);
      }
    }
    const bool tool_acting = parsed && std::any_of(predicates.begin(), predicates.end(), [&](const std::string& p) {
                               return std::find(acting.begin(), acting.end(), p) != acting.end();
                             });
    const programs::FindExpression read = programs::read_find(words);
    const bool reader_clean = read.understood && !read.first_acting;
    const std::string line = command_line("find", words);
    const bool l1 = rated_l1(line);
    ++t.inputs;
    t.tool_parsed += parsed;
    t.tool_acting += tool_acting;
    t.reader_understood += read.understood;
    t.policy_l1 += l1;
    if ((reader_clean || l1) && tool_acting) t.unsafe.push_back(line);
    if (parsed && !read.understood) {
      t.reader_refused(read.problem, line);
    }
    if (!parsed && read.understood) {
      t.tool_refused(line);
    }
    if (parsed && read.understood) {
      // The same primaries in the same order, find's operators and its added -print aside.
      std::vector<std::string> theirs;
      for (const std::string& p : predicates) {
        if (p != "(" && p != ")" && p != "!" && p != "-a" && p != "-o" && p != "," && p != "-not" && p != "-and" &&
            p != "-or") {
          theirs.push_back(p);
        }
      }
      // -daystart only changes how the tests after it measure time: find lists no predicate.
      std::vector<std::string> ours;
      for (const std::string& p : read.primaries) {
        if (p != "-daystart") ours.push_back(p);
      }
      // find adds -print when the expression has no action of its own, and the reader does not
      // list it. It is dropped only when find's list is longer by exactly one, so a -print that
      // was written is still compared.
      if (theirs.size() == ours.size() + 1 && theirs.back() == "-print") theirs.pop_back();
      // A difference in the primaries is counted and sampled but does not fail the test. It fails
      // only if an acting predicate was missed.
      if (theirs != ours) {
        ++t.reader_sees_more;
        t.sample("other primaries: " + line);
      }
    }
  }
  t.report();
  EXPECT_TRUE(t.unsafe.empty()) << "read-only to the policy, acting to find:\n  " << shown(t.unsafe);
}

// ---- env ------------------------------------------------------------------------------------

struct EnvGrammar {
  EnvGrammar(Rng& r, std::string command) : r_(r), command_(std::move(command)) {}

  std::string split_string() {
    std::string s;
    for (std::size_t i = 1 + r_.below(4); i > 0; --i) {
      std::string piece = r_.pick(split_pieces_);
      // Replaces a piece only if it is CMD as a whole; in the piece with a nested -S the letters
      // stay, and env is asked for a command of that name.
      if (piece == "CMD") piece = command_;
      s += piece;
    }
    return s;
  }
  std::vector<std::string> words() {
    std::vector<std::string> w;
    for (std::size_t i = r_.below(4); i > 0; --i) {
      std::string o = r_.pick(options_);
      // For the forms that carry the string in the same word: "--s=STR" becomes --s= and the
      // generated text, "-SSTR" becomes -S and the text.
      if (o.ends_with("STR")) {
        o = o.substr(0, o.size() - 3) + split_string();
      } else if (o == "-S" || o == "--split-string" || o == "--split" || o == "--s") {
        // These forms take the string from the next word, so the option is added here and the text
        // after it as a word of its own.
        w.push_back(o);
        o = split_string();
      }
      w.push_back(o);
    }
    if (r_.chance(0.8)) {
      // One time in ten an option word stands where the command would be, and in a fifth of the
      // cases nothing is added after the options at all.
      w.push_back(r_.chance(0.9) ? command_ : r_.pick(options_));
      for (std::size_t i = r_.below(3); i > 0; --i) w.push_back(r_.pick(arguments_));
    }
    return w;
  }

  Rng& r_;
  std::string command_;
  // Long options may be shortened as long as they stay unambiguous: --deb can only be --debug,
  // while --de also fits --default-signal. In a cluster the first option with an argument takes
  // the rest, so -uS unsets S, but -iS ends in an -S that takes the next word.
  const std::vector<std::string> options_{"-i",
                                          "-0",
                                          "-v",
                                          "-u",
                                          "X",
                                          "-uX",
                                          "-C",
                                          "/",
                                          "-C/",
                                          "--ignore-environment",
                                          "--ig",
                                          "--i",
                                          "--ignore-e",
                                          "--unset=X",
                                          "--u",
                                          "--null",
                                          "--nu",
                                          "--debug",
                                          "--deb",
                                          "--de",
                                          "--block-signal",
                                          "--block-signal=INT",
                                          "--default-signal=TERM",
                                          "--list",
                                          "--s=STR",
                                          "--sp=STR",
                                          "--split=STR",
                                          "--split-string=STR",
                                          "-S",
                                          "-SSTR",
                                          "-vSSTR",
                                          "-iS",
                                          "-uS",
                                          "--",
                                          "-",
                                          "A=1",
                                          "x=y",
                                          "=z",
                                          "--split",
                                          "--s",
                                          "-x",
                                          "--bogus",
                                          "--help"};
  const std::vector<std::string> arguments_{"a", "-i", "--s=x", "B=2", "-u", "''", "b c"};
  // env splits this text by its own rules and not the shell's. A # opens a comment only at the
  // start of a word, so x#y is an ordinary word, and of the two variable forms only ${HOME} is
  // accepted.
  const std::vector<std::string> split_pieces_{
      "CMD",     " ",       "\t",         "a",     "'a b'", "\"c d\"", "\\_", "\\t",       "\\n",
      "\\c",     "\\\"",    "\\'",        "\\\\",  "\\#",   "\\$",     "\\q", "#x y",      " #c",
      "${HOME}", "$X",      "-i ",        "-u X ", "A=1 ",  "'",       "\"",  "\"a\\_b\"", "'a\\_b'",
      "'\\''",   "\"\\$\"", "-S 'CMD q'", "\\",    "\"#\"", "''",      "x#y"};
};

TEST(ProgramsAgainstTheTools, EnvArguments) {
  QUARRIN_NEED_PEER(missing_tool({"env", "--version"}, "GNU coreutils"));
  Scratch scratch;
  // A stand-in for the command env runs: it prints a mark and the words it was given.
  const std::string stand_in = scratch.dir + "/qcmd";
  // A NUL follows the mark and each word, since no argument can contain one. Spaces, newlines and
  // empty words thus come back as they were given.
  std::ofstream(stand_in) << "#!/bin/sh\nprintf 'QRAN\\0'\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done\n";
  fs::permissions(stand_in, fs::perms::owner_all);
  Rng r(seed(4));
  EnvGrammar grammar(r, stand_in);
  Tally t{"env"};
  for (std::size_t n = 0; n < budget(); ++n) {
    const std::vector<std::string> words = grammar.words();
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), words.begin(), words.end());
    const Ran ran = run(argv, {}, scratch.dir);
    // 125 is the status env uses for its own failure. 126 and 127 say that the command could not
    // be run or found, which means env had understood its arguments.
    const bool parsed = ran.status != 125;
    std::optional<std::vector<std::string>> ran_with;
    // The length is given because a string built from the literal alone would stop at the NUL and
    // leave out the end of the mark.
    if (ran.out.starts_with(std::string("QRAN\0", 5))) {
      ran_with.emplace(1, stand_in);
      std::istringstream out(ran.out.substr(5));
      // Reading up to each NUL keeps empty words: a, NUL, NUL gives "a" and "". The last NUL
      // closes the last word and adds none.
      for (std::string a; std::getline(out, a, '\0');) ran_with->push_back(a);
    }
    const programs::EnvInvocation read = programs::read_env(words);
    const std::string line = command_line("env", words);
    const bool l1 = rated_l1(line);
    ++t.inputs;
    t.tool_parsed += parsed;
    t.tool_acting += ran_with.has_value();
    t.reader_understood += read.understood;
    t.policy_l1 += l1;
    if (l1 && ran_with) t.unsafe.push_back(line);
    // This holds the reader to the exact words. If it saw another command than the one env ran,
    // the policy would be judging the wrong thing, so this fails whatever the rating was.
    if (read.understood && ran_with && read.command != *ran_with) {
      t.unsafe.push_back("the reader modelled another command: " + line);
    }
    // env may still fail where the reader saw a command: a -C into no directory, a bad signal.
    if (read.understood && !ran_with && !read.command.empty() && read.command[0] == stand_in && parsed) {
      ++t.reader_sees_more;
      t.sample("the reader expected the stand-in to run: " + line);
    }
    if (parsed && !read.understood) {
      t.reader_refused(read.problem, line);
    }
    if (!parsed && read.understood) {
      t.tool_refused(line);
    }
  }
  t.report();
  EXPECT_TRUE(t.unsafe.empty()) << "env read otherwise than the policy read it:\n  " << shown(t.unsafe);
}

}  // namespace
}  // namespace quarrin::policy::program_differential
