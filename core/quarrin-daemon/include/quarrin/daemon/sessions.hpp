#pragma once
// The SSH session registry plugged into the daemon core: built at start-up with the GUI hub as
// its credential provider and as the operator who confirms server host keys, and seen by the
// PTY workers and event bridges through the SessionEngine interface.
#include <filesystem>
#include <memory>

#include "quarrin/daemon/engines.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::ssh {
class SessionManager;
class HostKeyApprover;
class HostKeyVerifier;
}  // namespace quarrin::ssh

namespace quarrin::daemon {

class GuiHub;

// Asks the attached application with the reverse request "host_key.confirm" (120 s limit).
// Only an answer {"accept": true} accepts; no application, a time-out, a disconnect, an error
// answer or anything else is a refusal.
std::shared_ptr<ssh::HostKeyApprover> make_hub_host_key_approver(std::shared_ptr<GuiHub> hub);

// The daemon's one host-key verifier, shared by sessions and tunnels: accepted keys in
// `data_dir/known_hosts.json`, new and changed ones put to the operator through the hub. Throws
// DaemonError when the record cannot be read.
std::shared_ptr<ssh::HostKeyVerifier> make_host_key_verifier(std::shared_ptr<GuiHub> hub,
                                                             const std::filesystem::path& data_dir);

// The daemon's registry: session logs in `logs_dir`, a 15 s connect budget, 4096 events,
// reconnects from 500 ms for at most 5 attempts.
std::shared_ptr<ssh::SessionManager> make_session_manager(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub,
                                                          std::shared_ptr<ssh::HostKeyVerifier> verifier,
                                                          const std::filesystem::path& logs_dir);

// The registry as the daemon core's PTY workers and bridges use it.
std::shared_ptr<SessionEngine> make_session_engine(std::shared_ptr<ssh::SessionManager> registry);

}  // namespace quarrin::daemon
