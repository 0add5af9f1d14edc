#pragma once
// A session's SFTP clients as the remote-file engine (quarrin-sftp) keeps them: two slots per SSH
// session (the primary client on the session's own connection, the bulk client on a dedicated
// second one), each caching one client per connect generation, and the parts of the session the
// engine works with. The engine runs the acquisition; the session only empties the slots (its
// teardown, losses, cancels), and releasing a client closes its channel on the hop thread.
//
//   ssh::SessionSftpAccess s(registry.get_session(id).ssh());
//   auto [generation, handle] = s.current_handle_with_gen();
//   s.with_primary_sftp([&](ssh::SftpSlot<ssh::PrimarySftpConnection>& slot) { ... });
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/ssh/connection.hpp"

namespace quarrin::sftp {
class SftpClient;
}

namespace quarrin::ssh {

class SshSession;
class CustomStreamConnector;

// The shared client handle of one SSH connection of a chain.
using ClientHandle = std::shared_ptr<HopConnection>;

struct PrimarySftpConnection {
  std::shared_ptr<sftp::SftpClient> client;
  std::uint64_t generation = 0;
};

// A dedicated connection for bulk transfers: alive while its target's transport is open.
struct BulkSftpConnection {
  std::vector<ClientHandle> jump_handles;
  std::shared_ptr<sftp::SftpClient> client;
  ClientHandle handle;
  std::uint64_t generation = 0;
  // Keeps a first hop reached as a peer stream going (its pump); empty otherwise.
  std::shared_ptr<void> first_hop_pump;

  bool alive() const noexcept { return handle && !handle->transport_closed(); }
};

// An open in progress: its waiters sleep on `notify` (registered before the slot's mutex is
// released, so no wake-up is lost) and read the outcome the leader published in `result`.
struct SftpInFlight {
  struct Result {
    std::mutex mu;
    // Nothing yet; the client; or the failure's display text.
    std::optional<std::variant<std::shared_ptr<sftp::SftpClient>, std::string>> outcome;
  };
  std::shared_ptr<rt::Notify> notify;
  std::shared_ptr<Result> result;
  std::uint64_t generation = 0;
};

// One client per generation, opened once however many callers need it at the same time.
template <class C>
struct SftpSlot {
  std::optional<C> cached;
  std::optional<SftpInFlight> in_flight;
  std::optional<std::uint64_t> fallback_generation;  // bulk slot only
};

// A slot with its mutex held.
template <class C>
struct LockedSftpSlot {
  std::unique_lock<std::mutex> lock;
  SftpSlot<C>* slot = nullptr;
};

// Counts one piece of SFTP work that cleans up after itself through the session's connections
// (a transfer's temporary file): a teardown waits, bounded, until no such work runs before it
// disconnects them. Released when it goes.
class SftpWorkLease {
 public:
  explicit SftpWorkLease(std::shared_ptr<SshSession> session);
  ~SftpWorkLease();
  SftpWorkLease(const SftpWorkLease&) = delete;
  SftpWorkLease& operator=(const SftpWorkLease&) = delete;

 private:
  std::shared_ptr<SshSession> session_;
};

// What the remote-file engine uses of one SSH session. Copies share the session.
class SessionSftpAccess {
 public:
  explicit SessionSftpAccess(std::shared_ptr<SshSession> session);

  std::uint32_t session_id() const;
  // The live connection's generation and target handle. Disconnected "session <id> is not
  // connected" / "session <id> transport handle is closed".
  std::pair<std::uint64_t, ClientHandle> current_handle_with_gen() const;
  // Not closed, and `generation` is the session's current one.
  bool is_generation_current(std::uint64_t generation) const;
  // A child of the token every SFTP acquisition of the session runs under; it is cancelled (and
  // replaced) whenever the session's generation moves on or the session goes down.
  rt::CancellationToken bulk_cancel_child() const;
  // Work that must finish its clean-up before the connections go; run it under a
  // bulk_cancel_child() token, which a teardown cancels first.
  SftpWorkLease begin_sftp_work() const;
  // The chain to dial for a second connection: jump hosts first, the target last.
  std::vector<protocol::Host> jump_chain() const;
  // Peer streams for a first hop behind a peer proxy (null without the peer stack).
  std::shared_ptr<CustomStreamConnector> stream_connector() const;
  // Background work holding the session's connections: the session's close waits for it.
  void adopt_background(rt::JoinHandle<void> task) const;

  LockedSftpSlot<PrimarySftpConnection> lock_primary_sftp() const;
  LockedSftpSlot<BulkSftpConnection> lock_bulk_sftp() const;
  // Runs `f(slot)` under the slot's mutex; `f` must not wait.
  template <class F>
  decltype(auto) with_primary_sftp(F&& f) const {
    auto locked = lock_primary_sftp();
    return std::forward<F>(f)(*locked.slot);
  }
  template <class F>
  decltype(auto) with_bulk_sftp(F&& f) const {
    auto locked = lock_bulk_sftp();
    return std::forward<F>(f)(*locked.slot);
  }

 private:
  std::shared_ptr<SshSession> session_;
};

// Detached closes, bounded to 250 ms, without a runtime on the calling thread only a release (and
// an invalid handle). Every disconnect sends reason 11 with `description`, the target first, then
// the jump hosts nearest first. Hand the handle to adopt_background.
rt::JoinHandle<void> spawn_detached_disconnect(ClientHandle target, std::vector<ClientHandle> jumps,
                                               std::string description);
rt::JoinHandle<void> spawn_detached_bulk_disconnect(BulkSftpConnection connection);
rt::JoinHandle<void> spawn_detached_sftp_close(std::shared_ptr<sftp::SftpClient> client);

}  // namespace quarrin::ssh
