#pragma once
// What the overlay layer over a pane's terminal shows: a card or the banner, redrawn from the
// session's record.
#include <QWidget>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app::pane_detail {

class OverlayContent : public QWidget {
 public:
  using QWidget::QWidget;
  virtual void refresh(const SessionInfo& s) = 0;
};

}  // namespace quarrin::app::pane_detail
