// The view as it paints (offscreen grabs: colours, bold, underline, wide characters, selection,
// cursor shapes), reads out to assistive technology, and turns keys and the mouse into bytes.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QInputMethodEvent>
#include <QtTest/QTest>

#include "quarrin/app/widgets/nerd_font.hpp"
#include "quarrin/app/widgets/tovan_terminal_view.hpp"
#include "recording_delegate.hpp"
#include "support.hpp"

namespace quarrin::app {
namespace {

using testing::count_color;
using testing::count_ink;
using testing::feed;
using testing::settle;

// All four are fully opaque and differ from one another, so a sampled pixel can match at most one
// of them. QRgb equality covers the alpha byte as well, which is why the pixels read from a grab
// get 0xFF000000 ORed in before they are compared.
constexpr QRgb kBackground = 0xFF102030;
constexpr QRgb kForeground = 0xFFE0E0E0;
constexpr QRgb kCursor = 0xFF2ED3C4;
constexpr QRgb kSelection = 0xFF805020;

// Gives each test a grid of 20 columns by 4 rows in known colours. The view isn't shown here;
// grab() renders it offscreen, and tests that need real paint events call show() themselves.
class ViewPixels : public ::testing::Test {
 protected:
  void SetUp() override {
    view.set_delegate(&delegate);
    view.set_native_background_color(QColor::fromRgb(kBackground));
    view.set_native_foreground_color(QColor::fromRgb(kForeground));
    view.set_caret_color(QColor::fromRgb(kCursor));
    view.set_selected_text_background_color(QColor::fromRgb(kSelection));
    const QSizeF cell = view.cell_size();
    // Cell size depends on the font the machine supplies, so the widget is sized from measured
    // cells plus padding on both sides. The cast drops fractions of a pixel; should that cost a
    // column, the assertion on 20 ends the test before its body runs.
    view.resize(static_cast<int>(20 * cell.width()) + 2 * TerminalView::kPadding,
                static_cast<int>(4 * cell.height()) + 2 * TerminalView::kPadding);
    settle(view);
    ASSERT_EQ(view.snapshot().cols(), 20);
  }
  QImage grab() { return view.grab().toImage(); }
  // Samples one pixel, so it suits cells of uniform colour: blanks, a full block, a solid cursor.
  // In a cell with a letter the centre may land on a stroke or beside it.
  QRgb centre(const QImage& img, int row, int col) { return img.pixel(view.cell_rect(row, col).center()) | 0xFF000000; }

