// The store's building blocks under a real QCoreApplication: the reactivity rules, tasks tied to
// a QObject's life, the sub-stores and their caps, and the terminal output router.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/pty_output_router.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/store/sub_stores.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "wait_until.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using Bytes8 = std::vector<std::uint8_t>;

Bytes8 bytes_of(std::string_view s) { return Bytes8(s.begin(), s.end()); }

// ---- reactivity rules ----

TEST(Reactivity, ObserversSeeTheNewValueAndOnlyLaterAssignments) {
  Published<int> value{1};
  Published<int> other{10};
  std::vector<std::pair<int, int>> seen;  // (value read from the field, other field)
  // Each entry stores -1 when the field does not yet hold the value handed to the observer, so a
  // notification sent before the store would show up in the pairs.
  auto sub = value.observe([&](const int& v) { seen.emplace_back(value.get() == v ? v : -1, other.get()); });
  EXPECT_TRUE(seen.empty()) << "no call for the value present at subscription";
  // Changing the second field first means every recorded pair must carry 11. A 10 would betray a
  // call made at subscription.
  other.set(11);
  value.set(2);
  value.set(2);  // an equal assignment is announced as well
  EXPECT_FALSE(value.assign_if_changed(2));
  EXPECT_TRUE(value.assign_if_changed(3));
  // Two set(2) calls and the change to 3 give three entries. The refused assign_if_changed(2) adds
  // none.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{2, 11}, {2, 11}, {3, 11}}));

  std::vector<int> bound;
  auto b = value.bind([&](const int& v) { bound.push_back(v); });
  value.set(4);
  EXPECT_EQ(bound, (std::vector<int>{3, 4})) << "bind() gives the present value at once";

  // A throwing observer is logged; the others still hear of the change.
  auto thrower = value.observe([](const int&) { throw std::runtime_error("view fault"); });
  // By now `seen` holds four entries, the three above plus the one for set(4). Resetting before
  // set(5) keeps it at four, while `bound` still gets the 5 despite the throwing observer.
  sub.reset();
  value.set(5);
  EXPECT_EQ(bound.back(), 5);
  EXPECT_EQ(seen.size(), 4u) << "a reset subscription hears nothing";
}

TEST(Reactivity, ViewStateFollowsIdsAndSheetsRepresentOnANewId) {
  KeyedViewState<std::string, int> expanded;
  expanded["a"] = 1;
  expanded["b"] = 2;
  // Only membership in the list counts, not its order, and an id without state, such as "c", may
  // appear in it. The second retain() leaves out "a", whose state then goes.
  expanded.retain(std::vector<std::string>{"b", "c", "a"});  // reordered: both keep their state
  EXPECT_EQ(*expanded.find("a"), 1);
  EXPECT_EQ(*expanded.find("b"), 2);
  expanded.retain(std::vector<std::string>{"b"});
  EXPECT_EQ(expanded.find("a"), nullptr);

  struct Item {
    std::string id;
    int version;
  };
  // Declared before the sheet because the callbacks hold a reference to it, so it is destroyed
  // after the sheet.
  std::vector<std::string> calls;
  // The first function extracts the id, which decides between the callbacks: a new id presents,
  // the same id with other content updates, and no item dismisses.
  ItemSheet<Item, std::string> sheet([](const Item& i) { return i.id; },
                                     {[&](const Item& i) { calls.push_back("present " + i.id); },
                                      [&](const Item& i) { calls.push_back("update " + std::to_string(i.version)); },
                                      [&] { calls.push_back("dismiss"); }});
  sheet.show(Item{"x", 1});
  sheet.show(Item{"x", 2});
  // Moving from x to y gives two calls, "dismiss" and then "present y", so the old sheet is down
  // before the new one comes up. The second nullopt below finds nothing shown and adds no call,
  // which leaves five entries in total.
  sheet.show(Item{"y", 1});
  sheet.show(std::nullopt);
  sheet.show(std::nullopt);
  EXPECT_EQ(calls, (std::vector<std::string>{"present x", "update 2", "dismiss", "present y", "dismiss"}));
}

// ---- tasks tied to an owner ----

