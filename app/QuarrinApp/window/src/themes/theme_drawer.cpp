// The theme drawer's content (theme_drawer.hpp).
#include "quarrin/app/window/themes/theme_drawer.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/sheet_targets.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/window/themes/theme_access.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/themes/font_discovery.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

using namespace theme_drawer;

namespace {

// The text goes through normalized_hex first, so QColor gets only a form that passed it. Callers
// can paint with the result without testing it.
QColor hex_colour(const std::string& hex) {
  if (auto n = TerminalTheme::normalized_hex(hex)) return QColor(q(*n));
  return QColor(0x26, 0xB8, 0xAB);  // the brand's fallback for a text that is no colour
}

// The icon may be null, and the colour then goes unused. The text may be empty too: several
// callers pass QString() and fill it in through fixed_text() or apply_scope_section().
QPushButton* small_button(const QString& text, const char* icon, const QColor& colour, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  if (icon) b->setIcon(brand::icon(icon, colour));
  b->setFont(font_px(10, QFont::Medium));
  b->setCursor(Qt::PointingHandCursor);
  b->setAccessibleName(text);
  return b;
}

// The 68 x 44 tile: the theme's colours as a tiny terminal.
class ThemeThumbnail : public QWidget {
 public:
  ThemeThumbnail(TerminalTheme theme, bool selected, QWidget* parent)
      : QWidget(parent), theme_(std::move(theme)), selected_(selected) {
    // paintEvent() places its bars at fixed coordinates made for this size, so a change here means
    // moving them as well.
    setFixedSize(68, 44);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    // The clip rounds the corners of everything painted below, including the square background
    // fill and the colour strip at the bottom edge.
    clip.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    p.setClipPath(clip);
    const QColor fg = hex_colour(theme_.foreground_hex);
    // A palette too short for the index gives the foreground instead. With 4 entries, ansi(3)
    // reads the last one, while ansi(4) fails the test 4 > 4 and returns fg.
    auto ansi = [&](std::size_t n) {
      return theme_.ansi_palette_hex.size() > n ? hex_colour(theme_.ansi_palette_hex[n]) : fg;
    };
    // The colour comes in by value, because setAlphaF() changes it and fg is passed several times
    // with different opacities. The pen is also left switched off for the shapes drawn directly
    // afterwards.
    auto bar = [&](double x, double y, double w, QColor c, double opacity) {
      c.setAlphaF(opacity);
      p.setPen(Qt::NoPen);
      p.setBrush(c);
      p.drawRoundedRect(QRectF(x, y, w, 3.5), 1.75, 1.75);
    };
    p.fillRect(rect(), hex_colour(theme_.background_hex));
    bar(6.5, 5.5, 22, fg, 0.78);
    bar(32, 5.5, 13, fg, 0.38);
    // The selection block has to be painted before the two bars at y = 13, which lie on top of it:
    // it covers x 3.5 to 41.5 and y 11 to 18.5, and they reach from 6.5 to 38.5 and from 13 to
    // 16.5.
    p.setBrush(hex_colour(theme_.selection_hex));
    p.drawRoundedRect(QRectF(3.5, 11, 38, 7.5), 2.5, 2.5);
    bar(6.5, 13, 15, ansi(4), 0.95);
    bar(24.5, 13, 14, hex_colour(theme_.resolved_selection_foreground_hex()), 0.7);
    bar(6.5, 21.5, 9, ansi(2), 1);
    bar(18.5, 21.5, 14, fg, 0.86);
    bar(35.5, 21.5, 8, ansi(6), 0.85);
    // The cursor stands 3 px after the end of the last bar, which runs from 35.5 to 43.5.
    p.setBrush(hex_colour(theme_.cursor_hex));
    p.drawRoundedRect(QRectF(46.5, 20.5, 3, 6), 1, 1);
    const std::size_t strip[] = {1, 3, 2, 6, 4, 5};
    // Six stripes share the width: 68 / 6 is about 11.33 px each. Each one is painted 0.5 px wider
    // so that no seam shows between neighbours; the last therefore ends at 68.5 and the clip cuts
    // it off.
    const double w = width() / 6.0;
    for (int i = 0; i < 6; ++i) p.fillRect(QRectF(i * w, height() - 3.5, w + 0.5, 3.5), ansi(strip[i]));
    // The outline is drawn without the clip, which would otherwise shave off its outer edge.
    p.setClipping(false);
    // Selection wins over the theme's lightness. Otherwise a light tile gets black at 46/255,
    // about 18 percent, and a dark one white at 41/255, about 16 percent, so the edge shows on
    // either kind.
    QColor border = selected_           ? brand::kLuminousCursor
                    : theme_.is_light() ? QColor(0, 0, 0, 46)
                                        : QColor(255, 255, 255, 41);
    p.setPen(QPen(border, selected_ ? 1.5 : 1));
    p.setBrush(Qt::NoBrush);
    // The inset of 0.75 is half of the 1.5 px pen used for a selected tile, so the stroke runs
    // from 0 to 1.5 px and stays inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 7, 7);
  }

