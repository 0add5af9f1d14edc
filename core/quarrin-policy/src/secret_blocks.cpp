#include "secret_blocks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <tuple>

#include "quarrin/base/text.hpp"

namespace quarrin::policy::blocks {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kMinPiece = 16;
// Shorter runs hold too few bytes to show a secret the redactor would know in them.
constexpr std::size_t kMinRun = 40;

// Each hex digit's value, -1 for any other byte: a dump's every character is asked.
constexpr std::array<signed char, 256> kHexValue = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int c = 0; c < 10; ++c) table[static_cast<std::size_t>('0' + c)] = static_cast<signed char>(c);
  for (int c = 0; c < 6; ++c) {
    table[static_cast<std::size_t>('a' + c)] = static_cast<signed char>(10 + c);
    table[static_cast<std::size_t>('A' + c)] = static_cast<signed char>(10 + c);
  }
  return table;
}();
int hex_value(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

// Base64's alphabet as a table: the finder asks it of most bytes of a text.
constexpr std::array<bool, 256> kBase64 = [] {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  table['+'] = table['/'] = true;
  return table;
}();

bool is_base64(char c) { return kBase64[static_cast<unsigned char>(c)]; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line from `start`: its end without the line break, and where the next line starts.
std::pair<std::size_t, std::size_t> line_at(std::string_view t, std::size_t start) {
  std::size_t next = t.find('\n', start);
  std::size_t end = next == npos ? t.size() : next;
  next = next == npos ? t.size() : next + 1;
  if (end > start && t[end - 1] == '\r') --end;
  return {end, next};
}

// The most bytes a dump line shows (xxd -c 256).
constexpr std::size_t kMaxLineBytes = 256;

// A line's bytes while it is read, kept only once it proves to be a dump line.
struct LineBytes {
  std::array<char, kMaxLineBytes> data;
  std::size_t n = 0;
  std::size_t size() const { return n; }
  bool push_back(char c) {
    if (n == data.size()) return false;
    data[n++] = c;
    return true;
  }
  void resize(std::size_t k) { n = k; }
  char operator[](std::size_t i) const { return data[i]; }
};

// The offset column of a dump's line: six to sixteen hex digits (od's octal and decimal ones
// among them); where it ends, or npos.
std::size_t offset_end(std::string_view t, std::size_t start, std::size_t end) {
  std::size_t i = start;
  while (i < end && i - start <= 16 && hex_value(t[i]) >= 0) ++i;
  if (i - start < 6 || i - start > 16 || i >= end) return npos;
  return i;
}

// Where the units of a row without a character column start: after its offset, or at the
// line's start when it has none (od -An begins each row with a blank); npos for neither.
std::size_t row_start(std::string_view t, std::size_t start, std::size_t end) {
  if (t[start] == ' ') return start;
  const std::size_t i = offset_end(t, start, end);
  return i == npos || t[i] != ' ' ? npos : i;
}

// How the groups of a line with a character column are written.
enum class Groups : unsigned char { Hex, HexReversed, Bits };

// One line with hex (or binary) groups and a character column (xxd, its -b and -e, hexdump -C,
// od's z forms of single bytes), from `start` to `end`, its bytes in `bytes`.
std::optional<DumpLine> column_line(std::string_view t, std::size_t start, std::size_t end, LineBytes& bytes,
                                    Groups groups) {
  std::size_t i = offset_end(t, start, end);
  if (i == npos) return std::nullopt;
  const bool colon = t[i] == ':';
  if (colon) ++i;
  if (i >= end || t[i] != ' ') return std::nullopt;
  DumpLine line;
  line.content = i + 1;
  line.end = end;
  line.first = bytes.size();
  const std::size_t mark = bytes.size();
  const auto fail = [&] {
    bytes.resize(mark);
    return std::nullopt;
  };
  // hexdump -C and od's z close the character column with '|' or '<': blanks between the hex
  // groups do not end them there.
  const char close = t[end - 1];
  const bool delimited = close == '|' || close == '<';
  std::size_t column = npos;  // where the character column starts
  while (i < end) {
    std::size_t blanks = 0;
    while (i < end && t[i] == ' ') ++i, ++blanks;
    if (i >= end) break;
    if (delimited && (t[i] == '|' || t[i] == '>')) {
      column = i + 1;
      break;
    }
    if (!delimited && blanks >= 2 && bytes.size() > mark) {
      column = i;
      break;
    }
    std::size_t j = i;
    while (j < end && t[j] != ' ') ++j;
    const std::size_t digits = j - i;
    const std::size_t group = bytes.size();
    if (groups == Groups::Bits) {
      if (digits % 8 != 0) return fail();
      for (std::size_t k = i; k < j; k += 8) {
        unsigned v = 0;
        for (std::size_t b = k; b < k + 8; ++b) {
          if (t[b] != '0' && t[b] != '1') return fail();
          v = v << 1 | static_cast<unsigned>(t[b] - '0');
        }
        if (!bytes.push_back(static_cast<char>(v))) return fail();
      }
    } else {
      if (digits < 2 || digits > 32 || digits % 2 != 0) return fail();
      for (std::size_t k = i; k < j; k += 2) {
        const int hi = hex_value(t[k]), lo = hex_value(t[k + 1]);
        if (hi < 0 || lo < 0 || !bytes.push_back(static_cast<char>(hi << 4 | lo))) return fail();
      }
      // xxd -e writes each group as a little-endian number.
      if (groups == Groups::HexReversed) std::reverse(bytes.data.begin() + group, bytes.data.begin() + bytes.n);
    }
    i = j;
  }
  line.count = bytes.size() - mark;
  // A line without its character column is read as units (od, hexdump) instead.
  if (line.count == 0 || column == npos) return fail();
  std::string_view shown;
  if (delimited) {
    if (column > end - 1) return fail();
    shown = t.substr(column, end - 1 - column);
  } else {
    // xxd pads a short last line's hex columns: the character column is its last bytes.
    if (end - column < line.count) return fail();
    for (std::size_t k = column; k < end - line.count; ++k) {
      if (t[k] != ' ') return fail();
    }
    shown = t.substr(end - line.count, line.count);
  }
  // od fills a last unit wider than a byte with zero bytes the file does not hold.
  while (groups == Groups::HexReversed && shown.size() < line.count && bytes[mark + line.count - 1] == '\0') {
    --line.count;
    bytes.resize(mark + line.count);
  }
  if (shown.size() != line.count) return fail();
  for (std::size_t k = 0; k < line.count; ++k) {
    const auto c = static_cast<unsigned char>(bytes[mark + k]);
    const char expected = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
    if (shown[k] != expected) return fail();
  }
  return line;
}

// One line of units without a character column (od's octal and hex units, hexdump -b, -o, -x
// and its default, `od -t x1`), with or without an offset (od -An): every unit as wide as the
// others, three, six or eleven octal digits or two, four, eight or sixteen hex digits, each
// unit wider than a byte in the host's (little-endian) order. `width` is the units' width of
// the line before, or 0.
std::optional<DumpLine> unit_line(std::string_view t, std::size_t start, std::size_t end, LineBytes& bytes,
                                  std::size_t& width) {
  std::size_t i = row_start(t, start, end);
  if (i == npos) return std::nullopt;
  while (end > i && t[end - 1] == ' ') --end;  // hexdump pads its last line
  DumpLine line;
  line.content = i;
  line.end = end;
  const std::size_t mark = bytes.size();
  const auto fail = [&] {
    bytes.resize(mark);
    return std::nullopt;
  };
  std::size_t unit = 0;
  while (i < end) {
    while (i < end && t[i] == ' ') ++i;
    std::size_t j = i;
    while (j < end && t[j] != ' ') ++j;
    const std::size_t n = j - i;
    if (unit == 0) unit = n;
    if (n != unit) return fail();
    const bool octal = n == 3 || n == 6 || n == 11;
    if (!octal && n != 2 && n != 4 && n != 8 && n != 16) return fail();
    std::uint64_t v = 0;
    for (std::size_t k = i; k < j; ++k) {
      const int d = hex_value(t[k]);
      if (d < 0 || (octal && d > 7)) return fail();
      v = octal ? v << 3 | static_cast<unsigned>(d) : v << 4 | static_cast<unsigned>(d);
    }
    const std::size_t size = octal ? (n == 3 ? 1 : n == 6 ? 2 : 4) : n / 2;
    if (size < 8 && (v >> (8 * size)) != 0) return fail();  // 377 is a byte, 400 is none
    for (std::size_t b = 0; b < size; ++b) {
      if (!bytes.push_back(static_cast<char>(v >> (8 * b)))) return fail();
    }
    i = j;
  }
  line.count = bytes.size() - mark;
  // A line of a few words of hex in ordinary text is not taken for one; the last line of a dump
  // may be short.
  if (line.count == 0 || (width != unit && line.count < 8)) return fail();
  width = unit;
  return line;
}

// od's names of the control characters (-a).
constexpr std::array<std::string_view, 33> kNamedControls{
    "nul", "soh", "stx", "etx", "eot", "enq", "ack", "bel", "bs", "ht",  "nl",  "vt", "ff", "cr", "so", "si", "dle",
    "dc1", "dc2", "dc3", "dc4", "nak", "syn", "etb", "can", "em", "sub", "esc", "fs", "gs", "rs", "us", "sp"};

// One line of characters four columns each (od -c, od -a, hexdump -c), with or without an
// offset: a printable character, a backslash escape, three octal digits or a control's name.
std::optional<DumpLine> char_line(std::string_view t, std::size_t start, std::size_t end, LineBytes& bytes) {
  std::size_t i = row_start(t, start, end);
  if (i == npos) return std::nullopt;
  // Blank fields at the end are padding (hexdump), not blanks the file holds.
  std::size_t last = end;
  while (last > i && t[last - 1] == ' ') --last;
  if ((last - i) % 4 != 0) last += 4 - (last - i) % 4;
  if (last > end) return std::nullopt;
  DumpLine line;
  line.content = i;
  line.end = end;
  const std::size_t mark = bytes.size();
  const auto fail = [&] {
    bytes.resize(mark);
    return std::nullopt;
  };
  for (; i + 4 <= last; i += 4) {
    std::string_view f = t.substr(i, 4);
    std::size_t lead = 0;
    while (lead < 4 && f[lead] == ' ') ++lead;
    f.remove_prefix(lead);
    char c = 0;
    if (f.empty()) {
      c = ' ';
    } else if (f.size() == 1 && lead == 3 && static_cast<unsigned char>(f[0]) > 0x20 && f[0] != 0x7f) {
      c = f[0];
    } else if (f.size() == 2 && f[0] == '\\') {
      static constexpr std::string_view kEscapes = "0abfnrtv";
      static constexpr std::string_view kBytes{"\0\a\b\f\n\r\t\v", 8};
      const auto at = kEscapes.find(f[1]);
      if (at == std::string_view::npos) return fail();
      c = kBytes[at];
    } else if (f.size() == 3 && f[0] >= '0' && f[0] <= '3' && f[1] >= '0' && f[1] <= '7' && f[2] >= '0' &&
               f[2] <= '7') {
      c = static_cast<char>((f[0] - '0') << 6 | (f[1] - '0') << 3 | (f[2] - '0'));
    } else if (f == "del") {
      c = 0x7f;
    } else {
      const auto named = std::find(kNamedControls.begin(), kNamedControls.end(), f);
      if (named == kNamedControls.end()) return fail();
      c = named == kNamedControls.end() - 1 ? ' ' : static_cast<char>(named - kNamedControls.begin());
    }
    if (!bytes.push_back(c)) return fail();
  }
  line.count = bytes.size() - mark;
  if (line.count == 0) return fail();
  return line;
}

// One line of hex digits alone (xxd -p): at least eight bytes unless it ends a dump of them.
std::optional<DumpLine> plain_hex_line(std::string_view t, std::size_t start, std::size_t end, LineBytes& bytes,
                                       bool continuing) {
  const std::size_t n = end - start;
  if (n % 2 != 0 || n > 2 * kMaxLineBytes || (n < 16 && !continuing) || n == 0) return std::nullopt;
  const std::size_t mark = bytes.size();
  for (std::size_t k = start; k < end; k += 2) {
    const int hi = hex_value(t[k]), lo = hex_value(t[k + 1]);
    if (hi < 0 || lo < 0 || !bytes.push_back(static_cast<char>(hi << 4 | lo))) {
      bytes.resize(mark);
      return std::nullopt;
    }
  }
  return DumpLine{start, end, mark, n / 2};
}

// One line of a C array (xxd -i): "0x2d, 0x2d, ..." after blanks.
std::optional<DumpLine> include_line(std::string_view t, std::size_t start, std::size_t end, LineBytes& bytes) {
  std::size_t i = start;
  while (i < end && t[i] == ' ') ++i;
  const std::size_t content = i;
  const std::size_t mark = bytes.size();
  while (i < end) {
    if (i + 4 > end || t[i] != '0' || (t[i + 1] != 'x' && t[i + 1] != 'X')) break;
    const int hi = hex_value(t[i + 2]), lo = hex_value(t[i + 3]);
    if (hi < 0 || lo < 0 || !bytes.push_back(static_cast<char>(hi << 4 | lo))) break;
    i += 4;
    if (i < end && t[i] == ',') ++i;
    while (i < end && t[i] == ' ') ++i;
  }
  if (i != end || bytes.size() == mark) {
    bytes.resize(mark);
    return std::nullopt;
  }
  return DumpLine{content, end, mark, bytes.size() - mark};
}

// One line of cmp -l (with -b also the characters): the 1-based offset and each file's byte in
// octal; `at` receives the offset, `second` the second file's byte.
std::optional<DumpLine> compare_line(std::string_view t, std::size_t start, std::size_t end, LineBytes& bytes,
                                     std::uint64_t& at, char& second) {
  std::size_t i = start;
  while (i < end && t[i] == ' ') ++i;
  const std::size_t digits = i;
  std::uint64_t offset = 0;
  while (i < end && t[i] >= '0' && t[i] <= '9' && i - digits < 18)
    offset = offset * 10 + static_cast<unsigned>(t[i++] - '0');
  if (i == digits || i >= end || t[i] != ' ') return std::nullopt;
  const auto octal = [&](std::size_t p, int& v) {
    // %3o: right-aligned in three columns.
    if (p + 3 > end) return false;
    v = 0;
    bool any = false;
    for (std::size_t k = p; k < p + 3; ++k) {
      if (t[k] == ' ' && !any) continue;
      if (t[k] < '0' || t[k] > '7') return false;
      v = v << 3 | (t[k] - '0');
      any = true;
    }
    return any && v < 256;
  };
  int first = 0, other = 0;
  const std::size_t content = i + 1;
  if (!octal(content, first)) return std::nullopt;
  const std::size_t rest = content + 3;
  if (end == rest + 4) {
    if (t[rest] != ' ' || !octal(rest + 1, other)) return std::nullopt;
  } else if (end > rest + 10 && t[rest] == ' ' && t[rest + 5] == ' ') {
    if (!octal(rest + 6, other) || (end > rest + 9 && t[rest + 9] != ' ')) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::size_t mark = bytes.size();
  if (!bytes.push_back(static_cast<char>(first))) return std::nullopt;
  at = offset;
  second = static_cast<char>(other);
  return DumpLine{content, end, mark, 1};
}

// What a line was read as: lines of one dump are all of one kind.
enum class Row : unsigned char { None, Columns, ColumnsReversed, Bits, Units, Chars, PlainHex, Include, Compare };

}  // namespace

std::vector<Dump> find_dumps(std::string_view t) {
  std::vector<Dump> dumps;
  Row kind = Row::None;
  std::size_t unit = 0;
  LineBytes bytes;
  // cmp -l: the second file's bytes go to a dump of their own beside the first's, and the bytes
  // of offsets it does not list (the same in both) are zero (/dev/zero, the usual other file).
  Dump second;
  std::uint64_t next_offset = 0;
  const auto close_compare = [&] {
    if (!second.lines.empty()) dumps.push_back(std::move(second));
    second = Dump{};
  };
  for (std::size_t start = 0; start < t.size();) {
    // Not a structured binding: the row readers below capture it, which clang 14 refuses.
    const std::pair<std::size_t, std::size_t> bounds = line_at(t, start);
    std::size_t end = bounds.first, next = bounds.second;
    // A line of hex digits longer than any a dump shows (`xxd -p` with its lines joined into
    // one): read in parts as long as that.
    if (end - start > 2 * kMaxLineBytes) {
      const std::size_t part = start + 2 * kMaxLineBytes;
      std::size_t k = start;
      while (k < part && hex_value(t[k]) >= 0) ++k;
      if (k == part) end = next = part;
    }
    std::optional<DumpLine> line;
    Row read = Row::None;
    bytes.n = 0;
    std::uint64_t at = 0;
    char other = 0;
    if (end > start) {
      const char c = t[start];
      const bool hex = hex_value(c) >= 0;
      // Most lines are turned away by their first characters.
      const auto try_row = [&](Row r, auto&& parse) {
        if (line) return;
        line = parse();
        if (line) read = r;
      };
      if (hex && end - start >= 8) {
        try_row(Row::Columns, [&] { return column_line(t, start, end, bytes, Groups::Hex); });
        try_row(Row::ColumnsReversed, [&] { return column_line(t, start, end, bytes, Groups::HexReversed); });
        try_row(Row::Bits, [&] { return column_line(t, start, end, bytes, Groups::Bits); });
      }
      if (hex || c == ' ') {
        std::size_t width = kind == Row::Units ? unit : 0;
        try_row(Row::Units, [&] { return unit_line(t, start, end, bytes, width); });
        if (line && read == Row::Units) unit = width;
        try_row(Row::Chars, [&] { return char_line(t, start, end, bytes); });
      }
      if (hex) try_row(Row::PlainHex, [&] { return plain_hex_line(t, start, end, bytes, kind == Row::PlainHex); });
      if (c == ' ' || c == '0') try_row(Row::Include, [&] { return include_line(t, start, end, bytes); });
      if (c == ' ' || (c >= '0' && c <= '9')) {
        try_row(Row::Compare, [&] { return compare_line(t, start, end, bytes, at, other); });
      }
    }
    if (line && read == Row::Compare && kind == Row::Compare && (at < next_offset || at - next_offset > 64)) {
      kind = Row::None;  // not the next line of the same listing
    }
    if (line) {
      if (read != kind) {
        if (kind == Row::Compare) close_compare();
        dumps.emplace_back();
        kind = read;
        if (read == Row::Compare) next_offset = at;
      }
      Dump& d = dumps.back();
      if (read == Row::Compare) {
        // The bytes between two listed offsets are the same in both files: zero.
        const std::size_t gap = static_cast<std::size_t>(at - next_offset);
        d.bytes.append(gap, '\0');
        second.bytes.append(gap, '\0');
        next_offset = at + 1;
        second.lines.push_back({line->content, line->end, second.bytes.size(), 1});
        second.bytes.push_back(other);
      }
      line->first = d.bytes.size();
      d.bytes.append(bytes.data.data(), bytes.n);
      d.lines.push_back(*line);
    } else {
      if (kind == Row::Compare) close_compare();
      kind = Row::None;
      unit = 0;
    }
    start = next;
  }
  if (kind == Row::Compare) close_compare();
  return dumps;
}

namespace {

// The next piece of 16 base64 characters or more at or after `from`, with up to two '=' after
// it: [a, b), or a == npos. Any 16 characters in a row hold one at a multiple of 16, so only
// those positions are looked at, and a run is read out from there. A piece does not begin with
// the letter of an escape (`\n` of a JSON string, `sed -n l` or `@tsv`): the line it ends is not
// part of the key's text.
std::pair<std::size_t, std::size_t> next_piece(std::string_view t, std::size_t from) {
  for (std::size_t k = (from + kMinPiece - 1) / kMinPiece * kMinPiece; k < t.size(); k += kMinPiece) {
    if (!is_base64(t[k])) continue;
    // Such a run also holds the position half a stride before or after: most words are turned
    // away here without being read out.
    const bool before = k >= from + kMinPiece / 2 && is_base64(t[k - kMinPiece / 2]);
    const bool after = k + kMinPiece / 2 < t.size() && is_base64(t[k + kMinPiece / 2]);
    if (!before && !after) continue;
    std::size_t a = k, b = k + 1;
    while (a > from && is_base64(t[a - 1])) --a;
    while (b < t.size() && is_base64(t[b])) ++b;
    if (a > 0 && t[a - 1] == '\\' && (t[a] == 'n' || t[a] == 'r' || t[a] == 't')) ++a;
    if (b - a < kMinPiece) {
      k = b / kMinPiece * kMinPiece;  // the next multiple after the run
      continue;
    }
    for (int pad = 0; pad < 2 && b < t.size() && t[b] == '='; ++pad) ++b;
    return {a, b};
  }
  return {npos, npos};
}

// Between two pieces of one run: at most this many bytes (a tool's prefix of a file name and a
// line number, a line of a number or a blank line in between), without a tag, and one or two line
// ends; or, where the lines were joined, one or two characters outside base64's alphabet (blanks,
// ':', ',').
constexpr std::size_t kMaxSeparator = 96;

// The line ends in a separator, real or escaped ("\n"); npos when it cannot join two pieces.
std::size_t separator_breaks(std::string_view s) {
  if (s.size() > kMaxSeparator || s.find('[') != npos) return npos;
  std::size_t breaks = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++breaks;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      ++breaks;
      ++i;
    }
  }
  if (breaks == 0) return !s.empty() && s.size() <= 2 && !is_base64(s[0]) && !is_base64(s.back()) ? 0 : npos;
  return breaks <= 2 ? breaks : npos;
}

// What stays the same from one separator of a run to the next: the numbers a tool counts (grep
// -n, cat -n, sed =) and the blanks it aligns them with taken out, grep's context mark '-' read as
// its match mark ':', and padding ('=') left out.
void separator_form(std::string_view s, std::string& form) {
  form.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      while (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') ++i;
      form.push_back('0');
    } else if (is_blank(c)) {
      while (i + 1 < s.size() && is_blank(s[i + 1])) ++i;
      form.push_back(' ');
    } else if (c == '=') {
      // `rev` puts a body's padding at the start of its last line.
    } else {
      form.push_back(c == '-' ? ':' : c);
    }
  }
}

