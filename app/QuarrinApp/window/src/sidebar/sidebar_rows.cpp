/*
 * Paints the sidebar's rows and answers where their parts lie, with a separate look for each row
 * kind. For host rows, layout_for feeds host_layout, and the resulting rectangles serve painting,
 * the play button's hit area and the tool tips, so what is drawn and what reacts stay aligned. Row
 * heights come from sizeHint as fixed numbers, and the paddings used while painting are chosen to
 * fit them. Content is read from the model at the time of each call; the only thing kept between
 * calls is the icon cache, plus the spinner phase that the connecting mark uses.
 */
#include "quarrin/app/window/sidebar/sidebar_rows.hpp"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetrics>
#include <QHash>
#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <vector>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/sidebar/model.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

using sidebar::RowKind;
using sidebar::SidebarModel;
using sidebar::StatusMark;
using sidebar::TitleBadge;

namespace {

// Tinted icons are made once per symbol, colour and size.
QPixmap symbol(std::string_view name, const QColor& colour, int size) {
  // A key looks like "folder|#ff102030|13". HexArgb includes alpha, so a translucent tint does not
  // share an entry with the opaque one. Entries stay until the program ends, so callers should
  // keep to a small set of colours and sizes.
  static QHash<QString, QPixmap> cache;
  const QString key = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())) + QLatin1Char('|') +
                      colour.name(QColor::HexArgb) + QLatin1Char('|') + QString::number(size);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.insert(key, brand::icon(name, colour).pixmap(size, size));
  return *it;
}

// Centres the icon in the given rectangle and rounds to whole pixels, which keeps the pixmap from
// being smeared across pixel edges.
void draw_symbol(QPainter* p, std::string_view name, const QColor& colour, int size, const QRectF& in) {
  const QPixmap pm = symbol(name, colour, size);
  const QSizeF s(size, size);
  p->drawPixmap(QRectF(QPointF(in.center().x() - s.width() / 2, in.center().y() - s.height() / 2), s).toRect(), pm);
}

QColor env_colour(HostEnv env) {
  switch (env) {
    case HostEnv::Local: return brand::kLocalSlate;
    case HostEnv::Dev: return brand::kSeaGlassTeal;
    case HostEnv::Stg: return brand::kWarnAmber;
    case HostEnv::Prod: return brand::kProdCrimson;
  }
  return brand::kSeaGlassTeal;
}

QString env_label(HostEnv env) { return QString::fromLatin1(wire_name(env).data()).toUpper(); }

// The compact environment badge: the environment's word in its colour (production on crimson with
// a shield).
int env_badge_width(HostEnv env) {
  const int text = QFontMetrics(font_px(8, QFont::Bold)).horizontalAdvance(env_label(env));
  // The 10 is 5 px of padding on each side; production adds 8 px of shield and a 2 px gap. A word
  // 20 px wide gives 30, or 40 for production. draw_env_badge uses the same numbers, so change
  // both together.
  return text + 10 + (env == HostEnv::Prod ? 10 : 0);
}

// Uses just the right edge and vertical centre of the rectangle. QRect::right() is the last pixel
// inside, hence the + 1: with left 0, width 50 and a 30 px badge, the badge starts at 20 and ends
// flush with the rectangle.
void draw_env_badge(QPainter* p, HostEnv env, const QRect& right_aligned_in) {
  const int w = env_badge_width(env);
  const QRectF r(right_aligned_in.right() - w + 1, right_aligned_in.center().y() - 6.5, w, 13);
  const QColor c = env_colour(env);
  const bool prod = env == HostEnv::Prod;
  p->setPen(prod ? Qt::NoPen : QPen(brand::with_alpha(c, 0.45), 0.75));
  p->setBrush(prod ? c : brand::with_alpha(c, 0.18));
  p->drawRoundedRect(r, 4, 4);
  QRectF text = r.adjusted(5, 0, -5, 0);
  if (prod) {
    draw_symbol(p, "shield-filled", Qt::white, 8, QRectF(text.left(), r.top(), 8, r.height()));
    // Moves the text past the shield, by the same 10 px that env_badge_width added.
    text.setLeft(text.left() + 10);
  }
  p->setFont(font_px(8, QFont::Bold));
  p->setPen(prod ? QColor(Qt::white) : c);
  p->drawText(text, Qt::AlignCenter, env_label(env));
}

