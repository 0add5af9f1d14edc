// The daemon's questions to the application, answered fail-closed.
#include "quarrin/app/store/reverse_requests.hpp"

#include <chrono>

#include "quarrin/base/text.hpp"
#include "quarrin/app/async/failure_log.hpp"
#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/app/records/rpc.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/base/log.hpp"
#include "store/failures.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

// The daemon's own limit for a host-key answer; a sheet left open longer is withdrawn.
constexpr std::chrono::seconds kHostKeyAnswerLimit{120};
// Within the daemon's 120 s for a password question, so the sheet goes before the daemon gives up.
constexpr std::chrono::seconds kPasswordAnswerLimit{115};

// The "ask" object of a password question; none when the request is a keyring fetch.
std::optional<PasswordQuestion> read_password_question(const std::optional<JsonValue>& params) {
  if (!params || !params->is_object()) return std::nullopt;
  const JsonValue* ask = member(*params, "ask");
  if (!ask || !ask->is_object()) return std::nullopt;
  PasswordQuestion q;
  const std::string* host = nullptr;
  const std::string* username = nullptr;
  std::optional<std::int64_t> port, attempt;
  if (auto* v = member(*ask, "host")) host = string_value(*v);
  if (auto* v = member(*ask, "username")) username = string_value(*v);
  if (auto* v = member(*ask, "port")) port = int_value(*v);
  if (auto* v = member(*ask, "attempt")) attempt = int_value(*v);
  if (!host || !username || !port || *port < 1 || *port > 65535) return std::nullopt;
  q.host = *host;
  q.username = *username;
  q.port = static_cast<std::uint16_t>(*port);
  if (attempt && *attempt >= 1 && *attempt <= 100) q.attempt = static_cast<std::uint32_t>(*attempt);
  if (auto* v = member(*ask, "retry")) q.retry = bool_value(*v).value_or(false);
  if (auto* v = member(*ask, "saved_host"); v && string_value(*v)) q.saved_host = *string_value(*v);
  if (auto* v = member(*ask, "no_agent")) q.no_agent = bool_value(*v).value_or(false);
  if (auto* v = member(*ask, "agent_refused")) q.agent_refused = bool_value(*v).value_or(false);
  if (auto* v = member(*ask, "purpose"); v && string_value(*v) && *string_value(*v) == "passphrase") {
    // A passphrase question names its key: without one it is no question to show.
    const std::string* key = nullptr;
    if (auto* k = member(*ask, "key_path")) key = string_value(*k);
    if (!key || key->empty()) return std::nullopt;
    q.key_path = *key;
  }
  return q;
}

