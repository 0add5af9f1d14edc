// Popped-out RDP sessions offscreen: the external window manager over recording windows (the
// frame cascade, pop-out and embed-back, the close button, the full-screen close sequence, the
// delegate's reports, remap, prune, close-all), which window shows a session's prompts, the
// placeholder's texts and layout numbers, the certificate sheet's four cases and the peer-fallback
// banner's rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/rdp_cert_sheet_model.hpp"
#include "quarrin/app/rdp/rdp_external_chrome.hpp"
#include "quarrin/app/rdp/rdp_external_windows.hpp"
#include "quarrin/app/rdp/rdp_peer_fallback.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"

namespace quarrin::app {
namespace {

// ---- recording windows -----------------------------------------------------------------------------

struct Log {
  // Lines are kept in call order, but the lookups below compare whole lines and ignore order. A
  // test that cares about order needs the state written into the line itself, as the "detached"
  // count in the fixture does.
  std::vector<std::string> lines;
  void add(std::string s) { lines.push_back(std::move(s)); }
  bool has(const std::string& s) const { return std::find(lines.begin(), lines.end(), s) != lines.end(); }
  std::size_t count(const std::string& s) const { return std::count(lines.begin(), lines.end(), s); }
};

// Stands in for a native window: it records calls and sends no notices of its own, so a test plays
// the platform by setting the flags and calling the delegate. It holds the log by reference, so
// the log has to outlive it.
struct FakeWindow final : RdpExternalWindow {
  FakeWindow(std::uint64_t id, Log& log, RdpExternalWindowSpec spec) : id(id), log(log), spec(std::move(spec)) {
    // The parameter spec has been moved from by now, so this-> is needed to read the member. The
    // first title is set without a log line, so a "title" line always means a later set_title
    // call.
    title_ = this->spec.title;
    identifier = this->spec.identifier;
  }
  std::uint64_t presenter_id() const override { return id; }
  std::string title() const override { return title_; }
  void set_title(const std::string& t) override {
    title_ = t;
    log.add("title " + t);
  }
  void set_identifier(const std::string& i) override { identifier = i; }
  // Held weakly, so the window doesn't keep its delegate alive.
  void set_delegate(std::weak_ptr<ExternalWindowDelegate> d) override { delegate = std::move(d); }
  bool is_active() const override { return active; }
  bool is_minimized() const override { return false; }
  bool is_full_screen() const override { return full; }
  // Only the request is recorded. The full flag stays as it was until the test changes it and
  // sends the matching notice, which lets a test stop between asking and leaving.
  void toggle_full_screen() override { log.add("toggle " + std::to_string(id)); }
  void show_and_activate() override {
    // No focus notice goes to the delegate here, so a key mark seen right after a pop-out was set
    // by the manager itself.
    active = activates_on_show;
    log.add("show " + std::to_string(id));
  }
  void bring_to_front() override { log.add("front " + std::to_string(id)); }
  // Hands back the count and resets it to 0 in one step, so a second call reports no sheets.
  int end_attached_sheets() override { return std::exchange(sheets, 0); }
  void clear_focus() override {}
  void release_canvases() override { log.add("release " + std::to_string(id)); }
  void show_closing_content() override { log.add("closing content " + std::to_string(id)); }
  void clear_content() override {}
  void rebuild_content(std::uint32_t session) override { log.add("rebuild " + std::to_string(session)); }
  void order_out() override { log.add("order out " + std::to_string(id)); }
  // The object outlives its close because the platform's list still owns it, which is why tests
  // can read closed through a reference afterwards.
  void close() override {
    closed = true;
    log.add("close " + std::to_string(id));
  }
  // Gives a strong reference, or null once the delegate is gone. A test that keeps the result can
  // still send notices after the window has closed.
  std::shared_ptr<ExternalWindowDelegate> d() const { return delegate.lock(); }

  std::uint64_t id;
  Log& log;
  RdpExternalWindowSpec spec;
  std::string title_, identifier;
  std::weak_ptr<ExternalWindowDelegate> delegate;
  bool active = false, full = false, closed = false, activates_on_show = true;
  int sheets = 0;
};

// Makes the recording windows and keeps every one, so references returned to the tests stay valid
// for the whole test.
struct FakePlatform final : RdpExternalWindowPlatform {
  explicit FakePlatform(Log& log) : log(log) {}
  std::shared_ptr<RdpExternalWindow> make_window(const RdpExternalWindowSpec& spec) override {
    // The counter is raised before use, so the first window gets id 101 and the second 102; the
    // literal 101 in the expectations comes from here.
    auto w = std::make_shared<FakeWindow>(++next_id, log, spec);
    made.push_back(w);
    return w;
  }
  std::optional<ScreenRect> preferred_screen_area() override { return area; }
  void take_canvas_for_pop_out(std::uint32_t id) override { log.add("take canvas " + std::to_string(id)); }
  double device_pixel_ratio() override { return 1; }
  void activate_application() override {}
  // Writes nothing to the log; the requests that tests look for are recorded by the fixture's own
  // callback.
  bool bring_main_window_to_front(const RdpExternalWindow*) override { return false; }
  // The newest window, whichever session it belongs to. At least one must have been made, since
  // back() on an empty vector is undefined.
  FakeWindow& last() { return *made.back(); }

