#include "session_parts.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarrin::rdp {

// ---- Input ----------------------------------------------------------------------------------

rdp_input_event make_mouse_input(const rdp_mouse_event& m) {
  rdp_input_event e;
  e.kind = kInputMouse;
  static_assert(sizeof(rdp_mouse_event) <= sizeof e.payload);
  std::memcpy(e.payload, &m, sizeof m);
  return e;
}

rdp_input_event make_key_input(const rdp_key_event& k) {
  rdp_input_event e;
  e.kind = kInputKey;
  static_assert(sizeof(rdp_key_event) <= sizeof e.payload);
  std::memcpy(e.payload, &k, sizeof k);
  return e;
}

rdp_input_event make_special_key_input(std::uint32_t action) {
  rdp_input_event e;
  e.kind = kInputSpecialKey;
  std::memcpy(e.payload, &action, sizeof action);
  return e;
}

rdp_mouse_event input_mouse(const rdp_input_event& e) {
  rdp_mouse_event m;
  std::memcpy(&m, e.payload, sizeof m);
  return m;
}

rdp_key_event input_key(const rdp_input_event& e) {
  rdp_key_event k;
  std::memcpy(&k, e.payload, sizeof k);
  return k;
}

std::uint32_t input_action(const rdp_input_event& e) {
  std::uint32_t a = 0;
  std::memcpy(&a, e.payload, sizeof a);
  return a;
}

namespace {

bool pure_move(const rdp_input_event& e) { return e.kind == kInputMouse && input_mouse(e).flags == mouse_flags::kMove; }

constexpr std::uint16_t kKbdExtended = 0x0100;
constexpr std::uint16_t kKbdDown = 0x4000;
constexpr std::uint16_t kKbdRelease = 0x8000;

}  // namespace

bool input_ring_push(input_ring* ring, const rdp_input_event& event) {
  const bool was_empty = ring->count == 0;
  if (ring->count == kInputRingSize) {
    if (pure_move(event)) return false;
    ring->head = (ring->head + 1) % kInputRingSize;
    ring->count -= 1;
  } else if (pure_move(event) && ring->count > 0) {
    rdp_input_event& newest = ring->events[(ring->head + ring->count - 1) % kInputRingSize];
    if (pure_move(newest)) {
      std::memcpy(newest.payload, event.payload, sizeof newest.payload);
      return false;
    }
  }
  ring->events[(ring->head + ring->count) % kInputRingSize] = event;
  ring->count += 1;
  return was_empty;
}

std::size_t input_ring_take(input_ring* ring, rdp_input_event* out, bool key_hold_active) {
  std::size_t n = 0;
  while (ring->count > 0 && n < kInputRingSize) {
    const rdp_input_event& e = ring->events[ring->head];
    if (key_hold_active && e.kind != kInputMouse) break;
    out[n++] = e;
    ring->head = (ring->head + 1) % kInputRingSize;
    ring->count -= 1;
  }
  return n;
}