// The secret as the answer's result. Each value is made at its final size and moved into the
// tree, so the link's writer wipes the only copy after sending it.
std::optional<JsonValue> credential_result(const CredentialSecret& secret) {
  JsonValue result = JsonValue::object();
  for (const auto& [key, field] : credential_fields()) {
    const auto& value = secret.*field;
    if (!value) continue;
    if (!text::is_valid_utf8(value->view())) {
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

bool is_locked(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const KeyringError& e) {
    return e.kind() == KeyringError::Kind::Locked;
  } catch (...) {
  }
  return false;
}

// The daemon's wait for one answer: short enough that a daemon too old to know the word costs
// nothing worth noticing.
constexpr std::chrono::milliseconds kPersonAskedNoticeLimit{2000};

}  // namespace

ReverseRequests::ReverseRequests(AppStore& store) : store_(store) {}

asio::awaitable<void> ReverseRequests::tell_daemon_person_asked(const RpcRequest& request) {
  if (!request.id || request.id->is_number()) co_return;
  JsonValue params = JsonValue::object();
  params["request_id"] = request.id->string();
  try {
    co_await store_.rpc_call_raw(std::string(methods::kKeychainAskingPerson), std::move(params),
                                 kPersonAskedNoticeLimit);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    // The daemon then waits only its own time for the keyring; the person is asked all the same.
    log::get("quarrin_app::keyring")
        ->info("quarrin-core was not told that the person is asked: {}", AppStore::describe(std::current_exception()));
  }
}

RpcResponse ReverseRequests::deallocated(const RpcRequest& request) {
  return error_answer(request, TovanErrorCode::InternalError, "AppStore deallocated");
}

asio::awaitable<RpcResponse> ReverseRequests::handle_reverse_rpc_request(RpcRequest request) {
  const std::string& method = request.method;
  if (method == reverse_methods::kKeychainFetch) co_return co_await handle_secret_fetch(std::move(request));
  if (method == reverse_methods::kApprovalRequest)
    co_return co_await store_.approval_requests().handle_command_approval_request(std::move(request));
  if (method == reverse_methods::kSftpDiffApproval)
    co_return co_await store_.approval_requests().handle_sftp_diff_approval_request(std::move(request));
  if (method == kHostKeyConfirm) co_return co_await handle_host_key_confirm(std::move(request));
  co_return error_answer(request, TovanErrorCode::MethodNotFound, "Unsupported reverse RPC method: " + method);
}

asio::awaitable<RpcResponse> ReverseRequests::handle_secret_fetch(RpcRequest request) {
  // A question for the person, not for the keyring: nothing is looked up.
  if (request.params && request.params->is_object() && member(*request.params, "ask")) {
    co_return co_await handle_password_question(std::move(request));
  }
  std::optional<SecretFetchRequest> params;
  if (request.params) {
    try {
      params = read<SecretFetchRequest>(*request.params);
    } catch (const std::exception&) {
    }
  }
  if (!params) co_return error_answer(request, TovanErrorCode::InvalidParams, "Invalid keychain.fetch parameters");
  // Attached, this program is the only one the daemon lets open anything. Otherwise (a daemon it
  // did not start) another program may open a saved host there: the keyring's secrets go only
  // while this program is opening a connection itself (a call in flight, or one of its sessions or
  // forwards still connecting: an open returns before its login).
  if (!store_.uses_embedded_transport() && !store_.connection().is_application() && !opening_own_connection()) {
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable,
                           "this window is opening no connection: it gives the keyring's secrets only to the "
                           "connections it opens itself");
  }

  const std::string ref = params->ref_id;
  // Named, not a temporary of the co_await expression: GCC 12 mishandles those. First without
  // the keyring's unlock prompt: the daemon waits for the keyring briefly, and is told before a
  // person is asked.
  const auto lookup_with = [ref](bool quietly) {
    return [ref, quietly](SecretStore& keyring) -> std::optional<CredentialSecret> {
      const auto fetch = [&](std::string_view r) {
        return quietly ? keyring.fetch_credential_quietly(r) : keyring.fetch_credential(r);
      };
      auto found = fetch(ref);
      // A hub node without a key of its own uses the default node's.
      if (!found && ref.starts_with(QuarrinConstants::kBrisleP2pSecretPrefix) && ref != kBrisleDefaultRef)
        return fetch(kBrisleDefaultRef);
      return found;
    };
  };
  std::optional<CredentialSecret> secret;
  std::exception_ptr failure;
  for (int pass = 0; pass < 2; ++pass) {
    const bool quietly = pass == 0;
    failure = nullptr;
    try {
      auto lookup = lookup_with(quietly);
      secret = co_await store_.run_keyring(std::move(lookup));
    } catch (...) {
      failure = std::current_exception();
      if (is_aborted(failure)) throw;
    }
    if (secret && !quietly) {
      // The person unlocked the keyring at its prompt: the header and the MCP token catch up.
      const auto& problem = *store_.connection().keyring_problem;
      if (problem && problem->kind == KeyringProblem::Kind::Locked) store_.connection().recheck_keyring_quietly();
    }
    if (secret || !quietly || !is_locked(failure)) break;
    // Only the unlock prompt can give it: a person's time from here.
    co_await tell_daemon_person_asked(request);
  }
  if (!secret) {
    // A saved password host whose password the keyring cannot give: asked of the person, as
    // ssh and the other clients do, rather than failing the login over the keyring.
    if (auto question = saved_host_question(ref, failure); question && store_.internals().password_prompt) {
      co_await tell_daemon_person_asked(request);
      co_return co_await ask_person(std::move(request), std::move(*question), ref);
    }
    if (failure) co_return error_answer(request, TovanErrorCode::KeychainUnavailable, AppStore::describe(failure));
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable,
                           "No keyring item found for ref_id '" + ref + "'");
  }
  std::optional<JsonValue> result = credential_result(*secret);
  if (!result)
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable,
                           "The keyring item for ref_id '" + ref + "' cannot be written as JSON");
  RpcResponse answer = RpcResponse::ok(request.id, std::move(*result));
  co_return answer;
}

