// The RPC router in process: routing, params decoding, error mapping, and the
// asset, data and core methods against a real store in a temporary directory,
// with fake engines where a method keeps running forwards and tunnels in step.
#include <unistd.h>

#include <fstream>
#include <map>

#include "quarrin/daemon/bridges.hpp"
#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/error.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/policy.hpp"
#include "quarrin/daemon/rpc/errors.hpp"
#include "quarrin/daemon/rpc/params.hpp"
#include "quarrin/protocol/approval_broker.hpp"
#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/ssh/error.hpp"
#include "rpc/internal.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using Json = nlohmann::json;
using protocol::RpcError;
using Code = protocol::TovanErrorCode;

class FakeGateway : public McpGatewayControl {
 public:
  void clear_session_grants(std::uint32_t session_id) override {
    std::lock_guard lock(mu);
    cleared.push_back(session_id);
  }
  rt::awaitable<std::optional<protocol::PolicyEvaluationResult>> rate_session_command(
      SessionRatingRequest request) override {
    std::lock_guard lock(mu);
    rating_requests.push_back(request);
    if (refuse) throw policy::PolicyError();
    co_return rating;
  }
  std::mutex mu;
  std::vector<std::uint32_t> cleared;
  std::vector<SessionRatingRequest> rating_requests;
  std::optional<protocol::PolicyEvaluationResult> rating;  // what the gateway answers
  bool refuse = false;
};

class Router : public RuntimeTest {
 protected:
  Router() {
    state->data_dir = dir.path();
    state->storage = storage::Storage::open((dir / "quarrin.db").string());
    state->hub = std::make_shared<GuiHub>();
  }

  // With the fakes of the engines the asset methods keep in step.
  void with_engines() {
    state->sessions = sessions;
    state->port_forwards = forwards;
    state->rdp_tunnels = tunnels;
    state->mcp_gateway = gateway;
  }

  // Params as the wire delivers them: through the strict reader, which keeps
  // non-negative integers unsigned.
  MethodOutcome call(const std::string &method, std::optional<Json> params = std::nullopt) {
    if (params) params = json::parse_strict(params->dump());
    return run(dispatch_method(state, method, std::move(params)));
  }
  Json ok(const std::string &method, std::optional<Json> params = std::nullopt) {
    auto outcome = call(method, std::move(params));
    if (auto *e = std::get_if<RpcError>(&outcome)) {
      ADD_FAILURE() << method << " failed: " << e->message;
      return nullptr;
    }
    return std::get<Json>(outcome);
  }
  RpcError err(const std::string &method, std::optional<Json> params = std::nullopt) {
    auto outcome = call(method, std::move(params));
    if (auto *e = std::get_if<RpcError>(&outcome)) return *e;
    ADD_FAILURE() << method << " answered " << std::get<Json>(outcome).dump();
    return {};
  }

  Json host_input(const std::string &id, const std::string &name) {
    return Json{
        {"id", id}, {"name", name}, {"hostname", name + ".example"}, {"username", "ops"}, {"auth_type", "agent"}};
  }

  TempDir dir;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeForwards> forwards = std::make_shared<FakeForwards>();
  std::shared_ptr<FakeTunnels> tunnels = std::make_shared<FakeTunnels>();
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
};

void expect_error(const RpcError &e, Code kind, const std::string &message) {
  EXPECT_EQ(e.code, protocol::rpc_code(kind)) << message;
  EXPECT_EQ(e.message, message);
  ASSERT_TRUE(e.data);
  EXPECT_EQ((*e.data)["error_code"], protocol::error_name(kind)) << message;
}

std::string not_available(const std::string &method, const std::string &engine) {
  return "RPC method '" + method + "' is not available: " + engine + " is not part of this quarrin-core build";
}

// ---- routing
// ---------------------------------------------------------------------------------

TEST_F(Router, EveryMethodIsRoutedAndOnlyExactNamesAre) {
  for (auto name : protocol::methods::kAll) {
    const std::string method(name);
    if (method == "core.shutdown") continue;  // would raise a flag nobody reads; answered below
    auto outcome = call(method, Json::object());
    if (auto *e = std::get_if<RpcError>(&outcome)) {
      EXPECT_EQ(e->message.find("unknown RPC method"), std::string::npos) << method;
    }
  }
  for (std::string name : {"Core.ping", "core.ping ", "", "core", "hosts.list.", "folders"}) {
    expect_error(err(name), Code::MethodNotFound, "unknown RPC method '" + name + "'");
  }
  EXPECT_EQ(ok("core.shutdown"), (Json{{"ok", true}}));
}

TEST_F(Router, MethodsWithoutTheirEngineDecodeTheirParamsThenNameWhatIsMissing) {
  struct Case {
    const char *method;
    std::optional<Json> params;
    const char *engine;
  };
  const std::vector<Case> cases{
      {"sessions.list", std::nullopt, "the SSH session engine"},
      {"sessions.close", Json::array({7}), "the SSH session engine"},
      // Remote files go through the sessions of the registry.
      {"sftp.read_file", Json{{"session_id", 1}, {"path", "/"}, {"limit_bytes", 5}}, "the SSH session engine"},
      {"sftp.write_file", Json{{"session_id", 1}, {"path", "/x"}, {"content", ""}, {"backup", false}},
       "the SSH session engine"},
      {"port_forwards.start", Json{{"id", "f"}}, "the port-forward engine"},
      {"port_forwards.status", std::nullopt, "the port-forward engine"},
      {"rdp.tunnel_close", Json{{"id", "rdp-ssh-1"}}, "the RDP tunnel engine"},
      {"core.configure_mcp", Json(nullptr), "the MCP gateway and its runtime"},
      {"mcp.rotate_token", std::nullopt, "the MCP gateway and its runtime"},
      {"policy.evaluate", Json{{"command", "ls"}}, "the command safety policy engine"},
      {"sorvane.set_mode", Json{{"mode", "builtin"}}, "the peer session pool and bridge"},
  };
  for (const auto &c : cases) {
    expect_error(err(c.method, c.params), Code::MethodNotFound, not_available(c.method, c.engine));
  }
  // Bad params are reported before the missing engine.
  expect_error(err("sftp.read_file", Json{{"path", "/"}}), Code::InvalidParams,
               "invalid params: missing field `session_id`");
}

