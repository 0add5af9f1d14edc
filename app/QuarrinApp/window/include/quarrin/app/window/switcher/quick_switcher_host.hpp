#pragma once
#include <QWidget>
#include <memory>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

namespace switcher {
class SwitcherOpener;
}

// The quick switcher's place over the whole window: a fresh overlay view each time the workspace
// state asks for it (all of a presentation's state lives in that view), removed when it is
// cleared. The opener of what was chosen lives here, so work started as an overlay closes
// finishes after it.
class QuickSwitcherView;
class QuickSwitcherHost : public QWidget {
 public:
  QuickSwitcherHost(ViewContext& context, QWidget* parent);
  ~QuickSwitcherHost() override;
  // The current presentation's view; none while the switcher is hidden.
  QuickSwitcherView* view() const noexcept { return view_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void apply();
  ViewContext& context_;
  std::unique_ptr<switcher::SwitcherOpener> opener_;
  QuickSwitcherView* view_ = nullptr;
  Refresher refresher_;
};

}  // namespace quarrin::app
