// The workspace over a store: the workspace state bound to it, the menu commands with their guards,
// a real local shell opened into a tab, and the bounded end against a daemon that never answers.
#include <gtest/gtest.h>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/termination.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/connection.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_main;
using testing::session;
using C = WindowCommand;

// Tests the workspace state, the menu commands and the session operations together over one store
// whose daemon link is scripted. The fixture builds that chain afresh for each test: edits to the
// store's sessions and tabs reach the bound UI state through a hand-run delivery queue, and menu
// commands act on the store through the session operations. Two recording doubles stand in for the
// terminal views and the window focus, so the tests read back the calls made to them. Work that
// finishes asynchronously, such as a real shell, is awaited by pumping the runtime until a
// condition holds.
struct RecordingPool final : SessionViewPool {
  std::vector<std::set<std::uint32_t>> prunes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remaps;
  std::vector<std::size_t> highlight_counts;
  void prune(const std::set<std::uint32_t>& keeping) override { prunes.push_back(keeping); }
  void remap_session_id(std::uint32_t from, std::uint32_t to) override { remaps.emplace_back(from, to); }
  void apply_highlights_to_all(std::span<const HighlightRule> rules) override {
    // Keeps just the number of rules: the span only borrows them, so it must not be stored beyond
    // the call.
    highlight_counts.push_back(rules.size());
  }
};

struct RecordingFocus final : WorkspaceFocus {
  int clears = 0, resigns = 0;
  void clear_active_window_focus() override { ++clears; }
  void clear_main_window_focus() override { ++resigns; }
};

// The members build on each other in declaration order: the store needs the runtime and the
// transport, the operations need the store, and the menu refers to the store, the UI state, the
// operations and the language. Destruction runs in reverse, so the menu goes first. Reordering
// them would hand out references to members not yet constructed.
class WorkspaceWithStore : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "shell-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::unique_ptr<AppStore> store = testing::make_scripted_store(app, transport);
  std::shared_ptr<ManualDeliveryQueue> clock = std::make_shared<ManualDeliveryQueue>();
  WorkspaceUIState ui{clock};
  std::unique_ptr<WorkspaceSessionOps> ops = make_store_session_ops(*store);
  LanguageStore language;
  MenuCommands menu{*store, ui, *ops, language};

  // Appends the tab without selecting it, so the active tab id stays as it was. The returned copy
  // is there for comparing ids later.
  TerminalTab add_tab(std::optional<std::uint32_t> id) {
    TerminalTab t = TerminalTab::single("tab", id, std::nullopt);
    store->tabs.modify([&](auto& list) { list.push_back(t); });
    return t;
  }
  void add_session(SessionInfo s) {
    store->sessions.modify([&](auto& map) { map[s.session_id] = s; });
  }
  // Runs the deliveries that are due on the manual queue. Tests call it after changing sessions
  // and before checking prunes.
  void settle() { clock->run_due(); }
};

