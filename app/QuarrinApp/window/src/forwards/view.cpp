// The port-forward drawer's content (support.hpp): header with the active badge,
// "New" and close; the host scope chip or the filter pills and the search field; the callout of
// an unsaved session; the inline editor; one card per listed rule (kept by rule id, so a status
// event restyles only its card); the empty state; the footer with "Stop All"; the delete and
// open-proxy questions; and Esc, through an application event filter while the drawer is shown.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "support.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

namespace quarrin::app {

using namespace forward_drawer;

namespace {

// Whether Esc belongs to the focused widget: a text being edited keeps it.
bool text_has_focus() {
  QWidget* w = QApplication::focusWidget();
  if (!w) return false;
  if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)) return true;
  // A spin box gives Esc up when it is read-only, whereas the text widgets above keep it even
  // then.
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) return !spin->isReadOnly();
  return false;
}

}  // namespace

// Builds the whole widget tree once, leaving many labels empty, then connects user actions to the
// model and watches the state behind them. Handlers change the model and not the widgets; the
// refresher then calls apply(), which copies the new state back. The model is built from the same
// store, UI state and language that apply() reads, with the desktop-open and clipboard functions
// passed in as its platform hooks.
PortForwardDrawerView::PortForwardDrawerView(ViewContext& context, std::function<bool()> can_dismiss_on_escape,
                                             QWidget* parent)
    : QFrame(parent),
      context_(context),
      can_dismiss_(std::move(can_dismiss_on_escape)),
      model_(std::make_unique<PortForwardDrawer>(
          context.store, context.ui, context.language,
          PortForwardDrawer::Platform{forward_views::open_with_desktop, forward_views::copy_to_clipboard})),
      refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("forwardDrawer"));
  setAccessibleName(QString::fromStdString(TL("Port Forwards", "端口转发")));
  // The object name in the selector matters: QLabel derives from QFrame, so a bare QFrame rule
  // would also paint the labels inside. The chip, search box and callout frames use named
  // selectors for the same reason.
  setStyleSheet(QStringLiteral("QFrame#forwardDrawer { background: %1; }").arg(brand::css(brand::kDeepNavyDark)));
  auto& m = *model_;
  const auto& l = context_.language;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // ---- header
  auto* head = drawer_header_row();
  auto* icon = drawer_header_symbol("forwards-filled", 16, this);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(1);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(6);
  auto* title = title_ = plain_label(QString(), this);
  title->setFont(font_px(14, QFont::Bold));
  title->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
  badge_ = plain_label(QString(), this);
  badge_->setFont(font_px(9.5, QFont::Bold, true));
  badge_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 7px; padding: 1px 6px;")
                            .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor)));
  title_row->addWidget(title);
  title_row->addWidget(badge_);
  title_row->addStretch();
  auto* subtitle = subtitle_ = plain_label(QString(), this);
  subtitle->setFont(font_px(10));
  subtitle->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  titles->addLayout(title_row);
  titles->addWidget(subtitle);
  new_ = new QPushButton(this);
  new_->setFont(font_px(11, QFont::DemiBold));
  new_->setCursor(Qt::PointingHandCursor);
  connect(new_, &QPushButton::clicked, this, [this] { model_->toggle_create(); });
  auto* close = forward_views::icon_button("close", brand::kMutedText,
                                           l.t("Close Port Forwards Drawer", "关闭端口转发抽屉"), this);
  close_ = close;
  close->setFixedSize(24, 24);
  close->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 6px; }"
                                      "QToolButton:hover { background: %1; }")
                           .arg(brand::css(brand::kDeepNavyElevated, 0.85)));
  connect(close, &QToolButton::clicked, this, [this] { model_->close(); });
  head->addWidget(icon);
  head->addLayout(titles, 1);
  head->addWidget(new_);
  head->addWidget(close);
  column->addLayout(head);

  // ---- scope and search
  auto* section = new QVBoxLayout;
  section->setContentsMargins(12, 0, 12, 9);
  section->setSpacing(7);
  scope_chip_ = new QFrame(this);
  scope_chip_->setObjectName(QStringLiteral("scopeChip"));
  scope_chip_->setStyleSheet(
      QStringLiteral("QFrame#scopeChip { background: %1; border: 1px solid %2; border-radius: 7px; }")
          .arg(brand::css(brand::kSeaGlassTeal, 0.14), brand::css(brand::kSeaGlassTeal, 0.35)));
  auto* chip_row = new QHBoxLayout(scope_chip_);
  chip_row->setContentsMargins(8, 5, 8, 5);
  chip_row->setSpacing(6);
  auto* server = new QLabel(scope_chip_);
  server->setPixmap(brand::icon("server", brand::kLuminousCursor).pixmap(10, 10));
  scope_text_ = plain_label(QString(), scope_chip_);
  scope_text_->setFont(font_px(11, QFont::DemiBold));
  scope_text_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
  // Dev is just a starting value; apply() sets the host's own environment whenever the chip is
  // shown.
  scope_env_ = new EnvBadge(HostEnv::Dev, true, scope_chip_);
  auto* show_all = new QPushButton(q(l.t("Show All", "显示全部")), scope_chip_);
  show_all->setFlat(true);
  show_all->setFont(font_px(10, QFont::Medium));
  show_all->setIcon(brand::icon("cancel-filled", brand::kMutedText));
  show_all->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: none; }").arg(brand::css(brand::kMutedText)));
  connect(show_all, &QPushButton::clicked, this, [this] { model_->clear_host_filter(); });
  chip_row->addWidget(server);
  chip_row->addWidget(scope_text_);
  chip_row->addWidget(scope_env_);
  chip_row->addStretch();
  chip_row->addWidget(show_all);
  section->addWidget(scope_chip_);

  pills_ = new QWidget(this);
  auto* pill_row = new QHBoxLayout(pills_);
  pill_row->setContentsMargins(0, 0, 0, 0);
  pill_row->setSpacing(4);
  for (int i = 0; i < 3; ++i) {
    pill_buttons_[i] = new QPushButton(pills_);
    pill_buttons_[i]->setFont(font_px(11, QFont::Medium));
    pill_buttons_[i]->setCursor(Qt::PointingHandCursor);
    // Button i selects the FilterTab with the numeric value i, while apply() takes its title and
    // highlight from entry i of the pills list. The enum and that list therefore have to keep the
    // same order, or a pill would select a different tab from the one it names.
    const FilterTab tab = static_cast<FilterTab>(i);
    connect(pill_buttons_[i], &QPushButton::clicked, this, [this, tab] { model_->selected_filter.set(tab); });
    pill_row->addWidget(pill_buttons_[i], 1);
  }
  section->addWidget(pills_);

  search_box_ = new QFrame(this);
  search_box_->setObjectName(QStringLiteral("searchBox"));
  search_box_->setStyleSheet(
      QStringLiteral("QFrame#searchBox { background: %1; border: 1px solid %2; border-radius: 6px; }"
                     "QLineEdit { background: transparent; border: none; color: %3; }")
          .arg(brand::css(brand::kDeepNavy, 0.85), brand::css(brand::kSubtleBorder), brand::css(brand::kFrostText)));
  auto* search_row = new QHBoxLayout(search_box_);
  search_row->setContentsMargins(8, 5, 8, 5);
  search_row->setSpacing(6);
  auto* glass = new QLabel(search_box_);
  glass->setPixmap(brand::icon("search", brand::kMutedText).pixmap(11, 11));
  search_ = new QLineEdit(search_box_);
  search_->setFont(font_px(11.5));
  search_->setPlaceholderText(q(l.t("Filter by name, port, host, target...", "按名称、端口、主机或目标筛选…")));
  search_->setAccessibleName(search_->placeholderText());
  // textEdited fires on the user's typing and not on setText, so apply() can write the field
  // without the change coming back here as a new edit.
  connect(search_, &QLineEdit::textEdited, this,
          [this](const QString& t) { model_->search_text.set(t.toStdString()); });
  search_clear_ =
      forward_views::icon_button("cancel-filled", brand::kMutedText, l.t("Clear Filter", "清空筛选"), search_box_);
  search_clear_->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; }"));
  // Clears the model's text and leaves the field alone; apply() then sees that the two differ and
  // empties the field.
  connect(search_clear_, &QToolButton::clicked, this, [this] { model_->search_text.set(std::string()); });
  search_row->addWidget(glass);
  search_row->addWidget(search_, 1);
  search_row->addWidget(search_clear_);
  section->addWidget(search_box_);
  column->addLayout(section);
  column->addWidget(section_divider(this));

  // ---- the list
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content follow the viewport's width, which the word-wrapped labels need, since
  // horizontal scrolling is switched off.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  brand::fill_background(content);
  list_ = new QVBoxLayout(content);
  list_->setContentsMargins(12, 12, 12, 12);
  list_->setSpacing(10);

  callout_ = new QFrame(content);
  callout_->setObjectName(QStringLiteral("callout"));
  callout_->setStyleSheet(QStringLiteral("QFrame#callout { background: %1; border: 1px solid %2; border-radius: 8px; }")
                              .arg(brand::css(brand::kSeaGlassTeal, 0.12), brand::css(brand::kSeaGlassTeal, 0.45)));
  auto* callout = new QVBoxLayout(callout_);
  callout->setContentsMargins(10, 10, 10, 10);
  callout->setSpacing(8);
  callout_title_ = plain_label(QString(), callout_);
  callout_title_->setFont(font_px(11.5, QFont::DemiBold));
  callout_title_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
  callout_text_ = plain_label(QString(), callout_);
  callout_text_->setWordWrap(true);
  callout_text_->setFont(font_px(10.5));
  callout_text_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  callout_button_ = new QPushButton(callout_);
  callout_button_->setFont(font_px(11, QFont::DemiBold));
  callout_button_->setIcon(brand::icon("import", brand::kDeepNavyDark));
  callout_button_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; "
                                                "border-radius: 5px; padding: 4px 10px; }"
                                                "QPushButton:disabled { background: %3; }")
                                     .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal),
                                          brand::css(brand::kSeaGlassTeal, 0.35)));
  connect(callout_button_, &QPushButton::clicked, this, [this] {
    // The session is looked up again at the click, because it may have ended or changed since the
    // callout was drawn; with none active the click does nothing.
    if (auto session = model_->active_ephemeral_session()) model_->promote_active_ephemeral_session(*session);
  });
  callout->addWidget(callout_title_);
  callout->addWidget(callout_text_);
  callout->addWidget(callout_button_, 0, Qt::AlignRight);
  list_->addWidget(callout_);

  editor_ = new PortForwardEditorCard(m, content);
  list_->addWidget(editor_);

  empty_ = new QFrame(content);
  auto* empty = new QVBoxLayout(empty_);
  empty->setSpacing(4);
  empty->setAlignment(Qt::AlignHCenter);
  auto* empty_icon = new QLabel(empty_);
  empty_icon->setPixmap(brand::icon("forwards", brand::kLuminousCursor).pixmap(24, 24));
  empty_icon->setAlignment(Qt::AlignCenter);
  empty_icon->setFixedSize(48, 48);
  empty_icon->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 24px;").arg(brand::css(brand::kSeaGlassTeal, 0.14)));
  empty_title_ = plain_label(QString(), empty_);
  empty_title_->setFont(font_px(13, QFont::DemiBold));
  empty_title_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
  empty_subtitle_ = plain_label(QString(), empty_);
  empty_subtitle_->setWordWrap(true);
  empty_subtitle_->setAlignment(Qt::AlignCenter);
  empty_subtitle_->setFont(font_px(11));
  empty_subtitle_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  empty_button_ = new QPushButton(empty_);
  // The drawer's own look in every theme: the platform's grey button is lost on the dark drawer.
  empty_button_->setFont(font_px(11, QFont::DemiBold));
  empty_button_->setCursor(Qt::PointingHandCursor);
  empty_button_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 6px; padding: 6px 14px; }"
                     " QPushButton:hover { background: %3; }")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor), brand::css(brand::kSeaGlassTeal)));
  connect(empty_button_, &QPushButton::clicked, this, [this] {
    // One button serves two purposes. Its meaning is worked out again from the current inputs at
    // the click, by the same empty_state call that gives apply_list its label, so no separate flag
    // has to be kept in step.
    if (empty_state(model_->list_inputs(), context_.language).offers_show_all)
      model_->selected_filter.set(FilterTab::All);
    else
      model_->begin_create();
  });
  empty->addWidget(empty_icon, 0, Qt::AlignHCenter);
  empty->addWidget(empty_title_, 0, Qt::AlignHCenter);
  // Added without an alignment, unlike its neighbours, so the label gets the full row width to
  // wrap in; its text is centred by the label itself.
  empty->addWidget(empty_subtitle_);
  empty->addWidget(empty_button_, 0, Qt::AlignHCenter);
  list_->addWidget(empty_);
  // The stretch takes up spare height and keeps the items at the top. It has to remain the last
  // item, which is why apply_list inserts cards by index instead of appending them.
  list_->addStretch(1);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
  column->addWidget(section_divider(this));

  // ---- footer
  auto* foot_frame = new QWidget(this);
  brand::fill_background(foot_frame);
  auto* foot = new QHBoxLayout(foot_frame);
  foot->setContentsMargins(12, 9, 12, 9);
  foot->setSpacing(5);
  dot_ = new QWidget(foot_frame);
  dot_->setFixedSize(7, 7);
  footer_ = plain_label(QString(), foot_frame);
  footer_->setFont(font_px(10.5, QFont::Medium, true));
  footer_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  stop_all_ = new QPushButton(foot_frame);
  stop_all_->setFont(font_px(10.5, QFont::DemiBold));
  stop_all_->setIcon(brand::icon("stop-filled", brand::kProdCrimson));
  stop_all_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 5px; "
                                          "padding: 3px 8px; }")
                               .arg(brand::css(brand::kProdCrimson), brand::css(brand::kProdCrimson, 0.14)));
  connect(stop_all_, &QPushButton::clicked, this, [this] { model_->stop_all_tunnels(); });
  foot->addWidget(dot_);
  foot->addWidget(footer_, 1);
  foot->addWidget(stop_all_);
  column->addWidget(foot_frame);

  // Redraws: the drawer's own state and the store's lists redraw it; a status event reaches only
  // the cards (each watches its own rule), and the list moves only when running or failing sets
  // change.
  refresher_.watch(m.selected_filter);
  refresher_.watch(m.search_text);
  refresher_.watch(m.editor_mode);
  refresher_.watch(m.rule_pending_delete);
  refresher_.watch(m.stopping_rule_ids);
  refresher_.watch(m.is_stopping_all);
  refresher_.watch(m.draft);
  refresher_.watch(m.is_saving_draft);
  refresher_.watch(m.is_promoting_ephemeral_session);
  refresher_.watch(m.draft_error);
  refresher_.watch(m.open_proxy_question);
  refresher_.watch(context_.language.language);
  auto& store = context_.store;
  refresher_.watch(store.hosts);
  refresher_.watch(store.port_forwards);
  refresher_.watch(store.sessions);
  refresher_.watch(store.tabs);
  refresher_.watch(store.active_tab_id);
  refresher_.watch(store.connection_status);
  refresher_.watch(context_.ui.port_forward_host_filter_id);
  auto& badges = store.port_forward_status_store.badge_store();
  refresher_.watch(badges.active_count);
  refresher_.watch(badges.running_rule_ids);
  refresher_.watch(badges.error_rule_ids);
  // Gives the first texts and visibility. It has to come after the widgets above are built,
  // because apply() uses them without null checks.
  apply();
}

