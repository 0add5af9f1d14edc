// AI approvals: queued, answered once, failing closed.
#include "quarrin/app/oversight/store_ops.hpp"
#include "quarrin/app/records/rpc.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace asio = boost::asio;

namespace {

// How long the store keeps a request: its own limit (at most a day), or, without one, a little
// longer than the daemon waits, so that the entry leaves the list once the daemon gave up.
std::uint64_t wait_seconds(std::uint64_t timeout_sec) {
  if (timeout_sec == 0)
    return static_cast<std::uint64_t>((Approvals::kDaemonDefaultTimeout + Approvals::kTimeoutMargin).count());
  // A limit of the request's own is cut to kMaxWaitSeconds, so a huge number cannot hold an entry
  // open for longer than that.
  return std::min(timeout_sec, Approvals::kMaxWaitSeconds);
}

// The operator's confirmation; its completion only settles a wait, never the store itself.
asio::awaitable<AuthenticationResult> confirm(ConfirmationAuthenticator& authenticator, std::string reason,
                                              std::stop_token stop) {
  // Turns the authenticator's callback into something a coroutine can await. The callback holds
  // only the resumer and touches neither the store nor the request.
  OnceWait<AuthenticationResult> wait;
  authenticator.authenticate_until(std::move(reason), std::move(stop),
                                   [r = wait.resumer()](AuthenticationResult result) { r.resume(std::move(result)); });
  co_return co_await wait.wait();
}

// One approval kind: its request and response records, its list, its waits and its texts.
struct CommandKind {
  using Request = CommandApprovalRequest;
  using Response = CommandApprovalResponse;
  using Pending = PendingCommandApproval;
  static constexpr std::string_view kInvalid = "Invalid approval.request parameters";
  static constexpr std::string_view kTimedOut = "Approval request timed out after ";
  static auto& list(AppStore& s) { return s.pending_command_approvals; }
  static auto& waits(AppStore& s) { return s.internals().command_approvals; }
  // The refusal used for time-outs and deny_all: not approved, no scope, and the last field false
  // because no confirmation took place.
  static Response denial(const std::string& id, std::string reason) {
    return Response{id, false, std::nullopt, std::move(reason), false};
  }
};

// Mirrors CommandKind so that complete and queue work on either kind. A diff response has no
// scope, so its denial has one field less.
struct DiffKind {
  using Request = SftpDiffApprovalRequest;
  using Response = SftpDiffApprovalResponse;
  using Pending = PendingDiffApproval;
  static constexpr std::string_view kInvalid = "Invalid sftp.diff_approval parameters";
  static constexpr std::string_view kTimedOut = "Diff approval request timed out after ";
  static auto& list(AppStore& s) { return s.pending_diff_approvals; }
  static auto& waits(AppStore& s) { return s.internals().diff_approvals; }
  static Response denial(const std::string& id, std::string reason) {
    return Response{id, false, std::move(reason), false};
  }
};

// The single way a request ends, whether by an answer, a time-out or deny_all. Taking the wait
// entry out of the map decides who wins: a later call for the same id finds no node, resumes
// nothing and its response is dropped.
template <class Kind>
void complete(AppStore& store, const std::string& request_id, typename Kind::Response response) {
  auto node = Kind::waits(store).extract(request_id);
  if (!node.empty()) {
    // The timer is stopped so that it does not fire for an id that is already answered, and which
    // a new request may have taken since.
    if (node.mapped().cancel_timeout) node.mapped().cancel_timeout();
    // Ends an operator confirmation still open for this request, through the token the respond
    // methods passed to it.
    node.mapped().confirmation.request_stop();
  }
  Kind::list(store).modify(
      [&](auto& list) { std::erase_if(list, [&](const auto& p) { return p.id() == request_id; }); });
  // The waiter is resumed last, when the request is already gone from both the map and the list.
  if (!node.empty() && node.mapped().resumer) node.mapped().resumer->resume(std::move(response));
}

template <class Kind>
asio::awaitable<RpcResponse> queue(AppStore& store, RpcRequest request) {
  // Missing params and params that fail to parse both leave this empty and get the same
  // InvalidParams answer, so no parse error leaves the coroutine.
  std::optional<typename Kind::Request> parsed;
  if (request.params) {
    try {
      parsed = read<typename Kind::Request>(*request.params);
    } catch (const std::exception&) {
    }
  }
  if (!parsed) co_return error_answer(request, TovanErrorCode::InvalidParams, std::string(Kind::kInvalid));
  const std::string id = parsed->request_id;
  // The first waiter of an id keeps its place; a second request under it is refused.
  if (Kind::waits(store).contains(id))
    co_return error_answer(request, TovanErrorCode::InvalidParams,
                           "An approval request with request_id '" + id + "' is already waiting");

  OnceWait<typename Kind::Response> wait;
  const std::uint64_t requested = parsed->timeout_sec;
  // Nothing suspends between the check of the id above and the two entries made here, so the list
  // and the map gain the request together.
  Kind::list(store).modify([&](auto& list) { list.push_back(typename Kind::Pending{*parsed, WallClock::now()}); });
  auto& entry = Kind::waits(store)[id];
  entry.resumer.emplace(wait.resumer());

  const std::uint64_t seconds = wait_seconds(requested);
  // The number for the time-out text: what the request asked for or, if it set no limit, the
  // seconds the store waits.
  const std::uint64_t named = requested == 0 ? seconds : requested;
  AppStore* s = &store;
  // The lambda captures nothing and takes its values as parameters, because a coroutine's
  // parameters are kept in its frame while a closure's captures would die with the temporary
  // lambda.
  TaskHandle timer = store.guard().spawn(
      [](AppStore* s, std::string id, std::uint64_t seconds, std::uint64_t named) -> asio::awaitable<void> {
        co_await rt::sleep(std::chrono::seconds(seconds));
        complete<Kind>(*s, id, Kind::denial(id, std::string(Kind::kTimedOut) + std::to_string(named) + "s"));
      }(s, id, seconds, named),
      "approval time-out");
  entry.cancel_timeout = [timer] { timer.cancel(); };

  // Suspends until complete resumes it. A refusal or a time-out also arrives as a Response and is
  // sent as an ok result; error answers are for requests that were never queued.
  typename Kind::Response response = co_await wait.wait();
  RpcResponse answer = RpcResponse::ok(request.id, write(response));
  co_return answer;
}

}  // namespace