// An armour line ending a private key ("-----END ... PRIVATE KEY-----") at `at`.
bool private_end_at(std::string_view t, std::size_t at) {
  static constexpr std::string_view kEnd = "-----END ";
  if (t.compare(at, kEnd.size(), kEnd) != 0) return false;
  std::size_t end = t.find('\n', at);
  const std::string_view line = t.substr(at, end == npos ? npos : end - at);
  const std::size_t close = line.find("-----", kEnd.size());
  return close != npos && line.substr(0, close).ends_with("PRIVATE KEY");
}

}  // namespace

std::vector<Base64Run> find_base64_runs(std::string_view t) {
  std::vector<Base64Run> runs;
  // Whether the piece [p, q) is all of its line, blanks aside (read only as far as the blanks
  // around it: a long line of many pieces is not read again for each), and where that line starts.
  const auto alone = [&](std::size_t p, std::size_t q, std::size_t& line_start) {
    std::size_t head = p, tail = q;
    while (head > 0 && is_blank(t[head - 1])) --head;
    while (tail < t.size() && is_blank(t[tail])) ++tail;
    line_start = head;
    const bool starts = head == 0 || t[head - 1] == '\n';
    const bool ends =
        tail == t.size() || t[tail] == '\n' || (t[tail] == '\r' && (tail + 1 == t.size() || t[tail + 1] == '\n'));
    return starts && ends;
  };
  // What stands before a piece as long as a SHA-512 hash's base64 (88), the only length asked.
  const auto before = [&](std::size_t p, std::size_t q) {
    if (q - p != 88) return std::string_view();
    std::size_t from = p >= 8 ? p - 8 : 0;
    const std::size_t nl = t.substr(from, p - from).rfind('\n');
    if (nl != npos) from += nl + 1;
    return t.substr(from, p - from);
  };
  std::string form, next_form;  // a run's separators, read into the same two buffers throughout
  auto [a, b] = next_piece(t, 0);
  while (a != npos) {
    Base64Run run;
    std::size_t line_start = 0;
    const bool whole = alone(a, b, line_start);
    run.pieces.push_back({a, b, 0, whole, before(a, b)});
    run.joined.assign(t.substr(a, b - a));
    if (whole && line_start > 0) {
      std::size_t before_start = line_start - 1, before_end = line_start - 1;
      if (before_end > 0 && t[before_end - 1] == '\r') --before_end;
      while (before_start > 0 && t[before_start - 1] != '\n') --before_start;
      run.line_before = t.substr(before_start, before_end - before_start);
    }
    // An unpadded piece goes on with the next one when what lies between them is a tool's
    // separator: a line end with what a tool writes around each line (grep's file name and line
    // number, cat -n's count, a JSON string's quotes and escaped line ends, a line sed = or G puts
    // between them), or the blanks lines were joined with; the same each time.
    std::size_t last = b;
    for (;;) {
      std::tie(a, b) = next_piece(t, last);
      if (t[last - 1] != '=' && a != npos) {
        const std::string_view gap = t.substr(last, a - last);
        if (separator_breaks(gap) != npos) {
          separator_form(gap, next_form);
          if (run.pieces.size() == 1 || next_form == form) {
            std::swap(form, next_form);
            // Only the first piece's place on its line is asked for (whether a certificate's
            // body starts there).
            run.pieces.push_back({a, b, run.joined.size(), false, before(a, b)});
            run.joined.append(t.substr(a, b - a));
            last = b;
            continue;
          }
        }
      }
      // Where the run ends: a key's last line, shorter than the others, before its closing
      // armour line.
      // Looked for by its rarer letters: a listing's lines are full of '-'.
      const std::string_view window = t.substr(last, kMaxSeparator + 9);
      std::size_t end_at = window.find("END ");
      while (end_at != npos && (end_at < 5 || window.substr(end_at - 5, 5) != "-----"))
        end_at = window.find("END ", end_at + 1);
      if (end_at != npos) end_at -= 5;
      if (end_at != npos && (a == npos || a > last + end_at)) {
        run.ends_private_key = separator_breaks(t.substr(last, end_at)) != npos && private_end_at(t, last + end_at);
      }
      break;
    }
    if (run.joined.size() >= kMinRun || run.ends_private_key) runs.push_back(std::move(run));
  }
  return runs;
}

