// The RDP canvas's raster path and the pool's budget offscreen: a frame file written by the
// helper's own writer, routed as the session manager routes it, drawn and read back with grab().
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "quarrin/app/rdp/render_router.hpp"
#include "quarrin/app/window/brand.hpp"
#include "quarrin/app/window/rdp_canvas.hpp"
#include "quarrin/app/window/rdp_surface_pool.hpp"
#include "quarrin/rdp/shm.hpp"

namespace fs = std::filesystem;
using namespace quarrin::app;

namespace {

constexpr std::uint32_t kSession = 0x40000001;

class Canvas : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/qrc.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir = dir_template;
    ASSERT_TRUE(quarrin::rdp::rdp_shm_create(&shm, dir.c_str(), 1, 320, 240));
    pixels.assign(320 * 240 * 4, 0);
    paint({0, 0, 320, 240}, 0xFF, 0, 0);
    router->activate_handle(kSession, handle);
    auto fb = std::make_shared<RdpSharedFramebuffer>(shm.path, dir);
    ASSERT_TRUE(router->publish_surface(kSession, handle, fb, 1));
  }
  void TearDown() override {
    router->clear_all();
    quarrin::rdp::rdp_shm_destroy(&shm);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Paints a rectangle into the local copy and publishes it as the helper does.
  void paint(quarrin::rdp::rdp_rect r, int red, int green, int blue) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
        auto* p = &pixels[(y * 320 + x) * 4];
        p[0] = std::uint8_t(blue), p[1] = std::uint8_t(green), p[2] = std::uint8_t(red), p[3] = 0xFF;
      }
    quarrin::rdp::rdp_frame_ready ready{};
    ASSERT_TRUE(quarrin::rdp::rdp_shm_publish(&shm, pixels.data(), 320 * 4, r, &ready));
    router->publish_frame_ready(kSession, handle,
                                {ready.generation, ready.slot, ready.sequence, r.x, r.y, r.width, r.height});
  }
  QImage drawn(RdpCanvasView& canvas) {
    QApplication::processEvents();
    return canvas.grab().toImage();
  }
  fs::path dir;
  quarrin::rdp::rdp_shm shm{};
  std::vector<std::uint8_t> pixels;
  std::shared_ptr<RdpRenderRouter> router = std::make_shared<RdpRenderRouter>();
  Uuid handle = Uuid::random();
};

QRgb rgb(int r, int g, int b) { return qRgb(r, g, b); }

}  // namespace

TEST_F(Canvas, DrawsTheFrameInEachScaleMode) {
  RdpCanvasView canvas(kSession, router);
  canvas.resize(400, 400);
  const QRgb navy = brand::kDeepNavy.rgb(), red = rgb(0xFF, 0, 0);
  struct Case {
    RdpCanvasScaleMode mode;
    QPoint inside, outside;
  };
  // Fitting 320x240 into 400x400 leaves 50-pixel bands above and below; actual size centres the
  // frame at (40, 80).
  const Case cases[] = {
      {RdpCanvasScaleMode::DynamicFit, {200, 60}, {200, 40}},
      {RdpCanvasScaleMode::FitWindow, {200, 340}, {200, 360}},
      {RdpCanvasScaleMode::ActualSize, {45, 200}, {35, 200}},
  };
  for (const auto& c : cases) {
    canvas.set_scale_mode(c.mode);
    const QImage image = drawn(canvas);
    EXPECT_EQ(image.pixel(c.inside), red) << int(c.mode);
    EXPECT_EQ(image.pixel(c.outside), navy) << int(c.mode);
  }
}

