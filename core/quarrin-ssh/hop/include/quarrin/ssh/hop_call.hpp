#pragma once
// Awaiting work on a hop thread from Asio coroutines. Include only where coroutines meet a
// hop: this header brings in Asio.
//
//   int rc = co_await hop_call(hop, [&] { return ssh_channel_request_pty(ch); });
//   int rc = co_await hop_drive(hop, [&]() -> std::optional<int> {
//     int r = ssh_userauth_password(s, nullptr, pw);
//     if (r == SSH_AUTH_AGAIN) return std::nullopt;   // call me again after more packets
//     return r;
//   });
//
// The function runs on the hop thread; its result (or exception) is delivered on the awaiting
// coroutine's executor. Cancelling the wait through the handler's cancellation slot (a deadline
// raced with `||`, a cancelled parent operation) completes the wait at once with
// operation_aborted; nothing of libssh is touched outside the hop thread: a call that has not
// started is skipped, a result that arrives later is destroyed on the hop thread, a drive step
// is removed there and its `on_abandon` runs there (e.g. shutting the socket of a connect that
// took too long).
//
// Pass a closure that owns anything (a std::string, a smart pointer captured by value) as a
// named local, not as a temporary inside the co_await expression: GCC 12 destroys such
// temporaries twice.
//
// Results come back through Asio's post, which keeps the caller's executor busy (work-tracked)
// until then. If the hop thread ends first, the wait fails with SshError::Disconnected "SSH hop closed".
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/global_request_gate.hpp"
#include "quarrin/ssh/hop_thread.hpp"

namespace quarrin::ssh {

// The value of a hop call whose function returns void.
struct Unit {};

// What a hop operation completes with: a value, the function's exception, or nothing when the
// waiter gave up (cancellation).
template <class T>
struct HopOutcome {
  std::variant<std::monostate, T, std::exception_ptr> v;

  bool abandoned() const noexcept { return v.index() == 0; }
  T get() && {
    if (auto* e = std::get_if<std::exception_ptr>(&v)) std::rethrow_exception(*e);
    if (auto* t = std::get_if<T>(&v)) return std::move(*t);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
};

namespace detail {

inline std::exception_ptr hop_stopped() {
  return std::make_exception_ptr(SshException(SshError::disconnected("SSH hop closed")));
}

// One pending wait: owns the completion handler until one side claims it. The hop side
// completes with a result, the caller's side with a cancellation; `claim` picks the winner.
template <class T, class Handler>
class HopOp : public std::enable_shared_from_this<HopOp<T, Handler>> {
 public:
  explicit HopOp(Handler h)
      : handler_(std::move(h)), work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  bool claim() noexcept { return !finished_.exchange(true, std::memory_order_acq_rel); }
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }

  // Only after a successful claim(). Runs the handler on its own executor.
  void complete(HopOutcome<T> out) {
    auto ex = work_.get_executor();
    // Held until post() has returned on this thread: otherwise the handler could run, the
    // caller's io_context run out of work and be destroyed while post() is still signalling it.
    auto posting = boost::asio::make_work_guard(ex);
    boost::asio::post(
        ex, [self = this->shared_from_this(), out = std::move(out)]() mutable { self->finish(std::move(out)); });
  }

  // `on_cancel` runs on the cancelling thread after this side won; it may only post to the hop.
  template <class OnCancel>
  void install_cancellation(OnCancel on_cancel) {
    slot_ = boost::asio::get_associated_cancellation_slot(handler_);
    if (!slot_.is_connected()) return;
    slot_.assign(
        [weak = this->weak_from_this(), on_cancel = std::move(on_cancel)](boost::asio::cancellation_type type) mutable {
          if (type == boost::asio::cancellation_type::none) return;
          auto self = weak.lock();
          if (!self || !self->claim()) return;
          on_cancel();
          self->complete(HopOutcome<T>{});
        });
  }

 private:
  void finish(HopOutcome<T> out) {
    if (slot_.is_connected()) slot_.clear();
    Handler h = std::move(handler_);
    auto work = std::move(work_);
    std::move(h)(std::move(out));
  }

  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
  boost::asio::cancellation_slot slot_;
  std::atomic<bool> finished_{false};
};

template <class F>
using CallResult = std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit, std::invoke_result_t<F&>>;

template <class F>
using DriveResult = typename std::invoke_result_t<F&>::value_type;

template <class T, class F>
HopOutcome<T> invoke_to_outcome(F& fn) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
      return HopOutcome<T>{Unit{}};
    } else {
      return HopOutcome<T>{fn()};
    }
  } catch (...) {
    return HopOutcome<T>{std::current_exception()};
  }
}

// Completes the operation with "hop thread stopped" if destroyed while it is still pending:
// the hop dropped the task or step without finishing it.
template <class Op>
struct CompleteOnDrop {
  std::shared_ptr<Op> op;
  CompleteOnDrop(std::shared_ptr<Op> o) : op(std::move(o)) {}  // NOLINT(google-explicit-constructor)
  CompleteOnDrop(CompleteOnDrop&&) noexcept = default;
  CompleteOnDrop& operator=(CompleteOnDrop&&) noexcept = default;
  ~CompleteOnDrop() {
    if (op && op->claim()) op->complete({hop_stopped()});
  }
  Op* operator->() const noexcept { return op.get(); }
};

// Hop-side state of a drive: the step's id once registered, and what to do if abandoned.
template <class A>
struct DriveState {
  HopThread::StepId step = 0;
  A on_abandon;
  explicit DriveState(A a) : on_abandon(std::move(a)) {}
};

