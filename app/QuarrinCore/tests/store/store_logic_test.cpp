// The store's logic over a scripted transport: construction, the keyring bridge, session-list
// reconciliation, events, the loss of the link, approvals and the live-session operations'
// routing. What needs the real daemon or sshd is in store_daemon_test.cpp.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "quarrin/app/link/frame_codec.hpp"
#include "quarrin/app/oversight/store_ops.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/events.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/reverse_requests.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "store/host_pages.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::ok_answer;
using testing::pump_until;
using testing::run_main;
using testing::session;
using J = JsonValue;

// The declaration order matters here: make_store() reads app, transport and keyring in a default
// member initializer, so they have to be built before the store, and they are destroyed after it.
// The test's own thread acts as the app's main thread. Nothing queued there runs until the test
// drives it through run_main or pump_until, while the two workers carry the background executor.
// That is why tests either run a coroutine to its end or pump until a condition holds.
class StoreLogic : public ::testing::Test {
 protected:
  AppRuntime app{rt::Runtime::Options{.worker_threads = 2, .thread_name = "store-test"}};
  std::shared_ptr<testing::ScriptedTransport> transport = std::make_shared<testing::ScriptedTransport>();
  std::shared_ptr<testing::RecordingSecretStore> keyring = std::make_shared<testing::RecordingSecretStore>();
  std::unique_ptr<AppStore> store = make_store();

  // Builds a store over the fixture's own transport and keyring, so a test that replaces the
  // default store still scripts and inspects the same doubles. The confirmer is null unless a test
  // passes one, which suits approvals whose requires_touch_id is false.
  std::unique_ptr<AppStore> make_store(std::shared_ptr<ConfirmationAuthenticator> confirmer = nullptr) {
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = keyring;
    services.confirmer = std::move(confirmer);
    return std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(transport),
                                      std::filesystem::path("/nonexistent/quarrin-data"));
  }

  // The daemon's answer to "sessions.list".
  void list_sessions(std::vector<SessionInfo> listed) {
    // The list is captured by value, so the same answer is given to each later refresh until a
    // test installs another handler. Other methods are refused as not found, so a test that needs
    // more than the session list has to script its own handler.
    transport->handler = [listed](const RpcRequest& r) {
      if (r.method == "sessions.list") return ok_answer(r, write_list(listed));
      return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::MethodNotFound, r.method));
    };
  }
  void refresh() { run_main(app, store->session_sync().refresh_sessions()); }
  // Hands the event straight to the store's event handler on the calling thread, without going
  // through the transport. What the handler changes directly can be checked on the next line; work
  // it merely starts, such as a list request, still needs pump_until.
  void event(std::string name, J payload) {
    store->events().handle_incoming_event(0, RpcEvent{std::move(name), std::move(payload)});
  }
  // Appends the tab without choosing it as active. The returned value is a copy taken at creation:
  // its id stays useful for comparison, but later changes to the panel or banner have to be read
  // from store->tabs.
  TerminalTab tab_showing(std::uint32_t id) {
    TerminalTab t = TerminalTab::single("tab", id, std::nullopt);
    store->tabs.modify([&](auto& list) { list.push_back(t); });
    return t;
  }
  // Runs the request to its answer before returning, so it suits requests that are answered or
  // refused without anyone else acting. An approval that has to wait for a decision is started
  // with rt::spawn instead, because nothing after this call could run to decide it.
  RpcResponse reverse(std::string method, std::optional<J> params) {
    return run_main(app, store->reverse().handle_reverse_rpc_request(
                             RpcRequest{"2.0", RpcId(std::int64_t{9}), std::move(method), std::move(params)}));
  }
};

// Building the store must cost nothing visible: no request on the transport and no keyring call.
// The expectations up to the metrics check pin the state a window shows before its first
// connection; the rest checks which thread a keyring call runs on and which thread its caller
// continues on.
TEST_F(StoreLogic, ConstructionAssemblesOnlyAndKeyringWorkRunsOffTheMainThread) {
  EXPECT_TRUE(transport->methods_called().empty());
  EXPECT_EQ(keyring->calls(), 0u);
  EXPECT_EQ(store->connection_status->kind, CoreConnectionStatus::Kind::Disconnected);
  EXPECT_TRUE(store->mcp_bearer_token->empty());
  EXPECT_FALSE(*store->mcp_status);
  EXPECT_TRUE(store->brisle_p2p_status->configured);
  EXPECT_EQ(store->brisle_p2p_status->hub_mode, protocol::SorvaneMode::BuiltIn);
  EXPECT_TRUE(store->uses_embedded_transport());
  EXPECT_FALSE(store->client()->is_connected());
  EXPECT_EQ(store->rdp_metrics_store(), store->rdp().metrics_store());

  // The secret is seeded through the wrapped inner store, from this very thread. The check further
  // down demands that the recorded keyring calls contain no call from here, so the seed must not
  // go through the recording wrapper.
  keyring->inner.save_credential(testing::password_secret("pw"), "kc-1");
  auto answer = reverse("keychain.fetch", J{{"ref_id", "kc-1"}});
  ASSERT_TRUE(answer.result);
  EXPECT_EQ(*answer.result, (J{{"password", "pw"}}));
  // Without this, an empty set of recorded threads would let the next check pass although the
  // keyring had not been used at all.
  ASSERT_FALSE(keyring->threads().empty());
  EXPECT_FALSE(keyring->threads().contains(std::this_thread::get_id())) << "the keyring ran on the main thread";

  // A keyring failure reaches its caller, which goes on on the main thread.
  keyring->fail_saves = true;
  bool failed_on_main = false;
  // The coroutine lambda captures by reference and is a temporary, which lives until the end of
  // the full expression. run_main finishes the coroutine inside that expression. Keeping the
  // awaitable in a variable and running it on a later line would leave it using a destroyed
  // closure.
  run_main(app, [&]() -> awaitable<void> {
    try {
      co_await store->run_keyring([](SecretStore& k) { k.save_mcp_token(SecretString("t")); });
    } catch (const KeyringError&) {
      // The flag is set inside the catch, so a single value proves two things: the error thrown on
      // the keyring's thread arrived as a KeyringError, and the coroutine had already returned to
      // the main thread when it did.
      failed_on_main = app.main().is_main_thread();
    }
  }());
  EXPECT_TRUE(failed_on_main);
}

