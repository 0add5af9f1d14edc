#pragma once
// The sidebar's footer: "Host", "Folder" and the import button on the first row; the tunnels
// button, the MCP button with the server's dot and the Audit button with the count of security
// alerts on the second. Each only raises the sheet, drawer or editor it names.
#include <QAbstractButton>
#include <QWidget>

#include "quarrin/app/window/shell_context.hpp"
#include "quarrin/app/window/view_support.hpp"

class QPushButton;

namespace quarrin::app::sidebar {
class SidebarViewState;
}

namespace quarrin::app {

class SidebarTunnelsButton;

// A painted button of the second row: MCP ("✦ MCP" and a dot at its right end) or Audit (its
// symbol, "Audit" and a crimson count).
class FooterChip : public QAbstractButton {
 public:
  enum class Kind { Mcp, Audit };
  FooterChip(Kind kind, QWidget* parent);
  void set_state(bool mcp_running, std::int64_t alerts);
  QSize sizeHint() const override;
  bool mcp_running() const noexcept { return running_; }
  std::int64_t alerts() const noexcept { return alerts_; }

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  Kind kind_;
  bool running_ = false;
  std::int64_t alerts_ = 0;
};

class SidebarFooter : public QWidget {
 public:
  SidebarFooter(ShellContext& context, sidebar::SidebarViewState& state, QWidget* parent);
  QPushButton* host_button() const noexcept { return host_; }
  QPushButton* folder_button() const noexcept { return folder_; }
  QPushButton* import_button() const noexcept { return import_; }
  SidebarTunnelsButton* tunnels_button() const noexcept { return tunnels_; }
  FooterChip* mcp_button() const noexcept { return mcp_; }
  FooterChip* audit_button() const noexcept { return audit_; }

 private:
  void apply();
  ShellContext& context_;
  QPushButton* host_;
  QPushButton* folder_;
  QPushButton* import_;
  SidebarTunnelsButton* tunnels_;
  FooterChip* mcp_;
  FooterChip* audit_;
  Refresher refresher_;
};

// What the list shows when nothing is saved: "No Hosts Yet", what to do, "Add Host" and
// "Import SSH".
class EmptyAssetsView : public QWidget {
 public:
  EmptyAssetsView(ShellContext& context, QWidget* parent);
  QPushButton* add_host_button() const noexcept { return add_; }
  QPushButton* import_button() const noexcept { return import_; }

 private:
  QPushButton* add_;
  QPushButton* import_;
};

}  // namespace quarrin::app
