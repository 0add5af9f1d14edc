#pragma once
// One SFTP session (protocol version 3 with the OpenSSH extensions) on a session channel of an
// authenticated SSH connection, and the file operations built on it.
//
//   auto client = co_await SftpClient::open_on_handle(connection);   // 10 s at most
//   std::vector<SftpEntry> entries = co_await client->list("~/src");
//   auto slice = co_await client->read_file("/etc/hosts", 0, 65536);
//   co_await client->upload_file_with_pacing("/tmp/a.iso", "~/a.iso", progress, false);
//
// A client is shared by reference between any number of concurrent operations; requests are
// matched to replies by id and pipelined (16 READs or WRITEs in flight per file). The channel
// lives on the connection's hop thread; releasing the last reference closes it there.
//
// Every failure is an SshException. The texts after "failed: " are the SFTP layer's: a server's
// status ("No such file: <message>"), "Limit exceeded: Handle limit reached", "Unexpected
// packet", "Timeout", "I/O: <error>", "sender dropped" (the channel ended before the reply).
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/sftp/diff.hpp"
#include "quarrin/sftp/wire.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh {
class HopConnection;
}

namespace quarrin::sftp {

using protocol::SftpEntry;
using protocol::SftpWriteResult;

namespace detail {
class SftpChannel;
}

// What a file was when it was read for a check of what it holds: its type and permissions, size
// and modification time as LSTAT gives them. Read again later, a change says it was replaced or
// written since (to the second: SFTP version 3 carries no finer times and no inode).
struct FileStamp {
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint32_t mtime = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file read whole for a check of what it holds, as a command reading it would read it: only a
// plain file reached by its own name (no symbolic link anywhere on the way, no "..": what the name
// shows is what is read), no larger than the bound, the same before and after. `Missing`: there is
// no such file (a command reading it reads nothing); `Refused`: anything else, with the reason.
struct CheckedRead {
  enum class Outcome : std::uint8_t { Read, Missing, Refused };
  Outcome outcome = Outcome::Refused;
  std::string bytes;
  std::optional<FileStamp> stamp;  // when read
  std::string refusal;
};

// A failure of the SFTP layer: its text, and the server's status code when it answered with one.
class SftpLayerError : public std::runtime_error {
 public:
  SftpLayerError(std::string text, std::optional<std::uint32_t> status)
      : std::runtime_error(std::move(text)), status_(status) {}
  const std::optional<std::uint32_t>& status() const noexcept { return status_; }

 private:
  std::optional<std::uint32_t> status_;
};

// A rename that could not put the new file in place. `keep_source()`: the source is the only
// copy of the new content (the target's old content is gone or set aside), so it must stay.
class RenameFailure : public ssh::SshException {
 public:
  RenameFailure(ssh::SshError error, bool keep_source) : SshException(std::move(error)), keep_source_(keep_source) {}
  bool keep_source() const noexcept { return keep_source_; }

 private:
  bool keep_source_;
};

// A reply as it came: its packet type and the body after the request id.
struct RawReply {
  std::uint8_t type = 0;
  std::string body;
};

// Progress of a transfer: (bytes transferred, total bytes). Called on the transfer's task.
using TransferProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;

struct ReadFileResult {
  std::string content;
  std::uint64_t total_size = 0;  // 0 when the server reported none
  bool truncated = false;
};

// A directory's entries, and how many names the server listed that name no file of their own in
// it ("a/b", "../x", "/abs", "", a NUL): an action on such a row would reach another file, so
// they are left out, as OpenSSH's sftp leaves them out.
struct DirectoryContents {
  std::vector<SftpEntry> entries;
  std::uint64_t refused_names = 0;
};

// What a write's target must still be for the write to go ahead: the file as a diff approved
// before the write showed it, or as an editor read it.
struct ExpectedTarget {
  std::optional<std::string> sha256;  // of the old bytes (lower-case hex); none: there was no file
  // What the expectation comes from, for the refusal's text.
  std::string since = "its diff was approved";
};

// A write or upload refused because its target is not what the caller required (changed since
// it was read, or there when it was to be made): nothing was written. `current_sha256`: the
// target's bytes now (lower-case hex; none: no file there, or not read).
class TargetConflict : public ssh::SshException {
 public:
  enum class Kind { Changed, Exists };
  TargetConflict(Kind kind, std::string message, std::optional<std::string> current_sha256 = std::nullopt)
      : ssh::SshException(ssh::SshError::sftp(std::move(message))),
        kind_(kind),
        current_sha256_(std::move(current_sha256)) {}
  Kind kind() const noexcept { return kind_; }
  const std::optional<std::string>& current_sha256() const noexcept { return current_sha256_; }

