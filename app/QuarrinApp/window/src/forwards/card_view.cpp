// One rule's card in the port-forward drawer: status dot, title, kind chip and switch; host with
// its badges; route bar; error row with Retry; traffic or state words; quick action, copy, edit
// and delete. What it shows is `forward_drawer::card_look`; every click goes to the drawer.
#include <QCheckBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/widgets/spinner.hpp"
#include "quarrin/app/window/support/toggle_switch.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app {

using namespace forward_drawer;

namespace {

// A 7-pixel dot, with a halo of its colour behind it when lit.
class StatusDot : public QWidget {
 public:
  // The 12-pixel box matches the spinner's size in the card, so that one can replace the other
  // without moving the title.
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(12, 12); }
  void set(const QColor& colour, bool halo) {
    colour_ = colour;
    halo_ = halo;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Without this the painter would draw its default outline around both circles.
    p.setPen(Qt::NoPen);
    // The halo goes first, since the dot painted after it has to lie on top.
    if (halo_) {
      p.setBrush(brand::with_alpha(colour_, 0.24));
      p.drawEllipse(QRectF(0, 0, 12, 12));
    }
    p.setBrush(colour_);
    // Centred in the box: 2.5 + 7 + 2.5 = 12.
    p.drawEllipse(QRectF(2.5, 2.5, 7, 7));
  }

 private:
  QColor colour_ = brand::kSubtleBorder;
  bool halo_ = false;
};

QColor kind_colour(PortForwardKind kind) {
  switch (kind) {
    case PortForwardKind::Local: return brand::kLuminousCursor;
    case PortForwardKind::Remote: return brand::kWarnAmber;
    case PortForwardKind::Dynamic: return brand::kLocalSlate;
  }
  // Reached only by a value outside the three enumerators; it falls back to the colour of Local.
  return brand::kLuminousCursor;
}

}  // namespace

