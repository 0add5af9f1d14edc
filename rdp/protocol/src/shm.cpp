/*
 * Publishes desktop frames through a file mapped into shared memory, split into a header and
 * several pixel slots. create() prepares a private directory, makes the file under an unused name,
 * maps it and fills the header. publish() then picks a slot that is neither in front nor held by
 * the reader, brings it up to date and makes it the front. The rectangle helpers keep a short list
 * per slot of what changed since that slot was last written, so that publish() can copy less than
 * a whole surface. close() undoes create(), while a mutex-guarded registry of paths lets
 * remove_tracked_frame_files() delete the files without their owning objects.
 */
#include "quarrin/rdp/shm.hpp"
#include "errno_code.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <iterator>
#include <string>

namespace quarrin::rdp {

namespace {

constexpr int kCreateAttempts = 16;

using detail::last_error;

std::mutex g_registry_mutex;
// Guarded by g_registry_mutex. An entry whose first byte is zero is free, which is also how static
// storage starts out.
char g_registry[kShmTrackedPaths][kShmPathCapacity];

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  // A short read counts as a failure too, so a partly filled value is never returned.
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Without the kernel's source, a name still differs per attempt; exclusive creation decides.
    static std::uint32_t fallback = static_cast<std::uint32_t>(getpid()) * 2654435761u;
    fallback = fallback * 1664525u + 1013904223u;
    v = fallback;
  }
  return v;
}

std::uint64_t area(const Rect& r) { return static_cast<std::uint64_t>(r.width) * r.height; }

// Edges are summed in 64 bits so that x + width cannot wrap. They are exclusive: spans 0 to 10 and
// 10 to 20 touch without overlapping.
bool overlaps(const Rect& a, const Rect& b) {
  const std::uint64_t ax2 = static_cast<std::uint64_t>(a.x) + a.width, ay2 = static_cast<std::uint64_t>(a.y) + a.height;
  const std::uint64_t bx2 = static_cast<std::uint64_t>(b.x) + b.width, by2 = static_cast<std::uint64_t>(b.y) + b.height;
  return a.x < bx2 && b.x < ax2 && a.y < by2 && b.y < ay2;
}

// Merging pays when the union wastes at most a quarter more than both areas together.
bool worth_merging(const Rect& a, const Rect& b) {
  if (overlaps(a, b)) return true;
  const std::uint64_t sum = area(a) + area(b);
  // Keeps sum + sum / 4 inside 64 bits; areas this large are simply not merged.
  if (sum > 0x3333333333333333ull) return false;
  // Two 10x10 areas at x 0 and x 12 have a 22x10 union: 220 is within 200 + 50, so they merge. At
  // x 16 the union is 260 and they stay apart.
  return area(rect_union(a, b)) <= sum + sum / 4;
}

// Both pointers address the top-left pixel of the whole surface, not of the rectangle; r supplies
// the offsets and must already lie inside the surface.
void copy_rect(std::uint8_t* slot, std::uint32_t stride, const std::uint8_t* src, std::size_t src_stride,
               const Rect& r) {
  const std::size_t row_bytes = static_cast<std::size_t>(r.width) * kShmBytesPerPixel;
  const std::size_t x_off = static_cast<std::size_t>(r.x) * kShmBytesPerPixel;
  // With equal strides and full-width rows the block is contiguous, padding-free memory, so one
  // memcpy replaces the row loop.
  if (src_stride == stride && row_bytes == stride) {
    std::memcpy(slot + static_cast<std::size_t>(r.y) * stride, src + static_cast<std::size_t>(r.y) * src_stride,
                row_bytes * r.height);
    return;
  }
  for (std::uint32_t row = r.y; row < r.y + r.height; ++row) {
    std::memcpy(slot + static_cast<std::size_t>(row) * stride + x_off,
                src + static_cast<std::size_t>(row) * src_stride + x_off, row_bytes);
  }
}

void untrack_shm_path(const char* path) {
  std::lock_guard lock(g_registry_mutex);
  for (auto& entry : g_registry) {
    if (entry[0] != '\0' && std::strcmp(entry, path) == 0) {
      entry[0] = '\0';
      return;
    }
  }
}

}  // namespace

Rect rect_union(Rect a, Rect b) {
  // An empty operand must not count, or its coordinates would stretch the box towards a place
  // where nothing changed.
  if (rect_empty(a)) return b;
  if (rect_empty(b)) return a;
  const std::uint64_t x1 = std::min(a.x, b.x), y1 = std::min(a.y, b.y);
  const std::uint64_t x2 =
      std::max(static_cast<std::uint64_t>(a.x) + a.width, static_cast<std::uint64_t>(b.x) + b.width);
  const std::uint64_t y2 =
      std::max(static_cast<std::uint64_t>(a.y) + a.height, static_cast<std::uint64_t>(b.y) + b.height);
  return {static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(x2 - x1, 0xFFFFFFFF)),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(y2 - y1, 0xFFFFFFFF))};
}