void draw_play_button(QPainter* p, const QRect& r) {
  p->setPen(Qt::NoPen);
  p->setBrush(brand::kLuminousCursor);
  p->drawEllipse(r);
  // A play triangle, nudged right to look centred.
  const QPointF c = QRectF(r).center() + QPointF(0.8, 0);
  QPainterPath tri;
  // The corners average to x = -2/3, so the 0.8 nudge puts the triangle's centre of mass almost
  // exactly on the circle's centre.
  tri.moveTo(c + QPointF(-3, -4));
  tri.lineTo(c + QPointF(4, 0));
  tri.lineTo(c + QPointF(-3, 4));
  tri.closeSubpath();
  p->setBrush(brand::kDeepNavyDark);
  p->drawPath(tri);
}

constexpr int kPlaySize = 17;  // 9 pt symbol padded 4 on every side

// Right-aligned and vertically centred. Host rows and the local card share it, for painting as
// well as hit testing.
QRect play_rect_in(const QRect& content) {
  return QRect(content.right() - kPlaySize + 1, content.center().y() - kPlaySize / 2, kPlaySize, kPlaySize);
}

// ---- host row layout -------------------------------------------------------------------------------

struct BadgePiece {
  TitleBadge kind;
  QRect rect;
};

// Rectangles of one host row, in the same coordinates as the row passed in. The icon rectangle
// stays empty when the host has no protocol icon. Trailing and play overlap on purpose, because a
// row shows either the environment badge or the play button.
struct HostLayout {
  QRect row;      // the rounded hover background
  QRect content;  // inside the padding
  QRect status;
  QRect icon;
  QRect name;
  std::vector<BadgePiece> badges;
  QRect subtitle;
  QRect trailing;
  QRect play;
};

// Must agree with what draw_badge paints. The text badges are measured in the font they are drawn
// in, plus 3 px a side for LEG and 4 px a side for RDP.
int badge_width(TitleBadge b) {
  switch (b) {
    case TitleBadge::Route: return 16;
    case TitleBadge::BrisleProtocol: return 16;
    case TitleBadge::Tunnel: return 11;
    case TitleBadge::Mcp: return 10;
    case TitleBadge::Legacy:
      return QFontMetrics(font_px(8, QFont::Bold, true)).horizontalAdvance(QStringLiteral("LEG")) + 6;
    case TitleBadge::Rdp: return QFontMetrics(font_px(8, QFont::Bold)).horizontalAdvance(QStringLiteral("RDP")) + 8;
  }
  return 0;
}

