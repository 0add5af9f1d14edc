#pragma once
// One place where the application core reports an exception that nobody above could catch: a
// handler on the main thread, an observer, a callback on a reader thread, a task that ended with
// an error. Logged through the project's logger (target "quarrin_app"), never dropped silently
// and never written to bare standard error.
#include <string_view>

namespace quarrin::app::detail {

// Call inside a catch block: logs the exception being handled, naming `where` it escaped from.
void report_callback_failure(std::string_view where) noexcept;

}  // namespace quarrin::app::detail