 private:
  TerminalTheme theme_;
  bool selected_;
};

// One row: tile, name, kind line, the actions menu (under the pointer) and the selection mark.
class ThemeRow : public QFrame {
 public:
  // Callbacks supplied by the drawer; the row itself never touches the theme store. A click tests
  // select before calling it, and the menu entries get copies of the functions they run.
  struct Actions {
    std::function<void()> select, duplicate, edit, remove;
  };
  // The language store is kept by reference and read again for each context menu, so it has to
  // outlive the row. The actions are moved into the member before the body runs, because
  // build_menu() below already copies from it.
  ThemeRow(const TerminalTheme& theme, bool selected, Actions actions, const LanguageStore& l, QWidget* parent)
      : QFrame(parent), theme_(theme), selected_(selected), actions_(std::move(actions)), l_(l) {
    // This name is used twice: the style sheet in restyle() selects by it, and listed_theme_ids()
    // finds the rows with it. Change all three together.
    setObjectName(QStringLiteral("themeRow"));
    setAccessibleName(q(theme.name));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 6, 8, 6);
    row->setSpacing(10);
    row->addWidget(new ThemeThumbnail(theme, selected, this));
    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    auto* name = new QLabel(this);
    name->setObjectName(QStringLiteral("themeName"));
    name->setTextFormat(Qt::PlainText);  // names from other devices are plain text
    name->setText(q(theme.name));
    name->setFont(font_px(12.5, QFont::DemiBold));
    name->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
    name->setMinimumWidth(40);
    // A long name of the user's own goes on to a second line instead of being cut.
    name->setWordWrap(true);
    auto* kind = new QHBoxLayout;
    kind->setSpacing(5);
    auto* icon = new QLabel(this);
    icon->setPixmap(brand::icon(theme.is_light() ? "sun-filled" : "moon-filled", brand::kMutedText).pixmap(10, 10));
    auto* kind_text = new QLabel(q(theme.is_light() ? l.t("Light", "浅色") : l.t("Dark", "深色")), this);
    kind_text->setFont(font_px(9.5, QFont::Medium));
    kind_text->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
    kind->addWidget(icon);
    kind->addWidget(kind_text);
    // A custom theme gets the badge; only a built-in one is asked for a category suffix, and it
    // shows nothing extra when there is none.
    if (!theme.is_built_in) {
      auto* badge = new QLabel(q(l.t("Custom", "自定义")), this);
      badge->setFont(font_px(9, QFont::DemiBold));
      badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 6px; "
                                          "padding: 0px 5px;")
                               .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kSeaGlassTeal, 0.22),
                                    brand::css(brand::kSeaGlassTeal, 0.5)));
      kind->addWidget(badge);
    } else if (auto suffix = category_suffix(theme)) {
      auto* category = new QLabel(this);
      category->setTextFormat(Qt::PlainText);
      category->setText(QStringLiteral("· ") + q(theme_drawer::shown_category(*suffix, l)));
      category->setFont(font_px(9.5));
      category->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText, 0.8)));
      kind->addWidget(category);
    }
    kind->addStretch();
    text->addWidget(name);
    text->addLayout(kind);
    row->addLayout(text, 1);
    menu_button_ = new QToolButton(this);
    menu_button_->setIcon(brand::icon("more", brand::kMutedText));
    menu_button_->setFixedSize(22, 22);
    menu_button_->setToolTip(q(l.t("Theme Actions", "主题操作")));
    menu_button_->setAccessibleName(menu_button_->toolTip());
    menu_button_->setAutoRaise(true);
    menu_button_->setPopupMode(QToolButton::InstantPopup);
    // This menu lives as long as the row, unlike the one contextMenuEvent() makes for each right
    // click.
    menu_button_->setMenu(build_menu(false));
    auto* effect_holder = new QWidget(this);  // keeps the menu's place while it is hidden
    effect_holder->setFixedSize(22, 22);
    // The button moves into the fixed holder, which has no layout: both are 22 x 22, so it fills
    // the holder from its origin. Hiding the button leaves the holder in the row, and the name
    // does not shift when the pointer comes and goes.
    menu_button_->setParent(effect_holder);
    menu_button_->setVisible(false);
    row->addWidget(effect_holder);
    auto* check = new QLabel(this);
    // The label keeps its 18 px when there is no mark, so the columns line up in selected and
    // unselected rows.
    check->setFixedSize(18, 18);
    if (selected) check->setPixmap(brand::icon("done-filled", brand::kLuminousCursor).pixmap(16, 16));
    row->addWidget(check);
    restyle(false);
  }

 protected:
  void enterEvent(QEnterEvent*) override {
    menu_button_->setVisible(true);
    restyle(true);
  }
  void leaveEvent(QEvent*) override {
    // Reaching for the open menu takes the pointer out of the row. The button stays visible until
    // a leave that finds the menu closed, so the menu does not lose the button it hangs from.
    if (!menu_button_->menu()->isVisible()) menu_button_->setVisible(false);
    restyle(false);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The release has to happen inside the row: pressing, dragging away and letting go selects
    // nothing.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && actions_.select) actions_.select();
  }
  void contextMenuEvent(QContextMenuEvent* e) override {
    QMenu* menu = build_menu(true);
    // A new menu is made for each right click with the row as its parent. Without this attribute
    // they would pile up until the row is deleted.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
  }

 private:
  // Builds both menus of the row. The context menu starts with Apply Theme and has no icons; the
  // button's menu has icons and leaves Apply out. Edit and Delete appear for custom themes only,
  // so a built-in theme offers duplication as the way to change it.
  QMenu* build_menu(bool context) {
    auto* menu = new QMenu(this);
    // Each action runs after the menu has closed: it may rebuild the list this row belongs to.
    auto later = [this](const std::function<void()>& f) {
      // The function is copied into the closure, and the row is followed by a QPointer. A zero
      // timer puts the call off until control is back in the event loop, by which time the menu
      // has finished its own handling of the click.
      return
          [f, self = QPointer<ThemeRow>(this)] { QTimer::singleShot(0, self ? static_cast<QObject*>(self) : qApp, f); };
    };
    if (context)
      QObject::connect(menu->addAction(q(l_.t("Apply Theme", "应用主题"))), &QAction::triggered,
                       later(actions_.select));
    QObject::connect(menu->addAction(context ? QIcon() : brand::icon("duplicate-add", brand::kFrostText),
                                     q(l_.t("Duplicate & Customize", "复制并自定义"))),
                     &QAction::triggered, later(actions_.duplicate));
    if (!theme_.is_built_in) {
      QObject::connect(menu->addAction(context ? QIcon() : brand::icon("adjust", brand::kFrostText),
                                       q(l_.t("Edit Theme...", "编辑主题..."))),
                       &QAction::triggered, later(actions_.edit));
      menu->addSeparator();
      QObject::connect(menu->addAction(context ? QIcon() : brand::icon("trash", brand::kProdCrimson),
                                       q(l_.t("Delete Theme", "删除主题"))),
                       &QAction::triggered, later(actions_.remove));
    }
    return menu;
  }
  // Selected comes before hovered, so moving the pointer over the selected row changes nothing in
  // its frame.
  void restyle(bool hovered) {
    const QString fill = selected_ ? brand::css(brand::kDeepNavy)
                         : hovered ? brand::css(brand::kDeepNavy, 0.55)
                                   : QStringLiteral("transparent");
    const QString border = selected_ ? brand::css(brand::kLuminousCursor, 0.55)
                           : hovered ? brand::css(brand::kSubtleBorder, 0.7)
                                     : QStringLiteral("transparent");
    // The selector names the frame. A bare background and border here would be inherited by the
    // labels inside the row too.
    setStyleSheet(QStringLiteral("QFrame#themeRow { background: %1; border: 1px solid %2; border-radius: 9px; }")
                      .arg(fill, border));
  }

  // A copy, so the menus can be built from it whatever becomes of the store's own list.
  TerminalTheme theme_;
  bool selected_;
  Actions actions_;
  const LanguageStore& l_;
  QToolButton* menu_button_;
};

QString caption_style() {
  return QStringLiteral("color: %1; letter-spacing: 0.6px; padding: 2px 8px;").arg(brand::css(brand::kMutedText, 0.85));
}

}  // namespace

// ---- construction ------------------------------------------------------------------------------------

