#pragma once
// The one way the daemon opens an SSH connection: a chain of hosts, the first reached directly,
// through a proxy or as a peer stream (first_hop.hpp), every further one through a direct-tcpip
// channel of the one before (a jump host), each with its own handshake, host-key check and
// authentication (connection.hpp), all under one deadline and one cancellation token.
//
//   auto options = ConnectOptions::from_timeout(15s);
//   options.on_stage = [](std::string_view stage, std::optional<std::string_view> detail) {...};
//   EstablishedConnection c = co_await connect_jump_chain_with_options(
//       {bastion, target}, std::move(options), credentials, verifier, session_id);
//   // c.target: the target's connection; c.jump_connections: the bastion's
//
// A jump hop's session runs over a socketpair whose other end is pumped, on the thread of the hop
// before it, to the direct-tcpip channel (channel_pump.hpp). When a hop's transport ends, the
// sessions above it hear of it at once (their sockets are shut), so every disconnect notice of
// the chain fires.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/person_text.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/first_hop.hpp"
#include "quarrin/ssh/stage.hpp"
#include "quarrin/ssh/stream_connector.hpp"

namespace quarrin::protocol {
struct Host;
}

namespace quarrin::ssh {

struct ConnectOptions {
  rt::Clock::time_point deadline;  // end of the whole connect budget
  rt::CancellationToken cancel;
  StageSink on_stage;                                       // may be empty
  std::shared_ptr<CustomStreamConnector> stream_connector;  // for a first hop reached as a peer stream
  bool bulk = false;  // the connection carries bulk transfers: background service class on its sockets

  // deadline = now + timeout, a new token, nothing else set.
  static ConnectOptions from_timeout(rt::Clock::duration timeout);
  // Calls on_stage when there is one.
  void emit_stage(std::string_view stage, std::optional<std::string_view> detail) const;
  // The time left. Throws SshException: Cancelled "<label> cancelled" when the token is
  // cancelled, Timeout "<label> timed out" when no time is left.
  rt::Clock::duration remaining(const text::PersonText& label) const;
};

using DisconnectNotice = rt::oneshot::Receiver<std::optional<text::PersonText>>;

// A hop before the target: its label "'<name>' (<host>:<port>)" and the notice of its transport's end.
struct JumpHop {
  std::string label;
  DisconnectNotice disconnect;
};

class EstablishedConnection {
 public:
  EstablishedConnection() = default;
  EstablishedConnection(EstablishedConnection&&) noexcept = default;
  EstablishedConnection& operator=(EstablishedConnection&& other) noexcept;
  // Releases the target first, then the jump hosts from the one nearest the target back to the
  // first: each inner hop still has its way out when it says goodbye.
  ~EstablishedConnection();

  std::shared_ptr<HopConnection> target;
  // The hops before the target, first hop first (empty for a chain of one host).
  std::vector<std::shared_ptr<HopConnection>> jump_connections;
  // Yields the reason when the target's transport goes away.
  DisconnectNotice target_disconnect;
  // One per jump connection, in the same order.
  std::vector<JumpHop> jump_hops;

  // disconnect_hops over this chain, with the library's description.
  rt::awaitable<void> disconnect();

  // Keeps a first hop reached as a peer stream going (first_hop.hpp); empty otherwise.
  StreamPump first_hop_pump;

 private:
  void release() noexcept;
};

// A whole hop: handshake_hop (connection.hpp) with the host's client configuration, the stage
// "authenticating", authentication by the host's method (auth.hpp), then keep-alive as the host
// says.
rt::awaitable<std::shared_ptr<HopConnection>> connect_hop(int fd, const protocol::Host& host,
                                                          std::shared_ptr<CredentialProvider> credentials,
                                                          std::shared_ptr<HostKeyVerifier> verifier,
                                                          HopConnectOptions options);

// The label of a jump hop: "'<name>' (<host>:<port>)".
std::string hop_label(const protocol::Host& host);

// Says goodbye along a chain, best effort: the target first, then the jump hosts from the one
// nearest the target back to the first, each once the goodbye of the hop above it has passed
// (bounded: HopConnection::kGoodbyePassage). A hop already gone is skipped. Callers bound it in
// time; empty handles are allowed.
rt::awaitable<void> disconnect_hops(std::shared_ptr<HopConnection> target,
                                    std::vector<std::shared_ptr<HopConnection>> jumps, std::string description);

// Connects `chain` (first hop first, target last, at least one host): dials the first hop (its
// proxy settings apply; those of later hosts do not), then for each host its handshake, host-key
// check through `verifier` and authentication through `credentials`; each further host through a
// direct-tcpip channel (originator 127.0.0.1 port 0) of the one before. Stages: those of the
// dial, then "ssh_handshake" "<host>:<port>" and "authenticating" "<user>@<host>" per hop, with
// "jump_hop" "hop <i>/<n>: <host>:<port>" before each further hop. On failure everything built so
// far is released before the error (SshException) is thrown:
//   InvalidConfig "jump chain must contain at least one target host", Cancelled "SSH connection
//   cancelled" (on entry), the dial's, handshake's and authentication's own errors, and for the
//   channel of a further hop: Cancelled "ProxyJump direct-tcpip to <target> cancelled", Timeout
//   "ProxyJump direct-tcpip open to <target> timed out", ConnectFailed "ProxyJump direct-tcpip to
//   <target> failed: <error>" (and "ProxyJump direct-tcpip open to <target> cancelled/timed out"
//   when nothing is left at the start of that stage).
rt::awaitable<EstablishedConnection> connect_jump_chain_with_options(std::vector<protocol::Host> chain,
                                                                     ConnectOptions options,
                                                                     std::shared_ptr<CredentialProvider> credentials,
                                                                     std::shared_ptr<HostKeyVerifier> verifier,
                                                                     std::uint32_t session_id);

}  // namespace quarrin::ssh
