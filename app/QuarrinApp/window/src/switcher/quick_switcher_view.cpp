#include "quarrin/app/window/switcher/quick_switcher_view.hpp"

#include <QAbstractListModel>
#include <QApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/brand/palette.hpp"
#include "quarrin/app/launch_input/target_classifier.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/switcher/switcher_actions.hpp"
#include "quarrin/app/local_shell/local_pty.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quick_switcher_card.hpp"

namespace quarrin::app {

namespace {

constexpr int kSwitcherRowHeight = 50;

QColor tone(const ToneColour& t) { return brand::with_alpha(to_qcolor(t.colour), t.opacity); }

// A one-line pill at `x`, vertically centred on `mid`; returns its width.
int draw_pill(QPainter& p, int x, int mid, const QString& text, const QFont& font, const QColor& fg, const QColor& fill,
              const QColor& border, double radius, int pad_x = 5, int pad_y = 1) {
  const QFontMetrics fm(font);
  const int w = fm.horizontalAdvance(text) + 2 * pad_x;
  const int h = fm.height() + 2 * pad_y;
  const QRectF r(x, mid - h / 2.0, w, h);
  QPainterPath path;
  path.addRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius < 0 ? h / 2.0 : radius, radius < 0 ? h / 2.0 : radius);
  p.fillPath(path, fill);
  if (border.alpha() > 0) p.strokePath(path, QPen(border, 0.75));
  p.setPen(fg);
  p.setFont(font);
  p.drawText(r, Qt::AlignCenter, text);
  return w;
}

int draw_badge(QPainter& p, int x, int mid, const palette::BadgeLook& look) {
  QFont f = switcher_font(look.font_px, look.semibold ? QFont::DemiBold : QFont::Bold, look.monospaced);
  return draw_pill(p, x, mid, q(look.text), f, to_qcolor(look.foreground), tone(look.fill), tone(look.border),
                   look.corner_radius, static_cast<int>(look.padding_x), static_cast<int>(look.padding_y));
}

}  // namespace

// The rows as an item model over the presentation's cached list; the view draws them lazily.
class SwitcherRowModel : public QAbstractListModel {
 public:
  SwitcherRowModel(const switcher::SwitcherState& state, QObject* parent) : QAbstractListModel(parent), state_(state) {}
  void reset() {
    beginResetModel();
    endResetModel();
  }
  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(state_.matched_items().size());
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount({})) return {};
    const auto& item = state_.matched_items()[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
      return item.is_local_terminal() ? QStringLiteral("Local Terminal") : q(item.host->name);
    return {};
  }

 private:
  const switcher::SwitcherState& state_;
};

