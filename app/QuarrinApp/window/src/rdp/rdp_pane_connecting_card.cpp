// The RDP pane's connecting card: host, address, the stage with its detail and clock, Cancel and
// Close.
#include "quarrin/app/window/rdp/rdp_pane.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "terminal/pane_outline.hpp"
#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/rdp/rdp_control_bar.hpp"
#include "quarrin/app/rdp/rdp_external_chrome.hpp"
#include "quarrin/app/rdp/rdp_pane_rules.hpp"
#include "quarrin/app/rdp/rdp_peer_fallback.hpp"
#include "quarrin/app/workspace/session_ops.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/session_close.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"
#include "quarrin/app/window/rdp/rdp_external_window.hpp"
#include "quarrin/app/window/rdp/rdp_surface_pool.hpp"
#include "rdp_canvas_focus.hpp"
#include "rdp_pane_support.hpp"

namespace quarrin::app {

using namespace rdp_pane_view;

QWidget* RdpPaneView::build_connecting(const SessionInfo& s, const std::optional<HostItem>& host) {
  auto& l = context_.language;
  auto* layer = new QWidget(this);
  layer->setObjectName(QStringLiteral("rdpConnectingOverlay"));
  brand::fill_background(layer,
                         brand::with_alpha(brand::kDeepNavyDark, s.state == SessionState::Reconnecting ? 0.78 : 0.94));
  auto* outer = new QVBoxLayout(layer);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* c = card(layer, brand::kSubtleBorder);
  c->setMaximumWidth(440);
  outer->addWidget(c, 0, Qt::AlignCenter);
  auto* col = new QVBoxLayout(c);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);

  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(10);
  title_row->addWidget(label(host ? host->name : s.host_name, 14, QFont::DemiBold, brand::kFrostText, c));
  title_row->addStretch(1);
  title_row->addWidget(label("RDP", 10, QFont::Bold, brand::kLuminousCursor, c));
  col->addLayout(title_row);
  if (auto addr = rdp_pane::formatted_address(host ? &*host : nullptr, &s))
    col->addWidget(label(*addr, 12, QFont::Normal, brand::kMutedText, c, true));

  auto* stage_box = new QHBoxLayout;
  stage_box->setSpacing(10);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(3);
  const std::string sentence = rdp_pane::stage_label(s);
  texts->addWidget(label(sentence, 13, QFont::Medium, brand::kFrostText, c));
  if (auto detail = rdp_pane::stage_detail_line(s, sentence)) {
    auto* d = label(*detail, 11, QFont::Normal, brand::kMutedText, c, true);
    d->setWordWrap(true);
    texts->addWidget(d);
  }
  stage_box->addLayout(texts, 1);
  elapsed_ = label("0s", 11, QFont::DemiBold, brand::kMutedText, c, true);
  elapsed_->setObjectName(QStringLiteral("rdpElapsed"));
  stage_box->addWidget(elapsed_);
  col->addLayout(stage_box);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  actions->addStretch(1);
  auto* cancel = button(
      cancelling_ ? l.t("Cancelling…", "正在取消…") : l.t("Cancel", "取消"),
      plain_button_style(brand::kFrostText, brand::with_alpha(brand::kDeepNavyDark, 0.9), brand::kSubtleBorder), c);
  cancel->setEnabled(!cancelling_);
  connect(cancel, &QPushButton::clicked, this, [this] { cancel_session(); });
  actions->addWidget(cancel);
  const std::string close_text =
      inputs_.show_pane_chrome ? l.t("Close Pane", "关闭窗格") : l.t("Close Tab", "关闭标签页");
  auto* close =
      button(close_text,
             plain_button_style(brand::kMutedText, Qt::transparent, brand::with_alpha(brand::kSubtleBorder, 0.7)), c);
  close->setToolTip(q(close_text));
  connect(close, &QPushButton::clicked, this, [this] { close_pane(); });
  actions->addWidget(close);
  col->addLayout(actions);
  return layer;
}


}  // namespace quarrin::app
