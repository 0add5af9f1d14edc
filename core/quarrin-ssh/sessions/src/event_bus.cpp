#include "quarrin/ssh/event_bus.hpp"

#include <algorithm>

namespace quarrin::ssh {

namespace detail {
// Copy on write: publishing takes the current list under the mutex and calls it outside.
struct PtyHooks {
  using List = std::vector<std::pair<std::uint64_t, std::shared_ptr<const PtyOutputHook>>>;
  std::mutex mu;
  std::shared_ptr<const List> list = std::make_shared<const List>();
  std::uint64_t next_id = 1;
};
}  // namespace detail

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
    : all_(make_channel(all_capacity)),
      control_(make_channel(control_capacity)),
      pty_(make_channel(pty_capacity)),
      hooks_(std::make_shared<detail::PtyHooks>()) {}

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
  std::shared_ptr<const detail::PtyHooks::List> hooks;
  {
    std::lock_guard lock(hooks_->mu);
    hooks = hooks_->list;
  }
  for (const auto& [id, hook] : *hooks) (*hook)(session_id, data);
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

PtyHookHandle SessionEventBus::add_pty_hook(PtyOutputHook hook) const {
  auto shared = std::make_shared<const PtyOutputHook>(std::move(hook));
  std::lock_guard lock(hooks_->mu);
  const std::uint64_t id = hooks_->next_id++;
  auto list = std::make_shared<detail::PtyHooks::List>(*hooks_->list);
  list->emplace_back(id, std::move(shared));
  hooks_->list = std::move(list);
  return PtyHookHandle(hooks_, id);
}

PtyHookHandle& PtyHookHandle::operator=(PtyHookHandle&& other) noexcept {
  if (this != &other) {
    release();
    hooks_ = std::move(other.hooks_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

PtyHookHandle::~PtyHookHandle() { release(); }

void PtyHookHandle::release() noexcept {
  auto hooks = hooks_.lock();
  hooks_.reset();
  if (!hooks) return;
  std::shared_ptr<const detail::PtyHooks::List> old;  // its hooks go after the lock is released
  std::lock_guard lock(hooks->mu);
  auto list = std::make_shared<detail::PtyHooks::List>(*hooks->list);
  std::erase_if(*list, [this](const auto& entry) { return entry.first == id_; });
  old = std::exchange(hooks->list, std::move(list));
}

}  // namespace quarrin::ssh
