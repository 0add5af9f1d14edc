#include "secret_blocks.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "quarrin/base/text.hpp"

namespace quarrin::policy::blocks {
namespace {

constexpr std::size_t npos = std::string_view::npos;
constexpr std::size_t kMinPiece = 16;
// Shorter runs hold too few bytes to show a secret the redactor would know in them.
constexpr std::size_t kMinRun = 40;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

// One dump line from `start` to `end`, its bytes in `bytes`.
std::optional<DumpLine> dump_line(std::string_view t, std::size_t start, std::size_t end, LineBytes& bytes) {
  // The offset: six to sixteen hex digits, then ':' and a blank (xxd) or blanks (hexdump, od).
  std::size_t i = start;
  while (i < end && i - start <= 16 && hex_value(t[i]) >= 0) ++i;
  if (i - start < 6 || i - start > 16 || i >= end) return std::nullopt;
  const bool colon = t[i] == ':';
  if (colon) ++i;
  if (i >= end || t[i] != ' ') return std::nullopt;
  DumpLine line;
  line.content = i;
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
    if (digits < 2 || digits > 16 || digits % 2 != 0) return fail();
    for (std::size_t k = i; k < j; k += 2) {
      const int hi = hex_value(t[k]), lo = hex_value(t[k + 1]);
      if (hi < 0 || lo < 0 || !bytes.push_back(static_cast<char>(hi << 4 | lo))) return fail();
    }
    i = j;
  }
  line.count = bytes.size() - mark;
  if (line.count == 0) return fail();
  std::string_view shown;
  if (column == npos) {
    // No character column (od -t x1): a whole row of bytes, so a short line of hex words in
    // ordinary text is not taken for one.
    if (colon || line.count < 8) return fail();
  } else if (delimited) {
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
  if (column != npos) {
    if (shown.size() != line.count) return fail();
    for (std::size_t k = 0; k < line.count; ++k) {
      const auto c = static_cast<unsigned char>(bytes[mark + k]);
      const char expected = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      if (shown[k] != expected) return fail();
    }
  }
  return line;
}

}  // namespace

std::vector<Dump> find_dumps(std::string_view t) {
  std::vector<Dump> dumps;
  bool in_dump = false;
  LineBytes bytes;
  for (std::size_t start = 0; start < t.size();) {
    const auto [end, next] = line_at(t, start);
    // Most lines are turned away by their first characters.
    std::optional<DumpLine> line;
    bytes.n = 0;
    if (end - start >= 8 && hex_value(t[start]) >= 0) line = dump_line(t, start, end, bytes);
    if (line) {
      if (!in_dump) dumps.emplace_back();
      in_dump = true;
      Dump& d = dumps.back();
      line->first = d.bytes.size();
      d.bytes.append(bytes.data.data(), bytes.n);
      d.lines.push_back(*line);
    } else {
      in_dump = false;
    }
    start = next;
  }
  return dumps;
}

namespace {

// The next piece of 16 base64 characters or more at or after `from`, with up to two '=' after
// it: [a, b), or a == npos. Any 16 characters in a row hold one at a multiple of 16, so only
// those positions are looked at, and a run is read out from there.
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
    if (b - a < kMinPiece) {
      k = b / kMinPiece * kMinPiece;  // the next multiple after the run
      continue;
    }
    for (int pad = 0; pad < 2 && b < t.size() && t[b] == '='; ++pad) ++b;
    return {a, b};
  }
  return {npos, npos};
}

}  // namespace

std::vector<Base64Run> find_base64_runs(std::string_view t) {
  std::vector<Base64Run> runs;
  std::size_t from = 0;
  // The line of the last piece: a piece that starts before its end shares it.
  std::size_t last_line_start = 0, last_line_end = 0;
  bool any = false;
  for (;;) {
    const auto [a, b] = next_piece(t, from);
    if (a == npos) break;
    std::size_t line_start = a;
    bool shared = any && a < last_line_end;
    if (shared) {
      line_start = last_line_start;
    } else {
      while (line_start > last_line_end && t[line_start - 1] != '\n') --line_start;
    }
    const std::size_t line_end = line_at(t, line_start).first;
    any = true;
    last_line_start = line_start;
    last_line_end = line_end;
    std::size_t head = line_start, tail = line_end;
    while (head < a && is_blank(t[head])) ++head;
    while (tail > b && is_blank(t[tail - 1])) --tail;
    const bool whole = !shared && head == a && tail == b;
    from = b;
    // A piece that ends its line unpadded goes on with the lines after it that hold nothing but
    // base64 (the last of them may be short).
    bool open = tail == b && t[b - 1] != '=';
    if (!open && b - a < kMinRun) continue;  // too short, and alone: nothing is built for it
    Base64Run run;
    run.pieces.push_back({a, b, 0, whole});
    run.joined.assign(t.substr(a, b - a));
    if (whole && line_start > 0) {
      std::size_t before_start = line_start - 1, before_end = line_start - 1;
      if (before_end > 0 && t[before_end - 1] == '\r') --before_end;
      while (before_start > 0 && t[before_start - 1] != '\n') --before_start;
      run.line_before = t.substr(before_start, before_end - before_start);
    }
    std::size_t next = line_at(t, b).second;
    while (open && next < t.size()) {
      const auto [end, after] = line_at(t, next);
      std::size_t p = next, q = end;
      while (p < q && is_blank(t[p])) ++p;
      while (q > p && is_blank(t[q - 1])) --q;
      std::size_t r = p;
      while (r < q && is_base64(t[r])) ++r;
      std::size_t padded = r;
      for (int pad = 0; pad < 2 && padded < q && t[padded] == '='; ++pad) ++padded;
      if (r == p || padded != q) break;
      run.pieces.push_back({p, q, run.joined.size(), true});
      run.joined.append(t.substr(p, q - p));
      from = q;
      last_line_start = next;
      last_line_end = end;
      open = q - p >= kMinPiece && padded == r;
      next = after;
    }
    if (run.joined.size() >= kMinRun) runs.push_back(std::move(run));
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

bool begins_private_key(std::string_view d) {
  static constexpr std::string_view kOpenSsh{"openssh-key-v1\0", 15};
  if (d.starts_with(kOpenSsh)) return true;
  if (d.size() < 5 || static_cast<unsigned char>(d[0]) != 0x30) return false;
  const auto length = static_cast<unsigned char>(d[1]);
  std::size_t i = 2;
  if (length & 0x80) {
    const std::size_t n = length & 0x7f;
    if (n < 1 || n > 3) return false;
    i += n;
  }
  return d.size() >= i + 3 && d[i] == 0x02 && d[i + 1] == 0x01 && (d[i + 2] == 0 || d[i + 2] == 1);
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
