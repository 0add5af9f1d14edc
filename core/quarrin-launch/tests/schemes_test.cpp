// The URL schemes: SSH-family links and their proxy keys, the product's own links, rdp: and
// ms-rd:, JumpServer, peer-desktop and hub links, MobaXterm.
#include <gtest/gtest.h>

#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/textkit.hpp"
#include "support.hpp"

namespace quarrin::launch {
namespace {

using test::error_of;
using test::opt;
using test::ScopedEnv;
using test::str;

class LaunchSchemes : public ::testing::Test {
 protected:
  ScopedEnv user_{"USER", "localuser"};
};

LaunchSshWireSpec ssh_of(std::string_view url) {
  auto r = parse_launch_url(url);
  EXPECT_TRUE(r.ssh) << url;
  return r.ssh ? *r.ssh : LaunchSshWireSpec();
}

LaunchRdpWireSpec rdp_of(std::string_view url) {
  auto r = parse_launch_url(url);
  EXPECT_TRUE(r.rdp) << url;
  return r.rdp ? *r.rdp : LaunchRdpWireSpec();
}

// ---- SSH family ------------------------------------------------------------------------------

TEST_F(LaunchSchemes, SshFamilyLinks) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string user;
    std::string display;
    std::string badge;  // "<absent>" when none
    bool sftp;
    std::string path;
  } cases[] = {
      {"ssh://user1@192.0.2.10", "192.0.2.10", 22, "user1", "user1@192.0.2.10", "<absent>", false, "<absent>"},
      {"ssh://127.0.0.1", "127.0.0.1", 22, "localuser", "localuser@127.0.0.1", "Loopback Bastion", false, "<absent>"},
      // Other spellings of a number are shown and rated as the address they name.
      {"ssh://u@0x7f.1", "127.0.0.1", 22, "u", "u@127.0.0.1", "Loopback Bastion", false, "<absent>"},
      {"ssh://2130706433:2222", "127.0.0.1", 2222, "localuser", "localuser@127.0.0.1", "Loopback Bastion", false,
       "<absent>"},
      {"ssh://u@017700000001", "127.0.0.1", 22, "u", "u@127.0.0.1", "Loopback Bastion", false, "<absent>"},
      {"putty://192.0.2.10:2222", "192.0.2.10", 2222, "localuser", "localuser@192.0.2.10", "PuTTY", false, "<absent>"},
      {"kitty://h?badge=%20Lab%20", "h", 22, "localuser", "localuser@h", " Lab ", false, "<absent>"},
      {"sftp://192.0.2.10", "192.0.2.10", 22, "localuser", "localuser@192.0.2.10", "<absent>", true, "<absent>"},
      {"xftp://h", "h", 22, "localuser", "localuser@h", "Xftp", true, "<absent>"},
      {"winscp-scp://u@h", "h", 22, "u", "u@h", "WinSCP", true, "<absent>"},
      {"ssh://192.0.2.10?sftp=yes", "192.0.2.10", 22, "localuser", "localuser@192.0.2.10", "<absent>", true,
       "<absent>"},
      {"ssh://192.0.2.10?sftp=on", "192.0.2.10", 22, "localuser", "localuser@192.0.2.10", "<absent>", false,
       "<absent>"},
      {"ssh://192.0.2.10?sftp=TRUE", "192.0.2.10", 22, "localuser", "localuser@192.0.2.10", "<absent>", false,
       "<absent>"},
      {"ssh://h/var/log", "h", 22, "localuser", "localuser@h", "<absent>", false, "/var/log"},
      {"ssh://h//srv", "h", 22, "localuser", "localuser@h", "<absent>", false, "/srv"},
      {"ssh://h?path=/tmp", "h", 22, "localuser", "localuser@h", "<absent>", false, "/tmp"},
      {"ssh://h/a%20b?path=/tmp", "h", 22, "localuser", "localuser@h", "<absent>", false, "/a b"},
      {"ssh://h/bad%09path", "h", 22, "localuser", "localuser@h", "<absent>", false, "<absent>"},
      {"ssh://open?host=192.0.2.10&user=user2", "192.0.2.10", 22, "user2", "user2@192.0.2.10", "<absent>", false,
       "<absent>"},
      {"ssh://open", "open", 22, "localuser", "localuser@open", "<absent>", false, "<absent>"},
      {"ssh://h:2200?port=2201", "h", 2201, "localuser", "localuser@h", "<absent>", false, "<absent>"},
      {"ssh://@h?user=ignored", "h", 22, "localuser", "localuser@h", "<absent>", false, "<absent>"},
      {"ssh://u;x-name=My%20Box@h?badge=B", "h", 22, "u", "My Box", "B", false, "<absent>"},
      {"ssh://h?name=%20Named%20&hostname=x", "h", 22, "localuser", " Named ", "<absent>", false, "<absent>"},
      {"ssh://[fe80::1%25en0]:22", "fe80::1%en0", 22, "localuser", "localuser@fe80::1%en0", "<absent>", false,
       "<absent>"},
      {"SSH://box.tail1.ts.net#frag", "box.tail1.ts.net", 22, "localuser", "localuser@box.tail1.ts.net", "Tailscale",
       false, "<absent>"},
  };
  for (const auto& c : cases) {
    const auto r = parse_launch_url(c.url);
    ASSERT_TRUE(r.ssh) << c.url;
    EXPECT_EQ(str(r.kind), "ssh");
    EXPECT_EQ(opt(r.url), std::string(text::trim(c.url)));
    EXPECT_EQ(str(r.ssh->hostname), c.host) << c.url;
    EXPECT_EQ(r.ssh->port, c.port) << c.url;
    EXPECT_EQ(str(r.ssh->username), c.user) << c.url;
    EXPECT_EQ(str(r.ssh->display_name), c.display) << c.url;
    EXPECT_EQ(opt(r.ssh->badge_label), c.badge) << c.url;
    EXPECT_EQ(r.ssh->open_sftp_panel, c.sftp) << c.url;
    EXPECT_EQ(opt(r.ssh->initial_sftp_path), c.path) << c.url;
  }
}

