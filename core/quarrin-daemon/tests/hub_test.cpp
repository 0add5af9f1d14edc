// The GUI hub on its own: registry, the three delivery rules, reverse requests and their
// fail-closed outcomes, inline credentials, tunnel keys and the response size limit.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/daemon/bridges.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
using protocol::Bytes;
using protocol::FrameType;

Frame frame(FrameType type, std::string payload, std::uint32_t session = 0) {
  return Frame::make(type, session, Bytes::from_string(std::move(payload)));
}

class Hub : public RuntimeTest {
 protected:
  std::shared_ptr<GuiHub> hub = std::make_shared<GuiHub>();

  std::optional<Frame> next(ClientOutboundRx& rx, std::chrono::milliseconds limit = 5s) {
    auto r = run(rt::timeout(limit, rx.recv()));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  bool nothing_more(ClientOutboundRx& rx) { return !run(rt::timeout(100ms, rx.recv())).has_value(); }

  template <class T>
  std::string error_text(rt::awaitable<T> op) {
    try {
      (void)run(std::move(op));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no error>";
  }

  static constexpr std::string_view kAppKey = "app-key-0123456789abcdef0123456789abcdef";
  // A client that proves it is the application (the hub learns the key first).
  std::pair<std::uint64_t, ClientOutboundRx> register_application() {
    if (!hub->has_application_key()) hub->set_application_key(SecretString(kAppKey));
    auto client = hub->register_client();
    EXPECT_EQ(hub->attach_application(client.first, kAppKey).kind, GuiHub::AttachOutcome::Kind::Attached);
    return client;
  }

  // Answers the next reverse request the client receives with `answer(request)`.
  void answer_next(ClientOutboundRx& rx,
                   const std::function<protocol::RpcResponse(const protocol::RpcRequest&)>& answer) {
    auto f = next(rx);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->frame_type, FrameType::RpcReq);
    hub->complete_reverse_rpc(answer(protocol::read_request(f->payload.span())));
  }
};

TEST_F(Hub, RegistryIdsAndEmptyDelivery) {
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_FALSE(run(hub->send_to_client(1, frame(FrameType::RpcResp, "{}"))));
  hub->broadcast_frame_nonblocking(frame(FrameType::PtyOutput, "x"));
  run(hub->broadcast_frame_reliable(frame(FrameType::RpcEvent, "{}")));

  auto a = hub->register_client();
  auto b = hub->register_client();
  EXPECT_EQ(a.first, 1u);
  EXPECT_EQ(b.first, 2u);
  hub->unregister_client(1);
  EXPECT_EQ(hub->register_client().first, 3u);  // never reused
  EXPECT_EQ(hub->client_count(), 2u);
  // An unregistered client's writer drains and then sees the end.
  EXPECT_TRUE(run(hub->send_to_client(2, frame(FrameType::RpcResp, "r"))));
  hub->unregister_client(2);
  EXPECT_FALSE(run(hub->send_to_client(2, frame(FrameType::RpcResp, "late"))));
  auto f = next(b.second);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.view(), "r");
  EXPECT_FALSE(run(b.second.recv()).has_value());
}

TEST_F(Hub, ControlFramesOvertakeQueuedPtyOutput) {
  auto [id, rx] = hub->register_client();
  for (int i = 0; i < 3; ++i)
    hub->broadcast_frame_nonblocking(frame(FrameType::PtyOutput, "out" + std::to_string(i), 4));
  // The queue rule: a PTY output frame sent to one client still goes to its PTY queue.
  EXPECT_TRUE(run(hub->send_to_client(id, frame(FrameType::PtyOutput, "out3", 4))));
  EXPECT_TRUE(run(hub->send_to_client(id, frame(FrameType::RpcResp, "resp"))));
  run(hub->broadcast_event("session.cwd_changed", 4, json::Value::object()));

  std::vector<std::string> order;
  while (auto f = next(rx, 200ms)) order.emplace_back(f->payload.view().substr(0, 4));
  EXPECT_EQ(order, (std::vector<std::string>{"resp", "{\"ev", "out0", "out1", "out2", "out3"}));
}

TEST_F(Hub, StalledClientLosesPtyOutputButKeepsEvents) {
  auto stalled = hub->register_client();
  auto reading = hub->register_client();
  const Bytes chunk = Bytes::from_string(std::string(512, 'p'));
  constexpr int kFrames = 3000;
  int received = 0;
  for (int i = 0; i < kFrames; ++i) {
    hub->broadcast_frame_nonblocking(Frame::make(FrameType::PtyOutput, 1, chunk));
    if (auto f = next(reading.second)) {
      ++received;
      // Every copy shares the one payload: no per-client copy.
      EXPECT_EQ(f->payload.data(), chunk.data());
    }
  }
  EXPECT_EQ(received, kFrames);
  // The stalled client's PTY queue holds exactly its 2048 frames; its control queue still has room.
  run(hub->broadcast_event("port_forward.status_changed", 0, json::Value::object()));
  auto first = next(stalled.second);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frame_type, FrameType::RpcEvent);
  int queued = 0;
  while (next(stalled.second, 100ms)) ++queued;
  EXPECT_EQ(queued, static_cast<int>(GuiHub::kPtyQueue));
}

