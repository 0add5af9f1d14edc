#pragma once
// Who may put text on the local clipboard from a terminal (OSC 52 copy, as tmux and editors do
// over SSH): a saved host only when the user turned its setting on (off by default), a local
// shell (the user's own machine) always, an unsaved remote session never. Reads stay refused
// everywhere. Each write shows a brief notice naming the host. Main thread only.
#include <cstdint>
#include <string>
#include <string_view>

#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;
class LanguageStore;

// The host's `extra` key of the setting: true lets its sessions write the clipboard.
inline constexpr std::string_view kClipboardWriteKey = "osc52_clipboard_write";

bool host_allows_clipboard_write(const HostItem& host);
bool session_may_write_clipboard(const AppStore& store, std::uint32_t session_id);
// "Clipboard set by <host>", the host's name as text.
std::string clipboard_write_notice(const AppStore& store, std::uint32_t session_id, const LanguageStore& language);

}  // namespace quarrin::app
