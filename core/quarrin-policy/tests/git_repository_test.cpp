// What git will read before a read-only git command: its configuration read as git reads it
// (compared with git's own reader on the same files), the keys that name programs, and the
// index's submodules in every index form git writes.
#include "quarrin/policy/git_repository.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace quarrin::policy {
namespace {

namespace fs = std::filesystem;

// The -1 default stays when the shell could not be started, so it never passes for success.
struct Ran {
  int status = -1;
  std::string out;
};
// The redirection is pasted onto the end of the command text, so in a chain joined by && it covers
// the last command only.
Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  // Bytes are appended by count, not as a C string, because `git config -z` output holds NUL bytes
  // that must survive.
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  // This is a wait status, not a bare exit code; callers only compare it with 0, which means a
  // normal exit with code 0.
  r.status = ::pclose(p);
  return r;
}

class GitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without git the tests are skipped on a developer's machine but fail where CI is set, so a
    // build there cannot quietly lose them.
    if (run("git --version").status != 0) {
      if (std::getenv("CI")) FAIL() << "git is not installed";
      GTEST_SKIP() << "git is not installed";
    }
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/quarrin-git-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // gtest calls TearDown even after SetUp skipped or failed, when no directory was made and the
    // path is still empty.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before git
    // opens it. Binary mode keeps the bytes as given, "\r\n" included.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // What git's own reader makes of `text`: each entry as "name\nvalue" (or "name" alone), none
  // when git refuses the file.
  std::optional<std::vector<std::string>> git_reads(const std::string& text) {
    const std::string file = write("config", text);
    // Dropping GIT_CONFIG_PARAMETERS and naming the file with -f keep settings from outside it out
    // of the list. --no-includes leaves include paths as plain entries, and -z ends each entry
    // with NUL, so values may hold line breaks.
    const Ran r = run("env -u GIT_CONFIG_PARAMETERS git config --no-includes -z -f '" + file + "' --list");
    if (r.status != 0) return std::nullopt;
    std::vector<std::string> out;
    // Each entry ends with NUL: "a.k\nv\0a.flag\0" gives "a.k\nv" and "a.flag". A file without
    // entries gives an empty list, which differs from the nullopt of a refused file.
    for (std::size_t at = 0; at < r.out.size();) {
      const std::size_t nul = r.out.find('\0', at);
      out.push_back(r.out.substr(at, nul - at));
      at = nul + 1;
    }
    return out;
  }
  fs::path dir_;
};

// Puts parsed entries into the form git prints, so that lists compare directly, order included. A
// key without a value and one with an empty value stay apart: "flag" gives "a.flag", "other ="
// gives "a.other\n".
std::vector<std::string> ours(const std::vector<GitConfigEntry>& entries) {
  std::vector<std::string> out;
  for (const GitConfigEntry& e : entries) out.push_back(e.value ? e.name() + "\n" + *e.value : e.name());
  return out;
}

