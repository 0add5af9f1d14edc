#pragma once
// One AI file write waiting for the operator: which client writes which file on which host, the
// lines it adds and removes, how the file will be written (a backup beside it only when the write
// really makes one), the diff itself, and an optional reason returned with a denial. "Approve &
// Write" (Ctrl+Return) and Deny (Escape) answer once, like the command card.
#include <QFrame>
#include <optional>
#include <string>

#include "quarrin/app/oversight/approval_panel.hpp"
#include "quarrin/app/store/published.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/window/shell_context.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quarrin::app {

class CountdownBadge;
class EnvBadge;
class UnifiedDiffView;

class DiffApprovalCard : public QFrame {
 public:
  DiffApprovalCard(ShellContext& context, QWidget* parent);
  void show_request(const PendingDiffApproval& pending, std::size_t queue_total);
  void approve();
  void deny();

  QPushButton* approve_button() const noexcept { return approve_; }
  QPushButton* deny_button() const noexcept { return deny_; }
  QLineEdit* reason_field() const noexcept { return reason_field_; }
  UnifiedDiffView* diff_view() const noexcept { return diff_; }
  CountdownBadge* countdown() const noexcept { return countdown_; }
  const oversight::DiffCard& model() const noexcept { return card_; }

 private:
  void apply();
  void finished(const std::string& request_id);

  ShellContext& context_;
  std::optional<PendingDiffApproval> pending_;
  std::size_t queue_total_ = 1;
  oversight::AnswerGuard guard_;
  oversight::DiffCard card_;

  QLabel* icon_;
  QLabel* title_;
  EnvBadge* env_;
  QLabel* counter_;
  QLabel* origin_;
  QLabel* path_;
  CountdownBadge* countdown_;
  QLabel* added_;
  QLabel* removed_;
  QLabel* mode_;
  QLabel* password_;
  UnifiedDiffView* diff_;
  QLineEdit* reason_field_;
  QPushButton* deny_;
  QPushButton* approve_;
  Subscription language_subscription_;
};

}  // namespace quarrin::app
