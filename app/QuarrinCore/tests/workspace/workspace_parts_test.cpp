// The main window's frame without a window: toasts, the resize-cursor stack, RDP overrides, sheet
// ids, the window rules and presenter on a virtual clock, the resilience monitor with fake sources,
// the workspace's derived rules and the key table.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/workspace/main_window_presenter.hpp"
#include "quarrin/app/rdp/rdp_pane_overrides.hpp"
#include "quarrin/app/net/resilience_monitor.hpp"
#include "quarrin/app/workspace/resize_cursor.hpp"
#include "quarrin/app/workspace/sheet_targets.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/workspace/start_inputs.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;

// ---- toasts ----------------------------------------------------------------------------------------

TEST(ToastPresenter, ANewerToastReplacesAtOnceAndStaysItsWholeDuration) {
  auto clock = std::make_shared<ManualDeliveryQueue>();
  ToastPresenter toasts(clock);
  int announcements = 0;
  auto sub = toasts.toast_message.observe([&](const auto&) { ++announcements; });
  toasts.show("first", 3s);
  clock->advance(1s);
  clock->run_due();
  toasts.show("second", 3s);
  EXPECT_EQ(*toasts.toast_message, "second");
  clock->advance(2s);  // 3 s after the first: the first's dismissal must not clear the second
  clock->run_due();
  EXPECT_EQ(*toasts.toast_message, "second");
  clock->advance(1s);
  clock->run_due();
  EXPECT_EQ(*toasts.toast_message, std::nullopt);
  EXPECT_EQ(announcements, 3);
}

TEST(ToastPresenter, ShortDurationsKeepHalfASecond) {
  for (std::chrono::milliseconds duration : {0ms, -4000ms, 200ms}) {
    auto clock = std::make_shared<ManualDeliveryQueue>();
    ToastPresenter toasts(clock);
    toasts.show("x", duration);
    clock->advance(499ms);
    clock->run_due();
    EXPECT_TRUE(toasts.toast_message->has_value()) << duration.count();
    clock->advance(1ms);
    clock->run_due();
    EXPECT_FALSE(toasts.toast_message->has_value()) << duration.count();
  }
}

// ---- resize cursor --------------------------------------------------------------------------------

struct RecordingCursorStack final : CursorStack {
  std::vector<std::string> calls;
  void push(int c) override { calls.push_back("push " + std::to_string(c)); }
  void change(int c) override { calls.push_back("change " + std::to_string(c)); }
  void pop() override { calls.push_back("pop"); }
};

TEST(ResizeCursorManager, OverlappingDividersPushOnceAndPopOnce) {
  ResizeCursorManager m;
  auto stack = std::make_shared<RecordingCursorStack>();
  m.set_stack(stack);
  const Uuid x = Uuid::random(), y = Uuid::random(), never = Uuid::random();
  m.set_active(x, 1);
  m.set_active(y, 2);
  m.clear(never);  // unknown ids change nothing
  m.clear(x);
  m.clear(y);
  m.clear(y);
  EXPECT_EQ(stack->calls, (std::vector<std::string>{"push 1", "change 2", "change 2", "pop"}));
  EXPECT_FALSE(m.has_pushed());

  stack->calls.clear();
  m.reset();  // nothing pushed: nothing to pop
  m.set_active(x, 1);
  m.set_active(x, 3);  // the same divider again moves to the top, no second push
  m.reset();
  m.reset();
  EXPECT_EQ(stack->calls, (std::vector<std::string>{"push 1", "change 3", "pop"}));
  EXPECT_EQ(m.depth(), 0u);
}

// ---- RDP overrides -----------------------------------------------------------------------------------

TEST(RdpPaneOverrides, PublishOnlyRealChangesAndNeverKeepEmptyEntries) {
  RdpPaneOverridesStore s;
  int published = 0;
  auto sub = s.overrides_by_session.observe([&](const auto&) { ++published; });
  s.set_keyboard_mapping(RdpKeyboardMapping::RawPc, 5);
  s.set_keyboard_mapping(RdpKeyboardMapping::RawPc, 5);
  EXPECT_EQ(published, 1);
  s.set_clipboard_sync(true, 5);
  s.set_keyboard_mapping(std::nullopt, 5);
  EXPECT_EQ(s.overrides(5), (RdpPaneRuntimeOverrides{std::nullopt, std::nullopt, true}));
  s.set_clipboard_sync(std::nullopt, 5);
  EXPECT_TRUE(s.overrides_by_session->empty());
  s.set_scale_mode(std::nullopt, 9);  // clearing what is not set
  EXPECT_EQ(published, 4);

  s.set_scale_mode(RdpCanvasScaleMode::FitWindow, 1);
  s.set_scale_mode(RdpCanvasScaleMode::ActualSize, 2);
  published = 0;
  s.remap_session_id(1, 1);
  s.prune({1, 2, 3});
  EXPECT_EQ(published, 0);
  s.remap_session_id(1, 2);  // replaces what 2 had
  EXPECT_EQ(s.overrides(2).scale_mode, RdpCanvasScaleMode::FitWindow);
  EXPECT_EQ(s.overrides_by_session->size(), 1u);
}

// ---- sheet ids ------------------------------------------------------------------------------------------

TEST(SheetTargets, IdsFollowTheirRules) {
  HostItem h1;
  h1.id = "h1";
  HostItem h2;
  h2.id = "h2";
  const Uuid tab = *Uuid::parse("0a1b2c3d-0000-4000-8000-00000000abcd");
  const Uuid pane = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  TerminalTheme t1;
  t1.id = "t1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {HostEditorMode{HostEditorMode::Create{}}.id(), "create-root"},
      {HostEditorMode{HostEditorMode::Create{"f1"}}.id(), "create-f1"},
      {HostEditorMode{HostEditorMode::CreateViaBrisleBastion{"h1", HostProtocol::Rdp, std::nullopt}}.id(),
       "create-br-bastion-h1-rdp-root"},
      {HostEditorMode{HostEditorMode::Edit{h1}}.id(), "edit-h1"},
      {RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenNewTab{h1, std::nullopt}}.id(), "open-h1-end"},
      {RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenNewTab{h1, tab}}.id(),
       "open-h1-0A1B2C3D-0000-4000-8000-00000000ABCD"},
      {RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenInSplit{h1, tab, pane, SplitAxis::Vertical}}.id(),
       "split-h1-0A1B2C3D-0000-4000-8000-00000000ABCD-11111111-2222-4333-8444-555555555555-vertical"},
      {RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{1073741825, h2}}.id(), "reconnect-1073741825-h2"},
      {CustomThemeEditorTarget{CustomThemeEditorTarget::Create{}}.id(), "create-default-global"},
      {CustomThemeEditorTarget{CustomThemeEditorTarget::Edit{t1, 5}}.id(), "edit-t1-5"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  HostItem changed = h1;
  changed.name = "renamed";
  EXPECT_EQ(HostEditorMode{HostEditorMode::Edit{h1}}.id(), HostEditorMode{HostEditorMode::Edit{changed}}.id());
  EXPECT_NE(HostEditorMode{HostEditorMode::Edit{h1}}, HostEditorMode{HostEditorMode::Edit{changed}});
}

// ---- window rules ---------------------------------------------------------------------------------------

WindowSnapshot win(int id, std::string title, bool visible, bool minimized = false) {
  WindowSnapshot w;
  w.id = id;
  w.title = std::move(title);
  w.is_visible = visible;
  w.is_minimized = minimized;
  w.has_content_view = true;
  return w;
}

