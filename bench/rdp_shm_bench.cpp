// Publishing into the RDP helper's shared-memory frame buffer on a 3840 x 2160 surface, against
// memcpy of the same bytes in the same run: a whole frame, and 64 scattered 16 x 16 rectangles.
// The scattered publish must cost in proportion to its area, not the frame's: each publish copies
// its own rectangle and the ones its slot missed, never a bounding box.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quarrin/rdp/shm.hpp"
#include "ratio_main.hpp"

using namespace quarrin::rdp;

namespace {

constexpr std::uint32_t kWidth = 3840, kHeight = 2160, kStride = kWidth * 4;
constexpr std::size_t kFrameBytes = static_cast<std::size_t>(kStride) * kHeight;
constexpr int kRects = 64;
constexpr std::uint32_t kSide = 16;

struct Fixture {
  Fixture() : source(kFrameBytes, 0x5A), target(kFrameBytes, 0) {
    char tmpl[] = "/tmp/quarrin-bench-rdp-XXXXXX";
    dir = mkdtemp(tmpl);
    if (shm.create(dir.c_str(), 1, kWidth, kHeight)) std::abort();
    // Every slot written once, so later publishes copy only what they must.
    for (int i = 0; i < 3; ++i) shm.publish(source.data(), kStride, {0, 0, 1, 1}, nullptr);
    std::mt19937 rng(42);
    for (int i = 0; i < kRects; ++i) {
      rects.push_back({static_cast<std::uint32_t>(rng() % (kWidth - kSide)),
                       static_cast<std::uint32_t>(rng() % (kHeight - kSide)), kSide, kSide});
    }
  }
  ~Fixture() {
    shm.close();
    rmdir(dir.c_str());
  }
  std::string dir;
  SharedFrameBuffer shm;
  std::vector<std::uint8_t> source, target;
  std::vector<Rect> rects;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_rdp_shm_publish_frame(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.shm.publish(f.source.data(), kStride, {0, 0, kWidth, kHeight}, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_memcpy_frame(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::memcpy(f.target.data(), f.source.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBytes));
}

void BM_rdp_shm_publish_64_rects(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const Rect& r : f.rects) f.shm.publish(f.source.data(), kStride, r, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRects * kSide * kSide * 4));
}

void BM_memcpy_64_rects(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    for (const Rect& r : f.rects) {
      for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
        const std::size_t offset = static_cast<std::size_t>(y) * kStride + r.x * 4;
        std::memcpy(f.target.data() + offset, f.source.data() + offset, r.width * 4);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRects * kSide * kSide * 4));
}

BENCHMARK(BM_rdp_shm_publish_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_memcpy_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rdp_shm_publish_64_rects)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_64_rects)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return quarrin::bench::run(
      argc, argv,
      {{"BM_rdp_shm_publish_frame", "BM_memcpy_frame"}, {"BM_rdp_shm_publish_64_rects", "BM_memcpy_64_rects"}});
}
