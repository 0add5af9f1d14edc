#include "quarrin/app/sidebar/host_actions.hpp"

#include <algorithm>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/filter.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/peer/peer_host_queries.hpp"
#include "quarrin/app/peer/peer_hub.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_split.hpp"

namespace quarrin::app::sidebar {

UpsertHostInput move_input(const HostItem& host, std::optional<std::string> folder_id) {
  UpsertHostInput in = protocol::upsert_input_of(host);
  in.folder_id = std::move(folder_id);
  apply_host_rules(in);
  return in;
}

UpsertHostInput duplicate_input(const HostItem& host) {
  UpsertHostInput in = protocol::upsert_input_of(host);
  in.id.reset();
  in.name = host.name + " Copy";
  in.keychain_ref.reset();
  in.mcp_enabled = false;
  in.mcp_policy_override.reset();
  if (is_rdp(host)) {
    in.auth_type = AuthType::Password;
    in.key_path.reset();
    in.crypto_profile = CryptoProfile::Modern;
  }
  return in;
}

UpsertHostInput mcp_flip_input(const HostItem& host) {
  UpsertHostInput in = protocol::upsert_input_of(host);
  in.mcp_enabled = !host.mcp_enabled;
  return in;
}

bool is_rdp_without_credential(const HostItem& host) noexcept {
  return is_rdp(host) && (!host.keychain_ref || host.keychain_ref->empty());
}

bool SidebarActions::has_any_brisle_host(const std::vector<HostItem>& hosts) noexcept {
  return std::any_of(hosts.begin(), hosts.end(),
                     [](const HostItem& h) { return is_brisle(h) || h.proxy_type == ProxyType::Brisle; });
}

SidebarActions::SidebarActions(AppStore& store, WorkspaceUIState& ui, LanguageStore& language, SidebarViewState& state)
    : store_(store),
      ui_(ui),
      language_(language),
      state_(state),
      guard_(std::make_unique<LifetimeGuard>(store.main().get_executor())) {}

SidebarActions::~SidebarActions() { guard_->close(); }

void SidebarActions::toast(const std::string& text, std::chrono::milliseconds duration) {
  ui_.toast_presenter().show(text, duration);
}

void SidebarActions::toast_failure(const std::string& text, std::chrono::milliseconds duration) {
  ui_.toast_presenter().show_failure(text, duration);
}

template <class Work>
void SidebarActions::run(Work work, const char* what) {
  // The count follows the task's end however it ends; a task destroyed unrun (the guard closed)
  // takes its count down with it.
  // (The count is shared: such a frame may be destroyed after this object.)
  struct Count {
    std::shared_ptr<int> n;
    explicit Count(std::shared_ptr<int> c) : n(std::move(c)) { ++*n; }
    Count(Count&& o) noexcept = default;
    ~Count() {
      if (n) --*n;
    }
  };
  auto task = [](Count count, Work w) -> awaitable<void> {
    (void)count;
    co_await w();
  };
  guard_->spawn(task(Count(running_), std::move(work)), what);
}

void SidebarActions::connect_host(const HostItem& host, std::optional<BrisleShellKind> preferred_shell) {
  if (is_rdp_without_credential(host)) {
    ui_.rdp_password_prompt_target.set(
        RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenNewTab{host, std::nullopt}});
    return;
  }
  OpenSessionRequest request;
  request.host_id = host.id;
  request.cols = kCols;
  request.rows = kRows;
  request.preferred_shell_override = preferred_shell;
  // A failed connect shows in its pane; the sidebar adds nothing.
  run(
      [this, request]() -> awaitable<void> {
        try {
          (void)co_await store_.opening().open_session(request);
        } catch (...) {
        }
      },
      "connect host");
}

void SidebarActions::open_host_in_split(const HostItem& host, SplitAxis axis) {
  if (is_rdp_without_credential(host)) {
    const auto tab = store_.active_tab();
    if (!tab)
      ui_.rdp_password_prompt_target.set(
          RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenNewTab{host, std::nullopt}});
    else
      ui_.rdp_password_prompt_target.set(
          RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenInSplit{host, tab->id, tab->active_pane_id, axis}});
    return;
  }
  run(
      [this, host_id = host.id, axis]() -> awaitable<void> {
        try {
          if (const auto tab = store_.active_tab()) {
            (void)co_await store_.splitting().split_pane(tab->id, tab->active_pane_id, axis, host_id, kCols, kRows);
          } else {
            OpenSessionRequest request;
            request.host_id = host_id;
            request.cols = kCols;
            request.rows = kRows;
            (void)co_await store_.opening().open_session(std::move(request));
          }
        } catch (...) {
        }
      },
      "open host in split");
}

