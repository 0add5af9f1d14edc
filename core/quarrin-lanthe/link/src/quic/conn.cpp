#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <netinet/udp.h>

#include "quarrin/lanthe/sidechannel.hpp"
#include "quic.hpp"

namespace quarrin::lanthe::quic {
namespace {

Conn* self_of(void* user_data) noexcept { return static_cast<Conn*>(user_data); }

std::string alert_text(std::uint64_t code) {
  if (code >= 0x100 && code < 0x200) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
    return std::string("TLS alert: ") + (name ? name : std::to_string(code - 0x100));
  }
  return "transport error code " + std::to_string(code);
}

std::string reason_of(const ngtcp2_connection_close_error& e) {
  std::string out;
  if (e.reasonlen > 0) out.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  return out;
}

std::size_t varint_len(std::size_t v) noexcept { return v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8; }

void random_bytes(std::uint8_t* dest, std::size_t len) noexcept {
  if (gnutls_rnd(GNUTLS_RND_NONCE, dest, len) != 0) std::memset(dest, 0, len);
}

}  // namespace

ngtcp2_tstamp now_ts() noexcept {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::shared_ptr<const TransportSettings> make_transport_settings(const LantheConfig& config) {
  constexpr std::uint64_t kVarintMax = (std::uint64_t{1} << 62) - 1;
  auto s = std::make_shared<TransportSettings>();
  s->config = config;
  const auto idle_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(config.idle_timeout.count(), 0));
  if (idle_ms > kVarintMax || idle_ms > UINT64_MAX / NGTCP2_MILLISECONDS)
    throw TransportError::crypto(peer::crypto::CryptoError::tls("idle timeout does not fit a QUIC varint"));
  s->idle_timeout = idle_ms * NGTCP2_MILLISECONDS;
  s->keep_alive = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.keep_alive_interval).count());
  s->initial_rtt = static_cast<ngtcp2_duration>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(config.initial_rtt).count(), 1));
  s->cc = config.use_bbr ? NGTCP2_CC_ALGO_BBR : NGTCP2_CC_ALGO_CUBIC;
  s->no_pmtud = !config.enable_mtu_discovery;
  s->max_udp_payload =
      config.enable_mtu_discovery ? NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE : std::max<std::size_t>(config.initial_mtu, 1200);
  s->stream_window = config.stream_receive_window;
  s->connection_window =
      std::max<std::uint64_t>(std::uint64_t{config.stream_receive_window} * kConnectionWindowStreams, 16 * 1024 * 1024);
  return s;
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks: they run inside ngtcp2 calls, with the connection's mutex held. They only
// record what happened; packets are written after the call returns.

