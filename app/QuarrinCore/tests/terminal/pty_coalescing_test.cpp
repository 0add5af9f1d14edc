// Terminal output pacing on a virtual clock, and reassembly of split characters and sequences.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/app/terminal/pty_coalescing.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kIntervalNs = 16'666'667;  // 1/60 s, rounded

struct Delivery {
  std::uint64_t at_ns;
  std::size_t size;
};

class CoalescingTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualDeliveryQueue> queue = std::make_shared<ManualDeliveryQueue>();
  std::vector<Delivery> deliveries;
  ByteVector delivered;

  std::shared_ptr<PtyCoalescingBuffer> make(PtyCoalescingOptions options = {}) {
    return PtyCoalescingBuffer::create(
        queue,
        [this](ByteVector b) {
          deliveries.push_back({queue->uptime_ns(), b.size()});
          delivered.insert(delivered.end(), b.begin(), b.end());
        },
        options);
  }
  std::uint64_t now() const { return queue->uptime_ns(); }
  // Runs jobs as their time comes until none is left.
  void run_all() {
    while (queue->run_next() > 0) {
    }
  }
};

TEST_F(CoalescingTest, SmallOutputGoesOutAtOnceUntilTheBurstLimit) {
  auto buf = make();
  const std::uint64_t start = now();
  for (int i = 0; i < 4; ++i) {
    buf->append("ab");
    queue->run_due();
    queue->advance(1ms);
  }
  // Three immediate batches; the fourth waits for one interval after the third.
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].at_ns, start);
  EXPECT_EQ(deliveries[2].at_ns, start + 2'000'000);
  ASSERT_TRUE(queue->next_due());
  EXPECT_EQ(*queue->next_due(), deliveries[2].at_ns + kIntervalNs);
  run_all();
  ASSERT_EQ(deliveries.size(), 4u);
  EXPECT_EQ(deliveries[3].at_ns, deliveries[2].at_ns + kIntervalNs);
  EXPECT_EQ(std::string(delivered.begin(), delivered.end()), "abababab");

  // After a quiet interval an echo is immediate again.
  queue->advance(std::chrono::nanoseconds(kIntervalNs));
  buf->append("x");
  EXPECT_EQ(queue->run_due(), 1u);
  EXPECT_EQ(deliveries.size(), 5u);
}

TEST_F(CoalescingTest, BulkOutputIsCutIntoOneBatchPerInterval) {
  auto buf = make();
  const std::uint64_t start = now();
  buf->append(std::string(1 << 20, 'x'));
  run_all();
  ASSERT_EQ(deliveries.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(deliveries[i].size, 262144u);
    EXPECT_EQ(deliveries[i].at_ns, start + i * kIntervalNs);
  }
  EXPECT_EQ(buf->buffered_byte_count(), 0);
}

TEST_F(CoalescingTest, ABacklogOverTheCapKeepsTheNewestBytesAndCountsTheRest) {
  auto buf = make();
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += std::string(1 << 20, static_cast<char>('a' + i));
  for (std::size_t off = 0; off < burst.size(); off += 65536) buf->append(std::string_view(burst).substr(off, 65536));
  EXPECT_EQ(buf->dropped_byte_count(), 4 << 20);
  EXPECT_EQ(buf->buffered_byte_count(), 16 << 20);
  run_all();
  EXPECT_EQ(delivered.size(), 16u << 20);
  EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), burst.end() - (16 << 20)));
  EXPECT_EQ(buf->dropped_byte_count(), 4 << 20);
}

TEST_F(CoalescingTest, TheFirstBatchAfterADropIsAnnouncedAsACut) {
  std::vector<std::size_t> cuts;  // deliveries made before each announcement
  PtyCoalescingOptions options;
  options.max_buffered_bytes = 1 << 20;
  options.on_cut = [&] { cuts.push_back(deliveries.size()); };
  auto buf = make(options);
  buf->append(std::string(1000, 'a'));
  run_all();
  ASSERT_EQ(deliveries.size(), 1u);
  buf->append(std::string(3 << 19, 'b'));  // half a mebibyte over the cap
  run_all();
  EXPECT_EQ(cuts, std::vector<std::size_t>{1});
  EXPECT_EQ(buf->dropped_byte_count(), 1 << 19);
  buf->append(std::string(1000, 'c'));  // nothing dropped: no announcement
  run_all();
  EXPECT_EQ(cuts.size(), 1u);
  buf->append(std::string(3 << 19, 'd'));
  buf->clear();  // what was cut is gone: the next batch starts afresh
  buf->append("e");
  run_all();
  EXPECT_EQ(cuts.size(), 1u);
}

