// Opening, listing, closing and probing RDP loopback tunnels.
#include <sys/socket.h>

#include <cctype>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/proxy.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"
#include "rdp/core.hpp"
#include "ssh_fail.hpp"

namespace quarrin::ssh::tunnels {

const std::shared_ptr<spdlog::logger>& rdp_log() {
  static const auto l = log::get("quarrin_ssh::rdp_tunnel");
  return l;
}

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using protocol::HostProtocol;
using protocol::ProxyType;

// How long a cancelled accept loop may take to end by itself before shutdown_tunnel has it
// aborted.
constexpr auto kRdpAcceptStopWait = std::chrono::milliseconds(200);
// Upper bound on the goodbye to a whole chain, so a dead hop cannot hold up a close for longer.
constexpr auto kRdpDisconnectLimit = std::chrono::milliseconds(500);

using detail::fail;

// One channel to the target through the last hop before the client is told to connect, as the
// peer route's preflight does: a port that refuses fails the open with its own code instead of
// every connection the client then makes failing with a bare transport error. The server's text
// when it refused; none when the channel opened, or failed for another reason (the accept loop
// reports those per connection, as before).
rt::awaitable<std::optional<std::string>> bastion_target_refused(std::shared_ptr<HopConnection> bastion,
                                                                 std::string host, std::uint16_t port,
                                                                 std::chrono::milliseconds limit) {
  // The channel needs a local socket to pump into, so it gets one end of a throwaway pair. If no
  // pair can be made, the check is skipped and the open carries on.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) co_return std::nullopt;
  // Nothing reads or writes this end, but it has to stay open while the channel is being opened;
  // leaving the coroutine by whatever path closes it.
  OwnedFd ours(fds[0]);
  OwnedFd theirs(fds[1]);
  // Named first: GCC 12 destroys a temporary argument of a coroutine inside co_await twice.
  std::string originator(kConnectHostLoopback);
  ChannelPumpOptions options;
  auto opening = open_direct_channel(std::move(bastion), std::move(host), port, std::move(originator), 0,
                                     std::move(theirs), std::move(options), nullptr);
  std::optional<ChannelOpened> opened;
  try {
    // Running out of time gives an empty result, which counts as "not refused", just like an
    // SshException: this check may fail an open solely on a clear refusal.
    opened = co_await rt::timeout(limit, std::move(opening));
  } catch (const SshException&) {
    co_return std::nullopt;
  }
  if (!opened) co_return std::nullopt;
  // A relay means the target accepted. The probe channel is stopped at once, since it carries no
  // client.
  if (opened->relay) {
    opened->relay.stop();
    co_return std::nullopt;
  }
  if (opened->transport_failure) co_return std::nullopt;
  // The lower-case copy is for matching alone. "Connect failed: Connection refused" matches on
  // "refused" and goes back to the caller in its original case.
  std::string lower = opened->error;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // OpenSSH answers a refused connect with reason 2 (connect failed) and the system's text.
  if (lower.find("refused") == std::string::npos && lower.find("error (2)") == std::string::npos)
    co_return std::nullopt;
  co_return opened->error;
}

// Anything that is neither Rdp nor Brisle is named "ssh", so a new protocol needs a branch of its
// own here.
std::string_view protocol_name(HostProtocol p) {
  return p == HostProtocol::Rdp ? "rdp" : p == HostProtocol::Brisle ? "brisle" : "ssh";
}

// Indexes by the enumerator's numeric value with no bounds check: the names must stay in the order
// of ProxyType, and a new enumerator needs a name here.
std::string_view proxy_name(ProxyType t) {
  constexpr std::string_view names[] = {"none", "socks5", "http", "tovan", "brisle"};
  return names[static_cast<int>(t)];
}

// A listener on 127.0.0.1 with a port of the system's choosing; throws the I/O error.
tcp::acceptor bind_loopback(const rt::any_executor& ex) {
  // Each step runs only if the ones before it succeeded, so ec ends up holding the first failure.
  // Port 0 asks the system for a free port; callers read the real one from local_endpoint() before
  // they publish the entry.
  tcp::acceptor a(ex);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(SshError::io(std::error_code(ec.value(), std::system_category())));
  return a;
}

}  // namespace

