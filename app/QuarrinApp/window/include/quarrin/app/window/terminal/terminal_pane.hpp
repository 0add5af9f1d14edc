#pragma once
// One leaf of a tab's split tree: the session's terminal (the surface's view, borrowed from the
// pool and moved, never rebuilt), the overlay its state calls for (connecting card, disconnected
// banner, failure card), the header bar when the tab holds more than one pane, and the host
// picker of an empty pane. The pane wires its surface to the store (input, sizes, directory,
// output, Return closing a disconnected pane) and decides when the terminal takes the keys.
//
// What the pane shows follows from pane_rules.hpp; this view lays out its parts, each a view of
// its own in src/pane_*.cpp. Main thread only.
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"
#include "quarrin/app/window/workspace/tab_area.hpp"
#include "quarrin/app/window/support/view_support.hpp"

class QVBoxLayout;

namespace quarrin::app {

class TerminalEmulatorSurface;

namespace pane_detail {
class HeaderBar;
class TerminalHost;
class OverlayLayer;
class EmptyPanePicker;
class Outline;
class PasteBar;
}  // namespace pane_detail

struct PaneInputs {
  Uuid tab_id{};
  Uuid pane_id{};
  std::optional<std::uint32_t> session_id{};
  bool is_active_pane = false;
  bool show_pane_chrome = false;
  bool is_tab_visible = false;
  bool is_external_window = false;  // an RDP pane that is a popped-out session's whole window
  friend bool operator==(const PaneInputs&, const PaneInputs&) = default;
};

// State a pane keeps for the session it shows; each mark names the session it concerns, so an
// operation that ends late clears only its own.
struct PaneLocalState {
  std::optional<std::uint32_t> closing_session_id;
  std::optional<std::uint32_t> reconnecting_session_id;
  std::optional<std::uint32_t> cancelling_session_id;
  std::chrono::system_clock::time_point connect_started_at = std::chrono::system_clock::now();
  std::optional<std::uint32_t> copied_error_session_id;
  std::uint64_t copied_error_generation = 0;
};

class TerminalPaneView : public QWidget {
 public:
  TerminalPaneView(ViewContext& context, PaneInputs inputs, QWidget* parent);
  ~TerminalPaneView() override;

  void set_inputs(const PaneInputs& inputs);
  const PaneInputs& inputs() const noexcept { return inputs_; }
  ViewContext& context() const noexcept { return context_; }
  PaneLocalState& local() noexcept { return local_; }

  // The store's record of the pane's session, or none.
  const SessionInfo* session() const;
  std::optional<HostItem> resolve_host(const SessionInfo* session) const;
  bool allow_terminal_auto_focus() const;
  void clear_text_focus_outside_compose();
  void keep_focus_on_terminal_if_appropriate(const std::shared_ptr<TerminalEmulatorSurface>& surface);
  void wire_surface(TerminalEmulatorSurface& surface, std::uint32_t session_id);
  void sync_return_key_handler(TerminalEmulatorSurface& surface, std::uint32_t session_id,
                               std::optional<SessionState> state);
  void close_current_pane(std::optional<std::uint32_t> session_id);
  void split_current_pane(SplitAxis axis);
  void retry_session(const SessionInfo& session, std::shared_ptr<TerminalEmulatorSurface> surface);
  void cancel_session(std::uint32_t session_id);
  void open_local_terminal_into_pane();
  void connect_host_into_pane(const HostItem& host);
  // A tap on the pane (or, with `from_header`, on its header bar).
  void pane_tap(bool from_header);
  // Redraw now (tests; the store's announcements redraw on the next turn).
  void redraw();

 protected:
  void mousePressEvent(class QMouseEvent* e) override;
  void resizeEvent(class QResizeEvent* e) override;
  void paintEvent(class QPaintEvent* e) override;

 private:
  std::shared_ptr<TerminalEmulatorSurface> surface_for(std::uint32_t session_id);
  void appear(std::uint32_t session_id);
  void on_session_id_changed(std::optional<std::uint32_t> old_id, std::optional<std::uint32_t> new_id);
  void on_state_changed(std::optional<SessionState> old_state, std::optional<SessionState> new_state);
  void push_size(TerminalEmulatorSurface& surface, std::uint32_t session_id, bool compare);
  void reset_connect_timer_if_needed(const SessionInfo* session);
  void place_overlay();

  ViewContext& context_;
  PaneInputs inputs_;
  PaneLocalState local_;
  std::optional<SessionState> last_state_;
  bool appeared_ = false;
  std::optional<std::uint32_t> focus_settled_for_;  // the session the terminal last took the keys for
  QVBoxLayout* column_;
  pane_detail::HeaderBar* header_;
  QWidget* body_;
  pane_detail::TerminalHost* host_;
  pane_detail::OverlayLayer* overlay_;
  pane_detail::EmptyPanePicker* picker_;
  pane_detail::Outline* outline_;
  pane_detail::PasteBar* paste_bar_;
  Refresher refresher_;
};

}  // namespace quarrin::app
