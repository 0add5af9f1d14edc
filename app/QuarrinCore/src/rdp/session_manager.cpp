// The RDP session manager: ids, opening (route, helper, connect request), closing and quitting,
// the heartbeat, the certificate prompts, and the main-thread ends of what the readers see.
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/app/support/language.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/rdp/connect_request.hpp"
#include "quarrin/app/rdp/shared_framebuffer.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"
#include "rdp/manager_internal.hpp"
#include "store/failures.hpp"
#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using rdp_client::Handle;

namespace rdp_client {

// Peer-desktop passcodes given for one open, by host id; read by the default unsaved-host opener.
class TransientPasscodes {
 public:
  void set(const std::string& host_id, SecretString passcode) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(host_id, std::move(passcode));
  }
  void remove(const std::string& host_id) {
    std::lock_guard lock(mu_);
    map_.erase(host_id);
  }
  // Returns a copy, so a passcode removed a moment later is still whole for the caller that has
  // it.
  std::optional<SecretString> get(const std::string& host_id) {
    std::lock_guard lock(mu_);
    auto it = map_.find(host_id);
    return it == map_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::mutex mu_;
  std::map<std::string, SecretString> map_;
};

}  // namespace rdp_client

namespace {

// An open that has been superseded ends with the error Boost.Asio uses for a cancelled operation,
// so callers can treat both alike.
[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

using detail::is_aborted;

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return TL("unknown error", "未知错误");
  }
}

// The failure of a route request as the open reports it.
RdpSessionError route_failure(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const RpcCallError& x) {
    const RpcError& rpc = x.error();
    // The textual code in the error data and the numeric code are equal evidence, and either alone
    // picks the specific error. All else becomes a general tunnel failure with its message kept.
    std::string code;
    if (rpc.data)
      if (const JsonValue* c = member(*rpc.data, "error_code"))
        if (const std::string* text = string_value(*c)) code = text::ascii_lower(*text);
    if (code == "rdp_port_refused" || rpc.code == -32051) return RdpSessionError::rdp_port_refused(rpc.message);
    if (code == "brisle_tunnel_denied" || rpc.code == -32052) return RdpSessionError::brisle_tunnel_denied(rpc.message);
    return RdpSessionError::tunnel_open_failed(x.what());
  } catch (const std::exception& x) {
    return RdpSessionError::tunnel_open_failed(x.what());
  } catch (...) {
    return RdpSessionError::tunnel_open_failed(TL("unknown error", "未知错误"));
  }
}

// The daemon cannot be reached, or does not know the method: an unsaved host without proxy and
// jump host then goes direct.
bool daemon_unavailable(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const UnixSocketError& x) {
    using K = UnixSocketError::Kind;
    return x.kind() == K::ConnectFailed || x.kind() == K::NotConnected || x.kind() == K::Disconnected;
  } catch (const RpcCallError& x) {
    // -32601 is the JSON-RPC code for a method that was not found.
    return x.error().code == -32601;
  } catch (...) {
    return false;
  }
}

// Connect and target address are the same, and no tunnel id is set, so there is nothing to close
// for this route later.
RdpTunnelInfo direct_route(const HostItem& host) {
  RdpTunnelInfo r;
  r.host_id = host.id;
  r.direct = true;
  r.connect_host = r.target_host = host.hostname;
  r.connect_port = r.target_port = host.port;
  r.route_summary = "Direct " + host.hostname + ":" + std::to_string(host.port);
  r.tunnel_target_kind = "rdp";
  return r;
}

JsonValue ephemeral_target(const HostItem& host) {
  JsonValue t = JsonValue::object();
  t["name"] = host.name;
  t["hostname"] = host.hostname;
  t["port"] = host.port;
  t["username"] = host.username;
  t["protocol"] = "rdp";
  t["auth_type"] = "password";
  t["proxy_type"] = std::string(protocol::wire_name(host.proxy_type));
  t["crypto_profile"] = host.crypto_profile == CryptoProfile::Legacy ? "legacy" : "modern";
  t["env"] = std::string(protocol::wire_name(host.env));
  t["keepalive_sec"] = host.keepalive_sec;
  t["extra"] = host.extra;
  // An address given by the host wins. Only the Tovan proxy has a default to fall back on; other
  // types are sent without an address.
  if (host.proxy_addr && !host.proxy_addr->empty())
    t["proxy_addr"] = *host.proxy_addr;
  else if (host.proxy_type == ProxyType::Tovan)
    t["proxy_addr"] = std::string(QuarrinConstants::kDefaultTovanProxyAddr);
  // Only the reference to the keyring item is sent, not the secret it stands for.
  if (host.keychain_ref && !host.keychain_ref->empty()) t["keychain_ref"] = *host.keychain_ref;
  return t;
}

// The job is named first: GCC 12 destroys a lambda temporary inside co_await twice.
asio::awaitable<void> sweep_in_background(rt::Runtime& background, fs::path dir) {
  auto job = [dir] { return RdpSessionManager::sweep_stale_shm_files(dir); };
  co_await on_background(background, std::move(job));
}

// Polls a process that ends on its own, then SIGTERM, then SIGKILL 0.3 s later. A cancelled
// caller skips both waits.
asio::awaitable<void> terminate_process(std::shared_ptr<HelperProcess> process, std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  if (!process->running()) co_return;
  try {
    // A negative grace counts as zero, which leads straight to SIGTERM. The loop looks every 25
    // ms, so a helper that leaves early ends the wait early.
    auto deadline = Clock::now() + std::max(grace, std::chrono::milliseconds(0));
    while (process->running() && Clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(25));
    if (process->running()) process->signal(SIGTERM);
    deadline = Clock::now() + std::chrono::milliseconds(300);
    while (process->running() && Clock::now() < deadline) co_await rt::sleep(std::chrono::milliseconds(20));
  } catch (...) {
    if (!is_aborted(std::current_exception())) throw;
    // A cancelled caller cannot wait any more, so SIGKILL follows SIGTERM at once, and the
    // cancellation is then passed on.
    process->signal(SIGTERM);
    process->signal(SIGKILL);
    throw;
  }
  if (process->running()) process->signal(SIGKILL);
}

