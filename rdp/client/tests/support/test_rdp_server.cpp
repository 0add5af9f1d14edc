// quarrin-test-rdp-server <port> <dir>: a small RDP server for the helper's tests (never shipped),
// on libfreerdp's server side. One client at a time over TLS with a certificate it makes itself.
// It logs every input event to <dir>/input.log as a line:
//   key flags=4000 code=1e | unicode flags=0000 code=00e9 | mouse flags=0800 x=10 y=20 |
//   extmouse flags=8001 x=10 y=20 | sync flags=2 | clipboard formats 13 1
// (the last when the client announces its clipboard, so that its order against keys shows)
// and takes commands on its standard input, one a line:
//   color RRGGBB      paint the whole desktop in that colour
//   resize W H        resize the client's desktop (commands but clip-* wait for the client to be
//                     active again: it writes "activated WxH" on its standard error each time)
//   strip RRGGBB      paint the desktop's top 16 rows in that colour with one bitmap update as wide
//                     as the desktop, planar-compressed (as xrdp sends whole rows)
//   beep              a play-sound PDU (the server's system beep)
//   pointer           a 32 x 32 colour pointer with its hotspot at (3, 4)
//   pointer-null      hide the pointer
//   pointer-default   the system's default pointer
// and the clipboard channel's server side (cliprdr), logging what the client sends to
// <dir>/clip.log (see clip_log below):
//   clip-caps HEX              general flags announced to the next client (default 3e)
//   clip-formats ID:HEX ...    announce formats holding these bytes (a data request gets them)
//   clip-files MANIFEST        announce a file list (FileGroupDescriptorW, id c0a1) from a manifest
//                              of lines "KIND<TAB>NAME<TAB>SOURCE": KIND f (file), d (folder),
//                              n (a file without attributes); NAME with '\'; SOURCE a local file
//                              whose size and bytes are served
//   clip-files-text MANIFEST HEX   the same with CF_UNICODETEXT holding these bytes beside it
//   clip-mode MODE             how file ranges are answered: normal, stall (never), empty (0
//                              bytes), oversize (16 bytes more than asked)
//   clip-request ID            ask the client for a format's data
//   clip-size INDEX [LOCK]     ask the client for a file's size; clip-range INDEX POS LEN [LOCK]
//   clip-lock ID, clip-unlock ID   lock or unlock the client's clipboard data
//   clip-pull DEST [LOCK]      fetch the client's file list and every file in it by ranges of
//                              64 KiB into DEST, logging "pulled NAME SIZE" and "pull-done N"
// It ends when its standard input closes.
#include <fcntl.h>
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/codec/color.h>
#include <freerdp/codec/planar.h>
#include <freerdp/freerdp.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/pointer.h>
#include <freerdp/settings.h>
#include <freerdp/update.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Opened by main before the listener exists and closed after drop_peer, so every callback finds it
// valid.
std::FILE* g_log = nullptr;
freerdp_peer* g_peer = nullptr;
// True from on_activate until a resize or drop_peer. While it is false, painting returns early and
// run_command discards everything but clip-* commands.
bool g_active = false;
// Kept across resizes and across clients: on_activate repaints with whatever the last color
// command set.
std::uint32_t g_color = 0x336699;
// Paths of the PEM files, not their contents. make_certificate fills them in once, and on_accept
// hands them to each peer's settings.
std::string g_cert, g_key;

// Taken inside g_clip_mutex by on_client_format_list. log_line takes no other lock, so that order
// cannot deadlock; keep it that way round in new code.
std::mutex g_log_mutex;  // the clipboard channel's thread writes clipboard lines into it too

// The format attribute lets GCC and Clang check the arguments against the format string. Each line
// is flushed at once, so a test polling the file sees an event as soon as it is logged. The mutex
// covers the text, the newline and the flush together, which keeps lines from two threads from
// mixing.
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* format, ...) {
  std::lock_guard lock(g_log_mutex);
  va_list args;
  va_start(args, format);
  std::vfprintf(g_log, format, args);
  va_end(args);
  std::fputc('\n', g_log);
  std::fflush(g_log);
}

// This and the four handlers below are installed by on_accept and run inside the peer's
// CheckFileDescriptor, on the main loop's thread. Returning TRUE reports the event as handled;
// FALSE would count as a failure of the connection.
BOOL on_sync(rdpInput*, UINT32 flags) {
  log_line("sync flags=%x", flags);
  return TRUE;
}
BOOL on_key(rdpInput*, UINT16 flags, UINT16 code) {
  log_line("key flags=%04x code=%02x", flags, code);
  return TRUE;
}
BOOL on_unicode(rdpInput*, UINT16 flags, UINT16 code) {
  log_line("unicode flags=%04x code=%04x", flags, code);
  return TRUE;
}
BOOL on_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  log_line("mouse flags=%04x x=%u y=%u", flags, x, y);
  return TRUE;
}
BOOL on_extended_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  log_line("extmouse flags=%04x x=%u y=%u", flags, x, y);
  return TRUE;
}