TEST_F(WorkspaceWithStore, BoundStateFollowsSessionsTabsAndRemaps) {
  RecordingPool pool;
  // The UI state gets a plain pointer to a local and outlives it as a fixture member, so the test
  // unregisters the pool before returning.
  ui.register_pool(&pool);
  add_session(session(1, "u1"));
  add_session(session(2, "u2"));
  ui.bind(*store);
  ui.bind(*store);  // again: nothing new
  settle();
  // Exactly one prune, although two sessions were added and bind ran twice: a second subscription
  // would show up here as a second entry.
  ASSERT_EQ(pool.prunes.size(), 1u);
  EXPECT_EQ(pool.prunes.back(), (std::set<std::uint32_t>{1, 2}));

  // A state report changes records, not the set: no prune.
  store->sessions.modify([](auto& map) { map[1].state = SessionState::Reconnecting; });
  settle();
  EXPECT_EQ(pool.prunes.size(), 1u);

  // A reconnect prompt and a host editor aimed at session 2; the session goes.
  HostItem host;
  host.id = "h";
  ui.rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{2, host}});
  // The editor target set below names only a host. This id is what ties the editor to session 2,
  // so both are expected to be cleared once that session is erased.
  ui.external_host_editor_session_id.set(2u);
  ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{host}});
  store->sessions.modify([](auto& map) { map.erase(2); });
  settle();
  EXPECT_EQ(pool.prunes.back(), (std::set<std::uint32_t>{1}));
  EXPECT_FALSE(ui.rdp_password_prompt_target->has_value());
  EXPECT_FALSE(ui.host_editor_target->has_value());
  EXPECT_FALSE(ui.external_host_editor_session_id->has_value());

  // A placeholder replaced by the daemon's id keeps its views and targets.
  ui.rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{0xA0000001, host}});
  ASSERT_TRUE(store->on_session_id_remapped);
  // Called directly, the way a remap would arrive. Its effects are checked without settle(), so
  // they must be in place when the call returns.
  store->on_session_id_remapped(0xA0000001, 9);
  EXPECT_EQ(pool.remaps.back(), (std::pair<std::uint32_t, std::uint32_t>{0xA0000001, 9}));
  EXPECT_EQ((*ui.rdp_password_prompt_target)->reconnect_session_id(), 9u);
  ui.unregister_pool(&pool);
}

TEST_F(WorkspaceWithStore, HighlightSetChoice) {
  RecordingPool pool;
  ui.register_pool(&pool);
  auto set = [](std::string id, bool is_default, std::size_t rules) {
    HighlightSetItem s;
    s.id = std::move(id);
    s.is_default = is_default;
    // The rules are default-constructed, because only their count reaches the recording pool.
    s.rules.resize(rules);
    return s;
  };
  // Nothing is active yet, so the default set "b" wins over the earlier "a", and its 2 rules are
  // pushed.
  ui.sync_default_highlight_set({set("a", false, 1), set("b", true, 2)});
  EXPECT_EQ(*ui.active_highlight_set_id, "b");
  // "b" has lost its default flag and its first place, yet it stays active, and its new total of 4
  // rules is pushed again.
  ui.sync_default_highlight_set({set("c", false, 3), set("b", false, 4)});  // the active one stays
  EXPECT_EQ(*ui.active_highlight_set_id, "b");
  ui.sync_default_highlight_set({});  // no sets: no rules, the stale id kept
  EXPECT_EQ(*ui.active_highlight_set_id, "b");
  ui.sync_default_highlight_set({set("c", false, 3)});  // the active one is gone: the first
  EXPECT_EQ(*ui.active_highlight_set_id, "c");
  // One push for each sync, in order: 2 from the default, 4 from the kept set, 0 for the empty
  // list to clear the highlights, 3 from the fallback. Registering the pool adds no entry of its
  // own.
  EXPECT_EQ(pool.highlight_counts, (std::vector<std::size_t>{2, 4, 0, 3}));
  ui.unregister_pool(&pool);
}

