/*
 * Builds and drives one terminal pane: header, a terminal view borrowed from a session's surface,
 * state overlays, and a picker when there is no session. Store changes and new inputs lead to
 * redraw(), which reads the session afresh, runs the state handler if the state differs from the
 * last one seen, then refreshes the parts. The parts call back into the pane, whose slow actions
 * run as coroutines that may outlive it, so they carry copied ids and a QPointer. Surfaces sit in
 * a pool under their session id, so a placeholder's surface is remapped before the new id is
 * looked up.
 */
#include "quarrin/app/window/terminal_pane.hpp"

#include <algorithm>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QClipboard>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/terminal/local_pty.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/pane_rules.hpp"
#include "quarrin/app/shell/session_ops.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/store/qobject_guard.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/session_sync.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand.hpp"

namespace quarrin::app {

using pane::PaneCloseGate;

namespace {

// fromStdString() reads the bytes as UTF-8, which the Chinese literals in this file rely on.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The switch has no default, so a compiler can warn when an enumerator is added without a colour.
// The return after it catches values outside the enum and picks the most alarming colour.
QColor accent_colour(pane::Accent a) {
  switch (a) {
    case pane::Accent::Muted: return brand::kMutedText;
    case pane::Accent::Amber: return brand::kWarnAmber;
    case pane::Accent::Crimson: return brand::kProdCrimson;
  }
  return brand::kProdCrimson;
}

// Many callers pass an empty text and fill the label in their refresh(), so the font and colour
// are settled once here and later calls only change the words.
QLabel* text_label(const QString& text, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                   bool mono = false) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);  // remote texts never become markup
  QFont f = mono ? QFont(QStringLiteral("DejaVu Sans Mono")) : l->font();
  f.setPixelSize(px);
  f.setWeight(weight);
  l->setFont(f);
  brand::set_text_colour(l, colour);
  return l;
}

// `fill` and `border` are pasted into the style sheet as they stand, so they must be valid values
// such as "transparent", "none" or "1px solid <colour>".
QPushButton* flat_button(const QString& text, const QColor& fg, const QString& fill, const QString& border,
                         QWidget* parent, int px = 11) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);  // the terminal keeps the keys
  // The three-string arg() fills %1 to %3 in one pass, and each later arg() takes the lowest
  // marker left: %4 gets the pixel size, %5 the dimmed text colour. Keep the calls in step with
  // the template.
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: %3; border-radius: 6px;"
                                  " padding: 5px 12px; font-size: %4px; font-weight: 600; }"
                                  "QPushButton:disabled { color: %5; }")
                       .arg(brand::css(fg), fill, border)
                       .arg(px)
                       .arg(brand::css(fg, 0.45)));
  return b;
}

QLabel* env_badge(HostEnv env, QWidget* parent) {
  // Teal stands for whatever the tests below do not match, HostEnv::Dev among them.
  QColor c = brand::kSeaGlassTeal;
  if (env == HostEnv::Local) c = brand::kLocalSlate;
  if (env == HostEnv::Stg) c = brand::kWarnAmber;
  if (env == HostEnv::Prod) c = brand::kProdCrimson;
  auto* l = text_label(q(std::string(wire_name(env))).toUpper(), 9, QFont::Bold, c, parent);
  l->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 3px;"
                                  " padding: 0px 4px; }")
                       .arg(brand::css(c, 0.16), brand::css(c, 0.45)));
  return l;
}

// Asked both when a click should take the focus out of a field and when the terminal must not
// steal it. An editor that derives from none of these four classes would lose its keys to the
// terminal.
bool is_text_input(QWidget* w) {
  return qobject_cast<QLineEdit*>(w) || qobject_cast<QTextEdit*>(w) || qobject_cast<QPlainTextEdit*>(w) ||
         qobject_cast<QAbstractSpinBox*>(w);
}

// Covers the container itself as well as its descendants. focusWidget() is null when no widget of
// this application has the focus, and the answer is then false.
bool focus_inside(QWidget* container) {
  QWidget* f = QApplication::focusWidget();
  return f && (f == container || container->isAncestorOf(f));
}

// A line that keeps its end visible when cut (working directories).
class HeadElidedLabel : public QWidget {
 public:
  HeadElidedLabel(int px, const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    f.setPixelSize(px);
    setFont(f);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  }
  void set_text(const QString& t) {
    // refresh() runs on every redraw of the pane; leaving early on the same text spares the header
    // a layout pass each time.
    if (t == text_) return;
    text_ = t;
    setAccessibleName(t);
    updateGeometry();
    update();
  }
  // The hint asks for the full text, while the minimum below lets the row squeeze the label to 30
  // pixels. paintEvent() then cuts the front, so a long path might show as "…project/src".
  QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }
  QSize minimumSizeHint() const override { return {30, fontMetrics().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(colour_);
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text_, Qt::ElideLeft, width()));
  }

 private:
  QColor colour_;
  QString text_;
};

// The small round state mark of the header.
class StateDot : public QWidget {
 public:
  explicit StateDot(QWidget* parent) : QWidget(parent) { setFixedSize(11, 11); }
  // An empty state means there is no session. It matches none of the comparisons in paintEvent(),
  // so the dot stays muted, as it does for a disconnected session.
  void set_state(std::optional<SessionState> s) {
    state_ = s;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = brand::kMutedText;
    if (state_ == SessionState::Connected) c = brand::kSeaGlassTeal;
    if (state_ == SessionState::Connecting || state_ == SessionState::Reconnecting) c = brand::kWarnAmber;
    if (state_ == SessionState::Error) c = brand::kProdCrimson;
    p.setPen(Qt::NoPen);
    // A faint disc fills the whole 11 pixels, then a solid one of 7 pixels goes on top with 2
    // pixels of halo on each side: 2 + 7 + 2 = 11.
    p.setBrush(brand::with_alpha(c, 0.25));
    p.drawEllipse(rect());
    p.setBrush(c);
    p.drawEllipse(QRectF(2, 2, 7, 7));
  }

 private:
  std::optional<SessionState> state_;
};

// A turning arc: the connect is under way.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(14, 14);
    timer_.setInterval(80);
    // Each tick turns the arc by 30 degrees, so a full turn takes 12 ticks of 80 ms, just under a
    // second. The modulo keeps the angle in 0 to 330.
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + 30) % 360;
      update();
    });
    timer_.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(brand::kLuminousCursor, 2));
    // drawArc() counts in sixteenths of a degree and anticlockwise, so the negated angle turns the
    // arc clockwise. The span of 270 * 16 = 4320 leaves a quarter of the circle open, which makes
    // the turning visible.
    p.drawArc(rect().adjusted(2, 2, -2, -2), -angle_ * 16, 270 * 16);
  }

 private:
  QTimer timer_;
  int angle_ = 0;
};

// The card of the connecting and failure overlays, centred in the pane: its column of rows.
QVBoxLayout* centred_card(QWidget* overlay, const QColor& border, int max_width, QFrame** card_out) {
  // The caller gets the card's column back and the card itself through `card_out`, because the
  // widgets it adds need the card as their parent.
  auto* outer = new QVBoxLayout(overlay);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* card = new QFrame(overlay);
  card->setObjectName(QStringLiteral("paneCard"));
  card->setMaximumWidth(max_width);
  // The rule names the object because QLabel is itself a QFrame: a bare QFrame rule would draw
  // this border round the labels on the card too.
  card->setStyleSheet(QStringLiteral("QFrame#paneCard { background: %1; border: 1px solid %2; border-radius: 12px; }")
                          .arg(brand::css(brand::kDeepNavy, 0.96), brand::css(border)));
  // The alignment keeps the card at its own size in the middle; without it the layout would
  // stretch the card over the overlay.
  outer->addWidget(card, 0, Qt::AlignCenter);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);
  *card_out = card;
  return col;
}

}  // namespace

namespace pane_detail {

// ---- the view host ---------------------------------------------------------------------------------

// Holds a surface's terminal view while the pane shows it; the view is only borrowed.
class TerminalHost : public QWidget {
 public:
  // The palette colour set in update_background() is only painted because the widget fills its own
  // background.
  explicit TerminalHost(QWidget* parent) : QWidget(parent) { setAutoFillBackground(true); }
  // QWidget's destructor deletes the children, so the borrowed view has to be out of this widget
  // before that destructor runs.
  ~TerminalHost() override { release(); }

  void update_background(const std::string& hex) {
    if (hex == background_) return;
    background_ = hex;
    QPalette p = palette();
    // A text that does not parse as a colour falls back to the dark navy, so the area round the
    // terminal always has a definite colour.
    p.setColor(QPalette::Window, QColor(q(hex)).isValid() ? QColor(q(hex)) : brand::kDeepNavyDark);
    setPalette(p);
  }

  // Not the same as QWidget::setVisible(): this also records the wish in visible_, which mount()
  // and resizeEvent() consult, and takes the view out while the tab is away.
  void set_visible(bool visible) {
    if (!visible) {
      // Qt hands the focus of a hidden widget on to the next one in the tab order. Clearing it
      // first keeps the keys from landing in some unrelated control.
      if (focus_inside(this)) QApplication::focusWidget()->clearFocus();
      visible_ = false;
      // The parent is checked because the same view may by now sit in another host; only a view
      // still inside this one may be taken out here.
      if (bound_ && bound_->parentWidget() == this) take_out(bound_);
      hide();
      return;
    }
    visible_ = true;
    // isHidden() tells of an explicit hide() alone. isVisible() would also be false while the
    // surrounding body is hidden, and so would not show whether this widget needs show().
    if (isHidden()) show();
    if (bound_) fit_or_add(bound_);
  }

  // Called on each redraw, so mounting the view that is already bound and in place changes
  // nothing. A null view only takes the old one out.
  void mount(TovanTerminalView* view) {
    if (bound_ != view) {
      if (bound_ && bound_->parentWidget() == this) take_out(bound_);
      bound_ = view;
    }
    if (!view) return;
    // In a tab that is not visible the view is remembered but not adopted; set_visible(true) adds
    // it later from bound_.
    if (visible_)
      fit_or_add(view);
    else if (view->parentWidget() == this)
      take_out(view);
  }