TEST(WindowPolicy, MainWindowAndReopenTargets) {
  using K = WindowReopenAction::Kind;
  auto settings = win(0, "Settings", true);
  auto other = win(1, "Other", true);
  auto main = win(2, "Quarrin", true);
  auto popover = win(3, "", true);
  popover.class_name = "TrayPopover";
  EXPECT_EQ(window_policy::select_main_window({settings, other, main, popover}, std::nullopt, {}), 2);
  EXPECT_EQ(window_policy::select_main_window({settings, other, main}, 1, {}), 1);  // the tracked one first
  EXPECT_EQ(window_policy::select_main_window({settings, other, main}, std::nullopt, {2}), 1);
  auto hidden = win(0, "Quarrin", false);
  EXPECT_EQ(window_policy::select_main_window({hidden}, std::nullopt, {}), 0);  // content, main identity
  hidden.title = "x";
  EXPECT_EQ(window_policy::select_main_window({hidden}, std::nullopt, {}), std::nullopt);

  auto minimized_main = win(0, "Quarrin", false, true);
  auto external = win(1, "rdp", true);
  external.is_external_workspace = true;
  auto external_min = win(1, "rdp", false, true);
  external_min.is_external_workspace = true;
  EXPECT_EQ(window_policy::select_reopen_target({main}, std::nullopt),
            (WindowReopenAction{K::ActivateExistingVisible, 2}));
  EXPECT_EQ(window_policy::select_reopen_target({minimized_main, external}, std::nullopt),
            (WindowReopenAction{K::ActivateExistingVisible, 1}));
  EXPECT_EQ(window_policy::select_reopen_target({minimized_main, external_min}, std::nullopt),
            (WindowReopenAction{K::RestoreWindow, 0}));
  EXPECT_EQ(window_policy::select_reopen_target({external_min}, std::nullopt),
            (WindowReopenAction{K::RestoreWindow, 1}));
  EXPECT_EQ(window_policy::select_reopen_target({}, std::nullopt), (WindowReopenAction{K::OpenNewMainWindow, -1}));

  // Recovery only when nothing useful is on screen.
  EXPECT_EQ(window_policy::select_activation_recovery_target({minimized_main}, std::nullopt, false, false), 0);
  EXPECT_EQ(window_policy::select_activation_recovery_target({minimized_main, settings}, std::nullopt, false, false),
            std::nullopt);
  EXPECT_EQ(window_policy::select_activation_recovery_target({minimized_main}, std::nullopt, true, false),
            std::nullopt);
}

// The window's first size fits the part of the screen windows may use, with its frame: a laptop's
// 1366 x 768 cuts the default's height, a large screen leaves it as it is.
TEST(WindowPolicy, TheFirstSizeFitsTheAvailableArea) {
  const FrameMargins openbox{1, 24, 1, 1};
  const auto place = [](DesktopArea area, FrameMargins frame) {
    return window_policy::first_window_placement(1320, 840, 1024, 640, area, frame);
  };
  EXPECT_EQ(place({0, 0, 1920, 1080}, openbox), (FirstPlacement{1320, 840, 1024, 640, std::nullopt}));
  EXPECT_EQ(place({0, 0, 1366, 768}, openbox), (FirstPlacement{1320, 743, 1024, 640, std::pair{22, 0}}));
  // A panel at the top: the area starts below it.
  EXPECT_EQ(place({0, 28, 1366, 740}, openbox), (FirstPlacement{1320, 715, 1024, 640, std::pair{22, 28}}));
  // Narrower than the default too, without a frame (no window manager).
  EXPECT_EQ(place({0, 0, 1280, 720}, {}), (FirstPlacement{1280, 720, 1024, 640, std::pair{0, 0}}));
  // Smaller than the minimum: the minimum gives way, so nothing lies off the screen.
  EXPECT_EQ(place({0, 0, 800, 600}, openbox), (FirstPlacement{798, 575, 798, 575, std::pair{0, 0}}));
  // Exactly the default with its frame; no screen known.
  EXPECT_EQ(place({0, 0, 1322, 865}, openbox), (FirstPlacement{1320, 840, 1024, 640, std::nullopt}));
  EXPECT_EQ(place({}, openbox), (FirstPlacement{1320, 840, 1024, 640, std::nullopt}));
}

TEST(WindowPolicy, WindowsOffEveryScreenComeBackCentredAndShrunk) {
  const std::vector<ScreenRect> screens = {{0, 0, 1280, 800}};
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({100, 100, 800, 600}, screens, std::nullopt), std::nullopt);
  // Only the bottom edge shows: its title band is off screen.
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({100, -590, 800, 600}, screens, std::nullopt),
            (ScreenRect{240, 100, 800, 600}));
  // On a display that is gone, larger than the screen.
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({3000, 0, 1600, 1000}, screens, std::nullopt),
            (ScreenRect{0, 0, 1280, 800}));
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({3000, 0, 0, 10}, screens, std::nullopt), std::nullopt);
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({3000, 0, 10, 10}, {}, std::nullopt), std::nullopt);

  const std::vector<ScreenRect> laptop = {{0, 0, 1440, 900}};
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({5000, 0, 600, 400}, laptop, std::nullopt),
            (ScreenRect{420, 250, 600, 400}));
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({5000, 0, 2000, 1500}, laptop, std::nullopt),
            (ScreenRect{0, 0, 1440, 900}));
  // The preferred screen wins over the first.
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({5000, 0, 600, 400}, laptop, ScreenRect{1440, 0, 1000, 800}),
            (ScreenRect{1640, 200, 600, 400}));
  // Title strip above the top of every screen, body still visible: moved.
  EXPECT_TRUE(window_policy::recovered_frame_if_off_screen({100, 880, 800, 600}, laptop, std::nullopt));
  // A window narrower than 80 needs its whole strip on screen: 60 wide with 59 showing is lost, all 60 is not.
  EXPECT_TRUE(window_policy::recovered_frame_if_off_screen({-1, 100, 60, 100}, laptop, std::nullopt));
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({0, 100, 60, 100}, laptop, std::nullopt), std::nullopt);
  // A wide window needs 120 of its width on screen.
  EXPECT_EQ(window_policy::recovered_frame_if_off_screen({1320, 100, 800, 600}, laptop, std::nullopt), std::nullopt);
  EXPECT_TRUE(window_policy::recovered_frame_if_off_screen({1321, 100, 800, 600}, laptop, std::nullopt));
}

TEST(WindowPolicy, ClassificationOfSettingsChromeAndTheMainIdentity) {
  for (std::string_view title : {"Settings", " preferences\n", "设置", " 偏好设置 "})
    EXPECT_TRUE(window_policy::is_settings_window(std::nullopt, title)) << title;
  EXPECT_TRUE(window_policy::is_settings_window(std::string_view("quarrin.AppSettingsWindow"), "x"));
  EXPECT_FALSE(window_policy::is_settings_window(std::nullopt, "Settings Sync"));
  EXPECT_FALSE(window_policy::is_settings_window(std::nullopt, "设置同步"));

  EXPECT_TRUE(window_policy::is_status_bar_icon_class_name("NSStatusBarWindow"));
  EXPECT_FALSE(window_policy::is_menu_bar_popover_window("QStatusItemPopover", std::nullopt));  // an icon first
  EXPECT_TRUE(window_policy::is_menu_bar_popover_window("QWidget", std::string_view("trayPopover")));
  for (std::string_view cls : {"QTipLabel_tooltip", "QMenuWindow", "PopupMenu", "QStatusBar"})
    EXPECT_TRUE(window_policy::is_system_or_menu_bar_chrome_window(cls, std::nullopt)) << cls;

  auto w = win(0, "Untitled", true);
  for (std::string_view id : {"main", "MAIN", "quarrin-MainWindow-1", "xmainx"}) {
    w.identifier = std::string(id);
    EXPECT_TRUE(window_policy::matches_main_identity(w)) << id;
  }
  w.identifier = "other";
  EXPECT_FALSE(window_policy::matches_main_identity(w));
  w.title = "Quarrin";
  EXPECT_TRUE(window_policy::matches_main_identity(w));
  w.title = "quarrin";  // the title must be exact
  EXPECT_FALSE(window_policy::matches_main_identity(w));
  w.identifier.reset();
  w.title = "QUARRIN";
  EXPECT_FALSE(window_policy::matches_main_identity(w));
}

