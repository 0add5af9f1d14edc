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
#include <set>
#include <span>
#include <tuple>
#include <string>
#include <variant>
#include <vector>

#include "quarrin/mcp/gateway.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/testing/files.hpp"

namespace quarrin::mcp::test {

using namespace std::chrono_literals;

using testing::eventually;
using testing::kPatience;
using testing::TempDir;

// A ping request, which any session answers.
inline const std::string kPing = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";

// Sessions held in maps, with the work a tool asks of them recorded. An operation named in
// `failures` ("open", "close", "signal", "exec", "ask": a guarded run that only asks the shell,
// "input", "list", "read", "prepare", "write")
// throws that error instead. Remote files live in `files`, keyed by path.
class FakeSessions : public SessionRegistry {
 public:
  std::optional<protocol::SessionInfo> get_session_info(std::uint32_t session_id) const override;
  std::optional<protocol::SessionInfo> get_session_by_uuid(std::string_view uuid) const override;
  std::vector<protocol::SessionInfo> list_sessions() const override;
  bool is_host_connected(std::string_view host_id) const override;
  std::string read_terminal(std::uint32_t session_id, std::size_t lines) const override;
  void set_mcp_activity(std::uint32_t session_id, bool active, std::optional<std::string> client_name,
                        std::optional<std::string> tool_name, std::optional<std::string> command) override;
  bool is_windows_non_posix_shell(std::uint32_t session_id) const override;
  // `shells` when it names the session (learned ones), else as the base class says.
  SessionShell session_shell(std::uint32_t session_id) const override;
  // Learns what `learned` holds for the session (counted in `learns`).
  rt::awaitable<void> learn_session_shell(std::uint32_t session_id) override;
  // With `guards` set, commands run guarded: the exec channels' shell is `exec_shells`' entry, and
  // the shell the terminal holds is the front of `terminal_says` (the last one stays); a command
  // runs only when that shell's text is the one it was rated for, and `guarded` counts each ask.
  bool guards_commands() const override { return guards; }
  std::optional<ssh::ShellIdentity> exec_shell_identity(std::uint32_t session_id) const override;
  std::optional<ssh::ShellIdentity> terminal_shell_identity(std::uint32_t session_id) const override;
  std::optional<ssh::ShellIdentity> first_terminal_shell_identity(std::uint32_t session_id) const override;
  rt::awaitable<ssh::GuardedRun> exec_guarded(std::uint32_t session_id, std::string command, protocol::ExecMode mode,
                                              std::string expected, std::uint64_t timeout_sec, std::size_t max_bytes,
                                              std::optional<std::string> mirror) override;
  // The front of `holders`' entry for the session (the last one stays), counted in `holder_reads`;
  // none without an entry, as a host that does not show it.
  rt::awaitable<std::optional<ssh::TerminalHolder>> terminal_holder(std::uint32_t session_id) override;
  std::vector<SecretString> login_secrets(std::uint32_t session_id) const override;
  rt::awaitable<protocol::SessionInfo> open_session(std::vector<protocol::Host> chain, protocol::SessionOwner owner,
                                                    std::uint16_t cols, std::uint16_t rows,
                                                    std::string client_name) override;
  rt::awaitable<void> close_session(std::uint32_t session_id, bool by_mcp) override;
  rt::awaitable<void> send_signal(std::uint32_t session_id, protocol::SshSignal signal) override;
  rt::awaitable<protocol::ExecCommandResult> exec_command(std::uint32_t session_id, std::string command,
                                                          protocol::ExecMode mode, std::uint64_t timeout_sec,
                                                          std::size_t max_bytes,
                                                          std::optional<std::string> mirror) override;
  rt::awaitable<void> send_pty_input(std::uint32_t session_id, std::string bytes) override;
  // `listing` a page at a time: the cursor is "at:<index>" of the next entry.
  rt::awaitable<ListingPage> sftp_list_page(std::uint32_t session_id, std::string path,
                                            std::optional<std::string> cursor, std::size_t limit,
                                            std::size_t max_bytes) override;
  rt::awaitable<RemoteFileSlice> sftp_read_file(std::uint32_t session_id, std::string path, std::uint64_t offset,
                                                std::uint64_t limit) override;
  // From `files`: the home is "/home/agent"; `checked` records each read.
  rt::awaitable<CheckedFile> read_checked_file(std::uint32_t session_id, std::string path,
                                               std::uint64_t max_bytes) override;
  rt::awaitable<std::optional<std::string>> file_stamp(std::uint32_t session_id, std::string path) override;
  rt::awaitable<std::string> real_path(std::uint32_t session_id, std::string path) override;
  rt::awaitable<PreparedWrite> sftp_prepare_diff(std::uint32_t session_id, std::string path,
                                                 std::string content) override;
  rt::awaitable<protocol::SftpWriteResult> sftp_write_atomic(std::uint32_t session_id, std::string path,
                                                             std::string content, bool backup,
                                                             const PreparedWrite& approved) override;

