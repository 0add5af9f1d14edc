// Nerd Font glyphs: classification, discovery of the generated test font among the installed ones,
// the provider's policies, fonts and generations, and the glyphs drawn from it in a cell.
#include <gtest/gtest.h>

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFontDatabase>
#include <QSignalSpy>
#include <QTemporaryDir>

#include "quarrin/app/widgets/installed_fonts.hpp"
#include "quarrin/app/widgets/nerd_font.hpp"
#include "quarrin/app/widgets/tovan_terminal_view.hpp"
#include "support.hpp"

namespace quarrin::app {
namespace {

using testing::count_color;
using testing::feed;
using testing::settle;

// Compared with the family names Qt reports, so it has to equal the name stored inside the font
// file, not the file's own name.
const QString kTestFamily = QStringLiteral("Quarrin Test Nerd Font Mono");

// The generated font, registered for this process once.
bool register_test_font() {
  // The static local runs the registration on the first call and later calls return its result.
  // addApplicationFont gives -1 on failure and ids from 0 upwards, hence the >= 0. The font stays
  // registered after the calling test, so tests that run later see it too.
  static const bool ok = QFontDatabase::addApplicationFont(QStringLiteral(QUARRIN_TEST_NERD_FONT)) >= 0;
  return ok;
}

TEST(NerdFontCodepoints, SeparatorsIconsAndEverythingElse) {
  using K = NerdFontGlyphKind;
  // The rows sit on the edges of the ranges: U+E0C9 and U+E0CB are gaps on either side of a
  // separator, while U+E0D3 and U+E0D5 are icons next to one. U+F0001 lies above 16 bits, so a
  // code point cut to a QChar would fail here.
  const std::vector<std::pair<char32_t, std::optional<K>>> cases{
      {0xE0B0, K::PowerlineSeparator},
      {0xE0C8, K::PowerlineSeparator},
      {0xE0C9, std::nullopt},
      {0xE0CA, K::PowerlineSeparator},
      {0xE0CB, std::nullopt},
      {0xE0D3, K::Icon},
      {0xE0D4, K::PowerlineSeparator},
      {0xE0D5, K::Icon},
      {0xE0D7, K::PowerlineSeparator},
      {0xF015, K::Icon},
      {0x23FB, K::Icon},
      {0xF0001, K::Icon},
      {0xF1AF1, std::nullopt},
      {U'A', std::nullopt},
      {0xE5F9, std::nullopt},
  };
  // The cast is for the failure message: C++20 deletes stream output of char32_t to a narrow
  // stream.
  for (const auto& [cp, kind] : cases)
    EXPECT_EQ(nerd_font_glyph_kind(cp), kind) << std::hex << static_cast<std::uint32_t>(cp);
}

TEST(NerdFontDiscovery, NamesRankAsNerdFonts) {
  // A higher number is preferred and 0 means no Nerd Font. The second row shows that case and
  // outer spaces do not count. The suffix shifts the rank within a family: Hack scores 310 plain
  // but 260 as Propo, and the symbols font gains 20 as Mono.
  const std::vector<std::pair<const char*, int>> cases{{"Symbols Nerd Font Mono", 520},
                                                       {" symbols nerd font ", 500},
                                                       {"JetBrainsMono Nerd Font Mono", 340},
                                                       {"MesloLGS NF", 330},
                                                       {"Hack Nerd Font", 310},
                                                       {"Hack Nerd Font Propo", 260},
                                                       {"FiraCode NFM", 320},
                                                       {"Iosevka NF", 300},
                                                       {"Source Code Pro for Powerline", 160},
                                                       {"DejaVu Sans Mono", 0},
                                                       {"", 0}};
  for (const auto& [name, priority] : cases)
    EXPECT_EQ(nerd_font::name_priority(QString::fromUtf8(name)), priority) << name;
  EXPECT_TRUE(nerd_font::is_system_monospace_name(QStringLiteral(" SF Mono ")));
  EXPECT_FALSE(nerd_font::is_system_monospace_name(QStringLiteral("JetBrains Mono")));
  // An unknown family has to give no font at all; a plain QFont would quietly stand for some
  // substitute.
  EXPECT_FALSE(nerd_font::resolve_primary_font(QStringLiteral("No Such Family Anywhere"), 13));
  ASSERT_TRUE(nerd_font::resolve_primary_font(QStringLiteral("dejavu sans mono"), 15));
  EXPECT_EQ(nerd_font::resolve_primary_font(QStringLiteral("dejavu sans mono"), 15)->pixelSize(), 15);
}

TEST(NerdFontDiscovery, BundledFontsRegisterOncePerFolderByTheirNames) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString folder = dir.filePath(QStringLiteral("share/quarrin/fonts"));
  ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/Fonts")));
  const QString font = QStringLiteral(QUARRIN_TEST_NERD_FONT);
  // Named as Nerd Fonts (at the top and in "Fonts"), and two that are not registered: another
  // font's name and a file that is no font.
  for (const QString& name : {QStringLiteral("/QuarrinTest-NerdFont.ttf"), QStringLiteral("/Fonts/Symbols-Test.TTF"),
                              QStringLiteral("/Plain-Mono.ttf")})
    ASSERT_TRUE(QFile::copy(font, folder + name)) << name.toStdString();
  // The name contains "nerd", so a check for that word alone would let this file through.
  QFile notes(folder + QStringLiteral("/nerd-notes.txt"));
  ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
  notes.write("not a font");
  notes.close();

