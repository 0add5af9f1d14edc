#pragma once
// The gateway's two tables: the MCP client sessions (one per mcp.sock connection, one per HTTP
// session id) and the standing approvals the operator gave for terminal sessions. Both are
// short critical sections under their own reader-writer lock, never held while waiting.
//
// A client is one MCP session: its id is the registry's (an mcp.sock connection, an HTTP session).
// Two programs that give the same name are two clients, and so is one program after it
// reconnects; a standing approval belongs to the client it was given to.
#include <chrono>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarrin/protocol/models/oversight.hpp"

namespace quarrin::mcp {

enum class McpClientKind : std::uint8_t { Stdio, Http };

// HTTP client sessions idle longer than this are forgotten; mcp.sock sessions last as long as
// their connection.
inline constexpr std::chrono::seconds kHttpSessionIdleTtl{7200};
// HTTP sessions held at once: a new one beyond this ends the one idle longest, when that one has
// been idle at least kHttpSessionEvictableIdle; otherwise the new one is refused
// (SessionLimitReached). Every client holds the same token: none may push out another's session
// that is in use.
inline constexpr std::size_t kMaxHttpSessions = 64;
inline constexpr std::chrono::minutes kHttpSessionEvictableIdle{15};

class SessionLimitReached : public std::runtime_error {
 public:
  SessionLimitReached()
      : std::runtime_error("too many MCP sessions: " + std::to_string(kMaxHttpSessions) +
                           " are open and none has been idle for " + std::to_string(kHttpSessionEvictableIdle.count()) +
                           " minutes; end one (HTTP DELETE with its Mcp-Session-Id) and initialize again") {}
};

// The name shown to the operator and written to the audit log: without control characters
// (U+0000..U+001F, U+007F..U+009F), trimmed of Unicode white space, "unknown" when nothing is left.
std::string normalize_client_name(std::string_view name);
// `text` without control characters (U+0000..U+001F, U+007F..U+009F): what may be echoed into a
// terminal without acting on it.
std::string without_control_characters(std::string_view text);
// The text with each control character but tab written as an escape ("\\r", "\\n", "\\e",
// "\\x15", "\\u009B"): a person reading a command sees what a terminal would act on.
std::string show_control_characters(std::string_view text);

// The process behind an mcp.sock connection as the kernel named it when it connected.
struct ClientProcess {
  std::uint32_t pid = 0;
  std::optional<std::string> executable;  // /proc/<pid>/exe, when it could be read
  friend bool operator==(const ClientProcess&, const ClientProcess&) = default;
};

// Who a client is, as the operator is shown it: two clients never share all of it.
struct ClientIdentity {
  std::string name;
  std::uint64_t number = 0;       // the registry's, one per client (see number_of)
  std::uint64_t name_number = 0;  // 1 for the first client that gave this name, 2 for the next, ...
  McpClientKind kind = McpClientKind::Stdio;
  std::optional<ClientProcess> process;  // mcp.sock only
};

// Name counters kept for names no connected client holds any more; beyond it those are dropped.
inline constexpr std::size_t kNameCounterLimit = 4096;

class ClientRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  // Every operation first forgets the HTTP sessions idle for more than kHttpSessionIdleTtl at
  // `now`, so an expired id is never found again. Throws SessionLimitReached (see kMaxHttpSessions).
  std::string register_session(std::string_view client_name, McpClientKind kind, Clock::time_point now = Clock::now(),
                               std::optional<ClientProcess> process = std::nullopt);
  // Creates the entry when the id is unknown; without a kind the entry keeps its own (a new
  // entry is Stdio).
  void update_session(const std::string& id, std::string_view client_name, std::optional<McpClientKind> kind,
                      Clock::time_point now = Clock::now());
  // The stored client name, refreshing the entry's activity time.
  std::optional<std::string> client_of(const std::string& id, Clock::time_point now = Clock::now());
  bool remove(const std::string& id);
  // The ids removed, in walk order.
  std::vector<std::string> evict_expired(Clock::duration ttl, Clock::time_point now = Clock::now());
  std::size_t active(Clock::time_point now = Clock::now());
  std::optional<McpClientKind> kind_of(const std::string& id) const;
  // The client's number, which the operator's application groups its questions by: given once per
  // id, never reused while the daemon runs, and not the id itself (which an HTTP client proves
  // its session with). 0 for an id the registry does not hold.
  std::uint64_t number_of(const std::string& id) const;
  // Nothing for an id the registry does not hold.
  std::optional<ClientIdentity> identity_of(const std::string& id) const;

 private:
  struct Entry {
    std::string client_name;
    Clock::time_point last_activity;
    McpClientKind kind = McpClientKind::Stdio;
    std::uint64_t number = 0;
    std::uint64_t name_number = 0;
    std::optional<ClientProcess> process;
  };
  std::vector<std::string> evict_locked(Clock::duration ttl, Clock::time_point now);
  // The next number within `name`, never given twice while the name's counter is kept.
  std::uint64_t next_within_locked(const std::string& name);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t next_number_ = 1;
  std::unordered_map<std::string, std::uint64_t> name_counters_;
};

// What the operator allowed one client for the rest of a terminal session. Grants only widen: a
// read-only grant never takes a write grant away. A caller without a client id (empty) is never
// given one and never holds one.
class SessionGrants {
 public:
  // "once" stores nothing.
  void grant(const std::string& client_id, std::uint32_t session_id, protocol::ApprovalScope scope);
  // "once" is never held; a read-only check is met by either grant, a write check only by write.
  bool has(const std::string& client_id, std::uint32_t session_id, protocol::ApprovalScope scope) const;
  // Every client's grants on the session.
  void clear(std::uint32_t session_id);
  // The client's grants on every session: it is gone.
  void forget_client(const std::string& client_id);
  // The clients holding a grant on the session.
  std::vector<std::string> holders(std::uint32_t session_id) const;

 private:
  struct Flags {
    bool readonly = false;
    bool write = false;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::unordered_map<std::string, Flags>> grants_;
};

// The clients that took a terminal session up through open_session (opened it or were handed it),
// so that one client's close is known to end another's work. In the order they came.
class SessionUsers {
 public:
  void add(std::uint32_t session_id, const std::string& client_id);
  std::vector<std::string> of(std::uint32_t session_id) const;
  void clear(std::uint32_t session_id);
  void forget_client(const std::string& client_id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint32_t, std::vector<std::string>> users_;
};

}  // namespace quarrin::mcp