// ---- the command safety policy
// ----------------------------------------------------------------------------------

TEST_F(Router, PolicyRatesCommandsForContextsAndSavedHosts) {
  state->policy = make_command_policy({});
  auto rated = [&](Json params) { return ok("policy.evaluate", std::move(params)); };
  EXPECT_EQ(rated(Json{{"command", "ls"}}), (Json{{"extracted_commands", {"ls"}},
                                                  {"matched_rules", {"l1:allowlist:ls"}},
                                                  {"parse_failed", false},
                                                  {"reason", "all commands match L1 read-only allowlist"},
                                                  {"requires_touch_id", false},
                                                  {"risk_level", "L1"}}));
  // A password confirmation is asked for on production hosts unless the request says otherwise.
  EXPECT_EQ(rated(Json{{"command", "touch x"}, {"env", "prod"}})["requires_touch_id"], true);
  EXPECT_EQ(rated(Json{{"command", "touch x"}})["requires_touch_id"], false);
  // Typed into the session's own shell (pty), a command that sets a variable there needs approval.
  EXPECT_EQ(rated(Json{{"command", "read x"}})["risk_level"], "L1");
  EXPECT_EQ(rated(Json{{"command", "read x"}, {"mode", "exec"}})["risk_level"], "L1");
  EXPECT_EQ(rated(Json{{"command", "read x"}, {"mode", "pty"}})["risk_level"], "L2");
  EXPECT_EQ(err("policy.evaluate", Json{{"command", "ls"}, {"mode", "shell"}}).code,
            protocol::rpc_code(Code::InvalidParams));
  expect_error(err("policy.evaluate", Json{{"command", "ls"}, {"mcp_enabled", false}}), Code::HostNotAuthorized,
               "host is not authorized for MCP execution (mcp_enabled=false)");

  Json web = host_input("web", "web");
  web["env"] = "prod";
  web["mcp_enabled"] = true;
  web["mcp_policy_override"] = "readonly_only";
  ok("hosts.create", web);
  ok("hosts.create", host_input("closed", "closed"));
  Json peer = host_input("peer", "peer");
  peer["protocol"] = "brisle";
  peer["auth_type"] = "password";
  peer["mcp_enabled"] = true;
  ok("hosts.create", peer);
  Json desk = host_input("desk", "desk");
  desk["protocol"] = "rdp";
  desk["auth_type"] = "password";
  ok("hosts.create", desk);

  auto readonly = rated(Json{{"command", "touch x"}, {"host_id", "web"}});
  EXPECT_EQ(readonly["risk_level"], "L3");
  EXPECT_EQ(readonly["requires_touch_id"], false);
  // The request's own settings come before the host's.
  EXPECT_EQ(
      rated(Json{{"command", "touch x"}, {"host_id", "web"}, {"policy_override", "strict_approve"}})["risk_level"],
      "L2");
  expect_error(err("policy.evaluate", Json{{"command", "ls"}, {"host_id", "closed"}}), Code::HostNotAuthorized,
               "host is not authorized for MCP execution (mcp_enabled=false)");
  EXPECT_EQ(rated(Json{{"command", "ls"}, {"host_id", "closed"}, {"mcp_enabled", true}})["risk_level"], "L1");
  expect_error(err("policy.evaluate", Json{{"command", "ls"}, {"host_id", "desk"}, {"mcp_enabled", true}}),
               Code::HostNotAuthorized, "host is not authorized for MCP execution (mcp_enabled=false)");
  auto brisle = rated(Json{{"command", "ls"}, {"host_id", "peer"}});
  EXPECT_EQ(brisle["matched_rules"], (Json{"l1:allowlist:ls", "l2:non_posix_shell_dialect"}));
  // A session id names the shell; an unknown one is an ordinary shell.
  EXPECT_EQ(rated(Json{{"command", "ls"}, {"host_id", "peer"}, {"session_id", 9}})["risk_level"], "L1");
  expect_error(err("policy.evaluate", Json{{"command", "ls"}, {"host_id", "nope"}}), Code::HostNotFound,
               "host not found: nope");

  auto launch = ok("policy.evaluate_launch", Json{{"command", "ls"}});
  EXPECT_EQ(launch["risk_level"], "L2");
  EXPECT_EQ(launch["matched_rules"], (Json{"l1:allowlist:ls", "policy_override:strict_approve"}));
  expect_error(err("policy.evaluate_launch", Json::object()), Code::InvalidParams,
               "invalid params: missing field `command`");
}

// A live session's command is rated as the gateway rates an agent's command there (the program
// that runs it, what holds the terminal), with the request's own facts handed on; where the
// gateway does not rate it, as before.
TEST_F(Router, PolicyRatesALiveSessionsCommandAsTheGatewayDoes) {
  state->policy = make_command_policy({});
  with_engines();
  protocol::PolicyEvaluationResult held;
  held.risk_level = protocol::RiskLevel::L2;
  held.reason = "the terminal is held by /usr/bin/cat (pid 99), not a shell";
  gateway->rating = held;
  const Json answer =
      ok("policy.evaluate", Json{{"command", "ls"}, {"session_id", 4}, {"mode", "pty"}, {"env", "prod"}});
  EXPECT_EQ(answer["risk_level"], "L2");
  EXPECT_EQ(answer["reason"], held.reason);
  ASSERT_EQ(gateway->rating_requests.size(), 1u);
  const SessionRatingRequest &asked = gateway->rating_requests[0];
  EXPECT_EQ(asked.command, "ls");
  EXPECT_EQ(asked.session_id, 4u);
  EXPECT_EQ(asked.mode, protocol::ExecMode::Pty);
  EXPECT_EQ(asked.env, protocol::HostEnv::Prod);
  EXPECT_FALSE(asked.host_id);

  gateway->refuse = true;
  expect_error(err("policy.evaluate", Json{{"command", "ls"}, {"session_id", 4}}), Code::HostNotAuthorized,
               "host is not authorized for MCP execution (mcp_enabled=false)");
  gateway->refuse = false;
  gateway->rating.reset();
  EXPECT_EQ(ok("policy.evaluate", Json{{"command", "ls"}, {"session_id", 4}})["risk_level"], "L1");
  EXPECT_EQ(ok("policy.evaluate", Json{{"command", "ls"}})["risk_level"], "L1");
  EXPECT_EQ(gateway->rating_requests.size(), 3u);  // no session, no question
}