// --- Entries -------------------------------------------------------------------------------------------

RdpTunnelEntry::~RdpTunnelEntry() {
  // Covers an entry dropped without a full shutdown. A destructor cannot co_await, so it cancels
  // and aborts but says no goodbye to the hops; shutdown_tunnel and finalize_self_exit do that.
  cancel.cancel();
  accept_task_.abort();
  monitor_task_.abort();
}

protocol::RdpTunnelInfo RdpTunnelEntry::snapshot() const {
  // The text fields and ports are read without a lock because open_tunnel sets them before it
  // inserts the entry and nothing here changes them later. The counters are loaded one by one, so
  // a snapshot under traffic may mix values from slightly different moments.
  protocol::RdpTunnelInfo i;
  i.tunnel_id = tunnel_id;
  i.host_id = host_id;
  i.direct = false;
  i.connect_host = std::string(kConnectHostLoopback);
  i.connect_port = connect_port;
  i.target_host = target_host;
  i.target_port = target_port;
  i.tunnel_target_kind = tunnel_target_kind;
  i.route_summary = route_summary;
  i.active_connections = active_connections.load(std::memory_order_acquire);
  i.bytes_tx = bytes->tx.load();
  i.bytes_rx = bytes->rx.load();
  return i;
}

std::optional<EstablishedConnection> RdpTunnelEntry::take_ssh_handles() {
  std::lock_guard lock(handles_mu_);
  // The exchange matters: a plain move would leave the optional engaged with a moved-from value,
  // and a second caller would try to disconnect it.
  return std::exchange(ssh_handles_, std::nullopt);
}

std::shared_ptr<HopConnection> RdpTunnelEntry::bastion() const {
  std::lock_guard lock(handles_mu_);
  // Null for peer and proxy tunnels, and for a bastion tunnel once its handles were taken;
  // probe_all skips the tunnel in these cases.
  return ssh_handles_ ? ssh_handles_->target : nullptr;
}

void RdpTunnelEntry::set_ssh_handles(EstablishedConnection handles) {
  std::lock_guard lock(handles_mu_);
  ssh_handles_.emplace(std::move(handles));
}

void RdpTunnelEntry::set_monitor_task(rt::JoinHandle<void> task) {
  std::lock_guard lock(monitor_mu_);
  // The check has to be made under the mutex. Teardown cancels first and takes the handle
  // afterwards, so either this sees the cancellation or the later take finds the stored handle; no
  // order leaves a monitor running unowned.
  if (cancel.is_cancelled()) {
    task.abort();
    return;
  }
  monitor_task_ = std::move(task);
}

rt::JoinHandle<void> RdpTunnelEntry::take_monitor_task() {
  std::lock_guard lock(monitor_mu_);
  return std::move(monitor_task_);
}

bool RdpTunnelEntry::store_accept_task(rt::JoinHandle<void>& task) {
  std::lock_guard lock(accept_mu_);
  // Same protocol as set_monitor_task. On false the handle is not moved from, so install can still
  // join the aborted loop.
  if (cancel.is_cancelled()) {
    task.abort();
    return false;
  }
  accept_task_ = std::move(task);
  return true;
}

rt::JoinHandle<void> RdpTunnelEntry::take_accept_task() {
  std::lock_guard lock(accept_mu_);
  return std::move(accept_task_);
}

// --- Teardown --------------------------------------------------------------------------------------------

rt::awaitable<void> disconnect_ssh_handles(EstablishedConnection handles, std::string reason) {
  // The handles are a by-value parameter and so live in this coroutine's frame until the goodbye
  // has finished or timed out. The result is dropped because teardown goes on the same way in both
  // cases.
  auto goodbye = disconnect_hops(handles.target, handles.jump_connections, std::move(reason));
  (void)co_await rt::timeout(kRdpDisconnectLimit, std::move(goodbye));
}