TEST_F(LaunchSchemes, SshFamilySecretsKeysAndFaults) {
  auto s = ssh_of("ssh://u:p%40ss@h?password=other&key=~/.ssh/id&passphrase=pp&jump=a@j:2,%20j2");
  EXPECT_EQ(opt(s.password), "p@ss");
  EXPECT_EQ(opt(s.private_key_path), "~/.ssh/id");
  EXPECT_EQ(opt(s.passphrase), "pp");
  EXPECT_EQ(opt(s.jump_spec), "a@j:2,j2");
  EXPECT_EQ(opt(ssh_of("ssh://u:@h?password=q").password), "<absent>");
  EXPECT_EQ(opt(ssh_of("ssh://u@h?password=q").password), "q");
  EXPECT_EQ(opt(ssh_of("ssh://h?key=&identity_file=x").private_key_path), "<absent>");

  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://?user=u&password=hunter2"); }),
            "malformed launch payload: missing host in URL 'ssh://?user=u&password=[REDACTED]'");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://192.0.2.10:2200?port=0"); }),
            "invalid port '0' (expected 1..=65535)");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://open?host="); }), "unsafe or malformed host ''");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://-oProxyCommand=x"); }),
            "unsafe or malformed host '-oProxyCommand=x'");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://h?key=-F/x"); }), "unsafe or malformed path argument '-F/x'");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://a%7Cb@h"); }), "unsafe or malformed username 'a|b'");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://h?name=a%0Ab"); }),
            "malformed launch payload: control characters are forbidden in name");
}

TEST_F(LaunchSchemes, ProxyKeys) {
  struct Case {
    std::string query;
    std::string type;
    std::string addr;
  } cases[] = {
      {"proxy=SOCKS5&proxy_addr=%20127.0.0.1:1080", "socks5", "127.0.0.1:1080"},
      {"proxy_type=http", "http", "<absent>"},
      {"proxy=tovan", "tovan", "127.0.0.1:18080"},
      {"proxy=Tovan&proxy_addr=%20x:1", "tovan", " x:1"},
      {"proxy=brisle&device_id=123456789", "brisle", "123456789"},
      {"proxy=brisle&proxy_addr=code:AB12CD34&id=1", "brisle", "code:AB12CD34"},
      {"proxy=brisle", "brisle", "<absent>"},
      {"proxy=", "none", "<absent>"},
      {"proxy=direct&proxy_addr=x", "none", "<absent>"},
  };
  for (const auto& c : cases) {
    const auto s = ssh_of("ssh://10.0.0.9?" + c.query);
    EXPECT_EQ(str(s.proxy_type), c.type) << c.query;
    EXPECT_EQ(opt(s.proxy_addr), c.addr) << c.query;
  }
  EXPECT_EQ(opt(ssh_of("ssh://10.0.0.9?proxy=tovan").badge_label), "Tovan");
  EXPECT_EQ(opt(ssh_of("ssh://10.0.0.9?proxy=brisle&id=123456789").badge_label), "Brisle P2P");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://h?proxy=brisle&id=-x"); }),
            "malformed launch payload: unsafe Brisle proxy_addr '-x'");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://h?proxy=brisle&id=code:AB%20CD"); }),
            "malformed launch payload: unsafe Brisle proxy_addr 'code:[REDACTED]'");
  EXPECT_EQ(error_of([] { return parse_launch_url("ssh://h?proxy=FTP"); }),
            "malformed launch payload: unsupported proxy type 'ftp'");
}

