// The intake of outside launches: ordering, start-up buffers, gates, the Launch Guard queue and
// execution.
#include "quarrin/app/launch/launch_coordinator.hpp"

#include "quarrin/app/launch_input/launch_url_parser.hpp"

#include <algorithm>
#include <variant>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/async/once_wait.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/launch/store_ops.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/launch/parse.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using Error = ExternalLaunchCoordinatorError;

namespace {

constexpr std::string_view kBlockedPrefixEn = "Blocked unsafe external launch: ";
constexpr std::string_view kBlockedPrefixZh = "已阻止不安全的外部启动：";
// The bare stem of the Chinese prefix. description() uses it to spot a message that already says
// it was blocked, even when the words after the stem differ from the full prefix.
constexpr std::string_view kBlockedWordZh = "已阻止";

// Read afresh for each message, so a change of language shows in the next text that is built.
UiLanguage current_language() { return *LanguageStore::shared().language; }

LaunchReply success(std::string text) { return {true, std::move(text)}; }

std::string target_of(const ExternalLaunchRequest& r) { return target_display_string(r); }
std::string label_of(const ExternalLaunchRequest& r) { return protocol_label(r, current_language()); }

// Only ASCII letters are folded: "SFTP" matches "sftp", while other characters must match exactly.
// An empty needle matches any text.
bool contains_nocase(std::string_view haystack, std::string_view needle) {
  return text::ascii_lower(haystack).find(text::ascii_lower(needle)) != std::string::npos;
}

}  // namespace

// One batch of URL and file events on the ordered chain; the next batch waits for it.
struct ExternalLaunchCoordinator::Batch {
  // Set once by finish() and never cleared, so a done() that comes late returns without waiting.
  bool finished = false;
  std::vector<OnceWait<void>::Resumer> waiters;

  // Each caller parks on a OnceWait of its own, whose resumer is kept in waiters, so several
  // coroutines can wait for the same batch.
  asio::awaitable<void> done() {
    if (finished) co_return;
    OnceWait<void> wait;
    waiters.push_back(wait.resumer());
    co_await wait.wait();
  }
  void finish() {
    // The flag goes up before the waiters are woken, so code that calls done() from inside a
    // resume returns at once and does not join a list that nobody will wake again.
    finished = true;
    // The list is emptied before the loop, so the loop walks a list of its own that nothing can
    // change while it resumes the waiters.
    for (const auto& w : std::exchange(waiters, {})) w.resume();
  }
};

// Kinds without a case of their own fall through to the plain message_. The policy kind wraps its
// message; the others named here have a fixed text for each language.
std::string ExternalLaunchCoordinatorError::description(UiLanguage language) const {
  const bool zh = language == UiLanguage::SimplifiedChinese;
  switch (kind_) {
    case Kind::BlockedByPolicy:
      // Keeps the prefix from being doubled. "Blocked local command launch: the command is empty"
      // stays as it is, while a bare risk reason such as "odd port" becomes "Blocked unsafe
      // external launch: odd port".
      if (message_.starts_with("Blocked") || message_.starts_with(kBlockedWordZh)) return message_;
      return std::string(zh ? kBlockedPrefixZh : kBlockedPrefixEn) + message_;
    case Kind::ExternalUrlDisabled:
      return zh ? "已在“堡垒机与外部启动”设置中禁用外部 URL 启动。"
                : "External URL launch is disabled in Bastion & External Launch settings.";
    case Kind::JumpServerDirectDisabled:
      return zh ? "已在“堡垒机与外部启动”设置中禁用 JumpServer jms:// 直接启动。"
                : "JumpServer jms:// direct launch is disabled in Bastion & External Launch settings.";
    case Kind::QueueFull:
      return zh ? "待处理的外部启动请求过多，已丢弃多余的请求。"
                : "Too many pending external launch requests; dropped excess request.";
    case Kind::StoreUnavailable:
      return zh ? "Quarrin 工作区存储尚未就绪。" : "Quarrin workspace store is not ready yet.";
  }
  return message_;
}

ExternalLaunchCoordinator::ExternalLaunchCoordinator(asio::any_io_executor main, rt::Runtime& background,
                                                     std::shared_ptr<ExternalLaunchPolicyStore> policy,
                                                     std::filesystem::path socket_path)
    : background_(background),
      policy_(std::move(policy)),
      socket_path_(std::move(socket_path)),
      guard_(std::move(main)) {
  // Copies the switches that the socket server asks for into snapshot_. The lock is needed because
  // the copy is written here and read through snapshot() from the server's callbacks, without
  // touching the policy store there.
  const auto copy = [this](const ExternalLaunchSettings& s) {
    std::lock_guard lock(snapshot_lock_);
    snapshot_ = {s.enable_command_script_files, s.use_tovan_proxy_by_default, s.hold_local_command_on_exit};
  };
  // The first copy is taken by hand, so snapshot_ holds real settings before the socket server can
  // be started; the observer then follows later changes.
  copy(policy_->settings());
  policy_subscription_ = policy_->observe(copy);
}

ExternalLaunchCoordinator::~ExternalLaunchCoordinator() {
  // The guard closes first. A request that still comes in while the server stops is then dropped
  // instead of run on an object being torn down, and its caller still gets a line.
  guard_.close();
  stop_socket_server();
}

// May be called again with another state or with null. The old subscription goes before the null
// check, so a detached UI state can no longer discard stored RDP launches.
void ExternalLaunchCoordinator::set_ui_state(WorkspaceUIState* ui) {
  ui_ = ui;
  prompt_subscription_.reset();
  if (!ui_) return;
  // A credential prompt that went without an answer takes its request (and secrets) with it.
  prompt_subscription_ = ui_->rdp_password_prompt_target.observe([this](const auto& target) {
    // Stays null when the prompt is closed or shows some other kind of target. In both cases the
    // erase below removes each stored launch.
    const auto* external =
        target ? std::get_if<RdpPasswordPromptTarget::EphemeralExternalLaunch>(&target->value) : nullptr;
    // Keeps only the launch whose id the prompt now names. If A and B are stored and the prompt
    // moves to B, A is dropped; if it closes, both go. An answer must therefore take its request
    // out before the prompt target is cleared.
    std::erase_if(prompted_rdp_launches_,
                  [&](const ExternalLaunchRequest& r) { return !external || external->request_id != r.id; });
  });
}

