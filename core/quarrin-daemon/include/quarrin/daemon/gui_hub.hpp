#pragma once
// The hub of the application clients connected to gui.sock: the client registry with two
// bounded outbound queues per client, the three ways of delivering frames, the reverse requests
// to the application (credentials and approvals), and the in-memory store of inline secrets.
//
// Delivery:
//   send_to_client               one client, waits for queue room without a limit (responses)
//   broadcast_frame_nonblocking  every client, never waits; a full queue loses the frame (PTY output)
//   broadcast_frame_reliable     every client, never waits (events): a frame that finds the queue
//                                full waits in that client's own lane, which a task of its own
//                                moves on; a client whose queue stays full for 2 s (or whose lane
//                                fills) is disconnected, so no client ever waits on another. The
//                                application is never dropped for it: its events are, counted,
//                                and it is told how many (core.events_dropped) once it reads again
// Queue rule: PTY output frames go to the PTY queue (2048), every other frame to the control
// queue (1024); a client's writer always takes control frames first.
//
// Write-through: while a connection's writer waits with nothing queued and nothing in hand, PTY
// output is written straight to its socket by whoever publishes it (without waiting: a frame the
// socket cannot take whole is queued, or its unsent rest handed to the writer), so a keystroke's
// echo needs no task woken on its way out. Once a frame is queued, output waits its turn behind it.
//
// The application. A client proves it is the operator's application (not just another program
// of the same user that can reach gui.sock) with the application key the daemon was started with
// (handed to it on a descriptor only it inherits; core.attach_application), and only one client
// at a time may be it. Who may act (Acting) is fixed before gui.sock exists and holds for the
// daemon's whole life: started with a key, only the client that proved it holds it, and nobody
// while none has (before the window's first attach, after it left or was cut off); started by a
// window that handed it no key, nobody (reads only); started by hand without a key, everyone.
// Command and SFTP-diff approvals go only to the application and fail closed when none is
// attached; so do credentials and host-key questions on a daemon with a key (or without one that
// a window started), and on one started by hand without a key they go to any client. With a key,
// terminal output goes to the application alone too (reading a terminal is for it alone). An
// answer counts only from a client the request was sent to.
//
// A person's time. A keychain.fetch is given kKeychainFetchLimit, the keyring's time; once the
// client it went to says it asks the person for that secret (keychain.asking_person: the
// keyring's unlock prompt, the password sheet), the wait is the person's, kCredentialAskLimit from
// that word, at most kPersonAsks times in one request. A disconnect still ends it at once.
//
// Reverse requests go to the most recently connected (eligible) client and fail closed: no
// client, a disconnect, a time-out or an unusable answer is a refusal or an unavailable
// credential. A client that leaves the request unread for a second is passed over for the next
// most recent one; a client that did so, or let a request expire without ever answering one, is
// asked only after every other until it answers. Each request's client and outcome are logged.
//
// Lock order: registry before pending requests; the ephemeral store and the tunnel bindings are
// never held with each other or with the registry; no lock is held while waiting.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/approval_broker.hpp"
#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/protocol/frame.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"

namespace quarrin::daemon {

using protocol::Frame;

// The key of an RDP tunnel's inline credentials (tunnel_id_to_uuid, bridges.hpp).
using TunnelKey = std::array<std::uint8_t, 16>;

namespace detail {
struct ClientSink;
struct DirectWrites;
class EphemeralCredentialStore;
}  // namespace detail

// The bytes put into one client's socket and the writes under way, for telling whether the
// client reads (its socket's unread bytes can only be judged against what went in). A writer
// counts a write in `busy` from before it starts until `bytes` holds it.
struct WriteMeter {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<int> busy{0};
};

// Whether a client takes what is written to its socket. The socket's unread bytes (SIOCOUTQ)
// include the kernel's overhead, so writing n bytes raises them by at least n, and only the
// client's reading lowers them: when they stand below what they were at the last look plus
// everything written since, the client has read. While a write is under way the two cannot be
// compared, and a look tells nothing.
class ReadWatch {
 public:
  using Clock = std::chrono::steady_clock;
  ReadWatch(int fd, std::shared_ptr<WriteMeter> meter);
  // True when the client has read since the last look (or it cannot be told).
  bool look();
  // Looks; true when bytes have lain unread in the socket, with no read seen, for `quiet`.
  bool stalled_for(Clock::duration quiet);
  // Bytes the client has sent that the daemon has not read yet.
  std::size_t backlog() const;
  // When a look last saw the client read (or the watch began).
  Clock::time_point last_read();

