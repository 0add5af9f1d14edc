/*
 * Draws the full tab strip: a pill per tab, the toolbar beside them, and the sheets for renaming a
 * tab and for saving a session as a host. Store, interface and language changes reach
 * TabStripBar::apply through refresher_, which builds a PillModel per tab and hands it to a
 * TabPill that measures and paints itself. Clicks go the other way, from a pill to the bar and on
 * to TabActions, mostly as a tab id that is looked up again in the store. The sheets follow two
 * pending values in TabActions through a refresher of their own, and closing a sheet clears its
 * pending value.
 */
#include "quarrin/app/window/view_support.hpp"
#include "quarrin/app/window/tab_strip.hpp"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleHints>
#include <QToolButton>
#include <QVBoxLayout>

#include "quarrin/app/shell/key_table.hpp"
#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/session_ops.hpp"
#include "quarrin/app/shell/workspace_rules.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/promotion.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand.hpp"

namespace quarrin::app {

using namespace tab_strip_model;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

constexpr int kBarHeight = 38;
constexpr int kPillHeight = 26;
// Caps the room a title may take in a pill; paintEvent cuts a longer title with an ellipsis.
constexpr int kTitleMaxWidth = 180;

QFont font_px(double px, int weight = QFont::Normal, bool mono = false) {
  QFont f = mono ? QFont(QStringLiteral("DejaVu Sans Mono")) : QApplication::font();
  // Qt takes whole pixels here, so the size is rounded half up: 11.5 becomes 12. Text has to be
  // measured and painted with the same arguments, or it will not fit the width reserved for it.
  f.setPixelSize(static_cast<int>(px + 0.5));
  f.setWeight(static_cast<QFont::Weight>(weight));
  return f;
}

QColor env_colour(std::optional<HostEnv> env) {
  // A host without an environment is coloured like Dev.
  switch (env.value_or(HostEnv::Dev)) {
    case HostEnv::Local: return brand::kLocalSlate;
    case HostEnv::Dev: return brand::kSeaGlassTeal;
    case HostEnv::Stg: return brand::kWarnAmber;
    case HostEnv::Prod: return brand::kProdCrimson;
  }
  // Reached only by a value outside the named cases, which then looks like Dev too.
  return brand::kSeaGlassTeal;
}

QColor state_colour(std::optional<SessionState> s) {
  // A missing session state counts as disconnected and is muted. States other than connected and
  // disconnected share the amber of the default case.
  switch (s.value_or(SessionState::Disconnected)) {
    case SessionState::Connected: return QColor(0x22, 0xC5, 0x5E);
    case SessionState::Disconnected: return brand::kMutedText;
    default: return brand::kWarnAmber;
  }
}

QString icon_button_style(bool highlighted) {
  return QStringLiteral("QToolButton { background: %1; border: none; border-radius: 6px; }")
      .arg(highlighted ? brand::css(brand::kSeaGlassTeal, 0.18) : brand::css(brand::kDeepNavy, 0.75));
}

QString toggle_button_style(bool active) {
  return QStringLiteral(
             "QToolButton { color: %1; background: %2; border: 0.75px solid %3; border-radius: 6px;"
             " padding: 4px 8px; font-size: 11px; font-weight: 600; }")
      .arg(brand::css(active ? brand::kDeepNavyDark : brand::kFrostText),
           active ? brand::css(brand::kLuminousCursor) : brand::css(brand::kDeepNavy, 0.85),
           active ? brand::css(brand::kLuminousCursor) : brand::css(brand::kSubtleBorder));
}

// Makes the bare button, owned by its parent. Icon, colours and help text come from
// set_icon_button, which apply() calls again on each refresh so that they follow the state and the
// language.
QToolButton* icon_button(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setFixedSize(26, 24);
  b->setIconSize(QSize(13, 13));
  b->setAutoRaise(true);
  return b;
}

void set_icon_button(QToolButton* b, std::string_view symbol, bool highlighted, const std::string& help) {
  b->setIcon(brand::icon(symbol, highlighted ? brand::kLuminousCursor : brand::kMutedText));
  b->setStyleSheet(icon_button_style(highlighted));
  b->setToolTip(q(help));
  // The name is the help without its key hint: what a person reads out.
  const auto cut = help.find(" (");
  // Cuts at the first opening bracket that follows a space: "Split Right (X)" is read as "Split
  // Right". Without one, find returns npos and substr keeps the whole text.
  b->setAccessibleName(q(help.substr(0, cut)));
}

// Unlike icon_button this fixes the height alone, because the width depends on the translated
// label beside the icon.
QToolButton* toggle_button(QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setIconSize(QSize(11, 11));
  b->setFixedHeight(24);
  return b;
}

void set_toggle_button(QToolButton* b, std::string_view symbol, const std::string& label, bool active,
                       const std::string& help) {
  b->setIcon(brand::icon(symbol, active ? brand::kDeepNavyDark : brand::kFrostText));
  // Qt reads an ampersand in button text as a shortcut mark, so the visible text goes through
  // menu_text, while the accessible name below takes the label as it stands.
  b->setText(menu_text(label));
  b->setStyleSheet(toggle_button_style(active));
  b->setToolTip(q(help));
  b->setAccessibleName(q(label));
}

// A small dialog of the strip's kind: title, then the caller's rows.
QDialog* make_dialog(QWidget* window, const QString& title, int width) {
  auto* d = new QDialog(window);
  // The dialog deletes itself once closed, so callers hold it through a QPointer and must not keep
  // a raw pointer past that moment.
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowModality(Qt::WindowModal);
  d->setWindowTitle(title);
  d->setAccessibleName(title);
  d->setFixedWidth(width);
  d->setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                                  "QLineEdit { color: %2; background: %3; border: 1px solid %4; border-radius: 5px;"
                                  " padding: 4px 6px; }"
                                  "QPushButton { color: %2; background: %3; border: 1px solid %4; border-radius: 6px;"
                                  " padding: 5px 14px; } QPushButton:default { background: %5; color: %1;"
                                  " border: none; }")
                       .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText),
                            brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder),
                            brand::css(brand::kSeaGlassTeal)));
  // Both sheet builders cast the dialog's layout back to QVBoxLayout without a check, so this has
  // to stay a QVBoxLayout.
  auto* column = new QVBoxLayout(d);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(14);
  return d;
}

std::optional<std::string> trimmed_or_none(const QString& text) {
  // "  web " becomes "web", and a field holding only spaces counts as no name at all.
  const QString t = text.trimmed();
  if (t.isEmpty()) return std::nullopt;
  return t.toStdString();
}

