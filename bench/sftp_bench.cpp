// Remote files through the daemon against OpenSSH's sftp client on the same sshd in the same run.
// Both sides are logged in before the timed part: the daemon's bulk connection is open already
// (as it is from a session's second transfer on), and one `sftp -b -` session, started once,
// takes each batch of commands on its standard input. Both use the same key, key exchange and
// cipher.
//
// Bulk: sftp.upload and sftp.download of a 256 MiB file against `put` and `get` of it.
// Small files: 2,000 files of 4 KiB up and down, each time into an empty directory: the daemon's
// calls with 1 and with 8 files in flight (as a transfer queue sends them), against one `put` and
// one `get` of all of them in the sftp session.
// A directory of 200,000 entries: the daemon's first page of 5,000 (what the file panel shows
// first) and the whole listing page by page as the panel reads it (and once by offset, as older
// applications read it), each against one `ls -1f` of
// the directory in the sftp session (one full read), as rates of one a run (so the ratio is the
// peer's time over ours); the whole listing also reports the daemon's peak resident memory
// meanwhile (daemon_peak_rss_mib) beside what it held before (daemon_rss_mib).
//
// With QUARRIN_CORE_BASELINE set to another build of quarrin-core (the one before a change), that
// build's transfers and listings run too, each right after ours, so before and after meet the same
// load.
//
// Needs root (the sshd fixture creates its test user); run the Release build:
//   build/release/bench/bench-sftp
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "openssh_client.hpp"
#include "ratio_main.hpp"
#include "support/sshd_fixture.hpp"

namespace {

using namespace quarrin::bench;

constexpr std::size_t kFileBytes = 256ull << 20;
constexpr int kSmallFiles = 2000;
constexpr std::size_t kSmallBytes = 4096;
constexpr int kWideEntries = 200'000;
constexpr int kListPage = 5000;

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// One `sftp -b -` session on a pseudo-terminal (so its output is never held in a buffer): each
// batch is followed by `lpwd`, whose answer says the batch before it is done.
class OpenSshSftp {
 public:
  explicit OpenSshSftp(const Sshd& sshd) {
    std::vector<std::string> args{"sftp", "-q"};
    for (auto& a : openssh_common_options(sshd)) args.push_back(a);
    args.insert(args.end(),
                {"-P", std::to_string(sshd.port()), "-b", "-", std::string(Sshd::kUser) + "@" + sshd.address()});
    pid_ = spawn_on_pty(args, &master_);
    termios t{};
    ::tcgetattr(master_, &t);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(master_, TCSANOW, &t);
    // Logged in; and the answer of `lpwd` stays short enough for the tail read_fd_until keeps.
    run("lcd /");
  }
  ~OpenSshSftp() {
    ::kill(pid_, SIGTERM);
    reap(pid_);
    ::close(master_);
  }
  OpenSshSftp(const OpenSshSftp&) = delete;
  OpenSshSftp& operator=(const OpenSshSftp&) = delete;

