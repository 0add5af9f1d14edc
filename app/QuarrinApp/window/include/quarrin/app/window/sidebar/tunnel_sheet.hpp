#pragma once
// The peer-desktop host tunnel sheet: a window-modal sheet (500 px) that opens an SSH session,
// screen sharing (VNC) or an RDP desktop to a machine behind a saved peer host, with a segment
// per tunnel kind, the kind's fields, the "save as host" box (SSH and RDP), the last failure and
// Cancel / the submit button. The form is sidebar::TunnelForm; the sidebar opens one per target
// and clears the target when it closes; while shown it counts as a sheet of the workspace.
#include <QDialog>
#include <QPointer>
#include <string>

#include "quarrin/app/sidebar/tunnel_form.hpp"

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace quarrin::app {

struct ViewContext;

class BrisleTunnelSheet : public QDialog {
 public:
  static constexpr int kWidth = 500;

  BrisleTunnelSheet(ViewContext& context, sidebar::SidebarViewState& state, sidebar::BrisleTunnelSheetTarget target,
                    QWidget* window);
  ~BrisleTunnelSheet() override;

  const std::string& target_id() const noexcept { return target_id_; }
  const sidebar::TunnelForm& form() const noexcept { return form_; }
  void launch_tunnel();

 private:
  void build();
  void refresh();
  // A captioned field in `into`; `submits`: Return there launches the tunnel.
  QLineEdit* place_field(QWidget* parent, const std::string& caption, QLineEdit* field, bool submits,
                         class QLayout* into, int width);
  QLineEdit* add_field(QWidget* parent, const std::string& caption, const QString& placeholder, std::string& bound,
                       bool submits, class QLayout* into, int width);
  // Return there launches the tunnel.
  QLineEdit* add_secret_field(QWidget* parent, const std::string& caption, const QString& placeholder,
                              SecretString& bound, class QLayout* into);

  ViewContext& context_;
  sidebar::SidebarViewState& state_;
  HostItem host_;
  std::string target_id_;
  sidebar::TunnelForm form_;
  QButtonGroup* segments_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QLabel* header_title_ = nullptr;
  QWidget* save_box_ = nullptr;
  QCheckBox* save_check_ = nullptr;
  QLineEdit* save_name_ = nullptr;
  QWidget* error_panel_ = nullptr;
  QLabel* error_label_ = nullptr;
  QPushButton* handoff_ = nullptr;
  QPushButton* submit_ = nullptr;
  bool counted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app
