#include "quarrin/rdp/frame_io.hpp"
#include "errno_code.hpp"
#include "quarrin/rdp/wire.hpp"

#include <openssl/crypto.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace quarrin::rdp {

void secure_zero(void* buffer, std::size_t length) noexcept {
  if (buffer == nullptr || length == 0) return;
  OPENSSL_cleanse(buffer, length);
}

std::int64_t monotonic_now_ns() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void trace_input_stage(const char* stage) noexcept { rdp_trace_input_stage(stage); }

namespace {

bool is_secret_type(std::uint8_t type) {
  return type == static_cast<std::uint8_t>(RdpFrameType::connect) ||
         type == static_cast<std::uint8_t>(RdpFrameType::clipboardText);
}

using detail::last_error;

ReadResult got_frame() { return {ReadResult::Kind::Frame, {}}; }
ReadResult got_end() { return {ReadResult::Kind::End, {}}; }
ReadResult failed(std::error_code e) { return {ReadResult::Kind::Failed, e}; }
ReadResult cut_short() { return failed(std::make_error_code(std::errc::bad_message)); }

ReadResult read_exact_fd(int fd, std::uint8_t* dst, std::size_t count, bool allow_clean_end, const StopCheck& stop) {
  std::size_t done = 0;
  while (done < count) {
    if (stop && stop()) return got_end();
    pollfd p{fd, POLLIN, 0};
    const int pr = poll(&p, 1, kPollTimeoutMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return failed(last_error());
    }
    if (pr == 0) continue;
    if ((p.revents & POLLNVAL) != 0) return failed(std::make_error_code(std::errc::bad_file_descriptor));
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(fd, dst + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return done == 0 && allow_clean_end ? got_end() : cut_short();
    if (errno == EINTR || errno == EAGAIN) continue;
    return failed(last_error());
  }
  return got_frame();
}

}  // namespace

// ---- Frame ----------------------------------------------------------------------------------------

Frame::Frame(Frame&& other) noexcept { *this = std::move(other); }

Frame& Frame::operator=(Frame&& other) noexcept {
  if (this == &other) return *this;
  clear();
  type_ = other.type_;
  flags_ = other.flags_;
  seq_ = other.seq_;
  length_ = other.length_;
  heap_ = std::move(other.heap_);
  if (!heap_ && length_ > 0) std::memcpy(inline_, other.inline_, static_cast<std::size_t>(length_) + 1);
  other.clear();
  return *this;
}

void Frame::clear() noexcept {
  if (heap_) {
    secure_zero(heap_.get(), static_cast<std::size_t>(length_) + 1);
    heap_.reset();
  } else if (is_secret_type(type_)) {
    secure_zero(inline_, sizeof inline_);
  }
  type_ = 0;
  flags_ = 0;
  seq_ = 0;
  length_ = 0;
}

// The steps both readers share once they can read exactly a count of bytes: the header, where the
// payload goes, and how it is read.
class FrameFill {
 public:
  template <class ReadExact>
  static ReadResult read(Frame& frame, ReadExact&& read_exact) {
    frame.clear();
    std::uint8_t header[kFrameHeaderSize];
    ReadResult r = read_exact(header, kFrameHeaderSize, true, false);
    if (!r.has_frame()) return r;
    rdp_frame_header h;
    if (!rdp_decode_header(header, &h)) return cut_short();
    if (h.length == 0) {
      set_header(frame, h);
      return got_frame();
    }
    const bool secret = is_secret_type(h.type);
    if (h.length <= kInlinePayloadMax && !secret) {
      r = read_exact(frame.inline_, h.length, false, false);
      if (!r.has_frame()) return r;
      frame.inline_[h.length] = 0;
      set_header(frame, h);
      return got_frame();
    }
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(h.length) + 1]);
    if (!buffer) return failed(std::make_error_code(std::errc::not_enough_memory));
    r = read_exact(buffer.get(), h.length, false, secret);
    if (!r.has_frame()) {
      secure_zero(buffer.get(), static_cast<std::size_t>(h.length) + 1);
      return r;
    }
    buffer[h.length] = 0;
    frame.heap_ = std::move(buffer);
    set_header(frame, h);
    return got_frame();
  }

 private:
  static void set_header(Frame& frame, const rdp_frame_header& h) {
    frame.type_ = h.type;
    frame.flags_ = h.flags;
    frame.seq_ = h.seq;
    frame.length_ = h.length;
  }
};

// ---- FrameReader ----------------------------------------------------------------------------------

FrameReader::FrameReader(int fd) : fd_(fd), buffer_(new std::uint8_t[kReadAheadSize]()) {}

FrameReader::~FrameReader() { clear(); }

void FrameReader::clear() noexcept {
  secure_zero(buffer_.get(), kReadAheadSize);
  pos_ = fill_ = 0;
}

ReadResult FrameReader::read(Frame& out, const StopCheck& stop) {
  return FrameFill::read(out, [&](std::uint8_t* dst, std::size_t count, bool allow_clean_end, bool wipe) {
    return read_exact(dst, count, allow_clean_end, wipe, stop);
  });
}

