#include "socket_read_ahead.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarrin::ssh {

SocketReadAhead::~SocketReadAhead() { std::free(buf_); }

void SocketReadAhead::serve(int fd) noexcept {
  if (fd == fd_) return;
  reset();
  fd_ = fd;
}

void SocketReadAhead::reset() noexcept {
  fd_ = -1;
  quick_ack_taken_ = true;
  ack_owed_ = false;
  begin_ = end_ = 0;
  held_errno_ = 0;
  drained_ = true;
  ended_ = false;
  kernel_reads_ = 0;
  kernel_bytes_ = 0;
}

void SocketReadAhead::ack_at_once() noexcept {
  ack_owed_ = false;
  if (!quick_ack_ || !quick_ack_taken_) return;
  // The kernel leaves quick-ack mode by itself: asked again after every read not acknowledged
  // by a write. Set with an acknowledgement pending, the option sends it at once.
  const int on = 1;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) quick_ack_taken_ = false;  // not TCP
}

bool SocketReadAhead::ensure_buffer() noexcept {
  if (!buf_) buf_ = static_cast<char*>(std::malloc(kCapacity));
  return buf_ != nullptr;
}

ssize_t SocketReadAhead::take(void* buf, std::size_t len, bool peek) noexcept {
  const std::size_t n = std::min(len, end_ - begin_);
  std::memcpy(buf, buf_ + begin_, n);
  if (!peek) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  return static_cast<ssize_t>(n);
}

ssize_t SocketReadAhead::recv(void* buf, std::size_t len, int flags) noexcept {
  const bool peek = (flags & MSG_PEEK) != 0;
  if (begin_ < end_) return len == 0 ? 0 : take(buf, len, peek);
  if (held_errno_ != 0) {
    errno = held_errno_;
    if (!peek) held_errno_ = 0;
    return -1;
  }
  // Anything unusual, or no memory for the buffer: the kernel answers, as it would have.
  if ((flags & ~MSG_DONTWAIT) != 0 || len == 0 || fd_ < 0 || !ensure_buffer()) {
    const ssize_t n = ::recvfrom(fd_, buf, len, flags, nullptr, nullptr);
    if (n == 0 && len > 0 && !(flags & MSG_PEEK)) ended_ = true;
    if (n > 0 && !(flags & MSG_PEEK)) {
      owe_ack();
      kernel_bytes_ += static_cast<std::size_t>(n);
    }
    return n;
  }
  // What was asked for lands where it was asked for; what the socket holds beyond it, here.
  iovec iov[2] = {{buf, len}, {buf_, kCapacity}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  const ssize_t n = ::recvmsg(fd_, &msg, flags);
  const int saved = errno;
  ++kernel_reads_;
  if (n < 0) {
    drained_ = saved == EAGAIN || saved == EWOULDBLOCK;
    errno = saved;
    return n;
  }
  const auto got = static_cast<std::size_t>(n);
  if (got > 0) owe_ack();
  kernel_bytes_ += got;
  errno = saved;
  drained_ = got < len + kCapacity;
  if (got == 0) ended_ = true;
  if (got <= len) return n;
  begin_ = 0;
  end_ = got - len;
  return static_cast<ssize_t>(len);
}

bool SocketReadAhead::fill() noexcept {
  if (holds() || fd_ < 0 || !ensure_buffer()) return false;
  const int before = errno;
  const ssize_t n = ::recvfrom(fd_, buf_, kCapacity, MSG_DONTWAIT, nullptr, nullptr);
  const int saved = errno;
  ++kernel_reads_;
  if (n > 0) {
    owe_ack();
    errno = before;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    kernel_bytes_ += end_;
    drained_ = end_ < kCapacity;
    return true;
  }
  errno = before;
  drained_ = true;
  if (n == 0) ended_ = true;
  // The end of the stream stays in the kernel for libssh's own read to find. An error does not
  // (the kernel reports it once): it waits here for that read.
  if (n == 0 || saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR) return false;
  held_errno_ = saved;
  return true;
}

}  // namespace quarrin::ssh
