// Start-up and shutdown of quarrin-core.
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "quarrin/base/log.hpp"
#include "quarrin/daemon/bridges.hpp"
#include "quarrin/daemon/error.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/mcp.hpp"
#include "quarrin/daemon/peer.hpp"
#include "quarrin/daemon/policy.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/daemon/sessions.hpp"
#include "quarrin/daemon/rpc/errors.hpp"
#include "quarrin/daemon/tunnels.hpp"
#include "lanthe_bridge.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "shutdown_flag.hpp"
#include "store_watch.hpp"
#include "loggers.hpp"

namespace quarrin::daemon {

namespace fs = std::filesystem;

namespace {

rt::awaitable<storage::Storage> open_storage(fs::path db_path) {
  auto open = [path = db_path.string()] { return storage::Storage::open(path); };
  try {
    co_return co_await rt::spawn_blocking(std::move(open));
  } catch (const storage::StorageError& e) {
    throw DaemonError::storage(e.what());
  }
}

bool is_socket_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_socket(fs::symlink_status(path, ec));
}

// A daemon that holds the lock without a gui.sock is on its way out (a stopping daemon removes
// its socket first and releases the lock last) or still starting. A newcomer, typically started
// by a client that found no socket, waits for it a while instead of failing at once; one that
// serves its socket is running, and the newcomer is refused at once.
constexpr std::chrono::seconds kLockWaitLimit{10};
constexpr std::chrono::milliseconds kLockRetryPause{50};

rt::awaitable<InstanceLock> acquire_instance_lock(const DaemonConfig& config) {
  const auto deadline = rt::Clock::now() + kLockWaitLimit;
  bool told = false;
  for (;;) {
    try {
      co_return InstanceLock::acquire(config.lock_file_path());
    } catch (const DaemonError& e) {
      if (e.kind() != DaemonError::Kind::AlreadyRunning || is_socket_file(config.gui_socket_path()) ||
          rt::Clock::now() >= deadline)
        throw;
      if (!std::exchange(told, true))
        detail::server_log()->info("waiting for the instance lock of a daemon without its socket: {}", e.what());
    }
    co_await rt::sleep(kLockRetryPause);
  }
}

}  // namespace

