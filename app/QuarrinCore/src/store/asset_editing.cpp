// Saved folders, hosts, quick commands and highlight sets edited through the daemon.
#include "quarrin/app/store/asset_editing.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "quarrin/app/async/failure_log.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/records/records.hpp"
#include "quarrin/app/records/rpc.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "store/open_support.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

// The first element with the record's id is replaced in place, else the record is appended.
template <class R>
void replace_or_append(Published<std::vector<R>>& list, const R& record) {
  // A replaced record keeps its place and a new one goes last. Nothing is sorted here, so a
  // changed sort_order does not move the record in the vector.
  list.modify([&](std::vector<R>& items) {
    auto it = std::find_if(items.begin(), items.end(), [&](const R& r) { return r.id == record.id; });
    if (it == items.end())
      items.push_back(record);
    else
      *it = record;
  });
}

template <class R>
void remove_all(Published<std::vector<R>>& list, const std::string& id) {
  // An id that is not in the list removes nothing, so a record already gone is no error.
  list.modify([&](std::vector<R>& items) { std::erase_if(items, [&](const R& r) { return r.id == id; }); });
}

// The keyring item a host save writes, and what it held before, so that a save the daemon
// refused or that was abandoned leaves the item as it was: the old secret back, or no item when
// there was none. The reference stays the host's own, so its stored record and its sync do not
// change. Shared with the blocking jobs: an aborted save's job may still be queued or running
// when the undo is asked for, and whichever comes second sees what the first did.
class SecretUndo {
 public:
  SecretUndo(std::string ref, bool host_ref) : ref_(std::move(ref)), host_ref_(host_ref) {}
  const std::string& ref() const noexcept { return ref_; }

  void save(SecretStore& keyring, const CredentialSecret& secret) {
    std::lock_guard lock(mu_);
    // The undo came first: a job that was still queued then must not write the secret of an
    // abandoned save.
    if (undone_) return;
    // Read before the item is overwritten, and only for a reference the host already had; a
    // freshly made one has nothing to put back. If this read throws, saved_ stays false and an
    // undo leaves the keyring alone.
    if (host_ref_) previous_ = keyring.fetch_credential(ref_);
    keyring.save_credential(secret, ref_);
    // Set only once the write has returned, so an undo after a failed write neither restores nor
    // deletes.
    saved_ = true;
  }
  void undo(SecretStore& keyring) {
    std::lock_guard lock(mu_);
    // The mark is set even when nothing was saved, which is what stops a later save. Save then
    // undo restores the item; undo then save writes nothing; a second undo returns here.
    if (std::exchange(undone_, true) || !saved_) return;
    if (previous_)
      keyring.save_credential(*previous_, ref_);
    else
      keyring.delete_credential(ref_);
    // The old secret is not kept in memory longer than the undo needs it.
    previous_.reset();
  }

 private:
  // Held through the whole of save and undo, keyring calls included, so that an undo cannot run
  // between reading the old secret and writing the new one.
  std::mutex mu_;
  const std::string ref_;
  const bool host_ref_;  // a reference the host had: it may hold a secret to put back
  // Empty both for a new reference and for an old one without an item; undo deletes what was
  // written in either case.
  std::optional<CredentialSecret> previous_;
  bool saved_ = false;
  bool undone_ = false;
};

asio::awaitable<void> undo_keyring(AppStore& s, std::shared_ptr<SecretUndo> undo) {
  // Null means that no secret was given, so callers can pass their pointer unchecked.
  if (!undo) co_return;
  try {
    // The job holds its own share of the undo state, which therefore outlives this coroutine if
    // the wait is aborted.
    auto job = [undo](SecretStore& keyring) { undo->undo(keyring); };
    co_await s.run_keyring(std::move(job));
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;  // the job runs to its end all the same
    // Logged and not thrown, so that the caller of the save sees the daemon's refusal and not this
    // second failure.
    detail::report_callback_failure("restoring the keyring item of a host the daemon did not save");
  }
}

// Tried in this order when the answer is an object; the first key present gives the list.
const std::vector<std::string> kImportKeys{"hosts", "imported", "items"};

UpsertHostInput input_of(const HostItem& host) {
  UpsertHostInput in = protocol::upsert_input_of(host);
  apply_host_rules(in);
  return in;
}

}  // namespace

AssetEditor::AssetEditor(AppStore& store) : store_(store) {}

