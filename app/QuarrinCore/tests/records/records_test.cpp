// The daemon's records on the application's side: every shared record crosses between the
// daemon's writer and the application's reader and back; the application's defaults, null
// handling and record rules; the envelope, the JSON value, the error table and the names.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarrin/app/keyring/credential.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/rpc.hpp"
#include "quarrin/base/json.hpp"

namespace qj = quarrin::json;
namespace qp = quarrin::protocol;
using namespace quarrin::app;

namespace {

// The round trip through text leaves the reader with only what the bytes carry. A comparison on
// the tree in memory could pass although the written text says something else, for instance a
// number that loses digits when it is printed.
JsonValue through_text(const JsonValue& v) { return qj::parse_strict(qj::dump(v)); }

// JSON the daemon writes reads back equal in the application's profile, and JSON the
// application writes reads back equal in the daemon's strict profile; both through text.
template <class R>
void expect_crosses(const R& record) {
  // Writer and reader come from different sides in each step, so a mistake made alike by one
  // side's own writer and reader still shows. The record type needs operator== for this, and a
  // field left out of that comparison would not be checked here.
  JsonValue daemon_json = through_text(qp::encode(record, qp::Profile::daemon()));
  EXPECT_EQ(read<R>(daemon_json), record) << "daemon wrote " << qj::dump(daemon_json);
  JsonValue app_json = through_text(write(record));
  EXPECT_EQ(qp::decode<R>(app_json, qp::Profile::daemon()), record) << "application wrote " << qj::dump(app_json);
  // Lists cross the same way.
  std::vector<R> list{record, record};
  EXPECT_EQ(read_list<R>(through_text(qp::encode_list(list, qp::Profile::daemon()))), list);
}

// Most callers pass one record with its fields filled and one built with defaults. The filled one
// shows that values arrive, the other that unset optionals stay unset and are not turned into
// zeros or empty strings.
template <class R>
void expect_all_cross(std::initializer_list<R> records) {
  for (const auto& r : records) expect_crosses(r);
}

// Reads `in` in the application's profile and writes it back (keys sorted), or
// "error: <text>".
template <class R>
std::string reread(const std::string& in) {
  // Parsing, reading and writing all stand inside the try, so a case may fail in any of the three
  // and still give a text to compare. Only qj::Error is turned into text; an exception of another
  // type escapes and fails the test.
  try {
    return qj::dump(write(read<R>(qj::parse_strict(in))));
  } catch (const qj::Error& e) {
    return std::string("error: ") + e.what();
  }
}

// `base` with the members of `changes` put in (replacing those of the same key).
std::string with(const std::string& base, const std::string& changes) {
  auto v = qj::parse_strict(base);
  // Merging into the parsed object replaces a key, where gluing text would name it twice. The
  // required audit fields already hold "risk_level":"L1", so a case that wants "l2" there has to
  // come through here.
  v.update(qj::parse_strict(changes));
  return qj::dump(v);
}

// Both members are compared as exact text, so `out` has to be written as the dump gives it: keys
// in sorted order, no spaces, and 1.0 kept apart from 1. `in` may have its keys in any order.
struct Case {
  std::string in;
  std::string out;  // the application's writing of what it read, or "error: ..."
};

// EXPECT rather than ASSERT lets the remaining cases run after one fails, and the input is printed
// because many expected texts look alike. The record type must be named by the caller, since
// nothing in a Case tells it.
template <class R>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(reread<R>(c.in), c.out) << "input: " << c.in;
}

// ---- every shared record crosses both ways ------------------------------------------------

TEST(CrossProfile, HostsFoldersAndSummaries) {
  // The numbers sit at the ends of their types: 65535 for the port, 4294967295 for the keepalive,
  // both ends of the signed 64-bit range for the times. 18446744073709551615 inside `extra` would
  // come back as 18446744073709551616 if any step went through a double. The empty tag must
  // survive beside "a", and so must the null member in `extra`.
  HostItem full{.id = "h",
                .folder_id = "f",
                .name = "n\xC3\xA9",
                .hostname = "::1",
                .port = 65535,
                .username = "u",
                .protocol = HostProtocol::Brisle,
                .auth_type = AuthType::KeyboardInteractive,
                .key_path = "/k",
                .keychain_ref = "r",
                .jump_host_id = "j",
                .proxy_type = ProxyType::Brisle,
                .proxy_addr = "device:123456789",
                .crypto_profile = CryptoProfile::Legacy,
                .env = HostEnv::Local,
                .tags = {"a", ""},
                .mcp_enabled = true,
                .mcp_policy_override = McpPolicyOverride::Standard,
                .keepalive_sec = 4294967295u,
                .extra = qj::parse_strict(R"({"rdp":{"width":1.5},"n":null,"l":[true,18446744073709551615]})"),
                .created_at = INT64_MIN,
                .updated_at = INT64_MAX};
  // The agent settings are left alone here on purpose of the comparison: the application's reader
  // and writer both force `mcp_enabled` to false on an RDP host, so a record with true would come
  // back changed and count as unequal.
  HostItem rdp{.id = "r",
               .name = "desk",
               .hostname = "10.0.0.9",
               .port = 3389,
               .username = "admin",
               .protocol = HostProtocol::Rdp,
               .auth_type = AuthType::Password};
  // The default-built host sets neither `id` nor `name`, yet the reader refuses a host that lacks
  // either key. It crosses only because the writers put required fields in the text even when
  // nothing was assigned to them.
  expect_all_cross<HostItem>({full, rdp, HostItem{}});
  // `extra` is 5 in the first input, so it may be any JSON value and not just an object. The
  // keepalive of 0 in the second has to be written out, because a missing one reads as 30.
  expect_all_cross<UpsertHostInput>({UpsertHostInput{.id = "x", .name = "n", .tags = {"t"}, .extra = 5},
                                     UpsertHostInput{.protocol = HostProtocol::Rdp, .keepalive_sec = 0},
                                     UpsertHostInput{}});
  expect_all_cross<HostSummary>({HostSummary{.id = "h",
                                             .folder_id = "f",
                                             .group = "g",
                                             .tags = {"t"},
                                             .connected = true,
                                             .mcp_policy_override = McpPolicyOverride::StrictApprove},
                                 HostSummary{}});
  // The sort order is signed: -1 has to come back as -1. A reader taking it as unsigned would
  // refuse it.
  expect_all_cross<FolderItem>(
      {FolderItem{.id = "f", .parent_id = "p", .name = "A", .sort_order = -1, .created_at = 1, .updated_at = 2},
       FolderItem{}});
  expect_all_cross<CreateFolderInput>(
      {CreateFolderInput{.id = "i", .name = "n", .sort_order = 4}, CreateFolderInput{}});
  expect_all_cross<UpdateFolderInput>(
      {UpdateFolderInput{.id = "i", .parent_id = "p", .sort_order = 3}, UpdateFolderInput{.id = "i"}});
}

TEST(CrossProfile, SessionsEventsAndCommands) {
  // The second session sets both the "__ephemeral_" id and the flag. The application's reader
  // raises the flag for such an id by itself, so with the flag left false the record would come
  // back with true and compare unequal. The first session puts the largest values in `session_id`
  // and `state_seq` and a negative creation time.
  expect_all_cross<SessionInfo>({SessionInfo{.session_id = UINT32_MAX,
                                             .session_uuid = "u",
                                             .host_id = "h",
                                             .host_name = "web",
                                             .host_env = HostEnv::Prod,
                                             .protocol = HostProtocol::Brisle,
                                             .state = SessionState::Error,
                                             .cwd = "/",
                                             .busy = true,
                                             .ai_attached = true,
                                             .ai_paused = true,
                                             .owner = SessionOwner::Mcp,
                                             .active_client_name = "c",
                                             .active_command = "ls",
                                             .created_at_ms = -1,
                                             .stage = "dialing_tcp",
                                             .stage_detail = "d",
                                             .error_code = "auth_failed",
                                             .error_message = "m",
                                             .host_addr = "u@h:22",
                                             .attempt = 2,
                                             .max_attempts = 3,
                                             .state_seq = UINT64_MAX,
                                             .is_ephemeral = true,
                                             .external_badge = "ops"},
                                 SessionInfo{.host_id = "__ephemeral_x", .is_ephemeral = true}, SessionInfo{}});
  expect_all_cross<SessionStateChangedEvent>({SessionStateChangedEvent{.session_id = 4,
                                                                       .state = SessionState::Reconnecting,
                                                                       .message = "m",
                                                                       .stage = "s",
                                                                       .stage_detail = "d",
                                                                       .error_code = "e",
                                                                       .attempt = 1,
                                                                       .max_attempts = 3,
                                                                       .state_seq = 9},
                                              SessionStateChangedEvent{}});
  expect_all_cross<SessionCwdChangedEvent>({SessionCwdChangedEvent{.session_id = 1, .cwd = "/tmp"}});
  expect_all_cross<McpActivityEvent>(
      {McpActivityEvent{
           .session_id = 2, .active = true, .paused = true, .client_name = "c", .tool_name = "t", .command = "ls"},
       McpActivityEvent{}});
  // A timeout of 0 must arrive as 0 and not be taken for unset. The default-built request crosses
  // because the daemon's writer names `mode` and `max_bytes` even at their defaults; the
  // application's reader fails without them.
  expect_all_cross<ExecCommandRequest>(
      {ExecCommandRequest{.session_id = 1, .command = "ls", .mode = ExecMode::Pty, .timeout_sec = 0, .max_bytes = 1},
       ExecCommandRequest{}});
  // The exit code is signed 32-bit and the duration unsigned 64-bit, each tried at an end of its
  // range. `stdout_text` and `stderr_text` travel under the keys "stdout" and "stderr".
  expect_all_cross<ExecCommandResult>({ExecCommandResult{.stdout_text = "o",
                                                         .stderr_text = "e",
                                                         .exit_code = INT32_MIN,
                                                         .duration_ms = UINT64_MAX,
                                                         .cwd = "/",
                                                         .truncated = true,
                                                         .omitted_bytes = 5,
                                                         .redacted_count = 2},
                                       ExecCommandResult{}});
  // A missing `tunnel_target_kind` reads as "rdp", so "gateway" in the first record shows that a
  // written kind is kept and not overlaid by that default.
  expect_all_cross<RdpTunnelInfo>({RdpTunnelInfo{.tunnel_id = "t",
                                                 .host_id = "h",
                                                 .direct = true,
                                                 .connect_host = "127.0.0.1",
                                                 .connect_port = 50000,
                                                 .target_host = "gw",
                                                 .target_port = 443,
                                                 .tunnel_target_kind = "gateway",
                                                 .route_summary = "via j",
                                                 .active_connections = 1,
                                                 .bytes_tx = 2,
                                                 .bytes_rx = UINT64_MAX},
                                   RdpTunnelInfo{.tunnel_target_kind = "rdp"}});
}

