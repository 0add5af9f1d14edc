// What every hub exchange shares: the memory of hubs that answer only version 1, the signalling
// clock, the limit of two slot-key derivations at once, the proof-of-work solver, and the texts of
// a hub's refusals and of the relay-to-direct upgrade.
#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <thread>

#include "quarrin/base/person_text.hpp"
#include "quarrin/lanthe/claim.hpp"
#include "quarrin/lanthe/dial.hpp"
#include "quarrin/lanthe/hub_state.hpp"
#include "quarrin/lanthe/upgrade.hpp"
#include "quarrin/peer/crypto/slot_proofs.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "support.hpp"

namespace quarrin::lanthe {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

TEST(PreferV1Cache, KeysAreNormalisedEntriesExpireAndTheSoonestIsEvicted) {
  PreferV1Cache cache(50ms);
  const std::string key(64, 'a');
  // Marked in an unusual form, an IPv4 address mapped into IPv6 and an upper-case key with blanks
  // around it, then looked up in the plain form. The port remains part of the key, so 28417 is a
  // different hub.
  cache.mark(addr("[::ffff:192.0.2.1]:28416"), "  " + std::string(64, 'A') + "\t");
  EXPECT_TRUE(cache.is_cached(addr("192.0.2.1:28416"), key));
  EXPECT_FALSE(cache.is_cached(addr("192.0.2.1:28417"), key));
  cache.clear(addr("192.0.2.1:28416"), key);
  EXPECT_FALSE(cache.is_cached(addr("192.0.2.1:28416"), key));

  cache.mark(addr("192.0.2.1:28416"), key);
  // 80 ms outlasts the 50 ms lifetime given to this cache.
  std::this_thread::sleep_for(80ms);
  EXPECT_FALSE(cache.is_cached(addr("192.0.2.1:28416"), key));
  EXPECT_EQ(cache.size(), 0u);  // the expired entry found was removed

  // Room for 256 entries, with a lifetime of 600 s so that none expires during the test and only
  // eviction can remove one.
  PreferV1Cache full(std::chrono::seconds(600), 256);
  // All entries get the same lifetime, so the order of insertion is the order of expiry and port
  // 1000 is the first to go.
  for (int i = 0; i < 256; ++i)
    full.mark(*SocketAddress::parse_ip("10.0.0.1", static_cast<std::uint16_t>(1000 + i)), key);
  full.mark(*SocketAddress::parse_ip("10.0.0.1", 1000 + 5), key);  // present: renewed, nothing evicted
  EXPECT_EQ(full.size(), 256u);
  EXPECT_TRUE(full.is_cached(*SocketAddress::parse_ip("10.0.0.1", 1000), key));
  full.mark(addr("10.0.0.2:1"), key);  // new: the one that expires soonest (the first) makes room
  EXPECT_EQ(full.size(), 256u);
  // Port 1000 was looked up a moment ago and is evicted all the same: a lookup does not renew an
  // entry, only mark does.
  EXPECT_FALSE(full.is_cached(*SocketAddress::parse_ip("10.0.0.1", 1000), key));
  EXPECT_TRUE(full.is_cached(*SocketAddress::parse_ip("10.0.0.1", 1005), key));
  EXPECT_TRUE(full.is_cached(addr("10.0.0.2:1"), key));
}

TEST(SignalClock, RecalibratesToTheHubAndSaturates) {
  SignalClock clock;
  const std::int64_t now = std::time(nullptr);
  // The offset is the hub's time less the local time, here 120 s. The tolerance of 2 s allows for
  // the second ticking over between the clock readings.
  clock.recalibrate(now + 120);
  EXPECT_NEAR(static_cast<double>(clock.offset_secs()), 120.0, 2.0);
  EXPECT_NEAR(static_cast<double>(clock.calibrated_unix_secs() - now), 120.0, 2.0);
  // Subtracting the local time from the smallest value would overflow, so the offset stops at that
  // minimum.
  clock.recalibrate(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(clock.offset_secs(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(clock.calibrated_unix_secs(), std::numeric_limits<std::int64_t>::min() + now);
  // Here the offset itself fits, and adding the local time leads back to the maximum. Should a
  // second pass in between, the sum stops there instead of wrapping.
  clock.recalibrate(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(clock.calibrated_unix_secs(), std::numeric_limits<std::int64_t>::max());

  // Blanks around the key and upper-case digits are accepted. The refusals are one digit too few,
  // and the right length with a character that is not hexadecimal.
  EXPECT_TRUE(is_valid_ed25519_pubkey_hex(" " + std::string(64, 'F') + "\n"));
  EXPECT_FALSE(is_valid_ed25519_pubkey_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_valid_ed25519_pubkey_hex(std::string(63, 'a') + "g"));
}

// Three derivations at once: two run, the third waits for a permit; a waiter cancelled while it
// waits takes nothing; a closed semaphore refuses with Cancelled.
TEST(KdfSemaphore, TwoDerivationsAtATimeAndCancelledWaitersTakeNothing) {
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  auto kdf = AsyncSemaphore::make(2);
  std::mutex mu;
  int running = 0, most = 0;
  // Keeps the highest number of jobs seen running at once. The lock is released before the sleep;
  // held through it, the jobs would run one after another and the highest count would be 1.
  auto derive = [&] {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++running);
    }
    // Long enough for the jobs to overlap, which the count of two depends on.
    std::this_thread::sleep_for(150ms);
    {
      std::lock_guard lock(mu);
      --running;
    }
    return peer::crypto::derive_unattended_slot_secrets("123456789", "pass1234", std::string(64, 'a'));
  };
  auto ex = runtime.executor();
  std::vector<rt::JoinHandle<std::shared_ptr<const peer::crypto::BlindCodeSecrets>>> dials;
  for (int i = 0; i < 3; ++i) dials.push_back(rt::spawn(ex, derive_slot_keys(kdf, derive)));
  // Joining each job matters beyond its result: they refer to mu, running and most, and once they
  // have ended most can be read without the lock.
  for (auto& d : dials) EXPECT_TRUE(runtime.block_on(d.join()).value());
  // Exactly 2: a 3 would mean the limit was broken, a 1 that the jobs did not overlap.
  EXPECT_EQ(most, 2);
  EXPECT_EQ(kdf->available(), 2u);

  // Both permits held by long jobs; a third dial waits and is cancelled while it waits.
  auto slow = [&] {
    std::this_thread::sleep_for(300ms);
    return peer::crypto::derive_unattended_slot_secrets("123456789", "pass1234", std::string(64, 'a'));
  };
  auto a = rt::spawn(ex, derive_slot_keys(kdf, slow));
  auto b = rt::spawn(ex, derive_slot_keys(kdf, slow));
  // Without this wait the third job could take a permit before one of the first two and would then
  // not be waiting at all.
  ASSERT_TRUE(testing::wait_until([&] { return kdf->available() == 0; }));
  auto waiting = rt::spawn(ex, derive_slot_keys(kdf, slow));
  // Shows that the third job is queued and has not merely failed to start yet, so the abort
  // reaches it while it waits.
  ASSERT_TRUE(testing::wait_until([&] { return kdf->waiting() == 1; }));
  waiting.abort();
  EXPECT_TRUE(runtime.block_on(waiting.join()).is_cancelled());
  EXPECT_TRUE(runtime.block_on(a.join()).value());
  EXPECT_TRUE(runtime.block_on(b.join()).value());
  // Polled, so a permit that comes back a moment after the join still counts. Both being free
  // shows that the cancelled waiter kept none.
  EXPECT_TRUE(testing::wait_until([&] { return kdf->available() == 2; }));

  // A refused input and a job that dies.
  auto refused = [] { return peer::crypto::derive_unattended_slot_secrets("123456789", "aaaaaaaa", "r"); };
  // The derivation refuses this input, and the dial sees that as failed authentication, not as a
  // transport error.
  try {
    runtime.block_on(derive_slot_keys(kdf, refused));
    ADD_FAILURE();
  } catch (const LantheError& e) {
    EXPECT_EQ(e.kind(), LantheError::Kind::AuthFailed);
  }
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The exception's text must reach the caller inside a LantheError.
  auto dies = []() -> peer::crypto::BlindCodeSecrets { throw std::runtime_error("out of memory"); };
  try {
    runtime.block_on(derive_slot_keys(kdf, dies));
    ADD_FAILURE();
  } catch (const LantheError& e) {
    EXPECT_EQ(e.to_string(), "Brisle transport error: KDF worker panicked: out of memory");
  }
  // Neither the refusal nor the exception may keep a permit, or later dials would slowly run out
  // of them.
  EXPECT_EQ(kdf->available(), 2u);
  // Comes last, since from here on the semaphore gives out no more permits.
  kdf->close();
  try {
    runtime.block_on(derive_slot_keys(kdf, slow));
    ADD_FAILURE();
  } catch (const LantheError& e) {
    EXPECT_EQ(e.kind(), LantheError::Kind::Cancelled);
  }
}

TEST(MicroPow, NoWorkTooHardSolvedAndCancelled) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  rt::Runtime runtime(rt::Runtime::Options{.worker_threads = 2});
  rt::CancellationToken token;
  // No difficulty and a difficulty of 0 both mean that there is nothing to solve, so no nonce
  // comes back.
  EXPECT_EQ(runtime.block_on(solve_challenge_micro_pow("c00k1e", "Lab hub", token, std::nullopt)), std::nullopt);
  EXPECT_EQ(runtime.block_on(solve_challenge_micro_pow("c00k1e", "Lab hub", token, std::uint8_t{0})), std::nullopt);
  try {
    // One bit above the limit of 24 is refused, which bounds the work a hub can ask for.
    runtime.block_on(solve_challenge_micro_pow("c00k1e", "Lab hub", token, std::uint8_t{25}));
    ADD_FAILURE();
  } catch (const LantheError& e) {
    EXPECT_EQ(e.shown(), "Brisle signaling error: Sorvane「Lab hub」下发的校验难度 (25 bits) 超出安全上限 (24)");
  }
  const auto nonce = runtime.block_on(solve_challenge_micro_pow("c00k1e", "Lab hub", token, std::uint8_t{12}));
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(peer::crypto::verify_micro_pow(peer::crypto::as_bytes("c00k1e"), 12, *nonce));

  // A search too long for its budget, and one cancelled while it runs.
  try {
    // 24 bits is still allowed, so this failure comes from the 20 ms budget and not from the limit
    // on difficulty.
    runtime.block_on(solve_challenge_micro_pow("c00k1e", "Lab hub", token, std::uint8_t{24}, 20ms));
    ADD_FAILURE();
  } catch (const LantheError& e) {
    EXPECT_EQ(e.shown(), "Brisle signaling error: Sorvane「Lab hub」反滥用校验求解超时或失败，请稍后再试");
  }
  auto ex = runtime.executor();
  // The budget of 30 s is far longer than the test waits, so cancellation and not a time-out has
  // to end this search.
  auto solving = rt::spawn(ex, solve_challenge_micro_pow("c00k1e", "Lab hub", token, std::uint8_t{24}, 30s));
  // Gives the search time to start, so that the cancel reaches it while it runs.
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  token.cancel();
  try {
    (void)runtime.block_on(solving.join());
    ADD_FAILURE();
  } catch (const LantheError& e) {
    EXPECT_EQ(e.kind(), LantheError::Kind::Cancelled);
  }
  // Far below the 30 s budget, so the search itself must notice the token and not run on to its
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The token stays cancelled, so even an easy challenge is refused with it.
  EXPECT_THROW(runtime.block_on(solve_challenge_micro_pow("c00k1e", "Lab hub", token, std::uint8_t{8})), LantheError);
}

TEST(HubTexts, SlotRefusalsAndTheUpgradeStage) {
  const text::PersonLanguageScope zh(text::PersonLanguage::SimplifiedChinese);  // the texts below are the Chinese forms
  using U = peer::SignalingMsg::CodeSlotUnavailable;
  EXPECT_EQ(code_slot_unavailable_error(U{"unauthorized", 30, std::nullopt}, "Lab", true).shown(),
            "Brisle authentication failed: Sorvane「Lab」拒绝了 Access Key: unauthorized（锁定 30 秒）");
  // This reason is worded differently from "unauthorized" but also counts as failed
  // authentication, while "not_found" below is a signaling error.
  EXPECT_EQ(code_slot_unavailable_error(U{"bad access_key", std::nullopt, std::nullopt}, "Lab", true).kind(),
            LantheError::Kind::AuthFailed);
  // The last argument picks the closing advice: true asks both sides to use the same hub, false
  // suggests switching to the peer's self-hosted node. A lock time, when there is one, follows the
  // reason directly.
  EXPECT_EQ(
      code_slot_unavailable_error(U{"not_found", std::nullopt, std::nullopt}, "Lab", true).shown(),
      "Brisle signaling error: 在「Lab」未找到该 8 位码/9 位 ID 盲槽 (CodeSlotNotFound / slot unavailable: "
      "not_found)；请确认对端在线且码/口令正确。若被控端使用官方内置 Sorvane 或其他自建节点，请确认双方使用同一 Sorvane");
  EXPECT_EQ(
      code_slot_unavailable_error(U{"not_found", 5, std::nullopt}, "Ostrel", false).shown(),
      "Brisle signaling error: 在「Ostrel」未找到该 8 位码/9 位 ID 盲槽 (CodeSlotNotFound / slot unavailable: "
      "not_found（锁定 5 秒）)；请确认对端在线且码/口令正确。若被控端接入了私有自建 Sorvane，请在连接面板切换至对应自建节点");
  {
    // An English interface reads them in English.
    const text::PersonLanguageScope en(text::PersonLanguage::English);
    EXPECT_EQ(code_slot_unavailable_error(U{"unauthorized", 30, std::nullopt}, "Lab", true).shown(),
              "Brisle authentication failed: Sorvane \"Lab\" refused the Access Key: unauthorized (locked for 30s)");
    EXPECT_EQ(
        code_slot_unavailable_error(U{"not_found", 5, std::nullopt}, "Ostrel", false).shown(),
        "Brisle signaling error: No slot for this 8-character code / 9-digit ID on \"Ostrel\" (CodeSlotNotFound / "
        "slot unavailable: not_found (locked for 5s)): make sure the peer is online and the code and password are "
        "right. If the peer joined a private self-hosted Sorvane, switch to that node in the connect panel.");
  }

  // The time is rounded to one decimal: 18.44 becomes 18.4 and 0.96 becomes 1.0.
  EXPECT_EQ(path_upgraded_text(peer::ConnectionPath::DirectUrl, 18.44f), "Upgraded from Relay to DirectUrl (18.4ms)");
  EXPECT_EQ(path_upgraded_text(peer::ConnectionPath::LanDirect, 0.96f), "Upgraded from Relay to LanDirect (1.0ms)");
  // With true the time is only raised to at least 300 ms, so 30 s stays and 10 ms becomes 300.
  // With false it is held between 50 and 300 ms: 30 s becomes 300 ms, 10 ms becomes 50 and 120 ms
  // stays.
  EXPECT_EQ(retirement_drain(true, 30s), 30s);
  EXPECT_EQ(retirement_drain(true, 10ms), 300ms);
  EXPECT_EQ(retirement_drain(false, 30s), 300ms);
  EXPECT_EQ(retirement_drain(false, 10ms), 50ms);
  EXPECT_EQ(retirement_drain(false, 120ms), 120ms);
}

}  // namespace
}  // namespace quarrin::lanthe
