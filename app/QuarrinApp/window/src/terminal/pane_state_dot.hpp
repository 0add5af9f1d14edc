#pragma once
// The small round state mark of the pane's header bar: a solid dot in a faint ring of its state's
// colour. (The brand's shared dot is widgets' SessionStateDot; the header keeps this look.)
#include <QWidget>
#include <optional>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app::pane_detail {

class StateDot : public QWidget {
 public:
  explicit StateDot(QWidget* parent);
  void set_state(std::optional<SessionState> s);

 protected:
  void paintEvent(class QPaintEvent* e) override;

 private:
  std::optional<SessionState> state_;
};

}  // namespace quarrin::app::pane_detail
