#pragma once
// Display helpers the views share: byte counts, timestamps, file permissions, and the measuring
// rule of a container that lets its content take its natural height up to a cap (popovers, the
// quick switcher, the quick-command bars). They never fail: the calling view words any message.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quarrin::app::formatters {

// Decimal units (1000 bytes to the kilobyte): "0 bytes", "1 byte", "999 bytes", "1 kB", "1.5 MB",
// "15 MB". Counts beyond the largest signed 64-bit value are shown as that value.
std::string bytes(std::uint64_t count);
// "yyyy-MM-dd HH:mm:ss" in the local time zone.
std::string timestamp_seconds(std::int64_t seconds);
// The same for milliseconds; the fraction of a second is not shown.
std::string timestamp_ms(std::int64_t milliseconds);
// The low twelve bits as four octal digits ("0755", "4755").
std::string octal_permissions(std::uint32_t mode);
// "drwxr-xr-x": 'l' for a link (even a link to a directory), 'd' for a directory, '-' else; the
// set-id and sticky bits are not shown in this form.
std::string symbolic_permissions(std::uint32_t mode, bool is_dir, bool is_symlink);

// ---- capped height ------------------------------------------------------------------------------

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Lays out one child: content that needs less than the cap keeps its own height, content that
// needs more is held to it.
struct CappedHeight {
  double max_height = 0;

  // The child is measured with (width: none when the proposed one is missing or not finite, 0 when
  // negative; height: the cap); none: no child.
  using Measure = std::function<Size(std::optional<double> width, double height)>;
  Size size_that_fits(std::optional<double> proposed_width, std::optional<double> proposed_height,
                      const Measure& child) const;
  // The cap before a proposal narrows it: max_height when finite and not negative, else 0.
  double cap() const noexcept;
};

}  // namespace quarrin::app::formatters
