#pragma once
// The bar at the top of the workspace: the sidebar button while the sidebar is hidden, the
// scrolling row of tab pills with the new-tab and new-local-terminal buttons, window-drag space,
// and the toolbar (save as a host, split right and down, the file panel, port forwards,
// broadcast, quick commands, highlight sets, themes). It presents the rename and save-as-host
// sheets. What it shows comes from tab_strip_model; what it does, from TabActions. The pill
// (tab_pill.hpp), the forwards button (forwards/toolbar_button.hpp), the menu (tab_strip_menu.cpp)
// and the sheets (tab_strip_sheets.cpp) are files of their own.
#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "quarrin/app/application/tab_actions.hpp"
#include "quarrin/app/workspace/tab_strip_model.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/application/tab_pill.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QScrollArea;
class QToolButton;
class QHBoxLayout;

namespace quarrin::app {

class PortForwardsToolbarButton;

class TabStripBar : public QWidget {
 public:
  explicit TabStripBar(ViewContext& context, QWidget* parent = nullptr);
  ~TabStripBar() override;

  TabActions& actions() noexcept { return *actions_; }
  ViewContext& context() noexcept { return context_; }
  TabPill* pill(const Uuid& tab_id) const;
  std::vector<TabPill*> pills() const { return pills_; }
  // The context menu of a tab as it would be built now.
  tab_strip_model::TabMenu menu_for(const Uuid& tab_id) const;
  void show_menu(const Uuid& tab_id, const QPoint& global);
  QDialog* rename_sheet() const { return rename_sheet_; }
  QDialog* promote_sheet() const { return promote_sheet_; }
  // How the strip fits its bar now (which labels and badges gave way, whether the pills scroll).
  const tab_strip_model::StripFit& fit() const noexcept { return fit_; }

  void select(const Uuid& tab_id);
  void duplicate(const Uuid& tab_id);
  void close(const Uuid& tab_id);

 private:
  struct PaneContext {
    std::optional<TerminalTab> tab;
    std::optional<SessionInfo> session;
    std::optional<HostItem> host;
  };
  PaneContext pane_context(const Uuid& tab_id) const;
  void apply();
  void apply_sheets();
  // Decides which labels and badges give way for the pills (tab_strip_model::fit_strip), then
  // places the tabs area's parts.
  void refit();
  void place_tabs_area();
  // A labelled toolbar button's width with its label.
  int labelled_width(QToolButton* b);
  bool eventFilter(QObject* watched, QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void scroll_to_active();
  // The arrows at the ends of the tabs area: shown while the pills are wider than the area,
  // each enabled while there is more to see on its side.
  void update_scroll_arrows();
  void scroll_by_page(int direction);
  void open_rename_sheet(const TerminalTab& tab);
  void open_promote_sheet(const SessionInfo& session);

  ViewContext& context_;
  std::unique_ptr<TabActions> actions_;
  QWidget* sidebar_cluster_;
  QWidget* traffic_spacer_;
  QToolButton* show_sidebar_;
  QWidget* tabs_region_;
  QHBoxLayout* tools_layout_;
  QHBoxLayout* terminal_layout_;
  QScrollArea* scroll_;
  QToolButton* scroll_left_;
  QToolButton* scroll_right_;
  QWidget* row_;
  QHBoxLayout* row_layout_;
  QToolButton* new_tab_;
  QToolButton* new_local_;
  QToolButton* save_assets_;
  QToolButton* split_right_;
  QToolButton* split_down_;
  QToolButton* sftp_;
  PortForwardsToolbarButton* forwards_;
  QToolButton* broadcast_;
  QToolButton* quick_commands_;
  QToolButton* highlights_;
  QToolButton* themes_;
  QWidget* terminal_tools_;
  std::vector<TabPill*> pills_;
  tab_strip_model::StripFit fit_;
  std::map<QString, int> label_widths_;  // by look and label
  std::optional<Uuid> last_active_;
  QPointer<QDialog> rename_sheet_;
  QPointer<QDialog> promote_sheet_;
  std::optional<Uuid> rename_shown_;
  std::optional<std::uint32_t> promote_shown_;
  Refresher refresher_;
  Refresher sheet_refresher_;
};

}  // namespace quarrin::app
