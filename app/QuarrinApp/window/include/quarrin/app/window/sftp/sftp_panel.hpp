#pragma once
// The file panel beside a tab's panes (its rules: quarrin/app/sftp/model.hpp): the
// local-session card, or the remote browser with its header, crumbs and path field, error
// banner, entry list (an item model, so large directories scroll freely), drop target, transfer
// footer, its sheets and the remote text editor. with_file_panel() puts it beside the content
// another factory makes while the tab's panel is visible.
#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarrin/app/sftp/model.hpp"
#include "quarrin/app/window/workspace/tab_area.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quarrin::app {

// The dialogs and the file manager, replaceable by tests.
struct FilePanelChooser {
  // A local file to download to (none: cancelled).
  std::function<std::optional<std::string>(QWidget* parent, const std::string& title, const std::string& name)>
      save_path;
  // Local files to upload (empty: cancelled).
  std::function<std::vector<std::string>(QWidget* parent, const std::string& title)> open_paths;
  // Opens a local folder in the file manager.
  std::function<void(const std::string& folder)> open_folder;
  static FilePanelChooser system();
};

// The entries of a directory as list rows.
class SftpEntryListModel final : public QAbstractListModel {
 public:
  enum Role { PathRole = Qt::UserRole + 1, DetailRole, IsDirRole };
  using QAbstractListModel::QAbstractListModel;
  void set_entries(const std::vector<SftpEntry>& entries, bool supports_chmod);
  const SftpEntry* entry(int row) const;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  std::vector<SftpEntry> entries_;
  bool supports_chmod_ = true;
};

// The two buttons a file row shows while the pointer is over it, and where they sit in the row's
// rectangle (of the list's viewport).
enum class SftpQuickAction { Edit, Download };
QRect sftp_quick_action_rect(const QRect& row, SftpQuickAction which);

class SftpTransferFooter;
class SftpUploadQuestionSheet;

class SftpPanelView final : public QWidget {
 public:
  static constexpr int kMinimumWidth = 300;
  static constexpr int kIdealWidth = 340;
  static constexpr int kMaximumWidth = 420;

  SftpPanelView(ViewContext& context, Uuid tab_id, std::uint32_t session_id, bool tab_visible, FilePanelChooser chooser,
                QWidget* parent, SftpPanelModel::Options options = {});
  ~SftpPanelView() override;

  SftpPanelModel& model() noexcept { return *model_; }
  void set_session_id(std::uint32_t session_id);
  void set_tab_visible(bool visible);

  // What the header's and the rows' actions do (also reached by tests).
  void pick_and_upload();
  // The local files of a drop: each its own upload run. False when refused or nothing is a file.
  bool drop_local_files(const QList<QUrl>& urls);
  void open_new_folder_sheet();
  void open_chmod_sheet(const SftpEntry& entry);
  void confirm_delete(const SftpEntry& entry);
  void open_editor(const SftpEntry& entry);
  void download(const SftpEntry& entry);
  void copy_path(const SftpEntry& entry);
  QListView* list() const noexcept { return list_; }
  QSize sizeHint() const override;

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The file row and its quick action under a point of the list's viewport, if any.
  std::optional<std::pair<SftpEntry, SftpQuickAction>> quick_action_at(const QPoint& at) const;
  void build_local();
  void build_remote();
  // Makes the parts again, for a new interface language.
  void rebuild();
  void refresh();
  void refresh_crumbs();
  void show_context_menu(const QPoint& at);
  QDialog* sheet(const QString& object_name, const QString& title);
  void show_upload_question();
  // " on <host>" after a folder a sheet or dialog names; empty without a known host.
  std::string on_host() const;
  // Near the window's last row its next page is read, near its first the rows before it.
  void follow_scroll();

  ViewContext& context_;
  FilePanelChooser chooser_;
  std::unique_ptr<SftpPanelModel> model_;
  Subscription changed_;
  Subscription edit_;
  Subscription language_changed_;
  bool local_ = false;
  bool editing_path_ = false;
  bool drop_targeted_ = false;
  std::optional<std::pair<std::string, SftpQuickAction>> pressed_quick_;  // path and button pressed

