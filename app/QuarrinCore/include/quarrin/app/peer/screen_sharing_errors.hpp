#pragma once
// What the user reads when a screen-sharing (VNC) tunnel through a peer or SSH host fails: the
// failure's own summary, and, when enabling screen sharing on the remote computer could cure it,
// guidance after it; the error the store's tunnel operation throws keeps the failure's code and
// data. The guidance is an English/Chinese pair in the process-wide interface language.
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quarrin/app/records/rpc.hpp"

namespace quarrin::app::screen_sharing {

// The twelve codes whose failures screen sharing on the remote computer cannot cure (the
// credentials, the policy, the operator, a missing host, bad input, a busy session, no daemon).
const std::set<TovanErrorCode>& non_refusal_error_codes();

// The code named by `extracted_code` (any case), else the first code whose JSON-RPC number is the
// RPC failure's; none for other failures.
std::optional<TovanErrorCode> resolved_error_code(const std::exception_ptr& error, std::string_view extracted_code);

// Whether `summary` gets the guidance: not when it holds guidance already or the failure is a
// cancellation; by the failure's code when it has one of those that decide; for "rpc_timeout" and
// "core_offline"; else when the summary tells of a refused, timed-out, unreachable or reset
// connection, or of a proxy.
bool should_append_guidance(const std::exception_ptr& error, std::string_view extracted_code, std::string_view summary);

// The failure's message (trimmed; its description when blank), with the guidance when it applies:
// "Screen Sharing tunnel (<host:port>) failed: <summary>. On the remote computer, enable Screen
// Sharing and verify Brisle port forwarding is allowed."
std::string format_error(const std::exception_ptr& error, std::string_view target_host, std::uint16_t target_port);

// The error to throw: an RPC failure keeps its code and data; a cancellation becomes -32603 with
// {"error_code": "cancelled"}; any other failure -32049 with {"error_code": "proxy_failed"}. The
// message is format_error's.
RpcError map_error(const std::exception_ptr& error, std::string_view target_host, std::uint16_t target_port);

}  // namespace quarrin::app::screen_sharing
