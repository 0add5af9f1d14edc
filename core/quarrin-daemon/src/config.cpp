/*
 * Turns the command line, environment and user database into the settings the daemon runs with,
 * and handles the two descriptors its starter may pass: one that yields the application key, one
 * that takes a start failure. Arguments are parsed first into plain options, and the config is
 * then built from them with the remaining defaults filled in. A process-wide, locked table keyed
 * by data directory holds bootstrap paths; building a config and asking it for certain paths both
 * write to that table, and other code reads it by directory. Bad input comes back as an error text
 * or an empty result.
 */
#include "quarrin/daemon/config.hpp"

#include "quarrin/base/process_guard.hpp"

#include <pwd.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "quarrin/base/process_guard.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/uuid.hpp"

namespace quarrin::daemon {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  // Blank input must leave here: with first at npos the substr below would throw.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::variant<std::uint16_t, std::string> parse_port(std::string_view value) {
  // The limit is what keeps the cast below from losing bits. Zero passes, since it asks for an
  // ephemeral port.
  auto v = text::parse_decimal(value, 65535);
  if (!v) return "invalid --mcp-port '" + std::string(value) + "': expected 0..=65535";
  return static_cast<std::uint16_t>(*v);
}

std::variant<std::uint32_t, std::string> parse_pid(std::string_view value) {
  auto v = text::parse_decimal(value, 4294967295u);
  if (!v) return "invalid --parent-pid '" + std::string(value) + "': expected positive integer";
  // Zero is in range for the parser, so it needs its own refusal; it names no process to watch.
  if (*v == 0) return std::string("invalid --parent-pid '0': must be >= 1");
  return static_cast<std::uint32_t>(*v);
}

std::string home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit, and 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
  // pw_dir points into buf, so the conversion to a string has to happen before buf goes out of
  // scope.
  return found->pw_dir;
}

// Component by component, so "a//b" and "a/b" (and "a/./b") are one key.
std::string registry_key(const fs::path& path) {
  std::string key;
  for (const auto& part : path) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    // The root is itself a component, so "/a/b" arrives as "/", "a", "b". Skipping the separator
    // after "/" gives "/a/b" rather than "//a/b". A component ".." is kept as it is, and links are
    // not followed.
    if (!key.empty() && key != "/") key += '/';
    key += s;
  }
  return key;
}

// Every access to entries goes through mu: shared for a lookup, exclusive for a registration. An
// entry holding nullopt is not the same as no entry; bootstrap_paths_for_data_dir answers the two
// differently.
struct BootstrapRegistry {
  std::shared_mutex mu;
  std::map<std::string, std::optional<std::vector<fs::path>>> entries;
};

BootstrapRegistry& bootstrap_registry() {
  // Never deleted, so code that still runs while static objects are destroyed at exit can use it.
  static BootstrapRegistry* r = new BootstrapRegistry;  // process-wide, never emptied
  return *r;
}

}  // namespace

fs::path expand_tilde(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (!home) return fs::path(std::string(text));
  if (text == "~") return fs::path(home);
  // Only "~" alone or before a slash is expanded: with HOME=/home/u, "~/q" gives "/home/u/q",
  // while "~bob/q" stays as written.
  if (text.starts_with("~/")) return fs::path(home) / std::string(text.substr(2));
  return fs::path(std::string(text));
}

fs::path default_data_dir() {
  // A relative XDG_DATA_HOME is ignored, because the directory would then depend on where the
  // daemon was started.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "Quarrin";
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) home = env;
  if (home.empty()) home = home_from_user_database();
  // With no home known the result is an empty path, not an error; callers have to expect it.
  if (home.empty()) return {};
  return fs::path(home) / ".local" / "share" / "Quarrin";
}

