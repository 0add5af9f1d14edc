// Ranking 10,000 saved hosts for a typed query, as the sidebar's filter and the quick switcher do
// on each keystroke.
//
// BM_FuzzySearch: HostFuzzyMatcher over hosts with folders, tags, peer-desktop hosts (device ids,
// shells) and hosts behind peer tunnels, for queries of one and two words that match some hosts
// exactly, by prefix, inside a word and only letter by letter. Its peer, BM_SubstringFilter, does
// the least a filter can: the hosts whose lower-cased name or host name contains the lower-cased
// query, in list order, without ranking. BM_SwitcherItems is what the quick switcher computes once
// per distinct query text: the fuzzy ranking, then the kind-word pass over the hosts it missed, with
// the local terminal's words. All report hosts per second.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "quarrin/app/store/host_search.hpp"
#include "quarrin/app/switcher/model.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin::app;

constexpr std::size_t kHosts = 10000;
const std::vector<std::string> kQueries{"web", "prod db", "wbsrv", "office pwsh", "10.4", "web-0042"};

struct Corpus {
  std::vector<HostItem> hosts;
  std::vector<FolderItem> folders;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const char* roles[] = {"web", "db", "cache", "queue", "api", "batch", "office"};
    const char* envs[] = {"local", "dev", "stg", "prod"};
    for (int f = 0; f < 20; ++f) {
      FolderItem folder;
      folder.id = "f" + std::to_string(f);
      folder.name = std::string("Datacenter ") + std::to_string(f);
      out.folders.push_back(folder);
    }
    for (std::size_t i = 0; i < kHosts; ++i) {
      HostItem h;
      const std::string role = roles[i % 7];
      char number[8];
      std::snprintf(number, sizeof number, "%04zu", i);
      h.id = "h" + std::to_string(i);
      h.name = role + "-" + number + (i % 3 == 0 ? ".example.com" : "");
      h.hostname = "10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".7";
      h.username = i % 2 ? "deploy" : "root";
      h.env = from_wire<HostEnv>(envs[i % 4]).value_or(HostEnv::Dev);
      h.folder_id = "f" + std::to_string(i % 20);
      h.tags = {role, i % 5 == 0 ? "critical" : "standard"};
      if (role == "office") {
        h.protocol = HostProtocol::Brisle;
        h.hostname = std::to_string(100000000 + i);
        h.extra = {{"brisle", {{"target_kind", "device_id"}, {"preferred_shell", i % 2 ? "pwsh" : "bash"}}}};
      } else if (i % 11 == 0) {
        h.proxy_type = ProxyType::Brisle;
        h.proxy_addr = "host:h" + std::to_string(i - i % 7 + 6);
      }
      out.hosts.push_back(std::move(h));
    }
    return out;
  }();
  return c;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void BM_FuzzySearch(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& q : kQueries) {
      auto ranked = HostFuzzyMatcher::search(c.hosts, c.folders, q);
      found += ranked.size();
      benchmark::DoNotOptimize(ranked.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries.size() * kHosts));
  state.counters["matches_per_query"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations() * kQueries.size()));
}
BENCHMARK(BM_FuzzySearch)->Unit(benchmark::kMillisecond);

void BM_SwitcherItems(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& q : kQueries) {
      auto items = switcher::compute_items(c.hosts, c.folders, q, "bash");
      found += items.size();
      benchmark::DoNotOptimize(items.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries.size() * kHosts));
  state.counters["matches_per_query"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations() * kQueries.size()));
}
BENCHMARK(BM_SwitcherItems)->Unit(benchmark::kMillisecond);

void BM_SubstringFilter(benchmark::State& state) {
  const auto& c = corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    for (const auto& q : kQueries) {
      const std::string needle = lower(q);
      std::vector<HostItem> kept;
      for (const auto& h : c.hosts) {
        if (lower(h.name).find(needle) != std::string::npos || lower(h.hostname).find(needle) != std::string::npos)
          kept.push_back(h);
      }
      found += kept.size();
      benchmark::DoNotOptimize(kept.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries.size() * kHosts));
  state.counters["matches_per_query"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations() * kQueries.size()));
}
BENCHMARK(BM_SubstringFilter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);  // the locale's collation for ordering names
  return quarrin::bench::run(argc, argv,
                             {{"BM_FuzzySearch", "BM_SubstringFilter"}, {"BM_SwitcherItems", "BM_SubstringFilter"}});
}