// Every process gets SIGTERM at once; those still running after `grace` get SIGKILL. Blocks.
void terminate_processes_now(const std::vector<std::shared_ptr<HelperProcess>>& list, std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<HelperProcess>> running;
  for (const auto& p : list)
    if (p->running()) running.push_back(p);
  if (running.empty()) return;
  for (const auto& p : running) p->signal(SIGTERM);
  // All processes share one deadline, so stopping ten of them takes no longer than stopping one.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline &&
         std::any_of(running.begin(), running.end(), [](const auto& p) { return p->running(); }))
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  for (const auto& p : running) p->signal(SIGKILL);
}

}  // namespace

// ---- construction ----

RdpSessionManager::RdpSessionManager(MainContext& main, rt::Runtime& background,
                                     std::shared_ptr<CoreRPCTransport> transport, std::shared_ptr<SecretStore> keyring,
                                     RdpManagerOptions options, std::shared_ptr<RdpMetricsStore> metrics)
    : main_(main),
      background_(background),
      keyring_(std::move(keyring)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<RdpMetricsStore>()),
      router_(std::make_shared<RdpRenderRouter>()),
      options_(std::move(options)),
      environment_(options_.environment ? *options_.environment : process_environment()),
      custom_tunnel_opener_(static_cast<bool>(options_.tunnel_opener) ||
                            static_cast<bool>(options_.ephemeral_tunnel_opener)),
      own_pid_(::getpid()),
      in_flight_(std::make_shared<rdp_client::InFlightCloseSet>()),
      passcodes_(std::make_shared<rdp_client::TransientPasscodes>()),
      guard_(main.get_executor()) {
  // A helper that has gone makes a write fail with EPIPE instead of ending the application.
  ::signal(SIGPIPE, SIG_IGN);
  shm_dir_ =
      options_.shm_directory ? *options_.shm_directory : rdp_shm_directory(environment_, options_.data_directory);
  // The reader threads work through this shared block, which carries a handle to the main-thread
  // guard alongside the pointer to the manager.
  shared_ = std::make_shared<rdp_client::Shared>(guard_.handle(), router_, shm_dir_, this);

  // Fills in the openers that were not supplied. If only the opener for saved hosts was given,
  // unsaved hosts go through it as well, by their id; without one, each missing opener asks the
  // daemon.
  if (!options_.tunnel_opener) {
    options_.tunnel_opener = [transport](std::string host_id) -> asio::awaitable<RdpTunnelInfo> {
      JsonValue params = JsonValue::object();
      params["host_id"] = host_id;
      co_return co_await transport->call<RdpTunnelInfo>(std::string(methods::kRdpTunnelOpen), std::move(params),
                                                        kTunnelOpenTimeout);
    };
    if (!options_.ephemeral_tunnel_opener) {
      options_.ephemeral_tunnel_opener = [transport,
                                          passcodes = passcodes_](HostItem host) -> asio::awaitable<RdpTunnelInfo> {
        JsonValue params = JsonValue::object();
        params["target"] = ephemeral_target(host);
        params["jump_hosts"] = JsonValue::array();
        // A jump host made of blanks counts as none, both in the request and in the choice of a
        // direct route below.
        const std::string jump = host.jump_host_id ? app::trimmed(*host.jump_host_id) : std::string();
        if (!jump.empty()) params["jump_host_id"] = jump;
        // The passcode is looked up at the time of the call, since open_session stores it just
        // before it asks for the route and removes it afterwards.
        if (auto code = passcodes->get(host.id); code && !code->empty()) {
          JsonValue secret = JsonValue::object();
          secret["brisle_passcode"] = std::string(code->view());
          params["secret"] = std::move(secret);
        }
        std::exception_ptr failure;
        try {
          co_return co_await transport->call<RdpTunnelInfo>(std::string(methods::kRdpTunnelOpenEphemeral),
                                                            std::move(params), kTunnelOpenTimeout);
        } catch (...) {
          failure = std::current_exception();
        }
        // Going direct is allowed only if the host names neither proxy nor jump host. A host that
        // asks for a route gets the error instead of being connected around it.
        if (host.proxy_type == ProxyType::None && jump.empty() && daemon_unavailable(failure))
          co_return direct_route(host);
        std::rethrow_exception(failure);
      };
    }
  } else if (!options_.ephemeral_tunnel_opener) {
    options_.ephemeral_tunnel_opener = [opener = options_.tunnel_opener](HostItem host) { return opener(host.id); };
  }
  if (!options_.tunnel_closer) {
    options_.tunnel_closer = [transport](std::string tunnel_id) -> asio::awaitable<void> {
      if (tunnel_id.empty()) co_return;
      try {
        JsonValue params = JsonValue::object();
        params["tunnel_id"] = tunnel_id;
        co_await transport->call_raw(std::string(methods::kRdpTunnelClose), std::move(params), kTunnelCloseTimeout);
      } catch (...) {
        // Failing to close a tunnel is ignored, so that it cannot break the closing of a session;
        // only cancellation goes on up.
        if (is_aborted(std::current_exception())) throw;
      }
    };
  }
  if (!options_.helper_locator) {
    options_.helper_locator = [env = environment_] {
      return CoreDaemonManager::locate_rdp_binary(env, CoreDaemonManager::own_executable_directory());
    };
  }
}

