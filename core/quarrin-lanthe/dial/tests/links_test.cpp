// Peer links, hub-node imports, bootstrap discovery over a temporary home, node ids and redaction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "quarrin/lanthe/links.hpp"
#include "quarrin/lanthe/node_import.hpp"
#include "support.hpp"

namespace quarrin::lanthe {
namespace {

// 64 lower-case hexadecimal digits, the length the imports demand. The tests derive their variants
// from it, such as substr(1) for a key one digit short.
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Gives a fixed marker for a link that parses, so a link accepted by mistake shows up as a plain
// text mismatch.
std::string error_of(std::string_view link) {
  const auto r = BrisleUri::parse(link);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(BrisleUri, ReadsEachLinkAndRefusesWithTheRightText) {
  using U = BrisleUri;
  auto ok = [](std::string_view link) { return BrisleUri::parse(link).value(); };
  // The value of mode is read without regard to case.
  EXPECT_EQ(ok("brisle://connect/123456789?mode=VIEW"),
            (U{U::Connect{peer::DeviceId("123456789"), peer::SessionMode::View, std::nullopt, std::nullopt}}));
  // The dashes in the id are dropped, an unknown mode falls back to Control, and an empty target
  // counts as absent.
  EXPECT_EQ(std::get<U::Connect>(ok("brisle://connect/123-456-789?mode=nonsense&target=&shell=zsh").value),
            (U::Connect{peer::DeviceId("123456789"), peer::SessionMode::Control, std::nullopt, "zsh"}));
  // The brackets only separate the IPv6 address from the port and are not part of the host.
  EXPECT_EQ(std::get<U::Direct>(ok("brisle://direct/[::1]:7000?fp=ab12&mode=terminal").value),
            (U::Direct{"::1", 7000, "ab12", peer::SessionMode::Terminal, std::nullopt, std::nullopt}));
  // A direct link without a port gets 28418.
  EXPECT_EQ(std::get<U::Direct>(ok("brisle://direct/10.0.0.2").value).port, 28418);
  EXPECT_EQ(std::get<U::Assist>(ok("brisle://assist/123456789?token=t1").value).token, "t1");
  const auto import =
      std::get<U::ServerImport>(ok("sorvane://node/import/?Host=h1&host=h2&key=k&ak=a+b%2Bc").value);  // the first host
  EXPECT_EQ(import.host, "h1");
  // An empty key= counts as the answer to the question for a key: the reader does not go on to
  // pk=x and refuses the link.
  EXPECT_EQ(error_of("sorvane://node/import?host=h&key=&pk=x"),
            "invalid brisle:// URI: node/import requires key (or pk)");
  // Parameter names ignore case. In values a plus sign is a space and %2B a real plus, so a+b%2Bc
  // reads as "a b+c".
  EXPECT_EQ(std::get<U::ServerImport>(ok("brisle://server/import?signal=s&KEY=k&ak=a+b%2Bc").value).access_key,
            std::optional<std::string>("a b+c"));

  // Whole messages are compared. The action is repeated as it was written, so NODE stays in
  // capitals and is not taken for node in a brisle link.
  const std::pair<const char*, const char*> refusals[] = {
      {"brisle://assist/123456789", "invalid brisle:// URI: assist URI requires ephemeral token"},
      {"brisle://assist/123456789?token=", "invalid brisle:// URI: assist URI requires ephemeral token"},
      {"brisle://direct/", "invalid brisle:// URI: missing direct host:port"},
      {"brisle://NODE/import?host=h&key=k", "invalid brisle:// URI: unsupported action 'NODE'"},
      {"brisle://node/export", "invalid brisle:// URI: unsupported action 'node'"},
      {"sorvane://node/export", "invalid brisle:// URI: unsupported sorvane:// action 'node/export'"},
      {"ssh://node/import", "invalid brisle:// URI: expected scheme sorvane:// or brisle://, got ssh"},
      {"sorvane://node/import?key=k", "invalid brisle:// URI: node/import requires host (or signal)"},
      {"not a link", "invalid brisle:// URI: relative URL without a base"},
  };
  for (const auto& [link, text] : refusals) EXPECT_EQ(error_of(link), text) << link;
  // Checked by kind, because a bad device id is reported as its own kind of error.
  EXPECT_EQ(BrisleUri::parse("brisle://connect/12345").error().kind(), peer::ProtocolError::Kind::InvalidDeviceId);

  // A label of nothing but blanks is passed over and the name is used instead.
  EXPECT_EQ(extract_import_uri_label("sorvane://node/import?label=%20%20&name=Lab"), std::optional<std::string>("Lab"));
  EXPECT_EQ(extract_import_uri_label("sorvane://node/import?host=h"), std::nullopt);
}

TEST(NodeImport, LinksBecomeNodeRecordsWithTheirKeyHeldApart) {
  // Only a host is given, so the rest is filled in: port 28416 for signalling, the same host at
  // 28417 for the relay, and a name made from the host. The access key is returned beside the
  // node, which itself carries just a flag.
  const auto a = parse_server_import_uri("sorvane://node/import?host=hub.example&key=" + kKey + "&ak=s3cr%2Bt");
  EXPECT_EQ(a.node.signal_addr, "hub.example:28416");
  EXPECT_EQ(a.node.relay_addr, "hub.example:28417");
  EXPECT_EQ(a.node.name, "Sorvane (hub.example)");
  EXPECT_EQ(a.access_key->view(), "s3cr+t");
  EXPECT_TRUE(a.node.has_access_key);
  EXPECT_TRUE(a.node.is_active);
  EXPECT_EQ(a.node.id.size(), 22u);
  EXPECT_EQ(a.node.id.substr(0, 6), "brp2p-");

  // Upper-case key: stored lower-case, same id.
  std::string upper = kKey;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto b = parse_server_import_uri("sorvane://node/import?host=HUB.example&key=" + upper + "&name=Lab");
  EXPECT_EQ(b.node.server_pubkey_hex, kKey);
  // The host differs in case and the name differs altogether, yet the id is the same, so importing
  // a node again under another name does not give it a second id.
  EXPECT_EQ(b.node.id, a.node.id);
  EXPECT_EQ(b.node.name, "Lab");
  EXPECT_FALSE(b.node.has_access_key);

  // The port in host belongs to signalling alone; the relay keeps its own default of 28417. The
  // name shows the address without brackets.
  const auto v6 = parse_server_import_uri("sorvane://node/import?host=[fd00::1]:9000&key=" + kKey);
  EXPECT_EQ(v6.node.signal_addr, "[fd00::1]:9000");
  EXPECT_EQ(v6.node.relay_addr, "[fd00::1]:28417");
  EXPECT_EQ(v6.node.name, "Sorvane (fd00::1)");
  // Without brackets the last group could be taken for a port. The whole text is read as the
  // address, and brackets are added before the default port.
  EXPECT_EQ(parse_server_import_uri("sorvane://node/import?host=fd00::1&key=" + kKey).node.signal_addr,
            "[fd00::1]:28416");

  // The lenient fallback: an upper-case action, the last of repeated names, region read.
  const auto lenient =
      parse_server_import_uri("SORVANE://NODE/import?host=a&host=b&KEY=" + kKey + "&region=%20eu%20&relay=r:1");
  // The last host wins here, while BrisleUri::parse took the first. The region is trimmed, and a
  // relay that is given replaces the default.
  EXPECT_EQ(lenient.node.signal_addr, "b:28416");
  EXPECT_EQ(lenient.node.relay_addr, "r:1");
  EXPECT_EQ(lenient.node.region, std::optional<std::string>("eu"));

  // Some rows also fix the order of the checks: with a bad relay port and a bad key in one link,
  // the relay is reported. The ftp row shows that a refusal names the scheme and does not repeat
  // the secrets in the query.
  const std::pair<std::string, std::string> refusals[] = {
      {"  ", "empty Sorvane server import URI"},
      {"brisle://connect/123456789", "expected a sorvane://node/import?... or brisle://server/import?... URI"},
      // Blank host beside a signal: refused by both readers, the lenient one's text last.
      {"sorvane://node/import?host=%20&signal=s&key=" + kKey,
       "sorvane://node/import requires 'host' (or 'signal') parameter"},
      {"sorvane://node/import?host=h&key=" + kKey.substr(1),
       "server public key (key/pk) must be 64 hexadecimal characters (32-byte Ed25519 key)"},
      {"sorvane://node/import?host=h:99999&key=" + kKey,
       "invalid signal address: invalid brisle:// URI: invalid port: 99999"},
      {"sorvane://node/import?host=h&relay=r:x&key=zz",
       "invalid relay address: invalid brisle:// URI: invalid port: x"},
      {"ftp://x?ak=hidden&code=1234",
       "invalid Sorvane import URI: invalid brisle:// URI: expected scheme sorvane:// or "
       "brisle://, got ftp"},
      {"SORVANE://NODE/import?key=" + kKey, "sorvane://node/import requires 'host' (or 'signal') parameter"},
  };
  // The call must throw NodeImportError with the exact text; returning normally is the failure.
  for (const auto& [link, text] : refusals) {
    try {
      (void)parse_server_import_uri(link);
      ADD_FAILURE() << link;
    } catch (const NodeImportError& e) {
      EXPECT_EQ(std::string(e.what()), text) << link;
    }
  }
}

TEST(NodeImport, JsonDocumentsWithAliasesAndTheirRefusals) {
  const auto j =
      parse_server_import_json(R"({"host":"h","pk":")" + kKey + R"(","label":" Lab ","ak":" k ","wss":"wss://h/ws"})");
  // The label and the access key are trimmed: " Lab " becomes "Lab" and " k " becomes "k".
  EXPECT_EQ(j.node.name, "Lab");
  EXPECT_EQ(j.access_key->view(), "k");
  EXPECT_EQ(j.node.wss_url, std::optional<std::string>("wss://h/ws"));
  // With import_uri the link supplies the addresses, so the relay beside it is ignored and 28417
  // on the link's host is used. The name, access key and region beside it do count.
  const auto via_uri =
      parse_server_import_json(R"({"import_uri":"sorvane://node/import?host=h&key=)" + kKey +
                               R"(","name":"N","access_key":"file-key","region":"eu","relay":"ignored:1"})");
  EXPECT_EQ(via_uri.node.name, "N");
  EXPECT_EQ(via_uri.access_key->view(), "file-key");
  EXPECT_EQ(via_uri.node.relay_addr, "h:28417");
  EXPECT_EQ(via_uri.node.region, std::optional<std::string>("eu"));
  // host and signal_addr are two names for one field, so giving both is a duplicate. In the last
  // row the key is reported before the bad relay, the other way round from links.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"host":"h","signal_addr":"h"})", "invalid Sorvane bootstrap JSON: duplicate field `signal_addr`"},
      {R"({"key":")" + kKey + "\"}", "Sorvane bootstrap JSON requires 'signal_addr' (or 'host')"},
      {R"({"host":"h"})", "Sorvane bootstrap JSON requires 'server_pubkey_hex' (or 'key')"},
      {R"({"host":"h","key":"short","relay":"r:x"})",
       "server public key (key/pk) must be 64 hexadecimal characters (32-byte Ed25519 key)"},
  };
  for (const auto& [text, error] : refusals) {
    try {
      (void)parse_server_import_json(text);
      ADD_FAILURE() << text;
    } catch (const NodeImportError& e) {
      EXPECT_EQ(std::string(e.what()), error) << text;
    }
  }
}

TEST(NodeImport, DiscoveryOverATemporaryHome) {
  testing::TempDir home;
  // The variables apply to the whole process and must be set before the default paths are worked
  // out. They are unset at the end so that later tests do not search this folder.
  const auto config = home.path() / "config", data = home.path() / "data";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  BootstrapSearch search;
  search.builtin_server_pubkey_hex = std::string(64, 'b');
  const auto paths = default_bootstrap_paths(search);
  // An assertion, because the next line indexes the list. The position is checked along with the
  // path, since candidates are tried in order.
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths[3], config / "Brisle" / "sorvane-bootstrap.json");
  // Creates the folders it needs and replaces earlier content. The stream is a temporary, so the
  // file is flushed and closed before the next detection reads it.
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  };
  EXPECT_FALSE(detect_local_bootstrap(std::nullopt, search).detection.found);

  // A built-in p2p file is skipped; the next candidate (an import link) is found.
  write(config / search.product_folder / "p2p-bootstrap.json",
        R"({"is_builtin":true,"host":"x","key":")" + kKey + "\"}");
  // Despite the .json name the content may be a bare link, and the blanks and the newline around
  // it are tolerated.
  write(config / "Brisle" / "p2p-bootstrap.json", "  sorvane://node/import?host=lan-hub&key=" + kKey + "&ak=z \n");
  auto d = detect_local_bootstrap(std::nullopt, search);
  ASSERT_TRUE(d.detection.found);
  EXPECT_EQ(d.detection.source_path, (config / "Brisle" / "p2p-bootstrap.json").string());
  EXPECT_EQ(d.detection.signal_addr, std::optional<std::string>("lan-hub:28416"));
  EXPECT_TRUE(d.detection.has_access_key);
  ASSERT_TRUE(d.import);
  EXPECT_EQ(d.import->access_key->view(), "z");

  // A sorvane-bootstrap.json that says built_in without a node ends the search.
  write(config / search.group_folder / "sorvane-bootstrap.json", R"({"hub_mode":"built_in"})");
  // The p2p file that was found above is still there, so finding nothing shows that the search
  // stopped at this file and did not just skip it.
  EXPECT_FALSE(detect_local_bootstrap(std::nullopt, search).detection.found);
  std::filesystem::remove(config / search.group_folder / "sorvane-bootstrap.json");

  // The built-in hub's own file is passed over; an oversized file is skipped.
  const auto one = home.path() / "one.json";
  write(one, R"({"host":"hub.brisle.internal","key":")" + std::string(64, 'B') + "\"}");
  EXPECT_FALSE(detect_local_bootstrap(std::vector{one}, search).detection.found);
  const std::string body = R"({"host":"h","key":")" + kKey + "\"}";
  // The padding is blanks, which JSON allows after a document, so size is the only thing that
  // changes: exactly kMaxBootstrapFileBytes is read, one byte more is not.
  write(one, body + std::string(kMaxBootstrapFileBytes - body.size(), ' '));
  EXPECT_TRUE(detect_local_bootstrap(std::vector{one}, search).detection.found);
  write(one, body + std::string(kMaxBootstrapFileBytes - body.size() + 1, ' '));
  EXPECT_FALSE(detect_local_bootstrap(std::vector{one}, search).detection.found);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(NodeImport, SecretsAreRedactedAndIdsIgnoreCase) {
  // Names match in any case but not inside a longer word: "mycode" stays, while "passcode" is a
  // name of its own. Only an equals sign introduces a value, so "code: 1" is left alone. A value
  // runs up to a space, an ampersand or a closing bracket; a tab does not end it.
  const std::pair<const char*, const char*> cases[] = {
      {"code=ABC def", "code=[REDACTED] def"},
      {"AK=xyz&b=1", "AK=[REDACTED]&b=1"},
      {"x.code=1", "x.code=[REDACTED]"},
      {"mycode=1", "mycode=1"},
      {"code: 1", "code: 1"},
      {"passcode=", "passcode=[REDACTED]"},
      {"(sorvane_access_key=k\tz)", "(sorvane_access_key=[REDACTED])"},
      {"url?access_key='q'", "url?access_key=[REDACTED]'q'"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_brisle_secrets(in), out) << in;
  // Letter case in the host and in the key does not change the id, but the port does, as the next
  // check shows.
  EXPECT_EQ(deterministic_node_id("Hub:28416", "AB" + kKey.substr(2)),
            deterministic_node_id("hub:28416", "ab" + kKey.substr(2)));
  EXPECT_NE(deterministic_node_id("hub:28416", kKey), deterministic_node_id("hub:28417", kKey));
  // The host is trimmed first, and brackets that are already there are not doubled.
  EXPECT_EQ(format_host_port(" [::1] ", 5), "[::1]:5");
}

}  // namespace
}  // namespace quarrin::lanthe