TEST_F(Canvas, CopiesOnlyTheChangedRectangles) {
  RdpCanvasView canvas(kSession, router);
  canvas.resize(320, 240);
  canvas.set_scale_mode(RdpCanvasScaleMode::ActualSize);
  drawn(canvas);
  const auto full = canvas.full_uploads();
  EXPECT_GE(full, 1U);
  paint({0, 0, 16, 16}, 0, 0xFF, 0);
  paint({16, 0, 16, 16}, 0, 0, 0xFF);
  const QImage image = drawn(canvas);
  EXPECT_EQ(image.pixel(4, 4), rgb(0, 0xFF, 0));
  EXPECT_EQ(image.pixel(20, 4), rgb(0, 0, 0xFF));
  EXPECT_EQ(image.pixel(100, 100), rgb(0xFF, 0, 0));
  EXPECT_EQ(canvas.full_uploads(), full) << "no whole-frame copy for two small changes";
  EXPECT_EQ(canvas.rect_uploads(), 1U) << "the two neighbours were merged into one copy";
}

TEST_F(Canvas, AHiddenCanvasCatchesUpWhenShownAndAStrippedOneRebuilds) {
  RdpCanvasView canvas(kSession, router);
  canvas.resize(320, 240);
  canvas.set_scale_mode(RdpCanvasScaleMode::ActualSize);
  drawn(canvas);
  canvas.set_tab_visible(false);
  paint({0, 0, 320, 240}, 0, 0xFF, 0);
  canvas.set_tab_visible(true);
  EXPECT_EQ(drawn(canvas).pixel(100, 100), rgb(0, 0xFF, 0));
  canvas.strip();
  EXPECT_FALSE(canvas.holds_image());
  EXPECT_EQ(drawn(canvas).pixel(100, 100), rgb(0, 0xFF, 0));
  EXPECT_TRUE(canvas.holds_image());
}

TEST(RdpSurfacePoolBudget, VisibleCanvasesStayAndHiddenOnesGoOldestFirst) {
  RdpSurfacePool pool(nullptr);
  QWidget window;
  window.resize(600, 200);
  for (std::uint32_t id : {1U, 2U, 3U}) {
    auto* c = pool.canvas(id);
    c->setParent(&window);
    c->setGeometry(int(id - 1) * 200, 0, 200, 200);
  }
  window.show();
  for (std::uint32_t id : {1U, 2U, 3U}) pool.notify_canvas_visible(id);
  pool.evict_hidden_canvases_over_budget();
  EXPECT_EQ(pool.warm_order(), (std::deque<std::uint32_t>{1, 2, 3})) << "three on screen stay warm";

  pool.canvas(2)->set_tab_visible(false);
  pool.canvas(2)->hide();
  pool.evict_hidden_canvases_over_budget();
  EXPECT_EQ(pool.warm_order(), (std::deque<std::uint32_t>{1, 3}));

  pool.remap_session_id(3, 7);
  EXPECT_EQ(pool.warm_order(), (std::deque<std::uint32_t>{1, 7}));
  EXPECT_EQ(pool.existing_canvas(7)->session_id(), 7U);
  pool.prune({7});
  EXPECT_EQ(pool.existing_canvas(1), nullptr);
  EXPECT_NE(pool.existing_canvas(7), nullptr);
}

TEST(RdpSurfacePoolClipboard, RemoteTextLandsOnlyForSessionsThatExchange) {
  RdpSurfacePool pool(nullptr);
  std::vector<std::string> written;
  pool.write_clipboard_text = [&](const std::string& t) { written.push_back(t); };
  pool.clipboard_sync_enabled = [](std::uint32_t id) { return id == 1; };
  pool.canvas(1);
  pool.canvas(2);
  pool.apply_remote_clipboard(1, "hello");
  pool.apply_remote_clipboard(1, "");
  pool.apply_remote_clipboard(2, "not mine");
  pool.apply_remote_clipboard(9, "no canvas");
  EXPECT_EQ(written, std::vector<std::string>{"hello"});
}