PortForwardDrawerView::~PortForwardDrawerView() {
  if (shown_) qApp->removeEventFilter(this);
  // The box is a child of the window and not of the drawer, so Qt's parent ownership would not
  // remove it together with this view.
  if (question_) delete question_;
}

void PortForwardDrawerView::set_shown(bool shown) {
  // A repeated value does nothing, so appear() and disappear() are called in turn and not twice
  // running.
  if (shown == shown_) return;
  shown_ = shown;
  if (shown) {
    model_->appear();
    qApp->installEventFilter(this);
  } else {
    qApp->removeEventFilter(this);
    model_->disappear();
    // Closing the box this way emits finished at once, with no clicked button. The handler in
    // apply_questions reads that as a rejection, so an open question ends as a cancelled delete or
    // a refused proxy.
    if (question_) question_->reject();
  }
  apply();
}

// As an application filter this sees events for other objects too. Qt also delivers a key press to
// the native window object, which isWidgetType() rules out, and the window comparison leaves out
// dialogs. An Esc pressed in the question box therefore closes that box and does not reach the
// drawer's model.
bool PortForwardDrawerView::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape && watched->isWidgetType() &&
      static_cast<QWidget*>(watched)->window() == window()) {
    // Returning true consumes the key, so the widget does not receive it. An empty can_dismiss_
    // callback counts as "may not dismiss". When the model declines, the event goes on as usual.
    if (model_->handle_escape(text_has_focus(), can_dismiss_ && can_dismiss_())) return true;
  }
  return QFrame::eventFilter(watched, e);
}