// A password asked of the person (an unsaved target with nothing given) goes to the window's
// sheet, never to the keyring; without a sheet, or cancelled, it is a refusal in words.
TEST_F(StoreLogic, APasswordQuestionGoesToThePersonNeverToTheKeyring) {
  // Gives the same scripted answer to each question until the test changes it and records what was
  // asked, so the test can compare whole questions. An empty answer stands for a person who
  // cancelled the sheet.
  class Prompt final : public LoginPasswordPrompt {
   public:
    std::optional<PasswordAnswer> answer;
    std::vector<PasswordQuestion> asked;
    awaitable<std::optional<PasswordAnswer>> ask_password(PasswordQuestion question) override {
      asked.push_back(question);
      co_return answer;
    }
  };
  // The "ask" object turns the fetch into a question for a person, carrying what the sheet should
  // show. The values map in order onto PasswordQuestion: host, port, user, attempt 2 and retry
  // true, as the comparison below spells out. The later variants copy this value and change single
  // keys.
  const J question{{"ref_id", "ask:5f0c"},
                   {"ask", J{{"purpose", "password"},
                             {"host", "127.0.0.1"},
                             {"port", 2222},
                             {"username", "ops"},
                             {"attempt", 2},
                             {"retry", true}}}};
  // Returns the error text, or the marker "(answered)" when there was no error. A test can
  // therefore demand some refusal without fixing its words by comparing for inequality with the
  // marker.
  const auto refusal = [](const RpcResponse& r) { return r.error ? r.error->message : std::string("(answered)"); };
  EXPECT_EQ(refusal(reverse("keychain.fetch", question)), "this window has no password sheet to ask for it");

  auto prompt = std::make_shared<Prompt>();
  store->set_password_prompt(prompt);
  // The second value is the person's wish to have the password remembered. It is set here on
  // purpose: this question has no saved reference to store it under, and the later count of zero
  // keyring calls shows that the wish is not acted on.
  prompt->answer = PasswordAnswer{SecretString("s3cret"), true};
  const auto answered = reverse("keychain.fetch", question);
  ASSERT_TRUE(answered.result) << refusal(answered);
  EXPECT_EQ(*answered.result, (J{{"password", "s3cret"}}));
  ASSERT_EQ(prompt->asked.size(), 1u);
  EXPECT_EQ(prompt->asked[0], (PasswordQuestion{"127.0.0.1", 2222, "ops", 2, true}));
  // A saved host that logs in with the agent, where no agent offered a key: the question says so,
  // and there is nothing to remember the answer under.
  J agent_host = question;
  // The expected values below read on after retry: the saved host's name, offer_remember, no_agent
  // and agent_refused. The host is named "db", yet offer_remember stays false, since a host that
  // logs in with the agent has no password reference to keep an answer under.
  agent_host["ask"]["saved_host"] = "db";
  agent_host["ask"]["no_agent"] = true;
  ASSERT_TRUE(reverse("keychain.fetch", agent_host).result);
  EXPECT_EQ(prompt->asked.back(), (PasswordQuestion{"127.0.0.1", 2222, "ops", 2, true, "db", false, true}));
  // ... or where the server took none of the agent's keys.
  agent_host["ask"].erase("no_agent");
  agent_host["ask"]["agent_refused"] = true;
  ASSERT_TRUE(reverse("keychain.fetch", agent_host).result);
  EXPECT_EQ(prompt->asked.back(), (PasswordQuestion{"127.0.0.1", 2222, "ops", 2, true, "db", false, false, true}));
  // The passphrase of one of the user's keys, which names the key; without one it is no question.
  J key = question;
  // The same question with another purpose needs a key_path as well. Without it the request is
  // refused as malformed before the prompt is used; with it the path reaches the sheet, so the
  // person can see which key is meant.
  key["ask"]["purpose"] = "passphrase";
  EXPECT_EQ(refusal(reverse("keychain.fetch", key)), "Invalid password question");
  key["ask"]["key_path"] = "/home/ops/.ssh/id_ed25519";
  ASSERT_TRUE(reverse("keychain.fetch", key).result);
  EXPECT_EQ(prompt->asked.back().key_path, "/home/ops/.ssh/id_ed25519");
  prompt->answer.reset();
  EXPECT_EQ(refusal(reverse("keychain.fetch", key)), "the passphrase question was cancelled");
  {
    // The refusal goes into the login's failure: English for an agent and the audit log whatever
    // the window's language, with the Chinese beside it for the person.
    LanguageStore::set_current(UiLanguage::SimplifiedChinese);
    // The language is process-wide, so it is put back right after the request and before the first
    // check. A failing ASSERT leaves the test at once, and would otherwise leave the other
    // language in force for the tests that follow in the same process.
    const RpcResponse refused = reverse("keychain.fetch", question);
    LanguageStore::set_current(UiLanguage::English);
    EXPECT_EQ(refusal(refused), "the password question was cancelled");
    ASSERT_TRUE(refused.error && refused.error->data);
    EXPECT_EQ((*refused.error->data)["chinese"], "密码询问已取消");
    EXPECT_EQ((*refused.error->data)["error_code"], "keychain_unavailable");
  }
  EXPECT_EQ(refusal(reverse("keychain.fetch", question)), "the password question was cancelled");
  J no_host = question;
  no_host["ask"].erase("host");
  EXPECT_EQ(refusal(reverse("keychain.fetch", no_host)), "Invalid password question");
  EXPECT_EQ(keyring->calls(), 0u) << "the keyring was asked (or told to remember)";

  // A saved password host whose keyring has no item, or no keyring at all: the person is asked,
  // with "Remember in keyring" only where there is a keyring to remember it in.
  HostItem saved;
  // What links a plain fetch to a host is keychain_ref: a request for "kc-db" leads to this host,
  // and its address, port, user and name fill the question. The second host differs in its login
  // type, so its reference belongs to a key file and must not raise a login-password sheet.
  saved.id = "h1";
  saved.name = "db";
  saved.hostname = "10.0.0.5";
  saved.port = 2200;
  saved.username = "ops";
  saved.auth_type = AuthType::Password;
  saved.keychain_ref = "kc-db";
  HostItem keyed = saved;
  keyed.id = "h2";
  keyed.auth_type = AuthType::KeyFile;
  keyed.keychain_ref = "kc-key";
  store->hosts.set({saved, keyed});
  prompt->asked.clear();
  prompt->answer = PasswordAnswer{SecretString("typed"), false};
  auto typed = reverse("keychain.fetch", J{{"ref_id", "kc-db"}});
  ASSERT_TRUE(typed.result) << refusal(typed);
  EXPECT_EQ(*typed.result, (J{{"password", "typed"}}));
  ASSERT_EQ(prompt->asked.size(), 1u);
  // A fetch by reference carries no attempt count, so the question starts at attempt 1 with retry
  // false. The last two values are the saved host's name and offer_remember, which is true here
  // because the keyring answered, though it had no item.
  PasswordQuestion want{"10.0.0.5", 2200, "ops", 1, false, "db", true};
  EXPECT_EQ(prompt->asked[0], want);
  EXPECT_TRUE(keyring->saved_refs().empty());
  // The same fetch with the remember flag set now stores the typed password under the reference
  // that was asked for. With the flag unset just above, the list of saved references stayed empty.
  prompt->answer = PasswordAnswer{SecretString("typed"), true};
  ASSERT_TRUE(reverse("keychain.fetch", J{{"ref_id", "kc-db"}}).result);
  EXPECT_EQ(keyring->saved_refs(), std::vector<std::string>{"kc-db"});
  EXPECT_EQ(keyring->inner.fetch_credential("kc-db")->password->view(), "typed");
  // Now remembered, the keyring answers and nobody is asked.
  ASSERT_TRUE(reverse("keychain.fetch", J{{"ref_id", "kc-db"}}).result);
  // Two of the three fetches so far reached the person: the one not remembered and the one that
  // was. The third was served from the keyring, so the count stays at 2.
  EXPECT_EQ(prompt->asked.size(), 2u);

  // The remembered item is removed and fetches are made to fail, so the keyring can no longer
  // answer. The person is asked as before, but offer_remember turns false, because there is no
  // working keyring to put the answer in.
  keyring->fail_fetches = true;  // no Secret Service on the bus
  keyring->inner.delete_credential("kc-db");
  ASSERT_TRUE(reverse("keychain.fetch", J{{"ref_id", "kc-db"}}).result);
  ASSERT_EQ(prompt->asked.size(), 3u);
  want.offer_remember = false;
  EXPECT_EQ(prompt->asked[2], want);
  prompt->answer.reset();
  EXPECT_EQ(refusal(reverse("keychain.fetch", J{{"ref_id", "kc-db"}})), "the password question was cancelled");
  // A key's passphrase or an unknown reference is not a login password: the keyring's word stands.
  const auto unasked = prompt->asked.size();
  // Both references are refused although a prompt is installed and the keyring is failing. The
  // unchanged count of questions proves that the refusal came without showing a sheet.
  EXPECT_NE(refusal(reverse("keychain.fetch", J{{"ref_id", "kc-key"}})), "(answered)");
  EXPECT_NE(refusal(reverse("keychain.fetch", J{{"ref_id", "kc-other"}})), "(answered)");
  EXPECT_EQ(prompt->asked.size(), unasked);
}

