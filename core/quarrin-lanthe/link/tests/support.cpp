/*
 * Gives the link tests their sockets, identities, polling, child processes and temporary
 * directories, built on POSIX calls. Failures are mostly reported through plain values: -1 for a
 * socket, an empty path for a program or directory, false for a command. Child and TempDir tie a
 * process and a directory to an object's lifetime, so a test that lets a program use a TempDir
 * should declare the directory first.
 */
#include "support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarrin::lanthe::testing {

int udp_socket(const SocketAddress& address) {
  const int fd = ::socket(address.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (address.is_v6()) {
    // Turning V6ONLY off lets an IPv6 socket carry IPv4 traffic too; it has to be done before
    // bind.
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, address.data(), address.size()) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

SocketAddress loopback(std::uint16_t port) { return *SocketAddress::parse_ip("127.0.0.1", port); }

SocketAddress udp_socket_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

std::uint16_t free_udp_port() {
  const int fd = udp_socket(loopback());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  ::close(fd);
  return SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len)->port();
}

std::shared_ptr<const peer::crypto::IdentityKeypair> new_identity() {
  return std::make_shared<const peer::crypto::IdentityKeypair>(peer::crypto::IdentityKeypair::generate());
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check catches a condition that came true during the final sleep, and means a zero
  // limit still tests it once.
  return condition();
}

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
             const std::filesystem::path& home)
    : log_(log) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // The argv pointers refer into the strings of `all`, so that vector must be complete before they
  // are taken; growing it could move them.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Descriptor 2 copies descriptor 1, so the log must be opened on 1 first.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited HOME is left out when a replacement is given, so the child sees just one.
    if (home.empty() || std::strncmp(*e, "HOME=", 5) != 0) env_text.emplace_back(*e);
  }
  if (!home.empty()) env_text.push_back("HOME=" + home.string());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn does not search PATH, so `program` must be a path.
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // Also keeps kill() from getting -1, which would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows 200 waits of 10 ms, about two seconds, before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::string Child::log() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string templ = (std::filesystem::temp_directory_path() / "quarrin-lanthe-XXXXXX").string();
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace quarrin::lanthe::testing
