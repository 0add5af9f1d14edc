#pragma once
// The receiving rules of a link's control channel, free of I/O: repeat detection by sequence
// number (a message may arrive as a datagram copy, as repeats and on the stream), and the
// causal order of remote input (a release that overtook its press waits for it; stale absolute
// pointer positions are dropped). Plus which messages the sender copies into datagrams.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "quarrin/peer/control.hpp"

namespace quarrin::lanthe {

// Sequence numbers with this bit are a peer's own numbering: they wait for no predecessor and
// keep their own absolute-move watermark.
inline constexpr std::uint64_t kMarkedSeqBit = std::uint64_t{1} << 62;
inline constexpr std::size_t kControlDedupWindow = 4096;

class SeqDeduplicator {
 public:
  explicit SeqDeduplicator(std::size_t window);
  // True when `seq` is new (and now remembered); false for a repeat. Beyond `window` newer
  // numbers a number is forgotten.
  bool record(std::uint64_t seq);
  bool contains(std::uint64_t seq) const { return seen_.contains(seq); }
  std::size_t window() const noexcept { return window_; }

 private:
  std::size_t window_;
  std::deque<std::uint64_t> order_;
  std::unordered_set<std::uint64_t> seen_;
};

class CausalInputGuard {
 public:
  // An input message with its sequence number: the message to deliver now, or nothing (held or
  // dropped). `predecessor_seen`: seq < 2, a marked number, or seq - 1 already arrived.
  std::optional<peer::ControlMsg> admit(std::uint64_t seq, bool predecessor_seen, peer::ControlMsg message);
  // A held release that became due, delivered before anything new.
  std::optional<peer::ControlMsg> take_due();
  bool has_due() const noexcept { return !release_queue_.empty(); }

 private:
  using Held = std::pair<std::uint64_t, peer::ControlMsg>;
  std::array<bool, 5> button_down_{};
  std::array<std::optional<Held>, 5> held_button_release_{};
  std::set<std::string> keys_down_;
  std::map<std::string, Held> held_key_release_;
  std::deque<peer::ControlMsg> release_queue_;
  std::uint64_t last_abs_move_seq_ = 0;
  std::uint64_t last_abs_move_seq_marked_ = 0;
};

// input, request_keyframe, ping and pong: copied into a datagram whatever the loss.
bool is_datagram_eligible(const peer::ControlMsg& message) noexcept;

}  // namespace quarrin::lanthe
