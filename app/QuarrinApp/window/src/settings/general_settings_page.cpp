/*
 * Draws the general settings page as a scrolling column of three cards (language, workspace
 * shortcuts, about) above a fixed footer. The constructor ties the page to its sources through
 * refresher_, whose callback is build(); build() makes a whole new widget tree from the current
 * values and swaps it for the one in content_. Click handlers change shared state reached through
 * context_ instead of editing the page's widgets, and a watched change then brings the new look.
 * Tools shown in the main window go through open_in_main_window(), which takes one path for a
 * sheet and another otherwise.
 */
#include <QComboBox>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QCoreApplication>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/sync/sync_manager.hpp"
#include "quarrin/app/update/update_controller.hpp"
#include "quarrin/app/window/settings/app_settings_view.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/themes/theme_access.hpp"
#include "support/settings_support.hpp"

namespace quarrin::app {

using namespace settings_ui;

namespace {

// The three colours are filled in by one arg() call, so their order must match %1 text, %2
// background and %3 border. The caller still has to add the button to a layout.
QPushButton* bordered(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 0.75px solid %3;"
                     " border-radius: 6px; padding: 4px 10px; font-size: 12px; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder)));
  return b;
}

}  // namespace

// The outer layout has to exist before build() runs, because build() ends by adding its tree to
// layout().
GeneralSettingsPage::GeneralSettingsPage(ViewContext& context, bool is_sheet, std::function<void()> dismiss,
                                         QWidget* parent)
    : QWidget(parent), context_(context), is_sheet_(is_sheet), dismiss_(std::move(dismiss)), refresher_(this, [this] {
        build();
      }) {
  setObjectName(QStringLiteral("generalSettingsPage"));
  brand::fill_background(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // Language affects every text; hosts and sessions feed the counts line, the sync settings the
  // sync line and the update state the update row. The sync and update objects are optional, so
  // each is tested before it is watched.
  refresher_.watch(context_.language.language);
  refresher_.watch(context_.store.hosts);
  refresher_.watch(context_.store.sessions);
  if (context_.sync) refresher_.watch(context_.sync->settings);
  if (context_.updates) refresher_.watch(context_.updates->update_state);
  build();
}

// Widgets are children of the new tree while their connections use the page as context, so
// handlers go away with the old buttons. Handlers fetch what they need from context_ at click
// time, not from values read here.
void GeneralSettingsPage::build() {
  // The page holds no state: it is drawn again from its sources on every change.
  auto& l = context_.language;
  // The new tree stays outside the page's layout until the end, so the previous content remains in
  // place while this one is filled.
  auto* fresh = new QWidget(this);
  brand::fill_background(fresh);
  auto* page = new QVBoxLayout(fresh);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  // The cards go into body and column and scroll; the divider and footer are added to page
  // directly, so they stay put below.
  const ScrollingColumn scrolled = scrolling_column(fresh, page, 16, 16, 14);
  QWidget* body = scrolled.body;
  QVBoxLayout* column = scrolled.column;

  // Language.
  QVBoxLayout* lang = nullptr;
  // card() sets lang to the layout inside the card, so lang is null until this call returns. The
  // two cards further down work the same way.
  column->addWidget(card(q(l.t("Language & Localization", "语言与本地化")), body, lang, 14));
  auto* lang_row = new QHBoxLayout;
  lang_row->setSpacing(12);
  auto* lang_texts = new QVBoxLayout;
  lang_texts->setSpacing(3);
  lang_texts->addWidget(label(q(l.t("Interface Language", "界面语言")), body, 13.5, brand::kFrostText, true));
  auto* lang_help =
      label(q(l.t("Default language is English. Switch between English and Simplified Chinese at any time.",
                  "默认语言为英语。可随时在英语和简体中文之间切换。")),
            body, 11.5, brand::kMutedText);
  lang_help->setWordWrap(true);
  lang_texts->addWidget(lang_help);
  lang_row->addLayout(lang_texts, 1);
  auto* menu = new QComboBox(body);
  menu->setObjectName(QStringLiteral("languageMenu"));
  menu->setAccessibleName(q(l.t("Language", "语言")));
  menu->setFixedWidth(150);
  // Items are added in the order of kAllAppLanguages, so a menu index is also an index into that
  // array. The handler below relies on this.
  for (AppLanguage language : kAllAppLanguages) menu->addItem(q(native_name(language)));
  // Index 1 must be Simplified Chinese in kAllAppLanguages; anything else selects index 0. Setting
  // the index in code does not emit activated, so a rebuild does not choose a language again.
  menu->setCurrentIndex(*l.language == AppLanguage::SimplifiedChinese ? 1 : 0);
  // The menu applies and announces every choice, also the language in use.
  connect(menu, &QComboBox::activated, this, [this](int index) {
    if (index < 0 || index >= static_cast<int>(kAllAppLanguages.size())) return;
    choose_language(context_.language, context_.ui.toast_presenter(), kAllAppLanguages[index], false);
  });
  lang_row->addWidget(menu);
  lang->addLayout(lang_row);
  auto* cards = new QHBoxLayout;
  cards->setSpacing(10);
  for (AppLanguage language : kAllAppLanguages) {
    const bool selected = *l.language == language;
    const QString name = q(native_name(language));
    const QString subtitle = language == AppLanguage::English
                                 ? q(l.t("Default \u00B7 Standard English UI", "默认 \u00B7 标准英文界面"))
                                 : q(l.t("Simplified Chinese UI", "简体中文界面"));
    // The tag belongs to the visible text only: the English card's first line is the name, three
    // spaces and the tag, while the other card shows just its name. The accessible name leaves the
    // tag out.
    const QString tag =
        language == AppLanguage::English ? QStringLiteral("   ") + q(l.t("DEFAULT", "默认")) : QString();
    auto* b = new QToolButton(body);
    b->setObjectName(QStringLiteral("languageCard-") + q(raw_value(language)));
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setIcon(brand::icon(selected ? "done-filled" : "circle", selected ? brand::kLuminousCursor : brand::kMutedText));
    b->setIconSize(QSize(16, 16));
    b->setText(literal(name + tag + QStringLiteral("\n") + subtitle));
    b->setAccessibleName(name);
    b->setAccessibleDescription(subtitle);
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // the row shares its width
    // The multi-argument arg() takes strings, which is why the border width is passed as text: 1.2
    // for the selected card, 0.75 otherwise.
    b->setStyleSheet(
        QStringLiteral("QToolButton { color: %1; background: %2; border: %3px solid %4; border-radius: 8px;"
                       " padding: 8px 10px; font-size: 13px; text-align: left; }")
            .arg(brand::css(brand::kFrostText),
                 selected ? brand::css(brand::kSeaGlassTeal, 0.16) : brand::css(brand::kDeepNavyDark, 0.75),
                 selected ? QStringLiteral("1.2") : QStringLiteral("0.75"),
                 selected ? brand::css(brand::kLuminousCursor) : brand::css(brand::kSubtleBorder, 0.75)));
    // The language is captured by value because the loop variable is gone by the time of a click.
    // The last argument is true here and false for the menu.
    connect(b, &QToolButton::clicked, this,
            [this, language] { choose_language(context_.language, context_.ui.toast_presenter(), language, true); });
    // Equal stretch together with the ignored width hint gives the cards the same width, however
    // long their texts are.
    cards->addWidget(b, 1);
  }
  lang->addLayout(cards);

  // Workspace.
  QVBoxLayout* work = nullptr;
  column->addWidget(card(q(l.t("Workspace & Shortcuts", "工作区与快捷入口")), body, work));
  auto* theme_row = new QHBoxLayout;
  auto* theme_texts = new QVBoxLayout;
  theme_texts->setSpacing(2);
  theme_texts->addWidget(
      label(q(l.t("Terminal Theme & Typography", "终端主题与字体")), body, 12.5, brand::kFrostText, true));
  // The global theme and typography the terminals use; the built-in default where no theme store
  // runs (views tested on their own).
  const TerminalThemeStore* themes = shared_theme_store();
  const TerminalTheme theme =
      themes ? themes->resolved_theme(std::nullopt, nullptr, false) : theme_catalog::default_theme();
  auto* summary = label(q(theme_summary(theme.name, theme.font_name, theme.font_size)), body, 11, brand::kSeaGlassTeal,
                        false, true);
  summary->setObjectName(QStringLiteral("themeSummary"));
  theme_texts->addWidget(summary);
  theme_row->addLayout(theme_texts, 1);
  auto* drawer = bordered(q(l.t("Open Theme Drawer", "打开主题抽屉")), body);
  // The inner lambda binds a reference to the UI state itself, not to the page. The action may run
  // after the sheet has been dismissed, so it must not use this.
  connect(drawer, &QPushButton::clicked, this,
          [this] { open_in_main_window([&ui = context_.ui] { ui.set_theme_drawer_presented(true); }); });
  theme_row->addWidget(drawer);
  work->addLayout(theme_row);
  work->addWidget(divider(body));
  auto* tools = new QHBoxLayout;
  tools->setSpacing(8);
  // Each action receives the UI state as a parameter, so the table entries capture nothing and can
  // be run later without the page.
  struct Tool {
    const char* symbol;
    std::string title;
    std::function<void(WorkspaceUIState&)> act;
  };
  const Tool list[] = {
      {"quick-command-filled", l.t("Quick Commands", "快捷命令"),
       [](WorkspaceUIState& ui) { ui.is_quick_command_manager_presented.set(true); }},
      {"highlighter", l.t("Highlight Sets", "高亮规则集"),
       [](WorkspaceUIState& ui) { ui.is_highlight_sets_manager_presented.set(true); }},
      {"forwards", l.t("Port Forwards", "端口转发"),
       [](WorkspaceUIState& ui) { ui.set_port_forward_drawer_presented(true, std::nullopt); }},
      {"list", l.t("MCP Audit Logs", "MCP 审计日志"),
       [](WorkspaceUIState& ui) { ui.is_audit_log_presented.set(true); }},
  };
  for (const Tool& tool : list) {
    auto* b = new QToolButton(body);
    b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    b->setIcon(brand::icon(tool.symbol, brand::kSeaGlassTeal));
    b->setText(literal(q(tool.title)));
    b->setAccessibleName(q(tool.title));
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // the row shares its width
    b->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: 0.75px solid %3;"
                                    " border-radius: 7px; padding: 6px 6px; font-size: 11.5px; }")
                         .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark, 0.75),
                              brand::css(brand::kSubtleBorder, 0.75)));
    // The list is local to build(), so the handler needs its own copy of the function; a reference
    // to tool would dangle at click time. The inner lambda copies it once more for the delayed
    // run.
    auto act = tool.act;
    connect(b, &QToolButton::clicked, this,
            [this, act] { open_in_main_window([&ui = context_.ui, act] { act(ui); }); });
    tools->addWidget(b, 1);
  }
  work->addLayout(tools);

  // About.
  QVBoxLayout* about = nullptr;
  column->addWidget(card(q(l.t("About Quarrin", "关于 Quarrin")), body, about));
  auto* about_row = new QHBoxLayout;
  about_row->setSpacing(14);
  auto* logo = new QLabel(body);
  logo->setPixmap(brand::logo(40));
  about_row->addWidget(logo);
  auto* names = new QVBoxLayout;
  names->setSpacing(3);
  auto* name_row = new QHBoxLayout;
  name_row->setSpacing(8);
  name_row->addWidget(label(QStringLiteral("Quarrin"), body, 14, brand::kFrostText, true));
  auto* version =
      label(QStringLiteral("v") + q(QuarrinCoreVersion::kCurrent), body, 11, brand::kLuminousCursor, true, true);
  version->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 6px; padding: 2px 7px; }")
                             .arg(brand::css(brand::kSeaGlassTeal, 0.16)));
  name_row->addWidget(version);
  name_row->addStretch(1);
  names->addLayout(name_row);
  // The tagline wraps: on one line its English text is wider than the sheet's column, and the
  // cards would be pushed past the right edge.
  auto* tagline =
      label(q(l.t("Native SSH, SFTP, Windows RDP & Brisle Operations Workbench \u00B7 The Quarrin developers",
                  "原生 SSH、SFTP、Windows RDP 与 Brisle 运维工作台 \u00B7 Quarrin 开发者")),
            body, 11, brand::kMutedText);
  tagline->setWordWrap(true);
  names->addWidget(tagline);
  about_row->addLayout(names, 1);
  auto* facts = new QVBoxLayout;
  facts->setSpacing(3);
  auto* counts = label(q(counts_line(context_.store.hosts->size(), context_.store.sessions->size(), l)), body, 11,
                       brand::kMutedText, false, true);
  counts->setObjectName(QStringLiteral("countsLine"));
  counts->setAlignment(Qt::AlignRight);
  facts->addWidget(counts);
  // A missing sync manager and a disabled one give the same line and colour. The pointer test
  // comes first so that a null sync is never dereferenced.
  const bool sync_on = context_.sync && context_.sync->settings->is_enabled;
  auto* sync = label(q(sync_line(sync_on, l)), body, 10.5, sync_on ? brand::kLuminousCursor : brand::kMutedText);
  sync->setAlignment(Qt::AlignRight);
  facts->addWidget(sync);
  about_row->addLayout(facts);
  about->addLayout(about_row);
  about->addWidget(divider(body));
  auto* update_row = new QHBoxLayout;
  // Without an update controller a default state is used. The state and the info taken from it
  // serve this drawing only; the click handler reads the update state afresh.
  const update::UpdateState state = context_.updates ? *context_.updates->update_state : update::UpdateState{};
  const auto* info = state.available_info();
  const bool has_update = info != nullptr;
  // Empty when no update is available, otherwise the version text passed to update_line().
  const std::optional<std::string> latest =
      info ? std::optional(info->latest_version.description()) : std::optional<std::string>();
  const bool auto_check = context_.updates ? context_.updates->auto_check_updates() : false;
  update_row->addWidget(icon_label(has_update ? "download-filled" : "update-check",
                                   has_update ? brand::kLuminousCursor : brand::kMutedText, 14, body));
  update_row->addWidget(label(q(update_line(latest, auto_check, l)), body, 11.5,
                              has_update ? brand::kLuminousCursor : brand::kMutedText, has_update));
  update_row->addStretch(1);
  auto* update_button = bordered(q(update_button_title(has_update, l)), body);
  update_button->setObjectName(QStringLiteral("softwareUpdateButton"));
  // Whether to start a check is settled before the tab changes, and kept in locals, so the last
  // step reads nothing from the page after the switch. With no update controller, both flags are
  // false and the click just opens the Updates tab.
  connect(update_button, &QPushButton::clicked, this, [this] {
    auto* updates = context_.updates;
    const bool has = updates && updates->update_state->available_info() != nullptr;
    const bool check = updates && update_button_starts_check(has, *updates->update_state);
    context_.ui.selected_settings_tab.set(AppSettingsTab::Updates);
    if (check) updates->check_for_updates(true);
  });
  update_row->addWidget(update_button);
  about->addLayout(update_row);
  // The stretch takes up spare height, keeping the cards at the top of a tall window.
  column->addStretch(1);

  // Footer.
  page->addWidget(divider(fresh));
  auto* footer = new QHBoxLayout;
  footer->setContentsMargins(20, 12, 20, 12);
  footer->addWidget(icon_label("globe", brand::kMutedText, 12, fresh));
  auto* hint = label(q(l.t("Language changes take effect immediately across all Quarrin windows and menus.",
                           "语言切换会立即应用到所有 Quarrin 窗口和菜单。")),
                     fresh, 11, brand::kMutedText);
  hint->setWordWrap(true);
  footer->addWidget(hint, 1);
  if (is_sheet_) {
    auto* done = prominent(q(l.t("Done", "完成")), fresh);
    done->setObjectName(QStringLiteral("settingsDone"));
    // Calling an empty std::function throws, hence the test; without a dismiss callback the button
    // does nothing.
    connect(done, &QPushButton::clicked, this, [this] {
      if (dismiss_) dismiss_();
    });
    footer->addWidget(done);
  }
  page->addLayout(footer);

  // The old tree is hidden at once so it takes no room beside the new one. Its deletion waits for
  // the event loop, because a rebuild may be set off by a click on one of its own buttons, which
  // must outlive its signal.
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = fresh;
  layout()->addWidget(fresh);
}

// The action is owned by this call and moved on to either the timer or the presenter. It may run
// later, so callers must capture only what outlives the page.
void GeneralSettingsPage::open_in_main_window(std::function<void()> action) {
  // The tools live in the main window: the settings get out of the way first.
  if (is_sheet_) {
    if (dismiss_) dismiss_();
    // The application is the timer's context, not the page: Qt drops a single shot whose context
    // object is destroyed, and dismissing may destroy this page. The action runs 120 ms later,
    // even when there was no dismiss callback to call.
    QTimer::singleShot(120, QCoreApplication::instance(), std::move(action));
    return;
  }
  // Outside a sheet nothing is dismissed; the presenter takes over the action along with the
  // request to raise the main window.
  context_.ui.main_window_presenter().bring_main_window_to_front(std::nullopt, false, std::move(action));
}

}  // namespace quarrin::app
