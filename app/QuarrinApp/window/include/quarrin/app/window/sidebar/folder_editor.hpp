#pragma once
// The folder editor: a small window-modal sheet (320 px) that names a new folder or renames one,
// "New Folder" or "Rename Folder" over the name field, Cancel (Escape) and Save (Return; disabled
// while the name is blank). It edits the sidebar's draft and saves through the sidebar's actions;
// while it is shown it counts as a sheet of the workspace. The sidebar opens one per editor mode.
#include <QDialog>
#include <string>

namespace quarrin::app::sidebar {
class SidebarViewState;
class SidebarActions;
}  // namespace quarrin::app::sidebar

class QLineEdit;
class QPushButton;

namespace quarrin::app {

class LanguageStore;
class WorkspaceUIState;

class FolderEditorSheet : public QDialog {
 public:
  static constexpr int kWidth = 320;

  FolderEditorSheet(sidebar::SidebarViewState& state, sidebar::SidebarActions& actions, WorkspaceUIState& ui,
                    const LanguageStore& language, QWidget* window);
  ~FolderEditorSheet() override;

  const std::string& mode_id() const noexcept { return mode_id_; }
  QLineEdit* name_field() const noexcept { return field_; }
  QPushButton* save_button() const noexcept { return save_; }

 private:
  sidebar::SidebarViewState& state_;
  WorkspaceUIState& ui_;
  std::string mode_id_;
  QLineEdit* field_;
  QPushButton* save_;
  bool counted_ = false;
};

}  // namespace quarrin::app
