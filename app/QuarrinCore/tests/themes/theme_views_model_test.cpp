// The theme drawer's and the custom theme editor's rules offscreen: selection per scope, the scope
// section, search tokens, filters and sections, the session context bar, typography steps, font
// grouping, Escape; suggested names, palette repair, the colour codec, the contrast grade, the hex
// cells, and the live preview's throttle on a virtual clock with save, cancel and delete.
#include <gtest/gtest.h>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/app/themes/theme_drawer_model.hpp"
#include "quarrin/app/themes/theme_editor_model.hpp"
#include "theme_support.hpp"

namespace quarrin::app {
namespace {

using namespace std::chrono_literals;
using testing::sample_theme;
using testing::ThemeFixture;
namespace td = theme_drawer;
namespace te = theme_editor;

// With no id passed, the key is left out of extra altogether, which is a different state from a
// key that holds a blank or the id of a theme that no longer exists.
HostItem host_with(std::optional<std::string> theme_id) {
  HostItem h;
  h.id = "host-1";
  h.name = "prod";
  if (theme_id) h.extra["terminal_theme_id"] = *theme_id;
  return h;
}

// Keeps the order of the input, so a comparison against it checks the sorting of a theme list as
// well as its members.
std::vector<std::string> ids(const std::vector<TerminalTheme>& themes) {
  std::vector<std::string> out;
  for (const auto& t : themes) out.push_back(t.id);
  return out;
}

// ---- drawer ----

TEST(ThemeDrawer, SelectionScopeSectionAndContextBarFollowOverrideHostAndGlobal) {
  ThemeFixture fx;
  auto store = fx.make();
  // The global theme, the host default and the later session override carry three different ids,
  // so a wrong answer shows which level it was taken from.
  store->set_global_theme("nord");
  const HostItem host = host_with("dracula");
  const HostItem deleted = host_with("custom-gone");
  const HostItem blank = host_with("   ");
  // A target pairs a session id with a pointer to the session's host. The hosts are locals
  // declared before the targets, since the targets point at them.
  const td::Target none{};
  const td::Target session{7, &host};

  // No session: global whatever the scope, no scope section, no editor session.
  EXPECT_EQ(td::effective_theme_id(*store, none, td::ThemeScope::Session), "nord");
  EXPECT_FALSE(td::scope_section(*store, none, td::ThemeScope::Session).shown);
  EXPECT_EQ(td::editor_scope_session_id(none, td::ThemeScope::Session), std::nullopt);
  EXPECT_EQ(td::scope_on_appearance(*store, none, td::ThemeScope::Session), td::ThemeScope::Global);

  // A valid host default: global scope shows the global theme with the dot and the banner.
  EXPECT_EQ(td::scope_on_appearance(*store, session, td::ThemeScope::Global), td::ThemeScope::Global);
  auto section = td::scope_section(*store, session, td::ThemeScope::Global);
  EXPECT_TRUE(section.active_dot && section.hint_banner && !section.context_bar);
  // Session 7 has no override yet, so session scope falls through to the host's dracula rather
  // than to the global nord.
  EXPECT_EQ(td::effective_theme_id(*store, session, td::ThemeScope::Session), "dracula");
  auto bar = td::context_bar(*store, session, false, false);
  // The session already shows what the host has saved, so saving again is blocked. Clearing the
  // host default is offered, but there is nothing to reset because the session has no override of
  // its own.
  EXPECT_EQ(bar.save_state, td::SaveButton::SavedOnHost);
  EXPECT_TRUE(bar.save_blocked && bar.clear && !bar.reset);

  // The session's own override wins and opens the drawer in session scope.
  store->set_session_theme("gruvbox-dark", 7);
  // Global scope is asked for and session scope comes back: an existing override outranks the
  // scope the drawer had before.
  EXPECT_EQ(td::scope_on_appearance(*store, session, td::ThemeScope::Global), td::ThemeScope::Session);
  EXPECT_EQ(td::selected_theme(*store, session, td::ThemeScope::Session).id, "gruvbox-dark");
  EXPECT_EQ(td::selected_theme(*store, session, td::ThemeScope::Global).id, "nord");
  bar = td::context_bar(*store, session, false, false);
  // The override differs from the host's dracula, so saving it to the host becomes possible, and
  // reset appears because there is now an override to drop.
  EXPECT_TRUE(bar.reset && bar.reset_short && !bar.save_blocked);
  EXPECT_EQ(bar.save_state, td::SaveButton::Save);
  // With both flags set the button shows its feedback state. The first flag alone blocks saving,
  // although the same override left saving open when both were false.
  EXPECT_EQ(td::context_bar(*store, session, true, true).save_state, td::SaveButton::Feedback);
  EXPECT_TRUE(td::context_bar(*store, session, true, false).save_blocked);

  // A host default naming a deleted theme: key present, no default; a blank one is no key.
  const td::Target stale{8, &deleted};
  // Two questions are kept apart here: whether the host carries a non-blank id, and whether that
  // id still names a theme. The stale host answers yes and no; the host with three spaces already
  // fails the first.
  EXPECT_TRUE(td::has_raw_saved_host_theme_key(stale));
  EXPECT_EQ(td::valid_saved_host_theme_id(*store, stale), std::nullopt);
  EXPECT_FALSE(td::scope_section(*store, stale, td::ThemeScope::Global).active_dot);
  EXPECT_FALSE(td::has_raw_saved_host_theme_key({8, &blank}));
  // A local shell without an override shows nothing under the segments.
  EXPECT_FALSE(td::scope_section(*store, {9, nullptr}, td::ThemeScope::Session).context_bar);
}

// The totals pin the built-in catalogue: 23 dark themes and 11 light ones make 34. Adding or
// removing a built-in theme changes the numbers here and in the editor's preset counts.
TEST(ThemeDrawer, SearchTokensFiltersAndSections) {
  ThemeFixture fx;
  auto store = fx.make();
  const auto all = td::filtered_themes(*store, td::ThemeFilter::All, "");
  EXPECT_EQ(all.size(), 34u);
  EXPECT_FALSE(td::shows_section_headers(*store, td::ThemeFilter::All, ""));

  // Both tokens have to match, which narrows 34 themes to one. The next query swaps the words,
  // changes the case and separates them with a tab, and must find the same theme.
  EXPECT_EQ(ids(td::filtered_themes(*store, td::ThemeFilter::All, "solarized light")),
            std::vector<std::string>{"solarized-light"});
  EXPECT_EQ(ids(td::filtered_themes(*store, td::ThemeFilter::All, "LIGHT\tsolarized")),
            std::vector<std::string>{"solarized-light"});
  EXPECT_EQ(td::search_tokens("  a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  const auto dark = td::filtered_themes(*store, td::ThemeFilter::Dark, "");
  // The kind of a theme is searchable text, so typing it under the All filter finds as many themes
  // as the Dark filter does. Case is ignored.
  EXPECT_EQ(td::filtered_themes(*store, td::ThemeFilter::All, "DaRk").size(), dark.size());
  EXPECT_EQ(dark.size(), 23u);
  EXPECT_EQ(td::filtered_themes(*store, td::ThemeFilter::All, "in").size(), 34u);  // "built-in"
  EXPECT_TRUE(td::filtered_themes(*store, td::ThemeFilter::Custom, "").empty());
  // A query of blanks counts as no query, so an empty custom list means that none has been made.
  // With "x" typed, the list may be empty merely because nothing matched, and the hint must not
  // claim otherwise.
  EXPECT_TRUE(td::empty_state(td::ThemeFilter::Custom, "  ").no_custom_yet);
  EXPECT_FALSE(td::empty_state(td::ThemeFilter::Custom, "x").no_custom_yet);
  EXPECT_TRUE(td::empty_state(td::ThemeFilter::Custom, "x").custom_icon);

  store->save_custom_theme(sample_theme("custom-a", "Harbor"));
  // Headers appear once there is a custom theme to separate from the built-in ones, and then under
  // the All filter with a blank query. The same call was false before the save, and the Dark
  // filter stays without headers after it.
  EXPECT_TRUE(td::shows_section_headers(*store, td::ThemeFilter::All, "   "));
  EXPECT_FALSE(td::shows_section_headers(*store, td::ThemeFilter::Dark, ""));
  const auto flat = td::filtered_themes(*store, td::ThemeFilter::All, "custom");
  EXPECT_EQ(ids(flat), std::vector<std::string>{"custom-a"});
  EXPECT_EQ(td::filtered_themes(*store, td::ThemeFilter::All, "a").back().id, "custom-a");  // built-in first
}

// The category is trimmed and compared with the theme's kind without regard to case. " dark " on a
// dark theme would repeat the kind and gives nothing, while " Warm " gives "Warm". A theme that is
// not built in gets no suffix, even with that same category.
TEST(ThemeDrawer, CategorySuffixSaysOnlyWhatTheKindDoesNot) {
  // A copy of the catalogue entry, so the edits below do not reach the shared catalogue.
  TerminalTheme t = *theme_catalog::theme("nord");
  t.category = " dark ";
  EXPECT_EQ(td::category_suffix(t), std::nullopt);
  t.category = " Warm ";
  EXPECT_EQ(td::category_suffix(t), "Warm");
  t.is_built_in = false;
  EXPECT_EQ(td::category_suffix(t), std::nullopt);
  LanguageStore zh;
  zh.set_language(UiLanguage::SimplifiedChinese);
  // The suffix logic works on the stored English word; translation happens separately when the
  // category is shown, and depends on the language store passed in.
  EXPECT_EQ(td::shown_category("Warm", zh), "暖色");
  EXPECT_EQ(td::shown_category("Warm", LanguageStore{}), "Warm");
  EXPECT_EQ(td::shown_category("Quarrin", zh), "Quarrin") << "the brand's name is the same in both";
}

// Sizes settle on the nearest half point, and a step is one whole point held between 9 and 28. So
// 12.3 reads as 12.5 and steps to 11.5 or 13.5, 13.005 reads as 13, and the two limits stay put
// when stepped outwards.
TEST(ThemeDrawer, TypographyStepsFormatsAndReset) {
  struct Case {
    double size;
    double down, up;
    std::string shown;
  };
  const Case cases[] = {{9, 9, 10, "9"}, {28, 27, 28, "28"}, {12.3, 11.5, 13.5, "12.5"}, {13.005, 12, 14, "13"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Exact comparison of doubles is sound here because whole and half points have exact binary
    // representations.
    EXPECT_EQ(td::size_step(c.size, -1), c.down);
    EXPECT_EQ(td::size_step(c.size, +1), c.up);
    EXPECT_EQ(td::formatted_font_size(c.size), c.shown);
  }
  EXPECT_EQ(td::typography_summary(td::kDefaultFontName, 14), "Monospace · 14 pt");
  EXPECT_EQ(td::typography_summary("JetBrains Mono", 12.5), "JetBrains Mono · 12.5 pt");
  // The size is rounded before it is compared with the default of 13, so 13.005 offers no reset.
  // The font name is compared exactly: a lower-case "monospace" counts as a change from the
  // default.
  EXPECT_FALSE(td::shows_font_reset("Monospace", 13.005));
  EXPECT_TRUE(td::shows_font_reset("monospace", 13));
  EXPECT_TRUE(td::shows_font_reset("Monospace", 12.3));
}

TEST(ThemeDrawer, InstalledFontsGroupIntoNerdFontsAndMonospace) {
  // The two lists carry the special cases together: names with a leading dot, a symbols font, a
  // family present in both lists, a family listed twice, and Menlo, which belongs to the system
  // group.
  const std::vector<std::string> families{
      "Hack Nerd Font", "MesloLGS NF", "Symbols Nerd Font Mono", "JetBrainsMono Nerd Font Mono", ".Hidden NF",
      "Menlo",          "DejaVu Sans"};
  const std::vector<std::string> mono{"JetBrains Mono", "Menlo",       "DejaVu Sans Mono",
                                      "JetBrains Mono", "MesloLGS NF", "Symbols Nerd Font Mono",
                                      ".Hidden Mono"};
  const auto groups = td::group_installed_fonts(families, mono);
  // Nerd fonts are gathered from both lists without repeats and ordered by name priority, highest
  // first: 340 for the JetBrainsMono entry, 330 for MesloLGS, then Hack. The symbols font is left
  // out although its name ranks at 520.
  EXPECT_EQ(groups.nerd_fonts,
            (std::vector<std::string>{"JetBrainsMono Nerd Font Mono", "MesloLGS NF", "Hack Nerd Font"}));
  // The duplicate is merged, the dotted name dropped and the rest sorted by name. Menlo is missing
  // because the system group already offers it, and the nerd fonts because they have their own
  // group.
  EXPECT_EQ(groups.monospace_fonts, (std::vector<std::string>{"DejaVu Sans Mono", "JetBrains Mono"}));

  const auto system = td::system_font_families(families);
  // Monospace leads the list although it is not among the installed families. Menlo follows
  // because it is installed; DejaVu Sans is not one of the system choices.
  EXPECT_EQ(system, (std::vector<std::string>{"Monospace", "Menlo"}));
  // This lookup ignores case, unlike the check for the font reset, so "menlo" is recognised as the
  // listed Menlo.
  EXPECT_FALSE(td::current_font_is_unknown_custom("menlo", system, groups));
  EXPECT_TRUE(td::current_font_is_unknown_custom("Fira Code", system, groups));

  struct Case {
    const char* name;
    int priority;
  };
  // The name is trimmed and matched without regard to case. Among variants of one family the Mono
  // build ranks above the plain one and the plain one above Propo (340, 310, 260). Zero means the
  // name is not a nerd font at all.
  for (const Case c : {Case{" symbols NERD font mono ", 520},
                       {"JetBrainsMono Nerd Font Mono", 340},
                       {"JetBrainsMono Nerd Font Propo", 260},
                       {"JetBrainsMono Nerd Font", 310},
                       {"MesloLGS NF", 330},
                       {"Hack NFM", 320},
                       {"FiraCode NF", 300},
                       {"Source Code Pro for Powerline", 160},
                       {"Menlo", 0}})
    EXPECT_EQ(td::nerd_font_name_priority(c.name), c.priority) << c.name;
}

// A default context closes the drawer, so plain_escape must start out true and the blocking flags
// false. Any one of the conditions tried below is enough to keep the drawer open.
TEST(ThemeDrawer, EscapeClosesOnlyAPlainUncontestedPress) {
  EXPECT_TRUE(td::escape_closes_drawer({}));
  td::EscapeContext c;
  c.composing = true;
  EXPECT_FALSE(td::escape_closes_drawer(c));
  // Pointers to members set one flag at a time in a fresh context, so a flag that had no effect
  // could not hide behind another that was still set.
  for (auto flag :
       {&td::EscapeContext::sheet_up, &td::EscapeContext::delete_pending, &td::EscapeContext::settings_window_active}) {
    td::EscapeContext e;
    e.*flag = true;
    EXPECT_FALSE(td::escape_closes_drawer(e));
  }
  td::EscapeContext modified;
  modified.plain_escape = false;
  EXPECT_FALSE(td::escape_closes_drawer(modified));
}

// ---- editor ----

TEST(ThemeEditor, SuggestedNamesStripTheCustomSuffixAndCountUp) {
  // The names are what matters here; the themes share one id, which plays no part in the
  // suggestion.
  const auto named = [](std::string n) { return sample_theme("x", std::move(n)); };
  EXPECT_EQ(te::suggested_name(named("Nord"), {"Nord"}), "Nord Custom");
  // Taken names are compared trimmed and without case, so " Nord Custom" and "nord custom 2"
  // occupy the first two candidates and the count goes on to 3.
  EXPECT_EQ(te::suggested_name(named("Nord"), {" Nord Custom", "nord custom 2"}), "Nord Custom 3");
  // A trailing "custom" with an optional number is removed before the suffix is added, so copying
  // a copy does not pile up suffixes. A name that is nothing but "Custom" has no base left to
  // strip to and is kept whole.
  EXPECT_EQ(te::suggested_name(named("Nord custom 7"), {}), "Nord Custom");
  EXPECT_EQ(te::suggested_name(named("Custom"), {}), "Custom Custom");
  EXPECT_EQ(te::suggested_name(std::nullopt, {"my custom theme"}), "My Custom Theme 2");
  EXPECT_EQ(te::dark_presets().size(), 23u);
  EXPECT_EQ(te::light_presets().size(), 11u);
}

TEST(ThemeEditor, ColourCodecAndContrastGrade) {
  // Components are clamped to the range 0 to 1, scaled to 255 and rounded: 0.5 gives 127.5 and
  // becomes 128, or 80 in hex; -0.2 becomes 00 and 1.4 becomes FF.
  EXPECT_EQ(te::hex_from_components(0.5, -0.2, 1.4), "#8000FF");
  LanguageStore language;
  TerminalTheme t = sample_theme("x", "x");
  t.background_hex = "#FFFFFF";
  t.foreground_hex = "#000000";
  auto g = te::contrast_grade(t, language);
  // The ratio is (lighter luminance + 0.05) / (darker luminance + 0.05). White on black gives 1.05
  // / 0.05 = 21, the largest possible value, and two equal colours give 1, the smallest.
  EXPECT_EQ(te::contrast_badge_text(g, language), "Contrast 21.0:1 · AAA");
  t.foreground_hex = t.background_hex;
  g = te::contrast_grade(t, language);
  EXPECT_TRUE(g.warning);
  EXPECT_EQ(te::contrast_badge_text(g, language), "Contrast 1.0:1 · Poor");
  t.background_hex = "nope";
  t.foreground_hex = "#FFFFFF";
  // An unreadable background does not make the grade fail. White text still reaches AAA, so the
  // colour used in its place must be a dark one.
  EXPECT_EQ(te::contrast_grade(t, language).label, "AAA");
  language.language.set(UiLanguage::SimplifiedChinese);
  t.foreground_hex = "#000000";
  EXPECT_NE(te::contrast_grade(t, language).label, "Poor");
}

TEST(ThemeEditor, HexCellRecoloursOnSixDigitsAndCommitsOrReverts) {
  // Mirrors the draft the cell reports to its owner; nullopt means there is no unfinished text. It
  // is declared before the cell because the cell's callback writes to it.
  std::optional<std::string> pending;
  te::HexCell cell("#000000", [&](std::optional<std::string> p) { pending = std::move(p); });
  std::string written;
  cell.on_colour = [&](const std::string& c) { written = c; };

  // A complete value with its hash recolours at once and leaves no draft. The colour is stored in
  // upper case, but the text stays as typed so that it does not change under the cursor.
  cell.typed("#ff0000");
  EXPECT_EQ(written, "#FF0000");
  EXPECT_EQ(pending, std::nullopt);
  EXPECT_EQ(cell.text(), "#ff0000");
  // Six digits without the hash also recolour at once, yet the text is not in its final form, so
  // it stays pending until the commit rewrites it as #00FF00.
  cell.typed("00ff00");
  EXPECT_EQ(cell.colour(), "#00FF00");
  EXPECT_EQ(pending, "00ff00");
  cell.commit();
  EXPECT_EQ(cell.text(), "#00FF00");
  EXPECT_EQ(pending, std::nullopt);

  // Three digits might be the start of six, so they do not recolour while typing. The commit reads
  // them as shorthand and doubles each digit: abc becomes #AABBCC.
  cell.typed("abc");
  EXPECT_EQ(cell.colour(), "#00FF00");
  EXPECT_EQ(pending, "abc");
  cell.commit();
  EXPECT_EQ(cell.colour(), "#AABBCC");

  // Five digits are neither form. The cell marks them as invalid, and the commit goes back to the
  // last good colour instead of storing them.
  cell.typed(" #12345 ");
  EXPECT_TRUE(cell.invalid_while_focused());
  cell.commit();
  EXPECT_EQ(cell.text(), "#AABBCC");
  cell.typed("");
  EXPECT_FALSE(cell.invalid_while_focused());
  // A doubled hash, a 0x prefix and an eight-digit value with alpha are refused rather than cut
  // down to something that fits.
  for (const char* bad : {"##FFFFFF", "0xFFFFFF", "#FFFFFF80"}) {
    cell.typed(bad);
    EXPECT_TRUE(cell.invalid_while_focused()) << bad;
  }
  cell.commit();
  EXPECT_EQ(cell.colour(), "#AABBCC");
  // The popover follows complete six-digit values while typing, so a three-digit shorthand yields
  // nothing there. Surrounding blanks and the line break are trimmed.
  EXPECT_EQ(te::popover_live_value("#0f0"), std::nullopt);
  EXPECT_EQ(te::popover_live_value(" 00ff00\n"), "#00FF00");
}

// Builds an editor over a real store and a queue whose time moves by hand. The store comes from fx
// and is therefore declared after it. The dismiss callback captures the fixture, so an editor must
// not outlive it; the tests declare theirs later, which destroys them first. Opening also calls
// appeared(), which sends the first preview, so send counts start at 1.
struct EditorFixture {
  ThemeFixture fx;
  std::unique_ptr<TerminalThemeStore> store = fx.make();
  std::shared_ptr<ManualDeliveryQueue> queue = std::make_shared<ManualDeliveryQueue>();
  int dismissed = 0;

  std::unique_ptr<te::EditorModel> open(CustomThemeEditorTarget target, std::optional<std::uint32_t> session) {
    auto m = std::make_unique<te::EditorModel>(*store, std::move(target), session, queue);
    m->on_dismiss = [this] { ++dismissed; };
    m->appeared();
    return m;
  }
};

TEST(ThemeEditor, LivePreviewSendsAtMostOncePerIntervalWithOneTrailingSend) {
  EditorFixture f;
  auto editor = f.open({CustomThemeEditorTarget::Create{*theme_catalog::theme("nord"), std::nullopt}}, std::nullopt);
  EXPECT_EQ(editor->draft().name, "Nord Custom");
  EXPECT_EQ(editor->previews_sent(), 1u);  // the first appearance
  EXPECT_FALSE(editor->reset_enabled());

  // Lets the interval opened by the first preview run out; otherwise the next change would be held
  // back instead of being sent at once.
  f.queue->advance(1s);
  editor->set_core_colour("background", "#010101");  // quiet before: at once
  EXPECT_EQ(editor->previews_sent(), 2u);
  // Both changes fall inside the interval that the send above opened. Running the due work after
  // each proves that they are waiting and not sent.
  for (const char* hex : {"#020202", "#030303"}) {
    f.queue->advance(10ms);
    editor->set_core_colour("background", hex);
    f.queue->run_due();
  }
  EXPECT_EQ(editor->previews_sent(), 2u);
  // Jumps to the one scheduled send. Two waiting changes cost one send, and an empty queue
  // afterwards shows that no second one was left behind.
  f.queue->run_next();
  EXPECT_EQ(editor->previews_sent(), 3u);  // merged into one, with the newest colour
  EXPECT_EQ((*f.store->preview())->theme.background_hex, "#030303");
  EXPECT_EQ(f.queue->next_due(), std::nullopt);

  editor->set_name("Renamed");  // the name is no part of the preview
  f.queue->advance(1s);
  f.queue->run_due();
  EXPECT_EQ(editor->previews_sent(), 3u);

  // Switched off while a send is pending: nothing more, and the terminals get their own back.
  editor->set_ansi_colour(3, "#ABCDEF");
  // The palette change above went out at once as the fourth send. This second one, 5 ms later, is
  // still waiting when the preview is switched off, so the count must stay at 4 even after a full
  // second.
  f.queue->advance(5ms);
  editor->set_ansi_colour(3, "#ABCDEE");
  editor->set_live_preview_enabled(false);
  f.queue->advance(1s);
  f.queue->run_due();
  EXPECT_EQ(editor->previews_sent(), 4u);
  // The outer dereference reads the observable, and the optional inside it must be empty:
  // switching off withdraws the preview as well as stopping further sends.
  EXPECT_FALSE(*f.store->preview());
}

TEST(ThemeEditor, SaveAppliesToTheSessionOrGloballyAndCancelStoresNothing) {
  EditorFixture f;
  {
    auto editor = f.open({CustomThemeEditorTarget::Create{std::nullopt, 5}}, 5);
    // Gives the draft a change that would be visible in the store or the preview if cancelling let
    // it through.
    editor->set_core_colour("background", "#123456");
    editor->cancel();
    EXPECT_TRUE(f.store->custom_themes()->empty());
    EXPECT_FALSE(*f.store->preview());
  }
  {
    auto editor = f.open({CustomThemeEditorTarget::Create{std::nullopt, 5}}, 5);
    // Saving settles the hex drafts still being typed. "abc" is valid shorthand and is stored as
    // #AABBCC, while "#12G" is not hex and leaves the cursor colour at the default theme's value.
    editor->update_pending_hex_draft("foreground", "abc");
    editor->update_pending_hex_draft("cursor", "#12G");
    const auto id = editor->save_and_apply();
    ASSERT_TRUE(id);
    // The target names session 5, so the new theme becomes that session's override and the global
    // theme keeps its default.
    EXPECT_EQ(f.store->session_theme_overrides()->at(5), *id);
    EXPECT_EQ(*f.store->global_theme_id(), "quarrin-deep-sea");
    EXPECT_EQ(f.store->theme(*id)->foreground_hex, "#AABBCC");
    EXPECT_EQ(f.store->theme(*id)->cursor_hex, theme_catalog::default_theme().cursor_hex);
  }
  // An edited built-in theme is stored under a new id, and that id is applied.
  {
    auto editor = f.open({CustomThemeEditorTarget::Edit{*theme_catalog::theme("nord"), std::nullopt}}, std::nullopt);
    // Editing a built-in theme counts as making a new one. Without a session the saved copy is
    // applied globally.
    EXPECT_FALSE(editor->is_editing_existing());
    const auto id = editor->save_and_apply();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, "nord");
    EXPECT_EQ(*f.store->global_theme_id(), *id);
  }
  // A blank name saves nothing and keeps the editor.
  {
    auto editor = f.open({CustomThemeEditorTarget::Create{std::nullopt, std::nullopt}}, std::nullopt);
    editor->set_name("  ");
    EXPECT_EQ(editor->save_and_apply(), std::nullopt);
    // The two themes are those saved by the two blocks before; the refused save added none.
    EXPECT_EQ(f.store->custom_themes()->size(), 2u);
  }
  // The cancel and the two successful saves dismissed the editor, one each. The blank name did
  // not, so the user can correct it.
  EXPECT_EQ(f.dismissed, 3);
}

TEST(ThemeEditor, DeleteRemovesAnExistingCustomThemeAndItsTerminalsFallBack) {
  EditorFixture f;
  TerminalTheme saved = f.store->save_custom_theme(sample_theme("custom-a", "Mine"));
  // Shortens the palette to 12 colours after saving, to hand the editor an incomplete theme. The
  // draft must be filled up to the 16 ANSI colours.
  saved.ansi_palette_hex.resize(12);
  f.store->set_global_theme(saved.id);
  auto editor = f.open({CustomThemeEditorTarget::Edit{saved, std::nullopt}}, std::nullopt);
  EXPECT_TRUE(editor->is_editing_existing());
  EXPECT_EQ(editor->draft().ansi_palette_hex.size(), 16u);
  // Copies the colours of another theme into the draft. The draft now differs from its starting
  // point, which enables reset, and the reset revision moves from 0 to 1.
  editor->clone_palette(*theme_catalog::theme("solarized-light"));
  EXPECT_EQ(editor->draft().background_hex, "#FDF6E3");
  EXPECT_EQ(editor->reset_revision(), 1);
  EXPECT_TRUE(editor->reset_enabled());
  editor->delete_theme();
  EXPECT_FALSE(f.store->theme("custom-a"));
  // The deleted theme was also the global one. Resolving without a session or host must then reach
  // the default theme and not a dangling id.
  EXPECT_EQ(f.store->resolved_theme(std::nullopt, nullptr, true).id, "quarrin-deep-sea");
}

}  // namespace
}  // namespace quarrin::app
