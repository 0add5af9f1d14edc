#pragma once
// The application's reader of one shared frame file of an RDP helper: the path confined to the
// private shared-memory directory, the directory and file checked (owner, permissions, no
// symbolic links), the 64-byte header validated, then the whole file mapped. Reading pins the
// newest slot so that the helper does not write it meanwhile; pixels are read in place.
//
//   RdpSharedFramebuffer fb(path, shm_dir);        // throws RdpShmError
//   fb.with_latest_front_buffer(fallback, [&](const std::uint8_t* px, int w, int h, int stride,
//                                             std::uint32_t slot, std::uint64_t seq) { ... });
//
// The framebuffer's lock serialises reads, header reads and close; a body runs under it and must
// not call back into the same framebuffer. Callers come from the reader thread and the main
// thread. The file belongs to the helper, which unlinks it; a mapping stays readable until it is
// closed. Asio- and Qt-free.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarrin/rdp/wire.hpp"

namespace quarrin::app {

inline constexpr std::uint32_t kRdpShmVersion1 = 1;
inline constexpr std::uint32_t kRdpShmMaxDimension = 16384;
inline constexpr std::uint32_t kRdpShmMaxSlotCount = 4;
inline constexpr std::string_view kRdpShmFilenamePrefix = "quarrin-rdp-";
inline constexpr std::string_view kRdpShmFilenameSuffix = ".shm";

class RdpShmError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    InvalidPath,
    OpenFailed,
    StatFailed,
    NotRegularFile,
    InvalidOwner,
    InsecurePermissions,
    FileTooSmall,
    MmapFailed,
    InvalidMagic,
    UnsupportedVersion,
    InvalidSlotCount,
    InvalidDimensions,
    InvalidSlotSize,
    HeaderMismatch,
  };

  static RdpShmError invalid_path(std::string path, std::string_view reason);
  static RdpShmError open_failed(std::string path, int err);
  static RdpShmError stat_failed(std::string path, int err);
  static RdpShmError not_regular_file(std::string path);
  static RdpShmError invalid_owner(std::string path, std::uint32_t expected, std::uint32_t actual);
  static RdpShmError insecure_permissions(std::string path, std::uint16_t mode);
  static RdpShmError file_too_small(std::uint64_t size, std::uint64_t minimum);
  static RdpShmError mmap_failed(int err);
  static RdpShmError invalid_magic(std::uint32_t expected, std::uint32_t got);
  static RdpShmError unsupported_version(std::uint32_t expected, std::uint32_t got);
  static RdpShmError invalid_slot_count(std::uint32_t count);
  static RdpShmError invalid_dimensions(std::uint32_t width, std::uint32_t height, std::uint32_t stride);
  static RdpShmError invalid_slot_size(std::uint64_t slot_size, std::uint64_t minimum, std::uint64_t file_size);
  static RdpShmError header_mismatch(std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  // The path named (the directory for directory failures), when the error names one.
  const std::string& path() const noexcept { return path_; }
  int error_number() const noexcept { return errno_; }

 private:
  RdpShmError(Kind kind, std::string path, int err, const std::string& text)
      : std::runtime_error(text), kind_(kind), path_(std::move(path)), errno_(err) {}
  Kind kind_;
  std::string path_;
  int errno_ = 0;
};

// Non-empty; no '/', NUL or ".."; "quarrin-rdp-" + at least one character + ".shm".
bool is_valid_shm_leaf_name(std::string_view name) noexcept;

// The header as validated at open, with the live words loaded now.
struct RdpShmHeaderSnapshot {
  std::uint32_t magic = rdp::kShmMagic;
  std::uint32_t version = 0;
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint64_t slot_size = 0;
  std::uint32_t front_index = 0;
  std::uint32_t reader_slot = rdp::kShmNoReader;
  std::uint64_t frame_seq = 0;
  std::uint32_t slot_count = 0;
  friend bool operator==(const RdpShmHeaderSnapshot&, const RdpShmHeaderSnapshot&) = default;
};

class RdpSharedFramebuffer {
 public:
  // (first pixel of the slot, width, height, stride, slot index, frame sequence)
  using Body = std::function<void(const std::uint8_t* pixels, int width, int height, int stride, std::uint32_t slot,
                                  std::uint64_t frame_seq)>;

  // Validates and maps the file; throws RdpShmError. With an expected directory the path must
  // name a file directly inside it (written with that directory's path, or its resolved one).
  explicit RdpSharedFramebuffer(const std::string& path,
                                const std::optional<std::filesystem::path>& expected_directory = std::nullopt);
  ~RdpSharedFramebuffer();
  RdpSharedFramebuffer(const RdpSharedFramebuffer&) = delete;
  RdpSharedFramebuffer& operator=(const RdpSharedFramebuffer&) = delete;

  // Runs `body` once with the newest complete slot and returns true; false (body not run) when
  // closed or no slot can be used. A read-write version-2 file pins the slot it reads (and
  // ignores the fallback); otherwise the fallback index (the last frame notice's) is read.
  bool with_latest_front_buffer(std::uint32_t fallback_front_index, const Body& body);
  // False at once for an index of slot_count() or more; otherwise the same as above.
  bool with_front_buffer(std::uint32_t front_index, const Body& body);
  std::optional<RdpShmHeaderSnapshot> read_header();
  // Releases a pin, unmaps; idempotent. Destruction does the same.
  void close();
  bool is_closed();

  const std::string& path() const noexcept { return path_; }
  std::uint32_t version() const noexcept { return version_; }
  std::uint32_t slot_count() const noexcept { return slot_count_; }
  int width() const noexcept { return width_; }
  int height() const noexcept { return height_; }
  int stride() const noexcept { return stride_; }
  std::uint64_t slot_size() const noexcept { return slot_size_; }
  std::uint32_t generation() const noexcept { return generation_; }
  std::uint64_t file_size() const noexcept { return file_size_; }
  bool can_pin_reader_slot() const noexcept { return can_pin_; }

  // How many times the pin was re-tried before giving up (for the race's test).
  static constexpr int kPinAttempts = 8;

 private:
  std::string path_;
  std::uint32_t version_ = 0;
  std::uint32_t slot_count_ = 0;
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::uint64_t slot_size_ = 0;
  std::uint32_t generation_ = 0;
  std::uint64_t file_size_ = 0;
  bool can_pin_ = false;
  std::mutex mu_;
  std::uint8_t* mapped_ = nullptr;
};

}  // namespace quarrin::app
