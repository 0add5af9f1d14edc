#pragma once
// Helpers of the view tests: feeding a view's engine and waiting for its frame, reading pixels.
#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "quarrin/app/widgets/nerd_font.hpp"
#include "quarrin/app/widgets/terminal_view.hpp"
#include "terminal_engine.hpp"

namespace quarrin::app::testing {

inline constexpr std::chrono::seconds kPatience{30};

// A glyph fallback that discovers nothing: the shared one would enumerate the installed fonts on
// its thread, possibly while the test's QApplication goes away.
inline std::shared_ptr<NerdFontGlyphFallbackProvider> quiet_fallback() {
  return NerdFontGlyphFallbackProvider::create(std::nullopt, false, false);
}

// Polls `done`, running the event loop in between; the limit only bounds hangs.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same without running the event loop: for what other threads do while the main one is busy.
inline bool wait_until_plain(const std::function<bool()>& done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Feeds `bytes` on the view's parse queue and shows the frame that follows.
inline void feed(TerminalView& view, std::string_view bytes) {
  auto engine = view.feed_handle();
  engine->queue()->schedule(std::chrono::nanoseconds(0), [engine, b = std::string(bytes)] {
    engine->feed({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  });
  engine->queue()->wait_idle();
  view.refresh_now();
}

// Runs what the view posted to its engine (resize, palette, selection) and shows the result. (A
// hidden widget gets its resize event only when something asks for its pixels; so do we.)
inline void settle(TerminalView& view) {
  if (view.testAttribute(Qt::WA_PendingResizeEvent)) view.grab();
  view.feed_handle()->queue()->wait_idle();
  view.refresh_now();
}

// Pixels of `rect` in `img` with this exact colour.
inline int count_color(const QImage& img, const QRect& rect, QRgb color) {
  int n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if ((img.pixel(x, y) & 0xFFFFFF) == (color & 0xFFFFFF)) ++n;
  return n;
}

// Pixels of `rect` that differ from `background` by more than a little (glyph ink).
inline int count_ink(const QImage& img, const QRect& rect, QRgb background) {
  int n = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QRgb p = img.pixel(x, y);
      if (std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
              std::abs(qBlue(p) - qBlue(background)) >
          96)
        ++n;
    }
  return n;
}

}  // namespace quarrin::app::testing
