/*
 * Puts the policy engine behind the daemon's CommandPolicy interface. The factory moves the config
 * into an adapter that owns one engine, and evaluations are passed straight to it. Callers share
 * the adapter through a pointer to const, which limits them to the const evaluations.
 */
#include "quarrin/daemon/policy.hpp"

namespace quarrin::daemon {
namespace {

class EngineAdapter final : public CommandPolicy {
 public:
  explicit EngineAdapter(policy::PolicyConfig config) : engine_(std::move(config)) {}
  protocol::PolicyEvaluationResult evaluate_command(std::string_view command,
                                                    const policy::PolicyContext& context) const override {
    return engine_.evaluate_command(command, context);
  }
  protocol::PolicyEvaluationResult evaluate_external_launch_command(std::string_view command) const override {
    return engine_.evaluate_external_launch_command(command);
  }

 private:
  policy::PolicyEngine engine_;
};

}  // namespace

std::shared_ptr<const CommandPolicy> make_command_policy(policy::PolicyConfig config) {
  return std::make_shared<EngineAdapter>(std::move(config));
}

}  // namespace quarrin::daemon
