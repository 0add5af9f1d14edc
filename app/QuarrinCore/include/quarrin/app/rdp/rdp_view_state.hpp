#pragma once
// What an RDP session's views leave behind for the window to keep: the control bar's overrides
// per session (scale, keyboard mapping, clipboard) and the session's window of its own. One
// instance per run beside the workspace state, which it follows (bound to the same store, pruned
// and moved with the store's session ids); it retitles its windows when a tab or host is renamed
// and brings windows forward through the workspace's main-window presenter. Main thread only.
#include <cstdint>
#include <set>
#include <vector>

#include "quarrin/app/rdp/rdp_external_windows.hpp"
#include "quarrin/app/rdp/rdp_pane_overrides.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"

namespace quarrin::app {

class AppStore;

class RdpViewState final : public SessionStateFollower {
 public:
  // Follows `ui`, which must outlive it.
  explicit RdpViewState(WorkspaceUIState& ui);
  ~RdpViewState() override;
  RdpViewState(const RdpViewState&) = delete;
  RdpViewState& operator=(const RdpViewState&) = delete;

  RdpPaneOverridesStore& pane_overrides() noexcept { return overrides_; }
  // Popped-out RDP sessions; its window hooks go to the main-window presenter.
  RdpExternalWindowManager& external_windows() noexcept { return external_windows_; }

  // Moves an RDP session's pane into a window of its own (or brings its window forward), titled
  // and sized by rdp_external::pop_out_title and pop_out_content_size. Nothing for an unknown
  // session.
  void pop_out_session(std::uint32_t session_id, Uuid tab_id, Uuid pane_id, AppStore& store);
  // Every external window takes the title the pop-out rule gives now (tab and host renames).
  void retitle_external_windows();

  // SessionStateFollower: through the workspace state.
  void bind(AppStore& store) override;
  void prune(const std::set<std::uint32_t>& live) override;
  void remap_session_id(std::uint32_t from, std::uint32_t to) override;

 private:
  void defer(std::function<void()> fn);

  WorkspaceUIState& ui_;
  RdpPaneOverridesStore overrides_;
  RdpExternalWindowManager external_windows_;
  AppStore* bound_store_ = nullptr;
  std::vector<Subscription> own_subscriptions_;
  std::vector<Subscription> store_subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app