// Shows a sheet of the strip: counted as a local modal sheet while it is up, its slot emptied
// (and `gone` run) however it goes, its field focused once it is on screen.
void present(QDialog* d, QObject* owner, WorkspaceUIState& ui, QPointer<QDialog>& slot, QLineEdit* field,
             std::function<void()> gone) {
  // The handler keeps references to ui and to the slot, which is a member of the owner. Making the
  // owner the connection's context drops the connection when the owner dies, so those references
  // are not used after it.
  QObject::connect(d, &QDialog::finished, owner, [&ui, &slot, d, gone = std::move(gone)] {
    // Lowered before the slot is compared, so the raise below is balanced even for a dialog that
    // the slot no longer points to.
    ui.lower_local_modal_sheet_count();
    if (slot != d) return;
    // Emptied before gone runs, so that code reacting to gone already sees the sheet as closed.
    slot = nullptr;
    gone();
  });
  slot = d;
  ui.raise_local_modal_sheet_count();
  d->open();
  // Queued with the field as its context: the focus is set after the dialog has been opened, and
  // the call is dropped if the field is destroyed first. Selecting everything lets typing replace
  // the suggested text.
  QMetaObject::invokeMethod(
      field,
      [field] {
        field->setFocus();
        field->selectAll();
      },
      Qt::QueuedConnection);
}

}  // namespace

// ---- pill -------------------------------------------------------------------------------------------

TabPill::TabPill(TabStripBar* bar, Uuid tab_id) : QWidget(bar), bar_(bar), tab_id_(tab_id) {
  setAttribute(Qt::WA_Hover);
  setMouseTracking(true);
  setFixedHeight(kPillHeight);
  // A click on a pill must not take the keyboard focus away from the terminal.
  setFocusPolicy(Qt::NoFocus);
}

void TabPill::set_model(PillModel model) {
  // The bar passes a model on each refresh, whatever caused it; an equal one costs no new layout
  // or repaint.
  if (model == model_) return;
  model_ = std::move(model);
  // Plain text only: a title a server set must not become markup.
  setAccessibleName(q(model_.title));
  setAccessibleDescription(q(model_.tooltip));
  // The qt tag makes Qt treat the tooltip as rich text, and the escaping keeps its content
  // literal: a title with <b> in it shows those characters instead of turning bold.
  setToolTip(QStringLiteral("<qt>%1</qt>").arg(q(model_.tooltip).toHtmlEscaped()));
  updateGeometry();
  // sizeHint reads model_, so the width can be fixed only after the new model has been stored.
  setFixedWidth(sizeHint().width());
  update();
}

namespace {

// The pieces of a pill from left to right, with their widths; drawn and measured alike.
struct PillPiece {
  enum class Kind { State, Mark, Title, PeerBadge, ExternalBadge, PaneCount, Ai, ExternalWindow, Pin, Shortcut };
  Kind kind;
  // Empty for the pieces that are painted as a shape or an icon.
  QString text;
  int width;
};

// The order of the pushes is the order on screen. sizeHint adds up these widths and paintEvent
// steps by them, so a new kind of piece needs its width here and a case in paintEvent.
std::vector<PillPiece> pieces_of(const PillModel& m) {
  using K = PillPiece::Kind;
  std::vector<PillPiece> out;
  // The plain dots take 7 pixels and the spinner and warning sign 11, in line with the sizes
  // painted for them.
  out.push_back({K::State, {}, m.state == PillState::None || m.state == PillState::Dot ? 7 : 11});
  if (m.kind != PillKindMark::None) out.push_back({K::Mark, {}, m.kind == PillKindMark::EnvDot ? 5 : 12});
  const QFontMetrics title(font_px(11.5, m.is_active ? QFont::DemiBold : QFont::Medium));
  // A title 240 pixels wide is given 180 and shortened when painted, while one of 90 keeps its 90.
  // The weight follows is_active, because the heavier font of the active tab runs wider.
  out.push_back({K::Title, q(m.title), std::min(title.horizontalAdvance(q(m.title)), kTitleMaxWidth)});
  const QFontMetrics small(font_px(9, QFont::Bold, true));
  if (m.peer_badge != PillPeerBadge::None) {
    const QString t = m.peer_badge == PillPeerBadge::Protocol ? QStringLiteral("BR") : QStringLiteral("P2P");
    // The extra 10 pixels leave 5 on either side of the centred text, inside the rounded ends of
    // the capsule.
    out.push_back({K::PeerBadge, t, small.horizontalAdvance(t) + 10});
  }
  if (m.external_badge)
    out.push_back({K::ExternalBadge, q(*m.external_badge), small.horizontalAdvance(q(*m.external_badge)) + 10});
  if (m.pane_count) {
    const QString t = QString::number(*m.pane_count);
    out.push_back({K::PaneCount, t, small.horizontalAdvance(t) + 8});
  }
  if (m.ai != PillAiMark::None) out.push_back({K::Ai, QStringLiteral("\u2726"), 10});
  if (m.external_window) out.push_back({K::ExternalWindow, {}, 12});
  if (m.is_pinned) out.push_back({K::Pin, {}, 12});
  // The number is absent when the bar gives the tab no shortcut, and then no hint is shown.
  if (m.shortcut_number) {
    const QString t = QStringLiteral("Alt+%1").arg(*m.shortcut_number);
    out.push_back({K::Shortcut, t, QFontMetrics(font_px(9, QFont::Medium, true)).horizontalAdvance(t)});
  }
  return out;
}

constexpr int kSpacing = 6;
constexpr int kCloseSize = 14;

}  // namespace

QSize TabPill::sizeHint() const {
  // Left margin, pieces with a gap between them, right margin, then room for the cross. A 7 pixel
  // dot and an 80 pixel title on an unpinned tab with a cross give 10 + 7 + 6 + 80 + 6 + 24 = 133.
  int w = 10;
  const auto pieces = pieces_of(model_);
  for (std::size_t i = 0; i < pieces.size(); ++i) w += pieces[i].width + (i ? kSpacing : 0);
  w += model_.is_pinned ? 10 : 6;
  // Room for the cross is kept whenever the tab may be closed, even while the cross is not
  // painted, so a pill does not change width under the mouse.
  if (model_.show_close) w += kCloseSize + 10;
  return {w, kPillHeight};
}

