#include "quarrin/peer/values.hpp"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quarrin::peer {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool set_why(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

bool ieq_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Reads 32 hex digits, skipping hyphens at the hyphenated form's four places when `hyphenated`.
bool read_uuid_digits(std::string_view text, bool hyphenated, Uuid& out, std::string* why) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return set_why(why, "invalid group separator at position " + std::to_string(i + 1));
      continue;
    }
    int h = hex_value(c);
    if (h < 0) {
      std::string shown = (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
                              ? std::string("`") + c + "`"
                              : "a byte outside printable ASCII";
      return set_why(
          why, "invalid character: expected a hex digit, found " + shown + " at position " + std::to_string(i + 1));
    }
    auto& b = out.bytes[n / 2];
    b = static_cast<std::uint8_t>((n % 2 == 0) ? (h << 4) : (b | h));
    ++n;
  }
  return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text, std::string* why) {
  Uuid u;
  std::string_view body = text;
  bool hyphenated = true;
  if (ieq_prefix(body, "urn:uuid:")) {
    body.remove_prefix(9);
    if (body.size() != 36) {
      set_why(why, "invalid length: expected 36 characters after \"urn:uuid:\", found " + std::to_string(body.size()));
      return std::nullopt;
    }
  } else if (!body.empty() && body.front() == '{') {
    if (body.size() != 38 || body.back() != '}') {
      set_why(why, "invalid braced form: expected 38 characters ending in `}`, found " + std::to_string(body.size()));
      return std::nullopt;
    }
    body = body.substr(1, 36);
  } else if (body.size() == 32) {
    hyphenated = false;
  } else if (body.size() != 36) {
    set_why(why, "invalid length: expected 32 or 36 characters, found " + std::to_string(body.size()));
    return std::nullopt;
  }
  if (!read_uuid_digits(body, hyphenated, u, why)) return std::nullopt;
  return u;
}

Uuid Uuid::random_v4() {
  Uuid u;
  std::size_t got = 0;
  while (got < u.bytes.size()) {
    ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed: " + std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0xF]);
  }
  return out;
}

// ---- RFC 3339 --------------------------------------------------------------------------

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view t, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > t.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = t[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

constexpr std::int64_t kMinUnix = -62167219200;  // 0000-01-01T00:00:00Z
constexpr std::int64_t kMaxUnix = 253402300799;  // 9999-12-31T23:59:59Z

}  // namespace

std::optional<UtcTime> UtcTime::parse_rfc3339(std::string_view t, std::string* why) {
  unsigned year, month, day, hour, minute, second;
  auto fail = [&](std::string text) -> std::optional<UtcTime> {
    set_why(why, std::move(text));
    return std::nullopt;
  };
  if (!digits(t, 0, 4, year) || t.size() < 5 || t[4] != '-' || !digits(t, 5, 2, month) || t.size() < 8 || t[7] != '-' ||
      !digits(t, 8, 2, day)) {
    return fail("input is not a date of the form YYYY-MM-DD");
  }
  if (t.size() < 11 || (t[10] != 'T' && t[10] != 't')) return fail("expected `T` between date and time");
  if (!digits(t, 11, 2, hour) || t.size() < 14 || t[13] != ':' || !digits(t, 14, 2, minute) || t.size() < 17 ||
      t[16] != ':' || !digits(t, 17, 2, second)) {
    return fail("input is not a time of the form HH:MM:SS");
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return fail("date out of range");
  if (hour > 23 || minute > 59 || second > 59) return fail("time out of range");
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    unsigned scale = 100000000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("expected digits after `.`");
  }
  if (pos >= t.size()) return fail("premature end of input: expected an offset");
  std::int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    unsigned oh, om;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om)) {
      return fail("invalid offset: expected +HH:MM or -HH:MM");
    }
    if (oh > 23 || om > 59) return fail("offset out of range");
    offset = (t[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return fail("invalid offset: expected `Z`, `+` or `-`");
  }
  if (pos != t.size()) return fail("trailing input after the offset");
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  if (secs < kMinUnix || secs > kMaxUnix) return fail("date out of range once converted to UTC");
  return UtcTime{secs, nanos};
}

std::string UtcTime::to_rfc3339() const {
  std::int64_t secs = unix_seconds;
  std::uint32_t ns = nanos > 999999999 ? 999999999 : nanos;
  if (secs < kMinUnix) {
    secs = kMinUnix;
    ns = 0;
  } else if (secs > kMaxUnix) {
    secs = kMaxUnix;
    ns = 999999999;
  }
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  auto sod = static_cast<unsigned>(secs - days * 86400);
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(y), m, d, sod / 3600,
                        sod / 60 % 60, sod % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03u", ns / 1000000);
    } else if (ns % 1000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06u", ns / 1000);
    } else {
      std::snprintf(buf, sizeof buf, ".%09u", ns);
    }
    out += buf;
  }
  out.push_back('Z');
  return out;
}

// ---- socket addresses ------------------------------------------------------------------

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::V4;
  std::memcpy(a.ip.data(), ip.data(), 4);
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port, std::uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::V6;
  a.ip = ip;
  a.port = port;
  a.scope_id = scope_id;
  return a;
}

namespace {

// One or more decimal digits, at most `max`.
std::optional<std::uint64_t> decimal(std::string_view t, std::uint64_t max) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// Four dotted decimal parts without leading zeros.
bool parse_ipv4(std::string_view t, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? t.find('.') : t.size();
    if (dot == std::string_view::npos) return false;
    std::string_view p = t.substr(0, dot);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    auto v = decimal(p, 255);
    if (!v) return false;
    out[part] = static_cast<std::uint8_t>(*v);
    t.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return t.empty();
}

}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      auto zone = decimal(inside.substr(pct + 1), UINT32_MAX);
      if (!zone) return std::nullopt;
      a.scope_id = static_cast<std::uint32_t>(*zone);
      inside = inside.substr(0, pct);
    }
    if (inside.empty() || inside.size() > 45) return std::nullopt;
    char buf[46];
    std::memcpy(buf, inside.data(), inside.size());
    buf[inside.size()] = '\0';
    if (::inet_pton(AF_INET6, buf, a.ip.data()) != 1) return std::nullopt;
    a.family = Family::V6;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!parse_ipv4(text.substr(0, colon), a.ip.data())) return std::nullopt;
    port_text = text.substr(colon + 1);
    a.family = Family::V4;
  }
  auto port = decimal(port_text, 65535);
  if (!port) return std::nullopt;
  a.port = static_cast<std::uint16_t>(*port);
  return a;
}

std::string SocketAddr::to_string() const {
  char buf[64];
  if (family == Family::V4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port);
    return buf;
  }
  std::string out = "[";
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  mapped = mapped && ip[10] == 0xff && ip[11] == 0xff;
  if (mapped) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
    out += buf;
  } else {
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(ip[2 * i] << 8 | ip[2 * i + 1]);
    // RFC 5952: the longest run of two or more zero groups (the first of equal runs) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      if (j - i > best_len) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    if (best_len < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      if (i > 0 && i != best + best_len) out.push_back(':');
      std::snprintf(buf, sizeof buf, "%x", groups[i]);
      out += buf;
    }
  }
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  out += "]:" + std::to_string(port);
  return out;
}

}  // namespace quarrin::peer
