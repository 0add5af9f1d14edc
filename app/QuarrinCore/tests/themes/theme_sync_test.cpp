// The theme part of device sync: the payload's JSON form and lenient reading, the export, and the
// last-writer-wins merge with its count, tombstones, ties and preferences.
#include <gtest/gtest.h>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/themes/sync_theme_payload.hpp"
#include "quarrin/base/json.hpp"
#include "theme_support.hpp"

namespace quarrin::app {
namespace {

using testing::sample_theme;
using testing::ThemeFixture;

TEST(SyncThemePayloadJson, WritesEveryKeyAndReadsLeniently) {
  SyncThemePayload p;
  p.custom_themes.push_back(sample_theme("custom-a", "A"));
  p.custom_theme_updated_at["custom-a"] = 5;
  p.tombstones.push_back({"custom-b", 6});
  p.preferences_updated_at = 7;
  const JsonValue j = encode_sync_theme_payload(p);
  for (const char* key : {"global_theme_id", "font_name", "font_size", "preferences_updated_at", "custom_themes",
                          "custom_theme_updated_at", "tombstones"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["tombstones"][0], (JsonValue{{"theme_id", "custom-b"}, {"deleted_at", 6}}));
  EXPECT_EQ(decode_sync_theme_payload(j), p);

  const SyncThemePayload empty =
      decode_sync_theme_payload(JsonValue::parse(R"({"font_name": null, "extra": 1, "font_size": 14})"));
  EXPECT_EQ(empty.global_theme_id, "quarrin-deep-sea");
  EXPECT_EQ(empty.font_name, "Monospace");
  EXPECT_EQ(empty.font_size, 14);
  EXPECT_THROW(decode_sync_theme_payload(JsonValue::parse(R"({"font_size": "14"})")), json::Error);
  EXPECT_THROW(decode_sync_theme_payload(JsonValue::parse(R"({"tombstones": [{"theme_id": "x"}]})")), json::Error);
}

TEST(ThemeSyncMerge, ItsOwnExportChangesNothingWritesNothingAndCallsNoHook) {
  ThemeFixture fx;
  auto store = fx.make();
  store->save_custom_theme(sample_theme("custom-a", "A"));
  store->set_font_size(15);
  store->flush_persistence();
  std::filesystem::remove(fx.file());
  int hooks = 0;
  store->set_on_themes_mutated([&] { ++hooks; });
  EXPECT_EQ(store->apply_sync_payload(store->export_sync_payload()), 0);
  store->flush_persistence();
  EXPECT_FALSE(std::filesystem::exists(fx.file()));
  EXPECT_EQ(hooks, 0);
}

TEST(ThemeSyncMerge, CountsOneRemovalTwoAdditionsAndTheFontSizeAsFour) {
  ThemeFixture fx;
  auto store = fx.make();
  store->save_custom_theme(sample_theme("custom-old", "Old"));
  const auto old_time = store->custom_theme_updated_at().at("custom-old");
  int hooks = 0;
  store->set_on_themes_mutated([&] { ++hooks; });

  SyncThemePayload p = store->export_sync_payload();
  p.custom_themes = {sample_theme("custom-x", "X"), sample_theme("custom-y", "Y")};
  p.custom_theme_updated_at = {{"custom-x", old_time + 10}, {"custom-y", old_time + 10}};
  p.tombstones = {{"custom-old", old_time + 1}};
  p.font_size = 100;
  p.font_name = "  ";
  p.preferences_updated_at = store->preferences_updated_at() + 1;
  EXPECT_EQ(store->apply_sync_payload(p), 4);
  EXPECT_EQ(*store->font_size(), 28);
  EXPECT_EQ(*store->font_name(), "Monospace");
  EXPECT_EQ(store->preferences_updated_at(), p.preferences_updated_at);
  EXPECT_EQ(store->custom_theme_updated_at().at("custom-x"), old_time + 10);  // the sender's time
  ASSERT_EQ(store->custom_themes()->size(), 2u);
  EXPECT_EQ(hooks, 0);
  // The same payload again is nothing new.
  EXPECT_EQ(store->apply_sync_payload(p), 0);
}

TEST(ThemeSyncMerge, TiesKeepTheLocalStateEitherWay) {
  ThemeFixture fx;
  auto store = fx.make();
  store->save_custom_theme(sample_theme("custom-a", "A"));
  const auto t = store->custom_theme_updated_at().at("custom-a");

  SyncThemePayload tomb;
  tomb.tombstones = {{"custom-a", t}};
  EXPECT_EQ(store->apply_sync_payload(tomb), 0);
  EXPECT_EQ(store->custom_themes()->size(), 1u);
  EXPECT_EQ(store->tombstones().at("custom-a"), t);  // recorded all the same
  store->save_custom_theme(sample_theme("custom-a", "A again"));
  EXPECT_FALSE(store->tombstones().contains("custom-a"));

  // A theme at the time of a local tombstone is not restored; the same time as the local copy
  // does not replace it.
  store->delete_custom_theme("custom-a");
  const auto deleted = store->tombstones().at("custom-a");
  SyncThemePayload back;
  back.custom_themes = {sample_theme("custom-a", "Back")};
  back.custom_theme_updated_at = {{"custom-a", deleted}};
  EXPECT_EQ(store->apply_sync_payload(back), 0);
  EXPECT_TRUE(store->custom_themes()->empty());

  store->save_custom_theme(sample_theme("custom-b", "Mine"));
  SyncThemePayload same;
  same.custom_themes = {sample_theme("custom-b", "Theirs")};
  same.custom_theme_updated_at = {{"custom-b", store->custom_theme_updated_at().at("custom-b")}};
  EXPECT_EQ(store->apply_sync_payload(same), 0);
  EXPECT_EQ(store->theme("custom-b")->name, "Mine");
}

TEST(ThemeSyncMerge, ThemesWithoutTimesAndTombstonesAgainstThemesWithout) {
  ThemeFixture fx;
  fx.write_file(JsonValue::array({write(sample_theme("custom-bare", "Bare"))}).dump());
  auto store = fx.make();

  // A theme without a time of its own takes the payload's preference time; at 0 it is added
  // when new but never replaces a local theme without a time.
  SyncThemePayload zero;
  zero.custom_themes = {sample_theme("custom-bare", "Replaced?"), sample_theme("custom-new", "New"),
                        sample_theme("nord", "Built-in id")};
  zero.tombstones = {{"dracula", 99}};
  EXPECT_EQ(store->apply_sync_payload(zero), 1);
  EXPECT_EQ(store->theme("custom-bare")->name, "Bare");
  EXPECT_EQ(store->theme("nord")->name, "Nord");
  EXPECT_TRUE(store->tombstones().empty());

  // A tombstone removes a theme without an update time when its time is above 0; a theme that
  // comes with its own tombstone is skipped unless it is newer.
  SyncThemePayload both;
  both.tombstones = {{"custom-bare", 1}, {"custom-z", 50}};
  both.custom_themes = {sample_theme("custom-z", "Z")};
  both.custom_theme_updated_at = {{"custom-z", 50}};
  EXPECT_EQ(store->apply_sync_payload(both), 1);
  EXPECT_FALSE(store->theme("custom-bare"));
  EXPECT_FALSE(store->theme("custom-z"));
}

TEST(ThemeSyncMerge, RemovingTheGlobalThemeStampsNothingSoNewerPreferencesStillApply) {
  ThemeFixture fx;
  auto store = fx.make();
  const auto a = store->save_custom_theme(sample_theme("custom-a", "A"));
  store->set_global_theme(a.id);
  const auto stamp = store->preferences_updated_at();

  SyncThemePayload p;
  p.tombstones = {{"custom-a", store->custom_theme_updated_at().at("custom-a") + 1}};
  EXPECT_EQ(store->apply_sync_payload(p), 1);
  EXPECT_EQ(*store->global_theme_id(), "quarrin-deep-sea");
  EXPECT_EQ(store->preferences_updated_at(), stamp);
  EXPECT_EQ(fx.defaults->string(TerminalThemeStore::kGlobalIdKey), "quarrin-deep-sea");

  // Newer preferences naming a theme unknown here: the global theme stays, the rest is adopted.
  SyncThemePayload prefs;
  prefs.global_theme_id = "custom-elsewhere";
  prefs.font_name = "JetBrains Mono";
  prefs.preferences_updated_at = stamp + 100;
  EXPECT_EQ(store->apply_sync_payload(prefs), 1);
  EXPECT_EQ(*store->global_theme_id(), "quarrin-deep-sea");
  EXPECT_EQ(*store->font_name(), "JetBrains Mono");
  EXPECT_EQ(store->preferences_updated_at(), stamp + 100);

  prefs.global_theme_id = "nord";
  prefs.preferences_updated_at = stamp + 100;  // equal: the local preferences stay
  EXPECT_EQ(store->apply_sync_payload(prefs), 0);
  prefs.preferences_updated_at = stamp + 101;
  EXPECT_EQ(store->apply_sync_payload(prefs), 1);
  EXPECT_EQ(*store->global_theme_id(), "nord");
}

}  // namespace
}  // namespace quarrin::app
