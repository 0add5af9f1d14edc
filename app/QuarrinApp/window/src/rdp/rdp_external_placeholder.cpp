/*
 * Fills a pane with a card standing in for a session that is shown in a window of its own:
 * heading, status box, three action buttons and, on request, a close button. The constructor
 * builds everything once from the values it is given, so a new state, address or route needs a new
 * view. Texts, tones and paddings come from the rdp_external functions; here they are only laid
 * out. Clicks go out through the callbacks in actions_, and a mouse press on the card or its
 * buttons also reports the pane as selected. resizeEvent keeps the margins and the close button in
 * place.
 */
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/rdp_external_chrome.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/rdp/rdp_external_window.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {

QLabel* placeholder_text(const std::string& s, int px, QFont::Weight weight, const QColor& colour, QWidget* parent,
                         bool mono = false) {
  return styled_plain_label(s, px, weight, colour, parent, mono);
}

// Slate leaves the switch for the grey at the end, which also answers for a value outside the
// enum. With no default label, a compiler that checks switches can point out a tone added later.
QColor tone_colour(rdp_external::StateTone tone) {
  switch (tone) {
    case rdp_external::StateTone::Amber: return brand::kWarnAmber;
    case rdp_external::StateTone::Teal: return brand::kSeaGlassTeal;
    case rdp_external::StateTone::Crimson: return brand::kProdCrimson;
    case rdp_external::StateTone::Slate: break;
  }
  return QColor(0x64, 0x74, 0x8B);
}

// Picks only the colours in action(); size, font and focus behaviour are the same for the three.
enum class Tone { Accent, Neutral, Destructive };

// Builds one button of the card; the caller connects it and puts it in a layout. QPushButton reads
// an ampersand in its text as a mnemonic mark and an accessible name does not, so the title is
// converted separately for each.
QPushButton* action(const std::string& title, const std::string& label, const std::string& hint, Tone tone,
                    QWidget* parent) {
  auto* b = new QPushButton(menu_text(title), parent);
  b->setAccessibleName(q(title));
  b->setAccessibleDescription(q(label + ". " + hint));
  b->setToolTip(q(hint));
  b->setCursor(Qt::PointingHandCursor);
  b->setFixedHeight(34);
  // Neither a click nor Tab moves the keyboard focus to the button.
  b->setFocusPolicy(Qt::NoFocus);
  // fg is set before the switch because Neutral copies it for its hover text; only Destructive
  // replaces it.
  QString fg = brand::css(brand::kFrostText), hover_fg, hover_bg, pressed_bg, border, hover_border;
  switch (tone) {
    case Tone::Accent:
      hover_fg = brand::css(brand::kLuminousCursor);
      hover_bg = brand::css(brand::kSeaGlassTeal, 0.2);
      pressed_bg = brand::css(brand::kSeaGlassTeal, 0.3);
      border = brand::css(brand::kSeaGlassTeal, 0.42);
      hover_border = brand::css(brand::kLuminousCursor, 0.75);
      break;
    case Tone::Neutral:
      hover_fg = fg;
      hover_bg = brand::css(brand::kDeepNavyElevated);
      pressed_bg = brand::css(brand::kDeepNavyElevated, 0.85);
      border = brand::css(brand::kSubtleBorder, 0.85);
      hover_border = brand::css(brand::kMutedText, 0.55);
      break;
    case Tone::Destructive:
      fg = brand::css(brand::kFrostText, 0.92);
      hover_fg = QStringLiteral("#FCA5A5");
      hover_bg = brand::css(brand::kProdCrimson, 0.18);
      pressed_bg = brand::css(brand::kProdCrimson, 0.28);
      border = brand::css(brand::kSubtleBorder, 0.85);
      hover_border = brand::css(brand::kProdCrimson, 0.72);
      break;
  }
  // The arguments fill %1 to %7 in order, so pressed_bg comes last as %7. The pressed rule stands
  // after the hover rule because both match while the button is held down and the later one wins;
  // it reuses the hover text and border colours.
  b->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:6px;"
                                  "padding:0 14px;font-size:12px;font-weight:500}"
                                  "QPushButton:hover{color:%4;background:%5;border-color:%6}"
                                  "QPushButton:pressed{color:%4;background:%7;border-color:%6}")
                       .arg(fg, brand::css(brand::kDeepNavy), border, hover_fg, hover_bg, hover_border, pressed_bg));
  return b;
}

}  // namespace

