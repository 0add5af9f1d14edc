#pragma once
// The host editor sheet's content: header, the sections of the host's protocol, and the footer
// with the save's message, Cancel (Escape) and Save (Return). It fills the coordinator's
// "host-editor" slot (sheets.hpp); everything it decides is HostEditorModel's.
#include <QWidget>
#include <memory>

#include "quarrin/app/host_editor/model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace quarrin::app {

namespace host_editor_detail {
class FilePicker;
struct EditorParts;
class EditorSection;
}  // namespace host_editor_detail

class HostEditorSheet : public QWidget {
 public:
  HostEditorSheet(ViewContext& context, HostEditorMode mode, QDialog* sheet);
  ~HostEditorSheet() override;

  host_editor::HostEditorModel& model() noexcept { return *model_; }
  // Tests choose files without a panel.
  void set_file_picker(std::unique_ptr<host_editor_detail::FilePicker> picker);
  // Lays every part out again from the model.
  void refresh();

 private:
  // "Configure Sorvane...": the sheet closes without saving, the hub settings open after it.
  void open_hub_settings();
  ViewContext& context_;
  QDialog* sheet_;
  // Before the model, which holds it: the application's theme store as the editor sees it.
  std::unique_ptr<host_editor::ThemeSource> themes_;
  std::unique_ptr<host_editor::HostEditorModel> model_;
  std::unique_ptr<host_editor_detail::FilePicker> files_;
  std::unique_ptr<host_editor_detail::EditorParts> parts_;
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QWidget* rdp_badge_ = nullptr;
  QWidget* brisle_badge_ = nullptr;
  class EnvBadge* env_badge_ = nullptr;
  QVBoxLayout* sections_ = nullptr;
  host_editor_detail::EditorSection* general_ = nullptr;
  host_editor_detail::EditorSection* ssh_auth_ = nullptr;
  host_editor_detail::EditorSection* rdp_auth_ = nullptr;
  host_editor_detail::EditorSection* rdp_display_ = nullptr;
  host_editor_detail::EditorSection* brisle_target_ = nullptr;
  host_editor_detail::EditorSection* network_ = nullptr;
  host_editor_detail::EditorSection* mcp_ = nullptr;
  QLabel* error_ = nullptr;
  QPushButton* save_ = nullptr;
  bool refreshing_ = false;
  Refresher refresher_;
};

}  // namespace quarrin::app
