/*
 * Lists, stats, reads, downloads and uploads files on a peer over the bulk-data channel of a
 * pooled connection. An operation that talks to the peer takes an active-stream guard, opens a
 * service stream of its own, sends a request with sequence number 1, and then waits for one answer
 * or consumes chunks until Complete or Error. Chunks may be zstd-packed, but offsets, sizes and
 * BLAKE3 digests refer to the unpacked bytes. A download stats the file, checks the room on disk,
 * fills a part file beside the target and renames it, so the target stays untouched until length
 * and digest have passed. Failures surface as LantheError, which the download relies on to remove
 * its part file.
 */
#include "quarrin/lanthe/files.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "blake3.h"
#include "quarrin/base/free_space.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/wire.hpp"
#include "quarrin/runtime/blocking.hpp"
#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/time.hpp"
#include "stream_reply.hpp"
#include "trimmed.hpp"

namespace quarrin::lanthe {

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kInlineChunk = 32 * 1024;

// Folds only ASCII letters, so the result does not depend on the locale; other bytes, such as
// those of accented UTF-8 letters, must match exactly. It serves both hex digests, where AB equals
// ab, and file names on Windows peers.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using detail::channel_debug_name;
using detail::receive;
using detail::Received;

// Makes a directory entry without asking the peer, for roots and home folders that no parent
// listing would contain. The path is copied before the name is moved from; the other order would
// leave the path empty.
peer::FileEntry local_entry(std::string name) {
  peer::FileEntry e;
  e.path = name;
  e.name = std::move(name);
  e.is_dir = true;
  return e;
}

// Puts the message on the stream and turns a TransportError into a file-transfer LantheError, the
// type the callers here report and catch. The caller owns the numbering: seq starts at 1 on a new
// stream and grows by one for each further message.
rt::awaitable<void> send(ServiceStream& stream, peer::FileTransferMsg message, std::uint64_t seq) {
  const peer::WireMessage wire{std::move(message)};
  std::string failure;
  try {
    co_await stream.send_message(wire, seq);
  } catch (const TransportError& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw LantheError::file_transfer(failure);
}

// Finalizing does not change the hasher state. The 32 output bytes become 64 hex digits, the form
// in which digests are sent and compared.
std::string hex_of(blake3_hasher& hasher) {
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return peer::crypto::to_hex(std::span<const std::uint8_t>(out, BLAKE3_OUT_LEN));
}

// A folder whose listing does not fit one peer message: the peer announces a frame past the
// bound, or (as a peer that cannot encode it does) ends the stream without an answer.
LantheError listing_too_large(const std::string& path, std::optional<std::uint64_t> bytes) {
  // Whole mebibytes, for the message text only. With a byte count the text can state the listing's
  // size; without one it has to allow for a refusal as well.
  const std::string mib = std::to_string(peer::MAX_FRAME_PAYLOAD / (1024 * 1024));
  if (bytes) {
    const std::string size = std::to_string(*bytes);
    return LantheError::file_transfer("the folder '" + path + "' is too large to list from the peer: its listing of " +
                                      size + " bytes is larger than one peer message (" + mib + " MiB) holds")
        .in_chinese("文件夹「" + path + "」太大，无法从对端列出：它的 " + size + " 字节列表超过了一条对端消息的上限（" +
                    mib + " MiB）");
  }
  return LantheError::file_transfer("the folder '" + path +
                                    "' is too large to list from the peer, or the peer refused it: the peer ended the "
                                    "listing without an answer (one peer message holds " +
                                    mib + " MiB of names, about 100,000)")
      .in_chinese("文件夹「" + path +
                  "」太大，无法从对端列出，或对端拒绝了列出：对端未作答就结束了列出（一条对端消息最多容纳 " + mib +
                  " MiB 的名称，约 100,000 个）");
}

}  // namespace

// Trims the text and maps a lone / on a Windows peer to the empty path, since Windows has no
// single root directory. On other systems / stays as it is.
std::string normalize_brisle_remote_path(std::string_view path, peer::OsKind peer_os) {
  std::string t = detail::trimmed(path);
  if (t == "/" && peer_os == peer::OsKind::Windows) return {};
  return t;
}

std::optional<char> parse_windows_drive_root(std::string_view text) {
  const bool letter = !text.empty() && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'));
  if (!letter || text.size() < 2 || text[1] != ':') return std::nullopt;
  if (text.size() == 3 && text[2] != '/' && text[2] != '\\') return std::nullopt;
  if (text.size() > 3) return std::nullopt;
  return static_cast<char>(text[0] >= 'a' ? text[0] - 'a' + 'A' : text[0]);
}

// Unpacks one chunk by streaming, so the memory used follows the bytes really produced and not a
// size claimed in the frame header. Throws LantheError on damaged, cut or oversized data; empty
// input counts as cut.
std::vector<std::uint8_t> decompress_zstd_bounded(std::span<const std::uint8_t> data) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  if (!stream) throw LantheError::file_transfer("zstd header decode failed: out of memory");
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::vector<std::uint8_t> block(ZSTD_DStreamOutSize());
  std::size_t ret = 1;
  std::string failure;
  // The bound is tested before each pass, so the output can overshoot it by at most one block
  // before the loop stops and the check below throws. A result of exactly kMaxChunkBytes is still
  // accepted.
  while (out.size() <= kMaxChunkBytes) {
    ZSTD_outBuffer o{block.data(), block.size(), 0};
    ret = ZSTD_decompressStream(stream, &o, &in);
    if (ZSTD_isError(ret)) {
      failure = std::string("zstd chunk decode failed: ") + ZSTD_getErrorName(ret);
      break;
    }
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(o.pos));
    // A return of 0 marks the end of one frame. If input remains, the next pass starts on a
    // following frame and its output is appended.
    if (ret == 0 && in.pos == in.size) break;  // the frame is whole
    // With no input left and nothing produced, another pass could make no progress. Without this
    // exit a truncated frame would loop forever.
    if (o.pos == 0 && in.pos == in.size) {
      failure = "zstd chunk decode failed: the frame ends early";
      break;
    }
  }
  // Freed ahead of both throws below, so the failure paths release it as well as the normal
  // return.
  ZSTD_freeDStream(stream);
  if (!failure.empty()) throw LantheError::file_transfer(failure);
  if (out.size() > kMaxChunkBytes)
    throw LantheError::file_transfer("decompressed FileTransfer chunk exceeds 4 MiB safety bound");
  return out;
}

