// Credential requests: saved secrets the application fetches from the keyring, the passwords it
// asks a person for, and the inline ("ephemeral:") secrets kept in memory for a session or tunnel.
#include <algorithm>

#include "quarrin/base/person_text.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/protocol/methods.hpp"
#include "gui_hub_internal.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

using protocol::CredentialError;
using protocol::CredentialSecret;
using protocol::RpcResponse;

// ---- credential provider ------------------------------------------------------------------

namespace {

// How one kind of credential request words each way it can end without a secret, in both forms:
// the window shows its language, an agent and the audit log read English.
struct CredentialTexts {
  // The first three word a request that got no reply; the rest word a reply that holds no usable
  // secret.
  text::PersonText no_client;
  text::PersonText disconnected;
  text::PersonText timed_out;
  text::PersonText refused;          // before the window's own error message
  text::PersonText empty;            // the answer holds no result
  text::PersonText unreadable;       // the answer is no CredentialSecret
  bool unreadable_says_why = false;  // the reader's words follow `unreadable`
};

// The window's own words for a refusal: the message in English, and its Chinese in the error's
// data ("chinese") when it gave one, so that each reader reads its language.
text::PersonText window_refusal(const protocol::RpcError& error) {
  // Without data, or when it isn't an object or its "chinese" isn't a string, the English message
  // alone is used, so odd data can't hide the refusal.
  if (error.data && error.data->is_object()) {
    if (auto chinese = error.data->find("chinese"); chinese != error.data->end() && chinese->is_string())
      return text::PersonText(error.message, chinese->get<std::string>());
  }
  return text::PersonText(error.message);
}

// The secret a keychain.fetch answer carries. The answer is wiped whatever happens; every other
// outcome is a CredentialError worded by `texts`.
CredentialSecret credential_from(ReverseRpcResult& outcome, const CredentialTexts& texts) {
  // Three kinds are worded by the caller's texts and reported as an unavailable keychain.
  // PayloadTooLarge and Serialization become internal errors in the error's own words.
  if (auto* error = std::get_if<ReverseRpcError>(&outcome)) {
    switch (error->kind) {
      case ReverseRpcError::Kind::NoClient: throw CredentialError::keychain_unavailable(texts.no_client);
      case ReverseRpcError::Kind::Disconnected: throw CredentialError::keychain_unavailable(texts.disconnected);
      case ReverseRpcError::Kind::TimedOut: throw CredentialError::keychain_unavailable(texts.timed_out);
      case ReverseRpcError::Kind::PayloadTooLarge: throw CredentialError::internal(error->to_string());
      case ReverseRpcError::Kind::Serialization: throw CredentialError::internal(error->detail);
    }
  }
  RpcResponse& response = std::get<RpcResponse>(outcome);
  // The outcome is taken by non-const reference, so the wipe reaches the caller's reply itself and
  // not a copy of it.
  const detail::WipeOnExit wipe(response);
  // With an empty `refused`, the window's sentence stands alone; both callers use this when a
  // person was asked.
  if (response.error) throw CredentialError::keychain_unavailable(texts.refused + window_refusal(*response.error));
  if (!response.result) throw CredentialError::keychain_unavailable(texts.empty);
  try {
    return protocol::decode<CredentialSecret>(*response.result);
  } catch (const json::Error& e) {
    throw CredentialError::keychain_unavailable(
        texts.unreadable_says_why ? texts.unreadable + text::PersonText(std::string(e.what())) : texts.unreadable);
  }
}

}  // namespace

