/*
 * Answers whether an update state is busy and releases its info only for actionable kinds.
 */
#include "quarrin/app/update/controller_base.hpp"

namespace quarrin::app {

bool UpdateState::is_busy() const noexcept { return app::is_busy(kind); }

std::optional<UpdateAvailableInfo> UpdateState::available_info() const {
  return carries_actionable_update(kind) ? info : std::nullopt;
}

}  // namespace quarrin::app
