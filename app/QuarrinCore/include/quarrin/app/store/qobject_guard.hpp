#pragma once
// Tasks tied to a QObject (a window, a view): they never resume into the object once it is being
// destroyed. The guard is a hidden child of the object, made on first use and closed when the
// object announces its destruction (before its children go).
//
//   spawn_for(*this, [this]() -> awaitable<void> {
//     auto hosts = co_await store.transport().call<...>(...);
//     list_->show(hosts);                        // never reached once `this` is gone
//   }(), "host list refresh");
//
// Main thread only.
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/store/lifetime_guard.hpp"

class QObject;

namespace quarrin::app {

// The guard of `owner`'s tasks (needs a MainContext).
LifetimeGuard& lifetime_guard(QObject& owner);

inline void spawn_for(QObject& owner, boost::asio::awaitable<void> work, std::string_view what) {
  lifetime_guard(owner).spawn(std::move(work), what);
}

}  // namespace quarrin::app