namespace {

class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(const switcher::SwitcherState& state, ViewContext& context, const std::string& shell,
              const std::map<std::string, std::string>& folders, QObject* parent)
      : QStyledItemDelegate(parent), state_(state), context_(context), shell_(shell), folders_(folders) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override { return {200, kSwitcherRowHeight}; }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (index.row() >= static_cast<int>(state_.matched_items().size())) return;
    const auto& item = state_.matched_items()[static_cast<std::size_t>(index.row())];
    const bool selected = index.row() == state_.selected_index();
    QPainter& p = *painter;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRect row = option.rect;
    QPainterPath frame;
    frame.addRoundedRect(QRectF(row).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    if (selected) {
      p.fillPath(frame, brand::with_alpha(brand::kSeaGlassTeal, 0.22));
      p.strokePath(frame, QPen(brand::with_alpha(brand::kLuminousCursor, 0.6), 1));
    }
    const int mid = row.center().y();
    int x = row.left() + 12;
    const switcher::SessionSnapshot snap = switcher::session_snapshot(*context_.store.sessions);
    const LanguageStore& l = context_.language;

    const auto dot = [&](bool lit) {
      p.setPen(Qt::NoPen);
      p.setBrush(lit ? brand::kLuminousCursor : brand::kSubtleBorder);
      p.drawEllipse(QRectF(x, mid - 3.5, 7, 7));
      x += 7 + 10;
    };
    const int line1 = row.top() + 8 + 9;
    const int line2 = row.bottom() - 8 - 7;
    if (item.is_local_terminal()) {
      dot(snap.active_local_count >= 1);
      x += draw_badge(p, x, mid, palette::env_badge_look(HostEnv::Local, true)) + 10;
      const int text_x = x;
      p.setFont(switcher_font(13, QFont::DemiBold));
      p.setPen(brand::kFrostText);
      const QString title = q(l.t("Local Terminal", "本地终端"));
      p.drawText(QPoint(text_x, line1 + 5), title);
      if (const auto live = switcher::live_count_text(l, snap.active_local_count)) {
        const int after = text_x + QFontMetrics(p.font()).horizontalAdvance(title) + 6;
        draw_pill(p, after, line1, q(*live), switcher_font(9.5, QFont::Bold, true), brand::kLuminousCursor,
                  brand::with_alpha(brand::kSeaGlassTeal, 0.2), QColor(0, 0, 0, 0), -1);
      }
      p.setFont(switcher_font(11, QFont::Normal, true));
      p.setPen(brand::kMutedText);
      p.drawText(QPoint(text_x, line2 + 4), q(switcher::local_terminal_subtitle(l, shell_)));
      // The shell badge at the trailing edge.
      const QFont badge = switcher_font(10, QFont::Normal, true);
      const int w = QFontMetrics(badge).horizontalAdvance(q(shell_)) + 12 + 14;
      const int bx = row.right() - 12 - w;
      QPainterPath pill;
      pill.addRoundedRect(QRectF(bx, mid - 9, w, 18), 4, 4);
      p.fillPath(pill, brand::with_alpha(brand::kLocalSlate, 0.14));
      brand::icon("terminal-filled", brand::kLocalSlate).paint(&p, QRect(bx + 6, mid - 5, 10, 10));
      p.setFont(badge);
      p.setPen(brand::kLocalSlate);
      p.drawText(QRect(bx + 20, mid - 9, w - 20, 18), Qt::AlignVCenter | Qt::AlignLeft, q(shell_));
      p.restore();
      return;
    }

    const HostItem& h = *item.host;
    dot(snap.connected_host_ids.contains(h.id));
    x += draw_badge(p, x, mid, palette::env_badge_look(h.env, true)) + 10;
    // Tags at the trailing edge first, so the name line knows where to stop.
    int right = row.right() - 12;
    const auto tags = switcher::shown_tags(h);
    const QFont tag_font = switcher_font(10, QFont::Normal, true);
    for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
      const int w = QFontMetrics(tag_font).horizontalAdvance(q(*it)) + 10;
      right -= w;
      draw_pill(p, right, mid, q(*it), tag_font, brand::kSeaGlassTeal, brand::with_alpha(brand::kSeaGlassTeal, 0.12),
                QColor(0, 0, 0, 0), 4);
      right -= 4;
    }
    p.setClipRect(QRect(row.left(), row.top(), std::max(0, right - 8 - row.left()), row.height()));
    int nx = x;
    if (is_brisle(h) || is_rdp(h)) {
      brand::icon(is_brisle(h) ? "peer-filled" : "desktop", brand::kLuminousCursor)
          .paint(&p, QRect(nx, line1 - 6, 12, 12));
      nx += 12 + 6;
    }
    p.setFont(switcher_font(13, QFont::DemiBold));
    p.setPen(brand::kFrostText);
    const QString name = q(h.name);
    p.drawText(QPoint(nx, line1 + 5), name);
    nx += QFontMetrics(p.font()).horizontalAdvance(name) + 6;
    if (is_brisle(h)) {
      nx += draw_badge(p, nx, line1, palette::brisle_protocol_badge_look(true)) + 6;
    } else if (is_rdp(h)) {
      nx += draw_pill(p, nx, line1, QStringLiteral("RDP"), switcher_font(9, QFont::Bold), brand::kLuminousCursor,
                      brand::with_alpha(brand::kSeaGlassTeal, 0.2), brand::with_alpha(brand::kSeaGlassTeal, 0.45), -1) +
            6;
    }
    if (h.proxy_type == ProxyType::Brisle)
      nx += draw_badge(p, nx, line1, palette::brisle_p2p_route_badge_look(true)) + 6;
    if (h.mcp_enabled)
      nx += draw_pill(p, nx, line1, QStringLiteral("✦ MCP"), switcher_font(9, QFont::Bold), brand::kLuminousCursor,
                      brand::with_alpha(brand::kSeaGlassTeal, 0.2), QColor(0, 0, 0, 0), -1) +
            6;
    if (h.folder_id)
      if (auto it = folders_.find(*h.folder_id); it != folders_.end())
        draw_pill(p, nx, line1, q(it->second), switcher_font(10), brand::kMutedText,
                  brand::with_alpha(brand::kDeepNavyDark, 0.8), QColor(0, 0, 0, 0), 4);
    p.setFont(switcher_font(11, QFont::Normal, true));
    p.setPen(brand::kMutedText);
    p.drawText(QPoint(x, line2 + 4), q(switcher::host_subtitle(h)));
    p.restore();
  }

 private:
  const switcher::SwitcherState& state_;
  ViewContext& context_;
  const std::string& shell_;
  const std::map<std::string, std::string>& folders_;
};