// Remote files on the local clipboard: names at once, files fetched only when pasted, kept in the
// offer's folder, never outside it, and no more fetching once the offer stalls or is replaced.
TEST(RdpSurfacePoolClipboard, RemoteFilesArePromisedAndFetchedWhenPasted) {
  char dir_template[] = "/tmp/qrf.XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  RdpSurfacePool pool(nullptr);
  pool.staging_temp_dir = dir;
  std::vector<std::unique_ptr<QMimeData>> placed;
  pool.write_clipboard_mime = [&](QMimeData* d) { placed.emplace_back(d); };
  std::vector<std::uint32_t> fetched;
  std::string next_error;
  pool.fetch_remote_file = [&](const RdpRemoteFileOffer& o, std::uint32_t top) {
    fetched.push_back(top);
    if (!next_error.empty()) return RdpClipboardFileReadyPayload{o.offer_id, top, false, "", next_error};
    const std::string name = top == 0 ? "report.txt" : "../escape.txt";
    std::FILE* f = std::fopen((fs::path(o.dest_dir) / name).c_str(), "w");
    if (f != nullptr) std::fclose(f);
    return RdpClipboardFileReadyPayload{o.offer_id, top, true, (fs::path(o.dest_dir) / name).string(), ""};
  };
  pool.canvas(1);
  const Uuid handle = Uuid::random();
  pool.apply_remote_clipboard_files(1, handle, {5, {{0, "report.txt", false, 10}, {1, "escape.txt", false, 3}}});
  ASSERT_EQ(placed.size(), 1u);
  QMimeData& data = *placed[0];
  EXPECT_TRUE(data.hasFormat(QString::fromLatin1(kRdpRemoteFilesMimeType)));
  EXPECT_EQ(data.text(), QStringLiteral("report.txt\nescape.txt"));
  EXPECT_TRUE(fetched.empty());  // names need no fetch
  const auto offer = pool.file_offer(1);
  ASSERT_TRUE(offer);
  const QList<QUrl> urls = data.urls();
  ASSERT_EQ(urls.size(), 1);  // the answer pointing out of the folder is not handed out
  EXPECT_EQ(urls[0].toLocalFile().toStdString(), offer->dest_dir + "/report.txt");
  EXPECT_EQ(data.urls().size(), 1);
  EXPECT_EQ(fetched, (std::vector<std::uint32_t>{0, 1, 1}));  // report.txt from the cache the second time
  EXPECT_EQ(data.data(QStringLiteral("x-special/gnome-copied-files")).left(5), QByteArray("copy\n"));

  // A time-out stalls the whole offer: nothing is fetched any more.
  next_error = "Timed out waiting for remote clipboard file";
  data.urls();
  const std::size_t tries = fetched.size();
  data.urls();
  EXPECT_EQ(fetched.size(), tries);
  EXPECT_TRUE(offer->aborted());

  // A newer offer withdraws this one; its folder stays beside the newer one, a third pushes it out.
  next_error.clear();
  pool.apply_remote_clipboard_files(1, handle, {6, {{0, "report.txt", false, 10}}});
  EXPECT_TRUE(offer->invalidated());
  EXPECT_TRUE(data.urls().isEmpty());
  EXPECT_TRUE(data.hasFormat(QString::fromLatin1(kRdpRemoteFilesMimeType)));  // still known as ours
  EXPECT_TRUE(fs::exists(offer->dest_dir));
  pool.apply_remote_clipboard_files(1, handle, {7, {{0, "report.txt", false, 10}}});
  EXPECT_FALSE(fs::exists(offer->dest_dir));
  // Text from the remote side replaces files; a session going takes its folders along.
  pool.write_clipboard_text = [](const std::string&) {};
  pool.apply_remote_clipboard(1, "text now");
  EXPECT_EQ(pool.file_offer(1), nullptr);
  pool.remove_canvas(1);
  EXPECT_FALSE(fs::exists(pool.staging()->root() / "s1"));
  fs::remove_all(dir);
}

// ---- input ----------------------------------------------------------------------------------------

