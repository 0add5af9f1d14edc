#pragma once
// A real OpenSSH sshd for tests, on a free loopback port, from a temporary directory holding
// its config, host key, authorized_keys, pid file and log. Every SSH test talks to one of
// these; none uses a mock.
//
//   SKIP_WITHOUT_SSHD();                              // skips, or fails under CI=true
//   quarrin::ssh::testing::Sshd sshd;                 // started and accepting
//   connect to sshd.address():sshd.port() as Sshd::kUser with Sshd::password(),
//   or with the key at sshd.client_key_path();
//   sshd.wait_for_log("Accepted password", 5s);
//   sshd.stop();                                     // or let the destructor do it
//
// Needs root (it runs sshd as root, as CI does, and logs in as the test user);
// `unavailable_reason()` says why not. The test user's account is unlocked with a random
// password only while a test run holds it (scripts/test-user: ctest holds it for the whole run,
// a test program started by hand for its own life). Stopping kills the listener and every
// process below it (per-connection children, the user's shells) and reaps them, so a test
// leaves no process behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/testing/peers.hpp"
#include "quarrin/testing/ports.hpp"

// A test that needs sshd skips where it cannot run one, and fails there under CI=true.
#define SKIP_WITHOUT_SSHD() QUARRIN_NEED_PEER(::quarrin::ssh::testing::Sshd::unavailable_reason())

namespace quarrin::ssh::testing {

struct SshdOptions {
  // Any address of 127.0.0.0/8; chains use 127.0.0.2 and 127.0.0.3 for their further hops.
  std::string listen_address = "127.0.0.1";
  // Lines placed before the standard ones. sshd takes the first value of most keywords, so
  // these override the defaults (e.g. "AllowTcpForwarding local", "LogLevel DEBUG3").
  std::vector<std::string> extra_config;
  // Lines placed at the end: Match blocks belong here.
  std::vector<std::string> trailing_config;
  // Adds an RSA host key besides the ed25519 one (legacy algorithm tests).
  bool rsa_host_key = false;
  // Creates a user CA ($dir/ca, $dir/ca.pub) and trusts it for user certificates.
  bool user_ca = false;
  // The command of "Subsystem sftp"; nullopt leaves the subsystem out (sshd then refuses it).
  std::optional<std::string> sftp_subsystem = std::string("internal-sftp");
  // A Python script of the tests and its arguments, run by python3 as the sftp subsystem in place of
  // the above. The test user runs it and may not be able to enter the checkout (one in a home others
  // cannot enter), so it runs from a copy in the server's own folder.
  std::vector<std::string> sftp_script;
  // Runs sshd through a symlink of this name, so PAM reads /etc/pam.d/<pam_service> (which the
  // test writes) instead of /etc/pam.d/sshd.
  std::string pam_service;
  std::chrono::milliseconds start_timeout{10000};
};

class Sshd {
 public:
  static constexpr std::string_view kUser = "qtest";  // login shell /bin/sh
  // The test user's password for this run; empty where sshd tests cannot run.
  static const std::string& password();
  // Accounts whose login shells are bash, zsh and fish (scripts/test-user), with
  // shell_user_password(); has_user tells whether the account exists here (zsh and fish may not be
  // installed).
  static constexpr std::string_view kBashUser = "qtest-bash";
  static constexpr std::string_view kZshUser = "qtest-zsh";
  static constexpr std::string_view kFishUser = "qtest-fish";
  // The same shells for the tests that plant files in the account they log in to (start-up files,
  // canary trees, a repository): no other test logs in to these, and their tests take turns on each
  // (AccountTurn, and the account's name as the test's RESOURCE_LOCK).
  static constexpr std::string_view kAgentBashUser = "qtest-agent-bash";
  static constexpr std::string_view kAgentZshUser = "qtest-agent-zsh";
  static constexpr std::string_view kAgentFishUser = "qtest-agent-fish";
  static bool has_user(std::string_view name);
  // password() in groups of eight characters joined by '-'.
  static std::string shell_user_password();

  // Starts sshd and waits until it accepts connections. Throws std::runtime_error (with the
  // sshd log) when it cannot.
  explicit Sshd(SshdOptions options = {});
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Empty when sshd tests can run here; otherwise why not. Always empty under CI=true, where a
  // missing sshd fails the test (the constructor throws) instead of skipping it.
  static std::string unavailable_reason();

