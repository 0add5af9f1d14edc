#pragma once
// Memory the allocator keeps after work that freed much of it, handed back to the system.
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::daemon {

// A trim of the allocator shortly after (a run of calls costs a trim or two). Each thread's
// arena keeps what was freed in it for the process's life otherwise: work that moves between
// the workers (a client's answers, the pages of a listing) would leave the daemon at the sum of
// its peaks on every thread.
void give_memory_back(const rt::any_executor& ex);

}  // namespace quarrin::daemon