namespace {

// Each character's six bits, or -1 outside the standard alphabet.
constexpr std::array<signed char, 256> kBase64Value = [] {
  std::array<signed char, 256> table{};
  table.fill(-1);
  for (int c = 0; c < 26; ++c) {
    table[static_cast<std::size_t>('A' + c)] = static_cast<signed char>(c);
    table[static_cast<std::size_t>('a' + c)] = static_cast<signed char>(26 + c);
  }
  for (int c = 0; c < 10; ++c) table[static_cast<std::size_t>('0' + c)] = static_cast<signed char>(52 + c);
  table['+'] = 62;
  table['/'] = 63;
  return table;
}();

}  // namespace

std::string decode_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0, i = 0;
  // Whole quanta of four characters first, then what is left one character at a time.
  for (; i + 4 <= text.size(); i += 4) {
    const int a = kBase64Value[static_cast<unsigned char>(text[i])];
    const int b = kBase64Value[static_cast<unsigned char>(text[i + 1])];
    const int c = kBase64Value[static_cast<unsigned char>(text[i + 2])];
    const int d = kBase64Value[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) break;
    const std::uint32_t v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[n] = static_cast<char>(v >> 16);
    out[n + 1] = static_cast<char>(v >> 8);
    out[n + 2] = static_cast<char>(v);
    n += 3;
  }
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < text.size(); ++i) {
    const int v = kBase64Value[static_cast<unsigned char>(text[i])];
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  out.resize(n);
  return out;
}