// Either parser may be empty; a URL or file that needs a missing one is rejected with a toast. A
// batch copies both when it begins to parse, so a change here does not reach a batch already
// parsing.
void ExternalLaunchCoordinator::set_parsers(UrlParser url, FileParser file) {
  url_parser_ = std::move(url);
  file_parser_ = std::move(file);
}

// Returns a copy made under the lock, so the caller holds no reference into data that the policy
// observer may overwrite.
ExternalLaunchCoordinator::PolicySnapshot ExternalLaunchCoordinator::snapshot() const {
  std::lock_guard lock(snapshot_lock_);
  return snapshot_;
}

// The front of the queue is the oldest request still waiting. The result is a copy, so it stays
// valid when the queue changes, and approve_request() and deny_request() find the entry again by
// its id.
std::optional<ExternalLaunchRequest> ExternalLaunchCoordinator::current_request() const {
  if (pending_approval_queue->empty()) return std::nullopt;
  return pending_approval_queue->front();
}

std::string ExternalLaunchCoordinator::describe(const Error& error) const {
  return error.description(current_language());
}

void ExternalLaunchCoordinator::toast(std::string text, std::chrono::milliseconds duration, ToastKind kind) {
  if (ui_) ui_->toast_presenter().show(std::move(text), duration, kind);
}

// Both halves are optional: the hook may be unset and the UI state may be null, as it can be early
// in start-up. Calls may repeat within one launch.
void ExternalLaunchCoordinator::activate_workspace_window() {
  if (activate_application) activate_application();
  if (ui_) ui_->main_window_presenter().handle_application_reopen();
}

// The reply carries the reason in either case; show decides only whether the user sees it too.
// Pass false when the error came from blocked(), which has already raised its toast, or the user
// would be told twice.
LaunchReply ExternalLaunchCoordinator::refuse(const Error& error, bool show) {
  const std::string text = describe(error);
  if (show) {
    activate_workspace_window();
    toast(text, kRefusalToast, ToastKind::Failure);
  }
  return {false, text};
}

// For refusals found while a local command is checked. The toast is shown here, so callers put the
// returned error into their reply without showing it again.
Error ExternalLaunchCoordinator::blocked(std::string message) {
  activate_workspace_window();
  toast(message, kRefusalToast, ToastKind::Failure);
  return Error::blocked_by_policy(std::move(message));
}

// ---- the launch socket -----------------------------------------------------------------------------

void ExternalLaunchCoordinator::start_socket_server() {
  // A second start is a no-op while a server is held. After a failed start the pointer is still
  // null, so a later call tries again.
  if (socket_server_) return;
  // The handler runs on a connection's thread: it hands the request to the main thread and never
  // waits. Whatever way the work ends, the caller gets exactly one line; work the closed guard
  // drops answers that the store is not ready.
  struct Answer {
    Answer() = default;
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    LaunchSocketServer::Reply reply;
    bool sent = false;
    void send(LaunchReply r) {
      // The first send wins. Whatever follows, the destructor's included, finds sent already true
      // and does nothing.
      if (std::exchange(sent, true)) return;
      reply(std::move(r));
    }
    // Runs when the last shared owner lets go. If the request was answered this does nothing; if
    // its work was dropped or ended by an exception, the caller gets this reply instead of
    // silence.
    ~Answer() { send({false, Error::store_unavailable().what()}); }
  };
  auto handler = [this, handle = guard_.handle()](ExternalLaunchRequest request, LaunchSocketServer::Reply reply) {
    auto answer = std::make_shared<Answer>();  // made in place: a copy's end would answer too
    answer->reply = std::move(reply);
    // The guard's handle is captured by value, so the handler can post without first reading a
    // member of the coordinator from the connection's thread. The coordinator itself is used only
    // inside the posted work.
    handle.post([this, handle, answer, request = std::move(request)]() mutable {
      // The coroutine lambda has no captures and gets its data as parameters. Parameters are kept
      // in the coroutine's frame, while captures would die with the temporary lambda at its first
      // suspension. The spawned lambdas further down follow the same rule.
      handle.start(
          [](ExternalLaunchCoordinator* self, std::shared_ptr<Answer> answer,
             ExternalLaunchRequest request) -> asio::awaitable<void> {
            answer->send(co_await self->receive_socket_request(std::move(request)));
          }(this, answer, std::move(request)),
          "launch socket request");
    });
  };
  // The two switches are passed as callbacks, not values, so a request is read under the settings
  // of its own moment. They go through snapshot() because of its lock.
  auto server = std::make_unique<LaunchSocketServer>(
      socket_path_, [this] { return snapshot().allow_command_scripts; },
      [this] { return snapshot().default_use_tovan_proxy; }, std::move(handler));
  try {
    server->start();
    // Kept only once start() has returned. If it throws, the local pointer destroys the server,
    // the toast tells the user, and the rest of the coordinator works on without a socket.
    socket_server_ = std::move(server);
  } catch (const std::exception& e) {
    toast(TL("Launch socket unavailable: ", "启动套接字不可用：") + e.what(), kNoticeToast, ToastKind::Failure);
  }
}

void ExternalLaunchCoordinator::stop_socket_server() {
  if (!socket_server_) return;
  socket_server_->stop();
  socket_server_.reset();
}

bool ExternalLaunchCoordinator::socket_server_running() const { return socket_server_ && socket_server_->is_running(); }

