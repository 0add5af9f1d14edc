#pragma once
// Reassembles length-prefixed frames from a byte stream read in arbitrary pieces, for any layout
// whose header has a fixed length and names its payload's length. Owned by one reader; no I/O.
//
//   IncrementalFrameDecoder<FrameHeader> decoder;
//   for (auto& frame : decoder.append(bytes)) dispatch(frame);   // throws the header's errors
//
// `Header` provides:
//   static constexpr std::size_t kLength;                        // bytes of an encoded header
//   static Header decode(std::span<const std::uint8_t> bytes);  // from the first kLength bytes;
//                                                                // throws on a bad header
//   payload_len                                                 // the payload's length
//   using Frame;  with  static Frame Frame::assemble(const Header&, std::span<const std::uint8_t>)
//
// A header fault stops the decoder: it cannot find the next frame boundary, so every later call
// throws the same error, before the payload has arrived too, until reset(). Consumed bytes are
// tracked by an offset; the live tail is moved to the front only once at least kCompactAfter
// bytes and at least half of the buffer are consumed, and storage grown past kKeepCapacityUpTo
// by a burst is released when the buffer drains. Returned payloads are copies.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarrin {

template <class Header>
class IncrementalFrameDecoder {
 public:
  using Frame = typename Header::Frame;

  static constexpr std::size_t kCompactAfter = 64 * 1024;
  static constexpr std::size_t kKeepCapacityUpTo = 256 * 1024;

  // Appends the bytes and returns every frame now complete, in order. When a fault is thrown,
  // frames completed earlier in the same call are lost with it (they are consumed all the same).
  std::vector<Frame> append(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
      buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
      high_water_ = std::max(high_water_, buffer_.size());
    }
    std::vector<Frame> frames;
    while (auto frame = next_frame()) frames.push_back(std::move(*frame));
    return frames;
  }

  // The next complete frame, or none while more bytes are needed. A fault leaves the offset on
  // the bad header, so every later call throws again.
  std::optional<Frame> next_frame() {
    const std::size_t available = buffer_.size() - read_offset_;
    if (available < Header::kLength) return std::nullopt;
    const std::span<const std::uint8_t> rest(buffer_.data() + read_offset_, available);
    const Header h = Header::decode(rest.first(Header::kLength));
    const std::size_t payload = h.payload_len;
    if (available - Header::kLength < payload) return std::nullopt;
    Frame frame = Frame::assemble(h, rest.subspan(Header::kLength, payload));
    read_offset_ += Header::kLength + payload;
    compact();
    return frame;
  }

  // Drops everything buffered and releases the storage.
  void reset() {
    std::vector<std::uint8_t>().swap(buffer_);
    read_offset_ = 0;
    high_water_ = 0;
  }

  std::size_t buffered_byte_count() const noexcept { return buffer_.size() - read_offset_; }
  // For diagnostics and tests.
  std::size_t read_offset() const noexcept { return read_offset_; }
  std::size_t high_water_bytes() const noexcept { return high_water_; }
  std::size_t capacity_reclaim_count() const noexcept { return reclaims_; }  // never reset
  std::size_t buffer_length() const noexcept { return buffer_.size(); }
  std::size_t buffer_capacity() const noexcept { return buffer_.capacity(); }

 private:
  void compact() {
    if (read_offset_ < buffer_.size()) {
      if (read_offset_ < kCompactAfter || 2 * read_offset_ < buffer_.size()) return;
      std::vector<std::uint8_t> tail(buffer_.begin() + static_cast<std::ptrdiff_t>(read_offset_), buffer_.end());
      buffer_.swap(tail);
      read_offset_ = 0;
      high_water_ = buffer_.size();
      return;
    }
    if (high_water_ <= kKeepCapacityUpTo) {
      buffer_.clear();  // keeps the storage for the next frames
    } else {
      ++reclaims_;
      std::vector<std::uint8_t>().swap(buffer_);
    }
    read_offset_ = 0;
    high_water_ = 0;
  }

  std::vector<std::uint8_t> buffer_;
  std::size_t read_offset_ = 0;
  std::size_t high_water_ = 0;
  std::size_t reclaims_ = 0;
};

}  // namespace quarrin
