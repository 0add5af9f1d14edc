// Reverse requests: the daemon asks an application client and waits for its answer, passing over
// a client that leaves the request unread, and giving a person's time when the client asks one.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>

#include "quarrin/base/uuid.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/runtime/time.hpp"
#include "gui_hub_internal.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

using protocol::FrameType;
using protocol::RpcResponse;

namespace {

std::string id_text(const protocol::RpcId& id) {
  std::string out;
  id.write(out);
  return out;
}

}  // namespace

namespace detail {

void wipe_response(RpcResponse& response) noexcept {
  if (response.result) json::wipe(*response.result);
  if (response.error) {
    secure_wipe(response.error->message);
    if (response.error->data) json::wipe(*response.error->data);
  }
}

}  // namespace detail

// ---- ReverseRpcError ----------------------------------------------------------------------

std::string ReverseRpcError::to_string() const {
  switch (kind) {
    case Kind::NoClient: return "no GUI client is currently attached to gui.sock";
    case Kind::Disconnected: return "GUI client disconnected while waiting for reverse RPC response";
    case Kind::TimedOut: return "reverse RPC '" + method + "' timed out after " + std::to_string(limit_ms) + "ms";
    case Kind::PayloadTooLarge:
      return "reverse RPC '" + method + "' payload (" + std::to_string(payload_bytes) +
             " bytes) exceeds frame limit (" + std::to_string(max_bytes) + " bytes)";
    case Kind::Serialization: return "failed serializing reverse RPC payload: " + detail;
  }
  return {};
}

// ---- reverse requests ---------------------------------------------------------------------

class GuiHub::PendingGuard {
 public:
  PendingGuard(GuiHub* hub, std::string id) : hub_(hub), id_(std::move(id)) {}
  ~PendingGuard() {
    std::optional<PendingReverseRpc> dropped;
    std::lock_guard lock(hub_->pending_mu_);
    auto it = hub_->pending_.find(id_);
    if (it != hub_->pending_.end()) {
      dropped.emplace(std::move(it->second));
      hub_->pending_.erase(it);
    }
  }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  GuiHub* hub_;
  std::string id_;
};

std::size_t GuiHub::pending_reverse_count() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

namespace detail {

// Whether the client has taken everything sent to it so far: nothing waits in its control queue
// and nothing lies unread in its socket.
bool caught_up(ClientSink& sink) {
  if (sink.direct->control_queued.load(std::memory_order_relaxed) > 0) return false;
  std::lock_guard lock(sink.direct->mu);
  if (!sink.direct->unsent.empty()) return false;
  if (sink.direct->fd < 0) return true;
  int unread = 0;
  if (::ioctl(sink.direct->fd, SIOCOUTQ, &unread) != 0) return true;
  return unread == 0;
}

}  // namespace detail

rt::awaitable<std::optional<RpcResponse>> GuiHub::deliver_and_wait(
    std::vector<std::shared_ptr<detail::ClientSink>> candidates, Frame frame, const std::string& id,
    const std::string& method, rt::oneshot::Receiver<RpcResponse>* answer, bool* expired) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::shared_ptr<detail::ClientSink> sink = std::move(candidates[i]);
    const bool last = i + 1 == candidates.size();
    {
      std::lock_guard pending(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) {
        it->second.client_id = sink->id;
        it->second.asked.push_back(sink->id);
      }
    }
    detail::gui_hub_log()->info("sending reverse request method={} id={} client_id={}", method, id, sink->id);
    rt::mpsc::SendResult queued = rt::mpsc::SendResult::Closed;
    if (last) {
      if (co_await sink->control.send(frame)) queued = rt::mpsc::SendResult::Ok;
    } else {
      queued = co_await sink->control.send_timeout(frame, kReverseReadCheck);
    }
    if (queued == rt::mpsc::SendResult::Closed) {
      detail::gui_hub_log()->info("reverse request could not be queued: client gone method={} id={} client_id={}",
                                  method, id, sink->id);
      if (last) co_return std::nullopt;
      continue;
    }
    if (queued == rt::mpsc::SendResult::Timeout) {
      sink->suspect = true;
      detail::gui_hub_log()->warn(
          "GUI client's queue stays full; asking the next most recent client method={} id={} client_id={}", method, id,
          sink->id);
      continue;
    }
    sink->queued(FrameType::RpcReq);
    sink->wake->notify_one();
    if (last) break;
    // A client that reads what it is sent gets the whole time to answer; one that leaves the
    // request unread is passed over for the next most recent.
    const auto check_until = rt::Clock::now() + kReverseReadCheck;
    bool reading = false;
    for (;;) {
      auto got = co_await rt::timeout(std::chrono::milliseconds(20), answer->recv());
      if (got) co_return std::move(*got);
      if (detail::caught_up(*sink)) {
        reading = true;
        break;
      }
      if (rt::Clock::now() >= check_until) break;
    }
    if (reading) break;
    sink->suspect = true;
    detail::gui_hub_log()->warn(
        "GUI client leaves a reverse request unread; asking the next most recent client method={} id={} "
        "client_id={}",
        method, id, sink->id);
  }
  candidates.clear();  // the clients' queues may close while we wait for the answer
  // Until the time in force, which the client's word that it asks the person moves on.
  for (;;) {
    std::optional<rt::Clock::time_point> until;
    {
      std::lock_guard pending(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) until = it->second.answer_by;
    }
    if (!until) co_return co_await answer->recv();  // answered or dropped: the channel says which
    const auto now = rt::Clock::now();
    if (now >= *until) {
      *expired = true;
      co_return std::nullopt;
    }
    auto got = co_await rt::timeout(*until - now, answer->recv());
    if (got) co_return std::move(*got);
  }
}

