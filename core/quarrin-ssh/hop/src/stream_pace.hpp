#pragma once
// When a hop reads its session's socket while the server streams.
//
// While the server streams, the socket is read again only a short gap after the last round
// began: output that trickles in packet by packet is then taken a few packets per wake-up instead
// of one, each wake-up costing a poll, a read, the acknowledgement the read sends and a hand-on of
// what was read. A stream shows in one of two ways: a round found more than one read's worth
// waiting and read it all, or two rounds in a row, close together, each took one packet of a
// terminal's output in one read (a server sends each read of its pseudo-terminal as it comes;
// the loop counts `took` only for rounds that delivered such output). Small exchanges (a
// keystroke's echo, a prompt, a handshake step) never start a stream; a stream that outruns the
// reads is read on at once, so the gap never caps a fast transfer.
#include <chrono>
#include <cstdint>

namespace quarrin::ssh {

class StreamPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kGap = std::chrono::microseconds(300);
  // A round that took at least this much of the socket took bulk: a terminal's output is read
  // from its server's pseudo-terminal a few KiB at a time; an echo or a prompt is far smaller.
  static constexpr std::uint64_t kBulkBytes = 1024;

  // A round that began at `started` made `reads` reads of libssh's (at most `most` in a round)
  // and took `took` bytes of the socket that carried a terminal's output (0 for other data).
  // True: the server streams, read again at `read_again_at()`.
  bool after_round(Clock::time_point started, int reads, int most, std::uint64_t took) noexcept {
    // One packet of bulk in one read. Only after another such round: a transfer's larger packets
    // are seen by their reads, and the piece of one that a round finds alone is read at once.
    const bool packet = reads == 1 && took >= kBulkBytes;
    // Within twice the gap: a round the gap held back begins a little after it.
    const bool packet_again = packet && have_packet_ && started - last_packet_ <= 2 * kGap;
    have_packet_ = packet;
    if (packet) last_packet_ = started;
    streaming_ = (reads > 1 || packet_again) && reads < most;
    if (streaming_) read_again_at_ = started + kGap;
    return streaming_;
  }
  bool streaming() const noexcept { return streaming_; }
  Clock::time_point read_again_at() const noexcept { return read_again_at_; }
  // The gap is over: the next round watches the socket again.
  void end() noexcept { streaming_ = false; }

 private:
  bool streaming_ = false;
  bool have_packet_ = false;  // the last round took one packet of bulk, at last_packet_
  Clock::time_point last_packet_{};
  Clock::time_point read_again_at_{};
};

}  // namespace quarrin::ssh
