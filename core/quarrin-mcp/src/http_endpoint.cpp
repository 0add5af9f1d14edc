// What "/mcp" does with a request: the security checks, POST (one message or a batch) and
// DELETE, with the HTTP session ids this server issued.
#include <algorithm>
#include <mutex>

#include "framing.hpp"
#include "http_state.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/mcp/http.hpp"

namespace quarrin::mcp {

namespace {

using protocol::RpcResponse;
using Code = protocol::TovanErrorCode;

constexpr std::string_view kHostRefused = "forbidden: Host header must be loopback (127.0.0.1, localhost, or [::1])";
constexpr std::string_view kOriginRefused = "forbidden: cross-origin requests to Quarrin MCP are blocked";
constexpr std::string_view kTokenRefused = "unauthorized: missing or invalid Bearer token";
constexpr std::string_view kSessionGone = "MCP session not found or terminated; send initialize to start a new session";
constexpr std::string_view kNoSession =
    "bad request: no mcp-session-id header; send initialize first and use the session id it returns";

// Returns each value of a repeated header in order, since check_request must be able to see that
// there are two. The names are compared without regard to case.
std::vector<std::string_view> values_of(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (text::iequals_ascii(k, name)) out.push_back(v);
  }
  return out;
}

// Always writes a body, so it is not for messages that get no answer; those are given a bare 202
// by handle_post_mcp.
HttpReply rpc_reply(unsigned status, const RpcResponse& response, std::optional<std::string> session_id) {
  HttpReply reply;
  reply.status = status;
  protocol::write_response(response, reply.body);
  reply.session_id = std::move(session_id);
  return reply;
}

// For payloads that fail before any request id is known: status 400, a null id and no session
// header.
HttpReply rpc_error_reply(Code kind, std::string message) {
  return rpc_reply(400, detail::framing_error(kind, std::move(message)), std::nullopt);
}

// Brings the server's set of issued ids into line with the gateway after idle sessions have
// expired there.
void prune_expired_http_sessions(HttpServerState& state) {
  // The gateway first, the set's lock afterwards: never both at once.
  const std::vector<std::string> expired = state.gateway->evict_expired_http_sessions(kHttpSessionIdleTtl);
  if (expired.empty()) return;
  std::unique_lock lock(state.sessions_mu);
  for (const auto& id : expired) state.sessions.erase(id);
}

void insert_http_session(HttpServerState& state, const std::string& id) {
  prune_expired_http_sessions(state);
  std::unique_lock lock(state.sessions_mu);
  state.sessions.insert(id);
}

// Issued here and still held by the gateway. The gateway also forgets idle sessions while it
// serves other clients, without this server hearing of it; such an id is dropped here too, so
// an expired session is always answered 404.
bool is_known_http_session(HttpServerState& state, const std::string& id) {
  // Three steps: drop what has expired, look the id up among those issued here, then ask the
  // gateway whether it still holds it. The shared lock ends with its block, because the erase
  // further down takes the same mutex exclusively and would deadlock if it were still held.
  prune_expired_http_sessions(state);
  {
    std::shared_lock lock(state.sessions_mu);
    if (!state.sessions.contains(id)) return false;
  }
  if (state.gateway->client_registry().kind_of(id)) return true;
  std::unique_lock lock(state.sessions_mu);
  state.sessions.erase(id);
  return false;
}

}  // namespace

// The set is emptied in one swap under the lock and the gateway is called after the lock is
// released. A second call finds an empty set and does nothing, so stopping after a drain is
// harmless.
void HttpServerState::drain_sessions() {
  std::unordered_set<std::string> ids;
  {
    std::unique_lock lock(sessions_mu);
    ids.swap(sessions);
  }
  for (const auto& id : ids) gateway->remove_mcp_session(id);
}

HttpReply json_status_error(unsigned status, std::string_view message) {
  HttpReply reply;
  reply.status = status;
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  reply.body = json::dump(body);
  return reply;
}

