#pragma once
// Bringing a session back to life in the panes that show it: a local shell restarted on its id,
// a daemon session reconnected (or opened afresh when the daemon no longer knows it, or when it
// is a placeholder or a failed session), an unsaved SSH or peer-desktop session reopened from
// the spec and secrets the store kept for it.
//
// The whole wait is guarded by a connect attempt: a newer reconnect, a cancel or a close of the
// session makes a late answer void (a session it produced is closed again), and a session whose
// panes were closed meanwhile is not brought back. When the answer carries a new id, the panes,
// the output, the views' per-session state and the kept unsaved state move to it in one step.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/records.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app {

class AppStore;

struct ReconnectRequest {
  std::uint32_t session_id = 0;
  std::optional<int> cols{};                        // none: 120; clamped to 1..65535
  std::optional<int> rows{};                        // none: 36
  std::optional<SecretString> password_override{};  // also a peer desktop's passcode or new one-time code
  std::optional<std::string> username_override{};
  std::optional<std::string> domain_override{};  // RDP only
};

class SessionReconnect {
 public:
  static constexpr std::chrono::milliseconds kReconnectTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kOpenTimeout = std::chrono::seconds(5);
  static constexpr std::chrono::milliseconds kOpenEphemeralTimeout = std::chrono::seconds(10);
  static constexpr std::chrono::milliseconds kCloseTimeout = std::chrono::seconds(3);
  // Shown when a terminal opened with a one-time peer code is asked to reconnect: the code was
  // used up by its first connection.
  static std::string consumed_blind_code_reconnect_message();

  explicit SessionReconnect(AppStore& store);

  // What the panes should now show (possibly under a new id); a placeholder whose reopen failed
  // comes back marked failed. Throws the daemon's error after marking the session failed, a
  // local shell's start failure, and session_not_found for a vanished placeholder.
  boost::asio::awaitable<SessionInfo> reconnect_session(ReconnectRequest request);

  // A fresh daemon session from the kept spec of `from` (a typed user name or password is kept
  // for the next time); the caller moves the panes.
  boost::asio::awaitable<SessionInfo> reopen_ephemeral_ssh_session(std::uint32_t from, std::uint16_t cols,
                                                                   std::uint16_t rows,
                                                                   std::optional<SecretString> password_override,
                                                                   std::optional<std::string> username_override,
                                                                   std::optional<std::string> fallback_badge,
                                                                   std::optional<std::string> fallback_host_addr);
  boost::asio::awaitable<SessionInfo> reopen_ephemeral_brisle_session(std::uint32_t from, std::uint16_t cols,
                                                                      std::uint16_t rows,
                                                                      std::optional<SecretString> passcode_override,
                                                                      std::optional<std::string> fallback_badge,
                                                                      std::optional<std::string> fallback_host_addr);

 private:
  struct Run;
  boost::asio::awaitable<SessionInfo> general_road(Run& run);

  AppStore& store_;
};

}  // namespace quarrin::app
