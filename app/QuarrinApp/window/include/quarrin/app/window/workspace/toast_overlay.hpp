#pragma once
// The toast pill at the bottom of a window, over the workspace (and over an RDP session's window
// of its own). The quick switcher's overlay is switcher/quick_switcher_host.hpp, the drawers at the
// trailing edge application/drawer_host.hpp.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QLabel;
class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace quarrin::app {

class ToastPresenter;
enum class ToastKind : std::uint8_t;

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

}  // namespace quarrin::app
