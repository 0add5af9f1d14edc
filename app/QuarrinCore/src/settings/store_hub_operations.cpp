/*
 * Adapts an AppStore to the HubOperations interface by passing calls on to the store's assets,
 * peer hub and keyring runner, holding nothing itself but a reference to the store. Failures of
 * asset and peer hub calls are caught and thrown again as std::runtime_error with the text from
 * AppStore::describe, so callers see one exception type. The keyring check instead answers false
 * on failure.
 */
#include <exception>
#include <stdexcept>

#include "quarrin/app/keyring/secret_store.hpp"
#include "quarrin/app/settings/hub_settings.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/peer/peer_hub.hpp"

namespace quarrin::app {

namespace {

// Blank counts as absent: an unset, empty or whitespace-only secret gives false, while " \tx"
// gives true on reaching the x.
bool has_text(const std::optional<SecretString>& s) {
  if (!s) return false;
  for (char c : s->view())
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
  return false;
}

class StoreHubOperations final : public HubOperations {
 public:
  explicit StoreHubOperations(AppStore& store) : store_(store) {}

  // A reference into the store, not a copy; brisle_p2p_status must be set before this is called.
  const peer::BrisleP2pStatus& status() const override { return *store_.brisle_p2p_status; }

  boost::asio::awaitable<void> refresh_status() override {
    // The lambda captures nothing: the store and arguments are parameters, which the coroutine
    // frame keeps across suspension. The awaitable is lazy, so its body first runs inside the try
    // block of described.
    co_await described([](AppStore& s) -> boost::asio::awaitable<void> {
      co_await s.assets().refresh_brisle_p2p_status(false);
    }(store_));
  }
  boost::asio::awaitable<void> set_mode(peer::SorvaneMode mode) override {
    co_await described([](AppStore& s, peer::SorvaneMode m) -> boost::asio::awaitable<void> {
      co_await s.peer_hub().set_sorvane_mode(m, std::nullopt);
    }(store_, mode));
  }
  boost::asio::awaitable<void> select_node(std::string id) override {
    co_await described([](AppStore& s, std::string id) -> boost::asio::awaitable<void> {
      co_await s.peer_hub().select_sorvane_node(std::move(id));
    }(store_, std::move(id)));
  }
  // Calls that return a value can't go through described, which takes awaitable<void>, so they
  // repeat its catch and rethrow.
  boost::asio::awaitable<peer::SorvaneProbeResult> probe(std::string id, std::uint64_t timeout_ms) override {
    std::exception_ptr failure;
    try {
      co_return co_await store_.peer_hub().probe_sorvane_node(std::move(id), timeout_ms);
    } catch (...) {
      failure = std::current_exception();
    }
    throw std::runtime_error(AppStore::describe(failure));
  }
  boost::asio::awaitable<peer::BrisleP2pNodeConfig> import_node(std::string uri, std::optional<std::string> name,
                                                                std::optional<SecretString> key) override {
    std::exception_ptr failure;
    try {
      co_return co_await store_.peer_hub().import_brisle_p2p_node(std::move(uri), std::move(name), std::move(key));
    } catch (...) {
      failure = std::current_exception();
    }
    throw std::runtime_error(AppStore::describe(failure));
  }
  boost::asio::awaitable<peer::BrisleLocalBootstrapDetection> detect_local(bool import_if_found) override {
    std::exception_ptr failure;
    try {
      co_return co_await store_.peer_hub().detect_local_brisle_bootstrap(import_if_found);
    } catch (...) {
      failure = std::current_exception();
    }
    throw std::runtime_error(AppStore::describe(failure));
  }
  boost::asio::awaitable<void> clear_node(std::optional<std::string> id) override {
    co_await described([](AppStore& s, std::optional<std::string> id) -> boost::asio::awaitable<void> {
      co_await s.peer_hub().clear_brisle_p2p_node(std::move(id));
    }(store_, std::move(id)));
  }
  boost::asio::awaitable<void> disconnect_pool(std::optional<std::string> key) override {
    co_await described([](AppStore& s, std::optional<std::string> key) -> boost::asio::awaitable<void> {
      co_await s.peer_hub().disconnect_brisle_pool(std::move(key));
    }(store_, std::move(key)));
  }
  // False covers a missing entry, one whose three fields are all blank, and a failed lookup alike;
  // callers can't tell these apart.
  boost::asio::awaitable<bool> keyring_holds_secret(std::string ref) override {
    // Named first: a lambda made inside the awaited expression is destroyed twice by this compiler
    // (its captured string was freed twice once the keyring answered).
    auto check = [ref = std::move(ref)](SecretStore& keyring) {
      // Judging the fields here lets only a bool leave the keyring call, not the secret.
      try {
        const auto secret = keyring.fetch_credential(ref);
        return secret &&
               (has_text(secret->password) || has_text(secret->brisle_passcode) || has_text(secret->access_key_hex));
      } catch (...) {
        return false;
      }
    };
    try {
      co_return co_await store_.run_keyring(std::move(check));
    } catch (...) {
      co_return false;
    }
  }

 private:
  // The daemon's and the store's failures as the store words them.
  static boost::asio::awaitable<void> described(boost::asio::awaitable<void> work) {
    std::exception_ptr failure;
    try {
      // Awaiting inside the try matters: this is where the work runs and its exceptions surface.
      co_await std::move(work);
    } catch (...) {
      failure = std::current_exception();
    }
    // The exception_ptr keeps the original exception alive past its handler, so describe can still
    // read it. Its type is lost to the caller.
    if (failure) throw std::runtime_error(AppStore::describe(failure));
  }

  // Not owned: the store must outlive this object and any operation still suspended.
  AppStore& store_;
};

}  // namespace

std::unique_ptr<HubOperations> make_store_hub_operations(AppStore& store) {
  return std::make_unique<StoreHubOperations>(store);
}

}  // namespace quarrin::app
