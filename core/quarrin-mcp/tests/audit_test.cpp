// Audit rows through the blocking pool and the operator's approval with its refusal rows, on a
// real store (one with a broken connection for the failure case) and a scripted broker.
#include <spdlog/sinks/ostream_sink.h>

#include <unistd.h>

#include <sstream>

#include "internal.hpp"  // the store's test access, to break its connection
#include "quarrin/base/log.hpp"
#include "quarrin/runtime/task.hpp"
#include "support.hpp"

namespace quarrin::mcp {
namespace {

using namespace test;
using protocol::ApprovalScope;
using protocol::PolicyDecision;

protocol::NewAuditLogEntry row(std::string tool) {
  protocol::NewAuditLogEntry e;
  e.timestamp_ms = 1700000000000;
  e.client_name = "claude";
  e.transport = "stdio";
  e.tool_name = std::move(tool);
  e.raw_input = "uptime";
  return e;
}

class Audit : public GatewayTest {
 protected:
  protocol::Host host() {
    if (auto existing = store.get_host("db")) return *existing;
    auto in = host_input("db", "db");
    in.env = protocol::HostEnv::Prod;
    return store.create_host(in);
  }
  ApprovalAuditContext context() {
    return {rt::Clock::now(), "http", "claude", "exec_command", "rm -rf /tmp/x", 7, host()};
  }
  protocol::CommandApprovalRequest question(std::uint64_t timeout_sec = 60, bool touch = false) {
    protocol::CommandApprovalRequest q;
    q.request_id = "r1";
    q.session_id = 7;
    q.host_id = "db";
    q.timeout_sec = timeout_sec;
    q.requires_confirmation = touch;
    return q;
  }
  // The error text of an approval that must fail.
  std::string refused(protocol::CommandApprovalRequest q, ApprovalAuditContext c) {
    std::string text = failure_of(gateway->request_command_approval_with_timeout(std::move(q), std::move(c)));
    EXPECT_NE(text, "") << "approved";
    return text;
  }
};

TEST_F(Audit, RowsAreStoredThenAnnouncedWithTheirIds) {
  auto both = [this]() -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = rt::spawn(ex, gateway->record_audit(row("a")));
    auto b = rt::spawn(ex, gateway->record_audit(row("b")));
    (void)co_await a.join();
    (void)co_await b.join();
  };
  run(both());
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u);
  auto events = broker->audit_events();
  ASSERT_EQ(events.size(), 2u);
  std::sort(events.begin(), events.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_NE(events[0].id, events[1].id);
  for (const auto& event : events) {
    const auto stored = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.id == event.id; });
    ASSERT_NE(stored, rows.end());
    EXPECT_EQ(*stored, event);
    // Each row names the daemon that wrote it: this process, whose approvals go to no keyed
    // application here.
    EXPECT_EQ(stored->daemon_pid, ::getpid());
    EXPECT_EQ(stored->daemon_keyed, false);
  }
  // Once an application that proved the key is attached, the rows say so.
  broker->keyed = true;
  run(gateway->record_audit(row("c")));
  const auto newest = last_row();
  EXPECT_EQ(newest.tool_name, "c");
  EXPECT_EQ(newest.daemon_keyed, true);
  EXPECT_EQ(broker->audit_events().back().daemon_keyed, true);
}

TEST_F(Audit, StoreFailureIsLoggedAndSwallowed) {
  auto strict = host_input("web", "web");
  strict.mcp_policy_override = protocol::McpPolicyOverride::StrictApprove;
  store.create_host(strict);
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = log::get("quarrin_mcp::gateway");
  logger->sinks().push_back(sink);
  EXPECT_THROW(storage::StorageTestAccess::on_writer(store, [](auto&) -> int { throw std::logic_error("fault"); }),
               std::logic_error);

  run(gateway->record_audit(row("exec_command")));
  logger->sinks().pop_back();
  EXPECT_NE(captured.str().find("failed to append MCP audit log to SQLite error=storage error: storage connection "
                                "left unusable by an operation that failed midway"),
            std::string::npos)
      << captured.str();
  EXPECT_TRUE(broker->audit_events().empty());

  // A strict host's screen still reads, though its row cannot be kept.
  sessions->add(4, "web", "ok\n");
  protocol::CommandApprovalResponse yes;
  yes.approved = true;
  broker->answer(yes);
  const auto read = call(request(1, "resources/read", nlohmann::json{{"uri", "quarrin://sessions/4/screen"}}));
  EXPECT_EQ(read["result"]["contents"][0]["text"], "ok\n") << read.dump();
}

