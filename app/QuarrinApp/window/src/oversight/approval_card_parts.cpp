#include "quarrin/app/window/oversight/approval_card_parts.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/oversight/approval_panel_model.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/oversight/store_ops.hpp"
#include "quarrin/app/window/brand/brand.hpp"

namespace quarrin::app {

ApprovalCard::ApprovalCard(ViewContext& context, Kind kind, const char* object_name, QWidget* parent)
    : QFrame(parent), context_(context), kind_(kind) {
  setObjectName(QString::fromLatin1(object_name));
  setMinimumWidth(560);
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  content_ = new QWidget(this);
  column_ = new QVBoxLayout(content_);
  column_->setContentsMargins(18, 18, 18, 18);
  column_->setSpacing(14);
  root->addWidget(content_, 1);
  reason_field_ = new QLineEdit(content_);
  reason_field_->setObjectName(QStringLiteral("denialReason"));

  auto* divider = new QFrame(this);
  divider->setFixedHeight(1);
  divider->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(brand::kSubtleBorder, 0.35)));
  root->addWidget(divider);
  auto* footer = new QWidget(this);
  footer_row_ = new QHBoxLayout(footer);
  footer_row_->setContentsMargins(18, 13, 18, 13);
  footer_row_->addStretch();
  deny_ = make_answer_button(footer, "denyButton");
  approve_ = make_answer_button(footer, "approveButton");
  footer_row_->addWidget(deny_);
  footer_row_->addWidget(approve_);
  root->addWidget(footer);
  connect(deny_, &QPushButton::clicked, this, [this] { deny(); });
  connect(approve_, &QPushButton::clicked, this, [this] { approve(); });
}

void ApprovalCard::follow_language() {
  language_subscription_ = context_.language.language.observe([this](const UiLanguage&) { apply(); });
}

bool ApprovalCard::show_id(const std::string& request_id, std::size_t queue_total) {
  const bool changed = request_id_ != request_id;
  request_id_ = request_id;
  queue_total_ = queue_total;
  return changed;
}

void ApprovalCard::style_card(bool production, const QString& border_css) {
  setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: %3px solid %4; border-radius: 14px; }")
                    .arg(objectName(), brand::css(brand::kDeepNavy))
                    .arg(production ? 2 : 1)
                    .arg(border_css));
}

void ApprovalCard::style_answers(const std::string& deny_label, const std::string& approve_label, bool production,
                                 bool lock, bool enabled) {
  style_deny_button(deny_, QString::fromStdString(deny_label));
  style_approve_button(approve_, QString::fromStdString(approve_label), production, lock);
  deny_->setEnabled(enabled);
  approve_->setEnabled(enabled);
}

void ApprovalCard::approve() { answer(true); }
void ApprovalCard::deny() { answer(false); }

void ApprovalCard::answer(bool approved) {
  if (!request_id_ || !guard_.begin(*request_id_)) return;
  const std::string id = *request_id_;
  std::optional<ApprovalScope> scope;
  std::optional<std::string> reason;
  if (approved) {
    scope = chosen_scope();
  } else {
    reason = oversight::denial_reason(reason_field_->text().toStdString(), kind_ == Kind::Command
                                                                               ? oversight::kCommandDenialFallback
                                                                               : oversight::kDiffDenialFallback);
  }
  apply();
  QPointer<ApprovalCard> self(this);
  // On the store's guard: the answer reaches the daemon even if the panel goes meanwhile.
  context_.store.guard().spawn(
      [](AppStore* store, Kind kind, std::string id, bool approved, std::optional<ApprovalScope> scope,
         std::optional<std::string> reason, QPointer<ApprovalCard> self) -> boost::asio::awaitable<void> {
        if (kind == Kind::Command)
          co_await store->approvals().respond_to_command_approval(id, approved, scope, std::move(reason));
        else
          co_await store->approvals().respond_to_diff_approval(id, approved, std::move(reason));
        if (self) self->finished(id);
      }(&context_.store, kind_, id, approved, scope, std::move(reason), self),
      approved ? "approval answer" : "denial answer");
}

void ApprovalCard::finished(const std::string& request_id) {
  guard_.finish(request_id);
  apply();
}