  Log& log;
  // With this screen a default first window lands at 320, 123 with a size of 1280 x 834.
  std::optional<ScreenRect> area = ScreenRect{0, 0, 1920, 1080};
  std::vector<std::shared_ptr<FakeWindow>> made;
  std::uint64_t next_id = 100;
};

// Members are destroyed in reverse order, so the manager goes before the platform and the log that
// its windows and callbacks write to. Keep log above them.
struct ExternalWindows : ::testing::Test {
  void SetUp() override {
    platform = std::make_shared<FakePlatform>(log);
    manager.set_platform(platform);
    manager.on_bring_main_window_to_front = [this](const RdpExternalWindow* excluding) {
      // The line captures how many sessions are detached at the moment of the call, which proves
      // that a session left the set before the main window was asked for. An id of 0 means no
      // window was excluded.
      log.add("main excluding " + std::to_string(excluding ? excluding->presenter_id() : 0) + " detached " +
              std::to_string(manager.detached_session_ids->size()));
    };
    manager.on_canvas_visible = [this](std::uint32_t id) { log.add("visible " + std::to_string(id)); };
  }
  // Use it for sessions without a window yet: a repeated pop_out makes no window, and the result
  // would then be the newest one, not necessarily this session's.
  FakeWindow& pop(std::uint32_t id, std::string title = "desk") {
    manager.pop_out(id, tab, pane, title, std::nullopt);
    return platform->last();
  }