std::size_t rdp_translate_input(const rdp_input_event& event, rdp_input_call* out) {
  using Kind = rdp_input_call::Kind;
  std::size_t n = 0;
  auto key = [&](std::uint16_t scancode, std::uint16_t flags) { out[n++] = {Kind::keyboard, flags, scancode, 0, 0}; };
  switch (event.kind) {
    case kInputMouse: {
      const rdp_mouse_event m = input_mouse(event);
      const std::uint16_t f = m.flags;
      if ((f & (mouse_flags::kExtra1 | mouse_flags::kExtra2)) != 0) {
        std::uint16_t flags = 0;
        if ((f & mouse_flags::kExtra1) != 0) flags |= 0x0001;
        if ((f & mouse_flags::kExtra2) != 0) flags |= 0x0002;
        if ((f & mouse_flags::kDown) != 0) flags |= 0x8000;
        out[n++] = {Kind::extended_mouse, flags, m.x, m.y, 0};
      } else if ((f & (mouse_flags::kWheel | mouse_flags::kHWheel)) != 0) {
        if (m.wheel_delta == 0) break;
        const std::uint16_t base = (f & mouse_flags::kWheel) != 0 ? 0x0200 : 0x0400;
        const auto magnitude = static_cast<std::uint16_t>(std::min(std::abs(static_cast<int>(m.wheel_delta)), 255));
        const std::uint16_t flags = m.wheel_delta > 0 ? static_cast<std::uint16_t>(base | magnitude)
                                                      : static_cast<std::uint16_t>(base | 0x0100 | (0x100 - magnitude));
        out[n++] = {Kind::mouse, flags, m.x, m.y, 0};
      } else {
        std::uint16_t flags = 0;
        if ((f & mouse_flags::kMove) != 0) flags |= 0x0800;
        if ((f & mouse_flags::kDown) != 0) flags |= 0x8000;
        if ((f & mouse_flags::kLeft) != 0) flags |= 0x1000;
        if ((f & mouse_flags::kRight) != 0) flags |= 0x2000;
        if ((f & mouse_flags::kMiddle) != 0) flags |= 0x4000;
        if (flags != 0) out[n++] = {Kind::mouse, flags, m.x, m.y, 0};
      }
      break;
    }
    case kInputKey: {
      const rdp_key_event k = input_key(event);
      if ((k.flags & key_flags::kSync) != 0) {
        out[n++] = {Kind::synchronize, 0, 0, 0, k.code != 0 ? k.code : k.scancode};
      } else if ((k.flags & key_flags::kUnicode) != 0) {
        const std::uint16_t flags = (k.flags & key_flags::kRelease) != 0 ? kKbdRelease : 0;
        if (k.code < 0x10000) {
          out[n++] = {Kind::unicode, flags, static_cast<std::uint16_t>(k.code), 0, 0};
        } else if (k.code <= 0x10FFFF) {
          const std::uint32_t v = k.code - 0x10000;
          out[n++] = {Kind::unicode, flags, static_cast<std::uint16_t>(0xD800 + (v >> 10)), 0, 0};
          out[n++] = {Kind::unicode, flags, static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)), 0, 0};
        }
      } else {
        std::uint16_t flags = (k.flags & key_flags::kExtended) != 0 ? kKbdExtended : 0;
        if ((k.flags & key_flags::kRelease) != 0) {
          flags |= kKbdRelease;
        } else if ((k.flags & key_flags::kDown) != 0) {
          flags |= kKbdDown;
        }
        key(k.scancode & 0xFF, flags);
      }
      break;
    }
    case kInputSpecialKey:
      switch (input_action(event)) {
        case 1:  // Ctrl+Alt+Del
          key(0x1D, kKbdDown), key(0x38, kKbdDown), key(0x53, kKbdDown | kKbdExtended);
          key(0x53, kKbdRelease | kKbdExtended), key(0x38, kKbdRelease), key(0x1D, kKbdRelease);
          break;
        case 2:  // Windows key
          key(0x5B, kKbdDown | kKbdExtended), key(0x5B, kKbdRelease | kKbdExtended);
          break;
        case 3:  // Alt+Tab
          key(0x38, kKbdDown), key(0x0F, kKbdDown), key(0x0F, kKbdRelease), key(0x38, kKbdRelease);
          break;
        case 4:  // Ctrl+Shift+Esc
          key(0x1D, kKbdDown), key(0x2A, kKbdDown), key(0x01, kKbdDown);
          key(0x01, kKbdRelease), key(0x2A, kKbdRelease), key(0x1D, kKbdRelease);
          break;
        case 5:  // Print Screen
          key(0x37, kKbdDown | kKbdExtended), key(0x37, kKbdRelease | kKbdExtended);
          break;
        default: break;
      }
      break;
    default: break;
  }
  return n;
}

// ---- Sizes ----------------------------------------------------------------------------------

std::uint32_t clamp_desktop_width(std::uint32_t width) { return std::clamp(width, kShmMinWidth, kShmMaxWidth) & ~1u; }

std::uint32_t clamp_desktop_height(std::uint32_t height) {
  return std::clamp(height, kShmMinHeight, kShmMaxHeight) & ~1u;
}

std::uint32_t clamp_desktop_scale(std::uint32_t scale_percent) { return std::clamp(scale_percent, 100u, 500u); }

std::uint32_t device_scale_for(std::uint32_t scale_percent) {
  if (scale_percent < 120) return 100;
  if (scale_percent < 160) return 140;
  return 180;
}

rdp_monitor_layout rdp_monitor_layout_for(const rdp_resize_request& request) {
  rdp_monitor_layout m;
  m.flags = 1;  // primary
  m.width = clamp_desktop_width(request.width);
  m.height = clamp_desktop_height(request.height);
  // Millimetres at 96 pixels per inch.
  m.physical_width = m.width * 254 / 960;
  m.physical_height = m.height * 254 / 960;
  m.desktop_scale = clamp_desktop_scale(request.scale_percent);
  m.device_scale = device_scale_for(request.scale_percent);
  return m;
}

// ---- Session end ----------------------------------------------------------------------------

end_state session_end_state(bool aborting, std::uint32_t last_error) {
  if (aborting || last_error == 0 || last_error == kErrorDisconnectedByOtherConnection ||
      last_error == kErrorLogoffByUser) {
    return {"disconnected", "closed", last_error == kErrorLogoffByUser ? "Remote user logged off" : "Disconnected",
            false};
  }
  return {"error", "session", "RDP session ended with error", true};
}

// ---- FreeRDP's log lines ----------------------------------------------------------------------

