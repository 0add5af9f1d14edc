#pragma once
// Everything right of the sidebar: the top row (tab strip, approval badge where there is no tray,
// sync and settings buttons), then the offline banner and the security strip when they apply,
// then the welcome view (no tab open) or the tabs, then the quick commands and broadcast bars while
// they are shown; the drawers lie over the trailing edge of all that is below the top row.
#include <QPointer>
#include <QWidget>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/workspace/tab_area.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QStackedWidget;
class QVBoxLayout;

namespace quarrin::app {

class OfflineBanner;
class SecurityAlertStrip;
class WelcomeView;
class DrawerHost;
class QuickCommandsBarView;
class ComposeBarView;

class WorkspaceDetailView : public QWidget {
 public:
  // `badge_item`: the approval badge's top-row item, or none when a tray carries it.
  WorkspaceDetailView(ViewContext& context, TabContentFactory factory, QWidget* badge_item, QWidget* parent);

  TabArea* tab_area() const noexcept { return tabs_; }
  WelcomeView* welcome_view() const noexcept { return welcome_; }
  OfflineBanner* offline_banner() const noexcept { return offline_; }
  SecurityAlertStrip* security_strip() const noexcept { return security_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void apply();
  void place_drawers();
  void place_bars(bool rdp_only);
  ViewContext& context_;
  QWidget* layer_;
  OfflineBanner* offline_;
  SecurityAlertStrip* security_;
  QStackedWidget* body_;
  WelcomeView* welcome_;
  TabArea* tabs_;
  DrawerHost* theme_drawer_;
  DrawerHost* forward_drawer_;
  QVBoxLayout* bars_;
  QPointer<QuickCommandsBarView> quick_bar_;
  QPointer<ComposeBarView> compose_bar_;
  std::optional<Uuid> last_active_tab_;
  bool last_rdp_only_ = false;
  Refresher refresher_;
};

}  // namespace quarrin::app
