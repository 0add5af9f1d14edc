// Remote-desktop, peer-desktop and bastion links: rdp:// and ms-rd: in their three forms, the peer
// links of both schemes with their targets, routes and risks, the hub scheme's refusal, jms://
// payloads, and the JumpServer helpers (loose JSON readers, Base64, the endpoint check, the
// exchange URL and the reading of the bastion's answer).
#include <gtest/gtest.h>

#include <functional>

#include "quarrin/app/launch_input/jump_server.hpp"
#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/launch_peer_links.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "launch_reads.hpp"

namespace quarrin::app {
namespace {

namespace P = ExternalLaunchParser;
namespace J = JumpServerClient;

using launch_reads::error_text;

using launch_reads::parse;
using launch_reads::rdp;
using launch_reads::ssh;
const EphemeralBrisleLaunchSpec& peer(const ExternalLaunchRequest& r) {
  return std::get<EphemeralBrisleLaunchSpec>(r.payload);
}

std::string b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int k = 18; k >= 6; k -= 6) out.push_back(kAlphabet[(n >> k) & 63]);
  }
  return out;
}

TEST(LaunchRdpUrl, AuthoritySettingsAndSubscriptionForms) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string user;
    std::optional<std::string> domain;
    std::string badge;
    std::string display;
  };
  const Case cases[] = {
      {"rdp://example.net", "example.net", 3389, "", std::nullopt, "rdp://", "example.net"},
      {"ms-rd://bob@srv1:3390", "srv1", 3390, "bob", std::nullopt, "ms-rd://", "bob@srv1:3390"},
      {"rdp://srv2?user=CORP%5Cann&port=3391&name=Desk", "srv2", 3391, "ann", "CORP", "rdp://", "Desk"},
      {"rdp://ann@corp.example@srv3", "srv3", 3389, "ann", "corp.example", "rdp://", "ann@srv3"},
      {"rdp://127.0.0.1:13389", "127.0.0.1", 13389, "", std::nullopt, "Bastion :13389", "127.0.0.1:13389"},
      {"rdp://127.0.0.1", "127.0.0.1", 3389, "", std::nullopt, "rdp://", "127.0.0.1"},
      // The settings form: .rdp lines in the URL.
      {"rdp://full%20address=s:example.net:3390&username=s:bob", "example.net", 3390, "bob", std::nullopt, "rdp://",
       "bob@example.net:3390"},
      {"ms-rd:full%20address=s:example.net", "example.net", 3389, "", std::nullopt, "ms-rd://", "example.net"},
      {"rdp://connect?full%20address=s:example.net", "example.net", 3389, "", std::nullopt, "rdp://", "example.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = parse(c.url);
    const auto& s = rdp(r);
    EXPECT_EQ(s.hostname, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.username, c.user);
    EXPECT_EQ(s.domain, c.domain);
    EXPECT_EQ(s.badge_label, c.badge);
    EXPECT_EQ(s.display_name, c.display);
    EXPECT_EQ(r.target_host_for_trust, c.host);
  }
  for (const char* feed : {"ms-rd:subscribe?url=https://example.net/feed", "ms-rd:subscribe&x=1", "rdp://subscribe?u"})
    EXPECT_EQ(
        error_text([&] { parse(feed); }),
        ExternalLaunchError::malformed_url("ms-rd workspace subscription feeds are not direct host connections").what())
        << feed;

  // A settings pair without a type prefix is a text; "I:" is kept as an integer line.
  const auto typed = rdp(parse("rdp://full%20address=s:h&audiomode=0&screen%20mode%20id=I:1"));
  EXPECT_EQ(typed.hostname, "h");
  EXPECT_NE(error_text([] { parse("rdp://full%20address=s:h&x=%ZZ"); }).find("Invalid percent-encoding"),
            std::string::npos);
  EXPECT_NE(error_text([] { parse("rdp://full%20address=s:h&k=%07"); }).find("'k'"), std::string::npos);
}

