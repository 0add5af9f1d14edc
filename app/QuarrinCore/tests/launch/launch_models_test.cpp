// The application's launch models without a display: spec readers and display texts, the text
// utilities and redaction, target checks, risk rules, the launch policy's trust decision, and the
// contract with the launcher (what it writes reads back into the same target).
#include <gtest/gtest.h>

#include "quarrin/app/launch_input/launch_checks.hpp"
#include "quarrin/app/launch/launch_policy.hpp"
#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/app/launch_input/launch_url_parser.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/launch/parse.hpp"
#include "launch_reads.hpp"

namespace quarrin::app {
namespace {

namespace P = ExternalLaunchParser;

JsonValue j(std::string_view text) { return json::parse_strict(text); }

using launch_reads::error_text;

// ---- specs ---------------------------------------------------------------------------------------

TEST(LaunchSpecs, SshReaderFollowsKeysNullsAndTypes) {
  struct Case {
    std::string json;
    std::string display;  // expected display name, or "!" + part of the error
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {R"({"host":"h1","display_name":" \n "})", "h1", "h1", 22},
      {R"({"hostname":"h1","display_name":"  box \t"})", "box", "h1", 22},
      {R"({"hostname":"::1","username":"root","port":222})", "root@::1:222", "::1", 222},
      {R"({"hostname":"a","host":"b"})", "a", "a", 22},
      {R"({"hostname":null,"host":"b","port":null})", "b", "b", 22},
      {R"({"hostname":5,"host":"b"})", "!invalid type", "", 0},  // a bad first key fails
      {R"({"port":22})", "!missing field `host`", "", 0},
      {R"({"hostname":"h","port":"22"})", "!invalid type", "", 0},
      {R"({"hostname":"h","port":65536})", "!invalid value", "", 0},
      {R"({"hostname":"h","port":-1})", "!invalid value", "", 0},
      {R"({"hostname":"h","proxy_type":"SOCKS5"})", "!unknown variant", "", 0},
      {R"([1])", "!invalid type", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.display.starts_with('!')) {
      EXPECT_NE(error_text([&] { read_ssh_launch_spec(j(c.json)); }).find(c.display.substr(1)), std::string::npos)
          << error_text([&] { read_ssh_launch_spec(j(c.json)); });
      continue;
    }
    const auto spec = read_ssh_launch_spec(j(c.json));
    EXPECT_EQ(spec.display_name, c.display);
    EXPECT_EQ(spec.hostname, c.host);
    EXPECT_EQ(spec.port, c.port);
  }
  const auto spec = read_ssh_launch_spec(
      j(R"({"host":"h","private_key_path":"/a","key_path":"/b","open_sftp_panel":null,"openSftpPanel":true,
            "password":"pw","extra":[1,2]})"));
  EXPECT_EQ(spec.private_key_path, "/a");
  EXPECT_TRUE(spec.open_sftp_panel);
  EXPECT_EQ(spec.proxy_type, ProxyType::None);
  EXPECT_EQ(read_ssh_launch_spec(j(R"({"host":"h","key_path":"/b"})")).private_key_path, "/b");
  EXPECT_EQ(read_ssh_launch_spec(j(R"({"host":"h","privateKeyPath":"/c","key_path":"/b"})")).private_key_path, "/c");

  // Written back: the secret in clear, absent optionals left out; reading that gives the spec.
  const JsonValue written = write_launch_spec(spec);
  EXPECT_EQ(written["password"], "pw");
  EXPECT_FALSE(written.contains("jump_spec"));
  EXPECT_EQ(read_ssh_launch_spec(written), spec);
  auto other = spec;
  other.password = SecretString("pw2");
  EXPECT_NE(other, spec);
}

TEST(LaunchSpecs, RdpBrisleAndLocalCommandReaders) {
  const auto rdp = read_rdp_launch_spec(j(R"({"host":"win1","user":"bob"})"));
  EXPECT_EQ(rdp.port, 3389);
  EXPECT_EQ(rdp.display_name, "bob@win1");
  EXPECT_EQ(rdp.rdp_config, RdpConfig{});
  EXPECT_EQ(write_launch_spec(rdp)["rdp_config"]["width"], 1440);
  EXPECT_EQ(read_rdp_launch_spec(write_launch_spec(rdp)), rdp);

  struct Peer {
    std::string json, display;
  };
  for (const auto& c :
       std::vector<Peer>{{R"({"target_kind":"ephemeral_code","ephemeral_code":"abcd efgh"})", "Brisle ABCD-EFGH"},
                         {R"({"target_kind":"ephemeral_code"})", "Brisle Quick Connect"},
                         {R"({"target_kind":"direct_addr"})", "Brisle Direct"},
                         {R"({"target_kind":"direct_addr","direct_addr":"10.0.0.2:7"})", "Brisle 10.0.0.2:7"},
                         {R"({"device_id":"123456789"})", "Brisle 123 456 789"}}) {
    EXPECT_EQ(read_brisle_launch_spec(j(c.json)).display_name, c.display) << c.json;
  }
  const auto only_name = read_brisle_launch_spec(j(R"({"display_name":"x"})"));
  EXPECT_EQ(only_name.target_kind, BrisleTargetKind::DeviceId);
  EXPECT_EQ(only_name.preferred_shell, BrisleShellKind::Auto);
  EXPECT_THROW(read_brisle_launch_spec(j(R"({"target_kind":"Device_Id"})")), json::Error);

  // Local commands: "args" and "cwd" as fallbacks, the hold flags, the texts made when blank.
  const auto echo = read_local_command_launch_spec(j(R"({"executable":"/bin/echo","hold_on_exit":false})"));
  EXPECT_TRUE(echo.hold_on_exit);
  EXPECT_FALSE(echo.hold_on_exit_explicit);
  EXPECT_EQ(echo.display_name, "echo");
  EXPECT_EQ(echo.display_command, "/bin/echo");
  const JsonValue written = write_launch_spec(echo);
  EXPECT_EQ(written["arguments"], JsonValue::array());
  EXPECT_TRUE(written["hold_on_exit"].get<bool>());
  EXPECT_FALSE(written.contains("hold_on_exit_explicit"));
  const auto held = read_local_command_launch_spec(
      j(R"({"executable":"top","args":["-d","1"],"cwd":"/tmp","hold_on_exit_explicit":false,"display_command":" "})"));
  EXPECT_FALSE(held.hold_on_exit);
  EXPECT_EQ(held.hold_on_exit_explicit, false);
  EXPECT_EQ(held.arguments, (std::vector<std::string>{"-d", "1"}));
  EXPECT_EQ(held.working_directory, "/tmp");
  EXPECT_EQ(held.display_command, "top -d 1");
  EXPECT_EQ(read_local_command_launch_spec(j(R"({"executable":"x","arguments":["a"],"args":["b"]})")).arguments,
            std::vector<std::string>{"a"});
  EXPECT_EQ(
      read_local_command_launch_spec(j(R"({"executable":"x","workingDirectory":"/a","cwd":"/b"})")).working_directory,
      "/a");
  EXPECT_NE(error_text([] { read_local_command_launch_spec(j(R"({"executable":null})")); }).find("`executable`"),
            std::string::npos);
  EXPECT_THROW(read_local_command_launch_spec(j(R"({"executable":"x","arguments":[1]})")), json::Error);
}

TEST(LaunchSpecs, CanonicalDisplayCommand) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"/usr/bin/ssh", "-p", "22", "a b"}, "/usr/bin/ssh -p 22 'a b'"},
      {{"x", "name=value,x:y", "50%", "+1"}, "x name=value,x:y 50% +1"},
      {{"x", "it's", "~/x", "a$b", "caf\u00e9"}, "x 'it'\\''s' '~/x' 'a$b' 'caf\u00e9'"},
      {{"", ""}, "'' ''"},
      {{""}, "''"},
  };
  for (const auto& [words, want] : cases) {
    EXPECT_EQ(canonical_display_command(words[0], std::span(words).subspan(1)), want);
  }
}

