// Bootstrap, the transport's callbacks, the loss of the daemon link and shutdown.
#include "quarrin/app/store/connection.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/base/log.hpp"
#include "store/failures.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/events.hpp"
#include "quarrin/app/store/reverse_requests.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// A load whose failure the start-up ignores; a cancellation still ends it.
asio::awaitable<void> ignoring_failure(asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
  }
}

// Reverse requests arrive on the transport's executor. The store is reached only inside the
// guarded call, on the main thread, so a request racing the store's end never touches it.
asio::awaitable<RpcResponse> answer_on_main(AppStore* store, RpcRequest request) {
  co_return co_await store->reverse().handle_reverse_rpc_request(std::move(request));
}

asio::awaitable<RpcResponse> answer_reverse(GuardHandle guard, AppStore* store, RpcRequest request) {
  try {
    co_return co_await guard.call(answer_on_main(store, request));
  } catch (const OwnerGone&) {
    co_return ReverseRequests::deallocated(request);
  }
}

// Application keys: 32 random bytes as hex, as the MCP token.
constexpr std::size_t kAppKeyBytes = 32;
// A reconnect may find this program's previous connection not yet let go of by the daemon.
constexpr int kAttachAttempts = 10;
constexpr auto kAttachRetryPause = std::chrono::milliseconds(200);
// A daemon of another program told to stop: how long it is given at each step before a signal.
constexpr auto kForeignStopGrace = std::chrono::seconds(3);

// A process's executable as the kernel names it, for naming a daemon to the person; nothing when
// it does not let this user read that (a daemon closed to its user's other programs does not).
std::optional<std::string> executable_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.string();
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// When the kernel started a process (clock ticks after boot, /proc/<pid>/stat's 22nd field): with
// its pid, what names a process for good; 0 when it cannot be read.
std::uint64_t process_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold anything: the fields are counted after its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// How long a daemon whose link was cut is given to end before it counts as still running: one on
// its way out closes its clients a moment before it lets go of gui.sock and ends.
constexpr auto kCutSettle = std::chrono::milliseconds(150);

// A member of a daemon's answer, when it is of the type asked for.
std::optional<std::int64_t> integer_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}
std::optional<std::string> text_member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The processes that held this program's place since it last did, as an attach's answer lists
// them (newest first): the newest named, the rest counted.
std::optional<StoreConnection::Takeover> takeover_from(const JsonValue& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("earlier_applications");
  if (it == result.end() || !it->is_array() || it->empty()) return std::nullopt;
  const JsonValue& newest = it->front();
  return StoreConnection::Takeover{integer_member(newest, "pid"), text_member(newest, "path"),
                                   integer_member(newest, "attached_at_ms").value_or(0),
                                   integer_member(newest, "left_at_ms"), it->size() - 1};
}

}  // namespace

StoreConnection::StoreConnection(AppStore& store) : store_(store) {
  // The daemon's texts for a person follow the interface language from the moment it changes.
  // What this window itself said of sessions the daemon's end left is said again in it, and the
  // daemon's reasons of sessions already shown (a banner's "Socket error: ...") are read again in
  // it: the daemon keeps them in both forms.
  language_subscription_ = LanguageStore::shared().language.observe([this](const UiLanguage&) {
    reword_offline_sessions();
    if (!store_.transport().is_connected()) return;
    store_.guard().spawn(
        [](StoreConnection* self) -> asio::awaitable<void> {
          co_await self->tell_language();
          co_await ignoring_failure(self->store_.session_sync().refresh_sessions());
        }(this),
        "interface language");
  });
}
StoreConnection::~StoreConnection() = default;

std::string StoreConnection::offline_message() { return TL(kOfflineMessage, "核心引擎已断开连接"); }

void StoreConnection::reword_offline_sessions() {
  auto next = *store_.sessions;
  bool changed = false;
  for (auto& [id, info] : next) {
    if (info.error_code != kOfflineCode) continue;
    std::string now = offline_message();
    if (info.error_message == now) continue;
    info.error_message = std::move(now);
    changed = true;
  }
  if (changed) store_.sessions.set(std::move(next));
}

// ---- callbacks ----

void StoreConnection::wire_client_callbacks() {
  auto& transport = store_.transport();
  // Output goes straight to the router on the reader's thread; the store is not involved.
  transport.set_on_pty_output([router = store_.pty_router()](std::uint32_t session, const protocol::Bytes& data) {
    router->route(session, data.span());
  });
  GuardHandle guard = store_.guard().handle();
  AppStore* store = &store_;
  transport.set_on_event([guard, store](std::uint32_t session, const RpcEvent& event) {
    guard.post([store, session, event] { store->events().handle_incoming_event(session, event); });
  });
  transport.set_on_disconnect([guard, store] { guard.post([store] { store->connection().on_disconnect_notice(); }); });
  transport.set_on_reverse_request(
      [guard, store](RpcRequest request) { return answer_reverse(guard, store, std::move(request)); });
}

void StoreConnection::register_pty_sink(std::uint32_t session_id, PtyOutputRouter::Sink sink) {
  store_.pty_router()->register_sink(session_id, std::move(sink));
}

void StoreConnection::unregister_pty_sink(std::uint32_t session_id) {
  store_.pty_router()->unregister_sink(session_id);
}

// ---- bootstrap and connect ----

asio::awaitable<void> StoreConnection::bootstrap(std::chrono::milliseconds socket_wait) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys such closures twice.
  GuardedFlight::Make make = [this, socket_wait] { return run_bootstrap(socket_wait); };
  co_await bootstrap_.run(store_.guard(), std::move(make), "bootstrap");
}

