#include "quarrin/app/store/engines.hpp"

#include <cctype>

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

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool strip_prefix_nocase(std::string_view& s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<std::string> DeviceIdClassifier::normalize_device_id(std::string_view text) const {
  std::string_view s = trim(text);
  if (strip_prefix_nocase(s, "brisle:") || strip_prefix_nocase(s, "br:")) s = trim(s);
  if (strip_prefix_nocase(s, "device:")) s = trim(s);
  if (s.empty() || s.front() == '-' || s.back() == '-') return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digits.push_back(c);
    else if (c != ' ' && c != '-')
      return std::nullopt;
  }
  if (digits.size() != 9 || digits.front() == '0') return std::nullopt;
  return digits;
}

std::string DeviceIdClassifier::format_device_id(std::string_view text) const {
  auto digits = normalize_device_id(text);
  if (!digits) return std::string(trim(text));
  return digits->substr(0, 3) + " " + digits->substr(3, 3) + " " + digits->substr(6, 3);
}

}  // namespace quarrin::app