// ---- request display -------------------------------------------------------------------------------

TEST(LaunchRequest, LabelsAndTargets) {
  EphemeralSshLaunchSpec ssh{.hostname = "fe80::1", .port = 22, .username = "ops"};
  EphemeralRdpLaunchSpec rdp{.hostname = "win1", .port = 3389, .username = "bob", .domain = ""};
  rdp.rdp_config.domain = "CORP";
  rdp.rdp_config.gateway_hostname = " gw.corp ";
  rdp.rdp_config.gateway_port = 443;
  EphemeralBrisleLaunchSpec peer{.display_name = "name", .target_kind = BrisleTargetKind::EphemeralCode};
  peer.preferred_shell = BrisleShellKind::Pwsh;
  LocalCommandLaunchSpec local{.executable = "rm", .arguments = {"-rf", "/"}};
  struct Case {
    ExternalLaunchPayload payload;
    std::string label, target;
  };
  auto sftp = ssh;
  sftp.open_sftp_panel = true;
  sftp.hostname = "[fe80::1]";
  sftp.username.clear();
  auto rdp_no_user = rdp;
  rdp_no_user.username.clear();
  rdp_no_user.rdp_config.gateway_usage_method = 4;
  auto rdp_port = rdp;
  rdp_port.rdp_config.gateway_port = 8443;
  const Case cases[] = {
      {ssh, "SSH", "ops@[fe80::1]:22"},
      {sftp, "SFTP", "[fe80::1]:22"},
      {rdp, "RDP", "CORP\\bob@win1:3389 (via gw.corp)"},
      {rdp_port, "RDP", "CORP\\bob@win1:3389 (via gw.corp:8443)"},
      {rdp_no_user, "RDP", "win1:3389"},
      {peer, "Brisle", "name (pwsh)"},
      {local, "Local Command", "rm -rf /"},
      {JumpServerPendingPayload{.endpoint = "https://jms", .token = SecretString("t"), .protocol_hint = "rdp"},
       "JumpServer", "https://jms (RDP)"},
  };
  for (const auto& c : cases) {
    ExternalLaunchRequest r;
    r.payload = c.payload;
    EXPECT_EQ(protocol_label(r), c.label);
    EXPECT_EQ(target_display_string(r), c.target);
  }
  ExternalLaunchRequest r;
  r.payload = local;
  EXPECT_EQ(protocol_label(r, UiLanguage::SimplifiedChinese), "本地命令");
  EXPECT_LT(ExternalLaunchRisk::High, ExternalLaunchRisk::Blocked);
  EXPECT_EQ(raw_value(ExternalLaunchOrigin::CliSocket), "cli_socket");
  EXPECT_EQ(origin_from_raw("bridge_stub"), ExternalLaunchOrigin::BridgeStub);
  EXPECT_FALSE(origin_from_raw("Bridge_Stub"));
}

