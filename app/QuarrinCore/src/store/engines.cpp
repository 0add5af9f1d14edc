#include "quarrin/app/store/engines.hpp"

#include "quarrin/app/records/launch_specs.hpp"

namespace quarrin::app {

void RdpMetricsStore::clear() {
  if (!metrics->empty()) metrics.set({});
  if (!degraded_sessions->empty()) degraded_sessions.set({});
}

NoRdpSessionManager::NoRdpSessionManager(std::shared_ptr<RdpMetricsStore> metrics)
    : metrics_(metrics ? std::move(metrics) : std::make_shared<RdpMetricsStore>()) {}

boost::asio::awaitable<void> NoRdpSessionManager::close_all_sessions() {
  metrics_->clear();
  co_return;
}

boost::asio::awaitable<void> NoRdpSessionManager::close_session(std::uint32_t, std::optional<std::string>, bool) {
  co_return;
}

std::optional<std::string> DeviceIdClassifier::normalize_device_id(std::string_view text) const {
  return normalize_brisle_device_id(text);
}

std::string DeviceIdClassifier::format_device_id(std::string_view text) const { return format_brisle_device_id(text); }

}  // namespace quarrin::app
