#include "quarrin/mcp/ssh_registry.hpp"

#include "quarrin/ssh/manager.hpp"

namespace quarrin::mcp {
namespace {

class SshSessionRegistry final : public SessionRegistry {
 public:
  explicit SshSessionRegistry(std::shared_ptr<ssh::SessionManager> manager) : manager_(std::move(manager)) {}

  std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) const override {
    return manager_->get_session_info(session_id);
  }
  std::optional<protocol::SessionInfo> get_session_by_uuid(std::string_view uuid) const override {
    return manager_->get_session_by_uuid(uuid);
  }
  std::vector<protocol::SessionInfo> list_sessions() const override { return manager_->list_sessions(); }
  bool is_host_connected(std::string_view host_id) const override { return manager_->is_host_connected(host_id); }
  std::string read_terminal(std::uint32_t session_id, std::size_t lines) const override {
    return manager_->read_terminal(session_id, lines);
  }
  void set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string> client_name,
                        std::optional<std::string> tool_name, std::optional<std::string> command) override {
    manager_->set_mcp_activity(session_id, active, std::move(client_name), std::move(tool_name), std::move(command));
  }

 private:
  std::shared_ptr<ssh::SessionManager> manager_;
};

}  // namespace

std::shared_ptr<SessionRegistry> session_registry(std::shared_ptr<ssh::SessionManager> manager) {
  return std::make_shared<SshSessionRegistry>(std::move(manager));
}

}  // namespace quarrin::mcp
