// quarrin-peer-host-double: a stand-in for a Brisle machine in tests (built with the tests, never
// installed). It owns an identity, listens for peer links on a shared UDP socket and answers
// them. Its command line stays stable for the tests that start it:
//
//   quarrin-peer-host-double --listen 127.0.0.1:0 --passcode P [--code C] [--hub SIGNAL_ADDR
//       --hub-key HEX] [--os linux|windows|macos] [--grant echo|terminal|forward|refuse]
//       [--direct-after SECONDS] [--cwd DIR] [--fault pty-refuse|pty-silent|tunnel-silent|auth-once]
//       [--offer direct,punch,udp-relay,wss-relay]
//
// prints one JSON line, {"device_id": "<9 digits>", "direct_addr": "<ip>:<port>",
// "fingerprint": "<24 hex>"}, then serves until SIGTERM or SIGINT. It answers the control
// channel (a ping with a pong carrying its observed loss; a disconnect by closing) and echoes
// datagrams of kinds 1 and 2. A client that says hello on channel 0 passes the host's side of the
// password handshake: the unattended passcode (a hello tagged "direct-unattended"), or with
// --code the temporary code with the passcode as its password. Then --grant decides the session
// mode: echo grants what is asked, terminal any mode, forward only forward sessions (others are
// refused by policy), refuse nothing. With --grant echo (the default) it echoes terminal-channel streams,
// and on a bulk-data stream sends back as many bytes as the 8-byte big-endian count the stream
// begins with. With --grant terminal it serves remote terminals (a shell in a pseudo-terminal,
// started in --cwd) and TCP tunnels to loopback targets; --grant forward serves only tunnels.
// --fault makes it refuse terminals, or never answer a terminal's or a tunnel's open, or
// (auth-once) refuse the first client that proved its password, as a host whose slot is not ready. With any
// grant but echo it also lists directories and serves downloads (its --cwd is the home folder),
// with faults of their own (see services.cpp).
//
// With --hub and --hub-key it publishes its device slot (device id and passcode) at that Sorvane
// hub and, with --code, a one-time slot for the code with the passcode as its temporary password
// (consumed by its first claim), before it prints its line; claimants reach it on the paths
// --offer lists (all by default; see hub.hpp). --direct-after makes it answer direct links only
// that many seconds after the first claim (after its start without --hub), so a relayed link can
// move to a direct one later.
#include <signal.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "quarrin/lanthe/endpoint.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/loss.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/crypto/slot_secrets.hpp"
#include "quarrin/peer/crypto/spake2.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/runtime/task.hpp"
#include "hub.hpp"
#include "services.hpp"