// Gives the caller its answer: queued, refused, launching or awaiting confirmation. The policy
// check of a local command is awaited first, so its verdict is part of the reply; the launch
// itself is not awaited.
asio::awaitable<LaunchReply> ExternalLaunchCoordinator::receive_socket_request(ExternalLaunchRequest request) {
  activate_workspace_window();
  if (!bootstrapped_) {
    // This limit counts buffered requests only; URLs that arrive early have a buffer and a limit
    // of their own. The refusal goes to the caller without a toast.
    if (pre_bootstrap_requests_.size() >= kMaxStartupItems) co_return refuse(Error::queue_full(), false);
    // The text is built before the push, since the request is moved away by it.
    std::string text =
        "Queued " + label_of(request) + " launch (" + target_of(request) + ") until Quarrin finishes starting.";
    pre_bootstrap_requests_.push_back(std::move(request));
    co_return success(std::move(text));
  }
  // The cheap check comes first, so a request refused by a switch never costs a call to the policy
  // engine.
  if (auto error = validate_policy_gate(request, false)) co_return refuse(*error, true);
  Evaluated evaluated = co_await evaluate_local_command_policy_if_needed(std::move(request));
  // No toast from here: the error was made by blocked(), which showed it.
  if (evaluated.error) co_return refuse(*evaluated.error, false);
  ExternalLaunchRequest r = std::move(*evaluated.request);
  if (may_run_unconfirmed(r)) {
    // Checked before the optimistic reply below, so a caller is not told "Launching" when there is
    // no store to open the session in.
    if (!store_) co_return refuse(Error::store_unavailable(), true);
    activate_workspace_window();
    std::string text = "Launching " + label_of(r) + ": " + target_of(r);
    // The caller hears back now; a later failure of the launch shows only as a toast.
    guard_.spawn(
        [](ExternalLaunchCoordinator* self, ExternalLaunchRequest r) -> asio::awaitable<void> {
          (void)co_await self->dispatch(std::move(r), false);
        }(this, std::move(r)),
        "external launch");
    co_return success(std::move(text));
  }
  std::string target = target_of(r);
  // enqueue_for_approval() shows the full-queue toast itself, so only the reply is made here. The
  // target text was taken beforehand because the request is moved into the queue.
  if (!enqueue_for_approval(std::move(r))) co_return LaunchReply{false, describe(Error::queue_full())};
  co_return success("Awaiting Launch Guard confirmation in Quarrin (" + target + ").");
}

// ---- scripting ------------------------------------------------------------------------------------------

LaunchReply ExternalLaunchCoordinator::receive_script_request(ExternalLaunchRequest request) {
  activate_workspace_window();
  if (!bootstrapped_) {
    if (pre_bootstrap_requests_.size() >= kMaxStartupItems) return LaunchReply{false, describe(Error::queue_full())};
    std::string text = "Queued " + label_of(request) + " request (" + target_of(request) + ").";
    pre_bootstrap_requests_.push_back(std::move(request));
    return success(std::move(text));
  }
  if (auto error = validate_policy_gate(request, false)) return refuse(*error, true);
  // The policy verdict needs a call that has to be awaited, so the script hears only that the
  // command is being inspected. process_parsed_request() then refuses or queues it; a local
  // command is never run unconfirmed.
  if (std::holds_alternative<LocalCommandLaunchSpec>(request.payload)) {
    std::string text = "Inspecting local command in Quarrin Launch Guard (" + target_of(request) + ").";
    guard_.spawn(
        [](ExternalLaunchCoordinator* self, ExternalLaunchRequest r) -> asio::awaitable<void> {
          (void)co_await self->process_parsed_request(std::move(r), false);
        }(this, std::move(request)),
        "scripted local command");
    return success(std::move(text));
  }
  if (may_run_unconfirmed(request)) {
    std::string text = "Launching " + label_of(request) + " -> " + target_of(request);
    guard_.spawn(
        [](ExternalLaunchCoordinator* self, ExternalLaunchRequest r) -> asio::awaitable<void> {
          if (auto* pending = std::get_if<JumpServerPendingPayload>(&r.payload)) {
            // A copy, because pending points into r and r is moved in the same call.
            JumpServerPendingPayload payload = *pending;
            (void)co_await self->resolve_and_validate_jump_server_target(std::move(r), std::move(payload));
          } else {
            (void)co_await self->execute_final_request_now(std::move(r), false);
          }
        }(this, std::move(request)),
        "scripted launch");
    return success(std::move(text));
  }
  std::string target = target_of(request);
  if (!enqueue_for_approval(std::move(request))) return LaunchReply{false, describe(Error::queue_full())};
  return success("Awaiting Launch Guard confirmation in Quarrin (" + target + ").");
}

// The reply covers the switch, the parsing and the hand-over, so a malformed URL comes back to the
// script as the parser's own message.
LaunchReply ExternalLaunchCoordinator::receive_script_url(std::string_view url) {
  const ExternalLaunchSettings settings = policy_->settings();
  // The switch has to be tested here. The request gets the DBusScript origin, while
  // validate_policy_gate() applies this switch only to the UrlScheme origin.
  if (!settings.enable_external_url_launch) return LaunchReply{false, describe(Error::external_url_disabled())};
  ExternalLaunchRequest request;
  try {
    request =
        ExternalLaunchParser::parse_url(url, ExternalLaunchOrigin::DBusScript, settings.use_tovan_proxy_by_default);
  } catch (const ExternalLaunchError& e) {
    return LaunchReply{false, e.what()};
  }
  return receive_script_request(std::move(request));
}

// ---- opened URLs and files --------------------------------------------------------------------------

void ExternalLaunchCoordinator::handle_incoming_urls(std::vector<IncomingUrl> urls) {
  if (urls.empty()) return;
  activate_workspace_window();
  if (bootstrapped_) {
    schedule_ordered_url_processing(std::move(urls));
    return;
  }
  for (auto& url : urls) {
    // Once the buffer is full the newest items are the ones dropped. They are counted, so
    // mark_bootstrapped() can report them in one toast instead of one for each.
    if (pre_bootstrap_urls_.size() >= kMaxStartupItems) {
      ++dropped_cold_start_items_;
    } else {
      pre_bootstrap_urls_.push_back(std::move(url));
    }
  }
}

void ExternalLaunchCoordinator::schedule_ordered_url_processing(std::vector<IncomingUrl> urls) {
  // One copy of the settings serves the whole call, and a batch takes it along. The gate reads the
  // live settings again when each request is processed.
  const ExternalLaunchSettings settings = policy_->settings();
  const bool has_file = std::any_of(urls.begin(), urls.end(), [](const IncomingUrl& u) { return u.is_file; });
  // A call with a file, or one that comes while a batch is still running, takes the ordered path.
  // If a script file is still being read and a plain URL arrives, the URL becomes a batch of its
  // own and waits its turn.
  if (!has_file && !last_url_ingestion_) {
    // Plain URLs with no batch running: parsed here at once, each processed by a task of its own.
    for (const auto& url : urls) {
      if (!settings.enable_external_url_launch) {
        activate_workspace_window();
        toast(describe(Error::external_url_disabled()), kRefusalToast, ToastKind::Failure);
        // A refused or unparsable URL affects only itself; the loop goes on with the rest.
        continue;
      }
      try {
        if (!url_parser_) throw ExternalLaunchError::unsupported_scheme(url.text.substr(0, url.text.find(':')));
        ExternalLaunchRequest request = url_parser_(url.text, settings.use_tovan_proxy_by_default);
        guard_.spawn(
            [](ExternalLaunchCoordinator* self, ExternalLaunchRequest r) -> asio::awaitable<void> {
              (void)co_await self->process_parsed_request(std::move(r), true);
            }(this, std::move(request)),
            "external URL launch");
      } catch (const std::exception& e) {
        activate_workspace_window();
        toast(std::string("External launch rejected: ") + e.what(), kRefusalToast, ToastKind::Failure);
      }
    }
    return;
  }
  // Read before last_url_ingestion_ is overwritten. Each batch holds just the one before it, and
  // that link gives the order: C waits for B, which waited for A.
  auto predecessor = last_url_ingestion_;
  auto batch = std::make_shared<Batch>();
  last_url_ingestion_ = batch;  // before the batch can start: it runs on this thread
  guard_.spawn(run_batch(std::move(predecessor), batch, std::move(urls), settings), "ordered URL batch");
}

