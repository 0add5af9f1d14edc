#pragma once
// A confirmation that answers from a script, for tests of its users.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/keyring/confirmation.hpp"

namespace quarrin::app {

class ScriptedAuthenticator final : public ConfirmationAuthenticator {
 public:
  ScriptedAuthenticator(bool passwordless_available, bool verified, std::optional<std::string> error_message);

  void set_result(bool verified, std::optional<std::string> error_message);
  std::vector<std::string> recorded_reasons() const;

  bool can_confirm_without_password() override;
  // Records the reason and answers with the scripted result at once, on the calling thread,
  // whatever the availability flag says.
  void authenticate(std::string reason, Completion done) override;

 private:
  mutable std::mutex mutex_;
  bool passwordless_available_;
  AuthenticationResult result_;
  std::vector<std::string> reasons_;
};

}  // namespace quarrin::app
