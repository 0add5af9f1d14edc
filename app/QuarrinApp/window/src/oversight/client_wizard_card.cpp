/*
 * Builds the card where a user picks an AI client, reads its setup instructions and copies its
 * configuration snippet. The widgets hold no choice of their own: the selected client, the copied
 * mark and the token reveal flag live in the state of McpSettingsView. Clicks change that state
 * and then ask the view to refresh, while apply() reads the state back and rewrites the widgets
 * from it. A client that cannot be configured at the moment gets an explanation in place of the
 * snippet and the copy button.
 */
#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/oversight/mcp_settings_view.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

namespace {


// How long the copy button reads "Copied!" before a timer in copy_config() resets it, in
// milliseconds.
constexpr int kWizardCopiedMs = 2000;
constexpr int kPreviewHeight = 170;

}  // namespace

// Creates the widgets once. The title, instructions, snippet and copy label stay empty until
// apply() fills them, so apply() has to run before the card is useful.
ClientWizardCard::ClientWizardCard(McpSettingsView& view) : QGroupBox(&view), view_(view) {
  setObjectName(QStringLiteral("clientWizard"));
  auto* column = new QVBoxLayout(this);
  column->setSpacing(8);

  auto* strip = new QScrollArea(this);
  strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip->setFrameShape(QFrame::NoFrame);
  strip->setWidgetResizable(true);
  auto* tabs = new QWidget(strip);
  auto* tab_row = new QHBoxLayout(tabs);
  tab_row->setContentsMargins(0, 0, 0, 0);
  tab_row->setSpacing(6);
  for (oversight::McpClientTarget target : oversight::kAllClientTargets) {
    auto* tab = new QPushButton(q(oversight::tab_label(target)), tabs);
    tab->setObjectName(QStringLiteral("clientTab"));
    tab->setAccessibleName(tab->text());
    tab->setCheckable(true);
    tab->setAutoDefault(false);
    // The target is captured by value, since the loop variable is gone by the time a tab is
    // clicked.
    connect(tab, &QPushButton::clicked, this, [this, target] { select(target); });
    tab_row->addWidget(tab);
    // Pushed in the order of kAllClientTargets; apply() relies on that to match a tab to its
    // client by index.
    tabs_.push_back(tab);
  }
  tab_row->addStretch();
  strip->setWidget(tabs);
  // Measured after the tabs are in the row, because the size hint of an empty row would give a
  // strip too low for them.
  strip->setFixedHeight(tabs->sizeHint().height() + 4);
  column->addWidget(strip);

  instructions_ = new QLabel(this);
  instructions_->setObjectName(QStringLiteral("wizardInstructions"));
  instructions_->setWordWrap(true);
  instructions_->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  column->addWidget(instructions_);

  auto* frame = new QWidget(this);
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(0, 0, 0, 0);
  preview_ = new QPlainTextEdit(frame);
  preview_->setObjectName(QStringLiteral("wizardPreview"));
  name_for_screen_readers(preview_, "Configuration preview", "配置预览");
  preview_->setReadOnly(true);
  preview_->setLineWrapMode(QPlainTextEdit::NoWrap);
  preview_->setFixedHeight(kPreviewHeight);
  preview_->setStyleSheet(
      QStringLiteral("QPlainTextEdit { color: %1; background: %2; border: 1px solid %3;"
                     " border-radius: 8px; font-family: monospace; font-size: 11px; padding: 6px; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder)));
  grid->addWidget(preview_, 0, 0);
  copy_ = new QPushButton(frame);
  copy_->setObjectName(QStringLiteral("copyConfig"));
  copy_->setAutoDefault(false);
  copy_->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 11px;"
                                      " padding: 3px 10px; font-weight: 600; }")
                           .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor)));
  // Same grid cell as the preview, so the button floats over its top right corner; raise() keeps
  // it above the text.
  grid->addWidget(copy_, 0, 0, Qt::AlignTop | Qt::AlignRight);
  copy_->raise();
  column->addWidget(frame);
  connect(copy_, &QPushButton::clicked, this, [this] { copy_config(); });
}