 private:
  Kind kind_;
  std::optional<std::string> current_sha256_;
};

// The SHA-256 of `bytes` in lower-case hex, as the expectations above name a file's content.
std::string content_sha256(std::string_view bytes);

struct ExistingFile {
  std::string content;
  std::optional<std::uint32_t> mode;  // permission bits, when the server reported them
};

class SftpClient : public std::enable_shared_from_this<SftpClient> {
 public:
  static constexpr std::chrono::seconds kOpenTimeout{10};
  static constexpr std::chrono::seconds kRequestTimeout{30};

  // Opens a session channel on `connection`, starts the "sftp" subsystem and runs the
  // handshake, all within 10 s. SshError::Sftp with the diagnostics' text, Timeout "opening
  // SFTP subsystem timed out after 10s". Abandoning the call releases whatever it opened.
  static rt::awaitable<std::shared_ptr<SftpClient>> open_on_handle(std::shared_ptr<ssh::HopConnection> connection);

  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Ends the session (end-of-data and close on the channel). A second close succeeds too.
  rt::awaitable<void> close();

  // --- Server facts ---
  // An extension counts only with the version text OpenSSH gives it ("posix-rename@openssh.com"
  // "1", "statvfs@openssh.com" "2", ...).
  bool has_extension(std::string_view name) const;
  const ServerLimits& limits() const noexcept { return limits_; }
  // The largest packet this client sends.
  std::uint32_t packet_cap() const noexcept { return packet_cap_; }
  // Bytes asked for by one READ, and carried by one WRITE on a handle of `handle_len` bytes.
  std::uint32_t read_request_len() const noexcept;
  std::uint32_t write_request_len(std::size_t handle_len) const noexcept;
  // Whether the connection under the channel still lives.
  bool transport_open() const noexcept;

  // --- File primitives ---
  // "~", "~/" become "."; "~/<rest>" the home directory joined with <rest>; anything else is
  // used exactly as given. "remote path cannot contain NUL bytes"; "sftp realpath '.' failed".
  rt::awaitable<std::string> normalize_remote_path(std::string path);
  // The login's home directory as the server names it (REALPATH of "."), asked once per client.
  rt::awaitable<std::string> resolve_home_dir();
  // At most `max_bytes` from `offset`; truncated when the file goes on past them.
  rt::awaitable<ReadFileResult> read_file(std::string path, std::uint64_t offset, std::uint64_t max_bytes);
  // nullopt when the server says there is no such file; refuses directories and files over the
  // 2 MiB edit limit.
  rt::awaitable<std::optional<ExistingFile>> read_existing_if_present(std::string path);
  // Creates or truncates `path`, sets `mode` (a failure there is only logged), writes, closes.
  rt::awaitable<void> write_file_with_mode(std::string path, std::string data, std::optional<std::uint32_t> mode);
  // The permission bits of `mode` (mode & 07777); the message shows `mode` as passed.
  rt::awaitable<void> chmod(std::string path, std::uint32_t mode);
  // A version 3 RENAME, which a server may refuse onto an existing file. When it does and
  // `target_existed`, the target is replaced anyway, without ever deleting it outright: with
  // `backup_exists` (a copy of the target was written) it is removed and the rename retried;
  // otherwise it is first renamed aside and removed only after the new file took its place (or
  // renamed back when that failed). Throws RenameFailure.
  rt::awaitable<void> rename_with_fallback(std::string from, std::string to, bool target_existed,
                                           bool backup_exists = false);

  // --- A file read for a check of what it holds (checked_read.cpp) ---
  // `path` from the root, read whole up to `max_bytes` (CheckedRead). Paths here are the name's
  // bytes as a command names them (no text form). Failures of the transport are thrown; what the
  // server refuses is a Refused outcome.
  rt::awaitable<CheckedRead> read_checked(std::string path, std::uint64_t max_bytes);
  // The same, each part handed to `consume` as it arrives and not kept (CheckedRead::bytes stays
  // empty); `consume` returning false stops the read, which is then Refused ("the check stopped
  // reading it"). The file is still the one looked at, and unchanged while read, or Refused.
  rt::awaitable<CheckedRead> read_checked(std::string path, std::uint64_t max_bytes,
                                          std::function<bool(std::string_view)> consume);
  // The path with every link and ".." in it resolved by the server (REALPATH).
  rt::awaitable<std::string> real_path(std::string path);
  // The stamp `path` has now (LSTAT), none when there is no such file.
  rt::awaitable<std::optional<FileStamp>> stamp(std::string path);