asio::awaitable<void> ExternalLaunchCoordinator::run_batch(std::shared_ptr<Batch> predecessor,
                                                           std::shared_ptr<Batch> batch, std::vector<IncomingUrl> urls,
                                                           ExternalLaunchSettings settings) {
  // Waits until the earlier batch has processed its requests, not merely parsed them, so nothing
  // of this batch is even read before that.
  if (predecessor) co_await predecessor->done();
  using Parsed = std::variant<ExternalLaunchRequest, std::string>;
  // Made here and not in the lambda, since describe() belongs to the main thread's side and the
  // lambda runs on a background thread.
  const std::string disabled = describe(Error::external_url_disabled());
  // Files are read and parsed away from the main thread, in the batch's order.
  // (A named function object: GCC 12 destroys a non-trivial temporary in a co_await expression twice.)
  auto parse = [urls = std::move(urls), settings, disabled, url_parser = url_parser_, file_parser = file_parser_] {
    std::vector<Parsed> out;
    // Puts out one entry for each item, a request or the text of a refusal, so failures are shown
    // in their place among the launches. An exception becomes such a text and does not stop the
    // items after it.
    for (const auto& url : urls) {
      try {
        // Files are not subject to the external URL switch; the script switch goes to the file
        // parser instead, and the gate tests it again later.
        if (url.is_file) {
          if (!file_parser)
            throw ExternalLaunchError::unsupported_file_type(std::filesystem::path(url.text).extension().string());
          out.emplace_back(
              file_parser(url.text, settings.enable_command_script_files, settings.use_tovan_proxy_by_default));
        } else if (!settings.enable_external_url_launch) {
          out.emplace_back(disabled);
        } else {
          if (!url_parser) throw ExternalLaunchError::unsupported_scheme(url.text.substr(0, url.text.find(':')));
          out.emplace_back(url_parser(url.text, settings.use_tovan_proxy_by_default));
        }
      } catch (const std::exception& e) {
        out.emplace_back(std::string("External launch rejected: ") + e.what());
      }
    }
    return out;
  };
  std::vector<Parsed> results = co_await on_background(background_, std::move(parse));
  // One at a time: a request is launched, refused or queued for approval before the next is looked
  // at. An entry in the Launch Guard does not hold up the batch, as only the queueing is awaited.
  for (auto& result : results) {
    if (auto* request = std::get_if<ExternalLaunchRequest>(&result)) {
      (void)co_await process_parsed_request(std::move(*request), true);
    } else {
      activate_workspace_window();
      toast(std::get<std::string>(result), kRefusalToast, ToastKind::Failure);
    }
  }
  batch->finish();
  // Cleared only if no newer batch has taken the place. Clearing it regardless would cut the
  // chain, and the next event could overtake a batch that is still waiting.
  if (last_url_ingestion_ == batch) last_url_ingestion_.reset();
}

// Ends the buffering and replays what was held back. Only the first call has an effect.
void ExternalLaunchCoordinator::mark_bootstrapped() {
  if (bootstrapped_) return;
  // Set before the buffers are emptied, so whatever arrives from now on takes the normal path and
  // not a buffer that has already been replayed.
  bootstrapped_ = true;
  auto urls = std::exchange(pre_bootstrap_urls_, {});
  auto requests = std::exchange(pre_bootstrap_requests_, {});
  const auto dropped = std::exchange(dropped_cold_start_items_, 0);
  if (dropped > 0) {
    toast("Dropped " + std::to_string(dropped) + " excess startup launch item(s) (limit " +
              std::to_string(kMaxStartupItems) + ").",
          kNoticeToast, ToastKind::Failure);
  }
  // URLs and files go first because this call may set last_url_ingestion_, which the buffered
  // requests below then wait for.
  if (!urls.empty()) schedule_ordered_url_processing(std::move(urls));
  if (!requests.empty()) {
    guard_.spawn(
        [](ExternalLaunchCoordinator* self, std::shared_ptr<Batch> predecessor,
           std::vector<ExternalLaunchRequest> requests) -> asio::awaitable<void> {
          // Null when the buffered URLs held no file and no batch was running. Those URLs then run
          // as separate tasks, and the requests do not wait for them.
          if (predecessor) co_await predecessor->done();
          for (auto& r : requests) (void)co_await self->process_parsed_request(std::move(r), true);
        }(this, last_url_ingestion_, std::move(requests)),
        "start-up launch requests");
  }
}

// ---- the gates --------------------------------------------------------------------------------------

std::optional<Error> ExternalLaunchCoordinator::validate_policy_gate(const ExternalLaunchRequest& r,
                                                                     bool check_external_url_toggle) const {
  const ExternalLaunchSettings& s = policy_->settings();
  // The first risk reason explains the refusal, with the raw summary as fallback when the request
  // carries none.
  if (r.risk == ExternalLaunchRisk::Blocked) {
    return Error::blocked_by_policy(r.risk_reasons.empty() ? r.raw_summary : r.risk_reasons.front());
  }
  // Covers both stages of a JumpServer launch: the pending link by its payload, and the resolved
  // target, whose payload is an ordinary one, by is_jump_server_origin.
  if ((std::holds_alternative<JumpServerPendingPayload>(r.payload) || r.is_jump_server_origin) &&
      !s.enable_jump_server_direct)
    return Error::jump_server_direct_disabled();
  // Opened files leave the gate in this branch, so the external URL switch never applies to them.
  if (r.origin == ExternalLaunchOrigin::DocumentFile) {
    if (std::holds_alternative<LocalCommandLaunchSpec>(r.payload) && !s.enable_command_script_files) {
      return Error::blocked_by_policy(
          "Blocked .command script file launch: .command shell scripts are disabled in Bastion & External Launch "
          "settings.");
    }
    return std::nullopt;
  }
  // Callers pass false when the request did not come straight from an opened URL or was tested
  // before. A request already waiting is thus not refused by this switch at execution.
  if (check_external_url_toggle && r.origin == ExternalLaunchOrigin::UrlScheme && !s.enable_external_url_launch) {
    return Error::external_url_disabled();
  }
  return std::nullopt;
}

