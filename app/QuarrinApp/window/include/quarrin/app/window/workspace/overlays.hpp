#pragma once
// Views that lie over the workspace: the toast pill at the bottom of the window, the quick
// switcher over the whole window, and the two drawers at the trailing edge. The drawers' contents
// are `PortForwardDrawerView` and `ThemeDrawerView`.
#include <QFrame>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "quarrin/app/window/workspace/shell_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLabel;
class QLineEdit;
class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace quarrin::app {

namespace switcher {
class SwitcherOpener;
}
class PortForwardDrawerView;
class ToastPresenter;
enum class ToastKind : std::uint8_t;
class ThemeDrawerView;

// Covers its parent and takes no clicks; the pill shows while the presenter holds a message (and,
// with `shown_when`, while that holds as the message arrives: an external RDP window's overlay
// shows it only while its window is the active one).
class ToastOverlay : public QWidget {
 public:
  // The dynamic property of a bar at the window's foot (the quick commands, the broadcast bar) that
  // a toast stays above, so that it never covers what a person just used.
  static constexpr const char* kKeepClearProperty = "toastKeepsClear";
  // The dynamic property of the part of the window a toast is centred over (the workspace beside
  // the sidebar): a toast, however long, stays inside it and never covers the sidebar's buttons.
  static constexpr const char* kAreaProperty = "toastArea";

  ToastOverlay(ToastPresenter& presenter, QWidget* parent, std::function<bool()> shown_when = {});
  // The pill's text (empty while hidden), for tests.
  QString shown_text() const;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void apply();
  void place();
  void dress(ToastKind kind);

  ToastPresenter& presenter_;
  std::function<bool()> shown_when_;
  QFrame* pill_;
  QLabel* mark_;
  QLabel* text_;
  QString message_;  // as written; the label's text may hold break points a person does not see
  QGraphicsOpacityEffect* fade_;
  QPropertyAnimation* animation_;
  Refresher refresher_;
};

// The quick switcher's place over the whole window: a fresh overlay view each time the workspace
// state asks for it (all of a presentation's state lives in that view), removed when it is
// cleared. The opener of what was chosen lives here, so work started as an overlay closes
// finishes after it.
class QuickSwitcherView;
class QuickSwitcherHost : public QWidget {
 public:
  QuickSwitcherHost(ShellContext& context, QWidget* parent);
  ~QuickSwitcherHost() override;
  // The current presentation's view; none while the switcher is hidden.
  QuickSwitcherView* view() const noexcept { return view_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void apply();
  ShellContext& context_;
  std::unique_ptr<switcher::SwitcherOpener> opener_;
  QuickSwitcherView* view_ = nullptr;
  Refresher refresher_;
};

// One drawer at the trailing edge: the theme drawer or the port-forward drawer.
class DrawerHost : public QFrame {
 public:
  enum class Kind { Themes, PortForwards };
  DrawerHost(Kind kind, ShellContext& context, QWidget* parent);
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
  ShellContext& context_;
  QLabel* title_;
  QLabel* scope_;
  bool has_content_ = false;                   // a view of its own, made when the drawer first opens
  PortForwardDrawerView* forwards_ = nullptr;  // the port-forward drawer's content
  ThemeDrawerView* themes_ = nullptr;          // the theme drawer's content
  Refresher refresher_;
};

}  // namespace quarrin::app