TEST_F(LaunchSchemes, FallbackPassword) {
  auto r = apply_fallback_password(parse_launch_url("ssh://u:url-pw@h"), "given");
  EXPECT_EQ(opt(r.ssh->password), "url-pw");
  r = apply_fallback_password(parse_launch_url("ssh://u@h"), "given");
  EXPECT_EQ(opt(r.ssh->password), "given");
  r = apply_fallback_password(parse_launch_url("ssh://u@h"), "");
  EXPECT_EQ(opt(r.ssh->password), "<absent>");
  r = apply_fallback_password(parse_launch_url("brisle://connect/123456789"), "pc");
  EXPECT_EQ(opt(r.brisle->passcode), "pc");
  r = apply_fallback_password(parse_launch_url("rdp://h"), "rp");
  EXPECT_EQ(opt(r.rdp->password), "rp");
}

// ---- the product scheme ---------------------------------------------------------------------

TEST_F(LaunchSchemes, ProductLinks) {
  const auto native = parse_launch_url("quarrin://SSH/user2@192.0.2.10:2222");
  const auto plain = parse_launch_url("ssh://user2@192.0.2.10:2222");
  EXPECT_EQ(*native.ssh, *plain.ssh);
  EXPECT_EQ(str(native.dialect), "native");
  EXPECT_EQ(opt(native.url), "quarrin://SSH/user2@192.0.2.10:2222");

  const auto sftp = ssh_of("quarrin://sftp/192.0.2.10/srv/data");
  EXPECT_TRUE(sftp.open_sftp_panel);
  EXPECT_EQ(opt(sftp.initial_sftp_path), "/srv/data");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://ssh"); }),
            "malformed launch payload: missing host in URL 'quarrin://ssh'");
  EXPECT_EQ(str(rdp_of("quarrin://rdp?full%20address=s:desk").hostname), "desk");
  EXPECT_EQ(str(rdp_of("quarrin://rdp/desk:3390").hostname), "desk");

  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://unknownaction"); }),
            "unsupported URL scheme or protocol 'quarrin://[REDACTED]'");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://open"); }),
            "unsupported URL scheme or protocol 'quarrin://open'");
}

TEST_F(LaunchSchemes, ProductExecIsDescribedNeverRun) {
  struct Case {
    std::string url;
    std::string executable;
    std::vector<std::string> arguments;
    std::string display_name;
  } cases[] = {
      {"quarrin://exec/htop", "htop", {}, "htop"},
      {"quarrin://exec/%2Fusr%2Fbin%2Ftop/", "/usr/bin/top", {}, "top"},
      {"quarrin://exec?cmd=ls%20-la%20/tmp", "ls", {"-la", "/tmp"}, "ls"},
      {"quarrin://exec?cmd=ls%20-la&arg=-1", "ls", {"-1"}, "ls"},
      {"quarrin://exec?arg=a&args=[%22b%22,%22c%22]&executable=echo", "echo", {"a", "b", "c"}, "echo"},
      {"quarrin://exec?args=[1]&program=echo&name=%20Mine%20", "echo", {}, " Mine "},
      {"quarrin://exec?args=[%22x%5Cny%22]&program=C:%5Ctools%5Crun.EXE", "C:\\tools\\run.EXE", {"x\ny"}, ""},
  };
  for (const auto& c : cases) {
    std::string err = error_of([&] { return parse_launch_url(c.url); });
    if (c.display_name.empty()) {
      EXPECT_EQ(err, "malformed launch payload: control characters are forbidden in exec argument") << c.url;
      continue;
    }
    const auto r = parse_launch_url(c.url);
    ASSERT_TRUE(r.local_command) << c.url;
    EXPECT_EQ(str(r.kind), "local_command");
    EXPECT_EQ(str(r.local_command->executable), c.executable) << c.url;
    std::vector<std::string> args;
    for (const auto& a : r.local_command->arguments) args.emplace_back(a.view());
    EXPECT_EQ(args, c.arguments) << c.url;
    EXPECT_EQ(str(r.local_command->display_name), c.display_name) << c.url;
  }
  const auto r = parse_launch_url("quarrin://exec?cmd=echo%20%22a%20b%22&cwd=/tmp&hold=yes&badge=B");
  EXPECT_EQ(str(r.local_command->display_command), "echo 'a b'");
  EXPECT_EQ(opt(r.local_command->working_directory), "/tmp");
  EXPECT_TRUE(r.local_command->hold_on_exit);
  EXPECT_EQ(opt(r.local_command->badge_label), "B");
  EXPECT_FALSE(parse_launch_url("quarrin://exec/x?hold=Yes").local_command->hold_on_exit);
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://exec?cmd="); }),
            "malformed launch payload: quarrin://exec requires a non-empty command");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://exec"); }),
            "malformed launch payload: quarrin://exec requires executable or cmd parameter");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://exec?program=-rm"); }),
            "unsafe or malformed path argument '-rm'");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://exec?cmd=a%20'b"); }),
            "malformed launch payload: unterminated quote or escape in command line");

  // A right-to-left override in a name or an argument cannot make the confirmation read as
  // something else: both show it.
  const auto hidden = parse_launch_url(
      "quarrin://exec?cmd=rm%20-rf%20~/%E2%80%AEtxt.sh&name=Backup%E2%80%8B%E2%81%A6&badge=%EF%BB%BFOps");
  EXPECT_EQ(str(hidden.local_command->display_command), "rm -rf $'~/\\u202Etxt.sh'");
  EXPECT_EQ(str(hidden.local_command->display_name), "Backup<U+200B><U+2066>");
  EXPECT_EQ(opt(hidden.local_command->badge_label), "<U+FEFF>Ops");
  EXPECT_EQ(str(hidden.local_command->arguments[1]), "~/\u202Etxt.sh");  // what runs is unchanged
  EXPECT_EQ(str(parse_launch_url("ssh://u@h?name=Prod%E2%80%AE").ssh->display_name), "Prod<U+202E>");
}