  // Declared ahead of the view because members are destroyed in reverse order: the view holds a
  // pointer to the delegate and must go first.
  testing::RecordingDelegate delegate;
  TovanTerminalView view{nerd_font::system_monospace_font(16)};
};

TEST_F(ViewPixels, BackgroundForegroundAndInverseColours) {
  // Row 0 becomes: columns 0 and 1 blanks on a direct-colour background, column 2 a full block,
  // column 3 an inverse blank, column 4 a blank on palette entry 4. The cursor ends at column 5 of
  // row 0, so the plain background is sampled one row down, clear of it.
  feed(view, "\x1b[48;2;200;30;40m  \x1b[0m\x1b[38;2;10;220;30m\xe2\x96\x88\x1b[0m\x1b[7m \x1b[0m\x1b[44m ");
  const QImage img = grab();
  EXPECT_EQ(centre(img, 0, 0), qRgb(200, 30, 40));
  EXPECT_EQ(centre(img, 0, 1), qRgb(200, 30, 40));
  EXPECT_EQ(centre(img, 0, 2), qRgb(10, 220, 30));  // a full block in the foreground colour
  EXPECT_EQ(centre(img, 0, 3), kForeground);        // inverse: the text colour behind
  EXPECT_EQ(centre(img, 0, 4), 0xFF000000u | view.snapshot().palette().colors[4]);  // ANSI blue
  EXPECT_EQ(centre(img, 1, 5), kBackground);
  EXPECT_EQ(img.pixel(1, 1) | 0xFF000000, kBackground);  // the margin takes the background too
}

TEST_F(ViewPixels, BoldHasMoreInkAndUnderlinesAreLines) {
  feed(view, "M\x1b[1mM\x1b[0m\x1b[4m \x1b[0m \x1b[9m \x1b[0m");
  const QImage img = grab();
  const int regular = count_ink(img, view.cell_rect(0, 0), kBackground);
  const int bold = count_ink(img, view.cell_rect(0, 1), kBackground);
  EXPECT_GT(regular, 0);
  // Asks for over 10% more ink in integer arithmetic: with 200 regular pixels, bold needs at least
  // 221. A few antialiased pixels of difference are not enough to pass.
  EXPECT_GT(bold, regular * 11 / 10);
  // The decorated cells hold spaces, so any ink in them is the line itself. One missing pixel is
  // tolerated across the width, and the empty upper half tells an underline from a strike-through.
  const QRect under = view.cell_rect(0, 2);
  EXPECT_GE(count_color(img, under, kForeground), under.width() - 1);  // one line across the cell
  EXPECT_EQ(count_color(img, QRect(under.left(), under.top(), under.width(), under.height() / 2), kForeground), 0);
  // The plain space between the two decorated cells shows that neither line runs into its
  // neighbour.
  EXPECT_EQ(count_ink(img, view.cell_rect(0, 3), kBackground), 0);
  const QRect struck = view.cell_rect(0, 4);
  // Only the top three quarters are searched, so a line at the very bottom of the cell would not
  // count as a strike.
  EXPECT_GE(count_color(img, QRect(struck.left(), struck.top(), struck.width(), struck.height() * 3 / 4), kForeground),
            struck.width() - 1);
}

TEST_F(ViewPixels, AWideCharacterSpansTwoCellsAndTheNextStartsAfterIt) {
  feed(view, "\xe6\x97\xa5x\xe6\x9c\xac");  // 日 x 本
  ASSERT_TRUE(view.snapshot().row(0)[0].wide());
  // Two columns, one for x, two more: the cursor stops at 5, and the second wide character
  // occupies columns 3 and 4.
  EXPECT_EQ(view.snapshot().cursor().col, 5);
  const QImage img = grab();
  EXPECT_GT(count_ink(img, view.cell_rect(0, 0), kBackground), 0);
  EXPECT_GT(count_ink(img, view.cell_rect(0, 1), kBackground), 0);  // the glyph reaches its second cell
  EXPECT_GT(count_ink(img, view.cell_rect(0, 2), kBackground), 0);  // x
  // Two different characters: not the same missing-glyph box twice.
  const QRect first = view.cell_rect(0, 0).united(view.cell_rect(0, 1));
  const QRect second = view.cell_rect(0, 3).united(view.cell_rect(0, 4));
  EXPECT_NE(img.copy(first), img.copy(second));
}

TEST_F(ViewPixels, DraggingSelectsAndTheSelectionIsPaintedInTheThemeColour) {
  feed(view, "hello world");
  QTest::mousePress(&view, Qt::LeftButton, {}, view.cell_rect(0, 0).center());
  QTest::mouseMove(&view, view.cell_rect(0, 4).center());
  QTest::mouseRelease(&view, Qt::LeftButton, {}, view.cell_rect(0, 4).center());
  settle(view);
  const QImage img = grab();
  // The pair is half-open: dragging from cell 0 to cell 4 covers the five letters of "hello" and
  // reports 5 as its end.
  EXPECT_EQ(view.snapshot().selection(0), std::make_pair(0, 5));
  // Cells 2 and 6 hold letters, so the sample is taken just inside the top left corner, where
  // strokes are less likely than at the centre.
  EXPECT_EQ(img.pixel(view.cell_rect(0, 2).topLeft() + QPoint(1, 1)) | 0xFF000000, kSelection);
  EXPECT_EQ(img.pixel(view.cell_rect(0, 6).topLeft() + QPoint(1, 1)) | 0xFF000000, kBackground);
}

TEST_F(ViewPixels, CursorShapesAndTheHollowBlockWithoutFocus) {
  ASSERT_FALSE(view.hasFocus());
  QImage img = grab();
  // Stays valid for the whole test: nothing fed here moves the cursor from the home cell.
  const QRect at = view.cell_rect(0, 0);
  EXPECT_EQ(centre(img, 0, 0), kBackground);  // hollow
  EXPECT_EQ(img.pixel(at.left(), at.center().y()) | 0xFF000000, kCursor);
  // With focus tracking off, the cursor is drawn as if focused though the view still has no focus.
  view.set_caret_tracks_focus(false);
  img = grab();
  EXPECT_EQ(centre(img, 0, 0), kCursor);  // solid
  feed(view, "\x1b[6 q");                 // a steady bar
  img = grab();
  EXPECT_EQ(img.pixel(at.left(), at.center().y()) | 0xFF000000, kCursor);
  // The bar colours the cell's left edge and leaves the centre alone; the left edge alone would
  // not tell it from a block.
  EXPECT_EQ(centre(img, 0, 0), kBackground);
}

TEST_F(ViewPixels, OnlyChangedRowsAreRepainted) {
  // (The frames right after a resize repaint everything: the snapshots still of the old size.)
  for (int i = 0; i < 3; ++i) feed(view, "\x1b[m");
  feed(view, "one\r\ntwo");
  grab();
  QRegion painted;
  struct Spy : QObject {
    QRegion* out;
    // Returning false lets the paint go on to the view. Regions are added up because one update
    // may arrive as several paint events.
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) *out += static_cast<QPaintEvent*>(e)->region();
      return false;
    }
  } spy;
  spy.out = &painted;
  view.installEventFilter(&spy);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // The first paint covers everything; what follows is damage only.
  ASSERT_TRUE(testing::wait_until([&] { return painted.contains(view.rect()); }));
  // Without this reset the region would still hold the first full paint, and row 3 would count as
  // repainted.
  painted = QRegion();
  // The cursor jumps from the end of "two" on row 1 to the home cell, and "four" overwrites "one".
  // Rows 0 and 1 are therefore damaged, while row 3 has no reason to be.
  feed(view, "\x1b[1;1Hfour");  // row 0 and the cursor's rows change
  ASSERT_TRUE(testing::wait_until([&] { return !painted.isEmpty(); }));
  EXPECT_TRUE(painted.intersects(view.cell_rect(0, 0)));
  EXPECT_FALSE(painted.intersects(view.cell_rect(3, 0)));
  view.removeEventFilter(&spy);
}

