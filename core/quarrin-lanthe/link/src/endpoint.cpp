#include "quarrin/lanthe/endpoint.hpp"

#include "owner.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/path.hpp"
#include "quarrin/lanthe/tls.hpp"
#include "quarrin/peer/crypto/error.hpp"
#include "quic_backend.hpp"

namespace quarrin::lanthe {
namespace {

struct Built {
  std::shared_ptr<const quic::TransportSettings> settings;
  std::shared_ptr<const TlsServerConfig> server_tls;
};

// The transport settings and the server's TLS; the default client settings are checked too, as
// every connect builds its own from the same identity.
Built build_settings(const Identity& identity, const LantheConfig& config) {
  Built b;
  b.settings = quic::make_transport_settings(config);
  try {
    b.server_tls = build_server_tls_config(*identity, std::string(kQuicAlpn), kLinkServerName);
    (void)build_client_tls_config(*identity, std::nullopt, std::string(kQuicAlpn), kLinkServerName);
  } catch (const peer::crypto::CryptoError& e) {
    throw TransportError::crypto(e);
  }
  return b;
}

LantheEndpoint make_endpoint(const rt::any_executor& ex, UdpSocket socket, const Built& b, Identity identity,
                             LantheConfig config, bool mux, std::shared_ptr<detail::EndpointOwner>* owner_out) {
  UdpSocket owned = std::move(socket);
  std::optional<quic::SideChannels> side;
  if (mux) side = quic::SideChannels::make();
  auto ep = quic::Endpoint::create(ex, owned.release(), b.settings, b.server_tls, std::move(side));
  ep->start();
  auto owner = std::make_shared<detail::EndpointOwner>(ep);
  if (owner_out) *owner_out = owner;
  return LantheEndpoint(std::move(owner), std::move(identity), std::move(config));
}

// Closes a connection whose dial did not finish (failed, or abandoned by the caller's deadline).
struct CloseUnlessKept {
  std::shared_ptr<quic::Conn> conn;
  bool keep = false;
  ~CloseUnlessKept() {
    if (conn && !keep) conn->close(0, "dial abandoned");
  }
};

bool is_ip_literal(const std::string& name) {
  return SocketAddress::parse_ip(name, 0).has_value() ||
         (name.size() > 2 && name.front() == '[' && SocketAddress::parse_ip(name.substr(1, name.size() - 2), 0));
}

}  // namespace

LantheEndpoint LantheEndpoint::bind_server(const rt::any_executor& ex, const SocketAddress& address, Identity identity,
                                           LantheConfig config) {
  const Built b = build_settings(identity, config);  // settings errors come before any socket
  return make_endpoint(ex, bind_udp_socket(address), b, std::move(identity), std::move(config), false, nullptr);
}

std::pair<LantheEndpoint, MuxUdpHandle> LantheEndpoint::bind_dual_mux(const rt::any_executor& ex,
                                                                      const SocketAddress& address, Identity identity,
                                                                      LantheConfig config) {
  return bind_dual_mux_on_std_socket(ex, bind_udp_socket(address), std::move(identity), std::move(config));
}

std::pair<LantheEndpoint, MuxUdpHandle> LantheEndpoint::bind_dual_mux_on_std_socket(const rt::any_executor& ex,
                                                                                    UdpSocket socket, Identity identity,
                                                                                    LantheConfig config) {
  std::shared_ptr<detail::EndpointOwner> owner;
  const Built b = build_settings(identity, config);
  LantheEndpoint ep = make_endpoint(ex, std::move(socket), b, std::move(identity), std::move(config), true, &owner);
  return {std::move(ep), MuxUdpHandle(owner)};
}

SocketAddress LantheEndpoint::local_addr() const { return owner_->endpoint->local_address(); }

rt::awaitable<std::shared_ptr<LantheConnection>> LantheEndpoint::connect(SocketAddress peer,
                                                                         std::optional<std::string> expected_fp,
                                                                         peer::ConnectionPath path) const {
  auto owner = owner_;
  auto identity = identity_;
  const LantheConfig config = config_;
  std::shared_ptr<const TlsClientConfig> tls;
  try {
    tls = build_client_tls_config(*identity, std::move(expected_fp), std::string(kQuicAlpn), kLinkServerName);
  } catch (const peer::crypto::CryptoError& e) {
    throw TransportError::crypto(e);
  }
  const std::string sni = config.effective_sni();
  if (is_ip_literal(sni)) throw TransportError::quic_connect("invalid server name: " + sni);
  CloseUnlessKept dial{owner->endpoint->connect(peer, std::move(tls), sni)};
  co_await dial.conn->handshake();
  auto control = co_await dial.conn->open_bidi();
  control->set_priority(channel_priority(peer::ChannelId::Control));
  const std::uint8_t channel = static_cast<std::uint8_t>(peer::ChannelId::Control);
  co_await control->write(std::span<const std::uint8_t>(&channel, 1), true);
  auto link = std::make_shared<LantheConnection>(detail::make_quic_backend(owner, dial.conn, control), path, config);
  dial.keep = true;
  co_return link;
}

void LantheEndpoint::close(std::string_view reason) const { owner_->endpoint->stop(reason); }

void LantheEndpoint::listen() const { owner_->endpoint->listen(); }

rt::awaitable<std::shared_ptr<LantheConnection>> LantheEndpoint::accept() const {
  auto owner = owner_;
  const LantheConfig config = config_;
  for (;;) {
    auto conn = co_await owner->endpoint->accept();
    CloseUnlessKept pending{conn};
    try {
      auto control = co_await conn->accept_bidi();
      std::uint8_t channel = 0xff;
      const std::size_t n = co_await control->read_some(std::span<std::uint8_t>(&channel, 1));
      if (n != 1 || channel != static_cast<std::uint8_t>(peer::ChannelId::Control)) continue;
      control->set_priority(channel_priority(peer::ChannelId::Control));
      auto link = std::make_shared<LantheConnection>(detail::make_quic_backend(owner, conn, control),
                                                     classify_remote_path(conn->remote_address()), config);
      pending.keep = true;
      co_return link;
    } catch (const TransportError&) {
      // That dialler went away before its control stream: wait for the next.
    }
  }
}

void LantheEndpoint::set_tx_loss(double share) const { owner_->endpoint->set_tx_loss(share); }
std::uint64_t LantheEndpoint::quic_packets_received() const { return owner_->endpoint->quic_packets_received(); }
std::uint64_t LantheEndpoint::packets_without_fixed_bit() const {
  return owner_->endpoint->packets_without_fixed_bit();
}

}  // namespace quarrin::lanthe