TEST_F(CoalescingTest, FlushNowDrainsWhatWaitsBackToBackThenPacesTheRest) {
  auto buf = make(PtyCoalescingOptions{.flush_interval = 1s});  // slow: nothing goes out on its own
  buf->append(std::string(600 * 1024, 'x'));
  EXPECT_EQ(queue->run_due(), 0u);
  buf->flush_now();
  queue->run_due();
  ASSERT_EQ(deliveries.size(), 3u);
  EXPECT_EQ(deliveries[0].size, 262144u);
  EXPECT_EQ(deliveries[1].size, 262144u);
  EXPECT_EQ(deliveries[2].size, 88u * 1024);
  EXPECT_EQ(deliveries[0].at_ns, deliveries[2].at_ns);
}

// With a feed budget a backlog is not paced by the interval: each delivery feeds batches until the
// budget is spent (here each batch takes the consumer 2 ms) and the next one follows at once, so
// the consumer's speed, not the frame rate, bounds the throughput.
TEST_F(CoalescingTest, AFeedBudgetDeliversABacklogBackToBackInSlices) {
  std::vector<std::size_t> slice_ends;  // deliveries made when each slice ended
  PtyCoalescingOptions options;
  options.feed_budget = 5ms;
  options.on_delivered = [&] { slice_ends.push_back(deliveries.size()); };
  auto buf = PtyCoalescingBuffer::create(
      queue,
      [&](ByteVector b) {
        deliveries.push_back({queue->uptime_ns(), b.size()});
        delivered.insert(delivered.end(), b.begin(), b.end());
        queue->advance(2ms);
      },
      options);
  const std::uint64_t start = now();
  buf->append(std::string(2 << 20, 'x'));
  run_all();
  EXPECT_EQ(delivered.size(), 2u << 20);
  ASSERT_EQ(deliveries.size(), 8u);
  // A batch starts while less than the budget is spent: four of 2 ms, then the rest.
  EXPECT_EQ(slice_ends, (std::vector<std::size_t>{4, 8}));
  for (std::size_t i = 0; i < deliveries.size(); ++i) EXPECT_EQ(deliveries[i].at_ns, start + i * 2'000'000);

  // Small output still goes out at once, and a trickle is still coalesced to one delivery a frame.
  deliveries.clear();
  slice_ends.clear();
  queue->advance(1s);
  buf->append("a");
  queue->run_due();
  EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(CoalescingTest, AWaitingProducerReturnsOnceThereIsRoomOrNobodyTakes) {
  auto buf = make();
  buf->append(std::string(1 << 20, 'x'));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = buf->wait_for_room(300 * 1024, 30s) ? 1 : 0; });
  // Only batches taken make room: the producer returns after three of four.
  while (result < 0) {
    if (queue->run_next() == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(result, 1);
  EXPECT_LE(buf->buffered_byte_count(), 300 * 1024);
  EXPECT_GE(deliveries.size(), 3u);

  // A consumer that takes nothing is waited for only as long as the patience; a stopped buffer
  // releases its producer at once.
  buf->append(std::string(1 << 20, 'y'));
  EXPECT_FALSE(buf->wait_for_room(0, 20ms));
  std::thread stopped([&] { result = buf->wait_for_room(0, 30s) ? 1 : 0; });
  buf->stop();
  stopped.join();
  EXPECT_EQ(result, 0);
}

TEST_F(CoalescingTest, StopClearAndIntervalChanges) {
  auto buf = make();
  buf->append(std::string(1 << 20, 'x'));
  queue->run_due();
  EXPECT_EQ(deliveries.size(), 1u);
  buf->clear();  // the scheduled batch is dropped
  run_all();
  EXPECT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(buf->buffered_byte_count(), 0);

  buf->stop();
  buf->append("late");
  buf->flush_now();
  run_all();
  EXPECT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(buf->buffered_byte_count(), 0);

  auto other = make(PtyCoalescingOptions{.flush_interval = 0s, .max_bytes_per_flush = 0, .max_buffered_bytes = 1});
  EXPECT_EQ(other->flush_interval(), 1ms);
  EXPECT_EQ(other->max_bytes_per_flush(), 1);
  EXPECT_EQ(other->max_buffered_bytes(), 1);

  // A shorter interval takes effect for a batch already scheduled.
  auto slow = make(PtyCoalescingOptions{.flush_interval = 10s});
  deliveries.clear();
  slow->append("x");
  ASSERT_TRUE(queue->next_due());
  EXPECT_EQ(*queue->next_due(), now() + 10'000'000'000ull);
  queue->advance(5ms);
  slow->set_flush_interval(2ms);
  queue->run_due();
  EXPECT_EQ(deliveries.size(), 1u);
}

TEST_F(CoalescingTest, TheConsumerMayAppendAndJobsOfADeadBufferDoNothing) {
  std::shared_ptr<PtyCoalescingBuffer> buf;
  int calls = 0;
  buf = PtyCoalescingBuffer::create(queue, [&](ByteVector) {
    if (++calls == 1) buf->append("again");
  });
  buf->append("once");
  run_all();
  EXPECT_EQ(calls, 2);

  buf->append(std::string(1 << 20, 'x'));
  buf.reset();
  run_all();
  EXPECT_EQ(calls, 2);
}

TEST_F(CoalescingTest, BatchesEndOnCharacterBoundaries) {
  auto buf = make(PtyCoalescingOptions{.max_bytes_per_flush = 10});
  // "€" is E2 82 AC: a cut after 10 bytes would split the third one.
  std::string text = "ab€€€c";
  buf->append(text);
  run_all();
  ASSERT_GE(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].size, 8u);  // "ab€€", not two bytes of the third as well
  EXPECT_EQ(std::string(delivered.begin(), delivered.end()), text);
}

TEST(Utf8ChunkReassembler, HoldsBackUnfinishedCharactersAndSequences) {
  auto bytes = [](std::initializer_list<int> l) {
    ByteVector b;
    for (int v : l) b.push_back(static_cast<std::uint8_t>(v));
    return b;
  };
  {
    Utf8ChunkReassembler r;
    EXPECT_TRUE(r.process(bytes({0xE2, 0x82}), false).empty());
    EXPECT_EQ(r.pending_count(), 2u);
    EXPECT_EQ(r.process(bytes({0xAC}), false), bytes({0xE2, 0x82, 0xAC}));
  }
  {
    Utf8ChunkReassembler r;
    EXPECT_EQ(r.process(bytes({0x61, 0x62, 0x63, 0x1B, 0x5B, 0x33, 0x31}), true), bytes({0x61, 0x62, 0x63}));
    EXPECT_EQ(r.pending_count(), 4u);
    EXPECT_EQ(r.process(bytes({0x6D}), true), bytes({0x1B, 0x5B, 0x33, 0x31, 0x6D}));
  }
  {
    Utf8ChunkReassembler r;
    const std::string osc_bel = "x\x1b]0;title\x07";
    const std::string osc_open = "x\x1b]0;title";
    auto span = [](const std::string& s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(r.process(span(osc_bel), true).size(), osc_bel.size());
    EXPECT_EQ(r.process(span(osc_open), true).size(), 1u);
    EXPECT_EQ(r.flush_pending().size(), osc_open.size() - 1);
    // Without escape preservation only an unfinished character is held.
    EXPECT_EQ(r.process(span(osc_open), false).size(), osc_open.size());
    // An escape that began before the window passes unchanged.
    Utf8ChunkReassembler narrow(0);
    EXPECT_EQ(narrow.max_ansi_hold_bytes(), 8);
    const std::string long_osc = "\x1b]0;a long title";
    EXPECT_EQ(narrow.process(span(long_osc), true).size(), long_osc.size());
  }
  // Tails: lone lead, three continuation bytes, complete 4-byte character, invalid lead.
  EXPECT_EQ(incomplete_utf8_tail(bytes({0x61, 0xF0})), 1u);
  EXPECT_EQ(incomplete_utf8_tail(bytes({0x80, 0x80, 0x80})), 0u);
  EXPECT_EQ(incomplete_utf8_tail(bytes({0xF0, 0x9F, 0x98, 0x80})), 0u);
  EXPECT_EQ(incomplete_utf8_tail(bytes({0xF0, 0x9F, 0x98})), 3u);
  EXPECT_EQ(incomplete_utf8_tail(bytes({0xF8, 0x80})), 0u);
  // A start no byte can complete (overlong, surrogate, past U+10FFFF) is not held back.
  EXPECT_EQ(incomplete_utf8_tail(bytes({0x61, 0xE0, 0x80})), 0u);
  EXPECT_EQ(incomplete_utf8_tail(bytes({0x61, 0xED, 0xA0})), 0u);
  EXPECT_EQ(incomplete_utf8_tail(bytes({0xF4, 0x90})), 0u);
  EXPECT_EQ(incomplete_utf8_tail(bytes({0xC1})), 0u);
}

}  // namespace
}  // namespace quarrin::app