TEST(CrossProfile, OversightRecords) {
  // In an audit row the host's environment and the session id are plain text. "qa" is therefore
  // accepted here, although it is no HostEnv word and the records that use the enum refuse it. The
  // row's id is signed, hence -1.
  expect_all_cross<McpAuditLogItem>({McpAuditLogItem{.id = -1,
                                                     .timestamp_ms = 5,
                                                     .client_name = "c",
                                                     .transport = "stdio",
                                                     .tool_name = "exec_command",
                                                     .host_id = "h",
                                                     .host_name = "n",
                                                     .host_env = "qa",
                                                     .session_id = "7",
                                                     .raw_input = "ls",
                                                     .risk_level = RiskLevel::L2,
                                                     .decision = PolicyDecision::Timeout,
                                                     .exit_code = 127,
                                                     .duration_ms = 5,
                                                     .output_preview = "p",
                                                     .redacted_count = 3},
                                     McpAuditLogItem{}});
  // Each field of a query is optional, and a limit of 0 is a given value, different from no limit.
  // The default-built query writes an empty object, so the two must not fall together on the way.
  expect_all_cross<AuditQuery>({AuditQuery{.host_id = "h",
                                           .risk_level = RiskLevel::L1,
                                           .decision = PolicyDecision::UserDenied,
                                           .since_ms = -5,
                                           .until_ms = 9,
                                           .limit = 0,
                                           .offset = UINT64_MAX},
                                AuditQuery{}});
  // The member `requires_confirmation` travels as "requires_touch_id". A crossing cannot show
  // that, since both sides would agree on any name; the exact texts in the approval test further
  // down pin the key.
  expect_all_cross<CommandApprovalRequest>({CommandApprovalRequest{.request_id = "r",
                                                                   .session_id = UINT32_MAX,
                                                                   .host_id = "h",
                                                                   .host_name = "n",
                                                                   .host_env = HostEnv::Prod,
                                                                   .client_name = "c",
                                                                   .command = "rm -rf /tmp/x",
                                                                   .risk_level = RiskLevel::L2,
                                                                   .reason = "why",
                                                                   .requires_confirmation = true,
                                                                   .timeout_sec = 30}});
  // The second response sets only its id. Its `approved` and `confirmation_verified` then hold
  // their defaults and have to be written, because the reader refuses a response without
  // "touch_id_verified"; the unset scope and reason stay out.
  expect_all_cross<CommandApprovalResponse>({CommandApprovalResponse{.request_id = "r",
                                                                     .approved = true,
                                                                     .scope = ApprovalScope::SessionReadonly,
                                                                     .reason = "ok",
                                                                     .confirmation_verified = true},
                                             CommandApprovalResponse{.request_id = "r"}});
  expect_all_cross<SftpDiffApprovalRequest>({SftpDiffApprovalRequest{.request_id = "r",
                                                                     .session_id = 1,
                                                                     .host_env = HostEnv::Stg,
                                                                     .remote_path = "/etc/x",
                                                                     .unified_diff = "@@ -1 +1 @@",
                                                                     .added_lines = 1,
                                                                     .removed_lines = 2,
                                                                     .is_new_file = true,
                                                                     .timeout_sec = 0}});
  expect_all_cross<SftpDiffApprovalResponse>(
      {SftpDiffApprovalResponse{.request_id = "r", .approved = true, .reason = "r"}, SftpDiffApprovalResponse{}});
  expect_all_cross<PolicyEvaluationResult>({PolicyEvaluationResult{.risk_level = RiskLevel::L3,
                                                                   .reason = "r",
                                                                   .matched_rules = {"l3:rm_protected_path"},
                                                                   .extracted_commands = {"rm", "ls"},
                                                                   .parse_failed = true,
                                                                   .requires_confirmation = true},
                                            PolicyEvaluationResult{}});
  // The session id of an alert is optional, and 0 is a value of it. If a writer treated 0 as
  // empty, the first event would come back without a session and compare unequal.
  expect_all_cross<PolicyAlertEvent>({PolicyAlertEvent{.session_id = 0,
                                                       .host_id = "h",
                                                       .host_name = "n",
                                                       .host_env = HostEnv::Stg,
                                                       .client_name = "c",
                                                       .command = "x",
                                                       .risk_level = RiskLevel::L3,
                                                       .reason = "r"},
                                      PolicyAlertEvent{}});
  expect_all_cross<McpServerStatus>({McpServerStatus{.enabled = true,
                                                     .bind_addr = "::1",
                                                     .port = 8765,
                                                     .http_url = qp::mcp_http_url("::1", 8765),
                                                     .uds_path = "/m",
                                                     .running = true,
                                                     .active_clients = 2}});
}

TEST(CrossProfile, ForwardsCommandsHighlightsAndFiles) {
  expect_all_cross<PortForwardItem>({PortForwardItem{.id = "p",
                                                     .host_id = "h",
                                                     .name = "db",
                                                     .kind = PortForwardKind::Remote,
                                                     .bind_addr = "0.0.0.0",
                                                     .bind_port = 8080,
                                                     .target_host = "db",
                                                     .target_port = 5432,
                                                     .auto_start = true,
                                                     .updated_at = 4},
                                     PortForwardItem{.bind_addr = "127.0.0.1"}, PortForwardItem{}});
  // In the error status `bound_port` is set to 0, which is not the same as unset. The stopped
  // status from the factory leaves such optionals as it makes them, and whatever they hold must
  // come back equal.
  expect_all_cross<PortForwardRuntimeStatus>(
      {PortForwardRuntimeStatus::stopped("p", "h"), PortForwardRuntimeStatus{.state = PortForwardState::Error,
                                                                             .active_connections = 1,
                                                                             .total_connections = 2,
                                                                             .bytes_tx = UINT64_MAX,
                                                                             .bound_port = 0,
                                                                             .error_message = "bind failed",
                                                                             .started_at_ms = 1}});
  // `auto_enter` is false here because a missing key reads as true; a writer that left out false
  // values would turn the setting round. The newline in the command has to be escaped in JSON text
  // and come back as one character.
  expect_all_cross<QuickCommandItem>({QuickCommandItem{.id = "q",
                                                       .group_name = "g",
                                                       .title = "t",
                                                       .command = "ls\n",
                                                       .auto_enter = false,
                                                       .sort_order = -3,
                                                       .updated_at = 1},
                                      QuickCommandItem{}});
  // Like `auto_enter` above, `enabled` reads as true when missing, so false is the value worth
  // sending. The pattern holds one backslash, which JSON doubles in the text and the reader has to
  // undo.
  HighlightRule rule{.pattern = "\\d+", .fg = "#FFF", .bg = "#000", .bold = true, .enabled = false};
  expect_all_cross<HighlightRule>({rule, HighlightRule{}});
  // The set's second rule is default-built, so a rule with no colours crosses inside a list as
  // well. Rules are compared in order, which makes a swapped pair unequal.
  expect_all_cross<HighlightSetItem>(
      {HighlightSetItem{.id = "s", .name = "n", .rules = {rule, {}}, .is_default = true, .updated_at = 7},
       HighlightSetItem{}});
  // 04755 is octal, 4*512 + 7*64 + 5*8 + 5 = 2541, and the JSON carries the decimal number. The
  // modification time is signed, so a time before the epoch such as -1 is a valid value.
  expect_all_cross<SftpEntry>({SftpEntry{.name = "a",
                                         .path = "/a",
                                         .is_dir = true,
                                         .is_symlink = true,
                                         .size = UINT64_MAX,
                                         .permissions = 04755,
                                         .modified_at = -1},
                               SftpEntry{}});
  // The length 3 is needed because a std::string built from the bare pointer would stop at the
  // zero byte and hold just "x". JSON has to escape that byte, and the reader has to give back all
  // three characters.
  expect_all_cross<SftpReadResult>({SftpReadResult{.path = "/p",
                                                   .content = std::string("x\0y", 3),
                                                   .offset = 3,
                                                   .total_size = 9,
                                                   .truncated = true,
                                                   .redacted_count = 1}});
  expect_all_cross<SftpWriteResult>(
      {SftpWriteResult{.path = "/p", .bytes_written = 3, .backup_path = "/p.bak", .diff = "d"}, SftpWriteResult{}});
  expect_all_cross<SftpTransferProgress>({SftpTransferProgress{.transfer_id = "t",
                                                               .session_id = 1,
                                                               .direction = "upload",
                                                               .local_path = "/l",
                                                               .remote_path = "/r",
                                                               .bytes_transferred = 1,
                                                               .total_bytes = 2,
                                                               .completed = true,
                                                               .error = "e"},
                                          SftpTransferProgress{}});
}

