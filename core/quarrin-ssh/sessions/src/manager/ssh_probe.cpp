// The keep-alive probe of a live SSH session.
#include <libssh/libssh.h>
// ssh_send_keepalive is declared with the server API; clients may send it just the same.
#include <libssh/server.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "manager/ssh_ops.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "quarrin/ssh/session.hpp"

namespace quarrin::ssh::manager_detail {
namespace {

constexpr auto kProbeDeadline = std::chrono::seconds(4);

text::PersonText handle_closed() { return text::both("SSH transport handle closed", "SSH 传输句柄已关闭"); }

// What the keep-alive request came back with.
struct ProbeReply {
  enum class Kind { TransportClosed, Answered, Refused } kind = Kind::TransportClosed;
  std::string error;  // Refused: the library's text
};

// keepalive@openssh.com with want-reply, then waiting for its reply. libssh hides the reply but
// keeps the request in its one global-request slot until the reply came; a forward-cancel call
// on that slot sends nothing while a request is pending and reports when it is answered (with
// the reply's verdict). The gate keeps forwards and the hop's own keep-alives out meanwhile.
rt::awaitable<ProbeReply> send_keepalive(ClientHandle handle) {
  HopConnection* conn = handle.get();
  auto step = [conn, sent = false]() mutable -> std::optional<ProbeReply> {
    ssh_session s = conn->session();
    if (s == nullptr || conn->transport_closed()) return ProbeReply{};
    if (!sent) {
      ssh_send_keepalive(s);
      sent = true;
    }
    const int rc = ssh_channel_cancel_forward(s, nullptr, 0);
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) return ProbeReply{ProbeReply::Kind::Answered, {}};
    return ProbeReply{ProbeReply::Kind::Refused, ssh_get_error(s)};
  };
  ProbeReply reply = co_await hop_global_request(conn->hop(), conn->gate(), std::move(step));
  co_return reply;
}

}  // namespace

rt::awaitable<bool> probe_alive(std::shared_ptr<SshSession> session) {
  // Eligibility: an open, connected session whose connection is that of its current generation.
  const std::uint64_t generation_seen = session->connect_generation();
  if (session->is_closed() || session->session_info().state != protocol::SessionState::Connected) co_return false;
  std::uint64_t generation = 0;
  ClientHandle handle;
  std::optional<SshError> lookup_error;
  try {
    std::tie(generation, handle) = session->current_handle_with_gen();
  } catch (const SshException& e) {
    lookup_error = e.error();
  }
  if (lookup_error) {
    // A connected session whose transport is already gone: the same mark as for a failed probe.
    session->transition_disconnected_if_current(generation_seen, handle_closed());
    co_return false;
  }

  const text::PersonText probe_failed = text::both("SSH keepalive probe failed: ", "SSH 保活探测失败：");
  std::optional<text::PersonText> reason;
  if (handle->transport_closed()) {
    reason = handle_closed();
  } else {
    std::optional<ProbeReply> reply;
    std::optional<text::PersonText> failure;
    try {
      reply = co_await rt::timeout(kProbeDeadline, send_keepalive(handle));
    } catch (const SshException& e) {
      failure = e.error().reason();
    }
    if (failure) {
      reason = probe_failed + *failure;
    } else if (!reply) {
      reason = text::format_both(text::both("SSH keepalive probe timed out after {}s", "SSH 保活探测在 {} 秒后超时"),
                                 kProbeDeadline.count());
    } else if (reply->kind == ProbeReply::Kind::TransportClosed) {
      reason = handle_closed();
    } else if (!handle->transport_closed()) {
      co_return true;  // answered or refused: the server is alive either way
    } else if (reply->kind == ProbeReply::Kind::Answered) {
      reason = text::both("SSH transport closed", "SSH 传输已关闭");
    } else {
      reason = probe_failed + library_reason(reply->error);
    }
  }
  co_await SshSession::mark_probe_disconnected(session, generation, std::move(handle), std::move(*reason));
  co_return false;
}

}  // namespace quarrin::ssh::manager_detail