// ---- params
// ----------------------------------------------------------------------------------

TEST_F(Router, ParamsFaultsAnswerTheirExactTexts) {
  struct Case {
    const char *method;
    std::optional<Json> params;
    const char *message;
  };
  const std::vector<Case> cases{
      {"sessions.close", std::nullopt, "missing required RPC params"},
      {"sessions.close", Json(nullptr), "missing required RPC params"},
      {"sessions.close", Json::array(),
       "invalid params: invalid length 0, expected struct SessionIdParam with "
       "1 element"},
      {"sessions.close", Json::array({7, 8}), "invalid params: invalid length 2, expected fewer elements in array"},
      {"sessions.close", Json("x"),
       "invalid params: invalid type: string \"x\", expected struct "
       "SessionIdParam"},
      {"sessions.close", Json{{"session_id", -1}}, "invalid params: invalid value: integer `-1`, expected u32"},
      {"sessions.open", Json{{"host_id", "h"}, {"cols", nullptr}}, "invalid params: invalid type: null, expected u16"},
      {"sessions.open", Json{{"host_id", "h"}, {"cols", 70000}},
       "invalid params: invalid value: integer `70000`, expected u16"},
      {"sessions.open", Json::array({"h", 80, 24, false, nullptr, 1}),
       "invalid params: invalid length 6, expected fewer elements in array"},
      {"rdp.tunnel_close", Json{{"id", "a"}, {"tunnel_id", "a"}}, "invalid params: duplicate field `tunnel_id`"},
      {"sftp.read_file", Json{{"session_id", 1}, {"path", "/"}, {"max_bytes", 1}, {"limit_bytes", 2}},
       "invalid params: duplicate field `max_bytes`"},
      {"port_forwards.upsert", Json::object(), "invalid params: missing field `host_id`"},
      // Members are read in ascending key order: "host_id" is at fault before
      // "kind".
      {"port_forwards.upsert", Json{{"kind", "sideways"}, {"host_id", 5}},
       "invalid params: invalid type: integer `5`, expected a string"},
      {"port_forwards.upsert", Json{{"host_id", "h"}, {"kind", "sideways"}, {"bind_port", 1}},
       "invalid params: unknown variant `sideways`, expected one of `local`, "
       "`remote`, `dynamic`"},
      {"folders.create", Json{{"name", 5}}, "invalid params: invalid type: integer `5`, expected a string"},
      {"quick_commands.upsert", Json{{"title", "t"}, {"command", "c"}, {"auto_enter", "yes"}},
       "invalid params: invalid type: string \"yes\", expected a boolean"},
      {"hosts.create", Json::array({"h1"}),
       "invalid params: invalid length 1, expected struct UpsertHostInput with "
       "20 elements"},
      {"hosts.get", Json::array({"a", "b"}), "invalid params: invalid length 2, expected fewer elements in array"},
      {"sync.apply_snapshot", Json::object(),
       "invalid params: data did not match any variant of untagged enum "
       "SyncApplySnapshotParams"},
      {"sync.prune_tombstones", std::nullopt, "missing required RPC params"},
      {"audit.export", Json{{"format", "xml"}}, "invalid params: unknown variant `xml`, expected `json` or `csv`"},
      {"audit.list", Json{{"limit", -5}}, "invalid params: invalid value: integer `-5`, expected u64"},
      // Values that may be secrets are named by their kind only.
      {"launch.parse", Json{{"url", 31337}}, "invalid params: invalid type: integer, expected a string"},
      {"brisle.p2p_import", Json("sorvane://node/import?key=0123456789abcdef"),
       "invalid params: invalid type: string, expected struct "
       "BrisleP2pImportParams"},
      {"mcp.rotate_token", Json{{"token", 424242}}, "invalid params: invalid type: integer, expected a string"},
  };
  for (const auto &c : cases) {
    expect_error(err(c.method, c.params), Code::InvalidParams, c.message);
  }
}

// As the wire delivers it.
Json wire(const Json &v) { return json::parse_strict(v.dump()); }