QRect TabPill::close_rect() const {
  // The empty rectangle contains no point, so without a cross the mouse handlers need no check of
  // their own.
  if (!model_.show_close) return {};
  // A pill 133 wide and 26 high has its cross at x 109, y 6, 14 pixels square, which leaves the 10
  // pixels that sizeHint reserved on the right.
  return {width() - 10 - kCloseSize, (height() - kCloseSize) / 2, kCloseSize, kCloseSize};
}

void TabPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Half a pixel of inset puts the one pixel border on whole pixels; on the edge itself it would
  // be blurred and partly cut off.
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
  // A fully transparent border means no pen at all.
  p.setPen(border.alpha() ? QPen(border, 1) : Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(box, 7, 7);

  using K = PillPiece::Kind;
  // Starts at the left margin that sizeHint counts and moves on by the same widths and gaps, which
  // keeps painting and measuring in step.
  int x = 10;
  const int cy = height() / 2;
  const QColor cursor = brand::kLuminousCursor;
  for (const auto& piece : pieces_of(model_)) {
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
          // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. This one
          // starts at the top and covers 270 degrees, leaving the upper right quarter open.
          p.drawArc(QRectF(x + 2, cy - 3.5, 7, 7), 90 * 16, 270 * 16);
        } else {
          brand::icon("exclamationmark.triangle.fill", brand::kProdCrimson).paint(&p, QRect(x, cy - 5, 11, 11));
        }
        break;
      case K::Mark: {
        const QColor c = model_.is_active ? cursor : brand::kSeaGlassTeal;
        if (model_.kind == PillKindMark::EnvDot) {
          p.setPen(Qt::NoPen);
          p.setBrush(env_colour(model_.env));
          p.drawEllipse(QRectF(x, cy - 2.5, 5, 5));
        } else {
          brand::icon(model_.kind == PillKindMark::Rdp ? "desktopcomputer" : "bolt.horizontal.circle.fill", c)
              .paint(&p, QRect(x, cy - 6, 12, 12));
        }
        break;
      }
      case K::Title: {
        // The same font choice as in pieces_of; another weight here would cut titles that were
        // measured to fit.
        const QFont f = font_px(11.5, model_.is_active ? QFont::DemiBold : QFont::Medium);
        p.setFont(f);
        p.setPen(model_.is_active ? brand::kFrostText : brand::kMutedText);
        p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   QFontMetrics(f).elidedText(piece.text, Qt::ElideRight, piece.width));
        break;
      }
      case K::PeerBadge:
      case K::ExternalBadge: {
        // Amber applies to an external badge whose model asks for it; a peer badge stays in the
        // teal scheme even when amber_badge is set.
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
        // Both marks share one glyph, so the colour alone tells a paused state from the others.
        p.setPen(model_.ai == PillAiMark::Paused ? brand::kWarnAmber : cursor);
        p.drawText(r, Qt::AlignCenter, piece.text);
        break;
      case K::ExternalWindow: brand::icon("arrow.up.right.square", cursor).paint(&p, QRect(x, cy - 7, 12, 14)); break;
      case K::Pin:
        brand::icon("pin.fill", brand::with_alpha(cursor, 0.9)).paint(&p, QRect(x + 1, cy - 5, 10, 10));
        break;
      case K::Shortcut:
        p.setFont(font_px(9, QFont::Medium, true));
        p.setPen(brand::with_alpha(brand::kMutedText, model_.is_active ? 0.78 : 0.48));
        p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft, piece.text);
        break;
    }
    // Advances by the measured width, not by what the case painted, since several icons are drawn
    // smaller than their slot.
    x += piece.width + kSpacing;
  }
  // The cross appears on the active pill and on the one under the mouse, but its room and its
  // click area are there either way.
  if (model_.show_close && (hovered_ || model_.is_active)) {
    // The 14 pixel click area is larger than the mark: 4 pixels of inset on each side leave a
    // cross of 6.
    const QRectF c = QRectF(close_rect()).adjusted(4, 4, -4, -4);
    p.setPen(QPen(brand::kMutedText, 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(c.topLeft(), c.bottomRight());
    p.drawLine(c.topRight(), c.bottomLeft());
  }
}

void TabPill::enterEvent(QEnterEvent* e) {
  // paintEvent takes both the hover fill and the cross from this flag, so each change needs a
  // repaint.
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
    // The press only arms the cross. Closing waits for the release, so sliding off the cross
    // before letting go cancels it.
    pressed_close_ = true;
    return;
  }
  // A click selects at once, without waiting to see whether a second follows.
  handle_tap(1);
}