ThemeDrawerView::ThemeDrawerView(ViewContext& context, std::function<bool()> can_dismiss_on_escape, QWidget* parent)
    : QFrame(parent),
      context_(context),
      store_(*shared_theme_store()),
      can_dismiss_(std::move(can_dismiss_on_escape)),
      refresher_(this, [this] { apply(); }) {
  // The initialiser list dereferences shared_theme_store(), so set_shared_theme_store() must have
  // been given a store before a drawer is built. That store has to outlive the drawer, which holds
  // a reference to it.
  const auto& l = context_.language;
  setObjectName(QStringLiteral("themeDrawer"));
  // Recorded before the first text is set, so that apply() reruns the setters only after a real
  // switch of language.
  texts_language_ = l.language.get();
  fixed_text([this] { setAccessibleName(q(context_.language.t("Themes", "主题"))); });
  setStyleSheet(QStringLiteral("QFrame#themeDrawer { background: %1; } QLabel { color: %2; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText)));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // ---- header
  auto* head = drawer_header_row();
  auto* icon = drawer_header_symbol("palette-filled", 14, this);
  auto* title = new QLabel(this);
  fixed_text([this, title] { title->setText(q(context_.language.t("Themes", "主题"))); });
  title->setObjectName(QStringLiteral("themeDrawerTitle"));
  title->setFont(font_px(14, QFont::Bold));
  auto* create = new QPushButton(brand::icon("plus", brand::kLuminousCursor), QString(), this);
  fixed_text([this, create] {
    // Read from the context on every run instead of using the constructor's local l: the callback
    // is stored and called long after that local is gone.
    const auto& l = context_.language;
    create->setText(q(l.t("Custom", "自定义")));
    create->setToolTip(q(l.t("Create Custom Theme", "创建自定义主题")));
    create->setAccessibleName(create->toolTip());
  });
  create->setFont(font_px(11, QFont::DemiBold));
  create->setCursor(Qt::PointingHandCursor);
  create->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                                       "border-radius: 6px; padding: 4px 8px; }")
                            .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kDeepNavy),
                                 brand::css(brand::kSeaGlassTeal, 0.5)));
  // The new theme starts from the one selected in the current scope. Target and scope are read at
  // the click, since the active tab can have changed after construction.
  connect(create, &QPushButton::clicked, this, [this] {
    open_editor({CustomThemeEditorTarget::Create{selected_theme(store_, target(), scope_),
                                                 editor_scope_session_id(target(), scope_)}});
  });
  auto* close = new QToolButton(this);
  close->setIcon(brand::icon("close", brand::kMutedText));
  fixed_text([this, close] {
    close->setToolTip(q(context_.language.t("Close Themes Drawer", "关闭主题抽屉")));
    close->setAccessibleName(close->toolTip());
  });
  close->setFixedSize(24, 24);
  close->setAutoRaise(true);
  // Closing only changes the UI state, the same path Escape takes in eventFilter(). The drawer
  // does not hide itself here.
  connect(close, &QToolButton::clicked, this, [this] { context_.ui.set_theme_drawer_presented(false); });
  head->addWidget(icon);
  head->addWidget(title);
  head->addStretch();
  head->addWidget(create);
  head->addWidget(close);
  column->addLayout(head);

  // ---- scope section
  scope_box_ = new QWidget(this);
  // Everything in this box depends on the active session and its host. apply_scope_section() shows
  // or hides the box as a whole and then its parts one by one.
  auto* scope_column = new QVBoxLayout(scope_box_);
  scope_column->setContentsMargins(10, 0, 10, 8);
  scope_column->setSpacing(6);
  auto* segments = new QFrame(scope_box_);
  segments->setObjectName(QStringLiteral("segments"));
  segments->setStyleSheet(
      QStringLiteral("QFrame#segments { background: %1; border: 1px solid %2; border-radius: 8px; }")
          .arg(brand::css(brand::kDeepNavy, 0.85), brand::css(brand::kSubtleBorder, 0.85)));
  auto* seg_row = new QHBoxLayout(segments);
  seg_row->setContentsMargins(2, 2, 2, 2);
  seg_row->setSpacing(3);
  all_segment_ = new QPushButton(brand::icon("globe", brand::kFrostText), QString(), segments);
  session_segment_ =
      new QPushButton(brand::icon("terminal", brand::kFrostText), q(l.t("This Session", "当前会话")), segments);
  for (auto* b : {all_segment_, session_segment_}) {
    b->setCheckable(true);
    b->setFont(font_px(11, QFont::Medium));
    b->setCursor(Qt::PointingHandCursor);
    seg_row->addWidget(b, 1);
  }
  // The session segment's text (with its dot) is set on every refresh.
  fixed_text([this] {
    const auto& l = context_.language;
    all_segment_->setText(q(l.t("All Terminals", "全部终端")));
    all_segment_->setAccessibleName(all_segment_->text());
    session_segment_->setAccessibleName(q(l.t("This Session", "当前会话")));
  });
  // A click on a checkable button toggles it, so clicking the segment already in use would uncheck
  // it. set_scope() ends in apply(), which sets the checked state from scope_ again and so undoes
  // that.
  connect(all_segment_, &QPushButton::clicked, this, [this] { set_scope(ThemeScope::Global); });
  connect(session_segment_, &QPushButton::clicked, this, [this] { set_scope(ThemeScope::Session); });
  scope_column->addWidget(segments);

  context_bar_ = new QWidget(scope_box_);
  auto* bar = new QHBoxLayout(context_bar_);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(5);
  reset_override_ = small_button(QString(), "revert", brand::kMutedText, context_bar_);
  fixed_text([this] {
    reset_override_->setToolTip(
        q(context_.language.t("Clear this session's theme override and revert to host or global default",
                              "清除此会话的主题覆盖，恢复为主机或全局默认")));
  });
  connect(reset_override_, &QPushButton::clicked, this, [this] {
    // The session is looked up at the click, and nothing happens when there is none any more.
    if (auto t = target(); t.session_id) store_.clear_session_override(*t.session_id);
  });
  clear_host_ = small_button(QString(), "bookmark-off", brand::kMutedText, context_bar_);
  fixed_text([this] { clear_host_->setText(q(context_.language.t("Clear Host Theme", "清除主机主题"))); });
  connect(clear_host_, &QPushButton::clicked, this, [this] {
    const auto host = workspace_rules::theme_drawer_host(*context_.store.sessions, context_.store.hosts_by_id(),
                                                         context_.store.active_tab());
    // An empty optional asks save_host_theme() to remove the host's theme. A second request is
    // ignored while one is still being written.
    if (host && !saving_host_theme_) save_host_theme(*host, std::nullopt);
  });
  save_host_ = small_button(QString(), "bookmark-filled", brand::kSeaGlassTeal, context_bar_);
  connect(save_host_, &QPushButton::clicked, this, [this] {
    const auto host = workspace_rules::theme_drawer_host(*context_.store.sessions, context_.store.hosts_by_id(),
                                                         context_.store.active_tab());
    if (!host) return;
    // The state is worked out again instead of trusting the last drawing, with the same function
    // that enables the button. The address of the local host is used only during this call.
    const auto bar_state = context_bar(store_, {target().session_id, &*host}, saving_host_theme_, saved_feedback_);
    if (bar_state.save_blocked) return;
    // What is saved is the theme id the context bar reports, not scope_'s own selection.
    save_host_theme(*host, bar_state.shown_theme_id);
  });
  bar->addWidget(reset_override_);
  bar->addStretch();
  bar->addWidget(clear_host_);
  bar->addWidget(save_host_);
  scope_column->addWidget(context_bar_);

  // Points out that a choice made for all terminals is hidden by an override in this session; its
  // button leads to the session scope, where the override can be edited.
  hint_banner_ = new QFrame(scope_box_);
  hint_banner_->setObjectName(QStringLiteral("hintBanner"));
  hint_banner_->setStyleSheet(
      QStringLiteral("QFrame#hintBanner { background: %1; border: 1px solid %2; border-radius: 6px; }")
          .arg(brand::css(brand::kDeepNavy, 0.75), brand::css(brand::kWarnAmber, 0.4)));
  auto* banner = new QHBoxLayout(hint_banner_);
  banner->setContentsMargins(8, 5, 8, 5);
  banner->setSpacing(6);
  auto* info = new QLabel(hint_banner_);
  info->setPixmap(brand::icon("info-filled", brand::kWarnAmber).pixmap(11, 11));
  auto* hint = new ElidedLabel(hint_banner_);
  fixed_text([this, hint] {
    hint->setText(q(context_.language.t("This session uses a session/host override", "此会话使用了会话/主机覆盖")));
  });
  hint->setFont(font_px(10, QFont::Medium));
  auto* edit_session = small_button(QString(), nullptr, brand::kLuminousCursor, hint_banner_);
  fixed_text([this, edit_session] { edit_session->setText(q(context_.language.t("Edit Session", "编辑会话"))); });
  connect(edit_session, &QPushButton::clicked, this, [this] { set_scope(ThemeScope::Session); });
  banner->addWidget(info);
  banner->addWidget(hint, 1);
  banner->addWidget(edit_session);
  scope_column->addWidget(hint_banner_);
  column->addWidget(scope_box_);

  // ---- search and filters
  auto* search_box = new QVBoxLayout;
  search_box->setContentsMargins(10, 0, 10, 9);
  search_box->setSpacing(7);
  auto* field = new QFrame(this);
  field->setObjectName(QStringLiteral("searchField"));
  field->setStyleSheet(
      QStringLiteral("QFrame#searchField { background: %1; border: 1px solid %2; border-radius: 7px; }")
          .arg(brand::css(brand::kDeepNavy, 0.85), brand::css(brand::kSubtleBorder)));
  auto* field_row = new QHBoxLayout(field);
  field_row->setContentsMargins(8, 4, 8, 4);
  field_row->setSpacing(6);
  auto* glass = new QLabel(field);
  glass->setPixmap(brand::icon("search", brand::kMutedText).pixmap(12, 12));
  search_ = new QLineEdit(field);
  fixed_text([this] {
    search_->setPlaceholderText(q(context_.language.t("Search themes...", "搜索主题...")));
    search_->setAccessibleName(search_->placeholderText());
  });
  search_->setFrame(false);
  search_->setFont(font_px(12));
  search_->setStyleSheet(
      QStringLiteral("QLineEdit { background: transparent; color: %1; }").arg(brand::css(brand::kFrostText)));
  clear_search_ = new QToolButton(field);
  clear_search_->setIcon(brand::icon("cancel-filled", brand::kMutedText));
  fixed_text([this] {
    clear_search_->setToolTip(q(context_.language.t("Clear Search", "清除搜索")));
    clear_search_->setAccessibleName(clear_search_->toolTip());
  });
  clear_search_->setAutoRaise(true);
  // Clearing the field fires textChanged, so the connection below redraws the list and hides this
  // button without a further call.
  connect(clear_search_, &QToolButton::clicked, this, [this] { search_->clear(); });
  connect(search_, &QLineEdit::textChanged, this, [this] { apply(); });
  field_row->addWidget(glass);
  field_row->addWidget(search_, 1);
  field_row->addWidget(clear_search_);
  search_box->addWidget(field);
  auto* pills = new QHBoxLayout;
  pills->setSpacing(5);
  // One pill per filter, in the order of kFilters. apply() relies on that when it pairs pills_[i]
  // with kFilters[i]; it also gives the pills their text, font and colours.
  for (ThemeFilter f : kFilters) {
    auto* pill = new QPushButton(this);
    pill->setCheckable(true);
    pill->setCursor(Qt::PointingHandCursor);
    // The filter is captured by value because f is the loop's variable. The apply() at the end
    // also corrects the checked state, which the click has just toggled, so the active pill cannot
    // be switched off by clicking it again.
    connect(pill, &QPushButton::clicked, this, [this, f] {
      filter_ = f;
      apply();
    });
    pills_.push_back(pill);
    pills->addWidget(pill);
  }
  pills->addStretch();
  search_box->addLayout(pills);
  column->addLayout(search_box);
  column->addWidget(section_divider(this));

  // ---- list
  auto* scroll = new QScrollArea(this);
  // The list takes the width of the viewport. With the horizontal bar switched off there is no way
  // to scroll sideways, so a row has to fit, which is also why long names wrap.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
  list_host_ = new QWidget(scroll);
  list_host_->setObjectName(QStringLiteral("themeList"));
  list_host_->setStyleSheet(
      QStringLiteral("QWidget#themeList { background: %1; }").arg(brand::css(brand::kDeepNavyDark)));
  list_ = new QVBoxLayout(list_host_);
  list_->setContentsMargins(8, 8, 8, 8);
  list_->setSpacing(4);
  scroll->setWidget(list_host_);
  column->addWidget(scroll, 1);
  column->addWidget(section_divider(this));

  // ---- typography footer
  typography_header_ = new QPushButton(this);
  typography_header_->setObjectName(QStringLiteral("typographyHeader"));
  typography_header_->setFlat(true);
  typography_header_->setCursor(Qt::PointingHandCursor);
  typography_header_->setFont(font_px(11.5, QFont::DemiBold));
  typography_header_->setStyleSheet(QStringLiteral("QPushButton { text-align: left; color: %1; padding: 10px 12px; "
                                                   "border: none; background: %2; }")
                                        .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark)));
  // The title at the leading edge and the font at the trailing edge, each its own label, so that
  // neither is cut while the footer has room for both.
  auto* header_row = new QHBoxLayout(typography_header_);
  header_row->setContentsMargins(12, 0, 12, 0);
  header_row->setSpacing(6);
  auto* header_icon = new QLabel(typography_header_);
  header_icon->setPixmap(brand::icon("text-size", brand::kLuminousCursor).pixmap(14, 14));
  typography_title_ = new QLabel(typography_header_);
  typography_summary_ = new QLabel(typography_header_);
  typography_summary_->setTextFormat(Qt::PlainText);
  typography_summary_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  for (QLabel* label : {header_icon, typography_title_, typography_summary_}) {
    // The labels lie on top of the button. Without this they would be the ones under the pointer,
    // and the clicks are meant for the button below them.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }")
                             .arg(brand::css(label == typography_summary_ ? brand::kMutedText : brand::kFrostText)));
  }
  typography_title_->setFont(font_px(11.5, QFont::DemiBold));
  typography_summary_->setFont(font_px(11, QFont::Medium));
  header_row->addWidget(header_icon);
  header_row->addWidget(typography_title_);
  header_row->addStretch(1);
  header_row->addWidget(typography_summary_);
  // A push button takes its size from its own text and icon, both empty here, and not from the
  // labels in its layout. The minimum makes sure they have room.
  typography_header_->setMinimumHeight(36);
  connect(typography_header_, &QPushButton::clicked, this, [this] {
    // Only the footer changes, so the list and the scope section are not drawn again.
    typography_expanded_ = !typography_expanded_;
    apply_footer();
  });
  column->addWidget(typography_header_);
  typography_body_ = new QWidget(this);
  auto* body = new QVBoxLayout(typography_body_);
  body->setContentsMargins(12, 0, 12, 12);
  body->setSpacing(9);
  // The stored callback keeps the two raw pointers for as long as the drawer exists, so callers
  // must pass string literals. The fixed width lines up the controls of the Font and Size rows.
  auto caption = [&](const char* english, const char* chinese) {
    auto* c = new QLabel(typography_body_);
    fixed_text([this, c, english, chinese] { c->setText(q(context_.language.t(english, chinese))); });
    c->setFixedWidth(34);
    c->setFont(font_px(11, QFont::Medium));
    c->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
    return c;
  };
  auto* family_row = new QHBoxLayout;
  family_row->setSpacing(8);
  family_row->addWidget(caption("Font", "字体"));
  family_menu_ = new QToolButton(typography_body_);
  family_menu_->setPopupMode(QToolButton::InstantPopup);
  family_menu_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  family_menu_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  fixed_text([this] { family_menu_->setAccessibleName(q(context_.language.t("Font", "字体"))); });
  family_menu_->setStyleSheet(
      QStringLiteral("QToolButton { color: %1; background: %2; border: 1px solid %3; "
                     "border-radius: 6px; padding: 5px 8px; text-align: left; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder)));
  // Empty for now; apply_footer() fills it on each run, since its entries depend on the discovered
  // fonts and the current choice.
  family_menu_->setMenu(new QMenu(family_menu_));
  family_row->addWidget(family_menu_, 1);
  body->addLayout(family_row);
  auto* size_row = new QHBoxLayout;
  size_row->setSpacing(8);
  size_row->addWidget(caption("Size", "字号"));
  auto* stepper = new QFrame(typography_body_);
  stepper->setObjectName(QStringLiteral("stepper"));
  stepper->setStyleSheet(QStringLiteral("QFrame#stepper { background: %1; border: 1px solid %2; border-radius: 6px; }")
                             .arg(brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder)));
  auto* step_row = new QHBoxLayout(stepper);
  step_row->setContentsMargins(0, 0, 0, 0);
  step_row->setSpacing(0);
  size_down_ = new QToolButton(stepper);
  size_down_->setIcon(brand::icon("minus", brand::kFrostText));
  size_up_ = new QToolButton(stepper);
  size_up_->setIcon(brand::icon("plus", brand::kFrostText));
  fixed_text([this] {
    const auto& l = context_.language;
    size_down_->setToolTip(q(l.t("Decrease Font Size", "减小字号")));
    size_up_->setToolTip(q(l.t("Increase Font Size", "增大字号")));
    for (auto* b : {size_down_, size_up_}) b->setAccessibleName(b->toolTip());
  });
  for (auto* b : {size_down_, size_up_}) {
    b->setFixedSize(28, 24);
    b->setAutoRaise(true);
  }
  // The step starts from the size in the store, not from the label. The label follows when the
  // store reports its change and the refresher calls apply(); at either limit apply_footer()
  // disables the matching button.
  connect(size_down_, &QToolButton::clicked, this,
          [this] { store_.set_font_size(size_step(*store_.font_size(), -1)); });
  connect(size_up_, &QToolButton::clicked, this, [this] { store_.set_font_size(size_step(*store_.font_size(), +1)); });
  size_value_ = new QLabel(stepper);
  size_value_->setMinimumWidth(54);
  size_value_->setAlignment(Qt::AlignCenter);
  size_value_->setFont(font_px(11.5, QFont::DemiBold));
  step_row->addWidget(size_down_);
  step_row->addWidget(size_value_);
  step_row->addWidget(size_up_);
  size_row->addWidget(stepper);
  size_row->addStretch();
  font_reset_ = small_button(QString(), nullptr, brand::kLuminousCursor, typography_body_);
  fixed_text([this] {
    const auto& l = context_.language;
    font_reset_->setText(q(l.t("Reset", "重置")));
    font_reset_->setToolTip(q(l.t("Reset font to ", "将字体重置为 ") + font_display_name(kDefaultFontName) + " " +
                              formatted_font_size(kDefaultFontSize) + " pt"));
  });
  font_reset_->setFlat(true);
  font_reset_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: none; }").arg(brand::css(brand::kLuminousCursor)));
  // Name and size are two separate writes to the store, and the button hides again once
  // shows_font_reset() finds nothing left to reset.
  connect(font_reset_, &QPushButton::clicked, this, [this] {
    store_.set_font_name(kDefaultFontName);
    store_.set_font_size(kDefaultFontSize);
  });
  size_row->addWidget(font_reset_);
  body->addLayout(size_row);
  column->addWidget(typography_body_);

  // Anything here that changes leads to apply(): themes and fonts, the active tab, tabs, sessions,
  // hosts and the language. Search text, filter and scope belong to the drawer and call apply()
  // themselves.
  refresher_.watch_signal(store_.changes());
  refresher_.watch(context_.store.active_tab_id);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.hosts);
  refresher_.watch(context_.language.language);
  // With a discovery already cached, the font menu is complete from the start. Otherwise the lists
  // stay as they are until set_shown() starts a load and its callback brings them.
  if (auto cached = MonospaceFontDiscoveryCache::shared().cached()) {
    fonts_ = cached->groups;
    system_families_ = cached->system_families;
  }
  apply();
}