rt::awaitable<std::vector<std::uint8_t>> decompress_zstd_chunk_async(std::vector<std::uint8_t> data) {
  // Packed input under 32 KiB is unpacked right here, sparing the hop to another thread; from
  // 32768 bytes on it goes to the blocking pool, so that the work does not hold up other
  // coroutines.
  if (data.size() < kInlineChunk) co_return decompress_zstd_bounded(data);
  // The job owns the bytes, because it runs on another thread and must not depend on this
  // function's parameter.
  auto work = [data = std::move(data)] { return decompress_zstd_bounded(data); };
  co_return co_await rt::spawn_blocking(std::move(work));
}

rt::awaitable<std::vector<std::uint8_t>> compress_zstd_chunk_async(std::vector<std::uint8_t> data, int level) {
  auto work = [data = std::move(data), level] {
    // ZSTD_compressBound gives the worst-case packed size, so incompressible data fits too. The
    // buffer is cut to the real length afterwards.
    std::vector<std::uint8_t> out(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) throw LantheError::file_transfer(std::string("zstd encode error: ") + ZSTD_getErrorName(n));
    out.resize(n);
    return out;
  };
  if (data.size() < kInlineChunk) co_return work();
  co_return co_await rt::spawn_blocking(std::move(work));
}

// Replaces only the last extension and stays in the same folder: with hex 12, dir/a.tar.gz becomes
// dir/a.tar.lanthe-12.part. The shared folder lets the final step be a plain rename, and the
// transfer id keeps two downloads of a.txt and a.md from meeting in one part file.
std::string download_part_path(const std::string& local_path, const std::string& transfer_hex) {
  fs::path p(local_path);
  p.replace_extension("lanthe-" + transfer_hex + ".part");
  return p.string();
}

