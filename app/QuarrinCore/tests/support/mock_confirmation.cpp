#include "quarrin/app/mock_confirmation.hpp"

#include <utility>

namespace quarrin::app {

MockTouchIDAuthenticator::MockTouchIDAuthenticator(bool biometrics_available, bool verified,
                                                   std::optional<std::string> error_message)
    : biometrics_available_(biometrics_available), result_{verified, std::move(error_message)} {}

void MockTouchIDAuthenticator::set_result(bool verified, std::optional<std::string> error_message) {
  std::lock_guard lock(mutex_);
  result_ = {verified, std::move(error_message)};
}

std::vector<std::string> MockTouchIDAuthenticator::recorded_reasons() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

bool MockTouchIDAuthenticator::can_use_biometrics() {
  std::lock_guard lock(mutex_);
  return biometrics_available_;
}

void MockTouchIDAuthenticator::authenticate(std::string reason, Completion done) {
  AuthenticationResult result;
  {
    std::lock_guard lock(mutex_);
    reasons_.push_back(std::move(reason));
    result = result_;
  }
  done(std::move(result));
}

}  // namespace quarrin::app