// The whole desktop in one colour, in 64 x 64 tiles of uncompressed surface bits.
void paint() {
  // Called from on_activate as well as from the color command, so it checks the state itself.
  // Without an activated client there is no negotiated desktop size to paint.
  if (g_peer == nullptr || !g_active) return;
  rdpSettings* s = g_peer->settings;
  const UINT32 width = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  const UINT32 height = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  constexpr UINT32 kTile = 64;
  std::vector<BYTE> tile(kTile * kTile * 4);
  // Bytes go in blue, green, red, alpha order: 0x336699 becomes 99 66 33 FF.
  for (std::size_t i = 0; i < tile.size(); i += 4) {
    tile[i] = static_cast<BYTE>(g_color);
    tile[i + 1] = static_cast<BYTE>(g_color >> 8);
    tile[i + 2] = static_cast<BYTE>(g_color >> 16);
    tile[i + 3] = 0xFF;
  }
  rdpUpdate* update = g_peer->update;
  // The begin and end markers, which carry the same frame id, group all tiles into one frame, so
  // the client can present them together.
  SURFACE_FRAME_MARKER marker{};
  marker.frameAction = SURFACECMD_FRAMEACTION_BEGIN;
  marker.frameId = 1;
  update->SurfaceFrameMarker(update->context, &marker);
  for (UINT32 y = 0; y < height; y += kTile) {
    for (UINT32 x = 0; x < width; x += kTile) {
      // Tiles at the right and bottom edges are cropped. With a width of 1000 the last column
      // starts at x=960 and is 40 wide. The shared buffer still serves, though its rows are then
      // read as 40 pixels and not 64, because every pixel in it is the same.
      const UINT32 w = std::min(kTile, width - x), h = std::min(kTile, height - y);
      SURFACE_BITS_COMMAND cmd{};
      cmd.cmdType = CMDTYPE_SET_SURFACE_BITS;
      cmd.destLeft = x;
      cmd.destTop = y;
      // Right and bottom are exclusive here, unlike in the bitmap update of paint_strip.
      cmd.destRight = x + w;
      cmd.destBottom = y + h;
      cmd.bmp.bpp = 32;
      cmd.bmp.codecID = RDP_CODEC_ID_NONE;
      cmd.bmp.width = static_cast<UINT16>(w);
      cmd.bmp.height = static_cast<UINT16>(h);
      cmd.bmp.bitmapDataLength = w * h * 4;
      cmd.bmp.bitmapData = tile.data();
      update->SurfaceBits(update->context, &cmd);
    }
  }
  marker.frameAction = SURFACECMD_FRAMEACTION_END;
  update->SurfaceFrameMarker(update->context, &marker);
}

// Sends one rectangle as wide as the desktop instead of tiles, which exercises the client's planar
// decoder on long rows. A desktop 1024 wide gives 1024 * 16 * 4 = 65536 bytes before compression.
// g_color is left alone, so the next activation paints over the strip.
void paint_strip(std::uint32_t color) {
  if (g_peer == nullptr || !g_active) return;
  const UINT32 width = freerdp_settings_get_uint32(g_peer->settings, FreeRDP_DesktopWidth);
  constexpr UINT32 kRows = 16;
  std::vector<BYTE> pixels(static_cast<std::size_t>(width) * kRows * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<BYTE>(color);
    pixels[i + 1] = static_cast<BYTE>(color >> 8);
    pixels[i + 2] = static_cast<BYTE>(color >> 16);
    pixels[i + 3] = 0xFF;
  }
  // The context is sized for exactly this rectangle and allows run-length coding, which shrinks a
  // single-colour strip to very little.
  BITMAP_PLANAR_CONTEXT* planar = freerdp_bitmap_planar_context_new(PLANAR_FORMAT_HEADER_RLE, width, kRows);
  if (planar == nullptr) return;
  UINT32 size = 0;
  BYTE* compressed = freerdp_bitmap_compress_planar(planar, pixels.data(), PIXEL_FORMAT_BGRA32, width, kRows, width * 4,
                                                    nullptr, &size);
  if (compressed != nullptr) {
    BITMAP_DATA data{};
    data.destLeft = 0;
    data.destTop = 0;
    // Bitmap update rectangles include their last column and row, hence the -1: 16 rows span 0 to
    // 15. The width and height fields below are plain counts.
    data.destRight = width - 1;
    data.destBottom = kRows - 1;
    data.width = width;
    data.height = kRows;
    data.bitsPerPixel = 32;
    data.compressed = TRUE;
    data.bitmapLength = size;
    data.bitmapDataStream = compressed;
    BITMAP_UPDATE update{};
    update.count = update.number = 1;
    update.rectangles = &data;
    // The stream is already planar-compressed, so the sender is told not to run its bulk
    // compression over it.
    update.skipCompression = TRUE;
    g_peer->update->BitmapUpdate(g_peer->update->context, &update);
    // The compressor allocated this buffer because it was passed no destination, so it is released
    // here, once the update has been sent.
    free(compressed);
  }
  freerdp_bitmap_planar_context_free(planar);
}

// Relies on run_command having checked that a client is connected and active; the same goes for
// system_pointer. The masks are local vectors, so the update's pointers into them hold just for
// the duration of the PointerNew call.
void send_pointer() {
  constexpr UINT32 kSide = 32;
  std::vector<BYTE> xor_mask(kSide * kSide * 4, 0x80);
  // One bit per pixel: 32 / 8 = 4 bytes a row, 128 bytes in all, against 32 * 32 * 4 = 4096 for
  // the colour mask. Zero bits mean that the colour mask's pixels are drawn over the screen.
  std::vector<BYTE> and_mask(kSide / 8 * kSide, 0x00);
  POINTER_NEW_UPDATE p{};
  p.xorBpp = 32;
  p.colorPtrAttr.cacheIndex = 0;
  p.colorPtrAttr.xPos = 3;
  p.colorPtrAttr.yPos = 4;
  p.colorPtrAttr.width = kSide;
  p.colorPtrAttr.height = kSide;
  p.colorPtrAttr.lengthXorMask = static_cast<UINT32>(xor_mask.size());
  p.colorPtrAttr.lengthAndMask = static_cast<UINT32>(and_mask.size());
  p.colorPtrAttr.xorMaskData = xor_mask.data();
  p.colorPtrAttr.andMaskData = and_mask.data();
  g_peer->update->pointer->PointerNew(g_peer->update->context, &p);
}

void system_pointer(UINT32 type) {
  POINTER_SYSTEM_UPDATE p{};
  p.type = type;
  g_peer->update->pointer->PointerSystem(g_peer->update->context, &p);
}


// ---- The clipboard channel ------------------------------------------------------------------

constexpr UINT32 kServerFileGroupId = 0xC0A1;