void TabPill::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && pressed_close_) {
    // Cleared before the bar is called, and no member is touched afterwards: closing a tab can end
    // in TabStripBar::apply deleting this very pill.
    pressed_close_ = false;
    if (close_rect().contains(e->position().toPoint())) bar_->close(tab_id_);
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

void TabPill::mouseDoubleClickEvent(QMouseEvent* e) {
  // Qt delivers a double-click event in place of the second press, so the first click has already
  // gone through mousePressEvent. A double click on the cross must not duplicate the tab.
  if (e->button() != Qt::LeftButton || close_rect().contains(e->position().toPoint())) return;
  handle_tap(2);
}

void TabPill::handle_tap(int click_count) {
  const auto now = std::chrono::steady_clock::now();
  // The system setting is in milliseconds and is never taken below a quarter second: 400 gives
  // 0.4, and 100 gives 0.25.
  const double interval = std::max(QGuiApplication::styleHints()->mouseDoubleClickInterval() / 1000.0, 0.25);
  // False when no tap is on record; otherwise the time since the last one must lie within the
  // interval.
  const bool within = last_tap_at_ && std::chrono::duration<double>(now - *last_tap_at_).count() <= interval;
  if (click_count == 2 && within) {
    // Forgetting the tap means the next duplicate needs a fresh first click, not one shared with
    // the pair just used.
    last_tap_at_.reset();
    bar_->duplicate(tab_id_);
  } else if (click_count >= 3) {
    last_tap_at_.reset();
  } else {
    // Also taken by a second click that came too late, which then counts as a new first click and
    // selects the tab again.
    last_tap_at_ = now;
    bar_->select(tab_id_);
  }
}

void TabPill::contextMenuEvent(QContextMenuEvent* e) { bar_->show_menu(tab_id_, e->globalPos()); }

// ---- port forwards ------------------------------------------------------------------------------------

PortForwardsToolbarButton::PortForwardsToolbarButton(ShellContext& context, QWidget* parent)
    : QAbstractButton(parent), context_(context), refresher_(this, [this] {
        // This refresh runs for a change in the tunnel count, the drawer or the language. All
        // three can alter the text or the look, and the fixed width has to be recomputed because
        // the badge and the label change it.
        const auto& l = context_.language;
        setToolTip(q(l.t("SSH Port Forwards", "SSH 端口转发") + key_hint(ShellCommand::PortForwards)));
        const auto n = count();
        setAccessibleName(q(l.t("Tunnels", "隧道") + (n > 0 ? " " + std::to_string(n) : std::string())));
        updateGeometry();
        setFixedWidth(sizeHint().width());
        update();
      }) {
  setObjectName(QStringLiteral("portForwardsButton"));
  setFixedHeight(24);
  setCursor(Qt::ArrowCursor);
  refresher_.watch(context_.store.port_forward_status_store.badge_store().active_count);
  refresher_.watch(context_.ui.is_port_forward_drawer_presented);
  refresher_.watch(context_.language.language);
  // Asks for the first refresh, since tooltip, accessible name and width are set nowhere else.
  refresher_.request();
}

std::int64_t PortForwardsToolbarButton::count() const {
  // A negative count is read as zero, which hides the badge.
  return std::max<std::int64_t>(*context_.store.port_forward_status_store.badge_store().active_count, 0);
}

bool PortForwardsToolbarButton::is_open() const { return *context_.ui.is_port_forward_drawer_presented; }

QSize PortForwardsToolbarButton::sizeHint() const {
  const QString label = q(context_.language.t("Tunnels", "隧道"));
  // Margin, icon, gap, label, margin. A 50 pixel label gives 81, and a badge whose digits are 6
  // wide adds 4 + 6 + 9 for a total of 100. paintEvent uses the same steps, so change the two
  // together.
  int w = 8 + 11 + 4 + QFontMetrics(font_px(11, QFont::DemiBold)).horizontalAdvance(label) + 8;
  if (count() > 0) w += 4 + QFontMetrics(font_px(9, QFont::Bold, true)).horizontalAdvance(QString::number(count())) + 9;
  return {w, 24};
}

void PortForwardsToolbarButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool open = is_open();
  const auto n = count();
  const QRectF box = QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375);
  // An open drawer decides the look first; a count above zero matters for the colours only while
  // the drawer is closed.
  p.setBrush(open ? brand::kLuminousCursor : brand::with_alpha(brand::kDeepNavy, 0.85));
  p.setPen(QPen(open    ? brand::kLuminousCursor
                : n > 0 ? brand::with_alpha(brand::kSeaGlassTeal, 0.65)
                        : brand::kSubtleBorder,
                0.75));
  p.drawRoundedRect(box, 6, 6);
  int x = 8;
  const int cy = height() / 2;
  const QColor icon_colour = open ? brand::kDeepNavyDark : n > 0 ? brand::kLuminousCursor : brand::kFrostText;
  brand::icon(open || n > 0 ? "arrow.left.arrow.right.circle.fill" : "arrow.left.arrow.right.circle", icon_colour)
      .paint(&p, QRect(x, cy - 6, 11, 11));
  // The 11 pixel icon plus the gap of 4 counted in sizeHint, so the label starts at 23.
  x += 15;
  const QString label = q(context_.language.t("Tunnels", "隧道"));
  p.setFont(font_px(11, QFont::DemiBold));
  p.setPen(open ? brand::kDeepNavyDark : brand::kFrostText);
  const int lw = QFontMetrics(p.font()).horizontalAdvance(label);
  p.drawText(QRect(x, 0, lw, height()), Qt::AlignVCenter, label);
  x += lw + 4;
  if (n > 0) {
    const QString digits = QString::number(n);
    p.setFont(font_px(9, QFont::Bold, true));
    // Uses the same font and the same 9 extra pixels as sizeHint. With a 50 pixel label and 6
    // pixel digits the badge runs from 77 to 92, which leaves the right margin of 8.
    const QRectF badge(x, cy - 7, QFontMetrics(p.font()).horizontalAdvance(digits) + 9, 14);
    p.setPen(Qt::NoPen);
    p.setBrush(open ? brand::kDeepNavyDark : brand::kLuminousCursor);
    p.drawRoundedRect(badge, 7, 7);
    p.setPen(open ? brand::kLuminousCursor : brand::kDeepNavyDark);
    p.drawText(badge, Qt::AlignCenter, digits);
  }
}

// ---- the bar -------------------------------------------------------------------------------------------

