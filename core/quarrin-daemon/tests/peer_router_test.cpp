// The peer-desktop methods in process, over a pool of real links to the host double, and peer
// failures as the daemon hands them on.
#include "peer_double.hpp"
#include "lanthe_bridge.hpp"
#include "peer_errors.hpp"
#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/rpc/errors.hpp"
#include "quarrin/daemon/peer.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/lanthe/private_file.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using Json = nlohmann::json;
namespace peer_testing = lanthe::testing;

// Drives the RPC methods through the daemon's own dispatch while the links behind them are real
// ones to the host double. Tests open links with connect() on lanthe_pool and look at them with
// ok(), which works because state->peer_pool wraps that same pool.
class PeerRouter : public RuntimeTest {
 protected:
  // Storage and data directory go into the state first, then the pool, then its wrapper:
  // make_peer_session_pool takes the finished lanthe_pool. The dialer goes to the host double and
  // counts in log, so a test can tell a reused link from a new one.
  void SetUp() override {
    state->data_dir = dir.path();
    state->storage = storage::Storage::open((dir / "quarrin.db").string());
    lanthe_pool = lanthe::LantheSessionPool::create(rt.executor(), lanthe::load_or_create_client_identity(dir.path()),
                                                    peer_testing::direct_dialer(host, log));
    state->peer_pool = make_peer_session_pool(lanthe_pool);
  }
  // The links are closed through the pool while the fixture's members still exist, the host double
  // at their other end among them; the members are destroyed after TearDown returns.
  void TearDown() override { run(state->peer_pool->close_all()); }

  // The target is the same device and passcode whatever the key, so two keys give two links to one
  // machine. The key alone decides whether the pool dials.
  std::shared_ptr<lanthe::PooledLantheSession> connect(const std::string& key) {
    lanthe::UnattendedDeviceTarget target;
    target.device_id = host.device_id;
    target.passcode = SecretString("pass1234");
    lanthe::LantheDialRequest request;
    request.target = std::move(target);
    return run(lanthe_pool->get_or_connect(key, std::move(request)));
  }
  // Runs one method and returns its result. The params are written out and read back by the strict
  // parser, so the method gets parsed JSON as it would from a client; nullopt stands for a request
  // without params. An error marks the test failed and returns a null value, so the test goes on
  // to its next check.
  Json ok(const std::string& method, std::optional<Json> params) {
    if (params) params = json::parse_strict(params->dump());
    auto out = run(dispatch_method(state, method, std::move(params)));
    if (auto* e = std::get_if<protocol::RpcError>(&out)) ADD_FAILURE() << method << ": " << e->message;
    auto* v = std::get_if<json::Value>(&out);
    return v ? *v : Json();
  }

  // Members are destroyed in reverse order: the state with its storage and the pool go before the
  // host double and the directory that holds the database file.
  TempDir dir;
  peer_testing::HostDouble host;
  std::shared_ptr<peer_testing::DialLog> log = std::make_shared<peer_testing::DialLog>();
  std::shared_ptr<lanthe::LantheSessionPool> lanthe_pool;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
};

TEST_F(PeerRouter, PoolListAndDisconnect) {
  EXPECT_EQ(ok("brisle.pool_list", std::nullopt), Json::array());
  const std::string key = "ostrel-builtin::device:" + host.device_id;
  // The second call with this key is served from the pool. The direct key below names the same
  // machine but is another string, so it costs a dial: three calls, two dials.
  connect(key);
  connect(key);
  connect("direct::direct:" + host.addr.to_string());
  EXPECT_EQ(log->dials.load(), 2);

  const Json listed = ok("brisle.pool_list", std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  // The link made first is listed first, so this row is the device key's, and the order check
  // below compares its connect time with the direct link's.
  const Json& first = listed[0];
  EXPECT_EQ(first["pool_key"], key);
  EXPECT_EQ(first["peer_device_id"], host.device_id);
  EXPECT_EQ(first["peer_fingerprint"], host.fingerprint);
  EXPECT_EQ(first["peer_os"], "linux");
  EXPECT_EQ(first["connection_path"], "lan_direct");
  EXPECT_EQ(first["active_streams"], 0);
  EXPECT_TRUE(first["rtt_ms"].is_number());
  // Less or equal, not less: two loopback dials can finish within the same millisecond.
  EXPECT_LE(first["connected_at_ms"].get<std::int64_t>(), listed[1]["connected_at_ms"].get<std::int64_t>());

  // An unknown key is not an error; the count tells the caller that nothing was closed.
  EXPECT_EQ(ok("brisle.pool_disconnect", Json{{"pool_key", "nope"}}), (Json{{"disconnected", 0}}));
  EXPECT_EQ(ok("brisle.pool_disconnect", Json{{"pool_key", key}}), (Json{{"disconnected", 1}}));
  // Dials again after the disconnect, so that the call without params has two links to close, this
  // one and the direct one.
  connect(key);
  EXPECT_EQ(ok("brisle.pool_disconnect", std::nullopt), (Json{{"disconnected", 2}}));
  EXPECT_EQ(ok("brisle.pool_list", std::nullopt), Json::array());
}

TEST_F(PeerRouter, ClearOneHubNodeOrAll) {
  for (const char* id : {"brp2p-0000000000000001", "brp2p-0000000000000002", "brp2p-0000000000000003"}) {
    protocol::BrisleP2pNodeConfig node;
    node.id = id;
    node.name = id;
    node.signal_addr = "127.0.0.1:28416";
    node.relay_addr = "127.0.0.1:28417";
    node.server_pubkey_hex = std::string(64, 'a');
    state->storage->upsert_brisle_p2p_node(node);
  }
  // The id comes padded with blanks and must still match its node: one of the three goes, two
  // stay.
  EXPECT_EQ(ok("brisle.p2p_clear", Json{{"id", " brp2p-0000000000000002 "}}), (Json{{"cleared", true}}));
  EXPECT_EQ(state->storage->list_brisle_p2p_nodes().size(), 2u);
  // Clearing an id that is not stored succeeds as well, so a client may repeat the call. Without
  // params the method clears every node that is left.
  EXPECT_EQ(ok("brisle.p2p_clear", Json{{"id", "unknown"}}), (Json{{"cleared", true}}));
  EXPECT_EQ(ok("brisle.p2p_clear", std::nullopt), (Json{{"cleared", true}}));
  EXPECT_TRUE(state->storage->list_brisle_p2p_nodes().empty());
}

}  // namespace
}  // namespace quarrin::daemon

