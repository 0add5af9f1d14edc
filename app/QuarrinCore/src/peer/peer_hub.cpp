// The hub mode, hub nodes and pooled peer links through the daemon; access keys in the keyring.
#include "quarrin/app/peer/peer_hub.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "quarrin/app/launch_input/import_links.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/base/text.hpp"
#include "store/failures.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using namespace peer;

namespace {

std::string trimmed_text(const std::optional<std::string>& s) {
  return s ? std::string(text::trim(*s)) : std::string();
}

// What the keyring keeps for a hub node: the key in every field the daemon may read it from.
CredentialSecret node_secret(const SecretString& key) {
  CredentialSecret secret;
  secret.password = key;
  secret.brisle_passcode = key;
  secret.access_key_hex = key;
  return secret;
}

// The node's own reference wins; otherwise the name is the prefix followed by the node's id.
// Saving and deleting must build the same name to reach the same item.
std::string node_ref(const BrisleP2pNodeConfig& node) {
  return node.keychain_ref ? *node.keychain_ref : std::string(kNodeSecretPrefix) + node.id;
}

}  // namespace

PeerHub::PeerHub(AppStore& store) : store_(store) {}

// Leaves the daemon three seconds beyond the probe's own limit, and five in all at least: 10000 ms
// gives 13 s, while 1500 ms rounds down to 1, gives 4 and is raised to 5.
std::chrono::milliseconds PeerHub::probe_time_limit(std::uint64_t timeout_ms) {
  const std::uint64_t seconds = timeout_ms / 1000 + 3;
  return std::chrono::seconds(std::max<std::uint64_t>(seconds, 5));
}

// Sends the mode to the daemon and takes the status in its answer as the new shared one, then
// tells the listener, if one is set, that the assets changed.
asio::awaitable<BrisleP2pStatus> PeerHub::set_sorvane_mode(SorvaneMode mode,
                                                           std::optional<std::string> active_node_id) {
  JsonValue params = JsonValue::object();
  params["mode"] = std::string(wire_name(mode));
  if (const std::string id = trimmed_text(active_node_id); !id.empty()) params["active_node_id"] = id;
  JsonValue answer =
      co_await store_.rpc_call_raw(std::string(methods::kSorvaneSetMode), std::move(params), kModeTimeout);
  BrisleP2pStatus status = read_status(answer);
  store_.brisle_p2p_status.set(status);
  if (store_.on_assets_mutated) store_.on_assets_mutated();
  co_return status;
}

// Maps a picked id to a mode: the two reserved ids select built-in and direct-only, anything else
// a self-hosted node. A blank id changes nothing and returns the current status.
asio::awaitable<BrisleP2pStatus> PeerHub::select_sorvane_node(std::string id) {
  const std::string t(text::trim(id));
  if (t.empty()) co_return *store_.brisle_p2p_status;
  // Lowered only for comparing with the reserved ids, which must therefore be lower case
  // themselves; the node id is sent on as it was written.
  const std::string lower = text::ascii_lower(t);
  if (lower == SorvaneConstants::kBuiltinHubId) co_return co_await set_sorvane_mode(SorvaneMode::BuiltIn, std::nullopt);
  if (lower == SorvaneConstants::kDirectOnlyHubId)
    co_return co_await set_sorvane_mode(SorvaneMode::DirectOnly, std::nullopt);
  co_return co_await set_sorvane_mode(SorvaneMode::SelfHosted, t);
}

// Without an id, node_id is left out and the choice of node is up to the daemon.
asio::awaitable<SorvaneProbeResult> PeerHub::probe_sorvane_node(std::optional<std::string> id,
                                                                std::uint64_t timeout_ms) {
  JsonValue params = JsonValue::object();
  params["timeout_ms"] = timeout_ms;
  if (const std::string t = trimmed_text(id); !t.empty()) params["node_id"] = t;
  JsonValue answer = co_await store_.rpc_call_raw(std::string(methods::kSorvaneProbe), std::move(params),
                                                  probe_time_limit(timeout_ms));
  co_return read_probe_result(answer);
}

asio::awaitable<void> PeerHub::store_key(const SecretString& key, std::string ref) {
  // Named first: a lambda made inside the awaited expression is destroyed twice by this compiler.
  auto save = [secret = node_secret(key), ref = std::move(ref)](SecretStore& k) { k.save_credential(secret, ref); };
  co_await store_.run_keyring(std::move(save));
}