TabStripBar::TabStripBar(ShellContext& context, QWidget* parent)
    : QWidget(parent),
      context_(context),
      actions_(std::make_unique<TabActions>(context.store, context.ui, context.ops, context.language)),
      refresher_(this, [this] { apply(); }),
      sheet_refresher_(this, [this] { apply_sheets(); }) {
  setObjectName(QStringLiteral("tabStrip"));
  setFixedHeight(kBarHeight);
  brand::fill_background(this);
  auto* drag_behind = new WindowDragArea(this);
  drag_behind->lower();

  // TabActions reaches terminals, clipboard and focus through these callbacks. They capture the
  // pool's address, so the pool has to outlive actions_.
  TerminalSurfacePool* surfaces = &context_.surfaces;
  auto& host = actions_->host;
  host.terminal_size = [surfaces](std::uint32_t id) -> std::optional<std::pair<int, int>> {
    auto s = surfaces->existing_surface(id);
    // No surface or no view means the size is unknown; the caller gets nothing instead of an
    // invented size.
    if (!s || !s->terminal_view()) return std::nullopt;
    return std::pair(s->terminal_view()->columns(), s->terminal_view()->rows());
  };
  host.has_surface = [surfaces](std::uint32_t id) { return surfaces->existing_surface(id) != nullptr; };
  host.reset_synced_size = [surfaces](std::uint32_t id) {
    if (auto s = surfaces->existing_surface(id)) s->reset_synced_size();
  };
  host.remap_surface = [surfaces](std::uint32_t from, std::uint32_t to) { surfaces->remap_session_id(from, to); };
  host.clear_scrollback = [surfaces](std::uint32_t id) { surfaces->clear_scrollback(id); };
  host.reset_terminal = [surfaces](std::uint32_t id) { surfaces->reset_surface(id); };
  host.set_clipboard = [](const std::string& text) { QGuiApplication::clipboard()->setText(q(text)); };
  host.focus_is_text_input = [] {
    QWidget* w = QApplication::focusWidget();
    // inherits also matches subclasses, so a customised line edit counts as text input. With no
    // focused widget the answer is false.
    return w && (w->inherits("QLineEdit") || w->inherits("QTextEdit") || w->inherits("QPlainTextEdit"));
  };
  host.clear_focus = [] {
    if (QWidget* w = QApplication::focusWidget()) w->clearFocus();
  };

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 1);
  row->setSpacing(0);

  // Region 1: room for the window's own buttons and the sidebar button, while the sidebar is hidden.
  sidebar_cluster_ = new QWidget(this);
  auto* cluster = new QHBoxLayout(sidebar_cluster_);
  cluster->setContentsMargins(0, 0, 4, 0);
  cluster->setSpacing(0);
  traffic_spacer_ = new QWidget(sidebar_cluster_);
  // Keeps the spacer out of mouse handling, so a press there goes to what lies beneath it.
  traffic_spacer_->setAttribute(Qt::WA_TransparentForMouseEvents);
  show_sidebar_ = icon_button(sidebar_cluster_, "showSidebar");
  connect(show_sidebar_, &QToolButton::clicked, this,
          [this] { context_.ui.is_sidebar_visible.set(!*context_.ui.is_sidebar_visible); });
  cluster->addWidget(traffic_spacer_);
  cluster->addWidget(show_sidebar_);
  row->addWidget(sidebar_cluster_);

  // Region 2: the pills, scrolling when they are wider than the room.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("tabsArea"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // The bars are hidden but still hold the scroll position, which scroll_to_active sets through
  // the horizontal one.
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Lets the row grow to the full width of the viewport; the stretch at its end then keeps the
  // pills to the left. A row that needs more room than that scrolls.
  scroll_->setWidgetResizable(true);
  scroll_->setFixedHeight(kBarHeight - 1);
  brand::fill_background(scroll_->viewport());
  // Made without a parent because setWidget further down hands it to the scroll area, which then
  // owns it.
  row_ = new QWidget;
  brand::fill_background(row_);
  row_layout_ = new QHBoxLayout(row_);
  row_layout_->setContentsMargins(8, 0, 8, 0);
  row_layout_->setSpacing(4);
  new_tab_ = icon_button(row_, "newTab");
  new_tab_->setFixedSize(24, 24);
  connect(new_tab_, &QToolButton::clicked, this, [this] { context_.ui.set_quick_switcher_presented(true); });
  new_local_ = icon_button(row_, "newLocalTerminal");
  new_local_->setFixedSize(24, 24);
  connect(new_local_, &QToolButton::clicked, this, [this] {
    // An exception must not travel out of a slot into Qt's event loop, so a failed start is
    // reported as a toast.
    try {
      context_.ops.open_local_session(true, std::nullopt, std::nullopt, 120, 36);
    } catch (const std::exception& e) {
      context_.ui.toast_presenter().show(TL("Failed to open local terminal: ", "打开本地终端失败：") + e.what());
    }
  });
  // apply() inserts the pills from index 0, ahead of these items, so the two buttons stay behind
  // the last pill.
  row_layout_->addSpacing(2);
  row_layout_->addWidget(new_tab_);
  row_layout_->addWidget(new_local_);
  row_layout_->addStretch(1);
  scroll_->setWidget(row_);
  row->addWidget(scroll_, 1);

  // Region 3: a strip that moves the window.
  auto* drag = new WindowDragArea(this);
  // Has a fixed size beside the stretching pill area, so a place to grab the window remains even
  // when pills fill the strip.
  drag->setFixedSize(24, kBarHeight);
  row->addWidget(drag);

  // Region 4: the toolbar.
  auto* tools = new QWidget(this);
  auto* tl = new QHBoxLayout(tools);
  tl->setContentsMargins(0, 0, 10, 0);
  tl->setSpacing(6);
  save_assets_ = toggle_button(tools, "saveToAssets");
  // Styled once here: apply() refreshes this button's icon and texts but not its colours.
  save_assets_->setStyleSheet(QStringLiteral("QToolButton { color: %1; background: %2; border: 0.75px solid %3;"
                                             " border-radius: 6px; padding: 4px 8px; font-size: 11px;"
                                             " font-weight: 600; }")
                                  .arg(brand::css(brand::kLuminousCursor), brand::css(brand::kSeaGlassTeal, 0.16),
                                       brand::css(brand::kSeaGlassTeal, 0.55)));
  connect(save_assets_, &QToolButton::clicked, this, [this] {
    // Click handlers read the active tab at the moment of the click, because the strip outlives
    // any one tab. Here a missing tab, session id or session entry ends the click without effect;
    // otherwise a copy of the session becomes the pending value that brings up the sheet.
    const auto active = context_.store.active_tab();
    if (!active) return;
    auto id = active->active_session_id();
    if (!id) return;
    if (auto it = context_.store.sessions->find(*id); it != context_.store.sessions->end())
      actions_->session_pending_promotion.set(it->second);
  });
  split_right_ = icon_button(tools, "splitRight");
  connect(split_right_, &QToolButton::clicked, this, [this] {
    // Splitting to the right uses the horizontal axis and splitting down the vertical one.
    if (auto t = context_.store.active_tab()) actions_->split_active(*t, SplitAxis::Horizontal);
  });
  split_down_ = icon_button(tools, "splitDown");
  connect(split_down_, &QToolButton::clicked, this, [this] {
    if (auto t = context_.store.active_tab()) actions_->split_active(*t, SplitAxis::Vertical);
  });
  sftp_ = toggle_button(tools, "sftpToggle");
  connect(sftp_, &QToolButton::clicked, this, [this] {
    if (auto t = context_.store.active_tab()) actions_->toggle_sftp(t->id, false);
  });
  forwards_ = new PortForwardsToolbarButton(context_, tools);
  connect(forwards_, &QAbstractButton::clicked, this, [this] {
    context_.ui.set_port_forward_drawer_presented(!*context_.ui.is_port_forward_drawer_presented, std::nullopt);
  });
  // These four share a parent so that apply() can hide them together for a tab that holds nothing
  // but RDP.
  terminal_tools_ = new QWidget(tools);
  auto* term = new QHBoxLayout(terminal_tools_);
  term->setContentsMargins(0, 0, 0, 0);
  term->setSpacing(6);
  broadcast_ = toggle_button(terminal_tools_, "broadcastToggle");
  connect(broadcast_, &QToolButton::clicked, this,
          [this] { context_.ui.set_compose_bar_presented(!*context_.ui.is_compose_bar_presented); });
  quick_commands_ = icon_button(terminal_tools_, "quickCommandsToggle");
  connect(quick_commands_, &QToolButton::clicked, this,
          [this] { context_.ui.is_quick_commands_bar_visible.set(!*context_.ui.is_quick_commands_bar_visible); });
  highlights_ = icon_button(terminal_tools_, "highlightSets");
  connect(highlights_, &QToolButton::clicked, this,
          [this] { context_.ui.is_highlight_sets_manager_presented.set(true); });
  themes_ = icon_button(terminal_tools_, "themesToggle");
  connect(themes_, &QToolButton::clicked, this,
          [this] { context_.ui.set_theme_drawer_presented(!*context_.ui.is_theme_drawer_presented); });
  // The casts give the braced list a single element type, which the compiler cannot deduce from
  // mixed pointers.
  for (QWidget* w : {static_cast<QWidget*>(broadcast_), static_cast<QWidget*>(quick_commands_),
                     static_cast<QWidget*>(highlights_), static_cast<QWidget*>(themes_)})
    term->addWidget(w);
  for (QWidget* w :
       {static_cast<QWidget*>(save_assets_), static_cast<QWidget*>(split_right_), static_cast<QWidget*>(split_down_),
        static_cast<QWidget*>(sftp_), static_cast<QWidget*>(forwards_), terminal_tools_})
    tl->addWidget(w);
  row->addWidget(tools);

  refresher_.watch(context_.store.tabs);
  refresher_.watch(context_.store.active_tab_id);
  refresher_.watch(context_.store.sessions);
  refresher_.watch(context_.store.hosts);
  refresher_.watch_signal(context_.ui.changed);
  refresher_.watch(context_.language.language);
  // Pending sheets have their own refresher, so opening one does not rebuild the strip, and a
  // changed tab list does not touch an open sheet.
  sheet_refresher_.watch(actions_->tab_pending_rename);
  sheet_refresher_.watch(actions_->session_pending_promotion);
  apply();
}