TEST(CrossProfile, CredentialSecretsAgreeOnTheSharedKeys) {
  // The two sides have separate credential types here, so the crossing helper, which takes one
  // type for both, does not fit and the members are compared one by one.
  CredentialSecret secret;
  secret.password = quarrin::SecretString("pw");
  secret.private_key_pem = quarrin::SecretString("-----BEGIN-----\n");
  secret.passphrase = quarrin::SecretString("pp");
  secret.gateway_password = quarrin::SecretString("gw");
  secret.brisle_passcode = quarrin::SecretString("123");
  secret.access_key_hex = quarrin::SecretString("abcd");
  // The daemon reads what the application answers, and ignores the key only the app knows.
  auto daemon = qp::decode<qp::CredentialSecret>(qj::parse_strict(encode_credential_json(secret).view()));
  EXPECT_EQ(daemon.password->view(), "pw");
  EXPECT_EQ(daemon.private_key_pem->view(), "-----BEGIN-----\n");
  EXPECT_EQ(daemon.passphrase->view(), "pp");
  EXPECT_EQ(daemon.gateway_password->view(), "gw");
  EXPECT_EQ(daemon.brisle_passcode->view(), "123");
  // The application's type has no such member and its text no such key, so on the daemon's side
  // the optional stays unset; it is not an empty code.
  EXPECT_FALSE(daemon.brisle_ephemeral_code);
  // The daemon's form reads on the application's side without the daemon-only key.
  auto app = decode_credential_json(R"({"password":null,"passphrase":"p","brisle_ephemeral_code":"c"})");
  // A null password reads the same as a missing one: the member is unset, not set to an empty
  // secret. A caller can therefore ask whether there is a password by testing the member.
  EXPECT_FALSE(app.password);
  EXPECT_EQ(app.passphrase->view(), "p");
  EXPECT_FALSE(app.access_key_hex);
  // Unset secrets are left out altogether rather than written as null, so an empty credential
  // gives exactly two characters.
  EXPECT_EQ(encode_credential_json(CredentialSecret{}).view(), "{}");
}

TEST(CrossProfile, SecretFetchRequest) {
  // An unknown member is dropped on reading and so does not appear in the rewritten text. For the
  // required `ref_id`, null counts as missing, while a value of the wrong type gets an error of
  // its own that names what was found.
  check<SecretFetchRequest>({
      {R"({"ref_id":"host-1","extra":1})", R"({"ref_id":"host-1"})"},
      {R"({})", "error: missing field `ref_id`"},
      {R"({"ref_id":null})", "error: missing field `ref_id`"},
      {R"({"ref_id":7})", "error: invalid type: integer `7`, expected a string"},
  });
}

// ---- hosts: the application's defaults and rules ------------------------------------------

const std::string kMinimalHostOut =
    R"({"auth_type":"agent","created_at":0,"crypto_profile":"modern","env":"dev","extra":{},"hostname":"h",)"
    R"("id":"i","keepalive_sec":30,"mcp_enabled":false,"name":"n","port":22,"protocol":"ssh","proxy_type":"none",)"
    R"("tags":[],"updated_at":0,"username":""})";

// Gives the expected text of a host that differs from the minimal one in a few members. Merging
// and dumping puts a new key such as "key_path" at its sorted place, which is where the writer has
// it. It can add or replace members but not take one away.
std::string host_out(const std::string& changes) {
  auto v = qj::parse_strict(kMinimalHostOut);
  v.update(qj::parse_strict(changes));
  return qj::dump(v);
}

TEST(HostRecords, ApplicationSettingsFollowTheProtocol) {
  // The braces are left out so that each case can append members before closing the object. These
  // three fields are the only ones a host needs; everything else has a default or may be absent.
  const std::string min = R"("id":"i","name":"n","hostname":"h")";
  // The port and login method depend on the protocol, so the protocol has to be settled before
  // those defaults are picked, whatever the order of the keys. Missing or null it is ssh, giving
  // port 22 and "agent"; "rdp" gives 3389 and "password", "brisle" gives 28418 and "password". Bad
  // values fail the whole read: 70000 is above 65535, and "Agent" differs from "agent" in case.
  check<HostItem>({
      {"{" + min + "}", kMinimalHostOut},
      {"{" + min + R"(,"protocol":"rdp"})", host_out(R"({"protocol":"rdp","port":3389,"auth_type":"password"})")},
      {"{" + min + R"(,"protocol":"brisle"})",
       host_out(R"({"protocol":"brisle","port":28418,"auth_type":"password"})")},
      // An explicit port or login method wins over the protocol's.
      {"{" + min + R"(,"protocol":"rdp","port":13389,"auth_type":"agent"})",
       host_out(R"({"protocol":"rdp","port":13389,"auth_type":"agent"})")},
      // Null reads as missing wherever a default exists.
      {"{" + min + R"(,"port":null,"env":null,"extra":null,"tags":null,"protocol":null,"folder_id":null})",
       kMinimalHostOut},
      {"{" + min + R"(,"keepalive_sec":null,"created_at":null,"username":null})", kMinimalHostOut},
      // Members of `extra` other than the known ones are carried along.
      {"{" + min + R"(,"extra":{"custom":[1,1.0,{"k":null}]}})",
       host_out(R"({"extra":{"custom":[1,1.0,{"k":null}]}})")},
      // Absent optional values are left out, present ones written.
      {"{" + min + R"(,"key_path":"/k","jump_host_id":"j"})", host_out(R"({"key_path":"/k","jump_host_id":"j"})")},
      // Nothing is repaired.
      {R"({"id":"i","name":null,"hostname":"h"})", "error: missing field `name`"},
      {R"({"name":"n","hostname":"h"})", "error: missing field `id`"},
      {"{" + min + R"(,"auth_type":"Agent"})",
       "error: unknown variant `Agent`, expected one of `password`, `key_file`, `key_managed`, `agent`, "
       "`keyboard_interactive`"},
      {"{" + min + R"(,"protocol":"vnc"})", "error: unknown variant `vnc`, expected one of `ssh`, `rdp`, `brisle`"},
      {"{" + min + R"(,"port":70000})", "error: invalid value: integer `70000`, expected u16"},
      {"{" + min + R"(,"keepalive_sec":-1})", "error: invalid value: integer `-1`, expected u32"},
  });
}

