#pragma once
// The daemon's named loggers, one per target, shared by the sources that log under it.
#include <memory>

#include "quarrin/base/log.hpp"

namespace quarrin::daemon::detail {

inline const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto l = log::get("quarrin_daemon::server");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& lifecycle_log() {
  static const auto l = log::get("quarrin_daemon::lifecycle");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& gui_hub_log() {
  static const auto l = log::get("quarrin_daemon::gui_hub");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& sessions_log() {
  static const auto l = log::get("quarrin_daemon::sessions");
  return l;
}

inline const std::shared_ptr<spdlog::logger>& rpc_router_log() {
  static const auto l = log::get("quarrin_daemon::rpc_router");
  return l;
}

}  // namespace quarrin::daemon::detail
