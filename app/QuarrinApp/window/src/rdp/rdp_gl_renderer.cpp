#include "rdp_gl_renderer.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QRect>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QThread>
#include <cctype>
#include <cmath>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"
#include "quarrin/base/log.hpp"

// QtGui's hook for the application-wide share group, the one Qt::AA_ShareOpenGLContexts fills
// while the application object is made; exported by QtGui, declared in its private headers only.
void qt_gl_set_global_share_context(QOpenGLContext* context);

namespace quarrin::app {

namespace {

// The quad of one frame: `ndcRect` = (left, bottom, width, height) of the destination in
// normalised device coordinates; texture row 0 (the frame's top row) lands on the upper edge.
// GLSL 1.20 with the four texture coordinates in a buffer, so that any desktop context (2.1 on)
// runs it.
constexpr const char* kVertexShader = R"(#version 120
attribute vec2 rdpT;
uniform vec4 ndcRect;
varying vec2 vT;
void main() {
  vT = rdpT;
  gl_Position = vec4(ndcRect.x + rdpT.x * ndcRect.z, ndcRect.y + (1.0 - rdpT.y) * ndcRect.w, 0.0, 1.0);
}
)";
// Whatever alpha the frame carries never shows.
constexpr const char* kFragmentShader = R"(#version 120
uniform sampler2D frame;
varying vec2 vT;
void main() {
  gl_FragColor = vec4(texture2D(frame, vT).rgb, 1.0);
}
)";

constexpr GLfloat kStrip[8] = {0, 0, 0, 1, 1, 0, 1, 1};

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

GLuint compile(QOpenGLExtraFunctions& gl, GLenum type, const char* source) {
  const GLuint shader = gl.glCreateShader(type);
  if (!shader) return 0;
  gl.glShaderSource(shader, 1, &source, nullptr);
  gl.glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    gl.glDeleteShader(shader);
    return 0;
  }
  return shader;
}

bool has_sampler_objects(QOpenGLContext* ctx) {
  if (!ctx || ctx->isOpenGLES()) return false;
  const auto v = ctx->format().version();
  return v >= qMakePair(3, 3) || ctx->hasExtension(QByteArrayLiteral("GL_ARB_sampler_objects"));
}

}  // namespace

