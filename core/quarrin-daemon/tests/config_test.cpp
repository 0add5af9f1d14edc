// The command line, the help text, configuration resolution and the bootstrap registry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

#include "quarrin/daemon/config.hpp"
#include "quarrin/daemon/error.hpp"

namespace quarrin::daemon {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and restores it afterwards.
class EnvVar {
 public:
  // `name` is kept as a pointer and must outlive the object, as the literals used here do. The old
  // value is copied because setenv may invalidate what getenv returned. A null `value` unsets the
  // variable.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    // An empty optional means the variable did not exist, which differs from existing with an
    // empty value, so it is unset again rather than set to "".
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::variant<CliArgs, std::string> parse(std::initializer_list<std::string_view> args) {
  std::vector<std::string_view> v(args);
  return parse_cli_args(v);
}

// Returns a marker for a line that parsed, so an input accepted by mistake shows up as a text
// mismatch in the caller's comparison.
std::string error_of(std::initializer_list<std::string_view> args) {
  auto r = parse(args);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "<parsed>";
}

// For lines that must parse. On an error the text is recorded as a failure first, then std::get
// throws std::bad_variant_access and ends the test.
CliArgs ok(std::initializer_list<std::string_view> args) {
  auto r = parse(args);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<CliArgs>(r);
}

TEST(CliArgs, DefaultsWithoutArguments) {
  // Pins the default folder, which would otherwise depend on the environment the test runs in.
  EnvVar xdg("XDG_DATA_HOME", "/x/data");
  CliArgs cli = ok({});
  EXPECT_EQ(cli.data_dir, fs::path("/x/data/Quarrin"));
  EXPECT_EQ(cli.mcp_port, 18790);
  EXPECT_FALSE(cli.mcp_disabled);
  EXPECT_FALSE(cli.no_watchdog);
  EXPECT_FALSE(cli.parent_pid);
  EXPECT_FALSE(cli.mcp_token);
}

TEST(CliArgs, ErrorTexts) {
  struct Case {
    std::initializer_list<std::string_view> args;
    std::string error;
  };
  // Values are quoted after trimming, so " 80a " reads '80a' while the inner blank of '8 0' stays.
  // A zero pid is quoted as the number, not as typed: "000" and "+0" both read '0'. 4294967296 is
  // 2^32, one more than 32 bits hold, and gets the same text as a non-number.
  const Case cases[] = {
      {{"--mcp-port", "65536"}, "invalid --mcp-port '65536': expected 0..=65535"},
      {{"--mcp-port", "-1"}, "invalid --mcp-port '-1': expected 0..=65535"},
      {{"--mcp-port", " 80a "}, "invalid --mcp-port '80a': expected 0..=65535"},
      {{"--mcp-port", "0x50"}, "invalid --mcp-port '0x50': expected 0..=65535"},
      {{"--mcp-port=8 0"}, "invalid --mcp-port '8 0': expected 0..=65535"},
      {{"--parent-pid", "0"}, "invalid --parent-pid '0': must be >= 1"},
      {{"--parent-pid=000"}, "invalid --parent-pid '0': must be >= 1"},
      {{"--parent-pid", "+0"}, "invalid --parent-pid '0': must be >= 1"},
      {{"--parent-pid", "abc"}, "invalid --parent-pid 'abc': expected positive integer"},
      {{"--parent-pid", "4294967296"}, "invalid --parent-pid '4294967296': expected positive integer"},
      {{"--data-dir"}, "missing value for --data-dir"},
      {{"--data-dir", "  "}, "value for --data-dir cannot be empty"},
      {{"--data-dir="}, "value for --data-dir cannot be empty"},
      {{"--mcp-token="}, "value for --mcp-token cannot be empty"},
      {{"-hV"}, "unknown argument '-hV'. Use --help for usage."},
      {{"--help=yes"}, "unknown argument '--help=yes'. Use --help for usage."},
      {{"--no-watchdog=1"}, "unknown argument '--no-watchdog=1'. Use --help for usage."},
      {{"-"}, "unknown argument '-'. Use --help for usage."},
      {{"--"}, "unknown argument '--'. Use --help for usage."},
      {{"serve"}, "unknown argument 'serve'. Use --help for usage."},
      {{"--Data-Dir", "x"}, "unknown argument '--Data-Dir'. Use --help for usage."},
      // Help is acted on only when the whole line parsed; the first error ends parsing.
      {{"-h", "--bogus"}, "unknown argument '--bogus'. Use --help for usage."},
      {{"--bogus", "--mcp-port", "x"}, "unknown argument '--bogus'. Use --help for usage."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.error);
}

TEST(CliArgs, ValuesAndSwitches) {
  // Zero is a valid port, unlike a zero parent pid.
  EXPECT_EQ(ok({"--mcp-port", "0"}).mcp_port, 0);
  EXPECT_EQ(ok({"--mcp-port=+8080"}).mcp_port, 8080);
  // The largest 32-bit value, with blanks around it that are trimmed; one more is rejected in
  // ErrorTexts.
  EXPECT_EQ(ok({"--parent-pid", " 4294967295 "}).parent_pid, 4294967295u);
  // A separate value is the next argument whatever it looks like.
  CliArgs odd = ok({"--data-dir", "--no-watchdog"});
  EXPECT_EQ(odd.data_dir, fs::path("--no-watchdog"));
  // The switch was consumed as the folder's name, so it must not also take effect.
  EXPECT_FALSE(odd.no_watchdog);
  // A repeated option overwrites; the token keeps inner blanks but is trimmed at the ends.
  CliArgs again = ok({"--mcp-port", "1", "--mcp-port=2", "--mcp-token", " a b ", "-V", "-h", "--mcp-disabled"});
  // Both spellings write the same field, so the later 2 replaces the 1.
  EXPECT_EQ(again.mcp_port, 2);
  ASSERT_TRUE(again.mcp_token);
  EXPECT_EQ(again.mcp_token->view(), "a b");
  // Neither -V nor -h stops parsing: --mcp-disabled comes after both and still counts.
  EXPECT_TRUE(again.version && again.help && again.mcp_disabled);
}

TEST(CliArgs, DataDirTildeExpansion) {
  {
    EnvVar home("HOME", "/Users/u");
    EXPECT_EQ(ok({"--data-dir", "~/x"}).data_dir, fs::path("/Users/u/x"));
    EXPECT_EQ(ok({"--data-dir=~"}).data_dir, fs::path("/Users/u"));
    // Just a lone "~" or a leading "~/" is expanded; another user's home is left as written.
    EXPECT_EQ(ok({"--data-dir", "~bob/x"}).data_dir, fs::path("~bob/x"));
    EXPECT_EQ(ok({"--data-dir", "rel/~/x"}).data_dir, fs::path("rel/~/x"));  // not made absolute
  }
  // The HOME set in the block above has been restored by now; a null value removes it, and the
  // path then keeps its tilde.
  EnvVar no_home("HOME", nullptr);
  EXPECT_EQ(ok({"--data-dir", "~/x"}).data_dir, fs::path("~/x"));
}

TEST(CliArgs, HelpText) {
  const std::string help = format_help();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Splits at newlines and keeps empty pieces, including one after a final newline: "a\nb" gives
  // two pieces, "a\nb\n" three. The blank separator lines therefore count, and a newline added at
  // the end of the help would make an 18th piece.
  for (;;) {
    auto nl = help.find('\n', start);
    lines.push_back(help.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Fatal, because the indexes below go up to 16 and would run past a shorter vector.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_TRUE(lines[0].starts_with("quarrin-core 0.8.2 — Quarrin "));
  EXPECT_TRUE(lines[0].ends_with(" SSH/SFTP/MCP core daemon"));
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "USAGE:");
  EXPECT_EQ(lines[3], "\tquarrin-core [OPTIONS]");
  EXPECT_EQ(lines[5], "OPTIONS:");
  // Compared by prefix because the text after it is the default folder, which varies with the
  // environment.
  EXPECT_TRUE(
      lines[6].starts_with("\t--data-dir <path>    Data directory for sockets, lock file, and SQLite DB (default: "));
  EXPECT_EQ(lines[7],
            "\t--parent-pid <pid>   Host app PID monitored by the watchdog (default: parent PID via getppid())");
  EXPECT_EQ(lines[9], "\t--mcp-port <port>    Loopback Streamable HTTP MCP port (default: 18790; 0 for ephemeral)");
  EXPECT_EQ(
      lines[10],
      "\t--mcp-token <token>  Bearer token for HTTP MCP (or QUARRIN_MCP_TOKEN env var; random 32B hex if omitted)");
  EXPECT_EQ(lines[13], "\t-h, --help           Print this help message");
  EXPECT_EQ(lines[15], "ENVIRONMENT:");
  EXPECT_TRUE(lines[16].starts_with("\tQUARRIN_RELAY_CA     PEM file, or folder of PEM files, of the CA trusted"));
}

TEST(DefaultDataDir, XdgThenHomeNeverTmp) {
  {
    EnvVar xdg("XDG_DATA_HOME", "/srv/xdg");
    EXPECT_EQ(default_data_dir(), fs::path("/srv/xdg/Quarrin"));
  }
  // Lives until the end of the test, so each later call also has to pass over XDG_DATA_HOME.
  EnvVar relative("XDG_DATA_HOME", "relative/dir");  // not absolute: ignored, as XDG says
  {
    EnvVar home("HOME", "/home/q");
    EXPECT_EQ(default_data_dir(), fs::path("/home/q/.local/share/Quarrin"));
  }
  EnvVar empty_home("HOME", "");
  const fs::path fallback = default_data_dir();  // from the user database
  // The machine's user database may or may not supply a home, so an empty path passes as well.
  EXPECT_TRUE(fallback.empty() || fallback.string().ends_with("/.local/share/Quarrin")) << fallback;
  EXPECT_NE(fallback, fs::path("/tmp/Quarrin"));
}

TEST(DaemonConfig, TokenWatchdogAndFixedSettings) {
  CliArgs cli;
  cli.data_dir = "/tmp/qcfg-a";
  // The command-line token wins; an environment token keeps its blanks; blanks give a fresh one.
  cli.mcp_token = SecretString("cli-token");
  EXPECT_EQ(DaemonConfig::from_cli_args(cli, SecretString("env")).mcp_token.view(), "cli-token");
  cli.mcp_token.reset();
  EXPECT_EQ(DaemonConfig::from_cli_args(cli, SecretString("  env  ")).mcp_token.view(), "  env  ");
  const SecretString fresh = DaemonConfig::from_cli_args(cli, SecretString(" \t ")).mcp_token;
  // 32 bytes written as hex make 64 digits.
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(fresh.view().find_first_not_of("0123456789abcdef"), std::string::npos);
  // A missing environment token is treated like a blank one, and two generated tokens must differ,
  // which a fixed fallback would not survive.
  EXPECT_NE(fresh, DaemonConfig::from_cli_args(cli, std::nullopt).mcp_token);

  cli.parent_pid = 42;
  EXPECT_EQ(DaemonConfig::from_cli_args(cli, std::nullopt).watchdog_parent_pid, 42u);
  cli.no_watchdog = true;
  // parent_pid is still 42 here: --no-watchdog wins over an explicit pid.
  EXPECT_FALSE(DaemonConfig::from_cli_args(cli, std::nullopt).watchdog_parent_pid);
  cli.no_watchdog = false;
  cli.parent_pid.reset();
  // With no pid given, the parent of this process is watched, unless that is pid 1 or lower, as
  // when the test runs directly under init; then there is no watchdog. The expectation follows the
  // same split, so it holds in both settings.
  EXPECT_EQ(DaemonConfig::from_cli_args(cli, std::nullopt).watchdog_parent_pid,
            ::getppid() > 1 ? std::optional<std::uint32_t>(::getppid()) : std::nullopt);

  DaemonConfig c = DaemonConfig::from_cli_args(cli, std::nullopt);
  EXPECT_EQ(c.mcp_bind_addr, "127.0.0.1");
  EXPECT_TRUE(c.mcp_enabled);
  EXPECT_EQ(c.watchdog_interval, std::chrono::seconds(1));
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(c.policy.max_recursion_depth, 16u);
  EXPECT_EQ(c.gui_socket_path(), fs::path("/tmp/qcfg-a/gui.sock"));
  EXPECT_EQ(c.lock_file_path(), fs::path("/tmp/qcfg-a/core.lock"));
  EXPECT_EQ(c.db_path(), fs::path("/tmp/qcfg-a/quarrin.db"));
  EXPECT_EQ(c.logs_dir_path(), fs::path("/tmp/qcfg-a/logs"));
  // Beside the data folder, never in it, however the folder was written.
  EXPECT_EQ(c.kept_file_path(), fs::path("/tmp/qcfg-a.kept"));
  // Doubled slash, dot and trailing slash: appending ".kept" to this spelling as it stands would
  // name a file inside the folder.
  c.data_dir = "/tmp//qcfg-a/./";
  EXPECT_EQ(c.kept_file_path(), fs::path("/tmp/qcfg-a.kept"));
}

TEST(BootstrapRegistry, RegisteredUnknownAndDefault) {
  // An unknown folder gives an empty list, which is not the same answer as nullopt, the one given
  // for the default folder. The registry outlasts a single test, so this name must not be
  // registered by another one.
  EXPECT_EQ(bootstrap_paths_for_data_dir("/tmp/qreg-nobody"), std::vector<fs::path>{});
  EXPECT_EQ(bootstrap_paths_for_data_dir(default_data_dir()), std::nullopt);
  // Registered under an untidy spelling and looked up under the plain one: both must lead to the
  // same entry.
  register_bootstrap_paths_for_data_dir("/tmp//qreg-a/", std::vector<fs::path>{"/b1"});
  EXPECT_EQ(bootstrap_paths_for_data_dir("/tmp/qreg-a"), std::vector<fs::path>{"/b1"});
  // The daemon registers its own directory with "absent" when it resolves its configuration.
  CliArgs cli;
  cli.data_dir = "/tmp/qreg-a";
  (void)DaemonConfig::from_cli_args(cli, std::nullopt);
  // Resolving the configuration replaced the list registered above, so the result is nullopt and
  // no longer {"/b1"}.
  EXPECT_EQ(bootstrap_paths_for_data_dir("/tmp/qreg-a"), std::nullopt);
}

TEST(DaemonError, Texts) {
  EXPECT_STREQ(
      DaemonError::already_running("/d/core.lock", 42).what(),
      "another quarrin-core instance is already running for this data directory (lock: /d/core.lock, pid: 42)");
  // When the holder's pid is unknown, that part is left out of the text rather than shown as zero.
  EXPECT_STREQ(DaemonError::already_running("/d/core.lock", std::nullopt).what(),
               "another quarrin-core instance is already running for this data directory (lock: /d/core.lock)");
  // A system error reads as strerror() words it, followed by the path it concerns.
  EXPECT_STREQ(DaemonError::io_errno(ENOENT).what(), "I/O error: No such file or directory");
  // The wording is that of the C locale, which a program keeps until it calls setlocale; under a
  // translated locale these comparisons would fail.
  EXPECT_STREQ(DaemonError::io_errno(EADDRINUSE, "/run/q/gui.sock").what(),
               "I/O error: Address already in use (/run/q/gui.sock)");
  EXPECT_STREQ(DaemonError::storage("sqlite error: x").what(), "storage error: sqlite error: x");
  EXPECT_STREQ(DaemonError::invalid_config("x").what(), "invalid configuration: x");
}

}  // namespace
}  // namespace quarrin::daemon
