#pragma once
// The Bastion & External Launch settings: a header with the link pill (sheet only), the hub
// section (sheet only), and four cards: default link and file handlers, the launcher link and the
// bastion templates, the launch switches and trusted domains, and the bridges; a footer with Done
// (sheet) or Refresh (settings tab). Its texts, state and actions are
// quarrin/app/settings/external_launch_settings.hpp; the switches are the launch coordinator's.
#include <QWidget>
#include <memory>

#include "quarrin/app/support/published.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QCheckBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quarrin::app {

struct ViewContext;
class ExternalLaunchPolicyStore;
class ExternalLaunchSettingsModel;

class ExternalLaunchSettingsView : public QWidget {
 public:
  ExternalLaunchSettingsView(ViewContext& context, bool embedded_in_settings, QWidget* parent);
  ~ExternalLaunchSettingsView() override;

  ExternalLaunchSettingsModel& model() noexcept { return *model_; }

 protected:
  void showEvent(class QShowEvent* e) override;
  void hideEvent(class QHideEvent* e) override;

 private:
  QWidget* build_header();
  QWidget* build_handlers_card();
  QWidget* build_cli_card();
  QWidget* build_policies_card();
  QWidget* build_bridges_card();
  QWidget* build_footer();
  void refresh();
  void reveal(const std::string& path, bool select);

  ViewContext& context_;
  bool embedded_;
  std::shared_ptr<ExternalLaunchPolicyStore> own_policy_;  // without a coordinator (tests)
  std::unique_ptr<ExternalLaunchSettingsModel> model_;
  QLabel* pill_ = nullptr;
  QGridLayout* handler_grid_ = nullptr;
  QLabel* cli_dot_ = nullptr;
  QLabel* cli_status_ = nullptr;
  QLabel* cli_path_ = nullptr;
  QPushButton* cli_install_ = nullptr;
  QLabel* cli_feedback_ = nullptr;
  QWidget* template_chips_ = nullptr;
  QLabel* instructions_ = nullptr;
  QPlainTextEdit* snippet_ = nullptr;
  QPushButton* copy_ = nullptr;
  std::vector<QCheckBox*> toggles_;
  QLabel* trusted_count_ = nullptr;
  QLineEdit* domain_field_ = nullptr;
  QPushButton* add_domain_ = nullptr;
  QVBoxLayout* trusted_list_ = nullptr;
  QVBoxLayout* bridge_rows_ = nullptr;
  QLabel* bridge_feedback_ = nullptr;
  Subscription language_subscription_;
  Refresher refresher_;
};

}  // namespace quarrin::app
