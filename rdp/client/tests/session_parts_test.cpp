// The session's pure parts: the input ring, the RDP input calls of each event, monitor layouts,
// the end state of a session, and frame pacing and metrics against a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarrin/testing/files.hpp"
#include "session_parts.hpp"

using namespace quarrin::rdp;
using Kind = rdp_input_call::Kind;

namespace {

// Position and wheel default to 0, so a case names only what it depends on; the last field of the
// input is 0 in every event made here.
rdp_input_event mouse(std::uint16_t flags, std::uint16_t x = 0, std::uint16_t y = 0, std::int16_t wheel = 0) {
  return make_mouse_input({flags, x, y, wheel, 0});
}
// The code carries a Unicode code point or the lock states, depending on the flags; plain scancode
// keys leave it 0.
rdp_input_event key(std::uint16_t scancode, std::uint16_t flags, std::uint32_t code = 0) {
  return make_key_input({scancode, flags, code});
}

// Sized for a full ring before the take, then cut to the count returned, so one call can empty the
// ring and an empty ring gives an empty vector. With key_hold set, the take may stop early and
// leave events behind.
std::vector<rdp_input_event> drain(input_ring& ring, bool key_hold = false) {
  std::vector<rdp_input_event> out(kInputRingSize);
  out.resize(input_ring_take(&ring, out.data(), key_hold));
  return out;
}

TEST(RdpInputRing, MovesCoalesceAndOtherEventsKeepTheirOrder) {
  auto ring = std::make_unique<input_ring>();
  EXPECT_TRUE(input_ring_push(ring.get(), mouse(1, 1, 1)));  // empty before: wake the worker
  EXPECT_FALSE(input_ring_push(ring.get(), mouse(1, 2, 2)));
  EXPECT_FALSE(input_ring_push(ring.get(), mouse(1, 3, 3)));
  // The click ends the run of moves: the next move gets its own entry instead of overwriting the
  // one before the click, so the click keeps its place between them. Five pushes become three
  // events.
  input_ring_push(ring.get(), mouse(mouse_flags::kDown | mouse_flags::kLeft, 3, 3));
  input_ring_push(ring.get(), mouse(1, 4, 4));
  const auto taken = drain(*ring);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(input_mouse(taken[0]).x, 3);  // the newest of three moves
  EXPECT_EQ(input_mouse(taken[1]).flags, mouse_flags::kDown | mouse_flags::kLeft);
  EXPECT_EQ(input_mouse(taken[2]).x, 4);
  EXPECT_TRUE(drain(*ring).empty());
}

TEST(RdpInputRing, AFullRingDropsMovesFirstThenTheOldest) {
  auto ring = std::make_unique<input_ring>();
  // One key more than the ring's 512 entries: scancodes 0 to 512 go in, and the push of 512 pushes
  // out scancode 0.
  for (std::uint16_t i = 0; i < 513; ++i) input_ring_push(ring.get(), key(i, key_flags::kDown));
  input_ring_push(ring.get(), mouse(1, 9, 9));  // a move into a full ring of keys is dropped
  const auto taken = drain(*ring);
  ASSERT_EQ(taken.size(), 512u);
  EXPECT_EQ(input_key(taken.front()).scancode, 1);  // the first was lost
  EXPECT_EQ(input_key(taken.back()).scancode, 512);
  // Steps of exactly one show that the loss was at the front only and that the dropped move
  // displaced no key.
  for (std::size_t i = 1; i < taken.size(); ++i)
    EXPECT_EQ(input_key(taken[i]).scancode, input_key(taken[i - 1]).scancode + 1);
}

TEST(RdpInputRing, AKeyHoldLetsOnlyLeadingMouseEventsThrough) {
  auto ring = std::make_unique<input_ring>();
  input_ring_push(ring.get(), mouse(1, 1, 1));
  input_ring_push(ring.get(), mouse(mouse_flags::kDown | mouse_flags::kLeft));
  input_ring_push(ring.get(), key(0x1E, key_flags::kDown));
  input_ring_push(ring.get(), mouse(1, 2, 2));
  // The move and the click ahead of the key come out; the take stops at the key, although another
  // move follows it.
  EXPECT_EQ(drain(*ring, true).size(), 2u);
  EXPECT_EQ(drain(*ring, true).size(), 0u);  // the key waits, and everything behind it
  // Once the hold is lifted, the key and the move behind it come out, so holding delayed them
  // without losing them.
  EXPECT_EQ(drain(*ring, false).size(), 2u);
}

// The translation writes into a caller's array of kMaxInputCalls and returns how many calls it
// wrote; 0 means the event sends nothing. Ctrl+Alt+Del needs six entries.
std::vector<rdp_input_call> calls(const rdp_input_event& e) {
  rdp_input_call out[kMaxInputCalls];
  return {out, out + rdp_translate_input(e, out)};
}

// Flattens calls to text so that one string comparison checks their kind, order, flags and number.
// The y position is not printed.
std::string describe(const std::vector<rdp_input_call>& cs) {
  // Indexed by the numeric value of Kind, so the names must stay in the order of that enum.
  static const char* kNames[] = {"mouse", "extmouse", "key", "unicode", "sync"};
  std::string s;
  char buf[64];
  for (const auto& c : cs) {
    // Both numbers are hexadecimal. The second is x, which holds the scancode or UTF-16 unit for
    // key calls; a synchronize call shows its lock states in place of the flags.
    std::snprintf(buf, sizeof buf, "%s %04x %x%s", kNames[static_cast<int>(c.kind)],
                  c.kind == Kind::synchronize ? c.sync : c.flags, c.x, "; ");
    s += buf;
  }
  return s;
}

TEST(RdpInputTranslation, EventsBecomeTheirRdpCalls) {
  using namespace mouse_flags;
  // Wheel deltas are a 9-bit two's complement number under the wheel bit: -300 is limited to -255,
  // which is 0x101, and with 0x0200 gives 0301; -1 is 0x1ff, and with 0x0400 gives 05ff. For the
  // surrogate pair, 0x1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3d, give d83d and its
  // lower ten, 0x200, give de00. Special keys release in the reverse order of their presses, so no
  // modifier stays down on the server.
  struct Case {
    const char* what;
    rdp_input_event event;
    std::string expected;
  } cases[] = {
      {"a move", mouse(kMove, 10, 20), "mouse 0800 a; "},
      {"left down", mouse(kDown | kLeft, 10, 20), "mouse 9000 a; "},
      {"right up", mouse(kRight, 10, 20), "mouse 2000 a; "},
      {"middle down while moving", mouse(kMove | kDown | kMiddle, 1, 2), "mouse c800 1; "},
      {"nothing to say", mouse(0), ""},
      {"wheel down far", mouse(kWheel, 5, 5, -300), "mouse 0301 5; "},
      {"wheel up a notch", mouse(kWheel, 5, 5, 120), "mouse 0278 5; "},
      {"horizontal wheel one step left", mouse(kHWheel, 5, 5, -1), "mouse 05ff 5; "},
      {"a wheel without a delta", mouse(kWheel, 5, 5, 0), ""},
      {"extra button 1 down", mouse(kExtra1 | kDown, 7, 8), "extmouse 8001 7; "},
      {"extra button 2 up", mouse(kExtra2, 7, 8), "extmouse 0002 7; "},
      {"a key down", key(0x1E, key_flags::kDown), "key 4000 1e; "},
      {"release wins over down, extended kept", key(0x4D, 0x0007), "key 8100 4d; "},
      {"only the low byte of a scancode", key(0x11E, key_flags::kDown), "key 4000 1e; "},
      {"a Unicode key", key(0, key_flags::kUnicode, 0xE9), "unicode 0000 e9; "},
      {"a Unicode release", key(0, key_flags::kUnicode | key_flags::kRelease, 0xE9), "unicode 8000 e9; "},
      {"beyond the BMP: a surrogate pair", key(0, key_flags::kUnicode, 0x1F600),
       "unicode 0000 d83d; unicode 0000 de00; "},
      {"beyond Unicode", key(0, key_flags::kUnicode, 0x110000), ""},
      {"lock states", key(0x3A, key_flags::kSync, 0x4), "sync 0004 0; "},
      {"lock states from the scancode", key(0x2, key_flags::kSync, 0), "sync 0002 0; "},
      {"Ctrl+Alt+Del", make_special_key_input(1),
       "key 4000 1d; key 4000 38; key 4100 53; key 8100 53; key 8000 38; key 8000 1d; "},
      {"the Windows key", make_special_key_input(2), "key 4100 5b; key 8100 5b; "},
      {"Alt+Tab", make_special_key_input(3), "key 4000 38; key 4000 f; key 8000 f; key 8000 38; "},
      {"Ctrl+Shift+Esc", make_special_key_input(4),
       "key 4000 1d; key 4000 2a; key 4000 1; key 8000 1; key 8000 2a; key 8000 1d; "},
      {"Print Screen", make_special_key_input(5), "key 4100 37; key 8100 37; "},
      {"an unknown special key", make_special_key_input(6), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(calls(c.event)), c.expected) << c.what;
  // Mouse calls carry the position.
  const auto move = calls(mouse(kMove, 1234, 567));
  // Stops the test before the indexing below, which would read past an empty vector.
  ASSERT_EQ(move.size(), 1u);
  EXPECT_EQ(move[0].x, 1234);
  EXPECT_EQ(move[0].y, 567);
}

TEST(RdpInputTranslation, ResizeRequestsBecomeMonitorLayouts) {
  // Too small a request is raised to 320 x 240, and a scale of 90 to 100.
  const rdp_monitor_layout small = rdp_monitor_layout_for({100, 100, 90});
  EXPECT_EQ(small.flags, 1u);
  EXPECT_EQ(small.width, 320u);
  EXPECT_EQ(small.height, 240u);
  EXPECT_EQ(small.desktop_scale, 100u);
  EXPECT_EQ(small.device_scale, 100u);
  const rdp_monitor_layout big = rdp_monitor_layout_for({7681, 4321, 130});
  EXPECT_EQ(big.width, 7680u);
  EXPECT_EQ(big.height, 4320u);
  // Physical sizes are millimetres at 96 pixels an inch, whatever the scale: 7680 / 96 * 25.4 =
  // 2032, and 4320 / 96 * 25.4 = 1143.
  EXPECT_EQ(big.physical_width, 2032u);
  EXPECT_EQ(big.physical_height, 1143u);
  EXPECT_EQ(big.desktop_scale, 130u);
  // The device scale takes coarser steps than the desktop scale: 130 gives 140 here, and 160 gives
  // 180 below, while the desktop scale keeps 130 as it is.
  EXPECT_EQ(big.device_scale, 140u);
  // Odd sizes within the limits lose a pixel: 1441 x 901 becomes 1440 x 900.
  EXPECT_EQ(rdp_monitor_layout_for({1441, 901, 160}).width, 1440u);
  EXPECT_EQ(rdp_monitor_layout_for({1441, 901, 160}).height, 900u);
  EXPECT_EQ(rdp_monitor_layout_for({1441, 901, 160}).device_scale, 180u);
  EXPECT_EQ(rdp_monitor_layout_for({1441, 901, 900}).desktop_scale, 500u);
}

// An abort closes the session normally even with an error code set, but a logoff by the user keeps
// its own message either way. Only the last row, an error without an abort, asks for FreeRDP's
// texts.
TEST(RdpSessionEnd, FinalStates) {
  struct Case {
    bool aborting;
    std::uint32_t error;
    std::string state, stage, message;
    bool freerdp;
  } cases[] = {
      {true, 0x0002000B, "disconnected", "closed", "Disconnected", false},
      {true, kErrorLogoffByUser, "disconnected", "closed", "Remote user logged off", false},
      {false, 0, "disconnected", "closed", "Disconnected", false},
      {false, kErrorDisconnectedByOtherConnection, "disconnected", "closed", "Disconnected", false},
      {false, kErrorLogoffByUser, "disconnected", "closed", "Remote user logged off", false},
      {false, 0x00020009, "error", "session", "RDP session ended with error", true},
  };
  for (const auto& c : cases) {
    const end_state e = session_end_state(c.aborting, c.error);
    EXPECT_EQ(e.state, c.state) << c.error;
    EXPECT_EQ(e.stage, c.stage) << c.error;
    EXPECT_EQ(e.message, c.message) << c.error;
    EXPECT_EQ(e.freerdp_texts, c.freerdp) << c.error;
  }
}

TEST(RdpSessionEnd, ARefusedDesktopNamesItsSize) {
  EXPECT_EQ(refused_desktop_message(2149, 5054),
            "The server asked for a desktop of 2149 x 5054 pixels, which this client cannot show (320 x 240 to "
            "7680 x 4320); the session was ended");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(refused_desktop_message(0, 0).rfind("The server asked for a desktop of 0 x 0 pixels, which ", 0), 0u);
  // This size is within the limits, so the message has to give another reason than the range.
  EXPECT_NE(refused_desktop_message(1920, 1080).find("no frame buffer of that size"), std::string::npos);
}

// A line a frame writes 60 times a second: once, then one count a window; other lines pass.
TEST(RdpFreerdpLog, ARepeatedLineIsWrittenOnceAWindowAndCounted) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const std::string flood = "Fastpath update Bitmap [1] failed, status 0";
  log_repeats repeats;
  std::vector<std::string> counts;
  int written = 0;
  // The last pass is at 599/60 s, about 9.98 s, so all 600 lines fall into one window of 10 s: one
  // is written and 599 are held back.
  for (int i = 0; i < 600; ++i) {  // ten seconds at 60 a second, another line among them
    if (repeats.admit(flood, i * kSecond / 60, &counts)) ++written;
    if (i == 300) {
      EXPECT_TRUE(repeats.admit("another line", i * kSecond / 60, &counts));
    }
  }
  EXPECT_EQ(written, 1);
  // A count is not reported while its window runs; it comes with the line's next admission after
  // the window, or with a flush.
  EXPECT_TRUE(counts.empty());
  EXPECT_TRUE(repeats.admit(flood, 11 * kSecond, &counts));  // a new window
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0], "[quarrin-rdp] FreeRDP wrote this 599 more times within 10 s: " + flood);
  EXPECT_FALSE(repeats.admit(flood, 12 * kSecond, &counts));
  counts.clear();
  // Reports what is still held back, here the single line at 12 s, hence the singular "time".
  repeats.flush(&counts);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0], "[quarrin-rdp] FreeRDP wrote this 1 more time within 10 s: " + flood);
  // Lines beyond the ones told apart end the oldest's count, so memory stays bounded.
  counts.clear();
  // After the flush the line counts as new, even though the clock here starts again at 0.
  EXPECT_TRUE(repeats.admit(flood, 0, &counts));
  EXPECT_FALSE(repeats.admit(flood, 1, &counts));
  // Enough distinct lines to push out the flood line, the oldest. Only its count is reported,
  // since none of the others was repeated.
  for (std::size_t i = 0; i < kLogRepeatLines; ++i) repeats.admit("line " + std::to_string(i), 2, &counts);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_NE(counts[0].find("1 more time"), std::string::npos);
  // Written again after 3 ns, well inside the window, because its entry was pushed out.
  EXPECT_TRUE(repeats.admit(flood, 3, &counts));
}

