#include "pane_paste_bar.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "pane_support.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/live_session.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/terminal/pane_rules.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"

namespace quarrin::app::pane_detail {

PasteBar::PasteBar(TerminalPaneView& pane) : QWidget(&pane), pane_(pane) {
  setObjectName(QStringLiteral("pasteBar"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("QWidget#pasteBar { background: %1; border-top: 1px solid %2; }")
                    .arg(brand::css(brand::kDeepNavy), brand::css(brand::kSubtleBorder)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 4, 10, 4);
  row->setSpacing(10);
  text_ = text_label({}, 11, QFont::Medium, brand::kFrostText, this);
  text_->setObjectName(QStringLiteral("pasteProgress"));
  row->addWidget(text_, 1);
  cancel_ = flat_button({}, brand::kFrostText, brand::css(brand::kDeepNavyDark, 0.85),
                        QStringLiteral("1px solid ") + brand::css(brand::kSubtleBorder), this);
  cancel_->setObjectName(QStringLiteral("pasteCancel"));
  row->addWidget(cancel_);
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (const auto id = pane_.inputs().session_id) pane_.context().store.live().cancel_paste(*id);
  });
  clock_ = new QTimer(this);
  clock_->setInterval(1000);
  connect(clock_, &QTimer::timeout, this, [this] { refresh(); });
  hide();
}

void PasteBar::refresh() {
  const auto id = pane_.inputs().session_id;
  const auto& pastes = *pane_.context().store.live().pastes;
  const auto it = id ? pastes.find(*id) : pastes.end();
  if (it == pastes.end()) {
    clock_->stop();
    hide();
    return;
  }
  auto& l = pane_.context().language;
  text_->setText(q(pane::paste_progress_text(it->second, l, std::chrono::steady_clock::now())));
  cancel_->setText(q(l.t("Cancel Paste", "取消粘贴")));
  if (!clock_->isActive()) clock_->start();
  show();
}

}  // namespace quarrin::app::pane_detail
