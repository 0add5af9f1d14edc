#pragma once
// Giving up a step of the engine with its SshError, as an SshException.
#include <utility>

#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh::detail {

[[noreturn]] inline void fail(SshError e) { throw SshException(std::move(e)); }

}  // namespace quarrin::ssh::detail
