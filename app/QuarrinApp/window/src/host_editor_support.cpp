/*
 * Makes the file panel, the text and secret fields and the styled labels and buttons that the host
 * editor's sections put together. Each field writes a user's edit into the variable it was bound
 * to and then calls `changed`, so whoever is called finds the new value in place. show_text goes
 * the other way and puts a stored value on screen without setting off that path. Parents own the
 * widgets; the bound variables must live as long as the fields do.
 */
#include "host_editor_support.hpp"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "quarrin/app/shell/language.hpp"
#include "quarrin/app/window/brand.hpp"
#include "quarrin/app/window/view_support.hpp"

namespace quarrin::app::host_editor_detail {

namespace {

// Opens a modal panel for one existing file and gives its path, or none on cancel.
class DialogFilePicker final : public FilePicker {
 public:
  std::optional<QString> pick_file(QWidget* parent, const QString& title) override {
    QFileDialog dialog(parent, title, QDir::home().filePath(QStringLiteral(".ssh")));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    // Both tests are needed: the first catches a cancelled panel, the second keeps front() off an
    // empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front();
  }
};

}  // namespace

std::unique_ptr<FilePicker> make_dialog_file_picker() { return std::make_unique<DialogFilePicker>(); }

std::string EditorParts::t(std::string_view en, std::string_view zh) const { return shell.language.t(en, zh); }

// `parts` is held by reference and so has to outlive the section.
EditorSection::EditorSection(EditorParts& parts, QWidget* parent) : QGroupBox(parent), parts_(parts) {
  setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 8px; margin-top: 14px;"
                               " font-size: 12px; font-weight: 600; color: %2; }"
                               "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }")
                    .arg(brand::css(brand::kSubtleBorder), brand::css(brand::kFrostText)));
}

// Stacks the caption over the field and takes the field into the new box, which then owns it. A
// width of 0, the default, leaves the box's width to the layout around it.
QWidget* captioned(const QString& caption, QWidget* field, QWidget* parent, int width) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* label = plain_label(caption, box);
  label->setObjectName(QStringLiteral("caption"));
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 11px; font-weight: 500;").arg(brand::css(brand::kMutedText)));
  label->setBuddy(field);
  column->addWidget(label);
  column->addWidget(field);
  field->setParent(box);
  if (width > 0) box->setFixedWidth(width);
  return box;
}

// textEdited reports the user's edits and not setText, so only typing, pasting and the like reach
// the draft.
QLineEdit* secret_field(QWidget* parent, SecretString& draft, std::function<void()> changed) {
  auto* e = new QLineEdit(parent);
  e->setEchoMode(QLineEdit::Password);
  e->setAttribute(Qt::WA_InputMethodEnabled, false);
  QObject::connect(e, &QLineEdit::textEdited, e, [&draft, changed = std::move(changed)](const QString& text) {
    // Stored ahead of the callback, which may read the draft at once.
    draft = SecretString::take(text.toStdString());
    changed();
  });
  return e;
}

// Works as secret_field does, but the text stays visible and goes into an ordinary string as
// UTF-8.
QLineEdit* text_field(QWidget* parent, std::string& value, std::function<void()> changed) {
  auto* e = new QLineEdit(parent);
  QObject::connect(e, &QLineEdit::textEdited, e, [&value, changed = std::move(changed)](const QString& text) {
    value = text.toStdString();
    changed();
  });
  return e;
}

// Leaves the field alone when nothing differs, as setText would also clear the undo history and
// the selection.
void show_text(QLineEdit* field, const std::string& value) {
  const QString text = q(value);
  if (field->text() != text) field->setText(text);
}

QButtonGroup* segments(QWidget* parent, QBoxLayout* row, const std::vector<QString>& labels) {
  auto* group = new QButtonGroup(parent);
  group->setExclusive(true);
  row->setSpacing(0);
  int i = 0;
  for (const QString& label : labels) {
    auto* b = new QPushButton(label, parent);
    b->setCheckable(true);
    // Keeps Enter in a dialog from pressing a segment.
    b->setAutoDefault(false);
    b->setAccessibleName(label);
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 10px; border: 1px solid %1; background: %2; color: %3;"
                                    " border-radius: 0; } QPushButton:checked { background: %4; color: %5; }"
                                    " QPushButton:disabled { color: %6; }")
                         .arg(brand::css(brand::kSubtleBorder), brand::css(brand::kDeepNavy),
                              brand::css(brand::kFrostText), brand::css(brand::kSeaGlassTeal),
                              brand::css(brand::kDeepNavyDark), brand::css(brand::kMutedText, 0.5)));
    // Ids count up from 0 in the order of `labels`, so reordering the labels changes which id
    // stands for which choice.
    group->addButton(b, i++);
    row->addWidget(b);
  }
  return group;
}

// The label starts empty; nothing is seen until the caller sets its text.
QLabel* warn_line(QWidget* parent) {
  auto* l = plain_label(QString(), parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 10.5px;").arg(brand::css(brand::kWarnAmber)));
  return l;
}

QLabel* note_line(const QString& text, QWidget* parent, const QColor& colour) {
  auto* l = plain_label(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(brand::css(colour)));
  return l;
}

}  // namespace quarrin::app::host_editor_detail
