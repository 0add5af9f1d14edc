#pragma once
// One AI command waiting for the operator: who asks (client, host and its environment), why the
// policy asks, the command itself (whole, selectable, hidden characters written out), the scope of
// an approval and an optional reason returned with a denial. A production host gets crimson
// accents, a thicker border and a warning banner. Approve (Ctrl+Return) and Deny (Escape) answer
// once: while the answer is on its way both do nothing and Approve reads "Verifying..."; the store
// asks for the account password first when the daemon demands it.
#include <QFrame>
#include <optional>
#include <string>

#include "quarrin/app/oversight/approval_panel.hpp"
#include "quarrin/app/store/published.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/window/shell_context.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace quarrin::app {

class CountdownBadge;
class EnvBadge;
class RiskBadge;

class CommandApprovalCard : public QFrame {
 public:
  CommandApprovalCard(ShellContext& context, QWidget* parent);
  // The request shown; another id resets the scope and the reason.
  void show_request(const PendingCommandApproval& pending, std::size_t queue_total);
  void approve();
  void deny();

  // For tests and the panel.
  QPushButton* approve_button() const noexcept { return approve_; }
  QPushButton* deny_button() const noexcept { return deny_; }
  QComboBox* scope_picker() const noexcept { return scope_; }
  QLineEdit* reason_field() const noexcept { return reason_field_; }
  QPlainTextEdit* command_box() const noexcept { return command_; }
  CountdownBadge* countdown() const noexcept { return countdown_; }
  const oversight::CommandCard& model() const noexcept { return card_; }

 private:
  void apply();
  void finished(const std::string& request_id);

  ShellContext& context_;
  std::optional<PendingCommandApproval> pending_;
  std::size_t queue_total_ = 1;
  oversight::AnswerGuard guard_;
  oversight::CommandCard card_;

  QLabel* icon_;
  QLabel* title_;
  RiskBadge* risk_;
  QLabel* counter_;
  QLabel* client_caption_;
  QLabel* client_;
  QLabel* host_caption_;
  QLabel* host_;
  EnvBadge* env_;
  CountdownBadge* countdown_;
  QFrame* banner_;
  QLabel* banner_text_;
  QLabel* banner_password_;
  QLabel* reason_;
  QLabel* command_caption_;
  QPlainTextEdit* command_;
  QLabel* scope_caption_;
  QComboBox* scope_;
  QLabel* reason_caption_;
  QLineEdit* reason_field_;
  QLabel* footer_password_;
  QPushButton* deny_;
  QPushButton* approve_;
  Subscription language_subscription_;
};

}  // namespace quarrin::app
