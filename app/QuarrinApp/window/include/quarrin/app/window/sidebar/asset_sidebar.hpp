#pragma once
// The sidebar's content under its top strip: the header with the daemon's state, the filter field,
// the list of local terminal, folders and hosts, the footer, and around them the folder editor,
// the delete confirmations and the rows' menus. It
// stays alive while the sidebar is hidden, so the filter, the open folders and any delete or move
// still running are kept. What it shows, decides and does lives in app/QuarrinCore's sidebar module
// (quarrin/app/sidebar/); this view only draws it and passes the user's input on.
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/window/sidebar/folder_editor.hpp"
#include "quarrin/app/window/sidebar/tunnel_sheet.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLineEdit;
class QMenu;

namespace quarrin::app::sidebar {
class SidebarViewState;
class SidebarModel;
class SidebarActions;
struct HostMenuEntry;
}  // namespace quarrin::app::sidebar

namespace quarrin::app {

class SidebarTreeView;
class SidebarHeader;
class SidebarFooter;

class AssetSidebarView : public QWidget {
 public:
  AssetSidebarView(ViewContext& context, QWidget* parent);
  ~AssetSidebarView() override;

  sidebar::SidebarViewState& state() noexcept { return *state_; }
  sidebar::SidebarModel& model() noexcept { return *model_; }
  sidebar::SidebarActions& actions() noexcept { return *actions_; }
  SidebarTreeView* list() const noexcept { return list_; }
  SidebarHeader* header() const noexcept { return header_; }
  SidebarFooter* footer() const noexcept { return footer_; }
  QLineEdit* filter_field() const noexcept { return filter_; }
  FolderEditorSheet* folder_editor() const noexcept { return editor_; }
  BrisleTunnelSheet* tunnel_sheet() const noexcept { return tunnel_sheet_; }
  QMessageBox* confirmation() const noexcept { return confirmation_; }

  // The rows' menus, built for the row's item as it is now (the window shows them at the pointer);
  // a host's submenus ("Copy", "Sorvane Node", ...) are built with it, their current choice checked.
  QMenu* folder_menu(const FolderItem& folder);
  QMenu* local_card_menu();
  QMenu* host_menu(const HostItem& host);

  // Brings the list up to the store and the sidebar's state at once (it also follows by itself,
  // once per turn of the event loop).
  void render();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void fill_host_menu(QMenu* menu, const std::vector<sidebar::HostMenuEntry>& entries, const HostItem& host);
  void apply_folder_editor();
  void apply_tunnel_sheet();
  void apply_confirmations();
  QWidget* make_filter_bar();
  void apply_texts();

  ViewContext& context_;
  std::unique_ptr<sidebar::SidebarViewState> state_;
  std::unique_ptr<sidebar::SidebarModel> model_;
  std::unique_ptr<sidebar::SidebarActions> actions_;
  SidebarTreeView* list_ = nullptr;
  SidebarHeader* header_ = nullptr;
  SidebarFooter* footer_ = nullptr;
  QLineEdit* filter_ = nullptr;
  QPointer<FolderEditorSheet> editor_;
  QPointer<BrisleTunnelSheet> tunnel_sheet_;
  QPointer<QMessageBox> confirmation_;
  std::size_t last_session_count_ = 0;
  bool was_connected_ = false;
  std::vector<Subscription> subscriptions_;
  Refresher refresher_;
  // Makes the filter's search texts for new lists once the sidebar has been quiet a moment.
  QTimer filter_prep_;
};

}  // namespace quarrin::app
