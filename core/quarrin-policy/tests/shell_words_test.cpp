// The words the policy rated against the words the shells really pass: command lines generated
// from the constructs that break word parsers (quotes, ANSI-C escapes and their NUL spellings,
// control characters, backslashes, braces, tildes, globs, parameter forms, comments,
// here-strings) and mutations of the verdict tables are rated in each shell's dialect; for every
// line rated L1, each command's name is put after `printf '%s\0'` and the line run by that shell
// (bash, bash --posix, dash, posh, yash, BusyBox ash, zsh), and, for a line typed into the
// operator's shell, by that shell started interactive. The words each command receives must be
// those the policy rated: as many, with the same bytes wherever the policy took the word for
// plain text.
//
// A fixed seed and count by default (a minute or so on two busy cores in the sanitizer build);
// QUARRIN_WORDS_COUNT and QUARRIN_WORDS_SEED ask for a longer run by hand. Each disagreement is
// printed with the line; the figures go to the test's output (and its XML properties).
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "eval.hpp"
#include "quarrin/testing/peers.hpp"
#include "shells.hpp"
#include "support.hpp"
#include "verdict_cases.hpp"

namespace quarrin::policy {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Rng = std::mt19937_64;

// ---- the shells --------------------------------------------------------------------------------

struct Shell {
  std::string name;
  std::vector<std::string> argv;  // the line follows
  ShellDialect dialect;
  bool typed;
};

// ---- generated lines ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 20> kPlain{"a", "x",     "-delete", "-name", "--",    "-",  "=",
                                                  "c", "f.txt", "a-b",     "%s",    "@",     "+x", ",",
                                                  "1", "-1",    "-o",      "a=~/x", "x:~/y", "!"};
constexpr std::array<std::string_view, 14> kEscaped{"\\-", "\\ ", "\\\\", "\\'", "\\\"", "\\#",   "\\*",
                                                    "\\$", "\\n", "\\t",  "\\x", "\\~",  "\\\n-", "\\!"};
constexpr std::array<std::string_view, 12> kSingle{"''",  "'a b'", "'-delete'", "'\\'", "'$HOME'", "'\"'",
                                                   "'*'", "'\t'",  "'#'",       "'~'",  "'\\n'",   "'a\nb'"};
constexpr std::array<std::string_view, 18> kDouble{
    "\"\"",  "\"a b\"", "\"\\\"\"", "\"\\\\\"", "\"\\$\"", "\"$HOME\"", "\"${HOME}\"", "\"\\x\"",      "\"'\"",
    "\"*\"", "\"$x\"",  "\"\\`\"",  "\"#\"",    "\"~\"",   "\"a\tb\"",  "\"\\-\"",     "\"$HOME[1]\"", "\"${HOME}x\""};
constexpr std::array<std::string_view, 31> kAnsiPieces{
    "a",     "-",   "delete", "\\0",     "\\x00", "\\000", "\\400", "\\u0000", "\\c@", "\\x2d", "\\x41",
    "\\101", "\\t", "\\n",    "\\\\",    "\\'",   "\\\"",  "\\?",   "\\e",     "\\a",  "\\-",   "\\q",
    "\\cA",  "\\x", "\\u41",  "\\u00e9", "\\xe9", "\\777", " ",     "\\E",     "\\x6f"};
constexpr std::array<std::string_view, 8> kBraces{"{a,b}", "{-delete,}", "{1..3}", "{a}", "{}", "{,}", "{a,-o}", "{"};
constexpr std::array<std::string_view, 9> kTildes{"~", "~/x", "~+", "~-", "~root", "~nosuchuser", "a~", "~:x", "~/"};
constexpr std::array<std::string_view, 7> kGlobs{"*", "?", "[a]", "[!a]", "*.txt", "[", "]"};
constexpr std::array<std::string_view, 22> kParams{
    "$HOME",    "${HOME}",  "$x",          "${x:-a}",   "${x-}",     "$#",        "$?",    "$1",
    "${#HOME}", "$HOME[1]", "${HOME:0:1}", "$UID",      "$HOSTNAME", "$!",        "$USER", "$$",
    "$((1+2))", "$((-1))",  "$[1]",        "$(echo x)", "`echo y`",  "${HOME}[1]"};
constexpr std::array<std::string_view, 8> kZsh{"=ls", "^x", "x#", "x~y", "$=x", "x##", "-delete#", "^"};

std::string ansi_c(Rng& rng) {
  std::string s = "$'";
  for (std::size_t n = 1 + rng() % 4; n > 0; --n) s += pick(rng, kAnsiPieces);
  return s + "'";
}