  // The view leaves with the pane but lives on with its surface.
  void release() {
    if (bound_ && bound_->parentWidget() == this) take_out(bound_);
    bound_ = nullptr;
  }

  TovanTerminalView* bound() const { return bound_; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // The view is not in a layout, so this widget has to size it. Skipping an equal rectangle
    // avoids a needless resize, which for a terminal can mean a new grid of columns and rows.
    if (visible_ && bound_ && bound_->parentWidget() == this && bound_->geometry() != rect())
      bound_->setGeometry(rect());
  }

 private:
  void fit_or_add(TovanTerminalView* view) {
    if (view->parentWidget() != this) {
      // setParent() leaves a widget hidden, even one that was visible before, so show() has to
      // follow. The geometry is set in between, so the view appears at its final size.
      view->setParent(this);
      view->setGeometry(rect());
      view->show();
    } else if (view->geometry() != rect()) {
      view->setGeometry(rect());
    }
  }
  static void take_out(TovanTerminalView* view) {
    if (focus_inside(view)) view->clearFocus();
    view->hide();
    // A widget without a parent counts as a window of its own, so the view is hidden first and
    // stays hidden until fit_or_add() shows it in some host.
    view->setParent(nullptr);
  }

  // Not owned. The surface can be removed from the pool while its view is bound here, for instance
  // when the pane closes; the QPointer then turns null and the tests on bound_ cover that.
  QPointer<TovanTerminalView> bound_;
  // Whether the pane's tab is on screen, as last told by set_visible(). It can be true while
  // nothing is bound.
  bool visible_ = true;
  std::string background_;
};

// ---- header bar ------------------------------------------------------------------------------------

class HeaderBar : public QWidget {
 public:
  explicit HeaderBar(TerminalPaneView& pane) : QWidget(&pane), pane_(pane) {
    setObjectName(QStringLiteral("paneHeader"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute, so
    // the colours set in refresh() would not show.
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(26);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(8);
    dot_ = new StateDot(this);
    empty_icon_ = new QLabel(this);
    empty_icon_->setPixmap(brand::icon("terminal", brand::kMutedText).pixmap(12, 12));
    title_ = text_label({}, 11, QFont::DemiBold, brand::kFrostText, this);
    // A fixed slot in the row: the badge inside can be deleted and made again without working out
    // its position among the other items.
    env_host_ = new QWidget(this);
    auto* env_row = new QHBoxLayout(env_host_);
    env_row->setContentsMargins(0, 0, 0, 0);
    cwd_ = new HeadElidedLabel(10, brand::kMutedText, this);
    cwd_->setObjectName(QStringLiteral("paneCwd"));
    ai_ = text_label({}, 10, QFont::DemiBold, brand::kLuminousCursor, this);
    ai_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 1px 5px; }")
                           .arg(brand::css(brand::kSeaGlassTeal, 0.2)));
    row->addWidget(dot_);
    row->addWidget(empty_icon_);
    row->addWidget(title_);
    row->addWidget(env_host_);
    // The stretch gives the directory the spare width, which pushes the assistant mark and the
    // tools to the right edge.
    row->addWidget(cwd_, 1);
    row->addWidget(ai_);
    row->addSpacing(4);
    split_right_ = tool("rectangle.split.2x1", [this] { pane_.split_current_pane(SplitAxis::Horizontal); });
    split_down_ = tool("rectangle.split.1x2", [this] { pane_.split_current_pane(SplitAxis::Vertical); });
    // The header outlives a change of session, so the id is read at the moment of the click. The
    // overlay cards, made for one session, capture theirs instead.
    close_ = tool("xmark", [this] { pane_.close_current_pane(pane_.inputs().session_id); });
    row->addWidget(split_right_);
    row->addWidget(split_down_);
    row->addWidget(close_);
  }

  void refresh() {
    auto& l = pane_.context().language;
    const bool active = pane_.inputs().is_active_pane;
    setStyleSheet(QStringLiteral("QWidget#paneHeader { background: %1; border-bottom: 1px solid %2; }")
                      .arg(brand::css(active ? brand::kDeepNavy : brand::kDeepNavyDark),
                           brand::css(brand::kSubtleBorder, 0.25 * 4)));
    // Null both when the pane has no session id and when the store does not hold that id; the
    // header shows the empty state in either case.
    const SessionInfo* s = pane_.session();
    dot_->setVisible(s != nullptr);
    empty_icon_->setVisible(s == nullptr);
    std::optional<HostEnv> env;
    if (s) {
      const auto host = pane_.resolve_host(s);
      dot_->set_state(s->state);
      // The host's record wins over the name stored with the session, so a renamed host shows its
      // new name. The session's own copy serves when no host resolves. The environment below
      // follows the same rule.
      title_->setText(q(host ? host->name : s->host_name));
      brand::set_text_colour(title_, active ? brand::kFrostText : brand::kMutedText);
      env = host ? host->env : s->host_env;
      const std::string cwd = s->cwd.value_or("");
      cwd_->set_text(q(cwd));
      cwd_->setVisible(!cwd.empty());
      ai_->setVisible(s->ai_attached);
      ai_->setText(QStringLiteral("✦ ") + q(s->active_client_name.value_or("MCP")));
    } else {
      title_->setText(q(l.t("Empty Pane", "空窗格")));
      brand::set_text_colour(title_, brand::kMutedText);
      cwd_->setVisible(false);
      ai_->setVisible(false);
    }
    // The badge is rebuilt only when the environment changes. Going from no session to a Prod one,
    // nullopt differs from Prod, the old null badge is deleted without effect, and a new one joins
    // the slot.
    if (env != env_) {
      env_ = env;
      delete env_badge_;
      env_badge_ = env ? env_badge(*env, env_host_) : nullptr;
      if (env_badge_) env_host_->layout()->addWidget(env_badge_);
    }
    env_host_->setVisible(env.has_value());
    set_tip(split_right_, l.t("Split Right", "向右拆分"));
    set_tip(split_down_, l.t("Split Down", "向下拆分"));
    set_tip(close_, l.t("Close Pane", "关闭窗格"));
  }

 protected:
  // Leaving out QWidget's handler keeps the event accepted, so it does not travel on to the pane's
  // own mousePressEvent() and select the pane twice. Presses on the plain labels arrive here
  // because QLabel lets them pass.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) pane_.pane_tap(true);
  }

 private:
  QToolButton* tool(std::string_view symbol, std::function<void()> action) {
    auto* b = new QToolButton(this);
    b->setIcon(brand::icon(symbol, brand::kMutedText));
    b->setIconSize(QSize(12, 12));
    b->setAutoRaise(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; padding: 1px; }"));
    // The header as context object ends the connection with the header, so the captured pane
    // reference is not used after it.
    QObject::connect(b, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
    return b;
  }
  // The buttons have icons and no text, so the tip also serves as the name that screen readers
  // announce.
  static void set_tip(QToolButton* b, const std::string& text) {
    b->setToolTip(q(text));
    b->setAccessibleName(q(text));
  }

  TerminalPaneView& pane_;
  StateDot* dot_;
  QLabel* empty_icon_;
  QLabel* title_;
  QWidget* env_host_;
  QLabel* env_badge_ = nullptr;
  // The environment env_badge_ was built for; empty exactly when there is no badge.
  std::optional<HostEnv> env_;
  HeadElidedLabel* cwd_;
  QLabel* ai_;
  QToolButton* split_right_;
  QToolButton* split_down_;
  QToolButton* close_;
};

// ---- overlays --------------------------------------------------------------------------------------

class OverlayContent : public QWidget {
 public:
  using QWidget::QWidget;
  // Called right after construction and again on each redraw, with the session the content was
  // made for. It should only update texts and states, since the widgets persist between calls.
  virtual void refresh(const SessionInfo& s) = 0;
};

// Shown while a session connects or reconnects. The constructor only lays out empty labels;
// refresh() fills them, and a timer of the card's own moves the elapsed time between redraws.
class ConnectingCard : public OverlayContent {
 public:
  ConnectingCard(TerminalPaneView& pane, const SessionInfo& s) : OverlayContent(nullptr), pane_(pane) {
    QFrame* card = nullptr;
    auto* col = centred_card(this, brand::kSubtleBorder, 440, &card);

    auto* title_row = new QHBoxLayout;
    title_row->setSpacing(10);
    title_row->addWidget(new Spinner(card));
    title_ = text_label({}, 14, QFont::DemiBold, brand::kFrostText, card);
    title_row->addWidget(title_);
    env_ = new QWidget(card);
    env_->setLayout(new QHBoxLayout);
    env_->layout()->setContentsMargins(0, 0, 0, 0);
    title_row->addWidget(env_);
    title_row->addStretch(1);
    attempt_ = text_label({}, 10, QFont::DemiBold, brand::kWarnAmber, card, true);
    attempt_->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 8px;"
                                           " padding: 2px 7px; }")
                                .arg(brand::css(brand::kWarnAmber, 0.16), brand::css(brand::kWarnAmber, 0.4)));
    title_row->addWidget(attempt_);
    col->addLayout(title_row);

