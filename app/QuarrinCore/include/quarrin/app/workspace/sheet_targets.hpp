#pragma once
// What three of the main window's sheets open on: the host editor, the RDP credential prompt and
// the custom terminal-theme editor. A sheet is keyed by its target's id text: the same id keeps
// the sheet on screen, another id presents it again. Two targets with equal ids are the same
// sheet even when their payloads differ; ids are compared whole and never parsed. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/records/terminal_theme.hpp"

namespace quarrin::app {

// ---- host editor ---------------------------------------------------------------------------------

struct HostEditorMode {
  struct Create {
    std::optional<std::string> folder_id{};  // none: the root
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct CreateViaBrisleBastion {
    std::string bastion_host_id{};
    HostProtocol protocol = HostProtocol::Ssh;
    std::optional<std::string> folder_id{};
    friend bool operator==(const CreateViaBrisleBastion&, const CreateViaBrisleBastion&) = default;
  };
  struct Edit {
    HostItem host{};
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  std::variant<Create, CreateViaBrisleBastion, Edit> value;

  // "create-<folder|root>", "create-br-bastion-<bastion>-<ssh|rdp|brisle>-<folder|root>",
  // "edit-<host id>".
  std::string id() const;
  friend bool operator==(const HostEditorMode&, const HostEditorMode&) = default;
};

// ---- RDP credential prompt -----------------------------------------------------------------------

struct RdpPasswordPromptTarget {
  struct OpenNewTab {
    HostItem host{};
    std::optional<Uuid> insert_after_tab_id{};  // none: at the end
    friend bool operator==(const OpenNewTab&, const OpenNewTab&) = default;
  };
  struct OpenInSplit {
    HostItem host{};
    Uuid tab_id{};
    Uuid pane_id{};
    SplitAxis axis = SplitAxis::Horizontal;
    friend bool operator==(const OpenInSplit&, const OpenInSplit&) = default;
  };
  struct OpenInExistingPane {
    HostItem host{};
    Uuid tab_id{};
    Uuid pane_id{};
    friend bool operator==(const OpenInExistingPane&, const OpenInExistingPane&) = default;
  };
  struct Reconnect {
    std::uint32_t session_id = 0;
    HostItem host{};
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
  };
  // An outside RDP launch that came without a password; the launch itself is the launch
  // coordinator's, named here by its id.
  struct EphemeralExternalLaunch {
    Uuid request_id{};
    bool approved_by_user = false;
    friend bool operator==(const EphemeralExternalLaunch&, const EphemeralExternalLaunch&) = default;
  };
  std::variant<OpenNewTab, OpenInSplit, OpenInExistingPane, Reconnect, EphemeralExternalLaunch> value;

  // "open-<host>-<tab|end>", "split-<host>-<tab>-<pane>-<horizontal|vertical>",
  // "pane-<host>-<tab>-<pane>", "reconnect-<session>-<host>", "external-rdp-<request>".
  std::string id() const;
  // The session of a Reconnect target.
  std::optional<std::uint32_t> reconnect_session_id() const;
  friend bool operator==(const RdpPasswordPromptTarget&, const RdpPasswordPromptTarget&) = default;
};

// ---- custom theme editor -------------------------------------------------------------------------

struct CustomThemeEditorTarget {
  struct Create {
    std::optional<TerminalTheme> base{};        // none: the catalogue's default theme
    std::optional<std::uint32_t> session_id{};  // none: the global theme
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Edit {
    TerminalTheme theme{};
    std::optional<std::uint32_t> session_id{};
    friend bool operator==(const Edit&, const Edit&) = default;
  };
  std::variant<Create, Edit> value;

  // "create-<base|default>-<session|global>", "edit-<theme>-<session|global>".
  std::string id() const;
  std::optional<std::uint32_t> session_id() const;
  friend bool operator==(const CustomThemeEditorTarget&, const CustomThemeEditorTarget&) = default;
};

// A UUID as the sheet ids write it: 36 characters, upper case, with hyphens.
std::string sheet_id_text(const Uuid& id);

}  // namespace quarrin::app
