#pragma once
// The remote-file operations on a live session of the registry, as the RPC router and the MCP
// gateway's file tools call them: the session looked up, a client chosen (the bulk one for
// listings, reads and writes when it is there; transfers open it), the work done, and a client
// whose transport broke dropped before the error is returned.
//
//   auto entry = co_await sftp_stat(registry, session_id, "~/notes.txt");
//   auto n = co_await sftp_upload_file(registry, session_id, "/tmp/a.iso", "~/a.iso");
//
// Directories are listed page by page (listing.hpp), none read whole. Errors are SshException:
// SessionNotFound "session <id> not found", the selection's errors, then those of the client
// (client.hpp). Sessions on peer machines have no SFTP client: listing, stat, reads, writes (no
// backup, no size checks) and transfers go to the peer backend with the path as given; the diff
// is made from the peer's entry and content; delete, mkdir and chmod are refused with their fixed
// texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <functional>
#include <vector>

#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/sftp/client.hpp"
#include "quarrin/sftp/diff.hpp"

namespace quarrin::ssh {
class SessionManager;
}

namespace quarrin::sftp {

// The home directory of an SSH session's login, as a path from the root ("/home/alice").
rt::awaitable<std::string> sftp_home_directory(ssh::SessionManager& registry, std::uint32_t session_id);
rt::awaitable<SftpEntry> sftp_stat(ssh::SessionManager& registry, std::uint32_t session_id, std::string path);
rt::awaitable<ReadFileResult> sftp_read_file(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                             std::uint64_t offset, std::uint64_t max_bytes);

// A file read whole for a check of what it holds (SftpClient::read_checked), what it is now
// (its stamp, none when there is no such file), and a path the server resolves; on an SSH
// session's own connection. A peer session's file access shows no links or kinds of file: refused.
rt::awaitable<CheckedRead> sftp_read_checked(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                             std::uint64_t max_bytes);
// The same, the bytes handed to `consume` as they arrive (SftpClient::read_checked).
rt::awaitable<CheckedRead> sftp_read_checked(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                             std::uint64_t max_bytes, std::function<bool(std::string_view)> consume);
rt::awaitable<std::optional<FileStamp>> sftp_stamp(ssh::SessionManager& registry, std::uint32_t session_id,
                                                   std::string path);
rt::awaitable<std::string> sftp_real_path(ssh::SessionManager& registry, std::uint32_t session_id, std::string path);

// One file (REMOVE) or one empty directory (RMDIR).
rt::awaitable<void> sftp_delete(ssh::SessionManager& registry, std::uint32_t session_id, std::string path, bool is_dir);
rt::awaitable<void> sftp_mkdir(ssh::SessionManager& registry, std::uint32_t session_id, std::string path);
rt::awaitable<void> sftp_chmod(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                               std::uint32_t mode);

// Removes `path` as the application's delete asks: with `is_dir` given and not `recursive`,
// straight away as said; otherwise after a stat, a directory (not a link to one) as a tree when
// `recursive` (SftpClient::remove_tree, with its default limits). The walk never follows a link
// (it removes the link), goes depth first, removes a directory after everything below it, and
// stops at the first failure or limit, leaving what was removed removed. A tree's walk publishes
// its progress as transfer records of direction "delete" (the count removed in
// `bytes_transferred`, no total; the last one completed, with the failure's text if any). The
// number of files and folders removed.
rt::awaitable<std::uint64_t> sftp_remove_path(ssh::SessionManager& registry, std::uint32_t session_id, std::string path,
                                              bool recursive, std::optional<bool> is_dir);

// Whole-file transfers on the session's bulk client, publishing throttled SftpTransferProgress
// records on the session event bus and one final record (completed, with the byte count or the
// failure's text) once the client was had. The byte count is returned.
// Without `replace_existing` a file at the remote path is kept (SftpClient::upload_file_with_pacing);
// a peer's file service is asked first whether one is there.
rt::awaitable<std::uint64_t> sftp_upload_file(ssh::SessionManager& registry, std::uint32_t session_id,
                                              std::filesystem::path local_path, std::string remote_path,
                                              bool replace_existing = true);
rt::awaitable<std::uint64_t> sftp_download_file(ssh::SessionManager& registry, std::uint32_t session_id,
                                                std::string remote_path, std::filesystem::path local_path);

// The atomic write and the diff an approval shows before one (nothing written), both within the
// 2 MiB edit limit. A write with `expected` goes ahead only over the file the diff was made from
// (SftpClient::write_atomic).
rt::awaitable<SftpWriteResult> sftp_write_atomic(ssh::SessionManager& registry, std::uint32_t session_id,
                                                 std::string path, std::string content, bool create_backup,
                                                 std::optional<ExpectedTarget> expected = std::nullopt);
rt::awaitable<PreparedSftpDiff> sftp_prepare_diff(ssh::SessionManager& registry, std::uint32_t session_id,
                                                  std::string path, std::string content);

}  // namespace quarrin::sftp
