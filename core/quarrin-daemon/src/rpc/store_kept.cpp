// store.compare_kept and store.kept: the store against what the application keeps of it outside
// its files (the window's memory), which a program that writes the store and the record beside the
// data folder while the daemon is stopped does not reach. The window hands over what it keeps when it attaches; the store holds a host that came back
// lowered at the safer values and names audit rows that are gone (store.changed_outside's "start"),
// and from then on the store watch sends the application what the store holds as it changes.
#include <algorithm>

#include "../store_watch.hpp"
#include "internal.hpp"

namespace quarrin::daemon::rpc {

using protocol::TovanErrorCode;
using storage::StartFindings;

namespace {

bool is_word(std::string_view text) {
  return !text.empty() && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

json::Value kept_answer(const storage::Storage& store) {
  json::Value result = json::Value::object();
  result["kept"] = detail::kept_json(store.kept());
  return result;
}

}  // namespace

rt::awaitable<json::Value> store_compare_kept(std::shared_ptr<DaemonState> state, RawParams params) {
  if (!params || !params->is_object()) {
    throw RpcFailure(TovanErrorCode::InvalidParams,
                     "invalid params: store.compare_kept needs an object with 'kept' or 'unavailable'");
  }
  std::optional<storage::StoreKept> kept;
  std::optional<std::string> unavailable;
  if (const auto it = params->find("kept"); it != params->end() && !it->is_null()) {
    std::string problem;
    kept = storage::kept_from_json(*it, problem);
    if (!kept) throw RpcFailure(TovanErrorCode::InvalidParams, "invalid params: " + problem);
  }
  if (const auto it = params->find("unavailable"); it != params->end() && !it->is_null()) {
    if (!it->is_string() || !is_word(it->get_ref<const std::string&>())) {
      throw RpcFailure(TovanErrorCode::InvalidParams,
                       "invalid params: 'unavailable' must be a word of lower-case letters and '_'");
    }
    unavailable = it->get<std::string>();
  }
  auto job = [kept = std::move(kept), unavailable = std::move(unavailable)](const storage::Storage& store) {
    if (kept) {
      store.compare_kept(*kept);
      // A kept row found changed or gone sends the check of the whole log round again.
      (void)store.check_audit_log();
    } else if (store.outside_changes().start.comparison != StartFindings::Comparison::Compared) {
      // Once compared, a later word that nothing can be handed over changes nothing.
      store.kept_not_compared(
          unavailable ? StartFindings::Comparison::NotCompared : StartFindings::Comparison::NothingKept,
          unavailable.value_or(std::string()));
    }
    return kept_answer(store);
  };
  json::Value result = co_await run_db(*state, std::move(job));
  if (state->store_compared) state->store_compared->notify_one();
  co_return result;
}

rt::awaitable<json::Value> store_kept(std::shared_ptr<DaemonState> state, RawParams) {
  auto job = [](const storage::Storage& store) { return kept_answer(store); };
  co_return co_await run_db(*state, std::move(job));
}

}  // namespace quarrin::daemon::rpc
