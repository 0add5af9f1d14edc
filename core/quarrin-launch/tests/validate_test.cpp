// The validators of outside values, the RDP user and domain split, and the network badges.
#include <gtest/gtest.h>

#include "quarrin/launch/validate.hpp"
#include "support.hpp"

namespace quarrin::launch {
namespace {

using test::error_of;

struct Case {
  std::string in;
  std::string out;  // the result, or the error's text
};

template <class F>
void check(const std::vector<Case>& cases, F&& f) {
  for (const auto& c : cases) {
    std::string got;
    try {
      got = f(c.in);
    } catch (const LaunchParseError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.out) << "input: " << c.in;
  }
}

TEST(LaunchValidators, Host) {
  const std::string long_name(255, 'a');
  const auto bad = [](const std::string& s) { return "unsafe or malformed host '" + s + "'"; };
  check(
      {
          {"db.example", "db.example"},
          {"10.0.0.7", "10.0.0.7"},
          {"999.1.1.1", "999.1.1.1"},  // octet ranges are not checked
          {"héllo.例え", "héllo.例え"},
          {"a..b", "a..b"},
          {"under_score-9", "under_score-9"},
          {long_name, long_name},
          {long_name + "a", bad(long_name + "a")},
          {"", bad("")},
          {"-oProxyCommand=x", bad("-oProxyCommand=x")},
          {"a b", bad("a b")},
          {"a\u00A0b", bad("a\u00A0b")},
          {"a\tb", bad("a\tb")},
          {".hidden", bad(".hidden")},
          {"a;b", bad("a;b")},
          {"a$(x)", bad("a$(x)")},
          {"a/b", bad("a/b")},
          {"[::1]", "::1"},
          {"[fe80::1%eth0]", "fe80::1%eth0"},
          {"[fe80::1%]", bad("[fe80::1%]")},
          {"[-::1]", bad("[-::1]")},
          {"::1", "::1"},
          {"fe80::1%en0", "fe80::1%en0"},
          {"[::1", bad("[::1")},
          {"[]", bad("[]")},
          {"[::]", "::"},
          {"host]", bad("host]")},
          {"1:2", bad("1:2")},
          {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
          // Numbers a resolver reads as IPv4 addresses are those addresses.
          {"0x7f.1", "127.0.0.1"},
          {"2130706433", "127.0.0.1"},
          {"017700000001", "127.0.0.1"},
          {"127.1", "127.0.0.1"},
          {"0177.0.0.01", "127.0.0.1"},
          {"0XC0.0xa8.1.1", "192.168.1.1"},
          {"10", "0.0.0.10"},
          {"0x100000000", "0x100000000"},  // too large: a name, as the resolver sees it
          {"deadbeef", "deadbeef"},
          {"1e100.net", "1e100.net"},
      },
      [](const std::string& s) { return validate_safe_host(s); });
}

TEST(LaunchValidators, UserNamesAndPaths) {
  const auto user = [](const std::string& s) { return "unsafe or malformed username '" + s + "'"; };
  check({{"deploy", "deploy"},
         {"a.b-c_d@corp", "a.b-c_d@corp"},
         {std::string(255, 'u'), std::string(255, 'u')},
         {std::string(256, 'u'), user(std::string(256, 'u'))},
         {"", user("")},
         {"-l", user("-l")},
         {"a b", user("a b")},
         {"a;b", user("a;b")},
         {"a|b", user("a|b")},
         {"a`b", user("a`b")},
         {"a'b", user("a'b")},
         {"a\"b", user("a\"b")},
         {"$x", user("$x")},
         {"a&b", user("a&b")},
         {"a<b", user("a<b")}},
        [](const std::string& s) { return validate_safe_username(s); });
  check({{"", ""},
         {"CORP\\jane doe", "CORP\\jane doe"},
         {"jane@corp", "jane@corp"},
         {"-x", user("-x")},
         {std::string(256, 'r'), user(std::string(256, 'r'))},
         {"a\x7f", user("a\x7f")}},
        [](const std::string& s) { return validate_safe_rdp_username(s); });

  const auto path = [](const std::string& s) { return "unsafe or malformed path argument '" + s + "'"; };
  check({{"~/.ssh/id_ed25519", "~/.ssh/id_ed25519"},
         {"-F/etc/x", path("-F/etc/x")},
         {"", path("")},
         {std::string(4096, 'p'), std::string(4096, 'p')},
         {std::string(4097, 'p'), path(std::string(4097, 'p'))},
         {"a\nb", path("a\nb")}},
        [](const std::string& s) { return validate_safe_path_arg(s); });
  EXPECT_EQ(error_of([] {
              validate_executable("");
              return 0;
            }),
            path(""));
  check({{"", ""},
         {"-dash", "-dash"},
         {"/srv/a b", "/srv/a b"},
         {"a\tb", path("a\tb")},
         {std::string(4097, 'r'), path(std::string(4097, 'r'))}},
        [](const std::string& s) { return validate_safe_remote_path(s); });
  EXPECT_EQ(error_of([] {
              ensure_no_control_chars("password", "hunter2\n");
              return 0;
            }),
            "malformed launch payload: control characters are forbidden in password");
}

TEST(LaunchValidators, JumpChains) {
  check(
      {
          {"NONE", "none"},
          {"u1@jump.example:2222, [::1]:22", "u1@jump.example:2222,[::1]:22"},
          {"::1", "[::1]"},
          {"a,b ,c", "a,b,c"},
          {"a,,b", "unsafe or malformed host ''"},
          {"a, -b", "unsafe or malformed host '-b'"},
          {"a:0", "invalid port '0' (expected 1..=65535)"},
          {"@host", "unsafe or malformed username ''"},
          {"a b@host", "unsafe or malformed username 'a b'"},
          {"ok@bad host", "unsafe or malformed host 'bad host'"},
          {"", "malformed launch payload: invalid ProxyJump value ''"},
          {"a\nb", "malformed launch payload: invalid ProxyJump value 'a\nb'"},
          {std::string(1025, 'a'),
           "malformed launch payload: invalid ProxyJump value '" + std::string(1025, 'a') + "'"},
      },
      [](const std::string& s) { return validate_safe_jump_spec(s); });
}

TEST(LaunchValidators, PeerIdentifiers) {
  const std::string shell_error =
      "malformed launch payload: unsupported Brisle shell (allowed: auto, pwsh, powershell, cmd, wsl, zsh, bash, sh, "
      "fish)";
  check({{" PowerShell ", "powershell"},
         {"ZSH", "zsh"},
         {"tcsh", shell_error},
         {"", shell_error},
         {"-bash", shell_error}},
        [](const std::string& s) { return validate_brisle_shell(s); });

  const std::string node_error =
      "malformed launch payload: invalid Sorvane node identifier (expected 1..=64 ASCII [A-Za-z0-9_-] characters "
      "without leading '-')";
  check({{"  hub-1_a ", "hub-1_a"},
         {"-hub", node_error},
         {std::string(64, 'n'), std::string(64, 'n')},
         {std::string(65, 'n'), node_error},
         {"hüb", node_error},
         {"", node_error}},
        [](const std::string& s) { return validate_sorvane_node_id(s); });

  const std::string device_error = "malformed launch payload: invalid Brisle 9-digit device_id";
  check({{"123 456 789", "123456789"},
         {"123-456-789", "123456789"},
         {" 123456789 ", "123456789"},
         {"-123456789", device_error},
         {"12345678", device_error},
         {"1234567890", device_error},
         {"12345678a", device_error}},
        [](const std::string& s) { return validate_brisle_device_id(s); });

  const std::string code_error = "malformed launch payload: invalid Brisle 8-character blind code";
  check({{" ab12-cd34 ", "AB12CD34"},
         {"ab12 cd34", "AB12CD34"},
         {"-AB12CD34", code_error},
         {"AB12CD3", code_error},
         {"AB12CD345", code_error},
         {"AB12_CD34", code_error},
         {"ÀB12CD34", code_error}},
        [](const std::string& s) { return std::string(validate_brisle_ephemeral_code(s).view()); });

  check({{"10.0.0.5", "10.0.0.5:28418"},
         {"10.0.0.5:7000", "10.0.0.5:7000"},
         {"fe80::1%en0", "[fe80::1%en0]:28418"},
         {"[::1]:7000", "[::1]:7000"},
         {" peer.lan ", "peer.lan:28418"},
         {"10.0.0.5:0", "invalid port '0' (expected 1..=65535)"}},
        [](const std::string& s) { return normalize_brisle_direct_addr(s); });
}

TEST(LaunchValidators, RdpUserAndDomain) {
  struct RdpCase {
    std::string user;
    std::optional<std::string> domain;
    std::string out_user;
    std::optional<std::string> out_domain;
  } cases[] = {
      {"CORP\\alice", std::nullopt, "alice", "CORP"},
      {"alice@corp", std::nullopt, "alice", "corp"},
      {"alice@", std::nullopt, "alice@", std::nullopt},
      {"OTHER\\alice", "CORP", "alice", "CORP"},
      {"alice@corp", "CORP", "alice@corp", "CORP"},
      {"  ", "CORP", "", "CORP"},
      {"CORP\\", std::nullopt, "", "CORP"},
      {" alice ", " ", "alice", std::nullopt},
      {" CORP \\ alice ", std::nullopt, "alice", "CORP"},
  };
  for (const auto& c : cases) {
    const RdpUser got =
        normalize_rdp_user_and_domain(c.user, c.domain ? std::optional<std::string_view>(*c.domain) : std::nullopt);
    EXPECT_EQ(got.user, c.out_user) << c.user;
    EXPECT_EQ(got.domain, c.out_domain) << c.user;
  }
  EXPECT_EQ(error_of([] { return normalize_rdp_user_and_domain("-x", std::nullopt); }),
            "unsafe or malformed username '-x'");
  EXPECT_EQ(error_of([] { return normalize_rdp_user_and_domain("a@c\x01rp", std::nullopt); }),
            "malformed launch payload: control characters are forbidden in domain");
  EXPECT_EQ(error_of([] { return normalize_rdp_user_and_domain("a", "x\x01"); }),
            "malformed launch payload: control characters are forbidden in domain");
}

TEST(LaunchValidators, NetworkBadge) {
  struct BadgeCase {
    const char* host;
    const char* proxy;
    std::optional<std::string> badge;
  } cases[] = {
      {"100.64.0.0", "none", "Tailscale"},
      {"100.127.255.255", "none", "Tailscale"},
      {"100.63.255.255", "none", std::nullopt},
      {"100.128.0.0", "none", std::nullopt},
      {"127.3.2.1", "none", "Loopback Bastion"},
      {"[::1]", "none", "Loopback Bastion"},
      {"::1", "none", "Loopback Bastion"},
      {"[fd7a:115c:a1e0::5%utun3]", "none", "Tailscale"},
      {"fd7a:115c:a1e1::5", "none", std::nullopt},
      {"LOCALHOST", "none", "Loopback Bastion"},
      {"box.Tail1.TS.NET", "none", "Tailscale"},
      {".ts.net", "none", "Tailscale"},
      {"ts.net", "none", std::nullopt},
      {"10.1.1.1", "TOVAN", "Tovan"},
      {"10.1.1.1", "brisle", "Brisle P2P"},
      {"127.0.0.1", "brisle", "Loopback Bastion"},
      {"db.example", "socks5", std::nullopt},
      {"db.example", "http", std::nullopt},
      {"", "none", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_network_badge(c.host, c.proxy), c.badge) << c.host << " " << c.proxy;
}

}  // namespace
}  // namespace quarrin::launch
