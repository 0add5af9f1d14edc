/*
 * Builds and places the tray popover from one snapshot, model_: the actions object computes it,
 * rebuild turns it into a fresh tree of widgets, and clicks go back to the actions object. A
 * change in a watched value leads to refresh, which rebuilds when the newly computed model differs
 * from the one on show. Because rebuild replaces the widgets as a whole, the handlers attached to
 * them capture copies of what they need rather than references into model_. popup_at brings the
 * content and its height up to date before placing the window, since the position depends on the
 * height.
 */
#include "quarrin/app/window/tray/tray_popover.hpp"

#include <QAbstractButton>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/tray/tray_popover_actions.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/widgets/brand_art.hpp"
#include "quarrin/app/widgets/capped_height.hpp"
#include "quarrin/app/window/brand/appearance.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

#include "tray_capsule.hpp"
#include "tray_card.hpp"
#include "tray_dot.hpp"
#include "tray_elided.hpp"
#include "tray_ground.hpp"
#include "tray_hero.hpp"
#include "tray_hover_button.hpp"
#include "tray_switch.hpp"

namespace quarrin::app {

using namespace tray_view;

TrayPopoverView::TrayPopoverView(ViewContext& context, TrayPopover& actions, DesktopAppearance& appearance)
    // A frameless tool window that closes when it loses the focus, rather than a Qt::Popup: Qt leaves
    // popups out of the accessibility tree, and the popover must be readable by assistive tools.
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      context_(context),
      actions_(actions),
      appearance_(appearance),
      refresher_(this, [this] { refresh(); }) {
  setObjectName(QStringLiteral("trayPopover"));
  name_for_screen_readers(this, "Quarrin Status", "Quarrin 状态");
  // close() has to leave the object alive, because popup_at shows the same view again.
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFixedWidth(kWidth);
  root_ = new QVBoxLayout(this);
  root_->setContentsMargins(0, 0, 0, 0);
  root_->setSpacing(0);

  // A value that the model uses but that is not watched here would stay stale on an open popover
  // until some watched value changes.
  auto& s = context_.store;
  refresher_.watch(s.sessions);
  refresher_.watch(s.hosts);
  refresher_.watch(s.connection_status);
  refresher_.watch(s.connection().approvals_elsewhere);
  refresher_.watch(s.mcp_status);
  refresher_.watch(s.pending_command_approvals);
  refresher_.watch(s.pending_diff_approvals);
  refresher_.watch(s.brisle_p2p_status);
  refresher_.watch(s.port_forward_status_store.badge_store().active_count);
  refresher_.watch(actions_.is_toggling_mcp);
  refresher_.watch(actions_.is_reconnecting_core);
  refresher_.watch(context_.language.language);
  refresher_.watch(appearance_.dark);
  // The actions object closes the popover through this hook, so it takes the same path as Escape
  // or a loss of focus.
  actions_.dismiss = [this] { close(); };
  // The first build happens here, so model_ and content_ are filled before the window is painted
  // or refresh compares anything.
  rebuild();
}

void TrayPopoverView::refresh() {
  // Recomputed only when something it shows changed; unchanged, nothing is rebuilt (hover stays).
  if (actions_.model(appearance_.is_dark()) == model_ && built_) return;
  rebuild();
}

void TrayPopoverView::rebuild() {
  // The model has to come first: the make_ functions below read model_ instead of taking it as an
  // argument.
  model_ = actions_.model(appearance_.is_dark());
  built_ = true;
  if (content_) {
    root_->removeWidget(content_);
    // Deferred rather than deleted at once: if a click on a button in the old content led here,
    // that button is still on the call stack and must live until control returns to the event
    // loop.
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(make_hero(content_));

  // The hero stays in place at the top, while the banners, the two cards and the footer scroll
  // together beneath it.
  auto* scroll = new QScrollArea(content_);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Without this the scroll area and its inner widget could paint their own background over the
  // window colour that paintEvent fills in.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* inner = new QWidget(scroll);
  auto* list = new QVBoxLayout(inner);
  list->setContentsMargins(12, 10, 12, 8);
  list->setSpacing(8);
  // A banner missing from the model adds no widget. The number has to match the banner, since
  // make_banner picks both the colours and the click action by it.
  if (model_.update_banner) list->addWidget(make_banner(*model_.update_banner, 0, inner));
  if (model_.approval_banner) list->addWidget(make_banner(*model_.approval_banner, 1, inner));
  if (model_.offline_banner) list->addWidget(make_banner(*model_.offline_banner, 2, inner));
  list->addWidget(make_mcp_card(inner));
  list->addWidget(make_quick_connect(inner));
  list->addWidget(make_footer(inner));
  scroll->setWidget(inner);
  auto* capped_box = new QWidget(content_);
  auto* capped = new CappedHeightLayout(kScrollCap, capped_box);
  capped->addWidget(scroll);
  // The height is worked out for the 320-pixel width and fixed at once, so the size hint that sets
  // the window's height below already includes it.
  capped_box->setFixedHeight(capped->heightForWidth(kWidth));
  column->addWidget(capped_box);
  root_->addWidget(content_);
  setFixedHeight(content_->sizeHint().height());
  update();
  // A rebuild can change the height while the popover is open, so it is placed again to stay
  // beside its anchor and within the screen.
  if (isVisible()) place(anchor_);
}

QWidget* TrayPopoverView::make_hero(QWidget* parent) {
  // These references point into model_ and serve only while the hero is being built; handlers that
  // live on with the widgets take copies.
  const auto& m = model_;
  const auto& t = m.theme;
  auto* hero = new Hero(t, parent);
  auto* col = new QVBoxLayout(hero);
  col->setContentsMargins(14, 14, 14, 13);
  col->setSpacing(11);

  // Identity: the mark, the name with the daemon's status, the product line, the version.
  auto* identity = new QHBoxLayout;
  identity->setSpacing(10);
  auto* logo = new LogoMark(36, hero);
  auto* shadow = new QGraphicsDropShadowEffect(logo);
  shadow->setBlurRadius(8);
  shadow->setOffset(0, 2);
  shadow->setColor(hexc("#0A202B", t.is_dark ? 0.48 : 0.20));
  logo->setGraphicsEffect(shadow);
  identity->addWidget(logo);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* first = new QHBoxLayout;
  first->setSpacing(6);
  auto* name = label(QStringLiteral("Quarrin"), 15.5, QFont::Bold, qc(t.text_primary()), hero);
  first->addWidget(name);
  first->addWidget(new Dot(qc(m.core.dot), m.core.glowing, false, hero));
  auto* status = label(q(m.core.label), 10.5, QFont::DemiBold, qc(m.core.text), hero);
  status->setObjectName(QStringLiteral("coreStatus"));
  first->addWidget(status);
  first->addStretch(1);
  titles->addLayout(first);
  // The product line wraps under the name: on one line the narrow popover cut most of it.
  auto* product = label(q(m.product_line), 11, QFont::Normal, qc(t.text_secondary()), hero);
  product->setWordWrap(true);
  titles->addWidget(product);
  identity->addLayout(titles, 1);
  identity->addSpacing(4);
  // The card colour is made partly see-through, so the hero's gradient still shows behind the
  // version.
  QColor capsule_fill = qc(t.card_background());
  capsule_fill.setAlphaF(t.is_dark ? 0.72f : 0.80f);
  auto* version = new Capsule(q(m.version), font_px(10, QFont::Medium, true), qc(t.text_secondary()), capsule_fill,
                              hero, 7, 3, qc(t.card_border()), 0.75);
  version->setObjectName(QStringLiteral("coreVersion"));
  identity->addWidget(version, 0, Qt::AlignVCenter);
  col->addLayout(identity);

  // The two tiles.
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(8);
  // Adds one tile, a title above a value, with its whole area clickable. Capturing by reference
  // holds because the lambda is called only before make_hero returns; the handlers it attaches
  // capture by value.
  auto tile = [&](const std::string& title, const std::string& value, bool accented, const std::string& help,
                  std::function<void()> action) {
    auto* b = new HoverButton(hero);
    auto* v = new QVBoxLayout(b);
    v->setContentsMargins(10, 6, 10, 6);
    v->setSpacing(2);
    v->addWidget(label(q(title), 10.5, QFont::Normal, qc(t.text_secondary()), b));
    auto* value_label = label(q(value), 14, QFont::Bold, qc(accented ? t.accent_text() : t.text_primary()), b);
    v->addWidget(value_label);
    b->setToolTip(q(help));
    // Title and value are two separate labels, so they are joined into one name for assistive
    // tools: "Sessions" with the value "3" becomes "Sessions 3".
    b->setAccessibleName(q(title + " " + value));
    b->setAccessibleDescription(q(help));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Holds its own copy of the theme, because a rebuild replaces model_ while the old tile may
    // still be waiting for its deletion.
    b->background = [t](QPainter& p, const QRectF& r, bool hovered) {
      QColor fill = qc(t.card_background());
      // Hovering makes the fill more solid: from 0.78 to 0.96 in the dark theme and from 0.86 to
      // 1.0 in the light one.
      fill.setAlphaF(static_cast<float>(hovered ? (t.is_dark ? 0.96 : 1.0) : (t.is_dark ? 0.78 : 0.86)));
      QColor stroke = hovered ? qc(ToneColour{t.icon_accent().colour, 0.42}) : qc(t.card_border());
      rounded(p, r, 9, fill, stroke, 0.85);
    };
    b->on_hover = [value_label, t, accented](bool hovered) {
      // An accented value keeps the accent colour when the pointer leaves; a plain value goes back
      // to the primary text colour.
      set_colour(value_label, qc(hovered || accented ? t.accent_text() : t.text_primary()));
    };
    // The button is also the context object, so the connection ends together with it when a
    // rebuild discards the tile.
    QObject::connect(b, &QAbstractButton::clicked, b, std::move(action));
    tiles->addWidget(b, 1);
  };
  tile(m.sessions_label, m.sessions_value, m.sessions_accented, m.sessions_help,
       [this] { actions_.open_main_window_and_dismiss(); });
  tile(m.tunnels_label, m.tunnels_value, m.tunnels_accented, m.tunnels_help, [this] { actions_.open_port_forwards(); });
  col->addLayout(tiles);

  // New Local Terminal.
  auto* cta = new HoverButton(hero);
  cta->setObjectName(QStringLiteral("popoverNewLocalTerminal"));
  cta->setFixedHeight(34);
  cta->setAccessibleName(q(m.new_terminal_title));
  auto* row = new QHBoxLayout(cta);
  row->setContentsMargins(12, 0, 12, 0);
  row->setSpacing(8);
  row->addWidget(symbol("terminal-filled", Qt::white, 12, cta));
  row->addWidget(label(q(m.new_terminal_title), 12.5, QFont::DemiBold, Qt::white, cta));
  row->addStretch(1);
  // An alpha of 51 out of 255 is a white fill at 20 percent opacity.
  row->addWidget(new Capsule(q(m.new_terminal_hint), font_px(10.5, QFont::DemiBold), Qt::white,
                             QColor(255, 255, 255, 51), cta, 6, 2));
  cta->background = [dark = t.is_dark](QPainter& p, const QRectF& r, bool hovered) {
    const QColor fill = hovered ? hexc(dark ? "#1FA89B" : "#0A6A63") : hexc(dark ? "#178E83" : "#0C7A72");
    // The faint first fill is shifted down by one pixel and the solid one is a pixel shorter than
    // the button. At the fixed height of 34 the solid part covers 33 rows, so the tint shows as a
    // thin edge in the last row, like a shadow.
    rounded(p, r.translated(0, 1), 9, hexc(dark ? "#178E83" : "#0C7A72", dark ? 0.28 : 0.22));
    rounded(p, r.adjusted(0, 0, 0, -1), 9, fill);
  };
  QObject::connect(cta, &QAbstractButton::clicked, cta, [this] { actions_.new_local_terminal(); });
  col->addWidget(cta);
  return hero;
}

// Returns one banner row with a symbol, a title and a capsule button. The kind selects the colours
// first and the click action at the end, and any value other than 0 or 1 is treated as the offline
// banner, so a new kind needs a branch in both places.
QWidget* TrayPopoverView::make_banner(const tray_popover::Banner& b, int kind, QWidget* parent) {
  const auto& t = model_.theme;
  QColor fill, stroke, icon;
  if (kind == 0) {
    fill = qc(t.accent_tint());
    stroke = qc(ToneColour{t.icon_accent().colour, t.is_dark ? 0.42 : 0.34});
    icon = qc(t.accent());
  } else if (kind == 1) {
    fill = hexc("#F59E0B", t.is_dark ? 0.16 : 0.12);
    stroke = hexc("#F59E0B", t.is_dark ? 0.36 : 0.32);
    icon = hexc("#F59E0B");
  } else {
    fill = qc(t.danger_tint());
    stroke = qc(ToneColour{t.danger().colour, 0.28});
    icon = qc(t.danger());
  }
  auto* w = new Ground(fill, stroke, parent);
  w->setAccessibleName(q(b.title));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(8);
  row->addWidget(symbol(b.symbol, icon, kind == 2 ? 13 : 14, w));
  // The title takes the width that the symbol and the button leave, so a long title is cut with an
  // ellipsis instead of pushing the button out.
  row->addWidget(new Elided(q(b.title), Qt::ElideRight, 11.5, kind == 2 ? QFont::Medium : QFont::DemiBold,
                            qc(t.text_primary()), w),
                 1);
  auto* button = capsule_button(q(b.button), qc(b.button_text), qc(b.button_fill), w);
  // A busy banner gets a spinner, and its button is disabled so that a second click cannot start
  // the same action again.
  if (b.busy) {
    auto* spinner = new QProgressBar(button);
    // A range from 0 to 0 puts a progress bar into its busy state, where it moves without showing
    // a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(14, 5);
    // The cast relies on capsule_button giving its button a QHBoxLayout; index 0 puts the spinner
    // ahead of the text.
    static_cast<QHBoxLayout*>(button->layout())->insertWidget(0, spinner);
    button->setEnabled(false);
  }
  if (kind == 0)
    QObject::connect(button, &QAbstractButton::clicked, button, [this] { actions_.open_update_settings(); });
  else if (kind == 1)
    QObject::connect(button, &QAbstractButton::clicked, button, [this] { actions_.review_approvals(); });
  else
    QObject::connect(button, &QAbstractButton::clicked, button, [this] { actions_.reconnect_core(); });
  row->addWidget(button);
  return w;
}

QWidget* TrayPopoverView::make_mcp_card(QWidget* parent) {
  const auto& t = model_.theme;
  const auto& mcp = model_.mcp;
  auto& l = context_.language;
  auto* card = new Card(t, 10, parent);
  // The cast holds only as long as Card installs a QVBoxLayout; make_quick_connect depends on the
  // same thing.
  auto* v = static_cast<QVBoxLayout*>(card->layout());
  v->setSpacing(8);

  auto* status_row = new QHBoxLayout;
  status_row->setSpacing(8);
  auto* tile = new QLabel(card);
  tile->setFixedSize(28, 28);
  tile->setAlignment(Qt::AlignCenter);
  // The icon, its tile and the state capsule follow mcp.running, whereas the switch follows
  // mcp.switch_on. They are separate fields of the model and need not agree.
  tile->setPixmap(brand::icon("sparkles", qc(mcp.running ? t.icon_accent() : t.text_secondary())).pixmap(14, 14));
  tile->setStyleSheet(QStringLiteral("background: %1; border-radius: 7px;")
                          .arg(brand::css(qc(mcp.running ? t.accent_tint() : t.chip_background()))));
  status_row->addWidget(tile);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(6);
  title_row->addWidget(
      label(q(l.t("AI MCP Server", "AI MCP 服务器")), 12, QFont::DemiBold, qc(t.text_primary()), card));
  auto* state = new Capsule(q(mcp.status_label), font_px(9.5, QFont::DemiBold),
                            qc(mcp.running ? t.accent_text() : t.text_secondary()),
                            qc(mcp.running ? t.accent_tint() : t.chip_background()), card);
  state->setObjectName(QStringLiteral("mcpState"));
  title_row->addWidget(state);
  title_row->addStretch(1);
  texts->addLayout(title_row);
  // Cut in the middle, so both the beginning and the end of a long endpoint stay readable.
  auto* endpoint = new Elided(q(mcp.endpoint), Qt::ElideMiddle, 10, QFont::Normal, qc(t.text_secondary()), card, true);
  endpoint->setObjectName(QStringLiteral("mcpEndpoint"));
  texts->addWidget(endpoint);
  status_row->addLayout(texts, 1);
  status_row->addSpacing(4);
  auto* toggle = new Switch(mcp.switch_on, t, card);
  toggle->setObjectName(QStringLiteral("mcpSwitch"));
  toggle->setEnabled(mcp.switch_enabled);
  toggle->setAccessibleName(q(l.t("Toggle AI MCP Server", "切换 AI MCP 服务器")));
  toggle->setAccessibleDescription(q(mcp.switch_on ? l.t("On", "开") : l.t("Off", "关")));
  // A click asks for the opposite of the state this card was built from, not of anything the
  // widget holds. The handler carries its own copy of that state, so it does not read model_ at
  // click time.
  QObject::connect(toggle, &QAbstractButton::clicked, toggle,
                   [this, on = mcp.switch_on] { actions_.set_mcp_enabled(!on); });
  status_row->addWidget(toggle);
  v->addLayout(status_row);

  auto* line = new QWidget(card);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(qc(t.card_border()))));
  v->addWidget(line);

