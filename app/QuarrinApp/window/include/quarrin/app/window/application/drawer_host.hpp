#pragma once
#include <QFrame>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLabel;

namespace quarrin::app {

class PortForwardDrawerView;
class ThemeDrawerView;

// One drawer at the trailing edge of the workspace: the theme drawer or the port-forward drawer
// (their contents are `ThemeDrawerView` and `PortForwardDrawerView`).
class DrawerHost : public QFrame {
 public:
  enum class Kind { Themes, PortForwards };
  DrawerHost(Kind kind, ViewContext& context, QWidget* parent);
  Kind kind() const noexcept { return kind_; }
  int preferred_width() const noexcept { return kind_ == Kind::Themes ? 324 : 386; }
  // Escape closes it only while no sheet and no quick switcher is up.
  bool can_dismiss_on_escape() const;

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void apply();
  void make_content();
  void close_drawer();
  Kind kind_;
  ViewContext& context_;
  QLabel* title_;
  QLabel* scope_;
  bool has_content_ = false;                   // a view of its own, made when the drawer first opens
  PortForwardDrawerView* forwards_ = nullptr;  // the port-forward drawer's content
  ThemeDrawerView* themes_ = nullptr;          // the theme drawer's content
  Refresher refresher_;
};

}  // namespace quarrin::app