// --- Operations on a pooled link --------------------------------------------------------------

namespace {

// Throws for View and Forward and lets other modes pass. Callers run it before they take a guard
// or open a stream, so a refusal causes no traffic.
void check_file_mode(peer::SessionMode mode) {
  if (mode == peer::SessionMode::View || mode == peer::SessionMode::Forward)
    throw LantheError::file_transfer("session mode forbids file transfer");
}

// Takes the shared pointer by value, which keeps the connection alive while the open is suspended.
// Transport errors are converted as in send.
rt::awaitable<ServiceStream> open_file_stream(std::shared_ptr<LantheConnection> link) {
  std::string failure;
  try {
    co_return co_await link->open_service_stream(peer::ChannelId::BulkData);
  } catch (const TransportError& e) {
    failure = e.what();
  }
  throw LantheError::file_transfer(failure);
}

}  // namespace

// One request, one answer. The path goes out normalized, while error texts use it as the caller
// gave it.
rt::awaitable<RemoteListing> PooledLantheSession::list_dir(std::string path) {
  check_file_mode(granted_mode_);
  // Declared before the stream and so destroyed after it: the session counts as in use until the
  // stream is gone.
  ActiveStreamGuard guard = acquire_guard();
  ServiceStream stream = co_await open_file_stream(connection());
  const std::uint64_t req_id = next_request_id();
  peer::FileTransferMsg request{peer::FileTransferMsg::ListDir{req_id, normalize_brisle_remote_path(path, peer_os_)}};
  co_await send(stream, std::move(request), 1);
  Received r = co_await receive(stream, settings_.list_timeout);
  if (r.timed_out) throw LantheError::timeout("ListDir timed out");
  // Has to come before the general error below: an oversized frame or a stream that ends
  // unanswered gets the text about large folders, and other receive failures keep their own.
  if (!r.message && (r.ended || r.oversized)) throw listing_too_large(path, r.oversized);
  if (!r.message) throw LantheError::file_transfer(r.error);
  stream.send.finish();
  if (auto* ft = std::get_if<peer::FileTransferMsg>(&r.message->value)) {
    if (auto* listing = std::get_if<peer::FileTransferMsg::DirListing>(&ft->value))
      co_return RemoteListing{std::move(listing->path), std::move(listing->entries)};
    if (auto* error = std::get_if<peer::FileTransferMsg::Error>(&ft->value))
      throw LantheError::file_transfer(error->message);
  }
  // Reached by a message of another kind, or by a file message that is neither a listing nor an
  // error.
  throw LantheError::file_transfer(std::string("unexpected CH-5 reply to ListDir: ") +
                                   channel_debug_name(r.message->channel()));
}

rt::awaitable<peer::FileEntry> PooledLantheSession::stat_entry(std::string path) {
  const std::string n = normalize_brisle_remote_path(path, peer_os_);
  if (n.empty()) co_return local_entry("");
  if (n == "." || n == "/") co_return local_entry(n);
  if (n == "~" || n == "~/" || n == "~\\") co_return local_entry("~");
  if (auto drive = parse_windows_drive_root(n)) co_return local_entry(std::string(1, *drive) + ":\\");
  std::string stripped = n;
  while (!stripped.empty() && (stripped.back() == '/' || stripped.back() == '\\')) stripped.pop_back();
  // The path held separators only, such as //, so there is no name to look up.
  if (stripped.empty()) co_return local_entry(n);
  const auto cut = stripped.find_last_of("/\\");
  std::string parent, name;
  // A name without a separator leaves the parent empty, and the empty path is what gets listed.
  if (cut == std::string::npos) {
    name = stripped;
  } else if (cut == 0) {
    // The separator is the first character, so cutting before it would give an empty parent; the
    // root has to be named explicitly.
    parent = "/";
    name = stripped.substr(1);
  } else {
    parent = stripped.substr(0, cut);
    // A drive needs its backslash back: on Windows C: alone means the current folder on that drive
    // and not its root.
    if (auto drive = parse_windows_drive_root(parent)) parent = std::string(1, *drive) + ":\\";
    name = stripped.substr(cut + 1);
  }
  if (name.empty()) co_return local_entry(n);
  RemoteListing listing = co_await list_dir(parent);
  const bool windows = peer_os_ == peer::OsKind::Windows;
  for (auto& e : listing.entries) {
    // Windows names are matched without regard to ASCII case; on other peers a.txt and A.txt are
    // different files.
    if (windows ? iequals(e.name, name) : e.name == name) co_return e;
  }
  throw LantheError::file_transfer("remote path not found: " + path);
}

