// The sidebar's tree index and filter at 10,000 and 50,000 hosts (1,000 folders, 200 sessions),
// in-process and through the sidebar the window shows (offscreen).
//
// The index cache for a render whose inputs did not change (BM_IndexUnchanged), for a change of one
// session's state (BM_IndexStatusChange) and for a change of one host's port (BM_IndexStructureChange),
// each next to its peer BM_RebuildEverything, which builds both halves from scratch as a sidebar
// without the cache would on every render. Each reports renders per second.
//
// The filter per keystroke (BM_SidebarFilter: the fuzzy search, then the keyword pass, kept from
// key to key as the sidebar keeps it) over a typed sequence with deletions, next to
// BM_SubstringFilter, the least a filter can do (the hosts whose lower-cased name or host name
// contains the lower-cased text), as bench-host-search measures it. Both report keystrokes per
// second; the figure that matters is the time per keystroke against a 16 ms frame.
//
// Through the view (BM_View*): the sidebar widget of the window over a store holding the hosts,
// each key set in its filter field and the sidebar painted before the next one (the worst key is
// reported as worst_key_ms; each sequence starts after a change of the lists and the quiet moment
// in which the sidebar makes the filter's texts for them; BM_SidebarFilter's first key pays
// that); a host edited in the store and painted, next to a new sidebar made and painted with
// every row of its list (BM_ViewWholeList); and a new sidebar's first paint (to the end of the
// first paint of its list, its first rows on screen; the rest of the list, which follows on the
// event loop, as rest_ms). Next to them a plain QListView over the hosts' names, with a substring
// filter per key, and painting all of them at first.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QListView>
#include <QStringListModel>

#include <chrono>
#include <optional>

#include <cctype>
#include <string>
#include <vector>

#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/tree_index.hpp"
#include "ratio_main.hpp"

#ifdef QUARRIN_BENCH_VIEW
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/sidebar/asset_sidebar.hpp"
#include "quarrin/app/window/sidebar/sidebar_tree.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/rdp/rdp_view_state.hpp"
#include "quarrin/app/sidebar/model.hpp"
#include "store_support.hpp"
#endif

