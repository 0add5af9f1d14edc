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
}  // namespace quarrin::ssh

namespace quarrin::daemon {

class GuiHub;

// Asks the attached application with the reverse request "host_key.confirm" (120 s limit).
// Only an answer {"accept": true} accepts; no application, a time-out, a disconnect, an error
// answer or anything else is a refusal.
std::shared_ptr<ssh::HostKeyApprover> make_hub_host_key_approver(std::shared_ptr<GuiHub> hub);

// The daemon's registry: session logs in `logs_dir`, accepted host keys in
// `data_dir/known_hosts.json`, a 15 s connect budget, 4096 events, reconnects from 500 ms for at
// most 5 attempts. Throws DaemonError when the host-key record cannot be read.
std::shared_ptr<ssh::SessionManager> make_session_manager(const rt::any_executor& ex, std::shared_ptr<GuiHub> hub,
                                                          const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& logs_dir);

// The registry as the daemon core's PTY workers and bridges use it.
std::shared_ptr<SessionEngine> make_session_engine(std::shared_ptr<ssh::SessionManager> registry);

}  // namespace quarrin::daemon
