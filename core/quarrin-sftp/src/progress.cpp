#include "quarrin/sftp/progress.hpp"

namespace quarrin::sftp {

bool ProgressThrottler::should_emit(std::uint64_t bytes, std::uint64_t total, bool force, Clock::time_point now) {
  bool emit = force || !last_emit_at_ || now - *last_emit_at_ >= kInterval;
  if (!emit && total > 0) {
    const std::uint64_t delta = bytes > last_emitted_bytes_ ? bytes - last_emitted_bytes_ : 0;
    std::uint64_t scaled = 0;
    // 2 % of the total since the last report; a product too large to hold is certainly enough.
    emit = __builtin_mul_overflow(delta, std::uint64_t{50}, &scaled) || scaled >= total;
  }
  // A count without a total (a delete's, a transfer of unknown size): also each time it doubled,
  // so that a fast start is told as it goes and not as its first step for a whole interval.
  if (!emit && total == 0) emit = bytes > last_emitted_bytes_ && bytes / 2 >= last_emitted_bytes_;
  if (!emit) return false;
  last_emit_at_ = now;
  last_emitted_bytes_ = bytes;
  return true;
}

}  // namespace quarrin::sftp