// Changes only the shared state and leaves the redraw to the view's refresh, so other readers of
// selected_client see the same choice.
void ClientWizardCard::select(oversight::McpClientTarget target) {
  view_.state().selected_client = target;
  view_.refresh();
}

void ClientWizardCard::apply() {
  const auto& l = view_.context().language;
  const auto& state = view_.state();
  setTitle(q(l.t("One-Click AI Client Config Wizard", "一键 AI 客户端配置向导")));
  for (std::size_t i = 0; i < tabs_.size(); ++i) {
    const bool chosen = oversight::kAllClientTargets[i] == state.selected_client;
    // A click flips a checkable button by itself, even the tab already chosen. Setting the mark
    // from selected_client puts it right again.
    tabs_[i]->setChecked(chosen);
    tabs_[i]->setStyleSheet(
        chosen ? QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 6px;"
                                " padding: 4px 10px; font-weight: 700; }")
                     .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kLuminousCursor))
               : QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 6px;"
                                " padding: 4px 10px; font-weight: 500; }")
                     .arg(brand::css(brand::kFrostText), brand::css(brand::kMutedText, 0.12)));
  }
  const auto config = view_.active_config();
  const auto card = view_.server_card();
  // An HTTP client's snippet only while the endpoint listens: otherwise its URL would lead
  // nowhere, or to whoever holds that port.
  const auto unavailable = oversight::wizard_unavailable_text(state.selected_client, card, l);
  instructions_->setText(q(unavailable ? *unavailable : config.instructions));
  instructions_->setStyleSheet(
      QStringLiteral("color: %1;").arg(brand::css(unavailable ? brand::kWarnAmber : brand::kMutedText)));
  preview_->setVisible(!unavailable);
  copy_->setVisible(!unavailable);
  // The token is dereferenced only in the available branch. Otherwise the text comes from a
  // default SecretString, so the hidden preview does not keep the previous snippet.
  const SecretString shown =
      unavailable ? SecretString()
                  : oversight::client_config_preview(state.selected_client, card.port,
                                                     view_.context().store.mcp_bearer_token->view(), state.reveal_token,
                                                     state.resolved_cli_path.string(), card.bind);
  const QString text = q(shown.view());
  // setPlainText() drops the reader's selection and scroll position, so a refresh with unchanged
  // text leaves the editor alone.
  if (preview_->toPlainText() != text) preview_->setPlainText(text);
  const bool copied = state.copied_config == state.selected_client;
  copy_->setIcon(brand::icon(copied ? "done-filled" : "copy", brand::kDeepNavyDark));
  copy_->setText(q(copied ? l.t("Copied!", "已复制！") : l.t("Copy Config", "复制配置")));
  copy_->setAccessibleName(q(l.t("Copy Config", "复制配置")));
}

void ClientWizardCard::copy_config() {
  // Repeats the check that hides the button in apply(), because the server's state may have
  // changed since the last refresh.
  if (oversight::wizard_unavailable_text(view_.state().selected_client, view_.server_card(), view_.context().language))
    return;
  const auto config = view_.active_config();
  QApplication::clipboard()->clear();
  // Takes the text from active_config() and not from the preview, which is built separately and
  // depends on reveal_token.
  QApplication::clipboard()->setText(q(config.content.view()));
  view_.state().copied_config = config.target;
  view_.context().ui.toast_presenter().show(oversight::copied_config_toast(config.title));
  view_.refresh();
  QPointer<McpSettingsView> self(&view_);
  const auto target = config.target;
  QTimer::singleShot(kWizardCopiedMs, &view_, [self, target] {
    // Clears the mark only if it still belongs to this copy's client. Copy A at 0 s and B at 1 s:
    // A's timer at 2 s finds B and returns, and B's own timer clears the mark at 3 s.
    if (!self || self->state().copied_config != target) return;
    self->state().copied_config.reset();
    self->refresh();
  });
}

}  // namespace quarrin::app
