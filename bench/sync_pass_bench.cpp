// A device sync pass over a folder that someone else filled: the peak memory of the whole process
// (one fresh process per case, its own high-water mark, VmHWM, read at its end: wait4's figure
// would count the benchmark's own memory, which the child had until it ran its program) while the
// pass runs, against python3 reading the same envelopes with json.load one after another.
//
// BM_PassTenHugeEnvelopes: ten envelopes of 58 MB (real JSON, thousands of hosts each) beside one
// real peer's. The pass measures each file before reading it and leaves all ten unread.
// BM_PassTenEnvelopesAtTheSizeBound: ten envelopes just under the 8 MiB an envelope may hold; the
// pass reads the smallest until its 32 MiB, holds what it read until it is merged (each is too
// large for the daemon's frame and is reported so), and leaves the rest unread. Its peer,
// BM_PythonJsonLoadHuge, reads the ten 58 MB files as a plain program would. All report
// peak_rss_mib (the process's high-water mark) and seconds; the target is a pass under 200 MB.
//
// Run: bench-sync-pass (files go to a private folder under $TMPDIR, removed at the end).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/storage/storage.hpp"
#include "ratio_main.hpp"
#include "stop_cleanup.hpp"

namespace fs = std::filesystem;
using namespace quarrin::app;
namespace protocol = quarrin::protocol;

namespace {

constexpr int kFiles = 10;
constexpr std::uint64_t kHuge = 58'000'000;
constexpr std::uint64_t kAtBound = SyncFetchLimits{}.max_envelope_bytes - 4096;

// The daemon's store as the bridge reaches it: snapshots through the wire form, and a merge
// request too large for the daemon's frame refused before it is sent.
class BridgeLikeStore final : public SyncStoreAccess {
 public:
  explicit BridgeLikeStore(const fs::path& db) : storage_(quarrin::storage::Storage::open(db.string())) {}
  bool is_connected() const override { return true; }
  std::vector<HostItem> hosts() const override { return storage_.list_hosts(); }
  std::vector<protocol::BrisleP2pNodeConfig> custom_nodes() const override { return {}; }
  boost::asio::awaitable<SyncSnapshot> export_snapshot(std::string device_id) override {
    co_return sanitized_for_cross_device_sync(
        protocol::decode<SyncSnapshot>(write(storage_.export_sync_snapshot(device_id))));
  }
  boost::asio::awaitable<std::optional<SyncMergeReport>> apply_snapshot(SyncSnapshot snapshot,
                                                                        std::set<std::string> refs) override {
    JsonValue params = write(sanitized_for_cross_device_sync(std::move(snapshot)));
    snapshot = {};
    if (params.dump().size() + 1024 > 4u * 1024 * 1024) co_return std::nullopt;
    co_return storage_.apply_sync_snapshot(protocol::decode<SyncSnapshot>(params), std::move(refs));
  }
  void set_on_assets_mutated(std::function<void()>) override {}