namespace {

// Past a DER header (tag and length) at `i`, or npos.
std::size_t past_der_header(std::string_view d, std::size_t i) {
  if (i + 2 > d.size()) return npos;
  const auto length = static_cast<unsigned char>(d[i + 1]);
  i += 2;
  if (length & 0x80) {
    const std::size_t n = length & 0x7f;
    if (n < 1 || n > 3) return npos;
    i += n;
  }
  return i <= d.size() ? i : npos;
}

}  // namespace

bool begins_private_key(std::string_view d) {
  static constexpr std::string_view kOpenSsh{"openssh-key-v1\0", 15};
  if (d.starts_with(kOpenSsh)) return true;
  if (d.size() < 5 || static_cast<unsigned char>(d[0]) != 0x30) return false;
  const std::size_t i = past_der_header(d, 0);
  if (i == npos) return false;
  if (d.size() >= i + 3 && d[i] == 0x02 && d[i + 1] == 0x01 && (d[i + 2] == 0 || d[i + 2] == 1)) return true;
  // An encrypted PKCS #8 key: its algorithm is a password-based scheme of PKCS #5 (PBES2 among
  // them) or PKCS #12, 1.2.840.113549.1.5.* or 1.2.840.113549.1.12.1.*.
  if (d.size() <= i || static_cast<unsigned char>(d[i]) != 0x30) return false;
  const std::size_t oid = past_der_header(d, i);
  static constexpr std::string_view kPkcs{"\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01", 9};
  static constexpr std::string_view kPkcs12{"\x06\x0a\x2a\x86\x48\x86\xf7\x0d\x01\x0c\x01", 11};
  if (oid == npos) return false;
  const std::string_view rest = d.substr(oid);
  return (rest.size() >= 10 && rest.starts_with(kPkcs) && rest[9] == 0x05) || rest.starts_with(kPkcs12);
}

