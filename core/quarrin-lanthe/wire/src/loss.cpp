#include "quarrin/lanthe/loss.hpp"

#include <algorithm>
#include <cmath>

namespace quarrin::lanthe {

void NetworkHealthTracker::feed(float rtt_ms) noexcept {
  if (has_rtt_sample) {
    smoothed_rtt_ms = 0.875f * smoothed_rtt_ms + 0.125f * rtt_ms;
    min_rtt_ms = std::min(min_rtt_ms, rtt_ms);
  } else {
    smoothed_rtt_ms = rtt_ms;
    min_rtt_ms = rtt_ms;
    has_rtt_sample = true;
  }
}

float smooth_toward(float x, float v, float rise, float fall) noexcept {
  const float a = v >= x ? rise : fall;
  return a * v + (1 - a) * x;
}

std::uint16_t loss_pct_x100(float percent) noexcept {
  if (!(percent > 0)) return 0;  // NaN too
  const double scaled = std::round(static_cast<double>(percent) * 100.0);
  return static_cast<std::uint16_t>(std::min(scaled, 10000.0));
}

LinkLossFeedback::LinkLossFeedback(PathCounters at_start) noexcept {
  if (at_start.lost > 0 && at_start.sent > 0) {
    const float loss =
        std::clamp(100.0f * static_cast<float>(at_start.lost) / static_cast<float>(at_start.sent), 5.0f, 35.0f);
    loop_ = {at_start.sent, at_start.lost, loss, 0, 2.0f};
    fec_.target_loss_pct = loss;
    fec_.target_burst = 2.5f;
  }
}

float LinkLossFeedback::refresh(PathCounters now, float rtt_ms) noexcept {
  float combined = 0;
  float local_burst = 1.5f;
  float peer_burst = 1;
  {
    std::lock_guard lock(loop_mu_);
    const std::uint64_t ds = now.sent > loop_.prev_sent_packets ? now.sent - loop_.prev_sent_packets : 0;
    const std::uint64_t dl = now.lost > loop_.prev_lost_packets ? now.lost - loop_.prev_lost_packets : 0;
    if (!(dl <= 1 && ds <= 2)) {
      const float sample =
          std::min(100.0f, 100.0f * static_cast<float>(dl) / static_cast<float>(std::max({ds, dl, std::uint64_t{1}})));
      loop_.local_loss_pct = smooth_toward(loop_.local_loss_pct, sample, 0.5f, 0.12f);
      local_burst = dl > 2 ? static_cast<float>(std::min<std::uint64_t>(dl, 5)) : dl == 2 ? 2.5f : 1.5f;
      loop_.prev_sent_packets = now.sent;
      loop_.prev_lost_packets = now.lost;
    }
    combined = std::max(loop_.local_loss_pct, loop_.peer_loss_pct);
    peer_burst = loop_.peer_burst;
  }
  float reassembled_burst;
  {
    std::lock_guard lock(reassembler_mu_);
    reassembled_burst = reassembler_.observed_burst;
  }
  if (combined >= 0.25f) {
    const float burst = std::max({reassembled_burst, local_burst, peer_burst, 1.0f});
    std::lock_guard lock(fec_mu_);
    const float target_loss = std::min(combined, 100.0f);
    const float target_burst = std::min(burst, 32.0f);
    fec_.target_loss_pct = smooth_toward(fec_.target_loss_pct, target_loss, fec_.rise_alpha, fec_.fall_alpha);
    fec_.target_burst = smooth_toward(fec_.target_burst, target_burst, fec_.rise_alpha, fec_.fall_alpha);
  } else {
    float current;
    {
      std::lock_guard lock(fec_mu_);
      current = fec_.target_loss_pct;
    }
    if (now.sent >= 20 && current > 0) {
      std::lock_guard lock(fec_mu_);
      if (fec_.target_loss_pct < 0.05f) {
        fec_.target_loss_pct = 0;
        fec_.target_burst = 1;
      } else {
        fec_.target_loss_pct *= 1 - fec_.fall_alpha;
        const float c = fec_.target_burst > 1.0f ? fec_.fall_alpha : fec_.rise_alpha;
        fec_.target_burst = c + (1 - c) * fec_.target_burst;
      }
    }
  }
  feed_rtt(rtt_ms);
  return combined;
}

void LinkLossFeedback::report_peer(float loss_pct, float burst) noexcept {
  const float loss = std::clamp(std::isnan(loss_pct) ? 0.0f : loss_pct, 0.0f, 100.0f);
  const float b = std::clamp(std::isnan(burst) ? 1.0f : burst, 1.0f, 16.0f);
  {
    std::lock_guard lock(loop_mu_);
    loop_.peer_loss_pct = smooth_toward(loop_.peer_loss_pct, loss, 0.5f, 0.15f);
    loop_.peer_burst = smooth_toward(loop_.peer_burst, b, 0.45f, 0.15f);
  }
  if (loss < 0.25f) return;
  float reassembled_burst;
  {
    std::lock_guard lock(reassembler_mu_);
    reassembled_burst = reassembler_.observed_burst;
  }
  const float target_burst = std::clamp(std::max(reassembled_burst, b), 1.5f, 32.0f);
  std::lock_guard lock(fec_mu_);
  fec_.target_loss_pct = smooth_toward(fec_.target_loss_pct, loss, fec_.rise_alpha, fec_.fall_alpha);
  fec_.target_burst = smooth_toward(fec_.target_burst, target_burst, fec_.rise_alpha, fec_.fall_alpha);
}

float LinkLossFeedback::observed_rx_loss_pct(PathCounters now) const noexcept {
  float r;
  {
    std::lock_guard lock(reassembler_mu_);
    r = reassembler_.observed_loss_pct;
  }
  const float p = now.sent >= 4 ? 100.0f * static_cast<float>(now.lost) / static_cast<float>(now.sent) : 0.0f;
  return std::clamp(std::max(r, p), 0.0f, 100.0f);
}

void LinkLossFeedback::feed_rtt(float rtt_ms) noexcept {
  std::lock_guard lock(health_mu_);
  health_.feed(rtt_ms);
}

ClosedLoopState LinkLossFeedback::closed_loop() const noexcept {
  std::lock_guard lock(loop_mu_);
  return loop_;
}
AdaptiveFecController LinkLossFeedback::fec() const noexcept {
  std::lock_guard lock(fec_mu_);
  return fec_;
}
FecBlockReassembler LinkLossFeedback::reassembler() const noexcept {
  std::lock_guard lock(reassembler_mu_);
  return reassembler_;
}
NetworkHealthTracker LinkLossFeedback::health() const noexcept {
  std::lock_guard lock(health_mu_);
  return health_;
}
void LinkLossFeedback::set_reassembler(FecBlockReassembler r) noexcept {
  std::lock_guard lock(reassembler_mu_);
  reassembler_ = r;
}

void LinkLossFeedback::set_fec(AdaptiveFecController target) noexcept {
  std::lock_guard lock(fec_mu_);
  fec_.target_loss_pct = target.target_loss_pct;
  fec_.target_burst = target.target_burst;
}

}  // namespace quarrin::lanthe
