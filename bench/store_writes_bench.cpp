// What the store's writes that must outlive a broken log and a kill cost through quarrin-core, on a
// data folder on the disk: hosts.update that switches a host's AI access (each a change of its
// protection, which reaches the store's file before it is answered) and an agent's MCP call (one
// audit row each, which reaches the record beside the data folder before it commits), in calls a
// second. With QUARRIN_CORE_BASELINE set to another build of quarrin-core (the one before a change),
// that build runs the same calls on a data folder of its own; rounds take turns (5, or
// QUARRIN_BENCH_ROUNDS), and each ratio is of the rounds' medians.
//
//   QUARRIN_CORE_BASELINE=/work/base/build/release/bin/quarrin-core build/release/bin/bench-store-writes
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_app.hpp"
#include "mcp_client.hpp"
#include "ratio_main.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quarrin::bench;

constexpr int kCalls = 200;  // a round's calls of each kind

// quarrin-core on a data folder of its own (started by hand: every client may act), an application
// on gui.sock, a host and an agent on mcp.sock.
class Core {
 public:
  Core(const fs::path& data, const std::string& binary) {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    pid_ = spawn({binary, "--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(data / "gui.sock") || !fs::exists(data / "mcp.sock")) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) throw std::runtime_error("quarrin-core exited at start");
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("quarrin-core did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    app_ = std::make_unique<App>(data / "gui.sock");
    host_ = {{"name", "bench-host"}, {"hostname", "bench.example"}, {"username", "ops"}, {"auth_type", "agent"},
             {"env", "prod"},        {"mcp_enabled", true}};
    host_["id"] = app_->call("hosts.create", host_)["id"];
    agent_ = std::make_unique<McpClient>(data / "mcp.sock");
  }
  ~Core() {
    agent_.reset();
    app_.reset();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // AI access off, then on: every call changes what protects the host.
  void update_host() {
    host_["mcp_enabled"] = !host_["mcp_enabled"].get<bool>();
    app_->call("hosts.update", host_);
  }
  void agent_call() {
    const nlohmann::json answer =
        agent_->call("tools/call", {{"name", "list_hosts"}, {"arguments", nlohmann::json::object()}});
    if (answer.value("isError", false)) throw std::runtime_error("list_hosts: " + answer.dump());
  }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<App> app_;
  std::unique_ptr<McpClient> agent_;
  nlohmann::json host_;
};

struct World {
  fs::path dir = [] {
    char tmpl[] = "/tmp/qsw.XXXXXX";
    return fs::path(::mkdtemp(tmpl));
  }();
  Core ours{dir / "data", core_binary()};
  std::unique_ptr<Core> baseline;

  World() {
    StopCleanup::add(dir);
    if (const std::string other = baseline_core_binary(); !other.empty())
      baseline = std::make_unique<Core>(dir / "baseline", other);
  }
  ~World() {
    baseline.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    StopCleanup::forget(dir);
  }
  static World& get() {
    static World world;
    return world;
  }
};

void BM_hosts_update(benchmark::State& state, bool of_baseline) {
  Core& core = of_baseline ? *World::get().baseline : World::get().ours;
  for (auto _ : state) core.update_host();
  state.SetItemsProcessed(state.iterations());
}

void BM_audit_row(benchmark::State& state, bool of_baseline) {
  Core& core = of_baseline ? *World::get().baseline : World::get().ours;
  for (auto _ : state) core.agent_call();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!std::getenv("QUARRIN_BENCH_ROUNDS")) ::setenv("QUARRIN_BENCH_ROUNDS", "5", 1);
  const bool with_baseline = !baseline_core_binary().empty();
  std::vector<RatioPair> pairs;
  for (const auto& [name, fn] : {std::pair{"BM_hosts_update", &BM_hosts_update}, {"BM_audit_row", &BM_audit_row}}) {
    benchmark::RegisterBenchmark(name, fn, false)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);
    if (!with_baseline) continue;
    const std::string base = std::string(name) + "_baseline";
    benchmark::RegisterBenchmark(base.c_str(), fn, true)
        ->Iterations(kCalls)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    const std::string suffix = "/iterations:" + std::to_string(kCalls) + "/real_time";
    pairs.emplace_back(std::string(name) + suffix, base + suffix);
  }
  return quarrin::bench::run(argc, argv, std::move(pairs));
}