TEST(RouterParams, DefaultsAliasesAndTheForms) {
  using namespace rpc;
  auto qc = parse_required_params<UpsertQuickCommandParams>(wire(Json{{"title", "t"}, {"command", "c"}}));
  EXPECT_EQ(qc.group_name, "Default");
  EXPECT_TRUE(qc.auto_enter);
  EXPECT_EQ(qc.sort_order, 0);
  EXPECT_FALSE(qc.id);

  auto pf =
      parse_required_params<UpsertPortForwardParams>(wire(Json{{"host_id", "h"}, {"kind", "local"}, {"bind_port", 1}}));
  EXPECT_EQ(pf.bind_addr, "127.0.0.1");
  EXPECT_EQ(pf.name, "");

  auto read = parse_required_params<SftpReadFileParams>(wire(Json{{"session_id", 1}, {"path", "/p"}}));
  EXPECT_EQ(read.max_bytes, 65536u);
  EXPECT_EQ(read.offset, 0u);
  EXPECT_EQ(parse_required_params<SftpReadFileParams>(wire(Json{{"session_id", 1}, {"path", "/"}, {"limit_bytes", 9}}))
                .max_bytes,
            9u);
  // No read may build an answer beyond one frame, whatever it asks for.
  EXPECT_EQ(parse_required_params<SftpReadFileParams>(
                wire(Json{{"session_id", 1}, {"path", "/"}, {"max_bytes", std::uint64_t{1} << 30}}))
                .max_bytes,
            kSftpReadMaxBytes);
  EXPECT_EQ(parse_required_params<RdpTunnelCloseParams>(wire(Json{{"id", "t-1"}})).tunnel_id, "t-1");
  EXPECT_TRUE(parse_required_params<SftpWriteFileParams>(wire(Json{{"session_id", 1}, {"path", "/"}, {"content", ""}}))
                  .create_backup);
  EXPECT_TRUE(parse_required_params<McpPauseSessionParams>(wire(Json{{"session_id", 1}})).paused);
  EXPECT_TRUE(parse_required_params<BroadcastParams>(wire(Json{{"session_ids", {1}}, {"command", "ls"}})).auto_enter);
  EXPECT_EQ(parse_required_params<SessionIdParam>(wire(Json{{"session_id", 3}, {"extra", {1, 2}}})).session_id, 3u);
  EXPECT_EQ(parse_required_params<SessionIdParam>(wire(Json::array({7}))).session_id, 7u);

  // Absent, null, {} and [] all give the record's defaults.
  for (const std::optional<Json> &p : {std::optional<Json>(), std::optional<Json>(Json(nullptr)),
                                       std::optional<Json>(Json::object()), std::optional<Json>(Json::array())}) {
    auto hosts = parse_optional_params<ListHostsParams>(p);
    EXPECT_FALSE(hosts.folder_id || hosts.env || hosts.query);
    EXPECT_FALSE(hosts.mcp_only);
  }
  auto open = parse_required_params<OpenSessionParams>(wire(Json{{"host_id", "h"}}));
  EXPECT_EQ(open.cols, 120);
  EXPECT_EQ(open.rows, 36);
  EXPECT_FALSE(open.async_connect || open.preferred_shell);

  // A shared record by position, and a snapshot bare or wrapped.
  auto host = parse_required_params<protocol::UpsertHostInput>(
      wire(Json::array({"h1", nullptr, "web", "web.example", 2222, "ops", "ssh", "agent"})));
  EXPECT_EQ(host.id, "h1");
  EXPECT_EQ(host.port, 2222);
  EXPECT_EQ(host.auth_type, protocol::AuthType::Agent);
  EXPECT_EQ(host.keepalive_sec, 15u);
  const Json snapshot{{"schema_version", 1}, {"device_id", "dev-a"}, {"exported_at", 5}};
  auto bare = parse_required_params<SyncApplySnapshotParams>(wire(snapshot));
  auto wrapped = parse_required_params<SyncApplySnapshotParams>(wire(Json{{"snapshot", snapshot}, {"note", 1}}));
  EXPECT_EQ(bare.snapshot, wrapped.snapshot);
  EXPECT_EQ(bare.snapshot.device_id, "dev-a");
  EXPECT_TRUE(bare.envelope_secret_refs.empty());
  // The references whose secrets came in the same envelope, beside either form.
  Json with_refs = snapshot;
  with_refs["envelope_secret_refs"] = Json::array({"kc-1", "kc-2"});
  EXPECT_EQ(parse_required_params<SyncApplySnapshotParams>(wire(with_refs)).envelope_secret_refs,
            (std::set<std::string>{"kc-1", "kc-2"}));
  EXPECT_EQ(parse_required_params<SyncApplySnapshotParams>(
                wire(Json{{"snapshot", snapshot}, {"envelope_secret_refs", Json::array({"kc-3"})}}))
                .envelope_secret_refs,
            (std::set<std::string>{"kc-3"}));
  with_refs["envelope_secret_refs"] = Json::array({1});
  EXPECT_THROW(parse_required_params<SyncApplySnapshotParams>(wire(with_refs)), rpc::RpcFailure);
}

// ---- error mapping
// ---------------------------------------------------------------------------

TEST(RouterErrors, StoreFailures) {
  using storage::StorageError;
  struct Case {
    StorageError error;
    Code kind;
  };
  const std::vector<Case> cases{
      {StorageError::sqlite("UNIQUE constraint failed: hosts.id", 19, 1555), Code::AlreadyExists},
      {StorageError::sqlite("UNIQUE constraint failed: folders.name", 19, 2067), Code::AlreadyExists},
      {StorageError::sqlite("FOREIGN KEY constraint failed", 19, 787), Code::InvalidParams},
      {StorageError::sqlite("CHECK constraint failed: port", 19, 275), Code::InvalidParams},
      {StorageError::sqlite("database is locked", 5, 5), Code::InternalError},
      {StorageError::sqlite("no result code"), Code::InternalError},
      {StorageError::host_not_found("h"), Code::HostNotFound},
      {StorageError::folder_not_found("f"), Code::FolderNotFound},
      {StorageError::invalid_input("bad"), Code::InvalidParams},
      {StorageError::jump_host_cycle("h"), Code::InvalidParams},
      {StorageError::folder_cycle("f"), Code::InvalidParams},
      {StorageError::io("gone"), Code::InternalError},
      {StorageError::json("bad"), Code::InternalError},
      {StorageError::connection_broken(), Code::InternalError},
      {StorageError::corrupt_value("env", "qa"), Code::InternalError},
  };
  for (const auto &c : cases) expect_error(rpc::storage_err_to_rpc(c.error), c.kind, c.error.what());
}