// Works from the left for status, icon and name, and from the right for the trailing area; the
// name gets what remains between them. With an icon the text starts 10 + 7 + 13 + 7 = 37 px after
// the content's left edge, without one at 17 px.
HostLayout host_layout(const QRect& row, int indent, const QString& name, const std::vector<TitleBadge>& badges,
                       bool has_icon, HostEnv env) {
  HostLayout l;
  l.row = row;
  l.content = row.adjusted(sidebar::host_row_leading_padding(indent), 5, -8, -5);
  int x = l.content.left();
  l.status = QRect(x, l.content.center().y() - 5, 10, 10);
  x += 10 + 7;
  if (has_icon) {
    l.icon = QRect(x, l.content.center().y() - 7, 13, 14);
    x += 13 + 7;
  }
  // Reserves the wider of badge and play button, so the text does not move or get cut differently
  // when hovering swaps one for the other.
  const int trailing_width = std::max(env_badge_width(env), kPlaySize);
  l.trailing = QRect(l.content.right() - trailing_width + 1, l.content.top(), trailing_width, l.content.height());
  l.play = play_rect_in(l.content);
  const int column_right = l.trailing.left() - 4;
  const int title_h = 16;
  // Title, gap and subtitle make a block of 16 + 1 + 13 = 30 px, so it starts 15 px above the
  // centre.
  const int top = l.content.center().y() - (title_h + 1 + 13) / 2;
  int badges_w = 0;
  // Badges are paid for before the name: a route and an MCP badge take 5 + 16 + 5 + 10 = 36 px,
  // and a long name is shortened to make room for them.
  for (TitleBadge b : badges) badges_w += 5 + badge_width(b);
  const int available = std::max(0, column_right - x - badges_w);
  // A pixel more than the text: elision measures a little wider than the advance.
  const int name_w = std::min(QFontMetrics(font_px(12, QFont::Medium)).horizontalAdvance(name) + 1, available);
  l.name = QRect(x, top, name_w, title_h);
  // Badges follow the end of the name instead of lining up at the right edge, so a short name has
  // them close by.
  int bx = x + name_w;
  for (TitleBadge b : badges) {
    bx += 5;
    const int w = badge_width(b);
    l.badges.push_back({b, QRect(bx, top + 2, w, title_h - 4)});
    bx += w;
  }
  // The subtitle shares its line with no badges and can use the whole column. The clamp at 0
  // avoids a negative width in a very narrow sidebar.
  l.subtitle = QRect(x, top + title_h + 1, std::max(0, column_right - x), 13);
  return l;
}

// Call this for host rows only, since the row and its host are dereferenced directly. The name is
// measured from shown_text here while paint draws the DisplayRole text, so the two must stay the
// same string for the width to fit.
HostLayout layout_for(const QRect& row, const QModelIndex& index, const SidebarModel& model) {
  const sidebar::SidebarRow* r = model.row(index);
  const HostItem& h = *r->host;
  std::vector<TitleBadge> badges = sidebar::title_badges(h, model.tunnel_active(h));
  return host_layout(row, r->depth, QString::fromStdString(sidebar::shown_text(h.name)), badges,
                     sidebar::protocol_icon(h) != sidebar::ProtocolIcon::None, h.env);
}

// The phase is in degrees. drawArc counts sixteenths of a degree, anticlockwise when positive, so
// a phase of 90 starts at -1440 and a growing phase turns the arc clockwise. The 270 degree span
// leaves a quarter open, which makes the turning visible.
void draw_status(QPainter* p, StatusMark mark, const QRect& r, int phase) {
  const QRectF c = QRectF(r);
  switch (mark) {
    case StatusMark::Connecting: {
      QPen pen(brand::kWarnAmber, 1.4);
      pen.setCapStyle(Qt::RoundCap);
      p->setPen(pen);
      p->setBrush(Qt::NoBrush);
      // The 1.5 px inset keeps the 1.4 px stroke inside the 10 px mark.
      p->drawArc(c.adjusted(1.5, 1.5, -1.5, -1.5), -phase * 16, 270 * 16);
      break;
    }
    case StatusMark::Connected:
      p->setPen(Qt::NoPen);
      // A faint halo fills the whole mark and the solid dot goes on top, so the order of the two
      // ellipses matters.
      p->setBrush(brand::with_alpha(brand::kLuminousCursor, 0.24));
      p->drawEllipse(c);
      p->setBrush(brand::kLuminousCursor);
      p->drawEllipse(QRectF(c.center().x() - 3.25, c.center().y() - 3.25, 6.5, 6.5));
      break;
    case StatusMark::Error:
    case StatusMark::Idle:
      p->setPen(Qt::NoPen);
      p->setBrush(mark == StatusMark::Error ? brand::kProdCrimson : brand::kSubtleBorder);
      p->drawEllipse(QRectF(c.center().x() - 3.5, c.center().y() - 3.5, 7, 7));
      break;
  }
}