  // Deferred work waits here until a test calls run_due, so "not yet" and "on the next turn" can
  // be checked separately. It is declared before the manager because the manager's initializer
  // uses it.
  std::shared_ptr<ManualDeliveryQueue> queue = std::make_shared<ManualDeliveryQueue>();
  Log log;
  std::shared_ptr<FakePlatform> platform;
  RdpExternalWindowManager manager{queue};
  Uuid tab = Uuid::random(), pane = Uuid::random();
};

// Screen coordinates grow downwards here, so each further window steps right and down, and the
// lower clamp bound keeps the title bar on the screen.
TEST(ExternalWindowFrame, CascadeTable) {
  // A NaN preference must be caught explicitly, since each ordered comparison with NaN is false
  // and a plain lower-bound test could let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<ScreenRect> area;
    std::optional<std::pair<double, double>> preferred;
    std::size_t open;
    ScreenRect want;
  };
  // The first row traced: 1280 is centred in 1440, giving x 80; the height is held to 900 - 80 =
  // 820, giving y 40. In the second row x gains 24, but y would be 64 and is held at 900 - 820 -
  // 20 = 60. The offset repeats after six windows. One bad side discards the whole preferred pair:
  // the usable 700 beside NaN or 0 does not shrink the height from 820.
  const std::vector<Case> cases = {
      {"no preferred size, first window", ScreenRect{0, 0, 1440, 900}, std::nullopt, 0, {80, 40, 1280, 820}},
      {"the second steps right and down, held 20 inside",
       ScreenRect{0, 0, 1440, 900},
       std::nullopt,
       1,
       {104, 60, 1280, 820}},
      {"the seventh starts over", ScreenRect{0, 0, 1440, 900}, std::nullopt, 6, {80, 40, 1280, 820}},
      {"a small screen bounds the size", ScreenRect{0, 0, 800, 500}, std::pair(1280.0, 800.0), 0, {40, 40, 720, 420}},
      {"a small preference is raised to 960 x 640",
       ScreenRect{0, 0, 2560, 1440},
       std::pair(500.0, 300.0),
       0,
       {800, 400, 960, 640}},
      {"halves round away from zero", ScreenRect{0, 25, 1512, 957}, std::pair(1280.0, 800.0), 0, {116, 87, 1280, 834}},
      {"no screen", std::nullopt, std::nullopt, 0, {80, 40, 1280, 820}},
      {"a side that is not a number", ScreenRect{0, 0, 1440, 900}, std::pair(nan, 700.0), 0, {80, 40, 1280, 820}},
      {"a zero side", ScreenRect{0, 0, 1440, 900}, std::pair(0.0, 700.0), 0, {80, 40, 1280, 820}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the rounding row, (1512 - 1280) / 2 = 116 and 25 + (957 - 834) / 2 = 86.5, which becomes
    // 87. The screen's own offset of 25 is part of the result.
    EXPECT_EQ(RdpExternalWindowManager::compute_initial_window_frame(c.area, c.preferred, c.open), c.want);
  }
  EXPECT_EQ(RdpExternalWindowManager::normalized_host_name("  \n "), "Windows RDP");
  EXPECT_EQ(RdpExternalWindowManager::normalized_host_name(" desk "), "desk");
  // The id is written in decimal: 0x40000001 is 1073741825.
  EXPECT_EQ(RdpExternalWindowManager::window_identifier(0x40000001), "quarrin.rdp.external.1073741825");
}

TEST_F(ExternalWindows, PopOutMakesOneWindowAndEmbedBackGivesTheSessionBackBeforeTheMainWindowComes) {
  // A title of spaces stands for a missing name, so the window falls back to the default host
  // name.
  FakeWindow& w = pop(7, "   ");
  EXPECT_EQ(w.title(), "Windows RDP — Quarrin RDP");
  EXPECT_EQ(w.identifier, "quarrin.rdp.external.7");
  // Centred on the 1920 x 1080 screen: (1920 - 1280) / 2 = 320 and (1080 - 834) / 2 = 123.
  EXPECT_EQ(w.spec.content_frame, (ScreenRect{320, 123, 1280, 834}));
  EXPECT_TRUE(log.has("take canvas 7"));
  EXPECT_EQ(*manager.detached_session_ids, std::set<std::uint32_t>{7});
  // The fake sent no focus notice, so the pop-out itself has to mark the session as key.
  EXPECT_EQ(*manager.key_external_session_id, 7u);
  EXPECT_TRUE(manager.is_external_window(w.id));
  EXPECT_EQ(manager.session_id(w.id), 7u);

  // Again: no second window, the first comes forward.
  manager.pop_out(7, tab, pane, "desk", std::nullopt);
  EXPECT_EQ(platform->made.size(), 1u);
  EXPECT_TRUE(log.has("front 101"));
  // A second session's window cascades.
  FakeWindow& second = pop(8);
  // One window is already open, so the second is one step further: 320 + 24 = 344.
  EXPECT_EQ(second.spec.content_frame.x, w.spec.content_frame.x + 24);

  // The second argument asks for the main window to come forward afterwards.
  manager.embed_back(7, true);
  EXPECT_TRUE(w.closed);
  EXPECT_TRUE(log.has("release 101"));
  EXPECT_TRUE(log.has("order out 101"));
  // The session left the detached set before the main window was asked for, never choosing this one.
  EXPECT_TRUE(log.has("main excluding 101 detached 1"));
  EXPECT_EQ(*manager.detached_session_ids, std::set<std::uint32_t>{8});
  // Popping out 8 moved the key mark there, so closing 7 must clear the mark only if it is its
  // own.
  EXPECT_EQ(*manager.key_external_session_id, 8u) << "the other window's key mark stays";
  EXPECT_FALSE(manager.is_external_window(w.id));
  // Without a window only the marks go (and the main window comes when asked).
  manager.embed_back(7, true);
  // No window remains to be excluded, hence 0. The earlier embed-back logged 101, so this line can
  // come from the second call alone.
  EXPECT_EQ(log.count("main excluding 0 detached 1"), 1u);
  // Retitling: the same text is not assigned again.
  manager.update_title(8, " desk ");
  // The trimmed name gives the title the window was made with, so set_title must not be called at
  // all.
  EXPECT_FALSE(log.has("title desk — Quarrin RDP"));
  manager.update_title(8, "renamed");
  EXPECT_TRUE(log.has("title renamed — Quarrin RDP"));
  manager.update_title(99, "x");  // no window: nothing
}

TEST_F(ExternalWindows, TheCloseButtonEmbedsBackOnceOnTheNextTurn) {
  FakeWindow& w = pop(7);
  // Holding the delegate here keeps it alive even after the manager has let go of the window.
  auto d = w.d();
  // False refuses the platform's own close, because the manager closes the window itself later.
  // The second request comes before the queue runs and must not queue a second embed-back.
  EXPECT_FALSE(d->window_should_close());
  EXPECT_FALSE(d->window_should_close());
  EXPECT_FALSE(w.closed) << "nothing happens inside the close request";
  queue->run_due();
  EXPECT_TRUE(w.closed);
  // Two requests, one line: the session was handed back once, and the detached set was already
  // empty when the main window was asked for.
  EXPECT_EQ(log.count("main excluding 101 detached 0"), 1u);
  EXPECT_TRUE(manager.detached_session_ids->empty());
}

TEST_F(ExternalWindows, TheDelegateReportsKeyFullScreenAndTheTaskbar) {
  int restored = 0, minimized = 0;
  // The callbacks capture local counters by reference, so they must not fire after this test body
  // ends.
  manager.on_window_minimized = [&](RdpExternalWindow&) { ++minimized; };
  manager.on_window_restored = [&](RdpExternalWindow&) { ++restored; };
  FakeWindow& w = pop(7);
  auto d = w.d();
  d->window_lost_focus();
  EXPECT_EQ(*manager.key_external_session_id, std::nullopt);
  d->window_gained_focus();
  EXPECT_EQ(*manager.key_external_session_id, 7u);
  d->window_will_enter_full_screen();
  EXPECT_EQ(*manager.full_screen_session_ids, std::set<std::uint32_t>{7}) << "from the will-enter notice on";
  EXPECT_TRUE(d->is_entering_full_screen);
  // The flag is set before the notice, as a real window would already be in full screen when it
  // reports having entered.
  w.full = true;
  d->window_entered_full_screen(platform->made.back());
  EXPECT_FALSE(d->is_entering_full_screen);
  d->window_will_exit_full_screen();
  EXPECT_TRUE(manager.full_screen_session_ids->empty()) << "from the will-exit notice on";
  w.full = false;
  d->window_left_full_screen(w);
  // The mark is set again by the will-enter notice, and the failure notice has to take it back, or
  // the session would stay marked as full screen without being so.
  d->window_will_enter_full_screen();
  d->window_failed_to_enter_full_screen(w);
  EXPECT_TRUE(manager.full_screen_session_ids->empty());
  d->window_minimized();
  d->window_restored();
  EXPECT_EQ(minimized, 1);
  EXPECT_EQ(restored, 1);
  // The log isn't cleared in this test, so this shows that the canvas was reported visible at some
  // point, not which notice did it.
  EXPECT_TRUE(log.has("visible 7"));
}

// The close of a window in full screen: out of full screen first (a plain view meanwhile), closed
// once out, the main window last; each way the sequence can go.
TEST_F(ExternalWindows, AWindowInFullScreenLeavesItBeforeItCloses) {
  struct Case {
    const char* name;
    bool entering;  // the close comes while the window still enters full screen
    bool fails;     // leaving full screen fails
  };
  // The three passes share one manager and reuse session 7, so each must end with nothing left
  // over; a stale window would stop the next pop_out from making a new one.
  for (const Case c : {Case{"in full screen", false, false}, Case{"still entering", true, false},
                       Case{"leaving fails", false, true}}) {
    SCOPED_TRACE(c.name);
    // Earlier passes leave similar lines, so the log starts empty. Window ids also differ, 101,
    // 102 and 103, which is why the expected lines are built from the id.
    log.lines.clear();
    FakeWindow& w = pop(7);
    const std::string id = std::to_string(w.id);
    // Kept until the end of the pass so that a notice can still be sent after the window is
    // closed.
    auto d = w.d();
    d->window_will_enter_full_screen();
    // In the "still entering" case the will-enter notice has arrived but the window is not yet
    // full screen when the close comes.
    if (!c.entering) {
      w.full = true;
      d->window_entered_full_screen(platform->made.back());
    }
    manager.embed_back(7, true);
    EXPECT_TRUE(log.has("closing content " + id));
    EXPECT_FALSE(w.closed);
    // The window has moved from the session's entry to a separate set of closing windows, which is
    // why the next two checks disagree about it.
    EXPECT_EQ(manager.closing_full_screen_count(), 1u);
    EXPECT_TRUE(manager.is_external_window(w.id)) << "still an external window while it closes";
    EXPECT_EQ(manager.session_id(w.id), std::nullopt) << "but no session's any more";
    EXPECT_TRUE(manager.detached_session_ids->empty()) << "the pane has its canvas back already";
    // The main window has to wait until this one is really closed, although the session is already
    // back.
    EXPECT_FALSE(log.has("main excluding " + id + " detached 0"));
    if (c.entering) {
      EXPECT_FALSE(log.has("toggle " + id)) << "nothing to leave yet";
      w.full = true;
      d->window_entered_full_screen(platform->made.back());
      // The toggle is deferred, so it shows up only after the queue has run.
      queue->run_due();
      EXPECT_TRUE(log.has("toggle " + id)) << "entered: out again on the next turn";
    } else {
      EXPECT_TRUE(log.has("toggle " + id));
    }
    d->window_will_exit_full_screen();
    if (c.fails) {
      // The full flag stays true here: the window is closed even though it never left full screen,
      // so a failure cannot leave it open for good.
      d->window_failed_to_exit_full_screen(w);
    } else {
      w.full = false;
      d->window_left_full_screen(w);
    }
    EXPECT_TRUE(w.closed);
    EXPECT_EQ(manager.closing_full_screen_count(), 0u);
    EXPECT_TRUE(log.has("main excluding " + id + " detached 0"));
    // Late notices of the closed window reach nothing.
    d->window_gained_focus();
    EXPECT_EQ(*manager.key_external_session_id, std::nullopt);
  }
}

// Covers the three states a window can be in at quit: plain, in full screen, and already waiting
// to leave full screen.
TEST_F(ExternalWindows, QuittingClosesEveryWindowAtOnceAlsoInFullScreen) {
  FakeWindow& plain = pop(1);
  FakeWindow& full = pop(2);
  FakeWindow& closing = pop(3);
  full.full = true;
  // The platform's list follows the order of the pops, so index 1 is the window of session 2 and
  // index 2 that of session 3.
  full.d()->window_entered_full_screen(platform->made[1]);
  closing.full = true;
  closing.d()->window_entered_full_screen(platform->made[2]);
  // In full screen this only starts the close sequence, so the window is still pending when
  // close_all runs.
  manager.close_for_session(3);
  ASSERT_EQ(manager.closing_full_screen_count(), 1u);
  manager.close_all(true);
  EXPECT_TRUE(plain.closed && full.closed && closing.closed);
  // No exit notice was sent, so close_all must not wait for one and has to empty the pending set
  // itself.
  EXPECT_EQ(manager.closing_full_screen_count(), 0u);
  EXPECT_EQ(manager.window_count(), 0u);
  EXPECT_TRUE(manager.detached_session_ids->empty());
  EXPECT_FALSE(log.has("order out " + std::to_string(full.id))) << "a full-screen window is closed as it is";
}

TEST_F(ExternalWindows, RemapAndPrune) {
  FakeWindow& a = pop(1);
  FakeWindow& b = pop(2);
  // Only the will-enter notice is sent, which leaves session 2 marked as full screen so that the
  // remap has a mark to move.
  b.d()->window_will_enter_full_screen();
  // Onto a fresh id: the same window, renamed and rebuilt, every mark moved.
  WorkspaceUIState ui{queue};
  // The first argument, the store, stays null while the UI state is real, so the prompt handling
  // further down can be tested without session data.
  manager.bind(nullptr, &ui);
  manager.remap_session_id(2, 5);
  EXPECT_EQ(b.identifier, "quarrin.rdp.external.5");
  // The delegate carries the session id, so it must follow the remap. The failure notice below
  // relies on it: with the old id it would leave 5 marked.
  EXPECT_EQ(b.d()->session_id, 5u);
  EXPECT_EQ(*manager.detached_session_ids, (std::set<std::uint32_t>{1, 5}));
  EXPECT_EQ(*manager.full_screen_session_ids, std::set<std::uint32_t>{5});
  EXPECT_EQ(manager.window(5), &b);
  EXPECT_FALSE(log.has("rebuild 5")) << "no content rebuilt without a store";
  b.d()->window_failed_to_enter_full_screen(b);
  EXPECT_TRUE(manager.full_screen_session_ids->empty());
  // Onto an id that has a window: the old window goes, the other stays.
  manager.remap_session_id(1, 5);
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(b.closed);
  EXPECT_EQ(*manager.detached_session_ids, std::set<std::uint32_t>{5});
  // An id without a window only leaves the marks; the new id is not added.
  manager.detached_session_ids.set({5, 9});
  manager.remap_session_id(9, 10);
  EXPECT_EQ(*manager.detached_session_ids, std::set<std::uint32_t>{5});
  // A reconnect prompt of a pruned session goes with its window.
  ui.rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{5, HostItem{}}});
  // Session 6 is detached without a window, so prune has one id to keep and one, 5, to drop.
  manager.detached_session_ids.set({5, 6});
  // The argument is the set of ids that still exist. Session 7 is in it but was not detached, and
  // prune must not add it.
  manager.prune({6, 7});
  EXPECT_TRUE(b.closed);
  EXPECT_EQ(*manager.detached_session_ids, std::set<std::uint32_t>{6});
  EXPECT_TRUE(manager.full_screen_session_ids->empty());
  EXPECT_EQ(*ui.rdp_password_prompt_target, std::nullopt);
  // The UI state is local and is destroyed before the fixture's manager, so the manager must let
  // go of the pointer first.
  manager.bind(nullptr, nullptr);
}