TEST(LaunchRdpUrl, GatewayShellAndSecrets) {
  EXPECT_EQ(rdp(parse("rdp://example.net?gateway=gw.example.net&gatewayusagemethod=0")).rdp_config.gateway_hostname,
            std::nullopt);
  auto with = rdp(parse("rdp://example.net?gateway=gw.example.net:444&gatewayusagemethod=2")).rdp_config;
  EXPECT_EQ(with.gateway_hostname, "gw.example.net");
  EXPECT_EQ(with.gateway_port, 444);
  EXPECT_EQ(with.gateway_usage_method, 2u);
  with = rdp(parse("rdp://example.net?gateway=gw.example.net&gatewayusagemethod=x")).rdp_config;
  EXPECT_EQ(with.gateway_usage_method, std::nullopt);
  EXPECT_EQ(with.gateway_hostname, "gw.example.net");

  const auto r = parse("rdp://bob:pw@example.net?alternate%20shell=explorer.exe&gateway_access_token=tok");
  EXPECT_EQ(rdp(r).rdp_config.alternate_shell, "explorer.exe");
  EXPECT_EQ(rdp(r).password, SecretString("pw"));
  EXPECT_EQ(r.raw_summary, "rdp://bob:***@example.net?alternate%20shell=***&gateway_access_token=***");
  EXPECT_EQ(r.risk, ExternalLaunchRisk::Medium);
  // An outside launch never weakens the certificate checks.
  const auto strict = rdp(parse("rdp://full%20address=s:h&ignore%20cert=i:1")).rdp_config;
  EXPECT_FALSE(strict.ignore_cert);
  EXPECT_EQ(error_text([] { parse("rdp://h?port=x"); }), ExternalLaunchError::invalid_port("x").what());
}

