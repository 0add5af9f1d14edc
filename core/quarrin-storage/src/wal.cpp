// The write-ahead log read as SQLite's recovery reads it at an open: a header with the page size,
// two salts and a checksum, then frames of one page each whose checksums chain over every frame
// before them. Recovery keeps the frames up to the last commit before the first frame that fails
// and drops the rest, so a program that writes into a frame of the log (its checksum no longer
// holds) takes away everything written after that frame at the next open. This reading tells such
// a break from a crash in the middle of a write: the frames after a broken frame that was written
// whole still chain from its own checksums.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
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

}  // namespace

WalReading read_wal(const std::string& wal_path) {
  WalReading out;
  PrivateFile file = open_private_file(wal_path, O_RDONLY);
  if (!file) return out;
  std::array<unsigned char, kWalHeader> header{};
  if (!read_at(file.fd, header.data(), header.size(), 0)) return out;
  const std::uint32_t magic = big32(header.data());
  const std::uint32_t page = big32(header.data() + 8);
  if ((magic & ~1u) != kWalMagic || page < 512 || page > 65536 || (page & (page - 1)) != 0) return out;
  const bool big_endian = (magic & 1) != 0;
  const Checksum header_sum{big32(header.data() + 24), big32(header.data() + 28)};
  if (chained({}, header.data(), 24, big_endian) != header_sum) return out;
  out.present = true;
  const unsigned char* salts = header.data() + 16;

  std::vector<unsigned char> frame(kFrameHeader + page);
  // Whether a frame is of this log: its salts are the header's and its page number is one.
  auto ours = [&] { return std::memcmp(frame.data() + 8, salts, 8) == 0 && big32(frame.data()) != 0; };
  auto sum_of = [&](Checksum from) {
    return chained(chained(from, frame.data(), 8, big_endian), frame.data() + kFrameHeader, page, big_endian);
  };
  auto stored = [&] { return Checksum{big32(frame.data() + 16), big32(frame.data() + 20)}; };
  Checksum running = header_sum;
  // After a break: the broken frame's own checksums, from which the frames written after it chain.
  std::optional<Checksum> resumed;
  for (off_t at = kWalHeader; read_at(file.fd, frame.data(), frame.size(), at);
       at += static_cast<off_t>(frame.size())) {
    // A frame of an earlier round of the log (other salts) is where this round ends.
    if (std::memcmp(frame.data() + 8, salts, 8) != 0) break;
    ++out.frames;
    if (!out.broken_at) {
      if (ours() && sum_of(running) == stored()) {
        running = stored();
        continue;
      }
      out.broken_at = out.frames;
      out.broken_is_commit = big32(frame.data() + 4) != 0;
      if (ours()) resumed = stored();
      continue;
    }
    if (!resumed) break;
    if (!ours() || sum_of(*resumed) != stored()) break;
    resumed = stored();
    if (big32(frame.data() + 4) != 0) ++out.commits_lost;
  }
  return out;
}

}  // namespace quarrin::storage::detail