  // Kills the listener and all its descendants and reaps them; idempotent.
  void stop();
  // Stops and starts again on the same port, optionally with a fresh host key.
  void restart(bool new_host_key = false);
  bool running() const noexcept { return pid_ > 0; }

  const std::string& address() const noexcept { return options_.listen_address; }
  std::uint16_t port() const noexcept { return port_; }
  pid_t pid() const noexcept { return pid_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path log_path() const { return dir_ / "sshd.log"; }
  std::filesystem::path config_path() const { return dir_ / "sshd_config"; }
  std::filesystem::path host_key_path() const { return dir_ / "hostkey_ed25519"; }  // .pub beside it
  std::filesystem::path rsa_host_key_path() const { return dir_ / "hostkey_rsa"; }
  // An ed25519 client key without passphrase, listed in authorized_keys (.pub beside it).
  std::filesystem::path client_key_path() const { return dir_ / "client_ed25519"; }
  std::filesystem::path ca_key_path() const { return dir_ / "ca"; }

  // The whole log so far.
  std::string log() const;
  // Waits until the log holds `needle` (counted from the start of the file); false on timeout, which
  // is three times as long under ThreadSanitizer.
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout) const;
  // Appends a line to authorized_keys (sshd reads it at each login).
  void authorize_key(std::string_view public_key_line) const;

  // The per-connection sshd processes (direct children of the listener).
  std::vector<pid_t> connection_pids() const;
  // Every process below the listener.
  std::vector<pid_t> descendant_pids() const;
  // SIGSTOPs every process serving the current connections and returns them (for SIGCONT).
  // sshd may still be forking a post-login child, so the tree is listed and stopped again until
  // nothing new appears: a stopped parent cannot fork any more.
  std::vector<pid_t> stop_connections() const;
  // Sends `sig` to every process serving the current connections, after stopping the whole
  // tree first: a signal sent while sshd forks its post-login child would miss that child, which
  // holds the connection's socket too.
  void kill_connections(int sig) const;

 private:
  void write_config() const;
  void generate_host_keys() const;
  // keep_port: a restart, whose clients reconnect to the port they know (and whose known-hosts
  // entries name it), tries only that port.
  void start(bool keep_port = false);

  SshdOptions options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A turn on test accounts, held from construction to destruction, that holds across test processes
// (other ctest runs on this machine, other worktrees): an exclusive flock on a file of each account
// under /run/quarrin-tests/accounts/, taken in the order of the names so that two tests wanting
// the same accounts cannot each hold one the other waits for. A test that changes an account's
// files takes it exclusive; one that only logs in to such an account and reads takes it shared.
// Within one ctest run the account's name as the test's RESOURCE_LOCK keeps the turns from holding
// a slot while they wait.
class AccountTurn {
 public:
  enum class Mode { Shared, Exclusive };
  AccountTurn(std::vector<std::string_view> users, Mode mode);
  ~AccountTurn();
  AccountTurn(const AccountTurn&) = delete;
  AccountTurn& operator=(const AccountTurn&) = delete;

 private:
  std::vector<int> fds_;
};

// A helper program (an HTTP server, a proxy, socat) started by a test, its output in `log`. It
// is stopped by its pid (SIGTERM, then SIGKILL) and reaped, and dies with the test process.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool exited();
  // Until the program accepts TCP connections at address:port; false when it died or took too long.
  bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(20),
                      const std::string& address = "127.0.0.1");
  std::string log() const;
  void stop();

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

// A TCP port nothing listens on at `address` now, below the kernel's own range (ports.hpp).
using quarrin::testing::free_tcp_port;
// Something accepts TCP connections at address:port.
bool tcp_port_accepts(std::uint16_t port, const std::string& address = "127.0.0.1");
// A blocking TCP connection to address:port (IPv4), for the caller to close; -1 on failure.
int tcp_connect_blocking(std::uint16_t port, const std::string& address = "127.0.0.1");
// Sends `message` on a new connection to 127.0.0.1:port and reads as many bytes back (fewer when
// the other side closes first), then closes it.
std::string tcp_ping_pong(std::uint16_t port, const std::string& message);

// Process helpers the SSH tests share.
std::vector<pid_t> child_pids(pid_t parent);
std::vector<pid_t> descendant_pids(pid_t root);
bool process_exists(pid_t pid);  // false for a zombie
// Runs a program to completion (argv[0] is a path); returns its exit status, -1 if it could
// not run. `input` is written to its standard input.
int run_program(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace quarrin::ssh::testing