bool ReverseRequests::opening_own_connection() const {
  if (const auto& client = store_.client(); client && client->connecting_call_in_flight()) return true;
  for (const auto& [id, info] : *store_.sessions) {
    if (info.state == SessionState::Connecting || info.state == SessionState::Reconnecting) return true;
  }
  for (const auto& [id, status] : *store_.port_forward_status_store.statuses) {
    if (status.state == PortForwardState::Starting || status.state == PortForwardState::Reconnecting) return true;
  }
  return false;
}

asio::awaitable<RpcResponse> ReverseRequests::handle_password_question(RpcRequest request) {
  auto question = read_password_question(request.params);
  if (!question) co_return error_answer(request, TovanErrorCode::InvalidParams, "Invalid password question");
  co_return co_await ask_person(std::move(request), std::move(*question), std::nullopt);
}

std::optional<PasswordQuestion> ReverseRequests::saved_host_question(const std::string& ref,
                                                                     const std::exception_ptr& failure) const {
  for (const HostItem& host : *store_.hosts) {
    if (host.protocol != HostProtocol::Ssh || !host.keychain_ref || *host.keychain_ref != ref) continue;
    if (host.auth_type != AuthType::Password && host.auth_type != AuthType::KeyboardInteractive) return std::nullopt;
    PasswordQuestion q;
    q.host = host.hostname;
    q.port = host.port;
    q.username = host.username;
    q.saved_host = host.name;
    // With no keyring at all there is nowhere to remember it; a locked one may still take it.
    q.offer_remember = true;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const KeyringError& e) {
        q.offer_remember = e.kind() != KeyringError::Kind::ServiceUnavailable;
      } catch (...) {
        q.offer_remember = false;
      }
    }
    return q;
  }
  return std::nullopt;
}

asio::awaitable<RpcResponse> ReverseRequests::ask_person(RpcRequest request, PasswordQuestion question,
                                                         std::optional<std::string> remember_under) {
  std::shared_ptr<LoginPasswordPrompt> prompt = store_.internals().password_prompt;
  if (!prompt) {
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable,
                           "this window has no password sheet to ask for it", "此窗口没有可用于询问的密码表单");
  }
  if (!remember_under) question.offer_remember = false;
  const bool may_remember = question.offer_remember;
  const bool passphrase = !question.key_path.empty();
  std::optional<std::optional<PasswordAnswer>> answer;
  try {
    answer = co_await rt::timeout(kPasswordAnswerLimit, prompt->ask_password(std::move(question)));
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    detail::report_callback_failure("the password prompt");
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable, "the password sheet failed", "密码表单出错");
  }
  // The daemon puts these words into the login's failure, which the person reads in their
  // language and an agent in English: both forms go.
  if (!answer) {
    co_return passphrase ? error_answer(request, TovanErrorCode::KeychainUnavailable,
                                        "no passphrase was typed within two minutes", "两分钟内没有输入口令")
                         : error_answer(request, TovanErrorCode::KeychainUnavailable,
                                        "no password was typed within two minutes", "两分钟内没有输入密码");
  }
  if (!*answer || (*answer)->password.empty()) {
    co_return passphrase ? error_answer(request, TovanErrorCode::KeychainUnavailable,
                                        "the passphrase question was cancelled", "口令询问已取消")
                         : error_answer(request, TovanErrorCode::KeychainUnavailable,
                                        "the password question was cancelled", "密码询问已取消");
  }
  CredentialSecret secret;
  secret.password = std::move((*answer)->password);
  std::optional<JsonValue> result = credential_result(secret);
  if (!result) {
    co_return error_answer(request, TovanErrorCode::KeychainUnavailable,
                           "the password typed is not valid text and cannot be sent",
                           "输入的密码不是有效文本，无法发送");
  }
  if (may_remember && (*answer)->remember) {
    // The login goes on whether or not the keyring takes it; a refusal is logged, not shown.
    auto save = [secret = std::move(secret), ref = *remember_under](SecretStore& keyring) {
      keyring.save_credential(secret, ref);
    };
    try {
      co_await store_.run_keyring(std::move(save));
    } catch (...) {
      if (is_aborted(std::current_exception())) throw;
      detail::report_callback_failure("remembering a typed password in the keyring");
    }
  }
  co_return RpcResponse::ok(request.id, std::move(*result));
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