QLabel* hint(QWidget* parent, QHBoxLayout* row, const QString& key) {
  auto* k = plain_label(key, parent);
  k->setFont(switcher_font(10, QFont::Bold, true));
  k->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border-radius: 4px; padding: 1px 5px; }")
                       .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavy)));
  auto* label = plain_label(QString(), parent);
  label->setFont(switcher_font(10));
  label->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(brand::css(brand::kMutedText)));
  auto* pair = new QHBoxLayout;
  pair->setSpacing(4);
  pair->addWidget(k);
  pair->addWidget(label);
  row->addLayout(pair);
  return label;
}

QToolButton* flat_button(QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setAutoRaise(true);
  b->setFocusPolicy(Qt::NoFocus);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

QuickSwitcherView::QuickSwitcherView(ViewContext& context, switcher::SwitcherOpener& opener, QWidget* parent)
    : QWidget(parent),
      context_(context),
      opener_(opener),
      state_({.items =
                  [this](std::string_view query) {
                    return switcher::compute_items(*context_.store.hosts, *context_.store.folders, query, shell_name_);
                  },
              .classify = [this](std::string_view text) { return context_.store.classifier().classify(text, false); },
              .hosts = [this]() -> const std::vector<HostItem>& { return *context_.store.hosts; },
              .language = &context_.language}),
      shell_name_(LocalPtyManager::cached_default_shell_name()),
      refresher_(this, [this] { refresh(); }),
      sources_refresher_(this, [this] {
        folder_map_ = switcher::folder_map(*context_.store.folders);
        state_.sources_changed();
        model_->reset();
        refresh();
      }) {
  setObjectName(QStringLiteral("quickSwitcherOverlay"));
  setAttribute(Qt::WA_NoMousePropagation);
  folder_map_ = switcher::folder_map(*context_.store.folders);

  panel_ = new QFrame(this);
  panel_->setObjectName(QStringLiteral("quickSwitcher"));
  panel_->setAccessibleName(QString::fromStdString(TL("Quick Switcher", "快速切换")));
  panel_->setStyleSheet(
      QStringLiteral("QFrame#quickSwitcher { background: %1; border: 1.2px solid %2; border-radius: 12px; }")
          .arg(brand::css(brand::kDeepNavy), brand::css(brand::kSeaGlassTeal, 0.55)));
  auto* shadow = new QGraphicsDropShadowEffect(panel_);
  shadow->setBlurRadius(28);
  shadow->setOffset(0, 12);
  shadow->setColor(QColor(0, 0, 0, 115));
  panel_->setGraphicsEffect(shadow);
  auto* column = new QVBoxLayout(panel_);
  column->setContentsMargins(1, 1, 1, 1);
  column->setSpacing(0);

  // Header.
  auto* header = new QWidget(panel_);
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(16, 13, 16, 13);
  header_row->setSpacing(10);
  icon_ = new QLabel(header);
  icon_->setPixmap(brand::icon("search", brand::kLuminousCursor).pixmap(16, 16));
  search_ = new QLineEdit(header);
  search_->setObjectName(QStringLiteral("quickSwitcherSearch"));
  search_->setAccessibleName(QString::fromStdString(TL("Quick Switcher search", "快速切换搜索")));
  search_->setFrame(false);
  search_->setFont(switcher_font(14.5, QFont::Medium));
  search_->setFixedHeight(22);
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; border: none;"
                                        " selection-background-color: %2; }")
                             .arg(brand::css(brand::kFrostText), brand::css(brand::kSeaGlassTeal, 0.5)));
  QPalette pal = search_->palette();
  pal.setColor(QPalette::PlaceholderText, brand::with_alpha(brand::kMutedText, 0.72));
  search_->setPalette(pal);
  search_->installEventFilter(this);
  search_hint_ = new QLabel(search_);
  search_hint_->setObjectName(QStringLiteral("quickSwitcherHint"));
  search_hint_->setTextFormat(Qt::PlainText);
  search_hint_->setWordWrap(true);
  search_hint_->setFont(font_px(11.5, QFont::Medium));
  search_hint_->setStyleSheet(
      QStringLiteral("color: %1; background: transparent;").arg(brand::css(brand::kMutedText, 0.72)));
  search_hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString&) { place_search_hint(); });
  clear_ = flat_button(header);
  clear_->setAccessibleName(QString::fromStdString(TL("Clear search", "清除搜索")));
  clear_->setIcon(brand::icon("cancel-filled", brand::kMutedText));
  clear_->setIconSize(QSize(13, 13));
  split_ = flat_button(header);
  split_->setObjectName(QStringLiteral("quickSwitcherSplit"));
  split_->setCheckable(true);
  split_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  split_->setFont(switcher_font(10, QFont::DemiBold));
  split_->setIconSize(QSize(10, 10));
  escape_ = flat_button(header);
  escape_->setObjectName(QStringLiteral("quickSwitcherEscape"));
  escape_->setText(QStringLiteral("ESC"));
  escape_->setAccessibleName(QStringLiteral("ESC"));
  escape_->setFont(switcher_font(10, QFont::Bold, true));
  escape_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: none; border-radius: 4px;"
                                        " padding: 3px 6px; }")
                             .arg(brand::css(brand::kMutedText), brand::css(brand::kDeepNavyDark)));
  header_row->addWidget(icon_);
  header_row->addWidget(search_, 1);
  header_row->addWidget(clear_);
  header_row->addWidget(split_);
  header_row->addWidget(escape_);
  column->addWidget(header);

  const auto divider = [&] {
    auto* line = new QFrame(panel_);
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(brand::css(brand::kSubtleBorder, 0.35)));
    column->addWidget(line);
  };
  divider();

  // The peer card: the hub of this connection, what the typed target needs and its actions.
  card_ = new QuickSwitcherCard(context_, state_, opener_,
                                {.submit = [this](std::optional<switcher::Submission> s) { submit(std::move(s)); },
                                 .wants_split = [this] { return state_.wants_split(split_held()); },
                                 .changed = [this] { refresh(); },
                                 .open_hub_settings =
                                     [this] {
                                       dismiss();
                                       opener_.open_hub_settings_later();
                                     }},
                                panel_);
  card_->hide();
  column->addWidget(card_);

  placeholder_ = new QWidget(panel_);
  placeholder_->setFixedHeight(112);
  column->addWidget(placeholder_);

  model_ = new SwitcherRowModel(state_, this);
  list_ = new QListView(panel_);
  list_->setObjectName(QStringLiteral("quickSwitcherResults"));
  list_->setAccessibleName(QString::fromStdString(TL("Quick Switcher results", "快速切换结果")));
  list_->setModel(model_);
  list_->setItemDelegate(new RowDelegate(state_, context_, shell_name_, folder_map_, list_));
  list_->setUniformItemSizes(true);
  list_->setSpacing(0);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setFocusPolicy(Qt::NoFocus);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setContentsMargins(8, 8, 8, 8);
  list_->setStyleSheet(
      QStringLiteral("QListView { background: transparent; border: none; padding: 8px; }"
                     " QListView::item { margin-bottom: 3px; }"));
  column->addWidget(list_);

  empty_ = new QWidget(panel_);
  auto* empty_column = new QVBoxLayout(empty_);
  empty_column->setContentsMargins(16, 32, 16, 32);
  empty_column->setSpacing(8);
  auto* empty_icon = new QLabel(empty_);
  empty_icon->setAlignment(Qt::AlignCenter);
  empty_icon->setPixmap(brand::icon("terminal", brand::kMutedText).pixmap(24, 24));
  empty_text_ = plain_label(QString(), empty_);
  empty_text_->setObjectName(QStringLiteral("quickSwitcherEmpty"));
  empty_text_->setAlignment(Qt::AlignCenter);
  empty_text_->setWordWrap(true);
  empty_text_->setFont(switcher_font(13, QFont::Medium));
  empty_text_->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(brand::css(brand::kMutedText)));
  empty_column->addWidget(empty_icon);
  empty_column->addWidget(empty_text_);
  column->addWidget(empty_);
  divider();

  auto* footer = new QWidget(panel_);
  footer->setAutoFillBackground(false);
  footer->setStyleSheet(QStringLiteral("background: %1; border-bottom-left-radius: 12px;"
                                       " border-bottom-right-radius: 12px;")
                            .arg(brand::css(brand::kDeepNavyDark, 0.9)));
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(14, 8, 14, 8);
  footer_row->setSpacing(14);
  hint_nav_ = hint(footer, footer_row, QStringLiteral("↑↓"));
  hint_return_ = hint(footer, footer_row, QStringLiteral("↵"));
  hint_split_ = hint(footer, footer_row, QStringLiteral("Alt+↵ / Shift+↵"));
  footer_row->addStretch(1);
  count_ = plain_label(QString(), footer);
  count_->setObjectName(QStringLiteral("quickSwitcherCount"));
  count_->setFont(switcher_font(10, QFont::Normal, true));
  count_->setStyleSheet(
      QStringLiteral("QLabel { color: %1; background: transparent; }").arg(brand::css(brand::kMutedText)));
  footer_row->addWidget(count_);
  column->addWidget(footer);

  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    focus_pending_ = false;  // typing ends the focus attempts
    set_query(text.toStdString());
  });
  connect(search_, &QLineEdit::returnPressed, this,
          [this] { submit(state_.submit_selected(state_.wants_split(split_held()))); });
  connect(clear_, &QToolButton::clicked, this, [this] {
    search_->clear();
    set_query({});
    context_.ui.set_quick_switcher_presented(true);  // raises the focus request
  });
  connect(split_, &QToolButton::clicked, this, [this] {
    state_.toggle_split_mode();
    refresh();
  });
  connect(escape_, &QToolButton::clicked, this, [this] { dismiss(); });
  connect(list_, &QListView::clicked, this, [this](const QModelIndex& index) {
    if (!index.isValid()) return;
    submit(state_.submit_row(index.row(), state_.wants_split(split_held())));
  });

  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.active_tab_id);
  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.language.language);
  refresher_.watch(context_.store.brisle_p2p_status);
  refresher_.watch(context_.ui.quick_switcher_focus_request_id);
  sources_refresher_.watch(context_.store.hosts);
  sources_refresher_.watch(context_.store.folders);

  // Appearing: the caches for the current (empty) query, the keys, the focus.
  state_.appear();
  model_->reset();
  qApp->installEventFilter(this);
  opener_.refresh_peer_status();
  handled_focus_request_ = *context_.ui.quick_switcher_focus_request_id;
  retext();
  refresh();
}

