#include "support.hpp"

#include "quarrin/ssh/error.hpp"

namespace quarrin::mcp::test {

// ---- sessions ----------------------------------------------------------------------------------

std::optional<protocol::SessionInfo> FakeSessions::get_session_info(std::uint32_t session_id) const {
  std::lock_guard lock(mu);
  auto it = sessions.find(session_id);
  if (it == sessions.end()) return std::nullopt;
  return it->second;
}

std::optional<protocol::SessionInfo> FakeSessions::get_session_by_uuid(std::string_view uuid) const {
  std::lock_guard lock(mu);
  for (const auto& [id, info] : sessions) {
    if (info.session_uuid == uuid) return info;
  }
  return std::nullopt;
}

std::vector<protocol::SessionInfo> FakeSessions::list_sessions() const {
  std::lock_guard lock(mu);
  std::vector<protocol::SessionInfo> out;
  for (const auto& [id, info] : sessions) out.push_back(info);
  return out;
}

bool FakeSessions::is_host_connected(std::string_view host_id) const {
  std::lock_guard lock(mu);
  for (const auto& [id, info] : sessions) {
    if (info.host_id == host_id && info.state == protocol::SessionState::Connected) return true;
  }
  return false;
}

std::string FakeSessions::read_terminal(std::uint32_t session_id, std::size_t lines) const {
  std::lock_guard lock(mu);
  reads.emplace_back(session_id, lines);
  auto it = screens.find(session_id);
  if (it == screens.end()) throw ssh::SshException(ssh::SshError::session_not_found(session_id));
  return it->second;
}

void FakeSessions::set_mcp_activity(std::uint32_t, bool, std::optional<std::string>, std::optional<std::string>,
                                    std::optional<std::string>) {}

protocol::SessionInfo& FakeSessions::add(std::uint32_t id, std::string host_id, std::string screen) {
  std::lock_guard lock(mu);
  protocol::SessionInfo info;
  info.session_id = id;
  info.session_uuid = "uuid-" + std::to_string(id);
  info.host_id = std::move(host_id);
  info.state = protocol::SessionState::Connected;
  screens[id] = std::move(screen);
  return sessions[id] = info;
}

// ---- broker ------------------------------------------------------------------------------------

rt::awaitable<protocol::CommandApprovalResponse> FakeBroker::request_command_approval(
    protocol::CommandApprovalRequest request) {
  std::optional<Answer> next;
  {
    std::lock_guard lock(mu_);
    questions_.push_back(std::move(request));
    if (!script_.empty()) {
      next = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (!next) {
    co_await release.notified();
    throw protocol::ApprovalError::denied("released");
  }
  if (auto* error = std::get_if<protocol::ApprovalError>(&*next)) throw *error;
  co_return std::get<protocol::CommandApprovalResponse>(*next);
}

rt::awaitable<protocol::SftpDiffApprovalResponse> FakeBroker::request_sftp_diff_approval(
    protocol::SftpDiffApprovalRequest) {
  throw protocol::ApprovalError::denied("not scripted");
  co_return protocol::SftpDiffApprovalResponse{};
}

rt::awaitable<void> FakeBroker::emit_policy_alert(protocol::PolicyAlertEvent) { co_return; }

rt::awaitable<void> FakeBroker::emit_audit_logged(protocol::McpAuditLog log) {
  std::lock_guard lock(mu_);
  audit_.push_back(std::move(log));
  co_return;
}

void FakeBroker::answer(Answer a) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(a));
}

std::vector<protocol::CommandApprovalRequest> FakeBroker::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

std::vector<protocol::McpAuditLog> FakeBroker::audit_events() const {
  std::lock_guard lock(mu_);
  return audit_;
}

Redaction FakeRedactor::redact(std::string_view text) const {
  Redaction r;
  r.text = std::string(text);
  constexpr std::string_view kSecret = "s3cret";
  for (std::size_t at = r.text.find(kSecret); at != std::string::npos; at = r.text.find(kSecret, at)) {
    r.text.replace(at, kSecret.size(), "[REDACTED:TEST]");
    ++r.count;
  }
  if (r.count) r.kinds.push_back("TEST");
  return r;
}

protocol::UpsertHostInput host_input(std::string id, std::string name, bool mcp_enabled,
                                     protocol::HostProtocol protocol) {
  protocol::UpsertHostInput in;
  in.id = std::move(id);
  in.name = std::move(name);
  in.hostname = "127.0.0.1";
  in.username = "qtest";
  in.protocol = protocol;
  in.mcp_enabled = mcp_enabled;
  return in;
}

// ---- fixture -----------------------------------------------------------------------------------

GatewayTest::GatewayTest() : store(storage::Storage::open((dir / "quarrin.db").string())) {
  gateway = McpGateway::with_config(
      GatewayServices{store, sessions, broker, std::make_shared<FakeRedactor>()}, 60, true);
}

nlohmann::json GatewayTest::call(const nlohmann::json& req, std::string transport, std::string client) {
  protocol::RpcRequest parsed = protocol::read_request(req);
  auto response = run(gateway->handle_jsonrpc(std::move(parsed), std::move(transport), std::move(client)));
  if (!response) return nullptr;
  std::string text;
  protocol::write_response(*response, text);
  return nlohmann::json::parse(text);
}

nlohmann::json GatewayTest::error_of(const nlohmann::json& req) {
  nlohmann::json response = call(req);
  EXPECT_TRUE(response.contains("error")) << response.dump();
  EXPECT_FALSE(response.contains("result")) << response.dump();
  return response.value("error", nlohmann::json());
}

std::vector<protocol::McpAuditLog> GatewayTest::audit_rows() { return store.query_audit_logs({}).rows; }

nlohmann::json request(const nlohmann::json& id, const std::string& method, const std::optional<nlohmann::json>& params) {
  nlohmann::json r = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!id.is_null()) r["id"] = id;
  if (params) r["params"] = *params;
  return r;
}

}  // namespace quarrin::mcp::test
