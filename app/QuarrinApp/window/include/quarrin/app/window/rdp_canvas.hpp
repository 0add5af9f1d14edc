#pragma once
// The one canvas of an RDP session: it registers as the session's render sink, keeps the latest
// frame in an image updated from the dirty rectangles only, and draws it fitted into its bounds.
// Notices arrive on the helper's reader thread and touch only the transfer state, which lets at
// most one redraw be posted to the main thread however fast frames come; the copy from the
// pinned slot runs in the paint on the main thread. The pool (rdp_surface_pool.hpp) owns the
// canvas; panes borrow it and move it between them, so its picture survives tab switches and
// splits.
//
// Accessible as "Remote Desktop Canvas for <host>", described "Connected" or "Disconnected".
#include <QImage>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quarrin/app/rdp/frame_transfer.hpp"

namespace quarrin::app {

class RdpRenderRouter;

class RdpCanvasView : public QWidget {
 public:
  // Registers with `router` (which may be none: a canvas that never draws).
  RdpCanvasView(std::uint32_t session_id, std::shared_ptr<RdpRenderRouter> router);
  ~RdpCanvasView() override;

  std::uint32_t session_id() const noexcept { return session_id_; }
  // Moves the canvas to another session id: the old sink goes, the new one is registered.
  void set_session_id(std::uint32_t id);

  void set_tab_visible(bool visible);
  bool is_tab_visible() const noexcept { return tab_visible_; }
  void set_scale_mode(RdpCanvasScaleMode mode);
  RdpCanvasScaleMode scale_mode() const noexcept { return scale_mode_; }
  void set_session_connected(bool connected);
  bool is_session_connected() const noexcept { return connected_; }
  void set_accessibility_host_name(const std::string& name);

  // Gives back the image (a hidden canvas over the pool's budget); the next draw rebuilds it
  // from the whole frame.
  void strip();
  bool holds_image() const noexcept { return !image_.isNull(); }
  // Ends the canvas: the sink goes with the router's state for the session; idempotent.
  void shutdown();
  bool is_shut_down() const noexcept { return shut_down_; }

  // Called when the canvas goes from visible to hidden.
  std::function<void(std::uint32_t)> on_did_hide;

  // How many uploads copied the whole frame, and how many rectangles were copied (tests).
  std::uint64_t full_uploads() const noexcept { return full_uploads_; }
  std::uint64_t rect_uploads() const noexcept { return rect_uploads_; }
  RdpFrameTransferState& transfer_state() noexcept { return *transfer_; }

 protected:
  void paintEvent(class QPaintEvent* e) override;
  void resizeEvent(class QResizeEvent* e) override;

 private:
  struct Target;
  void register_sink();
  void handle_reset(std::uint64_t expected_epoch);
  void apply_pending_upload();
  void refresh_accessibility();

  std::uint32_t session_id_;
  std::shared_ptr<RdpRenderRouter> router_;
  std::shared_ptr<RdpFrameTransferState> transfer_ = std::make_shared<RdpFrameTransferState>();
  std::shared_ptr<Target> target_;
  QImage image_;
  std::uint32_t image_generation_ = 0;
  bool tab_visible_ = true;
  bool connected_ = false;
  bool shut_down_ = false;
  RdpCanvasScaleMode scale_mode_ = RdpCanvasScaleMode::DynamicFit;
  std::string host_name_;
  std::uint64_t full_uploads_ = 0;
  std::uint64_t rect_uploads_ = 0;
};

}  // namespace quarrin::app