// The request's own JSON form, over requests as the parsers build them: one of each payload kind,
// with the caller, the trust host and the reasons set.
TEST(LaunchRequest, JsonFormReadsBackWhatItWrites) {
  const char* links[] = {
      "ssh://ops@[fe80::1%25eth0]:2222?key=~/.ssh/id",
      "quarrin://rdp?host=example.net&user=CORP%5Cbob&gateway=gw.example.net:8443",
      "brisle://connect/123456789?mode=terminal&passcode=x",
      "quarrin://exec?cmd=/usr/bin/top&arg=-d&arg=2&hold=no",
      R"(jms://{"endpoint":"https://jms.example/","token":{"value":"t0k","id":"1"},"protocol":"rdp"})",
  };
  for (const char* link : links) {
    SCOPED_TRACE(link);
    ExternalLaunchRequest request = P::parse_url(link, ExternalLaunchOrigin::BridgeStub, false);
    request.caller_name = "/usr/bin/bastion";
    request.caller_pid = 4242;
    request.target_host_for_trust = "example.net";
    request.risk_reasons.push_back("second reason");
    const JsonValue written = write_launch_request(request);
    EXPECT_EQ(read_launch_request(written), request);
    EXPECT_EQ(write_launch_request(read_launch_request(json::parse_strict(json::dump(written)))), written);
  }
  // The time keeps every digit, in UTC.
  ExternalLaunchRequest r = P::parse_url("ssh://h", ExternalLaunchOrigin::UrlScheme, false);
  r.created_at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1798651547123456789LL));
  EXPECT_EQ(write_launch_request(r)["created_at"], "2026-12-30T17:25:47.123456789Z");
  JsonValue offset = write_launch_request(r);
  offset["created_at"] = "2026-12-31T01:25:47.123456789+08:00";
  EXPECT_EQ(read_launch_request(offset).created_at, r.created_at);

  // What may be missing: a fresh id, the time of reading, no reasons, not a JumpServer link.
  const auto before = std::chrono::system_clock::now();
  const ExternalLaunchRequest bare = read_launch_request(j(R"({"origin":"cli_socket","raw_summary":"s","risk":"high",
      "payload":{"type":"local_command","spec":{"executable":"/bin/ls"}},"extra":1})"));
  EXPECT_NE(bare.id, r.id);
  EXPECT_GE(bare.created_at, before);
  EXPECT_TRUE(bare.risk_reasons.empty());
  EXPECT_FALSE(bare.is_jump_server_origin);
  EXPECT_EQ(bare.risk, ExternalLaunchRisk::High);

  // Other spellings of a type read, and are written in the first one.
  JsonValue peer =
      write_launch_payload(P::parse_url("brisle://connect/123456789", ExternalLaunchOrigin::UrlScheme, false).payload);
  for (const char* type : {"brisle_pty", "brislePty"}) {
    peer["type"] = type;
    EXPECT_EQ(write_launch_payload(read_launch_payload(peer))["type"], "brisle");
  }
  const JsonValue request = write_launch_request(r);
  const auto broken = [&](const std::function<void(JsonValue&)>& change) {
    JsonValue v = request;
    change(v);
    return error_text([&] { (void)read_launch_request(v); });
  };
  EXPECT_EQ(broken([](JsonValue& v) { v["payload"]["type"] = "Ssh"; }), "Unknown ExternalLaunchPayload type 'Ssh'");
  EXPECT_EQ(broken([](JsonValue& v) { v.erase("raw_summary"); }), "missing field `raw_summary`");
  EXPECT_EQ(broken([](JsonValue& v) { v["payload"].erase("spec"); }), "missing field `spec`");
  EXPECT_NE(broken([](JsonValue& v) { v["origin"] = "apple_scripts"; }), "(none)");
  EXPECT_NE(broken([](JsonValue& v) { v["risk"] = "LOW"; }), "(none)");
  EXPECT_NE(broken([](JsonValue& v) { v["caller_pid"] = "12"; }), "(none)");
  EXPECT_NE(broken([](JsonValue& v) { v["created_at"] = "yesterday"; }), "(none)");
  EXPECT_NE(broken([](JsonValue& v) { v["id"] = "not-a-uuid"; }), "(none)");
}

