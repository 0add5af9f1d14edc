#pragma once
// The QUIC layer under the peer link, on ngtcp2 and GnuTLS: one `Endpoint` per UDP socket (its
// strand runs the socket, the timers and every packet written), its `Conn`s and their `Stream`s.
//
// Threads: the endpoint's strand reads the socket in batches, hands each QUIC packet to its
// connection, and writes every connection touched once the batch is done and the tasks it woke
// have run (never inside an ngtcp2 callback). Callers on other tasks reach a connection through
// its mutex, which serialises every use of the ngtcp2_conn, its GnuTLS session and its timer; a
// stream write that fits writes the packets itself, other callers ask the strand to write with
// `schedule_flush`, and waits on the socket are only ever set on the strand. The mutex is never
// held across a suspension: waits use rt::Notify.
//
// Workarounds the library version needs: the random draw that greases the fixed bit is forced to
// zero, connection ids never carry the STUN cookie where STUN would look for it, datagrams above
// the path's room are dropped at the head of the queue rather than left to stall it, flow-control
// windows and the peer's stream allowance are raised by us as data is read and streams close.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarrin/lanthe/address.hpp"
#include "quarrin/lanthe/config.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/mux.hpp"
#include "quarrin/peer/crypto/identity.hpp"
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/sync.hpp"
#include "../tls_internal.hpp"

namespace quarrin::lanthe::quic {

// Over the runtime's own executor, never over another strand (a task's): each handler of the
// endpoint then goes through one strand, and one that is not type-erased.
using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
using Bytes = std::vector<std::uint8_t>;

ngtcp2_tstamp now_ts() noexcept;

// One source connection id length for every connection of a socket, so a short header's id can
// be read without knowing its connection.
inline constexpr std::size_t kCidLen = 18;
// Bytes a stream may hold unacknowledged before a writer waits.
inline constexpr std::size_t kStreamSendBuffer = 2 * 1024 * 1024;
// Room a short-header packet needs around a DATAGRAM frame (header, connection id, packet number,
// AEAD tag, frame type and length), rounded up.
inline constexpr std::size_t kDatagramOverhead = 50;
// Packets per segmentation-offload send: at most the system's 64 segments, and together within
// one UDP datagram's 64 KiB.
inline constexpr std::size_t kMaxBatch = 64;
inline constexpr std::size_t kMaxBatchBytes = 65000;
// Received stream bytes are kept in chunks of this size, so a run of packets costs one
// allocation rather than one each.
inline constexpr std::size_t kRecvChunk = 64 * 1024;
// A stream write of at most this many bytes that fits writes its packets at once.
inline constexpr std::size_t kWriteInPlace = 16 * 1024;
// Deadlines already due after a write that the write takes itself before the timer is armed
// (each may write again): enough for the pacer's and an acknowledgement's.
inline constexpr int kDueDeadlinePasses = 2;
// Connection-level receive window: several streams' worth.
inline constexpr std::uint64_t kConnectionWindowStreams = 8;

// The QUIC settings of every connection of an endpoint, built once.
struct TransportSettings {
  LantheConfig config;
  ngtcp2_cc_algo cc = NGTCP2_CC_ALGO_BBR;
  ngtcp2_duration idle_timeout = 0;
  ngtcp2_duration keep_alive = 0;
  ngtcp2_duration initial_rtt = 0;
  std::size_t max_udp_payload = 1200;
  bool no_pmtud = true;
  std::uint64_t stream_window = 0;
  std::uint64_t connection_window = 0;
};
// Crypto (TlsError) when a duration does not fit QUIC's variable-length integers.
std::shared_ptr<const TransportSettings> make_transport_settings(const LantheConfig& config);

// The side channels of a shared socket.
struct SideChannels {
  rt::broadcast::Sender<StunDatagram> stun;
  rt::broadcast::Sender<SignalDatagram> signal;
  rt::broadcast::Sender<PunchProbeDatagram> punch;