TEST_F(Audit, ApprovalWithoutScopeGrantsNothing) {
  protocol::CommandApprovalResponse yes;
  yes.approved = true;
  broker->answer(yes);
  EXPECT_EQ(run(gateway->request_command_approval_with_timeout(question(), context())), std::nullopt);
  yes.scope = ApprovalScope::SessionWrite;
  broker->answer(yes);
  EXPECT_EQ(run(gateway->request_command_approval_with_timeout(question(), context())), ApprovalScope::SessionWrite);
  EXPECT_TRUE(audit_rows().empty());
}

TEST_F(Audit, EveryRefusalLeavesItsRow) {
  protocol::CommandApprovalResponse no;
  no.approved = false;
  broker->answer(no);
  no.reason = "not on prod";
  broker->answer(no);
  protocol::CommandApprovalResponse unconfirmed;
  unconfirmed.approved = true;
  unconfirmed.confirmation_verified = false;
  broker->answer(unconfirmed);
  broker->answer(
      protocol::ApprovalError::denied("no operator GUI attached; L2 command approval auto-denied (fail-closed)"));
  broker->answer(protocol::ApprovalError::timed_out(62));
  broker->answer(protocol::ApprovalError::serialization("bad request"));

  EXPECT_EQ(refused(question(), context()), "approval denied: operation denied by operator");
  EXPECT_EQ(refused(question(), context()), "approval denied: not on prod");
  EXPECT_EQ(refused(question(60, true), context()), "approval denied: operation denied by operator");
  EXPECT_EQ(refused(question(), context()),
            "approval denied: no operator GUI attached; L2 command approval auto-denied (fail-closed)");
  EXPECT_EQ(refused(question(), context()), "approval timed out after 62s");
  EXPECT_EQ(refused(question(), context()), "JSON serialization error: bad request");
  // Nobody answers within the limit.
  EXPECT_EQ(refused(question(1), context()), "approval timed out after 1s");
  broker->release.notify_waiters();

  auto rows = audit_rows();
  std::reverse(rows.begin(), rows.end());  // oldest first
  ASSERT_EQ(rows.size(), 7u);
  const std::pair<PolicyDecision, std::string> expected[] = {
      {PolicyDecision::UserDenied, "operation denied by operator"},
      {PolicyDecision::UserDenied, "not on prod"},
      {PolicyDecision::UserDenied, "operation denied by operator"},
      {PolicyDecision::UserDenied,
       "approval denied: no operator GUI attached; L2 command approval auto-denied (fail-closed)"},
      {PolicyDecision::Timeout, "approval timed out after 62s"},
      {PolicyDecision::UserDenied, "JSON serialization error: bad request"},
      {PolicyDecision::Timeout, "approval timed out after 1s"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].decision, expected[i].first) << i;
    EXPECT_EQ(rows[i].output_preview, expected[i].second) << i;
    EXPECT_EQ(rows[i].risk_level, protocol::RiskLevel::L2);
    EXPECT_EQ(rows[i].tool_name, "exec_command");
    EXPECT_EQ(rows[i].raw_input, "rm -rf /tmp/x");
    EXPECT_EQ(rows[i].transport, "http");
    EXPECT_EQ(rows[i].host_env, "prod");
    EXPECT_EQ(rows[i].session_id, "7");
    EXPECT_EQ(rows[i].redacted_count, 0);
    EXPECT_EQ(rows[i].exit_code, std::nullopt);
    EXPECT_TRUE(rows[i].duration_ms.has_value());
  }
  EXPECT_GE(*rows[6].duration_ms, 1000);
}

TEST_F(Audit, StrictHostDeniedKeepsNoGrant) {
  auto strict = host_input("web", "web");
  strict.mcp_policy_override = protocol::McpPolicyOverride::StrictApprove;
  store.create_host(strict);
  sessions->add(5, "web", "x");
  broker->answer(protocol::ApprovalError::denied("operator GUI disconnected before approval decision (fail-closed)"));
  const auto error = error_of(request(1, "resources/read", nlohmann::json{{"uri", "quarrin://sessions/5/screen"}}));
  EXPECT_EQ(error, nlohmann::json::parse(R"j({"code":-32011,"data":{"error_code":"approval_denied"},
      "message":"approval denied: operator GUI disconnected before approval decision (fail-closed)"})j"));
  EXPECT_TRUE(sessions->reads.empty());
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].tool_name, "resources/read");
  EXPECT_EQ(rows[0].decision, PolicyDecision::UserDenied);
  EXPECT_FALSE(gateway->has_session_grant(client_id, 5, ApprovalScope::SessionReadonly));
}

}  // namespace
}  // namespace quarrin::mcp
