#pragma once
// One question to the operator's broker, raced against the gateway's time limit. Shared by the
// command approvals and the file-write approvals, which differ only in their records and texts.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "quarrin/mcp/error.hpp"
#include "quarrin/protocol/approval_broker.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::mcp::detail {

// A timer cannot hold more than this; a longer limit is an operator who never answers anyway.
inline constexpr std::uint64_t kLongestApprovalWaitSecs = 365ull * 24 * 3600;

// Exactly one of the two is set.
template <class Response>
struct OperatorOutcome {
  std::optional<Response> answer;   // also a refusal: the caller reads it
  std::optional<McpError> failure;  // no answer: timed out, the broker's refusal, or a fault
};

template <class Response>
rt::awaitable<OperatorOutcome<Response>> ask_operator(rt::awaitable<Response> question, std::uint64_t limit_secs) {
  OperatorOutcome<Response> out;
  try {
    // An answer that is already there wins against a timer that ran out at the same moment.
    out.answer =
        co_await rt::timeout(std::chrono::seconds(std::min(limit_secs, kLongestApprovalWaitSecs)), std::move(question));
    if (!out.answer) out.failure = McpError::approval_timeout(limit_secs);
  } catch (const protocol::ApprovalError& e) {
    out.failure = McpError::from_approval(e);
  } catch (const McpError& e) {
    out.failure = e;
  } catch (const std::exception& e) {
    out.failure = McpError::internal(e.what());
  }
  co_return out;
}

}  // namespace quarrin::mcp::detail