void AssetEditor::assets_mutated() const {
  // The callback is optional. Callers reach it after the store's lists have changed, so it can
  // read the new state.
  if (store_.on_assets_mutated) store_.on_assets_mutated();
}

// ---- folders ----

asio::awaitable<FolderItem> AssetEditor::create_folder(std::string name, std::optional<std::string> parent_id,
                                                       std::int64_t sort_order) {
  CreateFolderInput input;
  input.parent_id = std::move(parent_id);
  input.name = std::move(name);
  input.sort_order = sort_order;
  FolderItem folder =
      co_await store_.transport().call<FolderItem>(std::string(methods::kFoldersCreate), input, kCallTimeout);
  // The list takes the record the daemon answered with, not the input. A failed call throws above
  // and leaves the list as it was.
  replace_or_append(store_.folders, folder);
  assets_mutated();
  co_return folder;
}

asio::awaitable<FolderItem> AssetEditor::update_folder(std::string id, std::string name,
                                                       std::optional<std::string> parent_id, std::int64_t sort_order) {
  UpdateFolderInput input;
  input.id = std::move(id);
  input.parent_id = std::move(parent_id);
  input.name = std::move(name);
  input.sort_order = sort_order;
  FolderItem folder =
      co_await store_.transport().call<FolderItem>(std::string(methods::kFoldersUpdate), input, kCallTimeout);
  replace_or_append(store_.folders, folder);
  assets_mutated();
  co_return folder;
}

asio::awaitable<void> AssetEditor::delete_folder(std::string id) {
  co_await store_.rpc_call_raw(std::string(methods::kFoldersDelete), id_params(id), kCallTimeout);
  // Only this folder's own record goes from the list; the store's hosts and other folders are not
  // changed here.
  remove_all(store_.folders, id);
  assets_mutated();
}

// ---- hosts ----

