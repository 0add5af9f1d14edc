#pragma once
// What the daemon does about changes another program makes to its store while it runs: the check
// of the whole audit log once after the start, a look at the store's file whenever the kernel says
// it or its journal was written, made, moved or removed (every two seconds where it cannot say),
// also when the kernel says who wrote it and it was another program, and every finding told to the
// application as `store.changed_outside`; and what the store holds (which the store itself keeps in
// a record beside the data folder) sent to the application, which keeps it too and hands it back.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quarrin/base/json.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/watch.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::daemon::detail {

inline constexpr auto kStoreLookInterval = std::chrono::seconds(2);
// How long a burst of writes is let run before the file is looked at.
inline constexpr auto kStoreSettle = std::chrono::milliseconds(100);
// A change list longer than this names its first hosts and counts the rest: the event stays far
// below one frame whatever another program put into the file.
inline constexpr std::size_t kMaxNamedHosts = 64;

// What the store holds sent to the application at most this often: audit rows come with every
// agent's call.
inline constexpr auto kKeptInterval = std::chrono::seconds(1);
// {"hosts": [{"id", "name", "fields": [{"field", "found", "kept"}], "at_ms"}], "more_hosts": n,
//  "audit_changed_after": N | null, "file": [{"change": "written" | "replaced" | "removed", "at_ms",
//  "kept_as": path | null, "error": text | null, "log_broken": bool}],
//  "start": {"comparison": "pending" | "compared" | "nothing_kept" | "not_compared",
//            "not_compared": why | null, "log_cut": {"at_ms", "changes_lost", "changes_in_file", "kept_as"} | null,
//            "hosts": [as above], "more_hosts": n, "audit_lost_after": N | null,
//            "audit_lost_through": N | null, "audit_changed_at": N | null,
//            "store": "same" | "new_store" | "other_store", "earlier_audit_id", "earlier_hosts",
//            "record_missing": bool}}
json::Value outside_changes_json(const storage::OutsideChanges& changes);

// {"store_id", "audit_id", "audit_seal", "hosts"}; without `hosts`, the hosts' part left out. A
// client hands it back as `storage::kept_from_json` reads it.
json::Value kept_json(const storage::StoreKept& kept, bool hosts = true);

// `db`: the store's file, whose folder is watched. Once `compared` is told (the store compared with
// the record beside the data folder, which the store keeps from then on), what the store holds goes
// to the application (`store.kept_changed`), whole to each new application and then as it changes.
rt::JoinHandle<void> spawn_store_watch(const rt::any_executor& ex, storage::Storage store, std::filesystem::path db,
                                       std::shared_ptr<GuiHub> hub, rt::watch::Receiver<bool> shutdown_rx,
                                       std::shared_ptr<rt::Notify> compared);

}  // namespace quarrin::daemon::detail
