/*
 * Edits one remote text file in a window-modal dialog. The widgets hold no state of their own that
 * matters: typing, the backup box and the buttons call into model_, the model announces changes
 * through its changed signal, and refresh() copies its state back into the widgets. Loading,
 * saving, the question about a file changed on the server and the choice of another name all pass
 * through this loop. The constructor ties the signals before it starts the load, and the dialog
 * keeps the shared count of open modal sheets raised until it finishes or is destroyed.
 */
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QPushButton>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/sftp/sftp_panel.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

RemoteFileEditorSheet::RemoteFileEditorSheet(ViewContext& context, std::uint32_t session_id, SftpEntry entry,
                                             std::function<void()> on_saved, QWidget* parent)
    : QDialog(parent), context_(context), model_(context.store, context.ui, session_id, std::move(entry)) {
  auto& lang = context_.language;
  setObjectName(QStringLiteral("remoteEditor"));
  setWindowTitle(q(plain_line(model_.entry().name)));
  setWindowModality(Qt::WindowModal);
  // Closing deletes the dialog, so whoever opens it need not keep or free it.
  setAttribute(Qt::WA_DeleteOnClose);
  resize(720, 540);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* header = new QWidget(this);
  auto* hrow = new QHBoxLayout(header);
  hrow->setContentsMargins(14, 14, 14, 14);
  hrow->setSpacing(10);
  auto* icon = new QLabel(header);
  icon->setPixmap(QIcon::fromTheme(QStringLiteral("text-plain")).pixmap(16, 16));
  hrow->addWidget(icon);
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  auto* name = new QLabel(q(plain_line(model_.entry().name)), header);
  name->setTextFormat(Qt::PlainText);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  names->addWidget(name);
  auto* path = new QLabel(q(plain_line(model_.entry().path)), header);
  path->setTextFormat(Qt::PlainText);
  brand::set_text_colour(path, brand::kMutedText);
  names->addWidget(path);
  hrow->addLayout(names, 1);
  modified_ = new QLabel(QString::fromStdString(lang.t("MODIFIED", "已修改")), header);
  modified_->setObjectName(QStringLiteral("modifiedBadge"));
  modified_->setStyleSheet(QStringLiteral("color:%1; background:%2; border-radius:6px; padding:2px 6px;")
                               .arg(brand::css(brand::kWarnAmber), brand::css(brand::kWarnAmber, 0.16)));
  hrow->addWidget(modified_);
  col->addWidget(header);

  loading_ = new QLabel(
      QString::fromStdString(lang.t("Reading remote file via SFTP...", "正在通过 SFTP 读取远程文件…")), this);
  loading_->setAlignment(Qt::AlignCenter);
  col->addWidget(loading_, 1);
  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("editorNotice"));
  notice_->setTextFormat(Qt::PlainText);
  notice_->setWordWrap(true);
  notice_->setContentsMargins(12, 6, 12, 6);
  notice_->setStyleSheet(QStringLiteral("background:%1;").arg(brand::css(brand::kWarnAmber, 0.12)));
  col->addWidget(notice_);

  // The question after a save found the file changed on the server: nothing was written.
  conflict_bar_ = new QWidget(this);
  conflict_bar_->setObjectName(QStringLiteral("editorConflict"));
  conflict_bar_->setAttribute(Qt::WA_StyledBackground);
  // The id selector limits the tint to the bar itself. A bare background rule would also reach the
  // labels, buttons and the field inside it.
  conflict_bar_->setStyleSheet(
      QStringLiteral("#editorConflict { background:%1; }").arg(brand::css(brand::kProdCrimson, 0.14)));
  auto* conflict_col = new QVBoxLayout(conflict_bar_);
  conflict_col->setContentsMargins(12, 8, 12, 8);
  conflict_col->setSpacing(6);
  conflict_text_ = new QLabel(conflict_bar_);
  conflict_text_->setTextFormat(Qt::PlainText);
  conflict_text_->setWordWrap(true);
  conflict_col->addWidget(conflict_text_);
  auto* choices = new QHBoxLayout;
  choices->setSpacing(8);
  // Captures by reference and is called only while the constructor runs. The slots passed in
  // capture this alone, so nothing refers to the constructor's locals afterwards.
  auto choice = [&](const char* object, std::string text, std::string tip, auto fn) {
    auto* b = new QPushButton(QString::fromStdString(text), conflict_bar_);
    b->setObjectName(QLatin1String(object));
    b->setToolTip(QString::fromStdString(tip));
    connect(b, &QPushButton::clicked, this, fn);
    choices->addWidget(b);
    return b;
  };
  choice("overwriteRemote", lang.t("Overwrite", "覆盖"),
         lang.t("Replace the file on the server with your text", "用你的文本替换服务器上的文件"),
         [this] { model_.overwrite(); });
  choice("reloadRemote", lang.t("Reload", "重新载入"),
         lang.t("Drop your edits and open the file as it is now", "放弃你的修改并打开文件的当前内容"),
         [this] { model_.reload(); });
  choice("saveElsewhere", lang.t("Save Elsewhere…", "另存为…"),
         lang.t("Save your text under another name", "以其他名称保存你的文本"), [this] {
           // Comes before the field is filled and focused, because refresh() shows the field's row
           // by choosing_other_name().
           model_.choose_other_name();
           elsewhere_field_->setText(QString::fromStdString(model_.other_name_suggestion()));
           elsewhere_field_->setFocus();
           elsewhere_field_->selectAll();
         });
  choices->addStretch();
  conflict_col->addLayout(choices);
  elsewhere_row_ = new QWidget(conflict_bar_);
  auto* elsewhere = new QHBoxLayout(elsewhere_row_);
  elsewhere->setContentsMargins(0, 0, 0, 0);
  elsewhere->setSpacing(8);
  elsewhere->addWidget(new QLabel(QString::fromStdString(lang.t("Save as:", "另存为：")), elsewhere_row_));
  elsewhere_field_ = new QLineEdit(elsewhere_row_);
  elsewhere_field_->setObjectName(QStringLiteral("elsewherePath"));
  elsewhere_field_->setAccessibleName(QString::fromStdString(lang.t("Save as", "另存为")));
  elsewhere->addWidget(elsewhere_field_, 1);
  auto* elsewhere_save = new QPushButton(QString::fromStdString(lang.t("Save Here", "保存到此处")), elsewhere_row_);
  elsewhere_save->setObjectName(QStringLiteral("saveElsewhereConfirm"));
  // Shared by the button and by Return in the field, so both save the field's text as it stands at
  // that moment.
  auto save_there = [this] { model_.save_elsewhere(elsewhere_field_->text().toStdString()); };
  connect(elsewhere_save, &QPushButton::clicked, this, save_there);
  connect(elsewhere_field_, &QLineEdit::returnPressed, this, save_there);
  elsewhere->addWidget(elsewhere_save);
  conflict_col->addWidget(elsewhere_row_);
  col->addWidget(conflict_bar_);

  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName(QStringLiteral("editorText"));
  QFont mono(QStringLiteral("monospace"));
  mono.setPixelSize(12);
  editor_->setFont(mono);
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor_->document()->setDocumentMargin(8);  // the text off the sheet's edges
  // Each edit hands the whole text to the model, which decides whether the file counts as modified
  // and whether Save is enabled.
  connect(editor_, &QPlainTextEdit::textChanged, this,
          [this] { model_.set_content(editor_->toPlainText().toStdString()); });
  col->addWidget(editor_, 1);

  auto* footer = new QWidget(this);
  auto* frow = new QHBoxLayout(footer);
  frow->setContentsMargins(14, 14, 14, 14);
  frow->setSpacing(12);
  backup_ = new QCheckBox(
      QString::fromStdString(lang.t("Create .bak backup before atomic write", "原子写入前创建 .bak 备份")), footer);
  // Ticked before toggled is connected, so this first tick is not sent to the model; later changes
  // of the box are.
  backup_->setChecked(true);
  connect(backup_, &QCheckBox::toggled, this, [this](bool on) { model_.set_create_backup(on); });
  frow->addWidget(backup_);
  frow->addStretch();
  error_ = new QLabel(footer);
  error_->setObjectName(QStringLiteral("editorError"));
  error_->setTextFormat(Qt::PlainText);
  brand::set_text_colour(error_, brand::kProdCrimson);
  frow->addWidget(error_);
  auto* cancel = new QPushButton(QString::fromStdString(lang.t("Cancel", "取消")), footer);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  frow->addWidget(cancel);
  save_ = new QPushButton(footer);
  save_->setObjectName(QStringLiteral("saveRemote"));
  connect(save_, &QPushButton::clicked, this, [this] { model_.save(); });
  frow->addWidget(save_);
  col->addWidget(footer);
  // A sheet holds no terminal: plain Ctrl+S is free here.
  auto* save_key = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_S), this);
  connect(save_key, &QShortcut::activated, this, [this] { model_.save(); });

  model_.on_saved = std::move(on_saved);
  // A dismissal by the model ends in accept(), which emits finished like Cancel does, so the sheet
  // count below is lowered on this path too.
  model_.on_dismiss = [this] { accept(); };
  sub_ = model_.changed.connect([this] { refresh(); });
  // The raise must be matched by exactly one lowering. counted_ records that it is still owed:
  // finished pays it and clears the flag, and the destructor pays it when the dialog is destroyed
  // without having finished.
  context_.ui.raise_local_modal_sheet_count();
  counted_ = true;
  connect(this, &QDialog::finished, this, [this] {
    if (counted_) context_.ui.lower_local_modal_sheet_count();
    counted_ = false;
  });
  // Started after the callbacks and the changed signal are connected, so no result can arrive
  // unheard. The refresh() after it shows the state the load has left, even if no change was
  // announced yet.
  model_.load();
  refresh();
}

