#include "quarrin/rdp/frame_io.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace quarrin::rdp {

void rdp_secure_zero(void* buffer, std::size_t length) {
  if (buffer == nullptr || length == 0) return;
  OPENSSL_cleanse(buffer, length);
}

std::int64_t monotonic_now_ns() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

bool is_secret_type(std::uint8_t type) {
  return type == static_cast<std::uint8_t>(RdpFrameType::connect) ||
         type == static_cast<std::uint8_t>(RdpFrameType::clipboardText);
}

// Reads exactly `count` bytes through the read-ahead. 1 when complete; 0 for a clean end (nothing
// of this request delivered and `allow_clean_end`) or when the callback asks to stop; -1 otherwise.
int reader_read_exact(rdp_reader* r, std::uint8_t* dst, std::size_t count, bool allow_clean_end, bool wipe,
                      rdp_abort_fn should_abort, void* context) {
  if (!r->initialized || r->fd < 0) return -1;
  std::size_t done = 0;
  auto end_result = [&] { return done == 0 && allow_clean_end ? 0 : -1; };
  while (done < count) {
    if (should_abort != nullptr) {
      const std::int64_t now = monotonic_now_ns();
      if (r->last_abort_check_ns == 0 || now - r->last_abort_check_ns > kAbortCheckIntervalNs - 1) {
        r->last_abort_check_ns = now;
        if (should_abort(context)) return 0;
      }
    }
    if (r->pos < r->fill) {
      const std::size_t n = std::min(count - done, r->fill - r->pos);
      std::memcpy(dst + done, r->buffer + r->pos, n);
      if (wipe) rdp_secure_zero(r->buffer + r->pos, n);
      r->pos += n;
      done += n;
      if (r->pos == r->fill) r->pos = r->fill = 0;
      continue;
    }
    if (r->eof) return end_result();

    pollfd p{r->fd, POLLIN, 0};
    const int pr = poll(&p, 1, kPollTimeoutMs);
    bool idle = false;
    if (pr < 0) {
      if (errno != EINTR) return -1;
      idle = true;
    } else if (pr == 0) {
      idle = true;
    } else {
      if ((p.revents & POLLNVAL) != 0) return -1;
      if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      const std::size_t need = count - done;
      // A remainder as large as the read-ahead goes straight into the destination.
      const bool direct = need >= kReadAheadSize;
      const ssize_t n = direct ? read(r->fd, dst + done, need) : read(r->fd, r->buffer, kReadAheadSize);
      if (n > 0) {
        if (direct) {
          done += static_cast<std::size_t>(n);
        } else {
          r->pos = 0;
          r->fill = static_cast<std::size_t>(n);
        }
        continue;
      }
      if (n == 0) {
        r->eof = true;
        return end_result();
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (idle && should_abort != nullptr) {
      r->last_abort_check_ns = monotonic_now_ns();
      if (should_abort(context)) return 0;
    }
  }
  return 1;
}

int read_exact_fd(int fd, std::uint8_t* dst, std::size_t count, bool allow_clean_end, rdp_abort_fn should_abort,
                  void* context) {
  std::size_t done = 0;
  while (done < count) {
    if (should_abort != nullptr && should_abort(context)) return 0;
    pollfd p{fd, POLLIN, 0};
    const int pr = poll(&p, 1, kPollTimeoutMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (pr == 0) continue;
    if ((p.revents & POLLNVAL) != 0) return -1;
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    const ssize_t n = read(fd, dst + done, count - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return done == 0 && allow_clean_end ? 0 : -1;
    if (errno == EINTR || errno == EAGAIN) continue;
    return -1;
  }
  return 1;
}

void clear_frame(rdp_frame* f) {
  f->type = 0;
  f->flags = 0;
  f->seq = 0;
  f->length = 0;
  f->payload = nullptr;
  f->payload_on_heap = false;
}

// Steps shared by both readers once the header is in: where the payload goes and how it is read.
template <typename ReadExact>
int read_frame_with(rdp_frame* frame, ReadExact read_exact) {
  *frame = rdp_frame{};
  std::uint8_t header[kFrameHeaderSize];
  int rc = read_exact(header, kFrameHeaderSize, true, false);
  if (rc <= 0) return rc;
  rdp_frame_header h;
  if (!rdp_decode_header(header, &h)) return -1;
  frame->type = h.type;
  frame->flags = h.flags;
  frame->seq = h.seq;
  frame->length = h.length;
  if (h.length == 0) return 1;
  const bool secret = is_secret_type(h.type);
  if (h.length <= kInlinePayloadMax && !secret) {
    rc = read_exact(frame->inline_buffer, h.length, false, false);
    if (rc <= 0) {
      clear_frame(frame);
      return rc;
    }
    frame->inline_buffer[h.length] = 0;
    frame->payload = frame->inline_buffer;
    return 1;
  }
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(h.length) + 1));
  if (buffer == nullptr) {
    clear_frame(frame);
    return -1;
  }
  rc = read_exact(buffer, h.length, false, secret);
  if (rc <= 0) {
    rdp_secure_zero(buffer, static_cast<std::size_t>(h.length) + 1);
    std::free(buffer);
    clear_frame(frame);
    return rc;
  }
  buffer[h.length] = 0;
  frame->payload = buffer;
  frame->payload_on_heap = true;
  return 1;
}

bool write_all_fd(int fd, const std::uint8_t* data, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      errno = EPIPE;
      return false;
    }
    if (errno == EINTR) continue;
    return false;
  }
  return true;
}

}  // namespace

