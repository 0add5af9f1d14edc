// The store built with every feature's module, and taken apart again: the one place that includes
// them all (the store's own code reaches the RDP and oversight modules through feature_modules.hpp).
#include "quarrin/app/store/app_store.hpp"

#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/launch/store_ops.hpp"
#include "quarrin/app/oversight/store_ops.hpp"
#include "quarrin/app/peer/peer_hub.hpp"
#include "quarrin/app/peer/peer_links.hpp"
#include "quarrin/app/peer/peer_tunnels.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/events.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/reverse_requests.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_split.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/sync/store_ops.hpp"

namespace quarrin::app {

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
  rdp_kind_ = rdp_sessions_.get();
  approval_requests_ = approvals_.get();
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

}  // namespace quarrin::app
