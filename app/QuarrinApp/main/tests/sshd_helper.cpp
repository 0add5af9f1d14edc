// The sshd fixture for the window's tests, which are scripts: starts one sshd, prints where it
// listens and what to log in with, and stops it when its standard input closes. Lines on its
// standard input drive it meanwhile, each answered "ok" once done: "stop" (nothing listens),
// "start" (the same port and key again), "rekey" (the same port, a new host key); "drop" kills
// its client connections (sshd itself keeps listening) and is answered "dropped". SIGTERM, SIGINT
// and SIGHUP stop it as a closed input does: the scripts end what they started with SIGTERM, and
// an sshd left behind would keep listening after the test.
//
// With `--listen <address>` it listens there (any address of 127.0.0.0/8) instead of 127.0.0.1: a
// second host beside the first. With `--sftp-script <script> [<argument>...]` (after it), its "sftp"
// subsystem is that Python SFTP server (the daemon's hostile one, say) instead of OpenSSH's.
//
//   quarrin-test-sshd  ->  "address=127.0.0.1\nport=40123\nuser=qtest\nkey=/tmp/.../client\n
//                           hostkey=/tmp/.../hostkey_ed25519\npassword=...\nlog=/tmp/.../sshd.log\n
//                           ready\n"
//   exit 77 with the reason when sshd cannot run here (never under CI=true).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "support/sshd_fixture.hpp"

namespace {

int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 's';
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

// The next line of standard input, or nothing once it closed or a stop signal came.
class Lines {
 public:
  std::optional<std::string> next() {
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string line = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return line;
      }
      if (closed_) return std::nullopt;
      pollfd fds[2] = {{0, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (fds[1].revents) return std::nullopt;
      if (!fds[0].revents) continue;
      char chunk[512];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        if (buffer_.empty()) return std::nullopt;
        std::string line;
        line.swap(buffer_);
        return line;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  using quarrin::ssh::testing::Sshd;
  quarrin::ssh::testing::SshdOptions options;
  int at = 1;
  if (argc > at + 1 && std::string(argv[at]) == "--listen") {
    options.listen_address = argv[at + 1];
    at += 2;
  }
  if (argc > at + 1 && std::string(argv[at]) == "--sftp-script") options.sftp_script.assign(argv + at + 1, argv + argc);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::cerr << why << "\n";
    return 77;
  }
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 1;
  }
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &stop, nullptr);
  Sshd sshd(options);
  std::cout << "address=" << sshd.address() << "\nport=" << sshd.port() << "\nuser=" << Sshd::kUser
            << "\nkey=" << sshd.client_key_path().string() << "\nhostkey=" << sshd.host_key_path().string()
            << "\npassword=" << Sshd::password() << "\nlog=" << sshd.log_path().string() << "\nready" << std::endl;
  Lines lines;
  while (std::optional<std::string> next = lines.next()) {
    const std::string& line = *next;
    if (line == "drop") {
      sshd.kill_connections(SIGKILL);
      std::cout << "dropped" << std::endl;
      continue;
    }
    if (line == "stop") sshd.stop();
    if (line == "start") sshd.restart(false);
    if (line == "rekey") sshd.restart(true);
    std::cout << "ok" << std::endl;
  }
  sshd.stop();
  return 0;
}
