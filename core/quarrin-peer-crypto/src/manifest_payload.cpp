/*
 * Reads manifest JSON into its structs and converts RFC 3339 dates to Unix seconds.
 * read_manifest_payload fills the fields, calls read_node for each node and turns JSON errors into
 * PayloadError; the dates stay text at that stage. parse_rfc3339_unix_seconds checks shape first
 * and ranges second, then counts days and seconds, and reports failure through an empty result and
 * a reason.
 */
#include "manifest_payload.hpp"

#include "quarrin/base/json.hpp"

namespace quarrin::peer::crypto::detail {
namespace {

// It has no handler of its own: a JSON error from a node reaches the catch in
// read_manifest_payload.
HubBootstrapNode read_node(const json::Value& v) {
  const json::ObjectReader r(v, "struct HubBootstrapNode");
  HubBootstrapNode n;
  n.id = r.req<std::string>("id");
  n.region = r.req<std::string>("region");
  n.label_zh = r.req<std::string>("label_zh");
  n.label_en = r.req<std::string>("label_en");
  n.signal_addr = r.req<std::string>("signal_addr");
  n.relay_addr = r.req<std::string>("relay_addr");
  n.wss_url = r.opt<std::string>("wss_url");
  n.priority = r.req<std::uint32_t>("priority");
  return n;
}

}  // namespace

HubBootstrapManifest read_manifest_payload(std::string_view text) {
  try {
    const json::Value v = json::parse_strict(text);
    const json::ObjectReader r(v, "struct HubBootstrapManifest");
    HubBootstrapManifest m;
    m.schema_version = r.req<std::uint16_t>("schema_version");
    m.seq = r.req<std::uint64_t>("seq");
    m.issued_at = r.req<std::string>("issued_at");
    m.expires_at = r.req<std::string>("expires_at");
    m.cluster_pubkey_hex = r.req<std::string>("cluster_pubkey_hex");
    m.previous_cluster_pubkey_hex = r.opt<std::string>("previous_cluster_pubkey_hex");
    m.revoked_jti_hashes = r.def<std::vector<std::string>>("revoked_jti_hashes", {});
    m.realm_id = r.opt<std::string>("realm_id");
    // Nodes are walked by hand, because each element goes through read_node; an absent field and a
    // value of another type each get their own error.
    const json::Value* nodes = r.find("nodes");
    if (!nodes) json::throw_missing_field("nodes");
    if (!nodes->is_array()) json::throw_invalid_type(*nodes, "a sequence");
    for (const auto& n : *nodes) m.nodes.push_back(read_node(n));
    return m;
  } catch (const json::Error& e) {
    // Callers thus handle one exception type and need not know the JSON library, while the
    // reader's text is kept.
    throw PayloadError(e.what());
  }
}

namespace {

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  // The bounds test comes first, so callers may ask for positions beyond the end. On failure out
  // may be unset or hold a partial number.
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 belongs
  // to era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // = 0.
  return era * 146097 + doe - 719468;
}

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month must be 1 to 12, as it indexes the table. February has 29 days in 2000 and 2024, but
  // 28 in 1900.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_unix_seconds(std::string_view s, std::string& reason) {
  // YYYY-MM-DD(T|t| )hh:mm:ss[.frac](Z|z|±hh:mm)
  int year, month, day, hour, minute, second;
  // Each size test guards the separator read after it: four digits found at 0 prove only that s[0]
  // to s[3] exist.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, day)) {
    reason = "input is not an RFC 3339 date";
    return std::nullopt;
  }
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    reason = "expected 'T' between date and time";
    return std::nullopt;
  }
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 ||
      s[16] != ':' || !digits(s, 17, 2, second)) {
    reason = "input is not an RFC 3339 time";
    return std::nullopt;
  }
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    // The fraction must have at least one digit, but its value is not used.
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) {
      reason = "expected digits after the decimal point";
      return std::nullopt;
    }
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      reason = "invalid time zone offset";
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end: +02:00
    // gives 7200, and 12:00+02:00 is 10:00 UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    // Steps over the sign, two digits, the colon and two digits.
    i += 6;
  } else {
    reason = "missing time zone offset";
    return std::nullopt;
  }
  if (i != s.size()) {
    reason = "trailing input";
    return std::nullopt;
  }
  // The month is tested before days_in_month is called, since short-circuiting keeps a bad month
  // from indexing its table.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    reason = "input is out of range";
    return std::nullopt;
  }
  // A leap second counts as the second before it.
  if (second == 60) second = 59;
  // The day count is 64-bit, so the products and sums cannot overflow an int for dates after 2038.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace quarrin::peer::crypto::detail
