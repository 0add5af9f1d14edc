/*
 * Turns the records that the helper and the application exchange into big-endian bytes and back,
 * names and sizes the shared frame file, classifies characters of remote file names, stamps input
 * timings and decides which X key events the helper sends itself. The codecs and name checks keep
 * no state. The trace fills one mapped block of its file at a time, under a mutex. The key code
 * works on the shared gate: both sides write a key's claim word by compare-exchange, and the
 * helper's decision first waits for what it left to the application, then finds a learned
 * scancode, then claims the event.
 */
#include "quarrin/rdp/wire.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace quarrin::rdp {

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
// Each byte is widened to unsigned before its shift: as a plain int, a first byte of 0x80 or more
// shifted by 24 would reach the sign bit.
std::uint32_t get32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
std::uint64_t get64(const std::uint8_t* p) { return (static_cast<std::uint64_t>(get32(p)) << 32) | get32(p + 4); }

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v >> 32));
  put32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace

// Takes no size, so the caller must have all 12 bytes at hand. On failure the output keeps its old
// contents, unlike the payload decoders, which zero theirs. The type is passed on as it came,
// without a check against RdpFrameType.
bool rdp_decode_header(const std::uint8_t* bytes, rdp_frame_header* out) {
  if (bytes == nullptr || out == nullptr) return false;
  if (bytes[0] != kFrameMagic0 || bytes[1] != kFrameMagic1) return false;
  // Read and checked before the first write to the output, so a refused header leaves nothing half
  // filled.
  const std::uint32_t length = get32(bytes + 8);
  if (length > kMaxFramePayload) return false;
  out->type = bytes[2];
  out->flags = bytes[3];
  out->seq = get32(bytes + 4);
  out->length = length;
  return true;
}

bool rdp_encode_header(std::uint8_t type, std::uint8_t flags, std::uint32_t seq, std::uint32_t length,
                       std::uint8_t* out) {
  // Checked before the first byte is written: a refused call leaves the buffer as it was. A length
  // of exactly 1,048,576 still passes.
  if (out == nullptr || length > kMaxFramePayload) return false;
  out[0] = kFrameMagic0;
  out[1] = kFrameMagic1;
  out[2] = type;
  out[3] = flags;
  put32(out + 4, seq);
  put32(out + 8, length);
  return true;
}

// Checks the size alone: unknown flag bits, any coordinates and the reserved word reach the caller
// as sent. The other payload decoders follow the same pattern and leave ranges to their callers
// too.
bool rdp_decode_mouse_event(const std::uint8_t* payload, std::size_t size, rdp_mouse_event* out) {
  if (out == nullptr) return false;
  *out = {};
  if (payload == nullptr || size != kMouseEventSize) return false;
  out->flags = get16(payload);
  out->x = get16(payload + 2);
  out->y = get16(payload + 4);
  // The 16 bits are reread as two's complement, so the bytes FF 88 give -120.
  out->wheel_delta = static_cast<std::int16_t>(get16(payload + 6));
  out->reserved = get32(payload + 8);
  return true;
}

bool rdp_decode_key_event(const std::uint8_t* payload, std::size_t size, rdp_key_event* out) {
  if (out == nullptr) return false;
  *out = {};
  if (payload == nullptr || size != kKeyEventSize) return false;
  out->scancode = get16(payload);
  out->flags = get16(payload + 2);
  out->code = get32(payload + 4);
  return true;
}

bool rdp_decode_resize(const std::uint8_t* payload, std::size_t size, rdp_resize_request* out) {
  if (out == nullptr) return false;
  *out = {};
  if (payload == nullptr || size != kResizeSize) return false;
  out->width = get32(payload);
  out->height = get32(payload + 4);
  out->scale_percent = get32(payload + 8);
  return true;
}

bool rdp_decode_ping(const std::uint8_t* payload, std::size_t size, std::uint64_t* token) {
  if (token == nullptr) return false;
  *token = 0;
  if (payload == nullptr || size != kPingSize) return false;
  *token = get64(payload);
  return true;
}

bool rdp_decode_frame_ready(const std::uint8_t* payload, std::size_t size, rdp_frame_ready* out) {
  if (out == nullptr) return false;
  *out = {};
  if (payload == nullptr || size != kFrameReadySize) return false;
  out->generation = get32(payload);
  out->slot = get32(payload + 4);
  // The one 64-bit field, at bytes 8 to 15; the rectangle therefore starts at 16. The encoder must
  // keep the same offsets.
  out->sequence = get64(payload + 8);
  out->x = get32(payload + 16);
  out->y = get32(payload + 20);
  out->width = get32(payload + 24);
  out->height = get32(payload + 28);
  return true;
}

