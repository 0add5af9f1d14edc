// The bridge's streams and terminals: TCP tunnels through a peer for the SSH engine (SSH hosts,
// forwards, RDP tunnels behind a peer proxy), warm-ups, the pool-only probe of a peer host, and
// remote terminals with their writer.
#include <cstring>

#include "lanthe_bridge.hpp"
#include "peer_errors.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/pool.hpp"

namespace quarrin::daemon {

namespace {

using ssh::SshError;
using ssh::SshException;

using detail::fail;

// A tunnel through the peer as the SSH engine's byte stream.
class TunnelStream final : public ssh::AsyncStream {
 public:
  explicit TunnelStream(lanthe::LantheTcpStream stream) : stream_(std::move(stream)) {}

  rt::awaitable<std::size_t> read_some(std::span<std::byte> buffer) override {
    std::optional<std::string> failure;
    try {
      co_return co_await stream_.read_some(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    } catch (const lanthe::TransportError& e) {
      failure = e.what();
    }
    fail(SshError::proxy_failed("Brisle tunnel read failed: " + *failure));
  }
  rt::awaitable<std::size_t> write_some(std::span<const std::byte> data) override {
    std::optional<std::string> failure;
    try {
      co_await stream_.write(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      co_return data.size();
    } catch (const lanthe::TransportError& e) {
      failure = e.what();
    }
    fail(SshError::proxy_failed("Brisle tunnel write failed: " + *failure));
  }
  rt::awaitable<void> flush() override { co_return; }
  rt::awaitable<void> shutdown() override {
    stream_.shutdown();
    co_return;
  }

 private:
  lanthe::LantheTcpStream stream_;
};

// The input side of a remote terminal.
class BridgePtyWriter final : public ssh::ExternalPtyWriter {
 public:
  explicit BridgePtyWriter(std::shared_ptr<lanthe::LanthePtyChannel> channel) : channel_(std::move(channel)) {}

  rt::awaitable<void> write_input(std::vector<std::uint8_t> bytes) override {
    if (channel_->closed->load(std::memory_order_acquire)) disconnected("remote PTY channel is closed");
    // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
    lanthe::PtyOutboundCmd cmd{lanthe::PtyOutboundCmd::Input{std::move(bytes)}};
    auto sending = channel_->commands.send(std::move(cmd));
    const bool queued = co_await std::move(sending);
    if (!queued) disconnected("remote PTY writer task exited");
  }
  rt::awaitable<void> resize(std::uint16_t cols, std::uint16_t rows) override {
    if (channel_->closed->load(std::memory_order_acquire)) co_return;
    lanthe::PtyOutboundCmd cmd{
        lanthe::PtyOutboundCmd::Resize{std::max<std::uint16_t>(cols, 10), std::max<std::uint16_t>(rows, 4)}};
    auto sending = channel_->commands.send(std::move(cmd));
    const bool queued = co_await std::move(sending);
    if (!queued) disconnected("remote PTY writer task exited");
  }
  rt::awaitable<void> close() override {
    if (!channel_->closed->exchange(true)) {
      try {
        lanthe::PtyOutboundCmd cmd{lanthe::PtyOutboundCmd::Close{}};
        auto sending = channel_->commands.send(std::move(cmd));
        (void)co_await std::move(sending);
      } catch (const std::exception&) {
      }
    }
    channel_->reader.abort();
  }

 private:
  [[noreturn]] static void disconnected(std::string text) {
    fail(SshError::disconnected(lanthe::LantheError::pty(std::move(text)).to_string()));
  }
  std::shared_ptr<lanthe::LanthePtyChannel> channel_;
};

std::optional<std::string> shell_arg_of(const protocol::Host& host) {
  auto config = protocol::brisle_config(host.extra);
  if (!config) return std::nullopt;
  auto arg = protocol::to_shell_arg(config->preferred_shell);
  if (!arg) return std::nullopt;
  return std::string(*arg);
}

}  // namespace

rt::awaitable<std::unique_ptr<ssh::AsyncStream>> LantheBridge::open_stream(std::optional<std::string> proxy_ref,
                                                                           std::string host, std::uint16_t port,
                                                                           const protocol::Host& host_record,
                                                                           rt::CancellationToken cancel,
                                                                           ssh::StageSink on_stage) {
  const protocol::Host record = host_record;
  auto [target, hub_node_id] = co_await resolve_dial_target_from_proxy(std::move(proxy_ref), &record);
  auto [node, key] = co_await hub_and_key(target, hub_node_id);
  const bool rdp = record.protocol == protocol::HostProtocol::Rdp || port == 3389;
  std::shared_ptr<lanthe::PooledLantheSession> link;
  std::optional<lanthe::LantheError> failure;
  try {
    link = co_await connect(std::move(key), std::move(node), std::move(target), std::move(on_stage), cancel);
  } catch (const lanthe::LantheError& e) {
    failure = e;
  }
  if (failure) fail(lanthe_err_to_ssh_with_os(*failure, rdp, peer::OsKind::Unknown));
  std::optional<lanthe::LantheTcpStream> stream;
  try {
    stream.emplace(co_await link->open_tcp_tunnel(host, port));
  } catch (const lanthe::LantheError& e) {
    failure = e;
  }
  if (failure) fail(lanthe_err_to_ssh_with_os(*failure, rdp, link->peer_os()));
  co_return std::make_unique<TunnelStream>(std::move(*stream));
}

rt::awaitable<void> LantheBridge::warm_host_session(const protocol::Host& host_record, rt::CancellationToken cancel) {
  const protocol::Host record = host_record;
  const ssh::StageSink no_stage;
  auto link = co_await acquire_host_session(record, no_stage, cancel);
  (void)link;
}

rt::awaitable<bool> LantheBridge::probe_host(protocol::Host host) {
  try {
    lanthe::LantheDialTarget target = co_await resolve_dial_target_from_host(host);
    const auto hub_node_id = extract_host_hub_node_id(host);
    std::string hub = "direct";
    if (!(std::holds_alternative<lanthe::DirectAddrTarget>(target) && !hub_node_id)) {
      auto node = co_await resolve_server_node(hub_node_id);
      if (node) hub = lanthe::effective_hub_id(*node);
    }
    const std::string key = lanthe::LantheSessionPool::canonical_pool_key_for_hub(hub, target);
    for (const auto& entry : pool_->list_entries())
      if (entry.pool_key == key) co_return true;
  } catch (const SshException&) {
  }
  co_return false;
}

rt::awaitable<ssh::ExternalPtyOpened> LantheBridge::open_pty(protocol::Host host, std::uint16_t cols,
                                                             std::uint16_t rows, rt::CancellationToken cancel,
                                                             ssh::StageSink stage) {
  auto link = co_await acquire_host_session(host, stage, std::move(cancel));
  const std::optional<std::string> shell = shell_arg_of(host);
  if (stage) stage("opening_shell", shell ? std::optional<std::string_view>(*shell) : std::nullopt);
  std::optional<lanthe::LanthePtyChannel> channel;
  std::optional<lanthe::LantheError> failure;
  try {
    channel.emplace(co_await link->open_pty_channel(cols, rows, shell));
  } catch (const lanthe::LantheError& e) {
    failure = e;
  }
  if (failure) fail(lanthe_err_to_ssh_with_os(*failure, false, peer::OsKind::Unknown));
  ssh::ExternalPtyOpened opened;
  opened.shell = channel->shell_name;
  opened.os = lanthe::os_kind_name(channel->os);
  opened.badge = link->path_badge() + " \u00b7 " + link->peer_name();
  opened.output = std::move(channel->output);
  opened.exit_status = std::move(channel->exit);
  opened.writer = std::make_shared<BridgePtyWriter>(std::make_shared<lanthe::LanthePtyChannel>(std::move(*channel)));
  co_return opened;
}

}  // namespace quarrin::daemon
