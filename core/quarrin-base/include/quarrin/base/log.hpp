#pragma once
// Structured logging: one named logger per component target ("quarrin_daemon::lifecycle"),
// lines on standard error, the filter taken from the environment variable QUARRIN_LOG.
//
// Filter syntax: comma-separated directives, each either a level ("debug") that applies to
// every target, or "target=level"; a directive's target matches itself and every target below
// it ("quarrin_ssh" matches "quarrin_ssh::auth"); the longest matching directive wins.
// Levels: trace, debug, info, warn, error, off. When the variable is absent or does not parse,
// the default is info for quarrin_daemon, quarrin_mcp and quarrin_ssh, warn for the application
// core (quarrin_app), quarrin_policy and libssh (which includes its SFTP client), everything else
// off.
//
// Fields are written into the message as name=value pairs, e.g.
//   log::get("quarrin_daemon::server")->info("client connected client_id={}", id);
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace quarrin::log {

class Filter {
 public:
  static Filter defaults();
  static std::optional<Filter> parse(std::string_view text);
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum fallback_ = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives_;
};

// Installs the filter and the standard-error sink (colours when standard error is a colour
// terminal and NO_COLOR is empty or unset).
// Later calls do nothing.
//
// Logging never waits on standard error: lines go into a bounded queue that one writer thread
// empties; when the queue is full (nobody reads the pipe, or a slow terminal) lines are dropped
// and counted, and the writer reports the count in one line once standard error takes lines again.
void init();
// Re-reads the filter (tests).
void set_filter(const Filter& filter);

// Lines dropped so far because standard error did not keep up.
std::uint64_t dropped_lines();
// Waits up to `limit` until every queued line is written; false when they were not (tests, exit).
bool flush(std::chrono::milliseconds limit);

// Counts an event that can repeat per frame and says when to log one summary line for it: the
// first event at once, then at most one per interval with the count since the last one.
class RepeatSummary {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatSummary(Clock::duration interval) : interval_(interval) {}
  // Counts one event; the count to report now, or nullopt while the interval runs.
  std::optional<std::uint64_t> add(Clock::time_point now = Clock::now());
  // The events not reported yet, and starts over (a last summary when the source goes away).
  std::uint64_t take();

 private:
  std::mutex mu_;
  Clock::duration interval_;
  std::optional<Clock::time_point> reported_at_;
  std::uint64_t pending_ = 0;
};

// The logger of a target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace quarrin::log
