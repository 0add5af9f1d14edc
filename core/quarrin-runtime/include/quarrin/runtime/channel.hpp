#pragma once
// Every channel of the toolkit; include the one you need to keep compile times down.
//   watch      latest value, wait for changes (watch.hpp)
//   broadcast  every value to every receiver, bounded ring with lag reports (broadcast.hpp)
//   oneshot    one value, once (oneshot.hpp)
//   mpsc       bounded or unbounded queue, many senders, one receiver (mpsc.hpp)
#include "quarrin/runtime/broadcast.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/watch.hpp"
