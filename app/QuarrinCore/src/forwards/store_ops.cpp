// Port-forward rules and their runtime state, through the daemon.
#include "quarrin/app/forwards/store_ops.hpp"
#include "quarrin/app/records/rpc.hpp"

#include <algorithm>
#include <cctype>

#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/assets.hpp"
#include "store/failures.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
using detail::is_aborted;

namespace {

const std::vector<std::string> kListKeys{"port_forwards", "items"};

PortForwardRuntimeStatus fresh_status(const std::string& id, const std::string& host_id, PortForwardState state) {
  PortForwardRuntimeStatus status;
  status.id = id;
  status.host_id = host_id;
  status.state = state;
  return status;
}

bool cancelled(const AppStore::ErrorText& text) {
  std::string code = text.code;
  for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return code == "cancelled";
}

}  // namespace

PortForwardOps::PortForwardOps(AppStore& store) : store_(store) {}

asio::awaitable<void> PortForwardOps::refresh_port_forwards(std::optional<std::string> host_id) {
  std::optional<JsonValue> params;
  if (host_id) {
    params = JsonValue::object();
    (*params)["host_id"] = *host_id;
  }
  const ListEdits<PortForwardItem>::Read read(store_.internals().port_forward_edits);
  std::vector<PortForwardItem> listed = read.settle(co_await store_.assets().decode_list_response<PortForwardItem>(
      std::string(methods::kPortForwardsList), std::move(params), kListKeys));
  if (!host_id) {
    store_.port_forwards.set(std::move(listed));
    co_return;
  }
  std::vector<PortForwardItem> next;
  for (const auto& rule : *store_.port_forwards) {
    if (rule.host_id != *host_id) next.push_back(rule);
  }
  // A rule saved meanwhile under another host is among the others already.
  for (auto& rule : listed) {
    if (rule.host_id == *host_id) next.push_back(std::move(rule));
  }
  store_.port_forwards.set(std::move(next));
}

asio::awaitable<PortForwardItem> PortForwardOps::upsert_port_forward(PortForwardItem item) {
  PortForwardItem saved =
      co_await store_.transport().call<PortForwardItem>(std::string(methods::kPortForwardsUpsert), item, kCallTimeout);
  store_.internals().port_forward_edits.saved(saved);
  store_.port_forwards.modify([&](auto& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PortForwardItem& r) { return r.id == saved.id; });
    if (it == list.end())
      list.push_back(saved);
    else
      *it = saved;
  });
  if (store_.on_assets_mutated) store_.on_assets_mutated();
  co_return saved;
}

asio::awaitable<void> PortForwardOps::delete_port_forward(std::string id) {
  co_await store_.rpc_call_raw(std::string(methods::kPortForwardsDelete), id_params(id), kCallTimeout);
  store_.internals().port_forward_edits.removed(id);
  store_.port_forwards.modify(
      [&](auto& list) { std::erase_if(list, [&](const PortForwardItem& r) { return r.id == id; }); });
  store_.port_forward_status_store.remove(id);
  if (store_.on_assets_mutated) store_.on_assets_mutated();
}

asio::awaitable<PortForwardRuntimeStatus> PortForwardOps::start_port_forward(std::string id) {
  auto& stopping = store_.internals().stopping_port_forward_ids;
  auto& statuses = store_.port_forward_status_store;
  stopping.erase(id);  // a new start supersedes an earlier stop
  std::string host_id;
  for (const auto& rule : *store_.port_forwards) {
    if (rule.id == id) {
      host_id = rule.host_id;
      break;
    }
  }
  statuses.upsert(fresh_status(id, host_id, PortForwardState::Starting));

  std::optional<PortForwardRuntimeStatus> started;
  std::exception_ptr error;
  try {
    started = co_await store_.transport().call<PortForwardRuntimeStatus>(std::string(methods::kPortForwardsStart),
                                                                         id_params(id), kStartTimeout);
  } catch (...) {
    error = std::current_exception();
  }
  if (started) {
    if (!stopping.contains(id)) statuses.upsert(*started);
    co_return *started;
  }
  const auto text = AppStore::extract_error_code_and_message(error);
  if (is_aborted(error) || cancelled(text)) {
    statuses.remove(id);
  } else if (!stopping.contains(id)) {
    auto current = statuses.status(id);
    if (current && current->state == PortForwardState::Starting) {
      auto failed = fresh_status(id, host_id, PortForwardState::Error);
      failed.error_message = text.message;
      statuses.upsert(failed);
    }
  }
  std::rethrow_exception(error);
}

asio::awaitable<PortForwardRuntimeStatus> PortForwardOps::stop_port_forward(std::string id) {
  auto& stopping = store_.internals().stopping_port_forward_ids;
  stopping.insert(id);
  std::optional<PortForwardRuntimeStatus> stopped;
  std::exception_ptr error;
  try {
    stopped = co_await store_.transport().call<PortForwardRuntimeStatus>(std::string(methods::kPortForwardsStop),
                                                                         id_params(id), kCallTimeout);
  } catch (...) {
    error = std::current_exception();
  }
  if (stopped) store_.port_forward_status_store.upsert(*stopped);
  stopping.erase(id);
  if (error) std::rethrow_exception(error);
  co_return *stopped;
}

asio::awaitable<void> PortForwardOps::stop_all_port_forwards() {
  auto& stopping = store_.internals().stopping_port_forward_ids;
  const std::set<std::string> running = *store_.port_forward_status_store.badge_store().running_rule_ids;
  stopping.insert(running.begin(), running.end());
  std::exception_ptr error;
  try {
    co_await store_.transport().call_any(std::string(methods::kPortForwardsStopAll), std::nullopt, kCallTimeout);
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) store_.port_forward_status_store.clear();
  for (const auto& id : running) stopping.erase(id);
  if (error) std::rethrow_exception(error);
}

}  // namespace quarrin::app