QuickSwitcherView::~QuickSwitcherView() {
  qApp->removeEventFilter(this);
  state_.end_presentation();
  card_->clear_secret_fields();
}

void QuickSwitcherView::set_query(std::string text) {
  const std::string before = state_.classified_signature();
  state_.set_query(std::move(text));
  if (state_.classified_signature() != before) card_->target_changed();
  card_->run_prefill();
  model_->reset();
  selection_moved();
  refresh();
}

void QuickSwitcherView::dismiss() {
  // Nothing typed into the card outlives the presentation.
  state_.end_presentation();
  card_->clear_secret_fields();
  qApp->removeEventFilter(this);
  focus_pending_ = false;
  if (*context_.ui.is_quick_switcher_presented) context_.ui.set_quick_switcher_presented(false);
}

QString QuickSwitcherView::empty_state_text() const { return empty_->isHidden() ? QString() : empty_text_->text(); }
QString QuickSwitcherView::footer_count_text() const { return count_->text(); }
QString QuickSwitcherView::return_hint_text() const { return hint_return_->text(); }

void QuickSwitcherView::retext() {
  const LanguageStore& l = context_.language;
  search_hint_->setText(q(switcher::search_placeholder(l)));
  search_->setAccessibleDescription(search_hint_->text());
  place_search_hint();
  clear_->setToolTip(plain_tooltip(l.t("Clear search", "清除搜索")));
  split_->setText(q(l.t("Split", "分屏")));
  split_->setToolTip(plain_tooltip(l.t("Open in a right split pane of the current tab (or press Alt+↵ / Shift+↵)",
                                       "在当前标签页右侧分屏中打开（或按 Alt+↵ / Shift+↵）")));
  hint_nav_->setText(q(l.t("Navigate", "导航")));
  hint_split_->setText(q(l.t("Split Right", "向右分屏")));
}

