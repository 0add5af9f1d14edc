// The window's session operations: each is the store's own (opening, the tab strip, splitting),
// so the window and the store keep one set of rules for sessions, tabs and panes.
#include "quarrin/app/workspace/session_ops.hpp"

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/async/async.hpp"

namespace quarrin::app {

namespace {

class StoreSessionOps final : public WorkspaceSessionOps {
 public:
  explicit StoreSessionOps(AppStore& store) : store_(store) {}

  SessionInfo open_local_session(bool in_new_tab, std::optional<std::string> working_directory,
                                 std::optional<Uuid> insert_after, std::uint16_t cols, std::uint16_t rows) override {
    return store_.opening().open_local_session(in_new_tab, std::move(working_directory), insert_after, cols, rows);
  }

  void select_tab(Uuid tab_id) override { store_.tab_strip().select_tab(tab_id); }

  awaitable<void> close_pane(Uuid tab_id, Uuid pane_id) override {
    store_.tab_strip().close_pane(tab_id, pane_id);
    co_return;
  }

  awaitable<std::optional<Uuid>> split_pane(Uuid tab_id, std::optional<Uuid> pane_id, SplitAxis axis,
                                            std::optional<std::string> host_id, std::uint16_t cols,
                                            std::uint16_t rows) override {
    // No pane named: the tab's active one, as the menu's split means.
    if (!pane_id) {
      const auto& tabs = *store_.tabs;
      auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == tab_id; });
      if (it == tabs.end()) co_return std::nullopt;
      pane_id = it->active_pane_id;
    }
    co_return co_await store_.splitting().split_pane(tab_id, *pane_id, axis, std::move(host_id), cols, rows);
  }

  awaitable<SessionInfo> duplicate_tab(Uuid tab_id, std::uint16_t cols, std::uint16_t rows) override {
    co_return co_await store_.splitting().duplicate_tab(tab_id, cols, rows);
  }

  awaitable<void> probe_all_sessions() override {
    if (!store_.transport().is_connected()) co_return;
    try {
      co_await store_.transport().call_void("sessions.probe_all", std::nullopt, std::chrono::seconds(8));
    } catch (...) {
      // Dead sessions come back as state reports; a failed probe has nothing to tell.
    }
  }

 private:
  AppStore& store_;
};

}  // namespace

std::unique_ptr<WorkspaceSessionOps> make_store_session_ops(AppStore& store) {
  return std::make_unique<StoreSessionOps>(store);
}

}  // namespace quarrin::app