TEST(RouterErrors, SshFailuresForSessionsAndForTunnels) {
  using ssh::SshError;
  using PK = ssh::ProtocolErrorKind;
  struct Case {
    SshError error;
    Code session;
    Code tunnel;
  };
  const std::vector<Case> cases{
      {SshError::session_not_found(4), Code::SessionNotFound, Code::RdpTunnelFailed},
      {SshError::session_busy("x"), Code::SessionBusy, Code::RdpTunnelFailed},
      {SshError::session_forbidden("x"), Code::SessionForbidden, Code::RdpTunnelFailed},
      {SshError::auth_failed("x"), Code::AuthFailed, Code::AuthFailed},
      {SshError::keychain_unavailable("x"), Code::KeychainUnavailable, Code::KeychainUnavailable},
      {SshError::connect_failed("x"), Code::SshConnectFailed, Code::RdpTunnelFailed},
      {SshError::host_key_rejected("x"), Code::SshConnectFailed, Code::RdpTunnelFailed},
      {SshError::proxy_failed("x"), Code::ProxyFailed, Code::ProxyFailed},
      {SshError::rdp_port_refused("x"), Code::RdpPortRefused, Code::RdpPortRefused},
      {SshError::brisle_tunnel_denied("x"), Code::BrisleTunnelDenied, Code::BrisleTunnelDenied},
      {SshError::sftp("x"), Code::SftpError, Code::RdpTunnelFailed},
      {SshError::timeout("x"), Code::Timeout, Code::Timeout},
      {SshError::cancelled("x"), Code::InternalError, Code::RdpTunnelFailed},
      {SshError::disconnected("x"), Code::SshConnectFailed, Code::RdpTunnelFailed},
      {SshError::invalid_config("x"), Code::InvalidParams, Code::InvalidParams},
      {SshError::io(std::make_error_code(std::errc::broken_pipe)), Code::InternalError, Code::RdpTunnelFailed},
      {SshError::internal("x"), Code::InternalError, Code::RdpTunnelFailed},
      {SshError::protocol(PK::NotAuthenticated, "x"), Code::AuthFailed, Code::AuthFailed},
      {SshError::protocol(PK::NoAuthMethodsLeft, "x"), Code::AuthFailed, Code::AuthFailed},
      {SshError::protocol(PK::ConnectionTimeout, "x"), Code::Timeout, Code::Timeout},
      {SshError::protocol(PK::KeepaliveTimeout, "x"), Code::Timeout, Code::Timeout},
      {SshError::protocol(PK::InactivityTimeout, "x"), Code::Timeout, Code::Timeout},
      {SshError::protocol(PK::Elapsed, "x"), Code::Timeout, Code::Timeout},
      {SshError::protocol(PK::KeyExchange, "x"), Code::SshConnectFailed, Code::RdpTunnelFailed},
  };
  for (const auto &c : cases) {
    expect_error(rpc::ssh_err_to_rpc(c.error), c.session, c.error.to_string());
    expect_error(rpc::rdp_tunnel_err_to_rpc(c.error), c.tunnel, c.error.to_string());
  }
}

TEST(RouterErrors, CredentialApprovalAndDaemonFailures) {
  auto cred = protocol::CredentialError::keychain_unavailable("keychain.fetch timed out for 'k'");
  expect_error(rpc::credential_err_to_rpc(cred), Code::KeychainUnavailable,
               "keyring credential unavailable: keychain.fetch timed out for 'k'");
  auto internal = protocol::CredentialError::internal("x");
  expect_error(rpc::credential_err_to_rpc(internal), Code::InternalError, "internal SSH engine error: x");
  auto denied = protocol::ApprovalError::denied("no operator GUI attached");
  expect_error(rpc::approval_err_to_rpc(denied), Code::ApprovalDenied, denied.what());
  auto late = protocol::ApprovalError::timed_out(62);
  expect_error(rpc::approval_err_to_rpc(late), Code::ApprovalTimeout, late.what());
  auto config = DaemonError::invalid_config("bad port");
  expect_error(rpc::daemon_err_to_rpc(config), Code::InvalidParams, config.what());
  auto io = DaemonError::io_text("disk");
  expect_error(rpc::daemon_err_to_rpc(io), Code::InternalError, io.what());
}