// Rewrites the drawer from one snapshot of the model's inputs, whichever watched value changed. It
// keeps no record of what is new, so it must give the same result when run again with the same
// state. The cards and the question box are the exceptions, as they outlive a single pass;
// apply_list and apply_questions compare them with what already exists.
void PortForwardDrawerView::apply() {
  auto& m = *model_;
  const auto& l = context_.language;
  const auto in = m.list_inputs();

  // Texts follow the interface language when it changes while the drawer is open.
  setAccessibleName(q(l.t("Port Forwards", "端口转发")));
  title_->setText(q(l.t("Port Forwards", "端口转发")));
  subtitle_->setText(q(l.t("SSH & Brisle \u00B7 -L / -R / -D", "SSH & Brisle \u00B7 本地/远程/SOCKS5")));
  new_->setText(q(l.t("New", "新建")));
  close_->setAccessibleName(q(l.t("Close Port Forwards Drawer", "关闭端口转发抽屉")));
  close_->setToolTip(q(l.t("Close Port Forwards Drawer (Esc)", "关闭端口转发抽屉 (Esc)")));
  new_->setToolTip(q(l.t("Create New SSH / Brisle Port Forward", "新建 SSH / Brisle 端口转发")));
  badge_->setVisible(in.active_count >= 1);
  badge_->setText(q(std::to_string(in.active_count) + l.t(" Active", " 活跃")));
  // The first dereference reads the property and the second its optional. Just the create mode
  // turns the button into a highlighted minus, matching its toggle; editing an existing rule
  // leaves the plus.
  const bool creating = m.editor_mode->has_value() && (*m.editor_mode)->is_create();
  new_->setIcon(brand::icon(creating ? "minus" : "plus", creating ? brand::kDeepNavyDark : brand::kLuminousCursor));
  new_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px; "
                     "padding: 4px 8px; }")
          .arg(brand::css(creating ? brand::kDeepNavyDark : brand::kLuminousCursor),
               brand::css(creating ? brand::kLuminousCursor : brand::kDeepNavy),
               brand::css(brand::kSeaGlassTeal, 0.55)));

  // Scope chip or pills.
  const auto valid = valid_host_filter_id(in.host_filter_id, in.hosts);
  scope_chip_->setVisible(valid.has_value());
  pills_->setVisible(!valid);
  if (valid) {
    // at() throws for an unknown key, so this relies on valid_host_filter_id returning an id that
    // is present in in.hosts. A filter it turns down gives the pills instead of the chip.
    const HostItem& h = in.hosts.at(*valid);
    scope_text_->setText(q(l.t("Filtered to " + h.name, "已筛选主机：" + h.name)));
    scope_env_->set_env(h.env);
  } else {
    const auto pills = forward_drawer::pills(in, l);
    for (int i = 0; i < 3; ++i) {
      QPushButton* b = pill_buttons_[i];
      b->setVisible(i < static_cast<int>(pills.size()));
      // The three buttons are permanent while the list may be shorter. With two entries, button 2
      // is hidden and skipped here, which keeps pills[2] from being read past the end.
      if (i >= static_cast<int>(pills.size())) continue;
      const bool selected = pills[i].tab == in.tab;
      b->setText(menu_text(pills[i].title + "  " + std::to_string(pills[i].count)));
      // The accessible name leaves out the count that is part of the visible text.
      b->setAccessibleName(q(pills[i].title));
      b->setStyleSheet(
          QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px; "
                         "padding: 5px 7px; font-weight: %4; }")
              .arg(brand::css(selected ? brand::kDeepNavyDark : brand::kFrostText),
                   brand::css(selected ? brand::kLuminousCursor : brand::kDeepNavy),
                   brand::css(selected ? brand::kLuminousCursor : brand::kSubtleBorder, selected ? 1 : 0.75))
              .arg(selected ? 600 : 500));
    }
  }
  search_box_->setVisible(shows_search_field(in.rules.size(), in.search_text));
  // setText moves the cursor to the end, so writing on each pass would disturb someone typing in
  // the middle. After a keystroke the model already holds the same text and the field is left
  // untouched; a difference means that the text was changed elsewhere, for example by the clear
  // button.
  if (search_->text().toStdString() != in.search_text) search_->setText(q(in.search_text));
  search_clear_->setVisible(!in.search_text.empty());

  // Callout.
  const auto session = m.active_ephemeral_session();
  callout_->setVisible(session.has_value());
  if (session) {
    const auto text = ephemeral_callout(*session, l);
    callout_title_->setText(q(text.title));
    callout_text_->setText(q(text.explanation));
    const bool promoting = *m.is_promoting_ephemeral_session;
    callout_button_->setText(
        q(promoting ? l.t("Saving\u2026", "保存中…") : l.t("Save Session to Assets", "保存会话至资产")));
    callout_button_->setAccessibleName(q(l.t("Save Session to Assets", "保存会话至资产")));
    // Disabled while a save is running, so a second click cannot start another, and while the core
    // is not connected.
    callout_button_->setEnabled(!promoting && m.is_core_connected());
  }

  editor_->setVisible(m.editor_mode->has_value());
  editor_->refresh();

  // Footer.
  footer_->setText(q(footer_text(in.active_count, in.rules.size(), l)));
  dot_->setStyleSheet(
      QStringLiteral("background: %1; border-radius: 3px;")
          .arg(in.active_count >= 1 ? brand::css(brand::kLuminousCursor) : brand::css(brand::kMutedText, 0.5)));
  // This goes by running_count, whereas the badge, the dot and the footer text go by active_count,
  // so the button need not appear and vanish together with them.
  stop_all_->setVisible(*context_.store.port_forward_status_store.badge_store().running_count >= 1);
  stop_all_->setEnabled(!*m.is_stopping_all);
  stop_all_->setText(q(*m.is_stopping_all ? l.t("Stopping...", "停止中…") : l.t("Stop All", "全部停止")));
  // The accessible name stays the same while the visible text changes to the stopping state.
  stop_all_->setAccessibleName(q(l.t("Stop All", "全部停止")));

  apply_list();
  apply_questions();
}