// A 640 x 480 surface in its own temporary directory, with a source image of four bytes a pixel.
// The destructor's body runs before the members are destroyed, so the surface goes while its
// directory object still exists.
struct Publisher {
  Publisher() : pixels(640 * 4 * 480, 0x42) { EXPECT_TRUE(surface_recreate(&s, dir.path().c_str(), 640, 480)); }
  ~Publisher() { surface_destroy(&s); }
  // Takes the time first, while surface_flush takes force first; both convert silently, so a swap
  // would compile. The caller passes the time in nanoseconds, which lets a test set the clock
  // freely.
  FlushResult flush(std::int64_t now, bool force = false, std::size_t stride = 640 * 4) {
    rdp_frame_ready ready;
    return surface_flush(&s, force, now, pixels.data(), stride, &ready);
  }
  quarrin::testing::TempDir dir;
  surface_state s;
  std::vector<std::uint8_t> pixels;
};

TEST(RdpFramePacing, AFloodOfPaintsIsPublishedAtMostSixtyTimesASecond) {
  Publisher p;
  EXPECT_EQ(p.s.shm.generation(), 1u);
  EXPECT_TRUE(p.s.frame_pending);  // a new surface is pending whole
  int published = 0;
  const std::int64_t ms = 1'000'000;
  for (std::int64_t t = 0; t < 1000 * ms; t += ms) {
    // The remainder keeps x at 599 or less, so each 8-pixel paint lies inside the 640-pixel width.
    surface_note_paint(&p.s, (t / ms) % 600, 10, 8, 8);
    if (p.flush(t) == FlushResult::published) ++published;
  }
  // Published at 0 (the first frame), then each time more than 16.67 ms have passed: 0, 17, ..., 986.
  EXPECT_EQ(published, 59);
  EXPECT_EQ(p.s.frames_total, 59u);
  // Paints in between accumulate into one rectangle; a forced flush publishes it at once.
  ASSERT_EQ(p.flush(999 * ms, true), FlushResult::published);
  surface_note_paint(&p.s, 0, 0, 4, 4);
  surface_note_paint(&p.s, 100, 100, 4, 4);
  // The union spans x from 0 to 104, including the gap between the two paints.
  EXPECT_EQ(p.s.pending.width, 104u);
  EXPECT_EQ(p.flush(1000 * ms + 1), FlushResult::nothing);  // 1 ms after the last publish
  EXPECT_EQ(p.flush(1000 * ms + 2, true), FlushResult::published);
  // Force skips the wait between frames, but not the need for a pending paint.
  EXPECT_EQ(p.flush(1000 * ms + 3, true), FlushResult::nothing);  // nothing pending
}

