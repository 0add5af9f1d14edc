/*
 * Shows the sheet that names a new or existing folder and mirrors its field into the sidebar's
 * shared view state. Save and Cancel end it from opposite sides: Save runs the action that clears
 * the mode, upon which the sidebar closes the sheet, while Cancel closes the sheet, whose finished
 * handler then clears the mode. counted_ keeps the count of modal sheets balanced whether the
 * sheet is closed or simply deleted.
 */
#include "quarrin/app/window/sidebar/folder_editor.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/sidebar/host_actions.hpp"
#include "quarrin/app/sidebar/view_state.hpp"
#include "quarrin/app/window/brand/brand.hpp"
#include "quarrin/app/window/support/text.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

namespace {}  // namespace

FolderEditorSheet::FolderEditorSheet(sidebar::SidebarViewState& state, sidebar::SidebarActions& actions,
                                     WorkspaceUIState& ui, const LanguageStore& language, QWidget* window)
    : QDialog(window), state_(state), ui_(ui) {
  // The id of the mode is kept so that the sidebar and the finished handler can tell this editor
  // from a later one. Without a mode the sheet reads as New Folder and its id is empty.
  const auto mode = *state_.folder_dialog_mode;
  const bool create = !mode || mode->is_create();
  mode_id_ = mode ? mode->id() : std::string();
  const QString title =
      q(create ? language.t("New Folder", "新建文件夹") : language.t("Rename Folder", "重命名文件夹"));
  setObjectName(QStringLiteral("folderEditor"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowModality(Qt::WindowModal);
  setWindowTitle(title);
  setAccessibleName(title);
  setFixedWidth(kWidth);
  // The places %1 to %7 follow the order of the arg() list; %1, the dark background, serves again
  // as the text colour on Save.
  setStyleSheet(QStringLiteral("QDialog { background: %1; } QLabel { color: %2; }"
                               "QLineEdit { color: %2; background: %3; border: 1px solid %4; border-radius: 5px;"
                               " padding: 4px 6px; }"
                               "QPushButton { color: %2; background: %3; border: 1px solid %4; border-radius: 6px;"
                               " padding: 5px 14px; }"
                               "QPushButton#save { background: %5; color: %1; border: none; font-weight: 600; }"
                               "QPushButton#save:disabled { background: %6; color: %7; }")
                    .arg(brand::css(brand::kDeepNavyDark), brand::css(brand::kFrostText), brand::css(brand::kDeepNavy),
                         brand::css(brand::kSubtleBorder), brand::css(brand::kSeaGlassTeal),
                         brand::css(brand::kSeaGlassTeal, 0.35), brand::css(brand::kDeepNavyDark, 0.7)));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(18, 18, 18, 18);
  layout->setSpacing(14);
  auto* head = new QLabel(title, this);
  head->setTextFormat(Qt::PlainText);
  QFont f = head->font();
  f.setPixelSize(15);
  f.setWeight(QFont::DemiBold);
  head->setFont(f);
  layout->addWidget(head);

  field_ = new QLineEdit(this);
  field_->setObjectName(QStringLiteral("folderName"));
  field_->setPlaceholderText(q(language.t("Folder name", "文件夹名称")));
  name_for_screen_readers(field_, "Folder name", "文件夹名称");
  field_->setText(q(state_.folder_name_draft));
  layout->addWidget(field_);

  auto* row = new QHBoxLayout;
  row->addStretch();
  auto* cancel = new QPushButton(q(language.t("Cancel", "取消")), this);
  // Push buttons in a dialog are auto-default, so with the focus on Cancel, Return would press it;
  // turned off, Return stays with Save.
  cancel->setAutoDefault(false);
  cancel->setAccessibleName(cancel->text());
  save_ = new QPushButton(q(language.t("Save", "保存")), this);
  save_->setObjectName(QStringLiteral("save"));
  save_->setAccessibleName(save_->text());
  save_->setDefault(true);
  row->addWidget(cancel);
  row->addWidget(save_);
  layout->addLayout(row);

  auto sync = [this](const QString& text) {
    state_.folder_name_draft = text.toStdString();
    save_->setEnabled(state_.can_save_folder());
  };
  // Called once by hand, because the field got its text before the signal was connected; Save
  // would otherwise start enabled even for an empty name.
  sync(field_->text());
  connect(field_, &QLineEdit::textChanged, this, sync);
  // Save closes the editor by clearing the mode (the sidebar then closes this sheet); a blank
  // name keeps it, and Return is the default button's.
  connect(save_, &QPushButton::clicked, this, [&actions] { actions.save_folder(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Cancel, Escape or the window's close: the editor's mode goes, unless another editor took it.
  connect(this, &QDialog::finished, this, [this] {
    // Lowered as the sheet closes, not when it is deleted later; clearing the flag keeps a second
    // finished signal or the destructor from lowering it again.
    if (counted_) ui_.lower_local_modal_sheet_count();
    counted_ = false;
    const auto now = *state_.folder_dialog_mode;
    // If a rename of one folder gives way to a rename of another, the ids differ here and the new
    // mode stays.
    if (now && now->id() == mode_id_) state_.cancel_folder_editor();
  });
  ui_.raise_local_modal_sheet_count();
  counted_ = true;
}

FolderEditorSheet::~FolderEditorSheet() {
  // Reached with the flag still set when the sheet is deleted while open.
  if (counted_) ui_.lower_local_modal_sheet_count();
}

}  // namespace quarrin::app