class GuardTest : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "guard-test"}};

  // Runs the event loop until `done` holds.
  void pump_until(const std::function<bool()>& done) {
    // Returns quietly once kPatience has passed, so callers must check their condition again
    // afterwards. The sleep between checks hands control back to the loop, which lets other tasks
    // on it make progress.
    app.main().block_on([&]() -> awaitable<void> {
      const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
      while (!done() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(1ms);
    }());
  }
};

TEST_F(GuardTest, ATaskOfADestroyedQObjectNeverResumesIntoIt) {
  struct Widget : QObject {
    int shown = 0;
  };
  auto* widget = new Widget;
  OnceWait<int> reply;
  auto resumer = reply.resumer();
  auto frames_alive = std::make_shared<int>(0);
  std::atomic<bool> started{false};
  // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
  // the coroutine frame, whereas captures would stay in the closure, a temporary that dies at the
  // end of this statement while the task is still suspended.
  spawn_for(
      *widget,
      [](Widget* w, OnceWait<int>* r, std::shared_ptr<int> alive, std::atomic<bool>* started) -> awaitable<void> {
        // Counts live coroutine frames. The local `gone` takes the count back in its destructor,
        // which also runs when a suspended frame is destroyed without being resumed.
        ++*alive;
        struct Gone {
          std::shared_ptr<int> alive;
          ~Gone() { --*alive; }
        } gone{alive};
        // Set only after the count is raised and `gone` exists, so a test that has seen `started`
        // knows that the count is 1.
        started->store(true);
        const int value = co_await r->wait();
        w->shown = value;  // would be a use after free once the widget is gone
      }(widget, &reply, frames_alive, &started),
      "widget refresh");
  // Without this wait the widget could be deleted before the task ran, and the later wait for a
  // count of 0 would be met at once by a frame that never started.
  pump_until([&] { return started.load(); });
  ASSERT_TRUE(started);
  delete widget;
  // The answer arrives afterwards, from another thread, as a daemon reply would.
  std::thread([resumer] { resumer.resume(42); }).join();
  pump_until([&] { return *frames_alive == 0; });
  EXPECT_EQ(*frames_alive, 0) << "the suspended task was destroyed, not resumed";
}

TEST_F(GuardTest, CallsAnswerWhileTheOwnerLivesAndOwnerGoneAfter) {
  auto guard = std::make_unique<LifetimeGuard>(app.main_executor());
  // The handle is a separate object that stays usable after the guard closes. The calls below go
  // through it, not through the guard.
  GuardHandle handle = guard->handle();
  // From a background task, as the daemon link's reverse requests arrive.
  auto answered = rt::spawn(app.background_executor(), handle.call([]() -> awaitable<int> { co_return 7; }()));
  EXPECT_EQ(app.main().block_on(answered.join()).value(), 7);

  // Nothing ever resumes this wait, so the pending call cannot finish by returning 1. Closing the
  // guard is what has to end it.
  OnceWait<void> never;
  auto pending = rt::spawn(app.background_executor(), handle.call([](OnceWait<void>* w) -> awaitable<int> {
    co_await w->wait();
    co_return 1;
  }(&never)));
  app.main().block_on(rt::sleep(20ms));  // it has started and waits
  guard->close();
  bool owner_gone = false;
  // The exception must come out of the join itself. A normal return leaves the flag false, and an
  // exception of another type is not caught here and fails the test.
  try {
    (void)app.main().block_on(pending.join());
  } catch (const OwnerGone&) {
    owner_gone = true;
  }
  EXPECT_TRUE(owner_gone);

  std::atomic<int> posted{0};
  handle.post([&] { ++posted; });
  // Gives the main loop time to run the post. Checking the counter straight away would pass even
  // if the work had been queued.
  app.main().block_on(rt::sleep(20ms));
  EXPECT_EQ(posted, 0) << "work posted after close is dropped";
}

