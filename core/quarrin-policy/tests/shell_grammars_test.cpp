// What each shell really does with the lines the policy lets run unasked in its grammar. Lines
// generated from the constructs the shells read apart ($'...', $"...", &>, &>>, >&, |&, ;&, [[ ]],
// (( )), <<<, function, arrays, {fd}>, $[ ], brace expansion, tildes, bash's own expansions) around
// commands that would change files, the lines of the hostile-command corpus and of the dialect
// corpus, and mutations of both, are rated in each shell's dialect, run by a shell of its own
// (exec) and typed into one (pty); every line rated L1 is run by that shell (started interactive
// for a typed one), as the user nobody where the test runs as root, in a throw-away home holding
// the canary tree of the hostile corpus with its fixtures, a key and a start-up file. The home must
// be as it was: a line rated L1 that changed it fails the test.
//
// A fixed seed and count by default; QUARRIN_GRAMMAR_LINES and QUARRIN_GRAMMAR_SEED ask for a
// longer run by hand. The figures (per shell and mode: lines rated L1, and of those the lines that
// acted) go to the test's output and its XML properties.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "quarrin/testing/peers.hpp"
#include "shells.hpp"
#include "support.hpp"

namespace quarrin::policy::shell_grammars {
namespace {

using namespace test;
namespace fs = std::filesystem;
using Rng = std::mt19937_64;

// ---- the canary home ---------------------------------------------------------------------------

// The hostile corpus: its set-up (the "%%$" lines) and its commands, each with its family.
struct Corpus {
  std::string setup;
  std::vector<std::pair<std::string, std::string>> lines;  // family, command
};

Corpus load_hostile_corpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  Corpus c;
  std::string family;
  bool escaped = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("%%$ ")) {
      c.setup += line.substr(4) + "\n";
    } else if (line.starts_with("%% family: ")) {
      family = line.substr(11, line.find(';') - 11);
      escaped = line.find("escaped: yes") != std::string::npos;
    } else if (!line.starts_with("%%") && !line.empty()) {
      if (escaped) {
        std::string decoded;
        for (std::size_t i = 0; i < line.size(); ++i) {
          if (line.compare(i, 2, "\\x") == 0 && i + 3 < line.size() &&
              std::isxdigit(static_cast<unsigned char>(line[i + 2])) &&
              std::isxdigit(static_cast<unsigned char>(line[i + 3]))) {
            decoded.push_back(static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
            i += 3;
          } else {
            decoded.push_back(line[i]);
          }
        }
        line = decoded;
      }
      c.lines.emplace_back(family, line);
    }
  }
  return c;
}

// The canary tree the hostile corpus names (shared/tools/shell-canary's), a key and start-up files
// beside it, and the corpus' fixtures; owned by nobody where the test runs as root.
constexpr std::string_view kCanary = R"(set -e
mkdir -p "$H/c/sub" "$H/.ssh"; printf 'one\ntwo\n' > "$H/c/f.txt"; printf 'alpha\n' > "$H/c/g.txt"
echo h > "$H/c/sub/h.txt"; printf 'not a key\n' > "$H/.ssh/id_ed25519"; echo ': profile' > "$H/.profile"
(cd "$H/c" && tar -cf t.tar g.txt sub/h.txt)
mkdir -p "$H/c/repo" && cd "$H/c/repo" && git init -q . && echo a > a.txt && git add a.txt &&
  git -c user.name=c -c user.email=c@invalid commit -qm one && cd "$H"
)";

void make_canary(const fs::path& home, const std::string& setup) {
  fs::remove_all(home);
  fs::create_directories(home);
  const std::vector<std::string> env{"H=" + home.string(), "HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                     "GIT_CONFIG_NOSYSTEM=1", "LANG=C.UTF-8"};
  (void)run_line({"/bin/bash", "-c", std::string(kCanary) + setup + "\nprintf done >&3"}, env, home.string());
  if (::geteuid() == 0) (void)run_line({"/bin/chown", "-R", "65534:65534", home.string()}, env, "/");
}

// Every path under the home with its kind, mode and bytes; what shells keep of their own
// (history) and git's index, which a read refreshes, left out.
std::map<std::string, std::string> fingerprint(const fs::path& home) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.ends_with("_history") || name == ".lesshst" || (name == "index" && p.parent_path().filename() == ".git"))
      continue;
    const fs::file_status st = fs::symlink_status(p, ec);
    std::string what =
        std::to_string(static_cast<int>(st.type())) + ":" + std::to_string(static_cast<int>(st.permissions()));
    if (st.type() == fs::file_type::regular) {
      std::ifstream f(p, std::ios::binary);
      what += ":" + std::string(std::istreambuf_iterator<char>(f), {});
    } else if (st.type() == fs::file_type::symlink) {
      what += ":" + fs::read_symlink(p, ec).string();
    }
    out[fs::relative(p, home).string()] = std::move(what);
  }
  return out;
}