ThemeDrawerView::~ThemeDrawerView() { qApp->removeEventFilter(this); }

theme_drawer::Target ThemeDrawerView::target() const {
  // Not kept: the host is looked up afresh by every caller that needs it.
  Target t;
  t.session_id = workspace_rules::theme_drawer_session_id(*context_.store.sessions, context_.store.active_tab());
  return t;
}

// Reads the ids back from the row widgets, so it depends on rebuild_list() giving each row its
// themeId property. Only direct children of the list count, which leaves out widgets nested inside
// a row.
std::vector<std::string> ThemeDrawerView::listed_theme_ids() const {
  std::vector<std::string> out;
  for (auto* row : list_host_->findChildren<QFrame*>(QStringLiteral("themeRow"), Qt::FindDirectChildrenOnly))
    out.push_back(row->property("themeId").toString().toStdString());
  return out;
}

// ---- showing ---------------------------------------------------------------------------------------------

void ThemeDrawerView::set_shown(bool shown) {
  // A repeated call must not go further: it would throw away the search text, filter and scope the
  // user has set since the drawer opened.
  if (shown == shown_) return;
  shown_ = shown;
  // Raising the number disarms a feedback timer still running from before, so it cannot touch a
  // drawer that has been closed and opened again.
  ++feedback_generation_;
  saved_feedback_ = false;
  if (shown) {
    // Every showing starts afresh.
    search_->blockSignals(true);
    // Signals are blocked because shown_ is already true: textChanged would call apply() at once
    // and draw with the filter and scope of the last showing.
    search_->clear();
    search_->blockSignals(false);
    filter_ = ThemeFilter::All;
    typography_expanded_ = false;
    scope_ = ThemeScope::Global;
    const auto host = workspace_rules::theme_drawer_host(*context_.store.sessions, context_.store.hosts_by_id(),
                                                         context_.store.active_tab());
    Target t = target();
    // Points into the local optional above, so t must not be kept beyond this function.
    t.host = host ? &*host : nullptr;
    // Host and session are recorded before apply() runs. It would otherwise take the first drawing
    // for a change of session or host.
    current_host_id_ = host ? std::optional(host->id) : std::nullopt;
    last_session_id_ = t.session_id;
    // Global is the starting point passed in; the rule may answer with another scope for this
    // target. It needs the host as well, which target() alone does not fill in.
    scope_ = scope_on_appearance(store_, t, scope_);
    // The filter sees the events of the whole application, so it is installed only while the
    // drawer is shown and taken out again on hiding.
    qApp->installEventFilter(this);
    // The callback runs at once when the cache is filled, and otherwise later on the main thread,
    // if the drawer still exists by then. Fonts appear in the footer only, so the rest is not
    // redrawn.
    MonospaceFontDiscoveryCache::shared().load(this, [this](const MonospaceFontDiscoveryCache::Result& r) {
      fonts_ = r.groups;
      system_families_ = r.system_families;
      apply_footer();
    });
    // A real key contains separators and is never empty, so an empty one makes rebuild_list()
    // build the rows anew.
    list_key_.clear();
    apply();
  } else {
    qApp->removeEventFilter(this);
    // Rejecting the box ends in its finished handler with no click on Delete, so closing the
    // drawer never deletes the theme.
    if (delete_box_) delete_box_->reject();
  }
}