TEST_F(LaunchSchemes, ProductPeerLinks) {
  for (const char* url :
       {"quarrin://brisle/123456789", "quarrin://brisle/terminal/123456789", "quarrin://brisle/?id=123456789"}) {
    const auto r = parse_launch_url(url);
    ASSERT_TRUE(r.brisle) << url;
    EXPECT_EQ(str(r.kind), "brisle");
    EXPECT_EQ(str(r.brisle->action), "pty");
    EXPECT_EQ(opt(r.brisle->device_id), "123456789");
    EXPECT_EQ(str(r.dialect), "native");
  }
  const auto code = parse_launch_url("quarrin://brisle/ab12-cd34");
  EXPECT_EQ(opt(code.brisle->code), "AB12CD34");
  EXPECT_EQ(str(code.brisle->display_name), "Brisle Quick Connect");
  const auto ssh = parse_launch_url("quarrin://brisle/ssh/123456789?user=ops&target_host=10.0.0.2:2022");
  EXPECT_EQ(str(ssh.kind), "ssh");
  EXPECT_EQ(str(ssh.ssh->hostname), "10.0.0.2");
  EXPECT_EQ(ssh.ssh->port, 2022);
  EXPECT_EQ(opt(ssh.ssh->proxy_addr), "device:123456789");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://brisle/ssh/a/b"); }),
            "unsupported URL scheme or protocol 'quarrin://brisle/ssh/[REDACTED]/[REDACTED]'");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://brisle/notacodex"); }),
            "unsupported URL scheme or protocol 'quarrin://brisle/[REDACTED]'");
  EXPECT_EQ(error_of([] { return parse_launch_url("quarrin://brisle/-AB12CD34"); }),
            "unsafe or malformed host '[REDACTED]'");
}

// ---- RDP links -------------------------------------------------------------------------------

