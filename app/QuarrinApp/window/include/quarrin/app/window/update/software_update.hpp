#pragma once
// Self-update's views: the pill in the top row while an update is on its way, and the Updates
// page (running version, manual check, status card, automatic-check preferences). Their texts and
// decisions are quarrin/app/update/update_views.hpp's; text from the feed is shown as plain text.
#include <QWidget>
#include <filesystem>
#include <functional>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quarrin::app {

// A capsule naming the new version ("v9.9.9"), the download's progress or "Restart to Update";
// absent otherwise. Its click opens the settings on the Updates tab, as the Help menu's item does.
class UpdateIndicatorPill : public QWidget {
 public:
  UpdateIndicatorPill(ViewContext& context, QWidget* parent);
  QToolButton* button() const noexcept { return button_; }

 private:
  void apply();
  ViewContext& context_;
  QToolButton* button_;
  Refresher refresher_;
};

// Shows a file selected in the desktop's file manager (its FileManager1 service), else opens the
// folder that holds it with xdg-open. Returns at once; `done` (when given) runs later on the main
// thread with whether anything opened it.
void reveal_in_file_manager(const std::filesystem::path& file, std::function<void(bool opened)> done = {});

class SoftwareUpdatePage : public QWidget {
 public:
  // `on_done` set: the page is a sheet's content and shows "Done".
  SoftwareUpdatePage(ViewContext& context, update::UpdateController& controller, std::function<void()> on_done,
                     QWidget* parent);

 private:
  void apply();
  void rebuild_status();
  QWidget* update_group(QWidget* parent);
  void run_footer_action(int action);
  void request_install();
  ViewContext& context_;
  update::UpdateController& controller_;
  bool did_copy_sha_ = false;
  // While a download runs its progress is updated in place: the card stays, and with it what a
  // screen reader or a pointer is on.
  QProgressBar* download_bar_ = nullptr;
  QLabel* download_text_ = nullptr;
  QLabel* header_title_;
  QLabel* version_badge_;
  QLabel* platform_badge_;
  QLabel* last_checked_;
  QPushButton* check_now_;
  QProgressBar* check_spinner_;
  QGroupBox* header_box_;
  QGroupBox* prefs_box_;
  QGroupBox* fallback_note_;  // why the last install showed the package instead
  QLabel* fallback_text_;
  QVBoxLayout* status_holder_;
  QWidget* status_ = nullptr;
  QCheckBox* auto_check_;
  QLabel* auto_help_;
  QLabel* interval_title_;
  QLabel* interval_help_;
  QComboBox* interval_;
  QLabel* security_note_;
  QPushButton* done_ = nullptr;
  Refresher refresher_;
};

}  // namespace quarrin::app
