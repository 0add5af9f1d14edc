#pragma once
// One terminal surface per session id, for as long as the session lives, so every pane that shows
// a session gets the same surface (and view) across tab switches and pane moves; and a bound on how
// many recently shown, now hidden surfaces keep their renderer's resources.
//
// Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "quarrin/app/widgets/terminal_surface.hpp"

namespace quarrin::app {

class TerminalSurfacePool {
 public:
  static constexpr std::size_t kMaxWarmSurfaces = 4;

  explicit TerminalSurfacePool(TerminalEmulatorSurface::Dependencies dependencies = {});
  ~TerminalSurfacePool();
  TerminalSurfacePool(const TerminalSurfacePool&) = delete;
  TerminalSurfacePool& operator=(const TerminalSurfacePool&) = delete;

  std::shared_ptr<TerminalEmulatorSurface> existing_surface(std::uint32_t session_id) const;
  // The session's surface, made with `theme` and the current rules when there is none.
  std::shared_ptr<TerminalEmulatorSurface> surface(std::uint32_t session_id, const TerminalTheme& theme);
  // The session was shown: it becomes the most recent; the oldest hidden ones beyond four lose
  // their renderer now.
  void notify_surface_visible(std::uint32_t session_id);
  void remap_session_id(std::uint32_t from, std::uint32_t to);
  void clear_scrollback(std::uint32_t session_id);
  void reset_surface(std::uint32_t session_id);
  void remove_surface(std::uint32_t session_id);
  void prune(const std::set<std::uint32_t>& keeping);
  void apply_highlights_to_all(std::span<const HighlightRule> rules);
  void remove_all();

  const std::vector<std::uint32_t>& warm_order() const noexcept { return warm_order_; }
  const TerminalTheme& current_theme() const noexcept { return current_theme_; }
  void set_current_theme(TerminalTheme theme) { current_theme_ = std::move(theme); }
  std::size_t size() const noexcept { return surfaces_.size(); }

 private:
  void forget_warm(std::uint32_t session_id);

  TerminalEmulatorSurface::Dependencies dependencies_;
  std::map<std::uint32_t, std::shared_ptr<TerminalEmulatorSurface>> surfaces_;
  std::vector<std::uint32_t> warm_order_;                         // least recently shown first
  TerminalTheme current_theme_ = theme_catalog::quarrin_brand();  // until the theme store gives another
  std::vector<HighlightRule> current_rules_;
};

}  // namespace quarrin::app
