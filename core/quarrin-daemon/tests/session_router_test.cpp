// The session methods in process, against a real registry and a real sshd: the life of inline
// secrets, the clean-ups each method owes, reconnects without the store, and the answers of a
// registry without sessions.
#include "quarrin/daemon/dispatch.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/ssh/host_key.hpp"
#include "quarrin/ssh/manager.hpp"
#include "support.hpp"
#include "quarrin/testing/peers.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using Json = nlohmann::json;
using ssh::testing::Sshd;
namespace fs = std::filesystem;

// Answers yes to each host key question, so a login to the test's sshd goes ahead without an
// operator, though the known-hosts store starts out empty.
class AcceptAll : public ssh::HostKeyApprover {
 public:
  rt::awaitable<bool> approve_host_key(ssh::HostKeyQuestion) override { co_return true; }
};

// Stands in for the gateway and only records which sessions had their grants cleared, in call
// order and with repeats kept, so a test can check both how often and for whom it happened. The
// mutex lets a call arrive on a thread other than the one that reads the list.
class Grants : public McpGatewayControl {
 public:
  void clear_session_grants(std::uint32_t session_id) override {
    std::lock_guard lock(mu);
    cleared.push_back(session_id);
  }
  // Hands over the list and leaves it empty, so each expectation sees only the clears made since
  // the previous take().
  std::vector<std::uint32_t> take() {
    std::lock_guard lock(mu);
    return std::exchange(cleared, {});
  }
  std::mutex mu;
  std::vector<std::uint32_t> cleared;
};

// Runs methods through dispatch_method on a DaemonState built here, with no daemon process or
// socket. A test reaches the hub, the store and the grants through the same state the methods use,
// so it can look behind an answer or take the store away in the middle.
class SessionRouter : public RuntimeTest {
 protected:
  // A skip leaves this function early, with sshd and the session manager still unset.
  void SetUp() override {
    SKIP_WITHOUT_SSHD();
    sshd.emplace();
    state->data_dir = dir.path();
    state->storage = storage::Storage::open((dir / "quarrin.db").string());
    state->hub = std::make_shared<GuiHub>();
    state->mcp_gateway = grants;
    auto verifier =
        std::make_shared<ssh::KnownHostsVerifier>(ssh::KnownHostsStore::in_memory(), std::make_shared<AcceptAll>());
    // The manager gets the same hub that sits in the state, so secrets registered by a method and
    // those looked up while dialling share one table.
    state->session_manager =
        std::make_shared<ssh::SessionManager>(rt.executor(), state->hub, verifier, ssh::SessionManagerConfig{});
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no manager, hence the check.
    // Sessions are closed here, while their sshd is still running, not left to the destruction of
    // the members.
    if (state->session_manager) run(state->session_manager->close_all());
  }

  // Null params become an absent value, not a JSON null. Others are written out as text and read
  // back with the strict parser, so the method gets what that parser makes of them.
  MethodOutcome call(const std::string& method, Json params = nullptr) {
    std::optional<json::Value> p;
    if (!params.is_null()) p = json::parse_strict(params.dump());
    return run(dispatch_method(state, method, std::move(p)));
  }
  // An error is recorded as a non-fatal failure and the caller goes on with a null result, so one
  // wrong answer does not end the test at this point.
  Json ok(const std::string& method, Json params = nullptr) {
    auto out = call(method, std::move(params));
    if (auto* e = std::get_if<protocol::RpcError>(&out)) ADD_FAILURE() << method << ": " << e->message;
    auto* v = std::get_if<json::Value>(&out);
    return v ? *v : Json();
  }
  // The reverse of ok(): a method that succeeds is recorded as a failure, and the caller goes on
  // with a default-constructed error.
  protocol::RpcError fails(const std::string& method, Json params) {
    auto out = call(method, std::move(params));
    auto* e = std::get_if<protocol::RpcError>(&out);
    if (!e) {
      ADD_FAILURE() << method << " did not fail";
      return {};
    }
    return *e;
  }
  // Params for a password login to the running sshd. Each call builds a fresh object, which tests
  // then bend in one place to get a refused variant.
  Json target(std::string password) const {
    return {{"target",
             {{"hostname", sshd->address()},
              {"port", sshd->port()},
              {"username", std::string(Sshd::kUser)},
              {"auth_type", "password"}}},
            {"secret", {{"password", password}}}};
  }