// Stops at the first error and returns its text. Help and version only set flags, so a bad
// argument after them is still reported. When an option is repeated, the last value wins.
std::variant<CliArgs, std::string> parse_cli_args(std::span<const std::string_view> args) {
  CliArgs cli;
  cli.data_dir = default_data_dir();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      cli.help = true;
      continue;
    }
    if (arg == "-V" || arg == "--version") {
      cli.version = true;
      continue;
    }
    if (arg == "--no-watchdog") {
      cli.no_watchdog = true;
      continue;
    }
    if (arg == "--mcp-disabled") {
      cli.mcp_disabled = true;
      continue;
    }
    static constexpr std::string_view kValueOptions[] = {"--data-dir", "--parent-pid", "--mcp-port", "--mcp-token"};
    std::string_view option;
    std::string_view value;
    for (std::string_view opt : kValueOptions) {
      if (arg == opt) {
        if (i + 1 >= args.size()) return "missing value for " + std::string(opt);
        // Advancing i here consumes the value, so the outer loop does not read it as an option.
        // The next argument is taken whatever it looks like, even if it starts with "--".
        value = trim(args[++i]);
      } else if (arg.size() > opt.size() && arg.starts_with(opt) && arg[opt.size()] == '=') {
        // For "--mcp-port=8080" the option has 10 characters, '=' sits at index 10 and the value
        // starts at 11. "--mcp-portal" has 'a' there, matches nothing and ends up as an unknown
        // argument.
        value = trim(arg.substr(opt.size() + 1));
      } else {
        continue;
      }
      option = opt;
      break;
    }
    if (option.empty()) return "unknown argument '" + std::string(arg) + "'. Use --help for usage.";
    if (value.empty()) return "value for " + std::string(option) + " cannot be empty";
    if (option == "--data-dir") {
      cli.data_dir = expand_tilde(value);
    } else if (option == "--parent-pid") {
      auto pid = parse_pid(value);
      if (auto* error = std::get_if<std::string>(&pid)) return std::move(*error);
      cli.parent_pid = std::get<std::uint32_t>(pid);
    } else if (option == "--mcp-port") {
      auto port = parse_port(value);
      if (auto* error = std::get_if<std::string>(&port)) return std::move(*error);
      cli.mcp_port = std::get<std::uint16_t>(port);
    } else {
      // This branch takes whatever the ones above did not, so a new entry in kValueOptions needs
      // its own branch or its value becomes the token.
      cli.mcp_token = SecretString(value);
    }
  }
  return cli;
}

std::string format_help() {
  const std::string port = std::to_string(kDefaultMcpPort);
  std::string text;
  // The parts are views, joined within the call, so port has to be a named string that outlives
  // it.
  auto line = [&text](std::initializer_list<std::string_view> parts, bool last = false) {
    for (std::string_view p : parts) text.append(p);
    if (!last) text.push_back('\n');
  };
  line({kProgramName, " ", kVersion, " — Quarrin C++20/Asio SSH/SFTP/MCP core daemon"});
  line({});
  line({"USAGE:"});
  line({"\t", kProgramName, " [OPTIONS]"});
  line({});
  line({"OPTIONS:"});
  line(
      {"\t--data-dir <path>    Data directory for sockets, lock file, and SQLite DB (default: "
       "$XDG_DATA_HOME/Quarrin or ~/.local/share/Quarrin)"});
  line({"\t--parent-pid <pid>   Host app PID monitored by the watchdog (default: parent PID via getppid())"});
  line({"\t--no-watchdog        Disable parent PID watchdog for standalone daemon usage"});
  line({"\t--mcp-port <port>    Loopback Streamable HTTP MCP port (default: ", port, "; 0 for ephemeral)"});
  line({"\t--mcp-token <token>  Bearer token for HTTP MCP (or ", kMcpTokenEnv, " env var; random 32B hex if omitted)"});
  line({"\t--mcp-disabled       Start with Streamable HTTP MCP disabled until enabled via RPC"});
  line({"\t-V, --version        Print version information"});
  line({"\t-h, --help           Print this help message"});
  line({});
  line({"ENVIRONMENT:"});
  line({"\tQUARRIN_RELAY_CA     PEM file, or folder of PEM files, of the CA trusted for peer hubs' WebSocket relays "
        "(default: the system's roots)"},
       true);
  return text;
}

