/*
 * Shows one pending diff approval and sends the user's yes or no to the approvals store.
 * show_request() takes in a request, and apply() turns it, the queue length, the submitting state
 * and the language into texts, colours and button states. approve() and deny() first claim the
 * request's id in guard_, then spawn a coroutine that awaits the store and calls finished() if the
 * card still exists. Answers are tracked by id because the card may already show another request
 * when an earlier answer completes.
 */
#include "quarrin/app/window/diff_approval_card.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/approvals.hpp"
#include "quarrin/app/widgets/badges.hpp"
#include "quarrin/app/window/approval_card_parts.hpp"
#include "quarrin/app/window/brand.hpp"
#include "quarrin/app/window/countdown_badge.hpp"
#include "quarrin/app/window/unified_diff_view.hpp"
#include "quarrin/app/window/view_support.hpp"

namespace quarrin::app {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

const QColor kAddedGreen = colour_from_hex("#10B981");

// The one colour serves twice: solid for the text and, at the alpha given by fill, for the
// background behind it. With 0.16 the chip is a faint tint under full-strength text.
QString chip_css(const QColor& colour, double fill) {
  return QStringLiteral(
             "color: %1; background: %2; border-radius: 9px; padding: 2px 8px; font-size: 11px;"
             " font-family: monospace; font-weight: 700;")
      .arg(brand::css(colour), brand::css(colour, fill));
}

}  // namespace

// Builds the widgets once and leaves their texts empty, since apply() fills them when a request
// arrives. The language subscription comes last, so that its callback can only meet finished
// widgets.
DiffApprovalCard::DiffApprovalCard(ShellContext& context, QWidget* parent) : QFrame(parent), context_(context) {
  setObjectName(QStringLiteral("diffApprovalCard"));
  setMinimumWidth(560);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(18, 18, 18, 14);
  column->setSpacing(12);
  root->addWidget(content, 1);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  icon_ = new QLabel(content);
  header->addWidget(icon_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* first = new QHBoxLayout;
  first->setSpacing(8);
  title_ = plain_label(
      content, QStringLiteral("color: %1; font-size: 15px; font-weight: 700;").arg(brand::css(brand::kFrostText)));
  first->addWidget(title_);
  env_ = new EnvBadge(HostEnv::Dev, true, content);
  first->addWidget(env_);
  counter_ =
      plain_label(content, QStringLiteral("color: %1; font-family: monospace; font-size: 10px; font-weight: 700;")
                               .arg(brand::css(brand::kMutedText)));
  counter_->setObjectName(QStringLiteral("queueCounter"));
  first->addWidget(counter_);
  first->addStretch();
  titles->addLayout(first);
  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  origin_ = plain_label(
      content, QStringLiteral("color: %1; font-size: 11.5px; font-weight: 500;").arg(brand::css(brand::kMutedText)));
  origin_->setObjectName(QStringLiteral("diffOrigin"));
  second->addWidget(origin_);
  path_ = plain_label(content, QStringLiteral("color: %1; font-size: 11.5px; font-weight: 600; font-family: monospace;")
                                   .arg(brand::css(brand::kLuminousCursor)));
  path_->setObjectName(QStringLiteral("diffPath"));
  second->addWidget(path_, 1);
  titles->addLayout(second);
  header->addLayout(titles, 1);
  // The 15 and false only hold until show_request() starts the badge with the request's own
  // arrival time and timeout.
  countdown_ = new CountdownBadge(15, false, context_.language, content);
  header->addWidget(countdown_, 0, Qt::AlignTop);
  column->addLayout(header);

  auto* chips = new QHBoxLayout;
  chips->setSpacing(8);
  added_ = plain_label(content, chip_css(kAddedGreen, 0.16));
  added_->setObjectName(QStringLiteral("addedLines"));
  removed_ = plain_label(content, chip_css(brand::kProdCrimson, 0.16));
  removed_->setObjectName(QStringLiteral("removedLines"));
  mode_ = plain_label(content, QStringLiteral("color: %1; background: %2; border-radius: 9px; padding: 2px 8px;"
                                              " font-size: 10.5px; font-weight: 600;")
                                   .arg(brand::css(brand::kSeaGlassTeal), brand::css(brand::kSeaGlassTeal, 0.14)));
  mode_->setObjectName(QStringLiteral("writeMode"));
  password_ = plain_label(
      content, QStringLiteral("color: %1; font-size: 10.5px; font-weight: 700;").arg(brand::css(brand::kProdCrimson)));
  password_->setObjectName(QStringLiteral("passwordChip"));
  for (QWidget* w : std::initializer_list<QWidget*>{added_, removed_, mode_, password_}) chips->addWidget(w);
  chips->addStretch();
  column->addLayout(chips);

  diff_ = new UnifiedDiffView(content);
  diff_->setMinimumHeight(200);
  column->addWidget(diff_, 1);

  reason_field_ = new QLineEdit(content);
  reason_field_->setObjectName(QStringLiteral("denialReason"));
  column->addWidget(reason_field_);

  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(brand::kSubtleBorder, 0.35)));
  root->addWidget(divider);
  auto* footer = new QWidget(this);
  auto* footer_row = new QHBoxLayout(footer);
  footer_row->setContentsMargins(18, 13, 18, 13);
  footer_row->addStretch();
  deny_ = make_answer_button(footer, "denyButton");
  approve_ = make_answer_button(footer, "approveButton");
  footer_row->addWidget(deny_);
  footer_row->addWidget(approve_);
  root->addWidget(footer);

  connect(deny_, &QPushButton::clicked, this, [this] { deny(); });
  connect(approve_, &QPushButton::clicked, this, [this] { approve(); });
  language_subscription_ = context_.language.language.observe([this](const UiLanguage&) { apply(); });
}