rt::awaitable<void> shutdown_tunnel(std::shared_ptr<RdpTunnelEntry> entry) {
  // Expects an entry already out of the map. Cancelling comes before any handle is taken, which is
  // what the two store methods rely on.
  entry->cancel.cancel();
  rt::JoinHandle<void> accept = entry->take_accept_task();
  // Waits for the loop before the chain is disconnected, so it gets its chance to stop while the
  // hops are still up. The handle is empty if install has not stored it yet; install then sees the
  // cancellation and joins the loop itself.
  if (accept.valid()) (void)co_await accept.join_for(kRdpAcceptStopWait);
  // Peer and proxy tunnels have no monitor, so this abort is also called on an empty handle.
  entry->take_monitor_task().abort();
  if (auto handles = entry->take_ssh_handles())
    co_await disconnect_ssh_handles(std::move(*handles), "RDP tunnel closed");
}

rt::awaitable<void> finalize_self_exit(std::weak_ptr<RdpCore> weak, std::shared_ptr<RdpTunnelEntry> entry) {
  entry->cancel.cancel();
  auto core = weak.lock();
  // If the entry is no longer in the map, someone else removed it and owns the rest of the
  // teardown. The accept handle is left alone, because the loop itself may be running this and
  // would wait for its own end.
  if (!core || !core->remove_if_same(entry)) co_return;
  // Drops the strong reference before the goodbye, so that up to 500 ms of waiting does not keep
  // the core alive.
  core.reset();
  entry->take_monitor_task().abort();
  if (auto handles = entry->take_ssh_handles())
    co_await disconnect_ssh_handles(std::move(*handles), "RDP tunnel idle or disconnected");
}

std::string build_bastion_route_summary(const std::vector<protocol::Host>& jumps, const std::string& target_label) {
  std::vector<std::string> parts;
  // Just the first jump's proxy is shown, as the one between this machine and the chain. The
  // address is redacted because the summary goes into tunnel listings and the log.
  if (!jumps.empty() && jumps.front().proxy_type != ProxyType::None) {
    const auto& first = jumps.front();
    std::string address = first.proxy_addr.value_or("");
    if (first.proxy_type == ProxyType::Tovan && text::is_blank(address)) address = std::string(kTovanDefaultProxy);
    parts.push_back(wire::format_proxy_hop(first.proxy_type, redact_proxy_addr(address)));
  }
  for (const auto& h : jumps) parts.push_back(h.name);
  parts.push_back(target_label);
  std::string out = "via ";
  // Jumps "edge" and "core" without a proxy and the label "pc:3389" give "via edge -> core ->
  // pc:3389".
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " -> " : "") + parts[i];
  return out;
}

// --- The manager -----------------------------------------------------------------------------------------

void RdpCore::insert(std::shared_ptr<RdpTunnelEntry> entry) {
  std::lock_guard lock(mu_);
  // std::move is merely a cast here; the pointer is moved inside the assignment, after the key has
  // been read through it.
  tunnels_[entry->tunnel_id] = std::move(entry);
}

void RdpCore::retire_locked(std::shared_ptr<RdpTunnelEntry> entry) {
  // Pruning happens only when another tunnel is retired, so ended entries can linger until then.
  // The new entry is added after the sweep and is kept even if its task set is empty at this
  // moment.
  std::erase_if(retired_, [](const auto& e) { return e->tasks.empty(); });
  retired_.push_back(std::move(entry));
}

bool RdpCore::remove_if_same(const std::shared_ptr<RdpTunnelEntry>& entry) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(entry->tunnel_id);
  // Compares the pointers and not just the id. One caller at most gets true for an entry, and that
  // caller must finish the teardown.
  if (it == tunnels_.end() || it->second != entry) return false;
  tunnels_.erase(it);
  retire_locked(entry);
  return true;
}

std::shared_ptr<RdpTunnelEntry> RdpCore::remove(const std::string& tunnel_id) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(tunnel_id);
  if (it == tunnels_.end()) return nullptr;
  auto e = std::move(it->second);
  tunnels_.erase(it);
  retire_locked(e);
  return e;
}

