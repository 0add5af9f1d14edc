#pragma once
// Reading and writing frames on the helper's descriptors: the buffered reader of the main loop,
// the unbuffered one of the self-tests, and the writer every thread of the helper shares.
//
//   rdp_reader* r = new rdp_reader{};  rdp_reader_init(r, 0);
//   rdp_frame f;
//   int rc = rdp_reader_read_frame(r, &f, should_stop, ctx);   // 1 frame, 0 end or stop, -1 error
//   ... use f.type, f.payload (always followed by a zero byte), f.length ...
//   rdp_frame_free(&f);                                         // wipes connect and clipboard payloads
//
// Functions report success as a boolean and leave errno set on I/O failures.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "quarrin/rdp/wire.hpp"

namespace quarrin::rdp {

inline constexpr std::size_t kReadAheadSize = 64 * 1024;
inline constexpr std::size_t kInlinePayloadMax = 256;
// The reader calls its abort callback at least this often while it waits or reads.
inline constexpr std::int64_t kAbortCheckIntervalNs = 250'000'000;
inline constexpr int kPollTimeoutMs = 250;

// Answers true when the reader should stop (treated as end of input).
using rdp_abort_fn = bool (*)(void* context);

struct rdp_frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t length = 0;
  std::uint8_t* payload = nullptr;  // null when length is 0
  bool payload_on_heap = false;
  std::uint8_t inline_buffer[kInlinePayloadMax + 1] = {};
};

struct rdp_reader {
  int fd = -1;
  std::uint8_t buffer[kReadAheadSize];
  std::size_t pos = 0;
  std::size_t fill = 0;
  std::int64_t last_abort_check_ns = 0;  // 0: never
  bool eof = false;
  bool initialized = false;
};

struct rdp_writer {
  int fd = -1;
  std::mutex mutex;
  std::uint32_t seq = 0;
  std::atomic<bool> broken{false};
  bool initialized = false;
};

bool rdp_reader_init(rdp_reader* reader, int fd);
int rdp_reader_read_frame(rdp_reader* reader, rdp_frame* frame, rdp_abort_fn should_abort, void* context);
// Wipes the read-ahead; does not close the descriptor.
void rdp_reader_destroy(rdp_reader* reader);
// Unbuffered, for the self-tests: the same results without a read-ahead.
int rdp_read_frame(int fd, rdp_frame* frame, rdp_abort_fn should_abort, void* context);
void rdp_frame_free(rdp_frame* frame);

bool rdp_writer_init(rdp_writer* writer, int fd);
bool rdp_writer_send_raw(rdp_writer* writer, std::uint8_t type, const void* payload, std::size_t length);
bool rdp_writer_is_broken(const rdp_writer* writer);
void rdp_writer_destroy(rdp_writer* writer);

// Overwrites with zeros in a way the compiler cannot remove; nothing for null or length 0.
void rdp_secure_zero(void* buffer, std::size_t length);
// CLOCK_MONOTONIC in nanoseconds, 0 when it cannot be read.
std::int64_t monotonic_now_ns();

}  // namespace quarrin::rdp
