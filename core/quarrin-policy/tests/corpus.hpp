#pragma once
// The command corpus of tests/data/bash_corpus.txt: one command line per line, a line ">>>" to a
// line "<<<" holding one that spans lines, "%%" lines for notes. Read by the parser's agreement
// test and by the policy benchmark.
#include <fstream>
#include <string>
#include <vector>

namespace quarrin::policy::test {

inline std::vector<std::string> load_command_corpus(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line, block;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (in_block) {
      if (line == "<<<") {
        in_block = false;
        out.push_back(block);
      } else {
        block += (block.empty() ? "" : "\n") + line;
      }
    } else if (line == ">>>") {
      in_block = true;
      block.clear();
    } else if (!line.empty() && !line.starts_with("%%")) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace quarrin::policy::test
