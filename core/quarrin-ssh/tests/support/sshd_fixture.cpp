#include <csignal>
#include "sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace quarrin::ssh::testing {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// glibc 2.36 declares pidfd_open without C linkage; the system call is all it wraps.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("sshd fixture: " + what); }

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, std::string_view text, fs::perms mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + p.string());
  }
  fs::permissions(p, mode);
}

// The parent pid and state letter of a process, from /proc; nullopt when it is gone.
std::optional<std::pair<pid_t, char>> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return std::make_pair(ppid, state);
}

std::multimap<pid_t, pid_t> process_tree() {
  std::multimap<pid_t, pid_t> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    pid_t pid = std::stoi(name);
    if (auto st = proc_stat(pid)) children.emplace(st->first, pid);
  }
  return children;
}

// Orphans below this process come back to it instead of to pid 1 (which may never reap them),
// so stop() can reap every process of a killed sshd tree.
void become_subreaper() {
  static const bool done = [] { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }();
  (void)done;
}

constexpr const char* kTestUserPassword = "/run/quarrin-tests/password";

// Drops the hold this process took on the test user, locking the account when it was the last.
void release_test_user() { run_program({QUARRIN_TEST_USER_SCRIPT, "release", std::to_string(::getpid())}); }

// The test user's password, the account unlocked. Every process that logs in holds the account
// for itself until it exits: a run of ctest holds it too, but a benchmark or a test program started
// beside a run would otherwise lose the account (locked and expired) when that run ends.
std::string read_test_user_password() {
  if (run_program({QUARRIN_TEST_USER_SCRIPT, "acquire", std::to_string(::getpid())}) != 0)
    fail(std::string("cannot set up the test user with ") + QUARRIN_TEST_USER_SCRIPT);
  std::atexit(release_test_user);
  std::string password = read_file(kTestUserPassword);
  if (password.empty() || ::getpwnam(std::string(Sshd::kUser).c_str()) == nullptr)
    fail("the test user is missing after scripts/test-user acquire");
  return password;
}

void ensure_test_user() {
  ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
  (void)Sshd::password();
}

