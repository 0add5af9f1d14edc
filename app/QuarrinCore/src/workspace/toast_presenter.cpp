#include "quarrin/app/workspace/toast_presenter.hpp"

#include <algorithm>

#include "quarrin/app/support/plain_text.hpp"

namespace quarrin::app {

ToastPresenter::ToastPresenter(std::shared_ptr<DeliveryQueue> main_queue) : queue_(std::move(main_queue)) {}

ToastPresenter::~ToastPresenter() {
  if (dismissal_) dismissal_->cancel();
}

void ToastPresenter::show(std::string message, std::chrono::milliseconds duration, ToastKind kind) {
  if (dismissal_) dismissal_->cancel();
  kind_ = kind;
  // A toast quotes what others wrote (a server's status message, a file's or a peer's name): it
  // is shown as plain text, one paragraph, so that nothing quoted turns the toast's own words.
  toast_message.set(plain_message(message));
  const std::chrono::milliseconds delay = std::max(duration, kMinimumDuration);
  // A newer show() cancels this job; the presenter cancels it when it goes, so `this` is alive.
  dismissal_ = queue_->schedule(delay, [this] {
    dismissal_.reset();
    toast_message.set(std::nullopt);
  });
}

void ToastPresenter::dismiss() {
  if (dismissal_) dismissal_->cancel();
  dismissal_.reset();
  if (toast_message->has_value()) toast_message.set(std::nullopt);
}

}  // namespace quarrin::app