TEST(LaunchPeerLinks, ProductSchemeBranch) {
  // A terminal to a device id, spaced or not; a one-time code's quick connect.
  auto r = parse("quarrin://brisle/123%20456%20789");
  EXPECT_EQ(peer(r).device_id, "123456789");
  EXPECT_EQ(peer(r).display_name, "Brisle 123 456 789");
  EXPECT_EQ(peer(r).badge_label, "quarrin://brisle/pty");
  EXPECT_EQ(r.risk, ExternalLaunchRisk::Low);
  EXPECT_EQ(r.target_host_for_trust, "123456789");
  r = parse("quarrin://brisle/abcd-efgh?name=Box%20ABCD-EFGH");
  EXPECT_EQ(peer(r).target_kind, BrisleTargetKind::EphemeralCode);
  EXPECT_EQ(peer(r).display_name, "Box ***");  // the code never reaches a tab title
  EXPECT_EQ(r.risk, ExternalLaunchRisk::Medium);
  EXPECT_EQ(r.risk_reasons, std::vector<std::string>{"Uses one-time Brisle 8-character blind code"});
  EXPECT_EQ(r.target_host_for_trust, std::nullopt);
  EXPECT_EQ(r.raw_summary.find("EFGH"), std::string::npos) << r.raw_summary;
  EXPECT_EQ(peer(parse("quarrin://brisle/abcdefgh")).display_name, "Brisle Quick Connect");

  // "terminal" with mode=rdp: RDP through the peer to the peer itself.
  r = parse("quarrin://brisle/terminal/123456789?mode=rdp");
  EXPECT_EQ(rdp(r).hostname, "127.0.0.1");
  EXPECT_EQ(rdp(r).port, 3389);
  EXPECT_EQ(rdp(r).badge_label, "Brisle RDP");
  EXPECT_EQ(rdp(r).display_name, "RDP (123 456 789)");
  EXPECT_EQ(rdp(r).proxy_type, ProxyType::Brisle);
  EXPECT_EQ(rdp(r).proxy_addr, "123456789");
  // "forward" with the id in the query: SSH, the bare id as the route.
  r = parse("quarrin://brisle/forward?id=123456789&user=ops");
  EXPECT_EQ(ssh(r).port, 22);
  EXPECT_EQ(ssh(r).badge_label, "Brisle SSH");
  EXPECT_EQ(ssh(r).proxy_addr, "123456789");
  EXPECT_EQ(ssh(r).display_name, "ops@123 456 789");
  EXPECT_EQ(r.risk_reasons, std::vector<std::string>{"Routes through custom proxy (123456789)"});
  // "sftp" with a code and a folder; the route names the code; at least medium.
  r = parse("quarrin://brisle/sftp/ABCD-EFGH?path=/srv&passcode=pc");
  EXPECT_TRUE(ssh(r).open_sftp_panel);
  EXPECT_EQ(ssh(r).initial_sftp_path, "/srv");
  EXPECT_EQ(ssh(r).proxy_addr, "code:ABCDEFGH");
  EXPECT_EQ(ssh(r).brisle_passcode, SecretString("pc"));
  EXPECT_EQ(ssh(r).display_name, "Brisle Quick");
  EXPECT_EQ(r.risk_reasons, (std::vector<std::string>{"Routes through custom proxy (code:ABCDEFGH)",
                                                      "Uses one-time Brisle 8-character blind code",
                                                      "Contains inline Brisle passcode"}));
  // With the id from "target", the inner host comes from "target_host".
  r = parse("quarrin://brisle/ssh?target=123456789&target_host=10.0.0.7&port=2222");
  EXPECT_EQ(ssh(r).hostname, "10.0.0.7");
  EXPECT_EQ(ssh(r).port, 2222);
  EXPECT_EQ(ssh(r).display_name, "123 456 789:2222");
  // "pty" with a blank mode stays a terminal; mode=forward builds SSH; "ssh" ignores the mode.
  EXPECT_TRUE(std::holds_alternative<EphemeralBrisleLaunchSpec>(parse("quarrin://brisle/pty/123456789?mode=").payload));
  EXPECT_TRUE(
      std::holds_alternative<EphemeralSshLaunchSpec>(parse("quarrin://brisle/pty/123456789?mode=forward").payload));
  EXPECT_TRUE(std::holds_alternative<EphemeralSshLaunchSpec>(parse("quarrin://brisle/ssh/123456789?mode=rdp").payload));
  // A shell and a hub node.
  r = parse("quarrin://brisle/123456789?shell=ZSH&hub=eu_1");
  EXPECT_EQ(peer(r).preferred_shell, BrisleShellKind::Zsh);
  EXPECT_EQ(peer(r).hub_node_id, "eu_1");

  struct Refusal {
    std::string url;
    std::string error;
  };
  const Refusal refusals[] = {
      {"quarrin://brisle",
       "Missing target host in external launch request: Missing 'id' or 'code' in Brisle launch URL"},
      {"quarrin://brisle/open", "Malformed external launch URL: Unsupported quarrin://brisle action"},
      {"quarrin://brisle/open/123456789", "Malformed external launch URL: Unsupported quarrin://brisle action"},
      {"quarrin://brisle/-oProxy",
       "Blocked unsafe parameter 'target': Leading '-' in Brisle target is blocked "
       "(CVE-2023-51385)"},
      {"quarrin://brisle/pty/123456789?mode=vnc",
       "Blocked unsafe parameter 'mode': Unsupported Brisle mode (allowed: terminal, pty, forward, ssh, sftp, rdp)"},
      {"quarrin://brisle/rdp/123456789?port=x", "Invalid target port in external launch request: x"},
      {"quarrin://brisle/rdp/123456789?port=70000",
       "Invalid target port in external launch request: 70000 (must be 1...65535)"},
      {"quarrin://brisle/rdp/123456789?domain=-x",
       "Blocked unsafe parameter 'domain': Leading '-' in domain is blocked"},
      {"quarrin://brisle?id=012345678", "Blocked unsafe parameter 'id': Invalid 9-digit Brisle device ID"},
      {"quarrin://brisle?target=-x&addr=h", "Leading '-' in Brisle target"},
      {"quarrin://brisle/123456789?badge=a%07", "'badge'"},
  };
  for (const auto& c : refusals)
    EXPECT_NE(error_text([&] { parse(c.url); }).find(c.error), std::string::npos)
        << c.url << " -> " << error_text([&] { parse(c.url); });
}

TEST(LaunchPeerLinks, TargetExtractionOrder) {
  using Q = P::LaunchQuery;
  // "id" beats "code"; an invalid "target" is passed over for "addr"; a segment beats "target".
  auto t = P::extract_brisle_target_from_query_or_path(Q{{"id", "123456789"}, {"code", "abcdefgh"}}, std::nullopt);
  EXPECT_EQ(t.kind, BrisleTargetKind::DeviceId);
  t = P::extract_brisle_target_from_query_or_path(Q{{"target", "nothing"}, {"addr", "[fe80::1]"}}, std::nullopt);
  EXPECT_EQ(t.kind, BrisleTargetKind::DirectAddr);
  EXPECT_EQ(t.direct_addr, "[fe80::1]:28418");
  EXPECT_EQ(t.trust_target, "fe80::1");
  t = P::extract_brisle_target_from_query_or_path(Q{{"target", "123456789"}}, std::string("ABCDEFGH"));
  EXPECT_EQ(t.kind, BrisleTargetKind::EphemeralCode);
  EXPECT_FALSE(t.target_consumed);
  // "id" present but blank skips to "code"; "device_id" is not read when "id" is present.
  t = P::extract_brisle_target_from_query_or_path(Q{{"id", " "}, {"device_id", "123456789"}, {"code", "abcdefgh"}},
                                                  std::nullopt);
  EXPECT_EQ(t.kind, BrisleTargetKind::EphemeralCode);
  EXPECT_EQ(P::map_brisle_mode_query("Terminal"), "pty");
}