  // --- Operations ---
  // The entries of a directory without "." and "..", directories first, then by name bytes;
  // names that are no file name of their own are left out and counted (DirectoryContents).
  rt::awaitable<DirectoryContents> list(std::string path);
  // The same directory read a part at a time, for a directory too large to wait for whole:
  // each part the next entries as the server sent them (without "." and "..", not sorted). A
  // failure reads "sftp list '<path>' failed: ..." as list()'s.
  class DirectoryReader;
  rt::awaitable<std::shared_ptr<DirectoryReader>> open_directory(std::string path);
  // LSTAT, then STAT through a link (the link's own attributes when its target is missing).
  rt::awaitable<SftpEntry> stat(std::string path);
  // REMOVE, or RMDIR when `is_dir`.
  rt::awaitable<void> remove(std::string path, bool is_dir);
  // What bounds a recursive delete, however the server answers (a folder of endless sub-folders,
  // a link loop reported as a folder, a listing that never ends, a server that stops answering).
  // Nothing bounds how long it may take while the server answers.
  struct TreeLimits {
    std::size_t max_depth = 256;            // levels, the folder removed the first
    std::uint64_t max_entries = 1'000'000;  // entries read, again when a folder is read again
    std::size_t max_path = 4096;            // bytes of one path, as PATH_MAX
    // Longest wait for the oldest request in flight: a server silent this long has stopped.
    std::chrono::seconds idle{30};
    // Longest the walk goes on without progress (a remove answered, a folder read to its end),
    // however busily the server lists: a folder that lists names without end while nothing of it
    // goes has stopped making progress.
    std::chrono::milliseconds no_progress{std::chrono::seconds(30)};
    // How long one reading of a folder goes on once it holds sub-folders to go into: then the
    // walk goes into those and reads the folder again after them, so that a folder of many
    // sub-folders on a slow server goes while it is read, not only once all of it was listed.
    std::chrono::milliseconds read_before_descending{std::chrono::seconds(5)};
    // Bytes of sub-folder names held, all levels together; a level may always hold `level_floor`
    // and one name.
    // Names past them are not kept: their folder is read again once the held ones are gone.
    std::size_t held_names = 16 * 1024 * 1024;
    std::size_t level_floor = 4 * 1024;
    // Removes sent and not yet answered, as a transfer keeps its reads in flight: the walk pays
    // the server's distance once per folder, not once per name.
    std::size_t in_flight = 128;
  };
  // Called with the number removed so far, after each answer.
  using TreeProgress = std::function<void(std::uint64_t removed)>;
  // Removes the folder `path` with everything below it, depth first, a folder after its contents,
  // never following a link (a link goes as a file). A folder is read a page at a time (the next
  // page asked for while this one's files go), its files removed as they come with up to
  // `in_flight` removes waiting for their answers; its sub-folders' names are held within the
  // limits, and once those are gone it is read again for any it could not hold. One handle is
  // open at a time, and a folder is removed only once every remove below it was answered. Stops
  // at the first failure, or at a limit ("sftp delete '<path>' stopped: the tree goes deeper than
  // 256 levels, at '<path>'; <n> removed before", "... the server has not answered for 30 s;
  // ...", "... nothing was removed and no folder read to its end in 30 s, while the server
  // listed <n> names; ..."), what was removed staying removed and counted (the removes still in
  // flight are answered first). The number of files and folders removed.
  rt::awaitable<std::uint64_t> remove_tree(std::string path, TreeLimits limits, TreeProgress progress = {});
  // MKDIR without attributes; parents are not created.
  rt::awaitable<void> mkdir(std::string path);

