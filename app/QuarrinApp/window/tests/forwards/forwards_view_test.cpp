// The port-forward drawer's view offscreen over a scripted store: a few hundred rules become one
// card each, a status event restyles its own card in place, the search narrows the shown cards
// and keeps the others for later, and Esc follows the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/application/menu_commands.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/application/drawer_host.hpp"
#include "view_fixture.hpp"
#include "store_support.hpp"

namespace quarrin::app {
namespace {

class ForwardDrawerView : public testing::ViewContextTest {
 protected:
  ForwardDrawerView() : ViewContextTest("drawer-test") {}

  void SetUp() override {
    window.resize(1200, 800);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // The cards, looked up once they exist (a walk of every widget is slow under the sanitizers).
  std::vector<QFrame*> cards;
  std::vector<QFrame*> shown_cards(QWidget& root) {
    if (cards.size() < 300) {
      const auto found = root.findChildren<QFrame*>(QStringLiteral("forwardCard"));
      cards.assign(found.begin(), found.end());
    }
    std::vector<QFrame*> out;
    for (QFrame* f : cards)
      if (f->isVisible()) out.push_back(f);
    // In the order the list lays them out.
    std::sort(out.begin(), out.end(), [](QFrame* a, QFrame* b) { return a->y() < b->y(); });
    return out;
  }
  static bool shows_label(QWidget* root, const QString& text) {
    for (QLabel* l : root->findChildren<QLabel*>())
      if (l->isVisible() && l->text() == text) return true;
    return false;
  }
};

TEST_F(ForwardDrawerView, ManyRulesOneCardEachRestyledInPlace) {
  HostItem h;
  h.id = "h1";
  h.name = "box";
  store->hosts.set({h});
  std::vector<PortForwardItem> rules;
  for (int i = 0; i < 300; ++i) {
    PortForwardItem r;
    r.id = "r" + std::to_string(i);
    r.host_id = "h1";
    r.name = "rule-" + std::to_string(i);
    r.bind_addr = "127.0.0.1";
    r.bind_port = static_cast<std::uint16_t>(20000 + i);
    r.target_host = "127.0.0.1";
    r.target_port = 80;
    rules.push_back(r);
  }
  store->port_forwards.set(rules);
  DrawerHost host(DrawerHost::Kind::PortForwards, context, &window);
  host.setGeometry(800, 0, 386, 800);
  QElapsedTimer opening;
  opening.start();
  ui.set_port_forward_drawer_presented(true, std::nullopt);
  ASSERT_TRUE(testing::pump_until(app, [&] {
    QApplication::processEvents();
    return host.findChild<QFrame*>(QStringLiteral("forwardCard")) && shown_cards(host).size() == 300;
  }));
  std::printf("300 rules shown in %lld ms\n", static_cast<long long>(opening.elapsed()));

  // A status event of one rule: its card (the same widget) shows the traffic and moves first.
  QFrame* card = nullptr;
  for (QFrame* f : shown_cards(host))
    if (f->accessibleName() == QStringLiteral("rule-150")) card = f;
  ASSERT_NE(card, nullptr);
  PortForwardRuntimeStatus s;
  s.id = "r150";
  s.host_id = "h1";
  s.state = PortForwardState::Active;
  s.active_connections = 1;
  store->port_forward_status_store.upsert(s);
  ASSERT_TRUE(testing::pump_until(app, [&] {
    QApplication::processEvents();
    return shows_label(card, QStringLiteral("1 conn"));
  }));
  ASSERT_TRUE(testing::pump_until(app, [&] {
    QApplication::processEvents();
    return shown_cards(host).front() == card;
  }));
  EXPECT_EQ(host.findChildren<QFrame*>(QStringLiteral("forwardCard")).size(), 300);

  // The search narrows the shown cards; the others wait hidden.
  auto* search = host.findChild<QLineEdit*>();
  ASSERT_NE(search, nullptr);
  search->setFocus();
  QTest::keyClicks(search, QStringLiteral("rule-29"));
  ASSERT_TRUE(testing::pump_until(app, [&] {
    QApplication::processEvents();
    return shown_cards(host).size() == 11;  // rule-29, rule-290..299
  }));

  // Esc in the search field stays there; elsewhere it closes the drawer.
  search->setFocus();
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_TRUE(*ui.is_port_forward_drawer_presented);
  search->clearFocus();
  QTest::keyClick(&window, Qt::Key_Escape);
  EXPECT_FALSE(*ui.is_port_forward_drawer_presented);
}

}  // namespace
}  // namespace quarrin::app
