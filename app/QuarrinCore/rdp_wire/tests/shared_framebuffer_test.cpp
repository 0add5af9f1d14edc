/*
 * Checks the reader of the shared-memory frame file: which paths and permissions it accepts, how
 * it validates the 64-byte header, and which pixel slot it hands to a callback. write_file builds
 * a file from a Header whose defaults are valid, so a test changes just the fields it is about.
 * Refusals are collected by error_of. For a successful read, live_word looks at the file from
 * outside the mapping, which shows the slot pin as another process would see it.
 */
#include "quarrin/app/rdp/shared_framebuffer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "quarrin/testing/files.hpp"

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using ShmKind = RdpShmError::Kind;

// The defaults agree with each other: 4 pixels of 4 bytes give stride 16, two rows need 32 bytes,
// and a slot has 64. With three slots the file is 64 + 3 * 64 = 256 bytes.
struct Header {
  std::uint32_t magic = rdp::kShmMagic, version = 2, generation = 3, width = 4, height = 2, stride = 16;
  std::uint64_t slot_size = 64;
  std::uint32_t front = 0, reader = rdp::kShmNoReader;
  std::uint64_t seq = 0;
  std::uint32_t slots = 3;
};

// A frame file as a helper would leave it; each slot's pixels are filled with its index + 1.
void write_file(const fs::path& path, const Header& h, std::int64_t size_delta = 0, mode_t mode = 0600) {
  // Fields are copied one by one to explicit offsets, in the machine's byte order, so the file
  // layout can be read off here and does not depend on the struct's padding.
  std::vector<std::uint8_t> bytes(64 + h.slots * h.slot_size, 0);
  auto put = [&](std::size_t at, const void* v, std::size_t n) { std::memcpy(bytes.data() + at, v, n); };
  put(0, &h.magic, 4);
  put(4, &h.version, 4);
  put(8, &h.generation, 4);
  put(12, &h.width, 4);
  put(16, &h.height, 4);
  put(20, &h.stride, 4);
  put(24, &h.slot_size, 8);
  put(32, &h.front, 4);
  put(36, &h.reader, 4);
  put(40, &h.seq, 8);
  put(48, &h.slots, 4);
  for (std::uint32_t s = 0; s < h.slots; ++s)
    std::memset(bytes.data() + 64 + s * h.slot_size, static_cast<int>(s + 1), h.slot_size);
  // Resizing comes after the header is written, so a delta of -1 leaves a header that promises one
  // byte more than the file has.
  bytes.resize(static_cast<std::size_t>(static_cast<std::int64_t>(bytes.size()) + size_delta));
  // Removing first creates a new file instead of truncating the old one. A reader from earlier in
  // the test may still have the old file mapped, and a file left at mode 0400 could not be opened
  // for writing.
  fs::remove(path);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ::chmod(path.c_str(), mode);
}

// Reads through the file, so a change made in the reader's mapping is visible only if that mapping
// is shared.
std::uint32_t live_word(const fs::path& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::uint32_t v = 0;
  in.read(reinterpret_cast<char*>(&v), 4);
  return v;
}

class SharedFramebuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0700);
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
  }
  // An unexpected success is recorded as a failure, and the header_mismatch returned then serves
  // as a filler value for the caller's comparisons.
  RdpShmError error_of(const std::string& path, std::optional<fs::path> expected) {
    try {
      RdpSharedFramebuffer fb(path, expected);
    } catch (const RdpShmError& e) {
      return e;
    }
    ADD_FAILURE() << "opened " << path;
    return RdpShmError::header_mismatch("none");
  }
  // dir is built from tmp and file from dir, and members are initialized in declaration order, so
  // these three must stay in this order.
  quarrin::testing::TempDir tmp;
  fs::path dir = tmp.path() / "shm";
  fs::path file = dir / "quarrin-rdp-42-g3-0000abcd.shm";
};

