/*
 * Parses, orders and prints versions, and supplies the update constants and platform facts that go
 * with them. Strict release versions go through SemanticVersion::parse, looser system versions
 * through parse_os_version, and both end in the same type so they can be compared. Parsing reports
 * bad input as nullopt and does not throw for it. Build metadata is kept for display but plays no
 * part in equality, order or hash.
 */
#include "quarrin/app/update/version.hpp"

#include <gnu/libc-version.h>

#include <charconv>
#include <functional>
#include <limits>

#include "quarrin/base/text.hpp"

#ifndef QUARRIN_UPDATE_DOWNLOAD_HOST
#define QUARRIN_UPDATE_DOWNLOAD_HOST "downloads.quarrin.dev"
#endif

namespace quarrin::app::update {

namespace {

// Both URLs below are built from this one host, so defining the macro at build time moves them
// together.
constexpr std::string_view kHost = QUARRIN_UPDATE_DOWNLOAD_HOST;
const std::string kFeedUrl = "https://" + std::string(kHost) + "/quarrin/latest.json";
const std::string kFallbackPage = "https://" + std::string(kHost) + "/quarrin/";

// Keeps empty pieces, so "1..2" gives three and an empty string gives one; callers use that to
// reject stray dots. The views point into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Returns true for empty text, so callers test for that separately.
bool is_valid_token(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The returned views refer to strings that live as long as the program, but those are built during
// static initialization, so don't call this from another file's static initializer.
std::string_view UpdateConstants::default_feed_url() { return kFeedUrl; }
std::string_view UpdateConstants::fallback_download_page_url() { return kFallbackPage; }
std::string_view UpdateConstants::official_download_host() { return kHost; }

std::string trim(std::string_view text) { return std::string(text::trim(text)); }

// Changes ASCII letters only; the bytes of UTF-8 text pass through untouched.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::int64_t> parse_non_negative_decimal(std::string_view piece, bool allow_leading_zeros) {
  if (piece.empty()) return std::nullopt;
  if (!allow_leading_zeros && piece.size() >= 2 && piece[0] == '0') return std::nullopt;
  // from_chars would accept a leading minus sign, so the digits are checked first. A number too
  // large for 64 bits is reported through ec and refused.
  if (!all_digits(piece)) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

bool is_valid_identifier_list(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view piece : split_dots(text))
    if (piece.empty() || !is_valid_token(piece)) return false;
  return true;
}

// Negative parts are raised to 0, so the stored numbers are never below zero.
SemanticVersion::SemanticVersion(std::int64_t major, std::int64_t minor, std::int64_t patch,
                                 std::vector<std::string> prerelease, std::optional<std::string> build_metadata)
    : major_(major < 0 ? 0 : major),
      minor_(minor < 0 ? 0 : minor),
      patch_(patch < 0 ? 0 : patch),
      prerelease_(std::move(prerelease)),
      build_(std::move(build_metadata)) {}

// Accepts surrounding space and one leading "v", then requires exactly three numbers without
// leading zeros.
std::optional<SemanticVersion> SemanticVersion::parse(std::string_view input) {
  const std::string trimmed = trim(input);
  std::string_view text = trimmed;
  if (text.empty()) return std::nullopt;
  if (text[0] == 'v' || text[0] == 'V') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;

  std::optional<std::string> build;
  // Build metadata is cut off before looking for '-', because it may contain dashes itself:
  // "1.0.0+a-b" has no prerelease part.
  if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view meta = text.substr(plus + 1);
    if (!is_valid_identifier_list(meta)) return std::nullopt;
    build = std::string(meta);
    text = text.substr(0, plus);
  }
  std::vector<std::string> pre;
  // Only the first dash splits, so "1.0.0-rc-1.2" has the identifiers "rc-1" and "2".
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view rest = text.substr(dash + 1);
    if (rest.empty()) return std::nullopt;
    for (std::string_view piece : split_dots(rest)) {
      if (piece.empty() || !is_valid_token(piece)) return std::nullopt;
      // A numeric identifier may be "0" but not "01"; mixed ones such as "0a" pass.
      if (all_digits(piece) && piece.size() > 1 && piece[0] == '0') return std::nullopt;
      pre.emplace_back(piece);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto a = parse_non_negative_decimal(core[0], false);
  const auto b = parse_non_negative_decimal(core[1], false);
  const auto c = parse_non_negative_decimal(core[2], false);
  if (!a || !b || !c) return std::nullopt;
  return SemanticVersion(*a, *b, *c, std::move(pre), std::move(build));
}

// Allows one to three parts and leading zeros, and fills the missing parts with 0: "2.39" becomes
// 2.39.0.
std::optional<SemanticVersion> SemanticVersion::parse_os_version(std::string_view input) {
  const std::string text = trim(input);
  if (text.empty()) return std::nullopt;
  const auto pieces = split_dots(text);
  if (pieces.size() > 3) return std::nullopt;
  std::int64_t n[3] = {0, 0, 0};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto v = parse_non_negative_decimal(pieces[i], true);
    if (!v) return std::nullopt;
    n[i] = *v;
  }
  return SemanticVersion(n[0], n[1], n[2]);
}

// Writes no leading "v"; callers that want one add it themselves.
std::string SemanticVersion::description() const {
  std::string out = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (!prerelease_.empty()) {
    out += '-';
    for (std::size_t i = 0; i < prerelease_.size(); ++i) {
      if (i) out += '.';
      out += prerelease_[i];
    }
  }
  if (build_ && !build_->empty()) out += "+" + *build_;
  return out;
}

// Ignores build_, so 1.0.0+a equals 1.0.0+b. operator< and hash must leave it out as well to stay
// consistent with this.
bool operator==(const SemanticVersion& a, const SemanticVersion& b) {
  return a.major_ == b.major_ && a.minor_ == b.minor_ && a.patch_ == b.patch_ && a.prerelease_ == b.prerelease_;
}

bool operator<(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major_ != b.major_) return a.major_ < b.major_;
  if (a.minor_ != b.minor_) return a.minor_ < b.minor_;
  if (a.patch_ != b.patch_) return a.patch_ < b.patch_;
  // With equal numbers, a release ranks above its prereleases: 1.0.0-rc.1 < 1.0.0.
  if (a.prerelease_.empty()) return false;
  if (b.prerelease_.empty()) return true;
  const std::size_t n = std::min(a.prerelease_.size(), b.prerelease_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease_[i];
    const std::string& y = b.prerelease_[i];
    if (x == y) continue;
    const auto nx = parse_non_negative_decimal(x, true);
    const auto ny = parse_non_negative_decimal(y, true);
    // Numeric identifiers compare by value, so rc.2 comes before rc.10, which text order would
    // reverse. A numeric one ranks below a textual one, and two textual ones compare byte by byte.
    if (nx && ny) return *nx < *ny;
    if (nx) return true;
    if (ny) return false;
    return x < y;
  }
  // When all shared identifiers match, the shorter list is lower: alpha < alpha.1.
  return a.prerelease_.size() < b.prerelease_.size();
}

