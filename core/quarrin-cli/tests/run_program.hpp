#pragma once
// The launcher run as a shell runs it: any zeroth argument, arguments, an environment built from
// the test's own (entries added, replaced or removed), standard input written and closed, its
// standard output and error read to the end.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarrin::cli::test {

struct Run {
  int status = -1;  // exit status, or -signal
  std::string out, err;
};

struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;  // none: removed
  Env& set(std::string name, std::string value) {
    changes.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Env& unset(std::string name) {
    changes.emplace_back(std::move(name), std::nullopt);
    return *this;
  }
};

// Killed after `limit`.
Run run_program(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                const std::string& input = {}, const Env& env = {},
                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quarrin::cli::test