struct Callbacks {
  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
    auto* c = static_cast<Conn*>(ctx->native_handle);
    if (c && c->grease_draw_) {
      std::memset(dest, 0, len);  // the draw that would clear the fixed bit on every packet
      return;
    }
    random_bytes(dest, len);
  }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    Conn* c = self_of(user_data);
    Bytes id;
    do {
      id.resize(cidlen);
      random_bytes(id.data(), cidlen);
    } while (cid_mimics_stun(id));
    ngtcp2_cid_init(cid, id.data(), cidlen);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_->reset_secret(), 32, cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->ep_->add_route(id.data(), id.size(), c->shared_from_this());
    c->routed_.emplace_back(reinterpret_cast<const char*>(id.data()), id.size());
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Conn* c = self_of(user_data);
    const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
    c->ep_->remove_route(key);
    std::erase(c->routed_, key);
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    Conn* c = self_of(user_data);
    c->peer_key_ = peer_certificate_key(c->tls_);
    if (c->server_) {
      c->handshake_done_ = true;
      c->state_.notify_waiters();
      c->woke_reader_ = true;
    }
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    Conn* c = self_of(user_data);
    c->handshake_done_ = true;
    c->state_.notify_waiters();
    c->woke_reader_ = true;
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                              const std::uint8_t* data, std::size_t datalen, void* user_data, void*) {
    Conn* c = self_of(user_data);
    auto s = c->find_stream_locked(stream_id);
    if (!s || s->stopped_) {
      // Nobody reads it (a stream kind the link does not use, or one stopped): give the window
      // back at once.
      ngtcp2_conn_extend_max_stream_offset(c->conn_, stream_id, datalen);
      ngtcp2_conn_extend_max_offset(c->conn_, datalen);
      return 0;
    }
    if (datalen > 0) {
      // Appended to the last chunk while it has room (its bytes never move: the room was
      // reserved), so a run of packets costs one allocation.
      if (s->recvq_.empty() || s->recvq_.back().capacity() - s->recvq_.back().size() < datalen) {
        s->recvq_.emplace_back();
        s->recvq_.back().reserve(std::max(datalen, kRecvChunk));
      }
      s->recvq_.back().insert(s->recvq_.back().end(), data, data + datalen);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received_ = true;
    s->readable_.notify_one();
    c->woke_reader_ = true;
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen,
                                      void* user_data, void*) {
    Conn* c = self_of(user_data);
    auto s = c->find_stream_locked(stream_id);
    if (!s) return 0;
    s->acked_ = std::max(s->acked_, offset + datalen);
    while (!s->sendq_.empty() && s->base_ + s->sendq_.front().size() <= s->acked_) {
      s->base_ += s->sendq_.front().size();
      s->sendq_.pop_front();
    }
    s->writable_.notify_one();
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user_data) {
    Conn* c = self_of(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) return 0;  // the link uses bidirectional streams only
    auto s = std::make_shared<Stream>(c->shared_from_this(), stream_id, false);
    c->streams_.emplace(stream_id, s);
    (void)c->incoming_.first.try_send(std::move(s));
    c->woke_reader_ = true;
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error_code,
                          void* user_data, void*) {
    Conn* c = self_of(user_data);
    c->lost_in_closed_streams_ += ngtcp2_conn_get_stream_loss_count(conn, stream_id);
    if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    auto it = c->streams_.find(stream_id);
    if (it == c->streams_.end()) return 0;
    auto s = it->second;
    c->streams_.erase(it);
    s->open_ = false;
    if (!s->fin_received_ && !s->reset_code_ && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET))
      s->reset_code_ = app_error_code;
    if (s->write_error_.empty() && s->has_pending()) s->write_error_ = "stream closed";
    s->readable_.notify_one();
    s->writable_.notify_one();
    c->woke_reader_ = true;
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error_code,
                          void* user_data, void*) {
    Conn* c = self_of(user_data);
    if (auto s = c->find_stream_locked(stream_id)) {
      s->reset_code_ = app_error_code;
      s->readable_.notify_one();
      c->woke_reader_ = true;
    }
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user_data, void*) {
    Conn* c = self_of(user_data);
    if (auto s = c->find_stream_locked(stream_id)) s->blocked_ = false;
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self_of(user_data)->streams_available_.notify_waiters();
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t datalen,
                           void* user_data) {
    Conn* c = self_of(user_data);
    if (c->sink_) {
      c->sink_({data, datalen});
    } else if (c->dgram_early_.size() < 1024) {
      c->dgram_early_.emplace_back(data, data + datalen);
    }
    c->woke_reader_ = true;
    return 0;
  }

  static int lost_datagram(ngtcp2_conn*, std::uint64_t, void* user_data) {
    ++self_of(user_data)->lost_datagrams_;
    return 0;
  }

  static int verify_server(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Conn* c = self_of(ref->user_data);
    return check_server_certificate(*c->client_tls_, session, c->tls_failure_, c->peer_key_);
  }

  static int verify_client(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    Conn* c = self_of(ref->user_data);
    return check_client_certificate(*c->ep_->server_tls(), session, c->tls_failure_, c->peer_key_);
  }

  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
      cb.handshake_confirmed = handshake_confirmed;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = handshake_completed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_datagram = recv_datagram;
    cb.lost_datagram = lost_datagram;
    return cb;
  }
};

// ---------------------------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<Endpoint> ep, bool server)
    : ep_(std::move(ep)),
      server_(server),
      incoming_(rt::mpsc::unbounded<std::shared_ptr<Stream>>()),
      timer_(ep_->strand()) {}

Conn::~Conn() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

std::shared_ptr<Stream> Conn::find_stream_locked(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

bool Conn::setup_common(const SocketAddress& remote, std::string& error) {
  const SocketAddress local = ep_->local_address();
  std::memcpy(&local_, local.data(), local.size());
  local_len_ = local.size();
  std::memcpy(&remote_, remote.data(), remote.size());
  remote_len_ = remote.size();
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn_; };
  conn_ref_.user_data = this;
  const unsigned flags = (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&tls_, flags); rv < 0) {
    tls_ = nullptr;
    error = gnutls_strerror(rv);
    return false;
  }
  if ((server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
               : ngtcp2_crypto_gnutls_configure_client_session(tls_)) != 0) {
    error = "QUIC TLS set-up failed";
    return false;
  }
  gnutls_session_set_ptr(tls_, &conn_ref_);
  return true;
}