// The daemon waits for the keyring briefly; before a person is asked for a saved secret (the
// keyring's unlock prompt, the password sheet) it is told so, naming its request, and waits a
// person's time. A secret the keyring gives at once tells it nothing.
TEST_F(StoreLogic, TheDaemonIsToldBeforeAPersonIsAskedForASavedSecret) {
  // Answers "typed" without asking to remember it. That keeps the keyring's item at "kept" through
  // the cases, so the password in an answer tells which source it came from.
  class Prompt final : public LoginPasswordPrompt {
   public:
    int asked = 0;
    awaitable<std::optional<PasswordAnswer>> ask_password(PasswordQuestion) override {
      ++asked;
      co_return PasswordAnswer{SecretString("typed"), false};
    }
  };
  auto prompt = std::make_shared<Prompt>();
  store->set_password_prompt(prompt);
  HostItem saved;
  saved.id = "h1";
  saved.name = "db";
  saved.hostname = "10.0.0.5";
  saved.username = "ops";
  saved.auth_type = AuthType::Password;
  saved.keychain_ref = "kc-db";
  store->hosts.set({saved});
  CredentialSecret stored;
  stored.password = SecretString("kept");
  keyring->inner.save_credential(stored, "kc-db");
  // Uses a textual request id rather than the fixture's numeric one, because the notice to the
  // daemon repeats the id and the test compares it as a string.
  const auto fetch = [&](std::string id) {
    return run_main(app, store->reverse().handle_reverse_rpc_request(
                             RpcRequest{"2.0", RpcId(std::move(id)), "keychain.fetch", J{{"ref_id", "kc-db"}}}));
  };
  // Returns the request ids of the notices sent so far and then empties the call log, so the next
  // case counts its own notices from zero. The clear reaches into the transport's container
  // directly and so takes its mutex.
  const auto notices = [&] {
    std::vector<std::string> ids;
    for (const auto& c : transport->calls_of("keychain.asking_person"))
      ids.push_back((*c.params)["request_id"].get<std::string>());
    std::lock_guard lock(transport->mu);
    transport->calls.clear();
    return ids;
  };
  // The three switches are set on the recording keyring for each case: locked to locked_items,
  // refuse_unlock to locked_fetches, no_keyring to fail_fetches. The rest is expectation: the
  // password that comes back, the request ids of the notices in order, and how many sheets were
  // shown.
  struct Case {
    const char* name;
    bool locked, refuse_unlock, no_keyring;
    const char* password;
    std::vector<std::string> notices;
    int sheets;
  };
  // The number of notices follows the number of times a person is about to be asked. A dismissed
  // unlock prompt gives two for one request: one before the unlock prompt and a second before the
  // password sheet. With no keyring there is nothing to unlock, so just the sheet's notice is
  // sent.
  const Case cases[] = {
      {"an unlocked keyring", false, false, false, "kept", {}, 0},
      {"a locked keyring the person unlocks", true, false, false, "kept", {"core-a"}, 0},
      {"a locked keyring whose prompt is dismissed: the sheet", true, true, false, "typed", {"core-a", "core-a"}, 1},
      {"no keyring: the sheet", false, false, true, "typed", {"core-a"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyring->locked_items = c.locked;
    keyring->locked_fetches = c.refuse_unlock;
    keyring->fail_fetches = c.no_keyring;
    prompt->asked = 0;
    const RpcResponse answer = fetch("core-a");
    ASSERT_TRUE(answer.result) << (answer.error ? answer.error->message : "");
    EXPECT_EQ(*answer.result, (J{{"password", c.password}}));
    EXPECT_EQ(notices(), c.notices);
    EXPECT_EQ(prompt->asked, c.sheets);
  }
}

TEST_F(StoreLogic, DerivedStateAndIdAllocation) {
  HostItem a, b;
  a.id = b.id = "same";
  a.name = "first";
  b.name = "second";
  // Two hosts with the same id are both kept in the list, while the lookup by id holds one of
  // them: the later entry, "second". Clearing the list must clear the lookup too, since the lookup
  // is derived from it.
  store->hosts.set({a, b});
  EXPECT_EQ(store->hosts_by_id().at("same").name, "second");
  store->hosts.set({});
  EXPECT_TRUE(store->hosts_by_id().empty());

  const auto t1 = tab_showing(1), t2 = tab_showing(2);
  // No active id has been set, and the first tab then counts as active. Once an id is set that
  // matches no tab the result is empty, so code acting on the active tab does not touch one the
  // user did not choose.
  EXPECT_EQ(store->active_tab()->id, t1.id);
  store->active_tab_id.set(Uuid::random());
  EXPECT_FALSE(store->active_tab()) << "a stale id gives no tab, not the first";

  auto& sync = store->session_sync();
  // Pending ids start at 0xA0000000, and the first two are already taken by sessions. Allocation
  // has to step over them to 0xA0000002, and the allocator then goes on from 0xA0000003. Handing
  // out a taken id would make two sessions share one map entry.
  store->sessions.set({{0xA0000000u, session(0xA0000000u, "p0")}, {0xA0000001u, session(0xA0000001u, "p1")}});
  EXPECT_EQ(sync.allocate_pending_session_id(), 0xA0000002u);
  EXPECT_EQ(store->internals().pending_ids.next(), 0xA0000003u);
  // Places the allocator on the last id of the failed range. That id is still handed out, and the
  // next one wraps to the start of the same range at 0xC0000000 instead of overflowing to 0, which
  // would land among the daemon's ids.
  store->internals().failed_ids = SessionIdAllocator(ClientIdRange::Failed, 0xFFFFFFFFu);
  EXPECT_EQ(sync.allocate_failed_session_id(), 0xFFFFFFFFu);
  EXPECT_EQ(store->internals().failed_ids.next(), 0xC0000000u);

  // Ids 100 to 164 are 65 events, one more than the buffer holds. The entry that goes is 100, the
  // first one buffered, which leaves the 64 from 101 to 164.
  for (std::uint32_t id = 100; id < 165; ++id) sync.buffer_early_state_event(SessionStateChangedEvent{id});
  EXPECT_EQ(store->internals().pending_early_state_events.size(), 64u);
  EXPECT_FALSE(store->internals().pending_early_state_events.contains(100)) << "the first buffered went first";
  EXPECT_TRUE(AppStore::is_ephemeral_host_id("__ephemeral_rdp_1"));
  EXPECT_FALSE(AppStore::is_ephemeral_host_id("ephemeral_rdp_1"));
}

TEST_F(StoreLogic, VanishedSessionsMoveToFailedOnesAndNewerStatesSurvive) {
  auto s3 = session(3, "u3");
  s3.error_code = "ssh_connect_failed";
  s3.error_message = "refused";
  // The starting points differ on purpose: 1 is plain, 2 gets a connect attempt below, 3 already
  // carries its own error, 4 will still be listed and the last is a local shell the daemon knows
  // nothing of. Sessions 1 to 3 also have tabs, so the remapping has panes to follow.
  store->sessions.set({{1, session(1, "u1")},
                       {2, session(2, "u2")},
                       {3, s3},
                       {4, session(4, "u4")},
                       {0x80000001u, session(0x80000001u, "local", std::string(local_terminal::kHostId))}});
  tab_showing(1);
  tab_showing(2);
  tab_showing(3);
  // Marks session 2 as being connected again. The attempt is keyed by session id, so it has to
  // move to the new id along with the session, or the pane would show a dead session while the
  // attempt is still running.
  store->internals().active_connect_attempts[2] = Uuid::random();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> remapped;
  store->on_session_id_remapped = [&](std::uint32_t a, std::uint32_t b) { remapped.emplace_back(a, b); };
  std::vector<std::uint8_t> sink_got;
  // The sink is registered under the old id 1. The test later routes a byte to the new id and
  // expects it here, so a pane keeps its output without registering again.
  store->connection().register_pty_sink(1,
                                        [&](std::span<const std::uint8_t> b) { sink_got.assign(b.begin(), b.end()); });

  list_sessions({session(4, "u4")});  // the daemon restarted and lost 1 to 3
  refresh();
  const auto& map = *store->sessions;
  EXPECT_FALSE(map.contains(1) || map.contains(2) || map.contains(3));
  EXPECT_TRUE(map.contains(0x80000001u)) << "local shells survive every refresh";
  ASSERT_EQ(remapped.size(), 3u);
  // Collects the old-to-new pairs by old id, because the test does not rely on the order in which
  // the vanished sessions are moved.
  std::map<std::uint32_t, std::uint32_t> to;
  for (auto [a, b] : remapped) to[a] = b;
  const SessionInfo& f1 = map.at(to[1]);
  EXPECT_GE(to[1], 0xC0000000u);
  EXPECT_EQ(f1.state, SessionState::Disconnected);
  // This session had no error of its own, so it receives the generic offline code and text.
  // Session 3 below had one and keeps it, since the original cause tells the user more than the
  // lost connection does.
  EXPECT_EQ(f1.error_code, "CORE_OFFLINE");
  EXPECT_EQ(f1.error_message, "Core engine disconnected");
  EXPECT_TRUE(f1.session_uuid.starts_with("disconnected-"));
  EXPECT_EQ(map.at(to[3]).error_code, "ssh_connect_failed") << "a session's own last error stays";
  EXPECT_EQ(map.at(to[2]).state, SessionState::Connecting) << "being reconnected: shown as connecting";
  EXPECT_TRUE(store->internals().active_connect_attempts.contains(to[2]));
  EXPECT_TRUE(store->tabs->at(0).shows(to[1]));
  store->pty_router()->route(to[1], std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(sink_got, std::vector<std::uint8_t>{'x'}) << "the pane's sink follows the id";

  // State sequences: an older list entry does not undo a newer applied state.
  struct Case {
    std::uint64_t listed_seq;
    SessionState expect;
    std::uint64_t applied_after;
  };
  // With sequence 7 already applied, a listed 5 is older and leaves Reconnecting in place. A
  // listed 9 is newer, so Connected is taken and the record moves to 9. A listed 0 carries no
  // order: its state is taken, but the record stays at 7, so later events are still measured
  // against the newest sequence seen.
  for (const Case c : {Case{5, SessionState::Reconnecting, 7}, Case{9, SessionState::Connected, 9},
                       Case{0, SessionState::Connected, 7}}) {
    auto s = session(4, "u4", "h1", SessionState::Reconnecting);
    // Each round puts the state and the recorded sequence back to the same start, so a result does
    // not depend on what the round before it applied.
    store->sessions.modify([&](auto& m) { m[4] = s; });
    store->internals().applied_state_seq[4] = 7;
    auto listed = session(4, "u4");
    listed.state_seq = c.listed_seq;
    list_sessions({listed});
    refresh();
    EXPECT_EQ(store->sessions->at(4).state, c.expect) << "listed seq " << c.listed_seq;
    EXPECT_EQ(store->internals().applied_state_seq[4], c.applied_after);
  }

  // An unchanged list announces nothing.
  int announced = 0;
  // The last round left the store and the scripted list in agreement, so another refresh has
  // nothing to change. Observers redraw on each announcement, and a periodic refresh must not set
  // that off for nothing.
  auto sub = store->sessions.observe([&](const auto&) { ++announced; });
  refresh();
  EXPECT_EQ(announced, 0);
}

// A list asked for before a session was opened must not fail the new session's pane.
TEST_F(StoreLogic, AListThatPredatesAConcurrentOpenLeavesTheNewSessionAlone) {
  list_sessions({});  // the daemon's view before the open
  transport->hold_next("sessions.list");
  // Spawned rather than run, because the refresh has to hang on its held request while the test
  // changes the sessions under it. Waiting for the held flag first makes sure the request was
  // really issued before session 12 appears.
  auto refreshing = rt::spawn(app.main_executor(), store->session_sync().refresh_sessions());
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  store->sessions.modify([](auto& m) { m[12] = session(12, "u12"); });  // opened meanwhile
  tab_showing(12);
  transport->resume_gate->resume();
  // The join result is dropped inside a small coroutine. What counts is that the refresh has
  // finished, so the checks below see its final effect on the map.
  run_main(app, [&]() -> awaitable<void> { (void)co_await refreshing.join(); }());
  EXPECT_TRUE(store->sessions->contains(12));
  EXPECT_TRUE(store->tabs->back().shows(12));
  // A later list that still lacks it: now the session really vanished.
  list_sessions({});
  refresh();
  EXPECT_FALSE(store->sessions->contains(12));
}

TEST_F(StoreLogic, EventsUpdateSessionsTabsAndSubStores) {
  store->sessions.set({{1, session(1, "u1")}});
  const auto t = tab_showing(1);
  // An unknown session that reports "connected" is normally kept for later, until the session is
  // known. Id 9 is marked as closing, so its late report must not be buffered, or a session the
  // user just closed could come back.
  store->internals().closing_session_ids.insert(9);
  event("session.state_changed", J{{"session_id", 9u}, {"state", "connected"}});
  EXPECT_TRUE(store->internals().pending_early_state_events.empty()) << "a closing session's report is dropped";

  // An error of an unknown session: its message is the last error unless it was a cancellation.
  event("session.state_changed",
        J{{"session_id", 5u}, {"state", "error"}, {"message", "boom"}, {"error_code", "CANCELLED"}});
  EXPECT_FALSE(*store->last_error);
  event("session.state_changed",
        J{{"session_id", 5u}, {"state", "error"}, {"message", "boom"}, {"error_code", "auth"}});
  EXPECT_EQ(*store->last_error, "boom");

  // One event updates two places: the session's own directory and the file panel of the tab that
  // shows the session.
  event("session.cwd_changed", J{{"session_id", 1u}, {"cwd", "/srv"}});
  EXPECT_EQ(store->sessions->at(1).cwd, "/srv");
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, "/srv");
  event("session.cwd_changed", J{{"session_id", 1u}});  // no cwd: dropped
  EXPECT_EQ(store->sessions->at(1).cwd, "/srv");

  event("session.mcp_activity", J{{"session_id", 1u},
                                  {"active", true},
                                  {"paused", false},
                                  {"client_name", "agent"},
                                  {"tool_name", "run"},
                                  {"command", "ls"}});
  ASSERT_TRUE(store->tabs->front().mcp_banner);
  EXPECT_EQ(store->tabs->front().mcp_banner->tool_name, "run");
  // The banner lives as long as the session is active or paused. A pause that names no client
  // keeps the earlier "agent", so the user still sees who was stopped. Once both flags are false
  // the banner goes, and the client name recorded on the session goes with it.
  event("session.mcp_activity", J{{"session_id", 1u}, {"active", false}, {"paused", true}});
  EXPECT_EQ(store->tabs->front().mcp_banner->client_name, "agent") << "paused without a name keeps the client";
  event("session.mcp_activity", J{{"session_id", 1u}, {"active", false}, {"paused", false}});
  EXPECT_FALSE(store->tabs->front().mcp_banner);
  EXPECT_FALSE(store->sessions->at(1).active_client_name);

  // Alerts go in at the front and the list is capped at 200. After commands "0" to "200", which is
  // 201 of them, the front is "200", the back is "1", and the oldest, "0", has been dropped.
  for (int i = 0; i < 201; ++i)
    event("policy.alert",
          J{{"client_name", "c"}, {"command", std::to_string(i)}, {"risk_level", "L3"}, {"reason", "r"}});
  EXPECT_EQ(store->security_alerts->size(), 200u);
  EXPECT_EQ(store->security_alerts->front().alert.command, "200");
  EXPECT_EQ(store->security_alerts->back().alert.command, "1");

  event("port_forward.status_changed", J{{"id", "r"}, {"host_id", "h1"}, {"state", "active"}});
  EXPECT_EQ(*store->port_forward_status_store.badge_store().active_count, 1);
  event("sftp.transfer_progress", J{{"transfer_id", "t"},
                                    {"session_id", 1u},
                                    {"direction", "upload"},
                                    {"local_path", "a"},
                                    {"remote_path", "b"},
                                    {"bytes_transferred", 1u},
                                    {"total_bytes", 2u},
                                    {"completed", false}});
  EXPECT_EQ(store->sftp_transfer_store.transfers->size(), 1u);
  // An event name the store does not know must be ignored without throwing. There is nothing to
  // check afterwards; reaching the end of the test is the result.
  event("no.such_event", J::object());
}

// What the daemon found another program changed in its store: kept whole as the daemon last said
// it (from its event, or core.status for a window that attaches later), the audit view told the
// earliest change, the hosts read again when those held change, shown until dismissed and again
// when more comes.
TEST_F(StoreLogic, WhatAnotherProgramChangedInTheStoreIsKeptAndShownUntilDismissed) {
  // core.status reports an outside change with an audit mark of 7, as a window that attaches late
  // would find it. Everything else gets an empty array, which lets the host lists requested later
  // in the test load without an error.
  transport->handler = [](const RpcRequest& r) {
    if (r.method == "core.status")
      return ok_answer(r, J{{"version", "x"}, {"store_changed_outside", J{{"audit_changed_after", 7}}}});
    return ok_answer(r, J::array());
  };
  run_main(app, store->assets().refresh_store_changes());
  EXPECT_EQ(store->store_changes.found->audit_changed_after, 7);
  EXPECT_EQ(*store->audit_log_store.changed_after, 7);
  EXPECT_TRUE(store->store_changes.unseen());
  store->store_changes.dismiss();
  EXPECT_FALSE(store->store_changes.unseen());
  // Taken as a baseline, because the status refresh may already have read hosts. The checks that
  // follow compare against this count rather than against zero.
  const auto lists = transport->calls_of("hosts.list").size();

  const J held{{"id", "prod"},
               {"name", "prod-db"},
               {"fields", J::array({J{{"field", "env"}, {"found", "dev"}, {"kept", "prod"}}})},
               {"at_ms", 5}};
  // This replaces what was found with the daemon's newer report, while the audit mark is kept as
  // the smaller of the two: 7 was stored, 9 arrives, 7 remains. Moving it to 9 would leave the
  // changes between the two marks unflagged in the audit view.
  event("store.changed_outside", J{{"hosts", J::array({held})},
                                   {"more_hosts", 0},
                                   {"audit_changed_after", 9},
                                   {"file", J::array({J{{"change", "written"}, {"at_ms", 4}}})}});
  ASSERT_EQ(store->store_changes.found->hosts.size(), 1u);
  EXPECT_EQ(store->store_changes.found->hosts[0].fields[0].kept, "prod");
  EXPECT_EQ(store->store_changes.found->file.at(0).change, "written");
  EXPECT_EQ(*store->audit_log_store.changed_after, 7) << "the earliest change stays";
  EXPECT_TRUE(store->store_changes.unseen()) << "more was found";
  // The hosts are read again in the background once a report holds host changes, so the new
  // request has to be pumped for.
  EXPECT_TRUE(pump_until(app, [&] { return transport->calls_of("hosts.list").size() > lists; }));

  // The same again reads no hosts; a payload that does not read changes nothing.
  const auto after = transport->calls_of("hosts.list").size();
  // The host entry is the same as before, so there is no reason to read hosts again. The file list
  // is now empty and replaces the earlier entry, which shows that a report is taken whole and not
  // merged. The text payload after it cannot be read as a report and leaves that state as it was.
  event("store.changed_outside", J{{"hosts", J::array({held})}, {"audit_changed_after", 9}, {"file", J::array()}});
  event("store.changed_outside", J("not an object"));
  EXPECT_EQ(store->store_changes.found->hosts.size(), 1u);
  EXPECT_TRUE(store->store_changes.found->file.empty());
  EXPECT_EQ(transport->calls_of("hosts.list").size(), after);
}

TEST_F(StoreLogic, AStateEventKeepsWhatItLeavesOutAndAnIdenticalOneIsNotRepublished) {
  store->sessions.set({{3, session(3, "u3")}});
  int published = 0;
  auto watch = store->sessions.observe([&](const auto&) { ++published; });
  event("session.state_changed",
        J{{"session_id", 3u}, {"state", "connecting"}, {"stage", "ssh_handshake"}, {"stage_detail", "hop 1/1"}});
  event("session.state_changed", J{{"session_id", 3u},
                                   {"state", "error"},
                                   {"error_code", "auth_failed"},
                                   {"message", "SSH authentication failed: no methods"}});
  EXPECT_EQ(store->sessions->at(3).stage, "ssh_handshake") << "an event without a stage keeps it";
  EXPECT_EQ(store->sessions->at(3).stage_detail, "hop 1/1");
  // How often the first two events published is not at issue, so the count is taken here and the
  // later checks look at the difference alone: one more for the change to disconnected, none for
  // its repetition.
  const int before = published;
  // A later "disconnected" without a code or message must not erase why it failed.
  event("session.state_changed", J{{"session_id", 3u}, {"state", "disconnected"}});
  const auto& info = store->sessions->at(3);
  EXPECT_EQ(info.state, SessionState::Disconnected);
  EXPECT_EQ(info.error_code, "auth_failed");
  EXPECT_EQ(info.error_message, "SSH authentication failed: no methods");
  EXPECT_EQ(published, before + 1);
  event("session.state_changed", J{{"session_id", 3u}, {"state", "disconnected"}});
  EXPECT_EQ(published, before + 1) << "an identical event changes nothing and republishes nothing";
  // A session that connects again has no failure left to show.
  event("session.state_changed", J{{"session_id", 3u}, {"state", "connected"}});
  EXPECT_FALSE(store->sessions->at(3).error_code);
  EXPECT_FALSE(store->sessions->at(3).error_message);
}

TEST_F(StoreLogic, AConnectedReportOfAnUnknownSessionDiscoversItOnce) {
  // The owner decides about the tab: a session that an AI client drives and that this window did
  // not open is given one on discovery, and since no tab existed it becomes the active one.
  auto mcp_session = session(40, "u40");
  mcp_session.owner = SessionOwner::Mcp;
  int lists = 0;
  // Counts requests of whatever method, so the later expectation of 1 proves both that the two
  // reports shared a single list and that nothing else was asked.
  transport->handler = [&](const RpcRequest& r) {
    ++lists;
    return ok_answer(r, write_list(std::vector<SessionInfo>{mcp_session}));
  };
  // Both reports arrive before the main thread is pumped. The first starts the lookup for session
  // 40; the second finds it in flight and is kept in the buffer, so no second list is requested.
  // Its sequence 3 is applied once the session is known.
  event("session.state_changed", J{{"session_id", 40u}, {"state", "connected"}, {"state_seq", 2u}});
  event("session.state_changed", J{{"session_id", 40u}, {"state", "connected"}, {"state_seq", 3u}});
  ASSERT_TRUE(pump_until(app, [&] { return store->internals().in_flight_session_syncs.empty(); }));
  EXPECT_EQ(lists, 1);
  ASSERT_EQ(store->tabs->size(), 1u) << "a session an AI client drives gets a tab";
  EXPECT_TRUE(store->tabs->front().shows(40));
  EXPECT_EQ(store->active_tab_id.get(), store->tabs->front().id);
  EXPECT_EQ(store->internals().applied_state_seq[40], 3u) << "the buffered report was applied after the list";
}

TEST_F(StoreLogic, LosingTheLinkDeniesApprovalsAndMarksDaemonSessionsOffline) {
  // Three sorts of sessions are set up: plain daemon sessions, a daemon session that already
  // failed with its own code, and sessions that do not live in the daemon, namely RDP at
  // 0x40000001 and a local shell at 0x80000000. The lost link must mark the first sort, keep the
  // code of the second and leave the third connected.
  auto errored = session(2, "u2", "h1", SessionState::Error);
  errored.error_code = "auth_failed";
  auto rdp = session(0x40000001u, "rdp");
  rdp.protocol = HostProtocol::Rdp;
  store->sessions.set({{1, session(1, "u1")},
                       {2, errored},
                       {0x40000001u, rdp},
                       {0x80000000u, session(0x80000000u, "l", std::string(local_terminal::kHostId))}});
  store->tabs.modify([](auto& list) {
    list.push_back(TerminalTab::single("t", 1, std::nullopt, McpBannerState{1, true, false}));
  });
  std::vector<RpcResponse> answers;
  // A timeout of 0 means the request brings no limit of its own, and the diff below has 30
  // seconds. The lost link is therefore what ends these waits, and the answers can be checked for
  // its reason.
  J request{{"request_id", "a1"}, {"session_id", 1u},           {"host_id", "h1"},  {"host_name", "box"},
            {"host_env", "prod"}, {"client_name", "c"},         {"command", "rm"},  {"risk_level", "L3"},
            {"reason", "r"},      {"requires_touch_id", false}, {"timeout_sec", 0u}};
  auto a1 = rt::spawn(app.main_executor(),
                      store->reverse().handle_reverse_rpc_request({"2.0", RpcId(1), "approval.request", request}));
  // The first request holds its own copy of the JSON value, so changing the id here does not
  // affect it. The two command approvals need different ids, because a second one under a pending
  // id is refused.
  request["request_id"] = "a2";
  auto a2 = rt::spawn(app.main_executor(),
                      store->reverse().handle_reverse_rpc_request({"2.0", RpcId(2), "approval.request", request}));
  J diff{{"request_id", "d1"}, {"session_id", 1u},    {"host_id", "h1"},     {"host_name", "box"},
         {"host_env", "dev"},  {"client_name", "c"},  {"remote_path", "/f"}, {"unified_diff", "+x"},
         {"added_lines", 1u},  {"removed_lines", 0u}, {"is_new_file", true}, {"requires_touch_id", false},
         {"timeout_sec", 30u}};
  auto d1 = rt::spawn(app.main_executor(),
                      store->reverse().handle_reverse_rpc_request({"2.0", RpcId(3), "sftp.diff_approval", diff}));
  // All three requests must have been registered before the link is cut. Otherwise one of them
  // could arrive after the denial had gone through the pending lists, and would be left waiting.
  ASSERT_TRUE(pump_until(app, [&] {
    return store->pending_command_approvals->size() == 2 && store->pending_diff_approvals->size() == 1;
  }));
  EXPECT_EQ(*store->approval_badge_store.pending_count, 3);

  transport->disconnect();
  ASSERT_TRUE(pump_until(app, [&] { return a1.is_finished() && a2.is_finished() && d1.is_finished(); }));
  // A lost link answers with a normal result whose approved is false, not with an RPC error.
  // Whoever waits for a decision therefore gets a definite no, and the reason says that no person
  // made it.
  for (auto* h : {&a1, &a2}) {
    auto r = run_main(app, h->join()).value();
    ASSERT_TRUE(r.result);
    EXPECT_EQ((*r.result)["approved"], false);
    EXPECT_EQ((*r.result)["reason"], "Core connection lost");
    EXPECT_EQ((*r.result)["touch_id_verified"], false);
  }
  EXPECT_EQ((*run_main(app, d1.join()).value().result)["reason"], "Core connection lost");
  EXPECT_TRUE(store->pending_command_approvals->empty());
  EXPECT_EQ(*store->approval_badge_store.pending_count, 0);
  EXPECT_EQ(store->connection_status->kind, CoreConnectionStatus::Kind::Disconnected);
  const auto& m = *store->sessions;
  EXPECT_EQ(m.at(1).state, SessionState::Disconnected);
  EXPECT_EQ(m.at(1).error_code, "CORE_OFFLINE");
  EXPECT_EQ(m.at(2).error_code, "auth_failed");
  EXPECT_EQ(m.at(0x40000001u).state, SessionState::Connected);
  EXPECT_EQ(m.at(0x80000000u).state, SessionState::Connected);
  EXPECT_FALSE(store->tabs->front().mcp_banner);
}

TEST_F(StoreLogic, ApprovalsTimeOutRefuseDuplicatesAndTakeOneAnswer) {
  J request{{"request_id", "a1"},         {"session_id", 1u},   {"host_id", "h1"},
            {"host_name", "box"},         {"host_env", "prod"}, {"client_name", "c"},
            {"command", "rm -rf /tmp/x"}, {"risk_level", "L3"}, {"reason", "r"},
            {"requires_touch_id", false}, {"timeout_sec", 1u}};
  // The first request is left waiting with its one-second limit while the duplicate is tried. Its
  // answer afterwards comes from that same limit, which shows that the duplicate neither replaced
  // nor answered it.
  auto first = rt::spawn(app.main_executor(),
                         store->reverse().handle_reverse_rpc_request({"2.0", RpcId(1), "approval.request", request}));
  ASSERT_TRUE(pump_until(app, [&] { return store->pending_command_approvals->size() == 1; }));
  // Can be run to its end right away, because a request under an id that is still pending is
  // refused as invalid parameters instead of joining the wait.
  auto dup = reverse("approval.request", request);
  ASSERT_TRUE(dup.error);
  EXPECT_EQ(dup.error->code, -32602);
  EXPECT_EQ(store->pending_command_approvals->size(), 1u) << "the first waiter keeps its place";
  auto r = run_main(app, first.join()).value();
  EXPECT_EQ(*r.result, (J{{"request_id", "a1"},
                          {"approved", false},
                          {"reason", "Approval request timed out after 1s"},
                          {"touch_id_verified", false}}));
  EXPECT_TRUE(store->pending_command_approvals->empty());

  // Without a limit of its own the entry stays past the daemon's default, not forever.
  request["timeout_sec"] = 0u;
  request["request_id"] = "a2";
  auto second = rt::spawn(app.main_executor(),
                          store->reverse().handle_reverse_rpc_request({"2.0", RpcId(2), "approval.request", request}));
  ASSERT_TRUE(pump_until(app, [&] { return store->pending_command_approvals->size() == 1; }));
  // Approves with neither optional argument given. The answer then carries the scope "once", the
  // narrowest reading of a plain yes, and touch_id_verified false, since no confirmation was asked
  // for.
  run_main(app, store->approvals().respond_to_command_approval("a2", true, std::nullopt, std::nullopt));
  r = run_main(app, second.join()).value();
  EXPECT_EQ(*r.result, (J{{"request_id", "a2"}, {"approved", true}, {"scope", "once"}, {"touch_id_verified", false}}));
  // The entry has left the pending list, so this second completion finds no waiter and must do
  // nothing. Answers can race, for instance a click against a time-out, and the later one has to
  // be harmless.
  store->approvals().complete_command_approval("a2", CommandApprovalResponse{"a2", true});  // twice: nothing

  // The parameters lack nearly everything an approval needs. The request is refused before an
  // entry is made, so no incomplete question appears in the window.
  auto missing = reverse("approval.request", J{{"request_id", "x"}});
  EXPECT_EQ(missing.error->message, "Invalid approval.request parameters");
  EXPECT_TRUE(store->pending_command_approvals->empty());
  auto unknown = reverse("no.such", std::nullopt);
  EXPECT_EQ(unknown.error->message, "Unsupported reverse RPC method: no.such");
  EXPECT_EQ((*unknown.error->data)["error_code"], "method_not_found");
}

TEST_F(StoreLogic, SecretFetchFailsClosed) {
  // Only the default entry is stored, and a request for "brisle-p2p:node-7" still gets its
  // password: a reference with this prefix and no item of its own falls back to
  // "brisle-p2p:default". The plain "host-ref" below has no such fallback and ends in an error
  // naming the reference.
  keyring->inner.save_credential(testing::password_secret("hub"), "brisle-p2p:default");
  auto fallback = reverse("keychain.fetch", J{{"ref_id", "brisle-p2p:node-7"}});
  EXPECT_EQ(*fallback.result, (J{{"password", "hub"}}));
  auto none = reverse("keychain.fetch", J{{"ref_id", "host-ref"}});
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->code, -32021);
  EXPECT_EQ(none.error->message, "No keyring item found for ref_id 'host-ref'");
  EXPECT_EQ((*none.error->data)["error_code"], "keychain_unavailable");
  EXPECT_EQ(reverse("keychain.fetch", std::nullopt).error->message, "Invalid keychain.fetch parameters");
  EXPECT_EQ(reverse("keychain.fetch", J{{"other", 1}}).error->code, -32602);
}

// A confirmation whose prompt blocks until it is withdrawn, as a window's password sheet would.
class BlockingConfirmation final : public ConfirmationAuthenticator {
 public:
  bool can_confirm_without_password() override { return false; }
  // Passes an empty stop token, on which a stop can never be requested. A prompt opened this way
  // would stay open for good, so the test relies on the store calling authenticate_until.
  void authenticate(std::string reason, Completion done) override { authenticate_until(std::move(reason), {}, done); }
  void authenticate_until(std::string reason, std::stop_token stop, Completion done) override {
    // Recorded before the thread starts, so a test that has seen prompt_open turn true can already
    // read the reason.
    reasons.push_back(reason);
    // Works on a copy of the completion, and the lambda is mutable so that the copy can be
    // released before the thread ends. The thread is detached and uses this object to the last, so
    // the test has to keep the object alive until prompt_open is false again.
    std::thread([stop, done, this]() mutable {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      prompt_open = true;
      // The predicate is constantly false, so a notification or a spurious wake does not end the
      // wait; a stop request on the token does. The mutex belongs to this thread alone and is
      // there because the wait needs a lock.
      cv.wait(lock, stop, [] { return false; });  // until withdrawn
      done({false, "Authentication was cancelled"});
      // Told closed only once the completion and what it holds are gone: they reach into the
      // test's runtime, which the test tears down once it sees the prompt closed.
      done = nullptr;
      prompt_open = false;
    }).detach();
  }
  std::vector<std::string> reasons;
  // Atomic because the prompt's thread writes it while the test's thread polls it.
  std::atomic<bool> prompt_open{false};
};

TEST_F(StoreLogic, ATimedOutApprovalWithdrawsItsConfirmation) {
  auto confirmation = std::make_shared<BlockingConfirmation>();
  // The fixture's store has no confirmer, and this request demands a confirmation, so the store is
  // replaced by one that has the blocking prompt. The test keeps its own pointer to watch the
  // prompt.
  store = make_store(confirmation);
  J request{{"request_id", "a1"}, {"session_id", 1u},          {"host_id", "h1"},         {"host_name", "db"},
            {"host_env", "prod"}, {"client_name", "c"},        {"command", "drop table"}, {"risk_level", "L3"},
            {"reason", "r"},      {"requires_touch_id", true}, {"timeout_sec", 1u}};
  auto waiting = rt::spawn(app.main_executor(),
                           store->reverse().handle_reverse_rpc_request({"2.0", RpcId(1), "approval.request", request}));
  ASSERT_TRUE(pump_until(app, [&] { return !store->pending_command_approvals->empty(); }));
  // Spawned, because approving now suspends until the prompt answers. Meanwhile the one-second
  // limit of the request goes on running, and it is meant to expire while the prompt is open.
  auto answering = rt::spawn(app.main_executor(),
                             store->approvals().respond_to_command_approval("a1", true, std::nullopt, std::nullopt));
  ASSERT_TRUE(pump_until(app, [&] { return confirmation->prompt_open.load(); }));
  // The prompt's text is put together from the request: the environment in capitals, the host's
  // name and the command, so the person can see what the confirmation would allow.
  EXPECT_EQ(confirmation->reasons.at(0), "Approve PROD command on db: drop table");
  auto r = run_main(app, waiting.join()).value();
  EXPECT_EQ((*r.result)["reason"], "Approval request timed out after 1s");
  // Waits for both ends: the prompt's thread to let go and the approving coroutine to return.
  // Leaving earlier would tear down the runtime while one of them could still reach into it.
  ASSERT_TRUE(pump_until(app, [&] { return !confirmation->prompt_open.load() && answering.is_finished(); }))
      << "the time-out closed the prompt";
  EXPECT_TRUE(store->pending_command_approvals->empty());
}

// A paste into a connected session goes as its server takes it, paced by the daemon's word: no
// more than kPasteAhead of it is ever ahead of what the server took, a word that the server took
// more sends more at once, the bar counts what the server took and goes once the daemon holds the
// whole paste on the channel; what is typed meanwhile goes after it; a cancel has the daemon drop
// what it holds back, and what is typed after it waits for that; a server that takes nothing for
// kPasteUnread gets the rest at once; a daemon that cannot tell its progress gets it all at once.
TEST_F(StoreLogic, APasteGoesAsTheServerTakesIt) {
  auto& live = store->live();
  store->sessions.set({{7, session(7, "u7", "h1", SessionState::Connected)}});
  // Where the session's input stood before: what the paste is measured from.
  constexpr std::uint64_t kTookBefore = 1000, kSubmittedBefore = 5000;
  std::atomic<std::uint64_t> taken{kTookBefore}, submitted{kSubmittedBefore}, queued{0};
  std::atomic<bool> progress_known{true};
  auto progress = [&] {
    return J{{"session_id", 7},         {"connected", true},     {"waiting", queued.load()},
             {"queued", queued.load()}, {"taken", taken.load()}, {"submitted", submitted.load()}};
  };
  // Plays two kinds of daemon. While progress_known is true it answers the progress and cancel
  // requests; once false, both are refused as unknown methods, the way a daemon without these
  // calls behaves.
  transport->handler = [&](const RpcRequest& r) {
    if (r.method == "sessions.cancel_input" && progress_known)
      return ok_answer(r, J{{"session_id", 7}, {"dropped", 1}});
    if (r.method != "sessions.input_progress" || !progress_known)
      return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::MethodNotFound, r.method));
    return ok_answer(r, progress());
  };
  // The daemon's event: the server took `took` of the paste, `arrived` of it reached the daemon,
  // `held` of that is not on the channel yet.
  auto word = [&](std::uint64_t took, std::uint64_t arrived, std::uint64_t held) {
    taken = kTookBefore + took;
    submitted = kSubmittedBefore + arrived;
    queued = held;
    event("session.input_progress", progress());
  };
  // Adds up the bytes sent for session 7 alone, in however many frames they went. The test can
  // then state how far the paste has got without knowing how it was cut.
  auto sent = [&] {
    std::size_t n = 0;
    for (const auto& [id, bytes] : transport->inputs) n += id == 7 ? bytes.size() : 0;
    return n;
  };
  constexpr std::size_t kAhead = LiveSessionOps::kPasteAhead;
  std::vector<std::uint8_t> paste(8 * 1024 * 1024, 'p');
  live.send_input(7, paste);
  ASSERT_TRUE(pump_until(app, [&] { return sent() == kAhead; }));
  ASSERT_EQ(live.pastes->count(7), 1u);
  EXPECT_EQ(live.pastes->at(7).taken, 0u);
  EXPECT_EQ(live.pastes->at(7).total, paste.size());
  // Two recheck intervals leave time for the store to ask for progress itself. The answer still
  // says that nothing was taken, so the amount sent has to stay at the limit.
  run_main(app, rt::sleep(LiveSessionOps::kPasteRecheck * 2));
  EXPECT_EQ(sent(), kAhead) << "nothing more while the server took nothing";
  // The server took 256 KiB of it: as much more goes, and the bar counts what it took.
  word(256 * 1024, kAhead, 0);
  ASSERT_TRUE(pump_until(app, [&] { return sent() == kAhead + 256 * 1024; }));
  ASSERT_TRUE(pump_until(app, [&] { return live.pastes->at(7).taken == 256 * 1024; }));
  // The 5 bytes join the end of the waiting paste, so the total grows by 5. Sending them straight
  // away would put them in the middle of the pasted text.
  live.send_input(7, "typed");
  EXPECT_EQ(live.pastes->at(7).total, paste.size() + 5) << "typed behind the paste, it goes after it";
  // The terminal's answers are no paste and join none, however large a batch.
  const std::vector<std::uint8_t> answers(LiveSessionOps::kInputFrame * 2, 'a');
  live.send_answer(7, answers);
  EXPECT_EQ(sent(), kAhead + 256 * 1024 + answers.size());
  EXPECT_EQ(live.pastes->at(7).total, paste.size() + 5);
  // Takes the two answer frames off the record again. The batch was exactly two frames long and
  // nothing else was sent since, so they are the last two entries. From here on the count stands
  // for the paste and the typed text alone.
  transport->inputs.resize(transport->inputs.size() - 2);
  // It takes nothing more for kPasteUnread: the rest goes at once, for the daemon to judge.
  ASSERT_TRUE(pump_until(app, [&] { return live.pastes->empty(); }));
  EXPECT_EQ(sent(), paste.size() + 5);

  // A paste whose whole is on the channel is done, though the server holds the last of it.
  transport->inputs.clear();
  // Puts the counters back to their baselines before the next paste begins, since a paste measures
  // its progress from where they stand at its start.
  word(0, 0, 0);
  // Just 100 KiB longer than the limit, so one report of 200 KiB taken makes room for the whole
  // remainder. The three reports that follow test the end condition piece by piece: not everything
  // has arrived, everything has arrived but 64 KiB is held back, and finally everything is on the
  // channel.
  const std::vector<std::uint8_t> small(kAhead + 100 * 1024, 's');
  live.send_input(7, small);
  ASSERT_TRUE(pump_until(app, [&] { return sent() == kAhead; }));
  word(200 * 1024, kAhead, 0);
  ASSERT_TRUE(pump_until(app, [&] { return sent() == small.size(); }));
  EXPECT_EQ(live.pastes->count(7), 1u) << "until the daemon has it all";
  word(200 * 1024, small.size(), 64 * 1024);
  run_main(app, rt::sleep(LiveSessionOps::kPasteRecheck * 2));
  EXPECT_EQ(live.pastes->count(7), 1u) << "while the daemon holds some back";
  // The server still has 96 KiB to take, yet the paste counts as done: all of it was submitted and
  // the daemon holds nothing back, so there is nothing left that the store could pace or cancel.
  word(small.size() - 96 * 1024, small.size(), 0);
  ASSERT_TRUE(pump_until(app, [&] { return live.pastes->empty(); }));

  // Cancelled: nothing more goes, the daemon drops what it holds back, and what is typed after
  // the cancel goes once it did.
  transport->inputs.clear();
  word(0, 0, 0);
  live.send_input(7, paste);
  ASSERT_TRUE(pump_until(app, [&] { return sent() == kAhead; }));
  // Holds the answer to the cancel request, to open up the time between the user's cancel and the
  // daemon's drop. The paste disappears from the list at once, without waiting for that answer.
  transport->hold_next("sessions.cancel_input");
  live.cancel_paste(7);
  EXPECT_EQ(live.pastes->count(7), 0u);
  ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
  // An interrupt typed right after the cancel. If it went out before the drop, it could be
  // discarded along with the paste's leftovers, so it waits: the count stays at kAhead while the
  // answer is held and becomes kAhead + 1 after it.
  live.send_input(7, std::string_view("\x03", 1));
  run_main(app, rt::sleep(LiveSessionOps::kPasteRecheck));
  EXPECT_EQ(sent(), kAhead) << "what is typed after a cancel waits for the daemon's drop";
  transport->resume_gate->resume();
  ASSERT_TRUE(pump_until(app, [&] { return sent() == kAhead + 1; }));
  EXPECT_EQ(transport->inputs.back().second, std::vector<std::uint8_t>{0x03});
  EXPECT_EQ(transport->calls_of("sessions.cancel_input").size(), 1u);
  // The cancel is settled and no paste is waiting, so these 5 bytes go out directly and the count
  // is right without pumping: 1 + 5 makes 6 beyond kAhead.
  live.send_input(7, "after");
  EXPECT_EQ(sent(), kAhead + 6);

  // An older daemon: the whole paste at once, in frames, as before.
  transport->inputs.clear();
  progress_known = false;
  live.send_input(7, paste);
  ASSERT_TRUE(pump_until(app, [&] { return sent() == paste.size(); }));
  EXPECT_TRUE(pump_until(app, [&] { return live.pastes->empty(); }));
}

