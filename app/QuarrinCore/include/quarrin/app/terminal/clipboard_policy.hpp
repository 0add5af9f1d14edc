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

// A saved host's own setting is `host_allows_clipboard_write` (records.hpp).
bool session_may_write_clipboard(const AppStore& store, std::uint32_t session_id);
// "Clipboard set by <host>", the host's name as text.
std::string clipboard_write_notice(const AppStore& store, std::uint32_t session_id, const LanguageStore& language);

}  // namespace quarrin::app