// Nothing returned means the request may go on; otherwise the reply is the refusal to send. The
// order is Host, Origin, token, then length, so a caller without the token learns nothing about
// the body limit.
std::optional<HttpReply> check_request(const HttpServerState& state, const HeaderList& headers) {
  const auto hosts = values_of(headers, "host");
  // Exactly one Host header is required: with none or two there is no single value to judge.
  if (hosts.size() != 1 || !is_visible_ascii(hosts[0]) || !is_valid_loopback_host(hosts[0])) {
    return json_status_error(403, kHostRefused);
  }
  // A request without an Origin header passes this loop untouched. When there are several, every
  // one must match an allowed entry. The entries were normalized at server start, so plain
  // equality is enough.
  for (std::string_view origin : values_of(headers, "origin")) {
    // An origin with unprintable characters becomes an empty string, which is refused below just
    // like the literal "null".
    const std::string normalized = is_visible_ascii(origin) ? normalize_origin(origin) : std::string();
    bool allowed = false;
    if (!normalized.empty() && normalized != "null") {
      for (const auto& entry : state.allowed_origins) allowed = allowed || entry == normalized;
    }
    if (!allowed) return json_status_error(403, kOriginRefused);
  }
  const auto authorization = values_of(headers, "authorization");
  bool authorized = false;
  if (!authorization.empty() && is_visible_ascii(authorization[0])) {
    if (auto presented = extract_bearer_token(authorization[0])) {
      // rotate_token replaces the token under the exclusive lock. The shared lock must cover the
      // comparison too, because view() refers to the stored text.
      std::shared_lock lock(state.token_mu);
      // An empty configured token authorizes nobody.
      authorized = !state.token.empty() && constant_time_eq(*presented, state.token.view());
    }
  }
  if (!authorized) {
    HttpReply reply = json_status_error(401, kTokenRefused);
    reply.www_authenticate = "Bearer realm=\"Quarrin MCP\"";
    return reply;
  }
  const auto lengths = values_of(headers, "content-length");
  if (!lengths.empty()) {
    // This judges only the declared length, so that an oversized body is refused before it is
    // read. A request without the header passes, and the parser's body limit in serve_connection
    // then counts the bytes that arrive.
    const auto length = is_visible_ascii(lengths[0]) ? parse_content_length(text::trim(lengths[0])) : std::nullopt;
    if (!length) return json_status_error(400, "invalid Content-Length header");
    if (*length > kHttpBodyLimit) {
      return json_status_error(
          413, "payload too large: HTTP body exceeds " + std::to_string(kHttpBodyLimit) + " byte limit");
    }
  }
  return std::nullopt;
}

