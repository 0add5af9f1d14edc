#pragma once
// What the RDP helper and the application agree on byte for byte: the frame header and its
// types, the fixed binary payloads, and the shared-memory frame file's header. Both ends link
// this library; it has no I/O and no dependencies, and its tests hold golden byte vectors.
//
//   std::uint8_t header[kFrameHeaderSize];
//   rdp_encode_header(RdpFrameType::ping, 0, seq, 8, header);
//   rdp_frame_header h;
//   if (!rdp_decode_header(header, &h)) ...;      // bad magic or a length above the limit
//
// Multi-byte fields of frames are big-endian. The shared-memory header is in the machine's own
// byte order (both processes run on the same machine).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace quarrin::rdp {

// ---- Frames -------------------------------------------------------------------------------

inline constexpr std::uint8_t kFrameMagic0 = 0x51;  // 'Q'
inline constexpr std::uint8_t kFrameMagic1 = 0x44;  // 'D'
inline constexpr std::size_t kFrameHeaderSize = 12;
// The largest payload either side may send or accept.
inline constexpr std::uint32_t kMaxFramePayload = 1024 * 1024;

enum class RdpFrameType : std::uint8_t {
  // application to helper
  connect = 1,
  disconnect = 2,
  mouseEvent = 3,
  keyEvent = 4,
  resize = 5,
  clipboardText = 6,
  certDecision = 7,
  ping = 8,
  specialKey = 9,
  clipboardFiles = 10,
  clipboardFileFetch = 11,
  clipboardFileCancel = 12,
  // The X window whose keys the helper reads itself (a u32, 0 for none): see RdpKeyGate.
  keyWindow = 13,
  // helper to application
  stateChanged = 129,
  surfaceReady = 130,
  frameReady = 131,
  clipboardUpdate = 132,
  certPrompt = 133,
  cursorUpdate = 134,
  pong = 135,
  metrics = 136,
  clipboardFileList = 137,
  clipboardFileReady = 138,
};

struct rdp_frame_header {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t length = 0;
};

// False when a pointer is missing, the magic differs or the length exceeds kMaxFramePayload.
bool rdp_decode_header(const std::uint8_t* bytes, rdp_frame_header* out);
// Writes the 12 header bytes; false for a missing output or a length above kMaxFramePayload.
bool rdp_encode_header(std::uint8_t type, std::uint8_t flags, std::uint32_t seq, std::uint32_t length,
                       std::uint8_t* out);

// ---- Fixed payloads -----------------------------------------------------------------------
// A decoder accepts exactly its size and nothing else; on failure it leaves its output zeroed.

inline constexpr std::size_t kMouseEventSize = 12;
inline constexpr std::size_t kKeyEventSize = 8;
inline constexpr std::size_t kResizeSize = 12;
inline constexpr std::size_t kPingSize = 8;
inline constexpr std::size_t kFrameReadySize = 32;

namespace mouse_flags {
inline constexpr std::uint16_t kMove = 0x0001;
inline constexpr std::uint16_t kDown = 0x0002;  // absent: up
inline constexpr std::uint16_t kLeft = 0x0004;
inline constexpr std::uint16_t kRight = 0x0008;
inline constexpr std::uint16_t kMiddle = 0x0010;
inline constexpr std::uint16_t kWheel = 0x0020;
inline constexpr std::uint16_t kHWheel = 0x0040;
inline constexpr std::uint16_t kExtra1 = 0x0080;
inline constexpr std::uint16_t kExtra2 = 0x0100;
}  // namespace mouse_flags

namespace key_flags {
inline constexpr std::uint16_t kDown = 0x0001;
inline constexpr std::uint16_t kRelease = 0x0002;
inline constexpr std::uint16_t kExtended = 0x0004;
inline constexpr std::uint16_t kUnicode = 0x0008;
inline constexpr std::uint16_t kSync = 0x0010;
}  // namespace key_flags

// Special keys (the JSON action names of frame type 9 map to these numbers).
enum class RdpSpecialKey : std::uint32_t {
  ctrl_alt_del = 1,
  win_key = 2,
  alt_tab = 3,
  ctrl_shift_esc = 4,
  print_screen = 5,
};

struct rdp_mouse_event {
  std::uint16_t flags = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::int16_t wheel_delta = 0;
  std::uint32_t reserved = 0;
};

