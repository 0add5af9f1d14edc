#pragma once
// What the client's source files share: the log target, failures and awaiting a reply.
#include <chrono>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "channel.hpp"
#include "quarrin/sftp/client.hpp"

namespace quarrin::sftp::detail {

const std::shared_ptr<spdlog::logger>& logger();
// SshError::Sftp with `message`.
[[noreturn]] void fail(std::string message);
// The failure a reply other than the expected one stands for: the server's status as
// SftpLayerError ("<status name>: <message>"), or "Unexpected packet".
[[noreturn]] void throw_unexpected(const RawReply& reply);
// Whether the reply is of packet type `t`.
constexpr bool is(const RawReply& r, PacketType t) { return r.type == static_cast<std::uint8_t>(t); }
// Nothing for an Ok status; any other reply as throw_unexpected().
void expect_ok(const RawReply& reply);
// The reply, or SftpLayerError "Timeout" / "sender dropped" / the channel's failure.
rt::awaitable<RawReply> await_reply(ReplyReceiver rx, std::chrono::seconds limit);

// READDIR replies in a row that bring no name of the folder (none at all, or only "." and ".."
// and names pointing elsewhere) before a listing gives up on the server: an honest server ends a
// folder or sends its names, so one that keeps answering with nothing would keep a listing (and
// a processor) busy for as long as the connection lives.
inline constexpr int kMaxBarrenReplies = 64;
std::string barren_replies_text();

// Runs `decode`; a DecodeError becomes SftpLayerError with its text.
template <class F>
auto decoded(F&& decode) -> decltype(decode()) {
  try {
    return decode();
  } catch (const DecodeError& e) {
    throw SftpLayerError(e.what(), std::nullopt);
  }
}

}  // namespace quarrin::sftp::detail