std::FILE* g_clip_log = nullptr;
std::mutex g_clip_mutex;  // the log and the state below: callbacks run on the channel's thread
// Virtual channel manager of the current peer: opened by on_accept, closed by drop_peer, null in
// between. The main loop uses null to skip servicing channels.
HANDLE g_vcm = nullptr;
// Null when no client is connected, when the client did not join the clipboard channel, or when
// starting the channel failed. The pull thread uses it without a lock, which is why stop_clipboard
// joins that thread before freeing it.
CliprdrServerContext* g_cliprdr = nullptr;
// The five flags read in start_clipboard add up to this default: 0x02 + 0x04 + 0x08 + 0x10 + 0x20
// = 0x3E.
UINT32 g_clip_caps = 0x3E;
std::map<UINT32, std::vector<BYTE>> g_formats;  // what a data request is answered with
// One manifest line. Its position in g_files is the index the client uses in file requests, so
// order matters. The source is opened again for each range request, so the file has to stay in
// place while it is being offered.
struct served_file {
  bool dir = false;
  bool attributes = true;
  std::string name, source;
};
std::vector<served_file> g_files;
std::string g_clip_mode = "normal";

// The client's answers the pull waits for.
std::condition_variable g_clip_cond;
// Set by on_client_data_response and cleared by pull_files before it asks. Without the clearing,
// an earlier answer, such as one to clip-request, would end the wait at once with old data.
bool g_data_arrived = false;
std::vector<BYTE> g_data;
bool g_data_ok = false;
std::map<UINT32, std::pair<bool, std::vector<BYTE>>> g_contents;  // by stream id
// Incremented before use, so the first id is 1. It is not reset between clients, so a late answer
// cannot be taken for that of a newer request.
UINT32 g_stream = 0;
// At most one pull runs at a time. It has to be joined before being assigned again or destroyed,
// since std::thread ends the process otherwise.
std::thread g_pull;