bool rdp_reader_init(rdp_reader* reader, int fd) {
  if (reader == nullptr || fd < 0) return false;
  reader->fd = fd;
  reader->pos = 0;
  reader->fill = 0;
  reader->last_abort_check_ns = 0;
  reader->eof = false;
  std::memset(reader->buffer, 0, sizeof reader->buffer);
  reader->initialized = true;
  return true;
}

int rdp_reader_read_frame(rdp_reader* reader, rdp_frame* frame, rdp_abort_fn should_abort, void* context) {
  if (reader == nullptr || frame == nullptr || !reader->initialized) return -1;
  return read_frame_with(frame, [&](std::uint8_t* dst, std::size_t count, bool allow_clean_end, bool wipe) {
    return reader_read_exact(reader, dst, count, allow_clean_end, wipe, should_abort, context);
  });
}

void rdp_reader_destroy(rdp_reader* reader) {
  if (reader == nullptr) return;
  rdp_secure_zero(reader->buffer, sizeof reader->buffer);
  reader->pos = 0;
  reader->fill = 0;
  reader->fd = -1;
  reader->eof = false;
  reader->initialized = false;
  reader->last_abort_check_ns = 0;
}

int rdp_read_frame(int fd, rdp_frame* frame, rdp_abort_fn should_abort, void* context) {
  if (fd < 0 || frame == nullptr) return -1;
  return read_frame_with(frame, [&](std::uint8_t* dst, std::size_t count, bool allow_clean_end, bool) {
    return read_exact_fd(fd, dst, count, allow_clean_end, should_abort, context);
  });
}

void rdp_frame_free(rdp_frame* frame) {
  if (frame == nullptr) return;
  if (frame->payload_on_heap && frame->payload != nullptr) {
    rdp_secure_zero(frame->payload, static_cast<std::size_t>(frame->length) + 1);
    std::free(frame->payload);
  } else if (is_secret_type(frame->type)) {
    rdp_secure_zero(frame->inline_buffer, sizeof frame->inline_buffer);
  }
  clear_frame(frame);
}

bool rdp_writer_init(rdp_writer* writer, int fd) {
  if (writer == nullptr || fd < 0) return false;
  writer->fd = fd;
  writer->seq = 0;
  writer->broken.store(false);
  writer->initialized = true;
  return true;
}

bool rdp_writer_is_broken(const rdp_writer* writer) {
  return writer == nullptr || !writer->initialized || writer->broken.load();
}

bool rdp_writer_send_raw(rdp_writer* writer, std::uint8_t type, const void* payload, std::size_t length) {
  if (writer == nullptr || !writer->initialized || writer->fd < 0) {
    errno = EINVAL;
    return false;
  }
  if (writer->broken.load()) {
    errno = EPIPE;
    return false;
  }
  if (length > kMaxFramePayload) {
    errno = EMSGSIZE;
    return false;
  }
  if (payload == nullptr && length > 0) {
    errno = EINVAL;
    return false;
  }
  std::lock_guard lock(writer->mutex);
  if (writer->broken.load()) {
    errno = EPIPE;
    return false;
  }
  writer->seq += 1;
  std::uint8_t header[kFrameHeaderSize];
  rdp_encode_header(type, 0, writer->seq, static_cast<std::uint32_t>(length), header);
  const auto* body = static_cast<const std::uint8_t*>(payload);
  bool ok = true;
  if (length == 0) {
    ok = write_all_fd(writer->fd, header, kFrameHeaderSize);
  } else {
    iovec parts[2] = {{header, kFrameHeaderSize}, {const_cast<std::uint8_t*>(body), length}};
    const ssize_t w = writev(writer->fd, parts, 2);
    if (w >= 0) {
      const auto written = static_cast<std::size_t>(w);
      if (written == length + kFrameHeaderSize) {
        ok = true;
      } else if (written >= kFrameHeaderSize) {
        ok = write_all_fd(writer->fd, body + (written - kFrameHeaderSize), length - (written - kFrameHeaderSize));
      } else {
        ok = write_all_fd(writer->fd, header + written, kFrameHeaderSize - written) &&
             write_all_fd(writer->fd, body, length);
      }
    } else if (errno == EINTR) {
      ok = write_all_fd(writer->fd, header, kFrameHeaderSize) && write_all_fd(writer->fd, body, length);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    const int err = errno;
    if (err == EPIPE || err == EBADF) writer->broken.store(true);
    errno = err;
    return false;
  }
  return true;
}

void rdp_writer_destroy(rdp_writer* writer) {
  if (writer == nullptr) return;
  std::lock_guard lock(writer->mutex);
  writer->initialized = false;
  writer->fd = -1;
}

}  // namespace quarrin::rdp
