// quarrin-core: the background daemon of Quarrin.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/error.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace {

// After the daemon ended, a late signal must not turn a clean exit into a killed process.
void ignore_termination_signals() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarrin;
  using namespace quarrin::daemon;

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_cli_args(args);
  if (auto* error = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "%s: %s\n", kProgramName.data(), error->c_str());
    return 2;
  }
  CliArgs& cli = std::get<CliArgs>(parsed);
  if (cli.help) {
    std::printf("%s\n", format_help().c_str());
    return 0;
  }
  if (cli.version) {
    std::printf("%s %s\n", kProgramName.data(), kVersion.data());
    return 0;
  }
  if (cli.mcp_token) {
    std::fprintf(stderr,
                 "%s: warning: --mcp-token shows the token to every local user in the process list; "
                 "set %s in the environment instead\n",
                 kProgramName.data(), kMcpTokenEnv.data());
  }

  // Socket writes report a vanished peer as an error; the signal would end the daemon instead.
  ::signal(SIGPIPE, SIG_IGN);
  log::init();
  std::optional<SecretString> env_token;
  if (const char* t = std::getenv(std::string(kMcpTokenEnv).c_str()); t && text::is_valid_utf8(t)) {
    env_token = SecretString(t);
  }
  DaemonConfig config = DaemonConfig::from_cli_args(cli, std::move(env_token));

  std::optional<rt::Runtime> runtime;
  try {
    // The workers mostly pass bytes and messages between sockets, hop threads and tasks: such
    // hand-offs stay on one worker instead of waking the others.
    rt::Runtime::Options options;
    options.keep_work_local = true;
    runtime.emplace(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  try {
    runtime->block_on(run_daemon(std::move(config)));
  } catch (const std::exception& e) {
    // DaemonError in practice: only the start can fail.
    log::get("quarrin_core")->error("quarrin-core failed error={}", e.what());
    std::fprintf(stderr, "%s: %s\n", kProgramName.data(), e.what());
    ignore_termination_signals();
    return 1;
  }
  ignore_termination_signals();
  return 0;
}