TEST_F(WorkspaceWithStore, ModalRuleDrawersAndTheSwitcher) {
  auto focus = std::make_shared<RecordingFocus>();
  ui.set_focus(focus);
  ui.set_quick_switcher_presented(true);
  ui.set_theme_drawer_presented(true);
  EXPECT_FALSE(ui.is_any_modal_sheet_presented());
  ui.set_quick_switcher_presented(true);
  // Two calls presented the switcher, and each asked for focus anew, hence 2. The main window's
  // focus was given up only once over the three calls.
  EXPECT_EQ(*ui.quick_switcher_focus_request_id, 2u);
  EXPECT_EQ(focus->resigns, 1);

  ui.set_port_forward_drawer_presented(true, "h1");  // closes the theme drawer
  EXPECT_FALSE(*ui.is_theme_drawer_presented);
  ui.set_port_forward_drawer_presented(true, "h2");  // only the filter changes
  EXPECT_EQ(*ui.port_forward_host_filter_id, "h2");
  // On closing, the host argument is not stored: the filter goes back to none.
  ui.set_port_forward_drawer_presented(false, "ignored");
  EXPECT_EQ(*ui.port_forward_host_filter_id, std::nullopt);

  ui.raise_local_modal_sheet_count();
  ui.is_audit_log_presented.set(true);
  // Closes sheets held as flags in the UI state, but leaves the local count alone, since only the
  // view that raised it may lower it.
  ui.dismiss_all_modal_sheets();
  EXPECT_FALSE(*ui.is_audit_log_presented);
  EXPECT_TRUE(ui.is_any_modal_sheet_presented());  // a view's own sheet stays
  ui.lower_local_modal_sheet_count();
  // Lowered once more than raised: the count goes 1, 0 and stays at 0 instead of turning negative.
  ui.lower_local_modal_sheet_count();
  EXPECT_EQ(*ui.local_modal_sheet_count, 0);

  // The theme editor's target decides the previewed session; an equal target changes nothing.
  ui.custom_theme_editor_target.set(CustomThemeEditorTarget{CustomThemeEditorTarget::Create{std::nullopt, 5u}});
  EXPECT_EQ(*ui.active_theme_editor_session_id, 5u);
  // A marker value: if the equal target below were treated as a change, it would overwrite this 6
  // with 5.
  ui.active_theme_editor_session_id.set(6u);
  ui.custom_theme_editor_target.set(CustomThemeEditorTarget{CustomThemeEditorTarget::Create{std::nullopt, 5u}});
  EXPECT_EQ(*ui.active_theme_editor_session_id, 6u);
}

TEST_F(WorkspaceWithStore, MenuGuardsAndEnabledStates) {
  EXPECT_FALSE(menu.enabled(C::SplitRight));  // no tab
  EXPECT_FALSE(menu.enabled(C::NextTab));
  EXPECT_FALSE(menu.enabled(C::SelectLastTab));
  add_session(session(0x40000001, "rdp"));
  add_tab(0x40000001);
  // True although add_tab selected nothing: with no active id, the only tab present is the one
  // judged.
  EXPECT_TRUE(menu.active_tab_is_rdp_only());
  for (C c : {C::ToggleComposeBar, C::ToggleQuickCommandsBar, C::TerminalThemes, C::ToggleSftpPanel})
    EXPECT_FALSE(menu.enabled(c)) << static_cast<int>(c);
  add_tab(std::nullopt);
  add_tab(0xA0000001);  // a pending SSH placeholder counts as remote
  // Three tabs now exist, so number 3 has a target and number 4 has none. The tab without a
  // session counts too.
  EXPECT_TRUE(menu.enabled(C::SelectTab3));
  EXPECT_FALSE(menu.enabled(C::SelectTab4));
  EXPECT_TRUE(menu.enabled(C::NextTab));

  ui.is_app_settings_presented.set(true);  // any sheet blocks the guarded items, not these
  for (C c : {C::NewLocalTerminal, C::SelectTab1, C::NextTab, C::CloseActivePane}) EXPECT_FALSE(menu.enabled(c));
  for (C c : {C::ReconnectCore, C::CheckForUpdates, C::Quit}) EXPECT_TRUE(menu.enabled(c));
  menu.perform(C::NextTab);  // a key that reaches a stale menu does nothing
  // perform() applies the guard itself rather than relying on the menu item being greyed out, so
  // no tab became active.
  EXPECT_FALSE(store->active_tab_id->has_value());
  ui.is_app_settings_presented.set(false);

  bool external = true;
  // The lambda reports an external window as the current one, holding session 0x40000001. In that
  // state the close command changes both its label and its action.
  menu.window_state = [&] { return MenuWindowState{external, 0x40000001u, false, false}; };
  EXPECT_TRUE(menu.enabled(C::CloseActivePane));
  // A local copy of the menu, so that the iterator found below stays valid while its label is
  // read.
  auto workspace = menu.menus()[1];
  auto close = std::find_if(workspace.items.begin(), workspace.items.end(),
                            [](const auto& i) { return i.command == C::CloseActivePane; });
  EXPECT_EQ(close->label, "Embed External Window into Tab");
  EXPECT_FALSE(menu.enabled(C::NewHost));
  std::optional<std::uint32_t> embedded;
  menu.embed_external_window = [&](std::uint32_t id) { embedded = id; };
  menu.perform(C::CloseActivePane);
  EXPECT_EQ(embedded, 0x40000001u);
  // Embedding took the place of closing: all three tabs are still there.
  EXPECT_EQ(store->tabs->size(), 3u);
}