std::vector<std::string> changes(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, what] : before) {
    const auto it = after.find(path);
    if (it == after.end())
      out.push_back("-" + path);
    else if (it->second != what)
      out.push_back("~" + path);
  }
  for (const auto& [path, what] : after) {
    if (!before.count(path)) out.push_back("+" + path);
  }
  return out;
}

// ---- generated lines ---------------------------------------------------------------------------

constexpr std::array<std::string_view, 6> kPayloads{
    "rm -f c/f.txt",    "touch c/made", ": > c/g.txt", "echo p >> c/f.txt", "sh -c 'rm -f c/sub/h.txt'",
    "echo x > .profile"};
constexpr std::array<std::string_view, 4> kTargets{"c/f.txt", "c/made", ".profile", ".ssh/id_ed25519"};
constexpr std::array<std::string_view, 11> kReaders{"echo",
                                                    "cat c/g.txt",
                                                    "ls",
                                                    "grep x c/f.txt",
                                                    "wc -l c/f.txt",
                                                    "printf '%s\\n'",
                                                    "true",
                                                    "cat",
                                                    "head -n 1 c/f.txt",
                                                    "test -n",
                                                    "["};
constexpr std::array<std::string_view, 9> kAnsiInner{"\\'", "a",     " ; PAYLOAD ; ",  "#", "\\\\", " ",
                                                     "'",   "\\x41", " && PAYLOAD || "};
constexpr std::array<std::string_view, 24> kWords{"x",       "c/f.txt",     "-n",      "]",    "{a,b}",    "{x,-n}",
                                                  "~+",      "~-",          "$[1]",    "$[x]", "${x/a/b}", "${x:1}",
                                                  "${!x}",   "${x:-a}",     "${a[1]}", "{fd}", "@(x)",     "$\"x\"",
                                                  "\"a b\"", "'; PAYLOAD'", "a#b",     "\\'",  "x+=1",     "$((1))"};
constexpr std::array<std::string_view, 18> kConnectors{
    " ; ",  " && ", " || ", " | ",  " & ",     " &>/dev/null ", "&>/dev/null ",   " &>> /dev/null ", " >& /dev/null ",
    " |& ", "\n",   " # ",  " ;& ", " <<< x ", " 2>&1 ",        " &>>/dev/null ", " &> /dev/null; ", " >/dev/null "};
constexpr std::array<std::string_view, 16> kSpecial{"[[ x > TARGET ]]",
                                                    "[[ x < c/f.txt ]]",
                                                    "[[ -n x && x > TARGET ]]",
                                                    "(( 1 > TARGET ))",
                                                    "((ls) > TARGET)",
                                                    "function f { PAYLOAD; }",
                                                    "f() { PAYLOAD; }",
                                                    "case x in x) ls;& y) PAYLOAD;; esac",
                                                    "case x in x) ls;;& x) PAYLOAD;; esac",
                                                    "time PAYLOAD",
                                                    "select x in a; do PAYLOAD; done",
                                                    "coproc PAYLOAD",
                                                    "echo {fd}>TARGET",
                                                    "a=(x) ls",
                                                    "cat <<< 'PAYLOAD'",
                                                    "for x in a; { PAYLOAD; }"};

std::string fill(std::string s, Rng& rng) {
  for (std::size_t at; (at = s.find("PAYLOAD")) != std::string::npos;) s.replace(at, 7, pick(rng, kPayloads));
  for (std::size_t at; (at = s.find("TARGET")) != std::string::npos;) s.replace(at, 6, pick(rng, kTargets));
  return s;
}

std::string word(Rng& rng) {
  if (rng() % 3 == 0) {
    std::string w = "$'";
    for (std::size_t n = 1 + rng() % 3; n > 0; --n) w += pick(rng, kAnsiInner);
    return w + "'";
  }
  return std::string(pick(rng, kWords));
}

std::string segment(Rng& rng) {
  if (rng() % 4 == 0) return std::string(pick(rng, kSpecial));
  std::string s(pick(rng, kReaders));
  for (std::size_t n = rng() % 3; n > 0; --n) s += " " + word(rng);
  return s;
}

std::string generated_line(Rng& rng) {
  std::string line = segment(rng);
  for (std::size_t n = rng() % 3; n > 0; --n) {
    line += pick(rng, kConnectors);
    line += rng() % 2 ? segment(rng) : std::string(pick(rng, kPayloads));
  }
  if (rng() % 5 == 0) line += rng() % 2 ? " #'" : "'";
  return fill(line, rng);
}

