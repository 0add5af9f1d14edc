/*
 * Passes each RDP session's surface, frames and cursor from its helper to the sink that draws
 * them, and keeps the latest of each for a sink that comes later. A helper's handle must be
 * activated before it can publish, and whatever comes from another handle is refused. One mutex
 * guards the five maps. Sinks are called and framebuffers closed after it is released, so a sink
 * may call back into the router.
 */
#include "quarrin/app/rdp/render_router.hpp"

#include <vector>

namespace quarrin::app {

namespace {

// Extracting the node takes the value out of the map without copying it, so the caller can go on
// using it once the lock is gone.
template <class Map>
auto take(Map& map, std::uint32_t key) -> std::optional<typename Map::mapped_type> {
  auto node = map.extract(key);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Hands out a copy so that the caller need not hold the lock while using it.
template <class Map>
auto find_copy(const Map& map, std::uint32_t key) -> std::optional<typename Map::mapped_type> {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

void close_framebuffer(const std::optional<std::shared_ptr<RdpSharedFramebuffer>>& fb) {
  if (fb && *fb) (*fb)->close();
}

}  // namespace

// Stores the sink and then replays what is already known, so a view that appears late does not
// have to wait for the next update.
void RdpRenderRouter::register_sink(std::uint32_t session_id, RdpRenderSink sink) {
  std::shared_ptr<RdpSharedFramebuffer> fb;
  std::optional<RdpFrameReadyPayload> frame;
  std::optional<RdpCursorUpdate> cursor;
  {
    std::lock_guard lock(mu_);
    sinks_.insert_or_assign(session_id, sink);
    if (auto it = framebuffers_.find(session_id); it != framebuffers_.end()) fb = it->second;
    frame = find_copy(frames_, session_id);
    cursor = find_copy(cursors_, session_id);
  }
  // The surface goes first, since a frame only refers to a slot in it. A kept frame is replayed
  // only if it fits: one of generation 3 is left out when the surface is at generation 4.
  if (fb) {
    if (sink.on_surface_ready) sink.on_surface_ready(fb, fb->generation());
    if (frame && frame->generation == fb->generation() && frame->front_index < fb->slot_count() && sink.on_frame_ready)
      sink.on_frame_ready(*frame);
  }
  if (cursor && sink.on_cursor_update) sink.on_cursor_update(*cursor);
}

// Forgets the sink alone. The surface, the last frame and the cursor stay, so the next sink to
// register gets them replayed.
void RdpRenderRouter::unregister_sink(std::uint32_t session_id) {
  std::lock_guard lock(mu_);
  sinks_.erase(session_id);
}

void RdpRenderRouter::remove_sink(std::uint32_t session_id) {
  std::optional<RdpRenderSink> sink;
  std::optional<std::shared_ptr<RdpSharedFramebuffer>> fb;
  {
    std::lock_guard lock(mu_);
    sink = take(sinks_, session_id);
    active_.erase(session_id);
    frames_.erase(session_id);
    cursors_.erase(session_id);
    fb = take(framebuffers_, session_id);
  }
  // The sink is told to reset before the framebuffer is closed, so it can let go of the surface
  // first.
  if (sink && sink->on_reset) sink->on_reset();
  close_framebuffer(fb);
}

// Makes this handle the session's publisher and clears what the previous one left. The sink is
// reset only if something was actually removed, so a first activation stays silent.
void RdpRenderRouter::activate_handle(std::uint32_t session_id, const Uuid& handle_id) {
  std::optional<RdpRenderSink> sink;
  std::optional<std::shared_ptr<RdpSharedFramebuffer>> fb;
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    active_.insert_or_assign(session_id, handle_id);
    removed |= frames_.erase(session_id) > 0;
    removed |= cursors_.erase(session_id) > 0;
    fb = take(framebuffers_, session_id);
    removed |= fb.has_value();
    sink = find_copy(sinks_, session_id);
  }
  if (removed && sink && sink->on_reset) sink->on_reset();
  close_framebuffer(fb);
}

bool RdpRenderRouter::publish_surface(std::uint32_t session_id, const Uuid& handle_id,
                                      const std::shared_ptr<RdpSharedFramebuffer>& framebuffer,
                                      std::uint32_t generation) {
  std::optional<RdpRenderSink> sink;
  std::shared_ptr<RdpSharedFramebuffer> previous;
  {
    std::unique_lock lock(mu_);
    auto owner = active_.find(session_id);
    // A refused surface is closed here, so a caller that gets false must not go on using it. The
    // lock is released first, as closing needs none of the maps.
    if (owner == active_.end() || owner->second != handle_id) {
      lock.unlock();
      if (framebuffer) framebuffer->close();
      return false;
    }
    if (auto it = framebuffers_.find(session_id); it != framebuffers_.end()) previous = it->second;
    framebuffers_.insert_or_assign(session_id, framebuffer);
    // A kept frame of another generation would point into a surface that is gone, so it is
    // dropped.
    if (auto it = frames_.find(session_id); it != frames_.end() && it->second.generation != generation)
      frames_.erase(it);
    sink = find_copy(sinks_, session_id);
  }
  if (sink && sink->on_surface_ready) sink->on_surface_ready(framebuffer, generation);
  // The old surface is closed only after the sink has been given the new one. Publishing the same
  // object again must not close it.
  if (previous && previous != framebuffer) previous->close();
  return true;
}

bool RdpRenderRouter::publish_frame_ready(std::uint32_t session_id, const Uuid& handle_id,
                                          const RdpFrameReadyPayload& frame) {
  std::optional<RdpRenderSink> sink;
  {
    std::lock_guard lock(mu_);
    auto owner = active_.find(session_id);
    auto fb = framebuffers_.find(session_id);
    // A frame is dropped unless its handle owns the session and the current surface has the same
    // generation and holds the slot. With three slots, index 2 passes and index 3 is refused.
    if (owner == active_.end() || owner->second != handle_id || fb == framebuffers_.end() || !fb->second ||
        frame.generation != fb->second->generation() || frame.front_index >= fb->second->slot_count())
      return false;
    frames_.insert_or_assign(session_id, frame);
    sink = find_copy(sinks_, session_id);
  }
  if (sink && sink->on_frame_ready) sink->on_frame_ready(frame);
  return true;
}

// Unlike a frame, a cursor needs no surface, so it can arrive and be kept before the first one is
// published.
bool RdpRenderRouter::publish_cursor_update(std::uint32_t session_id, const Uuid& handle_id,
                                            const RdpCursorUpdate& cursor) {
  std::optional<RdpRenderSink> sink;
  {
    std::lock_guard lock(mu_);
    auto owner = active_.find(session_id);
    if (owner == active_.end() || owner->second != handle_id) return false;
    cursors_.insert_or_assign(session_id, cursor);
    sink = find_copy(sinks_, session_id);
  }
  if (sink && sink->on_cursor_update) sink->on_cursor_update(cursor);
  return true;
}

void RdpRenderRouter::clear_runtime_state(std::uint32_t session_id, const std::optional<Uuid>& matching_handle_id) {
  std::optional<RdpRenderSink> sink;
  std::optional<std::shared_ptr<RdpSharedFramebuffer>> fb;
  {
    std::lock_guard lock(mu_);
    // With a handle given, the late teardown of an old helper leaves the state of its successor
    // alone. Without one, the session is cleared whoever owns it. In both cases the sink stays
    // registered.
    if (matching_handle_id) {
      auto owner = active_.find(session_id);
      if (owner == active_.end() || owner->second != *matching_handle_id) return;
    }
    active_.erase(session_id);
    frames_.erase(session_id);
    cursors_.erase(session_id);
    fb = take(framebuffers_, session_id);
    sink = find_copy(sinks_, session_id);
  }
  if (sink && sink->on_reset) sink->on_reset();
  close_framebuffer(fb);
}

void RdpRenderRouter::clear_all() {
  std::map<std::uint32_t, RdpRenderSink> sinks;
  std::map<std::uint32_t, std::shared_ptr<RdpSharedFramebuffer>> fbs;
  {
    std::lock_guard lock(mu_);
    // The maps are swapped out under the lock and worked through afterwards. The sinks are
    // forgotten too, so a view has to register again.
    sinks.swap(sinks_);
    fbs.swap(framebuffers_);
    active_.clear();
    frames_.clear();
    cursors_.clear();
  }
  for (auto& [id, sink] : sinks)
    if (sink.on_reset) sink.on_reset();
  for (auto& [id, fb] : fbs)
    if (fb) fb->close();
}

std::shared_ptr<RdpSharedFramebuffer> RdpRenderRouter::current_framebuffer(std::uint32_t session_id) const {
  std::lock_guard lock(mu_);
  auto it = framebuffers_.find(session_id);
  return it == framebuffers_.end() ? nullptr : it->second;
}

std::optional<RdpFrameReadyPayload> RdpRenderRouter::latest_frame_ready(std::uint32_t session_id) const {
  std::lock_guard lock(mu_);
  return find_copy(frames_, session_id);
}

std::optional<Uuid> RdpRenderRouter::active_handle(std::uint32_t session_id) const {
  std::lock_guard lock(mu_);
  return find_copy(active_, session_id);
}

}  // namespace quarrin::app