DaemonConfig DaemonConfig::from_cli_args(const CliArgs& cli, std::optional<SecretString> env_token) {
  DaemonConfig config;
  config.data_dir = cli.data_dir;
  config.mcp_port = cli.mcp_port;
  config.mcp_enabled = !cli.mcp_disabled;
  if (cli.no_watchdog) {
    config.watchdog_parent_pid.reset();
  } else if (cli.parent_pid) {
    config.watchdog_parent_pid = cli.parent_pid;
  } else if (const pid_t parent = ::getppid(); parent > 1) {
    config.watchdog_parent_pid = static_cast<std::uint32_t>(parent);
  }
  // The command line comes before the environment, and a blank token counts as none. Trimming
  // serves only this test; the token itself is stored as given.
  if (cli.mcp_token && !trim(cli.mcp_token->view()).empty()) {
    config.mcp_token = *cli.mcp_token;
  } else if (env_token && !trim(env_token->view()).empty()) {
    config.mcp_token = std::move(*env_token);
  } else {
    config.mcp_token = SecretString::take(random_hex(32));
  }
  // Registered at once so that a lookup for this directory finds an entry even before one of the
  // path methods runs.
  register_bootstrap_paths_for_data_dir(config.data_dir, std::nullopt);
  return config;
}

fs::path DaemonConfig::logs_dir_path() const { return data_dir / "logs"; }
fs::path DaemonConfig::lock_file_path() const {
  // Registers again with the current bootstrap_paths, replacing the earlier entry, so a change
  // made to the config after it was built reaches the table. The gui socket and database paths do
  // the same.
  register_bootstrap_paths_for_data_dir(data_dir, bootstrap_paths);
  return data_dir / "core.lock";
}
fs::path DaemonConfig::gui_socket_path() const {
  register_bootstrap_paths_for_data_dir(data_dir, bootstrap_paths);
  return data_dir / "gui.sock";
}
fs::path DaemonConfig::mcp_socket_path() const { return data_dir / "mcp.sock"; }
fs::path DaemonConfig::db_path() const {
  register_bootstrap_paths_for_data_dir(data_dir, bootstrap_paths);
  return data_dir / "quarrin.db";
}
fs::path DaemonConfig::kept_file_path() const {
  fs::path folder = data_dir.lexically_normal();
  // A trailing slash leaves an empty file name. "/x/data/" is first cut to "/x/data", so the
  // result is "/x/data.kept", beside the folder and not inside it.
  if (!folder.has_filename()) folder = folder.parent_path();
  return folder.parent_path() / (folder.filename().string() + ".kept");
}

