#pragma once
// What forwards and tunnels ask of a hop's SSH connection, each done on the hop's own thread:
// a direct-tcpip channel pumped to a client socket, a forwarded-tcpip channel accepted into a
// socket, the remote listener requests, and the keep-alive probe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/ssh/channel_pump.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/dial.hpp"

namespace quarrin::ssh::tunnels {

// Where a relay's bytes are counted: sent is client to target, received is target to client.
class RelayCounters {
 public:
  virtual ~RelayCounters() = default;
  virtual void sent(std::size_t n) = 0;
  virtual void received(std::size_t n) = 0;
};

// A running pump on a hop: it ends by itself (ended()), or when stopped.
class HopRelay {
 public:
  HopRelay() = default;
  HopRelay(std::shared_ptr<HopConnection> conn, HopConnection::AttachmentId id, rt::oneshot::Receiver<bool> ended)
      : conn_(std::move(conn)), id_(id), ended_(std::move(ended)) {}
  HopRelay(HopRelay&&) noexcept = default;
  HopRelay& operator=(HopRelay&&) noexcept;
  ~HopRelay() { stop(); }

  explicit operator bool() const noexcept { return conn_ != nullptr; }
  // Until the pump has ended, or `cancel` fires (the pump is stopped then, and awaited).
  rt::awaitable<void> run(rt::CancellationToken cancel);
  // Detaches the pump on its hop (closing the channel and the socket); idempotent.
  void stop() noexcept;

 private:
  std::shared_ptr<HopConnection> conn_;
  HopConnection::AttachmentId id_ = 0;
  rt::oneshot::Receiver<bool> ended_;
  bool stopped_ = false;
};

struct ChannelOpened {
  HopRelay relay;     // set when the channel opened and its pump runs
  std::string error;  // otherwise: the library's text
  // The failure says the connection itself is broken (not a refusal of this one channel).
  bool transport_failure = false;
};

// Opens a direct-tcpip channel to `host`:`port` (originator as given) and pumps it to `fd`
// (taken over). The wait may be cancelled (a deadline raced with it); the hop then drops the
// channel and the fd.
rt::awaitable<ChannelOpened> open_direct_channel(std::shared_ptr<HopConnection> conn, std::string host,
                                                 std::uint16_t port, std::string originator,
                                                 std::uint16_t originator_port, OwnedFd fd, ChannelPumpOptions options,
                                                 std::shared_ptr<RelayCounters> counters);

// Accepts a waiting forwarded-tcpip request and pumps its channel to `fd` (taken over).
rt::awaitable<ChannelOpened> accept_forwarded_channel(std::shared_ptr<HopConnection> conn, std::uint64_t request,
                                                      OwnedFd fd, std::shared_ptr<RelayCounters> counters);
// Refuses a waiting request (from any thread; the connection may be gone).
void refuse_forwarded_channel(const std::shared_ptr<HopConnection>& conn, std::uint64_t request);

struct ForwardRequest {
  enum class Kind { Bound, Rejected, Failed };
  Kind kind = Kind::Failed;
  std::uint16_t port = 0;  // Bound: the port the server reported, 0 when it reported none
  std::string error;       // Rejected / Failed: the library's text
};
// "tcpip-forward" for `address`:`port`, through the connection's global-request gate.
rt::awaitable<ForwardRequest> request_remote_forward(std::shared_ptr<HopConnection> conn, std::string address,
                                                     std::uint16_t port);
// "cancel-tcpip-forward", outcome ignored.
rt::awaitable<void> cancel_remote_forward(std::shared_ptr<HopConnection> conn, std::string address, std::uint16_t port);

// "keepalive@openssh.com" with want-reply: true when the server answered (success or refusal)
// within `limit` and the connection is still open.
rt::awaitable<bool> keepalive_answered(std::shared_ptr<HopConnection> conn, std::chrono::milliseconds limit);

}  // namespace quarrin::ssh::tunnels