bool ThemeDrawerView::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::InputMethod) {
    // A non-empty preedit text means an input method is in the middle of a word. Escape then
    // belongs to the input method, so this is tracked for the decision below. An event with an
    // empty preedit, as after a commit, ends that state.
    composing_ = !static_cast<QInputMethodEvent*>(e)->preeditString().isEmpty();
  } else if (e->type() == QEvent::KeyPress && shown_) {
    auto* key = static_cast<QKeyEvent*>(e);
    if (key->key() != Qt::Key_Escape) return false;
    // One decision per key press, taken where the event first arrives (the window).
    if (!watched->isWidgetType() || static_cast<QWidget*>(watched)->window() != window()) return false;
    // The event has to arrive at this window while it is the active one; a key sent to it from
    // elsewhere does not close the drawer.
    if (QApplication::activeWindow() != window()) return false;
    EscapeContext c;
    // The keypad flag is masked out and does not count as a modifier. Shift+Escape or Ctrl+Escape
    // leaves a bit set and is not plain.
    c.plain_escape = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    c.sheet_up = QApplication::activeModalWidget() != nullptr;
    c.delete_pending = delete_box_ != nullptr;
    // Without a callback from the owner nothing stands in the way of closing.
    c.can_dismiss = can_dismiss_ ? can_dismiss_() : true;
    const QWidget* active = QApplication::activeWindow();
    c.settings_window_active =
        active &&
        (active->objectName().contains(QLatin1String("settings"), Qt::CaseInsensitive) ||
         active->windowTitle() == QLatin1String("Settings") || active->windowTitle() == QStringLiteral("设置"));
    c.composing = composing_;
    // Returning false passes the key on to whatever else wants it, such as the terminal. Only an
    // Escape that closes the drawer is consumed, by the true below.
    if (!escape_closes_drawer(c)) return false;
    context_.ui.set_theme_drawer_presented(false);
    return true;
  }
  return false;
}