std::vector<protocol::RdpTunnelInfo> RdpCore::list_tunnels() const {
  // The entries are copied under the lock and snapshotted outside it, which keeps mu_ held
  // briefly; a tunnel closed in between may still be listed. The map has no useful order, hence
  // the sort by id.
  std::vector<std::shared_ptr<RdpTunnelEntry>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : tunnels_) entries.push_back(e);
  }
  std::vector<protocol::RdpTunnelInfo> out;
  for (const auto& e : entries) out.push_back(e->snapshot());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.tunnel_id < b.tunnel_id; });
  return out;
}

rt::awaitable<protocol::RdpTunnelInfo> RdpCore::install(std::shared_ptr<RdpTunnelEntry> entry,
                                                        rt::JoinHandle<void> accept, std::string_view closed_text,
                                                        std::string_view opened_text) {
  // The entry has been in the map since before the loop was spawned, so a close may already have
  // run in full. In that case the caller gets a cancelled error instead of the port of a dead
  // tunnel.
  if (!entry->store_accept_task(accept)) {
    // A close, the monitor or a probe came first: the loop goes, and what it leaves with it.
    (void)co_await accept.join();
    co_await finalize_self_exit(weak_from_this(), entry);
    fail(SshError::cancelled(std::string(closed_text)));
  }
  auto info = entry->snapshot();
  rdp_log()->info("{} tunnel_id={} host_id={} connect_port={} target_kind={} route={}", opened_text, info.tunnel_id,
                  info.host_id, info.connect_port, info.tunnel_target_kind, info.route_summary);
  co_return info;
}