// Builds the card once, with empty texts that restyle() fills later. The click handlers capture
// this and read rule_ when they run, so they act on whatever rule show_rule() stored last and need
// no reconnecting when the card is given another one.
PortForwardCardView::PortForwardCardView(PortForwardDrawer& drawer, QWidget* parent) : QFrame(parent), drawer_(drawer) {
  setObjectName(QStringLiteral("forwardCard"));
  setAttribute(Qt::WA_Hover);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(8);
  const QString muted = brand::css(brand::kMutedText);

  // Header: dot, title, kind chip, switch.
  auto* head = new QHBoxLayout;
  head->setSpacing(7);
  auto* dot = new StatusDot(this);
  dot_ = dot;
  spinner_ = new Spinner(brand::kWarnAmber, this);
  spinner_->setFixedSize(12, 12);
  title_ = plain_label(QString(), this);
  title_->setFont(font_px(12.5, QFont::DemiBold));
  title_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText)));
  kind_ = forward_views::chip(QString(), brand::kLuminousCursor, this);
  switch_ = new ToggleSwitch(QSize(30, 17), brand::kSeaGlassTeal, brand::kDeepNavyDark, this);
  // The button has already flipped when clicked arrives, so `on` is the state the user asks for.
  // restyle() then puts the switch back to what the status store says, which may still be the old
  // state. clicked is not emitted by setChecked(), so this correction cannot call the drawer
  // again.
  connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
    drawer_.toggle_rule(rule_, on);
    restyle();  // the switch shows the status, never its own value
  });
  head->addWidget(dot_);
  head->addWidget(spinner_);
  head->addWidget(title_, 1);
  head->addWidget(kind_);
  head->addSpacing(4);
  head->addWidget(switch_);
  column->addLayout(head);

  // Host row.
  auto* host_row = new QHBoxLayout;
  host_row->setSpacing(6);
  auto* server = new QLabel(this);
  server->setPixmap(brand::icon("server", brand::kMutedText).pixmap(10, 10));
  host_name_ = plain_label(QString(), this);
  host_name_->setFont(font_px(10.5, QFont::Medium));
  host_name_->setStyleSheet(QStringLiteral("color: %1;").arg(muted));
  // The badges have a layout of their own so that show_rule() can empty it without touching the
  // host name or the chips beside it.
  badges_ = new QHBoxLayout;
  badges_->setSpacing(4);
  jump_ = plain_label(QString(), this);
  jump_->setFont(font_px(8, QFont::Bold, true));
  jump_->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 3px; padding: 1px 4px;")
                           .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kSeaGlassTeal, 0.14)));
  auto_ = plain_label(QString(), this);
  auto_->setFont(font_px(8, QFont::Bold, true));
  auto_->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 3px; "
                                      "padding: 1px 4px;")
                           .arg(muted, brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder)));
  host_row->addWidget(server);
  host_row->addWidget(host_name_);
  host_row->addLayout(badges_);
  host_row->addWidget(jump_);
  host_row->addWidget(auto_);
  host_row->addStretch();
  column->addLayout(host_row);

  // Route bar.
  auto* route = new QFrame(this);
  // The name limits the style rule below to this frame; a plain QFrame selector would also match
  // the labels inside it.
  route->setObjectName(QStringLiteral("route"));
  route->setStyleSheet(QStringLiteral("QFrame#route { background: %1; border-radius: 6px; }")
                           .arg(brand::css(brand::kDeepNavyDark, 0.95)));
  auto* route_row = new QHBoxLayout(route);
  route_row->setContentsMargins(8, 5, 8, 5);
  route_row->setSpacing(6);
  listen_ = plain_label(QString(), route);
  target_ = plain_label(QString(), route);
  for (QLabel* l : {listen_, target_}) l->setFont(font_px(11, QFont::Medium, true));
  auto* arrow = new QLabel(route);
  arrow->setPixmap(brand::icon("next", brand::kMutedText).pixmap(10, 10));
  route_row->addWidget(listen_);
  route_row->addWidget(arrow);
  route_row->addWidget(target_);
  route_row->addStretch();
  column->addWidget(route);

  // Error row.
  error_row_ = new QFrame(this);
  error_row_->setObjectName(QStringLiteral("errorRow"));
  error_row_->setStyleSheet(QStringLiteral("QFrame#errorRow { background: %1; border-radius: 6px; }")
                                .arg(brand::css(brand::kProdCrimson, 0.14)));
  auto* error_layout = new QHBoxLayout(error_row_);
  error_layout->setContentsMargins(7, 7, 7, 7);
  error_layout->setSpacing(6);
  auto* warn = new QLabel(error_row_);
  warn->setPixmap(brand::icon("alert-filled", brand::kProdCrimson).pixmap(10, 10));
  warn->setAlignment(Qt::AlignTop);
  error_text_ = plain_label(QString(), error_row_);
  error_text_->setWordWrap(true);
  error_text_->setFont(font_px(10.5));
  error_text_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText, 0.92)));
  retry_ = new QPushButton(error_row_);
  retry_->setFont(font_px(10, QFont::Medium));
  // Retry is the same request as turning the switch on.
  connect(retry_, &QPushButton::clicked, this, [this] { drawer_.toggle_rule(rule_, true); });
  error_layout->addWidget(warn, 0, Qt::AlignTop);
  error_layout->addWidget(error_text_, 1);
  error_layout->addWidget(retry_, 0, Qt::AlignTop);
  column->addWidget(error_row_);

  // Footer: summary or traffic, quick action, copy, edit, delete.
  auto* foot = new QHBoxLayout;
  foot->setSpacing(6);
  summary_ = plain_label(QString(), this);
  summary_->setFont(font_px(10));
  connections_ = plain_label(QString(), this);
  sent_ = plain_label(QString(), this);
  received_ = plain_label(QString(), this);
  for (QLabel* l : {connections_, sent_, received_}) l->setFont(font_px(10, QFont::Normal, true));
  quick_ = new QPushButton(this);
  quick_->setFixedHeight(22);
  quick_->setFont(font_px(10.5, QFont::DemiBold));
  quick_->setCursor(Qt::PointingHandCursor);
  quick_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 5px; "
                                       "padding: 0 8px; }")
                            .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor)));
  // With this policy Qt reports a right click through customContextMenuRequested, handled below,
  // instead of sending the button a context menu event.
  quick_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(quick_, &QPushButton::clicked, this, [this] {
    // The look is worked out afresh from the current status, so the action fits the rule as it is
    // at the click and does not depend on when the card was last drawn.
    const auto look =
        card_look(rule_, drawer_.store().port_forward_status_store.status(rule_.id), host_, drawer_.language());
    switch (look.quick) {
      case QuickAction::Vnc: drawer_.open_screen_sharing(rule_); break;
      // A plain click passes no scheme, while the context menu below names http or https
      // explicitly.
      case QuickAction::Open: drawer_.open_in_browser(rule_, std::nullopt); break;
      case QuickAction::CopyRdp: drawer_.copy_rdp_endpoint(rule_); break;
      case QuickAction::CopySsh: drawer_.copy_ssh_command(rule_); break;
      case QuickAction::None: break;
    }
  });
  connect(quick_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    const auto look =
        card_look(rule_, drawer_.store().port_forward_status_store.status(rule_.id), host_, drawer_.language());
    // This also guards the indexing below. The Vnc branch reads entry 0 and the other reads
    // entries 0 and 1, so card_look() has to supply at least two texts whenever it gives a menu
    // for an action other than Vnc.
    if (look.quick_menu.empty()) return;
    // The menu can live on the stack because exec() returns only after it has closed.
    QMenu menu(this);
    if (look.quick == QuickAction::Vnc) {
      menu.addAction(menu_text(look.quick_menu[0]), this, [this] { drawer_.open_screen_sharing(rule_); });
    } else {
      menu.addAction(menu_text(look.quick_menu[0]), this, [this] { drawer_.open_in_browser(rule_, "http"); });
      menu.addAction(menu_text(look.quick_menu[1]), this, [this] { drawer_.open_in_browser(rule_, "https"); });
    }
    menu.addSeparator();
    menu.addAction(q(drawer_.language().t("Copy Address", "复制地址")), this, [this] { drawer_.copy_endpoint(rule_); });
    // The signal gives the position relative to the button, but exec() expects screen coordinates.
    menu.exec(quick_->mapToGlobal(at));
  });
  const auto& l = drawer_.language();
  copy_ = forward_views::icon_button("paste", brand::kMutedText, l.t("Copy Address", "复制地址"), this);
  auto* edit = forward_views::icon_button("pencil", brand::kMutedText, l.t("Edit Tunnel", "编辑隧道"), this);
  auto* remove = forward_views::icon_button("trash", brand::with_alpha(brand::kProdCrimson, 0.85),
                                            l.t("Delete Tunnel", "删除隧道"), this);
  // A card drawn before the interface language changed words itself anew.
  relabel_on_language_change(this, [this, edit, remove] {
    const auto& language = drawer_.language();
    // edit and remove are captured as pointers because they are locals of the constructor, unlike
    // copy_. All three are icon buttons, so these words are their tooltip and their accessible
    // name and have to be replaced here; restyle() does not set them.
    const std::pair<QToolButton*, std::string> helps[] = {{copy_, language.t("Copy Address", "复制地址")},
                                                          {edit, language.t("Edit Tunnel", "编辑隧道")},
                                                          {remove, language.t("Delete Tunnel", "删除隧道")}};
    for (const auto& [button, help] : helps) {
      button->setToolTip(plain_tooltip(help));
      button->setAccessibleName(q(help));
    }
    // Before the first show_rule() there is no rule to word, so the texts wait for the first
    // drawing.
    if (drawn_) restyle();
  });
  connect(copy_, &QToolButton::clicked, this, [this] { drawer_.copy_endpoint(rule_); });
  connect(edit, &QToolButton::clicked, this, [this] { drawer_.begin_edit(rule_); });
  connect(remove, &QToolButton::clicked, this, [this] { drawer_.request_delete(rule_); });
  foot->addWidget(summary_);
  foot->addWidget(connections_);
  foot->addWidget(sent_);
  foot->addWidget(received_);
  foot->addStretch();
  foot->addWidget(quick_);
  foot->addWidget(copy_);
  foot->addWidget(edit);
  foot->addWidget(remove);
  column->addLayout(foot);

  // The observer hears about the whole status map. shown_status_ holds what restyle() last drew,
  // so when another rule's traffic changes, this card finds its own status equal and does nothing.
  status_watch_ = drawer_.store().port_forward_status_store.statuses.observe([this](const auto&) {
    // Only this rule's own changes restyle it.
    if (drawer_.store().port_forward_status_store.status(rule_.id) != shown_status_) restyle();
  });
}