std::shared_ptr<Conn> Conn::make_client(std::shared_ptr<Endpoint> ep, const SocketAddress& remote,
                                        std::shared_ptr<const TlsClientConfig> tls, const std::string& sni) {
  std::shared_ptr<Conn> c(new Conn(ep, false));
  c->client_tls_ = std::move(tls);
  std::string error;
  if (!c->setup_common(remote, error)) throw TransportError::quic_connect(error);
  if (int rv = setup_client_session(*c->client_tls_, c->tls_, sni); rv < 0)
    throw TransportError::quic_connect(gnutls_strerror(rv));
  gnutls_session_set_verify_function(c->tls_, Callbacks::verify_server);

  const TransportSettings& ts = ep->settings();
  Bytes dcid(kCidLen), scid;
  random_bytes(dcid.data(), dcid.size());
  scid = ep->new_cid();
  ngtcp2_cid dcid_v, scid_v;
  ngtcp2_cid_init(&dcid_v, dcid.data(), dcid.size());
  ngtcp2_cid_init(&scid_v, scid.data(), scid.size());

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = ts.cc;
  settings.initial_rtt = ts.initial_rtt;
  settings.max_tx_udp_payload_size = ts.max_udp_payload;
  settings.no_pmtud = ts.no_pmtud ? 1 : 0;
  settings.rand_ctx.native_handle = c.get();
  settings.max_stream_window = ts.stream_window;
  settings.max_window = ts.connection_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ts.stream_window;
  params.initial_max_stream_data_bidi_remote = ts.stream_window;
  params.initial_max_stream_data_uni = ts.stream_window;
  params.initial_max_data = ts.connection_window;
  params.initial_max_streams_bidi = ts.config.max_bidi_streams;
  params.initial_max_streams_uni = ts.config.max_uni_streams;
  params.max_idle_timeout = ts.idle_timeout;
  params.max_datagram_frame_size = 65535;

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_), c->local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_), c->remote_len_},
                   nullptr};
  const ngtcp2_callbacks cb = Callbacks::make(false);
  {
    std::lock_guard lock(c->mu_);
    c->grease_draw_ = true;
    const int rv = ngtcp2_conn_client_new(&c->conn_, &dcid_v, &scid_v, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                          &params, nullptr, c.get());
    c->grease_draw_ = false;
    if (rv != 0) {
      c->conn_ = nullptr;
      throw TransportError::quic_connect(ngtcp2_strerror(rv));
    }
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, ts.keep_alive);
    c->routed_.emplace_back(reinterpret_cast<const char*>(scid.data()), scid.size());
  }
  ep->add_route(scid.data(), scid.size(), c);
  c->schedule_flush();
  return c;
}

std::shared_ptr<Conn> Conn::make_server(std::shared_ptr<Endpoint> ep, const ngtcp2_pkt_hd& hd,
                                        const SocketAddress& remote) {
  std::shared_ptr<Conn> c(new Conn(ep, true));
  std::string error;
  if (!c->setup_common(remote, error)) return nullptr;
  if (setup_server_session(*ep->server_tls(), c->tls_) < 0) return nullptr;
  gnutls_session_set_verify_function(c->tls_, Callbacks::verify_client);

  const TransportSettings& ts = ep->settings();
  const Bytes scid = ep->new_cid();
  ngtcp2_cid scid_v;
  ngtcp2_cid_init(&scid_v, scid.data(), scid.size());

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.cc_algo = ts.cc;
  settings.initial_rtt = ts.initial_rtt;
  settings.max_tx_udp_payload_size = ts.max_udp_payload;
  settings.no_pmtud = ts.no_pmtud ? 1 : 0;
  settings.rand_ctx.native_handle = c.get();
  settings.max_stream_window = ts.stream_window;
  settings.max_window = ts.connection_window;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ts.stream_window;
  params.initial_max_stream_data_bidi_remote = ts.stream_window;
  params.initial_max_stream_data_uni = ts.stream_window;
  params.initial_max_data = ts.connection_window;
  params.initial_max_streams_bidi = ts.config.max_bidi_streams;
  params.initial_max_streams_uni = ts.config.max_uni_streams;
  params.max_idle_timeout = ts.idle_timeout;
  params.max_datagram_frame_size = 65535;
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret(), 32, &scid_v) != 0)
    return nullptr;

  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&c->local_), c->local_len_},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote_), c->remote_len_},
                   nullptr};
  const ngtcp2_callbacks cb = Callbacks::make(true);
  {
    std::lock_guard lock(c->mu_);
    c->grease_draw_ = true;
    const int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid_v, &path, hd.version, &cb, &settings, &params,
                                          nullptr, c.get());
    c->grease_draw_ = false;
    if (rv != 0) {
      c->conn_ = nullptr;
      return nullptr;
    }
    ngtcp2_conn_set_tls_native_handle(c->conn_, c->tls_);
    ngtcp2_conn_set_keep_alive_timeout(c->conn_, ts.keep_alive);
    c->routed_.emplace_back(reinterpret_cast<const char*>(scid.data()), scid.size());
    c->routed_.emplace_back(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  }
  ep->add_route(scid.data(), scid.size(), c);
  ep->add_route(hd.dcid.data, hd.dcid.datalen, c);
  return c;
}

// ---------------------------------------------------------------------------------------------
// Reading and writing, on the endpoint's strand.

void Conn::on_packet(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts) {
  // A packet that ends the connection lets its streams go: they leave here rather than at the
  // flush after the read, which never runs should the runtime stop first (the streams hold the
  // connection, and it would hold them for good).
  if (on_packet_locked(from, data, ts)) drop_released();
}

bool Conn::on_packet_locked(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts) {
  std::lock_guard lock(mu_);
  const bool was_ended = ended_locked();
  read_packet_locked(from, data, ts);
  return ended_locked() && !was_ended;
}