// The guard is closed first, ahead of the members its coroutines use. Waiting file fetches are
// then failed so that they do not wait for a manager that is gone.
RdpSessionManager::~RdpSessionManager() {
  guard_.close();
  shared_->file_fetches.fail_all("RDP session manager deallocated");
  // The helpers' records go with the manager; a helper still running is killed with its record.
  for (auto& [id, h] : handles_) {
    h->clear_stderr_handler();
    h->send_disconnect_and_close_stdin();
  }
}

// ---- ids and small lookups ----

std::uint32_t RdpSessionManager::allocate_session_id(std::optional<std::uint32_t> reusing) {
  // Counts up through the RDP range and starts again at its base after the last id.
  auto after = [](std::uint32_t id) { return id == kSessionIdMaxExclusive - 1 ? kSessionIdBase : id + 1; };
  // A valid id to be reused is returned even if it is taken, as open_session retires the earlier
  // helper itself. The counter moves past it when needed: with the next id at base + 2, reusing
  // base + 5 makes base + 6 the next.
  if (reusing && is_rdp_session_id(*reusing)) {
    if (*reusing >= next_session_id_) next_session_id_ = after(*reusing);
    return *reusing;
  }
  std::uint32_t candidate = next_session_id_;
  while (handles_.contains(candidate) || active_connect_tokens_.contains(candidate)) candidate = after(candidate);
  next_session_id_ = after(candidate);
  return candidate;
}

std::vector<std::uint32_t> RdpSessionManager::session_ids_for_host(std::string_view host_id) const {
  std::vector<std::uint32_t> out;
  for (const auto& [id, h] : handles_) {
    // The host id can be changed by remap_host_id, so it is read under the handle's own lock.
    std::lock_guard lock(h->mu);
    if (h->host_id == host_id) out.push_back(id);
  }
  return out;
}

// Changes the id in the handle and in the recorded route. The handle's copy matters later: a
// certificate the user chooses to remember is stored under it.
void RdpSessionManager::remap_host_id(std::uint32_t session_id, std::string host_id) {
  if (auto it = handles_.find(session_id); it != handles_.end()) {
    std::lock_guard lock(it->second->mu);
    it->second->host_id = host_id;
  }
  if (auto tunnel = metrics_->tunnel_for(session_id); tunnel && tunnel->host_id != host_id) {
    tunnel->host_id = host_id;
    metrics_->set_tunnel(session_id, tunnel);
  }
}

std::optional<pid_t> RdpSessionManager::helper_pid(std::uint32_t session_id) const {
  auto it = handles_.find(session_id);
  if (it == handles_.end()) return std::nullopt;
  return it->second->process->pid();
}

void RdpSessionManager::wrap_on_stderr_line(const std::function<OnStderrLine(OnStderrLine previous)>& wrap) {
  std::lock_guard lock(shared_->mu);
  // The wrapper runs with the shared lock held, so it should only build the new callback and
  // return it.
  shared_->on_stderr_line = wrap(shared_->on_stderr_line);
}

// True only for the handle that is registered under this id and not closing. Reports from a
// replaced helper fail this test and are dropped.
bool RdpSessionManager::is_current(std::uint32_t session_id, const HandlePtr& handle) const {
  auto it = handles_.find(session_id);
  return it != handles_.end() && it->second == handle && !handle->closing();
}

// An open stays current as long as its token is the one in the map. A newer open for the same id
// overwrites it, and a close erases it.
bool RdpSessionManager::token_current(std::uint32_t id, const Uuid& token) const {
  auto it = active_connect_tokens_.find(id);
  return it != active_connect_tokens_.end() && it->second == token;
}

// Compares before erasing, so an open that has been overtaken cannot remove the token of its
// successor.
void RdpSessionManager::clear_token_if_matching(std::uint32_t id, const Uuid& token) {
  if (token_current(id, token)) active_connect_tokens_.erase(id);
}

void RdpSessionManager::report(std::uint32_t id, const RdpSessionStateUpdate& update) {
  if (on_state_changed_) on_state_changed_(id, update);
}

void RdpSessionManager::emit_open_error_if_active(std::uint32_t id, const RdpSessionError& error) {
  // Silent while another open or a helper holds the id, since the error would then show up on a
  // session that is doing well. Callers therefore clear their own token first.
  if (active_connect_tokens_.contains(id) || handles_.contains(id)) return;
  report(id, {SessionState::Error, "failed", std::nullopt, std::string(error.code()), error.what()});
}

// The daemon's own summary wins. Otherwise one is put together, such as "Direct pc:3389" or
// "Tunnel local:5000 -> pc:3389".
std::string RdpSessionManager::route_summary(const RdpTunnelInfo& route) {
  if (!route.route_summary.empty()) return route.route_summary;
  if (route.direct) return "Direct " + route.target_host + ":" + std::to_string(route.target_port);
  return "Tunnel " + route.connect_host + ":" + std::to_string(route.connect_port) + " -> " + route.target_host + ":" +
         std::to_string(route.target_port);
}

// A state word that is not listed here counts as an error, not as still connected.
SessionState RdpSessionManager::map_session_state(std::string_view text) {
  const std::string t = text::ascii_lower(std::string(text));
  if (t == "connecting" || t == "initializing" || t == "handshaking") return SessionState::Connecting;
  if (t == "connected" || t == "active" || t == "ready") return SessionState::Connected;
  if (t == "reconnecting") return SessionState::Reconnecting;
  if (t == "disconnected" || t == "closed") return SessionState::Disconnected;
  return SessionState::Error;
}