// Exactly `count` bytes through the read-ahead: a frame's worth; the end when nothing of this
// request arrived before a clean end (`allow_clean_end`), or when the stop check says so; a
// failure otherwise.
ReadResult FrameReader::read_exact(std::uint8_t* dst, std::size_t count, bool allow_clean_end, bool wipe,
                                   const StopCheck& stop) {
  if (fd_ < 0) return failed(std::make_error_code(std::errc::bad_file_descriptor));
  std::size_t done = 0;
  auto end_result = [&] { return done == 0 && allow_clean_end ? got_end() : cut_short(); };
  while (done < count) {
    if (stop) {
      const std::int64_t now = monotonic_now_ns();
      if (last_stop_check_ns_ == 0 || now - last_stop_check_ns_ > kAbortCheckIntervalNs - 1) {
        last_stop_check_ns_ = now;
        if (stop()) return got_end();
      }
    }
    if (pos_ < fill_) {
      const std::size_t n = std::min(count - done, fill_ - pos_);
      std::memcpy(dst + done, buffer_.get() + pos_, n);
      if (wipe) secure_zero(buffer_.get() + pos_, n);
      pos_ += n;
      done += n;
      if (pos_ == fill_) pos_ = fill_ = 0;
      continue;
    }
    if (eof_) return end_result();

    pollfd polled[2] = {{fd_, POLLIN, 0}, {side_fd_, POLLIN, 0}};
    pollfd& p = polled[0];
    const int pr = poll(polled, side_fd_ >= 0 ? 2 : 1, kPollTimeoutMs);
    bool idle = false;
    if (pr > 0 && polled[1].revents != 0) {
      if ((polled[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && side_ready_) side_ready_();
      // A broken connection is watched no more.
      if ((polled[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) side_fd_ = -1;
    }
    if (pr < 0) {
      if (errno != EINTR) return failed(last_error());
      idle = true;
    } else if (pr == 0 || p.revents == 0) {
      idle = pr == 0;
      if (!idle) continue;
    } else {
      if ((p.revents & POLLNVAL) != 0) return failed(std::make_error_code(std::errc::bad_file_descriptor));
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      const std::size_t need = count - done;
      // A remainder as large as the read-ahead goes straight into the destination.
      const bool direct = need >= kReadAheadSize;
      const ssize_t n = direct ? ::read(fd_, dst + done, need) : ::read(fd_, buffer_.get(), kReadAheadSize);
      if (n > 0) {
        if (direct) {
          done += static_cast<std::size_t>(n);
        } else {
          pos_ = 0;
          fill_ = static_cast<std::size_t>(n);
        }
        continue;
      }
      if (n == 0) {
        eof_ = true;
        return end_result();
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return failed(last_error());
    }
    if (idle && stop) {
      last_stop_check_ns_ = monotonic_now_ns();
      if (stop()) return got_end();
    }
  }
  return got_frame();
}

ReadResult read_frame_unbuffered(int fd, Frame& out, const StopCheck& stop) {
  if (fd < 0) {
    out.clear();
    return failed(std::make_error_code(std::errc::bad_file_descriptor));
  }
  return FrameFill::read(out, [&](std::uint8_t* dst, std::size_t count, bool allow_clean_end, bool) {
    return read_exact_fd(fd, dst, count, allow_clean_end, stop);
  });
}

// ---- FrameWriter ----------------------------------------------------------------------------------

namespace {

std::error_code write_all_fd(int fd, const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::make_error_code(std::errc::broken_pipe);
    if (errno == EINTR) continue;
    return last_error();
  }
  return {};
}

}  // namespace

std::error_code FrameWriter::send(std::uint8_t type, const void* payload, std::size_t length) {
  if (fd_.load() < 0) return std::make_error_code(std::errc::invalid_argument);
  if (broken_.load()) return std::make_error_code(std::errc::broken_pipe);
  if (length > kMaxFramePayload) return std::make_error_code(std::errc::message_size);
  if (payload == nullptr && length > 0) return std::make_error_code(std::errc::invalid_argument);
  std::lock_guard lock(mutex_);
  const int fd = fd_.load();
  if (fd < 0) return std::make_error_code(std::errc::invalid_argument);
  if (broken_.load()) return std::make_error_code(std::errc::broken_pipe);
  seq_ += 1;
  std::uint8_t header[kFrameHeaderSize];
  rdp_encode_header(type, 0, seq_, static_cast<std::uint32_t>(length), header);
  const auto* body = static_cast<const std::uint8_t*>(payload);
  std::error_code e;
  if (length == 0) {
    e = write_all_fd(fd, header, kFrameHeaderSize);
  } else {
    iovec parts[2] = {{header, kFrameHeaderSize}, {const_cast<std::uint8_t*>(body), length}};
    const ssize_t w = writev(fd, parts, 2);
    if (w >= 0) {
      const auto written = static_cast<std::size_t>(w);
      if (written == length + kFrameHeaderSize) {
        // whole
      } else if (written >= kFrameHeaderSize) {
        e = write_all_fd(fd, body + (written - kFrameHeaderSize), length - (written - kFrameHeaderSize));
      } else {
        e = write_all_fd(fd, header + written, kFrameHeaderSize - written);
        if (!e) e = write_all_fd(fd, body, length);
      }
    } else if (errno == EINTR) {
      e = write_all_fd(fd, header, kFrameHeaderSize);
      if (!e) e = write_all_fd(fd, body, length);
    } else {
      e = last_error();
    }
  }
  if (e == std::errc::broken_pipe || e == std::errc::bad_file_descriptor) broken_.store(true);
  return e;
}

void FrameWriter::close() noexcept {
  std::lock_guard lock(mutex_);
  fd_.store(-1);
}

}  // namespace quarrin::rdp