// Where our reader reads a file at all, it reads what git reads; where git refuses one, so do we.
TEST_F(GitFiles, TheConfigurationIsReadAsGitReadsIt) {
  std::vector<std::string> texts{
      "[core]\n\tbare = false\n\tfilemode = true\n",
      "[core] fsmonitor = /tmp/x\n",
      "[Core]\n  FSMonitor=\"a b\"  # comment\n",
      "[remote \"Origin\"]\n\turl = git@x:y.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n",
      "[diff \"Pdf\"]\n  textconv = pdftotext\n",
      "[filter.lfs]\n  clean = git-lfs clean -- %f\n",
      "[section \"a\\\"b\\\\c\"]\n k = v\n",
      "[a]\n k = one \\\n two\n",
      "[a]\n k = \"  spaced  \"  tail ; c\n",
      "[a]\n k = x\\ty\\nz\\b\n",
      "[a]\n k = \\q\n",
      "[a]\n k = \"open\n",
      "[a]\n flag\n other =\n",
      "[a]\r\n k = v\r\n",
      "\xEF\xBB\xBF[a]\n k = v\n",
      "[a\n k = v\n",
      "[a \"b\" ]\n k = v\n",
      "[a \"b\"]k = v\n",
      "[a] k = v\n [b] j = w",
      "[a]\n k # comment\n",
      "[a]\n 9k = v\n",
      "[a]\n k-2 = v\n",
      "[a]\n k = v\\",
      "[include]\n path = ~/other\n[includeIf \"gitdir:~/w/\"]\n path = w.inc\n",
      "[a.B.c]\n k = v\n",
      "# only a comment",
      "",
      "[a]\n k=v;c\n j=\"v;c\"\n",
      "[a]\n\tk = a\t\tb\n",
  };
  // Mutations of the table's texts: characters dropped, doubled or replaced by ones the syntax
  // gives meaning to.
  std::mt19937 rng(7);
  const std::string meaningful = "[]\"\\=#; \t\n.-aZ9";
  // Taken before the loop appends to the list, so each mutation starts from a table text and never
  // from an earlier mutation.
  const std::size_t seeds = texts.size();
  // The generator's seed is fixed, so a failing text comes back on the next run. Draws that hit
  // the empty table text are skipped, so fewer than 400 may be added.
  for (int n = 0; n < 400; ++n) {
    std::string t = texts[rng() % seeds];
    if (t.empty()) continue;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const std::size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, t[at]); break;
        default: t[at] = meaningful[rng() % meaningful.size()]; break;
      }
      // Leaves the edit loop: another round would compute rng() % 0. The emptied text is still
      // added.
      if (t.empty()) break;
    }
    texts.push_back(t);
  }
  std::size_t read = 0, refused_by_both = 0, refused_by_us_only = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto git = git_reads(text);
    const auto mine = parse_git_config(text);
    if (!git) {
      EXPECT_FALSE(mine) << "git refuses this file";
      ++refused_by_both;
      continue;
    }
    // Refusing a file that git accepts is allowed and only counted; reading it differently is the
    // failure.
    if (!mine) {
      ++refused_by_us_only;
      continue;
    }
    ++read;
    EXPECT_EQ(ours(*mine), *git);
  }
  std::printf("git configuration: %zu texts, %zu read alike, %zu refused by both, %zu refused by this reader only\n",
              texts.size(), read, refused_by_both, refused_by_us_only);
  // A reader that refused everything would pass the loop above, so more than a third must really
  // be compared: with 420 texts, at least 141.
  EXPECT_GT(read, texts.size() / 3);
}

TEST(GitConfig, KeysThatNamePrograms) {
  struct Case {
    std::string text;
    GitReadScope scope;
    bool names;
  };
  // The same key can be answered differently by scope: core.pager counts under typed but not
  // status, core.hooksPath under status but not history, and log.showSignature under history but
  // not status.
  const GitReadScope status{false, true, false}, typed{true, true, false}, history{false, false, true};
  // A section the reader does not know, such as [mystery], is expected to count as naming a
  // program. Values matter too: core.fsmonitor counts when it is a path or has no value, but not
  // when it is false.
  for (const Case& c : std::vector<Case>{
           {"[core]\n bare = false\n editor = vim\n sshCommand = ssh -i k\n", status, false},
           {"[user]\n name = A\n[alias]\n st = !rm -rf ~\n[credential]\n helper = store\n", status, false},
           {"[core]\n fsmonitor = .git/hooks/query-watchman\n", status, true},
           {"[core]\n fsmonitor\n", status, true},
           {"[core]\n fsmonitor = false\n", status, false},
           {"[core]\n pager = less -R\n", status, false},
           {"[core]\n pager = less -R\n", typed, true},
           {"[pager]\n status = true\n", typed, true},
           {"[core]\n hooksPath = .githooks\n", status, true},
           {"[core]\n hooksPath = .githooks\n", history, false},
           {"[core]\n splitIndex = true\n", status, true},
           {"[diff]\n external = difft\n", history, true},
           {"[diff]\n algorithm = histogram\n", status, false},
           {"[diff \"pdf\"]\n textconv = pdftotext\n", history, true},
           {"[diff \"x\"]\n command = x\n", status, true},
           {"[diff \"x\"]\n xfuncname = ^sub\n", status, false},
           {"[filter \"lfs\"]\n clean = git-lfs clean -- %f\n", status, true},
           {"[filter \"lfs\"]\n required = true\n", status, false},
           {"[log]\n showSignature = true\n", history, true},
           {"[log]\n showSignature = true\n", status, false},
           {"[log]\n showSignature = no\n", history, false},
           {"[format]\n pretty = %h %G? %s\n", history, true},
           {"[pretty]\n mine = %h %s\n", history, false},
           {"[gpg]\n program = /tmp/evil\n", history, false},
           {"[extensions]\n partialClone = origin\n", history, true},
           {"[remote \"origin\"]\n promisor = true\n", history, true},
           {"[trace2]\n eventTarget = /tmp/t\n", history, true},
           {"[hook \"x\"]\n command = x\n", history, true},
           {"[mystery]\n k = v\n", history, true},
           {"[includeIf \"onbranch:main\"]\n path = x\n", history, false},
           {"[include]\n other = x\n", history, true},
       }) {
    SCOPED_TRACE(c.text);
    const auto entries = parse_git_config(c.text);
    // Must be an ASSERT, since the next lines dereference the result.
    ASSERT_TRUE(entries);
    EXPECT_EQ(git_config_names_program(*entries, c.scope).has_value(), c.names)
        << git_config_names_program(*entries, c.scope).value_or("");
  }
  const auto includes = parse_git_config("[include]\n path = ~/a\n[includeIf \"gitdir:x\"]\n path = b\n");
  // Paths come back in file order and as written: "~" is not expanded and the includeIf condition
  // is not evaluated.
  EXPECT_EQ(git_config_includes(*includes), (std::vector<std::string>{"~/a", "b"}));
  EXPECT_TRUE(git_config_worktree_file(*parse_git_config("[extensions]\n worktreeConfig = true\n")));
  EXPECT_EQ(git_config_hash_bytes(*parse_git_config("[extensions]\n objectFormat = sha256\n")), 32u);
  // An unknown object format gives no size rather than falling back to a default one.
  EXPECT_EQ(git_config_hash_bytes(*parse_git_config("[extensions]\n objectFormat = md5\n")), std::nullopt);
  // The flag picks the form: false expects the "gitdir: " prefix, true a bare path. The line's end
  // is dropped in both.
  EXPECT_EQ(parse_git_link_file("gitdir: ../.git/modules/a\n", false), "../.git/modules/a");
  EXPECT_EQ(parse_git_link_file("../..\n", true), "../..");
  EXPECT_EQ(parse_git_link_file("nonsense", false), std::nullopt);
}