// A handler whose engine fails with a credential, approval or daemon error answers with that
// error's own kind, not internal_error.
TEST_F(Router, EngineFailuresOfEveryKindReachTheAnswerWithTheirKinds) {
  struct FailingMcp : McpRuntimeControl {
    std::function<void()> fail;
    rt::awaitable<void> stop() override { co_return; }
    rt::awaitable<protocol::McpServerStatus> status() override {
      fail();
      co_return protocol::McpServerStatus{};
    }
    rt::awaitable<protocol::McpServerStatus> configure(McpSettingsChange) override { co_return co_await status(); }
    rt::awaitable<protocol::McpServerStatus> set_enabled(bool, std::optional<std::uint16_t>) override {
      co_return co_await status();
    }
    rt::awaitable<SecretString> rotate_token(std::optional<SecretString>) override {
      fail();
      co_return SecretString();
    }
  };
  auto mcp = std::make_shared<FailingMcp>();
  state->mcp_runtime = mcp;
  struct Case {
    std::function<void()> fail;
    Code kind;
    std::string message;
  };
  const Case cases[] = {
      {[] { throw protocol::CredentialError::keychain_unavailable("keychain.fetch timed out for 'k'"); },
       Code::KeychainUnavailable, "keyring credential unavailable: keychain.fetch timed out for 'k'"},
      {[] { throw protocol::ApprovalError::denied("no operator GUI attached"); }, Code::ApprovalDenied,
       protocol::ApprovalError::denied("no operator GUI attached").what()},
      {[] { throw protocol::ApprovalError::timed_out(62); }, Code::ApprovalTimeout,
       protocol::ApprovalError::timed_out(62).what()},
      {[] { throw DaemonError::invalid_config("bad port"); }, Code::InvalidParams,
       DaemonError::invalid_config("bad port").what()},
      {[] { throw DaemonError::io_text("disk"); }, Code::InternalError, DaemonError::io_text("disk").what()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    mcp->fail = c.fail;
    expect_error(err("core.status"), c.kind, c.message);
  }
}

// ---- the store bridge
// ------------------------------------------------------------------------

TEST_F(Router, StoreJobThatFaultsIsAnsweredAndTheNextRuns) {
  auto faulty = [](const storage::Storage &) -> int { throw std::logic_error("bad state"); };
  auto failed = run([](std::shared_ptr<DaemonState> s, decltype(faulty) job) -> rt::awaitable<std::string> {
    try {
      (void)co_await rpc::run_db(*s, job);
    } catch (const rpc::RpcFailure &e) {
      co_return std::string(e.what()) + "|" + std::to_string(e.error().code);
    }
    co_return std::string();
  }(state, faulty));
  EXPECT_EQ(failed, "database worker task panicked: bad state|-32603");
  EXPECT_TRUE(ok("folders.list").is_array());
}

// ---- assets
// ----------------------------------------------------------------------------------

TEST_F(Router, FoldersAndHostsThroughTheStore) {
  auto folder = ok("folders.create", Json{{"name", "  Prod  "}});
  const std::string fid = folder["id"];
  EXPECT_EQ(folder["name"], "Prod");
  EXPECT_EQ(ok("folders.update", Json{{"id", fid}, {"name", "Production"}, {"sort_order", 3}})["sort_order"], 3);
  EXPECT_EQ(ok("folders.list").size(), 1u);

  auto host = ok("hosts.create", Json{{"id", "web"},
                                      {"folder_id", fid},
                                      {"name", "web"},
                                      {"hostname", "10.0.0.5"},
                                      {"username", "ops"},
                                      {"auth_type", "agent"}});
  EXPECT_EQ(host["id"], "web");
  EXPECT_EQ(host["port"], 22);
  auto dup = err("hosts.create", host_input("web", "again"));
  EXPECT_EQ(dup.code, -32060);
  EXPECT_EQ(dup.message.rfind("sqlite error: ", 0), 0u) << dup.message;
  expect_error(
      err("hosts.create",
          Json{{"name", "x"}, {"hostname", "x"}, {"username", "u"}, {"auth_type", "agent"}, {"folder_id", "nowhere"}}),
      Code::FolderNotFound, "folder not found: nowhere");
  expect_error(err("hosts.get", Json{{"id", "nope"}}), Code::HostNotFound, "host not found: nope");
  EXPECT_EQ(ok("hosts.get", Json{{"id", "web"}})["hostname"], "10.0.0.5");
  EXPECT_EQ(ok("hosts.list", Json{{"folder_id", fid}}).size(), 1u);
  EXPECT_EQ(ok("hosts.list", Json{{"query", "nothing-like-it"}}).size(), 0u);

  expect_error(err("hosts.update", host_input(" \t ", "x")), Code::InvalidParams,
               "hosts.update requires a non-empty 'id' field");
  auto no_id = host_input("", "x");
  no_id.erase("id");
  expect_error(err("hosts.update", no_id), Code::InvalidParams, "hosts.update requires a non-empty 'id' field");
  EXPECT_EQ(ok("hosts.update", host_input("\u3000web ", "renamed"))["name"], "renamed");
  expect_error(err("hosts.update", host_input("ghost", "x")), Code::HostNotFound, "host not found: ghost");

  // Deletes repeat the id as sent and report a missing row as not deleted.
  EXPECT_EQ(ok("hosts.delete", Json{{"id", " web"}}), (Json{{"deleted", false}, {"id", " web"}}));
  EXPECT_EQ(ok("hosts.delete", Json{{"id", "web"}}), (Json{{"deleted", true}, {"id", "web"}}));
  EXPECT_EQ(ok("folders.delete", Json{{"id", fid}}), (Json{{"deleted", true}, {"id", fid}}));
  EXPECT_EQ(ok("folders.delete", Json{{"id", fid}})["deleted"], false);
}

TEST_F(Router, QuickCommandsHighlightSetsAndRules) {
  auto qc = ok("quick_commands.upsert", Json{{"title", "Disk"}, {"command", "df -h"}});
  EXPECT_EQ(qc["group_name"], "Default");
  EXPECT_EQ(qc["auto_enter"], true);
  EXPECT_FALSE(qc["id"].get<std::string>().empty());
  auto seeded = ok("quick_commands.list").size();
  EXPECT_EQ(ok("quick_commands.delete", Json{{"id", qc["id"]}})["deleted"], true);
  EXPECT_EQ(ok("quick_commands.list").size(), seeded - 1);

  auto set = ok("highlight_sets.upsert",
                Json{{"id", "errors"}, {"name", "Errors"}, {"rules", {{{"pattern", "ERROR"}, {"fg", "#FF5555"}}}}});
  EXPECT_EQ(set["rules"][0]["enabled"], true);
  EXPECT_EQ(set["rules"][0]["bg"], nullptr);
  EXPECT_EQ(ok("highlight_sets.delete", Json{{"id", "errors"}})["deleted"], true);

  ok("hosts.create", host_input("h", "h"));
  auto rule =
      ok("port_forwards.upsert",
         Json{{"host_id", "h"}, {"kind", "local"}, {"bind_port", 8080}, {"target_host", "db"}, {"target_port", 5432}});
  EXPECT_EQ(rule["bind_addr"], "127.0.0.1");
  EXPECT_EQ(ok("port_forwards.list", Json{{"host_id", "h"}}).size(), 1u);
  EXPECT_EQ(ok("port_forwards.list", Json{{"host_id", "other"}}).size(), 0u);
  EXPECT_EQ(ok("port_forwards.delete", Json{{"id", rule["id"]}})["deleted"], true);
  EXPECT_EQ(ok("port_forwards.delete", Json{{"id", "nope"}})["deleted"], false);
}

TEST_F(Router, HostAndRuleChangesReachTheRunningEngines) {
  with_engines();
  ok("hosts.create", host_input("bastion", "bastion"));
  ok("hosts.create", Json{{"id", "web"},
                          {"name", "web"},
                          {"hostname", "w"},
                          {"username", "u"},
                          {"auth_type", "agent"},
                          {"jump_host_id", "bastion"}});
  ok("hosts.create", host_input("rdp", "rdp"));
  protocol::SessionInfo on_bastion;
  on_bastion.session_id = 1;
  on_bastion.host_id = "bastion";
  protocol::SessionInfo elsewhere;
  elsewhere.session_id = 2;
  elsewhere.host_id = "web";
  sessions->infos = {{1, on_bastion}, {2, elsewhere}};
  forwards->chains = {{"web", {"bastion", "web"}}, {"other", {"other"}}};

  ok("hosts.update", host_input("bastion", "bastion-2"));
  EXPECT_EQ(gateway->cleared, std::vector<std::uint32_t>{1});
  EXPECT_EQ(forwards->chain_updates, (std::map<std::string, std::vector<std::string>>{{"web", {"bastion", "web"}}}));

  // A changed listener stops the running forward; a new name alone does not.
  auto rule =
      ok("port_forwards.upsert", Json{{"id", "f1"}, {"host_id", "web"}, {"kind", "dynamic"}, {"bind_port", 1080}});
  forwards->running["f1"] = protocol::PortForwardRuntimeStatus::stopped("f1", "web");
  ok("port_forwards.upsert",
     Json{{"id", "f1"}, {"host_id", "web"}, {"kind", "dynamic"}, {"bind_port", 1080}, {"name", "socks"}});
  EXPECT_TRUE(forwards->stops.empty());
  ok("port_forwards.upsert", Json{{"id", " f1 "}, {"host_id", "web"}, {"kind", "dynamic"}, {"bind_port", 1081}});
  ASSERT_EQ(forwards->stops.size(), 1u);
  EXPECT_EQ(forwards->stops[0], (std::pair<std::string, std::optional<std::string>>{"f1", "web"}));
  ok("port_forwards.delete", Json{{"id", "f1"}});
  ASSERT_EQ(forwards->stops.size(), 2u);
  EXPECT_EQ(forwards->stops[1].second, std::nullopt);

  // Deleting a host stops its forwards, closes its tunnels and drops their
  // inline secrets.
  protocol::RdpTunnelInfo tunnel;
  tunnel.tunnel_id = "rdp-ssh-1";
  tunnel.host_id = "rdp";
  tunnels->tunnels = {tunnel};
  const std::string ref = state->hub->register_ephemeral_credential(protocol::CredentialSecret{});
  state->hub->bind_ephemeral_credentials_to_tunnel(tunnel_id_to_uuid("rdp-ssh-1"), {ref});
  ok("hosts.delete", Json{{"id", "nope"}});
  EXPECT_TRUE(forwards->host_stops.empty());
  ok("hosts.delete", Json{{"id", "rdp"}});
  EXPECT_EQ(forwards->host_stops, std::vector<std::string>{"rdp"});
  EXPECT_TRUE(tunnels->tunnels.empty());
  EXPECT_FALSE(state->hub->lookup_ephemeral_credential(ref));
}

TEST_F(Router, ImportFromTextAndFile) {
  auto none = ok("hosts.import_ssh_config", Json{{"content", ""}, {"path", "/nonexistent"}});
  EXPECT_EQ(none, Json::array());
  auto file = dir / "ssh_config";
  std::ofstream(file) << "Host alpha\n  HostName 192.0.2.1\n  User "
                         "deploy\nHost beta\n  HostName beta.example\n";
  auto hosts = ok("hosts.import_ssh_config", Json{{"path", file.string()}});
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0]["name"], "alpha");
  EXPECT_EQ(hosts[0]["username"], "deploy");
  auto missing = err("hosts.import_ssh_config", Json{{"path", (dir / "absent").string()}});
  // A missing file is the caller's mistake, named with its path, not an internal fault.
  EXPECT_EQ(missing.code, -32602);
  EXPECT_EQ(missing.message, "OpenSSH config file not found: " + (dir / "absent").string());

  // More hosts than one answer can list: refused, and none of them stored.
  std::string big;
  for (int i = 0; i < 8000; ++i) {
    big += "Host many-" + std::to_string(i) + "\n  HostName " + std::string(250, 'h') + ".example\n";
  }
  auto refused = err("hosts.import_ssh_config", Json{{"content", big}});
  EXPECT_EQ(refused.code, -32602);
  EXPECT_NE(refused.message.find("the config holds 8000 hosts"), std::string::npos) << refused.message;
  EXPECT_EQ(ok("hosts.list").size(), 2u);
}

