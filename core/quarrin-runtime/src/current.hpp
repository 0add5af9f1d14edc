#pragma once

namespace quarrin::rt {
class Runtime;
namespace detail {
// Marks the calling thread as belonging to `runtime` (a worker or a blocking thread).
void set_current_runtime(Runtime* runtime) noexcept;
// Names the calling thread (at most 15 characters are kept).
void set_thread_name(const char* name) noexcept;
}  // namespace detail
}  // namespace quarrin::rt