std::string hex(const BYTE* data, std::size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Takes two digits at a time and ignores an odd one at the end: "41424" gives the bytes 41 42.
// Empty text gives no bytes.
std::vector<BYTE> unhex(const std::string& text) {
  std::vector<BYTE> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<BYTE>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

// Takes no lock itself: the caller must already hold g_clip_mutex. That lets callers log and
// change the shared state in one step, and since std::mutex is not recursive, locking in here
// would deadlock them.
void clip_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void clip_log(const char* format, ...) {
  if (g_clip_log == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(g_clip_log, format, args);
  va_end(args);
  std::fputc('\n', g_clip_log);
  std::fflush(g_clip_log);
}

// The converter allocates the result, which is copied and freed here. A failed conversion leaves
// the pointer null and gives an empty string. The -1 means that the input has to be
// null-terminated.
std::string utf8_of(const WCHAR* name) {
  char* out = nullptr;
  ConvertFromUnicode(CP_UTF8, 0, name, -1, &out, 0, nullptr, nullptr);
  std::string s = out != nullptr ? out : "";
  free(out);
  return s;
}

// The clipboard callbacks from here on run on the channel's thread and lock g_clip_mutex for as
// long as they touch shared state. This one reads the first capability set as the general one, and
// logs 0 if the client sent none.
UINT on_client_caps(CliprdrServerContext*, const CLIPRDR_CAPABILITIES* caps) {
  std::lock_guard lock(g_clip_mutex);
  const auto* general = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(caps->capabilitySets);
  clip_log("caps flags=%08x", caps->cCapabilitiesSets > 0 && general != nullptr ? general->generalFlags : 0);
  return CHANNEL_RC_OK;
}

// Logs the announcement to both files: clip.log for clipboard tests and input.log for its order
// against keys. A named format is written as id:name, an unnamed one as its id alone. The lock is
// dropped before the reply, so no mutex is held while sending.
UINT on_client_format_list(CliprdrServerContext* context, const CLIPRDR_FORMAT_LIST* list) {
  {
    std::lock_guard lock(g_clip_mutex);
    std::string line = "formats";
    for (UINT32 i = 0; i < list->numFormats; ++i) {
      char item[64];
      std::snprintf(item, sizeof item, " %u", list->formats[i].formatId);
      line += item;
      if (list->formats[i].formatName != nullptr) line += std::string(":") + list->formats[i].formatName;
    }
    clip_log("%s", line.c_str());
    log_line("clipboard %s", line.c_str());
  }
  CLIPRDR_FORMAT_LIST_RESPONSE response{};
  response.msgType = CB_FORMAT_LIST_RESPONSE;
  response.msgFlags = CB_RESPONSE_OK;
  return context->ServerFormatListResponse(context, &response);
}

UINT on_client_format_list_response(CliprdrServerContext*, const CLIPRDR_FORMAT_LIST_RESPONSE* response) {
  std::lock_guard lock(g_clip_mutex);
  clip_log("format-list-response ok=%d", (response->msgFlags & CB_RESPONSE_OK) != 0 ? 1 : 0);
  return CHANNEL_RC_OK;
}

// Locks and unlocks are logged and nothing more: g_files and g_formats are answered from their
// present contents whatever the client has locked.
UINT on_client_lock(CliprdrServerContext*, const CLIPRDR_LOCK_CLIPBOARD_DATA* lock_data) {
  std::lock_guard lock(g_clip_mutex);
  clip_log("lock %u", lock_data->clipDataId);
  return CHANNEL_RC_OK;
}

UINT on_client_unlock(CliprdrServerContext*, const CLIPRDR_UNLOCK_CLIPBOARD_DATA* unlock) {
  std::lock_guard lock(g_clip_mutex);
  clip_log("unlock %u", unlock->clipDataId);
  return CHANNEL_RC_OK;
}

// Builds the file list from g_files, so the caller must hold g_clip_mutex. File sizes are read
// from disk at each call, which means the list shows the sources as they are when the client asks,
// not when they were announced.
std::vector<BYTE> serialized_file_list() {
  std::vector<FILEDESCRIPTORW> records;
  for (const auto& f : g_files) {
    FILEDESCRIPTORW d{};
    // Kind n leaves this flag out, so the client gets an entry that does not say whether it is a
    // file or a folder.
    d.dwFlags = f.attributes ? static_cast<DWORD>(FD_ATTRIBUTES) : 0u;
    if (f.attributes) d.dwFileAttributes = f.dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    if (!f.dir) {
      struct stat st {};
      stat(f.source.c_str(), &st);
      d.dwFlags |= FD_FILESIZE;
      // The 64-bit size is split into halves: 5 GiB is 0x140000000, so high is 1 and low is
      // 0x40000000.
      d.nFileSizeHigh = static_cast<DWORD>(static_cast<std::uint64_t>(st.st_size) >> 32);
      d.nFileSizeLow = static_cast<DWORD>(st.st_size & 0xFFFFFFFF);
    }
    WCHAR* wide = nullptr;
    const int n = ConvertToUnicode(CP_UTF8, 0, f.name.c_str(), -1, &wide, 0);
    // The count includes the terminator. cFileName holds 260 units and was zeroed above, so
    // copying at most 259 leaves the last one as terminator even when a longer name is cut. Each
    // unit is 2 bytes.
    if (n > 0) std::memcpy(d.cFileName, wide, std::min<std::size_t>(static_cast<std::size_t>(n), 259) * 2);
    free(wide);
    records.push_back(d);
  }
  BYTE* data = nullptr;
  UINT32 length = 0;
  // With huge-file support so that the oversized sizes of the tests are listed as they are.
  cliprdr_serialize_file_list_ex(CB_STREAM_FILECLIP_ENABLED | CB_HUGE_FILE_SUPPORT_ENABLED, records.data(),
                                 static_cast<UINT32>(records.size()), &data, &length);
  std::vector<BYTE> out(data, data + length);
  free(data);
  return out;
}

// Copies the answer under the lock and sends it after releasing, so the reply does not point into
// a map that a command could clear meanwhile. An id that is not on offer gets a failure response
// with no data.
UINT on_client_data_request(CliprdrServerContext* context, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
  std::vector<BYTE> data;
  bool ok = false;
  {
    std::lock_guard lock(g_clip_mutex);
    clip_log("data-request %u", request->requestedFormatId);
    // The file list comes first, but just while files are on offer. clip-formats empties g_files,
    // after which this id is looked up in g_formats like any other.
    if (request->requestedFormatId == kServerFileGroupId && !g_files.empty()) {
      data = serialized_file_list();
      ok = true;
    } else if (auto it = g_formats.find(request->requestedFormatId); it != g_formats.end()) {
      data = it->second;
      ok = true;
    }
  }
  CLIPRDR_FORMAT_DATA_RESPONSE response{};
  response.msgType = CB_FORMAT_DATA_RESPONSE;
  response.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  response.dataLen = ok ? static_cast<UINT32>(data.size()) : 0;
  response.requestedFormatData = ok ? data.data() : nullptr;
  return context->ServerFormatDataResponse(context, &response);
}

// Hands the client's data to a waiting pull_files. A refused request is stored as an arrival too,
// with g_data_ok false and no bytes, so the pull fails at once instead of waiting out its timeout.
UINT on_client_data_response(CliprdrServerContext*, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  std::lock_guard lock(g_clip_mutex);
  const bool ok = (response->msgFlags & CB_RESPONSE_OK) != 0;
  clip_log("data-response ok=%d len=%u hex=%s", ok ? 1 : 0, response->dataLen,
           ok && response->requestedFormatData != nullptr
               ? hex(response->requestedFormatData, response->dataLen).c_str()
               : "");
  g_data.assign(response->requestedFormatData, response->requestedFormatData + (ok ? response->dataLen : 0));
  g_data_ok = ok;
  g_data_arrived = true;
  g_clip_cond.notify_all();
  return CHANNEL_RC_OK;
}

// Answers from the file on disk, for a size or for a byte range, with g_clip_mode deciding how
// ranges behave. Size requests are answered normally in every mode, so a client gets as far as the
// transfer before it meets the odd behaviour. A folder or an index past the end of the list gets a
// failure response.
UINT on_client_file_request(CliprdrServerContext* context, const CLIPRDR_FILE_CONTENTS_REQUEST* request) {
  std::vector<BYTE> data;
  bool ok = false;
  std::string mode;
  {
    std::lock_guard lock(g_clip_mutex);
    mode = g_clip_mode;
    clip_log("file-request stream=%u index=%u flags=%u pos=%u len=%u lock=%s", request->streamId, request->listIndex,
             request->dwFlags, request->nPositionLow, request->cbRequested,
             request->haveClipDataId ? std::to_string(request->clipDataId).c_str() : "-");
    if (request->listIndex < g_files.size() && !g_files[request->listIndex].dir) {
      const served_file& f = g_files[request->listIndex];
      struct stat st {};
      if (stat(f.source.c_str(), &st) == 0) {
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        if (request->dwFlags & FILECONTENTS_SIZE) {
          // The size goes out as 8 bytes, lowest first: 300 is 0x12C and is sent as 2C 01 followed
          // by six zeros.
          for (int i = 0; i < 8; ++i) data.push_back(static_cast<BYTE>(size >> (8 * i)));
          ok = true;
        } else if (mode != "stall") {
          const std::uint64_t pos = (static_cast<std::uint64_t>(request->nPositionHigh) << 32) | request->nPositionLow;
          // Cut to what the file still has: with size 100, position 64 and 64 bytes asked, n is
          // 36. A position at or past the end gives 0 bytes, and the first test keeps the unsigned
          // subtraction from wrapping.
          std::uint64_t n = pos >= size ? 0 : std::min<std::uint64_t>(request->cbRequested, size - pos);
          if (mode == "empty") n = 0;
          data.resize(n);
          const int fd = open(f.source.c_str(), O_RDONLY);
          if (n > 0)
            n = static_cast<std::uint64_t>(std::max<ssize_t>(0, pread(fd, data.data(), n, static_cast<off_t>(pos))));
          close(fd);
          data.resize(n);
          // The extra bytes follow the real ones, so the 36 bytes of the example above would go
          // out as 52.
          if (mode == "oversize") data.resize(n + 16, 0x5A);
          ok = true;
        }
      }
    }
    // Returns success without sending anything: the request stays unanswered while the channel
    // itself keeps running.
    if (mode == "stall" && (request->dwFlags & FILECONTENTS_RANGE)) return CHANNEL_RC_OK;
  }
  CLIPRDR_FILE_CONTENTS_RESPONSE response{};
  response.msgType = CB_FILECONTENTS_RESPONSE;
  response.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  response.streamId = request->streamId;
  response.cbRequested = ok ? static_cast<UINT32>(data.size()) : 0;
  // The payload is the 4-byte stream id followed by the file data, and this length has to cover
  // both.
  response.dataLen = 4 + response.cbRequested;
  response.requestedData = data.data();
  return context->ServerFileContentsResponse(context, &response);
}

// Files the answer under its stream id, so that pull_files can pick out its own among answers to
// clip-size or clip-range. The hex dump is limited to 64 bytes, which keeps the 64 KiB chunks of a
// pull out of the log; the length is logged either way.
UINT on_client_file_response(CliprdrServerContext*, const CLIPRDR_FILE_CONTENTS_RESPONSE* response) {
  std::lock_guard lock(g_clip_mutex);
  const bool ok = (response->msgFlags & CB_RESPONSE_OK) != 0;
  const UINT32 n = ok ? response->cbRequested : 0;
  clip_log("file-response stream=%u ok=%d len=%u hex=%s", response->streamId, ok ? 1 : 0, n,
           n <= 64 && response->requestedData != nullptr ? hex(response->requestedData, n).c_str() : "");
  g_contents[response->streamId] = {ok, std::vector<BYTE>(response->requestedData, response->requestedData + n)};
  g_clip_cond.notify_all();
  return CHANNEL_RC_OK;
}

// Locks g_clip_mutex to draw a stream id, so it must be called without that lock held. The id is
// stored through the pointer before the request is sent, and an empty lock_id means a request
// without a lock.
UINT send_file_request(UINT32 index, UINT32 flags, UINT32 pos, UINT32 length, const std::string& lock_id,
                       UINT32* stream) {
  CLIPRDR_FILE_CONTENTS_REQUEST request{};
  request.msgType = CB_FILECONTENTS_REQUEST;
  {
    std::lock_guard lock(g_clip_mutex);
    request.streamId = *stream = ++g_stream;
  }
  request.listIndex = index;
  request.dwFlags = flags;
  request.nPositionLow = pos;
  request.cbRequested = length;
  request.haveClipDataId = lock_id.empty() ? FALSE : TRUE;
  request.clipDataId = lock_id.empty() ? 0 : static_cast<UINT32>(std::strtoul(lock_id.c_str(), nullptr, 10));
  // Six 32-bit fields make 24 bytes; the optional lock id adds 4.
  request.dataLen = request.haveClipDataId ? 28 : 24;
  return g_cliprdr->ServerFileContentsRequest(g_cliprdr, &request);
}

// Fetches the client's file list and each file in it, as a server pasting them would.
void pull_files(const std::string& dest, const std::string& lock_id) {
  using namespace std::chrono_literals;
  {
    std::lock_guard lock(g_clip_mutex);
    g_data_arrived = false;
  }
  CLIPRDR_FORMAT_DATA_REQUEST request{};
  request.msgType = CB_FORMAT_DATA_REQUEST;
  request.dataLen = 4;
  // A fixed id, not one looked up in the formats the client announced: the client has to offer its
  // file list under this number.
  request.requestedFormatId = 0xC001;
  g_cliprdr->ServerFormatDataRequest(g_cliprdr, &request);
  std::vector<BYTE> list;
  {
    std::unique_lock lock(g_clip_mutex);
    // The lock is released while waiting, which lets the callback store the data. The predicate
    // also covers an answer that came before the wait began.
    if (!g_clip_cond.wait_for(lock, 20s, [] { return g_data_arrived; }) || !g_data_ok) {
      clip_log("pull-failed list");
      return;
    }
    list = g_data;
  }
  FILEDESCRIPTORW* descriptors = nullptr;
  UINT32 count = 0;
  if (cliprdr_parse_file_list(list.data(), static_cast<UINT32>(list.size()), &descriptors, &count) != 0) {
    std::lock_guard lock(g_clip_mutex);
    clip_log("pull-failed parse");
    return;
  }
  std::size_t pulled = 0;
  for (UINT32 i = 0; i < count; ++i) {
    std::string name = utf8_of(descriptors[i].cFileName);
    const bool dir = (descriptors[i].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::uint64_t listed =
        (static_cast<std::uint64_t>(descriptors[i].nFileSizeHigh) << 32) | descriptors[i].nFileSizeLow;
    {
      std::lock_guard lock(g_clip_mutex);
      clip_log("descriptor %s %s flags=%x size=%llu", dir ? "d" : "f", name.c_str(),
               static_cast<unsigned>(descriptors[i].dwFlags), static_cast<unsigned long long>(listed));
    }
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::filesystem::path target = std::filesystem::path(dest) / path;
    if (dir) {
      std::filesystem::create_directories(target);
      continue;
    }
    // The list may name a file without an entry for its folder, or before it, so the parent is
    // created here as well.
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    std::uint64_t done = 0;
    bool failed = false;
    // A listed size of 150000 is fetched as 65536, 65536 and 18928 bytes. A size of 0 skips the
    // loop, leaves an empty file and counts as pulled.
    while (done < listed) {
      UINT32 stream = 0;
      const UINT32 chunk = static_cast<UINT32>(std::min<std::uint64_t>(65536, listed - done));
      send_file_request(i, FILECONTENTS_RANGE, static_cast<UINT32>(done), chunk, lock_id, &stream);
      // Locked after the request has gone out, since send_file_request needs the same mutex. The
      // lock ends with each pass, so the next request and the logging after the loop can take it
      // again.
      std::unique_lock lock(g_clip_mutex);
      // The timeout is tested first, so g_contents is indexed when the entry is known to exist. An
      // empty but successful answer counts as a failure: done would not move and the loop would
      // ask for the same range for ever.
      if (!g_clip_cond.wait_for(lock, 20s, [&] { return g_contents.count(stream) > 0; }) || !g_contents[stream].first ||
          g_contents[stream].second.empty()) {
        failed = true;
        break;
      }
      const auto& bytes = g_contents[stream].second;
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Counts the bytes received, not those asked for, so a short answer just leads to another
      // request from where it stopped.
      done += bytes.size();
      g_contents.erase(stream);
    }
    std::lock_guard lock(g_clip_mutex);
    clip_log(failed ? "pull-failed %s %llu" : "pulled %s %llu", name.c_str(), static_cast<unsigned long long>(done));
    pulled += failed ? 0 : 1;
  }
  free(descriptors);
  std::lock_guard lock(g_clip_mutex);
  clip_log("pull-done %zu", pulled);
}

// A null name announces the id alone, as for standard formats like 13; registered formats such as
// the file list need their name. The structure's name field is not const, hence the cast. It takes
// no lock, and its callers release g_clip_mutex before calling it.
void announce_formats(const std::vector<std::pair<UINT32, const char*>>& formats) {
  std::vector<CLIPRDR_FORMAT> list;
  for (const auto& [id, name] : formats) list.push_back({id, const_cast<char*>(name)});
  CLIPRDR_FORMAT_LIST message{};
  message.msgType = CB_FORMAT_LIST;
  message.numFormats = static_cast<UINT32>(list.size());
  message.formats = list.data();
  g_cliprdr->ServerFormatList(g_cliprdr, &message);
}

// Parses into a local list and swaps it in under the lock, so the callbacks see either the old
// list or the whole new one. If the manifest cannot be opened, the files offered before stay in
// place.
bool load_manifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::vector<served_file> files;
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string kind, name, source;
    std::getline(fields, kind, '\t');
    std::getline(fields, name, '\t');
    std::getline(fields, source, '\t');
    if (kind.empty()) continue;
    // Kind f gives dir=false and attributes=true, d gives true and true, n gives false and false.
    // A kind outside these three is treated like f.
    files.push_back({kind == "d", kind != "n", name, source});
  }
  std::lock_guard lock(g_clip_mutex);
  g_files = std::move(files);
  return true;
}

// Called from on_post_connect, by which time it is known which channels the client joined. If it
// gives up, g_cliprdr stays null and the connection carries on without a clipboard.
void start_clipboard() {
  if (g_vcm == nullptr || !WTSVirtualChannelManagerIsChannelJoined(g_vcm, CLIPRDR_SVC_CHANNEL_NAME)) return;
  g_cliprdr = cliprdr_server_context_new(g_vcm);
  if (g_cliprdr == nullptr) return;
  g_cliprdr->rdpcontext = g_peer->context;
  // Has the library send the server's capabilities and its ready message by itself once the
  // channel starts.
  g_cliprdr->autoInitializationSequence = TRUE;
  // The flags are read at this point and not again, so a clip-caps command affects the next
  // client, not the connected one. As an example, clip-caps 1e leaves out 0x20 and turns huge-file
  // support off alone.
  g_cliprdr->useLongFormatNames = (g_clip_caps & CB_USE_LONG_FORMAT_NAMES) != 0;
  g_cliprdr->streamFileClipEnabled = (g_clip_caps & CB_STREAM_FILECLIP_ENABLED) != 0;
  g_cliprdr->fileClipNoFilePaths = (g_clip_caps & CB_FILECLIP_NO_FILE_PATHS) != 0;
  g_cliprdr->canLockClipData = (g_clip_caps & CB_CAN_LOCK_CLIPDATA) != 0;
  g_cliprdr->hasHugeFileSupport = (g_clip_caps & CB_HUGE_FILE_SUPPORT_ENABLED) != 0;
  g_cliprdr->ClientCapabilities = on_client_caps;
  g_cliprdr->ClientFormatList = on_client_format_list;
  g_cliprdr->ClientFormatListResponse = on_client_format_list_response;
  g_cliprdr->ClientLockClipboardData = on_client_lock;
  g_cliprdr->ClientUnlockClipboardData = on_client_unlock;
  g_cliprdr->ClientFormatDataRequest = on_client_data_request;
  g_cliprdr->ClientFormatDataResponse = on_client_data_response;
  g_cliprdr->ClientFileContentsRequest = on_client_file_request;
  g_cliprdr->ClientFileContentsResponse = on_client_file_response;
  // Start sets the channel's thread going, so the flags and callbacks above have to be in place
  // before it.
  if (g_cliprdr->Start(g_cliprdr) != CHANNEL_RC_OK) {
    cliprdr_server_context_free(g_cliprdr);
    g_cliprdr = nullptr;
    return;
  }
  std::lock_guard lock(g_clip_mutex);
  clip_log("channel open");
}

// The order matters: the pull thread uses g_cliprdr and is joined first, then the channel is
// stopped, then freed. Call it without g_clip_mutex held, since the pull thread needs that lock to
// finish. The join can last as long as the pull's remaining waits.
void stop_clipboard() {
  if (g_pull.joinable()) g_pull.join();
  if (g_cliprdr != nullptr) {
    g_cliprdr->Stop(g_cliprdr);
    cliprdr_server_context_free(g_cliprdr);
    g_cliprdr = nullptr;
  }
}

void run_clip_command(const std::string& what, std::istringstream& in) {
  if (what == "clip-caps") {
    std::string flags;
    in >> flags;
    std::lock_guard lock(g_clip_mutex);
    g_clip_caps = static_cast<UINT32>(std::strtoul(flags.c_str(), nullptr, 16));
    clip_log("caps-set %x", g_clip_caps);
    return;
  }
  if (what == "clip-mode") {
    std::lock_guard lock(g_clip_mutex);
    in >> g_clip_mode;
    clip_log("mode-set %s", g_clip_mode.c_str());
    return;
  }
  // Caps and mode, handled above, work without a client, so a test can set them before connecting.
  // The commands below need an open channel and are dropped silently without one.
  if (g_cliprdr == nullptr) return;
  if (what == "clip-formats") {
    std::vector<std::pair<UINT32, const char*>> ids;
    {
      std::lock_guard lock(g_clip_mutex);
      // Both stores are replaced under one lock and before the announcement, since the client may
      // ask for data as soon as it hears of the new formats.
      g_formats.clear();
      g_files.clear();
      std::string item;
      while (in >> item) {
        const auto colon = item.find(':');
        const UINT32 id = static_cast<UINT32>(std::strtoul(item.substr(0, colon).c_str(), nullptr, 10));
        g_formats[id] = unhex(item.substr(colon + 1));
        ids.emplace_back(id, nullptr);
      }
    }
    announce_formats(ids);
  } else if (what == "clip-files" || what == "clip-files-text") {
    std::string manifest, text;
    in >> manifest >> text;
    if (!load_manifest(manifest)) {
      std::lock_guard lock(g_clip_mutex);
      clip_log("manifest-missing %s", manifest.c_str());
      return;
    }
    std::vector<std::pair<UINT32, const char*>> ids = {{kServerFileGroupId, "FileGroupDescriptorW"}};
    {
      std::lock_guard lock(g_clip_mutex);
      // Drops the bytes of an earlier clip-formats, so that nothing but the file list, and the
      // text if given, can still be requested.
      g_formats.clear();
      if (what == "clip-files-text") {
        g_formats[13] = unhex(text);
        ids.emplace_back(13, nullptr);
      }
    }
    announce_formats(ids);
  } else if (what == "clip-request") {
    UINT32 id = 0;
    in >> id;
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.dataLen = 4;
    request.requestedFormatId = id;
    g_cliprdr->ServerFormatDataRequest(g_cliprdr, &request);
  } else if (what == "clip-size" || what == "clip-range") {
    // The length of 8 is for clip-size, whose answer is a 64-bit number; clip-range overwrites it.
    // With no LOCK argument lock_id stays empty.
    UINT32 index = 0, pos = 0, length = 8, stream = 0;
    std::string lock_id;
    in >> index;
    if (what == "clip-range") in >> pos >> length;
    in >> lock_id;
    send_file_request(index, what == "clip-size" ? FILECONTENTS_SIZE : FILECONTENTS_RANGE, pos, length, lock_id,
                      &stream);
    // The answer may come in on the channel's thread first, so its file-response line can precede
    // this one. Tests should match them by stream id.
    std::lock_guard lock(g_clip_mutex);
    clip_log("sent-request stream=%u", stream);
  } else if (what == "clip-lock" || what == "clip-unlock") {
    UINT32 id = 0;
    in >> id;
    if (what == "clip-lock") {
      CLIPRDR_LOCK_CLIPBOARD_DATA lock_data{};
      lock_data.msgType = CB_LOCK_CLIPDATA;
      lock_data.dataLen = 4;
      lock_data.clipDataId = id;
      g_cliprdr->ServerLockClipboardData(g_cliprdr, &lock_data);
    } else {
      CLIPRDR_UNLOCK_CLIPBOARD_DATA unlock{};
      unlock.msgType = CB_UNLOCK_CLIPDATA;
      unlock.dataLen = 4;
      unlock.clipDataId = id;
      g_cliprdr->ServerUnlockClipboardData(g_cliprdr, &unlock);
    }
  } else if (what == "clip-pull") {
    std::string dest, lock_id;
    in >> dest >> lock_id;
    // Waits for an earlier pull to end, holding up the main loop meanwhile.
    if (g_pull.joinable()) g_pull.join();
    g_pull = std::thread(pull_files, dest, lock_id);
  }
}

// Runs on the main loop's thread, one complete line at a time. An unknown command is ignored
// without a message.
void run_command(const std::string& line) {
  std::istringstream in(line);
  std::string what;
  in >> what;
  if (what.rfind("clip-", 0) == 0) {
    run_clip_command(what, in);
    return;
  }
  // Commands that arrive while no client is active are discarded, not queued, so the sender has to
  // wait for the "activated" line first.
  if (g_peer == nullptr || !g_active) return;
  if (what == "color") {
    std::string hex;
    in >> hex;
    g_color = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    paint();
  } else if (what == "resize") {
    UINT32 w = 0, h = 0;
    in >> w >> h;
    // The new size has to be in the settings before DesktopResize, which makes the client
    // reactivate with the size found there. g_active is cleared first, so nothing is painted until
    // on_activate sets it again.
    freerdp_settings_set_uint32(g_peer->settings, FreeRDP_DesktopWidth, w);
    freerdp_settings_set_uint32(g_peer->settings, FreeRDP_DesktopHeight, h);
    g_active = false;
    g_peer->update->DesktopResize(g_peer->update->context);
  } else if (what == "strip") {
    std::string hex;
    in >> hex;
    paint_strip(static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
  } else if (what == "beep") {
    PLAY_SOUND_UPDATE sound{};
    sound.duration = 100;
    sound.frequency = 440;
    g_peer->update->PlaySound(g_peer->update->context, &sound);
  } else if (what == "pointer") {
    send_pointer();
  } else if (what == "pointer-null") {
    system_pointer(SYSPTR_NULL);
  } else if (what == "pointer-default") {
    system_pointer(SYSPTR_DEFAULT);
  }
}

BOOL on_post_connect(freerdp_peer*) {
  start_clipboard();
  return TRUE;
}

// Called after the first connection sequence and again after each resize. The repaint gives the
// new desktop defined contents, in the last colour set.
BOOL on_activate(freerdp_peer* client) {
  g_active = true;
  // From here on it takes commands again; a test waits for this line before its next resize.
  std::fprintf(stderr, "activated %ux%u\n", freerdp_settings_get_uint32(client->settings, FreeRDP_DesktopWidth),
               freerdp_settings_get_uint32(client->settings, FreeRDP_DesktopHeight));
  paint();
  return TRUE;
}

// Runs inside the listener's CheckFileDescriptor. The settings, callbacks and input handlers are
// put in place before Initialize, and the globals are set after it succeeds, so a failed peer
// leaves g_peer null and the next client can be accepted.
BOOL on_accept(freerdp_listener*, freerdp_peer* client) {
  if (g_peer != nullptr) return FALSE;  // one client at a time
  if (!freerdp_peer_context_new(client)) return FALSE;
  rdpSettings* s = client->settings;
  freerdp_settings_set_string(s, FreeRDP_CertificateFile, g_cert.c_str());
  freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, g_key.c_str());
  freerdp_settings_set_string(s, FreeRDP_RdpKeyFile, g_key.c_str());
  // TLS is the one security protocol left on. With NLA off, the client needs no account on this
  // side to connect.
  freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, FALSE);
  freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
  // paint sends surface bits between frame markers, so it depends on both this setting and the
  // next.
  freerdp_settings_set_bool(s, FreeRDP_SurfaceCommandsEnabled, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_FrameMarkerCommandEnabled, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_SuppressOutput, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_RefreshRect, TRUE);
  // Announced in the input capabilities, as Windows servers do: without them FreeRDP's client
  // sends no Unicode keys, extended buttons or horizontal wheel.
  freerdp_settings_set_bool(s, FreeRDP_UnicodeInput, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_HasExtendedMouseEvent, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_HasHorizontalWheel, TRUE);
  client->PostConnect = on_post_connect;
  client->Activate = on_activate;
  client->input->SynchronizeEvent = on_sync;
  client->input->KeyboardEvent = on_key;
  client->input->UnicodeKeyboardEvent = on_unicode;
  client->input->MouseEvent = on_mouse;
  client->input->ExtendedMouseEvent = on_extended_mouse;
  if (!client->Initialize(client)) {
    freerdp_peer_context_free(client);
    return FALSE;
  }
  // FreeRDP's implementation of this call takes the peer's context through the server name
  // parameter, hence the cast. It works once main has registered the function table.
  g_vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(client->context));
  g_peer = client;
  g_active = false;
  return TRUE;
}