  TempDir dir;
  // Optional so that the server starts in SetUp after the skip check, not when the fixture is
  // constructed. Members are destroyed in reverse order, so the fixture lets go of its state
  // before the server stops and the folder goes.
  std::optional<Sshd> sshd;
  std::shared_ptr<Grants> grants = std::make_shared<Grants>();
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
};

TEST_F(SessionRouter, InlineSecretsLiveExactlyAsLongAsTheirSession) {
  auto& hub = *state->hub;
  // A refused login leaves nothing of its own in the store.
  EXPECT_EQ(fails("sessions.open_ephemeral", target("wrong")).kind(), protocol::TovanErrorCode::AuthFailed);
  EXPECT_EQ(hub.ephemeral_credential_count(), 0u);
  // So does a refused value, before anything is registered.
  Json bad = target(Sshd::password());
  // The password is the right one here, so the username alone causes the refusal.
  bad["target"]["username"] = "a;b";
  EXPECT_EQ(fails("sessions.open_ephemeral", bad).message, "unsafe or malformed username 'a;b'");
  EXPECT_EQ(hub.ephemeral_credential_count(), 0u);
  // A secret without material registers nothing.
  Json empty = target("");
  empty["target"]["auth_type"] = "agent";
  // The empty password is not itself a parameter error: the request must get past those checks and
  // fail for another reason, still with nothing left in the hub.
  EXPECT_NE(fails("sessions.open_ephemeral", empty).kind(), protocol::TovanErrorCode::InvalidParams);
  EXPECT_EQ(hub.ephemeral_credential_count(), 0u);

  const Json info = ok("sessions.open_ephemeral", target(Sshd::password()));
  const std::uint32_t id = info["session_id"];
  ASSERT_EQ(info["state"], "connected");
  // The one inline secret is bound to the session, which is what lets the close below find and
  // drop it.
  EXPECT_EQ(hub.session_ephemeral_references(id).size(), 1u);
  EXPECT_EQ(hub.ephemeral_credential_count(), 1u);

  // A reconnect of an unsaved host never asks the store: it works with the store gone.
  state->storage.reset();
  EXPECT_EQ(ok("sessions.reconnect", {{"session_id", id}})["state"], "connected");
  EXPECT_EQ(grants->take(), (std::vector<std::uint32_t>{id, id}));  // before and after

  EXPECT_EQ(ok("sessions.close", {{"session_id", id}}), (Json{{"closed", true}, {"session_id", id}}));
  EXPECT_EQ(hub.ephemeral_credential_count(), 0u);
  // The two reconnect clears were taken above, so this single id comes from the close alone.
  EXPECT_EQ(grants->take(), std::vector<std::uint32_t>{id});
}

TEST_F(SessionRouter, CloseOfAnUnknownSessionStillCleansUp) {
  auto& hub = *state->hub;
  protocol::CredentialSecret secret;
  secret.password = SecretString("left over");
  // No session 999 was ever opened. Binding a secret to that id by hand gives the close something
  // to clean up, so the count falling from 1 to 0 shows that the clean-up runs even though the
  // method answers with an error.
  hub.bind_ephemeral_credentials_to_session(999, {hub.register_ephemeral_credential(secret)});
  const auto error = fails("sessions.close", {{"session_id", 999}});
  EXPECT_EQ(error.kind(), protocol::TovanErrorCode::SessionNotFound);
  EXPECT_EQ(error.message, "session 999 not found");
  EXPECT_EQ(hub.ephemeral_credential_count(), 0u);
  EXPECT_EQ(grants->take(), std::vector<std::uint32_t>{999});
  // A failed takeover leaves the grants alone.
  EXPECT_EQ(fails("mcp.takeover_session", {{"session_id", 999}}).kind(), protocol::TovanErrorCode::SessionNotFound);
  // The list was emptied just above, so any entry here would come from the takeover.
  EXPECT_TRUE(grants->take().empty());
}