namespace {

using namespace quarrin;
using lanthe::LantheConnection;
using lanthe::ServiceStream;

using Options = quarrin::host_double::Options;
Options g_options;
std::shared_ptr<const peer::crypto::IdentityKeypair> g_identity;
std::shared_ptr<host_double::HubClient> g_hub;
std::atomic<bool> g_refused_once{false};

peer::OsKind host_os() {
  if (g_options.os == "windows") return peer::OsKind::Windows;
  if (g_options.os == "macos") return peer::OsKind::Macos;
  return peer::OsKind::Linux;
}

// One client's password handshake, between its hello and its confirmation.
struct HostHandshake {
  std::optional<peer::crypto::Spake2State> state;
  peer::crypto::Spake2Message message{};
  peer::SessionMode mode = peer::SessionMode::Control;
};

std::string password_for(const peer::ControlMsg::Hello& hello) {
  if (g_hub)
    if (auto slot = g_hub->password_for(hello)) return *slot;
  if (hello.unattended_lookup_tag_hex == std::optional<std::string>("direct-unattended") || g_options.code.empty())
    return g_options.passcode;
  try {
    auto code = peer::crypto::normalize_ephemeral_code_strict(g_options.code);
    return std::string(peer::crypto::derive_direct_ephemeral_spake2_secret(code.view(), g_options.passcode).view());
  } catch (const std::exception&) {
    return g_options.passcode;
  }
}

// The verdict on an authenticated client asking for `mode`.
peer::ControlMsg::AuthResult grant(peer::SessionMode mode) {
  peer::ControlMsg::AuthResult r;
  const std::string asked(peer::json_name(mode));
  if (g_options.grant == "refuse") {
    r.error = "remote sessions from this device are refused by host policy";
    return r;
  }
  if (g_options.grant == "forward" && mode != peer::SessionMode::Forward) {
    r.error = "session mode " + asked + " refused by host policy (forward sessions only)";
    return r;
  }
  r.ok = true;
  r.session_id = peer::Uuid::random_v4();
  r.granted_mode = mode;
  return r;
}

// Answers hello and the client's SPAKE2 message; true when the message was one of them.
rt::awaitable<bool> answer_handshake(LantheConnection& link, const peer::ControlMsg& m,
                                     std::optional<HostHandshake>& hs) {
  if (auto* hello = std::get_if<peer::ControlMsg::Hello>(&m.value)) {
    const auto client_key = peer::crypto::parse_ed25519_pubkey_hex(hello->pubkey_hex);
    if (!client_key) {
      peer::ControlMsg::AuthResult bad;
      bad.error = "invalid client public key";
      const peer::ControlMsg out_bad{bad};
      co_await link.send_control(out_bad);
      co_return true;
    }
    const std::string password = password_for(*hello);
    const peer::crypto::ByteView pw(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
    auto started = peer::crypto::Spake2State::start(true, pw, *client_key, g_identity->public_key_bytes());
    hs.emplace();
    hs->state.emplace(std::move(started.first));
    hs->message = started.second;
    hs->mode = hello->mode;
    peer::ControlMsg::HelloAck ack;
    ack.device_id = peer::DeviceId::from_pubkey(g_identity->public_key_bytes());
    ack.pubkey_hex = g_identity->public_key_hex();
    ack.os = host_os();
    ack.auth_required = peer::AuthMode::TempOrPermanent;
    ack.spake2_challenge_hex = peer::crypto::to_hex(hs->message);
    const peer::ControlMsg out_ack{ack};
    co_await link.send_control(out_ack);
    co_return true;
  }
  if (auto* client = std::get_if<peer::ControlMsg::Spake2ClientMsg>(&m.value)) {
    if (!hs || !hs->state) co_return true;
    const auto their = peer::crypto::from_hex(client->msg_hex).value_or(std::vector<std::uint8_t>{});
    std::optional<peer::crypto::Spake2Session> session;
    try {
      session.emplace(std::move(*hs->state).finish(their));
    } catch (const peer::crypto::CryptoError&) {
    }
    hs->state.reset();
    if (!session) {
      peer::ControlMsg::AuthResult bad;
      bad.error = "invalid SPAKE2 message";
      const peer::ControlMsg out_bad{bad};
      co_await link.send_control(out_bad);
      co_return true;
    }
    peer::ControlMsg::Spake2ServerMsg reply;
    reply.msg_hex = peer::crypto::to_hex(hs->message);
    reply.server_confirm_hex = peer::crypto::to_hex(session->my_confirmation);
    const peer::ControlMsg out_reply{reply};
    co_await link.send_control(out_reply);
    bool verified = false;
    if (client->client_confirm_hex) {
      const auto mac = peer::crypto::from_hex(*client->client_confirm_hex);
      try {
        if (mac) {
          session->verify_peer_confirmation(*mac);
          verified = true;
        }
      } catch (const peer::crypto::CryptoError&) {
      }
    }
    peer::ControlMsg::AuthResult verdict;
    if (!verified)
      verdict.error = "invalid code or passcode";
    else if (g_options.fault == "auth-once" && !g_refused_once.exchange(true))
      verdict.error = "slot not ready yet: invalid code or passcode";
    else
      verdict = grant(hs->mode);
    const peer::ControlMsg out_verdict{verdict};
    co_await link.send_control(out_verdict);
    co_return true;
  }
  co_return false;
}

constexpr const char* kUsage =
    "usage: quarrin-peer-host-double --listen ADDR:PORT --passcode P [--code C] [--hub SIGNAL_ADDR "
    "--hub-key HEX] [--os linux|windows|macos] [--grant echo|terminal|forward|refuse] "
    "[--direct-after SECONDS] [--cwd DIR] [--fault pty-refuse|pty-silent|tunnel-silent|auth-once] "
    "[--offer direct,punch,udp-relay,wss-relay]\n";

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "quarrin-peer-host-double: " << why << "\n" << kUsage;
  std::exit(2);
}

[[noreturn]] void help() {
  std::cout << "quarrin-peer-host-double: a stand-in for a Brisle machine in tests, on loopback; prints one JSON\n"
               "line with its device id, address and fingerprint, then serves peer links until SIGTERM or SIGINT.\n\n"
            << kUsage
            << "\n"
               "  --listen ADDR:PORT      the UDP socket for peer links (port 0: any)\n"
               "  --passcode P            the unattended passcode (the temporary password with --code)\n"
               "  --code C                a temporary code clients may give instead\n"
               "  --hub SIGNAL_ADDR       a Sorvane hub to publish its slots at, with --hub-key HEX, its key\n"
               "  --os NAME               the system it says it runs: linux, windows or macos\n"
               "  --grant MODE            echo (default), terminal, forward or refuse\n"
               "  --direct-after SECONDS  answer direct links only that long after the first claim\n"
               "  --cwd DIR               the terminals' working folder and the files' home\n"
               "  --fault NAME            pty-refuse, pty-silent, tunnel-silent or auth-once\n"
               "  --offer PATHS           the paths claimants may use (default: all)\n"
               "  -h, --help              print this help\n";
  std::exit(0);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help")
      help();
    else if (arg == "--listen")
      o.listen = value();
    else if (arg == "--passcode")
      o.passcode = value();
    else if (arg == "--code")
      o.code = value();
    else if (arg == "--hub")
      o.hub = value();
    else if (arg == "--hub-key")
      o.hub_key = value();
    else if (arg == "--os")
      o.os = value();
    else if (arg == "--grant")
      o.grant = value();
    else if (arg == "--cwd")
      o.cwd = value();
    else if (arg == "--fault")
      o.fault = value();
    else if (arg == "--direct-after")
      o.direct_after = std::stoi(value());
    else if (arg == "--offer")
      o.offer = value();
    else
      usage("unknown option " + arg);
  }
  if (o.listen.empty()) usage("--listen is required");
  return o;
}

