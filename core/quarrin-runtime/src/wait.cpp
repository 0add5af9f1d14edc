#include "quarrin/runtime/detail/wait.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <vector>

namespace quarrin::rt::detail {

namespace asio = boost::asio;

// Every pending wait whose waiter runs in an execution context, so that destroying the context
// destroys the waiting coroutines (and whatever they own) instead of leaking them in a cycle
// primitive -> op -> handler -> coroutine frame -> primitive. Ops share ownership of the registry,
// so an op that dies late (after the context's services were deleted) still finds it. Striped by
// op address: every wait passes through here twice, from every worker.
class WaitRegistry {
 public:
  bool add(WaitOp* op) {
    Stripe& s = stripe(op);
    std::lock_guard<std::mutex> lock(s.mu);
    if (closed_.load(std::memory_order_relaxed)) return false;
    op->svc_prev_ = nullptr;
    op->svc_next_ = s.head;
    if (s.head) s.head->svc_prev_ = op;
    s.head = op;
    op->in_service_ = true;
    return true;
  }

  void remove(WaitOp* op) noexcept {
    Stripe& s = stripe(op);
    std::lock_guard<std::mutex> lock(s.mu);
    if (!op->in_service_) return;
    if (op->svc_prev_)
      op->svc_prev_->svc_next_ = op->svc_next_;
    else
      s.head = op->svc_next_;
    if (op->svc_next_) op->svc_next_->svc_prev_ = op->svc_prev_;
    op->svc_prev_ = op->svc_next_ = nullptr;
    op->in_service_ = false;
  }

  // Refuses further waits and hands out every pending one.
  std::vector<WaitOpPtr> close() {
    std::vector<WaitOpPtr> ops;
    for (Stripe& s : stripes_) {
      std::lock_guard<std::mutex> lock(s.mu);
      closed_.store(true, std::memory_order_relaxed);
      for (WaitOp* op = s.head; op;) {
        WaitOp* next = op->svc_next_;
        // An op in this list is alive: whoever drops its last reference removes it first.
        if (auto p = op->weak_from_this().lock()) ops.push_back(std::move(p));
        op->in_service_ = false;
        op->svc_prev_ = op->svc_next_ = nullptr;
        op = next;
      }
      s.head = nullptr;
    }
    return ops;
  }

  bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Stripe {
    std::mutex mu;
    WaitOp* head = nullptr;
  };
  Stripe& stripe(const WaitOp* op) noexcept {
    return stripes_[(reinterpret_cast<std::uintptr_t>(op) >> 6) % stripes_.size()];
  }

  std::array<Stripe, 16> stripes_;
  // Set under every stripe's mutex in turn; add() reads it under its stripe's mutex.
  std::atomic<bool> closed_{false};
};

class WaitService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<WaitRegistry>()) {}

  const std::shared_ptr<WaitRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override {
    for (auto& op : registry_->close()) op->abandon();
  }

  std::shared_ptr<WaitRegistry> registry_;
};

asio::execution_context::id WaitService::id;

namespace {

// use_service() takes the context's service-registry lock; remember the last answer per thread. A
// context destroyed since has closed its registry, so a stale entry is noticed and looked up anew
// (also when a new context happens to reuse the old one's address).
std::shared_ptr<WaitRegistry> registry_for(asio::execution_context& ctx) {
  thread_local const asio::execution_context* cached_ctx = nullptr;
  thread_local std::shared_ptr<WaitRegistry> cached;
  if (cached_ctx != &ctx || !cached || cached->closed()) {
    cached = asio::use_service<WaitService>(ctx).registry();
    cached_ctx = &ctx;
  }
  return cached;
}

}  // namespace

struct WaitOp::Deadline {
  explicit Deadline(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

namespace {

struct WaitCancellation {
  std::weak_ptr<WaitOp> op;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto p = op.lock()) p->cancel();
  }
};

}  // namespace

void WakeList::flush() noexcept {
  for (auto& op : ops_) op->finish({});
  ops_.clear();
}

WaitQueue::~WaitQueue() {
  // No mutex: the primitive is being destroyed, nobody else can reach the queue.
  while (head_) {
    WaitOpPtr op = unlink(head_);
    if (op->try_claim()) op->finish(asio::error::operation_aborted);
  }
}

void WaitQueue::push_back(WaitOp* op) noexcept {
  op->queued_self_ = op->shared_from_this();
  op->q_prev_ = tail_;
  op->q_next_ = nullptr;
  if (tail_)
    tail_->q_next_ = op;
  else
    head_ = op;
  tail_ = op;
}

