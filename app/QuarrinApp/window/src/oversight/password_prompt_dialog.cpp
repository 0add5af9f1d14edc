/*
 * Shows a modal password question and hands the result to a callback: a SecretString when
 * confirmed, nullopt otherwise. Confirming, cancelling, closing and destroying the dialog all lead
 * to respond(), which gives away the callback on first use, so the asker gets one answer.
 * qt_password_prompt() wraps the dialog for callers elsewhere by supplying two functions, one that
 * queues work on the application's thread and one that shows the dialog and returns a way to
 * withdraw it.
 */
#include "quarrin/app/window/oversight/password_prompt_dialog.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/oversight/visible_text.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

namespace {}  // namespace

PasswordPromptDialog::PasswordPromptDialog(const PasswordPromptRequest& request, PamPasswordAnswer answer,
                                           LanguageStore& language, QWidget* parent)
    : QDialog(parent), answer_(std::move(answer)) {
  setObjectName(QStringLiteral("passwordPrompt"));
  const QString title = q(language.t("Password Required", "需要密码确认"));
  setWindowTitle(title);
  setAccessibleName(title);
  setModal(true);
  setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  // The dialog frees itself once closed. The code that shows it keeps a guarded pointer and no
  // ownership.
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumWidth(420);
  setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText)));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 18, 22, 16);
  layout->setSpacing(10);
  auto* head = new QLabel(title, this);
  head->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
  layout->addWidget(head);
  auto* reason = new QLabel(this);
  reason->setObjectName(QStringLiteral("passwordReason"));
  // The reason and message come from the request, so they are shown as plain text and markup in
  // them is not rendered. The reason may run over several lines and keeps its line feeds and tabs;
  // the message is passed with the default options.
  reason->setTextFormat(Qt::PlainText);
  reason->setWordWrap(true);
  reason->setText(q(oversight::reveal_hidden(request.reason, {.keep_line_feeds = true, .keep_tabs = true})));
  reason->setAccessibleName(reason->text());
  layout->addWidget(reason);
  auto* message = new QLabel(this);
  message->setTextFormat(Qt::PlainText);
  message->setStyleSheet(QStringLiteral("color: %1;").arg(brand::css(brand::kMutedText)));
  message->setText(
      q(oversight::reveal_hidden(request.message.empty() ? language.t("Password:", "密码：") : request.message)));
  layout->addWidget(message);
  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("passwordField"));
  field_->setAccessibleName(q(language.t("Account password", "账户密码")));
  field_->setEchoMode(request.echo ? QLineEdit::Normal : QLineEdit::Password);
  layout->addWidget(field_);
  auto* buttons = new QDialogButtonBox(this);
  auto* cancel = buttons->addButton(q(language.t("Cancel", "取消")), QDialogButtonBox::RejectRole);
  auto* confirm = buttons->addButton(q(language.t("Confirm", "确认")), QDialogButtonBox::AcceptRole);
  cancel->setAccessibleName(cancel->text());
  confirm->setAccessibleName(confirm->text());
  // Return in the password field confirms.
  confirm->setDefault(true);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { respond(true); });
  connect(buttons, &QDialogButtonBox::rejected, this, [this] { respond(false); });
  // Escape, the window's close button and a withdrawn question all end here.
  connect(this, &QDialog::rejected, this, [this] { respond(false); });
  field_->setFocus();
}

// Covers a dialog destroyed without being closed, for instance along with its parent: the asker
// still gets nullopt. The field is still usable here because child widgets are deleted later, in
// the base class destructor.
PasswordPromptDialog::~PasswordPromptDialog() { respond(false); }

void PasswordPromptDialog::respond(bool confirmed) {
  if (!answer_) return;
  // The callback is taken out before anything else happens. Closing the dialog below emits
  // rejected after a cancel, which calls respond(false) again, and that second call finds answer_
  // empty and returns.
  auto reply = std::exchange(answer_, nullptr);
  if (confirmed) {
    QByteArray typed = field_->text().toUtf8();
    // The secret is built before the byte buffer is wiped, since it is read from that buffer. An
    // empty field still yields a secret of length zero, which the asker can tell apart from the
    // nullopt of a cancel.
    SecretString secret(std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
    secure_wipe(typed.data(), static_cast<std::size_t>(typed.size()));
    field_->clear();
    reply(std::move(secret));
  } else {
    field_->clear();
    reply(std::nullopt);
  }
  // When the call comes from the rejected signal, the dialog is already hidden and must not be
  // finished a second time.
  if (isVisible()) done(confirmed ? Accepted : Rejected);
}

PasswordPrompt qt_password_prompt(std::function<QWidget*()> parent, LanguageStore& language) {
  auto post = [](std::function<void()> job) {
    // Queued delivery runs the job later in the application object's thread, whichever thread
    // posted it. Without an application object the job is dropped.
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
  };
  // The parent is looked up for each question, so the dialog attaches to the window that is
  // current then. The language store is held by reference and must outlive the returned prompt.
  auto show = [parent = std::move(parent), &language](const PasswordPromptRequest& request,
                                                      PamPasswordAnswer answer) -> std::function<void()> {
    auto* dialog = new PasswordPromptDialog(request, std::move(answer), language, parent ? parent() : nullptr);
    // open() returns at once, unlike exec(), so the answer arrives through the callback while the
    // event loop keeps running.
    dialog->open();
    dialog->raise();
    dialog->activateWindow();
    QPointer<PasswordPromptDialog> shown(dialog);
    return [shown] {
      // Withdrawing closes the dialog, which ends in respond(false). If it has already been
      // answered and deleted, the pointer is null and nothing happens.
      if (shown) shown->close();
    };
  };
  return main_thread_password_prompt(post, show);
}

}  // namespace quarrin::app