namespace {

// What the canvas sent, as text: "k1E+" key down, "k1E-" up (an "e" for extended), "u00E9+" Unicode,
// "m<flags>@x,y" mouse, "w<flags>:<delta>" wheel, "r<w>x<h>" resize, "c<text>" clipboard.
struct Recorder : RdpInputTarget {
  std::vector<std::string> sent;
  std::vector<std::uint32_t> syncs;
  void send_key_event(std::uint32_t, const RdpKeyEventPayload& p) override {
    char buf[32];
    if (p.flags & rdp_key_flags::kUnicode)
      std::snprintf(buf, sizeof buf, "u%04X%c", p.unicode, (p.flags & rdp_key_flags::kDown) ? '+' : '-');
    else if (p.flags & rdp_key_flags::kSync) {
      syncs.push_back(p.unicode);  // focus decides when these come: kept apart
      return;
    } else
      std::snprintf(buf, sizeof buf, "k%02X%s%c", p.scancode, (p.flags & rdp_key_flags::kExtended) ? "e" : "",
                    (p.flags & rdp_key_flags::kDown) ? '+' : '-');
    sent.emplace_back(buf);
  }
  void send_mouse_event(std::uint32_t, const RdpMouseEventPayload& p) override {
    char buf[48];
    if (p.flags & (rdp_mouse_flags::kWheel | rdp_mouse_flags::kHWheel))
      std::snprintf(buf, sizeof buf, "w%X:%d", p.flags, p.wheel_delta);
    else
      std::snprintf(buf, sizeof buf, "m%X@%u,%u", p.flags, p.x, p.y);
    sent.emplace_back(buf);
  }
  void send_unicode_text(std::uint32_t id, std::u16string_view text) override {
    for (const auto& p : rdp_unicode_key_events(text)) send_key_event(id, p);
  }
  void send_resize(std::uint32_t, std::uint32_t w, std::uint32_t h, std::uint32_t) override {
    sent.push_back("r" + std::to_string(w) + "x" + std::to_string(h));
  }
  void send_special_key(std::uint32_t, RdpSpecialKeyAction) override {}
  bool send_clipboard_text(std::uint32_t, const std::string& text, bool, double) override {
    sent.push_back("c" + text);
    return true;
  }
  std::vector<std::string> take() { return std::exchange(sent, {}); }
};

using Sent = std::vector<std::string>;

}  // namespace

class CanvasInput : public Canvas {
 protected:
  void SetUp() override {
    Canvas::SetUp();
    canvas = std::make_unique<RdpCanvasView>(kSession, router);
    canvas->set_input_target(&recorder);
    canvas->read_clipboard_text = [this] { return clipboard; };
    canvas->local_lock_states = [] { return std::optional(std::array<bool, 3>{false, true, false}); };
    canvas->set_scale_mode(RdpCanvasScaleMode::FitWindow);
    canvas->resize(640, 480);  // the 320x240 desktop at twice its size
    canvas->show();
    canvas->set_session_connected(true);
    QApplication::processEvents();
    recorder.take();
  }
  void key(QEvent::Type type, int qt_key, Qt::KeyboardModifiers mods, const QString& text = {}, bool repeat = false) {
    QKeyEvent e(type, qt_key, mods, text, repeat);
    if (type == QEvent::KeyPress) {
      QKeyEvent over(QEvent::ShortcutOverride, qt_key, mods, text, repeat);
      QApplication::sendEvent(canvas.get(), &over);
      last_override_accepted = over.isAccepted();
      // Not accepted: the window's shortcut takes the key, and the press never reaches the canvas.
      if (!last_override_accepted) return;
    }
    QApplication::sendEvent(canvas.get(), &e);
  }
  void tap(int qt_key, Qt::KeyboardModifiers mods = {}, const QString& text = {}) {
    key(QEvent::KeyPress, qt_key, mods, text);
    key(QEvent::KeyRelease, qt_key, mods, text);
  }
  void mouse(QEvent::Type type, Qt::MouseButton b, QPointF at) {
    QMouseEvent e(type, at, canvas->mapToGlobal(at), b, type == QEvent::MouseButtonRelease ? Qt::NoButton : b, {});
    QApplication::sendEvent(canvas.get(), &e);
  }
  Recorder recorder;
  std::unique_ptr<RdpCanvasView> canvas;
  std::string clipboard;
  bool last_override_accepted = false;
};

