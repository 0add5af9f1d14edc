#pragma once
// One terminal session's surface: its emulator view, its output path and the callbacks through
// which the pane connects it to the store.
//
// Output: whatever thread delivers the session's output calls `output_sink()`; the bytes wait in
// the surface's coalescing buffer (pty_coalescing.hpp) and go to the view's parse queue: small
// output at once, more at most 60 times a second (4 times while hidden), and a backlog back to
// back in slices of kFeedBudget, so the emulator parses as fast as it can and a person watching
// never loses output. Each batch passes the parse pipeline (reassembly of split characters and
// sequences, highlight injection, highlight.hpp) and is fed to the emulator; the screen is
// published once per slice, and the view paints at most once per display frame. The buffer's cap
// (kMaxBufferedBytes) is a memory bound only: a source that can wait (a local shell's reader,
// through `flow_controlled_output_sink()`) stops reading while kFlowLimitBytes wait, and a
// daemon's stream comes slower than the emulator parses, but for a server that floods it (the cap
// is then what the window holds of it). Should the cap ever be reached, the
// oldest bytes are dropped, counted and logged once, and the emulator's parser is soft-reset
// before the first batch after the cut. Input, grid sizes (debounced to one every 45 ms, leading
// and trailing), titles and directories go back through the callbacks.
//
// Main thread, except output_sink() (any thread) and what runs on the parse queue (which holds
// the pipeline and the engine weakly, never the surface).
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarrin/app/highlight.hpp"
#include "quarrin/app/terminal/pty_coalescing.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/records/terminal_theme.hpp"
#include "quarrin/app/records/terminal_theme_catalog.hpp"
#include "quarrin/app/widgets/tovan_terminal_view.hpp"

namespace quarrin::app {

class NerdFontGlyphFallbackProvider;

// Which session, pane and tab a surface is wired to.
struct WiringIdentity {
  std::uint32_t session_id = 0;
  Uuid pane_id{};
  Uuid tab_id{};
  friend bool operator==(const WiringIdentity&, const WiringIdentity&) = default;
};

struct SyncedSize {
  std::uint32_t session_id = 0;
  int cols = 0;
  int rows = 0;
  friend bool operator==(const SyncedSize&, const SyncedSize&) = default;
};

// Reassembly and highlighting of one surface's output; every member takes its lock, which is
// never held while highlighting.
class TerminalParsePipeline {
 public:
  static constexpr std::size_t kMaxHighlightChunk = highlight::kMaxChunkBytes;

  // The bytes to feed now, or none. Parse queue.
  std::optional<ByteVector> process(std::span<const std::uint8_t> chunk);
  void set_rules(std::vector<CompiledHighlightRule> rules);
  void reset_reassembler();
  // Stops the pipeline for good (later chunks are dropped) and drops what it held.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<CompiledHighlightRule>> rules_ =
      std::make_shared<const std::vector<CompiledHighlightRule>>();
  Utf8ChunkReassembler reassembler_{Utf8ChunkReassembler::kSurfaceMaxAnsiHoldBytes};
  bool stopped_ = false;
};

class TerminalEmulatorSurface : public QObject, public TerminalViewDelegate {
  Q_OBJECT

 public:
  static constexpr std::uint64_t kResizeDebounceNs = 45'000'000;
  static constexpr std::chrono::nanoseconds kVisibleFlushInterval = kDefaultPtyFlushInterval;
  static constexpr std::chrono::nanoseconds kHiddenFlushInterval = std::chrono::milliseconds(250);
  static constexpr int kMinViewExtent = 20;  // pixels; smaller views report no size
  // Half a display frame of parsing between the parse queue's other jobs (resizes, scrolling).
  static constexpr std::chrono::nanoseconds kFeedBudget = std::chrono::milliseconds(8);
  static constexpr std::int64_t kMaxBufferedBytes = 32 * 1024 * 1024;
  // A waiting source (a local shell) reads no further while this much waits: a few frames' parsing.
  static constexpr std::int64_t kFlowLimitBytes = 4 * 1024 * 1024;
  static constexpr std::chrono::nanoseconds kFlowPatience = std::chrono::seconds(1);

  struct Dependencies {
    std::shared_ptr<DeliveryQueue> main_queue;                      // none: the Qt main thread
    std::shared_ptr<NerdFontGlyphFallbackProvider> glyph_fallback;  // none: the shared provider
    std::optional<std::int64_t> max_buffered_bytes;                 // none: kMaxBufferedBytes
  };

  TerminalEmulatorSurface(const TerminalTheme& theme, std::span<const HighlightRule> highlights,
                          Dependencies dependencies = {});
  ~TerminalEmulatorSurface() override;