namespace {

// What receive_into_file needs, passed by value so that the coroutine keeps its own strings. The
// stream is only borrowed: download_remote_file owns it and must outlive the job.
struct DownloadJob {
  ServiceStream* stream;
  std::string remote_path;
  std::string part;
  std::string local_path;
  std::uint64_t total;  // as the peer lists the file; 0: not known
  std::shared_ptr<const FileProgress> progress;
  rt::Clock::duration limit;
};

// The temporary file a download writes, closed when it goes.
struct PartFile {
  int fd = -1;
  // O_TRUNC empties a leftover of the same name, O_NOFOLLOW refuses a symbolic link in its place,
  // and O_CLOEXEC keeps the descriptor out of programs started meanwhile. On failure fd stays -1,
  // and the caller reads errno at once.
  explicit PartFile(const std::string& path)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)) {}
  ~PartFile() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  // The system's error, or 0.
  int write_all(const std::uint8_t* data, std::size_t size) const {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      // A signal arrived before a byte was written, so the same range is tried again. Short writes
      // are handled by moving data forward.
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno; it is reported as EIO so that the loop cannot spin
      // without progress.
      if (n <= 0) return n < 0 ? errno : EIO;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  int close_now() {
    // fd becomes -1 before the close, even if that fails, so the destructor does not close a
    // number the system may already have given to another file.
    const int rc = ::close(std::exchange(fd, -1));
    return rc == 0 ? 0 : errno;
  }
};

