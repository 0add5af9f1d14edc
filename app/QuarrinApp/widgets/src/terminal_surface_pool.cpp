/*
 * Keeps one terminal surface per session id, made on first request with the pool's current
 * highlight rules, and limits how many of them keep a renderer. warm_order_ lists the ids shown,
 * the longest unseen first; showing one moves it to the end and may release the renderers of older
 * ones. Surfaces are handed out as shared pointers, so removal from the pool shuts a surface down
 * explicitly and does not rely on its destruction.
 */
#include "quarrin/app/widgets/terminal_surface_pool.hpp"

#include <algorithm>

namespace quarrin::app {

TerminalSurfacePool::TerminalSurfacePool(TerminalEmulatorSurface::Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

TerminalSurfacePool::~TerminalSurfacePool() { remove_all(); }

std::shared_ptr<TerminalEmulatorSurface> TerminalSurfacePool::existing_surface(std::uint32_t session_id) const {
  const auto it = surfaces_.find(session_id);
  return it == surfaces_.end() ? nullptr : it->second;
}

std::shared_ptr<TerminalEmulatorSurface> TerminalSurfacePool::surface(std::uint32_t session_id,
                                                                      const TerminalTheme& theme) {
  // The theme counts only when a surface is made. An existing one is returned as it is, without
  // the theme being applied.
  if (auto existing = existing_surface(session_id)) return existing;
  auto made = std::make_shared<TerminalEmulatorSurface>(theme, current_rules_, dependencies_);
  surfaces_.emplace(session_id, made);
  return made;
}

void TerminalSurfacePool::forget_warm(std::uint32_t session_id) { std::erase(warm_order_, session_id); }

void TerminalSurfacePool::notify_surface_visible(std::uint32_t session_id) {
  if (!surfaces_.count(session_id)) return;
  forget_warm(session_id);
  warm_order_.push_back(session_id);
  std::size_t i = 0;
  // Goes from the oldest id and steps over those that must keep their renderer. With a limit of 2,
  // order 1, 2, 3 and 1 still on screen: 1 is passed, 2 is dropped, and the loop ends with 1 and
  // 3. If nothing can be dropped, `i` reaches the end and the list stays over the limit.
  while (warm_order_.size() > kMaxWarmSurfaces && i < warm_order_.size()) {
    const std::uint32_t id = warm_order_[i];
    const auto surface = existing_surface(id);
    TovanTerminalView* view = surface ? surface->terminal_view() : nullptr;
    // The one just shown, and any still on screen, keep theirs whatever their age.
    if (id == session_id || (view && view->is_effectively_visible())) {
      ++i;
      continue;
    }
    // `i` is not advanced, because the next id moves into this place. Only the renderer is given
    // up; the surface stays in the pool with its terminal.
    warm_order_.erase(warm_order_.begin() + static_cast<std::ptrdiff_t>(i));
    if (surface && !surface->is_shut_down() && view && !view->is_torn_down()) view->release_renderer_now();
  }
}

void TerminalSurfacePool::remap_session_id(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  auto node = surfaces_.extract(from);
  if (node.empty()) {
    forget_warm(from);
    return;
  }
  std::shared_ptr<TerminalEmulatorSurface> moved = std::move(node.mapped());
  if (surfaces_.count(to)) {
    // The new id already has its surface: it stays, the moved one goes.
    forget_warm(from);
    moved->shutdown();
    return;
  }
  surfaces_.emplace(to, moved);
  // An entry left over for the new id goes first, so renaming the old one cannot list the id
  // twice. The renamed entry keeps its place and so its age.
  forget_warm(to);
  if (auto it = std::find(warm_order_.begin(), warm_order_.end(), from); it != warm_order_.end()) *it = to;
  moved->did_remap_session_id(from, to);
}

void TerminalSurfacePool::clear_scrollback(std::uint32_t session_id) {
  const auto s = existing_surface(session_id);
  if (s && !s->is_shut_down() && s->terminal_view()) s->terminal_view()->clear_scrollback();
}

void TerminalSurfacePool::reset_surface(std::uint32_t session_id) {
  if (const auto s = existing_surface(session_id)) s->reset();
}

void TerminalSurfacePool::remove_surface(std::uint32_t session_id) {
  forget_warm(session_id);
  auto node = surfaces_.extract(session_id);
  // Taken out of the map before shutdown runs, so code called from there no longer finds this
  // surface in the pool.
  if (!node.empty()) node.mapped()->shutdown();
}

void TerminalSurfacePool::prune(const std::set<std::uint32_t>& keeping) {
  std::vector<std::uint32_t> gone;
  // The ids are collected first because remove_surface erases from the map this loop walks over.
  for (const auto& [id, surface] : surfaces_)
    if (!keeping.count(id)) gone.push_back(id);
  for (std::uint32_t id : gone) remove_surface(id);
}

void TerminalSurfacePool::apply_highlights_to_all(std::span<const HighlightRule> rules) {
  // Kept as well as applied, because surfaces made later start with these rules.
  current_rules_.assign(rules.begin(), rules.end());
  for (const auto& [id, surface] : surfaces_) surface->apply_highlights(current_rules_);
}

void TerminalSurfacePool::remove_all() {
  warm_order_.clear();
  for (const auto& [id, surface] : surfaces_) surface->shutdown();
  surfaces_.clear();
}

}  // namespace quarrin::app