RdpSessionStateUpdate RdpSessionManager::stream_end_update(std::optional<HelperExit> exit,
                                                           const std::optional<std::string>& error,
                                                           const std::optional<std::string>& stderr_hint) {
  // A broken stream outranks the exit status. After that anything but an exit with code 0 is an
  // error, including an unknown exit; signal 9 reads "RDP helper exited (signal 9)". Only a plain
  // exit counts as an ordinary end of the session.
  if (error)
    return {SessionState::Error, "failed", std::nullopt, "rdp_protocol_error", "RDP helper stream error: " + *error};
  if (!exit || exit->signalled || exit->code != 0) {
    std::string reason = !exit             ? std::string("unexpected termination")
                         : exit->signalled ? "signal " + std::to_string(exit->code)
                                           : "exit " + std::to_string(exit->code);
    std::string message = "RDP helper exited (" + reason + ")";
    if (stderr_hint && !stderr_hint->empty()) message += ": " + *stderr_hint;
    return {SessionState::Error, "failed", std::nullopt, "rdp_helper_exited", message};
  }
  return {SessionState::Disconnected, "disconnected", std::nullopt, std::nullopt, "Remote Desktop session ended"};
}

// ---- opening ----

asio::awaitable<std::optional<CredentialSecret>> RdpSessionManager::read_keyring(std::string ref) {
  // The read runs on the background runtime, so a slow keyring does not hold up the main thread.
  // The job has its own copies of the keyring pointer and the reference.
  auto job = [keyring = keyring_, ref] { return keyring->fetch_credential(ref); };
  co_return co_await on_background(background_, std::move(job));
}

asio::awaitable<RdpTunnelInfo> RdpSessionManager::open_route(const HostItem& host) {
  if (protocol::is_ephemeral_host_id(host.id)) co_return co_await options_.ephemeral_tunnel_opener(host);
  co_return co_await options_.tunnel_opener(host.id);
}

asio::awaitable<void> RdpSessionManager::close_tunnel_if_needed(RdpTunnelInfo route) {
  // A direct route, or one without a tunnel id, owns nothing in the daemon.
  if (route.direct || route.tunnel_id.empty()) co_return;
  co_await options_.tunnel_closer(route.tunnel_id);
}

void RdpSessionManager::drop_prompts(std::uint32_t session_id) {
  pending_cert_prompts_.modify_if_changed(
      [&](auto& list) { std::erase_if(list, [&](const RdpCertPrompt& p) { return p.session_id == session_id; }); });
}

// Unregisters a handle without stopping its helper; callers go on to teardown_handle. From here on
// is_current is false for it. Only fetches of this very handle are failed, not those of a
// successor with the same session id.
void RdpSessionManager::take_out(const HandlePtr& handle, const char* why) {
  handles_.erase(handle->session_id);
  shared_->file_fetches.fail(handle->session_id, handle->handle_id, why);
  drop_prompts(handle->session_id);
  metrics_->remove(handle->session_id);
}

