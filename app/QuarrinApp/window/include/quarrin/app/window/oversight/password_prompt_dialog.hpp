#pragma once
// The account password asked before an approval the daemon marked for confirmation: a modal
// dialog over the approval panel with the reason (what is being approved, hidden characters
// written out) and the authentication module's own prompt. The answer goes to PAM's worker thread
// once; cancelling, closing or a withdrawn question (the approval timed out, the application
// quits) answers with nothing, which refuses the approval.
#include <QDialog>
#include <functional>

#include "quarrin/app/keyring/main_thread_prompt.hpp"

class QLineEdit;

namespace quarrin::app {

class LanguageStore;

class PasswordPromptDialog : public QDialog {
 public:
  PasswordPromptDialog(const PasswordPromptRequest& request, PamPasswordAnswer answer, LanguageStore& language,
                       QWidget* parent);
  ~PasswordPromptDialog() override;
  QLineEdit* field() const noexcept { return field_; }

 private:
  void respond(bool confirmed);
  PamPasswordAnswer answer_;
  QLineEdit* field_;
};

// The application's password prompt for PamAuthenticator: each question shown on the main thread
// over the window `parent()` gives when it is asked (the approval panel, else the main window).
PasswordPrompt qt_password_prompt(std::function<QWidget*()> parent, LanguageStore& language);

}  // namespace quarrin::app