void PortForwardCardView::show_rule(const PortForwardItem& rule, const std::optional<HostItem>& host, bool stopping,
                                    bool connected) {
  // Repeated calls with equal data cost no rebuilding of badges or style sheets. drawn_ is needed
  // for the first call, whose arguments could happen to equal the members' initial values and
  // would otherwise leave the card blank.
  if (drawn_ && rule == rule_ && host == host_ && stopping == stopping_ && connected == connected_) return;
  rule_ = rule;
  host_ = host;
  stopping_ = stopping;
  connected_ = connected;
  // takeAt() only detaches an item from the layout. The widget still belongs to the card, so both
  // it and the layout item must be deleted here, or old badges would stay on screen. The loop ends
  // when the layout is empty and takeAt() returns null.
  while (QLayoutItem* item = badges_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (host_) {
    // The environment badge comes first for any known host. At most one Brisle badge follows, and
    // the protocol wins: a host with both the Brisle protocol and the Brisle proxy type gets only
    // the protocol badge.
    badges_->addWidget(new EnvBadge(host_->env, true, this));
    if (host_->protocol == HostProtocol::Brisle)
      badges_->addWidget(new BrisleProtocolBadge(true, this));
    else if (host_->proxy_type == ProxyType::Brisle)
      badges_->addWidget(new BrisleP2pRouteBadge(true, this));
  }
  restyle();
}

// Hovering goes through the full restyle() because the border colour is part of the one style
// sheet that is composed there.
void PortForwardCardView::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  restyle();
  QFrame::enterEvent(e);
}

