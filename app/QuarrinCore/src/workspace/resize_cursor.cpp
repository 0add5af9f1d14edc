/*
 * Keeps a single pushed cursor for all requesters together: entries_ lists who wants which, newest
 * last, and pushed_ tells whether the push was made. The first entry pushes, later ones replace
 * the cursor, and removing the last one pops it.
 */
#include "quarrin/app/workspace/resize_cursor.hpp"

#include <algorithm>

namespace quarrin::app {

ResizeCursorManager& ResizeCursorManager::shared() {
  static ResizeCursorManager manager;
  return manager;
}

// Setting an id again moves it to the end. With A then B set, clearing B brings back A's cursor.
void ResizeCursorManager::set_active(const Uuid& id, int cursor) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == id; });
  entries_.emplace_back(id, cursor);
  if (!stack_) return;
  if (pushed_) {
    stack_->change(cursor);
  } else {
    stack_->push(cursor);
    pushed_ = true;
  }
}

void ResizeCursorManager::clear(const Uuid& id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == id; });
  if (it == entries_.end()) return;
  entries_.erase(it);
  if (!stack_) return;
  if (!entries_.empty()) {
    if (pushed_) stack_->change(entries_.back().second);
  } else if (pushed_) {
    stack_->pop();
    pushed_ = false;
  }
}

void ResizeCursorManager::reset() {
  entries_.clear();
  if (pushed_ && stack_) stack_->pop();
  pushed_ = false;
}

}  // namespace quarrin::app
