// The RDP canvas's two drawing paths and the pool's budget: a frame file written by the helper's
// own writer, routed as the session manager routes it, drawn and read back with grab(). The
// raster path runs offscreen; the OpenGL path (the OpenGl/ instances and CanvasGl) runs on an X
// display with Mesa (ctest starts one with xvfb-run).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QScreen>
#include <QWindow>
#include <QClipboard>
#include <QDialog>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "quarrin/app/rdp/render_router.hpp"
#include "quarrin/app/workspace/key_table.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"
#include "quarrin/app/window/rdp/rdp_surface_pool.hpp"
#include "quarrin/rdp/shm.hpp"
#include "quarrin/testing/peers.hpp"
#include "rdp/rdp_canvas_focus.hpp"
#include "rdp/rdp_gl_renderer.hpp"

namespace fs = std::filesystem;
using namespace quarrin::app;

namespace {

constexpr std::uint32_t kSession = 0x40000001;

template <typename F>
bool pump_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Empty when this process can draw with GL.
std::string gl_missing() {
  if (!RdpGlSharedContext::gl_allowed())
    return "no OpenGL on platform " + QGuiApplication::platformName().toStdString() + " (run on an X display)";
  return {};
}

class Canvas : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/qrc.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir = dir_template;
    ASSERT_FALSE(shm.create(dir.c_str(), 1, 320, 240));
    pixels.assign(320 * 240 * 4, 0);
    paint({0, 0, 320, 240}, 0xFF, 0, 0);
    router->activate_handle(kSession, handle);
    auto fb = std::make_shared<RdpSharedFramebuffer>(shm.path(), dir);
    ASSERT_TRUE(router->publish_surface(kSession, handle, fb, 1));
  }
  void TearDown() override {
    router->clear_all();
    shm.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Paints a rectangle into the local copy and publishes it as the helper does.
  void paint(quarrin::rdp::Rect r, int red, int green, int blue, int alpha = 0xFF) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
        auto* p = &pixels[(y * 320 + x) * 4];
        p[0] = std::uint8_t(blue), p[1] = std::uint8_t(green), p[2] = std::uint8_t(red), p[3] = std::uint8_t(alpha);
      }
    quarrin::rdp::rdp_frame_ready ready{};
    ASSERT_TRUE(shm.publish(pixels.data(), 320 * 4, r, &ready));
    router->publish_frame_ready(kSession, handle,
                                {ready.generation, ready.slot, ready.sequence, r.x, r.y, r.width, r.height});
  }
  QImage drawn(RdpCanvasView& canvas) {
    QApplication::processEvents();
    return canvas.grab().toImage().convertToFormat(QImage::Format_RGB32);
  }
  fs::path dir;
  quarrin::rdp::SharedFrameBuffer shm;
  std::vector<std::uint8_t> pixels;
  std::shared_ptr<RdpRenderRouter> router = std::make_shared<RdpRenderRouter>();
  Uuid handle = Uuid::random();
};

QRgb rgb(int r, int g, int b) { return qRgb(r, g, b); }

// The same cases on both paths: the canvas is a shown window of its own, drawing with the path
// the parameter names.
class CanvasDraw : public Canvas, public ::testing::WithParamInterface<RdpCanvasRenderer> {
 protected:
  void SetUp() override {
    if (GetParam() == RdpCanvasRenderer::OpenGl) {
      QUARRIN_NEED_PEER(gl_missing());
    }
    RdpCanvasView::set_renderer_preference(GetParam());
    Canvas::SetUp();
  }
  void TearDown() override {
    RdpCanvasView::set_renderer_preference(RdpCanvasRenderer::OpenGl);
    Canvas::TearDown();
  }
  std::unique_ptr<RdpCanvasView> make(int w, int h) {
    auto canvas = std::make_unique<RdpCanvasView>(kSession, router);
    canvas->resize(w, h);
    canvas->show();
    if (GetParam() == RdpCanvasRenderer::OpenGl) {
      EXPECT_TRUE(pump_until([&] { return canvas->gl_view() && canvas->gl_view()->isValid(); }))
          << "the canvas never drew with GL";
    }
    EXPECT_EQ(canvas->renderer(), GetParam());
    return canvas;
  }
  bool nearest(RdpCanvasView& canvas) { return canvas.gl_view() && canvas.gl_view()->last_draw_was_nearest(); }
};

}  // namespace