TEST_F(StoreLogic, InputAndSignalsGoWhereTheirIdBelongs) {
  auto& live = store->live();
  // The id's range decides where input goes. RDP, pending and failed ids have no daemon terminal
  // behind them, and empty input has nothing to send, so these four calls leave no frame.
  // 0x7FFFFFFF is an ordinary daemon id even though no such session is in the store.
  live.send_input(0x40000000u, "rdp");
  live.send_input(0xA0000000u, "pending");
  live.send_input(0xC0000000u, "failed");
  live.send_input(7, "");
  live.send_input(0x7FFFFFFFu, "x");
  // Two full frames and 10 bytes over make three frames. Together with the single frame for
  // 0x7FFFFFFF that gives the four entries expected below.
  std::vector<std::uint8_t> big(LiveSessionOps::kInputFrame * 2 + 10, 'p');
  live.send_input(7, big);
  ASSERT_EQ(transport->inputs.size(), 4u) << "one frame for 0x7FFFFFFF, three for the paste";
  EXPECT_EQ(transport->inputs[0].first, 0x7FFFFFFFu);
  std::size_t total = 0;
  for (std::size_t i = 1; i < 4; ++i) total += transport->inputs[i].second.size();
  EXPECT_EQ(total, big.size()) << "nothing of a large paste is dropped";

  // The terminal's answers go as input while little waits for the daemon, and are dropped once
  // the waiting frames hold more than a MiB (a host that floods queries and reads nothing);
  // typed input never is.
  transport->inputs.clear();
  const std::string answer = "\x1b[?62;22c";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
  live.send_answer(7, bytes);
  // One byte over the limit is enough to drop the answer sent next. The typed text goes out at the
  // same queue length, and once the queue is empty answers pass again. The record is then answer,
  // typed text, answer, with one answer counted as dropped.
  transport->queued = LiveSessionOps::kMaxQueuedForAnswers + 1;
  live.send_answer(7, bytes);
  live.send_input(7, "typed");
  transport->queued = 0;
  live.send_answer(7, bytes);
  ASSERT_EQ(transport->inputs.size(), 3u);
  EXPECT_EQ(std::string(transport->inputs[1].second.begin(), transport->inputs[1].second.end()), "typed");
  EXPECT_EQ(live.dropped_answers(), 1u);
  transport->inputs.clear();
  // A width of zero and a pending session are both ignored, so just the last of the three calls
  // reaches the transport.
  live.resize(7, 0, 24);
  live.resize(0xA0000001u, 80, 24);
  live.resize(7, 100, 30);
  ASSERT_EQ(transport->resizes.size(), 1u);

  transport->handler = [](const RpcRequest& r) { return ok_answer(r, J::object()); };
  // The targets are filtered by id range before the request is built: the RDP and the pending id
  // go, 3 and 0x7FFFFFFF stay in their given order. When the filter leaves nobody, as in the next
  // broadcast, no request is made.
  run_main(app, live.broadcast_command({0x40000001u, 0xA0000000u, 3, 0x7FFFFFFFu}, "ls\n", true));
  ASSERT_EQ(transport->calls.size(), 1u);
  EXPECT_EQ(*transport->calls[0].params,
            (J{{"session_ids", {3, 0x7FFFFFFFu}}, {"command", "ls\n"}, {"auto_enter", true}}));
  run_main(app, live.broadcast_command({0x40000001u, 0xA0000000u}, "x", true));
  EXPECT_EQ(transport->calls.size(), 1u) << "no daemon target: no request";
  // Signals follow another rule than input: a pending id is passed on to the daemon, while an RDP
  // id is dropped. The call count of 2 covers one broadcast and this one signal.
  run_main(app, live.send_signal(0xA0000005u, SshSignal::SigInt));
  EXPECT_EQ(*transport->calls.back().params, (J{{"session_id", 0xA0000005u}, {"signal", "SIGINT"}}));
  run_main(app, live.send_signal(0x40000002u, SshSignal::SigTerm));
  EXPECT_EQ(transport->calls.size(), 2u);

  // Return in the held pane of a finished local command closes it; nothing is written.
  const std::uint32_t held = 0x80000009u;
  store->sessions.set({{held, session(held, "l", std::string(local_terminal::kHostId), SessionState::Disconnected)}});
  tab_showing(held);
  // A finished local command whose pane stays open so its output can be read. Input that contains
  // a Return then closes the pane; the "q" before it is not written anywhere. Closing has to clear
  // the tab, the session and this mark together.
  store->internals().side.held_exited_local_sessions.insert(held);
  live.send_input(held, "q\r");
  ASSERT_TRUE(pump_until(app, [&] { return store->tabs->empty(); }));
  EXPECT_FALSE(store->sessions->contains(held));
  EXPECT_FALSE(store->internals().side.held_exited_local_sessions.contains(held));

  bool refused = false;
  try {
    // The refusal comes as an RpcCallError, the same type a daemon's refusal would have, so
    // callers need one way of handling both.
    run_main(app, live.sftp_mkdir(0x40000003u, "/x"));
  } catch (const RpcCallError& e) {
    refused =
        e.error().message == "SFTP is not supported for RDP sessions" && e.kind() == TovanErrorCode::SessionForbidden;
  }
  EXPECT_TRUE(refused);
}