TEST_F(LaunchSchemes, RdpLinks) {
  auto r = rdp_of("rdp://192.0.2.20");
  EXPECT_EQ(r.port, 3389);
  EXPECT_EQ(str(r.username), "");
  EXPECT_FALSE(r.domain);
  EXPECT_EQ(str(r.display_name), "192.0.2.20");
  EXPECT_EQ(str(r.proxy_type), "none");

  r = rdp_of("rdp:///192.0.2.20:3390");
  EXPECT_EQ(str(r.hostname), "192.0.2.20");
  EXPECT_EQ(r.port, 3390);
  r = rdp_of("rdp://CORP%5Cuser2@192.0.2.20");
  EXPECT_EQ(str(r.username), "user2");
  EXPECT_EQ(opt(r.domain), "CORP");
  EXPECT_EQ(str(r.display_name), "user2@192.0.2.20");
  r = rdp_of("rdp://192.0.2.20?username=user2@corp");
  EXPECT_EQ(str(r.username), "user2");
  EXPECT_EQ(opt(r.domain), "corp");
  r = rdp_of("rdp://192.0.2.20?username=user2@corp&domain=OTHER");
  EXPECT_EQ(str(r.username), "user2@corp");
  EXPECT_EQ(opt(r.domain), "OTHER");

  r = rdp_of("rdp://192.0.2.20?gateway=192.0.2.30:8443");
  EXPECT_EQ(opt(r.gateway_hostname), "192.0.2.30");
  EXPECT_EQ(r.gateway_port, 8443);
  EXPECT_EQ(rdp_of("rdp://192.0.2.20?gateway=192.0.2.30:8443&gatewayport=443").gateway_port, 443);
  r = rdp_of("rdp://192.0.2.20?gateway=192.0.2.30:8443&gatewayusagemethod=4");
  EXPECT_FALSE(r.gateway_hostname);
  EXPECT_FALSE(r.gateway_port);
  EXPECT_EQ(r.gateway_usage_method, 4u);

  EXPECT_FALSE(rdp_of("rdp://h?width=0").width);
  EXPECT_EQ(rdp_of("rdp://h?w=1920").width, 1920u);
  EXPECT_FALSE(rdp_of("rdp://h?width=%201920&w=1").width);
  EXPECT_EQ(rdp_of("rdp://h?height=+768&preconnectionid=0").height, 768u);
  EXPECT_EQ(rdp_of("rdp://h?preconnectionid=0").preconnection_id, 0u);
  EXPECT_EQ(opt(rdp_of("rdp://h?pcb=a%23b#c").pcb), "a#b#c");
  r = rdp_of("rdp://:3390?host=192.0.2.20&name=%20N&password=pw&gatewayaccesstoken=t&alternateshell=app");
  EXPECT_EQ(str(r.hostname), "192.0.2.20");
  EXPECT_EQ(r.port, 3390);
  EXPECT_EQ(str(r.display_name), " N");
  EXPECT_EQ(opt(r.password), "pw");
  EXPECT_EQ(opt(r.gateway_access_token), "t");
  EXPECT_EQ(opt(r.alternate_shell), "app");
  EXPECT_EQ(opt(rdp_of("rdp://127.0.0.1").badge_label), "Loopback Bastion");

  // Key/value payloads go to the settings parser.
  EXPECT_EQ(str(rdp_of("rdp://?host=192.0.2.20").hostname), "192.0.2.20");
  r = rdp_of("rdp://full%20address=s:192.0.2.20:3391&username=s:u");
  EXPECT_EQ(r.port, 3391);
  EXPECT_EQ(str(r.username), "u");

  EXPECT_EQ(error_of([] { return parse_launch_url("rdp://"); }), "malformed launch payload: empty rdp:// URL");
  EXPECT_EQ(error_of([] { return parse_launch_url("rdp://192.0.2.20?port=70000"); }),
            "invalid port '70000' (expected 1..=65535)");
  EXPECT_EQ(error_of([] { return parse_launch_url("rdp://?"); }),
            "malformed launch payload: RDP configuration missing 'full address'");
}

TEST_F(LaunchSchemes, MsRdAndMobaXtermLinks) {
  auto ms = parse_launch_url("ms-rd://192.0.2.20");
  auto plain = parse_launch_url("rdp://192.0.2.20");
  EXPECT_EQ(opt(ms.rdp->badge_label), "MS Remote Desktop");
  ms.rdp->badge_label.reset();
  EXPECT_EQ(*ms.rdp, *plain.rdp);
  EXPECT_EQ(str(rdp_of("ms-rd:connect?full%20address=s:192.0.2.20").hostname), "192.0.2.20");
  EXPECT_EQ(opt(rdp_of("ms-rd:connect?full%20address=s:192.0.2.20&badge=Lab").badge_label), "Lab");
  EXPECT_EQ(opt(rdp_of("ms-rd://127.0.0.1").badge_label), "Loopback Bastion");
  EXPECT_EQ(error_of([] { return parse_launch_url("ms-rd://"); }), "malformed launch payload: empty ms-rd: URL");

  auto r = rdp_of("mobaxterm://rdp/192.0.2.20:3390?username=user2");
  EXPECT_EQ(str(r.hostname), "192.0.2.20");
  EXPECT_EQ(r.port, 3390);
  EXPECT_EQ(str(r.username), "user2");
  EXPECT_EQ(opt(r.badge_label), "MobaXterm");
  EXPECT_EQ(rdp_of("mobaxterm://192.0.2.20?PROTOCOL=RDP").port, 3389);
  EXPECT_EQ(opt(rdp_of("mobaxterm://RDP/192.0.2.20?badge=Lab").badge_label), "MobaXterm");
  EXPECT_EQ(opt(ssh_of("mobaxterm://user2@192.0.2.10:2222").badge_label), "MobaXterm");
  EXPECT_EQ(opt(ssh_of("mobaxterm://user2@192.0.2.10?badge=Lab").badge_label), "Lab");
  EXPECT_EQ(error_of([] { return parse_launch_url("mobaxterm://"); }),
            "malformed launch payload: missing host in URL 'mobaxterm://'");
}

