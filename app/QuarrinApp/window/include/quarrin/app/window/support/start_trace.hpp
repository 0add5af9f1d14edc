#pragma once
// Where the program's start goes: with QUARRIN_START_TRACE set, each step of the start writes
// "start-trace <step> <CLOCK_MONOTONIC nanoseconds>" to stderr, up to the main window's first
// expose and first paint, and the sidebar marks its first host rows drawn and each host list drawn
// whole (bench-window-start and bench-sidebar-start read them against the time of the exec).
// Nothing is written without the variable.
class QWidget;

namespace quarrin::app::start_trace {

bool enabled();
void mark(const char* step);
// The same, with a count after the time ("start-trace <step> <nanoseconds> <count>").
void mark(const char* step, long long count);
// Marks the first expose and the first paint of `window`, then stops watching.
void watch_first_frame(QWidget* window);

}  // namespace quarrin::app::start_trace
