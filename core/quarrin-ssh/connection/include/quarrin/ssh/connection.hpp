#pragma once
#include "quarrin/base/person_text.hpp"
#include "quarrin/ssh/stage.hpp"
// One hop's SSH connection: the handshake over a stream someone else connected, the host-key
// check before anything else is sent, and keep-alive while it lives. Authentication (auth.hpp)
// runs on it afterwards; connect_hop (chain.hpp) does all three.
//
//   int fd = ...;  // a connected TCP socket, or one end of a socketpair pumped to a jump channel
//   auto conn = co_await handshake_hop(fd, host, build_client_config(host), verifier, options);
//
// A chain connects its first hop over a dialled socket and every further hop over a socketpair
// whose other end is pumped to a direct-tcpip channel of the hop before; each hop is one
// `HopConnection` with a thread of its own (hop_thread.hpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/config.hpp"
#include "quarrin/ssh/global_request_gate.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/hop_thread.hpp"

namespace quarrin::protocol {
struct Host;
class CredentialProvider;
}  // namespace quarrin::protocol

namespace quarrin::ssh {

using CredentialProvider = protocol::CredentialProvider;

// Progress reports of a connect: a stage name ("ssh_handshake", "authenticating", ...) and an
// optional detail. Called from the connecting task; must not block.

// The first hop's messages read "SSH handshake with <host>:<port> ..."; those of a hop reached
// through a jump host "ProxyJump SSH handshake with <host>:<port> ...".
enum class HopRole : std::uint8_t { First, Jump };

struct HopConnectOptions {
  rt::Clock::time_point deadline;  // end of the whole connect budget
  rt::CancellationToken cancel;
  StageSink on_stage;  // may be empty
  HopRole role = HopRole::First;
  std::uint32_t session_id = 0;  // for logs; 0 for connections of the tunnel engine
};

struct NegotiatedAlgorithms {
  std::string kex, cipher_in, cipher_out, hmac_in, hmac_out;
};

class HopConnection {
 public:
  ~HopConnection();
  HopConnection(const HopConnection&) = delete;
  HopConnection& operator=(const HopConnection&) = delete;