  // A connected session of a host; `screen` is what read_terminal gives.
  protocol::SessionInfo& add(std::uint32_t id, std::string host_id, std::string screen = {});
  // The fingerprint the fake gives a file's bytes.
  static std::string fingerprint(const std::string& bytes) { return "fp:" + bytes; }

  struct Exec {
    std::uint32_t session_id;
    std::string command;
    protocol::ExecMode mode;
    std::uint64_t timeout_sec;
    std::size_t max_bytes;
    std::optional<std::string> mirror;
    bool marked;  // the session was marked as driven by an agent while it ran
  };
  struct Activity {
    std::uint32_t session_id;
    bool active;
    std::optional<std::string> tool, command;
  };

  mutable std::mutex mu;
  std::map<std::uint32_t, protocol::SessionInfo> sessions;
  std::map<std::uint32_t, std::string> screens;
  std::set<std::uint32_t> non_posix;
  std::map<std::uint32_t, SessionShell> shells, learned;
  std::size_t learns = 0;
  bool guards = false;
  std::map<std::uint32_t, ssh::ShellIdentity> exec_shells, terminals, first_terminals;
  std::map<std::uint32_t, ssh::ShellIdentity> exec_runs;  // what really runs, when not exec_shells
  std::deque<ssh::ShellIdentity> terminal_says;
  std::size_t guarded = 0;
  std::map<std::uint32_t, std::deque<ssh::TerminalHolder>> holders;
  std::size_t holder_reads = 0;
  std::map<std::uint32_t, std::vector<std::string>> logins;  // the secrets each session logged in with
  std::map<std::string, ssh::SshError> failures;
  mutable std::vector<std::pair<std::uint32_t, std::size_t>> reads;  // session, lines
  std::vector<std::vector<protocol::Host>> opened;                   // chains
  std::vector<std::pair<std::uint32_t, protocol::SshSignal>> signals;
  std::vector<Exec> execs;
  std::function<protocol::ExecCommandResult(const Exec&)> on_exec;  // default: the command echoed
  // Set: a command runs until a signal or a close comes (or `signalled` is notified, as the operator's
  // Ctrl+C does), and ends as the session layer ends an interrupted one.
  std::atomic<bool> hold_execs = false;
  rt::Notify signalled;
  std::vector<std::pair<std::uint32_t, std::string>> inputs;
  std::vector<Activity> activity;
  std::vector<protocol::SftpEntry> listing;
  struct ListCall {
    std::string path;
    std::optional<std::string> cursor;
    std::size_t limit, max_bytes;
  };
  std::vector<ListCall> list_calls;
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> file_reads;  // path, offset, limit
  std::map<std::string, std::string> files;
  std::vector<std::string> checked;
  std::vector<std::optional<std::string>> write_expectations;

 private:
  void maybe_fail(const char* op) const;
  std::uint32_t next_id_ = 100;
};

// The operator: answers come from a script, in order; with none left, a question waits until
// `release` is notified (the operator who never answers).
class FakeBroker : public protocol::ApprovalBroker {
 public:
  using Answer = std::variant<protocol::CommandApprovalResponse, protocol::ApprovalError>;
  using DiffAnswer = std::variant<protocol::SftpDiffApprovalResponse, protocol::ApprovalError>;