TEST_F(SharedFramebuffer, PathsOutsideTheDirectoryOrWithBadLeavesAreRefused) {
  write_file(file, {});
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::string d = dir.string();
  // The '..' path would lead back into the right directory and is still refused, as is a file one
  // level down. The star must match at least one character, and the extension is case-sensitive.
  // The NUL case passes a length of 18 so that the bytes after the NUL are part of the path.
  const std::vector<Case> cases = {
      {"", "path is empty or contains NUL byte"},
      {d + std::string("/quarrin-rdp-\0.shm", 18), "path is empty or contains NUL byte"},
      {d + "/../shm/quarrin-rdp-42-g3-0000abcd.shm", "path traversal '..' is forbidden"},
      {tmp.path().string() + "/quarrin-rdp-1.shm", "path escapes confined SHM directory '" + d + "'"},
      {d + "/sub/quarrin-rdp-1.shm",
       "leaf filename 'sub/quarrin-rdp-1.shm' must be a direct child matching quarrin-rdp-*.shm"},
      {d + "/quarrin-rdp-.shm", "leaf filename 'quarrin-rdp-.shm' must be a direct child matching quarrin-rdp-*.shm"},
      {d + "/quarrin-rdp-1.SHM", "leaf filename 'quarrin-rdp-1.SHM' must be a direct child matching quarrin-rdp-*.shm"},
  };
  for (const auto& c : cases) {
    const RdpShmError e = error_of(c.path, dir);
    EXPECT_EQ(e.kind(), ShmKind::InvalidPath) << c.path;
    if (c.path.find('\0') != std::string::npos) continue;  // the text stops at the NUL
    EXPECT_EQ(std::string(e.what()), "Rejected RDP shared framebuffer path '" + c.path + "': " + c.reason);
  }
  // Without an expected directory a bare relative name is refused as well.
  EXPECT_EQ(error_of("quarrin-rdp-1.shm", std::nullopt).kind(), ShmKind::InvalidPath);

  // A path in the resolved form of a directory reached through a linked parent: accepted, and
  // the directory opened is the expected one's own path.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "alias");
  RdpSharedFramebuffer resolved(file.string(), tmp.path() / "alias" / "shm");
  EXPECT_EQ(resolved.generation(), 3u);
  // An expected directory that is itself a symbolic link is not opened.
  fs::create_directory_symlink(dir, tmp.path() / "shmlink");
  // A link in a parent was accepted above; here the last component is the link. The kind is
  // OpenFailed and not InvalidPath, so the text of the path passed and opening was what failed.
  EXPECT_EQ(error_of((tmp.path() / "shmlink" / file.filename()).string(), tmp.path() / "shmlink").kind(),
            ShmKind::OpenFailed);
}

TEST_F(SharedFramebuffer, DirectoryIsTightenedAndLooseFilesRefused) {
  write_file(file, {});
  ::chmod(dir.c_str(), 0750);
  { RdpSharedFramebuffer fb(file.string(), dir); }
  struct stat st {};
  ::stat(dir.c_str(), &st);
  // A directory that is too open is repaired to 0700 on opening, while a file with group access,
  // below, is refused and not changed into an acceptable one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_file(file, {}, 0, 0640);
  const RdpShmError e = error_of(file.string(), dir);
  EXPECT_EQ(e.kind(), ShmKind::InsecurePermissions);
  EXPECT_EQ(std::string(e.what()), "Insecure permissions 0640 on RDP shared framebuffer path " + file.string());
}

TEST_F(SharedFramebuffer, HeadersAreValidatedBeforeMapping) {
  struct Case {
    Header h;
    std::int64_t size_delta;
    ShmKind kind;
    std::string text;
  };
  // wide also gets a matching stride, so its width is the odd value. Its 64-byte slots are far too
  // small for such rows, yet InvalidDimensions is expected: dimensions are judged before slot
  // size.
  Header magic, v3, one_slot, five_slots, narrow, wide, short_stride, short_slot, short_file;
  magic.magic = 0x12345678;
  v3.version = 3;
  one_slot.slots = 1;
  five_slots.slots = 5;
  five_slots.slot_size = 64;
  narrow.width = 0;
  wide.width = 16385;
  wide.stride = 16385 * 4;
  short_stride.stride = 15;
  short_slot.slot_size = 31;
  // short_slot needs 16 * 2 = 32 bytes per slot and has 31, in a file of 64 + 3 * 31 = 157 bytes.
  // short_file has large enough slots, but 255 bytes cannot hold three of them after the header.
  const std::vector<Case> cases = {
      {magic, 0, ShmKind::InvalidMagic, "Invalid RDP shm header magic: expected 0x514e5244, got 0x12345678"},
      {v3, 0, ShmKind::UnsupportedVersion, "Unsupported RDP shm header version: expected 2, got 3"},
      {one_slot, 0, ShmKind::InvalidSlotCount, "Invalid RDP shm slot_count=1 (supported range 2...4)"},
      {five_slots, 0, ShmKind::InvalidSlotCount, "Invalid RDP shm slot_count=5 (supported range 2...4)"},
      {narrow, 0, ShmKind::InvalidDimensions, "Invalid RDP shm dimensions: 0x2 stride=16"},
      {wide, 0, ShmKind::InvalidDimensions, "Invalid RDP shm dimensions: 16385x2 stride=65540"},
      {short_stride, 0, ShmKind::InvalidDimensions, "Invalid RDP shm dimensions: 4x2 stride=15"},
      {short_slot, 0, ShmKind::InvalidSlotSize, "Invalid RDP shm slot_size=31 (minRequired=32, fileSize=157)"},
      {short_file, -1, ShmKind::InvalidSlotSize, "Invalid RDP shm slot_size=64 (minRequired=32, fileSize=255)"},
  };
  for (const auto& c : cases) {
    write_file(file, c.h, c.size_delta);
    const RdpShmError e = error_of(file.string(), dir);
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    EXPECT_EQ(std::string(e.what()), c.text);
  }
  // One byte less than a header. The size is reported, not the wrong magic, so it is checked
  // before the fields are read.
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(std::string(63, 'x').data(), 63);
  EXPECT_STREQ(error_of(file.string(), dir).what(), "RDP shared framebuffer file too small: 63 bytes (minimum 64)");
}