TEST_F(StoreLogic, ListingsFillPanelsAndPauseAndTakeoverSetBanners) {
  store->sessions.set(
      {{1, session(1, "u1")}, {0x80000000u, session(0x80000000u, "l", std::string(local_terminal::kHostId))}});
  // A tab split between the SSH session and a local shell, the local shell in focus.
  TerminalTab split = TerminalTab::single("t", 1, std::nullopt);
  const Uuid local_pane = Uuid::random();
  split.root_node =
      split.root_node.split(split.active_pane_id, SplitAxis::Horizontal, 0x80000000u, local_pane, Uuid::random(), 0.5);
  // The focus is put on the local shell to show that a listing finds its tab by the session it
  // belongs to. If it looked at the focused pane, this tab's file panel would stay empty.
  split.active_pane_id = local_pane;
  store->tabs.set({split});
  transport->handler = [](const RpcRequest& r) {
    // The directory comes with surrounding blanks and a line break, as command output may have
    // them. It is trimmed to "/home/q" before it is stored in the four places checked below: the
    // result, the session, the resolved paths and the panel.
    return ok_answer(r, J{{"cwd", "  /home/q\n"},
                          {"items",
                           {{{"name", "a"},
                             {"path", "/home/q/a"},
                             {"is_dir", false},
                             {"is_symlink", false},
                             {"size", 1u},
                             {"permissions", 420u},
                             {"modified_at", 0u}}}}});
  };
  auto listing = run_main(app, store->live().sftp_list_with_cwd(1, "~"));
  EXPECT_EQ(listing.resolved_path, "/home/q");
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(store->sessions->at(1).cwd, "/home/q");
  EXPECT_EQ(store->sftp_resolved_paths->at(1), "/home/q");
  EXPECT_EQ(store->tabs->front().sftp_panel.current_path, "/home/q");
  EXPECT_EQ(store->tabs->front().sftp_panel.entries.size(), 1u);

  transport->handler = [](const RpcRequest& r) { return ok_answer(r, J{{"paused", true}}); };
  store->tabs.set({});
  run_main(app, store->live().pause_ai(1, true));
  ASSERT_EQ(store->tabs->size(), 1u) << "pausing a session no tab shows opens one";
  // The three values are the session's id, active false and paused true. The banner is needed
  // although no agent is at work, since it shows the user that the agent is held off.
  EXPECT_EQ(store->tabs->front().mcp_banner, (McpBannerState{1, false, true}));
  run_main(app, store->live().pause_ai(1, false));
  EXPECT_FALSE(store->tabs->front().mcp_banner) << "resuming an idle agent removes its banner";
  // Starts from an agent in the middle of a command. Taking over replaces the whole banner: active
  // turns false, paused turns true, and the client, tool and command are gone.
  store->tabs.modify([](auto& l) { l[0].mcp_banner = McpBannerState{1, true, false, "agent", "run", "ls"}; });
  run_main(app, store->live().takeover_session(1));
  EXPECT_EQ(store->tabs->front().mcp_banner, (McpBannerState{1, false, true}));
  EXPECT_EQ(store->sessions->at(1).owner, SessionOwner::Human);
  EXPECT_TRUE(store->sessions->at(1).ai_paused);
}