TEST(HostRecords, RdpHostsAreNeverOpenToAgents) {
  const std::string agents =
      R"("id":"i","name":"n","hostname":"h","mcp_enabled":true,"mcp_policy_override":"strict_approve")";
  // For an RDP host the flag is turned to false and the override vanishes from the text, although
  // the input asked for both; ssh and brisle hosts with the same input keep them. The last case
  // shows that the types are checked before the rule applies: "yes" is refused even though the
  // value would have been thrown away.
  check<HostItem>({
      {"{" + agents + R"(,"protocol":"rdp"})", host_out(R"({"protocol":"rdp","port":3389,"auth_type":"password"})")},
      {"{" + agents + R"(,"protocol":"ssh"})",
       host_out(R"({"mcp_enabled":true,"mcp_policy_override":"strict_approve"})")},
      {"{" + agents + R"(,"protocol":"brisle"})",
       host_out(R"({"protocol":"brisle","port":28418,"auth_type":"password","mcp_enabled":true,)"
                R"("mcp_policy_override":"strict_approve"})")},
      // A value of the wrong type still fails on an RDP host.
      {R"({"id":"i","name":"n","hostname":"h","protocol":"rdp","mcp_enabled":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
  });
  // The input for creating or changing a host goes through the same rule. Its text differs from a
  // stored host's in having no times, and no id when none was given.
  check<UpsertHostInput>({
      {R"({"name":"n","hostname":"h","protocol":"rdp","mcp_enabled":true,"mcp_policy_override":"standard"})",
       R"({"auth_type":"password","crypto_profile":"modern","env":"dev","extra":{},"hostname":"h",)"
       R"("keepalive_sec":30,"mcp_enabled":false,"name":"n","port":3389,"protocol":"rdp","proxy_type":"none",)"
       R"("tags":[],"username":""})"},
  });

  // Records built in memory: the writer closes them, and so does apply_host_rules.
  HostItem rdp{.id = "r",
               .protocol = HostProtocol::Rdp,
               .mcp_enabled = true,
               .mcp_policy_override = McpPolicyOverride::Standard};
  // No reader has touched this record, so the next two checks show that the writer applies the
  // rule on its own. The flag is written as false, whereas the override's key is absent.
  JsonValue written = write(rdp);
  EXPECT_EQ(written["mcp_enabled"], false);
  EXPECT_FALSE(written.contains("mcp_policy_override"));
  // This call changes the record itself, for code that goes on using it in memory and does not
  // pass it through the reader or writer.
  apply_host_rules(rdp);
  EXPECT_FALSE(rdp.mcp_enabled);
  EXPECT_FALSE(rdp.mcp_policy_override);
  UpsertHostInput input{.protocol = HostProtocol::Rdp, .mcp_enabled = true};
  apply_host_rules(input);
  EXPECT_FALSE(input.mcp_enabled);
  // The counterpart: the rule depends on the protocol, and a host left at the default protocol
  // keeps its agents.
  HostItem ssh{.mcp_enabled = true};
  apply_host_rules(ssh);
  EXPECT_TRUE(ssh.mcp_enabled);
}

TEST(HostRecords, InputsKindsAndPeerSettings) {
  // A new host's input has no id and writes none.
  EXPECT_FALSE(write(UpsertHostInput{.name = "n"}).contains("id"));
  // A null id reads as no id and is left out again, which is how the input for a new host looks.
  // The null keepalive takes the default of 30.
  check<UpsertHostInput>({{R"({"id":null,"name":"n","hostname":"h","username":"u","keepalive_sec":null})",
                           R"({"auth_type":"agent","crypto_profile":"modern","env":"dev","extra":{},"hostname":"h",)"
                           R"("keepalive_sec":30,"mcp_enabled":false,"name":"n","port":22,"protocol":"ssh",)"
                           R"("proxy_type":"none","tags":[],"username":"u"})"}});

  // The marker counts only at the start of the id. The second id contains the same characters
  // after an "x" and is an ordinary host.
  EXPECT_TRUE(is_ephemeral(HostItem{.id = "__ephemeral_rdp_1"}));
  EXPECT_FALSE(is_ephemeral(HostItem{.id = "x__ephemeral_"}));
  EXPECT_TRUE(is_rdp(HostItem{.protocol = HostProtocol::Rdp}));
  EXPECT_TRUE(is_brisle(HostItem{.protocol = HostProtocol::Brisle}));

  // `extra` is the text of the host's whole `extra` value, not just of its "brisle" part, so a
  // case can also give that value a shape that has no such part. An empty `expected` stands for
  // the defaults.
  struct PeerCase {
    std::string extra;
    BrisleHostConfig expected;
  };
  // Unlike the record readers, this one does not fail on bad input. An `extra` that is a list, one
  // without "brisle", and one where "brisle" is a string all give the default settings. In the
  // last case four members are unusable, "Zsh" among them for its capital, and `hub_node_id` is
  // still taken.
  const std::vector<PeerCase> peers{
      {R"([1])", {}},
      {R"({"rdp":{}})", {}},
      {R"({"brisle":"x"})", {}},
      {R"({"brisle":{"target_kind":"direct_addr","direct_addr":"10.0.0.1:9","preferred_shell":"fish",)"
       R"("request_trust_pair":true,"hub_node_id":"n","pinned_fingerprint":"fp","device_id":"123"}})",
       {.target_kind = BrisleTargetKind::DirectAddr,
        .device_id = "123",
        .direct_addr = "10.0.0.1:9",
        .preferred_shell = BrisleShellKind::Fish,
        .pinned_fingerprint = "fp",
        .request_trust_pair = true,
        .hub_node_id = "n"}},
      // Each member of the wrong type, or an unknown word, keeps its default alone.
      {R"({"brisle":{"target_kind":"phone","device_id":5,"preferred_shell":"Zsh","request_trust_pair":"yes",)"
       R"("hub_node_id":"n"}})",
       {.hub_node_id = "n"}},
  };
  // The host is otherwise default-built, its protocol included, so the settings are read from
  // `extra` whether or not the host is a Brisle one.
  for (const auto& c : peers) {
    EXPECT_EQ(brisle_config(HostItem{.extra = qj::parse_strict(c.extra)}), c.expected) << c.extra;
  }
}

TEST(FolderRecords, NoDefaultsAndAbsentValuesLeftOut) {
  // A missing sort order or creation time is an error and does not become 0, which would look like
  // a real position or time. Only the parent may be absent; null means the same, and the writer
  // then leaves the key out.
  check<FolderItem>({
      {R"({"id":"f","parent_id":null,"name":"A","sort_order":1,"created_at":2,"updated_at":3})",
       R"({"created_at":2,"id":"f","name":"A","sort_order":1,"updated_at":3})"},
      {R"({"id":"f","name":"A","created_at":2,"updated_at":3})", "error: missing field `sort_order`"},
      {R"({"id":"f","name":"A","sort_order":1,"updated_at":3})", "error: missing field `created_at`"},
  });
  check<CreateFolderInput>({{R"({"name":"A","sort_order":0})", R"({"name":"A","sort_order":0})"},
                            {R"({"name":"A"})", "error: missing field `sort_order`"}});
  check<UpdateFolderInput>(
      {{R"({"id":"f","name":"A","sort_order":2,"parent_id":null})", R"({"id":"f","name":"A","sort_order":2})"}});
  // `connected` must be stated, since a default would claim something about the host that nobody
  // said. The environment is the enum here, so "qa", which an audit row takes as text, fails the
  // read.
  check<HostSummary>({
      {R"({"id":"h","name":"n","env":"prod","tags":[],"connected":false,"group":null})",
       R"({"connected":false,"env":"prod","id":"h","name":"n","tags":[]})"},
      {R"({"id":"h","name":"n","env":"prod","tags":[]})", "error: missing field `connected`"},
      {R"({"id":"h","name":"n","env":"qa","tags":[],"connected":true})",
       "error: unknown variant `qa`, expected one of `local`, `dev`, `stg`, `prod`"},
  });
}

// ---- sessions, events, command execution ---------------------------------------------------

const std::string kSessionRequired =
    R"("session_id":5,"session_uuid":"u","host_id":"h","host_name":"n","host_env":"dev","state":"connected")";

TEST(SessionRecords, DefaultsAndTheEphemeralRule) {
  // What a session with only its six required fields is written as: flags false, counters 0, owner
  // "human", protocol "ssh". The optional texts, such as `cwd` and `error_code`, have no key at
  // all.
  const std::string out_min =
      R"({"ai_attached":false,"ai_paused":false,"attempt":0,"busy":false,"created_at_ms":0,"host_env":"dev",)"
      R"("host_id":"h","host_name":"n","is_ephemeral":false,"max_attempts":0,"owner":"human","protocol":"ssh",)"
      R"("session_id":5,"session_uuid":"u","state":"connected","state_seq":0})";
  // Null gives the same output as a missing key, both for fields with a default such as `owner`
  // and for optional ones such as `cwd`. The wording of a bad variant depends on the number of
  // choices: two are joined by "or", while longer lists start with "one of".
  check<SessionInfo>({
      {"{" + kSessionRequired + "}", out_min},
      {"{" + kSessionRequired + R"(,"cwd":null,"owner":null,"busy":null,"external_badge":null})", out_min},
      {R"({"session_id":5,"session_uuid":"u","host_id":"h","host_name":"n","host_env":"dev"})",
       "error: missing field `state`"},
      {"{" + kSessionRequired + R"(,"owner":"agent"})", "error: unknown variant `agent`, expected `human` or `mcp`"},
  });
  SessionInfo rdp = read<SessionInfo>(qj::parse_strict("{" + kSessionRequired + R"(,"protocol":"rdp","cwd":"/x"})"));
  EXPECT_EQ(rdp.protocol, HostProtocol::Rdp);
  JsonValue written = write(rdp);
  EXPECT_EQ(written["protocol"], "rdp");
  EXPECT_EQ(written["cwd"], "/x");
  EXPECT_FALSE(write(SessionInfo{}).contains("cwd"));

  // Builds a session from the required fields and returns just the flag as the reader settled it.
  // `flag` is pasted in before the closing brace, so it is either empty or begins with its own
  // comma.
  auto ephemeral = [](const std::string& host_id, const std::string& flag) {
    std::string in = R"({"session_id":1,"session_uuid":"u","host_id":")" + host_id +
                     R"(","host_name":"n","host_env":"dev","state":"connecting")" + flag + "}";
    return read<SessionInfo>(qj::parse_strict(in)).is_ephemeral;
  };
  // The reader raises the flag if either the input says true or the id has the prefix. An explicit
  // false therefore does not win over the prefix, while an ordinary id with true stays ephemeral;
  // only an ordinary id without the flag gives false.
  EXPECT_TRUE(ephemeral("__ephemeral_rdp_1", R"(,"is_ephemeral":false)"));
  EXPECT_TRUE(ephemeral("__ephemeral_x", R"(,"is_ephemeral":null)"));
  EXPECT_TRUE(ephemeral("__ephemeral_x", ""));
  EXPECT_TRUE(ephemeral("saved", R"(,"is_ephemeral":true)"));
  EXPECT_FALSE(ephemeral("saved", ""));
  // The daemon's own reader takes the flag as given.
  auto strict = qp::decode<SessionInfo>(write(SessionInfo{.host_id = "__ephemeral_x"}), qp::Profile::daemon());
  EXPECT_FALSE(strict.is_ephemeral);
}

