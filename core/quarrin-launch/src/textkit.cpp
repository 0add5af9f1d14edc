#include "quarrin/launch/textkit.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include <cstdio>

#include "quarrin/base/utf8.hpp"

namespace quarrin::textkit {

bool is_alphanumeric(char32_t c) noexcept {
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool is_hidden_format(char32_t c) noexcept {
  // Format characters (zero-width spaces and joiners, the direction marks, embeddings,
  // overrides and isolates, the byte-order mark) and the Hangul fillers, which draw nothing.
  const auto cp = static_cast<UChar32>(c);
  return u_charType(cp) == U_FORMAT_CHAR || c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

namespace {
std::string code_point_label(char32_t c, std::string_view before, std::string_view after) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
  return std::string(before) + hex + std::string(after);
}
}  // namespace

std::string show_hidden_format(std::string_view s) {
  if (!any_code_point(s, is_hidden_format)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = text::decode_utf8_at(s, i, len);
    if (is_hidden_format(c)) {
      out += code_point_label(c, "<U+", ">");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- IP literals ------------------------------------------------------------------------------

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t octet = 0, i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_ascii_digit(s[i]) && i - start < 3) value = value * 10 + unsigned(s[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[octet++] = static_cast<std::uint8_t>(value);
    if (octet == 4) return i == s.size() ? std::optional(out) : std::nullopt;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
}

std::optional<std::string> ipv4_number_canonical(std::string_view s) {
  // inet_aton stops at white space and reads up to a NUL: neither may cut the text short.
  if (s.empty() || s.size() > 64) return std::nullopt;
  for (char c : s)
    if (!(is_ascii_digit(c) || c == '.' || c == 'x' || c == 'X' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return std::nullopt;
  const std::string text(s);
  in_addr addr{};
  if (::inet_aton(text.c_str(), &addr) == 0) return std::nullopt;
  char out[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view s) {
  // inet_pton reads up to a NUL; a NUL inside the text must not cut it short.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  const std::string text(s);
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

bool is_ipv6_with_optional_zone(std::string_view s) {
  const auto percent = s.find('%');
  if (percent == std::string_view::npos) return parse_ipv6(s).has_value();
  const std::string_view zone = s.substr(percent + 1);
  if (zone.empty() || !parse_ipv6(s.substr(0, percent))) return false;
  for (char c : zone) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// ---- UTF-8 -------------------------------------------------------------------------------------

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept {
  const text::Utf8Check c = text::utf8_check(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (c.valid_up_to == bytes.size()) return std::nullopt;
  Utf8Fault fault{c.valid_up_to, std::nullopt};
  if (c.error_len != 0) fault.length = c.error_len;  // else cut short by the end
  return fault;
}

std::string describe(const Utf8Fault& fault) {
  if (!fault.length) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.offset);
  return "invalid utf-8 sequence of " + std::to_string(*fault.length) + " bytes from index " +
         std::to_string(fault.offset);
}

void append_utf8_lossy(std::string& out, std::string_view bytes) { text::append_utf8_lossy(out, bytes); }
void append_utf8_lossy(SecretString& out, std::string_view bytes) { text::append_utf8_lossy(out, bytes); }

std::string utf8_lossy(std::string_view bytes) { return text::utf8_lossy(bytes); }

// ---- UTF-16 ------------------------------------------------------------------------------------

void append_code_point(SecretString& out, char32_t c) {
  char buf[4];
  std::size_t n = 0;
  if (c < 0x80) {
    buf[n++] = static_cast<char>(c);
  } else if (c < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (c >> 6));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (c >> 12));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (c >> 18));
    buf[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (c & 0x3F));
  }
  out.append(std::string_view(buf, n));
  secure_wipe(buf, sizeof buf);
}

std::optional<Utf16Fault> decode_utf16(std::string_view bytes, bool little_endian, SecretString& out) {
  if (bytes.size() % 2 != 0) return Utf16Fault{Utf16Fault::Kind::OddLength, 0};
  auto unit_at = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<std::uint16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint16_t u = unit_at(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const std::uint16_t next = i + 2 < bytes.size() ? unit_at(i + 2) : 0;
      if (next < 0xDC00 || next > 0xDFFF) return Utf16Fault{Utf16Fault::Kind::UnpairedSurrogate, u};
      append_code_point(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(next) - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return Utf16Fault{Utf16Fault::Kind::UnpairedSurrogate, u};
    } else {
      append_code_point(out, u);
    }
  }
  return std::nullopt;
}

// ---- POSIX shell words ---------------------------------------------------------------------

std::string shell_quote_token(std::string_view word) {
  if (word.empty()) return "''";
  if (any_code_point(word, is_hidden_format)) {
    // Characters that draw nothing are written as escapes that bash reads back ($'...'), so a
    // confirmation shows them and a name cannot hide or reorder the words around it.
    std::string out = "$'";
    for (std::size_t i = 0; i < word.size();) {
      std::size_t len = 1;
      const char32_t c = text::decode_utf8_at(word, i, len);
      if (is_hidden_format(c)) {
        out += c > 0xFFFF ? code_point_label(c, "\\U", "") : code_point_label(c, "\\u", "");
      } else if (c == '\\' || c == '\'') {
        out += '\\';
        out += static_cast<char>(c);
      } else {
        out.append(word.substr(i, len));
      }
      i += len;
    }
    out += '\'';
    return out;
  }
  bool bare = true;
  for (char c : word) {
    if (!is_ascii_alnum(c) && std::string_view("-./:=@_").find(c) == std::string_view::npos) {
      bare = false;
      break;
    }
  }
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {
template <class Arg>
std::string display_command(std::string_view executable, std::span<const Arg> arguments) {
  std::string out = shell_quote_token(executable);
  for (const auto& a : arguments) {
    out += ' ';
    if constexpr (std::is_same_v<Arg, SecretString>) {
      out += shell_quote_token(a.view());
    } else {
      out += shell_quote_token(a);
    }
  }
  return out;
}
}  // namespace

std::string format_display_command(std::string_view executable, std::span<const std::string> arguments) {
  return display_command(executable, arguments);
}
std::string format_display_command(std::string_view executable, std::span<const SecretString> arguments) {
  return display_command(executable, arguments);
}

// ---- Base64 ------------------------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view input, Base64Alphabet alphabet, SecretString& out) {
  const char c62 = alphabet == Base64Alphabet::Standard ? '+' : '-';
  const char c63 = alphabet == Base64Alphabet::Standard ? '/' : '_';
  auto value_of = [&](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
  };
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (value_of(input[i]) < 0) {
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(input[i])) + ", offset " +
             std::to_string(i) + ".";
    }
  }
  const std::size_t rest = input.size() % 4;
  if (rest == 1) return std::string("Invalid input length.");
  if (rest != 0) {
    // The bits below the last whole byte must be zero, so that one text decodes one way only.
    const std::size_t last = input.size() - 1;
    const int mask = rest == 2 ? 0x0F : 0x03;
    if (value_of(input[last]) & mask) {
      return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(input[last])) + ", offset " +
             std::to_string(last) + ".";
    }
  }
  std::uint32_t acc = 0;
  int bits = 0;
  char byte = 0;
  for (char c : input) {
    acc = (acc << 6) | static_cast<std::uint32_t>(value_of(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      byte = static_cast<char>((acc >> bits) & 0xFF);
      out.push_back(byte);
    }
  }
  acc = 0;
  byte = 0;
  secure_wipe(&acc, sizeof acc);
  secure_wipe(&byte, sizeof byte);
  return std::nullopt;
}

}  // namespace quarrin::textkit
