#pragma once
// Programs run the way an AI client runs the bridge: arguments, environment, standard input
// written and closed, standard output and error read to their end; and a quarrin-core daemon
// on a private data directory, stopped by its pid.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrin/testing/files.hpp"

namespace quarrin::mcp_cli::test {

using Env = std::vector<std::pair<std::string, std::string>>;

struct ProgramRun {
  int status = -1;  // exit status, or -signal
  std::string out, err;
  std::chrono::milliseconds took{0};
};

// Runs to the end (killed after `limit`); `env` adds to or replaces the test's own environment.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                       const Env& env = {}, std::chrono::milliseconds limit = std::chrono::seconds(60));

using testing::TempDir;

// quarrin-core on `data`, until the object goes; ready() once mcp.sock accepts.
class Daemon {
 public:
  Daemon(const std::filesystem::path& data, std::vector<std::string> extra_args = {}, const Env& env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool ready(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  pid_t pid() const { return pid_; }
  std::string log() const;
  // SIGTERM and the exit status.
  int stop();

 private:
  std::filesystem::path data_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

bool can_connect(const std::filesystem::path& socket);

}  // namespace quarrin::mcp_cli::test