void Conn::read_packet_locked(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts) {
  if (removed_ || !conn_) return;
  bytes_received_ += data.size();
  if (closed_) {
    // Closing: every packet the peer still sends gets our CONNECTION_CLOSE again.
    if (!draining_ && !close_packet_.empty()) {
      const auto to = SocketAddress::from_sockaddr(&remote_.sa, remote_len_);
      if (to) send_batch_locked(close_packet_.data(), close_packet_.size(), close_packet_.size(), *to);
    }
    return;
  }
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
                   {const_cast<ngtcp2_sockaddr*>(from.data()), from.size()},
                   nullptr};
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), ts);
  if (rv != 0) {
    handle_read_error_locked(rv);
    return;
  }
  if (server_ && handshake_done_ && !announced_) {
    announced_ = true;
    // Closed from the strand, after this: close() takes the lock held here.
    if (!ep_->announce(shared_from_this()))
      boost::asio::post(ep_->strand(), [self = shared_from_this()] { self->close(0, "not accepting"); });
  }
}

void Conn::handle_read_error_locked(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      const ngtcp2_connection_close_error* e = &ccerr;
      std::string reason;
      if (e->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        reason = "closed by peer with code " + std::to_string(e->error_code);
        if (e->reasonlen) reason += ": " + reason_of(*e);
      } else if (e->error_code == NGTCP2_NO_ERROR) {
        reason = "closed by peer";
        if (e->reasonlen) reason += ": " + reason_of(*e);
      } else {
        reason = "closed by peer: " + alert_text(e->error_code);
        if (e->reasonlen) reason += " (" + reason_of(*e) + ")";
      }
      draining_ = true;
      enter_closed_locked(std::move(reason), true, true);
      return;
    }
    case NGTCP2_ERR_DROP_CONN: enter_closed_locked("connection dropped", false, true); return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      std::string reason = "TLS handshake failed";
      if (!tls_failure_.empty()) reason += ": " + tls_failure_;
      close_locked(e, std::move(reason));
      return;
    }
    default: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      close_locked(e, std::string("protocol failure: ") + ngtcp2_strerror(rv));
      return;
    }
  }
}

void Conn::close_locked(const ngtcp2_connection_close_error& error, std::string reason) {
  if (closed_) return;
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    close_packet_.resize(ep_->settings().max_udp_payload);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(),
                                                              close_packet_.size(), &error, now_ts());
    if (n > 0) {
      close_packet_.resize(static_cast<std::size_t>(n));
      const auto to = SocketAddress::from_sockaddr(ps.path.remote.addr, ps.path.remote.addrlen);
      if (to) send_batch_locked(close_packet_.data(), close_packet_.size(), close_packet_.size(), *to);
    } else {
      close_packet_.clear();
    }
  }
  enter_closed_locked(std::move(reason), true, false);
}

void Conn::enter_closed_locked(std::string reason, bool linger, bool) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = std::move(reason);
  wake_all_locked();
  if (linger && conn_) {
    finish_later_locked();
  } else {
    removed_ = true;
    timer_.cancel();
    ep_->remove_conn(shared_from_this());
  }
}

// Keeps the connection routed for three probe timeouts (answering with the close packet), then
// lets it go.
void Conn::finish_later_locked() {
  const auto pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
  timer_.expires_after(3 * pto);
  armed_expiry_ = UINT64_MAX - 1;
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      std::lock_guard lock(self->mu_);
      if (self->removed_) return;
      self->removed_ = true;
      self->ep_->remove_conn(self);
    }
  });
}

void Conn::wake_all_locked() {
  state_.notify_waiters();
  streams_available_.notify_waiters();
  incoming_.second.close();
  for (auto& [id, s] : streams_) {
    s->readable_.notify_one();
    s->writable_.notify_one();
  }
  // Streams hold their connection: once it ended, the connection no longer holds them (callers
  // keep theirs), and streams nobody accepted go with it.
  while (incoming_.second.try_recv().has_value()) {
  }
  for (auto& [id, s] : streams_) s->open_ = false;
  released_streams_.swap(streams_);
  streams_.clear();
}

void Conn::drop_released() {
  std::map<std::int64_t, std::shared_ptr<Stream>> gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(released_streams_);
  }
}

void Conn::schedule_flush() {
  if (flush_scheduled_.exchange(true)) return;
  boost::asio::post(ep_->strand(), [self = shared_from_this()] {
    self->flush_scheduled_.store(false);
    self->flush();
  });
}

void Conn::flush_after_read() {
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    woke = std::exchange(woke_reader_, false);
  }
  // What the read handed to nobody (acknowledgements of what this side sent, room in the
  // peer's windows) is answered at once, with no task to wait for.
  if (!woke) {
    flush();
    return;
  }
  if (flush_scheduled_.exchange(true)) return;
  // Two turns of the runtime: bytes a read hands over usually pass two tasks before they leave
  // (the stream's reader, then whoever it queues them for: a terminal's output to the window, a
  // forward's relay), and the first turn's task queues the second behind this one.
  boost::asio::post(ep_->executor(), [self = shared_from_this()] {
    boost::asio::post(self->ep_->strand(), [self] {
      self->flush_scheduled_.store(false);
      self->flush();
    });
  });
}

void Conn::flush() {
  {
    std::lock_guard lock(mu_);
    if (!removed_ && !closed_ && conn_) write_locked();
  }
  drop_released();
}

