#pragma once
// The application's one connection to the daemon's `gui.sock`.
//
// `CoreRPCTransport` is what the store and the RDP session manager code against: time-limited
// calls, PTY input and resizes, and four callback slots for what the daemon sends unasked (PTY
// output, events, the end of the connection, and reverse requests, which the application
// answers). `UnixSocketClient` implements it:
//
//   UnixSocketClient client(app.background_executor());
//   client.set_on_event([](std::uint32_t session, const RpcEvent& e) { ... });
//   co_await client.connect(socket_path);
//   auto hosts = co_await client.call<std::vector<HostItem>>(methods::kHostsList);
//
// Threads. The client has one read side and one write side, each a thread of its own. The read
// side sets sockets up, reads, decodes and dispatches: responses resume their calls, PTY output
// and events go to their callbacks, there (keep those quick: reading waits for them). Reverse
// requests are answered each in a task of its own on the executor given at construction; a reply
// goes back only on the connection its request came in on. The write side writes whole frames
// one after another from two queues: keystrokes and resizes (priority) overtake every frame still
// waiting in the other queue, never one already being written. Every close of a descriptor
// happens on the write side, so no close races a write.
//
// Connections. Every connection has a generation; tearing down (disconnect(), the daemon closing
// the socket, a read, decode or write fault) or replacing a connection advances it, and
// everything that belongs to an older generation (queued frames, a late reply, a stale reader)
// does nothing. A teardown fails the calls waiting on it with `disconnected`, drops queued frames
// (their completions get `disconnected`), then calls `on_disconnect` once, on the thread that
// tore down. The client is made once and reconnected in place.
//
// Locks: one for the connection state, calls and callback slots, one for the write queues; never
// held together, and no callback or completion is called under either. Callbacks are copied out
// under the lock and called after it is released.
//
// Must not be destroyed from one of its own callbacks.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quarrin/app/link/frame_codec.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/rpc.hpp"

namespace quarrin::app {

class UnixSocketError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    PathTooLong,         // path
    SocketCreateFailed,  // error number
    ConnectFailed,       // path, error number
    BindFailed,          // path, error number
    ListenFailed,        // error number
    WriteFailed,         // error number
    Timeout,             // method, limit
    InvalidResponse,     // detail
    EncodingFailed,      // detail
    FramingError,        // frame error
    NotConnected,
    Disconnected,
  };

  static UnixSocketError path_too_long(std::string path);
  static UnixSocketError socket_create_failed(int err);
  static UnixSocketError connect_failed(std::string path, int err);
  static UnixSocketError bind_failed(std::string path, int err);
  static UnixSocketError listen_failed(int err);
  static UnixSocketError write_failed(int err);
  static UnixSocketError timeout(std::string method, std::chrono::milliseconds limit);
  static UnixSocketError invalid_response(std::string detail);
  static UnixSocketError encoding_failed(std::string detail);
  static UnixSocketError framing_error(const FrameError& error);
  static UnixSocketError not_connected();
  static UnixSocketError disconnected();

  Kind kind() const noexcept { return kind_; }
  // The path (PathTooLong, ConnectFailed, BindFailed), the method (Timeout) or the detail.
  const std::string& subject() const noexcept { return subject_; }
  int error_number() const noexcept { return errno_; }
  std::chrono::milliseconds limit() const noexcept { return limit_; }
  const std::optional<FrameError>& frame_error() const noexcept { return frame_error_; }

 private:
  UnixSocketError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::string subject_;
  int errno_ = 0;
  std::chrono::milliseconds limit_{0};
  std::optional<FrameError> frame_error_;
};

// What failed, in a person's words: the daemon's message (it writes its texts in the interface
// language; the Chinese form an answer carries in data "chinese" for a Chinese window), or, for an
// answer without one, the words of its kind. Never the RPC code: a toast says what failed.
std::string failure_words(const RpcError& error);