TEST(ExternalWindowPopOut, TitleAndSize) {
  TerminalTab tab;
  tab.title = "My Desk";
  tab.has_custom_title = true;
  HostItem host;
  host.name = "desk";
  SessionInfo session;
  session.host_name = "box";
  // The order of choice is the tab's custom title, the host's name, the session's host name, then
  // the default. A blank value at a step falls through to the next, even with the custom flag set.
  EXPECT_EQ(rdp_external::pop_out_title(&tab, &host, &session), "My Desk");
  tab.title = "  ";
  EXPECT_EQ(rdp_external::pop_out_title(&tab, &host, &session), "desk");
  tab.has_custom_title = false;
  host.name.clear();
  EXPECT_EQ(rdp_external::pop_out_title(&tab, &host, &session), "box");
  EXPECT_EQ(rdp_external::pop_out_title(nullptr, nullptr, nullptr), "Windows RDP");

  RdpConfig config;
  config.width = 1024;
  config.height = 768;
  // The config is stored into the host's extra data, so each later change to the local object
  // needs another set_rdp_config to take effect.
  set_rdp_config(host.extra, config);
  using P = std::pair<double, double>;
  // A ratio of 2 changes nothing in the default resolution mode; the session's size is used as it
  // is.
  EXPECT_EQ(rdp_external::pop_out_content_size(std::pair(1920, 1080), &host, 2), P(1920, 1080));
  // A width of 600 is too small to use, so the configured size replaces the pair, including the
  // usable height of 1080.
  EXPECT_EQ(rdp_external::pop_out_content_size(std::pair(600, 1080), &host, 2), P(1024, 768));
  config.resolution_mode = RdpResolutionMode::NativeHiDpi;
  set_rdp_config(host.extra, config);
  // In this mode the remote size counts device pixels, so it is divided by the ratio: 2880 / 2 =
  // 1440 and 1800 / 2 = 900.
  EXPECT_EQ(rdp_external::pop_out_content_size(std::pair(2880, 1800), &host, 2), P(1440, 900));
  // Half would be 640 x 400, so the undivided size is kept.
  EXPECT_EQ(rdp_external::pop_out_content_size(std::pair(1280, 800), &host, 2), P(1280, 800))
      << "halved it would be too small";
  config.width = 320;
  set_rdp_config(host.extra, config);
  // There is no session size and the configured width of 320 is too small, so both sides come from
  // the default, although the height of 768 alone would do.
  EXPECT_EQ(rdp_external::pop_out_content_size(std::nullopt, &host, 2), P(1280, 800));
}