rt::awaitable<protocol::RdpTunnelInfo> RdpCore::open_tunnel(std::vector<protocol::Host> chain) {
  // The chain lists the jump hosts in order and the RDP target last. Protocols, endpoint and
  // gateway settings are checked before anything is connected or bound, so these errors leave
  // nothing to undo.
  if (chain.empty()) fail(SshError::invalid_config("RDP jump chain must contain a target host"));
  const protocol::Host target = chain.back();
  if (target.protocol != HostProtocol::Rdp) {
    fail(SshError::invalid_config(fmt::format("target host '{}' ({}) uses protocol '{}'; expected 'rdp'", target.name,
                                              target.id, protocol_name(target.protocol))));
  }
  auto endpoint = wire::validate_target_endpoint(target.hostname, target.port);
  if (!wire::target_ok(endpoint)) fail(SshError::invalid_config(std::get<1>(endpoint)));
  const std::string target_host = std::get<0>(endpoint);
  auto gateway = wire::extract_rd_gateway(target.extra);
  // The string alternative is the reason the gateway settings were rejected; the other holds the
  // gateway, or nothing when none is configured.
  if (auto* why = std::get_if<std::string>(&gateway)) fail(SshError::invalid_config(*why));
  const std::optional<wire::GatewayTarget> gw = std::get<0>(gateway);
  // Everything but the target. A chain of one host gives no jumps and leads to the direct, peer or
  // proxy route.
  std::vector<protocol::Host> jumps(chain.begin(), chain.end() - 1);
  for (const auto& j : jumps) {
    if (j.protocol == HostProtocol::Ssh) continue;
    fail(SshError::invalid_config(
        fmt::format("intermediate jump host '{}' ({}) uses protocol '{}'; only SSH hosts can be jump hosts", j.name,
                    j.id, protocol_name(j.protocol))));
  }

  // With no jump and no proxy the client can connect by itself. No entry is created, so a
  // "direct-" id never shows up in list_tunnels, and close_tunnel returns false for it.
  if (jumps.empty() && target.proxy_type == ProxyType::None) {
    protocol::RdpTunnelInfo direct;
    direct.tunnel_id = "direct-" + uuid_v4();
    direct.host_id = target.id;
    direct.direct = true;
    direct.connect_host = target_host;
    direct.connect_port = target.port;
    direct.target_host = target_host;
    direct.target_port = target.port;
    direct.tunnel_target_kind = "rdp";
    direct.route_summary = "Direct";
    co_return direct;
  }

  auto entry = std::make_shared<RdpTunnelEntry>(ex);
  entry->host_id = target.id;
  for (const auto& h : chain) entry->route_host_ids.push_back(h.id);
  std::string label;
  // With an RD Gateway the tunnel ends at the gateway instead of the RDP host, and the refusal
  // check, the label and the accept loop follow that address.
  if (gw) {
    entry->target_host = gw->host;
    entry->target_port = gw->port;
    entry->tunnel_target_kind = "gateway";
    label = "RD Gateway " + wire::format_target_addr(gw->host, gw->port);
  } else {
    entry->target_host = target_host;
    entry->target_port = target.port;
    entry->tunnel_target_kind = "rdp";
    label = wire::format_target_addr(target_host, target.port);
  }

  if (!jumps.empty()) {
    // Jump hosts take precedence over the target's own proxy, which is reported in the log and
    // otherwise unused.
    if (target.proxy_type != ProxyType::None) {
      rdp_log()->warn(
          "ignoring RDP target proxy settings because routing uses the SSH bastion chain host_id={} host_name={} "
          "proxy_type={} bastion_count={}",
          target.id, target.name, proxy_name(target.proxy_type), jumps.size());
    }
    ConnectOptions options = ConnectOptions::from_timeout(config.connect_timeout);
    options.stream_connector = connector;
    // From here until the entry owns the handles, the failures handled below say goodbye to the
    // chain before they throw.
    EstablishedConnection handles =
        co_await connect_jump_chain_with_options(jumps, std::move(options), credentials, verifier, 0);
    if (auto refused = co_await bastion_target_refused(handles.target, entry->target_host, entry->target_port,
                                                       config.channel_open_timeout)) {
      co_await disconnect_ssh_handles(std::move(handles), "RDP target port refused");
      fail(SshError::rdp_port_refused(label + ": " + *refused));
    }
    tcp::acceptor listener(ex);
    // The failure is carried out of the catch block because co_await is not allowed inside a
    // handler, and the chain has to be disconnected before the error is thrown.
    std::optional<SshError> bind_failure;
    try {
      listener = bind_loopback(ex);
    } catch (const SshException& e) {
      bind_failure = e.error();
    }
    if (bind_failure) {
      co_await disconnect_ssh_handles(std::move(handles), "RDP tunnel loopback bind failed");
      fail(std::move(*bind_failure));
    }
    entry->connect_port = listener.local_endpoint().port();
    entry->tunnel_id = "rdp-ssh-" + uuid_v4();
    entry->route_summary = build_bastion_route_summary(jumps, label);
    RouteData route;
    route.route = RdpRoute::SshBastion;
    route.bastion = handles.target;
    // The monitor's parts are moved out before the handles go into the entry; afterwards a
    // concurrent teardown could already have taken them.
    DisconnectNotice bastion_notice = std::move(handles.target_disconnect);
    std::vector<JumpHop> hops = std::move(handles.jump_hops);
    entry->set_ssh_handles(std::move(handles));
    // The handles are stored before the insert, so a close that finds the entry also finds its
    // chain. The insert precedes both tasks, so one that ends at once can remove the entry;
    // inserted later, a dead tunnel would stay listed.
    insert(entry);
    entry->set_monitor_task(spawn_bastion_disconnect_monitor(entry, std::move(bastion_notice), std::move(hops)));
    auto accept = spawn_accept_loop(std::move(listener), entry, weak_from_this(), std::move(route), config);
    co_return co_await install(entry, std::move(accept), "SSH-bastion RDP tunnel closed during initialization",
                               "opened SSH-bastion RDP loopback tunnel");
  }

  if (target.proxy_type == ProxyType::Brisle) {
    if (!connector) fail(SshError::proxy_failed("Brisle P2P stream connector is unavailable"));
    // The peer must reach the port before the client is told to connect.
    rt::CancellationToken preflight;
    auto opening =
        connector->open_stream(target.proxy_addr, entry->target_host, entry->target_port, target, preflight, {});
    // The target and the token passed to the open live in this frame. On a timeout the token is
    // cancelled as well, which tells the connector that the stream is no longer wanted.
    std::optional<std::unique_ptr<AsyncStream>> opened =
        co_await rt::timeout(config.connect_timeout, std::move(opening));
    if (!opened) {
      preflight.cancel();
      fail(SshError::timeout(fmt::format("Brisle P2P preflight tunnel to {} timed out", label)));
    }
    // Only the success of the preflight counts, so its stream is dropped before the listener is
    // bound.
    opened->reset();
    tcp::acceptor listener = bind_loopback(ex);
    entry->connect_port = listener.local_endpoint().port();
    entry->tunnel_id = "rdp-brisle-" + uuid_v4();
    entry->route_summary = fmt::format(
        "via {} -> {}",
        wire::format_proxy_hop(ProxyType::Brisle, redact_brisle_proxy_ref(target.proxy_addr.value_or(""))), label);
    RouteData route;
    route.route = RdpRoute::Peer;
    route.connector = connector;
    route.proxy_addr = target.proxy_addr;
    route.host = target;
    insert(entry);
    auto accept = spawn_accept_loop(std::move(listener), entry, weak_from_this(), std::move(route), config);
    co_return co_await install(entry, std::move(accept), "Brisle RDP tunnel closed during initialization",
                               "opened Brisle P2P RDP loopback tunnel");
  }

  // The text returned here is what the summary shows. Unlike the other two routes, this one awaits
  // no trial connection to the target, so an unreachable target comes to light when a client
  // connects.
  const std::string shown = validate_proxy_config(target.proxy_type, target.proxy_addr);
  entry->route_summary = fmt::format("via {} -> {}", wire::format_proxy_hop(target.proxy_type, shown), label);
  tcp::acceptor listener = bind_loopback(ex);
  entry->connect_port = listener.local_endpoint().port();
  entry->tunnel_id = "rdp-proxy-" + uuid_v4();
  RouteData route;
  route.route = RdpRoute::Proxy;
  route.proxy_type = target.proxy_type;
  route.proxy_addr = target.proxy_addr;
  // A proxy password kept in the keyring is fetched once, for the tunnel's life.
  if (const auto ref = protocol::proxy_keychain_ref(target.extra); ref && credentials) {
    protocol::CredentialSecret record = co_await fetch_secret(*credentials, *ref);
    if (!record.password) fail(SshError::keychain_unavailable("keychain entry '" + *ref + "' holds no proxy password"));
    route.proxy_password = std::move(record.password);
  }
  insert(entry);
  auto accept = spawn_accept_loop(std::move(listener), entry, weak_from_this(), std::move(route), config);
  co_return co_await install(entry, std::move(accept), "RDP proxy tunnel closed during initialization",
                             "opened direct-proxy RDP loopback tunnel");
}