TEST_P(CanvasDraw, DrawsTheFrameInEachScaleMode) {
  auto canvas = make(400, 400);
  const QRgb navy = brand::kDeepNavy.rgb(), red = rgb(0xFF, 0, 0);
  struct Case {
    RdpCanvasScaleMode mode;
    QPoint inside, outside;
    bool nearest;
  };
  // Fitting 320x240 into 400x400 leaves 50-pixel bands above and below (filtered: scaled);
  // actual size centres the frame at (40, 80), texel for pixel.
  const Case cases[] = {
      {RdpCanvasScaleMode::DynamicFit, {200, 60}, {200, 40}, false},
      {RdpCanvasScaleMode::FitWindow, {200, 340}, {200, 360}, false},
      {RdpCanvasScaleMode::ActualSize, {45, 200}, {35, 200}, true},
  };
  for (const auto& c : cases) {
    canvas->set_scale_mode(c.mode);
    const QImage image = drawn(*canvas);
    EXPECT_EQ(image.pixel(c.inside), red) << int(c.mode);
    EXPECT_EQ(image.pixel(c.outside), navy) << int(c.mode);
    if (GetParam() == RdpCanvasRenderer::OpenGl) {
      EXPECT_EQ(nearest(*canvas), c.nearest) << int(c.mode);
    }
  }
  // The frame's top rows turn green: they show at the top of the picture, not the bottom.
  paint({0, 0, 320, 8}, 0, 0xFF, 0);
  const QImage top = drawn(*canvas);
  EXPECT_EQ(top.pixel(200, 82), rgb(0, 0xFF, 0));
  EXPECT_EQ(top.pixel(200, 315), red);
  // Pixels carrying zero alpha are drawn opaque.
  paint({0, 0, 320, 240}, 0, 0, 0xFF, 0);
  EXPECT_EQ(drawn(*canvas).pixel(200, 200), rgb(0, 0, 0xFF));
}

TEST_P(CanvasDraw, NearestOnlyWhenTheFrameLandsPixelForPixel) {
  if (GetParam() != RdpCanvasRenderer::OpenGl) GTEST_SKIP() << "the sampler is the GL path's";
  auto canvas = make(320, 240);
  canvas->set_scale_mode(RdpCanvasScaleMode::FitWindow);
  drawn(*canvas);
  EXPECT_TRUE(nearest(*canvas)) << "a frame as large as the drawable";
  canvas->resize(319, 240);
  drawn(*canvas);
  EXPECT_FALSE(nearest(*canvas)) << "one pixel narrower: fitted and filtered";
  // Actual size in a drawable smaller than the frame shows the whole frame fitted, not a crop.
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  canvas->resize(160, 240);
  paint({0, 0, 320, 240}, 0, 0xFF, 0);
  paint({300, 0, 20, 240}, 0, 0, 0xFF);
  const QImage image = drawn(*canvas);
  EXPECT_FALSE(nearest(*canvas));
  EXPECT_EQ(image.pixel(158, 120), rgb(0, 0, 0xFF)) << "the frame's right edge is in view";
}

TEST_P(CanvasDraw, CopiesOnlyTheChangedRectangles) {
  auto canvas = make(320, 240);
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  drawn(*canvas);
  const auto full = canvas->full_uploads();
  EXPECT_GE(full, 1U);
  const auto rects = canvas->rect_uploads();
  paint({0, 0, 16, 16}, 0, 0xFF, 0);
  paint({16, 0, 16, 16}, 0, 0, 0xFF);
  const QImage image = drawn(*canvas);
  EXPECT_EQ(image.pixel(4, 4), rgb(0, 0xFF, 0));
  EXPECT_EQ(image.pixel(20, 4), rgb(0, 0, 0xFF));
  EXPECT_EQ(image.pixel(100, 100), rgb(0xFF, 0, 0));
  EXPECT_EQ(canvas->full_uploads(), full) << "no whole-frame copy for two small changes";
  EXPECT_EQ(canvas->rect_uploads() - rects, 1U) << "the two neighbours were merged into one copy";
}

// The raster path draws a frame that changed whole straight from the shared slot: what it keeps
// of the picture must still be the newest one after a small change and when drawn again without a
// new frame.
TEST_P(CanvasDraw, AWholeChangeThenASmallOneAndARedrawShowTheNewestPicture) {
  auto canvas = make(320, 240);
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  drawn(*canvas);
  paint({0, 0, 320, 240}, 0, 0xFF, 0);
  EXPECT_EQ(drawn(*canvas).pixel(100, 100), rgb(0, 0xFF, 0));
  paint({0, 0, 16, 16}, 0, 0, 0xFF);
  const QImage image = drawn(*canvas);
  EXPECT_EQ(image.pixel(4, 4), rgb(0, 0, 0xFF));
  EXPECT_EQ(image.pixel(100, 100), rgb(0, 0xFF, 0)) << "the rest is the whole change's";
  paint({0, 0, 320, 240}, 0xFF, 0xFF, 0);
  drawn(*canvas);
  const QImage again = drawn(*canvas);
  EXPECT_EQ(again.pixel(100, 100), rgb(0xFF, 0xFF, 0)) << "drawn again with no new frame";
  EXPECT_EQ(again.pixel(4, 4), rgb(0xFF, 0xFF, 0));
}

TEST_P(CanvasDraw, AHiddenCanvasCatchesUpWhenShownAndAStrippedOneRebuilds) {
  auto canvas = make(320, 240);
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  drawn(*canvas);
  canvas->set_tab_visible(false);
  paint({0, 0, 320, 240}, 0, 0xFF, 0);
  canvas->set_tab_visible(true);
  EXPECT_EQ(drawn(*canvas).pixel(100, 100), rgb(0, 0xFF, 0));
  EXPECT_TRUE(canvas->holds_image());
  canvas->strip();
  EXPECT_FALSE(canvas->holds_image()) << "the image or texture was given back";
  EXPECT_EQ(drawn(*canvas).pixel(100, 100), rgb(0, 0xFF, 0));
  EXPECT_TRUE(canvas->holds_image());
}

