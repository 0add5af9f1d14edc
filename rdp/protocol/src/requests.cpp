#include "quarrin/rdp/requests.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "quarrin/rdp/frame_io.hpp"

namespace quarrin::rdp {

namespace {

bool is_ws(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

void skip_ws(json_cursor* c) {
  while (c->p < c->end && is_ws(*c->p)) ++c->p;
}

// The literal `word` at the cursor, consumed.
bool take_literal(json_cursor* c, std::string_view word) {
  if (static_cast<std::size_t>(c->end - c->p) < word.size()) return false;
  if (std::memcmp(c->p, word.data(), word.size()) != 0) return false;
  c->p += word.size();
  return true;
}

std::size_t encode_utf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

bool has_control_byte(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    const auto ch = static_cast<unsigned char>(*p);
    if (ch < 0x20 || ch == 0x7F) return true;
  }
  return false;
}

// An object's members, each handed to `member(key, cursor)` which reads the value. Requires the
// opening brace; `allow_empty` decides whether "{}" is a valid object. Only whitespace may follow.
template <typename Member>
bool parse_object(json_cursor* c, bool allow_empty, Member member) {
  skip_ws(c);
  if (c->p >= c->end || *c->p != '{') return false;
  ++c->p;
  skip_ws(c);
  if (c->p < c->end && *c->p == '}') {
    ++c->p;
    skip_ws(c);
    return allow_empty && c->p == c->end;
  }
  while (true) {
    char key[kJsonKeyCapacity];
    if (!json_parse_string_ex(c, key, sizeof key, true)) return false;
    skip_ws(c);
    if (c->p >= c->end || *c->p != ':') return false;
    ++c->p;
    if (!member(std::string_view(key), c)) return false;
    skip_ws(c);
    if (c->p >= c->end) return false;
    if (*c->p == ',') {
      ++c->p;
      continue;
    }
    if (*c->p != '}') return false;
    ++c->p;
    break;
  }
  skip_ws(c);
  return c->p == c->end;
}

bool starts_null(json_cursor* c) {
  skip_ws(c);
  return c->p < c->end && *c->p == 'n';
}

// A number in [lo, hi].
bool read_ranged(json_cursor* c, std::uint64_t lo, std::uint64_t hi, std::uint64_t* value) {
  std::uint64_t v = 0;
  if (!json_parse_uint64(c, &v) || v < lo || v > hi) return false;
  *value = v;
  return true;
}

}  // namespace

bool json_parse_hex4(json_cursor* c, std::uint32_t* value) {
  if (c->end - c->p < 4) return false;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char ch = c->p[i];
    v <<= 4;
    if (ch >= '0' && ch <= '9') {
      v |= static_cast<std::uint32_t>(ch - '0');
    } else if (ch >= 'a' && ch <= 'f') {
      v |= static_cast<std::uint32_t>(ch - 'a' + 10);
    } else if (ch >= 'A' && ch <= 'F') {
      v |= static_cast<std::uint32_t>(ch - 'A' + 10);
    } else {
      return false;
    }
  }
  c->p += 4;
  *value = v;
  return true;
}