void QuickSwitcherView::refresh() {
  const LanguageStore& l = context_.language;
  retext();
  const bool has_target = state_.has_target();
  icon_->setPixmap(brand::icon(has_target ? "peer-filled" : "search", brand::kLuminousCursor).pixmap(16, 16));
  clear_->setVisible(!search_->text().isEmpty());
  split_->setVisible(context_.store.active_tab().has_value());
  const bool on = state_.open_in_split_mode();
  split_->setChecked(on);
  split_->setIcon(brand::icon("split-right", on ? brand::kDeepNavyDark : brand::kMutedText));
  split_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: 0.75px solid %3;"
                                       " border-radius: 5px; padding: 3px 7px; }")
                            .arg(brand::css(on ? brand::kDeepNavyDark : brand::kMutedText),
                                 on ? brand::css(brand::kLuminousCursor) : brand::css(brand::kDeepNavyDark, 0.85),
                                 brand::css(on ? brand::kLuminousCursor : brand::kSubtleBorder)));
  const bool ready = state_.has_initialized_cache();
  const bool any = !state_.matched_items().empty();
  placeholder_->setVisible(!ready);
  list_->setVisible(ready && any);
  empty_->setVisible(ready && !any && !has_target);
  empty_text_->setText(q(switcher::empty_text(l, !context_.store.hosts->empty())));
  const int rows = static_cast<int>(state_.matched_items().size());
  list_->setFixedHeight(std::min(switcher::result_list_max_height(has_target), rows * kSwitcherRowHeight + 16));
  hint_return_->setText(q(switcher::return_hint_label(l, state_.card_selected())));
  count_->setText(q(switcher::target_count_text(l, state_.target_count())));
  list_->viewport()->update();
  card_->refresh(switcher::panel_metrics(width(), height()).max_height, !any);

  if (handled_focus_request_ != *context_.ui.quick_switcher_focus_request_id) {
    handled_focus_request_ = *context_.ui.quick_switcher_focus_request_id;
    request_focus();
  }
  place_panel();
}

