// Text helpers shared by the store's writers.
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/uuid.hpp"

namespace quarrin::storage::detail {
namespace {

// Cleans and checks strings and turns values into JSON text. Trimming, lower-casing and character
// classes are forwarded to quarrin::text, which decides what counts as white space. The blank
// test, the optional-text cleanup and both id resolvers all go through trim here, so they agree on
// which input is blank.
bool is_control(char32_t c) { return quarrin::text::is_unicode_control(c); }

}  // namespace

std::string_view trim(std::string_view text) { return quarrin::text::trim(text); }

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::optional<std::string> normalize_optional_str(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string resolve_optional_id(const std::optional<std::string>& id) {
  if (auto t = normalize_optional_str(id)) return *t;
  return uuid_v4();
}

// Unlike resolve_optional_id, this keeps outer white space on an id that is not blank: " a " stays
// " a ", while "  " gets a new UUID.
std::string resolve_untrimmed_id(const std::string& id) { return is_blank(id) ? uuid_v4() : id; }

std::string ascii_lower(std::string_view text) { return quarrin::text::ascii_lower(text); }

bool iequals_ascii(std::string_view a, std::string_view b) { return quarrin::text::iequals_ascii(a, b); }

// Empty text passes, since the loop never runs; callers that need a value must test for blank
// themselves.
bool is_plain_address(std::string_view text) {
  if (text.find("://") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    char32_t c = quarrin::text::decode_utf8_at(text, i, len);
    if (quarrin::text::is_unicode_white_space(c) || is_control(c)) return false;
    // Steps over the whole decoded character, so a multi-byte one is judged once and not byte by
    // byte.
    i += len;
  }
  return true;
}

bool is_lower_hex_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string encode_tags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    // The comma goes before each tag but the first, so an empty list gives "[]".
    if (i) out += ',';
    json::write_string(out, tags[i]);
  }
  out += ']';
  return out;
}

std::string encode_extra(const nlohmann::json& extra) { return json::dump(extra); }

}  // namespace quarrin::storage::detail