void SidebarActions::open_local_terminal() {
  try {
    (void)store_.opening().open_local_session(true, std::nullopt, std::nullopt, kCols, kRows);
  } catch (...) {
    toast_failure(TL("Failed to open local terminal: ", "打开本地终端失败：") +
                  AppStore::describe(std::current_exception()));
  }
}

void SidebarActions::open_local_terminal_in_split(SplitAxis axis) {
  run(
      [this, axis]() -> awaitable<void> {
        try {
          if (const auto tab = store_.active_tab())
            (void)co_await store_.splitting().split_pane(tab->id, tab->active_pane_id, axis,
                                                         std::string(local_terminal::kHostId), kCols, kRows);
          else
            (void)store_.opening().open_local_session(true, std::nullopt, std::nullopt, kCols, kRows);
        } catch (...) {
          toast_failure(TL("Failed to open local split: ", "打开本地分屏失败：") +
                        AppStore::describe(std::current_exception()));
        }
      },
      "open local split");
}

void SidebarActions::open_host_remote_files(const HostItem& host) {
  run(
      [this, host_id = host.id]() -> awaitable<void> {
        try {
          (void)co_await store_.opening().open_host_files(host_id);
        } catch (...) {
          toast_failure(TL("Failed to open remote files: ", "打开远程文件失败：") +
                        AppStore::describe(std::current_exception()));
        }
      },
      "open remote files");
}

void SidebarActions::duplicate_host(const HostItem& host) {
  run(
      [this, input = duplicate_input(host)]() -> awaitable<void> {
        try {
          const HostItem saved = co_await store_.editing().upsert_host(input, std::nullopt);
          toast(TL("Duplicated host ", "已复制主机 ") + saved.name);
        } catch (...) {
          toast_failure(TL("Duplicate failed: ", "复制失败：") + AppStore::describe(std::current_exception()));
        }
      },
      "duplicate host");
}

void SidebarActions::toggle_host_mcp(const HostItem& host) {
  run(
      [this, input = mcp_flip_input(host), name = host.name]() -> awaitable<void> {
        try {
          (void)co_await store_.editing().upsert_host(input, std::nullopt);
          toast((input.mcp_enabled ? TL("MCP enabled for ", "已为以下主机启用 MCP：")
                                   : TL("MCP disabled for ", "已为以下主机停用 MCP：")) +
                name);
        } catch (...) {
          toast_failure(TL("Failed to update MCP flag: ", "更新 MCP 开关失败：") +
                        AppStore::describe(std::current_exception()));
        }
      },
      "toggle host MCP");
}

void SidebarActions::assign_host_to_folder(const std::string& host_id, std::optional<std::string> folder_id) {
  auto it = store_.hosts_by_id().find(host_id);
  if (it == store_.hosts_by_id().end()) return;
  if (it->second.folder_id == folder_id) return;
  run(
      [this, input = move_input(it->second, folder_id), folder_id]() -> awaitable<void> {
        try {
          (void)co_await store_.editing().upsert_host(input, std::nullopt);
          if (folder_id) state_.expanded_folders.modify([&](auto& open) { open.insert(*folder_id); });
        } catch (...) {
          toast_failure(TL("Move host failed: ", "移动主机失败：") + AppStore::describe(std::current_exception()));
        }
      },
      "move host");
}

bool SidebarActions::drop_strings(const std::vector<std::string>& strings, std::optional<std::string> folder_id) {
  if (strings.empty()) return false;
  assign_host_to_folder(strings.front(), std::move(folder_id));
  return true;
}

void SidebarActions::save_folder() {
  const auto mode = *state_.folder_dialog_mode;
  if (!mode) return;
  const std::string name = trimmed_filter(state_.folder_name_draft);
  if (name.empty()) return;
  state_.folder_dialog_mode.set(std::nullopt);
  run(
      [this, mode = *mode, name]() -> awaitable<void> {
        try {
          if (const auto* rename = std::get_if<FolderDialogMode::Rename>(&mode.value)) {
            (void)co_await store_.editing().update_folder(rename->folder.id, name, rename->folder.parent_id,
                                                          rename->folder.sort_order);
          } else {
            const auto parent = std::get<FolderDialogMode::Create>(mode.value).parent_id;
            const FolderItem made = co_await store_.editing().create_folder(name, parent, 0);
            state_.expanded_folders.modify([&](auto& open) {
              open.insert(made.id);
              if (parent) open.insert(*parent);
            });
          }
        } catch (...) {
          toast_failure(TL("Folder save failed: ", "保存文件夹失败：") + AppStore::describe(std::current_exception()));
        }
      },
      "save folder");
}

