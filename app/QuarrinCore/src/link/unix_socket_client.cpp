/*
 * Carries framed RPC and terminal traffic between the application and the daemon over one local
 * socket. A call is encoded, registered under its id and queued; a drain job writes the frames
 * out, and a reader job decodes what comes back and either resumes the waiting call or runs a
 * callback. Core keeps the shared state behind two mutexes, mu for the connection and write_mu for
 * the queues, which are never held together. A generation number, raised by a teardown and by a
 * new connection, tells work of an older connection apart so that it is dropped.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "link/posix_socket.hpp"
#include "link/wiped_frames.hpp"
#include "link/write_queue.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/async/failure_log.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/records/rpc.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/runtime/task.hpp"
#include "support/serial_queue.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::errno_text;

// ---- errors ----

UnixSocketError UnixSocketError::path_too_long(std::string path) {
  UnixSocketError e(Kind::PathTooLong, "AF_UNIX socket path exceeds system limit: " + path);
  // Moved only after the message was built from it; the other way round the message would end in
  // an empty path.
  e.subject_ = std::move(path);
  return e;
}
UnixSocketError UnixSocketError::socket_create_failed(int err) {
  UnixSocketError e(Kind::SocketCreateFailed,
                    "Failed to create AF_UNIX socket: " + errno_text(err) + " (" + std::to_string(err) + ")");
  e.errno_ = err;
  return e;
}
UnixSocketError UnixSocketError::connect_failed(std::string path, int err) {
  UnixSocketError e(Kind::ConnectFailed,
                    "Failed to connect to " + path + ": " + errno_text(err) + " (" + std::to_string(err) + ")");
  e.subject_ = std::move(path);
  e.errno_ = err;
  return e;
}
UnixSocketError UnixSocketError::bind_failed(std::string path, int err) {
  UnixSocketError e(Kind::BindFailed,
                    "Failed to bind " + path + ": " + errno_text(err) + " (" + std::to_string(err) + ")");
  e.subject_ = std::move(path);
  e.errno_ = err;
  return e;
}
UnixSocketError UnixSocketError::listen_failed(int err) {
  UnixSocketError e(Kind::ListenFailed,
                    "Failed to listen on socket: " + errno_text(err) + " (" + std::to_string(err) + ")");
  e.errno_ = err;
  return e;
}
UnixSocketError UnixSocketError::write_failed(int err) {
  UnixSocketError e(Kind::WriteFailed,
                    "Unix socket write failed: " + errno_text(err) + " (" + std::to_string(err) + ")");
  e.errno_ = err;
  return e;
}
// The limit is the one that was really applied, after clamping: a call made with a timeout of 0
// reports "0.01s".
UnixSocketError UnixSocketError::timeout(std::string method, std::chrono::milliseconds limit) {
  UnixSocketError e(Kind::Timeout, "RPC call '" + method + "' timed out after " + format_seconds(limit) + "s");
  e.subject_ = std::move(method);
  e.limit_ = limit;
  return e;
}
UnixSocketError UnixSocketError::invalid_response(std::string detail) {
  UnixSocketError e(Kind::InvalidResponse, "Invalid RPC response: " + detail);
  e.subject_ = std::move(detail);
  return e;
}
UnixSocketError UnixSocketError::encoding_failed(std::string detail) {
  UnixSocketError e(Kind::EncodingFailed, "RPC encoding failed: " + detail);
  e.subject_ = std::move(detail);
  return e;
}
UnixSocketError UnixSocketError::framing_error(const FrameError& error) {
  UnixSocketError e(Kind::FramingError, std::string("Frame protocol error: ") + error.what());
  // The frame error itself is kept beside the text, so a caller can tell frame errors apart
  // without parsing the message.
  e.frame_error_ = error;
  return e;
}
UnixSocketError UnixSocketError::not_connected() {
  return UnixSocketError(Kind::NotConnected, "Unix socket client is not connected");
}
UnixSocketError UnixSocketError::disconnected() {
  return UnixSocketError(Kind::Disconnected, "Unix socket connection closed");
}

namespace {

// The words of an error that carries no message of its own.
std::string kind_words(std::optional<TovanErrorCode> kind) {
  using K = TovanErrorCode;
  if (!kind) return TL("the daemon refused the request", "守护进程拒绝了该请求");
  // There is no default case: a value that matches none of the cases leaves the switch and gets
  // the general words at the end.
  switch (*kind) {
    case K::ParseError:
    case K::InvalidRequest:
    case K::MethodNotFound: return TL("the daemon did not understand the request", "守护进程无法理解该请求");
    case K::InvalidParams: return TL("the request was not valid", "请求无效");
    case K::InternalError: return TL("the daemon failed inside", "守护进程内部出错");
    case K::HostNotFound: return TL("the host no longer exists", "该主机已不存在");
    case K::HostNotAuthorized: return TL("the host is not open to this request", "该主机不允许此请求");
    case K::FolderNotFound: return TL("the folder no longer exists", "该文件夹已不存在");
    case K::SessionNotFound: return TL("the session has ended", "会话已结束");
    case K::SessionBusy: return TL("the session is busy", "会话正忙");
    case K::SessionForbidden: return TL("the session does not allow this", "该会话不允许此操作");
    case K::PolicyHardDenied: return TL("the safety policy forbids this", "安全策略禁止此操作");
    case K::ApprovalDenied: return TL("the request was denied", "请求被拒绝");
    case K::ApprovalTimeout: return TL("nobody approved the request in time", "无人及时批准该请求");
    case K::AuthFailed: return TL("authentication failed", "认证失败");
    case K::KeychainUnavailable: return TL("the keyring is not available", "密钥环不可用");
    case K::SshConnectFailed: return TL("the SSH connection failed", "SSH 连接失败");
    case K::ProxyFailed: return TL("the proxy connection failed", "代理连接失败");
    case K::SftpError: return TL("the file operation failed", "文件操作失败");
    case K::RdpTunnelFailed: return TL("the remote desktop's tunnel failed", "远程桌面隧道失败");
    case K::RdpPortRefused: return TL("the remote desktop's port was refused", "远程桌面端口被拒绝");
    case K::BrisleTunnelDenied: return TL("the peer refused the tunnel", "对端拒绝了隧道");
    case K::Unauthorized: return TL("this client may not do that", "此客户端无权执行该操作");
    case K::DaemonNotRunning: return TL("quarrin-core is not running", "quarrin-core 未在运行");
    case K::AlreadyExists: return TL("it already exists", "已存在");
    case K::Timeout: return TL("it took too long", "耗时过长");
  }
  return TL("the daemon refused the request", "守护进程拒绝了该请求");
}

// Text made only of spaces comes back empty, which failure_words relies on to treat a blank
// message as no message. The cast to unsigned char is needed because isspace is undefined for
// negative values, and UTF-8 bytes can be negative as char.
std::string without_edge_spaces(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Picks the first text that is not blank: the daemon's "chinese" entry when the interface is in
// Chinese, then the error's own message, then the words for its kind. With the interface in
// English the "chinese" entry is not looked at.
std::string failure_words(const RpcError& error) {
  if (LanguageStore::current() == UiLanguage::SimplifiedChinese && error.data) {
    if (const JsonValue* chinese = member(*error.data, "chinese"))
      if (const std::string* text = string_value(*chinese); text && !without_edge_spaces(*text).empty())
        return without_edge_spaces(*text);
  }
  if (std::string message = without_edge_spaces(error.message); !message.empty()) return message;
  return kind_words(error.kind());
}

// The base class is initialised before error_, so the words are taken from the error while it is
// still whole. The language is the one in use at this moment; a later switch does not change
// what() returns.
RpcCallError::RpcCallError(RpcError error) : std::runtime_error(failure_words(error)), error_(std::move(error)) {}

// Writes the shortest text that reads back as the same number, and adds ".0" to a whole one: 1500
// ms gives "1.5", 10000 ms gives "10" and then "10.0". Text with an exponent is left as it is,
// since ".0" after it would not be a number.
std::string format_seconds(std::chrono::milliseconds duration) {
  const double seconds = std::chrono::duration<double>(duration).count();
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
  std::string out(buf, ec == std::errc() ? end : buf);
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Keeps a limit between the floor and one day. With a floor of 10 ms, 0 or a negative limit
// becomes 10 ms and 48 hours become 24. The upper end is raised to the floor when that is longer
// than a day, because std::clamp needs its lower bound not to exceed its upper one.
std::chrono::milliseconds detail::clamp_call_timeout(std::chrono::milliseconds limit,
                                                     std::chrono::milliseconds floor) noexcept {
  constexpr std::chrono::milliseconds kDay = std::chrono::hours(24);
  return std::clamp(limit, floor, std::max(floor, kDay));
}

// ---- calls built on send_rpc_request ----

asio::awaitable<JsonValue> CoreRPCTransport::call_raw(std::string method, std::optional<JsonValue> params,
                                                      std::chrono::milliseconds timeout) {
  // Failures of the link itself leave send_rpc_request as exceptions and pass straight through;
  // only an error sent by the daemon becomes an RpcCallError below.
  RpcResponse response = co_await send_rpc_request(std::move(method), std::move(params), timeout);
  if (response.error) throw RpcCallError(std::move(*response.error));
  // A response with neither error nor result counts as success and yields null, so callers cannot
  // tell it from an explicit null result.
  if (!response.result) co_return JsonValue(nullptr);
  co_return std::move(*response.result);
}

asio::awaitable<JsonValue> CoreRPCTransport::call_any(std::string method, std::optional<JsonValue::object_t> params,
                                                      std::chrono::milliseconds timeout) {
  // Absent params stay absent instead of turning into a JSON null, so the request is then sent
  // without a "params" member.
  std::optional<JsonValue> wrapped;
  if (params) wrapped.emplace(std::move(*params));
  co_return co_await call_raw(std::move(method), std::move(wrapped), timeout);
}

asio::awaitable<void> CoreRPCTransport::call_void(std::string method, std::optional<JsonValue> params,
                                                  std::chrono::milliseconds timeout) {
  // Goes to send_rpc_request directly instead of through call_raw because the result is of no
  // interest; an error from the daemon still throws.
  RpcResponse response = co_await send_rpc_request(std::move(method), std::move(params), timeout);
  if (response.error) throw RpcCallError(std::move(*response.error));
}

// ---- the client ----

namespace {

using Resumer = OnceWait<RpcResponse>::Resumer;
using detail::OutboundWrite;
using detail::WriteCompletion;

// The floor for a call's timeout, so that zero or a negative value still leaves a short wait.
constexpr std::chrono::milliseconds kMinCallTimeout = std::chrono::milliseconds(10);

}  // namespace

// The state the client shares with its queue jobs and coroutines. Those hold it weakly and lock it
// for each step, so a blocked reader or a slow reverse request does not keep it alive.
struct UnixSocketClient::Core : std::enable_shared_from_this<UnixSocketClient::Core> {
  explicit Core(asio::any_io_executor ex) : reverse_ex(std::move(ex)) {}

  // Runs the handlers of requests that come from the daemon, so that the reader does not have to
  // wait for them.
  const asio::any_io_executor reverse_ex;

  // Guards the connection fields, the pending calls and the four callbacks. It is released before
  // a callback, a completion or a resumer runs, because those may call back into the client and
  // the mutex is not recursive.
  mutable std::mutex mu;
  int fd = -1;
  bool connected = false;
  // Starts at 0. The first connect raises it to 1 in its teardown and to 2 when the new socket is
  // installed. Queued writes, the reader and reverse requests each carry the value they began
  // with.
  std::uint64_t generation = 0;
  pid_t peer_pid = 0;  // the process serving the socket when this connection was made
  pid_t cut_peer = 0;  // the process that served the last connection, when that one was cut
  // Goes on counting across reconnects, so an id is not used twice in the life of one client.
  std::int64_t next_request_id = 1;
  std::atomic<int> connecting_calls{0};  // requests in flight that may make the daemon ask for a secret
  // Calls waiting for an answer. Whoever takes an entry out under mu is the one to end that call,
  // so an answer, a timeout, a failed write and a teardown cannot end it twice.
  std::unordered_map<RpcId, Resumer, RpcIdHash> pending;
  OnPtyOutput on_pty_output;
  OnEvent on_event;
  OnDisconnect on_disconnect;
  OnReverseRequest on_reverse_request;

  // Guards both queues and drain_scheduled. Code that also needs mu takes the two one after the
  // other.
  std::mutex write_mu;
  detail::WriteQueue priority;
  detail::WriteQueue normal;
  // True from the moment a drain job is asked for until that job finds both queues empty, so at
  // most one is pending or running.
  bool drain_scheduled = false;

  // The read side: socket set-up, reading, decoding, dispatch. The write side: writes and closes.
  detail::SerialQueue read_queue{"quarrin.uds.rd"};
  detail::SerialQueue write_queue{"quarrin.uds.wr"};

  // Compares the generation as well as the descriptor, since the system can give a later
  // connection the same descriptor number.
  bool is_current(int check_fd, std::uint64_t gen) const {
    std::lock_guard<std::mutex> lock(mu);
    return connected && fd == check_fd && generation == gen;
  }

  // Tears the connection down when no generation is expected or the expected one is current;
  // returns the generation afterwards.
  std::uint64_t teardown(std::optional<std::uint64_t> expected, bool notify) {
    std::unordered_map<RpcId, Resumer, RpcIdHash> failed;
    OnDisconnect callback;
    std::uint64_t now;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Someone else has already ended or replaced this connection. A reader of generation 2 that
      // fails when the count is at 3 must not bring down what came after it.
      if (expected && *expected != generation) return generation;
      const bool was_connected = connected;
      // A teardown for a generation comes from the connection's own reader or writer: a cut.
      if (was_connected) cut_peer = expected ? peer_pid : 0;
      // Raised even when nothing was connected, which is how a disconnect calls off a connect that
      // is still being set up: setup_connection then finds a generation it did not expect.
      now = ++generation;
      // Shut down under the lock: the reader closes the descriptor only after it saw the new
      // generation, so the number cannot have been reused yet.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      fd = -1;
      connected = false;
      // Taken out in one step under the lock, so a late answer finds no entry and each of these
      // calls is failed once, further down.
      failed.swap(pending);
      // Copied only if a connection was really up, so disconnecting twice in a row reports one
      // disconnect.
      if (notify && was_connected) callback = on_disconnect;
    }
    std::vector<OutboundWrite> dropped;
    {
      std::lock_guard<std::mutex> lock(write_mu);
      priority.take_stale(now, dropped);
      normal.take_stale(now, dropped);
    }
    const UnixSocketError gone = UnixSocketError::disconnected();
    // These completions look their call up in pending, which was emptied above. They find nothing
    // there, and the loop over failed ends the calls instead.
    for (auto& w : dropped) {
      if (w.completion) w.completion(&gone);
    }
    for (auto& [id, resumer] : failed) resumer.fail(std::make_exception_ptr(gone));
    // Comes last, when the state is already reset and the waiting calls were told, so the callback
    // sees a client that is not connected. It runs on the thread that caused the teardown.
    if (callback) callback();
    return now;
  }

  // Does not wait for the write. The descriptor and generation are those read under mu by the
  // caller; they may be out of date by now, which drain_writes checks before it writes.
  void enqueue(int write_fd, std::uint64_t gen, std::vector<std::uint8_t> bytes, bool high,
               WriteCompletion completion) {
    bool schedule = false;
    {
      std::lock_guard<std::mutex> lock(write_mu);
      (high ? priority : normal).push(OutboundWrite{write_fd, gen, std::move(bytes), std::move(completion)});
      // Decided under the same lock under which drain_writes clears the flag. A frame pushed now
      // is either seen by the running job or starts a new one; it cannot fall between the two.
      if (!drain_scheduled) drain_scheduled = schedule = true;
    }
    if (schedule) {
      write_queue.post([weak = weak_from_this()] {
        if (auto core = weak.lock()) core->drain_writes();
      });
    }
  }

  // One pass on the write side: whole frames, priority queue first, until both are empty.
  void drain_writes() {
    for (;;) {
      OutboundWrite w;
      {
        std::lock_guard<std::mutex> lock(write_mu);
        // Looked at anew before each frame: a key typed while ten requests are queued goes out
        // after the frame being written, not after all ten. A frame that has been started is not
        // interrupted.
        if (!priority.empty()) {
          w = priority.take();
        } else if (!normal.empty()) {
          w = normal.take();
        } else {
          drain_scheduled = false;
          return;
        }
      }
      // The frame may have been taken out just before a teardown swept the queues, so it has to be
      // checked again here. Its call still gets an answer through the completion.
      if (!is_current(w.fd, w.generation)) {
        const UnixSocketError gone = UnixSocketError::disconnected();
        if (w.completion) w.completion(&gone);
        continue;
      }
      // An empty result means the whole frame went out.
      auto error = detail::write_all(w.fd, w.bytes, static_cast<int>(kWriteStall.count()));
      if (!error) {
        if (w.completion) w.completion(nullptr);
        continue;
      }
      // Part of the frame may already be on the wire, and the other end could no longer tell where
      // the next one starts, so the connection has to go. The loop then continues and empties what
      // is left in the queues.
      teardown(w.generation, true);
      if (w.completion) w.completion(&*error);
    }
  }

  // On the read side: the blocking set-up of a new connection, then its installation.
  void setup_connection(const std::string& path, std::uint64_t expected, const OnceWait<void>::Resumer& done) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      done.fail(std::make_exception_ptr(UnixSocketError::socket_create_failed(errno)));
      return;
    }
    auto address = detail::make_unix_address(path);
    if (!address) {
      ::close(s);
      done.fail(std::make_exception_ptr(UnixSocketError::path_too_long(path)));
      return;
    }
    // A local socket's connect does not go on after a signal (EINTR): the socket is left
    // unconnected, and polls writable at once, so an interrupted connect has failed like any other.
    const int r = ::connect(s, reinterpret_cast<const sockaddr*>(&address->addr), address->length);
    if (r < 0) {
      // Saved before close, which may set errno to something else.
      const int err = errno;
      ::close(s);
      done.fail(std::make_exception_ptr(UnixSocketError::connect_failed(path, err)));
      return;
    }
    // Who serves the path now: a socket file can be swapped between a look at it and this connect.
    ucred cred{};
    // The kernel records these credentials for the connected socket. If they cannot be read the
    // pid is 0, which peer_process reports as unknown; the connection is used all the same.
    socklen_t cred_len = sizeof cred;
    const pid_t peer = ::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 ? cred.pid : 0;
    const int size = kSocketBufferBytes;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Only after the connect, which is meant to block. From here on the reader depends on EAGAIN
    // to know that the socket is drained.
    detail::set_nonblocking(s);

    std::unordered_map<RpcId, Resumer, RpcIdHash> displaced_calls;
    bool displaced = false;
    std::uint64_t now;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Generation 1 was expected, say, and a second connect or a disconnect has raised it to 2:
      // this socket is closed unused and the first caller gets a disconnected error.
      if (generation != expected) {
        // Another connect or a disconnect ran meanwhile: theirs stands.
        ::close(s);
        done.fail(std::make_exception_ptr(UnixSocketError::disconnected()));
        return;
      }
      if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);  // its reader closes it
        displaced = true;
      }
      displaced_calls.swap(pending);
      // From this assignment on, work that carries the number the teardown returned is stale too.
      // With 1 expected, the connection lives as generation 2.
      now = generation = expected + 1;
      fd = s;
      connected = true;
      // Only a connection that succeeded clears this; after a failed attempt cut_from still names
      // the process of the last one.
      cut_peer = 0;
      peer_pid = peer;
    }
    if (displaced || !displaced_calls.empty()) {
      std::vector<OutboundWrite> dropped;
      {
        std::lock_guard<std::mutex> lock(write_mu);
        priority.take_stale(now, dropped);
        normal.take_stale(now, dropped);
      }
      const UnixSocketError gone = UnixSocketError::disconnected();
      for (auto& w : dropped) {
        if (w.completion) w.completion(&gone);
      }
      for (auto& [id, resumer] : displaced_calls) resumer.fail(std::make_exception_ptr(gone));
    }
    // This job runs on the read queue itself, so the reader is queued behind it and starts once
    // this function has returned.
    start_reader(s, now);
    done.resume();
  }

  // The connection's reader: a job on the read side that lives as long as the connection. It
  // waits for readability, drains the socket, and ends when the connection is no longer current
  // (a teardown shuts the socket down, which wakes it); then the descriptor is closed on the
  // write side.
  void start_reader(int read_fd, std::uint64_t gen) {
    read_queue.post([weak = weak_from_this(), read_fd, gen] {
      // Keeps the start of a frame that has not fully arrived, which is why it lives outside the
      // loop and is handed to each handle_readable.
      FrameDecoder decoder;  // one per connection: a new connection never sees old bytes
      std::vector<std::uint8_t> scratch(kReadChunk);
      // Reads before it polls, so bytes that came in before the reader started are handled at
      // once.
      for (;;) {
        {
          // The strong reference lasts for one round of reading and is gone before poll, which can
          // block for as long as the daemon is silent.
          auto core = weak.lock();
          if (!core || !core->handle_readable(read_fd, gen, decoder, scratch)) break;
        }
        pollfd p{read_fd, POLLIN, 0};
        // There is no time limit: data, a hang-up or the shutdown in a teardown ends the wait.
        // After a signal the loop simply goes round again.
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
          if (auto core = weak.lock()) core->teardown(gen, true);
          break;
        }
      }
      auto core = weak.lock();
      // The write queue runs the close after a write that is under way, so the descriptor's number
      // is not reused beneath it. If the core is gone or the queue takes no more jobs, the
      // descriptor is closed here so that it does not leak.
      if (!core || !core->write_queue.post([read_fd] { ::close(read_fd); })) ::close(read_fd);
    });
  }

  // Reads until the socket would block. False when the connection ended or is no longer current.
  bool handle_readable(int read_fd, std::uint64_t gen, FrameDecoder& decoder, std::vector<std::uint8_t>& scratch) {
    for (;;) {
      // Also after every dispatch: a callback may have torn the connection down, and bytes still
      // buffered in the socket belong to the old generation.
      if (!is_current(read_fd, gen)) return false;
      // One read can return several frames or only part of one; the decoder hands back those that
      // are complete, possibly none.
      const ssize_t n = ::read(read_fd, scratch.data(), scratch.size());
      if (n > 0) {
        std::vector<TovanFrame> frames;
        try {
          frames = decoder.append(std::span<const std::uint8_t>(scratch.data(), static_cast<std::size_t>(n)));
        } catch (const FrameError&) {
          // Once the framing is broken there is no way to find the start of the next frame, so the
          // connection ends instead of skipping bytes.
          teardown(gen, true);
          return false;
        }
        for (auto& frame : frames) dispatch(std::move(frame), gen);
        continue;
      }
      // End of stream: the daemon closed its side, or a teardown here shut the socket down. In the
      // second case the generation has moved on and the call below changes nothing.
      if (n == 0) {
        teardown(gen, true);
        return false;
      }
      if (errno == EINTR) continue;
      // Drained: the reader goes back to poll and keeps the connection.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      teardown(gen, true);
      return false;
    }
  }

  // Runs on the reader's thread, and so do the event and terminal callbacks: while one of them
  // runs nothing more is read, and answers to calls wait too. A payload that cannot be decoded
  // costs only its own frame, as the framing around it is still sound.
  void dispatch(TovanFrame frame, std::uint64_t gen) {
    switch (frame.frame_type) {
      case FrameType::RpcResp: {
        std::optional<RpcResponse> response;
        try {
          response = protocol::read_response(frame.payload.span());
        } catch (const std::exception&) {
          return;  // undecodable: dropped
        }
        // Without an id there is no telling which call it answers.
        if (!response->id) return;
        std::optional<Resumer> waiter;
        {
          std::lock_guard<std::mutex> lock(mu);
          // An answer read on an old connection must not complete a call made on a newer one.
          if (generation != gen) return;
          auto it = pending.find(*response->id);
          if (it == pending.end()) return;  // late, cancelled or unknown
          waiter = std::move(it->second);
          pending.erase(it);
        }
        waiter->resume(std::move(*response));
        return;
      }
      case FrameType::RpcEvent: {
        std::optional<RpcEvent> event;
        try {
          event = read_event(frame.payload.span());
        } catch (const std::exception&) {
          return;
        }
        OnEvent callback;
        {
          std::lock_guard<std::mutex> lock(mu);
          // Copied so that it can run without the lock; the callback may then send frames or
          // replace itself.
          callback = on_event;
        }
        if (callback) call_guarded([&] { callback(frame.session_id, *event); });
        return;
      }
      case FrameType::PtyOutput: {
        OnPtyOutput callback;
        {
          std::lock_guard<std::mutex> lock(mu);
          callback = on_pty_output;
        }
        if (callback) call_guarded([&] { callback(frame.session_id, frame.payload); });
        return;
      }
      case FrameType::RpcReq: {
        std::optional<RpcRequest> request;
        try {
          request = protocol::read_request(frame.payload.span());
        } catch (const std::exception&) {
          return;  // no reply to what cannot be read
        }
        OnReverseRequest handler;
        {
          std::lock_guard<std::mutex> lock(mu);
          handler = on_reverse_request;
        }
        // Detached and on another executor, because a handler may wait a long time, for instance
        // for a person, while the reader must go on.
        rt::spawn(reverse_ex, answer_reverse(weak_from_this(), std::move(handler), std::move(*request), gen)).detach();
        return;
      }
      case FrameType::PtyInput:
      case FrameType::PtyResize: return;  // the daemon never sends them
    }
  }

  // A throwing callback must not end the reader thread (and with it the application).
  template <class F>
  static void call_guarded(F&& f) {
    try {
      f();
    } catch (...) {
      detail::report_callback_failure("a daemon link callback");
    }
  }

  // Static and with its arguments by value, because it outlives the dispatch that started it. The
  // handler gets a reference to the request held here, which stays valid until the handler has
  // finished.
  static asio::awaitable<void> answer_reverse(std::weak_ptr<Core> weak, OnReverseRequest handler, RpcRequest request,
                                              std::uint64_t gen) {
    if (weak.expired()) co_return;
    RpcResponse response;
    if (handler) {
      try {
        response = co_await handler(request);
      } catch (const std::exception& e) {
        detail::report_callback_failure("a reverse request handler");
        // A failed handler still produces an answer, so the daemon is not left waiting for one.
        response = RpcResponse::err(request.id, RpcError::from_code(TovanErrorCode::InternalError, e.what()));
      } catch (...) {
        detail::report_callback_failure("a reverse request handler");
        response = RpcResponse::err(
            request.id, RpcError::from_code(TovanErrorCode::InternalError, "the reverse request handler failed"));
      }
    } else {
      response = RpcResponse::err(
          request.id, RpcError::from_code(TovanErrorCode::MethodNotFound,
                                          "No reverse RPC handler registered for '" + request.method + "'"));
    }
    // The answer may carry a secret (keychain.fetch): its only copies are wiped once encoded and
    // once written.
    struct WipeAnswer {
      RpcResponse& r;
      ~WipeAnswer() {
        if (r.result) json::wipe(*r.result);
      }
    } wipe_answer{response};
    // A request without an id expects no answer. Its handler has run nevertheless, and the result
    // is wiped on the way out.
    if (!request.id) co_return;
    // Whatever id the handler put in is replaced, so the answer matches the request.
    response.id = request.id;
    std::vector<std::uint8_t> bytes;
    try {
      bytes = detail::encode_response_frame(response);
    } catch (const std::exception&) {
      co_return;  // cannot be encoded: dropped
    }
    detail::OutboundWrite reply(-1, gen, std::move(bytes), nullptr);  // wiped on every way out
    auto core = weak.lock();
    if (!core) co_return;
    {
      std::lock_guard<std::mutex> lock(core->mu);
      // Never on a newer connection than the one the request came in on.
      if (!core->connected || core->generation != gen || core->fd < 0) co_return;
      // Filled in only now, as the connection may have ended while the handler ran. If it ends
      // after this check, drain_writes drops the frame.
      reply.fd = core->fd;
    }
    core->enqueue(reply.fd, gen, std::move(reply.bytes), false, nullptr);
  }
};

UnixSocketClient::UnixSocketClient(asio::any_io_executor reverse_requests)
    : core_(std::make_shared<Core>(std::move(reverse_requests))) {}

// Waiting calls fail as disconnected, but on_disconnect is not called. The read side has to be
// drained first, since its last job still posts the close to the write side.
UnixSocketClient::~UnixSocketClient() {
  core_->teardown(std::nullopt, false);
  // The reader sees the teardown and hands its descriptor to the write side, which closes it.
  core_->read_queue.drain();
  core_->write_queue.drain();
  core_->read_queue.shutdown();
  core_->write_queue.shutdown();
}

asio::awaitable<void> UnixSocketClient::connect(std::string path) {
  std::shared_ptr<Core> core = core_;
  // Ends a connection that is still up without calling on_disconnect, and shuts its socket down so
  // that the old reader leaves the read queue; the set-up below waits behind it there. The
  // returned generation is the one setup_connection must still find.
  const std::uint64_t expected = core->teardown(std::nullopt, false);
  OnceWait<void> done;
  const bool posted =
      core->read_queue.post([weak = std::weak_ptr<Core>(core), path, expected, resumer = done.resumer()] {
        auto c = weak.lock();
        if (!c) {
          resumer.fail(std::make_exception_ptr(UnixSocketError::disconnected()));
          return;
        }
        c->setup_connection(path, expected, resumer);
      });
  // The queue took no job, so nobody would ever resume the wait below.
  if (!posted) throw UnixSocketError::disconnected();
  co_await done.wait();
}

bool UnixSocketClient::is_connected() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->connected;
}

void UnixSocketClient::disconnect() { core_->teardown(std::nullopt, true); }

// Returns once the frame is queued. A write that fails later is not reported to this caller; it
// shows up as a disconnect.
void UnixSocketClient::send_frame(const TovanFrame& frame) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = frame.encode();
  } catch (const FrameError& e) {
    throw UnixSocketError::framing_error(e);
  }
  int fd;
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!core_->connected || core_->fd < 0) throw UnixSocketError::not_connected();
    fd = core_->fd;
    gen = core_->generation;
  }
  // Typing and window sizes overtake queued requests, so the terminal stays responsive while a
  // large request waits.
  const bool high = frame.frame_type == FrameType::PtyInput || frame.frame_type == FrameType::PtyResize;
  core_->enqueue(fd, gen, std::move(bytes), high, nullptr);
}

// Does the same as send_frame for one kind of frame, but without building a TovanFrame, which
// would hold a further copy of the typed bytes.
void UnixSocketClient::send_pty_input(std::uint32_t session_id, std::span<const std::uint8_t> data) {
  // Typed bytes may be a password: straight into the frame buffer, which is wiped once written.
  detail::OutboundWrite frame;
  try {
    frame.bytes = detail::encode_raw_frame(FrameType::PtyInput, session_id, data);
  } catch (const FrameError& e) {
    throw UnixSocketError::framing_error(e);
  }
  {
    std::lock_guard<std::mutex> lock(core_->mu);
    if (!core_->connected || core_->fd < 0) throw UnixSocketError::not_connected();
    frame.fd = core_->fd;
    frame.generation = core_->generation;
  }
  core_->enqueue(frame.fd, frame.generation, std::move(frame.bytes), true, nullptr);
}

// Both sums are read under one lock, so they belong to the same moment.
std::size_t UnixSocketClient::queued_bytes() const {
  std::lock_guard<std::mutex> lock(core_->write_mu);
  return core_->priority.held_bytes() + core_->normal.held_bytes();
}

void UnixSocketClient::send_pty_resize(std::uint32_t session_id, std::uint16_t cols, std::uint16_t rows) {
  send_frame(TovanFrame::pty_resize(session_id, cols, rows));
}

// Makes sure the call is in pending before its frame is queued, then waits for whichever comes
// first: the answer, a disconnect, the time limit or a cancellation. The connection is checked
// twice because encoding happens without the lock and the connection can go away meanwhile.
asio::awaitable<RpcResponse> UnixSocketClient::send_rpc_request(std::string method, std::optional<JsonValue> params,
                                                                std::chrono::milliseconds timeout) {
  auto cancel_state = co_await asio::this_coro::cancellation_state;
  if (cancel_state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  std::shared_ptr<Core> core = core_;
  std::int64_t id;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    if (!core->connected) throw UnixSocketError::not_connected();
    id = core->next_request_id++;
  }
  // The destructor takes the count back on every way out, exceptions and cancellation included.
  // The pointer stays valid because core is declared earlier in the coroutine and so is destroyed
  // later.
  struct Connecting {
    std::atomic<int>* count;
    ~Connecting() {
      if (count) count->fetch_sub(1);
    }
  } connecting{may_ask_for_secrets(method) ? &core->connecting_calls : nullptr};
  if (connecting.count) connecting.count->fetch_add(1);
  // Params may carry a secret (an inline password, a new token): encoded without leftover
  // copies, wiped right after, and the frame wiped once written.
  RpcRequest request{std::string(kJsonRpcVersion), RpcId(id), method, std::move(params)};
  struct WipeParams {
    RpcRequest& r;
    ~WipeParams() {
      if (r.params) json::wipe(*r.params);
    }
  } wipe_params{request};
  detail::OutboundWrite frame;
  try {
    frame.bytes = detail::encode_request_frame(request);
  } catch (const FrameError& e) {
    throw UnixSocketError::framing_error(e);
  } catch (const std::exception& e) {
    throw UnixSocketError::encoding_failed(e.what());
  }
  const std::chrono::milliseconds limit = detail::clamp_call_timeout(timeout, kMinCallTimeout);

  OnceWait<RpcResponse> wait;
  int fd;
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> lock(core->mu);
    if (!core->connected || core->fd < 0) throw UnixSocketError::not_connected();
    // Entered under the same lock that gives the descriptor and generation: a teardown either
    // comes first and this call throws, or comes later and finds the entry to fail. Entered after
    // the enqueue, a fast answer could arrive with nobody registered for it.
    core->pending.emplace(RpcId(id), wait.resumer());
    fd = core->fd;
    gen = core->generation;
  }
  // Takes the call's entry out, or returns nothing if someone else already ended it. The resumer
  // is handed back so that it is used after the lock is released.
  auto remove = [weak = std::weak_ptr<Core>(core), id]() -> std::optional<Resumer> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    std::lock_guard<std::mutex> lock(c->mu);
    auto it = c->pending.find(RpcId(id));
    if (it == c->pending.end()) return std::nullopt;
    Resumer r = std::move(it->second);
    c->pending.erase(it);
    return r;
  };
  // A failed write ends the call with its error, unless the teardown it caused did so first.
  core->enqueue(fd, gen, std::move(frame.bytes), false, [remove](const UnixSocketError* error) {
    if (!error) return;
    if (auto r = remove()) r->fail(std::make_exception_ptr(*error));
  });

  std::optional<RpcResponse> response;
  bool timed_out = false;
  try {
    // The limit covers the time in the queue as well as the daemon's work, since the frame has
    // only just been queued.
    response.emplace(co_await wait.wait_for(limit));
  } catch (const WaitTimedOut&) {
    timed_out = true;
  } catch (...) {
    remove();  // cancelled (or failed, then already removed)
    throw;
  }
  if (timed_out) {
    // An answer that comes later finds no entry and is dropped. The frame is not withdrawn, so the
    // daemon may still carry the request out.
    remove();
    throw UnixSocketError::timeout(method, limit);
  }
  co_return std::move(*response);
}

// The reader copies the callback before it runs it, so the old one can still be running, or run
// once more, after this returns.
void UnixSocketClient::set_on_pty_output(OnPtyOutput callback) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_pty_output = std::move(callback);
}
CoreRPCTransport::OnPtyOutput UnixSocketClient::on_pty_output() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->on_pty_output;
}
void UnixSocketClient::set_on_event(OnEvent callback) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_event = std::move(callback);
}
CoreRPCTransport::OnEvent UnixSocketClient::on_event() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->on_event;
}
// A teardown picks the callback up in the same locked step that ends the connection; setting it
// afterwards does not report a disconnect that has already happened.
void UnixSocketClient::set_on_disconnect(OnDisconnect callback) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_disconnect = std::move(callback);
}
CoreRPCTransport::OnDisconnect UnixSocketClient::on_disconnect() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->on_disconnect;
}
// Applies to requests dispatched from now on; one already started keeps the handler it was given.
void UnixSocketClient::set_on_reverse_request(OnReverseRequest handler) {
  std::lock_guard<std::mutex> lock(core_->mu);
  core_->on_reverse_request = std::move(handler);
}
CoreRPCTransport::OnReverseRequest UnixSocketClient::on_reverse_request() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->on_reverse_request;
}

// Goes by prefix, so every method in these areas counts, whether or not it really opens a
// connection. The dot belongs to the prefix and keeps out longer names that merely begin with the
// same word. Port forwards count only for their start, which is compared in full.
bool UnixSocketClient::may_ask_for_secrets(std::string_view method) {
  // Whatever opens or reaches a connection: a session, its files (a transfer may open a
  // connection of its own), a forward, a tunnel, a peer or hub node.
  for (std::string_view area : {"sessions.", "sftp.", "rdp.", "brisle.", "sorvane."}) {
    if (method.starts_with(area)) return true;
  }
  return method == methods::kPortForwardsStart;
}

// Counts calls from just before they are encoded until they end in any way, so a call that timed
// out no longer shows here.
bool UnixSocketClient::connecting_call_in_flight() const { return core_->connecting_calls.load() > 0; }

std::size_t UnixSocketClient::pending_request_count() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->pending.size();
}

// Good for telling whether the connection is still the same one, not for counting connections: a
// reconnect from generation 2 passes through 3 and ends at 4.
std::uint64_t UnixSocketClient::connection_generation() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  return core_->generation;
}

// Empty when not connected and also when the system did not name the peer.
std::optional<pid_t> UnixSocketClient::peer_process() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (!core_->connected || core_->peer_pid <= 0) return std::nullopt;
  return core_->peer_pid;
}

// Empty while connected and after a connection that this side ended on purpose. It has a value
// only when the reader or the writer found the connection broken.
std::optional<pid_t> UnixSocketClient::cut_from() const {
  std::lock_guard<std::mutex> lock(core_->mu);
  if (core_->connected || core_->cut_peer <= 0) return std::nullopt;
  return core_->cut_peer;
}

}  // namespace quarrin::app
