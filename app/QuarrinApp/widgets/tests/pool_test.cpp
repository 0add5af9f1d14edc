// The surface pool: one surface per session, the bound on warm renderers, remapping and pruning.
#include <gtest/gtest.h>

#include <QWidget>
#include <QtTest/QTest>

#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;

// Runs the pool on a hand-driven queue: work posted there waits until a test calls run_due, so
// renderer setup and timed releases happen at chosen moments. The window gives the views a visible
// parent.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void TearDown() override {
    // A QWidget deletes its children when it is destroyed, so the views are taken out of the
    // window first; they are reached through surfaces that the pool still holds.
    for (auto* v : window.findChildren<TovanTerminalView*>()) v->setParent(nullptr);
    pool.remove_all();
  }
  // The session's view, shown in the window (the only one shown), its renderer configured.
  TovanTerminalView* show(std::uint32_t id) {
    auto s = pool.surface(id, theme_catalog::quarrin_brand());
    for (auto* v : window.findChildren<TovanTerminalView*>()) v->hide();
    TovanTerminalView* v = s->terminal_view();
    if (v->parent() != &window) v->setParent(&window);
    v->setGeometry(0, 0, 400, 300);
    // Has to follow setParent, which leaves a widget hidden when its parent changes.
    v->show();
    main_queue->run_due();
    pool.notify_surface_visible(id);
    return v;
  }
  // Only for ids that already have a surface: the result is dereferenced unchecked.
  TovanTerminalView* view(std::uint32_t id) { return pool.existing_surface(id)->terminal_view(); }

  // Declared before the pool, whose initializer copies this pointer; members are built in
  // declaration order.
  std::shared_ptr<ManualDeliveryQueue> main_queue = std::make_shared<ManualDeliveryQueue>();
  TerminalSurfacePool pool{TerminalEmulatorSurface::Dependencies{main_queue, testing::quiet_fallback(), std::nullopt}};
  QWidget window;
};

TEST_F(PoolTest, OneSurfacePerSession) {
  auto a = pool.surface(1, theme_catalog::quarrin_brand());
  EXPECT_EQ(pool.surface(1, theme_catalog::quarrin_brand()), a);
  EXPECT_NE(pool.surface(2, theme_catalog::quarrin_brand()), a);
  EXPECT_EQ(pool.existing_surface(3), nullptr);
}