    address_ = text_label({}, 11, QFont::Normal, brand::kMutedText, card, true);
    col->addWidget(address_);
    auto* route = new QHBoxLayout;
    route->setSpacing(6);
    jump_ = text_label({}, 10, QFont::Medium, brand::kLuminousCursor, card);
    jump_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 5px; padding: 3px 7px; }")
                             .arg(brand::css(brand::kSeaGlassTeal, 0.16)));
    proxy_ = text_label({}, 10, QFont::Medium, brand::with_alpha(brand::kFrostText, 0.9), card);
    proxy_->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 5px;"
                                         " padding: 3px 7px; }")
                              .arg(brand::css(brand::kDeepNavyDark, 0.85), brand::css(brand::kSubtleBorder)));
    route->addWidget(jump_);
    route->addWidget(proxy_);
    route->addStretch(1);
    // The jump and proxy labels share a wrapper so that the row, with its spacing, vanishes when
    // the host uses neither.
    route_ = new QWidget(card);
    route_->setLayout(route);
    route->setContentsMargins(0, 0, 0, 0);
    col->addWidget(route_);

    auto* stage_box = new QFrame(card);
    stage_box->setObjectName(QStringLiteral("stageBox"));
    stage_box->setStyleSheet(QStringLiteral("QFrame#stageBox { background: %1; border: 1px solid %2;"
                                            " border-radius: 8px; }")
                                 .arg(brand::css(brand::kDeepNavyDark, 0.75), brand::css(brand::kSubtleBorder, 0.8)));
    auto* stage_row = new QHBoxLayout(stage_box);
    stage_row->setContentsMargins(10, 8, 10, 8);
    auto* stage_col = new QVBoxLayout;
    stage_col->setSpacing(3);
    stage_ = text_label({}, 12, QFont::Medium, brand::kFrostText, stage_box);
    stage_->setObjectName(QStringLiteral("connectStage"));
    detail_ = text_label({}, 11, QFont::Normal, brand::kMutedText, stage_box, true);
    detail_->setWordWrap(true);
    stage_col->addWidget(stage_);
    stage_col->addWidget(detail_);
    stage_row->addLayout(stage_col, 1);
    elapsed_ = text_label({}, 11, QFont::Medium, brand::kMutedText, stage_box, true);
    stage_row->addWidget(elapsed_, 0, Qt::AlignTop);
    col->addWidget(stage_box);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    cancel_ = flat_button({}, brand::kFrostText, brand::css(brand::kDeepNavyDark, 0.9),
                          QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), card);
    close_ = flat_button({}, brand::kMutedText, QStringLiteral("transparent"),
                         QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder, 0.7), card);
    buttons->addWidget(cancel_);
    buttons->addWidget(close_);
    col->addLayout(buttons);
    // The id is copied because `s` is only good during the constructor. It stays right for the
    // card's lifetime, since OverlayLayer builds a new card whenever the session id changes.
    const std::uint32_t id = s.session_id;
    connect(cancel_, &QPushButton::clicked, this, [this, id] { pane_.cancel_session(id); });
    connect(close_, &QPushButton::clicked, this, [this, id] { pane_.close_current_pane(id); });
    // The clock redraws five times a second, only while the tab is on screen.
    ticker_.setInterval(200);
    connect(&ticker_, &QTimer::timeout, this, [this] { tick(); });
    ticker_.start();
  }

  void refresh(const SessionInfo& s) override {
    auto& l = pane_.context().language;
    const auto host = pane_.resolve_host(&s);
    // `h` points into the local optional `host`, so it must not be kept beyond this call.
    const HostItem* h = host ? &*host : nullptr;
    title_->setText(q(h ? h->name : s.host_name));
    const HostEnv env = h ? h->env : s.host_env;
    // env_value_ starts as Dev, so comparing the value alone would leave a Dev host without a
    // badge. The null test forces the first build.
    if (env != env_value_ || !env_badge_) {
      delete env_badge_;
      env_badge_ = env_badge(env, env_);
      env_->layout()->addWidget(env_badge_);
      env_value_ = env;
    }
    const auto attempt = pane::attempt_badge(s, l);
    attempt_->setVisible(attempt.has_value());
    attempt_->setText(q(attempt.value_or("")));
    const auto address = pane::target_address(s, h);
    // An address can be missing or present but empty; both hide the label, so no blank line is
    // left on the card.
    address_->setVisible(address && !address->empty());
    address_->setText(q(address.value_or("")));
    const auto jump = pane::jump_label(h, pane_.context().store.hosts_by_id(), l);
    const auto proxy = pane::proxy_display_label(h, l);
    jump_->setVisible(jump.has_value());
    jump_->setText(q(jump.value_or("")));
    proxy_->setVisible(proxy.has_value());
    proxy_->setText(q(proxy.value_or("")));
    route_->setVisible(jump || proxy);
    const std::string stage = pane::stage_description(s, l);
    stage_->setText(q(stage));
    // Worked out from the stage text just shown as well as from the session, so the stage has to
    // be computed first.
    const auto detail = pane::stage_detail_line(s, stage);
    detail_->setVisible(detail.has_value());
    detail_->setText(q(detail.value_or("")));
    const auto& local = pane_.local();
    // These marks live in the pane, not in the card, so they survive a rebuilt card. An empty
    // optional never equals an id, which makes both false when nothing is pending.
    const bool cancelling = local.cancelling_session_id == s.session_id;
    const bool closing = local.closing_session_id == s.session_id;
    cancel_->setText(q(cancelling ? l.t("Cancelling…", "正在取消…") : l.t("Cancel", "取消")));
    // Cancel goes dead once pressed, while Close stays usable during a cancel, so a slow cancel
    // does not hold the person in the pane.
    cancel_->setEnabled(!cancelling && !closing);
    // Only the wording depends on the pane chrome; either way the button calls
    // close_current_pane().
    close_->setText(
        q(pane_.inputs().show_pane_chrome ? l.t("Close Pane", "关闭窗格") : l.t("Close Tab", "关闭标签页")));
    close_->setEnabled(!closing);
    // A reconnect lets more of the old terminal text show through than a first connect.
    // OverlayLayer::paintEvent() reads this value, and its refresh() asks for a repaint after this
    // call.
    backdrop_opacity = s.state == SessionState::Reconnecting ? 0.72 : 0.92;
    // Sets the elapsed time at once; otherwise a new card would show an empty clock until the
    // first timeout, 200 ms later.
    tick();
  }

  double backdrop_opacity = 0.92;

 private:
  void tick() {
    // The timer keeps running in a tab that is off screen, but its ticks then do no work.
    if (!pane_.inputs().is_tab_visible) return;
    elapsed_->setText(q(pane::elapsed_label(pane_.local().connect_started_at, std::chrono::system_clock::now())));
  }

  TerminalPaneView& pane_;
  QLabel* title_;
  QWidget* env_;
  QLabel* env_badge_ = nullptr;
  HostEnv env_value_ = HostEnv::Dev;
  QLabel* attempt_;
  QLabel* address_;
  QWidget* route_;
  QLabel* jump_;
  QLabel* proxy_;
  QLabel* stage_;
  QLabel* detail_;
  QLabel* elapsed_;
  QPushButton* cancel_;
  QPushButton* close_;
  QTimer ticker_;
};

// Shown in the corner when a session has ended, with the terminal's last output left readable
// beside it. Close and reconnect go through the pane, and refresh() adapts the wording to local
// and remote sessions.
class DisconnectedBanner : public OverlayContent {
 public:
  DisconnectedBanner(TerminalPaneView& pane, const SessionInfo& s) : OverlayContent(nullptr), pane_(pane) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("disconnectedBanner"));
    frame->setStyleSheet(QStringLiteral("QFrame#disconnectedBanner { background: %1; border: 1px solid %2;"
                                        " border-radius: 8px; }")
                             .arg(brand::css(brand::kDeepNavy, 0.96), brand::css(brand::kSubtleBorder)));
    outer->addWidget(frame);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    auto* icon = new QLabel(frame);
    icon->setPixmap(brand::icon("bolt.slash.fill", brand::kWarnAmber).pixmap(14, 14));
    row->addWidget(icon);
    auto* col = new QVBoxLayout;
    col->setSpacing(2);
    title_ = text_label({}, 12, QFont::DemiBold, brand::kFrostText, frame);
    subtitle_ = text_label({}, 10, QFont::Medium, brand::kMutedText, frame);
    subtitle_->setWordWrap(true);
    // The overlay layer gives the banner its size hint, so without this cap a long reason would
    // widen the banner instead of wrapping.
    subtitle_->setMaximumWidth(360);
    col->addWidget(title_);
    col->addWidget(subtitle_);
    row->addLayout(col, 1);
    close_ = flat_button({}, brand::kFrostText, brand::css(brand::kDeepNavyDark, 0.85),
                         QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), frame);
    retry_ = flat_button({}, brand::kDeepNavyDark, brand::css(brand::kSeaGlassTeal), QStringLiteral("none"), frame);
    row->addWidget(close_);
    row->addWidget(retry_);
    const std::uint32_t id = s.session_id;
    connect(close_, &QPushButton::clicked, this, [this, id] { pane_.close_current_pane(id); });
    // A retry needs the whole record, so the session is looked up at the click. If the store has
    // dropped it by then, the click does nothing.
    connect(retry_, &QPushButton::clicked, this, [this] {
      if (const SessionInfo* now = pane_.session())
        pane_.retry_session(*now, pane_.context().surfaces.existing_surface(now->session_id));
    });
  }

  void refresh(const SessionInfo& s) override {
    auto& l = pane_.context().language;
    title_->setText(q(l.t("Session Disconnected", "会话已断开")));
    subtitle_->setText(q(pane::disconnected_subtitle(s, l)));
    // Either pending action disables both buttons below, so a close and a reconnect cannot be
    // started on top of each other from here.
    const bool retrying = pane_.local().reconnecting_session_id == s.session_id;
    const bool closing = pane_.local().closing_session_id == s.session_id;
    const bool local = pane::is_local_session(s);
    close_->setText(q(l.t("Close", "关闭")));
    retry_->setText(q(local ? (retrying ? l.t("Restarting…", "正在重启…") : l.t("Restart", "重启"))
                            : (retrying ? l.t("Reconnecting…", "正在重连…") : l.t("Reconnect", "重新连接"))));
    close_->setEnabled(!retrying && !closing);
    retry_->setEnabled(!retrying && !closing);
  }

 private:
  TerminalPaneView& pane_;
  QLabel* title_;
  QLabel* subtitle_;
  QPushButton* close_;
  QPushButton* retry_;
};