Approvals::Approvals(AppStore& store) : store_(store) {}

// With a host_env whose wire name is prod, host web1 and command uptime, this reads "Approve PROD
// command on web1: uptime". The command is put in whole.
std::string Approvals::command_prompt_text(const CommandApprovalRequest& request) {
  return "Approve " + text::ascii_upper(wire_name(request.host_env)) + " command on " + request.host_name + ": " +
         request.command;
}

asio::awaitable<RpcResponse> Approvals::handle_command_approval_request(RpcRequest request) {
  co_return co_await queue<CommandKind>(store_, std::move(request));
}

asio::awaitable<RpcResponse> Approvals::handle_sftp_diff_approval_request(RpcRequest request) {
  co_return co_await queue<DiffKind>(store_, std::move(request));
}

void Approvals::complete_command_approval(const std::string& request_id, CommandApprovalResponse response) {
  complete<CommandKind>(store_, request_id, std::move(response));
}

void Approvals::complete_diff_approval(const std::string& request_id, SftpDiffApprovalResponse response) {
  complete<DiffKind>(store_, request_id, std::move(response));
}

void Approvals::deny_all(std::string_view reason) {
  // The ids are copied first because completing a request removes it from the map, which would
  // break a loop running over that map.
  std::vector<std::string> commands, diffs;
  for (const auto& [id, w] : store_.internals().command_approvals) commands.push_back(id);
  for (const auto& [id, w] : store_.internals().diff_approvals) diffs.push_back(id);
  for (const auto& id : commands) complete_command_approval(id, CommandKind::denial(id, std::string(reason)));
  for (const auto& id : diffs) complete_diff_approval(id, DiffKind::denial(id, std::string(reason)));
}

// Answers one queued command. The response starts out as a refusal and becomes an approval only in
// the branches below, so an approval that needs confirmation stays refused unless that
// confirmation is verified.
asio::awaitable<void> Approvals::respond_to_command_approval(std::string request_id, bool approved,
                                                             std::optional<ApprovalScope> scope,
                                                             std::optional<std::string> reason) {
  const auto& list = *store_.pending_command_approvals;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id() == request_id; });
  // The request may have timed out or been answered in the meantime; then there is nobody left to
  // tell.
  if (it == list.end()) co_return;
  // Copied, because the list entry can be removed while the confirmation below is awaited.
  const CommandApprovalRequest request = it->request;
  CommandApprovalResponse response{request_id, false, std::nullopt, reason, false};
  if (approved && !request.requires_confirmation) {
    // An approval without a scope counts for this one time only.
    response = {request_id, true, scope.value_or(ApprovalScope::Once), reason, false};
  } else if (approved) {
    // The wait's token lets a time-out or deny_all close the prompt. If there is no wait entry,
    // this empty token never signals a stop.
    std::stop_token stop;
    if (auto w = store_.internals().command_approvals.find(request_id); w != store_.internals().command_approvals.end())
      stop = w->second.confirmation.get_token();
    AuthenticationResult result = co_await confirm(store_.confirmer(), command_prompt_text(request), stop);
    if (result.verified) {
      response = {request_id, true, scope.value_or(ApprovalScope::Once), reason, true};
    } else {
      std::string text = result.error_message.value_or(std::string(kConfirmationFailed));
      // A failed confirmation is shown to the operator through last_error and also sent back as
      // the reason, in place of the one passed in.
      store_.last_error.set(text);
      response = {request_id, false, std::nullopt, std::move(text), false};
    }
  }
  // If the request ended during the confirmation, complete finds no waiter and this response goes
  // nowhere.
  complete_command_approval(request_id, std::move(response));
}

// Same course as for commands, without a scope. The request is copied here too before the
// confirmation suspends.
asio::awaitable<void> Approvals::respond_to_diff_approval(std::string request_id, bool approved,
                                                          std::optional<std::string> reason) {
  const auto& list = *store_.pending_diff_approvals;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id() == request_id; });
  if (it == list.end()) co_return;
  const SftpDiffApprovalRequest request = it->request;
  // Already final for a refusal and for an approval that needs no confirmation; only the branch
  // below replaces it.
  SftpDiffApprovalResponse response{request_id, approved, reason, false};
  if (approved && request.requires_confirmation) {
    std::stop_token stop;
    if (auto w = store_.internals().diff_approvals.find(request_id); w != store_.internals().diff_approvals.end())
      stop = w->second.confirmation.get_token();
    AuthenticationResult result = co_await confirm(
        store_.confirmer(), "Approve SFTP write to " + request.remote_path + " on " + request.host_name, stop);
    if (result.verified) {
      response = {request_id, true, reason, true};
    } else {
      std::string text = result.error_message.value_or(std::string(kConfirmationFailed));
      store_.last_error.set(text);
      response = {request_id, false, std::move(text), false};
    }
  }
  complete_diff_approval(request_id, std::move(response));
}

}  // namespace quarrin::app
