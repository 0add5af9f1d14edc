// Downloading and hashing a 1 GiB update package from a loopback HTTP server: the feed client
// (streamed to a private file, hashed as it arrives, size and digest checked) against `curl -o`
// followed by `sha256sum` of the same file. Peak memory stays flat: the client's high-water mark
// grows by far less than the package (reported as rss_growth_mib).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/app/update/feed_client.hpp"
#include "quarrin/app/update/security.hpp"
#include "ratio_main.hpp"

using namespace quarrin::app::update;
namespace fs = std::filesystem;

namespace {

// Times two ways of fetching and hashing the same file, each for three rounds measured in wall
// time. Both benchmarks share one lazily built fixture, which writes the package, records its
// digest and starts a local Python server that lives until the program exits. Set-up runs before
// the timed loops, and main hands the two result names to the shared runner as a pair.
constexpr std::int64_t kSize = std::int64_t{1} << 30;

struct Fixture {
  fs::path dir;
  pid_t server = -1;
  std::string base;
  std::string sha;

  static Fixture& get() {
    static Fixture f;
    return f;
  }
  Fixture() {
    dir = fs::temp_directory_path() / ("quarrin-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "root");
    {
      // The inner scope closes the stream, so all 1024 blocks of 1 MiB are flushed before the file
      // is hashed below.
      std::ofstream out(dir / "root" / "pkg.tar.zst", std::ios::binary);
      std::vector<char> block(1 << 20);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
      for (std::int64_t n = 0; n < kSize; n += static_cast<std::int64_t>(block.size())) {
        block[0] = static_cast<char>(n >> 20);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    sha = compute_file_sha256(dir / "root" / "pkg.tar.zst");
    const fs::path port_file = dir / "port";
    server = ::fork();
    // The child becomes the server; if exec fails, _exit ends it without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    if (server == 0) {
      ::execlp("python3", "python3", QUARRIN_SOURCE_DIR "/app/QuarrinCore/tests/support/update_feed_server.py",
               "--root", (dir / "root").c_str(), "--port-file", port_file.c_str(), "--log", "/dev/null", nullptr);
      ::_exit(127);
    }
    // The port file signals that the server is up; the wait is at most 1000 naps of 10 ms, about
    // 10 s.
    for (int i = 0; i < 1000 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(port_file);
    std::string port;
    in >> port;
    base = "http://127.0.0.1:" + port;
  }
  ~Fixture() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process this user may signal.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    fs::remove_all(dir);
  }
};

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_FeedClientDownloadAndHash(benchmark::State& state) {
  auto& f = Fixture::get();
  FeedClient client;
  const auto url = *parse_url(f.base + "/paced/0/pkg.tar.zst");
  const auto feed = *parse_url(f.base + "/feed/latest.json");
  // Read after the fixture is built, so its own memory peak is not counted as the client's growth.
  const long before = peak_rss_kib();
  for (auto _ : state) {
    const auto got = client.download_asset(url, feed, f.sha, kSize, f.dir / "ours", std::string("pkg.tar.zst"), "1.0");
    if (got.sha256 != f.sha) state.SkipWithError("digest");
    // Removal is inside the timed loop in both benchmarks, so the cost falls on both sides.
    fs::remove(got.file);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["rss_growth_mib"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}
// CPU time would miss the work curl and sha256sum do in child processes, hence real time for both.
BENCHMARK(BM_FeedClientDownloadAndHash)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CurlThenSha256sum(benchmark::State& state) {
  auto& f = Fixture::get();
  const fs::path out = f.dir / "peer.bin";
  const std::string cmd = "curl -s -o '" + out.string() + "' '" + f.base + "/paced/0/pkg.tar.zst' && sha256sum '" +
                          out.string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
    fs::remove(out);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CurlThenSha256sum)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // These names must match the registrations, including the suffixes that Iterations(3) and
  // UseRealTime() add.
  return quarrin::bench::run(
      argc, argv,
      {{"BM_FeedClientDownloadAndHash/iterations:3/real_time", "BM_CurlThenSha256sum/iterations:3/real_time"}});
}