TEST_F(ViewPixels, ANewBackgroundRepaintsTheMarginWhenItsFrameArrives) {
  view.resize(view.width(), view.height() + 7);  // a strip below the last row
  settle(view);
  const QRect strip(0, view.height() - 3, view.width(), 3);
  // Guards the premise: if the extra height made room for another row, the strip would belong to
  // the grid and not to the margin.
  ASSERT_FALSE(strip.intersects(view.cell_rect(view.snapshot().rows() - 1, 0)));
  // The background of the frame shown when the strip was last painted.
  struct Spy : QObject {
    TerminalView* view;
    QRect strip;
    // Zero is not an opaque colour, so waiting for a real background can't end before a paint has
    // reached the strip.
    std::uint32_t painted_with = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint && static_cast<QPaintEvent*>(e)->region().contains(strip))
        painted_with = view->snapshot().palette().background | 0xFF000000u;
      return false;
    }
  } spy;
  spy.view = &view;
  spy.strip = strip;
  view.installEventFilter(&spy);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_TRUE(testing::wait_until([&] { return spy.painted_with == kBackground; }));
  // The second pass returns to the starting colour, which is a real change again because the strip
  // then holds 0xFFAA2233.
  for (QRgb colour : {0xFFAA2233u, kBackground}) {  // a live preview, then its cancel
    view.set_native_background_color(QColor::fromRgb(colour));
    // The palette change paints at once, while the shown frame still has the old colours.
    view.repaint();
    // The forced repaint must still record the previous frame's colour. Otherwise the check after
    // settle could pass without the new frame having repainted the margin.
    ASSERT_NE(spy.painted_with, colour);
    settle(view);
    EXPECT_TRUE(testing::wait_until([&] { return spy.painted_with == colour; })) << std::hex << colour;
  }
  view.removeEventFilter(&spy);
}

