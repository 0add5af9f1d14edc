#pragma once
#include <functional>
#include <optional>
#include <string_view>

namespace quarrin::ssh {

// Receives a connect's progress: a stage label ("dialing", "authenticating", ...) and an
// optional detail, which never carries a secret.
using StageSink = std::function<void(std::string_view stage, std::optional<std::string_view> detail)>;

}  // namespace quarrin::ssh
