#pragma once
// Folders of the host tree, quick commands and highlight sets.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/codec.hpp"

namespace quarrin::protocol {

struct Folder {
  std::string id{};
  std::optional<std::string> parent_id{};  // none: top level
  std::string name{};
  std::int64_t sort_order = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const Folder&, const Folder&) = default;
};

struct CreateFolderInput {
  std::optional<std::string> id{};  // absent, null or blank: the store assigns one
  std::optional<std::string> parent_id{};
  std::string name{};
  std::int64_t sort_order = 0;

  friend bool operator==(const CreateFolderInput&, const CreateFolderInput&) = default;
};

struct UpdateFolderInput {
  std::string id{};
  std::optional<std::string> parent_id{};
  std::string name{};
  std::int64_t sort_order = 0;

  friend bool operator==(const UpdateFolderInput&, const UpdateFolderInput&) = default;
};

struct QuickCommand {
  std::string id{};
  std::string group_name{};
  std::string title{};
  std::string command{};
  bool auto_enter = false;
  std::int64_t sort_order = 0;
  std::int64_t updated_at = 0;
  // The text was last written by a merge of another device's snapshot, not saved by the person
  // on this device since: a chip does not type such a text when it holds a control character.
  // This device's own: the store sets it, and a snapshot that carries it is not believed.
  bool text_from_sync = false;

  friend bool operator==(const QuickCommand&, const QuickCommand&) = default;
};

// Whether typing `text` into a terminal would send more than characters: a C0 control (line
// feed, carriage return, tab, Escape, Ctrl-C, Ctrl-U, ...), DEL, or a C1 control (U+0080 to
// U+009F, which some terminals read as Escape sequences).
bool has_control_characters(std::string_view text) noexcept;
// The same, with line feeds not counted: whether a command of several lines holds anything but
// its line breaks that a terminal would take as a key (a carriage return, Tab, Escape, ...).
bool has_controls_besides_line_feeds(std::string_view text) noexcept;

struct HighlightRule {
  std::string pattern{};
  std::optional<std::string> fg{};
  std::optional<std::string> bg{};
  bool bold = false;
  bool enabled = true;

  friend bool operator==(const HighlightRule&, const HighlightRule&) = default;
};

struct HighlightSet {
  std::string id{};
  std::string name{};
  std::vector<HighlightRule> rules{};
  bool is_default = false;
  std::int64_t updated_at = 0;

  friend bool operator==(const HighlightSet&, const HighlightSet&) = default;
};

template <>
Folder decode<Folder>(const nlohmann::json& value, const Profile& profile);
template <>
CreateFolderInput decode<CreateFolderInput>(const nlohmann::json& value, const Profile& profile);
template <>
UpdateFolderInput decode<UpdateFolderInput>(const nlohmann::json& value, const Profile& profile);
template <>
QuickCommand decode<QuickCommand>(const nlohmann::json& value, const Profile& profile);
template <>
HighlightRule decode<HighlightRule>(const nlohmann::json& value, const Profile& profile);
template <>
HighlightSet decode<HighlightSet>(const nlohmann::json& value, const Profile& profile);
nlohmann::json encode(const Folder& folder, const Profile& profile = {});
nlohmann::json encode(const CreateFolderInput& input, const Profile& profile = {});
nlohmann::json encode(const UpdateFolderInput& input, const Profile& profile = {});
nlohmann::json encode(const QuickCommand& command, const Profile& profile = {});
nlohmann::json encode(const HighlightRule& rule, const Profile& profile = {});
nlohmann::json encode(const HighlightSet& set, const Profile& profile = {});

// The stored form of a set's rules: the compact JSON text of the array, each rule with
// `pattern`, `fg`, `bg`, `bold`, `enabled` in that order, null colours included. Read back
// with the same rule reader as the wire.
std::string encode_rules_text(std::span<const HighlightRule> rules);
std::vector<HighlightRule> decode_rules_text(std::string_view text);

}  // namespace quarrin::protocol
