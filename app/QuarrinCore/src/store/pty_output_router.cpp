/*
 * Hands terminal output to one sink per session id and keeps the newest bytes, up to a cap, while
 * an id has no sink. mu_ guards the maps and is not held while a sink runs; a per-session delivery
 * lock is held across the call instead, to keep one session's bytes in order. The delivery lock is
 * taken first and mu_ inside it, since waiting for it under mu_ could deadlock. State read before
 * such a wait is therefore looked up again after it. An id has a sink or early bytes, never both.
 */
#include "quarrin/app/store/pty_output_router.hpp"

#include "quarrin/app/async/failure_log.hpp"

namespace quarrin::app {

// Returns how many of the oldest bytes were lost to keep at most cap waiting. With cap 10 and 8
// waiting at offset 0, 5 more move the offset to 3 and return 3.
std::size_t PtyOutputRouter::EarlyBuffer::append(std::span<const std::uint8_t> data, std::size_t cap) {
  const std::size_t before = storage_.size() - read_offset_;
  // Input that fills the cap alone replaces everything: with cap 8 and 5 waiting, 10 bytes leave
  // their last 8 and return 7.
  if (data.size() >= cap) {
    storage_.assign(data.end() - static_cast<std::ptrdiff_t>(cap), data.end());
    read_offset_ = 0;
    return before + data.size() - cap;
  }
  storage_.insert(storage_.end(), data.begin(), data.end());
  std::size_t dropped = 0;
  if (storage_.size() - read_offset_ > cap) {
    const std::size_t offset = storage_.size() - cap;
    dropped = offset - read_offset_;
    read_offset_ = offset;
  }
  // Dropping only moves the offset; the storage is copied once a whole cap's worth is dead.
  if (read_offset_ >= cap) {
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(read_offset_));
    read_offset_ = 0;
  }
  return dropped;
}

PtyOutputRouter::PtyOutputRouter(std::size_t max_early_buffer_bytes) : max_(max_early_buffer_bytes) {}

// The caller holds mu_. The mutex is recursive, so a sink may route or register for its own
// session from inside its call. An id whose entry was erased gets a new mutex here, which is why
// waiters compare pointers afterwards.
PtyOutputRouter::DeliveryLock PtyOutputRouter::delivery_lock_locked(std::uint32_t session_id) {
  auto& slot = delivery_locks_[session_id];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

void PtyOutputRouter::append_early_locked(std::uint32_t session_id, std::span<const std::uint8_t> bytes) {
  dropped_ += early_[session_id].append(bytes, max_);
}

std::vector<std::uint8_t> PtyOutputRouter::take_early_locked(std::uint32_t session_id) {
  auto it = early_.find(session_id);
  if (it == early_.end()) return {};
  auto waiting = it->second.waiting();
  std::vector<std::uint8_t> out(waiting.begin(), waiting.end());
  early_.erase(it);
  return out;
}

// An exception from the sink is reported and stops here; its bytes are not offered again.
void PtyOutputRouter::call_sink(const Sink& sink, std::span<const std::uint8_t> bytes) {
  try {
    sink(bytes);
  } catch (...) {
    detail::report_callback_failure("a terminal output sink");
  }
}

void PtyOutputRouter::route(std::uint32_t session_id, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  DeliveryLock lock;
  {
    std::lock_guard<std::mutex> guard(mu_);
    if (closing_.contains(session_id)) return;
    if (!sinks_.contains(session_id)) {
      append_early_locked(session_id, bytes);
      return;
    }
    lock = delivery_lock_locked(session_id);
  }
  bool retried = false;
  for (;;) {
    std::unique_lock<std::recursive_mutex> delivery(*lock);
    Sink sink;
    {
      std::lock_guard<std::mutex> guard(mu_);
      // Checked again because mark_closing may have run during the wait; it also removes the sink,
      // so the bytes would otherwise be buffered for a closing session.
      if (closing_.contains(session_id)) return;
      auto it = sinks_.find(session_id);
      if (it == sinks_.end()) {
        // The sink went between the two looks: keep the bytes for the next one.
        append_early_locked(session_id, bytes);
        return;
      }
      auto current = delivery_locks_.find(session_id);
      if (current != delivery_locks_.end() && current->second != lock && !retried) {
        lock = current->second;
        retried = true;
        continue;
      }
      sink = it->second;
    }
    call_sink(sink, bytes);
    return;
  }
}

void PtyOutputRouter::register_sink(std::uint32_t session_id, Sink sink) {
  for (;;) {
    DeliveryLock lock;
    {
      std::lock_guard<std::mutex> guard(mu_);
      lock = delivery_lock_locked(session_id);
    }
    std::unique_lock<std::recursive_mutex> delivery(*lock);
    std::vector<std::uint8_t> waiting;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto current = delivery_locks_.find(session_id);
      // Another mutex in the map means the id was unregistered and set up anew during the wait;
      // the old one would not hold back route, so start over.
      if (current != delivery_locks_.end() && current->second != lock) continue;
      if (current == delivery_locks_.end()) delivery_locks_[session_id] = lock;
      closing_.erase(session_id);
      waiting = take_early_locked(session_id);
      sinks_[session_id] = sink;
    }
    // Under the delivery lock: output routed meanwhile waits for it and comes after these bytes.
    if (!waiting.empty()) call_sink(sink, waiting);
    return;
  }
}