TEST(WindowPolicy, TooltipsAndStatusItemsDoNotCountAsAWindowTheUserSees) {
  auto minimized_main = win(0, "Quarrin", false, true);
  auto tooltip = win(1, "", true);
  tooltip.class_name = "QTipLabel_tooltip";
  auto status_item = win(2, "", true);
  status_item.class_name = "StatusItemWindow";
  auto status_bar = win(3, "", true);
  status_bar.class_name = "QStatusBar";
  auto panel = win(4, "Inspector", true);
  panel.is_panel = true;
  EXPECT_EQ(window_policy::select_activation_recovery_target({minimized_main, tooltip, status_item, status_bar, panel},
                                                             std::nullopt, false, false),
            0);
  // The popover itself, an approval panel or an external desktop counts; so does a status-bar click.
  auto popover = win(5, "", true);
  popover.class_name = "TrayPopover";
  auto approval = win(6, "Approve", true);
  approval.is_approval_panel = true;
  auto external = win(7, "rdp", true);
  external.is_external_workspace = true;
  for (const auto& shown : {popover, approval, external})
    EXPECT_EQ(window_policy::select_activation_recovery_target({minimized_main, shown}, std::nullopt, false, false),
              std::nullopt);
  EXPECT_EQ(window_policy::select_activation_recovery_target({minimized_main}, std::nullopt, false, true),
            std::nullopt);

  // The tracked main window, hidden but with content, wins over a visible one that looks like it.
  auto tracked = win(8, "Workspace 2", false);
  auto visible_main = win(9, "Quarrin", true);
  EXPECT_EQ(window_policy::select_main_window({visible_main, tracked}, 8, {}), 8);
  // Several visible candidates, none looking like the main window: the first in list order.
  EXPECT_EQ(window_policy::select_main_window({win(1, "a", true), win(2, "b", true)}, std::nullopt, {}), 1);
}

// ---- the presenter ------------------------------------------------------------------------------------

class FakeWindows final : public PresenterWindows {
 public:
  struct W {
    WindowSnapshot snapshot;
    bool active = false;
    ScreenRect frame{100, 100, 800, 600};
  };
  std::map<Id, W> all;
  std::vector<std::string> log;
  bool app_active = false;

  std::vector<Window> windows() override {
    std::vector<Window> out;
    for (auto& [id, w] : all) out.push_back({id, w.snapshot});
    return out;
  }
  bool exists(Id id) override { return all.contains(id); }
  bool is_application_active() override { return app_active; }
  bool is_minimized(Id id) override { return all.at(id).snapshot.is_minimized; }
  bool is_visible(Id id) override { return all.at(id).snapshot.is_visible; }
  bool is_active(Id id) override { return all.at(id).active; }
  bool is_full_screen(Id) override { return false; }
  void activate_application() override {
    app_active = true;
    log.push_back("activate");
  }
  void restore_minimized(Id id) override { log.push_back("restore " + std::to_string(id)); }
  void activate_and_raise(Id id) override {
    for (auto& [_, w] : all) w.active = false;
    all.at(id).active = true;
    log.push_back("raise " + std::to_string(id));
  }
  void raise(Id) override {}
  void repaint(Id) override {}
  std::optional<ScreenRect> frame(Id id) override { return all.at(id).frame; }
  std::vector<ScreenRect> screen_frames() override { return {{0, 0, 1280, 800}}; }
  std::optional<ScreenRect> screen_frame_of(Id) override { return ScreenRect{0, 0, 1280, 800}; }
  void set_frame(Id id, const ScreenRect& f) override {
    all.at(id).frame = f;
    log.push_back("moved " + std::to_string(id));
  }
};

struct PresenterFixture : ::testing::Test {
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  MainWindowPresenter presenter{clock};
  PresenterFixture() { presenter.set_windows(windows); }
  void add_main(PresenterWindows::Id id, bool minimized) {
    windows->all[id].snapshot = win(0, "Quarrin", !minimized, minimized);
    presenter.tracked_main_window = id;
  }
};

TEST_F(PresenterFixture, AMinimisedMainWindowIsRestoredAndTheRetryStopsWhenItIsActive) {
  add_main(7, true);
  windows->all[7].frame = {5000, 5000, 800, 600};  // on a display that is gone
  presenter.bring_main_window_to_front(std::nullopt, false);
  EXPECT_EQ(presenter.pending_front_window(), 7u);
  EXPECT_EQ(presenter.scheduled_retry_count(), 1u);  // the 360 ms check
  EXPECT_NE(std::find(windows->log.begin(), windows->log.end(), "moved 7"), windows->log.end());
  EXPECT_NE(std::find(windows->log.begin(), windows->log.end(), "restore 7"), windows->log.end());
  presenter.handle_window_gained_focus(7);
  EXPECT_EQ(presenter.pending_front_window(), std::nullopt);
  EXPECT_EQ(presenter.scheduled_retry_count(), 0u);
}

TEST_F(PresenterFixture, ANewerRequestMakesTheOlderRetriesVoid) {
  add_main(7, false);
  presenter.bring_main_window_to_front(std::nullopt, true);  // from the tray: retries at 65 and 360 ms
  EXPECT_EQ(presenter.scheduled_retry_count(), 2u);
  clock->advance(10ms);
  windows->log.clear();
  presenter.bring_main_window_to_front(std::nullopt, false);  // not minimised, not from the tray: none
  EXPECT_EQ(presenter.scheduled_retry_count(), 0u);
  windows->all[7].snapshot.is_visible = false;  // a retry of the first would raise it again
  windows->log.clear();
  clock->advance(1s);
  EXPECT_EQ(clock->run_due(), 0u);
  EXPECT_TRUE(windows->log.empty());
}

TEST_F(PresenterFixture, WithoutAMainWindowANewOneIsOpenedAndRaisedByTheRetry) {
  int opened = 0, activated = 0;
  presenter.on_open_main_window = [&] {
    ++opened;
    windows->all[3].snapshot = win(0, "Quarrin", true);
  };
  presenter.bring_main_window_to_front(std::nullopt, true, [&] { ++activated; });
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(activated, 1);
  windows->log.clear();
  clock->advance(69ms);
  EXPECT_EQ(clock->run_due(), 0u);
  clock->advance(1ms);
  EXPECT_EQ(clock->run_due(), 1u);
  EXPECT_EQ(windows->log, (std::vector<std::string>{"activate", "raise 3"}));
}

TEST_F(PresenterFixture, ActivationRecoversAMinimisedWindowUnlessTheTrayWasUsed) {
  add_main(7, true);
  windows->app_active = true;
  presenter.handle_application_activated(false);
  EXPECT_TRUE(presenter.activation_recovery_pending());
  clock->advance(80ms);
  clock->run_due();
  EXPECT_NE(std::find(windows->log.begin(), windows->log.end(), "restore 7"), windows->log.end());

  presenter.cancel_all();
  windows->log.clear();
  presenter.popover_did_appear();
  presenter.handle_application_activated(false);  // the tray was used once: never again
  EXPECT_FALSE(presenter.activation_recovery_pending());
  presenter.handle_application_reopen();  // a second launch still shows it
  EXPECT_NE(std::find(windows->log.begin(), windows->log.end(), "restore 7"), windows->log.end());
}