// ---- actions ---------------------------------------------------------------------------------------------

void ThemeDrawerView::set_scope(ThemeScope scope) {
  // The scope is state of the drawer alone. It decides which theme is marked and where the next
  // choice goes, and writes nothing to the store.
  scope_ = scope;
  apply();
}

void ThemeDrawerView::select_theme(const TerminalTheme& theme) {
  // The session is looked up at the moment of the choice. Session scope without a session falls
  // through to the global theme, so there is no case in which a choice has no destination.
  const Target t = target();
  if (t.session_id && scope_ == ThemeScope::Session)
    store_.set_session_theme(theme.id, *t.session_id);
  else
    store_.set_global_theme(theme.id);
}

void ThemeDrawerView::open_editor(const CustomThemeEditorTarget& editor_target) {
  // Only publishes the request in the shared UI state; the drawer does not create the editor.
  context_.ui.custom_theme_editor_target.set(editor_target);
}

// Asks before deleting, without blocking: open() returns at once and the answer arrives in the
// finished handler. Meanwhile delete_box_ tells eventFilter() that a question is pending and lets
// set_shown(false) withdraw it.
void ThemeDrawerView::confirm_delete(const TerminalTheme& theme) {
  const auto& l = context_.language;
  auto* box = new QMessageBox(QMessageBox::Warning, q(l.t("Delete Custom Theme?", "删除自定义主题？")),
                              q(delete_message(theme, l)), QMessageBox::NoButton, window());
  // The message is built from the theme, whose name may contain characters that would otherwise be
  // read as markup.
  box->setTextFormat(Qt::PlainText);
  box->addButton(q(l.t("Cancel", "取消")), QMessageBox::RejectRole);
  auto* remove = box->addButton(q(l.t("Delete", "删除")), QMessageBox::DestructiveRole);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  delete_box_ = box;
  // The id is copied because the theme is only a reference here, and the list it came from can be
  // rebuilt while the box is open. With the drawer as context, the handler is not called after the
  // drawer is gone.
  connect(box, &QMessageBox::finished, this, [this, box, remove, id = theme.id] {
    const bool confirmed = box->clickedButton() == remove;
    // Cleared before the store is changed, so that nothing set off by the deletion still finds a
    // pending box.
    delete_box_ = nullptr;
    if (confirmed) store_.delete_custom_theme(id);
  });
  box->open();
}

void ThemeDrawerView::save_host_theme(const HostItem& host, std::optional<std::string> theme_id) {
  // Set before the redraw and before the coroutine starts, so both host buttons are already
  // blocked when control returns to the user.
  saving_host_theme_ = true;
  apply_scope_section();
  const bool clearing = !theme_id;
  QPointer<ThemeDrawerView> self(this);
  // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
  // coroutine's frame across the co_await, while captures would sit in the closure object, a
  // temporary that is gone by then.
  context_.store.guard().spawn(
      [](ViewContext* ctx, TerminalThemeStore* themes, HostItem host, std::optional<std::string> id,
         QPointer<ThemeDrawerView> self, bool clearing) -> boost::asio::awaitable<void> {
        // The input is made from the whole host and only one key in extra is changed, so the
        // upsert carries the host's other data along.
        UpsertHostInput input = protocol::upsert_input_of(host);
        // A host may have no object in extra. It becomes an empty one here, because a key is set
        // or erased in it next.
        if (!input.extra.is_object()) input.extra = JsonValue::object();
        // An absent or an empty id removes the key, so no empty theme id is ever written to the
        // host.
        if (id && !id->empty())
          input.extra[std::string(TerminalThemeStore::kHostThemeExtraKey)] = *id;
        else
          input.extra.erase(std::string(TerminalThemeStore::kHostThemeExtraKey));
        // Stays false when the upsert throws. The failure is shown as a toast and the coroutine
        // goes on, because the saving flag below has to be reset either way; otherwise the buttons
        // would stay blocked.
        bool ok = false;
        try {
          co_await ctx->store.editing().upsert_host(std::move(input), std::nullopt);
          ok = true;
        } catch (const std::exception& e) {
          ctx->ui.toast_presenter().show_failure(TL("Failed to save host theme: ", "保存主机主题失败：") + e.what(),
                                                 std::chrono::seconds(3));
        }
        // A session's own override would hide the host's new default, so it is cleared for each
        // session of this host except local ones. Example: with two remote sessions on the host
        // and one on another, the first two lose their override and the third keeps its own.
        if (ok) {
          // The host's sessions take its default from now on.
          for (const auto& [sid, info] : *ctx->store.sessions)
            if (info.host_id == host.id && !is_local_session_id(sid)) themes->clear_session_override(sid);
          const auto theme = id ? themes->theme(*id) : std::nullopt;
          ctx->ui.toast_presenter().show(
              theme ? TL("Saved theme \"", "已将主题「") + theme->name + TL("\" for ", "」保存给 ") + host.name
                    : TL("Reset ", "已将 ") + host.name + TL(" to global default theme", " 恢复为全局默认主题"),
              std::chrono::seconds(3));
        }
        // The drawer can be destroyed while the upsert is waiting. The host is saved and the toast
        // shown regardless; only the part that touches the drawer is skipped.
        if (!self) co_return;
        self->saving_host_theme_ = false;
        // Clearing ends a confirmation left from an earlier save and disarms its timer. A save is
        // confirmed on the button only if the drawer is still open on the same host, since the
        // button would otherwise speak for another one.
        if (ok && clearing) {
          self->saved_feedback_ = false;
          ++self->feedback_generation_;
        } else if (ok && self->shown_ && self->current_host_id_ == host.id) {
          self->trigger_saved_feedback();
        }
        // Needed after failure too: it draws the buttons with the saving flag reset.
        self->apply();
      }(&context_, &store_, host, std::move(theme_id), self, clearing),
      "host theme save");
}

void ThemeDrawerView::trigger_saved_feedback() {
  saved_feedback_ = true;
  // Each timer remembers the number it was started with. If one save gets 5 and another 6 a second
  // later, the first timer fires after 1.6 s, finds 6 and does nothing, so the second confirmation
  // keeps its full time.
  const auto generation = ++feedback_generation_;
  QTimer::singleShot(1600, this, [this, generation] {
    if (generation != feedback_generation_) return;  // ended or restarted meanwhile
    saved_feedback_ = false;
    apply_scope_section();
  });
}

// ---- drawing ---------------------------------------------------------------------------------------------

void ThemeDrawerView::fixed_text(std::function<void()> set) {
  set();
  // The setter has just run once, and is kept so that apply() can run it again after a switch of
  // language. Setters hold plain pointers to widgets, so those must live as long as the drawer;
  // use this for permanent widgets and not for list rows.
  fixed_texts_.push_back(std::move(set));
}