TabStripBar::~TabStripBar() {
  // The sheets are children of the window, not of the strip, so they would otherwise stay on after
  // it. A sheet that has already deleted itself leaves its QPointer null.
  if (rename_sheet_) delete rename_sheet_.data();
  if (promote_sheet_) delete promote_sheet_.data();
}

TabPill* TabStripBar::pill(const Uuid& tab_id) const {
  // While apply() runs this still searches the previous pills, which is how an existing pill is
  // found again.
  for (TabPill* p : pills_)
    if (p->tab_id() == tab_id) return p;
  return nullptr;
}

TabStripBar::PaneContext TabStripBar::pane_context(const Uuid& tab_id) const {
  PaneContext c;
  const auto& tabs = *context_.store.tabs;
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == tab_id; });
  // Each step fills one more field and leaves the later ones empty on failure. An unknown tab
  // gives an empty context, so callers test c.tab before they use it.
  if (it == tabs.end()) return c;
  c.tab = *it;
  if (auto id = it->active_session_id()) {
    if (auto s = context_.store.sessions->find(*id); s != context_.store.sessions->end()) c.session = s->second;
  }
  // A local session has no host to resolve, so the host stays empty for it.
  if (c.session && !is_local(*c.session)) c.host = context_.store.resolved_host(c.session->host_id);
  return c;
}

void TabStripBar::select(const Uuid& tab_id) { actions_->select_tab(tab_id); }

void TabStripBar::duplicate(const Uuid& tab_id) {
  // Looked up by id at the time of the call: a tab that has since left the store is ignored.
  if (auto c = pane_context(tab_id); c.tab) actions_->duplicate_tab(*c.tab);
}

void TabStripBar::close(const Uuid& tab_id) {
  if (auto c = pane_context(tab_id); c.tab) actions_->close_entire_tab(*c.tab);
}

TabMenu TabStripBar::menu_for(const Uuid& tab_id) const {
  const auto c = pane_context(tab_id);
  if (!c.tab) return {};
  // RDP desktops are not drawn in windows of their own by this build: nothing is ever detached.
  return build_tab_context_menu(context_.store, context_.ui, context_.language, *c.tab, c.session, c.host, false);
}

void TabStripBar::show_menu(const Uuid& tab_id, const QPoint& global) {
  const auto c = pane_context(tab_id);
  if (!c.tab) return;
  // Shared because popup returns at once: the model has to live until a chosen entry has run, well
  // after this function has ended.
  auto menu_model = std::make_shared<TabMenu>(menu_for(tab_id));
  auto* menu = new QMenu(this);
  menu->setObjectName(QStringLiteral("tabContextMenu"));
  // Each right click builds a new menu, and this frees it when it closes.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // Held in a named std::function so that it can call itself for submenus. Capturing by reference
  // is fine because it is used only before this function returns.
  std::function<void(QMenu*, const std::vector<TabMenuEntry>&)> fill = [&](QMenu* into,
                                                                           const std::vector<TabMenuEntry>& entries) {
    for (const auto& entry : entries) {
      switch (entry.kind) {
        case TabMenuEntry::Kind::Separator: into->addSeparator(); break;
        case TabMenuEntry::Kind::Submenu: {
          QMenu* sub = into->addMenu(menu_text(entry.label));
          if (!entry.icon.empty()) sub->setIcon(brand::icon(entry.icon, brand::kFrostText));
          fill(sub, entry.children);
          break;
        }
        case TabMenuEntry::Kind::Item: {
          QAction* a = into->addAction(menu_text(entry.label));
          if (!entry.icon.empty()) a->setIcon(brand::icon(entry.icon, brand::kFrostText));
          a->setEnabled(entry.enabled);
          // Copies for the action's handler, since the context c is gone by the time an entry is
          // chosen.
          const TabMenuEntry chosen = entry;
          const TerminalTab tab = *c.tab;
          const auto session = c.session;
          const auto host = c.host;
          // Queued: the menu is gone before an entry's sheet or close runs.
          connect(a, &QAction::triggered, this, [this, menu_model, chosen, tab, session, host] {
            QMetaObject::invokeMethod(
                this,
                [this, menu_model, chosen, tab, session, host] {
                  actions_->perform(*menu_model, chosen, tab, session, host);
                },
                Qt::QueuedConnection);
          });
          break;
        }
      }
    }
  };
  fill(menu, menu_model->entries);
  // Opens without blocking, unlike exec, so whatever an entry needs must already be held by its
  // handler.
  menu->popup(global);
}

