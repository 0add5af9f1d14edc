#include "quarrin/mcp/uds.hpp"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "framing.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/own_socket.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/mcp/gateway.hpp"

namespace quarrin::mcp {

namespace asio = boost::asio;

namespace {

using protocol::RpcResponse;
using Code = protocol::TovanErrorCode;

const std::shared_ptr<spdlog::logger>& uds_log() {
  static const auto l = log::get("quarrin_mcp::uds");
  return l;
}

std::string line_of(const RpcResponse& response) {
  std::string out;
  protocol::write_response(response, out);
  out += '\n';
  return out;
}

std::string error_line(Code kind, std::string message) {
  return line_of(detail::framing_error(kind, std::move(message)));
}

}  // namespace

UdsSessionGuard::~UdsSessionGuard() { gateway_->remove_mcp_session(session_id_); }

UdsConnection::UdsConnection(std::shared_ptr<McpGateway> gateway, std::optional<ClientProcess> peer)
    : gateway_(gateway),
      guard_(gateway, gateway->register_mcp_session_with_kind("stdio-client", McpClientKind::Stdio, std::move(peer))) {}

rt::awaitable<std::optional<std::string>> UdsConnection::handle_line(std::string line) {
  const std::string_view trimmed = text::trim(line);
  if (trimmed.empty()) co_return std::nullopt;
  json::Value payload;
  try {
    payload = json::parse_strict(trimmed);
  } catch (const json::Error& e) {
    co_return error_line(Code::ParseError, std::string("invalid JSON: ") + e.what());
  }

  // One request: an initialize that names its client renames the connection from then on.
  auto answer = [this](protocol::RpcRequest request) -> rt::awaitable<std::optional<RpcResponse>> {
    if (request.method == "initialize") {
      if (auto name = McpGateway::extract_initialize_client_name(request.params)) {
        client_name_ = *name;
        gateway_->update_mcp_session_client_with_kind(guard_.session_id(), client_name_, std::nullopt);
      }
      initialized_ = true;
    } else if (!initialized_ && !detail::allowed_before_initialize(request.method)) {
      if (!request.id) co_return std::nullopt;
      co_return RpcResponse::err(
          std::move(request.id),
          protocol::RpcError::from_code(Code::InvalidRequest, std::string(detail::kNotInitialized)));
    }
    co_return co_await gateway_->handle_jsonrpc(std::move(request), std::string(kTransportStdio), client_name_,
                                                guard_.session_id());
  };

  if (payload.is_object()) {
    std::optional<RpcResponse> fault;
    std::optional<protocol::RpcRequest> read = detail::read_message(payload, "invalid JSON-RPC 2.0 request", fault);
    if (!read) co_return line_of(*fault);
    std::optional<RpcResponse> response = co_await answer(std::move(*read));
    if (!response) co_return std::nullopt;
    co_return line_of(*response);
  }
  if (payload.is_array()) {
    if (payload.empty()) co_return error_line(Code::InvalidRequest, "JSON-RPC batch cannot be empty");
    std::vector<RpcResponse> responses;
    for (const auto& item : payload) {
      std::optional<RpcResponse> fault;
      std::optional<protocol::RpcRequest> read = detail::read_message(item, "invalid JSON-RPC 2.0 batch item", fault);
      if (!read) {
        responses.push_back(std::move(*fault));
        continue;
      }
      std::optional<RpcResponse> response = co_await answer(std::move(*read));
      if (response) responses.push_back(std::move(*response));
    }
    if (responses.empty()) co_return std::nullopt;
    std::string out;
    protocol::write_responses(responses, out);
    out += '\n';
    co_return out;
  }
  co_return error_line(Code::InvalidRequest, "JSON-RPC payload must be an object or array");
}

rt::awaitable<void> handle_uds_client(asio::local::stream_protocol::socket socket,
                                      std::shared_ptr<McpGateway> gateway) {
  // Read once, as the connection was made: the operator is shown who asks by what the kernel
  // says, never by the name the client gives itself.
  std::optional<ClientProcess> peer;
  if (std::optional<PeerProcess> p = peer_process(socket.native_handle()))
    peer = ClientProcess{static_cast<std::uint32_t>(p->pid), std::move(p->executable)};
  UdsConnection connection(std::move(gateway), std::move(peer));
  std::string buffer;
  for (;;) {
    boost::system::error_code ec;
    auto dynamic = asio::dynamic_buffer(buffer, kUdsLineLimit + 1);
    std::size_t n =
        co_await asio::async_read_until(socket, dynamic, '\n', asio::redirect_error(asio::use_awaitable, ec));
    std::optional<std::string> reply;
    bool last = false;
    if (ec == asio::error::not_found || (!ec && n > kUdsLineLimit)) {
      // The rest of the line is never read: the connection ends with this answer.
      reply =
          error_line(Code::InvalidRequest, "JSON-RPC frame exceeds " + std::to_string(kUdsLineLimit) + " byte limit");
      last = true;
    } else {
      if (ec == asio::error::eof && !buffer.empty()) {
        n = buffer.size();  // a last line without its line feed
        last = true;
      } else if (ec) {
        if (ec != asio::error::eof)
          uds_log()->debug("UDS MCP client read error; closing connection error={}", ec.message());
        break;
      }
      std::string line = buffer.substr(0, n);
      buffer.erase(0, n);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!text::is_valid_utf8(line)) {
        uds_log()->debug("UDS MCP client read error; closing connection error=stream did not contain valid UTF-8");
        break;
      }
      reply = co_await connection.handle_line(std::move(line));
    }
    if (reply) {
      co_await asio::async_write(socket, asio::buffer(*reply), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    if (last) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace quarrin::mcp