bool rdp_encode_mouse_event(const rdp_mouse_event* event, std::uint8_t* out) {
  if (event == nullptr || out == nullptr) return false;
  put16(out, event->flags);
  put16(out + 2, event->x);
  put16(out + 4, event->y);
  put16(out + 6, static_cast<std::uint16_t>(event->wheel_delta));
  put32(out + 8, event->reserved);
  return true;
}

bool rdp_encode_key_event(const rdp_key_event* event, std::uint8_t* out) {
  if (event == nullptr || out == nullptr) return false;
  put16(out, event->scancode);
  put16(out + 2, event->flags);
  put32(out + 4, event->code);
  return true;
}

bool rdp_encode_resize(const rdp_resize_request* request, std::uint8_t* out) {
  if (request == nullptr || out == nullptr) return false;
  put32(out, request->width);
  put32(out + 4, request->height);
  put32(out + 8, request->scale_percent);
  return true;
}

bool rdp_encode_ping(std::uint64_t token, std::uint8_t* out) {
  if (out == nullptr) return false;
  put64(out, token);
  return true;
}

bool rdp_encode_frame_ready(const rdp_frame_ready* record, std::uint8_t* out) {
  if (record == nullptr || out == nullptr) return false;
  put32(out, record->generation);
  put32(out + 4, record->slot);
  put64(out + 8, record->sequence);
  put32(out + 16, record->x);
  put32(out + 20, record->y);
  put32(out + 24, record->width);
  put32(out + 28, record->height);
  return true;
}

std::uint64_t rdp_shm_slot_size(std::uint32_t width, std::uint32_t height) {
  if (width < kShmMinWidth || width > kShmMaxWidth || height < kShmMinHeight || height > kShmMaxHeight) return 0;
  const std::uint64_t bytes = static_cast<std::uint64_t>(width) * kShmBytesPerPixel * height;
  // Rounds up to whole 64-byte units, so that slots laid end to end after the 64-byte header all
  // start on a multiple of 64. 321x241 needs 309,444 bytes and gets 309,504; 640x480 needs
  // 1,228,800, already a multiple, and stays.
  return (bytes + kShmSlotAlignment - 1) / kShmSlotAlignment * kShmSlotAlignment;
}

std::string rdp_shm_file_name(long pid, std::uint32_t generation, std::uint32_t random) {
  // The longest name is 57 characters (a 20-character number for the pid, 10 digits for the
  // generation), so it is never cut short.
  char name[96];
  std::snprintf(name, sizeof name, "quarrin-rdp-%ld-g%u-%08x.shm", pid, generation, random);
  return name;
}

