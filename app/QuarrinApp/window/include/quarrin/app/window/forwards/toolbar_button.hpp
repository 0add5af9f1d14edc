#pragma once
// The tab strip's button for the port-forward drawer.
#include <QAbstractButton>
#include <cstdint>

#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/support/view_support.hpp"

namespace quarrin::app {

// The port-forward drawer's button, with the number of live forwards.
class PortForwardsToolbarButton : public QAbstractButton {
 public:
  PortForwardsToolbarButton(ViewContext& context, QWidget* parent);
  QSize sizeHint() const override;
  // Without its word (where the tab strip is short of room): the symbol and the count; the word
  // stays its name for screen readers.
  void set_compact(bool compact);
  // The width with and without the word.
  int width_for(bool compact) const;
  std::int64_t count() const;
  bool is_open() const;

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  ViewContext& context_;
  bool compact_ = false;
  Refresher refresher_;
};

}  // namespace quarrin::app