 private:
  quarrin::storage::Storage storage_;
};

HostItem make_host(std::size_t i) {
  HostItem h;
  h.id = "host-" + std::to_string(i);
  h.name = "web-" + std::to_string(i) + ".prod.example";
  h.hostname =
      "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  h.username = "deploy";
  h.keychain_ref = "kc-" + std::to_string(i);
  h.tags = {"prod", "web", "rack-" + std::to_string(i % 40)};
  h.updated_at = 1'700'000'000'000 + static_cast<std::int64_t>(i);
  return h;
}

// An envelope of about `bytes`, as written to the folder (indented JSON).
void write_envelope_of(const fs::path& file, const std::string& device, std::uint64_t bytes) {
  RemoteSyncEnvelope e;
  e.device_id = device;
  e.device_name = device;
  const std::size_t per_host =
      write_envelope_json(RemoteSyncEnvelope{.snapshot = {.hosts = {make_host(0)}}}, true).size() -
      write_envelope_json(RemoteSyncEnvelope{}, true).size();
  const std::size_t hosts = bytes / (per_host + 16);
  for (std::size_t i = 0; i < hosts; ++i) e.snapshot.hosts.push_back(make_host(i));
  std::string text = write_envelope_json(e, true);
  if (text.size() < bytes) {
    e.device_name += std::string(bytes - text.size(), 'x');
    text = write_envelope_json(e, true);
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Folder {
  fs::path root;
  fs::path huge, at_bound;
  static Folder& get() {
    static Folder f;
    return f;
  }
  Folder() {
    std::string base = (fs::temp_directory_path() / "quarrin-sync-bench.XXXXXX").string();
    root = ::mkdtemp(base.data());
    quarrin::bench::StopCleanup::add(root);
    for (const auto& [dir, size] : {std::pair{&huge, kHuge}, std::pair{&at_bound, kAtBound}}) {
      *dir = root / (size == kHuge ? "huge" : "at-bound");
      fs::create_directories(*dir / "Devices");
      fs::permissions(*dir, fs::perms::owner_all);
      fs::permissions(*dir / "Devices", fs::perms::owner_all);
      for (int i = 0; i < kFiles; ++i)
        write_envelope_of(*dir / "Devices" / ("filler-" + std::to_string(i) + ".json"), "filler-" + std::to_string(i),
                          size);
      write_envelope_of(*dir / "Devices" / "PEER.json", "PEER", 4096);
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
    quarrin::bench::StopCleanup::forget(root);
  }
};

// "VmHWM: <kB> kB" of this process, as its last line.
void print_high_water_mark() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The child: one pass of a device over the folder; prints what the pass left out.
int child_pass(const fs::path& folder) {
  int argc = 1;
  char name[] = "bench-sync-pass";
  char* argv[] = {name, nullptr};
  QCoreApplication qt(argc, argv);
  AppRuntime app;
  auto defaults = std::make_shared<InMemorySettings>();
  FolderSyncSettings s = FolderSyncSettings::defaults();
  s.device_id = "BENCH";
  s.is_enabled = true;
  s.custom_folder_path = folder.string();
  s.store(*defaults);
  SyncManagerServices services;
  services.main = &app.main();
  services.background = &app.background();
  services.clock = std::make_shared<ManualDeliveryQueue>();
  services.store =
      std::make_shared<BridgeLikeStore>(folder.parent_path() / ("bench-" + folder.filename().string() + ".db"));
  services.keyring = std::make_shared<InMemorySecretStore>();
  services.defaults = defaults;
  services.passphrase_store = std::make_shared<InMemorySyncPassphraseStore>();
  FolderSyncManager sync(std::move(services));
  app.main().block_on(sync.sync_now(), std::chrono::minutes(10));
  const auto summary = sync.state->last_summary();
  if (!summary) {
    std::printf("error %s\n", sync.state->text.c_str());
    return 1;
  }
  std::printf("merged %lld refused %zu not_read %zu\n", static_cast<long long>(summary->peer_devices_merged),
              summary->envelopes_refused.size(), summary->envelopes_not_read.size());
  print_high_water_mark();
  return 0;
}

struct Run {
  double peak_mib = 0, seconds = 0;
  std::string out;
  int status = -1;
};

Run run_child(const std::vector<std::string>& command) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  Run r;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) r.out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  ::waitpid(pid, &r.status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (const auto at = r.out.rfind("VmHWM:"); at != std::string::npos)
    r.peak_mib = std::strtod(r.out.c_str() + at + 6, nullptr) / 1024.0;
  return r;
}

std::string self_path() { return fs::read_symlink("/proc/self/exe").string(); }

void report(benchmark::State& state, const Run& r, const std::string& expect) {
  if (r.status != 0 || r.peak_mib <= 0 || (!expect.empty() && r.out.find(expect) == std::string::npos))
    state.SkipWithError(("unexpected result: " + r.out).c_str());
  state.counters["peak_rss_mib"] = r.peak_mib;
  state.counters["seconds"] = r.seconds;
}

void BM_PassTenHugeEnvelopes(benchmark::State& state) {
  const auto& f = Folder::get();
  for (auto _ : state)
    report(state, run_child({self_path(), "--pass", f.huge.string()}), "merged 1 refused 0 not_read 10");
}
BENCHMARK(BM_PassTenHugeEnvelopes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PassTenEnvelopesAtTheSizeBound(benchmark::State& state) {
  const auto& f = Folder::get();
  // The peer and four fillers fit the 32 MiB a pass reads; the fillers are too large to merge.
  for (auto _ : state)
    report(state, run_child({self_path(), "--pass", f.at_bound.string()}), "merged 1 refused 4 not_read 6");
}
BENCHMARK(BM_PassTenEnvelopesAtTheSizeBound)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PythonJsonLoadHuge(benchmark::State& state) {
  const auto& f = Folder::get();
  const std::string script =
      "import json, pathlib, sys\n"
      "for p in sorted(pathlib.Path(sys.argv[1]).glob('*.json')):\n"
      "    with open(p) as f: json.load(f)\n"
      "print([l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0].strip())\n";
  for (auto _ : state) report(state, run_child({"/usr/bin/python3", "-c", script, (f.huge / "Devices").string()}), "");
}
BENCHMARK(BM_PythonJsonLoadHuge)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pass") return child_pass(argv[2]);
  return quarrin::bench::run(argc, argv,
                             {{"BM_PassTenHugeEnvelopes/iterations:1/real_time",
                               "BM_PythonJsonLoadHuge/iterations:1/real_time", "peak_rss_mib"}});
}