// Opens a session in stages: retire the old helper, find the binary and the passwords, open the
// route, start the helper, send the connect request. Each wait can let a newer open or a close in,
// so the token is checked again afterwards, and an open that has lost it gives back what it holds
// and ends as aborted.
asio::awaitable<std::uint32_t> RdpSessionManager::open_session(RdpOpenRequest request) {
  const HostItem& host = request.host;
  const Uuid token = request.connect_token;
  const std::uint32_t id = allocate_session_id(request.session_id);
  // Registering the token overtakes an earlier open of the same id, which notices at its next
  // check.
  active_connect_tokens_.insert_or_assign(id, token);

  drop_prompts(id);
  metrics_->set_degraded(id, false);

  HandlePtr old;
  // The old handle leaves the map before its teardown, so its last reports are no longer taken for
  // those of the session.
  if (auto it = handles_.find(id); it != handles_.end()) {
    old = it->second;
    handles_.erase(it);
    // A paste waiting on the old helper learns why it will not get its file.
    shared_->file_fetches.fail(id, old->handle_id, "RDP session reconnecting");
    // Once out of the map the old process could be missed at quit, so it goes into the in-flight
    // set before anything waits.
    if (!old->closing()) in_flight_->insert(old->process);
  }
  report(id, {SessionState::Connecting, "tunnel",
              "Opening RDP route to " + host.hostname + ":" + std::to_string(host.port), std::nullopt, std::nullopt});
  if (old) {
    co_await teardown_handle(old, std::nullopt);
    if (!token_current(id, token)) throw_aborted();
  }

  // The token is cleared before reporting, as emit_open_error_if_active stays silent while it is
  // registered. The error is returned so that the caller can throw it in the same statement.
  auto fail = [&](const RdpSessionError& error) {
    clear_token_if_matching(id, token);
    emit_open_error_if_active(id, error);
    return error;
  };

  try {
    ensure_private_shm_directory(shm_dir_);
  } catch (const std::exception& e) {
    if (!token_current(id, token)) throw_aborted();
    throw fail(RdpSessionError::shm_directory_creation_failed(shm_dir_.string(), e.what()));
  }
  if (!did_run_initial_sweep_) {
    // The flag is set before the sweep starts, so it runs once per manager. The open does not wait
    // for it.
    did_run_initial_sweep_ = true;
    guard_.spawn(sweep_in_background(background_, shm_dir_), "sweeping stale RDP frame files");
  }

  fs::path binary;
  try {
    binary = options_.helper_locator();
  } catch (const CoreDaemonError& e) {
    // Only a missing binary comes with a list of the places searched; other locator failures
    // report an empty list.
    throw fail(RdpSessionError::helper_binary_not_found(
        e.kind() == CoreDaemonError::Kind::BinaryNotFound ? e.searched() : std::vector<std::string>{}));
  } catch (const std::exception&) {
    throw fail(RdpSessionError::helper_binary_not_found({}));
  }

  const RdpConfig config = RdpConfig::from_host_extra(host.extra);
  std::optional<CredentialSecret> item;
  if (rdp_needs_keyring_read(host, config, request.password_override, request.gateway_password_override)) {
    std::exception_ptr failure;
    try {
      item = co_await read_keyring(*host.keychain_ref);
    } catch (...) {
      failure = std::current_exception();
      if (is_aborted(failure)) throw;
    }
    if (failure) {
      if (!token_current(id, token)) throw_aborted();
      // A keyring failure ends the open only if no password was given for it. With one, the open
      // goes on with an empty item.
      if (!request.password_override) throw fail(RdpSessionError::keyring_fetch_failed(describe(failure)));
    }
  }
  const RdpPasswords passwords =
      rdp_choose_passwords(host, config, request.password_override, request.gateway_password_override, item);
  // The fetched item is let go as soon as the passwords are chosen, before the long wait for the
  // route.
  item.reset();
  if (!token_current(id, token)) throw_aborted();

  // Every way out from here removes the host's passcode, whichever open set it.
  struct PasscodeScope {
    rdp_client::TransientPasscodes& codes;
    std::string host_id;
    ~PasscodeScope() { codes.remove(host_id); }
  } passcode_scope{*passcodes_, host.id};
  // Set only once the scope above exists, so an exception from the route request still removes it.
  if (request.brisle_passcode_override && !request.brisle_passcode_override->empty())
    passcodes_->set(host.id, *request.brisle_passcode_override);

  RdpTunnelInfo route;
  {
    std::exception_ptr failure;
    try {
      route = co_await open_route(host);
    } catch (...) {
      failure = std::current_exception();
      if (is_aborted(failure)) throw;
    }
    if (failure) {
      if (!token_current(id, token)) throw_aborted();
      throw fail(route_failure(failure));
    }
  }
  if (route.tunnel_target_kind.empty()) route.tunnel_target_kind = "rdp";
  // The route was opened although nobody wants it any more, so its tunnel has to be closed before
  // leaving.
  if (!token_current(id, token)) {
    co_await close_tunnel_if_needed(route);
    throw_aborted();
  }
  metrics_->set_tunnel(id, route);
  report(id, {SessionState::Connecting, "auth", route_summary(route), std::nullopt, std::nullopt});

  // The recorded route is keyed by session id alone. It is cleared only if no helper and no other
  // open holds the id, or a newer session would lose its route.
  auto clear_route_if_unused = [&] {
    if (!handles_.contains(id) && !active_connect_tokens_.contains(id)) metrics_->set_tunnel(id, std::nullopt);
  };
  std::shared_ptr<HelperProcess> process;
  std::shared_ptr<RdpKeyGateMapping> key_gate;
  // The failure is kept as text because co_await is not allowed in a catch block, and the tunnel
  // has to be closed after it.
  std::optional<std::string> launch_failure;
  try {
    HelperLaunch launch;
    launch.executable = binary;
    launch.args = {"--parent-pid", std::to_string(own_pid_)};
    launch.env = sanitized_helper_environment(environment_);
    launch.cwd = shm_dir_;
    // On an X display the helper reads the canvas's keys itself (the gate says which).
    if (launch.env.contains("DISPLAY")) key_gate = RdpKeyGateMapping::create();
    // Without a mapping the helper simply starts without the gate argument.
    if (key_gate) {
      launch.gate_fd = key_gate->fd();
      launch.args.insert(launch.args.end(), {"--key-gate", "3"});
    }
    process = HelperProcess::spawn(launch);
    // Closed only after the spawn, which hands the descriptor to the child. The mapping itself
    // lives on and moves into the handle.
    if (key_gate) key_gate->close_fd();
  } catch (const std::exception& e) {
    launch_failure = e.what();
  }
  if (launch_failure) {
    // Noted before the token is cleared, because afterwards there is no telling whether this open
    // was still the wanted one. Closing the tunnel waits, so the route and the id are looked at
    // again after it.
    const bool was_current = token_current(id, token);
    const RdpSessionError error = RdpSessionError::helper_launch_failed(*launch_failure);
    clear_token_if_matching(id, token);
    clear_route_if_unused();
    co_await close_tunnel_if_needed(route);
    clear_route_if_unused();
    if (was_current) emit_open_error_if_active(id, error);
    throw error;
  }

  if (!token_current(id, token)) {
    // Superseded while it started: given back at once, with a short grace.
    clear_route_if_unused();
    // Closing its input tells the helper that nothing more will come. It never gets a connect
    // request.
    if (int fd = process->take_stdin_fd(); fd >= 0) ::close(fd);
    // Kept in the in-flight set during the wait, so a quit in the meantime can still find and end
    // it.
    in_flight_->insert(process);
    co_await terminate_process(process, kSupersededGrace);
    co_await close_tunnel_if_needed(route);
    in_flight_->remove(process);
    clear_route_if_unused();
    throw_aborted();
  }

  const auto handle = std::make_shared<Handle>(token, id, config.keyboard_mapping, route, process, host.id);
  handle->key_gate = std::move(key_gate);
  // The handle takes over the id from the token: it is registered first and the token erased next,
  // so allocate_session_id sees the id as taken throughout.
  handles_.insert_or_assign(id, handle);
  active_connect_tokens_.erase(id);
  // The router refuses what comes from a handle it does not know, so it has to be told before the
  // reader can publish anything.
  router_->activate_handle(id, handle->handle_id);
  start_reader(handle);

  // The reader is already running, so nothing the helper answers to the connect request is missed.
  // All failures here are stored as RdpSessionError and handled below, outside the catch blocks.
  std::exception_ptr write_failure;
  try {
    RdpConnectInputs in;
    in.host = &host;
    in.config = &config;
    in.route = &route;
    in.width = request.initial_width;
    in.height = request.initial_height;
    in.scale_percent = request.scale_percent;
    in.username_override = request.username_override;
    in.domain_override = request.domain_override;
    in.passwords = &passwords;
    in.gateway_access_token_override = request.gateway_access_token_override;
    in.agreed_gateway = request.agreed_gateway;
    in.shm_dir = shm_dir_;
    in.parent_pid = own_pid_;
    SecretString body = build_rdp_connect_request(in);
    // The request text is cleared once its bytes are in the payload.
    std::vector<std::uint8_t> payload(body.view().begin(), body.view().end());
    body.clear();
    handle->send_frame_sync(RdpFrameType::connect, 0, payload, true);
  } catch (const RdpSessionError&) {
    write_failure = std::current_exception();
  } catch (const std::exception& e) {
    write_failure = std::make_exception_ptr(RdpSessionError::protocol_encoding_failed(e.what()));
  }
  if (write_failure) {
    // Both handlers above store an RdpSessionError, so this rethrow is always caught and gives
    // back the typed value.
    const RdpSessionError error = [&] {
      try {
        std::rethrow_exception(write_failure);
      } catch (const RdpSessionError& x) {
        return x;
      }
    }();
    auto it = handles_.find(id);
    // The error is reported only if this handle was still registered; otherwise the session
    // already belongs to someone else or has been closed.
    const bool registered = it != handles_.end() && it->second == handle;
    if (registered) take_out(handle, "RDP session failed to start");
    co_await teardown_handle(handle, std::nullopt);
    if (registered) emit_open_error_if_active(id, error);
    throw error;
  }
  start_heartbeat(handle);
  co_return id;
}