TEST_F(StoreLogic, TokenRotationKeepsTheKeyringAndTheDaemonAgreeing) {
  keyring->inner.save_mcp_token(SecretString("old-token"));
  store->mcp_bearer_token.set(SecretString("old-token"));
  std::vector<std::string> daemon_tokens;
  bool daemon_refuses = true;
  // Refused requests are not recorded, so daemon_tokens lists just the tokens the daemon really
  // accepted.
  transport->handler = [&](const RpcRequest& r) {
    if (daemon_refuses) return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::InternalError, "no"));
    daemon_tokens.push_back((*r.params)["token"]);
    return ok_answer(r, J{{"rotated", true}});
  };
  // Turns the outcome into a bool so the three rotations read alike. The inner coroutine drops the
  // returned token; the checks use what the keyring, the store and the daemon hold instead.
  auto rotate = [&] {
    try {
      run_main(app, [&]() -> awaitable<void> { (void)co_await store->live().rotate_mcp_token(); }());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  EXPECT_FALSE(rotate());
  EXPECT_EQ(keyring->inner.fetch_mcp_token()->view(), "old-token") << "the daemon refused: the keyring is untouched";
  EXPECT_EQ(store->mcp_bearer_token->view(), "old-token");

  daemon_refuses = false;
  keyring->fail_saves = true;
  // The daemon is told first and the keyring saved second. Here the daemon accepts the new token,
  // the save fails, and the old token is sent to the daemon again: two accepted tokens, the second
  // of them "old-token". Without that step the keyring would hold a token the daemon no longer
  // takes.
  EXPECT_FALSE(rotate());
  ASSERT_EQ(daemon_tokens.size(), 2u);
  EXPECT_EQ(daemon_tokens[1], "old-token") << "the daemon got its old token back";
  EXPECT_EQ(keyring->inner.fetch_mcp_token()->view(), "old-token");

  keyring->fail_saves = false;
  EXPECT_TRUE(rotate());
  EXPECT_EQ(keyring->inner.fetch_mcp_token()->view(), daemon_tokens.back());
  EXPECT_EQ(store->mcp_bearer_token->view(), daemon_tokens.back());
  // The new token is 64 characters long, which a fixed text or a leftover of the old token would
  // not match.
  EXPECT_EQ(daemon_tokens.back().size(), 64u);
}

TEST_F(StoreLogic, ListsReadEveryShapeAndAFailedLoadChangesNothing) {
  const J f1 = write(FolderItem{.id = "f1", .name = "a"}), f2 = write(FolderItem{.id = "f2", .name = "b"});
  // A null answer means no folders. A list under its own name is taken even when an "items" list
  // stands beside it, so the second case gives 1 and not 0. "items" alone is accepted. An object
  // with neither fails, because reading it as empty would clear the user's folders.
  struct Case {
    J answer;
    std::optional<std::size_t> folders;  // none: the load fails
  } cases[] = {
      {J(nullptr), 0},
      {J{{"folders", J::array({f1})}, {"items", J::array()}}, 1},
      {J{{"items", J::array({f1, f2})}}, 2},
      {J{{"data", J::array()}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    transport->handler = [&](const RpcRequest& r) {
      if (r.method == "folders.list") return ok_answer(r, c.answer);
      return ok_answer(r, J::array());
    };
    bool failed = false;
    try {
      run_main(app, store->assets().refresh_assets());
    } catch (const json::Error&) {
      failed = true;
    }
    EXPECT_EQ(failed, !c.folders);
    if (c.folders) {
      EXPECT_EQ(store->folders->size(), *c.folders);
    }
  }

  // A failing list keeps what it had and the others load; the refresh still reports the failure
  // (a failing port-forward list is silent).
  PortForwardItem rule;
  rule.id = "pf";
  store->port_forwards.set({rule});
  for (const std::string failing : {"hosts.list", "folders.list", "port_forwards.list"}) {
    transport->handler = [&](const RpcRequest& r) {
      if (r.method == failing) return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::InternalError, "x"));
      if (r.method == "folders.list") return ok_answer(r, J::array({f1, f2}));
      // One host at offset 0 and nothing after it. Hosts are read until a page brings nothing new,
      // so the empty page is what ends the load.
      if (r.method == "hosts.list")
        return ok_answer(r, r.params->value("offset", 0) == 0 ? J::array({write(HostItem{.id = "h"})}) : J::array());
      if (r.method == "port_forwards.list") {
        PortForwardItem a, b;
        a.id = "pf-a";
        b.id = "pf-b";
        return ok_answer(r, J::array({write(a), write(b)}));
      }
      return ok_answer(r, J::array());
    };
    // Each round starts from old contents whose sizes differ from the scripted answers: 1 folder
    // against 2, 2 hosts against 1, 1 rule against 2. The size alone then tells whether a list was
    // kept or replaced.
    store->port_forwards.set({rule});
    store->folders.set({FolderItem{.id = "kept"}});
    store->hosts.set({HostItem{.id = "old-a"}, HostItem{.id = "old-b"}});
    bool failed = false;
    try {
      run_main(app, store->assets().refresh_assets());
    } catch (const RpcCallError&) {
      failed = true;
    }
    EXPECT_EQ(failed, failing != "port_forwards.list");
    EXPECT_EQ(store->folders->size(), failing == "folders.list" ? 1u : 2u) << failing;
    EXPECT_EQ(store->hosts->size(), failing == "hosts.list" ? 2u : 1u) << failing;
    EXPECT_EQ(store->port_forwards->size(), failing == "port_forwards.list" ? 1u : 2u) << failing;
  }

  // Hosts come in pages until one brings nothing new: a paging daemon (pages cut short as a
  // full frame would cut them) and one that answers the whole list to every page alike.
  for (const bool pages : {true, false}) {
    SCOPED_TRACE(pages ? "paged" : "whole list each time");
    constexpr std::size_t kHosts = 6000, kShortPage = 2000;
    transport->handler = [&](const RpcRequest& r) {
      if (r.method != "hosts.list") return ok_answer(r, J::array());
      // A paging daemon follows the requested offset and cuts pages at 2000; the other ignores
      // both values and returns all 6000. The first takes four requests, at 0, 2000, 4000 and the
      // empty one at 6000, which means a page shorter than asked is not taken for the last. The
      // second takes two, as its repeated answer brings nothing new.
      const std::size_t offset = pages ? r.params->value("offset", std::size_t{0}) : 0;
      const std::size_t limit =
          pages ? std::min<std::size_t>(r.params->value("limit", std::size_t{0}), kShortPage) : kHosts;
      J list = J::array();
      for (std::size_t i = offset; i < std::min(kHosts, offset + limit); ++i)
        list.push_back(write(HostItem{.id = "h" + std::to_string(i)}));
      return ok_answer(r, J{{"hosts", list}});
    };
    const std::size_t before = transport->calls_of("hosts.list").size();
    run_main(app, store->assets().refresh_assets());
    ASSERT_EQ(store->hosts->size(), kHosts);
    EXPECT_EQ(store->hosts->back().id, "h" + std::to_string(kHosts - 1));
    EXPECT_EQ(transport->calls_of("hosts.list").size() - before, pages ? kHosts / kShortPage + 1 : 2u);
  }
}

// A load into an empty host list (the start) shows the folders and a short first page of hosts
// while the rest is on its way, then the whole list; a failure later in the load takes the first
// page back off; a refresh over a shown list, or a daemon that answers every host to every page,
// shows only the whole list.
TEST_F(StoreLogic, AStartShowsTheFirstHostsBeforeTheRestOfALargeStore) {
  constexpr std::size_t kHosts = detail::kHostPage + 300;  // more than one full page
  const J folder = write(FolderItem{.id = "f", .name = "Servers"});
  // The first two switches describe the situation, the other two what happens after the first
  // page: a later page fails, or the load is aborted while it waits.
  struct Case {
    const char* name;
    bool empty_before, pages, later_page_fails, stopped;
  };
  for (const Case c : {Case{"start, paging daemon", true, true, false, false},
                       Case{"start, a later page fails", true, true, true, false},
                       Case{"start, stopped after the first page", true, true, false, true},
                       Case{"start, whole list each time", true, false, false, false},
                       Case{"refresh over a shown list", false, true, false, false}}) {
    SCOPED_TRACE(c.name);
    store->folders.set({});
    store->hosts.set(c.empty_before ? std::vector<HostItem>{} : std::vector<HostItem>{HostItem{.id = "old"}});
    std::size_t first_limit = 0, calls = 0;
    transport->handler = [&](const RpcRequest& r) {
      if (r.method == "folders.list") return ok_answer(r, J::array({folder}));
      if (r.method != "hosts.list") return ok_answer(r, J::array());
      const std::size_t offset = c.pages ? r.params->value("offset", std::size_t{0}) : 0;
      const std::size_t limit = c.pages ? r.params->value("limit", std::size_t{0}) : kHosts;
      // The first host page goes through and records the limit it was asked for; it also arranges
      // for the next page to be held. That freezes the load at the moment when the early display
      // should be visible.
      if (calls++ == 0) {
        first_limit = r.params->value("limit", std::size_t{0});
        transport->hold_next("hosts.list");  // the page after this one waits for the test
      } else if (c.later_page_fails) {
        return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::InternalError, "x"));
      }
      J list = J::array();
      for (std::size_t i = offset; i < std::min(kHosts, offset + limit); ++i)
        list.push_back(write(HostItem{.id = "h" + std::to_string(i), .folder_id = "f"}));
      return ok_answer(r, J{{"hosts", list}});
    };
    // The flag is still set from the case before. Without the reset, the wait below would succeed
    // at once and the checks would run before the first page had come in.
    transport->held = false;
    auto loading = rt::spawn(app.main_executor(), store->assets().refresh_assets());
    ASSERT_TRUE(pump_until(app, [&] { return transport->held.load(); }));
    if (c.empty_before && c.pages) {
      ASSERT_TRUE(pump_until(app, [&] { return !store->folders->empty(); }));
      // Short, but a page of its own: the hosts at the top of the list, in the daemon's order.
      EXPECT_GT(first_limit, 0u);
      EXPECT_LT(first_limit, detail::kHostPage);
      ASSERT_EQ(store->hosts->size(), first_limit);
      EXPECT_EQ(store->hosts->front().id, "h0");
      EXPECT_EQ(store->hosts->back().id, "h" + std::to_string(first_limit - 1));
      ASSERT_EQ(store->folders->size(), 1u);  // with the folders the hosts are in
      EXPECT_EQ(store->resolved_host("h0").value_or(HostItem{}).folder_id, "f");
    } else if (!c.empty_before) {
      EXPECT_EQ(first_limit, detail::kHostPage);
      ASSERT_EQ(store->hosts->size(), 1u);
      EXPECT_EQ(store->hosts->front().id, "old");
      EXPECT_TRUE(store->folders->empty());
    } else {
      EXPECT_TRUE(store->hosts->empty());
    }
    if (c.stopped) {
      // Aborts the load while its second page is held. Cancellation has to undo the early display
      // as a failure does, so the list is empty again as it was before the start.
      loading.abort();
      EXPECT_TRUE(run_main(app, loading.join()).is_cancelled());
      EXPECT_TRUE(store->hosts->empty());  // what it showed before the load
      continue;
    }
    transport->resume_gate->resume();
    bool failed = false;
    try {
      run_main(app, [&]() -> awaitable<void> { co_await loading.join(); }());
    } catch (const RpcCallError&) {
      failed = true;
    }
    EXPECT_EQ(failed, c.later_page_fails);
    // Holds for the failing case as well: the folder list had loaded by itself and stays, while
    // the incomplete hosts are taken back.
    EXPECT_EQ(store->folders->size(), 1u);
    if (c.later_page_fails) {
      EXPECT_TRUE(store->hosts->empty());  // what it showed before the load
      EXPECT_FALSE(store->resolved_host("h0"));
    } else {
      ASSERT_EQ(store->hosts->size(), kHosts);
      EXPECT_EQ(store->hosts->back().id, "h" + std::to_string(kHosts - 1));
      // The lookup by id has to cover the last page too, not just the short first page it was
      // filled with during the load.
      EXPECT_TRUE(store->resolved_host("h" + std::to_string(kHosts - 1)));
    }
  }
}

