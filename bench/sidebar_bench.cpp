// The sidebar's tree index and filter at 10,000 hosts, 1,000 folders and 200 sessions.
//
// The index cache for a render whose inputs did not change (BM_IndexUnchanged), for a change of one
// session's state (BM_IndexStatusChange) and for a change of one host's port (BM_IndexStructureChange),
// each next to its peer BM_RebuildEverything, which builds both halves from scratch as a sidebar
// without the cache would on every render. Each reports renders per second.
//
// The filter per keystroke (BM_SidebarFilter: the fuzzy search, then the keyword pass) over a typed
// sequence, next to BM_SubstringFilter, the least a filter can do (the hosts whose lower-cased name or
// host name contains the lower-cased text), as bench-host-search measures it. Both report keystrokes
// per second; the figure that matters is the time per keystroke against a 16 ms frame.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <cctype>
#include <string>
#include <vector>

#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::app;
using sidebar::SessionMap;
using sidebar::SidebarTreeIndexCache;

constexpr std::size_t kHosts = 10000;
constexpr std::size_t kFolders = 1000;
constexpr std::uint32_t kSessions = 200;
// What a person types, one keystroke at a time, and a few words that select by keyword.
const std::vector<std::string> kKeystrokes{"w", "we", "web", "web-", "web-0", "web-00", "web-004",
                                           "r", "rd", "rdp", "rdp ", "rdp p", "rdp pr", "rdp prod",
                                           "p", "p2", "p2p", "z",    "zs",    "zsh"};

struct Corpus {
  std::vector<HostItem> hosts;
  std::vector<HostItem> hosts_edited;  // one port changed, at the end of the list
  std::vector<FolderItem> folders;
  SessionMap sessions;
  SessionMap sessions_changed;  // one session connected instead of connecting
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const char* roles[] = {"web", "db", "cache", "queue", "api", "batch", "office", "desk"};
    const char* envs[] = {"local", "dev", "stg", "prod"};
    for (std::size_t f = 0; f < kFolders; ++f) {
      FolderItem folder;
      folder.id = "f" + std::to_string(f);
      folder.name = "Site " + std::to_string(f);
      if (f >= 50) folder.parent_id = "f" + std::to_string(f % 50);  // fifty roots, the rest below them
      folder.sort_order = static_cast<std::int64_t>(f % 3);
      out.folders.push_back(folder);
    }
    for (std::size_t i = 0; i < kHosts; ++i) {
      HostItem h;
      const std::string role = roles[i % 8];
      char number[8];
      std::snprintf(number, sizeof number, "%04zu", i);
      h.id = "h" + std::to_string(i);
      h.name = role + "-" + number;
      h.hostname = "10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".7";
      h.username = i % 2 ? "deploy" : "root";
      h.env = from_wire<HostEnv>(envs[i % 4]).value_or(HostEnv::Dev);
      if (i % 10) h.folder_id = "f" + std::to_string(i % kFolders);
      h.tags = {role};
      if (role == "office") {
        h.protocol = HostProtocol::Brisle;
        h.hostname = std::to_string(100000000 + i);
        h.extra = {{"brisle", {{"target_kind", "device_id"}, {"preferred_shell", i % 2 ? "pwsh" : "bash"}}}};
      } else if (role == "desk") {
        h.protocol = HostProtocol::Rdp;
        h.port = 3389;
        h.username = "administrator";
      } else if (i % 11 == 0) {
        h.proxy_type = ProxyType::Brisle;
        h.proxy_addr = "host:h6";
      }
      out.hosts.push_back(std::move(h));
    }
    out.hosts_edited = out.hosts;
    out.hosts_edited.back().port = 2222;
    for (std::uint32_t s = 1; s <= kSessions; ++s) {
      SessionInfo info;
      info.session_id = s;
      info.host_id = "h" + std::to_string(s * 37 % kHosts);
      info.state = s % 5 ? SessionState::Connected : SessionState::Connecting;
      out.sessions[s] = info;
    }
    out.sessions_changed = out.sessions;
    out.sessions_changed[5].state = SessionState::Connected;
    return out;
  }();
  return c;
}

void BM_RebuildEverything(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    auto structure = SidebarTreeIndexCache::build_structure(c.folders, c.hosts);
    auto status = SidebarTreeIndexCache::build_session_status(c.sessions);
    benchmark::DoNotOptimize(structure);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RebuildEverything)->Unit(benchmark::kMillisecond);

void BM_IndexUnchanged(benchmark::State& state) {
  const auto& c = corpus();
  SidebarTreeIndexCache cache;
  (void)cache.index(c.folders, c.hosts, c.sessions);
  for (auto _ : state) benchmark::DoNotOptimize(&cache.index(c.folders, c.hosts, c.sessions));
  if (cache.structure_builds() != 1 || cache.status_builds() != 1) state.SkipWithError("an unchanged render rebuilt");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IndexUnchanged)->Unit(benchmark::kMicrosecond);

void BM_IndexStatusChange(benchmark::State& state) {
  const auto& c = corpus();
  SidebarTreeIndexCache cache;
  (void)cache.index(c.folders, c.hosts, c.sessions);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(&cache.index(c.folders, c.hosts, flip ? c.sessions_changed : c.sessions));
  }
  if (cache.structure_builds() != 1) state.SkipWithError("a status change rebuilt the structure");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IndexStatusChange)->Unit(benchmark::kMicrosecond);

void BM_IndexStructureChange(benchmark::State& state) {
  const auto& c = corpus();
  SidebarTreeIndexCache cache;
  (void)cache.index(c.folders, c.hosts, c.sessions);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(&cache.index(c.folders, flip ? c.hosts_edited : c.hosts, c.sessions));
  }
  if (cache.status_builds() != 1) state.SkipWithError("a structure change rescanned the sessions");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IndexStructureChange)->Unit(benchmark::kMillisecond);

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

void BM_SidebarFilter(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& typed : kKeystrokes) {
      auto hosts = sidebar::filtered_sidebar_hosts(c.hosts, c.folders, typed);
      found += hosts.size();
      benchmark::DoNotOptimize(hosts.data());
    }
  }
  const auto keystrokes = static_cast<double>(state.iterations() * kKeystrokes.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(keystrokes));
  state.counters["matches_per_keystroke"] = benchmark::Counter(static_cast<double>(found) / keystrokes);
}
BENCHMARK(BM_SidebarFilter)->Unit(benchmark::kMillisecond);

void BM_SubstringFilter(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& typed : kKeystrokes) {
      const std::string needle = lower(typed);
      std::vector<HostItem> kept;
      for (const auto& h : c.hosts) {
        if (lower(h.name).find(needle) != std::string::npos || lower(h.hostname).find(needle) != std::string::npos)
          kept.push_back(h);
      }
      found += kept.size();
      benchmark::DoNotOptimize(kept.data());
    }
  }
  const auto keystrokes = static_cast<double>(state.iterations() * kKeystrokes.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(keystrokes));
  state.counters["matches_per_keystroke"] = benchmark::Counter(static_cast<double>(found) / keystrokes);
}
BENCHMARK(BM_SubstringFilter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);  // the locale's collation for ordering names
  return quarrin::bench::run(argc, argv,
                             {{"BM_IndexUnchanged", "BM_RebuildEverything"},
                              {"BM_IndexStatusChange", "BM_RebuildEverything"},
                              {"BM_IndexStructureChange", "BM_RebuildEverything"},
                              {"BM_SidebarFilter", "BM_SubstringFilter"}});
}