rt::awaitable<void> echo_stream(ServiceStream s) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    const std::size_t n = co_await s.recv.read_some(buf);
    if (n == 0) break;
    co_await s.send.write(std::span<const std::uint8_t>(buf.data(), n));
  }
  s.send.finish();
}

rt::awaitable<void> source_stream(ServiceStream s) {
  std::uint8_t head[8];
  std::size_t got = 0;
  while (got < sizeof head) {
    const std::size_t n = co_await s.recv.read_some(std::span<std::uint8_t>(head + got, sizeof head - got));
    if (n == 0) co_return;
    got += n;
  }
  std::uint64_t count = 0;
  for (std::uint8_t b : head) count = count << 8 | b;
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7 + 3);
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.size()));
    co_await s.send.write(std::span<const std::uint8_t>(chunk.data(), n));
    count -= n;
  }
  s.send.finish();
}

rt::awaitable<void> serve_stream(ServiceStream s) {
  try {
    if (g_options.grant != "echo") {
      if (s.channel == peer::ChannelId::Terminal)
        co_await host_double::serve_terminal(std::move(s), g_options);
      else if (s.channel == peer::ChannelId::BulkData)
        co_await host_double::serve_bulk(std::move(s), g_options);
    } else if (s.channel == peer::ChannelId::BulkData) {
      co_await source_stream(std::move(s));
    } else {
      co_await echo_stream(std::move(s));
    }
  } catch (const lanthe::TransportError&) {
  }
}

rt::awaitable<void> serve_streams(std::shared_ptr<LantheConnection> link) {
  const auto ex = co_await boost::asio::this_coro::executor;
  try {
    for (;;) {
      ServiceStream s = co_await link->accept_service_stream();
      rt::spawn(ex, serve_stream(std::move(s))).detach();
    }
  } catch (const lanthe::TransportError&) {
  }
}

rt::awaitable<void> serve_datagrams(std::shared_ptr<LantheConnection> link, std::uint8_t kind) {
  try {
    for (;;) {
      auto d = co_await link->recv_datagram(kind);
      if (!d) break;
      link->send_datagram(kind, *d);
    }
  } catch (const lanthe::TransportError&) {
  }
}