TEST(LaunchPeerLinks, PeerSchemeAndHubScheme) {
  EXPECT_TRUE(std::holds_alternative<EphemeralBrisleLaunchSpec>(parse("brisle://connect/123456789").payload));
  EXPECT_EQ(peer(parse("brisle://connect/123456789")).badge_label, "brisle://connect/pty");
  EXPECT_TRUE(std::holds_alternative<EphemeralSshLaunchSpec>(parse("brisle://assist/123456789?mode=forward").payload));
  EXPECT_EQ(error_text([] { parse("brisle://connect/123456789?mode=SFTP"); }),
            ExternalLaunchError::unsafe_parameter(
                "mode", "Unsupported brisle://connect mode 'sftp' (allowed: terminal, forward, ssh, rdp)")
                .what());
  // Direct addresses: a path segment, the authority with a port, a bracketed IPv6 loopback.
  for (const char* url :
       {"brisle://direct/10.0.0.5:7000", "brisle://10.0.0.5:7000", "brisle://direct?addr=10.0.0.5:7000"}) {
    const auto r = parse(url);
    EXPECT_EQ(peer(r).direct_addr, "10.0.0.5:7000") << url;
    EXPECT_EQ(peer(r).badge_label, "brisle://direct") << url;
    EXPECT_EQ(r.target_host_for_trust, "10.0.0.5") << url;
  }
  EXPECT_EQ(peer(parse("brisle://direct/[::1]:9000")).display_name, "Brisle [::1]:9000");
  EXPECT_EQ(peer(parse("brisle://host.example")).direct_addr, "host.example:28418");
  EXPECT_EQ(peer(parse("brisle://localhost?passcode=x")).direct_addr, "localhost:28418");
  EXPECT_EQ(parse("brisle://localhost?passcode=x").risk_reasons,
            std::vector<std::string>{"Contains inline Brisle passcode"});
  EXPECT_EQ(error_text([] { parse("brisle://direct"); }),
            ExternalLaunchError::missing_host("Missing host in brisle://direct/<host:port>").what());
  EXPECT_EQ(error_text([] { parse("brisle://mydevice"); }),
            ExternalLaunchError::malformed_url("Unsupported brisle:// action").what());
  EXPECT_NE(error_text([] { parse("brisle://server/import?x=1"); }).find("bootstrap nodes"), std::string::npos);
  EXPECT_NE(error_text([] { parse("brisle://direct/-h"); }).find("Leading '-' in Brisle direct address"),
            std::string::npos);

  const std::string import_text = ExternalLaunchError::malformed_url(
                                      "sorvane://node/import URIs configure Sorvane nodes in Settings \u2192 Sorvane "
                                      "Relay rather than opening a session")
                                      .what();
  EXPECT_EQ(error_text([] { parse("sorvane://node/import?url=x"); }), import_text);
  EXPECT_EQ(error_text([] { parse("sorvane://server"); }), import_text);
  EXPECT_EQ(error_text([] { parse("sorvane://node/remove"); }),
            ExternalLaunchError::malformed_url("Unsupported sorvane:// action 'node'").what());
}