  // --- Any thread ---
  HopThread& hop() noexcept { return hop_; }
  const std::string& hostname() const noexcept { return hostname_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::string& username() const noexcept { return username_; }
  std::uint32_t session_id() const noexcept { return session_id_; }
  // Set once the handshake is done.
  const ServerHostKey& server_key() const noexcept { return server_key_; }
  const NegotiatedAlgorithms& algorithms() const noexcept { return algorithms_; }

  // Yields the reason once the transport has ended (a disconnect from the server, a socket
  // error, a keep-alive time-out); nullopt if the connection is destroyed first. Once.
  rt::oneshot::Receiver<std::optional<text::PersonText>> take_disconnect_notice();
  bool transport_closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // Every global request of this connection (forwards, keep-alive probes) goes through it
  // (hop_global_request). It lives as long as the connection; once the session is closed it
  // refuses requests, which then fail as "SSH hop closed".
  GlobalRequestGate& gate() noexcept { return *gate_; }
  // Why the transport ended; empty while it lives.
  text::PersonText close_reason() const;
  // Set when the keep-alive declared the server gone.
  bool keepalive_timed_out() const noexcept { return keepalive_dead_.load(std::memory_order_acquire); }
  // Set when a later key exchange (a re-key) presented another host key than the handshake's:
  // the transport was ended there, before anything went on under the new keys.
  bool host_key_changed() const noexcept { return host_key_changed_.load(std::memory_order_acquire); }
  // The time its login waited for the person (a password asked in the window): not the
  // connect's, whose budget the connect's later steps get back by it.
  void add_time_waiting_for_person(std::chrono::nanoseconds waited) noexcept {
    waited_for_person_.fetch_add(waited.count(), std::memory_order_relaxed);
  }
  std::chrono::nanoseconds time_waiting_for_person() const noexcept {
    return std::chrono::nanoseconds(waited_for_person_.load(std::memory_order_relaxed));
  }

  // Probes the server every `settings.interval` once authenticated; after `max_misses` intervals
  // in which a probe stayed unanswered and nothing else arrived, the transport is shut down
  // with a keep-alive time-out: between max_misses and max_misses + 1 intervals after the server
  // fell silent. Probes are global requests taking their turn at the gate, one at a time.
  void start_keepalive(KeepAliveSettings settings);

  // Sends the disconnect message (reason 11, by application; `description` when given, else the
  // library's) and closes the transport; waits until the hop has done so.
  rt::awaitable<void> disconnect(std::string description = {});
  // Waits, at most `limit`, until everything attached has ended by itself (the channel of the
  // next jump hop closes once that hop said goodbye and the server passed it on). A chain is
  // closed from the target down, and a server drops what it has not yet passed on when the
  // goodbye of its own client arrives: a jump hop waits this long for the goodbye above it (an
  // answering server closes the channel within milliseconds; callers bound the whole close).
  static constexpr std::chrono::milliseconds kGoodbyePassage{400};
  rt::awaitable<void> wait_attachments_ended(rt::Clock::duration limit);

  // --- Hop thread only ---
  ssh_session session() const noexcept {
    hop_.assert_on_thread();
    return session_;
  }
  // The signature algorithms the server announced during the handshake ("server-sig-algs");
  // nullopt when it announced none. Final once the "ssh-userauth" service was granted.
  const std::optional<std::string>& server_sig_algs() const noexcept {
    hop_.assert_on_thread();
    return hop_.server_sig_algs();
  }
  // Authentication is over: the announcement is not looked for any more.
  void stop_watching_extensions() {
    hop_.assert_on_thread();
    hop_.stop_watching_extensions();
  }
  // Packets received and sent so far.
  std::uint64_t received_packets() const noexcept { return rx_.in_packets; }
  std::uint64_t sent_packets() const noexcept { return rx_.out_packets; }

  // Something that lives on this connection's session, such as the channel pump of the next jump
  // hop. It hears of the transport's end, and it is destroyed before the session is freed (or
  // earlier, by detach). Never destroy one from inside a libssh callback of its own: post the
  // detach to the hop instead.
  class Attachment {
   public:
    virtual ~Attachment() = default;
    virtual void transport_ended() = 0;
  };
  using AttachmentId = std::uint64_t;
  AttachmentId attach(std::unique_ptr<Attachment> attachment);
  // Destroys the attachment; an id already gone is ignored.
  void detach(AttachmentId id);

  // A forwarded-tcpip channel the server asks to open for a remote forward (RFC 4254 7.2). It
  // waits, unanswered, until accept_forwarded_channel or refuse_forwarded_channel answers it, so
  // whoever decides may first connect to the forward's target.
  struct ForwardedChannelRequest {
    std::uint64_t id = 0;
    std::string connected_address;
    std::uint32_t connected_port = 0;
    std::string originator_address;
    std::uint32_t originator_port = 0;
  };
  // From now on every forwarded-tcpip open of the server goes to `handler` (which must not
  // block), up to kMaxWaitingForwarded waiting at once (more are refused). Whatever else the
  // server asks of this client is refused as it arrives, with or without a handler.
  void set_forwarded_channel_handler(UniqueFunction<void(ForwardedChannelRequest)> handler);
  // The open channel of a waiting request; null when the request is gone or libssh failed.
  ssh_channel accept_forwarded_channel(std::uint64_t id);
  // libssh 0.10 refuses a channel only as "administratively prohibited".
  void refuse_forwarded_channel(std::uint64_t id);
  static constexpr std::size_t kMaxWaitingForwarded = 1024;

  // What a server may make this client hold and do without end, bounded. What waits to be
  // written to a server that does not read (answers to its requests, window adjusts; channel
  // data waits with its channel, whose writers stop while anything waits here): past
  // kMaxUnsentOutput the connection ends, "the server stopped reading: N MiB waited". Requests
  // and channel opens nobody asked for: each costs a packet read and one written, so a server
  // may send kUnaskedBurst at once and kUnaskedPerSecond on and on; more, and the connection
  // ends with how many it sent. Both count what libssh answers by itself while it reads as much
  // as what this client refuses, and what libssh dropped with a warning (a message for a channel
  // that does not exist, an answer to nothing this client asked: an open confirmed that it never
  // opened or closed already, a success or failure of a request it never sent). What libssh answers for the channels' own traffic (a window adjust on
  // a channel's first data, its close) is not the server's asking: each channel this client
  // opens or accepts pays for kAnswersPerChannel of them (expect_channel_answers), at most
  // kAnswerCredit banked, so forwarded connections by the thousand a second are never taken for
  // a flood, while a flood of messages that open nothing pays for none of its answers.
  static constexpr std::uint64_t kMaxUnsentOutput = 4 * 1024 * 1024;
  static constexpr double kUnaskedBurst = 2'000;
  static constexpr double kUnaskedPerSecond = 1'000;
  static constexpr std::uint64_t kAnswersPerChannel = 4;
  static constexpr std::uint64_t kAnswerCredit = 256;

  // A channel was opened or accepted: the answers libssh gives for its traffic are this
  // client's asking, not the server's (hop thread).
  void expect_channel_answers() noexcept {
    answer_credit_ = std::min(kAnswerCredit, answer_credit_ + kAnswersPerChannel);
  }

  // What was refused so far of what the server sent unasked.
  struct Refused {
    std::uint64_t channel_opens = 0;
    std::uint64_t global_requests = 0;
    std::uint64_t channel_requests = 0;
    std::uint64_t other = 0;
  };
  const Refused& refused() const noexcept {
    hop_.assert_on_thread();
    return refused_;
  }

 private:
  friend rt::awaitable<std::shared_ptr<HopConnection>> handshake_hop(int, const protocol::Host&, const ClientConfig&,
                                                                     std::shared_ptr<HostKeyVerifier>,
                                                                     const HopConnectOptions&);
  HopConnection(int fd, const protocol::Host& host, std::uint32_t session_id, HopRole role);

  // Hop thread.
  void open_session(const ClientConfig& config, const text::PersonText& label);
  void watch_transport();
  // True once the transport has ended (reporting it the first time).
  bool check_transport();
  // `in_libssh`: called from a libssh callback, which the session's poll context must outlive.
  void transport_ended(text::PersonText reason, bool in_libssh = false);
  void keepalive_tick();
  void take_server_requests();
  void close_session();
  void count_refused(ssh_message msg);
  // libssh's output not yet written to the socket, an upper bound (hop thread).
  std::uint64_t unsent_output() const noexcept;
  // What the server sent unasked since the last look: libssh's answers beyond what the server's
  // traffic paid for, and the messages it dropped (hop thread).
  std::uint64_t take_unasked() noexcept;
  // `count` more things the server sent were answered unasked; past the bucket's bound the
  // transport ends (`in_libssh` as for transport_ended).
  void note_unasked(std::uint64_t count, bool in_libssh);
  static int refuse_unasked(ssh_session session, ssh_message msg, void* user);
  // libssh reports each finished key exchange, the first and every re-key, as status 1.0.
  static void on_connect_status(void* user, float status);
  void check_rekeyed_host_key();

  const std::string hostname_;
  const std::uint16_t port_;
  const std::string username_;
  const std::uint32_t session_id_;
  const HopRole role_;
  ServerHostKey server_key_;
  NegotiatedAlgorithms algorithms_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> keepalive_dead_{false};
  std::atomic<bool> host_key_changed_{false};
  std::atomic<std::int64_t> waited_for_person_{0};
  mutable std::mutex mu_;  // guards reason_, notice_rx_
  text::PersonText reason_;
  rt::oneshot::Sender<std::optional<text::PersonText>> notice_tx_;
  rt::oneshot::Receiver<std::optional<text::PersonText>> notice_rx_;

  // Hop-thread state.
  int fd_;
  bool connect_started_ = false;
  ssh_session session_ = nullptr;
  ssh_counter_struct rx_{};      // packets: what libssh made of them (payload bytes)
  ssh_counter_struct socket_{};  // bytes: what it handed to the socket
  // The counters when libssh last had nothing left to write.
  struct {
    std::uint64_t payload = 0, packets = 0, socket = 0;
  } written_base_;
  double unasked_level_ = 0;  // the leaky bucket of requests nobody asked for
  HopThread::Clock::time_point unasked_at_{}, unasked_since_{};
  std::uint64_t unasked_run_ = 0;    // since the bucket was last empty
  std::uint64_t answers_seen_ = 0;   // of hop_.answers()
  std::uint64_t dropped_seen_ = 0;   // of hop_.dropped_messages()
  std::uint64_t answer_credit_ = 0;  // answers the channels' own traffic may bring
  // Refused by the message callback, while libssh read; each refusal is one of its answers too.
  std::uint64_t refused_reading_ = 0, refused_reading_seen_ = 0;
  ssh_callbacks_struct callbacks_{};
  bool key_pinned_ = false;                  // server_key_ was read: later exchanges must present it again
  std::unique_ptr<GlobalRequestGate> gate_;  // set in the constructor, never reset
  std::map<AttachmentId, std::unique_ptr<Attachment>> attachments_;
  AttachmentId next_attachment_ = 1;
  UniqueFunction<void(ForwardedChannelRequest)> forwarded_handler_;
  std::map<std::uint64_t, ssh_message> forwarded_waiting_;
  std::uint64_t next_forwarded_ = 1;
  Refused refused_;
  struct KeepAlive {
    KeepAliveSettings settings;
    bool running = false;
    bool probe_in_flight = false;
    std::uint64_t last_rx = 0;
    std::uint32_t misses = 0;
  } keepalive_;
  // While a probe's reply is all the connection waits for, its arrival alone need not wake the
  // hop thread: it is read at the next wake-up (the next probe's at the latest).
  void allow_quiet_probe_reply();

  // Last member: its thread ends (running the session's clean-up) before the state above goes.
  HopThread hop_;
};

// The SSH handshake over `fd` (taken over; closed with the connection), then the host-key check
// through `verifier`, all within the options' deadline and cancellation. Reports the stage
// "ssh_handshake". Nothing but the handshake is sent before the key is accepted.
// Errors (SshException): Cancelled/Timeout "<label> cancelled/timed out", HostKeyRejected
// "[ProxyJump ]host key verification failed for <host>:<port>", ConnectFailed
// "<label> failed: <error>", where <label> is "[ProxyJump ]SSH handshake with <host>:<port>".
rt::awaitable<std::shared_ptr<HopConnection>> handshake_hop(int fd, const protocol::Host& host,
                                                            const ClientConfig& config,
                                                            std::shared_ptr<HostKeyVerifier> verifier,
                                                            const HopConnectOptions& options);

// The reason text of a disconnect message: its description, or "remote disconnect (<name>)"
// with the name of the reason code (e.g. "ByApplication") when the description is empty.
std::string disconnect_reason_text(std::uint32_t code, std::string_view description);

}  // namespace quarrin::ssh
