// The RDP pane's logic without a display: the dirty-rectangle list, the viewport, the transfer
// state over a real frame file written by the helper's own writer, and the pane's rules.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "quarrin/app/rdp/frame_transfer.hpp"
#include "quarrin/app/rdp/rdp_pane_rules.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/rdp/shm.hpp"

namespace fs = std::filesystem;
using namespace quarrin::app;

namespace {

using Rects = std::vector<RdpDirtyRect>;

// Each insertion works on the list the earlier ones left, so the order of the input matters. The
// callers compare the resulting list whole, which makes the order of the rectangles in it part of
// the expectation too.
Rects inserted(const Rects& rects) {
  Rects list;
  for (const auto& r : rects) insert_dirty_rect(list, r);
  return list;
}

}  // namespace

// Two rectangles join when the area of their union is at most a quarter above the sum of their own
// areas. The overlapping pair has a union of 15 x 15 = 225 against a limit of 1.25 * 200 = 250, so
// it merges although the union covers corners neither rectangle touched.
TEST(RdpDirtyRects, MergeRules) {
  struct Case {
    const char* what;
    Rects in;
    Rects out;
  };
  const Case cases[] = {
      {"sharing an edge", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}},
      {"overlapping", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
      {"far apart", {{0, 0, 4, 4}, {100, 100, 4, 4}}, {{0, 0, 4, 4}, {100, 100, 4, 4}}},
      // (0,0,10,10) and (30,0,10,10) stay apart; (10,0,20,10) joins both, one after the other.
      {"a merge that makes another", {{0, 0, 10, 10}, {30, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 0, 40, 10}}},
      // Union 30 wide for 20 of area: 300 > 250 wastes too much.
      {"a gap wasting over a quarter", {{0, 0, 10, 10}, {20, 0, 10, 10}}, {{0, 0, 10, 10}, {20, 0, 10, 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(inserted(c.in), c.out) << c.what;

  // Neighbours here are far too sparse to merge: a union of 105 x 55 = 5775 stands against a limit
  // of 62.5. Only the length of the list can therefore force the collapse, and the last rectangle,
  // at (800, 400) and 5 wide and high, gives the bounds 805 x 405.
  Rects nine;
  for (int i = 0; i < 9; ++i) nine.push_back({i * 100, i * 50, 5, 5});
  EXPECT_EQ(inserted(nine), (Rects{{0, 0, 805, 405}})) << "a ninth rectangle collapses the list";
  // Without the ninth rectangle the list stays as it is, so eight is the longest list kept.
  Rects eight(nine.begin(), nine.end() - 1);
  EXPECT_EQ(inserted(eight).size(), 8U);
}

// Clamping cuts a rectangle to the frame and gives no value, rather than an empty rectangle, when
// nothing is left. The first one spans -5 to 15 on both axes and is cut to 0 to 10; the others lie
// outside, have no width, or meet a frame without width.
TEST(RdpDirtyRects, Clamping) {
  EXPECT_EQ(RdpDirtyRect({-5, -5, 20, 20}).clamped(10, 10), (RdpDirtyRect{0, 0, 10, 10}));
  EXPECT_EQ(RdpDirtyRect({50, 50, 5, 5}).clamped(10, 10), std::nullopt);
  EXPECT_EQ(RdpDirtyRect({0, 0, 0, 5}).clamped(10, 10), std::nullopt);
  EXPECT_EQ(RdpDirtyRect({0, 0, 5, 5}).clamped(0, 10), std::nullopt);
}

TEST(RdpViewport, Cases) {
  using M = RdpCanvasScaleMode;
  // The container is cw by ch, the frame fw by fh. In actual size the frame's pixels are divided
  // by the scale before they are compared with the container: 2560 pixels at scale 2 need 1280
  // points, which do not fit into 1200.
  struct Case {
    const char* what;
    double cw, ch, fw, fh;
    M mode;
    double scale;
    RdpViewportRect out;
    bool exact;
  };
  // Fitting takes the smaller of the two side ratios and centres the rest: 2400 / 2560 = 0.9375
  // gives a height of 1500 and an offset of (1600 - 1500) / 2 = 50. Offsets are rounded down, so
  // (1401 - 1280) / 2 = 60.5 becomes 60. A container or a frame without size gives back the
  // container itself, which avoids a division by zero.
  const Case cases[] = {
      {"actual size too large on a 2x drawable falls back to fit",
       2400,
       1600,
       2560,
       1600,
       M::ActualSize,
       1,
       {0, 50, 2400, 1500},
       false},
      {"actual size too large in points at scale 2",
       1200,
       800,
       2560,
       1600,
       M::ActualSize,
       2,
       {0, 25, 1200, 750},
       false},
      {"actual size centred and floored", 1401, 901, 1280, 800, M::ActualSize, 1, {60, 50, 1280, 800}, true},
      {"fit into a tall container", 800, 1000, 1600, 900, M::FitWindow, 1, {0, 275, 800, 450}, false},
      {"dynamic fit into a wide container", 1000, 400, 800, 800, M::DynamicFit, 1, {300, 0, 400, 400}, false},
      {"a container of width 0", 0, 300, 800, 600, M::FitWindow, 1, {0, 0, 0, 300}, false},
      {"no frame", 640, 480, 0, 0, M::ActualSize, 1, {0, 0, 640, 480}, false},
  };
  for (const auto& c : cases) {
    const auto v = compute_rdp_viewport_rect(c.cw, c.ch, c.fw, c.fh, c.mode, c.scale);
    EXPECT_EQ(v, c.out) << c.what;
    // The exactness check gets the finished rectangle and the frame size but no scale, so a frame
    // that was shrunk to fit must come out as not exact.
    EXPECT_EQ(rdp_viewport_is_pixel_exact(v, c.fw, c.fh), c.exact) << c.what;
  }
}

// A frame file written by the helper's writer and read through the application's reader.
class TransferState : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body but not TearDown, which therefore has to cope with a
  // half-built fixture.
  void SetUp() override {
    // Frame file paths are short by design: a directory of its own right under /tmp.
    char dir_template[] = "/tmp/qrv.XXXXXX";
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir = dir_template;
    // A true result means failure here. The 4 is the surface generation: it comes back in the
    // notices, and the tests hand the same number to set_surface.
    ASSERT_FALSE(shm.create(dir.c_str(), 4, 320, 240));
    // The reader can only be opened once the writer has created the file and knows its path.
    fb = std::make_shared<RdpSharedFramebuffer>(shm.path(), dir);
    // Four bytes a pixel and no padding at the end of a row, which matches the stride of 320 * 4
    // given to publish. The tests look at rectangles and flags and not at the pixel values.
    pixels.assign(320 * 240 * 4, 0x40);
  }
  // The reader is closed before the writer, and the directory goes last. The null check covers a
  // SetUp that stopped before the reader existed, and the error_code overload keeps a failed
  // removal from throwing.
  void TearDown() override {
    if (fb) fb->close();
    shm.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Writes a real frame and returns the notice that would announce it. Tests then alter single
  // fields of that notice, so everything they leave alone agrees with the file.
  RdpFrameReadyPayload publish(quarrin::rdp::Rect r) {
    quarrin::rdp::rdp_frame_ready ready{};
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot be used in
    // a function that has a result.
    EXPECT_TRUE(shm.publish(pixels.data(), 320 * 4, r, &ready));
    // The notice names the rectangle asked for (the writer widens a slot's first one to the frame).
    return {ready.generation, ready.slot, ready.sequence, r.x, r.y, r.width, r.height};
  }
  fs::path dir;
  quarrin::rdp::SharedFrameBuffer shm;
  std::shared_ptr<RdpSharedFramebuffer> fb;
  std::vector<std::uint8_t> pixels;
  // Starts without a surface. GoogleTest builds a new fixture for each test, so nothing recorded
  // in one test reaches the next.
  RdpFrameTransferState state;
};

// A true result from set_surface or record_frame_ready asks the caller to post a redraw. No second
// one is asked for until take_pending_upload has collected the work, and notices that arrive in
// between only add their rectangles.
TEST_F(TransferState, OneRedrawOutstandingAndRectanglesMerged) {
  EXPECT_TRUE(state.set_surface(fb, 4));
  auto first = state.take_pending_upload();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->full_upload);
  EXPECT_TRUE(first->needs_texture_rebuild);

  EXPECT_TRUE(state.record_frame_ready(publish({0, 0, 8, 8})));
  // The refused redraw does not lose the notice: its rectangle shares an edge with the first one,
  // and both come out below as one rectangle of 16 x 8.
  EXPECT_FALSE(state.record_frame_ready(publish({8, 0, 8, 8}))) << "a redraw is already posted";
  auto up = state.take_pending_upload();
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->full_upload);
  EXPECT_EQ(up->dirty_rects, (Rects{{0, 0, 16, 8}}));
  // Two notices end in one upload, and that upload carries the sequence number of the newer frame.
  EXPECT_EQ(up->frame_seq, shm.frame_seq());
  EXPECT_FALSE(state.take_pending_upload()) << "nothing left";

  // Wholly outside: nothing to copy, yet the redraw is asked for.
  auto outside = publish({0, 0, 1, 1});
  // The frame is 320 wide, so a rectangle starting at 500 has nothing left after clamping. Only
  // the notice is changed; the frame in the file is a valid one.
  outside.dirty_x = 500;
  EXPECT_TRUE(state.record_frame_ready(outside));
  EXPECT_FALSE(state.take_pending_upload());
}

TEST_F(TransferState, NoticesOfAnotherSurfaceOrSlotAreDropped) {
  state.set_surface(fb, 4);
  // Takes away the full upload that a new surface brings, so that whatever is pending later can
  // only come from a notice.
  state.take_pending_upload();
  auto notice = publish({0, 0, 4, 4});
  auto old = notice;
  // The surface was set with generation 4. A notice of generation 3 belongs to an earlier file,
  // and its slot and rectangle say nothing about this one.
  old.generation = 3;
  EXPECT_FALSE(state.record_frame_ready(old));
  auto bad_slot = notice;
  // Slots count from 0, so slot_count() is the first index past the end.
  bad_slot.front_index = fb->slot_count();
  EXPECT_FALSE(state.record_frame_ready(bad_slot));
  // The dropped notices must leave no rectangle behind either, not merely answer false.
  EXPECT_FALSE(state.take_pending_upload());
}

TEST_F(TransferState, AWholeFrameNoticeStopsCollecting) {
  state.set_surface(fb, 4);
  state.take_pending_upload();
  auto whole = publish({0, 0, 4, 4});
  // In a notice a width of 0 stands for the whole frame, unlike in a clamped rectangle, where it
  // means nothing to copy.
  whole.dirty_w = 0;
  EXPECT_TRUE(state.record_frame_ready(whole));
  // This rectangle is inside the full upload that is already due, so it is not collected; the list
  // checked below stays empty.
  state.record_frame_ready(publish({10, 10, 4, 4}));
  auto up = state.take_pending_upload();
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->full_upload);
  EXPECT_TRUE(up->dirty_rects.empty());
}

// While the canvas is hidden, notices ask for no redraw. Showing it again asks for one and uploads
// the whole frame, which makes up for whatever changed in the meantime.
TEST_F(TransferState, AHiddenCanvasUploadsTheWholeFrameWhenShown) {
  state.set_surface(fb, 4);
  state.take_pending_upload();
  EXPECT_FALSE(state.set_visible(false));
  EXPECT_FALSE(state.record_frame_ready(publish({0, 0, 4, 4}))) << "no redraw while hidden";
  EXPECT_TRUE(state.set_visible(true));
  auto up = state.take_pending_upload();
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->full_upload);
  // The surface is still the same one, so the existing texture can be filled again; only a new
  // surface calls for a rebuild.
  EXPECT_FALSE(up->needs_texture_rebuild);
}

