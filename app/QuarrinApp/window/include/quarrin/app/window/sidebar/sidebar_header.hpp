#pragma once
// The sidebar's header: the product mark and name, the line saying whether quarrin-core is
// reachable (a coloured dot, the state and the live or local session counts of the sidebar's
// render), the retry button while it is not connected (greyed while a connect is under way), and
// the quick switcher button with its key. What it says is app/QuarrinCore's core_status_line.
#include <QWidget>
#include <cstdint>

#include "quarrin/app/sidebar/menus.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

class QLabel;
class QToolButton;

namespace quarrin::app::sidebar {
class SidebarActions;
}

namespace quarrin::app::sidebar_detail {
class CoreStatusDot;
}

namespace quarrin::app {

class QuickSwitcherButton;

class SidebarHeader : public QWidget {
 public:
  SidebarHeader(ViewContext& context, sidebar::SidebarActions& actions, QWidget* parent);

  // Shows the store's connection state with the counts of the sidebar's render.
  void apply(std::int64_t active_local_sessions, std::int64_t active_connected_sessions);
  const sidebar::CoreStatusLine& line() const noexcept { return line_; }
  QLabel* status_label() const noexcept { return status_; }
  QToolButton* retry_button() const noexcept { return retry_; }
  QuickSwitcherButton* quick_switcher_button() const noexcept { return switcher_; }

 private:
  ViewContext& context_;
  sidebar::CoreStatusLine line_;
  sidebar_detail::CoreStatusDot* dot_;
  QLabel* status_;
  QToolButton* retry_;
  QuickSwitcherButton* switcher_;
};

}  // namespace quarrin::app
