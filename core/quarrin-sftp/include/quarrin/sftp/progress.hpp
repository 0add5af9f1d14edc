#pragma once
// How often a transfer reports its progress: the first report and forced ones always, then at
// most once per 100 ms plus once per 2 % of the total, or without a total each time the count
// doubled. Pure: the caller supplies the time.
#include <chrono>
#include <cstdint>
#include <optional>

namespace quarrin::sftp {

class ProgressThrottler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};

  // True when a report of (bytes, total) is due now; a due report is counted as made.
  bool should_emit(std::uint64_t bytes, std::uint64_t total, bool force, Clock::time_point now);
  void reset() { *this = ProgressThrottler{}; }

 private:
  std::uint64_t last_emitted_bytes_ = 0;
  std::optional<Clock::time_point> last_emit_at_;
};

}  // namespace quarrin::sftp