// Returns either the request, perhaps with more risk reasons, or an error, never both. Payloads
// other than local commands pass through untouched. With no verdict to be had, the command is
// refused and not waved through.
asio::awaitable<ExternalLaunchCoordinator::Evaluated>
ExternalLaunchCoordinator::evaluate_local_command_policy_if_needed(ExternalLaunchRequest request) {
  // Points into request, so request must not be moved before the last use of local.
  const auto* local = std::get_if<LocalCommandLaunchSpec>(&request.payload);
  if (!local) co_return Evaluated{std::move(request), std::nullopt};
  if (!store_)
    co_return Evaluated{std::nullopt,
                        blocked("Blocked local command launch: workspace store unavailable (fail-closed)")};
  // An offline core gets one chance to come up, bounded by kBootstrapSocketWait. The status is
  // then read again, since it decides and not the way the wait ended.
  if (!store_->connection_status->is_connected()) {
    try {
      co_await store_->connection().bootstrap(kBootstrapSocketWait);
    } catch (const std::exception&) {
      // Its failure is what the status tells.
    }
    if (!store_->connection_status->is_connected()) {
      co_return Evaluated{std::nullopt,
                          blocked("Blocked local command launch: Quarrin Core policy engine offline (fail-closed)")};
    }
  }
  // Trimmed so that a command of nothing but blanks counts as empty and is refused here, without a
  // call to the engine.
  const std::string command(text::trim(canonical_display_command(local->executable, local->arguments)));
  if (command.empty()) {
    co_return Evaluated{std::nullopt, blocked("Blocked local command launch: the command is empty")};
  }
  JsonValue params = JsonValue::object();
  // The engine gets the joined command text as well as the program and its arguments, so it can
  // see where one argument ends and the next begins.
  params["command"] = command;
  params["program"] = local->executable;
  params["arguments"] = local->arguments;
  PolicyEvaluationResult verdict;
  bool answered = false;
  try {
    const JsonValue result = co_await store_->rpc_call_raw("policy.evaluate_launch", std::move(params), kPolicyTimeout);
    verdict = read<PolicyEvaluationResult>(result);
    answered = true;
  } catch (const std::exception&) {
  }
  if (!answered) {
    co_return Evaluated{std::nullopt, blocked("Blocked local command launch: policy evaluation failed (fail-closed)")};
  }
  const std::string reason(text::trim(verdict.reason));
  // What the command's ssh options do on this machine, each named for the person who confirms it.
  for (std::string& note : launch::describe_local_code_options(local->executable, local->arguments)) {
    // A local command is evaluated before it is queued and again when it runs. Without this test
    // the second round would list each note twice.
    if (std::find(request.risk_reasons.begin(), request.risk_reasons.end(), note) == request.risk_reasons.end())
      request.risk_reasons.push_back(std::move(note));
  }
  // L3 ends the launch, and no confirmation can override it. At other levels the engine's reason
  // is added to the risk reasons for the person who confirms.
  if (verdict.risk_level == RiskLevel::L3) {
    co_return Evaluated{std::nullopt, blocked("Blocked by security policy (L3): " +
                                              (reason.empty() ? "Destructive shell command" : reason))};
  }
  if (!reason.empty() &&
      std::find(request.risk_reasons.begin(), request.risk_reasons.end(), reason) == request.risk_reasons.end())
    request.risk_reasons.push_back(reason);
  co_return Evaluated{std::move(request), std::nullopt};
}

// Trust in a host covers low-risk launches to it and nothing else: high risk is ruled out first,
// and a local command has no trusted form, whatever the policy store holds.
bool ExternalLaunchCoordinator::can_auto_execute_trusted(const ExternalLaunchRequest& r) const {
  if (r.risk == ExternalLaunchRisk::High || r.risk == ExternalLaunchRisk::Blocked) return false;
  if (std::holds_alternative<LocalCommandLaunchSpec>(r.payload)) return false;
  return policy_->is_trusted(r);
}

// Takes the request by reference because it may add a risk reason. Call it before the request is
// queued, so that the Launch Guard can show why a trusted target still asks.
bool ExternalLaunchCoordinator::may_run_unconfirmed(ExternalLaunchRequest& r) {
  if (!can_auto_execute_trusted(r)) return false;
  // A missing store does not count as a reason to ask. Callers find that out themselves, at the
  // latest in execute_final_request_now().
  if (!store_ || !policy_->settings().auto_match_saved_hosts) return true;
  // Unconfirmed, a launch never opens a saved host open to AI agents: it would open unsaved beside
  // it, without the host's credentials. Confirmed in the Launch Guard, it opens the saved host.
  const auto host = store_->external_launch().saved_host_matched_only_when_confirmed(r);
  if (!host) return true;
  std::string reason = "Matches saved host '" + host->name + "', which AI agents may use (MCP): opened once confirmed";
  if (std::find(r.risk_reasons.begin(), r.risk_reasons.end(), reason) == r.risk_reasons.end())
    r.risk_reasons.push_back(std::move(reason));
  return false;
}