  static SideChannels make();
};

class Conn;
class Endpoint;
struct Callbacks;

class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<Conn> conn, std::int64_t id, bool local);
  std::int64_t id() const noexcept { return id_; }

  // Queues `data`, waiting while the stream holds its limit unacknowledged. With `whole` the
  // bytes go in at once after a wait for any room, so a caller cancelled while waiting leaves
  // nothing of them behind and one cancelled never leaves a part: a frame is never split by a
  // cancellation. Throws QuicWrite when the stream or the connection can no longer send.
  rt::awaitable<void> write(std::span<const std::uint8_t> data, bool whole);
  // Ends the send half after the queued bytes; QuicWrite when it was reset or closed.
  void finish();
  void reset(std::uint64_t code);
  void set_priority(std::int32_t priority);
  // Up to out.size() bytes; 0 at the end of the stream. QuicRead when the peer reset it or the
  // connection ended.
  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out);
  void stop(std::uint64_t code);
  // Without waiting: what read_some would return, nothing when it would wait or fail; `data`
  // queued as one piece when there is room (moved from `owned` when given, which holds it),
  // false when write would wait or fail.
  std::optional<std::size_t> try_read_some(std::span<std::uint8_t> out);
  bool try_write(std::span<const std::uint8_t> data, Bytes* owned);

 private:
  friend class Conn;
  friend struct Callbacks;
  std::uint64_t unacked() const noexcept { return queued_ - acked_; }
  // Under the connection's mutex: moves queued bytes into `out`, raising the flow-control
  // windows by as much.
  std::size_t take_locked(std::span<std::uint8_t> out);
  bool has_pending() const noexcept { return sent_ < queued_ || (fin_requested_ && !fin_sent_); }

  std::shared_ptr<Conn> conn_;
  const std::int64_t id_;
  const bool local_;
  std::int32_t priority_ = 0;
  // Send side, under the connection's mutex: chunks from offset `base_` on, kept until acknowledged.
  std::deque<Bytes> sendq_;
  std::uint64_t base_ = 0;
  std::uint64_t queued_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t acked_ = 0;
  bool fin_requested_ = false;
  bool fin_sent_ = false;
  bool blocked_ = false;  // flow control: parked until the peer raises the limit
  std::string write_error_;
  rt::Notify writable_;
  // Receive side.
  std::deque<Bytes> recvq_;
  std::size_t recv_front_ = 0;
  bool fin_received_ = false;
  std::optional<std::uint64_t> reset_code_;
  bool stopped_ = false;
  rt::Notify readable_;
  bool open_ = true;  // still known to ngtcp2
};

struct ConnStats {
  std::uint64_t cwnd = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_lost = 0;
  std::chrono::nanoseconds rtt{0};
  std::chrono::nanoseconds min_rtt{0};
  std::size_t mtu = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using DatagramSink = std::function<void(std::span<const std::uint8_t>)>;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool is_server() const noexcept { return server_; }
  // Until the handshake is confirmed (the client waits for the server's HANDSHAKE_DONE, so a
  // client certificate the server refuses fails here). QuicConnection with the reason otherwise.
  rt::awaitable<void> handshake();
  rt::awaitable<std::shared_ptr<Stream>> open_bidi();
  // The next stream the peer opened; QuicConnection once the connection ended.
  rt::awaitable<std::shared_ptr<Stream>> accept_bidi();

  // Queues one datagram (QuicDatagram when the peer takes none, it exceeds the peer's limit or
  // the connection ended). One bigger than the path's current room is dropped when it reaches
  // the head of the queue.
  void send_datagram(Bytes payload);
  // The largest payload that goes out now; 0 when the peer takes no datagrams.
  std::size_t max_datagram_size();
  // Where received datagrams go; those that came before it was set are handed over first.
  void set_datagram_sink(DatagramSink sink);

  ConnStats stats();
  bool is_closed();
  // The reason the connection ended, for QuicConnection texts.
  std::string close_reason();
  rt::awaitable<void> closed();
  // Closes at once with an application code and reason; never waits for queued data.
  void close(std::uint64_t code, std::string_view reason);
  SocketAddress remote_address();
  std::optional<peer::crypto::PublicKey> peer_key();
  // The application protocol both sides agreed on; empty before the handshake.
  std::string alpn();
  std::uint64_t datagrams_dropped() const noexcept { return datagrams_dropped_.load(); }

  // Used by Endpoint and Stream.
  static std::shared_ptr<Conn> make_client(std::shared_ptr<Endpoint> ep, const SocketAddress& remote,
                                           std::shared_ptr<const TlsClientConfig> tls, const std::string& sni);
  static std::shared_ptr<Conn> make_server(std::shared_ptr<Endpoint> ep, const ngtcp2_pkt_hd& hd,
                                           const SocketAddress& remote);
  // One received packet, at `ts` (when its read returned).
  void on_packet(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts);
  void flush();  // on the strand
  void schedule_flush();
  // After the packets of one read, on the strand: at once when they woke no reader, otherwise as
  // schedule_flush but behind the work already queued on the runtime (the tasks the read woke)
  // and the work that queues in turn.
  void flush_after_read();
  void start_close_from_endpoint(std::string_view reason);

