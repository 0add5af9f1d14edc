// What a shell exports under a secret's name, read from what its own `export -p` prints: each
// real shell run with values that need every kind of quoting (zsh writes bytes above 127 as \M-
// escapes), and a value that tries to pass for another entry.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarrin/policy/exports.hpp"

extern char** environ;

namespace quarrin::policy {
namespace {

// `argv` run with exactly `env`, its standard output.
std::string output_of(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> a, e;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const std::string& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(ExportedSecrets, EachShellsExportListIsReadAsTheShellReadsIt) {
  struct Variable {
    std::string name, value;
    bool secret;
    bool posh = true;  // posh prints values as they are: one that holds a line break and an entry is not told apart
  };
  const std::vector<Variable> variables = {
      {"API_SECRET", "plain-Secret-value1", true},
      {"DB_PASSWORD", "it's \"q\" $x \\ `b` \nline2", true},
      {"AWS_SECRET_ACCESS_KEY",
       "tab\there\x01"
       "ctl\x7f",
       true},
      {"GITHUB_TOKEN",
       "\xc3\xbc"
       "n\xc3\xaf"
       "code-S\xc3\xa9"
       "cret-\xe2\x9c\x93",
       true},
      {"SSHPASS", " leading and trailing ", true},
      {"PGPASSWORD", "a=b\nexport FORGED_TOKEN=zzzzzzzz", true, false},
      {"NOT_HIDDEN", "nothing-secret-here", false},
      {"PASSWORD_MIN_LENGTH", "12345", false},  // describes a secret, holds none
      {"DB_PASS", "abc", false},                // too short to look for elsewhere
  };
  const struct {
    std::string name;
    std::vector<std::string> argv;
    bool raw = false;
  } shells[] = {
      {"bash", {"/bin/bash", "-c", "export -p"}},
      {"bash --posix", {"/bin/bash", "--posix", "-c", "export -p"}},
      {"zsh", {"/usr/bin/zsh", "-f", "-c", "export -p"}},
      {"dash", {"/bin/dash", "-c", "export -p"}},
      {"yash", {"/usr/bin/yash", "-c", "export -p"}},
      {"BusyBox ash", {"/bin/busybox", "sh", "-c", "export -p"}},
      {"posh", {"/usr/bin/posh", "-c", "export -p"}, true},
  };
  for (const auto& shell : shells) {
    if (::access(shell.argv[0].c_str(), X_OK) != 0) {
      if (std::getenv("CI")) ADD_FAILURE() << shell.argv[0] << " is missing (scripts/packages.txt)";
      continue;
    }
    for (const std::string locale : {"C.UTF-8", "C"}) {
      SCOPED_TRACE(shell.name + " in " + locale);
      // yash leaves out a value the C locale cannot read; zsh writes its bytes as \M- escapes.
      const bool yash_drops = shell.name == "yash" && locale == "C";
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=" + locale};
      for (const Variable& v : variables)
        if (!shell.raw || v.posh) env.push_back(v.name + "=" + v.value);
      const std::string printed = output_of(shell.argv, env);
      ASSERT_NE(printed.find("NOT_HIDDEN"), std::string::npos) << printed;
      const std::vector<FoundSecret> found = exported_secrets(printed, shell.raw);
      const auto told = [&](std::string_view value) {
        return std::any_of(found.begin(), found.end(), [&](const FoundSecret& f) { return f.value.view() == value; });
      };
      for (const Variable& v : variables) {
        if ((shell.raw && !v.posh) || (yash_drops && v.name == "GITHUB_TOKEN")) continue;
        EXPECT_EQ(told(v.value), v.secret) << v.name << "\n" << printed;
      }
      EXPECT_FALSE(told("zzzzzzzz"));
      for (const FoundSecret& f : found) {
        EXPECT_EQ(f.tag, "[REDACTED:SECRET]");
        EXPECT_EQ(f.kind, "ENV_SECRET");
      }
    }
  }
}

}  // namespace
}  // namespace quarrin::policy
