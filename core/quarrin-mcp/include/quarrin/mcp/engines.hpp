#pragma once
// What the MCP gateway needs of the engines around it, as narrow interfaces: the terminal session
// registry and the secret redactor. The daemon plugs the real engines in (ssh_registry.hpp for
// the sessions); tests plug in the real ones or small fakes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/session.hpp"

namespace quarrin::mcp {

// The live terminal sessions. Failures are thrown as ssh::SshException.
class SessionRegistry {
 public:
  virtual ~SessionRegistry() = default;
  virtual std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) const = 0;
  // Exact, case-sensitive.
  virtual std::optional<protocol::SessionInfo> get_session_by_uuid(std::string_view uuid) const = 0;
  // Ascending by id.
  virtual std::vector<protocol::SessionInfo> list_sessions() const = 0;
  virtual bool is_host_connected(std::string_view host_id) const = 0;
  // The last `lines` lines of the terminal without escape sequences.
  virtual std::string read_terminal(std::uint32_t session_id, std::size_t lines) const = 0;
  // Marks whether an AI client drives the session, with what it runs, for the operator to see.
  virtual void set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string> client_name,
                                std::optional<std::string> tool_name, std::optional<std::string> command) = 0;
};

struct Redaction {
  std::string text;
  std::uint64_t count = 0;            // secrets masked
  std::vector<std::string> kinds{};   // each kind found, once
};

// Masks secrets in text handed back to AI clients. Stateless and safe for concurrent use.
class Redactor {
 public:
  virtual ~Redactor() = default;
  virtual Redaction redact(std::string_view text) const = 0;
};

}  // namespace quarrin::mcp