  // The three copies hold the same bytes, so only the file name can set Plain-Mono apart: three
  // fonts and a text file give 2.
  EXPECT_EQ(nerd_font::register_bundled_fonts_if_present(folder), 2);
  EXPECT_TRUE(QFontDatabase::families().contains(kTestFamily));
  // The path leads back to the same folder through "Fonts", so 0 shows that a different spelling
  // does not make it a new folder.
  EXPECT_EQ(nerd_font::register_bundled_fonts_if_present(folder + QStringLiteral("/./Fonts/..")), 0) << "once";
  // The program's own folder is <prefix>/share/quarrin/fonts beside its bin folder.
  EXPECT_TRUE(nerd_font::bundled_fonts_folder().endsWith(QStringLiteral("/share/quarrin/fonts")))
      << nerd_font::bundled_fonts_folder().toStdString();
}

TEST(InstalledFonts, MonospacedFamiliesAreTextFontsBySpacing) {
  // From scripts/packages.txt: two monospaced text fonts, a proportional one, a colour emoji font
  // that fontconfig calls monospaced.
  const auto all = installed_fonts::families(false);
  const auto mono = installed_fonts::families(true);
  auto has = [](const std::vector<std::string>& v, const char* f) {
    return std::find(v.begin(), v.end(), f) != v.end();
  };
  // Without this the two negative checks below would also pass on a machine where the fonts are
  // simply not installed.
  ASSERT_TRUE(has(all, "Noto Color Emoji") && has(all, "DejaVu Sans"));
  EXPECT_TRUE(has(mono, "DejaVu Sans Mono") && has(mono, "JetBrains Mono"));
  EXPECT_FALSE(has(mono, "DejaVu Sans"));
  EXPECT_FALSE(has(mono, "Noto Color Emoji"));
}

TEST(NerdFontDiscovery, ThePrimaryFontIsAPostScriptNamesFaceOrAFamilysRegularFace) {
  ASSERT_TRUE(register_test_font());
  nerd_font::invalidate_fallback_cache();  // earlier answers were given without the test font
  // An empty family means that the name must not resolve. The bold and italic defaults make each
  // remaining row demand an upright face of normal weight unless it says otherwise.
  struct Case {
    const char* name;
    std::optional<QString> family;
    bool bold = false;
    bool italic = false;
  };
  const Case cases[] = {
      {"QuarrinTestNerdFontMono-Regular", kTestFamily},  // a font this process added
      {"  Quarrin Test Nerd Font Mono\n", kTestFamily},
      {"DejaVuSansMono-BoldOblique", QStringLiteral("DejaVu Sans Mono"), true, true},
      {"DejaVuSansMono", QStringLiteral("DejaVu Sans Mono")},
      {"dejavu sans mono", QStringLiteral("DejaVu Sans Mono")},  // the family's regular face
      {"dejavusansmono-bold", std::nullopt},                     // PostScript names match exactly
      {"DejaVuSansMono-Nothing", std::nullopt},
  };
  for (int round = 0; round < 2; ++round) {  // the second round from the cache
    for (const auto& c : cases) {
      const auto font = nerd_font::resolve_primary_font(QString::fromUtf8(c.name), 17);
      ASSERT_EQ(font.has_value(), c.family.has_value()) << c.name;
      // Rows that expect nothing end here. For the others the assertion above has shown that the
      // family is set, so it can be dereferenced below.
      if (!font) continue;
      // QFontInfo describes the face Qt really matched, whereas QFont repeats the request; a
      // silent substitution would show up only here.
      const QFontInfo info(*font);
      EXPECT_EQ(info.family(), *c.family) << c.name;
      EXPECT_EQ(info.bold(), c.bold) << c.name;
      EXPECT_EQ(info.italic(), c.italic) << c.name;
      EXPECT_EQ(font->pixelSize(), 17) << c.name;
    }
  }
}

TEST(NerdFontProvider, FindsTheInstalledNerdFontAndPlacesOnlyWhatItCovers) {
  ASSERT_TRUE(register_test_font());
  // Created without a candidate, so the provider has no font to offer until refresh finds one.
  auto provider = NerdFontGlyphFallbackProvider::create(std::nullopt, false, false);
  EXPECT_EQ(provider->generation(), 1u);
  EXPECT_FALSE(provider->placement_policy(0xE0B0));  // nothing known yet
  EXPECT_FALSE(provider->fallback_font(13));
  // Connected before the refresh, or a change reported early would be missed.
  QSignalSpy changed(provider->notifier(), &GlyphFallbackNotifier::changed);

  provider->refresh(true);
  provider->wait_for_discovery();
  ASSERT_TRUE(provider->candidate());
  EXPECT_EQ(provider->candidate()->family_name, kTestFamily);
  EXPECT_EQ(provider->candidate()->sentinel_hit_count, 2);
  EXPECT_EQ(provider->generation(), 2u);
  // The generation is already 2 once discovery has been waited for, but the signal may still be on
  // its way, so the event loop runs until it arrives.
  ASSERT_TRUE(testing::wait_until([&] { return changed.count() == 1; }));

  EXPECT_EQ(provider->placement_policy(0xE0B0), GlyphPlacement::Stretch);
  EXPECT_EQ(provider->placement_policy(0xF015), GlyphPlacement::Icon);
  EXPECT_FALSE(provider->placement_policy(0xF179));  // an icon the font lacks
  EXPECT_FALSE(provider->placement_policy(U'A'));
  ASSERT_TRUE(provider->fallback_font(13.004));
  EXPECT_EQ(provider->fallback_font(13.004)->family(), kTestFamily);
  // A size below one pixel still gives a usable font, since Qt accepts only pixel sizes above 0.
  EXPECT_EQ(provider->fallback_font(0.5)->pixelSize(), 1);

  provider->refresh(true);  // the same font again: no change
  provider->wait_for_discovery();
  EXPECT_EQ(provider->generation(), 2u);
  // Gives a wrongly posted second signal the chance to arrive before the count is checked.
  QApplication::processEvents();
  EXPECT_EQ(changed.count(), 1);
}

// The cells of U+E0B0 and U+F015 drawn from the test font: the separator stretched over its whole
// cell, the icon fitted into it with room above and below; without the fallback, neither.
TEST(NerdFontProvider, PrivateUseGlyphsAreDrawnFromTheFallbackFont) {
  ASSERT_TRUE(register_test_font());
  // Only the test family is named, so the glyph shapes checked below do not depend on which other
  // Nerd Fonts the machine has.
  auto found = nerd_font::discover_best_fallback_font(QStringList{kTestFamily}, true);
  ASSERT_TRUE(found);
  TerminalView view(nerd_font::system_monospace_font(16));
  constexpr QRgb kBackground = 0xFF000000, kInk = 0xFFFFFFFF;
  view.set_native_background_color(QColor::fromRgb(kBackground));
  view.set_native_foreground_color(QColor::fromRgb(kInk));
  view.resize(300, 100);
  settle(view);
  feed(view, " \xee\x82\xb0 \xef\x80\x95");  // U+E0B0 in cell 1, U+F015 in cell 3
  view.set_caret_tracks_focus(false);

  // Adds up four single-pixel counts, so the result runs from 0 to 4. QRect's right and bottom are
  // the last column and row inside it, which keeps each 1x1 probe within the cell.
  const auto corners_inked = [&](const QImage& img, QRect cell) {
    return count_color(img, QRect(cell.topLeft(), QSize(1, 1)), kInk) +
           count_color(img, QRect(cell.topRight(), QSize(1, 1)), kInk) +
           count_color(img, QRect(cell.bottomLeft(), QSize(1, 1)), kInk) +
           count_color(img, QRect(cell.bottomRight(), QSize(1, 1)), kInk);
  };
  view.set_glyph_fallback_provider(NerdFontGlyphFallbackProvider::create(found, false, false));
  QImage img = view.grab().toImage();
  // One pixel is taken off each side, so blended edge pixels do not spoil the exact colour counts.
  const QRect separator = view.cell_rect(0, 1).adjusted(1, 1, -1, -1);
  EXPECT_EQ(corners_inked(img, separator), 4);
  EXPECT_EQ(count_color(img, separator, kInk), separator.width() * separator.height());
  const QRect icon = view.cell_rect(0, 3);
  // The alpha byte is forced to opaque because kInk carries it and the comparison covers all 32
  // bits; count_color masks it out instead.
  EXPECT_EQ(img.pixel(icon.center()) | 0xFF000000, kInk);
  EXPECT_EQ(count_color(img, QRect(icon.left(), icon.top(), icon.width(), 2), kInk), 0);
  // bottom() is itself the last row, so starting one above it covers the last two: in a cell with
  // rows 0 to 19, rows 18 and 19.
  EXPECT_EQ(count_color(img, QRect(icon.left(), icon.bottom() - 1, icon.width(), 2), kInk), 0);

  view.set_glyph_fallback_provider(NerdFontGlyphFallbackProvider::create(std::nullopt, false, false));
  img = view.grab().toImage();
  // Under half instead of exactly 0, which leaves room for whatever mark is drawn in place of a
  // missing glyph.
  EXPECT_LT(count_color(img, separator, kInk), separator.width() * separator.height() / 2);
}

}  // namespace
}  // namespace quarrin::app
