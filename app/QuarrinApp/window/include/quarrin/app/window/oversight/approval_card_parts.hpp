#pragma once
// What the command and diff approval cards share: the card itself (a rounded frame over a column
// of the card's own rows, a divider and a footer with "Deny  Esc" and the approve button) and its
// answer, sent once per request: while it is on its way both buttons do nothing and the card
// shows it as verifying; the store asks for the account password first when the daemon demands
// it. Also the answer buttons' looks (the filled approve button, white on crimson for production
// and dark on luminous otherwise, with its key hint and the lock of a password confirmation), the
// header's icon tile, and plain-text labels for what an agent or a host wrote.
#include <QFrame>
#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/oversight/approval_panel_model.hpp"
#include "quarrin/app/support/published.hpp"
#include "quarrin/app/store/store_records.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;
class QColor;

namespace quarrin::app {

class CountdownBadge;

class ApprovalCard : public QFrame {
 public:
  enum class Kind { Command, Diff };

  // The operator's answers to the request shown (Ctrl+Return and Escape in the panel).
  void approve();
  void deny();

  QPushButton* approve_button() const noexcept { return approve_; }
  QPushButton* deny_button() const noexcept { return deny_; }
  QLineEdit* reason_field() const noexcept { return reason_field_; }
  CountdownBadge* countdown() const noexcept { return countdown_; }

 protected:
  ApprovalCard(ViewContext& context, Kind kind, const char* object_name, QWidget* parent);

  QWidget* content() const noexcept { return content_; }
  QVBoxLayout* column() const noexcept { return column_; }
  QHBoxLayout* footer_row() const noexcept { return footer_row_; }  // a widget inserted at 0 sits left
  // Called once the card's own rows exist: the texts follow the language from then on.
  void follow_language();
  // The request now shown; true when it is another than before (the card resets its fields).
  bool show_id(const std::string& request_id, std::size_t queue_total);
  bool submitting() const { return request_id_ && guard_.submitting(*request_id_); }
  void style_card(bool production, const QString& border_css);
  void style_answers(const std::string& deny_label, const std::string& approve_label, bool production, bool lock,
                     bool enabled);
  // Redraws the card from its request and the language.
  virtual void apply() = 0;
  // The scope an approval grants; none for a file write.
  virtual std::optional<ApprovalScope> chosen_scope() const { return std::nullopt; }

  ViewContext& context_;
  std::size_t queue_total_ = 1;
  CountdownBadge* countdown_ = nullptr;  // made by each card, in its own size
  QLineEdit* reason_field_;              // placed by each card

 private:
  void answer(bool approved);
  void finished(const std::string& request_id);

  Kind kind_;
  std::optional<std::string> request_id_;
  oversight::AnswerGuard guard_;
  QWidget* content_;
  QVBoxLayout* column_;
  QHBoxLayout* footer_row_;
  QPushButton* deny_;
  QPushButton* approve_;
  Subscription language_subscription_;
};

QPushButton* make_answer_button(QWidget* parent, const char* object_name);
void style_deny_button(QPushButton* deny, const QString& label);
void style_approve_button(QPushButton* approve, const QString& label, bool production, bool lock);
// A 36 x 36 rounded tile with a symbol in `colour` on the colour at `fill_opacity`.
void paint_icon_tile(QLabel* tile, std::string_view symbol, const QColor& colour, double fill_opacity);
// A one-line label that shows its text as plain text (never as markup).
QLabel* plain_label(QWidget* parent, const QString& css = {});
// A card's wrapped line of warning (amber, semibold), named `object_name` for the tests.
QLabel* warning_line(QWidget* parent, const char* object_name);

// Who asks beyond the client's own name: its place among the clients of that name as a chip of its
// own (no name a client gives itself can draw one), and how it came, on a line below the origin.
// Each hidden while the card's model has nothing for it.
QLabel* make_client_ordinal(QWidget* parent);
QLabel* make_requester_line(QWidget* parent);
void show_requester(QLabel* ordinal, QLabel* requester, const std::optional<std::string>& ordinal_text,
                    const std::string& requester_text);

}  // namespace quarrin::app