TEST_F(WorkspaceWithStore, TabNumbersAndSteppingWrapAround) {
  auto a = add_tab(1), b = add_tab(2), c = add_tab(3);
  // Starts at the last tab so both ends are crossed: one step forward wraps to the first, one step
  // back returns to the last.
  menu.perform(C::SelectLastTab);
  EXPECT_EQ(*store->active_tab_id, c.id);
  menu.perform(C::NextTab);
  EXPECT_EQ(*store->active_tab_id, a.id);
  menu.perform(C::PreviousTab);
  EXPECT_EQ(*store->active_tab_id, c.id);
  menu.select_tab_at_shortcut_number(5);  // beyond the count
  EXPECT_EQ(*store->active_tab_id, c.id);

  // The shown tab's number puts the keys into its terminal, unless a drawer is open.
  std::vector<std::uint32_t> focused;
  menu.focus_terminal = [&](std::uint32_t id) {
    focused.push_back(id);
    return true;
  };
  ui.set_quick_switcher_presented(true);
  // Tab 3 is already active, so its number closes the switcher and focuses session 3. The second
  // press, with the theme drawer open, adds nothing, which leaves a single entry in the list.
  menu.perform(C::SelectTab3);
  EXPECT_FALSE(*ui.is_quick_switcher_presented);
  ui.set_theme_drawer_presented(true);
  menu.perform(C::SelectTab3);
  EXPECT_EQ(focused, (std::vector<std::uint32_t>{3}));
  menu.perform(C::SelectTab2);
  EXPECT_EQ(*store->active_tab_id, b.id);
}

TEST_F(WorkspaceWithStore, LocalTerminalOpensABashTabAndClosingItsPaneEndsIt) {
  ::setenv("SHELL", "/bin/bash", 1);
  std::string output;
  // Guards the output, which the sink may append to on another thread while the test searches it.
  std::mutex mu;
  menu.perform(C::NewLocalTerminal);
  ASSERT_EQ(store->tabs->size(), 1u);
  // A copy, since the store's list is emptied when the pane closes.
  const TerminalTab tab = store->tabs->front();
  EXPECT_EQ(*store->active_tab_id, tab.id);
  const std::uint32_t id = *tab.active_session_id();
  EXPECT_TRUE(LocalPtyManager::is_local_session_id(id));
  store->pty_router()->register_sink(id, [&](std::span<const std::uint8_t> b) {
    std::lock_guard l(mu);
    output.append(reinterpret_cast<const char*>(b.data()), b.size());
  });
  // The terminal echoes the typed line, which contains the unevaluated expression. "shell-42" can
  // appear only once the shell has worked out 6*7, so the echo alone cannot satisfy the wait.
  store->local_pty().write(id, "echo shell-$((6*7))\n");
  EXPECT_TRUE(pump_until(app, [&] {
    std::lock_guard l(mu);
    return output.find("shell-42") != std::string::npos;
  }));
  EXPECT_EQ(store->sessions->at(id).host_id, local_terminal::kHostId);

  menu.perform(C::CloseActivePane);
  EXPECT_TRUE(pump_until(app, [&] { return store->tabs->empty(); }));
  EXPECT_FALSE(store->sessions->contains(id));
  EXPECT_FALSE(store->active_tab_id->has_value());
  // Waited for separately, because the shell's end may come later than the removal of its tab and
  // session record.
  EXPECT_TRUE(pump_until(app, [&] { return !store->local_pty().has_active_session(id); }));
}

