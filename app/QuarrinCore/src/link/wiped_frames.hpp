#pragma once
// Encoding of the link's outbound RPC frames without leaving copies behind: requests (inline
// passwords, a rotated token) and replies (a keyring secret) are written straight into one
// buffer reserved large enough never to grow, so no partial copy is freed unwiped; the caller
// wipes the frame once written. (The general JSON writer grows its output as it goes.)
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarrin/app/link/frame_codec.hpp"
#include "quarrin/app/records/rpc.hpp"

namespace quarrin::app::detail {

// At least the length of `append_json`'s text for `v`.
std::size_t json_text_bound(const JsonValue& v) noexcept;
// Compact JSON, strings escaped as the daemon's writer escapes them. Never grows `out` when its
// capacity covers json_text_bound(v).
void append_json(std::string& out, const JsonValue& v);

// Header and payload in one exactly sized buffer. Throw FrameError::payload_too_large.
std::vector<std::uint8_t> encode_request_frame(const RpcRequest& request);
std::vector<std::uint8_t> encode_response_frame(const RpcResponse& response);
std::vector<std::uint8_t> encode_raw_frame(FrameType type, std::uint32_t session_id,
                                           std::span<const std::uint8_t> payload);

}  // namespace quarrin::app::detail
