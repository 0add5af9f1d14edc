/*
 * Decides whether a terminal session may write the clipboard, and words the notice that names who
 * set it. Both functions find the session by id, then its host by host_id; a missing record comes
 * back as null, and each function has its own fallback.
 */
#include "quarrin/app/terminal/clipboard_policy.hpp"

#include "quarrin/app/records/session_ids.hpp"
#include "quarrin/app/support/language.hpp"
#include "quarrin/app/store/app_store.hpp"

namespace quarrin::app {

namespace {

const SessionInfo* session_of(const AppStore& store, std::uint32_t session_id) {
  const auto it = store.sessions->find(session_id);
  return it == store.sessions->end() ? nullptr : &it->second;
}

const HostItem* host_of(const AppStore& store, const SessionInfo& session) {
  const auto& hosts = store.hosts_by_id();
  const auto it = hosts.find(session.host_id);
  return it == hosts.end() ? nullptr : &it->second;
}

}  // namespace

bool session_may_write_clipboard(const AppStore& store, std::uint32_t session_id) {
  const SessionInfo* session = session_of(store, session_id);
  // With no record in the store, the id alone decides.
  if (!session) return is_local_session_id(session_id);
  if (is_local(*session)) return true;
  const HostItem* host = host_of(store, *session);
  return host && host_allows_clipboard_write(*host);
}

std::string clipboard_write_notice(const AppStore& store, std::uint32_t session_id, const LanguageStore& language) {
  const SessionInfo* session = session_of(store, session_id);
  std::string name;
  if (session && !is_local(*session)) {
    const HostItem* host = host_of(store, *session);
    // If the host record is gone, the name kept in the session still identifies the source.
    name = host ? host->name : session->host_name;
  } else {
    name = language.t("Local Terminal", "本地终端");
  }
  return language.t("Clipboard set by ", "剪贴板已由 ") + name + language.t("", " 写入");
}

}  // namespace quarrin::app