bool GuiHub::person_asked(std::string_view id, std::uint64_t from_client) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(std::string(id));
  if (it == pending_.end()) return false;
  PendingReverseRpc& entry = it->second;
  if (std::find(entry.asked.begin(), entry.asked.end(), from_client) == entry.asked.end()) {
    detail::gui_hub_log()->warn(
        "person-asked notice refused: the request was not sent to this client id={} client_id={}", id, from_client);
    return false;
  }
  if (entry.person_limit.count() <= 0 || entry.person_asks >= kPersonAsks) return false;
  ++entry.person_asks;
  entry.person->store(true);
  entry.answer_by = std::max(entry.answer_by, rt::Clock::now() + entry.person_limit);
  detail::gui_hub_log()->info("reverse request waits for the person id={} client_id={} limit_ms={}", id, from_client,
                              entry.person_limit.count());
  return true;
}

rt::awaitable<ReverseRpcResult> GuiHub::send_reverse_rpc(std::string method, json::Value params,
                                                         std::chrono::milliseconds limit, Audience audience,
                                                         std::chrono::milliseconds person_limit,
                                                         bool* person_was_asked_out) {
  std::string id = "core-" + uuid_v4();
  std::string text;
  try {
    protocol::RpcRequest request{"2.0", protocol::RpcId(id), method, std::move(params)};
    protocol::write_request(request, text);
  } catch (const std::exception& e) {
    co_return ReverseRpcError{ReverseRpcError::Kind::Serialization, method, 0, 0, 0, e.what(), false};
  }
  if (text.size() > protocol::MAX_FRAME_PAYLOAD) {
    co_return ReverseRpcError{
        ReverseRpcError::Kind::PayloadTooLarge, method, 0, text.size(), protocol::MAX_FRAME_PAYLOAD, {}, false};
  }
  Frame frame = Frame::make(FrameType::RpcReq, 0, protocol::Bytes::from_string(std::move(text)));

  auto [answer_tx, answer_rx] = rt::oneshot::channel<RpcResponse>();
  auto person = std::make_shared<std::atomic<bool>>(false);
  // The most recently connected application first; last those that left a request unread, let
  // one expire without ever answering, or have a full queue. Newest first within each. A client
  // merely busy reading what was just sent keeps its place: ranking by the bytes in flight at
  // this instant sent requests to an older client while the newest was healthy.
  std::vector<std::shared_ptr<detail::ClientSink>> candidates;
  {
    std::shared_lock registry(registry_mu_);
    // The application's clients alone when one is attached, when only it may answer, or on a
    // daemon where not every client may act: a secret or a host key asked for there goes to the
    // window that holds the key or to nobody, never to a program that connected in its absence.
    const bool application_attached =
        std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.second->application.load(); });
    const bool only_application =
        audience == Audience::ApplicationOnly || application_attached || acting() != Acting::EveryClient;
    if (clients_.empty() || (only_application && !application_attached)) {
      if (!clients_.empty()) {
        detail::gui_hub_log()->info("reverse request not sent: no GUI client is the application method={} id={}",
                                    method, id);
      }
      co_return ReverseRpcError{ReverseRpcError::Kind::NoClient, method, 0, 0, 0, {}, false};
    }
    std::array<std::vector<std::shared_ptr<detail::ClientSink>>, 2> tiers;
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      detail::ClientSink& sink = *it->second;
      if (only_application && !sink.application) continue;
      bool stuck =
          sink.suspect ||
          (sink.reads && (sink.reads->stalled_for(kReverseReadQuiet) || sink.reads->backlog() >= kReverseBacklog)) ||
          sink.direct->control_queued.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(kControlQueue);
      if (!stuck) {
        std::lock_guard lane(sink.lane_mu);
        stuck = sink.lane_busy;
      }
      tiers[stuck ? 1 : 0].push_back(it->second);
    }
    // Said once per request, so the log tells why an older client was asked before a newer one.
    if (!tiers[1].empty()) {
      detail::gui_hub_log()->info(
          "GUI clients that leave what they are sent unread are asked last method={} id={} count={} "
          "first_client_id={}",
          method, id, tiers[1].size(), tiers[1].front()->id);
    }
    for (auto& tier : tiers) candidates.insert(candidates.end(), tier.begin(), tier.end());
    std::lock_guard pending(pending_mu_);
    PendingReverseRpc entry{
        candidates.front()->id, std::move(answer_tx), {}, rt::Clock::now() + limit, person_limit, 0, person};
    pending_.emplace(id, std::move(entry));
  }
  PendingGuard guard(this, id);

  // The whole wait, a person's included, has a bound; within it the time in force (answer_by)
  // ends the wait.
  const auto bound = limit + (person_limit.count() > 0 ? kPersonAsks * person_limit : std::chrono::milliseconds(0));
  bool expired = false;
  auto waiting = deliver_and_wait(std::move(candidates), std::move(frame), id, method, &answer_rx, &expired);
  auto waited = co_await rt::timeout(bound, std::move(waiting));
  const bool person_was_asked = person->load();
  if (person_was_asked_out) *person_was_asked_out = person_was_asked;
  if (!waited || expired) {
    std::uint64_t asked = 0;
    {
      std::lock_guard pending(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end()) asked = it->second.client_id;
    }
    // A client that has never answered one is not asked first again until it does.
    {
      std::shared_lock registry(registry_mu_);
      auto it = clients_.find(asked);
      if (it != clients_.end() && !it->second->answered) it->second->suspect = true;
    }
    const auto in_force = person_was_asked ? person_limit : limit;
    detail::gui_hub_log()->warn("reverse request timed out method={} id={} client_id={} limit_ms={} person={}", method,
                                id, asked, in_force.count(), person_was_asked);
    co_return ReverseRpcError{ReverseRpcError::Kind::TimedOut,
                              method,
                              static_cast<std::uint64_t>(in_force.count()),
                              0,
                              0,
                              {},
                              person_was_asked};
  }
  if (!*waited) {
    detail::gui_hub_log()->info("reverse request failed: client disconnected method={} id={}", method, id);
    co_return ReverseRpcError{ReverseRpcError::Kind::Disconnected, method, 0, 0, 0, {}, person_was_asked};
  }
  co_return std::move(**waited);
}