rt::awaitable<CredentialSecret> GuiHub::fetch_credential(std::string reference) {
  constexpr std::string_view kEphemeralPrefix = "ephemeral:";
  // The bare prefix, 10 characters long, passes the test for more than 9 and is looked up like any
  // other. Both ways out of this branch leave the method, so an ephemeral reference is never sent
  // to a client.
  if (reference.size() > kEphemeralPrefix.size() - 1 && reference.starts_with(kEphemeralPrefix)) {
    auto secret = lookup_ephemeral_credential(reference);
    if (!secret)
      throw CredentialError::keychain_unavailable(text::both(
          "ephemeral credential '" + reference + "' expired or removed", "临时凭据“" + reference + "”已过期或已移除"));
    // The lookup gave a copy, so the stored secret stays and the same reference can be fetched
    // again until it is removed.
    co_return std::move(*secret);
  }
  json::Value params;
  try {
    params = json::Value::object();
    params["ref_id"] = reference;
  } catch (const std::exception& e) {
    throw CredentialError::internal(std::string("failed serializing keychain.fetch request: ") + e.what());
  }
  // The keyring's time, or a person's once the application says it asks one (its unlock prompt,
  // the password sheet); what the person was asked is told in the person's words.
  bool person = false;
  // Two limits are passed: the keyring's, and the longer wait for a person. The flag lives in this
  // coroutine's frame, so its address stays valid during the wait, and it is read only afterwards.
  ReverseRpcResult outcome = co_await send_reverse_rpc(
      std::string(protocol::reverse_methods::kKeychainFetch), std::move(params), kKeychainFetchLimit,
      Audience::PreferApplication, std::chrono::duration_cast<std::chrono::milliseconds>(kCredentialAskLimit), &person);
  const std::string quoted = "'" + reference + "'";
  // Worded for the case where no person was asked; the block below replaces three of these texts
  // before credential_from picks one.
  CredentialTexts texts{
      .no_client = text::both("cannot fetch keyring credential " + quoted + ": no GUI client connected",
                              "无法取得密钥环凭据 " + quoted + "：没有已连接的图形界面客户端"),
      .disconnected = text::both("GUI client disconnected during keychain.fetch for " + quoted,
                                 "为 " + quoted + " 执行 keychain.fetch 时图形界面客户端断开了连接"),
      .timed_out = text::both("keychain.fetch timed out for " + quoted, "为 " + quoted + " 执行 keychain.fetch 超时"),
      .refused =
          text::both("keychain.fetch failed for " + quoted + ": ", "为 " + quoted + " 执行 keychain.fetch 失败："),
      .empty = text::both("keychain.fetch returned empty result for " + quoted,
                          "为 " + quoted + " 执行 keychain.fetch 返回了空结果"),
      .unreadable = text::both("invalid CredentialSecret payload for " + quoted + ": ",
                               quoted + " 的 CredentialSecret 内容无效："),
      .unreadable_says_why = true,
  };
  if (person) {
    // Only a request that got no reply is logged here; a refusal sent by the window is a response
    // and skips this.
    if (const auto* error = std::get_if<ReverseRpcError>(&outcome)) {
      detail::gui_hub_log()->info("keychain.fetch asked the person and got nothing ref={} outcome={}", reference,
                                  error->to_string());
      // Whole seconds, rounded down: a limit of 90500 ms reads as 90. It comes from the error
      // because either of the two limits may have applied.
      const std::string seconds = std::to_string(error->limit_ms / 1000);
      texts.timed_out = text::both("nobody answered Quarrin's question for the secret within " + seconds + " seconds",
                                   seconds + " 秒内没有人回答 Quarrin 对该密钥的询问");
    }
    texts.disconnected =
        text::both("Quarrin's window closed before the secret was given", "在给出密钥之前 Quarrin 的窗口已关闭");
    // The window's own sentence (a cancelled sheet, a refused unlock).
    texts.refused = {};
  }
  co_return credential_from(outcome, texts);
}

