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
#include <map>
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
//
// Lines of info and above that repeat are counted, not written again (RepeatGate; warnings and
// errors in a gate of their own, notes in another): a server, a peer, a client that reconnects in
// a loop or a daemon's copied lines cannot grow the log faster than a few kilobytes a minute.
// Debug and trace lines, which only a person who asks for them gets, are written as they come, and
// so is every line of a target whose debug lines were asked for ("quarrin_app::sync=debug").
void init();
// Re-reads the filter (tests).
void set_filter(const Filter& filter);

// A message as a log line writes it: control characters (a line end, ESC, BEL, C1), DEL,
// bidirectional controls and bytes that are no UTF-8 as escapes ("\n", "\x1B", "\u202E", "\xFF"),
// the rest as it is. Every line the sink writes goes through it: what a server or a peer said
// cannot act on the terminal a log is read in (nor start a line of its own).
std::string escape_line(std::string_view text);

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

// Repeated lines, counted and summarised. A text written kPerInterval times in an interval (lines
// that differ only in their numbers, a channel's, a count, a time, are one text) is held back and
// counted from then on; when that interval is over, one summary says how many were and shows the
// last of them. (A source that summarises its own repeats, once an interval, still has each of its
// lines written.) At most kNewPerInterval texts not seen before pass in an interval, and kTracked
// texts are followed at once; lines beyond either are counted together. Not thread-safe: the sink
// locks it.
class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kPerInterval = 3;
  static constexpr std::size_t kNewPerInterval = 30;
  static constexpr std::size_t kTracked = 256;
  static constexpr std::size_t kKeyBytes = 256;

  explicit RepeatGate(Clock::duration interval = std::chrono::minutes(1)) : interval_(interval) {}

  // Whether to write this line now; false: it was counted.
  bool admit(int level, std::string_view target, std::string_view text, Clock::time_point now = Clock::now());

  struct Held {
    int level = 0;
    std::string target;  // empty for lines held beyond the limits, whatever their text
    std::string last;    // the last line held back
    std::uint64_t count = 0;
    Clock::duration over{};
  };
  // The summaries due at `now`, oldest first; forgets the texts whose interval ended.
  std::vector<Held> due(Clock::time_point now = Clock::now());
  // When the next summary could fall due; none while nothing is held back.
  std::optional<Clock::time_point> next_due() const;

 private:
  struct Entry {
    int level = 0;
    std::string target;
    Clock::time_point since;
    std::size_t written = 1;
    std::uint64_t held = 0;
    std::string last;
  };
  static std::string key_of(std::string_view target, std::string_view text);

  Clock::duration interval_;
  std::map<std::string, Entry, std::less<>> entries_;
  Clock::time_point new_since_{};
  std::size_t new_count_ = 0;
  Held other_;  // beyond the limits
  Clock::time_point other_since_{};
};

// The logger of a target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace quarrin::log
