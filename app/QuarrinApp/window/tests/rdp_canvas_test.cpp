// The RDP canvas's raster path and the pool's budget offscreen: a frame file written by the
// helper's own writer, routed as the session manager routes it, drawn and read back with grab().
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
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
