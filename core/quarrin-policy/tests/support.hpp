#pragma once
// Shared by the policy's tests: evaluating a command and reading the verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarrin/policy/engine.hpp"

namespace quarrin::policy::test {

using protocol::PolicyEvaluationResult;
using protocol::RiskLevel;

inline constexpr auto L1 = RiskLevel::L1;
inline constexpr auto L2 = RiskLevel::L2;
inline constexpr auto L3 = RiskLevel::L3;

// The engine with the daemon's configuration: every list empty.
inline const PolicyEngine& default_engine() {
  static const PolicyEngine e{PolicyConfig{}};
  return e;
}

inline PolicyContext open_host() {
  PolicyContext c;
  c.mcp_enabled = true;
  return c;
}

inline bool has_rule(const PolicyEvaluationResult& r, std::string_view id) {
  return std::find(r.matched_rules.begin(), r.matched_rules.end(), id) != r.matched_rules.end();
}

inline std::string describe(const PolicyEvaluationResult& r) {
  std::string s =
      "level L" + std::to_string(static_cast<int>(r.risk_level) + 1) + ", reason \"" + r.reason + "\", rules [";
  for (const auto& id : r.matched_rules) s += id + " ";
  s += "], commands [";
  for (const auto& c : r.extracted_commands) s += c + " ";
  return s + "], parse_failed " + (r.parse_failed ? "true" : "false");
}

// A row of a verdict table: the level, rule ids that must be present and ones that must not.
struct Verdict {
  std::string command;
  RiskLevel level;
  std::vector<std::string> rules{};
  std::vector<std::string> absent{};
  std::string reason{};  // checked when given
};

inline void expect_verdicts(const PolicyEngine& engine, const std::vector<Verdict>& table,
                            const PolicyContext& context = open_host()) {
  for (const Verdict& v : table) {
    const PolicyEvaluationResult r = engine.evaluate_command(v.command, context);
    EXPECT_EQ(r.risk_level, v.level) << v.command << "\n  " << describe(r);
    for (const auto& id : v.rules) {
      EXPECT_TRUE(has_rule(r, id)) << v.command << " lacks " << id << "\n  " << describe(r);
    }
    for (const auto& id : v.absent) {
      EXPECT_FALSE(has_rule(r, id)) << v.command << " has " << id << "\n  " << describe(r);
    }
    if (!v.reason.empty()) {
      EXPECT_EQ(r.reason, v.reason) << v.command;
    }
  }
}

}  // namespace quarrin::policy::test
