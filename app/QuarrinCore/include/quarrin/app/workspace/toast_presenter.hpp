#pragma once
// The application's one transient message. Any part of the application shows a toast here; the
// main window's overlay draws the message while it is set, with the look of its kind: a done
// action, a notice that claims nothing (a launch that is still connecting), or a failure.
//
// There is no queue: a newer message replaces the shown one at once and stays for its own whole
// duration, never less than half a second; the older message's dismissal never clears the newer.
// Main thread only; the dismissal runs on the queue given (the main thread's).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"
#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

enum class ToastKind : std::uint8_t { Success, Notice, Failure };

class ToastPresenter {
 public:
  static constexpr std::chrono::milliseconds kMinimumDuration{500};
  static constexpr std::chrono::milliseconds kDefaultDuration = std::chrono::seconds(3);

  explicit ToastPresenter(std::shared_ptr<DeliveryQueue> main_queue);
  ~ToastPresenter();
  ToastPresenter(const ToastPresenter&) = delete;
  ToastPresenter& operator=(const ToastPresenter&) = delete;

  // Announced on every show (also of an equal text) and when the message goes.
  Published<std::optional<std::string>> toast_message;

  // The kind of the message shown (set before the message is announced).
  ToastKind toast_kind() const noexcept { return kind_; }

  // A duration below half a second counts as half a second. The message is shown as plain text
  // (support/plain_text.hpp: plain_message), whatever it quotes.
  void show(std::string message, std::chrono::milliseconds duration = kDefaultDuration,
            ToastKind kind = ToastKind::Success);
  // A failure: the same, drawn as one.
  void show_failure(std::string message, std::chrono::milliseconds duration = kDefaultDuration) {
    show(std::move(message), duration, ToastKind::Failure);
  }
  // The message goes now (a window that closes).
  void dismiss();

 private:
  std::shared_ptr<DeliveryQueue> queue_;
  std::shared_ptr<DeliveryQueue::Job> dismissal_;
  ToastKind kind_ = ToastKind::Success;
};

}  // namespace quarrin::app
