#pragma once
// A peer link's picture of its own loss: this side's packet counts sampled at every control send,
// the peer's reports from its pongs, the forward-error-correction target they steer, and a
// smoothed round-trip time. Pure state and arithmetic; each part sits behind its own short mutex
// (never two held at once, never across a suspension) because the sending and the receiving
// tasks update it side by side.
#include <cstdint>
#include <limits>
#include <mutex>

namespace quarrin::lanthe {

// Cumulative counts of the link's path.
struct PathCounters {
  std::uint64_t sent = 0;
  std::uint64_t lost = 0;
};

struct ClosedLoopState {
  std::uint64_t prev_sent_packets = 0;
  std::uint64_t prev_lost_packets = 0;
  float local_loss_pct = 0;
  float peer_loss_pct = 0;
  float peer_burst = 1;
};

struct AdaptiveFecController {
  float target_loss_pct = 0;
  float target_burst = 1;
  float rise_alpha = 0.45f;
  float fall_alpha = 0.12f;
};

struct FecBlockReassembler {
  float observed_loss_pct = 0;
  float observed_burst = 1;
};

struct NetworkHealthTracker {
  float smoothed_rtt_ms = 20;
  float min_rtt_ms = std::numeric_limits<float>::max();
  bool has_rtt_sample = false;

  // The first sample sets both figures; later ones smooth with 1/8 and keep the minimum.
  void feed(float rtt_ms) noexcept;
};

// x moved toward v by `rise` when v is not below x, by `fall` when it is.
float smooth_toward(float x, float v, float rise, float fall) noexcept;

// What a pong carries: round(100 × percent), within 0..10000 (37.125 % is 3713).
std::uint16_t loss_pct_x100(float percent) noexcept;

class LinkLossFeedback {
 public:
  // Starting values from the path counts when the link is built: a link already losing packets
  // starts from that loss (within 5..35 %), any other from nothing.
  explicit LinkLossFeedback(PathCounters at_start = {}) noexcept;

  // One control send: advances the local estimate from the counts since the previous refresh,
  // steers the FEC target, feeds the RTT, and returns the combined loss figure (percent).
  float refresh(PathCounters now, float rtt_ms) noexcept;
  // One peer report (percent and mean burst length), clamped to 0..100 and 1..16.
  void report_peer(float loss_pct, float burst) noexcept;
  // This side's observed loss, 0..100: the reassembler's figure or the cumulative packet loss
  // (once at least 4 packets were sent), whichever is larger.
  float observed_rx_loss_pct(PathCounters now) const noexcept;
  // Feeds an RTT sample alone (link statistics).
  void feed_rtt(float rtt_ms) noexcept;

  ClosedLoopState closed_loop() const noexcept;
  AdaptiveFecController fec() const noexcept;
  FecBlockReassembler reassembler() const noexcept;
  NetworkHealthTracker health() const noexcept;
  // For the reassembler's owner (and tests): its observed figures.
  void set_reassembler(FecBlockReassembler r) noexcept;
  // For the FEC encoder's owner (and tests): its target, the smoothing factors kept.
  void set_fec(AdaptiveFecController target) noexcept;

 private:
  mutable std::mutex loop_mu_;
  ClosedLoopState loop_;
  mutable std::mutex reassembler_mu_;
  FecBlockReassembler reassembler_;
  mutable std::mutex fec_mu_;
  AdaptiveFecController fec_;
  mutable std::mutex health_mu_;
  NetworkHealthTracker health_;
};

}  // namespace quarrin::lanthe