  // Uploads through "<target>.quarrin.tmp.<uuid>" and a rename; the temporary file is gone
  // again after every failure (unless it holds the only copy of the content). `pace`: 1 ms
  // after every chunk, for a connection that also carries a terminal. Without
  // `replace_existing`, a file already there is kept and the upload refused (TargetConflict,
  // "remote file '<target>' already exists; nothing was uploaded"), also one that appears while
  // the data goes.
  rt::awaitable<std::uint64_t> upload_file_with_pacing(std::filesystem::path local, std::string remote,
                                                       TransferProgressCallback progress, bool pace,
                                                       bool replace_existing = true);
  // Downloads into the local path, creating its parent directories; a failure part-way removes
  // the partial local file, and leaves a file that was there before as it was. Only plain files
  // are fetched (not devices, FIFOs or sockets), and no further than the size the opened file
  // had (more is a failure: it grew, and so is less: it ended early); the local disk keeps a reserve free (256 MiB, or a
  // twentieth of a smaller disk): a file that does not fit beside it is refused up front, and a
  // copy that reaches it stops.
  rt::awaitable<std::uint64_t> download_file_with_pacing(std::string remote, std::filesystem::path local,
                                                         TransferProgressCallback progress, bool pace);

  // The diff of replacing `path` by `content`; nothing is written.
  rt::awaitable<PreparedSftpDiff> prepare_diff(std::string path, std::string content);
  // Replaces `path` by `content` through a temporary file and a rename, with a time-stamped
  // backup of the old file first when asked. With `expected`, nothing is written unless the file
  // read again is still the one expected: TargetConflict ("remote file '<path>' changed since
  // <since>; nothing was written").
  rt::awaitable<SftpWriteResult> write_atomic(std::string path, std::string content, bool create_backup,
                                              std::optional<ExpectedTarget> expected = std::nullopt);

  // --- Requests (for the operations above and their tests) ---
  // These fail with SftpLayerError, the SFTP layer's own failure, which the operations above
  // turn into their messages.
  // An open remote file or directory handle.
  class File {
   public:
    File(std::shared_ptr<SftpClient> client, std::string handle);
    // A handle still open is closed in the background, its answer not awaited.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    const std::string& handle() const noexcept { return handle_; }

    // Sequential reading from `offset`, at most `budget` bytes in all: the first READ alone,
    // then up to 16 in flight of the size the first reply had. A short reply drops the
    // read-ahead and reading goes on right after it.
    void seek(std::uint64_t offset, std::uint64_t budget = UINT64_MAX);
    // Up to `max` bytes (at least 1); empty at the end of the file.
    rt::awaitable<std::string> read(std::size_t max);
    // Sequential writing with up to 16 WRITEs in flight; the 17th waits for the oldest reply,
    // whose failure is thrown there.
    rt::awaitable<void> write(std::string_view data);
    // Writes `last` (as write() would) and sends CLOSE behind the writes in flight (the server
    // takes a handle's requests in order), the last writes and the close in one hand-over; then
    // awaits the writes' answers and its own, and throws the first failure among them.
    rt::awaitable<void> close(std::string_view last = {});
    // CLOSE bounded by `bound`, the outcome ignored (clean-up after a failure).
    rt::awaitable<void> close_quietly(std::chrono::milliseconds bound);
    // READDIR; nullopt at the end of the directory.
    rt::awaitable<std::optional<std::vector<NameEntry>>> read_dir();
    // FSTAT: the attributes of what the handle has open.
    rt::awaitable<Attrs> fstat();

   private:
    struct Pending;
    // How many WRITEs of `piece` bytes may wait for their replies at once.
    static std::size_t writes_in_flight(std::size_t piece) noexcept;
    rt::awaitable<void> await_oldest_write();
    void fill_read_ahead();

    std::shared_ptr<SftpClient> client_;
    std::string handle_;
    bool open_ = true;
    // Reading.
    std::uint64_t read_next_ = 0;    // offset of the next READ to send
    std::uint64_t read_budget_ = 0;  // bytes still to ask for
    std::uint32_t read_len_ = 0;     // 0 until the first reply sized it
    std::deque<std::unique_ptr<Pending>> reads_;
    std::string buffer_;
    std::size_t buffer_pos_ = 0;
    bool at_eof_ = false;
    bool probe_ = true;  // one READ until a reply sized the next ones
    // Writing.
    std::uint64_t write_next_ = 0;
    std::deque<std::unique_ptr<Pending>> writes_;
  };
  rt::awaitable<Attrs> stat_attrs(std::string path, bool follow_links);
  // The path a chain of symbolic links from `path` ends at (`path` itself when it is no link or
  // does not exist), or nullopt when the chain never ends (40 links, or one seen twice).
  // Throws SftpLayerError when a step cannot be asked.
  rt::awaitable<std::optional<std::string>> follow_links(std::string path);
  // The text of a failure on `path`: "Too many levels of symbolic links" when the server said
  // the path was missing but it is a link whose chain of targets never ends (servers report
  // such a loop as a missing file), else the failure's own text.
  rt::awaitable<std::string> failure_text(const SftpLayerError& error, std::string path);
  // read_file on a path already resolved; `shown` is the path as the caller gave it.
  rt::awaitable<ReadFileResult> read_resolved(std::string path, std::string shown, std::uint64_t offset,
                                              std::uint64_t max_bytes);
  // "handle limit reached" counts against `max-open-handles` before anything is sent.
  rt::awaitable<std::shared_ptr<File>> open_file(std::string path, std::uint32_t pflags, Attrs attrs);
  rt::awaitable<void> remove_file(std::string path);
  rt::awaitable<void> rename(std::string from, std::string to);
  rt::awaitable<void> posix_rename(std::string from, std::string to);

