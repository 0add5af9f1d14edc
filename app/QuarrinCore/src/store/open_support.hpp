#pragma once
// What the store's opening, splitting and reconnecting modules share besides the bookkeeping of
// SessionSync: fresh ids and times, the record a pane now shows, and the one daemon-link attempt
// an open makes when the link is down.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/base/secret.hpp"
#include "store/failures.hpp"

namespace quarrin::app::detail {

// The port a peer's direct listener takes unless told otherwise.
inline constexpr std::uint16_t kBrisleDirectPort = 28418;

inline bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}


inline constexpr std::string_view kEphemeralSshPrefix = "__ephemeral_ssh_";
inline constexpr std::string_view kEphemeralBrislePrefix = "__ephemeral_brisle_";

// A random UUID in its upper-case 8-4-4-4-12 form.
inline std::string uuid_text() {
  std::string text = Uuid::random().text();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

inline bool non_empty(const std::optional<SecretString>& s) { return s && !s->empty(); }
inline bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where a local shell with no directory of its own starts, and its file panel with it.
inline std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return "/";
}

// The store's record of `id`, else `fallback`.
inline SessionInfo stored_or(const AppStore& store, std::uint32_t id, const SessionInfo& fallback) {
  auto it = store.sessions->find(id);
  return it == store.sessions->end() ? fallback : it->second;
}

// The answer to one open, or its failure; a cancellation (the store closing) is passed on.
struct OpenOutcome {
  std::optional<SessionInfo> answer;
  std::exception_ptr error;
};
inline boost::asio::awaitable<OpenOutcome> capture(boost::asio::awaitable<SessionInfo> request) {
  OpenOutcome out;
  try {
    out.answer = co_await std::move(request);
  } catch (...) {
    out.error = std::current_exception();
    if (is_aborted(out.error)) throw;
  }
  co_return out;
}

// One bootstrap with a 5 s socket wait when the socket link is down; its failure is left to the
// request that follows.
inline boost::asio::awaitable<void> ensure_daemon_link(AppStore& store) {
  if (store.uses_embedded_transport() || store.transport().is_connected()) co_return;
  try {
    co_await store.connection().bootstrap(AppStore::kSocketWait);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
  }
}

}  // namespace quarrin::app::detail
