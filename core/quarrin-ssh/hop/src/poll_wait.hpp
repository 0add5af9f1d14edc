#pragma once
// How long a hop's poll may sleep until its next timer is due.
#include <chrono>
#include <climits>

namespace quarrin::ssh {

// Milliseconds until a timer `left` from now: 0 when it is due, rounded up (waking a little
// late is fine, spinning until the deadline is not), and never capped below the timer itself:
// an idle session's only timer is its keep-alive, and any shorter cap is a wake-up per cap
// with nothing to do.
inline int poll_wait_ms(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace quarrin::ssh
