#include "quarrin/app/sidebar/view_state.hpp"

#include "quarrin/app/sidebar/filter.hpp"

namespace quarrin::app::sidebar {

std::string FolderDialogMode::id() const {
  if (const auto* c = std::get_if<Create>(&value)) return "create-" + c->parent_id.value_or("root");
  return "rename-" + std::get<Rename>(value).folder.id;
}

std::string_view BrisleTunnelSheetTarget::mode_raw(Mode mode) noexcept {
  switch (mode) {
    case Mode::Ssh: return "ssh";
    case Mode::Vnc: return "vnc";
    case Mode::Rdp: return "rdp";
  }
  return "ssh";
}

std::optional<BrisleTunnelSheetTarget::Mode> BrisleTunnelSheetTarget::mode_from_raw(std::string_view raw) noexcept {
  for (auto m : {Mode::Ssh, Mode::Vnc, Mode::Rdp})
    if (raw == mode_raw(m)) return m;
  return std::nullopt;
}

std::string BrisleTunnelSheetTarget::id() const { return host.id + "-" + std::string(mode_raw(initial_mode)); }

void SidebarViewState::seed_expanded_folders(const std::vector<FolderItem>& folders) {
  if (did_init_expanded_folders_ || folders.empty()) return;
  std::set<std::string> all;
  for (const auto& f : folders) all.insert(f.id);
  did_init_expanded_folders_ = true;
  expanded_folders.set(std::move(all));
}

void SidebarViewState::toggle_folder(const std::string& folder_id) {
  expanded_folders.modify([&](std::set<std::string>& open) {
    if (!open.erase(folder_id)) open.insert(folder_id);
  });
}

void SidebarViewState::folder_drag_entered(const std::string& folder_id) {
  drop_targeted_folder_id.assign_if_changed(folder_id);
}

void SidebarViewState::folder_drag_left(const std::string& folder_id) {
  if (*drop_targeted_folder_id == folder_id) drop_targeted_folder_id.set(std::nullopt);
}

void SidebarViewState::begin_new_folder(std::optional<std::string> parent_id) {
  folder_name_draft.clear();
  folder_dialog_mode.set(FolderDialogMode::create(std::move(parent_id)));
}

void SidebarViewState::begin_rename(const FolderItem& folder) {
  folder_name_draft = folder.name;
  folder_dialog_mode.set(FolderDialogMode::rename(folder));
}

bool SidebarViewState::can_save_folder() const { return !trimmed_filter(folder_name_draft).empty(); }

}  // namespace quarrin::app::sidebar