// ---- text utilities --------------------------------------------------------------------------------

TEST(LaunchText, PortsPercentHostsAndControlCharacters) {
  EXPECT_EQ(error_text([] { P::validate_port(0); }),
            "Invalid target port in external launch request: 0 (must be 1...65535)");
  EXPECT_EQ(error_text([] { P::validate_port(65536); }),
            "Invalid target port in external launch request: 65536 (must be 1...65535)");
  EXPECT_EQ(P::validate_port(65535), 65535);
  EXPECT_EQ(P::percent_decode("a%2Fb"), "a/b");
  EXPECT_EQ(P::percent_decode("a+b"), "a+b");
  for (const char* bad : {"100%", "a%FFb", "%4"}) {
    EXPECT_EQ(error_text([&] { P::percent_decode(bad); }), "Malformed external launch URL: Invalid percent-encoding");
  }

  using H = P::HostAndPort;
  const std::vector<std::pair<std::string, H>> good{
      {"  example.net:2222 \n", {"example.net", 2222}},
      {"example.net:", {"example.net", {}}},
      {"fe80::1", {"fe80::1", {}}},
      {"[fe80::1]:22", {"fe80::1", 22}},
      {"[fe80::1]", {"fe80::1", {}}},
      {"", {"", {}}},
  };
  for (const auto& [text, want] : good) EXPECT_EQ(P::split_host_and_optional_port(text), want) << text;
  const std::vector<std::pair<std::string, std::string>> bad{
      {"[fe80::1]x", "Malformed external launch URL: Unexpected characters after IPv6 address"},
      {"[fe80::1", "Malformed external launch URL: Unclosed IPv6 bracket in '[fe80::1'"},
      {"host:abc", "Invalid target port in external launch request: abc"},
      {"[::1]:", "Invalid target port in external launch request: "},
      {"host:0", "Invalid target port in external launch request: 0 (must be 1...65535)"},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(error_text([&] { P::split_host_and_optional_port(text); }), want);

  EXPECT_EQ(error_text([] { P::ensure_no_control_characters("a\tb", "url"); }),
            "Blocked unsafe parameter 'url': Contains forbidden control character (U+0009)");
  EXPECT_EQ(error_text([] { P::ensure_no_control_characters("a\u202Eb", "path"); }),
            "Blocked unsafe parameter 'path': Contains forbidden Unicode bidirectional override character (U+202E)");
  EXPECT_EQ(error_text([] { P::ensure_no_control_characters("a\u200E\u2028b", "x"); }), "(none)");
}

TEST(LaunchText, RedactSensitiveUrl) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ssh://alice:s3cret@db1:2222/x", "ssh://alice:***@db1:2222/x"},
      {"ssh://alice:pw;fingerprint=SHA256:abc@db1", "ssh://alice:***;fingerprint=SHA256:abc@db1"},
      {"ssh://alice;fingerprint=a:b@db1", "ssh://alice;fingerprint=a:***@db1"},
      {"ssh://db1/path@x?y=1", "ssh://db1/path@x?y=1"},
      {"  JmS://payload  ", "jms://<redacted>"},
      {"brisle://connect/123456789?x=1", "brisle://connect/123456789?x=1"},
      {"brisle://connect/ABCD-EFGH?x=1", "brisle://connect/***?x=1"},
      {"quarrin://brisle/ssh?x=1", "quarrin://brisle/ssh?x=1"},
      {"quarrin://brisle/abcd1234", "quarrin://brisle/***"},
      {"rdp://h?password=x&user=bob", "rdp://h?password=***&user=bob"},
      {"ms-rd:full address=s:h&gatewayaccesstoken=tok", "ms-rd:full address=s:h&gatewayaccesstoken=***"},
      {"tool --token abc", "tool --token abc"},
      {"tool token=abc;next", "tool token=***;next"},
      {" \n ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(P::redact_sensitive_url(in), want) << in;
}

// ---- target checks ---------------------------------------------------------------------------------

TEST(LaunchChecks, HostsUsersPathsAndNodes) {
  const std::string long_host(255, 'a');
  const std::vector<std::pair<std::string, std::string>> hosts{
      {" db1.corp \n", "=db1.corp"},
      {"[fe80::1%en0]", "=fe80::1%en0"},
      {long_host, "=" + long_host},
      {long_host + "a", "Hostname exceeds 255 bytes"},
      {"...", "Leading or all-dot hostname is invalid"},
      {".a", "Leading or all-dot hostname is invalid"},
      {"caf\u00e9", "Hostname contains invalid or non-ASCII characters"},
      {"a%b", "Hostname contains invalid or non-ASCII characters"},
      {"fe80::1%", "Invalid IPv6 zone identifier"},
      {"[%en0]", "Empty IPv6 literal"},
      {"[fe80::1", "Malformed IPv6 brackets in hostname"},
      {"[]", "Malformed IPv6 brackets in hostname"},
      {"[-1::]", "Invalid bracketed IPv6 literal"},
      {"-oProxyCommand=x", "Leading '-' in hostname is blocked (CVE-2023-51385 argument injection defense)"},
      {" ", "Missing target host in external launch request: Target hostname is empty"},
  };
  for (const auto& [host, want] : hosts) {
    if (want.starts_with('=')) {
      EXPECT_EQ(P::validate_hostname(host), want.substr(1));
    } else {
      EXPECT_NE(error_text([&] { P::validate_hostname(host); }).find(want), std::string::npos) << host;
    }
  }
  EXPECT_EQ(error_text([] { P::validate_username("a b"); }),
            "Blocked unsafe parameter 'username': Username contains forbidden shell metacharacter or whitespace");
  EXPECT_EQ(error_text([] { P::validate_username("a$b"); }),
            "Blocked unsafe parameter 'username': Username contains forbidden shell metacharacter or whitespace");
  EXPECT_EQ(P::validate_rdp_username(" a b "), "a b");
  EXPECT_EQ(P::validate_username(" \t"), "");

  EXPECT_FALSE(P::validate_jump_spec(" NONE "));
  EXPECT_EQ(P::validate_jump_spec(" u@j1:2200,[::1] "), "u@j1:2200,[::1]");
  for (const char* bad : {"a,,b", "a,", "a,-b", "a:70000"})
    EXPECT_THROW(P::validate_jump_spec(bad), ExternalLaunchError);

  EXPECT_EQ(P::validate_sorvane_node_id(std::string(64, 'n')), std::string(64, 'n'));
  EXPECT_EQ(error_text([] { P::validate_sorvane_node_id(std::string(65, 'n')); }),
            "Blocked unsafe parameter 'hub': Sorvane node ID must be 1...64 ASCII characters");
  EXPECT_EQ(error_text([] { P::validate_sorvane_node_id("a.b"); }),
            "Blocked unsafe parameter 'hub': Sorvane node ID must match [A-Za-z0-9_-]{1,64}");
  EXPECT_EQ(P::parse_allowlisted_shell(std::string("PWSH")), BrisleShellKind::Pwsh);
  EXPECT_EQ(error_text([] { P::parse_allowlisted_shell(std::string("Tcsh")); }),
            "Blocked unsafe parameter 'shell': Unsupported shell 'Tcsh' (allowed: auto, pwsh, powershell, cmd, wsl, "
            "zsh, bash, fish, sh)");

  const std::vector<std::tuple<std::string, std::optional<std::string>, P::WindowsUser>> users{
      {"CORP\\bob", std::nullopt, {"bob", "CORP"}},
      {"bob@corp.example", std::nullopt, {"bob", "corp.example"}},
      {"@corp", std::nullopt, {"@corp", std::nullopt}},
      {"bob@", std::nullopt, {"bob", std::nullopt}},
      {"CORP\\bob", std::string(" OTHER "), {"bob", "OTHER"}},
  };
  for (const auto& [raw, domain, want] : users) EXPECT_EQ(P::normalize_windows_username_and_domain(raw, domain), want);

  EXPECT_EQ(P::redact_blind_code_in_display_name("Peer abcd efgh and ABCD-EFGH", SecretString("abcdefgh")),
            "Peer *** and ***");
  EXPECT_EQ(P::redact_blind_code_in_display_name("Peer", SecretString("short")), "Peer");
}

TEST(LaunchChecks, RdpSpecIsNormalisedBeforeItIsChecked) {
  EphemeralRdpLaunchSpec spec{.hostname = " [::1] ", .port = 3389, .username = " CORP\\bob "};
  spec.rdp_config.ignore_cert = true;
  spec.rdp_config.shared_folder_path = "/home";
  spec.rdp_config.trusted_cert_sha256 = "ab";
  spec.rdp_config.gateway_hostname = "gw";
  spec.rdp_config.gateway_port = 443;
  spec.rdp_config.gateway_usage_method = 4;
  P::validate_rdp_spec(spec);
  EXPECT_FALSE(spec.rdp_config.ignore_cert);
  EXPECT_FALSE(spec.rdp_config.shared_folder_path || spec.rdp_config.trusted_cert_sha256);
  EXPECT_FALSE(spec.rdp_config.gateway_hostname || spec.rdp_config.gateway_port);
  EXPECT_EQ(spec.hostname, "::1");
  EXPECT_EQ(spec.username, "CORP\\bob");
  spec.domain = "-x";
  EXPECT_EQ(error_text([&] { P::validate_rdp_spec(spec); }),
            "Blocked unsafe parameter 'domain': Leading '-' in domain is blocked");
}

// ---- risk --------------------------------------------------------------------------------------------

TEST(LaunchRisk, SshAndRdpRulesAndNetworkBadges) {
  EphemeralSshLaunchSpec ssh{.hostname = "h", .port = 22, .username = "u"};
  EXPECT_EQ(P::evaluate_ssh_risk(ssh, false).risk, ExternalLaunchRisk::Low);
  ssh.jump_spec = " None ";
  EXPECT_TRUE(P::evaluate_ssh_risk(ssh, false).reasons.empty());
  ssh.private_key_path = "~/.ssh/id";
  ssh.proxy_type = ProxyType::Socks5;
  const auto medium = P::evaluate_ssh_risk(ssh, true);
  EXPECT_EQ(medium.risk, ExternalLaunchRisk::Medium);
  EXPECT_EQ(medium.reasons, (std::vector<std::string>{"Specifies a local private key path (~/.ssh/id)",
                                                      "Routes through custom proxy (socks5)"}));

  EphemeralRdpLaunchSpec rdp{.hostname = "w", .port = 3389, .password = SecretString("x")};
  rdp.rdp_config.ignore_cert = true;
  rdp.rdp_config.gateway_hostname = "gw";
  rdp.rdp_config.gateway_usage_method = 0;
  const auto high = P::evaluate_rdp_risk(rdp, false);
  EXPECT_EQ(high.risk, ExternalLaunchRisk::High);
  EXPECT_EQ(high.reasons,
            (std::vector<std::string>{"Disables TLS certificate verification", "Contains inline RDP password"}));
  rdp.rdp_config.gateway_usage_method = 2;
  EXPECT_EQ(P::evaluate_rdp_risk(rdp, false).reasons.back(), "Routes through RD Gateway (gw)");

  EXPECT_FALSE(P::is_loopback_host("LOCALHOST"));
  EXPECT_EQ(P::resolve_network_badge("LOCALHOST", 2222, 22, std::nullopt), "Bastion :2222");
  EXPECT_EQ(P::resolve_network_badge("127.0.0.1", 22, 22, "CLI"), "CLI");
  for (const char* cgnat : {"100.64.0.1", "100.127.255.254", "x.ts.net"})
    EXPECT_TRUE(P::is_tailscale_or_cgnat_host(cgnat));
  for (const char* other : {"100.63.255.255", "100.128.0.1", "1.2.3.4.5", "a.b.c.d"})
    EXPECT_FALSE(P::is_tailscale_or_cgnat_host(other));

  using Q = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(P::resolve_proxy_from_query(Q{{"proxy", "tovan"}}, false),
            (P::ProxyChoice{ProxyType::Tovan, "127.0.0.1:18080", false}));
  EXPECT_EQ(P::resolve_proxy_from_query(Q{{"proxy", "tovan"}, {"proxy_addr", "10.0.0.1:1"}}, false).custom, true);
  EXPECT_EQ(P::resolve_proxy_from_query(Q{{"proxy_type", "SOCKS"}, {"proxy", "http"}}, false).type, ProxyType::Http);
  EXPECT_EQ(P::resolve_proxy_from_query(Q{{"proxy_type", "SOCKS"}}, false).type, ProxyType::Socks5);
  EXPECT_EQ(error_text([] {
              P::resolve_proxy_from_query(Q{{"proxy", "ftp"}}, false);
            }),
            "Blocked unsafe parameter 'proxy': Unsupported proxy type 'ftp'");
}

// ---- the launch policy ---------------------------------------------------------------------------------

TEST(LaunchPolicy, StoredSettingsAndTrustedEntries) {
  auto defaults = std::make_shared<InMemorySettings>();
  defaults->set_data(ExternalLaunchPolicyStore::kStorageKey, R"({"enable_command_script_files":true,"x":1})");
  {
    ExternalLaunchPolicyStore store(defaults);
    EXPECT_TRUE(store.settings().enable_command_script_files);
    EXPECT_TRUE(store.settings().hold_local_command_on_exit);  // missing: its default
  }
  defaults->set_data(ExternalLaunchPolicyStore::kStorageKey, R"({"enable_command_script_files":"true"})");
  ExternalLaunchPolicyStore store(defaults);
  EXPECT_EQ(store.settings(), ExternalLaunchSettings{});  // one value of the wrong kind: all defaults
  const auto writes = defaults->writes();
  store.set_settings(ExternalLaunchSettings{});
  EXPECT_EQ(defaults->writes(), writes) << "an equal assignment writes nothing";

  for (const char* refused :
       {"*", "*.", "*.corp", "*.10.0.0.1", "*.fe80::1", "*.co.uk", "com", ".corp.example", "a*.b.c"}) {
    EXPECT_FALSE(store.add_trusted_domain(refused)) << refused;
  }
  EXPECT_EQ(store.add_trusted_domain("  DB1.Corp.Example. "), "db1.corp.example");
  EXPECT_EQ(store.add_trusted_domain("[FE80::1]"), "fe80::1");
  EXPECT_EQ(store.add_trusted_domain("*.Lab.Example"), "*.lab.example");
  EXPECT_EQ(store.add_trusted_domain("db1.corp.example"), "db1.corp.example");
  EXPECT_EQ(store.settings().trusted_domains.size(), 3u);
  // Stored at once, and read back by the next store.
  EXPECT_EQ(ExternalLaunchPolicyStore(defaults).settings().trusted_domains, store.settings().trusted_domains);
  store.remove_trusted_domain("DB1.CORP.EXAMPLE.");
  EXPECT_EQ(store.settings().trusted_domains, (std::vector<std::string>{"fe80::1", "*.lab.example"}));
}

TEST(LaunchPolicy, TrustDecision) {
  auto defaults = std::make_shared<InMemorySettings>();
  ExternalLaunchPolicyStore store(defaults);
  store.add_trusted_domain("*.lab.example");
  store.add_trusted_domain("10.0.0.9");

  auto request = [](ExternalLaunchPayload payload, ExternalLaunchRisk risk, ExternalLaunchOrigin origin) {
    ExternalLaunchRequest r;
    r.payload = std::move(payload);
    r.risk = risk;
    r.origin = origin;
    return r;
  };
  using R = ExternalLaunchRisk;
  using O = ExternalLaunchOrigin;
  EphemeralSshLaunchSpec untrusted_host{.hostname = "db.elsewhere", .port = 22};
  EphemeralSshLaunchSpec lab{.hostname = "db.lab.example", .port = 22};
  auto with = [](EphemeralSshLaunchSpec s, auto change) {
    change(s);
    return s;
  };
  EphemeralRdpLaunchSpec rdp{.hostname = "w.lab.example", .port = 3389};
  rdp.rdp_config.gateway_hostname = "gw.elsewhere";
  EphemeralBrisleLaunchSpec by_code{.target_kind = BrisleTargetKind::EphemeralCode};
  struct Case {
    std::string label;
    ExternalLaunchRequest request;
    bool trusted;
  };
  const Case cases[] = {
      {"low from the launcher, any host", request(untrusted_host, R::Low, O::CliSocket), true},
      {"medium from the launcher needs an entry", request(untrusted_host, R::Medium, O::CliSocket), false},
      {"low from a URL needs an entry", request(untrusted_host, R::Low, O::UrlScheme), false},
      {"a suffix entry", request(lab, R::Medium, O::UrlScheme), true},
      {"never the suffix itself", request(with(lab, [](auto& s) { s.hostname = "lab.example"; }), R::Low, O::UrlScheme),
       false},
      {"exact IP", request(with(lab, [](auto& s) { s.hostname = "10.0.0.9"; }), R::Low, O::UrlScheme), true},
      {"key path", request(with(lab, [](auto& s) { s.private_key_path = "/k"; }), R::Low, O::CliSocket), false},
      {"custom proxy", request(with(lab, [](auto& s) { s.proxy_type = ProxyType::Socks5; }), R::Low, O::CliSocket),
       false},
      {"own proxy at its address",
       request(with(lab,
                    [](auto& s) {
                      s.proxy_type = ProxyType::Tovan;
                      s.proxy_addr = "127.0.0.1:18080";
                    }),
               R::Low, O::CliSocket),
       true},
      {"own proxy elsewhere",
       request(with(lab,
                    [](auto& s) {
                      s.proxy_type = ProxyType::Tovan;
                      s.proxy_addr = "10.0.0.1:1";
                    }),
               R::Low, O::CliSocket),
       false},
      {"jump ending in a comma",
       request(with(lab, [](auto& s) { s.jump_spec = "j.lab.example,"; }), R::Medium, O::UrlScheme), false},
      {"jump hop with '-'",
       request(with(lab, [](auto& s) { s.jump_spec = "-j.lab.example"; }), R::Medium, O::UrlScheme), false},
      {"trusted jump", request(with(lab, [](auto& s) { s.jump_spec = "u@j.lab.example:22"; }), R::Medium, O::UrlScheme),
       true},
      {"jump NONE", request(with(lab, [](auto& s) { s.jump_spec = "NONE"; }), R::Medium, O::UrlScheme), true},
      {"high risk", request(lab, R::High, O::CliSocket), false},
      {"rdp gateway not trusted", request(rdp, R::Medium, O::UrlScheme), false},
      {"peer by one-time code", request(by_code, R::Low, O::CliSocket), false},
      {"local command", request(LocalCommandLaunchSpec{.executable = "ls"}, R::Low, O::CliSocket), false},
  };
  for (const auto& c : cases) EXPECT_EQ(store.is_trusted(c.request), c.trusted) << c.label;
  auto gateway_off = rdp;
  gateway_off.rdp_config.gateway_usage_method = 4;
  EXPECT_TRUE(store.is_trusted(request(gateway_off, R::Medium, O::UrlScheme)));
  auto trust_target = request(lab, R::Medium, O::UrlScheme);
  trust_target.target_host_for_trust = "other.elsewhere";
  EXPECT_FALSE(store.is_trusted(trust_target));
}

// ---- the contract with the launcher ----------------------------------------------------------------

std::optional<std::string> plain(const std::optional<SecretString>& s) {
  return s ? std::optional<std::string>(s->view()) : std::nullopt;
}

// Every "ssh" and "local_command" object the launcher writes for these command lines reads, with
// the application's own readers, into the same target.
TEST(LaunchContract, LauncherObjectsReadIntoTheSameTarget) {
  struct Line {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> dialect;
  };
  const Line corpus[] = {
      {"quarrin", {"ssh", "-p", "2222", "ops@db1"}, std::nullopt},
      {"quarrin", {"ssh", "-i", "/k/id", "-J", "j@bastion:22", "deploy@10.0.0.5"}, std::nullopt},
      {"quarrin", {"sftp", "ops@db2:/var/log"}, std::nullopt},
      {"quarrin", {"ssh", "-o", "ProxyJump=none", "-l", "root", "h.example"}, std::nullopt},
      {"quarrin", {"open", "ssh://alice:pw@db1:2200"}, std::nullopt},
      {"quarrin", {"exec", "--hold", "--cwd", "/tmp", "--", "htop", "-d", "5"}, std::nullopt},
      {"quarrin", {"exec", "--", "rm", "-rf", "/"}, std::nullopt},
      {"ssh", {"-p", "2022", "-l", "svc", "host1"}, std::nullopt},
      {"quarrin", {"-ssh", "-P", "2200", "-l", "bob", "-pw", "s3cret", "putty-host"}, std::string("putty")},
      {"putty", {"-ssh", "bob@putty-host", "-P", "23"}, std::nullopt},
      {"SecureCRT", {"/SSH2", "/L", "carol", "/P", "2201", "crt-host"}, std::nullopt},
      {"SecureCRT", {"/SSH2", "/L", "carol", "/PASSWORD", "pw", "/i", "/k/id_rsa", "crt2"}, std::nullopt},
  };
  for (const auto& line : corpus) {
    std::string label = line.program;
    for (const auto& a : line.args) label += " " + a;
    SCOPED_TRACE(label);
    launch::LaunchSocketWireRequest wire;
    try {
      wire = launch::parse_cli_invocation_with_dialect(line.program, line.args, "/home/u", std::nullopt, line.dialect,
                                                       launch::CommandLineTrust::UserTyped);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the launcher refused it: " << e.what();
      continue;
    }
    const JsonValue written = json::parse_strict(launch::to_compact_json(wire).view());
    ASSERT_TRUE(written.contains("ssh") || written.contains("local_command")) << written.dump();
    if (wire.ssh) {
      const auto& w = *wire.ssh;
      const auto spec = read_ssh_launch_spec(written["ssh"]);
      EXPECT_EQ(spec.hostname, w.hostname.view());
      EXPECT_EQ(spec.port, w.port);
      EXPECT_EQ(spec.username, w.username.view());
      EXPECT_EQ(plain(spec.password), plain(w.password));
      EXPECT_EQ(spec.private_key_path, plain(w.private_key_path));
      EXPECT_EQ(spec.jump_spec, plain(w.jump_spec));
      EXPECT_EQ(wire_name(spec.proxy_type), w.proxy_type.view());
      EXPECT_EQ(spec.open_sftp_panel, w.open_sftp_panel);
      EXPECT_EQ(spec.initial_sftp_path.has_value(), w.initial_sftp_path.has_value());
      EXPECT_EQ(spec.display_name.empty(), false);
      if (!w.display_name.empty()) {
        EXPECT_EQ(spec.display_name, text::trim(w.display_name.view()));
      }
      // What the launcher writes also passes the application's checks.
      EXPECT_NO_THROW(P::validate_ssh_spec(spec));
    }
    if (wire.local_command) {
      const auto& w = *wire.local_command;
      const auto spec = read_local_command_launch_spec(written["local_command"]);
      EXPECT_EQ(spec.executable, w.executable.view());
      ASSERT_EQ(spec.arguments.size(), w.arguments.size());
      for (std::size_t i = 0; i < w.arguments.size(); ++i) EXPECT_EQ(spec.arguments[i], w.arguments[i].view());
      EXPECT_EQ(spec.working_directory.has_value(), w.working_directory.has_value());
      EXPECT_FALSE(spec.hold_on_exit_explicit) << "the application's own setting decides";
    }
  }
}

}  // namespace
}  // namespace quarrin::app
