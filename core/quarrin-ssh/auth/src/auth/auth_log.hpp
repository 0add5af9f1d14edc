#pragma once
// The logger of the login methods.
#include <memory>

#include "quarrin/base/log.hpp"

namespace quarrin::ssh::detail {

inline const std::shared_ptr<spdlog::logger>& auth_log() {
  static const auto l = log::get("quarrin_ssh::auth");
  return l;
}

}  // namespace quarrin::ssh::detail
