#include "quarrin/app/shell/update_controller.hpp"

namespace quarrin::app {

bool UpdateState::is_busy() const noexcept {
  return kind == Kind::Checking || kind == Kind::Downloading || kind == Kind::Verifying || kind == Kind::Installing;
}

std::optional<UpdateAvailableInfo> UpdateState::available_info() const {
  switch (kind) {
    case Kind::Available:
    case Kind::Downloading:
    case Kind::Verifying:
    case Kind::ReadyToInstall:
    case Kind::Installing: return info;
    default: return std::nullopt;
  }
}

}  // namespace quarrin::app