// Explains a failed session. Headline, code and diagnostic text are fixed at construction, and
// OverlayLayer makes a new card when the error changes; refresh() only switches the buttons and
// the wording of Retry and Copy.
class FailureCard : public OverlayContent {
 public:
  FailureCard(TerminalPaneView& pane, const SessionInfo& s) : OverlayContent(nullptr), pane_(pane) {
    const auto host = pane_.resolve_host(&s);
    auto& l = pane_.context().language;
    // The presentation decides the accent, icon and headline, whether there is a tip, and whether
    // the extra settings button appears; the rest of the constructor lays it out.
    const auto p = pane::build_failure_presentation(s, host ? &*host : nullptr, l);
    const QColor accent = accent_colour(p.accent);
    QFrame* card = nullptr;
    auto* col = centred_card(this, brand::with_alpha(accent, 0.45), 480, &card);

    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    auto* icon = new QLabel(card);
    icon->setFixedSize(28, 28);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(brand::icon(p.icon_name, accent).pixmap(18, 18));
    icon->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; }").arg(brand::css(accent, 0.15)));
    head->addWidget(icon, 0, Qt::AlignTop);
    auto* head_col = new QVBoxLayout;
    head_col->setSpacing(4);
    auto* first = new QHBoxLayout;
    first->setSpacing(7);
    auto* headline = text_label(q(p.headline), 14, QFont::DemiBold, brand::kFrostText, card);
    headline->setObjectName(QStringLiteral("failureHeadline"));
    first->addWidget(headline);
    // A missing code and an empty one are treated alike, so no empty pill appears beside the
    // headline.
    if (s.error_code && !s.error_code->empty()) {
      auto* code = text_label(q(*s.error_code), 9, QFont::DemiBold, accent, card, true);
      code->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 2px 6px; }")
                              .arg(brand::css(accent, 0.14)));
      first->addWidget(code);
    }
    first->addStretch(1);
    head_col->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(6);
    second->addWidget(text_label(q(host ? host->name : s.host_name), 12, QFont::Medium,
                                 brand::with_alpha(brand::kFrostText, 0.9), card));
    if (auto target = pane::target_address(s, host ? &*host : nullptr); target && !target->empty())
      second->addWidget(text_label(q(*target), 11, QFont::Normal, brand::kMutedText, card, true));
    second->addWidget(env_badge(host ? host->env : s.host_env, card));
    second->addStretch(1);
    head_col->addLayout(second);
    head->addLayout(head_col, 1);
    col->addLayout(head);

    auto* diag = new QFrame(card);
    diag->setObjectName(QStringLiteral("diagBox"));
    diag->setStyleSheet(QStringLiteral("QFrame#diagBox { background: %1; border: 1px solid %2; border-radius: 8px; }")
                            .arg(brand::css(brand::kDeepNavyDark, 0.92), brand::css(brand::kSubtleBorder, 0.9)));
    auto* diag_col = new QVBoxLayout(diag);
    diag_col->setContentsMargins(10, 10, 10, 10);
    diag_col->setSpacing(6);
    auto* diag_head = new QHBoxLayout;
    diag_head->addWidget(
        text_label(q(l.t("Diagnostic Output", "诊断输出")), 10, QFont::DemiBold, brand::kMutedText, diag));
    diag_head->addStretch(1);
    copy_ = flat_button({}, brand::with_alpha(brand::kFrostText, 0.85), brand::css(brand::kDeepNavy, 0.9),
                        QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), diag, 10);
    diag_head->addWidget(copy_);
    diag_col->addLayout(diag_head);
    // Kept in a member so that Copy puts on the clipboard exactly the text shown, even if the
    // session's record has changed since.
    diagnostic_ = q(pane::failure_diagnostic_text(s));
    auto* text = text_label(diagnostic_, 11, QFont::Normal, brand::with_alpha(brand::kFrostText, 0.95), diag, true);
    text->setObjectName(QStringLiteral("failureDiagnostic"));
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* scroll = new QScrollArea(diag);
    scroll->setWidget(text);
    // Lets the wrapped label follow the width of the scroll area, so long output grows downwards
    // and scrolls inside the 110 pixels allowed below.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(110);
    // The viewport is the scroll area's child and the text label its grandchild. The selector
    // reaches that inner level, so the box colour behind the text stays visible.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    diag_col->addWidget(scroll);
    col->addWidget(diag);

    if (p.troubleshooting_tip) {
      auto* tip_row = new QHBoxLayout;
      tip_row->setSpacing(7);
      // An icon, not an emoji: the terminal's fonts here have no such glyph.
      auto* bulb = new QLabel(card);
      bulb->setPixmap(brand::icon("lightbulb", brand::kWarnAmber).pixmap(13, 13));
      tip_row->addWidget(bulb, 0, Qt::AlignTop);
      auto* tip = text_label(q(*p.troubleshooting_tip), 11, QFont::Normal, brand::kMutedText, card);
      tip->setObjectName(QStringLiteral("failureTip"));
      tip->setWordWrap(true);
      tip_row->addWidget(tip, 1);
      col->addLayout(tip_row);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    retry_ = flat_button({}, brand::kDeepNavyDark, brand::css(brand::kSeaGlassTeal), QStringLiteral("none"), card);
    retry_->setIcon(brand::icon("arrow.clockwise", brand::kDeepNavyDark));
    buttons->addWidget(retry_);
    // hub_ and edit_ stay null when their condition fails, which is why refresh() tests them
    // before use.
    if (p.is_sorvane_slot_mismatch) {
      hub_ = flat_button(q(l.t("Configure Sorvane…", "配置 Sorvane…")), brand::kDeepNavyDark,
                         brand::css(brand::kWarnAmber), QStringLiteral("none"), card);
      connect(hub_, &QPushButton::clicked, this, [this] { pane_.context().ui.is_brisle_settings_presented.set(true); });
      buttons->addWidget(hub_);
    }
    if (host) {
      edit_ = flat_button(q(l.t("Edit Host", "编辑主机")), brand::kFrostText, brand::css(brand::kDeepNavyDark, 0.85),
                          QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), card);
      // The host is captured by value because the local `host` ends with this constructor, long
      // before a click can come.
      connect(edit_, &QPushButton::clicked, this, [this, h = *host] {
        pane_.context().ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{h}});
      });
      buttons->addWidget(edit_);
    }
    buttons->addStretch(1);
    close_ = flat_button(q(l.t("Close", "关闭")), brand::kMutedText, QStringLiteral("transparent"),
                         QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder, 0.75), card);
    buttons->addWidget(close_);
    col->addLayout(buttons);

    const std::uint32_t id = s.session_id;
    connect(retry_, &QPushButton::clicked, this, [this] {
      if (const SessionInfo* now = pane_.session())
        pane_.retry_session(*now, pane_.context().surfaces.existing_surface(now->session_id));
    });
    connect(close_, &QPushButton::clicked, this, [this, id] { pane_.close_current_pane(id); });
    connect(copy_, &QPushButton::clicked, this, [this, id] { copy(id); });
  }

  void refresh(const SessionInfo& s) override {
    auto& l = pane_.context().language;
    const auto& local = pane_.local();
    const bool retrying = local.reconnecting_session_id == s.session_id;
    const bool closing = local.closing_session_id == s.session_id;
    const bool copied = local.copied_error_session_id == s.session_id;
    retry_->setText(q(retrying ? l.t("Retrying…", "正在重试…") : l.t("Retry", "重试")));
    retry_->setEnabled(!retrying && !closing);
    if (hub_) hub_->setEnabled(!closing);
    if (edit_) edit_->setEnabled(!closing);
    close_->setEnabled(!closing);
    copy_->setText(q(copied ? l.t("Copied", "已复制") : l.t("Copy Error", "复制错误")));
  }

 private:
  // Marks the error as copied for 1.8 seconds. The generation keeps an earlier timer from ending a
  // later mark: with copies at 0 s and 1 s, the timer at 1.8 s holds generation 1 against the
  // current 2 and does nothing, and the one at 2.8 s clears it.
  void copy(std::uint32_t id) {
    QGuiApplication::clipboard()->setText(diagnostic_);
    auto& local = pane_.local();
    local.copied_error_session_id = id;
    const std::uint64_t generation = ++local.copied_error_generation;
    // The redraw passes through the pane and the overlay layer back to this card's refresh(),
    // which changes the button to "Copied".
    pane_.redraw();
    QPointer<TerminalPaneView> weak(&pane_);
    // The pane is the timer's context, not the card: the mark lives in the pane and must be
    // cleared even if this card has been replaced meanwhile. If the pane goes, the timer is
    // dropped with it.
    QTimer::singleShot(1800, &pane_, [weak, id, generation] {
      if (!weak) return;
      auto& l = weak->local();
      if (l.copied_error_session_id == id && l.copied_error_generation == generation) {
        l.copied_error_session_id.reset();
        weak->redraw();
      }
    });
  }

  TerminalPaneView& pane_;
  QString diagnostic_;
  QPushButton* retry_;
  QPushButton* hub_ = nullptr;
  QPushButton* edit_ = nullptr;
  QPushButton* close_;
  QPushButton* copy_;
};

// Lies over the terminal: a backdrop and a card, or the banner in the bottom-right corner.
class OverlayLayer : public QWidget {
 public:
  // Starts hidden; the first refresh() decides whether there is anything to show.
  explicit OverlayLayer(TerminalPaneView& pane, QWidget* parent) : QWidget(parent), pane_(pane) { hide(); }

