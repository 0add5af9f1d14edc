#pragma once
// Between the thread that reads a helper's frame notices and the main thread that draws one RDP
// canvas: the current shared frame file, the newest published slot and the region still to be
// copied, merged into at most 8 rectangles. The reader side records surfaces and notices and is
// told when to post a redraw (at most one is ever outstanding); the drawing side takes the
// pending work as one upload. Also the fitting of a frame into its view, shared by both drawing
// paths and the mouse mapping.
//
//   if (state.record_frame_ready(notice)) post_redraw();           // reader thread
//   if (auto up = state.take_pending_upload()) copy(*up);          // main thread
//
// Every call takes the state's own mutex; the framebuffer's lock may be taken inside it (to ask
// whether it is closed, or to read its header), never the other way round. Asio- and Qt-free.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quarrin/app/rdp/frame_codec.hpp"
#include "quarrin/app/rdp/shared_framebuffer.hpp"
#include "quarrin/app/rdp/rdp_pane_overrides.hpp"

namespace quarrin::app {

// A changed region in framebuffer pixels.
struct RdpDirtyRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const RdpDirtyRect&, const RdpDirtyRect&) = default;

  RdpDirtyRect unioned(const RdpDirtyRect& o) const noexcept;
  // Inside (0, 0, max_width, max_height); none when nothing is left.
  std::optional<RdpDirtyRect> clamped(std::int64_t max_width, std::int64_t max_height) const noexcept;
  std::int64_t area() const noexcept;
};

// Inserts `r` into a list of at most 8 rectangles: an entry that overlaps it, or whose union with
// it wastes no more than a quarter of their combined area, absorbs it (and the grown rectangle is
// offered to the list again); a ninth entry collapses the list into its bounding box.
void insert_dirty_rect(std::vector<RdpDirtyRect>& list, RdpDirtyRect r);
inline constexpr std::size_t kMaxDirtyRects = 8;

struct RdpPendingUpload {
  std::shared_ptr<RdpSharedFramebuffer> framebuffer;
  std::uint32_t generation = 0;
  std::uint32_t front_index = 0;
  std::uint64_t frame_seq = 0;
  bool needs_texture_rebuild = false;
  std::vector<RdpDirtyRect> dirty_rects;
  bool full_upload = false;
};

class RdpFrameTransferState {
 public:
  // A new surface: everything is uploaded anew. True: the caller posts one redraw.
  bool set_surface(std::shared_ptr<RdpSharedFramebuffer> framebuffer, std::uint32_t generation);
  // A frame notice; one of another surface, with a slot out of range, or after close is dropped.
  // A hidden canvas keeps no rectangles (the whole frame goes up when shown). True: post a redraw.
  bool record_frame_ready(const RdpFrameReadyPayload& payload);
  // True when a hidden canvas with a surface is shown: redraw at once (the whole frame is due).
  bool set_visible(bool visible);
  // The texture (or image) is rebuilt and the whole frame uploaded on the next draw.
  void mark_full_dirty_for_texture_rebuild();
  std::optional<RdpPendingUpload> take_pending_upload();
  // Forgets the surface; the new epoch.
  std::uint64_t clear();
  // The draw is served (or dropped) without taking the work.
  void clear_display_scheduled();

  std::uint64_t surface_epoch() const;
  bool is_visible() const;
  bool has_pending_work() const;
  // The open framebuffer's size, (0, 0) without one.
  std::pair<int, int> framebuffer_size() const;

 private:
  bool open_locked() const;
  mutable std::mutex mu_;
  std::shared_ptr<RdpSharedFramebuffer> framebuffer_;
  std::uint32_t generation_ = 0;
  std::uint32_t latest_front_index_ = 0;
  std::uint64_t latest_frame_seq_ = 0;
  std::uint64_t surface_epoch_ = 0;
  bool needs_texture_rebuild_ = false;
  bool full_dirty_ = false;
  std::vector<RdpDirtyRect> pending_;
  bool display_scheduled_ = false;
  bool has_received_any_frame_ = false;
  bool is_visible_ = true;
};

struct RdpViewportRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const RdpViewportRect&, const RdpViewportRect&) = default;
};

// Where a frame of `fb` pixels goes in a container of `container` units (device pixels with a
// backing scale of 1, or logical points with the screen's scale): aspect fit, or one pixel per
// device pixel centred for ActualSize when it fits.
RdpViewportRect compute_rdp_viewport_rect(double container_width, double container_height, double fb_width,
                                          double fb_height, RdpCanvasScaleMode mode, double backing_scale_factor);
// Nearest sampling when the frame lands pixel for pixel, smooth otherwise.
bool rdp_viewport_is_pixel_exact(const RdpViewportRect& viewport, double texture_width, double texture_height) noexcept;

}  // namespace quarrin::app
