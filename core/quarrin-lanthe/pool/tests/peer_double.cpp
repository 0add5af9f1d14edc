/*
 * Starts the host and hub doubles as child processes on loopback and learns their addresses and
 * keys from the line each one logs. The constructors wait for that line, then cut the quoted
 * fields out of it. direct_dialer turns a started host into the dial function a pool expects: it
 * connects over QUIC with the fingerprint pinned and counts each attempt, so tests can tell a
 * shared link from a new one.
 */
#include "peer_double.hpp"

#include <boost/asio/this_coro.hpp>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/peer_error.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe::testing {

HostDouble::HostDouble(std::vector<std::string> extra) {
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--passcode", "pass1234", "--cwd", dir.path().string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // Its shells start in a home of their own: the machine's start-up files (a root ~/.bashrc that
  // waits 60 s on a version manager's stale lock) are not the test's.
  child = std::make_unique<Child>(QUARRIN_HOST_DOUBLE, args, dir.path() / "double.log", dir.path());
  // Its line says where it listens (with --hub, once its slots are published).
  std::string line;
  // The log is read while the child is still writing, so the wait also asks for the newline after
  // the fingerprint; otherwise a field could be cut short.
  wait_until([&] {
    line = child->log();
    const auto at = line.find("\"fingerprint\"");
    return at != std::string::npos && line.find('\n', at) != std::string::npos;
  });
  auto field = [&](const std::string& name) {
    const auto at = line.find("\"" + name + "\": \"");
    if (at == std::string::npos) return std::string();
    // Skips the name and the five characters around it: two quotes, a colon, a space and the
    // opening quote. For "device_id" that is 9 + 5 = 14.
    const auto start = at + name.size() + 5;
    return line.substr(start, line.find('"', start) - start);
  };
  fingerprint = field("fingerprint");
  device_id = field("device_id");
  // An address that does not parse leaves addr at its default value.
  if (auto a = SocketAddress::parse(field("direct_addr"))) addr = *a;
}

namespace {
std::string json_field(const std::string& line, const std::string& name) {
  const auto at = line.find("\"" + name + "\": \"");
  if (at == std::string::npos) return std::string();
  const auto start = at + name.size() + 5;
  return line.substr(start, line.find('"', start) - start);
}
}  // namespace

HubDouble::HubDouble(std::vector<std::string> extra) {
  std::vector<std::string> args{"--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  child = std::make_unique<Child>(QUARRIN_HUB_DOUBLE, args, dir.path() / "hub.log");
  std::string line;
  wait_until([&] {
    line = child->log();
    return line.find("import_uri") != std::string::npos && line.find('\n') != std::string::npos;
  });
  signal_addr = json_field(line, "signal_addr");
  relay_addr = json_field(line, "relay_addr");
  relay_tcp_addr = json_field(line, "relay_tcp_addr");
  wss_url = json_field(line, "wss_url");
  server_pubkey_hex = json_field(line, "server_pubkey_hex");
  import_uri = json_field(line, "import_uri");
}

LantheServerNode HubDouble::node(std::optional<std::string> access_key, std::string name) const {
  LantheServerNode n;
  n.hub_id = "hub-double";
  n.display_name = std::move(name);
  n.signal_addr = signal_addr;
  n.relay_addr = relay_addr;
  n.server_pubkey_hex = server_pubkey_hex;
  n.wss_url = wss_url;
  // Without a key the node's access_key stays as it was constructed.
  if (access_key) n.access_key = SecretString(*access_key);
  n.is_custom = true;
  return n;
}

LantheDialer direct_dialer(const HostDouble& host, std::shared_ptr<DialLog> log, peer::SessionMode mode,
                           rt::Clock::duration delay) {
  // Copies what it needs from the host, so the dialer keeps no reference to the double. The log is
  // shared with the test.
  return [addr = host.addr, fp = host.fingerprint, device = host.device_id, log, mode,
          delay](LantheDialRequest request) -> rt::awaitable<EstablishedLantheSession> {
    // Counted before the delay and the connect, so a failed or cancelled dial counts too.
    ++log->dials;
    if (delay > rt::Clock::duration::zero()) co_await rt::sleep(delay);
    const auto ex = co_await boost::asio::this_coro::executor;
    auto endpoint = LantheEndpoint::bind_server(ex, loopback(), request.client_identity, {});
    std::shared_ptr<LantheConnection> link;
    std::string failure;
    try {
      // The caller's pin goes first; the double's own fingerprint is used only when the request
      // has none.
      link = co_await endpoint.connect(addr, pinned_fingerprint_of(request.target).value_or(fp),
                                       peer::ConnectionPath::LanDirect);
    } catch (const TransportError& e) {
      failure = e.what();
    }
    if (!link) {
      // The endpoint is closed before the failure is thrown, since no session will take it over.
      endpoint.close("direct_failed");
      throw LantheError::transport(failure);
    }
    EstablishedLantheSession established;
    established.endpoint = endpoint;
    established.peer_device_id = device;
    established.peer_fingerprint = link->peer_fingerprint();
    established.link = std::make_shared<LinkSlot>(link);
    // The mode is the test's choice and is not asked of the double, so a test can set it apart
    // from what the double grants.
    established.granted_mode = mode;
    established.peer_os = peer::OsKind::Linux;
    co_return established;
  };
}

}  // namespace quarrin::lanthe::testing
