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

#include "daemon_app.hpp"
#include "ratio_main.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarrin::ssh::testing::Sshd;
using namespace quarrin::bench;

constexpr std::size_t kFileBytes = 512ull << 20;
// Assembled by the shell, so the echo of the typed line never holds it.
constexpr std::string_view kDoneMarker = "QNDONE_MARK";


// One sshd, one 512 MiB file, one quarrin-core with a saved host for the sshd; shared by every
// benchmark of the run.
struct World {
  Sshd sshd;
  fs::path dir;
  fs::path file;
  std::unique_ptr<BenchDaemon> daemon;
  App* app = nullptr;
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
    daemon = std::make_unique<BenchDaemon>(dir / "data", sshd);
    app = &daemon->app();
    host_id = daemon->host_id();
  }
  ~World() {
    daemon.reset();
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