TEST_F(SessionRouter, SavedHostReconnectsWithItsCachedChainWhenTheStoreFails) {
  protocol::UpsertHostInput input;
  input.name = "box";
  input.hostname = sshd->address();
  input.port = sshd->port();
  input.username = std::string(Sshd::kUser);
  // With a key file the login needs no stored secret, so the reconnect below depends only on what
  // was kept from the first open.
  input.auth_type = protocol::AuthType::KeyFile;
  input.key_path = sshd->client_key_path().string();
  const auto host = state->storage->create_host(input);
  const Json info = ok("sessions.open", {{"host_id", host.id}});
  const std::uint32_t id = info["session_id"];
  ASSERT_EQ(info["state"], "connected");
  EXPECT_FALSE(info["is_ephemeral"]);

  // From here on a lookup of the host in the store cannot succeed.
  state->storage.reset();
  EXPECT_EQ(ok("sessions.reconnect", {{"session_id", id}})["state"], "connected");
  const Json shown = ok("sessions.read_terminal", {{"session_id", id}, {"lines", 5}});
  EXPECT_EQ(shown["lines"], 5);
  EXPECT_EQ(ok("mcp.pause_session", {{"session_id", id}, {"paused", true}}),
            (Json{{"paused", true}, {"session_id", id}}));
  EXPECT_TRUE(ok("sessions.list")[0]["ai_paused"]);
}

TEST_F(SessionRouter, RegistryWithoutSessions) {
  EXPECT_EQ(ok("sessions.list"), Json::array());
  EXPECT_EQ(ok("sessions.probe_all"), (Json{{"alive", Json::array()},
                                            {"checked", Json::array()},
                                            {"disconnected", Json::array()},
                                            {"port_forward_transports_lost", 0},
                                            {"rdp_tunnels_closed", 0}}));
  EXPECT_EQ(ok("sessions.broadcast", {{"session_ids", Json::array()}, {"command", "x"}}),
            (Json{{"failed", Json::array()}, {"sent", Json::array()}}));
  // An unknown id is reported under "failed" in a successful answer, not as an error of the whole
  // call.
  const Json one = ok("sessions.broadcast", {{"session_ids", {4}}, {"command", "x"}});
  EXPECT_EQ(one["failed"], (Json{{{"error", "session 4 not found"}, {"session_id", 4}}}));
  EXPECT_EQ(fails("sessions.open_ephemeral", {{"target", {{"hostname", "h"}, {"username", "u"}, {"protocol", "rdp"}}}})
                .message,
            "sessions.open_ephemeral requires target protocol 'ssh' or 'brisle'");
  Json deep = target("pw");
  deep["jump_hosts"] = Json::array();
  // Nine hops, one more than the limit of 8.
  for (int i = 0; i < 9; ++i) deep["jump_hosts"].push_back({{"hostname", "j"}, {"username", "u"}});
  EXPECT_EQ(fails("sessions.open_ephemeral", deep).message, "inline jump_hosts exceeds maximum depth (8)");
  // The refused request carried the password "pw", which must not stay registered.
  EXPECT_EQ(state->hub->ephemeral_credential_count(), 0u);
}

// The session methods' refusals of a bad port, name, host or protocol have a Chinese form, and
// none reads Chinese in an English interface.
TEST_F(SessionRouter, RefusalsFollowTheInterfaceLanguage) {
  // A saved RDP host serves two cases below: opened directly as a session, and named as the jump
  // host of an inline target.
  protocol::UpsertHostInput desk;
  desk.name = "desk";
  desk.hostname = "desk.example";
  desk.username = "u";
  desk.protocol = protocol::HostProtocol::Rdp;
  desk.auth_type = protocol::AuthType::Password;
  const auto rdp = state->storage->create_host(desk);
  // Takes the object by value, so each case changes its own copy, and calls can be nested to
  // change two fields.
  auto with = [](Json j, const char* key, Json value) {
    j["target"][key] = std::move(value);
    return j;
  };
  Json deep = target("pw");
  deep["jump_hosts"] = Json::array();
  for (int i = 0; i < 9; ++i) deep["jump_hosts"].push_back({{"hostname", "j"}, {"username", "u"}});
  Json zero_hop = target("pw");
  zero_hop["jump_hosts"] = Json::array({{{"hostname", "j"}, {"username", "u"}, {"port", 0}}});
  Json jump = target("pw");
  jump["jump_host_id"] = rdp.id;
  const std::vector<std::pair<std::string, Json>> cases{
      {"sessions.open", {{"host_id", rdp.id}}},
      {"sessions.open_ephemeral", with(target("pw"), "protocol", "rdp")},
      {"sessions.open_ephemeral", with(target("pw"), "port", 0)},
      {"sessions.open_ephemeral", with(target("pw"), "hostname", "-oProxyCommand=x")},
      {"sessions.open_ephemeral", with(target("pw"), "username", "-l")},
      {"sessions.open_ephemeral", with(with(target("pw"), "protocol", "brisle"), "hostname", " ")},
      {"sessions.open_ephemeral", jump},
      {"sessions.open_ephemeral", deep},
      {"sessions.open_ephemeral", zero_hop},
  };
  // The same params are sent twice, once in each language. The inner scope ends the Chinese
  // setting before the next round, which needs English again.
  for (const auto& [method, params] : cases) {
    const std::string english = fails(method, params).message;
    std::string chinese;
    {
      InChinese zh;
      chinese = fails(method, params).message;
    }
    EXPECT_FALSE(has_han(english)) << english;
    EXPECT_TRUE(has_han(chinese)) << method << " " << params.dump() << " has no Chinese form: " << chinese;
  }
  // Eight of the nine cases carry an inline password and each is sent twice, so sixteen refusals
  // must have left nothing behind.
  EXPECT_EQ(state->hub->ephemeral_credential_count(), 0u);
}

