/*
 * Opens a framebuffer file shared with another process, checks it and lends its current frame to a
 * callback without copying. The constructor validates the path, opens the directory and then the
 * file inside it, verifies ownership and mode, and accepts the header's geometry before mapping; a
 * failed step throws RdpShmError and leaves no object. Readers then work from the geometry saved
 * at that time and load just the changing header fields from the mapping. Where the file allows
 * writing, a reader announces the slot it is using in the shared header. One mutex covers reading
 * and closing, and after close() reads report failure.
 */
#include "quarrin/app/rdp/shared_framebuffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarrin::app {

namespace {

std::string errno_tail(int err) { return " (errno " + std::to_string(err) + ": " + std::strerror(err) + ")"; }

// A lone "/" is kept, so "/tmp//" becomes "/tmp" while "///" becomes "/".
std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Compares whole components: "/a/../b" and "/a/.." match, "/a..b/c" does not.
bool has_dotdot_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

struct SplitPath {
  std::string directory;
  std::string leaf;
};

SplitPath validate_and_split(const std::string& path, const std::optional<std::filesystem::path>& expected) {
  // A NUL must be refused because c_str() ends there for the system calls, so the name opened
  // would differ from the name checked.
  if (path.empty() || path.find('\0') != std::string::npos)
    throw RdpShmError::invalid_path(path, "path is empty or contains NUL byte");
  if (has_dotdot_component(path)) throw RdpShmError::invalid_path(path, "path traversal '..' is forbidden");
  SplitPath out;
  if (expected) {
    const std::string e = strip_trailing_slashes(expected->string());
    std::string r = e;
    // Callers may spell the directory with or without its symlinks resolved, so both forms are
    // accepted. If realpath fails, r stays equal to e. Its buffer comes from malloc, hence the
    // free.
    if (char* resolved = ::realpath(e.c_str(), nullptr)) {
      r = strip_trailing_slashes(resolved);
      std::free(resolved);
    }
    // The trailing slash keeps "/run/ab/x" from matching an expected "/run/a". Root already ends
    // in one.
    const std::string ep = e == "/" ? "/" : e + "/";
    const std::string rp = r == "/" ? "/" : r + "/";
    if (path.starts_with(ep))
      out.leaf = path.substr(ep.size());
    else if (path.starts_with(rp))
      out.leaf = path.substr(rp.size());
    else
      throw RdpShmError::invalid_path(path, "path escapes confined SHM directory '" + e + "'");
    // The rest of the path must be a plain leaf name, so a file in a subdirectory fails here even
    // though its prefix matched.
    if (!is_valid_shm_leaf_name(out.leaf))
      throw RdpShmError::invalid_path(
          path, "leaf filename '" + out.leaf + "' must be a direct child matching quarrin-rdp-*.shm");
    // The directory to open is the expected one as given, even when the path matched the resolved
    // form.
    out.directory = e;
    return out;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) throw RdpShmError::invalid_path(path, "path must include a parent directory");
  // A slash at position 0 means the parent is root, where substr would give an empty string.
  // "/var//f" splits into "/var" and "f".
  out.directory = slash == 0 ? "/" : strip_trailing_slashes(path.substr(0, slash));
  out.leaf = path.substr(slash + 1);
  if (!is_valid_shm_leaf_name(out.leaf))
    throw RdpShmError::invalid_path(
        path, "leaf filename '" + out.leaf + "' must match quarrin-rdp-*.shm without '/' or '..'");
  return out;
}

// Owns a descriptor and closes it on every way out, including the many throws in the constructor
// below. Copying is disabled because two owners would close the same number twice; get() only
// lends it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  // memcpy avoids an unaligned read through a cast pointer. The value is in host byte order,
  // unlike the big-endian length of the wire frames.
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

rdp::RdpShmHeader* header_of(std::uint8_t* base) { return reinterpret_cast<rdp::RdpShmHeader*>(base); }

}  // namespace