// The settings come up in a window of their own while no main window is shown (closed to the tray
// or minimised), and stay there while that window is open; otherwise they are the main window's
// sheet, after it came forward.
TEST(SettingsPresentation, TheirOwnWindowWhileNoMainWindowIsShownElseTheSheet) {
  auto clock = std::make_shared<ManualDeliveryQueue>();
  auto windows = std::make_shared<FakeWindows>();
  WorkspaceUIState ui{clock};
  ui.main_window_presenter().set_windows(windows);
  windows->all[7].snapshot = win(0, "Quarrin", false);  // closed to the tray
  ui.main_window_presenter().tracked_main_window = 7;
  int thens = 0;
  auto then = [&] { ++thens; };
  auto raised = [&] { return std::find(windows->log.begin(), windows->log.end(), "raise 7") != windows->log.end(); };

  // Without the window layer's hooks: the sheet, the main window brought forward for it.
  ui.present_settings(AppSettingsTab::Updates, true, then);
  EXPECT_TRUE(*ui.is_app_settings_presented);
  EXPECT_EQ(*ui.selected_settings_tab, AppSettingsTab::Updates);
  EXPECT_TRUE(raised());
  EXPECT_EQ(thens, 1);

  ui.is_app_settings_presented.set(false);
  int shown = 0;
  bool open = false;
  ui.show_settings_window = [&] {
    ++shown;
    open = true;
  };
  ui.is_settings_window_shown = [&] { return open; };
  struct Case {
    const char* what;
    bool main_visible, main_minimised, settings_open;
    bool want_window;
  };
  const Case cases[] = {
      {"main window hidden", false, false, false, true},
      {"main window minimised", true, true, false, true},
      {"main window shown", true, false, false, false},
      {"main window shown, settings window open", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    windows->all[7].snapshot.is_visible = c.main_visible;
    windows->all[7].snapshot.is_minimized = c.main_minimised;
    open = c.settings_open;
    ui.is_app_settings_presented.set(false);
    ui.selected_settings_tab.set(AppSettingsTab::Mcp);
    windows->log.clear();
    const int before = shown, thens_before = thens;
    ui.present_settings(AppSettingsTab::General, true, then);
    EXPECT_EQ(*ui.selected_settings_tab, AppSettingsTab::General);
    EXPECT_EQ(shown - before, c.want_window ? 1 : 0);
    EXPECT_EQ(*ui.is_app_settings_presented, !c.want_window);
    EXPECT_EQ(raised(), !c.want_window);  // the window form leaves the main window where it is
    EXPECT_EQ(thens - thens_before, 1);
  }
}

// ---- resilience monitor ------------------------------------------------------------------------------

struct FakeWake final : WakeSource {
  std::function<void()> fire;
  int starts = 0, stops = 0;
  void start(std::function<void()> on_wake) override {
    ++starts;
    fire = std::move(on_wake);
  }
  void stop() override { ++stops; }
};
struct FakeNetwork final : NetworkPathSource {
  std::function<void(NetworkPathSnapshot)> report;
  int starts = 0, stops = 0;
  void start(std::function<void(NetworkPathSnapshot)> on_path) override {
    ++starts;
    report = std::move(on_path);
  }
  void stop() override { ++stops; }
};

struct MonitorFixture : ::testing::Test {
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  FakeWake* wake = new FakeWake;
  FakeNetwork* network = new FakeNetwork;
  SessionResilienceMonitor monitor{clock, std::unique_ptr<WakeSource>(wake),
                                   std::unique_ptr<NetworkPathSource>(network)};
  int probes = 0;
  void path(std::string signature) {
    network->report({std::move(signature)});
    clock->run_due();
  }
  void step(std::chrono::milliseconds by) {
    clock->advance(by);
    clock->run_due();
  }
};

TEST_F(MonitorFixture, TheFirstPathIsTheBaselineAndABurstGivesOneProbeAfterTheLastEvent) {
  monitor.start([&] { ++probes; });
  monitor.start([&] { probes += 100; });  // only replaces the probe
  EXPECT_EQ(wake->starts, 1);
  EXPECT_EQ(network->starts, 1);
  path("satisfied|false|false|eth0:2");
  step(5s);
  EXPECT_EQ(probes, 0);
  path("satisfied|false|false|eth0:2");  // the same path is no change
  step(5s);
  EXPECT_EQ(probes, 0);

  wake->fire();
  clock->run_due();
  step(1s);
  path("satisfied|false|false|eth0:2,wlan0:3");
  step(1499ms);
  EXPECT_EQ(probes, 0);
  step(1ms);
  EXPECT_EQ(probes, 100);
  step(10s);
  EXPECT_EQ(probes, 100);
}

TEST_F(MonitorFixture, AfterStopNothingProbesAndAPendingProbeIsDropped) {
  monitor.start([&] { ++probes; });
  wake->fire();
  clock->run_due();
  monitor.stop();
  EXPECT_EQ(wake->stops, 1);
  EXPECT_EQ(network->stops, 1);
  step(2s);
  monitor.handle_wake();
  step(2s);
  EXPECT_EQ(probes, 0);
}

TEST(NetworkPath, SignatureOfRunningInterfaces) {
  std::vector<NetworkInterfaceState> links = {{"lo", 1, true, true, true},
                                              {"wlan0", 3, true, true, false},
                                              {"eth0", 2, true, true, false},
                                              {"eth1", 4, true, false, false},
                                              {"eth2", 5, false, false, false}};
  EXPECT_EQ(network_path_snapshot(links).signature, "satisfied|false|false|eth0:2,wlan0:3");
  EXPECT_EQ(network_path_snapshot({links[0]}).signature, "unsatisfied|false|false|");
  // The kernel's own list: loopback at least.
  auto real = NetlinkPathSource::read_interfaces();
  EXPECT_TRUE(std::any_of(real.begin(), real.end(), [](const auto& i) { return i.loopback && i.index > 0; }));
}

// ---- workspace rules ------------------------------------------------------------------------------

// A link cut while its daemon may still run is never told as an offline engine: first the cut, then
// that it still runs and the window connects again (while it starts, connects, attaches and
// loads), then why that failed.
TEST(WorkspaceRules, OfflineBanner) {
  LanguageStore l;
  using S = CoreConnectionStatus;
  using Cut = StoreConnection::LinkCut;
  struct Case {
    S status;
    std::optional<std::string> last_error;
    std::optional<Cut> cut;
    bool seen, remote;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {S::disconnected(), std::nullopt, std::nullopt, false, false, std::nullopt},
      {S::connecting(), "x", std::nullopt, true, true, std::nullopt},
      {S::connected(), std::nullopt, std::nullopt, true, true, std::nullopt},
      {S::failed("no daemon"), std::nullopt, std::nullopt, false, false, "quarrin-core unavailable: no daemon"},
      {S::disconnected(), std::nullopt, std::nullopt, true, false,
       "quarrin-core disconnected — background engine is offline"},
      {S::disconnected(), std::nullopt, std::nullopt, false, true,
       "quarrin-core disconnected — background engine is offline"},
      {S::disconnected(), " \n\t", std::nullopt, true, false,
       "quarrin-core disconnected — background engine is offline"},
      {S::disconnected(), "  socket closed\n", std::nullopt, true, false, "quarrin-core disconnected: socket closed"},
      {S::disconnected(), "keychain.fetch timed out", Cut{4242, Cut::Stage::Looking}, true, true,
       "The connection to quarrin-core (pid 4242) was cut."},
      {S::starting(), std::nullopt, Cut{4242, Cut::Stage::Reconnecting}, true, true,
       "The connection to quarrin-core (pid 4242) was cut while it still runs; connecting again…"},
      {S::connecting(), std::nullopt, Cut{4242, Cut::Stage::Reconnecting}, false, false,
       "The connection to quarrin-core (pid 4242) was cut while it still runs; connecting again…"},
      {S::failed("its socket is served by process 7"), std::nullopt, Cut{4242, Cut::Stage::Failed}, true, true,
       "The connection to quarrin-core (pid 4242) was cut while it still runs, and connecting again failed: its "
       "socket is served by process 7"},
      {S::disconnected(), std::nullopt, Cut{4242, Cut::Stage::Failed}, true, true,
       "The connection to quarrin-core (pid 4242) was cut while it still runs, and connecting again failed."},
      {S::connected(), std::nullopt, Cut{4242, Cut::Stage::Reconnecting}, true, true,
       "The connection to quarrin-core (pid 4242) was cut while it still runs; connecting again…"},
      {S::connected(), std::nullopt, Cut{4242, Cut::Stage::Failed}, true, true, std::nullopt},
      // Another program serves the socket once the cut daemon ended, or while it still runs (a relay
      // in its place): named, never "offline".
      {S::disconnected(), std::nullopt, Cut{4242, Cut::Stage::Replaced, 77, "/tmp/quarrin-core", true}, true, true,
       "quarrin-core (pid 4242) ended, and another program (pid 77, /tmp/quarrin-core) serves its socket now: "
       "connecting to it…"},
      {S::starting(), std::nullopt, Cut{4242, Cut::Stage::Replaced, 77, std::nullopt, false}, true, true,
       "The connection to quarrin-core (pid 4242) was cut, and another program (pid 77) serves its socket now: "
       "connecting to it…"},
      {S::failed("it is not trusted"), std::nullopt, Cut{4242, Cut::Stage::Failed, 77, "/usr/bin/socat", false}, true,
       true,
       "The connection to quarrin-core (pid 4242) was cut while it still runs; another program (pid 77, "
       "/usr/bin/socat) serves its socket now, and connecting to it failed: it is not trusted"},
      {S::disconnected(), std::nullopt, Cut{4242, Cut::Stage::Failed, 77, std::nullopt, true}, true, true,
       "quarrin-core (pid 4242) ended; another program (pid 77) serves its socket now, and connecting to it failed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_rules::offline_banner_message(c.status, c.last_error, c.cut, c.seen, c.remote, l), c.want);
  }
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(workspace_rules::offline_banner_message(S::starting(), std::nullopt, Cut{4242, Cut::Stage::Reconnecting},
                                                    true, true, l),
            "与 quarrin-core（进程 4242）的连接被切断了，而它仍在运行；正在重新连接…");
  EXPECT_EQ(workspace_rules::offline_banner_message(S::disconnected(), std::nullopt,
                                                    Cut{4242, Cut::Stage::Replaced, 77, "/tmp/q", true}, true, true, l),
            "quarrin-core（进程 4242）已结束，另一个程序（进程 77，/tmp/q）现在在为它的套接字提供服务：正在连接到它…");
}

// The notice of a daemon that will not send its approvals here names it, why, and what its
// restart ends (counting the live terminal sessions only); the notice of a refused program names
// what is known of it.
TEST(WorkspaceRules, ApprovalsElsewhereAndRefusedClaims) {
  LanguageStore l;
  using E = StoreConnection::ApprovalsElsewhere;
  using Why = E::Why;
  workspace_rules::Sessions sessions;
  auto add = [&](std::uint32_t id, HostProtocol protocol, SessionState state, std::string host = "h") {
    SessionInfo s;
    s.session_id = id;
    s.protocol = protocol;
    s.state = state;
    s.host_id = std::move(host);
    sessions[id] = s;
  };
  add(1, HostProtocol::Ssh, SessionState::Connected);
  add(2, HostProtocol::Ssh, SessionState::Disconnected);
  add(3, HostProtocol::Rdp, SessionState::Connected);
  add(0x80000001, HostProtocol::Ssh, SessionState::Connected, std::string(local_terminal::kHostId));
  EXPECT_EQ(workspace_rules::daemon_session_count(sessions), 1u);

  // What the window knows, no more: who answers approvals it does not get, it cannot tell.
  auto notice = workspace_rules::approvals_elsewhere_notice(
      E{4242, Why::NotStartedHere, false, std::nullopt, "/opt/quarrin/quarrin-core"}, 1, l);
  EXPECT_EQ(notice.message,
            "The running background service (pid 4242, /opt/quarrin/quarrin-core) was started by another program, "
            "not by this window: its approvals cannot come here, and this window cannot tell who answers them. "
            "Restarting it ends its 1 session.");
  EXPECT_EQ(notice.button, "Restart Background Service");
  EXPECT_TRUE(notice.button_enabled);
  EXPECT_TRUE(notice.button_shown);
  for (const Why why :
       {Why::NotStartedHere, Why::AnotherApplication, Why::KeyRefused, Why::DaemonOpen, Why::WindowOpen}) {
    EXPECT_EQ(workspace_rules::approvals_elsewhere_notice(E{7, why, false, std::nullopt}, 0, l).message.find("refused"),
              std::string::npos);
  }
  EXPECT_NE(workspace_rules::approvals_elsewhere_notice(E{7, Why::NotStartedHere, false, std::nullopt}, 0, l)
                .message.find("(pid 7) was started by another program"),
            std::string::npos);
  EXPECT_TRUE(
      workspace_rules::approvals_elsewhere_notice(E{7, Why::DaemonOpen, false, std::nullopt, std::nullopt, 99}, 2, l)
          .message.starts_with("The background service this window started (quarrin-core, pid 7) could be "
                               "reached by another program before it took its key (process 99 traces it), so "
                               "it was given none"));
  // Restarting the background service would not give this window a key it never made.
  notice = workspace_rules::approvals_elsewhere_notice(E{7, Why::WindowOpen, false, std::nullopt}, 2, l);
  EXPECT_EQ(notice.message,
            "This window could be reached by another program while it started (its protection was kept from it), so "
            "it made no key: its background service serves only reads (nothing can be opened, run or changed "
            "through it) and approvals cannot come to it. Quit Quarrin and start it again.");
  EXPECT_FALSE(notice.button_shown);
  EXPECT_NE(workspace_rules::approvals_elsewhere_notice(E{7, Why::AnotherApplication, false, std::nullopt}, 0, l)
                .message.find("Another program is taking the approvals of this window's background service "
                              "(quarrin-core, pid 7)"),
            std::string::npos);
  // The program that took the place is named when the daemon names it.
  E taken{7, Why::AnotherApplication, false, std::nullopt};
  taken.holder = 99;
  taken.holder_path = "/usr/bin/python3.11";
  EXPECT_TRUE(workspace_rules::approvals_elsewhere_notice(taken, 0, l)
                  .message.starts_with("Another program (pid 99, /usr/bin/python3.11) is taking the approvals of "
                                       "this window's background service (quarrin-core, pid 7)"));
  E refused_key{7, Why::KeyRefused, false, std::nullopt};
  refused_key.reads_only = true;
  EXPECT_TRUE(workspace_rules::approvals_elsewhere_notice(refused_key, 0, l)
                  .message.starts_with("The background service this window started (quarrin-core, pid 7) did not "
                                       "take its key: it serves only reads"));
  EXPECT_NE(workspace_rules::approvals_elsewhere_notice(E{7, Why::NotStartedHere, false, std::nullopt}, 3, l)
                .message.find("Restarting it ends its 3 sessions."),
            std::string::npos);
  EXPECT_TRUE(workspace_rules::approvals_elsewhere_notice(E{7, Why::KeyRefused, false, std::nullopt}, 0, l)
                  .message.starts_with("The background service this window started (quarrin-core, pid 7) did not "
                                       "take its key"));
  notice = workspace_rules::approvals_elsewhere_notice(E{7, Why::NotStartedHere, true, std::nullopt}, 3, l);
  EXPECT_EQ(notice.message, "Restarting the background service…");
  EXPECT_FALSE(notice.button_enabled);
  EXPECT_TRUE(workspace_rules::approvals_elsewhere_notice(E{7, Why::NotStartedHere, false, "it did not stop"}, 3, l)
                  .message.starts_with("The background service could not be restarted: it did not stop. The running "));

  using C = StoreConnection::RefusedClaim;
  EXPECT_EQ(workspace_rules::refused_claim_message(C{99, "/usr/bin/python3.11", 1}, l),
            "Quarrin refused another program (pid 99, /usr/bin/python3.11) that tried to take this window's "
            "approvals.");
  EXPECT_EQ(workspace_rules::refused_claim_message(C{std::nullopt, std::nullopt, 3}, l),
            "Quarrin refused another program that tried to take this window's approvals. 3 attempts.");

  EXPECT_EQ(workspace_rules::loader_injection_notice({}, l), "");
  EXPECT_TRUE(workspace_rules::loader_injection_notice({"LD_PRELOAD=/home/u/x.so", "LD_AUDIT=/a.so"}, l)
                  .starts_with("Quarrin was started with LD_PRELOAD=/home/u/x.so and LD_AUDIT=/a.so set, which tell "
                               "the system to load code into this window: "));
  EXPECT_EQ(workspace_rules::loader_injection_notice({"LD_LIBRARY_PATH=/home/u/lib"}, l),
            "Quarrin was started with LD_LIBRARY_PATH=/home/u/lib set, which tells the system to load code into this "
            "window: that code can read what the window holds, approvals and passwords among it (the background "
            "service was started without it). Unless you set it yourself, remove it where it is set (a shell start-up "
            "file, the desktop entry) and start Quarrin again.");
  EXPECT_TRUE(workspace_rules::loader_injection_notice({"LD_PRELOAD=a", "GCONV_PATH=b", "QT_PLUGIN_PATH=c"}, l)
                  .starts_with("Quarrin was started with LD_PRELOAD=a, GCONV_PATH=b and QT_PLUGIN_PATH=c set, "));

  // A refused program that holds the place now: the notice says both, and the refusal's strip goes.
  using Takeover = StoreConnection::Takeover;
  E held{4242, Why::AnotherApplication, false, std::nullopt};
  held.holder = 99;
  held.holder_path = "/usr/bin/python3.11";
  const std::optional<C> refused = C{99, "/usr/bin/python3.11", 2};
  EXPECT_EQ(workspace_rules::approvals_elsewhere_notice(held, 0, l, refused).message,
            "Another program (pid 99, /usr/bin/python3.11) is taking the approvals of this window's background service "
            "(quarrin-core, pid 4242): agents' commands that need approval do not reach you. Quarrin refused it 2 "
            "times before, while this window held them. Restarting it ends no session.");
  EXPECT_EQ(workspace_rules::place_strip_text(std::nullopt, refused, held, l), std::nullopt);
  EXPECT_EQ(workspace_rules::place_strip_text(std::nullopt, C{98, std::nullopt, 1}, held, l),
            "Quarrin refused another program (pid 98) that tried to take this window's approvals.");
  EXPECT_TRUE(workspace_rules::place_strip_text(Takeover{99, std::nullopt, 0, std::nullopt, 0}, refused, held, l)
                  ->starts_with("While this window was away, another program (pid 99) took its approvals"));

  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_TRUE(workspace_rules::loader_injection_notice({"LD_AUDIT=/a.so"}, l)
                  .starts_with("Quarrin 启动时设置了 LD_AUDIT=/a.so，它让系统把代码载入此窗口："));
  EXPECT_TRUE(workspace_rules::loader_injection_notice({"LD_PRELOAD=a", "GCONV_PATH=b", "QT_PLUGIN_PATH=c"}, l)
                  .starts_with("Quarrin 启动时设置了 LD_PRELOAD=a、GCONV_PATH=b 和 QT_PLUGIN_PATH=c，它们让系统"));
  EXPECT_TRUE(workspace_rules::approvals_elsewhere_notice(held, 0, l, C{99, std::nullopt, 1})
                  .message.find("此前在此窗口持有审批时，Quarrin 已拒绝过它。") != std::string::npos);
  EXPECT_EQ(
      workspace_rules::approvals_elsewhere_notice(E{4242, Why::NotStartedHere, false, std::nullopt}, 0, l).message,
      "当前运行的后台服务（进程 4242）由另一个程序启动，不是由此窗口启动的：它的审批不会送到这里，此窗口也无法得知由谁"
      "回答。重启它不会结束任何会话。");
  EXPECT_EQ(
      workspace_rules::approvals_elsewhere_notice(E{7, Why::WindowOpen, false, std::nullopt, std::nullopt, 99}, 0, l)
          .message,
      "此窗口在启动时可被另一个程序触及（进程 99 跟踪了它），因此没有生成密钥：它的后台服务只提供读取（无法通过它打开、"
      "运行或更改任何内容），审批也不会送到这里。请退出 Quarrin 后重新启动。");
  EXPECT_EQ(workspace_rules::refused_claim_message(C{99, "/usr/bin/python3.11", 2}, l),
            "Quarrin 拒绝了试图接管此窗口审批的另一个程序（进程 99，/usr/bin/python3.11）。共 2 次。");
  EXPECT_TRUE(workspace_rules::approvals_elsewhere_notice(taken, 0, l)
                  .message.starts_with("另一个程序（进程 99，/usr/bin/python3.11）正在接收此窗口后台服务"));
}

// A program that took the window's approvals while it was away is named with when, and the others
// that did so counted.
TEST(WorkspaceRules, TakeoverWhileAway) {
  LanguageStore l;
  using T = StoreConnection::Takeover;
  const std::int64_t from = 1'700'000'000'000, until = from + 90'000;
  const std::string from_text = formatters::timestamp_ms(from), until_text = formatters::timestamp_ms(until);
  EXPECT_EQ(workspace_rules::takeover_message(T{99, "/usr/bin/python3.11", from, until, 0}, l),
            "While this window was away, another program (pid 99, /usr/bin/python3.11) took its approvals from " +
                from_text + " to " + until_text +
                ": agents' commands that needed approval went to that program, not to you.");
  EXPECT_TRUE(workspace_rules::takeover_message(T{99, std::nullopt, from, std::nullopt, 2}, l)
                  .ends_with("(pid 99) took its approvals from " + from_text +
                             ": agents' commands that needed approval went to that program, not to you. 2 other "
                             "programs did so before it."));
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(workspace_rules::takeover_message(T{99, "/usr/bin/python3.11", from, until, 1}, l),
            "此窗口不在时，另一个程序（进程 99，/usr/bin/python3.11）从 " + from_text + " 到 " + until_text +
                " 接管了它的审批：需要审批的智能体命令送到了那个程序，而不是你。在它之前还有 1 个程序这样做过。");
}

// A background service another program put in the window's place: when it served, what it
// recorded and what of it was approved, not by the person at this window.
TEST(WorkspaceRules, OtherServices) {
  LanguageStore l;
  using O = StoreConnection::OtherService;
  const std::int64_t from = 1'700'000'000'000, until = from + 40'000;
  const std::string from_text = formatters::timestamp_ms(from), until_text = formatters::timestamp_ms(until);
  EXPECT_EQ(workspace_rules::other_services_message({}, l), "");
  EXPECT_EQ(workspace_rules::other_services_message({O{77, "/tmp/quarrin-core", from, until, 3, 1, false}}, l),
            "From " + from_text + " to " + until_text +
                ", another background service (pid 77, /tmp/quarrin-core), not one this window started, served its "
                "data folder: it recorded 3 agent calls, 1 of them approved by that service's own application, not by "
                "you. The audit log marks them.");
  EXPECT_EQ(workspace_rules::other_services_message({O{77, std::nullopt, from, std::nullopt, 0, 0, false},
                                                     O{78, std::nullopt, std::nullopt, std::nullopt, 1, 0, true}},
                                                    l),
            "From " + from_text +
                ", another background service (pid 77), not one this window started, served its data folder: it "
                "recorded no agent calls. Another background service (pid 78), not one this window started, served "
                "its data folder: it recorded at least 1 agent call. The audit log marks them.");
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(workspace_rules::other_services_message({O{77, "/tmp/q", from, until, 3, 2, false}}, l),
            "从 " + from_text + " 到 " + until_text +
                "，另一个后台服务（进程 77，/tmp/q）（不是此窗口启动的）在为它的数据文件夹提供服务：它记录了 3 "
                "次智能体调用，其中 2 次由那个服务自己的应用批准，而不是由你批准。审计日志中标出了这些记录。");
}

SessionInfo record(std::uint32_t id, HostProtocol protocol, std::string host = "h") {
  SessionInfo s;
  s.session_id = id;
  s.protocol = protocol;
  s.host_id = std::move(host);
  return s;
}

TEST(WorkspaceRules, RdpRemoteAndSftpSessionsOfATab) {
  using workspace_rules::Sessions;
  const std::uint32_t rdp_range = 0x40000001, local = 0x80000001, daemon_rdp = 7, ssh = 8, pending = 0xA0000001;
  const Sessions sessions = {{daemon_rdp, record(daemon_rdp, HostProtocol::Rdp)},
                             {ssh, record(ssh, HostProtocol::Ssh)}};
  auto tab_of = [](std::vector<std::optional<std::uint32_t>> ids) {
    TerminalTab t = TerminalTab::single("t", ids.front(), std::nullopt);
    for (std::size_t i = 1; i < ids.size(); ++i)
      t.root_node = t.root_node.split(t.root_node.all_pane_ids().back(), SplitAxis::Horizontal, ids[i], Uuid::random(),
                                      Uuid::random(), 0.5);
    return t;
  };
  EXPECT_TRUE(workspace_rules::tab_is_rdp_only(sessions, tab_of({rdp_range, daemon_rdp})));
  EXPECT_FALSE(workspace_rules::tab_is_rdp_only(sessions, tab_of({rdp_range, 99})));  // unknown id: not RDP
  EXPECT_FALSE(workspace_rules::tab_is_rdp_only(sessions, tab_of({std::nullopt})));
  EXPECT_FALSE(workspace_rules::tab_has_remote_ssh(sessions, tab_of({local, rdp_range, daemon_rdp})));
  EXPECT_TRUE(workspace_rules::tab_has_remote_ssh(sessions, tab_of({local, pending})));

  // The panel follows a remote active pane, else the first remote pane.
  TerminalTab mixed = tab_of({local, rdp_range, ssh, pending});
  EXPECT_EQ(workspace_rules::resolved_sftp_session_id(sessions, mixed), ssh);
  mixed.active_pane_id = mixed.root_node.all_pane_ids()[3];
  EXPECT_EQ(workspace_rules::resolved_sftp_session_id(sessions, mixed), pending);
  EXPECT_EQ(workspace_rules::resolved_sftp_session_id(sessions, tab_of({local, daemon_rdp})), std::nullopt);
  EXPECT_FALSE(workspace_rules::has_remote_tabs({tab_of({local})}));
  EXPECT_TRUE(workspace_rules::has_remote_tabs({tab_of({local}), tab_of({pending})}));
}

TEST(WorkspaceRules, DrawerScopes) {
  using workspace_rules::Sessions;
  HostItem saved;
  saved.id = "h-ssh";
  HostItem rdp_host;
  rdp_host.id = "h-rdp";
  rdp_host.protocol = HostProtocol::Rdp;
  const workspace_rules::HostsById hosts = {{saved.id, saved}, {rdp_host.id, rdp_host}};
  SessionInfo local = record(0x80000001, HostProtocol::Ssh, std::string(local_terminal::kHostId));
  const Sessions sessions = {{1, record(1, HostProtocol::Ssh, "h-ssh")},
                             {2, record(2, HostProtocol::Rdp, "h-rdp")},
                             {3, record(3, HostProtocol::Ssh, "deleted")},
                             {local.session_id, local}};
  auto tab = [](std::uint32_t id) { return std::optional(TerminalTab::single("t", id, std::nullopt)); };
  EXPECT_EQ(workspace_rules::theme_drawer_session_id(sessions, tab(2)), std::nullopt);
  EXPECT_EQ(workspace_rules::theme_drawer_session_id(sessions, tab(0x40000002)), std::nullopt);
  EXPECT_EQ(workspace_rules::theme_drawer_session_id(sessions, tab(local.session_id)), local.session_id);
  EXPECT_EQ(workspace_rules::theme_drawer_host(sessions, hosts, tab(local.session_id)), std::nullopt);
  EXPECT_EQ(workspace_rules::theme_drawer_session_id(sessions, tab(44)), 44u);  // not known yet
  EXPECT_EQ(workspace_rules::theme_drawer_host(sessions, hosts, tab(3)), std::nullopt);
  EXPECT_EQ(workspace_rules::theme_drawer_host(sessions, hosts, tab(1))->id, "h-ssh");
  EXPECT_EQ(workspace_rules::port_forward_drawer_host_id(sessions, hosts, tab(1)), "h-ssh");
  EXPECT_EQ(workspace_rules::port_forward_drawer_host_id(sessions, hosts, tab(2)), std::nullopt);
}

TEST(WorkspaceRules, SecurityAlertTextIsRedacted) {
  LanguageStore l;
  PolicyAlertEvent alert;
  alert.client_name = "claude";
  alert.command = "mysql --password=hunter2 -e 'drop table x'";
  const std::string text = workspace_rules::security_alert_text(alert, l);
  EXPECT_TRUE(text.starts_with("Blocked by Policy (claude on host): mysql --password=")) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  alert.host_name = "db1";
  alert.command = "curl -H 'Authorization: Bearer 9f8e7d6c5b4a39281706f5e4d3c2b1a0' https://x";
  EXPECT_EQ(workspace_rules::security_alert_text(alert, l).find("9f8e7d6c5b4a"), std::string::npos);
  l.language.set(UiLanguage::SimplifiedChinese);
  alert.host_name.reset();
  EXPECT_NE(workspace_rules::security_alert_text(alert, l).find("主机"), std::string::npos);
}

TEST(WorkspaceRules, SyncButtonLooks) {
  LanguageStore l;
  using K = workspace_rules::SyncRuntimeState::Kind;
  using C = workspace_rules::BrandColour;
  auto off_idle = workspace_rules::sync_button_look({K::Idle, ""}, false, false, l);
  EXPECT_EQ(off_idle.icon_colour, C::MutedText);
  EXPECT_FALSE(off_idle.badge_dot.has_value());
  EXPECT_EQ(off_idle.tooltip, "Sync Settings (Ctrl+Shift+I)");
  auto open_idle = workspace_rules::sync_button_look({K::Idle, ""}, false, true, l);
  EXPECT_TRUE(open_idle.highlighted);
  EXPECT_EQ(open_idle.icon_colour, C::LuminousCursor);
  auto unavailable = workspace_rules::sync_button_look({K::Unavailable, "no folder"}, true, false, l);
  EXPECT_EQ(unavailable.icon, "sync-off");
  EXPECT_EQ(unavailable.badge_dot, C::WarnAmber);
  EXPECT_EQ(unavailable.tooltip, "Sync Unavailable: no folder (Ctrl+Shift+I)");
  EXPECT_EQ(workspace_rules::sync_button_look({K::Unavailable, "x"}, false, false, l).icon, "sync");
  auto syncing = workspace_rules::sync_button_look({K::Syncing, ""}, true, false, l);
  EXPECT_TRUE(syncing.spinner && syncing.highlighted && !syncing.badge_dot);
  EXPECT_EQ(workspace_rules::sync_button_look({K::Error, "disk full"}, false, false, l).badge_dot, C::ProdCrimson);
}

// ---- key table ------------------------------------------------------------------------------------------

TEST(KeyTable, OneKeyPerCommandAndTheTerminalKeepsCtrlAlone) {
  std::set<std::string_view> keys;
  for (const auto& b : kKeyTable) {
    EXPECT_TRUE(keys.insert(b.keys).second) << "key used twice: " << b.keys;
    const bool ctrl_shift = b.keys.starts_with("Ctrl+Shift+");
    const bool tab_key = b.keys.starts_with("Alt+") || b.keys == "Ctrl+PgUp" || b.keys == "Ctrl+PgDown";
    EXPECT_TRUE(ctrl_shift || tab_key) << b.keys;
  }
  EXPECT_EQ(key_for(WindowCommand::NewLocalTerminal), "Ctrl+Shift+T");
  EXPECT_EQ(key_for(WindowCommand::NewRemoteTab), std::nullopt);
  EXPECT_EQ(key_hint(WindowCommand::QuickSwitcher), " (Ctrl+Shift+K)");
  EXPECT_EQ(tab_shortcut_number(WindowCommand::SelectLastTab), 9);
  const auto window = window_keys();
  EXPECT_EQ(std::count(window.begin(), window.end(), "Ctrl+Shift+C"), 0);  // the terminal's copy
  EXPECT_EQ(std::count(window.begin(), window.end(), "Alt+9"), 1);
}

}  // namespace
}  // namespace quarrin::app