void log_repeats::say(const entry& e, std::vector<std::string>* counts) {
  if (e.held == 0) return;
  counts->push_back("[quarrin-rdp] FreeRDP wrote this " + std::to_string(e.held) + " more time" +
                    (e.held == 1 ? "" : "s") + " within " + std::to_string(kLogRepeatWindowNs / 1'000'000'000) +
                    " s: " + e.text);
}

bool log_repeats::admit(std::string_view text, std::int64_t now_ns, std::vector<std::string>* counts) {
  for (entry& e : entries_) {
    if (e.text != text) continue;
    if (now_ns - e.window_start_ns < kLogRepeatWindowNs) {
      ++e.held;
      return false;
    }
    say(e, counts);
    e.window_start_ns = now_ns;
    e.held = 0;
    return true;
  }
  if (entries_.size() >= kLogRepeatLines) {
    say(entries_.front(), counts);
    entries_.erase(entries_.begin());
  }
  entries_.push_back({std::string(text), now_ns, 0});
  return true;
}

void log_repeats::flush(std::vector<std::string>* counts) {
  for (const entry& e : entries_) say(e, counts);
  entries_.clear();
}

std::string refused_desktop_message(std::uint32_t width, std::uint32_t height) {
  char text[256];
  const bool in_bounds =
      width >= kShmMinWidth && width <= kShmMaxWidth && height >= kShmMinHeight && height <= kShmMaxHeight;
  if (in_bounds) {
    std::snprintf(text, sizeof text,
                  "The server asked for a desktop of %u x %u pixels, and no frame buffer of that size could be "
                  "made; the session was ended",
                  width, height);
  } else {
    std::snprintf(text, sizeof text,
                  "The server asked for a desktop of %u x %u pixels, which this client cannot show (%u x %u to "
                  "%u x %u); the session was ended",
                  width, height, kShmMinWidth, kShmMinHeight, kShmMaxWidth, kShmMaxHeight);
  }
  return text;
}

// ---- Frames ---------------------------------------------------------------------------------

void surface_note_paint(surface_state* s, std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  if (!surface_exists(*s)) return;
  const Rect r = rect_clamp(x, y, width, height, s->shm.width(), s->shm.height());
  if (rect_empty(r)) return;
  s->pending = s->frame_pending ? rect_union(s->pending, r) : r;
  s->frame_pending = true;
}

FlushResult surface_flush(surface_state* s, bool force, std::int64_t now_ns, const std::uint8_t* pixels,
                          std::size_t stride, rdp_frame_ready* ready) {
  if (!s->frame_pending || !surface_exists(*s)) return FlushResult::nothing;
  if (!force && s->shm.published() && now_ns - s->last_publish_ns <= kFrameIntervalNs) return FlushResult::nothing;
  if (pixels == nullptr || stride < s->shm.stride()) return FlushResult::nothing;
  const bool ok = s->shm.publish(pixels, stride, s->pending, ready);
  s->frame_pending = false;
  s->pending = {};
  if (!ok) return FlushResult::dropped;
  s->last_publish_ns = now_ns;
  s->frames_total += 1;
  s->frames_window += 1;
  return FlushResult::published;
}

void surface_destroy(surface_state* s) {
  s->shm.close();
  s->frame_pending = false;
  s->pending = {};
}

bool surface_recreate(surface_state* s, const char* directory, std::uint32_t width, std::uint32_t height) {
  s->shm.close();
  s->generation_counter += 1;
  if (s->shm.create(directory, s->generation_counter, width, height)) {
    s->frame_pending = false;
    s->pending = {};
    return false;
  }
  s->pending = {0, 0, width, height};
  s->frame_pending = true;
  return true;
}

int surface_wait_ms(const surface_state& s, std::int64_t now_ns) {
  if (s.frame_pending) {
    const std::int64_t e = std::max<std::int64_t>(now_ns - s.last_publish_ns, 0);
    if (e > kFrameIntervalNs) return 0;
    if (e > 15'666'667) return 1;
    return static_cast<int>((16'666'667 - e) / 1'000'000);
  }
  if (s.metrics_window_start_ns != 0) {
    const std::int64_t e = std::max<std::int64_t>(now_ns - s.metrics_window_start_ns, 0);
    if (e > 999'000'000) return 1;
    return static_cast<int>(std::min<std::int64_t>((kMetricsIntervalNs - e) / 1'000'000, kMaxWaitMs));
  }
  return kMaxWaitMs;
}

bool surface_metrics_step(surface_state* s, std::int64_t now_ns, metrics_report* report) {
  if (s->metrics_window_start_ns == 0) {
    s->metrics_window_start_ns = now_ns;
    return false;
  }
  const std::int64_t elapsed = now_ns - s->metrics_window_start_ns;
  if (elapsed <= kMetricsIntervalNs - 1) return false;
  const std::uint64_t frames = s->frames_window;
  s->frames_window = 0;
  s->metrics_window_start_ns = now_ns;
  report->width = s->shm.width();
  report->height = s->shm.height();
  report->frames_total = s->frames_total;
  report->fps = static_cast<double>(frames) * 1e9 / static_cast<double>(elapsed);
  return true;
}

}  // namespace quarrin::rdp
