#pragma once
// How the password and key methods name a login and refuse it.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh::detail {

// "user@host", as the failures name a login.
inline std::string login(const protocol::Host& host) { return fmt::format("{}@{}", host.username, host.hostname); }

[[noreturn]] inline void fail_login(std::string text) { throw SshException(SshError::auth_failed(std::move(text))); }

}  // namespace quarrin::ssh::detail
