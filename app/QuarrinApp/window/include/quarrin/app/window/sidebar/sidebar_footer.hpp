#pragma once
// The sidebar's footer: "Host", "Folder" and the import button on the first row; the tunnels
// button, the MCP button with the server's dot and the Audit button with the count of security
// alerts on the second (footer_chip.hpp). Each only raises the sheet, drawer or editor it names.
#include <QWidget>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QPushButton;

namespace quarrin::app::sidebar {
class SidebarViewState;
}

namespace quarrin::app {

class FooterChip;
class SidebarTunnelsButton;

class SidebarFooter : public QWidget {
 public:
  SidebarFooter(ViewContext& context, sidebar::SidebarViewState& state, QWidget* parent);
  QPushButton* host_button() const noexcept { return host_; }
  QPushButton* folder_button() const noexcept { return folder_; }
  QPushButton* import_button() const noexcept { return import_; }
  SidebarTunnelsButton* tunnels_button() const noexcept { return tunnels_; }
  FooterChip* mcp_button() const noexcept { return mcp_; }
  FooterChip* audit_button() const noexcept { return audit_; }

 private:
  void apply();
  ViewContext& context_;
  QPushButton* host_;
  QPushButton* folder_;
  QPushButton* import_;
  SidebarTunnelsButton* tunnels_;
  FooterChip* mcp_;
  FooterChip* audit_;
  Refresher refresher_;
};

}  // namespace quarrin::app
