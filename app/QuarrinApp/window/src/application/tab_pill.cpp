/*
 * Measures and draws one tab of the strip as a rounded pill and turns clicks on it into requests
 * to the bar. The look comes from a PillModel handed to set_model(), and one list of pieces serves
 * both the width sum and the painting, so the two agree. The pill changes no tab itself:
 * selecting, duplicating, closing and the menu go to the bar with the tab's id. An accessibility
 * factory presents the pills and their row to screen readers as a tab list.
 */
#include "quarrin/app/window/application/tab_pill.hpp"

#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleHints>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/application/tab_strip_bar.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

using namespace tab_strip_model;

namespace {

constexpr int kPillHeight = 26;
// Caps the title's piece, not the whole pill; a longer title is elided when painted.
constexpr int kTitleMaxWidth = 180;

// An unsaved target has no environment: its dot is the muted grey of "none".
QColor env_colour(std::optional<HostEnv> env) {
  if (!env) return brand::with_alpha(brand::kMutedText, 0.6);
  switch (*env) {
    case HostEnv::Local: return brand::kLocalSlate;
    case HostEnv::Dev: return brand::kSeaGlassTeal;
    case HostEnv::Stg: return brand::kWarnAmber;
    case HostEnv::Prod: return brand::kProdCrimson;
  }
  return brand::kSeaGlassTeal;
}

QColor state_colour(std::optional<SessionState> s) {
  // A missing session is coloured like a disconnected one, and a state not named here is amber.
  switch (s.value_or(SessionState::Disconnected)) {
    case SessionState::Connected: return QColor(0x22, 0xC5, 0x5E);
    case SessionState::Disconnected: return brand::kMutedText;
    default: return brand::kWarnAmber;
  }
}

// What a screen reader meets: each pill is a tab of the strip's tab list, selected while active,
// pressed to select it (a pill scrolled out of sight comes into view).
class PillAccessible final : public QAccessibleWidget {
 public:
  explicit PillAccessible(TabPill* pill) : QAccessibleWidget(pill, QAccessible::PageTab) {}
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.selectable = true;
    s.selected = pill()->model().is_active;
    return s;
  }
  QStringList actionNames() const override { return {pressAction(), showMenuAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction())
      pill()->select();
    else if (name == showMenuAction())
      pill()->show_menu();
  }

 private:
  // The constructor accepts nothing but a TabPill, so the cast holds.
  TabPill* pill() const { return static_cast<TabPill*>(widget()); }
};

// Qt calls this for objects that need an accessible interface; null leaves the object to other
// factories. The row is known by its object name alone, so the name given in TabStripBar has to
// stay equal to the one tested here.
QAccessibleInterface* pill_accessible(const QString&, QObject* object) {
  if (auto* pill = dynamic_cast<TabPill*>(object)) return new PillAccessible(pill);
  auto* w = qobject_cast<QWidget*>(object);
  if (w && w->objectName() == QLatin1String("tabRow")) return new QAccessibleWidget(w, QAccessible::PageTabList);
  return nullptr;
}

}  // namespace

// The list of factories belongs to the whole application, so one installation serves however many
// bars are built.
void install_tab_accessibility() {
  static std::once_flag once;
  std::call_once(once, [] { QAccessible::installFactory(pill_accessible); });
}

// The bar is the parent only at first: TabStripBar::apply() moves the pill into the scrolled row,
// so bar_ is kept apart from the Qt parent.
TabPill::TabPill(TabStripBar* bar, Uuid tab_id) : QWidget(bar), bar_(bar), tab_id_(tab_id) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  setFixedHeight(kPillHeight);
  setFocusPolicy(Qt::NoFocus);
}