// Each case that draws a shape or text sets its own pen and brush, because the painter still
// carries whatever the previous badge or the status mark left behind.
void draw_badge(QPainter* p, const BadgePiece& b) {
  const QRectF r(b.rect);
  switch (b.kind) {
    case TitleBadge::Route:
    case TitleBadge::BrisleProtocol: {
      p->setPen(QPen(brand::with_alpha(brand::kSeaGlassTeal, 0.45), 0.6));
      p->setBrush(brand::with_alpha(brand::kSeaGlassTeal, 0.2));
      p->drawRoundedRect(r, r.height() / 2, r.height() / 2);
      draw_symbol(p, b.kind == TitleBadge::Route ? "route" : "peer-filled", brand::kLuminousCursor, 9, r);
      break;
    }
    case TitleBadge::Tunnel: draw_symbol(p, "forwards-filled", brand::kLuminousCursor, 10, r); break;
    case TitleBadge::Mcp: draw_symbol(p, "sparkles", brand::kLuminousCursor, 9, r); break;
    case TitleBadge::Legacy:
      p->setPen(Qt::NoPen);
      // The fill needs no outline, but the text needs a pen, so the pen is switched off for the
      // shape and set again before drawText.
      p->setBrush(brand::with_alpha(brand::kWarnAmber, 0.15));
      p->drawRoundedRect(r, 3, 3);
      p->setFont(font_px(8, QFont::Bold, true));
      p->setPen(brand::kWarnAmber);
      p->drawText(r, Qt::AlignCenter, QStringLiteral("LEG"));
      break;
    case TitleBadge::Rdp:
      p->setPen(QPen(brand::with_alpha(brand::kSeaGlassTeal, 0.45), 0.6));
      p->setBrush(brand::with_alpha(brand::kSeaGlassTeal, 0.2));
      p->drawRoundedRect(r, r.height() / 2, r.height() / 2);
      p->setFont(font_px(8, QFont::Bold));
      p->setPen(brand::kLuminousCursor);
      p->drawText(r, Qt::AlignCenter, QStringLiteral("RDP"));
      break;
  }
}

// The 1 px taken off top and bottom leaves a 2 px gap between neighbouring rows. Painting, hit
// testing and tool tips have to start from this same rectangle.
QRect row_rect(const QStyleOptionViewItem& option) {
  return option.rect.adjusted(SidebarRowDelegate::kListInset, 1, -SidebarRowDelegate::kListInset, -1);
}

}  // namespace

SidebarRowDelegate::SidebarRowDelegate(SidebarModel& model, LanguageStore& language, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), language_(language) {}

// Heights depend on the row kind alone, so no text is measured. They match the paddings in paint:
// a host row has 42 - 2 - 10 = 30 px inside, exactly the title block, and the local card has 38 -
// 2 - 12 = 24 px, exactly its icon tile. Changing a height means checking those sums.
QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const int w = option.rect.width();
  switch (static_cast<RowKind>(index.data(SidebarModel::KindRole).toInt())) {
    case RowKind::Caption: return {w, 21};
    case RowKind::LocalCard: return {w, 38};
    case RowKind::Folder: return {w, 28};
    case RowKind::Host: return {w, 42};
    case RowKind::EmptyFilter: return {w, 92};
    case RowKind::EmptyAssets: return {w, 190};
  }
  return {w, 20};
}

// Returns the rectangle in the coordinates of option_rect, whether or not the button is currently
// painted. Row kinds without a play button give an empty rectangle, which contains no point. The
// local card's 8 and 6 px padding must equal the one in paint.
QRect SidebarRowDelegate::play_button_rect(const QRect& option_rect, const QModelIndex& index) const {
  QStyleOptionViewItem o;
  o.rect = option_rect;
  const QRect r = row_rect(o);
  switch (static_cast<RowKind>(index.data(SidebarModel::KindRole).toInt())) {
    case RowKind::Host: return layout_for(r, index, model_).play;
    case RowKind::LocalCard: return play_rect_in(r.adjusted(8, 6, -8, -6));
    default: return {};
  }
}

