#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTextDocument>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/sftp/sftp_panel.hpp"

namespace quarrin::app {

RemoteFileEditorSheet::RemoteFileEditorSheet(ViewContext& context, std::uint32_t session_id, SftpEntry entry,
                                             std::function<void()> on_saved, QWidget* parent)
    : QDialog(parent), context_(context), model_(context.store, context.ui, session_id, std::move(entry)) {
  auto& lang = context_.language;
  setObjectName(QStringLiteral("remoteEditor"));
  setWindowTitle(QString::fromStdString(model_.entry().name));
  setWindowModality(Qt::WindowModal);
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
  auto* name = new QLabel(QString::fromStdString(model_.entry().name), header);
  name->setTextFormat(Qt::PlainText);
  QFont bold = name->font();
  bold.setBold(true);
  name->setFont(bold);
  names->addWidget(name);
  auto* path = new QLabel(QString::fromStdString(model_.entry().path), header);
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
  editor_ = new QPlainTextEdit(this);
  editor_->setObjectName(QStringLiteral("editorText"));
  QFont mono(QStringLiteral("monospace"));
  mono.setPixelSize(12);
  editor_->setFont(mono);
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor_->document()->setDocumentMargin(8);  // the text off the sheet's edges
  connect(editor_, &QPlainTextEdit::textChanged, this,
          [this] { model_.set_content(editor_->toPlainText().toStdString()); });
  col->addWidget(editor_, 1);

  auto* footer = new QWidget(this);
  auto* frow = new QHBoxLayout(footer);
  frow->setContentsMargins(14, 14, 14, 14);
  frow->setSpacing(12);
  backup_ = new QCheckBox(
      QString::fromStdString(lang.t("Create .bak backup before atomic write", "原子写入前创建 .bak 备份")), footer);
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
  model_.on_dismiss = [this] { accept(); };
  sub_ = model_.changed.connect([this] { refresh(); });
  context_.ui.raise_local_modal_sheet_count();
  counted_ = true;
  connect(this, &QDialog::finished, this, [this] {
    if (counted_) context_.ui.lower_local_modal_sheet_count();
    counted_ = false;
  });
  model_.load();
  refresh();
}

RemoteFileEditorSheet::~RemoteFileEditorSheet() {
  sub_.reset();
  if (counted_) context_.ui.lower_local_modal_sheet_count();
}

void RemoteFileEditorSheet::refresh() {
  const bool loading = model_.is_loading();
  loading_->setVisible(loading);
  editor_->setVisible(!loading);
  notice_->setVisible(!loading && model_.meta_notice().has_value());
  notice_->setText(QString::fromStdString(model_.meta_notice().value_or("")));
  const QString text = QString::fromStdString(model_.content());
  if (editor_->toPlainText() != text) {
    const QSignalBlocker block(editor_);
    editor_->setPlainText(text);
  }
  modified_->setVisible(model_.is_modified());
  error_->setVisible(model_.error_message().has_value());
  error_->setText(QString::fromStdString(model_.error_message().value_or("")));
  save_->setText(QString::fromStdString(model_.save_label(context_.language)));
  save_->setEnabled(!model_.save_disabled());
}

}  // namespace quarrin::app