// A call that the daemon answered with an error. what() is its failure_words(); the code is the
// error's (describe() gives both, for a log).
class RpcCallError : public std::runtime_error {
 public:
  explicit RpcCallError(RpcError error);
  const RpcError& error() const noexcept { return error_; }
  std::optional<TovanErrorCode> kind() const { return error_.kind(); }

 private:
  RpcError error_;
};

// A duration in seconds as "15.0", "0.01": the shortest form that reads back, with a fractional
// digit (how limits appear in messages).
std::string format_seconds(std::chrono::milliseconds duration);

namespace detail {
// A call's limit, clamped to [floor, a day].
std::chrono::milliseconds clamp_call_timeout(std::chrono::milliseconds limit, std::chrono::milliseconds floor) noexcept;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {
  using element = T;
};

// A call's result as the requested type: records in the application's profile, plain values
// with the strict JSON reader.
template <class R>
R decode_result(const JsonValue& v) {
  if constexpr (std::is_same_v<R, JsonValue>) {
    return v;
  } else if constexpr (requires { protocol::decode<R>(v, kAppProfile); }) {
    return read<R>(v);
  } else if constexpr (is_vector<R>::value) {
    using E = typename is_vector<R>::element;
    if constexpr (requires { protocol::decode<E>(v, kAppProfile); })
      return read_list<E>(v);
    else
      return json::decode<R>(v);
  } else {
    return json::decode<R>(v);
  }
}
}  // namespace detail

class CoreRPCTransport {
 public:
  using OnPtyOutput = std::function<void(std::uint32_t session_id, const Bytes& data)>;
  using OnEvent = std::function<void(std::uint32_t session_id, const RpcEvent& event)>;
  using OnDisconnect = std::function<void()>;
  // Answers one reverse request; runs in a task of its own.
  using OnReverseRequest = std::function<boost::asio::awaitable<RpcResponse>(RpcRequest request)>;

  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(15);

  virtual ~CoreRPCTransport() = default;

  virtual bool is_connected() const = 0;

  virtual void set_on_pty_output(OnPtyOutput callback) = 0;
  virtual OnPtyOutput on_pty_output() const = 0;
  virtual void set_on_event(OnEvent callback) = 0;
  virtual OnEvent on_event() const = 0;
  virtual void set_on_disconnect(OnDisconnect callback) = 0;
  virtual OnDisconnect on_disconnect() const = 0;
  virtual void set_on_reverse_request(OnReverseRequest handler) = 0;
  virtual OnReverseRequest on_reverse_request() const = 0;

  virtual void disconnect() = 0;

  // The daemon's response to one request, as received (its error not yet thrown). Throws
  // UnixSocketError (not_connected, encoding_failed, framing_error, timeout, disconnected,
  // write_failed), or operation_aborted when the caller is cancelled. `timeout` is
  // clamped to [10 ms, 1 day].
  virtual boost::asio::awaitable<RpcResponse> send_rpc_request(std::string method, std::optional<JsonValue> params,
                                                               std::chrono::milliseconds timeout = kDefaultTimeout) = 0;

