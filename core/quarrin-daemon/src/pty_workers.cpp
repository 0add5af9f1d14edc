#include "quarrin/daemon/pty_workers.hpp"

#include "quarrin/base/log.hpp"
#include "quarrin/runtime/time.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

namespace {

std::size_t input_size(const PtyFrameAction& action) {
  const auto* bytes = std::get_if<protocol::Bytes>(&action);
  return bytes ? bytes->size() : 0;
}

rt::awaitable<void> run_pty_worker(rt::mpsc::Receiver<PtyFrameAction> queue, std::shared_ptr<SessionEngine> sessions,
                                   std::chrono::milliseconds idle, std::optional<rt::JoinHandle<void>> predecessor,
                                   std::uint32_t session_id, std::shared_ptr<std::atomic<std::size_t>> pending,
                                   std::shared_ptr<std::atomic<std::size_t>> bytes) {
  std::size_t size = 0;  // of the action being carried out
  auto done = [&pending, &bytes, &size] {
    if (bytes) bytes->fetch_sub(size, std::memory_order_acq_rel);
    if (pending) pending->fetch_sub(1, std::memory_order_acq_rel);
  };
  if (predecessor && predecessor->valid()) {
    try {
      (void)co_await predecessor->join();
    } catch (const std::exception&) {
      // Its outcome does not matter; only that it has ended.
    }
    predecessor.reset();
  }
  for (;;) {
    rt::RecvResult<PtyFrameAction> next = co_await queue.recv_timeout(idle);
    if (next.is_empty()) {
      // Idle: refuse further actions, then carry out what is still queued.
      queue.close();
      for (;;) {
        auto r = queue.try_recv();
        if (!r.has_value()) break;
        size = input_size(r.value());
        (void)co_await execute_pty_action(sessions, session_id, std::move(r).value());
        done();
      }
      detail::server_log()->trace("per-session PTY worker idle timeout; exiting after drain session_id={}", session_id);
      co_return;
    }
    if (next.is_closed()) co_return;  // every sender gone and the queue drained
    size = input_size(next.value());
    const bool stop = co_await execute_pty_action(sessions, session_id, std::move(next).value());
    done();
    if (stop) {
      // The next action for this session starts a fresh worker. What was queued already is carried
      // out here, each its own attempt as a fresh worker would make it: an action taken into the
      // queue is never dropped unseen (a session that comes back gets it).
      queue.close();
      for (;;) {
        auto r = queue.try_recv();
        if (!r.has_value()) break;
        size = input_size(r.value());
        (void)co_await execute_pty_action(sessions, session_id, std::move(r).value());
        done();
      }
      co_return;
    }
  }
}

void replace_worker(PtyWorkerTable& table, const rt::any_executor& ex, const std::shared_ptr<SessionEngine>& sessions,
                    std::uint32_t session_id, std::chrono::milliseconds idle) {
  std::optional<rt::JoinHandle<void>> predecessor;
  // One count for the old worker and its successor: input waits until both have nothing left.
  auto pending = std::make_shared<std::atomic<std::size_t>>(0);
  auto bytes = std::make_shared<std::atomic<std::size_t>>(0);
  if (auto it = table.find(session_id); it != table.end()) {
    if (!it->second.worker.is_finished()) predecessor.emplace(std::move(it->second.worker));
    if (it->second.pending) pending = it->second.pending;
    if (it->second.bytes) bytes = it->second.bytes;
    table.erase(it);  // drops the old queue's sending side: the old worker drains and ends
  }
  auto [tx, rx] = rt::mpsc::channel<PtyFrameAction>(kPtyWorkerQueue);
  auto handle = spawn_pty_worker(ex, std::move(rx), sessions, idle, std::move(predecessor), session_id, pending, bytes);
  table.insert_or_assign(session_id,
                         PtyWorkerEntry{std::move(tx), std::move(handle), std::move(pending), std::move(bytes)});
}

}  // namespace

rt::awaitable<bool> execute_pty_action(std::shared_ptr<SessionEngine> sessions, std::uint32_t session_id,
                                       PtyFrameAction action) {
  std::optional<SessionActionError> error;
  if (auto* bytes = std::get_if<protocol::Bytes>(&action)) {
    // Keystrokes are handed over without waiting for the session's hop thread to send them:
    // their order is kept there. Only input queued behind a shut window waits here.
    PtyInputHandOff handed = sessions->try_send_pty_input_bytes(session_id, bytes->view());
    error = std::move(handed.error);
    if (!handed.taken && !error) error = co_await sessions->send_pty_input_bytes(session_id, std::move(*bytes));
  } else {
    const PtyResize size = std::get<PtyResize>(action);
    error = co_await sessions->resize_pty(session_id, size.cols, size.rows);
  }
  if (!error) co_return false;
  detail::server_log()->debug("per-session PTY action failed session_id={} error={}", session_id, error->text);
  co_return error->kind == SessionActionError::Kind::NotFound || error->kind == SessionActionError::Kind::Disconnected;
}