TEST_F(StoreLogic, AddressesAndErrorCodes) {
  auto host = [](std::string id, HostProtocol p, std::string user, std::string name, std::uint16_t port,
                 J extra = J::object()) {
    HostItem h;
    h.id = std::move(id);
    h.protocol = p;
    h.username = std::move(user);
    h.hostname = std::move(name);
    h.port = port;
    h.extra = std::move(extra);
    return h;
  };
  // The port is left out when it is the protocol's usual one: 22 for SSH and 3389 for RDP. So 22
  // is shown for the RDP host and 2200 for the SSH host. An IPv6 address gets brackets, or its
  // colons would run into the port. A peer shows its device id in groups, and one with an empty
  // direct_addr falls back to its hostname.
  store->hosts.set({host("s22", HostProtocol::Ssh, "ann", "db", 22),
                    host("s2200", HostProtocol::Ssh, "ann", "db", 2200),
                    host("v6", HostProtocol::Ssh, "", "fd00::5", 2222), host("r", HostProtocol::Rdp, "", "win", 3389),
                    host("r22", HostProtocol::Rdp, "", "win", 22),
                    host("peer", HostProtocol::Brisle, "", "x", 0, J{{"brisle", {{"device_id", "123-456-789"}}}}),
                    host("peer2", HostProtocol::Brisle, "", "office", 0, J{{"brisle", {{"direct_addr", ""}}}})});
  const std::pair<std::string, std::optional<std::string>> addresses[] = {
      {"s22", "ann@db"}, {"s2200", "ann@db:2200"}, {"v6", "[fd00::5]:2222"}, {"r", "win"},
      {"r22", "win:22"}, {"peer", "123 456 789"},  {"peer2", "office"},      {"none", std::nullopt}};
  for (const auto& [id, expected] : addresses) EXPECT_EQ(store->assets().formatted_host_address(id), expected) << id;

  // Wraps the error in an exception_ptr, the form the function takes, while keeping its concrete
  // type. The type matters, because the code is chosen by it.
  auto code_of = [](auto error) { return AppStore::extract_error_code_and_message(std::make_exception_ptr(error)); };
  EXPECT_EQ(code_of(RpcCallError(RpcError::from_code(TovanErrorCode::AuthFailed, "bad"))),
            (AppStore::ErrorText{"auth_failed", "bad"}));
  // Here error_code is a number and not text, so it is not used as a code; the numeric RPC code is
  // turned into "RPC_-32010" instead. The cases after it cover failures of the link itself, and an
  // unrelated exception, which counts as offline and keeps its own text.
  EXPECT_EQ(code_of(RpcCallError(RpcError{-32010, "x", J{{"error_code", 5}}})).code, "RPC_-32010");
  EXPECT_EQ(code_of(UnixSocketError::timeout("m", std::chrono::seconds(1))).code, "RPC_TIMEOUT");
  EXPECT_EQ(code_of(UnixSocketError::disconnected()).code, "CORE_OFFLINE");
  EXPECT_EQ(code_of(UnixSocketError::framing_error(FrameError::payload_too_large(1))).code, "CORE_ERROR");
  EXPECT_EQ(code_of(std::runtime_error("other")), (AppStore::ErrorText{"CORE_OFFLINE", "other"}));
}

