#pragma once
// Session log files: everything a terminal session prints, raw, into "<label>-<date>.log" in the
// daemon's logs directory, one header line per session. The session hands chunks over without
// ever waiting, and without waking a thread for a small one. The file work runs in batches, one
// system call for many chunks, off the session's threads (a session has no thread of its own): a
// small pool of writer threads shared by every session writes a batch once 1 MiB or 256 chunks
// have gathered, and opens, continues and closes the files; the rest waits for a clock shared by
// every session log, which writes a log's output once it has been quiet for a second, and output
// that keeps coming at least every 5 s. So typing costs the log no wake-up and no write per key:
// a few for a whole command line. Closing the session (or dropping its logger) writes what is
// left at once. When 512 chunks are queued (a slow disk), further chunks are dropped from the log
// and the session goes on.
//
// The folder stays bounded. A file that reaches `max_file_bytes` is continued in
// "<label>-<date>.<n>.log" (n = 1, 2, ...), and whenever a session starts a file, the oldest
// session log files of the folder are deleted until the session logs take at most
// `max_total_bytes` with room for the new file to fill. Only files that begin with a session
// header are ever deleted, never one a live session of this process writes to. The bound holds
// while one session at a time fills its file; each further one filling a file at the same moment
// may add one file's size until its next file starts.
//
// Files are created with mode 0600: terminal output holds whatever the remote side printed,
// secrets included, so it is for the daemon's user only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarrin/protocol/bytes.hpp"
#include "quarrin/ssh/session_log_limits.hpp"

namespace quarrin::ssh {

class SessionLogger {
 public:
  static constexpr std::size_t kQueueChunks = 512;
  static constexpr std::size_t kBatchBytes = 1 << 20;
  static constexpr std::size_t kBatchChunks = kQueueChunks / 2;
  // Output is written once no more has come for this long...
  static constexpr std::chrono::milliseconds kQuietDelay{1000};
  // ...and output that keeps coming at least this often.
  static constexpr std::chrono::milliseconds kLongestDelay{5000};
  static constexpr std::chrono::milliseconds kCloseWait{500};

  // Names the file from `label` and today's local date and starts the writer, which creates
  // the directory (0700) and opens the file. Never fails: a directory or file that cannot be
  // made is logged as a warning by the writer, and the session then has no log.
  static SessionLogger open(const std::filesystem::path& dir, std::string_view label, SessionLogLimits limits = {});

  SessionLogger(SessionLogger&&) noexcept;
  SessionLogger& operator=(SessionLogger&&) noexcept;
  // Without flush_and_close: the writer still writes what is queued and ends.
  ~SessionLogger();

  // The session's first file (later parts lie beside it as "<stem>.<n>.log").
  const std::filesystem::path& path() const noexcept { return path_; }

  // Queues a chunk for the file without waiting. Empty chunks, chunks after close, and chunks
  // that find the queue full or the writer gone are dropped. The bytes are shared, not copied.
  void log_shared(const protocol::Bytes& chunk);

  // Closes the queue, then waits up to 500 ms for the writer to write everything and close the
  // file; after that the writer is abandoned (it stops at its next step and writes nothing more).
  // Later log_shared calls drop their chunks.
  boost::asio::awaitable<void> flush_and_close();

  // Chunks dropped because the queue was full.
  std::uint64_t dropped_chunks() const noexcept;
  // Loggers of the process whose writer has not ended yet.
  static std::size_t live_writers() noexcept;

  struct Shared;  // between this logger and its writer

 private:
  SessionLogger(std::filesystem::path path, std::shared_ptr<Shared> shared);
  void release() noexcept;

  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;
};

// "<label>-<YYYY-MM-DD>.log": every character of the label other than ASCII letters, digits,
// '_', '-' and '.' becomes one '_' (a multi-byte character too); an empty label is "session".
std::string session_log_file_name(std::string_view label, std::chrono::year_month_day date);

// RFC 3339 with the offset as +HH:MM (never Z) and the shortest exact fraction of 0, 3, 6 or
// 9 digits, e.g. "2025-03-07T10:00:00.250+08:00".
std::string format_rfc3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);
// The same in the local time zone.
std::string format_local_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace quarrin::ssh
