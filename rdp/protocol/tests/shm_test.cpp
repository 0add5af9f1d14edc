// The shared-memory frame buffer in a private directory: the file and its checks, which slot a
// publish writes while a reader holds another, and that each slot catches up on exactly the
// rectangles it missed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "quarrin/rdp/shm.hpp"
#include "quarrin/testing/files.hpp"

using namespace quarrin::rdp;
namespace fs = std::filesystem;

namespace {

struct Surface {
  Surface() : s(std::make_unique<SharedFrameBuffer>()) {}
  std::unique_ptr<SharedFrameBuffer> s;
};

// The create's outcome as the tests say it: true when the file was made.
bool made(SharedFrameBuffer& s, const char* dir, std::uint32_t generation, std::uint32_t w, std::uint32_t h) {
  return !s.create(dir, generation, w, h);
}

// A source frame with every pixel distinct from its neighbours, changed in place between publishes.
struct Source {
  Source(std::uint32_t w, std::uint32_t h) : width(w), height(h), stride(w * 4), pixels(stride * h) {
    fill({0, 0, w, h}, 1);
  }
  void fill(Rect r, std::uint8_t seed) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
        for (int c = 0; c < 4; ++c)
          pixels[y * stride + x * 4 + c] = static_cast<std::uint8_t>(seed + x * 3 + y * 7 + c);
      }
    }
  }
  std::uint32_t width, height, stride;
  std::vector<std::uint8_t> pixels;
};

bool slot_equals(const SharedFrameBuffer& s, std::uint32_t slot, const Source& src) {
  return std::memcmp(s.slot(slot), src.pixels.data(), src.pixels.size()) == 0;
}