  // Keeps one piece of content for the current kind and session, and replaces it only when those
  // change. A kind without content, or a null session, ends with the layer hidden.
  void refresh(pane::Overlay kind, const SessionInfo* s, const std::string& background_hex) {
    background_ = QColor(q(background_hex));
    if (!background_.isValid()) background_ = brand::kDeepNavyDark;
    const std::optional<std::uint32_t> id = s ? std::optional(s->session_id) : std::nullopt;
    // A failure card is built from its record; a new failure builds it again.
    const bool rebuild = kind != kind_ || id != id_ ||
                         (kind == pane::Overlay::Failure && s &&
                          (s->error_code != failure_code_ || s->error_message != failure_message_));
    if (rebuild) {
      // Deleting the old content also ends its timers, running fade and button connections. Qt
      // takes it out of the layout by itself.
      delete content_;
      content_ = nullptr;
      kind_ = kind;
      id_ = id;
      if (s && kind == pane::Overlay::Failure) {
        // Remembered for the comparison above, so that a second failure of the same session with
        // another code or message gets a fresh card.
        failure_code_ = s->error_code;
        failure_message_ = s->error_message;
      }
      if (s && kind == pane::Overlay::Connecting) content_ = new ConnectingCard(pane_, *s);
      if (s && kind == pane::Overlay::Disconnected) content_ = new DisconnectedBanner(pane_, *s);
      if (s && kind == pane::Overlay::Failure) content_ = new FailureCard(pane_, *s);
      if (content_) {
        content_->setParent(this);
        // The layout is made with the first content and reused afterwards, since a widget can have
        // only one.
        auto* layout = this->layout() ? this->layout() : new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content_);
        content_->show();
        fade_in();
      }
    }
    // A card just built gets this call too, which is what fills the labels its constructor left
    // empty.
    if (content_ && s) content_->refresh(*s);
    setVisible(content_ != nullptr);
    // Placing comes after the refresh because the banner's size hint depends on the texts just
    // set.
    place();
    update();
  }

  // Fills the terminal's area, except the banner, which keeps to its corner.
  void place() {
    auto* area = parentWidget();
    if (!area) return;
    if (kind_ == pane::Overlay::Disconnected && content_) {
      // The hint is limited to the area, so a small pane clips the banner rather than pushing it
      // out at the top left. In an area of 800 by 600, a banner of 420 by 80 lands at 380, 520.
      const QSize want = sizeHint().boundedTo(area->size());
      setGeometry(area->width() - want.width(), area->height() - want.height(), want.width(), want.height());
    } else {
      setGeometry(area->rect());
    }
    // The terminal host is a sibling in the same body, so the layer is put back on top each time
    // it is placed.
    raise();
  }

  pane::Overlay kind() const { return kind_; }

 protected:
  bool event(QEvent* e) override {
    const bool done = QWidget::event(e);
    // The banner's size follows its texts, whose new sizes reach this layer only once its
    // nested layouts have settled: place it again then, or it keeps the size of empty labels.
    if (e->type() == QEvent::LayoutRequest) place();
    return done;
  }

  void paintEvent(QPaintEvent*) override {
    // The banner has no backdrop, so the terminal's text stays clear around it.
    if (kind_ == pane::Overlay::Disconnected || !content_) return;
    double opacity = 0.9;
    // The connecting card sets its own opacity according to whether this is a reconnect; the
    // failure card keeps the 0.9 above.
    if (auto* c = dynamic_cast<ConnectingCard*>(content_)) opacity = c->backdrop_opacity;
    QPainter p(this);
    p.fillRect(rect(), brand::with_alpha(background_, opacity));
  }

 private:
  // Fades in newly built content only. Effect and animation both belong to the content, so
  // replacing the card in the middle of a fade takes them along.
  void fade_in() {
    auto* effect = new QGraphicsOpacityEffect(content_);
    content_->setGraphicsEffect(effect);
    auto* anim = new QPropertyAnimation(effect, "opacity", content_);
    anim->setDuration(150);
    anim->setStartValue(0.0);
    anim->setEndValue(1.0);
    // The effect goes once shown: it would blur the text of a card left on screen.
    QObject::connect(anim, &QPropertyAnimation::finished, content_, [c = content_] { c->setGraphicsEffect(nullptr); });
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  }

  TerminalPaneView& pane_;
  // Owned as a child of this layer; null while there is nothing to show.
  OverlayContent* content_ = nullptr;
  pane::Overlay kind_ = pane::Overlay::None;
  std::optional<std::uint32_t> id_;
  std::optional<std::string> failure_code_, failure_message_;
  QColor background_ = brand::kDeepNavyDark;
};

// ---- empty pane ------------------------------------------------------------------------------------

class EmptyPanePicker : public QWidget {
 public:
  // Offers a local terminal and the known hosts for a pane without a session. The static rows are
  // built here and worded in refresh(); the host rows are built there as well, as the store's list
  // decides them.
  explicit EmptyPanePicker(TerminalPaneView& pane) : QWidget(&pane), pane_(pane) {
    brand::fill_background(this, brand::kDeepNavyDark);
    auto* col = new QVBoxLayout(this);
    col->setSpacing(14);
    col->addStretch(1);
    auto* logo = new QLabel(this);
    logo->setPixmap(brand::logo(36));
    col->addWidget(logo, 0, Qt::AlignHCenter);
    title_ = text_label({}, 14, QFont::DemiBold, brand::kFrostText, this);
    col->addWidget(title_, 0, Qt::AlignHCenter);
    local_ = row_button(this);
    local_->setObjectName(QStringLiteral("paneLocalTerminal"));
    auto* local_row = new QHBoxLayout(local_);
    local_row->setContentsMargins(10, 7, 10, 7);
    local_row->setSpacing(8);
    // Labels inside a button let mouse presses through, so the whole row reacts as one button.
    local_row->addWidget(env_badge(HostEnv::Local, local_));
    auto* term = new QLabel(local_);
    term->setPixmap(brand::icon("terminal", brand::kLuminousCursor).pixmap(11, 11));
    local_row->addWidget(term);
    local_label_ = text_label({}, 12, QFont::DemiBold, brand::kFrostText, local_);
    local_row->addWidget(local_label_);
    local_row->addStretch(1);
    local_row->addWidget(text_label(q(LocalPtyManager::cached_default_shell_name()), 11, QFont::Normal,
                                    brand::kMutedText, local_, true));
    local_->setStyleSheet(QStringLiteral("QPushButton#paneLocalTerminal { background: %1; border: 1px solid %2;"
                                         " border-radius: 6px; }")
                              .arg(brand::css(brand::kDeepNavy), brand::css(brand::kLocalSlate, 0.55)));
    connect(local_, &QPushButton::clicked, this, [this] { pane_.open_local_terminal_into_pane(); });
    col->addWidget(local_, 0, Qt::AlignHCenter);
    add_host_ = flat_button({}, brand::kDeepNavyDark, brand::css(brand::kSeaGlassTeal), QStringLiteral("none"), this);
    connect(add_host_, &QPushButton::clicked, this,
            [this] { pane_.context().ui.host_editor_target.set(HostEditorMode{HostEditorMode::Create{}}); });
    col->addWidget(add_host_, 0, Qt::AlignHCenter);
    list_ = new QScrollArea(this);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setMaximumHeight(240);
    list_->setMaximumWidth(380);
    list_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    col->addWidget(list_, 0, Qt::AlignHCenter);
    col->addStretch(1);
  }

  void refresh() {
    auto& l = pane_.context().language;
    title_->setText(q(l.t("Select a Session for This Split Pane", "为此拆分窗格选择会话")));
    local_label_->setText(q(l.t("Local Terminal", "本地终端")));
    local_->setAccessibleName(local_label_->text());
    add_host_->setText(q(l.t("Add Host", "添加主机")));
    const auto& hosts = *pane_.context().store.hosts;
    // The Add Host button and the list exclude each other: an empty store gets the button, and one
    // host is enough to switch to the list.
    add_host_->setVisible(hosts.empty());
    list_->setVisible(!hosts.empty());
    std::vector<std::string> ids;
    // At most twelve hosts get a row, in the store's order; with 30 hosts the last 18 are left
    // out. The loop that builds the rows must use the same limit.
    for (std::size_t i = 0; i < hosts.size() && i < 12; ++i) ids.push_back(hosts[i].id + "\n" + hosts[i].name);
    if (ids == shown_ids_) return;
    shown_ids_ = ids;
    auto* inner = new QWidget;
    auto* rows = new QVBoxLayout(inner);
    rows->setSpacing(6);
    rows->setContentsMargins(0, 0, 0, 0);
    for (std::size_t i = 0; i < hosts.size() && i < 12; ++i) rows->addWidget(host_row(hosts[i], inner));
    // Keeps a short list of rows together at the top instead of spreading them over the height.
    rows->addStretch(1);
    list_->setWidget(inner);  // the old rows go with the old widget
  }

 private:
  // QPushButton takes its size hint from its own text and icon and ignores a layout placed inside
  // it. The rows here have neither, so width and height are set by hand.
  static QPushButton* row_button(QWidget* parent) {
    auto* b = new QPushButton(parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setMinimumWidth(360);
    b->setMaximumWidth(360);
    b->setMinimumHeight(32);
    return b;
  }

  QPushButton* host_row(const HostItem& host, QWidget* parent) {
    auto* b = row_button(parent);
    b->setObjectName(QStringLiteral("paneHostRow"));
    b->setAccessibleName(q(host.name));
    b->setStyleSheet(QStringLiteral("QPushButton#paneHostRow { background: %1; border: none; border-radius: 6px; }")
                         .arg(brand::css(brand::kDeepNavy, 0.7)));
    auto* row = new QHBoxLayout(b);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    row->addWidget(env_badge(host.env, b));
    // SSH is the plain case and gets no symbol; the other protocols are marked by an icon.
    if (host.protocol != HostProtocol::Ssh) {
      auto* sym = new QLabel(b);
      sym->setPixmap(
          brand::icon(host.protocol == HostProtocol::Brisle ? "bolt.horizontal.circle.fill" : "desktopcomputer",
                      brand::kLuminousCursor)
              .pixmap(11, 11));
      row->addWidget(sym);
    }
    row->addWidget(text_label(q(host.name), 12, QFont::Medium, brand::kFrostText, b));
    if (host.protocol == HostProtocol::Rdp) {
      auto* badge = text_label(QStringLiteral("RDP"), 8, QFont::Bold, brand::kLuminousCursor, b);
      badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 6px;"
                                          " padding: 1px 4px; }")
                               .arg(brand::css(brand::kSeaGlassTeal, 0.2), brand::css(brand::kSeaGlassTeal, 0.45)));
      row->addWidget(badge);
    }
    if (host.proxy_type == ProxyType::Brisle)
      row->addWidget(text_label(QStringLiteral("P2P"), 8, QFont::Bold, brand::kLuminousCursor, b));
    row->addStretch(1);
    // Brisle hosts show the host name alone; for the others the login goes in front, as in
    // "deploy@web".
    const std::string subtitle =
        host.protocol == HostProtocol::Brisle ? host.hostname : host.username + "@" + host.hostname;
    auto* sub = text_label(q(subtitle), 11, QFont::Normal, brand::kMutedText, b, true);
    row->addWidget(sub);
    // The lambda keeps its own copy of the host, since the reference points into the store's list,
    // which may change while the row is on screen.
    connect(b, &QPushButton::clicked, this, [this, host] { pane_.connect_host_into_pane(host); });
    return b;
  }

  TerminalPaneView& pane_;
  QLabel* title_;
  QPushButton* local_;
  QLabel* local_label_;
  QPushButton* add_host_;
  QScrollArea* list_;
  // The rows now in the list, by id and name. It starts empty, which equals the keys of an empty
  // store, so no inner widget is built for one.
  std::vector<std::string> shown_ids_;
};

}  // namespace pane_detail