// One request for the MCP token to the keyring, on the main thread: its answer, and whether the
// daemon has it.
struct StoreConnection::TokenFetch {
  bool quiet = false;  // never makes the keyring ask the person
  bool done = false;
  std::optional<SecretString> token;
  bool delivered = false;
  rt::Notify ready;
};

std::shared_ptr<StoreConnection::TokenFetch> StoreConnection::start_token_fetch(bool quiet) {
  if (token_fetch_ && (!token_fetch_->done || token_fetch_->token)) return token_fetch_;
  auto fetch = std::make_shared<TokenFetch>();
  fetch->quiet = quiet;
  token_fetch_ = fetch;
  store_.guard().spawn(fetch_token(fetch), "MCP token");
  return fetch;
}

void StoreConnection::retry_keyring() {
  if (token_fetch_ && (!token_fetch_->done || token_fetch_->token)) return;
  token_fetch_.reset();
  start_token_fetch(false);
}

void StoreConnection::recheck_keyring_quietly() {
  if (token_fetch_ && (!token_fetch_->done || token_fetch_->token)) return;
  token_fetch_.reset();
  start_token_fetch(true);
}

bool StoreConnection::keyring_request_in_flight() const noexcept { return token_fetch_ && !token_fetch_->done; }

bool StoreConnection::daemon_has_keyring_token() const noexcept {
  return token_fetch_ && token_fetch_->done && token_fetch_->token && token_fetch_->delivered;
}

asio::awaitable<void> StoreConnection::fetch_token(std::shared_ptr<TokenFetch> fetch) {
  auto& s = store_;
  std::optional<KeyringProblem> problem;
  try {
    const bool quiet = fetch->quiet;
    fetch->token = co_await s.run_keyring([quiet](SecretStore& keyring) {
      return quiet ? keyring.get_or_create_mcp_token_quietly() : keyring.get_or_create_mcp_token();
    });
  } catch (const KeyringError& e) {
    using K = KeyringError::Kind;
    problem = KeyringProblem{e.kind() == K::ServiceUnavailable ? KeyringProblem::Kind::NoKeyring
                             : e.kind() == K::Locked           ? KeyringProblem::Kind::Locked
                                                               : KeyringProblem::Kind::Failed,
                             e.what()};
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    problem = KeyringProblem{KeyringProblem::Kind::Failed, AppStore::describe(std::current_exception())};
  }
  fetch->done = true;
  fetch->ready.notify_waiters();
  keyring_problem.set(problem);
  if (!fetch->token) co_return;
  s.mcp_bearer_token.set(*fetch->token);
  co_await hand_token_to_daemon(fetch);
  // The keyring answered without asking anyone: an item an older version left goes now.
  co_await forget_stored_app_key();
}

asio::awaitable<void> StoreConnection::forget_stored_app_key() {
  if (stored_key_forgotten_) co_return;
  stored_key_forgotten_ = true;
  try {
    // Named, not a temporary of the co_await expression: GCC 12 destroys such closures twice.
    auto forget = [](SecretStore& keyring) { keyring.forget_app_key(); };
    co_await store_.run_keyring(std::move(forget));
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    stored_key_forgotten_ = false;  // the next answer of the keyring tries again
    detail::report_callback_failure("removing the application key older versions kept in the keyring");
  }
}

asio::awaitable<void> StoreConnection::attach_application() {
  auto& s = store_;
  attached_ = false;
  if (s.uses_embedded_transport()) co_return;
  attaching_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{attaching_};
  CoreDaemonManager& manager = s.daemon_manager();
  if (const auto foreign = manager.foreign_daemon()) {
    log::get("quarrin_app")
        ->warn("the running quarrin-core (pid {}) was not started by this program: its approvals cannot come here",
               *foreign);
    approvals_elsewhere.set(ApprovalsElsewhere{*foreign, ApprovalsElsewhere::Why::NotStartedHere, false, std::nullopt,
                                               executable_of(*foreign)});
    co_await note_other_service(*foreign, executable_of(*foreign));
    co_return;
  }
  const std::optional<pid_t> own = manager.process_identifier();
  if (own && *own == started_pid_ && window_open_) {
    // Its daemon was given no key: it serves only reads, to this window as to everyone.
    ApprovalsElsewhere shown{
        *own, ApprovalsElsewhere::Why::WindowOpen, false, std::nullopt, std::nullopt, window_open_->tracer};
    shown.reads_only = true;
    approvals_elsewhere.set(std::move(shown));
    co_return;
  }
  if (!own || *own != started_pid_ || started_with_key_.empty()) co_return;
  // The key goes only to the daemon this program started, on a connection it serves itself: the
  // socket file may have been swapped since the manager looked at it (another program of this
  // user renaming it and serving the path, passing the traffic on), and the connection's own peer
  // says who took it.
  if (const std::optional<pid_t> peer = s.client()->peer_process(); peer != own) {
    const pid_t shown = peer.value_or(0);
    log::get("quarrin_app")
        ->warn(
            "gui.sock is served by process {}, not by the quarrin-core this program started (pid {}): its key "
            "stays here",
            shown, *own);
    approvals_elsewhere.set(
        ApprovalsElsewhere{shown, ApprovalsElsewhere::Why::NotStartedHere, false, std::nullopt, executable_of(shown)});
    co_return;
  }
  for (int attempt = 1;; ++attempt) {
    JsonValue params = JsonValue::object();
    params["key"] = std::string(started_with_key_.view());  // wiped by the link once encoded
    bool taken = false;
    try {
      const JsonValue result =
          co_await s.rpc_call_raw(std::string(methods::kCoreAttachApplication), std::move(params), kPingTimeout);
      attached_ = true;
      approvals_elsewhere.set(std::nullopt);
      // Back after being away: who held this window's place meanwhile, if anyone did.
      if (auto held = takeover_from(result)) {
        log::get("quarrin_app")
            ->warn("process {} was the application of this window's daemon while the window was not ({} others)",
                   held->pid.value_or(0), held->others);
        takeover.set(std::move(held));
      }
      co_return;
    } catch (const RpcCallError& e) {
      const auto& data = e.error().data;
      taken = data && data->is_object() && data->contains("application_attached");
      // This program's own connection before a reconnect may not have been let go of yet.
      if (!taken || attempt >= kAttachAttempts) {
        using Why = ApprovalsElsewhere::Why;
        // A daemon that could be reached by another program before it took the key was given
        // none (or took none): it says so, and this program knows why.
        const KeyHandOver went = manager.key_hand_over();
        const bool reached = !taken && went.kind == KeyHandOver::Kind::DaemonOpen;
        if (reached) {
          log::get("quarrin_app")
              ->warn(
                  "the daemon started by this program could be reached by another program before it took its "
                  "key (tracer {}): it was given none; {}",
                  went.tracer, e.what());
        } else {
          log::get("quarrin_app")->warn("the daemon started by this program refused its key: {}", e.what());
        }
        ApprovalsElsewhere shown{
            *own,         taken ? Why::AnotherApplication : reached ? Why::DaemonOpen : Why::KeyRefused,
            false,        std::nullopt,
            std::nullopt, went.tracer};
        if (taken && data->contains("application")) {
          const JsonValue& holder = (*data)["application"];
          shown.holder = static_cast<pid_t>(integer_member(holder, "pid").value_or(0));
          shown.holder_path = text_member(holder, "path");
        }
        shown.reads_only = data && data->is_object() && data->contains("reads_only");
        approvals_elsewhere.set(std::move(shown));
        co_return;
      }
    } catch (...) {
      if (is_aborted(std::current_exception())) throw;
      // Approvals then fail closed in the daemon; the next connect tries again.
      detail::report_callback_failure("proving to the daemon that this is the application");
      co_return;
    }
    co_await rt::sleep(kAttachRetryPause);
  }
}

