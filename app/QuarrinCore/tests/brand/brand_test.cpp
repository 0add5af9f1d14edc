// The brand as data: the colour-text grammar, the palette's rules and badge looks, the display
// formatters, the built-in theme catalogue and the peer-desktop text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <set>

#include "quarrin/app/brand/brisle_ui.hpp"
#include "quarrin/app/brand/colour.hpp"
#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/brand/palette.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/base/json.hpp"

namespace quarrin::app {
namespace {

// ---- colour texts ----------------------------------------------------------------------------------

TEST(HexColour, GrammarAcceptsThreeSixOrEightDigitsAndOnlyFourBlanksAround) {
  // An empty want means that the text must be refused.
  struct Case {
    std::string_view text;
    std::optional<RgbaComponents> want;
  };
  // Three digits are each doubled, so "abc" is aa, bb, cc or 170, 187, 204. Alpha is 255 unless a
  // fourth pair gives it, as in 80, which is 128. The blanks trimmed are space, tab, carriage
  // return and line feed; a vertical tab is not among them.
  const Case cases[] = {
      {"#0E2D3B", RgbaComponents{14, 45, 59, 255}},
      {"abc", RgbaComponents{170, 187, 204, 255}},
      {" #ff000080\n", RgbaComponents{255, 0, 0, 128}},
      {"\t\r#FfFfFf \n", RgbaComponents{255, 255, 255, 255}},
      {"#00000000", RgbaComponents{0, 0, 0, 0}},
      {"#abcd", std::nullopt},       // four digits
      {"#12345", std::nullopt},      // five
      {"#1234567", std::nullopt},    // seven
      {"#123456789", std::nullopt},  // nine
      {"##abc", std::nullopt},
      {"0xabc", std::nullopt},
      {"# abc", std::nullopt},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"#ab c", std::nullopt},
      {"#gggggg", std::nullopt},
      {"teal", std::nullopt},
      {"\u3000#abc", std::nullopt},  // a full-width space is not trimmed
      {"#abc\u00A0", std::nullopt},  // nor a non-breaking one
      {"\v#abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RgbaComponents::from_hex(c.text), c.want) << '"' << c.text << '"';
}

TEST(HexColour, FallbackIsTheOpaqueNavyGround) {
  // A bad text draws as this (not transparent, not black); it rounds to the deep navy ground.
  EXPECT_NEAR(kFallbackRed * 255, palette::kDeepNavyDark.r, 0.5);
  // The fallback is stored as fractions of one. A tolerance of 0.5 after scaling by 255 accepts
  // any fraction that rounds to the palette's whole number.
  EXPECT_NEAR(kFallbackGreen * 255, palette::kDeepNavyDark.g, 0.5);
  EXPECT_NEAR(kFallbackBlue * 255, palette::kDeepNavyDark.b, 0.5);
}

// ---- palette ---------------------------------------------------------------------------------------

TEST(Palette, HexMembersAndColoursAreOneValue) {
  // Each of these colours exists twice, as text and as components. Parsing the text must give the
  // components, so changing one without the other fails here.
  const std::pair<std::string_view, RgbaComponents> pairs[] = {
      {palette::kDeepNavyHex, palette::kDeepNavy},
      {palette::kDeepNavyDarkHex, palette::kDeepNavyDark},
      {palette::kSeaGlassTealHex, palette::kSeaGlassTeal},
      {palette::kLuminousCursorHex, palette::kLuminousCursor},
      {palette::kPorcelainWhiteHex, palette::kPorcelainWhite},
      {palette::kPorcelainSurfaceHex, palette::kPorcelainSurface},
      {palette::kWarnAmberHex, palette::kWarnAmber},
      {palette::kProdCrimsonHex, palette::kProdCrimson},
      {palette::kLocalSlateHex, palette::kLocalSlate},
  };
  for (const auto& [hex, colour] : pairs) EXPECT_EQ(RgbaComponents::from_hex(hex), colour) << hex;
}

TEST(Palette, RulesColourAndLabelEveryCase) {
  using namespace palette;
  EXPECT_EQ(env_colour(HostEnv::Local), kLocalSlate);
  EXPECT_EQ(env_colour(HostEnv::Dev), kSeaGlassTeal);
  EXPECT_EQ(env_colour(HostEnv::Stg), kWarnAmber);
  EXPECT_EQ(env_colour(HostEnv::Prod), kProdCrimson);
  EXPECT_EQ(env_label(HostEnv::Local), "LOCAL");
  EXPECT_EQ(env_label(HostEnv::Stg), "STG");
  EXPECT_EQ(risk_colour(RiskLevel::L2), kWarnAmber);
  EXPECT_EQ(risk_label(RiskLevel::L3), "L3");
  // from_hex returns an optional; dereferencing it relies on the literal being a valid colour
  // text.
  EXPECT_EQ(decision_colour(PolicyDecision::UserApproved), *RgbaComponents::from_hex("#10B981"));
  EXPECT_EQ(decision_colour(PolicyDecision::Timeout), *RgbaComponents::from_hex("#94A3B8"));
  EXPECT_EQ(decision_colour(PolicyDecision::UserDenied), kWarnAmber);
  EXPECT_EQ(session_state_colour(SessionState::Reconnecting), kWarnAmber);
  EXPECT_EQ(session_state_colour(SessionState::Disconnected), *RgbaComponents::from_hex("#64748B"));

  // A new store is expected to give English labels. The text is looked up at each call, so setting
  // the language changes the next label without anything being rebuilt.
  LanguageStore language;
  EXPECT_EQ(decision_label(PolicyDecision::HardDenied, language), "Hard Denied");
  language.language.set(UiLanguage::SimplifiedChinese);
  EXPECT_EQ(decision_label(PolicyDecision::HardDenied, language), "强制拒绝");
  EXPECT_EQ(decision_badge_look(PolicyDecision::HardDenied, language).text, "强制拒绝");
}

TEST(Palette, ProductionAloneIsSolidWithTheShield) {
  const auto prod = palette::env_badge_look(HostEnv::Prod, false);
  EXPECT_EQ(prod.symbol, "shield-filled");
  EXPECT_EQ(prod.foreground, palette::kWhite);
  // A fill is a colour with an opacity. Production is opaque with white text, while the other
  // environments use a 0.16 tint of the same colour that their text has.
  EXPECT_EQ(prod.fill, (ToneColour{palette::kProdCrimson, 1.0}));
  for (HostEnv env : {HostEnv::Local, HostEnv::Dev, HostEnv::Stg}) {
    const auto look = palette::env_badge_look(env, true);
    EXPECT_TRUE(look.symbol.empty());
    EXPECT_EQ(look.foreground, palette::env_colour(env));
    EXPECT_EQ(look.fill, (ToneColour{palette::env_colour(env), 0.16}));
    EXPECT_EQ(look.padding_x, 5);
  }
  // The highest risk checked here follows the production look with white text, whereas L1 keeps
  // the pale tint.
  EXPECT_EQ(palette::risk_badge_look(RiskLevel::L3).foreground, palette::kWhite);
  EXPECT_EQ(palette::risk_badge_look(RiskLevel::L1).fill.opacity, 0.16);
  // Defaults differ: the route badge is compact unless asked, the protocol badge regular.
  EXPECT_EQ(palette::brisle_p2p_route_badge_look().padding_x, 4.5);
  EXPECT_EQ(palette::brisle_protocol_badge_look().padding_x, 5.5);
}

TEST(Palette, SessionDotOccupiesSizePlusFourAndNeverDrawsATinyInnerDot) {
  using K = palette::SessionDotLook::Kind;
  // No size is given here, and a frame of 11 corresponds to a default size of 7 plus 4.
  const auto connected = palette::session_dot_look(SessionState::Connected);
  EXPECT_EQ(connected.frame, 11);
  EXPECT_EQ(connected.kind, K::HaloAndDot);
  EXPECT_EQ(connected.halo, (ToneColour{palette::kLuminousCursor, 0.22}));
  const auto connecting = palette::session_dot_look(SessionState::Connecting, 5);
  EXPECT_EQ(connecting.kind, K::RingAndDot);
  EXPECT_EQ(connecting.frame, 9);
  EXPECT_EQ(connecting.dot_diameter, 4);  // 5 - 1.5 would be 3.5
  // The inner dot is the size less 1.5, with 4 as its lower bound: 9 gives 7.5, which is above the
  // bound and stays as it is.
  EXPECT_EQ(palette::session_dot_look(SessionState::Reconnecting, 9).dot_diameter, 7.5);
  EXPECT_EQ(palette::session_dot_look(SessionState::Disconnected).kind, K::Filled);
  EXPECT_EQ(palette::session_dot_look(SessionState::Error).halo.colour, palette::kProdCrimson);
}

// ---- formatters ------------------------------------------------------------------------------------

TEST(Formatters, BytesInDecimalUnits) {
  // Counts are formatted up to the largest signed 64-bit value. Larger unsigned ones are held to
  // it, which the last check of this test confirms.
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Units step by 1000. In these cases a value below ten keeps one decimal unless it is zero, so
  // 1500 gives 1.5 but 1020 gives 1, and 15'300 is cut to 15. 999'999 would round to 1000 kB and
  // therefore moves up to 1 MB.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 bytes"},    {1, "1 byte"},         {999, "999 bytes"},        {1000, "1 kB"},
      {1500, "1.5 kB"},  {1020, "1 kB"},        {15'300, "15 kB"},         {999'499, "999 kB"},
      {999'999, "1 MB"}, {1'500'000, "1.5 MB"}, {4'200'000'000, "4.2 GB"}, {kMaxSigned, "9.2 EB"},
  };
  for (const auto& [count, want] : cases) EXPECT_EQ(formatters::bytes(count), want) << count;
  EXPECT_EQ(formatters::bytes(std::numeric_limits<std::uint64_t>::max()), formatters::bytes(kMaxSigned));
}

// Sets the time zone for the length of a scope and then restores it. TZ belongs to the whole
// process, so no other thread should be reading the environment or local time meanwhile.
class FixedTimeZone {
 public:
  explicit FixedTimeZone(const char* tz) {
    // The text is copied before setenv is called, because changing the variable may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read the new TZ now; localtime_r, for one, is not required to do so by
    // itself.
    tzset();
  }
  ~FixedTimeZone() {
    // A variable that was unset is removed again, since an empty TZ does not mean the same as
    // none.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty means that TZ was not set at all, as distinct from set to an empty text.
  std::optional<std::string> old_;
};

TEST(Formatters, TimestampsInTheLocalZoneWithoutFractions) {
  // POSIX zone texts count westward, so -8 places the zone eight hours ahead of UTC.
  const FixedTimeZone zone("CST-8");  // UTC+8, no daylight saving
  EXPECT_EQ(formatters::timestamp_seconds(0), "1970-01-01 08:00:00");
  // In UTC this is 22:13:20 on 14 November; eight hours more carries it into the next day.
  EXPECT_EQ(formatters::timestamp_seconds(1'700'000'000), "2023-11-15 06:13:20");
  // The fraction is dropped and not rounded: 1999 ms is second 1, not second 2.
  EXPECT_EQ(formatters::timestamp_ms(1'999), formatters::timestamp_seconds(1));
  EXPECT_EQ(formatters::timestamp_ms(1'700'000'000'123), "2023-11-15 06:13:20");
  // Division rounds down and not towards zero. -1 ms therefore belongs to second -1, where plain
  // integer division would give 0 and print 08:00:00.
  EXPECT_EQ(formatters::timestamp_ms(-1), "1970-01-01 07:59:59");  // still the last second of 1969 in UTC
}

TEST(Formatters, Permissions) {
  // The literals are octal. The file-type bits above the last four digits are cut off, the
  // set-user-id digit is kept, and short values are padded to four digits.
  EXPECT_EQ(formatters::octal_permissions(0100755), "0755");
  EXPECT_EQ(formatters::octal_permissions(04755), "4755");
  EXPECT_EQ(formatters::octal_permissions(0), "0000");
  // The first flag marks a directory and the second a link; with both set the letter is l.
  EXPECT_EQ(formatters::symbolic_permissions(0755, true, true), "lrwxr-xr-x");  // the link letter wins
  EXPECT_EQ(formatters::symbolic_permissions(0755, true, false), "drwxr-xr-x");
  EXPECT_EQ(formatters::symbolic_permissions(04644, false, false), "-rw-r--r--");  // set-user-id not shown
  EXPECT_EQ(formatters::symbolic_permissions(0, false, false), "----------");
}

TEST(Formatters, CappedHeightKeepsSmallContentAndHoldsLargeToTheCap) {
  struct Case {
    double max_height;
    // An empty value means that the parent proposes nothing in that direction.
    std::optional<double> proposed_width, proposed_height;
    double child_height;
    formatters::Size want;
    std::optional<double> measured_width;  // what the child was offered
    double measured_height;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The cap is the maximum height, lowered to the parent's height if there is one and never below
  // 0. The result is the smaller of the cap and the child's height: 300 with a proposal of 100 and
  // a child of 800 gives 100. An infinite width is offered to the child as no width, and a
  // negative one as 0.
  const Case cases[] = {
      {300, 320, std::nullopt, 120, {320, 120}, 320, 300},
      {300, 320, std::nullopt, 800, {320, 300}, 320, 300},
      {-5, 320, std::nullopt, 800, {320, 0}, 320, 0},
      {300, 320, 100, 800, {320, 100}, 320, 100},  // the parent's height narrows the cap
      {300, 320, -20, 800, {320, 0}, 320, 0},
      {inf, 320, std::nullopt, 50, {320, 0}, 320, 0},  // an infinite cap is no cap: 0
      {300, inf, std::nullopt, inf, {320, 300}, std::nullopt, 300},
      {300, -3, std::nullopt, 10, {320, 10}, 0, 300},
  };
  for (const auto& c : cases) {
    std::optional<double> offered_w;
    // No case expects a negative height, so -1 would show that the child was never measured.
    double offered_h = -1;
    const formatters::CappedHeight layout{c.max_height};
    // The callback acts as the child: it notes what it was offered and answers with a width of
    // 320, which is where the width in each result comes from.
    const auto got = layout.size_that_fits(c.proposed_width, c.proposed_height, [&](std::optional<double> w, double h) {
      offered_w = w;
      offered_h = h;
      return formatters::Size{320, c.child_height};
    });
    EXPECT_EQ(got, c.want) << c.max_height << " " << c.child_height;
    EXPECT_EQ(offered_w, c.measured_width);
    EXPECT_EQ(offered_h, c.measured_height);
  }
  // Without a child to measure the size is zero, and the empty callback must not be called.
  EXPECT_EQ(formatters::CappedHeight{300}.size_that_fits(100, 100, nullptr), (formatters::Size{0, 0}));
}

// ---- theme catalogue -------------------------------------------------------------------------------

TEST(ThemeCatalog, ThirtyFourCanonicalThemesInOrder) {
  const auto& themes = theme_catalog::built_in_themes();
  ASSERT_EQ(themes.size(), 34u);
  EXPECT_EQ(themes.front().id, "quarrin-deep-sea");
  EXPECT_EQ(themes.back().id, "cobalt2");
  EXPECT_EQ(theme_catalog::default_theme().id, theme_catalog::kDefaultThemeId);
  // Compares addresses, so the default must be the very element at the front of the list and not
  // an equal copy.
  EXPECT_EQ(&theme_catalog::default_theme(), &themes.front());

  // The ordered map allows all categories to be compared in one step. The expected counts add up
  // to the 34 themes, so no theme can sit in an unlisted category.
  std::map<std::string, int> per_category;
  std::set<std::string> light;
  for (const auto& t : themes) {
    EXPECT_EQ(t.ansi_palette_hex.size(), 16u) << t.id;
    EXPECT_TRUE(t.is_built_in);
    EXPECT_EQ(t.font_name, "Monospace");
    EXPECT_EQ(t.font_size, 13);
    EXPECT_FALSE(t.cursor_text_hex || t.selection_foreground_hex) << t.id;
    // The sixteen palette entries and four single colours are checked together. A colour passes if
    // normalising leaves it unchanged.
    std::vector<std::string> colours = t.ansi_palette_hex;
    colours.insert(colours.end(), {t.background_hex, t.foreground_hex, t.cursor_hex, t.selection_hex});
    for (const auto& c : colours) EXPECT_EQ(TerminalTheme::normalized_hex(c), c) << t.id;  // "#RRGGBB", upper case
    // A theme without a category would be counted under the empty text, which the expected map
    // does not contain.
    ++per_category[t.category.value_or("")];
    // Gathered from is_light() and compared below with the category, so the two ways of telling a
    // light theme must agree.
    if (t.is_light()) light.insert(t.id);
  }
  EXPECT_EQ(per_category,
            (std::map<std::string, int>{
                {"Quarrin", 3}, {"Classic", 9}, {"Light", 10}, {"Minimal", 4}, {"Warm", 5}, {"Hacker", 3}}));
  // The ten "Light" themes and the porcelain one.
  ASSERT_EQ(light.size(), 11u);
  for (const auto& t : themes)
    EXPECT_EQ(light.contains(t.id), t.category == "Light" || t.id == "quarrin-porcelain") << t.id;
}

TEST(ThemeCatalog, LookupIsExactAndTheIndexRefusesDuplicates) {
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(theme_catalog::theme("dracula"), nullptr);
  EXPECT_EQ(theme_catalog::theme("dracula")->name, "Dracula");
  EXPECT_EQ(theme_catalog::theme("rose-pine")->name, "Rosé Pine");
  for (std::string_view miss : {"Dracula", " dracula", "dracula ", "", "my-custom-theme"})
    EXPECT_EQ(theme_catalog::theme(miss), nullptr) << miss;

  const auto& deep_sea = theme_catalog::default_theme();
  EXPECT_EQ(deep_sea.ansi_palette_hex[2], deep_sea.ansi_palette_hex[6]);  // green and cyan share a colour
  // Compared by value this time, so an equal copy would do.
  EXPECT_EQ(theme_catalog::quarrin_brand(), deep_sea);
  EXPECT_EQ(theme_catalog::quarrin_midnight().id, "quarrin-midnight");

  // auto makes a copy here, so the duplicate added below does not touch the catalogue.
  auto themes = theme_catalog::built_in_themes();
  EXPECT_EQ(theme_catalog::index_by_id(themes).size(), 34u);
  // Repeats an existing id at the end of the list. Building the index must then throw and not let
  // one entry silently win over the other.
  themes.push_back(themes[5]);
  EXPECT_THROW(theme_catalog::index_by_id(themes), std::logic_error);
}

// ---- peer-desktop helpers --------------------------------------------------------------------------

TEST(BrisleUi, ParseHostAndPortIsLenient) {
  using brisle_ui::HostPort;
  // Parsing does not fail; it falls back. 9 is the port used when the text gives none. In
  // "host:70000" the number is out of range, so the whole text stays the host. "fe80::1" has
  // several colons and no brackets, so nothing is split off, and a missing host becomes 127.0.0.1.
  const std::pair<std::string_view, HostPort> cases[] = {
      {"[::1]:2222", {"::1", 2222}}, {"[::1]", {"::1", 9}},     {"[]:22", {"127.0.0.1", 22}},
      {":22", {"127.0.0.1", 22}},    {"host:0", {"host:0", 9}}, {"host:70000", {"host:70000", 9}},
      {"fe80::1", {"fe80::1", 9}},   {"", {"127.0.0.1", 9}},    {"  peer.lan:4000 ", {"peer.lan", 4000}},
      {"host:", {"host:", 9}},       {"[::1]x", {"::1", 9}},    {" a :22", {"a", 22}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(brisle_ui::parse_host_and_port(text, 9), want) << text;
}

TEST(BrisleUi, DomainAndUser) {
  using brisle_ui::DomainUser;
  // The C++ text holds one backslash, which separates domain and user. A missing domain gives no
  // value, while a missing user is replaced by the second argument.
  EXPECT_EQ(brisle_ui::parse_domain_and_username("CORP\\alice", "admin"), (DomainUser{"CORP", "alice"}));
  EXPECT_EQ(brisle_ui::parse_domain_and_username("\\alice", "admin"), (DomainUser{std::nullopt, "alice"}));
  EXPECT_EQ(brisle_ui::parse_domain_and_username("CORP\\", "admin"), (DomainUser{"CORP", "admin"}));
  EXPECT_EQ(brisle_ui::parse_domain_and_username(" alice ", "admin"), (DomainUser{std::nullopt, "alice"}));
  EXPECT_EQ(brisle_ui::parse_domain_and_username("  ", "admin"), (DomainUser{std::nullopt, "admin"}));
}

TEST(BrisleUi, DirectEndpointIsStrict) {
  using brisle_ui::HostPort;
  // An empty result means refused. Where the lenient parser keeps "host:0" as a host name, this
  // one rejects it. Brackets must hold a real IPv6 address, so "[1234]" fails, and ports may go up
  // to 65535. Text without a port takes the number passed as the second argument.
  const std::pair<std::string_view, std::optional<HostPort>> cases[] = {
      {"-host", std::nullopt},
      {"host/path", std::nullopt},
      {"my host", std::nullopt},
      {"host\u00A0name", std::nullopt},  // any white space, not only ASCII
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"10.0.0.1:22:33", std::nullopt},
      {"[fe80::1", std::nullopt},
      {"[fe80::g1]:22", std::nullopt},
      {"[1234]", std::nullopt},
      {"[]", std::nullopt},
      {"[::1]22", std::nullopt},
      {"host?x", std::nullopt},
      {"ssh://host", std::nullopt},
      {"hö.st", std::nullopt},
      {"", std::nullopt},
      {"[fe80::1]:28418", HostPort{"fe80::1", 28418}},
      {"[::ffff:10.0.0.1]", HostPort{"::ffff:10.0.0.1", 28418}},
      {"my-peer.local", HostPort{"my-peer.local", 28418}},
      {" 10.0.0.5:9000 ", HostPort{"10.0.0.5", 9000}},
      {"host_1:65535", HostPort{"host_1", 65535}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(brisle_ui::validate_direct_endpoint(text, 28418), want) << text;
}

TEST(BrisleUi, FingerprintPubkeyAndRoundTrip) {
  // A fingerprint is 64 hexadecimal digits after trimming, and blank text is accepted because the
  // field is optional. The refusals cover 63 digits, 65 digits, and the right length with a
  // character that is not a digit.
  const std::string hex64(64, 'a');
  EXPECT_TRUE(brisle_ui::is_valid_optional_hex64_fingerprint(""));
  EXPECT_TRUE(brisle_ui::is_valid_optional_hex64_fingerprint("  \t"));
  EXPECT_TRUE(brisle_ui::is_valid_optional_hex64_fingerprint(" " + hex64 + "\n"));
  EXPECT_FALSE(brisle_ui::is_valid_optional_hex64_fingerprint(hex64.substr(1)));
  EXPECT_FALSE(brisle_ui::is_valid_optional_hex64_fingerprint(hex64 + "a"));
  EXPECT_FALSE(brisle_ui::is_valid_optional_hex64_fingerprint("g" + hex64.substr(1)));
  EXPECT_FALSE(brisle_ui::is_valid_optional_hex64_fingerprint(":" + hex64.substr(1)));

  EXPECT_EQ(brisle_ui::truncate_pubkey("0123456789abcdefgh"), "0123456789abcdefgh");  // 18: whole
  // 10 + 46 + 8 = 64 characters, of which the first ten and the last eight remain around an
  // ellipsis. The 18 characters above are exactly those two parts, so nothing would be left out.
  const std::string key = "0123456789" + std::string(46, 'x') + "ABCDEFGH";
  EXPECT_EQ(brisle_ui::truncate_pubkey(key), "0123456789\u2026ABCDEFGH");
  // Blank text is shown as a dash, so the display is never empty for it.
  EXPECT_EQ(brisle_ui::truncate_pubkey("   "), "\u2014");

  // Rounded to the nearest millisecond, not cut off. A missing time stays missing, whereas
  // int_count below turns a missing count into 0.
  EXPECT_EQ(brisle_ui::format_rtt_ms(std::optional<double>(12.6)), "13 ms");
  EXPECT_EQ(brisle_ui::format_rtt_ms(std::optional<std::uint64_t>(40)), "40 ms");
  EXPECT_EQ(brisle_ui::format_rtt_ms(std::optional<double>()), std::nullopt);
  // Held to the signed maximum; a plain conversion would wrap round to -1.
  EXPECT_EQ(brisle_ui::int_count(std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(brisle_ui::int_count(std::optional<std::int64_t>()), 0);
}

TEST(BrisleUi, ImportLinksLoseEverySecretValueButKeepTheirShape) {
  // Taken from the constant, so the test does not depend on what the mask looks like.
  const std::string mask(brisle_ui::kMask);
  // Structured: every item keeps its name and place; secret values (any key case) are masked.
  const auto a = brisle_ui::redact_import_uri(" sorvane://node?host=h.example&TOKEN=abc&port=7&Ak=k2&tokens=keep ");
  // Names are matched whole and without regard to case: TOKEN and Ak are masked, while tokens is a
  // different name and keeps its value.
  EXPECT_EQ(a, "sorvane://node?host=h.example&TOKEN=" + mask + "&port=7&Ak=" + mask + "&tokens=keep");
  // A secret name without a value still receives one, so the output has an equals sign that the
  // input lacked.
  EXPECT_EQ(brisle_ui::redact_import_uri("sorvane://node?secret&x=1"), "sorvane://node?secret=" + mask + "&x=1");
  // Nothing secret: as given, trimmed.
  EXPECT_EQ(brisle_ui::redact_import_uri(" sorvane://node?host=a "), "sorvane://node?host=a");
  EXPECT_EQ(brisle_ui::redact_import_uri(""), "");
  // Not a URL (a blank inside): the pattern still masks it.
  const auto b = brisle_ui::redact_import_uri("sorvane://my node?access_key=s3cr3t&ak=&name=x y");
  // In this fallback an empty value stays empty: "ak=" gains no mask, as there is nothing to hide.
  EXPECT_EQ(b, "sorvane://my node?access_key=" + mask + "&ak=&name=x y");
  EXPECT_EQ(b.find("s3cr3t"), std::string::npos);
}

TEST(BrisleUi, DeviceIdsAndHostSubtitles) {
  // Spaces and hyphens are removed before the nine digits are counted.
  EXPECT_EQ(brisle_ui::normalized_9digit_device_id("123 456 789"), "123456789");
  EXPECT_EQ(brisle_ui::normalized_9digit_device_id("123-456-789"), "123456789");
  // Eight digits, ten digits, and nine digits that begin with zero are all refused.
  for (std::string_view bad : {"12345678", "1234567890", "012345678"})
    EXPECT_EQ(brisle_ui::normalized_9digit_device_id(bad), std::nullopt) << bad;
  EXPECT_EQ(brisle_ui::normalized_9digit_device_id(std::nullopt), std::nullopt);
  // Surrounding blanks and the "br:" prefix go first, then the digits are grouped in threes. Text
  // that is no identifier comes back trimmed and otherwise unchanged.
  EXPECT_EQ(brisle_ui::formatted_device_id(" br:123456789 "), "123 456 789");
  EXPECT_EQ(brisle_ui::formatted_device_id(" not-an-id "), "not-an-id");
  EXPECT_EQ(brisle_ui::formatted_device_id(std::nullopt), "");

  HostItem host;
  host.protocol = HostProtocol::Brisle;
  host.hostname = "10.0.0.5";
  host.port = 28418;
  host.extra = json::parse_strict(R"({"brisle":{"target_kind":"direct_addr"}})");
  // The port 28418 is left out of the subtitle, while 9000 below is shown.
  EXPECT_EQ(brisle_ui::host_subtitle(host), "10.0.0.5 \u00B7 Auto Detect");
  host.port = 9000;
  EXPECT_EQ(brisle_ui::host_subtitle(host), "10.0.0.5:9000 \u00B7 Auto Detect");
  host.extra = json::parse_strict(R"({"brisle":{"target_kind":"direct_addr","direct_addr":" peer:1 "}})");
  EXPECT_EQ(brisle_ui::host_subtitle(host), "peer:1 \u00B7 Auto Detect");
  host.extra = json::parse_strict(R"({"brisle":{"device_id":"987654321","preferred_shell":"bash"}})");
  // A device identifier replaces the address altogether, and the preferred shell takes the place
  // of "Auto Detect".
  EXPECT_EQ(brisle_ui::host_subtitle(host), "ID 987 654 321 \u00B7 Bash (Unix)");
  host.hostname = "123456789";
  host.extra = json::parse_strict(R"({})");
  // With no extra data, a hostname that is itself a nine-digit identifier is shown as one, again
  // without the port.
  EXPECT_EQ(brisle_ui::host_subtitle(host), "ID 123 456 789 \u00B7 Auto Detect");
}

TEST(BrisleUi, RememberedFilePanelPaths) {
  const auto tab = *Uuid::parse("11111111-2222-3333-4444-555555555555");
  const auto session_uuid = std::string("aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee");
  // The session number is written in hexadecimal at the end of an otherwise zero UUID: 0x2a ends
  // in 2a.
  EXPECT_EQ(brisle_ui::deterministic_session_uuid(0x2a).text(), "00000000-0000-0000-0000-00000000002a");

  EXPECT_EQ(brisle_ui::resolved_sftp_path(std::map<std::uint32_t, std::string>{{7, " /srv "}}, 7), "/srv");
  // A remembered path that is blank after trimming counts as none.
  EXPECT_EQ(brisle_ui::resolved_sftp_path(std::map<std::uint32_t, std::string>{{7, "  "}}, 7), std::nullopt);

  // By identifier: the session's UUID, then the tab, then the deterministic one; blanks skipped.
  std::map<Uuid, std::string> by_id{{tab, "/tab"}, {brisle_ui::deterministic_session_uuid(7), "/det"}};
  // The session's UUID has no entry yet, so the tab's path is used although an entry for the
  // deterministic UUID exists.
  EXPECT_EQ(brisle_ui::resolved_sftp_path(by_id, 7, tab, session_uuid), "/tab");
  by_id[*Uuid::parse(session_uuid)] = "/uuid";
  EXPECT_EQ(brisle_ui::resolved_sftp_path(by_id, 7, tab, session_uuid), "/uuid");
  by_id[*Uuid::parse(session_uuid)] = " ";
  by_id[tab] = "";
  // The session text does not parse as a UUID and the tab's entry is empty, so both are passed
  // over and the UUID derived from session 7 decides.
  EXPECT_EQ(brisle_ui::resolved_sftp_path(by_id, 7, tab, std::string_view("not-a-uuid")), "/det");

  // By text: the id in decimal, then the session's UUID, then the tab.
  std::map<std::string, std::string> by_text{{tab.text(), "/tab"}, {session_uuid, "/uuid"}};
  EXPECT_EQ(brisle_ui::resolved_sftp_path(by_text, 7, tab, session_uuid), "/uuid");
  by_text["7"] = "/seven";
  EXPECT_EQ(brisle_ui::resolved_sftp_path(by_text, 7, tab, session_uuid), "/seven");
  // Session 8 has no entry of its own, "7" must not match it, and no session UUID is given, so
  // only the tab is left.
  EXPECT_EQ(brisle_ui::resolved_sftp_path(by_text, 8, tab, std::nullopt), "/tab");
  EXPECT_EQ(brisle_ui::resolved_sftp_path(by_text, 8, std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace quarrin::app