  // Throw UnixSocketError: framing_error (payload above 4 MiB), not_connected. They return once
  // the frame is queued.
  virtual void send_pty_input(std::uint32_t session_id, std::span<const std::uint8_t> data) = 0;
  // About how much memory the frames waiting to be written hold.
  virtual std::size_t queued_bytes() const { return 0; }
  virtual void send_pty_resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows) = 0;

  // ---- calls built on send_rpc_request: an error answer is thrown as RpcCallError ------

  // The result, or JSON null when the response has none.
  boost::asio::awaitable<JsonValue> call_raw(std::string method, std::optional<JsonValue> params = std::nullopt,
                                             std::chrono::milliseconds timeout = kDefaultTimeout);
  // Params as a JSON object.
  boost::asio::awaitable<JsonValue> call_any(std::string method, std::optional<JsonValue::object_t> params,
                                             std::chrono::milliseconds timeout = kDefaultTimeout);
  boost::asio::awaitable<void> call_void(std::string method, std::optional<JsonValue> params = std::nullopt,
                                         std::chrono::milliseconds timeout = kDefaultTimeout);

  // The result decoded as R (from JSON null when absent); a decoding fault throws json::Error.
  template <class R>
  boost::asio::awaitable<R> call(std::string method, std::optional<JsonValue> params = std::nullopt,
                                 std::chrono::milliseconds timeout = kDefaultTimeout) {
    JsonValue result = co_await call_raw(std::move(method), std::move(params), timeout);
    co_return detail::decode_result<R>(result);
  }
  // Params given as a record, written in the application's profile.
  template <class R, class P>
  requires(!std::is_convertible_v<P, std::optional<JsonValue>>) boost::asio::awaitable<R> call(
      std::string method, const P& params, std::chrono::milliseconds timeout = kDefaultTimeout) {
    JsonValue encoded = write(params);
    JsonValue result = co_await call_raw(std::move(method), std::move(encoded), timeout);
    co_return detail::decode_result<R>(result);
  }
};

class UnixSocketClient final : public CoreRPCTransport {
 public:
  static constexpr std::size_t kMaxPathBytes = 103;
  static constexpr int kSocketBufferBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kWriteStall = std::chrono::seconds(5);
  static constexpr std::size_t kReadChunk = 64 * 1024;

  // Reverse requests are answered in tasks on `reverse_requests`.
  explicit UnixSocketClient(boost::asio::any_io_executor reverse_requests);
  ~UnixSocketClient() override;
  UnixSocketClient(const UnixSocketClient&) = delete;
  UnixSocketClient& operator=(const UnixSocketClient&) = delete;

  // Tears down what exists (without on_disconnect), then connects. Throws UnixSocketError:
  // path_too_long, socket_create_failed, connect_failed, or disconnected when another connect or
  // a disconnect overtook this one.
  boost::asio::awaitable<void> connect(std::string path);

  bool is_connected() const override;
  void disconnect() override;

  // Queues an encoded frame: PTY input and resize on the priority queue, all else on the other.
  // Throws framing_error or not_connected.
  void send_frame(const TovanFrame& frame);
  void send_pty_input(std::uint32_t session_id, std::span<const std::uint8_t> data) override;
  std::size_t queued_bytes() const override;
  void send_pty_resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows) override;

  boost::asio::awaitable<RpcResponse> send_rpc_request(std::string method, std::optional<JsonValue> params,
                                                       std::chrono::milliseconds timeout = kDefaultTimeout) override;

  void set_on_pty_output(OnPtyOutput callback) override;
  OnPtyOutput on_pty_output() const override;
  void set_on_event(OnEvent callback) override;
  OnEvent on_event() const override;
  void set_on_disconnect(OnDisconnect callback) override;
  OnDisconnect on_disconnect() const override;
  void set_on_reverse_request(OnReverseRequest handler) override;
  OnReverseRequest on_reverse_request() const override;

  // Whether a request of this program is in flight that may make the daemon ask it for a saved
  // secret (one that opens or reaches a connection), and which methods are such.
  bool connecting_call_in_flight() const;
  static bool may_ask_for_secrets(std::string_view method);

  // For tests and diagnostics.
  std::size_t pending_request_count() const;
  std::uint64_t connection_generation() const;
  // The process that served the socket when the current connection was made (the kernel's
  // SO_PEERCRED of this very connection); none while disconnected or when the kernel does not tell.
  std::optional<pid_t> peer_process() const;
  // When the last connection ended from its own side (the daemon closed it, or reading or writing
  // it failed) rather than by disconnect() or a new connect: the process that served it. None
  // while connected, or when the kernel did not tell who served it.
  std::optional<pid_t> cut_from() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quarrin::app