rt::awaitable<CredentialSecret> GuiHub::ask_credential(protocol::CredentialQuestion question) {
  // A key path alone decides what is asked for: with one it is that key's passphrase, without one
  // the password.
  const bool passphrase = !question.key_path.empty();
  const std::string who = question.username + "@" + question.host;
  // What is asked, as the failures name it: a password, or the passphrase of a key file.
  const text::PersonText what =
      passphrase ? text::both("passphrase of key '" + question.key_path + "'", "密钥“" + question.key_path + "”的口令")
                 : text::both("password", "密码");
  json::Value params;
  try {
    params = json::Value::object();
    // Sent through the same method as a keyring fetch, so a reference is needed; a fresh one is
    // made for each question, and the "ask" object carries the actual question.
    params["ref_id"] = "ask:" + uuid_v4();
    json::Value ask = json::Value::object();
    ask["purpose"] = passphrase ? "passphrase" : "password";
    if (passphrase) ask["key_path"] = question.key_path;
    ask["host"] = question.host;
    ask["port"] = question.port;
    ask["username"] = question.username;
    ask["attempt"] = question.attempt;
    ask["retry"] = question.retry;
    // Optional fields are left out when empty or false, while attempt and retry are always sent.
    if (!question.saved_host.empty()) ask["saved_host"] = question.saved_host;
    if (question.no_agent) ask["no_agent"] = true;
    if (question.agent_refused) ask["agent_refused"] = true;
    params["ask"] = std::move(ask);
  } catch (const std::exception& e) {
    throw CredentialError::internal(std::string("failed serializing the password question: ") + e.what());
  }
  // The person's limit applies from the start, as this request always asks someone; no flag is
  // needed to learn that.
  ReverseRpcResult outcome = co_await send_reverse_rpc(std::string(protocol::reverse_methods::kKeychainFetch),
                                                       std::move(params), kCredentialAskLimit);
  const std::string& en = what.english();
  const std::string& zh = what.chinese();
  // One sentence serves three outcomes: a timeout, which adds the seconds, an answer without a
  // result, and an empty password. For a password and root@db1 it reads "no password for root@db1
  // was given".
  const text::PersonText none_given =
      text::both("no " + en + " for " + who + " was given", "没有输入 " + who + " 的" + zh);
  // This conversion compiles only while the limit is a whole number of seconds by type, so the
  // message can't round it.
  const std::string seconds = std::to_string(std::chrono::seconds(kCredentialAskLimit).count());
  CredentialSecret secret = credential_from(
      outcome,
      {
          .no_client = text::both("Quarrin's window is not open to ask for the " + en + " of " + who,
                                  "Quarrin 的窗口未打开，无法询问 " + who + " 的" + zh),
          .disconnected = text::both("Quarrin's window closed while it asked for the " + en + " of " + who,
                                     "Quarrin 的窗口在询问 " + who + " 的" + zh + "时关闭了"),
          .timed_out = text::both(none_given.english() + " within " + seconds + " seconds",
                                  seconds + " 秒内" + none_given.chinese()),
          .refused = {},
          .empty = none_given,
          .unreadable = text::both("Quarrin's answer to the " + en + " question for " + who + " could not be read",
                                   "无法读取 Quarrin 对 " + who + " 的" + zh + "询问的回答"),
      });
  // A key's passphrase also comes back in the password field. An empty string counts as no answer,
  // so callers get a secret with a non-empty password or an exception.
  if (!secret.password || secret.password->empty()) throw CredentialError::keychain_unavailable(none_given);
  co_return secret;
}

// ---- ephemeral credentials ----------------------------------------------------------------

std::string GuiHub::register_ephemeral_credential(CredentialSecret secret) {
  std::string reference = "ephemeral:" + uuid_v4();
  // Eviction and insertion share one exclusive lock, so no other thread sees the store above its
  // limit or fills the freed place.
  std::unique_lock lock(store_mu_);
  auto& store = *store_;
  // Makes room before adding: at the limit one secret goes and one comes, leaving the count
  // unchanged. The second condition keeps front() off an empty queue.
  while (store.credentials.size() >= kMaxEphemeralCredentials && !store.order.empty()) {
    std::string oldest = std::move(store.order.front());
    store.order.pop_front();
    store.credentials.erase(oldest);
    // Only the session's side is updated. A tunnel may still list the evicted reference, and
    // looking it up then finds nothing.
    store.detach_ref_from_session(oldest);
  }
  store.credentials.emplace(reference, std::move(secret));
  // The queue follows registration, not use: a lookup doesn't move a reference back, so one in
  // steady use can still be the oldest.
  store.order.push_back(reference);
  return reference;
}

void GuiHub::remove_ephemeral_credential(std::string_view reference) {
  const std::string ref(reference);
  {
    // The inner scope releases store_mu_ before tunnels_mu_ is taken. The methods here hold one of
    // the two at a time, so those that take them in the opposite order can't deadlock.
    std::unique_lock lock(store_mu_);
    store_->erase_secret(ref);
    store_->detach_ref_from_session(ref);
  }
  std::unique_lock lock(tunnels_mu_);
  for (auto it = tunnel_bindings_.begin(); it != tunnel_bindings_.end();) {
    std::erase(it->second, ref);
    // erase returns the next element, so the loop must not advance again. Dropping emptied lists
    // keeps the rule that a tunnel has an entry only while it lists something.
    it = it->second.empty() ? tunnel_bindings_.erase(it) : std::next(it);
  }
}

void GuiHub::clear_all_ephemeral_credentials() {
  {
    // The whole store is replaced under one lock, so secrets, eviction order, owners and session
    // lists vanish together and none can refer to a lost part.
    std::unique_lock lock(store_mu_);
    *store_ = detail::EphemeralCredentialStore{};
  }
  std::unique_lock lock(tunnels_mu_);
  tunnel_bindings_.clear();
}

