#pragma once
// The sidebar's own presentation state, kept for as long as the sidebar exists (also while it is
// hidden) and never stored: the filter text, the open folders, the folder editor's mode and
// draft, the items waiting for a delete confirmation, and the drop highlights. The rows, menus and
// sheets read and write it here; the view redraws on its announcements. Main thread only.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app::sidebar {

// What the folder editor does: create a folder under a parent (none: the top level), or rename one.
struct FolderDialogMode {
  struct Create {
    std::optional<std::string> parent_id{};
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Rename {
    FolderItem folder{};
    friend bool operator==(const Rename&, const Rename&) = default;
  };
  std::variant<Create, Rename> value;

  static FolderDialogMode create(std::optional<std::string> parent_id) { return {Create{std::move(parent_id)}}; }
  static FolderDialogMode rename(FolderItem folder) { return {Rename{std::move(folder)}}; }
  bool is_create() const noexcept { return std::holds_alternative<Create>(value); }
  // "create-<parent id|root>", "rename-<folder id>": a mode with another id is a fresh editor.
  std::string id() const;
  friend bool operator==(const FolderDialogMode&, const FolderDialogMode&) = default;
};

// What the peer-desktop tunnel sheet is opened for: the peer host the tunnel runs through and the
// kind of tunnel selected when it opens.
struct BrisleTunnelSheetTarget {
  enum class Mode : std::uint8_t { Ssh, Vnc, Rdp };
  HostItem host{};
  Mode initial_mode = Mode::Ssh;

  // "ssh", "vnc", "rdp"; any other text is no mode.
  static std::string_view mode_raw(Mode mode) noexcept;
  static std::optional<Mode> mode_from_raw(std::string_view raw) noexcept;
  // "<host id>-<mode>": one host has three targets, and a target with another id replaces an open
  // sheet.
  std::string id() const;
  friend bool operator==(const BrisleTunnelSheetTarget&, const BrisleTunnelSheetTarget&) = default;
};

class SidebarViewState {
 public:
  Published<std::string> filter_text;
  Published<std::set<std::string>> expanded_folders;
  Published<std::optional<FolderDialogMode>> folder_dialog_mode;
  std::string folder_name_draft;
  Published<std::optional<HostItem>> host_pending_delete;
  Published<std::optional<FolderItem>> folder_pending_delete;
  // Set by the peer-desktop host menu's tunnel items; the sidebar shows the tunnel sheet while set
  // and the sheet clears it when it closes.
  Published<std::optional<BrisleTunnelSheetTarget>> brisle_tunnel_target;
  Published<std::optional<std::string>> drop_targeted_folder_id;
  Published<bool> is_drop_targeted_root{false};

  bool did_init_expanded_folders() const noexcept { return did_init_expanded_folders_; }
  // The first time any folder is seen (on appearance or when the folders change), every folder
  // opens; later folders start closed, and the user's choices are never reset.
  void seed_expanded_folders(const std::vector<FolderItem>& folders);
  void toggle_folder(const std::string& folder_id);

  // A drag over a folder row lights that row; leaving clears only its own light, so at most one
  // row is lit whatever order two rows' notices arrive in.
  void folder_drag_entered(const std::string& folder_id);
  void folder_drag_left(const std::string& folder_id);

  // The folder editor for a new folder (an empty name) or a rename (the folder's current name).
  void begin_new_folder(std::optional<std::string> parent_id);
  void begin_rename(const FolderItem& folder);
  void cancel_folder_editor() { folder_dialog_mode.set(std::nullopt); }
  // Save is possible with a name that is not blank.
  bool can_save_folder() const;

 private:
  bool did_init_expanded_folders_ = false;
};

}  // namespace quarrin::app::sidebar
