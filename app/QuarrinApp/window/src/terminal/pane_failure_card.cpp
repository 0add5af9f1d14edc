#include "pane_failure_card.hpp"

#include <QClipboard>
#include <algorithm>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "pane_support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"

namespace quarrin::app::pane_detail {

FailureCard::FailureCard(TerminalPaneView& pane, const SessionInfo& s) : OverlayContent(nullptr), pane_(pane) {
  const auto host = pane_.resolve_host(&s);
  auto& l = pane_.context().language;
  const auto p = pane::build_failure_presentation(s, host ? &*host : nullptr, l);
  const QColor accent = accent_colour(p.accent);
  QFrame* card = nullptr;
  auto* col = centred_card(this, brand::with_alpha(accent, 0.45), 480, &card);
  column_ = col;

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
  // In a narrow pane the card is narrow too: its headline and the host's name and address
  // shorten first, so that its buttons and their labels are never squeezed.
  const auto shortening = [card](const std::string& text, int px, QFont::Weight weight, const QColor& colour,
                                 bool mono) {
    auto* l = new ElidedLabel(card);
    QFont f = mono ? QFont(QStringLiteral("DejaVu Sans Mono")) : l->font();
    f.setPixelSize(px);
    f.setWeight(weight);
    l->setFont(f);
    brand::set_text_colour(l, colour);
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    l->setText(q(text));
    return l;
  };
  auto* headline = shortening(p.headline, 14, QFont::DemiBold, brand::kFrostText, false);
  headline->setObjectName(QStringLiteral("failureHeadline"));
  headline_ = headline;
  first->addWidget(headline);
  if (s.error_code && !s.error_code->empty()) {
    auto* code = text_label(q(*s.error_code), 9, QFont::DemiBold, accent, card, true);
    code->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 7px; padding: 2px 6px; }")
                            .arg(brand::css(accent, 0.14)));
    code->setMinimumWidth(1);
    first->addWidget(code);
  }
  first->addStretch(1);
  head_col->addLayout(first);
  auto* second = new QHBoxLayout;
  second->setSpacing(6);
  const pane::FailureHostFace face = pane::failure_host_face(s, host ? &*host : nullptr);
  auto* name = shortening(face.name, 12, QFont::Medium, brand::with_alpha(brand::kFrostText, 0.9), false);
  name->setObjectName(QStringLiteral("failureHostName"));
  second->addWidget(name);
  if (face.address) second->addWidget(shortening(*face.address, 11, QFont::Normal, brand::kMutedText, true));
  if (face.env) second->addWidget(env_badge(*face.env, card));
  second->addStretch(1);
  head_col->addLayout(second);
  head->addLayout(head_col, 1);
  col->addLayout(head);

  auto* diag = new QFrame(card);
  diag_ = diag;
  diag->setObjectName(QStringLiteral("diagBox"));
  diag->setStyleSheet(QStringLiteral("QFrame#diagBox { background: %1; border: 1px solid %2; border-radius: 8px; }")
                          .arg(brand::css(brand::kDeepNavyDark, 0.92), brand::css(brand::kSubtleBorder, 0.9)));
  auto* diag_col = new QVBoxLayout(diag);
  diag_col->setContentsMargins(10, 10, 10, 10);
  diag_col->setSpacing(6);
  auto* diag_head = new QHBoxLayout;
  diag_head_ = diag_head;
  diag_head->addWidget(shortening(l.t("Diagnostic Output", "诊断输出"), 10, QFont::DemiBold, brand::kMutedText, false));
  diag_head->addStretch(1);
  copy_ = flat_button({}, brand::with_alpha(brand::kFrostText, 0.85), brand::css(brand::kDeepNavy, 0.9),
                      QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), diag, 10);
  copy_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  diag_head->addWidget(copy_);
  diag_col->addLayout(diag_head);
  diagnostic_ = q(pane::failure_diagnostic_text(s, l));
  auto* text = text_label(diagnostic_, 11, QFont::Normal, brand::with_alpha(brand::kFrostText, 0.95), diag, true);
  text->setObjectName(QStringLiteral("failureDiagnostic"));
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* scroll = new QScrollArea(diag);
  scroll->setWidget(text);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMaximumHeight(110);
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
  retry_->setIcon(brand::icon("reload", brand::kDeepNavyDark));
  buttons->addWidget(retry_);
  if (p.is_sorvane_slot_mismatch) {
    hub_ = flat_button(q(l.t("Configure Sorvane…", "配置 Sorvane…")), brand::kDeepNavyDark,
                       brand::css(brand::kWarnAmber), QStringLiteral("none"), card);
    connect(hub_, &QPushButton::clicked, this, [this] { pane_.context().ui.is_brisle_settings_presented.set(true); });
    buttons->addWidget(hub_);
  }
  if (host) {
    edit_ = flat_button(q(l.t("Edit Host", "编辑主机")), brand::kFrostText, brand::css(brand::kDeepNavyDark, 0.85),
                        QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), card);
    // The host as it is now: it may have been edited since the card was made.
    connect(edit_, &QPushButton::clicked, this, [this] {
      if (const auto now = pane_.resolve_host(pane_.session()))
        pane_.context().ui.host_editor_target.set(HostEditorMode{HostEditorMode::Edit{*now}});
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

void FailureCard::resizeEvent(QResizeEvent* e) {
  OverlayContent::resizeEvent(e);
  const bool narrow = width() < 340;
  if (QLayout* outer = layout()) outer->setContentsMargins(narrow ? QMargins(8, 8, 8, 8) : QMargins(24, 24, 24, 24));
  column_->setContentsMargins(narrow ? QMargins(12, 12, 12, 12) : QMargins(18, 18, 18, 18));
  // A short headline stays whole while the card has room, the code beside it giving way first.
  headline_->setMinimumWidth(narrow ? 40 : std::min(headline_->sizeHint().width(), 120));
  // The caption and the copy button side by side while both fit their box, else one above the other.
  const int side_by_side = 20 + 40 + diag_head_->spacing() + copy_->sizeHint().width();
  const int box = std::min(width() - (narrow ? 16 + 24 : 48 + 36), 480 - 36);
  diag_head_->setDirection(box >= side_by_side ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void FailureCard::refresh(const SessionInfo& s) {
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

void FailureCard::copy(std::uint32_t id) {
  QGuiApplication::clipboard()->setText(diagnostic_);
  auto& local = pane_.local();
  local.copied_error_session_id = id;
  const std::uint64_t generation = ++local.copied_error_generation;
  pane_.redraw();
  QPointer<TerminalPaneView> weak(&pane_);
  QTimer::singleShot(1800, &pane_, [weak, id, generation] {
    if (!weak) return;
    auto& l = weak->local();
    if (l.copied_error_session_id == id && l.copied_error_generation == generation) {
      l.copied_error_session_id.reset();
      weak->redraw();
    }
  });
}

}  // namespace quarrin::app::pane_detail