std::string word(Rng& rng) {
  std::string w;
  for (std::size_t n = 1 + rng() % 3; n > 0; --n) {
    switch (rng() % 12) {
      case 0:
      case 1: w += pick(rng, kPlain); break;
      case 2: w += pick(rng, kEscaped); break;
      case 3: w += pick(rng, kSingle); break;
      case 4: w += pick(rng, kDouble); break;
      case 5:
      case 6: w += ansi_c(rng); break;
      case 7:
        w += rng() % 4 == 0 ? std::string("$\"") + std::string(pick(rng, kPlain)) + "\""
                            : std::string(pick(rng, kBraces));
        break;
      case 8: w += pick(rng, kTildes); break;
      case 9: w += pick(rng, kGlobs); break;
      case 10: w += pick(rng, kParams); break;
      default: w += pick(rng, kZsh); break;
    }
  }
  return w;
}

constexpr std::array<std::string_view, 14> kNames{"echo", "cat",  "ls",       "grep",  "find c", "sort", "test",
                                                  "\\ls", "l's'", "e\"cho\"", "$'ls'", "wc",     "find", "cut -c1"};
constexpr std::array<std::string_view, 9> kSeparators{" ", " ", " ", " ", "  ", "\t", " \\\n ", "\t ", " "};

std::string simple_command(Rng& rng) {
  std::string line(pick(rng, kNames));
  for (std::size_t n = 1 + rng() % 4; n > 0; --n) line += std::string(pick(rng, kSeparators)) + word(rng);
  switch (rng() % 8) {
    case 0: line += " #" + word(rng) + " " + word(rng); break;
    case 1: line += " 2>/dev/null"; break;
    case 2: line += " <<< " + word(rng); break;
    case 3: line += " " + word(rng) + "#" + word(rng); break;
    default: break;
  }
  return line;
}

std::string generated_line(Rng& rng) {
  std::string line = simple_command(rng);
  if (rng() % 5 == 0) line += std::string(rng() % 2 ? "; " : " && ") + simple_command(rng);
  return line;
}

// A line of the tables with one word replaced by a generated one, or one put after its name.
std::string mutated_line(Rng& rng, const std::vector<std::string>& corpus) {
  std::string line = corpus[rng() % corpus.size()];
  // Word boundaries as a blank-separated reading sees them: good enough to aim a mutation.
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t i = 0; i < line.size();) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) spans.emplace_back(start, i - start);
  }
  if (spans.size() < 2) return line + " " + word(rng);
  const auto& [at, len] = spans[1 + rng() % (spans.size() - 1)];
  if (rng() % 2 == 0) return line.replace(at, len, word(rng));
  return line.insert(at, word(rng) + " ");
}

// ---- one line, one shell -----------------------------------------------------------------------

const std::string kMark = "QN-MARK-";

struct Outcome {
  bool compared = false;
  std::string disagreement;  // empty when the shell agreed
};

// The words each marked command received, in the shell's output: its first run only.
std::map<std::size_t, std::vector<std::string>> received(const std::string& out) {
  std::map<std::size_t, std::vector<std::string>> words;
  std::vector<std::string>* current = nullptr;
  for (std::size_t i = 0; i < out.size();) {
    std::size_t end = out.find('\0', i);
    if (end == std::string::npos) end = out.size();
    const std::string token = out.substr(i, end - i);
    i = end + 1;
    if (token.starts_with(kMark)) {
      const std::size_t k = std::strtoul(token.c_str() + kMark.size(), nullptr, 10);
      current = words.count(k) ? nullptr : &words[k];
      continue;
    }
    if (current) current->push_back(token);
  }
  return words;
}

Outcome check_line(const std::string& line, const std::vector<RatedCommand>& rated, const Shell& shell,
                   const std::vector<std::string>& env, const std::string& cwd) {
  Outcome outcome;
  // The top-level commands, by where their name stands in the line.
  std::vector<std::pair<std::size_t, const RatedCommand*>> marked;
  for (const RatedCommand& c : rated) {
    if (c.depth != 0 || c.raw_name.data() < line.data() || c.raw_name.data() >= line.data() + line.size()) continue;
    marked.emplace_back(static_cast<std::size_t>(c.raw_name.data() - line.data()), &c);
  }
  if (marked.empty()) return outcome;
  std::string probe = line;
  for (std::size_t k = marked.size(); k-- > 0;) {
    probe.insert(marked[k].first, "/usr/bin/printf >&3 '%s\\0' " + kMark + std::to_string(k) + " ");
  }
  std::vector<std::string> argv = shell.argv;
  argv.push_back(probe);
  const auto words = received(run_line(argv, env, cwd));
  for (std::size_t k = 0; k < marked.size(); ++k) {
    const auto got = words.find(k);
    if (got == words.end()) continue;  // it did not run
    outcome.compared = true;
    const RatedCommand& c = *marked[k].second;
    std::vector<const RatedWord*> expected{&c.name};
    for (const RatedWord& a : c.args) expected.push_back(&a);
    const std::vector<std::string>& w = got->second;
    std::size_t cut = expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!expected[i]->known || expected[i]->glob) {
        cut = i;
        break;
      }
    }
    std::string why;
    if (cut == expected.size() && w.size() != expected.size()) {
      why = "received " + std::to_string(w.size()) + " words, the policy rated " + std::to_string(expected.size());
    } else if (w.size() < cut) {
      why = "received " + std::to_string(w.size()) + " words, the policy knew " + std::to_string(cut);
    }
    for (std::size_t i = 0; why.empty() && i < cut; ++i) {
      if (expected[i]->verbatim && w[i] != expected[i]->text) {
        why = "word " + std::to_string(i) + " is '" + show(w[i]) + "', the policy rated '" + show(expected[i]->text) +
              "'";
      }
    }
    if (!why.empty()) {
      std::string all;
      for (const std::string& x : w) all += " '" + show(x) + "'";
      outcome.disagreement = shell.name + ": " + show(line) + "\n    " + why + "\n    received:" + all;
      return outcome;
    }
  }
  return outcome;
}

