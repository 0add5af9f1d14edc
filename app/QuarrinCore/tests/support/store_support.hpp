#pragma once
// What the store's tests share: a transport whose answers a test scripts (for the logic that
// needs no daemon), keyring and RDP fakes that record where they were called, and a fixture
// that runs a store on the test's main thread.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/multiple_exceptions.hpp>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/runtime/time.hpp"
#include "wait_until.hpp"

namespace quarrin::app::testing {

// Answers calls with a scripted handler (default: method not found) and records them.
class ScriptedTransport final : public CoreRPCTransport {
 public:
  using Handler = std::function<RpcResponse(const RpcRequest&)>;

  bool is_connected() const override { return connected.load(); }
  void set_on_pty_output(OnPtyOutput c) override {
    std::lock_guard l(mu);
    on_output = std::move(c);
  }
  OnPtyOutput on_pty_output() const override {
    std::lock_guard l(mu);
    return on_output;
  }
  void set_on_event(OnEvent c) override {
    std::lock_guard l(mu);
    on_event_ = std::move(c);
  }
  OnEvent on_event() const override {
    std::lock_guard l(mu);
    return on_event_;
  }
  void set_on_disconnect(OnDisconnect c) override {
    std::lock_guard l(mu);
    on_disconnect_ = std::move(c);
  }
  OnDisconnect on_disconnect() const override {
    std::lock_guard l(mu);
    return on_disconnect_;
  }
  void set_on_reverse_request(OnReverseRequest h) override {
    std::lock_guard l(mu);
    on_reverse_ = std::move(h);
  }
  OnReverseRequest on_reverse_request() const override {
    std::lock_guard l(mu);
    return on_reverse_;
  }

  void disconnect() override {
    const bool was = connected.exchange(false);
    if (was) {
      auto cb = on_disconnect();
      if (cb) cb();
    }
  }