// ---- errors ----

RdpShmError RdpShmError::invalid_path(std::string path, std::string_view reason) {
  // The text is built first because path is moved away in the next statement.
  std::string text = "Rejected RDP shared framebuffer path '" + path + "': " + std::string(reason);
  return {Kind::InvalidPath, std::move(path), 0, text};
}
RdpShmError RdpShmError::open_failed(std::string path, int err) {
  std::string text = "Failed to open RDP shared framebuffer at " + path + errno_tail(err);
  // The numeric slot holds the errno; errors that do not come from a failed system call put 0
  // there.
  return {Kind::OpenFailed, std::move(path), err, text};
}
RdpShmError RdpShmError::stat_failed(std::string path, int err) {
  std::string text = "Failed to stat RDP shared framebuffer at " + path + errno_tail(err);
  return {Kind::StatFailed, std::move(path), err, text};
}
RdpShmError RdpShmError::not_regular_file(std::string path) {
  std::string text = "RDP shared framebuffer path is not a regular file: " + path;
  return {Kind::NotRegularFile, std::move(path), 0, text};
}
RdpShmError RdpShmError::invalid_owner(std::string path, std::uint32_t expected, std::uint32_t actual) {
  std::string text = "RDP shared framebuffer owner mismatch at " + path + ": expected uid " + std::to_string(expected) +
                     ", got " + std::to_string(actual);
  return {Kind::InvalidOwner, std::move(path), 0, text};
}
RdpShmError RdpShmError::insecure_permissions(std::string path, std::uint16_t mode) {
  char buf[64];
  // Prints the mode in octal, so 0644 appears as 0644 and not as 420.
  std::snprintf(buf, sizeof buf, "Insecure permissions 0%03o on RDP shared framebuffer path ", mode);
  std::string text = buf + path;
  return {Kind::InsecurePermissions, std::move(path), 0, text};
}
RdpShmError RdpShmError::file_too_small(std::uint64_t size, std::uint64_t minimum) {
  return {Kind::FileTooSmall,
          {},
          0,
          "RDP shared framebuffer file too small: " + std::to_string(size) + " bytes (minimum " +
              std::to_string(minimum) + ")"};
}
RdpShmError RdpShmError::mmap_failed(int err) {
  return {Kind::MmapFailed, {}, err, "Failed to mmap RDP shared framebuffer" + errno_tail(err)};
}
RdpShmError RdpShmError::invalid_magic(std::uint32_t expected, std::uint32_t got) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "Invalid RDP shm header magic: expected 0x%08x, got 0x%08x", expected, got);
  return {Kind::InvalidMagic, {}, 0, buf};
}
RdpShmError RdpShmError::unsupported_version(std::uint32_t expected, std::uint32_t got) {
  return {Kind::UnsupportedVersion,
          {},
          0,
          "Unsupported RDP shm header version: expected " + std::to_string(expected) + ", got " + std::to_string(got)};
}
RdpShmError RdpShmError::invalid_slot_count(std::uint32_t count) {
  return {Kind::InvalidSlotCount,
          {},
          0,
          "Invalid RDP shm slot_count=" + std::to_string(count) + " (supported range 2..." +
              std::to_string(kRdpShmMaxSlotCount) + ")"};
}
RdpShmError RdpShmError::invalid_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  return {Kind::InvalidDimensions,
          {},
          0,
          "Invalid RDP shm dimensions: " + std::to_string(width) + "x" + std::to_string(height) +
              " stride=" + std::to_string(stride)};
}
RdpShmError RdpShmError::invalid_slot_size(std::uint64_t slot_size, std::uint64_t minimum, std::uint64_t file_size) {
  return {Kind::InvalidSlotSize,
          {},
          0,
          "Invalid RDP shm slot_size=" + std::to_string(slot_size) + " (minRequired=" + std::to_string(minimum) +
              ", fileSize=" + std::to_string(file_size) + ")"};
}
RdpShmError RdpShmError::header_mismatch(std::string_view detail) {
  return {Kind::HeaderMismatch, {}, 0, "RDP shared framebuffer header mismatch: " + std::string(detail)};
}