TEST(GuardPosts, APostAfterCloseNeverReachesAMainLoopThatHasGone) {
  // As at the window's end: the owner closes its guard, the main loop goes, and a detached
  // thread of the owner's (a helper's reader) posts once more.
  auto app = std::make_unique<AppRuntime>(rt::Runtime::Options{.worker_threads = 1, .thread_name = "guard-post"});
  auto guard = std::make_unique<LifetimeGuard>(app->main_executor());
  GuardHandle handle = guard->handle();
  auto kept = std::make_shared<int>(0);
  guard->close();
  // The order matters: close, then the guard, then the runtime. Only the handle is left, so the
  // post below must be refused without touching the main executor, which no longer exists.
  guard.reset();
  app.reset();
  std::thread([&] { handle.post([kept] { ++*kept; }); }).join();
  // The posted lambda holds a second reference to `kept`. A count back at 1 shows that the lambda
  // was destroyed and not left in some queue, and the join above makes the reading final.
  EXPECT_EQ(kept.use_count(), 1) << "the refused work went with its caller";
  EXPECT_EQ(*kept, 0);
}

// ---- sub-stores ----

SftpTransferProgress transfer(std::string id, bool finished) {
  SftpTransferProgress p;
  p.transfer_id = std::move(id);
  p.direction = "upload";
  p.completed = finished;
  return p;
}

TEST(SubStores, TransfersKeepTheFiftyNewestFinishedAndEveryOneInProgress) {
  SftpTransferStore store;
  int notified = 0;
  auto sub = store.transfers.observe([&](const auto&) { ++notified; });
  store.upsert(transfer("running-old", false));
  // Even numbers are finished, so this adds 30 finished and 30 running transfers. With
  // "running-old" that makes 31 running, and the 30 finished ones are still below the cap of 50.
  for (int i = 0; i < 60; ++i) store.upsert(transfer("done-" + std::to_string(i), i % 2 == 0));
  std::size_t finished = 0, running = 0;
  for (const auto& t : *store.transfers) (SftpTransferStore::is_finished(t) ? finished : running)++;
  EXPECT_EQ(finished, 30u);
  store.upsert(transfer("running-new", false));
  // Thirty more finished ones make 60, so the ten oldest, done-0 to done-18 in even steps, must
  // go. Running ones number 31 plus "running-new", which is 32. New entries go to the front, and
  // "running-old" stays at the back although it is older than every dropped entry.
  for (int i = 60; i < 90; ++i) store.upsert(transfer("done-" + std::to_string(i), true));
  finished = running = 0;
  for (const auto& t : *store.transfers) (SftpTransferStore::is_finished(t) ? finished : running)++;
  EXPECT_EQ(finished, 50u);
  EXPECT_EQ(running, 32u) << "in-progress transfers are never dropped";
  EXPECT_EQ(store.transfers->front().transfer_id, "done-89");
  EXPECT_EQ(store.transfers->back().transfer_id, "running-old");

  // Completing one in the middle updates it in place; an identical report changes nothing.
  const auto before = *store.transfers;
  // The entry sits at index 30, behind done-89 to done-60. Finishing it makes a 51st finished
  // transfer, but the oldest finished ones lie nearer the back, so dropping one of those does not
  // shift this index.
  store.upsert(transfer("running-new", true));
  auto at = [&](const std::string& id) {
    for (std::size_t i = 0; i < store.transfers->size(); ++i)
      if ((*store.transfers)[i].transfer_id == id) return static_cast<int>(i);
    return -1;
  };
  EXPECT_EQ(at("running-new"), static_cast<int>(std::find_if(before.begin(), before.end(),
                                                             [](auto& t) { return t.transfer_id == "running-new"; }) -
                                                before.begin()));
  notified = 0;
  store.upsert(transfer("running-new", true));
  EXPECT_EQ(notified, 0);
}

TEST(SubStores, AuditLogCapsAtAThousandAndTheBadgeNeverGoesNegative) {
  AuditLogStore audit;
  // Ids 0 to 1000 are 1001 rows, one over the cap. Each goes to the front, so row 0 is the one
  // pushed out and row 1 becomes the last.
  for (int i = 0; i < 1001; ++i) {
    McpAuditLogItem row;
    row.id = i;
    audit.prepend(row);
  }
  ASSERT_EQ(audit.logs->size(), 1000u);
  EXPECT_EQ(audit.logs->front().id, 1000);
  EXPECT_EQ(audit.logs->back().id, 1) << "the oldest row went";

  ApprovalBadgeStore badge;
  int notified = 0;
  auto sub = badge.pending_count.observe([&](const auto&) { ++notified; });
  // The negative count is clamped to 0, which equals the value already held, so nobody is
  // notified. Of the two update(2) calls below only the first changes the value, hence one
  // notification.
  badge.update(-3);
  EXPECT_EQ(*badge.pending_count, 0);
  EXPECT_EQ(notified, 0);
  badge.update(2);
  badge.update(2);
  EXPECT_EQ(notified, 1);
}