rt::awaitable<void> serve_control(std::shared_ptr<LantheConnection> link) {
  std::optional<HostHandshake> handshake;
  try {
    for (;;) {
      peer::ControlMsg m = co_await link->recv_control();
      const bool answered = co_await answer_handshake(*link, m, handshake);
      if (answered) continue;
      if (auto* ping = std::get_if<peer::ControlMsg::Ping>(&m.value)) {
        const auto now_us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        peer::ControlMsg pong{peer::ControlMsg::Pong{ping->seq, ping->sent_us, now_us,
                                                     lanthe::loss_pct_x100(link->observed_rx_loss_pct())}};
        co_await link->send_control(pong);
      } else if (std::holds_alternative<peer::ControlMsg::Disconnect>(m.value)) {
        link->close("disconnect");
        break;
      }
    }
  } catch (const lanthe::TransportError&) {
  }
}

void serve_link(const rt::any_executor& ex, std::shared_ptr<LantheConnection> link) {
  rt::spawn(ex, serve_control(link)).detach();
  rt::spawn(ex, serve_streams(link)).detach();
  rt::spawn(ex, serve_datagrams(link, 1)).detach();
  rt::spawn(ex, serve_datagrams(link, 2)).detach();
}

rt::awaitable<void> serve(lanthe::LantheEndpoint endpoint) {
  const auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<LantheConnection> link;
    try {
      link = co_await endpoint.accept();
    } catch (const lanthe::TransportError&) {
      co_return;  // the endpoint stopped
    }
    serve_link(ex, link);
  }
}

rt::awaitable<void> serve_after(lanthe::LantheEndpoint endpoint, int after) {
  co_await rt::sleep(std::chrono::seconds(after));
  co_await serve(endpoint);
}

// Direct links are answered from now on, or `after` from now (until then their packets are
// dropped: accepting is what makes the endpoint listen).
void listen_after(const rt::any_executor& ex, lanthe::LantheEndpoint endpoint, int after) {
  rt::spawn(ex, serve_after(endpoint, std::max(after, 0))).detach();
}

rt::awaitable<void> until_signal() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGTERM, SIGINT);
  co_await signals.async_wait(boost::asio::use_awaitable);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  g_options = options;
  const auto at = lanthe::SocketAddress::parse(options.listen);
  if (!at) usage("--listen needs an address and port, e.g. 127.0.0.1:0");
  auto identity = std::make_shared<const peer::crypto::IdentityKeypair>(peer::crypto::IdentityKeypair::generate());
  g_identity = identity;
  // Like the daemon's: a hand-off between its tasks stays on the worker that makes it, so the
  // stand-in machine's cost per message is not two workers waking each other.
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2, .thread_name = "host-double", .keep_work_local = true});
  try {
    const auto ex = runtime.executor();
    auto [endpoint, mux] = lanthe::LantheEndpoint::bind_dual_mux(ex, *at, identity, {});
    if (options.hub.empty()) {
      listen_after(ex, endpoint, options.direct_after);
    } else {
      if (options.direct_after < 0) listen_after(ex, endpoint, 0);
      host_double::HubSetup setup;
      setup.options = options;
      setup.identity = identity;
      setup.endpoint = endpoint;
      setup.mux = mux;
      setup.serve_link = [ex](std::shared_ptr<LantheConnection> link) { serve_link(ex, std::move(link)); };
      setup.serve_endpoint = [ex](lanthe::LantheEndpoint relayed) { rt::spawn(ex, serve(relayed)).detach(); };
      auto first = std::make_shared<std::once_flag>();
      setup.claimed = [ex, endpoint, first, after = options.direct_after] {
        if (after >= 0) std::call_once(*first, [&] { listen_after(ex, endpoint, after); });
      };
      try {
        g_hub = runtime.block_on(host_double::HubClient::start(std::move(setup)));
      } catch (const std::exception& e) {
        std::cerr << "quarrin-peer-host-double: " << e.what() << "\n";
        return 1;
      }
    }
    const std::string device_id = peer::DeviceId::from_pubkey(identity->public_key_bytes()).str();
    std::printf("{\"device_id\": \"%s\", \"direct_addr\": \"%s\", \"fingerprint\": \"%s\"}\n", device_id.c_str(),
                endpoint.local_addr().to_string().c_str(),
                peer::crypto::pubkey_fingerprint(identity->public_key_bytes()).c_str());
    std::fflush(stdout);
    runtime.block_on(until_signal());
    endpoint.close("host double stopping");
    g_hub.reset();
  } catch (const lanthe::TransportError& e) {
    std::cerr << "quarrin-peer-host-double: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
