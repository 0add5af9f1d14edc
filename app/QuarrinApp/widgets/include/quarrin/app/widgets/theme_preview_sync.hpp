#pragma once
// The theme editor's live preview on a shown terminal: the pane keeps one of these next to its
// surface and hands it every preview the theme store publishes. A preview aimed at all sessions or
// at this one applies (with the surface's own font family and size); any other leaves the surface
// on its base theme. Main thread.
#include <cstdint>
#include <optional>

#include "quarrin/app/records/terminal_theme.hpp"

namespace quarrin::app {

class TerminalEmulatorSurface;

struct ThemePreview {
  std::optional<std::uint32_t> session_id;  // none: every session
  TerminalTheme theme;
};

TerminalTheme effective_terminal_theme(const TerminalTheme& base, std::uint32_t session_id,
                                       const std::optional<ThemePreview>& preview);

class VisibleTerminalThemePreviewSync {
 public:
  VisibleTerminalThemePreviewSync(TerminalEmulatorSurface& surface, std::uint32_t session_id, TerminalTheme base)
      : surface_(surface), session_id_(session_id), base_(std::move(base)) {}

  // The pane shows it: the effective theme applies now.
  void shown();
  void set_preview(std::optional<ThemePreview> preview);
  void set_base_theme(TerminalTheme base);

 private:
  void apply();

  TerminalEmulatorSurface& surface_;
  std::uint32_t session_id_;
  TerminalTheme base_;
  std::optional<ThemePreview> preview_;
  bool shown_ = false;
  std::optional<TerminalTheme> applied_;
};

}  // namespace quarrin::app
