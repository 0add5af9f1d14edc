// The mcp.sock transport: what each kind of line gets back, and the connection's life on a real
// socket pair (the line limit, bytes that are not UTF-8, the last line, the client session).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>

#include "quarrin/mcp/uds.hpp"
#include "quarrin/runtime/task.hpp"
#include "support.hpp"

namespace quarrin::mcp {
namespace {

using namespace test;
using nlohmann::json;
using protocol::ApprovalScope;

// Feeds JSON-RPC lines to a UdsConnection and checks the replies, the audit rows and the operator
// questions they lead to. Uds calls handle_line directly, so a test sees the answer to one line
// with no socket in between; UdsSocket runs handle_uds_client as a task on one end of a socket
// pair and exchanges raw bytes with it through the other. Both work on the gateway, sessions and
// broker of GatewayTest. The operator's answer is scripted on the broker before the line that
// raises the question is sent.
class Uds : public GatewayTest {
 protected:
  std::optional<json> line(UdsConnection& c, std::string text) {
    auto out = run(c.handle_line(std::move(text)));
    if (!out) return std::nullopt;
    EXPECT_TRUE(out->ends_with('\n'));
    // The first line feed must also be the last byte: the stream is split at line feeds, so one
    // inside a reply would cut it in two.
    EXPECT_EQ(out->find('\n'), out->size() - 1) << "one line";
    return json::parse(*out);
  }
};

TEST_F(Uds, EveryKindOfLine) {
  UdsConnection c(gateway);
  // The constructor alone opens the client session; its kind and a placeholder name are there
  // before any line arrives.
  EXPECT_EQ(gateway->client_registry().kind_of(c.session_id()), McpClientKind::Stdio);
  EXPECT_EQ(gateway->get_mcp_session_client(c.session_id()), "stdio-client");

  EXPECT_EQ(line(c, ""), std::nullopt);
  EXPECT_EQ(line(c, "   \t"), std::nullopt);
  EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::nullopt);
  EXPECT_EQ(line(c, R"(  {"jsonrpc":"2.0","id":4,"method":"ping"}  )"),
            json::parse(R"({"jsonrpc":"2.0","id":4,"result":{}})"));

  // These inputs offer no id to echo, so each answer must carry a null one. With no answer at all
  // the lambda returns null JSON instead of dereferencing an empty optional.
  const auto error = [&](const std::string& text) {
    auto answer = line(c, text);
    EXPECT_TRUE(answer && (*answer)["id"].is_null()) << text;
    return answer ? (*answer)["error"] : json();
  };
  // An empty batch is well-formed JSON, hence -32600 (invalid request) and not -32700 (parse
  // error).
  EXPECT_EQ(error("[]")["message"], "JSON-RPC batch cannot be empty");
  EXPECT_EQ(error("[]")["code"], -32600);
  for (const char* scalar : {"42", "\"x\"", "true", "null"}) {
    EXPECT_EQ(error(scalar)["message"], "JSON-RPC payload must be an object or array") << scalar;
  }
  const json bad_json = error("{nope");
  EXPECT_EQ(bad_json["code"], -32700);
  EXPECT_TRUE(bad_json["message"].get<std::string>().starts_with("invalid JSON: ")) << bad_json.dump();
  const json not_request = error("{}");
  EXPECT_EQ(not_request["code"], -32600);
  EXPECT_TRUE(not_request["message"].get<std::string>().starts_with("invalid JSON-RPC 2.0 request: "));

  // A batch of notifications alone gets no line at all, not an empty array.
  EXPECT_EQ(line(c, R"([{"jsonrpc":"2.0","method":"notifications/a"},{"jsonrpc":"2.0","method":"notifications/b"}])"),
            std::nullopt);
  // Four items give two answers: both notifications drop out, the ping answers at [0] and the bare
  // 7 gets its own error at [1], so one bad item does not spoil the rest. The line break inside
  // the literal is plain JSON white space here, because handle_line receives text that is already
  // split.
  const auto batch = line(c, R"([{"jsonrpc":"2.0","method":"notifications/a"},{"jsonrpc":"2.0","id":1,"method":"ping"},
                                 {"jsonrpc":"2.0","method":"notifications/b"},7])");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0]["id"], 1);
  EXPECT_TRUE((*batch)[1]["error"]["message"].get<std::string>().starts_with("invalid JSON-RPC 2.0 batch item: "));
}

// The MCP lifecycle: before initialize only pings and notifications are taken.
TEST_F(Uds, RequestsWaitForInitialize) {
  UdsConnection c(gateway);
  for (const char* early : {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_hosts"}})",
                            R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"quarrin://hosts"}})",
                            R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"}) {
    const auto answer = line(c, early);
    ASSERT_TRUE(answer) << early;
    EXPECT_EQ((*answer)["error"]["code"], -32600) << early;
    EXPECT_EQ((*answer)["error"]["message"], "MCP session not initialized; send initialize first") << early;
  }
  // Without an id the same call is a notification, so its refusal is silent; the empty audit log
  // shows that neither it nor the requests above got as far as leaving a row.
  EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"list_hosts"}})"), std::nullopt);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(line(c, R"({"jsonrpc":"2.0","id":4,"method":"ping"})"),
            json::parse(R"({"jsonrpc":"2.0","id":4,"result":{}})"));
  ASSERT_TRUE(line(c, R"({"jsonrpc":"2.0","id":5,"method":"initialize","params":{}})"));
  // The request refused as id 3 above is now served on the same connection.
  const auto listed = line(c, R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["result"]["tools"].size(), 11u);
}