QPushButton* make_answer_button(QWidget* parent, const char* object_name) {
  auto* b = new QPushButton(parent);
  b->setObjectName(QString::fromLatin1(object_name));
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::TabFocus);
  return b;
}

void style_deny_button(QPushButton* deny, const QString& label) {
  deny->setText(label + QStringLiteral("   ") + QString::fromUtf8(oversight::kDenyKeyHint.data()));
  deny->setAccessibleName(label);
  deny->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
                     " padding: 7px 14px; font-size: 12px; }"
                     "QPushButton:disabled { color: %4; }")
          .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder),
               brand::css(brand::kMutedText, 0.6)));
}

void style_approve_button(QPushButton* approve, const QString& label, bool production, bool lock) {
  const QColor text = production ? Qt::white : brand::kDeepNavyDark;
  const QColor fill = production ? brand::kProdCrimson : brand::kLuminousCursor;
  approve->setIcon(lock ? brand::icon("lock-filled", text) : QIcon());
  // '&' would mark a mnemonic in a button's text ("Approve & Write").
  approve->setText(QString(label).replace(QLatin1Char('&'), QStringLiteral("&&")) + QStringLiteral("   ") +
                   QString::fromUtf8(oversight::kApproveKeyHint.data()));
  approve->setAccessibleName(label);
  approve->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 7px;"
                                        " padding: 7px 16px; font-size: 12.5px; font-weight: 700; }"
                                        "QPushButton:disabled { background: %3; }")
                             .arg(brand::css(text), brand::css(fill), brand::css(fill, 0.55)));
}

void paint_icon_tile(QLabel* tile, std::string_view symbol, const QColor& colour, double fill_opacity) {
  QPixmap pixmap(36 * tile->devicePixelRatio(), 36 * tile->devicePixelRatio());
  pixmap.setDevicePixelRatio(tile->devicePixelRatio());
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(brand::with_alpha(colour, fill_opacity));
  p.drawRoundedRect(QRectF(0, 0, 36, 36), 8, 8);
  p.drawPixmap(QRect(9, 9, 18, 18), brand::icon(symbol, colour).pixmap(18, 18));
  p.end();
  tile->setFixedSize(36, 36);
  tile->setPixmap(pixmap);
}

QLabel* plain_label(QWidget* parent, const QString& css) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  if (!css.isEmpty()) l->setStyleSheet(css);
  return l;
}

QLabel* warning_line(QWidget* parent, const char* object_name) {
  QLabel* line = plain_label(
      parent, QStringLiteral("color: %1; font-size: 11.5px; font-weight: 600;").arg(brand::css(brand::kWarnAmber)));
  line->setObjectName(QString::fromLatin1(object_name));
  line->setWordWrap(true);
  return line;
}

QLabel* make_client_ordinal(QWidget* parent) {
  QLabel* l = plain_label(parent, QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 8px;"
                                                 " padding: 0px 5px; font-family: monospace; font-size: 10.5px;"
                                                 " font-weight: 700;")
                                      .arg(brand::css(brand::kFrostText), brand::css(brand::kDeepNavyDark),
                                           brand::css(brand::kLuminousCursor, 0.6)));
  l->setObjectName(QStringLiteral("clientOrdinal"));
  return l;
}

QLabel* make_requester_line(QWidget* parent) {
  QLabel* l = plain_label(parent, QStringLiteral("color: %1; font-size: 10.5px;").arg(brand::css(brand::kMutedText)));
  l->setObjectName(QStringLiteral("approvalRequester"));
  // A long path is cut in the middle by the layout rather than widening the card.
  l->setMinimumWidth(1);
  return l;
}

void show_requester(QLabel* ordinal, QLabel* requester, const std::optional<std::string>& ordinal_text,
                    const std::string& requester_text) {
  ordinal->setVisible(ordinal_text.has_value());
  ordinal->setText(QString::fromStdString(ordinal_text.value_or("")));
  requester->setVisible(!requester_text.empty());
  requester->setText(QString::fromStdString(requester_text));
  requester->setToolTip(QString::fromStdString(requester_text));
}

}  // namespace quarrin::app
