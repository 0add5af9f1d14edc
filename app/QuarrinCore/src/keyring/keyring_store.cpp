// The store on the freedesktop Secret Service, through libsecret's synchronous calls.
//
// Items are generic passwords identified by the attributes "service" and "account" alone, like
// keyring generic-password items: the schema does not take part in matching, so an item is
// the same item whichever program wrote it. The service itself, never libsecret's backend
// selection, is asked: the backend choice could pick libsecret's file backend, and no secret
// may be written anywhere but the secret service.
//
// Transfer: the session is opened with the service's transport encryption, so secrets do not
// cross the bus in the clear. Copies: secret values live in libsecret's non-pageable memory,
// which it wipes when they are released; our own buffers are SecretStrings.
#include <libsecret/secret.h>

#include <utility>

#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {
namespace {

const SecretSchema* generic_password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.freedesktop.Secret.Generic";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// No session bus, nothing owning org.freedesktop.secrets and no way to start it, or a bus that
// stopped answering: the secret service cannot be reached at all. Errors that the service itself
// answered (a locked collection, an unknown object) are statuses of the service.
bool is_unreachable(const GError* e) {
  if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_DBUS_ERROR && e->code != G_IO_ERROR_CANCELLED;
  if (e->domain == G_SPAWN_ERROR) return true;  // autolaunching a bus failed
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
      default: return false;
    }
  }
  return false;
}

KeyringError to_keyring_error(const GError* e, std::string_view operation) {
  std::string_view message = e->message ? e->message : "";
  log::get("quarrin_app::keyring")
      ->warn("secret service {} failed domain={} code={}: {}", operation, g_quark_to_string(e->domain), e->code,
             message);
  if (is_unreachable(e)) return KeyringError::service_unavailable();
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return KeyringError::locked();
  // Nothing here cancels its own calls: a cancelled one is a prompt the person dismissed (the
  // unlock, or a new keyring's password), so the keyring stays locked.
  if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) return KeyringError::locked();
  // GNOME Keyring answers a dismissed prompt for a new keyring's password by failing the store on
  // the collection it did not make ("Object does not exist at path .../collection/login"): the
  // keyring is still not set up, and the next ask offers to set it up again.
  if (e->domain == G_DBUS_ERROR && (e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_OBJECT) &&
      message.find("/org/freedesktop/secrets/collection/") != std::string_view::npos) {
    return KeyringError::locked();
  }
  if (g_dbus_error_is_remote_error(e)) {
    gchar* remote = g_dbus_error_get_remote_error(e);
    const bool is_locked = remote && std::string_view(remote) == "org.freedesktop.Secret.Error.IsLocked";
    g_free(remote);
    if (is_locked) return KeyringError::locked();
  }
  return KeyringError::service_error(e->code, message);
}

// The shared connection to the secret service, with an encrypted transfer session.
SecretService* connect_service(std::string_view operation) {
  ErrorHolder err;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.error);
  if (!service) {
    if (err.error) throw to_keyring_error(err.error, operation);
    throw KeyringError::service_unavailable();
  }
  return service;
}

