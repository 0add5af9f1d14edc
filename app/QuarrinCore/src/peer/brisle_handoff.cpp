// Hand-offs of peer desktops to the Brisle application, with their toasts.
#include "quarrin/app/peer/brisle_handoff.hpp"

#include "quarrin/app/support/language.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/peer/peer_links.hpp"

namespace quarrin::app::brisle_handoff {

std::string no_link_text(const std::string& host_name) {
  return TL("No valid Brisle link available for ", "没有可用于以下主机的有效 Brisle 链接：") + host_name;
}

std::string no_remote_screen_link_text() {
  return TL("No available Brisle remote screen link found", "未找到可用的 Brisle 远程屏幕链接");
}

// Returns whether the URL was handed over. A failure is shown here as a toast, so callers need
// only pass the result on.
bool open(AppStore& store, ToastPresenter& toasts, const std::string& url) {
  if (store.peer_links().open_handoff_url(url)) return true;
  toasts.show(PeerLinks::handoff_failure_text(), kToastDuration);
  return false;
}

// A host for which no link can be built ends here with its own toast; open is not called, so a
// failed attempt shows one message, not two.
bool open_host(AppStore& store, ToastPresenter& toasts, const HostItem& host, peer::BrisleHandoffMode mode) {
  const auto url = store.peer_links().build_brisle_handoff_url(host, mode, std::nullopt);
  if (!url) {
    toasts.show(no_link_text(host.name), kToastDuration);
    return false;
  }
  return open(store, toasts, *url);
}

// Works from a running session instead of a saved host, so its message has no host name to give.
bool open_session_remote_screen(AppStore& store, ToastPresenter& toasts, std::uint32_t session_id) {
  const auto url = store.peer_links().build_brisle_desktop_handoff_url(session_id);
  if (!url) {
    toasts.show(no_remote_screen_link_text(), kToastDuration);
    return false;
  }
  return open(store, toasts, *url);
}

}  // namespace quarrin::app::brisle_handoff
