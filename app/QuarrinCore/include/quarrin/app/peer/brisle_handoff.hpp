#pragma once
// Handing a peer desktop over to the Brisle application: the link the store builds goes to the
// store's opener (the desktop's program for "brisle://" links in the window); when there is no
// link, or no program took it, a toast says why for three seconds. The menus and panes that offer
// a hand-off call these on the main thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/app/launch_input/handoff_links.hpp"
#include "quarrin/app/records/records.hpp"

namespace quarrin::app {

class AppStore;
class ToastPresenter;

namespace brisle_handoff {

inline constexpr std::chrono::milliseconds kToastDuration = std::chrono::seconds(3);

// "No valid Brisle link available for <name>".
std::string no_link_text(const std::string& host_name);
// "No available Brisle remote screen link found".
std::string no_remote_screen_link_text();

// The link as it is; false (and the could-not-launch toast) when no program took it.
bool open(AppStore& store, ToastPresenter& toasts, const std::string& url);
// A saved host's peer in the given mode (the terminal mode with the host's preferred shell).
bool open_host(AppStore& store, ToastPresenter& toasts, const HostItem& host, peer::BrisleHandoffMode mode);
// A live session's peer as a remote screen (control mode).
bool open_session_remote_screen(AppStore& store, ToastPresenter& toasts, std::uint32_t session_id);

}  // namespace brisle_handoff
}  // namespace quarrin::app
