#pragma once
// Relays between byte streams on the runtime: an RDP client's socket and the upstream dialled
// through a proxy, or the peer stream of a peer route. (Relays with an SSH channel run on the
// channel's hop instead: hop_relay.hpp.)
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "common/hop_relay.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/ssh/stream_connector.hpp"

namespace quarrin::ssh::tunnels {

// A connected TCP socket seen as a stream.
std::unique_ptr<AsyncStream> tcp_stream(boost::asio::ip::tcp::socket socket);

// Copies both ways until both directions have ended or `cancel` fires. An end of stream is passed
// on as a half-close and the other direction goes on, for at most `drain_grace` when given; a
// read or write error ends both. Bytes are counted once written.
// Each direction is a task of its own that shares the streams: when the task awaiting this is
// aborted, it cannot wait for them, and they end on their own after it, the last one releasing
// the streams.
rt::awaitable<void> relay_streams(std::shared_ptr<AsyncStream> client, std::shared_ptr<AsyncStream> upstream,
                                  std::shared_ptr<RelayCounters> counters, rt::CancellationToken cancel,
                                  std::optional<std::chrono::milliseconds> drain_grace);

}  // namespace quarrin::ssh::tunnels