PortForwardRuntimeStatus status(std::string id, std::string host, PortForwardState state) {
  PortForwardRuntimeStatus s;
  s.id = std::move(id);
  s.host_id = std::move(host);
  s.state = state;
  return s;
}

TEST(SubStores, BadgeCountsFollowStatusReports) {
  using S = PortForwardState;
  PortForwardStatusStore store;
  // A reference into the store, which keeps this second set of counts in step with its own. The
  // steps below compare both after each report.
  auto& badge = store.badge_store();
  int announced = 0;
  auto sub = store.statuses.observe([&](const auto&) { ++announced; });

  store.upsert(status("r1", "h1", S::Stopped));
  EXPECT_EQ(announced, 0) << "a stop of an unknown rule changes nothing";
  // One report and the totals expected after it. The steps build on each other: Active and
  // Reconnecting count as active, Starting counts only as running, and Error counts as neither but
  // lists the rule among the errors.
  struct Step {
    PortForwardRuntimeStatus report;
    std::int64_t active, running;
    std::set<std::string> hosts, running_ids, errors;
  };
  // Hosts are derived from all active rules: h1 stays listed when r1 stops because r2 still uses
  // it, and it leaves only when r2 stops too.
  const std::vector<Step> steps = {
      {status("r1", "h1", S::Starting), 0, 1, {}, {"r1"}, {}},
      {status("r1", "h1", S::Active), 1, 1, {"h1"}, {"r1"}, {}},
      {status("r2", "h1", S::Reconnecting), 2, 2, {"h1"}, {"r1", "r2"}, {}},
      {status("r3", "h2", S::Error), 2, 2, {"h1"}, {"r1", "r2"}, {"r3"}},
      {status("r3", "h2", S::Active), 3, 3, {"h1", "h2"}, {"r1", "r2", "r3"}, {}},
      {status("r1", "h1", S::Stopped), 2, 2, {"h1", "h2"}, {"r2", "r3"}, {}},
      {status("r2", "h1", S::Stopped), 1, 1, {"h2"}, {"r3"}, {}},
  };
  for (const auto& step : steps) {
    store.upsert(step.report);
    EXPECT_EQ(*store.active_count, step.active) << step.report.id;
    EXPECT_EQ(*badge.active_count, step.active);
    EXPECT_EQ(*badge.running_count, step.running);
    EXPECT_EQ(*store.active_host_ids, step.hosts);
    EXPECT_EQ(*badge.active_host_ids, step.hosts);
    EXPECT_EQ(*badge.running_rule_ids, step.running_ids);
    EXPECT_EQ(*badge.error_rule_ids, step.errors);
  }

  // The steps leave r3 on h2 as the only entry, Active. That is why the upsert and the replace_all
  // below count as no change.
  announced = 0;
  int badge_notes = 0;
  auto badge_sub = badge.active_count.observe([&](const auto&) { ++badge_notes; });
  store.upsert(status("r3", "h2", S::Active));         // identical
  store.replace_all({status("r3", "h2", S::Active)});  // same map
  store.remove("nope");
  store.remove_all_for_host("nope");
  EXPECT_EQ(announced, 0);
  EXPECT_EQ(badge_notes, 0);
  // The new list replaces the whole map, so r3 goes. Of the two reports for "a" the Error one
  // stays, and "b" is not stored because it is stopped, which leaves one entry.
  store.replace_all({status("a", "h", S::Active), status("a", "h", S::Error), status("b", "h", S::Stopped)});
  EXPECT_EQ(store.statuses->size(), 1u) << "the later report of an id wins, stopped ones are skipped";
  EXPECT_EQ(*badge.error_rule_ids, std::set<std::string>{"a"});
  store.clear();
  EXPECT_EQ(*badge.running_count, 0);
  announced = 0;
  store.clear();
  EXPECT_EQ(announced, 0);
}

// ---- terminal output router ----

