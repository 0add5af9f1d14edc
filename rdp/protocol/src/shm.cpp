#include "quarrin/rdp/shm.hpp"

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
#include <string>

namespace quarrin::rdp {

namespace {

constexpr int kCreateAttempts = 16;

std::mutex g_registry_mutex;
char g_registry[kShmTrackedPaths][kShmPathCapacity];

std::uint32_t random_u32() {
  std::uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // Without the kernel's source, a name still differs per attempt; exclusive creation decides.
    static std::uint32_t fallback = static_cast<std::uint32_t>(getpid()) * 2654435761u;
    fallback = fallback * 1664525u + 1013904223u;
    v = fallback;
  }
  return v;
}

std::uint64_t area(const rdp_rect& r) { return static_cast<std::uint64_t>(r.width) * r.height; }

bool overlaps(const rdp_rect& a, const rdp_rect& b) {
  const std::uint64_t ax2 = static_cast<std::uint64_t>(a.x) + a.width, ay2 = static_cast<std::uint64_t>(a.y) + a.height;
  const std::uint64_t bx2 = static_cast<std::uint64_t>(b.x) + b.width, by2 = static_cast<std::uint64_t>(b.y) + b.height;
  return a.x < bx2 && b.x < ax2 && a.y < by2 && b.y < ay2;
}

// Merging pays when the union wastes at most a quarter more than both areas together.
bool worth_merging(const rdp_rect& a, const rdp_rect& b) {
  if (overlaps(a, b)) return true;
  const std::uint64_t sum = area(a) + area(b);
  if (sum > 0x3333333333333333ull) return false;
  return area(rdp_rect_union(a, b)) <= sum + sum / 4;
}

void copy_rect(std::uint8_t* slot, std::uint32_t stride, const std::uint8_t* src, std::size_t src_stride,
               const rdp_rect& r) {
  const std::size_t row_bytes = static_cast<std::size_t>(r.width) * kShmBytesPerPixel;
  const std::size_t x_off = static_cast<std::size_t>(r.x) * kShmBytesPerPixel;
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

rdp_rect rdp_rect_union(rdp_rect a, rdp_rect b) {
  if (rdp_rect_empty(a)) return b;
  if (rdp_rect_empty(b)) return a;
  const std::uint64_t x1 = std::min(a.x, b.x), y1 = std::min(a.y, b.y);
  const std::uint64_t x2 =
      std::max(static_cast<std::uint64_t>(a.x) + a.width, static_cast<std::uint64_t>(b.x) + b.width);
  const std::uint64_t y2 =
      std::max(static_cast<std::uint64_t>(a.y) + a.height, static_cast<std::uint64_t>(b.y) + b.height);
  return {static_cast<std::uint32_t>(x1), static_cast<std::uint32_t>(y1),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(x2 - x1, 0xFFFFFFFF)),
          static_cast<std::uint32_t>(std::min<std::uint64_t>(y2 - y1, 0xFFFFFFFF))};
}

rdp_rect rdp_rect_clamp(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                        std::uint32_t surface_width, std::uint32_t surface_height) {
  if (width <= 0 || height <= 0 || surface_width == 0 || surface_height == 0) return {};
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t right = std::min<std::int64_t>(x + width, surface_width);
  const std::int64_t bottom = std::min<std::int64_t>(y + height, surface_height);
  if (left >= right || top >= bottom) return {};
  return {static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(right - left),
          static_cast<std::uint32_t>(bottom - top)};
}

void rect_list_add(rdp_rect* list, std::uint32_t* count, rdp_rect rect) {
  if (rdp_rect_empty(rect)) return;
  bool merged = true;
  while (merged && *count > 0) {
    merged = false;
    for (std::uint32_t i = 0; i < *count; ++i) {
      if (!worth_merging(list[i], rect)) continue;
      rect = rdp_rect_union(list[i], rect);
      list[i] = list[*count - 1];
      *count -= 1;
      merged = true;
      break;
    }
  }
  if (*count == kMaxSlotRects) {
    rdp_rect box = rect;
    for (std::uint32_t i = 0; i < *count; ++i) box = rdp_rect_union(box, list[i]);
    list[0] = box;
    *count = 1;
    return;
  }
  list[(*count)++] = rect;
}

void track_shm_path(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  std::lock_guard lock(g_registry_mutex);
  for (auto& entry : g_registry) {
    if (entry[0] == '\0') {
      std::snprintf(entry, sizeof entry, "%s", path);
      return;
    }
  }
}

void rdp_shm_emergency_cleanup() {
  std::lock_guard lock(g_registry_mutex);
  for (auto& entry : g_registry) {
    if (entry[0] == '\0') continue;
    unlink(entry);
    entry[0] = '\0';
  }
}

bool rdp_shm_create(rdp_shm* s, const char* directory, std::uint32_t generation, std::uint32_t width,
                    std::uint32_t height) {
  if (s == nullptr || directory == nullptr || directory[0] == '\0') return false;
  *s = rdp_shm{};
  const std::uint64_t slot_size = rdp_shm_slot_size(width, height);
  if (slot_size == 0) return false;

  struct stat st {};
  if (lstat(directory, &st) != 0) {
    if (errno != ENOENT) return false;
    if (mkdir(directory, 0700) != 0 && errno != EEXIST) return false;
    if (lstat(directory, &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;  // a symbolic link, even to a directory, is refused
  const int dir_fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return false;
  auto fail_dir = [&] {
    const int err = errno;
    close(dir_fd);
    errno = err;
    return false;
  };
  if (fstat(dir_fd, &st) != 0 || !S_ISDIR(st.st_mode)) return fail_dir();
  if (st.st_uid != geteuid()) {
    errno = EPERM;
    return fail_dir();
  }
  if ((st.st_mode & 077) != 0 && fchmod(dir_fd, 0700) != 0) return fail_dir();

  const std::uint32_t stride = width * kShmBytesPerPixel;
  const std::uint64_t total = rdp_shm_file_size(slot_size);
  int fd = -1;
  char path[kShmPathCapacity + 64];
  for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
    const std::string name = rdp_shm_file_name(static_cast<long>(getpid()), generation, random_u32());
    const int n = std::snprintf(path, sizeof path, "%s/%s", directory, name.c_str());
    if (n < 1 || static_cast<std::size_t>(n) > kShmMaxPathLength) {
      errno = ENAMETOOLONG;
      return fail_dir();
    }
    fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail_dir();
  }
  close(dir_fd);
  if (fd < 0) {
    errno = EEXIST;
    return false;
  }
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, static_cast<off_t>(total)) != 0) {
    const int err = errno;
    close(fd);
    unlink(path);
    errno = err;
    return false;
  }
  void* mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (mapping == MAP_FAILED) {
    const int err = errno;
    unlink(path);
    errno = err;
    return false;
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

  s->mapping = static_cast<std::uint8_t*>(mapping);
  s->mapping_length = total;
  s->header = header;
  for (std::uint32_t i = 0; i < kShmSlotCount; ++i) {
    s->slots[i] = s->mapping + rdp_shm_slot_offset(i, slot_size);
    s->needs_full_copy[i] = true;
  }
  s->generation = generation;
  s->width = width;
  s->height = height;
  s->stride = stride;
  s->slot_size = slot_size;
  std::memcpy(s->path, path, std::strlen(path) + 1);  // at most kShmMaxPathLength characters
  track_shm_path(s->path);
  return true;
}

bool rdp_shm_publish(rdp_shm* s, const std::uint8_t* pixels, std::size_t source_stride, rdp_rect rect,
                     rdp_frame_ready* ready) {
  if (s == nullptr || s->mapping == nullptr || pixels == nullptr || source_stride < s->stride) return false;
  rdp_rect current{0, 0, s->width, s->height};
  if (s->published) {
    if (rdp_rect_empty(rect) || rect.x >= s->width || rect.y >= s->height) return false;
    current = rect;
    current.width = static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.width, s->width - rect.x));
    current.height = static_cast<std::uint32_t>(std::min<std::uint64_t>(rect.height, s->height - rect.y));
    if (rdp_rect_empty(current)) return false;
  }