using namespace pane_detail;

namespace {

// The active pane's outline, over everything and never in the way of a click.
class Outline : public QWidget {
 public:
  explicit Outline(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  // Set directly by the pane's redraw(), which then asks for the repaint itself.
  bool lit = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!lit) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(brand::with_alpha(brand::kLuminousCursor, 0.65), 1.5));
    // The pen is 1.5 wide and centred on its path, so an inset of half that, 0.75, keeps the whole
    // stroke inside the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 2, 2);
  }
};

// Return in a disconnected pane closes it, once however often it is pressed.
std::function<bool()> close_if_disconnected(ShellContext* ctx, Uuid tab_id, Uuid pane_id,
                                            QPointer<TerminalEmulatorSurface> weak, std::uint32_t session_id) {
  // The result tells the caller whether the key was used up. The state is tested at each press, so
  // a handler left in place after a reconnect returns false. Only the context and ids are
  // captured, not the pane, so the handler may outlive the pane widget.
  return [ctx, tab_id, pane_id, weak, session_id]() -> bool {
    // The surface's present wiring wins over the id captured at creation, which may have been a
    // placeholder. The captured one serves when the surface is gone or not wired.
    const std::uint32_t id = weak && weak->wired_identity ? weak->wired_identity->session_id : session_id;
    auto it = ctx->store.sessions->find(id);
    if (it == ctx->store.sessions->end() || it->second.state != SessionState::Disconnected) return false;
    // insert() succeeds for the first press only. Later presses while the close is running skip
    // the spawn but still return true below, so the Return is not sent on as input.
    if (PaneCloseGate::shared().insert(pane_id)) {
      // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
      // while captures would live in this local object, which is gone when the coroutine resumes.
      auto run = [](ShellContext* c, Uuid tab, Uuid pane, std::uint32_t sid) -> awaitable<void> {
        c->surfaces.remove_surface(sid);
        try {
          co_await c->ops.close_pane(tab, pane);
        } catch (...) {
          // A close cannot fail the person; the gate opens again below either way.
        }
        // Reached after success and failure alike; if it were skipped, this pane id could never be
        // closed again.
        PaneCloseGate::shared().remove(pane);
      };
      ctx->store.guard().spawn(run(ctx, tab_id, pane_id, id), "close disconnected pane");
    }
    return true;
  };
}

}  // namespace

// ---- the pane --------------------------------------------------------------------------------------

TerminalPaneView::TerminalPaneView(ShellContext& context, PaneInputs inputs, QWidget* parent)
    : QWidget(parent), context_(context), inputs_(inputs), refresher_(this, [this] { redraw(); }) {
  setObjectName(QStringLiteral("terminalPane"));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  header_ = new HeaderBar(*this);
  column_->addWidget(header_);
  body_ = new QWidget(this);
  // Host and overlay sit in the body without a layout, because they must lie over each other.
  // redraw() and resizeEvent() therefore have to give them their geometry.
  host_ = new TerminalHost(body_);
  overlay_ = new OverlayLayer(*this, body_);
  column_->addWidget(body_, 1);
  // Body and picker share the space below the header; redraw() shows exactly one of them.
  picker_ = new EmptyPanePicker(*this);
  column_->addWidget(picker_, 1);
  outline_ = new Outline(this);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.hosts);
  refresher_.watch(context_.store.tabs);
  // The switcher and the drawer are watched because they block the terminal's focus: when one
  // closes, the redraw finds focus allowed again and returns the keys to the terminal.
  refresher_.watch(context_.ui.is_quick_switcher_presented);
  refresher_.watch(context_.ui.is_theme_drawer_presented);
  refresher_.watch_signal(context_.ui.changed);
  refresher_.watch(context_.language.language);
  // Runs the change handler as if coming from no session, which gets the surface, wires it and
  // sets the connect clock.
  if (inputs_.session_id) on_session_id_changed(std::nullopt, inputs_.session_id);
  // The state handlers run for changes, not for the state the pane starts with.
  if (const SessionInfo* s = session()) last_state_ = s->state;
  redraw();
}

// Gives the view back while the pane is still whole. ~TerminalHost() calls release() again later
// and then finds nothing bound.
TerminalPaneView::~TerminalPaneView() { host_->release(); }

// The pointer leads into the store's map, so it is for immediate use only: copy what is needed
// before a co_await or a call that may change the sessions.
const SessionInfo* TerminalPaneView::session() const {
  if (!inputs_.session_id) return nullptr;
  auto it = context_.store.sessions->find(*inputs_.session_id);
  return it == context_.store.sessions->end() ? nullptr : &it->second;
}

std::optional<HostItem> TerminalPaneView::resolve_host(const SessionInfo* s) const {
  return pane::resolve_host(s, context_.store.hosts_by_id());
}

// Open popups and the session's state both go into the rule. A pane without a session passes an
// empty state.
bool TerminalPaneView::allow_terminal_auto_focus() const {
  const SessionInfo* s = session();
  return pane::allow_terminal_auto_focus({.quick_switcher = *context_.ui.is_quick_switcher_presented,
                                          .theme_drawer = *context_.ui.is_theme_drawer_presented,
                                          .modal_sheet = context_.ui.is_any_modal_sheet_presented()},
                                         s ? std::optional(s->state) : std::nullopt);
}

// Takes the keys from search fields and the like when a pane is clicked. Widgets that are not text
// inputs keep their focus.
void TerminalPaneView::resign_non_compose_text_responder_if_needed() {
  QWidget* f = QApplication::focusWidget();
  if (!f) return;
  // The compose bar's editor keeps the keys: it is where the person is typing.
  if (*context_.ui.is_compose_bar_presented && (qobject_cast<QPlainTextEdit*>(f) || qobject_cast<QTextEdit*>(f)))
    return;
  if (is_text_input(f)) f->clearFocus();
}

// Waits for the next turn of the event loop, so the view is mounted and the click's own focus
// changes are over. All conditions are tested then, not at the call, and weak references let a
// pane or surface vanish in between.
void TerminalPaneView::keep_focus_on_terminal_if_appropriate(const std::shared_ptr<TerminalEmulatorSurface>& surface) {
  std::weak_ptr<TerminalEmulatorSurface> weak = surface;
  QPointer<TerminalPaneView> self(this);
  QTimer::singleShot(0, this, [self, weak] {
    auto s = weak.lock();
    if (!self || !s) return;
    auto& ctx = self->context_;
    if (*ctx.ui.is_quick_switcher_presented || *ctx.ui.is_theme_drawer_presented ||
        ctx.ui.is_any_modal_sheet_presented())
      return;
    const auto active = ctx.store.active_tab();
    // If the person has moved to another tab or pane since the call, that one has the better claim
    // and this request lapses.
    if (!active || active->id != self->inputs_.tab_id || active->active_pane_id != self->inputs_.pane_id) return;
    TovanTerminalView* view = s->terminal_view();
    // The view may have been unmounted meanwhile, and a window in the background must not shift
    // its focus.
    if (!view || !view->isVisible() || !view->window() || !view->window()->isActiveWindow()) return;
    if (QApplication::activeModalWidget()) return;
    QWidget* f = QApplication::focusWidget();
    // Nothing to do if the view already has the keys, and a field in which the person may be
    // typing is never robbed of them.
    if (f == view || (f && is_text_input(f))) return;
    view->setFocus(Qt::OtherFocusReason);
  });
}

// Callers here use the result without a null test. Where a missing terminal is an acceptable
// answer, the code asks existing_surface() instead.
std::shared_ptr<TerminalEmulatorSurface> TerminalPaneView::surface_for(std::uint32_t session_id) {
  return context_.surfaces.surface(session_id, context_.surfaces.current_theme());
}

// Binds a surface to this pane and session: input, resize, focus, directory and output. Calling it
// again replaces the earlier callbacks, as happens after the session id changes. The callbacks
// hold copied ids and the context, so they do not depend on this widget staying alive.
void TerminalPaneView::wire_surface(TerminalEmulatorSurface& surface, std::uint32_t session_id) {
  // Set first, because the callbacks below look up their target session through it.
  surface.wired_identity = WiringIdentity{session_id, inputs_.pane_id, inputs_.tab_id};
  const SessionInfo* s = nullptr;
  if (auto it = context_.store.sessions->find(session_id); it != context_.store.sessions->end()) s = &it->second;
  sync_return_key_handler(surface, session_id, s ? std::optional(s->state) : std::nullopt);

  // The callbacks are stored in the surface itself; a shared pointer here would make it keep
  // itself alive.
  QPointer<TerminalEmulatorSurface> weak(&surface);
  ShellContext* ctx = &context_;
  const Uuid tab = inputs_.tab_id, pane = inputs_.pane_id;
  // Every callback addresses the id the surface is wired to now: a placeholder's surface moved
  // to the daemon's id sends there before this pane rewires.
  auto wired = [weak, session_id] {
    return weak && weak->wired_identity ? weak->wired_identity->session_id : session_id;
  };
  auto check = close_if_disconnected(ctx, tab, pane, weak, session_id);
  surface.on_input = [ctx, wired, check](std::span<const std::uint8_t> bytes) {
    // A lone Return closes a pane whose session is disconnected. In any other state check()
    // returns false and the byte goes to the session like the rest.
    if (pane::is_lone_return(bytes) && check()) return;
    ctx->store.live().send_input(wired(), bytes);
  };
  surface.on_resize = [ctx, wired](int cols, int rows) {
    // Clamped before the cast: 65536 would otherwise wrap to 0 and -1 would become 65535.
    ctx->store.live().resize(wired(), static_cast<std::uint16_t>(std::clamp(cols, 1, 65535)),
                             static_cast<std::uint16_t>(std::clamp(rows, 1, 65535)));
  };
  // Focus reaching the terminal by whatever way makes its pane the selected one, so the header and
  // outline follow the keyboard.
  surface.on_focus = [ctx, tab, pane] { ctx->store.tab_strip().select_pane(tab, pane); };
  surface.on_cwd_change = [ctx, wired](const std::optional<std::string>& path) {
    // A missing or empty report leaves the last known directory in place.
    if (!path || path->empty()) return;
    ctx->store.session_sync().update_session_cwd(wired(), *path);
  };
  // Registered once the callbacks are set, so anything that output sets off in the terminal
  // already has a route back.
  context_.store.connection().register_pty_sink(session_id, surface.output_sink());
  // With the comparison on, wiring the same surface to the same session again does not repeat a
  // size already sent.
  push_size(surface, session_id, true);
}