  auto* opt_row = new QHBoxLayout;
  opt_row->setSpacing(6);
  opt_row->addWidget(
      symbol("shield-check-filled", qc(mcp.any_opted_in ? t.icon_accent() : t.text_tertiary()), 12, card));
  auto* summary = new Elided(q(mcp.opt_in_summary), Qt::ElideRight, 10.5, QFont::Normal, qc(t.text_secondary()), card);
  summary->setObjectName(QStringLiteral("mcpOptIn"));
  opt_row->addWidget(summary, 1);
  opt_row->addSpacing(4);
  auto* setup = new HoverButton(card);
  setup->setAccessibleName(q(l.t("Setup", "设置")));
  auto* sr = new QHBoxLayout(setup);
  sr->setContentsMargins(8, 3, 8, 3);
  sr->addWidget(label(q(l.t("Setup", "设置")), 10.5, QFont::DemiBold, qc(t.accent_text()), setup));
  setup->background = [t](QPainter& p, const QRectF& r, bool hovered) {
    rounded(p, r, 6, qc(hovered ? t.accent_tint() : t.chip_background()));
  };
  QObject::connect(setup, &QAbstractButton::clicked, setup, [this] { actions_.open_mcp_setup(); });
  opt_row->addWidget(setup);
  v->addLayout(opt_row);
  return card;
}