TEST(RdpFramePacing, WhatKeepsAFramePendingAndWhatDropsIt) {
  Publisher p;
  // A source stride below the surface's keeps the frame waiting.
  EXPECT_EQ(p.flush(0, true, 640 * 4 - 4), FlushResult::nothing);
  // The refused flush did not use up the frame, so the next one, with a full stride, can publish
  // it.
  EXPECT_TRUE(p.s.frame_pending);
  EXPECT_EQ(p.flush(0, true), FlushResult::published);
  // Paints outside the surface are clamped away; inside they are kept.
  surface_note_paint(&p.s, 700, 0, 10, 10);
  EXPECT_FALSE(p.s.frame_pending);
  surface_note_paint(&p.s, -5, -5, 10, 10);
  // The rectangle from -5 to 5 is cut to 0 to 5.
  EXPECT_EQ(p.s.pending.width, 5u);
  // A new generation replaces the file and is pending whole.
  const std::string old_path = p.s.shm.path();
  ASSERT_TRUE(surface_recreate(&p.s, p.dir.path().c_str(), 800, 600));
  EXPECT_EQ(p.s.shm.generation(), 2u);
  // The whole new surface replaces the 5-pixel rectangle left pending on the old one.
  EXPECT_EQ(p.s.pending.width, 800u);
  EXPECT_NE(old_path, p.s.shm.path());
  // A surface that cannot be created leaves nothing pending.
  EXPECT_FALSE(surface_recreate(&p.s, p.dir.path().c_str(), 8000, 600));
  EXPECT_FALSE(p.s.frame_pending);
  // The previous surface is gone as well, so the fixture's destructor calls surface_destroy with
  // no surface present.
  EXPECT_FALSE(surface_exists(p.s));
}