TEST(SessionRecords, EventsAndCommandExecution) {
  // `attempt` is optional and disappears when null, while `state_seq` has a default: missing, it
  // becomes 0 and is written. A reader of the event can thus tell "no attempt given" from a
  // number, but not a missing sequence from 0.
  check<SessionStateChangedEvent>({
      {R"({"session_id":1,"state":"error","attempt":null})", R"({"session_id":1,"state":"error","state_seq":0})"},
      {R"({"session_id":1,"state":"error","attempt":2})",
       R"({"attempt":2,"session_id":1,"state":"error","state_seq":0})"},
      {R"({"state":"error"})", "error: missing field `session_id`"},
  });
  check<SessionCwdChangedEvent>({{R"({"session_id":1})", "error: missing field `cwd`"}});
  // Whether the session is paused has to be stated; the event is refused without it and not taken
  // as running. The texts beside it are optional.
  check<McpActivityEvent>({{R"({"session_id":1,"active":true})", "error: missing field `paused`"},
                           {R"({"session_id":1,"active":true,"paused":false,"command":null})",
                            R"({"active":true,"paused":false,"session_id":1})"}});
  // The application's request record has no defaults; the daemon's reader has them.
  check<ExecCommandRequest>({
      {R"({"session_id":1,"command":"ls","timeout_sec":5,"max_bytes":9})", "error: missing field `mode`"},
      {R"({"session_id":1,"command":"ls","mode":null,"timeout_sec":5,"max_bytes":9})", "error: missing field `mode`"},
      {R"({"session_id":1,"command":"ls","mode":"exec","timeout_sec":5})", "error: missing field `max_bytes`"},
  });
  // Read with the protocol's reader and no profile named, the same short request is complete and
  // gets an output limit of 32768 bytes. This is the difference that makes the application fill in
  // each field before it sends.
  EXPECT_EQ(qp::decode<ExecCommandRequest>(qj::parse_strict(R"({"session_id":1,"command":"ls"})")).max_bytes, 32768u);
  // -1 is a valid exit code, because that field is signed, but not a valid duration. The range
  // error names the type the value had to fit.
  check<ExecCommandResult>({
      {R"({"stdout":"","stderr":"","exit_code":-1,"duration_ms":1,"cwd":null,"truncated":false,)"
       R"("omitted_bytes":0,"redacted_count":0})",
       R"({"duration_ms":1,"exit_code":-1,"omitted_bytes":0,"redacted_count":0,"stderr":"","stdout":"",)"
       R"("truncated":false})"},
      {R"({"stdout":"","stderr":"","exit_code":0,"duration_ms":-1,"truncated":false,"omitted_bytes":0,)"
       R"("redacted_count":0})",
       "error: invalid value: integer `-1`, expected u64"},
  });
  // Signal names are matched with their case, and the wire uses capitals. An unknown word gives no
  // value instead of an exception, so the caller has to test the result.
  EXPECT_EQ(from_wire<SshSignal>("sigint"), std::nullopt);
  EXPECT_EQ(from_wire<SshSignal>("SIGTERM"), SshSignal::SigTerm);
}

// ---- audit, approvals, policy, MCP ---------------------------------------------------------

const std::string kAuditRequired =
    R"("id":1,"timestamp_ms":2,"client_name":"c","transport":"http","tool_name":"exec_command","raw_input":"ls",)"
    R"("risk_level":"L1","decision":"auto_allow","redacted_count":0)";

TEST(OversightRecords, AuditRowsAndQueries) {
  // A row from a daemon that sends no "chain" is intact, and none that says nothing of its time's
  // order runs back.
  const std::string out =
      R"({"chain":"intact","client_name":"c","decision":"auto_allow","id":1,"raw_input":"ls","redacted_count":0,)"
      R"("risk_level":"L1","time_runs_back":false,"timestamp_ms":2,"tool_name":"exec_command","transport":"http"})";
  // The limits of a row: 2147483648 is one more than a signed 32-bit exit code can hold. `chain`,
  // `decision` and `risk_level` are closed sets of words and matched exactly, so "l2" fails, while
  // `host_env` passes as free text. The redaction count has no default and must be there.
  check<McpAuditLogItem>({
      {"{" + kAuditRequired + "}", out},
      {"{" + kAuditRequired + R"(,"exit_code":null,"host_id":null,"session_id":null,"output_preview":null})", out},
      {"{" + kAuditRequired + R"(,"host_env":"qa","chain":"changed"})",
       R"({"chain":"changed","client_name":"c","decision":"auto_allow","host_env":"qa","id":1,"raw_input":"ls",)"
       R"("redacted_count":0,"risk_level":"L1","time_runs_back":false,"timestamp_ms":2,"tool_name":"exec_command",)"
       R"("transport":"http"})"},
      {with("{" + kAuditRequired + "}", R"({"chain":"forged"})"),
       "error: unknown variant `forged`, expected one of `intact`, `changed`, `removed_after`"},
      {"{" + kAuditRequired + R"(,"exit_code":2147483648})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {with("{" + kAuditRequired + "}", R"({"decision":"pending"})"),
       "error: unknown variant `pending`, expected one of `auto_allow`, `user_approved`, `user_denied`, "
       "`hard_denied`, `timeout`"},
      {with("{" + kAuditRequired + "}", R"({"risk_level":"l2"})"),
       "error: unknown variant `l2`, expected one of `L1`, `L2`, `L3`"},
      {R"({"id":1,"timestamp_ms":2,"client_name":"c","transport":"http","tool_name":"t","raw_input":"ls",)"
       R"("risk_level":"L1","decision":"auto_allow"})",
       "error: missing field `redacted_count`"},
  });
  // A query without filters is an empty object. Each filter that is set adds one key, so the
  // daemon sees just what was asked for and no made-up defaults.
  EXPECT_EQ(qj::dump(write(AuditQuery{})), "{}");
  EXPECT_EQ(qj::dump(write(AuditQuery{.risk_level = RiskLevel::L3, .limit = 500})),
            R"({"limit":500,"risk_level":"L3"})");
  // Null lifts a filter just as leaving it out does. A negative limit is refused instead of
  // wrapping round to a huge unsigned number.
  check<AuditQuery>({{R"({"host_id":null,"limit":null})", "{}"},
                     {R"({"limit":-1})", "error: invalid value: integer `-1`, expected u64"}});
  EXPECT_EQ(from_wire<AuditExportFormat>("csv"), AuditExportFormat::Csv);
  EXPECT_EQ(from_wire<AuditExportFormat>("CSV"), std::nullopt);
}

