// The shell's session operations over the store's current modules. The local shell, tab
// selection and pane closing here are the small forms the shell needs until the store's own
// session and tab modules take them over; splitting and duplicating are the store's own.
#include "quarrin/app/shell/session_ops.hpp"

#include <chrono>

#include "quarrin/app/session_ids.hpp"
#include "quarrin/app/store/app_store.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/store/session_split.hpp"

namespace quarrin::app {

namespace {

using boost::asio::awaitable;

class StoreSessionOps final : public WorkspaceSessionOps {
 public:
  explicit StoreSessionOps(AppStore& store) : store_(store) {}

  SessionInfo open_local_session(bool in_new_tab, std::optional<std::string> working_directory,
                                 std::optional<Uuid> insert_after, std::uint16_t cols, std::uint16_t rows) override {
    LocalPtyOpenOptions options;
    options.working_directory = std::move(working_directory);
    options.cols = std::max<std::uint16_t>(cols, 1);
    options.rows = std::max<std::uint16_t>(rows, 1);
    auto router = store_.pty_router();
    GuardHandle guard = store_.guard().handle();
    AppStore* store = &store_;
    const std::string uuid = Uuid::random().text();
    LocalPtySessionInfo started = store_.local_pty().open_session(
        options, [router](std::uint32_t id, std::span<const std::uint8_t> bytes) { router->route(id, bytes); },
        [guard, store, uuid](std::uint32_t id, std::optional<int>) {
          guard.post([store, id, uuid] {
            auto it = store->sessions->find(id);
            if (it == store->sessions->end() || it->second.session_uuid != uuid) return;
            store->sessions.modify([id](auto& map) { map[id].state = SessionState::Disconnected; });
          });
        });

    SessionInfo info;
    info.session_id = started.session_id;
    info.session_uuid = uuid;
    info.host_id = std::string(local_terminal::kHostId);
    info.host_name = std::string(local_terminal::kDefaultDisplayName);
    info.host_env = HostEnv::Local;
    info.state = SessionState::Connected;
    info.cwd = started.working_directory;
    info.created_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    store_.sessions.modify([&](auto& map) { map[info.session_id] = info; });

    auto active = store_.active_tab();
    if (!in_new_tab && active) {
      const auto previous = active->active_session_id();
      store_.tabs.modify([&](auto& tabs) {
        for (auto& tab : tabs)
          if (tab.id == active->id) tab.root_node = tab.root_node.assign_session(tab.active_pane_id, info.session_id);
      });
      if (previous && *previous != info.session_id) close_session(*previous);
      return info;
    }
    TerminalTab tab = TerminalTab::single(info.host_name, info.session_id, info.cwd);
    const Uuid tab_id = tab.id;
    store_.tabs.modify([&](auto& tabs) {
      auto at = tabs.end();
      if (insert_after) {
        auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == *insert_after; });
        if (it != tabs.end()) at = std::next(it);
      }
      tabs.insert(at, std::move(tab));
    });
    store_.active_tab_id.set(tab_id);
    return info;
  }

  void select_tab(Uuid tab_id) override {
    const auto& tabs = *store_.tabs;
    if (std::none_of(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == tab_id; })) return;
    if (*store_.active_tab_id == tab_id) return;
    store_.active_tab_id.set(tab_id);
  }

  awaitable<void> close_pane(Uuid tab_id, Uuid pane_id) override {
    auto tabs = *store_.tabs;
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == tab_id; });
    if (it == tabs.end() || !it->root_node.contains(pane_id)) co_return;
    const auto session = it->root_node.session_id(pane_id);
    if (auto rest = it->root_node.close(pane_id)) {
      it->root_node = *rest;
      if (it->active_pane_id == pane_id) it->active_pane_id = rest->all_pane_ids().front();
    } else {
      tabs.erase(it);
    }
    const bool active_gone = std::none_of(tabs.begin(), tabs.end(), [&](const auto& t) {
      return store_.active_tab_id->has_value() && t.id == **store_.active_tab_id;
    });
    store_.tabs.set(tabs);
    if (active_gone) store_.active_tab_id.set(tabs.empty() ? std::nullopt : std::optional<Uuid>(tabs.back().id));
    if (session && std::none_of(tabs.begin(), tabs.end(), [&](const auto& t) { return t.shows(*session); }))
      close_session(*session);
    co_return;
  }

  awaitable<std::optional<Uuid>> split_pane(Uuid tab_id, std::optional<Uuid> pane_id, SplitAxis axis,
                                            std::optional<std::string> host_id, std::uint16_t cols,
                                            std::uint16_t rows) override {
    if (!pane_id) {
      const auto& tabs = *store_.tabs;
      auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t.id == tab_id; });
      if (it == tabs.end()) co_return std::nullopt;
      pane_id = it->active_pane_id;
    }
    co_return co_await store_.splitting().split_pane(tab_id, *pane_id, axis, std::move(host_id), cols, rows);
  }

  awaitable<SessionInfo> duplicate_tab(Uuid tab_id, std::uint16_t cols, std::uint16_t rows) override {
    co_return co_await store_.splitting().duplicate_tab(tab_id, cols, rows);
  }

  awaitable<void> probe_all_sessions() override {
    if (!store_.transport().is_connected()) co_return;
    try {
      co_await store_.transport().call_void("sessions.probe_all", std::nullopt, 8.0);
    } catch (...) {
      // Dead sessions come back as state reports; a failed probe has nothing to tell.
    }
  }

 private:
  // The session leaves the store at once; its owner is told in the background.
  void close_session(std::uint32_t id) {
    store_.pty_router()->unregister_sink(id);
    if (store_.sessions->contains(id)) store_.sessions.modify([id](auto& map) { map.erase(id); });
    if (is_local_session_id(id)) {
      store_.local_pty().close(id);
    } else if (is_daemon_session_id(id) && store_.transport().is_connected()) {
      auto close = [](AppStore* s, std::uint32_t sid) -> awaitable<void> {
        JsonValue params = JsonValue::object();
        params["session_id"] = sid;
        try {
          co_await s->transport().call_void("sessions.close", params, 3.0);
        } catch (...) {
        }
      };
      store_.guard().spawn(close(&store_, id), "close session");
    }
  }

  AppStore& store_;
};

}  // namespace

std::unique_ptr<WorkspaceSessionOps> make_store_session_ops(AppStore& store) {
  return std::make_unique<StoreSessionOps>(store);
}

}  // namespace quarrin::app
