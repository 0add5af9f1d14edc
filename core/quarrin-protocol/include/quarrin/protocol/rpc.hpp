#pragma once
// The JSON-RPC 2.0 envelope carried in frames (and on the MCP transports): requests,
// responses, errors and events, with the request id that is a number or a string.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "quarrin/base/json.hpp"
#include "quarrin/protocol/error_code.hpp"

namespace quarrin::protocol {

using json::Value;

// A request id: a signed 64-bit integer or a string, compared by variant and value
// (Number 7 and String "7" are different ids).
class RpcId {
 public:
  RpcId(std::int64_t n) : v_(n) {}              // NOLINT(google-explicit-constructor)
  RpcId(std::string s) : v_(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  RpcId(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)

  bool is_number() const noexcept { return v_.index() == 0; }
  std::int64_t number() const { return std::get<0>(v_); }
  const std::string& string() const { return std::get<1>(v_); }

  // Integer first, then string; anything else fails with
  // "data did not match any variant of untagged enum RpcId".
  static RpcId from_json(const Value& v);
  Value to_json() const;
  void write(std::string& out) const;

  friend bool operator==(const RpcId&, const RpcId&) = default;
  std::size_t hash() const noexcept;

 private:
  std::variant<std::int64_t, std::string> v_;
};

struct RpcIdHash {
  std::size_t operator()(const RpcId& id) const noexcept { return id.hash(); }
};

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Value> data;

  // code from the kind, the message as given, data {"error_code": <kind name>}.
  static RpcError from_code(TovanErrorCode kind, std::string message);
  // The kind named by data.error_code, else by the code.
  std::optional<TovanErrorCode> kind() const;
};

struct RpcRequest {
  std::string jsonrpc = "2.0";
  std::optional<RpcId> id;
  std::string method;
  std::optional<Value> params;  // a JSON null reads as absent
};

struct RpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<RpcId> id;
  std::optional<Value> result;  // a JSON null reads as absent
  std::optional<RpcError> error;

  static RpcResponse ok(std::optional<RpcId> id, Value result);
  static RpcResponse err(std::optional<RpcId> id, RpcError error);
};

struct RpcEvent {
  std::string event;
  Value payload;
};

// Readers. All throw json::Error with the library's description of the fault. A request read
// from bytes leaves no unwiped copy of its message behind (its params hold secrets at times).
RpcRequest read_request(std::span<const std::uint8_t> bytes);
RpcRequest read_request(const Value& v);
RpcResponse read_response(std::span<const std::uint8_t> bytes);
RpcResponse read_response(const Value& v);
RpcError read_error(std::span<const std::uint8_t> bytes);
RpcError read_error(const Value& v);

// Writers: compact JSON, keys in envelope order, appended to `out`.
void write_request(const RpcRequest& r, std::string& out);
void write_response(const RpcResponse& r, std::string& out);
void write_error(const RpcError& e, std::string& out);
void write_event(const RpcEvent& e, std::string& out);
// A batch answer: a JSON array of responses.
void write_responses(std::span<const RpcResponse> rs, std::string& out);

// What a receiver of requests does with one request payload.
struct RequestVerdict {
  // The request to dispatch, when it is readable and speaks version "2.0".
  std::optional<RpcRequest> request;
  // An answer to send at once instead (unreadable request, or wrong version with an id).
  std::optional<RpcResponse> immediate;
};
RequestVerdict check_request(std::span<const std::uint8_t> payload);

}  // namespace quarrin::protocol
