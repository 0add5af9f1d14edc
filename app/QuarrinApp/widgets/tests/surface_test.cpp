// The terminal surface: output through the coalescer and the parse pipeline into the emulator,
// the resize debounce on a virtual clock, visibility pacing, reset, shutdown, a soft reset after
// dropped output, and theme application.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QWidget>
#include <QtTest/QTest>
#include <condition_variable>
#include <mutex>

#include "quarrin/app/widgets/terminal_surface.hpp"
#include "quarrin/app/widgets/theme_preview_sync.hpp"
#include "support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

HighlightRule red(std::string pattern) {
  HighlightRule r;
  r.pattern = std::move(pattern);
  r.fg = "#FF0000";
  return r;
}

std::string text(const ByteVector& v) { return {v.begin(), v.end()}; }

TEST(ParsePipeline, WithRulesSplitCharactersAndSequencesWaitForTheirRest) {
  TerminalParsePipeline p;
  const auto rules = std::vector<HighlightRule>{red("ok")};
  p.set_rules(compile_highlight_rules(rules));
  EXPECT_EQ(text(*p.process(bytes("a \xe6\x97"))), "a ");              // half of 日 waits
  EXPECT_EQ(text(*p.process(bytes("\xa5 \x1b[3"))), "\xe6\x97\xa5 ");  // so does half a sequence
  const auto out = p.process(bytes("1mok"));
  EXPECT_EQ(text(*out),
            "\x1b[31m" + std::string(highlight::kPushSgr) + "\x1b[38;2;255;0;0mok" + std::string(highlight::kPopSgr));
  // A chunk over 32 KiB is not examined; what was held goes first.
  EXPECT_EQ(text(*p.process(bytes("x\x1b]0;ti"))), "x");
  const std::string big(40000, 'o');
  EXPECT_EQ(text(*p.process(bytes(big))), "\x1b]0;ti" + big);
  p.stop();
  EXPECT_FALSE(p.process(bytes("ok")));
}

TEST(ParsePipeline, WithoutRulesEverythingPassesAtOnce) {
  TerminalParsePipeline p;
  EXPECT_EQ(text(*p.process(bytes("a \xe6\x97"))), "a \xe6\x97");
  EXPECT_FALSE(p.process({}));
}

// A surface on a virtual main-thread clock, its view shown in a window.
class SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    surface = std::make_unique<TerminalEmulatorSurface>(
        theme_catalog::quarrin_brand(), std::span<const HighlightRule>{},
        TerminalEmulatorSurface::Dependencies{main_queue, testing::quiet_fallback(), std::nullopt});
    surface->on_resize = [this](int cols, int rows) {
      resizes.push_back({main_queue->uptime_ns() - start, cols, rows});
    };
    window.resize(640, 400);
    surface->terminal_view()->setParent(&window);
    surface->terminal_view()->setGeometry(0, 0, 640, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    main_queue->run_due();
    main_queue->advance(std::chrono::seconds(1));  // past the window of the size the showing sent
    resizes.clear();
    start = main_queue->uptime_ns();
  }
  void TearDown() override {
    surface->shutdown();
    surface->terminal_view()->setParent(nullptr);
  }
  // A new surface in the same place, with `cap` bytes of output waiting at most.
  void remake_with_cap(std::int64_t cap) {
    surface->shutdown();
    surface->terminal_view()->setParent(nullptr);
    surface = std::make_unique<TerminalEmulatorSurface>(
        theme_catalog::quarrin_brand(), std::span<const HighlightRule>{},
        TerminalEmulatorSurface::Dependencies{main_queue, testing::quiet_fallback(), cap});
    surface->terminal_view()->setParent(&window);
    surface->terminal_view()->setGeometry(0, 0, 640, 400);
    surface->terminal_view()->show();
  }
  TovanTerminalView& view() { return *surface->terminal_view(); }
  std::string screen() { return view().visible_lines().join(QLatin1Char('\n')).toStdString(); }
  bool shows(const std::string& needle) {
    return wait_until([&] {
      view().refresh_now();
      return screen().find(needle) != std::string::npos;
    });
  }

  struct Resize {
    std::uint64_t at_ns;
    int cols, rows;
    friend bool operator==(const Resize&, const Resize&) = default;
  };
  std::shared_ptr<ManualDeliveryQueue> main_queue = std::make_shared<ManualDeliveryQueue>();
  QWidget window;
  std::unique_ptr<TerminalEmulatorSurface> surface;
  std::vector<Resize> resizes;
  std::uint64_t start = 0;
};