TEST_F(ViewPixels, AfterAShrinkThePartlyVisibleRowBelowTheGridIsRepainted) {
  feed(view, "row0\r\nrow1\r\nrow2\r\nrow3");
  QRegion painted;
  struct Spy : QObject {
    QRegion* out;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) *out += static_cast<QPaintEvent*>(e)->region();
      return false;
    }
  } spy;
  spy.out = &painted;
  view.installEventFilter(&spy);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_TRUE(testing::wait_until([&] { return painted.contains(view.rect()); }));
  // Two full rows and half of a third. The window paints at once, before the terminal has its
  // two-row frame: the half row shows the old "row2" until that frame paints over it.
  const QSizeF cell = view.cell_size();
  // With cells 20 pixels high this leaves 50 for the grid: two rows take 40, and the last 10 show
  // half of the old third row.
  view.resize(view.width(), static_cast<int>(2.5 * cell.height()) + 2 * TerminalView::kPadding);
  view.repaint();
  // Cleared after the forced repaint, so that only painting caused by the two-row frame is
  // counted.
  painted = QRegion();
  // The queue has to drain before the refresh; a refresh taken earlier could still find the
  // four-row grid.
  view.feed_handle()->queue()->wait_idle();
  ASSERT_TRUE(view.refresh_now());
  ASSERT_EQ(view.snapshot().rows(), 2);
  ASSERT_TRUE(testing::wait_until([&] { return !painted.isEmpty(); }));
  // QRect::bottom() is the last row of pixels inside the rectangle, so one more is the first pixel
  // below the grid. The strip runs from there to the widget's edge, margin included.
  const int below = view.cell_rect(1, 0).bottom() + 1;
  EXPECT_TRUE(painted.contains(QRect(0, below, view.width(), view.height() - below)))
      << "the strip below the last full row keeps what the old frame painted there";
  view.removeEventFilter(&spy);
}

TEST(ViewAccessibility, TheTerminalRoleReadsTheShownRows) {
  TerminalView view(nerd_font::system_monospace_font(14));
  view.resize(400, 200);
  settle(view);
  // Trailing blanks on the first line should vanish from the spoken text, while the indent of the
  // second should stay.
  feed(view, "first line   \r\n  second\r\n");
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&view);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Terminal);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Terminal"));
  QAccessibleTextInterface* text = a->textInterface();
  ASSERT_NE(text, nullptr);
  const QString all = text->text(0, text->characterCount());
  // Only the start is compared, since the number of blank rows that follow depends on how many fit
  // in the height.
  EXPECT_TRUE(all.startsWith(QStringLiteral("first line\n  second\n\n"))) << all.toStdString();
  // The cursor sits at the start of the third row: 11 characters for the first line and 9 for the
  // second, newlines included, put it at offset 20.
  EXPECT_EQ(text->cursorPosition(), QStringLiteral("first line\n  second\n").size());
}

class ViewKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    view.set_delegate(&delegate);
    view.resize(400, 200);
    settle(view);
  }
  // Clears the record first, so the result is what this one key sent. sendEvent delivers
  // synchronously and leaves ownership with the caller, so an event on the stack is fine.
  std::string type(int key, Qt::KeyboardModifiers mods = {}, const QString& text = {}) {
    delegate.sent.clear();
    QKeyEvent e(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(&view, &e);
    return delegate.sent;
  }
  testing::RecordingDelegate delegate;
  TovanTerminalView view{nerd_font::system_monospace_font(14)};
};