// Showing the same id again refreshes the texts and the queue counter only. If the queue shrinks
// from 3 to 2 while this request stays in front, a half-typed reason, the running countdown and
// the loaded diff are left as they are.
void DiffApprovalCard::show_request(const PendingDiffApproval& pending, std::size_t queue_total) {
  // This must be worked out before pending_ is overwritten below; afterwards the two ids would be
  // equal and a new request would keep the old reason, countdown and diff.
  const bool changed = !pending_ || pending_->id() != pending.id();
  pending_ = pending;
  queue_total_ = queue_total;
  if (changed) {
    reason_field_->clear();
    countdown_->start(pending.received_at, pending.request.timeout_sec);
    diff_->set_diff(pending.request.unified_diff);
  }
  apply();
}

void DiffApprovalCard::apply() {
  // The language observer can call this before a request has been shown, and the code below
  // dereferences pending_.
  if (!pending_) return;
  // The submitting flag is looked up by the shown request's id, so an answer still under way for
  // another id does not count against this one.
  card_ = oversight::diff_card(*pending_, queue_total_, guard_.submitting(pending_->id()), context_.language);
  const bool prod = card_.production;
  // The selector names this object because a bare QFrame rule would also reach child frames and
  // labels, QLabel being a QFrame. Production gets a 2px crimson border, other environments a 1px
  // teal one.
  setStyleSheet(
      QStringLiteral("QFrame#diffApprovalCard { background: %1; border: %2px solid %3; border-radius: 14px; }")
          .arg(brand::css(brand::kDeepNavy))
          .arg(prod ? 2 : 1)
          .arg(brand::css(prod ? brand::kProdCrimson : brand::kSeaGlassTeal)));
  paint_icon_tile(icon_, "doc.badge.gearshape.fill", prod ? brand::kProdCrimson : brand::kLuminousCursor, 0.22);
  title_->setText(q(card_.title));
  env_->set_env(card_.env);
  counter_->setVisible(card_.counter.has_value());
  counter_->setText(q(card_.counter.value_or("")));
  origin_->setText(q(card_.origin));
  // Cutting in the middle keeps both the start of the path and the file name. The floor of 120
  // matters while the label is still narrow: at a width of 40 the text is fitted to 120, at 300 it
  // is fitted to 300. The tooltip and accessible name carry the whole path.
  path_->setText(QFontMetrics(path_->font()).elidedText(q(card_.path), Qt::ElideMiddle, std::max(120, path_->width())));
  path_->setToolTip(q(card_.path));
  path_->setAccessibleName(q(card_.path));
  added_->setText(q(card_.added));
  removed_->setText(q(card_.removed));
  mode_->setText(q(card_.write_mode));
  mode_->setAccessibleName(q(card_.write_mode));
  password_->setVisible(card_.password_chip.has_value());
  password_->setText(q(card_.password_chip.value_or("")));
  reason_field_->setPlaceholderText(q(card_.reason_placeholder));
  style_deny_button(deny_, q(card_.deny_label));
  style_approve_button(approve_, q(card_.approve_label), prod, card_.approve_shows_lock);
  deny_->setEnabled(card_.buttons_enabled);
  approve_->setEnabled(card_.buttons_enabled);
}

// A second click for the same request ends at begin() when the guard refuses the id. Once it is
// accepted, apply() redraws the card with the submitting state before the request goes out.
void DiffApprovalCard::approve() {
  if (!pending_ || !guard_.begin(pending_->id())) return;
  // Copied because show_request() may replace pending_ while the coroutine is waiting.
  const std::string id = pending_->id();
  apply();
  QPointer<DiffApprovalCard> self(this);
  // The lambda captures nothing and takes its data as parameters. Parameters are copied into the
  // coroutine's frame, whereas captures would live in the temporary lambda, which is gone once
  // this statement ends.
  context_.store.guard().spawn(
      [](AppStore* store, std::string id, QPointer<DiffApprovalCard> self) -> boost::asio::awaitable<void> {
        co_await store->approvals().respond_to_diff_approval(id, true, std::nullopt);
        // The card may have been destroyed during the wait; QPointer then reads as null and the
        // answer has still been sent.
        if (self) self->finished(id);
      }(&context_.store, id, self),
      "diff approval");
}

void DiffApprovalCard::deny() {
  if (!pending_ || !guard_.begin(pending_->id())) return;
  const std::string id = pending_->id();
  // Read now rather than after the wait, because show_request() clears the field as soon as a
  // request with another id arrives.
  const std::string reason =
      oversight::denial_reason(reason_field_->text().toStdString(), oversight::kDiffDenialFallback);
  apply();
  QPointer<DiffApprovalCard> self(this);
  context_.store.guard().spawn(
      [](AppStore* store, std::string id, std::string reason,
         QPointer<DiffApprovalCard> self) -> boost::asio::awaitable<void> {
        co_await store->approvals().respond_to_diff_approval(id, false, std::move(reason));
        if (self) self->finished(id);
      }(&context_.store, id, reason, self),
      "diff denial");
}

// Releases the id that was answered, not the one on display. If A's answer completes while B is
// shown, A is released and apply() redraws B from B's own state.
void DiffApprovalCard::finished(const std::string& request_id) {
  guard_.finish(request_id);
  apply();
}

}  // namespace quarrin::app
