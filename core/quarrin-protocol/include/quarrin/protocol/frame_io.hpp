#pragma once
// Reading and writing frames on an Asio byte stream (a Unix socket in practice).
// Include only where frames meet sockets: this header brings in Asio.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "quarrin/base/secret.hpp"
#include "quarrin/protocol/frame.hpp"

namespace quarrin::protocol {

inline constexpr std::size_t FRAME_READ_BUFFER = 64 * 1024;

// Reads frames from one stream through its own read buffer. One reader per connection. Frames
// carry passwords, keys and typed input: the buffer keeps no byte of a frame once the frame has
// been taken out of it, nor when the reader goes.
template <class Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream& stream, std::size_t buffer_size = FRAME_READ_BUFFER)
      : stream_(stream), buf_(std::max(buffer_size, FRAME_HEADER_LEN)) {}
  ~FrameReader() { secure_wipe(buf_.data(), buf_.size()); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next frame; nullopt when the stream ends before a complete header (bytes of a partial
  // header are dropped). Throws FrameError; after an error the stream position is lost.
  boost::asio::awaitable<std::optional<Frame>> read_frame() {
    struct Between {
      bool& in_frame;
      bool& reported;
      ~Between() { in_frame = reported = false; }
    } between{in_frame_, part_way_reported_};
    while (avail() < FRAME_HEADER_LEN) {
      in_frame_ = avail() > 0;
      if (in_frame_) part_way();
      boost::system::error_code ec;
      const std::size_t n = co_await read_more(ec);
      if (!filled(n, ec)) co_return std::nullopt;
    }
    in_frame_ = true;
    std::uint8_t raw[FRAME_HEADER_LEN];
    std::memcpy(raw, buf_.data() + begin_, FRAME_HEADER_LEN);
    FrameHeader h = FrameHeader::decode(raw);
    consume(FRAME_HEADER_LEN);

    Frame f{h.frame_type, h.flags, h.session_id, {}};
    if (h.payload_len == 0) co_return f;
    auto [bytes, out] = Bytes::allocate(h.payload_len);
    try {
      std::size_t have = std::min<std::size_t>(avail(), h.payload_len);
      std::memcpy(out, buf_.data() + begin_, have);
      consume(have);
      std::size_t rest = h.payload_len - have;
      if (rest >= buf_.size() / 2) {
        // Large remainders go straight into the payload: one copy less, fewer reads.
        while (rest > 0) {
          part_way();
          boost::system::error_code ec;
          std::size_t n = co_await stream_.async_read_some(boost::asio::buffer(out + (h.payload_len - rest), rest),
                                                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          if (ec) throw payload_error(ec);
          received_ += n;
          rest -= n;
        }
      } else {
        while (rest > 0) {
          if (avail() == 0) {
            part_way();
            boost::system::error_code ec;
            const std::size_t n = co_await read_more(ec);
            if (!filled(n, ec)) throw payload_error(boost::asio::error::eof);
          }
          std::size_t take = std::min(avail(), rest);
          std::memcpy(out + (h.payload_len - rest), buf_.data() + begin_, take);
          consume(take);
          rest -= take;
        }
      }
    } catch (...) {
      secure_wipe(out, h.payload_len);  // a frame cut short: what arrived of it goes
      throw;
    }
    f.payload = std::move(bytes);
    co_return f;
  }

  // A frame that lies whole in the buffer, seen without waiting and without a copy: its header
  // and its payload where it lies, until drop_peeked() (or the next call of the reader). nullopt
  // when more must be read first. Throws FrameError for a header that is no frame's.
  struct Peeked {
    FrameHeader header;
    std::span<const std::uint8_t> payload;
  };
  std::optional<Peeked> peek_buffered() {
    if (avail() < FRAME_HEADER_LEN) return std::nullopt;
    std::uint8_t raw[FRAME_HEADER_LEN];
    std::memcpy(raw, buf_.data() + begin_, FRAME_HEADER_LEN);
    const FrameHeader h = FrameHeader::decode(raw);
    if (avail() - FRAME_HEADER_LEN < h.payload_len) return std::nullopt;
    peeked_ = FRAME_HEADER_LEN + h.payload_len;
    return Peeked{h, std::span<const std::uint8_t>(buf_.data() + begin_ + FRAME_HEADER_LEN, h.payload_len)};
  }
  // Takes the peeked frame out of the buffer (its bytes wiped there).
  void drop_peeked() noexcept {
    consume(peeked_);
    peeked_ = 0;
    in_frame_ = part_way_reported_ = false;
  }
  // Whether the buffer holds the beginning of a frame (a header at least) but not all of it:
  // read_frame() takes it, reading its payload's rest straight into the frame when it is large.
  bool holds_frame_start() const noexcept { return avail() >= FRAME_HEADER_LEN; }

  // Waits for more bytes when the buffer holds less than a header (peek_buffered() found nothing
  // whole): the socket's own operation, so that a keystroke costs one await and no coroutine frame
  // of the reader's. Completes with the bytes read (0 at the end of the stream, or an error in
  // `ec`); `more()` takes the result.
  auto wait_for_more(boost::system::error_code& ec) {
    in_frame_ = avail() > 0;
    if (in_frame_) part_way();
    return read_more(ec);
  }
  // After wait_for_more: false at the end of the stream between frames (bytes of a partial header
  // are dropped). Throws FrameError.
  bool more(std::size_t n, const boost::system::error_code& ec) { return filled(n, ec); }

  // For an idle limit on senders that stop part-way: whether read_frame() is waiting for the
  // rest of a frame it has begun, and how many bytes have arrived so far.
  bool in_frame() const noexcept { return in_frame_; }
  std::uint64_t received() const noexcept { return received_; }
  // Called once a frame, when read_frame() first waits for the rest of it. A frame that arrives
  // whole (a keystroke) calls nothing, so the idle limit's watch sleeps until one does not.
  void on_part_way(std::function<void()> fn) { on_part_way_ = std::move(fn); }

 private:
  std::size_t avail() const noexcept { return end_ - begin_; }

  void part_way() {
    if (part_way_reported_ || !on_part_way_) return;
    part_way_reported_ = true;
    on_part_way_();
  }

  // Bytes handed out are cleared from the buffer at once.
  void consume(std::size_t n) noexcept {
    secure_wipe(buf_.data() + begin_, n);
    begin_ += n;
  }

  static FrameError payload_error(const boost::system::error_code& ec) {
    if (!ec || ec == boost::asio::error::eof) return FrameError::io("failed to fill whole buffer");
    return FrameError::io(ec.message());
  }

  // A read of more bytes into the buffer's end (bytes not taken yet move to its front when it is
  // full), its error into `ec`; `filled` takes the result. The stream's own operation, not a
  // helper coroutine: a keystroke's frame costs one coroutine frame besides the read's.
  auto read_more(boost::system::error_code& ec) {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (end_ == buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, avail());
      // What lies past the moved bytes is their old copy.
      secure_wipe(buf_.data() + avail(), begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    return stream_.async_read_some(boost::asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // After read_more: false at end of stream. Throws FrameError.
  bool filled(std::size_t n, const boost::system::error_code& ec) {
    if (ec == boost::asio::error::eof) return false;
    if (ec) throw FrameError::io(ec.message());
    end_ += n;
    received_ += n;
    return true;
  }

  Stream& stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t received_ = 0;
  std::size_t peeked_ = 0;
  bool in_frame_ = false;
  bool part_way_reported_ = false;
  std::function<void()> on_part_way_;
};

// Writes one whole frame, header and payload in one gathered write. An oversized payload is
// refused before anything is written, so the stream stays usable. Throws FrameError.
template <class Stream>
boost::asio::awaitable<void> write_frame(Stream& stream, Frame frame) {
  if (frame.payload.size() > MAX_FRAME_PAYLOAD) throw FrameError::payload_too_large(frame.payload.size());
  auto header = frame.header().encode();
  boost::system::error_code ec;
  std::array<boost::asio::const_buffer, 2> bufs{boost::asio::buffer(header),
                                                boost::asio::buffer(frame.payload.data(), frame.payload.size())};
  std::size_t n =
      co_await boost::asio::async_write(stream, bufs, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) throw FrameError::io(ec.message());
  if (n != FRAME_HEADER_LEN + frame.payload.size()) throw FrameError::io("failed to write whole frame");
}

}  // namespace quarrin::protocol