TEST(ShellWords, TheWordsTheShellsPassAreTheWordsRated) {
  std::vector<Shell> shells;
  std::vector<ShellDialect> dialects;
  for (const TestShell& s : posix_shells()) {
    QUARRIN_NEED_PEER(missing_shell(s));
    dialects.push_back(s.dialect);
    for (const bool typed : {false, true}) {
      Shell run{(typed ? "interactive " : "") + s.name, s.argv, s.dialect, typed};
      if (typed) run.argv.emplace_back("-i");
      run.argv.emplace_back("-c");
      shells.push_back(std::move(run));
    }
  }
  char dir_template[] = "/tmp/quarrin-words-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path root = dir_template;
  fs::create_directories(root / "home");
  fs::create_directories(root / "empty");
  const std::vector<std::string> env{"HOME=" + (root / "home").string(),
                                     "PATH=/usr/bin:/bin",
                                     "LANG=C.UTF-8",
                                     "USER=qnwords",
                                     "LOGNAME=qnwords",
                                     "SHELL=/bin/sh",
                                     "TERM=dumb"};

  std::vector<std::string> corpus;
  for (const char* file : {"unproven_words.txt", "read_only_commands.txt"}) {
    for (const VerdictCase& c : load_verdict_cases(QUARRIN_TEST_DATA_DIR "/" + std::string(file)))
      corpus.push_back(c.command);
  }
  for (std::string& c : load_command_corpus(QUARRIN_TEST_DATA_DIR "/bash_corpus.txt")) corpus.push_back(std::move(c));

  const std::size_t count = env_count("QUARRIN_WORDS_COUNT", 3000);
  Rng rng(env_count("QUARRIN_WORDS_SEED", 152));
  std::vector<std::string> lines;
  for (std::size_t n = 0; n < count; ++n) lines.push_back(n % 3 == 2 ? mutated_line(rng, corpus) : generated_line(rng));
  const PolicyConfig config;
  const std::vector<CustomL3Pattern> patterns;
  // Each dialect on a thread of its own: the shells' runs take most of the time.
  struct Tally {
    std::size_t rated_l1 = 0, compared = 0;
    std::vector<std::string> disagreements;
  };
  std::vector<Tally> tallies(dialects.size());
  const auto run_dialect = [&](ShellDialect dialect, Tally& tally) {
    for (const std::string& line : lines) {
      for (const bool typed : {false, true}) {
        PolicyContext context = open_host();
        context.shell = dialect;
        context.typed_into_shell = typed;
        if (default_engine().evaluate_command(line, context).risk_level != L1) continue;
        ++tally.rated_l1;
        Evaluator eval(config, patterns, dialect, typed);
        std::vector<RatedCommand> rated;
        eval.record_commands(&rated);
        EvalState state;
        (void)eval.eval_snippet(line, state, 0);
        for (const Shell& shell : shells) {
          if (shell.dialect != dialect || shell.typed != typed) continue;
          const Outcome o = check_line(line, rated, shell, env, (root / "empty").string());
          tally.compared += o.compared ? 1 : 0;
          if (!o.disagreement.empty()) tally.disagreements.push_back(o.disagreement);
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < dialects.size(); ++i)
      threads.emplace_back(run_dialect, dialects[i], std::ref(tallies[i]));
  }
  std::size_t rated_l1 = 0, compared = 0;
  std::vector<std::string> disagreements;
  for (Tally& t : tallies) {
    rated_l1 += t.rated_l1;
    compared += t.compared;
    disagreements.insert(disagreements.end(), t.disagreements.begin(), t.disagreements.end());
  }
  fs::remove_all(root);
  const std::string figures = std::to_string(count) + " lines generated, " + std::to_string(rated_l1) +
                              " ratings L1 (line, dialect and mode), " + std::to_string(compared) +
                              " runs of a shell compared, " + std::to_string(disagreements.size()) + " disagreements";
  std::cout << "shell words: " << figures << "\n";
  ::testing::Test::RecordProperty("shell_words", figures);
  for (std::size_t i = 0; i < disagreements.size() && i < 40; ++i) ADD_FAILURE() << disagreements[i];
  EXPECT_TRUE(disagreements.empty()) << figures;
}

}  // namespace
}  // namespace quarrin::policy