void TabPill::set_model(PillModel model) {
  // The bar sets a model on every pill at each refresh; an unchanged one ends here, without layout
  // or repaint.
  if (model == model_) return;
  const bool was_active = model_.is_active;
  model_ = std::move(model);
  // The event says which state changed, not its new value. A reader then asks
  // PillAccessible::state(), which reads model_, so the new model has to be in place before this.
  if (was_active != model_.is_active && QAccessible::isActive()) {
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
  // Plain text only: a title a server set must not become markup.
  setAccessibleName(q(model_.title));
  setAccessibleDescription(q(model_.tooltip));
  // The wrapper makes Qt treat the tooltip as rich text, which wraps long lines, and the escaping
  // keeps the model's characters literal. Without the wrapper the escaped characters could show up
  // as entities.
  setToolTip(QStringLiteral("<qt>%1</qt>").arg(q(model_.tooltip).toHtmlEscaped()));
  updateGeometry();
  // The width is fixed, so a new hint alone would not resize the pill.
  setFixedWidth(sizeHint().width());
  update();
}

namespace {

// The pieces of a pill from left to right, with their widths; drawn and measured alike.
struct PillPiece {
  enum class Kind { State, Mark, Title, PeerBadge, ExternalBadge, PaneCount, Ai, ExternalWindow, Pin, Shortcut };
  Kind kind;
  QString text;
  int width;
};

// At 11.5 pixels, not rounded up to 12: a twelfth wider title would cost a pill of the strip.
QFont title_font(const PillModel& m) {
  QFont f = font_px(11.5, m.is_active ? QFont::DemiBold : QFont::Medium);
  // QFont takes pixel sizes as whole numbers but point sizes as fractions: 11.5 pixels at 96 to
  // the inch are 8.625 points.
  f.setPointSizeF(11.5 * 72.0 / 96.0);
  return f;
}

// The width a title takes when drawn whole: measured on the pill itself (the device it is painted
// on) and rounded up, so that a title that fits is never cut by a fraction of a pixel.
int title_width(const QString& title, const QFont& f, QPaintDevice* device) {
  const QFontMetricsF m(f, device);
  // The last glyph may reach past its advance, so the larger of the two counts: an advance of 80.2
  // and a right edge of 80.9 give 81 + 1 = 82.
  return static_cast<int>(std::ceil(std::max(m.horizontalAdvance(title), m.boundingRect(title).right()))) + 1;
}

// A compact pill leaves its launch badge and key hint to its tooltip, which holds both.
std::vector<PillPiece> pieces_of(const PillModel& m, QPaintDevice* device, bool compact) {
  using K = PillPiece::Kind;
  std::vector<PillPiece> out;
  // The order of the pushes is the order on screen. A dot takes 7 and a spinner or alert icon 11,
  // so a change of state can change the pill's width.
  out.push_back({K::State, {}, m.state == PillState::None || m.state == PillState::Dot ? 7 : 11});
  if (m.kind != PillKindMark::None) out.push_back({K::Mark, {}, m.kind == PillKindMark::EnvDot ? 5 : 12});
  // A title measuring 240 gets 180 and is elided by paintEvent(); one measuring 90 gets 90 and is
  // drawn whole.
  out.push_back({K::Title, q(m.title), std::min(title_width(q(m.title), title_font(m), device), kTitleMaxWidth)});
  // The same font paintEvent() sets for the badges; with another the text would not match its
  // capsule. The 10 added to a badge leaves 5 on either side of the text.
  const QFontMetrics small(font_px(9, QFont::Bold, true));
  if (m.peer_badge != PillPeerBadge::None) {
    const QString t = m.peer_badge == PillPeerBadge::Protocol ? QStringLiteral("BR") : QStringLiteral("P2P");
    out.push_back({K::PeerBadge, t, small.horizontalAdvance(t) + 10});
  }
  if (m.external_badge && !compact)
    out.push_back({K::ExternalBadge, q(*m.external_badge), small.horizontalAdvance(q(*m.external_badge)) + 10});
  if (m.pane_count) {
    const QString t = QString::number(*m.pane_count);
    out.push_back({K::PaneCount, t, small.horizontalAdvance(t) + 8});
  }
  if (m.ai != PillAiMark::None) out.push_back({K::Ai, QStringLiteral("\u2726"), 10});
  if (m.external_window) out.push_back({K::ExternalWindow, {}, 12});
  if (m.is_pinned) out.push_back({K::Pin, {}, 12});
  if (m.shortcut_number && !compact) {
    const QString t = QStringLiteral("Alt+%1").arg(*m.shortcut_number);
    out.push_back({K::Shortcut, t, QFontMetrics(font_px(9, QFont::Medium, true)).horizontalAdvance(t)});
  }
  return out;
}

constexpr int kCloseSize = 14;

// The pill's padding before its first piece, the space between pieces and the close button's
// padding after it; a compact pill draws them tighter, as a compact bar does.
struct Insets {
  int leading;
  int spacing;
  int after_close;
};
Insets insets_for(bool compact) { return compact ? Insets{8, 4, 6} : Insets{10, 6, 10}; }

}  // namespace

QSize TabPill::sizeHint() const { return {width_for(compact_), kPillHeight}; }

// Works out either form without switching to it, so the bar can compare both before it chooses. An
// unmarked, unpinned pill with a 7 wide state, a 90 wide title and a close button takes 10 + 7 + 6
// + 90 + 6 + 14 + 10 = 143, or 8 + 7 + 4 + 90 + 6 + 14 + 6 = 135 when compact.
int TabPill::width_for(bool compact) const {
  const Insets in = insets_for(compact);
  int w = in.leading;
  // Font metrics want a non-const paint device; nothing is drawn on it here.
  const auto pieces = pieces_of(model_, const_cast<TabPill*>(this), compact);
  for (std::size_t i = 0; i < pieces.size(); ++i) w += pieces[i].width + (i ? in.spacing : 0);
  w += model_.is_pinned ? 10 : 6;
  if (model_.show_close) w += kCloseSize + in.after_close;
  return w;
}

void TabPill::set_compact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  updateGeometry();
  setFixedWidth(sizeHint().width());
  update();
}