TEST_F(Uds, InitializeRenamesTheClientForWhatFollows) {
  auto strict = host_input("web", "web");
  // On this host even reading a screen asks the operator, which gives the test a question that
  // carries the client's name.
  strict.mcp_policy_override = protocol::McpPolicyOverride::StrictApprove;
  store.create_host(strict);
  sessions->add(4, "web", "x");
  protocol::CommandApprovalResponse no;
  no.approved = false;
  broker->answer(no);

  UdsConnection c(gateway);
  // Both requests travel in one batch, so the items have to be handled in order: the read is
  // accepted, and asked under the new name, only because initialize ran first.
  const auto batch =
      line(c, R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Codex"}}},
      {"jsonrpc":"2.0","id":2,"method":"resources/read","params":{"uri":"quarrin://sessions/4/screen"}}])");
  ASSERT_TRUE(batch);
  EXPECT_EQ((*batch)[1]["error"]["message"], "approval denied: operation denied by operator");
  EXPECT_EQ(c.client_name(), "Codex");
  EXPECT_EQ(gateway->get_mcp_session_client(c.session_id()), "Codex");
  ASSERT_EQ(broker->questions().size(), 1u);
  EXPECT_EQ(broker->questions()[0].client_name, "Codex");
  // Renaming changes the name only; the transport in the row stays stdio.
  EXPECT_EQ(audit_rows().at(0).transport, "stdio");
  EXPECT_EQ(audit_rows().at(0).client_name, "Codex");
}

// A standing approval is the client's it was given to: not another client's with the same name (an
// HTTP one here), nor the same program's once it has reconnected. Each client's questions carry a
// number of its own, which the application groups them by.
TEST_F(Uds, AStandingApprovalIsTheClientsItWasGivenTo) {
  save_host("dev", protocol::HostEnv::Dev);
  sessions->add(1, "dev");
  // The stdio and the HTTP client send this same text, so their names cannot tell them apart.
  const auto initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude"}}})";
  // The path varies so that a later call is not a mere repeat of the approved command: the grant
  // has to cover a different one.
  const auto rm = [](const char* path) {
    return json{
        {"jsonrpc", "2.0"},
        {"id", 2},
        {"method", "tools/call"},
        {"params",
         {{"name", "exec_command"}, {"arguments", {{"session_id", 1}, {"command", std::string("rm -f ") + path}}}}}}
        .dump();
  };
  // Sends one request as an HTTP client and returns the answer with the session id. Passing
  // nullopt opens a new session; its id must be handed back in later calls to stay the same
  // client.
  const auto http = [&](std::string body, std::optional<std::string> session) {
    auto [response, id] = run(gateway->handle_session_jsonrpc(protocol::read_request(json::parse(body)), "http",
                                                              "http-client", std::move(session)));
    std::string text;
    protocol::write_response(*response, text);
    return std::pair(json::parse(text), *id);
  };

  // Held in an optional so that the connection can be replaced further down; emplace destroys the
  // old one before it builds the new.
  std::optional<UdsConnection> agent(std::in_place, gateway);
  (void)line(*agent, initialize);
  broker->answer(approve(ApprovalScope::SessionWrite));
  EXPECT_TRUE(line(*agent, rm("f"))->contains("result"));
  EXPECT_TRUE(line(*agent, rm("g"))->contains("result"));  // its grant covers it
  ASSERT_EQ(broker->questions().size(), 1u);

  const std::string other = http(initialize, std::nullopt).second;
  broker->answer(deny());
  EXPECT_EQ(http(rm("f"), other).first["error"]["message"], "approval denied: operation denied by operator");
  ASSERT_EQ(broker->questions().size(), 2u);
  // Still the two commands of the first client: the denied one never reached the session.
  EXPECT_EQ(sessions->execs.size(), 2u);

  agent.emplace(gateway);  // the program reconnects: a new client
  (void)line(*agent, initialize);
  broker->answer(deny());
  EXPECT_EQ((*line(*agent, rm("h")))["error"]["message"], "approval denied: operation denied by operator");
  ASSERT_EQ(broker->questions().size(), 3u);
  EXPECT_EQ(sessions->execs.size(), 2u);

  std::set<std::uint64_t> numbers;
  for (const auto& q : broker->questions()) numbers.insert(q.client_number);
  // Three questions with three different numbers: the first connection, the HTTP client and the
  // reconnected program.
  EXPECT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers.count(0), 0u);
  // What the operator reads besides the name: its place among the clients of that name, and how it
  // came.
  std::vector<std::pair<std::uint64_t, std::string>> who;
  for (const auto& q : broker->questions()) who.emplace_back(q.client_name_number, q.client_transport);
  // The reconnected program is third of its name, not first again, although the first connection
  // is gone: a place is not given out twice.
  EXPECT_EQ(who, (decltype(who){{1, "stdio"}, {2, "http"}, {3, "stdio"}}));
}

