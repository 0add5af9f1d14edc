/*
 * Turns pointer events on a split divider into a live ratio during the drag and a final one to
 * commit, and claims or releases the resize cursor under split_id_. The first drag event fixes the
 * start ratio, and ending the drag or hiding the tab clears it together with the live one.
 */
#include "quarrin/app/workspace/split_divider.hpp"

#include <algorithm>

#include "quarrin/app/workspace/resize_cursor.hpp"

namespace quarrin::app {

// With 200 available and a shown ratio of 0.25, first is 50 and the second length 150. The floors
// of 1 keep lengths positive when the split is narrower than its divider.
SplitDividerState::Lengths SplitDividerState::lengths(double size, double model_ratio) const {
  const double available = std::max(size - kThickness, 1.0);
  const double first = shown_ratio(model_ratio) * available;
  return {available, first, std::max(available - first, 1.0)};
}

void SplitDividerState::hover(bool entered, bool tab_visible) {
  if (!tab_visible) {
    hovering_ = false;
    cursors_.clear(split_id_);
    return;
  }
  hovering_ = entered;
  // Leaving the strip in the middle of a drag keeps the cursor; the end of the drag releases it.
  if (entered)
    cursors_.set_active(split_id_, cursor_);
  else if (!dragging_)
    cursors_.clear(split_id_);
}

void SplitDividerState::drag_changed(double translation, double total_length, double model_ratio, bool tab_visible) {
  dragging_ = true;
  if (!tab_visible) return;
  // Every event: the cursor stays even when the pointer leaves the strip.
  cursors_.set_active(split_id_, cursor_);
  // Translation counts from the start of the drag, so it is added to a fixed ratio; added to the
  // moving one, it would count again at each event. From 0.5, a move of 40 over 400 gives 0.6
  // before clamping.
  if (!drag_start_ratio_) drag_start_ratio_ = live_ratio_.value_or(model_ratio);
  live_ratio_ = SplitNode::clamp_ratio(*drag_start_ratio_ + translation / std::max(total_length, 1.0));
}

double SplitDividerState::drag_ended(double translation, double total_length, double model_ratio, bool tab_visible) {
  const double start = drag_start_ratio_.value_or(model_ratio);
  const double final_ratio =
      live_ratio_.value_or(SplitNode::clamp_ratio(start + translation / std::max(total_length, 1.0)));
  drag_start_ratio_.reset();
  live_ratio_.reset();
  release_cursor_unless_hovered(tab_visible);
  return final_ratio;
}

// After drag_ended there is no live ratio left, so nothing is committed twice. A drag cut off
// without that call still returns its last live ratio here.
std::optional<double> SplitDividerState::drag_flag_fell(bool tab_visible) {
  if (!dragging_) return std::nullopt;
  dragging_ = false;
  std::optional<double> commit = live_ratio_;
  live_ratio_.reset();
  drag_start_ratio_.reset();
  release_cursor_unless_hovered(tab_visible);
  return commit;
}

// dragging_ stays set, so the flag's later fall still resets it but commits nothing.
void SplitDividerState::tab_hidden() {
  hovering_ = false;
  live_ratio_.reset();
  drag_start_ratio_.reset();
  cursors_.clear(split_id_);
}

void SplitDividerState::disappeared() {
  drag_start_ratio_.reset();
  live_ratio_.reset();
  hovering_ = false;
  dragging_ = false;
  cursors_.clear(split_id_);
}

void SplitDividerState::release_cursor_unless_hovered(bool tab_visible) {
  if (!(hovering_ && tab_visible)) cursors_.clear(split_id_);
}

}  // namespace quarrin::app