// True means that the request is in the queue, false that it was dropped. The user has been told
// of a drop by then, so callers add no toast.
bool ExternalLaunchCoordinator::enqueue_for_approval(ExternalLaunchRequest request) {
  const auto& queue = *pending_approval_queue;
  // The same id arriving twice keeps its one entry and counts as queued; the copy just received is
  // discarded. This comes before the size test, so a repeat succeeds even when the queue is full.
  if (std::any_of(queue.begin(), queue.end(), [&](const ExternalLaunchRequest& q) { return q.id == request.id; })) {
    activate_workspace_window();
    return true;
  }
  if (queue.size() >= kMaxPendingApprovals) {
    activate_workspace_window();
    toast(describe(Error::queue_full()), kRefusalToast, ToastKind::Failure);
    return false;
  }
  if (ui_) {
    // The Launch Guard sheet comes up over the main window: the sheets it would sit behind go.
    for (Published<bool>* flag :
         {&ui_->is_external_launch_settings_presented, &ui_->is_brisle_settings_presented,
          &ui_->is_mcp_settings_presented, &ui_->is_sync_settings_presented, &ui_->is_audit_log_presented}) {
      // Only flags that are set get written, so closed sheets send no needless change.
      if (**flag) flag->set(false);
    }
  }
  pending_approval_queue.modify([&](auto& q) { q.push_back(std::move(request)); });
  activate_workspace_window();
  return true;
}

// The common way for a parsed request: gate, policy verdict, then launch or queue. Opened URLs,
// buffered requests, scripted local commands and resolved JumpServer targets come through here.
// The reply is complete only when an unconfirmed launch has ended its opening step.
asio::awaitable<LaunchReply> ExternalLaunchCoordinator::process_parsed_request(ExternalLaunchRequest request,
                                                                               bool check_external_url_toggle) {
  if (auto error = validate_policy_gate(request, check_external_url_toggle)) co_return refuse(*error, true);
  Evaluated evaluated = co_await evaluate_local_command_policy_if_needed(std::move(request));
  // The toast was shown by blocked(), so refuse() is not used here.
  if (evaluated.error) co_return LaunchReply{false, describe(*evaluated.error)};
  ExternalLaunchRequest r = std::move(*evaluated.request);
  if (may_run_unconfirmed(r)) {
    activate_workspace_window();
    co_return co_await dispatch(std::move(r), false);
  }
  std::string target = target_of(r);
  if (!enqueue_for_approval(std::move(r))) co_return LaunchReply{false, describe(Error::queue_full())};
  co_return success("Awaiting Launch Guard confirmation in Quarrin (" + target + ").");
}

asio::awaitable<LaunchReply> ExternalLaunchCoordinator::dispatch(ExternalLaunchRequest request, bool approved_by_user) {
  // The user's approval is not passed on for a pending JumpServer link. It was given for the link,
  // whose real target is not known yet; once resolved, the target goes through
  // process_parsed_request() and may be queued for a confirmation of its own.
  if (auto* pending = std::get_if<JumpServerPendingPayload>(&request.payload)) {
    JumpServerPendingPayload payload = *pending;
    co_return co_await resolve_and_validate_jump_server_target(std::move(request), std::move(payload));
  }
  co_return co_await execute_final_request_now(std::move(request), approved_by_user);
}

// ---- the Launch Guard's answers ---------------------------------------------------------------------

void ExternalLaunchCoordinator::approve_request(const Uuid& id, bool always_trust_domain) {
  const auto& queue = *pending_approval_queue;
  const auto it = std::find_if(queue.begin(), queue.end(), [&](const ExternalLaunchRequest& r) { return r.id == id; });
  if (it == queue.end()) return;
  // Copied out before the erase, since it refers into the queue that the next statement changes.
  ExternalLaunchRequest request = *it;
  pending_approval_queue.modify([&](auto& q) {
    q.erase(std::find_if(q.begin(), q.end(), [&](const ExternalLaunchRequest& r) { return r.id == id; }));
  });
  // Only payloads that name a remote target can teach the policy a trusted host. Local commands,
  // pending JumpServer links and EphemeralCode cannot.
  const bool trustable_payload =
      std::holds_alternative<EphemeralSshLaunchSpec>(request.payload) ||
      std::holds_alternative<EphemeralRdpLaunchSpec>(request.payload) ||
      (std::holds_alternative<EphemeralBrisleLaunchSpec>(request.payload) &&
       std::get<EphemeralBrisleLaunchSpec>(request.payload).target_kind != BrisleTargetKind::EphemeralCode);
  // A request that fails one of these tests is still launched; only the lasting trust is left out.
  // With the box ticked, a High request opens this once and asks again next time.
  if (always_trust_domain && (request.risk == ExternalLaunchRisk::Low || request.risk == ExternalLaunchRisk::Medium) &&
      request.target_host_for_trust && !text::is_blank(*request.target_host_for_trust) && trustable_payload) {
    (void)policy_->add_trusted_domain(text::trim(*request.target_host_for_trust));
  }
  activate_workspace_window();
  // The launch runs in a task of its own, so the sheet's handler returns at once. The gates are
  // applied again in there, and approval does not skip them.
  guard_.spawn(
      [](ExternalLaunchCoordinator* self, ExternalLaunchRequest r) -> asio::awaitable<void> {
        (void)co_await self->dispatch(std::move(r), true);
      }(this, std::move(request)),
      "approved external launch");
}

void ExternalLaunchCoordinator::deny_request(const Uuid& id) {
  const auto& queue = *pending_approval_queue;
  const auto it = std::find_if(queue.begin(), queue.end(), [&](const ExternalLaunchRequest& r) { return r.id == id; });
  if (it == queue.end()) return;
  // Taken before the erase, because the iterator refers to the entry about to go.
  const std::string label = label_of(*it), target = target_of(*it);
  pending_approval_queue.modify([&](auto& q) {
    q.erase(std::find_if(q.begin(), q.end(), [&](const ExternalLaunchRequest& r) { return r.id == id; }));
  });
  toast(TL("Blocked ", "已阻止 ") + label + TL(" launch (", " 启动（") + target + TL(")", "）"), kNoticeToast,
        ToastKind::Notice);
}

void ExternalLaunchCoordinator::deny_all_pending_requests() {
  if (pending_approval_queue->empty()) return;
  // Counted before the queue is cleared, for the toast. One message stands for the whole queue
  // instead of one for each request.
  const std::size_t n = pending_approval_queue->size();
  pending_approval_queue.set({});
  toast(TL("Blocked " + std::to_string(n) + " pending external launch request(s)",
           "已阻止 " + std::to_string(n) + " 个待处理的外部启动请求"),
        kNoticeToast, ToastKind::Notice);
}

// ---- running a request --------------------------------------------------------------------------------