void GuiHub::complete_reverse_rpc(RpcResponse response, std::uint64_t from_client) {
  // An answer counts only from a client the request went to: another client that learned the
  // id (or guessed it) answers nothing.
  if (response.id && !response.id->is_number()) {
    bool asked = false, known = false;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(response.id->string());
      if (it != pending_.end()) {
        known = true;
        asked = std::find(it->second.asked.begin(), it->second.asked.end(), from_client) != it->second.asked.end();
      }
    }
    if (known && !asked) {
      detail::gui_hub_log()->warn(
          "reverse answer refused: it comes from a client the request was not sent to id={} client_id={}",
          response.id->string(), from_client);
      detail::wipe_response(response);
      return;
    }
  }
  if (from_client != 0) {
    std::shared_lock registry(registry_mu_);
    auto it = clients_.find(from_client);
    if (it != clients_.end()) {
      it->second->answered = true;
      it->second->suspect = false;
    }
  }
  if (response.id && !response.id->is_number()) {
    detail::gui_hub_log()->info("reverse request answered id={} client_id={}", response.id->string(), from_client);
  }
  complete_reverse_rpc(std::move(response));
}

void GuiHub::complete_reverse_rpc(RpcResponse response) {
  if (!response.id) {
    detail::gui_hub_log()->warn("received reverse RpcResponse without id; ignoring");
    detail::wipe_response(response);
    return;
  }
  std::optional<PendingReverseRpc> entry;
  if (!response.id->is_number()) {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(response.id->string());
    if (it != pending_.end()) {
      entry.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  if (!entry) {
    detail::gui_hub_log()->debug("received reverse RpcResponse for unknown or expired request id id={}",
                                 id_text(*response.id));
    detail::wipe_response(response);
    return;
  }
  // A waiter that has gone already drops the answer with its slot (the receiver wipes nothing,
  // so keep our copy out of its way).
  if (entry->answer.is_closed()) {
    detail::wipe_response(response);
    return;
  }
  entry->answer.send(std::move(response));
}

}  // namespace quarrin::daemon
