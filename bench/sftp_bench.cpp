// Remote files through the daemon against OpenSSH's sftp client on the same sshd in the same run.
//
// Transfers: sftp.upload and sftp.download of a 256 MiB file (the daemon's bulk connection is
// open already, as it is from a session's second transfer on), against `sftp -b` putting and
// getting the same file (its figure includes its own login).
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-sftp
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app.hpp"
#include "ratio_main.hpp"
#include "support/sshd_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarrin::ssh::testing::Sshd;
using namespace quarrin::bench;

constexpr std::size_t kFileBytes = 256ull << 20;

// One sshd, one 256 MiB file, one quarrin-core with an open session on the sshd; shared by every
// benchmark of the run.
struct World {
  Sshd sshd;
  fs::path dir, local, remote_dir;
  std::unique_ptr<BenchDaemon> daemon;
  App* app = nullptr;
  std::uint32_t session_id = 0;

  World() {
    char tmpl[] = "/tmp/qsftpb.XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    local = dir / "blob.bin";
    {
      std::string block(1 << 20, '\0');
      std::mt19937_64 rng(7);
      std::ofstream out(local, std::ios::binary);
      for (std::size_t written = 0; written < kFileBytes; written += block.size()) {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          const std::uint64_t v = rng();
          std::memcpy(block.data() + i, &v, 8);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    ::chmod(local.c_str(), 0644);
    remote_dir = dir / "remote";
    fs::create_directory(remote_dir);
    ::chmod(remote_dir.c_str(), 0777);
    daemon = std::make_unique<BenchDaemon>(dir / "data", sshd);
    app = &daemon->app();
    session_id = app->call("sessions.open", {{"host_id", daemon->host_id()}})["session_id"];
    // The first transfer opens the session's dedicated connection; the measured ones reuse it.
    std::ofstream(dir / "small.bin") << "warm";
    app->call("sftp.upload", {{"session_id", session_id},
                              {"local_path", (dir / "small.bin").string()},
                              {"remote_path", (remote_dir / "small.bin").string()}});
  }
  ~World() {
    daemon.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // `sftp -b` with one batch command, to completion.
  void openssh_sftp(const std::string& command) const {
    const fs::path batch = dir / "batch";
    std::ofstream(batch) << command << "\n";
    pid_t pid =
        spawn({"sftp", "-q", "-F", "/dev/null", "-i", sshd.client_key_path().string(), "-o", "BatchMode=yes", "-o",
               "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-P", std::to_string(sshd.port()),
               "-b", batch.string(), std::string(Sshd::kUser) + "@" + sshd.address()});
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sftp failed: " + command);
  }

  static World& get() {
    static World world;
    return world;
  }
};

void check_size(const fs::path& p) {
  if (fs::file_size(p) != kFileBytes) throw std::runtime_error("incomplete transfer: " + p.string());
}

void BM_upload_daemon(benchmark::State& state) {
  World& w = World::get();
  const fs::path target = w.remote_dir / "up-daemon.bin";
  for (auto _ : state) {
    const auto begin = Clock::now();
    w.app->call("sftp.upload",
                {{"session_id", w.session_id}, {"local_path", w.local.string()}, {"remote_path", target.string()}});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_upload_openssh(benchmark::State& state) {
  World& w = World::get();
  const fs::path target = w.remote_dir / "up-openssh.bin";
  for (auto _ : state) {
    const auto begin = Clock::now();
    w.openssh_sftp("put " + w.local.string() + " " + target.string());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_download_daemon(benchmark::State& state) {
  World& w = World::get();
  const fs::path target = w.dir / "down-daemon.bin";
  for (auto _ : state) {
    const auto begin = Clock::now();
    w.app->call("sftp.download",
                {{"session_id", w.session_id}, {"remote_path", w.local.string()}, {"local_path", target.string()}});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_download_openssh(benchmark::State& state) {
  World& w = World::get();
  const fs::path target = w.dir / "down-openssh.bin";
  for (auto _ : state) {
    const auto begin = Clock::now();
    w.openssh_sftp("get " + w.local.string() + " " + target.string());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_upload_daemon)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_upload_openssh)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_download_daemon)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_download_openssh)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-sftp: %s\n", why.c_str());
    return 0;
  }
  return quarrin::bench::run(
      argc, argv,
      {{"BM_upload_daemon/iterations:3/manual_time", "BM_upload_openssh/iterations:3/manual_time"},
       {"BM_download_daemon/iterations:3/manual_time", "BM_download_openssh/iterations:3/manual_time"}});
}