rt::awaitable<bool> RdpCore::close_tunnel(const std::string& tunnel_id) {
  // Removal decides the race: of two closes for one id, the second finds nothing and returns false
  // without waiting for the first to finish.
  auto entry = remove(tunnel_id);
  if (!entry) co_return false;
  co_await shutdown_tunnel(entry);
  rdp_log()->info("closed RDP tunnel tunnel_id={} host_id={}", entry->tunnel_id, entry->host_id);
  co_return true;
}

rt::awaitable<void> RdpCore::close_for_host(const std::string& host_id) {
  std::vector<std::shared_ptr<RdpTunnelEntry>> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = tunnels_.begin(); it != tunnels_.end();) {
      const auto& ids = it->second->route_host_ids;
      // Jump hosts count too: a tunnel through "edge" to "pc" is closed for either id.
      if (it->second->host_id == host_id || std::find(ids.begin(), ids.end(), host_id) != ids.end()) {
        // Copied before the pointer is moved into the retired list, because the shutdown below
        // runs without the lock and needs its own reference.
        removed.push_back(it->second);
        retire_locked(std::move(it->second));
        it = tunnels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // One after another. With waits of up to 200 ms for the loop and 500 ms for the goodbye, three
  // stuck bastion tunnels can take about 2.1 s.
  for (auto& e : removed) co_await shutdown_tunnel(e);
}

rt::awaitable<void> RdpCore::close_all() {
  std::vector<std::shared_ptr<RdpTunnelEntry>> removed, retired;
  {
    std::lock_guard lock(mu_);
    // These skip retire_locked because this call holds them itself until their tasks have ended.
    // Entries retired earlier are swapped out under the same lock, so both groups are waited for.
    for (auto& [id, e] : tunnels_) removed.push_back(std::move(e));
    tunnels_.clear();
    retired.swap(retired_);
  }
  for (auto& e : removed) co_await shutdown_tunnel(e);
  // Closed tunnels may still have tasks at work: a loop that closed itself saying goodbye to its
  // chain, handlers left by an aborted loop. Their hop calls post back into the runtime, which
  // may go as soon as this returns.
  for (auto* list : {&removed, &retired}) {
    for (auto& e : *list) {
      while (!e->tasks.empty()) co_await e->tasks.join_all();
    }
  }
}

rt::awaitable<std::size_t> RdpCore::probe_all() {
  std::vector<std::shared_ptr<RdpTunnelEntry>> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, e] : tunnels_) entries.push_back(e);
  }
  struct Probe {
    std::string tunnel_id;
    rt::JoinHandle<bool> task;
  };
  // The probes are all spawned before the first is joined, so a slow bastion does not delay the
  // start of the others.
  std::vector<Probe> probes;
  for (const auto& e : entries) {
    auto bastion = e->bastion();
    if (!bastion) continue;
    probes.push_back({e->tunnel_id, rt::spawn(ex, keepalive_answered(std::move(bastion), config.probe_timeout))});
  }
  std::size_t closed = 0;
  for (auto& p : probes) {
    bool alive = true;
    try {
      auto r = co_await p.task.join();
      // A probe that ended without a result, or threw, proves nothing about the bastion, so its
      // tunnel is left open; a plain false is what closes it.
      if (!r) continue;
      alive = *r;
    } catch (const std::exception&) {
      continue;
    }
    if (alive) continue;
    rdp_log()->warn("SSH bastion keepalive probe failed; closing dead RDP tunnel tunnel_id={}", p.tunnel_id);
    // The tunnel may have been closed while its probe ran. It is then not found and adds 0, so the
    // total counts just the tunnels this call closed.
    const bool was_open = co_await close_tunnel(p.tunnel_id);
    closed += was_open;
  }
  co_return closed;
}

}  // namespace quarrin::ssh::tunnels