// Appends the chunks to the part file while hashing them, then closes it, checks length and
// digest, and renames it to its final name. It returns the byte count. On a throw the part file
// stays on disk; removing it is left to download_remote_file.
rt::awaitable<std::uint64_t> receive_into_file(DownloadJob job) {
  PartFile out(job.part);
  if (out.fd < 0) throw LantheError::file_transfer(std::strerror(errno));
  if (job.progress) (*job.progress)(0, job.total);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint64_t count = 0;
  auto last_report = rt::Clock::now();
  std::string verified;
  std::uint64_t announced = 0;  // what the peer's `complete` says it sent
  for (;;) {
    Received r = co_await receive(*job.stream, job.limit);
    if (r.timed_out) throw LantheError::timeout("download timed out");
    // This also covers a stream that ends before Complete, so a broken connection cannot pass for
    // the end of the file.
    if (!r.message) throw LantheError::file_transfer(r.error);
    auto* ft = std::get_if<peer::FileTransferMsg>(&r.message->value);
    // A message that is no file message is skipped, and the wait starts again with the full limit.
    if (!ft) continue;
    if (auto* chunk = std::get_if<peer::FileTransferMsg::Chunk>(&ft->value)) {
      // Chunks are appended in order: one that does not start where the file ends would leave
      // a hole or an overlap, so it ends the download.
      if (chunk->offset != count)
        throw LantheError::file_transfer("chunk at offset " + std::to_string(chunk->offset) + " does not follow the " +
                                         std::to_string(count) + " bytes received");
      std::vector<std::uint8_t> data = std::move(chunk->data);
      if (chunk->compressed) data = co_await decompress_zstd_chunk_async(std::move(data));
      // Hashed after unpacking, since the digest covers the file's content and not its packed
      // form.
      blake3_hasher_update(&hasher, data.data(), data.size());
      if (const int err = out.write_all(data.data(), data.size())) throw LantheError::file_transfer(std::strerror(err));
      // The disk keeps its reserve also when the size was not known or others write to it.
      if (auto space = disk::local_space_of_file(out.fd); space && space->below_reserve())
        throw LantheError::file_transfer(disk::download_stopped_text(job.remote_path, job.local_path));
      // Counts unpacked bytes, which the next offset is compared with: after a first chunk that
      // unpacks to 131072 bytes the next must start at 131072, however small it was on the wire.
      count += data.size();
      // Reports come at most every 100 ms. Reaching the known total is not reported here, so a
      // caller sees a finished count only after the checks and the rename. With an unknown size
      // the count itself serves as the total.
      if (job.progress && (count < job.total || job.total == 0) &&
          rt::Clock::now() - last_report >= std::chrono::milliseconds(100)) {
        (*job.progress)(count, std::max(job.total, count));
        last_report = rt::Clock::now();
      }
    } else if (auto* complete = std::get_if<peer::FileTransferMsg::Complete>(&ft->value)) {
      verified = complete->verified_blake3;
      announced = complete->bytes_transferred;
      break;
    } else if (auto* error = std::get_if<peer::FileTransferMsg::Error>(&ft->value)) {
      throw LantheError::file_transfer(error->message);
    }
  }
  // Closed by hand because some write errors show up only at close, and a destructor could not
  // report them.
  if (const int err = out.close_now()) throw LantheError::file_transfer(std::strerror(err));
  // Fewer bytes than the file has (as the peer listed it, or as it says it sent) are no whole
  // copy, even when they match their digest.
  if (const std::uint64_t expected = std::max(job.total, announced); count < expected)
    throw LantheError::file_transfer("remote file '" + job.remote_path + "' ended after " + std::to_string(count) +
                                     " of the " + std::to_string(expected) + " bytes the peer gave as its size")
        .in_chinese("远端文件「" + job.remote_path + "」在 " + std::to_string(count) +
                    " 字节后就结束了，而对端给出的大小是 " + std::to_string(expected) + " 字节");
  // A whole file is accepted only with the peer's digest: without it nothing shows a corrupted
  // or cut transfer.
  if (verified.empty()) throw LantheError::file_transfer("peer sent no BLAKE3 digest for '" + job.remote_path + "'");
  if (!iequals(verified, hex_of(hasher)))
    throw LantheError::file_transfer("BLAKE3 mismatch on downloaded file '" + job.remote_path + "'");
  std::error_code ec;
  // On POSIX the rename replaces an existing target in one step, so a reader sees the old file or
  // the whole new one.
  co_await rt::spawn_blocking([&] { fs::rename(job.part, job.local_path, ec); });
  if (ec) throw LantheError::file_transfer(ec.message());
  // The last report uses the real count for both values, also when the listed size was different
  // or unknown.
  if (job.progress) (*job.progress)(count, count);
  job.stream->send.finish();
  co_return count;
}

// Takes the path by value because it may run while the download is being torn down. A part file
// that does not exist is no error, and other errors are dropped.
rt::awaitable<void> remove_part(std::string part) {
  std::error_code ec;
  fs::remove(part, ec);
  co_return;
}

}  // namespace

