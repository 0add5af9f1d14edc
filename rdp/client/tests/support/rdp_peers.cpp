#include "rdp_peers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quarrin/rdp/wire.hpp"

extern char** environ;

namespace quarrin::rdp::testing {

namespace fs = std::filesystem;

namespace {

bool port_accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Process p(argv, env, "/dev/null");
  p.close_in();
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = read(p.out(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  p.wait_exit(kWait);
  return out;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log)
    : log_(log) {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& extra : env) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(extra);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (err >= 0) dup2(err, 2);
    setpgid(0, 0);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (err >= 0) close(err);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait_exit(kWait);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

void Process::close_out() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void Process::close_in() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool Process::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  wait_for(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return status_;
}

std::string Process::log() const { return read_file(log_); }

XServer::XServer(const fs::path& dir) {
  const std::string xvfb = which("Xvfb");
  if (xvfb.empty()) {
    missing_ = "Xvfb is not installed (package xvfb)";
    return;
  }
  // -displayfd writes the display number to the descriptor once the server accepts clients: the
  // test reads it from the child's standard output. -noreset: without it the server resets each
  // time its last client leaves, and a client connecting meanwhile is refused.
  xvfb_.emplace(
      std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
      std::vector<std::string>{}, dir / "xvfb.log");
  std::string number;
  char c = 0;
  pollfd p{xvfb_->out(), POLLIN, 0};
  while (poll(&p, 1, 20000) == 1 && read(xvfb_->out(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) {
    missing_ = "Xvfb did not start: " + xvfb_->log();
    return;
  }
  display_ = ":" + number;
  // Accepting clients: its socket answers.
  const std::string socket_path = "/tmp/.X11-unix/X" + number;
  if (!wait_for(
          [&] {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
            const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            return ok;
          },
          kWait)) {
    missing_ = "Xvfb does not accept clients on " + socket_path + ": " + xvfb_->log();
  }
}

XServer::~XServer() {
  if (xvfb_) xvfb_->signal(SIGTERM);
}

ShadowServer::ShadowServer(const XServer& x, const fs::path& dir, Options options) : dir_(dir) {
  const std::string shadow = which("freerdp-shadow-cli");
  if (!x.unavailable_reason().empty()) {
    missing_ = x.unavailable_reason();
    return;
  }
  if (shadow.empty()) {
    missing_ = "freerdp-shadow-cli is not installed (package freerdp2-shadow-x11)";
    return;
  }
  std::vector<std::string> env = x.env();
  env.push_back("HOME=" + dir.string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  // A port taken in between, or an X server that is slow to take its first client, ends a start:
  // it is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = {shadow, "/port:" + std::to_string(port_), "/bind-address:127.0.0.1",
                                     "/sec:" + options.security};
    if (options.sam_file.empty()) {
      argv.push_back("-auth");
    } else {
      argv.push_back("+auth");
      argv.push_back("/sam-file:" + options.sam_file);
    }
    server_.reset();
    server_.emplace(argv, env, dir / ("shadow-" + std::to_string(attempt) + ".log"));
    if (wait_for([&] { return port_accepts(port_) || server_->wait_exit(std::chrono::milliseconds(0)); }, kWait) &&
        port_accepts(port_)) {
      missing_.clear();
      return;
    }
    missing_ = "freerdp-shadow-cli did not listen: " + server_->log();
  }
}

ShadowServer::~ShadowServer() {
  if (server_) server_->signal(SIGTERM);
  if (server_ && !server_->wait_exit(std::chrono::seconds(5))) server_->signal(SIGKILL);
}

std::string ShadowServer::fingerprint() const {
  const std::string out = run_capture({which("openssl"), "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                       (dir_ / "config/freerdp/shadow/shadow.crt").string()});
  const auto eq = out.find('=');
  if (eq == std::string::npos) return {};
  std::string fp = out.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

TestRdpServer::TestRdpServer(const fs::path& dir) : dir_(dir) {
  const fs::path binary = fs::path(QUARRIN_BINARY_DIR) / "bin" / "quarrin-test-rdp-server";
  if (access(binary.c_str(), X_OK) != 0) {
    missing_ = "quarrin-test-rdp-server was not built";
    return;
  }
  port_ = free_port();
  server_.emplace(std::vector<std::string>{binary.string(), std::to_string(port_), dir.string()},
                  std::vector<std::string>{}, dir / "test-server.log");
  if (!wait_for([&] { return port_accepts(port_) || server_->wait_exit(std::chrono::milliseconds(0)); }, kWait) ||
      !port_accepts(port_)) {
    missing_ = "the test RDP server did not listen: " + server_->log();
  }
}

TestRdpServer::~TestRdpServer() {
  if (server_) server_->close_in();
  if (server_ && !server_->wait_exit(std::chrono::seconds(5))) server_->signal(SIGKILL);
}

void TestRdpServer::command(const std::string& line) { server_->write(line + "\n"); }

std::vector<std::string> TestRdpServer::input() const {
  std::vector<std::string> lines;
  std::stringstream s(read_file(dir_ / "input.log"));
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

std::string helper_binary() { return (fs::path(QUARRIN_BINARY_DIR) / "bin" / "quarrin-rdp").string(); }

Helper::Helper(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<std::string> argv = {helper_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  process_.emplace(argv, env, dir / "helper.err");
}

void Helper::send(int type, const std::string& payload) {
  std::uint8_t header[kFrameHeaderSize];
  rdp_encode_header(static_cast<std::uint8_t>(type), 0, 1, static_cast<std::uint32_t>(payload.size()), header);
  process_->write(std::string(reinterpret_cast<char*>(header), sizeof header) + payload);
}

std::optional<Helper::Frame> Helper::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (buffer_.size() >= kFrameHeaderSize) {
      rdp_frame_header h;
      if (!rdp_decode_header(reinterpret_cast<const std::uint8_t*>(buffer_.data()), &h)) return std::nullopt;
      if (buffer_.size() >= kFrameHeaderSize + h.length) {
        Frame f{h.type, h.seq, buffer_.substr(kFrameHeaderSize, h.length)};
        buffer_.erase(0, kFrameHeaderSize + h.length);
        return f;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{process_->out(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buf[65536];
    const ssize_t n = read(process_->out(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<Helper::Frame> Helper::next_of(int type, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next(left);
    if (!f) return std::nullopt;
    if (f->type == type) return f;
    skipped.push_back(*f);
  }
}

std::optional<nlohmann::json> Helper::state(const std::string& state, const std::string& stage,
                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = next_of(static_cast<int>(RdpFrameType::stateChanged), left);
    if (!f) return std::nullopt;
    auto j = f->json();
    if (j["state"] == state && (stage.empty() || j["stage"] == stage)) return j;
    skipped.push_back(*f);
  }
}

nlohmann::json connect_request(std::uint16_t port, const fs::path& shm_dir, const nlohmann::json& extra) {
  nlohmann::json j = {
      {"host", "127.0.0.1"}, {"port", port}, {"shm_dir", shm_dir.string()}, {"width", 1024}, {"height", 768}};
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

}  // namespace quarrin::rdp::testing
