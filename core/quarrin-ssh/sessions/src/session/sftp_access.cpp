// The parts of a session the remote-file engine works with.
#include <shared_mutex>

#include "quarrin/ssh/session.hpp"
#include "quarrin/ssh/sftp_slots.hpp"

namespace quarrin::ssh {

// Forwards what the remote-file engine asks for to one SshSession, held by shared pointer, so a
// session stays alive as long as an access object refers to it. Handles, generations, tokens and
// locked slots all come from the session; nothing is cached here. Work on remote files is
// bracketed by a lease, which reports its begin and its end to the session.
SessionSftpAccess::SessionSftpAccess(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}

std::uint32_t SessionSftpAccess::session_id() const { return session_->session_id(); }

std::pair<std::uint64_t, ClientHandle> SessionSftpAccess::current_handle_with_gen() const {
  return session_->current_handle_with_gen();
}

bool SessionSftpAccess::is_generation_current(std::uint64_t generation) const {
  return session_->is_generation_current(generation);
}

rt::CancellationToken SessionSftpAccess::bulk_cancel_child() const { return session_->bulk_cancel_child(); }

SftpWorkLease SessionSftpAccess::begin_sftp_work() const { return SftpWorkLease(session_); }

// The end is reported by the destructor, so work left through an exception or a dropped coroutine
// is still counted out. The lease's own reference keeps the session there for that call.
SftpWorkLease::SftpWorkLease(std::shared_ptr<SshSession> session) : session_(std::move(session)) {
  session_->sftp_work_begin();
}

SftpWorkLease::~SftpWorkLease() { session_->sftp_work_end(); }

std::vector<protocol::Host> SessionSftpAccess::jump_chain() const { return session_->host_config().jump_chain; }

std::shared_ptr<CustomStreamConnector> SessionSftpAccess::stream_connector() const {
  return session_->stream_connector();
}

void SessionSftpAccess::adopt_background(rt::JoinHandle<void> task) const {
  session_->adopt_background(std::move(task));
}

LockedSftpSlot<PrimarySftpConnection> SessionSftpAccess::lock_primary_sftp() const {
  return session_->lock_primary_sftp();
}

LockedSftpSlot<BulkSftpConnection> SessionSftpAccess::lock_bulk_sftp() const { return session_->lock_bulk_sftp(); }

}  // namespace quarrin::ssh