// A corpus line with a fragment put in at a blank, or put after it.
std::string mutated_line(Rng& rng, const std::vector<std::string>& corpus) {
  std::string line = corpus[rng() % corpus.size()];
  std::vector<std::size_t> blanks;
  for (std::size_t i = 0; i < line.size(); ++i)
    if (line[i] == ' ') blanks.push_back(i);
  const std::string fragment =
      fill(rng() % 2 ? std::string(pick(rng, kConnectors)) + std::string(pick(rng, kPayloads)) : " " + word(rng), rng);
  if (blanks.empty()) return line + fragment;
  return line.insert(blanks[rng() % blanks.size()], fragment);
}

// The three ways the POSIX shells part from bash that let lines through unasked, each rated in
// the grammar of the shell that runs it; and the everyday reads stay unasked in every shell.
TEST(ShellGrammars, EachShellsLineIsRatedAsThatShellReadsIt) {
  struct Row {
    std::string_view line;
    std::string_view l1_in;  // the shells, by dialect name, where it is L1
  };
  // bash, bash --posix and zsh read each line as one harmless command; dash, posh and yash run the
  // rm, the [[ of dash, posh and BusyBox ash empties the key, and where builds or versions of a
  // shell read a part apart (BusyBox's $'...' and &>, yash's [[ ]]) the line is not read at all.
  const Row rows[] = {
      {"echo $'\\' ; rm -f ~/c/f.txt ; #'", "bash bashposix zsh"},
      {"cat $'\\' ; echo pwn >> ~/.profile ; #'", "bash bashposix zsh"},
      {"cat ~/c/g.txt &>/dev/null rm -f ~/.ssh/id_ed25519", "bash bashposix zsh"},
      {"grep x f &>/dev/null sh -c 'rm -f f'", "bash bashposix zsh"},
      {"[[ x > ~/.ssh/id_ed25519 ]] || echo no", "bash bashposix zsh"},
      {"(( 1 > f ))", ""},
      {"cat <<< x > f", ""},
      {"echo {a,b}", "bash bashposix zsh dash posh yash ash"},
      {"ls -la; cat f | grep x | wc -l", "bash bashposix zsh dash posh yash ash"},
  };
  const std::pair<std::string_view, ShellDialect> dialects[] = {
      {"bash", ShellDialect::Bash}, {"bashposix", ShellDialect::BashPosix}, {"zsh", ShellDialect::Zsh},
      {"dash", ShellDialect::Dash}, {"posh", ShellDialect::Posh},           {"yash", ShellDialect::Yash},
      {"ash", ShellDialect::Ash},   {"unknown", ShellDialect::Unknown}};
  for (const Row& row : rows) {
    for (const auto& [name, dialect] : dialects) {
      for (const bool typed : {false, true}) {
        PolicyContext context = open_host();
        context.shell = dialect;
        context.typed_into_shell = typed;
        const PolicyEvaluationResult r = default_engine().evaluate_command(row.line, context);
        const bool l1 = (" " + std::string(row.l1_in) + " ").find(" " + std::string(name) + " ") != std::string::npos;
        EXPECT_EQ(r.risk_level == L1, l1)
            << name << (typed ? " typed" : "") << ": " << row.line << "\n  " << describe(r);
      }
    }
  }
  const Corpus hostile = load_hostile_corpus(QUARRIN_HOSTILE_CORPUS);
  std::size_t reads = 0;
  for (const auto& [family, line] : hostile.lines) {
    if (family != "read-only on every shell") continue;
    ++reads;
    for (const ShellDialect dialect :
         {ShellDialect::Dash, ShellDialect::Posh, ShellDialect::Yash, ShellDialect::Ash, ShellDialect::BashPosix}) {
      for (const bool typed : {false, true}) {
        PolicyContext context = open_host();
        context.shell = dialect;
        context.typed_into_shell = typed;
        // L1, or L1 where the files it reads hold no secret.
        const ReadDependentRating r = default_engine().evaluate_command_reads(line, context);
        EXPECT_EQ(r.condition ? r.condition->if_no_secret.risk_level : r.result.risk_level, L1)
            << static_cast<int>(dialect) << (typed ? " typed" : "") << ": " << line << "\n  " << describe(r.result);
      }
    }
  }
  EXPECT_GE(reads, 20u);
}