void StoreConnection::note_refused_claim(std::optional<std::int64_t> pid, std::optional<std::string> path) {
  const std::size_t before = refused_claim->has_value() ? (*refused_claim)->attempts : 0;
  refused_claim.set(RefusedClaim{pid, std::move(path), before + 1});
}

void StoreConnection::note_application_attached(std::optional<std::int64_t> pid, std::optional<std::string> path) {
  auto& s = store_;
  if (attached_ || s.uses_embedded_transport() || window_open_ || started_with_key_.empty()) return;
  // Only this program's own daemon holds this program's place; another's application is its own.
  const std::optional<pid_t> own = s.daemon_manager().process_identifier();
  if (!own || *own != started_pid_ || s.client()->peer_process() != own) return;
  if (pid && *pid == ::getpid()) return;
  log::get("quarrin_app")->warn("process {} became the application of this window's daemon", pid.value_or(0));
  ApprovalsElsewhere shown{*own, ApprovalsElsewhere::Why::AnotherApplication, false, std::nullopt};
  shown.holder = static_cast<pid_t>(pid.value_or(0));
  shown.holder_path = std::move(path);
  approvals_elsewhere.set(std::move(shown));
}

void StoreConnection::note_application_left() {
  auto& s = store_;
  if (attached_ || attaching_ || s.uses_embedded_transport() || window_open_ || started_with_key_.empty() ||
      !s.transport().is_connected())
    return;
  const std::optional<pid_t> own = s.daemon_manager().process_identifier();
  if (!own || *own != started_pid_ || s.client()->peer_process() != own) return;
  log::get("quarrin_app")->info("the place of the application is free again; taking it back");
  s.guard().spawn(attach_application(), "taking the application's place back");
}

void StoreConnection::note_events_dropped(std::uint64_t count) {
  log::get("quarrin_app")
      ->warn("this window did not read the daemon's events for a while: {} were dropped; loading afresh", count);
  store_.guard().spawn(reload_after_dropped_events(), "loading afresh after dropped events");
}

asio::awaitable<void> StoreConnection::reload_after_dropped_events() {
  auto& s = store_;
  if (!s.transport().is_connected()) co_return;
  // What the events would have told: sessions' states, saved assets, forwards, the MCP server.
  co_await (ignoring_failure(s.assets().refresh_assets()) && ignoring_failure(s.session_sync().refresh_sessions()) &&
            ignoring_failure(s.assets().refresh_mcp_status()) &&
            ignoring_failure(s.assets().refresh_port_forward_statuses(std::nullopt)));
}

asio::awaitable<void> StoreConnection::restart_daemon_for_approvals() {
  auto& s = store_;
  if (!approvals_elsewhere->has_value() || (*approvals_elsewhere)->restarting) co_return;
  ApprovalsElsewhere shown = **approvals_elsewhere;
  shown.restarting = true;
  shown.restart_error.reset();
  approvals_elsewhere.set(shown);
  std::optional<std::string> failure;
  ending_daemon_ = true;
  struct Ended {
    bool& flag;
    ~Ended() { flag = false; }
  } ended{ending_daemon_};
  try {
    CoreDaemonManager& manager = s.daemon_manager();
    if (manager.process_identifier() == shown.pid) {
      if (s.transport().is_connected()) {
        co_await ignoring_failure(
            s.transport().call_void(std::string(methods::kCoreShutdown), std::nullopt, kShutdownCallTimeout));
      }
      s.transport().disconnect();
      co_await manager.stop_async(kDaemonStopGrace);
      for (auto& own : own_daemons_)
        if (own.pid == shown.pid && !own.until_ms) own.until_ms = wall_ms();
    } else {
      // Known by a pidfd from here on, so that no later signal reaches a process that took its id.
      ForeignDaemonProcess daemon(shown.pid);
      if (s.transport().is_connected()) {
        co_await ignoring_failure(
            s.transport().call_void(std::string(methods::kCoreShutdown), std::nullopt, kShutdownCallTimeout));
      }
      s.transport().disconnect();
      // Named, not a temporary of the co_await expression: GCC 12 destroys such closures twice.
      auto end_it = [&daemon] { return daemon.end_within(kForeignStopGrace); };
      if (!co_await on_background(s.background(), std::move(end_it))) {
        failure = "the background service (pid " + std::to_string(shown.pid) + ") did not stop";
      } else {
        note_service_gone(shown.pid);
      }
    }
    if (!failure) co_await bootstrap(AppStore::kSocketWait);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    failure = AppStore::describe(std::current_exception());
  }
  if (failure) {
    shown.restarting = false;
    shown.restart_error = failure;
    approvals_elsewhere.set(shown);
  } else if (approvals_elsewhere->has_value() && (*approvals_elsewhere)->restarting) {
    approvals_elsewhere.set(std::nullopt);
  }
}

