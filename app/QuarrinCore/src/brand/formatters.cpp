/*
 * Formats sizes, times and file modes as display text, and works out the size of a view whose
 * height is capped. The functions keep no state of their own, though byte counts depend on the
 * current language and times on the local time zone.
 */
#include "quarrin/app/brand/formatters.hpp"
#include "quarrin/app/support/language.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace quarrin::app::formatters {

std::string bytes(std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The largest count shown is the signed 64-bit maximum, which prints as "9.2 EB".
  count = std::min(count, kMax);
  if (count == 1) return TL("1 byte", "1 字节");
  if (count < 1000) return std::to_string(count) + TL(" bytes", " 字节");
  static constexpr std::array<const char*, 6> kUnits = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(count);
  std::size_t unit = 0;
  value /= 1000;
  // Moves up at 999.5, not 1000, because rounding would otherwise print "1000 kB": 999,500 bytes
  // becomes "1 MB".
  while (unit + 1 < kUnits.size() && value >= 999.5) {
    value /= 1000;
    ++unit;
  }
  char out[32];
  // One decimal below 10 of a unit ("1.5 MB"), whole numbers from there on ("15 MB").
  if (value < 9.95 && std::fmod(std::round(value * 10), 10) != 0)
    std::snprintf(out, sizeof out, "%.1f %s", value, kUnits[unit]);
  else
    std::snprintf(out, sizeof out, "%.0f %s", value, kUnits[unit]);
  return out;
}

std::string timestamp_seconds(std::int64_t seconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Uses the re-entrant call, so threads do not share a result buffer. A time that cannot be
  // converted gives an empty string.
  if (!localtime_r(&t, &local)) return {};
  char out[64];
  if (std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &local) == 0) return {};
  return out;
}

std::string timestamp_ms(std::int64_t milliseconds) {
  // Whole seconds towards the past, as a clock shows them (-1 ms is the last second of 1969).
  const std::int64_t whole = milliseconds / 1000 - (milliseconds % 1000 < 0 ? 1 : 0);
  return timestamp_seconds(whole);
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 prints as
// "0644".
std::string octal_permissions(std::uint32_t mode) {
  char out[8];
  std::snprintf(out, sizeof out, "%04o", static_cast<unsigned>(mode & 07777u));
  return out;
}

std::string symbolic_permissions(std::uint32_t mode, bool is_dir, bool is_symlink) {
  std::string out;
  out.reserve(10);
  out.push_back(is_symlink ? 'l' : is_dir ? 'd' : '-');
  static constexpr char kLetters[] = "rwxrwxrwx";
  // Walks from the owner's read bit down to the others' execute bit, so 0754 gives "rwxr-xr--".
  for (int i = 0; i < 9; ++i) out.push_back((mode & (0400u >> i)) ? kLetters[i] : '-');
  return out;
}

// A negative, infinite or NaN maximum counts as 0.
double CappedHeight::cap() const noexcept { return std::isfinite(max_height) && max_height >= 0 ? max_height : 0; }

// The smaller of cap and proposed height limits the child: with a cap of 300 and a proposal of
// 200, a child wanting 500 gets 200.
Size CappedHeight::size_that_fits(std::optional<double> proposed_width, std::optional<double> proposed_height,
                                  const Measure& child) const {
  double limit = cap();
  if (proposed_height && std::isfinite(*proposed_height)) limit = std::max(0.0, std::min(limit, *proposed_height));
  if (!child) return {};
  std::optional<double> width;
  if (proposed_width && std::isfinite(*proposed_width)) width = std::max(0.0, *proposed_width);
  const Size wanted = child(width, limit);
  Size out;
  out.width = std::isfinite(wanted.width) && wanted.width >= 0 ? wanted.width : 0;
  // A height that is not finite takes the whole limit, whereas such a width becomes 0.
  out.height = std::isfinite(wanted.height) ? std::max(0.0, std::min(limit, wanted.height)) : limit;
  return out;
}

}  // namespace quarrin::app::formatters