rt::JoinHandle<void> spawn_pty_worker(const rt::any_executor& ex, rt::mpsc::Receiver<PtyFrameAction> queue,
                                      std::shared_ptr<SessionEngine> sessions, std::chrono::milliseconds idle,
                                      std::optional<rt::JoinHandle<void>> predecessor, std::uint32_t session_id,
                                      std::shared_ptr<std::atomic<std::size_t>> pending,
                                      std::shared_ptr<std::atomic<std::size_t>> bytes) {
  return rt::spawn(ex, run_pty_worker(std::move(queue), std::move(sessions), idle, std::move(predecessor), session_id,
                                      std::move(pending), std::move(bytes)));
}

PtyBacklog pty_backlog(const PtyWorkerTable& table, std::uint32_t session_id) {
  auto it = table.find(session_id);
  if (it == table.end() || it->second.worker.is_finished()) return {};
  PtyBacklog b;
  if (it->second.pending) b.actions = it->second.pending->load(std::memory_order_acquire);
  if (it->second.bytes) b.bytes = it->second.bytes->load(std::memory_order_acquire);
  return b;
}

namespace {

// Input for a session whose worker holds nothing back: given to the session in this very call when
// it takes it without waiting. False when the input must go through the worker.
bool hand_over_directly(const PtyWorkerTable& table, const std::shared_ptr<SessionEngine>& sessions,
                        std::uint32_t session_id, std::string_view bytes) {
  if (auto it = table.find(session_id);
      it != table.end() && it->second.pending && it->second.pending->load(std::memory_order_acquire) != 0)
    return false;
  PtyInputHandOff handed = sessions->try_send_pty_input_bytes(session_id, bytes);
  if (handed.error) {
    // Gone or disconnected: the same outcome a worker would have met, and nobody to tell.
    detail::server_log()->debug("per-session PTY action failed session_id={} error={}", session_id, handed.error->text);
    return true;
  }
  return handed.taken;
}

// Offers the action to the session's worker, starting or replacing it as needed.
void queue_pty_action(PtyWorkerTable& table, const rt::any_executor& ex, const std::shared_ptr<SessionEngine>& sessions,
                      std::uint32_t session_id, PtyFrameAction action, std::chrono::milliseconds idle) {
  auto it = table.find(session_id);
  const bool usable = it != table.end() && it->second.queue.valid() && !it->second.queue.is_closed() &&
                      !it->second.worker.is_finished();
  if (!usable) {
    // Finished workers of other sessions leave the table too.
    for (auto f = table.begin(); f != table.end();) {
      f = (f->first != session_id && f->second.worker.is_finished()) ? table.erase(f) : std::next(f);
    }
    replace_worker(table, ex, sessions, session_id, idle);
    it = table.find(session_id);
  }
  PtyFrameAction retry = action;  // shares the payload; used only when the queue closed meanwhile
  // Counted before the offer, so the worker can never count it done first.
  auto offer = [](PtyWorkerEntry& entry, PtyFrameAction a) {
    const std::size_t size = input_size(a);
    entry.pending->fetch_add(1, std::memory_order_acq_rel);
    entry.bytes->fetch_add(size, std::memory_order_acq_rel);
    const rt::mpsc::SendResult r = entry.queue.try_send(std::move(a));
    if (r != rt::mpsc::SendResult::Ok) {
      entry.bytes->fetch_sub(size, std::memory_order_acq_rel);
      entry.pending->fetch_sub(1, std::memory_order_acq_rel);
    }
    return r;
  };
  switch (offer(it->second, std::move(action))) {
    case rt::mpsc::SendResult::Ok: return;
    case rt::mpsc::SendResult::Full:
      detail::server_log()->debug("dropping PTY input/resize action due to full per-session worker session_id={}",
                                  session_id);
      return;
    default: break;
  }
  // The worker ended between the check and the offer: start a fresh one.
  replace_worker(table, ex, sessions, session_id, idle);
  auto result = offer(table.find(session_id)->second, std::move(retry));
  if (result != rt::mpsc::SendResult::Ok) {
    detail::server_log()->debug(
        "dropping PTY input/resize action on freshly respawned per-session worker session_id={} error={}", session_id,
        result == rt::mpsc::SendResult::Full ? "full" : "closed");
  }
}

}  // namespace

void dispatch_pty_action(PtyWorkerTable& table, const rt::any_executor& ex,
                         const std::shared_ptr<SessionEngine>& sessions, std::uint32_t session_id,
                         PtyFrameAction action, std::chrono::milliseconds idle) {
  if (const auto* bytes = std::get_if<protocol::Bytes>(&action);
      bytes && hand_over_directly(table, sessions, session_id, bytes->view()))
    return;
  queue_pty_action(table, ex, sessions, session_id, std::move(action), idle);
}

void dispatch_pty_input(PtyWorkerTable& table, const rt::any_executor& ex,
                        const std::shared_ptr<SessionEngine>& sessions, std::uint32_t session_id,
                        std::string_view bytes, std::chrono::milliseconds idle) {
  if (hand_over_directly(table, sessions, session_id, bytes)) return;
  // Only input that must wait is copied out of the caller's buffer.
  queue_pty_action(table, ex, sessions, session_id, protocol::Bytes::copy_from(bytes), idle);
}

}  // namespace quarrin::daemon
