// The terminal theme store: what a save normalises, the stamps, the font preferences, how a pane's
// theme resolves, deleting and its references, session choices, and the theme file across
// restarts (bare-array, corrupt and hand-edited files).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/settings_file/own_files.hpp"
#include "quarrin/app/themes/sync_theme_payload.hpp"
#include "quarrin/base/json.hpp"
#include "theme_support.hpp"

namespace quarrin::app {
namespace {

using testing::sample_theme;
using testing::ThemeFixture;

// A save returns the theme as stored, so the rules are checked on the return value: an unreadable
// required colour takes the default theme's, an unreadable optional one becomes empty, and a blank
// name or category gets a standard text.
TEST(ThemeStore, SaveNormalisesNamesColoursPaletteAndKeepsTheCatalogue) {
  ThemeFixture fx;
  auto store = fx.make();
  const auto& def = theme_catalog::default_theme();

  TerminalTheme t = sample_theme("custom-a", "  \n");
  t.background_hex = "zz0000";
  // Spaces are trimmed, each digit of the short form is doubled and letters become capitals, so "
  // #abc " gives "#AABBCC". The "0f0" below shows that the leading # may be absent.
  t.foreground_hex = " #abc ";
  t.cursor_text_hex = "nope";
  t.selection_foreground_hex = "0f0";
  // Entries 0 to 2 stay as given; the missing ones, from index 3 on, are filled from the default
  // palette at the same index.
  t.ansi_palette_hex = {"#111111", "#222222", "#333333"};
  t.font_size = std::numeric_limits<double>::infinity();
  t.category = "";
  const TerminalTheme saved = store->save_custom_theme(t);
  EXPECT_EQ(saved.name, "Custom Theme");
  EXPECT_EQ(saved.background_hex, def.background_hex);
  EXPECT_EQ(saved.foreground_hex, "#AABBCC");
  EXPECT_EQ(saved.cursor_text_hex, std::nullopt);
  EXPECT_EQ(saved.selection_foreground_hex, "#00FF00");
  ASSERT_EQ(saved.ansi_palette_hex.size(), 16u);
  EXPECT_EQ(saved.ansi_palette_hex[2], "#333333");
  EXPECT_EQ(saved.ansi_palette_hex[3], def.ansi_palette_hex[3]);
  EXPECT_EQ(saved.font_size, 13);
  EXPECT_EQ(saved.category, "Custom");

  // Twenty entries are cut to the first 16, and the unreadable one at index 5 takes the default's
  // entry 5 without shifting its neighbours.
  TerminalTheme long_palette = sample_theme("custom-b", "Long");
  long_palette.ansi_palette_hex.assign(20, "#ABCDEF");
  long_palette.ansi_palette_hex[5] = "#12G";
  const TerminalTheme b = store->save_custom_theme(long_palette);
  ASSERT_EQ(b.ansi_palette_hex.size(), 16u);
  EXPECT_EQ(b.ansi_palette_hex[5], def.ansi_palette_hex[5]);
  EXPECT_EQ(b.ansi_palette_hex[15], "#ABCDEF");

  // An edited built-in theme is stored as a copy; the catalogue keeps its own.
  TerminalTheme edited = def;
  edited.background_hex = "#000000";
  const TerminalTheme copy = store->save_custom_theme(edited);
  EXPECT_TRUE(copy.id.starts_with("custom-"));
  EXPECT_NE(copy.id, def.id);
  // A literal is compared here, because def comes from the catalogue itself and might change along
  // with it.
  EXPECT_EQ(store->theme(def.id)->background_hex, "#0E2D3B");
  EXPECT_EQ(store->custom_themes()->size(), 3u);

  // The name is trimmed before " Copy" is added, and a blank name becomes "Custom Theme" first.
  EXPECT_EQ(store->duplicate_theme(sample_theme("x", " Solar ")).name, "Solar Copy");
  EXPECT_EQ(store->duplicate_theme(sample_theme("y", " ")).name, "Custom Theme Copy");
}

// The fixture's clock stands still unless a test moves it, so the time alone would give equal
// stamps. A stamp that would not be later is set one above the last: save, save, delete, save give
// first, first + 1, first + 2 and first + 3, although the clock goes back 60 seconds after the
// second.
TEST(ThemeStore, StampsStayStrictlyIncreasingWithinOneMillisecondAndWhenTheClockGoesBack) {
  ThemeFixture fx;
  auto store = fx.make();
  store->save_custom_theme(sample_theme("custom-a", "A"));
  const auto first = store->custom_theme_updated_at().at("custom-a");
  store->save_custom_theme(sample_theme("custom-a", "A2"));
  EXPECT_EQ(store->custom_theme_updated_at().at("custom-a"), first + 1);
  *fx.clock -= 60'000;
  store->delete_custom_theme("custom-a");
  EXPECT_EQ(store->tombstones().at("custom-a"), first + 2);
  // Saved again after its deletion: newer than its tombstone, which goes.
  store->save_custom_theme(sample_theme("custom-a", "A3"));
  EXPECT_EQ(store->custom_theme_updated_at().at("custom-a"), first + 3);
  EXPECT_FALSE(store->tombstones().contains("custom-a"));
}

// The hook counts real changes to the size: 40 is stored as 28 (one), 28 again is no change, NaN
// gives 13 (two) and 8.5 gives 9 (three).
TEST(ThemeStore, FontPreferencesClampTrimAndStampOnlyRealChanges) {
  ThemeFixture fx;
  auto store = fx.make();
  int mutations = 0;
  store->set_on_themes_mutated([&] { ++mutations; });

  store->set_font_size(40);
  EXPECT_EQ(*store->font_size(), 28);
  EXPECT_EQ(fx.defaults->string(TerminalThemeStore::kFontSizeKey), "28");
  // The size is compared after clamping, so 28 equals what 40 left behind and the settings are not
  // written again.
  const auto writes = fx.defaults->writes();
  store->set_font_size(28);
  EXPECT_EQ(fx.defaults->writes(), writes);  // nothing new to write
  // Every ordered comparison with NaN is false, so limits alone would let it through; it needs its
  // own fallback, 13.
  store->set_font_size(std::nan(""));
  EXPECT_EQ(*store->font_size(), 13);
  store->set_font_size(8.5);
  EXPECT_EQ(*store->font_size(), 9);
  EXPECT_EQ(mutations, 3);

  store->set_font_name("  JetBrains Mono ");
  EXPECT_EQ(*store->font_name(), "JetBrains Mono");
  const auto stamp = store->preferences_updated_at();
  store->set_font_name("JetBrains Mono");
  EXPECT_EQ(store->preferences_updated_at(), stamp);
  // Padded, it counts as a change even though the family is the same.
  store->set_font_name(" JetBrains Mono");
  EXPECT_EQ(store->preferences_updated_at(), stamp + 1);
  // A blank name selects the system font and still counts as a change. With the padded name before
  // it, that makes two steps above stamp, and the settings hold the result as decimal text.
  store->set_font_name("   ");
  EXPECT_EQ(*store->font_name(), "Monospace");
  EXPECT_EQ(fx.defaults->string(TerminalThemeStore::kPreferencesUpdatedAtKey), std::to_string(stamp + 2));
}

// Settings, theme files and sync envelopes written before the default was named "Monospace" say
// "SF Mono" for the same font; they read as the one name shown and stored everywhere.
TEST(ThemeStore, EarlierNamesOfTheSystemMonospaceFontReadAsMonospace) {
  for (std::string_view stored : {"SF Mono", " sf mono ", "System Monospace", "monospace"}) {
    ThemeFixture fx;
    fx.defaults->set_string(TerminalThemeStore::kFontNameKey, std::string(stored));
    // The temporary store lives until the end of this statement, so the value it hands out can be
    // read here.
    EXPECT_EQ(*fx.make()->font_name(), "Monospace") << stored;
  }
  // The old name is put into the JSON after writing, so that it is the reading side that has to
  // translate it.
  JsonValue theme = write(sample_theme("custom-a", "A"));
  theme["fontName"] = "SF Mono";
  EXPECT_EQ(read<TerminalTheme>(theme).font_name, "Monospace");
  EXPECT_EQ(decode_sync_theme_payload(JsonValue::parse(R"({"font_name": "SF Mono"})")).font_name, "Monospace");
  EXPECT_EQ(TerminalTheme::canonical_font_name(" JetBrains Mono "), "JetBrains Mono");
}

// Each step is tested by taking away the one above it: session 7 has its own choice, session 8 has
// none and falls to the host, and a host with a blank or unknown id falls to the global theme.
TEST(ThemeStore, ResolutionOrderPreviewSessionHostGlobalWithTheStoresFont) {
  ThemeFixture fx;
  auto store = fx.make();
  store->set_font_size(15);
  store->set_global_theme("nord");
  store->set_session_theme("dracula", 7);
  const JsonValue host{{"terminal_theme_id", "gruvbox-dark"}};
  const JsonValue blank{{"terminal_theme_id", ""}};
  const JsonValue deleted{{"terminal_theme_id", "custom-gone"}};

  EXPECT_EQ(store->resolved_theme(std::nullopt, nullptr, true).id, "nord");
  EXPECT_EQ(store->resolved_theme(7, &host, true).id, "dracula");
  EXPECT_EQ(store->resolved_theme(8, &host, true).id, "gruvbox-dark");
  EXPECT_EQ(store->resolved_theme(8, &blank, true).id, "nord");
  EXPECT_EQ(store->resolved_theme(8, &deleted, true).id, "nord");
  // The size comes from the store's preference, not from the chosen theme; the same holds for a
  // previewed theme further down.
  EXPECT_EQ(store->resolved_theme(8, nullptr, true).font_size, 15);

  TerminalTheme draft = sample_theme("custom-draft", "Draft");
  // A preview tied to session 7 leaves session 8 and the view without a session as they were.
  // Passing false as the last argument resolves as if no preview were running.
  store->begin_live_preview(draft, 7);
  EXPECT_EQ(store->resolved_theme(7, &host, true).id, "custom-draft");
  EXPECT_EQ(store->resolved_theme(8, &host, true).id, "gruvbox-dark");
  EXPECT_EQ(store->resolved_theme(std::nullopt, nullptr, true).id, "nord");
  EXPECT_EQ(store->resolved_theme(7, &host, false).id, "dracula");
  // Without a session the preview covers all panes, ahead of session and host choices.
  store->begin_live_preview(draft, std::nullopt);
  EXPECT_EQ(store->resolved_theme(7, &host, true).id, "custom-draft");
  EXPECT_EQ(store->resolved_theme(8, &host, true).font_size, 15);
  store->end_live_preview();
  EXPECT_EQ(store->resolved_theme(7, &host, true).id, "dracula");
}

TEST(ThemeStore, DeletingTheGlobalThemeClearsEveryReferenceAndUnknownIdsRecordNothing) {
  ThemeFixture fx;
  auto store = fx.make();
  int mutations = 0;
  store->set_on_themes_mutated([&] { ++mutations; });
  const auto saved = store->save_custom_theme(sample_theme("custom-a", "A"));
  store->set_global_theme(saved.id);
  store->set_session_theme(saved.id, 3);
  store->set_session_theme("nord", 4);
  store->begin_live_preview(saved, 3);
  // The setup has already called the hook, so the count starts again to measure the deletion
  // alone.
  mutations = 0;

  store->delete_custom_theme(saved.id);
  EXPECT_EQ(*store->global_theme_id(), "quarrin-deep-sea");
  // The choice of session 3 pointed at the deleted theme and goes; session 4 uses another theme
  // and keeps its own.
  EXPECT_EQ(*store->session_theme_overrides(), (std::map<std::uint32_t, std::string>{{4, "nord"}}));
  EXPECT_FALSE(*store->preview());
  EXPECT_TRUE(store->tombstones().contains(saved.id));
  EXPECT_EQ(mutations, 2);  // the global theme's stamp, then the deletion

  // Neither a built-in theme nor an unknown id can be deleted: no tombstone is added and the hook
  // is not called, so both counts stay as they were.
  store->delete_custom_theme("nord");
  store->delete_custom_theme("custom-unknown");
  EXPECT_EQ(store->tombstones().size(), 1u);
  EXPECT_EQ(mutations, 2);
}

TEST(ThemeStore, SessionChoicesIgnoreUnknownIdsPruneAndFollowAReconnect) {
  ThemeFixture fx;
  auto store = fx.make();
  store->set_session_theme("no-such-theme", 1);
  EXPECT_TRUE(store->session_theme_overrides()->empty());
  store->set_session_theme("nord", 1);
  store->set_session_theme("dracula", 2);
  store->begin_live_preview(sample_theme("custom-p", "P"), 1);
  // A reconnect gives the session a new id. The choice moves from 1 to 9, and the running preview
  // must follow it or it would stay tied to the old id.
  store->migrate_session_override(1, 9);
  EXPECT_EQ(store->session_theme_overrides()->at(9), "nord");
  EXPECT_FALSE(store->session_theme_overrides()->contains(1));
  EXPECT_EQ((*store->preview())->session_id, 9u);
  // The argument lists the sessions to keep, so the choice of session 2 is dropped and that of 9
  // stays.
  store->prune_session_overrides({9});
  EXPECT_EQ(store->session_theme_overrides()->size(), 1u);
  // An empty id clears the choice, whereas an unknown one, as at the start, is ignored.
  store->set_session_theme(std::string_view(""), 9);
  EXPECT_TRUE(store->session_theme_overrides()->empty());
}

TEST(ThemeStore, ChoicesAndCustomThemesSurviveARestartInTheVersionTwoFile) {
  ThemeFixture fx;
  {
    auto store = fx.make();
    const auto saved = store->save_custom_theme(sample_theme("custom-a", "Mine"));
    store->set_global_theme(saved.id);
    store->set_font_size(14);
    // An unknown id must leave no tombstone, or the first entry checked below would not be
    // custom-b.
    store->delete_custom_theme("custom-a-never");  // nothing
    store->save_custom_theme(sample_theme("custom-b", "Gone"));
    store->delete_custom_theme("custom-b");
    // The file is read back directly, so pending writes have to be finished first.
    store->flush_persistence();
    const auto doc = JsonValue::parse(fx.read_file());
    EXPECT_EQ(doc["version"], 2);
    ASSERT_EQ(doc["themes"].size(), 1u);
    EXPECT_EQ(doc["themes"][0]["name"], "Mine");
    EXPECT_TRUE(doc["updatedAtById"].contains("custom-a"));
    EXPECT_EQ(doc["tombstones"][0]["theme_id"], "custom-b");
    // The store created this directory itself; the mask leaves the plain permission bits, which
    // must grant access to the owner alone.
    EXPECT_EQ(std::filesystem::status(fx.file().parent_path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
  }
  // The second store shares the settings and the file with the first: the global id and font size
  // come back from the settings, the themes and tombstones from the file.
  auto again = fx.make();
  EXPECT_EQ(*again->global_theme_id(), "custom-a");
  EXPECT_EQ(*again->font_size(), 14);
  ASSERT_EQ(again->custom_themes()->size(), 1u);
  EXPECT_EQ(again->tombstones().count("custom-b"), 1u);
  EXPECT_EQ(again->resolved_theme(std::nullopt, nullptr, false).background_hex, "#112233");
}

TEST(ThemeStore, LoadingFiltersThemesAndReadsTheEarlierBareArrayForm) {
  ThemeFixture fx;
  const auto theme = [](std::string id, bool built_in) {
    JsonValue t = write(sample_theme(std::move(id), "T"));
    t["isBuiltIn"] = built_in;
    return t;
  };
  JsonValue dup = theme("custom-a", false);
  dup["name"] = "Second";
  // Of three entries one survives: the first custom-a wins over its duplicate and loses its
  // built-in mark, and nord is dropped because that id belongs to the catalogue.
  fx.write_file(JsonValue::array({theme("custom-a", true), dup, theme("nord", false)}).dump());
  fx.defaults->set_string(TerminalThemeStore::kGlobalIdKey, "  custom-a \n");
  {
    auto store = fx.make();
    ASSERT_EQ(store->custom_themes()->size(), 1u);
    EXPECT_EQ(store->custom_themes()->front().name, "T");
    EXPECT_FALSE(store->custom_themes()->front().is_built_in);
    // The bare array has no place for times, so a loaded theme has no stamp until it is saved.
    EXPECT_TRUE(store->custom_theme_updated_at().empty());
    EXPECT_EQ(*store->global_theme_id(), "custom-a");
    store->save_custom_theme(sample_theme("custom-c", "C"));
    store->flush_persistence();
  }
  const auto doc = JsonValue::parse(fx.read_file());
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["themes"].size(), 2u);
}

TEST(ThemeStore, HandEditedPalettesAreRepairedOnLoadAndCoreColoursKeptAsStored) {
  ThemeFixture fx;
  JsonValue short_one = write(sample_theme("custom-short", "Short"));
  short_one["ansiPaletteHex"] = JsonValue::array({"#abc", "zz", " 0a0b0c "});
  // A save would replace this colour, but loading keeps it as it stands; the palette alone is
  // repaired here.
  short_one["backgroundHex"] = "not a colour";
  JsonValue long_one = write(sample_theme("custom-long", "Long"));
  JsonValue palette = JsonValue::array();
  // The index is padded to two digits so that each colour has six: 7 gives "#000007" and 15 gives
  // "#000015", which shows that the first 16 entries are kept.
  for (int i = 0; i < 20; ++i) palette.push_back("#0000" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  long_one["ansiPaletteHex"] = palette;
  fx.write_file(JsonValue{{"version", 2}, {"themes", JsonValue::array({short_one, long_one})}}.dump());
  auto store = fx.make();
  ASSERT_EQ(store->custom_themes()->size(), 2u);
  const auto& fallback = theme_catalog::default_theme().ansi_palette_hex;
  const TerminalTheme& s = store->custom_themes()->at(0);
  ASSERT_EQ(s.ansi_palette_hex.size(), 16u);
  EXPECT_EQ(s.ansi_palette_hex[0], "#AABBCC");
  EXPECT_EQ(s.ansi_palette_hex[1], fallback[1]) << "a bad entry takes the default theme's";
  EXPECT_EQ(s.ansi_palette_hex[2], "#0A0B0C");
  for (std::size_t i = 3; i < 16; ++i) EXPECT_EQ(s.ansi_palette_hex[i], fallback[i]) << i;
  EXPECT_EQ(s.background_hex, "not a colour");
  const TerminalTheme& l = store->custom_themes()->at(1);
  ASSERT_EQ(l.ansi_palette_hex.size(), 16u);
  EXPECT_EQ(l.ansi_palette_hex[15], "#000015");
}

TEST(ThemeStore, AnUnreadableFileIsMovedAsideBeforeTheFirstWriteNeverOverwritten) {
  // Three ways to be unreadable: broken JSON, an object without a version, and a version without
  // themes.
  for (const std::string& bad :
       {std::string("{not json"), std::string(R"({"themes": []})"), std::string(R"({"version": 2})")}) {
    SCOPED_TRACE(bad);
    ThemeFixture fx;
    fx.write_file(bad);
    // The chosen theme was in the lost file, so the store has to start on the default one.
    fx.defaults->set_string(TerminalThemeStore::kGlobalIdKey, "custom-lost");
    auto store = fx.make();
    EXPECT_TRUE(store->custom_themes()->empty());
    EXPECT_EQ(*store->global_theme_id(), "quarrin-deep-sea");
    EXPECT_EQ(fx.read_file(), bad);  // untouched until something is saved
    store->save_custom_theme(sample_theme("custom-n", "New"));
    store->flush_persistence();
    // The name ends in the clock's milliseconds, which the standing clock makes predictable.
    const auto aside = fx.file().string() + ".corrupt-" + std::to_string(*fx.clock);
    std::ifstream in(aside);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, bad);
    EXPECT_EQ(JsonValue::parse(fx.read_file())["themes"].size(), 1u);
  }
}

// A FIFO where the file should be would hold the window's start until a writer came: it is not
// opened, it is named, and the first save moves it aside as any unreadable file.
TEST(ThemeStore, AFifoInPlaceOfTheFileIsNotOpenedAndIsNamed) {
  // The refusals are shared by the whole process. They are cleared here as well as at the end,
  // since a failed ASSERT leaves the test before its last line.
  own_files::forget_refusals();
  ThemeFixture fx;
  std::filesystem::create_directories(fx.file().parent_path());
  ASSERT_EQ(::mkfifo(fx.file().c_str(), 0600), 0);
  auto store = fx.make();
  EXPECT_TRUE(store->custom_themes()->empty());
  ASSERT_EQ(own_files::refusals().size(), 1u);
  EXPECT_EQ(own_files::refusals()[0].role, own_files::Role::Themes);
  // The recorded mode holds the file type alone, without the 0600 permission bits.
  EXPECT_EQ(own_files::refusals()[0].mode, static_cast<mode_t>(S_IFIFO));
  store->save_custom_theme(sample_theme("custom-n", "New"));
  store->flush_persistence();
  struct stat st {};
  // Finding a FIFO under the new name shows that it was renamed and not read and copied.
  ASSERT_EQ(::stat((fx.file().string() + ".corrupt-" + std::to_string(*fx.clock)).c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(JsonValue::parse(fx.read_file())["themes"].size(), 1u);
  own_files::forget_refusals();
}

}  // namespace
}  // namespace quarrin::app