struct Collector {
  // Producer threads call the sink while the test may be registering or reading, so the buffer is
  // changed and copied under this lock.
  std::mutex mu;
  Bytes8 got;
  int calls = 0;
  // The returned function keeps a pointer to this Collector, which therefore must not move or go
  // away while the router may still call the sink.
  PtyOutputRouter::Sink sink() {
    return [this](std::span<const std::uint8_t> b) {
      std::lock_guard lock(mu);
      got.insert(got.end(), b.begin(), b.end());
      ++calls;
    };
  }
  Bytes8 bytes() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(PtyRouter, EarlyOutputKeepsTheNewestBytesAndCountsTheRest) {
  PtyOutputRouter router;
  Bytes8 all;
  for (int i = 0; i < 300; ++i) {
    Bytes8 chunk(1000, static_cast<std::uint8_t>(i));
    router.route(7, chunk);
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  // Of 300000 bytes 37856 are dropped: the first 37 chunks and 856 bytes of the next one. The cut
  // therefore falls inside a chunk, and that chunk's last 144 bytes are kept.
  EXPECT_EQ(router.early_buffered_bytes(7), 262144u);
  EXPECT_EQ(router.early_dropped_bytes(), 300000u - 262144u);
  Collector c;
  router.register_sink(7, c.sink());
  // Registration itself delivers everything that waited, joined into a single call, before
  // register_sink() returns.
  EXPECT_EQ(c.calls, 1);
  EXPECT_EQ(c.bytes(), Bytes8(all.end() - 262144, all.end()));

  // One chunk at the cap or above replaces whatever waited.
  router.route(8, bytes_of("old"));
  Bytes8 huge(300000);
  // The pattern tells the two ends of the block apart: the kept tail begins at index 37856, where
  // the byte is 32, while the block itself begins with 0.
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<std::uint8_t>(i * 7);
  router.route(8, huge);
  Collector d;
  router.register_sink(8, d.sink());
  EXPECT_EQ(d.bytes(), Bytes8(huge.end() - 262144, huge.end()));
  router.route(9, {});
  EXPECT_FALSE(router.early_buffered_bytes(9)) << "an empty chunk buffers nothing";
}

// Four producers, one session each, racing the registration of their sinks: every session's
// bytes arrive once and in order, the buffered ones first.
TEST(PtyRouter, FourProducersKeepPerSessionOrderAcrossRegistration) {
  PtyOutputRouter router;
  constexpr int kProducers = 4, kChunks = 3000;
  // Sized once, since the sinks point at their elements and a growing vector would have to move
  // them, which the mutex inside does not allow.
  std::vector<Collector> sinks(kProducers);
  // The extra place is for the test thread, so no producer routes anything until all of them exist
  // and registration is about to begin.
  std::barrier start(kProducers + 1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // `p` is captured by value because the loop goes on changing it while the threads run.
    producers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kChunks; ++i) {
        const std::string chunk = std::to_string(i) + ",";
        router.route(static_cast<std::uint32_t>(p + 1), bytes_of(chunk));
      }
    });
  }
  start.arrive_and_wait();
  for (int p = 0; p < kProducers; ++p) {
    // Staggers the registrations, so that sessions can get their sinks at different points of the
    // stream, with some chunks buffered and the rest delivered directly.
    std::this_thread::sleep_for(1ms);
    router.register_sink(static_cast<std::uint32_t>(p + 1), sinks[p].sink());
  }
  for (auto& t : producers) t.join();
  // The running numbers with commas make a lost, repeated or swapped chunk visible as a difference
  // in the text.
  std::string expected;
  for (int i = 0; i < kChunks; ++i) expected += std::to_string(i) + ",";
  for (int p = 0; p < kProducers; ++p) {
    const auto got = sinks[p].bytes();
    EXPECT_EQ(std::string(got.begin(), got.end()), expected) << "session " << p + 1;
  }
}