TEST(LaunchJmsLinks, Payloads) {
  const std::string ready = R"({"protocol":"ssh","host":"srv.example:2222","username":"ops","password":"pw"})";
  // Plain JSON and URL-safe Base64 without padding, wrapped in slashes and a '#'.
  for (const std::string& url : {"jms://" + ready, "jms://" + b64url(ready), "JMS:///" + b64url(ready) + "/#"}) {
    SCOPED_TRACE(url);
    const auto r = parse(url);
    EXPECT_EQ(ssh(r).hostname, "srv.example");
    EXPECT_EQ(ssh(r).port, 2222);
    EXPECT_EQ(ssh(r).badge_label, "JumpServer");
    EXPECT_EQ(ssh(r).password, SecretString("pw"));
    EXPECT_TRUE(r.is_jump_server_origin);
    EXPECT_EQ(r.raw_summary, "jms://<redacted>");
  }
  EXPECT_EQ(
      error_text([] { parse("jms://A"); }),
      ExternalLaunchError::jump_server_decode_failed("Payload is not valid Base64 / URL-safe Base64 or JSON").what());
  EXPECT_EQ(error_text([] { parse("jms:///#"); }),
            ExternalLaunchError::jump_server_decode_failed("Empty jms:// payload").what());
  EXPECT_EQ(error_text([] { parse("jms://" + b64url("[1]")); }),
            ExternalLaunchError::jump_server_decode_failed("Decoded jms:// payload is not a JSON object").what());

  // A pending token: medium over https with one reason, high over http with both.
  auto r = parse("jms://" + b64url(R"({"endpoint":"https://jms.example/","token":"T0K"})"));
  const auto& pending = std::get<JumpServerPendingPayload>(r.payload);
  EXPECT_EQ(pending.endpoint, "https://jms.example/");
  EXPECT_EQ(pending.token, SecretString("T0K"));
  EXPECT_EQ(r.risk, ExternalLaunchRisk::Medium);
  EXPECT_EQ(r.risk_reasons, std::vector<std::string>{"Exchanges one-time JumpServer token with jms.example"});
  EXPECT_EQ(r.target_host_for_trust, "jms.example");
  r = parse("jms://" + b64url(R"({"endpoint":"http://jms.example","token":{"value":"T","id":"9"},"protocol":"RDP"})"));
  EXPECT_EQ(r.risk, ExternalLaunchRisk::High);
  EXPECT_EQ(r.risk_reasons.back(), "JumpServer endpoint uses unencrypted HTTP");
  EXPECT_EQ(std::get<JumpServerPendingPayload>(r.payload).protocol_hint, "rdp");
  EXPECT_NE(
      error_text([] { parse(R"(jms://{"endpoint":"ftp://x","token":"t"})"); }).find("Invalid JumpServer endpoint URL"),
      std::string::npos);

  // Users: none for rdp; "JMS-" and the token id for ssh.
  r = parse(R"(jms://{"protocol":"rdp","host":"win.example","token":"{\"token\":\"abc\",\"id\":\"42\"}"})");
  EXPECT_EQ(rdp(r).username, "");
  EXPECT_EQ(rdp(r).password, SecretString("abc"));
  r = parse(R"(jms://{"host":"srv","token":{"secret":"s","ID":"42"}})");
  EXPECT_EQ(ssh(r).username, "JMS-42");
  EXPECT_EQ(ssh(r).password, SecretString("s"));

  // Embedded links of allowed schemes only, badge "JumpServer".
  r = parse(R"(jms://{"url":"ssh://ops@srv.example"})");
  EXPECT_EQ(ssh(r).badge_label, "JumpServer");
  EXPECT_EQ(r.raw_summary, "jms://<redacted>");
  EXPECT_EQ(error_text([] { parse(R"(jms://{"url":"mobaxterm:ssh x"})"); }),
            ExternalLaunchError::blocked("Disallowed URL scheme 'mobaxterm' in JumpServer payload").what());
  EXPECT_EQ(error_text([] { parse(R"(jms://{"url":"quarrin://exec?cmd=/bin/sh"})"); }),
            ExternalLaunchError::blocked("Disallowed URL scheme 'quarrin' in JumpServer payload").what());
  EXPECT_EQ(error_text([] { parse(R"(jms://{"url":"jms://x"})"); }),
            ExternalLaunchError::blocked("Disallowed URL scheme 'jms' in JumpServer payload").what());
  // An inline RDP file takes the object's secret.
  r = parse(R"(jms://{"config":"full address:s:win.example:3390\nusername:s:bob","secret":"pw","name":"Win"})");
  EXPECT_EQ(rdp(r).hostname, "win.example");
  EXPECT_EQ(rdp(r).password, SecretString("pw"));
  EXPECT_EQ(rdp(r).badge_label, "JumpServer");
  EXPECT_EQ(rdp(r).display_name, "Win");
  EXPECT_EQ(
      error_text([] { parse(R"(jms://{"name":"x"})"); }),
      ExternalLaunchError::jump_server_decode_failed("Missing target host or endpoint in JumpServer payload").what());
  EXPECT_EQ(error_text([] { parse(R"(jms://{"host":"h","protocol":"vnc"})"); }),
            ExternalLaunchError::unsupported_scheme("vnc").what());
}

TEST(JumpServerHelpers, LooseReadersAndBase64) {
  const auto v = [](const char* text) { return json::parse_strict(std::string_view(text)); };
  json::Value x = v(R"(" tok ")");
  EXPECT_EQ(J::extract_token_string(&x), SecretString("tok"));
  EXPECT_EQ(J::extract_token_id(&x), std::nullopt);
  x = v(R"("{\"TOKEN\":\"t\",\"ID\":\"7\"}")");
  EXPECT_EQ(J::extract_token_string(&x), SecretString("t"));
  EXPECT_EQ(J::extract_token_id(&x), "7");
  x = v(R"("{\"other\":1}")");
  EXPECT_EQ(J::extract_token_string(&x), SecretString(R"({"other":1})"));
  x = v(R"({"value":5,"token":"t"})");
  EXPECT_EQ(J::extract_token_string(&x), std::nullopt);
  x = v(R"({"Id":"abc"})");
  EXPECT_EQ(J::extract_token_id(&x), "abc");
  x = v(R"(" 42 ")");
  EXPECT_EQ(J::int_value(&x), 42);
  x = v("7.9");
  EXPECT_EQ(J::int_value(&x), 7);
  x = v(R"("4.2")");
  EXPECT_EQ(J::int_value(&x), std::nullopt);
  x = v("true");
  EXPECT_EQ(J::int_value(&x), 1);
  x = v(R"("  ")");
  EXPECT_EQ(J::string_value(&x), std::nullopt);
  x = v("5");
  EXPECT_EQ(J::string_value(&x), std::nullopt);
  EXPECT_EQ(J::string_value(nullptr), std::nullopt);

  const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(J::decode_base64_flexible("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
  EXPECT_EQ(J::decode_base64_flexible("aGV\nsbG8"), bytes("hello"));
  EXPECT_EQ(J::decode_base64_flexible("aGVsbG8="), bytes("hello"));
  EXPECT_EQ(J::decode_base64_flexible(""), bytes(""));
  EXPECT_EQ(J::decode_base64_flexible("aGVsb"), std::nullopt);  // 1 modulo 4
  EXPECT_EQ(J::decode_base64_flexible("aG=s"), std::nullopt);   // misplaced padding
  EXPECT_EQ(J::decode_base64_flexible("a*Vs"), std::nullopt);
}

TEST(JumpServerHelpers, EndpointHostCheck) {
  struct Case {
    std::string host;
    std::string error;  // empty: accepted
    bool allowed_with_loopback;
  };
  const Case cases[] = {
      {"localhost", "Loopback JumpServer endpoint 'localhost' is blocked (SSRF defense)", true},
      {" LOCALHOST. ", "Loopback JumpServer endpoint ' LOCALHOST. ' is blocked (SSRF defense)", true},
      {"api.localhost", "Loopback JumpServer endpoint 'api.localhost' is blocked (SSRF defense)", true},
      {"127.0.0.1", "Loopback IPv4 endpoint '127.0.0.1' is blocked (SSRF defense)", true},
      {"[::1]", "Loopback IPv6 endpoint '[::1]' is blocked (SSRF defense)", true},
      {"::ffff:127.0.0.1", "Loopback IPv4-mapped endpoint '::ffff:127.0.0.1' is blocked (SSRF defense)", true},
      {"169.254.169.254", "Link-local IPv4 endpoint '169.254.169.254' is blocked (SSRF defense)", false},
      {"fe80::1%eth0", "Link-local IPv6 endpoint 'fe80::1%eth0' is blocked (SSRF defense)", false},
      {"0.0.0.0", "Unspecified IPv4 endpoint '0.0.0.0' is blocked", false},
      {"::", "Unspecified IPv6 endpoint '::' is blocked", false},
      {"::ffff:0.0.0.1", "Unspecified IPv4-mapped endpoint '::ffff:0.0.0.1' is blocked", false},
      // Numbers a resolver reads as an address, whatever address they name.
      {"127.1", "Non-canonical numeric endpoint '127.1' is blocked (SSRF defense)", false},
      {"0x7f.1", "Non-canonical numeric endpoint '0x7f.1' is blocked (SSRF defense)", false},
      {"2130706433", "Non-canonical numeric endpoint '2130706433' is blocked (SSRF defense)", false},
      {"0177.0.0.1", "Non-canonical numeric endpoint '0177.0.0.1' is blocked (SSRF defense)", false},
      {"10.0.0.1", "", true},
      {"192.168.1.10", "", true},
      {"jms.example.com", "", true},
      {"2001:db8::1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string strict = error_text([&] { J::validate_endpoint_host_not_restricted(c.host, false); });
    EXPECT_EQ(strict, c.error.empty() ? "(none)" : "External launch blocked: " + c.error);
    const std::string lenient = error_text([&] { J::validate_endpoint_host_not_restricted(c.host, true); });
    EXPECT_EQ(lenient == "(none)", c.allowed_with_loopback || c.error.empty()) << lenient;
  }
  EXPECT_EQ(error_text([] { J::validate_resolved_address("db.example", "127.0.0.1", false); }),
            "External launch blocked: Loopback IPv4 address 127.0.0.1 of JumpServer endpoint 'db.example' is blocked "
            "(SSRF defense)");
  EXPECT_EQ(error_text([] { J::validate_resolved_address("db.example", "::ffff:169.254.0.9", true); }),
            "External launch blocked: Link-local IPv4-mapped address ::ffff:169.254.0.9 of JumpServer endpoint "
            "'db.example' is blocked (SSRF defense)");
  EXPECT_EQ(error_text([] { J::validate_resolved_address("db.example", "10.1.2.3", false); }), "(none)");
}

TEST(JumpServerHelpers, EndpointsAndAnswers) {
  auto e = J::parse_http_endpoint("https://user@jms.example:8443?org=1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "jms.example");
  EXPECT_EQ(e->port, 8443);
  EXPECT_EQ(J::build_token_exchange_endpoint(*e, std::nullopt).url(),
            "https://jms.example:8443/api/v1/authentication/connection-token/client-config/?org=1");
  EXPECT_EQ(
      J::build_token_exchange_endpoint(*J::parse_http_endpoint("http://[2001:db8::1]/"), std::string("RDP")).url(),
      "http://[2001:db8::1]/api/v1/authentication/connection-token/rdp/file/");
  EXPECT_EQ(
      J::build_token_exchange_endpoint(*J::parse_http_endpoint("https://jms.example/custom/api"), std::nullopt).url(),
      "https://jms.example/custom/api");
  for (const char* bad : {"ftp://h/", "https://", "https://-h/", "https://h:x/", "https://a:b:c/", "jms.example"})
    EXPECT_FALSE(J::parse_http_endpoint(bad)) << bad;

  const auto body = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  auto r = J::request_from_exchange_response(body(R"({"host":"10.9.8.7","username":"ops","protocol":"ssh"})"),
                                             "jms.example", std::nullopt, false, false);
  EXPECT_EQ(ssh(r).hostname, "10.9.8.7");
  EXPECT_EQ(r.raw_summary, "JumpServer (jms.example)");
  r = J::request_from_exchange_response(body("full address:s:win.example\r\nusername:s:bob\r\n"), "jms.example",
                                        std::string("rdp"), false, true);
  EXPECT_EQ(rdp(r).hostname, "win.example");
  EXPECT_EQ(r.risk, ExternalLaunchRisk::High);
  EXPECT_EQ(r.risk_reasons.back(), "Resolved over unencrypted HTTP JumpServer endpoint");
  EXPECT_EQ(error_text([&] {
              J::request_from_exchange_response(body(R"({"endpoint":"https://other.example/","token":"t2"})"),
                                                "jms.example", std::nullopt, false, false);
            }),
            ExternalLaunchError::jump_server_resolve_failed(
                "JumpServer endpoint returned nested pending token instead of connection target")
                .what());
  EXPECT_EQ(
      error_text([&] { J::request_from_exchange_response(body("hello"), "jms.example", std::nullopt, false, false); }),
      ExternalLaunchError::jump_server_resolve_failed("Unrecognized response format from JumpServer endpoint "
                                                      "jms.example")
          .what());
  EXPECT_EQ(
      error_text([&] { J::request_from_exchange_response({}, "jms.example", std::nullopt, false, false); }),
      ExternalLaunchError::jump_server_resolve_failed("Empty response from JumpServer endpoint jms.example").what());
}

}  // namespace
}  // namespace quarrin::app