// ---- prompts, placeholder, chrome --------------------------------------------------------------------

TEST(RdpPromptRouting, EachPromptShowsInExactlyOneWindow) {
  // In the calls below the second argument names the asking window: a session id for an external
  // window, nullopt for the main window. For each prompt one window must say yes and the others
  // no, or it would appear twice or not at all.
  const std::set<std::uint32_t> detached = {7};
  RdpCertPrompt prompt;
  prompt.session_id = 7;
  EXPECT_TRUE(rdp_external::shows_cert_prompt(prompt, 7, detached));
  EXPECT_FALSE(rdp_external::shows_cert_prompt(prompt, std::nullopt, detached));
  EXPECT_FALSE(rdp_external::shows_cert_prompt(prompt, 8, detached));
  prompt.session_id = 9;  // not detached: the main window's
  EXPECT_TRUE(rdp_external::shows_cert_prompt(prompt, std::nullopt, detached));
  EXPECT_FALSE(rdp_external::shows_cert_prompt(prompt, 7, detached));
  EXPECT_FALSE(rdp_external::shows_cert_prompt(std::nullopt, std::nullopt, detached));

  using T = RdpPasswordPromptTarget;
  const T reconnect{T::Reconnect{7, HostItem{}}};
  // This target has no session, so there is no external window it could belong to.
  const T open{T::OpenNewTab{HostItem{}, std::nullopt}};
  EXPECT_TRUE(rdp_external::shows_password_prompt(reconnect, 7, detached));
  EXPECT_FALSE(rdp_external::shows_password_prompt(reconnect, std::nullopt, detached));
  EXPECT_TRUE(rdp_external::shows_password_prompt(open, std::nullopt, detached))
      << "opening a new tab stays with the main window while a session is detached";
  EXPECT_FALSE(rdp_external::shows_password_prompt(open, 7, detached));
  EXPECT_TRUE(rdp_external::shows_password_prompt(T{T::Reconnect{9, HostItem{}}}, std::nullopt, detached));

  // The first argument is the session the editor belongs to; nullopt means none, which leaves it
  // to the main window.
  EXPECT_TRUE(rdp_external::shows_host_editor(7u, 7, detached));
  EXPECT_FALSE(rdp_external::shows_host_editor(7u, std::nullopt, detached));
  EXPECT_TRUE(rdp_external::shows_host_editor(std::nullopt, std::nullopt, detached));
  EXPECT_FALSE(rdp_external::shows_host_editor(std::nullopt, 7, detached));
}

