#pragma once
// The clipboard channel's client side: text both ways (clipboard.cpp), local files offered to the
// server (clipboard_local.cpp) and the server's files fetched into a private folder
// (clipboard_remote.cpp). The session's fields live in session_internal.hpp under
// `clipboard_lock` (channel, text, offers, lock slots) and the fetch locks (the fetch worker).
//
// FreeRDP 2.11 calls the callbacks below on the clipboard channel's own thread. The clipboard lock
// is held while format lists, lock and unlock messages and file-contents requests are sent (2.11
// only queues them), never while the application's frames are written.
#include <freerdp/channels/cliprdr.h>
#include <freerdp/client/cliprdr.h>
#include <strings.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarrin::rdp {

// Whether two clipboard file names are the same to Windows, which ignores case.
inline bool names_equal(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

struct rdp_session;

// ---- Constants ------------------------------------------------------------------------------

inline constexpr std::size_t kClipTextMax = 1'048'576;
inline constexpr std::size_t kUnicodeServeMax = 262'144;
inline constexpr std::size_t kAnsiServeMax = 524'287;
inline constexpr std::size_t kUnicodeReadUnitsMax = 349'525;
inline constexpr UINT32 kCfText = 1;
inline constexpr UINT32 kCfOemText = 7;
inline constexpr UINT32 kCfUnicodeText = 13;
inline constexpr UINT32 kFileGroupDescriptorId = 0xC001;
inline constexpr char kFileGroupDescriptorName[] = "FileGroupDescriptorW";
inline constexpr UINT32 kClipGeneralFlags = 0x3E;
inline constexpr UINT32 kClipLongNames = 0x02;
inline constexpr UINT32 kClipStreamFiles = 0x04;
inline constexpr UINT32 kClipCanLock = 0x10;
inline constexpr UINT32 kClipHugeFiles = 0x20;
inline constexpr std::int64_t kKeyHoldNs = 150'000'000;
inline constexpr std::size_t kLockSlots = 8;

// Local offers.
inline constexpr std::size_t kOfferEntriesMax = 4096;
inline constexpr std::size_t kWalkDepthMax = 64;
inline constexpr std::size_t kWinNameBytesMax = 1047;
inline constexpr std::size_t kWinNameUnitsMax = 259;
inline constexpr std::size_t kLocalPathMax = 2047;
inline constexpr std::uint32_t kRangeServeMax = 16'777'216;

// Remote offers and the fetch.
inline constexpr std::size_t kRemoteDescriptorsMax = 4096;
inline constexpr std::size_t kFetchQueueMax = 64;
inline constexpr std::int64_t kFetchAnswerWaitNs = 20'000'000'000;
inline constexpr std::uint32_t kFetchChunk = 524'288;
inline constexpr std::uint64_t kFetchResponseMax = 16'777'216;
inline constexpr std::uint64_t kFetchTopMax = 4'294'967'296ull;
inline constexpr std::uint32_t kSyntheticIndex = 0xFFFFFFFF;

// ---- Wiped bytes ----------------------------------------------------------------------------

// A heap buffer overwritten with zeros before it is freed; always followed by a zero byte.
class WipedBytes {
 public:
  WipedBytes() = default;
  explicit WipedBytes(std::size_t capacity);
  WipedBytes(const std::uint8_t* bytes, std::size_t length);
  ~WipedBytes() { reset(); }
  WipedBytes(WipedBytes&& other) noexcept;
  WipedBytes& operator=(WipedBytes&& other) noexcept;
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;

  void reset();
  bool ok() const { return data_ != nullptr; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void set_size(std::size_t n) {
    size_ = n;
    if (data_ != nullptr) data_[n] = 0;
  }
  bool empty() const { return size_ == 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// ---- Text conversions -----------------------------------------------------------------------

// UTF-8 to UTF-16LE with CR LF line ends and a zero unit (counted in the size). Reads at most
// 262,144 bytes; invalid sequences give U+FFFD, values above U+10FFFF are dropped, a zero ends it.
WipedBytes utf8_to_utf16le_crlf(const std::uint8_t* bytes, std::size_t length);
// UTF-16LE to UTF-8 with LF line ends (a CR right before an LF is dropped); lone surrogates give
// U+FFFD; a zero unit ends it. The size excludes the terminator.
WipedBytes utf16le_to_utf8_lf(const std::uint8_t* bytes, std::size_t length);
// Every LF not right after a CR becomes CR LF, within an output of 2 x min(length, 524,287) + 2
// bytes (its zero byte included); a zero byte ends the input. The size excludes the zero byte.
WipedBytes utf8_to_crlf_cstr(const std::uint8_t* bytes, std::size_t length);
// Drops each CR right before an LF; reads at most 1,048,576 bytes and stops at a zero byte.
WipedBytes crlf_text_to_lf(const std::uint8_t* bytes, std::size_t length);

// Names (not secrets): UTF-8 to UTF-16 with U+FFFD for invalid sequences, and back (false for a
// lone surrogate).
std::u16string clip_utf8_to_utf16(const std::string& utf8);
bool clip_utf16_to_utf8(const char16_t* units, std::size_t count, std::string* out);

// The code pages of CF_TEXT (Windows-1252) and CF_OEMTEXT (437).
enum class AnsiCodePage { windows1252, oem437 };
// UTF-8 to the code page, one byte per character; a character the page lacks, or an invalid
// sequence, becomes '?'. A zero ends the input.
WipedBytes utf8_to_ansi(const std::uint8_t* bytes, std::size_t length, AnsiCodePage page);
// The code page's bytes to UTF-8 (bytes the page leaves undefined keep their C1 code point).
WipedBytes ansi_to_utf8(const std::uint8_t* bytes, std::size_t length, AnsiCodePage page);

// CF_TEXT or CF_OEMTEXT as served: the code page with CR LF (a zero byte follows, not counted).
WipedBytes clip_text_for_ansi_format(const std::uint8_t* utf8, std::size_t length, UINT32 format);
// A server's CF_TEXT or CF_OEMTEXT as UTF-8 with LF line ends.
WipedBytes clip_text_from_ansi_format(const std::uint8_t* bytes, std::size_t length, UINT32 format);

// ---- Local file offers ----------------------------------------------------------------------

struct clip_file_entry {
  std::string win_name;  // relative, components joined by '\'
  bool is_dir = false;
  std::uint64_t size = 0;
  std::uint64_t last_write = 0;  // FILETIME
  std::uint32_t root = 0;        // index of the directory descriptor in the offer
  std::string rel;               // path below that directory without links, components joined by '/'
};

// Shared by reference: the session, each lock slot and each request being served hold one.
struct clip_file_list {
  std::atomic<int> refs{1};
  std::vector<clip_file_entry> entries;
  // Directories the entries are opened below (O_PATH), closed with the last reference.
  std::vector<int> roots;
  std::mutex file_lock;
  std::uint32_t cached_index = 0xFFFFFFFF;
  int cached_fd = -1;
  dev_t cached_dev = 0;
  ino_t cached_ino = 0;
};

struct clip_lock_slot {
  bool active = false;
  std::uint32_t clip_data_id = 0;
  std::uint64_t sequence = 0;
  clip_file_list* offer = nullptr;
};

clip_file_list* clip_file_list_new();
void clip_file_list_retain(clip_file_list* list);
void clip_file_list_release(clip_file_list* list);
// Builds an offer from absolute paths (the application's order); null when nothing is offerable.
clip_file_list* clip_build_local_offer(char** paths, std::size_t count);

// Name rules.
bool clip_sanitize_win_component(const char* name, std::string* out);
bool clip_utf8_fits_win_filename(const std::string& name);
bool clip_make_unique_top_name(const clip_file_list& offer, const std::string& name, bool is_dir, std::string* out);
std::uint64_t clip_filetime(std::int64_t seconds, std::int64_t nanoseconds);

// Opens `rel` below `dir` one component at a time without following any link; -1 with errno.
int clip_open_beneath(int dir, const std::string& rel, int flags);

// ---- Remote offers ----------------------------------------------------------------------------

struct clip_remote_entry {
  std::uint32_t list_index = 0;
  std::uint32_t top_index = 0;
  std::string path;
  bool is_dir = false;
  bool is_top = false;
  bool has_attributes = false;
  std::uint64_t size = 0;
  bool has_size = false;
};

struct clip_remote_offer {
  std::uint64_t offer_id = 0;
  bool holds_lock = false;
  std::uint32_t clip_data_id = 0;
  std::vector<clip_remote_entry> entries;
};

struct clip_fetch_request {
  std::uint64_t offer_id = 0;
  std::uint32_t top_index = 0;
  char dest_dir[1024] = {};
};

// The sanitised remote name (UTF-16, up to its first zero unit, at most 260 units) as a relative
// POSIX path; false when it is unsafe. Characters that draw nothing come out as "<U+200B>".
bool clip_sanitize_remote_path(const WCHAR* name, std::size_t units, std::string* out);
// (The characters refused and written out are quarrin_rdp_wire's rdp_remote_name_refuses and
// rdp_remote_name_hides.)
bool clip_verify_sanitized_rel_posix(const char* path);
bool clip_dest_dir_valid(const char* path);
// Builds the offer's entries from the server's descriptors (ids and lock are set by the caller).
void clip_build_remote_entries(const FILEDESCRIPTORW* descriptors, std::size_t count, clip_remote_offer* offer);
int clip_open_or_create_dir_at(int dir, const char* path);
void clip_remove_at_recursive(int dir, const char* name, int depth);
// Removes an absolute tree without following links, at most 64 levels deep.
bool clip_remove_path_recursive(const char* path);
// What a file fetched into the folder of `dir` may take: the room an unprivileged writer has on its
// file system less what is kept free for the programs that share it (a tenth of the file system,
// at most 64 MiB); none when the file system does not say.
std::optional<std::uint64_t> clip_free_bytes(int dir);
// "Not enough free space: PATH needs N bytes, M bytes are free", which the application reads.
std::string clip_no_room_message(const std::string& path, std::uint64_t needed, std::uint64_t free);

// ---- The channel ----------------------------------------------------------------------------

// Content mode: 2 files, 1 text, 0 none (caller holds the clipboard lock).
int session_local_clip_mode_locked(rdp_session* s);
void clip_channel_connected(rdp_session* s, CliprdrClientContext* cliprdr);
// Forgets the channel; true when a key hold was active.
bool session_clear_clip_channel_state(rdp_session* s);
// The worker's announcement and key-hold check at `now`; true while the key hold is active.
// `hold_ran_out`, when given, is set when a hold ended here because the server did not answer.
bool clipboard_step(rdp_session* s, std::int64_t now, bool* hold_ran_out = nullptr);
// The milliseconds the worker may wait given the key hold (caller passes its own limit).
int clipboard_wait_ms(rdp_session* s, std::int64_t now, int limit);
// Wipes the local text and releases the local offer and the lock slots (session end).
void session_release_clip_data(rdp_session* s);

UINT tovan_cliprdr_monitor_ready(CliprdrClientContext* context, const CLIPRDR_MONITOR_READY* ready);
UINT tovan_cliprdr_server_capabilities(CliprdrClientContext* context, const CLIPRDR_CAPABILITIES* caps);
UINT tovan_cliprdr_server_format_list(CliprdrClientContext* context, const CLIPRDR_FORMAT_LIST* list);
UINT tovan_cliprdr_server_format_list_response(CliprdrClientContext* context,
                                               const CLIPRDR_FORMAT_LIST_RESPONSE* response);
UINT tovan_cliprdr_server_lock_clipboard_data(CliprdrClientContext* context, const CLIPRDR_LOCK_CLIPBOARD_DATA* lock);
UINT tovan_cliprdr_server_unlock_clipboard_data(CliprdrClientContext* context,
                                                const CLIPRDR_UNLOCK_CLIPBOARD_DATA* unlock);
UINT tovan_cliprdr_server_format_data_request(CliprdrClientContext* context,
                                              const CLIPRDR_FORMAT_DATA_REQUEST* request);
UINT tovan_cliprdr_server_format_data_response(CliprdrClientContext* context,
                                               const CLIPRDR_FORMAT_DATA_RESPONSE* response);
UINT tovan_cliprdr_server_file_contents_request(CliprdrClientContext* context,
                                                const CLIPRDR_FILE_CONTENTS_REQUEST* request);
UINT tovan_cliprdr_server_file_contents_response(CliprdrClientContext* context,
                                                 const CLIPRDR_FILE_CONTENTS_RESPONSE* response);
void tovan_cliprdr_try_fallback_text_request(CliprdrClientContext* context, rdp_session* s);

// Serving the local offer (clipboard_local.cpp).
UINT clip_serve_file_group_descriptor(CliprdrClientContext* context, rdp_session* s);
// Receiving the server's file list (clipboard_remote.cpp).
void clip_receive_remote_file_list(CliprdrClientContext* context, rdp_session* s,
                                   const CLIPRDR_FORMAT_DATA_RESPONSE* response);

// The fetch worker.
void session_stop_clip_fetch_worker(rdp_session* s);
// Sets the fetch abort flag and wakes its waits (broken pipe, disconnect).
void session_abort_clip_fetch(rdp_session* s);

}  // namespace quarrin::rdp