rt::awaitable<std::unique_ptr<DaemonServer>> DaemonServer::start(DaemonConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (config.data_dir.empty()) {
    throw DaemonError::invalid_config(
        "no data directory: neither XDG_DATA_HOME nor a home directory is known; pass --data-dir");
  }
  // 1-3: the private directory, the instance lock, the session log directory.
  ensure_data_dir_0700(config.data_dir);
  InstanceLock lock = co_await acquire_instance_lock(config);
  ensure_data_dir_0700(config.logs_dir_path());
  // 4: the store.
  storage::Storage store = co_await open_storage(config.db_path());
  // Before any client is served: the store against the record kept of it beside the data folder
  // (a host that came back lowered is held at the safer values, audit rows gone are named), which
  // the store keeps from then on, written before each commit that changes it.
  {
    auto compare = [store, kept = config.kept_file_path()] { store.keep_record_at(kept.string()); };
    try {
      co_await rt::spawn_blocking(std::move(compare));
    } catch (const storage::StorageError& e) {
      // Left uncompared: what was kept is not written over until a comparison went through.
      detail::server_log()->warn("the store could not be compared with what was kept of it error={}", e.what());
    }
  }
  // 5: the hub, first of the shared objects: it is the credential provider and approval broker
  // of every engine that needs secrets or approvals.
  // Who may act through gui.sock is settled here, before the socket exists: a program that
  // connects in the moment between its appearing and the window's attach finds it so already.
  auto hub = std::make_shared<GuiHub>();
  if (config.application_key) {
    hub->set_application_key(std::move(*config.application_key));
  } else if (config.reads_only) {
    hub->serve_reads_only(*config.reads_only);
  }
  switch (hub->acting()) {
    case GuiHub::Acting::EveryClient:
      detail::server_log()->info(
          "started without an application key (by hand): every client of this user may act through gui.sock");
      break;
    case GuiHub::Acting::Application: break;
    case GuiHub::Acting::Nobody:
      detail::server_log()->warn("serving only reads on gui.sock: {}", hub->reads_only_reason());
      break;
  }
  // 6: the session registry, with the hub as its credential provider and host-key approver.
  // 9-10: the port-forward and RDP tunnel managers, sharing the registry's host-key verifier.
  // 7-8: the peer pool and the bridge over it, which the registry and the tunnel managers use for
  // peer hosts and hosts behind a peer proxy.
  auto verifier = make_host_key_verifier(hub, config.data_dir);
  std::shared_ptr<ssh::SessionManager> registry = make_session_manager(ex, hub, verifier, config.logs_dir_path());
  PeerStackOptions peer_options;
  peer_options.route_probe = config.peer_route_probe;
  peer_options.builtin_hub_host = config.builtin_hub_host;
  peer_options.relay_ca = config.relay_ca;
  PeerStack peer = make_peer_stack(ex, config.data_dir, store, hub, peer_options);
  registry->with_brisle_support(peer.bridge, peer.bridge);
  // 11: the router's policy engine from its own copy of the configuration.
  std::shared_ptr<const CommandPolicy> policy = make_command_policy(config.policy);
  // 12, 14: the MCP gateway, with the hub as the operator's broker and the secret redactor (its
  // patterns compiled here, before any request), and the runtime of its HTTP server.
  McpEngines engines = make_mcp_engines(ex, config, store, registry, hub);
  // 15: the HTTP server starts before any socket is bound.
  std::shared_ptr<McpRuntimeControl> mcp_runtime = mcp_runtime_control(engines.runtime);
  if (config.mcp_enabled) {
    McpSettingsChange enable;
    enable.enabled = true;
    try {
      (void)co_await mcp_runtime->configure(std::move(enable));
    } catch (const rpc::RpcFailure& e) {
      // A port held by someone else (another user's daemon) costs only the HTTP endpoint: the
      // window, mcp.sock and sessions run, and mcp.status says why HTTP is off.
      detail::server_log()->warn("MCP HTTP endpoint stays off: it could not start error={}", e.what());
    }
  }
  // 13, 16, 17: socket paths, the shutdown flag, the state.
  const fs::path gui_path = config.gui_socket_path();
  const fs::path mcp_path = config.mcp_socket_path();
  auto [shutdown_tx, shutdown_rx] = rt::watch::channel<bool>(false);
  auto state = std::make_shared<DaemonState>();
  state->data_dir = config.data_dir;
  state->storage = store;
  state->hub = hub;
  state->session_manager = registry;
  state->sessions = make_session_engine(registry);
  state->port_forwards = make_port_forward_engine(ex, hub, verifier, peer.bridge);
  state->rdp_tunnels = make_rdp_tunnel_engine(ex, hub, verifier, peer.bridge);
  state->peer_pool = peer.pool;
  state->peer_bridge = peer.bridge;
  state->policy = policy;
  state->mcp_runtime = mcp_runtime;
  state->mcp_gateway = mcp_gateway_control(engines.gateway);
  state->shutdown_tx = shutdown_tx;
  state->started_at = rt::Clock::now();
  // 18-19: the sockets, mcp.sock first. A failure stops the HTTP server again.
  UnixListener mcp_listener;
  UnixListener gui_listener;
  std::exception_ptr bind_failure;
  try {
    mcp_listener = bind_unix_socket_0600(mcp_path);
    try {
      gui_listener = bind_unix_socket_0600(gui_path);
    } catch (...) {
      mcp_listener.file().remove_if_own();
      mcp_listener = UnixListener();
      throw;
    }
  } catch (...) {
    bind_failure = std::current_exception();
  }
  if (bind_failure) {
    co_await mcp_runtime->stop();
    std::rethrow_exception(bind_failure);
  }

  std::unique_ptr<DaemonServer> server(new DaemonServer());
  server->config_ = std::move(config);
  server->state_ = state;
  server->shutdown_tx_ = shutdown_tx;
  server->shutdown_rx_ = shutdown_rx;
  server->gui_socket_ = gui_listener.file();
  server->mcp_socket_ = mcp_listener.file();
  server->lock_.emplace(std::move(lock));

  // 20: the background tasks, in this order.
  auto& tasks = server->tasks_;
  if (state->sessions) tasks.push_back(spawn_session_event_bridge(ex, state->sessions, hub, shutdown_rx));
  if (state->port_forwards)
    tasks.push_back(spawn_port_forward_event_bridge(ex, state->port_forwards, hub, shutdown_rx));
  if (state->sessions && state->port_forwards) {
    tasks.push_back(
        spawn_auto_start_port_forwards_bridge(ex, state->sessions, state->port_forwards, store, shutdown_rx));
  }
  tasks.push_back(
      detail::spawn_store_watch(ex, store, server->config_.db_path(), hub, shutdown_rx, state->store_compared));
  state->store_compared->notify_one();
  tasks.push_back(spawn_mcp_uds_accept_loop(ex, std::move(mcp_listener), engines.gateway, shutdown_rx));
  tasks.push_back(spawn_gui_accept_loop(ex, std::move(gui_listener), state, shutdown_rx));
  const auto& cfg = server->config_;
  if (cfg.watchdog_parent_pid) {
    tasks.push_back(
        spawn_parent_watchdog(ex, *cfg.watchdog_parent_pid, cfg.watchdog_interval, shutdown_tx, shutdown_rx));
  }
  // With the sockets listening: the saved rules that start by themselves.
  if (state->port_forwards) start_auto_start_port_forwards(ex, state->port_forwards, store);

  // 21
  detail::server_log()->info(
      "quarrin-core daemon started data_dir={} gui_sock={} mcp_sock={} mcp_enabled={} watchdog_parent_pid={}",
      cfg.data_dir.string(), gui_path.string(), mcp_path.string(), cfg.mcp_enabled,
      cfg.watchdog_parent_pid ? "Some(" + std::to_string(*cfg.watchdog_parent_pid) + ")" : std::string("None"));
  co_return server;
}