TEST_F(CanvasInput, KeysGoOutByPositionAndTextAsUnicode) {
  // Plain typing, Shift, arrows, Return, F5: scancodes; Shift is held on the remote side.
  tap(Qt::Key_A, {}, "a");
  key(QEvent::KeyPress, Qt::Key_Shift, {});
  tap(Qt::Key_Exclam, Qt::ShiftModifier, "!");
  key(QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier);
  tap(Qt::Key_Left);
  tap(Qt::Key_Return, {}, "\r");
  tap(Qt::Key_F5);
  EXPECT_EQ(recorder.take(),
            (Sent{"k1E+", "k1E-", "k2A+", "k02+", "k02-", "k2A-", "k4Be+", "k4Be-", "k1C+", "k1C-", "k3F+", "k3F-"}));
  // A letter the key's position cannot say goes as Unicode, with no release of its own.
  tap(0xE9, {}, QStringLiteral("é"));
  EXPECT_EQ(recorder.take(), (Sent{"u00E9+", "u00E9-"}));
  // Auto-repeat: further presses, no releases in between.
  key(QEvent::KeyPress, Qt::Key_B, {}, "b");
  key(QEvent::KeyRelease, Qt::Key_B, {}, "b", true);
  key(QEvent::KeyPress, Qt::Key_B, {}, "b", true);
  key(QEvent::KeyRelease, Qt::Key_B, {}, "b");
  EXPECT_EQ(recorder.take(), (Sent{"k30+", "k30+", "k30-"}));
  // Caps Lock toggles on its press alone.
  tap(Qt::Key_CapsLock);
  EXPECT_EQ(recorder.take(), (Sent{"k3A+", "k3A-"}));
}

TEST_F(CanvasInput, WindowKeysStayWithTheWindowAndCtrlKeysGoRemote) {
  key(QEvent::KeyPress, Qt::Key_T, Qt::ControlModifier | Qt::ShiftModifier, "T");
  EXPECT_FALSE(last_override_accepted);  // Ctrl+Shift+T opens a local tab
  key(QEvent::KeyPress, Qt::Key_L, Qt::ControlModifier, "\x0c");
  EXPECT_TRUE(last_override_accepted);
  key(QEvent::KeyRelease, Qt::Key_L, Qt::ControlModifier, "\x0c");
  recorder.take();
  // Ctrl+V brings the clipboard over before the key; Ctrl+Shift+V is the remote side's Ctrl+V.
  clipboard = "hello";
  key(QEvent::KeyPress, Qt::Key_Control, {});
  tap(Qt::Key_V, Qt::ControlModifier, "\x16");
  EXPECT_EQ(recorder.take(), (Sent{"k1D+", "chello", "k2F+", "k2F-"}));
  key(QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier);
  key(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, "V");
  EXPECT_TRUE(last_override_accepted);
  EXPECT_EQ(recorder.take(), (Sent{"k2A+", "chello", "k2A-", "k2F+", "k2F-", "k2A+"}));
}

