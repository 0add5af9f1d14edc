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
#include "quarrin/app/store/peer_links.hpp"
#include "quarrin/app/peer/target_classifier.hpp"
#include "quarrin/base/text.hpp"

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

void SwitcherOpener::run_peer_target(const std::string& query, bool in_split, std::optional<SecretString> passcode) {
  auto target = store_.classifier().classify(query, false);
  if (!target) return;
  if (passcode) {
    const std::string_view t = text::trim(passcode->view());
    passcode = t.empty() ? std::nullopt : std::optional<SecretString>(SecretString(t));
  }
  guard_->spawn(
      [](SwitcherOpener* self, peer::ClassifiedTarget target, bool split,
         std::optional<SecretString> passcode) -> awaitable<void> {
        auto& store = self->store_;
        const bool direct = std::holds_alternative<peer::DirectTarget>(target);
        try {
          // A split: an empty right pane first, the peer session opened into it.
          std::optional<Uuid> tab_id, pane_id;
          if (const auto tab = split ? store.active_tab() : std::nullopt) {
            const Uuid pane = Uuid::random();
            store.tabs.modify([&](auto& tabs) {
              for (auto& t : tabs) {
                if (t.id != tab->id) continue;
                t.root_node =
                    t.root_node.split(t.active_pane_id, SplitAxis::Horizontal, std::nullopt, pane, Uuid::random(), 0.5);
                t.active_pane_id = pane;
              }
            });
            tab_id = tab->id;
            pane_id = pane;
          }
          const bool new_tab = !tab_id;
          if (auto* s = std::get_if<peer::SshOverDeviceTarget>(&target)) {
            (void)co_await store.peer_links().quick_connect_brisle_ssh(s->device_id, true, std::move(passcode),
                                                                       s->username, "127.0.0.1", s->port, std::nullopt,
                                                                       new_tab, std::nullopt);
            co_return;
          }
          EphemeralBrisleLaunchSpec spec;
          spec.passcode = std::move(passcode);
          if (auto* d = std::get_if<peer::DeviceIdTarget>(&target)) {
            spec.display_name = "Brisle " + d->formatted;
            spec.target_kind = BrisleTargetKind::DeviceId;
            spec.device_id = d->compact;
            spec.badge_label = "Brisle P2P";
          } else if (auto* c = std::get_if<peer::EphemeralCodeTarget>(&target)) {
            spec.display_name = "Brisle Quick Connect";
            spec.target_kind = BrisleTargetKind::EphemeralCode;
            spec.ephemeral_code = SecretString(c->code);
            spec.badge_label = "Brisle Quick";
          } else {
            const auto& addr = std::get<peer::DirectTarget>(target).addr;
            spec.display_name = "Brisle (" + addr + ")";
            spec.target_kind = BrisleTargetKind::DirectAddr;
            spec.direct_addr = addr;
            spec.badge_label = "Brisle Direct";
          }
          const SessionInfo opened =
              co_await store.opening().open_ephemeral_brisle_pty_session(std::move(spec), new_tab, tab_id, pane_id);
          if (direct && opened.state == SessionState::Error)
            self->toast(TL("Brisle LAN direct connect failed: ", "Brisle 局域网直连失败：") +
                        opened.error_message.value_or(""));
        } catch (...) {
          self->toast((direct ? TL("Brisle LAN direct connect failed: ", "Brisle 局域网直连失败：")
                              : TL("Brisle connect failed: ", "Brisle 连接失败：")) +
                      AppStore::describe(std::current_exception()));
        }
      }(this, std::move(*target), in_split, std::move(passcode)),
      "switcher: peer target");
}

}  // namespace quarrin::app::switcher