asio::awaitable<HostItem> AssetEditor::upsert_host(UpsertHostInput input, std::optional<CredentialSecret> secret) {
  auto& s = store_;
  apply_host_rules(input);
  std::shared_ptr<SecretUndo> undo;
  if (secret) {
    // An empty reference counts as none, and the secret then gets a fresh one. Without a secret,
    // the input's reference is sent as it came.
    const bool host_ref = input.keychain_ref && !input.keychain_ref->empty();
    undo = std::make_shared<SecretUndo>(host_ref ? *input.keychain_ref : detail::uuid_text(), host_ref);
    input.keychain_ref = undo->ref();
  }
  // A password written into the proxy address goes to the keyring under the host's proxy
  // reference; the daemon keeps the address with its user, host and port, and fetches the
  // password when it dials.
  std::shared_ptr<SecretUndo> proxy_undo;
  std::optional<CredentialSecret> proxy_secret;
  if (input.proxy_addr) {
    protocol::ProxyAddressParts parts = protocol::split_proxy_password(*input.proxy_addr);
    if (parts.password) {
      // A reference already in extra is reused, so the new password overwrites the old item
      // instead of leaving it behind under another name.
      const std::optional<std::string> ref = protocol::proxy_keychain_ref(input.extra);
      proxy_undo = std::make_shared<SecretUndo>(ref ? *ref : "proxy-" + detail::uuid_text(), ref.has_value());
      // A JSON value of another kind, such as a string or an array, cannot take a named key.
      if (!input.extra.is_object()) input.extra = JsonValue::object();
      input.extra[std::string(protocol::kProxyKeychainRefKey)] = proxy_undo->ref();
      // From here on the request holds the address without its password; the secret travels to the
      // keyring alone.
      input.proxy_addr = std::move(parts.address);
      proxy_secret.emplace();
      proxy_secret->password = std::move(parts.password);
    }
  }
  // The presence of an id alone decides between update and create.
  const std::string method(input.id ? methods::kHostsUpdate : methods::kHostsCreate);
  // The secrets are in the keyring before the daemon is asked, so a host it saved can be used
  // at once.
  auto save = [&]() -> asio::awaitable<HostItem> {
    // The coroutine uses the locals through its closure, so `save` must stay alive until it ends.
    // It also moves both secrets out, so it can run only once.
    if (undo) {
      auto write = [undo, secret = std::move(*secret)](SecretStore& keyring) { undo->save(keyring, secret); };
      co_await s.run_keyring(std::move(write));
    }
    if (proxy_undo) {
      auto write = [proxy_undo, secret = std::move(*proxy_secret)](SecretStore& keyring) {
        proxy_undo->save(keyring, secret);
      };
      co_await s.run_keyring(std::move(write));
    }
    co_return co_await s.transport().call<HostItem>(method, input, kCallTimeout);
  };
  auto undo_both = [&]() -> asio::awaitable<void> {
    co_await undo_keyring(s, undo);
    co_await undo_keyring(s, proxy_undo);
  };
  std::optional<HostItem> saved;
  std::exception_ptr error;
  try {
    // An asio awaitable does not start until it is awaited: making the undo here runs nothing yet.
    auto saving = save();
    auto undoing = undo_both();
    saved = co_await rt::cleanup_on_cancel(std::move(saving), std::move(undoing));
  } catch (...) {
    error = std::current_exception();
    // An abort leaves at once, its undo having been handed to cleanup_on_cancel. Other errors are
    // kept for below, since C++ allows no co_await inside a handler.
    if (is_aborted(error)) throw;
  }
  if (!saved) {
    // The keyring is put back before the caller hears of the failure. Either undo may be null, and
    // neither replaces the kept error with a keyring failure.
    co_await undo_both();
    std::rethrow_exception(error);
  }
  const HostItem host = std::move(*saved);
  // This window's record of the store holds the host as saved, before anyone could take it back.
  s.store_changes.note_saved_host(host.id, std::string(protocol::wire_name(host.env)), host.mcp_enabled,
                                  host.mcp_policy_override
                                      ? std::optional<std::string>(protocol::wire_name(*host.mcp_policy_override))
                                      : std::nullopt);
  // Taken before the list receives the new record; afterwards the name that split tabs are
  // compared with would be lost.
  std::optional<std::string> old_name;
  if (auto it = s.hosts_by_id().find(host.id); it != s.hosts_by_id().end()) old_name = it->second.name;
  // A refresh whose reads are still under way settles its answer against these edits, so it does
  // not bring back the host as it was before this save.
  s.internals().host_edits.saved(host);
  replace_or_append(s.hosts, host);

  const auto address = s.assets().formatted_host_address(host.id);
  std::set<std::uint32_t> matched;
  // Walks a copy, because the loop body modifies the published map.
  for (const auto& [id, info] : std::map(*s.sessions)) {
    if (info.host_id != host.id) continue;
    // Noted before the comparison below, so the tabs are looked at even when the session record
    // itself did not change.
    matched.insert(id);
    SessionInfo updated = info;
    updated.host_name = host.name;
    updated.host_env = host.env;
    updated.protocol = host.protocol;
    if (address) updated.host_addr = *address;
    // Sessions that already show these values are not published again.
    if (updated != info) s.sessions.modify([&, id = id](auto& map) { map[id] = updated; });
  }
  if (!matched.empty()) {
    for (std::size_t i = 0; i < s.tabs->size(); ++i) {
      const TerminalTab& tab = (*s.tabs)[i];
      // A title the user chose is never replaced.
      if (tab.has_custom_title || tab.title == host.name) continue;
      const auto shown = tab.active_session_id();
      const bool lone = tab.root_node.pane_count() == 1 && shown && matched.contains(*shown);
      // A split tab's title is the name of the host last opened into its focused pane: it
      // follows that host's new name while the tab still holds one of its sessions.
      const auto ids = tab.all_session_ids();
      // With db1 renamed to db2, a tab with one pane on that host becomes "db2" whatever its
      // automatic title was. A split tab changes only if it was titled "db1" and holds one of the
      // host's sessions; one titled "web" stays.
      const bool named_after = old_name && tab.title == *old_name &&
                               std::any_of(ids.begin(), ids.end(), [&](auto id) { return matched.contains(id); });
      if (!lone && !named_after) continue;
      s.tabs.modify([&](auto& list) { list[i].title = host.name; });
    }
  }
  assets_mutated();
  co_return host;
}