// ---- JumpServer -------------------------------------------------------------------------------

std::string base64url(std::string_view bytes, bool pad) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (bytes.size() - i == 2) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

std::string pct(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (textkit::is_ascii_alnum(c)) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[(unsigned char)c >> 4];
      out += kHex[(unsigned char)c & 15];
    }
  }
  return out;
}

TEST_F(LaunchSchemes, JumpServerLinks) {
  const std::string rdp_json = R"({"protocol":"RDP","ip":"192.0.2.20","username":"CORP\\user2","password":"pw1"})";
  const auto plain = parse_launch_url("jms://" + pct(rdp_json));
  ASSERT_TRUE(plain.rdp);
  EXPECT_EQ(plain.rdp->port, 3389);
  EXPECT_EQ(str(plain.rdp->username), "user2");
  EXPECT_EQ(opt(plain.rdp->domain), "CORP");
  EXPECT_EQ(opt(plain.rdp->password), "pw1");
  EXPECT_EQ(opt(plain.rdp->badge_label), "JumpServer");
  // The same object in URL-safe Base64, padded or not, with line breaks inside.
  for (bool pad : {false, true}) {
    std::string b64 = base64url(rdp_json, pad);
    b64.insert(10, "%0A");
    const auto again = parse_launch_url("jms://" + b64 + "/");
    EXPECT_EQ(*again.rdp, *plain.rdp) << b64;
  }

  const auto port_of = [](const std::string& object) { return parse_launch_url("jms://" + pct(object)).ssh->port; };
  EXPECT_EQ(port_of(R"({"host":"192.0.2.10:2200","port":22})"), 22);
  EXPECT_EQ(port_of(R"({"host":"192.0.2.10:2200"})"), 2200);
  EXPECT_EQ(port_of(R"({"host":"192.0.2.10","PORT":"2222"})"), 2222);
  EXPECT_EQ(error_of([&] { return parse_launch_url("jms://" + pct(R"({"host":"192.0.2.10","port":70000})")); }),
            "invalid port '70000' (expected 1..=65535)");

  const auto sftp = parse_launch_url("jms://" + pct(R"({"asset":{"protocol":"sftp","name":"db"},)"
                                                    R"("endpoint":{"host":"192.0.2.10","port":2222},)"
                                                    R"("token":{"id":7,"value":"tok-secret"}})"));
  ASSERT_TRUE(sftp.ssh);
  EXPECT_EQ(sftp.ssh->port, 2222);
  EXPECT_EQ(str(sftp.ssh->username), "JMS-7");
  EXPECT_EQ(opt(sftp.ssh->password), "tok-secret");
  EXPECT_EQ(str(sftp.ssh->display_name), "db");
  EXPECT_TRUE(sftp.ssh->open_sftp_panel);

  const auto endpoint = parse_launch_url_with_origin(
      "jms://" + pct(R"({"endpoint":"https://jump.example","token":"t1"})"), "bridge_stub", "url_or_file");
  EXPECT_EQ(str(endpoint.kind), "url");
  EXPECT_EQ(str(endpoint.origin), "url_scheme");
  EXPECT_FALSE(endpoint.ssh || endpoint.rdp);
  EXPECT_EQ(str(parse_launch_url("jms://" + pct(R"({"endpoint":"http://127.0.0.1:8080","token":"t"})")).kind), "url");
  const std::string missing = "malformed launch payload: JumpServer jms:// JSON missing host/ip";
  EXPECT_EQ(error_of([&] { return parse_launch_url("jms://" + pct(R"({"endpoint":"https://jump.example"})")); }),
            missing);
  EXPECT_EQ(error_of([&] { return parse_launch_url("jms://" + pct(R"({"endpoint":"ftp://j","token":"t"})")); }),
            missing);
  // A plain-http bastion elsewhere would receive the token in the clear.
  EXPECT_EQ(
      error_of([&] { return parse_launch_url("jms://" + pct(R"({"endpoint":"http://jump.example","token":"t"})")); }),
      "malformed launch payload: JumpServer endpoint over plain http:// is only accepted on this machine; use "
      "https://");

  EXPECT_EQ(error_of([&] { return parse_launch_url("jms://" + pct(R"({"protocol":"vnc","host":"h"})")); }),
            "unsupported URL scheme or protocol 'jms:vnc'");
  EXPECT_EQ(error_of([&] { return parse_launch_url("jms://" + base64url("[1,2]", false)); }),
            "malformed launch payload: JumpServer jms:// JSON must be an object");
  EXPECT_EQ(error_of([] { return parse_launch_url("jms://"); }),
            "malformed launch payload: empty JumpServer jms:// payload");
  EXPECT_EQ(error_of([] { return parse_launch_url("jms://%%%"); }),
            "malformed launch payload: invalid percent-encoding in URL component");
  EXPECT_EQ(error_of([] { return parse_launch_url("jms://e30*"); }),
            "malformed launch payload: invalid base64 payload: Invalid symbol 42, offset 3.");
  EXPECT_EQ(error_of([&] { return parse_launch_url("jms://" + pct(R"({"host":"h","password":"a\u0001b"})")); }),
            "malformed launch payload: control characters are forbidden in password");

  const auto config = parse_launch_url(
      "jms://" + pct(R"({"protocol":"ssh","name":"Desk","config":"full address:s:192.0.2.21\nusername:s:u",)"
                     R"("secret":"cfg-pw"})"));
  ASSERT_TRUE(config.rdp);
  EXPECT_EQ(str(config.rdp->hostname), "192.0.2.21");
  EXPECT_EQ(str(config.rdp->display_name), "Desk");
  EXPECT_EQ(opt(config.rdp->password), "cfg-pw");
  EXPECT_EQ(opt(config.rdp->badge_label), "JumpServer");
}

// ---- peer desktops and hubs ---------------------------------------------------------------------

TEST_F(LaunchSchemes, PeerLinks) {
  auto r = parse_launch_url("brisle://connect/123456789");
  EXPECT_EQ(str(r.dialect), "brisle");
  EXPECT_EQ(str(r.brisle->action), "pty");
  EXPECT_EQ(str(r.brisle->display_name), "Brisle 123-456-789");
  EXPECT_EQ(opt(r.brisle->badge_label), "Brisle P2P");
  EXPECT_EQ(str(parse_launch_url("brisle://FORWARD?device_id=123456789").brisle->action), "forward");

  for (const char* url :
       {"brisle://192.0.2.30:28418", "brisle://direct?addr=192.0.2.30:28418", "brisle://direct/192.0.2.30"}) {
    r = parse_launch_url(url);
    EXPECT_EQ(str(r.brisle->target_kind), "direct_addr") << url;
    EXPECT_EQ(opt(r.brisle->direct_addr), "192.0.2.30:28418") << url;
  }
  EXPECT_EQ(opt(parse_launch_url("brisle://[::1]").brisle->direct_addr), "[::1]:28418");
  EXPECT_EQ(error_of([] { return parse_launch_url("brisle://192.0.2.30/extra"); }),
            "unsupported URL scheme or protocol 'brisle://[REDACTED]'");
  EXPECT_EQ(error_of([] { return parse_launch_url("brisle://123456789"); }),
            "unsupported URL scheme or protocol 'brisle://123456789'");
  EXPECT_EQ(error_of([] { return parse_launch_url("brisle://direct"); }),
            "malformed launch payload: brisle://direct missing host[:port]");
  EXPECT_EQ(error_of([] { return parse_launch_url("brisle://connect/a/b"); }),
            "unsupported URL scheme or protocol 'brisle://connect/[REDACTED]/[REDACTED]'");

  r = parse_launch_url("brisle://server/import?sig=192.0.2.50");
  EXPECT_EQ(str(r.kind), "brisle_server_import");
  EXPECT_FALSE(r.ssh || r.rdp || r.brisle || r.local_command);
  EXPECT_EQ(error_of([] { return parse_launch_url("brisle://server/import"); }),
            "malformed launch payload: brisle://server/import missing signal parameter");
  EXPECT_EQ(error_of([] { return parse_launch_url("brisle://server/other"); }),
            "unsupported URL scheme or protocol 'brisle://server'");

  const std::string key(64, 'a');
  r = parse_launch_url("sorvane://Node/IMPORT?host=192.0.2.50&key=" + key);
  EXPECT_EQ(str(r.dialect), "sorvane");
  EXPECT_EQ(str(r.kind), "brisle_server_import");
  const std::string bad_key =
      "malformed launch payload: sorvane://node/import key/pk must be a 64-character hex Ed25519 public key";
  EXPECT_EQ(error_of([&] { return parse_launch_url("sorvane://node/import?host=h&pk=" + key.substr(1)); }), bad_key);
  EXPECT_EQ(error_of([&] { return parse_launch_url("sorvane://node/import?host=h&pk=g" + key.substr(1)); }), bad_key);
  EXPECT_EQ(error_of([] { return parse_launch_url("sorvane://node/import?host=h"); }),
            "malformed launch payload: sorvane://node/import missing key/pk parameter");
  EXPECT_EQ(error_of([] { return parse_launch_url("sorvane://node/import?key=x"); }),
            "malformed launch payload: sorvane://node/import missing host/signal parameter");
  EXPECT_EQ(error_of([] { return parse_launch_url("sorvane://node/AB12CD34"); }),
            "unsupported URL scheme or protocol 'sorvane://node/[REDACTED]'");
}

TEST_F(LaunchSchemes, PeerTargetsAndModes) {
  const auto peer = [](std::string_view query, std::optional<std::string_view> fallback = std::nullopt) {
    return extract_brisle_peer_from_query(parse_query_map(query), fallback);
  };
  auto p = peer("id=123%20456%20789");
  EXPECT_EQ(p.kind, "device_id");
  EXPECT_EQ(p.target.view(), "device:123456789");
  EXPECT_EQ(p.display_name, "Brisle 123-456-789");
  EXPECT_EQ(peer("code=ab12cd34&device_id=123456789").kind, "ephemeral_code");
  EXPECT_EQ(peer("code=ab12cd34").target.view(), "code:AB12CD34");
  EXPECT_EQ(error_of([&] { return peer("code=bad&device_id=123456789"); }),
            "malformed launch payload: invalid Brisle 8-character blind code");
  EXPECT_EQ(error_of([&] { return peer("", "nonsense-x"); }),
            "malformed launch payload: invalid Brisle 8-character blind code");
  EXPECT_EQ(error_of([&] { return peer("target=nonsense1"); }),
            "malformed launch payload: Brisle URL requires 'code', 'id'/'device_id', or 'direct_addr'");
  p = peer("target=123456789&direct=10.0.0.5");
  EXPECT_TRUE(p.from_target_param);
  EXPECT_EQ(p.direct_addr, "10.0.0.5:28418");

  const auto build = [&](std::string_view query) {
    const QueryMap map = parse_query_map(query);
    return build_brisle_wire_request_with_peer("u", "url_scheme", "brisle", "pty",
                                               extract_brisle_peer_from_query(map, std::nullopt), map);
  };
  EXPECT_EQ(str(build("id=123456789&mode=Terminal").kind), "brisle");
  EXPECT_EQ(str(build("id=123456789&mode=%20%20").kind), "brisle");
  EXPECT_EQ(error_of([&] { return build("id=123456789&mode=vnc"); }),
            "malformed launch payload: unsupported Brisle mode (allowed: pty, terminal, ssh, forward, rdp, sftp)");
  auto r = build("target=123456789&mode=ssh&target=123456789&host=10.0.0.9");
  EXPECT_EQ(str(r.ssh->hostname), "10.0.0.9");
  r = build("id=123456789&mode=ssh");
  EXPECT_EQ(str(r.ssh->hostname), "127.0.0.1");
  EXPECT_EQ(r.ssh->port, 22);
  EXPECT_EQ(str(r.ssh->proxy_type), "brisle");
  EXPECT_EQ(r.brisle->target_port, 22);
  r = build("id=123456789&mode=rdp&user=CORP%5Cu&pwd=pw&passcode=pc&shell=%20BASH&hub=h1&badge=B");
  EXPECT_EQ(str(r.kind), "rdp");
  EXPECT_EQ(r.rdp->port, 3389);
  EXPECT_EQ(opt(r.rdp->domain), "CORP");
  EXPECT_EQ(opt(r.rdp->password), "pw");
  EXPECT_EQ(opt(r.brisle->passcode), "pc");
  EXPECT_EQ(opt(r.brisle->preferred_shell), "bash");
  EXPECT_EQ(opt(r.brisle->hub_node_id), "h1");
  EXPECT_EQ(opt(r.brisle->badge_label), "B");
  r = build("code=ab12cd34&mode=sftp");
  EXPECT_TRUE(r.ssh->open_sftp_panel);
  EXPECT_EQ(str(r.brisle->action), "ssh");
  EXPECT_EQ(opt(r.ssh->proxy_addr), "code:AB12CD34");
  EXPECT_EQ(error_of([&] { return build("id=123456789&passcode=a%0Ab"); }),
            "malformed launch payload: control characters are forbidden in passcode");
}

}  // namespace
}  // namespace quarrin::launch