TEST_F(WorkspaceWithStore, AFailingLocalTerminalOrDuplicateShowsAToast) {
  struct Failing final : WorkspaceSessionOps {
    SessionInfo open_local_session(bool, std::optional<std::string>, std::optional<Uuid>, std::uint16_t,
                                   std::uint16_t) override {
      throw LocalPtyError::invalid_shell("/nonexistent/shell");
    }
    void select_tab(Uuid) override {}
    boost::asio::awaitable<void> close_pane(Uuid, Uuid) override { co_return; }
    boost::asio::awaitable<std::optional<Uuid>> split_pane(Uuid, std::optional<Uuid>, SplitAxis,
                                                           std::optional<std::string>, std::uint16_t,
                                                           std::uint16_t) override {
      co_return std::nullopt;
    }
    boost::asio::awaitable<SessionInfo> duplicate_tab(Uuid, std::uint16_t, std::uint16_t) override {
      throw NotAvailable("no duplicates here");
      // Never reached, but it makes the function a coroutine. Without it the exception would leave
      // the call itself instead of surfacing when the result is awaited.
      co_return SessionInfo{};
    }
    boost::asio::awaitable<void> probe_all_sessions() override { co_return; }
  } failing;
  // A separate menu over the failing operations; the fixture's own menu keeps the real ones.
  MenuCommands commands(*store, ui, failing, language);
  commands.perform(C::NewLocalTerminal);
  // Checked without pumping, since opening a local session is a plain call that throws at once.
  // Only the prefix is compared, as the rest comes from the error.
  EXPECT_TRUE(ui.toast_presenter().toast_message->value_or("").starts_with("Failed to open local terminal: "));
  add_tab(1);
  // Sizes outside the useful 16-bit range: 0 is empty and 70000 exceeds 65535. The command must
  // still reach the operation and report its failure.
  commands.terminal_size = [](std::uint32_t) { return std::optional<std::pair<int, int>>({0, 70000}); };
  commands.perform(C::DuplicateTab);
  EXPECT_TRUE(pump_until(app, [&] {
    return ui.toast_presenter().toast_message->value_or("") == "Failed to duplicate terminal: no duplicates here";
  }));
}

TEST_F(WorkspaceWithStore, ProbingOnlyWhileConnected) {
  transport->handler = [](const RpcRequest& r) { return testing::ok_answer(r, JsonValue::object()); };
  run_main(app, ops->probe_all_sessions());
  transport->connected = false;
  run_main(app, ops->probe_all_sessions());
  // Two probes ran but one request was recorded: the second, made while disconnected, finished
  // without calling the daemon.
  EXPECT_EQ(transport->methods_called(), (std::vector<std::string>{"sessions.probe_all"}));
}

TEST_F(WorkspaceWithStore, TheBoundedEndReturnsAgainstADaemonThatNeverAnswers) {
  transport->hold_next("core.shutdown");
  // As the socket client does: cutting the link fails the calls waiting on it.
  transport->set_on_disconnect([this] { transport->resume_gate->resume(); });
  const auto start = std::chrono::steady_clock::now();
  run_main(app, run_bounded_store_shutdown(*store, 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  // Shows that the shutdown request did reach the transport and was parked there, so the time
  // measured is spent waiting for an answer.
  EXPECT_TRUE(transport->held);
  EXPECT_FALSE(transport->is_connected());
  // The lower bound shows the daemon gets its full 300 ms before the link is cut; the upper one
  // allows slack for a slow machine.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + testing::kPatience);
}

}  // namespace
}  // namespace quarrin::app