// Prepares the local side first, then requests the file and hands the stream to receive_into_file.
// Returns the number of bytes written.
rt::awaitable<std::uint64_t> PooledLantheSession::download_remote_file(std::string remote_path, std::string local_path,
                                                                       std::shared_ptr<const FileProgress> progress) {
  check_file_mode(granted_mode_);
  // The file's size, for the disk's room and to tell a copy that ends short; a peer that cannot
  // say leaves both to what arrives.
  std::uint64_t total = 0;
  try {
    const peer::FileEntry entry = co_await stat_entry(remote_path);
    if (!entry.is_dir) total = entry.size;
  } catch (const LantheError&) {
    // Any LantheError from the lookup, a timeout included, only costs the early room and length
    // checks; the download itself is still tried.
    total = 0;  // unknown
  }
  // The folder, and the room in it, before the peer is asked for a byte.
  const fs::path parent = fs::path(local_path).parent_path();
  std::error_code ec;
  if (!parent.empty()) co_await rt::spawn_blocking([&] { fs::create_directories(parent, ec); });
  if (ec) throw LantheError::file_transfer(ec.message());
  // A bare file name has no parent path, so the current folder is measured.
  const fs::path folder = parent.empty() ? fs::path(".") : parent;
  // Named: a temporary inside a co_await expression is destroyed twice by GCC 12.
  auto space_job = [folder] { return disk::local_space_of(folder); };
  const std::optional<disk::LocalSpace> space = co_await rt::spawn_blocking(std::move(space_job));
  if (space && total > space->usable())
    throw LantheError::file_transfer(disk::not_enough_space_text(remote_path, local_path, total, *space));

  // Taken only now because the lookup above ran list_dir, which held a guard and a stream of its
  // own and has released both.
  ActiveStreamGuard guard = acquire_guard();
  ServiceStream stream = co_await open_file_stream(connection());
  const peer::Uuid id = peer::Uuid::random_v4();
  peer::FileTransferMsg request{
      peer::FileTransferMsg::StartDownload{id, normalize_brisle_remote_path(remote_path, peer_os_), 0}};
  co_await send(stream, std::move(request), 1);

  std::string hex = id.to_string();
  // The dashes go, leaving 32 hex digits for the file name.
  std::erase(hex, '-');
  const std::string part = download_part_path(local_path, hex);
  DownloadJob job{&stream, remote_path, part, local_path, total, progress, settings_.download_message_timeout};
  std::uint64_t written = 0;
  try {
    auto work = receive_into_file(std::move(job));
    auto cleanup = remove_part(part);
    // A cancelled download runs the cleanup coroutine, a failed one the catch block below; both
    // remove the part file. After success neither does, as the rename has already taken it away.
    written = co_await rt::cleanup_on_cancel(std::move(work), std::move(cleanup));
  } catch (const LantheError&) {
    fs::remove(part, ec);
    throw;
  }
  co_return written;
}

}  // namespace quarrin::lanthe

