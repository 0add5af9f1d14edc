#pragma once
// The first hop's byte stream, whichever way it is reached: directly, through a proxy, through
// the local product proxy, or as a peer stream. The connect pipeline calls open_first_hop once per
// connect and runs the first hop's SSH handshake over the file descriptor it returns.
//
// TCP paths give the connected socket itself. A peer stream is bridged: the SSH layer gets one
// end of a socketpair, and a pump task copies bytes between the other end and the stream.
#include <memory>
#include <optional>
#include <utility>

#include "quarrin/base/secret.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/dial.hpp"
#include "quarrin/ssh/stream_connector.hpp"

namespace quarrin::protocol {
struct Host;
}

namespace quarrin::ssh {

// What a connect passes on to its first hop (the part of its options the dial needs).
struct FirstHopOptions {
  rt::Clock::time_point deadline;  // end of the whole connect budget
  rt::CancellationToken cancel;
  StageSink on_stage;                                       // may be empty
  std::shared_ptr<CustomStreamConnector> stream_connector;  // needed for peer-stream hosts only
  bool bulk = false;                                        // bulk transfers: default service class on the sockets
  std::optional<SecretString> proxy_password;               // the proxy user's password kept in the keyring
};

// The task that serves the pump end of a bridged stream. It copies both ways; the end of the
// stream in one direction is passed on as a half-close (shutdown of the writing side) and the
// other direction goes on. The pump ends, closing its socketpair end and dropping the stream:
//   - when both directions have ended,
//   - at the first error on either side (the SSH side then reads the end of the stream),
//   - when this handle is stopped or destroyed.
// So the owner of the connection keeps the handle for as long as the SSH session uses the fd,
// and lets it go when the session is gone.
class StreamPump {
 public:
  StreamPump() noexcept;
  StreamPump(StreamPump&&) noexcept;
  StreamPump& operator=(StreamPump&&) noexcept;
  ~StreamPump();

  // True while a pump is attached and has not ended.
  bool running() const noexcept;
  // Ends the pump now (asynchronously); idempotent.
  void stop() noexcept;
  // Until the pump has ended; at once without one.
  rt::awaitable<void> wait() const;

  struct Impl;
  explicit StreamPump(std::unique_ptr<Impl> impl) noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

// Bridges `stream` to a close-on-exec socketpair: the returned fd is the SSH layer's end, the pump
// (running on `executor`) serves the other.
std::pair<OwnedFd, StreamPump> bridge_stream(const rt::any_executor& executor, std::unique_ptr<AsyncStream> stream);

struct DialedStream {
  OwnedFd fd;       // a connected stream socket for new_hop_session
  StreamPump pump;  // running for a peer stream only; keep it as long as `fd` is in use
};

// Opens the first hop's stream for `host` (its hostname, port, proxy_type and proxy_addr) within
// `options.deadline`, racing `options.cancel`, reporting stages on `options.on_stage`. `host` must
// stay valid until the returned awaitable completes. Throws SshException with the engine's texts.
rt::awaitable<DialedStream> open_first_hop(const protocol::Host& host, FirstHopOptions options);

}  // namespace quarrin::ssh
