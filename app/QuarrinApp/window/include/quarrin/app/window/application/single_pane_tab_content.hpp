#pragma once
// One terminal for a tab's active pane, for views that need no split panes, and the wiring of a
// session's terminal surface to the store that it uses.
#include <QPointer>
#include <QStackedLayout>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "quarrin/app/window/workspace/tab_area.hpp"

namespace quarrin::app {

class TerminalEmulatorSurface;

// Connects a session's terminal surface to the store: output from the router, typed bytes and
// sizes to the session. Once per surface; the surface follows its session's id changes.
void wire_surface(ViewContext& context, TerminalEmulatorSurface& surface, std::uint32_t session_id);
// The terminal view of a session's surface (made and wired on first use), for a pane to borrow;
// none when the surface has no view.
QWidget* session_terminal_view(ViewContext& context, std::uint32_t session_id);

// One terminal for the tab's active pane.
class SinglePaneTabContent : public TabContent {
 public:
  SinglePaneTabContent(ViewContext& context, const TerminalTab& tab, QWidget* parent);
  ~SinglePaneTabContent() override;
  void update_tab(const TerminalTab& tab) override;
  void set_tab_visible(bool visible) override;
  std::optional<std::uint32_t> focus_session() const override { return session_; }

 private:
  void show_session(std::optional<std::uint32_t> session);
  void release_view();
  ViewContext& context_;
  QStackedLayout* stack_;
  QWidget* empty_;
  std::optional<std::uint32_t> session_;
  QPointer<QWidget> view_;
  bool visible_ = false;
};

}  // namespace quarrin::app