QWidget* TrayPopoverView::make_quick_connect(QWidget* parent) {
  const auto& t = model_.theme;
  const auto& quick = model_.quick;
  auto& l = context_.language;
  auto* card = new Card(t, 9, parent);
  auto* v = static_cast<QVBoxLayout*>(card->layout());
  v->setSpacing(6);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(3, 0, 3, 0);
  header->setSpacing(6);
  header->addWidget(symbol("server", qc(t.icon_accent()), 12, card));
  header->addWidget(label(q(l.t("Quick Connect", "快速连接")), 11.5, QFont::DemiBold, qc(t.text_primary()), card));
  // host_count governs the count capsule and the All button, while quick.rows decides further down
  // between the list and the empty state.
  if (quick.host_count > 0) {
    auto* count = new Capsule(QString::number(quick.host_count), font_px(9.5, QFont::DemiBold, true),
                              qc(t.text_secondary()), qc(t.chip_background()), card, 5.5, 1);
    count->setObjectName(QStringLiteral("hostCount"));
    header->addWidget(count);
  }
  header->addStretch(1);
  if (quick.host_count > 0) {
    auto* all = new HoverButton(card);
    all->setAccessibleName(q(l.t("All", "全部")));
    auto* ar = new QHBoxLayout(all);
    ar->setContentsMargins(6, 2, 6, 2);
    ar->setSpacing(3);
    ar->addWidget(label(q(l.t("All", "全部")), 10.5, QFont::Medium, qc(t.accent_text()), all));
    auto* hint = label(q(quick.all_hint), 9.5, QFont::Medium, qc(t.accent_text()), all, true);
    QColor hc = qc(t.accent_text());
    hc.setAlphaF(0.8f);
    // Replaces the full-strength colour that label() has just set with the same colour at 0.8
    // opacity.
    set_colour(hint, hc);
    ar->addWidget(hint);
    all->background = [t](QPainter& p, const QRectF& r, bool hovered) {
      // At rest nothing is painted, so the card's own ground shows behind the button.
      if (hovered) rounded(p, r, 5, qc(t.accent_tint()));
    };
    QObject::connect(all, &QAbstractButton::clicked, all, [this] { actions_.show_all_hosts(); });
    header->addWidget(all);
  }
  v->addLayout(header);

  // Without rows the card ends early with a short text and the Add Host button; the code after
  // this block runs with at least one row.
  if (quick.rows.empty()) {
    auto* empty = new QHBoxLayout;
    empty->setContentsMargins(3, 2, 3, 2);
    empty->setSpacing(8);
    empty->addWidget(
        label(q(l.t("No hosts configured", "尚未配置主机")), 11, QFont::Normal, qc(t.text_secondary()), card));
    empty->addStretch(1);
    auto* add = new HoverButton(card);
    add->setAccessibleName(q(l.t("Add Host", "添加主机")));
    auto* ar = new QHBoxLayout(add);
    ar->setContentsMargins(8, 4, 8, 4);
    ar->setSpacing(4);
    ar->addWidget(symbol("plus", qc(t.accent_text()), 10, add));
    ar->addWidget(label(q(l.t("Add Host", "添加主机")), 10.5, QFont::DemiBold, qc(t.accent_text()), add));
    add->background = [t](QPainter& p, const QRectF& r, bool hovered) {
      rounded(p, r, 6, qc(hovered ? t.accent_tint() : t.chip_background()));
    };
    QObject::connect(add, &QAbstractButton::clicked, add, [this] { actions_.add_host(); });
    empty->addWidget(add);
    v->addLayout(empty);
    return card;
  }

  auto* rows = new QWidget(card);
  auto* rl = new QVBoxLayout(rows);
  rl->setContentsMargins(0, 0, 0, 0);
  rl->setSpacing(1);
  for (const auto& r : quick.rows) {
    auto* b = new HoverButton(rows);
    b->setAccessibleName(q(r.name));
    b->setAccessibleDescription(q(r.address));
    auto* row = new QHBoxLayout(b);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(8);
    // The two flags stand for glowing and ring. A connected host gets a filled dot with a halo, a
    // connecting one a plain amber dot, and any other mark a hollow ring at 0.55 opacity.
    if (r.mark == tp::HostMark::Connected)
      row->addWidget(new Dot(qc(t.accent()), true, false, b));
    else if (r.mark == tp::HostMark::Connecting)
      row->addWidget(new Dot(hexc("#F59E0B"), false, false, b));
    else
      row->addWidget(new Dot(qc(ToneColour{t.text_tertiary().colour, 0.55}), false, true, b));
    const QColor proto = qc(r.mark == tp::HostMark::Connected ? t.accent() : t.icon_accent());
    // A host with a protocol other than these two gets no symbol, so its text column follows the
    // dot directly.
    if (r.protocol == HostProtocol::Rdp) row->addWidget(symbol("desktop", proto, 12, b));
    if (r.protocol == HostProtocol::Brisle) row->addWidget(symbol("peer-filled", proto, 12, b));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name_row = new QHBoxLayout;
    name_row->setSpacing(4);
    auto* name = new Elided(q(r.name), Qt::ElideRight, 12, QFont::Medium, qc(t.text_primary()), b);
    name_row->addWidget(name, 1);
    if (r.protocol_tag)
      name_row->addWidget(new Capsule(q(*r.protocol_tag), font_px(8, QFont::Bold), qc(t.accent_text()),
                                      qc(t.accent_tint()), b, 4, 0.5));
    if (r.p2p_tag)
      name_row->addWidget(new Capsule(QStringLiteral("P2P"), font_px(8, QFont::Bold, true), qc(t.accent_text()),
                                      qc(t.accent_tint()), b, 4, 0.5));
    if (r.mcp_enabled) {
      auto* sparkle = symbol("sparkles", qc(t.icon_accent()), 10, b);
      sparkle->setToolTip(q(l.t("MCP Enabled", "已启用 MCP")));
      name_row->addWidget(sparkle);
    }
    texts->addLayout(name_row);
    texts->addWidget(new Elided(q(r.address), Qt::ElideMiddle, 10, QFont::Normal, qc(t.text_secondary()), b, true));
    row->addLayout(texts, 1);
    row->addSpacing(4);
    row->addWidget(new Capsule(q(r.env.text), font_px(8.5, QFont::Bold), qc(r.env.foreground), qc(r.env.background), b,
                               5, 1.5, qc(r.env.border), 0.65));
    auto* arrow = symbol("open-link", qc(t.accent_text()), 10, b);
    // Hidden explicitly, so that showing the popover does not show the arrow along with the other
    // children; on_hover turns it on.
    arrow->setVisible(false);
    row->addWidget(arrow);
    b->background = [t](QPainter& p, const QRectF& rr, bool hovered) {
      if (hovered) rounded(p, rr, 7, qc(t.accent_tint()));
    };
    // A hidden arrow takes no room in the row. When it appears, the text column gives up its 10
    // pixels and the 8 pixels of spacing, so an elided name may be cut 18 pixels earlier while
    // hovered.
    b->on_hover = [name, arrow, t](bool hovered) {
      set_colour(name, qc(hovered ? t.accent_text() : t.text_primary()));
      name->update();
      arrow->setVisible(hovered);
    };
    // Only the id is kept, and the host is looked up at the moment of the click. The connection
    // therefore uses the store's current entry, and a host removed since the row was built is
    // ignored.
    QObject::connect(b, &QAbstractButton::clicked, b, [this, id = r.host_id] {
      const auto& hosts = context_.store.hosts_by_id();
      if (auto it = hosts.find(id); it != hosts.end()) actions_.connect_host(it->second);
    });
    rl->addWidget(b);
  }
  // The model decides when the list is long enough to scroll. It then gets a fixed height of 156
  // pixels inside the outer scroll area, and setWidget takes rows over from the card.
  if (quick.scrolls) {
    auto* area = new QScrollArea(card);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    area->setFixedHeight(kHostListHeight);
    area->setWidget(rows);
    v->addWidget(area);
  } else {
    v->addWidget(rows);
  }
  return card;
}