TEST_F(Hub, DroppedPtyOutputIsLoggedAsOneSummaryPerClientAndInterval) {
  TempDir dir;
  const auto path = dir.path() / "stderr";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  ::close(file);

  auto stalled = hub->register_client();
  constexpr int kFrames = 10000;
  for (int i = 0; i < kFrames; ++i) hub->broadcast_frame_nonblocking(frame(FrameType::PtyOutput, "p", 1));
  hub->unregister_client(stalled.first);
  EXPECT_TRUE(log::flush(30s));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::ifstream in(path);
  std::uint64_t reported = 0;
  int lines = 0;
  const std::string key = "client_id=" + std::to_string(stalled.first) + " dropped=";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(key);
    if (at == std::string::npos) continue;
    ++lines;
    reported += std::stoull(line.substr(at + key.size()));
  }
  EXPECT_LE(lines, 3) << "one line per interval and one when the client leaves, not one per frame";
  EXPECT_EQ(reported, kFrames - GuiHub::kPtyQueue) << "every dropped frame is counted";
}

TEST_F(Hub, ReliableBroadcastNeverWaitsOnAStuckClientAndDropsIt) {
  auto stuck = hub->register_client();  // id 1, served first
  auto fine = hub->register_client();
  for (std::size_t i = 0; i < GuiHub::kControlQueue; ++i) {
    ASSERT_TRUE(run(hub->send_to_client(stuck.first, frame(FrameType::RpcResp, "fill"))));
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) run(hub->broadcast_event("policy.alert", 0, json::Value{{"n", i}}));
  // The reading client has every event at once, in order.
  for (int i = 0; i < 3; ++i) {
    auto f = next(fine.second);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_type, FrameType::RpcEvent);
    EXPECT_NE(f->payload.view().find("\"n\":" + std::to_string(i)), std::string_view::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The stuck one is dropped once its queue has stayed full for the limit.
  EXPECT_TRUE(eventually([&] { return hub->client_count() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // Its queue keeps what was queued before, then ends.
  std::size_t drained = 0;
  while (next(stuck.second, 200ms)) ++drained;
  EXPECT_EQ(drained, GuiHub::kControlQueue);
}

TEST_F(Hub, ReverseRequestsGoToTheNewestClientAndMatchById) {
  auto older = hub->register_client();
  auto newer = hub->register_client();
  auto call = rt::spawn(rt.executor(), hub->send_reverse_rpc("keychain.fetch", json::Value{{"ref_id", "r"}}, 20s));
  auto f = next(newer.second);
  ASSERT_TRUE(f);
  auto req = protocol::read_request(f->payload.span());
  EXPECT_EQ(req.method, "keychain.fetch");
  ASSERT_TRUE(req.id && !req.id->is_number());
  EXPECT_TRUE(req.id->string().starts_with("core-"));
  EXPECT_EQ(req.id->string().size(), 41u);
  EXPECT_TRUE(nothing_more(older.second));

  // A numeric id and a string never issued are ignored; the waiter keeps waiting.
  hub->complete_reverse_rpc(protocol::RpcResponse::ok(protocol::RpcId(std::int64_t{1}), json::Value(1)));
  hub->complete_reverse_rpc(protocol::RpcResponse::ok(protocol::RpcId("core-nope"), json::Value(2)));
  hub->complete_reverse_rpc(protocol::RpcResponse::ok(std::nullopt, json::Value(3)));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(call.is_finished());
  hub->complete_reverse_rpc(protocol::RpcResponse::ok(*req.id, json::Value("answer")));
  auto result = run(call.join()).value();
  ASSERT_TRUE(std::holds_alternative<protocol::RpcResponse>(result));
  EXPECT_EQ(std::get<protocol::RpcResponse>(result).result, json::Value("answer"));
  EXPECT_EQ(hub->pending_reverse_count(), 0u);
}

TEST_F(Hub, ReverseRequestsPassOverANewerClientThatDoesNotRead) {
  auto app = hub->register_client();
  auto silent = hub->register_client();  // newer, never takes what it is sent
  auto call = rt::spawn(rt.executor(), hub->send_reverse_rpc("keychain.fetch", json::Value{{"ref_id", "r"}}, 20s));
  auto f = next(app.second);  // after the silent one had its second
  ASSERT_TRUE(f);
  auto req = protocol::read_request(f->payload.span());
  hub->complete_reverse_rpc(protocol::RpcResponse::ok(*req.id, json::Value("answer")), app.first);
  auto result = run(call.join()).value();
  ASSERT_TRUE(std::holds_alternative<protocol::RpcResponse>(result));

  // From now on the application, which answers, is asked first: no second lost.
  const auto start = std::chrono::steady_clock::now();
  auto again = rt::spawn(rt.executor(), hub->send_reverse_rpc("keychain.fetch", json::Value{{"ref_id", "r"}}, 20s));
  auto g = next(app.second);
  ASSERT_TRUE(g);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  hub->complete_reverse_rpc(protocol::RpcResponse::ok(*protocol::read_request(g->payload.span()).id, json::Value(1)),
                            app.first);
  EXPECT_TRUE(std::holds_alternative<protocol::RpcResponse>(run(again.join()).value()));
  // The silent client holds the first request, unread.
  auto held = next(silent.second);
  ASSERT_TRUE(held);
  EXPECT_EQ(protocol::read_request(held->payload.span()).id, req.id);
}

TEST_F(Hub, CredentialFetchFailsClosed) {
  // No application: at once, without waiting.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text(hub->fetch_credential("kc-1")),
            "cannot fetch keyring credential 'kc-1': no GUI client connected");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // "ephemeral:" alone is looked up in memory; "ephemeral" is a keyring reference.
  EXPECT_EQ(error_text(hub->fetch_credential("ephemeral:")), "ephemeral credential 'ephemeral:' expired or removed");
  EXPECT_EQ(error_text(hub->fetch_credential("ephemeral")),
            "cannot fetch keyring credential 'ephemeral': no GUI client connected");
  // The size test comes before the choice of a client.
  const std::string huge(protocol::MAX_FRAME_PAYLOAD, 'r');
  EXPECT_TRUE(error_text(hub->fetch_credential(huge)).starts_with("reverse RPC 'keychain.fetch' payload ("));

  auto [id, rx] = hub->register_client();
  struct Case {
    std::function<protocol::RpcResponse(const protocol::RpcRequest&)> answer;
    std::string error;
  };
  const Case cases[] = {
      {[](const auto& r) {
         return protocol::RpcResponse::err(r.id, protocol::RpcError{-32000, "locked", std::nullopt});
       },
       "keychain.fetch failed for 'kc-2': locked"},
      {[](const auto& r) {  // both members: the error wins
         auto resp = protocol::RpcResponse::ok(r.id, json::Value{{"password", "pw"}});
         resp.error = protocol::RpcError{-32000, "both", std::nullopt};
         return resp;
       },
       "keychain.fetch failed for 'kc-2': both"},
      {[](const auto& r) {
         return protocol::RpcResponse{"2.0", r.id, std::nullopt, std::nullopt};
       },
       "keychain.fetch returned empty result for 'kc-2'"},
      {[](const auto& r) {
         return protocol::RpcResponse::ok(r.id, json::Value{{"password", 5}});
       },
       "invalid CredentialSecret payload for 'kc-2': "},
  };
  for (const auto& c : cases) {
    auto call = rt::spawn(rt.executor(), hub->fetch_credential("kc-2"));
    answer_next(rx, c.answer);
    std::string text;
    try {
      (void)run(call.join());
    } catch (const protocol::CredentialError& e) {
      text = e.what();
      EXPECT_EQ(e.wire_code(), protocol::TovanErrorCode::KeychainUnavailable);
    }
    EXPECT_TRUE(text.starts_with(c.error)) << text;
  }
  {
    // With the window in Chinese the failure keeps both forms: an agent and the audit log read
    // English, the window Chinese, and the window's own words in the language of each.
    text::PersonLanguageScope chinese(text::PersonLanguage::SimplifiedChinese);
    const auto refused = [&](protocol::RpcError error) {
      auto call = rt::spawn(rt.executor(), hub->fetch_credential("web-1"));
      answer_next(rx, [&](const auto& r) { return protocol::RpcResponse::err(r.id, error); });
      try {
        (void)run(call.join());
      } catch (const protocol::CredentialError& e) {
        return std::pair(e.text().english(), e.text().chinese());
      }
      return std::pair(std::string("<no error>"), std::string());
    };
    EXPECT_EQ(refused(protocol::RpcError{-32021, "no such item", std::nullopt}),
              std::pair(std::string("keychain.fetch failed for 'web-1': no such item"),
                        std::string("为 'web-1' 执行 keychain.fetch 失败：no such item")));
    EXPECT_EQ(
        refused(protocol::RpcError{-32021, "the password sheet failed",
                                   json::Value{{"error_code", "keychain_unavailable"}, {"chinese", "密码表单出错"}}}),
        std::pair(std::string("keychain.fetch failed for 'web-1': the password sheet failed"),
                  std::string("为 'web-1' 执行 keychain.fetch 失败：密码表单出错")));
  }
  auto call = rt::spawn(rt.executor(), hub->fetch_credential("kc-3"));
  answer_next(rx, [](const auto& r) {
    return protocol::RpcResponse::ok(r.id, json::Value{{"password", "s3cret"}, {"passphrase", nullptr}});
  });
  protocol::CredentialSecret secret = run(call.join()).value();
  ASSERT_TRUE(secret.password);
  EXPECT_EQ(secret.password->view(), "s3cret");
}

// The password question shares the keyring fetch's reading of an answer, worded for the person:
// every answer without a password is a refusal naming the login.
TEST_F(Hub, APasswordQuestionFailsClosedInItsOwnWords) {
  protocol::CredentialQuestion question{.host = "db.example", .port = 2222, .username = "ops", .attempt = 2};
  EXPECT_EQ(error_text(hub->ask_credential(question)),
            "Quarrin's window is not open to ask for the password of ops@db.example");

  auto [id, rx] = hub->register_client();
  struct Case {
    json::Value result;  // null: an error answer instead
    std::string error;
  };
  const Case cases[] = {
      {nullptr, "the question was cancelled"},
      {json::Value::object(), "no password for ops@db.example was given"},
      {json::Value{{"password", ""}}, "no password for ops@db.example was given"},
      {json::Value{{"password", 5}}, "Quarrin's answer to the password question for ops@db.example could not be read"},
  };
  for (const auto& c : cases) {
    auto call = rt::spawn(rt.executor(), hub->ask_credential(question));
    answer_next(rx, [&](const protocol::RpcRequest& r) {
      if (c.result.is_null())
        return protocol::RpcResponse::err(r.id, protocol::RpcError{-32000, "the question was cancelled", {}});
      return protocol::RpcResponse::ok(r.id, c.result);
    });
    EXPECT_EQ(error_text(call.join()), c.error);
  }
  // An answer with no result at all is the same refusal.
  auto empty = rt::spawn(rt.executor(), hub->ask_credential(question));
  answer_next(rx, [](const auto& r) { return protocol::RpcResponse{"2.0", r.id, std::nullopt, std::nullopt}; });
  EXPECT_EQ(error_text(empty.join()), "no password for ops@db.example was given");

  auto call = rt::spawn(rt.executor(), hub->ask_credential(question));
  protocol::RpcRequest asked;
  answer_next(rx, [&](const protocol::RpcRequest& r) {
    asked = r;
    return protocol::RpcResponse::ok(r.id, json::Value{{"password", "pw"}});
  });
  EXPECT_EQ(run(call.join()).value().password->view(), "pw");
  ASSERT_TRUE(asked.params);
  const json::Value& ask = (*asked.params)["ask"];
  EXPECT_EQ(ask["host"], "db.example");
  EXPECT_EQ(ask["port"], 2222);
  EXPECT_EQ(ask["attempt"], 2);
  EXPECT_TRUE((*asked.params)["ref_id"].get<std::string>().starts_with("ask:"));
}

// A window that answers late: the keyring's short limit holds until the client that was asked
// says it asks the person; then the person's limit does, from that word. Only that client's word
// counts, a request takes the word a bounded number of times, and a disconnect still ends the
// wait at once.
TEST_F(Hub, APersonsAnswerHasALimitOfItsOwn) {
  using Result = ReverseRpcResult;
  auto client = hub->register_client();
  const std::uint64_t id = client.first;
  ClientOutboundRx& rx = client.second;
  const auto ok = [](const protocol::RpcRequest& r) { return protocol::RpcResponse::ok(r.id, json::Value(1)); };
  // Sends a request with a 300 ms limit (3 s once a person is asked); its id and the request.
  const auto send = [&](std::chrono::milliseconds person) {
    auto call = rt::spawn(rt.executor(), hub->send_reverse_rpc("keychain.fetch", json::Value{{"ref_id", "kc"}}, 300ms,
                                                               GuiHub::Audience::PreferApplication, person));
    auto f = next(rx);
    EXPECT_TRUE(f);
    return std::pair{std::move(call), protocol::read_request(f->payload.span())};
  };
  const auto late_answer = [&](const protocol::RpcRequest& r) {
    run(rt::sleep(700ms));
    hub->complete_reverse_rpc(ok(r), id);
  };

  // Unsaid, an answer after the keyring's limit is too late.
  {
    auto [call, request] = send(3000ms);
    late_answer(request);
    const Result got = run(call.join()).value();
    ASSERT_TRUE(std::holds_alternative<ReverseRpcError>(got));
    EXPECT_EQ(std::get<ReverseRpcError>(got).kind, ReverseRpcError::Kind::TimedOut);
    EXPECT_EQ(std::get<ReverseRpcError>(got).limit_ms, 300u);
    EXPECT_FALSE(std::get<ReverseRpcError>(got).person_asked);
  }
  // Said by the client asked, the person's answer after it counts; another client's word does
  // not, nor a word for a request that takes no person's time, nor more than kPersonAsks words.
  {
    auto [call, request] = send(3000ms);
    EXPECT_FALSE(hub->person_asked(request.id->string(), id + 1)) << "a client it was not sent to";
    EXPECT_FALSE(hub->person_asked("core-unknown", id));
    for (int i = 0; i < GuiHub::kPersonAsks; ++i) EXPECT_TRUE(hub->person_asked(request.id->string(), id));
    EXPECT_FALSE(hub->person_asked(request.id->string(), id));
    late_answer(request);
    EXPECT_TRUE(std::holds_alternative<protocol::RpcResponse>(run(call.join()).value()));
    EXPECT_FALSE(hub->person_asked(request.id->string(), id)) << "answered: nothing pending";
  }
  {
    auto [call, request] = send(0ms);
    EXPECT_FALSE(hub->person_asked(request.id->string(), id));
    hub->complete_reverse_rpc(ok(request), id);
    (void)run(call.join());
  }
  // The person does not answer in time either: timed out on the person's limit, so said.
  {
    auto [call, request] = send(1000ms);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(hub->person_asked(request.id->string(), id));
    const Result got = run(call.join()).value();
    ASSERT_TRUE(std::holds_alternative<ReverseRpcError>(got));
    EXPECT_EQ(std::get<ReverseRpcError>(got).kind, ReverseRpcError::Kind::TimedOut);
    EXPECT_EQ(std::get<ReverseRpcError>(got).limit_ms, 1000u);
    EXPECT_TRUE(std::get<ReverseRpcError>(got).person_asked);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  }
  // A window closed while the person is asked ends the wait at once.
  {
    auto [call, request] = send(60000ms);
    ASSERT_TRUE(hub->person_asked(request.id->string(), id));
    const auto start = std::chrono::steady_clock::now();
    hub->unregister_client(id);
    const Result got = run(call.join()).value();
    ASSERT_TRUE(std::holds_alternative<ReverseRpcError>(got));
    EXPECT_EQ(std::get<ReverseRpcError>(got).kind, ReverseRpcError::Kind::Disconnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// What a person was asked for a secret and did not give is told in the person's words, without
// the keyring reference.
TEST_F(Hub, ASecretThePersonDidNotGiveIsToldInWords) {
  auto client = hub->register_client();
  const std::uint64_t id = client.first;
  ClientOutboundRx& rx = client.second;
  const auto asked_then = [&](std::function<void(const protocol::RpcRequest&)> then) {
    auto call = rt::spawn(rt.executor(), hub->fetch_credential("kc-9"));
    auto f = next(rx);
    EXPECT_TRUE(f);
    const protocol::RpcRequest request = protocol::read_request(f->payload.span());
    EXPECT_TRUE(hub->person_asked(request.id->string(), id));
    then(request);
    try {
      (void)run(call.join());
    } catch (const protocol::CredentialError& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(
      asked_then([&](const protocol::RpcRequest& r) {
        hub->complete_reverse_rpc(
            protocol::RpcResponse::err(r.id, protocol::RpcError{-32000, "the password question was cancelled", {}}),
            id);
      }),
      "the password question was cancelled");
  EXPECT_EQ(asked_then([&](const protocol::RpcRequest&) { hub->unregister_client(id); }),
            "Quarrin's window closed before the secret was given");
}

// The passphrase of one of the user's keys is asked as such: the question names the key, and a
// passphrase not given is told so, in the person's words.
TEST_F(Hub, APassphraseQuestionNamesItsKey) {
  protocol::CredentialQuestion question{"db", 22, "ops"};
  question.key_path = "/home/ops/.ssh/id_ed25519";
  EXPECT_EQ(error_text(hub->ask_credential(question)),
            "Quarrin's window is not open to ask for the passphrase of key '/home/ops/.ssh/id_ed25519' of ops@db");
  {
    // The window reads it in Chinese; what() is an agent's English whatever the window's language.
    text::PersonLanguageScope chinese(text::PersonLanguage::SimplifiedChinese);
    try {
      (void)run(hub->ask_credential(question));
      ADD_FAILURE() << "no error";
    } catch (const protocol::CredentialError& e) {
      EXPECT_EQ(e.text().shown(), "Quarrin 的窗口未打开，无法询问 ops@db 的密钥“/home/ops/.ssh/id_ed25519”的口令");
      EXPECT_EQ(std::string(e.what()),
                "Quarrin's window is not open to ask for the passphrase of key '/home/ops/.ssh/id_ed25519' of ops@db");
    }
  }
  auto [id, rx] = register_application();
  auto call = rt::spawn(rt.executor(), hub->ask_credential(question));
  answer_next(rx, [](const protocol::RpcRequest& r) {
    const json::Value& ask = (*r.params)["ask"];
    EXPECT_EQ(ask["purpose"], "passphrase");
    EXPECT_EQ(ask["key_path"], "/home/ops/.ssh/id_ed25519");
    EXPECT_EQ(ask["username"], "ops");
    return protocol::RpcResponse::ok(r.id, json::Value{{"password", "open sesame"}});
  });
  const protocol::CredentialSecret answer = run(call.join()).value();
  ASSERT_TRUE(answer.password);
  EXPECT_EQ(answer.password->view(), "open sesame");
}

TEST_F(Hub, ApprovalsFailClosedAndTimeOutOnTheirOwnLimit) {
  protocol::CommandApprovalRequest request;
  request.request_id = "a1";
  request.command = "rm -rf /tmp/x";
  protocol::SftpDiffApprovalRequest diff;
  // Started without a key, the daemon says nobody can ever approve here; with one, that nobody is
  // attached now.
  EXPECT_EQ(error_text(hub->request_sftp_diff_approval(diff)),
            "approval denied: no operator can approve on this computer: this quarrin-core was started without an "
            "application key (not by Quarrin's window); SFTP diff approval auto-denied (fail-closed)");
  hub->set_application_key(SecretString(kAppKey));
  EXPECT_EQ(error_text(hub->request_command_approval(request)),
            "approval denied: no operator GUI attached; L2 command approval auto-denied (fail-closed)");
  EXPECT_EQ(error_text(hub->request_sftp_diff_approval(diff)),
            "approval denied: no operator GUI attached; SFTP diff approval auto-denied (fail-closed)");

  auto [id, rx] = register_application();
  // A refusal is an answer like any other; only the gateway turns it into a denial.
  auto call = rt::spawn(rt.executor(), hub->request_command_approval(request));
  answer_next(rx, [](const auto& r) {
    EXPECT_EQ(r.method, "approval.request");
    EXPECT_EQ(r.params->at("timeout_sec"), 0);  // sent unchanged
    return protocol::RpcResponse::ok(
        r.id, json::Value{{"request_id", "a1"}, {"approved", false}, {"touch_id_verified", false}});
  });
  EXPECT_FALSE(run(call.join()).value().approved);

  // The application disconnects while the approval waits: denied at once, not after the limit.
  request.timeout_sec = 600;
  auto waiting = rt::spawn(rt.executor(), hub->request_command_approval(request));
  ASSERT_TRUE(next(rx));
  const auto start = std::chrono::steady_clock::now();
  hub->unregister_client(id);
  try {
    (void)run(waiting.join());
    ADD_FAILURE() << "approved without an answer";
  } catch (const protocol::ApprovalError& e) {
    EXPECT_STREQ(e.what(), "approval denied: operator GUI disconnected before approval decision (fail-closed)");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Unanswered: the request's own time-out plus 2 s, reported with the request's seconds.
  auto quiet = register_application();
  diff.timeout_sec = 1;
  const auto asked = std::chrono::steady_clock::now();
  try {
    (void)run(hub->request_sftp_diff_approval(diff));
    ADD_FAILURE() << "approved without an answer";
  } catch (const protocol::ApprovalError& e) {
    EXPECT_EQ(e.kind(), protocol::ApprovalError::Kind::TimedOut);
    EXPECT_STREQ(e.what(), "approval timed out after 1s");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 2900ms);
  EXPECT_EQ(hub->pending_reverse_count(), 0u);
  ASSERT_TRUE(next(quiet.second));  // it was asked
}

// Approvals belong to the application: a newer client of the same user is never asked, cannot
// answer a request it was not sent, and without the application approvals fail closed; a
// restarted application proves itself again. On a hub with a key, credentials, host keys and
// terminal output go to the application alone too, and without it to nobody.
TEST_F(Hub, ApprovalsGoToTheApplicationAloneAndOthersCannotAnswer) {
  protocol::CommandApprovalRequest request;
  request.request_id = "a1";
  request.command = "rm -rf /tmp/x";
  request.timeout_sec = 30;
  auto allowed = [](const protocol::RpcRequest& r) {
    return protocol::RpcResponse::ok(
        r.id, json::Value{
                  {"request_id", "a1"}, {"approved", true}, {"scope", "session_write"}, {"touch_id_verified", false}});
  };

  using Kind = GuiHub::AttachOutcome::Kind;
  // No key: nobody is the application, and the agent is told nobody can be.
  auto early = hub->register_client();
  EXPECT_EQ(hub->attach_application(early.first, kAppKey).kind, Kind::NoKey);
  EXPECT_EQ(error_text(hub->request_command_approval(request)),
            "approval denied: no operator can approve on this computer: this quarrin-core was started without an "
            "application key (not by Quarrin's window); L2 command approval auto-denied (fail-closed)");
  EXPECT_TRUE(nothing_more(early.second));

  // With a key, a wrong or cut one proves nothing.
  hub->set_application_key(SecretString(kAppKey));
  EXPECT_EQ(hub->attach_application(early.first, "app-key-0123456789abcdef0123456789abcdeX").kind, Kind::WrongKey);
  EXPECT_EQ(hub->attach_application(early.first, kAppKey.substr(1)).kind, Kind::WrongKey);
  EXPECT_EQ(error_text(hub->request_command_approval(request)),
            "approval denied: no operator GUI attached; L2 command approval auto-denied (fail-closed)");

  auto app = register_application();
  EXPECT_EQ(hub->attach_application(app.first, kAppKey).kind, Kind::Attached);  // asking again changes nothing
  // A newer client with the very key, and the older one: the application is taken.
  auto other = hub->register_client();
  for (auto id : {other.first, early.first}) {
    const auto refused = hub->attach_application(id, kAppKey);
    EXPECT_EQ(refused.kind, Kind::AnotherApplication);
    EXPECT_EQ(refused.application, app.first);
    EXPECT_FALSE(hub->is_application(id));
  }

  auto call = rt::spawn(rt.executor(), hub->request_command_approval(request));
  auto asked = next(app.second);
  ASSERT_TRUE(asked);
  const protocol::RpcRequest req = protocol::read_request(asked->payload.span());
  EXPECT_EQ(req.method, "approval.request");
  EXPECT_TRUE(nothing_more(other.second));
  // The other client answers with the very id: refused, and the request still waits.
  hub->complete_reverse_rpc(allowed(req), other.first);
  hub->complete_reverse_rpc(allowed(req), early.first);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(call.is_finished());
  hub->complete_reverse_rpc(
      protocol::RpcResponse::ok(req.id,
                                json::Value{{"request_id", "a1"}, {"approved", false}, {"touch_id_verified", false}}),
      app.first);
  EXPECT_FALSE(run(call.join()).value().approved);

  // Credentials: the application, though the other client is newer; terminal output too.
  auto fetch = rt::spawn(rt.executor(), hub->send_reverse_rpc("keychain.fetch", json::Value{{"ref_id", "r"}}, 20s));
  auto f = next(app.second);
  ASSERT_TRUE(f);
  EXPECT_TRUE(nothing_more(other.second));
  hub->complete_reverse_rpc(protocol::RpcResponse::ok(*protocol::read_request(f->payload.span()).id, json::Value(1)),
                            app.first);
  EXPECT_TRUE(std::holds_alternative<protocol::RpcResponse>(run(fetch.join()).value()));
  hub->broadcast_frame_nonblocking(frame(FrameType::PtyOutput, "$ cat ~/.aws/credentials", 1));
  ASSERT_TRUE(next(app.second));
  EXPECT_TRUE(nothing_more(other.second));

  // The application goes: approvals and credentials fail closed at once; neither, nor a host key,
  // goes to the program that is still there.
  hub->unregister_client(app.first);
  EXPECT_EQ(error_text(hub->request_command_approval(request)),
            "approval denied: no operator GUI attached; L2 command approval auto-denied (fail-closed)");
  EXPECT_EQ(error_text(hub->fetch_credential("kc-prod")),
            "cannot fetch keyring credential 'kc-prod': no GUI client connected");
  const auto host_key = run(hub->send_reverse_rpc("host_key.confirm", json::Value::object(), 20s));
  ASSERT_TRUE(std::holds_alternative<ReverseRpcError>(host_key));
  EXPECT_EQ(std::get<ReverseRpcError>(host_key).kind, ReverseRpcError::Kind::NoClient);
  EXPECT_TRUE(nothing_more(other.second));
  EXPECT_FALSE(hub->may_act(other.first));
  hub->unregister_client(other.first);

  // A restarted application proves itself with the same key and is asked again.
  auto again = register_application();
  auto second = rt::spawn(rt.executor(), hub->request_command_approval(request));
  answer_next(again.second, allowed);
  EXPECT_TRUE(run(second.join()).value().approved);
}

rt::awaitable<void> broadcast_alerts(std::shared_ptr<GuiHub> hub, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::string name = "policy.alert";
    json::Value payload = json::Value::object();
    payload["n"] = i;
    co_await hub->broadcast_event(std::move(name), 0, std::move(payload));
  }
}

// A burst the application cannot take (its queue full, more events than its lane holds): another
// client would be dropped; the application keeps its place, loses the events it could not take,
// and is told how many once it reads again, so that it knows to load afresh.
TEST_F(Hub, AnApplicationThatFallsBehindLosesCountedEventsNotItsPlace) {
  auto app = register_application();
  auto other = hub->register_client();
  for (const auto id : {app.first, other.first}) {
    for (std::size_t i = 0; i < GuiHub::kControlQueue; ++i) {
      ASSERT_TRUE(run(hub->send_to_client(id, frame(FrameType::RpcResp, "fill"))));
    }
  }
  constexpr std::size_t kSent = GuiHub::kLaneLimit + 100;
  run(broadcast_alerts(hub, kSent));
  EXPECT_FALSE(hub->is_registered(other.first));
  EXPECT_TRUE(hub->is_application(app.first));
  EXPECT_GT(hub->events_dropped(app.first), 0u);

  // Read again: what was queued, then the count of what was not. Nothing goes unaccounted.
  std::size_t fills = 0, events = 0, notices = 0;
  std::uint64_t dropped = 0;
  while (events + dropped < kSent) {
    auto f = next(app.second);
    ASSERT_TRUE(f) << events << " events and " << dropped << " dropped of " << kSent;
    if (f->frame_type == FrameType::RpcResp) {
      ++fills;
      continue;
    }
    const auto event = json::parse_strict(f->payload.view());
    if (event["event"] == "core.events_dropped") {
      ++notices;
      dropped += event["payload"]["dropped"].get<std::uint64_t>();
    } else {
      ++events;
    }
  }
  EXPECT_EQ(fills, GuiHub::kControlQueue);
  EXPECT_GE(notices, 1u);
  EXPECT_EQ(events + dropped, kSent);
  EXPECT_TRUE(eventually([&] { return hub->events_dropped(app.first) == 0; }));
  // Its events flow again, and no further notice comes.
  run(hub->broadcast_event("policy.alert", 0, json::Value{{"n", "after"}}));
  auto after = next(app.second);
  ASSERT_TRUE(after);
  EXPECT_NE(after->payload.view().find("\"after\""), std::string_view::npos) << after->payload.view();
  EXPECT_TRUE(nothing_more(app.second));
}

TEST_F(Hub, CloseAllFailsWaitersAtOnceAndClearsEverything) {
  auto [id, rx] = hub->register_client();
  protocol::CredentialSecret s;
  s.password = SecretString("pw");
  const std::string ref = hub->register_ephemeral_credential(s);
  auto waiting = rt::spawn(rt.executor(), hub->fetch_credential("kc"));
  ASSERT_TRUE(next(rx));
  hub->close_all();
  try {
    (void)run(waiting.join());
    ADD_FAILURE();
  } catch (const protocol::CredentialError& e) {
    EXPECT_STREQ(e.what(), "GUI client disconnected during keychain.fetch for 'kc'");
  }
  EXPECT_EQ(hub->client_count(), 0u);
  EXPECT_EQ(hub->ephemeral_credential_count(), 0u);
  EXPECT_FALSE(run(rx.recv()).has_value());
  EXPECT_EQ(hub->register_client().first, 2u);  // still usable
}

TEST_F(Hub, EphemeralStoreBindingsAndEviction) {
  auto secret = [](const char* pw) {
    protocol::CredentialSecret s;
    s.password = SecretString(pw);
    return s;
  };
  const std::string r1 = hub->register_ephemeral_credential(secret("one"));
  const std::string r2 = hub->register_ephemeral_credential(secret("two"));
  const std::string r3 = hub->register_ephemeral_credential(secret("three"));
  EXPECT_TRUE(r1.starts_with("ephemeral:"));
  EXPECT_EQ(r1.size(), 46u);
  EXPECT_EQ(run(hub->fetch_credential(r2)).password->view(), "two");

  // Binding moves a reference between sessions and lists it once; unknown references are skipped.
  hub->bind_ephemeral_credentials_to_session(1, {r1, r1, "ephemeral:gone"});
  hub->bind_ephemeral_credentials_to_session(2, {r1, r2});
  EXPECT_TRUE(hub->session_ephemeral_references(1).empty());
  EXPECT_EQ(hub->session_ephemeral_references(2), (std::vector<std::string>{r1, r2}));
  hub->cleanup_session_ephemeral_credentials(1);
  EXPECT_TRUE(hub->lookup_ephemeral_credential(r1));

  // Cleaning up a session leaves references that only a tunnel holds.
  const TunnelKey tunnel = tunnel_id_to_uuid("rdp-tunnel-1");
  hub->bind_ephemeral_credentials_to_tunnel(tunnel, {r3, r3, "ephemeral:gone"});
  EXPECT_EQ(hub->tunnel_ephemeral_references(tunnel), std::vector<std::string>{r3});
  hub->cleanup_session_ephemeral_credentials(2);
  EXPECT_FALSE(hub->lookup_ephemeral_credential(r1));
  EXPECT_EQ(error_text(hub->fetch_credential(r2)), "ephemeral credential '" + r2 + "' expired or removed");
  EXPECT_TRUE(hub->lookup_ephemeral_credential(r3));
  // Removing a tunnel's only reference removes the tunnel's entry.
  hub->remove_ephemeral_credential(r3);
  EXPECT_TRUE(hub->tunnel_ephemeral_references(tunnel).empty());
  EXPECT_EQ(hub->ephemeral_credential_count(), 0u);

  // The 513th secret evicts the oldest, detaching it from its session; a tunnel list keeps naming it.
  std::vector<std::string> refs;
  for (std::size_t i = 0; i < GuiHub::kMaxEphemeralCredentials; ++i)
    refs.push_back(hub->register_ephemeral_credential(secret("x")));
  hub->bind_ephemeral_credentials_to_session(7, {refs[0], refs[1]});
  hub->bind_ephemeral_credentials_to_tunnel(tunnel, {refs[0]});
  const std::string newest = hub->register_ephemeral_credential(secret("new"));
  EXPECT_EQ(hub->ephemeral_credential_count(), GuiHub::kMaxEphemeralCredentials);
  EXPECT_FALSE(hub->lookup_ephemeral_credential(refs[0]));
  EXPECT_TRUE(hub->lookup_ephemeral_credential(newest));
  EXPECT_EQ(hub->session_ephemeral_references(7), std::vector<std::string>{refs[1]});
  EXPECT_EQ(hub->tunnel_ephemeral_references(tunnel), std::vector<std::string>{refs[0]});
  hub->cleanup_tunnel_ephemeral_credentials(tunnel);  // finds no secret for it; changes nothing else
  EXPECT_EQ(hub->ephemeral_credential_count(), GuiHub::kMaxEphemeralCredentials);
}

TEST(TunnelKey, UuidTextsSuffixesAndHash) {
  const TunnelKey expected{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                           0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  for (std::string_view text :
       {"123e4567-e89b-12d3-a456-426614174000", "123E4567E89B12D3A456426614174000",
        "{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
        "  123e4567-e89b-12d3-a456-426614174000\n", "rdp-123e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_EQ(tunnel_id_to_uuid(text), expected) << text;
  }
  // FNV-1a over a 128-bit state with the 64-bit constants; the empty text is the initial state.
  const TunnelKey basis{0xcb, 0xf2, 0x9c, 0xe4, 0x84, 0x22, 0x23, 0x25, 0xcb, 0xf2, 0x9c, 0xe4, 0x84, 0x22, 0x23, 0x25};
  EXPECT_EQ(tunnel_id_to_uuid(""), basis);
  EXPECT_EQ(tunnel_id_to_uuid("   "), basis);
  unsigned __int128 state = (static_cast<unsigned __int128>(0xcbf29ce484222325ull) << 64) | 0xcbf29ce484222325ull;
  state ^= 'a';
  state *= 0x100000001b3ull;
  TunnelKey a{};
  for (int i = 15; i >= 0; --i, state >>= 8) a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(state);
  EXPECT_EQ(tunnel_id_to_uuid(" a "), a);
  EXPECT_EQ(tunnel_id_to_uuid("tunnel-7"), tunnel_id_to_uuid("tunnel-7"));
  EXPECT_NE(tunnel_id_to_uuid("tunnel-7"), tunnel_id_to_uuid("tunnel-8"));
}

TEST(ResponsePayload, FourMebibytesExactlyPassOneMoreIsReplaced) {
  // {"jsonrpc":"2.0","id":9,"result":"<s>"} is 36 bytes around the string.
  auto sized = [](std::size_t total) {
    return protocol::RpcResponse::ok(protocol::RpcId(std::int64_t{9}), json::Value(std::string(total - 36, 'x')));
  };
  auto exact = encode_response_payload(sized(protocol::MAX_FRAME_PAYLOAD), 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), protocol::MAX_FRAME_PAYLOAD);
  auto over = encode_response_payload(sized(protocol::MAX_FRAME_PAYLOAD + 1), 1);
  ASSERT_TRUE(over);
  auto r = protocol::read_response(over->span());
  EXPECT_EQ(r.id, protocol::RpcId(std::int64_t{9}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -32603);
  EXPECT_EQ(r.error->message, "RPC response exceeds 4 MiB frame limit");
}

}  // namespace
}  // namespace quarrin::daemon