void TerminalPaneView::sync_return_key_handler(TerminalEmulatorSurface& surface, std::uint32_t session_id,
                                               std::optional<SessionState> state) {
  TovanTerminalView* view = surface.terminal_view();
  if (!view) return;
  // The handler exists only while the session is disconnected. It carries the session and pane
  // ids, so both wiring and state changes have to call this function to keep it current.
  if (state == SessionState::Disconnected)
    view->set_on_return_key(close_if_disconnected(&context_, inputs_.tab_id, inputs_.pane_id,
                                                  QPointer<TerminalEmulatorSurface>(&surface), session_id));
  else
    view->set_on_return_key(nullptr);
}

// Reports the terminal's grid to the far side. With `compare` a size already sent for this session
// is skipped; a reconnect passes false to send it regardless.
void TerminalPaneView::push_size(TerminalEmulatorSurface& surface, std::uint32_t session_id, bool compare) {
  TovanTerminalView* view = surface.terminal_view();
  // A view outside any window, or one smaller than 20 pixels before its first layout, has no
  // meaningful grid, and sending it would squeeze the remote screen.
  if (!view || !view->window() || view->width() < 20 || view->height() < 20) return;
  const int cols = std::max(1, view->columns()), rows = std::max(1, view->rows());
  // The session id is part of the comparison, so an unchanged grid of 100 by 30 is still sent when
  // the surface has moved to another session.
  if (compare && surface.last_synced_remote_size() == SyncedSize{session_id, cols, rows}) return;
  surface.mark_size_synced(session_id, cols, rows);
  context_.store.live().resize(session_id, static_cast<std::uint16_t>(std::min(cols, 65535)),
                               static_cast<std::uint16_t>(std::min(rows, 65535)));
}

void TerminalPaneView::reset_connect_timer_if_needed(const SessionInfo* s) {
  // An empty answer leaves the clock as it was, so a connect already being timed is not restarted.
  if (auto start = pane::connect_clock_start(s, std::chrono::system_clock::now())) local_.connect_started_at = *start;
}

void TerminalPaneView::appear(std::uint32_t session_id) {
  // An RDP session has no terminal: its desktop view comes with the RDP pane.
  if (is_rdp_session_id(session_id)) return;
  auto surface = surface_for(session_id);
  if (inputs_.is_tab_visible) {
    surface->apply_theme(context_.surfaces.current_theme());
    context_.surfaces.notify_surface_visible(session_id);
  }
  reset_connect_timer_if_needed(session());
  wire_surface(*surface, session_id);
}

// Moves the pane to another session. The remap has to come before surface_for(): once the new id
// has a surface, the test below refuses the remap and the placeholder's output would not carry
// over.
void TerminalPaneView::on_session_id_changed(std::optional<std::uint32_t> old_id, std::optional<std::uint32_t> new_id) {
  auto& pool = context_.surfaces;
  if (old_id && new_id && pane::is_pending_placeholder(*old_id) && !pool.existing_surface(*new_id) &&
      pool.existing_surface(*old_id))
    pool.remap_session_id(*old_id, *new_id);  // the placeholder's terminal carries on
  // The "Copied" mark belongs to the old session's error and must not outlast it.
  if (old_id && local_.copied_error_session_id == old_id) local_.copied_error_session_id.reset();
  if (!new_id || is_rdp_session_id(*new_id)) return;
  auto surface = surface_for(*new_id);
  if (inputs_.is_tab_visible) {
    surface->apply_theme(pool.current_theme());
    pool.notify_surface_visible(*new_id);
  }
  // set_inputs() stores the new inputs before calling this, so session() already looks up the new
  // id.
  const SessionInfo* s = session();
  // A connect still running keeps counting from the placeholder's start.
  if (!old_id || !pane::is_pending_placeholder(*old_id) || !s || s->state != SessionState::Connecting)
    reset_connect_timer_if_needed(s);
  // Wiring again after a remap replaces the placeholder's id in the surface's identity and in the
  // callbacks' fallback.
  wire_surface(*surface, *new_id);
  appeared_ = true;
}

// Called from redraw() only when the pane has a session id, which the dereference below relies on.
// The new state is empty if the store no longer holds the session.
void TerminalPaneView::on_state_changed(std::optional<SessionState> old_state, std::optional<SessionState> new_state) {
  const std::uint32_t id = *inputs_.session_id;
  auto surface = context_.surfaces.existing_surface(id);
  const bool may_focus = inputs_.is_tab_visible && inputs_.is_active_pane && allow_terminal_auto_focus();
  // A disconnected terminal still wants the keys: the handler installed here lets Return close the
  // pane.
  if (new_state == SessionState::Disconnected) {
    if (surface) sync_return_key_handler(*surface, id, new_state);
    if (surface && may_focus) keep_focus_on_terminal_if_appropriate(surface);
    return;
  }
  // Any other change of state lifts the closing mark, so the buttons on the overlay become usable
  // again.
  if (local_.closing_session_id == id) local_.closing_session_id.reset();
  auto connecting = [](std::optional<SessionState> s) {
    return s == SessionState::Connecting || s == SessionState::Reconnecting;
  };
  if (connecting(new_state)) {
    // Only entering the connecting phase starts the clock; a step from Connecting to Reconnecting
    // goes on counting.
    if (!connecting(old_state)) local_.connect_started_at = std::chrono::system_clock::now();
    // A new attempt makes an earlier cancel and an earlier copied error meaningless.
    if (local_.cancelling_session_id == id) local_.cancelling_session_id.reset();
    if (local_.copied_error_session_id == id) local_.copied_error_session_id.reset();
  }
  if (new_state == SessionState::Connected && old_state != SessionState::Connected && surface) {
    // The far side forgot the size across the drop: send it again even when unchanged.
    surface->reset_synced_size();
    push_size(*surface, id, false);
    if (may_focus) keep_focus_on_terminal_if_appropriate(surface);
  }
  // In the states that reach this line the handler is removed, so Return goes to the shell again.
  if (surface) sync_return_key_handler(*surface, id, new_state);
}

void TerminalPaneView::set_inputs(const PaneInputs& next) {
  if (next == inputs_) return;
  const PaneInputs old = inputs_;
  // Stored before the handlers run, because they read the tab, pane and visibility from inputs_.
  inputs_ = next;
  if (old.session_id != next.session_id) {
    // The session handler also applies the theme and reports visibility, so the branch below is
    // needed only when the same session comes back on screen. Themes are applied here to visible
    // tabs only, so a returning one catches up at that point.
    on_session_id_changed(old.session_id, next.session_id);
  } else if (!old.is_tab_visible && next.is_tab_visible && next.session_id && !is_rdp_session_id(*next.session_id)) {
    auto surface = surface_for(*next.session_id);
    surface->apply_theme(context_.surfaces.current_theme());
    context_.surfaces.notify_surface_visible(*next.session_id);
  }
  redraw();
}

// Brings every part in line with the store and the inputs. It may run often and for unrelated
// changes, so the parts it calls skip costly work when nothing of theirs has changed.
void TerminalPaneView::redraw() {
  const SessionInfo* s = session();
  const std::optional<SessionState> state = s ? std::optional(s->state) : std::nullopt;
  // The state handler goes first because it alters the closing and cancelling marks and the
  // connect clock, which the overlay reads further down.
  if (inputs_.session_id && state != last_state_) on_state_changed(last_state_, state);
  last_state_ = state;

  header_->setVisible(inputs_.show_pane_chrome);
  header_->refresh();
  const bool has_session = inputs_.session_id.has_value();
  picker_->setVisible(!has_session);
  body_->setVisible(has_session);
  if (!has_session) {
    picker_->refresh();
    // Lets go of the old session's view. The overlay needs no refresh, as it is hidden along with
    // the body.
    host_->mount(nullptr);
  } else if (is_rdp_session_id(*inputs_.session_id)) {
    // Its state, stage and error are the store's until the RDP pane draws the desktop.
    host_->mount(nullptr);
    overlay_->refresh(pane::overlay_for(inputs_.is_tab_visible, state), s,
                      context_.surfaces.current_theme().background_hex);
  } else {
    auto surface = surface_for(*inputs_.session_id);
    if (!appeared_) {
      appeared_ = true;
      appear(*inputs_.session_id);
    }
    const std::string background = context_.surfaces.current_theme().background_hex;
    host_->update_background(background);
    // Size and visibility come before mount(), so the view is fitted once, to its final rectangle,
    // and is adopted only if the tab is on screen.
    host_->setGeometry(body_->rect());
    host_->set_visible(inputs_.is_tab_visible);
    host_->mount(surface->terminal_view());
    overlay_->refresh(pane::overlay_for(inputs_.is_tab_visible, state), s, background);
    // The terminal takes the keys once each time it becomes the visible, active, allowed pane.
    const bool wanted = inputs_.is_tab_visible && inputs_.is_active_pane && allow_terminal_auto_focus();
    const bool settled = focus_settled_for_ == inputs_.session_id;
    if (wanted && !settled) keep_focus_on_terminal_if_appropriate(surface);
    // Forgetting the id when focus is not wanted is what allows the next grab. For session 7, the
    // first redraw takes the keys and stores 7, later ones leave them alone; opening the quick
    // switcher empties the mark, and closing it takes the keys again.
    focus_settled_for_ = wanted ? inputs_.session_id : std::nullopt;
  }
  // The cast holds because the constructor puts an Outline in this member and nothing here
  // replaces it.
  static_cast<Outline*>(outline_)->lit = inputs_.is_active_pane && inputs_.show_pane_chrome;
  outline_->setGeometry(rect());
  outline_->raise();
  outline_->update();
}

