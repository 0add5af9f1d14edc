#include "quarrin/app/switcher/switcher_actions.hpp"

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_split.hpp"

namespace quarrin::app::switcher {

SwitcherOpener::SwitcherOpener(AppStore& store, WorkspaceUIState& ui)
    : store_(store), ui_(ui), guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {}

SwitcherOpener::~SwitcherOpener() { guard_->close(); }

void SwitcherOpener::toast(const std::string& text) { ui_.toast_presenter().show(text, kToastDuration); }

void SwitcherOpener::refresh_peer_status() {
  guard_->spawn(
      [](AppStore& store) -> awaitable<void> { co_await store.assets().refresh_brisle_p2p_status(false); }(store_),
      "switcher: peer status");
}

void SwitcherOpener::open(const SwitcherItem& item, bool in_split) {
  if (item.is_local_terminal()) {
    guard_->spawn(
        [](SwitcherOpener* self, bool split) -> awaitable<void> {
          try {
            if (const auto tab = split ? self->store_.active_tab() : std::nullopt)
              (void)co_await self->store_.splitting().split_pane(tab->id, tab->active_pane_id, SplitAxis::Horizontal,
                                                                 std::string(local_terminal::kHostId), kCols, kRows);
            else
              (void)self->store_.opening().open_local_session(true, std::nullopt, std::nullopt, kCols, kRows);
          } catch (...) {
            self->toast(TL("Failed to open local terminal: ", "打开本地终端失败：") +
                        AppStore::describe(std::current_exception()));
          }
        }(this, in_split),
        "switcher: open local terminal");
    return;
  }
  const HostItem& host = *item.host;
  const auto tab = in_split ? store_.active_tab() : std::nullopt;
  if (sidebar::is_rdp_without_credential(host)) {
    if (tab)
      ui_.rdp_password_prompt_target.set(RdpPasswordPromptTarget{
          RdpPasswordPromptTarget::OpenInSplit{host, tab->id, tab->active_pane_id, SplitAxis::Horizontal}});
    else
      ui_.rdp_password_prompt_target.set(
          RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenNewTab{host, std::nullopt}});
    return;
  }
  guard_->spawn(
      [](SwitcherOpener* self, std::string host_id, bool split) -> awaitable<void> {
        try {
          if (const auto active = split ? self->store_.active_tab() : std::nullopt) {
            (void)co_await self->store_.splitting().split_pane(active->id, active->active_pane_id,
                                                               SplitAxis::Horizontal, host_id, kCols, kRows);
          } else {
            OpenSessionRequest request;
            request.host_id = std::move(host_id);
            request.in_new_tab = true;
            request.cols = kCols;
            request.rows = kRows;
            (void)co_await self->store_.opening().open_session(std::move(request));
          }
        } catch (...) {
          self->toast(TL("Connection failed: ", "连接失败：") + AppStore::describe(std::current_exception()));
        }
      }(this, host.id, in_split),
      "switcher: open host");
}

}  // namespace quarrin::app::switcher