bool ExternalLaunchCoordinator::report_opened(const SessionInfo& opened, const std::string& label,
                                              const std::string& target) {
  // The session's own state says what happened: an open that failed shows its failure card and
  // is no success; one that is still connecting claims nothing yet.
  switch (opened.state) {
    case SessionState::Error:
    case SessionState::Disconnected:
      toast(TL("Launch failed (", "启动失败（") + label + TL("): ", "）：") +
                opened.error_message.value_or(TL("the session could not be opened", "无法打开会话")),
            kRefusalToast, ToastKind::Failure);
      return false;
    case SessionState::Connecting:
    case SessionState::Reconnecting:
      toast(TL("Connecting ", "正在连接 ") + label + ": " + target + "\u2026", kNoticeToast, ToastKind::Notice);
      return true;
    case SessionState::Connected: break;
  }
  toast(TL("Opened ", "已打开 ") + label + ": " + target, kNoticeToast, ToastKind::Success);
  return true;
}

void ExternalLaunchCoordinator::watch_local_command(const SessionInfo& opened, std::string target) {
  if (!store_) return;
  // What closed by the user meanwhile is told no more.
  std::erase_if(running_local_commands_,
                [&](const WatchedCommand& w) { return !store_->sessions->contains(w.session_id); });
  // One subscription serves all watched commands. It is made with the first command and kept, as a
  // second one would handle each exit twice.
  if (!local_exit_subscription_.active()) {
    local_exit_subscription_ = store_->opening().local_command_exited.connect(
        [this](std::uint32_t id, const std::string& uuid, std::optional<int> status) {
          on_local_command_exited(id, uuid, status);
        });
  }
  running_local_commands_.push_back({opened.session_id, opened.session_uuid, std::move(target)});
}

void ExternalLaunchCoordinator::on_local_command_exited(std::uint32_t id, const std::string& uuid,
                                                        std::optional<int> status) {
  // Number and UUID must both match, so an exit from another session that merely carries the same
  // number is ignored.
  const auto it = std::find_if(running_local_commands_.begin(), running_local_commands_.end(),
                               [&](const WatchedCommand& w) { return w.session_id == id && w.session_uuid == uuid; });
  if (it == running_local_commands_.end()) return;
  const std::string target = std::move(it->target);
  running_local_commands_.erase(it);
  // An empty status does not equal 0. So 0 stays silent, 255 is shown as "exit code 255", and a
  // missing status is reported as "unknown".
  if (status == 0) return;
  const std::string code = status ? std::to_string(*status) : TL("unknown", "未知");
  toast(TL("Local command failed (exit code ", "本地命令失败（退出码 ") + code + TL("): ", "）：") + target,
        kRefusalToast, ToastKind::Failure);
}

// The last step before a session is opened, and for RDP the place where missing credentials are
// asked for. It checks store, switches and policy anew, since a request may have waited long in
// the queue.
asio::awaitable<LaunchReply> ExternalLaunchCoordinator::execute_final_request_now(ExternalLaunchRequest request,
                                                                                  bool approved_by_user) {
  if (!store_) co_return refuse(Error::store_unavailable(), true);
  // A switch turned off while the request waited takes effect here.
  if (auto error = validate_policy_gate(request, false)) co_return refuse(*error, true);
  if (std::holds_alternative<LocalCommandLaunchSpec>(request.payload)) {
    // The verdict from intake may be outdated, so the engine is asked again even for an approved
    // command. An L3 answer now still stops it.
    Evaluated evaluated = co_await evaluate_local_command_policy_if_needed(std::move(request));
    if (evaluated.error) co_return LaunchReply{false, describe(*evaluated.error)};
    request = std::move(*evaluated.request);
  }
  // A copy rather than a reference, so the prompt decision and the launch below use the same
  // values.
  const ExternalLaunchSettings settings = policy_->settings();
  auto& execution = store_->external_launch();
  if (const auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&request.payload); rdp && ui_) {
    const RdpConfig& c = rdp->rdp_config;
    // Asks only when nothing else can log in. An empty password counts as missing, and
    // RdpSecurityMode::Rdp, a gateway token, a non-empty pcb or a matching saved host with
    // credentials each make the prompt needless. Without a UI state there is nobody to ask, and
    // the launch goes ahead.
    const bool needs_credentials =
        (!rdp->password || rdp->password->empty()) && c.security_mode != RdpSecurityMode::Rdp &&
        (!c.gateway_access_token || c.gateway_access_token->empty()) && (!c.pcb || c.pcb->empty()) &&
        !(settings.auto_match_saved_hosts && execution.has_matching_saved_rdp_host_with_credentials(*rdp));
    if (needs_credentials) {
      activate_workspace_window();
      std::string text = "Awaiting Windows RDP credentials for " + target_of(request);
      // Copied because the request is moved into the list before the id is needed for the prompt.
      const Uuid id = request.id;
      std::erase_if(prompted_rdp_launches_, [&](const ExternalLaunchRequest& r) { return r.id == id; });
      // Stored before the prompt target is set, so whoever reacts to the target finds the request
      // by its id. Setting the target also makes the observer drop launches of earlier prompts.
      prompted_rdp_launches_.push_back(std::move(request));
      ui_->rdp_password_prompt_target.set(
          RdpPasswordPromptTarget{RdpPasswordPromptTarget::EphemeralExternalLaunch{id, approved_by_user}});
      // A success for the caller although nothing is open yet. The launch goes on in
      // complete_password_prompted_rdp_launch() and reports by toast only.
      co_return success(std::move(text));
    }
  }
  // Both texts and the payload kind are read now, because the request is moved into the launch
  // below.
  const std::string label = label_of(request), target = target_of(request);
  const bool is_local_command = std::holds_alternative<LocalCommandLaunchSpec>(request.payload);
  activate_workspace_window();
  SessionInfo opened;
  try {
    opened = co_await execution.execute_external_launch(std::move(request), settings.auto_match_saved_hosts, true,
                                                        approved_by_user, settings.hold_local_command_on_exit);
  } catch (...) {
    const std::string why = AppStore::describe(std::current_exception());
    activate_workspace_window();
    toast(TL("Launch failed (", "启动失败（") + label + TL("): ", "）：") + why, kRefusalToast, ToastKind::Failure);
    co_return LaunchReply{false, why};
  }
  // An SFTP launch opens a session like others do, so its file panel is made visible here, in the
  // first tab that holds the new session.
  if (contains_nocase(label, "sftp")) {
    store_->tabs.modify_if_changed([&](std::vector<TerminalTab>& tabs) {
      for (auto& tab : tabs) {
        const auto ids = tab.all_session_ids();
        if (std::find(ids.begin(), ids.end(), opened.session_id) == ids.end()) continue;
        tab.sftp_panel.is_visible = true;
        break;
      }
    });
  }
  if (is_local_command) {
    // Running is no success yet: a program that fails (ssh that cannot connect) says so when it
    // ends.
    toast(TL("Started ", "已启动 ") + label + ": " + target, kNoticeToast, ToastKind::Notice);
    watch_local_command(opened, target);
  } else if (!report_opened(opened, label, target)) {
    co_return LaunchReply{false, opened.error_message.value_or("the session could not be opened")};
  }
  co_return success("Opened session #" + std::to_string(opened.session_id) + " (" + target + ")");
}

