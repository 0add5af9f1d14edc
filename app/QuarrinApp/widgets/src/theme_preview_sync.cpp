/*
 * Keeps a surface on its base theme or a preview, calling it only when the result differs from the
 * last one applied; changes made before shown() are just stored.
 */
#include "quarrin/app/widgets/theme_preview_sync.hpp"

#include "quarrin/app/widgets/terminal_surface.hpp"

namespace quarrin::app {

TerminalTheme effective_terminal_theme(const TerminalTheme& base, std::uint32_t session_id,
                                       const std::optional<ThemePreview>& preview) {
  // A preview without a session id applies to every session; the base font name and size are kept.
  if (preview && (!preview->session_id || *preview->session_id == session_id))
    return preview->theme.with_typography(base.font_name, base.font_size);
  return base;
}

void VisibleTerminalThemePreviewSync::shown() {
  shown_ = true;
  // Forgetting the last theme makes apply() send it again on each showing.
  applied_.reset();
  apply();
}

void VisibleTerminalThemePreviewSync::set_preview(std::optional<ThemePreview> preview) {
  preview_ = std::move(preview);
  apply();
}

void VisibleTerminalThemePreviewSync::set_base_theme(TerminalTheme base) {
  base_ = std::move(base);
  apply();
}

void VisibleTerminalThemePreviewSync::apply() {
  if (!shown_) return;
  TerminalTheme effective = effective_terminal_theme(base_, session_id_, preview_);
  if (applied_ == effective) return;
  surface_.apply_theme(effective);
  applied_ = std::move(effective);
}

}  // namespace quarrin::app