QWidget* TrayPopoverView::make_footer(QWidget* parent) {
  const auto& t = model_.theme;
  auto* footer = new QWidget(parent);
  auto* v = new QVBoxLayout(footer);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  for (const auto& r : model_.footer) {
    // A destructive row is set apart by a line above it; the extra layout insets that line by 6
    // pixels at the sides, which the footer's own zero margins would not do.
    if (r.destructive) {
      auto* line = new QWidget(footer);
      line->setFixedHeight(1);
      line->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(qc(t.card_border()))));
      auto* holder = new QHBoxLayout;
      holder->setContentsMargins(6, 4, 6, 4);
      holder->addWidget(line);
      v->addLayout(holder);
    }
    auto* b = new HoverButton(footer);
    b->setAccessibleName(q(r.title));
    if (r.hint) b->setAccessibleDescription(q(*r.hint));
    auto* row = new QHBoxLayout(b);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);
    // These colours dress the icon, title and hint for their first paint. The hover handler calls
    // the same function for both states, so a leaving pointer brings back exactly these.
    const auto idle = tp::footer_row_colours(r.destructive, false, t);
    auto* icon = new QLabel(b);
    icon->setFixedSize(16, 14);
    icon->setAlignment(Qt::AlignCenter);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setPixmap(brand::icon(r.symbol, qc(idle.symbol)).pixmap(12, 12));
    row->addWidget(icon);
    auto* title = label(q(r.title), 12, QFont::Medium, qc(idle.title), b);
    row->addWidget(title);
    row->addStretch(1);
    if (r.badge)
      row->addWidget(new Capsule(q(r.badge->text), font_px(10, QFont::Bold, true), qc(r.badge->foreground),
                                 qc(r.badge->background), b, 6, 1.5));
    // Stays null for a row without a hint, which is why the hover handler tests it before
    // recolouring.
    QLabel* hint = nullptr;
    if (r.hint) {
      hint = label(q(*r.hint), 10.5, QFont::Normal, qc(idle.hint), b, true);
      row->addWidget(hint);
    }
    b->background = [t, destructive = r.destructive](QPainter& p, const QRectF& rr, bool hovered) {
      const auto c = tp::footer_row_colours(destructive, hovered, t);
      // A state whose fill has zero opacity is left unpainted, so the window colour shows through.
      if (c.fill.opacity > 0) rounded(p, rr, 7, qc(c.fill));
    };
    b->on_hover = [icon, title, hint, t, destructive = r.destructive, sym = r.symbol](bool hovered) {
      const auto c = tp::footer_row_colours(destructive, hovered, t);
      icon->setPixmap(brand::icon(sym, qc(c.symbol)).pixmap(12, 12));
      set_colour(title, qc(c.title));
      if (hint) set_colour(hint, qc(c.hint));
    };
    // The action is copied out of the row, because r refers into model_ and does not outlast the
    // next rebuild.
    QObject::connect(b, &QAbstractButton::clicked, b, [this, action = r.action] { actions_.perform(action); });
    v->addWidget(b);
  }
  return footer;
}

