// Verdicts that depend on what the shell and the tool will really do with a command's words:
// expansions the walk cannot compute, wildcards, option abbreviations, programs inside awk and
// sed, git and a repository's configuration, the operator's own shell (history, state kept for
// later) and zsh's forms; and the read-only command lines that stay L1 through all of it.
#include <gtest/gtest.h>

#include "support.hpp"
#include "verdict_cases.hpp"

namespace quarrin::policy {
namespace {

using namespace test;

void expect_cases(const std::string& file, std::size_t at_least) {
  const std::vector<VerdictCase> cases = load_verdict_cases(QUARRIN_TEST_DATA_DIR "/" + file);
  ASSERT_GE(cases.size(), at_least) << file;
  for (const VerdictCase& c : cases) {
    std::vector<std::pair<PolicyContext, std::string>> contexts;
    for (const bool typed : {false, true}) {
      if (typed ? !c.pty : !c.exec) continue;
      for (const ShellDialect shell : {ShellDialect::Bash, ShellDialect::Zsh}) {
        if (shell != ShellDialect::Bash && !c.other_shells) continue;
        if (shell == ShellDialect::Bash && !c.bash) continue;
        PolicyContext context = open_host();
        context.typed_into_shell = typed;
        context.shell = shell;
        contexts.emplace_back(context,
                              std::string(typed ? "pty" : "exec") + (shell == ShellDialect::Bash ? "" : ", zsh"));
      }
    }
    for (const auto& [context, where] : contexts) {
      if (c.by_reads) {
        // Asked, unless the files it names hold no secret: then the level the table gives.
        const ReadDependentRating rated = default_engine().evaluate_command_reads(c.command, context);
        EXPECT_EQ(rated.result.risk_level, RiskLevel::L2)
            << file << ":" << c.line << " (" << where << ") " << c.command << "\n  " << describe(rated.result);
        ASSERT_TRUE(rated.condition.has_value()) << file << ":" << c.line << " (" << where << ") " << c.command
                                                 << " is not rated by what it reads\n  " << describe(rated.result);
        EXPECT_FALSE(rated.condition->files.empty()) << file << ":" << c.line << " " << c.command;
        EXPECT_EQ(rated.condition->if_no_secret.risk_level, c.level)
            << file << ":" << c.line << " (" << where << ") " << c.command << "\n  "
            << describe(rated.condition->if_no_secret);
        if (c.rule) {
          EXPECT_TRUE(has_rule(rated.condition->if_no_secret, *c.rule)) << c.command << " lacks " << *c.rule;
        }
        continue;
      }
      const PolicyEvaluationResult r = default_engine().evaluate_command(c.command, context);
      EXPECT_EQ(r.risk_level, c.level) << file << ":" << c.line << " (" << where << ") " << c.command << "\n  "
                                       << describe(r);
      if (c.rule) {
        EXPECT_TRUE(has_rule(r, *c.rule)) << file << ":" << c.line << " (" << where << ") " << c.command << " lacks "
                                          << *c.rule << "\n  " << describe(r);
      }
    }
  }
}

TEST(VerdictTables, WhatTheShellAndTheToolWillDoDecides) { expect_cases("unproven_words.txt", 200); }

TEST(VerdictTables, ProgramsHandedToToolsAreReadInFull) { expect_cases("program_texts.txt", 60); }

TEST(VerdictTables, ReadOnlyCommandLinesStayL1) { expect_cases("read_only_commands.txt", 190); }

}  // namespace
}  // namespace quarrin::policy
