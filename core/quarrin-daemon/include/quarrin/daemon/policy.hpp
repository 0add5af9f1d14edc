#pragma once
// The command safety policy plugged into the daemon: one engine per user of it, each built from
// its own copy of the configuration.
#include <memory>

#include "quarrin/daemon/engines.hpp"

namespace quarrin::daemon {

std::shared_ptr<const CommandPolicy> make_command_policy(policy::PolicyConfig config);

}  // namespace quarrin::daemon