struct NoAbandon {
  void operator()() const noexcept {}
};

}  // namespace detail

using NoAbandon = detail::NoAbandon;

// Runs `fn()` once on the hop thread. Completion signature: void(HopOutcome<R>).
template <class F, class Token>
auto async_hop_call(HopThread& hop, F fn, Token&& token) {
  using T = detail::CallResult<F>;
  return boost::asio::async_initiate<Token, void(HopOutcome<T>)>(
      [&hop](auto handler, F fn) {
        using Op = detail::HopOp<T, std::decay_t<decltype(handler)>>;
        auto op = std::make_shared<Op>(std::move(handler));
        op->install_cancellation([] {});
        hop.post([guard = detail::CompleteOnDrop<Op>(op), fn = std::move(fn)]() mutable {
          auto op = std::move(guard.op);
          if (op->finished()) return;  // the waiter left before it started: skip the work
          HopOutcome<T> out = detail::invoke_to_outcome<T>(fn);
          if (op->claim()) op->complete(std::move(out));
          // Otherwise the result is dropped here, on the hop thread.
        });
      },
      token, std::move(fn));
}

// Calls `step()` on the hop thread at once and again after every loop round until it returns
// a value (std::optional<T> with a value). On cancellation the step is removed and
// `on_abandon()` runs, both on the hop thread. Completion signature: void(HopOutcome<T>).
template <class F, class A, class Token>
auto async_hop_drive(HopThread& hop, F step, A on_abandon, Token&& token) {
  using T = detail::DriveResult<F>;
  return boost::asio::async_initiate<Token, void(HopOutcome<T>)>(
      [&hop](auto handler, F step, A on_abandon) {
        using Op = detail::HopOp<T, std::decay_t<decltype(handler)>>;
        auto op = std::make_shared<Op>(std::move(handler));
        auto state = std::make_shared<detail::DriveState<A>>(std::move(on_abandon));
        op->install_cancellation([&hop, state] {
          hop.post([&hop, state] {
            if (state->step) hop.remove_step(state->step);
            state->on_abandon();
          });
        });
        hop.post([&hop, state, guard = detail::CompleteOnDrop<Op>(op), step = std::move(step)]() mutable {
          if (guard->finished()) {
            guard.op.reset();
            return;
          }
          auto attempt = [guard = std::move(guard), step = std::move(step)]() mutable -> bool {
            if (guard->finished()) return true;
            try {
              auto r = step();
              if (!r) return false;
              if (guard->claim()) guard->complete(HopOutcome<T>{std::move(*r)});
            } catch (...) {
              if (guard->claim()) guard->complete(HopOutcome<T>{std::current_exception()});
            }
            return true;
          };
          if (attempt()) return;
          state->step = hop.add_step(std::move(attempt));
        });
      },
      token, std::move(step), std::move(on_abandon));
}

// Like async_hop_drive, for steps that send a global request (tcpip-forward, its cancel):
// they run one at a time through `gate`. A request abandoned before it started is dropped; one
// already sent is still driven to its reply, so the next request cannot receive it. `gate` must
// outlive the work queued on `hop` (a connection's gate does); a gate closed by the time the
// request reaches it refuses it, and the wait fails as the hop closed.
template <class F, class Token>
auto async_hop_global_request(HopThread& hop, GlobalRequestGate& gate, F step, Token&& token) {
  using T = detail::DriveResult<F>;
  return boost::asio::async_initiate<Token, void(HopOutcome<T>)>(
      [&hop, &gate](auto handler, F step) {
        using Op = detail::HopOp<T, std::decay_t<decltype(handler)>>;
        auto op = std::make_shared<Op>(std::move(handler));
        auto entry = std::make_shared<GlobalRequestGate::EntryId>(0);
        op->install_cancellation([&hop, alive = gate.liveness(), entry] {
          hop.post([alive, entry] {
            if (*alive && *entry) (*alive)->abandon(*entry);
          });
        });
        hop.post([&gate, entry, guard = detail::CompleteOnDrop<Op>(op), step = std::move(step)]() mutable {
          if (guard->finished()) {
            guard.op.reset();
            return;
          }
          *entry = gate.enqueue([guard = std::move(guard), step = std::move(step)]() mutable -> bool {
            try {
              auto r = step();
              if (!r) return false;
              if (guard->claim()) guard->complete(HopOutcome<T>{std::move(*r)});
            } catch (...) {
              if (guard->claim()) guard->complete(HopOutcome<T>{std::current_exception()});
            }
            return true;
          });
        });
      },
      token, std::move(step));
}

// Awaitable forms: the value, or the function's exception rethrown, or
// boost::system::system_error(operation_aborted) when the wait was cancelled.
template <class F>
boost::asio::awaitable<detail::CallResult<F>> hop_call(HopThread& hop, F fn) {
  auto out = co_await async_hop_call(hop, std::move(fn), boost::asio::use_awaitable);
  co_return std::move(out).get();
}

template <class F, class A = NoAbandon>
boost::asio::awaitable<detail::DriveResult<F>> hop_drive(HopThread& hop, F step, A on_abandon = {}) {
  auto out = co_await async_hop_drive(hop, std::move(step), std::move(on_abandon), boost::asio::use_awaitable);
  co_return std::move(out).get();
}

template <class F>
boost::asio::awaitable<detail::DriveResult<F>> hop_global_request(HopThread& hop, GlobalRequestGate& gate, F step) {
  auto out = co_await async_hop_global_request(hop, gate, std::move(step), boost::asio::use_awaitable);
  co_return std::move(out).get();
}

}  // namespace quarrin::ssh
