#pragma once
// A second kind of SSH server for the RSA hash tests: sig_server.py (paramiko), which announces
// the signature algorithms a test chooses, or none, and records the algorithm of every signed
// login request. One key is authorized; it listens on 127.0.0.1.
//
//   SigServer server(dir, rsa_key.pub, "none", "rsa-sha2-256");
//   login at server.address():server.port() ...
//   server.signed_requests()   // {"rsa-sha2-512", "rsa-sha2-256"}
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/protocol/models/hosts.hpp"
#include "sshd_fixture.hpp"

extern char** environ;

namespace quarrin::ssh::testing {

class SigServer {
 public:
  // Empty when the server can run here; otherwise what is missing.
  static std::string unavailable_reason() {
    if (run_program({"/usr/bin/python3", "-c", "import paramiko"}) != 0) return "python3-paramiko is not installed";
    if (::access("/usr/bin/ssh-keygen", X_OK) != 0) return "openssh-client is not installed";
    return {};
  }

  // `announce`: "none", or the RSA algorithms announced (comma-separated); `accept`: those whose
  // signatures it takes.
  SigServer(const std::filesystem::path& dir, const std::filesystem::path& authorized_pub, const std::string& announce,
            const std::string& accept)
      : out_(dir / ("sig_server." + std::to_string(++count_) + ".out")) {
    const std::filesystem::path host_key = dir / "sig_server_host_ed25519";
    if (!std::filesystem::exists(host_key) &&
        run_program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()}) != 0)
      throw std::runtime_error("ssh-keygen failed for the signature server's host key");
    const std::string script = QUARRIN_SOURCE_DIR "/core/quarrin-ssh/tests/support/sig_server.py";
    std::vector<std::string> argv{"/usr/bin/python3",      script,   host_key.string(),
                                  authorized_pub.string(), announce, accept};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start sig_server.py");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0) {
      std::istringstream lines(output());
      std::string word;
      if (lines >> word && word == "port") lines >> port_;
      if (port_ != 0) break;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sig_server.py did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SigServer() {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  SigServer(const SigServer&) = delete;
  SigServer& operator=(const SigServer&) = delete;

  std::string address() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  // A host record for this server, logging in as Sshd::kUser.
  protocol::Host host(protocol::AuthType auth) const {
    protocol::Host h;
    h.id = "h1";
    h.name = "sig";
    h.hostname = address();
    h.port = port();
    h.username = std::string(Sshd::kUser);
    h.auth_type = auth;
    return h;
  }

  // The algorithm of each signed login request so far, in order.
  std::vector<std::string> signed_requests() const {
    std::istringstream lines(output());
    std::vector<std::string> out;
    std::string word, algorithm;
    while (lines >> word) {
      if (word == "signed" && lines >> algorithm) out.push_back(algorithm);
    }
    return out;
  }

 private:
  std::string output() const {
    std::ifstream in(out_);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static inline int count_ = 0;
  std::filesystem::path out_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quarrin::ssh::testing