namespace quarrin::app {
namespace {

// What lets others than the person reach the window is taken out before Qt reads it, from the
// environment and the command line (each spelling Qt reads), and named; the rest of the command
// line stays as it was, a platform list keeps what draws here.
TEST(StartInputs, WhatLetsOthersReachTheWindowIsRefusedAndNamed) {
  struct Case {
    std::vector<std::string> env;  // "NAME=value"
    std::vector<std::string> args;
    std::vector<std::string> left;
    std::vector<std::string> refused;
    std::optional<std::string> platform;  // QT_QPA_PLATFORM after
  };
  const std::vector<Case> cases{
      {{"QT_QPA_GENERIC_PLUGINS=tuiotouch"},
       {"Quarrin", "ssh://h"},
       {"Quarrin", "ssh://h"},
       {"QT_QPA_GENERIC_PLUGINS=tuiotouch"},
       std::nullopt},
      {{},
       {"Quarrin", "-plugin", "tuiotouch", "--plugin", "evdevmouse:/dev/input/event3", "file.rdp"},
       {"Quarrin", "file.rdp"},
       {"-plugin tuiotouch", "--plugin evdevmouse:/dev/input/event3"},
       std::nullopt},
      {{"QT_QPA_PLATFORM=vnc:size=800x600"},
       {"Quarrin"},
       {"Quarrin"},
       {"QT_QPA_PLATFORM=vnc:size=800x600"},
       std::nullopt},
      {{"QT_QPA_PLATFORM=vnc;xcb"}, {"Quarrin"}, {"Quarrin"}, {"QT_QPA_PLATFORM=vnc;xcb"}, "xcb"},
      {{"QT_QPA_PLATFORM=wayland;xcb"}, {"Quarrin"}, {"Quarrin"}, {}, "wayland;xcb"},
      {{},
       {"Quarrin", "-platform", "vnc", "-platform", "offscreen", "-platformpluginpath", "/tmp/p"},
       {"Quarrin", "-platform", "offscreen"},
       {"-platform vnc", "-platformpluginpath /tmp/p"},
       std::nullopt},
      {{}, {"Quarrin", "--reverse", "-plugin"}, {"Quarrin", "--reverse", "-plugin"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    ::unsetenv("QT_QPA_GENERIC_PLUGINS");
    ::unsetenv("QT_QPA_PLATFORM");
    for (const auto& e : c.env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(c.args.size());
    EXPECT_EQ(refuse_outside_input(argc, argv.data()), c.refused) << c.args.size();
    EXPECT_EQ(refused_outside_input(), c.refused);
    EXPECT_EQ(std::vector<std::string>(argv.data(), argv.data() + argc), c.left);
    EXPECT_EQ(argv[static_cast<std::size_t>(argc)], nullptr);
    EXPECT_EQ(std::getenv("QT_QPA_GENERIC_PLUGINS"), nullptr);
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    EXPECT_EQ(platform ? std::optional<std::string>(platform) : std::nullopt, c.platform);
  }
  ::unsetenv("QT_QPA_PLATFORM");
  LanguageStore l;
  EXPECT_EQ(refused_input_notice({}, l), "");
  EXPECT_EQ(refused_input_notice({"QT_QPA_GENERIC_PLUGINS=tuiotouch", "-plugin tuiotouch"}, l),
            "Quarrin was started with QT_QPA_GENERIC_PLUGINS=tuiotouch and -plugin tuiotouch, which would let other "
            "users or machines send this window input or see it (an input plugin that listens on the network, a "
            "display served to others): Quarrin left them out. Find where they are set (a shell start-up file, the "
            "desktop entry) and remove them.");
  l.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_TRUE(refused_input_notice({"QT_QPA_PLATFORM=vnc"}, l).starts_with("Quarrin 启动时带有 QT_QPA_PLATFORM=vnc，"));
}

// The data folder is named when it is not the one the window last ran on, once; where no folder
// was noted (a first start, a settings file moved too), when it is not the usual one.
TEST(StartInputs, ADataFolderOtherThanTheLastIsNamedOnce) {
  InMemorySettings settings;
  const std::filesystem::path usual = "/home/u/.local/share/Quarrin", moved = "/tmp/elsewhere/Quarrin";
  EXPECT_EQ(data_folder_moved_from(settings, usual, usual), std::nullopt);
  EXPECT_EQ(data_folder_moved_from(settings, moved, usual), usual);
  EXPECT_EQ(data_folder_moved_from(settings, moved, usual), std::nullopt) << "said once";
  EXPECT_EQ(data_folder_moved_from(settings, usual / "", usual), moved);
  InMemorySettings fresh;
  EXPECT_EQ(data_folder_moved_from(fresh, moved, usual), usual);
  LanguageStore l;
  EXPECT_TRUE(data_folder_notice(moved, usual, l)
                  .starts_with("Quarrin runs on the data folder /tmp/elsewhere/Quarrin, not on "
                               "/home/u/.local/share/Quarrin, where it ran before"));
}

}  // namespace
}  // namespace quarrin::app
