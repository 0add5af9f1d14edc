/*
 * Shows the quick switcher panel, a search field over a note, as the shared UI state asks. The
 * panel does not decide on its own visibility: Escape changes the state, the refresher sees it,
 * and apply() shows or hides the frame.
 */
#include "quarrin/app/window/overlays.hpp"

#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/shell/toast_presenter.hpp"
#include "quarrin/app/shell/workspace_rules.hpp"
#include "quarrin/app/shell/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand.hpp"
#include "quarrin/app/window/view_support.hpp"

namespace quarrin::app {

QuickSwitcherHost::QuickSwitcherHost(ShellContext& context, QWidget* parent)
    : QFrame(parent), context_(context), refresher_(this, [this] { apply(); }) {
  setObjectName(QStringLiteral("quickSwitcher"));
  setAccessibleName(QStringLiteral("Quick Switcher"));
  // The border rule names this frame, since the QLabel inside is a QFrame too and would otherwise
  // get the border as well.
  setStyleSheet(QStringLiteral("QFrame#quickSwitcher { background: %1; border: 1px solid %2; border-radius: 12px; }"
                               "QLabel { color: %3; } QLineEdit { background: %4; color: %5; border: 1px solid %2;"
                               " border-radius: 6px; padding: 6px; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSeaGlassTeal, 0.6),
                         brand::css(brand::kMutedText), brand::css(brand::kDeepNavy), brand::css(brand::kFrostText)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  search_ = new QLineEdit(this);
  search_->setAccessibleName(QStringLiteral("Quick Switcher search"));
  auto* note = plain_label(QString(), this);
  note->setWordWrap(true);
  note->setText(QString::fromStdString(
      context_.language.t("Hosts and sessions are listed here once the host list is part of this build. Escape closes.",
                          "主机列表加入后，此处将列出主机与会话。按 Esc 关闭。")));
  layout->addWidget(search_);
  layout->addWidget(note);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(24);
  shadow->setColor(QColor(0, 0, 0, 110));
  setGraphicsEffect(shadow);
  refresher_.watch(context_.ui.is_quick_switcher_presented);
  refresher_.watch(context_.ui.quick_switcher_focus_request_id);
  apply();
}

// Brings the panel in line with the state. While hidden it returns before the focus request is
// looked at, so a request made then is still new when the panel appears.
void QuickSwitcherHost::apply() {
  const bool shown = *context_.ui.is_quick_switcher_presented;
  setVisible(shown);
  if (!shown) return;
  // Puts the panel above its sibling widgets, which could otherwise cover it.
  raise();
  // Each request takes the focus once: with 3 already handled, another run with 3 leaves the focus
  // alone, and 4 moves it to the search field.
  if (focused_request_ != *context_.ui.quick_switcher_focus_request_id) {
    focused_request_ = *context_.ui.quick_switcher_focus_request_id;
    search_->setFocus();
  }
}

// Escape typed in the search field arrives here too, because QLineEdit leaves that key to its
// parent.
void QuickSwitcherHost::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) return context_.ui.set_quick_switcher_presented(false);
  QFrame::keyPressEvent(e);
}

}  // namespace quarrin::app