void TabStripBar::apply() {
  auto& store = context_.store;
  auto& ui = context_.ui;
  const auto& l = context_.language;
  const auto& tabs = *store.tabs;
  const auto active = store.active_tab();
  const auto& sessions = *store.sessions;

  // Region 1.
  const bool sidebar = *ui.is_sidebar_visible;
  sidebar_cluster_->setVisible(!sidebar);
  const bool full_screen = window() && window()->isFullScreen();
  // Outside full screen the window's own buttons need 76 pixels; in full screen a margin of 10 is
  // enough.
  traffic_spacer_->setFixedWidth(full_screen ? 10 : 76);
  set_icon_button(show_sidebar_, "sidebar.left", false,
                  l.t("Show Sidebar", "显示侧边栏") + key_hint(ShellCommand::ToggleSidebar));

  // Region 2: one pill per tab, in the store's order.
  std::vector<TabPill*> next;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    const TerminalTab& tab = tabs[i];
    // Pills are matched by tab id, not by position, so a moved or renamed tab keeps its widget
    // along with its hover state and last tap time.
    TabPill* p = pill(tab.id);
    if (!p) p = new TabPill(this, tab.id);
    next.push_back(p);
    const auto c = pane_context(tab.id);
    // A lone tab gets no shortcut number, as there is nothing to switch to.
    const auto number = tabs.size() >= 2 ? TabStrip::shortcut_number_for_tab_index(i, tabs.size()) : std::nullopt;
    const bool is_active = active && active->id == tab.id;
    p->set_model(tab_strip_model::pill(tab, number, is_active, c.session, c.host, false, store.classifier(), l));
  }
  for (TabPill* p : pills_)
    if (std::find(next.begin(), next.end(), p) == next.end()) delete p;
  // Replaced only after the pills whose tab has gone were deleted, because finding them needs both
  // the old list and the new one.
  pills_ = next;
  for (std::size_t i = 0; i < pills_.size(); ++i) {
    // A new pill was created as a child of the bar and moves into the scrolling row here; Qt hides
    // a widget when its parent changes, hence the show below. For a pill already in the row this
    // changes nothing, and insertWidget just moves it to index i, which restores the store's
    // order.
    pills_[i]->setParent(row_);
    row_layout_->insertWidget(static_cast<int>(i), pills_[i]);
    pills_[i]->show();
  }
  set_icon_button(new_tab_, "plus", false,
                  l.t("New Tab / Quick Switcher", "新建标签页 / 快速切换") + key_hint(ShellCommand::QuickSwitcher));
  set_icon_button(new_local_, "terminal", false,
                  l.t("New Local Terminal", "新建本地终端") + key_hint(ShellCommand::NewLocalTerminal));

  // Region 4: the tab tools act on the active tab.
  std::optional<SessionInfo> pane_session;
  // Stays empty when there is no active tab, the tab has no active session, or the session is not
  // in the store; the save button is then hidden.
  if (active) {
    if (auto id = active->active_session_id())
      if (auto it = sessions.find(*id); it != sessions.end()) pane_session = it->second;
  }
  // Visible only for a session that the promotion rules accept as a new saved host.
  save_assets_->setVisible(pane_session &&
                           store.promotion().can_promote_session_to_saved_host(pane_session->session_id));
  save_assets_->setIcon(brand::icon("square.and.arrow.down", brand::kLuminousCursor));
  save_assets_->setText(q(l.t("Save to Assets…", "保存到资产…")));
  save_assets_->setAccessibleName(save_assets_->text());
  save_assets_->setToolTip(q(l.t("Promote ephemeral session to saved Assets", "将临时会话保存到资产")));
  split_right_->setVisible(active.has_value());
  split_down_->setVisible(active.has_value());
  set_icon_button(split_right_, "rectangle.split.2x1", false,
                  l.t("Split Right", "向右分屏") + key_hint(ShellCommand::SplitRight));
  set_icon_button(split_down_, "rectangle.split.1x2", false,
                  l.t("Split Down", "向下分屏") + key_hint(ShellCommand::SplitDown));
  const bool remote = active && workspace_rules::tab_has_remote_ssh(sessions, active);
  sftp_->setVisible(remote);
  // Doubles as the guard for dereferencing active, since remote is true only when there is an
  // active tab. A hidden button keeps its old text.
  if (remote) {
    const bool peer = is_brisle_tab_session(sessions, store, *active);
    const std::string help =
        peer ? l.t("Toggle Brisle File Channel (CH-5 · zstd + BLAKE3)", "切换 Brisle 文件通道（CH-5 · zstd + BLAKE3）")
             : l.t("Toggle In-Window SFTP Panel", "切换窗口内 SFTP 面板");
    set_toggle_button(sftp_, "folder.fill", peer ? l.t("CH-5 Files", "CH-5 文件") : std::string("SFTP"),
                      active->sftp_panel.is_visible, help + key_hint(ShellCommand::ToggleSftpPanel));
  }
  terminal_tools_->setVisible(!workspace_rules::tab_is_rdp_only(sessions, active));
  set_toggle_button(broadcast_, "dot.radiowaves.left.and.right", l.t("Broadcast", "广播"), *ui.is_compose_bar_presented,
                    l.t("Toggle Multi-Tab Compose Bar", "切换多标签输入栏") + key_hint(ShellCommand::ToggleComposeBar));
  set_icon_button(quick_commands_, "bolt.horizontal.fill", *ui.is_quick_commands_bar_visible,
                  l.t("Toggle Quick Commands Bar", "切换快捷命令栏"));
  set_icon_button(highlights_, "highlighter", false, l.t("Highlight Sets Manager", "高亮规则集管理"));
  const bool themes = *ui.is_theme_drawer_presented;
  set_icon_button(themes_, themes ? "paintpalette.fill" : "paintpalette", themes,
                  l.t("Terminal Themes", "终端主题") + key_hint(ShellCommand::TerminalThemes));

  // Another tab became active: its pill comes into view (not on the first build).
  const std::optional<Uuid> active_id = *store.active_tab_id;
  if (active_id != last_active_ && active_id) {
    const bool first = !last_active_.has_value() && pills_.empty();
    if (!first)
      QMetaObject::invokeMethod(
          this, [this] { scroll_to_active(); }, Qt::QueuedConnection);
  }
  // Remembered so that a later refresh for the same tab, such as a new title, does not scroll the
  // strip away from where the user left it.
  last_active_ = active_id;
}

void TabStripBar::scroll_to_active() {
  // Called through the event queue rather than inside apply(), because a newly inserted pill has
  // no position until the layout has run. The tab or its pill may be gone by then, so both are
  // looked up again.
  const auto id = *context_.store.active_tab_id;
  if (!id) return;
  TabPill* p = pill(*id);
  if (!p) return;
  const int centre = p->x() + p->width() / 2;
  // Puts the pill in the middle: at x 600 and 100 wide in a 400 pixel viewport the value is 650 -
  // 200 = 450. The scroll bar limits it to its range, so the first pill's negative value ends at
  // 0.
  scroll_->horizontalScrollBar()->setValue(centre - scroll_->viewport()->width() / 2);
}

