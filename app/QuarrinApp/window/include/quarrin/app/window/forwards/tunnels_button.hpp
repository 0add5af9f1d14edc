#pragma once
// The sidebar footer's "Tunnels" button: the number of live port forwards on a pill, and the look
// of an open drawer while the port-forward drawer is shown. A click opens or closes the drawer for
// every host. Its tooltip names the drawer's key.
#include <QAbstractButton>
#include <cstdint>

#include "quarrin/app/sidebar/rows.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

class SidebarTunnelsButton : public QAbstractButton {
 public:
  SidebarTunnelsButton(ViewContext& context, QWidget* parent);
  QSize sizeHint() const override;
  std::int64_t active_count() const;
  bool drawer_open() const;
  sidebar::TunnelsButtonLook look() const;

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  void apply();
  ViewContext& context_;
  Refresher refresher_;
};

}  // namespace quarrin::app
