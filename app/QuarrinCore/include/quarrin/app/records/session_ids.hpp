#pragma once
// The 32-bit session-id space, split into ranges with one owner each; every part of the
// application decides from an id where its session lives:
//
//   0x00000000 - 0x3FFFFFFF  daemon sessions (SSH, peer)   ids made by the daemon only
//   0x40000000 - 0x7FFFFFFE  RDP sessions of the app       the RDP session manager
//   0x7FFFFFFF               never handed out
//   0x80000000 - 0x9FFFFFFF  local shells                  the local shell manager
//   0xA0000000 - 0xBFFFFFFF  placeholders being opened     the store
//   0xC0000000 - 0xFFFFFFFF  synthetic failed sessions     the store
//
// Terminal input and resizes go to the daemon for daemon ids and to the local shell manager
// for local ids; the other ranges take none.
#include <cstdint>
#include <optional>
#include <string_view>

#include "quarrin/protocol/models/session.hpp"

namespace quarrin::app {

namespace local_terminal {
inline constexpr std::string_view kHostId = "__quarrin_local__";
inline constexpr std::string_view kDefaultDisplayName = "Local";
inline constexpr std::uint32_t kSessionIdBase = 0x80000000u;
inline constexpr std::uint32_t kPendingSessionIdBase = 0xA0000000u;
inline constexpr std::uint32_t kFailedSessionIdBase = 0xC0000000u;
}  // namespace local_terminal

namespace rdp_session {
inline constexpr std::uint32_t kSessionIdBase = 0x40000000u;
inline constexpr std::uint32_t kSessionIdMaxExclusive = 0x7FFFFFFFu;
inline constexpr std::uint16_t kDefaultPort = 3389;
}  // namespace rdp_session

enum class SessionIdRange : std::uint8_t { Daemon, Rdp, Unused, Local, Pending, Failed };

constexpr SessionIdRange session_id_range(std::uint32_t id) noexcept {
  if (id < rdp_session::kSessionIdBase) return SessionIdRange::Daemon;
  if (id < rdp_session::kSessionIdMaxExclusive) return SessionIdRange::Rdp;
  if (id < local_terminal::kSessionIdBase) return SessionIdRange::Unused;
  if (id < local_terminal::kPendingSessionIdBase) return SessionIdRange::Local;
  if (id < local_terminal::kFailedSessionIdBase) return SessionIdRange::Pending;
  return SessionIdRange::Failed;
}

constexpr bool is_daemon_session_id(std::uint32_t id) noexcept {
  return session_id_range(id) == SessionIdRange::Daemon;
}
constexpr bool is_rdp_session_id(std::uint32_t id) noexcept { return session_id_range(id) == SessionIdRange::Rdp; }
constexpr bool is_local_session_id(std::uint32_t id) noexcept { return session_id_range(id) == SessionIdRange::Local; }
constexpr bool is_client_pending_id(std::uint32_t id) noexcept {
  return session_id_range(id) == SessionIdRange::Pending;
}
constexpr bool is_client_synthetic_failure_id(std::uint32_t id) noexcept {
  return session_id_range(id) == SessionIdRange::Failed;
}

// A local shell by its host id or by its id; either alone is enough.
inline bool is_local(const protocol::SessionInfo& s) noexcept {
  return s.host_id == local_terminal::kHostId || is_local_session_id(s.session_id);
}
// By the protocol only, never by the id.
inline bool is_rdp(const protocol::SessionInfo& s) noexcept { return s.protocol == protocol::HostProtocol::Rdp; }
inline bool is_brisle(const protocol::SessionInfo& s) noexcept { return s.protocol == protocol::HostProtocol::Brisle; }
inline bool is_client_pending(const protocol::SessionInfo& s) noexcept { return is_client_pending_id(s.session_id); }
inline bool is_client_synthetic_failure(const protocol::SessionInfo& s) noexcept {
  return is_client_synthetic_failure_id(s.session_id);
}

// Marks a session of an unsaved host as ephemeral, whatever it said. For records built in
// memory; the application's reader applies it already.
void apply_session_rules(protocol::SessionInfo& s) noexcept;

// The ranges whose ids the application hands out.
enum class ClientIdRange : std::uint8_t { Rdp, Local, Pending, Failed };

// Hands out the ids of one range: from the range's next-id counter upward, skipping ids in
// use, the successor of the last id of the range being its first. It never leaves its range.
// Used on one thread (the owner's); not synchronised.
class SessionIdAllocator {
 public:
  // Starts at the range's base; a `next` outside the range starts there as well.
  explicit SessionIdAllocator(ClientIdRange range) noexcept;
  SessionIdAllocator(ClientIdRange range, std::uint32_t next) noexcept;
  // Any closed range [first, last] (first <= last), e.g. part of an owner's range.
  SessionIdAllocator(std::uint32_t first, std::uint32_t last, std::uint32_t next) noexcept
      : first_(first), last_(last < first ? first : last), next_(next >= first_ && next <= last_ ? next : first_) {}

  std::uint32_t first() const noexcept { return first_; }
  std::uint32_t last() const noexcept { return last_; }
  std::uint32_t next() const noexcept { return next_; }
  std::uint32_t successor(std::uint32_t id) const noexcept { return id >= last_ || id < first_ ? first_ : id + 1; }

  // The first id from the counter on for which `in_use(id)` is false; the counter moves past
  // it. None, with the counter unchanged, when every id of the range is in use.
  template <class InUse>
  std::optional<std::uint32_t> allocate(InUse&& in_use) {
    std::uint32_t candidate = next_;
    for (std::uint64_t tried = 0, size = std::uint64_t{last_} - first_ + 1; tried < size; ++tried) {
      if (!in_use(candidate)) {
        next_ = successor(candidate);
        return candidate;
      }
      candidate = successor(candidate);
    }
    return std::nullopt;
  }

 private:
  std::uint32_t first_;
  std::uint32_t last_;
  std::uint32_t next_;
};

}  // namespace quarrin::app