asio::awaitable<void> AssetEditor::move_proxy_passwords_to_keyring() {
  // Copied out first, since each upsert_host below changes the list that is being read here.
  std::vector<HostItem> holding;
  for (const HostItem& host : *store_.hosts) {
    if (host.proxy_addr && protocol::split_proxy_password(*host.proxy_addr).password) holding.push_back(host);
  }
  for (const HostItem& host : holding) {
    try {
      (void)co_await upsert_host(input_of(host), std::nullopt);
    } catch (...) {
      // An abort ends the whole pass, while any other failure costs only the one host.
      if (is_aborted(std::current_exception())) throw;
      // Left as it was; the next load of the hosts tries again.
      detail::report_callback_failure("moving a host's proxy password into the keyring");
    }
  }
}

asio::awaitable<HostItem> AssetEditor::set_host_clipboard_write(std::string host_id, bool allowed) {
  const auto it = store_.hosts_by_id().find(host_id);
  if (it == store_.hosts_by_id().end())
    throw RpcCallError(RpcError::from_code(TovanErrorCode::HostNotFound, "Host '" + host_id + "' not found"));
  // The input is a copy of the host, so the iterator is not needed once the save starts waiting.
  UpsertHostInput input = input_of(it->second);
  if (!input.extra.is_object()) input.extra = JsonValue::object();
  // Only this key is set; the other settings in extra go back with the save.
  input.extra[std::string(kClipboardWriteKey)] = allowed;
  co_return co_await upsert_host(std::move(input), std::nullopt);
}

asio::awaitable<HostItem> AssetEditor::update_host_trusted_rdp_cert(std::string host_id, std::string sha256,
                                                                    bool is_gateway) {
  const auto it = store_.hosts_by_id().find(host_id);
  if (it == store_.hosts_by_id().end())
    throw RpcCallError(RpcError::from_code(TovanErrorCode::HostNotFound, "Host '" + host_id + "' not found"));
  UpsertHostInput input = input_of(it->second);
  // Starts from the stored extra, which replaces input.extra as a whole below. upsert_host applies
  // the host rules to the result again.
  JsonValue extra = it->second.extra.is_object() ? it->second.extra : JsonValue::object();
  // The configuration is read, one of its two pins is changed, and it is written back, so pinning
  // the gateway's certificate leaves the host's own pin as it was.
  RdpConfig config = RdpConfig::from_host_extra(extra);
  (is_gateway ? config.trusted_gateway_cert_sha256 : config.trusted_cert_sha256) = certificate_pin(sha256);
  set_rdp_config(extra, config);
  input.extra = std::move(extra);
  co_return co_await upsert_host(std::move(input), std::nullopt);
}

asio::awaitable<void> AssetEditor::delete_host(std::string id) {
  auto& s = store_;
  // Copied while the host is still in the list; after the removal there is nowhere to read it
  // from.
  std::optional<std::string> ref;
  if (auto it = s.hosts_by_id().find(id);
      it != s.hosts_by_id().end() && it->second.keychain_ref && !it->second.keychain_ref->empty())
    ref = it->second.keychain_ref;
  // The daemon goes first: if it refuses, the throw leaves lists, sessions and keyring untouched.
  co_await s.rpc_call_raw(std::string(methods::kHostsDelete), id_params(id), kCallTimeout);

  s.store_changes.note_saved_host(id);
  // Keeps a refresh that was already reading from putting the deleted host back.
  s.internals().host_edits.removed(id);
  remove_all(s.hosts, id);
  // Each forward is noted as removed for the same reason, and before the erase below, which takes
  // away the ids this loop needs.
  for (const auto& f : *s.port_forwards) {
    if (f.host_id == id) s.internals().port_forward_edits.removed(f.id);
  }
  s.port_forwards.modify(
      [&](auto& list) { std::erase_if(list, [&](const PortForwardItem& f) { return f.host_id == id; }); });
  s.port_forward_status_store.remove_all_for_host(id);

  // Ids come from the RDP side and from the session list, and the set closes one found in both
  // just once. They are gathered before the loop, since closing may change either source. Sessions
  // of other protocols are not closed here.
  std::set<std::uint32_t> rdp;
  for (std::uint32_t sid : s.rdp().session_ids_for_host(id)) rdp.insert(sid);
  for (const auto& [sid, info] : *s.sessions) {
    if (info.host_id == id && (is_rdp(info) || is_rdp_session_id(sid))) rdp.insert(sid);
  }
  for (std::uint32_t sid : rdp) {
    s.internals().active_connect_attempts.erase(sid);
    // The check comes before map[sid], which would otherwise create an empty session for an id
    // that only the RDP side knows.
    if (s.sessions->contains(sid)) {
      s.sessions.modify([&](auto& map) {
        SessionInfo& info = map[sid];
        // The reason is recorded before the close is awaited, so the session already reads as
        // disconnected during the wait.
        info.state = SessionState::Disconnected;
        info.stage = "disconnected";
        info.error_code.reset();
        info.error_message = "Host deleted";
      });
    }
    co_await s.rdp().close_session(sid, std::nullopt, false);
  }
  // Prompts of the closed sessions go first; the sync then publishes whichever prompt is current,
  // or none.
  s.rdp().purge_cert_prompts(rdp);
  sync_pending_rdp_cert_prompt();

  // The credential goes last, after the daemon has dropped the host, so a refused delete leaves a
  // host that still has its secret.
  if (ref) {
    try {
      auto forget = [ref = *ref](SecretStore& keyring) { keyring.delete_credential(ref); };
      co_await s.run_keyring(std::move(forget));
    } catch (...) {
      if (is_aborted(std::current_exception())) throw;
      // The host is gone; an item the keyring would not delete is not the user's problem now.
    }
  }
  assets_mutated();
}