void QuickSwitcherView::selection_moved() {
  if (state_.has_target()) refresh();  // the card's highlight follows the selection
  list_->viewport()->update();
  const int i = state_.selected_index();
  if (i >= 0 && i < model_->rowCount({})) list_->scrollTo(model_->index(i), QAbstractItemView::PositionAtCenter);
  hint_return_->setText(q(switcher::return_hint_label(context_.language, state_.card_selected())));
}

bool QuickSwitcherView::split_held(Qt::KeyboardModifiers event_modifiers) const {
  const Qt::KeyboardModifiers held = QGuiApplication::queryKeyboardModifiers() | event_modifiers;
  return (held & (Qt::ShiftModifier | Qt::AltModifier)) != 0;
}

void QuickSwitcherView::submit(std::optional<switcher::Submission> submission) {
  if (!submission) return;
  // A refusal keeps the overlay open: its toast, and the field it needs.
  if (const auto* refused = std::get_if<switcher::PeerRefused>(&*submission)) {
    opener_.refuse(*refused);
    if (refused->focus) card_->focus_field(*refused->focus);
    refresh();
    return;
  }
  // The submission holds all it needs (its secrets copied out); then the overlay closes, before
  // any connection work starts, and the card's inputs are wiped.
  dismiss();
  if (const auto* open = std::get_if<switcher::OpenItem>(&*submission)) opener_.open(open->item, open->in_split);
  if (auto* run = std::get_if<switcher::RunPeer>(&*submission)) opener_.run_peer(std::move(run->request));
}

