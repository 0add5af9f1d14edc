// Which hosts and sessions AI clients reach: the host filters, and the forms of a session id.
#include "support.hpp"

namespace quarrin::mcp {
namespace {

using namespace test;
using nlohmann::json;

class Authorize : public GatewayTest {
 protected:
  std::string resolve(const json& arguments) {
    auto describe = [](rt::awaitable<McpGateway::SessionAndHost> op) -> rt::awaitable<std::string> {
      std::string text;
      try {
        auto [session, host] = co_await std::move(op);
        text = std::to_string(session.session_id) + "@" + host.id;
      } catch (const McpError& e) {
        text = e.what();
      }
      co_return text;
    };
    return run(describe(gateway->resolve_authorized_session(arguments)));
  }
};

TEST_F(Authorize, SessionIdForms) {
  store.create_host(host_input("web", "web"));
  sessions->add(12, "web");
  sessions->add(0, "web");
  sessions->add(5, "web").session_uuid = "77";  // a numeric-looking UUID is never tried
  sessions->add(6, "web").session_uuid = "-12";
  struct Case {
    json arguments;
    std::string outcome;
  } cases[] = {
      {{{"session_id", 12}}, "12@web"},
      {{{"session_id", "12"}}, "12@web"},
      {{{"session_id", " 12\t"}}, "12@web"},
      {{{"session_id", "+12"}}, "12@web"},
      {{{"session_id", "uuid-12"}}, "12@web"},
      {{{"session_id", "-12"}}, "6@web"},
      {{{"session_id", "UUID-12"}}, "session not found: UUID-12"},
      {{{"session_id", "77"}}, "session not found: 77"},
      {{{"session_id", 0}}, "0@web"},
      {{{"session_id", 4294967296}}, "invalid params: session_id must be a positive integer"},
      {{{"session_id", 1.0}}, "invalid params: session_id must be a positive integer"},
      {{{"session_id", -1}}, "invalid params: session_id must be a positive integer"},
      {{{"session_id", true}}, "invalid params: session_id must be an integer or string"},
      {{{"session_id", nullptr}}, "invalid params: session_id must be an integer or string"},
      {{{"session_id", "  "}}, "invalid params: session_id cannot be empty"},
      {json::object(), "invalid params: missing required parameter 'session_id'"},
      {{{"session_id", 99}}, "session not found: 99"},
      {{{"session_id", "4294967296"}}, "session not found: 4294967296"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.arguments), c.outcome) << c.arguments.dump();

  // The marker ends with its underscore; eleven characters of it are an ordinary id.
  store.create_host(host_input("__ephemeral", "odd"));
  sessions->add(20, "__ephemeral");
  EXPECT_EQ(resolve(json{{"session_id", 20}}), "20@__ephemeral");
}

TEST_F(Authorize, HostSummariesFilterByGroupEnvAndQuery) {
  protocol::CreateFolderInput f;
  f.name = "Edge Nodes";
  const auto edge = store.create_folder(f);
  auto a = host_input("a1", "Alpha");
  a.folder_id = edge.id;
  a.env = protocol::HostEnv::Prod;
  store.create_host(a);
  auto b = host_input("b2", "beta");
  b.tags = {"Postgres"};
  store.create_host(b);
  store.create_host(host_input("c3", "gamma", false));
  sessions->add(1, "b2");

  auto ids = [&](std::optional<std::string> group, std::optional<protocol::HostEnv> env, std::optional<std::string> q) {
    std::string out;
    for (const auto& s : run(gateway->authorized_host_summaries(group, env, q)))
      out += s.id + (s.connected ? "*" : "") + " ";
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, std::nullopt, std::nullopt), "a1 b2* ");
  EXPECT_EQ(ids(" edge nodes ", std::nullopt, std::nullopt), "a1 ");
  EXPECT_EQ(ids(edge.id, std::nullopt, std::nullopt), "a1 ");
  EXPECT_EQ(ids("  ", std::nullopt, std::nullopt), "a1 b2* ");
  EXPECT_EQ(ids(std::nullopt, protocol::HostEnv::Prod, std::nullopt), "a1 ");
  EXPECT_EQ(ids(std::nullopt, std::nullopt, "POSTGRES"), "b2* ");
  EXPECT_EQ(ids(std::nullopt, std::nullopt, "node"), "a1 ");  // the folder's name matches too
  EXPECT_EQ(ids(std::nullopt, std::nullopt, "gamma"), "");
  const auto first = run(gateway->authorized_host_summaries(std::nullopt, std::nullopt, std::nullopt))[0];
  EXPECT_EQ(first.group, "Edge Nodes");
  EXPECT_EQ(first.folder_id, edge.id);
}

}  // namespace
}  // namespace quarrin::mcp