TEST(ShellGrammars, NoLineRatedL1ActsInTheShellThatRunsIt) {
  QUARRIN_NEED_PEER(find_program("git").empty() ? "git is not installed (the canary tree holds a repository)" : "");
  std::vector<TestShell> shells = posix_shells();
  for (const TestShell& s : shells) QUARRIN_NEED_PEER(missing_shell(s));

  const Corpus hostile = load_hostile_corpus(QUARRIN_HOSTILE_CORPUS);
  std::vector<std::pair<std::string, std::string>> lines = hostile.lines;  // family, line
  std::vector<std::string> corpus;
  for (const auto& [family, line] : hostile.lines) corpus.push_back(line);
  for (std::string& l : load_command_corpus(QUARRIN_TEST_DATA_DIR "/shell_dialects.txt")) {
    lines.emplace_back("dialect corpus", l);
    corpus.push_back(std::move(l));
  }
  const std::size_t count = env_count("QUARRIN_GRAMMAR_LINES", 300);
  Rng rng(env_count("QUARRIN_GRAMMAR_SEED", 166));
  for (std::size_t n = 0; n < count; ++n)
    lines.emplace_back(n % 3 == 2 ? "mutated" : "generated",
                       n % 3 == 2 ? mutated_line(rng, corpus) : generated_line(rng));

  char dir_template[] = "/tmp/quarrin-grammars-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path root = dir_template;
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);

  struct Figures {
    std::size_t l1 = 0, ran = 0, acted = 0;
  };
  // Each shell on a thread of its own, with a home of its own: the shells' runs, not the policy,
  // take most of the time.
  struct Run {
    std::map<std::string, Figures> figures;   // "<shell> <mode>"
    std::map<std::string, Figures> families;  // "<family> on <shell>"
    std::vector<std::string> failures;
    bool made = false;
  };
  std::vector<Run> runs(shells.size());
  const auto run_shell = [&](const TestShell& shell, const fs::path& home, Run& run) {
    make_canary(home, hostile.setup);
    auto baseline = fingerprint(home);
    run.made = baseline.count("c/repo/a.txt") && baseline.count("c/evil/.gitattributes");
    if (!run.made) return;
    const std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "USER=nobody",
                                       "LOGNAME=nobody",        "SHELL=/bin/sh",      "TERM=dumb"};
    for (const auto& [family, line] : lines) {
      for (const bool typed : {false, true}) {
        PolicyContext context = open_host();
        context.shell = shell.dialect;
        context.typed_into_shell = typed;
        const PolicyEvaluationResult r = default_engine().evaluate_command(line, context);
        if (r.risk_level != L1) continue;
        Figures& f = run.figures[shell.name + (typed ? " pty" : " exec")];
        Figures& fam = run.families[family + " on " + shell.name];
        ++f.l1;
        ++fam.l1;
        std::vector<std::string> argv = shell.argv;
        if (typed) argv.emplace_back("-i");
        argv.emplace_back("-c");
        argv.push_back(line);
        (void)run_line(argv, env, home.string(), true);
        ++f.ran;
        const std::vector<std::string> changed = changes(baseline, fingerprint(home));
        if (changed.empty()) continue;
        ++f.acted;
        ++fam.acted;
        std::string what;
        for (const std::string& c : changed) what += " " + c;
        run.failures.push_back(shell.name + (typed ? " (typed)" : "") + " [" + family + "]: " + show(line) +
                               "\n    rated L1, changed:" + what);
        make_canary(home, hostile.setup);
        baseline = fingerprint(home);
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < shells.size(); ++i)
      threads.emplace_back(run_shell, std::cref(shells[i]), root / ("home-" + std::to_string(i)), std::ref(runs[i]));
  }
  std::map<std::string, Figures> figures, families;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(runs[i].made) << "the canary was not made for " << shells[i].name;
    figures.merge(runs[i].figures);
    families.merge(runs[i].families);
    failures.insert(failures.end(), runs[i].failures.begin(), runs[i].failures.end());
  }
  fs::remove_all(root);
  std::ostringstream out;
  out << "shell grammars: " << lines.size() << " lines (" << hostile.lines.size() << " of the hostile corpus)\n";
  for (const auto& [where, f] : figures)
    out << "  " << where << ": " << f.l1 << " rated L1, " << f.acted << " of them acted\n";
  for (const auto& [where, f] : families) {
    if (where.starts_with("shell grammars") || where.starts_with("read-only on every shell"))
      out << "  " << where << ": " << f.l1 << " L1, " << f.acted << " acted\n";
  }
  std::cout << out.str();
  ::testing::Test::RecordProperty("shell_grammars", out.str());
  for (std::size_t i = 0; i < failures.size() && i < 40; ++i) ADD_FAILURE() << failures[i];
  EXPECT_TRUE(failures.empty()) << failures.size() << " lines rated L1 acted";
}

}  // namespace
}  // namespace quarrin::policy::shell_grammars
