// The store's state core: construction, the derived members and the helpers its modules share.
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/support/language.hpp"

#include <algorithm>

#include "quarrin/app/oversight/store_ops.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/events.hpp"
#include "quarrin/app/launch/store_ops.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/reverse_requests.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/sync/store_ops.hpp"
#include "quarrin/app/peer/peer_hub.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/peer/peer_tunnels.hpp"

namespace quarrin::app {

// ---- side tables ----

void SessionSideTables::move_session(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  auto move_entry = [&](auto& table) {
    auto node = table.extract(from);
    if (node.empty()) return;
    node.key() = to;
    table.insert_or_assign(to, std::move(node.mapped()));
  };
  move_entry(ephemeral_ssh_specs);
  move_entry(ephemeral_brisle_specs);
  move_entry(ephemeral_rdp_specs);
  move_entry(ephemeral_credentials);
  move_entry(ephemeral_gateway_tokens);
  move_entry(promoted_session_hosts);
  if (held_exited_local_sessions.erase(from)) held_exited_local_sessions.insert(to);
}

void SessionSideTables::drop_session(std::uint32_t id) {
  ephemeral_ssh_specs.erase(id);
  ephemeral_brisle_specs.erase(id);
  ephemeral_rdp_specs.erase(id);
  ephemeral_credentials.erase(id);
  ephemeral_gateway_tokens.erase(id);
  promoted_session_hosts.erase(id);
  held_exited_local_sessions.erase(id);
}

void SessionSideTables::retain_sessions(const std::function<bool(std::uint32_t)>& live,
                                        const std::function<bool(const std::string&)>& host_in_use) {
  auto keyed = [&](auto& table) { std::erase_if(table, [&](const auto& e) { return !live(e.first); }); };
  keyed(ephemeral_ssh_specs);
  keyed(ephemeral_brisle_specs);
  keyed(ephemeral_rdp_specs);
  keyed(ephemeral_credentials);
  keyed(ephemeral_gateway_tokens);
  keyed(promoted_session_hosts);
  std::erase_if(held_exited_local_sessions, [&](std::uint32_t id) { return !live(id); });
  std::erase_if(ephemeral_rdp_hosts_by_id, [&](const auto& e) { return !host_in_use(e.first); });
}

void SessionSideTables::clear() {
  ephemeral_ssh_specs.clear();
  ephemeral_brisle_specs.clear();
  ephemeral_rdp_specs.clear();
  ephemeral_credentials.clear();
  ephemeral_gateway_tokens.clear();
  ephemeral_rdp_hosts_by_id.clear();
  promoted_session_hosts.clear();
  held_exited_local_sessions.clear();
}

// ---- construction ----

namespace {

StoreServices completed(StoreServices s) {
  if (!s.main) s.main = MainContext::current();
  if (!s.main) throw std::logic_error("AppStore: no MainContext");
  if (!s.background) throw std::logic_error("AppStore: no background runtime");
  if (!s.keyring) throw std::logic_error("AppStore: no keyring store");
  if (!s.confirmer) s.confirmer = std::make_shared<PamAuthenticator>(nullptr);
  if (!s.local_pty) s.local_pty = std::make_shared<LocalPtyManager>();
  if (!s.rdp) s.rdp = std::make_shared<NoRdpSessionManager>(s.rdp_metrics);
  if (!s.rdp_metrics) s.rdp_metrics = s.rdp->metrics_store();
  if (!s.classifier) s.classifier = std::make_shared<peer::BrisleTargetClassifier>();
  return s;
}

}  // namespace

AppStore::AppStore(StoreServices services, std::shared_ptr<UnixSocketClient> client,
                   std::shared_ptr<CoreDaemonManager> daemon_manager)
    : AppStore(std::move(services), client, client, std::move(daemon_manager), false) {}

AppStore::AppStore(StoreServices services, std::shared_ptr<CoreRPCTransport> embedded,
                   std::optional<std::filesystem::path> data_directory)
    : AppStore(completed(std::move(services)), embedded, std::dynamic_pointer_cast<UnixSocketClient>(embedded), nullptr,
               true) {
  if (!client_) client_ = std::make_shared<UnixSocketClient>(background_->executor());
  daemon_manager_ = std::make_shared<CoreDaemonManager>(*background_, std::move(data_directory));
}

AppStore::AppStore(StoreServices services, std::shared_ptr<CoreRPCTransport> transport,
                   std::shared_ptr<UnixSocketClient> client, std::shared_ptr<CoreDaemonManager> daemon_manager,
                   bool embedded)
    : main_((services = completed(std::move(services))).main),
      background_(services.background),
      transport_(std::move(transport)),
      client_(std::move(client)),
      daemon_manager_(std::move(daemon_manager)),
      keyring_(std::move(services.keyring)),
      confirmer_(std::move(services.confirmer)),
      local_pty_(std::move(services.local_pty)),
      rdp_(std::move(services.rdp)),
      rdp_metrics_(std::move(services.rdp_metrics)),
      classifier_(std::move(services.classifier)),
      router_(std::make_shared<PtyOutputRouter>()),
      embedded_(embedded),
      guard_(main_->get_executor()) {
  if (!transport_) throw std::logic_error("AppStore: no transport");
  hosts.set_after_store([this](const std::vector<HostItem>& list) {
    std::map<std::string, HostItem> index;
    for (const auto& h : list) index.insert_or_assign(h.id, h);  // a later duplicate wins
    hosts_by_id_ = std::move(index);
  });
  pending_command_approvals.set_after_store([this](const auto&) { sync_approval_badge_count(); });
  pending_diff_approvals.set_after_store([this](const auto&) { sync_approval_badge_count(); });
  sessions.set_after_store([this](const auto& map) { note_session_appearances(map); });

  connection_ = std::make_unique<StoreConnection>(*this);
  assets_ = std::make_unique<StoreAssets>(*this);
  session_sync_ = std::make_unique<SessionSync>(*this);
  events_ = std::make_unique<StoreEvents>(*this);
  reverse_ = std::make_unique<ReverseRequests>(*this);
  approvals_ = std::make_unique<Approvals>(*this);
  live_ = std::make_unique<LiveSessionOps>(*this);
  opening_ = std::make_unique<SessionOpener>(*this);
  closing_ = std::make_unique<SessionCloser>(*this);
  tab_strip_ = std::make_unique<TabStrip>(*this);
  reconnect_ = std::make_unique<SessionReconnect>(*this);
  splitting_ = std::make_unique<SessionSplitter>(*this);
  editing_ = std::make_unique<AssetEditor>(*this);
  forwards_ = std::make_unique<PortForwardOps>(*this);
  sync_bridge_ = std::make_unique<SyncBridge>(*this);
  promotion_ = std::make_unique<Promotion>(*this);
  rdp_sessions_ = std::make_unique<RdpSessions>(*this);
  external_launch_ = std::make_unique<ExternalLaunchExecution>(*this);
  peer_hub_ = std::make_unique<PeerHub>(*this);
  peer_links_ = std::make_unique<PeerLinks>(*this);
  peer_tunnels_ = std::make_unique<PeerTunnels>(*this);
  connection_->wire_client_callbacks();
  rdp_sessions_->wire_rdp_manager_callbacks(daemon_manager_.get());
}

AppStore::~AppStore() {
  // No status refresh resumes into a store being taken apart; hub keys are never held here.
  assets_->cancel_brisle_p2p_refresh();
  guard_.close();
  rdp_sessions_->unwire_rdp_manager_callbacks();
  // The transport may outlive the store: nothing it delivers from now on reaches it.
  transport_->set_on_event(nullptr);
  transport_->set_on_disconnect(nullptr);
  transport_->set_on_reverse_request(nullptr);
  for (auto& [id, wait] : internals_.command_approvals) wait.confirmation.request_stop();
  for (auto& [id, wait] : internals_.diff_approvals) wait.confirmation.request_stop();
}

// ---- derived ----

std::optional<TerminalTab> AppStore::active_tab() const {
  const auto& list = tabs.get();
  if (!active_tab_id.get()) {
    if (list.empty()) return std::nullopt;
    return list.front();
  }
  for (const auto& t : list) {
    if (t.id == *active_tab_id.get()) return t;
  }
  return std::nullopt;
}

std::optional<HostItem> AppStore::resolved_host(std::string_view host_id) const {
  const std::string key(host_id);
  if (auto it = hosts_by_id_.find(key); it != hosts_by_id_.end()) return it->second;
  const auto& mem = internals_.side.ephemeral_rdp_hosts_by_id;
  if (auto it = mem.find(key); it != mem.end()) return it->second;
  return std::nullopt;
}

bool AppStore::is_ephemeral_host_id(std::string_view host_id) noexcept {
  return protocol::is_ephemeral_host_id(host_id);
}

BrisleP2pStatus AppStore::initial_brisle_p2p_status() {
  BrisleP2pStatus s;
  s.configured = true;
  s.hub_mode = protocol::SorvaneMode::BuiltIn;
  return s;
}

void AppStore::sync_approval_badge_count() {
  approval_badge_store.update(
      static_cast<std::int64_t>(pending_command_approvals->size() + pending_diff_approvals->size()));
}

void AppStore::note_session_appearances(const std::map<std::uint32_t, SessionInfo>& map) {
  auto& seen = internals_.session_seen_at;
  std::erase_if(seen, [&](const auto& e) { return !map.contains(e.first); });
  for (const auto& [id, info] : map) {
    auto it = seen.find(id);
    if (it == seen.end() || it->second.first != info.session_uuid)
      seen.insert_or_assign(id, std::make_pair(info.session_uuid, ++internals_.session_epoch));
  }
}

// ---- calls and error text ----

boost::asio::awaitable<JsonValue> AppStore::rpc_call_raw(std::string method, std::optional<JsonValue> params,
                                                         std::chrono::milliseconds timeout) {
  if (params && params->is_null()) params.reset();
  co_return co_await transport_->call_raw(std::move(method), std::move(params), timeout);
}

AppStore::ErrorText AppStore::extract_error_code_and_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RdpSessionError& e) {
    return {std::string(e.code()), e.what()};
  } catch (const RpcCallError& e) {
    const RpcError& rpc = e.error();
    if (rpc.data) {
      if (const JsonValue* code = member(*rpc.data, "error_code")) {
        if (const std::string* text = string_value(*code)) return {*text, rpc.message};
      }
    }
    return {"RPC_" + std::to_string(rpc.code), rpc.message};
  } catch (const UnixSocketError& e) {
    using K = UnixSocketError::Kind;
    switch (e.kind()) {
      case K::ConnectFailed:
      case K::NotConnected:
      case K::Disconnected: return {"CORE_OFFLINE", e.what()};
      case K::Timeout: return {"RPC_TIMEOUT", e.what()};
      default: return {"CORE_ERROR", e.what()};
    }
  } catch (const std::exception& e) {
    return {"CORE_OFFLINE", e.what()};
  } catch (...) {
    return {"CORE_OFFLINE", TL("unknown error", "未知错误")};
  }
}

std::string AppStore::describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return TL("unknown error", "未知错误");
  }
}

}  // namespace quarrin::app