// Brings the cards into line with the filtered rules in four steps: drop the cards of rules no
// longer saved, compare the wanted order with the shown one, take the cards out of the layout if
// it differs, then refresh the wanted cards and put them back. When the order is unchanged, cards
// are updated in place and the layout is not touched.
void PortForwardDrawerView::apply_list() {
  auto& m = *model_;
  const auto& l = context_.language;
  const auto in = m.list_inputs();
  const auto rules = filtered_rules(in);
  const bool editing = m.editor_mode->has_value();
  // Hidden while the editor is open, so a first rule being written does not share the drawer with
  // a message that there are none.
  empty_->setVisible(rules.empty() && !editing);
  if (rules.empty() && !editing) {
    const auto e = empty_state(in, l);
    empty_title_->setText(q(e.title));
    empty_subtitle_->setText(q(e.subtitle));
    empty_button_->setText(q(e.button));
  }

  // Cards are kept by rule id: a rule still saved keeps its card (and its hover state); the
  // layout is redone only when the shown order changes.
  std::set<std::string> saved;
  // Uses the saved rules and not the filtered ones. A card that the search or a pill leaves out
  // stays in cards_, hidden, and comes back with its state when the filter is lifted.
  for (const auto& r : in.rules) saved.insert(r.id);
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (saved.contains(it->first)) {
      ++it;
      continue;
    }
    list_->removeWidget(it->second);
    // Deletion waits for the event loop, so a card whose own event led to this pass is not
    // destroyed while its code is still running.
    it->second->deleteLater();
    // erase returns the next iterator; the removed one may no longer be advanced, which is why the
    // loop header has no increment.
    it = cards_.erase(it);
  }
  std::vector<std::string> order;
  for (const auto& r : rules) order.push_back(r.id);
  // Example: shown a, b, c and a search that leaves a, c. The orders differ, so the three cards
  // are taken out and hidden, then a and c are inserted and shown again while b stays hidden in
  // cards_.
  const bool moved = order != shown_order_;
  if (moved) {
    for (auto& [id, card] : cards_) {
      list_->removeWidget(card);
      card->hide();
    }
  }
  // The layout holds callout, editor, empty state, cards, stretch. indexOf also finds hidden
  // widgets, so the empty state at index 2 gives 3 for the first card and 4 for the second, ahead
  // of the stretch.
  int at = list_->indexOf(empty_) + 1;
  const bool connected = m.is_core_connected();
  for (const auto& r : rules) {
    // Looking up a new id inserts a null pointer, which the next line replaces through the
    // reference. Rule ids have to be unique, as two rules with the same id would share one card.
    auto& card = cards_[r.id];
    if (!card) card = new PortForwardCardView(m, list_->parentWidget());
    auto host = in.hosts.find(r.host_id);
    // A rule may name a host that is not in the map; the card then gets no host instead of the
    // pass failing.
    card->show_rule(r, host == in.hosts.end() ? std::nullopt : std::optional<HostItem>(host->second),
                    m.stopping_rule_ids->contains(r.id), connected);
    // A newly made card also gets here with moved set: an id in shown_order_ already has a card,
    // so an id without one must have changed the order, provided that filtered_rules returns just
    // saved rules.
    if (moved) {
      list_->insertWidget(at++, card);
      card->show();
    }
  }
  shown_order_ = std::move(order);
}

