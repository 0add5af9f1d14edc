/*
 * Builds the widgets that the host editor's sections are made of, and carries text between them
 * and the drafts. A typed edit is written straight into the string or secret the field was given
 * by reference, and then the `changed` callback runs. On a refresh the text comes back through
 * show_text or sync_secret, whose setText does not emit textEdited, so a refresh is not taken for
 * an edit. The widgets belong to their Qt parents, while the drafts and EditorParts are only
 * referred to and must outlive them.
 */
#include "host_editor_support.hpp"

#include <QButtonGroup>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app::host_editor_detail {

namespace {

// Both panels run modally through exec, so a call returns only once the user has chosen or
// cancelled.
class DialogFilePicker final : public FilePicker {
 public:
  std::optional<QString> pick_file(QWidget* parent, const QString& title) override {
    QFileDialog dialog(parent, title, QDir::home().filePath(QStringLiteral(".ssh")));
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Hidden brings in the dot files, and NoDotAndDotDot drops the `.` and `..` entries.
    dialog.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    dialog.setOption(QFileDialog::DontUseNativeDialog, false);
    fit_file_dialog(dialog);
    // The list is checked before front(), which must not be called on an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front();
  }
  std::optional<QString> pick_folder(QWidget* parent, const QString& title, const QString& start) override {
    QFileDialog dialog(parent, title, start);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    fit_file_dialog(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().front();
  }
};

}  // namespace

// The fingerprint of a pin row: elided in the middle, and whole while it has the focus, so that
// a selection copies the real text.
class PinText final : public QLineEdit {
 public:
  explicit PinText(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setFrame(false);
    // Focus comes by click only, so Tab passes this text by.
    setFocusPolicy(Qt::ClickFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(60);
    setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; padding: 0;"
                                 " font-family: monospace; font-size: 10.5px; color: %1; }")
                      .arg(brand::css(brand::kFrostText)));
  }
  // The accessible name and the tooltip keep the whole text, since the line itself may show the
  // elided form.
  void set_full(const QString& text) {
    full_ = text;
    setAccessibleName(text);
    setToolTip(text);
    show_form();
  }

 protected:
  // The cut depends on the width, so it is worked out again at each resize.
  void resizeEvent(QResizeEvent* e) override {
    QLineEdit::resizeEvent(e);
    show_form();
  }
  void focusInEvent(QFocusEvent* e) override {
    QLineEdit::focusInEvent(e);
    show_form();
  }
  void focusOutEvent(QFocusEvent* e) override {
    QLineEdit::focusOutEvent(e);
    show_form();
  }

 private:
  void show_form() {
    // Elides to the width less 4 pixels, but to no fewer than 20: a width of 200 gives 196, a
    // width of 15 gives 20.
    const QString shown =
        hasFocus() ? full_ : fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(20, width() - 4));
    // setText drops the selection and moves the cursor, so a resize that leaves the shown text as
    // it was must not call it.
    if (text() != shown) setText(shown);
  }
  QString full_;
};

std::unique_ptr<FilePicker> make_dialog_file_picker() { return std::make_unique<DialogFilePicker>(); }

std::string EditorParts::t(std::string_view en, std::string_view zh) const { return shell.language.t(en, zh); }

// Only a reference to `parts` is kept. The 14px top margin is the strip the title is drawn in.
EditorSection::EditorSection(EditorParts& parts, QWidget* parent) : QGroupBox(parent), parts_(parts) {
  setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid %1; border-radius: 8px; margin-top: 14px;"
                               " font-size: 12px; font-weight: 600; color: %2; }"
                               "QGroupBox::title { subcontrol-origin: margin; left: 10px; padding: 0 4px; }")
                    .arg(brand::css(brand::kSubtleBorder), brand::css(brand::kFrostText)));
}

QWidget* captioned(const QString& caption, QWidget* field, QWidget* parent, int width) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* label = plain_label(caption, box);
  // name_by_caption finds the label by this object name, so the two strings must stay equal.
  label->setObjectName(QStringLiteral("caption"));
  label->setStyleSheet(
      QStringLiteral("color: %1; font-size: 11px; font-weight: 500;").arg(brand::css(brand::kMutedText)));
  label->setBuddy(field);
  column->addWidget(label);
  column->addWidget(field);
  // The box is the field's parent and so deletes it along with itself.
  field->setParent(box);
  if (width > 0) box->setFixedWidth(width);
  return box;
}

// Does nothing when the box holds no caption label. The name is copied once, so a later change of
// the caption needs another call.
void name_by_caption(QWidget* captioned_box, QLineEdit* field) {
  auto* label = captioned_box->findChild<QLabel*>(QStringLiteral("caption"));
  if (!label) return;
  label->setBuddy(field);
  field->setAccessibleName(label->text());
}

// `draft` is captured by reference and written until the field is destroyed, which also ends the
// connection.
QLineEdit* secret_field(QWidget* parent, SecretString& draft, std::function<void()> changed) {
  auto* e = new QLineEdit(parent);
  e->setEchoMode(QLineEdit::Password);
  e->setAttribute(Qt::WA_InputMethodEnabled, false);
  QObject::connect(e, &QLineEdit::textEdited, e, [&draft, changed = std::move(changed)](const QString& text) {
    // The draft is replaced before `changed` runs, because the refresh it starts reads the draft
    // back.
    draft = SecretString::take(text.toStdString());
    changed();
  });
  return e;
}