struct rdp_key_event {
  std::uint16_t scancode = 0;
  std::uint16_t flags = 0;
  // The code point of a Unicode event, the lock states of a synchronise event, else 0.
  std::uint32_t code = 0;
};

struct rdp_resize_request {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t scale_percent = 0;
};

struct rdp_frame_ready {
  std::uint32_t generation = 0;
  std::uint32_t slot = 0;
  std::uint64_t sequence = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

bool rdp_decode_mouse_event(const std::uint8_t* payload, std::size_t size, rdp_mouse_event* out);
bool rdp_decode_key_event(const std::uint8_t* payload, std::size_t size, rdp_key_event* out);
bool rdp_decode_resize(const std::uint8_t* payload, std::size_t size, rdp_resize_request* out);
bool rdp_decode_ping(const std::uint8_t* payload, std::size_t size, std::uint64_t* token);
bool rdp_decode_frame_ready(const std::uint8_t* payload, std::size_t size, rdp_frame_ready* out);

// Encoders write exactly their payload's size; false only for a missing pointer.
bool rdp_encode_mouse_event(const rdp_mouse_event* event, std::uint8_t* out);
bool rdp_encode_key_event(const rdp_key_event* event, std::uint8_t* out);
bool rdp_encode_resize(const rdp_resize_request* request, std::uint8_t* out);
bool rdp_encode_ping(std::uint64_t token, std::uint8_t* out);  // also the pong
bool rdp_encode_frame_ready(const rdp_frame_ready* record, std::uint8_t* out);

// ---- Shared-memory frame file -------------------------------------------------------------

inline constexpr std::uint32_t kShmMagic = 0x514E5244;  // the bytes "DRNQ"
inline constexpr std::uint32_t kShmVersion = 2;
inline constexpr std::uint32_t kShmSlotCount = 3;
inline constexpr std::size_t kShmHeaderSize = 64;
inline constexpr std::uint32_t kShmNoReader = 0xFFFFFFFF;
inline constexpr std::uint32_t kShmMinWidth = 320;
inline constexpr std::uint32_t kShmMaxWidth = 7680;
inline constexpr std::uint32_t kShmMinHeight = 240;
inline constexpr std::uint32_t kShmMaxHeight = 4320;
inline constexpr std::uint32_t kShmBytesPerPixel = 4;  // blue, green, red, alpha
inline constexpr std::size_t kShmSlotAlignment = 64;
// Longest full path of a frame file, in characters.
inline constexpr std::size_t kShmMaxPathLength = 1279;
inline constexpr std::string_view kShmPixelFormat = "bgra8888";

struct RdpShmHeader {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t generation;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t stride;
  std::uint64_t slotSize;
  std::uint32_t frontIndex;  // written by the helper
  std::uint32_t readerSlot;  // written by the reader only, after creation
  std::uint64_t frameSeq;    // written by the helper, after frontIndex
  std::uint32_t slotCount;
  std::uint8_t reserved[12];
};
static_assert(sizeof(RdpShmHeader) == kShmHeaderSize);
static_assert(offsetof(RdpShmHeader, generation) == 8);
static_assert(offsetof(RdpShmHeader, slotSize) == 24);
static_assert(offsetof(RdpShmHeader, frontIndex) == 32);
static_assert(offsetof(RdpShmHeader, readerSlot) == 36);
static_assert(offsetof(RdpShmHeader, frameSeq) == 40);
static_assert(offsetof(RdpShmHeader, slotCount) == 48);

// Stride times height, rounded up to a multiple of 64; 0 for a size outside the limits.
std::uint64_t rdp_shm_slot_size(std::uint32_t width, std::uint32_t height);
// Bytes from the start of the file to slot `index`.
inline std::uint64_t rdp_shm_slot_offset(std::uint32_t index, std::uint64_t slot_size) {
  return kShmHeaderSize + static_cast<std::uint64_t>(index) * slot_size;
}
inline std::uint64_t rdp_shm_file_size(std::uint64_t slot_size) { return kShmHeaderSize + kShmSlotCount * slot_size; }

// "quarrin-rdp-<pid>-g<generation>-<8 hex digits>.shm"
std::string rdp_shm_file_name(long pid, std::uint32_t generation, std::uint32_t random);
// The pid and generation of a frame file's name; false for any other name.
bool rdp_shm_parse_file_name(std::string_view name, long* pid, std::uint32_t* generation);

// Atomic accessors of the header fields two processes share. The reader pins a slot by storing
// readerSlot and then loading frontIndex again; the writer stores frontIndex and later loads
// readerSlot to choose its next slot. Each side's store must be seen before its own later load
// (a store-load order that acquire and release do not give), so those four accesses are
// sequentially consistent; frameSeq is loaded with acquire, after the front index it follows.
inline std::uint32_t rdp_shm_load_front_index(RdpShmHeader* h) {
  return std::atomic_ref<std::uint32_t>(h->frontIndex).load(std::memory_order_seq_cst);
}
inline std::uint64_t rdp_shm_load_frame_seq(RdpShmHeader* h) {
  return std::atomic_ref<std::uint64_t>(h->frameSeq).load(std::memory_order_acquire);
}
inline std::uint32_t rdp_shm_load_reader_slot(RdpShmHeader* h) {
  return std::atomic_ref<std::uint32_t>(h->readerSlot).load(std::memory_order_seq_cst);
}
inline void rdp_shm_store_reader_slot(RdpShmHeader* h, std::uint32_t slot) {
  std::atomic_ref<std::uint32_t>(h->readerSlot).store(slot, std::memory_order_seq_cst);
}
inline void rdp_shm_store_front_index(RdpShmHeader* h, std::uint32_t slot) {
  std::atomic_ref<std::uint32_t>(h->frontIndex).store(slot, std::memory_order_seq_cst);
}
inline void rdp_shm_store_frame_seq(RdpShmHeader* h, std::uint64_t seq) {
  std::atomic_ref<std::uint64_t>(h->frameSeq).store(seq, std::memory_order_seq_cst);
}

// ---- Names of the server's clipboard files --------------------------------------------------

// Both ends treat a file name from the server as the application treats outside launch text. A
// character that refuses the name: C0 and C1 controls, DEL, the bidirectional embeddings,
// overrides and isolates (U+202A to U+202E, U+2066 to U+2069).
bool rdp_remote_name_refuses(char32_t c) noexcept;
// A character that draws nothing, which the helper writes out as "<U+XXXX>" (the application
// never sees one): the other format characters (zero-width spaces and joiners, direction marks,
// the byte-order mark, tags, ...) and the Hangul fillers.
bool rdp_remote_name_hides(char32_t c) noexcept;

// ---- Keys the helper reads from the X display itself -----------------------------------------

// Under X11 the helper selects the key events of the application's window on a connection of its
// own and sends a key into FreeRDP as it arrives, without the hop through the application's main
// thread and the pipe, when the application has said that such a key is the canvas's and would go
// out as that very scancode. Both see every key event of the window, in the same order; they
// meet in this block of shared memory (made by the application, handed to the helper as a
// descriptor), which is all atomics:
// - the application publishes whether the canvas would take the next plain key (`armed`), whether
//   it holds Shift on the remote side, how far its own handling of key and pointer events has got,
//   and how many frames it has queued for the helper; and it learns, for each key and modifier
//   level, the scancode the canvas sent for a plain press;
// - each key event is claimed by exactly one side through its key code's claim word: the helper
//   before it sends the key, the application when its main thread takes the event off X. A key
//   the helper claimed is the canvas's wherever the focus has gone since (sent, only noted there).
// The helper sends a key only when everything that came before it has been handled by the
// application: the last key it left to the application (its claim shows it handled), the last
// button press anywhere (an input event at least as new handled), every frame queued (read).
inline constexpr std::uint32_t kKeyGateMagic = 0x314B4751;  // "QGK1" in memory
inline constexpr std::size_t kKeyGateLevels = 32;           // Shift, Lock, Num Lock, 4 groups
inline constexpr std::uint16_t kKeyGateLearned = 0x8000;    // a scancode entry that is set
inline constexpr std::uint16_t kKeyGateExtended = 0x0100;

struct RdpKeyGate {
  std::uint32_t magic;
  std::uint32_t armed;                           // application: 1 while a plain key is the canvas's
  std::uint32_t shift_held;                      // application: 1 while the canvas holds Shift (and nothing else) down
  std::uint32_t handled_seq;                     // application: key events taken off X whose handling has ended
  std::uint32_t handled_time;                    // application: the newest X time among the input events handled
  std::uint32_t helper_sent;                     // helper: keys it sent itself
  std::uint64_t frames_issued;                   // application: frames queued for the helper
  std::uint64_t claims[256];                     // per X key code, below
  std::uint16_t scancodes[kKeyGateLevels][256];  // application: learned, kKeyGateLearned | ext | code
};

// The block's size, which both sides check.
inline constexpr std::size_t kKeyGateSize = sizeof(RdpKeyGate);

template <class T>
inline T rdp_gate_load(const T& field) noexcept {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}
template <class T>
inline void rdp_gate_store(T& field, T value) noexcept {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// The modifier level of an X key event's state (Shift, Lock, Num Lock and the XKB group, with
// mouse buttons held ignored); -1 when any other modifier (Control, Alt, Super, AltGr) is down.
int rdp_key_gate_level(std::uint16_t x_state) noexcept;

// A claim word: the X time of the key code's last event, whether it was a release, who took it
// (the application, with its count of key events, or the helper) and whether the application has
// seen the helper's claim.
enum class RdpKeyOwner : std::uint8_t { none = 0, application = 1, helper = 2 };
struct RdpKeyClaim {
  std::uint32_t time = 0;
  bool release = false;
  RdpKeyOwner owner = RdpKeyOwner::none;
  bool noted = false;
  std::uint32_t seq = 0;  // the application's count, 24 bits
};
std::uint64_t rdp_key_claim_pack(const RdpKeyClaim& c) noexcept;
RdpKeyClaim rdp_key_claim_unpack(std::uint64_t word) noexcept;

// The helper's claim of an event: false when the application took this event (or a later one of
// the key) first.
bool rdp_key_claim_by_helper(std::uint64_t& word, std::uint32_t time, bool release) noexcept;
// The application's claim when its main thread takes the event off X, with its count: true when
// the helper took it (and sent it) first, which is then marked as seen.
bool rdp_key_claim_by_application(std::uint64_t& word, std::uint32_t time, bool release, std::uint32_t seq) noexcept;
// Whether the application has ended its handling of the event (time, release) of this key code.
bool rdp_key_claim_handled(std::uint64_t word, std::uint32_t time, bool release, std::uint32_t handled_seq) noexcept;

// The helper's side: what it remembers between events, and its decision for each key event.
struct RdpDirectKeys {
  struct Pending {
    bool set = false;
    std::uint8_t code = 0;
    std::uint32_t time = 0;
    bool release = false;
  };
  Pending key;                 // the newest key event left to the application
  bool press_pending = false;  // a button press not yet covered by the application's handling
  std::uint32_t press_time = 0;
  std::uint16_t down[256] = {};  // keys it pressed itself: their entry, else 0
  std::uint32_t last_time[256] = {};
  bool seen[256] = {};

  void note_button_press(std::uint32_t time) noexcept {
    press_pending = true;
    press_time = time;
  }
  // The key event to send for this X key event, or false to leave it to the application.
  // `frames_read` is how many frames the helper has taken in.
  bool decide(RdpKeyGate& gate, std::uint8_t code, std::uint32_t time, std::uint16_t x_state, bool release,
              std::uint64_t frames_read, rdp_key_event* out) noexcept;
};

// ---- The input trace --------------------------------------------------------------------------

// Where a key spends its time, for the input benchmark: lines of "<stage> <monotonic ns>" in one
// file that the application and its helper both write. A stamp is a copy into a block of the file
// mapped into memory, with no system call: a write to the file on every stamp cost 8-20 us (the
// file system's journal after each idle gap) and inflated the very stages it timed. Each writer
// appends blocks of newlines of its own (one append each, so two processes never share bytes) and
// fills them; the readers skip the empty lines left over. Safe from any thread.
class RdpInputTrace {
 public:
  static constexpr std::size_t kDefaultBlock = 256 * 1024;
  // Nothing is written when the file cannot be opened.
  explicit RdpInputTrace(const char* path, std::size_t block = kDefaultBlock);
  ~RdpInputTrace();
  RdpInputTrace(const RdpInputTrace&) = delete;
  RdpInputTrace& operator=(const RdpInputTrace&) = delete;
  void stamp(const char* stage, std::int64_t ns) noexcept;

 private:
  bool take_block() noexcept;
  int fd_ = -1;
  std::size_t block_;
  std::mutex mu_;
  char* map_ = nullptr;
  std::size_t map_length_ = 0;
  std::size_t at_ = 0;  // the next byte of this writer's block within the mapping
};

// The process's trace: the file QUARRIN_RDP_INPUT_TRACE names, stamped with CLOCK_MONOTONIC;
// nothing when it is unset.
void rdp_trace_input_stage(const char* stage) noexcept;

}  // namespace quarrin::rdp
