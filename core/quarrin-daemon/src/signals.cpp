/*
 * Lets a coroutine wait for SIGINT or SIGTERM. Building TerminationSignals registers both with one
 * signal set and keeps each outcome; wait_for_termination_signal reads those outcomes before it
 * waits. It holds the object by reference, so the object must outlive the wait.
 */
#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarrin/base/log.hpp"
#include "quarrin/daemon/lifecycle.hpp"
#include "quarrin/runtime/time.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

struct TerminationSignals::Impl {
  explicit Impl(const rt::any_executor& ex) : set(ex) {
    // This overload of add reports through the error code instead of throwing, so a failed
    // registration is logged only once someone waits.
    set.add(SIGINT, sigint_error);
    set.add(SIGTERM, sigterm_error);
  }
  boost::asio::signal_set set;
  boost::system::error_code sigint_error;
  boost::system::error_code sigterm_error;
};

TerminationSignals::TerminationSignals(const rt::any_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
TerminationSignals::~TerminationSignals() = default;

rt::awaitable<void> wait_for_termination_signal(TerminationSignals& signals) {
  auto& impl = *signals.impl_;
  if (impl.sigint_error) {
    detail::lifecycle_log()->error("failed registering SIGINT handler error={}", impl.sigint_error.message());
    for (;;) co_await rt::sleep(std::chrono::hours(24));
  }
  // With SIGTERM unregistered only SIGINT is left in the set, so the number need not be looked at.
  if (impl.sigterm_error) {
    detail::lifecycle_log()->error("failed registering SIGTERM handler error={}", impl.sigterm_error.message());
    (void)co_await impl.set.async_wait(boost::asio::use_awaitable);
    co_return;
  }
  const int signal = co_await impl.set.async_wait(boost::asio::use_awaitable);
  if (signal == SIGINT) {
    detail::lifecycle_log()->info("received SIGINT; initiating graceful daemon shutdown");
  } else {
    detail::lifecycle_log()->info("received SIGTERM; initiating graceful daemon shutdown");
  }
}

}  // namespace quarrin::daemon