TEST(RdpPlaceholder, TextsAndLayout) {
  // The host falls back before the labels are built, so the default name also appears inside the
  // longer sentences.
  auto t = rdp_external::placeholder_texts("  ", std::string("   "), std::nullopt, SessionState::Error);
  EXPECT_EQ(t.host, "Windows RDP");
  EXPECT_EQ(t.disconnect_label, "Disconnect Remote Desktop connection for Windows RDP");
  EXPECT_EQ(t.address, std::nullopt) << "an address of spaces counts as absent";
  EXPECT_EQ(t.state_label, "Error");
  EXPECT_EQ(t.state_tone, rdp_external::StateTone::Crimson);
  t = rdp_external::placeholder_texts(" desk ", std::string(" rdp://u@h "), std::string(" via jump "),
                                      SessionState::Disconnected);
  EXPECT_EQ(t.host, "desk");
  EXPECT_EQ(t.address, "rdp://u@h");
  EXPECT_EQ(t.route, "via jump");
  EXPECT_EQ(t.state_label, "Disconnected");
  EXPECT_EQ(t.state_tone, rdp_external::StateTone::Slate);
  EXPECT_EQ(t.embed_label, "Embed Remote Desktop connection for desk back into this tab");
  EXPECT_EQ(t.activate_title, "Activate Window with the Connection Client");
  EXPECT_EQ(rdp_external::placeholder_texts("d", {}, {}, SessionState::Connected).state_tone,
            rdp_external::StateTone::Teal);

  RdpTunnelInfo tunnel;
  // A blank summary counts as missing, and the direct flag then picks the word. A real summary is
  // trimmed and wins even though the flag is false.
  tunnel.route_summary = "  \n";
  tunnel.direct = true;
  EXPECT_EQ(rdp_external::placeholder_route(tunnel), "Direct");
  tunnel.direct = false;
  EXPECT_EQ(rdp_external::placeholder_route(tunnel), "Tunnel");
  tunnel.route_summary = "  jump → desk ";
  EXPECT_EQ(rdp_external::placeholder_route(tunnel), "jump → desk");
  EXPECT_EQ(rdp_external::placeholder_route(std::nullopt), std::nullopt);

  // 339 and 340 sit on either side of the width where the padding changes. The top padding is a
  // floor: 10 is raised to 24, while 60 passes through.
  EXPECT_EQ(rdp_external::placeholder_side_padding(339), 16);
  EXPECT_EQ(rdp_external::placeholder_side_padding(340), 24);
  EXPECT_EQ(rdp_external::placeholder_top_padding(10), 24);
  EXPECT_EQ(rdp_external::placeholder_top_padding(60), 60);
  EXPECT_EQ(rdp_external::placeholder_clearance(true), 36);
  EXPECT_EQ(rdp_external::placeholder_clearance(false), 0);
  HostItem host;
  host.env = HostEnv::Prod;
  SessionInfo session;
  session.host_env = HostEnv::Stg;
  // The saved host is preferred over the session's copy, which is used only when there is no host.
  EXPECT_EQ(rdp_external::placeholder_env(&host, &session), HostEnv::Prod);
  EXPECT_EQ(rdp_external::placeholder_env(nullptr, &session), HostEnv::Stg);
  EXPECT_EQ(rdp_external::placeholder_env(nullptr, nullptr), std::nullopt);
  // An unsaved desktop's record says "dev" only as a default: no environment is shown.
  host.id = "__ephemeral_rdp_1";
  session.host_id = host.id;
  session.is_ephemeral = true;
  EXPECT_EQ(rdp_external::placeholder_env(&host, &session), std::nullopt);
  // With no host record the session's own flag has to suppress the environment, although Stg is
  // still set on it.
  EXPECT_EQ(rdp_external::placeholder_env(nullptr, &session), std::nullopt);

  EXPECT_EQ(rdp_external::full_screen_button(false).help, "Enter Full Screen (F11)");
  EXPECT_EQ(rdp_external::full_screen_button(true).label, "Exit Full Screen");
  EXPECT_TRUE(rdp_external::full_screen_button(true).lit);
  // The window buttons: the pop-out is a symbol with its name; the embed-back keeps its word
  // beside the symbol unless the bar is compact, in both languages.
  EXPECT_EQ(rdp_external::pop_out_button().label, "Open in External Window");
  EXPECT_EQ(rdp_external::pop_out_button().help, "Open in External Window");
  EXPECT_EQ(rdp_external::embed_back_button(false).text, "Embed");
  EXPECT_EQ(rdp_external::embed_back_button(true).text, "");
  EXPECT_EQ(rdp_external::embed_back_button(true).label, "Embed Connection back into Tab");
  // The language is process-wide, so it must be set back to English below or later tests comparing
  // English texts would fail. The checks between are EXPECT, which carry on after a failure; an
  // ASSERT could skip the reset.
  LanguageStore::set_current(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(rdp_external::pop_out_button().label, "在独立窗口中打开");
  EXPECT_EQ(rdp_external::embed_back_button(false).text, "嵌入主窗口");
  EXPECT_EQ(rdp_external::embed_back_button(false).help, "将连接嵌入回主标签页 (Ctrl+Shift+W)");
  LanguageStore::set_current(UiLanguage::English);
  EXPECT_FALSE(rdp_external::shows_toast(std::string("x"), true, false)) << "an inactive window shows no toast";
  EXPECT_TRUE(rdp_external::shows_toast(std::string("x"), true, true));
  EXPECT_FALSE(rdp_external::shows_toast(std::string("x"), false, true));
}

TEST(RdpCertSheet, TheFourCases) {
  // Shared by all the cases; each one overwrites the gateway flag, the changed flag and the old
  // fingerprint, and the rest stays fixed.
  RdpCertPrompt p;
  p.host = "fe80::1";
  p.port = 3390;
  p.fingerprint_sha256 = "AA:BB";
  p.common_name = "desk.lab";
  struct Case {
    bool gateway, changed;
    std::optional<std::string> old;
    std::string title, primary, host_label;
    std::vector<std::string> box_titles;
    int height;
  };
  // The last row has an old fingerprint that is present but empty: its box is left out, yet the
  // sheet keeps the height of 530 and the warning, because those follow the changed flag and not
  // the number of boxes.
  const std::vector<Case> cases = {
      {false,
       false,
       std::nullopt,
       "Verify Remote Desktop Certificate",
       "Trust & Remember",
       "Host",
       {"SERVER SHA-256 FINGERPRINT"},
       440},
      {true,
       false,
       std::nullopt,
       "Verify RD Gateway Certificate",
       "Trust & Remember",
       "RD Gateway",
       {"RD GATEWAY SHA-256 FINGERPRINT"},
       440},
      {false,
       true,
       std::string("CC:DD"),
       "RDP Server Certificate Changed!",
       "Replace & Trust",
       "Host",
       {"PREVIOUSLY TRUSTED SHA-256 FINGERPRINT", "NEW PRESENTED SHA-256 FINGERPRINT"},
       530},
      {true,
       true,
       std::string(""),
       "RD Gateway Certificate Changed!",
       "Replace & Trust",
       "RD Gateway",
       {"NEW PRESENTED GATEWAY SHA-256 FINGERPRINT"},
       530},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    p.is_gateway = c.gateway;
    p.is_changed = c.changed;
    p.old_fingerprint = c.old;
    const auto t = rdp_cert::texts_for(p);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.primary_label, c.primary);
    EXPECT_EQ(t.gateway_badge, c.gateway);
    EXPECT_EQ(t.height, c.height);
    // Stops the test here if there are too few rows, since the next lines index rows 0 and 1.
    ASSERT_GE(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0], (rdp_cert::Row{c.host_label, "fe80::1:3390", true})) << "no brackets added";
    EXPECT_EQ(t.rows[1].label, "Common Name");
    EXPECT_EQ(t.rows.size(), 2u) << "empty subject and issuer have no rows";
    std::vector<std::string> titles;
    for (const auto& b : t.boxes) titles.push_back(b.title);
    EXPECT_EQ(titles, c.box_titles);
    // The presented fingerprint comes last, so back() finds it with one box or two, and front() is
    // the old one when there is one.
    EXPECT_EQ(t.boxes.back().fingerprint, "AA:BB");
    EXPECT_EQ(t.warning.has_value(), c.changed);
    if (c.old && !c.old->empty()) {
      EXPECT_EQ(t.boxes.front().fingerprint, *c.old);
    }
  }
  p.is_gateway = false;
  // The last case left is_changed true, which is why a warning exists to dereference. Only the
  // gateway flag is reset, to get the server's wording.
  EXPECT_EQ(*rdp_cert::texts_for(p).warning,
            "The server presented a DIFFERENT certificate than the fingerprint previously trusted for fe80::1:3390. "
            "Only continue if you know the administrator rotated this host's RDP certificate.");
  // Unlike the warning and the host row, this name leaves out the port.
  EXPECT_EQ(rdp_cert::target_name(p), "fe80::1");
  p.is_gateway = true;
  EXPECT_EQ(rdp_cert::target_name(p), "RD Gateway fe80::1");
}