namespace quarrin::lanthe {

namespace {

// Bytes of unpacked data per chunk, well under the 4 MiB that decompress_zstd_bounded accepts.
constexpr std::size_t kUploadChunk = 128 * 1024;
constexpr int kUploadLevel = 3;

// Needs a received message: callers rule out timeouts and errors first.
const char* reply_channel(const Received& r) { return channel_debug_name(r.message->channel()); }

// The answer to an upload's `complete`.
rt::awaitable<void> await_upload_reply(ServiceStream& stream, rt::Clock::duration limit, const char* timeout_text,
                                       const char* unexpected) {
  Received r = co_await receive(stream, limit);
  if (r.timed_out) throw LantheError::timeout(timeout_text);
  if (!r.message) throw LantheError::file_transfer(r.error);
  // Done before the answer is examined, so the sending side is closed whether the peer accepted or
  // refused.
  stream.send.finish();
  if (auto* ft = std::get_if<peer::FileTransferMsg>(&r.message->value)) {
    if (std::holds_alternative<peer::FileTransferMsg::Complete>(ft->value)) co_return;
    if (auto* error = std::get_if<peer::FileTransferMsg::Error>(&ft->value))
      throw LantheError::file_transfer(error->message);
  }
  throw LantheError::file_transfer(std::string(unexpected) + reply_channel(r));
}

}  // namespace

// Reads up to max_bytes from offset into memory. It stops early once the peer proves to have more,
// and truncated tells the two endings apart.
rt::awaitable<PooledLantheSession::ReadResult> PooledLantheSession::read_file_bytes(std::string path,
                                                                                    std::uint64_t offset,
                                                                                    std::uint64_t max_bytes) {
  check_file_mode(granted_mode_);
  ActiveStreamGuard guard = acquire_guard();
  ServiceStream stream = co_await open_file_stream(connection());
  peer::FileTransferMsg request{peer::FileTransferMsg::StartDownload{
      peer::Uuid::random_v4(), normalize_brisle_remote_path(path, peer_os_), offset}};
  co_await send(stream, std::move(request), 1);
  ReadResult out;
  // Reserves 64 KiB at most, so a huge max_bytes does not allocate up front.
  out.content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, 65536)));
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  std::uint64_t received = 0;
  for (;;) {
    Received r = co_await receive(stream, settings_.download_message_timeout);
    if (r.timed_out) throw LantheError::timeout("remote file read timed out");
    if (!r.message) throw LantheError::file_transfer(r.error);
    auto* ft = std::get_if<peer::FileTransferMsg>(&r.message->value);
    if (!ft) continue;
    if (auto* chunk = std::get_if<peer::FileTransferMsg::Chunk>(&ft->value)) {
      std::vector<std::uint8_t> data = std::move(chunk->data);
      if (chunk->compressed) data = co_await decompress_zstd_chunk_async(std::move(data));
      blake3_hasher_update(&hasher, data.data(), data.size());
      received += data.size();
      // A full buffer alone does not mean a cut. With max_bytes 100, a file of exactly 100 bytes
      // fills it and then Complete arrives, so truncated stays false; chunks of 60 and 60 make
      // 120, are cut to 100 and set it.
      const bool was_full = out.content.size() >= max_bytes;
      bool cut = false;
      if (!was_full) {
        out.content.insert(out.content.end(), data.begin(), data.end());
        if (out.content.size() > max_bytes) {
          out.content.resize(static_cast<std::size_t>(max_bytes));
          cut = true;
        }
      }
      if ((was_full && !data.empty()) || cut) {
        // Both directions are abandoned, so the peer need not send the rest of a large file.
        stream.send.reset(0);
        stream.recv.stop(0);
        out.truncated = true;
        break;
      }
    } else if (auto* complete = std::get_if<peer::FileTransferMsg::Complete>(&ft->value)) {
      // A read from a later offset has hashed only the tail, so its hash is not compared. A
      // missing digest is passed over here, whereas a download refuses it.
      if (offset == 0 && !complete->verified_blake3.empty()) {
        const std::string actual = hex_of(hasher);
        if (!iequals(complete->verified_blake3, actual))
          throw LantheError::file_transfer("BLAKE3 integrity mismatch on '" + path + "': expected " +
                                           complete->verified_blake3 + ", got " + actual);
      }
      stream.send.finish();
      break;
    } else if (auto* error = std::get_if<peer::FileTransferMsg::Error>(&ft->value)) {
      throw LantheError::file_transfer(error->message);
    }
  }
  // Counts the bytes that arrived, including those cut from content, so for a truncated read it is
  // only what was seen so far. A sum that wraps is held at the largest value.
  out.total = offset + received < offset ? std::numeric_limits<std::uint64_t>::max() : offset + received;
  co_return out;
}