// Undoes on_accept in reverse: the clipboard goes first, as it uses both the channel manager and
// the peer's context, then the manager, then the connection, its context and the peer. With no
// peer it does nothing, so main can call it at exit in any state.
void drop_peer() {
  if (g_peer == nullptr) return;
  stop_clipboard();
  if (g_vcm != nullptr) WTSCloseServer(g_vcm);
  g_vcm = nullptr;
  g_peer->Disconnect(g_peer);
  freerdp_peer_context_free(g_peer);
  freerdp_peer_free(g_peer);
  g_peer = nullptr;
  g_active = false;
}

// Makes a new RSA key and a self-signed certificate at each start, and writes them to the paths
// that on_accept later passes on. It has to succeed before the server listens.
bool make_certificate(const std::string& dir) {
  g_cert = dir + "/test-server.crt";
  g_key = dir + "/test-server.key";
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) return false;
  // Versions are counted from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, in seconds. The hour back tolerates a client
  // clock that runs somewhat slow.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quarrin-test-rdp-server"), -1, -1, 0);
  // Issuer and subject are the same, and the certificate is signed with its own key: that makes it
  // self-signed. Signing comes last because it covers all the fields set above.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  std::FILE* c = std::fopen(g_cert.c_str(), "w");
  std::FILE* k = std::fopen(g_key.c_str(), "w");
  const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
                  PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing also flushes, so both files are complete before a peer loads them.
  if (c != nullptr) std::fclose(c);
  if (k != nullptr) std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quarrin-test-rdp-server <port> <dir>\n");
    return 2;
  }
  const std::string dir = argv[2];
  g_log = std::fopen((dir + "/input.log").c_str(), "w");
  g_clip_log = std::fopen((dir + "/clip.log").c_str(), "w");
  if (g_log == nullptr || g_clip_log == nullptr || !make_certificate(dir)) return 1;
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  // Routes the WTS calls to FreeRDP's implementation. It must come before the first client is
  // accepted, since on_accept opens a channel manager through them.
  WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
  freerdp_listener* listener = freerdp_listener_new();
  listener->PeerAccepted = on_accept;
  if (!listener->Open(listener, "127.0.0.1", static_cast<UINT16>(std::atoi(argv[1])))) {
    std::fprintf(stderr, "cannot listen on port %s\n", argv[1]);
    return 1;
  }
  // The main loop reads standard input on every pass. Without O_NONBLOCK, that read would hold up
  // the client's traffic until a command arrived.
  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  std::string pending;
  while (true) {
    HANDLE handles[64];
    DWORD count = listener->GetEventHandles(listener, handles, 32);
    // The listener may fill up to 32 slots and the peer up to 63 in total, which keeps the 64th
    // free for the channel manager's handle below.
    if (g_peer != nullptr) count += g_peer->GetEventHandles(g_peer, handles + count, 63 - count);
    if (g_vcm != nullptr) handles[count++] = WTSVirtualChannelManagerGetEventHandle(g_vcm);
    // Standard input is not among the handles, so the 20 ms timeout bounds how long a command can
    // wait when the network is quiet.
    WaitForMultipleObjects(count, handles, FALSE, 20);
    if (!listener->CheckFileDescriptor(listener)) break;
    // This call drives the peer: the input handlers, on_post_connect and on_activate run inside
    // it. Failure means that the client has gone; drop_peer then clears g_vcm too, so the check
    // below is skipped and the listener can accept another client.
    if (g_peer != nullptr && !g_peer->CheckFileDescriptor(g_peer)) {
      std::fprintf(stderr, "DROP peer\n");
      drop_peer();
    }
    // Passes on what the channels have queued for the client, so clipboard messages depend on the
    // loop coming round here.
    if (g_vcm != nullptr && !WTSVirtualChannelManagerCheckFileDescriptor(g_vcm)) {
      std::fprintf(stderr, "DROP vcm\n");
      drop_peer();
    }
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    // 0 means that the input was closed. With nothing to read the result is -1, which neither test
    // matches, and the loop goes on.
    if (n == 0) break;
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
    // One read may bring several lines or part of one. Complete lines run in order and the rest
    // stays in pending until its newline arrives.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      run_command(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // Comes before the logs are closed, because the clipboard callbacks and a running pull can write
  // to them until drop_peer has stopped both.
  drop_peer();
  listener->Close(listener);
  freerdp_listener_free(listener);
  std::fclose(g_log);
  std::fclose(g_clip_log);
  return 0;
}
