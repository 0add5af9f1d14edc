// The registry's remote-file operations: session lookup, client selection, invalidation after a
// transport failure, progress records of transfers, and the removal of a tree.
#include <atomic>
#include <utility>
#include <vector>

#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/sftp/operations.hpp"
#include "quarrin/sftp/progress.hpp"
#include "quarrin/sftp/session_sftp.hpp"
#include "quarrin/ssh/external_session.hpp"
#include "quarrin/ssh/manager.hpp"
#include "quarrin/ssh/sftp_slots.hpp"

namespace quarrin::sftp {

using ssh::SshError;
using ssh::SshException;
using ssh::SessionSftpAccess;

namespace {

// An SSH session's SFTP access; a peer session (whose files go through `peer_file_access`) is
// refused with `peer_refusal`.
SessionSftpAccess ssh_session_or(ssh::SessionManager& registry, std::uint32_t session_id, const char* peer_refusal) {
  ssh::ManagedSession entry = registry.get_session(session_id);
  if (auto s = entry.ssh()) return SessionSftpAccess(std::move(s));
  throw SshException(SshError::sftp(peer_refusal));
}

SessionSftpAccess ssh_session(ssh::SessionManager& registry, std::uint32_t session_id) {
  return ssh_session_or(registry, session_id, "not an SSH session");
}

constexpr std::uint64_t kPeerEditLimit = 2 * 1024 * 1024;

// Runs `work` on the selected client; a failure drops the client when its transport broke and
// is then returned as it came.
template <class Work>
auto on_client(SessionSftpAccess session, bool prefer_bulk, Work work) -> decltype(work(std::declval<SftpClient&>())) {
  SftpSelection sel = co_await select_sftp_for_op(session, prefer_bulk);
  std::optional<SshError> failure;
  std::exception_ptr conflict;
  try {
    co_return co_await work(*sel.client);
  } catch (const TargetConflict&) {
    conflict = std::current_exception();  // kept whole: the caller asks the person what it says
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (conflict) std::rethrow_exception(conflict);
  maybe_invalidate_sftp(session, sel.generation, *failure, sel.used_bulk);
  throw SshException(*failure);
}

}  // namespace

rt::awaitable<std::string> sftp_home_directory(ssh::SessionManager& registry, std::uint32_t session_id) {
  auto work = [](SftpClient& c) { return c.resolve_home_dir(); };
  co_return co_await on_client(ssh_session(registry, session_id), true, std::move(work));
}

rt::awaitable<SftpEntry> sftp_stat(ssh::SessionManager& registry, std::uint32_t session_id, std::string path) {
  if (auto peer = registry.peer_file_access(session_id))
    co_return co_await peer->backend->fs_stat(std::move(peer->host), std::move(path));
  auto work = [&](SftpClient& c) { return c.stat(path); };
  co_return co_await on_client(ssh_session(registry, session_id), false, std::move(work));
}

rt::awaitable<ReadFileResult> sftp_read_file(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                             std::uint64_t offset, std::uint64_t max_bytes) {
  if (auto peer = registry.peer_file_access(session_id)) {
    ssh::ExternalFileRead read =
        co_await peer->backend->fs_read_file(std::move(peer->host), std::move(path), offset, max_bytes);
    ReadFileResult out;
    out.content.assign(read.content.begin(), read.content.end());
    out.total_size = read.total_size;
    out.truncated = read.truncated;
    co_return out;
  }
  auto work = [&](SftpClient& c) { return c.read_file(path, offset, max_bytes); };
  co_return co_await on_client(ssh_session(registry, session_id), true, std::move(work));
}

constexpr const char* kNoCheckedReads = "files of a peer session cannot be read for a check of what they hold";

rt::awaitable<CheckedRead> sftp_read_checked(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                             std::uint64_t max_bytes) {
  auto work = [&](SftpClient& c) { return c.read_checked(path, max_bytes); };
  co_return co_await on_client(ssh_session_or(registry, session_id, kNoCheckedReads), false, std::move(work));
}

rt::awaitable<CheckedRead> sftp_read_checked(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                             std::uint64_t max_bytes, std::function<bool(std::string_view)> consume) {
  auto work = [&](SftpClient& c) { return c.read_checked(path, max_bytes, consume); };
  co_return co_await on_client(ssh_session_or(registry, session_id, kNoCheckedReads), false, std::move(work));
}

rt::awaitable<std::optional<FileStamp>> sftp_stamp(ssh::SessionManager& registry, std::uint32_t session_id,
                                                   std::string path) {
  auto work = [&](SftpClient& c) { return c.stamp(path); };
  co_return co_await on_client(ssh_session_or(registry, session_id, kNoCheckedReads), false, std::move(work));
}

rt::awaitable<std::string> sftp_real_path(ssh::SessionManager& registry, std::uint32_t session_id, std::string path) {
  auto work = [&](SftpClient& c) -> rt::awaitable<std::string> {
    std::optional<SftpLayerError> failed;
    try {
      co_return co_await c.real_path(path);
    } catch (const SftpLayerError& e) {
      failed = e;
    }
    throw SshException(SshError::sftp(text::utf8_lossy("sftp realpath '" + path + "' failed: " + failed->what())));
  };
  co_return co_await on_client(ssh_session_or(registry, session_id, kNoCheckedReads), false, std::move(work));
}

rt::awaitable<void> sftp_delete(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                bool is_dir) {
  auto session = ssh_session_or(registry, session_id, "delete is not supported over Brisle CH-5 file transfer");
  auto work = [&](SftpClient& c) { return c.remove(path, is_dir); };
  co_await on_client(std::move(session), false, std::move(work));
}

rt::awaitable<void> sftp_mkdir(ssh::SessionManager& registry, std::uint32_t session_id, std::string path) {
  auto session = ssh_session_or(registry, session_id, "mkdir is not supported over Brisle CH-5 file transfer");
  auto work = [&](SftpClient& c) { return c.mkdir(path); };
  co_await on_client(std::move(session), false, std::move(work));
}

rt::awaitable<void> sftp_chmod(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                               std::uint32_t mode) {
  auto session = ssh_session_or(registry, session_id, "chmod is not supported on Brisle CH-5 file transfer");
  auto work = [&](SftpClient& c) { return c.chmod(path, mode); };
  co_await on_client(std::move(session), false, std::move(work));
}

rt::awaitable<std::uint64_t> sftp_remove_path(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                              bool recursive, std::optional<bool> is_dir) {
  if (is_dir && !recursive) {
    co_await sftp_delete(registry, session_id, path, *is_dir);
    co_return 1;
  }
  const SftpEntry target = co_await sftp_stat(registry, session_id, path);
  // A link counts as a file, also one to a directory: it is removed, never followed.
  if (!target.is_dir || target.is_symlink) {
    co_await sftp_delete(registry, session_id, path, false);
    co_return 1;
  }
  if (!recursive) {
    co_await sftp_delete(registry, session_id, path, true);
    co_return 1;
  }
  auto session = ssh_session_or(registry, session_id, "delete is not supported over Brisle CH-5 file transfer");
  // The tree's progress travels as a transfer's does ("delete", the count removed so far), so
  // that the window shows how far a long delete got, and where it stopped.
  protocol::SftpTransferProgress record;
  record.transfer_id = uuid_v4();
  record.session_id = session_id;
  record.direction = "delete";
  record.remote_path = path;
  ssh::SessionEventBus bus = registry.event_bus();
  auto publish = [bus, record](std::uint64_t removed, bool completed, std::optional<std::string> error) {
    protocol::SftpTransferProgress p = record;
    p.bytes_transferred = removed;
    p.completed = completed;
    p.error = std::move(error);
    bus.send_control(std::move(p));
  };
  auto throttle = std::make_shared<ProgressThrottler>();
  auto latest = std::make_shared<std::uint64_t>(0);  // the walk's last count, also after a failure
  auto progress = [publish, throttle, latest](std::uint64_t removed) {
    *latest = removed;
    if (throttle->should_emit(removed, 0, false, ProgressThrottler::Clock::now()))
      publish(removed, false, std::nullopt);
  };
  publish(0, false, std::nullopt);
  std::uint64_t removed = 0;
  std::optional<SshError> failure;
  try {
    auto work = [&](SftpClient& c) { return c.remove_tree(path, SftpClient::TreeLimits{}, progress); };
    removed = co_await on_client(std::move(session), false, std::move(work));
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (failure) {
    publish(*latest, true, failure->to_string());
    throw SshException(*failure);
  }
  publish(removed, true, std::nullopt);
  co_return removed;
}

// --- Transfers ---------------------------------------------------------------------------------

namespace {

// The records of one transfer.
class TransferRecords {
 public:
  TransferRecords(const ssh::SessionManager& registry, std::uint32_t session_id, std::string direction,
                  const std::filesystem::path& local, std::string remote)
      : bus_(registry.event_bus()) {
    base_.session_id = session_id;
    base_.transfer_id = uuid_v4();
    base_.direction = std::move(direction);
    base_.local_path = text::utf8_lossy(local.string());
    base_.remote_path = std::move(remote);
  }

  TransferProgressCallback callback() const {
    return [bus = bus_, base = base_, started = started_](std::uint64_t bytes, std::uint64_t total) {
      started->store(true);
      protocol::SftpTransferProgress p = base;
      p.bytes_transferred = bytes;
      p.total_bytes = total;
      bus.send_control(std::move(p));
    };
  }
  void finished(std::uint64_t bytes, std::optional<std::string> error) const {
    protocol::SftpTransferProgress p = base_;
    p.bytes_transferred = bytes;
    p.total_bytes = bytes;
    p.completed = true;
    p.error = std::move(error);
    bus_.send_control(std::move(p));
  }
  // An upload refused for a file already there: before any byte moved it has no record (the
  // application asks the person what to do, and shows no failed transfer meanwhile); after, the
  // record of its start is ended with the refusal.
  void refused(const TargetConflict& conflict) const {
    if (started_->load()) finished(0, conflict.error().to_string());
  }

 private:
  ssh::SessionEventBus bus_;
  protocol::SftpTransferProgress base_;
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
};

// A peer session's transfer: the backend moves the data; one final record either way.
rt::awaitable<std::uint64_t> peer_transfer(const TransferRecords& records, rt::awaitable<std::uint64_t> work) {
  std::optional<SshError> failure;
  try {
    const std::uint64_t n = co_await std::move(work);
    records.finished(n, std::nullopt);
    co_return n;
  } catch (const SshException& e) {
    failure = e.error();
  }
  records.finished(0, failure->to_string());
  throw SshException(*failure);
}

template <class Work>
rt::awaitable<std::uint64_t> transfer(ssh::SessionManager& registry, std::uint32_t session_id,
                                      const TransferRecords& records, Work work) {
  auto session = ssh_session(registry, session_id);
  SftpSelection sel = co_await bulk_sftp_client_with_gen(session, registry.config().connect_timeout,
                                                         registry.credential_provider(), registry.host_key_verifier());
  // On the session's own connection the terminal shares the link: the transfer leaves it room.
  const bool pace = !sel.used_bulk;
  // A session closed or reconnected meanwhile cancels the transfer first and waits for its
  // clean-up, so the temporary file goes while the connection is still there.
  const ssh::SftpWorkLease lease = session.begin_sftp_work();
  const rt::CancellationToken cancel = session.bulk_cancel_child();
  std::optional<SshError> failure;
  std::exception_ptr conflict;
  try {
    std::optional<std::uint64_t> count =
        co_await rt::run_until_cancelled(cancel, work(*sel.client, records.callback(), pace));
    if (count) {
      records.finished(*count, std::nullopt);
      co_return *count;
    }
    failure = SshError::cancelled("SFTP transfer cancelled: the session closed or reconnected");
  } catch (const TargetConflict& e) {
    records.refused(e);
    conflict = std::current_exception();
  } catch (const SshException& e) {
    failure = e.error();
  }
  if (conflict) std::rethrow_exception(conflict);
  maybe_invalidate_sftp(session, sel.generation, *failure, sel.used_bulk);
  records.finished(0, failure->to_string());
  throw SshException(*failure);
}

// A peer's file as it is now: whether there is one (an entry that cannot be had counts as none,
// as the diff counts it new) and the SHA-256 of its bytes, unless it is beyond the edit limit,
// where no expectation can name it.
struct PeerTarget {
  bool present = false;
  std::optional<std::string> sha256;
  bool is(const ExpectedTarget& expected) const {
    return expected.sha256 ? present && sha256 == expected.sha256 : !present;
  }
};

rt::awaitable<PeerTarget> peer_target(ssh::PeerFileAccess& peer, const std::string& path) {
  std::optional<SftpEntry> entry;
  try {
    entry = co_await peer.backend->fs_stat(peer.host, path);
  } catch (const SshException&) {
  }
  PeerTarget target;
  if (!entry) co_return target;
  target.present = true;
  if (entry->is_dir || entry->size > kPeerEditLimit) co_return target;
  ssh::ExternalFileRead read = co_await peer.backend->fs_read_file(peer.host, path, 0, kPeerEditLimit);
  if (!read.truncated)
    target.sha256 =
        content_sha256(std::string_view(reinterpret_cast<const char*>(read.content.data()), read.content.size()));
  co_return target;
}


}  // namespace

rt::awaitable<std::uint64_t> sftp_upload_file(ssh::SessionManager& registry, std::uint32_t session_id,
                                              std::filesystem::path local_path, std::string remote_path,
                                              bool replace_existing) {
  const TransferRecords records(registry, session_id, "upload", local_path, remote_path);
  if (auto peer = registry.peer_file_access(session_id)) {
    // The peer's file service replaces whatever is there: whether a file is there is asked first.
    PeerTarget there;
    if (!replace_existing) there = co_await peer_target(*peer, remote_path);
    if (there.present) {
      throw TargetConflict(TargetConflict::Kind::Exists,
                           "remote file '" + remote_path + "' already exists; nothing was uploaded");
    }
    // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
    auto work =
        peer->backend->fs_upload_file(std::move(peer->host), local_path.string(), remote_path, records.callback());
    co_return co_await peer_transfer(records, std::move(work));
  }
  auto work = [&](SftpClient& c, TransferProgressCallback cb, bool pace) {
    return c.upload_file_with_pacing(local_path, remote_path, std::move(cb), pace, replace_existing);
  };
  co_return co_await transfer(registry, session_id, records, std::move(work));
}

rt::awaitable<std::uint64_t> sftp_download_file(ssh::SessionManager& registry, std::uint32_t session_id,
                                                std::string remote_path, std::filesystem::path local_path) {
  const TransferRecords records(registry, session_id, "download", local_path, remote_path);
  if (auto peer = registry.peer_file_access(session_id)) {
    auto work =
        peer->backend->fs_download_file(std::move(peer->host), remote_path, local_path.string(), records.callback());
    co_return co_await peer_transfer(records, std::move(work));
  }
  auto work = [&](SftpClient& c, TransferProgressCallback cb, bool pace) {
    return c.download_file_with_pacing(remote_path, local_path, std::move(cb), pace);
  };
  co_return co_await transfer(registry, session_id, records, std::move(work));
}

// --- Writes ------------------------------------------------------------------------------------

rt::awaitable<SftpWriteResult> sftp_write_atomic(ssh::SessionManager& registry, std::uint32_t session_id,
                                                 std::string path, std::string content, bool create_backup,
                                                 std::optional<ExpectedTarget> expected) {
  if (auto peer = registry.peer_file_access(session_id)) {
    // The peer's file service has no way to write only over given bytes: the file is read once
    // more just before, which narrows the window in which another change is lost to that moment.
    if (expected) {
      PeerTarget current = co_await peer_target(*peer, path);
      if (!current.is(*expected)) {
        throw TargetConflict(TargetConflict::Kind::Changed,
                             "remote file '" + path + "' changed since " + expected->since + "; nothing was written",
                             std::move(current.sha256));
      }
    }
    std::vector<std::uint8_t> bytes(content.begin(), content.end());
    co_return co_await peer->backend->fs_write_bytes(std::move(peer->host), std::move(path), std::move(bytes));
  }
  auto work = [&](SftpClient& c) { return c.write_atomic(path, content, create_backup, expected); };
  co_return co_await on_client(ssh_session(registry, session_id), true, std::move(work));
}

rt::awaitable<PreparedSftpDiff> sftp_prepare_diff(ssh::SessionManager& registry, std::uint32_t session_id,
                                                  std::string path, std::string content) {
  if (auto peer = registry.peer_file_access(session_id)) {
    // The file counts as new when its entry cannot be had.
    std::optional<SftpEntry> entry;
    try {
      entry = co_await peer->backend->fs_stat(peer->host, path);
    } catch (const SshException&) {
    }
    std::string old_text;
    std::optional<std::string> existing_sha256;
    if (entry) {
      if (entry->is_dir) throw SshException(SshError::sftp("'" + path + "' is a directory"));
      if (entry->size > kPeerEditLimit)
        throw SshException(SshError::sftp("remote file '" + path + "' (" + std::to_string(entry->size) +
                                          " bytes) exceeds diff/atomic-edit size limit"));
      ssh::ExternalFileRead read = co_await peer->backend->fs_read_file(peer->host, path, 0, kPeerEditLimit);
      const std::string_view bytes(reinterpret_cast<const char*>(read.content.data()), read.content.size());
      old_text = text::utf8_lossy(bytes);
      existing_sha256 = content_sha256(bytes);
    }
    PreparedSftpDiff diff = compute_unified_diff(path, old_text, content, !entry, std::nullopt);
    // An approved write goes ahead only over the bytes this diff was made from.
    diff.existing_sha256 = std::move(existing_sha256);
    co_return diff;
  }
  auto work = [&](SftpClient& c) { return c.prepare_diff(path, content); };
  co_return co_await on_client(ssh_session(registry, session_id), true, std::move(work));
}

}  // namespace quarrin::sftp
