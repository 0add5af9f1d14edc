// The server's files: its descriptor list as a sanitised remote offer, and the fetch worker that
// copies one top-level entry at a time into a private folder of the application, one
// file-contents request outstanding at a time, answering every fetch exactly once.
#include <dirent.h>
#include <fcntl.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "clipboard.hpp"
#include "freerdp_compat.hpp"
#include "quarrin/rdp/messages.hpp"
#include "quarrin/rdp/wire.hpp"
#include "session_internal.hpp"

namespace quarrin::rdp {

namespace {

// Caps how far a name array is scanned, so a descriptor whose name has no terminator is not read
// past its end.
constexpr std::size_t kRemoteNameUnitsMax = 260;
constexpr std::size_t kRemotePathBytes = 1048;  // output size of the sanitiser
constexpr std::size_t kDestDirMax = 1023;
constexpr std::size_t kLocalTopPathMax = 2048;
constexpr int kRemoveDepthMax = 64;
constexpr DWORD kFdAttributes = 0x4;
constexpr DWORD kFdFileSize = 0x40;
constexpr DWORD kAttributeDirectory = 0x10;

constexpr char kCancelled[] = "Clipboard file transfer cancelled";

// Runs on the worker as well as on the threads that call fetch or cancel. In this code it is
// called with neither fetch_lock nor clipboard_lock held, so a slow write to the application does
// not stall the channel callbacks.
void answer(rdp_session* s, std::uint64_t offer, std::uint32_t top, bool ok, const char* path, const char* error) {
  const std::error_code sent = send_clipboard_file_ready(*s->writer, offer, top, ok, path, error);
  session_abort_on_broken_pipe(s, sent);
}

// Steps over 0 and 0xFFFFFFFF when the counter wraps: 0xFFFFFFFE is followed by 1. The counter is
// not atomic, so callers hold the lock that guards it: fetch_lock for stream ids, clipboard_lock
// for clip data ids.
std::uint32_t next_nonzero(std::uint32_t* counter) {
  *counter = *counter + 1;
  if (*counter == 0 || *counter == 0xFFFFFFFF) *counter = 1;
  return *counter;
}

// The caller must hold fetch_lock, which guards the first three flags; abort_requested is atomic
// and needs no lock. Any one of the four ends the transfer under way.
bool cancelled_locked(rdp_session* s) {
  return s->fetch_stop || s->fetch_abort || s->fetch_cancel_current || s->abort_requested.load();
}

// A remote entry from a descriptor: attributes, directory flag and the listed size.
clip_remote_entry entry_of(const FILEDESCRIPTORW& d, std::uint32_t list_index, std::uint32_t top_index,
                           std::string path, bool is_top) {
  clip_remote_entry e;
  e.list_index = list_index;
  e.top_index = top_index;
  e.path = std::move(path);
  e.is_top = is_top;
  // The attribute field counts only when the descriptor's flags declare it. Without that flag the
  // entry starts as a file, and clip_build_remote_entries may still turn it into a directory if
  // other entries lie beneath it.
  e.has_attributes = (d.dwFlags & kFdAttributes) != 0;
  e.is_dir = e.has_attributes && (d.dwFileAttributes & kAttributeDirectory) != 0;
  if (!e.is_dir && (d.dwFlags & kFdFileSize) != 0) {
    // Joins the two 32-bit halves: high 1 and low 5 give 4294967301. The cast comes before the
    // shift, because shifting a 32-bit value by 32 is undefined.
    e.size = (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
    e.has_size = true;
  }
  return e;
}

// ---- One file-contents request --------------------------------------------------------------

struct fetch_result {
  std::vector<std::uint8_t> data;
  std::string error;
};

// Turns the asynchronous channel exchange into a blocking call: it arms the fc_ fields, sends the
// request, then sleeps on fetch_cond until the response callback fills them, a cancel arrives or
// the time runs out. There is a single set of fc_ fields, so two calls must not overlap; the one
// worker thread ensures that.
bool request_file_contents(rdp_session* s, std::uint32_t list_index, std::uint32_t flags, std::uint64_t position,
                           std::uint32_t length, bool has_lock, std::uint32_t clip_data_id, fetch_result* out) {
  out->data.clear();
  out->error.clear();
  std::uint32_t stream = 0;
  {
    std::lock_guard lock(s->fetch_lock);
    if (cancelled_locked(s)) {
      out->error = kCancelled;
      return false;
    }
    // The fields are armed before the request goes out, since the answer may arrive on another
    // thread before the send call returns. Armed later, that answer would be dropped as unexpected
    // and this call would wait until the deadline.
    stream = next_nonzero(&s->stream_id_counter);
    s->fc_data.clear();
    s->fc_outstanding = true;
    s->fc_stream_id = stream;
    s->fc_arrived = false;
    s->fc_ok = false;
  }
  CLIPRDR_FILE_CONTENTS_REQUEST request{};
  request.msgType = CB_FILECONTENTS_REQUEST;
  request.dataLen = 28;
  request.streamId = stream;
  request.listIndex = list_index;
  request.dwFlags = flags;
  request.nPositionLow = static_cast<UINT32>(position);
  // Only the low 32 bits of the position are sent. The range requests pass offsets below the file
  // size, which fetch_file has already capped at kFetchTopMax.
  request.nPositionHigh = 0;
  request.cbRequested = length;
  request.haveClipDataId = has_lock ? TRUE : FALSE;
  request.clipDataId = has_lock ? clip_data_id : 0;
  UINT rc = CHANNEL_RC_OK;
  {
    // fetch_lock has been released by now, so the response callback, which takes that lock, is not
    // held up while the send is in progress. The channel pointer is checked and used under the
    // same clipboard_lock.
    std::lock_guard lock(s->clipboard_lock);
    if (s->cliprdr == nullptr || s->cliprdr->ClientFileContentsRequest == nullptr) {
      rc = ERROR_INTERNAL_ERROR;
    } else {
      rc = s->cliprdr->ClientFileContentsRequest(s->cliprdr, &request);
    }
  }
  std::unique_lock lock(s->fetch_lock);
  if (rc != CHANNEL_RC_OK) {
    // Disarmed on a failed send, so that a stray response carrying this stream id is ignored.
    s->fc_outstanding = false;
    s->fc_data.clear();
    out->error = "Failed to send file contents request";
    return false;
  }
  // Measured on the session's clock, which tests may drive; then waits come in short slices.
  const std::int64_t deadline = session_now(s) + kFetchAnswerWaitNs;
  const bool injected = s->hooks.clock != nullptr;
  bool timed_out = false;
  // The condition is tested again after each wake-up, because fetch_cond is shared: a newly queued
  // fetch notifies it too, and wake-ups may be spurious.
  while (!s->fc_arrived && !cancelled_locked(s)) {
    const std::int64_t left = deadline - session_now(s);
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // An injected clock can jump forward without notifying anyone, so the wait is cut to at most 5
    // ms of real time before the deadline is looked at again. With the real clock one wait covers
    // all the time left.
    const auto slice = std::chrono::nanoseconds(injected ? std::min<std::int64_t>(left, 5'000'000) : left);
    s->fetch_cond.wait_for(lock, slice);
  }
  // Cancellation wins over an answer that has already arrived: its data is thrown away and the
  // call reports the cancel.
  const bool cancelled = cancelled_locked(s);
  const bool ok = s->fc_arrived && s->fc_ok && !cancelled;
  // The bytes must be moved out before the fields are cleared below. Once fc_outstanding is false,
  // a late answer to this stream no longer matches and is dropped.
  if (ok) out->data = std::move(s->fc_data);
  s->fc_outstanding = false;
  s->fc_arrived = false;
  s->fc_data.clear();
  if (ok) return true;
  out->error = cancelled                     ? kCancelled
               : timed_out && !s->fc_arrived ? "Timed out waiting for remote file data"
                                             : "Remote host rejected file contents request";
  return false;
}

// ---- Destination ----------------------------------------------------------------------------

int open_private_destination(const char* dest) {
  if (!clip_dest_dir_valid(dest)) return -1;
  // Trailing slashes go first because O_NOFOLLOW looks at the last component only, and a path such
  // as "/x/link/" would have the link resolved despite it.
  std::string path(dest);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() > kDestDirMax) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the open descriptor rather than the path, so the directory examined is the one used
  // afterwards. It must belong to this user and grant nothing to group or others: mode 0700
  // passes, while 0750 fails because 0750 & 077 leaves 050.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A private copy of what one transfer needs, taken under clipboard_lock. The copying can then run
// for a long time without that lock, even if a new offer replaces the one it came from.
struct top_transfer {
  std::vector<clip_remote_entry> entries;  // the top entry first
  UINT32 negotiated = 0;
  bool holds_lock = false;
  std::uint32_t clip_data_id = 0;
};

// Carries on after short writes and interrupted calls until the whole buffer is out. A write that
// returns 0 also counts as failure and may leave errno at 0, which the caller allows for.
bool write_all(int fd, const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Copies one file; false with the message in `error`.
bool fetch_file(rdp_session* s, const top_transfer& t, const clip_remote_entry& e, int dest, std::uint64_t* total,
                std::string* error) {
  const bool huge = (t.negotiated & kClipHugeFiles) != 0;
  fetch_result r;
  std::uint64_t size = 0;
  // Asks the server for the current size first. The size in the list is only a fallback, used when
  // this request fails or its answer is shorter than eight bytes.
  if (request_file_contents(s, e.list_index, FILECONTENTS_SIZE, 0, 8, t.holds_lock, t.clip_data_id, &r) &&
      r.data.size() >= 8) {
    // The eight bytes are little-endian, so the loop starts from the last: 00 10 00 00 00 00 00 00
    // gives 0x1000, which is 4096.
    for (int i = 7; i >= 0; --i) size = (size << 8) | r.data[static_cast<std::size_t>(i)];
  } else {
    bool stopped = false;
    {
      std::lock_guard lock(s->fetch_lock);
      stopped = cancelled_locked(s);
    }
    // A cancelled request must not fall back to the listed size, or the copy would go on after the
    // user stopped it. An empty error here means the answer came but was too short.
    if (stopped || !e.has_size) {
      *error = r.error.empty() ? "Failed to query remote file size" : r.error;
      return false;
    }
    size = e.size;
  }
  if (size > kFetchTopMax) {
    *error = "Remote file exceeds 4 GiB clipboard transfer limit";
    return false;
  }
  // The running total covers all files of one top-level entry and never passes kFetchTopMax, so
  // this subtraction cannot wrap. Writing it as a sum of size and total would need its own
  // overflow check.
  if (size > kFetchTopMax - *total) {
    *error = "Clipboard folder transfer exceeds 4 GiB limit";
    return false;
  }
  // A size exactly at the limit passes the checks above but needs the huge-file capability, so it
  // is refused here before a destination file is created.
  if (size == kFetchTopMax && !huge) {
    *error = "Remote file exceeds 4 GiB without huge file support";
    return false;
  }
  // Checked before anything is fetched: a file larger than its folder's room is not begun, so a
  // paste never fills the disk (or the memory of a tmpfs) that other programs live on.
  if (const auto room = clip_free_bytes(dest); room && size > *room) {
    *error = clip_no_room_message(e.path, size, *room);
    return false;
  }
  // Splits at the last slash: "docs/a/b.txt" gives parent "docs/a" and name "b.txt", while a plain
  // "b.txt" has an empty parent and goes directly into the destination.
  const std::size_t slash = e.path.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : e.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? e.path : e.path.substr(slash + 1);
  if (e.path[0] == '/' || parent.size() >= kRemotePathBytes) {
    *error = "Rejected unsafe remote file path";
    return false;
  }
  // Creates missing parent folders on the way, so a file may come before its folder in the list.
  // With no parent the result is a duplicate of dest, which is why parent_fd can be closed without
  // closing dest.
  const int parent_fd = clip_open_or_create_dir_at(dest, parent.empty() ? nullptr : parent.c_str());
  if (parent_fd < 0) {
    *error = "Failed to create parent directory";
    return false;
  }
  // Opened relative to the parent's descriptor, and O_NOFOLLOW makes the open fail if the name is
  // a symbolic link. An existing regular file is emptied and overwritten.
  const int fd = openat(parent_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Kept before close, which may change errno, so that the message names the reason the open
  // failed.
  const int saved = errno;
  close(parent_fd);
  if (fd < 0) {
    *error = std::string("Failed to open destination file: ") + std::strerror(saved);
    return false;
  }
  std::uint64_t offset = 0;
  // For a size of 0 the loop does not run and an empty file remains, which is the correct copy.
  while (offset < size) {
    std::uint64_t chunk = std::min<std::uint64_t>(size - offset, kFetchChunk);
    if (!huge) {
      if (offset > 4'294'967'294ull) {
        close(fd);
        *error = "Remote file offset exceeds 4 GiB without huge file support";
        return false;
      }
      // Without huge-file support no request may end beyond 4294967295. At offset 4294967290, for
      // example, the chunk is cut to 5 bytes.
      chunk = std::min<std::uint64_t>(chunk, 4'294'967'295ull - offset);
    }
    if (!request_file_contents(s, e.list_index, FILECONTENTS_RANGE, offset, static_cast<std::uint32_t>(chunk),
                               t.holds_lock, t.clip_data_id, &r)) {
      close(fd);
      *error = r.error;
      return false;
    }
    // An accepted but empty answer would leave offset where it is, and the loop would repeat the
    // same request without end.
    if (r.data.empty()) {
      close(fd);
      *error = "Remote file transfer stalled prematurely";
      return false;
    }
    // A shorter answer than requested is fine: if 100 bytes are asked for at offset 0 and 60 come,
    // the next request starts at 60. A longer one is refused before it is written, which keeps
    // offset within size and the total within the limit.
    if (r.data.size() > chunk || r.data.size() > size - offset || r.data.size() > kFetchTopMax - *total) {
      close(fd);
      *error = "Remote file chunk exceeded requested bounds";
      return false;
    }
    if (!write_all(fd, r.data.data(), r.data.size())) {
      const int saved = errno;
      close(fd);
      *error = std::string("Failed to write destination file: ") + std::strerror(saved != 0 ? saved : EIO);
      return false;
    }
    *total += r.data.size();
    offset += r.data.size();
  }
  // Some file systems report a failed write only when the file is closed, so the copy does not
  // count as complete until this succeeds.
  if (close(fd) != 0) {
    *error = "Failed to finalize destination file";
    return false;
  }
  return true;
}

bool transfer_top(rdp_session* s, const top_transfer& t, const char* dest_dir, std::string* error) {
  const clip_remote_entry& top = t.entries.front();
  // The top entry has to be a single component. The clean-up at the end removes it by name
  // directly inside the destination, and that helper ignores any name with a slash.
  if (!clip_verify_sanitized_rel_posix(top.path.c_str()) || top.path.find('/') != std::string::npos) {
    *error = "Rejected unsafe remote file path";
    return false;
  }
  const int dest = open_private_destination(dest_dir);
  if (dest < 0) {
    *error = "Failed to open private clipboard destination directory";
    return false;
  }
  std::string base(dest_dir);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  bool ok = true;
  // Counts the joining slash and, through >=, the terminator, so the path reported to the
  // application takes at most kLocalTopPathMax bytes including its end.
  if (base.size() + 1 + top.path.size() >= kLocalTopPathMax) {
    *error = "Destination path too long";
    ok = false;
  }
  std::uint64_t total = 0;
  // Stops at the first failure, since a top-level entry is delivered whole or not at all; total is
  // carried from file to file.
  for (std::size_t i = 0; ok && i < t.entries.size(); ++i) {
    const clip_remote_entry& e = t.entries[i];
    if (!clip_verify_sanitized_rel_posix(e.path.c_str())) {
      *error = "Rejected unsafe remote file path";
      ok = false;
    } else if (e.is_dir) {
      // Folders are created explicitly so that empty ones are copied too. The descriptor is not
      // needed beyond that and is closed at once.
      const int fd = clip_open_or_create_dir_at(dest, e.path.c_str());
      if (fd < 0) {
        *error = "Failed to create destination subdirectory";
        ok = false;
      } else {
        close(fd);
      }
    } else if (e.list_index == kSyntheticIndex) {
      *error = "Invalid synthetic clipboard file entry";
      ok = false;
    } else {
      ok = fetch_file(s, t, e, dest, &total, error);
    }
  }
  // Removes what has been copied under the top name, so that a failed or cancelled folder is not
  // left behind half filled. It works relative to dest and therefore has to come before the close.
  if (!ok) clip_remove_at_recursive(dest, top.path.c_str(), 0);
  close(dest);
  return ok;
}

// ---- The worker -----------------------------------------------------------------------------

void fetch_one(rdp_session* s, const clip_fetch_request& request) {
  top_transfer t;
  bool found = false;
  {
    std::lock_guard lock(s->clipboard_lock);
    // A fetch names the offer it was made for. If the server has since sent a newer list, the ids
    // differ and the request is answered as expired instead of copying from the wrong list.
    if (s->cliprdr != nullptr && s->remote_offer != nullptr && s->remote_offer->offer_id == request.offer_id) {
      try {
        for (const auto& e : s->remote_offer->entries) {
          if (e.is_top && e.top_index == request.top_index) {
            // Inserted at the front wherever it is found, because transfer_top takes the first
            // entry as the top one.
            t.entries.insert(t.entries.begin(), e);
            found = true;
          } else if (e.top_index == request.top_index && !e.is_top) {
            t.entries.push_back(e);
          }
        }
      } catch (...) {
        // Running out of memory while copying the entries is handled as if the offer were
        // unavailable, so the request still gets its answer and the worker thread survives.
        found = false;
      }
      // Read under the same lock as the entries, so the capability flags and the lock id belong to
      // the offer just copied.
      t.negotiated = s->negotiated_flags;
      t.holds_lock = s->remote_offer->holds_lock;
      t.clip_data_id = s->remote_offer->clip_data_id;
    }
  }
  if (!found) {
    answer(s, request.offer_id, request.top_index, false, "", "Clipboard offer expired or unavailable");
    return;
  }
  std::string error;
  if (transfer_top(s, t, request.dest_dir, &error)) {
    std::string base(request.dest_dir);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    const std::string local = base + "/" + t.entries.front().path;
    answer(s, request.offer_id, request.top_index, true, local.c_str(), "");
  } else {
    answer(s, request.offer_id, request.top_index, false, "",
           error.empty() ? "Clipboard file transfer failed" : error.c_str());
  }
}

// Takes requests off the ring one at a time and runs each without holding fetch_lock. It leaves
// the loop only when fetch_stop is set; a cancel or an abort ends the current transfer but not the
// thread.
void fetch_worker_main(rdp_session* s) {
  while (true) {
    clip_fetch_request request;
    {
      std::unique_lock lock(s->fetch_lock);
      s->fetch_cond.wait(lock, [&] { return s->fetch_count > 0 || s->fetch_stop; });
      if (s->fetch_stop) {
        std::vector<clip_fetch_request> left;
        // On stop the queue is emptied under the lock and answered after unlocking, so requests
        // that never started still get a reply. Answering ends early if the writer is broken.
        while (s->fetch_count > 0) {
          left.push_back(s->fetch_queue[s->fetch_head]);
          s->fetch_head = (s->fetch_head + 1) % kFetchQueueMax;
          --s->fetch_count;
        }
        lock.unlock();
        for (const auto& r : left) {
          if (s->writer->broken()) break;
          answer(s, r.offer_id, r.top_index, false, "", kCancelled);
        }
        return;
      }
      request = s->fetch_queue[s->fetch_head];
      s->fetch_head = (s->fetch_head + 1) % kFetchQueueMax;
      --s->fetch_count;
      // Set under the same lock hold that takes the request off the ring. A concurrent cancel
      // therefore finds the request either in the queue or as the current one, never in neither
      // place and never in both, which keeps it to one answer.
      s->fetch_busy = true;
      s->fetch_current_offer = request.offer_id;
      // Clears a cancel meant for an earlier request, so that it does not stop this one.
      s->fetch_cancel_current = false;
    }
    fetch_one(s, request);
    std::lock_guard lock(s->fetch_lock);
    s->fetch_busy = false;
    s->fetch_current_offer = 0;
    s->fetch_cancel_current = false;
  }
}

}  // namespace

// ---- Path rules -----------------------------------------------------------------------------

bool clip_verify_sanitized_rel_posix(const char* path) {
  if (path == nullptr || path[0] == '\0' || path[0] == '/') return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Refuses drive prefixes such as "C:". Looking at path[1] is fine because path[0] is known not
  // to be the terminator.
  if (letter(path[0]) && path[1] == ':') return false;
  std::size_t start = 0;
  const std::size_t length = std::strlen(path);
  // Runs one step past the last character so that the terminator closes the final component. Empty
  // components are refused, so "a//b" and "a/" fail, as do "a/./b" and "a/../b".
  for (std::size_t i = 0; i <= length; ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (i < length && (c < 0x20 || c == '\\' || c == 0x7F)) return false;
    if (i == length || c == '/') {
      const std::string_view part(path + start, i - start);
      if (part.empty() || part == "." || part == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Cuts the name at its terminator, screens and relabels its characters, converts to UTF-8, turns
// backslashes into slashes and checks the result as a relative path. Nothing is written to out
// unless all of that succeeds.
bool clip_sanitize_remote_path(const WCHAR* name, std::size_t units, std::string* out) {
  if (name == nullptr) return false;
  std::size_t n = 0;
  const std::size_t limit = std::min(units, kRemoteNameUnitsMax);
  while (n < limit && name[n] != 0) ++n;
  if (n == 0) return false;
  // As the application's launch checks treat outside text: control characters (C0, DEL, C1)
  // and the bidirectional embeddings, overrides and isolates refuse the name; the other
  // characters that draw nothing (zero-width spaces and joiners, direction marks, the byte-order
  // mark, ...) are written out as <U+XXXX>, so no name hides anything and two names that look
  // alike stay apart.
  std::u16string wide;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t unit = name[i];
    if (rdp_remote_name_refuses(unit)) return false;
    char32_t c = unit;
    std::size_t width = 1;
    // A surrogate pair is judged as one character: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. A half without its partner keeps width 1 and is left to the UTF-8 conversion.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(name[i + 1]) - 0xDC00);
      width = 2;
    }
    if (rdp_remote_name_hides(c)) {
      char label[16];
      // The longest label, "<U+10FFFF>", takes 11 bytes with its terminator and fits the buffer.
      std::snprintf(label, sizeof label, "<U+%04X>", static_cast<unsigned>(c));
      for (const char* l = label; *l != '\0'; ++l) wide += static_cast<char16_t>(*l);
    } else {
      wide.append(reinterpret_cast<const char16_t*>(name + i), width);
    }
    // Skips the second half of a pair, which has been handled together with the first.
    i += width - 1;
  }
  std::string utf8;
  // The length is checked after the relabelling, because one hidden unit can grow into eight
  // characters, as in "<U+200B>".
  if (!clip_utf16_to_utf8(wide.data(), wide.size(), &utf8) || utf8.empty() || utf8.size() > kRemotePathBytes - 1) {
    return false;
  }
  for (char& c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    // A colon names a data stream on the server's side and never a part of a file name.
    if (b < 0x20 || b == 0x7F || b == 0 || b == ':') return false;
    // Must come before the path check, which refuses backslashes: "docs\a.txt" becomes
    // "docs/a.txt". A leading backslash turns into a leading slash and is then refused as
    // absolute.
    if (c == '\\') c = '/';
  }
  if (!clip_verify_sanitized_rel_posix(utf8.c_str()) || utf8.size() >= kRemotePathBytes) return false;
  *out = std::move(utf8);
  return true;
}

// Looser than the rule for remote names: the path must be absolute, and repeated slashes or "."
// components are allowed. It refuses "..", control characters, backslashes and a path made of
// slashes alone.
bool clip_dest_dir_valid(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  const std::size_t length = std::strlen(path);
  if (length < 2 || length > kDestDirMax) return false;
  bool only_slashes = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (i < length && (c < 0x20 || c == '\\' || c == 0x7F)) return false;
    if (i < length && c != '/') only_slashes = false;
    if (i == length || c == '/') {
      if (std::string_view(path + start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return !only_slashes;
}

// Works in three passes: entries without a slash become tops, nested paths are then attached to
// their top, and untyped entries with others beneath them become directories. The list "a.txt",
// "docs\b.txt", "docs\c.txt" gives top 0 for a.txt, a made-up folder docs with top index 3, and
// two files with list indexes 1 and 2 under top 3.
void clip_build_remote_entries(const FILEDESCRIPTORW* descriptors, std::size_t count, clip_remote_offer* offer) {
  const std::size_t n = std::min(count, kRemoteDescriptorsMax);
  // A descriptor adds at most itself and one made-up folder, so twice the count is enough. With
  // that much reserved, push_back does not move the entries that find returns pointers to.
  const std::size_t room = 2 * n;
  auto& entries = offer->entries;
  entries.reserve(room);
  std::vector<std::string> paths(n);
  std::vector<bool> valid(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    valid[i] = clip_sanitize_remote_path(descriptors[i].cFileName, kRemoteNameUnitsMax, &paths[i]);
  }
  auto find = [&](const std::string& path, bool top_only) -> clip_remote_entry* {
    for (auto& e : entries) {
      if ((!top_only || e.is_top) && names_equal(e.path, path)) return &e;
    }
    return nullptr;
  };
  // Top-level pass.
  for (std::size_t i = 0; i < n; ++i) {
    // The first of several entries with an equal name wins and later ones are dropped, so two
    // server files never land on the same local path.
    if (!valid[i] || paths[i].find('/') != std::string::npos || find(paths[i], false) != nullptr) continue;
    entries.push_back(
        entry_of(descriptors[i], static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i), paths[i], true));
  }
  // Nested pass.
  std::uint32_t synthetic = static_cast<std::uint32_t>(n);
  for (std::size_t j = 0; j < n && entries.size() < room; ++j) {
    if (!valid[j] || paths[j].find('/') == std::string::npos) continue;
    const std::string first = paths[j].substr(0, paths[j].find('/'));
    clip_remote_entry* top = find(first, true);
    if (top != nullptr && !top->is_dir) {
      // If the server declared this top to be a file, entries claiming to lie inside it are
      // dropped. If it declared no attributes, the nested path is taken as proof of a folder and
      // the size is cleared.
      if (top->has_attributes) continue;
      top->is_dir = true;
      top->size = 0;
      top->has_size = false;
    } else if (top == nullptr) {
      if (!clip_verify_sanitized_rel_posix(first.c_str())) continue;
      clip_remote_entry e;
      e.list_index = kSyntheticIndex;
      e.top_index = synthetic++;
      e.path = first;
      e.is_dir = e.is_top = e.has_attributes = true;
      entries.push_back(std::move(e));
      top = &entries.back();
      if (entries.size() >= room) break;
    }
    // Copied out before the push_back below, so that the pointer is not used after the vector has
    // changed.
    const std::uint32_t top_index = top->top_index;
    if (find(paths[j], false) != nullptr) continue;
    entries.push_back(entry_of(descriptors[j], static_cast<std::uint32_t>(j), top_index, paths[j], false));
  }
  // A listed "file" that holds entries is a directory.
  for (auto& e : entries) {
    if (e.is_top || e.is_dir || e.has_attributes) continue;
    // The slash at the end keeps siblings apart: "x/ab" does not make "x/a" a directory, whereas
    // "x/a/b" does.
    const std::string prefix = e.path + "/";
    for (const auto& other : entries) {
      if (&other != &e && other.top_index == e.top_index && other.path.size() > prefix.size() &&
          strncasecmp(other.path.c_str(), prefix.c_str(), prefix.size()) == 0) {
        e.is_dir = true;
        e.size = 0;
        e.has_size = false;
        break;
      }
    }
  }
}

// ---- Room ---------------------------------------------------------------------------------

std::optional<std::uint64_t> clip_free_bytes(int dir) {
  struct statvfs vfs {};
  // No value means the room is unknown, and fetch_file then goes ahead without the check; 0 means
  // the disk is known to be full.
  if (dir < 0 || fstatvfs(dir, &vfs) != 0 || vfs.f_frsize == 0) return std::nullopt;
  constexpr std::uint64_t kKeptMax = 64ull * 1024 * 1024;
  const std::uint64_t size = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  const std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // Holds back a tenth of the file system, but at most 64 MiB. With 100 MiB in all and 30 MiB
  // available, 10 MiB is kept and 20 MiB reported; on a 10 GiB disk the reserve is 64 MiB.
  const std::uint64_t kept = std::min(kKeptMax, size / 10);
  return room > kept ? room - kept : 0;
}

std::string clip_no_room_message(const std::string& path, std::uint64_t needed, std::uint64_t free) {
  return "Not enough free space: " + path + " needs " + std::to_string(needed) + " bytes, " + std::to_string(free) +
         " bytes are free";
}

// ---- Directory helpers ----------------------------------------------------------------------

int clip_open_or_create_dir_at(int dir, const char* path) {
  if (dir < 0) return -1;
  // Works on a duplicate, so the caller's descriptor stays open and the one returned is always the
  // caller's to close, even when there is no path to follow.
  int current = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (current < 0 || path == nullptr || path[0] == '\0') return current;
  if (!clip_verify_sanitized_rel_posix(path)) {
    close(current);
    return -1;
  }
  const std::string p(path);
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t slash = p.find('/', start);
    const std::string part = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part.size() > kWinNameBytesMax) {
      close(current);
      return -1;
    }
    // A folder that already exists is accepted, because several files share their parents and each
    // one walks the path again.
    if (mkdirat(current, part.c_str(), 0700) != 0 && errno != EEXIST) {
      close(current);
      return -1;
    }
    // Opening one component at a time from the previous descriptor, without following links, means
    // a symbolic link anywhere along the path makes the call fail instead of leading outside the
    // starting directory.
    const int next = openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(current);
    if (next < 0) return -1;
    struct stat st {};
    if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      close(next);
      return -1;
    }
    current = next;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return current;
}

void clip_remove_at_recursive(int dir, const char* name, int depth) {
  // The name must be one component inside dir. The depth cap also limits open descriptors, as each
  // level keeps its directory open while its children are removed; anything deeper is left in
  // place.
  if (dir < 0 || name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || depth > kRemoveDepthMax) {
    return;
  }
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // The status is taken without following links, so a symbolic link is itself unlinked and its
  // target is left alone.
  if (!S_ISDIR(st.st_mode)) {
    unlinkat(dir, name, 0);
    return;
  }
  const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; after a failure it still has to
    // be closed here.
    close(fd);
    return;
  }
  // The names are gathered before anything is deleted, because removing entries while readdir is
  // still walking the directory can make it miss some.
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  for (const auto& child : names) clip_remove_at_recursive(dirfd(d), child.c_str(), depth + 1);
  closedir(d);
  // Succeeds only if the directory is now empty, so a child that could not be removed keeps its
  // parents too.
  unlinkat(dir, name, AT_REMOVEDIR);
}

bool clip_remove_path_recursive(const char* path) {
  if (path == nullptr || path[0] != '/') return false;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (p.size() < 2 || slash == std::string::npos) return false;
  // For "/tmp" the last slash is at position 0 and the parent is "/"; for "/a/b" it is "/a".
  const std::string parent = slash == 0 ? "/" : p.substr(0, slash);
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  clip_remove_at_recursive(fd, p.substr(slash + 1).c_str(), 0);
  close(fd);
  // Success is judged by the result: a path that was not there to begin with also returns true,
  // provided its parent could be opened.
  return access(p.c_str(), F_OK) != 0;
}

// ---- The server's file list -----------------------------------------------------------------

void clip_receive_remote_file_list(CliprdrClientContext* context, rdp_session* s,
                                   const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  FILEDESCRIPTORW* descriptors = nullptr;
  UINT32 count = 0;
  const UINT rc = cliprdr_parse_file_list(response->requestedFormatData, response->dataLen, &descriptors, &count);
  // An unreadable or empty list is no offer. The clipboard may still hold text, so that is
  // requested instead, as it is below when no name passes the checks.
  if (rc != CHANNEL_RC_OK || count == 0) {
    std::free(descriptors);
    tovan_cliprdr_try_fallback_text_request(context, s);
    return;
  }
  auto offer = std::make_unique<clip_remote_offer>();
  clip_build_remote_entries(descriptors, count, offer.get());
  std::free(descriptors);
  std::vector<std::string> names;
  std::vector<ClipboardFileEntry> tops;
  // What each top-level entry holds of the server's descriptors (a folder made up here holds none
  // of its own), so that the application can say how much of the list one paste carries.
  std::map<std::uint32_t, std::uint64_t> held;
  for (const auto& e : offer->entries)
    if (e.list_index != kSyntheticIndex) ++held[e.top_index];
  for (const auto& e : offer->entries) {
    if (!e.is_top) continue;
    names.push_back(e.path);
    tops.push_back({e.top_index, {}, e.is_dir, e.is_dir ? 0 : e.size, held[e.top_index]});
  }
  // The names are filled in once the vector has stopped growing, so that nothing in tops can refer
  // to a string that a later push_back moves.
  for (std::size_t i = 0; i < tops.size(); ++i) tops[i].name = names[i];
  if (tops.empty()) {
    tovan_cliprdr_try_fallback_text_request(context, s);
    return;
  }
  std::unique_ptr<clip_remote_offer> previous;
  std::uint64_t offer_id = 0;
  {
    std::lock_guard lock(s->clipboard_lock);
    s->fallback_format = 0;
    // The new id is what makes fetches for the previous list expire, as fetch_one compares it with
    // the id in the request.
    offer_id = ++s->remote_offer_counter;
    offer->offer_id = offer_id;
    // The server's lock on the old list is released before the new one is requested. Both happen
    // only while this context is still the session's current channel.
    if (s->remote_offer != nullptr && s->remote_offer->holds_lock && s->cliprdr == context &&
        context->ClientUnlockClipboardData != nullptr) {
      CLIPRDR_UNLOCK_CLIPBOARD_DATA unlock{};
      unlock.msgType = CB_UNLOCK_CLIPDATA;
      unlock.dataLen = 4;
      unlock.clipDataId = s->remote_offer->clip_data_id;
      context->ClientUnlockClipboardData(context, &unlock);
    }
    if ((s->negotiated_flags & kClipCanLock) != 0 && s->cliprdr == context &&
        context->ClientLockClipboardData != nullptr) {
      CLIPRDR_LOCK_CLIPBOARD_DATA lock_data{};
      lock_data.msgType = CB_LOCK_CLIPDATA;
      lock_data.dataLen = 4;
      lock_data.clipDataId = next_nonzero(&s->clip_data_counter);
      // The lock is recorded only if the request was sent. Otherwise the offer stays usable, and
      // its file requests go out without a clip data id.
      if (context->ClientLockClipboardData(context, &lock_data) == CHANNEL_RC_OK) {
        offer->holds_lock = true;
        offer->clip_data_id = lock_data.clipDataId;
      }
    }
    // Moved out so that the old list is freed after clipboard_lock has been released.
    previous = std::move(s->remote_offer);
    s->remote_offer = std::move(offer);
  }
  previous.reset();
  // Announced after the offer is in place, so a fetch that the application sends at once finds its
  // id.
  const std::error_code sent = send_clipboard_file_list(*s->writer, offer_id, tops, count);
  session_abort_on_broken_pipe(s, sent);
}

// ---- Fetch and cancel -----------------------------------------------------------------------

void rdp_session_fetch_clipboard_file(rdp_session* s, std::uint64_t offer_id, std::uint32_t top_index,
                                      const char* dest_dir) {
  if (s == nullptr) return;
  if (!clip_dest_dir_valid(dest_dir)) {
    answer(s, offer_id, top_index, false, "", "Invalid destination directory");
    return;
  }
  if (s->abort_requested.load()) {
    answer(s, offer_id, top_index, false, "", "RDP session disconnected");
    return;
  }
  const char* error = nullptr;
  {
    // fetch_control_lock is taken before fetch_lock, the same order as in
    // session_stop_clip_fetch_worker. It keeps a new worker from being started while a stop is
    // still joining the old one.
    std::lock_guard control(s->fetch_control_lock);
    std::lock_guard lock(s->fetch_lock);
    if (s->fetch_count >= kFetchQueueMax) {
      error = "Clipboard file fetch queue full";
    } else {
      // The free slot lies count places after the head, wrapping round: in a ring of 8 with head 6
      // and count 3, it is slot 1.
      clip_fetch_request& r = s->fetch_queue[(s->fetch_head + s->fetch_count) % kFetchQueueMax];
      r.offer_id = offer_id;
      r.top_index = top_index;
      std::snprintf(r.dest_dir, sizeof r.dest_dir, "%s", dest_dir);
      ++s->fetch_count;
      if (!s->fetch_started) {
        // A previous stop leaves both flags set, and a new worker would quit at once if they were
        // not cleared. The thread begins while fetch_lock is held, so it cannot look at the queue
        // before this block ends.
        s->fetch_stop = false;
        s->fetch_abort = false;
        try {
          s->fetch_worker = std::thread(fetch_worker_main, s);
          s->fetch_started = true;
        } catch (...) {
          // Takes the request back off the queue, since it is answered with the error below and
          // must not be answered again by a later worker.
          --s->fetch_count;
          error = "Failed to start clipboard fetch worker";
        }
      }
      if (error == nullptr) s->fetch_cond.notify_all();
    }
  }
  if (error != nullptr) answer(s, offer_id, top_index, false, "", error);
}

void rdp_session_cancel_clipboard_file_fetch(rdp_session* s, std::uint64_t offer_id) {
  if (s == nullptr) return;
  std::vector<clip_fetch_request> taken;
  bool active = false;
  {
    std::lock_guard lock(s->fetch_lock);
    if (s->fetch_busy && (offer_id == 0 || offer_id == s->fetch_current_offer)) {
      // The running transfer is only flagged here; the worker notices, cleans up and sends the
      // answer itself. The queued requests are answered by this function.
      s->fetch_cancel_current = true;
      active = true;
    }
    std::vector<clip_fetch_request> kept;
    for (std::uint64_t i = 0; i < s->fetch_count; ++i) {
      const clip_fetch_request& r = s->fetch_queue[(s->fetch_head + i) % kFetchQueueMax];
      (offer_id == 0 || r.offer_id == offer_id ? taken : kept).push_back(r);
    }
    if (!active && taken.empty()) return;
    // The remaining requests are packed together from the head in their old order. With offers 5,
    // 6, 5 queued and 5 cancelled, 6 moves to the head and the count becomes 1. Offer id 0 matches
    // all requests.
    for (std::size_t i = 0; i < kept.size(); ++i) s->fetch_queue[(s->fetch_head + i) % kFetchQueueMax] = kept[i];
    s->fetch_count = kept.size();
    s->fetch_cond.notify_all();
  }
  std::fprintf(stderr, "[quarrin-rdp] cancelled remote clipboard file fetch (offer_id=%llu, active=%d, queued=%zu)\n",
               static_cast<unsigned long long>(offer_id), active ? 1 : 0, taken.size());
  for (const auto& r : taken) {
    if (s->writer->broken()) break;
    answer(s, r.offer_id, r.top_index, false, "", kCancelled);
  }
}

UINT tovan_cliprdr_server_file_contents_response(CliprdrClientContext* context,
                                                 const CLIPRDR_FILE_CONTENTS_RESPONSE* response) {
  auto* s = context != nullptr ? static_cast<rdp_session*>(context->custom) : nullptr;
  if (s == nullptr || response == nullptr) return CHANNEL_RC_OK;
  std::lock_guard lock(s->fetch_lock);
  // Drops answers nobody is waiting for, such as one that arrives after its request timed out or
  // was cancelled.
  if (!s->fc_outstanding || response->streamId != s->fc_stream_id) return CHANNEL_RC_OK;
  s->fc_data.clear();
  s->fc_ok = false;
  if ((compat::cliprdr_msg_flags(*response) & CB_RESPONSE_OK) != 0) {
    const std::uint64_t length = response->cbRequested;
    if (length == 0) {
      // An empty answer marked as successful is passed on as such; fetch_file decides what it
      // means for a size query or a range.
      s->fc_ok = true;
    } else if (length <= kFetchResponseMax && response->requestedData != nullptr) {
      try {
        s->fc_data.assign(response->requestedData, response->requestedData + length);
        // Set only after the copy has succeeded. An oversized answer, a missing buffer or a lack
        // of memory leaves it false and reaches the waiter as a rejection.
        s->fc_ok = true;
      } catch (...) {
        s->fc_data.clear();
      }
    }
  }
  // Set for failures as well, so the worker wakes at once instead of waiting out the deadline.
  s->fc_arrived = true;
  s->fetch_cond.notify_all();
  return CHANNEL_RC_OK;
}

// Returns without waiting for the worker. The flag stays set until a new worker is started, so
// further file-contents requests are refused until then.
void session_abort_clip_fetch(rdp_session* s) {
  std::lock_guard lock(s->fetch_lock);
  s->fetch_abort = true;
  s->fetch_cond.notify_all();
}

void session_stop_clip_fetch_worker(rdp_session* s) {
  if (s == nullptr) return;
  // Held until the end, so no fetch can queue a request or start a worker between the join and the
  // reset.
  std::lock_guard control(s->fetch_control_lock);
  {
    std::lock_guard lock(s->fetch_lock);
    s->fetch_cancel_current = s->fetch_stop = s->fetch_abort = true;
    s->fetch_cond.notify_all();
  }
  // Joined without fetch_lock, which the worker needs in order to see the flags and finish. The
  // worker itself must not call this function, as it would be waiting for its own end.
  if (s->fetch_started && s->fetch_worker.joinable()) s->fetch_worker.join();
  std::lock_guard lock(s->fetch_lock);
  // Back to the idle state, so that a later fetch can start a fresh worker. fetch_stop and
  // fetch_abort stay set until that fetch clears them.
  s->fetch_started = false;
  s->fetch_busy = false;
  s->fetch_current_offer = 0;
  s->fetch_cancel_current = false;
  s->fc_outstanding = false;
  s->fc_arrived = false;
  s->fc_data.clear();
  s->fetch_head = s->fetch_count = 0;
}

}  // namespace quarrin::rdp