TEST_F(SurfaceTest, OutputReachesTheScreenAndTypedBytesTheSession) {
  std::string typed;
  surface->on_input = [&](std::span<const std::uint8_t> b) { typed.append(b.begin(), b.end()); };
  std::thread pty([sink = surface->output_sink()] { sink(bytes("hello from the shell\r\n\x1b[6n")); });
  pty.join();
  ASSERT_TRUE(shows("hello from the shell"));
  ASSERT_TRUE(wait_until([&] { return typed == "\x1b[2;1R"; }));  // the answer to the query goes back
  QTest::keyClicks(&view(), QStringLiteral("ls"));
  EXPECT_EQ(typed, "\x1b[2;1Rls");
}

// A host that floods queries while the main thread is busy: the answers on their way to it stop
// at a MiB (the rest dropped and counted), instead of the window holding all of them.
TEST_F(SurfaceTest, AnswersToAFloodOfQueriesWaitForTheMainThreadOnlyUpToABound) {
  std::size_t answered = 0;
  surface->on_answer = [&](std::span<const std::uint8_t> b) { answered += b.size(); };
  std::string block;
  for (int i = 0; i < 4096; ++i) block += "\x1b[c\x1b[>c\x1bP$qm\x1b\\";
  auto sink = surface->output_sink();
  std::size_t fed = 0;
  // The main thread handles nothing meanwhile: it only feeds, and waits for the parse thread.
  while (fed < (8u << 20)) {
    sink(bytes(block));
    fed += block.size();
    surface->coalescing_buffer()->flush_now();
    while (surface->coalescing_buffer()->buffered_byte_count() > (1 << 20))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(testing::wait_until_plain([&] { return view().answers_dropped() > 0; })) << "the bound was reached";
  ASSERT_TRUE(wait_until([&] { return surface->coalescing_buffer()->buffered_byte_count() == 0 && answered > 0; }));
  EXPECT_LE(answered, TerminalView::kMaxAnswersWaiting + 2 * (256u << 10)) << "of twice the fed bytes' answers";
}

// A host copies to the clipboard only where its owner allows it, each write told; no host ever
// reads it; text that is not UTF-8 is not copied.
TEST_F(SurfaceTest, TheHostCopiesToTheClipboardOnlyWhereAllowedAndNeverReadsIt) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("the user's own text"));
  std::string typed;
  surface->on_input = [&](std::span<const std::uint8_t> b) { typed.append(b.begin(), b.end()); };
  bool allowed = false;
  int notices = 0;
  std::string title;
  surface->on_title_change = [&](const std::string& t) { title = t; };
  const auto host_writes = [&](const char* marker) {
    surface->append_output(bytes(std::string("\x1b]52;c;?\x07"                             // a read
                                             "\x1b]52;c;aGVsbG8gZnJvbSB0aGUgaG9zdA==\x07"  // "hello from the host"
                                             "\x1b]52;c;/w==\x07") +                       // the byte 0xff
                                 "\x1b]0;" +
                                 marker + "\x07" + marker + "\r\n"));
    EXPECT_TRUE(shows(marker));
    // The title comes after the writes: once it is delivered, so are they, under the policy of now.
    EXPECT_TRUE(wait_until([&] {
      main_queue->run_due();
      return title == marker;
    }));
  };

  // No policy given (a surface nobody wired), then one that says no: nothing is written.
  host_writes("first");
  surface->may_write_clipboard = [&] { return allowed; };
  surface->on_clipboard_write = [&] { ++notices; };
  host_writes("second");
  EXPECT_EQ(clipboard->text(), QStringLiteral("the user's own text"));
  EXPECT_EQ(notices, 0);

  allowed = true;
  surface->append_output(
      bytes("\x1b]52;c;?\x07\x1b]52;c;aGVsbG8gZnJvbSB0aGUgaG9zdA==\x07\x1b]52;c;/w==\x07"
            "done\r\n"));
  ASSERT_TRUE(shows("done"));
  EXPECT_TRUE(wait_until([&] {
    main_queue->run_due();
    return clipboard->text() == QStringLiteral("hello from the host");
  })) << clipboard->text().toStdString();
  main_queue->run_due();
  EXPECT_EQ(clipboard->text(), QStringLiteral("hello from the host"));
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(typed, "");  // nothing of the clipboard goes back to the host
}

