// The brand drawn, offscreen: badges and dots by pixel samples, the tray icon's holes at both
// sizes, the logo mark, and the capped-height layout.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/widgets/brand_art.hpp"
#include "quarrin/app/widgets/capped_height.hpp"
#include "quarrin/app/widgets/middle_elided_label.hpp"

namespace quarrin::app {
namespace {

// The widget alone on a transparent image: what it paints, without any window background.
QImage render(QWidget& w) {
  w.resize(w.sizeHint());
  QImage image(w.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  w.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

bool near(const QColor& a, const QColor& b, int tolerance = 8) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

bool has_pixel(const QImage& image, const std::function<bool(const QColor&)>& test) {
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (test(image.pixelColor(x, y))) return true;
  return false;
}

TEST(BrandArt, ColourTextsAndTheFallback) {
  EXPECT_EQ(colour_from_hex("#26B8AB"), QColor(0x26, 0xB8, 0xAB));
  EXPECT_EQ(colour_from_hex("#ff000080").alpha(), 128);
  const QColor fallback = colour_from_hex("teal");
  EXPECT_EQ(fallback.alpha(), 255);
  EXPECT_NEAR(fallback.redF(), 0.055, 0.002);
  EXPECT_NEAR(fallback.greenF(), 0.176, 0.002);
  EXPECT_NEAR(fallback.blueF(), 0.231, 0.002);
  EXPECT_EQ(to_qcolor(ToneColour{palette::kSeaGlassTeal, 0.16}).alpha(), 41);
}

TEST(Badges, ProductionIsSolidCrimsonWithWhiteTextOthersATint) {
  EnvBadge prod(HostEnv::Prod);
  const QImage p = render(prod);
  const QColor ground = p.pixelColor(3, p.height() / 2);
  EXPECT_TRUE(near(ground, to_qcolor(palette::kProdCrimson))) << ground.name().toStdString();
  EXPECT_EQ(ground.alpha(), 255);
  EXPECT_TRUE(has_pixel(p, [](const QColor& c) { return c.red() > 240 && c.green() > 240 && c.blue() > 240; }));
  EXPECT_EQ(prod.accessibleName(), "PROD");

  EnvBadge dev(HostEnv::Dev, true);
  const QImage d = render(dev);
  const QColor tint = d.pixelColor(3, d.height() / 2);
  EXPECT_NEAR(tint.alpha(), 41, 12);  // 16 %
  EXPECT_TRUE(near(tint, to_qcolor(palette::kSeaGlassTeal), 12));
  EXPECT_FALSE(has_pixel(d, [](const QColor& c) { return c.alpha() > 200 && c.red() > 200; }));  // no white text
  EXPECT_LT(dev.sizeHint().width(), EnvBadge(HostEnv::Dev, false).sizeHint().width());
}

TEST(Badges, DecisionBadgeFollowsTheLanguageOnItsOwnAndNeverCutsItsText) {
  LanguageStore language;
  DecisionBadge badge(PolicyDecision::HardDenied, language);
  EXPECT_EQ(badge.accessibleName(), "Hard Denied");
  const int english_width = badge.sizeHint().width();
  language.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(badge.accessibleName(), QStringLiteral("强制拒绝"));
  EXPECT_NE(badge.sizeHint().width(), english_width);
  // The width is the text's: a longer label makes a wider badge.
  EXPECT_GT(RiskBadge(RiskLevel::L3).sizeHint().width(), 12);
  EXPECT_GT(BrisleProtocolBadge().sizeHint().width(), BrisleP2pRouteBadge().sizeHint().width() - 8);
  const QImage l3 = render(*new RiskBadge(RiskLevel::L3, &badge));
  EXPECT_TRUE(near(l3.pixelColor(3, l3.height() / 2), to_qcolor(palette::kProdCrimson)));
}

TEST(Badges, SessionDotFrameHaloAndRing) {
  SessionStateDot connected(SessionState::Connected);
  EXPECT_EQ(connected.size(), QSize(11, 11));
  const QImage c = render(connected);
  EXPECT_TRUE(near(c.pixelColor(5, 5), to_qcolor(palette::kSeaGlassTeal)));
  EXPECT_GT(c.pixelColor(1, 5).alpha(), 0);  // the halo reaches past the dot

  SessionStateDot gone(SessionState::Disconnected);
  const QImage g = render(gone);
  EXPECT_TRUE(near(g.pixelColor(5, 5), to_qcolor(palette::kDisconnectedSlate)));
  EXPECT_EQ(g.pixelColor(1, 5).alpha(), 0);  // no halo

  SessionStateDot connecting(SessionState::Connecting, 5);
  EXPECT_EQ(connecting.size(), QSize(9, 9));
  const QImage r = render(connecting);
  EXPECT_TRUE(near(r.pixelColor(4, 4), to_qcolor(palette::kWarnAmber)));
  EXPECT_GT(r.pixelColor(0, 4).alpha(), 0);  // the ring at the frame's edge
}

TEST(TrayIcon, TheChevronBarAndDotAreHolesAtBothSizes) {
  struct Point {
    const char* what;
    double x, y;  // on the icon's 32-unit grid
    bool hole;
  };
  const Point points[] = {
      {"chevron", 11.7, 12.4, true}, {"bar", 20.25, 20.5, true},     {"dot", 23, 9.5, true},
      {"tile top", 16, 5, false},    {"tile corner", 26, 26, false}, {"tile left", 4.5, 16, false},
  };
  for (TrayTone tone : {TrayTone::Light, TrayTone::Dark}) {
    for (int pixels : {18, 36}) {
      const QImage image = tray_icon_image(pixels, tone);
      ASSERT_EQ(image.size(), QSize(pixels, pixels));
      EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);  // outside the tile
      for (const auto& pt : points) {
        const QColor c = image.pixelColor(static_cast<int>(pt.x * pixels / 32), static_cast<int>(pt.y * pixels / 32));
        if (pt.hole) {
          EXPECT_LT(c.alpha(), 64) << pt.what << " at " << pixels;
        } else {
          EXPECT_GT(c.alpha(), 240) << pt.what << " at " << pixels;
          EXPECT_TRUE(near(c, to_qcolor(tone == TrayTone::Light ? palette::kFrostText : palette::kDeepNavy)))
              << pt.what;
        }
      }
    }
  }
  const QIcon icon = tray_icon(TrayTone::Light, 3);
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{QSize(18, 18), QSize(36, 36)}));
  // The count sits on the icon in crimson.
  const QImage counted = icon.pixmap(QSize(36, 36)).toImage();
  EXPECT_TRUE(near(counted.pixelColor(30, 24), to_qcolor(palette::kProdCrimson), 12));
}

TEST(LogoMark, PaintsTheTreesArtworkAtItsSize) {
  LogoMark logo(36);
  EXPECT_EQ(logo.size(), QSize(36, 36));
  const QImage image = render(logo);
  EXPECT_GT(image.pixelColor(18, 4).alpha(), 200);  // the tile
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);     // its rounded corner
}

