#include "quarrin/protocol/rpc.hpp"

namespace quarrin::protocol {
namespace {

const Value* member(const Value& obj, std::string_view key) {
  const auto& map = obj.get_ref<const Value::object_t&>();
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::optional<RpcId> read_id(const Value& obj) {
  const Value* v = member(obj, "id");
  if (!v || v->is_null()) return std::nullopt;
  return RpcId::from_json(*v);
}

std::optional<Value> read_any(const Value& obj, std::string_view key) {
  const Value* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Value parse_bytes(std::span<const std::uint8_t> bytes) { return json::parse_strict(bytes); }

}  // namespace

RpcId RpcId::from_json(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return RpcId(static_cast<std::int64_t>(u));
  } else if (v.is_number_integer()) {
    return RpcId(v.get<std::int64_t>());
  } else if (v.is_string()) {
    return RpcId(v.get<std::string>());
  }
  throw json::Error("data did not match any variant of untagged enum RpcId");
}

Value RpcId::to_json() const { return is_number() ? Value(number()) : Value(string()); }

void RpcId::write(std::string& out) const {
  if (is_number()) {
    out += std::to_string(number());
  } else {
    json::write_string(out, string());
  }
}

std::size_t RpcId::hash() const noexcept {
  if (is_number()) return std::hash<std::int64_t>{}(number()) * 31 + 1;
  return std::hash<std::string>{}(string()) * 31 + 2;
}

RpcError RpcError::from_code(TovanErrorCode kind, std::string message) {
  Value data = Value::object();
  data["error_code"] = std::string(error_name(kind));
  return RpcError{rpc_code(kind), std::move(message), std::move(data)};
}

std::optional<TovanErrorCode> RpcError::kind() const {
  if (data && data->is_object()) {
    if (const Value* n = member(*data, "error_code"); n && n->is_string()) {
      if (auto k = error_from_name(n->get_ref<const std::string&>())) return k;
    }
  }
  return error_from_rpc_code(code);
}

RpcResponse RpcResponse::ok(std::optional<RpcId> id, Value result) {
  return RpcResponse{"2.0", std::move(id), std::move(result), std::nullopt};
}

RpcResponse RpcResponse::err(std::optional<RpcId> id, RpcError error) {
  return RpcResponse{"2.0", std::move(id), std::nullopt, std::move(error)};
}

namespace {
RpcRequest read_request_head(const Value& v) {
  json::ObjectReader r(v, "struct RpcRequest");
  RpcRequest req;
  req.jsonrpc = r.req<std::string>("jsonrpc");
  req.id = read_id(v);
  req.method = r.req<std::string>("method");
  return req;
}
}  // namespace

RpcRequest read_request(const Value& v) {
  RpcRequest req = read_request_head(v);
  req.params = read_any(v, "params");
  return req;
}

RpcRequest read_request(std::span<const std::uint8_t> bytes) {
  // Requests carry passwords and keys: the params move out rather than being copied, and what
  // is left of the message is wiped, also when it turns out unreadable.
  Value v = parse_bytes(bytes);
  json::ScopedWipe wiped(v);
  RpcRequest req = read_request_head(v);
  auto& members = v.get_ref<Value::object_t&>();
  if (auto it = members.find("params"); it != members.end() && !it->second.is_null()) {
    req.params = std::move(it->second);
  }
  return req;
}

RpcError read_error(const Value& v) {
  json::ObjectReader r(v, "struct RpcError");
  RpcError e;
  e.code = r.req<std::int32_t>("code");
  e.message = r.req<std::string>("message");
  e.data = read_any(v, "data");
  return e;
}

RpcError read_error(std::span<const std::uint8_t> bytes) { return read_error(parse_bytes(bytes)); }

RpcResponse read_response(const Value& v) {
  json::ObjectReader r(v, "struct RpcResponse");
  RpcResponse resp;
  resp.jsonrpc = r.req<std::string>("jsonrpc");
  resp.id = read_id(v);
  resp.result = read_any(v, "result");
  if (const Value* e = member(v, "error"); e && !e->is_null()) resp.error = read_error(*e);
  return resp;
}

RpcResponse read_response(std::span<const std::uint8_t> bytes) { return read_response(parse_bytes(bytes)); }

void write_request(const RpcRequest& r, std::string& out) {
  out += "{\"jsonrpc\":";
  json::write_string(out, r.jsonrpc);
  if (r.id) {
    out += ",\"id\":";
    r.id->write(out);
  }
  out += ",\"method\":";
  json::write_string(out, r.method);
  if (r.params) {
    out += ",\"params\":";
    json::dump_to(*r.params, out);
  }
  out += '}';
}

void write_error(const RpcError& e, std::string& out) {
  out += "{\"code\":";
  out += std::to_string(e.code);
  out += ",\"message\":";
  json::write_string(out, e.message);
  if (e.data) {
    out += ",\"data\":";
    json::dump_to(*e.data, out);
  }
  out += '}';
}

void write_response(const RpcResponse& r, std::string& out) {
  out += "{\"jsonrpc\":";
  json::write_string(out, r.jsonrpc);
  out += ",\"id\":";
  if (r.id) {
    r.id->write(out);
  } else {
    out += "null";
  }
  if (r.result) {
    out += ",\"result\":";
    json::dump_to(*r.result, out);
  }
  if (r.error) {
    out += ",\"error\":";
    write_error(*r.error, out);
  }
  out += '}';
}

void write_event(const RpcEvent& e, std::string& out) {
  out += "{\"event\":";
  json::write_string(out, e.event);
  out += ",\"payload\":";
  json::dump_to(e.payload, out);
  out += '}';
}

void write_responses(std::span<const RpcResponse> rs, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (i) out += ',';
    write_response(rs[i], out);
  }
  out += ']';
}

RequestVerdict check_request(std::span<const std::uint8_t> payload) {
  RpcRequest req;
  try {
    req = read_request(payload);
  } catch (const json::Error& e) {
    return {
        std::nullopt,
        RpcResponse::err(std::nullopt, RpcError::from_code(TovanErrorCode::ParseError,
                                                           std::string("invalid JSON-RPC 2.0 request: ") + e.what()))};
  }
  if (req.jsonrpc != "2.0") {
    if (!req.id) return {};
    std::string msg = "unsupported jsonrpc version '" + req.jsonrpc + "'; expected '2.0'";
    return {std::nullopt,
            RpcResponse::err(std::move(req.id), RpcError::from_code(TovanErrorCode::InvalidRequest, std::move(msg)))};
  }
  return {std::move(req), std::nullopt};
}

}  // namespace quarrin::protocol