// A frame changed in part is drawn again only where it changed (GL: over the picture its
// framebuffer kept), landing right side up; the bands beside the frame stay, and a new size or
// scale draws the whole picture again. grab() straight after the frame draws that frame itself.
TEST_P(CanvasDraw, APartChangedIsDrawnOverThePictureKept) {
  auto canvas = make(400, 300);
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  drawn(*canvas);
  const QRgb navy = brand::kDeepNavy.rgb(), red = rgb(0xFF, 0, 0), green = rgb(0, 0xFF, 0);
  const auto partial = [&] { return canvas->gl_view() && canvas->gl_view()->last_draw_was_partial(); };
  const bool gl = GetParam() == RdpCanvasRenderer::OpenGl;
  // The frame sits at (40, 30); a band 8 rows high near its bottom and a square at its left edge.
  paint({0, 200, 320, 8}, 0, 0xFF, 0);
  paint({0, 10, 4, 4}, 0, 0, 0xFF);
  QImage image = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (gl) {
    EXPECT_TRUE(partial()) << "a change in part, texel for texel";
  }
  EXPECT_EQ(image.pixel(200, 30 + 204), green);
  EXPECT_EQ(image.pixel(200, 30 + 199), red) << "the row above the band is the picture kept";
  EXPECT_EQ(image.pixel(200, 30 + 208), red);
  EXPECT_EQ(image.pixel(41, 30 + 11), rgb(0, 0, 0xFF));
  EXPECT_EQ(image.pixel(45, 30 + 11), red);
  EXPECT_EQ(image.pixel(20, 150), navy) << "the band beside the frame";
  EXPECT_EQ(image.pixel(200, 290), navy);
  // Fitted, a change draws the whole picture; so does a new size.
  canvas->set_scale_mode(RdpCanvasScaleMode::FitWindow);
  drawn(*canvas);
  paint({0, 0, 320, 8}, 0, 0, 0xFF);
  image = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_FALSE(partial());
  EXPECT_EQ(image.pixel(200, 3), rgb(0, 0, 0xFF));
  EXPECT_EQ(image.pixel(200, 150), red);
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  canvas->resize(320, 240);
  drawn(*canvas);
  paint({100, 100, 8, 8}, 0, 0xFF, 0);
  image = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (gl) {
    EXPECT_TRUE(partial()) << "partial again once the new size was drawn whole";
  }
  EXPECT_EQ(image.pixel(104, 104), green);
  EXPECT_EQ(image.pixel(200, 3), rgb(0, 0, 0xFF));
  EXPECT_EQ(image.pixel(200, 204), green);
  EXPECT_EQ(image.pixel(200, 150), red);
  // Fitted into one pixel more than its width, the frame lands texel for texel from half a pixel
  // in: a change in its first column and row still shows.
  canvas->set_scale_mode(RdpCanvasScaleMode::FitWindow);
  canvas->resize(321, 240);
  drawn(*canvas);
  paint({0, 0, 1, 240}, 0xFF, 0xFF, 0);
  paint({0, 0, 320, 1}, 0xFF, 0, 0xFF);
  image = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (gl) {
    EXPECT_TRUE(partial());
  }
  const QRgb ink[2] = {image.pixel(0, 120), image.pixel(1, 120)};
  EXPECT_TRUE(ink[0] == rgb(0xFF, 0xFF, 0) || ink[1] == rgb(0xFF, 0xFF, 0)) << "the first column";
  EXPECT_TRUE(image.pixel(160, 0) == rgb(0xFF, 0, 0xFF) || image.pixel(160, 1) == rgb(0xFF, 0, 0xFF))
      << "the first row";
  EXPECT_EQ(image.pixel(160, 120), red);
}

INSTANTIATE_TEST_SUITE_P(Raster, CanvasDraw, ::testing::Values(RdpCanvasRenderer::Raster));
INSTANTIATE_TEST_SUITE_P(OpenGl, CanvasDraw, ::testing::Values(RdpCanvasRenderer::OpenGl));

// ---- the GL path alone -------------------------------------------------------------------------

TEST(CanvasGl, TheSharedProgramIsBuiltOnceAndItsWaitersRunInOrder) {
  QUARRIN_NEED_PEER(gl_missing());
  auto& shared = RdpGlSharedContext::instance();
  const bool fresh = shared.state() == RdpGlSharedContext::WarmState::Idle;
  std::vector<int> called;
  std::vector<const RdpGlBundle*> bundles;
  shared.when_ready([&](const RdpGlBundle* b) {
    called.push_back(1);
    bundles.push_back(b);
  });
  if (fresh && QOpenGLContext::supportsThreadedOpenGL()) {
    EXPECT_EQ(shared.state(), RdpGlSharedContext::WarmState::Warming) << "built off the main thread";
  }
  shared.when_ready([&](const RdpGlBundle* b) {
    called.push_back(2);
    bundles.push_back(b);
  });
  ASSERT_TRUE(pump_until([&] { return called.size() == 2; }));
  EXPECT_EQ(called, (std::vector<int>{1, 2}));
  ASSERT_EQ(shared.state(), RdpGlSharedContext::WarmState::Ready);
  EXPECT_NE(bundles[0], nullptr);
  EXPECT_EQ(bundles[0], bundles[1]) << "one build for both";
  EXPECT_NE(bundles[0]->program, 0U);
}