TEST(OversightRecords, ApprovalsFailClosedOnAnyDoubt) {
  // `session_id` and `timeout_sec` are left out on purpose, so each case can supply, spoil or omit
  // them. To change a field that is already in here, the cases use `with`.
  const std::string req =
      R"("request_id":"r","host_id":"h","host_name":"n","host_env":"prod","client_name":"c","command":"ls",)"
      R"("risk_level":"L2","reason":"why","requires_touch_id":false)";
  // Any field the decision rests on must be present and valid, or the whole request is refused. A
  // timeout of 0 is accepted as a value, but a missing or null one is an error. Session 4294967295
  // is the largest that fits and 4294967296 fails. Details about the client are softer: the
  // numbers become 0 and the transport empty, while an absent pid or executable is left out.
  check<CommandApprovalRequest>({
      // A daemon that names no client number: 0, each question its own card.
      // Nor who else it is.
      {"{" + req + R"(,"session_id":4294967295,"timeout_sec":0,"unknown":1})",
       R"({"client_name":"c","client_name_number":0,"client_number":0,"client_transport":"","command":"ls",)"
       R"("host_env":"prod","host_id":"h","host_name":"n","reason":"why","request_id":"r","requires_touch_id":false,)"
       R"("risk_level":"L2","session_id":4294967295,"timeout_sec":0})"},
      {"{" + req +
           R"(,"session_id":1,"timeout_sec":0,"client_number":5,"client_name_number":2,)"
           R"("client_transport":"stdio","client_pid":4321,"client_executable":"/usr/bin/quarrin-mcp"})",
       R"({"client_executable":"/usr/bin/quarrin-mcp","client_name":"c","client_name_number":2,"client_number":5,)"
       R"("client_pid":4321,"client_transport":"stdio","command":"ls","host_env":"prod","host_id":"h",)"
       R"("host_name":"n","reason":"why","request_id":"r","requires_touch_id":false,"risk_level":"L2",)"
       R"("session_id":1,"timeout_sec":0})"},
      {"{" + req + R"(,"session_id":1,"timeout_sec":0,"client_pid":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {"{" + req + R"(,"session_id":1,"timeout_sec":0,"client_number":-1})",
       "error: invalid value: integer `-1`, expected u64"},
      {"{" + req + R"(,"session_id":1})", "error: missing field `timeout_sec`"},
      {"{" + req + R"(,"session_id":1,"timeout_sec":null})", "error: missing field `timeout_sec`"},
      {"{" + req + R"(,"session_id":-1,"timeout_sec":0})", "error: invalid value: integer `-1`, expected u32"},
      {"{" + req + R"(,"session_id":4294967296,"timeout_sec":0})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {with("{" + req + "}", R"({"session_id":1,"timeout_sec":0,"risk_level":"L4"})"),
       "error: unknown variant `L4`, expected one of `L1`, `L2`, `L3`"},
      {with("{" + req + "}", R"({"session_id":1,"timeout_sec":0,"host_env":"qa"})"),
       "error: unknown variant `qa`, expected one of `local`, `dev`, `stg`, `prod`"},
  });
  // A response that approves but does not say whether the person was verified is refused; it is
  // not read as "not verified". The key "touch_id_verified" is the record's
  // `confirmation_verified`. The scope and reason may be absent.
  check<CommandApprovalResponse>({
      {R"({"request_id":"r","approved":false,"scope":null,"reason":null,"touch_id_verified":false})",
       R"({"approved":false,"request_id":"r","touch_id_verified":false})"},
      {R"({"request_id":"r","approved":true,"scope":"session_readonly","touch_id_verified":false})",
       R"({"approved":true,"request_id":"r","scope":"session_readonly","touch_id_verified":false})"},
      {R"({"request_id":"r","approved":true})", "error: missing field `touch_id_verified`"},
  });
  check<SftpDiffApprovalRequest>({{R"({"request_id":"r"})", "error: missing field `session_id`"}});
  check<SftpDiffApprovalResponse>({{R"({"request_id":"r","approved":true,"touch_id_verified":true,"reason":null})",
                                    R"({"approved":true,"request_id":"r","touch_id_verified":true})"}});
}

TEST(OversightRecords, PolicyAndMcpStatus) {
  // Risk levels can be compared, and the order of the enumerators carries the meaning: L1 is below
  // L2, L2 below L3. Code that takes the maximum of several levels gets the highest risk, so a
  // reordered enum would change results without failing to compile.
  EXPECT_LT(RiskLevel::L1, RiskLevel::L2);
  EXPECT_GT(RiskLevel::L3, RiskLevel::L2);
  EXPECT_EQ(std::max({RiskLevel::L2, RiskLevel::L1, RiskLevel::L3}), RiskLevel::L3);
  // Each word is tried on both types. "auto-allow" differs from the valid decision "auto_allow"
  // only in its hyphen, and "l2" from the valid level only in its case.
  for (const char* bad : {"l2", "L0", "auto-allow"}) {
    EXPECT_FALSE(from_wire<RiskLevel>(bad)) << bad;
    EXPECT_FALSE(from_wire<PolicyDecision>(bad)) << bad;
  }
  const std::string verdict =
      R"("risk_level":"L2","reason":"r","extracted_commands":[],"parse_failed":false,"requires_touch_id":false)";
  // An empty list of rules says that none matched and is accepted. A missing or null list says
  // nothing and is refused, so the two cannot be confused by whoever reads the verdict.
  check<PolicyEvaluationResult>({
      {"{" + verdict + R"(,"matched_rules":[]})",
       R"({"extracted_commands":[],"matched_rules":[],"parse_failed":false,"reason":"r","requires_touch_id":false,)"
       R"("risk_level":"L2"})"},
      {"{" + verdict + "}", "error: missing field `matched_rules`"},
      {"{" + verdict + R"(,"matched_rules":null})", "error: missing field `matched_rules`"},
  });
  const std::string alert = R"("client_name":"c","command":"x","risk_level":"L3","reason":"r")";
  // An alert need not belong to a session or host; null and missing both mean that. If a value is
  // given it is still checked, so 4294967296 fails as a session id and "qa" as an environment.
  check<PolicyAlertEvent>({
      {"{" + alert + "}", R"({"client_name":"c","command":"x","reason":"r","risk_level":"L3"})"},
      {"{" + alert + R"(,"session_id":null,"host_env":null})",
       R"({"client_name":"c","command":"x","reason":"r","risk_level":"L3"})"},
      {"{" + alert + R"(,"session_id":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {"{" + alert + R"(,"host_env":"qa"})",
       "error: unknown variant `qa`, expected one of `local`, `dev`, `stg`, `prod`"},
  });
  const std::string status = R"("enabled":true,"bind_addr":"127.0.0.1","http_url":"u","uds_path":"/m","running":true)";
  // The port has to fit 16 bits, so 70000 and -1 are refused and not cut down; 70000 reduced to 16
  // bits would have been 4464. The client count has no default.
  check<McpServerStatus>({
      {"{" + status + R"(,"port":70000,"active_clients":0})", "error: invalid value: integer `70000`, expected u16"},
      {"{" + status + R"(,"port":-1,"active_clients":0})", "error: invalid value: integer `-1`, expected u16"},
      {"{" + status + R"(,"port":1})", "error: missing field `active_clients`"},
  });
}

// ---- port forwards, quick commands, highlights, files --------------------------------------

TEST(AssetRecords, PortForwardDefaults) {
  check<PortForwardItem>({
      {R"({"id":"p","host_id":"h","kind":"local","bind_port":8080})",
       R"({"auto_start":false,"bind_addr":"127.0.0.1","bind_port":8080,"host_id":"h","id":"p","kind":"local",)"
       R"("name":"","updated_at":0})"},
      {R"({"id":"p","host_id":"h","kind":"local","bind_port":8080,"bind_addr":null,"target_host":null,"name":null})",
       R"({"auto_start":false,"bind_addr":"127.0.0.1","bind_port":8080,"host_id":"h","id":"p","kind":"local",)"
       R"("name":"","updated_at":0})"},
      {R"({"id":"p","host_id":"h","kind":"Local","bind_port":8080})",
       "error: unknown variant `Local`, expected one of `local`, `remote`, `dynamic`"},
      {R"({"id":"p","host_id":"h","kind":"local"})", "error: missing field `bind_port`"},
  });
  // The counters start at 0 and are written, whereas the bound port is left out when null. The
  // state must be given.
  check<PortForwardRuntimeStatus>({
      {R"({"id":"p","host_id":"h","state":"active","bound_port":null})",
       R"({"active_connections":0,"bytes_rx":0,"bytes_tx":0,"host_id":"h","id":"p","state":"active",)"
       R"("total_connections":0})"},
      {R"({"id":"p","host_id":"h"})", "error: missing field `state`"},
  });
}