namespace quarrin::ssh {

// The core must be owned by a shared_ptr, because open_tunnel hands weak_from_this() to the accept
// loops.
RdpTunnelManager::RdpTunnelManager(rt::any_executor executor, std::shared_ptr<CredentialProvider> credentials,
                                   std::shared_ptr<HostKeyVerifier> verifier, RdpTunnelConfig config)
    : core_(std::make_shared<tunnels::RdpCore>(std::move(executor), std::move(credentials), std::move(verifier),
                                               config)) {}

// Drops the manager's reference without waiting for tasks; close_all is the call that waits, so it
// belongs before the runtime goes away.
RdpTunnelManager::~RdpTunnelManager() = default;

// Sets a plain field without a lock, so call it before tunnels are opened and not alongside an
// open. Peer tunnels keep their own copy of the pointer, so a later change affects new opens only.
void RdpTunnelManager::with_custom_connector(std::shared_ptr<CustomStreamConnector> connector) {
  core_->connector = std::move(connector);
}

rt::awaitable<protocol::RdpTunnelInfo> RdpTunnelManager::open_tunnel(std::vector<protocol::Host> chain) {
  co_return co_await core_->open_tunnel(std::move(chain));
}

// Takes the id by value so that it lives in this coroutine's frame; the core's method receives a
// reference to it that must outlast its suspensions. close_for_host does the same.
rt::awaitable<bool> RdpTunnelManager::close_tunnel(std::string tunnel_id) {
  co_return co_await core_->close_tunnel(tunnel_id);
}

rt::awaitable<void> RdpTunnelManager::close_for_host(std::string host_id) { co_await core_->close_for_host(host_id); }

rt::awaitable<void> RdpTunnelManager::close_all() { co_await core_->close_all(); }

std::vector<protocol::RdpTunnelInfo> RdpTunnelManager::list_tunnels() const { return core_->list_tunnels(); }

rt::awaitable<std::size_t> RdpTunnelManager::probe_all() { co_return co_await core_->probe_all(); }

}  // namespace quarrin::ssh
