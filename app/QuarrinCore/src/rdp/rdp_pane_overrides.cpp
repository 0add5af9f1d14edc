/*
 * Holds per-session overrides in one map, where a session without an entry reads as a default
 * override. Changes are made on a copy, or on an empty map, and handed back with one set, which is
 * skipped when nothing would change.
 */
#include "quarrin/app/rdp/rdp_pane_overrides.hpp"

namespace quarrin::app {

RdpPaneRuntimeOverrides RdpPaneOverridesStore::overrides(std::uint32_t session_id) const {
  auto it = overrides_by_session->find(session_id);
  return it == overrides_by_session->end() ? RdpPaneRuntimeOverrides{} : it->second;
}

template <class T>
void RdpPaneOverridesStore::set_field(std::optional<T> RdpPaneRuntimeOverrides::*field, std::optional<T> value,
                                      std::uint32_t session_id) {
  // The member pointer picks which field to write, so the three setters share one path. Clearing a
  // field of an unknown session adds no entry, and an entry whose last field is cleared is erased.
  auto next = *overrides_by_session;
  auto it = next.find(session_id);
  if (it == next.end()) {
    if (!value) return;
    RdpPaneRuntimeOverrides entry;
    entry.*field = value;
    next.emplace(session_id, entry);
  } else {
    if (it->second.*field == value) return;
    it->second.*field = value;
    if (it->second.empty()) next.erase(it);
  }
  overrides_by_session.set(std::move(next));
}

void RdpPaneOverridesStore::set_scale_mode(std::optional<RdpCanvasScaleMode> mode, std::uint32_t session_id) {
  set_field(&RdpPaneRuntimeOverrides::scale_mode, mode, session_id);
}
void RdpPaneOverridesStore::set_keyboard_mapping(std::optional<RdpKeyboardMapping> mapping, std::uint32_t session_id) {
  set_field(&RdpPaneRuntimeOverrides::keyboard_mapping, mapping, session_id);
}
void RdpPaneOverridesStore::set_clipboard_sync(std::optional<bool> enabled, std::uint32_t session_id) {
  set_field(&RdpPaneRuntimeOverrides::clipboard_sync_enabled, enabled, session_id);
}

void RdpPaneOverridesStore::remap_session_id(std::uint32_t from, std::uint32_t to) {
  if (from == to) return;
  auto next = *overrides_by_session;
  auto node = next.extract(from);
  if (node.empty()) return;
  // An entry already stored under the new id is replaced, not merged.
  next.insert_or_assign(to, std::move(node.mapped()));
  overrides_by_session.set(std::move(next));
}

void RdpPaneOverridesStore::prune(const std::set<std::uint32_t>& keeping) {
  auto next = *overrides_by_session;
  std::erase_if(next, [&](const auto& e) { return !keeping.contains(e.first); });
  // Erasing can only shrink the copy, so comparing sizes is enough to detect a change.
  if (next.size() < overrides_by_session->size()) overrides_by_session.set(std::move(next));
}

void RdpPaneOverridesStore::remove_all() {
  if (!overrides_by_session->empty()) overrides_by_session.set({});
}

}  // namespace quarrin::app
