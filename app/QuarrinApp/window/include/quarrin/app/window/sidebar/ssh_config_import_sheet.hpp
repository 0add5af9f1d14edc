#pragma once
// The "Import SSH Config" sheet (680 × 480, window-modal): the configuration file's path with
// Reload and Choose File..., the box that makes the editor's own text the source, the editor with
// the preview of the Host entries it holds, the outcome lines, Close and Import Hosts. It opens on
// ~/.ssh/config and closes itself after an import that brought hosts in. Its state and work are
// app/QuarrinCore's SshConfigImport; aliases, host names, users and ports come from the user's
// file and are drawn as plain text.
#include <QDialog>
#include <QPointer>
#include <memory>

#include "quarrin/app/sidebar/ssh_config_import.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quarrin::app {

// The file panel over QFileDialog: files only, hidden files shown, opened with open().
class DialogFilePicker final : public import::FilePicker {
 public:
  explicit DialogFilePicker(QWidget* parent) : parent_(parent) {}
  void choose_file(const std::string& title, const std::string& start_folder,
                   std::function<void(std::optional<std::string>)> done) override;

 private:
  QPointer<QWidget> parent_;
};

class SshConfigImportSheet : public QDialog {
 public:
  static constexpr int kWidth = 680;
  static constexpr int kHeight = 480;

  // `picker`: the file panel (none: the dialog's own).
  SshConfigImportSheet(ViewContext& context, QWidget* window, std::shared_ptr<import::FilePicker> picker = nullptr);
  ~SshConfigImportSheet() override;

  import::SshConfigImport& model() noexcept { return *model_;
} QLineEdit* path_field() const noexcept {
  return path_;
}
QPlainTextEdit* editor() const noexcept { return editor_; }
QCheckBox* custom_text_box() const noexcept { return custom_; }
QPushButton* import_button() const noexcept { return import_; }
QPushButton* reload_button() const noexcept { return reload_; }
QPushButton* choose_button() const noexcept { return choose_; }
QLabel* preview_caption() const noexcept { return caption_; }
QLabel* error_line() const noexcept { return error_; }
QLabel* success_line() const noexcept { return success_; }
// The preview's cards (or its empty text), top to bottom.
QStringList preview_texts() const;

protected:
void showEvent(QShowEvent* e) override;

private:
void apply();
void rebuild_preview();

ViewContext& context_;
std::unique_ptr<import::SshConfigImport> model_;
std::shared_ptr<import::FilePicker> picker_;
Subscription subscription_;
Subscription imported_;
bool appeared_ = false;
QLineEdit* path_ = nullptr;
QPushButton* reload_ = nullptr;
QPushButton* choose_ = nullptr;
QCheckBox* custom_ = nullptr;
QPlainTextEdit* editor_ = nullptr;
QLabel* caption_ = nullptr;
QWidget* cards_ = nullptr;
QVBoxLayout* cards_layout_ = nullptr;
QLabel* success_ = nullptr;
QLabel* error_ = nullptr;
QWidget* success_row_ = nullptr;
QWidget* error_row_ = nullptr;
QPushButton* import_ = nullptr;
std::vector<import::PreviewHostEntry> shown_entries_;
bool shown_once_ = false;
};  // namespace quarrin::app

}  // namespace quarrin::app