TEST_F(SurfaceTest, ResizesAreDebouncedToOneIn45Milliseconds) {
  surface->size_changed(80, 24);  // leading edge: at once
  main_queue->advance(10ms);
  surface->size_changed(81, 24);  // inside the window: at its end, 35 ms later
  ASSERT_EQ(resizes, (std::vector<Resize>{{0, 80, 24}}));
  ASSERT_EQ(main_queue->next_due(), start + 45'000'000);
  main_queue->run_next();
  EXPECT_EQ(resizes.back(), (Resize{45'000'000, 81, 24}));

  // Three within one window: the first and the last.
  resizes.clear();
  main_queue->advance(100ms);
  const std::uint64_t t = main_queue->uptime_ns() - start;
  surface->size_changed(90, 30);
  main_queue->advance(5ms);
  surface->size_changed(91, 30);
  main_queue->advance(5ms);
  surface->size_changed(92, 30);
  while (main_queue->run_next() > 0) {
  }
  EXPECT_EQ(resizes, (std::vector<Resize>{{t, 90, 30}, {t + 45'000'000, 92, 30}}));

  // A remainder that is not whole milliseconds is rounded up.
  resizes.clear();
  main_queue->advance(100ms);
  surface->size_changed(100, 40);
  main_queue->advance(std::chrono::nanoseconds(10'500'000));
  surface->size_changed(101, 40);
  EXPECT_EQ(*main_queue->next_due() - main_queue->uptime_ns(), 35'000'000u);
}

TEST_F(SurfaceTest, TheSameSizeForTheSameSessionIsSentOnce) {
  surface->wired_identity = WiringIdentity{7, Uuid::random(), Uuid::random()};
  surface->emit_resize_if_needed(80, 24);
  surface->emit_resize_if_needed(80, 24);
  EXPECT_EQ(resizes.size(), 1u);
  surface->reset_synced_size();
  surface->emit_resize_if_needed(80, 24);
  EXPECT_EQ(resizes.size(), 2u);
  // Remapping from the wired id moves the identity and forgets the synced size.
  surface->did_remap_session_id(7, 8);
  EXPECT_EQ(surface->wired_identity->session_id, 8u);
  EXPECT_FALSE(surface->last_synced_remote_size());
  surface->did_remap_session_id(3, 4);  // another id: nothing moves
  EXPECT_EQ(surface->wired_identity->session_id, 8u);
}

TEST_F(SurfaceTest, ViewsTooSmallOrOutsideAWindowReportNoSize) {
  view().setGeometry(0, 0, 15, 300);
  surface->size_changed(1, 20);
  window.hide();
  view().setGeometry(0, 0, 640, 400);
  surface->size_changed(70, 20);
  EXPECT_TRUE(resizes.empty());
}

TEST_F(SurfaceTest, HiddenSurfacesFlushSlowlyAndShowingOneSendsItsSize) {
  surface->wired_identity = WiringIdentity{9, Uuid::random(), Uuid::random()};
  window.hide();
  EXPECT_EQ(surface->coalescing_buffer()->flush_interval(), std::chrono::milliseconds(250));
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(surface->coalescing_buffer()->flush_interval(), kDefaultPtyFlushInterval);
  main_queue->run_due();  // the size goes out a turn later
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].cols, view().columns());
}