// The early return for an unknown row comes before save(), so save() and restore() stay paired.
// The cases below leave the loop with break, not return, for the same reason.
void SidebarRowDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const sidebar::SidebarRow* row = model_.row(index);
  if (!row) return;
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const bool hovered = option.state & QStyle::State_MouseOver;
  const QRect r = row_rect(option);
  const bool lit = index.data(SidebarModel::DropTargetRole).toBool();
  // Fills the full option height instead of the inset row, so fills of adjacent rows touch without
  // the 2 px gap. It is painted first to lie behind the row's content.
  if (lit && row->in_root_block) {
    // The ungrouped-hosts block lights as one piece.
    p->fillRect(option.rect.adjusted(kListInset, 0, -kListInset, 0), brand::with_alpha(brand::kSeaGlassTeal, 0.14));
  }
  const QString text = index.data(Qt::DisplayRole).toString();

  switch (row->kind) {
    case RowKind::Caption:
      p->setFont(font_px(10, QFont::Bold));
      p->setPen(brand::with_alpha(brand::kMutedText, 0.85));
      p->drawText(r.adjusted(6, 6, -6, -2), Qt::AlignLeft | Qt::AlignVCenter, text);
      break;

    case RowKind::LocalCard: {
      p->setPen(QPen(brand::with_alpha(hovered ? brand::kLocalSlate : brand::kSubtleBorder, 0.55), 0.75));
      p->setBrush(brand::with_alpha(brand::kDeepNavy, hovered ? 0.95 : 0.5));
      // The half pixel inset keeps the antialiased outline from spilling over the row's edge.
      p->drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
      const QRect c = r.adjusted(8, 6, -8, -6);
      const QRectF tile(c.left(), c.center().y() - 12, 24, 24);
      p->setPen(QPen(brand::with_alpha(brand::kLocalSlate, 0.45), 0.75));
      p->setBrush(brand::with_alpha(brand::kLocalSlate, 0.22));
      p->drawRoundedRect(tile, 6, 6);
      draw_symbol(p, "terminal-filled", brand::kLuminousCursor, 12, tile);
      const qlonglong count = index.data(SidebarModel::CountRole).toLongLong();
      QRect trailing;
      // At rest the card shows a session count pill or the local environment badge, as
      // local_card_mark decides; on hover the play button replaces either. Each branch records the
      // space it takes in trailing, which limits the title below.
      if (!hovered) {
        if (sidebar::local_card_mark(count) == sidebar::LocalCardMark::CountPill) {
          const QString n = QString::number(count);
          const int tw = QFontMetrics(font_px(9.5, QFont::Bold, true)).horizontalAdvance(n);
          // Padding 6, dot 6, gap 4, the number, padding 6: a number 12 px wide makes a 34 px
          // pill. The text therefore starts at 16, the sum of the first three.
          const int pw = 6 + 6 + 4 + tw + 6;
          const QRectF pill(c.right() - pw + 1, c.center().y() - 7.5, pw, 15);
          p->setPen(Qt::NoPen);
          p->setBrush(brand::with_alpha(brand::kSeaGlassTeal, 0.16));
          p->drawRoundedRect(pill, 7.5, 7.5);
          p->setBrush(brand::kLuminousCursor);
          p->drawEllipse(QRectF(pill.left() + 6, pill.center().y() - 3, 6, 6));
          p->setFont(font_px(9.5, QFont::Bold, true));
          p->setPen(brand::kLuminousCursor);
          p->drawText(QRectF(pill.left() + 16, pill.top(), tw + 1, pill.height()), Qt::AlignCenter, n);
          trailing = pill.toRect();
        } else {
          draw_env_badge(p, HostEnv::Local, c);
          trailing =
              QRect(c.right() - env_badge_width(HostEnv::Local), c.top(), env_badge_width(HostEnv::Local), c.height());
        }
      } else {
        draw_play_button(p, play_rect_in(c));
        trailing = play_rect_in(c);
      }
      const int x = c.left() + 24 + 8;
      // The text ends 4 px before whichever begins further left, the mark just drawn or the play
      // button's place.
      const int right = std::min(trailing.left(), c.right() - kPlaySize) - 4;
      // The font has to be set before the text is shortened, since the elision measures with the
      // painter's current font. The same order holds for the other texts in this method.
      p->setFont(font_px(12, QFont::DemiBold));
      p->setPen(brand::kFrostText);
      const QRect title(x, c.center().y() - 15, right - x, 16);
      p->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(p->font()).elidedText(text, Qt::ElideRight, title.width()));
      p->setFont(font_px(10, QFont::Normal, true));
      p->setPen(brand::kMutedText);
      const QRect sub(x, c.center().y() + 2, right - x, 13);
      p->drawText(sub, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(p->font()).elidedText(index.data(SidebarModel::SubtitleRole).toString(), Qt::ElideRight,
                                                     sub.width()));
      break;
    }

    case RowKind::Folder: {
      // A folder that is a drop target lights up alone, as a rounded row of its own.
      if (lit) {
        p->setPen(Qt::NoPen);
        p->setBrush(brand::with_alpha(brand::kSeaGlassTeal, 0.24));
        p->drawRoundedRect(r, 6, 6);
      }
      const bool open = index.data(SidebarModel::ExpandedRole).toBool();
      const QRect c = r.adjusted(sidebar::folder_row_leading_padding(row->depth), 5, -8, -5);
      // The disclosure chevron, drawn: down when open, right when closed.
      const QPointF m(c.left() + 6, c.center().y() + 0.5);
      QPen chevron(brand::kMutedText, 1.6);
      chevron.setCapStyle(Qt::RoundCap);
      chevron.setJoinStyle(Qt::RoundJoin);
      p->setPen(chevron);
      if (open)
        p->drawPolyline(QPolygonF({m + QPointF(-3, -1.5), m + QPointF(0, 1.5), m + QPointF(3, -1.5)}));
      else
        p->drawPolyline(QPolygonF({m + QPointF(-1.5, -3), m + QPointF(1.5, 0), m + QPointF(-1.5, 3)}));
      int x = c.left() + 12 + 6;
      draw_symbol(p, open ? "folder-filled" : "folder", brand::kSeaGlassTeal, 13, QRectF(x, c.top(), 13, c.height()));
      x += 13 + 6;
      const QString count = index.data(SidebarModel::CountRole).toString();
      p->setFont(font_px(10, QFont::Normal, true));
      // The count is measured first because the name gives way to it: with the content ending at
      // 199, a 12 px count and the name starting at 60, the name gets 199 - 12 - 4 - 60 = 123 px.
      const int cw = QFontMetrics(p->font()).horizontalAdvance(count);
      p->setPen(brand::kMutedText);
      p->drawText(QRect(c.right() - cw + 1, c.top(), cw, c.height()), Qt::AlignRight | Qt::AlignVCenter, count);
      p->setFont(font_px(12, QFont::DemiBold));
      p->setPen(brand::kFrostText);
      const QRect name(x, c.top(), c.right() - cw - 4 - x, c.height());
      p->drawText(name, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(p->font()).elidedText(text, Qt::ElideRight, name.width()));
      break;
    }

    case RowKind::Host: {
      const HostItem& h = *row->host;
      // The layout is worked out afresh on each paint, so a renamed host or a changed badge needs
      // no invalidation here, just a repaint.
      const HostLayout l = layout_for(r, index, model_);
      if (hovered) {
        p->setPen(Qt::NoPen);
        p->setBrush(brand::with_alpha(brand::kDeepNavy, 0.9));
        p->drawRoundedRect(l.row, 6, 6);
      }
      // The model hands the mark over as an int, so StatusRole must hold a StatusMark value. The
      // spinner phase matters for the connecting mark alone.
      draw_status(p, static_cast<StatusMark>(index.data(SidebarModel::StatusRole).toInt()), l.status, spinner_phase_);
      const QColor icon_colour =
          model_.status_of(h) == StatusMark::Connected ? brand::kLuminousCursor : brand::kSeaGlassTeal;
      // None draws nothing and matches layout_for, which reserved no icon space in that case.
      switch (sidebar::protocol_icon(h)) {
        case sidebar::ProtocolIcon::Desktop: draw_symbol(p, "desktop", icon_colour, 11, l.icon); break;
        case sidebar::ProtocolIcon::Bolt: draw_symbol(p, "peer-filled", icon_colour, 11, l.icon); break;
        case sidebar::ProtocolIcon::None: break;
      }
      p->setFont(font_px(12, QFont::Medium));
      p->setPen(brand::kFrostText);
      p->drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(p->font()).elidedText(text, Qt::ElideRight, l.name.width()));
      for (const auto& b : l.badges) draw_badge(p, b);
      p->setFont(font_px(10, QFont::Normal, true));
      p->setPen(brand::kMutedText);
      p->drawText(l.subtitle, Qt::AlignLeft | Qt::AlignVCenter,
                  QFontMetrics(p->font()).elidedText(index.data(SidebarModel::SubtitleRole).toString(), Qt::ElideRight,
                                                     l.subtitle.width()));
      // Both choices fit in the trailing area, which was sized for the wider one.
      if (hovered)
        draw_play_button(p, l.play);
      else
        draw_env_badge(p, h.env, l.trailing);
      break;
    }

    case RowKind::EmptyFilter: {
      // Starts from the full option rectangle: 92 - 48 = 44 px remain, of which the icon takes 20
      // and the gap 8, leaving 16 for one line of text.
      const QRect c = option.rect.adjusted(kListInset, 24, -kListInset, -24);
      draw_symbol(p, "search", brand::kMutedText, 20, QRectF(c.left(), c.top(), c.width(), 20));
      p->setFont(font_px(11));
      p->setPen(brand::kMutedText);
      const QRect t(c.left(), c.top() + 28, c.width(), c.height() - 28);
      // Cutting in the middle keeps the beginning and end of the message readable.
      p->drawText(t, Qt::AlignHCenter | Qt::AlignTop,
                  QFontMetrics(p->font()).elidedText(text, Qt::ElideMiddle, t.width()));
      break;
    }

    case RowKind::EmptyAssets: break;  // the view places the empty-store widget here
  }
  p->restore();
}