 private:
  std::optional<bool> sample();

  std::mutex mu_;
  int fd_;
  std::shared_ptr<WriteMeter> meter_;
  int last_queued_ = 0;
  std::uint64_t last_written_ = 0;
  Clock::time_point read_at_ = Clock::now();
  std::optional<Clock::time_point> unread_since_;  // the first look that found bytes unread since
};

// The receiving ends of one client's queues, owned by its writer task.
class ClientOutboundRx {
 public:
  ClientOutboundRx(ClientOutboundRx&&) noexcept;
  ClientOutboundRx& operator=(ClientOutboundRx&&) noexcept;
  ~ClientOutboundRx();

  // The next frame, control queue first; nullopt once both queues are closed and drained
  // (after the hub let go of the client).
  rt::awaitable<std::optional<Frame>> recv();
  // A frame that is queued now, control queue first; nullopt when none is (never waits).
  std::optional<Frame> try_recv();

  // --- the connection's writer, with write-through ---
  // From now on PTY output may be written straight to `fd` (non-blocking, the writer's socket)
  // while the writer waits in wait_for_output(); until stop_direct_writes(), which the writer
  // calls before the socket closes.
  void start_direct_writes(int fd);
  void stop_direct_writes();
  // Waits until there is something to send: queued frames (take them with try_recv) or the rest
  // of a frame written in part (take_unsent; it goes out before anything else). False once both
  // queues are closed and drained.
  rt::awaitable<bool> wait_for_output();
  std::string take_unsent();
  // What goes into the socket, from the writer and straight from the hub alike.
  std::shared_ptr<WriteMeter> write_meter() const;
  // The client's read watch; null for a client registered without its socket.
  std::shared_ptr<ReadWatch> read_watch() const { return reads_; }

 private:
  friend class GuiHub;
  ClientOutboundRx(rt::mpsc::Receiver<Frame> control, rt::mpsc::Receiver<Frame> pty, std::shared_ptr<rt::Notify> wake,
                   std::shared_ptr<detail::DirectWrites> direct, std::shared_ptr<ReadWatch> reads);

  rt::mpsc::Receiver<Frame> control_;
  rt::mpsc::Receiver<Frame> pty_;
  std::shared_ptr<rt::Notify> wake_;
  std::shared_ptr<detail::DirectWrites> direct_;
  std::shared_ptr<ReadWatch> reads_;
  std::optional<Frame> held_;  // taken while looking for the end of the queues
  bool control_closed_ = false;
  bool pty_closed_ = false;
};

struct ReverseRpcError {
  enum class Kind { NoClient, Disconnected, TimedOut, PayloadTooLarge, Serialization };
  Kind kind = Kind::NoClient;
  std::string method;
  std::uint64_t limit_ms = 0;     // TimedOut
  std::size_t payload_bytes = 0;  // PayloadTooLarge
  std::size_t max_bytes = 0;      // PayloadTooLarge
  std::string detail;             // Serialization: the JSON library's text
  bool person_asked = false;      // the client said it asked the person (TimedOut, Disconnected, answers)