// Keeps a parse queue busy until released, so that output waits in the surface's buffer.
class QueueHold {
 public:
  explicit QueueHold(DeliveryQueue& queue) {
    queue.schedule(0ns, [s = state_] {
      std::unique_lock<std::mutex> lock(s->mu);
      s->cv.wait(lock, [&] { return s->released; });
    });
  }
  ~QueueHold() { release(); }
  void release() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(SurfaceTest, ResetDropsWaitingOutputBeforeTheFullReset) {
  QueueHold hold(*view().feed_handle()->queue());
  std::string stale;
  for (int i = 0; i < 100; ++i) stale += "stale line\r\n";  // into the scrollback, which a reset keeps
  surface->append_output(bytes(stale));
  surface->reset();
  hold.release();
  surface->append_output(bytes("fresh"));
  ASSERT_TRUE(shows("fresh"));
  EXPECT_EQ(view().snapshot().history_size(), 0u);
}

TEST_F(SurfaceTest, AfterDroppedOutputTheParserStartsClean) {
  remake_with_cap(16 << 20);
  surface->append_output(bytes("\x1bPq"));  // a string that only its end, in the dropped part, closes
  auto engine = view().feed_handle();
  ASSERT_TRUE(wait_until([&] { return surface->coalescing_buffer()->buffered_byte_count() == 0; }));
  engine->queue()->wait_idle();
  QueueHold hold(*engine->queue());
  const std::string old_part = std::string(1 << 20, 'o') + "\x1b\\";
  const std::string line = std::string(1023, 'k') + "\n";
  for (int i = 0; i < 4; ++i) surface->append_output(bytes(old_part));
  for (int i = 0; i < 16 * 1024; ++i) surface->append_output(bytes(line));
  surface->append_output(bytes("\r\nthe newest line"));
  EXPECT_GE(surface->coalescing_buffer()->dropped_byte_count(), 4 << 20);
  hold.release();
  EXPECT_TRUE(shows("the newest line"));
}

// Numbered lines, `megabytes` of them, as a `cat` of a big file gives them.
std::string numbered_lines(int megabytes) {
  std::string out;
  out.reserve(static_cast<std::size_t>(megabytes) << 20);
  char line[64];
  for (int i = 0; out.size() < (static_cast<std::size_t>(megabytes) << 20); ++i) {
    const int n = std::snprintf(line, sizeof line, "line %08d of the stream ........\r\n", i);
    out.append(line, static_cast<std::size_t>(n));
  }
  return out;
}

// The last `count` lines of `stream` (lines end in CR LF).
std::vector<std::string> last_lines(const std::string& stream, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t end = stream.size() - 2;
  while (lines.size() < count) {
    const std::size_t start = stream.rfind("\r\n", end - 1);
    lines.insert(lines.begin(), stream.substr(start + 2, end - start - 2));
    end = start;
  }
  return lines;
}

// A watched terminal loses nothing the emulator could parse: a stream far over what one display
// frame's worth of batches carries reaches the screen whole, from a source faster than the emulator
// (a daemon's stream, never made to wait) and from a source that waits for it (a local shell).
TEST_F(SurfaceTest, AllOfALargeStreamReachesTheScreen) {
  const std::string stream = numbered_lines(24);  // over the old 16 MiB cut, under the bound
  const std::vector<std::string> tail = last_lines(stream, 5);
  auto screen_ends_with_tail = [&] {
    view().refresh_now();
    auto lines = view().visible_lines();
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) lines.removeLast();
    if (lines.size() < 5) return false;
    for (std::size_t i = 0; i < 5; ++i)
      if (lines[lines.size() - 5 + static_cast<int>(i)].trimmed().toStdString() != tail[i]) return false;
    return true;
  };

  {
    auto sink = surface->output_sink();
    std::thread daemon([&] {
      for (std::size_t off = 0; off < stream.size(); off += 65536)
        sink(std::span<const std::uint8_t>(bytes(stream))
                 .subspan(off, std::min<std::size_t>(65536, stream.size() - off)));
    });
    daemon.join();
    EXPECT_TRUE(wait_until(screen_ends_with_tail, 120s));
    EXPECT_EQ(surface->coalescing_buffer()->dropped_byte_count(), 0);
  }

  // A cap far below the stream: a waiting source keeps the backlog under it all the same.
  remake_with_cap(TerminalEmulatorSurface::kFlowLimitBytes * 2);
  auto sink = surface->flow_controlled_output_sink();
  std::thread shell([&] {
    for (std::size_t off = 0; off < stream.size(); off += 65536)
      sink(
          std::span<const std::uint8_t>(bytes(stream)).subspan(off, std::min<std::size_t>(65536, stream.size() - off)));
  });
  EXPECT_TRUE(wait_until(screen_ends_with_tail, 120s));
  shell.join();
  EXPECT_EQ(surface->coalescing_buffer()->dropped_byte_count(), 0);
}

TEST_F(SurfaceTest, OutputAfterShutdownIsDropped) {
  auto sink = surface->output_sink();
  surface->shutdown();
  sink(bytes("late"));
  surface->reset();
  surface->emit_resize_if_needed(10, 10);
  EXPECT_TRUE(resizes.empty());
  EXPECT_FALSE(surface->coalescing_buffer());
  EXPECT_TRUE(view().ui_closed());
}

TEST_F(SurfaceTest, ThemesApplyOnlyWhatChanged) {
  TerminalTheme theme = theme_catalog::quarrin_brand();
  ASSERT_EQ(surface->applied_theme(), theme);
  theme.font_size = 13.005;
  surface->apply_theme(theme);
  EXPECT_EQ(surface->applied_font_size(), 13);  // within 0.01: no new font
  theme.font_size = 14;
  surface->apply_theme(theme);
  EXPECT_EQ(surface->applied_font_size(), 14);
  EXPECT_EQ(view().terminal_font().pixelSize(), 14);
  theme.font_size = 40;
  surface->apply_theme(theme);
  EXPECT_EQ(surface->applied_font_size(), 28);
  theme.font_size = 4;
  surface->apply_theme(theme);
  EXPECT_EQ(surface->applied_font_size(), 9);

  const auto colour = [&](int i) { return view().palette_requested().colors[static_cast<std::size_t>(i)]; };
  theme.ansi_palette_hex[1] = "not a colour";
  surface->apply_theme(theme);
  EXPECT_EQ(colour(1), 0x26B8ABu);
  theme.ansi_palette_hex.pop_back();  // 15 entries: the palette stays
  theme.ansi_palette_hex[1] = "#123456";
  surface->apply_theme(theme);
  EXPECT_EQ(colour(1), 0x26B8ABu);

  EXPECT_FALSE(view().light_color_scheme());
  theme.background_hex = "#F5F8F8";
  surface->apply_theme(theme);
  EXPECT_TRUE(view().light_color_scheme());
  EXPECT_EQ(view().native_background_color(), QColor(0xF5, 0xF8, 0xF8));
  theme.background_hex = "nonsense";
  surface->apply_theme(theme);
  EXPECT_EQ(view().native_background_color(), QColor(0x0E, 0x2D, 0x3B));
}

