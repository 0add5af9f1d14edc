/*
 * Keeps three tables keyed by session id (metrics, tunnel details, degraded flags), builds the
 * typed errors of RDP sessions, and supplies a session manager that runs none. The setters compare
 * before they write, so a repeated value causes no modification. Errors come out of named
 * factories that fix the kind and wording, and code() later turns the kind into a string. The
 * manager shares the metrics store it is handed, or makes its own when given null, and empties it
 * when all sessions are closed.
 */
#include "quarrin/app/store/engines.hpp"

#include "quarrin/app/records/launch_specs.hpp"

namespace quarrin::app {

// ---- metrics ----

void RdpMetricsStore::update(std::uint32_t session_id, const RdpSessionMetrics& value) {
  auto it = metrics->find(session_id);
  // An equal value returns here, so modify runs only for a new session or changed metrics.
  if (it != metrics->end() && it->second == value) return;
  metrics.modify([&](auto& map) { map.insert_or_assign(session_id, value); });
}

// An empty optional means the session has no tunnel and erases its entry, so the map never holds
// an empty value. Nothing is written when there is nothing to erase or the stored tunnel already
// equals the new one.
void RdpMetricsStore::set_tunnel(std::uint32_t session_id, const std::optional<RdpTunnelInfo>& tunnel) {
  auto it = tunnels->find(session_id);
  const bool present = it != tunnels->end();
  if (!present && !tunnel) return;
  if (present && tunnel && it->second == *tunnel) return;
  tunnels.modify([&](auto& map) {
    if (tunnel)
      map.insert_or_assign(session_id, *tunnel);
    else
      map.erase(session_id);
  });
}

void RdpMetricsStore::set_degraded(std::uint32_t session_id, bool degraded) {
  // The flag is membership in the set. For example, degraded false for an id that is not in the
  // set compares false with false and returns without a write.
  if (degraded == degraded_sessions->contains(session_id)) return;
  degraded_sessions.modify([&](auto& set) {
    if (degraded)
      set.insert(session_id);
    else
      set.erase(session_id);
  });
}

void RdpMetricsStore::remove(std::uint32_t session_id) {
  metrics.modify([&](auto& map) { map.erase(session_id); });
  tunnels.modify([&](auto& map) { map.erase(session_id); });
  degraded_sessions.modify([&](auto& set) { set.erase(session_id); });
}

void RdpMetricsStore::clear() {
  // Each table is checked on its own, so clearing an already empty store writes nothing.
  if (!metrics->empty()) metrics.set({});
  if (!tunnels->empty()) tunnels.set({});
  if (!degraded_sessions->empty()) degraded_sessions.set({});
}

// Returns a copy, which stays valid after later changes to the map; nullopt means nothing is
// recorded for the session.
std::optional<RdpSessionMetrics> RdpMetricsStore::metrics_for(std::uint32_t session_id) const {
  auto it = metrics->find(session_id);
  return it == metrics->end() ? std::nullopt : std::optional(it->second);
}

std::optional<RdpTunnelInfo> RdpMetricsStore::tunnel_for(std::uint32_t session_id) const {
  auto it = tunnels->find(session_id);
  return it == tunnels->end() ? std::nullopt : std::optional(it->second);
}

// ---- errors ----

RdpSessionError RdpSessionError::helper_binary_not_found(const std::vector<std::string>& searched) {
  // Paths are joined with a comma and a space: "/a" and "/b" give "/a, /b". The joined list goes
  // both into the message and, alone, into the last value.
  std::string joined;
  for (const auto& p : searched) joined += (joined.empty() ? "" : ", ") + p;
  return {Kind::HelperBinaryNotFound, "quarrin-rdp helper binary not found. Searched: " + joined, joined};
}
RdpSessionError RdpSessionError::shm_directory_creation_failed(std::string_view path, std::string_view reason) {
  return {Kind::ShmDirectoryCreationFailed,
          "Failed to prepare RDP shared-memory directory at " + std::string(path) + ": " + std::string(reason),
          std::string(reason)};
}
RdpSessionError RdpSessionError::tunnel_open_failed(std::string_view reason) {
  return {Kind::TunnelOpenFailed, "Failed to open RDP tunnel: " + std::string(reason), std::string(reason)};
}
// The caller's text is used unchanged for both strings, with no prefix added as in the factories
// that take a reason.
RdpSessionError RdpSessionError::rdp_port_refused(std::string message) {
  return {Kind::RdpPortRefused, message, message};
}
RdpSessionError RdpSessionError::brisle_tunnel_denied(std::string message) {
  return {Kind::BrisleTunnelDenied, message, message};
}
RdpSessionError RdpSessionError::keyring_fetch_failed(std::string_view reason) {
  return {Kind::KeyringFetchFailed, "Failed to read RDP credentials from the keyring: " + std::string(reason),
          std::string(reason)};
}
RdpSessionError RdpSessionError::helper_launch_failed(std::string_view reason) {
  return {Kind::HelperLaunchFailed, "Failed to launch quarrin-rdp helper: " + std::string(reason), std::string(reason)};
}
RdpSessionError RdpSessionError::protocol_encoding_failed(std::string_view reason) {
  return {Kind::ProtocolEncodingFailed, "Failed to encode RDP control frame: " + std::string(reason),
          std::string(reason)};
}
RdpSessionError RdpSessionError::session_not_found(std::uint32_t session_id) {
  return {Kind::SessionNotFound, "RDP session " + std::to_string(session_id) + " not found", {}};
}

// The strings do not always follow the enumerator names: KeyringFetchFailed gives
// "keychain_unavailable". Each result views a string literal, so it outlives the error.
std::string_view RdpSessionError::code() const noexcept {
  switch (kind_) {
    case Kind::HelperBinaryNotFound: return "rdp_helper_missing";
    case Kind::ShmDirectoryCreationFailed: return "rdp_shm_failed";
    case Kind::TunnelOpenFailed: return "rdp_tunnel_failed";
    case Kind::RdpPortRefused: return "rdp_port_refused";
    case Kind::BrisleTunnelDenied: return "brisle_tunnel_denied";
    case Kind::KeyringFetchFailed: return "keychain_unavailable";
    case Kind::HelperLaunchFailed: return "rdp_launch_failed";
    case Kind::ProtocolEncodingFailed: return "rdp_protocol_error";
    case Kind::SessionNotFound: return "session_not_found";
  }
  // Reached only if kind_ holds a value outside the cases above.
  return "rdp_error";
}

// ---- the stand-in ----

NoRdpSessionManager::NoRdpSessionManager(std::shared_ptr<RdpMetricsStore> metrics)
    : metrics_(metrics ? std::move(metrics) : std::make_shared<RdpMetricsStore>()) {}

std::uint32_t NoRdpSessionManager::allocate_session_id(std::optional<std::uint32_t> reusing) {
  // Ids run from 0x40000000 to 0x7FFFFFFE inclusive. A requested id in that range is returned as
  // is and leaves next_id_ alone; one outside it, such as 0x7FFFFFFF, is ignored and the counter
  // supplies the id.
  if (reusing && *reusing >= 0x40000000 && *reusing < 0x7FFFFFFF) return *reusing;
  const std::uint32_t id = next_id_;
  // After handing out 0x7FFFFFFE the counter wraps to 0x40000000 and so stays within the range.
  next_id_ = id == 0x7FFFFFFE ? 0x40000000 : id + 1;
  return id;
}

// The co_return after the throw is never reached but makes this a coroutine, so the error surfaces
// when the result is awaited, not at the call.
boost::asio::awaitable<std::uint32_t> NoRdpSessionManager::open_session(RdpOpenRequest) {
  throw RdpSessionError::helper_launch_failed("RDP sessions are not run by this store");
  co_return 0;
}

boost::asio::awaitable<void> NoRdpSessionManager::close_all_sessions() {
  metrics_->clear();
  co_return;
}

// open_session never yields a session, so there is nothing to close and the arguments are ignored.
boost::asio::awaitable<void> NoRdpSessionManager::close_session(std::uint32_t, std::optional<Uuid>, bool) { co_return; }

}  // namespace quarrin::app