void SidebarActions::confirm_delete_host() {
  const auto pending = *state_.host_pending_delete;
  if (!pending) return;
  state_.host_pending_delete.set(std::nullopt);
  run(
      [this, host = *pending]() -> awaitable<void> {
        try {
          co_await store_.editing().delete_host(host.id);
          toast(TL("Deleted host ", "已删除主机 ") + host.name);
        } catch (...) {
          toast_failure(TL("Delete failed: ", "删除失败：") + AppStore::describe(std::current_exception()));
        }
      },
      "delete host");
}

void SidebarActions::confirm_delete_folder() {
  const auto pending = *state_.folder_pending_delete;
  if (!pending) return;
  state_.folder_pending_delete.set(std::nullopt);
  run(
      [this, folder = *pending]() -> awaitable<void> {
        try {
          co_await store_.editing().delete_folder(folder.id);
          toast(TL("Deleted folder ", "已删除文件夹 ") + folder.name);
        } catch (...) {
          toast_failure(TL("Delete folder failed: ", "删除文件夹失败：") +
                        AppStore::describe(std::current_exception()));
        }
      },
      "delete folder");
}

void SidebarActions::retry_core() {
  if (is_busy(*store_.connection_status)) return;
  // Connected, the retry is the keyring's: it asks for the MCP token again.
  if (store_.connection_status->is_connected() && store_.connection().keyring_problem->has_value()) {
    store_.connection().retry_keyring();
    return;
  }
  run(
      [this]() -> awaitable<void> {
        try {
          co_await store_.connection().bootstrap(std::chrono::seconds(5));
          toast(TL("Connected to quarrin-core", "已连接到 quarrin-core"));
        } catch (...) {
          toast_failure(TL("Retry failed: ", "重试失败：") + AppStore::describe(std::current_exception()));
        }
      },
      "retry core");
}

void SidebarActions::copy_host_address(const HostItem& host) { copy_text(sidebar::copy_host_address(host)); }

void SidebarActions::copy_text(const std::string& text) {
  if (set_clipboard) set_clipboard(text);
  toast(TL("Copied ", "已复制 ") + text);
}

void SidebarActions::open_in_brisle_app(const HostItem& host, peer::BrisleHandoffMode mode) {
  const auto url = store_.peer_links().build_brisle_handoff_url(host, mode, std::nullopt);
  if (!url) {
    toast(TL("No valid Brisle link available for ", "没有可用的 Brisle 链接：") + host.name);
    return;
  }
  if (!store_.peer_links().open_handoff_url(*url)) toast_failure(PeerLinks::handoff_failure_text());
}

void SidebarActions::probe_brisle_host(const HostItem& host) {
  toast(TL("Probing Brisle connection to ", "正在探测 Brisle 连接：") + host.name + "...", std::chrono::seconds(2));
  run(
      [this, host_id = host.id, name = host.name]() -> awaitable<void> {
        try {
          const auto result = co_await app::probe_brisle_host(store_, host_id, std::nullopt, std::nullopt);
          toast(probe_reachable_text(result, name), std::chrono::milliseconds(4500));
        } catch (...) {
          toast_failure(
              TL("Probe failed (", "探测失败 (") + name + "): " + AppStore::describe(std::current_exception()),
              std::chrono::seconds(5));
        }
      },
      "probe peer host");
}

void SidebarActions::disconnect_brisle_pool(const std::string& pool_key, const HostItem& host) {
  if (pool_key.empty()) return;  // an empty key would drop every pooled link
  run(
      [this, pool_key, name = host.name]() -> awaitable<void> {
        try {
          co_await store_.peer_hub().disconnect_brisle_pool(pool_key);
          toast(TL("Disconnected P2P tunnel for ", "已断开 P2P 隧道：") + name);
        } catch (...) {
          toast_failure(TL("Failed to disconnect P2P tunnel: ", "断开 P2P 隧道失败：") +
                        AppStore::describe(std::current_exception()));
        }
      },
      "disconnect peer link");
}