bool rdp_gl_build_bundle(QOpenGLExtraFunctions& gl, bool sampler_objects, RdpGlBundle& out) {
  RdpGlBundle b;
  const GLuint vs = compile(gl, GL_VERTEX_SHADER, kVertexShader);
  const GLuint fs = vs ? compile(gl, GL_FRAGMENT_SHADER, kFragmentShader) : 0;
  if (!vs || !fs) {
    if (vs) gl.glDeleteShader(vs);
    return false;
  }
  b.program = gl.glCreateProgram();
  gl.glAttachShader(b.program, vs);
  gl.glAttachShader(b.program, fs);
  gl.glBindAttribLocation(b.program, 0, "rdpT");
  gl.glLinkProgram(b.program);
  gl.glDeleteShader(vs);
  gl.glDeleteShader(fs);
  GLint linked = GL_FALSE;
  gl.glGetProgramiv(b.program, GL_LINK_STATUS, &linked);
  b.ndc_rect_location = gl.glGetUniformLocation(b.program, "ndcRect");
  b.frame_location = gl.glGetUniformLocation(b.program, "frame");
  if (linked != GL_TRUE || b.ndc_rect_location < 0 || b.frame_location < 0) {
    gl.glDeleteProgram(b.program);
    return false;
  }
  gl.glGenBuffers(1, &b.vertex_buffer);
  gl.glBindBuffer(GL_ARRAY_BUFFER, b.vertex_buffer);
  gl.glBufferData(GL_ARRAY_BUFFER, sizeof kStrip, kStrip, GL_STATIC_DRAW);
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (sampler_objects) {
    GLuint samplers[2] = {};
    gl.glGenSamplers(2, samplers);
    const GLint filters[2] = {GL_LINEAR, GL_NEAREST};
    for (int i = 0; i < 2; ++i) {
      gl.glSamplerParameteri(samplers[i], GL_TEXTURE_MIN_FILTER, filters[i]);
      gl.glSamplerParameteri(samplers[i], GL_TEXTURE_MAG_FILTER, filters[i]);
      gl.glSamplerParameteri(samplers[i], GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      gl.glSamplerParameteri(samplers[i], GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
    b.linear_sampler = samplers[0];
    b.nearest_sampler = samplers[1];
  }
  if (const auto* r = reinterpret_cast<const char*>(gl.glGetString(GL_RENDERER))) b.renderer = r;
  b.software = rdp_gl_renderer_is_software(b.renderer);
  // Everything is made before any canvas context draws with it.
  gl.glFinish();
  if (gl.glGetError() != GL_NO_ERROR) {
    gl.glDeleteProgram(b.program);
    gl.glDeleteBuffers(1, &b.vertex_buffer);
    if (b.linear_sampler) {
      const GLuint s[2] = {b.linear_sampler, b.nearest_sampler};
      gl.glDeleteSamplers(2, s);
    }
    return false;
  }
  out = b;
  return true;
}

bool rdp_gl_renderer_is_software(std::string_view renderer) {
  std::string lower(renderer);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (std::string_view word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe", "swiftshader"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// ---- the shared context ---------------------------------------------------------------------------

RdpGlSharedContext& RdpGlSharedContext::instance() {
  static RdpGlSharedContext* shared = new RdpGlSharedContext;  // lives as long as the process
  return *shared;
}

namespace {

// The share group of every GL context of the process (the canvases' textures and program outlive a
// move to another window), made when the first canvas asks for GL rather than at start: a context
// loads the GL driver, which under a software renderer costs about a fifth of a second and some
// 60 MB before the window could show. Made once; kept for the life of the process, as Qt keeps its own.
QOpenGLContext* global_share_context() {
  static QOpenGLContext* const shared = []() -> QOpenGLContext* {
    if (QOpenGLContext* existing = QOpenGLContext::globalShareContext()) return existing;
    auto* context = new QOpenGLContext;
    context->setFormat(QSurfaceFormat::defaultFormat());
    if (!context->create()) {
      delete context;
      return nullptr;
    }
    qt_gl_set_global_share_context(context);
    return context;
  }();
  return shared;
}

}  // namespace

bool RdpGlSharedContext::gl_allowed() {
  if (RdpCanvasView::renderer_preference() == RdpCanvasRenderer::Raster) return false;
  if (!qGuiApp) return false;
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal") ||
      platform == QLatin1String("vnc"))
    return false;
  return global_share_context() != nullptr;
}

void RdpGlSharedContext::when_ready(Waiter waiter) {
  switch (state_) {
    case WarmState::Ready: waiter(&bundle_); return;
    case WarmState::Failed: waiter(nullptr); return;
    case WarmState::Warming: waiters_.push_back(std::move(waiter)); return;
    case WarmState::Idle: break;
  }
  state_ = WarmState::Warming;
  waiters_.push_back(std::move(waiter));
  QOpenGLContext* global = QOpenGLContext::globalShareContext();
  if (!gl_allowed() || !global) return finish(false);
  surface_ = new QOffscreenSurface;
  surface_->setFormat(global->format());
  surface_->create();
  context_ = new QOpenGLContext;
  context_->setShareContext(global);
  context_->setFormat(global->format());
  if (!surface_->isValid() || !context_->create() || !QOpenGLContext::areSharing(context_, global) ||
      context_->isOpenGLES())
    return finish(false);
  const bool samplers = has_sampler_objects(context_);
  const auto build = [this, samplers] {
    if (!context_->makeCurrent(surface_)) return false;
    const bool ok = rdp_gl_build_bundle(*context_->extraFunctions(), samplers, bundle_);
    context_->doneCurrent();
    return ok;
  };
  if (!QOpenGLContext::supportsThreadedOpenGL()) return finish(build());
  // Off the main thread: the first canvas does not wait for the compiler.
  QThread* main = QThread::currentThread();
  QThread* worker = QThread::create([this, build, main] {
    const bool ok = build();
    context_->moveToThread(main);
    QMetaObject::invokeMethod(
        qApp, [this, ok] { finish(ok); }, Qt::QueuedConnection);
  });
  context_->moveToThread(worker);
  QObject::connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void RdpGlSharedContext::finish(bool ok) {
  state_ = ok ? WarmState::Ready : WarmState::Failed;
  static const auto l = log::get("quarrin_app::rdp_canvas");
  if (ok && bundle_.software && RdpCanvasView::renderer_preference() == RdpCanvasRenderer::Auto)
    l->info(
        "RDP canvases draw with QPainter: the OpenGL renderer is a software one (renderer={}); "
        "QUARRIN_RDP_RENDERER=gl draws with it all the same",
        bundle_.renderer);
  else if (ok)
    l->info("RDP canvases draw with OpenGL renderer={}", bundle_.renderer);
  else
    l->info("RDP canvases draw with QPainter: no usable OpenGL");
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w(ok ? &bundle_ : nullptr);
}

void RdpGlSharedContext::with_current(const std::function<void(QOpenGLExtraFunctions&)>& fn) {
  if (state_ != WarmState::Ready || !context_) return;
  QOpenGLContext* previous = QOpenGLContext::currentContext();
  QSurface* previous_surface = previous ? previous->surface() : nullptr;
  if (!context_->makeCurrent(surface_)) return;
  fn(*context_->extraFunctions());
  context_->doneCurrent();
  if (previous && previous_surface) previous->makeCurrent(previous_surface);
}

// ---- one canvas's view -----------------------------------------------------------------------------

RdpGlView::RdpGlView(RdpCanvasView* canvas) : QOpenGLWidget(canvas), canvas_(canvas) {
  setObjectName(QStringLiteral("rdpCanvasGl"));
  // The canvas takes the keys, the pointer and the cursor; this only draws.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  // The framebuffer keeps what was drawn: a frame that changed in part is drawn again only there.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
}

RdpGlView::~RdpGlView() { release_texture(); }

void RdpGlView::initializeGL() {
  initializeOpenGLFunctions();
  drawn_ = {};
  auto& shared = RdpGlSharedContext::instance();
  bundle_ = shared.bundle();
  // The texture lives in the shared group: a context made anew (the canvas moved to another
  // window) keeps it, as long as it shares with the build's.
  if (!bundle_ || !context() || !QOpenGLContext::areSharing(context(), shared.context())) {
    failed_ = true;
    QPointer<RdpGlView> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self && self->on_failed) self->on_failed();
        },
        Qt::QueuedConnection);
  }
}

void RdpGlView::ensure_texture(int width, int height) {
  if (!texture_) glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // Filters on the texture too, for contexts without sampler objects.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
  texture_width_ = width;
  texture_height_ = height;
}

void RdpGlView::upload_rect(const std::uint8_t* pixels, int stride, const RdpDirtyRect& r) {
  const std::uint8_t* first = pixels + r.y * stride + r.x * 4;
  if (stride % 4 == 0) {
    // Straight from the pinned slot: one call per rectangle, its rows `stride` bytes apart.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(r.x), GLint(r.y), GLsizei(r.width), GLsizei(r.height), GL_BGRA,
                    GL_UNSIGNED_BYTE, first);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return;
  }
  for (std::int64_t row = 0; row < r.height; ++row)
    glTexSubImage2D(GL_TEXTURE_2D, 0, GLint(r.x), GLint(r.y + row), GLsizei(r.width), 1, GL_BGRA, GL_UNSIGNED_BYTE,
                    first + row * stride);
}

void RdpGlView::resizeGL(int, int) { drawn_ = {}; }

void RdpGlView::paintGL() {
  const QColor navy = brand::kDeepNavy;
  glClearColor(GLfloat(navy.redF()), GLfloat(navy.greenF()), GLfloat(navy.blueF()), 1);
  glDisable(GL_SCISSOR_TEST);
  if (failed_ || !bundle_ || !canvas_) {
    glClear(GL_COLOR_BUFFER_BIT);
    drawn_ = {};
    last_partial_ = false;
    return;
  }
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  struct Target : RdpCanvasView::UploadTarget {
    RdpGlView& view;
    std::uint32_t& generation;
    bool renewed = false;
    QRect changed;  // in texels, the union of the rectangles copied
    explicit Target(RdpGlView& v, std::uint32_t& g) : view(v), generation(g) {}
    bool renew(int w, int h, std::uint32_t gen, bool rebuild) override {
      if (!rebuild && view.texture_ && gen == generation && w == view.texture_width_ && h == view.texture_height_) {
        view.glBindTexture(GL_TEXTURE_2D, view.texture_);
        return false;
      }
      view.ensure_texture(w, h);
      generation = gen;
      renewed = true;
      return true;
    }
    void copy(const std::uint8_t* px, int stride, const RdpDirtyRect& r) override {
      view.upload_rect(px, stride, r);
      changed |= QRect(int(r.x), int(r.y), int(r.width), int(r.height));
    }
  };
  Target target(*this, texture_generation_);
  if (!canvas_->draw_pending_upload(target) || !texture_) {
    glClear(GL_COLOR_BUFFER_BIT);
    drawn_ = {};
    last_partial_ = false;
    return;
  }

  // The drawable in device pixels.
  const double dpr = devicePixelRatioF();
  const double dw = std::round(width() * dpr), dh = std::round(height() * dpr);
  const auto v = compute_rdp_viewport_rect(dw, dh, texture_width_, texture_height_, canvas_->scale_mode(), 1.0);
  const double bottom = dh - (v.y + v.height);
  const GLfloat ndc[4] = {GLfloat(2 * v.x / dw - 1), GLfloat(2 * bottom / dh - 1), GLfloat(2 * v.width / dw),
                          GLfloat(2 * v.height / dh)};
  last_nearest_ = rdp_viewport_is_pixel_exact(v, texture_width_, texture_height_);

  // The widget keeps its framebuffer between draws (partial updates): when the last draw put this
  // texture there the same way and this one lands texel for texel, only the pixels of the changed
  // rectangles are drawn again. Anything else (a new size, scale or framebuffer, a new texture, a
  // redraw without a new frame) draws the whole picture.
  const Drawn now{defaultFramebufferObject(),
                  int(dw),
                  int(dh),
                  texture_,
                  texture_width_,
                  texture_height_,
                  v.x,
                  v.y,
                  v.width,
                  v.height};
  const bool partial = last_nearest_ && !target.renewed && !target.changed.isEmpty() && drawn_ == now;
  last_partial_ = partial;
  glViewport(0, 0, GLsizei(dw), GLsizei(dh));
  if (partial) {
    // The changed texels' pixels, two more on each side: the frame's origin may fall between
    // pixels and its size half a pixel off. Drawn again the same way, the pixels around them come
    // out as they were. Texel rows run downwards from the frame's top, the drawable's rows upwards.
    const QRect c = target.changed & QRect(0, 0, texture_width_, texture_height_);
    const double sx = v.width / texture_width_, sy = v.height / texture_height_;
    const int left = int(std::floor(v.x + c.x() * sx)) - 2;
    const int right = int(std::ceil(v.x + (c.x() + c.width()) * sx)) + 2;
    const int top = int(std::floor(v.y + c.y() * sy)) - 2;
    const int under = int(std::ceil(v.y + (c.y() + c.height()) * sy)) + 2;
    glEnable(GL_SCISSOR_TEST);
    glScissor(left, int(dh) - under, right - left, under - top);
  } else if (!(v.x <= 0 && v.y <= 0 && v.x + v.width >= dw && v.y + v.height >= dh)) {
    // The bands the frame leaves free; a frame that covers the drawable needs no clear under it.
    glClear(GL_COLOR_BUFFER_BIT);
  }
  drawn_ = now;
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glUseProgram(bundle_->program);
  glUniform4fv(bundle_->ndc_rect_location, 1, ndc);
  glUniform1i(bundle_->frame_location, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  if (bundle_->linear_sampler) {
    glBindSampler(0, last_nearest_ ? bundle_->nearest_sampler : bundle_->linear_sampler);
  } else {
    const GLint f = last_nearest_ ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
  }
  glBindBuffer(GL_ARRAY_BUFFER, bundle_->vertex_buffer);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  if (bundle_->linear_sampler) glBindSampler(0, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
  glDisable(GL_SCISSOR_TEST);
}

void RdpGlView::delete_texture_now() {
  drawn_ = {};
  if (!texture_) return;
  const GLuint id = texture_;
  texture_ = 0;
  texture_width_ = texture_height_ = 0;
  RdpGlSharedContext::instance().with_current([id](QOpenGLExtraFunctions& gl) { gl.glDeleteTextures(1, &id); });
}

void RdpGlView::release_texture() {
  delete_texture_now();
  texture_generation_ = 0;
}

}  // namespace quarrin::app