class Query {
 public:
  Query(const std::string& service, std::string_view account, std::string_view operation)
      : operation_(operation), account_(account) {
    // Attributes travel as D-Bus strings: a NUL would cut the name short and address another
    // item, and invalid UTF-8 is refused by the bus library itself.
    for (std::string_view name : {std::string_view(service), account}) {
      if (name.find('\0') != std::string_view::npos || !text::is_valid_utf8(name)) {
        throw KeyringError::encoding_failed();
      }
    }
    service_ = connect_service(operation);
    attributes_ = secret_attributes_build(generic_password_schema(), "service", service.c_str(), "account",
                                          account_.c_str(), nullptr);
  }
  ~Query() {
    if (attributes_) g_hash_table_unref(attributes_);
    g_object_unref(service_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Stores the item, replacing an item with the same attributes.
  void store(std::string_view label, std::string_view data) {
    SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain");
    ErrorHolder err;
    std::string label_text(label);
    gboolean ok = secret_service_store_sync(service_, generic_password_schema(), attributes_, nullptr,
                                            label_text.c_str(), value, nullptr, &err.error);
    secret_value_unref(value);
    if (!ok) fail(err.error);
  }

  // Hands the item's bytes to `read` in place; nullopt when there is no such item. A locked
  // keyring is unlocked through the desktop's prompt; an item that stays locked is an error,
  // never "not found", or a caller would go on to replace what it could not see.
  // The loaded secret of `item` handed to `read`; the secret's buffer is let go however `read` ends.
  template <class T, class Reader>
  static std::optional<T> read_loaded_secret(SecretItem* item, Reader& read) {
    SecretValue* value = secret_item_get_secret(item);
    if (!value) throw KeyringError::decoding_failed();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<T> result;
    try {
      if (!bytes && length > 0) throw KeyringError::decoding_failed();
      result = read(std::string_view(bytes ? bytes : "", length));
    } catch (...) {
      secret_value_unref(value);
      throw;
    }
    secret_value_unref(value);
    return result;
  }

  template <class T, class Reader>
  std::optional<T> lookup(Reader&& read) {
    ItemList items = search(static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS));
    if (!items.list) return std::nullopt;
    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) throw locked();
    return read_loaded_secret<T>(item, read);
  }

  // As lookup, but nothing is unlocked and no prompt is shown: a locked item throws Locked. With
  // no item, `can_store_quietly` says whether store() would go through without a prompt (the
  // default keyring exists and is unlocked).
  template <class T, class Reader>
  std::optional<T> lookup_quietly(Reader&& read, bool& can_store_quietly) {
    can_store_quietly = false;
    ItemList items = search(SECRET_SEARCH_NONE);
    if (!items.list) {
      ErrorHolder err;
      SecretCollection* collection = secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, nullptr, &err.error);
      if (err.error) fail(err.error);
      if (collection) {
        can_store_quietly = !secret_collection_get_locked(collection);
        g_object_unref(collection);
      }
      return std::nullopt;
    }
    auto* item = static_cast<SecretItem*>(items.list->data);
    if (secret_item_get_locked(item)) throw locked();
    ErrorHolder err;
    if (!secret_item_load_secret_sync(item, nullptr, &err.error)) fail(err.error);
    return read_loaded_secret<T>(item, read);
  }

  // Deletes every item with these attributes; none is not a failure, a locked one is.
  void clear() {
    ItemList items = search(static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
    for (GList* l = items.list; l; l = l->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) throw locked();
    }
    for (GList* l = items.list; l; l = l->next) {
      ErrorHolder err;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err.error)) fail(err.error);
    }
  }

 private:
  struct ItemList {
    GList* list = nullptr;
    ItemList() = default;
    ItemList(ItemList&& other) noexcept : list(std::exchange(other.list, nullptr)) {}
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
  };

  ItemList search(SecretSearchFlags flags) {
    ItemList items;
    ErrorHolder err;
    items.list =
        secret_service_search_sync(service_, generic_password_schema(), attributes_, flags, nullptr, &err.error);
    if (err.error) fail(err.error);
    return items;
  }

  // The person dismissed the unlock prompt, or there was no way to show one.
  KeyringError locked() {
    log::get("quarrin_app::keyring")->warn("secret service {} failed: the keyring is locked", operation_);
    return KeyringError::locked();
  }

  [[noreturn]] void fail(const GError* e) {
    if (e) throw to_keyring_error(e, operation_);
    throw locked();
  }

  std::string_view operation_;
  std::string account_;
  SecretService* service_ = nullptr;
  GHashTable* attributes_ = nullptr;
};

std::string item_label(const std::string& service, std::string_view account) {
  return std::string(account) + " (" + service + ")";
}

}  // namespace

KeyringStore::KeyringStore(std::string credential_service, std::string mcp_service, std::string mcp_token_account)
    : credential_service_(std::move(credential_service)),
      mcp_service_(std::move(mcp_service)),
      mcp_token_account_(std::move(mcp_token_account)) {}