  QStackedWidget* body_ = nullptr;
  QLabel* local_dir_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* host_ = nullptr;
  QWidget* spinner_ = nullptr;
  QCheckBox* follow_ = nullptr;
  QToolButton* home_ = nullptr;
  QToolButton* new_folder_ = nullptr;
  QToolButton* upload_ = nullptr;
  QWidget* crumbs_row_ = nullptr;
  QToolButton* root_ = nullptr;
  QLabel* cwd_hint_ = nullptr;
  QWidget* crumb_box_ = nullptr;
  QWidget* path_editor_ = nullptr;
  QLineEdit* path_field_ = nullptr;
  QWidget* drive_hint_ = nullptr;
  QWidget* banner_ = nullptr;
  QLabel* banner_text_ = nullptr;
  QStackedWidget* content_ = nullptr;
  QLabel* waiting_ = nullptr;
  QLabel* window_notice_ = nullptr;
  QListView* list_ = nullptr;
  SftpEntryListModel* rows_ = nullptr;
  QLabel* error_text_ = nullptr;
  QLabel* empty_hint_ = nullptr;
  QLabel* drop_overlay_ = nullptr;
  SftpTransferFooter* footer_ = nullptr;
  QPointer<SftpUploadQuestionSheet> question_;
  std::vector<std::string> shown_crumbs_;
  // The directory the rows show: while more of it arrives the list keeps its place, and so does
  // a window of a large folder when it moves (its first row's place in the listing).
  std::string listed_path_;
  std::uint64_t listed_first_ = 0;
  bool placing_rows_ = false;
};

// The transfers of the panel's session: "Transfers (n)", the six newest, "Clear Done".
class SftpTransferFooter final : public QWidget {
 public:
  SftpTransferFooter(AppStore& store, LanguageStore& language, std::uint32_t session_id, QWidget* parent);
  void set_session_id(std::uint32_t session_id);

 private:
  void rebuild();
  AppStore& store_;
  LanguageStore& language_;
  std::uint32_t session_id_;
  QLabel* header_;
  QVBoxLayout* rows_;
  Subscription sub_;
};

// The remote text editor as a window-modal dialog over the panel.
class RemoteFileEditorSheet final : public QDialog {
 public:
  RemoteFileEditorSheet(ViewContext& context, std::uint32_t session_id, SftpEntry entry, std::function<void()> on_saved,
                        QWidget* parent);
  ~RemoteFileEditorSheet() override;
  RemoteFileEditorModel& model() noexcept { return model_; }
  QPlainTextEdit* editor() const noexcept { return editor_; }
  QPushButton* save_button() const noexcept { return save_; }

 private:
  void refresh();
  ViewContext& context_;
  RemoteFileEditorModel model_;
  Subscription sub_;
  QLabel* modified_;
  QLabel* notice_;
  QWidget* conflict_bar_;
  QLabel* conflict_text_;
  QWidget* elsewhere_row_;
  QLineEdit* elsewhere_field_;
  QLabel* error_;
  QLabel* loading_;
  QPlainTextEdit* editor_;
  QCheckBox* backup_;
  QPushButton* save_;
  bool counted_ = false;
  bool was_loading_ = true;  // the text gets the keyboard once it is read
};

// The question an upload asks when a file of its name is in the folder: replace it, keep both or
// skip it, and whether the answer goes to the rest of the upload. Escape skips.
class SftpUploadQuestionSheet final : public QDialog {
 public:
  SftpUploadQuestionSheet(ViewContext& context, SftpPanelModel& model, const SftpPanelModel::UploadQuestion& question,
                          QWidget* parent);
  ~SftpUploadQuestionSheet() override;
  void done(int result) override;

 private:
  void answer(SftpPanelModel::UploadAnswer answer);
  ViewContext& context_;
  SftpPanelModel& model_;
  QCheckBox* all_ = nullptr;
  bool answered_ = false;
};

// The tab content of `inner` with the file panel beside it while the tab's panel is visible and
// a session can be chosen for it.
class FilePanelTabContent final : public TabContent {
 public:
  FilePanelTabContent(ViewContext& context, const TerminalTab& tab, TabContent* inner, FilePanelChooser chooser,
                      QWidget* parent);
  void update_tab(const TerminalTab& tab) override;
  void set_tab_visible(bool visible) override;
  std::optional<std::uint32_t> focus_session() const override { return inner_->focus_session(); }
  TabContent* inner() const noexcept { return inner_; }
  SftpPanelView* panel() const noexcept { return panel_; }

 private:
  void apply();
  ViewContext& context_;
  TerminalTab tab_;
  bool visible_ = false;
  TabContent* inner_;
  FilePanelChooser chooser_;
  QPointer<SftpPanelView> panel_;
};

TabContentFactory with_file_panel(TabContentFactory inner, FilePanelChooser chooser = FilePanelChooser::system());

}  // namespace quarrin::app