TEST(RdpPeerFallback, TheBannerRule) {
  SessionInfo s;
  // Falls in the id range used for RDP sessions; no protocol is set here, so the id alone marks it
  // as one. The cases below use 5 as an id outside that range.
  s.session_id = 0x40000001;
  s.state = SessionState::Error;
  s.error_code = "rdp_port_refused";
  using R = rdp_peer::Route;
  // Only the host's proxy is set, and it alone makes the route count. Cases that test another sign
  // of the peer first clear it or set it to None.
  const R peer_host{ProxyType::Brisle, std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::function<void(SessionInfo&, R&)> change;
    bool shown;
  };
  // Each row changes the base of an RDP session that failed with a refused port behind the peer.
  // The banner needs all of these together: an RDP session, the error state, a refusal and a route
  // through the peer.
  const std::vector<Case> cases = {
      {"a refused port behind a peer host", [](SessionInfo&, R&) {}, true},
      {"not failed", [](SessionInfo& s, R&) { s.state = SessionState::Disconnected; }, false},
      {"an SSH session", [](SessionInfo& s, R&) { s.session_id = 5; }, false},
      {"an RDP host's record outside the range",
       [](SessionInfo& s, R&) {
         s.session_id = 5;
         // An explicit protocol is enough even when the id is outside the range.
         s.protocol = HostProtocol::Rdp;
       },
       true},
      {"a direct route", [](SessionInfo&, R& r) { r.host_proxy = ProxyType::None; }, false},
      {"an unsaved target through a peer",
       [](SessionInfo&, R& r) {
         r.host_proxy = ProxyType::None;
         r.unsaved_spec_proxy = ProxyType::Brisle;
       },
       true},
      {"a badge naming the peer",
       [](SessionInfo& s, R& r) {
         r.host_proxy.reset();
         // Upper case here and mixed case in the tunnel summary below: the name must be found
         // whatever its case.
         s.external_badge = "via BRISLE";
       },
       true},
      {"a tunnel through the peer",
       [](SessionInfo&, R& r) {
         r.host_proxy.reset();
         r.tunnel_summary = "Brisle P2P → 3389";
       },
       true},
      {"the code in the message",
       [](SessionInfo& s, R&) {
         // With no code left, the refusal has to be found in the message, again in a different
         // case.
         s.error_code.reset();
         s.error_message = "failed: RDP_PORT_REFUSED";
       },
       true},
      {"a failed tunnel that was refused",
       [](SessionInfo& s, R&) {
         // This code covers many failures, so the message must also speak of a refusal; "timed
         // out" in the last row does not.
         s.error_code = "rdp_tunnel_failed";
         s.error_message = "Connection refused by peer";
       },
       true},
      {"a failed tunnel that was refused, in Chinese",
       [](SessionInfo& s, R&) {
         s.error_code = "rdp_tunnel_failed";
         // The message reads "Tunnel: connection refused", so the refusal must be recognised in
         // both UI languages.
         s.error_message = "隧道：拒绝连接";
       },
       true},
      {"a failed tunnel for another reason",
       [](SessionInfo& s, R&) {
         s.error_code = "rdp_tunnel_failed";
         s.error_message = "timed out";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row, so a change made by one case doesn't reach the next.
    SessionInfo copy = s;
    R route = peer_host;
    c.change(copy, route);
    EXPECT_EQ(rdp_peer::is_rdp_port_refused_on_brisle(copy, route), c.shown);
  }
}

}  // namespace
}  // namespace quarrin::app