// Fills the window with the theme's background, which shows through the transparent scroll areas.
// The update() in rebuild makes a change of theme reach this colour too.
void TrayPopoverView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), qc(model_.theme.background()));
}

void TrayPopoverView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  actions_.did_appear();
}

void TrayPopoverView::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  // Restarted on every hide, whatever caused it, so just_closed measures from the latest one.
  hidden_at_.start();
  actions_.did_disappear();
}

// The visibility check ignores a deactivation that arrives once the window is already hidden, so a
// close by Escape or by an action is not followed by another. The event is passed on to QWidget in
// either case.
bool TrayPopoverView::event(QEvent* e) {
  // An outside click (or any other window taking the focus) closes it, as a popup would.
  if (e->type() == QEvent::WindowDeactivate && isVisible()) close();
  return QWidget::event(e);
}

// Lets a caller recognise that the popover went away a moment ago, for instance because the click
// now being handled took its focus. Hidden 100 ms ago gives true, 250 ms ago gives false, and
// before the first hide the timer is invalid and the answer is false.
bool TrayPopoverView::just_closed() const { return hidden_at_.isValid() && hidden_at_.elapsed() < 250; }

void TrayPopoverView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  // Quit answers the key table's key while the popover has the keyboard.
  const QKeySequence pressed(e->keyCombination());
  // If there is no key for Quit, the event falls through to QWidget. The length is passed along
  // with the data, so the text need not end in a zero byte, and a partial match with a longer
  // sequence does not count.
  if (auto quit = key_for(WindowCommand::Quit);
      quit && pressed.matches(QKeySequence(QString::fromLatin1(quit->data(), static_cast<qsizetype>(quit->size())))) ==
                  QKeySequence::ExactMatch) {
    actions_.perform(tp::FooterAction::Quit);
    return;
  }
  QWidget::keyPressEvent(e);
}

