/*
 * Finds the terminal theme for a session's pane by going from session to host to that host's extra
 * data, and puts it on surfaces that exist, through a store pointer the code holds but does not
 * own.
 */
#include "quarrin/app/window/themes/theme_access.hpp"

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/themes/terminal_theme_store.hpp"
#include "quarrin/app/widgets/terminal_surface_pool.hpp"
#include "quarrin/app/window/workspace/view_context.hpp"

namespace quarrin::app {
namespace {
TerminalThemeStore* g_store = nullptr;  // main thread only
}  // namespace

TerminalThemeStore* shared_theme_store() noexcept { return g_store; }
void set_shared_theme_store(TerminalThemeStore* store) noexcept { g_store = store; }

TerminalTheme pane_theme(const ViewContext& context, std::uint32_t session_id) {
  if (!g_store) return context.surfaces.current_theme();
  // Stays null when the session or its host is not found; the store then resolves without host
  // data.
  const JsonValue* extra = nullptr;
  const auto& sessions = *context.store.sessions;
  if (auto it = sessions.find(session_id); it != sessions.end()) {
    const auto& hosts = context.store.hosts_by_id();
    if (auto host = hosts.find(it->second.host_id); host != hosts.end()) extra = &host->second.extra;
  }
  return g_store->resolved_theme(session_id, extra, true);
}

void refresh_pane_themes(const ViewContext& context) {
  // Sessions without a surface are skipped, and none is created for them here.
  for (const auto& [id, _] : *context.store.sessions)
    if (auto surface = context.surfaces.existing_surface(id)) surface->apply_theme(pane_theme(context, id));
}

}  // namespace quarrin::app