 private:
  friend class Stream;
  friend struct Callbacks;
  Conn(std::shared_ptr<Endpoint> ep, bool server);

  bool setup_common(const SocketAddress& remote, std::string& error);
  // Writes what is due and arms the timer; write_packets_locked writes once (false: the connection
  // ended, or the socket is full); handle_expiry_locked takes a due deadline (false: ended).
  void write_locked();
  bool write_packets_locked();
  bool handle_expiry_locked(ngtcp2_tstamp now);
  bool send_batch_locked(const std::uint8_t* data, std::size_t len, std::size_t segment, const SocketAddress& to);
  void arm_timer_locked();
  // True when the packet ended the connection.
  bool on_packet_locked(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts);
  void read_packet_locked(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts);
  void on_timer();
  void on_timer_locked();
  // Lets the streams of an ended connection go, outside the mutex (their destructors may drop
  // the last reference to this connection's parts).
  void drop_released();
  void handle_read_error_locked(int rv);
  void enter_closed_locked(std::string reason, bool closing, bool silent);
  void close_locked(const ngtcp2_connection_close_error& error, std::string reason);
  void wake_all_locked();
  void finish_later_locked();
  std::uint64_t lost_packets_locked();
  std::shared_ptr<Stream> find_stream_locked(std::int64_t id);
  bool ended_locked() const noexcept { return closed_ || local_close_; }

  std::shared_ptr<Endpoint> ep_;
  const bool server_;
  std::mutex mu_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const TlsClientConfig> client_tls_;
  bool grease_draw_ = false;
  ngtcp2_sockaddr_union local_{};
  ngtcp2_sockaddr_union remote_{};
  ngtcp2_socklen local_len_ = 0;
  ngtcp2_socklen remote_len_ = 0;
  std::vector<std::string> routed_;  // connection ids routed to this connection

  std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
  std::map<std::int64_t, std::shared_ptr<Stream>> released_streams_;
  std::pair<rt::mpsc::Sender<std::shared_ptr<Stream>>, rt::mpsc::Receiver<std::shared_ptr<Stream>>> incoming_;
  rt::AsyncMutex accept_mu_;
  rt::Notify streams_available_;

  std::deque<Bytes> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  DatagramSink sink_;
  std::deque<Bytes> dgram_early_;
  std::atomic<std::uint64_t> datagrams_dropped_{0};

  bool woke_reader_ = false;  // a packet read since the last flush handed something to a reader
  bool handshake_done_ = false;
  bool announced_ = false;
  bool closed_ = false;
  bool local_close_ = false;  // asked for by a caller; the strand sends the packet
  bool draining_ = false;
  std::string close_reason_;
  Bytes close_packet_;
  std::optional<peer::crypto::PublicKey> peer_key_;
  std::string tls_failure_;
  rt::Notify state_;

  std::uint64_t packets_sent_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::uint64_t lost_datagrams_ = 0;
  std::uint64_t lost_in_closed_streams_ = 0;

  Bytes txbuf_;
  Bytes pending_tx_;  // a batch the socket refused for now, with its segment size and path
  std::size_t pending_segment_ = 0;
  SocketAddress pending_to_;
  boost::asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // the pending wait's deadline; UINT64_MAX: none
  std::atomic<bool> flush_scheduled_{false};
  bool removed_ = false;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Takes a bound UDP socket (`fd`, owned from now on); `mux` sends side-channel datagrams to
  // `side`. Throws TransportError (Io).
  static std::shared_ptr<Endpoint> create(const rt::any_executor& ex, int fd,
                                          std::shared_ptr<const TransportSettings> settings,
                                          std::shared_ptr<const TlsServerConfig> server_tls,
                                          std::optional<SideChannels> side);
  ~Endpoint();

  void start();
  // Closes every connection with code 0 and `reason` and stops reading; idempotent.
  void stop(std::string_view reason);
  bool stopped() const noexcept { return stopped_.load(); }

  SocketAddress local_address() const;
  const TransportSettings& settings() const noexcept { return *settings_; }
  Strand& strand() noexcept { return strand_; }
  // The runtime's executor under the strand, for tasks of the link.
  rt::any_executor executor() const { return strand_.get_inner_executor(); }
  int fd() const noexcept { return fd_; }