bool Conn::send_batch_locked(const std::uint8_t* data, std::size_t len, std::size_t segment, const SocketAddress& to) {
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = to.size();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (len > segment) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  }
  for (;;) {
    const bool refused = ep_->take_would_block();
    const ssize_t n = refused ? -1 : ::sendmsg(ep_->fd(), &msg, MSG_DONTWAIT);
    if (n >= 0) return true;
    if (refused) errno = EAGAIN;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pending_tx_.assign(data, data + len);
      pending_segment_ = segment;
      pending_to_ = to;
      ep_->wait_writable(shared_from_this());
      return false;
    }
    if (len > segment && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // No segmentation offload here: packets go one by one from now on (any the socket refuses
      // on the way are left to loss recovery).
      ep_->disable_gso();
      for (std::size_t off = 0; off < len; off += segment) {
        msghdr one = msg;
        iovec part{const_cast<std::uint8_t*>(data + off), std::min(segment, len - off)};
        one.msg_iov = &part;
        one.msg_control = nullptr;
        one.msg_controllen = 0;
        (void)::sendmsg(ep_->fd(), &one, MSG_DONTWAIT);
      }
      return true;
    }
    return true;  // refused or unreachable: QUIC's own loss recovery takes it from here
  }
}

void Conn::write_locked() {
  // A deadline already due once the packets are out is taken here, not left to a timer that would
  // fire at once: the pacer's, which every send sets a few microseconds ahead (usually passed by
  // the time the send returns), or an acknowledgement's. Each such timer cost two system timer
  // changes, a reactor wake-up and a handler, for nothing to write, once per keystroke and reply.
  for (int pass = 0;; ++pass) {
    if (!write_packets_locked()) return;
    if (pass == kDueDeadlinePasses || !pending_tx_.empty()) break;
    const ngtcp2_tstamp now = now_ts();
    if (ngtcp2_conn_get_expiry(conn_) > now) break;
    if (!handle_expiry_locked(now)) return;
  }
  arm_timer_locked();
}

bool Conn::handle_expiry_locked(ngtcp2_tstamp now) {
  const int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed_locked("timed out", false, true);
    return false;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enter_closed_locked("handshake timed out", false, true);
    return false;
  }
  if (rv != 0) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
    close_locked(e, std::string("protocol failure: ") + ngtcp2_strerror(rv));
    return false;
  }
  return true;
}

