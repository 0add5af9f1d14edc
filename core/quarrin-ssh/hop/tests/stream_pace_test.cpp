// When a hop's socket is read while its server streams: a stream is seen whether it arrives
// several reads at a time or one packet per round, and an interactive exchange never waits.
#include <gtest/gtest.h>

#include <vector>

#include "../src/stream_pace.hpp"

using quarrin::ssh::StreamPace;
using namespace std::chrono_literals;

namespace {

constexpr int kMost = 32;

struct Round {
  std::chrono::microseconds at;  // since the first round began
  int reads;
  std::uint64_t took;
  bool streams;  // expected
};

struct Traffic {
  const char* name;
  std::vector<Round> rounds;
};

}  // namespace

TEST(StreamPace, SeesAStreamHoweverItArrivesAndNeverHoldsAnExchange) {
  const std::vector<Traffic> cases = {
      {"several reads waiting, all read", {{0us, 3, 12'000, true}}},
      {"more waiting than a round reads: read on at once", {{0us, kMost, 131'072, false}}},
      {"a pseudo-terminal's output, one packet per round",
       {{0us, 1, 3'500, false}, {90us, 1, 3'500, true}, {390us, 1, 3'500, true}, {700us, 1, 3'500, true}}},
      {"keystroke echoes close together", {{0us, 1, 36, false}, {100us, 1, 36, false}, {200us, 1, 52, false}}},
      {"two screens of output far apart", {{0us, 1, 3'500, false}, {50'000us, 1, 3'500, false}}},
      {"a piece of a transfer's packet found alone after it: read on at once",
       {{0us, 8, 32'768, true}, {200us, 1, 2'048, false}, {260us, 1, 36, false}}},
      {"a stream's end: an echo after bulk", {{0us, 1, 3'500, false}, {90us, 1, 3'500, true}, {390us, 1, 36, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPace pace;
    const auto t0 = StreamPace::Clock::now();
    for (const auto& r : c.rounds) {
      const auto started = t0 + r.at;
      EXPECT_EQ(pace.after_round(started, r.reads, kMost, r.took), r.streams) << "round at " << r.at.count() << " us";
      EXPECT_EQ(pace.streaming(), r.streams);
      if (r.streams) {
        EXPECT_EQ(pace.read_again_at(), started + StreamPace::kGap);
      }
    }
  }
}
