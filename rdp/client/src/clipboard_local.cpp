// Local files offered to the server: the walk into Windows names, the descriptor list, sizes and
// ranges read from the files, and the server's locks that keep an offer servable.
//
// Every entry is opened below a directory descriptor the offer keeps (the folder holding an offered
// path), one component at a time with O_NOFOLLOW: a link swapped in after the offer was made is
// refused, and a link inside an offered folder is offered only when its target lies within that
// folder (under the target's own path).
#include <dirent.h>
#include <fcntl.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "clipboard.hpp"
#include "freerdp_compat.hpp"
#include "session_internal.hpp"

namespace quarrin::rdp {

namespace {

// Bounds the linear search that visited_set makes for each folder, and with it how many folders
// one offer can hold.
constexpr std::size_t kVisitedMax = 4096;
constexpr std::size_t kNamesPerDirectoryMax = 4096;
constexpr unsigned kUniqueMax = 9999;

// Folders are identified by device and inode, not by path, so a folder reached again through a
// link or through a second offered path is recognised. One set serves a whole offer, which is also
// what ends a walk whose links lead back to a folder above them.
struct visited_set {
  std::vector<std::pair<dev_t, ino_t>> pairs;
  bool contains(dev_t dev, ino_t ino) const {
    return std::find(pairs.begin(), pairs.end(), std::pair{dev, ino}) != pairs.end();
  }
  // True when the pair is present or was recorded.
  bool add(dev_t dev, ino_t ino) {
    if (contains(dev, ino)) return true;
    // A full set answers false and the caller then leaves the folder out, because a folder that
    // cannot be recorded could not be recognised when met again.
    if (pairs.size() >= kVisitedMax) return false;
    pairs.emplace_back(dev, ino);
    return true;
  }
};

// Either separator inside a name would add a path level on one of the two sides. Bytes of 0x80 and
// above pass, so multi-byte UTF-8 names are kept.
bool bad_name_byte(unsigned char c) { return c < 0x20 || c == 0x7F || c == '/' || c == '\\'; }

// The UTF-16 form of a name with its zero unit, in `out` (260 units); false unless 1..259 units.
bool to_wchar_name(const std::string& utf8, WCHAR* out) {
  const std::u16string units = clip_utf8_to_utf16(utf8);
  if (units.empty() || units.size() > kWinNameUnitsMax) return false;
  std::copy(units.begin(), units.end(), out);
  out[units.size()] = 0;
  return true;
}

// "stem (n).ext" when the name has a '.' after its first character and `split` is set, else
// "name (n)"; with `parent`, prefixed by "parent\".
std::string numbered(const std::string& parent, const std::string& name, unsigned n, bool split) {
  const std::size_t dot = name.rfind('.');
  std::string out = parent.empty() ? std::string() : parent + "\\";
  if (split && dot != std::string::npos && dot > 0) {
    out += name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
  } else {
    out += name + " (" + std::to_string(n) + ")";
  }
  return out;
}

bool is_top_level(const clip_file_entry& e) { return e.win_name.find('\\') == std::string::npos; }

// The folder an offered path lies in, shared by the paths of one folder.
struct root_table {
  std::map<std::string, std::uint32_t> by_path;
};

// Finds or opens the descriptor of `parent` and gives its index in the offer's `roots`. Ten files
// offered from one folder share one descriptor. The offer owns it from the push on, even if the
// entry it was opened for is dropped later, and closes it with its last reference.
bool root_for(clip_file_list* offer, root_table* table, const std::string& parent, std::uint32_t* index) {
  if (auto it = table->by_path.find(parent); it != table->by_path.end()) {
    *index = it->second;
    return true;
  }
  // O_PATH needs no read permission on the folder itself, so a file can be offered from a folder
  // that may be searched but not listed.
  const int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  *index = static_cast<std::uint32_t>(offer->roots.size());
  offer->roots.push_back(fd);
  table->by_path.emplace(parent, *index);
  return true;
}

// False means the offer is full or memory ran out; the entry is then lost, but the offer built so
// far stays usable. A caller adding a folder must not walk it after a false, or its children would
// be listed without their parent.
bool append(clip_file_list* offer, clip_file_entry entry) {
  if (offer->entries.size() >= kOfferEntriesMax) return false;
  try {
    offer->entries.push_back(std::move(entry));
  } catch (...) {
    return false;
  }
  return true;
}

// What one walk shares: the offer, the visited folders, the top folder's real path and its root.
struct walk_context {
  clip_file_list* offer;
  visited_set* visited;
  std::uint32_t root;
  std::string top_real;   // real path of the offered folder
  std::string root_path;  // real path of the folder it lies in (the root descriptor's)
};

std::string join_rel(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Adds the contents of one folder, each subfolder directly before its own contents. `dir_rel` is
// the real path below the root descriptor and `dir_win` the name shown to the server; they differ
// once a name was sanitised or numbered, or a link was followed. A folder or name that can't be
// used is skipped without ending the walk. Each level keeps its directory open during the
// recursion, so the depth limit also bounds the open descriptors.
void walk_dir(walk_context& w, const std::string& dir_rel, const std::string& dir_win, std::size_t depth) {
  if (depth >= kWalkDepthMax || w.offer->entries.size() > kOfferEntriesMax - 1) return;
  const int dfd = clip_open_beneath(w.offer->roots[w.root], dir_rel, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return;
  // On success the stream owns `dfd` and closedir closes it; on failure it still belongs to this
  // function.
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) {
    close(dfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* d = readdir(dir)) {
    const char* name = d->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool bad = false;
    for (const char* p = name; *p != '\0'; ++p) bad |= bad_name_byte(static_cast<unsigned char>(*p));
    if (bad) continue;
    // The limit applies in the order the file system returns names, before the sort, so in a
    // larger folder the names kept need not be the alphabetically first.
    if (names.size() >= kNamesPerDirectoryMax) break;
    names.emplace_back(name);
  }
  // Sorting makes the order of entries, and which of two clashing names gets the number,
  // independent of the directory's own order.
  std::sort(names.begin(), names.end());
  const std::string dir_path = w.root_path + "/" + dir_rel;
  // Entries from here on come from this folder or from below it, so the clash check can leave out
  // what was added earlier.
  const std::size_t siblings = w.offer->entries.size();
  for (const std::string& name : names) {
    if (w.offer->entries.size() >= kOfferEntriesMax) break;
    const std::string local = dir_path + "/" + name;
    if (local.size() + 1 > kLocalPathMax + 1) continue;
    std::string component;
    if (!clip_sanitize_win_component(name.c_str(), &component)) continue;
    struct stat st {};
    // The link itself is examined here, not its target, so that links take the branch below.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string rel = join_rel(dir_rel, name);
    if (S_ISLNK(st.st_mode)) {
      // Offered under its target's own path, and only when that lies within the offered folder.
      char resolved[PATH_MAX];
      if (realpath(local.c_str(), resolved) == nullptr) continue;
      const std::string target(resolved);
      // The target must be longer than the folder's path and continue with a slash. With
      // "/home/u/docs" offered, "/home/u/docs/a" passes, while "/home/u/docs2/a" has the same
      // prefix but a "2" where the slash belongs. A link to the offered folder itself fails on
      // length.
      if (target.size() <= w.top_real.size() + 1 || target.compare(0, w.top_real.size(), w.top_real) != 0 ||
          target[w.top_real.size()] != '/') {
        continue;
      }
      // Cuts off the root's path and the slash: with root "/home/u", the target "/home/u/docs/a"
      // becomes "docs/a". For a root of "/" `root_path` is empty, so one character is cut and
      // "/data/a" becomes "data/a".
      rel = target.substr(w.root_path.size() + 1);
      // Opening the resolved path again below the root makes `st` describe what later reads will
      // reach. If the last component has become a link in the meantime, O_PATH opens that link
      // itself, and the type check that follows drops it.
      const int fd = clip_open_beneath(w.offer->roots[w.root], rel, O_PATH);
      if (fd < 0) continue;
      const bool stat_ok = fstat(fd, &st) == 0;
      close(fd);
      if (!stat_ok) continue;
    }
    // Sockets, pipes and devices are left out here, as is what a link resolved to if it is neither
    // a file nor a folder.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    std::string win = dir_win + "\\" + component;
    if (win.size() >= kWinNameBytesMax + 1) continue;
    // Clashes arise where Linux tells names apart and Windows does not: "Readme" and "README", or
    // "a:b" and "a?b", which both sanitise to "a_b". The later one in sort order is numbered, here
    // "a_b (2)".
    auto taken = [&](const std::string& candidate) {
      for (std::size_t i = siblings; i < w.offer->entries.size(); ++i) {
        if (names_equal(w.offer->entries[i].win_name, candidate)) return true;
      }
      return false;
    };
    if (taken(win)) {
      bool found = false;
      for (unsigned n = 2; n <= kUniqueMax && !found; ++n) {
        std::string candidate = numbered(dir_win, component, n, S_ISREG(st.st_mode));
        // A higher number can't make the name shorter, so the search ends at the first candidate
        // that is too long.
        if (candidate.size() > kWinNameBytesMax) break;
        if (!taken(candidate)) {
          win = std::move(candidate);
          found = true;
        }
      }
      if (!found) continue;
    }
    // The limit covers the whole relative name with its folders, not just the last component,
    // because that is what goes into the descriptor's name field. It comes after numbering, which
    // lengthens the name.
    if (!clip_utf8_fits_win_filename(win)) continue;
    const std::string target_path = w.root_path + "/" + rel;
    if (S_ISDIR(st.st_mode)) {
      // A folder reachable both directly and through a link is offered once, under whichever name
      // sorts first. The visited check therefore has to precede the walk.
      if (w.visited->contains(st.st_dev, st.st_ino) || access(target_path.c_str(), R_OK | X_OK) != 0) continue;
      if (!w.visited->add(st.st_dev, st.st_ino)) continue;
      clip_file_entry e;
      e.win_name = win;
      e.is_dir = true;
      e.last_write = clip_filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      e.root = w.root;
      e.rel = rel;
      if (!append(w.offer, std::move(e))) break;
      walk_dir(w, rel, win, depth + 1);
    } else {
      if (access(target_path.c_str(), R_OK) != 0) continue;
      clip_file_entry e;
      e.win_name = win;
      e.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      e.last_write = clip_filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      e.root = w.root;
      e.rel = rel;
      append(w.offer, std::move(e));
    }
  }
  closedir(dir);
}

// The lock slot of `id`, else the first free one, else the earliest lock.
clip_lock_slot* slot_for_lock(rdp_session* s, std::uint32_t id) {
  for (auto& slot : s->lock_slots) {
    if (slot.active && slot.clip_data_id == id) return &slot;
  }
  for (auto& slot : s->lock_slots) {
    if (!slot.active) return &slot;
  }
  clip_lock_slot* earliest = &s->lock_slots[0];
  for (auto& slot : s->lock_slots) {
    if (slot.sequence < earliest->sequence) earliest = &slot;
  }
  return earliest;
}

// A refusal carries the stream id and no data, so the server can still match it to its request. A
// success may be empty too, with a null data pointer.
UINT send_file_contents_response(CliprdrClientContext* context, UINT32 stream_id, bool ok, const std::uint8_t* data,
                                 std::size_t length) {
  if (context->ClientFileContentsResponse == nullptr) return CHANNEL_RC_OK;
  CLIPRDR_FILE_CONTENTS_RESPONSE response{};
  response.msgType = CB_FILECONTENTS_RESPONSE;
  response.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  response.streamId = stream_id;
  response.cbRequested = ok ? static_cast<UINT32>(length) : 0;
  // The length counts the four-byte stream id along with the file bytes: 1,808 bytes of data give
  // 1,812.
  response.dataLen = 4 + response.cbRequested;
  response.requestedData = ok && length > 0 ? data : nullptr;
  return context->ClientFileContentsResponse(context, &response);
}

// Reads up to `want` bytes at `position` of an offered file into `out`; false on any refusal.
bool read_range(clip_file_list* offer, std::uint32_t index, std::uint64_t position, std::uint8_t* out, std::size_t want,
                std::size_t* got) {
  const clip_file_entry& e = offer->entries[index];
  std::lock_guard lock(offer->file_lock);
  if (offer->cached_fd >= 0) {
    bool usable = false;
    if (offer->cached_index == index) {
      // The cached descriptor would go on reading the old file after a rename or replacement. The
      // path is therefore resolved again for each range, and the descriptor is kept only if it
      // still leads to the same device and inode.
      const int probe = clip_open_beneath(offer->roots[e.root], e.rel, O_PATH);
      struct stat st {};
      usable = probe >= 0 && fstat(probe, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == offer->cached_dev &&
               st.st_ino == offer->cached_ino;
      if (probe >= 0) close(probe);
    }
    if (!usable) {
      close(offer->cached_fd);
      offer->cached_fd = -1;
      offer->cached_index = 0xFFFFFFFF;
    }
  }
  if (offer->cached_fd < 0) {
    // O_NONBLOCK keeps the open from waiting for a writer if a pipe now stands under that name;
    // the type check after it then refuses the pipe.
    const int fd = clip_open_beneath(offer->roots[e.root], e.rel, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return false;
    }
    offer->cached_fd = fd;
    offer->cached_index = index;
    offer->cached_dev = st.st_dev;
    offer->cached_ino = st.st_ino;
  }
  std::size_t done = 0;
  while (done < want) {
    const std::uint64_t at = position + done;
    if (at > static_cast<std::uint64_t>(INT64_MAX)) return false;
    const ssize_t n = pread(offer->cached_fd, out + done, want - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of file is a success with fewer bytes. In a 10,000-byte file, 4,096 bytes wanted at
    // 8,192 give 1,808, and a position at or past the end gives none.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  *got = done;
  return true;
}

}  // namespace

// ---- Offers ---------------------------------------------------------------------------------

clip_file_list* clip_file_list_new() { return new (std::nothrow) clip_file_list(); }

// The caller must already hold a reference, or hold the clipboard lock while the session or a slot
// does; otherwise the list could be freed before the count rises. Null is accepted, so callers can
// retain first and test afterwards.
void clip_file_list_retain(clip_file_list* list) {
  if (list != nullptr) list->refs.fetch_add(1);
}

void clip_file_list_release(clip_file_list* list) {
  // fetch_sub returns the count before the decrement, so 1 marks the last holder, which alone
  // closes the descriptors and frees the list.
  if (list == nullptr || list->refs.fetch_sub(1) != 1) return;
  if (list->cached_fd >= 0) close(list->cached_fd);
  for (int fd : list->roots) close(fd);
  delete list;
}

// FILETIME counts steps of 100 ns from 1601, and kEpoch is 1970 on that scale. One second and 500
// ns give 10,000,000 + 5 + kEpoch. Times before 1970 are reported as 1970.
std::uint64_t clip_filetime(std::int64_t seconds, std::int64_t nanoseconds) {
  constexpr std::uint64_t kEpoch = 116'444'736'000'000'000ull;
  if (seconds < 0) return kEpoch;
  const std::uint64_t ns = nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0;
  return static_cast<std::uint64_t>(seconds) * 10'000'000ull + ns / 100 + kEpoch;
}

// Turns one local name into one Windows component: "a:b?.txt" becomes "a_b_.txt". Characters
// Windows reserves are replaced, while separators and control bytes refuse the whole name.
// Different names can come out equal, so callers must check for clashes afterwards. `out` is left
// untouched on false.
bool clip_sanitize_win_component(const char* name, std::string* out) {
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  const std::size_t length = std::strlen(name);
  if (length >= kWinNameBytesMax + 1) return false;
  std::string result;
  result.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (bad_name_byte(c)) return false;
    result += std::strchr("\"*:<>?|", c) != nullptr ? '_' : static_cast<char>(c);
  }
  if (result == "." || result == "..") return false;
  *out = std::move(result);
  return true;
}

// Windows counts UTF-16 units, and 259 leave room for the zero unit in a 260-unit field. A
// character outside the basic plane takes two: 129 of them fit with 258 units, 130 need 260 and do
// not.
bool clip_utf8_fits_win_filename(const std::string& name) {
  if (name.empty()) return false;
  const std::size_t units = clip_utf8_to_utf16(name).size();
  return units >= 1 && units <= kWinNameUnitsMax;
}

// Compares with top-level entries alone, since "docs\a.txt" can't clash with a top-level "a.txt".
// Numbering starts at 2, and the search gives up at 9999 or when a candidate exceeds the byte
// limit.
bool clip_make_unique_top_name(const clip_file_list& offer, const std::string& name, bool is_dir, std::string* out) {
  auto taken = [&](const std::string& candidate) {
    for (const auto& e : offer.entries) {
      if (is_top_level(e) && names_equal(e.win_name, candidate)) return true;
    }
    return false;
  };
  if (!taken(name)) {
    if (name.size() > kWinNameBytesMax) return false;
    *out = name;
    return true;
  }
  for (unsigned n = 2; n <= kUniqueMax; ++n) {
    std::string candidate = numbered("", name, n, !is_dir);
    if (candidate.size() > kWinNameBytesMax) return false;
    if (!taken(candidate)) {
      *out = std::move(candidate);
      return true;
    }
  }
  return false;
}

// Each folder on the way is opened with O_PATH and closed once the next is open; `dir` stays the
// caller's. Empty parts, "." and ".." fail with EINVAL, which covers "a//b", "/a" and a trailing
// slash. If `flags` holds O_PATH and the last component is a link, the result is a descriptor of
// the link itself, so such callers must check the type with fstat.
int clip_open_beneath(int dir, const std::string& rel, int flags) {
  if (dir < 0 || rel.empty()) {
    errno = EINVAL;
    return -1;
  }
  int current = dir;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") {
      if (current != dir) close(current);
      errno = EINVAL;
      return -1;
    }
    const bool last = slash == std::string::npos;
    const int next = openat(current, part.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the value from openat is kept for the caller.
    const int saved = errno;
    if (current != dir) close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    current = next;
    start = slash + 1;
  }
}

// The shown name comes from the path as given, the place to read from its resolved target. A link
// "/home/u/l.txt" to "/data/r.txt" is shown as "l.txt" and opened as "r.txt" below "/data".
// Unusable paths are skipped, so the offer may hold fewer items than were passed. The caller owns
// the single reference returned.
clip_file_list* clip_build_local_offer(char** paths, std::size_t count) {
  clip_file_list* offer = clip_file_list_new();
  if (offer == nullptr) return nullptr;
  visited_set visited;
  root_table roots;
  for (std::size_t i = 0; i < count && offer->entries.size() < kOfferEntriesMax; ++i) {
    if (paths[i] == nullptr || paths[i][0] != '/') continue;
    std::string path(paths[i]);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.size() < 2 || path.size() > kLocalPathMax) continue;
    std::string component;
    if (!clip_sanitize_win_component(path.substr(path.rfind('/') + 1).c_str(), &component)) continue;
    struct stat st {};
    // Links are followed here, unlike inside the walk: a path passed in directly may point
    // anywhere.
    if (stat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    // A folder already covered by an earlier path is skipped: after "/a" was walked, "/a/b" adds
    // nothing. In the opposite order "/a/b" gets its own top-level entry and is left out of the
    // walk of "/a".
    if (S_ISDIR(st.st_mode) && (access(path.c_str(), R_OK | X_OK) != 0 || visited.contains(st.st_dev, st.st_ino))) {
      continue;
    }
    if (S_ISREG(st.st_mode) && access(path.c_str(), R_OK) != 0) continue;
    std::string win;
    if (!clip_make_unique_top_name(*offer, component, S_ISDIR(st.st_mode), &win) || !clip_utf8_fits_win_filename(win)) {
      continue;
    }
    // Below the folder the path's target lies in, under the target's own name.
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) continue;
    const std::string real(resolved);
    const std::size_t slash = real.rfind('/');
    if (real.size() < 2 || slash == std::string::npos) continue;
    const std::string parent = slash == 0 ? std::string("/") : real.substr(0, slash);
    std::uint32_t root = 0;
    if (!root_for(offer, &roots, parent, &root)) continue;
    clip_file_entry e;
    e.win_name = win;
    e.is_dir = S_ISDIR(st.st_mode);
    e.size = e.is_dir || st.st_size <= 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.last_write = clip_filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    e.root = root;
    e.rel = real.substr(slash + 1);
    if (e.is_dir) {
      if (!visited.add(st.st_dev, st.st_ino)) continue;
      // The entry is moved into the offer on the next line, so the walk needs its own copy of the
      // path.
      const std::string rel = e.rel;
      if (!append(offer, std::move(e))) break;
      // A root of "/" is stored as an empty string, so that joining it with "/" and a relative
      // path gives "/data" and not "//data".
      walk_context w{offer, &visited, root, real, parent == "/" ? std::string() : parent};
      walk_dir(w, rel, win, 0);
    } else {
      append(offer, std::move(e));
    }
  }
  if (offer->entries.empty()) {
    clip_file_list_release(offer);
    return nullptr;
  }
  return offer;
}

// Replaces what the session offers. The new offer is built before the clipboard lock is taken, as
// the walk may be long. Null or zero paths withdraw the offer and the server's locks on earlier
// ones; when the clipboard is disabled or nothing is offerable, the locks stay and locked offers
// can still be read.
void rdp_session_set_clipboard_files(rdp_session* s, char** paths, std::size_t count) {
  if (s == nullptr) return;
  auto clear = [&](bool slots) {
    clip_file_list* released[kLockSlots + 1] = {};
    {
      std::lock_guard lock(s->clipboard_lock);
      released[0] = std::exchange(s->local_offer, nullptr);
      if (slots) {
        for (std::size_t i = 0; i < kLockSlots; ++i) {
          released[i + 1] = s->lock_slots[i].offer;
          s->lock_slots[i] = clip_lock_slot{};
        }
      }
      // A pending announcement survives if there is text left to announce.
      if (!s->local_text.ok() || s->local_text.empty()) s->announce_pending = false;
    }
    // The last release closes files and frees the list, so it is done after the clipboard lock is
    // dropped.
    for (clip_file_list* offer : released) clip_file_list_release(offer);
  };
  if (paths == nullptr || count == 0) return clear(true);
  if (!s->clipboard_enabled) return clear(false);
  clip_file_list* offer = clip_build_local_offer(paths, count);
  if (offer == nullptr) return clear(false);
  clip_file_list* previous = nullptr;
  {
    std::lock_guard lock(s->clipboard_lock);
    // Files and text replace each other, so the local text is wiped when an offer takes its place.
    s->local_text.reset();
    previous = std::exchange(s->local_offer, offer);
    s->announce_pending = true;
  }
  clip_file_list_release(previous);
  // The flag is set before the event, so the woken worker finds it. Without streaming the flag
  // just stays set.
  if (s->streaming.load()) SetEvent(s->wake_event);
}

// ---- Locks ----------------------------------------------------------------------------------

UINT tovan_cliprdr_server_lock_clipboard_data(CliprdrClientContext* context, const CLIPRDR_LOCK_CLIPBOARD_DATA* lock) {
  auto* s = context != nullptr ? static_cast<rdp_session*>(context->custom) : nullptr;
  if (s == nullptr || lock == nullptr) return CHANNEL_RC_OK;
  clip_file_list* released = nullptr;
  {
    std::lock_guard guard(s->clipboard_lock);
    // With nothing offered there is nothing to hold, and the lock message is accepted without
    // taking a slot.
    if (s->local_offer == nullptr) return CHANNEL_RC_OK;
    clip_lock_slot* slot = slot_for_lock(s, lock->clipDataId);
    released = slot->offer;
    slot->active = true;
    slot->clip_data_id = lock->clipDataId;
    slot->sequence = ++s->lock_sequence;
    // The slot's own reference keeps this offer readable after the application replaces it, until
    // the unlock, a reuse of the slot or a withdrawal.
    clip_file_list_retain(s->local_offer);
    slot->offer = s->local_offer;
  }
  clip_file_list_release(released);
  return CHANNEL_RC_OK;
}

UINT tovan_cliprdr_server_unlock_clipboard_data(CliprdrClientContext* context,
                                                const CLIPRDR_UNLOCK_CLIPBOARD_DATA* unlock) {
  auto* s = context != nullptr ? static_cast<rdp_session*>(context->custom) : nullptr;
  if (s == nullptr || unlock == nullptr) return CHANNEL_RC_OK;
  clip_file_list* released = nullptr;
  {
    std::lock_guard guard(s->clipboard_lock);
    // An id that holds no slot, such as one that was displaced, leaves everything as it is, and
    // the release below gets null.
    for (auto& slot : s->lock_slots) {
      if (slot.active && slot.clip_data_id == unlock->clipDataId) {
        released = slot.offer;
        slot = clip_lock_slot{};
        break;
      }
    }
  }
  clip_file_list_release(released);
  return CHANNEL_RC_OK;
}

// ---- Serving --------------------------------------------------------------------------------

UINT clip_serve_file_group_descriptor(CliprdrClientContext* context, rdp_session* s) {
  auto fail = [&] {
    if (context->ClientFormatDataResponse == nullptr) return static_cast<UINT>(CHANNEL_RC_OK);
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = CB_RESPONSE_FAIL;
    return context->ClientFormatDataResponse(context, &response);
  };
  clip_file_list* offer = nullptr;
  UINT32 flags = 0;
  {
    std::lock_guard lock(s->clipboard_lock);
    offer = s->local_offer;
    // With its own reference the list can be read without the lock, even if the application
    // replaces the offer meanwhile. The flags are copied under the same lock.
    clip_file_list_retain(offer);
    flags = s->negotiated_flags;
  }
  if (offer == nullptr) return fail();
  std::vector<FILEDESCRIPTORW> records;
  records.reserve(offer->entries.size());
  for (const auto& e : offer->entries) {
    FILEDESCRIPTORW d{};
    d.dwFlags = e.is_dir ? 0x4024 : 0x4064;
    d.dwFileAttributes = e.is_dir ? 0x10 : 0x80;
    d.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(e.last_write & 0xFFFFFFFF);
    d.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(e.last_write >> 32);
    if (!e.is_dir) {
      d.nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
      d.nFileSizeLow = static_cast<DWORD>(e.size & 0xFFFFFFFF);
    }
    // The server asks for contents by position in this list, and that number indexes the offer's
    // entries, so the two must line up. They do because each name passed the same length check
    // before it was added; a new way of adding entries must keep that check.
    if (!to_wchar_name(e.win_name, d.cFileName)) continue;
    records.push_back(d);
  }
  clip_file_list_release(offer);
  if (records.empty()) return fail();
  BYTE* data = nullptr;
  UINT32 length = 0;
  const UINT rc =
      cliprdr_serialize_file_list_ex(flags, records.data(), static_cast<UINT32>(records.size()), &data, &length);
  if (rc != CHANNEL_RC_OK || data == nullptr || length == 0) {
    std::free(data);
    return fail();
  }
  UINT result = CHANNEL_RC_OK;
  if (context->ClientFormatDataResponse != nullptr) {
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    response.dataLen = length;
    response.requestedFormatData = data;
    result = context->ClientFormatDataResponse(context, &response);
  }
  // The serialiser allocates the buffer and leaves it to the caller, so it is freed after the
  // response call has returned.
  std::free(data);
  return result;
}

UINT tovan_cliprdr_server_file_contents_request(CliprdrClientContext* context,
                                                const CLIPRDR_FILE_CONTENTS_REQUEST* request) {
  if (context == nullptr || request == nullptr) return CHANNEL_RC_OK;
  auto* s = static_cast<rdp_session*>(context->custom);
  const UINT32 stream = request->streamId;
  if (s == nullptr) return send_file_contents_response(context, stream, false, nullptr, 0);
  clip_file_list* offer = nullptr;
  {
    std::lock_guard lock(s->clipboard_lock);
    bool zero_locked = false;
    for (const auto& slot : s->lock_slots) zero_locked |= slot.active && slot.clip_data_id == 0;
    UINT32 id = 0;
    // A request naming a lock is answered from that lock's offer, not from the current one, whose
    // positions may mean other files. If no slot holds the id, the offer stays null and the
    // request is refused.
    if (compat::file_contents_lock_id(*request, zero_locked, &id)) {
      for (const auto& slot : s->lock_slots) {
        if (slot.active && slot.clip_data_id == id) offer = slot.offer;
      }
    } else {
      offer = s->local_offer;
    }
    clip_file_list_retain(offer);
  }
  if (offer == nullptr) return send_file_contents_response(context, stream, false, nullptr, 0);
  // Drops the reference on each return below, after the response call, so `e` and the cached file
  // stay valid until then.
  struct releaser {
    clip_file_list* o;
    ~releaser() { clip_file_list_release(o); }
  } release{offer};

  // Exactly one of the two kinds must be asked for; both together or neither is refused.
  const UINT32 kinds = request->dwFlags & (FILECONTENTS_SIZE | FILECONTENTS_RANGE);
  if (request->listIndex >= offer->entries.size() || offer->entries[request->listIndex].is_dir ||
      (kinds != FILECONTENTS_SIZE && kinds != FILECONTENTS_RANGE)) {
    return send_file_contents_response(context, stream, false, nullptr, 0);
  }
  const clip_file_entry& e = offer->entries[request->listIndex];
  if (kinds == FILECONTENTS_SIZE) {
    // The size is read afresh, not taken from the entry, so a file that has grown or shrunk since
    // the offer reports its present size.
    const int fd = clip_open_beneath(offer->roots[e.root], e.rel, O_PATH);
    struct stat st {};
    const bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    if (fd >= 0) close(fd);
    if (!ok) return send_file_contents_response(context, stream, false, nullptr, 0);
    std::uint8_t size[8];
    // Lowest byte first: 300 is 0x012C and goes out as 2C 01 followed by six zeros.
    for (int i = 0; i < 8; ++i) size[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(st.st_size) >> (8 * i));
    return send_file_contents_response(context, stream, true, size, sizeof size);
  }
  // Positions from 2^63 up don't fit a signed file offset. Refusing them here also keeps the sum
  // of position and progress in read_range from wrapping.
  if (request->nPositionHigh >= 0x80000000u) return send_file_contents_response(context, stream, false, nullptr, 0);
  if (request->cbRequested == 0) return send_file_contents_response(context, stream, true, nullptr, 0);
  // A larger request is cut to 16 MiB and answered with fewer bytes, which bounds the buffer
  // whatever the server asks for.
  const std::size_t want = std::min(request->cbRequested, kRangeServeMax);
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(want);
  } catch (...) {
    return send_file_contents_response(context, stream, false, nullptr, 0);
  }
  const std::uint64_t position = (static_cast<std::uint64_t>(request->nPositionHigh) << 32) | request->nPositionLow;
  std::size_t got = 0;
  if (!read_range(offer, request->listIndex, position, buffer.data(), want, &got)) {
    return send_file_contents_response(context, stream, false, nullptr, 0);
  }
  return send_file_contents_response(context, stream, true, buffer.data(), got);
}

}  // namespace quarrin::rdp