bool Conn::write_packets_locked() {
  if (!pending_tx_.empty()) {
    Bytes batch;
    batch.swap(pending_tx_);
    // The socket is full again: its wait for room writes the rest.
    if (!send_batch_locked(batch.data(), batch.size(), pending_segment_, pending_to_)) return false;
  }
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t batch_cap =
      ep_->gso() ? std::clamp<std::size_t>(kMaxBatchBytes / std::max<std::size_t>(max_payload, 1), 1, kMaxBatch) : 1;
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const std::size_t max_packets = std::clamp<std::size_t>(quantum / std::max<std::size_t>(path_max, 1), 1, 64);
  if (txbuf_.size() < max_payload * batch_cap) txbuf_.resize(max_payload * batch_cap);

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  std::size_t batch_len = 0, segment = 0, packets = 0;
  std::optional<SocketAddress> batch_to;
  auto send_out = [&]() -> bool {
    if (batch_len == 0) return true;
    const bool ok = send_batch_locked(txbuf_.data(), batch_len, segment, *batch_to);
    batch_len = 0;
    segment = 0;
    batch_to.reset();
    return ok;
  };

  // Streams with something to send, highest priority first (by id among equals).
  std::vector<Stream*> ready;
  auto collect = [&] {
    ready.clear();
    for (auto& [id, s] : streams_)
      if (s->open_ && !s->blocked_ && s->has_pending() && s->write_error_.empty()) ready.push_back(s.get());
    std::stable_sort(ready.begin(), ready.end(), [](Stream* a, Stream* b) { return a->priority_ > b->priority_; });
  };
  collect();
  std::size_t next_stream = 0;

  for (;;) {
    std::uint8_t* dest = txbuf_.data() + batch_len;
    ngtcp2_ssize nwrite = 0;
    bool wrote_datagram = false;

    const std::size_t dgram_room = path_max > kDatagramOverhead ? path_max - kDatagramOverhead : 0;
    if (!dgram_out_.empty() && handshake_done_) {
      const Bytes& d = dgram_out_.front();
      if (d.size() > dgram_room) {
        // Would never fit the path: at the head of the queue it would stall everything behind.
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
        ++datagrams_dropped_;
        continue;
      }
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, dest, max_payload, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, ts);
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        if (!accepted) ++datagrams_dropped_;
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) continue;
      wrote_datagram = true;
    }

    if (!wrote_datagram) {
      Stream* s = nullptr;
      while (next_stream < ready.size()) {
        Stream* cand = ready[next_stream];
        if (cand->open_ && !cand->blocked_ && cand->has_pending() && cand->write_error_.empty()) {
          s = cand;
          break;
        }
        ++next_stream;
      }
      std::int64_t sid = -1;
      ngtcp2_vec vecs[16];
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s) {
        const bool data_room = ngtcp2_conn_get_max_data_left(conn_) > 0;
        if (data_room || s->sent_ == s->queued_) {
          sid = s->id_;
          std::uint64_t skip = s->sent_ - s->base_;
          std::uint64_t covered = s->sent_;
          if (data_room) {
            for (auto& chunk : s->sendq_) {
              if (skip >= chunk.size()) {
                skip -= chunk.size();
                continue;
              }
              vecs[nvec++] = {chunk.data() + skip, chunk.size() - static_cast<std::size_t>(skip)};
              covered += vecs[nvec - 1].len;
              skip = 0;
              if (nvec == std::size(vecs)) break;
            }
          }
          if (s->fin_requested_ && covered == s->queued_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        } else {
          s = nullptr;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, max_payload, &ndatalen, flags, sid,
                                         nvec ? vecs : nullptr, nvec, ts);
      if (s && ndatalen >= 0) {
        s->sent_ += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent_ == s->queued_) s->fin_sent_ = true;
        if (!s->has_pending()) ++next_stream;
      }
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
          s->blocked_ = true;
          ++next_stream;
          continue;
        }
        if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
          s->write_error_ = "stream stopped by the peer";
          s->writable_.notify_one();
          ++next_stream;
          continue;
        }
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(nwrite), nullptr, 0);
        send_out();
        close_locked(e, std::string("protocol failure: ") + ngtcp2_strerror(static_cast<int>(nwrite)));
        return false;
      }
    } else if (nwrite < 0) {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_default(&e);
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, static_cast<int>(nwrite), nullptr, 0);
      send_out();
      close_locked(e, std::string("protocol failure: ") + ngtcp2_strerror(static_cast<int>(nwrite)));
      return false;
    }

    if (nwrite == 0) break;  // congestion-limited, paced, or nothing left
    ++packets_sent_;
    bytes_sent_ += static_cast<std::uint64_t>(nwrite);
    const auto to = SocketAddress::from_sockaddr(ps.path.remote.addr, ps.path.remote.addrlen);
    const std::size_t n = static_cast<std::size_t>(nwrite);
    if (ep_->drop_for_loss() || !to) {
      // Injected loss: the packet counts as sent and never leaves.
    } else if (batch_len == 0) {
      segment = n;
      batch_to = to;
      batch_len = n;
    } else if (*batch_to == *to && n <= segment) {
      batch_len += n;
    } else {
      // Another path, or a longer packet: the batch so far goes first, this packet starts the
      // next one. Should the socket refuse the batch, this packet is left to loss recovery.
      const std::size_t old = batch_len;
      batch_len = old;
      const bool ok = send_out();
      if (!ok) break;
      std::memmove(txbuf_.data(), txbuf_.data() + old, n);
      segment = n;
      batch_to = to;
      batch_len = n;
    }
    // A shorter packet ends a batch; so does a full one.
    if (batch_len > 0 && (batch_len % segment != 0 || batch_len / segment >= batch_cap)) {
      if (!send_out()) break;
    }
    if (++packets >= max_packets) break;
    if (next_stream >= ready.size() && dgram_out_.empty()) {
      collect();
      next_stream = 0;
    }
  }
  send_out();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return true;
}

void Conn::arm_timer_locked() {
  if (closed_ || !conn_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A wait already set for no later than this deadline stays: should it fire early, the timer
  // finds nothing due and sets itself again. Moving the system's timer after every packet cost
  // more than those few early wake-ups.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  const ngtcp2_tstamp now = now_ts();
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = w.lock()) self->on_timer();
  });
}

void Conn::on_timer() {
  on_timer_locked();
  drop_released();
}

void Conn::on_timer_locked() {
  std::lock_guard lock(mu_);
  if (closed_ || removed_ || !conn_) return;
  armed_expiry_ = UINT64_MAX;  // the wait that fired is gone
  const ngtcp2_tstamp now = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) > now) {
    arm_timer_locked();  // early: the deadline moved on since the wait was set
    return;
  }
  if (handle_expiry_locked(now)) write_locked();
}

// ---------------------------------------------------------------------------------------------
// The caller's side.

rt::awaitable<void> Conn::handshake() {
  for (;;) {
    auto wait = state_.notified();
    {
      std::lock_guard lock(mu_);
      if (ended_locked()) throw TransportError::quic_connection(close_reason_);
      if (handshake_done_) co_return;
    }
    co_await std::move(wait);
  }
}

rt::awaitable<std::shared_ptr<Stream>> Conn::open_bidi() {
  for (;;) {
    auto wait = streams_available_.notified();
    {
      std::lock_guard lock(mu_);
      if (ended_locked()) throw TransportError::quic_connection(close_reason_);
      std::int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto stream = std::make_shared<Stream>(shared_from_this(), id, true);
        streams_.emplace(id, stream);
        co_return stream;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) throw TransportError::quic_connection(ngtcp2_strerror(rv));
    }
    co_await std::move(wait);
  }
}

