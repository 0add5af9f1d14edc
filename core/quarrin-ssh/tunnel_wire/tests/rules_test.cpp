// Rules, bind addresses, RDP targets and gateway settings: the checks and their exact texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/ssh/tunnel_wire.hpp"

namespace quarrin::ssh::wire {
namespace {

using protocol::HostProtocol;
using protocol::PortForwardKind;

// The name is derived from the id, so an expected message such as 'name-r' (r) shows which of the
// two the code printed in each place.
protocol::Host host(std::string id, HostProtocol p) {
  protocol::Host h;
  h.id = id;
  h.name = "name-" + id;
  h.protocol = p;
  return h;
}

// Builds a rule with a fixed id and host id. No host in the chains below has the id "h", and rows
// still validate, so these tests do not cover a link between the rule and the last host.
protocol::PortForward rule(PortForwardKind kind, std::uint16_t bind_port, std::optional<std::string> target_host,
                           std::optional<std::uint16_t> target_port) {
  protocol::PortForward r;
  r.id = "r1";
  r.host_id = "h";
  r.kind = kind;
  r.bind_port = bind_port;
  r.target_host = std::move(target_host);
  r.target_port = target_port;
  return r;
}

// Several rows break more than one rule at once, and the expected text shows which check comes
// first. A blank target host with target port 0, for example, reports the host.
TEST(ForwardRules, ValidationReportsTheFirstFailureInOrder) {
  const auto ssh = host("s", HostProtocol::Ssh), rdp = host("r", HostProtocol::Rdp),
             peer = host("b", HostProtocol::Brisle);
  // An id of only a space and a tab counts as empty. Its row also has an empty chain, which shows
  // that the id is checked before the chain.
  auto blank_id = rule(PortForwardKind::Local, 80, "t", 80);
  blank_id.id = " \t";
  struct Case {
    protocol::PortForward rule;
    std::vector<protocol::Host> chain;
    // Nullopt means the rule is valid.
    std::optional<std::string> error;
  } cases[] = {
      {blank_id, {}, "port forward id cannot be empty"},
      {rule(PortForwardKind::Local, 80, "t", 80), {}, "jump chain cannot be empty"},
      {rule(PortForwardKind::Remote, 0, std::nullopt, std::nullopt),
       {peer},
       "Brisle native hosts only support local (-L) port forwards"},
      // A local rule on a peer host skips the protocol check and reaches the port check.
      {rule(PortForwardKind::Local, 0, "t", 80), {peer}, "bind_port must be between 1 and 65535"},
      {rule(PortForwardKind::Local, 80, "t", 80),
       {ssh, rdp},
       "SSH port forwards require SSH hosts; 'name-r' (r) uses protocol 'rdp'"},
      {rule(PortForwardKind::Local, 80, "t", 80),
       {peer, ssh},
       "SSH port forwards require SSH hosts; 'name-b' (b) uses protocol 'brisle'"},
      {rule(PortForwardKind::Dynamic, 1080, std::nullopt, std::nullopt), {ssh}, std::nullopt},
      {rule(PortForwardKind::Local, 80, "  ", 0), {ssh}, "target_host is required for local and remote port forwards"},
      {rule(PortForwardKind::Remote, 80, "t", 0), {ssh}, "target_port must be between 1 and 65535"},
      {rule(PortForwardKind::Remote, 80, "t", std::nullopt), {ssh}, "target_port must be between 1 and 65535"},
      {rule(PortForwardKind::Remote, 80, "t", 8080), {ssh, ssh}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_port_forward(c.rule, c.chain), c.error) << c.rule.bind_port;
}

// Covers the forms a local bind address may take. An empty text or empty brackets fall back to the
// IPv4 loopback, so a rule without an address is not exposed on other interfaces.
TEST(ForwardRules, LocalBindAddresses) {
  struct Case {
    std::string text;
    LocalBindPlan::Kind kind;
    // Localhost is a kind of its own with an empty address, while every other accepted form gives
    // one literal address.
    std::string address;
    bool wildcard;
  } good[] = {
      {"", LocalBindPlan::Kind::Single, "127.0.0.1", false},
      {"[]", LocalBindPlan::Kind::Single, "127.0.0.1", false},
      {" [::1] ", LocalBindPlan::Kind::Single, "::1", false},
      {"*", LocalBindPlan::Kind::Single, "0.0.0.0", true},
      {"::", LocalBindPlan::Kind::Single, "::", true},
      {"0.0.0.0", LocalBindPlan::Kind::Single, "0.0.0.0", true},
      {"LocalHost", LocalBindPlan::Kind::Localhost, "", false},
      {"10.1.2.3", LocalBindPlan::Kind::Single, "10.1.2.3", false},
  };
  for (const auto& c : good) {
    auto plan = parse_local_bind_addr(c.text);
    // The result holds a plan at index 0 or a message at index 1. The index is asserted first
    // because std::get throws when the other one is held.
    ASSERT_EQ(plan.index(), 0u) << c.text;
    EXPECT_EQ(std::get<0>(plan).kind, c.kind) << c.text;
    EXPECT_EQ(std::get<0>(plan).address, c.address) << c.text;
    EXPECT_EQ(std::get<0>(plan).wildcard, c.wildcard) << c.text;
  }
  // Refused are an unclosed bracket, a name other than localhost, an address with a port and an
  // address with a zone. The message quotes the text as it was given.
  for (std::string bad : {"[::1", "example", "127.0.0.1:80", "fe80::1%eth0"}) {
    auto plan = parse_local_bind_addr(bad);
    ASSERT_EQ(plan.index(), 1u) << bad;
    EXPECT_EQ(std::get<1>(plan), "invalid local bind_addr '" + bad + "'; expected an IPv4/IPv6 address or 'localhost'");
  }
}

TEST(ForwardRules, RemoteBindAddressesAndBrackets) {
  EXPECT_EQ(normalize_remote_bind_addr("LOCALHOST"), "127.0.0.1");
  EXPECT_EQ(normalize_remote_bind_addr(""), "127.0.0.1");
  EXPECT_EQ(normalize_remote_bind_addr("*"), "0.0.0.0");
  EXPECT_EQ(normalize_remote_bind_addr("[::]"), "::");
  EXPECT_EQ(normalize_remote_bind_addr("Example.COM"), "Example.COM");
  EXPECT_TRUE(is_wildcard_remote_bind("::"));
  EXPECT_FALSE(is_wildcard_remote_bind("127.0.0.1"));
  EXPECT_EQ(strip_ipv6_brackets(" [::1] "), "::1");
  // A lone bracket stays, since brackets are removed as a pair.
  EXPECT_EQ(strip_ipv6_brackets("["), "[");
}

// The host is trimmed and loses its brackets before it is returned, but a failure quotes the
// original text, with tabs and newlines escaped. The row with a newline and port 0 shows that the
// host is checked before the port.
TEST(RdpTargets, EndpointValidation) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string expected;  // the host returned, or the message
    bool ok;
  } cases[] = {
      {"  rdp.example  ", 3389, "rdp.example", true},
      {"[fe80::1%eth0]", 3389, "fe80::1%eth0", true},
      {"", 3389, "invalid RDP target hostname: \"\"", false},
      {"   ", 3389, "invalid RDP target hostname: \"   \"", false},
      {"[]", 3389, "invalid RDP target hostname: \"[]\"", false},
      {"a b", 3389, "invalid RDP target hostname: \"a b\"", false},
      {"user@host", 3389, "invalid RDP target hostname: \"user@host\"", false},
      {"host/x", 3389, "invalid RDP target hostname: \"host/x\"", false},
      {"a\tb", 3389, "invalid RDP target hostname: \"a\\tb\"", false},
      {"a\nb", 0, "invalid RDP target hostname: \"a\\nb\"", false},
      {"host", 0, "RDP target port must be between 1 and 65535", false},
  };
  for (const auto& c : cases) {
    auto r = validate_target_endpoint(c.host, c.port);
    EXPECT_EQ(target_ok(r), c.ok) << c.host;
    // Index 0 holds the cleaned host and index 1 the message; the row's ok flag decides which one
    // is read.
    EXPECT_EQ(c.ok ? std::get<0>(r) : std::get<1>(r), c.expected) << c.host;
  }
  // An IPv6 address needs brackets to set it apart from the port. Existing ones are stripped
  // first, so "[::1]" does not end up with two pairs.
  EXPECT_EQ(format_target_addr("::1", 3389), "[::1]:3389");
  EXPECT_EQ(format_target_addr(" [::1] ", 3389), "[::1]:3389");
  EXPECT_EQ(format_target_addr("rdp.example", 3389), "rdp.example:3389");
}

// Tells three outcomes apart: no gateway configured, a usable gateway, and settings that are wrong
// and must be reported.
TEST(RdpTargets, GatewaySettings) {
  using nlohmann::json;
  // Puts the settings under the "rdp" key, where extract_rd_gateway looks for them.
  auto gw = [](json rdp) { return extract_rd_gateway(json{{"rdp", std::move(rdp)}}); };
  // No gateway is a success that holds an empty optional, not an error. A missing, empty or null
  // host name all lead here.
  auto none = [](const auto& r) { return r.index() == 0 && !std::get<0>(r); };
  EXPECT_TRUE(none(extract_rd_gateway(json::object())));
  EXPECT_TRUE(none(gw(json{{"gateway_hostname", ""}})));
  EXPECT_TRUE(none(gw(json{{"gateway_hostname", nullptr}})));
  auto ok = gw(json{{"gateway_hostname", "gw.example"}});
  ASSERT_EQ(ok.index(), 0u);
  EXPECT_EQ(std::get<0>(ok)->host, "gw.example");
  // No port was given, so this is the default.
  EXPECT_EQ(std::get<0>(ok)->port, 443);
  // A port that is an integer but out of range, such as 0 or 70000, gets the range message; -1,
  // 443.5 and the string "443" get the message for an invalid value. Unlike an RDP target, a
  // gateway name with a space at its end is refused and not trimmed.
  struct Case {
    json rdp;
    std::string message;
  } bad[] = {
      {{{"gateway_hostname", 5}}, "invalid RD Gateway hostname in extra.rdp.gateway_hostname"},
      {{{"gateway_hostname", "gw "}}, "invalid RD Gateway hostname in extra.rdp.gateway_hostname: \"gw \""},
      {{{"gateway_hostname", "gw"}, {"gateway_port", 0}}, "RD Gateway port must be between 1 and 65535"},
      {{{"gateway_hostname", "gw"}, {"gateway_port", 70000}}, "RD Gateway port must be between 1 and 65535"},
      {{{"gateway_hostname", "gw"}, {"gateway_port", "443"}}, "invalid RD Gateway port in extra.rdp.gateway_port"},
      {{{"gateway_hostname", "gw"}, {"gateway_port", -1}}, "invalid RD Gateway port in extra.rdp.gateway_port"},
      {{{"gateway_hostname", "gw"}, {"gateway_port", 443.5}}, "invalid RD Gateway port in extra.rdp.gateway_port"},
      {{{"gateway_hostname", "a@b"}}, "invalid RDP target hostname: \"a@b\""},
  };
  for (const auto& c : bad) {
    auto r = gw(c.rdp);
    ASSERT_EQ(r.index(), 1u) << c.rdp.dump();
    EXPECT_EQ(std::get<1>(r), c.message);
  }
}

// The label shows the hop's address in brackets, except where it adds nothing: a direct connection
// ignores it, and an empty one is left out.
TEST(RdpTargets, ProxyHopLabels) {
  using protocol::ProxyType;
  EXPECT_EQ(format_proxy_hop(ProxyType::None, "x"), "Direct");
  EXPECT_EQ(format_proxy_hop(ProxyType::Socks5, "127.0.0.1:1080"), "SOCKS5 (127.0.0.1:1080)");
  EXPECT_EQ(format_proxy_hop(ProxyType::Http, "p:3128"), "HTTP (p:3128)");
  // This one address is hidden for this type; the next row shows that another port brings the
  // address back.
  EXPECT_EQ(format_proxy_hop(ProxyType::Tovan, "127.0.0.1:18080"), "Tovan Proxy");
  EXPECT_EQ(format_proxy_hop(ProxyType::Tovan, "127.0.0.1:9"), "Tovan Proxy (127.0.0.1:9)");
  EXPECT_EQ(format_proxy_hop(ProxyType::Brisle, ""), "Brisle P2P");
  EXPECT_EQ(format_proxy_hop(ProxyType::Brisle, "host:x"), "Brisle P2P (host:x)");
}

}  // namespace
}  // namespace quarrin::ssh::wire