// A token the daemon was not started with reaches it once it is connected.
asio::awaitable<void> StoreConnection::hand_token_to_daemon(std::shared_ptr<TokenFetch> fetch) {
  auto& s = store_;
  if (!fetch->done || !fetch->token || fetch->delivered || !s.transport().is_connected()) co_return;
  fetch->delivered = true;
  JsonValue params = JsonValue::object();
  params["token"] = std::string(fetch->token->view());  // wiped by the link once encoded
  try {
    co_await s.rpc_call_raw(std::string(methods::kMcpRotateToken), std::move(params), kPingTimeout);
  } catch (const RpcCallError& e) {
    fetch->delivered = false;  // the next connect tries again
    // A daemon this program may not act on (another's, or one that serves only reads) keeps its
    // own token: no fault of anyone's.
    const auto& data = e.error().data;
    if (data && data->is_object() && (data->contains("application_only") || data->contains("reads_only"))) {
      log::get("quarrin_app")->info("the daemon keeps its own MCP token: {}", e.what());
    } else {
      detail::report_callback_failure("giving the daemon the keyring's MCP token");
    }
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    fetch->delivered = false;  // the next connect tries again
    detail::report_callback_failure("giving the daemon the keyring's MCP token");
  }
}

asio::awaitable<void> StoreConnection::run_bootstrap(std::chrono::milliseconds socket_wait) {
  socket_wait = std::max(socket_wait, min_socket_wait_);
  auto& s = store_;
  s.last_error.set(std::nullopt);
  // A retry after a failed reconnect is a start like any other; its own failure says why.
  if (link_cut->has_value() && (*link_cut)->stage == LinkCut::Stage::Failed) link_cut.set(std::nullopt);
  s.connection_status.set(CoreConnectionStatus::starting());
  try {
    // The keyring is read quietly and briefly waited for: a locked or missing keyring neither
    // holds up the daemon nor prompts (its problem is shown on its own, with a retry).
    std::shared_ptr<TokenFetch> fetch = start_token_fetch(true);
    if (!fetch->done) (void)co_await rt::timeout(kKeyringStartWait, fetch->ready.notified());
    CoreDaemonStartOptions options;
    if (fetch->done && fetch->token) {
      s.mcp_bearer_token.set(*fetch->token);
      options.mcp_token = *fetch->token;
      // Not yet delivered: a daemon already running (reused, not started) never reads this, so
      // the token is handed over once connected all the same.
    }
    // A new key for each daemon started: given only to a daemon started now, on its own pipe,
    // and made only while this program is closed to its user's other programs. One that could be
    // reached while it started (a program attached to it then, or kept it from closing itself)
    // may have been changed by that program: it makes no key at all, and closes itself now.
    if (!window_open_) {
      if (const Exposure open = own_exposure(); !open.closed()) {
        window_open_ = open;
        (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        log::get("quarrin_app")
            ->warn(
                "this program could be reached by another program while it started ({}): it makes no "
                "application key, and approvals cannot come to it until it is started again",
                open.kind == Exposure::Kind::Traced ? "traced by process " + std::to_string(open.tracer)
                                                    : std::string("it was not closed"));
      }
    }
    const SecretString app_key = window_open_ ? SecretString() : SecretTokenGenerator::generate_hex_token(kAppKeyBytes);
    options.app_key = app_key;
    options.parent_pid = ::getpid();
    options.socket_wait_timeout = socket_wait;
    options.mcp_port = daemon_mcp_port_;
    CoreDaemonManager& manager = s.daemon_manager();
    const std::optional<pid_t> ran_before = manager.process_identifier();
    const std::filesystem::path socket = co_await manager.start(std::move(options));
    if (const auto now = manager.process_identifier(); now && now != ran_before) {
      started_with_key_ = app_key;
      started_pid_ = *now;
      own_daemons_.push_back(Tenure{*now, wall_ms(), std::nullopt, std::nullopt, process_start(*now), std::nullopt, 0});
    }
    // A daemon of this program's own now: what the attach finds says the rest.
    if (!manager.foreign_daemon() && approvals_elsewhere->has_value() && !(*approvals_elsewhere)->restarting) {
      approvals_elsewhere.set(std::nullopt);
    }
    co_await connect_to_socket(socket.string(), true);
    co_await hand_token_to_daemon(fetch);
    // Connected, attached and loaded again: a cut is over.
    link_cut.set(std::nullopt);
  } catch (...) {
    show_failure(std::current_exception());
    throw;
  }
}

asio::awaitable<void> StoreConnection::connect_to_socket(std::string path, bool load) {
  auto& s = store_;
  s.last_error.set(std::nullopt);
  s.connection_status.set(CoreConnectionStatus::connecting());
  wire_client_callbacks();
  if (s.mcp_bearer_token->empty() && !token_fetch_) {
    // Bounded and quiet like the start: the keyring neither holds up the connection nor prompts.
    std::shared_ptr<TokenFetch> fetch = start_token_fetch(true);
    if (!fetch->done) (void)co_await rt::timeout(kKeyringStartWait, fetch->ready.notified());
  }
  try {
    co_await s.client()->connect(path);
    // While the daemon this program started runs, only it may serve the connection: another
    // program of this user may have renamed gui.sock since the manager looked at it and serve the
    // path itself, passing everything on and reading the keystrokes and secrets on their way.
    if (!s.uses_embedded_transport()) {
      const std::optional<pid_t> own = s.daemon_manager().process_identifier();
      const std::optional<pid_t> peer = s.client()->peer_process();
      if (own && peer != own) {
        s.client()->disconnect();
        throw CoreDaemonError::untrusted_daemon(
            path, "its socket is served by process " + std::to_string(peer.value_or(0)) +
                      ", not by the quarrin-core started here (pid " + std::to_string(*own) + ")");
      }
    }
    s.connection_status.set(CoreConnectionStatus::connected());
    if (!load) co_return;
    co_await hydrate();
  } catch (...) {
    show_failure(std::current_exception());
    throw;
  }
}

asio::awaitable<void> StoreConnection::tell_language() {
  JsonValue params = JsonValue::object();
  params["language"] = std::string(raw_value(LanguageStore::current()));
  try {
    co_await store_.rpc_call_raw(std::string(methods::kCoreSetLanguage), std::move(params), kPingTimeout);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    // An older daemon without the method answers in its own language; nothing else depends on it.
  }
}

asio::awaitable<void> StoreConnection::hydrate() {
  auto& s = store_;
  co_await attach_application();
  // Before the loads: the hosts the window's record holds higher are held so when they are read.
  co_await ignoring_failure(note_own_daemon_opened());
  co_await ignoring_failure(hand_back_kept());
  co_await tell_language();
  co_await ignoring_failure(s.transport().call_void(std::string(methods::kCorePing), std::nullopt, kPingTimeout));
  // Only the asset and session loads can fail the start-up; the first failure cancels the rest.
  co_await (s.assets().refresh_assets() && s.session_sync().refresh_sessions() &&
            ignoring_failure(s.assets().refresh_mcp_status()) && ignoring_failure(s.assets().refresh_store_changes()) &&
            ignoring_failure(s.assets().refresh_port_forward_statuses(std::nullopt)) &&
            s.assets().refresh_brisle_p2p_status(true));

  fill_display_addresses();

  // A tab for every live daemon session, in ascending id order, whatever its state.
  std::vector<std::uint32_t> ids;
  for (const auto& [id, info] : *s.sessions) {
    if (info.host_id == local_terminal::kHostId || !(is_daemon_session_id(id) || id == 0x7FFFFFFFu) ||
        info.protocol == HostProtocol::Rdp)
      continue;
    ids.push_back(id);
  }
  for (std::uint32_t id : ids) {
    std::optional<McpBannerState> banner;
    if (auto it = s.sessions->find(id); it != s.sessions->end() && (it->second.ai_attached || it->second.ai_paused)) {
      banner =
          McpBannerState{id,           it->second.ai_attached,   it->second.ai_paused, it->second.active_client_name,
                         std::nullopt, it->second.active_command};
    }
    s.session_sync().ensure_tab_for_session(id, banner);
  }
  // Back on a daemon of its own: what another one wrote meanwhile is named.
  co_await ignoring_failure(count_other_services());
}

asio::awaitable<void> StoreConnection::start_embedded() {
  auto& s = store_;
  s.last_error.set(std::nullopt);
  wire_client_callbacks();
  if (!s.transport().is_connected()) {
    s.connection_status.set(CoreConnectionStatus::disconnected());
    co_return;
  }
  s.connection_status.set(CoreConnectionStatus::connected());
  co_await tell_language();
  co_await ignoring_failure(
      s.transport().call_void(std::string(methods::kCorePing), std::nullopt, kEmbeddedPingTimeout));
  try {
    co_await (s.assets().refresh_assets() && ignoring_failure(s.session_sync().refresh_sessions()) &&
              ignoring_failure(s.assets().refresh_port_forward_statuses(std::nullopt)) &&
              s.assets().refresh_brisle_p2p_status(true));
  } catch (...) {
    const auto error = std::current_exception();
    if (is_aborted(error)) throw;
    const std::string text = AppStore::describe(error);
    s.last_error.set(text);
    if (!s.transport().is_connected()) s.connection_status.set(CoreConnectionStatus::failed(text));
    co_return;
  }
  fill_display_addresses();
}

void StoreConnection::fill_display_addresses() {
  auto& s = store_;
  // Daemon sessions that came without a display address get their host's.
  for (const auto& [id, info] : std::map(*s.sessions)) {
    if (info.host_addr || info.host_id == local_terminal::kHostId || is_local_session_id(id)) continue;
    if (auto address = s.assets().formatted_host_address(info.host_id)) {
      s.sessions.modify([&, id = id](auto& map) {
        if (auto it = map.find(id); it != map.end()) it->second.host_addr = *address;
      });
    }
  }
}

void StoreConnection::show_failure(const std::exception_ptr& error) {
  if (is_aborted(error)) return;  // shutdown, not a failure to show
  const std::string text = AppStore::describe(error);
  store_.connection_status.set(CoreConnectionStatus::failed(text));
  store_.last_error.set(text);
}

// ---- the link lost ----

void StoreConnection::on_disconnect_notice() {
  auto& s = store_;
  // A notice that arrives after a new connection was made is about the old one.
  if (s.transport().is_connected()) return;
  const auto kind = s.connection_status->kind;
  const bool starting = kind == CoreConnectionStatus::Kind::Starting || kind == CoreConnectionStatus::Kind::Connecting;
  if (!(bootstrap_.in_flight() && starting)) s.connection_status.set(CoreConnectionStatus::disconnected());
  s.approval_requests().deny_all(kConnectionLost);
  handle_daemon_disconnected();
  // The last failed call (a session's, say) is no reason of this end: not shown as one.
  s.last_error.set(std::nullopt);
  // Cut from the daemon's side, not ended here: if that daemon still runs, this program is not
  // offline but cut off, and goes back to it at once with the key it holds.
  if (!s.uses_embedded_transport() && !ending_daemon_) {
    if (const std::optional<pid_t> from = s.client()->cut_from()) {
      link_cut.set(LinkCut{*from, LinkCut::Stage::Looking});
      s.guard().spawn(reconnect_after_cut(*from), "reconnecting after a cut");
    } else {
      start_offline_watch();
    }
  }
}

asio::awaitable<void> StoreConnection::reconnect_after_cut(pid_t pid) {
  auto& s = store_;
  // The look runs on the background pool and may outlive the store (and its daemon manager) when
  // the window closes meanwhile: it takes the socket's path, not the manager. Named, not a
  // temporary of the co_await expression: GCC 12 destroys such closures twice.
  auto look_at = [socket = s.daemon_manager().gui_socket_path(), pid] {
    return CoreDaemonManager::look_after_cut(socket, pid, kCutSettle);
  };
  const CoreDaemonManager::SocketLook look = co_await on_background(s.background(), std::move(look_at));
  const auto still_this_cut = [&] { return link_cut->has_value() && (*link_cut)->pid == pid; };
  if (!still_this_cut() || s.transport().is_connected()) co_return;
  if (look.ended) {
    note_service_gone(pid);
    for (auto& own : own_daemons_) {
      if (own.pid != pid || own.until_ms) continue;
      // This window's own daemon ended, and not by this window: whatever serves its data folder
      // from now on until it is back writes ids after the last this window saw it write.
      own.until_ms = wall_ms();
    }
  }
  if (ending_daemon_) {
    link_cut.set(std::nullopt);
    co_return;
  }
  LinkCut cut{pid, LinkCut::Stage::Reconnecting};
  cut.ended = look.ended;
  if (look.served_by_it()) {
    log::get("quarrin_app")
        ->warn("the connection to quarrin-core (pid {}) was cut while it still runs; connecting again", pid);
  } else if (look.server) {
    // Another process serves gui.sock now: this window says so and connects to it as Retry does,
    // and the start names what it found.
    cut.stage = LinkCut::Stage::Replaced;
    cut.server = look.server->pid;
    cut.server_path = executable_of(look.server->pid);
    log::get("quarrin_app")
        ->warn(
            "the connection to quarrin-core (pid {}) was cut{}, and process {} serves gui.sock now; connecting to it",
            pid, look.ended ? " and it ended" : "", look.server->pid);
  } else {
    link_cut.set(std::nullopt);  // it ended and nothing serves in its place: offline, as the banner says
    start_offline_watch();
    co_return;
  }
  link_cut.set(cut);
  try {
    co_await bootstrap(AppStore::kSocketWait);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
  }
  if (!s.transport().is_connected() && still_this_cut()) {
    cut.stage = LinkCut::Stage::Failed;
    link_cut.set(cut);
  }
}

void StoreConnection::start_offline_watch() {
  if (store_.uses_embedded_transport() || ending_daemon_) return;
  store_.guard().spawn(watch_socket_while_offline(++offline_watch_), "looking at gui.sock while offline");
}

asio::awaitable<void> StoreConnection::watch_socket_while_offline(std::uint64_t generation) {
  auto& s = store_;
  const auto watching = [&] {
    return generation == offline_watch_ && !ending_daemon_ && !bootstrap_.in_flight() && !link_cut->has_value() &&
           s.connection_status->kind == CoreConnectionStatus::Kind::Disconnected && !s.transport().is_connected();
  };
  for (;;) {
    co_await rt::sleep(kOfflineLook);
    if (!watching()) co_return;
    auto probe = [socket = s.daemon_manager().gui_socket_path()] {
      return CoreDaemonManager::probe_unix_socket(socket.string(), CoreDaemonManager::kProbeTimeout);
    };
    const std::optional<CoreDaemonManager::SocketPeer> server =
        co_await on_background(s.background(), std::move(probe));
    if (!watching()) co_return;
    if (!server) continue;
    log::get("quarrin_app")->warn("process {} serves gui.sock now; connecting to it", server->pid);
    try {
      co_await bootstrap(AppStore::kSocketWait);
    } catch (...) {
      if (is_aborted(std::current_exception())) throw;
    }
    co_return;
  }
}

asio::awaitable<void> StoreConnection::note_other_service(pid_t pid, std::optional<std::string> path) {
  const std::uint64_t started = process_start(pid);
  for (const auto& seen : seen_services_)
    if (seen.pid == pid && seen.started == started && !seen.until_ms) co_return;
  const std::int64_t now = wall_ms();
  Tenure seen{pid, now, std::nullopt, std::move(path), started, std::nullopt, 0};
  // From when it served: its own word on its uptime, when it is the process the socket names; and
  // the newest row when it opened the store, which names the rows it may have written since.
  try {
    const JsonValue status =
        co_await store_.rpc_call_raw(std::string(methods::kCoreStatus), std::nullopt, kEmbeddedPingTimeout);
    const auto uptime = integer_member(status, "uptime_ms");
    if (integer_member(status, "pid") == pid && uptime && *uptime >= 0 && *uptime < now) seen.from_ms = now - *uptime;
    if (const auto at_open = integer_member(status, "audit_at_open"); at_open && *at_open >= 0) {
      seen.first_id = *at_open;
      // A window that met another service before any of its own: rows up to that one's start were
      // written before this window ran.
      if (!first_seen_id_) first_seen_id_ = *at_open;
    }
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
  }
  seen_services_.push_back(std::move(seen));
}

void StoreConnection::note_service_gone(pid_t pid) {
  for (auto& seen : seen_services_)
    if (seen.pid == pid && !seen.until_ms) seen.until_ms = wall_ms();
}

StoreConnection::Tenure* StoreConnection::attached_own() {
  return const_cast<Tenure*>(static_cast<const StoreConnection*>(this)->attached_own());
}

const StoreConnection::Tenure* StoreConnection::attached_own() const {
  if (!attached_ || started_pid_ == 0 || store_.uses_embedded_transport()) return nullptr;
  for (auto it = own_daemons_.rbegin(); it != own_daemons_.rend(); ++it)
    if (it->pid == started_pid_ && !it->until_ms) return &*it;
  return nullptr;
}

void StoreConnection::note_audit_row(std::int64_t id) {
  if (Tenure* own = attached_own()) own->last_id = std::max(own->last_id, id);
}

asio::awaitable<void> StoreConnection::note_own_daemon_opened() {
  Tenure* own = attached_own();
  if (!own || own->first_id) co_return;
  const JsonValue status =
      co_await store_.rpc_call_raw(std::string(methods::kCoreStatus), std::nullopt, kEmbeddedPingTimeout);
  own = attached_own();
  if (!own || own->first_id) co_return;
  // A daemon from before it said so: from the newest row this window hears of from it.
  const std::int64_t at_open =
      std::max<std::int64_t>(integer_member(status, "audit_at_open").value_or(own->last_id), 0);
  own->first_id = at_open;
  own->last_id = std::max(own->last_id, at_open);
  if (!first_seen_id_ || *first_seen_id_ > at_open) first_seen_id_ = at_open;
}

asio::awaitable<void> StoreConnection::hand_back_kept() {
  auto& s = store_;
  if (!attached_own()) co_return;
  // The first daemon of this window: what it holds, from now on this window's record too.
  std::optional<JsonValue> params;
  if (s.store_changes.kept) params = JsonValue{{"kept", store_kept_json(*s.store_changes.kept)}};
  const JsonValue answer =
      co_await s.rpc_call_raw(std::string(s.store_changes.kept ? methods::kStoreCompareKept : methods::kStoreKept),
                              std::move(params), kPingTimeout);
  // What the daemon holds now, the window's record compared with it.
  if (const JsonValue* kept = member(answer, "kept")) {
    if (auto record = read_store_kept(*kept, s.store_changes.kept.value_or(StoreKeptRecord{})))
      s.store_changes.kept = std::move(*record);
  }
}

std::vector<StoreConnection::IdGap> StoreConnection::id_gaps() const {
  std::vector<IdGap> gaps;
  if (!first_seen_id_) return gaps;
  std::vector<const Tenure*> owns;
  for (const auto& own : own_daemons_)
    if (own.first_id) owns.push_back(&own);
  std::sort(owns.begin(), owns.end(), [](const Tenure* a, const Tenure* b) { return *a->first_id < *b->first_id; });
  std::int64_t after = *first_seen_id_;
  std::optional<std::int64_t> since_ms;
  bool open_ended = false;
  for (const Tenure* own : owns) {
    if (*own->first_id > after) gaps.push_back(IdGap{after, *own->first_id, since_ms, own->from_ms});
    after = std::max(after, own->last_id);
    since_ms = own->until_ms;
    // The daemon this window is on now writes every row after the last it told of.
    open_ended = own == attached_own();
  }
  if (!open_ended) gaps.push_back(IdGap{after, std::nullopt, since_ms, std::nullopt});
  return gaps;
}

std::optional<StoreConnection::OtherService> StoreConnection::written_elsewhere(const McpAuditLogItem& row) const {
  for (const IdGap& gap : id_gaps()) {
    if (row.id <= gap.after || (gap.until && row.id > *gap.until)) continue;
    const pid_t pid = row.daemon_pid ? static_cast<pid_t>(*row.daemon_pid) : 0;
    // The service this window saw that gives the same pid, where one does (the pid is the row's word).
    for (const auto& seen : seen_services_)
      if (pid != 0 && seen.pid == pid) return OtherService{seen.pid, seen.path, seen.from_ms, seen.until_ms};
    return OtherService{pid, std::nullopt, gap.from_ms, gap.until_ms};
  }
  return std::nullopt;
}

asio::awaitable<void> StoreConnection::count_other_services() {
  auto& s = store_;
  if (s.uses_embedded_transport()) co_return;
  // Told only once this window is on a daemon of its own: while it is on another, its notice says so.
  const std::optional<pid_t> own = s.daemon_manager().process_identifier();
  if (!own || *own != started_pid_ || s.client()->peer_process() != own || !attached_own()) co_return;
  const std::vector<IdGap> gaps = id_gaps();
  std::vector<OtherService> found;
  for (const auto& seen : seen_services_)
    found.push_back(OtherService{seen.pid, seen.path, seen.from_ms, seen.until_ms});
  const auto entry_of = [&](const OtherService& service) -> OtherService* {
    for (auto& f : found)
      if (f.pid == service.pid) return &f;
    found.push_back(service);
    return &found.back();
  };
  bool more = false;
  std::size_t pages = 0;
  for (const IdGap& gap : gaps) {
    std::uint64_t offset = 0;
    for (;;) {
      if (pages++ == kOtherRowsPages) {
        more = true;
        break;
      }
      // By their place in the log, whatever times their writers gave them.
      JsonValue params = JsonValue::object();
      params["after_id"] = gap.after;
      if (gap.until) params["until_id"] = *gap.until;
      params["limit"] = static_cast<std::uint64_t>(kOtherRowsPage);
      params["offset"] = offset;
      JsonValue answer = co_await s.rpc_call_raw(std::string(methods::kAuditList), std::move(params), kPingTimeout);
      const bool truncated = answer.is_object() && answer.contains("truncated") && answer["truncated"].is_boolean() &&
                             answer["truncated"].get<bool>();
      const std::optional<std::int64_t> next = integer_member(answer, "next_offset");
      const auto rows = read_list<McpAuditLogItem>(StoreAssets::unwrap_list(std::move(answer), {"logs", "items"}));
      for (const auto& row : rows) {
        const std::optional<OtherService> elsewhere = written_elsewhere(row);
        if (!elsewhere) continue;
        OtherService* f = entry_of(*elsewhere);
        ++f->rows;
        if (row.decision == PolicyDecision::UserApproved) ++f->approvals;
      }
      if (truncated && next && *next > static_cast<std::int64_t>(offset)) {
        offset = static_cast<std::uint64_t>(*next);
      } else if (!truncated && rows.size() == kOtherRowsPage) {
        offset += rows.size();
      } else {
        break;
      }
    }
    if (more) break;
  }
  for (auto& f : found) f.more = more;
  std::sort(found.begin(), found.end(),
            [](const OtherService& a, const OtherService& b) { return a.from_ms.value_or(0) < b.from_ms.value_or(0); });
  if (found == dismissed_services_) found.clear();
  if (!found.empty()) {
    for (const auto& f : found) {
      log::get("quarrin_app")
          ->warn(
              "quarrin-core pid {}, not started by this window, served its data folder and wrote {} audit rows ({} "
              "approved)",
              f.pid, f.rows, f.approvals);
    }
  }
  other_services.set(std::move(found));
}

void StoreConnection::dismiss_other_services() {
  if (other_services->empty()) return;
  dismissed_services_ = *other_services;
  other_services.set({});
}

void StoreConnection::handle_daemon_disconnected() {
  auto& s = store_;
  attached_ = false;
  auto& in = s.internals();
  in.applied_state_seq.clear();
  in.pending_early_state_events.clear();
  in.pending_early_event_order.clear();
  in.in_flight_session_syncs.clear();
  in.stopping_port_forward_ids.clear();
  s.port_forward_status_store.clear();

  auto next = *s.sessions;
  bool changed = false;
  for (auto& [id, info] : next) {
    if (info.host_id == local_terminal::kHostId || !(is_daemon_session_id(id) || id == 0x7FFFFFFFu) ||
        info.protocol == HostProtocol::Rdp || info.state == SessionState::Disconnected ||
        info.state == SessionState::Error)
      continue;
    info.state = SessionState::Disconnected;
    info.error_code = std::string(kOfflineCode);
    info.error_message = offline_message();
    changed = true;
  }
  if (changed) s.sessions.set(std::move(next));
  for (std::size_t i = 0; i < s.tabs->size(); ++i) {
    if (!(*s.tabs)[i].mcp_banner) continue;
    s.tabs.modify([i](auto& list) { list[i].mcp_banner.reset(); });
  }
}

// ---- shutdown ----

asio::awaitable<void> StoreConnection::shutdown() {
  auto& s = store_;
  const auto deadline = Clock::now() + kShutdownLimit;
  ending_daemon_ = true;  // for good: nothing connects again
  bootstrap_.cancel();
  s.assets().cancel_brisle_p2p_refresh();
  s.internals().last_brisle_p2p_refresh_at.reset();
  s.approval_requests().deny_all(kShuttingDown);

  const auto rdp_limit = std::chrono::duration_cast<Clock::duration>(kShutdownLimit / 2);
  (void)co_await rt::timeout(rdp_limit, ignoring_failure(s.rdp().close_all_sessions()));
  s.pending_rdp_cert_prompt.set(std::nullopt);
  s.rdp_metrics_store()->clear();
  s.local_pty().close_all();

  if (s.transport().is_connected()) {
    const std::chrono::milliseconds limit = std::clamp(time_left(deadline) - std::chrono::milliseconds(300),
                                                       std::chrono::milliseconds(10), kShutdownCallTimeout);
    co_await ignoring_failure(s.transport().call_void(std::string(methods::kCoreShutdown), std::nullopt, limit));
  }
  // Raises the disconnect notice, which marks the live daemon sessions offline once the main
  // thread is free.
  s.transport().disconnect();
  if (!s.uses_embedded_transport()) {
    // stop_async takes the grace plus one polling step.
    const std::chrono::milliseconds grace = std::clamp(time_left(deadline) - std::chrono::milliseconds(150),
                                                       std::chrono::milliseconds(0), kDaemonStopGrace);
    co_await s.daemon_manager().stop_async(grace);
  }

  s.pty_router()->reset();
  auto& in = s.internals();
  in.closing_session_ids.clear();
  in.stopping_port_forward_ids.clear();
  in.active_connect_attempts.clear();
  in.applied_state_seq.clear();
  in.pending_early_state_events.clear();
  in.pending_early_event_order.clear();
  in.in_flight_session_syncs.clear();
  in.side.clear();
  if (!s.sftp_resolved_paths->empty()) s.sftp_resolved_paths.set({});
  s.port_forward_status_store.clear();
  s.connection_status.set(CoreConnectionStatus::disconnected());
}

}  // namespace quarrin::app
