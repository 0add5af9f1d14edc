// The daemon's questions to the application, answered fail-closed.
#include "quarrin/app/store/reverse_requests.hpp"

#include <chrono>

#include "keyring/utf8.hpp"
#include "quarrin/app/async/failure_log.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "store/failures.hpp"
#include "quarrin/app/oversight/store_ops.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

// The daemon's own limit for a host-key answer; a sheet left open longer is withdrawn.
constexpr std::chrono::seconds kHostKeyAnswerLimit{120};

RpcResponse error_answer(const RpcRequest& request, TovanErrorCode kind, std::string message) {
  return RpcResponse::err(request.id, RpcError::from_code(kind, std::move(message)));
}

// The secret as the answer's result. Each value is made at its final size and moved into the
// tree, so the link's writer wipes the only copy after sending it.
std::optional<JsonValue> credential_result(const CredentialSecret& secret) {
  JsonValue result = JsonValue::object();
  for (const auto& [key, field] : credential_fields()) {
    const auto& value = secret.*field;
    if (!value) continue;
    if (!detail::is_valid_utf8(value->view())) {
      json::wipe(result);
      return std::nullopt;
    }
    std::string text(value->view());
    result[std::string(key)] = std::move(text);
  }
  return result;
}

std::optional<HostKeyQuestion> read_host_key_question(const std::optional<JsonValue>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  HostKeyQuestion q;
  const std::string* host = nullptr;
  const std::string* key_type = nullptr;
  const std::string* fingerprint = nullptr;
  std::optional<std::int64_t> port;
  if (auto* v = member(*params, "host")) host = string_value(*v);
  if (auto* v = member(*params, "port")) port = int_value(*v);
  if (auto* v = member(*params, "key_type")) key_type = string_value(*v);
  if (auto* v = member(*params, "fingerprint")) fingerprint = string_value(*v);
  if (!host || !key_type || !fingerprint || !port || *port < 0 || *port > 65535) return std::nullopt;
  q.host = *host;
  q.port = static_cast<std::uint16_t>(*port);
  q.key_type = *key_type;
  q.fingerprint = *fingerprint;
  if (auto* v = member(*params, "changed")) q.changed = bool_value(*v).value_or(false);
  if (auto* v = member(*params, "previous_key_type"); v && string_value(*v)) q.previous_key_type = *string_value(*v);
  if (auto* v = member(*params, "previous_fingerprint"); v && string_value(*v))
    q.previous_fingerprint = *string_value(*v);
  if (auto* v = member(*params, "message"); v && string_value(*v)) q.message = *string_value(*v);
  // A recorded key given means a change, whatever the flag says: warn rather than not.
  if (q.previous_fingerprint) q.changed = true;
  return q;
}

}  // namespace

ReverseRequests::ReverseRequests(AppStore& store) : store_(store) {}

RpcResponse ReverseRequests::deallocated(const RpcRequest& request) {
  return error_answer(request, TovanErrorCode::InternalError, "AppStore deallocated");
}

asio::awaitable<RpcResponse> ReverseRequests::handle_reverse_rpc_request(RpcRequest request) {
  const std::string& method = request.method;
  if (method == reverse_methods::kKeychainFetch) co_return co_await handle_keychain_fetch(std::move(request));
  if (method == reverse_methods::kApprovalRequest)
    co_return co_await store_.approvals().handle_command_approval_request(std::move(request));
  if (method == reverse_methods::kSftpDiffApproval)
    co_return co_await store_.approvals().handle_sftp_diff_approval_request(std::move(request));
  if (method == kHostKeyConfirm) co_return co_await handle_host_key_confirm(std::move(request));
  co_return error_answer(request, TovanErrorCode::MethodNotFound, "Unsupported reverse RPC method: " + method);
}

asio::awaitable<RpcResponse> ReverseRequests::handle_keychain_fetch(RpcRequest request) {
  std::optional<KeychainFetchRequest> params;
  if (request.params) {
    try {
      params = read<KeychainFetchRequest>(*request.params);
    } catch (const std::exception&) {
    }
  }
  if (!params) co_return error_answer(request, TovanErrorCode::InvalidParams, "Invalid keychain.fetch parameters");

  const std::string ref = params->ref_id;
  // Named, not a temporary of the co_await expression: GCC 12 mishandles those.
  auto lookup = [ref](KeychainStoreProtocol& keychain) -> std::optional<CredentialSecret> {
    auto found = keychain.fetch_credential(ref);
    // A hub node without a key of its own uses the default node's.
    if (!found && ref.starts_with(QuarrinConstants::kKeychainBrisleP2pPrefix) && ref != kBrisleDefaultRef)
      return keychain.fetch_credential(kBrisleDefaultRef);
    return found;
  };
  std::optional<CredentialSecret> secret;
  try {
    secret = co_await store_.run_keychain(std::move(lookup));
  } catch (...) {
    const auto error = std::current_exception();
    if (is_aborted(error)) throw;
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable, AppStore::describe(error));
  }
  if (!secret)
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable,
                           "No keyring item found for ref_id '" + ref + "'");
  std::optional<JsonValue> result = credential_result(*secret);
  if (!result)
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable,
                           "The keyring item for ref_id '" + ref + "' cannot be written as JSON");
  RpcResponse answer = RpcResponse::ok(request.id, std::move(*result));
  co_return answer;
}

asio::awaitable<RpcResponse> ReverseRequests::handle_host_key_confirm(RpcRequest request) {
  auto question = read_host_key_question(request.params);
  if (!question) co_return error_answer(request, TovanErrorCode::InvalidParams, "Invalid host_key.confirm parameters");
  std::shared_ptr<HostKeyPrompt> prompt = store_.internals().host_key_prompt;
  bool accepted = false;
  if (prompt) {
    try {
      auto answer = co_await rt::timeout(kHostKeyAnswerLimit, prompt->confirm_host_key(*question));
      accepted = answer.value_or(false);
    } catch (...) {
      if (is_aborted(std::current_exception())) throw;
      detail::report_callback_failure("the host-key prompt");
    }
  }
  co_return RpcResponse::ok(request.id, JsonValue{{"accept", accepted}});
}

}  // namespace quarrin::app