// The refusals of what the application asks (a bad port, name, host or file) are worded for a
// person in the interface language: none reads Chinese in an English interface, and each has a
// Chinese form (the names, paths and quoted words in it as given). The session methods' own are
// in the session router's cases.
TEST_F(Router, RefusalsOfTheApplicationsRequestsFollowTheInterfaceLanguage) {
  with_engines();
  const Json rdp = ok("hosts.create", Json{{"name", "desk"},
                                           {"hostname", "desk.example"},
                                           {"username", "u"},
                                           {"auth_type", "password"},
                                           {"protocol", "rdp"}});
  const Json ssh = ok("hosts.create", host_input("h-ssh", "box"));
  auto with = [](Json j, const char *key, Json value) {
    j[key] = std::move(value);
    return j;
  };
  const Json target{{"hostname", "127.0.0.1"}, {"port", 0}, {"username", "u"}, {"protocol", "rdp"}};
  std::string big;
  for (int i = 0; i < 8000; ++i)
    big += "Host many-" + std::to_string(i) + "\n  HostName " + std::string(250, 'h') + "\n";
  const std::vector<std::pair<std::string, Json>> cases{
      {"rdp.tunnel_open", {{"host_id", ssh["id"]}}},
      {"rdp.tunnel_open_ephemeral", {{"target", target}}},
      {"rdp.tunnel_open_ephemeral", {{"target", with(with(target, "port", 3389), "hostname", "-x")}}},
      {"port_forwards.start", {{"id", "gone"}}},
      {"port_forwards.upsert",
       {{"id", ""},
        {"host_id", ssh["id"]},
        {"name", "f"},
        {"kind", "local"},
        {"bind_addr", "127.0.0.1"},
        {"bind_port", 0},
        {"target_host", "127.0.0.1"},
        {"target_port", 80},
        {"auto_start", false},
        {"updated_at", 0}}},
      {"hosts.create", with(host_input("h-long", "x"), "name", std::string(2000, 'n'))},
      {"hosts.create", with(host_input("h-blank", "x"), "name", " ")},
      {"hosts.create", with(host_input("h-jump", "x"), "jump_host_id", rdp["id"])},
      {"hosts.create", with(host_input("h-proxy", "x"), "proxy_addr", "socks5://u:secret@127.0.0.1:1080")},
      {"hosts.create", with(host_input("h-tags", "x"), "tags", Json(std::vector<std::string>(300, "t")))},
      {"hosts.import_ssh_config", {{"path", (dir / "absent").string()}}},
      {"hosts.import_ssh_config", {{"content", big}}},
      {"launch.parse", Json::object()},
  };
  for (const auto &[method, params] : cases) {
    const std::string english = err(method, params).message;
    std::string chinese;
    {
      InChinese zh;
      chinese = err(method, params).message;
    }
    EXPECT_FALSE(english.empty()) << method << " " << params.dump();
    EXPECT_FALSE(has_han(english)) << english;
    EXPECT_TRUE(has_han(chinese)) << method << " has no Chinese form: " << chinese;
  }
  EXPECT_EQ(ok("hosts.list").size(), 2u);
}

