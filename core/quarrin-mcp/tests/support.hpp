#pragma once
// Shared by the gateway's tests: a runtime, a real store in a temporary directory, and stand-ins
// for the engines a later build supplies or that a test wants to script (sessions, the
// operator's broker, the redactor).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarrin/mcp/gateway.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/testing/files.hpp"

namespace quarrin::mcp::test {

using namespace std::chrono_literals;

using testing::eventually;
using testing::kPatience;
using testing::TempDir;

class FakeSessions : public SessionRegistry {
 public:
  std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) const override;
  std::optional<protocol::SessionInfo> get_session_by_uuid(std::string_view uuid) const override;
  std::vector<protocol::SessionInfo> list_sessions() const override;
  bool is_host_connected(std::string_view host_id) const override;
  std::string read_terminal(std::uint32_t session_id, std::size_t lines) const override;
  void set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string> client_name,
                        std::optional<std::string> tool_name, std::optional<std::string> command) override;

  // A connected session of a host; `screen` is what read_terminal gives.
  protocol::SessionInfo& add(std::uint32_t id, std::string host_id, std::string screen = {});

  mutable std::mutex mu;
  std::map<std::uint32_t, protocol::SessionInfo> sessions;
  std::map<std::uint32_t, std::string> screens;
  mutable std::vector<std::pair<std::uint32_t, std::size_t>> reads;  // session, lines
};

// The operator: answers come from a script, in order; with none left, a question waits until
// `release` is notified (the operator who never answers).
class FakeBroker : public protocol::ApprovalBroker {
 public:
  using Answer = std::variant<protocol::CommandApprovalResponse, protocol::ApprovalError>;

  rt::awaitable<protocol::CommandApprovalResponse> request_command_approval(
      protocol::CommandApprovalRequest request) override;
  rt::awaitable<protocol::SftpDiffApprovalResponse> request_sftp_diff_approval(
      protocol::SftpDiffApprovalRequest request) override;
  rt::awaitable<void> emit_policy_alert(protocol::PolicyAlertEvent event) override;
  rt::awaitable<void> emit_audit_logged(protocol::McpAuditLog log) override;

  void answer(Answer a);
  std::vector<protocol::CommandApprovalRequest> questions() const;
  std::vector<protocol::McpAuditLog> audit_events() const;

  rt::Notify release;

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<protocol::CommandApprovalRequest> questions_;
  std::vector<protocol::McpAuditLog> audit_;
};

// Masks every "s3cret" as "[REDACTED:TEST]".
class FakeRedactor : public Redactor {
 public:
  Redaction redact(std::string_view text) const override;
};

protocol::UpsertHostInput host_input(std::string id, std::string name, bool mcp_enabled = true,
                                     protocol::HostProtocol protocol = protocol::HostProtocol::Ssh);

// A gateway over a real store file, fake sessions, a scripted broker and the fake redactor.
class GatewayTest : public ::testing::Test {
 protected:
  static rt::Runtime::Options options() {
    rt::Runtime::Options o;
    o.worker_threads = 4;
    return o;
  }

  GatewayTest();

  template <class T>
  T run(rt::awaitable<T> main) {
    return rt.block_on(std::move(main));
  }
  // The display text of an operation that must fail, "" when it succeeds. The error is caught on
  // the runtime's thread: an exception object handed across threads is reference-counted inside
  // the C++ library, where the thread sanitizer cannot follow it.
  template <class T>
  std::string failure_of(rt::awaitable<T> op) {
    auto attempt = [](rt::awaitable<T> op) -> rt::awaitable<std::string> {
      std::string text;
      try {
        (void)co_await std::move(op);
      } catch (const McpError& e) {
        text = e.what();
      }
      co_return text;
    };
    return run(attempt(std::move(op)));
  }
  // One JSON-RPC request through handle_jsonrpc; the response as JSON (null for none).
  nlohmann::json call(const nlohmann::json& request, std::string transport = "stdio",
                      std::string client = "claude");
  // The error of a request that must fail: {"code", "message", "data"}.
  nlohmann::json error_of(const nlohmann::json& request);
  std::vector<protocol::McpAuditLog> audit_rows();

  rt::Runtime rt{options()};
  TempDir dir;
  storage::Storage store;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<McpGateway> gateway;
};

nlohmann::json request(const nlohmann::json& id, const std::string& method,
                       const std::optional<nlohmann::json>& params = std::nullopt);

}  // namespace quarrin::mcp::test
