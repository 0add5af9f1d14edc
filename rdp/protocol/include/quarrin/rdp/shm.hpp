#pragma once
// The shared-memory frame buffer: a file in a private directory holding a 64-byte header and
// three whole frame slots (layout in wire.hpp). The helper writes a frame into a slot the reader
// is not using and publishes it by switching the front index and bumping the sequence. Only dirty
// rectangles are copied: each slot remembers, in at most 8 rectangles, what it missed.
//
//   rdp_shm s;
//   rdp_shm_create(&s, dir, generation, width, height);
//   rdp_frame_ready ready;
//   rdp_shm_publish(&s, pixels, stride, {x, y, w, h}, &ready);   // then send frameReady
//   rdp_shm_destroy(&s);                                          // unlinks the file
//
// One writer thread per surface; the reader is another process.
#include <cstddef>
#include <cstdint>

#include "quarrin/rdp/wire.hpp"

namespace quarrin::rdp {

struct rdp_rect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline constexpr std::size_t kMaxSlotRects = 8;
inline constexpr std::size_t kShmPathCapacity = kShmMaxPathLength + 1;
inline constexpr std::size_t kShmTrackedPaths = 4;

struct rdp_shm {
  std::uint8_t* mapping = nullptr;
  std::size_t mapping_length = 0;
  RdpShmHeader* header = nullptr;
  std::uint8_t* slots[kShmSlotCount] = {};
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::uint64_t slot_size = 0;
  std::uint32_t front_index = 0;
  std::uint64_t frame_seq = 0;
  bool published = false;
  bool needs_full_copy[kShmSlotCount] = {};
  rdp_rect dirty[kShmSlotCount][kMaxSlotRects] = {};
  std::uint32_t dirty_count[kShmSlotCount] = {};
  char path[kShmPathCapacity] = {};
};

bool rdp_shm_create(rdp_shm* s, const char* directory, std::uint32_t generation, std::uint32_t width,
                    std::uint32_t height);
bool rdp_shm_publish(rdp_shm* s, const std::uint8_t* pixels, std::size_t source_stride, rdp_rect rect,
                     rdp_frame_ready* ready);
void rdp_shm_destroy(rdp_shm* s);
// Unlinks every frame file still registered; safe at exit from any thread.
void rdp_shm_emergency_cleanup();
void track_shm_path(const char* path);

// Adds a rectangle to a slot's list of at most kMaxSlotRects, merging neighbours.
void rect_list_add(rdp_rect* list, std::uint32_t* count, rdp_rect rect);
rdp_rect rdp_rect_union(rdp_rect a, rdp_rect b);
rdp_rect rdp_rect_clamp(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height,
                        std::uint32_t surface_width, std::uint32_t surface_height);
inline bool rdp_rect_empty(const rdp_rect& r) { return r.width == 0 || r.height == 0; }

}  // namespace quarrin::rdp