RdpExternalPlaceholderView::RdpExternalPlaceholderView(const std::string& host_name,
                                                       const std::optional<std::string>& address,
                                                       const std::optional<std::string>& route, SessionState state,
                                                       std::optional<HostEnv> env, bool show_close, Actions actions,
                                                       QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), clearance_(rdp_external::placeholder_clearance(show_close)) {
  setObjectName(QStringLiteral("rdpExternalPlaceholder"));
  brand::fill_background(this, brand::kDeepNavyDark);
  const auto t = rdp_external::placeholder_texts(host_name, address, route, state);
  setAccessibleName(q(t.heading));

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  // The holder follows the width of the pane, so long headings wrap instead of scrolling sideways;
  // a pane too short for the card scrolls vertically.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto* holder = new QWidget(scroll);
  brand::fill_background(holder, brand::kDeepNavyDark);
  auto* centre = new QVBoxLayout(holder);
  centre->setContentsMargins(0, 0, 0, 0);
  // This stretch and its twin below the column share the spare height equally, which centres the
  // card; when there is none both shrink to nothing.
  centre->addStretch(1);
  column_ = new QWidget(holder);
  // The limit includes the side margins that resizeEvent sets inside the column: with a padding of
  // 20 on each side, 380 remain for the content.
  column_->setMaximumWidth(420);
  outer_ = new QVBoxLayout(column_);
  outer_->setSpacing(16);
  centre->addWidget(column_, 0, Qt::AlignHCenter);
  centre->addStretch(1);
  // The holder already has its layout when it is handed over, the order QScrollArea asks for. The
  // scroll area owns it from here.
  scroll->setWidget(holder);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(scroll);

  auto* header = new QHBoxLayout;
  header->setSpacing(14);
  auto* mark = new QLabel(column_);
  mark->setFixedSize(44, 44);
  mark->setPixmap(brand::icon("window-detach", brand::with_alpha(brand::kSeaGlassTeal, 0.88)).pixmap(36, 36));
  header->addWidget(mark);
  auto* heads = new QVBoxLayout;
  heads->setSpacing(4);
  auto* heading = placeholder_text(t.heading, 14, QFont::DemiBold, brand::kFrostText, column_);
  heading->setWordWrap(true);
  heads->addWidget(heading);
  auto* sub = placeholder_text(t.subheading, 13, QFont::Normal, brand::kMutedText, column_);
  sub->setWordWrap(true);
  heads->addWidget(sub);
  header->addLayout(heads, 1);
  outer_->addLayout(header);

  auto* status = new QWidget(column_);
  status->setObjectName(QStringLiteral("rdpPlaceholderStatus"));
  status->setAttribute(Qt::WA_StyledBackground);
  // The selector names this one object, so the labels inside do not inherit the box's background
  // and border.
  status->setStyleSheet(QStringLiteral("#rdpPlaceholderStatus{background:%1;border:1px solid %2;border-radius:6px}")
                            .arg(brand::css(brand::kDeepNavy, 0.75), brand::css(brand::kSubtleBorder, 0.65)));
  // Collects the accessible name of the whole box while the rows are built: state and host, then
  // address and route where present. It is set only after the second row has added its parts.
  std::string summary = t.state_label + " · " + t.host;
  auto* srows = new QVBoxLayout(status);
  srows->setContentsMargins(10, 7, 10, 7);
  srows->setSpacing(4);
  auto* row1 = new QHBoxLayout;
  row1->setSpacing(6);
  row1->addWidget(new SessionStateDot(state, 6.5, status));
  auto* state_label = placeholder_text(t.state_label, 11, QFont::DemiBold, tone_colour(t.state_tone), status);
  state_label->setObjectName(QStringLiteral("rdpPlaceholderState"));
  row1->addWidget(state_label);
  row1->addWidget(placeholder_text("·", 11, QFont::DemiBold, brand::kSubtleBorder, status));
  auto* host = placeholder_text(t.host, 11, QFont::DemiBold, brand::kFrostText, status);
  // The host takes the spare width, which pushes the environment badge to the right edge.
  row1->addWidget(host, 1);
  if (env) {
    row1->addSpacing(4);
    row1->addWidget(new EnvBadge(*env, false, status));
  }
  srows->addLayout(row1);
  // The second row exists only with an address or a route, and its separating dot only with both.
  if (t.address || t.route) {
    auto* row2 = new QHBoxLayout;
    row2->setSpacing(6);
    if (t.address) {
      row2->addWidget(placeholder_text(*t.address, 11, QFont::Normal, brand::kMutedText, status, true));
      summary += " · " + *t.address;
    }
    if (t.address && t.route) row2->addWidget(placeholder_text("·", 11, QFont::Normal, brand::kSubtleBorder, status));
    if (t.route) {
      auto* icon = new QLabel(status);
      icon->setPixmap(brand::icon("network", brand::kSeaGlassTeal).pixmap(10, 10));
      row2->addWidget(icon);
      row2->addWidget(
          placeholder_text(*t.route, 10, QFont::Medium, brand::with_alpha(brand::kSeaGlassTeal, 0.9), status, true));
      summary += " · " + *t.route;
    }
    row2->addStretch(1);
    srows->addLayout(row2);
  }
  status->setAccessibleName(q(summary));
  outer_->addWidget(status);

  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(8);
  auto* activate = action(t.activate_title, t.activate_label, t.activate_hint, Tone::Accent, column_);
  // The callback is looked up at the click, and a button whose callback is empty does nothing.
  connect(activate, &QPushButton::clicked, this, [this] {
    if (actions_.activate) actions_.activate();
  });
  auto* embed = action(t.embed_title, t.embed_label, t.embed_hint, Tone::Neutral, column_);
  connect(embed, &QPushButton::clicked, this, [this] {
    if (actions_.embed_back) actions_.embed_back();
  });
  auto* disconnect = action(t.disconnect_title, t.disconnect_label, t.disconnect_hint, Tone::Destructive, column_);
  connect(disconnect, &QPushButton::clicked, this, [this] {
    if (actions_.disconnect) actions_.disconnect();
  });
  for (QPushButton* b : {activate, embed, disconnect}) {
    buttons->addWidget(b);
    // A click on a control selects the pane too.
    b->installEventFilter(this);
  }
  outer_->addLayout(buttons);

  if (show_close) {
    // A child of the view itself and not of the scrolled column, so it keeps its corner while the
    // card scrolls.
    auto* close = new QPushButton(QStringLiteral("✕"), this);
    close->setObjectName(QStringLiteral("rdpPlaceholderClose"));
    close->setFixedSize(24, 24);
    close->setToolTip(q(t.close_help));
    close->setAccessibleName(q(t.close_label));
    close->setFocusPolicy(Qt::NoFocus);
    close->setStyleSheet(QStringLiteral("QPushButton{color:%1;background:%2;border:1px solid %3;border-radius:5px;"
                                        "font-size:10px;font-weight:700}")
                             .arg(brand::css(brand::kMutedText), brand::css(brand::kDeepNavy, 0.85),
                                  brand::css(brand::kSubtleBorder, 0.7)));
    connect(close, &QPushButton::clicked, this, [this] {
      if (actions_.close_pane) actions_.close_pane();
    });
    close->installEventFilter(this);
    close_ = close;
  }
  // Sets the margins and the close button's place before the first real resize event; null stands
  // for "no event".
  resizeEvent(nullptr);
}

// Must bear a null event, which the constructor passes; the base class is then left out.
void RdpExternalPlaceholderView::resizeEvent(QResizeEvent* e) {
  if (e) QWidget::resizeEvent(e);
  const int side = rdp_external::placeholder_side_padding(width());
  outer_->setContentsMargins(side, int(rdp_external::placeholder_top_padding(clearance_)), side, 24);
  if (close_) {
    // The button is 24 wide and stays 10 from the top and right edges: in a view 500 wide its x is
    // 466.
    close_->move(width() - 24 - 10, 10);
    // The scroll area fills the whole view and would otherwise be able to cover the button.
    close_->raise();
  }
}

// Gets the presses that the children leave unhandled; the buttons keep theirs, and eventFilter
// sees to those.
void RdpExternalPlaceholderView::mousePressEvent(QMouseEvent* e) {
  if (actions_.select_pane) actions_.select_pane();
  QWidget::mousePressEvent(e);
}

// Watches the action buttons and the close button. The pane is selected on the press, so before
// the clicked signal that follows the release, and the event is passed on so that the button still
// works.
bool RdpExternalPlaceholderView::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseButtonPress && actions_.select_pane) actions_.select_pane();
  return QWidget::eventFilter(watched, e);
}

}  // namespace quarrin::app