void keygen(const fs::path& path, const char* type) {
  fs::remove(path);
  fs::remove(fs::path(path.string() + ".pub"));
  std::vector<std::string> argv{kKeygen, "-q", "-t", type, "-N", "", "-C", "quarrin-test", "-f", path.string()};
  if (std::string_view(type) == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
  if (run_program(argv) != 0) fail(std::string("ssh-keygen failed for ") + type);
}

// Waits until `pid` has exited (it stays a zombie until reaped); false on timeout.
bool wait_exit(pid_t pid, Clock::time_point deadline) {
  Fd pfd(pidfd_open(pid, 0));
  if (pfd.fd < 0) return errno == ESRCH;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{pfd.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Waits until every pid is gone, reaping those that are (or become) children of this process.
void reap_all(const std::vector<pid_t>& pids, Clock::time_point deadline) {
  for (pid_t p : pids) {
    wait_exit(p, deadline);
    while (true) {
      int status;
      pid_t r = ::waitpid(p, &status, WNOHANG);
      if (r == p || !proc_stat(p)) break;
      // Still a zombie of a dying parent: it is handed to us (the subreaper) a moment later.
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(2ms);
    }
  }
}

// sshd's session processes that outlive their parent come to us as the subreaper, also after an
// ordinary logout; reap those that have ended so none is left as a zombie.
void reap_orphaned_sshd_zombies() {
  for (pid_t p : child_pids(::getpid())) {
    auto st = proc_stat(p);
    if (!st || st->second != 'Z') continue;
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    int status;
    if (name == "sshd") ::waitpid(p, &status, WNOHANG);
  }
}

}  // namespace

std::vector<pid_t> child_pids(pid_t parent) {
  std::vector<pid_t> out;
  auto tree = process_tree();
  auto [b, e] = tree.equal_range(parent);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

std::vector<pid_t> descendant_pids(pid_t root) {
  auto tree = process_tree();
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = tree.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

bool process_exists(pid_t pid) {
  auto st = proc_stat(pid);
  return st && st->second != 'Z' && st->second != 'X';
}

int run_program(const std::vector<std::string>& argv, std::string_view input) {
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    return -1;
  }
  if (!input.empty()) [[maybe_unused]]
    auto n = ::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string missing_prerequisite() {
  if (::geteuid() != 0) return "sshd tests need root (they create a test user and run sshd)";
  if (::access(kSshd, X_OK) != 0) return "openssh-server is not installed";
  if (::access(kKeygen, X_OK) != 0) return "openssh-client is not installed";
  return {};
}

}  // namespace

std::string Sshd::unavailable_reason() {
  const char* ci = std::getenv("CI");
  if (ci && std::string_view(ci) == "true") return {};
  return missing_prerequisite();
}

const std::string& Sshd::password() {
  static const std::string password = missing_prerequisite().empty() ? read_test_user_password() : std::string();
  return password;
}

bool Sshd::has_user(std::string_view name) {
  (void)password();  // the accounts exist once the hold is taken
  return ::getpwnam(std::string(name).c_str()) != nullptr;
}

std::string Sshd::shell_user_password() {
  const std::string& plain = password();
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (i > 0 && i % 8 == 0) out.push_back('-');
    out.push_back(plain[i]);
  }
  return out;
}

Sshd::Sshd(SshdOptions options) : options_(std::move(options)) {
  if (auto why = missing_prerequisite(); !why.empty()) fail(why);
  become_subreaper();
  ensure_test_user();

  char tmpl[] = "/tmp/quarrin-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) fail("mkdtemp failed");
  dir_ = tmpl;
  // The user reads authorized_keys with its own rights.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  try {
    generate_host_keys();
    keygen(client_key_path(), "ed25519");
    write_file(dir_ / "authorized_keys", read_file(client_key_path().string() + ".pub"), fs::perms(0644));
    if (options_.user_ca) keygen(ca_key_path(), "ed25519");
    if (!options_.pam_service.empty()) fs::create_symlink(kSshd, dir_ / options_.pam_service);
    if (!options_.sftp_script.empty()) {
      const fs::path copy = dir_ / fs::path(options_.sftp_script.front()).filename();
      fs::copy_file(options_.sftp_script.front(), copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::perms(0644));
      std::string command = "/usr/bin/python3 " + copy.string();
      for (std::size_t i = 1; i < options_.sftp_script.size(); ++i) command += " " + options_.sftp_script[i];
      options_.sftp_subsystem = command;
    }
    start();
  } catch (...) {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

Sshd::~Sshd() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Sshd::generate_host_keys() const {
  keygen(host_key_path(), "ed25519");
  if (options_.rsa_host_key) keygen(rsa_host_key_path(), "rsa");
}

void Sshd::write_config() const {
  std::string c;
  auto line = [&](std::string_view l) {
    c += l;
    c += '\n';
  };
  for (const auto& l : options_.extra_config) line(l);
  line("Port " + std::to_string(port_));
  line("ListenAddress " + options_.listen_address);
  line("HostKey " + host_key_path().string());
  if (options_.rsa_host_key) line("HostKey " + rsa_host_key_path().string());
  line("PidFile " + (dir_ / "sshd.pid").string());
  line("StrictModes no");
  line("AuthorizedKeysFile " + (dir_ / "authorized_keys").string());
  line("UsePAM yes");
  line("PasswordAuthentication yes");
  line("KbdInteractiveAuthentication yes");
  line("AllowTcpForwarding yes");
  line("GatewayPorts clientspecified");
  if (options_.sftp_subsystem) line("Subsystem sftp " + *options_.sftp_subsystem);
  if (options_.user_ca) line("TrustedUserCAKeys " + ca_key_path().string() + ".pub");
  line("PrintMotd no");
  line("LogLevel DEBUG1");
  for (const auto& l : options_.trailing_config) line(l);
  write_file(config_path(), c, fs::perms(0600));
}

void Sshd::start(bool keep_port) {
  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (keep_port && attempt > 0) {
      // Moving to another port would leave every client (and known-hosts entry) of the test on
      // the old one: a socket of the stopped server may still be going away, so the same port is
      // tried again after a pause, and a port another program took is told, not changed.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    if (port_ == 0 || (attempt > 0 && !keep_port)) port_ = free_tcp_port(options_.listen_address);
    write_config();
    // Each start gets a fresh log, so waits for log lines never see an earlier run's.
    Fd log(::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (log.fd < 0) fail("cannot create the log");
    Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ::inotify_add_watch(inotify.fd, log_path().c_str(), IN_MODIFY);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, log.fd, 2);
    std::string cfg = config_path().string();
    // sshd names its PAM service after the program name it was started under.
    std::string program = options_.pam_service.empty() ? std::string(kSshd) : (dir_ / options_.pam_service).string();
    const char* argv[] = {program.c_str(), "-D", "-e", "-f", cfg.c_str(), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      fail("cannot start sshd: " + std::string(strerror(rc)));
    }

    const std::string ready = "Server listening on " + options_.listen_address + " port " + std::to_string(port_);
    Fd pidfd(pidfd_open(pid_, 0));
    auto deadline = Clock::now() + options_.start_timeout;
    bool exited = false;
    while (true) {
      last_log = read_file(log_path());
      if (last_log.find(ready) != std::string::npos) return;
      if (exited || Clock::now() >= deadline) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p[2] = {{inotify.fd, POLLIN, 0}, {pidfd.fd, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(std::max<long long>(left, 1))) > 0) {
        char buf[4096];
        while (::read(inotify.fd, buf, sizeof buf) > 0) {
        }
        if (p[1].revents) exited = true;  // read the log once more, then give up on this run
      }
    }
    bool port_taken = last_log.find("Address already in use") != std::string::npos;
    stop();
    if (!port_taken) break;
  }
  fail(std::string(keep_port ? "sshd did not start again on port " + std::to_string(port_) : "sshd did not start") +
       "; its log:\n" + last_log);
}

void Sshd::stop() {
  if (pid_ <= 0) return;
  auto deadline = Clock::now() + 5s;
  // The listener is held first: a connection it accepted while its tree was being killed would
  // outlive it, and a client reconnecting at once (a forward's transport) would still be served.
  ::kill(pid_, SIGSTOP);
  // Everything below the listener first, while the tree still shows who belongs to it.
  std::vector<pid_t> all;
  for (int round = 0; round < 10; ++round) {
    // Killed processes stay in the tree as zombies until their parent reaps them: only the
    // live ones count.
    auto below = testing::descendant_pids(pid_);
    std::erase_if(below, [](pid_t p) { return !process_exists(p); });
    if (below.empty()) break;
    for (pid_t p : below) ::kill(p, SIGKILL);
    for (pid_t p : below) wait_exit(p, deadline);
    all.insert(all.end(), below.begin(), below.end());
  }
  ::kill(pid_, SIGKILL);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reap_all(all, deadline);
  reap_orphaned_sshd_zombies();
  pid_ = -1;
}

void Sshd::restart(bool new_host_key) {
  stop();
  if (new_host_key) generate_host_keys();
  start(/*keep_port=*/true);
}

std::string Sshd::log() const { return read_file(log_path()); }

bool Sshd::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout) const {
#if defined(__SANITIZE_THREAD__)
  // The bounds are the ordinary builds': under ThreadSanitizer the client that makes sshd log runs
  // five to fifteen times slower, so they are three times as long, as ctest's time-outs are.
  timeout *= 3;
#endif
  Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ::inotify_add_watch(inotify.fd, log_path().c_str(), IN_MODIFY);
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (log().find(needle) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{inotify.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) > 0) {
      char buf[4096];
      while (::read(inotify.fd, buf, sizeof buf) > 0) {
      }
    }
  }
}

void Sshd::authorize_key(std::string_view public_key_line) const {
  std::ofstream out(dir_ / "authorized_keys", std::ios::app);
  out << public_key_line;
  if (!public_key_line.ends_with('\n')) out << '\n';
}

std::vector<pid_t> Sshd::connection_pids() const { return pid_ > 0 ? child_pids(pid_) : std::vector<pid_t>{}; }

std::vector<pid_t> Sshd::stop_connections() const {
  std::vector<pid_t> stopped;
  for (;;) {
    bool grew = false;
    for (pid_t p : descendant_pids()) {
      if (std::find(stopped.begin(), stopped.end(), p) != stopped.end()) continue;
      ::kill(p, SIGSTOP);
      stopped.push_back(p);
      grew = true;
    }
    if (!grew) return stopped;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Sshd::kill_connections(int sig) const {
  for (pid_t p : stop_connections()) {
    ::kill(p, sig);
    ::kill(p, SIGCONT);
  }
}

AccountTurn::AccountTurn(std::vector<std::string_view> users, Mode mode) {
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  const fs::path dir = "/run/quarrin-tests/accounts";
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (std::string_view user : users) {
    const fs::path file = dir / (std::string(user) + ".lock");
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    int rc = fd < 0 ? -1 : 0;
    if (fd >= 0) fds_.push_back(fd);
    while (fd >= 0 && (rc = ::flock(fd, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
      const std::string why = std::strerror(errno);
      for (int held : fds_) ::close(held);  // a constructor that throws runs no destructor
      fail("cannot take a turn on " + file.string() + ": " + why);
    }
  }
}

AccountTurn::~AccountTurn() {
  for (int fd : fds_) ::close(fd);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& log) : log_(log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test process, even when a crash skips the destructor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
}

bool ChildProcess::exited() {
  int status;
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ <= 0;
}

bool ChildProcess::wait_listening(std::uint16_t port, std::chrono::milliseconds limit, const std::string& address) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (exited()) return false;
    if (tcp_port_accepts(port, address)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string ChildProcess::log() const { return read_file(log_); }

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 250 && !exited(); ++i) std::this_thread::sleep_for(20ms);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

bool tcp_port_accepts(std::uint16_t port, const std::string& address) {
  Fd s(tcp_connect_blocking(port, address));
  return s.fd >= 0;
}

int tcp_connect_blocking(std::uint16_t port, const std::string& address) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return -1;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return std::exchange(s.fd, -1);
}

std::string tcp_ping_pong(std::uint16_t port, const std::string& message) {
  Fd s(tcp_connect_blocking(port));
  if (s.fd < 0) return "(refused)";
  (void)::send(s.fd, message.data(), message.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.size() < message.size()) {
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

std::vector<pid_t> Sshd::descendant_pids() const {
  return pid_ > 0 ? testing::descendant_pids(static_cast<pid_t>(pid_)) : std::vector<pid_t>{};
}

}  // namespace quarrin::ssh::testing