// Imports a hub node from a link. The key goes to the keyring before the daemon is called, so the
// reference sent along already names a stored item. Afterwards the key is saved again under
// whatever id or reference the daemon gave the node.
asio::awaitable<BrisleP2pNodeConfig> PeerHub::import_brisle_p2p_node(std::string uri,
                                                                     std::optional<std::string> custom_name,
                                                                     std::optional<SecretString> access_key) {
  ParsedServerImport parsed = parse_server_import_uri(uri);
  BrisleP2pNodeConfig node = std::move(parsed.node);
  if (const std::string name = trimmed_text(custom_name); !name.empty()) node.name = name;
  const std::string ref = node_ref(node);
  std::optional<SecretString> key;
  // A key passed by the caller wins over the one in the link; an empty one counts as none.
  if (access_key && !access_key->empty())
    key = std::move(*access_key);
  else if (parsed.access_key && !parsed.access_key->empty())
    key = std::move(*parsed.access_key);

  if (key) {
    node.has_access_key = true;
    node.keychain_ref = ref;
    co_await store_key(*key, ref);
  } else {
    node.has_access_key = false;
    // The reference is cleared on the node, but ref still holds the name, which is needed to
    // remove a key left from an earlier import.
    node.keychain_ref.reset();
    const auto& nodes = store_.brisle_p2p_status->nodes;
    // Another node may use the same keyring item, and deleting it would take that node's key away.
    const bool shared = std::any_of(nodes.begin(), nodes.end(), [&](const BrisleP2pNodeConfig& n) {
      return n.id != node.id && n.keychain_ref == ref;
    });
    if (!shared) {
      try {
        auto remove = [ref](SecretStore& k) { k.delete_credential(ref); };
        co_await store_.run_keyring(std::move(remove));
      } catch (...) {
        // A failed delete does not stop the import, but an abort must go on to the caller.
        if (detail::is_aborted(std::current_exception())) throw;
      }
    }
  }

  JsonValue params = JsonValue::object();
  // The link is built anew from the node, and the call carries only has_access_key and the
  // reference, not the key itself.
  params["uri"] = build_sanitized_server_import_uri(node);
  params["name"] = node.name;
  params["has_access_key"] = node.has_access_key;
  params["is_active"] = true;
  params["node"] = write_node(node);
  if (node.keychain_ref) params["keychain_ref"] = *node.keychain_ref;
  JsonValue answer =
      co_await store_.rpc_call_raw(std::string(methods::kBrisleP2pImport), std::move(params), kChangeTimeout);

  // Three sources in order: the "node" member of the answer, the answer as a whole, and the node
  // as it was sent if neither can be read.
  BrisleP2pNodeConfig stored = node;
  bool read_answer = false;
  if (const JsonValue* inner = member(answer, "node")) {
    try {
      stored = read_node(*inner);
      read_answer = true;
    } catch (const json::Error&) {
    }
  }
  if (!read_answer) {
    try {
      stored = read_node(answer);
    } catch (const json::Error&) {
    }
  }

  if (key) {
    std::vector<std::string> refs;
    if (!stored.id.empty()) refs.push_back(std::string(kNodeSecretPrefix) + stored.id);
    if (const std::string r = trimmed_text(stored.keychain_ref); !r.empty()) refs.push_back(r);
    // Starts with ref, which is already saved, so only names that differ from it are written, each
    // once.
    std::set<std::string> done{ref};
    for (const auto& r : refs) {
      if (!done.insert(r).second) continue;
      try {
        co_await store_key(*key, r);
      } catch (...) {
        // The key is already stored under ref, so a failed extra copy is let go.
        if (detail::is_aborted(std::current_exception())) throw;
      }
    }
  }

  co_await store_.assets().refresh_brisle_p2p_status(true);
  // If the refreshed status still shows no configuration, the imported node is filled in as the
  // only and active one, so that the shared status agrees with the import just made.
  if (!store_.brisle_p2p_status->configured) {
    store_.brisle_p2p_status.modify([&](BrisleP2pStatus& s) {
      s.configured = true;
      s.hub_mode = SorvaneMode::SelfHosted;
      s.effective_node = stored;
      s.active_node = stored;
      s.nodes = {stored};
    });
  }
  if (store_.on_assets_mutated) store_.on_assets_mutated();
  co_return stored;
}