// The descriptors pass to the reader thread, which is detached and holds the handle only weakly.
// It therefore cannot keep a helper's record alive, and ends on its own.
void RdpSessionManager::start_reader(const HandlePtr& handle) {
  const int out = handle->process->take_stdout_fd();
  const int err = handle->process->take_stderr_fd();
  std::thread(rdp_client::run_reader, shared_, std::weak_ptr<Handle>(handle), handle->session_id, out, err).detach();
}

// ---- the heartbeat ----

void RdpSessionManager::start_heartbeat(const HandlePtr& handle) {
  // Lower limits keep a tiny setting from flooding the helper with pings or calling it degraded at
  // once: an interval of 50 ms becomes 200 ms, and a threshold of 100 ms becomes 500 ms.
  const auto interval = std::chrono::nanoseconds(std::max(options_.heartbeat_interval, std::chrono::milliseconds(200)));
  const auto threshold =
      std::chrono::nanoseconds(std::max(options_.heartbeat_threshold, std::chrono::milliseconds(500)));
  TaskHandle task = guard_.spawn(heartbeat(handle, handle->session_id, interval, threshold), "RDP heartbeat");
  TaskHandle previous;
  {
    std::lock_guard lock(handle->mu);
    // Swapped under the lock but cancelled outside it, so the cancellation never runs with the
    // handle's mutex held.
    previous = std::exchange(handle->heartbeat, task);
  }
  previous.cancel();
}

asio::awaitable<void> RdpSessionManager::heartbeat(std::weak_ptr<Handle> weak, std::uint32_t session_id,
                                                   std::chrono::nanoseconds interval,
                                                   std::chrono::nanoseconds threshold) {
  for (;;) {
    co_await rt::sleep(interval);
    // The handle is locked afresh in each round and not held during the sleep. The loop ends by
    // itself once the handle is gone, replaced or closing.
    const auto h = weak.lock();
    if (!h || !is_current(session_id, h)) co_return;
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock set before 1970 would give a negative time, which is sent as 0.
    h->enqueue_write(encode_ping(h->take_seq(), static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0))), false);
    bool connected;
    std::uint64_t last;
    {
      std::lock_guard lock(h->mu);
      connected = h->is_connected;
      last = h->last_pong_ns;
    }
    // Pings go out before the session is connected too, but silence is judged only afterwards.
    if (!connected) continue;
    const std::uint64_t now = rdp_client::uptime_ns();
    // The last pong can be newer than the time just read; without this test the unsigned
    // difference would wrap to a huge value and look like a long silence.
    const std::uint64_t elapsed = now > last ? now - last : 0;
    // Reported once per silent spell: while the metrics say degraded, further rounds pass over it.
    // With a threshold of 5 s, a pong 6 s old triggers it and one 4 s old does not.
    if (elapsed < static_cast<std::uint64_t>(threshold.count()) || metrics_->is_degraded(session_id)) continue;
    {
      std::lock_guard lock(h->mu);
      h->is_degraded = true;
    }
    metrics_->set_degraded(session_id, true);
    if (on_degraded_state_changed) on_degraded_state_changed(session_id, true);
  }
}

// ---- closing ----

asio::awaitable<void> RdpSessionManager::teardown_handle(HandlePtr handle,
                                                         std::optional<std::chrono::milliseconds> grace) {
  TaskHandle heartbeat;
  {
    std::lock_guard lock(handle->mu);
    // The flag is tested and set under the lock, so only one caller does the work. A second one
    // returns at once and does not wait for the first to finish.
    if (handle->is_closing) co_return;
    handle->is_closing = true;
    heartbeat = std::exchange(handle->heartbeat, {});
  }
  // Registered before the first wait, so that close_all_sessions_now can still reach the process
  // after its handle has left the map.
  in_flight_->insert(handle->process);
  heartbeat.cancel();
  handle->clear_stderr_handler();
  handle->send_disconnect_and_close_stdin();
  // The helper has been asked to disconnect by now; the grace is the time it gets to do so before
  // signals follow.
  co_await terminate_process(handle->process, grace.value_or(options_.shutdown_grace));
  // The handle id keeps this from wiping the surface of a newer helper that has taken over the
  // session meanwhile.
  router_->clear_runtime_state(handle->session_id, handle->handle_id);
  // The tunnel goes last, because the helper may still need it for its disconnect.
  co_await close_tunnel_if_needed(handle->tunnel);
  in_flight_->remove(handle->process);
}