std::size_t decode_base64_into(std::string_view text, std::span<char> out) {
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() && n < out.size(); ++i) {
    const int v = kBase64Value[static_cast<unsigned char>(text[i])];
    if (v < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return n;
}

std::vector<std::pair<std::size_t, std::size_t>> binary_base64_windows(std::string_view bytes) {
  constexpr std::size_t kMinChars = 22;
  std::vector<std::pair<std::size_t, std::size_t>> found;
  std::string run;
  for (std::size_t i = 0; i < bytes.size();) {
    if (!is_base64(bytes[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    run.clear();
    while (i < bytes.size() && (is_base64(bytes[i]) || bytes[i] == '=' || bytes[i] == '\n' || bytes[i] == '\r')) {
      if (is_base64(bytes[i])) run.push_back(bytes[i]);
      ++i;
    }
    if (run.size() < kMinChars) continue;
    bool text = false;
    for (std::size_t shift = 0; shift < 4 && !text; ++shift) {
      std::string decoded = decode_base64(std::string_view(run).substr(shift));
      text = begins_plain_text(decoded);
      std::fill(decoded.begin(), decoded.end(), '\0');
    }
    if (!text) found.emplace_back(start, i);
  }
  std::fill(run.begin(), run.end(), '\0');
  return found;
}

bool begins_plain_text(std::string_view bytes) {
  // A character the cut split in two is no fault of the text.
  std::size_t end = bytes.size();
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(bytes[end - 1]) & 0xC0) == 0x80) --end, ++back;
  if (end > 0 && static_cast<unsigned char>(bytes[end - 1]) >= 0xC0)
    --end;
  else if (back > 0)
    end = bytes.size();
  return is_plain_text(bytes.substr(0, end));
}

bool is_plain_text(std::string_view bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto plain_ascii = [](unsigned char c) {
    return (c >= 0x20 && c != 0x7f) || c == '\t' || c == '\n' || c == '\r';
  };
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, sizeof w);
      if ((w & kHigh) == 0) {
        // Eight ASCII bytes: a byte below 0x20 (tab and line ends aside) or a DEL is no text.
        const std::uint64_t del = w ^ (0x7f * kOnes);
        if (((del - kOnes) & ~del & kHigh) != 0) return false;
        if (((w - 0x20 * kOnes) & ~w & kHigh) != 0) {
          for (std::size_t k = i; k < i + 8; ++k) {
            if (!plain_ascii(static_cast<unsigned char>(bytes[k]))) return false;
          }
        }
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (!plain_ascii(c)) return false;
      ++i;
      continue;
    }
    // A run of bytes above ASCII holds whole characters only, each valid UTF-8.
    std::size_t end = i;
    while (end < n && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
    if (!text::is_valid_utf8(bytes.substr(i, end - i))) return false;
    i = end;
  }
  return true;
}

}  // namespace quarrin::policy::blocks
