#include "quarrin/app/window/workspace/banners.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_rules.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/base/closed_start.hpp"

namespace quarrin::app {

LoaderInjectionBanner::LoaderInjectionBanner(ViewContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("loaderInjectionBanner"));
  setStyleSheet(
      QStringLiteral("QFrame#loaderInjectionBanner { background: %1; }").arg(brand::css(brand::kWarnAmber, 0.18)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 6, 12, 6);
  row->setSpacing(10);
  auto* icon = new QLabel(this);
  icon->setPixmap(brand::icon("guard-filled", brand::kWarnAmber).pixmap(16, 16));
  row->addWidget(icon);
  // Wrapped, never cut: the person has to find where the variable is set.
  text_ = plain_label(QString(), this);
  text_->setWordWrap(true);
  text_->setObjectName(QStringLiteral("loaderInjectionMessage"));
  QFont font = text_->font();
  font.setPixelSize(12);
  text_->setFont(font);
  brand::set_text_colour(text_, brand::kFrostText);
  row->addWidget(text_, 1);
  refresher_.watch(context_.language.language);
  apply();
}

QString LoaderInjectionBanner::message() const { return isVisible() ? text_->text() : QString(); }

void LoaderInjectionBanner::apply() {
  // What this process was started with does not change while it runs.
  static const std::vector<std::string> injections = loader_injections();
  const std::string notice = workspace_rules::loader_injection_notice(injections, context_.language);
  if (notice.empty()) return hide();
  const QString text = q(notice);
  text_->setText(text);
  setAccessibleName(text);
  show();
}

}  // namespace quarrin::app