bool json_parse_string_ex(json_cursor* c, char* output, std::size_t capacity, bool truncate) {
  const bool store = output != nullptr && capacity > 0;
  if (store) output[0] = '\0';
  std::size_t len = 0;
  bool overflow = false;
  auto fail = [&] {
    if (store) rdp_secure_zero(output, std::min(capacity, len + 1));
    return false;
  };
  // Stores one decoded character; false when it does not fit and truncation is off.
  auto put = [&](const char* bytes, std::size_t n) {
    if (!store || overflow) return true;
    if (len + n > capacity - 1) {
      if (!truncate) return false;
      overflow = true;
      return true;
    }
    std::memcpy(output + len, bytes, n);
    len += n;
    return true;
  };

  skip_ws(c);
  if (c->p >= c->end || *c->p != '"') return fail();
  ++c->p;
  while (true) {
    if (c->p >= c->end) return fail();
    const auto ch = static_cast<unsigned char>(*c->p);
    if (ch == '"') {
      ++c->p;
      break;
    }
    if (ch < 0x20) return fail();
    if (ch != '\\') {
      if (!put(c->p, 1)) return fail();
      ++c->p;
      continue;
    }
    ++c->p;
    if (c->p >= c->end) return fail();
    const char e = *c->p++;
    char single = 0;
    switch (e) {
      case '"': single = '"'; break;
      case '\\': single = '\\'; break;
      case '/': single = '/'; break;
      case 'b': single = '\b'; break;
      case 'f': single = '\f'; break;
      case 'n': single = '\n'; break;
      case 'r': single = '\r'; break;
      case 't': single = '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!json_parse_hex4(c, &cp) || cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return fail();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (c->end - c->p < 2 || c->p[0] != '\\' || c->p[1] != 'u') return fail();
          c->p += 2;
          if (!json_parse_hex4(c, &low) || low < 0xDC00 || low > 0xDFFF) return fail();
          cp = (cp - 0xD800) * 1024 + (low - 0xDC00) + 0x10000;
        }
        char bytes[4];
        const std::size_t n = encode_utf8(cp, bytes);
        const bool ok = put(bytes, n);
        rdp_secure_zero(bytes, sizeof bytes);
        if (!ok) return fail();
        continue;
      }
      default: return fail();
    }
    if (!put(&single, 1)) return fail();
  }
  if (store) {
    if (overflow) {
      rdp_secure_zero(output, std::min(capacity, len + 1));
      len = 0;
    }
    output[len] = '\0';
  }
  return true;
}

bool json_parse_string_or_null(json_cursor* c, char* output, std::size_t capacity) {
  if (starts_null(c)) {
    if (!json_parse_null(c)) return false;
    if (output != nullptr && capacity > 0) output[0] = '\0';
    return true;
  }
  return json_parse_string_ex(c, output, capacity, false);
}

