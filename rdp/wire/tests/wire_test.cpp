// Golden bytes both ends of the helper's pipe must produce and accept: the frame header, the fixed
// payloads and the frame file's header and name; and the input trace file both ends write.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/rdp/wire.hpp"

using namespace quarrin::rdp;

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RdpWire, HeaderGoldenBytes) {
  std::uint8_t out[kFrameHeaderSize];
  ASSERT_TRUE(rdp_encode_header(135, 0, 0x01020304, 8, out));
  EXPECT_EQ(Bytes(out, out + 12), (Bytes{0x51, 0x44, 0x87, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x08}));

  rdp_frame_header h;
  const std::uint8_t in[] = {0x51, 0x44, 0x05, 0x7F, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x10, 0x00, 0x00};
  ASSERT_TRUE(rdp_decode_header(in, &h));
  EXPECT_EQ(h.type, 5);
  EXPECT_EQ(h.flags, 0x7F);  // carried, never looked at
  EXPECT_EQ(h.seq, 0xFFFFFFFEu);
  EXPECT_EQ(h.length, kMaxFramePayload);  // exactly the limit is a frame
}

TEST(RdpWire, HeaderRefusals) {
  struct Case {
    const char* what;
    std::uint8_t bytes[12];
  } cases[] = {
      {"second magic byte", {0x51, 0x45, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"first magic byte", {0x50, 0x44, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"length one above the limit", {0x51, 0x44, 1, 0, 0, 0, 0, 1, 0x00, 0x10, 0x00, 0x01}},
      {"length far above", {0x51, 0x44, 1, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    rdp_frame_header h;
    EXPECT_FALSE(rdp_decode_header(c.bytes, &h)) << c.what;
  }
  std::uint8_t out[12];
  EXPECT_FALSE(rdp_encode_header(1, 0, 1, kMaxFramePayload + 1, out));
  EXPECT_FALSE(rdp_decode_header(nullptr, nullptr));
}

TEST(RdpWire, FixedPayloadGoldenBytes) {
  // Resize 2560 x 1440 at 200 percent.
  const Bytes resize = {0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x05, 0xA0, 0x00, 0x00, 0x00, 0xC8};
  rdp_resize_request r;
  ASSERT_TRUE(rdp_decode_resize(resize.data(), resize.size(), &r));
  EXPECT_EQ(r.width, 2560u);
  EXPECT_EQ(r.height, 1440u);
  EXPECT_EQ(r.scale_percent, 200u);
  std::uint8_t out[32];
  ASSERT_TRUE(rdp_encode_resize(&r, out));
  EXPECT_EQ(Bytes(out, out + 12), resize);

  // Mouse: flags, x, y, a negative wheel delta, reserved.
  const Bytes mouse = {0x00, 0x23, 0x01, 0x02, 0x03, 0x04, 0xFF, 0x88, 0xDE, 0xAD, 0xBE, 0xEF};
  rdp_mouse_event m;
  ASSERT_TRUE(rdp_decode_mouse_event(mouse.data(), mouse.size(), &m));
  EXPECT_EQ(m.flags, 0x23);
  EXPECT_EQ(m.x, 0x0102);
  EXPECT_EQ(m.y, 0x0304);
  EXPECT_EQ(m.wheel_delta, -120);
  EXPECT_EQ(m.reserved, 0xDEADBEEFu);
  ASSERT_TRUE(rdp_encode_mouse_event(&m, out));
  EXPECT_EQ(Bytes(out, out + 12), mouse);

  // Key: a Unicode event for U+1F600.
  const Bytes key = {0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0xF6, 0x00};
  rdp_key_event k;
  ASSERT_TRUE(rdp_decode_key_event(key.data(), key.size(), &k));
  EXPECT_EQ(k.flags, key_flags::kUnicode);
  EXPECT_EQ(k.code, 0x1F600u);
  ASSERT_TRUE(rdp_encode_key_event(&k, out));
  EXPECT_EQ(Bytes(out, out + 8), key);

  // Ping and pong: one big-endian u64.
  std::uint64_t token = 0;
  const Bytes ping = {0x00, 0x00, 0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00};
  ASSERT_TRUE(rdp_decode_ping(ping.data(), ping.size(), &token));
  EXPECT_EQ(token, 1700000000000ull);
  ASSERT_TRUE(rdp_encode_ping(token, out));
  EXPECT_EQ(Bytes(out, out + 8), ping);

  // Frame ready {3, 2, 9876543210, 10, 20, 300, 400}.
  const rdp_frame_ready fr{3, 2, 9876543210ull, 10, 20, 300, 400};
  ASSERT_TRUE(rdp_encode_frame_ready(&fr, out));
  EXPECT_EQ(Bytes(out, out + 32), (Bytes{0, 0, 0, 3,  0, 0, 0, 2,  0, 0, 0,    0x02, 0x4C, 0xB0, 0x16, 0xEA,
                                         0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0x01, 0x2C, 0,    0,    0x01, 0x90}));
  rdp_frame_ready back;
  ASSERT_TRUE(rdp_decode_frame_ready(out, 32, &back));
  EXPECT_EQ(std::memcmp(&back, &fr, sizeof fr), 0);
}

TEST(RdpWire, DecodersAcceptExactlyTheirSize) {
  std::uint8_t buf[40] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  rdp_mouse_event m;
  rdp_key_event k;
  rdp_resize_request r;
  rdp_frame_ready f;
  std::uint64_t t = 99;
  for (std::size_t size : {std::size_t{11}, std::size_t{13}}) {
    EXPECT_FALSE(rdp_decode_mouse_event(buf, size, &m)) << size;
    EXPECT_EQ(m.flags, 0);  // left zeroed
    EXPECT_FALSE(rdp_decode_resize(buf, size, &r)) << size;
  }
  EXPECT_FALSE(rdp_decode_key_event(buf, 7, &k));
  EXPECT_FALSE(rdp_decode_key_event(buf, 9, &k));
  EXPECT_FALSE(rdp_decode_ping(buf, 9, &t));
  EXPECT_EQ(t, 0u);
  EXPECT_FALSE(rdp_decode_frame_ready(buf, 31, &f));
  EXPECT_FALSE(rdp_decode_frame_ready(buf, 33, &f));
}

TEST(RdpWire, FrameFileHeaderLayout) {
  // The header as the helper writes it for 640 x 480, generation 1, read as raw bytes.
  RdpShmHeader h{};
  h.magic = kShmMagic;
  h.version = kShmVersion;
  h.generation = 1;
  h.width = 640;
  h.height = 480;
  h.stride = 2560;
  h.slotSize = rdp_shm_slot_size(640, 480);
  h.readerSlot = kShmNoReader;
  h.frameSeq = 0x0102030405060708ull;
  h.slotCount = kShmSlotCount;
  std::uint8_t raw[64];
  std::memcpy(raw, &h, 64);
  EXPECT_EQ(std::memcmp(raw, "DRNQ", 4), 0);
  const Bytes expected_start = {'D',  'R',  'N',  'Q',  2, 0, 0,    0,    1,    0, 0, 0, 0x80, 0x02, 0, 0, 0xE0, 0x01,
                                0,    0,    0x00, 0x0A, 0, 0, 0x00, 0xC0, 0x12, 0, 0, 0, 0,    0,    0, 0, 0,    0,
                                0xFF, 0xFF, 0xFF, 0xFF, 8, 7, 6,    5,    4,    3, 2, 1, 3,    0,    0, 0};
  EXPECT_EQ(Bytes(raw, raw + expected_start.size()), expected_start);
  EXPECT_EQ(Bytes(raw + 52, raw + 64), Bytes(12, 0));
  EXPECT_EQ(rdp_shm_load_frame_seq(&h), 0x0102030405060708ull);
}

TEST(RdpWire, SlotSizes) {
  EXPECT_EQ(rdp_shm_slot_size(640, 480), 1228800u);
  EXPECT_EQ(rdp_shm_slot_size(7680, 4320), 7680ull * 4 * 4320);
  // 322 x 241 x 4 = 310408, rounded up to the next multiple of 64.
  EXPECT_EQ(rdp_shm_slot_size(322, 241), 310464u);
  EXPECT_EQ(rdp_shm_slot_offset(2, 310464), 64u + 2 * 310464);
  EXPECT_EQ(rdp_shm_file_size(310464), 64u + 3 * 310464);
  for (auto [w, h] : {std::pair{319u, 240u}, {7681u, 240u}, {320u, 239u}, {320u, 4321u}}) {
    EXPECT_EQ(rdp_shm_slot_size(w, h), 0u) << w << "x" << h;
  }
}

TEST(RdpWire, FrameFileNames) {
  EXPECT_EQ(rdp_shm_file_name(4242, 3, 0xAB), "quarrin-rdp-4242-g3-000000ab.shm");
  long pid = 0;
  std::uint32_t gen = 0;
  ASSERT_TRUE(rdp_shm_parse_file_name("quarrin-rdp-4242-g3-000000ab.shm", &pid, &gen));
  EXPECT_EQ(pid, 4242);
  EXPECT_EQ(gen, 3u);
  for (const char* other :
       {"quarrin-rdp-4242-g3-000000AB.shm", "quarrin-rdp-4242-g3-00000ab.shm", "quarrin-rdp--g3-000000ab.shm",
        "quarrin-rdp-42x-g3-000000ab.shm", "quarrin-rdp-4242-g3-000000ab.shm.tmp", "other-4242-g3-000000ab.shm"}) {
    EXPECT_FALSE(rdp_shm_parse_file_name(other, &pid, &gen)) << other;
  }
}

}  // namespace

// Two writers (as the application and its helper) stamping from several threads each into one
// file, with blocks small enough to be taken again and again: every line arrives whole, once.
TEST(RdpInputTrace, WritersShareOneFileWithoutMixingTheirLines) {
  char path[] = "/tmp/quarrin-input-trace-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  constexpr int kThreads = 3, kStamps = 2000;
  {
    RdpInputTrace app(path, 4096), helper(path, 4096);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      for (RdpInputTrace* w : {&app, &helper})
        threads.emplace_back([w, t, name = w == &app ? "app" : "helper"] {
          const std::string stage = std::string(name) + "_" + std::to_string(t);
          for (int i = 0; i < kStamps; ++i) w->stamp(stage.c_str(), 1'000'000'000'000LL + i);
        });
    for (auto& th : threads) th.join();
  }
  std::ifstream in(path);
  std::map<std::string, std::set<long long>> seen;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;  // what is left of a block
    ++lines;
    std::istringstream fields(line);
    std::string stage, rest;
    long long ns = 0;
    ASSERT_TRUE(fields >> stage >> ns) << line;
    ASSERT_FALSE(fields >> rest) << line;
    EXPECT_TRUE(seen[stage].insert(ns - 1'000'000'000'000LL).second) << line;
  }
  ::unlink(path);
  EXPECT_EQ(lines, 2 * kThreads * kStamps);
  ASSERT_EQ(seen.size(), 2u * kThreads);
  for (const auto& [stage, values] : seen) {
    EXPECT_EQ(values.size(), std::size_t(kStamps)) << stage;
    EXPECT_EQ(*values.rbegin(), kStamps - 1) << stage;
  }
}

TEST(RdpInputTrace, AFileThatCannotBeOpenedTakesNothing) {
  RdpInputTrace none("/nonexistent-dir/trace");
  none.stamp("app_event", 1);  // nothing to write to, nothing breaks
  RdpInputTrace unnamed(nullptr);
  unnamed.stamp("app_event", 1);
}

// ---- keys the helper reads itself ----

namespace {

struct GateFixture {
  RdpKeyGate gate{};
  RdpDirectKeys helper;
  std::uint32_t app_seq = 0;
  GateFixture() {
    gate.magic = kKeyGateMagic;
    gate.armed = 1;
    gate.scancodes[0][38] = kKeyGateLearned | 0x1E;                      // a
    gate.scancodes[1][38] = kKeyGateLearned | 0x1E;                      // A, with Shift
    gate.scancodes[0][113] = kKeyGateLearned | kKeyGateExtended | 0x4B;  // Left
  }
  // The helper's decision; 0 when it leaves the event to the application.
  std::uint32_t helper_sends(std::uint8_t code, std::uint32_t time, bool release, std::uint16_t state = 0,
                             std::uint64_t frames_read = 0) {
    rdp_key_event k;
    if (!helper.decide(gate, code, time, state, release, frames_read, &k)) return 0;
    return std::uint32_t{k.scancode} | std::uint32_t{k.flags} << 16;
  }
  // The application takes the event off X (and, with `handled`, ends its handling): true when
  // the helper had sent it.
  bool application_takes(std::uint8_t code, std::uint32_t time, bool release, bool handled = true) {
    const bool helpers = rdp_key_claim_by_application(gate.claims[code], time, release, ++app_seq);
    if (handled) gate.handled_seq = app_seq;
    gate.handled_time = time;
    return helpers;
  }
};

constexpr std::uint32_t down(std::uint16_t s, bool ext = false) {
  return s | std::uint32_t(key_flags::kDown | (ext ? key_flags::kExtended : 0)) << 16;
}
constexpr std::uint32_t up(std::uint16_t s, bool ext = false) {
  return s | std::uint32_t(key_flags::kRelease | (ext ? key_flags::kExtended : 0)) << 16;
}

}  // namespace

TEST(RdpKeyGate, ClaimWordsKeepEveryField) {
  const RdpKeyClaim c{0xFFFFFFF0u, true, RdpKeyOwner::helper, true, 0xABCDEF};
  const RdpKeyClaim back = rdp_key_claim_unpack(rdp_key_claim_pack(c));
  EXPECT_EQ(back.time, c.time);
  EXPECT_TRUE(back.release);
  EXPECT_EQ(back.owner, RdpKeyOwner::helper);
  EXPECT_TRUE(back.noted);
  EXPECT_EQ(back.seq, 0xABCDEFu);
  // Levels: Shift, Lock, Num Lock and the group; Control, Alt, Super or AltGr refuse.
  EXPECT_EQ(rdp_key_gate_level(0), 0);
  EXPECT_EQ(rdp_key_gate_level(0x0001 | 0x0100), 1);  // Shift with the left button held
  EXPECT_EQ(rdp_key_gate_level(0x0002 | 0x0010), 6);
  EXPECT_EQ(rdp_key_gate_level(0x2000), 8);
  for (std::uint16_t refused : {0x0004, 0x0008, 0x0040, 0x0080, 0x0020}) EXPECT_EQ(rdp_key_gate_level(refused), -1);
}

TEST(RdpKeyGate, EachKeyEventIsSentByExactlyOneSide) {
  GateFixture f;
  // The helper first: it sends, and the application finds the event taken.
  EXPECT_EQ(f.helper_sends(38, 100, false), down(0x1E));
  EXPECT_TRUE(f.application_takes(38, 100, false));
  EXPECT_EQ(f.helper_sends(38, 140, true), up(0x1E));
  EXPECT_TRUE(f.application_takes(38, 140, true));
  EXPECT_EQ(f.helper_sends(113, 150, false), down(0x4B, true));
  EXPECT_TRUE(f.application_takes(113, 150, false));
  // The application first: the helper leaves it, and the key's release too (it never pressed it).
  EXPECT_FALSE(f.application_takes(38, 200, false));
  EXPECT_EQ(f.helper_sends(38, 200, false), 0u);
  EXPECT_FALSE(f.application_takes(38, 230, true));
  EXPECT_EQ(f.helper_sends(38, 230, true), 0u);
  // A helper far behind (two events of the key already taken) sends neither.
  EXPECT_FALSE(f.application_takes(38, 300, false));
  EXPECT_FALSE(f.application_takes(38, 320, true));
  EXPECT_EQ(f.helper_sends(38, 300, false), 0u);
  EXPECT_EQ(f.helper_sends(38, 320, true), 0u);
  EXPECT_EQ(f.gate.helper_sent, 3u);
}

TEST(RdpKeyGate, NothingOvertakesWhatTheApplicationHasNotHandled) {
  GateFixture f;
  // Control+l is the application's; the next key waits until the application's handling of it
  // has ended, not only until it was taken off X.
  EXPECT_EQ(f.helper_sends(37, 100, false, 0), 0u);  // Control itself: never learned
  EXPECT_FALSE(f.application_takes(37, 100, false));
  EXPECT_EQ(f.helper_sends(46, 110, false, 0x0004), 0u);
  EXPECT_FALSE(f.application_takes(46, 110, false, /*handled=*/false));
  EXPECT_EQ(f.helper_sends(38, 120, false), 0u);
  EXPECT_FALSE(f.application_takes(38, 120, false));  // handled now, through 120
  EXPECT_EQ(f.helper_sends(38, 130, true), 0u);       // its press was the application's
  EXPECT_FALSE(f.application_takes(38, 130, true));
  EXPECT_EQ(f.helper_sends(38, 140, false), down(0x1E));
  EXPECT_TRUE(f.application_takes(38, 140, false));

  // A button press anywhere holds keys back until an input event as new is handled.
  f.helper.note_button_press(150);
  EXPECT_EQ(f.helper_sends(38, 160, true), 0u);
  EXPECT_FALSE(f.application_takes(38, 160, true));  // handled through 160
  EXPECT_EQ(f.helper_sends(38, 170, false), down(0x1E));
  EXPECT_TRUE(f.application_takes(38, 170, false));

  // A frame queued for the helper and not read yet (a click, a paste) goes first.
  f.gate.frames_issued = 4;
  EXPECT_EQ(f.helper_sends(38, 180, true, 0, 3), 0u);
  EXPECT_FALSE(f.application_takes(38, 180, true));
  EXPECT_EQ(f.helper_sends(38, 190, false, 0, 4), down(0x1E));
  EXPECT_TRUE(f.application_takes(38, 190, false));
}

TEST(RdpKeyGate, OnlyPlainLearnedKeysOfAnArmedCanvas) {
  struct Case {
    const char* what;
    std::uint8_t code;
    std::uint16_t state;
    std::uint32_t shift_held, armed;
    bool sent;
  };
  const Case cases[] = {
      {"a plain learned key", 38, 0, 0, 1, true},
      {"not armed (another view has the keys)", 38, 0, 0, 0, false},
      {"a key never learned", 39, 0, 0, 1, false},
      {"Shift down on both sides", 38, 0x0001, 1, 1, true},
      {"Shift down here, not on the remote side", 38, 0x0001, 0, 1, false},
      {"Shift held on the remote side, released here", 38, 0, 1, 1, false},
      {"a level never learned (Caps Lock)", 38, 0x0002, 0, 1, false},
      {"Control", 38, 0x0004, 0, 1, false},
      {"Alt", 38, 0x0008, 0, 1, false},
      {"Super", 38, 0x0040, 0, 1, false},
  };
  for (const Case& c : cases) {
    GateFixture f;
    f.gate.shift_held = c.shift_held;
    f.gate.armed = c.armed;
    EXPECT_EQ(f.helper_sends(c.code, 100, false, c.state) != 0, c.sent) << c.what;
    EXPECT_EQ(f.application_takes(c.code, 100, false), c.sent) << c.what;
  }
  // Two events of one key in one millisecond: the second is left to the application.
  GateFixture f;
  EXPECT_EQ(f.helper_sends(38, 100, false), down(0x1E));
  EXPECT_TRUE(f.application_takes(38, 100, false));
  EXPECT_EQ(f.helper_sends(38, 100, true), 0u);
  EXPECT_FALSE(f.application_takes(38, 100, true));
}