TEST(AssetRecords, QuickCommandsAndHighlightSets) {
  // The three inputs differ only in `auto_enter`: missing and null both read as true, and only an
  // explicit false turns it off. A command without a group goes into "Default".
  check<QuickCommandItem>({
      {R"({"id":"q","title":"t","command":"c"})",
       R"({"auto_enter":true,"command":"c","group_name":"Default","id":"q","sort_order":0,"text_from_sync":false,"title":"t","updated_at":0})"},
      {R"({"id":"q","title":"t","command":"c","auto_enter":null})",
       R"({"auto_enter":true,"command":"c","group_name":"Default","id":"q","sort_order":0,"text_from_sync":false,"title":"t","updated_at":0})"},
      {R"({"id":"q","title":"t","command":"c","auto_enter":false})",
       R"({"auto_enter":false,"command":"c","group_name":"Default","id":"q","sort_order":0,"text_from_sync":false,"title":"t","updated_at":0})"},
      {R"({"id":"q","command":"c"})", "error: missing field `title`"},
  });
  // A rule needs only its pattern and is then enabled and not bold. A colour that is not given has
  // no key in the output.
  check<HighlightRule>({
      {R"({"pattern":"err"})", R"({"bold":false,"enabled":true,"pattern":"err"})"},
      {R"({"pattern":"err","enabled":null,"bold":null,"fg":null})", R"({"bold":false,"enabled":true,"pattern":"err"})"},
      {R"({"pattern":"err","fg":"#f00","enabled":false})",
       R"({"bold":false,"enabled":false,"fg":"#f00","pattern":"err"})"},
  });
  // A list held as text inside a string is refused and not parsed a second time. One bad rule
  // fails the whole set: the middle rule here has no pattern, and the reader neither skips it nor
  // returns the other two.
  check<HighlightSetItem>({
      {R"({"id":"s","name":"n"})", R"({"id":"s","is_default":false,"name":"n","rules":[],"updated_at":0})"},
      {R"({"id":"s","name":"n","rules":null})",
       R"({"id":"s","is_default":false,"name":"n","rules":[],"updated_at":0})"},
      {R"({"id":"s","name":"n","rules":"[{\"pattern\":\"x\"}]"})",
       "error: invalid type: string \"[{\\\"pattern\\\":\\\"x\\\"}]\", expected a sequence"},
      {R"({"id":"s","name":"n","rules":[{"pattern":"a"},{"bold":true},{"pattern":"c"}]})",
       "error: missing field `pattern`"},
  });
  // Rules keep their order.
  auto set = read<HighlightSetItem>(
      qj::parse_strict(R"({"id":"s","name":"n","rules":[{"pattern":"b"},{"pattern":"a","enabled":false}]})"));
  // ASSERT stops the test here if the list is too short, because the next lines index into it.
  ASSERT_EQ(set.rules.size(), 2u);
  EXPECT_EQ(set.rules[0].pattern, "b");
  EXPECT_FALSE(set.rules[1].enabled);
}

TEST(AssetRecords, RemoteFiles) {
  const std::string entry = R"("name":"a","path":"/a","is_dir":false,"is_symlink":false,"size":1)";
  // 420 is octal 644 (6*64 + 4*8 + 4), written in decimal. 18446744073709551616 is one more than
  // 64 bits can hold; the parser turns it into a floating-point number, which is why the error
  // speaks of a wrong type and not of a value out of range.
  check<SftpEntry>({
      {"{" + entry + R"(,"permissions":420,"modified_at":null})",
       R"({"is_dir":false,"is_symlink":false,"name":"a","path":"/a","permissions":420,"size":1})"},
      {"{" + entry + "}", "error: missing field `permissions`"},
      {R"({"name":"a","path":"/a","is_dir":false,"is_symlink":false,"size":-1,"permissions":0})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"name":"a","path":"/a","is_dir":false,"is_symlink":false,"size":18446744073709551616,"permissions":0})",
       "error: invalid type: floating point `18446744073709551616.0`, expected u64"},
  });
  // An empty diff is a value and is written as "", while the null backup path is left out. A
  // caller can tell "nothing changed" from a field that was not given.
  check<SftpWriteResult>({{R"({"path":"/p","bytes_written":0,"backup_path":null,"diff":""})",
                           R"({"bytes_written":0,"diff":"","path":"/p"})"}});
  // The input does not mention `exact_text`, and the output has it as true: an answer without the
  // key counts as the exact text.
  check<SftpReadResult>(
      {{R"({"path":"/p","content":"x","offset":0,"total_size":9,"truncated":true,"redacted_count":0})",
        R"({"content":"x","exact_text":true,"offset":0,"path":"/p","redacted_count":0,"total_size":9,"truncated":true})"}});
  const std::string progress =
      R"({"transfer_id":"t","session_id":1,"direction":"UpLoad","local_path":"/l","remote_path":"/r",)"
      R"("bytes_transferred":1,"total_bytes":2,"completed":false})";
  // The direction is free text, not an enum, so the odd spelling "UpLoad" passes the reader and
  // `is_upload` still recognises it. Code that has to know the direction should ask that function
  // and not compare the string.
  auto p = read<SftpTransferProgress>(qj::parse_strict(progress));
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(is_upload(p));
  p.direction = "download";
  EXPECT_FALSE(is_upload(p));
}

TEST(RdpTunnelRecords, DefaultsOfTheRouteAnswer) {
  const std::string req =
      R"("tunnel_id":"t","host_id":"h","connect_host":"127.0.0.1","connect_port":50000,"target_host":"w","target_port":3389)";
  // The route's two ends must be given, the rest has defaults: not direct, an empty summary,
  // counters of 0 and the target kind "rdp". Ports outside 0 to 65535 fail the read.
  check<RdpTunnelInfo>({
      {"{" + req + "}",
       R"({"active_connections":0,"bytes_rx":0,"bytes_tx":0,"connect_host":"127.0.0.1","connect_port":50000,)"
       R"("direct":false,"host_id":"h","route_summary":"","target_host":"w","target_port":3389,"tunnel_id":"t",)"
       R"("tunnel_target_kind":"rdp"})"},
      {R"({"tunnel_id":"t","host_id":"h","connect_host":"c","connect_port":70000,"target_host":"w","target_port":1})",
       "error: invalid value: integer `70000`, expected u16"},
      {R"({"tunnel_id":"t","host_id":"h","connect_host":"c","connect_port":-1,"target_host":"w","target_port":1})",
       "error: invalid value: integer `-1`, expected u16"},
  });
}

// ---- envelope, JSON value, error table, names -----------------------------------------------

TEST(Envelope, ValuesKeepIntegersAndFloatsApart) {
  auto v = qj::parse_strict(R"({"i":1,"f":1.0,"b":true,"s":"x","a":[3],"big":18446744073709551615,"neg":-2})");
  // The typed getters do not convert except from integer to double: 1.0 is no integer and 1 is no
  // boolean, but 1 can be read as 1.0. A mismatch gives an empty result, or a null pointer for
  // strings, so a caller has to test before use.
  EXPECT_EQ(int_value(v["i"]), 1);
  EXPECT_EQ(int_value(v["f"]), std::nullopt);
  EXPECT_EQ(double_value(v["i"]), 1.0);
  EXPECT_EQ(int_value(v["neg"]), -2);
  EXPECT_EQ(bool_value(v["b"]), true);
  EXPECT_EQ(bool_value(v["i"]), std::nullopt);
  EXPECT_EQ(*string_value(v["s"]), "x");
  EXPECT_EQ(string_value(v["i"]), nullptr);
  // A large unsigned integer stays exact, and is no signed integer.
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), UINT64_MAX);
  // The value is above the largest signed 64-bit integer, 9223372036854775807, so the signed
  // getter gives nothing; a cast would have produced -1. The number itself is not lost, as the
  // lines around this one show.
  EXPECT_EQ(int_value(v["big"]), std::nullopt);
  EXPECT_EQ(qj::dump(v["big"]), "18446744073709551615");
  EXPECT_EQ(qj::dump(v["f"]), "1.0");

  // Integer and float differ even at the same amount, but the signedness of an integer does not
  // count, since it depends on how the value was made and not on its text. Key order in an object
  // is ignored; order in a list matters.
  EXPECT_FALSE(same_value(v["i"], v["f"]));
  EXPECT_TRUE(same_value(JsonValue(std::int64_t{1}), JsonValue(std::uint64_t{1})));
  EXPECT_TRUE(same_value(qj::parse_strict(R"({"a":[1,{"b":null}],"c":"d"})"),
                         qj::parse_strict(R"({"c":"d","a":[1,{"b":null}]})")));
  EXPECT_FALSE(same_value(qj::parse_strict("[1,2]"), qj::parse_strict("[2,1]")));
  EXPECT_FALSE(same_value(qj::parse_strict("[1]"), qj::parse_strict("[1.0]")));
  // Four values give three entries: 1 and 1.0 stay apart, while -0.0 and 0.0 are one. For that the
  // hash has to agree with the equality; if the two zeros hashed differently, the set could keep
  // both.
  std::unordered_set<JsonValue, JsonValueHash, JsonValueEqual> set{qj::parse_strict("1"), qj::parse_strict("1.0"),
                                                                   qj::parse_strict("-0.0"), qj::parse_strict("0.0")};
  EXPECT_EQ(set.size(), 3u);

  // The result points into the value itself and is no copy, so it lasts only as long as that value
  // does and is left unchanged. Asking a list for a member or an object for an element gives a
  // null pointer, as does a missing key or an index below 0 or past the end.
  EXPECT_EQ(member(v, "a"), &v["a"]);
  EXPECT_EQ(member(v["a"], "x"), nullptr);
  EXPECT_EQ(member(v, "missing"), nullptr);
  EXPECT_EQ(element(v["a"], 0), &v["a"][0]);
  EXPECT_EQ(element(v["a"], -1), nullptr);
  EXPECT_EQ(element(v["a"], 1), nullptr);
  EXPECT_EQ(element(v, 0), nullptr);
}

