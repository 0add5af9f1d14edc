#pragma once
// How the password and key methods name a login and refuse it.
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh::detail {

// "user@host", as the failures name a login.
inline std::string login(const protocol::Host& host) { return fmt::format("{}@{}", host.username, host.hostname); }

[[noreturn]] inline void fail_login(text::PersonText text) {
  throw SshException(SshError::auth_failed(std::move(text)));
}

// The failures a person meets most, in the language the application named.
inline text::PersonText login_timed_out(const std::string& who) {
  return text::both("SSH authentication for " + who + " timed out", who + " 的 SSH 认证超时");
}
inline text::PersonText login_rejected(std::string_view what, std::string_view chinese, const std::string& who) {
  return text::both(std::string(what) + " rejected for " + who, who + " 的" + std::string(chinese) + "被拒绝");
}

}  // namespace quarrin::ssh::detail
