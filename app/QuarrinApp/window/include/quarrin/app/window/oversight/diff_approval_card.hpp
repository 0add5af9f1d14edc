#pragma once
// One AI file write waiting for the operator: which client writes which file on which host, the
// lines it adds and removes, how the file will be written (a backup beside it only when the write
// really makes one), the diff itself, and an optional reason returned with a denial. "Approve &
// Write" (Ctrl+Return) and Deny (Escape) answer once, like the command card.
#include <optional>

#include "quarrin/app/window/oversight/approval_card_parts.hpp"

class QLabel;

namespace quarrin::app {

class EnvBadge;
class UnifiedDiffView;

class DiffApprovalCard : public ApprovalCard {
 public:
  DiffApprovalCard(ViewContext& context, QWidget* parent);
  void show_request(const PendingDiffApproval& pending, std::size_t queue_total);

  UnifiedDiffView* diff_view() const noexcept { return diff_; }
  const oversight::DiffCard& model() const noexcept { return card_; }

 private:
  void apply() override;

  std::optional<PendingDiffApproval> pending_;
  oversight::DiffCard card_;

  QLabel* icon_;
  QLabel* title_;
  EnvBadge* env_;
  QLabel* counter_;
  QLabel* origin_;
  QLabel* client_ordinal_;
  QLabel* requester_;
  QLabel* path_;
  QLabel* startup_;  // the file is one shells or tools read when they start
  QLabel* added_;
  QLabel* removed_;
  QLabel* mode_;
  QLabel* password_;
  UnifiedDiffView* diff_;
};

}  // namespace quarrin::app
