#pragma once
// The JSON-RPC envelope as the application speaks it on the daemon socket, the JSON value
// that every parameter, result and event payload travels as, and the shared vocabulary of
// the protocol (error kinds, method and event names).
//
// The envelope records and the error table are the daemon's own; this header adds what the
// application needs on top: typed views of a JSON value, a strict equality that keeps
// integers and floats apart, the event reader, and the error constructors and texts.
//
// A JSON value (`JsonValue`) keeps integers and floats apart as it was read: 1 and 1.0 are
// different values, and an unsigned integer beyond the signed 64-bit range stays an exact
// integer (it is never turned into a float).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/base/json.hpp"
#include "quarrin/protocol/error_code.hpp"
#include "quarrin/protocol/methods.hpp"
#include "quarrin/protocol/rpc.hpp"

namespace quarrin::app {

using JsonValue = json::Value;

using protocol::RpcError;
using protocol::RpcEvent;
using protocol::RpcId;
using protocol::RpcIdHash;
using protocol::RpcRequest;
using protocol::RpcResponse;
using protocol::TovanErrorCode;

namespace methods = protocol::methods;
namespace reverse_methods = protocol::reverse_methods;
namespace events = protocol::events;

inline constexpr std::string_view kJsonRpcVersion = "2.0";

// ---- typed views of a JSON value: each is none unless the value is of that kind ----------

std::optional<bool> bool_value(const JsonValue& v) noexcept;
// Integers only, and only within the signed 64-bit range; a float never converts.
std::optional<std::int64_t> int_value(const JsonValue& v) noexcept;
// Floats, and integers converted to floating point.
std::optional<double> double_value(const JsonValue& v) noexcept;
const std::string* string_value(const JsonValue& v) noexcept;
// The member of an object; none for anything but an object, or a missing key.
const JsonValue* member(const JsonValue& v, std::string_view key) noexcept;
// The element of an array; none for anything but an array, or a position outside it.
const JsonValue* element(const JsonValue& v, std::int64_t index) noexcept;

// Equal only in the same kind with equal contents: integer 1 and float 1.0 differ, signed
// and unsigned integers of the same value are equal, objects compare as maps.
bool same_value(const JsonValue& a, const JsonValue& b) noexcept;
std::size_t value_hash(const JsonValue& v) noexcept;

struct JsonValueEqual {
  bool operator()(const JsonValue& a, const JsonValue& b) const noexcept { return same_value(a, b); }
};
struct JsonValueHash {
  std::size_t operator()(const JsonValue& v) const noexcept { return value_hash(v); }
};

// ---- envelope --------------------------------------------------------------------------

// A request without an id: version "2.0", the method and its params.
RpcRequest notification(std::string method, std::optional<JsonValue> params = std::nullopt);

// The answer to `request` that it failed with the shared table's `kind` and `message`.
RpcResponse error_answer(const RpcRequest& request, TovanErrorCode kind, std::string message);
// The same in both forms, whatever this window's language: the message in English (what an agent
// and the audit log read of it) and its Chinese in data "chinese", for the person.
RpcResponse error_answer(const RpcRequest& request, TovanErrorCode kind, std::string english, std::string chinese);

// The params of a call that names one record: {"id": id}.
JsonValue id_params(const std::string& id);

// An error of the shared table carrying `data` as given (no "error_code" member is added).
// `RpcError::from_code` builds the form the daemon answers with.
RpcError rpc_error_with_data(TovanErrorCode kind, std::string message, JsonValue data);

// "RPC Error (<code>): <message>", a failed call as a log line tells it (a person reads
// failure_words, daemon_link.hpp).
std::string describe(const RpcError& error);

// An event: "event" and "payload" are both required; a JSON null payload is the null value.
// Unknown keys are ignored. Throws json::Error.
RpcEvent read_event(const JsonValue& v);
RpcEvent read_event(std::span<const std::uint8_t> bytes);

}  // namespace quarrin::app