TEST_F(StoreLogic, AReverseRequestOutlivingTheStoreIsStillAnswered) {
  // Taken from the transport, where the store installed it, and held by the test past the store's
  // life. The handler therefore has to notice that the store is gone instead of using it.
  auto handler = transport->on_reverse_request();
  J request{{"request_id", "a1"}, {"session_id", 1u},           {"host_id", "h1"},  {"host_name", "box"},
            {"host_env", "dev"},  {"client_name", "c"},         {"command", "ls"},  {"risk_level", "L1"},
            {"reason", "r"},      {"requires_touch_id", false}, {"timeout_sec", 0u}};
  // As the link runs it: a task on the background runtime.
  auto answer = rt::spawn(app.background_executor(), handler(RpcRequest{"2.0", RpcId(5), "approval.request", request}));
  ASSERT_TRUE(pump_until(app, [&] { return store->pending_command_approvals->size() == 1; }));
  // The approval is waiting inside the store at this moment. Destroying the store must still
  // produce a response that carries the original id 5, or the daemon would wait for an answer that
  // cannot come any more.
  store.reset();
  auto response = run_main(app, answer.join()).value();
  ASSERT_TRUE(response.error);
  EXPECT_EQ(response.error->code, -32603);
  EXPECT_EQ(response.error->message, "AppStore deallocated");
  EXPECT_EQ(response.id->number(), 5);
}

TEST_F(StoreLogic, PeerStatusRefreshesAreThrottledAndShared) {
  int asked = 0;
  bool fail = false;
  transport->handler = [&](const RpcRequest& r) {
    ++asked;
    if (fail) return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::InternalError, "x"));
    BrisleP2pStatus s;
    // The store assumes a configured peer until it hears otherwise, so the answer says false: that
    // value can only have come from the daemon, and it shows that the answer was applied.
    s.configured = false;
    return ok_answer(r, write(s));
  };
  run_main(app, store->assets().refresh_brisle_p2p_status(false));
  run_main(app, store->assets().refresh_brisle_p2p_status(false));
  EXPECT_EQ(asked, 1) << "within 1.5 s of a success nothing is asked";
  EXPECT_FALSE(store->brisle_p2p_status->configured);
  // Passing true asks again although the last success is recent.
  run_main(app, store->assets().refresh_brisle_p2p_status(true));
  EXPECT_EQ(asked, 2);
  // Forgets the time of the last success, which stands in for waiting out the window. Both failing
  // calls then reach the daemon, taking the count from 2 to 4, and neither of them throws to its
  // caller.
  store->internals().last_brisle_p2p_refresh_at.reset();
  fail = true;
  run_main(app, store->assets().refresh_brisle_p2p_status(false));
  run_main(app, store->assets().refresh_brisle_p2p_status(false));
  EXPECT_EQ(asked, 4) << "a failure starts no throttle window";
  // Without a connection even a forced refresh asks nothing and ends quietly, so the count stays
  // at 4.
  transport->connected = false;
  run_main(app, store->assets().refresh_brisle_p2p_status(true));
  EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace quarrin::app