void ThemeDrawerView::apply() {
  // The texts set at construction follow a language switched since (also while hidden).
  if (const UiLanguage now = context_.language.language.get(); now != texts_language_) {
    texts_language_ = now;
    for (const auto& set : fixed_texts_) set();
  }
  // A hidden drawer stops here, with its fixed texts up to date. set_shown(true) calls apply()
  // again and draws the rest.
  if (!shown_) return;
  const Target t = target();
  const auto host = workspace_rules::theme_drawer_host(*context_.store.sessions, context_.store.hosts_by_id(),
                                                       context_.store.active_tab());
  const std::optional<std::string> host_id = host ? std::optional(host->id) : std::nullopt;
  // Another session became active, or the last one went away. Without a session the session scope
  // has nothing to change, so it falls back to global; with a new session the scope stays. The
  // confirmation belonged to the previous session and ends.
  if (t.session_id != last_session_id_) {
    if (!t.session_id) scope_ = ThemeScope::Global;
    saved_feedback_ = false;
    ++feedback_generation_;
    last_session_id_ = t.session_id;
  }
  // Checked apart from the session, because the host can change while the session id stays the
  // same.
  if (host_id != current_host_id_) {
    current_host_id_ = host_id;
    saved_feedback_ = false;
    ++feedback_generation_;
  }
  const auto& l = context_.language;
  clear_search_->setVisible(!search_->text().isEmpty());
  for (std::size_t i = 0; i < pills_.size(); ++i) {
    const ThemeFilter f = kFilters[i];
    QString text = q(filter_title(f, l));
    // The count is added only when there is something to count: three custom themes give the title
    // followed by 3, none gives the title alone.
    if (f == ThemeFilter::Custom && !store_.custom_themes()->empty())
      text += QStringLiteral("  %1").arg(store_.custom_themes()->size());
    const bool selected = f == filter_;
    pills_[i]->setText(text);
    // The plain title without the count, so the name read aloud does not change with the number of
    // themes.
    pills_[i]->setAccessibleName(q(filter_title(f, l)));
    pills_[i]->setChecked(selected);
    pills_[i]->setFont(font_px(11, selected ? QFont::DemiBold : QFont::Medium));
    pills_[i]->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 11px; "
                       "padding: 4px 8px; }")
            .arg(selected ? brand::css(brand::kLuminousCursor) : brand::css(brand::kMutedText),
                 selected ? brand::css(brand::kSeaGlassTeal, 0.22) : brand::css(brand::kDeepNavy, 0.65),
                 selected ? brand::css(brand::kLuminousCursor, 0.6) : brand::css(brand::kSubtleBorder, 0.75)));
  }
  // These three draw independently of each other. The scope section and the footer are also
  // redrawn alone, from the feedback timer and the font callback.
  apply_scope_section();
  rebuild_list();
  apply_footer();
}

void ThemeDrawerView::apply_scope_section() {
  const auto host = workspace_rules::theme_drawer_host(*context_.store.sessions, context_.store.hosts_by_id(),
                                                       context_.store.active_tab());
  Target t = target();
  // Borrowed from the local optional for the calls below, like everywhere a target with a host is
  // needed.
  t.host = host ? &*host : nullptr;
  const auto& l = context_.language;
  // What to show is decided by scope_section() and context_bar(); this method only carries the
  // answers over to the widgets.
  const ScopeSection section = scope_section(store_, t, scope_);
  scope_box_->setVisible(section.shown);
  if (!section.shown) return;
  const bool global = scope_ == ThemeScope::Global;
  auto style_segment = [&](QPushButton* b, bool selected) {
    b->setChecked(selected);
    b->setFont(font_px(11, selected ? QFont::DemiBold : QFont::Medium));
    b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                                    "border-radius: 6px; padding: 5px 4px; }")
                         .arg(selected ? brand::css(brand::kFrostText) : brand::css(brand::kMutedText),
                              selected ? brand::css(brand::kDeepNavyElevated) : QStringLiteral("transparent"),
                              selected ? brand::css(brand::kSeaGlassTeal, 0.55) : QStringLiteral("transparent")));
  };
  style_segment(all_segment_, global);
  style_segment(session_segment_, !global);
  // The dot is part of the text, so it is added or dropped on every run. The accessible name is
  // set separately and stays without it.
  session_segment_->setText(q(l.t("This Session", "当前会话")) +
                            (section.active_dot ? QStringLiteral("  •") : QString()));
  hint_banner_->setVisible(section.hint_banner);
  context_bar_->setVisible(section.context_bar);
  // The bar is hidden at this point, so its buttons may keep old texts; they are set again before
  // it is next shown.
  if (!section.context_bar) return;
  const ContextBar bar = context_bar(store_, t, saving_host_theme_, saved_feedback_);
  reset_override_->setVisible(bar.reset);
  reset_override_->setText(q(bar.reset_short ? l.t("Reset", "重置") : l.t("Reset to Default", "恢复默认")));
  reset_override_->setAccessibleName(reset_override_->text());
  clear_host_->setVisible(bar.clear);
  clear_host_->setEnabled(!saving_host_theme_);
  save_host_->setVisible(bar.save);
  // Both tooltips name the host. Without one they are left alone.
  if (host) {
    clear_host_->setToolTip(q(l.t("Clear saved theme for ", "清除 ") + host->name +
                              l.t(" and revert to global default", " 的已保存主题并恢复全局默认")));
    // Asked for the session scope whatever scope_ says, because the button saves the theme this
    // session shows.
    const TerminalTheme shown = selected_theme(store_, t, ThemeScope::Session);
    save_host_->setToolTip(
        q(l.t("Save \"", "将「") + shown.name + l.t("\" as the default theme for ", "」设为默认主题：") + host->name));
  }
  // Feedback is the short confirmation after a save and brings its own tick in the text, so the
  // icon is removed. The other two states have to set the icon again, as the button may come from
  // Feedback.
  switch (bar.save_state) {
    case SaveButton::Feedback:
      save_host_->setText(q(l.t("✓ Saved to Host", "✓ 已保存到主机")));
      save_host_->setIcon(QIcon());
      break;
    case SaveButton::SavedOnHost:
      save_host_->setText(q(l.t("Saved on Host", "已保存在主机")));
      save_host_->setIcon(brand::icon("done-filled", brand::kLuminousCursor));
      break;
    case SaveButton::Save:
      save_host_->setText(q(l.t("Save to Host", "保存到主机")));
      save_host_->setIcon(brand::icon("bookmark-filled", brand::kSeaGlassTeal));
      break;
  }
  save_host_->setAccessibleName(save_host_->text());
  save_host_->setEnabled(!bar.save_blocked);
}