TEST_F(ViewKeys, KeysBecomeTheBytesATerminalSends) {
  struct Case {
    int key;
    Qt::KeyboardModifiers mods;
    QString text;
    std::string bytes;
  };
  // Several rows carry no text, so their bytes must come from the key code and modifiers. In
  // "1;5A" the modifier parameter is 1 plus 4 for Ctrl. Text outside ASCII goes out as UTF-8:
  // U+00E9 becomes C3 A9.
  const std::vector<Case> cases{
      {Qt::Key_A, {}, QStringLiteral("a"), "a"},
      {Qt::Key_C, Qt::ControlModifier, QStringLiteral("\x03"), "\x03"},
      {Qt::Key_BracketLeft, Qt::ControlModifier, QString(), "\x1b"},
      {Qt::Key_X, Qt::AltModifier, QStringLiteral("x"), "\x1bx"},  // Alt is Meta
      {Qt::Key_Up, {}, QString(), "\x1b[A"},
      {Qt::Key_Up, Qt::ControlModifier, QString(), "\x1b[1;5A"},
      {Qt::Key_Tab, {}, QStringLiteral("\t"), "\t"},
      {Qt::Key_Backtab, Qt::ShiftModifier, QString(), "\x1b[Z"},
      {Qt::Key_Backspace, {}, QString(), "\x7f"},
      {Qt::Key_F5, {}, QString(), "\x1b[15~"},
      {Qt::Key_E, {}, QStringLiteral("\u00e9"), "\xc3\xa9"},
      {Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, QStringLiteral("C"), ""},  // copy, not a key
      {Qt::Key_Shift, Qt::ShiftModifier, QString(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(type(c.key, c.mods, c.text), c.bytes) << c.text.toStdString() << " " << c.key;
  // The mode changes the prefix of an unmodified Up from ESC [ to ESC O.
  feed(view, "\x1b[?1h");  // cursor keys in application mode
  EXPECT_EQ(type(Qt::Key_Up), "\x1bOA");
}

TEST_F(ViewKeys, ReturnGoesToTheHookUnlessCtrlAltOrAComposition) {
  int hooked = 0;
  bool consume = true;
  // Both locals are captured by reference, so the test can change the hook's answer between key
  // presses.
  view.set_on_return_key([&] {
    ++hooked;
    return consume;
  });
  EXPECT_EQ(type(Qt::Key_Return, {}, QStringLiteral("\r")), "");
  EXPECT_EQ(type(Qt::Key_Return, Qt::ShiftModifier, QStringLiteral("\r")), "");
  EXPECT_EQ(type(Qt::Key_Enter, Qt::KeypadModifier, QStringLiteral("\r")), "");
  EXPECT_EQ(hooked, 3);
  // Ctrl and Alt bypass the hook, so the count stays at 3 even though it would still consume the
  // key. Alt puts an ESC before the carriage return.
  EXPECT_EQ(type(Qt::Key_Return, Qt::ControlModifier, QStringLiteral("\r")), "\r");
  EXPECT_EQ(type(Qt::Key_Return, Qt::AltModifier, QStringLiteral("\r")), "\x1b\r");
  EXPECT_EQ(hooked, 3);
  consume = false;  // a hook that declines lets the key through
  EXPECT_EQ(type(Qt::Key_Return, {}, QStringLiteral("\r")), "\r");
  EXPECT_EQ(hooked, 4);

  QInputMethodEvent compose(QStringLiteral("\u306b"), {});
  QApplication::sendEvent(&view, &compose);
  ASSERT_TRUE(view.has_marked_text());
  // While text is being composed, Return skips the hook and reaches the terminal; the count stays
  // at 4.
  EXPECT_EQ(type(Qt::Key_Return, {}, QStringLiteral("\r")), "\r");
  EXPECT_EQ(hooked, 4);
  // An event with a commit string and no preedit text ends the composition and sends the committed
  // character as UTF-8.
  QInputMethodEvent commit;
  commit.setCommitString(QStringLiteral("\u306b"));
  // The Return just typed left "\r" in the record, which would otherwise precede the committed
  // bytes.
  delegate.sent.clear();
  QApplication::sendEvent(&view, &commit);
  EXPECT_FALSE(view.has_marked_text());
  EXPECT_EQ(delegate.sent, "\xe3\x81\xab");
}

TEST_F(ViewKeys, TheMouseIsReportedWhenTheHostAsksUnlessShiftIsHeld) {
  // Mode 1000 asks for button presses and releases, 1006 for the SGR form of the reports.
  feed(view, "\x1b[?1000h\x1b[?1006h");
  delegate.sent.clear();
  QTest::mouseClick(&view, Qt::LeftButton, {}, view.cell_rect(2, 3).center());
  // Reports count from 1 and put the column first, so row 2, column 3 reads 4;3. Button 0 is the
  // left one; M marks the press and m the release.
  EXPECT_EQ(delegate.sent, "\x1b[<0;4;3M\x1b[<0;4;3m");
  delegate.sent.clear();
  QTest::mouseClick(&view, Qt::LeftButton, Qt::ShiftModifier, view.cell_rect(2, 3).center());
  EXPECT_EQ(delegate.sent, "");
  // The host's modes are still on, so the silence that follows comes from this switch alone. The
  // record is already empty from the Shift click and needs no clearing.
  view.set_mouse_reporting_allowed(false);
  QTest::mouseClick(&view, Qt::LeftButton, {}, view.cell_rect(2, 3).center());
  EXPECT_EQ(delegate.sent, "");
}

}  // namespace
}  // namespace quarrin::app
