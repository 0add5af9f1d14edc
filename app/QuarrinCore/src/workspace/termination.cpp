#include "quarrin/app/workspace/termination.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Race {
  explicit Race(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool shutdown_done = false;
};

asio::awaitable<void> shutdown_child(AppStore& store, std::shared_ptr<Race> race) {
  try {
    co_await store.connection().shutdown();
  } catch (...) {
    // A failed shutdown still ends the race; what it left is stopped at exit.
  }
  race->shutdown_done = true;
  race->timer.cancel();
}

// Forces the end once the limit passed: the cut link fails every call the shutdown still waits
// on, and a daemon that does not answer is stopped.
asio::awaitable<void> safety_child(AppStore& store, std::shared_ptr<Race> race) {
  boost::system::error_code ec;
  co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || race->shutdown_done) co_return;
  store.transport().disconnect();
  if (!store.uses_embedded_transport()) co_await store.daemon_manager().stop_async(kForcedDaemonStopGrace);
}

}  // namespace

asio::awaitable<void> run_bounded_store_shutdown(AppStore& store, std::chrono::milliseconds limit) {
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  race->timer.expires_after(limit);
  co_await (shutdown_child(store, race) && safety_child(store, race));
}

void final_daemon_stop(AppStore& store) {
  // Every RDP helper ends with the application, whatever the bounded shutdown managed.
  store.rdp().close_all_sessions_now();
  store.transport().disconnect();
  if (!store.uses_embedded_transport()) store.daemon_manager().stop(kFinalDaemonStopGrace);
}

}  // namespace quarrin::app