  const std::uint32_t reader = rdp_shm_load_reader_slot(s->header);
  std::uint32_t target = (s->front_index + 1) % kShmSlotCount;
  if (target == s->front_index || target == reader) target = (s->front_index + 2) % kShmSlotCount;

  std::uint8_t* slot = s->slots[target];
  if (s->needs_full_copy[target]) {
    copy_rect(slot, s->stride, pixels, source_stride, {0, 0, s->width, s->height});
  } else {
    rdp_rect todo[kMaxSlotRects];
    std::uint32_t n = s->dirty_count[target];
    std::copy_n(s->dirty[target], n, todo);
    rect_list_add(todo, &n, current);
    for (std::uint32_t i = 0; i < n; ++i) copy_rect(slot, s->stride, pixels, source_stride, todo[i]);
  }
  s->needs_full_copy[target] = false;
  s->dirty_count[target] = 0;
  for (std::uint32_t i = 0; i < kShmSlotCount; ++i) {
    if (i == target || s->needs_full_copy[i]) continue;
    rect_list_add(s->dirty[i], &s->dirty_count[i], current);
  }

  const std::uint64_t seq = s->frame_seq + 1;
  rdp_shm_store_front_index(s->header, target);
  rdp_shm_store_frame_seq(s->header, seq);
  s->front_index = target;
  s->frame_seq = seq;
  s->published = true;
  if (ready != nullptr) {
    *ready = {s->generation, target, seq, current.x, current.y, current.width, current.height};
  }
  return true;
}

void rdp_shm_destroy(rdp_shm* s) {
  if (s == nullptr) return;
  if (s->mapping != nullptr) munmap(s->mapping, s->mapping_length);
  if (s->path[0] != '\0') {
    unlink(s->path);
    untrack_shm_path(s->path);
  }
  *s = rdp_shm{};
}

}  // namespace quarrin::rdp
