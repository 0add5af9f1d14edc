#pragma once
// Observable state for the views: the one change-notification mechanism of the store and its
// sub-stores, and the rules every view follows when it reacts to it.
//
// Reactivity rules (every view binds this way; nothing else pushes state to views):
//  1. Main thread only. Fields are read and written on the main thread; a background thread hands
//     its result over with a post (LifetimeGuard::post) and never reads a field itself.
//  2. A change is visible before it is announced: an observer reads the new value from the field
//     itself, and reading any other field gives its current value too.
//  3. observe() does not fire for the value present at subscription; a view reads that value
//     itself when it is built (or uses bind(), which does both in one call).
//  4. The store's own fields announce every assignment, also of an equal value; sub-stores and
//     derived counts compare first and announce only a change (assign_if_changed). A view never
//     relies on getting (or not getting) a notification for an equal value.
//  5. View state that belongs to an item (expanded rows, selection, scroll position, a half-typed
//     text) is kept by the item's id (KeyedViewState), never by its position, so it survives
//     every redraw of the list; it is dropped only when the id leaves the list.
//  6. A sheet driven by an optional item (ItemSheet) is presented again when the item's id
//     changes, updated in place when only its content changes, and dismissed when it is gone.
//  7. A subscription ends with its Subscription object: a view keeps it as a member, so no
//     notification reaches a destroyed view.
//
// An observer that throws is logged through the project's logger; the others still run.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrin/app/async/failure_log.hpp"

namespace quarrin::app {

namespace detail {
struct SlotBase {
  bool connected = true;
};
}  // namespace detail

// Ends its observation when destroyed or reset. Movable, not copyable.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::weak_ptr<detail::SlotBase> slot) : slot_(std::move(slot)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() noexcept {
    if (auto s = slot_.lock()) s->connected = false;
    slot_.reset();
  }
  bool active() const noexcept {
    auto s = slot_.lock();
    return s && s->connected;
  }

 private:
  std::weak_ptr<detail::SlotBase> slot_;
};

// A list of observers called with the arguments of each notification. Observers added or removed
// during a notification take effect from the next one.
template <class... Args>
class Signal {
 public:
  using Handler = std::function<void(const Args&...)>;

  Subscription connect(Handler handler) {
    auto slot = std::make_shared<Slot>();
    slot->handler = std::move(handler);
    prune();
    slots_.push_back(slot);
    return Subscription(slot);
  }

  void notify(const Args&... args) const {
    const std::vector<std::shared_ptr<Slot>> now = slots_;
    for (const auto& slot : now) {
      if (!slot->connected) continue;
      try {
        slot->handler(args...);
      } catch (...) {
        detail::report_callback_failure("observer");
      }
    }
  }

  std::size_t observer_count() const noexcept {
    std::size_t n = 0;
    for (const auto& s : slots_) n += s->connected;
    return n;
  }

 private:
  struct Slot : detail::SlotBase {
    Handler handler;
  };
  void prune() {
    std::erase_if(slots_, [](const std::shared_ptr<Slot>& s) { return !s->connected; });
  }
  std::vector<std::shared_ptr<Slot>> slots_;
};

// One observable value.
template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }

  // Counts the stores: a reader that saw this count has seen the value as it is.
  std::uint64_t version() const noexcept { return version_; }

  // Stores the value, then announces it (also an equal one).
  void set(T value) {
    value_ = std::move(value);
    ++version_;
    if (after_store_) after_store_(value_);
    changed_.notify(value_);
  }
  // Stores and announces only a different value; true when it did.
  bool assign_if_changed(T value) {
    if (value_ == value) return false;
    set(std::move(value));
    return true;
  }
  // Changes the value in place: one assignment, announced once.
  template <class F>
  void modify(F&& change) {
    T copy = value_;
    std::forward<F>(change)(copy);
    set(std::move(copy));
  }
  // Same, but announced only when the value differs afterwards.
  template <class F>
  bool modify_if_changed(F&& change) {
    T copy = value_;
    std::forward<F>(change)(copy);
    return assign_if_changed(std::move(copy));
  }

  // Called with each later value; not with the present one (rule 3).
  Subscription observe(std::function<void(const T&)> handler) { return changed_.connect(std::move(handler)); }
  // Called with the present value at once, then with each later one.
  Subscription bind(std::function<void(const T&)> handler) {
    handler(value_);
    return changed_.connect(std::move(handler));
  }

  // The owner's step between storing and announcing (an index rebuilt from the value, a derived
  // count); set once at construction.
  void set_after_store(std::function<void(const T&)> hook) { after_store_ = std::move(hook); }

  std::size_t observer_count() const noexcept { return changed_.observer_count(); }

 private:
  T value_{};
  std::uint64_t version_ = 0;
  std::function<void(const T&)> after_store_;
  Signal<T> changed_;
};

// Per-item view state kept by id (rule 5).
template <class Id, class State>
class KeyedViewState {
 public:
  // The state of `id`, made with its default on first use.
  State& operator[](const Id& id) { return states_[id]; }
  const State* find(const Id& id) const {
    auto it = states_.find(id);
    return it == states_.end() ? nullptr : &it->second;
  }
  // Drops the state of every id that is no longer in `ids`; the others keep theirs, whatever
  // their new position.
  template <class Ids>
  void retain(const Ids& ids) {
    std::set<Id> keep(std::begin(ids), std::end(ids));
    std::erase_if(states_, [&](const auto& entry) { return !keep.contains(entry.first); });
  }
  std::size_t size() const noexcept { return states_.size(); }

 private:
  std::map<Id, State> states_;
};

// A sheet shown for an optional item (rule 6). `show(item)` presents, updates or dismisses.
template <class Item, class Id>
class ItemSheet {
 public:
  using IdOf = std::function<Id(const Item&)>;
  struct Handlers {
    std::function<void(const Item&)> present;  // a new item: build the sheet afresh
    std::function<void(const Item&)> update;   // the same item changed: keep the sheet's own state
    std::function<void()> dismiss;
  };

  ItemSheet(IdOf id_of, Handlers handlers) : id_of_(std::move(id_of)), handlers_(std::move(handlers)) {}

  void show(const std::optional<Item>& item) {
    if (!item) {
      if (shown_) {
        shown_.reset();
        if (handlers_.dismiss) handlers_.dismiss();
      }
      return;
    }
    const Id id = id_of_(*item);
    if (shown_ && *shown_ == id) {
      if (handlers_.update) handlers_.update(*item);
      return;
    }
    if (shown_ && handlers_.dismiss) handlers_.dismiss();
    shown_ = id;
    if (handlers_.present) handlers_.present(*item);
  }
  const std::optional<Id>& shown_id() const noexcept { return shown_; }

 private:
  IdOf id_of_;
  Handlers handlers_;
  std::optional<Id> shown_;
};

}  // namespace quarrin::app
