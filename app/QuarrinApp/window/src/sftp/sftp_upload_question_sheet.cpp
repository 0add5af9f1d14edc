/*
 * Asks what to do when an upload meets a file that is already there, and gives the answer to the
 * SFTP panel model. The three buttons go through answer(), while Escape and the close button come
 * straight to done(); answered_, shared by both, keeps one closing from answering twice. The sheet
 * counts itself among the UI state's local modal sheets from the end of its constructor to its
 * destructor.
 */
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/support/plain_text.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/sftp/sftp_panel.hpp"
#include "quarrin/app/window/support/text.hpp"

namespace quarrin::app {

SftpUploadQuestionSheet::SftpUploadQuestionSheet(ViewContext& context, SftpPanelModel& model,
                                                 const SftpPanelModel::UploadQuestion& question, QWidget* parent)
    : QDialog(parent), context_(context), model_(model) {
  auto& lang = context_.language;
  setObjectName(QStringLiteral("uploadQuestion"));
  setWindowTitle(q(lang.t("File Already There", "文件已存在")));
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  setFixedWidth(440);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(18, 18, 18, 18);
  col->setSpacing(14);
  auto* text = plain_label(q(plain_message(SftpPanelModel::upload_question_text(question, lang))), this);
  text->setObjectName(QStringLiteral("uploadQuestionText"));
  text->setWordWrap(true);
  col->addWidget(text);
  all_ = new QCheckBox(q(SftpPanelModel::upload_apply_all_text(question, lang)), this);
  all_->setObjectName(QStringLiteral("uploadApplyAll"));
  col->addWidget(all_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  auto button = [&](const char* object, std::string label, SftpPanelModel::UploadAnswer answer_with) {
    auto* b = new QPushButton(q(label), this);
    b->setObjectName(QLatin1String(object));
    connect(b, &QPushButton::clicked, this, [this, answer_with] { answer(answer_with); });
    row->addWidget(b);
    return b;
  };
  button("uploadSkip", lang.t("Skip", "跳过"), SftpPanelModel::UploadAnswer::Skip);
  auto* keep = button("uploadKeepBoth", lang.t("Keep Both", "保留两者"), SftpPanelModel::UploadAnswer::KeepBoth);
  auto* replace = button("uploadReplace", lang.t("Replace", "替换"), SftpPanelModel::UploadAnswer::Replace);
  // Nothing is replaced by a key pressed without reading: Return keeps both.
  replace->setAutoDefault(false);
  // Both calls are needed: auto-default is off for Replace, so focus on it does not make it the
  // Return button either.
  keep->setDefault(true);
  col->addLayout(row);
  context_.ui.raise_local_modal_sheet_count();
}

SftpUploadQuestionSheet::~SftpUploadQuestionSheet() { context_.ui.lower_local_modal_sheet_count(); }

void SftpUploadQuestionSheet::done(int result) {
  // Closed without an answer (Escape, the window's close button): this file is skipped.
  if (!answered_) {
    // Set before the model is called, so that a done() nested in that call would not answer again.
    answered_ = true;
    model_.answer_upload(SftpPanelModel::UploadAnswer::Skip, false);
  }
  QDialog::done(result);
}

void SftpUploadQuestionSheet::answer(SftpPanelModel::UploadAnswer answer) {
  // Must come before accept(), which runs done(): with the flag unset, done() would send Skip
  // ahead of the real answer.
  answered_ = true;
  const bool all = all_->isChecked();
  accept();
  // Told only after the sheet has closed. Deletion on close is deferred to the event loop, so the
  // members can still be used here.
  model_.answer_upload(answer, all);
}

}  // namespace quarrin::app