// Counted back from the right edge, mirroring the end of width_for(): at 143 wide and not compact,
// x is 143 - 10 - 14 = 119. Without a close button the rectangle is empty and contains no point,
// so the mouse handlers need no test of their own.
QRect TabPill::close_rect() const {
  if (!model_.show_close) return {};
  return {width() - insets_for(compact_).after_close - kCloseSize, (height() - kCloseSize) / 2, kCloseSize, kCloseSize};
}

void TabPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards puts the outline of width 1 on pixel centres, so antialiasing does not
  // smear it over two rows.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor fill = Qt::transparent;
  if (model_.is_active)
    fill = brand::kDeepNavy;
  else if (hovered_)
    fill = brand::with_alpha(brand::kDeepNavy, 0.45);
  QColor border = Qt::transparent;
  if (model_.is_active)
    border = brand::with_alpha(brand::kSeaGlassTeal, 0.6);
  else if (model_.is_pinned)
    border = brand::with_alpha(brand::kSubtleBorder, 0.55);
  p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(box, 7, 7);

  using K = PillPiece::Kind;
  const Insets in = insets_for(compact_);
  int x = in.leading;
  const int cy = height() / 2;
  const QColor cursor = brand::kLuminousCursor;
  // Walks the list that width_for() summed, with the same spacing. A kind added to pieces_of()
  // needs a case here, or it leaves an empty gap.
  for (const auto& piece : pieces_of(model_, this, compact_)) {
    const QRect r(x, 0, piece.width, height());
    switch (piece.kind) {
      case K::State:
        p.setPen(Qt::NoPen);
        if (model_.state == PillState::None) {
          p.setBrush(brand::with_alpha(QColor(0x8E, 0x8E, 0x93), 0.6));
          p.drawEllipse(QRectF(x, cy - 3, 6, 6));
        } else if (model_.state == PillState::Dot) {
          p.setBrush(state_colour(model_.session_state));
          p.drawEllipse(QRectF(x, cy - 3.5, 7, 7));
        } else if (model_.state == PillState::Spinner) {
          p.setPen(QPen(brand::kWarnAmber, 1.6, Qt::SolidLine, Qt::RoundCap));
          p.setBrush(Qt::NoBrush);
          // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock: the arc
          // starts at the top and covers three quarters of the circle.
          p.drawArc(QRectF(x + 2, cy - 3.5, 7, 7), 90 * 16, 270 * 16);
        } else {
          brand::icon("alert-filled", brand::kProdCrimson).paint(&p, QRect(x, cy - 5, 11, 11));
        }
        break;
      case K::Mark: {
        const QColor c = model_.is_active ? cursor : brand::kSeaGlassTeal;
        if (model_.kind == PillKindMark::EnvDot) {
          p.setPen(Qt::NoPen);
          p.setBrush(env_colour(model_.env));
          p.drawEllipse(QRectF(x, cy - 2.5, 5, 5));
        } else {
          brand::icon(model_.kind == PillKindMark::Rdp ? "desktop" : "peer-filled", c)
              .paint(&p, QRect(x, cy - 6, 12, 12));
        }
        break;
      }
      case K::Title: {
        p.setFont(title_font(model_));
        p.setPen(model_.is_active ? brand::kFrostText : brand::kMutedText);
        // Cut only a title longer than the pill's room: one that fits is drawn whole.
        const bool fits = title_width(piece.text, p.font(), this) <= piece.width;
        p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   fits ? piece.text : p.fontMetrics().elidedText(piece.text, Qt::ElideRight, piece.width));
        break;
      }
      case K::PeerBadge:
      case K::ExternalBadge: {
        // Only the external badge can turn amber; a peer badge keeps its colours whatever
        // amber_badge says.
        const QColor c =
            piece.kind == K::ExternalBadge && model_.amber_badge ? brand::kWarnAmber : brand::kSeaGlassTeal;
        const QColor text = piece.kind == K::ExternalBadge && model_.amber_badge ? brand::kWarnAmber : cursor;
        const QRectF capsule(x, cy - 7, piece.width, 14);
        p.setPen(QPen(brand::with_alpha(c, 0.45), 0.65));
        p.setBrush(brand::with_alpha(c, 0.16));
        p.drawRoundedRect(capsule, 7, 7);
        p.setFont(font_px(9, QFont::Bold, true));
        p.setPen(text);
        p.drawText(capsule, Qt::AlignCenter, piece.text);
        break;
      }
      case K::PaneCount: {
        const QRectF capsule(x, cy - 7, piece.width, 14);
        p.setPen(Qt::NoPen);
        p.setBrush(brand::with_alpha(brand::kDeepNavyDark, 0.85));
        p.drawRoundedRect(capsule, 7, 7);
        p.setFont(font_px(9, QFont::Bold, true));
        p.setPen(brand::kMutedText);
        p.drawText(capsule, Qt::AlignCenter, piece.text);
        break;
      }
      case K::Ai:
        p.setFont(font_px(10, QFont::Bold));
        p.setPen(model_.ai == PillAiMark::Paused ? brand::kWarnAmber : cursor);
        p.drawText(r, Qt::AlignCenter, piece.text);
        break;
      case K::ExternalWindow: brand::icon("open-external", cursor).paint(&p, QRect(x, cy - 7, 12, 14)); break;
      case K::Pin:
        brand::icon("pin-filled", brand::with_alpha(cursor, 0.9)).paint(&p, QRect(x + 1, cy - 5, 10, 10));
        break;
      case K::Shortcut:
        p.setFont(font_px(9, QFont::Medium, true));
        p.setPen(brand::with_alpha(brand::kMutedText, model_.is_active ? 0.78 : 0.48));
        p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, piece.text);
        break;
    }
    x += piece.width + in.spacing;
  }
  // The cross shows only on a hovered or active pill, but width_for() counts its room regardless,
  // so the pill keeps its size as the pointer passes over.
  if (model_.show_close && (hovered_ || model_.is_active)) {
    // The 14 pixel square less 4 on each side leaves a cross of 6, while the whole square takes
    // the click.
    const QRectF c = QRectF(close_rect()).adjusted(4, 4, -4, -4);
    p.setPen(QPen(brand::kMutedText, 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c.topLeft(), c.bottomRight());
    p.drawLine(c.topRight(), c.bottomLeft());
  }
}

