#include "pane_overlay_layer.hpp"

#include <algorithm>

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include "pane_connecting_card.hpp"
#include "pane_disconnected_banner.hpp"
#include "pane_failure_card.hpp"
#include "pane_support.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/terminal/terminal_pane.hpp"

namespace quarrin::app::pane_detail {

OverlayLayer::OverlayLayer(TerminalPaneView& pane, QWidget* parent)
    : QWidget(parent), pane_(pane), background_(brand::kDeepNavyDark) {
  hide();
}

void OverlayLayer::refresh(pane::Overlay kind, const SessionInfo* s, const std::string& background_hex) {
  background_ = QColor(q(background_hex));
  if (!background_.isValid()) background_ = brand::kDeepNavyDark;
  const std::optional<std::uint32_t> id = s ? std::optional(s->session_id) : std::nullopt;
  // A failure card is built from its record, its host and the language; a new failure, a host
  // renamed or edited, or another language builds it again.
  std::optional<pane::FailureHostFace> face;
  std::optional<UiLanguage> language;
  if (kind == pane::Overlay::Failure && s) {
    const auto host = pane_.resolve_host(s);
    face = pane::failure_host_face(*s, host ? &*host : nullptr);
    language = *pane_.context().language.language;
  }
  const bool rebuild = kind != kind_ || id != id_ ||
                       (kind == pane::Overlay::Failure && s &&
                        (s->error_code != failure_code_ || s->error_message != failure_message_ ||
                         face != failure_face_ || language != failure_language_));
  if (rebuild) {
    // Later, not now: this may run from one of the card's own buttons (a copy, a retry).
    if (content_) {
      content_->hide();
      content_->deleteLater();
    }
    content_ = nullptr;
    kind_ = kind;
    id_ = id;
    failure_face_ = face;
    failure_language_ = language;
    if (s && kind == pane::Overlay::Failure) {
      failure_code_ = s->error_code;
      failure_message_ = s->error_message;
    }
    if (s && kind == pane::Overlay::Connecting) content_ = new ConnectingCard(pane_, *s);
    if (s && kind == pane::Overlay::Disconnected) content_ = new DisconnectedBanner(pane_, *s);
    if (s && kind == pane::Overlay::Failure) content_ = new FailureCard(pane_, *s);
    if (content_) {
      content_->setParent(this);
      auto* layout = this->layout() ? this->layout() : new QVBoxLayout(this);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->addWidget(content_);
      content_->show();
      fade_in();
    }
  }
  if (content_ && s) content_->refresh(*s);
  setVisible(content_ != nullptr);
  place();
  update();
}

void OverlayLayer::place() {
  auto* area = parentWidget();
  if (!area) return;
  if (kind_ == pane::Overlay::Disconnected && content_) {
    if (auto* banner = dynamic_cast<DisconnectedBanner*>(content_)) banner->fit(area->width());
    QSize want = sizeHint().boundedTo(area->size());
    // Its wrapped lines take the height they need at the width it gets.
    if (hasHeightForWidth()) want.setHeight(std::min(area->height(), heightForWidth(want.width())));
    setGeometry(area->width() - want.width(), area->height() - want.height(), want.width(), want.height());
  } else {
    setGeometry(area->rect());
  }
  raise();
}

bool OverlayLayer::event(QEvent* e) {
  const bool done = QWidget::event(e);
  // The banner's size follows its texts, whose new sizes reach this layer only once its
  // nested layouts have settled: place it again then, or it keeps the size of empty labels.
  if (e->type() == QEvent::LayoutRequest) place();
  return done;
}

void OverlayLayer::paintEvent(QPaintEvent*) {
  if (kind_ == pane::Overlay::Disconnected || !content_) return;
  double opacity = 0.9;
  if (auto* c = dynamic_cast<ConnectingCard*>(content_)) opacity = c->backdrop_opacity;
  QPainter p(this);
  p.fillRect(rect(), brand::with_alpha(background_, opacity));
}

void OverlayLayer::fade_in() {
  auto* effect = new QGraphicsOpacityEffect(content_);
  content_->setGraphicsEffect(effect);
  auto* anim = new QPropertyAnimation(effect, "opacity", content_);
  anim->setDuration(150);
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  // The effect goes once shown: it would blur the text of a card left on screen.
  QObject::connect(anim, &QPropertyAnimation::finished, content_, [c = content_] { c->setGraphicsEffect(nullptr); });
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace quarrin::app::pane_detail