bool json_parse_uint64(json_cursor* c, std::uint64_t* value) {
  skip_ws(c);
  const char* start = c->p;
  std::uint64_t v = 0;
  while (c->p < c->end && *c->p >= '0' && *c->p <= '9') {
    if (c->p - start >= 31) return false;
    const auto digit = static_cast<std::uint64_t>(*c->p - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
    ++c->p;
  }
  if (c->p == start) return false;
  *value = v;
  return true;
}

bool json_parse_int64(json_cursor* c, std::int64_t* value) {
  skip_ws(c);
  const char* start = c->p;
  bool negative = false;
  if (c->p < c->end && *c->p == '-') {
    negative = true;
    ++c->p;
  }
  const char* digits = c->p;
  std::uint64_t v = 0;
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  while (c->p < c->end && *c->p >= '0' && *c->p <= '9') {
    if (c->p - start >= 31) return false;
    const auto digit = static_cast<std::uint64_t>(*c->p - '0');
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
    ++c->p;
  }
  if (c->p == digits) return false;
  *value = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool json_parse_bool(json_cursor* c, bool* value) {
  skip_ws(c);
  if (take_literal(c, "true")) {
    *value = true;
    return true;
  }
  if (take_literal(c, "false")) {
    *value = false;
    return true;
  }
  return false;
}

bool json_parse_null(json_cursor* c) {
  skip_ws(c);
  return take_literal(c, "null");
}

bool json_skip_value(json_cursor* c, int depth) {
  if (depth >= kJsonMaxSkipDepth) return false;
  skip_ws(c);
  if (c->p >= c->end) return false;
  const char ch = *c->p;
  if (ch == '"') return json_parse_string_ex(c, nullptr, 0, false);
  if (ch == 't') return take_literal(c, "true");
  if (ch == 'f') return take_literal(c, "false");
  if (ch == 'n') return take_literal(c, "null");
  if (ch == '-' || (ch >= '0' && ch <= '9')) {
    auto digits = [&] {
      const char* s = c->p;
      while (c->p < c->end && *c->p >= '0' && *c->p <= '9') ++c->p;
      return c->p > s;
    };
    if (*c->p == '-') ++c->p;
    if (!digits()) return false;
    if (c->p < c->end && *c->p == '.') {
      ++c->p;
      if (!digits()) return false;
    }
    if (c->p < c->end && (*c->p == 'e' || *c->p == 'E')) {
      ++c->p;
      if (c->p < c->end && (*c->p == '+' || *c->p == '-')) ++c->p;
      if (!digits()) return false;
    }
    return true;
  }
  if (ch == '[') {
    ++c->p;
    skip_ws(c);
    if (c->p < c->end && *c->p == ']') {
      ++c->p;
      return true;
    }
    while (true) {
      if (!json_skip_value(c, depth + 1)) return false;
      skip_ws(c);
      if (c->p >= c->end) return false;
      if (*c->p == ',') {
        ++c->p;
        continue;
      }
      if (*c->p != ']') return false;
      ++c->p;
      return true;
    }
  }
  if (ch == '{') {
    ++c->p;
    skip_ws(c);
    if (c->p < c->end && *c->p == '}') {
      ++c->p;
      return true;
    }
    while (true) {
      if (!json_parse_string_ex(c, nullptr, 0, false)) return false;
      skip_ws(c);
      if (c->p >= c->end || *c->p != ':') return false;
      ++c->p;
      if (!json_skip_value(c, depth + 1)) return false;
      skip_ws(c);
      if (c->p >= c->end) return false;
      if (*c->p == ',') {
        ++c->p;
        continue;
      }
      if (*c->p != '}') return false;
      ++c->p;
      return true;
    }
  }
  return false;
}

// ---- Connect request --------------------------------------------------------------------------

namespace {

enum class Rule {
  text,           // string or null
  text_no_ctl,    // and no byte below 0x20 or 0x7F
  load_balance,   // trailing CR/LF removed, then no control byte, at most 2047 bytes
  security_mode,  // empty or null: "auto"
  port,           // 1..65535, null refused
  port_or_null,   // null: 0; 0..65535
  gateway_port,   // null or 0 keeps 443; 1..65535
  u32_ranged,     // lo..hi, null refused
  u32_optional,   // null: absent; 0..4294967295 present
  boolean,        // true or false
  parent_pid,     // null: 0; 2..2147483647
};

struct KeySpec {
  std::string_view key;
  Rule rule;
  std::size_t offset;
  std::size_t size;  // capacity of a text, width of a number
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::size_t present_offset = 0;  // the "present" flag of an optional number
};

#define QRDP_FIELD(name) offsetof(rdp_connect_params, name), sizeof(rdp_connect_params::name)

const KeySpec kConnectKeys[] = {
    {"host", Rule::text, QRDP_FIELD(host)},
    {"port", Rule::port, QRDP_FIELD(port)},
    {"original_host", Rule::text, QRDP_FIELD(original_host)},
    {"original_port", Rule::port_or_null, QRDP_FIELD(original_port)},
    {"username", Rule::text, QRDP_FIELD(username)},
    {"password", Rule::text, QRDP_FIELD(password)},
    {"domain", Rule::text, QRDP_FIELD(domain)},
    {"width", Rule::u32_ranged, QRDP_FIELD(width), 0, 16384},
    {"height", Rule::u32_ranged, QRDP_FIELD(height), 0, 16384},
    {"scale_percent", Rule::u32_ranged, QRDP_FIELD(scale_percent), 0, 500},
    {"color_depth", Rule::u32_ranged, QRDP_FIELD(color_depth), 0, 32},
    {"security_mode", Rule::security_mode, QRDP_FIELD(security_mode)},
    {"ignore_cert", Rule::boolean, QRDP_FIELD(ignore_cert)},
    {"trusted_cert_sha256", Rule::text, QRDP_FIELD(trusted_cert_sha256)},
    {"enable_gfx", Rule::boolean, QRDP_FIELD(enable_gfx)},
    {"enable_clipboard", Rule::boolean, QRDP_FIELD(enable_clipboard)},
    {"enable_audio", Rule::boolean, QRDP_FIELD(enable_audio)},
    {"shared_folder_path", Rule::text, QRDP_FIELD(shared_folder_path)},
    {"load_balance_info", Rule::load_balance, QRDP_FIELD(load_balance_info)},
    {"pcb", Rule::text_no_ctl, QRDP_FIELD(pcb)},
    {"preconnection_id", Rule::u32_optional, QRDP_FIELD(preconnection_id), 0, 0xFFFFFFFF,
     offsetof(rdp_connect_params, preconnection_id_present)},
    {"alternate_shell", Rule::text_no_ctl, QRDP_FIELD(alternate_shell)},
    {"shell_working_directory", Rule::text_no_ctl, QRDP_FIELD(shell_working_directory)},
    {"gateway_hostname", Rule::text, QRDP_FIELD(gateway_hostname)},
    {"gateway_port", Rule::gateway_port, QRDP_FIELD(gateway_port)},
    {"original_gateway_hostname", Rule::text, QRDP_FIELD(original_gateway_hostname)},
    {"original_gateway_port", Rule::port_or_null, QRDP_FIELD(original_gateway_port)},
    {"gateway_proxy_host", Rule::text, QRDP_FIELD(gateway_proxy_host)},
    {"gateway_proxy_port", Rule::port_or_null, QRDP_FIELD(gateway_proxy_port)},
    {"gateway_username", Rule::text, QRDP_FIELD(gateway_username)},
    {"gateway_password", Rule::text, QRDP_FIELD(gateway_password)},
    {"gateway_domain", Rule::text, QRDP_FIELD(gateway_domain)},
    {"gateway_usage_method", Rule::u32_optional, QRDP_FIELD(gateway_usage_method), 0, 0xFFFFFFFF,
     offsetof(rdp_connect_params, gateway_usage_method_present)},
    {"gateway_access_token", Rule::text_no_ctl, QRDP_FIELD(gateway_access_token)},
    {"trusted_gateway_cert_sha256", Rule::text, QRDP_FIELD(trusted_gateway_cert_sha256)},
    {"shm_dir", Rule::text, QRDP_FIELD(shm_dir)},
    {"parent_pid", Rule::parent_pid, QRDP_FIELD(parent_pid)},
};

#undef QRDP_FIELD

// Scratch capacity of the load-balancing info: two bytes beyond the field for a trailing CR LF.
constexpr std::size_t kLoadBalanceScratch = 2050;

void store_number(rdp_connect_params* out, const KeySpec& spec, std::uint64_t value) {
  auto* base = reinterpret_cast<std::uint8_t*>(out) + spec.offset;
  if (spec.size == sizeof(std::uint16_t)) {
    const auto v = static_cast<std::uint16_t>(value);
    std::memcpy(base, &v, sizeof v);
  } else if (spec.size == sizeof(std::uint32_t)) {
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(base, &v, sizeof v);
  } else {
    const auto v = static_cast<std::int64_t>(value);
    std::memcpy(base, &v, sizeof v);
  }
}

bool read_connect_value(rdp_connect_params* out, const KeySpec& spec, json_cursor* c) {
  auto* base = reinterpret_cast<char*>(out) + spec.offset;
  switch (spec.rule) {
    case Rule::text: return json_parse_string_or_null(c, base, spec.size);
    case Rule::text_no_ctl: return json_parse_string_or_null(c, base, spec.size) && !has_control_byte(base);
    case Rule::security_mode:
      if (!json_parse_string_or_null(c, base, spec.size)) return false;
      if (base[0] == '\0') std::memcpy(base, "auto", 5);
      return true;
    case Rule::load_balance: {
      char scratch[kLoadBalanceScratch];
      bool ok = json_parse_string_or_null(c, scratch, sizeof scratch);
      if (ok) {
        std::size_t len = std::strlen(scratch);
        while (len > 0 && (scratch[len - 1] == '\r' || scratch[len - 1] == '\n')) scratch[--len] = '\0';
        ok = len <= spec.size - 1 && !has_control_byte(scratch);
        if (ok) std::memcpy(base, scratch, len + 1);
      }
      rdp_secure_zero(scratch, sizeof scratch);
      return ok;
    }
    case Rule::port: {
      std::uint64_t v = 0;
      if (!read_ranged(c, 1, 65535, &v)) return false;
      store_number(out, spec, v);
      return true;
    }
    case Rule::port_or_null: {
      std::uint64_t v = 0;
      if (starts_null(c)) {
        if (!json_parse_null(c)) return false;
      } else if (!read_ranged(c, 0, 65535, &v)) {
        return false;
      }
      store_number(out, spec, v);
      return true;
    }
    case Rule::gateway_port: {
      std::uint64_t v = 0;
      if (starts_null(c)) {
        if (!json_parse_null(c)) return false;
      } else if (!read_ranged(c, 0, 65535, &v)) {
        return false;
      }
      store_number(out, spec, v == 0 ? 443 : v);
      return true;
    }
    case Rule::u32_ranged: {
      std::uint64_t v = 0;
      if (!read_ranged(c, spec.lo, spec.hi, &v)) return false;
      store_number(out, spec, v);
      return true;
    }
    case Rule::u32_optional: {
      std::uint64_t v = 0;
      bool present = false;
      if (starts_null(c)) {
        if (!json_parse_null(c)) return false;
      } else {
        if (!read_ranged(c, spec.lo, spec.hi, &v)) return false;
        present = true;
      }
      store_number(out, spec, v);
      reinterpret_cast<bool*>(reinterpret_cast<char*>(out) + spec.present_offset)[0] = present;
      return true;
    }
    case Rule::boolean: {
      bool v = false;
      if (!json_parse_bool(c, &v)) return false;
      reinterpret_cast<bool*>(base)[0] = v;
      return true;
    }
    case Rule::parent_pid: {
      std::int64_t v = 0;
      if (starts_null(c)) {
        if (!json_parse_null(c)) return false;
      } else if (!json_parse_int64(c, &v) || v < 2 || v > 2147483647) {
        return false;
      }
      store_number(out, spec, static_cast<std::uint64_t>(v));
      return true;
    }
  }
  return false;
}

void copy_text(char* dst, const char* src, std::size_t capacity) {
  std::size_t n = std::strlen(src);
  if (n > capacity - 1) n = capacity - 1;
  std::memmove(dst, src, n);
  dst[n] = '\0';
}

}  // namespace

void rdp_connect_params_wipe(rdp_connect_params* params) {
  if (params == nullptr) return;
  rdp_secure_zero(params, sizeof *params);
}

bool rdp_parse_connect_json(const std::uint8_t* payload, std::size_t length, rdp_connect_params* out) {
  if (payload == nullptr || length == 0 || out == nullptr) return false;
  rdp_connect_params_wipe(out);
  if (std::memchr(payload, 0, length) != nullptr) return false;
  out->port = 3389;
  out->width = 1440;
  out->height = 900;
  out->scale_percent = 100;
  out->color_depth = 32;
  std::memcpy(out->security_mode, "auto", 5);
  out->enable_gfx = true;
  out->enable_clipboard = true;
  out->gateway_port = 443;

  json_cursor c{reinterpret_cast<const char*>(payload), reinterpret_cast<const char*>(payload) + length};
  const bool parsed = parse_object(&c, true, [&](std::string_view key, json_cursor* cur) {
    for (const KeySpec& spec : kConnectKeys) {
      if (spec.key == key) return read_connect_value(out, spec, cur);
    }
    return json_skip_value(cur, 0);
  });
  const std::string_view mode(out->security_mode);
  if (!parsed || out->host[0] == '\0' || (mode != "auto" && mode != "nla" && mode != "tls" && mode != "rdp")) {
    rdp_connect_params_wipe(out);
    return false;
  }
  if (out->original_host[0] == '\0') copy_text(out->original_host, out->host, sizeof out->original_host);
  if (out->original_port == 0) out->original_port = out->port;
  if (out->gateway_hostname[0] != '\0') {
    if (out->original_gateway_hostname[0] == '\0') {
      copy_text(out->original_gateway_hostname, out->gateway_hostname, sizeof out->original_gateway_hostname);
    }
    if (out->original_gateway_port == 0) out->original_gateway_port = out->gateway_port;
  }
  return true;
}

// ---- The smaller requests -----------------------------------------------------------------------

bool rdp_parse_cert_decision_json(const std::uint8_t* payload, std::size_t length, rdp_cert_decision* out) {
  if (payload == nullptr || length == 0 || out == nullptr) return false;
  *out = {};
  bool have_id = false, have_accept = false;
  json_cursor c{reinterpret_cast<const char*>(payload), reinterpret_cast<const char*>(payload) + length};
  const bool parsed = parse_object(&c, false, [&](std::string_view key, json_cursor* cur) {
    if (key == "req_id") {
      skip_ws(cur);
      if (cur->p < cur->end && *cur->p == '"') {
        char digits[32];
        if (!json_parse_string_ex(cur, digits, sizeof digits, false) || digits[0] == '\0') return false;
        json_cursor d{digits, digits + std::strlen(digits)};
        std::uint64_t v = 0;
        // Digits only: a sign, a space or anything else in the string fails.
        if (digits[0] < '0' || digits[0] > '9' || !json_parse_uint64(&d, &v) || d.p != d.end) return false;
        out->req_id = v;
      } else if (!json_parse_uint64(cur, &out->req_id)) {
        return false;
      }
      have_id = true;
      return true;
    }
    if (key == "accept") {
      have_accept = true;
      return json_parse_bool(cur, &out->accept);
    }
    if (key == "remember") return json_parse_bool(cur, &out->remember);
    return json_skip_value(cur, 0);
  });
  if (!parsed || !have_id || !have_accept) {
    *out = {};
    return false;
  }
  return true;
}

bool rdp_parse_special_key_json(const std::uint8_t* payload, std::size_t length, std::uint32_t* action) {
  if (payload == nullptr || length == 0 || action == nullptr) return false;
  *action = 0;
  char name[64] = {};
  bool have_action = false;
  json_cursor c{reinterpret_cast<const char*>(payload), reinterpret_cast<const char*>(payload) + length};
  const bool parsed = parse_object(&c, false, [&](std::string_view key, json_cursor* cur) {
    if (key == "action") {
      have_action = true;
      return json_parse_string_ex(cur, name, sizeof name, false);
    }
    return json_skip_value(cur, 0);
  });
  if (!parsed || !have_action) return false;
  static constexpr std::pair<std::string_view, std::uint32_t> kActions[] = {
      {"ctrl_alt_del", 1}, {"win_key", 2}, {"alt_tab", 3}, {"ctrl_shift_esc", 4}, {"print_screen", 5}};
  for (const auto& [text, number] : kActions) {
    if (text == name) {
      *action = number;
      return true;
    }
  }
  return false;
}

void rdp_clipboard_files_free(rdp_clipboard_files* list) {
  if (list == nullptr) return;
  for (std::size_t i = 0; i < list->count; ++i) std::free(list->paths[i]);
  std::free(list->paths);
  list->paths = nullptr;
  list->count = 0;
  list->capacity = 0;
}

bool rdp_parse_clipboard_files_json(const std::uint8_t* payload, std::size_t length, rdp_clipboard_files* list) {
  if (list == nullptr) return false;
  *list = {};
  if (length == 0) return true;  // withdraws a local offer
  if (payload == nullptr) return false;
  bool have_paths = false;
  json_cursor c{reinterpret_cast<const char*>(payload), reinterpret_cast<const char*>(payload) + length};

  auto append = [&](const char* path) {
    if (list->count >= kClipboardFilesMax) return true;  // checked, then dropped
    if (list->count == list->capacity) {
      const std::size_t grown = list->capacity == 0 ? 16 : list->capacity * 2;
      auto* paths = static_cast<char**>(std::realloc(list->paths, grown * sizeof(char*)));
      if (paths == nullptr) return false;
      list->paths = paths;
      list->capacity = grown;
    }
    char* copy = strdup(path);
    if (copy == nullptr) return false;
    list->paths[list->count++] = copy;
    return true;
  };

  const bool parsed = parse_object(&c, false, [&](std::string_view key, json_cursor* cur) {
    if (key != "paths") return json_skip_value(cur, 0);
    rdp_clipboard_files_free(list);
    have_paths = true;
    if (starts_null(cur)) return json_parse_null(cur);
    skip_ws(cur);
    if (cur->p >= cur->end || *cur->p != '[') return false;
    ++cur->p;
    skip_ws(cur);
    if (cur->p < cur->end && *cur->p == ']') {
      ++cur->p;
      return true;
    }
    char path[kClipboardPathCapacity];
    while (true) {
      skip_ws(cur);
      if (cur->p >= cur->end || *cur->p != '"') return false;
      if (!json_parse_string_ex(cur, path, sizeof path, false) || !append(path)) return false;
      skip_ws(cur);
      if (cur->p >= cur->end) return false;
      if (*cur->p == ',') {
        ++cur->p;
        continue;
      }
      if (*cur->p != ']') return false;
      ++cur->p;
      return true;
    }
  });
  if (!parsed || !have_paths) {
    rdp_clipboard_files_free(list);
    return false;
  }
  return true;
}

bool rdp_parse_clipboard_file_fetch_json(const std::uint8_t* payload, std::size_t length,
                                         rdp_clipboard_file_fetch* out) {
  if (payload == nullptr || length == 0 || out == nullptr) return false;
  std::memset(out, 0, sizeof *out);
  bool have_offer = false, have_index = false, have_dir = false;
  json_cursor c{reinterpret_cast<const char*>(payload), reinterpret_cast<const char*>(payload) + length};
  const bool parsed = parse_object(&c, false, [&](std::string_view key, json_cursor* cur) {
    if (key == "offer_id") {
      have_offer = true;
      return json_parse_uint64(cur, &out->offer_id);
    }
    if (key == "top_index") {
      std::uint64_t v = 0;
      if (!read_ranged(cur, 0, 0xFFFFFFFF, &v)) return false;
      out->top_index = static_cast<std::uint32_t>(v);
      have_index = true;
      return true;
    }
    if (key == "dest_dir") {
      if (!json_parse_string_ex(cur, out->dest_dir, sizeof out->dest_dir, false)) return false;
      have_dir = out->dest_dir[0] != '\0';
      return have_dir;
    }
    return json_skip_value(cur, 0);
  });
  if (!parsed || !have_offer || !have_index || !have_dir) {
    std::memset(out, 0, sizeof *out);
    return false;
  }
  return true;
}

bool rdp_parse_clipboard_file_cancel_json(const std::uint8_t* payload, std::size_t length, std::uint64_t* offer_id) {
  if (offer_id == nullptr) return false;
  *offer_id = 0;
  if (payload == nullptr || length == 0) return true;
  json_cursor c{reinterpret_cast<const char*>(payload), reinterpret_cast<const char*>(payload) + length};
  const bool parsed = parse_object(&c, true, [&](std::string_view key, json_cursor* cur) {
    if (key == "offer_id") return json_parse_uint64(cur, offer_id);
    return json_skip_value(cur, 0);
  });
  if (!parsed) {
    *offer_id = 0;
    return false;
  }
  return true;
}

}  // namespace quarrin::rdp
