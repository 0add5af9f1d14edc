#pragma once
// The shared-memory frame buffer: a file in a private directory holding a 64-byte header and
// three whole frame slots (layout in wire.hpp). The helper writes a frame into a slot the reader
// is not using and publishes it by switching the front index and bumping the sequence. Only dirty
// rectangles are copied: each slot remembers, in at most 8 rectangles, what it missed.
//
//   SharedFrameBuffer s;
//   std::error_code e = s.create(dir, generation, width, height);
//   rdp_frame_ready ready;
//   s.publish(pixels, stride, {x, y, w, h}, &ready);   // then send frameReady
//   // the file is unmapped and unlinked by close() or when s goes
//
// One writer thread per surface; the reader is another process.
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "quarrin/rdp/wire.hpp"

namespace quarrin::rdp {

struct Rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline bool rect_empty(const Rect& r) { return r.width == 0 || r.height == 0; }
Rect rect_union(Rect a, Rect b);
// The part of a rectangle in signed coordinates that lies on a surface of the given size.
Rect rect_clamp(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, std::uint32_t surface_width,
                std::uint32_t surface_height);

inline constexpr std::size_t kMaxSlotRects = 8;
inline constexpr std::size_t kShmPathCapacity = kShmMaxPathLength + 1;
inline constexpr std::size_t kShmTrackedPaths = 4;

// Adds a rectangle to a list of at most kMaxSlotRects, merging neighbours.
void rect_list_add(Rect* list, std::uint32_t& count, Rect rect);

class SharedFrameBuffer {
 public:
  SharedFrameBuffer() noexcept = default;
  ~SharedFrameBuffer() { close(); }
  SharedFrameBuffer(const SharedFrameBuffer&) = delete;
  SharedFrameBuffer& operator=(const SharedFrameBuffer&) = delete;

  // A new frame file in `directory` (created 0700 when missing; it must be a directory of ours,
  // never a link), the one held before closed first. EPERM for a directory of someone else,
  // ENAMETOOLONG for a path beyond the limit, EINVAL for an impossible size, or the system's error.
  std::error_code create(const char* directory, std::uint32_t generation, std::uint32_t width, std::uint32_t height);
  // Copies what changed into a slot the reader does not hold and publishes it; `rect` is clipped to
  // the surface (the first publish copies everything). False for a rectangle off the surface, a
  // source stride below the surface's, or no file.
  bool publish(const std::uint8_t* pixels, std::size_t source_stride, Rect rect, rdp_frame_ready* ready);
  // Unmaps and unlinks the file.
  void close() noexcept;

  bool is_open() const noexcept { return mapping_ != nullptr; }
  RdpShmHeader* header() const noexcept { return header_; }
  std::uint8_t* slot(std::uint32_t i) const noexcept { return slots_[i]; }
  const char* path() const noexcept { return path_; }
  std::uint32_t generation() const noexcept { return generation_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t stride() const noexcept { return stride_; }
  std::uint64_t slot_size() const noexcept { return slot_size_; }
  bool published() const noexcept { return published_; }
  std::uint32_t front_index() const noexcept { return front_index_; }
  std::uint64_t frame_seq() const noexcept { return frame_seq_; }
  // How many rectangles a slot still has to catch up on.
  std::uint32_t dirty_count(std::uint32_t slot) const noexcept { return dirty_count_[slot]; }

 private:
  std::uint8_t* mapping_ = nullptr;
  std::size_t mapping_length_ = 0;
  RdpShmHeader* header_ = nullptr;
  std::uint8_t* slots_[kShmSlotCount] = {};
  std::uint32_t generation_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t stride_ = 0;
  std::uint64_t slot_size_ = 0;
  std::uint32_t front_index_ = 0;
  std::uint64_t frame_seq_ = 0;
  bool published_ = false;
  bool needs_full_copy_[kShmSlotCount] = {};
  Rect dirty_[kShmSlotCount][kMaxSlotRects] = {};
  std::uint32_t dirty_count_[kShmSlotCount] = {};
  char path_[kShmPathCapacity] = {};
};

// Unlinks every frame file still registered; safe at exit from any thread.
void remove_tracked_frame_files() noexcept;
// Registers a frame file for that (every file a SharedFrameBuffer creates is).
void track_frame_file(const char* path);

}  // namespace quarrin::rdp