TEST_F(TransferState, ClearForgetsTheSurfaceAndMovesTheEpoch) {
  state.set_surface(fb, 4);
  const auto epoch = state.surface_epoch();
  // The epoch grows by one with each clear, and clear returns the new value, so work started under
  // the old number can be told apart.
  EXPECT_EQ(state.clear(), epoch + 1);
  EXPECT_FALSE(state.take_pending_upload());
  // The writer still publishes, but without a surface there is no generation to match, and the
  // notice is dropped.
  EXPECT_FALSE(state.record_frame_ready(publish({0, 0, 4, 4})));
  // TearDown closes the reader once more, so closing it twice has to be harmless.
  fb->close();
  state.set_surface(fb, 4);
  EXPECT_FALSE(state.take_pending_upload()) << "a closed file has nothing to upload";
}

namespace {

// The id lies in the range set aside for RDP sessions, 0x40000000 to 0x7FFFFFFE. Error code,
// message and stage detail are left for each test to fill in.
SessionInfo rdp_session(SessionState state, std::optional<std::string> stage = {}) {
  SessionInfo s;
  s.session_id = 0x40000001;
  s.host_id = "h1";
  s.host_name = "winbox";
  s.protocol = HostProtocol::Rdp;
  s.state = state;
  s.stage = std::move(stage);
  return s;
}

}  // namespace