TEST_F(SharedFramebuffer, PinsTheFrontSlotWhileReading) {
  Header h;
  h.front = 2;
  h.seq = 9;
  write_file(file, h);
  RdpSharedFramebuffer fb(file.string(), dir);
  EXPECT_TRUE(fb.can_pin_reader_slot());
  std::uint32_t pinned_during = 0;
  // The first argument names slot 0, but the header's front is 2 and a reader that can pin follows
  // the header.
  const bool read = fb.with_latest_front_buffer(
      0, [&](const std::uint8_t* px, int w, int hh, int stride, std::uint32_t slot, std::uint64_t seq) {
        EXPECT_EQ(px[0], 3);  // slot 2's pixels
        EXPECT_EQ(w, 4);
        EXPECT_EQ(hh, 2);
        EXPECT_EQ(stride, 16);
        EXPECT_EQ(slot, 2u);
        EXPECT_EQ(seq, 9u);
        // Sampled inside the callback, because the reader word names the slot only while the
        // callback runs; after the return it must be back at kShmNoReader.
        pinned_during = live_word(file, 36);
      });
  EXPECT_TRUE(read);
  EXPECT_EQ(pinned_during, 2u);
  EXPECT_EQ(live_word(file, 36), rdp::kShmNoReader);
  // Three slots make 2 the highest index, so 3 returns false without running the callback.
  EXPECT_FALSE(fb.with_front_buffer(3, [](auto...) { ADD_FAILURE(); }));

  const auto header = fb.read_header();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->front_index, 2u);
  EXPECT_EQ(header->frame_seq, 9u);

  // After close, reads answer empty or false instead of touching the mapping, and closing again is
  // allowed.
  fb.close();
  EXPECT_TRUE(fb.is_closed());
  EXPECT_FALSE(fb.read_header());
  EXPECT_FALSE(fb.with_latest_front_buffer(0, [](auto...) { ADD_FAILURE(); }));
  fb.close();
}

TEST_F(SharedFramebuffer, AFrontIndexOutOfRangeReadsNothing) {
  Header h;
  // The valid indexes are 0 to 2. The read is refused and the reader word stays at kShmNoReader,
  // so a bad index leaves no pin behind.
  h.front = 3;
  write_file(file, h);
  RdpSharedFramebuffer fb(file.string(), dir);
  EXPECT_FALSE(fb.with_latest_front_buffer(0, [](auto...) { ADD_FAILURE(); }));
  EXPECT_EQ(live_word(file, 36), rdp::kShmNoReader);
}

TEST_F(SharedFramebuffer, VersionOneAndReadOnlyFilesReadTheNoticedSlot) {
  Header v1;
  v1.version = 1;
  v1.slots = 2;
  write_file(file, v1);
  // Version 1 carries no slot count: the word at 48 is noise.
  std::fstream(file, std::ios::binary | std::ios::in | std::ios::out).seekp(48).write("\x07\x00\x00\x00", 4);
  RdpSharedFramebuffer old(file.string(), dir);
  // Two comes from the version, not from the 7 just written into the file.
  EXPECT_EQ(old.slot_count(), 2u);
  EXPECT_FALSE(old.can_pin_reader_slot());
  std::uint32_t seen = 99;
  // Without pinning, the slot passed in decides: front is 0 in the header, yet slot 1 is read.
  // seen starts at 99, which is no slot, so a callback that did not run would be noticed.
  EXPECT_TRUE(old.with_latest_front_buffer(1, [&](auto, int, int, int, std::uint32_t slot, auto) { seen = slot; }));
  EXPECT_EQ(seen, 1u);
  EXPECT_FALSE(old.with_latest_front_buffer(2, [](auto...) { ADD_FAILURE(); }));

  // Skipping ends the test at this point, so it stands after the version 1 checks, which hold for
  // root too.
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a read-only file for writing";
  // Mode 0400 is strict enough to be accepted but gives no write access, so the reader cannot
  // store a pin and falls back to the slot it is told.
  write_file(file, {}, 0, 0400);
  RdpSharedFramebuffer read_only(file.string(), dir);
  EXPECT_FALSE(read_only.can_pin_reader_slot());
  EXPECT_TRUE(
      read_only.with_latest_front_buffer(1, [&](auto, int, int, int, std::uint32_t slot, auto) { seen = slot; }));
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace quarrin::app