  boost::asio::awaitable<RpcResponse> send_rpc_request(std::string method, std::optional<JsonValue> params,
                                                       std::chrono::milliseconds) override {
    if (!connected) throw UnixSocketError::not_connected();
    RpcRequest r{"2.0", RpcId(std::int64_t{++next_id}), std::move(method), std::move(params)};
    Handler h;
    std::shared_ptr<OnceWait<void>> hold;
    {
      std::lock_guard l(mu);
      calls.push_back(r);
      h = handler;
      if (r.method == held_method) hold = std::exchange(gate, nullptr);
    }
    if (hold) {
      held = true;
      co_await hold->wait();
    }
    if (h) co_return h(r);
    co_return RpcResponse::err(r.id, RpcError::from_code(TovanErrorCode::MethodNotFound, "no script for " + r.method));
  }
  void send_pty_input(std::uint32_t session, std::span<const std::uint8_t> data) override {
    if (!connected) throw UnixSocketError::not_connected();
    std::lock_guard l(mu);
    inputs.emplace_back(session, std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  void send_pty_resize(std::uint32_t session, std::uint16_t cols, std::uint16_t rows) override {
    if (!connected) throw UnixSocketError::not_connected();
    std::lock_guard l(mu);
    resizes.push_back({session, cols, rows});
  }
  std::size_t queued_bytes() const override { return queued.load(); }
  std::atomic<std::size_t> queued{0};  // what queued_bytes() says

  // The calls of one method, in order.
  std::vector<RpcRequest> calls_of(std::string_view method) const {
    std::lock_guard l(mu);
    std::vector<RpcRequest> out;
    for (const auto& c : calls) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  std::vector<std::string> methods_called() const {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.method);
    return out;
  }

  // The next call of `held_method` waits until the test resumes `gate`.
  void hold_next(std::string method) {
    std::lock_guard l(mu);
    held_method = std::move(method);
    gate = std::make_shared<OnceWait<void>>();
    resume_gate = gate->resumer();
  }
  std::atomic<bool> held{false};
  std::optional<OnceWait<void>::Resumer> resume_gate;

  mutable std::mutex mu;
  std::atomic<bool> connected{true};
  std::atomic<std::int64_t> next_id{0};
  Handler handler;
  std::vector<RpcRequest> calls;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> inputs;
  struct Resize {
    std::uint32_t session;
    std::uint16_t cols, rows;
  };
  std::vector<Resize> resizes;

 private:
  std::string held_method;
  std::shared_ptr<OnceWait<void>> gate;
  OnPtyOutput on_output;
  OnEvent on_event_;
  OnDisconnect on_disconnect_;
  OnReverseRequest on_reverse_;
};

// The in-memory keyring, recording the threads it ran on and failing on demand: with no secret
// service at all (`unavailable`: every call fails), with items it cannot read (`locked_fetches`)
// or reads only through its unlock prompt (`locked_items`), refusing saves (`fail_saves`), or
// locked (`lock_token`): a quiet token read is refused at once,
// and a read that may ask the person shows its prompt (counted) and answers only when the test
// lets it (`answer`), with the token or the prompt dismissed.
class RecordingSecretStore final : public SecretStore {
 public:
  ~RecordingSecretStore() override { answer(true); }
  void answer(bool give) {
    std::lock_guard l(mu);
    answered_ = true;
    give_ = give;
    prompt_.notify_all();
  }
  int prompts() const {
    std::lock_guard l(mu);
    return prompts_;
  }

  void save_credential(const CredentialSecret& s, std::string_view ref) override {
    note();
    {
      std::lock_guard l(mu);
      saved_refs_.emplace_back(ref);
    }
    inner.save_credential(s, ref);
  }
  std::optional<CredentialSecret> fetch_credential(std::string_view ref) override {
    note();
    if (fail_fetches) throw KeyringError::service_unavailable();
    if (locked_fetches) throw KeyringError::locked();
    return inner.fetch_credential(ref);
  }
  std::optional<CredentialSecret> fetch_credential_quietly(std::string_view ref) override {
    note();
    if (fail_fetches) throw KeyringError::service_unavailable();
    if (locked_fetches || locked_items) throw KeyringError::locked();
    return inner.fetch_credential(ref);
  }
  void delete_credential(std::string_view ref) override {
    note();
    inner.delete_credential(ref);
  }
  std::optional<SecretString> fetch_mcp_token() override {
    note();
    if (lock_token) {
      std::unique_lock l(mu);
      ++prompts_;
      prompt_.wait(l, [&] { return answered_; });
      answered_ = false;
      if (!give_) throw KeyringError::locked();
    }
    return inner.fetch_mcp_token();
  }
  SecretString get_or_create_mcp_token_quietly() override {
    if (!lock_token) return SecretStore::get_or_create_mcp_token_quietly();
    note();
    throw KeyringError::locked();
  }
  void save_mcp_token(const SecretString& t) override {
    note();
    if (fail_saves) throw KeyringError::service_error(-1, "the keyring refused");
    inner.save_mcp_token(t);
  }
  void delete_mcp_token() override {
    note();
    inner.delete_mcp_token();
  }
  void forget_app_key() override {
    note();
    ++forgotten_app_keys;
  }
  std::atomic<int> forgotten_app_keys{0};

  std::set<std::thread::id> threads() const {
    std::lock_guard l(mu);
    return threads_;
  }
  std::size_t calls() const {
    std::lock_guard l(mu);
    return calls_;
  }
  // Every reference a credential was saved under, in order.
  std::vector<std::string> saved_refs() const {
    std::lock_guard l(mu);
    return saved_refs_;
  }

  InMemorySecretStore inner;
  std::atomic<bool> fail_saves{false};
  std::atomic<bool> fail_fetches{false};  // as with no Secret Service
  std::atomic<bool> locked_fetches{false};
  // Items in a locked keyring that its prompt unlocks: a quiet fetch is refused, a fetch (the
  // person typing the keyring's password) reads them.
  std::atomic<bool> locked_items{false};
  std::atomic<bool> unavailable{false};
  std::atomic<bool> lock_token{false};

 private:
  void note() {
    {
      std::lock_guard l(mu);
      threads_.insert(std::this_thread::get_id());
      ++calls_;
    }
    if (unavailable) throw KeyringError::service_unavailable();
  }
  mutable std::mutex mu;
  std::condition_variable prompt_;
  bool answered_ = false;
  bool give_ = false;
  int prompts_ = 0;
  std::set<std::thread::id> threads_;
  std::size_t calls_ = 0;
  std::vector<std::string> saved_refs_;
};

inline CredentialSecret password_secret(std::string_view password) {
  CredentialSecret secret;
  secret.password = SecretString(password);
  return secret;
}

inline RpcResponse ok_answer(const RpcRequest& r, JsonValue result) { return RpcResponse::ok(r.id, std::move(result)); }
inline RpcResponse refuse(const RpcRequest& r, TovanErrorCode kind, std::string message) {
  return RpcResponse::err(r.id, RpcError::from_code(kind, std::move(message)));
}

inline SessionInfo session(std::uint32_t id, std::string uuid, std::string host_id = "h1",
                           SessionState state = SessionState::Connected) {
  SessionInfo s;
  s.session_id = id;
  s.session_uuid = std::move(uuid);
  s.host_id = std::move(host_id);
  s.host_name = "box";
  s.state = state;
  return s;
}

// A store of the test's main thread over a scripted transport and an in-memory keyring.
inline std::unique_ptr<AppStore> make_scripted_store(AppRuntime& app, std::shared_ptr<ScriptedTransport> transport) {
  StoreServices services;
  services.main = &app.main();
  services.background = &app.background();
  services.keyring = std::make_shared<RecordingSecretStore>();
  return std::make_unique<AppStore>(std::move(services), std::shared_ptr<CoreRPCTransport>(std::move(transport)),
                                    std::filesystem::path("/nonexistent/quarrin-data"));
}

// Runs `work` on the main thread's loop until it ends, cancelling it after `limit` (it then ends
// with operation_aborted). When more than one handler failed on the way, the first failure is what
// the test reports (Asio folds them into "multiple exceptions").
template <class T>
T run_main(AppRuntime& app, boost::asio::awaitable<T> work, std::chrono::milliseconds limit = kPatience) {
  try {
    return app.main().block_on(std::move(work), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  } catch (const boost::asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}
inline void run_main(AppRuntime& app, boost::asio::awaitable<void> work, std::chrono::milliseconds limit = kPatience) {
  try {
    app.main().block_on(std::move(work), std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  } catch (const boost::asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
}
// Turns the main loop until `done` holds.
inline bool pump_until(AppRuntime& app, const std::function<bool()>& done) {
  run_main(app, [&]() -> boost::asio::awaitable<void> {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(2));
  }());
  return done();
}

}  // namespace quarrin::app::testing
