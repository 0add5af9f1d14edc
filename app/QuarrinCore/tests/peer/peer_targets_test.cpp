// Peer targets as typed and pasted: the classifier, import links, hand-off links, proxy addresses
// and the daemon's hub records read leniently.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/launch_input/import_links.hpp"
#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/peer/peer_texts.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/link/daemon_link.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/peer/screen_sharing_errors.hpp"
#include "quarrin/app/switcher/peer_card.hpp"
#include "quarrin/app/switcher/model.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/primitives.hpp"

namespace quarrin::app::peer {
namespace {

JsonValue parse(std::string_view text) { return json::parse_strict(text); }
// Through the interface the store holds.
const BrisleTargetClassifier kBrisleClassifier;
const PeerTargetClassifier& ids = kBrisleClassifier;
namespace pc = ::quarrin::peer::crypto;

// The expected result as one line: "code ABCD1234 ABCD-1234", "device 123456789 123 456 789",
// "ssh root 123456789 2222", "direct 10.0.0.5:9000", "none".
std::string shown(const std::optional<ClassifiedTarget>& t) {
  if (!t) return "none";
  if (auto* c = std::get_if<EphemeralCodeTarget>(&*t)) return "code " + c->code + " " + c->formatted;
  if (auto* d = std::get_if<DeviceIdTarget>(&*t)) return "device " + d->compact + " " + d->formatted;
  if (auto* s = std::get_if<SshOverDeviceTarget>(&*t))
    return "ssh " + s->username + " " + s->device_id + " " + std::to_string(s->port);
  return "direct " + std::get<DirectTarget>(*t).addr;
}

TEST(PeerClassifier, TypedTargets) {
  struct Case {
    std::string input;
    std::string expected;
    bool allow_alpha = false;
  };
  const Case cases[] = {
      {"123456789", "device 123456789 123 456 789"},
      {"123-456-789", "device 123456789 123 456 789"},
      {" 123 456 789 ", "device 123456789 123 456 789"},
      {"device:123456789", "device 123456789 123 456 789"},
      {"br:123456789", "device 123456789 123 456 789"},
      {"012345678", "none"},
      {"1234567890", "none"},
      {"123.456.789", "none"},
      {"12345678", "code 12345678 1234-5678"},
      {"abcd-efgh", "code ABCDEFGH ABCD-EFGH"},
      {"abcdefgh", "none"},
      {"abcd efgh", "none"},
      {"abcdefgh", "code ABCDEFGH ABCD-EFGH", true},
      {"hellowor", "none", true},
      {"k7pq 2mzd", "code K7PQ2MZD K7PQ-2MZD"},
      {"code:abcd-1234", "code ABCD1234 ABCD-1234"},
      {"Brisle:ABCD 1234", "code ABCD1234 ABCD-1234"},
      {"code:abc", "none"},
      {"root@123456789", "ssh root 123456789 22"},
      {"root@device:123 456 789:2222", "ssh root 123456789 2222"},
      {"root@123456789:0", "none"},
      {"root@123456789:99999", "none"},
      {"root@123456789: 22", "none"},
      {"root@123:456:789", "none"},
      {"-root@123456789", "none"},
      {"ro ot@123456789", "none"},
      {"a@b@123456789", "ssh a@b 123456789 22"},
      {"user@123 456 789", "ssh user 123456789 22"},
      {"ssh://root@123456789", "none"},
      {"brisle://direct/10.0.0.5:9000", "direct 10.0.0.5:9000"},
      {"brisle://direct/10.0.0.5", "direct 10.0.0.5:28418"},
      {"brisle://direct/[fe80::1]:9000?mode=view", "direct [fe80::1]:9000"},
      {"brisle://direct/fe80::1", "direct [fe80::1]:28418"},
      {"brisle://[2001:db8::5]", "direct [2001:db8::5]:28418"},
      {"brisle://direct/10.0.0.5:9000/?mode=view", "none"},
      {"brisle://10.0.0.5/", "direct 10.0.0.5:28418"},
      {"brisle://localhost", "direct localhost:28418"},
      {"brisle://connect", "none"},
      {"brisle://connect/123456789", "none"},
      {"brisle://myhost", "none"},
      {"123456789\u202e", "none"},
      {"1234\x01"
       "5678",
       "none"},
      {"hello world", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(ids.classify(c.input, c.allow_alpha)), c.expected) << c.input;
}

TEST(PeerClassifier, EndpointErrorsAndFormatters) {
  auto error_of = [](std::string_view text) {
    try {
      (void)parse_validated_host_and_port(text, kDirectPeerPort);
    } catch (const BrisleConfigError& e) {
      return std::string(e.what());
    }
    return std::string("(none)");
  };
  EXPECT_EQ(error_of("  "), "Invalid Brisle endpoint: Endpoint is empty");
  EXPECT_EQ(error_of("-h"), "Unsafe parameter in Brisle URI: Leading '-' in endpoint is forbidden");
  EXPECT_TRUE(error_of("[::1").starts_with("Invalid Brisle endpoint: "));
  EXPECT_EQ(parse_validated_host_and_port("[::1]:2222", 1), (ValidatedEndpoint{"::1", 2222}));
  EXPECT_EQ(ids.format_device_id(" 123-456-789 "), "123 456 789");
  EXPECT_EQ(ids.format_device_id(" 12 "), "12");
  EXPECT_EQ(ids.format_ephemeral_code("abcd1234"), "ABCD-1234");
  EXPECT_EQ(ids.format_ephemeral_code(" abc "), "ABC");
  EXPECT_TRUE(is_valid_ssh_username("a.b@c"));
  EXPECT_FALSE(is_valid_ssh_username("a$b"));
  EXPECT_TRUE(is_safe_identifier("lab-1"));
  EXPECT_FALSE(is_safe_identifier("a b"));
  EXPECT_FALSE(is_safe_identifier(std::string(65, 'a')));
}

constexpr std::string_view kKeyHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string import_error(std::string_view uri) {
  try {
    (void)parse_server_import_uri(uri, 0);
  } catch (const BrisleConfigError& e) {
    return e.what();
  }
  return "(none)";
}

TEST(PeerImportLinks, ReadsLinks) {
  const std::string link = "sorvane://node/import?host=10.0.0.5&key=" + std::string(kKeyHex);
  const auto parsed = parse_server_import_uri(link, 42);
  EXPECT_EQ(parsed.node.signal_addr, "10.0.0.5:28416");
  EXPECT_EQ(parsed.node.relay_addr, "10.0.0.5:28417");
  EXPECT_EQ(parsed.node.name, "Sorvane (10.0.0.5)");
  EXPECT_TRUE(parsed.node.id.starts_with("brp2p-"));
  EXPECT_EQ(parsed.node.id.size(), 22u);
  EXPECT_TRUE(parsed.node.is_active);
  EXPECT_EQ(parsed.node.hub_kind, SorvaneKind::SelfHosted);
  EXPECT_EQ(parsed.node.updated_at, 42);
  EXPECT_FALSE(parsed.access_key);
  EXPECT_FALSE(parsed.node.keychain_ref);

  // The same key as unpadded URL-safe Base64, other schemes and paths: the same node.
  std::vector<std::uint8_t> raw = *pc::from_hex(kKeyHex);
  std::string b64 = pc::to_base64(raw);
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b64.back() == '=') b64.pop_back();
  ASSERT_EQ(b64.size(), 43u);
  for (const std::string& other : {"sorvane://node/import?host=10.0.0.5&key=" + b64,
                                   "brisle://server/import?host=10.0.0.5&pk=" + std::string(kKeyHex),
                                   "SORVANE://import/?signal=10.0.0.5&key=" + std::string(kKeyHex)}) {
    EXPECT_EQ(parse_server_import_uri(other, 42).node, parsed.node) << other;
  }

  // The node id is the daemon's derivation: BLAKE3 over the shared label, address, '|' and key.
  const std::string material = std::string(pc::labels::kHubNodeIdLabel) + "10.0.0.5:28416|" + std::string(kKeyHex);
  const auto digest =
      pc::blake3_256(pc::ByteView(reinterpret_cast<const std::uint8_t*>(material.data()), material.size()));
  EXPECT_EQ(parsed.node.id, "brp2p-" + pc::to_hex(pc::ByteView(digest.data(), 8)));
  EXPECT_EQ(deterministic_node_id("10.0.0.5:28416", std::string(kKeyHex)), parsed.node.id);
  EXPECT_EQ(deterministic_node_id("10.0.0.5:28416", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"),
            parsed.node.id);

  const std::string k = "&key=" + std::string(kKeyHex);
  auto node_of = [](const std::string& uri) { return parse_server_import_uri(uri, 0); };
  EXPECT_EQ(node_of("sorvane://node/import?host=h" + k + "&id=lab-1").node.id, "lab-1");
  for (const std::string& bad_id : std::vector<std::string>{"-x", "a%20b", std::string(65, 'a')})
    EXPECT_TRUE(node_of("sorvane://node/import?host=h" + k + "&id=" + bad_id).node.id.starts_with("brp2p-"));
  EXPECT_FALSE(node_of("sorvane://node/import?host=h" + k + "&ak=%20").access_key);
  const auto keyed = node_of("sorvane://node/import?host=h" + k + "&access_key=s3cr+t");
  ASSERT_TRUE(keyed.access_key);
  // '+' stays '+' here (the daemon's reader makes it a space).
  EXPECT_EQ(keyed.access_key->view(), "s3cr+t");
  EXPECT_TRUE(keyed.node.has_access_key);
  EXPECT_EQ(keyed.node.keychain_ref, "brisle-p2p:" + keyed.node.id);
  EXPECT_EQ(node_of("sorvane://node/import?host=h" + k + "&wss=WSS://relay.example").node.wss_url,
            "WSS://relay.example");
  EXPECT_EQ(node_of("sorvane://node/import?host=h" + k + "&relay=r.example:9&name=%20Lab%20&region=eu").node.relay_addr,
            "r.example:9");
}

TEST(PeerImportLinks, RefusesBadLinks) {
  const std::string k = "&key=" + std::string(kKeyHex);
  EXPECT_EQ(import_error(" "), "Brisle server import URI must not be empty");
  EXPECT_EQ(import_error("sorvane:node"), "Unsupported Brisle server import scheme '<missing>'");
  EXPECT_EQ(import_error("HTTP://node/import?host=h" + k), "Unsupported Brisle server import scheme 'http'");
  EXPECT_EQ(import_error("sorvane://node/export?host=h" + k),
            "Expected brisle://server/import?... URI (got 'node/export')");
  EXPECT_EQ(import_error("sorvane://node/import?host=&signal=h" + k),
            "Missing required 'host' parameter in Brisle server import URI");
  EXPECT_EQ(import_error("sorvane://node/import?host=h"),
            "Missing required 'key' parameter in Brisle server import URI");
  EXPECT_EQ(import_error("sorvane://node/import?host=h&key=" + std::string(63, 'a') + "g"),
            "Invalid Brisle server public key: Expected 64-char hex or 32-byte Base64 public key");
  EXPECT_EQ(import_error("sorvane://node/import?host=h&key=" + pc::to_base64(std::vector<std::uint8_t>(31, 1))),
            "Invalid Brisle server public key: Expected 64-char hex or 32-byte Base64 public key");
  EXPECT_EQ(import_error("sorvane://node/import?host=h" + k + "&wss=https://x"),
            "Invalid Brisle WSS fallback URL: Must use wss:// or ws:// scheme");
  EXPECT_EQ(import_error("sorvane://node/import?host=h" + k + "&name=a%0Ab"),
            "Unsafe parameter in Brisle URI: Query parameter contains control characters");
  EXPECT_EQ(import_error("sorvane://node/import?host=h" + k + "&name=%ZZ"),
            "Unsafe parameter in Brisle URI: Malformed percent-encoding in server import URI");
  EXPECT_EQ(import_error("sorvane://node/import?host=-h" + k),
            "Unsafe parameter in Brisle URI: Leading '-' in endpoint is forbidden");
}

TEST(PeerImportLinks, StripsAndRebuilds) {
  const auto stripped = strip_access_key_from_import_uri("sorvane://node/import?host=h&ak=s%2Bk#x");
  EXPECT_EQ(stripped.sanitized_uri, "sorvane://node/import?host=h#x");
  ASSERT_TRUE(stripped.extracted_access_key);
  EXPECT_EQ(stripped.extracted_access_key->view(), "s+k");
  const std::string empty_key = "sorvane://node/import?host=h&ak=";
  EXPECT_EQ(strip_access_key_from_import_uri(empty_key).sanitized_uri, empty_key);
  EXPECT_FALSE(strip_access_key_from_import_uri(empty_key).extracted_access_key);
  EXPECT_EQ(strip_access_key_from_import_uri("brisle://import?SORVANE_ACCESS_KEY=z&host=h").sanitized_uri,
            "brisle://import?host=h");
  EXPECT_EQ(strip_access_key_from_import_uri("https://x?ak=1").sanitized_uri, "https://x?ak=1");

  BrisleP2pNodeConfig node;
  node.id = "default";
  node.name = "Lab & Co";
  node.signal_addr = "[fe80::1]:28416";
  node.server_pubkey_hex = std::string(kKeyHex);
  node.has_access_key = true;
  node.keychain_ref = "brisle-p2p:default";
  const std::string rebuilt = build_sanitized_server_import_uri(node);
  EXPECT_EQ(rebuilt.find("id="), std::string::npos);
  EXPECT_EQ(rebuilt.find("ak="), std::string::npos);
  const auto again = parse_server_import_uri(rebuilt, 0);
  EXPECT_EQ(again.node.name, "Lab & Co");
  EXPECT_EQ(again.node.signal_addr, "[fe80::1]:28416");
}

TEST(PeerHandoffLinks, DeviceDirectAndVnc) {
  using M = BrisleHandoffMode;
  EXPECT_EQ(make_device_handoff_url("123 456 789", M::Control), "brisle://connect/123456789?mode=control");
  EXPECT_EQ(make_device_handoff_url("123456789", M::Terminal, BrisleShellKind::Fish),
            "brisle://connect/123456789?mode=terminal&shell=fish");
  EXPECT_EQ(make_device_handoff_url("123456789", M::Terminal, BrisleShellKind::Auto),
            "brisle://connect/123456789?mode=terminal");
  EXPECT_EQ(make_device_handoff_url("123456789", M::View, BrisleShellKind::Fish),
            "brisle://connect/123456789?mode=view");
  EXPECT_EQ(make_device_handoff_url("12345678", M::Control), std::nullopt);
  EXPECT_EQ(make_device_handoff_url("012345678", M::Control), std::nullopt);
  EXPECT_EQ(make_direct_handoff_url("10.0.0.5", M::Control), "brisle://direct/10.0.0.5:28418");
  EXPECT_EQ(make_direct_handoff_url("10.0.0.5", M::File), "brisle://direct/10.0.0.5:28418?mode=file");
  EXPECT_EQ(make_direct_handoff_url("fe80::1", M::Control), "brisle://direct/[fe80::1]:28418");
  EXPECT_EQ(make_direct_handoff_url("-x", M::Control), std::nullopt);
  EXPECT_EQ(make_direct_handoff_url(" ", M::Control), std::nullopt);
  EXPECT_EQ(make_handoff_url(BrisleTargetKind::EphemeralCode, "123456789", "10.0.0.5", M::Control), std::nullopt);
  EXPECT_EQ(make_handoff_url(BrisleTargetKind::DirectAddr, "123456789", std::nullopt, M::Control), std::nullopt);

  EXPECT_EQ(make_loopback_vnc_url("localhost", 5901), "vnc://127.0.0.1:5901");
  EXPECT_EQ(make_loopback_vnc_url("[::1]", 5901), "vnc://[::1]:5901");
  EXPECT_EQ(make_loopback_vnc_url("127.0.0.2", 5901), "vnc://127.0.0.2:5901");
  for (std::string_view bad : {"0.0.0.0", "192.168.1.10", "127.0.0.01", "127.0.0", "127.256.0.1"})
    EXPECT_EQ(make_loopback_vnc_url(bad, 5901), std::nullopt) << bad;
  EXPECT_EQ(make_loopback_vnc_url("", 0), std::nullopt);
  EXPECT_EQ(make_loopback_vnc_url("", 65536), std::nullopt);
}

TEST(PeerHandoffLinks, ProxyPrefixesAndLoopbackPorts) {
  EXPECT_EQ(split_brisle_proxy_prefix(" DEVICE: 123456789"), (ProxyTarget{BrisleTargetKind::DeviceId, "123456789"}));
  EXPECT_EQ(split_brisle_proxy_prefix("code:ABCD1234"), (ProxyTarget{BrisleTargetKind::EphemeralCode, "ABCD1234"}));
  EXPECT_EQ(split_brisle_proxy_prefix("brisle://direct/ 10.0.0.5:9/"),
            (ProxyTarget{BrisleTargetKind::DirectAddr, "10.0.0.5:9"}));
  EXPECT_EQ(split_brisle_proxy_prefix("br: 123456789"), (ProxyTarget{std::nullopt, "123456789"}));
  EXPECT_EQ(split_brisle_proxy_prefix(" host:abc "), (ProxyTarget{std::nullopt, "host:abc"}));

  // A port taken by a listener is skipped; a system-chosen one is returned when all 64 are taken.
  const auto first = probe_ephemeral_loopback_port();
  ASSERT_TRUE(first);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t taken = ntohs(addr.sin_port);
  EXPECT_NE(allocate_available_loopback_port({}, taken), taken);
  std::set<std::uint16_t> all;
  for (std::uint32_t p = 20000; p < 20064; ++p) all.insert(static_cast<std::uint16_t>(p));
  const std::uint16_t chosen = allocate_available_loopback_port(all, 20000);
  EXPECT_FALSE(all.contains(chosen));
  ::close(fd);
}

TEST(PeerRecords, LenientNodesStatusAndProbes) {
  const auto node = read_node(parse(R"({"signal_addr":"s:1","server_pubkey_hex":"ab"})"));
  EXPECT_EQ(node.id, "default");
  EXPECT_EQ(node.name, "");
  EXPECT_TRUE(node.is_active);
  EXPECT_EQ(node.updated_at, 0);
  EXPECT_EQ(node.hub_kind, SorvaneKind::SelfHosted);
  EXPECT_FALSE(node.is_builtin);
  EXPECT_THROW(read_node(parse(R"({"server_pubkey_hex":"ab"})")), json::Error);
  EXPECT_THROW(read_node(parse(R"({"signal_addr":"s","server_pubkey_hex":"ab","is_active":1})")), json::Error);
  EXPECT_TRUE(read_node(parse(R"({"signal_addr":"s","server_pubkey_hex":"ab","is_active":null})")).is_active);
  EXPECT_TRUE(read_node(parse(R"({"signal_addr":"s","server_pubkey_hex":"ab","hub_kind":"built_in"})")).is_builtin);
  const auto builtin_id = read_node(parse(R"({"id":"ostrel-builtin","signal_addr":"s","server_pubkey_hex":"ab"})"));
  EXPECT_TRUE(builtin_id.is_builtin);
  EXPECT_EQ(builtin_id.hub_kind, SorvaneKind::SelfHosted);
  EXPECT_EQ(read_node(parse(R"({"signal_addr":"s","server_pubkey_hex":"ab","hub_kind":7})")).hub_kind,
            SorvaneKind::SelfHosted);
  const auto upper = read_node(parse(R"({"id":"OSTREL-BUILTIN","signal_addr":"s","server_pubkey_hex":"ab"})"));
  EXPECT_FALSE(upper.is_builtin);

  const auto empty = read_status(parse("{}"));
  EXPECT_FALSE(empty.configured);
  EXPECT_EQ(empty.hub_mode, SorvaneMode::BuiltIn);
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_THROW(read_status(parse(R"({"pool_sessions":[{"peer_name":"x"}]})")), json::Error);
  for (auto [word, mode] : std::vector<std::pair<std::string, SorvaneMode>>{{R"(" Managed\n")", SorvaneMode::BuiltIn},
                                                                            {R"("CUSTOM")", SorvaneMode::SelfHosted},
                                                                            {R"("Direct")", SorvaneMode::DirectOnly},
                                                                            {R"("other")", SorvaneMode::BuiltIn},
                                                                            {"3", SorvaneMode::BuiltIn}}) {
    EXPECT_EQ(read_status(parse(R"({"hub_mode":)" + word + "}")).hub_mode, mode) << word;
  }
  EXPECT_FALSE(from_wire<SorvaneMode>("managed"));

  const auto pool = read_status(parse(R"({"pool_sessions":[{"pool_key":"k","rtt_ms":12}],"nodes":[)"
                                      R"({"id":"ostrel-builtin","signal_addr":"s","server_pubkey_hex":"a"},)"
                                      R"({"id":"OSTREL-BUILTIN","signal_addr":"s","server_pubkey_hex":"a"},)"
                                      R"({"id":"lab","signal_addr":"s","server_pubkey_hex":"a"}]})"));
  ASSERT_EQ(pool.pool_sessions.size(), 1u);
  EXPECT_EQ(pool.pool_sessions[0].rtt_ms, 12.0f);
  EXPECT_EQ(pool.pool_sessions[0].connection_path, "p2p");
  EXPECT_EQ(pool.pool_sessions[0].path_badge, "P2P");
  ASSERT_EQ(custom_nodes(pool).size(), 1u);
  EXPECT_EQ(custom_nodes(pool)[0].id, "lab");
  EXPECT_THROW(read_status(parse(R"({"pool_sessions":[{"pool_key":"k","rtt_ms":"12"}]})")), json::Error);

  const auto probe = read_probe_result(parse("{}"));
  EXPECT_FALSE(probe.reachable);
  EXPECT_EQ(probe.hub_kind, SorvaneKind::SelfHosted);
  EXPECT_EQ(read_probe_result(parse(R"({"hub_kind":"official","hub_mode":"WEIRD","rtt_ms":40})")).rtt_ms, 40.0);
  EXPECT_EQ(read_probe_result(parse(R"({"hub_kind":"official","hub_mode":"WEIRD"})")).hub_mode, "WEIRD");
  EXPECT_THROW(read_probe_result(parse(R"({"relay_rate_mbps":-1})")), json::Error);
  EXPECT_THROW(read_probe_result(parse(R"({"server_time_unix":1.5})")), json::Error);

  const auto host_probe = read_host_probe_result(parse("{}"));
  EXPECT_TRUE(host_probe.ok);
  EXPECT_EQ(short_path_label(host_probe.connection_path, host_probe.path_badge), "P2P");
  EXPECT_FALSE(read_host_probe_result(parse(R"({"ok":false})")).ok);
  EXPECT_THROW(read_host_probe_result(parse(R"({"rtt_ms":"1"})")), json::Error);

  const auto detection = read_detection(parse("{}"));
  EXPECT_FALSE(detection.found);
  BrisleLocalBootstrapDetection found;
  found.found = true;
  EXPECT_EQ(json::dump(write_detection(found)), R"({"found":true,"has_access_key":false})");
  BrisleP2pNodeConfig plain;
  EXPECT_EQ(write_node(plain).size(), 10u);
}

TEST(PeerRecords, DerivedAnswersAndTexts) {
  auto& language = LanguageStore::shared().language;
  language.set(UiLanguage::English);
  BrisleP2pStatus s;
  EXPECT_TRUE(is_ready_for_cross_network(s));
  s.builtin_node = BrisleP2pNodeConfig{.id = "ostrel-builtin"};  // a build without the hub's key
  EXPECT_FALSE(is_ready_for_cross_network(s));
  s.builtin_node->server_pubkey_hex = std::string(64, 'c');
  EXPECT_TRUE(is_ready_for_cross_network(s));
  s.builtin_node.reset();
  EXPECT_EQ(effective_hub_display_name(s), "Built-in Sorvane");
  s.hub_mode = SorvaneMode::DirectOnly;
  s.nodes.push_back(BrisleP2pNodeConfig{.id = "x"});
  EXPECT_FALSE(is_ready_for_cross_network(s));
  s.hub_mode = SorvaneMode::SelfHosted;
  EXPECT_FALSE(is_ready_for_cross_network(s));
  s.configured = true;
  EXPECT_TRUE(is_ready_for_cross_network(s));
  s.active_node = BrisleP2pNodeConfig{.name = "Lab"};
  EXPECT_EQ(effective_hub_display_name(s), "Self-Hosted: Lab");
  s.active_node->name.clear();
  EXPECT_EQ(effective_hub_display_name(s), "Self-Hosted Sorvane (Not Configured)");
  s.effective_node = BrisleP2pNodeConfig{.name = ""};
  s.active_node->name = "Lab";
  EXPECT_EQ(effective_hub_display_name(s), "Self-Hosted Sorvane (Not Configured)");
  s.hub_mode = SorvaneMode::BuiltIn;
  EXPECT_EQ(effective_hub_display_name(s), "");

  EXPECT_EQ(short_path_label(" RELAY_QUIC ", ""), "Relay");
  EXPECT_TRUE(is_relay_path(" RELAY_QUIC "));
  EXPECT_EQ(short_path_label("Wss_443", ""), "TLS-443");
  EXPECT_TRUE(is_relay_path("Wss_443"));
  EXPECT_FALSE(is_relay_path("via_tovan_proxy"));
  EXPECT_EQ(short_path_label("?", "P2P 34 ms"), "P2P");
  EXPECT_EQ(short_path_label("?", "Relay 12.5 ms"), "Relay");
  EXPECT_EQ(short_path_label("?", " 12 ms"), "P2P");
  EXPECT_EQ(short_path_label("?", ""), "P2P");
  EXPECT_EQ(short_path_label("?", "TURN"), "TURN");
  EXPECT_EQ(short_path_label("?", "P2P 3 MS"), "P2P 3 MS");

  EXPECT_EQ(mode_display_title(SorvaneMode::BuiltIn), "Built-in Sorvane (Official)");
  EXPECT_EQ(quick_action_title(BrisleQuickAction::Rdp), "Windows RDP (:3389)");
  language.set(UiLanguage::SimplifiedChinese);
  EXPECT_NE(mode_display_title(SorvaneMode::BuiltIn), "Built-in Sorvane (Official)");
  EXPECT_EQ(quick_action_title(BrisleQuickAction::Rdp), "Windows RDP (:3389)");
  language.set(UiLanguage::English);
  EXPECT_FALSE(is_strict_posix_shell(BrisleShellKind::Auto));
  EXPECT_FALSE(is_strict_posix_shell(BrisleShellKind::Fish));
  EXPECT_TRUE(is_strict_posix_shell(BrisleShellKind::Sh));
}

TEST(PeerRecords, HostConfigReadLeniently) {
  auto read_cfg = [](std::string_view extra) { return brisle_config_from_extra(parse(extra)); };
  for (std::string_view bad : {"{}", R"({"brisle":"x"})", R"({"brisle":[1]})", R"({"brisle":3})", R"({"brisle":null})"})
    EXPECT_EQ(read_cfg(bad), BrisleHostConfig{}) << bad;
  const auto c = read_cfg(R"({"brisle":{"target_kind":"ephemeral_code","device_id":123456789}})");
  EXPECT_EQ(c.target_kind, BrisleTargetKind::EphemeralCode);
  EXPECT_FALSE(c.device_id);
  EXPECT_EQ(read_cfg(R"({"brisle":{"preferred_shell":"PowerShell"}})").preferred_shell, BrisleShellKind::Auto);
  EXPECT_EQ(read_cfg(R"({"brisle":{"preferred_shell":"powershell"}})").preferred_shell, BrisleShellKind::Powershell);
  EXPECT_FALSE(read_cfg(R"({"brisle":{"request_trust_pair":1}})").request_trust_pair);
  EXPECT_FALSE(read_cfg(R"({"brisle":{"request_trust_pair":"true"}})").request_trust_pair);
  EXPECT_TRUE(read_cfg(R"({"brisle":{"request_trust_pair":true}})").request_trust_pair);
  EXPECT_EQ(read_cfg(R"({"brisle":{"hub_node_id":" lab "}})").hub_node_id, " lab ");
  BrisleHostConfig write;
  write.hub_node_id = " lab ";
  write.device_id = "";
  EXPECT_EQ(json::dump(brisle_config_json(write)),
            R"({"hub_node_id":"lab","preferred_shell":"auto","request_trust_pair":false,"target_kind":"device_id"})");
  write.hub_node_id = "  ";
  EXPECT_EQ(json::dump(brisle_config_json(write)),
            R"({"preferred_shell":"auto","request_trust_pair":false,"target_kind":"device_id"})");
}

// A failed screen-sharing tunnel: guidance only where enabling screen sharing could help, the
// failure's code and data kept in the thrown error.
TEST(PeerScreenSharing, GuidanceAndMappedErrors) {
  auto& language = LanguageStore::shared().language;
  language.set(UiLanguage::English);
  auto rpc = [](TovanErrorCode kind, std::string message) {
    return std::make_exception_ptr(RpcCallError(RpcError::from_code(kind, std::move(message))));
  };
  auto bare_rpc = [](std::int32_t code, std::string message) {
    return std::make_exception_ptr(RpcCallError(RpcError{code, std::move(message), std::nullopt}));
  };
  const auto aborted = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
  const std::string guided = "Screen Sharing tunnel (10.0.0.5:5900) failed: ";
  const std::string guidance =
      ". On the remote computer, enable Screen Sharing and verify Brisle port forwarding is allowed.";
  struct Case {
    std::exception_ptr error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {rpc(TovanErrorCode::ProxyFailed, " tunnel broke "), guided + "tunnel broke" + guidance},
      {rpc(TovanErrorCode::Timeout, "slow"), guided + "slow" + guidance},
      // Credentials and policy: no guidance even when the text says "refused".
      {rpc(TovanErrorCode::AuthFailed, "connection refused"), "connection refused"},
      {rpc(TovanErrorCode::HostNotFound, "proxy gone"), "proxy gone"},
      // Already guided: unchanged.
      {rpc(TovanErrorCode::ProxyFailed, "x. Enable Screen Sharing first"), "x. Enable Screen Sharing first"},
      // No code that decides: the words of the summary do.
      {bare_rpc(-1, "connect ECONNREFUSED"), guided + "connect ECONNREFUSED" + guidance},
      {bare_rpc(-1, "through the proxy"), guided + "through the proxy" + guidance},
      {bare_rpc(-1, "bad input"), "bad input"},
      {aborted, AppStore::extract_error_code_and_message(aborted).message},
      // A blank message: the failure's description.
      {rpc(TovanErrorCode::ProxyFailed, " "),
       guided + AppStore::describe(rpc(TovanErrorCode::ProxyFailed, " ")) + guidance},
      // The daemon is gone (core_offline).
      {std::make_exception_ptr(std::runtime_error("lost")), guided + "lost" + guidance},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_sharing::format_error(c.error, "10.0.0.5", 5900), c.expected);
  EXPECT_EQ(screen_sharing::format_error(rpc(TovanErrorCode::ProxyFailed, "x"), "::1", 5900),
            "Screen Sharing tunnel ([::1]:5900) failed: x" + guidance);
  EXPECT_EQ(screen_sharing::non_refusal_error_codes().size(), 12u);
  EXPECT_EQ(screen_sharing::resolved_error_code(bare_rpc(-1, "x"), "AUTH_FAILED"), TovanErrorCode::AuthFailed);

  // The thrown error: an RPC failure keeps its code and data; a cancellation and anything else
  // get their own.
  const RpcError kept = screen_sharing::map_error(rpc(TovanErrorCode::AuthFailed, "no"), "h", 5900);
  EXPECT_EQ(kept.code, RpcError::from_code(TovanErrorCode::AuthFailed, "").code);
  EXPECT_EQ(kept.data, RpcError::from_code(TovanErrorCode::AuthFailed, "").data);
  EXPECT_EQ(kept.message, "no");
  const RpcError cancelled = screen_sharing::map_error(aborted, "h", 5900);
  EXPECT_EQ(cancelled.code, -32603);
  EXPECT_EQ(cancelled.data, (JsonValue{{"error_code", "cancelled"}}));
  const RpcError other = screen_sharing::map_error(std::make_exception_ptr(std::runtime_error("lost")), "h", 5900);
  EXPECT_EQ(other.code, -32049);
  EXPECT_EQ(other.data, (JsonValue{{"error_code", "proxy_failed"}}));
  EXPECT_EQ(other.message, "Screen Sharing tunnel (h:5900) failed: lost" + guidance);

  // Chinese: the same endpoint and summary, and its guidance counts as already there.
  language.set(UiLanguage::SimplifiedChinese);
  const std::string zh = screen_sharing::format_error(rpc(TovanErrorCode::ProxyFailed, "x"), "h", 5900);
  EXPECT_NE(zh.find("(h:5900)"), std::string::npos) << zh;
  EXPECT_NE(zh.find("x"), std::string::npos) << zh;
  EXPECT_EQ(screen_sharing::format_error(rpc(TovanErrorCode::ProxyFailed, zh), "h", 5900), zh);
  language.set(UiLanguage::English);
}

TEST(PeerSwitcherCard, SignaturesAndTheState) {
  EXPECT_EQ(switcher::peer_target_signature("123 456 789"), "device:123456789");
  EXPECT_EQ(switcher::peer_target_signature("abcd-1234"), "code:ABCD1234");
  EXPECT_EQ(switcher::peer_target_signature("root@123456789:2222"), "ssh:root@123456789:2222");
  EXPECT_EQ(switcher::peer_target_signature("brisle://direct/10.0.0.5"), "direct:10.0.0.5:28418");
  EXPECT_EQ(switcher::peer_target_signature("abcdefgh"), std::nullopt) << "a word is no code in the switcher";
  EXPECT_EQ(switcher::peer_target_signature("boxer"), std::nullopt);

  // With the classifier wired, a typed device id puts the card first and Return runs it.
  switcher::SwitcherState state({.items = [](std::string_view) { return std::vector<switcher::SwitcherItem>{}; },
                                 .classify = [](std::string_view t) { return kBrisleClassifier.classify(t, false); },
                                 .hosts = {},
                                 .language = nullptr});
  state.appear();
  state.set_query("123 456 789");
  EXPECT_TRUE(state.card_selected());
  const auto submitted = state.submit_selected(false);
  ASSERT_TRUE(submitted);
  EXPECT_EQ(std::get<switcher::RunPeer>(*submitted).request.target, "123456789");
}

}  // namespace
}  // namespace quarrin::app::peer