rt::awaitable<std::shared_ptr<Stream>> Conn::accept_bidi() {
  auto guard = co_await accept_mu_.lock();
  auto s = co_await incoming_.second.recv();
  if (!s) throw TransportError::quic_connection(close_reason());
  co_return std::move(*s);
}

void Conn::send_datagram(Bytes payload) {
  {
    std::lock_guard lock(mu_);
    if (ended_locked()) throw TransportError::quic_datagram("connection lost: " + close_reason_);
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    const std::uint64_t limit = remote ? remote->max_datagram_frame_size : 0;
    if (limit == 0) throw TransportError::quic_datagram("datagrams not supported by peer");
    if (payload.size() + 1 + varint_len(payload.size()) > limit)
      throw TransportError::quic_datagram("datagram too large");
    dgram_out_bytes_ += payload.size();
    dgram_out_.push_back(std::move(payload));
    while (dgram_out_bytes_ > ep_->settings().config.datagram_send_buffer && dgram_out_.size() > 1) {
      dgram_out_bytes_ -= dgram_out_.front().size();
      dgram_out_.pop_front();
      ++datagrams_dropped_;
    }
  }
  schedule_flush();
}

std::size_t Conn::max_datagram_size() {
  std::lock_guard lock(mu_);
  if (ended_locked() || !conn_) return 0;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!remote || remote->max_datagram_frame_size == 0) return 0;
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  const std::size_t room = path_max > kDatagramOverhead ? path_max - kDatagramOverhead : 0;
  const std::uint64_t peer = remote->max_datagram_frame_size;
  const std::size_t peer_room = peer > 9 ? static_cast<std::size_t>(peer - 9) : 0;
  return std::min(room, peer_room);
}

void Conn::set_datagram_sink(DatagramSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
  for (auto& d : dgram_early_) sink_(d);
  dgram_early_.clear();
}

std::uint64_t Conn::lost_packets_locked() {
  std::uint64_t lost = lost_datagrams_ + lost_in_closed_streams_;
  for (auto& [id, s] : streams_) lost += ngtcp2_conn_get_stream_loss_count(conn_, id);
  return lost;
}

ConnStats Conn::stats() {
  std::lock_guard lock(mu_);
  ConnStats out;
  out.bytes_sent = bytes_sent_;
  out.bytes_received = bytes_received_;
  out.packets_sent = packets_sent_;
  if (!conn_) return out;
  out.packets_lost = lost_packets_locked();
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  out.cwnd = st.cwnd;
  out.rtt = std::chrono::nanoseconds(st.smoothed_rtt);
  out.min_rtt = std::chrono::nanoseconds(st.min_rtt == UINT64_MAX ? st.smoothed_rtt : st.min_rtt);
  out.mtu = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  return out;
}

bool Conn::is_closed() {
  std::lock_guard lock(mu_);
  return ended_locked();
}

std::string Conn::close_reason() {
  std::lock_guard lock(mu_);
  return close_reason_;
}

rt::awaitable<void> Conn::closed() {
  for (;;) {
    auto wait = state_.notified();
    if (is_closed()) co_return;
    co_await std::move(wait);
  }
}

void Conn::close(std::uint64_t code, std::string_view reason) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || local_close_) return;
    if (!conn_) {
      enter_closed_locked("closed locally", false, true);
      return;
    }
    // Callers see the link closed at once; the packet follows on the strand.
    local_close_ = true;
    close_reason_ = reason.empty() ? "closed locally" : "closed locally: " + std::string(reason);
    wake_all_locked();
  }
  drop_released();
  // The close packet is written on the strand, where packets are written.
  boost::asio::post(ep_->strand(), [self = shared_from_this(), code, why = std::string(reason)] {
    std::lock_guard lock(self->mu_);
    if (self->closed_) return;
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(why.data()),
                                                        why.size());
    self->close_locked(e, self->close_reason_);
  });
}

void Conn::start_close_from_endpoint(std::string_view reason) { close(0, reason); }

SocketAddress Conn::remote_address() {
  std::lock_guard lock(mu_);
  const ngtcp2_path* p = conn_ ? ngtcp2_conn_get_path(conn_) : nullptr;
  if (p) {
    if (auto a = SocketAddress::from_sockaddr(p->remote.addr, p->remote.addrlen)) return a->unmapped();
  }
  if (auto a = SocketAddress::from_sockaddr(&remote_.sa, remote_len_)) return a->unmapped();
  return {};
}

std::optional<peer::crypto::PublicKey> Conn::peer_key() {
  std::lock_guard lock(mu_);
  return peer_key_;
}

