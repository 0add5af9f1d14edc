// quarrin-core: the background daemon of Quarrin.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/log.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/error.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace {

// As many descriptors as the system allows this process: the MCP HTTP server sizes its share
// from the limit and leaves the rest to gui.sock clients, sessions and files.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// After the daemon ended, a late signal must not turn a clean exit into a killed process.
void ignore_termination_signals() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
}

// What the environment holds under `name`, wiped there and removed: not left readable in
// /proc/<pid>/environ (which shows the environment the process started with, in place) nor
// handed on to what the daemon starts (ssh's proxy commands and the like).
std::optional<quarrin::SecretString> take_from_environment(std::string_view name) {
  const std::string key(name);
  char* value = std::getenv(key.c_str());
  if (!value) return std::nullopt;
  const std::size_t size = std::strlen(value);
  quarrin::SecretString text(std::string_view(value, size));
  ::unsetenv(key.c_str());
  // The whole "NAME=value" entry, which getenv's answer ends: nothing shows what was there.
  quarrin::secure_wipe(value - key.size() - 1, key.size() + 1 + size);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quarrin;
  using namespace quarrin::daemon;

  // Before anything secret enters this process: another program of the same user can then
  // neither attach a debugger nor read this process's memory, environment or descriptors through
  // /proc (as ssh-agent and gpg-agent do). Core dumps, which would hold the same, are off too.
  (void)::prctl(PR_SET_DUMPABLE, 0);
  // Started from a sealed copy in memory (quarrin/base/spawn.hpp), the kernel names the process
  // after that copy; tools that list processes show it by its own name.
  (void)::prctl(PR_SET_NAME, kProgramName.data());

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
  // Where the application that started this daemon reads why it could not start.
  int start_reason = -1;
  if (auto channel = take_from_environment(kStartReasonFdEnv))
    start_reason = take_start_reason_channel(channel->view());
  std::optional<SecretString> env_token;
  if (auto t = take_from_environment(kMcpTokenEnv); t && text::is_valid_utf8(t->view())) env_token = std::move(t);
  // The application key, from the channel its starter named.
  std::optional<SecretString> application_key;
  std::string key_problem;
  const std::optional<SecretString> key_channel = take_from_environment(kAppKeyFdEnv);
  if (key_channel) application_key = read_key_channel(key_channel->view(), key_problem);
  const bool old_key_given = take_from_environment(kOldAppKeyEnv).has_value();
  // A short token can be guessed by any local user who reaches the loopback port.
  for (const auto* given : {&cli.mcp_token, &env_token}) {
    if (*given && !text::is_blank((*given)->view()) && text::trim((*given)->view()).size() < kMinMcpTokenChars) {
      std::fprintf(stderr,
                   "%s: the MCP token given in %s is shorter than %zu characters; use a random one of 64 "
                   "hexadecimal characters (or give none: the daemon makes one)\n",
                   kProgramName.data(), given == &env_token ? kMcpTokenEnv.data() : "--mcp-token", kMinMcpTokenChars);
      return 2;
    }
  }
  DaemonConfig config = DaemonConfig::from_cli_args(cli, std::move(env_token));
  // Tests point the built-in hub at loopback, so that nothing they start looks up the real one.
  if (const char* host = std::getenv("QUARRIN_BUILTIN_HUB_HOST"); host && text::is_valid_utf8(host)) {
    config.builtin_hub_host = text::trim(host);
  }
  // The CA that a hub's WebSocket relay's certificate chains to, when it is not a public one.
  if (const char* ca = std::getenv("QUARRIN_RELAY_CA"); ca && text::is_valid_utf8(ca) && !text::is_blank(ca)) {
    std::error_code ec;
    const auto expanded = expand_tilde(text::trim(ca));
    const auto absolute = std::filesystem::absolute(expanded, ec);
    config.relay_ca = ec ? expanded : absolute;
  }
  config.application_key = std::move(application_key);
  // A starter that meant this daemon to have a key and gave none (a window that made none, a
  // channel that carried none) gets a daemon that serves only reads, never one that acts for
  // every program of the user.
  if (!config.application_key && (key_channel || old_key_given)) {
    config.reads_only = key_channel ? "no application key: " + key_problem
                                    : std::string("its key was put where any program of this user could read it");
    std::fprintf(stderr, "%s: warning: serving only reads: %s\n", kProgramName.data(), config.reads_only->c_str());
  }
  if (old_key_given) {
    std::fprintf(stderr,
                 "%s: warning: %s is no longer read (any program of this user could read it there); the "
                 "application hands the key over on a descriptor named by %s\n",
                 kProgramName.data(), kOldAppKeyEnv.data(), kAppKeyFdEnv.data());
  }
  raise_descriptor_limit();

  std::optional<rt::Runtime> runtime;
  try {
    // The workers mostly pass bytes and messages between sockets, hop threads and tasks: such
    // hand-offs stay on one worker instead of waking the others.
    rt::Runtime::Options options;
    options.keep_work_local = true;
    runtime.emplace(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    tell_start_failure(start_reason, text::PersonText(std::string("Failed building the Runtime: ") + e.what()));
    return 1;
  }
  try {
    runtime->block_on(run_daemon(std::move(config)));
  } catch (const std::exception& e) {
    // DaemonError in practice: only the start can fail.
    log::get("quarrin_core")->error("quarrin-core failed error={}", e.what());
    std::fprintf(stderr, "%s: %s\n", kProgramName.data(), e.what());
    tell_start_failure(start_reason, start_failure_reason(e));
    ignore_termination_signals();
    return 1;
  }
  ignore_termination_signals();
  return 0;
}
