/*
 * Replaces the global operators new and delete so that each block passed to operator delete goes
 * through release(), which searches it for the armed bytes before std::free. Armed publishes the
 * needle, search() counts and records hits, and report() turns the records into text. The needle,
 * counts and excerpt are globals, so a second Armed would overwrite the first one's needle and
 * counts; only the pause counter belongs to a thread.
 */
#include "canary_allocator.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace quarrin::daemon::test::canary {
namespace {

// Nothing here may allocate: it runs inside operator delete.
constexpr std::size_t kMaxNeedle = 128;
constexpr std::size_t kMaxReported = 16;

char g_needle[kMaxNeedle];
// Stored last when arming and loaded first by search(): the release/acquire pair makes the
// needle's bytes visible to a thread that sees a nonzero length.
std::atomic<std::size_t> g_needle_len{0};  // 0: disarmed
std::atomic<std::size_t> g_found{0};
std::atomic<std::size_t> g_sizes[kMaxReported];
// The first buffer found, around the canary, for the failure message.
constexpr std::size_t kExcerpt = 192;
char g_excerpt[kExcerpt];
std::atomic<std::size_t> g_excerpt_len{0};
// A counter, not a flag, so that nested Paused objects on one thread work.
thread_local int t_paused = 0;

void search(void* p) noexcept {
  const std::size_t n = g_needle_len.load(std::memory_order_acquire);
  if (n == 0 || p == nullptr) return;
  // The usable size may exceed what was requested, so the block's slack is searched and cleared
  // too.
  const std::size_t size = ::malloc_usable_size(p);
  const void* at = size < n ? nullptr : ::memmem(p, size, g_needle, n);
  if (at == nullptr) return;
  // Either way the buffer is cleared before malloc hands it out again: a stale copy must not be
  // found a second time in whatever reuses it.
  struct Clear {
    void* p;
    std::size_t size;
    ~Clear() { ::explicit_bzero(p, size); }
  } clear{p, size};
  if (t_paused > 0) return;  // the test's own copy
  // Each hit gets its own index, so concurrent frees write different slots and just one thread,
  // the one with index 0, writes the excerpt.
  const std::size_t index = g_found.fetch_add(1, std::memory_order_relaxed);
  if (index < kMaxReported) g_sizes[index].store(size, std::memory_order_relaxed);
  if (index == 0) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    const std::size_t offset = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - bytes);
    // Up to 96 bytes before the canary are kept: a hit at offset 300 in a 312-byte block gives
    // from 204 and len 108; a hit at offset 50 starts at 0.
    const std::size_t from = offset > kExcerpt / 2 ? offset - kExcerpt / 2 : 0;
    const std::size_t len = size - from < kExcerpt ? size - from : kExcerpt;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned char c = bytes[from + i];
      g_excerpt[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    }
    g_excerpt_len.store(len, std::memory_order_release);
  }
}

void* allocate(std::size_t n) {
  // malloc(0) may return null, which would look like exhaustion here, so one byte is requested
  // instead.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  const auto a = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment: n = 100 with a = 64 gives 163 / 64 * 64 = 128; n = 0
  // gives 0, and then one full alignment unit is requested.
  const std::size_t rounded = (n + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded ? rounded : a);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  search(p);
  std::free(p);
}

}  // namespace

Armed::Armed(std::string_view needle) {
  const std::size_t n = needle.size() < kMaxNeedle ? needle.size() : kMaxNeedle;
  ::memcpy(g_needle, needle.data(), n);
  g_found.store(0);
  g_excerpt_len.store(0);
  g_needle_len.store(n, std::memory_order_release);
}

Armed::~Armed() {
  // Disarms before wiping, so a search that begins afterwards returns without reading the needle.
  g_needle_len.store(0, std::memory_order_release);
  ::explicit_bzero(g_needle, sizeof g_needle);
}

std::size_t Armed::found() const { return g_found.load(); }

std::string Armed::report() const {
  std::string text = "freed buffers still holding the canary, by size:";
  // With 20 hits, 16 sizes are listed. Slots past the count may hold values from an earlier Armed
  // and are not read.
  const std::size_t n = found() < kMaxReported ? found() : kMaxReported;
  for (std::size_t i = 0; i < n; ++i) text += " " + std::to_string(g_sizes[i].load());
  if (const std::size_t len = g_excerpt_len.load(std::memory_order_acquire)) {
    text += "; the first one around it: ";
    text.append(g_excerpt, len);
  }
  return text;
}

Paused::Paused() { ++t_paused; }
Paused::~Paused() { --t_paused; }

}  // namespace quarrin::daemon::test::canary

using quarrin::daemon::test::canary::allocate;
using quarrin::daemon::test::canary::allocate_aligned;
using quarrin::daemon::test::canary::release;

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }

// The size and alignment passed to the other forms are not needed: malloc_usable_size finds the
// size, and free also takes blocks from aligned_alloc.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
