// Loading the daemon's assets and statuses into the store.
#include "quarrin/app/store/assets.hpp"

#include <exception>
#include <functional>
#include <optional>
#include <tuple>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "quarrin/app/records/peer_models.hpp"
#include "quarrin/app/store/host_search.hpp"
#include "quarrin/app/records/port_forward.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/asset_editing.hpp"
#include "store/failures.hpp"
#include "store/host_pages.hpp"

namespace quarrin::app {

std::vector<HostItem> StoreAssets::fuzzy_search_hosts(std::string_view query) const {
  return HostFuzzyMatcher::search(*store_.hosts, *store_.folders, query);
}

namespace asio = boost::asio;
using detail::is_aborted;
using namespace asio::experimental::awaitable_operators;

namespace {

// A list that loaded, or the failure it ended with: one failing list leaves the others to load.
template <class R>
struct Loaded {
  std::vector<R> list;
  std::exception_ptr failure;
};

template <class R>
asio::awaitable<Loaded<R>> list_or_failure(asio::awaitable<std::vector<R>> load) {
  Loaded<R> out;
  try {
    out.list = co_await std::move(load);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    out.failure = std::current_exception();
  }
  co_return out;
}

template <class R>
asio::awaitable<std::optional<std::vector<R>>> list_or_none(asio::awaitable<std::vector<R>> load) {
  try {
    co_return co_await std::move(load);
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
    co_return std::nullopt;
  }
}

// Wrapper keys of the list methods, in the order they are looked up.
const std::vector<std::string> kFolderKeys{"folders", "items"};
const std::vector<std::string> kHostKeys{"hosts", "items"};
const std::vector<std::string> kQuickCommandKeys{"quick_commands", "items"};
const std::vector<std::string> kHighlightSetKeys{"highlight_sets", "items"};
const std::vector<std::string> kPortForwardKeys{"port_forwards", "items"};
const std::vector<std::string> kStatusKeys{"statuses", "items"};

// The folders and the first page of hosts of a load into an empty host list, shown as soon as both
// are in, whichever comes first.
struct FirstPage {
  bool wanted = false;
  bool shown = false;
  std::optional<std::vector<FolderItem>> folders;
  std::optional<std::vector<HostItem>> hosts;
  std::function<void()> show;
};

// That first page is small: it is all a new window shows at first, so the sidebar can draw it
// while the rest of a large store is still on its way.
constexpr std::size_t kFirstHostPage = 200;

asio::awaitable<std::vector<FolderItem>> load_folders(StoreAssets& assets, FirstPage& first) {
  auto folders =
      co_await assets.decode_list_response<FolderItem>(std::string(methods::kFoldersList), std::nullopt, kFolderKeys);
  if (first.wanted) {
    first.folders = folders;
    first.show();
  }
  co_return folders;
}

asio::awaitable<std::vector<HostItem>> load_hosts(StoreAssets& assets, FirstPage& first) {
  // A large store does not fit one answer: the hosts come in pages until one comes back empty.
  // A page that brings no host not seen yet ends the load too, so a daemon that ignores the
  // page parameters and answers the whole list each time is read once.
  std::vector<HostItem> hosts;
  std::unordered_set<std::string> seen;
  for (;;) {
    const bool first_page = hosts.empty();
    const std::size_t limit = first.wanted && first_page ? kFirstHostPage : detail::kHostPage;
    JsonValue params{{"offset", hosts.size()}, {"limit", limit}};
    auto page =
        co_await assets.decode_list_response<HostItem>(std::string(methods::kHostsList), std::move(params), kHostKeys);
    bool fresh = false;
    for (auto& host : page) {
      if (!seen.insert(host.id).second) continue;
      fresh = true;
      hosts.push_back(std::move(host));
    }
    if (!fresh) co_return hosts;
    // Only a page as long as asked for: a longer one comes from a daemon that answers every
    // host at once, and that list is shown once, at the end.
    if (first.wanted && first_page && hosts.size() <= limit) {
      first.hosts = hosts;
      first.show();
    }
  }
}

}  // namespace

StoreAssets::StoreAssets(AppStore& store) : store_(store) {}

JsonValue StoreAssets::unwrap_list(JsonValue result, const std::vector<std::string>& wrapper_keys) {
  if (result.is_null()) return JsonValue::array();
  if (result.is_object()) {
    for (const auto& key : wrapper_keys) {
      auto it = result.find(key);
      if (it != result.end()) return std::move(*it);  // a null member fails as a list
    }
  }
  return result;
}

asio::awaitable<JsonValue> StoreAssets::fetch_list(std::string method, std::optional<JsonValue> params,
                                                   std::vector<std::string> wrapper_keys) {
  JsonValue result = co_await store_.rpc_call_raw(std::move(method), std::move(params), kListTimeout);
  co_return unwrap_list(std::move(result), wrapper_keys);
}

asio::awaitable<void> StoreAssets::refresh_assets() {
  // Saves and deletes answered while these reads wait stay as they left the lists.
  const ListEdits<HostItem>::Read host_read(store_.internals().host_edits);
  const ListEdits<PortForwardItem>::Read forward_read(store_.internals().port_forward_edits);
  // Into an empty host list (the start), the first hosts are shown before the rest have come:
  // there is nothing older on screen for them to be mixed with. Any other refresh keeps its one
  // step.
  FirstPage first;
  first.wanted = store_.hosts->empty();
  first.show = [this, &first, &host_read] {
    if (!first.folders || !first.hosts || !store_.hosts->empty()) return;
    store_.folders.set(std::move(*first.folders));
    store_.hosts.set(host_read.settle(std::move(*first.hosts)));
    first.shown = true;
  };
  std::tuple<Loaded<FolderItem>, Loaded<HostItem>, Loaded<QuickCommandItem>, Loaded<HighlightSetItem>,
             std::optional<std::vector<PortForwardItem>>>
      lists;
  try {
    lists = co_await (list_or_failure(load_folders(*this, first)) && list_or_failure(load_hosts(*this, first)) &&
                      list_or_failure(decode_list_response<QuickCommandItem>(std::string(methods::kQuickCommandsList),
                                                                             std::nullopt, kQuickCommandKeys)) &&
                      list_or_failure(decode_list_response<HighlightSetItem>(std::string(methods::kHighlightSetsList),
                                                                             std::nullopt, kHighlightSetKeys)) &&
                      list_or_none(decode_list_response<PortForwardItem>(std::string(methods::kPortForwardsList),
                                                                         std::nullopt, kPortForwardKeys)));
  } catch (...) {
    // Stopped on the way (a failing load beside it cancels it, or the store shuts down): the
    // list is left as it was before the load, not with its first page.
    if (first.shown) store_.hosts.set(host_read.settle({}));
    throw;
  }
  auto& [folders, hosts, quick, highlights, forwards] = lists;
  // One step, so that no view sees old and new lists of one refresh side by side. A list that
  // failed keeps what it showed; the others are the daemon's now.
  if (!folders.failure) store_.folders.set(std::move(folders.list));
  if (!hosts.failure) {
    const bool large = hosts.list.size() > detail::kHostPage;
    store_.hosts.set(host_read.settle(std::move(hosts.list)));
#if defined(__GLIBC__)
    // The pages' parsed answers are freed by now, but the allocator keeps the memory they took
    // (on the link's reader thread too) for the process's life unless told to give it back.
    if (large) malloc_trim(0);
#else
    (void)large;
#endif
  } else if (first.shown) {
    store_.hosts.set(host_read.settle({}));  // what it showed before the first page
  }
  if (!quick.failure) store_.quick_commands.set(std::move(quick.list));
  if (!highlights.failure) store_.highlight_sets.set(std::move(highlights.list));
  if (forwards) store_.port_forwards.set(forward_read.settle(std::move(*forwards)));
  for (const auto& failure : {folders.failure, hosts.failure, quick.failure, highlights.failure}) {
    if (failure) std::rethrow_exception(failure);
  }
  co_await store_.editing().move_proxy_passwords_to_keyring();
}

asio::awaitable<void> StoreAssets::refresh_store_changes() {
  JsonValue status = co_await store_.rpc_call_raw(std::string(methods::kCoreStatus), std::nullopt, kMcpStatusTimeout);
  // A daemon from before it told what it found says nothing of it.
  const JsonValue* found = member(status, "store_changed_outside");
  if (!found) co_return;
  if (auto changes = read_store_changed_outside(*found)) take_store_changes(std::move(*changes));
}

void StoreAssets::take_store_changes(StoreChangedOutside changes) {
  auto& kept = store_.store_changes;
  const bool hosts_changed = changes.hosts != kept.found->hosts;
  if (changes.audit_changed_after) {
    const auto& shown = *store_.audit_log_store.changed_after;
    if (!shown || *shown > *changes.audit_changed_after)
      store_.audit_log_store.changed_after.assign_if_changed(changes.audit_changed_after);
  }
  kept.found.assign_if_changed(std::move(changes));
  if (!hosts_changed || !store_.transport().is_connected()) return;
  // The hosts as the daemon now serves them, at the values they are kept at.
  store_.guard().spawn(
      [](AppStore* s) -> asio::awaitable<void> {
        try {
          co_await s->assets().refresh_assets();
        } catch (...) {
          if (is_aborted(std::current_exception())) throw;
        }
      }(&store_),
      "hosts read again after another program changed them");
}

asio::awaitable<void> StoreAssets::refresh_port_forward_statuses(std::optional<std::string> host_id) {
  std::optional<JsonValue> params;
  if (host_id) params = JsonValue{{"host_id", *host_id}};
  auto list = co_await decode_list_response<PortForwardRuntimeStatus>(std::string(methods::kPortForwardsStatus),
                                                                      std::move(params), kStatusKeys);
  if (host_id) {
    for (const auto& status : list) store_.port_forward_status_store.upsert(status);
  } else {
    store_.port_forward_status_store.replace_all(list);
  }
}

asio::awaitable<void> StoreAssets::refresh_mcp_status() {
  McpServerStatus status = co_await store_.transport().call<McpServerStatus>(std::string(methods::kMcpStatus),
                                                                             std::nullopt, kMcpStatusTimeout);
  store_.mcp_status.set(std::move(status));
}

asio::awaitable<void> StoreAssets::refresh_brisle_p2p_status(bool force) {
  if (!store_.transport().is_connected()) co_return;
  const GuardedFlight::Make fetch = [this] { return fetch_brisle_p2p_status(); };
  try {
    if (brisle_status_.in_flight()) {
      GuardedFlight::Make join = fetch;
      co_await brisle_status_.run(store_.guard(), std::move(join), "peer-desktop status");
      if (!force) co_return;
    } else if (!force) {
      const auto& last = store_.internals().last_brisle_p2p_refresh_at;
      if (last && std::chrono::steady_clock::now() - *last < kBrisleStatusThrottle) co_return;
    }
    GuardedFlight::Make start = fetch;
    co_await brisle_status_.run(store_.guard(), std::move(start), "peer-desktop status");
  } catch (...) {
    if (is_aborted(std::current_exception())) throw;
  }
}

asio::awaitable<void> StoreAssets::fetch_brisle_p2p_status() {
  try {
    const JsonValue answer =
        co_await store_.rpc_call_raw(std::string(methods::kBrisleP2pStatus), std::nullopt, kBrisleStatusTimeout);
    BrisleP2pStatus status = peer::read_status(answer);
    store_.internals().last_brisle_p2p_refresh_at = std::chrono::steady_clock::now();
    store_.brisle_p2p_status.assign_if_changed(std::move(status));
  } catch (...) {
    // A failed fetch keeps the old status and starts no new throttle window.
    if (is_aborted(std::current_exception())) throw;
  }
}

std::optional<std::string> StoreAssets::formatted_host_address(std::string_view host_id) const {
  auto host = store_.resolved_host(host_id);
  if (!host) return std::nullopt;
  if (host->protocol == HostProtocol::Brisle) {
    const BrisleHostConfig config = host->extra.is_object() ? brisle_config(*host) : BrisleHostConfig{};
    const std::string candidate = config.device_id ? *config.device_id : host->hostname;
    const auto& classifier = store_.classifier();
    if (auto digits = classifier.normalize_device_id(candidate)) return classifier.format_device_id(*digits);
    if (config.direct_addr && !config.direct_addr->empty()) return *config.direct_addr;
    return host->hostname;
  }
  const std::uint16_t default_port = host->protocol == HostProtocol::Rdp ? rdp_session::kDefaultPort : 22;
  std::string out = host->username.empty() ? std::string() : host->username + "@";
  if (host->port == default_port)
    out += host->hostname;
  else
    out += format_host_port(host->hostname, host->port);
  return out;
}

}  // namespace quarrin::app
