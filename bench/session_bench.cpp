// SSH terminal sessions through the daemon, against OpenSSH's client on the same sshd in the
// same run.
//
// Throughput: `cat` of a 512 MiB text file in a session's terminal, read by an application as
// PTY output frames from gui.sock, against `ssh -tt host cat <file>` read from its standard
// output.
//
// Open latency: sessions.open (connect, authenticate, PTY, shell) until the first byte of the
// prompt arrives, against `ssh -tt host true` until it exits.
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-session
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ratio_main.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarrin::ssh::testing::Sshd;

constexpr std::uint8_t kRequest = 0x01, kResponse = 0x02, kPtyInput = 0x10, kPtyOutput = 0x11;
constexpr std::size_t kFileBytes = 512ull << 20;
// Assembled by the shell, so the echo of the typed line never holds it.
constexpr std::string_view kDoneMarker = "QNDONE_MARK";

std::string header(std::uint8_t type, std::uint32_t session, std::size_t length) {
  std::string h(12, '\0');
  h[0] = 'Q';
  h[1] = 'N';
  h[2] = static_cast<char>(type);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((session >> (24 - 8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xff);
  return h;
}

std::uint32_t be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The application: one blocking socket, frames read in large chunks. It answers the daemon's
// host-key question with yes and its Keychain fetches with the test user's password. Both
// clients log in with the same key: a password login would time the server's password hashing.
class App {
 public:
  explicit App(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    buf_.resize(4 << 20);
  }
  ~App() { ::close(fd_); }

  void send(std::uint8_t type, std::uint32_t session, std::string_view payload) {
    std::string frame = header(type, session, payload.size());
    frame.append(payload);
    std::size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = ::write(fd_, frame.data() + off, frame.size() - off);
      if (n <= 0) throw std::runtime_error("write");
      off += static_cast<std::size_t>(n);
    }
  }

  nlohmann::json call(const std::string& method, nlohmann::json params) {
    const int id = ++next_id_;
    send(kRequest, 0, nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    std::optional<nlohmann::json> answer;
    pump([&](std::uint8_t type, std::uint32_t, std::string_view payload) {
      if (type != kResponse) return false;
      auto message = nlohmann::json::parse(payload);
      if (message.value("id", 0) != id) return false;
      answer = std::move(message);
      return true;
    });
    if (answer->contains("error")) throw std::runtime_error(method + ": " + (*answer)["error"].dump());
    return (*answer)["result"];
  }

  // Calls `on_frame` for each frame other than a reverse request, until it returns true.
  template <class F>
  void pump(F&& on_frame) {
    for (;;) {
      while (have_ - start_ >= 12) {
        const char* h = buf_.data() + start_;
        const std::uint32_t length = be32(h + 8);
        if (have_ - start_ < 12 + length) break;
        const std::uint8_t type = static_cast<std::uint8_t>(h[2]);
        const std::string_view payload(h + 12, length);
        start_ += 12 + length;
        if (type == kRequest) {
          answer_reverse(payload);
        } else if (on_frame(type, be32(h + 4), payload)) {
          return;
        }
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, have_ - start_);
        have_ -= start_;
        start_ = 0;
      }
      if (have_ == buf_.size()) buf_.resize(buf_.size() * 2);
      ssize_t n = ::read(fd_, buf_.data() + have_, buf_.size() - have_);
      if (n <= 0) throw std::runtime_error("daemon closed the connection");
      have_ += static_cast<std::size_t>(n);
    }
  }

 private:
  void answer_reverse(std::string_view payload) {
    auto request = nlohmann::json::parse(payload);
    nlohmann::json result;
    if (request["method"] == "host_key.confirm") {
      result = {{"accept", true}};
    } else {
      result = {{"password", Sshd::password()}};
    }
    send(kResponse, 0, nlohmann::json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", result}}.dump());
  }

  int fd_ = -1;
  int next_id_ = 0;
  std::vector<char> buf_;
  std::size_t start_ = 0, have_ = 0;
};

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(stdout_fd >= 0 ? stdout_fd : devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// One sshd, one 512 MiB file, one quarrin-core with a saved host for the sshd; shared by every
// benchmark of the run.
struct World {
  Sshd sshd;
  fs::path dir;
  fs::path file;
  fs::path data;
  pid_t core = -1;
  std::unique_ptr<App> app;
  std::string host_id;

  World() {
    char tmpl[] = "/tmp/qsb.XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);  // the test user reads the file
    file = dir / "blob.txt";
    {
      // Printable lines: a terminal passes them through unchanged apart from CR LF.
      std::string block;
      std::uint32_t x = 12345;
      while (block.size() < (1 << 20)) {
        for (int i = 0; i < 79; ++i) {
          x = x * 1103515245u + 12345u;
          block.push_back(static_cast<char>('!' + (x >> 16) % 94));
        }
        block.push_back('\n');
      }
      block.resize(1 << 20);
      block.back() = '\n';
      std::ofstream out(file, std::ios::binary);
      for (std::size_t written = 0; written < kFileBytes; written += block.size()) out.write(block.data(), block.size());
    }
    ::chmod(file.c_str(), 0644);
    data = dir / "data";
    fs::create_directory(data);
    ::chmod(data.c_str(), 0700);
    core = spawn({QUARRIN_CORE_BINARY, "--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"});
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!fs::exists(data / "gui.sock")) {
      if (Clock::now() > deadline) throw std::runtime_error("quarrin-core did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    app = std::make_unique<App>(data / "gui.sock");
    host_id = app->call("hosts.create", {{"name", "bench"},
                                         {"hostname", sshd.address()},
                                         {"port", sshd.port()},
                                         {"username", std::string(Sshd::kUser)},
                                         {"auth_type", "key_file"},
                                         {"key_path", sshd.client_key_path().string()}})["id"];
  }
  ~World() {
    app.reset();
    if (core > 0) {
      ::kill(core, SIGTERM);
      ::waitpid(core, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::vector<std::string> ssh_args(std::vector<std::string> command) const {
    std::vector<std::string> args{"ssh", "-tt", "-q", "-F", "/dev/null", "-i", sshd.client_key_path().string(),
                                  "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                                  "-o", "UserKnownHostsFile=/dev/null", "-p", std::to_string(sshd.port()),
                                  std::string(Sshd::kUser) + "@" + sshd.address()};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  static World& get() {
    static World world;
    return world;
  }
};

// Opens a session and waits for the first byte of its prompt; the session id.
std::uint32_t open_session(World& w) {
  const std::uint32_t id = w.app->call("sessions.open", {{"host_id", w.host_id}, {"cols", 200}, {"rows", 50}})["session_id"];
  w.app->pump([&](std::uint8_t type, std::uint32_t session, std::string_view) {
    return type == kPtyOutput && session == id;
  });
  return id;
}

void close_session(World& w, std::uint32_t id) { w.app->call("sessions.close", {{"session_id", id}}); }

void BM_cat_daemon(benchmark::State& state) {
  World& w = World::get();
  const std::uint32_t id = open_session(w);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the prompt settles
  std::size_t received = 0;
  for (auto _ : state) {
    received = 0;
    std::string tail;
    const auto begin = Clock::now();
    w.app->send(kPtyInput, id, "cat " + w.file.string() + "; printf '%s_%s\\n' QNDONE MARK\n");
    w.app->pump([&](std::uint8_t type, std::uint32_t session, std::string_view payload) {
      if (type != kPtyOutput || session != id) return false;
      received += payload.size();
      tail.append(payload.substr(payload.size() > 64 ? payload.size() - 64 : 0));
      if (tail.size() > 128) tail.erase(0, tail.size() - 128);
      return tail.find(kDoneMarker) != std::string::npos;
    });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  close_session(w, id);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["received_MiB"] = static_cast<double>(received) / (1 << 20);
}

void BM_cat_openssh(benchmark::State& state) {
  World& w = World::get();
  std::size_t received = 0;
  std::vector<char> buf(4 << 20);
  for (auto _ : state) {
    received = 0;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(pipe_fds[0], F_SETPIPE_SZ, 1 << 20);
    const auto begin = Clock::now();
    pid_t pid = spawn(w.ssh_args({"cat", w.file.string()}), pipe_fds[1]);
    ::close(pipe_fds[1]);
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    ::close(pipe_fds[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["received_MiB"] = static_cast<double>(received) / (1 << 20);
}

void BM_open_daemon(benchmark::State& state) {
  World& w = World::get();
  close_session(w, open_session(w));  // the host key is on record from here on
  for (auto _ : state) {
    const auto begin = Clock::now();
    const std::uint32_t id = open_session(w);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    close_session(w, id);
  }
}

void BM_open_openssh(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) {
    const auto begin = Clock::now();
    pid_t pid = spawn(w.ssh_args({"true"}));
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
}

BENCHMARK(BM_cat_daemon)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cat_openssh)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_daemon)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_open_openssh)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-session: %s\n", why.c_str());
    return 0;
  }
  return quarrin::bench::run(argc, argv, {{"BM_cat_daemon/iterations:3/manual_time", "BM_cat_openssh/iterations:3/manual_time"},
                                          {"BM_open_daemon/iterations:20/manual_time", "BM_open_openssh/iterations:20/manual_time"}});
}