TEST(PtyRouter, RemapsMoveSinksAndWaitingBytesAndClosingDrops) {
  PtyOutputRouter router;
  Collector c;
  router.register_sink(0xA0000000u, c.sink());
  router.route(5, bytes_of("early-5 "));
  // The sink moves from the placeholder id to session 5, and the bytes already waiting under 5 are
  // delivered to it during the remap.
  router.remap_sink(0xA0000000u, 5);  // the placeholder's pane now shows the daemon's session
  EXPECT_EQ(c.bytes(), bytes_of("early-5 "));
  router.route(5, bytes_of("live"));
  router.route(0xA0000000u, bytes_of("stale"));
  EXPECT_EQ(c.bytes(), bytes_of("early-5 live"));
  EXPECT_EQ(router.early_buffered_bytes(0xA0000000u), 5u) << "the old id buffers anew";

  // Neither id has a sink: the old id's bytes go ahead of the new id's.
  router.route(20, bytes_of("a"));
  router.route(21, bytes_of("b"));
  router.remap_sink(20, 21);
  Collector d;
  router.register_sink(21, d.sink());
  EXPECT_EQ(d.bytes(), bytes_of("ab"));

  router.route(30, bytes_of("lost"));
  // Closing discards what already waits and makes later output for the id vanish instead of being
  // buffered. So neither "lost" nor "dropped" reaches the sink registered below.
  router.mark_closing(30);
  router.route(30, bytes_of("dropped"));
  EXPECT_FALSE(router.early_buffered_bytes(30));
  Collector e;
  router.register_sink(30, e.sink());
  router.route(30, bytes_of("back"));
  EXPECT_EQ(e.bytes(), bytes_of("back")) << "registering lifts the closing mark";

  // Remaps of one pair in both directions at once take their locks in the same order.
  std::atomic<bool> stop{false};
  // This part has no expectation of its own: two remaps each holding the lock that the other needs
  // would show as a join that never returns.
  std::thread a([&] {
    while (!stop) router.remap_sink(50, 90);
  });
  std::thread b([&] {
    while (!stop) router.remap_sink(90, 50);
  });
  std::thread out([&] {
    while (!stop) router.route(50, bytes_of("x"));
  });
  // Gives the two remap threads a real sink to pass back and forth while the third thread routes
  // output to one of the ids.
  router.register_sink(50, [](std::span<const std::uint8_t>) {});
  std::this_thread::sleep_for(200ms);
  // Must come before the joins, since the three loops end only on this flag.
  stop = true;
  a.join();
  b.join();
  out.join();
}

// ---- records ----

TEST(StoreRecords, TabsAndStatuses) {
  const Uuid p1 = Uuid::random(), p2 = Uuid::random(), p3 = Uuid::random();
  TerminalTab tab = TerminalTab::single("t", std::nullopt, std::nullopt);
  EXPECT_TRUE(tab.all_session_ids().empty());
  EXPECT_EQ(tab.sftp_panel, (SftpPanelState{false, ".", {}, false, true, std::nullopt}));
  // p1 shows session 1 and the new pane p2 shows session 2. split() returns the new tree, so the
  // result has to be assigned back for the next split to build on it.
  tab.root_node = SplitNode::single(p1, 1).split(p1, SplitAxis::Horizontal, 2, p2, Uuid::random(), 0.5);
  // Splits p1 again, this time with a pane that has no session. The tree now has three panes but
  // only two session ids, and making p3 active leaves the tab without an active session.
  tab.root_node = tab.root_node.split(p1, SplitAxis::Vertical, std::nullopt, p3, Uuid::random(), 0.5);
  tab.active_pane_id = p3;
  EXPECT_FALSE(tab.active_session_id());
  EXPECT_EQ(tab.all_session_ids(), (std::vector<std::uint32_t>{1, 2}));
  TerminalTab other = tab;
  // The copy differs from `tab` in the banner alone, so the inequality shows that the banner takes
  // part in the comparison.
  other.mcp_banner = McpBannerState{1, true, false};
  EXPECT_NE(tab, other);
  // Two failures with different messages are different statuses, so the text is compared as well
  // as the kind.
  EXPECT_NE(CoreConnectionStatus::failed("a"), CoreConnectionStatus::failed("b"));
  for (auto s : {CoreConnectionStatus::failed("x"), CoreConnectionStatus::disconnected(),
                 CoreConnectionStatus::starting(), CoreConnectionStatus::connecting()})
    EXPECT_FALSE(s.is_connected());
}

}  // namespace
}  // namespace quarrin::app