// A proxy password never reaches the database: an address holding one is refused, and a host
// whose address names the proxy user and whose password is kept apart (the keyring, here the
// hub's memory) connects through the proxy, the daemon fetching the password when it dials.
TEST_F(SessionRouter, AProxyPasswordStaysOutOfTheDatabase) {
  QUARRIN_NEED_PEER(::access("/usr/bin/microsocks", X_OK) != 0 ? "microsocks is not installed" : "");
  const std::string proxy_password = "Prx-Pw-7f3a9c";
  const std::uint16_t socks_port = ssh::testing::free_tcp_port();
  ssh::testing::ChildProcess socks(
      {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u", "relay", "-P", proxy_password},
      dir / "socks.log");
  // Dialling before the proxy listens would fail for a reason that has nothing to do with
  // passwords.
  ASSERT_TRUE(socks.wait_listening(socks_port));
  const std::string proxy = "socks5://relay@127.0.0.1:" + std::to_string(socks_port);

  auto& hub = *state->hub;
  protocol::CredentialSecret login, relay;
  login.password = SecretString(Sshd::password());
  relay.password = SecretString(proxy_password);
  // The login password goes in as the reference the hub returned, never as text. The address does
  // hold the proxy password, and its port 1 is not dialled because the host is refused on
  // creation.
  Json host{{"name", "behind proxy"},  {"hostname", sshd->address()},
            {"port", sshd->port()},    {"username", std::string(Sshd::kUser)},
            {"auth_type", "password"}, {"keychain_ref", hub.register_ephemeral_credential(login)},
            {"proxy_type", "socks5"},  {"proxy_addr", "socks5://relay:" + proxy_password + "@127.0.0.1:1"}};
  EXPECT_EQ(fails("hosts.create", host).message,
            "'proxy_addr' must not hold a password: keep it in the keyring and name it with extra "
            "'proxy_keychain_ref'");

  host["proxy_addr"] = proxy;
  host["extra"] = {{"proxy_keychain_ref", hub.register_ephemeral_credential(relay)}};
  const std::string id = ok("hosts.create", host)["id"];
  const Json opened = ok("sessions.open", {{"host_id", id}});
  EXPECT_EQ(opened["state"], "connected") << opened;
  ok("sessions.close", {{"session_id", opened["session_id"]}});

  // Without its password the proxy turns the same host away.
  host["id"] = id;
  // Drops the reference while the address still names the user "relay". The error must be
  // ProxyFailed, which tells a refusal by the proxy from a failed login at the sshd behind it.
  host["extra"] = Json::object();
  ok("hosts.update", host);
  EXPECT_EQ(fails("sessions.open", {{"host_id", id}}).kind(), protocol::TovanErrorCode::ProxyFailed);

  state->storage.reset();  // every page written out
  std::string stored;
  // Recent writes may sit in the write-ahead log instead of the main file, so both are searched.
  // The log can be absent once the store is closed.
  for (const char* file : {"quarrin.db", "quarrin.db-wal"}) {
    if (fs::exists(dir / file)) stored += slurp(dir / file);
  }
  // Shows that the bytes searched do hold this host's proxy address; without it, not finding the
  // password would prove nothing. The password is then looked for in two pieces, so a stored
  // fragment is noticed too.
  EXPECT_NE(stored.find("relay@127.0.0.1"), std::string::npos);
  EXPECT_EQ(stored.find("Prx-Pw"), std::string::npos);
  EXPECT_EQ(stored.find("7f3a9c"), std::string::npos);
}

}  // namespace
}  // namespace quarrin::daemon
