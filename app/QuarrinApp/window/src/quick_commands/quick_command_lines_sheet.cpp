/*
 * Builds, but does not open, the dialog that shows a multi-line quick command before it runs. All
 * its texts come ready-made in the question. The two buttons map to accept and reject, so the
 * caller learns the answer from the dialog's result and has to connect to it before calling
 * open().
 */
#include "quick_command_lines_sheet.hpp"

#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

QDialog* make_quick_command_lines_sheet(const quick_commands::LinesQuestion& question, QWidget* window) {
  auto* d = new QDialog(window);
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->setWindowModality(Qt::WindowModal);
  d->setObjectName(QStringLiteral("quickCommandLinesSheet"));
  d->setWindowTitle(q(question.title));
  d->setAccessibleName(q(question.title));
  d->setMinimumWidth(440);
  auto* column = new QVBoxLayout(d);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(10);
  auto* heading = plain_label(q(question.title), d);
  heading->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 700;"));
  column->addWidget(heading);
  auto* message = plain_label(q(question.message), d);
  message->setWordWrap(true);
  message->setMaximumWidth(480);
  message->setAccessibleName(message->text());
  column->addWidget(message);
  // The lines exactly as they will be typed, so nothing of them is hidden by wrapping or markup.
  auto* box = new QFrame(d);
  box->setObjectName(QStringLiteral("quickCommandLines"));
  // The selector names the frame because QLabel is itself a QFrame: a bare QFrame rule would draw
  // the border around each line's label too.
  box->setStyleSheet(QStringLiteral("QFrame#quickCommandLines { background: %1; border: 1px solid %2;"
                                    " border-radius: 6px; }")
                         .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kSubtleBorder)));
  auto* lines = new QVBoxLayout(box);
  lines->setContentsMargins(10, 8, 10, 8);
  lines->setSpacing(2);
  for (const auto& line : question.lines) {
    // An empty line is shown as one space, so its label still has text and the line keeps its
    // place: "a", "", "b" gives three rows.
    auto* l =
        styled_plain_label(line.empty() ? std::string(" ") : line, 12, QFont::Normal, brand::kFrostText, box, true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(l);
  }
  column->addWidget(box);
  auto* buttons = new QDialogButtonBox(d);
  auto* cancel = buttons->addButton(q(question.cancel), QDialogButtonBox::RejectRole);
  auto* run = buttons->addButton(q(question.run), QDialogButtonBox::AcceptRole);
  cancel->setAccessibleName(cancel->text());
  run->setAccessibleName(run->text());
  // Return alone does not run lines the person has not read.
  run->setAutoDefault(false);
  // An explicit default is needed: QDialogButtonBox otherwise makes its first accept button, here
  // Run, the default when it is shown.
  cancel->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, d, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, d, &QDialog::reject);
  column->addWidget(buttons);
  return d;
}

}  // namespace quarrin::app