TEST_F(Router, AuditPagesThatDoNotFitOneAnswerSayWhereToGoOn) {
  auto row = [](std::int64_t ts, std::size_t input_bytes) {
    protocol::NewAuditLogEntry e;
    e.timestamp_ms = ts;
    e.client_name = "agent";
    e.transport = "stdio";
    e.tool_name = "exec";
    e.raw_input = std::string(input_bytes, 'x');
    return e;
  };
  state->storage->append_audit_log(row(1, 10));
  auto all = ok("audit.list");
  ASSERT_TRUE(all.is_object());
  EXPECT_EQ(all["logs"].size(), 1u);
  EXPECT_EQ(all["truncated"], false);
  EXPECT_EQ(all["next_offset"], nullptr);
  auto csv = ok("audit.export", Json{{"format", "csv"}});
  EXPECT_EQ(csv["format"], "csv");
  EXPECT_EQ(csv["truncated"], false);
  EXPECT_EQ(csv["content"].get<std::string>().rfind("id,timestamp_ms,", 0), 0u);
  EXPECT_EQ(ok("audit.export")["format"], "json");

  // Three rows of 1.5 MiB: the two newest fit, the third is left for the next
  // page.
  for (std::int64_t ts : {2, 3, 4}) state->storage->append_audit_log(row(ts, 1536 * 1024));
  auto page = ok("audit.list", Json{{"since_ms", 2}});
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["truncated"], true);
  EXPECT_EQ(page["next_offset"], 2);
  EXPECT_EQ(page["oversized_ids"], Json::array());
  ASSERT_EQ(page["logs"].size(), 2u);
  EXPECT_EQ(page["logs"][0]["timestamp_ms"], 4);
  auto rest = ok("audit.list", Json{{"since_ms", 2}, {"offset", 2}});
  EXPECT_EQ(rest["truncated"], false);
  EXPECT_EQ(rest["logs"][0]["timestamp_ms"], 2);
  auto exported = ok("audit.export", Json{{"query", {{"since_ms", 2}}}});
  EXPECT_EQ(exported["truncated"], true);
  EXPECT_EQ(exported["next_offset"], 2);
}

TEST_F(Router, SyncSnapshotsAndTombstones) {
  ok("hosts.create", host_input("h", "h"));
  auto snapshot = ok("sync.export_snapshot", Json{{"device_id", "dev-a"}});
  EXPECT_EQ(snapshot["device_id"], "dev-a");
  EXPECT_EQ(snapshot["hosts"].size(), 1u);
  EXPECT_EQ(ok("sync.export_snapshot")["device_id"], "");
  auto report = ok("sync.apply_snapshot", Json{{"snapshot", snapshot}});
  EXPECT_TRUE(report.contains("hosts_applied"));
  EXPECT_EQ(ok("sync.prune_tombstones", Json{{"older_than_ms", -5}}), (Json{{"older_than_ms", -5}, {"pruned", 0}}));
}

// ---- daemon control
// --------------------------------------------------------------------------

TEST_F(Router, PingAndStatus) {
  auto pong = ok("core.ping", Json::array({1, 2}));
  EXPECT_EQ(pong["pong"], true);
  EXPECT_EQ(pong["version"], "0.8.2");
  EXPECT_EQ(pong["pid"], ::getpid());
  EXPECT_EQ(ok("core.ping", Json("x"))["pid"], ::getpid());

  auto bare = ok("core.status");
  EXPECT_EQ(bare["mcp"], nullptr);
  EXPECT_EQ(bare["active_sessions"], 0);
  EXPECT_EQ(bare["data_dir"], dir.path().string());

  with_engines();
  protocol::SessionInfo s;
  sessions->infos = {{1, s}, {2, s}};
  using St = protocol::PortForwardState;
  auto status = [](St st) {
    auto s = protocol::PortForwardRuntimeStatus::stopped("x", "h");
    s.state = st;
    return s;
  };
  forwards->running = {{"a", status(St::Active)},
                       {"b", status(St::Error)},
                       {"c", status(St::Reconnecting)},
                       {"d", status(St::Stopped)},
                       {"e", status(St::Starting)}};
  tunnels->tunnels.resize(1);
  auto full = ok("core.status", Json::object());
  EXPECT_EQ(full["active_sessions"], 2);
  EXPECT_EQ(full["active_port_forwards"], 3);
  EXPECT_EQ(full["active_rdp_tunnels"], 1);
  EXPECT_EQ(full["gui_clients"], 0);
  EXPECT_EQ(full["application"], nullptr);
  EXPECT_EQ(full["version"], "0.8.2");
  EXPECT_TRUE(full["uptime_ms"].is_number_unsigned());
}

}  // namespace
}  // namespace quarrin::daemon