void ThemeDrawerView::rebuild_list() {
  const auto host = workspace_rules::theme_drawer_host(*context_.store.sessions, context_.store.hosts_by_id(),
                                                       context_.store.active_tab());
  Target t = target();
  t.host = host ? &*host : nullptr;
  const std::string search = search_->text().toStdString();
  // The id that gets the mark in this scope. It is part of the key below, so choosing another
  // theme rebuilds the rows.
  const std::string selected = effective_theme_id(store_, t, scope_);
  const bool sections = shows_section_headers(store_, filter_, search);
  std::vector<TerminalTheme> themes = filtered_themes(store_, filter_, search);
  // Rebuilt only when what it shows changed: hover and open menus survive other redraws.
  std::string key = selected + "|" + std::to_string(sections) + "|" + std::to_string(static_cast<int>(filter_)) + "|" +
                    std::to_string(static_cast<int>(context_.language.language.get())) + "|";
  // The key has to cover the themes that are drawn: with section headers both groups are listed in
  // full, otherwise just the filtered ones.
  for (const auto& th : sections ? store_.all_themes() : themes)
    key += th.id + ":" + th.name + ":" + th.background_hex + th.foreground_hex + th.cursor_hex + th.selection_hex + ";";
  if (key == list_key_) return;
  list_key_ = std::move(key);

  // Empties the layout from the front until takeAt() returns null. Spacings and the stretch are
  // items without a widget, hence the test.
  while (QLayoutItem* item = list_->takeAt(0)) {
    // Deleted later and not at once, because this can run inside a handler of one of these
    // widgets: Clear Filters in the empty state empties the search field, which leads straight
    // here while that button's click is still being handled.
    if (item->widget()) item->widget()->deleteLater();
    // takeAt() hands the item over to the caller, and deleting it does not delete the widget.
    delete item;
  }
  const auto& l = context_.language;
  auto add_row = [&](const TerminalTheme& theme) {
    ThemeRow::Actions actions;
    // Each action holds its own copy of the theme, so it does not depend on the local list or the
    // row. The session and scope are looked up when the action runs.
    actions.select = [this, theme] { select_theme(theme); };
    actions.duplicate = [this, theme] {
      open_editor({CustomThemeEditorTarget::Create{theme, editor_scope_session_id(target(), scope_)}});
    };
    actions.edit = [this, theme] {
      open_editor({CustomThemeEditorTarget::Edit{theme, editor_scope_session_id(target(), scope_)}});
    };
    actions.remove = [this, theme] { confirm_delete(theme); };
    auto* row = new ThemeRow(theme, theme.id == selected, std::move(actions), l, list_host_);
    // Read back by listed_theme_ids().
    row->setProperty("themeId", q(theme.id));
    list_->addWidget(row);
  };
  // The space above is passed per caption: 0 for the first, at the top of the list, and 6 to set
  // the second group apart from the rows before it.
  auto add_caption = [&](const std::string& text, int above) {
    auto* c = new QLabel(q(text), list_host_);
    c->setFont(font_px(9.5, QFont::Bold));
    c->setStyleSheet(caption_style());
    if (above) list_->addSpacing(above);
    list_->addWidget(c);
  };
  if (themes.empty()) {
    // Tells having no custom themes yet apart from a search or filter without a match. The first
    // offers to create one, the second to clear the filters.
    const theme_drawer::EmptyState empty = empty_state(filter_, search);
    auto* box = new QWidget(list_host_);
    auto* col = new QVBoxLayout(box);
    col->setContentsMargins(16, 36, 16, 36);
    col->setSpacing(10);
    col->setAlignment(Qt::AlignHCenter);
    auto* icon = new QLabel(box);
    icon->setPixmap(brand::icon(empty.custom_icon ? "palette" : "search", brand::kMutedText).pixmap(22, 22));
    icon->setAlignment(Qt::AlignCenter);
    col->addWidget(icon);
    auto* title = new QLabel(q(empty.no_custom_yet ? l.t("No Custom Themes Yet", "还没有自定义主题")
                                                   : l.t("No Matching Themes", "没有匹配的主题")),
                             box);
    title->setAlignment(Qt::AlignCenter);
    title->setFont(font_px(12.5, QFont::DemiBold));
    col->addWidget(title);
    if (empty.no_custom_yet) {
      auto* text = new QLabel(q(l.t("Clone any built-in palette or craft your own colors with live terminal preview.",
                                    "克隆任一内置配色，或在终端实时预览中调出你自己的颜色。")),
                              box);
      text->setWordWrap(true);
      text->setAlignment(Qt::AlignCenter);
      text->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
      col->addWidget(text);
      auto* create = new QPushButton(brand::icon("plus", brand::kDeepNavyDark),
                                     q(l.t("Create Custom Theme", "创建自定义主题")), box);
      create->setStyleSheet(
          QStringLiteral("QPushButton { color: %1; background: %2; border-radius: 7px; padding: 6px 12px; }")
              .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor)));
      connect(create, &QPushButton::clicked, this, [this] {
        open_editor({CustomThemeEditorTarget::Create{selected_theme(store_, target(), scope_),
                                                     editor_scope_session_id(target(), scope_)}});
      });
      col->addWidget(create, 0, Qt::AlignHCenter);
    } else {
      auto* clear = new QPushButton(q(l.t("Clear Filters", "清除筛选")), box);
      clear->setFlat(true);
      clear->setStyleSheet(
          QStringLiteral("QPushButton { color: %1; border: none; }").arg(brand::css(brand::kLuminousCursor)));
      connect(clear, &QPushButton::clicked, this, [this] {
        filter_ = ThemeFilter::All;
        // An empty field does not send textChanged, so the apply() that follows is needed when
        // only the filter was set.
        search_->clear();
        apply();
      });
      col->addWidget(clear, 0, Qt::AlignHCenter);
    }
    list_->addWidget(box);
  } else if (sections) {
    // The headers count the store's custom themes and the built-in catalogue, the same two lists
    // the rows below them are made from.
    add_caption(l.t("CUSTOM (", "自定义 (") + std::to_string(store_.custom_themes()->size()) + ")", 0);
    for (const auto& th : *store_.custom_themes()) add_row(th);
    add_caption(l.t("BUILT-IN (", "内置 (") + std::to_string(theme_catalog::built_in_themes().size()) + ")", 6);
    for (const auto& th : theme_catalog::built_in_themes()) add_row(th);
  } else {
    for (const auto& th : themes) add_row(th);
  }
  // Takes up the spare height, so a short list stays at the top and its rows are not stretched.
  // The next rebuild removes it with the other items.
  list_->addStretch();
}

void ThemeDrawerView::apply_footer() {
  const auto& l = context_.language;
  const std::string& name = *store_.font_name();
  const double size = *store_.font_size();
  typography_title_->setText(q(l.t("Typography", "排版")));
  typography_summary_->setText(q(typography_summary(name, size)) +
                               (typography_expanded_ ? QStringLiteral("  ▾") : QStringLiteral("  ▴")));
  typography_header_->setAccessibleName(q(l.t("Typography", "排版")));
  typography_header_->setAccessibleDescription(q(typography_summary(name, size)));
  typography_body_->setVisible(typography_expanded_);
  family_menu_->setText(q(font_display_name(name)));
  size_value_->setText(q(formatted_font_size(size) + " pt"));
  size_value_->setAccessibleName(size_value_->text());
  // Strict comparisons: exactly at a limit the button for that direction is disabled, while the
  // other still works.
  size_down_->setEnabled(size > TerminalThemeStore::kMinFontSize);
  size_up_->setEnabled(size < TerminalThemeStore::kMaxFontSize);
  font_reset_->setVisible(shows_font_reset(name, size));

  QMenu* menu = family_menu_->menu();
  // The menu object is kept and only its actions are replaced; clear() also deletes those the menu
  // owns, so runs of this method do not add up.
  menu->clear();
  auto item = [&](const std::string& family) {
    // Upper and lower case do not matter, so a stored name "mono" still ticks a family listed as
    // "Mono".
    const bool selected = QString::fromStdString(family).compare(q(name), Qt::CaseInsensitive) == 0;
    QAction* a = menu->addAction(q(font_display_name(family)));
    a->setCheckable(true);
    a->setChecked(selected);
    // The family is copied, because the lists it comes from are replaced when a discovery
    // finishes.
    connect(a, &QAction::triggered, this, [this, family] { store_.set_font_name(family); });
  };
  // A font found in none of the lists is still shown at the top with a tick, so the menu never
  // hides what is in use. It has no handler, being the current choice already.
  if (current_font_is_unknown_custom(name, system_families_, fonts_)) {
    QAction* a = menu->addAction(q(name));
    a->setCheckable(true);
    a->setChecked(true);
    menu->addSeparator();
  }
  menu->addSection(q(l.t("System", "系统")));
  for (const auto& f : system_families_) item(f);
  // A heading is added only with something under it, so a group that discovery left empty does not
  // appear.
  if (!fonts_.nerd_fonts.empty()) {
    menu->addSection(QStringLiteral("Nerd Fonts"));
    for (const auto& f : fonts_.nerd_fonts) item(f);
  }
  if (!fonts_.monospace_fonts.empty()) {
    menu->addSection(q(l.t("Monospace", "等宽字体")));
    for (const auto& f : fonts_.monospace_fonts) item(f);
  }
}

}  // namespace quarrin::app