RemoteFileEditorSheet::~RemoteFileEditorSheet() {
  // Disconnected first, so a late change in the model cannot call refresh() on a dialog being
  // taken apart.
  sub_.reset();
  if (counted_) context_.ui.lower_local_modal_sheet_count();
}

// Copies the whole state of the model into the widgets and can run at any time and repeatedly.
// Only was_loading_ carries something from one call to the next.
void RemoteFileEditorSheet::refresh() {
  const bool loading = model_.is_loading();
  loading_->setVisible(loading);
  editor_->setVisible(!loading);
  notice_->setVisible(!loading && model_.meta_notice().has_value());
  notice_->setText(QString::fromStdString(model_.meta_notice().value_or("")));
  const QString text = QString::fromStdString(model_.content());
  // setPlainText() drops the cursor position and the undo history, so it runs only when the texts
  // differ. After a keystroke the model already holds the editor's text and the editor is left
  // alone; after a load or reload the texts differ and the editor is filled.
  if (editor_->toPlainText() != text) {
    // Without the block, filling the editor would emit textChanged and send the model's own text
    // back to it as if it had been typed.
    const QSignalBlocker block(editor_);
    editor_->setPlainText(text);
  }
  const bool asking = model_.conflict().has_value();
  conflict_bar_->setVisible(!loading && asking);
  conflict_text_->setText(QString::fromStdString(model_.conflict_text(context_.language)));
  elsewhere_row_->setVisible(asking && model_.choosing_other_name());
  // While a save runs the choices are greyed out, so a second answer cannot be given on top of the
  // first.
  conflict_bar_->setEnabled(!model_.is_saving());
  modified_->setVisible(model_.is_modified());
  error_->setVisible(model_.error_message().has_value());
  error_->setText(q(plain_message(model_.error_message().value_or(""))));
  save_->setText(QString::fromStdString(model_.save_label(context_.language)));
  save_->setEnabled(!model_.save_disabled());
  // While the file is read the text is hidden and the keyboard lands elsewhere: once it shows, the
  // keyboard goes into it, at its start.
  if (was_loading_ && !loading) {
    editor_->moveCursor(QTextCursor::Start);
    editor_->setFocus(Qt::OtherFocusReason);
  }
  // Stored last: the test above needs the value of the previous call, and so the focus moves once
  // at the end of a load instead of at each refresh.
  was_loading_ = loading;
}

}  // namespace quarrin::app
