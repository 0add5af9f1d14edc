/*
 * Gathers the changed areas of a shared framebuffer, hands them over as one upload, and computes
 * where the picture sits on the canvas. set_surface installs a framebuffer, record_frame_ready
 * adds the area of a new frame, and take_pending_upload empties what has gathered. The transfer
 * state is guarded by mu_. display_scheduled_ lets several frames share one display pass: a true
 * result from set_surface or record_frame_ready asks the caller for a pass, and later frames
 * return false until the flag is cleared.
 */
#include "quarrin/app/rdp/frame_transfer.hpp"

#include <algorithm>
#include <cmath>

namespace quarrin::app {

// The smallest box around both rectangles, including any gap between them.
RdpDirtyRect RdpDirtyRect::unioned(const RdpDirtyRect& o) const noexcept {
  const std::int64_t left = std::min(x, o.x), top = std::min(y, o.y);
  const std::int64_t right = std::max(x + width, o.x + o.width), bottom = std::max(y + height, o.y + o.height);
  return {left, top, std::max<std::int64_t>(0, right - left), std::max<std::int64_t>(0, bottom - top)};
}

// Cuts the rectangle to the surface. With a maximum width of 100, x = -10 and width 30 become x =
// 0 and width 20, while x = 100 leaves nothing and gives nullopt.
std::optional<RdpDirtyRect> RdpDirtyRect::clamped(std::int64_t max_width, std::int64_t max_height) const noexcept {
  if (max_width < 1 || max_height < 1 || width < 1 || height < 1) return std::nullopt;
  const std::int64_t left = std::clamp<std::int64_t>(x, 0, max_width);
  const std::int64_t right = std::min(max_width, x + width);
  const std::int64_t top = std::clamp<std::int64_t>(y, 0, max_height);
  const std::int64_t bottom = std::min(max_height, y + height);
  if (!(left < right && top < bottom)) return std::nullopt;
  return RdpDirtyRect{left, top, right - left, bottom - top};
}

std::int64_t RdpDirtyRect::area() const noexcept {
  return std::max<std::int64_t>(0, width) * std::max<std::int64_t>(0, height);
}

// After a merge the scan starts over, both because the erase invalidates the iterator and because
// the grown rectangle may now reach entries it missed before.
void insert_dirty_rect(std::vector<RdpDirtyRect>& list, RdpDirtyRect r) {
  for (bool merged = true; merged;) {
    merged = false;
    for (auto it = list.begin(); it != list.end(); ++it) {
      const RdpDirtyRect& e = *it;
      const bool overlap = e.x < r.x + r.width && r.x < e.x + e.width && e.y < r.y + r.height && r.y < e.y + e.height;
      const RdpDirtyRect u = e.unioned(r);
      // Near neighbours merge when the joint box costs at most a quarter more area. Two 10x10
      // squares 2 apart give 220 against a limit of 250 and merge; 6 apart they give 260 and stay
      // separate.
      if (overlap || u.area() <= (e.area() + r.area()) * 5 / 4) {
        r = u;
        list.erase(it);
        merged = true;
        break;
      }
    }
  }
  // Once the list is at its limit, a rectangle that merges with nothing collapses everything into
  // one bounding box, so uploads get coarser but no change is lost.
  const bool full = list.size() >= kMaxDirtyRects;
  list.push_back(r);
  if (full) {
    RdpDirtyRect box = list.front();
    for (const auto& e : list) box = box.unioned(e);
    list.clear();
    list.push_back(box);
  }
}

// The caller must hold mu_.
bool RdpFrameTransferState::open_locked() const { return framebuffer_ && !framebuffer_->is_closed(); }

// Starts afresh: rectangles and frame numbers of the previous surface mean nothing here, so the
// first upload is a full one with a new texture. The raised epoch lets a holder of an older value
// notice the change.
bool RdpFrameTransferState::set_surface(std::shared_ptr<RdpSharedFramebuffer> framebuffer, std::uint32_t generation) {
  std::lock_guard lock(mu_);
  ++surface_epoch_;
  framebuffer_ = std::move(framebuffer);
  generation_ = generation;
  latest_front_index_ = 0;
  latest_frame_seq_ = 0;
  needs_texture_rebuild_ = true;
  full_dirty_ = true;
  pending_.clear();
  has_received_any_frame_ = false;
  if (!is_visible_) {
    display_scheduled_ = false;
    return false;
  }
  if (display_scheduled_) return false;
  display_scheduled_ = true;
  return true;
}

bool RdpFrameTransferState::record_frame_ready(const RdpFrameReadyPayload& p) {
  std::lock_guard lock(mu_);
  // A notice for another generation, or for a slot the framebuffer lacks, is dropped before it
  // changes any state.
  if (!open_locked() || p.generation != generation_ || p.front_index >= framebuffer_->slot_count()) return false;
  latest_front_index_ = p.front_index;
  latest_frame_seq_ = p.frame_seq;
  has_received_any_frame_ = true;
  // While hidden, no rectangles are gathered and no pass is requested; the full flag stands in for
  // everything missed.
  if (!is_visible_) {
    full_dirty_ = true;
    pending_.clear();
    display_scheduled_ = false;
    return false;
  }
  // An empty dirty area counts as "the whole frame changed". Once the full flag is set, single
  // rectangles add nothing and are skipped.
  if (p.dirty_w == 0 || p.dirty_h == 0) {
    full_dirty_ = true;
    pending_.clear();
  } else if (!full_dirty_) {
    const RdpDirtyRect r{p.dirty_x, p.dirty_y, p.dirty_w, p.dirty_h};
    if (auto c = r.clamped(framebuffer_->width(), framebuffer_->height())) insert_dirty_rect(pending_, *c);
  }
  if (display_scheduled_) return false;
  display_scheduled_ = true;
  return true;
}

// Returns true only on the step from hidden to visible with an open framebuffer; repeating the
// same value asks for nothing.
bool RdpFrameTransferState::set_visible(bool visible) {
  std::lock_guard lock(mu_);
  const bool was = is_visible_;
  is_visible_ = visible;
  display_scheduled_ = false;
  if (visible && !was && open_locked()) {
    full_dirty_ = true;
    pending_.clear();
    return true;
  }
  return false;
}

void RdpFrameTransferState::mark_full_dirty_for_texture_rebuild() {
  std::lock_guard lock(mu_);
  display_scheduled_ = false;
  if (open_locked()) {
    needs_texture_rebuild_ = true;
    full_dirty_ = true;
    pending_.clear();
  }
}

// The scheduled flag is cleared even when there is nothing to upload; otherwise record_frame_ready
// would go on returning false and no further pass would be requested.
std::optional<RdpPendingUpload> RdpFrameTransferState::take_pending_upload() {
  std::lock_guard lock(mu_);
  display_scheduled_ = false;
  if (!open_locked()) return std::nullopt;
  const bool rebuild = std::exchange(needs_texture_rebuild_, false);
  const bool full = std::exchange(full_dirty_, false);
  std::vector<RdpDirtyRect> rects;
  rects.swap(pending_);
  pending_.reserve(kMaxDirtyRects);
  if (!rebuild && !full && rects.empty()) return std::nullopt;
  RdpPendingUpload up;
  up.framebuffer = framebuffer_;
  up.generation = generation_;
  // Before the first notice, the slot and sequence number come from the shared header. A slot out
  // of range falls back to 0.
  if (has_received_any_frame_) {
    up.front_index = latest_front_index_ < framebuffer_->slot_count() ? latest_front_index_ : 0;
    up.frame_seq = latest_frame_seq_;
  } else if (auto h = framebuffer_->read_header()) {
    up.front_index = h->front_index < framebuffer_->slot_count() ? h->front_index : 0;
    up.frame_seq = h->frame_seq;
  }
  up.needs_texture_rebuild = rebuild;
  up.dirty_rects = std::move(rects);
  // A rebuilt texture holds no earlier picture to patch, so a rebuild forces a full upload
  // whatever rectangles were gathered.
  up.full_upload = full || rebuild || !has_received_any_frame_;
  return up;
}

// Returns the new epoch. Visibility is left as it was, since it does not belong to the surface.
std::uint64_t RdpFrameTransferState::clear() {
  std::lock_guard lock(mu_);
  ++surface_epoch_;
  framebuffer_.reset();
  generation_ = 0;
  latest_front_index_ = 0;
  latest_frame_seq_ = 0;
  needs_texture_rebuild_ = false;
  full_dirty_ = false;
  pending_.clear();
  display_scheduled_ = false;
  has_received_any_frame_ = false;
  return surface_epoch_;
}

void RdpFrameTransferState::clear_display_scheduled() {
  std::lock_guard lock(mu_);
  display_scheduled_ = false;
}

std::uint64_t RdpFrameTransferState::surface_epoch() const {
  std::lock_guard lock(mu_);
  return surface_epoch_;
}

bool RdpFrameTransferState::is_visible() const {
  std::lock_guard lock(mu_);
  return is_visible_;
}

bool RdpFrameTransferState::has_pending_work() const {
  std::lock_guard lock(mu_);
  return open_locked() && (needs_texture_rebuild_ || full_dirty_ || !pending_.empty());
}

std::pair<int, int> RdpFrameTransferState::framebuffer_size() const {
  std::lock_guard lock(mu_);
  if (!open_locked()) return {0, 0};
  return {framebuffer_->width(), framebuffer_->height()};
}

RdpViewportRect compute_rdp_viewport_rect(double cw, double ch, double fw, double fh, RdpCanvasScaleMode mode,
                                          double s) {
  // Written as !(x > 0) so that NaN is caught along with zero and negative sizes; the result is
  // then the whole canvas.
  if (!(cw > 0) || !(ch > 0) || !(fw > 0) || !(fh > 0)) return {0, 0, cw, ch};
  // A 1920x1080 frame at scale 2 takes 960x540, placed at (20, 30) on a 1000x600 canvas. A frame
  // that does not fit falls through to the scaled fit below.
  if (mode == RdpCanvasScaleMode::ActualSize) {
    const double k = std::max(s, 1.0);
    const double w = fw / k, h = fh / k;
    if (w <= cw && h <= ch) return {std::floor((cw - w) * 0.5), std::floor((ch - h) * 0.5), w, h};
  }
  // The tighter side decides. A 2000x1000 frame on a 1000x1000 canvas has ratio 2 against 1, so it
  // fills the width at 1000x500 and starts 250 down.
  const double a = fw / fh;
  double w = 0, h = 0;
  if (cw / ch < a) {
    w = cw;
    h = cw / a;
  } else {
    w = ch * a;
    h = ch;
  }
  return {(cw - w) * 0.5, (ch - h) * 0.5, w, h};
}

bool rdp_viewport_is_pixel_exact(const RdpViewportRect& v, double tw, double th) noexcept {
  return std::abs(v.width - tw) < 0.5 && std::abs(v.height - th) < 0.5;
}

}  // namespace quarrin::app
