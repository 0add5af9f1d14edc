#include "pane_disconnected_banner.hpp"

#include <algorithm>

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "pane_support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"

namespace quarrin::app::pane_detail {

DisconnectedBanner::DisconnectedBanner(TerminalPaneView& pane, const SessionInfo& s)
    : OverlayContent(nullptr), pane_(pane) {
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(12, 12, 12, 12);
  auto* frame = new QFrame(this);
  frame->setObjectName(QStringLiteral("disconnectedBanner"));
  frame->setStyleSheet(QStringLiteral("QFrame#disconnectedBanner { background: %1; border: 1px solid %2;"
                                      " border-radius: 8px; }")
                           .arg(brand::css(brand::kDeepNavy, 0.96), brand::css(brand::kSubtleBorder)));
  outer_->addWidget(frame);
  grid_ = new QGridLayout(frame);
  grid_->setContentsMargins(12, 8, 12, 8);
  grid_->setHorizontalSpacing(10);
  grid_->setVerticalSpacing(8);
  icon_ = new QLabel(frame);
  icon_->setPixmap(brand::icon("peer-off-filled", brand::kWarnAmber).pixmap(14, 14));
  texts_ = new QVBoxLayout;
  texts_->setSpacing(2);
  title_ = text_label({}, 12, QFont::DemiBold, brand::kFrostText, frame);
  subtitle_ = text_label({}, 10, QFont::Medium, brand::kMutedText, frame);
  subtitle_->setWordWrap(true);
  subtitle_->setMaximumWidth(360);
  texts_->addWidget(title_);
  texts_->addWidget(subtitle_);
  close_ = flat_button({}, brand::kFrostText, brand::css(brand::kDeepNavyDark, 0.85),
                       QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), frame);
  retry_ = flat_button({}, brand::kDeepNavyDark, brand::css(brand::kSeaGlassTeal), QStringLiteral("none"), frame);
  buttons_ = new QHBoxLayout;
  buttons_->setSpacing(10);
  buttons_->addStretch(1);
  buttons_->addWidget(close_);
  buttons_->addWidget(retry_);
  arrange(false);
  const std::uint32_t id = s.session_id;
  connect(close_, &QPushButton::clicked, this, [this, id] { pane_.close_current_pane(id); });
  connect(retry_, &QPushButton::clicked, this, [this] {
    if (const SessionInfo* now = pane_.session())
      pane_.retry_session(*now, pane_.context().surfaces.existing_surface(now->session_id));
  });
}

void DisconnectedBanner::refresh(const SessionInfo& s) {
  auto& l = pane_.context().language;
  title_->setText(q(l.t("Session Disconnected", "会话已断开")));
  subtitle_->setText(q(pane::disconnected_subtitle(s, l)));
  const bool retrying = pane_.local().reconnecting_session_id == s.session_id;
  const bool closing = pane_.local().closing_session_id == s.session_id;
  const bool local = pane::is_local_session(s);
  close_->setText(q(l.t("Close", "关闭")));
  retry_->setText(q(local ? (retrying ? l.t("Restarting…", "正在重启…") : l.t("Restart", "重启"))
                          : (retrying ? l.t("Reconnecting…", "正在重连…") : l.t("Reconnect", "重新连接"))));
  close_->setEnabled(!retrying && !closing);
  retry_->setEnabled(!retrying && !closing);
}

void DisconnectedBanner::fit(int width) {
  // Beside the texts the buttons need room for the title and a few words a line; a narrower
  // pane puts them on a line of their own under the texts (one above the other where even that
  // is too narrow) and lets the title wrap, so every word stays on the banner.
  const int buttons = close_->sizeHint().width() + 10 + retry_->sizeHint().width();
  const int beside = 2 * 12 + 2 * 12 + 14 + 2 * 10 + std::max(title_->sizeHint().width(), 160) + buttons;
  const bool stacked = width < beside;
  buttons_->setDirection(stacked && width < 2 * 6 + 2 * 12 + buttons ? QBoxLayout::TopToBottom
                                                                     : QBoxLayout::LeftToRight);
  title_->setWordWrap(stacked);
  arrange(stacked);
}

void DisconnectedBanner::arrange(bool stacked) {
  if (stacked_ == stacked && grid_->count() > 0) return;
  stacked_ = stacked;
  grid_->removeWidget(icon_);
  // Taken out and put back: a layout is added only while it has no parent.
  for (QLayout* part : {static_cast<QLayout*>(texts_), static_cast<QLayout*>(buttons_)}) {
    grid_->removeItem(part);
    part->setParent(nullptr);
  }
  grid_->addWidget(icon_, 0, 0, Qt::AlignTop);
  grid_->addLayout(texts_, 0, 1);
  if (stacked)
    grid_->addLayout(buttons_, 1, 0, 1, 2);
  else
    grid_->addLayout(buttons_, 0, 2, Qt::AlignVCenter);
  grid_->setColumnStretch(1, 1);
  // Narrow, the banner keeps to the pane's edges rather than its corner.
  const int margin = stacked ? 6 : 12;
  outer_->setContentsMargins(margin, margin, margin, margin);
}

}  // namespace quarrin::app::pane_detail