namespace {

using namespace quarrin::app;
using sidebar::SessionMap;
using sidebar::SidebarTreeIndexCache;

constexpr std::size_t kFolders = 1000;
constexpr std::uint32_t kSessions = 200;
// What a person types, one keystroke at a time, and a few words that select by keyword.
// A key deleted goes back one step.
const std::vector<std::string> kKeystrokes{"w",        "we",     "web", "web-", "web-0", "web-00", "web-004", "web-00",
                                           "web-0",    "web-01", "r",   "rd",   "rdp",   "rdp ",   "rdp p",   "rdp pr",
                                           "rdp prod", "p",      "p2",  "p2p",  "z",     "zs",     "zsh"};

struct Corpus {
  std::vector<HostItem> hosts;
  std::vector<HostItem> hosts_edited;  // one port changed, at the end of the list
  std::vector<FolderItem> folders;
  SessionMap sessions;
  SessionMap sessions_changed;  // one session connected instead of connecting
};

const Corpus& corpus(std::size_t count) {
  static std::map<std::size_t, Corpus> made;
  if (auto it = made.find(count); it != made.end()) return it->second;
  const Corpus& c = made[count] = [&] {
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
    for (std::size_t i = 0; i < count; ++i) {
      HostItem h;
      const std::string role = roles[i % 8];
      char number[24];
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
      info.host_id = "h" + std::to_string(s * 37 % count);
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
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto structure = SidebarTreeIndexCache::build_structure(c.folders, c.hosts);
    auto status = SidebarTreeIndexCache::build_session_status(c.sessions);
    benchmark::DoNotOptimize(structure);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RebuildEverything)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_IndexUnchanged(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  SidebarTreeIndexCache cache;
  (void)cache.index(c.folders, c.hosts, c.sessions);
  for (auto _ : state) benchmark::DoNotOptimize(&cache.index(c.folders, c.hosts, c.sessions));
  if (cache.structure_builds() != 1 || cache.status_builds() != 1) state.SkipWithError("an unchanged render rebuilt");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_IndexUnchanged)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_IndexStatusChange(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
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
BENCHMARK(BM_IndexStatusChange)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_IndexStructureChange(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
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
BENCHMARK(BM_IndexStructureChange)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

void BM_SidebarFilter(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  double worst = 0;
  SidebarTreeIndexCache cache;
  (void)cache.index(c.folders, c.hosts, c.sessions);
  std::uint64_t generation = 1;
  for (auto _ : state) {
    // Each sequence starts over, as after the lists changed.
    sidebar::SidebarHostFilter filter;
    for (const auto& typed : kKeystrokes) {
      const auto start = std::chrono::steady_clock::now();
      const auto& hosts = filter.filter(cache.hosts(), cache.folders(), cache.host_name_keys(), generation, typed);
      found += hosts.size();
      benchmark::DoNotOptimize(hosts.data());
      worst =
          std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.counters["worst_key_ms"] = worst;
  const auto keystrokes = static_cast<double>(state.iterations() * kKeystrokes.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(keystrokes));
  state.counters["matches_per_keystroke"] = benchmark::Counter(static_cast<double>(found) / keystrokes);
}
BENCHMARK(BM_SidebarFilter)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// What a change of the lists costs the filter before its next key can search: every host's texts
// and the order of the names (the sidebar makes them a part at a time while the list loads).
void BM_FilterPrepare(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  SidebarTreeIndexCache cache;
  (void)cache.index(c.folders, c.hosts, c.sessions);
  std::uint64_t generation = 0;
  for (auto _ : state) {
    sidebar::SidebarHostFilter filter;
    filter.prepare(cache.hosts(), cache.folders(), cache.host_name_keys(), ++generation);
    benchmark::DoNotOptimize(&filter);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FilterPrepare)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_SubstringFilter(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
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
BENCHMARK(BM_SubstringFilter)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

#ifdef QUARRIN_BENCH_VIEW
// ---- through the view ---------------------------------------------------------------------------

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Everything queued (the sidebar's render, the list's layout) runs, then the window paints.
void settle(QWidget& window) {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  window.repaint();
}

struct ViewFixture {
  AppRuntime app{quarrin::rt::Runtime::Options{.worker_threads = 1, .thread_name = "bench-sidebar"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  RdpViewState rdp_views{ui};
  std::unique_ptr<WorkspaceSessionOps> ops = make_store_session_ops(*store);
  LanguageStore language;
  MenuCommands menu{*store, ui, *ops, language};
  TerminalSurfacePool surfaces;
  ViewContext context{*store, ui, rdp_views, *ops, menu, surfaces, language, nullptr};
  QWidget window;

  explicit ViewFixture(const Corpus& c) {
    store->folders.set(c.folders);
    store->hosts.set(c.hosts);
    store->sessions.set(c.sessions);
    window.resize(300, 900);
    window.show();
  }
};

AssetSidebarView* make_sidebar(ViewFixture& f) {
  auto* view = new AssetSidebarView(f.context, &f.window);
  view->setGeometry(0, 0, 300, 900);
  view->show();
  return view;
}

// A new sidebar paints its first rows, then makes the rest: settled until every row is there.
void settle_whole_list(QWidget& window, AssetSidebarView& view) {
  settle(window);
  while (view.model().rows_pending()) settle(window);
  settle(window);
}

void BM_ViewFilterKey(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  ViewFixture f(c);
  AssetSidebarView* view = make_sidebar(f);
  settle_whole_list(f.window, *view);
  view->model().prepare_filter();
  double worst = 0;
  for (auto _ : state) {
    for (const auto& typed : kKeystrokes) {
      const auto start = std::chrono::steady_clock::now();
      view->filter_field()->setText(QString::fromStdString(typed));
      settle(f.window);
      worst = std::max(worst, ms_since(start));
    }
    state.PauseTiming();
    // The lists change between sequences, as after an edit: nothing is kept from the last one.
    f.store->hosts.set(state.iterations() % 2 ? c.hosts : c.hosts_edited);
    view->filter_field()->clear();
    settle(f.window);
    // What the sidebar does once it has been quiet for a moment after the change.
    view->model().prepare_filter();
    state.ResumeTiming();
  }
  if (view->model().filtered()) state.SkipWithError("the filter did not clear");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeystrokes.size()));
  state.counters["worst_key_ms"] = worst;
  delete view;
}
BENCHMARK(BM_ViewFilterKey)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The first key typed once a long list has loaded: the sidebar shows a short first page, the rest
// of the store arrives and its rows are made and painted (the event loop turning as it does
// meanwhile), and the key comes right then, with nothing made for the filter in paused time. Each
// iteration's time is that key's, to the end of its paint. Beside it, the longest single turn of
// the event loop while the list loaded (longest_turn_ms), which a key typed during it waits for.
void BM_ViewFirstKey(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  ViewFixture f(c);
  const std::vector<HostItem> first_page(c.hosts.begin(), c.hosts.begin() + 200);
  f.store->hosts.set(first_page);
  AssetSidebarView* view = make_sidebar(f);
  settle_whole_list(f.window, *view);
  double longest_turn = 0, prepared = 0;
  bool edited = false;
  for (auto _ : state) {
    f.store->hosts.set((edited = !edited) ? c.hosts_edited : c.hosts);
    do {
      const auto turn = std::chrono::steady_clock::now();
      settle(f.window);
      longest_turn = std::max(longest_turn, ms_since(turn));
    } while (view->model().rows_pending());
    prepared += view->model().host_filter().prepared_for(view->model().cache().structure_builds()) ? 1 : 0;
    const auto start = std::chrono::steady_clock::now();
    view->filter_field()->setText(QString::fromStdString(kKeystrokes.front()));
    settle(f.window);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    view->filter_field()->clear();
    f.store->hosts.set(first_page);
    settle_whole_list(f.window, *view);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["longest_turn_ms"] = longest_turn;
  state.counters["prepared_before_key"] = prepared / static_cast<double>(state.iterations());
  delete view;
}
BENCHMARK(BM_ViewFirstKey)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime();

// The least a view can do per key: a flat list of the names a substring filter keeps.
void BM_ListViewSubstringKey(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  QWidget window;
  window.resize(300, 900);
  auto* list = new QListView(&window);
  list->setGeometry(0, 0, 300, 900);
  auto* model = new QStringListModel(list);
  list->setModel(model);
  window.show();
  std::vector<std::pair<std::string, std::string>> lowered;
  for (const auto& h : c.hosts) lowered.emplace_back(lower(h.name), lower(h.hostname));
  double worst = 0;
  for (auto _ : state) {
    for (const auto& typed : kKeystrokes) {
      const auto start = std::chrono::steady_clock::now();
      const std::string needle = lower(typed);
      QStringList names;
      for (std::size_t i = 0; i < c.hosts.size(); ++i)
        if (lowered[i].first.find(needle) != std::string::npos || lowered[i].second.find(needle) != std::string::npos)
          names << QString::fromStdString(c.hosts[i].name);
      model->setStringList(names);
      settle(window);
      worst = std::max(worst, ms_since(start));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeystrokes.size()));
  state.counters["worst_key_ms"] = worst;
}
BENCHMARK(BM_ListViewSubstringKey)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// One host's port edited in the store and the sidebar painted, with no filter.
void BM_ViewStructureChange(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  ViewFixture f(c);
  AssetSidebarView* view = make_sidebar(f);
  settle_whole_list(f.window, *view);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    f.store->hosts.set(flip ? c.hosts_edited : c.hosts);
    settle(f.window);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["resets"] = static_cast<double>(view->model().resets());
  delete view;
}
BENCHMARK(BM_ViewStructureChange)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The moment a list's rows are first on screen: the end of the first paint of its viewport.
class FirstPaintClock : public QObject {
 public:
  explicit FirstPaintClock(QWidget* viewport) : viewport_(viewport) { viewport->installEventFilter(this); }
  std::optional<std::chrono::steady_clock::time_point> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched != viewport_ || e->type() != QEvent::Paint || painted) return false;
    // The paint itself runs here, so that its end is what is timed.
    viewport_->removeEventFilter(this);
    QCoreApplication::sendEvent(viewport_, e);
    painted = std::chrono::steady_clock::now();
    return true;
  }

 private:
  QWidget* viewport_;
};

// From the creation of a list to the end of its first paint, as the iteration's time.
void time_first_paint(benchmark::State& state, std::chrono::steady_clock::time_point start,
                      const FirstPaintClock& clock) {
  if (!clock.painted) {
    state.SkipWithError("the list was not painted");
    return;
  }
  state.SetIterationTime(std::chrono::duration<double>(*clock.painted - start).count());
}

// A new sidebar over a store that holds every host, to its first paint (its first rows on
// screen). The rest of the list follows on the event loop; the time from that paint until every
// row is made and painted is reported apart, as rest_ms.
void BM_ViewFirstPaint(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  ViewFixture f(c);
  double rest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    AssetSidebarView* view = make_sidebar(f);
    FirstPaintClock clock(view->list()->viewport());
    settle(f.window);
    while (view->model().rows_pending()) settle(f.window);
    settle(f.window);
    time_first_paint(state, start, clock);
    if (clock.painted)
      rest += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *clock.painted).count();
    delete view;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["rest_ms"] = rest / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ViewFirstPaint)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime();

// A new sidebar to the end of the paint that shows every row of its list: the whole rebuild
// that a structure change is measured against.
void BM_ViewWholeList(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  ViewFixture f(c);
  for (auto _ : state) {
    AssetSidebarView* view = make_sidebar(f);
    settle_whole_list(f.window, *view);
    state.PauseTiming();
    delete view;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ViewWholeList)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The peer's first paint: a flat list of every host's name.
void BM_ListViewFirstPaint(benchmark::State& state) {
  const auto& c = corpus(static_cast<std::size_t>(state.range(0)));
  QWidget window;
  window.resize(300, 900);
  window.show();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto* list = new QListView(&window);
    FirstPaintClock clock(list->viewport());
    list->setGeometry(0, 0, 300, 900);
    auto* model = new QStringListModel(list);
    QStringList names;
    names.reserve(static_cast<qsizetype>(c.hosts.size()));
    for (const auto& h : c.hosts) names << QString::fromStdString(h.name);
    model->setStringList(names);
    list->setModel(model);
    list->show();
    settle(window);
    time_first_paint(state, start, clock);
    delete list;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ListViewFirstPaint)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->UseManualTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  // The views draw offscreen unless a display is asked for.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qt(argc, argv);  // the locale's collation for ordering names; the views
  std::vector<quarrin::bench::RatioPair> pairs;
  for (const char* n : {"/10000", "/50000"}) {
    const std::string arg = n;
    pairs.emplace_back("BM_IndexUnchanged" + arg, "BM_RebuildEverything" + arg);
    pairs.emplace_back("BM_IndexStatusChange" + arg, "BM_RebuildEverything" + arg);
    pairs.emplace_back("BM_IndexStructureChange" + arg, "BM_RebuildEverything" + arg);
    pairs.emplace_back("BM_SidebarFilter" + arg, "BM_SubstringFilter" + arg);
#ifdef QUARRIN_BENCH_VIEW
    pairs.emplace_back("BM_ViewFilterKey" + arg, "BM_ListViewSubstringKey" + arg);
    pairs.emplace_back("BM_ViewFirstKey" + arg + "/manual_time", "BM_ListViewSubstringKey" + arg);
    pairs.emplace_back("BM_ViewStructureChange" + arg, "BM_ViewWholeList" + arg);
    pairs.emplace_back("BM_ViewFirstPaint" + arg + "/manual_time", "BM_ListViewFirstPaint" + arg + "/manual_time");
#endif
  }
  return quarrin::bench::run(argc, argv, pairs);
}