asio::awaitable<void> RdpSessionManager::teardown_terminal_handle(std::uint32_t session_id, HandlePtr handle,
                                                                  std::string why) {
  // This runs as a task of its own, some time after the report that started it, so the handle may
  // have been replaced or closed by then.
  auto it = handles_.find(session_id);
  if (it == handles_.end() || it->second != handle) co_return;
  take_out(handle, why.c_str());
  co_await teardown_handle(handle, std::nullopt);
}

asio::awaitable<void> RdpSessionManager::close_session(std::uint32_t session_id, std::optional<Uuid> token,
                                                       bool remove_sink) {
  // Without a token the session is closed whoever opened it, and an open still under way aborts at
  // its next check. With a token only the helper of that very open is closed, so a late close does
  // not hit a reconnected session.
  if (!token) {
    active_connect_tokens_.erase(session_id);
    drop_prompts(session_id);
    metrics_->remove(session_id);
    HandlePtr handle;
    if (auto it = handles_.find(session_id); it != handles_.end()) {
      handle = it->second;
      handles_.erase(it);
    }
    // No handle id is given, so fetches of the session fail whichever helper they were waiting on.
    shared_->file_fetches.fail(session_id, std::nullopt, "RDP session closed");
    if (handle) {
      co_await teardown_handle(handle, std::nullopt);
      if (remove_sink) router_->remove_sink(session_id);
    } else if (remove_sink) {
      router_->remove_sink(session_id);
    } else {
      // With no helper to tear down, nothing else would clear the router's state. The sink stays
      // registered for the next open.
      router_->clear_runtime_state(session_id, std::nullopt);
    }
    co_return;
  }
  clear_token_if_matching(session_id, *token);
  if (auto it = handles_.find(session_id); it != handles_.end() && it->second->connect_token == *token) {
    const HandlePtr handle = it->second;
    take_out(handle);
    co_await teardown_handle(handle, std::nullopt);
  }
  if (remove_sink) router_->remove_sink(session_id);
}

// Takes the same steps as teardown_handle, with the configured grace. Each handle gets its own
// task, so their waits overlap.
asio::awaitable<void> RdpSessionManager::close_all_child(HandlePtr handle) {
  TaskHandle heartbeat;
  {
    std::lock_guard lock(handle->mu);
    if (handle->is_closing) co_return;
    handle->is_closing = true;
    heartbeat = std::exchange(handle->heartbeat, {});
  }
  in_flight_->insert(handle->process);
  heartbeat.cancel();
  handle->clear_stderr_handler();
  handle->send_disconnect_and_close_stdin();
  co_await terminate_process(handle->process, options_.shutdown_grace);
  router_->clear_runtime_state(handle->session_id, handle->handle_id);
  co_await close_tunnel_if_needed(handle->tunnel);
  in_flight_->remove(handle->process);
}

asio::awaitable<void> RdpSessionManager::close_all_sessions() {
  // Opens still under way lose their tokens here and give up at their next check.
  active_connect_tokens_.clear();
  pending_cert_prompts_.assign_if_changed({});
  metrics_->clear();
  std::vector<HandlePtr> list;
  for (auto& [id, h] : handles_) list.push_back(h);
  handles_.clear();
  for (const auto& h : list)
    if (!h->closing()) in_flight_->insert(h->process);
  std::vector<rt::ScopedTask<void>> children;
  for (const auto& h : list) children.push_back(rt::spawn_scoped(guard_.executor(), close_all_child(h)));
  // Since the tasks run side by side, the total wait is about that of the slowest helper, not the
  // sum.
  for (auto& child : children) (void)co_await child.join();
  router_->clear_all();
}

// The blocking form for quitting, where coroutines may not get to run again. Each helper is told
// to disconnect, then all are ended together within one short grace.
void RdpSessionManager::close_all_sessions_now() {
  active_connect_tokens_.clear();
  pending_cert_prompts_.assign_if_changed({});
  metrics_->clear();
  std::vector<HandlePtr> list;
  for (auto& [id, h] : handles_) list.push_back(h);
  handles_.clear();
  std::vector<std::shared_ptr<HelperProcess>> processes;
  for (const auto& h : list) {
    TaskHandle heartbeat;
    {
      std::lock_guard lock(h->mu);
      h->is_closing = true;
      heartbeat = std::exchange(h->heartbeat, {});
    }
    heartbeat.cancel();
    h->clear_stderr_handler();
    h->send_disconnect_and_close_stdin();
    // A process may turn up both here and in the in-flight set, so it is listed only once.
    if (std::find(processes.begin(), processes.end(), h->process) == processes.end()) processes.push_back(h->process);
    if (!h->tunnel.direct && !h->tunnel.tunnel_id.empty()) {
      // Not waited for: at quit the request may never reach the daemon, whose idle limit then
      // closes the tunnel.
      guard_.spawn(options_.tunnel_closer(h->tunnel.tunnel_id), "closing an RDP tunnel");
    }
  }
  // Adds the helpers of teardowns and superseded opens that were still waiting. Their handles are
  // no longer in the map.
  for (auto& p : in_flight_->take_all())
    if (std::find(processes.begin(), processes.end(), p) == processes.end()) processes.push_back(p);
  terminate_processes_now(processes, kQuitGrace);
  router_->clear_all();
}