void SidebarActions::update_host_sorvane_node(const HostItem& host, std::optional<std::string> hub_node_id) {
  run(
      [this, host, hub_node_id]() -> awaitable<void> {
        try {
          (void)co_await store_.peer_links().update_host_sorvane_node(host, hub_node_id);
          // Named after the nodes as they are now: one removed meanwhile is named by its id.
          const std::string name = hub_node_choice_name(hub_node_id, peer::custom_nodes(*store_.brisle_p2p_status));
          toast(TL("Updated Sorvane for ", "已更新 Sorvane：") + host.name + ": " + name);
        } catch (...) {
          toast_failure(TL("Failed to update Sorvane node: ", "更新 Sorvane 节点失败：") +
                        AppStore::describe(std::current_exception()));
        }
      },
      "update hub node");
}

void SidebarActions::open_brisle_terminal_for_proxy_host(const HostItem& host) {
  run(
      [this, host]() -> awaitable<void> {
        try {
          (void)co_await store_.peer_links().open_brisle_terminal_for_proxy_host(host, std::nullopt, true);
        } catch (...) {
          toast_failure(TL("Failed to open Brisle terminal: ", "打开 Brisle 终端失败：") +
                        AppStore::describe(std::current_exception()));
        }
      },
      "open peer terminal");
}

void SidebarActions::perform(HostMenuAction action, const HostItem& host) {
  HostMenuEntry entry;
  entry.action = action;
  perform(entry, host);
}

void SidebarActions::perform(const HostMenuEntry& entry, const HostItem& host) {
  using Mode = BrisleTunnelSheetTarget::Mode;
  auto via_bastion = [&](HostProtocol protocol) {
    ui_.host_editor_target.set(
        HostEditorMode{HostEditorMode::CreateViaBrisleBastion{host.id, protocol, host.folder_id}});
  };
  switch (entry.action) {
    case HostMenuAction::Separator:
    case HostMenuAction::Submenu: break;
    case HostMenuAction::Connect: connect_host(host, entry.shell); break;
    case HostMenuAction::SplitRight: open_host_in_split(host, SplitAxis::Horizontal); break;
    case HostMenuAction::SplitDown: open_host_in_split(host, SplitAxis::Vertical); break;
    case HostMenuAction::PortForwards: ui_.set_port_forward_drawer_presented(true, host.id); break;
    case HostMenuAction::EditHost: ui_.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{host}}); break;
    case HostMenuAction::Duplicate: duplicate_host(host); break;
    case HostMenuAction::CopyAddress: copy_host_address(host); break;
    case HostMenuAction::ToggleMcp: toggle_host_mcp(host); break;
    case HostMenuAction::Delete: state_.host_pending_delete.set(host); break;
    case HostMenuAction::OpenRemoteFiles: open_host_remote_files(host); break;
    case HostMenuAction::TunnelSsh: state_.brisle_tunnel_target.set(BrisleTunnelSheetTarget{host, Mode::Ssh}); break;
    case HostMenuAction::TunnelVnc: state_.brisle_tunnel_target.set(BrisleTunnelSheetTarget{host, Mode::Vnc}); break;
    case HostMenuAction::TunnelRdp: state_.brisle_tunnel_target.set(BrisleTunnelSheetTarget{host, Mode::Rdp}); break;
    case HostMenuAction::OpenInBrisleApp: open_in_brisle_app(host, entry.handoff); break;
    case HostMenuAction::ConnectChild:
      if (entry.child) connect_host(*entry.child);
      break;
    case HostMenuAction::NewLanSshViaBastion: via_bastion(HostProtocol::Ssh); break;
    case HostMenuAction::NewLanRdpViaBastion: via_bastion(HostProtocol::Rdp); break;
    case HostMenuAction::Probe: probe_brisle_host(host); break;
    case HostMenuAction::SetHubNode: update_host_sorvane_node(host, entry.argument); break;
    case HostMenuAction::ManageHubNodes: ui_.is_brisle_settings_presented.set(true); break;
    case HostMenuAction::DisconnectPool: disconnect_brisle_pool(entry.argument.value_or(""), host); break;
    case HostMenuAction::CopyText: copy_text(entry.argument.value_or("")); break;
    case HostMenuAction::OpenPeerTerminal: open_brisle_terminal_for_proxy_host(host); break;
  }
}

void SidebarActions::refresh_peer_status_if_needed() {
  if (!store_.connection_status->is_connected() || !has_any_brisle_host(*store_.hosts)) return;
  run([this]() -> awaitable<void> { co_await store_.assets().refresh_brisle_p2p_status(false); }, "peer status");
}

}  // namespace quarrin::app::sidebar