  // The view; the surface keeps it for its whole life (hosts move it between panes). Null once
  // something else destroyed it.
  TovanTerminalView* terminal_view() const noexcept { return view_; }

  // Output of the session; any thread. Dropped after shutdown().
  void append_output(std::span<const std::uint8_t> chunk);
  std::function<void(std::span<const std::uint8_t>)> output_sink();
  // For a source on a thread of its own that may wait: returns only once the emulator is less than
  // kFlowLimitBytes behind (or after kFlowPatience without progress, or after shutdown).
  std::function<void(std::span<const std::uint8_t>)> flow_controlled_output_sink();

  void apply_theme(const TerminalTheme& theme);
  void apply_highlights(std::span<const HighlightRule> rules);

  void schedule_debounced_resize(int cols, int rows);
  void emit_resize_if_needed(int cols, int rows);
  void mark_size_synced(std::uint32_t session_id, int cols, int rows);
  void reset_synced_size();
  void handle_visibility_change(bool visible);
  void did_remap_session_id(std::uint32_t from, std::uint32_t to);
  // Drops waiting output and fully resets the terminal (RIS).
  void reset();
  void shutdown();
  bool is_shut_down() const noexcept { return shut_down_; }

  std::optional<WiringIdentity> wired_identity;
  std::function<void(std::span<const std::uint8_t>)> on_input;
  // The terminal's answers to the host's queries; unset, they go to on_input.
  std::function<void(std::span<const std::uint8_t>)> on_answer;
  std::function<void(int cols, int rows)> on_resize;
  std::function<void(const std::string&)> on_title_change;
  std::function<void(const std::optional<std::string>&)> on_cwd_change;
  std::function<void()> on_focus;
  // The host asked to put text on the local clipboard (OSC 52): written only when
  // may_write_clipboard says so (unset: never), then on_clipboard_write is told.
  std::function<bool()> may_write_clipboard;
  std::function<void()> on_clipboard_write;

  const TerminalTheme& active_theme() const noexcept { return active_theme_; }
  const std::optional<TerminalTheme>& applied_theme() const noexcept { return applied_theme_; }
  const QString& applied_font_name() const noexcept { return applied_font_name_; }
  double applied_font_size() const noexcept { return applied_font_size_; }
  const std::vector<HighlightRule>& raw_highlight_rules() const noexcept { return raw_rules_; }
  std::pair<int, int> last_reported_size() const noexcept { return last_reported_size_; }
  const std::optional<SyncedSize>& last_synced_remote_size() const noexcept { return last_synced_; }
  std::shared_ptr<PtyCoalescingBuffer> coalescing_buffer() const;

  // TerminalViewDelegate (main thread).
  void size_changed(int cols, int rows) override;
  void title_changed(const std::string& title) override;
  void current_directory_changed(const std::optional<std::string>& directory) override;
  void send(std::span<const std::uint8_t> bytes) override;
  void answer(std::span<const std::uint8_t> bytes) override;
  void bell() override;
  void clipboard_copy(std::span<const std::uint8_t> text) override;
  void open_link(const std::string& uri) override;

  // Asks the view to close its UI; a view that does not finish is asked again (twice at most,
  // 50 ms apart) unless a call took longer than 0.5 s.
  static void retry_close_terminal_ui(QPointer<TovanTerminalView> view, int remaining,
                                      std::shared_ptr<DeliveryQueue> main_queue);

 private:
  void compile_highlights();
  void recolor_highlights(const std::string& old_background_hex);
  struct CoalescingBox {
    std::mutex mu;
    std::shared_ptr<PtyCoalescingBuffer> buffer;
  };
  bool view_can_report_size() const;
  void handle_glyph_fallback_change();
  // No more output: the buffer stopped and gone, the pipeline stopped, no resize pending.
  void stop_output();

  std::shared_ptr<DeliveryQueue> main_queue_;
  std::shared_ptr<NerdFontGlyphFallbackProvider> glyph_fallback_;
  QPointer<TovanTerminalView> view_;
  QPointer<TovanTerminalView> teardown_view_;  // handed to the close once
  std::shared_ptr<TerminalParsePipeline> pipeline_ = std::make_shared<TerminalParsePipeline>();
  std::shared_ptr<CoalescingBox> coalescing_ = std::make_shared<CoalescingBox>();
  TerminalTheme active_theme_;
  std::optional<TerminalTheme> applied_theme_;
  QString applied_font_name_;
  double applied_font_size_ = 0;
  std::vector<HighlightRule> raw_rules_;
  std::pair<int, int> last_reported_size_{0, 0};
  std::optional<SyncedSize> last_synced_;
  std::uint64_t last_resize_emit_ns_ = 0;
  WorkItemBox resize_debounce_;
  bool shut_down_ = false;
};

}  // namespace quarrin::app