// Takes only mu_, so it does not wait for a sink call in progress. Later output for the id is
// buffered again, unless the id is marked closing.
void PtyOutputRouter::unregister_sink(std::uint32_t session_id) {
  std::lock_guard<std::mutex> guard(mu_);
  sinks_.erase(session_id);
  early_.erase(session_id);
  delivery_locks_.erase(session_id);
}

// Moves the sink of the old id to the new one, replacing any sink there; if the old id has none,
// the new id's own sink takes the bytes that waited.
void PtyOutputRouter::remap_sink(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  for (;;) {
    DeliveryLock from_lock, to_lock;
    {
      std::lock_guard<std::mutex> guard(mu_);
      from_lock = delivery_lock_locked(from);
      to_lock = delivery_lock_locked(to);
    }
    // Ascending session ids: two remaps of the same pair in opposite directions cannot deadlock.
    auto& first = from < to ? from_lock : to_lock;
    auto& second = from < to ? to_lock : from_lock;
    std::unique_lock<std::recursive_mutex> hold_first(*first);
    std::unique_lock<std::recursive_mutex> hold_second(*second);
    Sink target;
    std::vector<std::uint8_t> waiting;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto fx = delivery_locks_.find(from);
      auto ty = delivery_locks_.find(to);
      if ((fx != delivery_locks_.end() && fx->second != from_lock) ||
          (ty != delivery_locks_.end() && ty->second != to_lock))
        continue;
      closing_.erase(to);
      std::optional<Sink> from_sink;
      if (auto it = sinks_.find(from); it != sinks_.end()) {
        from_sink = std::move(it->second);
        sinks_.erase(it);
      }
      delivery_locks_.erase(from);
      if (from_sink) {
        delivery_locks_[to] = to_lock;
        sinks_[to] = *from_sink;
        target = *from_sink;
      } else if (auto it = sinks_.find(to); it != sinks_.end()) {
        delivery_locks_[to] = to_lock;
        target = it->second;
      } else {
        // Nobody to deliver to: the old id's bytes wait under the new id, ahead of its own.
        delivery_locks_.erase(to);
        std::vector<std::uint8_t> moved = take_early_locked(from);
        if (!moved.empty()) {
          std::vector<std::uint8_t> own = take_early_locked(to);
          // Joined through the cap, so the oldest go first: with a cap of 10, 8 moved and 5 own
          // bytes leave the last 5 moved and all 5 own, and 3 count as dropped.
          EarlyBuffer joined;
          dropped_ += joined.append(moved, max_);
          dropped_ += joined.append(own, max_);
          early_[to] = std::move(joined);
        }
        return;
      }
      waiting = take_early_locked(from);
      std::vector<std::uint8_t> own = take_early_locked(to);
      waiting.insert(waiting.end(), own.begin(), own.end());
    }
    if (!waiting.empty()) call_sink(target, waiting);
    return;
  }
}

// Unlike after unregister_sink, later output is thrown away until clear_closing, register_sink, a
// remap onto the id or reset ends this state.
void PtyOutputRouter::mark_closing(std::uint32_t session_id) {
  std::lock_guard<std::mutex> guard(mu_);
  closing_.insert(session_id);
  sinks_.erase(session_id);
  early_.erase(session_id);
  delivery_locks_.erase(session_id);
}

void PtyOutputRouter::clear_closing(std::uint32_t session_id) {
  std::lock_guard<std::mutex> guard(mu_);
  closing_.erase(session_id);
}

void PtyOutputRouter::reset() {
  std::lock_guard<std::mutex> guard(mu_);
  sinks_.clear();
  early_.clear();
  closing_.clear();
  delivery_locks_.clear();
  dropped_ = 0;
}

std::optional<std::size_t> PtyOutputRouter::early_buffered_bytes(std::uint32_t session_id) const {
  std::lock_guard<std::mutex> guard(mu_);
  auto it = early_.find(session_id);
  if (it == early_.end()) return std::nullopt;
  return it->second.waiting().size();
}

// Counts only bytes cut by the cap since the last reset, not those discarded by unregistering or
// closing.
std::uint64_t PtyOutputRouter::early_dropped_bytes() const {
  std::lock_guard<std::mutex> guard(mu_);
  return dropped_;
}

bool PtyOutputRouter::has_sink(std::uint32_t session_id) const {
  std::lock_guard<std::mutex> guard(mu_);
  return sinks_.contains(session_id);
}

bool PtyOutputRouter::is_closing(std::uint32_t session_id) const {
  std::lock_guard<std::mutex> guard(mu_);
  return closing_.contains(session_id);
}

}  // namespace quarrin::app
