#pragma once
// The RDP canvas's OpenGL path. One process-wide context, sharing with Qt's global share context,
// builds the quad program (GLSL), its four-vertex buffer and a linear and a nearest sampler once,
// off the main thread where the platform allows it, before the first canvas needs them; every
// canvas's `RdpGlView` (a QOpenGLWidget inside the canvas) uses those objects and keeps one
// texture of its own in the shared group, updated with glTexSubImage2D from the pinned slot's
// changed rectangles only. The canvas draws through QPainter instead whenever GL cannot be had:
// the offscreen platform, no global share context, a context that fails, or the switch
// (QUARRIN_RDP_RENDERER=raster, RdpCanvasView::set_renderer_preference). Main thread, except the
// one-time build.
#include <QOpenGLExtraFunctions>
#include <QOpenGLWidget>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/rdp/frame_transfer.hpp"

class QOffscreenSurface;
class QOpenGLContext;

namespace quarrin::app {

class RdpCanvasView;

// What the shared build made; the same objects for every canvas.
struct RdpGlBundle {
  unsigned program = 0;
  unsigned vertex_buffer = 0;                        // t = (0,0) (0,1) (1,0) (1,1) as a triangle strip
  unsigned linear_sampler = 0, nearest_sampler = 0;  // 0 without sampler objects (texture filters then)
  int ndc_rect_location = -1, frame_location = -1;
  std::string renderer;   // GL_RENDERER, for the log
  bool software = false;  // a CPU rasterizer (rdp_gl_renderer_is_software)
};

// Whether GL_RENDERER names a rasterizer that runs on the CPU (Mesa's llvmpipe, softpipe, swrast,
// and the like). There the texture upload and the composition into the window cost several times
// what QPainter does, so canvases left to choose draw with QPainter.
bool rdp_gl_renderer_is_software(std::string_view renderer);

class RdpGlSharedContext {
 public:
  enum class WarmState { Ready, Idle, Warming, Failed };
  using Waiter = std::function<void(const RdpGlBundle*)>;

  static RdpGlSharedContext& instance();
  // Whether this process may draw canvases with GL at all: a GUI platform with OpenGL, a global
  // share context (made by the first call that gets this far), and no switch asking for the raster
  // path.
  static bool gl_allowed();

  // Idle: starts the build and queues the waiter; Warming: queues it; Ready/Failed: calls it now
  // (with the bundle, or none). Waiters run on the main thread in the order they came.
  void when_ready(Waiter waiter);
  void warm() {
    when_ready([](const RdpGlBundle*) {});
  }
  WarmState state() const noexcept { return state_; }
  const RdpGlBundle* bundle() const noexcept { return state_ == WarmState::Ready ? &bundle_ : nullptr; }
  QOpenGLContext* context() const noexcept { return context_; }
  // Runs `fn` with the shared context current on its own surface (to delete a texture while no
  // canvas context is current); the context that was current before is current again after.
  void with_current(const std::function<void(QOpenGLExtraFunctions&)>& fn);

 private:
  RdpGlSharedContext() = default;
  void finish(bool ok);

  WarmState state_ = WarmState::Idle;
  RdpGlBundle bundle_;
  std::vector<Waiter> waiters_;
  QOpenGLContext* context_ = nullptr;
  QOffscreenSurface* surface_ = nullptr;
};

// Compiles and links the quad program and makes the buffer and samplers in the current context.
// False (nothing kept) on any failure; errors are not shown.
bool rdp_gl_build_bundle(QOpenGLExtraFunctions& gl, bool sampler_objects, RdpGlBundle& out);

// The frame's texture and its draw, inside one canvas.
class RdpGlView : public QOpenGLWidget, protected QOpenGLExtraFunctions {
 public:
  explicit RdpGlView(RdpCanvasView* canvas);
  ~RdpGlView() override;

  bool holds_texture() const noexcept { return texture_ != 0; }
  // Gives the texture back (the next draw rebuilds it from the whole frame).
  void release_texture();
  // The sampler of the last draw (tests): true for nearest.
  bool last_draw_was_nearest() const noexcept { return last_nearest_; }
  // Whether the last draw redrew only the changed rectangles over the picture kept (tests).
  bool last_draw_was_partial() const noexcept { return last_partial_; }
  // Called when the context cannot be used (it could not be made, or it shares nothing with the
  // build's): the canvas goes back to the raster path.
  std::function<void()> on_failed;

  // Used by the canvas's upload: (re)allocates the texture at w x h; copies one rectangle.
  void ensure_texture(int width, int height);
  void upload_rect(const std::uint8_t* pixels, int stride, const RdpDirtyRect& r);

 protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;

 private:
  void delete_texture_now();

  // What the framebuffer holds since the last draw: which texture, drawn where, into which
  // framebuffer of which size (all zero when nothing known is there).
  struct Drawn {
    unsigned framebuffer = 0;
    int width = 0, height = 0;
    unsigned texture = 0;
    int texture_width = 0, texture_height = 0;
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Drawn&) const = default;
  };
  Drawn drawn_;

  RdpCanvasView* canvas_;
  const RdpGlBundle* bundle_ = nullptr;
  unsigned texture_ = 0;
  int texture_width_ = 0, texture_height_ = 0;
  std::uint32_t texture_generation_ = 0;
  bool failed_ = false;
  bool last_nearest_ = false;
  bool last_partial_ = false;
};

}  // namespace quarrin::app
