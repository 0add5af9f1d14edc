#pragma once
// What libssh reads of a hop's session socket, read from the kernel up to 64 KiB at a time.
//
// libssh 0.10 takes its socket 4 KiB per poll event (a fixed buffer of its socket layer) and
// polls again before every read: a stream cost a poll() and a recv() per 4 KiB, a sixth of a
// forward's hop thread. The hop library answers libssh's recv() and poll() on that one socket
// through this buffer (hop_thread.cpp), so a stream costs one recv() per 64 KiB and the polls
// the buffer can answer cost nothing. Bytes come out exactly as the kernel gave them, in order;
// an error the kernel reported while filling is handed to the next read, with its errno.
//
// One user at a time: the thread that holds the hop's loop.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quarrin::ssh {

class SocketReadAhead {
 public:
  static constexpr std::size_t kCapacity = 64 * 1024;

  SocketReadAhead() = default;
  ~SocketReadAhead();
  SocketReadAhead(const SocketReadAhead&) = delete;
  SocketReadAhead& operator=(const SocketReadAhead&) = delete;

  // The socket served. Anything held for another one is dropped: it is not this socket's.
  void serve(int fd) noexcept;
  // Forgets the socket and drops what is held (its session is going).
  void reset() noexcept;
  int fd() const noexcept { return fd_; }

  // Bytes (or an error) wait here for the next read: the socket counts as readable.
  bool holds() const noexcept { return begin_ < end_ || held_errno_ != 0; }
  // The last read from the kernel returned less than it asked for: the socket held no more then.
  bool drained() const noexcept { return drained_; }
  // A read from the kernel found the end of the stream.
  bool ended() const noexcept { return ended_; }

  // recv(2) on the served socket. Flags other than MSG_DONTWAIT and MSG_PEEK go to the kernel
  // untouched once nothing is held.
  ssize_t recv(void* buf, std::size_t len, int flags) noexcept;
  // Reads what the socket holds into the buffer without waiting (the loop saw it readable), so
  // that libssh's own poll before its read is answered here. False when nothing was read.
  bool fill() noexcept;

  // What a read brought is acknowledged before the loop waits again (TCP_QUICKACK), not after the
  // kernel's delayed-acknowledgement timer (see HopThread::acknowledge_at_once): by the next
  // segment sent on the socket, which carries the acknowledgement, or else by `settle_ack`.
  void set_quick_ack(bool on) noexcept {
    quick_ack_ = on;
    ack_owed_ = false;
  }
  // A write to the served socket took bytes: its segment acknowledges everything read before.
  void note_sent() noexcept { ack_owed_ = false; }
  // Called before the loop waits: a read since the last write is acknowledged now.
  void settle_ack() noexcept {
    if (ack_owed_) ack_at_once();
  }

  // Reads from the kernel since the socket was served, for tests and benchmarks.
  std::uint64_t kernel_reads() const noexcept { return kernel_reads_; }
  // Bytes the kernel gave since the socket was served.
  std::uint64_t kernel_bytes() const noexcept { return kernel_bytes_; }

 private:
  bool ensure_buffer() noexcept;
  void ack_at_once() noexcept;
  void owe_ack() noexcept { ack_owed_ = quick_ack_ && quick_ack_taken_; }
  ssize_t take(void* buf, std::size_t len, bool peek) noexcept;

  int fd_ = -1;
  char* buf_ = nullptr;  // kCapacity bytes once a read needed them
  std::size_t begin_ = 0, end_ = 0;
  int held_errno_ = 0;
  bool drained_ = true;
  bool ended_ = false;
  bool quick_ack_ = false;
  bool quick_ack_taken_ = true;  // the served socket takes TCP_QUICKACK
  bool ack_owed_ = false;        // bytes were read since the last write
  std::uint64_t kernel_reads_ = 0;
  std::uint64_t kernel_bytes_ = 0;
};

}  // namespace quarrin::ssh