WaitOpPtr WaitQueue::unlink(WaitOp* op) noexcept {
  if (op->q_prev_)
    op->q_prev_->q_next_ = op->q_next_;
  else
    head_ = op->q_next_;
  if (op->q_next_)
    op->q_next_->q_prev_ = op->q_prev_;
  else
    tail_ = op->q_prev_;
  op->q_prev_ = op->q_next_ = nullptr;
  return std::move(op->queued_self_);
}

bool WaitQueue::has_waiters() const noexcept {
  for (const WaitOp* op = head_; op; op = op->q_next_)
    if (!op->claimed_.load(std::memory_order_acquire)) return true;
  return false;
}

WaitOpPtr WaitQueue::claim_front() noexcept {
  while (head_) {
    WaitOpPtr op = unlink(head_);
    if (op->try_claim()) return op;
    // Claimed by its canceller or deadline, which will find it already unlinked.
  }
  return nullptr;
}

bool WaitQueue::wake_one(WakeList& wake, int status) {
  WaitOpPtr op = claim_front();
  if (!op) return false;
  op->status_ = status;
  wake.add(std::move(op));
  return true;
}

std::size_t WaitQueue::wake_all(WakeList& wake, int status) {
  std::size_t n = 0;
  while (wake_one(wake, status)) ++n;
  return n;
}

WaitOp::WaitOp(std::mutex* mu, WaitQueue* queue) noexcept : mu_(mu), queue_(queue) {}

WaitOp::~WaitOp() {
  if (registered_) registry_->remove(this);
}

void WaitOp::bind(WaitHandler handler, const asio::any_io_executor& ex) {
  // Not `handler_ = std::move(handler)`: Boost 1.81's any_completion_handler move assignment
  // wraps the source in a new handler instead of moving it, recursing until the stack overflows.
  handler_.swap(handler);
  ex_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  registry_ = registry_for(asio::query(ex_, asio::execution::context));
}

void WaitOp::ready_locked(WakeList& wake) {
  // Not published yet, so nobody else can hold a claim.
  [[maybe_unused]] bool claimed = try_claim();
  wake.add(shared_from_this());
}

bool WaitOp::register_with_service() noexcept {
  registered_ = registry_->add(this);
  return registered_;
}

bool WaitOp::enqueue_locked(asio::cancellation_slot slot) {
  if (!register_with_service()) return false;
  queue_->push_back(this);
  if (slot.is_connected()) slot.template emplace<WaitCancellation>(WaitCancellation{weak_from_this()});
  if (has_deadline_) {
    timer_ = std::make_unique<Deadline>(asio::prefer(ex_, asio::execution::outstanding_work.untracked));
    timer_->timer.expires_at(deadline_);
    timer_->timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->expire();
    });
  }
  return true;
}

bool WaitOp::start_detached(asio::cancellation_slot slot) {
  if (!register_with_service()) return false;
  if (slot.is_connected()) slot.template emplace<WaitCancellation>(WaitCancellation{weak_from_this()});
  return true;
}

void WaitOp::unlink() noexcept {
  if (!mu_) return;
  WaitOpPtr queue_ref;  // released after the mutex
  std::lock_guard<std::mutex> lock(*mu_);
  if (queued_self_) queue_ref = queue_->unlink(this);
}

void WaitOp::finish(boost::system::error_code ec) noexcept {
  if (registered_) registry_->remove(this);
  if (timer_) timer_->timer.cancel();
  asio::any_io_executor ex = std::move(ex_);
  // A continuation: woken from one of the runtime's own workers, the waiter runs on that worker
  // once the waker's handler returns, instead of waking an idle worker for it (a cross-thread
  // wake-up per hand-off between tasks). Woken from any other thread, it is an ordinary post.
  asio::defer(ex, [h = std::move(handler_), ec]() mutable { h(ec); });
}

void WaitOp::complete(int status) noexcept {
  if (!try_claim()) return;
  status_ = status;
  finish({});
}

void WaitOp::cancel() noexcept {
  if (!try_claim()) return;
  WaitOpPtr keep = shared_from_this();  // unlinking drops the queue's reference
  unlink();
  finish(asio::error::operation_aborted);
}

void WaitOp::expire() noexcept {
  if (!try_claim()) return;
  WaitOpPtr keep = shared_from_this();
  unlink();
  status_ = kTimedOut;
  finish({});
}

void WaitOp::abandon() noexcept {
  if (!try_claim()) return;
  WaitOpPtr keep = shared_from_this();
  unlink();
  if (registered_) registry_->remove(this);
  if (timer_) timer_->timer.cancel();
  WaitHandler h = std::move(handler_);
  ex_ = asio::any_io_executor();
  // `h` is destroyed here, outside every lock; a coroutine it owned is unwound by its executor.
}

}  // namespace quarrin::rt::detail