TEST(Envelope, RequestsResponsesEventsAndErrors) {
  std::string out;
  // A notification has no id, and the writer leaves the key out and does not write null. Empty
  // parameters are left out as well.
  qp::write_request(notification("core.ping"), out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"core.ping"})");

  // The reader keeps the version text as it came and does not refuse "1.0". The id "7" stays a
  // string and is not equal to the number 7, so an answer that changes the id's type does not
  // match its request. A null result reads as no result.
  auto resp = qp::read_response(qj::parse_strict(R"({"jsonrpc":"1.0","id":"7","result":null})"));
  EXPECT_EQ(resp.jsonrpc, "1.0");
  EXPECT_FALSE(resp.result);
  EXPECT_FALSE(resp.id->is_number());
  EXPECT_NE(*resp.id, RpcId(7));

  // The payload may be null but its key must be there, which the throw below confirms. Unknown
  // members such as "x" are ignored.
  auto event = read_event(qj::parse_strict(R"({"event":"policy.alert","payload":null,"x":1})"));
  EXPECT_EQ(event.event, events::kPolicyAlert);
  EXPECT_TRUE(event.payload.is_null());
  EXPECT_THROW(read_event(qj::parse_strict(R"({"event":"policy.alert"})")), qj::Error);

  // Built from a code alone, the error carries the code's name in its data, which lets the
  // receiver tell errors apart without a table of numbers. With data of one's own, even null, that
  // name is not added: the null passed below is kept as present data.
  auto from_code = RpcError::from_code(TovanErrorCode::KeychainUnavailable, "locked");
  EXPECT_EQ(from_code.code, -32021);
  EXPECT_EQ(qj::dump(*from_code.data), R"({"error_code":"keychain_unavailable"})");
  auto with_data = rpc_error_with_data(TovanErrorCode::KeychainUnavailable, "locked", nullptr);
  EXPECT_EQ(with_data.code, -32021);
  EXPECT_TRUE(with_data.data->is_null());
  EXPECT_EQ(describe(from_code), "RPC Error (-32021): locked");
}

TEST(Vocabulary, ErrorTableMirrorsTheDaemons) {
  struct Row {
    const char* name;
    std::int32_t code;
  };
  // The rows are compared with the daemon's list by position, so a new code has to be entered at
  // the same place here. The order is not numeric: -32049 stands between -32022 and -32030.
  const std::vector<Row> table{
      {"parse_error", -32700},         {"invalid_request", -32600},
      {"method_not_found", -32601},    {"invalid_params", -32602},
      {"internal_error", -32603},      {"host_not_found", -32001},
      {"host_not_authorized", -32002}, {"folder_not_found", -32003},
      {"session_not_found", -32004},   {"session_busy", -32005},
      {"session_forbidden", -32006},   {"policy_hard_denied", -32010},
      {"approval_denied", -32011},     {"approval_timeout", -32012},
      {"auth_failed", -32020},         {"keychain_unavailable", -32021},
      {"ssh_connect_failed", -32022},  {"proxy_failed", -32049},
      {"sftp_error", -32030},          {"rdp_tunnel_failed", -32031},
      {"rdp_port_refused", -32051},    {"brisle_tunnel_denied", -32052},
      {"unauthorized", -32040},        {"daemon_not_running", -32050},
      {"already_exists", -32060},      {"timeout", -32070},
  };
  auto all = qp::all_error_codes();
  // This has to stop the test on a mismatch, since the loop indexes the daemon's list by the
  // length of this table.
  ASSERT_EQ(all.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(qp::error_name(all[i]), table[i].name) << i;
    EXPECT_EQ(qp::rpc_code(all[i]), table[i].code) << i;
  }
  // A number or name outside the table gives no value. Names are matched exactly, so neither a
  // capital nor a hyphen in place of the underscore is forgiven.
  EXPECT_EQ(qp::error_from_rpc_code(-32049), TovanErrorCode::ProxyFailed);
  EXPECT_EQ(qp::error_from_rpc_code(-32000), std::nullopt);
  EXPECT_EQ(qp::error_from_name("Proxy_failed"), std::nullopt);
  EXPECT_EQ(qp::error_from_name("proxy-failed"), std::nullopt);
}

TEST(Vocabulary, MethodAndEventNames) {
  // The application's list, area by area.
  const std::vector<std::string_view> app_methods{
      "core.ping",
      "core.status",
      "core.shutdown",
      "core.configure_mcp",
      "core.attach_application",
      "keychain.asking_person",
      "core.set_language",
      "folders.list",
      "folders.create",
      "folders.update",
      "folders.delete",
      "hosts.list",
      "hosts.get",
      "hosts.create",
      "hosts.update",
      "hosts.delete",
      "hosts.import_ssh_config",
      "quick_commands.list",
      "quick_commands.upsert",
      "quick_commands.delete",
      "highlight_sets.list",
      "highlight_sets.upsert",
      "highlight_sets.delete",
      "port_forwards.list",
      "port_forwards.upsert",
      "port_forwards.delete",
      "port_forwards.status",
      "port_forwards.start",
      "port_forwards.stop",
      "port_forwards.stop_all",
      "sessions.list",
      "sessions.open",
      "sessions.open_ephemeral",
      "sessions.close",
      "sessions.cancel",
      "sessions.reconnect",
      "sessions.probe_all",
      "sessions.send_signal",
      "sessions.read_terminal",
      "sessions.exec_command",
      "sessions.input_progress",
      "sessions.cancel_input",
      "sessions.broadcast",
      "sftp.list",
      "sftp.read_file",
      "sftp.write_file",
      "sftp.mkdir",
      "sftp.delete",
      "sftp.chmod",
      "sftp.upload",
      "sftp.download",
      "sftp.stat",
      "mcp.status",
      "mcp.set_enabled",
      "mcp.rotate_token",
      "mcp.pause_session",
      "mcp.takeover_session",
      "policy.evaluate",
      "policy.evaluate_launch",
      "launch.parse",
      "audit.list",
      "audit.export",
      "rdp.tunnel_open",
      "rdp.tunnel_open_ephemeral",
      "rdp.tunnel_close",
      "rdp.tunnels_list",
      "sync.export_snapshot",
      "sync.apply_snapshot",
      "sync.prune_tombstones",
      "brisle.p2p_status",
      "brisle.p2p_import",
      "brisle.p2p_detect_local",
      "brisle.p2p_clear",
      "brisle.quick_connect",
      "brisle.pool_list",
      "brisle.pool_disconnect",
      "sorvane.set_mode",
      "sorvane.probe",
      "store.compare_kept",
      "store.kept",
  };
  ASSERT_EQ(app_methods.size(), 80u);
  // Sets make the comparison independent of order, but they also swallow duplicates. The size
  // check after them is there for that: a name listed twice in the shared table would make its set
  // smaller than the table.
  std::set<std::string_view> expected(app_methods.begin(), app_methods.end());
  std::set<std::string_view> shared(methods::kAll.begin(), methods::kAll.end());
  EXPECT_EQ(shared.size(), methods::kAll.size()) << "a name is listed twice";
  EXPECT_EQ(shared, expected);
  for (auto name : methods::kAll) EXPECT_TRUE(qp::is_daemon_method(name));
  // The lookup takes the name as it is: a capital, a trailing space or an empty name is no method.
  EXPECT_FALSE(qp::is_daemon_method("Core.ping"));
  EXPECT_FALSE(qp::is_daemon_method("core.ping "));
  EXPECT_FALSE(qp::is_daemon_method(""));
  // The requests in this table must not be taken for daemon methods, so a name may stand in one of
  // the two tables only.
  for (auto name : reverse_methods::kAll) EXPECT_FALSE(qp::is_daemon_method(name)) << name;

  // Here the order counts, because vectors are compared. The extra parentheses round the expected
  // vector are needed: the preprocessor would otherwise split the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(std::vector<std::string_view>(reverse_methods::kAll.begin(), reverse_methods::kAll.end()),
            (std::vector<std::string_view>{"keychain.fetch", "approval.request", "sftp.diff_approval"}));
  EXPECT_EQ(std::vector<std::string_view>(events::kAll.begin(), events::kAll.end()),
            (std::vector<std::string_view>{
                "session.state_changed", "session.cwd_changed", "session.mcp_activity", "sftp.transfer_progress",
                "policy.alert", "mcp.audit_logged", "port_forward.status_changed", "session.input_progress",
                "core.application_refused", "core.application_attached", "core.application_left", "core.events_dropped",
                "store.changed_outside", "store.kept_changed"}));
  // The tables above check the names but not which constant holds which. These lines tie a few
  // constants to their texts, chiefly those where capitals and digits make the spelling easy to
  // get wrong.
  EXPECT_EQ(methods::kHostsImportSshConfig, "hosts.import_ssh_config");
  EXPECT_EQ(methods::kBrisleP2pStatus, "brisle.p2p_status");
  EXPECT_EQ(events::kSessionStateChanged, "session.state_changed");
}

}  // namespace