// A highlighted line drawn on a dark theme, then the theme switched to a light one: the line
// already shown takes the colour made for the light background (the pale yellow picked on dark
// themes is unreadable on white), as lines highlighted from then on do, and back again.
TEST_F(SurfaceTest, HighlightsAlreadyShownTakeTheNewThemesColours) {
  HighlightRule warn;
  warn.pattern = "WARN";
  warn.fg = "#F1FA8C";
  const std::vector<HighlightRule> rules{warn};
  surface->apply_highlights(rules);
  TerminalTheme theme = theme_catalog::quarrin_brand();
  const auto fg_of = [&](std::string_view marker) -> std::optional<std::uint32_t> {
    const term::Snapshot& shot = view().snapshot();
    for (int r = 0; r < shot.rows(); ++r) {
      const std::string row = shot.row_text(r);
      const auto at = row.find(marker);
      if (at != std::string::npos) return shot.row(r)[at].fg;
    }
    return std::nullopt;
  };
  const auto shows_fg = [&](std::string_view marker, std::uint32_t fg) {
    return wait_until([&] {
      view().refresh_now();
      return fg_of(marker) == fg;
    });
  };
  std::thread([sink = surface->output_sink()] { sink(bytes("before WARN one\r\n")); }).join();
  ASSERT_TRUE(shows_fg("WARN one", term::Color::rgb(0xF1, 0xFA, 0x8C)));
  theme.background_hex = "#FFFFFF";
  surface->apply_theme(theme);
  const std::string readable = TerminalTheme::readable_on("#F1FA8C", "#FFFFFF", TerminalTheme::kReadableTextContrast);
  const QColor c(QString::fromStdString(readable));
  const std::uint32_t light = term::Color::rgb(static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                                               static_cast<std::uint8_t>(c.blue()));
  ASSERT_NE(light, term::Color::rgb(0xF1, 0xFA, 0x8C));
  EXPECT_TRUE(shows_fg("WARN one", light));
  std::thread([sink = surface->output_sink()] { sink(bytes("after WARN two\r\n")); }).join();
  EXPECT_TRUE(shows_fg("WARN two", light));
  // Back to the dark theme: both lines take the colour picked for it again.
  theme.background_hex = theme_catalog::quarrin_brand().background_hex;
  surface->apply_theme(theme);
  EXPECT_TRUE(shows_fg("WARN one", term::Color::rgb(0xF1, 0xFA, 0x8C)));
  EXPECT_TRUE(shows_fg("WARN two", term::Color::rgb(0xF1, 0xFA, 0x8C)));
}

}  // namespace
}  // namespace quarrin::app

namespace quarrin::app {
namespace {

TEST_F(SurfaceTest, ThePreviewAppliesToItsSessionOrAllKeepingTheSurfacesFont) {
  TerminalTheme base = theme_catalog::quarrin_brand();
  base.font_name = "DejaVu Sans Mono";
  base.font_size = 15;
  VisibleTerminalThemePreviewSync sync(*surface, 5, base);
  sync.shown();
  EXPECT_EQ(surface->applied_theme(), base);
  TerminalTheme light = theme_catalog::quarrin_brand();
  light.background_hex = "#F5F8F8";
  sync.set_preview(ThemePreview{6, light});  // another session's preview
  EXPECT_EQ(surface->applied_theme(), base);
  sync.set_preview(ThemePreview{std::nullopt, light});  // every session's
  EXPECT_EQ(surface->applied_theme()->background_hex, "#F5F8F8");
  EXPECT_EQ(surface->applied_theme()->font_name, "DejaVu Sans Mono");
  EXPECT_EQ(surface->applied_font_size(), 15);
  sync.set_preview(std::nullopt);
  EXPECT_EQ(surface->applied_theme(), base);
}

}  // namespace
}  // namespace quarrin::app