  // Runs `command` and waits until it is done.
  void run(const std::string& command) {
    const std::string batch = command + "\nlpwd\n";
    if (::write(master_, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size()))
      throw std::runtime_error("sftp: write");
    if (!read_fd_until(master_, [](std::string_view tail) {
          return tail.find("Local working directory") != std::string_view::npos && tail.ends_with("\n");
        }))
      throw std::runtime_error("sftp ended during: " + command);
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

// A quarrin-core with an open session on the sshd, whose bulk connection is open already.
struct Core {
  std::unique_ptr<BenchDaemon> daemon;
  App* app = nullptr;
  std::uint32_t session_id = 0;
  std::string name;  // in the benchmarks' names: "daemon", or "baseline" for QUARRIN_CORE_BASELINE's
};

// One sshd, one 256 MiB file, 2,000 small files, one quarrin-core (two with a baseline) and one
// sftp session; shared by every benchmark of the run.
struct World {
  BenchSshd sshd;
  BenchDir temp;
  fs::path dir = temp.path(), local = dir / "blob.bin", small_dir = dir / "small", remote_dir = dir / "remote",
           wide_dir = dir / "wide";
  Core ours, before;
  std::unique_ptr<OpenSshSftp> sftp;
  int fresh = 0;

  World() {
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
    fs::create_directory(small_dir);
    ::chmod(small_dir.c_str(), 0755);
    std::string content(kSmallBytes, '\0');
    std::mt19937 rng(11);
    for (int i = 0; i < kSmallFiles; ++i) {
      for (char& c : content) c = static_cast<char>('a' + rng() % 26);
      const fs::path f = small_dir / small_name(i);
      std::ofstream(f, std::ios::binary) << content;
      ::chmod(f.c_str(), 0644);
    }
    fs::create_directory(wide_dir);
    ::chmod(wide_dir.c_str(), 0755);
    for (int i = 0; i < kWideEntries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "entry-%06d.log", i);
      const int fd = ::open((wide_dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) throw std::runtime_error("creating the wide directory");
      ::close(fd);
    }
    fs::create_directory(remote_dir);
    ::chmod(remote_dir.c_str(), 0777);
    std::ofstream(dir / "warm.bin") << "warm";
    start(ours, "daemon", dir / "data", {});
    if (const std::string other = baseline_core_binary(); !other.empty())
      start(before, "baseline", dir / "baseline", other);
    sftp = std::make_unique<OpenSshSftp>(sshd);
  }
  ~World() {
    sftp.reset();
    ours.daemon.reset();
    before.daemon.reset();
  }

  void start(Core& core, const char* name, const fs::path& data, const std::string& binary) {
    core.name = name;
    core.daemon = std::make_unique<BenchDaemon>(data, sshd, binary);
    core.app = &core.daemon->app();
    core.session_id = core.app->call("sessions.open", {{"host_id", core.daemon->host_id()}})["session_id"];
    // The first transfer opens the session's dedicated connection; the measured ones reuse it.
    core.app->call("sftp.upload", {{"session_id", core.session_id},
                                   {"local_path", (dir / "warm.bin").string()},
                                   {"remote_path", (remote_dir / "warm.bin").string()}});
  }

  static std::string small_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04d.txt", i);
    return name;
  }

  // An empty directory the test user may write to, outside the timed part.
  fs::path empty_dir(const std::string& what) {
    const fs::path d = remote_dir / (what + "-" + std::to_string(++fresh));
    fs::create_directory(d);
    ::chmod(d.c_str(), 0777);
    return d;
  }

  static World& get() {
    static World world;
    return world;
  }
};

void check_size(const fs::path& p) {
  if (fs::file_size(p) != kFileBytes) throw std::runtime_error("incomplete transfer: " + p.string());
}

void check_small(const fs::path& d) {
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(d)) {
    if (e.file_size() != kSmallBytes) throw std::runtime_error("incomplete file: " + e.path().string());
    ++files;
  }
  if (files != kSmallFiles) throw std::runtime_error("missing files in " + d.string());
}

template <class Body>
void timed(benchmark::State& state, Body&& body) {
  const auto begin = Clock::now();
  body();
  state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
}

void BM_upload(benchmark::State& state, Core World::*which) {
  World& w = World::get();
  Core& c = w.*which;
  const fs::path target = w.remote_dir / ("up-" + c.name + ".bin");
  for (auto _ : state) {
    timed(state, [&] {
      c.app->call("sftp.upload",
                  {{"session_id", c.session_id}, {"local_path", w.local.string()}, {"remote_path", target.string()}});
    });
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_upload_openssh(benchmark::State& state) {
  World& w = World::get();
  const fs::path target = w.remote_dir / "up-openssh.bin";
  for (auto _ : state) {
    timed(state, [&] { w.sftp->run("put " + w.local.string() + " " + target.string()); });
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_download(benchmark::State& state, Core World::*which) {
  World& w = World::get();
  Core& c = w.*which;
  const fs::path target = w.dir / ("down-" + c.name + ".bin");
  for (auto _ : state) {
    timed(state, [&] {
      c.app->call("sftp.download",
                  {{"session_id", c.session_id}, {"remote_path", w.local.string()}, {"local_path", target.string()}});
    });
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_download_openssh(benchmark::State& state) {
  World& w = World::get();
  const fs::path target = w.dir / "down-openssh.bin";
  for (auto _ : state) {
    timed(state, [&] { w.sftp->run("get " + w.local.string() + " " + target.string()); });
    check_size(target);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Arg: files in flight.
void BM_small_upload(benchmark::State& state, Core World::*which) {
  World& w = World::get();
  Core& c = w.*which;
  for (auto _ : state) {
    const fs::path target = w.empty_dir("up-" + c.name);
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (int i = 0; i < kSmallFiles; ++i) {
      calls.emplace_back("sftp.upload", nlohmann::json{{"session_id", c.session_id},
                                                       {"local_path", (w.small_dir / World::small_name(i)).string()},
                                                       {"remote_path", (target / World::small_name(i)).string()}});
    }
    timed(state, [&] { c.app->call_many(calls, static_cast<std::size_t>(state.range(0))); });
    check_small(target);
    fs::remove_all(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallFiles));
}

void BM_small_upload_openssh(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) {
    const fs::path target = w.empty_dir("up-openssh");
    timed(state, [&] { w.sftp->run("put " + (w.small_dir / "*").string() + " " + target.string() + "/"); });
    check_small(target);
    fs::remove_all(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallFiles));
}

void BM_small_download(benchmark::State& state, Core World::*which) {
  World& w = World::get();
  Core& c = w.*which;
  for (auto _ : state) {
    const fs::path target = w.empty_dir("down-" + c.name);
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    for (int i = 0; i < kSmallFiles; ++i) {
      calls.emplace_back("sftp.download", nlohmann::json{{"session_id", c.session_id},
                                                         {"remote_path", (w.small_dir / World::small_name(i)).string()},
                                                         {"local_path", (target / World::small_name(i)).string()}});
    }
    timed(state, [&] { c.app->call_many(calls, static_cast<std::size_t>(state.range(0))); });
    check_small(target);
    fs::remove_all(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallFiles));
}

void BM_small_download_openssh(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) {
    const fs::path target = w.empty_dir("down-openssh");
    timed(state, [&] { w.sftp->run("get " + (w.small_dir / "*").string() + " " + target.string() + "/"); });
    check_small(target);
    fs::remove_all(target);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSmallFiles));
}

// The first page of the wide directory; the listing it opened is left to expire.
void BM_list_first_page(benchmark::State& state, Core World::*which) {
  World& w = World::get();
  Core& c = w.*which;
  for (auto _ : state) {
    nlohmann::json page;
    timed(state, [&] {
      page =
          c.app->call("sftp.list", {{"session_id", c.session_id}, {"path", w.wide_dir.string()}, {"limit", kListPage}});
    });
    if (page["entries"].size() != static_cast<std::size_t>(kListPage) || page["cursor"].is_null())
      throw std::runtime_error("short first page");
  }
}

// Every page, each asked for once the one before has arrived, as the panel asks; with the arg 1,
// by offset as older applications ask (each page a read of the whole directory).
void BM_list_whole(benchmark::State& state, Core World::*which) {
  World& w = World::get();
  Core& c = w.*which;
  const pid_t pid = c.daemon->pid();
  const bool by_offset = state.range(0) == 1;
  long before = 0, peak = 0;
  for (auto _ : state) {
    before = rss_kib(pid);
    std::atomic<bool> running{true};
    std::atomic<long> top{before};
    std::thread sampler([&] {
      while (running) {
        top = std::max(top.load(), rss_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::size_t entries = 0;
    timed(state, [&] {
      nlohmann::json params{{"session_id", c.session_id}, {"path", w.wide_dir.string()}, {"limit", kListPage}};
      for (;;) {
        if (by_offset) params["offset"] = entries;
        nlohmann::json page = c.app->call("sftp.list", params);
        entries += page["entries"].size();
        // By offset the total comes once the server has ended the folder within what was read.
        const bool ended = page["total"].is_number() && entries >= page["total"].get<std::size_t>();
        if (by_offset ? ended || page["entries"].empty() : page["cursor"].is_null()) break;
        if (!by_offset) params["cursor"] = page["cursor"];
      }
    });
    running = false;
    sampler.join();
    peak = std::max(peak, top.load());
    if (entries != static_cast<std::size_t>(kWideEntries)) throw std::runtime_error("incomplete listing");
  }
  state.counters["daemon_rss_mib"] = static_cast<double>(before) / 1024.0;
  state.counters["daemon_peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
}

// One full read of the wide directory by OpenSSH's client.
void BM_list_openssh(benchmark::State& state) {
  World& w = World::get();
  for (auto _ : state) timed(state, [&] { w.sftp->run("ls -1f " + w.wide_dir.string()); });
}

// The daemon's benchmarks, for ours and (with a baseline) the baseline's core.
using CoreBench = void (*)(benchmark::State&, Core World::*);

benchmark::internal::Benchmark* add(const std::string& name, CoreBench fn, Core World::*which) {
  return benchmark::RegisterBenchmark(name.c_str(), fn, which)
      ->UseManualTime()
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
}

// Each of ours right before its peer (and the baseline between them), so all meet the same load.
void register_all(bool with_baseline, std::vector<RatioPair>& pairs) {
  const std::string m = "/iterations:3/manual_time";
  std::vector<std::pair<Core World::*, std::string>> cores{{&World::ours, "daemon"}};
  if (with_baseline) cores.emplace_back(&World::before, "baseline");
  auto peer = [&](const char* name, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
  };
  auto pair = [&](const std::string& ours, const std::string& theirs) {
    for (const auto& core : cores) {
      std::string row = ours;
      row.replace(row.find("@"), 1, core.second);
      pairs.emplace_back(row, theirs + m);
    }
  };
  for (const auto& [which, name] : cores) add("BM_upload_" + name, BM_upload, which);
  peer("BM_upload_openssh", BM_upload_openssh);
  for (const auto& [which, name] : cores) add("BM_download_" + name, BM_download, which);
  peer("BM_download_openssh", BM_download_openssh);
  for (const auto& [which, name] : cores) add("BM_small_upload_" + name, BM_small_upload, which)->Arg(1)->Arg(8);
  peer("BM_small_upload_openssh", BM_small_upload_openssh);
  for (const auto& [which, name] : cores) add("BM_small_download_" + name, BM_small_download, which)->Arg(1)->Arg(8);
  peer("BM_small_download_openssh", BM_small_download_openssh);
  for (const auto& [which, name] : cores) add("BM_list_first_page_" + name, BM_list_first_page, which);
  for (const auto& [which, name] : cores) {
    add("BM_list_whole_" + name, BM_list_whole, which)->Arg(0);
    add("BM_list_whole_" + name, BM_list_whole, which)->Arg(1)->Iterations(1);
  }
  peer("BM_list_openssh", BM_list_openssh);

  pair("BM_upload_@" + m, "BM_upload_openssh");
  pair("BM_download_@" + m, "BM_download_openssh");
  for (const char* arg : {"/1", "/8"}) {
    pair("BM_small_upload_@" + std::string(arg) + m, "BM_small_upload_openssh");
    pair("BM_small_download_@" + std::string(arg) + m, "BM_small_download_openssh");
  }
  pair("BM_list_first_page_@" + m, "BM_list_openssh");
  pair("BM_list_whole_@/0" + m, "BM_list_openssh");
  pair("BM_list_whole_@/1/iterations:1/manual_time", "BM_list_openssh");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::fprintf(stderr, "bench-sftp: %s\n", why.c_str());
    return 0;
  }
  std::printf("bench-sftp: load %s\n", load_average().c_str());
  std::vector<RatioPair> pairs;
  register_all(!baseline_core_binary().empty(), pairs);
  const int rc = quarrin::bench::run(argc, argv, std::move(pairs));
  std::printf("load at the end: %s\n", load_average().c_str());
  return rc;
}
