// The tray popover's parts, offscreen.
#include <gtest/gtest.h>

#include <QWidget>

#include "tray/tray_elided.hpp"

namespace quarrin::app::tray_view {
namespace {

TEST(TrayElided, ANameThatLooksLikeMarkupIsShownAsWrittenInItsTooltip) {
  // Host names and addresses come from the store, another device's sync or a server's title.
  QWidget parent;
  const QString name = QStringLiteral("<b>ops</b><img src=\"x\">");
  Elided line(name, Qt::ElideRight, 11.5, QFont::Medium, Qt::black, &parent);
  EXPECT_EQ(line.toolTip(), QStringLiteral("<qt>&lt;b&gt;ops&lt;/b&gt;&lt;img src=&quot;x&quot;&gt;</qt>"));
  EXPECT_EQ(line.accessibleName(), name);
}

}  // namespace
}  // namespace quarrin::app::tray_view