rt::awaitable<void> DaemonServer::wait_for_shutdown() {
  // Not until_shutdown: a caller may go on after this returns, so a cancellation must throw.
  (void)co_await shutdown_rx_.wait_for([](const bool& raised) { return raised; });
}

rt::awaitable<void> DaemonServer::shutdown() {
  if (shutdown_done_.exchange(true)) co_return;
  detail::server_log()->info("shutting down quarrin-core daemon gracefully");
  // The accept loops, woken by the flag, remove their socket files before they close their
  // listeners; the instance lock is released only after both, at the end.
  if (shutdown_tx_.receiver_count() > 0) shutdown_tx_.send(true);
  state_->hub->close_all();

  // The engines stop together.
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<void>> stops;
  if (state_->mcp_runtime) stops.push_back(rt::spawn(ex, state_->mcp_runtime->stop()));
  if (state_->sessions) stops.push_back(rt::spawn(ex, state_->sessions->close_all()));
  if (state_->port_forwards) stops.push_back(rt::spawn(ex, state_->port_forwards->stop_all()));
  if (state_->rdp_tunnels) stops.push_back(rt::spawn(ex, state_->rdp_tunnels->close_all()));
  if (state_->peer_pool) stops.push_back(rt::spawn(ex, state_->peer_pool->close_all()));
  for (auto& stop : stops) {
    try {
      (void)co_await stop.join();
    } catch (const std::exception& e) {
      detail::server_log()->debug("engine stop failed error={}", e.what());
    }
  }

  // Each background task gets its own 500 ms, one after another.
  std::vector<rt::JoinHandle<void>> tasks = std::move(tasks_);
  tasks_.clear();
  for (auto& task : tasks) {
    try {
      (void)co_await task.join_for(kTaskStopLimit);
    } catch (const std::exception&) {
    }
  }

  // A store file another program put in place of this daemon's, or removed, is put back before
  // the lock goes: what the daemon wrote since is not lost, and the other file does not take
  // effect at the next start.
  if (state_->storage) {
    auto look = [store = *state_->storage] { store.check_file(); };
    try {
      co_await rt::spawn_blocking(std::move(look));
    } catch (const storage::StorageError& e) {
      detail::server_log()->warn("the store's file could not be looked at before the end error={}", e.what());
    }
  }

  gui_socket_.remove_if_own();
  mcp_socket_.remove_if_own();
  if (lock_) {
    lock_->release();
    lock_.reset();
  }
  detail::server_log()->info("quarrin-core daemon shutdown complete");
}

DaemonServer::~DaemonServer() {
  if (shutdown_done_.exchange(true)) return;
  if (shutdown_tx_.valid() && shutdown_tx_.receiver_count() > 0) shutdown_tx_.send(true);
  if (state_ && state_->hub) state_->hub->close_all();
  for (auto& task : tasks_) task.abort();
  gui_socket_.remove_if_own();
  mcp_socket_.remove_if_own();
  if (lock_) lock_->release();
}

rt::awaitable<void> run_daemon(DaemonConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Registered before the sockets listen: a client may see the daemon answer and signal it while
  // start-up still runs its last steps, and the signal must then end it gracefully.
  TerminationSignals signals(ex);
  std::unique_ptr<DaemonServer> server = co_await DaemonServer::start(std::move(config));
  auto flag = server->wait_for_shutdown();
  auto signal = wait_for_termination_signal(signals);
  co_await rt::first_of(std::move(flag), std::move(signal));
  co_await server->shutdown();
  server.reset();
}

}  // namespace quarrin::daemon
