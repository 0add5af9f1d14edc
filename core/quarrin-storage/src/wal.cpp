// The write-ahead log read as SQLite's recovery reads it at an open: a header with the page size,
// two salts and a checksum, then frames of one page each whose checksums chain over every frame
// before them. Recovery keeps the frames up to the last commit before the first frame that fails
// and drops the rest, so a program that writes into a frame of the log (its page, its stored
// checksum or its salts: the checksum no longer holds) takes away everything written after that
// frame at the next open, and one that writes into its header takes the whole log. This reading
// tells such a break from a crash in the middle of a write: the frames after a broken frame that
// was written whole still chain from it (from the checksums it was written with, or from its
// page's own where its stored checksum was changed).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal.hpp"
#include "quarrin/base/private_file.hpp"

namespace quarrin::storage::detail {
namespace {

constexpr std::uint32_t kWalMagic = 0x377f0682;  // the low bit says the checksums' byte order
constexpr std::size_t kWalHeader = 32;
constexpr std::size_t kFrameHeader = 24;

std::uint32_t big32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t little32(const unsigned char* p) {
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

struct Checksum {
  std::uint32_t s1 = 0, s2 = 0;
  friend bool operator==(const Checksum&, const Checksum&) = default;
};

// SQLite's own: over pairs of 32-bit words, in the byte order the log's magic names.
Checksum chained(Checksum c, const unsigned char* data, std::size_t n, bool big_endian) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    c.s1 += (big_endian ? big32(data + i) : little32(data + i)) + c.s2;
    c.s2 += (big_endian ? big32(data + i + 4) : little32(data + i + 4)) + c.s1;
  }
  return c;
}

bool read_at(int fd, unsigned char* into, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, into + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Of the commits in `dropped` (each the frames of one commit: page numbers and places in the log),
// those whose pages all stand in the store's file as the log's last frame of each page holds them:
// written into the file by a checkpoint before the log was broken, so nothing of them is lost when
// SQLite drops the log.
std::uint64_t commits_in_file(int log_fd, const std::string& db_path, std::uint32_t page,
                              const std::vector<std::vector<std::pair<std::uint32_t, off_t>>>& dropped,
                              std::optional<off_t> changed) {
  PrivateFile db = open_private_file(db_path, O_RDONLY);
  if (!db) return 0;
  std::unordered_map<std::uint32_t, off_t> last;
  for (const auto& commit : dropped)
    for (const auto& [number, at] : commit) last[number] = at;
  std::unordered_map<std::uint32_t, bool> stands;
  std::vector<unsigned char> in_log(page), in_file(page);
  for (const auto& [number, at] : last) {
    // A page another program wrote into is no page of the store's, whatever the file holds.
    stands[number] = at != changed && read_at(log_fd, in_log.data(), page, at + static_cast<off_t>(kFrameHeader)) &&
                     read_at(db.fd, in_file.data(), page, static_cast<off_t>(number - 1) * page) && in_log == in_file;
  }
  std::uint64_t n = 0;
  for (const auto& commit : dropped)
    n += std::all_of(commit.begin(), commit.end(), [&](const auto& frame) { return stands[frame.first]; }) ? 1 : 0;
  return n;
}

}  // namespace

WalReading read_wal(const std::string& wal_path, const std::string& db_path) {
  WalReading out;
  PrivateFile file = open_private_file(wal_path, O_RDONLY);
  if (!file) return out;
  std::array<unsigned char, kWalHeader> header{};
  if (!read_at(file.fd, header.data(), header.size(), 0)) return out;
  const std::uint32_t magic = big32(header.data());
  std::uint32_t page = big32(header.data() + 8);
  const bool big_endian = (magic & 1) != 0;
  const bool page_sound = page >= 512 && page <= 65536 && (page & (page - 1)) == 0;
  const Checksum header_sum{big32(header.data() + 24), big32(header.data() + 28)};
  const bool header_sound =
      (magic & ~1u) == kWalMagic && page_sound && chained({}, header.data(), 24, big_endian) == header_sum;
  const unsigned char* salts = header.data() + 16;
  if (!header_sound) {
    // SQLite's recovery takes nothing of a log whose header does not read. A log of SQLite's own
    // always has a sound header once it has a frame (the header is written and synced with its
    // first frame): frames after an unsound one are another program's doing. They are counted
    // with the page size the header names, or SQLite's default where that does not read either.
    if (!page_sound) page = 4096;
    std::vector<unsigned char> frame(kFrameHeader + page);
    for (off_t at = kWalHeader; read_at(file.fd, frame.data(), frame.size(), at);
         at += static_cast<off_t>(frame.size())) {
      if (std::memcmp(frame.data() + 8, salts, 8) != 0) break;
      ++out.frames;
      if (big32(frame.data() + 4) != 0) ++out.commits_lost;
    }
    out.header_broken = out.frames > 0;
    if (out.header_broken) out.broken_at = 1;
    return out;
  }
  out.present = true;

  std::vector<unsigned char> frame(kFrameHeader + page);
  auto with_salts = [&] { return std::memcmp(frame.data() + 8, salts, 8) == 0; };
  auto numbered = [&] { return big32(frame.data()) != 0; };
  auto sum_of = [&](Checksum from) {
    return chained(chained(from, frame.data(), 8, big_endian), frame.data() + kFrameHeader, page, big_endian);
  };
  auto stored = [&] { return Checksum{big32(frame.data() + 16), big32(frame.data() + 20)}; };
  auto is_commit = [&] { return big32(frame.data() + 4) != 0; };
  Checksum running = header_sum;
  // After a break: what the frames written after it chain from. A frame whose page was changed
  // keeps the checksums it was written with; one whose stored checksum was changed keeps its page,
  // whose checksum (computed) is what the next frame was written after.
  std::vector<Checksum> resumed;
  // The broken frame, while its page may have been written into (only a frame after it that chains
  // from its page's own checksum says its page is as the store wrote it).
  std::optional<off_t> changed;
  // The frames of each commit from the broken one on, by page number and place in the log.
  std::vector<std::vector<std::pair<std::uint32_t, off_t>>> dropped(1);
  const auto note_dropped = [&](off_t at) {
    dropped.back().emplace_back(big32(frame.data()), at);
    if (is_commit()) dropped.emplace_back();
  };
  for (off_t at = kWalHeader; read_at(file.fd, frame.data(), frame.size(), at);
       at += static_cast<off_t>(frame.size())) {
    if (!out.broken_at) {
      const Checksum computed = sum_of(running);
      if (with_salts() && numbered() && computed == stored()) {
        ++out.frames;
        running = stored();
        continue;
      }
      // A frame of an earlier round of the log (other salts, its checksum chained from other frames)
      // is where this round ends; one of this round whose salts were changed still chains.
      if (!with_salts() && computed != stored()) {
        // Its salts and a byte of its own both changed: it is this round's all the same when the
        // frame after it chains from it.
        std::vector<unsigned char> next(frame.size());
        if (!read_at(file.fd, next.data(), next.size(), at + static_cast<off_t>(frame.size()))) break;
        std::swap(frame, next);
        const bool follows = with_salts() && numbered() &&
                             (sum_of(computed) == stored() ||
                              sum_of(Checksum{big32(next.data() + 16), big32(next.data() + 20)}) == stored());
        std::swap(frame, next);
        if (!follows) break;
      }
      ++out.frames;
      out.broken_at = out.frames;
      out.broken_is_commit = is_commit();
      resumed = {stored(), computed};
      changed = at;
      note_dropped(at);
      continue;
    }
    if (!with_salts() || !numbered()) break;
    const auto from =
        std::find_if(resumed.begin(), resumed.end(), [&](const Checksum& c) { return sum_of(c) == stored(); });
    if (from == resumed.end()) break;
    if (resumed.size() == 2 && from == resumed.begin() + 1) changed.reset();
    ++out.frames;
    resumed = {stored()};
    if (is_commit()) ++out.commits_lost;
    note_dropped(at);
  }
  dropped.pop_back();  // the frames after the last commit, which end none
  if (!db_path.empty() && !dropped.empty())
    out.changes_in_file = commits_in_file(file.fd, db_path, page, dropped, changed);
  return out;
}

}  // namespace quarrin::storage::detail