// Rebuilds the row's layout and tests the pointer against it, because the badges and the play
// button are painted shapes, not widgets with tool tips of their own.
bool SidebarRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
  const sidebar::SidebarRow* row = model_.row(index);
  if (!row || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  const auto& l10n = language_;
  QString tip;
  if (row->kind == RowKind::LocalCard) {
    tip = QString::fromStdString(l10n.t("Open Local Terminal", "打开本地终端"));
  } else if (row->kind == RowKind::Host) {
    const HostLayout l = layout_for(row_rect(option), index, model_);
    if (l.play.contains(event->pos())) tip = QString::fromStdString(l10n.t("Connect", "连接"));
    for (const auto& b : l.badges) {
      // The 2 px margin makes the small symbols easier to hit. Badges are 5 px apart, so 1 px
      // still separates the enlarged areas and at most one badge matches. Kinds other than MCP and
      // tunnel set no tip.
      if (!b.rect.adjusted(-2, -2, 2, 2).contains(event->pos())) continue;
      if (b.kind == TitleBadge::Mcp) tip = QString::fromStdString(l10n.t("Authorized for AI MCP", "已授权 AI MCP"));
      if (b.kind == TitleBadge::Tunnel)
        tip = QString::fromStdString(l10n.t("Active SSH port forward tunnel", "活动的 SSH 端口转发隧道"));
    }
  }
  // Hides a tip left from another part of the row, and reports the event as handled so that the
  // base class does not show one instead.
  if (tip.isEmpty()) {
    QToolTip::hideText();
    return true;
  }
  QToolTip::showText(event->globalPos(), tip, view);
  return true;
}

}  // namespace quarrin::app
