// The clipboard channel's handshake, its text both ways and the key hold after a local copy.
#include "clipboard.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "freerdp_compat.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/rdp/messages.hpp"
#include "session_internal.hpp"

namespace quarrin::rdp {

// ---- Wiped bytes ----------------------------------------------------------------------------

WipedBytes::WipedBytes(std::size_t capacity) {
  // One byte beyond the capacity is allocated, so a zero byte fits behind a full buffer and a
  // capacity of 0 still asks for a real block.
  data_ = static_cast<std::uint8_t*>(std::malloc(capacity + 1));
  if (data_ != nullptr) {
    capacity_ = capacity;
    // The buffer reads as an empty C string before anything is written to it.
    data_[0] = 0;
  }
}

// A failed allocation leaves data_ null and copies nothing, which is why the conversions below
// test ok() before they use the result.
WipedBytes::WipedBytes(const std::uint8_t* bytes, std::size_t length) : WipedBytes(length) {
  if (data_ == nullptr) return;
  // A length of 0 may come with a null pointer, as in utf16le_to_utf8_lf, and memcpy must not be
  // given one.
  if (length > 0) std::memcpy(data_, bytes, length);
  set_size(length);
}

// The source is left with a null pointer and zero sizes, so just one object wipes and frees the
// block.
WipedBytes::WipedBytes(WipedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
  if (this != &other) {
    // The old block is wiped and freed before its pointer is overwritten; the self-assignment test
    // above keeps this from destroying the very bytes being moved.
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void WipedBytes::reset() {
  if (data_ != nullptr) {
    // The whole allocation is wiped, not just size_ bytes, because earlier content may lie past
    // the current size. It has to happen before free, after which the block may no longer be
    // touched.
    secure_zero(data_, capacity_ + 1);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// ---- Text conversions -----------------------------------------------------------------------

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One UTF-8 sequence at `p` (within `end`): its value and length; U+FFFD and 1 when invalid.
char32_t decode_utf8(const std::uint8_t* p, const std::uint8_t* end, std::size_t* used) {
  // A length of 0 marks an invalid sequence. It is turned into a step of one byte, so the callers'
  // loops move forward and pick up again at the next byte.
  const quarrin::text::Utf8Sequence seq = quarrin::text::utf8_sequence(p, static_cast<std::size_t>(end - p));
  *used = seq.len != 0 ? seq.len : 1;
  return seq.len != 0 ? seq.code : kReplacement;
}

// Writes 1 to 4 bytes without a zero byte and returns how many; `out` needs room for them. The
// value is not range checked. U+20AC takes the third branch and gives 0xE2 0x82 0xAC.
std::size_t encode_utf8(char32_t c, std::uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

// The upper halves of the two code pages (0x80..0xFF).
constexpr char16_t kWindows1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152,
    0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122,
    0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178, 0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF, 0x00B0, 0x00B1, 0x00B2, 0x00B3,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0x00C0,
    0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD,
    0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7, 0x00D8, 0x00D9, 0x00DA,
    0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4,
    0x00F5, 0x00F6, 0x00F7, 0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF};

// As in the table above, the index is the byte minus 0x80, so entry 0 says that byte 0x80 stands
// for U+00C7 in this page.
constexpr char16_t kOem437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

const char16_t* high_half(AnsiCodePage page) {
  return page == AnsiCodePage::windows1252 ? kWindows1252High : kOem437High;
}

// Searches the page's upper half backwards, from character to byte. U+20AC is entry 0 of the
// Windows-1252 table and gives 0x80; the 437 table lacks it, so there it becomes '?'.
std::uint8_t ansi_byte_for(char32_t c, AnsiCodePage page) {
  if (c < 0x80) return static_cast<std::uint8_t>(c);
  const char16_t* high = high_half(page);
  for (int i = 0; i < 128; ++i) {
    if (high[i] == c) return static_cast<std::uint8_t>(0x80 + i);
  }
  return '?';
}

// Any format other than kCfOemText is treated as Windows-1252, so callers must have ruled out the
// non-text formats first.
AnsiCodePage page_of(UINT32 format) { return format == kCfOemText ? AnsiCodePage::oem437 : AnsiCodePage::windows1252; }

}  // namespace

// Lenient conversion: invalid bytes become U+FFFD, and a zero byte is carried over like any other
// character instead of ending the text.
std::u16string clip_utf8_to_utf16(const std::string& utf8) {
  std::u16string out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::uint8_t* end = p + utf8.size();
  while (p < end) {
    std::size_t used = 1;
    const char32_t c = decode_utf8(p, end, &used);
    p += used;
    if (c > 0x10FFFF) continue;
    if (c > 0xFFFF) {
      // Characters above U+FFFF need a surrogate pair. For U+1F600 the offset is 0xF600: its upper
      // bits give 0xD83D and its lower ten bits give 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// Strict, unlike utf16le_to_utf8_lf: an unpaired surrogate fails the whole conversion. The text is
// built in a local string, so `*out` keeps its old value on failure.
bool clip_utf16_to_utf8(const char16_t* units, std::size_t count, std::string* out) {
  std::string result;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      // The increment inside the index consumes the low half, so the loop does not meet it again
      // as an unpaired one. 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    std::uint8_t seq[4];
    result.append(reinterpret_cast<char*>(seq), encode_utf8(c, seq));
  }
  *out = std::move(result);
  return true;
}

// Input beyond kUnicodeServeMax bytes is dropped, and null input is treated as empty. The result
// is little-endian and its size includes the closing zero unit.
WipedBytes utf8_to_utf16le_crlf(const std::uint8_t* bytes, std::size_t length) {
  const std::size_t n = bytes != nullptr ? std::min(length, kUnicodeServeMax) : 0;
  // An input byte yields at most two units, the case of a lone line feed, and the rest is spare.
  // For "a\nb" there is room for 10 units, and 5 are used: a, CR, LF, b and the zero unit.
  const std::size_t capacity_units = 2 * n + 4;
  WipedBytes out(capacity_units * 2);
  if (!out.ok()) return out;
  std::uint8_t* o = out.data();
  std::size_t units = 0;
  const std::size_t limit = capacity_units - 1;  // room for the zero unit
  // Storing the two bytes separately fixes the low byte first on any host and needs no alignment
  // of the buffer.
  auto put = [&](char16_t u) {
    o[units * 2] = static_cast<std::uint8_t>(u & 0xFF);
    o[units * 2 + 1] = static_cast<std::uint8_t>(u >> 8);
    ++units;
  };
  char16_t previous = 0;
  const std::uint8_t* p = bytes;
  const std::uint8_t* end = bytes + n;
  while (p < end) {
    std::size_t used = 1;
    const char32_t c = decode_utf8(p, end, &used);
    p += used;
    if (c == 0) break;
    if (c > 0x10FFFF) continue;
    // A carriage return is added just where none came before, so text that already has CR LF line
    // ends is not given a second one.
    if (c == '\n' && previous != '\r') {
      // Both units must fit or neither is written, so a line end is never cut in half. The
      // surrogate branch below keeps the same rule.
      if (units + 2 > limit) break;
      put('\r');
      put('\n');
    } else if (c > 0xFFFF) {
      if (units + 2 > limit) break;
      const char32_t v = c - 0x10000;
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      if (units + 1 > limit) break;
      put(static_cast<char16_t>(c));
    }
    // Characters above U+FFFF are remembered as 0, because cutting them to 16 bits could fake a
    // carriage return: U+1000D would turn into 0x000D and suppress the CR of a following line
    // feed.
    previous = static_cast<char16_t>(c > 0xFFFF ? 0 : c);
  }
  // The zero unit is counted in the size, so empty text gives 2 bytes. The format data request
  // handler relies on this to recognise an empty result.
  put(0);
  out.set_size(units * 2);
  return out;
}

// Lenient conversion for text from the server: it stops at the first zero unit, ignores an odd
// last byte and reads at most kUnicodeReadUnitsMax units.
WipedBytes utf16le_to_utf8_lf(const std::uint8_t* bytes, std::size_t length) {
  if (bytes == nullptr || length < 2) return WipedBytes(nullptr, 0);
  std::size_t units = std::min(length / 2, kUnicodeReadUnitsMax);
  // Units are put together from single bytes, so the data may start at any address.
  auto unit = [&](std::size_t i) { return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
  for (std::size_t i = 0; i < units; ++i) {
    if (unit(i) == 0) {
      units = i;
      break;
    }
  }
  // Three bytes per unit are enough: a single unit takes at most 3 bytes in UTF-8, and a surrogate
  // pair takes 4 for its two units.
  const std::size_t capacity = 3 * units + 4;
  WipedBytes out(capacity);
  if (!out.ok()) return out;
  std::size_t size = 0;
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    char32_t c = u;
    // A carriage return is dropped when a line feed follows, so "a\r\nb" becomes "a\nb". One
    // standing alone or at the end of the text is kept.
    if (u == '\r' && i + 1 < units && unit(i + 1) == '\n') continue;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
        c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else {
        // `i` is not moved on here, so the unit after an unpaired high half is still decoded for
        // itself.
        c = kReplacement;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      c = kReplacement;
    }
    std::uint8_t seq[4];
    const std::size_t k = encode_utf8(c, seq);
    if (size + k > capacity) break;
    std::memcpy(out.data() + size, seq, k);
    size += k;
  }
  out.set_size(size);
  return out;
}

// Works on single bytes, so it serves UTF-8 as well as code page text: CR, LF and zero have the
// same values in both and do not occur inside a longer UTF-8 sequence.
WipedBytes utf8_to_crlf_cstr(const std::uint8_t* bytes, std::size_t length) {
  const std::size_t n = bytes != nullptr ? std::min(length, kAnsiServeMax) : 0;
  const std::size_t capacity = 2 * n + 2;
  WipedBytes out(capacity);
  if (!out.ok()) return out;
  std::size_t size = 0;
  for (std::size_t i = 0; i < n && bytes[i] != 0; ++i) {
    // The test looks at the input, not the output, so a CR just added for an earlier line feed
    // does not count. "\n\n" becomes "\r\n\r\n".
    const bool lf = bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r');
    // The extra 1 keeps a byte free behind the text. A line feed and its added CR are checked
    // together, so they are written as a pair or not at all.
    if (size + (lf ? 2 : 1) + 1 > capacity) break;
    if (lf) out.data()[size++] = '\r';
    out.data()[size++] = bytes[i];
  }
  out.set_size(size);
  return out;
}

WipedBytes crlf_text_to_lf(const std::uint8_t* bytes, std::size_t length) {
  const std::size_t n = bytes != nullptr ? std::min(length, kClipTextMax) : 0;
  // Removing characters cannot make the text longer, so room for the input is enough and the loop
  // needs no capacity check.
  WipedBytes out(n);
  if (!out.ok()) return out;
  std::size_t size = 0;
  for (std::size_t i = 0; i < n && bytes[i] != 0; ++i) {
    if (bytes[i] == '\r' && i + 1 < n && bytes[i + 1] == '\n') continue;
    out.data()[size++] = bytes[i];
  }
  out.set_size(size);
  return out;
}

WipedBytes utf8_to_ansi(const std::uint8_t* bytes, std::size_t length, AnsiCodePage page) {
  const std::size_t n = bytes != nullptr ? length : 0;
  // A decoded character consumes at least one input byte and produces exactly one, so the output
  // cannot outgrow the input.
  WipedBytes out(n);
  if (!out.ok()) return out;
  std::size_t size = 0;
  const std::uint8_t* p = bytes;
  const std::uint8_t* end = bytes + n;
  while (p < end) {
    std::size_t used = 1;
    const char32_t c = decode_utf8(p, end, &used);
    p += used;
    if (c == 0) break;
    // Bytes that are not valid UTF-8 arrive here as U+FFFD and end up as '?', the same as
    // characters the page lacks.
    out.data()[size++] = c == kReplacement ? '?' : ansi_byte_for(c, page);
  }
  out.set_size(size);
  return out;
}

WipedBytes ansi_to_utf8(const std::uint8_t* bytes, std::size_t length, AnsiCodePage page) {
  const std::size_t n = bytes != nullptr ? length : 0;
  // The table entries are 16-bit values, which take at most 3 bytes in UTF-8. That bound lets
  // encode_utf8 write straight into the buffer below without a check.
  WipedBytes out(3 * n);
  if (!out.ok()) return out;
  const char16_t* high = high_half(page);
  std::size_t size = 0;
  for (std::size_t i = 0; i < n && bytes[i] != 0; ++i) {
    const char32_t c = bytes[i] < 0x80 ? bytes[i] : high[bytes[i] - 0x80];
    size += encode_utf8(c, out.data() + size);
  }
  out.set_size(size);
  return out;
}

WipedBytes clip_text_for_ansi_format(const std::uint8_t* utf8, std::size_t length, UINT32 format) {
  // The line-end limit counts input bytes: the code page has one byte per character.
  std::size_t n = std::min(length, kAnsiServeMax);
  n = utf8_cut(utf8, n, n);
  WipedBytes ansi = utf8_to_ansi(utf8, n, page_of(format));
  if (!ansi.ok()) return ansi;
  // Line ends are widened after the conversion, when a character is a single byte. The limit above
  // was applied to the UTF-8 input, so the added CRs come on top of it.
  return utf8_to_crlf_cstr(ansi.data(), ansi.size());
}

// The reverse of clip_text_for_ansi_format: line ends first, then the code page. The format
// decides what a high byte means: 0x80 becomes U+20AC for kCfText and U+00C7 for kCfOemText.
WipedBytes clip_text_from_ansi_format(const std::uint8_t* bytes, std::size_t length, UINT32 format) {
  WipedBytes lf = crlf_text_to_lf(bytes, length);
  if (!lf.ok()) return lf;
  return ansi_to_utf8(lf.data(), lf.size(), page_of(format));
}

// ---- The channel ----------------------------------------------------------------------------

namespace {

// The pointer is the one clip_channel_connected stores in `custom`. Callers must handle a null
// result, which the callbacks below do in their own ways.
rdp_session* session_of_clip(CliprdrClientContext* context) {
  return context != nullptr ? static_cast<rdp_session*>(context->custom) : nullptr;
}

// The caller holds clipboard_lock. Starting a hold while one is active moves its deadline, so the
// latest announcement counts.
void start_key_hold_locked(rdp_session* s, std::int64_t now) {
  s->key_hold = true;
  s->key_hold_deadline_ns = now + kKeyHoldNs;
}

// Ends an active key hold; true when there was one (the caller wakes the worker after the lock).
bool end_key_hold_locked(rdp_session* s) {
  const bool was = s->key_hold;
  s->key_hold = false;
  s->key_hold_deadline_ns = 0;
  return was;
}

// The format list of a content mode, in `formats` (room for 2); its count.
UINT32 formats_for_mode(int mode, CLIPRDR_FORMAT* formats) {
  // The format entry keeps a pointer to this name after the function returns, so the array has to
  // be static.
  static char file_name[] = "FileGroupDescriptorW";
  if (mode == 2) {
    formats[0] = {kFileGroupDescriptorId, file_name};
    return 1;
  }
  if (mode == 1) {
    formats[0] = {kCfUnicodeText, nullptr};
    formats[1] = {kCfText, nullptr};
    return 2;
  }
  // Mode 0 leaves `formats` unwritten, so callers must go by the count.
  return 0;
}

// CHANNEL_RC_OK is also returned when the channel has no such operation. `sent` tells the two
// apart: callers count a list as unanswered only if it really went out.
UINT send_format_list(CliprdrClientContext* context, CLIPRDR_FORMAT* formats, UINT32 count, bool* sent) {
  CLIPRDR_FORMAT_LIST list{};
  list.msgType = CB_FORMAT_LIST;
  list.numFormats = count;
  list.formats = count > 0 ? formats : nullptr;
  *sent = context->ClientFormatList != nullptr;
  return context->ClientFormatList != nullptr ? context->ClientFormatList(context, &list) : CHANNEL_RC_OK;
}

UINT send_format_data_request(CliprdrClientContext* context, UINT32 format) {
  if (context->ClientFormatDataRequest == nullptr) return CHANNEL_RC_OK;
  CLIPRDR_FORMAT_DATA_REQUEST request{};
  request.msgType = CB_FORMAT_DATA_REQUEST;
  request.dataLen = 4;
  request.requestedFormatId = format;
  return context->ClientFormatDataRequest(context, &request);
}

// With `ok` false the data and length arguments are ignored, and a failure without content is
// sent.
UINT send_format_data_response(CliprdrClientContext* context, bool ok, const std::uint8_t* data, std::size_t length) {
  if (context->ClientFormatDataResponse == nullptr) return CHANNEL_RC_OK;
  CLIPRDR_FORMAT_DATA_RESPONSE response{};
  response.msgType = CB_FORMAT_DATA_RESPONSE;
  response.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  response.dataLen = ok ? static_cast<UINT32>(length) : 0;
  response.requestedFormatData = ok ? data : nullptr;
  return context->ClientFormatDataResponse(context, &response);
}

bool is_file_group_name(const char* name, bool long_names) {
  if (name == nullptr) return false;
  if (std::strcmp(name, kFileGroupDescriptorName) == 0) return true;
  // Without long names the format name may arrive shortened, so its first 15 or 16 characters are
  // accepted too. Once long names are agreed, the full name is required.
  return !long_names && (std::strcmp(name, "FileGroupDescri") == 0 || std::strcmp(name, "FileGroupDescrip") == 0);
}

}  // namespace

// Returns 2 for files, 1 for text and 0 for nothing; the caller holds clipboard_lock. Files win
// over text but need both flags, and negotiated_flags is 0 until the monitor-ready step, so files
// cannot be offered before it.
int session_local_clip_mode_locked(rdp_session* s) {
  if (s->local_offer != nullptr && !s->local_offer->entries.empty() &&
      (s->negotiated_flags & (kClipLongNames | kClipStreamFiles)) == (kClipLongNames | kClipStreamFiles)) {
    return 2;
  }
  return s->local_text.ok() && !s->local_text.empty() ? 1 : 0;
}

// Also accepts a null channel, which leaves the session without one and clipboard_active false.
// Local text and announce_pending are not touched, so something copied before the channel came up
// is still offered once the server is ready.
void clip_channel_connected(rdp_session* s, CliprdrClientContext* cliprdr) {
  if (s == nullptr) return;
  {
    std::lock_guard lock(s->clipboard_lock);
    if (cliprdr != nullptr) {
      cliprdr->custom = s;
      cliprdr->MonitorReady = tovan_cliprdr_monitor_ready;
      cliprdr->ServerCapabilities = tovan_cliprdr_server_capabilities;
      cliprdr->ServerFormatList = tovan_cliprdr_server_format_list;
      cliprdr->ServerFormatListResponse = tovan_cliprdr_server_format_list_response;
      cliprdr->ServerLockClipboardData = tovan_cliprdr_server_lock_clipboard_data;
      cliprdr->ServerUnlockClipboardData = tovan_cliprdr_server_unlock_clipboard_data;
      cliprdr->ServerFormatDataRequest = tovan_cliprdr_server_format_data_request;
      cliprdr->ServerFormatDataResponse = tovan_cliprdr_server_format_data_response;
      cliprdr->ServerFileContentsRequest = tovan_cliprdr_server_file_contents_request;
      cliprdr->ServerFileContentsResponse = tovan_cliprdr_server_file_contents_response;
    }
    s->cliprdr = cliprdr;
    // Requests, flags and the hold belong to one connection of the channel. Left over, an old
    // count of unanswered lists would keep a new hold waiting for responses that never come.
    s->requested_format = s->fallback_format = 0;
    s->channel_ready = false;
    s->key_hold = false;
    s->key_hold_deadline_ns = 0;
    s->lists_unanswered = 0;
    s->server_flags = s->negotiated_flags = 0;
    s->file_list_requested = false;
    s->clipboard_active.store(cliprdr != nullptr);
  }
  std::fprintf(stderr, "[quarrin-rdp] CLIPRDR clipboard channel active\n");
}

// Drops what belongs to the channel and the remote side, while the local text and offer stay.
// Returns whether a key hold was active, so the caller can react to its end.
bool session_clear_clip_channel_state(rdp_session* s) {
  if (s == nullptr) return false;
  clip_file_list* slot_offers[kLockSlots] = {};
  std::unique_ptr<clip_remote_offer> remote;
  bool hold = false;
  {
    std::lock_guard lock(s->clipboard_lock);
    s->cliprdr = nullptr;
    s->requested_format = s->fallback_format = 0;
    s->channel_ready = false;
    s->server_flags = s->negotiated_flags = 0;
    s->file_list_requested = false;
    s->lists_unanswered = 0;
    hold = end_key_hold_locked(s);
    for (std::size_t i = 0; i < kLockSlots; ++i) {
      // The references move out of the slots here and are given up after the lock is released.
      // `remote` is declared outside the block for the same reason: it is destroyed when the
      // function returns.
      slot_offers[i] = s->lock_slots[i].offer;
      s->lock_slots[i] = clip_lock_slot{};
    }
    remote = std::move(s->remote_offer);
    s->clipboard_active.store(false);
  }
  for (clip_file_list* offer : slot_offers) clip_file_list_release(offer);
  return hold;
}

void session_release_clip_data(rdp_session* s) {
  if (s == nullptr) return;
  clip_file_list* offer = nullptr;
  {
    std::lock_guard lock(s->clipboard_lock);
    s->local_text.reset();
    // The session's pointer is cleared under the lock before the reference is given up, so no
    // other thread can pick up an offer that is going away.
    offer = std::exchange(s->local_offer, nullptr);
    s->announce_pending = false;
  }
  clip_file_list_release(offer);
}

// Takes no lock itself although it reads and changes fields guarded by clipboard_lock elsewhere,
// so the caller has to hold it. Returns whether keys are still held.
bool clipboard_step(rdp_session* s, std::int64_t now, bool* hold_ran_out) {
  if (s->announce_pending && s->cliprdr != nullptr && s->channel_ready) {
    // Cleared before sending, so an announcement that fails is not repeated on the next step.
    s->announce_pending = false;
    CLIPRDR_FORMAT formats[2];
    const UINT32 count = formats_for_mode(session_local_clip_mode_locked(s), formats);
    if (count > 0) {
      bool has_op = false;
      const UINT rc = send_format_list(s->cliprdr, formats, count, &has_op);
      if (rc == CHANNEL_RC_OK && has_op) ++s->lists_unanswered;
      // A hold also starts when the channel cannot send a list. No response will end it then, so
      // the deadline is what limits it. A send that fails starts none.
      if (rc == CHANNEL_RC_OK || !has_op) start_key_hold_locked(s, now);
    }
  }
  if (s->key_hold && now >= s->key_hold_deadline_ns) {
    end_key_hold_locked(s);
    // A server that left a list unanswered is not waited for again: the next hold ends with the
    // next response.
    s->lists_unanswered = 0;
    // This is set to true but never to false, so the caller must initialise it.
    if (hold_ran_out != nullptr) *hold_ran_out = true;
  }
  return s->key_hold;
}

// Reads the hold under the same lock as clipboard_step and shortens the worker's wait so that it
// wakes for the deadline.
int clipboard_wait_ms(rdp_session* s, std::int64_t now, int limit) {
  if (!s->key_hold) return limit;
  const std::int64_t left = s->key_hold_deadline_ns - now;
  if (left <= 0) return 0;
  // Rounded up to whole milliseconds: 300 ns left gives 1 and 1,500,000 ns gives 2. Rounding down
  // would return 0 just before the deadline and make the worker spin.
  return std::min<std::int64_t>(limit, (left + 999'999) / 1'000'000);
}

// ---- Local text -----------------------------------------------------------------------------

void rdp_session_set_clipboard(rdp_session* s, const std::uint8_t* text, std::size_t length) {
  if (s == nullptr) return;
  // Empty text clears the local copy without telling the server, and does so even when the
  // clipboard is disabled. A pending announcement is kept if a file offer is still waiting for it.
  if (text == nullptr || length == 0) {
    std::lock_guard lock(s->clipboard_lock);
    s->local_text.reset();
    if (s->local_offer == nullptr) s->announce_pending = false;
    return;
  }
  if (!s->clipboard_enabled) return;
  // The copy is made before the lock is taken, so other threads do not wait for it. Text beyond
  // kClipTextMax bytes is dropped.
  WipedBytes copy(text, std::min(length, kClipTextMax));
  if (!copy.ok()) return;
  clip_file_list* old_offer = nullptr;
  {
    std::lock_guard lock(s->clipboard_lock);
    s->local_text = std::move(copy);
    // New text replaces a file offer. If the offer stayed, session_local_clip_mode_locked would
    // prefer it and the old files could be announced instead of the text.
    old_offer = std::exchange(s->local_offer, nullptr);
    s->announce_pending = true;
  }
  clip_file_list_release(old_offer);
  // The worker is woken to announce the text. When not streaming, announce_pending simply stays
  // set until a later step or the monitor-ready callback.
  if (s->streaming.load()) SetEvent(s->wake_event);
}

// ---- Callbacks ------------------------------------------------------------------------------

UINT tovan_cliprdr_monitor_ready(CliprdrClientContext* context, const CLIPRDR_MONITOR_READY* ready) {
  if (context == nullptr || ready == nullptr) return CHANNEL_RC_OK;
  rdp_session* s = session_of_clip(context);

  CLIPRDR_GENERAL_CAPABILITY_SET general{};
  general.capabilitySetType = CB_CAPSTYPE_GENERAL;
  general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
  general.version = CB_CAPS_VERSION_2;
  general.generalFlags = kClipGeneralFlags;
  CLIPRDR_CAPABILITIES caps{};
  caps.msgType = CB_CLIP_CAPS;
  caps.cCapabilitiesSets = 1;
  // The general set begins with the same type and length fields as the base type, so a pointer to
  // it can stand in for a list of one set.
  caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
  if (context->ClientCapabilities != nullptr) {
    const UINT rc = context->ClientCapabilities(context, &caps);
    if (rc != CHANNEL_RC_OK) return rc;
  }

  // Without a session there is nothing to offer, but an empty list is still sent to complete the
  // handshake.
  if (s == nullptr) {
    bool has_op = false;
    return send_format_list(context, nullptr, 0, &has_op);
  }

  UINT rc = CHANNEL_RC_OK;
  UINT32 negotiated = 0, count = 0;
  {
    std::lock_guard lock(s->clipboard_lock);
    // A feature counts when both sides set its flag. server_flags comes from the server's
    // capabilities, which must arrive before this point; otherwise it is 0 and so is the result.
    s->negotiated_flags = kClipGeneralFlags & s->server_flags;
    negotiated = s->negotiated_flags;
    s->channel_ready = true;
    CLIPRDR_FORMAT formats[2];
    count = formats_for_mode(session_local_clip_mode_locked(s), formats);
    // The list sent here already describes the current content, so a waiting announcement would
    // just repeat it.
    s->announce_pending = false;
    if (s->cliprdr == context) {
      bool has_op = false;
      // The lock is held across the send, so the count goes up before another thread can handle
      // the response. An empty list is counted as well, since it is answered too, but it starts no
      // hold.
      rc = send_format_list(context, formats, count, &has_op);
      if (rc == CHANNEL_RC_OK && has_op) ++s->lists_unanswered;
      if (count > 0 && (rc == CHANNEL_RC_OK || !has_op)) start_key_hold_locked(s, session_now(s));
    }
  }
  std::fprintf(stderr, "[quarrin-rdp] CLIPRDR monitor ready (caps=0x%08x initial_formats=%u)\n", negotiated, count);
  return rc;
}

UINT tovan_cliprdr_server_capabilities(CliprdrClientContext* context, const CLIPRDR_CAPABILITIES* caps) {
  rdp_session* s = session_of_clip(context);
  if (s == nullptr || caps == nullptr || caps->capabilitySets == nullptr) return CHANNEL_RC_OK;
  // FreeRDP hands the sets one after another in memory, each as long as its length field says.
  const auto* p = reinterpret_cast<const std::uint8_t*>(caps->capabilitySets);
  for (UINT32 i = 0; i < caps->cCapabilitiesSets; ++i) {
    const auto* set = reinterpret_cast<const CLIPRDR_CAPABILITY_SET*>(p);
    // The type and length fields take 4 bytes. A smaller length is malformed, and with 0 the
    // pointer would not move at all.
    if (set->capabilitySetLength < 4) break;
    // The length is checked before generalFlags is read, so a set too short to contain that field
    // is passed over.
    if (set->capabilitySetType == CB_CAPSTYPE_GENERAL && set->capabilitySetLength >= CB_CAPSTYPE_GENERAL_LEN) {
      const auto* general = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(set);
      {
        std::lock_guard lock(s->clipboard_lock);
        s->server_flags = general->generalFlags;
      }
      std::fprintf(stderr, "[quarrin-rdp] CLIPRDR server caps: 0x%08x\n", general->generalFlags);
      break;
    }
    p += set->capabilitySetLength;
  }
  return CHANNEL_RC_OK;
}

UINT tovan_cliprdr_server_format_list(CliprdrClientContext* context, const CLIPRDR_FORMAT_LIST* list) {
  if (context == nullptr || list == nullptr) return CHANNEL_RC_OK;
  // The list is accepted before anything else happens, even without a session, so the server is
  // not left waiting for the answer.
  if (context->ClientFormatListResponse != nullptr) {
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    context->ClientFormatListResponse(context, &response);
  }
  rdp_session* s = session_of_clip(context);
  if (s == nullptr) return CHANNEL_RC_OK;
  UINT32 negotiated = 0;
  {
    std::lock_guard lock(s->clipboard_lock);
    // The flags are copied out so that the list can be scanned without holding the lock.
    negotiated = s->negotiated_flags;
  }
  bool has_text = false, has_oem = false, has_unicode = false, has_files = false;
  UINT32 file_id = 0;
  for (UINT32 i = 0; i < list->numFormats && list->formats != nullptr; ++i) {
    const CLIPRDR_FORMAT& f = list->formats[i];
    has_text |= f.formatId == kCfText;
    has_oem |= f.formatId == kCfOemText;
    has_unicode |= f.formatId == kCfUnicodeText;
    // Files are recognised by name, and the id the server gave that name is remembered for the
    // request. If several entries match, the last one counts.
    if ((negotiated & kClipStreamFiles) != 0 && is_file_group_name(f.formatName, (negotiated & kClipLongNames) != 0)) {
      has_files = true;
      file_id = f.formatId;
    }
  }
  const UINT32 best_text = has_unicode ? kCfUnicodeText : has_text ? kCfText : has_oem ? kCfOemText : 0;
  // Files are asked for first and the best text is kept as fallback. A list with files, Unicode
  // and ANSI text requests the file id and falls back to Unicode; Unicode with OEM text requests
  // Unicode and falls back to OEM.
  UINT32 requested = has_files ? file_id : best_text;
  UINT32 fallback = 0;
  if (has_files) {
    fallback = best_text;
  } else if (has_unicode) {
    fallback = has_text ? kCfText : has_oem ? kCfOemText : 0;
  } else if (has_text && has_oem) {
    fallback = kCfOemText;
  }
  bool wake = false;
  {
    std::lock_guard lock(s->clipboard_lock);
    // These fields are set before the request goes out, because the response handler learns from
    // them what the data is. An empty list sets them to 0, and nothing is requested.
    s->requested_format = requested;
    s->fallback_format = fallback;
    s->file_list_requested = has_files;
    // A list from the server also ends the hold, whether or not the client's own list has been
    // answered.
    wake = end_key_hold_locked(s);
  }
  if (wake) SetEvent(s->wake_event);
  if (requested != 0) send_format_data_request(context, requested);
  return CHANNEL_RC_OK;
}

UINT tovan_cliprdr_server_format_list_response(CliprdrClientContext* context,
                                               const CLIPRDR_FORMAT_LIST_RESPONSE* response) {
  rdp_session* s = session_of_clip(context);
  if (s == nullptr || response == nullptr) return CHANNEL_RC_OK;
  bool wake = false;
  {
    std::lock_guard lock(s->clipboard_lock);
    // Responses come in the order of the lists: an answer to an older list (the empty one sent
    // when the channel came up, say) leaves the hold of a newer one in place.
    if (s->lists_unanswered > 0) --s->lists_unanswered;
    // With an empty list and then a text list outstanding the count is 2. The first answer brings
    // it to 1 and the hold stays; the second brings it to 0 and ends it.
    if (s->lists_unanswered == 0) wake = end_key_hold_locked(s);
  }
  if (wake) SetEvent(s->wake_event);
  return CHANNEL_RC_OK;
}

UINT tovan_cliprdr_server_format_data_request(CliprdrClientContext* context,
                                              const CLIPRDR_FORMAT_DATA_REQUEST* request) {
  if (context == nullptr || request == nullptr) return CHANNEL_RC_OK;
  rdp_session* s = session_of_clip(context);
  // A request that cannot be served is answered with a failure instead of silence, here and in the
  // branches below.
  if (s == nullptr) return send_format_data_response(context, false, nullptr, 0);
  const UINT32 format = request->requestedFormatId;
  if (format == kFileGroupDescriptorId) return clip_serve_file_group_descriptor(context, s);
  if (format != kCfUnicodeText && format != kCfText && format != kCfOemText) {
    return send_format_data_response(context, false, nullptr, 0);
  }
  WipedBytes copy;
  {
    std::lock_guard lock(s->clipboard_lock);
    // The text is copied under the lock, so converting and sending run without it and a new local
    // copy cannot free the bytes in the meantime.
    if (s->local_text.ok() && !s->local_text.empty()) copy = WipedBytes(s->local_text.data(), s->local_text.size());
  }
  if (!copy.ok() || copy.empty()) return send_format_data_response(context, false, nullptr, 0);
  WipedBytes converted = format == kCfUnicodeText ? utf8_to_utf16le_crlf(copy.data(), copy.size())
                                                  : clip_text_for_ansi_format(copy.data(), copy.size(), format);
  // The UTF-16 size counts its zero unit; the code page's text is sent with its zero byte.
  const std::size_t empty = format == kCfUnicodeText ? 2 : 0;
  // Text that starts with a zero byte converts to nothing, which is a lone zero unit in UTF-16,
  // and is refused.
  if (!converted.ok() || converted.size() <= empty) return send_format_data_response(context, false, nullptr, 0);
  // For "hi" this sends 6 bytes as Unicode, with the zero unit already counted, and 2 + 1 = 3
  // bytes in a code page.
  return send_format_data_response(context, true, converted.data(),
                                   converted.size() + (format == kCfUnicodeText ? 0 : 1));
}

UINT tovan_cliprdr_server_format_data_response(CliprdrClientContext* context,
                                               const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  rdp_session* s = session_of_clip(context);
  if (s == nullptr || response == nullptr) return CHANNEL_RC_OK;
  const bool ok = (compat::cliprdr_msg_flags(*response) & CB_RESPONSE_OK) != 0;
  // A refusal and an empty answer are treated alike: the next best text format is tried, if one is
  // left.
  if (!ok || response->requestedFormatData == nullptr || response->dataLen == 0) {
    tovan_cliprdr_try_fallback_text_request(context, s);
    return CHANNEL_RC_OK;
  }
  bool files = false;
  UINT32 format = 0;
  {
    std::lock_guard lock(s->clipboard_lock);
    files = s->file_list_requested;
    if (!files) {
      format = s->requested_format;
      // Text has arrived, so the fallback is no longer needed. For a file list it stays set, since
      // the text formats have not been tried yet.
      s->fallback_format = 0;
    }
  }
  if (files) {
    clip_receive_remote_file_list(context, s, response);
    return CHANNEL_RC_OK;
  }
  WipedBytes text;
  if (format == kCfText || format == kCfOemText) {
    text = clip_text_from_ansi_format(response->requestedFormatData, response->dataLen, format);
  } else if (format == kCfUnicodeText) {
    text = utf16le_to_utf8_lf(response->requestedFormatData, response->dataLen);
  }
  if (text.ok() && !text.empty()) {
    // The text goes out as UTF-8 with plain line feeds, and clipboard_lock is not held while it is
    // written. A requested format of 0 converts nothing and sends nothing.
    const std::error_code sent = send_clipboard_update(*s->writer, text.data(), text.size());
    session_abort_on_broken_pipe(s, sent);
  }
  return CHANNEL_RC_OK;
}

void tovan_cliprdr_try_fallback_text_request(CliprdrClientContext* context, rdp_session* s) {
  if (context == nullptr || s == nullptr) return;
  UINT32 format = 0;
  {
    std::lock_guard lock(s->clipboard_lock);
    // The channel must still be the session's own, so a late failure on one that was dropped
    // requests nothing.
    if (s->fallback_format != 0 && s->cliprdr == context) {
      format = s->fallback_format;
      s->requested_format = format;
      // The fallback is used up before it is requested, so a second failure finds 0 here and ends
      // the attempts instead of looping.
      s->fallback_format = 0;
      // After a failed file request, the next answer has to be read as text.
      s->file_list_requested = false;
    }
  }
  if (format != 0) send_format_data_request(context, format);
}

}  // namespace quarrin::rdp
