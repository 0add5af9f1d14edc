// Launch URLs as browsers, bookmarks and other clients write them: the splitter's tricky forms,
// the entry's bounds, every SSH-family scheme, the product's own actions, the nesting bound and
// the plain-command splitter.
#include <gtest/gtest.h>

#include <functional>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "launch_reads.hpp"

namespace quarrin::app {
namespace {

namespace P = ExternalLaunchParser;

using launch_reads::error_text;

using launch_reads::parse;

using launch_reads::ssh;

TEST(LaunchUrlSplitter, KeepsRawHashInPasswordsAndFoldsQueryKeys) {
  auto url = P::parse_authority_url("ssh://bob:p#ss@host:2222//a//b/?NAME=x&name=y&k+1=a+b#frag", false);
  EXPECT_EQ(url.user, "bob");
  EXPECT_EQ(url.password, "p#ss");
  EXPECT_EQ(url.host, "host");
  EXPECT_EQ(url.explicit_port, 2222);
  EXPECT_EQ(url.path, "//a//b/");
  EXPECT_EQ(url.raw_path_segments, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(url.query.at("name"), "y");
  EXPECT_EQ(url.multi_query.at("name"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(url.query.at("k 1"), "a+b");  // '+' is a blank in keys only

  // A '#' after the host starts the fragment.
  EXPECT_EQ(P::parse_authority_url("ssh://host#x?a=b", false).host, "host");
  // A bracketed IPv6 host with a zone.
  EXPECT_EQ(P::parse_authority_url("ssh://[fe80::1%25eth0]:22", false).host, "fe80::1%eth0");
  // An empty key's value is still screened.
  EXPECT_NE(error_text([] { P::parse_authority_url("ssh://h?=%07", false); }).find("query_value"), std::string::npos);
  // No "://": malformed, the password never in the text.
  const std::string e = error_text([] { P::parse_authority_url("ssh:bob:hunter2@host", false); });
  EXPECT_NE(e.find("Malformed"), std::string::npos) << e;
  EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
}

TEST(LaunchUrlSplitter, UserInfoOptions) {
  struct Case {
    std::string text;
    bool strip;
    std::string user;
    std::optional<std::string> password;
  };
  const Case cases[] = {
      {"", true, "", std::nullopt},
      {"bob", true, "bob", std::nullopt},
      {"bob;fingerprint=x", true, "bob", std::nullopt},
      {"bob:pw", false, "bob", "pw"},
      {"bob:pw;fingerprint=aa", true, "bob", "pw"},
      {"bob;fingerprint=ssh-ed25519-aa:bb:cc:pw", true, "bob", "pw"},
      {"bob;x=1:pw:more", true, "bob", "pw:more"},
      {"b%40b:p%3Aw", false, "b@b", "p:w"},
  };
  for (const auto& c : cases) {
    const auto info = P::decode_user_info(c.text, c.strip);
    EXPECT_EQ(info.user, c.user) << c.text;
    EXPECT_EQ(info.password, c.password) << c.text;
  }
  EXPECT_EQ(P::split_user_pass_and_host_port("a@b:pw@host:22"), (P::UserPassHost{"a@b", "pw", "host:22"}));
  EXPECT_EQ(P::split_user_pass_and_host_port("host"), (P::UserPassHost{"", std::nullopt, "host"}));
}

TEST(LaunchUrlEntry, BoundsAndScreening) {
  struct Case {
    std::string url;
    std::string error;  // part of the error text
  };
  const Case cases[] = {
      {" \n ", "URL is empty"},
      {"ssh://h\tx", "'url'"},
      {"ssh://h\u202ex", "'url'"},
      {"nothing-here", "Malformed"},
      {":x", "<none>"},
      {"my_app://x", "my_app"},
      {"gopher://x", "gopher"},
      {"vnc://host", "vnc"},
      {"quarrin://open", "Unsupported quarrin:// action 'open'"},
  };
  for (const auto& c : cases)
    EXPECT_NE(error_text([&] { parse(c.url); }).find(c.error), std::string::npos)
        << c.url << " -> " << error_text([&] { parse(c.url); });

  std::string max = "ssh://h/" + std::string(P::kMaxUrlUtf8Bytes - 8, 'a');
  EXPECT_EQ(ssh(parse(max)).hostname, "h");
  EXPECT_EQ(error_text([&] { parse(max + "a"); }), ExternalLaunchError::response_too_large(65537).what());
  // Blanks and line breaks around the link and the scheme's letter case do not matter.
  EXPECT_EQ(ssh(parse("  SSH://alice@host:2222 \r\n")).display_name, "alice@host:2222");
}

TEST(LaunchUrlSsh, StandardForms) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string user;
    bool sftp;
    std::optional<std::string> path;
    std::optional<std::string> badge;
    std::string display;
  };
  const Case cases[] = {
      {"ssh://host", "host", 22, "", false, std::nullopt, "ssh://", "host"},
      {"ssh://alice@host:2222", "host", 2222, "alice", false, std::nullopt, "ssh://", "alice@host:2222"},
      {"sftp://host/~/logs", "host", 22, "", true, "~/logs", "sftp://", "host"},
      {"sftp://host/", "host", 22, "", true, std::nullopt, "sftp://", "host"},
      {"sftp://host/var/tmp", "host", 22, "", true, "/var/tmp", "sftp://", "host"},
      {"ssh://host?port=2222", "host", 2222, "", false, std::nullopt, "ssh://", "host:2222"},
      {"ssh://host:2200?port=2222", "host", 2200, "", false, std::nullopt, "ssh://", "host:2200"},
      {"ssh://host?port=", "host", 22, "", false, std::nullopt, "ssh://", "host"},
      {"ssh://?host=example.net&user=bob&name=Box", "example.net", 22, "bob", false, std::nullopt, "ssh://", "Box"},
      {"ssh://127.0.0.1:2222?badge=Office", "127.0.0.1", 2222, "", false, std::nullopt, "Bastion :2222",
       "127.0.0.1:2222"},
      {"ssh://box.tail1.ts.net", "box.tail1.ts.net", 22, "", false, std::nullopt, "Tailscale", "box.tail1.ts.net"},
      // A number in another spelling is shown, trusted and badged as the address it names.
      {"ssh://u@0x7f.1:2222", "127.0.0.1", 2222, "u", false, std::nullopt, "Bastion :2222", "u@127.0.0.1:2222"},
      {"ssh://2130706433:2200", "127.0.0.1", 2200, "", false, std::nullopt, "Bastion :2200", "127.0.0.1:2200"},
      {"ssh://u@017700000001", "127.0.0.1", 22, "u", false, std::nullopt, "ssh://", "u@127.0.0.1"},
      {"winscp-sftp://bob;fingerprint=ssh-rsa-xx:yy@host/", "host", 22, "bob", true, std::nullopt, "WinSCP",
       "bob@host"},
      {"ssh://[::1]:22", "::1", 22, "", false, std::nullopt, "ssh://", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = parse(c.url);
    const auto& s = ssh(r);
    EXPECT_EQ(s.hostname, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.username, c.user);
    EXPECT_EQ(s.open_sftp_panel, c.sftp);
    EXPECT_EQ(s.initial_sftp_path, c.path);
    EXPECT_EQ(s.badge_label, c.badge);
    EXPECT_EQ(s.display_name, c.display);
    EXPECT_EQ(r.target_host_for_trust, c.host);
    EXPECT_EQ(r.origin, ExternalLaunchOrigin::UrlScheme);
  }
  EXPECT_EQ(error_text([] { parse("ssh://host?port=x"); }), ExternalLaunchError::invalid_port("x").what());
  EXPECT_EQ(error_text([] { parse("ssh://host?port=70000"); }),
            ExternalLaunchError::invalid_port("70000 (must be 1...65535)").what());
  EXPECT_NE(error_text([] { parse("ssh://-oProxyCommand=x"); }).find("Leading '-'"), std::string::npos);

  // A password in the link is carried but never shown; it raises the risk.
  const auto r = parse("ssh://bob:s3cret@host?key=/home/bob/.ssh/id");
  EXPECT_EQ(ssh(r).password->view(), "s3cret");
  EXPECT_EQ(r.raw_summary.find("s3cret"), std::string::npos) << r.raw_summary;
  EXPECT_EQ(r.risk, ExternalLaunchRisk::Medium);
  EXPECT_EQ(r.risk_reasons, (std::vector<std::string>{"Contains inline SSH password",
                                                      "Specifies a local private key path (/home/bob/.ssh/id)"}));
  EXPECT_EQ(ssh(parse("ssh://host", true)).proxy_type, ProxyType::Tovan);
}

TEST(LaunchUrlSsh, OtherClientsSchemes) {
  auto r = parse("putty://open?host=example.net&login=bob");
  EXPECT_EQ(ssh(r).hostname, "example.net");
  EXPECT_EQ(ssh(r).username, "bob");
  EXPECT_EQ(ssh(r).badge_label, "PuTTY");
  EXPECT_EQ(ssh(parse("putty://example.net?host=other.net")).hostname, "example.net");
  EXPECT_EQ(ssh(parse("securecrt://bob@h?pwd=x")).password->view(), "x");
  EXPECT_EQ(ssh(parse("kitty://h")).badge_label, "KiTTY");
  EXPECT_EQ(ssh(parse("xshell://h")).badge_label, "Xshell");

  r = parse("putty://-url%20ssh://bob:pw@srv1:2200");
  EXPECT_EQ(ssh(r).port, 2200);
  EXPECT_EQ(ssh(r).badge_label, "PuTTY");
  EXPECT_EQ(r.raw_summary, "putty://-url ssh://bob:***@srv1:2200");
  r = parse("xftp://-url%20ssh://example.net");
  EXPECT_TRUE(ssh(r).open_sftp_panel);
  EXPECT_EQ(ssh(r).badge_label, "Xftp");

  // Four nested levels are followed, a fifth is refused before it is parsed.
  std::string url = "ssh://bob@srv1";
  for (int i = 0; i < 4; ++i) url = "putty://-url%20" + url;
  EXPECT_EQ(ssh(parse(url)).hostname, "srv1");
  EXPECT_EQ(error_text([&] { parse("putty://-url%20" + url); }),
            ExternalLaunchError::malformed_url("Nested -url launch links exceed 4 levels").what());
  // A link nesting thousands of levels fails the same way without exhausting the stack.
  std::string deep = "ssh://h";
  for (int i = 0; i < 4000; ++i) deep = "putty://-url " + deep;
  EXPECT_NE(error_text([&] { parse(deep); }).find("exceed 4 levels"), std::string::npos);
}

TEST(LaunchUrlSsh, MobaXtermAndTeleport) {
  auto r = parse("mobaxterm:ssh%20bob@srv1%20-p%202222");
  EXPECT_EQ(ssh(r).username, "bob");
  EXPECT_EQ(ssh(r).port, 2222);
  EXPECT_EQ(ssh(r).badge_label, "MobaXterm");
  EXPECT_EQ(r.risk, ExternalLaunchRisk::Low);
  EXPECT_EQ(ssh(parse("mobaxterm:ssh%20srv1:2200%20-p%202222")).port, 2200);
  EXPECT_EQ(error_text([] { parse("mobaxterm:ssh%20srv1%20-X"); }),
            ExternalLaunchError::unsafe_parameter("mobaxterm", "Unsupported SSH flag '-X' in mobaxterm URI").what());

  r = parse("mobaxterm://example.net?protocol=rdp&user=CORP%5Cbob");
  const auto& rdp = std::get<EphemeralRdpLaunchSpec>(r.payload);
  EXPECT_EQ(rdp.username, "bob");
  EXPECT_EQ(rdp.domain, "CORP");
  EXPECT_EQ(rdp.port, 3389);
  r = parse("mobaxterm://example.net?protocol=sftp");
  EXPECT_TRUE(ssh(r).open_sftp_panel);
  EXPECT_EQ(ssh(r).badge_label, "MobaXterm");

  r = parse("teleport://proxy.example.net:3080?target=node1&login=root");
  EXPECT_EQ(ssh(r).hostname, "node1");
  EXPECT_EQ(ssh(r).port, 3080);
  EXPECT_EQ(ssh(r).username, "root");
  EXPECT_EQ(ssh(r).jump_spec, "proxy.example.net");
  EXPECT_EQ(ssh(r).badge_label, "Teleport");
  r = parse("teleport://node1?target=node1&proxy=jump.example.net");
  EXPECT_EQ(ssh(r).jump_spec, "jump.example.net");
}

TEST(LaunchUrlProduct, Actions) {
  auto r = parse("quarrin://ssh?host=srv1&user=bob");
  EXPECT_EQ(ssh(r).badge_label, "quarrin://ssh");
  EXPECT_EQ(ssh(r).display_name, "bob@srv1");
  EXPECT_EQ(ssh(parse("quarrin://ssh?host=srv1&proxy=tovan")).badge_label, "Tovan Proxy");
  r = parse("quarrin://sftp/bob@srv1:2200/var/log");
  EXPECT_EQ(ssh(r).port, 2200);
  EXPECT_EQ(ssh(r).initial_sftp_path, "/var/log");
  EXPECT_TRUE(ssh(r).open_sftp_panel);
  EXPECT_EQ(ssh(parse("quarrin://sftp/example.net")).initial_sftp_path, std::nullopt);
  EXPECT_NE(error_text([] { parse("quarrin://sftp/h/%zz"); }).find("Invalid percent-encoding"), std::string::npos);
  EXPECT_EQ(ssh(parse("quarrin://ssh/alice@srv1?user=bob")).username, "bob");
  EXPECT_FALSE(ssh(parse("quarrin://ssh/alice:pw@srv1?password=%20")).password.has_value());
  r = parse("quarrin://ssh?host=example.net&path=/tmp");
  EXPECT_EQ(ssh(r).initial_sftp_path, "/tmp");
  EXPECT_FALSE(ssh(r).open_sftp_panel);

  r = parse("quarrin://rdp?host=example.net&user=CORP%5Cbob&gateway=gw.example.net:8443&gatewayusagemethod=4");
  auto rdp = std::get<EphemeralRdpLaunchSpec>(r.payload);
  EXPECT_EQ(rdp.username, "bob");
  EXPECT_EQ(rdp.domain, "CORP");
  EXPECT_EQ(rdp.badge_label, "quarrin://rdp");
  EXPECT_FALSE(rdp.rdp_config.gateway_hostname.has_value());
  rdp = std::get<EphemeralRdpLaunchSpec>(parse("quarrin://rdp?host=example.net&gateway=gw.example.net:8443").payload);
  EXPECT_EQ(rdp.rdp_config.gateway_hostname, "gw.example.net");
  EXPECT_EQ(rdp.rdp_config.gateway_port, 8443);

  r = parse("quarrin://exec?cmd=/usr/bin/top&arg=-d&arg=2");
  const auto& local = std::get<LocalCommandLaunchSpec>(r.payload);
  EXPECT_EQ(local.executable, "/usr/bin/top");
  EXPECT_EQ(local.arguments, (std::vector<std::string>{"-d", "2"}));
  EXPECT_EQ(local.display_name, "top");
  EXPECT_TRUE(local.hold_on_exit);
  EXPECT_FALSE(local.hold_on_exit_explicit.has_value());
  EXPECT_EQ(r.risk, ExternalLaunchRisk::High);
  EXPECT_FALSE(r.target_host_for_trust.has_value());
  EXPECT_EQ(r.risk_reasons,
            (std::vector<std::string>{"External quarrin://exec link requested local process execution"}));
  EXPECT_FALSE(std::get<LocalCommandLaunchSpec>(parse("quarrin://exec?executable=top&hold=NO").payload).hold_on_exit);
  EXPECT_EQ(error_text([] { parse("quarrin://exec?cmd=-rf"); }),
            ExternalLaunchError::unsafe_parameter("executable", "Leading '-' is blocked").what());
  EXPECT_EQ(error_text([] { parse("quarrin://exec?cmd=%20"); }),
            ExternalLaunchError::malformed_url("Missing 'cmd' or 'executable' parameter in quarrin://exec").what());
  // An escaped action name is the same action, and still a local command.
  EXPECT_TRUE(std::holds_alternative<LocalCommandLaunchSpec>(parse("quarrin://%65xec?cmd=/bin/true").payload));
  EXPECT_TRUE(
      std::holds_alternative<LocalCommandLaunchSpec>(parse("putty://-url%20quarrin://exec%3Fcmd%3D/bin/true").payload));
}

TEST(LaunchCommandWords, PlainCommandsOnly) {
  using Words = std::optional<std::vector<std::string>>;
  EXPECT_EQ(P::tokenize_simple_command_if_safe("ssh user@host -p 22"), (Words{{"ssh", "user@host", "-p", "22"}}));
  EXPECT_EQ(P::tokenize_simple_command_if_safe("ls 'a b' \"c\" '' ~/x"), (Words{{"ls", "a b", "c", "~/x"}}));
  for (std::string_view bad :
       {"echo $HOME", "a; b", "a\nb", "ls 'x", "ls ~root", "ls a~b", "ls ~/a~", "   ", "ls '*'", "a|b"})
    EXPECT_EQ(P::tokenize_simple_command_if_safe(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace quarrin::app

namespace quarrin::app {
namespace {

TEST(LaunchScriptCommand, DirectAndShellForms) {
  auto local = [](const ExternalLaunchRequest& r) { return std::get<LocalCommandLaunchSpec>(r.payload); };
  auto parse_script = [](std::string_view text) {
    return ExternalLaunchParser::parse_script_command(text, true, "/bin/bash", "/home/u");
  };
  struct Case {
    std::string text;
    std::string executable;
    std::vector<std::string> arguments;
    std::string display;
  };
  const Case cases[] = {
      {"ssh bob@srv1", "/usr/bin/ssh", {"bob@srv1"}, "ssh (bob@srv1)"},
      {"SSH bob@srv1", "/usr/bin/ssh", {"bob@srv1"}, "ssh (bob@srv1)"},
      {"/opt/x/ssh -p 2222 srv1", "/opt/x/ssh", {"-p", "2222", "srv1"}, "ssh (srv1)"},
      {"~/bin/sftp h", "/home/u/bin/sftp", {"h"}, "sftp (h)"},
      {"ssh", "/usr/bin/ssh", {}, "ssh (ssh)"},
      {"ls /tmp", "/bin/bash", {"-c", "ls /tmp"}, "D-Bus Script Command"},
      {"\n ssh a | tee x \n", "/bin/bash", {"-c", "ssh a | tee x"}, "D-Bus Script Command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_script(c.text);
    EXPECT_EQ(local(r).executable, c.executable);
    EXPECT_EQ(local(r).arguments, c.arguments);
    EXPECT_EQ(local(r).display_name, c.display);
    EXPECT_EQ(local(r).badge_label, "D-Bus Script");
    EXPECT_EQ(r.risk, ExternalLaunchRisk::High);
    EXPECT_EQ(r.origin, ExternalLaunchOrigin::DBusScript);
    EXPECT_EQ(r.raw_summary, local(r).display_command);
  }
  EXPECT_EQ(target_display_string(parse_script("ls /tmp")), "/bin/bash -c 'ls /tmp'");
  EXPECT_EQ(error_text([&] { parse_script(std::string("ls\0x", 4)); }),
            ExternalLaunchError::unsafe_parameter("script", "Contains NUL byte").what());
  EXPECT_EQ(error_text([&] { parse_script(" \n"); }),
            ExternalLaunchError::malformed_url("D-Bus script command is empty").what());
  EXPECT_NE(error_text([&] { parse_script("ls\nrm -rf x"); }).find("'script'"), std::string::npos);
}

}  // namespace
}  // namespace quarrin::app
