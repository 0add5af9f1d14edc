#include "quarrin/runtime/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace quarrin::rt {

namespace asio = boost::asio;

namespace detail {

namespace {

// co_spawn's completion handler. It carries the task's cancellation slot itself rather than
// through bind_cancellation_slot: without an associated executor, co_spawn's forwarding handler
// in that slot keeps no executor, so a finished task's state pins nothing of its io_context.
class TaskCompletion {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  explicit TaskCompletion(std::shared_ptr<TaskCore> core) : core_(std::move(core)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  // Destroyed without having run: the task's context went away with the task suspended.
  ~TaskCompletion() {
    if (core_) core_->dropped();
  }

  cancellation_slot_type get_cancellation_slot() const noexcept { return core_->cancellation_slot(); }

  void operator()(std::exception_ptr error) {
    std::shared_ptr<TaskCore> core = std::move(core_);
    core->complete(error);
  }

 private:
  std::shared_ptr<TaskCore> core_;
};

}  // namespace

TaskCore::~TaskCore() = default;

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

void TaskCore::abort() noexcept {
  if (abort_requested_.exchange(true, std::memory_order_acq_rel)) return;
  asio::any_io_executor strand;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_.load(std::memory_order_relaxed)) return;
    strand = strand_;
  }
  asio::post(strand, [self = shared_from_this()] { self->emit_abort(); });
}

void TaskCore::emit_abort() noexcept {
  // On the task's strand, so this cannot race the task body or its completion.
  if (!finished_.load(std::memory_order_acquire)) signal_.emit(asio::cancellation_type::terminal);
}

void TaskCore::complete(std::exception_ptr error) noexcept {
  WakeList wake;
  asio::any_io_executor strand;
  std::lock_guard<std::mutex> lock(mu_);
  if (!error) {
    outcome_ = Outcome::Value;
  } else if (abort_requested_.load(std::memory_order_acquire)) {
    outcome_ = Outcome::Cancelled;
  } else {
    outcome_ = Outcome::Failed;
    error_ = std::move(error);
  }
  strand = std::move(strand_);
  finished_.store(true, std::memory_order_release);
  joiners_.wake_all(wake);
}

void TaskCore::dropped() noexcept {
  {
    WakeList wake;
    asio::any_io_executor strand;
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_.load(std::memory_order_relaxed)) return;
    outcome_ = Outcome::Cancelled;
    strand = std::move(strand_);
    finished_.store(true, std::memory_order_release);
    joiners_.wake_all(wake);
  }
  // The context is being torn down and nothing runs on the strand any more. Whatever the last
  // suspension point left in the slot (e.g. parallel_group state holding strand executors) must
  // not outlive the context through this state.
  signal_.slot().clear();
}

awaitable<void> TaskCore::wait() {
  if (is_finished()) co_return;
  auto op = std::make_shared<WaitOp>(&mu_, &joiners_);
  auto ready = [this](WakeList&) { return finished_.load(std::memory_order_relaxed); };
  co_await detail::wait(*op, ready);
}

awaitable<bool> TaskCore::wait_for(Clock::duration limit) {
  if (is_finished()) co_return true;
  auto op = std::make_shared<WaitOp>(&mu_, &joiners_);
  op->set_deadline(deadline_after(limit));
  auto ready = [this](WakeList&) { return finished_.load(std::memory_order_relaxed); };
  co_await detail::wait(*op, ready);
  co_return op->status() != WaitOp::kTimedOut;
}

TaskCore::Outcome TaskCore::claim(std::exception_ptr& error, bool consume) {
  std::lock_guard<std::mutex> lock(mu_);
  if (outcome_ == Outcome::Failed) error = error_;
  if (outcome_ == Outcome::Value && consume) {
    if (value_taken_) throw std::logic_error("the task's value was already taken by join()");
    value_taken_ = true;
  }
  return outcome_;
}

asio::any_io_executor task_strand(const asio::any_io_executor& ex) {
  using io_executor = asio::io_context::executor_type;
  if (const auto* s = ex.target<asio::strand<io_executor>>()) return asio::make_strand(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return asio::make_strand(s->get_inner_executor());
  if (const auto* e = ex.target<io_executor>()) return asio::make_strand(*e);
  return asio::make_strand(ex);
}

void start_task(const asio::any_io_executor& strand, awaitable<void> body, std::shared_ptr<TaskCore> core) {
  asio::co_spawn(strand, std::move(body), TaskCompletion(std::move(core)));
}

}  // namespace detail

void TaskSet::add(std::shared_ptr<detail::TaskCore> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (tasks_.size() >= prune_at_) {
    std::erase_if(tasks_, [](const auto& t) { return t->is_finished(); });
    prune_at_ = std::max<std::size_t>(16, tasks_.size() * 2);
  }
  tasks_.push_back(std::move(task));
}

void TaskSet::abort_all() noexcept {
  // Aborted tasks stay in the set until they have finished, so join_all() still waits for them.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : tasks_) t->abort();
}

std::size_t TaskSet::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t->is_finished() ? 0 : 1;
  return n;
}

namespace {
awaitable<void> join_each(std::vector<std::shared_ptr<detail::TaskCore>> tasks) {
  for (auto& t : tasks) co_await t->wait();
}
}  // namespace

awaitable<void> TaskSet::join_all() const {
  std::lock_guard<std::mutex> lock(mu_);
  return join_each(tasks_);
}

awaitable<void> TaskSet::shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : tasks_) t->abort();
  return join_each(tasks_);
}

}  // namespace quarrin::rt