// Keeps at most one message box in step with the model's two pending questions. The box opens when
// a question appears, closes when neither is left, and reports its answer to the model from the
// finished handler.
void PortForwardDrawerView::apply_questions() {
  auto& m = *model_;
  const auto& l = context_.language;
  const bool deleting = m.rule_pending_delete->has_value();
  const bool proxy = m.open_proxy_question->has_value();
  if (!deleting && !proxy) {
    // The question was withdrawn in the model, so its box is closed too. The handler still runs
    // and answers with a rejection.
    if (question_) question_->reject();
    return;
  }
  // Later passes arrive while the box is open, for instance on a status change; without this
  // return they would stack further boxes over it.
  if (question_) return;
  auto* box = new QMessageBox(window());
  box->setIcon(QMessageBox::Warning);
  // Keeps the main text from being read as markup, since the proxy question's text comes from the
  // model.
  box->setTextFormat(Qt::PlainText);
  // If both questions are pending, the delete question is put first.
  if (deleting) {
    box->setWindowTitle(q(l.t("Delete Port Forward?", "删除端口转发？")));
    // The title is repeated as the main text because macOS does not show the window title of a
    // message box.
    box->setText(box->windowTitle());
    box->setInformativeText(q(delete_message(**m.rule_pending_delete, l)));
    box->addButton(q(l.t("Cancel", "取消")), QMessageBox::RejectRole);
    box->setDefaultButton(box->addButton(q(l.t("Delete", "删除")), QMessageBox::DestructiveRole));
  } else {
    box->setWindowTitle(q(l.t("Open SOCKS5 Proxy?", "开放的 SOCKS5 代理？")));
    box->setText(q(**m.open_proxy_question));
    box->addButton(q(l.t("Cancel", "取消")), QMessageBox::RejectRole);
    box->addButton(q(l.t("Save Anyway", "仍要保存")), QMessageBox::AcceptRole);
  }
  question_ = box;
  // Raised once per box and lowered once in the finished handler below; the two have to stay
  // paired or the count would drift.
  context_.ui.raise_local_modal_sheet_count();
  // deleting is captured by value, so the answer goes to the question this box asked, even if the
  // model's state has changed since.
  connect(box, &QMessageBox::finished, this, [this, box, deleting] {
    context_.ui.lower_local_modal_sheet_count();
    const QAbstractButton* clicked = box->clickedButton();
    // No clicked button means that the box was closed from code, as by the reject() calls above,
    // and counts as a refusal.
    const auto role = clicked ? box->buttonRole(const_cast<QAbstractButton*>(clicked)) : QMessageBox::RejectRole;
    // Cleared before the model is told, so a pass triggered by the answer can open a new box
    // instead of stopping at the old one.
    question_ = nullptr;
    // The box is still emitting finished at this point, so it must not be deleted directly.
    box->deleteLater();
    if (deleting) {
      if (role == QMessageBox::DestructiveRole)
        model_->confirm_delete();
      else
        model_->cancel_delete();
    } else {
      model_->answer_open_proxy_question(role == QMessageBox::AcceptRole);
    }
  });
  // open() shows the box modal to its window and returns at once, unlike exec(), so the code after
  // it runs before there is an answer. The finished connection therefore has to be made
  // beforehand.
  box->open();
}

}  // namespace quarrin::app
