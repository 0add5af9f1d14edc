/*
 * Chooses the pauses between repeated control datagrams by loss percentage, and the TLS server
 * name, where a blank setting falls back to kLinkServerName.
 */
#include "quarrin/lanthe/config.hpp"

#include "quarrin/base/text.hpp"

namespace quarrin::lanthe {

const std::vector<std::chrono::microseconds>& ControlRepeatSchedule::for_loss(float loss_pct) const noexcept {
  static const std::vector<std::chrono::microseconds> kNone;
  // Highest threshold first: 12 % takes at_10, while 2.9 % gets no repeats.
  if (loss_pct >= 20) return at_20;
  if (loss_pct >= 10) return at_10;
  if (loss_pct >= 3) return at_3;
  return kNone;
}

std::string LantheConfig::effective_sni() const {
  const std::string_view name = text::trim(server_name);
  return std::string(name.empty() ? kLinkServerName : name);
}

}  // namespace quarrin::lanthe