TEST(RdpFramePacing, TheWorkersWaitAndTheMetricsWindow) {
  Publisher p;
  const std::int64_t ms = 1'000'000;
  EXPECT_EQ(surface_wait_ms(p.s, 50 * ms), 0);  // pending, never published
  ASSERT_EQ(p.flush(100 * ms), FlushResult::published);
  EXPECT_EQ(surface_wait_ms(p.s, 100 * ms), 500);  // nothing pending, no window
  surface_note_paint(&p.s, 0, 0, 1, 1);
  // The interval of 16.67 ms is cut to whole milliseconds; after 10 ms the 6.67 left give 6.
  EXPECT_EQ(surface_wait_ms(p.s, 100 * ms), 16);
  EXPECT_EQ(surface_wait_ms(p.s, 100 * ms + 10 * ms), 6);
  // The 0.67 ms left becomes 1 and not 0, so the worker sleeps instead of spinning until the frame
  // is due.
  EXPECT_EQ(surface_wait_ms(p.s, 100 * ms + 16 * ms), 1);
  EXPECT_EQ(surface_wait_ms(p.s, 100 * ms + 17 * ms), 0);
  ASSERT_EQ(p.flush(117 * ms), FlushResult::published);

  metrics_report report;
  EXPECT_FALSE(surface_metrics_step(&p.s, 200 * ms, &report));  // starts the window
  // The window opened at 200 ms and ends at 1200 ms; the 900 ms left are capped at the idle wait
  // of 500.
  EXPECT_EQ(surface_wait_ms(p.s, 300 * ms), 500);
  EXPECT_EQ(surface_wait_ms(p.s, 900 * ms), 300);
  EXPECT_EQ(surface_wait_ms(p.s, 1199 * ms + 1), 1);
  EXPECT_FALSE(surface_metrics_step(&p.s, 1199 * ms, &report));
  EXPECT_TRUE(surface_metrics_step(&p.s, 1200 * ms, &report));
  EXPECT_EQ(report.width, 640u);
  EXPECT_EQ(report.frames_total, 2u);
  // The publishes at 100 and 117 ms came before the window opened at 200 ms but count in its first
  // report: 2 frames over 1000 ms.
  EXPECT_DOUBLE_EQ(report.fps, 2.0);  // both frames fell into this window
  EXPECT_FALSE(surface_metrics_step(&p.s, 1300 * ms, &report));
  EXPECT_TRUE(surface_metrics_step(&p.s, 2300 * ms, &report));
  // A report starts a new count, so a window without a publish gives 0, here over 1100 ms.
  EXPECT_DOUBLE_EQ(report.fps, 0.0);
}

}  // namespace