void TabPill::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QWidget::enterEvent(e);
}

void TabPill::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QWidget::leaveEvent(e);
}

void TabPill::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  if (close_rect().contains(e->position().toPoint())) {
    // The close waits for the release, so sliding off the cross before letting go cancels it.
    pressed_close_ = true;
    return;
  }
  // A click selects at once, without waiting to see whether a second follows.
  handle_tap(1);
}

void TabPill::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && pressed_close_) {
    // Cleared wherever the button is let go, so a cancelled close does not linger into the next
    // click.
    pressed_close_ = false;
    if (close_rect().contains(e->position().toPoint())) bar_->close(tab_id_);
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

// Qt sends this in place of the second press, so the first press has already selected the tab
// through handle_tap(1). On the cross the second press is swallowed: the first click has already
// asked for the close.
void TabPill::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || close_rect().contains(e->position().toPoint())) return;
  handle_tap(2);
}

// One tap selects, and a second within the interval duplicates. With an interval of 0.4 s, taps at
// 0 and 0.3 s duplicate the tab, while a double click reported 0.5 s after the last tap just
// selects again.
void TabPill::handle_tap(int click_count) {
  const auto now = std::chrono::steady_clock::now();
  // The system's setting in seconds, but not below a quarter: 500 ms gives 0.5 and 200 ms gives
  // 0.25.
  const double interval = std::max(QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0, 0.25);
  const bool within = last_tap_at_ && std::chrono::duration<double>(now - *last_tap_at_).count() <= interval;
  if (click_count == 2 && within) {
    // Forgotten, so another duplicate needs a new first tap.
    last_tap_at_.reset();
    bar_->duplicate(tab_id_);
  } else if (click_count >= 3) {
    last_tap_at_.reset();
  } else {
    last_tap_at_ = now;
    bar_->select(tab_id_);
  }
}

void TabPill::contextMenuEvent(QContextMenuEvent* e) { bar_->show_menu(tab_id_, e->globalPos()); }

void TabPill::select() { bar_->select(tab_id_); }

// A screen reader's request has no pointer position, so the menu opens below the pill, a third of
// the way along it.
void TabPill::show_menu() { bar_->show_menu(tab_id_, mapToGlobal(QPoint(width() / 3, height()))); }

}  // namespace quarrin::app