void QuickSwitcherView::request_focus() {
  focus_pending_ = true;
  for (int delay : {0, 50, 160}) QTimer::singleShot(delay, this, [this, delay] { try_focus(delay == 160); });
}

void QuickSwitcherView::try_focus(bool final_attempt) {
  if (!focus_pending_ || !isVisible()) return;
  QWidget* w = window();
  if (!w->isActiveWindow() || QApplication::activeModalWidget() || context_.ui.is_any_modal_sheet_presented()) return;
  if (card_->field_of(QApplication::focusWidget())) {
    focus_pending_ = false;  // one of the card's fields has the keys
    return;
  }
  if (!search_->hasFocus()) search_->setFocus(Qt::OtherFocusReason);
  if (search_->hasFocus() && final_attempt) focus_pending_ = false;
}

void QuickSwitcherView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 0, 0, 115));
}

void QuickSwitcherView::mousePressEvent(QMouseEvent* e) {
  if (!panel_->geometry().contains(e->position().toPoint())) dismiss();
}

void QuickSwitcherView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place_panel();
}

void QuickSwitcherView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  window()->installEventFilter(this);
  request_focus();
}

void QuickSwitcherView::place_panel() {
  const switcher::PanelMetrics m = switcher::panel_metrics(width(), height());
  const int h = std::min(m.max_height, panel_->layout()->sizeHint().height());
  panel_->setGeometry((width() - m.width) / 2, m.top_inset, m.width, h);
}

void QuickSwitcherView::place_search_hint() {
  const bool empty = search_->text().isEmpty();
  search_hint_->setVisible(empty);
  // Two lines while the hint shows, the field's own height once something is typed.
  const int two_lines = 2 * search_hint_->fontMetrics().lineSpacing() + 2;
  search_->setFixedHeight(empty && search_hint_->heightForWidth(std::max(search_->width() - 4, 1)) > 22 ? two_lines
                                                                                                        : 22);
  search_hint_->setGeometry(2, 0, std::max(search_->width() - 4, 1), search_->height());
}

bool QuickSwitcherView::eventFilter(QObject* watched, QEvent* e) {
  if (watched == search_ && e->type() == QEvent::Resize) place_search_hint();
  if (watched == search_ && e->type() == QEvent::InputMethod) {
    composing_ = !static_cast<QInputMethodEvent*>(e)->preeditString().isEmpty();
    return false;
  }
  if (watched == window() && e->type() == QEvent::WindowActivate && focus_pending_) {
    request_focus();
    return false;
  }
  if (e->type() != QEvent::KeyPress && e->type() != QEvent::ShortcutOverride) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != window()) return false;
  auto* key = static_cast<QKeyEvent*>(e);
  if (e->type() == QEvent::ShortcutOverride) {
    // Keep window shortcuts from taking the overlay's keys; the key press follows.
    switch (key->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Escape: e->accept(); return false;
      default: return false;
    }
  }
  return handle_key(key);
}

bool QuickSwitcherView::handle_key(QKeyEvent* e) {
  if (!*context_.ui.is_quick_switcher_presented) return false;
  if (context_.ui.is_any_modal_sheet_presented() || QApplication::activeModalWidget()) return false;
  if (!window()->isActiveWindow()) return false;
  // While an input method composes, every key is its own.
  if (composing_) return false;
  switch (e->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      const auto field = card_->field_of(QApplication::focusWidget());
      if (field == switcher::FocusField::QuickPasscode && state_.should_advance_from_passcode_to_rdp_password() &&
          state_.inputs().mode == switcher::P2pActionMode::Rdp && card_->field(switcher::FocusField::RdpPassword) &&
          card_->field(switcher::FocusField::RdpPassword)->isVisible()) {
        card_->focus_field(switcher::FocusField::RdpPassword);
        return true;
      }
      if (field) return false;  // Return belongs to that field
      submit(state_.submit_selected(state_.wants_split(split_held(e->modifiers()))));
      return true;
    }
    case Qt::Key_Escape: dismiss(); return true;
    case Qt::Key_Down:
    case Qt::Key_Up:
      if (e->modifiers() & Qt::ControlModifier) return false;
      state_.move_selection(e->key() == Qt::Key_Down ? 1 : -1);
      selection_moved();
      return true;
    default: return false;
  }
}

}  // namespace quarrin::app