// A header that is blank or holds unprintable characters counts as absent, so such a request is
// answered as one without a session. Only the first value is used.
std::optional<std::string> read_session_id(const HeaderList& headers) {
  const auto values = values_of(headers, kSessionHeader);
  if (values.empty() || !is_visible_ascii(values[0])) return std::nullopt;
  std::string_view id = text::trim(values[0]);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

// Answers one POST body, either a single request object or a batch array. The arguments are taken
// by value so that they live in the coroutine while it waits, which can be long when an operator
// has to approve a call.
rt::awaitable<HttpReply> handle_post_mcp(std::shared_ptr<HttpServerState> state, std::optional<std::string> session_id,
                                         std::string body) {
  json::Value payload;
  try {
    payload = json::parse_strict(body);
  } catch (const json::Error& e) {
    co_return rpc_error_reply(Code::ParseError, std::string("invalid JSON payload: ") + e.what());
  }
  McpGateway& gateway = *state->gateway;
  const std::string transport(kTransportHttp);

  if (payload.is_object()) {
    std::optional<RpcResponse> fault;
    std::optional<protocol::RpcRequest> read = detail::read_message(payload, "invalid JSON-RPC 2.0 request", fault);
    if (!read) co_return rpc_reply(400, *fault, std::nullopt);
    protocol::RpcRequest request = std::move(*read);
    const bool initialize = request.method == "initialize";
    // An initialize is let through even with an id that is no longer known, so a client whose
    // session has expired can start again without first dropping its old header.
    if (!initialize && session_id && !is_known_http_session(*state, *session_id)) {
      co_return json_status_error(404, kSessionGone);
    }
    // A ping or a notification may come without a session; a "tools/call" without one gets 400.
    if (!session_id && !detail::allowed_before_initialize(request.method)) {
      co_return json_status_error(400, kNoSession);
    }
    auto [response, returned] =
        co_await gateway.handle_session_jsonrpc(std::move(request), transport, "http-client", session_id);
    // After an initialize the reply carries the id the gateway returned, or none if it returned
    // none; after any other method it repeats the id the client sent. A returned id is recorded
    // before the reply leaves, so the client's next request finds it known.
    std::optional<std::string> echo = session_id;
    if (initialize) {
      if (returned) insert_http_session(*state, *returned);
      echo = std::move(returned);
    }
    // The gateway gave no response, so there is nothing to put in a body: 202 says the message was
    // taken.
    if (!response) {
      HttpReply accepted;
      accepted.status = 202;
      accepted.session_id = std::move(echo);
      co_return accepted;
    }
    co_return rpc_reply(200, *response, std::move(echo));
  }

  if (payload.is_array()) {
    if (payload.empty()) co_return rpc_error_reply(Code::InvalidRequest, "JSON-RPC batch cannot be empty");
    // The session the following items run in. It starts as the header's id and changes when an
    // initialize in this batch returns a new one.
    std::optional<std::string> current = session_id;
    std::vector<RpcResponse> responses;
    // An initialize is answered alone (MCP's transport rules keep it out of batches): nothing
    // else in its batch runs, so no tool runs in a session that has not finished its handshake.
    const bool holds_initialize = std::any_of(payload.begin(), payload.end(), [](const json::Value& item) {
      return item.is_object() && item.contains("method") && item["method"] == "initialize";
    });
    for (const auto& item : payload) {
      std::optional<RpcResponse> fault;
      std::optional<protocol::RpcRequest> read = detail::read_message(item, "invalid JSON-RPC 2.0 batch item", fault);
      // One unreadable item costs only its own place: its error joins the answers and the rest of
      // the batch still runs.
      if (!read) {
        responses.push_back(std::move(*fault));
        continue;
      }
      protocol::RpcRequest request = std::move(*read);
      const bool initialize = request.method == "initialize";
      // This looks at the whole batch, so items placed before the initialize are held back too.
      // For [ping, initialize] the ping is answered "not run" and the initialize is carried out.
      // An item without an id is skipped silently, as a notification expects no answer.
      if (holds_initialize && !initialize) {
        if (request.id) {
          responses.push_back(RpcResponse::err(
              std::move(request.id),
              protocol::RpcError::from_code(Code::InvalidRequest,
                                            "not run: initialize is answered alone; send '" + request.method +
                                                "' in a later request, with the session initialize returns")));
        }
        continue;
      }
      // Checked again for each item, because the session may end while an earlier item is being
      // awaited. The 404 then stands for the whole batch, and answers gathered so far are not
      // sent.
      if (!initialize && current && !is_known_http_session(*state, *current)) {
        co_return json_status_error(404, kSessionGone);
      }
      if (!current && !detail::allowed_before_initialize(request.method)) co_return json_status_error(400, kNoSession);
      auto [response, returned] =
          co_await gateway.handle_session_jsonrpc(std::move(request), transport, "http-client", current);
      if (initialize && returned) {
        insert_http_session(*state, *returned);
        current = std::move(returned);
      }
      if (response) responses.push_back(std::move(*response));
    }
    HttpReply reply;
    reply.session_id = std::move(current);
    // A batch of two notifications normally leaves no responses and gets a bare 202; one request
    // with one notification gets 200 and an array with a single answer.
    if (responses.empty()) {
      reply.status = 202;
      co_return reply;
    }
    reply.status = 200;
    protocol::write_responses(responses, reply.body);
    co_return reply;
  }

  co_return rpc_error_reply(Code::InvalidRequest, "JSON-RPC payload must be a request object or batch array");
}

// Answers 204 whether or not the id was known, so a repeated DELETE gets the same reply. The lock
// is released before the gateway is called, in keeping with the rule that the two are not held
// together.
HttpReply handle_delete_mcp(HttpServerState& state, const std::optional<std::string>& session_id) {
  if (session_id) {
    {
      std::unique_lock lock(state.sessions_mu);
      state.sessions.erase(*session_id);
    }
    state.gateway->remove_mcp_session(*session_id);
  }
  HttpReply reply;
  reply.status = 204;
  return reply;
}

}  // namespace quarrin::mcp
