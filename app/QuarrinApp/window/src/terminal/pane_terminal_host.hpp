#pragma once
// Holds a surface's terminal view while the pane shows it; the view is only borrowed, and lives
// on with its surface when the pane goes. Main thread only.
#include <QPointer>
#include <QWidget>
#include <string>

#include "quarrin/app/widgets/tovan_terminal_view.hpp"

namespace quarrin::app::pane_detail {

class TerminalHost : public QWidget {
 public:
  explicit TerminalHost(QWidget* parent);
  ~TerminalHost() override;

  void update_background(const std::string& hex);
  void set_visible(bool visible);
  void mount(TovanTerminalView* view);
  // The view leaves with the pane but lives on with its surface.
  void release();
  TovanTerminalView* bound() const { return bound_; }

 protected:
  void resizeEvent(class QResizeEvent* e) override;

 private:
  void fit_or_add(TovanTerminalView* view);
  static void take_out(TovanTerminalView* view);

  QPointer<TovanTerminalView> bound_;
  bool visible_ = true;
  std::string background_;
};

}  // namespace quarrin::app::pane_detail
