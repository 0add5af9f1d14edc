#pragma once
// One canvas per RDP session for as long as the session exists, so its picture survives tab
// switches, split changes and pane rebuilds; panes borrow the canvas and hand it back. Hidden
// canvases beyond the warm budget give back their image (canvases on screen never do). The pool
// also puts the remote desktop's clipboard text, and its files as a promise fetched when pasted
// (rdp_clipboard_files.hpp, into private staging folders), on the local clipboard for sessions
// whose clipboard exchange is on. Kept in step with the store through WorkspaceUIState (prune,
// remap). Main thread only.
#include <QPointer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "quarrin/app/rdp/clipboard_staging.hpp"
#include "quarrin/app/workspace/workspace_ui_state.hpp"
#include "quarrin/app/window/rdp/rdp_canvas.hpp"
#include "quarrin/app/window/rdp/rdp_clipboard_files.hpp"

namespace quarrin::app {

class RdpRenderRouter;
class RdpSessionManager;

class RdpSurfacePool : public SessionViewPool {
 public:
  static constexpr std::size_t kMaxWarmCanvases = 2;

  // `router` may be none (canvases that never draw, for tests of the pool alone).
  explicit RdpSurfacePool(std::shared_ptr<RdpRenderRouter> router);
  ~RdpSurfacePool() override;

  // Points the manager's remote clipboard at this pool; the manager must outlive the binding
  // (unbind, or the pool's end, takes it back).
  void bind(RdpSessionManager& manager);
  void unbind();

  RdpCanvasView* canvas(std::uint32_t session_id);
  RdpCanvasView* existing_canvas(std::uint32_t session_id) const;
  // The session's canvas was shown: it becomes the most recently shown, and an eviction pass is
  // scheduled for the next turn.
  void notify_canvas_visible(std::uint32_t session_id);
  void remove_canvas(std::uint32_t session_id);
  void remove_all();
  // Whether a session is drawn in a window of its own (none until such windows exist).
  std::function<bool(std::uint32_t)> is_session_externally_hosted;
  // Whether a session's clipboard exchange is on (the pane's effective setting); none: on.
  std::function<bool(std::uint32_t)> clipboard_sync_enabled;
  // Where canvases send input while no manager is bound (tests); none: dropped.
  RdpInputTarget* input_target = nullptr;
  // Writes text to the local clipboard; none: QClipboard's CLIPBOARD selection.
  std::function<void(const std::string&)> write_clipboard_text;
  // Places clipboard data (taken over) on the local clipboard; none: QClipboard's CLIPBOARD.
  std::function<void(QMimeData*)> write_clipboard_mime;
  // Fetches one entry of a remote file offer; none: the bound manager's blocking fetch (15 s).
  RdpRemoteFileOffer::Fetch fetch_remote_file;
  // Tells the person what a paste of remote files left out; none: nobody is told.
  std::function<void(const std::string&)> show_notice;
  // Where the staging root goes; none: RdpClipboardStagingStore::default_temp_dir().
  std::optional<std::filesystem::path> staging_temp_dir;
  static constexpr std::chrono::seconds kRemoteFileFetchTimeout{15};

  void apply_remote_clipboard(std::uint32_t session_id, const std::string& text);
  // The remote side's file list as a promise on the local clipboard, in a fresh offer folder.
  void apply_remote_clipboard_files(std::uint32_t session_id, const Uuid& handle_id,
                                    const RdpClipboardFileListPayload& offer);
  // The session's offer on the clipboard (tests).
  std::shared_ptr<RdpRemoteFileOffer> file_offer(std::uint32_t session_id) const;
  RdpClipboardStagingStore* staging() const { return staging_.get(); }
  // Runs the eviction pass now (the scheduled one runs it on the next turn).
  void evict_hidden_canvases_over_budget();
  const std::deque<std::uint32_t>& warm_order() const noexcept { return warm_order_; }

  // ---- SessionViewPool ---------------------------------------------------------------------------
  void prune(const std::set<std::uint32_t>& keeping) override;
  void remap_session_id(std::uint32_t from, std::uint32_t to) override;
  void apply_highlights_to_all(std::span<const HighlightRule>) override {}

 private:
  void schedule_eviction();
  bool on_screen(const RdpCanvasView& canvas) const;
  void withdraw_file_offer(std::uint32_t session_id);

  std::shared_ptr<RdpRenderRouter> router_;
  RdpSessionManager* manager_ = nullptr;
  // Guarded: a canvas deleted with a widget that still held it (which hosts avoid) is simply gone.
  std::map<std::uint32_t, QPointer<RdpCanvasView>> canvases_;
  std::deque<std::uint32_t> warm_order_;
  bool eviction_scheduled_ = false;
  std::unique_ptr<RdpClipboardStagingStore> staging_;
  std::uint64_t offer_generation_ = 0;
  std::map<std::uint32_t, std::shared_ptr<RdpRemoteFileOffer>> file_offers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app
