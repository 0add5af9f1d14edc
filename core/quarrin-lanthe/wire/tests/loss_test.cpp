#include <gtest/gtest.h>

#include "quarrin/lanthe/loss.hpp"

namespace quarrin::lanthe {
namespace {

TEST(LossFeedback, LocalSamplesSmoothAndSetTheBurst) {
  // {sent, lost} since the previous refresh from a local estimate of 10 % (prev counts 100/10).
  const struct {
    std::uint64_t sent, lost;
    float estimate;  // local estimate afterwards
    bool counted;    // the previous counts moved
  } cases[] = {
      {2, 1, 10.0f, false},  // no sample: at most one loss and two sends
      {10, 3, 20.0f, true},  // 30 % rising: half way
      {40, 2, 9.4f, true},   // 5 % falling: 12 % of the way
      {3, 7, 55.0f, true},   // more lost than sent: 100 %
  };
  for (const auto& c : cases) {
    LinkLossFeedback fb(PathCounters{100, 10});  // starts at 10 %
    fb.refresh({100 + c.sent, 10 + c.lost}, 40);
    EXPECT_NEAR(fb.closed_loop().local_loss_pct, c.estimate, 1e-4) << c.sent << "/" << c.lost;
    EXPECT_EQ(fb.closed_loop().prev_sent_packets, c.counted ? 100 + c.sent : 100);
  }
}

TEST(LossFeedback, BurstOfTheLocalSampleSteersTheFecTarget) {
  // The FEC target's burst moves toward max(reassembler 1, local b, peer 1): 2.5 for two losses,
  // 3 for three, 5 (the cap) for seven.
  const struct {
    std::uint64_t lost;
    float burst;
  } cases[] = {{2, 2.5f}, {3, 3.0f}, {7, 5.0f}};
  for (const auto& c : cases) {
    LinkLossFeedback fb;
    fb.refresh({40, c.lost}, 40);
    const float rise = 0.45f;
    EXPECT_NEAR(fb.fec().target_burst, rise * c.burst + (1 - rise) * 1.0f, 1e-5) << c.lost;
  }
}

TEST(LossFeedback, StartingValuesFromTheLinksFirstCounts) {
  const struct {
    PathCounters at;
    float local, burst, fec_loss, fec_burst;
  } cases[] = {
      {{10, 2}, 20, 2.0f, 20, 2.5f}, {{100, 1}, 5, 2.0f, 5, 2.5f}, {{100, 50}, 35, 2.0f, 35, 2.5f},
      {{0, 0}, 0, 1.0f, 0, 1.0f},    {{10, 0}, 0, 1.0f, 0, 1.0f},
  };
  for (const auto& c : cases) {
    LinkLossFeedback fb(c.at);
    EXPECT_FLOAT_EQ(fb.closed_loop().local_loss_pct, c.local);
    EXPECT_FLOAT_EQ(fb.closed_loop().peer_burst, c.burst);
    EXPECT_FLOAT_EQ(fb.fec().target_loss_pct, c.fec_loss);
    EXPECT_FLOAT_EQ(fb.fec().target_burst, c.fec_burst);
  }
}

TEST(LossFeedback, PeerReportsAreClampedAndOnlyRealLossMovesTheFecTarget) {
  LinkLossFeedback fb;
  fb.report_peer(150, 0.5f);  // applied as 100 % and 1.0
  EXPECT_FLOAT_EQ(fb.closed_loop().peer_loss_pct, 50);
  EXPECT_FLOAT_EQ(fb.closed_loop().peer_burst, 1);
  EXPECT_FLOAT_EQ(fb.fec().target_loss_pct, 45);   // toward 100 by 0.45
  EXPECT_FLOAT_EQ(fb.fec().target_burst, 1.225f);  // toward max(1, 1) raised to 1.5

  LinkLossFeedback burst;
  burst.set_reassembler({0, 40});
  burst.report_peer(10, 40);  // 16 to the average, min(max(40, 16), 32) = 32 to the target
  EXPECT_FLOAT_EQ(burst.closed_loop().peer_burst, 0.45f * 16 + 0.55f);
  EXPECT_FLOAT_EQ(burst.fec().target_burst, 0.45f * 32 + 0.55f);

  LinkLossFeedback small;
  small.report_peer(0.2f, 3);
  EXPECT_FLOAT_EQ(small.closed_loop().peer_loss_pct, 0.1f);
  EXPECT_FLOAT_EQ(small.fec().target_loss_pct, 0);
  EXPECT_FLOAT_EQ(small.fec().target_burst, 1);
}

TEST(LossFeedback, CombinedFigureAndTheFecTargetEasingBack) {
  LinkLossFeedback fb;
  fb.report_peer(40, 1);
  EXPECT_FLOAT_EQ(fb.refresh({2, 0}, 40), 20);  // max(local 0, peer 20)

  // Target 0.04 % with L below 0.25 after 20 packets: reset; at 1 %: eased to 0.88 %, the burst
  // easing back toward 1. Before 20 packets nothing moves.
  const struct {
    std::uint64_t sent;
    float start, loss, burst;
  } cases[] = {{20, 0.04f, 0, 1}, {20, 1, 0.88f, 0.12f + 0.88f * 3}, {19, 1, 1, 3}};
  for (const auto& c : cases) {
    LinkLossFeedback quiet;
    quiet.set_fec({c.start, 3});
    EXPECT_FLOAT_EQ(quiet.refresh({c.sent, 0}, 40), 0);
    EXPECT_NEAR(quiet.fec().target_loss_pct, c.loss, 1e-6) << c.start << " after " << c.sent;
    EXPECT_NEAR(quiet.fec().target_burst, c.burst, 1e-5) << c.start << " after " << c.sent;
  }
}

TEST(LossFeedback, RttTrackerAndObservedLoss) {
  LinkLossFeedback fb;
  fb.refresh({0, 0}, 40);
  EXPECT_FLOAT_EQ(fb.health().smoothed_rtt_ms, 40);
  EXPECT_FLOAT_EQ(fb.health().min_rtt_ms, 40);
  fb.refresh({0, 0}, 80);
  EXPECT_FLOAT_EQ(fb.health().smoothed_rtt_ms, 45);
  EXPECT_FLOAT_EQ(fb.health().min_rtt_ms, 40);

  LinkLossFeedback seen;
  seen.set_reassembler({2.5f, 1});
  EXPECT_FLOAT_EQ(seen.observed_rx_loss_pct({3, 1}), 2.5f);  // fewer than 4 sent: reassembler alone
  EXPECT_FLOAT_EQ(seen.observed_rx_loss_pct({8, 1}), 12.5f);
}

TEST(LossFeedback, PongFigure) {
  EXPECT_EQ(loss_pct_x100(37.125f), 3713);
  EXPECT_EQ(loss_pct_x100(0), 0);
  EXPECT_EQ(loss_pct_x100(-3), 0);
  EXPECT_EQ(loss_pct_x100(100), 10000);
  EXPECT_EQ(loss_pct_x100(250), 10000);
}

}  // namespace
}  // namespace quarrin::lanthe
