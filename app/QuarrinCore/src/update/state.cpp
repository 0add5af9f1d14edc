/*
 * Builds the offer and error states and answers questions about a state from its kind; an error
 * may keep its release, so the download can be tried again.
 */
#include "quarrin/app/update/state.hpp"

namespace quarrin::app::update {

UpdateState UpdateState::available(UpdateAvailableInfo info) {
  UpdateState s{Kind::Available};
  s.info = std::move(info);
  return s;
}

UpdateState UpdateState::failed(UpdateError error, std::optional<UpdateAvailableInfo> release,
                                std::optional<std::string> download_page) {
  UpdateState s{Kind::Error};
  s.error = std::move(error);
  s.info = std::move(release);
  s.download_page_url = std::move(download_page);
  return s;
}

bool UpdateState::has_actionable_update() const noexcept { return carries_actionable_update(kind); }

bool UpdateState::is_busy() const noexcept { return app::is_busy(kind); }

// Null when the kind is not actionable, even if info is filled. The pointer refers into this
// object and must not outlive it.
const UpdateAvailableInfo* UpdateState::available_info() const noexcept {
  return has_actionable_update() && info ? &*info : nullptr;
}

}  // namespace quarrin::app::update