  // A new client connection to `remote` (normalised to the socket's family), already sending.
  std::shared_ptr<Conn> connect(const SocketAddress& remote, std::shared_ptr<const TlsClientConfig> tls,
                                const std::string& sni);
  // Accept incoming connections from now on.
  void listen();
  rt::awaitable<std::shared_ptr<Conn>> accept();

  // `dst` as the socket sends to it: an IPv4 address becomes IPv4-mapped on an IPv6 socket.
  SocketAddress normalize_dst(const SocketAddress& dst) const;
  // One datagram outside QUIC, waiting while the socket is full; Io on any other failure.
  rt::awaitable<void> send_raw(const SocketAddress& dst, std::span<const std::uint8_t> bytes);
  const std::optional<SideChannels>& side_channels() const noexcept { return side_; }

  // Test hooks: drop this share of outgoing QUIC packets; QUIC packets received and those
  // without the fixed bit.
  void set_tx_loss(double share) noexcept { tx_loss_.store(share); }
  // Test hook: the next `sends` sends find the socket full (nothing leaves; the wait for room
  // sends them again).
  void set_tx_would_block(int sends) noexcept { tx_would_block_.store(sends); }
  bool take_would_block() noexcept {
    if (tx_would_block_.load(std::memory_order_relaxed) <= 0) return false;
    return tx_would_block_.fetch_sub(1) > 0;
  }
  double tx_loss() const noexcept { return tx_loss_.load(); }
  std::uint64_t quic_packets_received() const noexcept { return quic_received_.load(); }
  std::uint64_t packets_without_fixed_bit() const noexcept { return no_fixed_bit_.load(); }

  // Used by Conn.
  void add_route(const std::uint8_t* cid, std::size_t len, const std::shared_ptr<Conn>& conn);
  void remove_route(const std::string& cid);
  void remove_conn(const std::shared_ptr<Conn>& conn);
  // False when nobody will accept it (stopping, or the queue is full): the caller closes it.
  bool announce(std::shared_ptr<Conn> conn);
  void wait_writable(std::shared_ptr<Conn> conn);
  Bytes new_cid();
  const std::uint8_t* reset_secret() const noexcept { return reset_secret_; }
  bool drop_for_loss();
  bool gso() const noexcept { return gso_.load(); }
  void disable_gso() noexcept { gso_.store(false); }
  std::shared_ptr<const TlsServerConfig> server_tls() const noexcept { return server_tls_; }

 private:
  Endpoint(const rt::any_executor& ex, int fd, std::shared_ptr<const TransportSettings> settings,
           std::shared_ptr<const TlsServerConfig> server_tls, std::optional<SideChannels> side);
  void arm_read();
  void on_readable();
  void handle_datagram(const SocketAddress& from, std::span<const std::uint8_t> data, ngtcp2_tstamp ts,
                       std::vector<std::shared_ptr<Conn>>& touched);
  bool dispatch_side_channel(const SocketAddress& from, std::span<const std::uint8_t> data);

  Strand strand_;
  boost::asio::ip::udp::socket socket_;
  int fd_;
  std::shared_ptr<const TransportSettings> settings_;
  std::shared_ptr<const TlsServerConfig> server_tls_;
  std::optional<SideChannels> side_;
  SocketAddress local_;

  // Looked up by a view of the packet's connection id, without copying it.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const noexcept { return std::hash<std::string_view>{}(cid); }
  };
  std::mutex routes_mu_;
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> routes_;
  // The connection the last datagram of the read in progress went to, on the strand only.
  struct LastRoute {
    std::array<char, NGTCP2_MAX_CIDLEN> cid{};
    std::size_t len = 0;
    std::shared_ptr<Conn> conn;
  } last_route_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::atomic<bool> accepting_{false};
  std::pair<rt::mpsc::Sender<std::shared_ptr<Conn>>, rt::mpsc::Receiver<std::shared_ptr<Conn>>> accepted_;
  rt::AsyncMutex accept_mu_;

  std::mutex write_mu_;
  std::vector<std::weak_ptr<Conn>> write_waiters_;
  bool write_armed_ = false;

  std::uint8_t reset_secret_[32];
  std::atomic<bool> stopped_{false};
  std::atomic<double> tx_loss_{0};
  std::atomic<int> tx_would_block_{0};
  std::mutex rng_mu_;
  std::mt19937_64 rng_;
  std::atomic<std::uint64_t> quic_received_{0};
  std::atomic<std::uint64_t> no_fixed_bit_{0};
  std::atomic<bool> gso_{true};
  std::uint8_t peek_byte_ = 0;  // where the wait for the next datagram peeks (arm_read)
};

}  // namespace quarrin::lanthe::quic
