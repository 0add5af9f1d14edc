#pragma once
// The one owner of the resize cursor of every divider (the sidebar's, the split panes'), so that
// overlapping hover and drag events of several dividers never leave a resize cursor behind.
//
// Each divider keys its entry by its own id; the newest entry's cursor shows. The manager pushes
// one cursor onto the platform's override stack for the first entry, changes it while entries
// come and go, and pops it exactly once when the last entry goes, so the cursor that was current
// before the first divider comes back. Main thread only.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

// The platform's override-cursor stack (the window layer implements it; tests record it). A
// cursor is the platform's cursor shape number.
class CursorStack {
 public:
  virtual ~CursorStack() = default;
  virtual void push(int cursor) = 0;
  virtual void change(int cursor) = 0;
  virtual void pop() = 0;
};

class ResizeCursorManager {
 public:
  // The process's manager; it does nothing until a stack is installed.
  static ResizeCursorManager& shared();

  void set_stack(std::shared_ptr<CursorStack> stack) { stack_ = std::move(stack); }

  // The divider wants its cursor shown (hovered, or dragged).
  void set_active(const Uuid& id, int cursor);
  // The divider no longer needs it; an id that is not on the stack changes nothing.
  void clear(const Uuid& id);
  // Forgets every divider (the application lost the focus, or ends).
  void reset();

  bool has_pushed() const noexcept { return pushed_; }
  std::size_t depth() const noexcept { return entries_.size(); }

 private:
  std::shared_ptr<CursorStack> stack_;
  std::vector<std::pair<Uuid, int>> entries_;  // the last one shows
  bool pushed_ = false;
};

}  // namespace quarrin::app