// ---- the sheets ------------------------------------------------------------------------------------------

void TabStripBar::apply_sheets() {
  // The pending value decides: once it is empty an open sheet is closed, and while it names the
  // tab already shown the sheet and its typed draft are left alone.
  const auto& rename = *actions_->tab_pending_rename;
  if (!rename && rename_sheet_) {
    rename_shown_.reset();
    rename_sheet_->close();
  } else if (rename && (!rename_sheet_ || rename_shown_ != rename->id)) {
    if (rename_sheet_) rename_sheet_->close();
    open_rename_sheet(*rename);
  }
  // The same rule for the promotion sheet, with the session id telling whether the open sheet
  // still fits.
  const auto& promote = *actions_->session_pending_promotion;
  if (!promote && promote_sheet_) {
    promote_shown_.reset();
    promote_sheet_->close();
  } else if (promote && (!promote_sheet_ || promote_shown_ != promote->session_id)) {
    if (promote_sheet_) promote_sheet_->close();
    open_promote_sheet(*promote);
  }
}

void TabStripBar::open_rename_sheet(const TerminalTab& tab) {
  const auto& l = context_.language;
  auto* d = make_dialog(window(), q(l.t("Rename Tab", "重命名标签页")), 340);
  d->setObjectName(QStringLiteral("renameTabSheet"));
  auto* column = static_cast<QVBoxLayout*>(d->layout());
  auto* head = new QLabel(d->windowTitle(), d);
  head->setTextFormat(Qt::PlainText);
  head->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  column->addWidget(head);
  auto* field = new QLineEdit(q(tab.title), d);
  field->setObjectName(QStringLiteral("renameField"));
  field->setAccessibleName(q(l.t("Tab Title", "标签页标题")));
  // Shown while the field is empty, so the user sees the tab's default title.
  field->setPlaceholderText(q(context_.store.tab_strip().default_title(tab)));
  column->addWidget(field);
  auto* buttons = new QHBoxLayout;
  // Without a custom title there is nothing to reset, so the button is left out.
  if (tab.has_custom_title) {
    auto* reset = new QPushButton(q(l.t("Reset Default", "恢复默认")), d);
    // Dialog buttons are auto-default in Qt and could otherwise take the Return key from Save.
    reset->setAutoDefault(false);
    // The tab is captured by value, because the parameter refers to the pending value, which may
    // change while the sheet is up. The handler does not close the dialog: apply_sheets does that
    // once the pending value is empty.
    connect(reset, &QPushButton::clicked, this, [this, tab] { actions_->rename_reset(tab); });
    buttons->addWidget(reset);
  }
  buttons->addStretch(1);
  auto* cancel = new QPushButton(q(l.t("Cancel", "取消")), d);
  cancel->setAutoDefault(false);
  // Rejecting emits finished, so Cancel ends in the same cleanup as the other ways of closing.
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  auto* save = new QPushButton(q(l.t("Save", "保存")), d);
  save->setDefault(true);
  // Return in the field presses the default button: one save, with the draft as typed.
  connect(save, &QPushButton::clicked, this,
          [this, tab, field] { actions_->rename_save(tab, field->text().toStdString()); });
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  column->addLayout(buttons);
  // Recorded before the sheet opens, so that an apply_sheets run from then on recognises it and
  // leaves it up.
  rename_shown_ = tab.id;
  present(d, this, context_.ui, rename_sheet_, field, [this] {
    rename_shown_.reset();
    // After Cancel the request is still pending and is cleared here. When it was emptied first,
    // and that is what closed the sheet, the check avoids setting it again.
    if (*actions_->tab_pending_rename) actions_->tab_pending_rename.set(std::nullopt);
  });
}

void TabStripBar::open_promote_sheet(const SessionInfo& session) {
  const auto& l = context_.language;
  auto* d = make_dialog(window(), q(l.t("Save Ephemeral Session to Assets", "将临时会话保存到资产")), 400);
  d->setObjectName(QStringLiteral("promoteSheet"));
  auto* column = static_cast<QVBoxLayout*>(d->layout());
  auto* head = new QLabel(d->windowTitle(), d);
  head->setTextFormat(Qt::PlainText);
  head->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
  column->addWidget(head);
  auto* detail = new QLabel(q(l.t("Save this temporary external session into your Quarrin host inventory for quick "
                                  "reconnects and iCloud sync.",
                                  "将此临时外部会话保存到 Quarrin 主机清单，便于快速重连和同步。")),
                            d);
  detail->setWordWrap(true);
  detail->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(brand::css(brand::kMutedText)));
  column->addWidget(detail);
  auto* name_label = new QLabel(q(l.t("Display Name", "显示名称")), d);
  column->addWidget(name_label);
  // The session's host name is both the starting text and the placeholder, so clearing the field
  // still shows it.
  auto* field = new QLineEdit(q(session.host_name), d);
  field->setAccessibleName(name_label->text());
  field->setPlaceholderText(q(session.host_name));
  column->addWidget(field);
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton(q(l.t("Cancel", "取消")), d);
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
  // This label contains an ampersand, which Qt would take for a shortcut mark in button text, so
  // it goes through menu_text.
  auto* edit = new QPushButton(menu_text(l.t("Save & Edit…", "保存并编辑…")), d);
  edit->setAutoDefault(false);
  auto* save = new QPushButton(q(l.t("Save to Assets", "保存到资产")), d);
  save->setDefault(true);
  // Both save buttons pass the trimmed name, or no name if the field is blank, and differ only in
  // the last argument: true here to go on to editing, false for the plain save.
  connect(edit, &QPushButton::clicked, this,
          [this, session, field] { actions_->promote_session_to_host(session, trimmed_or_none(field->text()), true); });
  connect(save, &QPushButton::clicked, this, [this, session, field] {
    actions_->promote_session_to_host(session, trimmed_or_none(field->text()), false);
  });
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(edit);
  buttons->addWidget(save);
  column->addLayout(buttons);
  // As in the rename sheet, the id is stored before opening, and the callback below clears it
  // together with a request still pending after Cancel.
  promote_shown_ = session.session_id;
  present(d, this, context_.ui, promote_sheet_, field, [this] {
    promote_shown_.reset();
    if (*actions_->session_pending_promotion) actions_->session_pending_promotion.set(std::nullopt);
  });
}

}  // namespace quarrin::app