TEST(RdpShm, CreatesAPrivateFileWithItsHeader) {
  quarrin::testing::TempDir dir;
  Surface a;
  ASSERT_TRUE(made(*a.s, (dir.path() / "frames").c_str(), 1, 640, 480));
  struct stat st {};
  ASSERT_EQ(stat(a.s->path(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 64 + 3 * a.s->slot_size());
  ASSERT_EQ(stat((dir.path() / "frames").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  long pid = 0;
  std::uint32_t gen = 0;
  ASSERT_TRUE(rdp_shm_parse_file_name(fs::path(a.s->path()).filename().string(), &pid, &gen));
  EXPECT_EQ(pid, getpid());
  EXPECT_EQ(gen, 1u);

  const RdpShmHeader* h = a.s->header();
  EXPECT_EQ(h->magic, kShmMagic);
  EXPECT_EQ(h->version, 2u);
  EXPECT_EQ(h->generation, 1u);
  EXPECT_EQ(h->width, 640u);
  EXPECT_EQ(h->height, 480u);
  EXPECT_EQ(h->stride, 2560u);
  EXPECT_EQ(h->slotSize, 1228800u);
  EXPECT_EQ(h->frontIndex, 0u);
  EXPECT_EQ(h->readerSlot, kShmNoReader);
  EXPECT_EQ(h->frameSeq, 0u);
  EXPECT_EQ(h->slotCount, 3u);

  const std::string path = a.s->path();
  a.s->close();
  EXPECT_FALSE(fs::exists(path));
}

TEST(RdpShm, RefusesDirectoriesItCannotTrustAndSizesOutOfRange) {
  quarrin::testing::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  Surface s;
  EXPECT_FALSE(made(*s.s, (dir / "link").c_str(), 1, 640, 480));
  EXPECT_TRUE(fs::is_empty(dir / "real"));
  EXPECT_FALSE(made(*s.s, "", 1, 640, 480));
  // A directory so deep that a file's full path would pass 1,279 characters.
  const fs::path deep = dir / std::string(250, 'd') / std::string(250, 'd') / std::string(250, 'd') /
                        std::string(250, 'd') / std::string(250, 'd');
  fs::create_directories(deep);
  chmod(deep.c_str(), 0700);
  EXPECT_FALSE(made(*s.s, deep.c_str(), 1, 640, 480));
  EXPECT_TRUE(fs::is_empty(deep));
  // A directory others can read is made private.
  fs::create_directory(dir / "open");
  chmod((dir / "open").c_str(), 0755);
  ASSERT_TRUE(made(*s.s, (dir / "open").c_str(), 1, 320, 240));
  s.s->close();
  struct stat st {};
  ASSERT_EQ(stat((dir / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Someone else's directory is refused.
  if (geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    ASSERT_EQ(chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(made(*s.s, (dir / "theirs").c_str(), 1, 320, 240));
  }
  struct Size {
    std::uint32_t w, h;
    bool ok;
  } sizes[] = {{319, 240, false}, {7681, 240, false}, {320, 239, false}, {320, 4321, false}, {7680, 4320, true}};
  for (const auto& z : sizes) {
    Surface t;
    EXPECT_EQ(made(*t.s, (dir / "real").c_str(), 1, z.w, z.h), z.ok) << z.w << "x" << z.h;
  }
}

TEST(RdpShm, PublishesAroundThePinnedSlotAndCatchesEachSlotUp) {
  quarrin::testing::TempDir dir;
  Surface surface;
  SharedFrameBuffer& s = *surface.s;
  ASSERT_TRUE(made(s, dir.path().c_str(), 1, 640, 480));
  Source src(640, 480);
  rdp_frame_ready ready;

  // The first publish is the whole frame, whatever rectangle is given.
  ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, {5, 5, 1, 1}, &ready));
  EXPECT_EQ(ready.slot, 1u);
  EXPECT_EQ(ready.sequence, 1u);
  EXPECT_EQ(ready.width, 640u);
  EXPECT_EQ(rdp_shm_load_front_index(s.header()), 1u);
  EXPECT_EQ(rdp_shm_load_frame_seq(s.header()), 1u);
  const std::vector<std::uint8_t> first = src.pixels;

  // Refused: nothing changes.
  for (Rect bad : {Rect{0xFFFFFFFF, 0, 10, 10}, Rect{0, 0xFFFFFFFF, 10, 10}, Rect{0, 0, 0, 10}, Rect{640, 0, 10, 10}}) {
    EXPECT_FALSE(s.publish(src.pixels.data(), src.stride, bad, &ready));
  }
  EXPECT_FALSE(s.publish(src.pixels.data(), src.stride - 4, {0, 0, 1, 1}, &ready));
  EXPECT_EQ(rdp_shm_load_frame_seq(s.header()), 1u);

  // The reader pins slot 1: two publishes go elsewhere and slot 1 keeps the first frame.
  rdp_shm_store_reader_slot(s.header(), 1);
  src.fill({10, 10, 20, 20}, 50);
  ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, {10, 10, 20, 20}, &ready));
  EXPECT_EQ(ready.slot, 2u);
  EXPECT_EQ(ready.sequence, 2u);
  src.fill({200, 200, 30, 30}, 90);
  ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, {200, 200, 30, 30}, &ready));
  EXPECT_EQ(ready.slot, 0u);
  EXPECT_EQ(ready.sequence, 3u);
  EXPECT_EQ(ready.x, 200u);
  EXPECT_EQ(ready.y, 200u);
  EXPECT_EQ(ready.width, 30u);
  EXPECT_EQ(ready.height, 30u);
  EXPECT_EQ(std::memcmp(s.slot(1), first.data(), first.size()), 0);

  // Unpinned, slot 1 is next and catches up on both rectangles it missed.
  rdp_shm_store_reader_slot(s.header(), kShmNoReader);
  src.fill({50, 50, 16, 16}, 130);
  ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, {50, 50, 16, 16}, &ready));
  EXPECT_EQ(ready.slot, 1u);
  EXPECT_EQ(ready.sequence, 4u);
  EXPECT_TRUE(slot_equals(s, 1, src));
  // A rectangle reaching past the edge is cut to the surface.
  ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, {630, 470, 100, 100}, &ready));
  EXPECT_EQ(ready.width, 10u);
  EXPECT_EQ(ready.height, 10u);
}

TEST(RdpShm, OnlyTheMissedRectanglesAreCopied) {
  quarrin::testing::TempDir dir;
  Surface surface;
  SharedFrameBuffer& s = *surface.s;
  ASSERT_TRUE(made(s, dir.path().c_str(), 1, 320, 240));
  Source src(320, 240);
  // Every slot written once: the first publish whole, the next two a pixel each.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, {0, 0, 1, 1}, nullptr));
  // A sentinel in the middle of every slot, which the source does not have: only a copy of a
  // rectangle covering it (a bounding box of the corners) would overwrite it.
  const std::size_t middle = 120 * src.stride + 160 * 4;
  for (std::uint32_t i = 0; i < 3; ++i) s.slot(i)[middle] = static_cast<std::uint8_t>(src.pixels[middle] ^ 0xFF);
  rdp_frame_ready ready;
  for (int iter = 0; iter < 10; ++iter) {
    const Rect r = iter % 2 == 0 ? Rect{0, 0, 16, 16} : Rect{304, 224, 16, 16};
    src.fill(r, static_cast<std::uint8_t>(iter * 11));
    ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, r, &ready)) << iter;
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_NE(s.slot(i)[middle], src.pixels[middle]) << iter << " slot " << i;
    std::vector<std::uint8_t> expected = src.pixels;
    expected[middle] = s.slot(ready.slot)[middle];
    EXPECT_EQ(std::memcmp(s.slot(ready.slot), expected.data(), expected.size()), 0) << iter;
  }
}

