// Display redaction: the table of URL forms, the records' display copies, and the property that
// no password written into a link's user information survives any display rendering.
#include <gtest/gtest.h>

#include <random>

#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/redact.hpp"
#include "support.hpp"

namespace quarrin::launch {
namespace {

using test::opt;

TEST(LaunchRedaction, Urls) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ssh://user:hunter2@host:22/path?user=u&password=p#frag",
       "ssh://user:[REDACTED]@host:22/path?user=u&password=[REDACTED]"},
      {"ssh://user@host", "ssh://user@host"},
      {"winscp-sftp://u;fingerprint=ssh-ed25519-ab:cd:ef@host/", "winscp-sftp://u@host/"},
      {"winscp-sftp://u;x-name=a:pw@host", "winscp-sftp://u:[REDACTED]@host"},
      {"ssh://u:@host", "ssh://u:[REDACTED]@host"},
      {"ssh:u:pw@host", "ssh:u:[REDACTED]@host"},
      {"JMS://eyJob3N0Ijoi", "jms://[REDACTED]"},
      {"ssh://h?PassWord=1&My+Secret+Key=2&access_key=3&gatewayaccesstoken=4&user=5&password&pwd=6",
       "ssh://h?PassWord=[REDACTED]&My+Secret+Key=[REDACTED]&access_key=[REDACTED]&gatewayaccesstoken=[REDACTED]"
       "&user=5&password&pwd=[REDACTED]"},
      {"ssh://h?a=1&&b=2", "ssh://h?a=1&&b=2"},
      {"ssh://h#password=x", "ssh://h"},
      {"no-colon-here", "no-colon-here"},
      {"brisle://assist/123456789/x", "brisle://assist/123456789/x"},
      {"brisle://Connect/AB12CD34/more", "brisle://Connect/[REDACTED]/more"},
      {"brisle://direct/10.0.0.5", "brisle://direct/10.0.0.5"},
      {"quarrin://brisle/ssh/AB12CD34/x", "quarrin://brisle/ssh/[REDACTED]/x"},
      {"quarrin://brisle/ssh/123-456-789/x", "quarrin://brisle/ssh/123-456-789/x"},
      {"quarrin://brisle/AB12CD34", "quarrin://brisle/[REDACTED]"},
      {"quarrin://brisle/terminal", "quarrin://brisle/terminal"},
      {"quarrin://brisle/node/x", "quarrin://brisle/node/x"},
      {"quarrin://brisle/ab12cd34/x", "quarrin://brisle/[REDACTED]/x"},
      {"rdp://full%20address=s:h&password=s:pw", "rdp://full%20address=s:h&password=[REDACTED]"},
      {"rdp://full%20address=s:h;password=s:pw;username=s:u",
       "rdp://full%20address=s:h;password=[REDACTED];username=s:u"},
      {"ms-rd:connect?full%20address=s:h;gatewaypassword=s:pw",
       "ms-rd:connect?full%20address=s:h;gatewaypassword=[REDACTED]"},
      {"quarrin://ssh/user2:pw@192.0.2.10:2222", "quarrin://ssh/user2:[REDACTED]@192.0.2.10:2222"},
      {"mobaxterm://rdp/u:pw@h?x=1", "mobaxterm://rdp/u:[REDACTED]@h?x=1"},
      {"brisle://connect?target=AB12CD34&proxy_addr=code:XY",
       "brisle://connect?target=[REDACTED]&proxy_addr=[REDACTED]"},
      {"brisle://connect?target=123456789", "brisle://connect?target=123456789"},
      // A password holding '#', '/' or '?' unencoded: the user information runs to the last '@'.
      {"ssh://user:pa#ss/wo?rd@host:22/x?y=1", "ssh://user:[REDACTED]@host:22/x?y=1"},
      {"ssh://user:1234/5678@host", "ssh://user:[REDACTED]@host"},
      {"quarrin://ssh/user:pa?ss@host", "quarrin://ssh/user:[REDACTED]@host"},
      {"rdp://192.0.2.20:3389?username=user2@corp", "rdp://192.0.2.20:3389?username=user2@corp"},
      {"sftp://host/dir@x", "sftp://host/dir@x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_for_display(c.in), c.out) << c.in;
}

TEST(LaunchRedaction, SensitiveKeysProxyAddressesAndPaths) {
  for (const char* key :
       {"password", "Gateway+Password", "x_token_y", "ACCESSKEY", "ak", "pcb", "loadbalanceinfo", "alternate%20shell",
        "brisle_passcode", "sorvane_access_key", "code", "ephemeral_code", "bad%zzsecret"}) {
    EXPECT_TRUE(is_sensitive_launch_query_key(key)) << key;
  }
  for (const char* key : {"user", "host", "codec", "name", "passage"})
    EXPECT_FALSE(is_sensitive_launch_query_key(key)) << key;

  EXPECT_EQ(opt(redact_proxy_addr_opt(SecretString(" CODE:AB12CD34"))), "code:[REDACTED]");
  EXPECT_EQ(opt(redact_proxy_addr_opt(SecretString("code:"))), "code:[REDACTED]");
  EXPECT_EQ(opt(redact_proxy_addr_opt(SecretString("code"))), "code");
  EXPECT_EQ(opt(redact_proxy_addr_opt(SecretString("127.0.0.1:1080"))), "127.0.0.1:1080");
  EXPECT_EQ(opt(redact_proxy_addr_opt(SecretString("socks5://u:p@ss:w@proxy:1080"))),
            "socks5://u:[REDACTED]@proxy:1080");
  EXPECT_EQ(redact_proxy_password("u:pw@127.0.0.1:1080"), "u:[REDACTED]@127.0.0.1:1080");
  EXPECT_EQ(redact_proxy_password("http://u@proxy:3128"), "http://u@proxy:3128");
  EXPECT_EQ(opt(redact_proxy_addr_opt(SecretString("cod\xC3\xA9:x"))), "cod\xC3\xA9:x");
  EXPECT_FALSE(redact_proxy_addr_opt(std::nullopt));

  EXPECT_EQ(redact_untrusted_path_for_error("/Users/alice/Desktop/work.rdp"),
            "/[REDACTED]/[REDACTED]/[REDACTED]/[REDACTED]");
  EXPECT_EQ(redact_untrusted_path_for_error(" Brisle/123-456-789/SSH "), "brisle/123456789/ssh");
  EXPECT_EQ(redact_untrusted_path_for_error("a%2Fb"), "[REDACTED]");
  EXPECT_EQ(redact_untrusted_path_for_error("open"), "open");
  EXPECT_EQ(redact_untrusted_path_for_error("ssh://u:pw@h"), "ssh://u:[REDACTED]@h");
  EXPECT_EQ(redact_untrusted_path_for_error(""), "");
}

TEST(LaunchRedaction, DisplayCopiesOfRecords) {
  LaunchSshWireSpec ssh;
  ssh.password = SecretString("pw");
  ssh.passphrase = SecretString("pp");
  ssh.proxy_addr = SecretString("code:AB12CD34");
  ssh.private_key_path = SecretString("~/.ssh/id");
  const LaunchSshWireSpec shown = ssh.redacted_clone();
  EXPECT_EQ(opt(shown.password), "[REDACTED]");
  EXPECT_EQ(opt(shown.passphrase), "[REDACTED]");
  EXPECT_EQ(opt(shown.proxy_addr), "code:[REDACTED]");
  EXPECT_EQ(opt(shown.private_key_path), "~/.ssh/id");
  EXPECT_EQ(opt(ssh.password), "pw");  // the source is untouched
  EXPECT_FALSE(LaunchSshWireSpec().redacted_clone().password);

  LaunchRdpWireSpec rdp;
  rdp.gateway_password = SecretString("g");
  rdp.gateway_access_token = SecretString("t");
  rdp.load_balance_info = SecretString("l");
  rdp.pcb = SecretString("p");
  rdp.alternate_shell = SecretString("a");
  rdp.shell_working_directory = SecretString("C:\\work");
  const LaunchRdpWireSpec rdp_shown = rdp.redacted_clone();
  EXPECT_EQ(opt(rdp_shown.gateway_password), "[REDACTED]");
  EXPECT_EQ(opt(rdp_shown.gateway_access_token), "<redacted>");
  EXPECT_EQ(opt(rdp_shown.load_balance_info), "<redacted>");
  EXPECT_EQ(opt(rdp_shown.pcb), "<redacted>");
  EXPECT_EQ(opt(rdp_shown.alternate_shell), "<redacted>");
  EXPECT_EQ(opt(rdp_shown.shell_working_directory), "C:\\work");
  EXPECT_FALSE(rdp_shown.password);

  LaunchBrisleWireSpec peer;
  peer.device_id = SecretString("123456789");
  peer.direct_addr = SecretString("10.0.0.5:28418");
  peer.code = SecretString("AB12CD34");
  peer.passcode = SecretString("pc");
  const LaunchBrisleWireSpec peer_shown = peer.redacted_clone();
  EXPECT_EQ(opt(peer_shown.device_id), "123456789");
  EXPECT_EQ(opt(peer_shown.direct_addr), "10.0.0.5:28418");
  EXPECT_EQ(opt(peer_shown.code), "[REDACTED]");
  EXPECT_EQ(opt(peer_shown.passcode), "[REDACTED]");
}

// Links of every scheme that takes a user information, each with a random password in it (and
// some with one in the query as well): the password appears in none of the display renderings,
// whether the link parses or not.
TEST(LaunchRedaction, NoUserInfoPasswordSurvivesADisplayRendering) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789!*()~'-_.";
  const auto random_text = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  const char* forms[] = {
      "ssh://{u}:{p}@{h}",
      "sftp://{u}:{p}@{h}:2222/srv",
      "putty://{u}:{p}@{h}?badge=x",
      "winscp-sftp://{u};fingerprint=ssh-ed25519-ab:cd:ef:{p}@{h}/",
      "winscp-scp://{u};x-name=Box:{p}@{h}",
      "rdp://{u}:{p}@{h}?width=1",
      "ms-rd://{u}:{p}@{h}",
      "mobaxterm://{u}:{p}@{h}:2222",
      "mobaxterm://rdp/{u}:{p}@{h}",
      "quarrin://ssh/{u}:{p}@{h}",
      "quarrin://sftp/{u}:{p}@{h}/x",
      "quarrin://rdp/{u}:{p}@{h}",
      "teleport://{u}:{p}@{h}?password={p}",
      "ssh://{h}?user={u}&password={p}",
      "rdp://full%20address=s:{h};password=s:{p}",
      "ssh:{u}:{p}@{h}",
  };
  const auto fill = [](std::string form, const std::string& key, const std::string& value) {
    for (auto pos = form.find(key); pos != std::string::npos; pos = form.find(key, pos + value.size())) {
      form.replace(pos, key.size(), value);
    }
    return form;
  };
  for (int round = 0; round < 200; ++round) {
    for (const char* form : forms) {
      const std::string password = "Pw" + random_text(6 + rng() % 10);
      const std::string host = rng() % 3 ? "h" + std::to_string(rng() % 1000) + ".example" : "[::1]";
      std::string url = fill(fill(fill(form, "{u}", "user" + std::to_string(rng() % 9)), "{p}", password), "{h}", host);
      const auto leaks = [&](std::string_view shown) { return shown.find(password) != std::string_view::npos; };
      EXPECT_FALSE(leaks(redact_url_for_display(url))) << url;
      EXPECT_FALSE(leaks(redact_untrusted_path_for_error(url))) << url;
      try {
        const LaunchSocketWireRequest request = parse_launch_url(url);
        const LaunchSocketWireRequest shown = request.redacted_clone();
        EXPECT_FALSE(leaks(to_compact_json(shown).view())) << url;
        EXPECT_FALSE(leaks(to_pretty_json(shown).view())) << url;
      } catch (const LaunchParseError& e) {
        EXPECT_FALSE(leaks(e.what())) << url << " -> " << e.what();
      }
    }
  }
}