// ---- peer failures as RPC and SSH errors ------------------------------------------------------

namespace quarrin::daemon {
namespace {

using lanthe::LantheError;
using protocol::TovanErrorCode;
using peer::OsKind;
using peer::TunnelErrorCode;

// The host double is not involved here: the refusal is built by hand. An empty message stands for
// a peer that gave no words of its own, and the guidance then ends without the bracketed remark.
LantheError refused(std::string host, std::uint16_t port, std::string message = "connection refused") {
  return LantheError::tunnel_rejected(std::move(host), port, TunnelErrorCode::ConnectionRefused, std::move(message));
}

// Each row turns one peer error into an RPC error and compares code and whole text. Either the rdp
// flag or port 3389 gives RdpPortRefused: row one has the port without the flag, row three the
// flag with port 8080.
TEST(PeerErrors, RefusalsGetGuidanceByPortSystemAndTarget) {
  // Switches the interface language for as long as the object lives, here the whole test; the
  // texts are chosen when the error is converted.
  InChinese zh;
  struct Case {
    LantheError error;
    bool rdp;
    OsKind os;
    TovanErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases{
      // The port decides RDP; an unreachable host on 3389 is no refusal.
      {refused("127.0.0.1", 3389), false, OsKind::Windows, TovanErrorCode::RdpPortRefused,
       "远端 Windows 主机 127.0.0.1:3389 拒绝了 RDP 连接（可能为 Windows 家庭版或未开启远程桌面）。（connection refused）"},
      {LantheError::tunnel_rejected("127.0.0.1", 3389, TunnelErrorCode::HostUnreachable, "x"), false, OsKind::Windows,
       TovanErrorCode::ProxyFailed, "Brisle remote tunnel to 127.0.0.1:3389 rejected (Some(HostUnreachable)): x"},
      {refused("127.0.0.1", 8080, ""), true, OsKind::Linux, TovanErrorCode::RdpPortRefused,
       "目标 Linux 主机 127.0.0.1:8080 拒绝了 RDP 连接：请确认被控端 xrdp / 远程桌面服务已启动，或在 Brisle 中打开原生桌面控制。"},
      // The system hint fits only the peer itself.
      {refused("192.168.1.20", 22, ""), false, OsKind::Windows, TovanErrorCode::ProxyFailed,
       "目标主机 192.168.1.20:22 (SSH) 拒绝连接：请确认目标主机已启动 SSH 服务且防火墙放行端口 22。"},
      {refused("[::1]", 22, ""), false, OsKind::Windows, TovanErrorCode::ProxyFailed,
       "目标 Windows 主机 [::1]:22 (SSH) 拒绝连接：请在被控 Windows 启动 OpenSSH Server (sshd) 服务；或直接使用 Brisle 原生终端 "
       "(PowerShell/CMD，无需开启 SSH)。"},
      {refused("", 5900, ""), false, OsKind::Unknown, TovanErrorCode::ProxyFailed,
       "目标主机 127.0.0.1:5900 (VNC / 屏幕共享) 拒绝连接：请确认目标主机已启动 VNC / 屏幕共享服务且防火墙放行端口 5900。"},
      {refused("localhost", 5900, "  请打开屏幕共享  "), false, OsKind::Macos, TovanErrorCode::ProxyFailed,
       "请打开屏幕共享"},
      // A peer of the other desktop kind gets its own texts, without that system's facility names.
      {refused("localhost", 22, ""), false, OsKind::Macos, TovanErrorCode::ProxyFailed,
       "目标主机 localhost:22 (SSH) 拒绝连接：请在被控端启动 sshd 服务后重试；或直接使用 Brisle 原生终端 (Zsh/Bash/Fish，无需开启 SSH)。"},
      {refused("127.0.0.1", 3389, ""), false, OsKind::Macos, TovanErrorCode::RdpPortRefused,
       "目标主机 127.0.0.1:3389 拒绝了 RDP (:3389) 连接：3389 为 Windows 远程桌面协议端口，该系统默认不提供 RDP 服务。请改用屏幕共享 (:5900) 或在 Brisle 中打开原生桌面控制。"},
      {refused("", 5900, "x"), false, OsKind::Macos, TovanErrorCode::ProxyFailed,
       "目标主机 127.0.0.1:5900 (屏幕共享 / VNC) 拒绝连接：请在被控端开启屏幕共享后重试，或点击在 Brisle 中打开原生桌面控制。（x）"},
      {LantheError::tunnel_rejected("10.0.0.5", 22, TunnelErrorCode::LoopbackOnlyRestricted, "loopback only"), false,
       OsKind::Linux, TovanErrorCode::BrisleTunnelDenied,
       "远端 Brisle 主机已拒绝转发至非回环地址 10.0.0.5:22（默认仅允许 127.0.0.1 / ::1 本机回环端口）。如需通过该节点跳板访问内网其他主机，请在远端 "
       "Brisle「设置 -> 安全与权限」中开启局域网端口转发权限，或将目标地址改为 127.0.0.1。（loopback only）"},
      {LantheError::tunnel_rejected("127.0.0.1", 22, std::nullopt, "m"), false, OsKind::Linux,
       TovanErrorCode::ProxyFailed, "Brisle remote tunnel to 127.0.0.1:22 rejected (None): m"},
      {LantheError::not_configured(), false, OsKind::Unknown, TovanErrorCode::ProxyFailed,
       "当前模式未启用可用的 Sorvane 互联中枢节点，请前往「设置 -> Sorvane 互联中枢」切换至「内置 Sorvane」或导入自建节点链接（sorvane://"
       "node/import）"},
  };
  // The expected text is printed with a wrong code because the rows have no names of their own.
  for (const auto& c : cases) {
    const auto e = lanthe_err_to_rpc_with_os(c.error, c.rdp, c.os);
    EXPECT_EQ(e.kind(), c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

// Every guidance the daemon writes has both forms: an English interface reads no Chinese (the
// peer's own words aside), and the English form differs from the Chinese one wherever that has any.
TEST(PeerErrors, GuidanceFollowsTheInterfaceLanguage) {
  // The errors are built once, with no language set, and converted in both languages below. That
  // works only while a LantheError keeps the facts and leaves the wording to the conversion. The
  // rows vary port, host and system, since each combination can lead to its own sentence.
  const std::vector<std::pair<LantheError, OsKind>> errors{
      {refused("127.0.0.1", 3389), OsKind::Windows},
      {refused("127.0.0.1", 8080, ""), OsKind::Linux},
      {refused("192.168.1.20", 22, ""), OsKind::Windows},
      {refused("[::1]", 22, ""), OsKind::Windows},
      {refused("", 5900, ""), OsKind::Unknown},
      {refused("localhost", 22, ""), OsKind::Macos},
      {refused("localhost", 22, ""), OsKind::Linux},
      {refused("127.0.0.1", 3389, ""), OsKind::Macos},
      {refused("127.0.0.1", 3389, ""), OsKind::Linux},
      {refused("127.0.0.1", 3389, ""), OsKind::Unknown},
      {refused("", 5900, "x"), OsKind::Macos},
      {refused("", 5900, "x"), OsKind::Linux},
      {refused("127.0.0.1", 8022, ""), OsKind::Linux},
      {LantheError::tunnel_rejected("10.0.0.5", 22, TunnelErrorCode::LoopbackOnlyRestricted, "l"), OsKind::Linux},
      {LantheError::tunnel_rejected("10.0.0.5", 22, TunnelErrorCode::PolicyDenied, "p"), OsKind::Linux},
      {LantheError::not_configured(), OsKind::Unknown},
      {LantheError::tofu_mismatch("aa", "bb"), OsKind::Unknown},
      {LantheError::cancelled(), OsKind::Unknown}};
  for (const auto& [error, os] : errors) {
    // The English forms are taken before the inner scope sets Chinese.
    const auto rdp = lanthe_err_to_rpc_with_os(error, false, os).message;
    const auto ssh = lanthe_err_to_ssh_with_os(error, false, os).to_string();
    std::string rdp_zh, ssh_zh;
    {
      // Lives to the end of this block only, so the next round of the loop starts in English
      // again.
      InChinese zh;
      rdp_zh = lanthe_err_to_rpc_with_os(error, false, os).message;
      ssh_zh = lanthe_err_to_ssh_with_os(error, false, os).to_string();
    }
    EXPECT_FALSE(has_han(rdp)) << rdp;
    EXPECT_FALSE(has_han(ssh)) << ssh;
    // A text without Chinese characters in the Chinese interface has no second form, so the two
    // may be equal. Where it has some, an equal English text would mean that the translation is
    // missing.
    if (has_han(rdp_zh)) {
      EXPECT_NE(rdp, rdp_zh);
    }
    if (has_han(ssh_zh)) {
      EXPECT_NE(ssh, ssh_zh);
    }
  }
  // The first content needs its length given: built from the literal alone it would end at the NUL
  // and be the harmless text "a". The byte 0xff of the second occurs nowhere in valid UTF-8.
  for (const std::string_view content : {std::string_view("a\0b", 3), std::string_view("a\xff")}) {
    // A lambda because the text is wanted once per language. If the content were accepted it
    // returns an empty string; the English check would let that pass, but the Chinese one fails on
    // it.
    auto message = [&] {
      try {
        (void)decode_brisle_utf8_or_binary_error(content, false, "/a");
      } catch (const rpc::RpcFailure& e) {
        return e.error().message;
      }
      return std::string();
    };
    // Must come before the InChinese object, which holds until the end of the loop body.
    const std::string en = message();
    InChinese zh;
    EXPECT_FALSE(has_han(en)) << en;
    EXPECT_TRUE(has_han(message())) << message();
  }
}

TEST(PeerErrors, TheSshSideCarriesTheInnerText) {
  auto text = [](const LantheError& e) { return lanthe_err_to_ssh_with_os(e, false, OsKind::Unknown).to_string(); };
  EXPECT_EQ(text(LantheError::auth_failed("confirmation MAC mismatch (wrong password)")),
            "SSH authentication failed: confirmation MAC mismatch (wrong password)");
  EXPECT_EQ(text(LantheError::tunnel_rejected("127.0.0.1", 22, std::nullopt, "m")),
            "proxy connection failed: Brisle tunnel to 127.0.0.1:22 failed: m");
  EXPECT_EQ(text(LantheError::file_transfer("remote path not found: /x")), "SFTP error: remote path not found: /x");
  EXPECT_EQ(text(LantheError::cancelled()), "operation cancelled: Brisle connection cancelled");
  // A peer's refusal of a terminal reads as the peer's, not as a failed SSH connection.
  const LantheError refused_terminal = LantheError::pty("the peer refused to open a terminal: no such shell")
                                           .in_chinese("对端拒绝打开终端：no such shell");
  EXPECT_EQ(text(refused_terminal), "the peer refused to open a terminal: no such shell");
  // Inside the daemon the refusal has a kind of its own, but on the wire it shares the code of a
  // failed SSH connection; a client can tell them apart by the text.
  EXPECT_EQ(lanthe_err_to_ssh_with_os(refused_terminal, false, OsKind::Unknown).kind(),
            ssh::SshError::Kind::PeerRefused);
  EXPECT_EQ(lanthe_err_to_ssh_with_os(refused_terminal, false, OsKind::Unknown).wire_code(),
            protocol::TovanErrorCode::SshConnectFailed);
  InChinese zh;
  // The same object as above now gives its Chinese text: in_chinese() attached the second form,
  // and the conversion picks one by the current language.
  EXPECT_EQ(text(refused_terminal), "对端拒绝打开终端：no such shell");
  // A changed peer fingerprint is reported as a failed SSH host key check, with the pinned value
  // first and the one the peer returned second.
  EXPECT_EQ(text(LantheError::tofu_mismatch("aa", "bb")),
            "SSH 主机密钥验证失败：Brisle Ed25519 指纹不匹配：已固定 aa，对端返回 bb");
  // The port marks RDP on this side too: the flag is false and 3389 alone gives the kind.
  EXPECT_EQ(lanthe_err_to_ssh_with_os(refused("127.0.0.1", 3389, ""), false, OsKind::Macos).kind(),
            ssh::SshError::Kind::RdpPortRefused);
}

}  // namespace
}  // namespace quarrin::daemon

// ---- the bridge's helpers ------------------------------------------------------------------------

namespace quarrin::daemon {
namespace {

TEST(PeerBridge, TextHelpers) {
  // A bare IPv6 address comes back unchanged and without the default port, since its last group
  // cannot be told from a port number. Brackets settle that: the next two lines add the port when
  // it is missing and keep the one that is there.
  EXPECT_EQ(normalize_direct_addr("fe80::1", 28418), "fe80::1");
  EXPECT_EQ(normalize_direct_addr(" [fe80::1] ", 28418), "[fe80::1]:28418");
  EXPECT_EQ(normalize_direct_addr("[fe80::1]:9", 28418), "[fe80::1]:9");
  EXPECT_EQ(normalize_direct_addr("peer.lan", 2222), "peer.lan:2222");
  EXPECT_EQ(format_endpoint("::1", 22), "[::1]:22");
  // An empty host stays empty here; it is the guidance texts that show it as 127.0.0.1.
  EXPECT_EQ(format_endpoint("", 5900), ":5900");
  // The prefix matches in any letter case and the rest is returned as a view into the argument, so
  // the argument must outlive the result. The string literal here does.
  EXPECT_EQ(strip_prefix_ignore_case("Device:123456789", "device:"), std::optional<std::string_view>("123456789"));
  EXPECT_EQ(strip_prefix_ignore_case("dev", "device:"), std::nullopt);
  // Dashes and blanks are separators and letter case is free, so both forms count as eight
  // characters.
  for (const char* code : {"ABCD-1234", " ab cd 12 34 "}) EXPECT_TRUE(looks_like_ephemeral_code(code)) << code;
  // Eight digits alone are no code, nine characters are too many, and an underscore is not a
  // separator.
  for (const char* not_code : {"12345678", "ABCD12345", "ABCD_123"}) EXPECT_FALSE(looks_like_ephemeral_code(not_code));
}

TEST(PeerBridge, DialerStagesAsSessionStages) {
  // The callback receives views, so the strings are copied here for the comparison after the
  // calls.
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  auto wrapped = wrap_stage_callback([&](std::string_view stage, std::optional<std::string_view> detail) {
    seen.emplace_back(std::string(stage), detail ? std::optional<std::string>(std::string(*detail)) : std::nullopt);
  });
  // Six stages go in and five come out: path_upgraded is swallowed, and a stage the wrapper does
  // not know is reported as dialing_p2p with its detail. A detail of blanks becomes none, while "
  // Connecting " keeps its blanks.
  wrapped("quic_handshake", " Connecting ");
  wrapped("path_upgraded", "x");
  wrapped("spake2_auth", "   ");
  wrapped("something-new", "d");
  wrapped("nat_traversal", "n");
  wrapped("relay_refused", "WSS-443 Blind Relay: r");
  const decltype(seen) want{{"dialing_p2p", " Connecting "},
                            {"authenticating", std::nullopt},
                            {"dialing_p2p", "d"},
                            {"punching_nat", "n"},
                            {"relay_refused", "WSS-443 Blind Relay: r"}};
  EXPECT_EQ(seen, want);
}

TEST(PeerBridge, QuickConnectTargetsAndWhatTheyLack) {
  using protocol::BrisleTargetKind;
  // An argument of nullopt leaves its field unset and a blank string sets it to blanks. The cases
  // below use both, because a blank field must count as a missing one.
  auto params = [](BrisleTargetKind kind, std::optional<std::string> device, std::optional<std::string> code,
                   std::optional<std::string> direct, std::optional<std::string> passcode) {
    protocol::BrisleQuickConnectParams p;
    p.target_kind = kind;
    p.device_id = std::move(device);
    if (code) p.code = SecretString(*code);
    p.direct_addr = std::move(direct);
    if (passcode) p.passcode = SecretString(*passcode);
    return p;
  };
  // Returns a marker instead of throwing when the target is accepted, so an unexpected success
  // shows up as a mismatch in the comparison.
  auto fails = [](const protocol::BrisleQuickConnectParams& p) {
    try {
      build_quick_connect_target(p);
    } catch (rpc::RpcFailure& e) {
      return e.take().message;
    }
    return std::string("(no error)");
  };
  // The device id decides the kind of target even though a direct address is given as well. Id and
  // passcode are trimmed: " 123456789 " and " pw " become "123456789" and "pw".
  const auto device = build_quick_connect_target(
      params(BrisleTargetKind::DeviceId, " 123456789 ", std::nullopt, "10.0.0.2:28418", " pw "));
  ASSERT_TRUE(std::holds_alternative<lanthe::UnattendedDeviceTarget>(device));
  EXPECT_EQ(std::get<lanthe::UnattendedDeviceTarget>(device).device_id, "123456789");
  EXPECT_EQ(std::get<lanthe::UnattendedDeviceTarget>(device).passcode.view(), "pw");
  // A direct address without a port gets 28418. With a one-time code beside the passcode the
  // target is not an unattended one.
  const auto direct =
      build_quick_connect_target(params(BrisleTargetKind::DirectAddr, std::nullopt, "AB12CD34", "peer.lan", "pw12"));
  ASSERT_TRUE(std::holds_alternative<lanthe::DirectAddrTarget>(direct));
  EXPECT_EQ(std::get<lanthe::DirectAddrTarget>(direct).addr, "peer.lan:28418");
  EXPECT_FALSE(std::get<lanthe::DirectAddrTarget>(direct).unattended);

  // Blanks in place of the id get the same refusal as no id at all.
  EXPECT_EQ(fails(params(BrisleTargetKind::DeviceId, "  ", std::nullopt, std::nullopt, "pw")),
            "missing 9-digit Brisle device_id");
  EXPECT_EQ(fails(params(BrisleTargetKind::DeviceId, "123456789", std::nullopt, std::nullopt, " ")),
            "unattended passcode is required for 9-digit Brisle device_id");
  // Checked in English first; the object below changes the language for the rest of the test.
  EXPECT_EQ(fails(params(BrisleTargetKind::EphemeralCode, std::nullopt, "AB12CD34", std::nullopt, std::nullopt)),
            "An 8-character temporary code needs its temporary access password too (4-64 characters)");
  InChinese zh;
  EXPECT_EQ(fails(params(BrisleTargetKind::EphemeralCode, std::nullopt, "AB12CD34", std::nullopt, std::nullopt)),
            "8 位临时验证码需要同时提供临时访问密码（4-64 位）");
  // A code does not stand in for the password. With a code given, the refusal speaks of the
  // temporary access password; the case after it has neither and is asked for an access password.
  EXPECT_EQ(fails(params(BrisleTargetKind::DirectAddr, std::nullopt, "AB12CD34", "peer.lan", std::nullopt)),
            "8 位临时验证码直连需要同时提供临时访问密码（4-64 位）");
  EXPECT_EQ(fails(params(BrisleTargetKind::DirectAddr, std::nullopt, std::nullopt, "peer.lan", std::nullopt)),
            "Brisle 直连需要访问密码");
}

TEST(PeerBridge, NodeKeysKeptInMemory) {
  VolatileNodeKeys keys;
  keys.cache("n1", SecretString("key-1"));
  keys.cache("n2", SecretString("  "));  // a blank key is not kept
  keys.cache("n3", SecretString("key-3"));
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.find("n1")->view(), "key-1");
  // The id is trimmed before the lookup, so " n1 " removes n1 and leaves n3 as the one key kept.
  keys.clear(std::string(" n1 "));
  EXPECT_FALSE(keys.find("n1"));
  // A blank id clears every key, n3 here. A caller that has no id to clear must not pass an empty
  // one on.
  keys.clear(std::string("  "));
  EXPECT_EQ(keys.size(), 0u);
}

}  // namespace
}  // namespace quarrin::daemon

// ---- the bridge's resolutions, listings and binary files ---------------------------------------

namespace quarrin::daemon {
namespace {

using test::RuntimeTest;
using test::TempDir;

// A keyring in memory that tests fill and empty through by_ref.
class Secrets final : public protocol::CredentialProvider {
 public:
  std::map<std::string, protocol::CredentialSecret> by_ref;
  // The reference is taken by value, so the coroutine holds its own copy however late it runs. A
  // missing entry throws when the coroutine is awaited, not when it is called.
  boost::asio::awaitable<protocol::CredentialSecret> fetch_credential(std::string reference) override {
    auto it = by_ref.find(reference);
    if (it == by_ref.end()) throw protocol::CredentialError::keychain_unavailable("no such item");
    co_return it->second;
  }
};

// Tests how the bridge turns saved hosts, proxy addresses and node ids into targets. It needs no
// peer: the pool's dialer throws, so a test that did dial would fail at once. The bridge works on
// the fixture's store and secrets, and a change to either in the middle of a test shows in the
// next resolution.
class Bridge : public RuntimeTest {
 protected:
  void SetUp() override {
    store = storage::Storage::open((dir / "quarrin.db").string());
    pool = lanthe::LantheSessionPool::create(
        rt.executor(), lanthe::load_or_create_client_identity(dir.path()),
        [](lanthe::LantheDialRequest) -> rt::awaitable<lanthe::EstablishedLantheSession> {
          // The co_return after the throw is never reached, but it makes the lambda a coroutine.
          // Without it the error would leave the plain call instead of coming out of the await, as
          // a real dial's failure does.
          throw lanthe::LantheError::transport("no dial in this test");
          co_return lanthe::EstablishedLantheSession{};
        });
    // The store must be open by now, as the optional is dereferenced here.
    bridge = LantheBridge::create(pool, *store, secrets, dir.path());
  }
  // A host with no target_kind unless the brisle object names one, with port 22 and the keyring
  // reference "ref". Tests put the passcode under that reference in by_ref.
  protocol::Host peer_host(std::string hostname, nlohmann::json brisle = nlohmann::json::object()) {
    protocol::Host h;
    h.id = "h1";
    h.name = "desk";
    h.hostname = std::move(hostname);
    h.port = 22;
    h.protocol = protocol::HostProtocol::Brisle;
    h.keychain_ref = "ref";
    h.extra = nlohmann::json{{"brisle", std::move(brisle)}};
    return h;
  }
  // Runs the work to its end and returns the SSH error's text, or a marker if there was none.
  // Other exceptions pass through and fail the test.
  template <class T>
  std::string ssh_error_of(rt::awaitable<T> work) {
    try {
      (void)run(std::move(work));
    } catch (const ssh::SshException& e) {
      return e.error().to_string();
    }
    return "no error";
  }

  TempDir dir;
  std::optional<storage::Storage> store;
  std::shared_ptr<Secrets> secrets = std::make_shared<Secrets>();
  std::shared_ptr<lanthe::LantheSessionPool> pool;
  std::shared_ptr<LantheBridge> bridge;
};

TEST_F(Bridge, PeerHostsBecomeDialTargets) {
  protocol::CredentialSecret secret;
  // Chosen so that it cannot be read as an eight-character code; the end of the test swaps in one
  // that can.
  secret.brisle_passcode = SecretString("a long passcode");
  secrets->by_ref["ref"] = secret;
  // A device-id host whose hostname is a code, an address or a grouped device id.
  auto code = run(bridge->resolve_dial_target_from_host(peer_host("ab12-cd34")));
  ASSERT_TRUE(std::holds_alternative<lanthe::EphemeralCodeTarget>(code));
  // The code is recognised but handed on as typed, with dash and small letters.
  EXPECT_EQ(std::get<lanthe::EphemeralCodeTarget>(code).code.view(), "ab12-cd34");
  auto addr = run(bridge->resolve_dial_target_from_host(peer_host("10.0.0.5")));
  EXPECT_EQ(std::get<lanthe::DirectAddrTarget>(addr).addr, "10.0.0.5:28418");  // port 22 counts as none
  // The blanks between the digit groups are dropped, so "123 456 789" gives 123456789. The direct
  // address beside it is carried along as written and gets no port at this step.
  auto device = run(bridge->resolve_dial_target_from_host(peer_host("123 456 789", {{"direct_addr", "10.0.0.9"}})));
  EXPECT_EQ(std::get<lanthe::UnattendedDeviceTarget>(device).device_id, "123456789");
  EXPECT_EQ(std::get<lanthe::UnattendedDeviceTarget>(device).direct_addr, "10.0.0.9");
  auto direct = peer_host("10.0.0.5", {{"target_kind", "direct_addr"}});
  // A port other than 22 is taken as meant, so 2222 replaces the default 28418 in the address.
  direct.port = 2222;
  EXPECT_EQ(std::get<lanthe::DirectAddrTarget>(run(bridge->resolve_dial_target_from_host(direct))).addr,
            "10.0.0.5:2222");
  // Neither a code, an address nor nine digits, so the value is refused as a device id, in words
  // that name the host.
  EXPECT_EQ(ssh_error_of(bridge->resolve_dial_target_from_host(peer_host("12"))),
            "invalid SSH configuration: invalid 9-digit Brisle DeviceId '12' on host 'desk': "
            "invalid 9-digit device id: 12");
  // A passcode that looks like a one-time code cannot open a direct address alone.
  secrets->by_ref["ref"].brisle_passcode = SecretString("pass1234");
  InChinese zh;
  EXPECT_EQ(ssh_error_of(bridge->resolve_dial_target_from_host(direct)),
            "SSH 认证失败：8 位临时验证码直连需要同时提供临时访问密码（4-64 位）");
  // With the entry gone, the provider's "no such item" does not reach the user; the text names the
  // host and says where to enter the passcode.
  secrets->by_ref.clear();
  EXPECT_EQ(ssh_error_of(bridge->resolve_dial_target_from_host(peer_host("123456789"))),
            "密钥环凭据不可用：主机「desk」尚未配置或未解锁 Brisle 无人值守密码，请编辑资产并输入访问密码");
}

TEST_F(Bridge, ProxyAddressesAndHubNodes) {
  protocol::Host ssh_host;
  ssh_host.name = "behind";
  ssh_host.proxy_type = protocol::ProxyType::Brisle;
  // The host has a name but no keyring reference, which is why the device address below ends in a
  // missing passcode.
  auto proxy_error = [&](std::string addr) {
    return ssh_error_of(bridge->resolve_dial_target_from_proxy(addr, &ssh_host));
  };
  // The prefix is matched in any letter case and shown in small letters. An id of blanks counts as
  // empty.
  EXPECT_EQ(proxy_error("HOST:   "), "invalid SSH configuration: empty host ID in Brisle proxy_addr 'host:'");
  EXPECT_EQ(proxy_error(""),
            "invalid SSH configuration: ProxyType::Brisle requires proxy_addr ('host:<uuid>', 'device:<9digits>', "
            "'code:<8chars>', or 'direct:<ip:port>')");
  EXPECT_EQ(proxy_error("Device:123456789"),
            "keyring credential unavailable: missing unattended passcode in the keyring for Brisle device 123 456 789");
  // An address that is not understood is repeated in the error, so the value of its code parameter
  // is masked first: error texts are shown and logged.
  EXPECT_EQ(proxy_error("nonsense?code=SECRET9"),
            "invalid SSH configuration: unrecognized Brisle proxy_addr: 'nonsense?code=[REDACTED]'");

  // The hub never falls back silently to the built-in one.
  auto node_of = [&](std::optional<std::string> id) { return run(bridge->resolve_server_node(std::move(id))); };
  EXPECT_EQ(node_of(std::nullopt)->hub_id, "ostrel-builtin");
  // The mode is read at each resolution, so the bridge made in SetUp follows the change. No node
  // is stored, and a request without an id now fails where it gave the built-in hub a moment ago.
  store->set_sorvane_mode(protocol::SorvaneMode::SelfHosted);
  EXPECT_NE(ssh_error_of(bridge->resolve_server_node(std::nullopt)).find("The mode is \"Self-Hosted Sorvane\""),
            std::string::npos);
  InChinese zh;
  EXPECT_NE(ssh_error_of(bridge->resolve_server_node(std::nullopt)).find("当前已设为「自建 Sorvane」模式"),
            std::string::npos);
  // A request that names the built-in hub still gets it in this mode; only the request without an
  // id is refused.
  EXPECT_EQ(node_of("ostrel-builtin")->hub_id, "ostrel-builtin");
  EXPECT_NE(
      ssh_error_of(bridge->resolve_server_node("brp2p-00000000000000ff")).find("「brp2p-00000000000000ff」不存在"),
      std::string::npos);
  store->set_sorvane_mode(protocol::SorvaneMode::DirectOnly);
  // In direct-only mode even a named hub gives an empty result rather than an error, so callers
  // must check it before use.
  EXPECT_FALSE(node_of("ostrel-builtin"));
}

TEST(PeerBridge, ListingEntriesGetSafeNamesAndJoinedPaths) {
  using peer::OsKind;
  // The path is left empty, so the mapping has to build it from parent and name. The size of 5 is
  // arbitrary.
  auto entry = [](std::string name, bool dir = false, std::int64_t modified = 0) {
    return peer::FileEntry{std::move(name), "", dir, 5, modified};
  };
  struct Case {
    peer::FileEntry e;
    std::string parent;
    OsKind os;
    // No value means that the entry is dropped from the listing.
    std::optional<std::string> path;
  };
  // The parent's form decides the separator before the system does: "C:" gives "C:\name" even for
  // a Linux peer. Trailing slashes and outer blanks go, so " /home/u/// " gives "/home/u/name". A
  // drive such as "D:\" is a valid name only where the parent is empty, in the list of drives;
  // under "C:\" it is dropped.
  const std::vector<Case> cases{
      {entry("name"), "/", OsKind::Linux, "/name"},
      {entry("name"), " /home/u/// ", OsKind::Linux, "/home/u/name"},
      {entry("name"), "C:\\Users", OsKind::Windows, "C:\\Users\\name"},
      {entry("name"), "C:\\", OsKind::Windows, "C:\\name"},
      {entry("name"), "C:", OsKind::Linux, "C:\\name"},
      {entry("D:\\", true), "", OsKind::Windows, "D:\\"},
      {entry("name"), "", OsKind::Linux, "name"},
      // Names that would leave their directory as a local file name are dropped.
      {entry(".."), "/", OsKind::Linux, std::nullopt},
      {entry("."), "/", OsKind::Linux, std::nullopt},
      {entry("a/b"), "/", OsKind::Linux, std::nullopt},
      {entry("a\\b"), "C:\\", OsKind::Windows, std::nullopt},
      {entry(std::string("x\0y", 3)), "/", OsKind::Linux, std::nullopt},
      {entry("\x1b[31mred"), "/", OsKind::Linux, std::nullopt},
      {entry(""), "/", OsKind::Linux, std::nullopt},
      {entry("D:\\"), "C:\\", OsKind::Windows, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mapped = dir_entry_to_sftp_entry(c.e, c.parent, c.os);
    ASSERT_EQ(mapped.has_value(), c.path.has_value()) << c.e.name;
    if (mapped) {
      EXPECT_EQ(mapped->path, *c.path) << c.e.name;
    }
  }
  const auto dir = *dir_entry_to_sftp_entry(entry("d", true, 1700000000), "/", OsKind::Linux);
  // The entry carries no mode, so directories get 0755 and files 0644.
  EXPECT_EQ(dir.permissions, 0755u);
  // The peer counts in seconds and the listing in milliseconds: 1700000000 becomes 1700000000000.
  EXPECT_EQ(dir.modified_at, 1700000000000);
  EXPECT_FALSE(dir.is_symlink);
  const auto file = *dir_entry_to_sftp_entry(entry("f"), "/", OsKind::Linux);
  EXPECT_EQ(file.permissions, 0644u);
  // A time of 0 means unknown and leaves the field empty instead of showing 1970.
  EXPECT_FALSE(file.modified_at);
  // A path of the peer's own is kept as it came.
  EXPECT_EQ(dir_entry_to_sftp_entry(peer::FileEntry{"f", "/srv/f", false, 1, 0}, "/x", OsKind::Linux)->path, "/srv/f");
}

TEST(PeerBridge, ResolvedDirectoriesStayBounded) {
  // Fills the table exactly to its limit: the first entries get the prefix of unsaved hosts, as
  // many as asked, and the rest are saved ones.
  auto filled = [](std::size_t unsaved) {
    auto dirs = std::make_unique<ResolvedDirs>();
    for (std::size_t i = 0; i < ResolvedDirs::kLimit; ++i)
      dirs->record((i < unsaved ? "__ephemeral_brisle_" : "saved-") + std::to_string(i), "/d");
    return dirs;
  };
  auto some = filled(10);
  some->record("saved-new", "/n");
  // A new host at the limit first pushes out the unsaved ones: 256 less 10, plus the new entry, is
  // 247.
  EXPECT_EQ(some->size(), 247u);
  auto none = filled(0);
  none->record("saved-new", "/n");
  // With no unsaved entry to drop, half of the table goes: 128 stay, and the new one makes 129.
  // The pruning comes before the insertion, so the new entry survives it.
  EXPECT_EQ(none->size(), 129u);
  EXPECT_EQ(none->find("saved-new"), "/n");
  none->record("saved-new", "/m");  // a known host is replaced without pruning
  EXPECT_EQ(none->find("saved-new"), "/m");
  EXPECT_EQ(none->size(), 129u);
  some->prune("saved-20");  // saved hosts are left alone
  EXPECT_EQ(some->size(), 247u);
  auto mixed = filled(3);
  mixed->prune("__ephemeral_brisle_1");
  EXPECT_FALSE(mixed->find("__ephemeral_brisle_1"));
  // A blank id drops all unsaved entries. One of the three went by name above, the other two go
  // here, and the saved ones stay.
  mixed->prune("");
  EXPECT_EQ(mixed->size(), ResolvedDirs::kLimit - 3);
}

TEST(PeerErrors, BinaryFilesAreRefusedWithTheirPath) {
  InChinese zh;
  // Valid text comes back byte for byte, characters of several bytes included.
  EXPECT_EQ(decode_brisle_utf8_or_binary_error("h\xc3\xa9", false, "/a"), "h\xc3\xa9");
  // The first two bytes of a three-byte character at a cut end are dropped.
  EXPECT_EQ(decode_brisle_utf8_or_binary_error("ok\xe4\xb8", true, "/a"), "ok");
  struct Case {
    std::string content;
    // True when the content is only the start of a longer file, so an unfinished character at its
    // end may be the cut's doing and not the file's.
    bool cut;
    std::string message;
  };
  // The NUL row gives its length so that the NUL is part of the string. The literal after "a\xff"
  // is split because b is a hex digit and would be read into the escape. The same two bytes that
  // are dropped at a cut end are refused when the file is whole, and a bad byte in the middle is
  // refused either way.
  const std::vector<Case> cases{
      {std::string("abc\0", 4), false,
       "文件「/a」包含二进制数据（检测到 NUL 字节），无法在文本编辑器中直接打开；请下载到本地查看。"},
      {"ok\xe4\xb8", false, "文件「/a」包含非 UTF-8 二进制内容，无法在文本编辑器中直接打开；请下载到本地查看。"},
      {"a\xff"
       "b",
       true, "文件「/a」包含非 UTF-8 二进制内容，无法在文本编辑器中直接打开；请下载到本地查看。"},
      // What a cut end holds must still be able to become a character: an overlong or surrogate
      // start never can.
      {"ok\xe0\x80", true, "文件「/a」包含非 UTF-8 二进制内容，无法在文本编辑器中直接打开；请下载到本地查看。"},
      {"ok\xed\xa0", true, "文件「/a」包含非 UTF-8 二进制内容，无法在文本编辑器中直接打开；请下载到本地查看。"},
  };
  for (const auto& c : cases) {
    try {
      (void)decode_brisle_utf8_or_binary_error(c.content, c.cut, "/a");
      // Reached only if the content was taken as text; without this line such a case would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const rpc::RpcFailure& e) {
      EXPECT_EQ(e.error().code, -32030);
      EXPECT_EQ(e.error().message, c.message);
      // Both reasons give the same code and data, so a client can act on is_binary and path
      // without reading the message.
      EXPECT_EQ(*e.error().data, (Json{{"error_code", "sftp_error"}, {"is_binary", true}, {"path", "/a"}}));
    }
  }
}

}  // namespace
}  // namespace quarrin::daemon