// GL wherever the display has it, even a software renderer (the process's default passes over one).
class CanvasGlMoves : public Canvas {
 protected:
  void SetUp() override {
    RdpCanvasView::set_renderer_preference(RdpCanvasRenderer::OpenGl);
    Canvas::SetUp();
  }
};

TEST_F(CanvasGlMoves, AMoveToAnotherWindowKeepsTheTextureAndAFailedContextFallsBackToQPainter) {
  QUARRIN_NEED_PEER(gl_missing());
  QWidget first, second;
  first.resize(320, 240);
  second.resize(320, 240);
  auto* canvas = new RdpCanvasView(kSession, router);
  canvas->setParent(&first);
  canvas->setGeometry(0, 0, 320, 240);
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  first.show();
  ASSERT_TRUE(pump_until([&] { return canvas->gl_view() && canvas->gl_view()->isValid(); }));
  EXPECT_EQ(drawn(*canvas).pixel(100, 100), rgb(0xFF, 0, 0));
  const auto full = canvas->full_uploads();

  // Another window: a new context in the same share group, the same texture.
  canvas->setParent(&second);
  canvas->setGeometry(0, 0, 320, 240);
  canvas->show();
  second.show();
  ASSERT_TRUE(pump_until([&] { return canvas->gl_view()->isValid(); }));
  EXPECT_EQ(drawn(*canvas).pixel(100, 100), rgb(0xFF, 0, 0));
  EXPECT_EQ(canvas->full_uploads(), full) << "nothing uploaded again after the move";
  paint({0, 0, 8, 8}, 0, 0xFF, 0);
  EXPECT_EQ(drawn(*canvas).pixel(4, 4), rgb(0, 0xFF, 0));

  // The context gives up: QPainter draws the same picture.
  canvas->gl_view()->on_failed();
  EXPECT_EQ(canvas->renderer(), RdpCanvasRenderer::Raster);
  const QImage image = drawn(*canvas);
  EXPECT_EQ(image.pixel(4, 4), rgb(0, 0xFF, 0));
  EXPECT_EQ(image.pixel(100, 100), rgb(0xFF, 0, 0));
  delete canvas;
}

TEST_F(CanvasGlMoves, TheSwitchKeepsNewCanvasesOnQPainter) {
  QUARRIN_NEED_PEER(gl_missing());
  RdpCanvasView::set_renderer_preference(RdpCanvasRenderer::Raster);
  RdpCanvasView canvas(kSession, router);
  canvas.resize(320, 240);
  canvas.show();
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(canvas.renderer(), RdpCanvasRenderer::Raster);
  EXPECT_EQ(canvas.gl_view(), nullptr);
  EXPECT_EQ(drawn(canvas).pixel(100, 100), rgb(0xFF, 0, 0));
  RdpCanvasView::set_renderer_preference(RdpCanvasRenderer::OpenGl);
}