  std::string to_string() const;
};

using ReverseRpcResult = std::variant<protocol::RpcResponse, ReverseRpcError>;

class GuiHub final : public protocol::CredentialProvider,
                     public protocol::ApprovalBroker,
                     public std::enable_shared_from_this<GuiHub> {
 public:
  static constexpr std::size_t kControlQueue = 1024;
  static constexpr std::size_t kPtyQueue = 2048;
  static constexpr auto kReliableSendLimit = std::chrono::seconds(2);
  // PTY output dropped for a slow client is logged as one summary per client and interval.
  static constexpr auto kDropSummaryInterval = std::chrono::seconds(10);
  // Events waiting for room in one client's queue: a client that reads more slowly than a burst
  // comes gets through several thousand; one whose queue stays full for kReliableSendLimit is
  // dropped before its lane grows that far, unless the burst is faster still.
  static constexpr std::size_t kLaneLimit = 4 * kControlQueue;
  static constexpr auto kKeychainFetchLimit = std::chrono::seconds(15);
  // A person typing a password: as long as sshd's own grace for a login.
  static constexpr auto kCredentialAskLimit = std::chrono::seconds(120);
  // The words "now asking the person" one request may take: the keyring's unlock prompt, then
  // the password sheet.
  static constexpr int kPersonAsks = 2;
  // How long a client may leave a reverse request unread before the next one is asked.
  static constexpr auto kReverseReadCheck = std::chrono::milliseconds(1000);
  // A client that has left bytes in its socket unread this long, or has sent this much more
  // than the daemon has read from it yet (a sender ahead of its answers), is asked after the
  // rest.
  static constexpr auto kReverseReadQuiet = std::chrono::milliseconds(250);
  static constexpr std::size_t kReverseBacklog = 16 * 1024;
  static constexpr std::size_t kMaxEphemeralCredentials = 512;

  GuiHub();
  ~GuiHub() override;
  GuiHub(const GuiHub&) = delete;
  GuiHub& operator=(const GuiHub&) = delete;

  // ---- client registry and delivery ----------------------------------------------------
  // With the client's socket, the hub can tell whether the client reads (see ReadWatch).
  std::pair<std::uint64_t, ClientOutboundRx> register_client(int socket_fd = -1);
  void unregister_client(std::uint64_t client_id);
  std::size_t client_count() const;
  bool is_registered(std::uint64_t client_id) const;
  // The application's events dropped since it was last told of such (0 while it keeps up, and
  // for any other client).
  std::uint64_t events_dropped(std::uint64_t client_id) const;
  // Ends a client that does not keep up: its socket is shut down (the connection then cleans up
  // as for any disconnect) and it leaves the registry at once.
  void disconnect_client(std::uint64_t client_id);
  // Drops every client (their queues close), fails every pending reverse request as
  // disconnected and wipes every inline secret. The hub stays usable.
  void close_all();

  // False when the frame was not queued (no such client, or its queue closed).
  rt::awaitable<bool> send_to_client(std::uint64_t client_id, Frame frame);
  void broadcast_frame_nonblocking(const Frame& frame);
  rt::awaitable<void> broadcast_frame_reliable(Frame frame);
  // Every client but `except` (0: every client).
  rt::awaitable<void> broadcast_frame_reliable(Frame frame, std::uint64_t except);
  // {"event": name, "payload": payload} as an event frame carrying `session_id`, delivered with
  // broadcast_frame_reliable.
  rt::awaitable<void> broadcast_event(std::string name, std::uint32_t session_id, json::Value payload,
                                      std::uint64_t except = 0);
  template <class Record>
  rt::awaitable<void> broadcast_record(std::string name, std::uint32_t session_id, const Record& record);
  // To one client the way broadcast_frame_reliable delivers to each: never waits on it.
  rt::awaitable<void> send_frame_reliable(std::uint64_t client_id, Frame frame);
  // {"event": name, "payload": payload} to one client, delivered with send_frame_reliable.
  rt::awaitable<void> send_event_reliable(std::uint64_t client_id, std::string name, json::Value payload);

  // ---- the application -----------------------------------------------------------------
  // Who may act (run, write, open, type, change what agents reach) through gui.sock.
  enum class Acting : std::uint8_t {
    EveryClient,  // started by hand without a key: no client can be the application
    Application,  // started with a key: the client holding it, and nobody while none is attached
    Nobody,       // started by a window that handed it no key: reads only, for everyone
  };
  // Keys of at least kMinApplicationKey characters; a shorter one makes nobody the application
  // and the daemon serves only reads. Both are set before gui.sock is bound.
  static constexpr std::size_t kMinApplicationKey = 32;
  void set_application_key(SecretString key);
  // A starter named a key channel that gave no key (`reason`, for the person): reads only.
  void serve_reads_only(std::string reason);
  bool has_application_key() const;
  Acting acting() const noexcept { return acting_.load(std::memory_order_acquire); }
  // Why this daemon serves only reads; empty unless acting() is Nobody.
  std::string reads_only_reason() const;

  // A client as the daemon names it to the person: its pid as the kernel gave it with the
  // connection and its executable as the kernel keeps it, either of which may be unknown.
  struct ClientProcess {
    std::uint64_t client_id = 0;
    pid_t pid = 0;
    std::optional<std::string> path;
    json::Value to_json() const;
  };
  // One client's time as the application; `left_at_ms` absent while it still is.
  struct Tenure {
    ClientProcess who;
    std::int64_t attached_at_ms = 0;
    std::optional<std::int64_t> left_at_ms;
    json::Value to_json() const;
  };
  // The client proves it holds the key and becomes the application; compared in constant time,
  // never logged. One client at a time is the application: while one is, every other is refused
  // (AnotherApplication, naming it), whatever key it offers. A client asking again stays it.
  struct AttachOutcome {
    enum class Kind : std::uint8_t { Attached, NoKey, ReadsOnly, WrongKey, AnotherApplication, Gone };
    Kind kind = Kind::Gone;
    std::uint64_t application = 0;  // the client that is the application (Attached: this one)
    // AnotherApplication: its tenure. Attached: the other processes that were the application
    // since this process last was (all of them for a first attach), newest first, so that a window
    // coming back learns who held its place while it was away.
    std::vector<Tenure> tenures;
  };
  AttachOutcome attach_application(std::uint64_t client_id, std::string_view key, ClientProcess who);
  AttachOutcome attach_application(std::uint64_t client_id, std::string_view key);
  bool is_application(std::uint64_t client_id) const;
  // The application's client id; 0 while none is attached.
  std::uint64_t application_client() const noexcept { return application_client_.load(std::memory_order_acquire); }
  // The application as core.status reports it: its tenure's {"client_id", "pid", "path",
  // "attached_at_ms", "left_at_ms"} and "events_dropped" (not yet told); null while none is attached.
  json::Value application_status() const;
  // Tenures kept for telling a returning application (the newest of them).
  static constexpr std::size_t kTenuresKept = 16;
  // Whether `client_id` may act (see Acting). At most two atomic loads: asked for every keystroke.
  bool may_act(std::uint64_t client_id) const noexcept {
    const std::uint64_t application = application_client_.load(std::memory_order_acquire);
    if (application != 0) return application == client_id;
    return acting() == Acting::EveryClient;
  }

  // ---- reverse requests ----------------------------------------------------------------
  // Who may be asked: the application alone (approvals), or the application when one is
  // attached and any client otherwise; on a daemon where not every client may act, always the
  // application alone.
  enum class Audience : std::uint8_t { ApplicationOnly, PreferApplication };
  // With `person_limit`, the client may say it asks the person (person_asked), and the wait is
  // then that long from its word; `person_was_asked` tells whether it did.
  rt::awaitable<ReverseRpcResult> send_reverse_rpc(std::string method, json::Value params,
                                                   std::chrono::milliseconds limit,
                                                   Audience audience = Audience::PreferApplication,
                                                   std::chrono::milliseconds person_limit = {},
                                                   bool* person_was_asked = nullptr);
  // The client `from_client` says it now asks the person for request `id`. False (nothing
  // changes) when the request is not pending, did not go to that client, takes no person's time,
  // or has had its kPersonAsks.
  bool person_asked(std::string_view id, std::uint64_t from_client);
  // Every response frame from an application goes here (with the id of the client it came from,
  // which counts as one that answers).
  void complete_reverse_rpc(protocol::RpcResponse response);
  void complete_reverse_rpc(protocol::RpcResponse response, std::uint64_t from_client);
  std::size_t pending_reverse_count() const;

  // CredentialProvider
  rt::awaitable<protocol::CredentialSecret> fetch_credential(std::string reference) override;
  // keychain.fetch with a reference of its own ("ask:<uuid>", never stored) and an "ask" object
  // {"purpose": "password", "host", "port", "username", "attempt", "retry"}: the application asks
  // the person and answers with a CredentialSecret carrying the password.
  rt::awaitable<protocol::CredentialSecret> ask_credential(protocol::CredentialQuestion question) override;
  // ApprovalBroker
  rt::awaitable<protocol::CommandApprovalResponse> request_command_approval(
      protocol::CommandApprovalRequest request) override;
  rt::awaitable<protocol::SftpDiffApprovalResponse> request_sftp_diff_approval(
      protocol::SftpDiffApprovalRequest request) override;
  rt::awaitable<void> emit_policy_alert(protocol::PolicyAlertEvent event) override;
  rt::awaitable<void> emit_audit_logged(protocol::McpAuditLog log) override;
  // Started with a key, and the client that proved it is the application now.
  bool answers_with_key() const override {
    return acting() == Acting::Application && application_client_.load(std::memory_order_acquire) != 0;
  }

  // ---- inline ("ephemeral:") credentials -----------------------------------------------
  std::string register_ephemeral_credential(protocol::CredentialSecret secret);
  void remove_ephemeral_credential(std::string_view reference);
  void clear_all_ephemeral_credentials();
  void bind_ephemeral_credentials_to_session(std::uint32_t session_id, std::vector<std::string> references);
  void cleanup_session_ephemeral_credentials(std::uint32_t session_id);
  void bind_ephemeral_credentials_to_tunnel(const TunnelKey& tunnel, std::vector<std::string> references);
  void cleanup_tunnel_ephemeral_credentials(const TunnelKey& tunnel);
  // A copy of the stored secret (the copy wipes itself too).
  std::optional<protocol::CredentialSecret> lookup_ephemeral_credential(std::string_view reference) const;
  std::size_t ephemeral_credential_count() const;
  // The references bound to a session or tunnel, in binding order (inspection and tests).
  std::vector<std::string> session_ephemeral_references(std::uint32_t session_id) const;
  std::vector<std::string> tunnel_ephemeral_references(const TunnelKey& tunnel) const;

 private:
  struct PendingReverseRpc {
    std::uint64_t client_id = 0;
    rt::oneshot::Sender<protocol::RpcResponse> answer;
    std::vector<std::uint64_t> asked;   // every client the request went to
    rt::Clock::time_point answer_by{};  // moved on by person_asked
    std::chrono::milliseconds person_limit{0};
    int person_asks = 0;
    std::shared_ptr<std::atomic<bool>> person;  // read by the waiter after the entry is gone
  };
  class PendingGuard;
  template <class Response>
  struct ApprovalTexts;

  rt::awaitable<void> deliver_reliable(std::vector<std::shared_ptr<detail::ClientSink>> sinks, Frame frame);
  rt::awaitable<std::optional<protocol::RpcResponse>> deliver_and_wait(
      std::vector<std::shared_ptr<detail::ClientSink>> candidates, Frame frame, const std::string& id,
      const std::string& method, rt::oneshot::Receiver<protocol::RpcResponse>* answer, bool* expired);
  template <class Request, class Response>
  rt::awaitable<Response> request_approval(std::string_view method, const Request& request,
                                           const ApprovalTexts<Response>& texts);

  mutable std::shared_mutex registry_mu_;
  std::map<std::uint64_t, std::shared_ptr<detail::ClientSink>> clients_;

  mutable std::mutex pending_mu_;
  std::unordered_map<std::string, PendingReverseRpc> pending_;

  mutable std::shared_mutex store_mu_;
  std::unique_ptr<detail::EphemeralCredentialStore> store_;

  mutable std::shared_mutex tunnels_mu_;
  std::map<TunnelKey, std::vector<std::string>> tunnel_bindings_;

  std::atomic<std::uint64_t> next_client_id_{1};

  mutable std::mutex key_mu_;
  std::optional<SecretString> application_key_;
  std::string reads_only_reason_;
  std::atomic<Acting> acting_{Acting::EveryClient};
  // The application's client id, 0 while none is attached; written under registry_mu_.
  std::atomic<std::uint64_t> application_client_{0};
  // The application's tenures, oldest first, the current one last; under registry_mu_.
  std::deque<Tenure> tenures_;
};

namespace detail {
void log_event_encoding_failure(std::string_view event, std::string_view error);
}

template <class Record>
rt::awaitable<void> GuiHub::broadcast_record(std::string name, std::uint32_t session_id, const Record& record) {
  json::Value payload;
  bool encoded = false;
  try {
    payload = encode(record);
    encoded = true;
  } catch (const std::exception& e) {
    detail::log_event_encoding_failure(name, e.what());
  }
  if (encoded) co_await broadcast_event(std::move(name), session_id, std::move(payload));
}

}  // namespace quarrin::daemon
