#pragma once
// Between an RDP session's helper (surfaces, frame notices and cursors arriving on its reader
// thread) and the view that draws the session (which may not exist yet, or be replaced): per
// session the router knows which helper owns it (a handle id), keeps its current shared frame
// file, the latest frame notice and the latest cursor, forwards new ones to the registered sink,
// replays what it holds to a sink that registers late, and resets the sink when the runtime
// state goes. What a superseded helper publishes is dropped.
//
// One lock guards the maps; no callback and no framebuffer close runs under it, so a sink may
// call back in. Callbacks run on the thread of the call that caused them. The router owns the
// framebuffers it holds and closes each one it drops or replaces (never the current one).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "quarrin/app/rdp/frame_codec.hpp"
#include "quarrin/app/rdp/shared_framebuffer.hpp"
#include "quarrin/app/records/rdp_session.hpp"
#include "quarrin/app/records/split_tree.hpp"

namespace quarrin::app {

struct RdpRenderSink {
  std::function<void(const std::shared_ptr<RdpSharedFramebuffer>& framebuffer, std::uint32_t generation)>
      on_surface_ready;
  std::function<void(const RdpFrameReadyPayload& frame)> on_frame_ready;
  std::function<void(const RdpCursorUpdate& cursor)> on_cursor_update{};  // optional
  std::function<void()> on_reset{};                                       // optional
};

class RdpRenderRouter {
 public:
  // Stores (or replaces) the sink and replays the held surface, its matching frame and the cursor.
  void register_sink(std::uint32_t session_id, RdpRenderSink sink);
  // The sink only; the runtime state stays for the next one.
  void unregister_sink(std::uint32_t session_id);
  // Sink and runtime state; the removed sink is reset and the framebuffer closed.
  void remove_sink(std::uint32_t session_id);
  // A new helper owns the session: its earlier state is dropped (a reset when there was any).
  void activate_handle(std::uint32_t session_id, const Uuid& handle_id);
  // False (and `framebuffer` closed) unless `handle_id` owns the session.
  bool publish_surface(std::uint32_t session_id, const Uuid& handle_id,
                       const std::shared_ptr<RdpSharedFramebuffer>& framebuffer, std::uint32_t generation);
  // Only for the owner, with a current surface of the same generation and a slot below its count.
  bool publish_frame_ready(std::uint32_t session_id, const Uuid& handle_id, const RdpFrameReadyPayload& frame);
  // Only for the owner; no surface needed.
  bool publish_cursor_update(std::uint32_t session_id, const Uuid& handle_id, const RdpCursorUpdate& cursor);
  // Without a handle id, or with the owner's, the runtime state goes (the sink stays and is reset).
  void clear_runtime_state(std::uint32_t session_id, const std::optional<Uuid>& matching_handle_id);
  void clear_session(std::uint32_t session_id) { clear_runtime_state(session_id, std::nullopt); }
  void clear_all();

  std::shared_ptr<RdpSharedFramebuffer> current_framebuffer(std::uint32_t session_id) const;
  std::optional<RdpFrameReadyPayload> latest_frame_ready(std::uint32_t session_id) const;
  std::optional<Uuid> active_handle(std::uint32_t session_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, RdpRenderSink> sinks_;
  std::map<std::uint32_t, Uuid> active_;
  std::map<std::uint32_t, std::shared_ptr<RdpSharedFramebuffer>> framebuffers_;
  std::map<std::uint32_t, RdpFrameReadyPayload> frames_;
  std::map<std::uint32_t, RdpCursorUpdate> cursors_;
};

}  // namespace quarrin::app
