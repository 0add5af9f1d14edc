#include "quarrin/ssh/event_bus.hpp"

#include <algorithm>

namespace quarrin::ssh {
namespace {

rt::broadcast::Sender<SessionEvent> make_channel(std::size_t capacity) {
  // The receiver made with the channel is dropped at once: a new bus has no subscriber.
  return rt::broadcast::channel<SessionEvent>(std::max(capacity, SessionEventBus::kMinCapacity)).first;
}

}  // namespace

std::uint32_t SessionEvent::session_id() const noexcept {
  return std::visit([](const auto& e) { return e.session_id; }, value);
}

SessionEventBus::SessionEventBus(std::size_t all_capacity, std::size_t control_capacity, std::size_t pty_capacity)
    : all_(make_channel(all_capacity)), control_(make_channel(control_capacity)), pty_(make_channel(pty_capacity)) {}

void SessionEventBus::send_control(ControlEvent event) const {
  bool to_control = control_.receiver_count() > 0;
  bool to_all = all_.receiver_count() > 0;
  if (!to_control && !to_all) return;
  SessionEvent e = std::visit([](auto&& v) { return SessionEvent{std::forward<decltype(v)>(v)}; }, std::move(event));
  if (to_control && to_all) {
    control_.send(e);
    all_.send(std::move(e));
  } else if (to_control) {
    control_.send(std::move(e));
  } else {
    all_.send(std::move(e));
  }
}

void SessionEventBus::send_pty(std::uint32_t session_id, protocol::Bytes data) const {
  bool to_pty = pty_.receiver_count() > 0;
  bool to_all = all_.receiver_count() > 0;
  if (!to_pty && !to_all) return;
  SessionEvent e{SessionEvent::PtyOutput{session_id, std::move(data)}};
  if (to_pty && to_all) {
    pty_.send(e);
    all_.send(std::move(e));
  } else if (to_pty) {
    pty_.send(std::move(e));
  } else {
    all_.send(std::move(e));
  }
}

}  // namespace quarrin::ssh
