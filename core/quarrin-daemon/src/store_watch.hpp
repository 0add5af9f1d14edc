#pragma once
// What the daemon does about changes another program makes to its store while it runs: the check
// of the whole audit log once after the start, a look at the store's file whenever the kernel says
// it or its journal was written, made, moved or removed (every two seconds where it cannot say),
// and every finding told to the application as `store.changed_outside`.
#include <chrono>
#include <filesystem>
#include <memory>

#include "quarrin/base/json.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/runtime/runtime.hpp"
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

// {"hosts": [{"id", "name", "fields": [{"field", "found", "kept"}], "at_ms"}], "more_hosts": n,
//  "audit_changed_after": N | null, "file": [{"change": "written" | "replaced" | "removed", "at_ms",
//  "kept_as": path | null, "error": text | null}]}
json::Value outside_changes_json(const storage::OutsideChanges& changes);

// `db`: the store's file, whose folder is watched.
rt::JoinHandle<void> spawn_store_watch(const rt::any_executor& ex, storage::Storage store, std::filesystem::path db,
                                       std::shared_ptr<GuiHub> hub, rt::watch::Receiver<bool> shutdown_rx);

}  // namespace quarrin::daemon::detail