TEST_F(PoolTest, AtMostFourRecentlyShownSurfacesKeepTheirRenderer) {
  for (std::uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(show(id)->did_configure_renderer());
  EXPECT_EQ(pool.warm_order(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // The fifth surface exceeds the bound of four, so 1 drops off the front of the list, which runs
  // from oldest to newest.
  show(5);  // the oldest hidden one gives its renderer back at once
  EXPECT_EQ(pool.warm_order(), (std::vector<std::uint32_t>{2, 3, 4, 5}));
  EXPECT_FALSE(view(1)->did_configure_renderer());
  EXPECT_EQ(view(1)->cached_glyph_count(), 0u);
  EXPECT_TRUE(view(2)->did_configure_renderer());
  show(3);  // shown again: the most recent
  EXPECT_EQ(pool.warm_order(), (std::vector<std::uint32_t>{2, 4, 5, 3}));
  show(1);  // configured again on showing
  EXPECT_TRUE(view(1)->did_configure_renderer());
  EXPECT_EQ(pool.warm_order(), (std::vector<std::uint32_t>{4, 5, 3, 1}));
  EXPECT_FALSE(view(2)->did_configure_renderer());
}

TEST_F(PoolTest, VisibleSurfacesAreNeverReleasedEvenWhenOldest) {
  std::vector<TovanTerminalView*> views;
  for (std::uint32_t id = 1; id <= 5; ++id) {
    auto s = pool.surface(id, theme_catalog::quarrin_brand());
    TovanTerminalView* v = s->terminal_view();
    v->setParent(&window);
    // Strips of 60 pixels, five of them filling the 300 pixel window, so all are visible at once.
    // show() cannot be used here because it hides the others.
    v->setGeometry(0, static_cast<int>(id - 1) * 60, 400, 60);
    v->show();
    main_queue->run_due();
    pool.notify_surface_visible(id);
    views.push_back(v);
  }
  EXPECT_EQ(pool.warm_order().size(), 5u);
  for (auto* v : views) EXPECT_TRUE(v->did_configure_renderer());
}

TEST_F(PoolTest, AHiddenViewLosesItsRendererAfter90SecondsUnlessShownAgain) {
  TovanTerminalView* v = show(1);
  v->hide();
  main_queue->advance(89s);
  main_queue->run_due();
  v->show();  // back in time: the pending release is cancelled
  // 89 s and 2 s make 91 s since the hiding, past the 90 s limit, so only a cancelled release
  // leaves the renderer in place.
  main_queue->advance(2s);
  main_queue->run_due();
  EXPECT_TRUE(v->did_configure_renderer());
  v->hide();
  main_queue->advance(90s);
  main_queue->run_due();
  EXPECT_FALSE(v->did_configure_renderer());
  int shown = 0;
  v->on_visibility_changed = [&](bool visible) { shown += visible ? 1 : 0; };
  v->show();
  // Showing a visible widget again changes nothing, so the callback must count one showing.
  v->show();
  main_queue->run_due();
  EXPECT_EQ(shown, 1);
  EXPECT_TRUE(v->did_configure_renderer());
  // The callback refers to the local counter, and TearDown changes the view's visibility after
  // that counter is gone.
  v->on_visibility_changed = nullptr;
}

TEST_F(PoolTest, RemappingOntoAnIdWithASurfaceKeepsThatOne) {
  auto moved = pool.surface(1, theme_catalog::quarrin_brand());
  auto kept = pool.surface(2, theme_catalog::quarrin_brand());
  pool.remap_session_id(1, 2);
  EXPECT_TRUE(moved->is_shut_down());
  EXPECT_FALSE(kept->is_shut_down());
  EXPECT_EQ(pool.existing_surface(2), kept);
  EXPECT_EQ(pool.existing_surface(1), nullptr);

  show(3);
  pool.remap_session_id(3, 4);  // a free id: the surface moves, keeping its place in the list
  EXPECT_EQ(pool.existing_surface(3), nullptr);
  EXPECT_NE(pool.existing_surface(4), nullptr);
  EXPECT_EQ(pool.warm_order(), std::vector<std::uint32_t>{4});
}

TEST_F(PoolTest, PruningWithNothingToKeepShutsEverySurfaceDown) {
  auto a = pool.surface(1, theme_catalog::quarrin_brand());
  auto b = pool.surface(2, theme_catalog::quarrin_brand());
  // The argument lists the ids to keep. The local pointers a and b hold the surfaces alive, so
  // their state can still be read once the pool has let go.
  pool.prune({2});
  EXPECT_TRUE(a->is_shut_down());
  EXPECT_FALSE(b->is_shut_down());
  pool.prune({});
  EXPECT_TRUE(b->is_shut_down());
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(PoolTest, HighlightRulesReachEverySurfaceAndNewOnes) {
  auto a = pool.surface(1, theme_catalog::quarrin_brand());
  HighlightRule rule;
  rule.pattern = "error";
  rule.fg = "#FF0000";
  const std::vector<HighlightRule> rules{rule};
  pool.apply_highlights_to_all(rules);
  EXPECT_EQ(a->raw_highlight_rules(), rules);
  // Surface 2 is first created here, after the rules were applied, so the pool must have
  // remembered them.
  EXPECT_EQ(pool.surface(2, theme_catalog::quarrin_brand())->raw_highlight_rules(), rules);
}

}  // namespace
}  // namespace quarrin::app
