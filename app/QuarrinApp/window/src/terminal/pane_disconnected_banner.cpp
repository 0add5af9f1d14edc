#include "pane_disconnected_banner.hpp"

#include <QFrame>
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
  icon->setPixmap(brand::icon("peer-off-filled", brand::kWarnAmber).pixmap(14, 14));
  row->addWidget(icon);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  title_ = text_label({}, 12, QFont::DemiBold, brand::kFrostText, frame);
  subtitle_ = text_label({}, 10, QFont::Medium, brand::kMutedText, frame);
  subtitle_->setWordWrap(true);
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

}  // namespace quarrin::app::pane_detail