  class DirectoryReader {
   public:
    DirectoryReader(std::shared_ptr<SftpClient> client, std::shared_ptr<File> dir, std::string shown,
                    std::string resolved);
    // At least `want` entries, or `want_bytes` of their JSON text (entry_json_bound), whichever
    // comes first (fewer only at the end), with at most one reply of the server beyond them;
    // empty once the directory is read. A server that answers 64 reads in a row with no entry
    // and no end fails the listing ("... the server answered 64 reads in a row with no name and
    // never ended the folder").
    rt::awaitable<std::vector<SftpEntry>> read(std::size_t want,
                                               std::size_t want_bytes = std::numeric_limits<std::size_t>::max());
    bool at_end() const noexcept { return at_end_; }
    // The names left out so far (is_plain_entry_name).
    std::uint64_t refused_names() const noexcept { return refused_; }

   private:
    std::shared_ptr<SftpClient> client_;
    std::shared_ptr<File> dir_;
    std::string shown_, resolved_;
    bool at_end_ = false;
    std::uint64_t refused_ = 0;
    int barren_ = 0;  // replies in a row that brought no entry
  };

  struct Private;  // restricts construction to open_on_handle

  SftpClient(Private, std::shared_ptr<detail::SftpChannel> channel);

 private:
  friend class File;
  // Clean-up requests after a failure (closing a handle, removing a temporary file) get this
  // long; their outcome is ignored.
  static constexpr std::chrono::milliseconds kCleanupBound{500};

  static rt::awaitable<std::shared_ptr<SftpClient>> open_steps(std::shared_ptr<ssh::HopConnection> conn,
                                                               std::shared_ptr<detail::SftpChannel> ch);
  rt::awaitable<void> handshake();
  rt::awaitable<std::shared_ptr<File>> open_handle(PacketType type, std::string packet, std::uint32_t id);
  // The two halves of open_handle, for an OPEN sent beside other requests: the handle limit,
  // checked before anything is sent (SftpLayerError when it is reached), and the reply's handle.
  void check_handle_room(PacketType type) const;
  std::shared_ptr<File> adopt_handle(const RawReply& reply);
  rt::awaitable<void> remove_quietly(std::string path);
  rt::awaitable<void> write_file_with_mode(std::string path, std::string data, std::optional<std::uint32_t> mode,
                                           const char* mode_warning);
  // chmod; a failure is logged as `warning` and otherwise ignored.
  rt::awaitable<void> preserve_mode(const std::string& path, std::uint32_t mode, const char* warning);
  // posix-rename when the server offers it, else (or when it fails, logged as `fallback_notice`)
  // rename_with_fallback. The temporary file is removed after a failure unless it holds the only
  // copy of the content.
  rt::awaitable<void> promote(const std::string& temp, const std::string& target, bool target_existed,
                              bool backup_exists, const char* fallback_notice);
  std::uint32_t next_id() noexcept { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  // One request and its reply; SftpLayerError when none comes.
  rt::awaitable<RawReply> request(std::uint32_t id, std::string packet);
  // Requests answered by a status: SftpLayerError unless it is Ok.
  rt::awaitable<void> request_ok(std::uint32_t id, std::string packet);
  std::chrono::seconds request_timeout() const noexcept;

  std::shared_ptr<detail::SftpChannel> channel_;
  std::atomic<std::uint32_t> next_id_{1};
  std::vector<Extension> extensions_;
  ServerLimits limits_;
  std::uint32_t packet_cap_ = kPacketLenCap;
  std::atomic<std::uint64_t> open_handles_{0};
  rt::AsyncMutex home_gate_;
  std::mutex home_mu_;
  std::optional<std::string> home_dir_;
  std::atomic<bool> request_timeout_raised_{false};
};

}  // namespace quarrin::sftp
