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

enum class ShellCommand : std::uint8_t {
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
  ShellCommand command;
  std::string_view keys;        // Qt portable text
  bool terminal_owned = false;  // the terminal view acts on it; no window shortcut is made
};

// Commands without a key are not listed. Ctrl+Shift+K reaches the quick switcher; "New Remote
// Tab" opens that same switcher and has no key of its own (two commands cannot share one key).
inline constexpr std::array<KeyBinding, 29> kKeyTable{{
    {ShellCommand::QuickSwitcher, "Ctrl+Shift+K"},
    {ShellCommand::NewHost, "Ctrl+Shift+N"},
    {ShellCommand::NewLocalTerminal, "Ctrl+Shift+T"},
    {ShellCommand::Quit, "Ctrl+Shift+Q"},
    {ShellCommand::SplitRight, "Ctrl+Shift+E"},
    {ShellCommand::SplitDown, "Ctrl+Shift+O"},
    {ShellCommand::CloseActivePane, "Ctrl+Shift+W"},
    {ShellCommand::PreviousTab, "Ctrl+PgUp"},
    {ShellCommand::NextTab, "Ctrl+PgDown"},
    {ShellCommand::ToggleSidebar, "Ctrl+Shift+\\"},
    {ShellCommand::ToggleSftpPanel, "Ctrl+Shift+S"},
    {ShellCommand::PortForwards, "Ctrl+Shift+F"},
    {ShellCommand::ToggleComposeBar, "Ctrl+Shift+B"},
    {ShellCommand::TerminalThemes, "Ctrl+Shift+P"},
    {ShellCommand::GeneralSettings, "Ctrl+Shift+,"},
    {ShellCommand::SyncSettings, "Ctrl+Shift+I"},
    {ShellCommand::McpSetup, "Ctrl+Shift+M"},
    {ShellCommand::McpAuditLogs, "Ctrl+Shift+L"},
    {ShellCommand::SelectTab1, "Alt+1"},
    {ShellCommand::SelectTab2, "Alt+2"},
    {ShellCommand::SelectTab3, "Alt+3"},
    {ShellCommand::SelectTab4, "Alt+4"},
    {ShellCommand::SelectTab5, "Alt+5"},
    {ShellCommand::SelectTab6, "Alt+6"},
    {ShellCommand::SelectTab7, "Alt+7"},
    {ShellCommand::SelectTab8, "Alt+8"},
    {ShellCommand::SelectLastTab, "Alt+9"},
    {ShellCommand::CopyInTerminal, "Ctrl+Shift+C", true},
    {ShellCommand::PasteInTerminal, "Ctrl+Shift+V", true},
}};

// The key of a command, or none.
std::optional<std::string_view> key_for(ShellCommand command) noexcept;
// " (Ctrl+Shift+K)" for a tooltip, or nothing for a command without a key.
std::string key_hint(ShellCommand command);
// 1 to 8 for SelectTab1..8, 9 for SelectLastTab; none for other commands.
std::optional<int> tab_shortcut_number(ShellCommand command) noexcept;
// Every window key (not the terminal's own), each once: what the terminal view leaves to the
// window.
std::vector<std::string_view> window_keys();

}  // namespace quarrin::app