KeyringStore KeyringStore::for_bundle_id(std::string_view bundle_id) {
  std::string id(bundle_id);
  return KeyringStore(id + ".credential", id + ".mcp", "bearer_token");
}

void KeyringStore::save_credential(const CredentialSecret& secret, std::string_view ref_id) {
  SecretString payload;
  try {
    payload = encode_credential_json(secret);
  } catch (const json::Error&) {
    throw KeyringError::encoding_failed();
  }
  Query(credential_service_, ref_id, "save").store(item_label(credential_service_, ref_id), payload.view());
}

std::optional<CredentialSecret> KeyringStore::fetch_credential(std::string_view ref_id) {
  return Query(credential_service_, ref_id, "fetch").lookup<CredentialSecret>([](std::string_view bytes) {
    try {
      return decode_credential_json(bytes);
    } catch (const json::Error&) {
      throw KeyringError::decoding_failed();
    }
  });
}

std::optional<CredentialSecret> KeyringStore::fetch_credential_quietly(std::string_view ref_id) {
  bool can_store = false;
  return Query(credential_service_, ref_id, "quiet fetch")
      .lookup_quietly<CredentialSecret>(
          [](std::string_view bytes) {
            try {
              return decode_credential_json(bytes);
            } catch (const json::Error&) {
              throw KeyringError::decoding_failed();
            }
          },
          can_store);
}

void KeyringStore::delete_credential(std::string_view ref_id) { Query(credential_service_, ref_id, "delete").clear(); }

std::optional<SecretString> KeyringStore::fetch_mcp_token() {
  return Query(mcp_service_, mcp_token_account_, "fetch").lookup<SecretString>([](std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) throw KeyringError::decoding_failed();
    return SecretString(bytes);
  });
}

void KeyringStore::save_mcp_token(const SecretString& token) {
  if (!text::is_valid_utf8(token.view())) throw KeyringError::encoding_failed();
  Query(mcp_service_, mcp_token_account_, "save").store(item_label(mcp_service_, mcp_token_account_), token.view());
}

void KeyringStore::delete_mcp_token() { Query(mcp_service_, mcp_token_account_, "delete").clear(); }

namespace {
constexpr std::string_view kAppKeyAccount = "application_key";
}

void KeyringStore::forget_app_key() { Query(mcp_service_, kAppKeyAccount, "delete").clear(); }

SecretString KeyringStore::get_or_create_mcp_token_quietly() {
  bool can_store = false;
  Query query(mcp_service_, mcp_token_account_, "quiet fetch");
  auto stored = query.lookup_quietly<SecretString>(
      [](std::string_view bytes) {
        if (!text::is_valid_utf8(bytes)) throw KeyringError::decoding_failed();
        return SecretString(bytes);
      },
      can_store);
  if (stored && !stored->empty()) return std::move(*stored);
  // An empty stored item is replaced as get_or_create does; with none, a keyring that is locked
  // or not yet created would ask for its password to take the new one.
  if (!stored && !can_store) {
    log::get("quarrin_app::keyring")->info("MCP token not created: the default keyring is locked or missing");
    throw KeyringError::locked();
  }
  SecretString token = SecretTokenGenerator::generate_hex_token(kMcpTokenBytes);
  query.store(item_label(mcp_service_, mcp_token_account_), token.view());
  return token;
}

KeyringItem::KeyringItem(std::string service, std::string account)
    : service_(std::move(service)), account_(std::move(account)) {}

std::optional<SecretString> KeyringItem::fetch() const {
  return Query(service_, account_, "fetch").lookup<SecretString>([](std::string_view bytes) {
    if (!text::is_valid_utf8(bytes)) throw KeyringError::decoding_failed();
    return SecretString(bytes);
  });
}

void KeyringItem::save(const SecretString& value) const {
  if (!text::is_valid_utf8(value.view())) throw KeyringError::encoding_failed();
  Query(service_, account_, "save").store(item_label(service_, account_), value.view());
}

void KeyringItem::remove() const { Query(service_, account_, "delete").clear(); }

}  // namespace quarrin::app