// Takes signed 64-bit input so that rectangles partly off the surface can be cut. For x -10 and
// width 30 on a surface 100 wide, left is 0, right is 20 and the resulting width is 20.
Rect rect_clamp(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::uint32_t surface_width,
                std::uint32_t surface_height) {
  if (width <= 0 || height <= 0 || surface_width == 0 || surface_height == 0) return {};
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(x + width, surface_width);
  const std::int64_t bottom = std::min<std::int64_t>(y + height, surface_height);
  if (left >= right || top >= bottom) return {};
  return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(right - left),
          static_cast<std::uint32_t>(bottom - top)};
}

// Keeps the list at kMaxSlotRects entries or fewer while still covering everything added. It may
// cover more than was added, which costs copying but loses no change.
void rect_list_add(Rect* list, std::uint32_t& count, Rect rect) {
  if (rect_empty(rect)) return;
  bool merged = true;
  // A merge enlarges rect, which may now reach entries that were rejected before, so the scan
  // restarts. Every merge removes one entry, so the loop ends.
  while (merged && count > 0) {
    merged = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!worth_merging(list[i], rect)) continue;
      rect = rect_union(list[i], rect);
      // Order is irrelevant here, so the last entry fills the gap.
      list[i] = list[count - 1];
      count -= 1;
      merged = true;
      break;
    }
  }
  // No room and nothing worth merging: everything collapses into a single bounding box.
  if (count == kMaxSlotRects) {
    Rect box = rect;
    for (std::uint32_t i = 0; i < count; ++i) box = rect_union(box, list[i]);
    list[0] = box;
    count = 1;
    return;
  }
  list[count++] = rect;
}

// When no entry is free the path is silently left untracked; the file is then removed only by
// close().
void track_frame_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  std::lock_guard lock(g_registry_mutex);
  for (auto& entry : g_registry) {
    if (entry[0] == '\0') {
      std::snprintf(entry, sizeof entry, "%s", path);
      return;
    }
  }
}

void remove_tracked_frame_files() noexcept {
  std::lock_guard lock(g_registry_mutex);
  for (auto& entry : g_registry) {
    if (entry[0] == '\0') continue;
    unlink(entry);
    // Freeing the entry stops a second call from unlinking a path that may have been reused.
    entry[0] = '\0';
  }
}

// Members are assigned only after the last step that can fail, so an error leaves the object in
// the empty state set by close().
std::error_code SharedFrameBuffer::create(const char* directory, std::uint32_t generation, std::uint32_t width,
                                          std::uint32_t height) {
  close();
  if (directory == nullptr || directory[0] == '\0') return std::make_error_code(std::errc::invalid_argument);
  const std::uint64_t slot_size = rdp_shm_slot_size(width, height);
  if (slot_size == 0) return std::make_error_code(std::errc::invalid_argument);

  struct stat st {};
  if (lstat(directory, &st) != 0) {
    if (errno != ENOENT) return last_error();
    // EEXIST means that someone else made the directory after the lstat; the second lstat then
    // judges what is there.
    if (mkdir(directory, 0700) != 0 && errno != EEXIST) return last_error();
    if (lstat(directory, &st) != 0) return last_error();
  }
  // A symbolic link, even to a directory, is refused.
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // The path may have changed since lstat, so the checks are repeated on the descriptor, and the
  // file is later created relative to it.
  const int dir_fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return last_error();
  auto fail_dir = [&](std::error_code e) {
    ::close(dir_fd);
    // The caller builds e before ::close runs, so closing cannot overwrite the errno behind it.
    return e;
  };
  if (fstat(dir_fd, &st) != 0) return fail_dir(last_error());
  if (!S_ISDIR(st.st_mode)) return fail_dir(std::make_error_code(std::errc::not_a_directory));
  if (st.st_uid != geteuid()) return fail_dir(std::make_error_code(std::errc::operation_not_permitted));
  if ((st.st_mode & 077) != 0 && fchmod(dir_fd, 0700) != 0) return fail_dir(last_error());

  const std::uint32_t stride = width * kShmBytesPerPixel;
  const std::uint64_t total = rdp_shm_file_size(slot_size);
  int fd = -1;
  char path[kShmPathCapacity + 64];
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    const std::string name = rdp_shm_file_name(static_cast<long>(getpid()), generation, random_u32());
    const int n = std::snprintf(path, sizeof path, "%s/%s", directory, name.c_str());
    // snprintf returns the length it wanted to write, so this catches truncation as well as paths
    // too long for path_.
    if (n < 1 || static_cast<std::size_t>(n) > kShmMaxPathLength) {
      return fail_dir(std::make_error_code(std::errc::filename_too_long));
    }
    fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name collision is retried, with a fresh random part each time.
    if (fd < 0 && errno != EEXIST) return fail_dir(last_error());
  }
  ::close(dir_fd);
  if (fd < 0) return std::make_error_code(std::errc::file_exists);
  // The umask can strip bits from the mode given to openat; fchmod sets it exactly. ftruncate
  // gives the file its full size before it is mapped, since touching pages past the end would
  // raise SIGBUS.
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(total)) != 0) {
    const std::error_code e = last_error();
    ::close(fd);
    unlink(path);
    return e;
  }
  // The mapping stays valid after the descriptor is closed.
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) {
    const std::error_code e = last_error();
    unlink(path);
    return e;
  }

  auto* header = static_cast<RdpShmHeader*>(mapping);
  std::memset(header, 0, kShmHeaderSize);
  header->magic = kShmMagic;
  header->version = kShmVersion;
  header->generation = generation;
  header->width = width;
  header->height = height;
  header->stride = stride;
  header->slotSize = slot_size;
  header->frontIndex = 0;
  header->readerSlot = kShmNoReader;
  header->slotCount = kShmSlotCount;
  rdp_shm_store_frame_seq(header, 0);

  mapping_ = static_cast<std::uint8_t*>(mapping);
  mapping_length_ = total;
  header_ = header;
  for (std::uint32_t i = 0; i < kShmSlotCount; ++i) {
    slots_[i] = mapping_ + rdp_shm_slot_offset(i, slot_size);
    // A new slot holds no picture, so its first use must copy the whole surface rather than a
    // dirty list.
    needs_full_copy_[i] = true;
  }
  generation_ = generation;
  width_ = width;
  height_ = height;
  stride_ = stride;
  slot_size_ = slot_size;
  std::memcpy(path_, path, std::strlen(path) + 1);  // at most kShmMaxPathLength characters
  track_frame_file(path_);
  return {};
}

