// Events for every application client, and the policy's alerts and audit rows among them.
#include <optional>

#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/protocol/methods.hpp"
#include "gui_hub_internal.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

using protocol::FrameType;

namespace detail {

// For a payload that fails to serialize; event_frame below logs a failure of the envelope around
// it itself.
void log_event_encoding_failure(std::string_view event, std::string_view error) {
  detail::gui_hub_log()->error("failed serializing RpcEvent payload event={} error={}", event, error);
}

std::optional<Frame> event_frame(const std::string& name, std::uint32_t session_id, json::Value payload) {
  std::string text;
  // An encoding exception ends here as an empty result, so the coroutines below send nothing
  // instead of throwing into their callers.
  try {
    protocol::RpcEvent event{name, std::move(payload)};
    protocol::write_event(event, text);
  } catch (const std::exception& e) {
    detail::gui_hub_log()->error("failed encoding RpcEvent envelope event={} error={}", name, e.what());
    return std::nullopt;
  }
  return Frame::make(FrameType::RpcEvent, session_id, protocol::Bytes::from_string(std::move(text)));
}

}  // namespace detail

// Strings and payload come by value because the coroutine may suspend: its own copies outlive the
// caller's.
rt::awaitable<void> GuiHub::broadcast_event(std::string name, std::uint32_t session_id, json::Value payload,
                                            std::uint64_t except) {
  if (auto frame = detail::event_frame(name, session_id, std::move(payload)))
    co_await broadcast_frame_reliable(std::move(*frame), except);
}

rt::awaitable<void> GuiHub::send_event_reliable(std::uint64_t client_id, std::string name, json::Value payload) {
  // The frame carries session 0, as no session is passed in. The caller is not told when encoding
  // failed.
  if (auto frame = detail::event_frame(name, 0, std::move(payload)))
    co_await send_frame_reliable(client_id, std::move(*frame));
}


rt::awaitable<void> GuiHub::emit_policy_alert(protocol::PolicyAlertEvent event) {
  // An alert for session 7 goes out under 7; one without a session goes out under 0, as audit rows
  // do.
  const std::uint32_t session = event.session_id.value_or(0);
  // The event lives in this coroutine until the broadcast has finished.
  co_await broadcast_record(std::string(protocol::events::kPolicyAlert), session, event);
}

rt::awaitable<void> GuiHub::emit_audit_logged(protocol::McpAuditLog log) {
  co_await broadcast_record(std::string(protocol::events::kMcpAuditLogged), 0, log);
}

}  // namespace quarrin::daemon