// Indexes as git writes them: versions 2, 3 (an entry with extended flags) and 4 (names
// compressed), SHA-256, with and without a submodule, and split (entries elsewhere: not known).
TEST_F(GitFiles, SubmodulesAreFoundInEveryIndexForm) {
  struct Case {
    std::string name;
    std::string setup;
    // nullopt means the index cannot answer, which is kept apart from a plain no.
    std::optional<bool> submodule;
    std::size_t hash = 20;
  };
  // Expanded by the shell inside each repository, not here. It supplies an object id of the right
  // length for the entries that mode 160000 marks as submodules.
  const std::string blob = "$(git hash-object -w a.txt)";
  // `git add -N` sets an extended flag, which makes git write version 3. The version 4 cases
  // switch format last, once all entries are in.
  for (const Case& c : std::vector<Case>{
           {"v2", "git add a.txt b/c.txt", false},
           {"v2 gitlink", "git add a.txt && git update-index --add --cacheinfo 160000," + blob + ",sub", true},
           {"v3", "git add a.txt && git add -N b/c.txt", false},
           {"v3 gitlink", "git add -N a.txt && git update-index --add --cacheinfo 160000," + blob + ",sub", true},
           {"v4", "git add a.txt b/c.txt && git update-index --index-version 4", false},
           {"v4 gitlink",
            "git add a.txt b/c.txt && git update-index --add --cacheinfo 160000," + blob +
                ",b/sub && git update-index --index-version 4",
            true},
           {"sha256", "git add a.txt b/c.txt", false, 32},
           {"split", "git add a.txt && git update-index --split-index", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    // Each case gets its own repository, so no index carries over. Some names hold a space, hence
    // the quotes around the path below.
    const fs::path repo = dir_ / c.name;
    fs::create_directories(repo / "b");
    std::ofstream(repo / "a.txt") << "a\n";
    std::ofstream(repo / "b" / "c.txt") << "c\n";
    const std::string format = c.hash == 32 ? " --object-format=sha256" : "";
    ASSERT_EQ(run("cd '" + repo.string() + "' && git init -q" + format + " && " + c.setup).status, 0);
    const std::string index = read(repo / ".git" / "index");
    EXPECT_EQ(git_index_has_submodule(index, c.hash), c.submodule);
    // Cut anywhere, it is not read as whole.
    for (std::size_t cut : {std::size_t{5}, index.size() / 2, index.size() - c.hash - 1}) {
      if (cut < index.size()) {
        const auto cut_read = git_index_has_submodule(std::string_view(index).substr(0, cut), c.hash);
        // A cut index may give no answer or the whole file's answer, never the opposite one. For
        // the split index, a yes would fail.
        EXPECT_TRUE(!cut_read || *cut_read == c.submodule.value_or(false)) << cut;
      }
    }
  }
}

}  // namespace
}  // namespace quarrin::policy