// pixels must hold the complete current surface, not just rect, because the target slot may also
// need areas that changed in earlier frames. Returns false, with nothing published, for unusable
// input.
bool SharedFrameBuffer::publish(const std::uint8_t* pixels, std::size_t source_stride, Rect rect,
                                rdp_frame_ready* ready) {
  if (mapping_ == nullptr || pixels == nullptr || source_stride < stride_) return false;
  // The first frame covers the whole surface whatever rect says.
  Rect current{0, 0, width_, height_};
  if (published_) {
    if (rect_empty(rect) || rect.x >= width_ || rect.y >= height_) return false;
    current = rect;
    // On a surface 1920 wide, x 1900 with width 100 is cut to 20.
    current.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.width, width_ - rect.x));
    current.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.height, height_ - rect.y));
    if (rect_empty(current)) return false;
  }

  const std::uint32_t reader = rdp_shm_load_reader_slot(header_);
  std::uint32_t target = (front_index_ + 1) % kShmSlotCount;
  // The slot in front and the one being read must not be overwritten. With front 0 and reader 1,
  // slot 1 is rejected and slot 2 is taken.
  if (target == front_index_ || target == reader) target = (front_index_ + 2) % kShmSlotCount;

  std::uint8_t* slot = slots_[target];
  if (needs_full_copy_[target]) {
    copy_rect(slot, stride_, pixels, source_stride, {0, 0, width_, height_});
  } else {
    Rect todo[kMaxSlotRects];
    std::uint32_t n = dirty_count_[target];
    // Works on a copy that adds the current change to what this slot missed; rect_list_add keeps
    // it within the array.
    std::copy_n(dirty_[target], n, todo);
    rect_list_add(todo, n, current);
    for (std::uint32_t i = 0; i < n; ++i) copy_rect(slot, stride_, pixels, source_stride, todo[i]);
  }
  needs_full_copy_[target] = false;
  dirty_count_[target] = 0;
  for (std::uint32_t i = 0; i < kShmSlotCount; ++i) {
    // A slot awaiting a full copy needs no list, as that copy will include this change.
    if (i == target || needs_full_copy_[i]) continue;
    rect_list_add(dirty_[i], dirty_count_[i], current);
  }

  const std::uint64_t seq = frame_seq_ + 1;
  // Pixels first, then the index, then the number: a reader that reacts to a new number should
  // find the index already pointing at the finished slot.
  rdp_shm_store_front_index(header_, target);
  rdp_shm_store_frame_seq(header_, seq);
  front_index_ = target;
  frame_seq_ = seq;
  published_ = true;
  if (ready != nullptr) {
    *ready = {generation_, target, seq, current.x, current.y, current.width, current.height};
  }
  return true;
}

// May be called repeatedly: the null mapping and empty path make a second call skip the system
// calls. A process that already mapped the file keeps its pages after the unlink.
void SharedFrameBuffer::close() noexcept {
  if (mapping_ != nullptr) munmap(mapping_, mapping_length_);
  if (path_[0] != '\0') {
    unlink(path_);
    untrack_shm_path(path_);
  }
  mapping_ = nullptr;
  mapping_length_ = 0;
  header_ = nullptr;
  std::fill(std::begin(slots_), std::end(slots_), nullptr);
  generation_ = width_ = height_ = stride_ = 0;
  slot_size_ = 0;
  front_index_ = 0;
  frame_seq_ = 0;
  published_ = false;
  std::fill(std::begin(needs_full_copy_), std::end(needs_full_copy_), false);
  std::fill(std::begin(dirty_count_), std::end(dirty_count_), 0u);
  path_[0] = '\0';
}

}  // namespace quarrin::rdp