// Looks for a local setup through the daemon and, if asked to, imports it. With import_if_found
// false it returns the finding without touching the keyring or refreshing the status.
asio::awaitable<BrisleLocalBootstrapDetection> PeerHub::detect_local_brisle_bootstrap(bool import_if_found) {
  JsonValue params = JsonValue::object();
  params["import_if_found"] = import_if_found;
  JsonValue answer =
      co_await store_.rpc_call_raw(std::string(methods::kBrisleP2pDetectLocal), std::move(params), kChangeTimeout);
  BrisleLocalBootstrapDetection detection;
  const JsonValue* inner = member(answer, "detection");
  bool decoded = false;
  if (inner) {
    try {
      detection = read_detection(*inner);
      decoded = true;
    } catch (const json::Error&) {
    }
  }
  // Here the answer itself must be the detection; an error in reading it goes to the caller.
  if (!decoded) detection = read_detection(answer);
  if (!import_if_found || !detection.found) co_return detection;

  std::optional<BrisleP2pNodeConfig> imported;
  if (answer.is_object() && !answer.empty()) {
    const JsonValue* n = member(answer, "imported_node");
    if (!n) n = member(answer, "node");
    if (n) {
      try {
        imported = read_node(*n);
      } catch (const json::Error&) {
      }
    }
  }
  if (const JsonValue* k = member(answer, "extracted_access_key")) {
    const std::string* raw = string_value(*k);
    if (raw && !text::is_blank(*raw)) {
      const SecretString key(text::trim(*raw));
      // Picks the name for the key: the imported node's reference, then the prefix with its id,
      // then the prefix with an id derived from the address and public key. If none of these can
      // be had, no key is saved.
      std::string ref = imported ? trimmed_text(imported->keychain_ref) : std::string();
      if (ref.empty()) {
        std::string id = imported ? std::string(text::trim(imported->id)) : std::string();
        if (id.empty() && detection.signal_addr && detection.server_pubkey_hex)
          id = deterministic_node_id(*detection.signal_addr, *detection.server_pubkey_hex);
        if (!id.empty()) ref = std::string(kNodeSecretPrefix) + id;
      }
      if (!ref.empty()) co_await store_key(key, ref);
    }
  }
  co_await store_.assets().refresh_brisle_p2p_status(true);
  if (store_.on_assets_mutated) store_.on_assets_mutated();
  co_return detection;
}

asio::awaitable<void> PeerHub::delete_brisle_p2p_node(std::string id) {
  const std::string t(text::trim(id));
  // This check must stay: clear_brisle_p2p_node takes a blank id to mean every node.
  if (t.empty()) co_return;
  co_await clear_brisle_p2p_node(t);
}

// Removes one node, or all of them for a missing or blank id, and then their keys. The names of
// the keys are gathered first, from the status as it stands before the daemon call, since the
// refresh at the end replaces that status.
asio::awaitable<void> PeerHub::clear_brisle_p2p_node(std::optional<std::string> id) {
  const bool all = trimmed_text(id).empty();
  const auto& nodes = store_.brisle_p2p_status->nodes;
  std::vector<std::string> refs;
  if (all) {
    refs.push_back(std::string(kNodeSecretPrefix) + "default");
    for (const auto& n : nodes) {
      refs.push_back(std::string(kNodeSecretPrefix) + n.id);
      // References outside the node prefix are not collected, so those keyring items stay.
      if (n.keychain_ref && n.keychain_ref->starts_with(kNodeSecretPrefix)) refs.push_back(*n.keychain_ref);
    }
  } else {
    // The node's key is saved under its reference and under its id (the daemon may give the node
    // an id of its own): both go, unless another node uses that item.
    const std::string wanted = trimmed_text(id);
    std::vector<std::string> candidates{std::string(kNodeSecretPrefix) + wanted};
    for (const auto& n : nodes) {
      if (n.id == wanted && !trimmed_text(n.keychain_ref).empty()) candidates.push_back(trimmed_text(n.keychain_ref));
    }
    for (const auto& ref : candidates) {
      // A node b whose id or reference leads to the same item keeps it: if a refers to the prefix
      // plus "b", that item is b's own key and is not deleted with a.
      const bool used = std::any_of(nodes.begin(), nodes.end(), [&](const BrisleP2pNodeConfig& n) {
        return n.id != wanted && (trimmed_text(n.keychain_ref) == ref || std::string(kNodeSecretPrefix) + n.id == ref);
      });
      if (!used) refs.push_back(ref);
    }
  }

  JsonValue params = JsonValue::object();
  if (!all) params["id"] = *id;
  // Called before any key is deleted, so if it throws the keys of the nodes are all still there.
  co_await store_.rpc_call_raw(std::string(methods::kBrisleP2pClear), std::move(params), kChangeTimeout);

  std::set<std::string> done;
  for (const auto& ref : refs) {
    // A node's reference is often the same as the name built from its id; each item is deleted
    // once.
    if (!done.insert(ref).second) continue;
    try {
      auto remove = [ref](SecretStore& k) { k.delete_credential(ref); };
      co_await store_.run_keyring(std::move(remove));
    } catch (...) {
      // One item that cannot be deleted does not keep the others from being tried; only an abort
      // ends the loop.
      if (detail::is_aborted(std::current_exception())) throw;
    }
  }
  co_await store_.assets().refresh_brisle_p2p_status(true);
  if (store_.on_assets_mutated) store_.on_assets_mutated();
}

// Closes one pooled link. A missing or empty key closes them all, so a caller that means a single
// link must make sure it has its key.
asio::awaitable<void> PeerHub::disconnect_brisle_pool(std::optional<std::string> pool_key) {
  JsonValue params = JsonValue::object();
  if (pool_key && !pool_key->empty())
    params["pool_key"] = *pool_key;
  else
    params["all"] = true;
  co_await store_.rpc_call_raw(std::string(methods::kBrislePoolDisconnect), std::move(params), kChangeTimeout);
  co_await store_.assets().refresh_brisle_p2p_status(true);
}

}  // namespace quarrin::app