void GuiHub::bind_ephemeral_credentials_to_session(std::uint32_t session_id, std::vector<std::string> references) {
  if (references.empty()) return;
  std::unique_lock lock(store_mu_);
  auto& store = *store_;
  for (auto& ref : references) {
    // A reference may have been evicted or removed since it was registered; it is skipped
    // silently, and no list is created for it.
    if (!store.credentials.contains(ref)) continue;
    auto owner = store.owners.find(ref);
    // A reference belongs to one session at a time. If it is bound to 3 and now to 5, it leaves
    // 3's list first, so cleaning up 3 no longer erases a secret that 5 uses. Detaching must come
    // before the new owner is recorded, so that it acts on the old one.
    if (owner != store.owners.end() && owner->second != session_id) store.detach_ref_from_session(ref);
    store.owners[ref] = session_id;
    auto& list = store.session_bindings[session_id];
    // Binding the same reference twice lists it once. The move comes last because the lines above
    // still need the string.
    if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(std::move(ref));
  }
}

void GuiHub::cleanup_session_ephemeral_credentials(std::uint32_t session_id) {
  std::unique_lock lock(store_mu_);
  auto& store = *store_;
  auto it = store.session_bindings.find(session_id);
  if (it == store.session_bindings.end()) return;
  // The list is moved out before its entry is erased, since erasing destroys it. With the entry
  // gone, the loop has only the owner and the secret left to remove.
  std::vector<std::string> refs = std::move(it->second);
  store.session_bindings.erase(it);
  for (const auto& ref : refs) {
    store.owners.erase(ref);
    store.erase_secret(ref);
  }
}

void GuiHub::bind_ephemeral_credentials_to_tunnel(const TunnelKey& tunnel, std::vector<std::string> references) {
  if (references.empty()) return;
  std::vector<std::string> kept;
  {
    // Reading is enough here, so a shared lock lets lookups go on meanwhile. References whose
    // secret is gone are left out of the binding.
    std::shared_lock lock(store_mu_);
    for (auto& ref : references) {
      if (store_->credentials.contains(ref)) kept.push_back(std::move(ref));
    }
  }
  // Must come before the operator[] below, which would otherwise create an empty entry for the
  // tunnel.
  if (kept.empty()) return;
  std::unique_lock lock(tunnels_mu_);
  auto& list = tunnel_bindings_[tunnel];
  for (auto& ref : kept) {
    // Unlike sessions, tunnels have no owner record: several may list the same reference, and it
    // may be bound to a session too.
    if (std::find(list.begin(), list.end(), ref) == list.end()) list.push_back(std::move(ref));
  }
}

void GuiHub::cleanup_tunnel_ephemeral_credentials(const TunnelKey& tunnel) {
  std::vector<std::string> refs;
  {
    std::unique_lock lock(tunnels_mu_);
    auto it = tunnel_bindings_.find(tunnel);
    if (it == tunnel_bindings_.end()) return;
    // Taking the list out lets tunnels_mu_ be released before the secrets are erased under
    // store_mu_. A second cleanup of the same tunnel finds no entry and returns.
    refs = std::move(it->second);
    tunnel_bindings_.erase(it);
  }
  if (refs.empty()) return;
  std::unique_lock lock(store_mu_);
  // A secret shared by several tunnels goes with the first one cleaned up. It is also detached
  // from its session, which would otherwise keep listing a reference without a secret.
  for (const auto& ref : refs) {
    store_->erase_secret(ref);
    store_->detach_ref_from_session(ref);
  }
}

std::optional<CredentialSecret> GuiHub::lookup_ephemeral_credential(std::string_view reference) const {
  std::shared_lock lock(store_mu_);
  auto it = store_->credentials.find(std::string(reference));
  if (it == store_->credentials.end()) return std::nullopt;
  // Copied while the lock is held, so the caller's secret outlives a later removal or eviction;
  // wiping that copy is not done here.
  return it->second;
}

std::size_t GuiHub::ephemeral_credential_count() const {
  std::shared_lock lock(store_mu_);
  // Counts stored secrets whether or not a session or tunnel is bound to them.
  return store_->credentials.size();
}

std::vector<std::string> GuiHub::session_ephemeral_references(std::uint32_t session_id) const {
  std::shared_lock lock(store_mu_);
  // Uses find, not operator[], so asking about an unknown session gives an empty list and leaves
  // no entry behind.
  auto it = store_->session_bindings.find(session_id);
  return it == store_->session_bindings.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> GuiHub::tunnel_ephemeral_references(const TunnelKey& tunnel) const {
  std::shared_lock lock(tunnels_mu_);
  auto it = tunnel_bindings_.find(tunnel);
  // A snapshot that may still name references whose secret was evicted or removed with a session,
  // because neither of those paths touches the tunnel lists.
  return it == tunnel_bindings_.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace quarrin::daemon