// Looks without taking: the prompt can show the request's details while the stored launch stays in
// place for the answer.
std::optional<ExternalLaunchRequest> ExternalLaunchCoordinator::prompted_rdp_launch(const Uuid& request_id) const {
  for (const auto& r : prompted_rdp_launches_)
    if (r.id == request_id) return r;
  return std::nullopt;
}

// Moves the request out, so it can be used once. The caller then owns it, and clearing the prompt
// can no longer discard it.
std::optional<ExternalLaunchRequest> ExternalLaunchCoordinator::take_prompted_rdp_launch(const Uuid& request_id) {
  const auto it = std::find_if(prompted_rdp_launches_.begin(), prompted_rdp_launches_.end(),
                               [&](const ExternalLaunchRequest& r) { return r.id == request_id; });
  if (it == prompted_rdp_launches_.end()) return std::nullopt;
  ExternalLaunchRequest request = std::move(*it);
  prompted_rdp_launches_.erase(it);
  return request;
}

asio::awaitable<void> ExternalLaunchCoordinator::complete_password_prompted_rdp_launch(
    const Uuid& request_id, bool approved_by_user, std::string username, std::string domain, SecretString password) {
  // Nothing is found if the prompt was dismissed or replaced meanwhile; the answer is then dropped
  // without a message.
  auto request = take_prompted_rdp_launch(request_id);
  if (!request) co_return;
  co_await complete_password_prompted_rdp_launch(std::move(*request), approved_by_user, std::move(username),
                                                 std::move(domain), std::move(password));
}

// For a caller that has already taken the request. It puts in the typed credentials and opens the
// session directly, without going back to the credential test that raised the prompt.
asio::awaitable<void> ExternalLaunchCoordinator::complete_password_prompted_rdp_launch(ExternalLaunchRequest request,
                                                                                       bool approved_by_user,
                                                                                       std::string username,
                                                                                       std::string domain,
                                                                                       SecretString password) {
  if (!store_) {
    refuse(Error::store_unavailable(), true);
    co_return;
  }
  auto* rdp = std::get_if<EphemeralRdpLaunchSpec>(&request.payload);
  if (!rdp) co_return;
  rdp->username = std::string(text::trim(username));
  const std::string trimmed_domain(text::trim(domain));
  // A blank domain becomes nullopt rather than an empty string: " CORP " gives "CORP", and "  "
  // gives no domain at all.
  rdp->domain = trimmed_domain.empty() ? std::nullopt : std::optional<std::string>(trimmed_domain);
  rdp->password = std::move(password);
  // The domain is held in the spec and in its RDP configuration, and both must agree.
  rdp->rdp_config.domain = rdp->domain;
  const ExternalLaunchSettings settings = policy_->settings();
  const std::string label = label_of(request), target = target_of(request);
  activate_workspace_window();
  try {
    const SessionInfo opened = co_await store_->external_launch().execute_external_launch(
        std::move(request), settings.auto_match_saved_hosts, true, approved_by_user,
        settings.hold_local_command_on_exit);
    (void)report_opened(opened, label, target);
  } catch (...) {
    activate_workspace_window();
    toast(
        TL("Launch failed (", "启动失败（") + label + TL("): ", "）：") + AppStore::describe(std::current_exception()),
        kRefusalToast, ToastKind::Failure);
  }
}

// Exchanges the link's token for a real connection target and sends that target through the gates
// like a new request. The original serves only to hand over its caller, risk and some of its
// reasons.
asio::awaitable<LaunchReply> ExternalLaunchCoordinator::resolve_and_validate_jump_server_target(
    ExternalLaunchRequest original, JumpServerPendingPayload payload) {
  activate_workspace_window();
  // The toast carries the prefix that tells the user what failed, while the reply gives the caller
  // the bare description.
  const auto fail = [this](const std::string& description) {
    const std::string message = "JumpServer resolution failed: " + description;
    activate_workspace_window();
    toast(message, kRefusalToast, ToastKind::Failure);
    return LaunchReply{false, description};
  };
  if (!jump_server_resolver_) co_return fail("JumpServer links are not available in this version of Quarrin");
  ExternalLaunchRequest resolved;
  try {
    resolved = co_await jump_server_resolver_(payload.endpoint, payload.token, payload.protocol_hint,
                                              policy_->settings().use_tovan_proxy_by_default);
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
  // A second pending link would be resolved again by dispatch(), and an endpoint that kept
  // returning them would never let the chain end.
  if (std::holds_alternative<JumpServerPendingPayload>(resolved.payload)) {
    co_return fail(ExternalLaunchError::jump_server_resolve_failed(
                       "JumpServer endpoint returned nested pending token instead of connection target")
                       .what());
  }
  resolved.origin = ExternalLaunchOrigin::UrlScheme;
  // A caller named by the resolver is kept; the original's name and process id fill only what is
  // empty.
  if (!resolved.caller_name) resolved.caller_name = original.caller_name;
  if (!resolved.caller_pid) resolved.caller_pid = original.caller_pid;
  raise_risk(resolved.risk, original.risk);
  for (const auto& reason : original.risk_reasons) {
    // Of the link's reasons only those that mention "http", in any case, are carried over, and
    // none twice. The others described the link and not the target.
    if (contains_nocase(reason, "http") &&
        std::find(resolved.risk_reasons.begin(), resolved.risk_reasons.end(), reason) == resolved.risk_reasons.end())
      resolved.risk_reasons.push_back(reason);
  }
  // The URL switch is left out because the origin was just set to UrlScheme. With true, turning
  // off external URLs would refuse JumpServer targets too, although they have a switch of their
  // own.
  co_return co_await process_parsed_request(std::move(resolved), false);
}

}  // namespace quarrin::app