// A password holding '#', '/' or '?' unencoded would be split by a URL reader into a host, a
// port, a path or a fragment: no piece of it survives a parse, an error or a display copy.
TEST(LaunchRedaction, NoPieceOfAPasswordWithUrlDelimitersSurvives) {
  std::mt19937 rng(7);
  const auto piece = [&] {
    std::string s;
    for (int i = 0; i < 5; ++i) s += "abcdefghjkmnpqrstuvwxyz23456789"[rng() % 31];
    return s;
  };
  const char* forms[] = {"ssh://u:{p}@h",         "sftp://u:{p}@h:2222/srv", "rdp://u:{p}@h?width=1",
                         "quarrin://ssh/u:{p}@h", "putty://u:{p}@h",         "ssh://u:{p}@h/x?badge=y"};
  for (int round = 0; round < 100; ++round) {
    const std::string pieces[] = {piece(), piece(), piece(), piece()};
    const char delimiters[] = {'#', '/', '?'};
    std::string password = pieces[0];
    for (int i = 1; i < 4; ++i) password += delimiters[rng() % 3] + pieces[i];
    for (std::string url : forms) {
      url.replace(url.find("{p}"), 3, password);
      const auto leaks = [&](std::string_view shown) {
        for (const auto& p : pieces) {
          if (shown.find(p) != std::string_view::npos) return true;
        }
        return false;
      };
      EXPECT_FALSE(leaks(redact_url_for_display(url))) << url;
      try {
        const LaunchSocketWireRequest request = parse_launch_url(url);
        ADD_FAILURE() << url << " was read as " << to_compact_json(request.redacted_clone()).view();
      } catch (const LaunchParseError& e) {
        EXPECT_FALSE(leaks(e.what())) << url << " -> " << e.what();
      }
    }
  }
  EXPECT_EQ(test::error_of([] { return parse_launch_url("ssh://alice:pa#ss@host"); }),
            "malformed launch payload: the user name or password in the URL holds an unencoded '/', '?' or '#' "
            "(percent-encode it)");
  // The same password percent-encoded reads plainly.
  EXPECT_EQ(opt(parse_launch_url("ssh://alice:pa%23s%2Fs%3F@host").ssh->password), "pa#s/s?");
  EXPECT_EQ(opt(parse_launch_url("rdp://192.0.2.20:3389?username=user2@corp").rdp->domain), "corp");
}

}  // namespace
}  // namespace quarrin::launch