// Works inwards from both ends: prefix and suffix, then the two dashes, then the digits.
// "quarrin-rdp-4242-g7-00c0ffee.shm" leaves "4242-g7-00c0ffee", with the dashes at 4 and 7 and
// eight hex digits after the second, and gives pid 4242 and generation 7.
bool rdp_shm_parse_file_name(std::string_view name, long* pid, std::uint32_t* generation) {
  constexpr std::string_view prefix = "quarrin-rdp-";
  constexpr std::string_view suffix = ".shm";
  // The length test must come first: it keeps the suffix position from going below zero and stops
  // prefix and suffix from sharing characters.
  if (name.size() < prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return false;
  }
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // <digits>-g<digits>-<8 lower-case hex digits>
  auto digits = [](std::string_view s, std::uint64_t limit, std::uint64_t* value) {
    // Ten digits cannot overflow 64 bits, so the limit is compared with the true value: a
    // generation of 4294967296 is refused instead of wrapping to 0.
    if (s.empty() || s.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > limit) return false;
    *value = v;
    return true;
  };
  const std::size_t dash = rest.find("-g");
  if (dash == std::string_view::npos) return false;
  const std::size_t dash2 = rest.find('-', dash + 2);
  if (dash2 == std::string_view::npos || rest.size() - dash2 - 1 != 8) return false;
  for (char c : rest.substr(dash2 + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::uint64_t p = 0, g = 0;
  if (!digits(rest.substr(0, dash), 0x7FFFFFFF, &p) ||
      !digits(rest.substr(dash + 2, dash2 - dash - 2), 0xFFFFFFFF, &g)) {
    return false;
  }
  // Either output may be null when the caller does not need it. Both are written only here, after
  // the whole name has passed.
  if (pid != nullptr) *pid = static_cast<long>(p);
  if (generation != nullptr) *generation = static_cast<std::uint32_t>(g);
  return true;
}

bool rdp_remote_name_refuses(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool rdp_remote_name_hides(char32_t c) noexcept {
  // Unicode's format characters (general category Cf) but the refused ones, and the fillers.
  static constexpr char32_t kHidden[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x180E, 0x180E},   {0x200B, 0x200F},
      {0x2060, 0x2064},   {0x206A, 0x206F},   {0x3164, 0x3164},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  // Both ends of a range are included; a single character is a range with equal ends. The refused
  // characters fall in the gaps of the table, so this function answers false for them and a caller
  // needs both tests.
  for (const auto& range : kHidden)
    if (c >= range[0] && c <= range[1]) return true;
  return false;
}

// ---- The input trace --------------------------------------------------------------------------

RdpInputTrace::RdpInputTrace(const char* path, std::size_t block) : block_(block < 4096 ? 4096 : block) {
  // Opened for reading as well because a shared writable mapping needs a descriptor that can read.
  // With no path, or when the open fails, fd_ stays -1 and every stamp returns at once.
  if (path != nullptr && path[0] != '\0') fd_ = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

RdpInputTrace::~RdpInputTrace() {
  if (map_ != nullptr) ::munmap(map_, map_length_);
  if (fd_ >= 0) ::close(fd_);
}

// Appends a block of newlines (under O_APPEND one write lands whole at the end, whatever the other
// writer appends meanwhile), and maps it from the page it starts in.
bool RdpInputTrace::take_block() noexcept {
  // Called with mu_ held. The old block's lines stay in the file after the unmapping, since the
  // mapping is shared. The fields are reset first, so that a failure below leaves no mapping and
  // the next stamp tries again.
  if (map_ != nullptr) ::munmap(map_, map_length_);
  map_ = nullptr;
  map_length_ = at_ = 0;
  const std::vector<char> newlines(block_, '\n');
  if (::write(fd_, newlines.data(), block_) != static_cast<ssize_t>(block_)) return false;
  // After an append the descriptor's offset stands at the end of what this write added. Another
  // process that opened the file itself has its own offset, so its appends do not move this one.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (end < static_cast<off_t>(block_) || page <= 0) return false;
  const off_t start = end - static_cast<off_t>(block_);
  // A mapping must start on a page boundary. With 4,096-byte pages and a block from 10,000 to
  // 272,144, it starts at 8,192 and at_ becomes 1,808. The bytes before at_ belong to earlier
  // blocks and must not be written.
  const off_t from = start - start % page;
  void* m = ::mmap(nullptr, static_cast<std::size_t>(end - from), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                   fd_, from);
  if (m == MAP_FAILED) return false;
  map_ = static_cast<char*>(m);
  map_length_ = static_cast<std::size_t>(end - from);
  at_ = static_cast<std::size_t>(start - from);
  return true;
}

void RdpInputTrace::stamp(const char* stage, std::int64_t ns) noexcept {
  if (fd_ < 0) return;
  char line[96];
  const int n = std::snprintf(line, sizeof line, "%s %lld\n", stage, static_cast<long long>(ns));
  // A line that would have been cut is dropped whole, so readers never meet one without its number
  // or its newline.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return;
  std::lock_guard lock(mu_);
  // A line is never split over two blocks: when the rest is too short it stays as newlines and a
  // new block is taken.
  if ((map_ == nullptr || map_length_ - at_ < static_cast<std::size_t>(n)) && !take_block()) return;
  std::memcpy(map_ + at_, line, static_cast<std::size_t>(n));
  at_ += static_cast<std::size_t>(n);
}

void rdp_trace_input_stage(const char* stage) noexcept {
  // Set up once, on the first stamp of any thread, so a later change of the environment variable
  // has no effect.
  static RdpInputTrace* const trace = [] {
    const char* path = std::getenv("QUARRIN_RDP_INPUT_TRACE");
    // Kept to the process's end: stamps may come from any thread until then.
    return path != nullptr && path[0] != '\0' ? new RdpInputTrace(path) : nullptr;
  }();
  if (trace == nullptr) return;
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return;
  trace->stamp(stage, static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

// ---- Keys the helper reads from the X display itself -----------------------------------------

namespace {

constexpr std::uint16_t kShiftMask = 0x0001, kLockMask = 0x0002, kNumLockMask = 0x0010;
constexpr std::uint16_t kButtonMasks = 0x1F00, kGroupMask = 0x6000;

// X times wrap after 49 days: compared as the signed difference.
bool not_before(std::uint32_t a, std::uint32_t b) noexcept { return static_cast<std::int32_t>(a - b) >= 0; }

}  // namespace

// Builds an index from 0 to 31, a row of the gate's scancode table: Shift adds 1, Lock 2, Num Lock
// 4 and the group 8 times its number. A state of 0x2011 (group 1, Num Lock, Shift) gives 13. Test
// for -1 before indexing.
int rdp_key_gate_level(std::uint16_t x_state) noexcept {
  if ((x_state & ~(kShiftMask | kLockMask | kNumLockMask | kButtonMasks | kGroupMask)) != 0) return -1;
  return ((x_state & kShiftMask) != 0 ? 1 : 0) | ((x_state & kLockMask) != 0 ? 2 : 0) |
         ((x_state & kNumLockMask) != 0 ? 4 : 0) | (((x_state & kGroupMask) >> 13) << 3);
}

// Bits 0 to 31 hold the time, 32 the release, 33 and 34 the owner, 35 the noted mark and 40 to 63
// the count. An application's press at time 1000 with count 5 is 0x0502000003E8. One word lets a
// single compare-exchange change all of it, and a zero word reads as unclaimed.
std::uint64_t rdp_key_claim_pack(const RdpKeyClaim& c) noexcept {
  return static_cast<std::uint64_t>(c.time) | (c.release ? 1ull << 32 : 0) |
         static_cast<std::uint64_t>(static_cast<std::uint8_t>(c.owner) & 3) << 33 | (c.noted ? 1ull << 35 : 0) |
         static_cast<std::uint64_t>(c.seq & 0xFFFFFF) << 40;
}

RdpKeyClaim rdp_key_claim_unpack(std::uint64_t w) noexcept {
  return {static_cast<std::uint32_t>(w), ((w >> 32) & 1) != 0, static_cast<RdpKeyOwner>((w >> 33) & 3),
          ((w >> 35) & 1) != 0, static_cast<std::uint32_t>(w >> 40) & 0xFFFFFF};
}

// Succeeds only on an unclaimed word or one with an older time. With 500 in the word, events at
// 500 or 400 are refused and one at 501 is claimed.
bool rdp_key_claim_by_helper(std::uint64_t& word, std::uint32_t time, bool release) noexcept {
  std::atomic_ref<std::uint64_t> w(word);
  std::uint64_t seen = w.load(std::memory_order_acquire);
  for (;;) {
    const RdpKeyClaim c = rdp_key_claim_unpack(seen);
    // The application is at this event or past it: it is the application's.
    if (c.owner != RdpKeyOwner::none && not_before(c.time, time)) return false;
    // A failed exchange puts the current word into seen, so the next round tests the owner and
    // time again and notices a claim made meanwhile.
    if (w.compare_exchange_weak(seen, rdp_key_claim_pack({time, release, RdpKeyOwner::helper, false, 0}),
                                std::memory_order_acq_rel))
      return true;
  }
}

bool rdp_key_claim_by_application(std::uint64_t& word, std::uint32_t time, bool release, std::uint32_t seq) noexcept {
  std::atomic_ref<std::uint64_t> w(word);
  std::uint64_t seen = w.load(std::memory_order_acquire);
  for (;;) {
    RdpKeyClaim c = rdp_key_claim_unpack(seen);
    // Time and direction must both match. An already noted claim does not count, so a repeated
    // call for the same event does not report the helper's claim twice.
    const bool helpers = c.owner == RdpKeyOwner::helper && !c.noted && c.time == time && c.release == release;
    if (helpers) {
      c.noted = true;
      // The application's count replaces the helper's 0; rdp_key_claim_handled compares it with
      // handled_seq.
      c.seq = seq;
      if (w.compare_exchange_weak(seen, rdp_key_claim_pack(c), std::memory_order_acq_rel)) return true;
      continue;
    }
    if (w.compare_exchange_weak(seen, rdp_key_claim_pack({time, release, RdpKeyOwner::application, false, seq}),
                                std::memory_order_acq_rel))
      return false;
  }
}

bool rdp_key_claim_handled(std::uint64_t word, std::uint32_t time, bool release, std::uint32_t handled_seq) noexcept {
  const RdpKeyClaim c = rdp_key_claim_unpack(word);
  if (c.owner == RdpKeyOwner::none) return false;
  const bool this_one = c.time == time && c.release == release;
  // At equal times a release counts as later than a press, but not the other way round.
  const bool later = c.time != time ? not_before(c.time, time) : (!release && c.release);
  if (!this_one && !later) return false;
  // Seen by the application (its own claim, or the helper's it has noted): ended once its count
  // of handled events covers it.
  if (c.owner == RdpKeyOwner::helper && !c.noted) return later;
  // The counts are compared modulo 24 bits, and the shift by 8 brings bit 23 to the sign position.
  // A claim of 5 against a handled count of 4 is negative, so not ended; 0xFFFFFF against
  // 0x1000001 differs by 2 and is ended. This holds while the two are less than 8,388,608 apart.
  return static_cast<std::int32_t>(((handled_seq - c.seq) & 0xFFFFFF) << 8) >= 0;
}

// Runs through its conditions in order and leaves the event to the application at the first that
// fails; out is then untouched. It must be called for every key event, since it also records the
// times and the pending event that later decisions rest on.
bool RdpDirectKeys::decide(RdpKeyGate& gate, std::uint8_t code, std::uint32_t time, std::uint16_t x_state, bool release,
                           std::uint64_t frames_read, rdp_key_event* out) noexcept {
  // Two events of one key within the same millisecond could not be told apart by their claims.
  const bool same_time = seen[code] && last_time[code] == time;
  // Updated only after same_time is known. The seen flag tells a first event at time 0 from the
  // array's initial 0.
  seen[code] = true;
  last_time[code] = time;
  const std::uint16_t pressed = down[code];
  auto leave = [&] {
    // Replaces any older pending event. Both sides see the keys in the same order, so waiting for
    // the newest covers those before it. From here on no key is sent directly until the
    // application has handled this one.
    key = {true, code, time, release};
    if (release) down[code] = 0;
    return false;
  };
  if (same_time) return leave();
  if (press_pending && not_before(rdp_gate_load(gate.handled_time), press_time)) press_pending = false;
  // Looks at the claim word of the pending key, which may be another key than the current one.
  if (key.set && rdp_key_claim_handled(rdp_gate_load(gate.claims[key.code]), key.time, key.release,
                                       rdp_gate_load(gate.handled_seq)))
    key.set = false;
  if (press_pending || key.set || frames_read != rdp_gate_load(gate.frames_issued) || rdp_gate_load(gate.armed) != 1)
    return leave();
  std::uint16_t entry = 0;
  if (release) {
    if (pressed == 0) return leave();
    // A release reuses the entry its press was sent with, so both carry the same scancode even if
    // a modifier or the group changed in between. Without a press of its own the helper leaves the
    // release alone.
    entry = pressed;
  } else {
    const int level = rdp_key_gate_level(x_state);
    if (level < 0) return leave();
    // The X state and the canvas must agree on Shift; otherwise the learned scancode would arrive
    // under a different Shift state on the remote side than the one it was learned for.
    if (((x_state & kShiftMask) != 0) != (rdp_gate_load(gate.shift_held) == 1)) return leave();
    entry = rdp_gate_load(gate.scancodes[level][code]);
    // The learned bit also makes every accepted entry nonzero, which down relies on to mean
    // pressed.
    if ((entry & kKeyGateLearned) == 0) return leave();
  }
  // The claim comes last because it is visible to the application: once it succeeds, the event has
  // to be sent. If the application got there first, nothing has been changed and the event is left
  // to it.
  if (!rdp_key_claim_by_helper(gate.claims[code], time, release)) return leave();
  down[code] = release ? 0 : entry;
  // Relaxed is enough for a plain count that orders no other data.
  std::atomic_ref<std::uint32_t>(gate.helper_sent).fetch_add(1, std::memory_order_relaxed);
  *out = {};
  // An entry of 0x811E gives scancode 0x1E with the extended flag: flags 5 for the press and 6 for
  // the release.
  out->scancode = static_cast<std::uint16_t>(entry & 0xFF);
  out->flags = static_cast<std::uint16_t>((release ? key_flags::kRelease : key_flags::kDown) |
                                          ((entry & kKeyGateExtended) != 0 ? key_flags::kExtended : 0));
  return true;
}

}  // namespace quarrin::rdp
