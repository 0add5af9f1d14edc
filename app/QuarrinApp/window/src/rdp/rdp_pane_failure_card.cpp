// The RDP pane's failure card: title, code, message, hints and its actions (reconnect, copy the
// error, close).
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

QWidget* RdpPaneView::build_failure(const SessionInfo& s, const std::optional<HostItem>& host) {
  auto& l = context_.language;
  const auto texts = rdp_pane::failure_texts(s);
  const QColor accent = texts.failed ? brand::kProdCrimson : brand::kWarnAmber;
  auto layout_class = rdp_pane::failure_layout_class(width());
  auto* layer = new QWidget(this);
  layer->setObjectName(QStringLiteral("rdpFailureOverlay"));
  brand::fill_background(layer, brand::with_alpha(brand::kDeepNavyDark, 0.9));
  auto* outer = new QVBoxLayout(layer);
  outer->setContentsMargins(12, 12, 12, 12);
  auto* c = card(layer, brand::with_alpha(accent, 0.45));
  c->setFixedWidth(int(rdp_pane::failure_card_width(width())));
  outer->addWidget(c, 0, Qt::AlignCenter);
  auto* col = new QVBoxLayout(c);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(10);

  auto* title_row = new QHBoxLayout;
  title_row->setSpacing(7);
  auto* title = label(texts.title, 14, QFont::DemiBold, brand::kFrostText, c);
  title->setObjectName(QStringLiteral("rdpFailureTitle"));
  title_row->addWidget(title);
  if (texts.code) {
    auto* pill = label(*texts.code, 10, QFont::DemiBold, accent, c, true);
    pill->setObjectName(QStringLiteral("rdpErrorCode"));
    title_row->addWidget(pill);
  }
  title_row->addStretch(1);
  col->addLayout(title_row);
  auto* host_row = new QHBoxLayout;
  host_row->setSpacing(6);
  host_row->addWidget(label(host ? host->name : s.host_name, 12, QFont::Medium, brand::kPorcelainSurface, c));
  if (auto addr = rdp_pane::formatted_address(host ? &*host : nullptr, &s))
    host_row->addWidget(label(*addr, 11, QFont::Normal, brand::kMutedText, c, true));
  host_row->addStretch(1);
  col->addLayout(host_row);

  auto* details = new QWidget(c);
  auto* dcol = new QVBoxLayout(details);
  dcol->setContentsMargins(10, 10, 10, 10);
  dcol->setSpacing(6);
  // Text from the remote side is shown as plain text, never as markup.
  auto* message = label(texts.message, 12, QFont::Normal, brand::kFrostText, details, true);
  message->setTextFormat(Qt::PlainText);
  message->setWordWrap(true);
  message->setTextInteractionFlags(Qt::TextSelectableByMouse);
  message->setObjectName(QStringLiteral("rdpErrorMessage"));
  dcol->addWidget(message);
  if (texts.tip) {
    auto* tip = label(*texts.tip, 11, QFont::Normal, brand::kMutedText, details);
    tip->setWordWrap(true);
    tip->setObjectName(QStringLiteral("rdpTip"));
    dcol->addWidget(tip);
  }
  if (texts.has_long_details) {
    auto* scroll = new QScrollArea(c);
    scroll->setWidget(details);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(110);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea{background:%1;border-radius:8px}").arg(brand::css(brand::kDeepNavyDark, 0.85)));
    col->addWidget(scroll);
  } else {
    brand::fill_background(details, brand::with_alpha(brand::kDeepNavyDark, 0.85));
    col->addWidget(details);
  }

  if (rdp_peer::is_rdp_port_refused_on_brisle(context_.store, s))
    col->addWidget(build_peer_banner(s, layout_class == rdp_pane::LayoutClass::Wide, c));

  const QString secondary =
      plain_button_style(brand::kMutedText, brand::with_alpha(brand::kDeepNavyDark, 0.85), brand::kSubtleBorder);
  auto* copy = button(copied_error_ ? l.t("Copied", "已复制") : l.t("Copy Error", "复制错误"), secondary, c);
  connect(copy, &QPushButton::clicked, this, [this] { copy_error(); });
  QPushButton* edit = nullptr;
  if (rdp_pane::can_edit_host(host ? &*host : nullptr, s)) {
    edit = button(
        l.t("Edit Host", "编辑主机"),
        plain_button_style(brand::kFrostText, brand::with_alpha(brand::kDeepNavyDark, 0.85), brand::kSubtleBorder), c);
    connect(edit, &QPushButton::clicked, this, [this, id = s.session_id, h = *host] {
      // From an external window the editor is that window's sheet.
      context_.ui.external_host_editor_session_id.set(inputs_.is_external_window ? std::optional(id) : std::nullopt);
      context_.ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{h}});
    });
  }
  QPushButton* password = nullptr;
  if (host) {
    password = button(l.t("Enter Password & Retry", "输入密码并重试"),
                      plain_button_style(brand::kLuminousCursor, brand::with_alpha(brand::kSeaGlassTeal, 0.14),
                                         brand::with_alpha(brand::kSeaGlassTeal, 0.5)),
                      c);
    password->setEnabled(!reconnecting_);
    connect(password, &QPushButton::clicked, this, [this, id = s.session_id, h = *host] {
      context_.ui.rdp_password_prompt_target.set(RdpPasswordPromptTarget{RdpPasswordPromptTarget::Reconnect{id, h}});
    });
  }
  auto* retry = button(
      reconnecting_ ? l.t("Connecting…", "正在连接…") : l.t("Retry / Reconnect", "重试 / 重连"),
      QStringLiteral("QPushButton{color:%1;background:%2;border:none;border-radius:6px;padding:6px 12px;"
                     "font-size:12px;font-weight:600}QPushButton:disabled{background:%3}")
          .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor), brand::css(brand::kMutedText)),
      c);
  retry->setObjectName(QStringLiteral("rdpReconnect"));
  retry->setEnabled(!reconnecting_);
  connect(retry, &QPushButton::clicked, this, [this] { reconnect_session(); });

  using L = rdp_pane::LayoutClass;
  // The width's class, made narrower while its rows would cut a label (longer texts, larger
  // fonts): buttons keep their whole labels.
  const int inner = c->width() - 28;
  const auto hint = [](QPushButton* b) { return b ? b->sizeHint().width() + 8 : 0; };
  const int first_row = hint(copy) + hint(edit);
  if (layout_class == L::Wide && first_row + hint(password) + hint(retry) > inner) layout_class = L::Medium;
  if (layout_class == L::Medium && hint(password) + hint(retry) > inner) layout_class = L::Narrow;
  auto* rows = new QVBoxLayout;
  rows->setSpacing(8);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  first->addWidget(copy);
  if (edit) first->addWidget(edit);
  if (layout_class == L::Wide) {
    if (password) first->addWidget(password);
    first->addStretch(1);
    first->addWidget(retry);
    rows->addLayout(first);
  } else {
    first->addStretch(1);
    rows->addLayout(first);
    auto* second = new QHBoxLayout;
    second->setSpacing(8);
    if (password && layout_class == L::Medium) second->addWidget(password);
    if (password && layout_class == L::Narrow) rows->addWidget(password, 0, Qt::AlignLeft);
    second->addStretch(1);
    second->addWidget(retry);
    rows->addLayout(second);
  }
  col->addLayout(rows);
  return layer;
}

void RdpPaneView::copy_error() {
  const SessionInfo* s = session();
  if (!s) return;
  const auto texts = rdp_pane::failure_texts(*s);
  if (auto* board = QGuiApplication::clipboard()) {
    board->clear();
    board->setText(q(texts.message));
  }
  copied_error_ = true;
  context_.ui.toast_presenter().show(TL("Copied error details", "已复制错误详情"));
  redraw();
}

}  // namespace quarrin::app
