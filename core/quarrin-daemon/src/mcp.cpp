#include "quarrin/daemon/mcp.hpp"

#include "quarrin/daemon/rpc/errors.hpp"
#include "quarrin/mcp/error.hpp"
#include "quarrin/mcp/gateway.hpp"
#include "quarrin/mcp/runtime.hpp"
#include "quarrin/mcp/ssh_registry.hpp"
#include "quarrin/policy/engine.hpp"
#include "quarrin/policy/redactor.hpp"

namespace quarrin::daemon {

namespace {

// Runs a runtime operation, answering its refusal with the gateway's own kind and text.
template <class Op>
rt::awaitable<protocol::McpServerStatus> answered(Op op) {
  std::optional<protocol::RpcError> failure;
  try {
    co_return co_await op();
  } catch (const mcp::McpError& e) {
    failure = e.to_rpc_error();
  }
  throw rpc::RpcFailure(std::move(*failure));
}

class RuntimeControl final : public McpRuntimeControl {
 public:
  explicit RuntimeControl(std::shared_ptr<mcp::McpRuntime> runtime) : runtime_(std::move(runtime)) {}

  rt::awaitable<void> stop() override { (void)co_await runtime_->stop(); }
  rt::awaitable<protocol::McpServerStatus> status() override { co_return co_await runtime_->status(); }
  rt::awaitable<protocol::McpServerStatus> configure(McpSettingsChange change) override {
    mcp::McpSettingsChange settings;
    settings.enabled = change.enabled;
    settings.port = change.port;
    settings.bind_addr = std::move(change.bind_addr);
    settings.token = std::move(change.token);
    settings.allowed_origins = std::move(change.allowed_origins);
    auto op = [this, settings = std::move(settings)]() mutable { return runtime_->configure(std::move(settings)); };
    co_return co_await answered(std::move(op));
  }
  rt::awaitable<protocol::McpServerStatus> set_enabled(bool enabled, std::optional<std::uint16_t> port) override {
    auto op = [this, enabled, port] { return runtime_->set_enabled(enabled, port); };
    co_return co_await answered(std::move(op));
  }
  rt::awaitable<SecretString> rotate_token(std::optional<SecretString> token) override {
    co_return co_await runtime_->rotate_token(std::move(token));
  }

 private:
  std::shared_ptr<mcp::McpRuntime> runtime_;
};

// The secret redactor as the gateway masks terminal, command and file text with it.
class SecretRedactorAdapter final : public mcp::Redactor {
 public:
  mcp::Redaction redact(std::string_view text) const override {
    policy::RedactionResult r = redactor_.redact(text);
    return mcp::Redaction{std::move(r.text), r.count, std::move(r.kinds)};
  }
  mcp::Redaction redact_knowing(std::string_view text, std::span<const SecretString> known) const override {
    policy::RedactionResult r = redactor_.redact(text, known);
    return mcp::Redaction{std::move(r.text), r.count, std::move(r.kinds)};
  }
  mcp::Redaction inspect_file(std::string_view bytes, std::span<const SecretString> known) const override {
    policy::FileInspection r = redactor_.inspect_file(bytes, known);
    return mcp::Redaction{std::string(), r.count, std::move(r.kinds), r.whole_text};
  }
  std::unique_ptr<mcp::FileScan> scan_file(std::span<const SecretString> known) const override {
    class Parts final : public mcp::FileScan {
     public:
      Parts(const policy::SecretRedactor& r, std::span<const SecretString> known) : inspector_(r, known) {}
      void feed(std::string_view bytes) override { inspector_.feed(bytes); }
      bool settled() const override { return inspector_.settled(); }
      mcp::Redaction finish() override {
        policy::FileInspection r = inspector_.finish();
        return mcp::Redaction{std::string(), r.count, std::move(r.kinds), r.whole_text};
      }

     private:
      policy::FileInspector inspector_;
    };
    return std::make_unique<Parts>(redactor_, known);
  }

 private:
  policy::SecretRedactor redactor_;
};

class GatewayControl final : public McpGatewayControl {
 public:
  explicit GatewayControl(std::shared_ptr<mcp::McpGateway> gateway) : gateway_(std::move(gateway)) {}
  void clear_session_grants(std::uint32_t session_id) override { gateway_->clear_session_grants(session_id); }
  rt::awaitable<std::optional<protocol::PolicyEvaluationResult>> rate_session_command(
      SessionRatingRequest request) override {
    mcp::McpGateway::RatingOverrides overrides{std::move(request.host_id), request.mcp_enabled, request.env,
                                               request.policy_override, request.require_confirmation_for_prod};
    co_return co_await gateway_->rate_command(std::move(request.command), request.session_id, request.mode,
                                              std::move(overrides));
  }

 private:
  std::shared_ptr<mcp::McpGateway> gateway_;
};

}  // namespace

McpEngines make_mcp_engines(const rt::any_executor& executor, const DaemonConfig& config, storage::Storage store,
                            std::shared_ptr<ssh::SessionManager> sessions,
                            std::shared_ptr<protocol::ApprovalBroker> approvals) {
  // The gateway rates agents' commands with an engine of its own, from its own copy of the
  // configuration: the router's engine answers the application, this one the agents.
  mcp::GatewayServices services{std::move(store), mcp::session_registry(std::move(sessions)), std::move(approvals),
                                std::make_shared<const SecretRedactorAdapter>(),
                                std::make_shared<const policy::PolicyEngine>(config.policy)};
  McpEngines engines;
  engines.gateway =
      mcp::McpGateway::with_config(std::move(services), config.mcp_approval_timeout_secs, config.mcp_gateway_switch);
  engines.runtime = std::make_shared<mcp::McpRuntime>(executor, engines.gateway, config.mcp_bind_addr, config.mcp_port,
                                                      as_secret(config.mcp_token), config.mcp_allowed_origins,
                                                      config.mcp_socket_path());
  return engines;
}

std::shared_ptr<McpRuntimeControl> mcp_runtime_control(std::shared_ptr<mcp::McpRuntime> runtime) {
  return std::make_shared<RuntimeControl>(std::move(runtime));
}

std::shared_ptr<McpGatewayControl> mcp_gateway_control(std::shared_ptr<mcp::McpGateway> gateway) {
  return std::make_shared<GatewayControl>(std::move(gateway));
}

}  // namespace quarrin::daemon