bool is_valid_shm_leaf_name(std::string_view name) noexcept {
  if (name.empty() || name.find('/') != name.npos || name.find('\0') != name.npos || name.find("..") != name.npos)
    return false;
  // The strict comparison demands at least one character between prefix and suffix, and also stops
  // the two from overlapping in a short name.
  return name.size() > kRdpShmFilenamePrefix.size() + kRdpShmFilenameSuffix.size() &&
         name.starts_with(kRdpShmFilenamePrefix) && name.ends_with(kRdpShmFilenameSuffix);
}

// ---- opening ----

RdpSharedFramebuffer::RdpSharedFramebuffer(const std::string& path,
                                           const std::optional<std::filesystem::path>& expected_directory)
    : path_(path) {
  const SplitPath split = validate_and_split(path, expected_directory);
  const uid_t uid = ::getuid();

  // The file is later opened relative to this descriptor, so it comes from the very directory
  // checked here even if the path is renamed or replaced meanwhile. O_NOFOLLOW refuses a symlink
  // as the last component only.
  Fd dir(::open(split.directory.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw RdpShmError::open_failed(split.directory, errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) throw RdpShmError::stat_failed(split.directory, errno);
  if (!S_ISDIR(st.st_mode)) throw RdpShmError::invalid_path(split.directory, "parent path is not a directory");
  if (st.st_uid != uid) throw RdpShmError::invalid_owner(split.directory, uid, st.st_uid);
  // Any group or other permission is removed from the directory: 0755 & 077 is 055, so it is set
  // to 0700. It throws only if that change fails.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
    throw RdpShmError::insecure_permissions(split.directory, static_cast<std::uint16_t>(st.st_mode & 0777));

  bool writable = true;
  // Write access is wanted for announcing the slot in use. Denied permission or a read-only file
  // system falls back to reading; any other error, such as a symlink as the leaf, is final.
  int raw = ::openat(dir.get(), split.leaf.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0 && (errno == EACCES || errno == EROFS)) {
    writable = false;
    raw = ::openat(dir.get(), split.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (raw < 0) throw RdpShmError::open_failed(path, errno);
  Fd file(raw);
  // st is reused and now describes the file. Asking the descriptor instead of the path ties the
  // answer to what was actually opened.
  if (::fstat(file.get(), &st) != 0) throw RdpShmError::stat_failed(path, errno);
  if (!S_ISREG(st.st_mode)) throw RdpShmError::not_regular_file(path);
  if (st.st_uid != uid) throw RdpShmError::invalid_owner(path, uid, st.st_uid);
  // Unlike the directory, the file is not repaired: 0640 & 077 is 040, so it is refused.
  if ((st.st_mode & 077) != 0)
    throw RdpShmError::insecure_permissions(path, static_cast<std::uint16_t>(st.st_mode & 0777));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < rdp::kShmHeaderSize) throw RdpShmError::file_too_small(size, rdp::kShmHeaderSize);

  // The header is checked from a private copy, so each value tested is the value used even if the
  // writer changes the file during the checks.
  std::uint8_t h[rdp::kShmHeaderSize];
  std::size_t got = 0;
  while (got < sizeof h) {
    // pread may deliver less than asked, so buffer and file offset advance together. Zero means
    // that the file ends before the header does, and EINTR simply retries.
    const ssize_t n = ::pread(file.get(), h + got, sizeof h - got, static_cast<off_t>(got));
    if (n == 0) throw RdpShmError::file_too_small(got, rdp::kShmHeaderSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RdpShmError::open_failed(path, errno);
    }
    got += static_cast<std::size_t>(n);
  }
  const std::uint32_t magic = load32(h + 0);
  if (magic != rdp::kShmMagic) throw RdpShmError::invalid_magic(rdp::kShmMagic, magic);
  const std::uint32_t version = load32(h + 4);
  // Two slots is the fixed count for version 1; the field at offset 48 is read only for the
  // current version.
  std::uint32_t slots = 2;
  if (version == rdp::kShmVersion) {
    slots = load32(h + 48);
    if (slots < 2 || slots > kRdpShmMaxSlotCount) throw RdpShmError::invalid_slot_count(slots);
  } else if (version != kRdpShmVersion1) {
    throw RdpShmError::unsupported_version(rdp::kShmVersion, version);
  }
  const std::uint32_t width = load32(h + 12), height = load32(h + 16), stride = load32(h + 20);
  // A row needs at least 4 bytes per pixel, so width 100 requires a stride of 400 or more. The
  // 4ull makes the product 64-bit, so it cannot wrap.
  if (width < 1 || width > kRdpShmMaxDimension || height < 1 || height > kRdpShmMaxDimension ||
      static_cast<std::uint64_t>(stride) < 4ull * width)
    throw RdpShmError::invalid_dimensions(width, height, stride);
  const std::uint64_t slot_size = load64(h + 24);
  const std::uint64_t minimum = static_cast<std::uint64_t>(stride) * height;
  // Dividing first shows whether header plus all slots would exceed 64 bits, and the || order
  // means the sum below is computed only when it fits. With stride 400 and height 50, a slot needs
  // 20000 bytes, so three such slots need 60000 beyond the header. slots is at least 2, so the
  // division is valid.
  const bool overflow = slot_size > (UINT64_MAX - rdp::kShmHeaderSize) / slots;
  if (slot_size < minimum || overflow || size < rdp::kShmHeaderSize + slots * slot_size)
    throw RdpShmError::invalid_slot_size(slot_size, minimum, size);

  // Version 1 files are mapped read-only even when opened for writing, so no slot is announced for
  // them.
  const bool pin = writable && version == rdp::kShmVersion;
  // MAP_SHARED makes the writer's later frames visible here. The mapping outlives the descriptor,
  // which Fd closes when the constructor returns.
  void* map = ::mmap(nullptr, size, pin ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, file.get(), 0);
  if (map == MAP_FAILED) throw RdpShmError::mmap_failed(errno);

  // The members are filled in after the last possible throw. The destructor does not run for a
  // constructor that throws, so a new failing step after mmap would have to unmap by itself.
  mapped_ = static_cast<std::uint8_t*>(map);
  version_ = version;
  slot_count_ = slots;
  width_ = static_cast<int>(width);
  height_ = static_cast<int>(height);
  stride_ = static_cast<int>(stride);
  slot_size_ = slot_size;
  generation_ = load32(h + 8);
  file_size_ = size;
  can_pin_ = pin;
}

RdpSharedFramebuffer::~RdpSharedFramebuffer() { close(); }

// ---- reading ----

bool RdpSharedFramebuffer::with_latest_front_buffer(std::uint32_t fallback_front_index, const Body& body) {
  // The lock is held while body runs, so a close() on another thread waits until the pixels are no
  // longer in use. The body itself must not close this object.
  std::lock_guard lock(mu_);
  if (!mapped_) return false;
  rdp::RdpShmHeader* h = header_of(mapped_);
  std::uint32_t slot = 0;
  if (can_pin_) {
    bool pinned = false;
    std::uint32_t candidate = rdp::rdp_shm_load_front_index(h);
    for (int attempt = 0; attempt < kPinAttempts && candidate < slot_count_; ++attempt) {
      // Store first, then load again: the slot counts as pinned only if it is still the front one
      // after the announcement. If front is 0, 0 is announced and the reload says 1, then 1 is
      // announced and checked in the next round.
      rdp::rdp_shm_store_reader_slot(h, candidate);
      const std::uint32_t again = rdp::rdp_shm_load_front_index(h);
      if (again == candidate) {
        pinned = true;
        break;
      }
      candidate = again;
    }
    if (!pinned) {
      // A failed attempt may have left its last candidate in the header, so it is cleared before
      // giving up.
      rdp::rdp_shm_store_reader_slot(h, rdp::kShmNoReader);
      return false;
    }
    slot = candidate;
  } else {
    // Without pinning, the caller's index decides which slot is read, and the header's front index
    // is not consulted.
    if (fallback_front_index >= slot_count_) return false;
    slot = fallback_front_index;
  }
  auto unpin = [&] {
    if (can_pin_) rdp::rdp_shm_store_reader_slot(h, rdp::kShmNoReader);
  };
  const std::uint64_t seq = rdp::rdp_shm_load_frame_seq(h);
  const std::uint64_t offset = static_cast<std::uint64_t>(slot) * slot_size_;
  const std::uint64_t needed = static_cast<std::uint64_t>(stride_) * static_cast<std::uint64_t>(height_);
  // Rechecks the slot's bounds before the pointer is formed, with each test guarding the next
  // against wraparound. Slot 2 of size 20000 starts 40000 bytes after the header, and stride times
  // height more must still lie within the file.
  if ((slot != 0 && offset / slot != slot_size_) || offset > UINT64_MAX - rdp::kShmHeaderSize - needed ||
      rdp::kShmHeaderSize + offset + needed > file_size_) {
    unpin();
    return false;
  }
  try {
    // The pointer is meant for the duration of the call only; afterwards the slot is released and
    // may be drawn over. The slot passed in is the one really used.
    body(mapped_ + rdp::kShmHeaderSize + offset, width_, height_, stride_, slot, seq);
  } catch (...) {
    // An exception from the body must still release the slot, which would otherwise stay announced
    // as in use.
    unpin();
    throw;
  }
  unpin();
  return true;
}

bool RdpSharedFramebuffer::with_front_buffer(std::uint32_t front_index, const Body& body) {
  // The index is only a fallback: on a pinnable mapping the body receives whatever slot is in
  // front now, which may differ. An index out of range returns false in either case.
  if (front_index >= slot_count_) return false;
  return with_latest_front_buffer(front_index, body);
}

std::optional<RdpShmHeaderSnapshot> RdpSharedFramebuffer::read_header() {
  std::lock_guard lock(mu_);
  if (!mapped_) return std::nullopt;
  rdp::RdpShmHeader* h = header_of(mapped_);
  RdpShmHeaderSnapshot s;
  // Geometry comes from the values accepted at opening. The last three fields are loaded live and
  // one at a time, so they may belong to different moments if the writer is active.
  s.version = version_;
  s.generation = generation_;
  s.width = static_cast<std::uint32_t>(width_);
  s.height = static_cast<std::uint32_t>(height_);
  s.stride = static_cast<std::uint32_t>(stride_);
  s.slot_size = slot_size_;
  s.slot_count = slot_count_;
  s.front_index = rdp::rdp_shm_load_front_index(h);
  s.reader_slot = rdp::rdp_shm_load_reader_slot(h);
  s.frame_seq = rdp::rdp_shm_load_frame_seq(h);
  return s;
}

void RdpSharedFramebuffer::close() {
  std::lock_guard lock(mu_);
  if (!mapped_) return;
  // The announcement is withdrawn while the header is still mapped; after munmap this store would
  // hit unmapped memory.
  if (can_pin_) rdp::rdp_shm_store_reader_slot(header_of(mapped_), rdp::kShmNoReader);
  ::munmap(mapped_, file_size_);
  // The null pointer marks the closed state that the other methods test, and it makes a second
  // close(), or the destructor after it, do nothing.
  mapped_ = nullptr;
}

bool RdpSharedFramebuffer::is_closed() {
  std::lock_guard lock(mu_);
  return mapped_ == nullptr;
}

}  // namespace quarrin::app