std::size_t SemanticVersion::hash() const noexcept {
  std::size_t h = 0;
  // Each step folds a value into the running h, so the order of the calls affects the result.
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::int64_t>{}(major_));
  mix(std::hash<std::int64_t>{}(minor_));
  mix(std::hash<std::int64_t>{}(patch_));
  mix(prerelease_.size());
  for (const auto& id : prerelease_) mix(std::hash<std::string>{}(id));
  return h;
}

// Reports the glibc version at run time, always in three parts; "0.0.0" means that it could not be
// parsed.
std::string current_os_version_string() {
  const auto v = SemanticVersion::parse_os_version(::gnu_get_libc_version());
  if (!v) return "0.0.0";
  return std::to_string(v->major()) + "." + std::to_string(v->minor()) + "." + std::to_string(v->patch());
}

// The key is fixed when the program is built, not detected on the running machine.
std::vector<std::string> current_platform_keys() {
#if defined(__aarch64__)
  return {"linux-arm64"};
#else
  return {"linux-x86_64"};
#endif
}

// Tests only the path prefix, so "/usr/local/bin/x" matches too; the trailing slash keeps
// "/usrdata/x" out.
bool is_read_only_distribution_platform(std::string_view executable_path) {
  return executable_path.starts_with("/usr/");
}

}  // namespace quarrin::app::update