class FixedHint : public QWidget {
 public:
  explicit FixedHint(int height) : height_(height) {}
  QSize sizeHint() const override { return {200, height_}; }

 private:
  int height_;
};

TEST(CappedHeightLayout, ContentKeepsItsHeightUpToTheCap) {
  struct Case {
    double cap;
    int wanted, want;
  };
  for (const Case c : {Case{300, 120, 120}, Case{300, 800, 300}, Case{-5, 800, 0}}) {
    QWidget box;
    auto* layout = new CappedHeightLayout(c.cap, &box);
    layout->addWidget(new FixedHint(c.wanted));
    layout->addWidget(new FixedHint(5000));  // a second child is neither measured nor placed
    EXPECT_EQ(layout->sizeHint().height(), c.want) << c.cap << " " << c.wanted;
    EXPECT_EQ(layout->heightForWidth(320), c.want);
  }

  // A scroll area grows with its content until the cap, then scrolls.
  QWidget box;
  auto* layout = new CappedHeightLayout(560, &box);
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  auto* first = new FixedHint(100);
  column->addWidget(first);
  area->setWidget(content);
  layout->addWidget(area);
  EXPECT_EQ(layout->heightForWidth(320), 100);
  for (int i = 0; i < 8; ++i) column->addWidget(new FixedHint(100));
  column->activate();
  EXPECT_EQ(layout->heightForWidth(320), 560);
  box.resize(320, layout->heightForWidth(320));
  box.show();
  layout->activate();
  EXPECT_EQ(area->geometry(), QRect(0, 0, 320, 560));
}

// A name cut in the middle keeps whole grapheme clusters at both ends, also where one takes more
// than one UTF-16 unit (an emoji's surrogate pair, a letter and its combining accent): at its least
// width as in between; given room, the whole name.
TEST(MiddleElidedLabel, CutsOnlyBetweenGraphemeClusters) {
  for (const QString& name : {QString::fromUtf8("\xF0\x9F\x9A\x80smoke-staging\xF0\x9F\x9A\x80"),
                              QString::fromUtf8("e\xCC\x81"
                                                "dge-host-cafe\xCC\x81")}) {
    SCOPED_TRACE(name.toStdString());
    MiddleElidedLabel label(nullptr);
    label.set_full_text(name);
    EXPECT_EQ(label.accessibleName(), name);
    label.show();  // a shown widget is told of each size at once
    label.resize(label.minimumSizeHint());
    const QString least = label.text();
    const qsizetype dot = least.indexOf(QChar(0x2026));
    ASSERT_GT(dot, 0) << least.toStdString();
    EXPECT_TRUE(name.startsWith(least.left(dot)) && name.endsWith(least.mid(dot + 1)));
    EXPECT_EQ(least.left(dot).size(), 2);  // the whole first cluster, both of its units
    EXPECT_EQ(least.mid(dot + 1).size(), 2);
    // The least width is that of what it then shows: nothing of it is clipped.
    EXPECT_LE(QFontMetricsF(label.font()).horizontalAdvance(least), label.contentsRect().width());
    label.resize(label.sizeHint());
    EXPECT_EQ(label.text(), name);
  }
}

}  // namespace
}  // namespace quarrin::app
