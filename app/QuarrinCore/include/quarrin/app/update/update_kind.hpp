#pragma once
// Where self-update stands, by kind alone. The full state the update views read and the summary the
// tray and the menus see share it, so the two can never disagree on a kind or on what it means.
#include <cstdint>

namespace quarrin::app {

enum class UpdateKind : std::uint8_t {
  Idle,
  Checking,
  UpToDate,
  Available,
  ComingSoon,
  IncompatibleSystem,
  Downloading,
  Verifying,
  ReadyToInstall,
  Installing,
  Error,
};

// Checking, downloading, verifying or installing.
constexpr bool is_busy(UpdateKind k) noexcept {
  return k == UpdateKind::Checking || k == UpdateKind::Downloading || k == UpdateKind::Verifying ||
         k == UpdateKind::Installing;
}

// The kinds that carry a release the user can act on: available through installing.
constexpr bool carries_actionable_update(UpdateKind k) noexcept {
  return k == UpdateKind::Available || k == UpdateKind::Downloading || k == UpdateKind::Verifying ||
         k == UpdateKind::ReadyToInstall || k == UpdateKind::Installing;
}

}  // namespace quarrin::app
