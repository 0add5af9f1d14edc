#pragma once
// The state of one divider of a tab's split panes, apart from any widget: the ratio shown while
// the divider is dragged, the one ratio handed back when the drag ends, and the divider's entry
// in the shared resize-cursor manager (keyed by the split's id, so nested dividers and other
// tabs' dividers keep theirs).
//
// The store is written once per drag: intermediate positions live only here. A drag that ends
// without its end event (the gesture was cancelled) still commits once, when its flag falls; a
// drag of a tab that was hidden, or of a divider that went away, commits nothing. Main thread only.
#include <optional>

#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

class ResizeCursorManager;

class SplitDividerState {
 public:
  static constexpr double kThickness = 5.0;
  // Movements shorter than this start no drag.
  static constexpr double kMinimumDragDistance = 1.0;

  SplitDividerState(Uuid split_id, int cursor, ResizeCursorManager& cursors)
      : split_id_(split_id), cursor_(cursor), cursors_(cursors) {}

  // The first child's share: the live ratio during a drag, else the model's, clamped.
  double shown_ratio(double model_ratio) const { return SplitNode::clamp_ratio(live_ratio_.value_or(model_ratio)); }
  // The lengths of the two children along the axis for a layout of `size` (the divider between).
  struct Lengths {
    double available, first, second;
  };
  Lengths lengths(double size, double model_ratio) const;

  void hover(bool entered, bool tab_visible);
  // Each movement of a drag: the translation from the press, along the axis.
  void drag_changed(double translation, double total_length, double model_ratio, bool tab_visible);
  // The drag's end; the ratio to commit (always one).
  double drag_ended(double translation, double total_length, double model_ratio, bool tab_visible);
  // The drag flag fell (after an end event, or on a cancelled drag); the ratio to commit, if any.
  std::optional<double> drag_flag_fell(bool tab_visible);
  void tab_hidden();
  void disappeared();

  bool is_hovering() const noexcept { return hovering_; }
  bool is_dragging() const noexcept { return dragging_; }
  std::optional<double> live_ratio() const noexcept { return live_ratio_; }

 private:
  void release_cursor_unless_hovered(bool tab_visible);

  Uuid split_id_;
  int cursor_;
  ResizeCursorManager& cursors_;
  std::optional<double> live_ratio_;
  std::optional<double> drag_start_ratio_;
  bool hovering_ = false;
  bool dragging_ = false;
};

}  // namespace quarrin::app