std::string Conn::alpn() {
  std::lock_guard lock(mu_);
  gnutls_datum_t selected{};
  if (tls_ == nullptr || gnutls_alpn_get_selected_protocol(tls_, &selected) < 0) return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// ---------------------------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<Conn> conn, std::int64_t id, bool local)
    : conn_(std::move(conn)), id_(id), local_(local) {}

rt::awaitable<void> Stream::write(std::span<const std::uint8_t> data, bool whole) {
  Conn& c = *conn_;
  while (!data.empty()) {
    auto wait = writable_.notified();
    {
      std::lock_guard lock(c.mu_);
      if (c.ended_locked()) throw TransportError::quic_write("connection lost: " + c.close_reason_);
      if (!write_error_.empty()) throw TransportError::quic_write(write_error_);
      if (fin_requested_) throw TransportError::quic_write("stream already finished");
      if (!open_) throw TransportError::quic_write("stream closed");
      const std::uint64_t held = unacked();
      if (held < kStreamSendBuffer) {
        const std::size_t take = whole ? data.size() : std::min<std::size_t>(data.size(), kStreamSendBuffer - held);
        sendq_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        queued_ += take;
        data = data.subspan(take);
        // Wake the next writer too: room may be left.
        if (unacked() < kStreamSendBuffer) writable_.notify_one();
        c.schedule_flush();
        continue;
      }
    }
    co_await std::move(wait);
  }
}

void Stream::finish() {
  {
    std::lock_guard lock(conn_->mu_);
    if (!write_error_.empty()) throw TransportError::quic_write(write_error_);
    if (conn_->ended_locked()) throw TransportError::quic_write("connection lost: " + conn_->close_reason_);
    if (fin_requested_) return;
    fin_requested_ = true;
  }
  conn_->schedule_flush();
}

void Stream::reset(std::uint64_t code) {
  {
    std::lock_guard lock(conn_->mu_);
    if (!open_ || conn_->closed_ || !conn_->conn_) return;
    ngtcp2_conn_shutdown_stream_write(conn_->conn_, id_, code);
    write_error_ = "stream reset";
    writable_.notify_one();
  }
  conn_->schedule_flush();
}

void Stream::set_priority(std::int32_t priority) {
  std::lock_guard lock(conn_->mu_);
  priority_ = priority;
}

std::size_t Stream::take_locked(std::span<std::uint8_t> out) {
  Conn& c = *conn_;
  std::size_t n = 0;
  while (n < out.size() && !recvq_.empty()) {
    Bytes& front = recvq_.front();
    const std::size_t take = std::min(out.size() - n, front.size() - recv_front_);
    std::memcpy(out.data() + n, front.data() + recv_front_, take);
    n += take;
    recv_front_ += take;
    if (recv_front_ == front.size()) {
      recvq_.pop_front();
      recv_front_ = 0;
    }
  }
  if (open_ && c.conn_ && !c.closed_) {
    ngtcp2_conn_extend_max_stream_offset(c.conn_, id_, n);
    ngtcp2_conn_extend_max_offset(c.conn_, n);
    c.schedule_flush();
  }
  return n;
}

std::optional<std::size_t> Stream::try_read_some(std::span<std::uint8_t> out) {
  std::lock_guard lock(conn_->mu_);
  if (!recvq_.empty() && !out.empty()) return take_locked(out);
  if (!reset_code_ && fin_received_) return 0;
  return std::nullopt;
}

bool Stream::try_write(std::span<const std::uint8_t> data, Bytes* owned) {
  if (data.empty()) return true;
  Conn& c = *conn_;
  const std::size_t size = data.size();
  {
    std::lock_guard lock(c.mu_);
    if (c.ended_locked() || !write_error_.empty() || fin_requested_ || !open_ || unacked() >= kStreamSendBuffer)
      return false;
    if (owned) {
      sendq_.push_back(std::move(*owned));
    } else {
      sendq_.emplace_back(data.begin(), data.end());
    }
    queued_ += size;
  }
  // A small piece (a keystroke, a terminal's reply) is written here rather than from the
  // endpoint's strand, one hop sooner: every use of the connection is under its mutex. Bulk data
  // is left to the strand's flush, which takes what several writes queued in one pass.
  if (size <= kWriteInPlace) {
    c.flush();
  } else {
    c.schedule_flush();
  }
  return true;
}

rt::awaitable<std::size_t> Stream::read_some(std::span<std::uint8_t> out) {
  Conn& c = *conn_;
  for (;;) {
    auto wait = readable_.notified();
    {
      std::lock_guard lock(c.mu_);
      if (!recvq_.empty() && !out.empty()) co_return take_locked(out);
      if (reset_code_)
        throw TransportError::quic_read("stream reset by peer with code " + std::to_string(*reset_code_));
      if (fin_received_) co_return 0;
      if (c.ended_locked()) throw TransportError::quic_read("connection lost: " + c.close_reason_);
      if (!open_) co_return 0;
      if (out.empty()) co_return 0;
    }
    co_await std::move(wait);
  }
}

void Stream::stop(std::uint64_t code) {
  {
    std::lock_guard lock(conn_->mu_);
    if (stopped_) return;
    stopped_ = true;
    std::size_t unread = 0;
    for (auto& b : recvq_) unread += b.size();
    unread -= recv_front_;
    recvq_.clear();
    recv_front_ = 0;
    if (!open_ || conn_->closed_ || !conn_->conn_) return;
    ngtcp2_conn_shutdown_stream_read(conn_->conn_, id_, code);
    ngtcp2_conn_extend_max_offset(conn_->conn_, unread);
  }
  conn_->schedule_flush();
}

}  // namespace quarrin::lanthe::quic