void TrayPopoverView::popup_at(const QRect& anchor) {
  // Stored before refresh, because a rebuild of a popover that is already open places it by
  // anchor_.
  anchor_ = anchor;
  // Has to come before place, which reads height(); a rebuild after placing could leave the window
  // overlapping its anchor.
  refresh();
  place(anchor);
  show();
  raise();
  // Activation is needed for the keyboard to reach Escape and Quit, and for a later loss of focus
  // to arrive as the WindowDeactivate that closes the popover.
  activateWindow();
}

// Chooses a position next to the anchor, or next to the pointer when the anchor is invalid or
// empty, and keeps it within the usable area of the screen holding that point.
void TrayPopoverView::place(const QRect& anchor) {
  const QPoint at = anchor.isValid() && !anchor.isEmpty() ? anchor.center() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(at);
  // The point may lie on no screen, so the primary one stands in; with no screen at all, a fixed
  // 1280 by 800 area keeps the arithmetic going.
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
  const QSize size(kWidth, height());
  const QRect a = anchor.isValid() && !anchor.isEmpty() ? anchor : QRect(at, QSize(1, 1));
  int x = a.center().x() - size.width() / 2;
  // Centred on the anchor by default, but right-aligned with it when a left-aligned popover would
  // cross the screen's right edge and the right-aligned one fits on the left. With an area from 0
  // to 1919 and an anchor from 1800 to 1823, 1800 + 320 passes 1919, so x becomes 1823 + 1 - 320 =
  // 1504.
  if (!anchor.isEmpty() && anchor.isValid() && a.right() + 1 - size.width() >= area.left() &&
      a.left() + size.width() > area.right())
    x = a.right() + 1 - size.width();
  int y = a.bottom() + 4;
  // Moves above the anchor when there is no room below but enough above. With an area from 0 to
  // 1039, a height of 500 and an anchor from 1045 to 1068, y starts at 1072, becomes 1045 - 4 -
  // 500 = 541, and the clamp below brings it to 540.
  if (y + size.height() > area.bottom() && a.top() - 4 - size.height() >= area.top()) y = a.top() - 4 - size.height();
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow. A popover larger than the area is then pinned to its left or top edge.
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
  move(x, y);
}

}  // namespace quarrin::app
