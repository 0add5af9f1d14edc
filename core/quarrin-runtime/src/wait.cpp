#include "quarrin/runtime/detail/wait.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

namespace quarrin::rt::detail {

namespace asio = boost::asio;

// Every pending wait whose waiter runs in an execution context, so that destroying the context
// destroys the waiting coroutines (and whatever they own) instead of leaking them in a cycle
// primitive -> op -> handler -> coroutine frame -> primitive. Ops share ownership of the registry,
// so an op that dies late (after the context's services were deleted) still finds it.
class WaitRegistry {
 public:
  bool add(WaitOp* op) {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_) return false;
    op->svc_prev_ = nullptr;
    op->svc_next_ = head_;
    if (head_) head_->svc_prev_ = op;
    head_ = op;
    op->in_service_ = true;
    return true;
  }

  void remove(WaitOp* op) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (!op->in_service_) return;
    if (op->svc_prev_)
      op->svc_prev_->svc_next_ = op->svc_next_;
    else
      head_ = op->svc_next_;
    if (op->svc_next_) op->svc_next_->svc_prev_ = op->svc_prev_;
    op->svc_prev_ = op->svc_next_ = nullptr;
    op->in_service_ = false;
  }

  // Refuses further waits and hands out every pending one.
  std::vector<WaitOpPtr> close() {
    std::vector<WaitOpPtr> ops;
    std::lock_guard<std::mutex> lock(mu_);
    shut_ = true;
    for (WaitOp* op = head_; op;) {
      WaitOp* next = op->svc_next_;
      // An op in this list is alive: whoever drops its last reference removes it first.
      if (auto p = op->weak_from_this().lock()) ops.push_back(std::move(p));
      op->in_service_ = false;
      op->svc_prev_ = op->svc_next_ = nullptr;
      op = next;
    }
    head_ = nullptr;
    return ops;
  }

 private:
  std::mutex mu_;
  WaitOp* head_ = nullptr;
  bool shut_ = false;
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
  while (!ops_.empty()) {
    WaitOpPtr op = std::move(ops_.front());
    ops_.pop_front();
    op->linked_ = false;
    if (op->try_claim()) op->finish(asio::error::operation_aborted);
  }
}

bool WaitQueue::has_waiters() const noexcept {
  for (const auto& op : ops_)
    if (!op->claimed_.load(std::memory_order_acquire)) return true;
  return false;
}

WaitOpPtr WaitQueue::claim_front() noexcept {
  while (!ops_.empty()) {
    WaitOpPtr op = std::move(ops_.front());
    ops_.pop_front();
    op->linked_ = false;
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
  if (registry_) registry_->remove(this);
}

void WaitOp::bind(WaitHandler handler, const asio::any_io_executor& ex) {
  // Not `handler_ = std::move(handler)`: Boost 1.81's any_completion_handler move assignment
  // wraps the source in a new handler instead of moving it, recursing until the stack overflows.
  handler_.swap(handler);
  ex_ = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  registry_ = asio::use_service<WaitService>(asio::query(ex_, asio::execution::context)).registry();
}

void WaitOp::ready_locked(WakeList& wake) {
  // Not published yet, so nobody else can hold a claim.
  [[maybe_unused]] bool claimed = try_claim();
  wake.add(shared_from_this());
}

bool WaitOp::register_with_service() noexcept {
  if (!registry_->add(this)) {
    registry_ = nullptr;
    return false;
  }
  return true;
}

bool WaitOp::enqueue_locked(asio::cancellation_slot slot) {
  if (!register_with_service()) return false;
  queue_->ops_.push_back(shared_from_this());
  pos_ = std::prev(queue_->ops_.end());
  linked_ = true;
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
  std::lock_guard<std::mutex> lock(*mu_);
  if (linked_) {
    queue_->ops_.erase(pos_);
    linked_ = false;
  }
}

void WaitOp::finish(boost::system::error_code ec) noexcept {
  if (registry_) registry_->remove(this);
  if (timer_) timer_->timer.cancel();
  asio::any_io_executor ex = std::move(ex_);
  asio::post(ex, [h = std::move(handler_), ec]() mutable { h(ec); });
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
  if (registry_) registry_->remove(this);
  if (timer_) timer_->timer.cancel();
  WaitHandler h = std::move(handler_);
  ex_ = asio::any_io_executor();
  // `h` is destroyed here, outside every lock; a coroutine it owned is unwound by its executor.
}

}  // namespace quarrin::rt::detail