TEST(RdpPaneRules, DecisionTable) {
  using O = rdp_pane::Overlay;
  // A false first argument hides the overlay even over an error, and a missing state shows none
  // either. After that the state alone decides.
  EXPECT_EQ(rdp_pane::overlay_for(false, SessionState::Error), O::None);
  EXPECT_EQ(rdp_pane::overlay_for(true, std::nullopt), O::None);
  EXPECT_EQ(rdp_pane::overlay_for(true, SessionState::Connecting), O::Connecting);
  EXPECT_EQ(rdp_pane::overlay_for(true, SessionState::Reconnecting), O::Connecting);
  EXPECT_EQ(rdp_pane::overlay_for(true, SessionState::Connected), O::None);
  EXPECT_EQ(rdp_pane::overlay_for(true, SessionState::Disconnected), O::Failure);
  EXPECT_EQ(rdp_pane::overlay_for(true, SessionState::Error), O::Failure);
}

// Stage names match in either letter case but are not trimmed, so " tcp" falls through to the
// general sentence. Without a known stage the state picks the sentence: Reconnecting has its own,
// and even Error gets the connecting one.
TEST(RdpPaneRules, StageSentences) {
  struct Case {
    std::optional<std::string> stage;
    SessionState state;
    const char* sentence;
  };
  const Case cases[] = {
      {"tunnel", SessionState::Connecting, "Opening RDP network tunnel…"},
      {"AUTH", SessionState::Connecting, "Loading credentials & initializing helper…"},
      {"tcp", SessionState::Connecting, "Connecting to Remote Desktop server…"},
      {"TLS", SessionState::Connecting, "Performing TLS / NLA handshake…"},
      {"handshaking", SessionState::Connecting, "Performing TLS / NLA handshake…"},
      {"cert_verify", SessionState::Connecting, "Awaiting server certificate verification…"},
      {"ready", SessionState::Reconnecting, "Starting Windows desktop surface…"},
      {" tcp", SessionState::Connecting, "Connecting to Windows RDP…"},
      {std::nullopt, SessionState::Reconnecting, "Reconnecting to Windows RDP…"},
      {"other", SessionState::Error, "Connecting to Windows RDP…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rdp_pane::stage_label(rdp_session(c.state, c.stage)), c.sentence) << c.stage.value_or("(none)");

  // The detail line appears only when it adds something. It is trimmed first, then dropped if it
  // is blank or repeats the label it would stand under; the second detail differs from the label
  // only by white space.
  auto s = rdp_session(SessionState::Connecting, "tcp");
  s.stage_detail = "  \n";
  EXPECT_EQ(rdp_pane::stage_detail_line(s, "x"), std::nullopt);
  s.stage_detail = " Connecting to Remote Desktop server…\n";
  EXPECT_EQ(rdp_pane::stage_detail_line(s, rdp_pane::stage_label(s)), std::nullopt);
  s.stage_detail = " 127.0.0.1:3389 ";
  EXPECT_EQ(rdp_pane::stage_detail_line(s, rdp_pane::stage_label(s)), "127.0.0.1:3389");
  EXPECT_EQ(rdp_pane::elapsed_text(7), "7s");
  EXPECT_EQ(rdp_pane::elapsed_text(3600), "3600s") << "no minutes or hours";
  EXPECT_EQ(rdp_pane::elapsed_text(-3), "0s") << "a start in the future";
}

// The order of the checks matters. A code with a tip of its own wins over words in the message, so
// the keyring tip beats "tls", and TLS is looked for before authentication, so "TLS and auth
// failed" gives the certificate tip. Only the beginning of each tip is compared.
TEST(RdpPaneRules, Tips) {
  struct Case {
    std::optional<std::string> code, message;
    std::optional<std::string> starts;
  };
  const Case cases[] = {
      {"RDP_HELPER_MISSING", {}, "Tip: Build the bundled quarrin-rdp helper"},
      {"rdp_tunnel_failed", "peer is LOOPBACKONLYRESTRICTED", "Troubleshooting: The remote Brisle peer"},
      {"keychain_unavailable", "tls broke", "Tip: Unlock the desktop keyring"},
      {"RDP_CONNECT_FAILED", "TLS and auth failed", "Tip: Verify the server TLS certificate"},
      {"RDP_CONNECT_FAILED", "NLA refused", "Tip: Verify username"},
      {"X", "unauthorized", "Tip: Verify username"},
      {"X", "connection refused", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = rdp_session(SessionState::Error);
    s.error_code = c.code;
    s.error_message = c.message;
    auto tip = rdp_pane::troubleshooting_tip(s);
    // The failure text reads the code without a check, so a case that expects no tip must still
    // name a code.
    if (!c.starts)
      EXPECT_EQ(tip, std::nullopt) << *c.code;
    else
      EXPECT_TRUE(tip && tip->starts_with(*c.starts)) << c.code.value_or("") << ": " << tip.value_or("(none)");
  }
}

TEST(RdpPaneRules, FailureTextsAndLayout) {
  auto s = rdp_session(SessionState::Error);
  s.error_code = "RDP_CONNECT_FAILED";
  // A message of white space counts as none, and the standard sentence for the state takes its
  // place.
  s.error_message = "  \n";
  auto t = rdp_pane::failure_texts(s);
  EXPECT_EQ(t.title, "RDP Connection Failed");
  EXPECT_EQ(t.message, "Unable to establish a Windows Remote Desktop connection.");
  EXPECT_EQ(t.code, "RDP_CONNECT_FAILED");
  EXPECT_FALSE(t.has_long_details);

  s.state = SessionState::Disconnected;
  // An empty code is treated like a missing one; the texts must not carry an empty string for the
  // view to show.
  s.error_code = "";
  s.error_message.reset();
  t = rdp_pane::failure_texts(s);
  EXPECT_EQ(t.title, "Remote Desktop Disconnected");
  EXPECT_EQ(t.message, "The Remote Desktop session has ended.");
  EXPECT_EQ(t.code, std::nullopt);

  // A desktop the helper could not show: the size it names, in the person's language; 0 x 0 is
  // such a size, not a cancelled connection.
  s.state = SessionState::Error;
  // For this code the width and height are read out of the helper's English message and put into a
  // translated sentence. The rest of that message, such as the permitted sizes, is left out.
  s.error_code = "RDP_DESKTOP_SIZE_REFUSED";
  s.error_message =
      "The server asked for a desktop of 2149 x 5054 pixels, which this client cannot show (320 x 240 to 7680 x "
      "4320); the session was ended";
  t = rdp_pane::failure_texts(s);
  EXPECT_EQ(t.title, "RDP Session Ended");
  EXPECT_EQ(
      t.message,
      "The server asked for a desktop of 2149 \u00d7 5054 pixels, which Quarrin cannot show. The session was ended.");
  EXPECT_EQ(t.code, "RDP_DESKTOP_SIZE_REFUSED");
  s.error_message =
      "The server asked for a desktop of 0 x 0 pixels, which this client cannot show (320 x 240 to 7680 x 4320); the "
      "session was ended";
  EXPECT_EQ(rdp_pane::failure_texts(s).message,
            "The server asked for a desktop of 0 \u00d7 0 pixels, which Quarrin cannot show. The session was ended.");
  LanguageStore::set_current(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(rdp_pane::failure_texts(s).title, "RDP 会话已结束");
  EXPECT_EQ(rdp_pane::failure_texts(s).message, "服务器要求 0 \u00d7 0 像素的桌面，Quarrin 无法显示，会话已结束。");
  // The language is set for the whole process, and later tests compare English sentences. The
  // checks above are EXPECTs, so this line is reached even when one of them fails.
  LanguageStore::set_current(UiLanguage::English);
  s.state = SessionState::Disconnected;
  s.error_code = "";

  // A message counts as long from 161 characters on, or as soon as it has a line break, however
  // short it is.
  s.error_message = std::string(160, 'x');
  EXPECT_FALSE(rdp_pane::failure_texts(s).has_long_details);
  s.error_message = std::string(161, 'x');
  EXPECT_TRUE(rdp_pane::failure_texts(s).has_long_details);
  s.error_message = "a\nb";
  EXPECT_TRUE(rdp_pane::failure_texts(s).has_long_details);

  using L = rdp_pane::LayoutClass;
  // The layout is medium from 364 and wide from 484, both limits included. The card grows to at
  // most 540, and a width that is not a number gives 240 instead of spreading through the layout.
  EXPECT_EQ(rdp_pane::failure_layout_class(483), L::Medium);
  EXPECT_EQ(rdp_pane::failure_layout_class(484), L::Wide);
  EXPECT_EQ(rdp_pane::failure_layout_class(363), L::Narrow);
  EXPECT_EQ(rdp_pane::failure_layout_class(364), L::Medium);
  EXPECT_EQ(rdp_pane::failure_card_width(2000), 540);
  EXPECT_EQ(rdp_pane::failure_card_width(std::nan("")), 240);

  HostItem host;
  host.id = "h1";
  EXPECT_TRUE(rdp_pane::can_edit_host(&host, s));
  EXPECT_FALSE(rdp_pane::can_edit_host(nullptr, s));
  // An ephemeral session has no stored host behind it, so it cannot be edited even when a host
  // record is passed in.
  s.host_id = "__ephemeral_rdp_1";
  EXPECT_FALSE(rdp_pane::can_edit_host(&host, s));
}

TEST(RdpPaneRules, AddressNameAndSettings) {
  HostItem host;
  host.name = "desk";
  host.hostname = "10.0.0.5";
  host.port = 3389;
  host.username = "alice";
  // 3389 is the standard RDP port and is left out; any other port is shown.
  EXPECT_EQ(rdp_pane::formatted_address(&host, nullptr), "rdp://alice@10.0.0.5");
  RdpConfig config;
  // A blank domain counts as none. One with text is trimmed and put before the user name with a
  // backslash, and it disappears together with the user name, as the empty user name below shows.
  config.domain = "   ";
  set_rdp_config(host.extra, config);
  host.port = 3390;
  EXPECT_EQ(rdp_pane::formatted_address(&host, nullptr), "rdp://alice@10.0.0.5:3390");
  config.domain = " CORP ";
  set_rdp_config(host.extra, config);
  EXPECT_EQ(rdp_pane::formatted_address(&host, nullptr), "rdp://CORP\\alice@10.0.0.5:3390");
  host.username.clear();
  EXPECT_EQ(rdp_pane::formatted_address(&host, nullptr), "rdp://10.0.0.5:3390");

  auto s = rdp_session(SessionState::Connected);
  // Without a host record the session's own address is used as it stands, with no scheme added and
  // the standard port kept.
  s.host_addr = "alice@h:3389";
  EXPECT_EQ(rdp_pane::formatted_address(nullptr, &s), "alice@h:3389");
  EXPECT_EQ(rdp_pane::formatted_address(nullptr, nullptr), std::nullopt);
  EXPECT_EQ(rdp_pane::host_display_name(nullptr, nullptr), "Windows RDP");
  EXPECT_EQ(rdp_pane::host_display_name(nullptr, &s), "winbox");
  EXPECT_EQ(rdp_pane::canvas_accessible_name("desk"), "Remote Desktop Canvas for desk");

  RdpConfig c;
  RdpPaneRuntimeOverrides o;
  // An override wins over the settings. Without one the resolution mode decides: the default
  // settings give the dynamic fit, a fixed resolution gives the fit to the window.
  EXPECT_EQ(rdp_pane::effective_scale_mode(o, c), RdpCanvasScaleMode::DynamicFit);
  c.resolution_mode = RdpResolutionMode::Fixed;
  EXPECT_EQ(rdp_pane::effective_scale_mode(o, c), RdpCanvasScaleMode::FitWindow);
  o.scale_mode = RdpCanvasScaleMode::ActualSize;
  EXPECT_EQ(rdp_pane::effective_scale_mode(o, c), RdpCanvasScaleMode::ActualSize);
  // Clipboard sharing needs both the setting and the override to allow it, so the pane can switch
  // it off but never on.
  c.enable_clipboard = false;
  o.clipboard_sync_enabled = true;
  EXPECT_FALSE(rdp_pane::effective_clipboard_sync(o, c)) << "an override never turns a disabled clipboard on";
  c.enable_clipboard = true;
  o.clipboard_sync_enabled = false;
  EXPECT_FALSE(rdp_pane::effective_clipboard_sync(o, c));

  EXPECT_TRUE(rdp_pane::allow_canvas_auto_focus({}));
  EXPECT_FALSE(rdp_pane::allow_canvas_auto_focus({.pending_cert_prompt = true}));
  EXPECT_FALSE(rdp_pane::allow_canvas_auto_focus({.port_forward_drawer = true}));
  EXPECT_FALSE(rdp_pane::allow_canvas_auto_focus({.quick_switcher = true}));
  EXPECT_FALSE(rdp_pane::allow_canvas_auto_focus({.modal_sheet = true}));
  // An external window minds only its own session's prompts.
  EXPECT_TRUE(rdp_pane::allow_canvas_auto_focus(
      {.external_window = true, .quick_switcher = true, .modal_sheet = true, .pending_cert_prompt = true}));
  // These three prompts belong to the session shown in the external window, so they hold back its
  // focus, while the general ones above do not.
  EXPECT_FALSE(rdp_pane::allow_canvas_auto_focus({.external_window = true, .cert_prompt_for_this_session = true}));
  EXPECT_FALSE(rdp_pane::allow_canvas_auto_focus({.external_window = true, .password_prompt_for_this_session = true}));
  EXPECT_FALSE(rdp_pane::allow_canvas_auto_focus({.external_window = true, .host_editor_for_this_session = true}));
}

TEST(RdpPaneRules, CanvasFocusDecisions) {
  using D = rdp_pane::FocusDecision;
  using R = rdp_pane::FocusOwner;
  constexpr std::uint32_t id = 0x40000001;
  // The five flags are the state recorded at the previous decision, and a false one means that
  // this condition has just become true. With "same" false the record names another session, which
  // is a change as well.
  struct Case {
    bool visible, same, focused, allow, connected;
    R focus_owner;
    bool sheet;
    D want;
  };
  // When nothing changed, the state is only recorded, even under a sheet. After a change a sheet
  // defers the focus. A text field also defers it when the only news is that focus has become
  // allowed, but a fresh connection or pane focus gives the grant that respects the text field.
  const Case cases[] = {
      // No text field: granted unless nothing changed; a sheet defers.
      {true, true, true, true, true, R::Other, false, D::RecordOnly},
      {true, true, true, true, true, R::None, true, D::RecordOnly},
      {false, true, true, true, true, R::Other, false, D::Grant},
      {true, false, true, true, true, R::None, false, D::Grant},
      {true, true, false, true, true, R::Other, true, D::Defer},
      // A text field has the keyboard.
      {true, true, true, false, true, R::TextInput, false, D::Defer},
      {true, true, true, true, true, R::TextInput, true, D::RecordOnly},
      {true, true, true, true, false, R::TextInput, false, D::GrantRespectingTextInput},
      {true, true, true, true, false, R::TextInput, true, D::Defer},
      {true, true, false, true, true, R::TextInput, false, D::GrantRespectingTextInput},
      {false, true, true, false, true, R::TextInput, false, D::Defer},
      {true, false, true, true, true, R::TextInput, true, D::Defer},
  };
  for (const auto& c : cases) {
    // Only the record, the id, the focus owner and the sheet are passed in, so the present state
    // is taken as visible, focused, allowed and connected.
    rdp_pane::CanvasFocusRecord r{c.visible, c.focused, c.allow, c.connected,
                                  c.same ? std::optional(id) : std::optional<std::uint32_t>(7)};
    EXPECT_EQ(rdp_pane::decide_canvas_focus(r, id, c.focus_owner, c.sheet), c.want)
        << c.visible << c.same << c.focused << c.allow << c.connected << int(c.focus_owner) << c.sheet;
  }
}