void PortForwardCardView::leaveEvent(QEvent* e) {
  hovered_ = false;
  restyle();
  QFrame::leaveEvent(e);
}

// Redraws the whole card from rule_, host_, the flags and the current status. It is the common end
// of new data, status changes, hovering, switch clicks and language changes, so anything that
// varies belongs here and not in the constructor.
void PortForwardCardView::restyle() {
  drawn_ = true;
  const auto& l = drawer_.language();
  // Stored before use so that the status observer compares against exactly what this drawing
  // shows.
  shown_status_ = drawer_.store().port_forward_status_store.status(rule_.id);
  const CardLook c = card_look(rule_, shown_status_, host_, l);

  // These starting values are the look of a stopped rule, and the switch below changes only what
  // differs. Hovering raises the border from 0.6 to 1.0 alpha, but this survives only for Stopped,
  // as the other states set a border of their own.
  QColor border = brand::with_alpha(brand::kSubtleBorder, hovered_ ? 1.0 : 0.6);
  double fill = 0.78;
  QColor dot = brand::kSubtleBorder;
  bool halo = false, spinning = false;
  switch (c.state) {
    case CardState::Stopped: break;
    case CardState::Starting:
    case CardState::Reconnecting:
      border = brand::with_alpha(brand::kWarnAmber, 0.55);
      // No dot colour is chosen here, because the spinner takes the dot's place in both of these
      // states.
      spinning = true;
      break;
    case CardState::Active:
      border = brand::with_alpha(brand::kSeaGlassTeal, 0.65);
      fill = 0.98;
      dot = brand::kLuminousCursor;
      halo = true;
      break;
    case CardState::Failed:
      border = brand::with_alpha(brand::kProdCrimson, 0.65);
      dot = brand::kProdCrimson;
      halo = true;
      break;
  }
  setStyleSheet(QStringLiteral("QFrame#forwardCard { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(brand::css(brand::kDeepNavy, fill), brand::css(border)));
  // The cast relies on the constructor, which puts a StatusDot into dot_.
  static_cast<StatusDot*>(dot_)->set(dot, halo);
  // One of the two is shown at a time, in the same spot at the left of the title.
  dot_->setVisible(!spinning);
  spinner_->setVisible(spinning);

  title_->setText(q(c.title));
  setAccessibleName(q(c.title));
  kind_->setText(q(c.kind_chip));
  const QColor kc = kind_colour(rule_.kind);
  kind_->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 4px; "
                                      "padding: 1px 5px;")
                           .arg(brand::css(kc), brand::css(kc, 0.16), brand::css(kc, 0.4)));
  {
    // setChecked() would otherwise emit toggled and the state change signal, as if the value had
    // come from the user. The braces end the blocking right after the update, so later clicks are
    // heard again.
    const QSignalBlocker block(switch_);
    switch_->setChecked(c.switch_on);
  }
  // The switch is locked while a stop is under way or there is no connection. Retry below follows
  // the same condition, since it makes the same call to the drawer.
  switch_->setEnabled(!stopping_ && connected_);
  switch_->setAccessibleName(q(l.t("Enable Tunnel ", "启用隧道 ") + c.title));
  // The tooltip names what a click would do, so it is the opposite of the state shown: a switch
  // that is on offers to stop.
  switch_->setToolTip(plain_tooltip(c.switch_on ? l.t("Stop tunnel", "停止隧道") : l.t("Start tunnel", "启动隧道")));

  host_name_->setText(q(c.host_name));
  jump_->setText(q(l.t("JUMP", "跳板")));
  // The chip needs both a known host and a jump host set on it; host_ is tested first because it
  // may be empty.
  jump_->setVisible(host_ && host_->jump_host_id.has_value());
  auto_->setText(q(l.t("AUTO", "自动")));
  auto_->setToolTip(plain_tooltip(c.auto_tooltip));
  auto_->setVisible(c.auto_chip);

  listen_->setText(q(c.listen_text));
  listen_->setStyleSheet(
      QStringLiteral("color: %1;")
          .arg(brand::css(c.state == CardState::Active ? brand::kLuminousCursor : brand::kFrostText)));
  target_->setText(q(c.target_text));
  target_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kFrostText, 0.9)));

  error_row_->setVisible(c.error_row.has_value());
  // With no error the text becomes empty, so an old message does not linger in the hidden row.
  error_text_->setText(q(c.error_row.value_or("")));
  retry_->setText(q(l.t("Retry", "重试")));
  retry_->setEnabled(!stopping_ && connected_);

  const bool active = c.state == CardState::Active;
  // The footer shows either the state words or the three traffic figures, never both. All of them
  // are still given their texts below, whichever are visible.
  summary_->setVisible(!active);
  for (QLabel* x : {connections_, sent_, received_}) x->setVisible(active);
  summary_->setText(q(c.summary));
  summary_->setToolTip(plain_tooltip(c.summary_tooltip));
  // Muted is the colour for a stopped rule. Starting and Reconnecting turn it amber and Failed
  // turns it crimson, in line with the card's border.
  QColor summary_colour = brand::with_alpha(brand::kMutedText, 0.8);
  if (c.state == CardState::Starting || c.state == CardState::Reconnecting) summary_colour = brand::kWarnAmber;
  if (c.state == CardState::Failed) summary_colour = brand::kProdCrimson;
  summary_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(summary_colour)));
  connections_->setText(q(c.connections_text));
  // The count lights up from the first connection: 0 is muted, 1 or more is bright.
  connections_->setStyleSheet(
      QStringLiteral("color: %1;").arg(brand::css(c.connections > 0 ? brand::kLuminousCursor : brand::kMutedText)));
  sent_->setText(q(c.sent_text));
  received_->setText(q(c.received_text));
  for (QLabel* x : {sent_, received_})
    x->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));

  quick_->setVisible(c.quick != QuickAction::None);
  quick_->setText(q(c.quick_label));
  quick_->setAccessibleName(q(c.quick_label));
  quick_->setToolTip(plain_tooltip(c.quick_tooltip));
  // The last branch covers CopySsh and also None, where the icon does not matter because the
  // button is hidden.
  const char* symbol = c.quick == QuickAction::Vnc       ? "display"
                       : c.quick == QuickAction::Open    ? "open-external"
                       : c.quick == QuickAction::CopyRdp ? "desktop"
                                                         : "terminal";
  quick_->setIcon(brand::icon(symbol, brand::kDeepNavyDark));
  copy_->setVisible(c.copy_address);
}

}  // namespace quarrin::app