void AssetEditor::sync_pending_rdp_cert_prompt() {
  auto current = store_.rdp().current_cert_prompt();
  // An unchanged prompt is not set again, so nothing is published for it.
  if (current == store_.pending_rdp_cert_prompt.get()) return;
  store_.pending_rdp_cert_prompt.set(std::move(current));
}

// ---- quick commands and highlight sets ----

asio::awaitable<QuickCommandItem> AssetEditor::upsert_quick_command(QuickCommandItem item) {
  QuickCommandItem saved = co_await store_.transport().call<QuickCommandItem>(
      std::string(methods::kQuickCommandsUpsert), item, kCallTimeout);
  // As with folders, the daemon's record is what the list keeps and what the caller gets.
  replace_or_append(store_.quick_commands, saved);
  assets_mutated();
  co_return saved;
}

asio::awaitable<void> AssetEditor::delete_quick_command(std::string id) {
  co_await store_.rpc_call_raw(std::string(methods::kQuickCommandsDelete), id_params(id), kCallTimeout);
  // Reached only when the daemon accepted the delete; a refusal throws above and the command stays
  // listed.
  remove_all(store_.quick_commands, id);
  assets_mutated();
}

asio::awaitable<HighlightSetItem> AssetEditor::upsert_highlight_set(HighlightSetItem set) {
  HighlightSetItem saved =
      co_await store_.transport().call<HighlightSetItem>(std::string(methods::kHighlightSetsUpsert), set, kCallTimeout);
  // Matched by the id in the daemon's answer: a known set is replaced where it stands, a new one
  // is appended.
  replace_or_append(store_.highlight_sets, saved);
  assets_mutated();
  co_return saved;
}

asio::awaitable<void> AssetEditor::delete_highlight_set(std::string id) {
  co_await store_.rpc_call_raw(std::string(methods::kHighlightSetsDelete), id_params(id), kCallTimeout);
  remove_all(store_.highlight_sets, id);
  assets_mutated();
}

// ---- OpenSSH configuration ----

asio::awaitable<std::vector<HostItem>> AssetEditor::import_ssh_config(std::optional<std::string> path,
                                                                      std::optional<std::string> content,
                                                                      std::optional<std::string> folder_id) {
  JsonValue params = JsonValue::object();
  // Content wins over a path: with both given, the path is not sent.
  if (content)
    params["content"] = std::move(*content);
  else if (path)
    params["path"] = std::move(*path);
  if (folder_id) params["folder_id"] = std::move(*folder_id);
  std::optional<JsonValue> sent;
  // With none of the three arguments given, the request carries no parameters rather than an empty
  // object.
  if (!params.empty()) sent = std::move(params);
  std::vector<HostItem> imported = co_await store_.assets().decode_list_response<HostItem>(
      std::string(methods::kHostsImportSshConfig), std::move(sent), kImportKeys);
  for (const auto& host : imported) {
    // Noted as a save, so a refresh under way does not lose the imported hosts; one whose id is
    // already listed replaces that entry.
    store_.internals().host_edits.saved(host);
    replace_or_append(store_.hosts, host);
  }
  // An import that brought nothing changed no list, so nobody is told.
  if (!imported.empty()) assets_mutated();
  co_return imported;
}

}  // namespace quarrin::app