QLineEdit* text_field(QWidget* parent, std::string& value, std::function<void()> changed) {
  auto* e = new QLineEdit(parent);
  QObject::connect(e, &QLineEdit::textEdited, e, [&value, changed = std::move(changed)](const QString& text) {
    value = text.toStdString();
    changed();
  });
  return e;
}

// The comparison matters while typing: setText would put the cursor at the end after an edit in
// the middle.
void show_text(QLineEdit* field, const std::string& value) {
  const QString text = q(value);
  if (field->text() != text) field->setText(text);
}

// Reads the draft as UTF-8, the form secret_field writes, with its length given so that no
// terminator is needed.
void sync_secret(QLineEdit* field, const SecretString& draft) {
  const QString text = QString::fromUtf8(draft.view().data(), static_cast<qsizetype>(draft.size()));
  if (field->text() != text) field->setText(text);
}

QFrame* editor_divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background: %1;").arg(brand::css(brand::kSubtleBorder)));
  return line;
}

// No button is checked at first. Once one is, the exclusive group keeps the user from unchecking
// it except by choosing another.
QButtonGroup* segments(QWidget* parent, QBoxLayout* row, const std::vector<QString>& labels) {
  auto* group = new QButtonGroup(parent);
  group->setExclusive(true);
  row->setSpacing(0);
  int i = 0;
  for (const QString& label : labels) {
    auto* b = new QPushButton(label, parent);
    b->setCheckable(true);
    // In a dialog a push button is auto-default unless told otherwise, and Enter could then press
    // it.
    b->setAutoDefault(false);
    b->setAccessibleName(label);
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 4px 10px; border: 1px solid %1; background: %2; color: %3;"
                                    " border-radius: 0; } QPushButton:checked { background: %4; color: %5; }"
                                    " QPushButton:disabled { color: %6; }")
                         .arg(brand::css(brand::kSubtleBorder), brand::css(brand::kDeepNavy),
                              brand::css(brand::kFrostText), brand::css(brand::kSeaGlassTeal),
                              brand::css(brand::kDeepNavyDark), brand::css(brand::kMutedText, 0.5)));
    // The id is the label's position: three labels get the ids 0, 1 and 2.
    group->addButton(b, i++);
    row->addWidget(b);
  }
  return group;
}

QLabel* warn_line(QWidget* parent) {
  auto* l = plain_label(QString(), parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 10.5px;").arg(brand::css(brand::kWarnAmber)));
  return l;
}

PinRow::PinRow(const QString& caption, const QString& clear, std::function<void()> cleared, QWidget* parent)
    : QFrame(parent) {
  // The style is tied to this name because QLabel is a QFrame too: a bare QFrame rule would also
  // draw the border round the labels inside.
  setObjectName(QStringLiteral("pinRow"));
  setStyleSheet(QStringLiteral("QFrame#pinRow { background: %1; border: 1px solid %2; border-radius: 6px; }")
                    .arg(brand::css(brand::kSeaGlassTeal, 0.08), brand::css(brand::kSeaGlassTeal, 0.35)));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 8, 8);
  row->setSpacing(8);
  auto* seal = plain_label(QStringLiteral("✔"), this);
  seal->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(brand::css(brand::kSeaGlassTeal)));
  row->addWidget(seal);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* head = plain_label(caption, this);
  head->setStyleSheet(
      QStringLiteral("color: %1; font-size: 10.5px; font-weight: 600;").arg(brand::css(brand::kMutedText)));
  texts->addWidget(head);
  text_ = new PinText(this);
  head->setBuddy(text_);
  texts->addWidget(text_);
  row->addLayout(texts, 1);
  row->addSpacing(6);
  auto* button = new QPushButton(clear, this);
  button->setAutoDefault(false);
  button->setStyleSheet(QStringLiteral("padding: 2px 8px; font-size: 11px;"));
  // A click only runs the callback, and the row keeps its fingerprint until `set` is called again.
  // `cleared` must hold a function, as calling an empty std::function throws.
  QObject::connect(button, &QPushButton::clicked, this, [cleared = std::move(cleared)] { cleared(); });
  row->addWidget(button);
}

// When the row hides, the text is emptied as well, so the old fingerprint does not stay behind in
// the tooltip or accessible name.
void PinRow::set(const std::optional<std::string>& pin) {
  const bool shown = pin && !pin->empty();
  setVisible(shown);
  text_->set_full(shown ? q(*pin) : QString());
}

QLabel* note_line(const QString& text, QWidget* parent, const QColor& colour) {
  auto* l = plain_label(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(brand::css(colour)));
  return l;
}

// The layout is installed on `section`, and a widget takes only one, so call this once for each
// section.
QVBoxLayout* section_column(QWidget* section, int spacing) {
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(8, 14, 8, 8);
  column->setSpacing(spacing);
  return column;
}

// `row` is only written, never read; the layout it receives belongs to the returned box.
QWidget* row_box(QWidget* parent, QHBoxLayout*& row, int spacing) {
  auto* box = new QWidget(parent);
  row = new QHBoxLayout(box);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  return box;
}

QWidget* column_box(QWidget* parent, QVBoxLayout*& column, int spacing) {
  auto* box = new QWidget(parent);
  column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(spacing);
  return box;
}

}  // namespace quarrin::app::host_editor_detail