void TerminalPaneView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  outline_->setGeometry(rect());
  // The body gets its new rectangle from the layout, so it is read one turn later. The pane as
  // context drops the call if the pane is destroyed first.
  QTimer::singleShot(0, this, [this] {
    host_->setGeometry(body_->rect());
    overlay_->place();
  });
}

void TerminalPaneView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), brand::kDeepNavyDark);
}

// Gets the presses that no child widget has taken, such as those on the bare background.
void TerminalPaneView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) pane_tap(false);
}

// Makes this the selected pane and, where allowed, gives its terminal the keys. The permission is
// read once at the start, so the focus and selection changes below work from one answer.
void TerminalPaneView::pane_tap(bool from_header) {
  const bool allow = allow_terminal_auto_focus();
  // A click on the header always takes the focus out of a text field; one on the body does so only
  // if the terminal may have it.
  if (from_header || allow) resign_non_compose_text_responder_if_needed();
  context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  if (inputs_.session_id && inputs_.is_tab_visible && allow)
    if (auto surface = context_.surfaces.existing_surface(*inputs_.session_id))
      keep_focus_on_terminal_if_appropriate(surface);
}

void TerminalPaneView::close_current_pane(std::optional<std::uint32_t> session_id) {
  // The gate is shared with the Return handler and keyed by pane, so clicks and key presses during
  // a running close start no second one.
  if (!PaneCloseGate::shared().insert(inputs_.pane_id)) return;
  // An empty pane has no session to mark; its close still goes through the gate.
  if (session_id) local_.closing_session_id = session_id;
  redraw();
  auto run = [](ShellContext* ctx, QPointer<TerminalPaneView> self, Uuid tab, Uuid pane,
                std::optional<std::uint32_t> sid) -> awaitable<void> {
    // The surface goes first, so nothing draws into a terminal whose session is closing.
    if (sid) ctx->surfaces.remove_surface(*sid);
    try {
      co_await ctx->ops.close_pane(tab, pane);
    } catch (...) {
      // Whatever the store did, the gate opens again and the pane can be closed anew.
    }
    // Uses the copied pane id and not `self`, because the pane widget is often gone by now and the
    // gate has to open regardless.
    PaneCloseGate::shared().remove(pane);
    // The mark is cleared only if it still names this session; the pane may have moved on during
    // the wait.
    if (self && self->local_.closing_session_id == sid) self->local_.closing_session_id.reset();
  };
  context_.store.guard().spawn(
      run(&context_, QPointer<TerminalPaneView>(this), inputs_.tab_id, inputs_.pane_id, session_id), "close pane");
}

void TerminalPaneView::split_current_pane(SplitAxis axis) {
  const SessionInfo* s = session();
  // The host id is copied now, since the session record may change or vanish before the coroutine
  // uses it. Without a session it stays empty.
  std::optional<std::string> host_id = s ? std::optional(s->host_id) : std::nullopt;
  auto run = [](ShellContext* ctx, Uuid tab, Uuid pane, SplitAxis a,
                std::optional<std::string> host) -> awaitable<void> {
    try {
      co_await ctx->ops.split_pane(tab, pane, a, std::move(host), 120, 36);
    } catch (...) {
      ctx->ui.toast_presenter().show(TL("Split failed: ", "拆分失败：") + AppStore::describe(std::current_exception()));
    }
  };
  context_.store.guard().spawn(run(&context_, inputs_.tab_id, inputs_.pane_id, axis, std::move(host_id)), "split pane");
}

void TerminalPaneView::cancel_session(std::uint32_t session_id) {
  // A second request for the same session is dropped while the first is under way.
  if (local_.cancelling_session_id == session_id) return;
  local_.cancelling_session_id = session_id;
  redraw();
  auto run = [](ShellContext* ctx, QPointer<TerminalPaneView> self, std::uint32_t id) -> awaitable<void> {
    co_await ctx->store.closing().cancel_session(id);
    // The mark may have been lifted by a state change or taken by another session during the wait,
    // so it is compared before it is cleared.
    if (self && self->local_.cancelling_session_id == id) {
      self->local_.cancelling_session_id.reset();
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<TerminalPaneView>(this), session_id), "cancel session");
}

// `s` may refer into the store, so its id is copied on the first line and the record is not
// touched again.
void TerminalPaneView::retry_session(const SessionInfo& s, std::shared_ptr<TerminalEmulatorSurface> surface) {
  const std::uint32_t id = s.session_id;
  // Refused while the session is closing, while a retry is already running, or while the pane is
  // being closed by any route.
  if (local_.closing_session_id == id || local_.reconnecting_session_id == id ||
      PaneCloseGate::shared().contains(inputs_.pane_id))
    return;
  local_.reconnecting_session_id = id;
  local_.connect_started_at = std::chrono::system_clock::now();
  // Without a terminal to measure, the smallest valid grid is sent; the real one follows when a
  // surface is wired or the session connects.
  int cols = 1, rows = 1;
  if (surface && surface->terminal_view()) {
    cols = std::max(1, surface->terminal_view()->columns());
    rows = std::max(1, surface->terminal_view()->rows());
  }
  // Forgets the last size sent, so the next push goes out even if the grid is the same as before
  // the drop.
  if (surface) surface->reset_synced_size();
  redraw();
  auto run = [](ShellContext* ctx, QPointer<TerminalPaneView> self, std::uint32_t id, int cols, int rows,
                std::shared_ptr<TerminalEmulatorSurface> surface) -> awaitable<void> {
    try {
      SessionInfo answer =
          co_await ctx->store.reconnect().reconnect_session({.session_id = id, .cols = cols, .rows = rows});
      const std::uint32_t new_id = answer.session_id;
      // The answer may carry a new id. The old terminal moves to it, keeping its text, unless the
      // new id already has a surface of its own or the old one is gone.
      if (new_id != id && !ctx->surfaces.existing_surface(new_id) && ctx->surfaces.existing_surface(id))
        ctx->surfaces.remap_session_id(id, new_id);
      if (answer.state == SessionState::Connected) {
        const auto host = pane::resolve_host(&answer, ctx->store.hosts_by_id());
        ctx->ui.toast_presenter().show(TL("Reconnected to ", "已重新连接至 ") + (host ? host->name : answer.host_name));
        // With the same id the surface passed in is still right; with a new one it has to be
        // looked up under that id.
        auto target = new_id == id ? surface : ctx->surfaces.surface(new_id, ctx->surfaces.current_theme());
        if (self && target && self->inputs_.is_tab_visible && self->inputs_.is_active_pane &&
            self->allow_terminal_auto_focus())
          self->keep_focus_on_terminal_if_appropriate(target);
      }
    } catch (...) {
      const auto error = std::current_exception();
      // Looked up afresh, since the store may have changed during the wait. A session missing from
      // it gets the toast too, as no card is left to explain the failure.
      auto it = ctx->store.sessions->find(id);
      // The failure card already explains a session the store marked failed.
      if (it == ctx->store.sessions->end() || it->second.state != SessionState::Error)
        ctx->ui.toast_presenter().show(TL("Reconnect failed: ", "重连失败：") + AppStore::describe(error));
    }
    // Reached after success and failure alike, so the retry buttons come back in both cases.
    if (self && self->local_.reconnecting_session_id == id) {
      self->local_.reconnecting_session_id.reset();
      self->redraw();
    }
  };
  context_.store.guard().spawn(run(&context_, QPointer<TerminalPaneView>(this), id, cols, rows, std::move(surface)),
                               "retry session");
}

void TerminalPaneView::open_local_terminal_into_pane() {
  // Selecting comes first because open_local_session() is given neither a tab nor a pane.
  context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  // Called directly and not as a coroutine, so its exceptions are caught and shown right here.
  try {
    context_.store.opening().open_local_session(false, std::nullopt, std::nullopt, 120, 36);
  } catch (...) {
    context_.ui.toast_presenter().show(TL("Failed to open local terminal: ", "打开本地终端失败：") +
                                       AppStore::describe(std::current_exception()));
  }
}

void TerminalPaneView::connect_host_into_pane(const HostItem& host) {
  context_.store.tab_strip().select_pane(inputs_.tab_id, inputs_.pane_id);
  // An RDP host with no stored credential reference asks for the password first. The prompt target
  // carries the tab and pane ids, so the session can still open in this pane.
  if (host.protocol == HostProtocol::Rdp && (!host.keychain_ref || host.keychain_ref->empty())) {
    context_.ui.rdp_password_prompt_target.set(
        RdpPasswordPromptTarget{RdpPasswordPromptTarget::OpenInExistingPane{host, inputs_.tab_id, inputs_.pane_id}});
    return;
  }
  OpenSessionRequest request;
  request.host_id = host.id;
  // Both ids are given along with the refusal of a new tab, so the session is aimed at this pane
  // even if another is selected before the coroutine runs.
  request.in_new_tab = false;
  request.target_tab_id = inputs_.tab_id;
  request.target_pane_id = inputs_.pane_id;
  auto run = [](ShellContext* ctx, OpenSessionRequest r) -> awaitable<void> {
    try {
      co_await ctx->store.opening().open_session(std::move(r));
    } catch (...) {
      ctx->ui.toast_presenter().show(TL("Connect failed: ", "连接失败：") +
                                     AppStore::describe(std::current_exception()));
    }
  };
  context_.store.guard().spawn(run(&context_, std::move(request)), "open host into pane");
}

}  // namespace quarrin::app