TEST(RdpShm, APinnedSlotsListCollapsesAndItCatchesUpAfterwards) {
  quarrin::testing::TempDir dir;
  Surface surface;
  SharedFrameBuffer& s = *surface.s;
  ASSERT_TRUE(made(s, dir.path().c_str(), 1, 320, 240));
  Source src(320, 240);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, {0, 0, 320, 240}, nullptr));
  const std::uint32_t pinned = rdp_shm_load_front_index(s.header());
  rdp_shm_store_reader_slot(s.header(), pinned);
  std::mt19937 rng(7);
  rdp_frame_ready ready;
  for (int i = 0; i < 10; ++i) {
    const Rect r{static_cast<std::uint32_t>(rng() % 300), static_cast<std::uint32_t>(rng() % 220), 8, 8};
    src.fill(r, static_cast<std::uint8_t>(i * 13 + 1));
    ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, r, &ready));
    EXPECT_NE(ready.slot, pinned);
  }
  EXPECT_GE(s.dirty_count(pinned), 1u);
  EXPECT_LE(s.dirty_count(pinned), kMaxSlotRects);
  rdp_shm_store_reader_slot(s.header(), kShmNoReader);
  bool refreshed = false;
  for (int i = 0; i < 3 && !refreshed; ++i) {
    const Rect r{1, 1, 2, 2};
    src.fill(r, static_cast<std::uint8_t>(200 + i));
    ASSERT_TRUE(s.publish(src.pixels.data(), src.stride, r, &ready));
    refreshed = ready.slot == pinned;
  }
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(slot_equals(s, pinned, src));
}

TEST(RdpShm, DirtyListsMergeNeighboursAndKeepDistantRectanglesApart) {
  struct Case {
    const char* what;
    std::vector<Rect> added;
    std::vector<Rect> expected;
  } cases[] = {
      {"an empty rectangle changes nothing", {{0, 0, 0, 5}}, {}},
      {"overlapping ones merge", {{0, 0, 10, 10}, {5, 5, 10, 10}}, {{0, 0, 15, 15}}},
      {"adjacent ones merge: the union wastes nothing", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}},
      {"opposite corners stay apart", {{0, 0, 16, 16}, {300, 220, 16, 16}}, {{0, 0, 16, 16}, {300, 220, 16, 16}}},
      {"a merge that reaches a third merges again",
       {{0, 0, 10, 10}, {40, 0, 10, 10}, {10, 0, 30, 10}},
       {{0, 0, 50, 10}}},
  };
  for (const auto& c : cases) {
    Rect list[kMaxSlotRects];
    std::uint32_t count = 0;
    for (const auto& r : c.added) rect_list_add(list, count, r);
    ASSERT_EQ(count, c.expected.size()) << c.what;
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::memcmp(&list[i], &c.expected[i], sizeof(Rect)), 0) << c.what << " #" << i;
    }
  }
  // A ninth distant rectangle collapses the list into their bounding box.
  Rect list[kMaxSlotRects];
  std::uint32_t count = 0;
  for (std::uint32_t i = 0; i < 9; ++i) rect_list_add(list, count, {i * 100, i * 100, 2, 2});
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0].width, 802u);
  EXPECT_EQ(list[0].height, 802u);
}

TEST(RdpShm, ClampAndUnion) {
  struct Case {
    std::int64_t x, y, w, h;
    Rect expected;
  } cases[] = {
      {10, 20, 30, 40, {10, 20, 30, 40}},
      {-5, -5, 10, 10, {0, 0, 5, 5}},
      {630, 470, 50, 50, {630, 470, 10, 10}},
      {0, 0, 0, 10, {}},
      {700, 0, 10, 10, {}},
      {-20, 0, 10, 10, {}},
  };
  for (const auto& c : cases) {
    const Rect r = rect_clamp(c.x, c.y, c.w, c.h, 640, 480);
    EXPECT_EQ(std::memcmp(&r, &c.expected, sizeof r), 0) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
  const Rect u = rect_union({0, 0, 0, 0}, {3, 4, 5, 6});
  EXPECT_EQ(u.x, 3u);
  const Rect big = rect_union({0, 0, 0xFFFFFFFF, 1}, {0xFFFFFFF0, 0, 0xFF, 1});
  EXPECT_EQ(big.width, 0xFFFFFFFFu);  // capped, never wrapped
}

TEST(RdpShm, EmergencyCleanupUnlinksWhatIsStillRegistered) {
  quarrin::testing::TempDir dir;
  Surface s[5];
  for (auto& one : s) ASSERT_TRUE(made(*one.s, dir.path().c_str(), 1, 320, 240));
  remove_tracked_frame_files();
  // Four are tracked; the fifth is not registered and stays until its owner destroys it.
  int left = 0;
  for (auto& one : s) left += fs::exists(one.s->path()) ? 1 : 0;
  EXPECT_EQ(left, 1);
  EXPECT_TRUE(fs::exists(s[4].s->path()));
}

}  // namespace
