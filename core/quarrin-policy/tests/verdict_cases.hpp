#pragma once
// The verdict tables of tests/data/unproven_words.txt and read_only_commands.txt: one case a
// line, "LEVEL MODE [RULE] COMMAND", '#' lines and empty ones skipped. LEVEL is L1, L2 or L3, or
// R1: L1 where the files it reads hold no secret (it asks otherwise). MODE is exec (run by the
// session's shell), pty (typed into the operator's own shell), both, or any (both, and also when
// the session's shell is zsh or not known), zsh (exec and pty, only where the shell is zsh or
// not known) or zsh-pty. Read by the policy's tests; the MCP gateway's may read them too.
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarrin/policy/engine.hpp"
#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::policy::test {

struct VerdictCase {
  protocol::RiskLevel level = protocol::RiskLevel::L2;
  bool by_reads = false;  // R1: `level` holds where what it reads holds no secret
  bool exec = true, pty = true, other_shells = false, bash = true;
  std::optional<std::string> rule;
  std::string command;
  int line = 0;
};

inline std::vector<VerdictCase> load_verdict_cases(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<VerdictCase> out;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line.starts_with('#')) continue;
    // Single spaces part the fields, so a command keeps the blanks it begins with.
    auto field = [&]() {
      const auto space = line.find(' ');
      if (space == std::string::npos) throw std::runtime_error(path + ":" + std::to_string(number) + ": too short");
      std::string f = line.substr(0, space);
      line.erase(0, space + 1);
      return f;
    };
    VerdictCase c;
    c.line = number;
    const std::string level = field(), mode = field();
    if (level == "L1" || level == "L2" || level == "L3" || level == "R1") {
      c.level = static_cast<protocol::RiskLevel>(level[1] - '1');
      c.by_reads = level[0] == 'R';
    } else {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": bad level " + level);
    }
    if (mode == "exec") {
      c.pty = false;
    } else if (mode == "pty") {
      c.exec = false;
    } else if (mode == "any") {
      c.other_shells = true;
    } else if (mode == "zsh" || mode == "zsh-pty") {
      c.other_shells = true;
      c.bash = false;
      c.exec = mode == "zsh";
    } else if (mode != "both") {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": bad mode " + mode);
    }
    if (line.starts_with("l1:") || line.starts_with("l2:") || line.starts_with("l3:")) c.rule = field();
    c.command = line;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quarrin::policy::test