// Sends StartUpload, the packed chunks and Complete on one stream, then waits for the verdict. For
// 300000 bytes the chunks start at 0, 131072 and 262144, the last holding 37856, and the sequence
// numbers run from 1 to 5. Empty data sends no chunk.
rt::awaitable<void> PooledLantheSession::write_file_bytes(std::string path, std::vector<std::uint8_t> data) {
  check_file_mode(granted_mode_);
  ActiveStreamGuard guard = acquire_guard();
  ServiceStream stream = co_await open_file_stream(connection());
  const std::string digest = peer::crypto::to_hex(peer::crypto::blake3_256(data));
  const peer::Uuid id = peer::Uuid::random_v4();
  std::uint64_t seq = 1;
  peer::FileTransferMsg start{peer::FileTransferMsg::StartUpload{id, normalize_brisle_remote_path(path, peer_os_),
                                                                 data.size(), 0, digest, true}};
  co_await send(stream, std::move(start), seq++);
  for (std::size_t at = 0; at < data.size(); at += kUploadChunk) {
    const std::size_t n = std::min(kUploadChunk, data.size() - at);
    std::vector<std::uint8_t> slice(data.begin() + static_cast<std::ptrdiff_t>(at),
                                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
    std::vector<std::uint8_t> packed = co_await compress_zstd_chunk_async(std::move(slice), kUploadLevel);
    // The offset is the place in the unpacked data, although the payload is packed.
    peer::FileTransferMsg chunk{peer::FileTransferMsg::Chunk{id, at, true, std::move(packed)}};
    co_await send(stream, std::move(chunk), seq++);
  }
  peer::FileTransferMsg complete{peer::FileTransferMsg::Complete{id, digest, data.size()}};
  co_await send(stream, std::move(complete), seq++);
  co_await await_upload_reply(stream, settings_.write_reply_timeout, "timed out awaiting upload Complete",
                              "unexpected CH-5 upload reply: ");
}

// Reads the file twice: once for size and digest, which StartUpload has to carry, and once to send
// it. If the file changes in between, the digest still describes the first reading, while Complete
// carries the count really sent.
rt::awaitable<std::uint64_t> PooledLantheSession::upload_local_file(std::string local_path, std::string remote_path,
                                                                    std::shared_ptr<const FileProgress> progress) {
  // The digest first, on the blocking pool: the peer checks the bytes against it.
  struct Hashed {
    std::uint64_t size = 0;
    std::string hex;
    // Empty on success. The job hands its error back as text, and the coroutine throws it.
    std::string error;
  };
  auto hash_job = [local_path] {
    Hashed h;
    std::ifstream in(local_path, std::ios::binary);
    if (!in) {
      h.error = "failed opening local file '" + local_path + "': " + std::strerror(errno);
      return h;
    }
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    std::vector<char> block(kUploadChunk);
    while (in) {
      in.read(block.data(), static_cast<std::streamsize>(block.size()));
      // The last read usually comes up short and sets the fail bit, yet gcount still gives the
      // tail, which has to be hashed.
      const auto n = static_cast<std::size_t>(in.gcount());
      blake3_hasher_update(&hasher, block.data(), n);
      h.size += n;
    }
    // Only the bad bit means a read error; the end of the file sets the other two.
    if (in.bad()) h.error = std::strerror(errno);
    h.hex = hex_of(hasher);
    return h;
  };
  const Hashed hashed = co_await rt::spawn_blocking(std::move(hash_job));
  if (!hashed.error.empty()) throw LantheError::file_transfer(hashed.error);

  ActiveStreamGuard guard = acquire_guard();
  ServiceStream stream = co_await open_file_stream(connection());
  const peer::Uuid id = peer::Uuid::random_v4();
  std::uint64_t seq = 1;
  peer::FileTransferMsg start{peer::FileTransferMsg::StartUpload{
      id, normalize_brisle_remote_path(remote_path, peer_os_), hashed.size, 0, hashed.hex, true}};
  co_await send(stream, std::move(start), seq++);
  std::ifstream in(local_path, std::ios::binary);
  if (!in) throw LantheError::file_transfer(std::strerror(errno));
  if (progress) (*progress)(0, hashed.size);
  std::uint64_t sent = 0;
  auto last_report = rt::Clock::now();
  std::vector<char> block(kUploadChunk);
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (in.bad()) throw LantheError::file_transfer(std::strerror(errno));
    // After a short last block the next read yields nothing, and that ends the loop. An empty file
    // stops here at once.
    if (n == 0) break;
    std::vector<std::uint8_t> raw(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<std::uint8_t> packed = co_await compress_zstd_chunk_async(std::move(raw), kUploadLevel);
    peer::FileTransferMsg chunk{peer::FileTransferMsg::Chunk{id, sent, true, std::move(packed)}};
    co_await send(stream, std::move(chunk), seq++);
    sent += n;
    // The full count is held back until the peer has confirmed the upload.
    if (progress && sent < hashed.size && rt::Clock::now() - last_report >= std::chrono::milliseconds(100)) {
      (*progress)(sent, hashed.size);
      last_report = rt::Clock::now();
    }
  }
  peer::FileTransferMsg complete{peer::FileTransferMsg::Complete{id, hashed.hex, sent}};
  co_await send(stream, std::move(complete), seq++);
  co_await await_upload_reply(stream, settings_.upload_reply_timeout, "upload completion timed out",
                              "unexpected CH-5 upload completion reply: ");
  // The larger figure is the total, so a file that grew between the two readings does not report
  // more than its total.
  if (progress) (*progress)(sent, std::max(hashed.size, sent));
  co_return sent;
}

}  // namespace quarrin::lanthe