TEST_F(CanvasInput, SuperTapsAndChords) {
  tap(Qt::Key_Super_L);
  EXPECT_EQ(recorder.take(), (Sent{"k5Be+", "k5Be-"}));
  // Super+C under the mac-friendly mapping is Ctrl+C; the Super release then sends nothing.
  key(QEvent::KeyPress, Qt::Key_Super_L, {});
  tap(Qt::Key_C, Qt::MetaModifier, "c");
  key(QEvent::KeyRelease, Qt::Key_Super_L, Qt::MetaModifier);
  EXPECT_EQ(recorder.take(), (Sent{"k1D+", "k2E+", "k2E-", "k1D-"}));
  canvas->set_keyboard_mapping(RdpKeyboardMapping::RawPc);
  key(QEvent::KeyPress, Qt::Key_Super_L, {});
  tap(Qt::Key_E, Qt::MetaModifier, "e");
  key(QEvent::KeyRelease, Qt::Key_Super_L, Qt::MetaModifier);
  EXPECT_EQ(recorder.take(), (Sent{"k5Be+", "k12+", "k12-", "k5Be-"}));
}

TEST_F(CanvasInput, MouseMapsThroughTheScalingAndHeldInputIsReleased) {
  // The 320x240 desktop fills 640x480: (100, 50) is (50, 25).
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, {100, 50});
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {100, 50});
  mouse(QEvent::MouseButtonPress, Qt::RightButton, {639, 479});
  mouse(QEvent::MouseButtonRelease, Qt::RightButton, {639, 479});
  mouse(QEvent::MouseButtonPress, Qt::BackButton, {0, 0});
  mouse(QEvent::MouseButtonRelease, Qt::BackButton, {0, 0});
  EXPECT_EQ(recorder.take(), (Sent{"m6@50,25", "m4@50,25", "mA@319,239", "m8@319,239", "m82@0,0", "m80@0,0"}));
  QWheelEvent up({10, 10}, canvas->mapToGlobal(QPointF(10, 10)), {}, {0, 120}, Qt::NoButton, {}, Qt::NoScrollPhase,
                 false);
  QApplication::sendEvent(canvas.get(), &up);
  QWheelEvent left({10, 10}, canvas->mapToGlobal(QPointF(10, 10)), {}, {120, 0}, Qt::NoButton, {}, Qt::NoScrollPhase,
                   false);
  QApplication::sendEvent(canvas.get(), &left);
  EXPECT_EQ(recorder.take(), (Sent{"w20:120", "w40:-120"}));
  // A key, a modifier and a button held when the canvas is hidden are released on the remote side.
  key(QEvent::KeyPress, Qt::Key_Control, {});
  key(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier, "\x1a");
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, {200, 200});
  recorder.take();
  canvas->set_tab_visible(false);
  auto released = recorder.take();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Sent{"k1D-", "k2C-", "m4@100,100"}));
}

TEST_F(CanvasInput, ResizeFollowsTheCanvasAfterTheDebounce) {
  canvas->set_scale_mode(RdpCanvasScaleMode::DynamicFit);
  canvas->resize(900, 700);
  canvas->resize(1001, 801);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && recorder.sent.empty()) QApplication::processEvents();
  EXPECT_EQ(recorder.take(), (Sent{"r1000x800"}));
  EXPECT_EQ(canvas->last_sent_resize(), (RdpResizeTarget{1000, 800, 100}));
}

TEST_F(CanvasInput, CursorShapesBecomeTheCanvasCursor) {
  RdpCursorUpdate u;
  u.kind = "custom";
  u.width = u.height = 2;
  u.hotspot_x = 1;
  u.bgra_base64 = "AAD///8AAP8A/wD/AAAA/w==";  // red, blue, green, black
  canvas->apply_cursor_update(u);
  ASSERT_EQ(canvas->cursor().shape(), Qt::BitmapCursor);
  const QImage img = canvas->cursor().pixmap().toImage();
  EXPECT_EQ(img.size(), QSize(4, 4));  // shown at the picture's scale (2x)
  EXPECT_EQ(QColor(img.pixel(0, 0)).red(), 255);
  u.kind = "hidden";
  canvas->apply_cursor_update(u);
  EXPECT_EQ(canvas->cursor().shape(), Qt::BlankCursor);
}
