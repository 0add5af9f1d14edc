#pragma once
// What the views read of the self-update controller: its state with the update it carries, and a
// check. The tray popover and the menus see the controller only through this seam, a summary the
// update room's controller keeps in step with its full state.
#include <cstdint>
#include <optional>
#include <string>

#include "quarrin/app/support/published.hpp"
#include "quarrin/app/update/update_kind.hpp"

namespace quarrin::app {

struct UpdateAvailableInfo {
  std::string latest_version{};  // its text form: "1.4.0", "2.0.0-beta.1"

  friend bool operator==(const UpdateAvailableInfo&, const UpdateAvailableInfo&) = default;
};

struct UpdateState {
  using Kind = UpdateKind;
  Kind kind = Kind::Idle;
  // Available, Downloading, Verifying, ReadyToInstall and Installing carry the update.
  std::optional<UpdateAvailableInfo> info{};
  std::int64_t bytes_received = 0;            // Downloading
  std::optional<std::int64_t> total_bytes{};  // Downloading, when known

  // Checking, downloading, verifying or installing.
  bool is_busy() const noexcept;
  // The update carried by the state, if its kind carries one.
  std::optional<UpdateAvailableInfo> available_info() const;
  bool has_available_update() const noexcept { return available_info().has_value(); }

  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

class UpdateController {
 public:
  virtual ~UpdateController() = default;
  Published<UpdateState> state;
  // Starts a check (a newer one supersedes an older); its outcome shows in `state`. Never fails.
  virtual void check_for_updates(bool user_initiated) = 0;
};

}  // namespace quarrin::app
