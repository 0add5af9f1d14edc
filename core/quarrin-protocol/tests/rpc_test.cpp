/*
 * Pins the JSON-RPC layer's wire behaviour by comparing exact texts, codes and parsed values. Raw
 * text goes through bytes() into check_request, whose outcome is either a request to dispatch, an
 * immediate error response, or neither; answer() folds those three into one string so that a test
 * can compare it directly. The writer tests go the other way, from built values to exact JSON, and
 * the last test joins both directions in a round trip. The tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "quarrin/protocol/rpc.hpp"

using namespace quarrin::protocol;
namespace qj = quarrin::json;

namespace {

// The span borrows the characters and copies nothing, so the string behind the view must outlive
// every use of it. A temporary passed within a single call expression is fine, since it lives
// until that full expression ends.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An immediate response takes precedence and is returned as its serialized text. Without one,
// "(dispatch)" means a request came back, and "(silence)" means there is nothing to run and
// nothing to send.
std::string answer(std::string_view payload) {
  auto v = check_request(bytes(payload));
  if (!v.immediate) return v.request ? "(dispatch)" : "(silence)";
  std::string out;
  write_response(*v.immediate, out);
  return out;
}

TEST(ErrorCodes, TableMatchesTheWire) {
  struct Row {
    TovanErrorCode k;
    const char* name;
    int code;
  } rows[] = {
      {TovanErrorCode::ParseError, "parse_error", -32700},
      {TovanErrorCode::InvalidRequest, "invalid_request", -32600},
      {TovanErrorCode::MethodNotFound, "method_not_found", -32601},
      {TovanErrorCode::InvalidParams, "invalid_params", -32602},
      {TovanErrorCode::InternalError, "internal_error", -32603},
      {TovanErrorCode::HostNotFound, "host_not_found", -32001},
      {TovanErrorCode::HostNotAuthorized, "host_not_authorized", -32002},
      {TovanErrorCode::FolderNotFound, "folder_not_found", -32003},
      {TovanErrorCode::SessionNotFound, "session_not_found", -32004},
      {TovanErrorCode::SessionBusy, "session_busy", -32005},
      {TovanErrorCode::SessionForbidden, "session_forbidden", -32006},
      {TovanErrorCode::PolicyHardDenied, "policy_hard_denied", -32010},
      {TovanErrorCode::ApprovalDenied, "approval_denied", -32011},
      {TovanErrorCode::ApprovalTimeout, "approval_timeout", -32012},
      {TovanErrorCode::AuthFailed, "auth_failed", -32020},
      {TovanErrorCode::KeychainUnavailable, "keychain_unavailable", -32021},
      {TovanErrorCode::SshConnectFailed, "ssh_connect_failed", -32022},
      {TovanErrorCode::ProxyFailed, "proxy_failed", -32049},
      {TovanErrorCode::SftpError, "sftp_error", -32030},
      {TovanErrorCode::RdpTunnelFailed, "rdp_tunnel_failed", -32031},
      {TovanErrorCode::RdpPortRefused, "rdp_port_refused", -32051},
      {TovanErrorCode::BrisleTunnelDenied, "brisle_tunnel_denied", -32052},
      {TovanErrorCode::Unauthorized, "unauthorized", -32040},
      {TovanErrorCode::DaemonNotRunning, "daemon_not_running", -32050},
      {TovanErrorCode::AlreadyExists, "already_exists", -32060},
      {TovanErrorCode::Timeout, "timeout", -32070},
  };
  // Must be fatal: the loop indexes both tables with the same i, so a size mismatch could read
  // past the end of the shorter one.
  ASSERT_EQ(std::size(rows), all_error_codes().size());
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(all_error_codes()[i], rows[i].k) << "table order";
    EXPECT_EQ(error_name(rows[i].k), rows[i].name);
    EXPECT_EQ(rpc_code(rows[i].k), rows[i].code);
    // Both reverse lookups must return the same row, so a number or name used twice would fail
    // here for one of its rows.
    EXPECT_EQ(error_from_rpc_code(rows[i].code), rows[i].k);
    EXPECT_EQ(error_from_name(rows[i].name), rows[i].k);
  }
}

TEST(RpcWriters, ExactTexts) {
  std::string out;
  write_error(RpcError::from_code(TovanErrorCode::HostNotFound, "x"), out);
  EXPECT_EQ(out, R"({"code":-32001,"message":"x","data":{"error_code":"host_not_found"}})");

  out.clear();
  // A missing id is still written as null in a response, while missing error data drops the whole
  // member.
  write_response(RpcResponse::err(std::nullopt, RpcError{-1, "m", std::nullopt}), out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":null,"error":{"code":-1,"message":"m"}})");

  // Emptying the buffer keeps the previous case's text out of the next exact comparison.
  out.clear();
  // Keys go in as b, a and are expected out as a, b, so the expected text relies on sorted
  // members, not insertion order.
  write_response(RpcResponse::ok(RpcId("abc"), qj::Value{{"b", 1}, {"a", nullptr}}), out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":"abc","result":{"a":null,"b":1}})");

  out.clear();
  write_response(RpcResponse::ok(RpcId(-5), qj::Value(nullptr)), out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":-5,"result":null})");

  out.clear();
  // Unlike a response, a request without an id omits the member altogether. The quote inside the
  // value must come out escaped.
  write_request(RpcRequest{"2.0", std::nullopt, "keychain.fetch", qj::Value{{"k", "v\"q"}}}, out);
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","method":"keychain.fetch","params":{"k":"v\"q"}})");

  out.clear();
  write_event(RpcEvent{"session.state_changed", qj::Value{{"id", 1}}}, out);
  EXPECT_EQ(out, R"({"event":"session.state_changed","payload":{"id":1}})");

  out.clear();
  std::vector<RpcResponse> batch{RpcResponse::ok(RpcId(1), qj::Value(true)),
                                 RpcResponse::ok(RpcId(2), qj::Value(false))};
  write_responses(batch, out);
  EXPECT_EQ(out, R"([{"jsonrpc":"2.0","id":1,"result":true},{"jsonrpc":"2.0","id":2,"result":false}])");
}

TEST(RpcReceiver, IdsAndVersions) {
  const std::string parse_prefix =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"invalid JSON-RPC 2.0 request: )";
  // The last id is INT64_MAX + 1, one past the range, and 1.0 is refused although its value is
  // whole. All of them fail as parse errors, so the reply carries a null id.
  for (const char* bad_id : {"1.0", "true", "{}", "[]", "9223372036854775808"}) {
    auto a = answer(std::string(R"({"jsonrpc":"2.0","method":"m","id":)") + bad_id + "}");
    EXPECT_EQ(a.rfind(parse_prefix, 0), 0u) << a;
    EXPECT_NE(a.find("data did not match any variant of untagged enum RpcId"), std::string::npos) << a;
    EXPECT_NE(a.find(R"("data":{"error_code":"parse_error"})"), std::string::npos) << a;
  }
  auto ok = check_request(bytes(R"({"jsonrpc":"2.0","method":"m","id":9223372036854775807})"));
  ASSERT_TRUE(ok.request);
  EXPECT_EQ(ok.request->id, RpcId(INT64_MAX));
  EXPECT_EQ(check_request(bytes(R"({"jsonrpc":"2.0","method":"m","id":"abc"})")).request->id, RpcId("abc"));
  EXPECT_EQ(check_request(bytes(R"({"jsonrpc":"2.0","method":"m","id":-5})")).request->id, RpcId(-5));
  // Number and string ids are distinct even when they print alike. Unequal hashes are more than a
  // hash must guarantee in general, but this test requires them for this pair.
  EXPECT_NE(RpcId(7), RpcId("7"));
  EXPECT_NE(RpcIdHash{}(RpcId(7)), RpcIdHash{}(RpcId("7")));

  // Notifications (null or no id) are dispatched and never answered.
  EXPECT_FALSE(check_request(bytes(R"({"jsonrpc":"2.0","method":"m","id":null})")).request->id);
  EXPECT_FALSE(check_request(bytes(R"({"jsonrpc":"2.0","method":"m"})")).request->id);

  // The version must match exactly, so one trailing space is enough to refuse it. The request
  // itself was readable, so the reply keeps id 3 and uses -32600 instead of -32700.
  EXPECT_EQ(
      answer(R"({"jsonrpc":"2.0 ","method":"m","id":3})"),
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"unsupported jsonrpc version '2.0 '; expected '2.0'","data":{"error_code":"invalid_request"}}})");
  // The same refusal without an id produces no reply at all, and the request isn't dispatched
  // either.
  EXPECT_EQ(answer(R"({"jsonrpc":"1.0","method":"m"})"), "(silence)");
}

TEST(RpcReceiver, MembersAndUnknownKeys) {
  // The unknown key "trace" is ignored and doesn't make the request fail.
  auto r = check_request(bytes(R"({"jsonrpc":"2.0","method":"m","params":null,"trace":1,"id":1})"));
  ASSERT_TRUE(r.request);
  EXPECT_FALSE(r.request->params) << "params null reads as absent";
  EXPECT_EQ(r.request->method, "m");

  // A repeated member is an error; neither value wins. The text does contain id 1, yet the reply
  // uses null.
  auto dup = answer(R"({"jsonrpc":"2.0","method":"a","method":"b","id":1})");
  EXPECT_NE(dup.find("duplicate field `method`"), std::string::npos) << dup;
  EXPECT_NE(dup.find("\"id\":null"), std::string::npos) << "an unreadable request is answered under a null id";

  EXPECT_NE(answer(R"({"jsonrpc":"2.0","id":1})").find("missing field `method`"), std::string::npos);
  EXPECT_NE(answer("not json").find("-32700"), std::string::npos);
  EXPECT_NE(answer("[1]").find("invalid type: sequence, expected struct RpcRequest"), std::string::npos);
}

TEST(RpcResponses, ReadBack) {
  auto r = read_response(bytes(R"({"jsonrpc":"2.0","id":4,"result":null})"));
  EXPECT_EQ(r.id, RpcId(4));
  // A null result reads back as absent, so after reading it can't be told apart from a missing
  // one.
  EXPECT_FALSE(r.result);
  auto e = read_response(bytes(
      R"({"jsonrpc":"2.0","id":"k","error":{"code":-32021,"message":"no","data":{"error_code":"keychain_unavailable"}}})"));
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->kind(), TovanErrorCode::KeychainUnavailable);
  // With no data member present, the kind has to come from the number alone: -32070 gives Timeout.
  EXPECT_EQ(read_error(bytes(R"({"code":-32070,"message":"t"})")).kind(), TovanErrorCode::Timeout);
  // 2147483648 is INT32_MAX + 1; it must throw, not wrap to a negative code.
  EXPECT_THROW(read_error(bytes(R"({"code":2147483648,"message":"t"})")), qj::Error);

  // Round trip through the writers.
  auto orig = RpcResponse::err(RpcId("x"), RpcError::from_code(TovanErrorCode::SessionBusy, "busy"));
  std::string text;
  write_response(orig, text);
  auto back = read_response(bytes(text));
  EXPECT_EQ(back.id, orig.id);
  EXPECT_EQ(back.error->code, -32005);
  EXPECT_EQ(back.error->message, "busy");
  EXPECT_EQ(*back.error->data, *orig.error->data);
}

}  // namespace
