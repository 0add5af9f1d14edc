#pragma once
// One AI command waiting for the operator: who asks (client, host and its environment), why the
// policy asks, the command itself (whole, selectable, hidden characters written out), the scope of
// an approval and an optional reason returned with a denial. A production host gets crimson
// accents, a thicker border and a warning banner. Approve (Ctrl+Return) and Deny (Escape) answer
// once, as every approval card does; Approve reads "Verifying..." meanwhile.
#include <optional>

#include "quarrin/app/window/oversight/approval_card_parts.hpp"

class QComboBox;
class QLabel;
class QPlainTextEdit;

namespace quarrin::app {

class EnvBadge;
class RiskBadge;

class CommandApprovalCard : public ApprovalCard {
 public:
  CommandApprovalCard(ViewContext& context, QWidget* parent);
  // The request shown, with the count of its client's requests waiting behind it; another id
  // resets the scope and the reason.
  void show_request(const PendingCommandApproval& pending, std::size_t queue_total, std::size_t more_from_client = 0);

  // For tests and the panel.
  QComboBox* scope_picker() const noexcept { return scope_; }
  QPlainTextEdit* command_box() const noexcept { return command_; }
  const oversight::CommandCard& model() const noexcept { return card_; }

 private:
  void apply() override;
  std::optional<ApprovalScope> chosen_scope() const override;

  std::optional<PendingCommandApproval> pending_;
  std::size_t more_from_client_ = 0;
  oversight::CommandCard card_;

  QLabel* icon_;
  QLabel* title_;
  RiskBadge* risk_;
  QLabel* counter_;
  QLabel* client_caption_;
  QLabel* client_;
  QLabel* client_ordinal_;
  QLabel* requester_;
  QLabel* client_queue_;
  QLabel* host_caption_;
  QLabel* host_;
  EnvBadge* env_;
  QFrame* banner_;
  QLabel* banner_text_;
  QLabel* banner_password_;
  QLabel* reason_;
  QLabel* terminal_;  // what holds the terminal a typed command goes to
  QLabel* startup_;   // a start-up file the command may change
  QLabel* command_caption_;
  QPlainTextEdit* command_;
  QLabel* scope_caption_;
  QComboBox* scope_;
  QLabel* reason_caption_;
  QLabel* footer_password_;
};

}  // namespace quarrin::app