// A connected pair: the daemon's end served by handle_uds_client, the client's end a plain fd.
class UdsSocket : public Uds {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = fds[0];
    boost::asio::local::stream_protocol::socket server(rt.executor());
    // From here the server socket owns fds[1], which leaves only the client's end for TearDown to
    // close.
    server.assign(boost::asio::local::stream_protocol(), fds[1]);
    task = rt::spawn(rt.executor(), handle_uds_client(std::move(server), gateway));
  }
  void TearDown() override {
    if (client >= 0) ::close(client);
    task.abort();
  }
  void send_all(const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      // A send may take only part of a line of several megabytes, hence the loop. Without
      // MSG_NOSIGNAL, writing after the daemon has closed would raise SIGPIPE and kill the test
      // process instead of returning an error.
      const ssize_t n = ::send(client, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the daemon closed its end
      off += static_cast<std::size_t>(n);
    }
  }
  // Everything the daemon writes until it closes the connection.
  std::string read_to_end() {
    std::string in;
    char buf[65536];
    // Blocks until the peer closes or fails, so a test must first make the daemon finish, by
    // shutting down its own sending side or by sending a line that ends the connection.
    for (ssize_t n; (n = ::recv(client, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
    return in;
  }
  std::string request_line(std::size_t total_bytes) {
    // {"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":"xxx"}}\n, padded to the size asked.
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":")";
    const std::string tail = "\"}}\n";
    // The size asked includes the line feed. Head and tail take 55 + 4 bytes, so 100 gives 41
    // letters of padding; less than 59 would wrap the unsigned subtraction.
    return head + std::string(total_bytes - head.size() - tail.size(), 'x') + tail;
  }

  // Stays -1 when socketpair fails, and TearDown then has nothing to close.
  int client = -1;
  rt::JoinHandle<void> task;
};

TEST_F(UdsSocket, LineAtTheLimitIsServedOneMoreByteEndsTheConnection) {
  // Wait until the session is counted; otherwise the zero checked at the end could mean that it
  // had not started yet.
  ASSERT_TRUE(eventually([&] { return gateway->active_mcp_clients() == 1; }));
  send_all(request_line(kUdsLineLimit));
  send_all(request_line(kUdsLineLimit + 1));
  const std::string out = read_to_end();
  const auto first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(json::parse(out.substr(0, first_end)), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  // The id is null although the line carried 1: an oversized line is refused without being read as
  // a request. Parsing the whole remainder also proves that nothing follows this error.
  EXPECT_EQ(json::parse(out.substr(first_end + 1)), json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,
                "message":"JSON-RPC frame exceeds 8388608 byte limit","data":{"error_code":"invalid_request"}}})"));
  // The connection's end takes its client session with it.
  EXPECT_TRUE(eventually([&] { return gateway->active_mcp_clients() == 0; }));
}

// The operator is told which process asks as the kernel names the connection's peer (here this
// test's own process, the socket pair's other end), whatever name the client gives.
TEST_F(UdsSocket, AQuestionNamesThePeerProcess) {
  save_host("dev", protocol::HostEnv::Dev);
  sessions->add(1, "dev");
  broker->answer(deny());
  send_all(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"claude"}}})"
           "\n"
           R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"exec_command",)"
           R"("arguments":{"session_id":1,"command":"rm -f x"}}})"
           "\n");
  ::shutdown(client, SHUT_WR);
  (void)read_to_end();
  // The daemon has closed by now, so both lines are dealt with and the question can be read
  // without waiting.
  ASSERT_EQ(broker->questions().size(), 1u);
  const protocol::CommandApprovalRequest q = broker->questions()[0];
  EXPECT_EQ(q.client_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(q.client_executable, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::pair(q.client_name_number, q.client_transport), std::pair(std::uint64_t{1}, std::string("stdio")));
}

TEST_F(UdsSocket, BytesThatAreNotUtf8CloseWithoutAnswer) {
  // The byte 0xff occurs nowhere in UTF-8. The ping before it is answered, the bad line gets no
  // error, and the ping after it is never served.
  send_all(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n{\"x\":\"\xff\"}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
  const std::string out = read_to_end();
  EXPECT_EQ(out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST_F(UdsSocket, LastLineWithoutLineFeedIsAnsweredThenTheSessionEnds) {
  send_all(
      "\n  \n{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"method\":\"ping\"}");
  ::shutdown(client, SHUT_WR);
  // Shutting down only the sending side gives the daemon its end of input while its answers can
  // still be read. What is left in the buffer then counts as a line, and the blank lines at the
  // start produce nothing.
  EXPECT_EQ(read_to_end(),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":\"b\",\"result\":{}}\n");
  EXPECT_TRUE(eventually([&] { return gateway->active_mcp_clients() == 0; }));
}

}  // namespace
}  // namespace quarrin::mcp