  rt::awaitable<protocol::CommandApprovalResponse> request_command_approval(
      protocol::CommandApprovalRequest request) override;
  rt::awaitable<protocol::SftpDiffApprovalResponse> request_sftp_diff_approval(
      protocol::SftpDiffApprovalRequest request) override;
  rt::awaitable<void> emit_policy_alert(protocol::PolicyAlertEvent event) override;
  rt::awaitable<void> emit_audit_logged(protocol::McpAuditLog log) override;

  void answer(Answer a);
  void answer_diff(DiffAnswer a);
  std::vector<protocol::CommandApprovalRequest> questions() const;
  std::vector<protocol::SftpDiffApprovalRequest> diff_questions() const;
  std::vector<protocol::PolicyAlertEvent> alerts() const;
  std::vector<protocol::McpAuditLog> audit_events() const;
  bool answers_with_key() const override { return keyed.load(); }

  rt::Notify release;
  // Whether its approvals go to an application that proved the daemon's key.
  std::atomic<bool> keyed{false};

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::deque<DiffAnswer> diff_script_;
  std::vector<protocol::CommandApprovalRequest> questions_;
  std::vector<protocol::SftpDiffApprovalRequest> diff_questions_;
  std::vector<protocol::PolicyAlertEvent> alerts_;
  std::vector<protocol::McpAuditLog> audit_;
};

// Answers of the operator, as the scripts take them.
protocol::CommandApprovalResponse approve(std::optional<protocol::ApprovalScope> scope = std::nullopt,
                                          bool confirmation_verified = false);
protocol::CommandApprovalResponse deny(std::optional<std::string> reason = std::nullopt);

// Masks every "s3cret" as "[REDACTED:TEST]".
class FakeRedactor : public Redactor {
 public:
  Redaction redact(std::string_view text) const override;
  // The known secrets become "[REDACTED:LOGIN]".
  Redaction redact_knowing(std::string_view text, std::span<const SecretString> known) const override;
  // Bytes with a NUL are not text it reads whole.
  Redaction inspect_file(std::string_view bytes, std::span<const SecretString> known) const override;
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
  // A gateway over the same store, sessions and broker with another approval time limit.
  std::shared_ptr<McpGateway> gateway_with_timeout(std::uint64_t approval_timeout_secs);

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
  nlohmann::json call(const nlohmann::json& request, std::string transport = "stdio", std::string client = "claude");
  // The error of a request that must fail: {"code", "message", "data"}.
  nlohmann::json error_of(const nlohmann::json& request);
  std::vector<protocol::McpAuditLog> audit_rows();
  // The newest audit row (an empty one, and a failure, when there is none).
  protocol::McpAuditLog last_row();
  // An SSH host open to MCP, named after its id.
  void save_host(const std::string& id, protocol::HostEnv env = protocol::HostEnv::Dev,
                 std::optional<protocol::McpPolicyOverride> policy_override = std::nullopt);
  // One tools/call through the gateway: the structured result (its text checked against it), or
  // {"error": message, "code": code} for a call that failed. Made by `client` (its MCP session id),
  // the test's own client when none is named.
  nlohmann::json tool(const std::string& name, const nlohmann::json& arguments, McpGateway* through = nullptr,
                      const std::string* client = nullptr);
  // The same by another client, registered with the gateway under `name`.
  nlohmann::json tool_as(const std::string& client, const std::string& name, const nlohmann::json& arguments) {
    return tool(name, arguments, nullptr, &client);
  }
  std::string new_client(const std::string& name = "claude") {
    return gateway->register_mcp_session_with_kind(name, McpClientKind::Http);
  }

  rt::Runtime rt{options()};
  TempDir dir;
  storage::Storage store;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  std::shared_ptr<McpGateway> gateway;
  // The MCP session the test's calls are made in (not in the registry: its questions carry no
  // client number).
  std::string client_id = "test-client";
};

nlohmann::json request(const nlohmann::json& id, const std::string& method,
                       const std::optional<nlohmann::json>& params = std::nullopt);

}  // namespace quarrin::mcp::test
