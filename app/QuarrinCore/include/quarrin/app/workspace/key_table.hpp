#pragma once
// The commands of the main window and the keys that reach them: the one table every menu, hint,
// tooltip and legend reads, and the terminal view asks (a key of this table is the window's,
// every other key goes to the terminal).
//
// Ctrl alone stays with the terminal (Ctrl+C, Ctrl+D, Ctrl+W are the shell's). The window takes
// Ctrl+Shift combinations, following what Linux terminal users know from GNOME Terminal, Konsole
// and Terminator, plus Alt+1..9 for tabs and Ctrl+PageUp/PageDown for stepping through them.
// Keys are written in Qt's portable text ("Ctrl+Shift+T").
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::app {

enum class WindowCommand : std::uint8_t {
  // File
  QuickSwitcher,
  NewHost,
  NewLocalTerminal,
  NewRemoteTab,
  ImportSshConfig,
  Quit,
  // Workspace
  DuplicateTab,
  SplitRight,
  SplitDown,
  CloseActivePane,
  PreviousTab,
  NextTab,
  ToggleSidebar,
  ToggleSftpPanel,
  PortForwards,
  ToggleComposeBar,
  ToggleQuickCommandsBar,
  ManageQuickCommands,
  ManageHighlightSets,
  TerminalThemes,
  GeneralSettings,
  SyncSettings,
  HubSettings,
  BastionSettings,
  // MCP
  McpSetup,
  McpAuditLogs,
  ReconnectCore,
  // Help
  CheckForUpdates,
  // Window
  SelectTab1,
  SelectTab2,
  SelectTab3,
  SelectTab4,
  SelectTab5,
  SelectTab6,
  SelectTab7,
  SelectTab8,
  SelectLastTab,
  // Handled by the focused terminal itself, listed so that hints show them.
  CopyInTerminal,
  PasteInTerminal,
};

struct KeyBinding {
  WindowCommand command;
  std::string_view keys;        // Qt portable text
  bool terminal_owned = false;  // the terminal view acts on it; no window shortcut is made
};

// Commands without a key are not listed. Ctrl+Shift+K reaches the quick switcher; "New Remote
// Tab" opens that same switcher and has no key of its own (two commands cannot share one key).
inline constexpr std::array<KeyBinding, 29> kKeyTable{{
    {WindowCommand::QuickSwitcher, "Ctrl+Shift+K"},
    {WindowCommand::NewHost, "Ctrl+Shift+N"},
    {WindowCommand::NewLocalTerminal, "Ctrl+Shift+T"},
    {WindowCommand::Quit, "Ctrl+Shift+Q"},
    {WindowCommand::SplitRight, "Ctrl+Shift+E"},
    {WindowCommand::SplitDown, "Ctrl+Shift+O"},
    {WindowCommand::CloseActivePane, "Ctrl+Shift+W"},
    {WindowCommand::PreviousTab, "Ctrl+PgUp"},
    {WindowCommand::NextTab, "Ctrl+PgDown"},
    {WindowCommand::ToggleSidebar, "Ctrl+Shift+\\"},
    {WindowCommand::ToggleSftpPanel, "Ctrl+Shift+S"},
    {WindowCommand::PortForwards, "Ctrl+Shift+F"},
    {WindowCommand::ToggleComposeBar, "Ctrl+Shift+B"},
    {WindowCommand::TerminalThemes, "Ctrl+Shift+P"},
    {WindowCommand::GeneralSettings, "Ctrl+Shift+,"},
    {WindowCommand::SyncSettings, "Ctrl+Shift+I"},
    {WindowCommand::McpSetup, "Ctrl+Shift+M"},
    {WindowCommand::McpAuditLogs, "Ctrl+Shift+L"},
    {WindowCommand::SelectTab1, "Alt+1"},
    {WindowCommand::SelectTab2, "Alt+2"},
    {WindowCommand::SelectTab3, "Alt+3"},
    {WindowCommand::SelectTab4, "Alt+4"},
    {WindowCommand::SelectTab5, "Alt+5"},
    {WindowCommand::SelectTab6, "Alt+6"},
    {WindowCommand::SelectTab7, "Alt+7"},
    {WindowCommand::SelectTab8, "Alt+8"},
    {WindowCommand::SelectLastTab, "Alt+9"},
    {WindowCommand::CopyInTerminal, "Ctrl+Shift+C", true},
    {WindowCommand::PasteInTerminal, "Ctrl+Shift+V", true},
}};

// The key of a command, or none.
std::optional<std::string_view> key_for(WindowCommand command) noexcept;
// " (Ctrl+Shift+K)" for a tooltip, or nothing for a command without a key.
std::string key_hint(WindowCommand command);
// 1 to 8 for SelectTab1..8, 9 for SelectLastTab; none for other commands.
std::optional<int> tab_shortcut_number(WindowCommand command) noexcept;
// Every window key (not the terminal's own), each once: what the terminal view leaves to the
// window.
std::vector<std::string_view> window_keys();

}  // namespace quarrin::app