// ---- certificate prompts ----

std::optional<RdpCertPrompt> RdpSessionManager::current_cert_prompt() const {
  // Prompts are answered in the order of their arrival, oldest first.
  const auto& list = pending_cert_prompts_.get();
  if (list.empty()) return std::nullopt;
  return list.front();
}

void RdpSessionManager::enter_cert_prompt(RdpCertPrompt prompt) {
  pending_cert_prompts_.modify([&](auto& list) {
    const std::string id = prompt.id();
    // A prompt that comes again replaces the earlier one and moves to the back, so no id is listed
    // twice.
    std::erase_if(list, [&](const RdpCertPrompt& p) { return p.id() == id; });
    list.push_back(prompt);
  });
  if (on_cert_prompt) on_cert_prompt(prompt);
}

void RdpSessionManager::respond_to_cert_prompt(std::uint32_t session_id, std::uint64_t req_id, bool accept,
                                               bool remember) {
  // The prompt is copied before it leaves the list, as its fingerprint is needed further down. It
  // is removed even when the helper has gone and no answer can be sent.
  std::optional<RdpCertPrompt> kept;
  for (const auto& p : pending_cert_prompts_.get()) {
    if (p.session_id == session_id && p.req_id == req_id) {
      kept = p;
      break;
    }
  }
  if (kept) {
    pending_cert_prompts_.modify([&](auto& list) {
      std::erase_if(list, [&](const RdpCertPrompt& p) { return p.session_id == session_id && p.req_id == req_id; });
    });
  }
  auto it = handles_.find(session_id);
  if (it == handles_.end() || it->second->closing()) return;
  const HandlePtr handle = it->second;
  // A refusal is never sent as one to remember, even if the caller asked for it.
  const std::string body = to_json(RdpCertDecisionPayload{req_id, accept, accept && remember});
  handle->enqueue_write(
      RdpFrame{RdpFrameType::certDecision, 0, handle->take_seq(), std::vector<std::uint8_t>(body.begin(), body.end())}
          .encode(),
      false);
  // Trust is stored only for an accepted prompt that was really pending and has a fingerprint. An
  // answer to an unknown request still reaches the helper, but nothing is remembered.
  if (!(accept && remember) || !kept || kept->fingerprint_sha256.empty() || !on_trust_cert_) return;
  std::string host_id;
  {
    std::lock_guard lock(handle->mu);
    // Read at this point so that a host saved under a new id while the prompt was open gets the
    // certificate.
    host_id = handle->host_id;
  }
  guard_.spawn(on_trust_cert_(std::move(host_id), kept->fingerprint_sha256, kept->is_gateway),
               "remembering an RDP certificate");
}

void RdpSessionManager::purge_cert_prompts(const std::set<std::uint32_t>& session_ids) {
  if (session_ids.empty()) return;
  pending_cert_prompts_.modify_if_changed([&](auto& list) {
    std::erase_if(list, [&](const RdpCertPrompt& p) { return session_ids.contains(p.session_id); });
  });
}

// ---- what the readers saw, on the main thread ----

void RdpSessionManager::on_state_report(std::uint32_t session_id, const HandlePtr& handle,
                                        const RdpSessionStateUpdate& update) {
  if (!is_current(session_id, handle)) return;
  report(session_id, update);
  // These two states are final, so the helper is ended as well. The teardown is spawned because
  // this is no coroutine; until it runs, the handle stays registered.
  if (update.state == SessionState::Disconnected || update.state == SessionState::Error) {
    std::string why = update.error_message.value_or("");
    if (why.empty()) why = "RDP session disconnected";
    guard_.spawn(teardown_terminal_handle(session_id, handle, std::move(why)), "ending an RDP helper");
  }
}

void RdpSessionManager::on_surface_failed(std::uint32_t session_id, const HandlePtr& handle,
                                          const std::string& message) {
  if (!is_current(session_id, handle)) return;
  // The helper itself may be fine, but without its shared surface nothing can be shown, so the
  // session fails and its helper is ended.
  report(session_id, {SessionState::Error, "surface", std::nullopt, "rdp_shm_open_failed", message});
  guard_.spawn(teardown_terminal_handle(session_id, handle, message), "ending an RDP helper");
}

void RdpSessionManager::on_stream_ended(std::uint32_t session_id, const HandlePtr& handle,
                                        std::optional<HelperExit> exit, std::optional<std::string> protocol_error,
                                        std::optional<std::string> stderr_hint) {
  auto it = handles_.find(session_id);
  // Asks only whether the handle is still registered, not whether it is closing as is_current
  // would, so a closing helper is taken out as well.
  if (it == handles_.end() || it->second != handle) return;
  take_out(handle, "RDP helper disconnected");
  bool closing, terminal;
  {
    // If a close is under way or a final state has already been sent, the end of the stream is no
    // news and stays unreported.
    std::lock_guard lock(handle->mu);
    closing = handle->is_closing;
    terminal = handle->terminal_state_emitted;
  }
  // The coroutine captures nothing and gets all it needs as parameters, which are kept in its
  // frame. Captures would live in the lambda object, which is gone before the coroutine finishes.
  auto end = [](RdpSessionManager* self, HandlePtr h, std::uint32_t sid, RdpSessionStateUpdate update,
                bool quiet) -> asio::awaitable<void> {
    // The update goes out only after the teardown, so a listener that reopens at once finds the
    // old helper and its tunnel gone.
    co_await self->teardown_handle(h, kStreamEndGrace);
    if (!quiet) self->report(sid, update);
  };
  guard_.spawn(end(this, handle, session_id, stream_end_update(exit, protocol_error, stderr_hint), closing || terminal),
               "ending an RDP helper");
}

}  // namespace quarrin::app