// Once the number is accepted, the descriptor is closed on every way out; a refused number leaves
// it alone. The problem text must be empty on entry, because after the read loop any text in it
// counts as a failure.
std::optional<SecretString> read_key_channel(std::string_view fd_text, std::string& problem) {
  const auto number = text::parse_decimal(trim(fd_text), 1u << 30);
  if (!number || *number < 3) {
    problem = "QUARRIN_APP_KEY_FD is not the number of an inherited descriptor (3 or more)";
    return std::nullopt;
  }
  const int fd = static_cast<int>(*number);
  // A program that attached a debugger while this process could still be attached to, or that
  // kept it from closing itself at its start, would read the key from its memory: none is taken
  // then, and the application is told why ("!", and the tracer's pid when there is one).
  if (const Exposure open = own_exposure(); !open.closed()) {
    problem = open.kind == Exposure::Kind::Traced
                  ? "process " + std::to_string(open.tracer) + " traces quarrin-core, which therefore takes no key"
                  : std::string(
                        "quarrin-core was not closed to its user's other programs when it started (its "
                        "closing was kept from it), so it takes no key");
    // With a tracer of pid 4321 this sends "!4321"; without one, just "!".
    const std::string told = "!" + (open.tracer > 0 ? std::to_string(open.tracer) : std::string());
    (void)::send(fd, told.data(), told.size(), MSG_NOSIGNAL);
    ::close(fd);
    return std::nullopt;
  }
  // The application's end of a socket pair sends the key only when asked, which is now: this
  // process is no longer open to its user's other programs (see main), and a socket, unlike a
  // pipe, cannot be opened again through /proc/<pid>/fd. A pipe (older starters, tests) holds the
  // key already.
  if (::send(fd, "?", 1, MSG_NOSIGNAL) < 0 && errno != ENOTSOCK) {
    problem = std::string("cannot ask for the application key on descriptor ") + std::to_string(fd) + ": " +
              std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  SecretString got;
  char buf[512];
  bool too_long = false;
  for (;;) {
    // Reads until end of file, not until a line end, so the sender has to close its end before the
    // key is accepted.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::string("cannot read the application key from descriptor ") + std::to_string(fd) + ": " +
                std::strerror(errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so got never grows past the limit; exactly kMaxKeyChannelBytes is
    // still accepted.
    if (got.size() + static_cast<std::size_t>(n) > kMaxKeyChannelBytes) {
      too_long = true;
      break;
    }
    got.append(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Stands before the result checks so that the stack copy of the key is wiped on failure too.
  secure_wipe(buf, sizeof buf);
  ::close(fd);
  if (!problem.empty()) return std::nullopt;
  if (too_long) {
    problem = "the application key channel carries more than " + std::to_string(kMaxKeyChannelBytes) + " bytes";
    return std::nullopt;
  }
  const std::string_view key = trim(got.view());
  if (key.empty() || !text::is_valid_utf8(key)) {
    problem = "the application key channel carries no key";
    return std::nullopt;
  }
  return SecretString(key);
}

// Returns the descriptor, now the caller's to close, or -1, in which case it is left open. Only a
// pipe is accepted, so a stray number naming some other open file is not written to later.
int take_start_reason_channel(std::string_view fd_text) {
  const auto number = text::parse_decimal(trim(fd_text), 1u << 30);
  if (!number || *number < 3) return -1;
  const int fd = static_cast<int>(*number);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  // Nothing this daemon starts (a proxy command, a shell) holds it, so that it ends with the daemon.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

void tell_start_failure(int fd, const text::PersonText& reason) {
  if (fd < 0) return;
  // One line each: a line end inside a form would make it two.
  const auto line = [](std::string form) {
    for (char& c : form)
      if (c == '\n' || c == '\r') c = ' ';
    return form + "\n";
  };
  // The application reads no more than its first 4 KiB; more would only fill the pipe.
  const std::string out = line(reason.english()) + line(reason.chinese());
  // English goes first, so a long reason loses the end of its Chinese line before any English.
  std::string_view rest = std::string_view(out).substr(0, 4096);
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A pipe may take only part of the text; the loop carries on from the first unwritten byte.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void register_bootstrap_paths_for_data_dir(const fs::path& data_dir, std::optional<std::vector<fs::path>> paths) {
  auto& r = bootstrap_registry();
  std::unique_lock lock(r.mu);
  r.entries.insert_or_assign(registry_key(data_dir), std::move(paths));
}

// A registered directory gets its stored value, copied while the lock is held. An unregistered one
// gets nullopt if it is the default directory and an empty list otherwise, so callers must tell
// "no list" from "a list of none".
std::optional<std::vector<fs::path>> bootstrap_paths_for_data_dir(const fs::path& data_dir) {
  auto& r = bootstrap_registry();
  {
    std::shared_lock lock(r.mu);
    auto it = r.entries.find(registry_key(data_dir));
    if (it != r.entries.end()) return it->second;
  }
  if (registry_key(data_dir) == registry_key(default_data_dir())) return std::nullopt;
  return std::vector<fs::path>{};
}

}  // namespace quarrin::daemon
