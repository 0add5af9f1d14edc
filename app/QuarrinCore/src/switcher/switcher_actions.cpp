#include "quarrin/app/switcher/switcher_actions.hpp"

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/launch/store_ops.hpp"
#include "quarrin/app/store/lifetime_guard.hpp"
#include "quarrin/app/peer/peer_hub.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/base/text.hpp"
#include "store/failures.hpp"

namespace quarrin::app::switcher {

namespace {

std::optional<SecretString> trimmed_secret(const std::optional<SecretString>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(s->view());
  if (t.empty()) return std::nullopt;
  return SecretString(t);
}

// Where a peer session goes: an empty right pane made first for a split (a new tab when no tab
// is open or the split could not be made).
struct Placement {
  bool in_new_tab = true;
  std::optional<Uuid> tab_id{};
  std::optional<Uuid> pane_id{};
};

awaitable<Placement> place(AppStore& store, bool in_split) {
  Placement p;
  const auto tab = in_split ? store.active_tab() : std::nullopt;
  if (!tab) co_return p;
  const Uuid tab_id = tab->id;
  const auto pane = co_await store.splitting().split_pane(tab_id, tab->active_pane_id, SplitAxis::Horizontal,
                                                          std::nullopt, SwitcherOpener::kCols, SwitcherOpener::kRows);
  if (!pane) co_return p;
  p.in_new_tab = false;
  p.tab_id = tab_id;
  p.pane_id = *pane;
  co_return p;
}

// The empty pane of a split whose open failed before anything went into it.
void drop_empty_pane(AppStore& store, const Placement& p) {
  if (!p.tab_id || !p.pane_id) return;
  for (const auto& tab : *store.tabs)
    if (tab.id == *p.tab_id && tab.root_node.contains(*p.pane_id) && !tab.root_node.session_id(*p.pane_id))
      store.tab_strip().close_pane(*p.tab_id, *p.pane_id);
}

std::string quick_connect_failed() { return TL("Brisle quick connect failed: ", "Brisle 快速连接失败："); }
std::string direct_failed() { return TL("Brisle LAN direct connect failed: ", "Brisle 局域网直连失败："); }

}  // namespace

SwitcherOpener::SwitcherOpener(AppStore& store, WorkspaceUIState& ui)
    : store_(store), ui_(ui), guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {}

SwitcherOpener::~SwitcherOpener() {
  *alive_ = false;
  guard_->close();
}

void SwitcherOpener::toast(const std::string& text, std::chrono::milliseconds duration) {
  ui_.toast_presenter().show(text, duration);
}

void SwitcherOpener::toast_failure(const std::string& text, std::chrono::milliseconds duration) {
  ui_.toast_presenter().show_failure(text, duration);
}

void SwitcherOpener::refuse(const PeerRefused& refused) { toast(refused.toast); }

void SwitcherOpener::refresh_peer_status() {
  guard_->spawn(
      [](AppStore& store) -> awaitable<void> { co_await store.assets().refresh_brisle_p2p_status(false); }(store_),
      "switcher: peer status");
}

void SwitcherOpener::switch_to_builtin_hub() {
  guard_->spawn(
      [](AppStore& store) -> awaitable<void> {
        try {
          (void)co_await store.peer_hub().set_sorvane_mode(peer::SorvaneMode::BuiltIn, std::nullopt);
        } catch (...) {
          if (detail::is_aborted(std::current_exception())) throw;
        }
      }(store_),
      "switcher: built-in hub");
}

void SwitcherOpener::open_hub_settings_later() {
  std::weak_ptr<bool> alive = alive_;
  WorkspaceUIState* ui = &ui_;
  (void)ui_.main_queue()->schedule(kHubSettingsDelay, [alive, ui] {
    if (const auto a = alive.lock(); a && *a) ui->is_brisle_settings_presented.set(true);
  });
}

void SwitcherOpener::read_saved_secret(std::string keychain_ref,
                                       std::function<void(std::optional<CredentialSecret>)> done) {
  guard_->spawn(
      [](AppStore& store, std::string ref,
         std::function<void(std::optional<CredentialSecret>)> done) -> awaitable<void> {
        std::optional<CredentialSecret> secret;
        try {
          // Named: a temporary in the awaited call is destroyed twice by the compiler.
          auto fetch = [ref](SecretStore& k) { return k.fetch_credential(ref); };
          secret = co_await store.run_keyring(std::move(fetch));
        } catch (...) {
          if (detail::is_aborted(std::current_exception())) throw;
        }
        done(std::move(secret));
      }(store_, std::move(keychain_ref), std::move(done)),
      "switcher: saved passcode");
}

std::optional<std::string> SwitcherOpener::direct_link(std::string_view addr) {
  const std::string_view a = text::trim(addr);
  if (a.empty()) return std::nullopt;
  const bool has_scheme = a.size() >= 9 && text::iequals_ascii(a.substr(0, 9), "brisle://");
  std::string link = has_scheme ? std::string(a) : "brisle://" + std::string(a);
  for (std::size_t i = 0; i < link.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(link[i]);
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    if (std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) return std::nullopt;
    if (c == '%' && (i + 2 >= link.size() || !std::isxdigit(static_cast<unsigned char>(link[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(link[i + 2]))))
      return std::nullopt;
  }
  return link;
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
            self->toast_failure(TL("Failed to open local terminal: ", "打开本地终端失败：") +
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
          self->toast_failure(TL("Connection failed: ", "连接失败：") + AppStore::describe(std::current_exception()));
        }
      }(this, host.id, in_split),
      "switcher: open host");
}

void SwitcherOpener::run_peer(PeerRequest request) {
  using Kind = PeerRequest::Kind;
  // Screen Sharing opens no pane: its tunnel is reported by a toast of its own.
  guard_->spawn(
      [](SwitcherOpener* self, PeerRequest r) -> awaitable<void> {
        AppStore& store = self->store_;
        auto& links = store.peer_links();
        const std::string prefix = r.kind == Kind::SshOverDevice ? TL("SSH P2P tunnel failed: ", "SSH P2P 隧道失败：")
                                   : r.kind == Kind::Direct      ? direct_failed()
                                                                 : quick_connect_failed();
        Placement where;
        try {
          where = co_await place(store, r.in_split);
          SessionInfo opened;
          switch (r.kind) {
            case Kind::SshOverDevice:
              opened = co_await links.quick_connect_brisle_ssh(r.target, true, std::move(r.passcode), r.ssh_user,
                                                               r.ssh_host, r.ssh_port, std::move(r.ssh_password),
                                                               where.in_new_tab, r.hub);
              break;
            case Kind::SavedThroughHub: {
              std::optional<SecretString> passcode = std::move(r.passcode);
              const auto& ref = r.saved_host ? r.saved_host->keychain_ref : std::nullopt;
              if (!passcode && ref && !ref->empty()) {
                std::optional<CredentialSecret> stored;
                try {
                  auto fetch = [ref = *ref](SecretStore& k) { return k.fetch_credential(ref); };
                  stored = co_await store.run_keyring(std::move(fetch));
                } catch (...) {
                  if (detail::is_aborted(std::current_exception())) throw;
                }
                if (stored) passcode = trimmed_secret(stored->brisle_passcode);
                if (stored && !passcode) passcode = trimmed_secret(stored->password);
              }
              opened = co_await links.quick_connect_brisle_pty(r.target, true, std::move(passcode), r.shell,
                                                               std::nullopt, where.in_new_tab, r.hub);
              break;
            }
            case Kind::Direct: {
              const auto link = direct_link(r.target);
              if (!link) {
                // Nothing is called: the one-time-code path could only fail with a misleading text.
                drop_empty_pane(store, where);
                self->toast_failure(direct_failed() + TL("the address \"", "地址「") + r.target +
                                    TL("\" holds characters a peer link cannot carry", "」含有链接无法携带的字符"));
                co_return;
              }
              ExternalLaunchRequest launch =
                  ExternalLaunchParser::parse_url(*link, ExternalLaunchOrigin::CliSocket, false);
              if (auto* spec = std::get_if<EphemeralBrisleLaunchSpec>(&launch.payload)) {
                if (r.passcode) spec->passcode = std::move(r.passcode);
                spec->preferred_shell = r.shell;
              }
              opened = co_await store.external_launch().execute_external_launch(std::move(launch), true,
                                                                                where.in_new_tab, false, std::nullopt);
              break;
            }
            case Kind::AdHoc:
              switch (r.mode) {
                case P2pActionMode::Pty:
                  opened = co_await links.quick_connect_brisle_pty(r.target, r.is_device_id, std::move(r.passcode),
                                                                   r.shell, r.save_as_name, where.in_new_tab, r.hub);
                  break;
                case P2pActionMode::Ssh:
                case P2pActionMode::Rdp:
                  if (r.save_as_name) {
                    try {  // the connection is made whether or not the device could be saved
                      (void)co_await links.save_brisle_device_host(*r.save_as_name, r.target, r.shell, r.hub,
                                                                   r.passcode);
                    } catch (...) {
                      if (detail::is_aborted(std::current_exception())) throw;
                    }
                  }
                  if (r.mode == P2pActionMode::Ssh)
                    opened = co_await links.quick_connect_brisle_ssh(
                        r.target, r.is_device_id, std::move(r.passcode), r.ssh_user, r.ssh_host, r.ssh_port,
                        std::move(r.ssh_password), where.in_new_tab, r.hub);
                  else
                    opened = co_await links.quick_connect_brisle_rdp(
                        r.target, r.is_device_id, std::move(r.passcode), r.rdp_user, r.rdp_domain,
                        std::move(r.rdp_password), r.rdp_host, r.rdp_port, where.in_new_tab, r.hub);
                  break;
                case P2pActionMode::Vnc: co_return;  // refused before submission
              }
              break;
          }
          if (opened.state == SessionState::Error && opened.error_message)
            self->toast_failure(prefix + *opened.error_message);
        } catch (...) {
          if (detail::is_aborted(std::current_exception())) throw;
          drop_empty_pane(store, where);
          self->toast(prefix + AppStore::describe(std::current_exception()));
        }
      }(this, std::move(request)),
      "switcher: peer target");
}

}  // namespace quarrin::app::switcher