// Left to choose, a canvas draws with GL only on a renderer that is not a CPU rasterizer.
TEST_F(CanvasGlMoves, LeftToChooseACanvasKeepsQPainterOnASoftwareRenderer) {
  QUARRIN_NEED_PEER(gl_missing());
  struct Case {
    const char* renderer;
    bool software;
  };
  for (const Case& c :
       {Case{"llvmpipe (LLVM 15.0.6, 256 bits)", true}, Case{"softpipe", true}, Case{"Software Rasterizer", true},
        Case{"Mesa X11 swrast", true}, Case{"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        Case{"AMD Radeon RX 6600 (radeonsi)", false}, Case{"NVIDIA GeForce GTX 1080/PCIe/SSE2", false},
        Case{"", false}})
    EXPECT_EQ(rdp_gl_renderer_is_software(c.renderer), c.software) << c.renderer;

  auto& shared = RdpGlSharedContext::instance();
  shared.warm();
  ASSERT_TRUE(pump_until([&] { return shared.state() == RdpGlSharedContext::WarmState::Ready; }));
  RdpCanvasView::set_renderer_preference(RdpCanvasRenderer::Auto);
  RdpCanvasView canvas(kSession, router);
  canvas.resize(320, 240);
  canvas.show();
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  const RdpCanvasRenderer want = shared.bundle()->software ? RdpCanvasRenderer::Raster : RdpCanvasRenderer::OpenGl;
  EXPECT_EQ(canvas.renderer(), want) << shared.bundle()->renderer;
  EXPECT_EQ(drawn(canvas).pixel(100, 100), rgb(0xFF, 0, 0));
  RdpCanvasView::set_renderer_preference(RdpCanvasRenderer::OpenGl);
}

class RdpSurfacePoolBudget : public Canvas {};

TEST_F(RdpSurfacePoolBudget, VisibleCanvasesStayAndHiddenOnesGoOldestFirst) {
  RdpSurfacePool pool(router);
  QWidget window;
  window.resize(600, 200);
  for (std::uint32_t id : {1U, 2U, 3U}) {
    router->activate_handle(id, handle);
    ASSERT_TRUE(router->publish_surface(id, handle, std::make_shared<RdpSharedFramebuffer>(shm.path(), dir), 1));
    auto* c = pool.canvas(id);
    c->setParent(&window);
    c->setGeometry(int(id - 1) * 200, 0, 200, 200);
  }
  window.show();
  for (std::uint32_t id : {1U, 2U, 3U}) {
    pool.notify_canvas_visible(id);
    drawn(*pool.canvas(id));
    EXPECT_TRUE(pool.canvas(id)->holds_image()) << id;
  }
  pool.evict_hidden_canvases_over_budget();
  EXPECT_EQ(pool.warm_order(), (std::deque<std::uint32_t>{1, 2, 3})) << "three on screen stay warm";

  // The third hidden one goes over the budget: it gives its picture back, the others keep theirs.
  pool.canvas(2)->set_tab_visible(false);
  pool.canvas(2)->hide();
  pool.evict_hidden_canvases_over_budget();
  EXPECT_EQ(pool.warm_order(), (std::deque<std::uint32_t>{1, 3}));
  EXPECT_FALSE(pool.canvas(2)->holds_image());
  EXPECT_TRUE(pool.canvas(1)->holds_image());
  EXPECT_TRUE(pool.canvas(3)->holds_image());
  // Shown again: the whole frame comes back.
  pool.canvas(2)->show();
  pool.canvas(2)->set_tab_visible(true);
  EXPECT_EQ(drawn(*pool.canvas(2)).pixel(100, 100), rgb(0xFF, 0, 0));
  EXPECT_TRUE(pool.canvas(2)->holds_image());
  pool.canvas(2)->set_tab_visible(false);
  pool.canvas(2)->hide();
  pool.evict_hidden_canvases_over_budget();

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


// A pool with a session's canvas whose staging folders go in a temporary folder of the test,
// keeping what it places on the clipboard.
struct StagingPool {
  StagingPool() {
    char dir_template[] = "/tmp/qrf.XXXXXX";
    if (::mkdtemp(dir_template) != nullptr) dir = dir_template;
    pool.staging_temp_dir = dir;
    pool.write_clipboard_mime = [this](QMimeData* d) { placed.emplace_back(d); };
    pool.canvas(1);
  }
  ~StagingPool() { fs::remove_all(dir); }
  fs::path dir;
  RdpSurfacePool pool{nullptr};
  std::vector<std::unique_ptr<QMimeData>> placed;
};

// Remote files on the local clipboard: names at once, files fetched only when pasted, kept in the
// offer's folder, never outside it, and no more fetching once the offer stalls or is replaced.
TEST(RdpSurfacePoolClipboard, RemoteFilesArePromisedAndFetchedWhenPasted) {
  StagingPool staging;
  auto& pool = staging.pool;
  auto& placed = staging.placed;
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
}

// A paste that leaves something out says what: the entries not fetched with their reasons (a file
// larger than its folder's room with both sizes) and the part of a long list no offer holds, once
// for a paste that asks for several formats.
TEST(RdpSurfacePoolClipboard, APasteSaysWhatItLeftOut) {
  StagingPool staging;
  auto& pool = staging.pool;
  auto& placed = staging.placed;
  std::vector<std::string> told;
  pool.show_notice = [&](const std::string& text) { told.push_back(text); };
  pool.fetch_remote_file = [&](const RdpRemoteFileOffer& o, std::uint32_t top) {
    if (top == 1)
      return RdpClipboardFileReadyPayload{o.offer_id, top, false, "",
                                          "Not enough free space: big.iso needs 2000000000 bytes, 512000000 bytes "
                                          "are free"};
    const auto path = fs::path(o.dest_dir) / "report.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) std::fclose(f);
    return RdpClipboardFileReadyPayload{o.offer_id, top, true, path.string(), ""};
  };
  RdpClipboardFileListPayload list{5, {{0, "report.txt", false, 10}, {1, "big.iso", false, 2'000'000'000}}};
  list.listed = 50'000;
  list.offered = 4'096;
  pool.apply_remote_clipboard_files(1, Uuid::random(), list);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0]->urls().size(), 1);
  (void)placed[0]->data(QStringLiteral("x-special/gnome-copied-files"));
  ASSERT_EQ(told.size(), 1u) << "one paste, one notice";
  EXPECT_EQ(told[0],
            "Pasted 4,096 of 50,000 files from the remote desktop: one paste carries at most 4,096.\n"
            "Not pasted: \u201cbig.iso\u201d (big.iso needs 2 GB, and the folder it is staged in has 512 MB to "
            "spare).");
  // Nothing left out: nothing to say.
  pool.apply_remote_clipboard_files(1, Uuid::random(), {6, {{0, "report.txt", false, 10}}});
  (void)placed.back()->urls();
  EXPECT_EQ(told.size(), 1u);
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
  canvas->note_local_clipboard_changed();
  key(QEvent::KeyPress, Qt::Key_Control, {});
  tap(Qt::Key_V, Qt::ControlModifier, "\x16");
  EXPECT_EQ(recorder.take(), (Sent{"k1D+", "chello", "k2F+", "k2F-"}));
  key(QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier);
  clipboard = "again";
  canvas->note_local_clipboard_changed();
  key(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, "V");
  EXPECT_TRUE(last_override_accepted);
  EXPECT_EQ(recorder.take(), (Sent{"k2A+", "cagain", "k2A-", "k2F+", "k2F-", "k2A+"}));
  // Ctrl+Shift+C, the terminal's copy key, is the remote side's Ctrl+C: Shift lifted around it,
  // and nothing of the local clipboard goes.
  key(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, "C");
  EXPECT_TRUE(last_override_accepted);
  EXPECT_EQ(recorder.take(), (Sent{"k2A-", "k2E+", "k2E-", "k2A+"}));
}

TEST_F(CanvasInput, EveryWindowKeyStaysWithTheWindowAsTheKeyboardSendsIt) {
  // With Shift held the X server names a punctuation key by its shifted character: Ctrl+Shift+,
  // arrives as Ctrl+Shift+< and Ctrl+Shift+\ as Ctrl+Shift+|.
  const std::map<int, int> shifted{{Qt::Key_Comma, Qt::Key_Less}, {Qt::Key_Backslash, Qt::Key_Bar}};
  for (std::string_view k : window_keys()) {
    const QKeyCombination combo = QKeySequence(QString::fromLatin1(k.data(), qsizetype(k.size())))[0];
    int qt_key = combo.key();
    if (combo.keyboardModifiers() & Qt::ShiftModifier)
      if (auto it = shifted.find(qt_key); it != shifted.end()) qt_key = it->second;
    key(QEvent::KeyPress, qt_key, combo.keyboardModifiers());
    EXPECT_FALSE(last_override_accepted) << k;
    // Also when no action of the window takes it (the file panel's key on an RDP tab) and the
    // press comes to the canvas after all.
    QKeyEvent press(QEvent::KeyPress, qt_key, combo.keyboardModifiers());
    QApplication::sendEvent(canvas.get(), &press);
    key(QEvent::KeyRelease, qt_key, combo.keyboardModifiers());
  }
  EXPECT_TRUE(recorder.take().empty());
  // The same keys without Shift, or with Alt added, are the remote desktop's.
  for (auto [qt_key, mods] : {std::pair{int(Qt::Key_Less), Qt::KeyboardModifiers(Qt::ShiftModifier)},
                              {int(Qt::Key_Comma), Qt::ControlModifier},
                              {int(Qt::Key_K), Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier}}) {
    key(QEvent::KeyPress, qt_key, mods);
    EXPECT_TRUE(last_override_accepted) << qt_key;
    key(QEvent::KeyRelease, qt_key, mods);
  }
  EXPECT_FALSE(recorder.take().empty());
}

TEST_F(CanvasInput, ComposedTextGoesOnlyWhenCommitted) {
  std::vector<QString> marked;
  canvas->on_marked_text_changed = [&](const QString& t) { marked.push_back(t); };
  QInputMethodEvent preedit(QStringLiteral("ni"), {});
  QApplication::sendEvent(canvas.get(), &preedit);
  EXPECT_TRUE(recorder.take().empty()) << "the composition stays local";
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("你好"));
  QApplication::sendEvent(canvas.get(), &commit);
  EXPECT_EQ(recorder.take(), (Sent{"u4F60+", "u4F60-", "u597D+", "u597D-"}));
  // A composition under way when the canvas is hidden is dropped, not sent.
  QInputMethodEvent again(QStringLiteral("ma"), {});
  QApplication::sendEvent(canvas.get(), &again);
  canvas->set_tab_visible(false);
  EXPECT_EQ(marked, (std::vector<QString>{QStringLiteral("ni"), QString(), QStringLiteral("ma"), QString()}));
  EXPECT_TRUE(recorder.take().empty());
}

TEST_F(CanvasInput, LockStatesFollowTheLocalKeyboardOnConnectAndFocusIn) {
  // Connected while focused: the remote locks take the local ones (Num Lock on here).
  canvas->set_session_connected(false);
  canvas->activateWindow();
  QApplication::setActiveWindow(canvas.get());
  canvas->setFocus();
  ASSERT_TRUE(canvas->hasFocus());
  recorder.syncs.clear();
  canvas->set_session_connected(true);
  EXPECT_EQ(recorder.syncs, (std::vector<std::uint32_t>{2}));
  // Focus back from elsewhere: again, with what the keyboard shows now.
  canvas->local_lock_states = [] { return std::optional(std::array<bool, 3>{true, false, true}); };
  QFocusEvent out(QEvent::FocusOut), in(QEvent::FocusIn);
  QApplication::sendEvent(canvas.get(), &out);
  QApplication::sendEvent(canvas.get(), &in);
  EXPECT_EQ(recorder.syncs, (std::vector<std::uint32_t>{2, 5}));
  // Connected without the focus: nothing until the focus comes.
  canvas->clearFocus();
  canvas->set_session_connected(false);
  canvas->set_session_connected(true);
  EXPECT_EQ(recorder.syncs.size(), 2u);
}

TEST_F(CanvasInput, TheClipboardGoesAgainOnlyAfterItChanged) {
  clipboard = "first";
  canvas->note_local_clipboard_changed();
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {10, 10});
  mouse(QEvent::MouseButtonPress, Qt::LeftButton, {10, 10});
  mouse(QEvent::MouseButtonRelease, Qt::LeftButton, {10, 10});
  EXPECT_EQ(recorder.take(), (Sent{"cfirst", "m6@5,5", "m4@5,5", "m6@5,5", "m4@5,5"}));
  // Unchanged: neither focus nor Ctrl+V sends it again.
  QFocusEvent in(QEvent::FocusIn);
  QApplication::sendEvent(canvas.get(), &in);
  key(QEvent::KeyPress, Qt::Key_Control, {});
  tap(Qt::Key_V, Qt::ControlModifier, "\x16");
  key(QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier);
  EXPECT_EQ(recorder.take(), (Sent{"k1D+", "k2F+", "k2F-", "k1D-"}));
  // A change on this machine (QClipboard's own signal) goes with the next click.
  clipboard = "second";
  QGuiApplication::clipboard()->setText(QStringLiteral("second"));
  mouse(QEvent::MouseButtonPress, Qt::RightButton, {10, 10});
  EXPECT_EQ(recorder.take(), (Sent{"csecond", "mA@5,5"}));
  mouse(QEvent::MouseButtonRelease, Qt::RightButton, {10, 10});
  // A forced push (sync turned on, a new connection) sends it whatever the count.
  recorder.take();
  EXPECT_TRUE(canvas->push_local_clipboard(true));
  EXPECT_EQ(recorder.take(), (Sent{"csecond"}));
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

// A server that answers the size with a desktop of its own size is asked again, three times at
// most for that size (an early answer of xrdp's, seen twice in a row on a loaded machine); a new
// size asked resets that.
TEST_F(CanvasInput, ASurfaceOfAnotherSizeThanAskedIsAskedAgainAFewTimes) {
  canvas->set_scale_mode(RdpCanvasScaleMode::DynamicFit);
  canvas->resize(1001, 801);
  // What the canvas sends once it is due (waiting three seconds when nothing is due).
  auto sent = [&](bool due = true) {
    pump_until([&] { return !recorder.sent.empty(); }, due ? std::chrono::seconds(6) : std::chrono::seconds(3));
    pump_until([] { return false; }, std::chrono::milliseconds(400));
    return recorder.take();
  };
  EXPECT_EQ(sent(), (Sent{"r1000x800"}));
  std::vector<std::unique_ptr<quarrin::rdp::SharedFrameBuffer>> surfaces;
  auto publish = [&](std::uint32_t generation, std::uint32_t w, std::uint32_t h) {
    surfaces.push_back(std::make_unique<quarrin::rdp::SharedFrameBuffer>());
    ASSERT_FALSE(surfaces.back()->create(dir.c_str(), generation, w, h));
    ASSERT_TRUE(router->publish_surface(
        kSession, handle, std::make_shared<RdpSharedFramebuffer>(surfaces.back()->path(), dir), generation));
  };
  for (std::uint32_t generation : {2u, 3u, 4u}) {
    publish(generation, 1440, 900);  // the server kept its size
    EXPECT_EQ(sent(), (Sent{"r1000x800"})) << generation;
  }
  publish(5, 1440, 900);  // and keeps it: not asked again
  EXPECT_EQ(sent(false), Sent{});
  canvas->resize(901, 701);
  EXPECT_EQ(sent(), (Sent{"r900x700"}));
  publish(6, 900, 700);  // the size asked: nothing more
  EXPECT_EQ(sent(false), Sent{});
  surfaces.clear();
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

// Run on two screens of scale 1 and 2 (the offscreen platform's screens of two_screens.json).
TEST_F(CanvasInput, AMoveToAScreenOfAnotherScaleRefitsTheCursorAndTheDesktopAtOnce) {
  QScreen* one = nullptr;
  QScreen* two = nullptr;
  for (QScreen* s : QGuiApplication::screens()) (s->devicePixelRatio() == 1 ? one : two) = s;
  if (!one || !two || two->devicePixelRatio() != 2) GTEST_SKIP() << "needs screens of scale 1 and 2";
  auto move_to = [&](QScreen* screen) {
    canvas->move(screen->geometry().topLeft() + QPoint(50, 50));
    if (canvas->windowHandle()->screen() != screen) canvas->windowHandle()->setScreen(screen);
    return pump_until([&] { return canvas->devicePixelRatioF() == screen->devicePixelRatio(); });
  };
  ASSERT_TRUE(move_to(one));
  const QSize size = canvas->size();

  // The desktop shown pixel for pixel: a 2x2 cursor is 2x2 points at scale 1, 1x1 at scale 2.
  canvas->set_scale_mode(RdpCanvasScaleMode::ActualSize);
  RdpCursorUpdate u;
  u.kind = "custom";
  u.width = u.height = 2;
  u.bgra_base64 = "AAD///8AAP8A/wD/AAAA/w==";
  canvas->apply_cursor_update(u);
  EXPECT_EQ(canvas->cursor().pixmap().size(), QSize(2, 2));
  ASSERT_TRUE(move_to(two));
  EXPECT_TRUE(pump_until([&] { return canvas->cursor().pixmap().size() == QSize(1, 1); }))
      << canvas->cursor().pixmap().size().width();

  // Dynamic Fit at the screen's resolution: the desktop is asked for the new pixel size without
  // the canvas changing its size.
  canvas->set_resolution(true, 100);
  canvas->set_scale_mode(RdpCanvasScaleMode::DynamicFit);
  pump_until([&] { return !recorder.sent.empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(recorder.take(), (Sent{"r" + std::to_string(size.width() * 2) + "x" + std::to_string(size.height() * 2)}));
  ASSERT_TRUE(move_to(one));
  EXPECT_EQ(canvas->size(), size);
  pump_until([&] { return !recorder.sent.empty(); }, std::chrono::seconds(5));
  EXPECT_EQ(recorder.take(), (Sent{"r" + std::to_string(size.width()) + "x" + std::to_string(size.height())}));
  EXPECT_EQ(canvas->last_sent_resize(),
            (RdpResizeTarget{std::uint32_t(size.width()), std::uint32_t(size.height()), 100}));
}

// ---- focus -----------------------------------------------------------------------------------------

namespace {

// A window with a search field, a plain button and an RDP pane holding a canvas, as the main
// window holds them.
struct FocusWindow {
  FocusWindow() {
    window.resize(600, 400);
    field = new QLineEdit(&window);
    field->setGeometry(0, 0, 200, 24);
    // Not the first stop of the tab chain: the window's initial focus goes to the button.
    field->setFocusPolicy(Qt::ClickFocus);
    button = new QPushButton(QStringLiteral("other"), &window);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setGeometry(0, 30, 200, 24);
    pane = new QWidget(&window);
    pane->setGeometry(200, 0, 400, 400);
    canvas = new RdpCanvasView(kSession, nullptr);
    canvas->setParent(pane);
    canvas->setGeometry(pane->rect());
    host = new RdpCanvasFocusHost(pane);
  }
  void show() {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(pump_until([&] { return window.isActiveWindow(); }));
  }
  void update(bool focused = true, bool allow = true, bool visible = true) {
    host->update(
        canvas,
        {.session_id = kSession, .visible = visible, .focused = focused, .allow_auto_focus = allow, .connected = true});
  }
  bool canvas_focused() const { return window.focusWidget() == canvas; }
  void settle() {
    pump_until([] { return false; }, std::chrono::milliseconds(60));
  }
  QWidget window;
  QLineEdit* field;
  QPushButton* button;
  QWidget* pane;
  RdpCanvasView* canvas;
  RdpCanvasFocusHost* host;
};

}  // namespace

TEST(RdpCanvasFocus, APaneShownLaterTakesTheKeysOnceAndASearchFieldKeepsThem) {
  FocusWindow w;
  // Updated before the window is on screen: armed, and granted once it shows.
  w.update();
  EXPECT_TRUE(w.host->is_armed());
  w.show();
  ASSERT_TRUE(pump_until([&] { return w.canvas_focused(); }));
  EXPECT_FALSE(w.host->is_armed()) << "the armed step fires once";
  EXPECT_EQ(w.host->record().last_focused_session_id, kSession);

  // The person clicks into the search field: later updates leave it there.
  w.field->setFocus();
  w.update();
  w.settle();
  EXPECT_EQ(w.window.focusWidget(), w.field);
  // Another pane becomes active and this one again: the field still keeps the keys.
  w.update(false);
  w.update(true);
  w.settle();
  EXPECT_EQ(w.window.focusWidget(), w.field);
  // From a widget that is not a text field the newly focused pane takes them.
  w.button->setFocus();
  w.update(false);
  w.update(true);
  ASSERT_TRUE(pump_until([&] { return w.canvas_focused(); }));
  // Something modal up (the rules said no): nothing changes hands.
  w.button->setFocus();
  w.update(false);
  w.update(true, false);
  w.settle();
  EXPECT_EQ(w.window.focusWidget(), w.button);
}

TEST(RdpCanvasFocus, ASheetDefersFocusForAtMostThreeRetries) {
  FocusWindow w;
  w.show();
  w.button->setFocus();
  // A sheet that closes within the retries: the next retry gives the canvas the keys.
  auto* sheet = new QDialog(&w.window);
  sheet->setWindowModality(Qt::WindowModal);
  sheet->show();
  w.update();
  EXPECT_TRUE(w.host->has_pending_step());
  QTimer::singleShot(250, sheet, [sheet] {
    sheet->close();
    sheet->deleteLater();
  });
  QTimer::singleShot(260, &w.window, [&w] { w.window.activateWindow(); });
  ASSERT_TRUE(pump_until([&] { return w.canvas_focused(); }, std::chrono::seconds(3)));

  // One that stays open longer: the retries end, and only a later update decides again.
  w.button->setFocus();
  w.update(false);
  auto* second = new QDialog(&w.window);
  second->setWindowModality(Qt::WindowModal);
  second->show();
  w.update();
  ASSERT_TRUE(pump_until([&] { return !w.host->has_pending_step(); }, std::chrono::seconds(3)));
  EXPECT_FALSE(w.canvas_focused());
  delete second;
  w.window.activateWindow();
  pump_until([&] { return w.window.isActiveWindow(); });
  w.settle();
  EXPECT_FALSE(w.canvas_focused()) << "no step left to run";
  w.update();
  ASSERT_TRUE(pump_until([&] { return w.canvas_focused(); }));
}

TEST(RdpCanvasFocus, ALaterUpdateCancelsAStepStillWaiting) {
  FocusWindow w;
  w.show();
  w.button->setFocus();
  w.update();  // queues the grant for the next turn
  EXPECT_TRUE(w.host->has_pending_step());
  w.update(true, true, false);  // hidden at once
  w.settle();
  EXPECT_EQ(w.window.focusWidget(), w.button);
  EXPECT_FALSE(w.host->has_pending_step());
}
