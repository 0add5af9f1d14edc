// Input into the session, pixels out of it: the input ring and FreeRDP's input calls, monitor
// layouts for resize requests, paint collection and paced publishing into shared memory, new
// surface generations on desktop resize, and the server's pointer as cursor updates.
#include <freerdp/codec/color.h>
#include <freerdp/codecs.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/update.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "freerdp_compat.hpp"
#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/messages.hpp"
#include "session_internal.hpp"

namespace quarrin::rdp {

namespace {

constexpr std::uint32_t kMaxPointerSide = 256;

// FreeRDP's pointer with the BGRA image the helper keeps for it.
struct tovan_pointer {
  rdpPointer pointer;
  std::uint8_t* image;
  std::size_t image_length;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t hotspot_x;
  std::uint32_t hotspot_y;
};

void send_cursor(rdp_session* s, const char* kind, std::uint32_t w, std::uint32_t h, std::uint32_t hx, std::uint32_t hy,
                 const std::uint8_t* pixels, std::size_t length) {
  const std::error_code sent = send_cursor_update(*s->writer, kind, w, h, hx, hy, pixels, length);
  session_abort_on_broken_pipe(s, sent);
}

BOOL tovan_pointer_new(rdpContext* context, rdpPointer* pointer) {
  if (context == nullptr || context->gdi == nullptr) return FALSE;
  auto* p = reinterpret_cast<tovan_pointer*>(pointer);
  p->image = nullptr;
  p->image_length = 0;
  const std::uint32_t w = pointer->width, h = pointer->height;
  if (w < 1 || w > kMaxPointerSide || h < 1 || h > kMaxPointerSide) return TRUE;
  const std::size_t length = static_cast<std::size_t>(w) * h * 4;
  auto* image = static_cast<std::uint8_t*>(std::calloc(1, length));
  if (image == nullptr) return TRUE;
  if (!freerdp_image_copy_from_pointer_data(image, PIXEL_FORMAT_BGRA32, 0, 0, 0, w, h, pointer->xorMaskData,
                                            pointer->lengthXorMask, pointer->andMaskData, pointer->lengthAndMask,
                                            pointer->xorBpp, &context->gdi->palette)) {
    std::free(image);
    return TRUE;
  }
  p->image = image;
  p->image_length = length;
  p->width = w;
  p->height = h;
  p->hotspot_x = pointer->xPos;
  p->hotspot_y = pointer->yPos;
  return TRUE;
}

void tovan_pointer_free(rdpContext* context, rdpPointer* pointer) {
  auto* p = reinterpret_cast<tovan_pointer*>(pointer);
  std::free(p->image);
  p->image = nullptr;
  p->image_length = 0;
}

BOOL tovan_pointer_set(rdpContext* context, const rdpPointer* pointer) {
  rdp_session* s = session_of(context);
  if (s == nullptr) return TRUE;
  const auto* p = reinterpret_cast<const tovan_pointer*>(pointer);
  if (p->image != nullptr) {
    send_cursor(s, "custom", p->width, p->height, p->hotspot_x, p->hotspot_y, p->image, p->image_length);
  } else {
    send_cursor(s, "default", 0, 0, 0, 0, nullptr, 0);
  }
  return TRUE;
}

BOOL tovan_pointer_set_null(rdpContext* context) {
  if (rdp_session* s = session_of(context)) send_cursor(s, "hidden", 0, 0, 0, 0, nullptr, 0);
  return TRUE;
}

BOOL tovan_pointer_set_default(rdpContext* context) {
  if (rdp_session* s = session_of(context)) send_cursor(s, "default", 0, 0, 0, 0, nullptr, 0);
  return TRUE;
}

BOOL tovan_pointer_set_position(rdpContext*, UINT32, UINT32) { return TRUE; }

BOOL tovan_begin_paint(rdpContext* context) {
  rdpGdi* gdi = context->gdi;
  if (gdi == nullptr || gdi->primary == nullptr) return TRUE;
  HGDI_WND hwnd = gdi->primary->hdc->hwnd;
  hwnd->invalid->null = TRUE;
  hwnd->ninvalid = 0;
  return TRUE;
}

BOOL tovan_end_paint(rdpContext* context) {
  rdp_session* s = session_of(context);
  rdpGdi* gdi = context->gdi;
  if (s == nullptr || gdi == nullptr || gdi->primary == nullptr || gdi->suppressOutput) return TRUE;
  HGDI_WND hwnd = gdi->primary->hdc->hwnd;
  if (hwnd->invalid->null) return TRUE;
  const std::int64_t x = hwnd->invalid->x, y = hwnd->invalid->y, w = hwnd->invalid->w, h = hwnd->invalid->h;
  hwnd->invalid->null = TRUE;
  hwnd->ninvalid = 0;
  {
    std::lock_guard lock(s->surface_lock);
    surface_note_paint(&s->surface, x, y, w, h);
  }
  session_maybe_flush_frame(s, false);
  return TRUE;
}

// Sends the event on the calling thread when the worker is waiting and nothing is ahead of the
// event (no queued input, no clipboard announcement or key hold): the wake-up of the worker is
// then off the way of every key. Under `context_use` the context is used by one thread at a time.
bool send_input_here(rdp_session* s, const rdp_input_event& event) {
  std::unique_lock use(s->context_use, std::try_to_lock);
  if (!use.owns_lock() || s->live_context == nullptr || s->abort_requested.load()) return false;
  {
    std::lock_guard clip(s->clipboard_lock);
    if (s->announce_pending || s->key_hold) return false;
    std::lock_guard lock(s->input_lock);
    if (s->ring.count > 0) return false;
  }
  session_send_input(s, s->live_context, &event, 1);
  return true;
}

}  // namespace

void enqueue_input(rdp_session* s, const rdp_input_event& event) {
  if (!s->streaming.load()) return;
  if (send_input_here(s, event)) return;
  bool wake = false;
  {
    std::lock_guard lock(s->input_lock);
    wake = input_ring_push(&s->ring, event);
  }
  if (event.kind == 2) trace_input_stage("helper_queued");
  if (wake) SetEvent(s->wake_event);
}

void rdp_session_send_mouse(rdp_session* s, const rdp_mouse_event* event) {
  if (s != nullptr && event != nullptr) enqueue_input(s, make_mouse_input(*event));
}

void rdp_session_send_key(rdp_session* s, const rdp_key_event* event) {
  if (s != nullptr && event != nullptr) enqueue_input(s, make_key_input(*event));
}

void rdp_session_send_special_key(rdp_session* s, std::uint32_t action) {
  if (s != nullptr && action != 0) enqueue_input(s, make_special_key_input(action));
}

void rdp_session_request_resize(rdp_session* s, const rdp_resize_request* request) {
  if (s == nullptr || request == nullptr || !s->streaming.load()) return;
  bool was_pending = false;
  {
    std::lock_guard lock(s->input_lock);
    was_pending = s->resize_pending;
    s->resize = *request;
    s->resize_pending = true;
  }
  if (!was_pending) SetEvent(s->wake_event);
}

void session_send_input(rdp_session* s, rdpContext* context, const rdp_input_event* events, std::size_t count) {
  rdpInput* input = context->input;
  if (input == nullptr) return;
  rdp_input_call calls[kMaxInputCalls];
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = rdp_translate_input(events[i], calls);
    for (std::size_t c = 0; c < n; ++c) {
      const rdp_input_call& call = calls[c];
      switch (call.kind) {
        case rdp_input_call::Kind::mouse: freerdp_input_send_mouse_event(input, call.flags, call.x, call.y); break;
        case rdp_input_call::Kind::extended_mouse:
          freerdp_input_send_extended_mouse_event(input, call.flags, call.x, call.y);
          break;
        case rdp_input_call::Kind::keyboard:
          if ((call.flags & 0x8000) == 0) trace_input_stage("helper_send");
          freerdp_input_send_keyboard_event(input, call.flags, static_cast<UINT8>(call.x));
          if ((call.flags & 0x8000) == 0) trace_input_stage("helper_sent");
          break;
        case rdp_input_call::Kind::unicode: freerdp_input_send_unicode_keyboard_event(input, call.flags, call.x); break;
        case rdp_input_call::Kind::synchronize: freerdp_input_send_synchronize_event(input, call.sync); break;
      }
    }
  }
}

void session_send_monitor_layout(rdp_session* s, const rdp_resize_request& request) {
  const rdp_monitor_layout m = rdp_monitor_layout_for(request);
  DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
  layout.Flags = m.flags;
  layout.Left = m.left;
  layout.Top = m.top;
  layout.Width = m.width;
  layout.Height = m.height;
  layout.PhysicalWidth = m.physical_width;
  layout.PhysicalHeight = m.physical_height;
  layout.Orientation = m.orientation;
  layout.DesktopScaleFactor = m.desktop_scale;
  layout.DeviceScaleFactor = m.device_scale;
  std::lock_guard lock(s->display_lock);
  if (s->disp == nullptr || s->disp->SendMonitorLayout == nullptr || !s->disp_caps_received) {
    // Before the display channel is ready: the latest size waits for its capabilities.
    s->layout_waiting = true;
    s->waiting_layout = request;
    return;
  }
  const UINT rc = s->disp->SendMonitorLayout(s->disp, 1, &layout);
  if (rc != 0) {
    std::fprintf(stderr, "[quarrin-rdp] DISP SendMonitorLayout(%ux%u) failed: %u\n", m.width, m.height, rc);
  }
}

void session_maybe_flush_frame(rdp_session* s, bool force) {
  rdp_frame_ready ready{};
  FlushResult result = FlushResult::nothing;
  {
    std::lock_guard lock(s->surface_lock);
    rdpContext* context = s->context;
    rdpGdi* gdi = context != nullptr ? context->gdi : nullptr;
    if (!s->surface.frame_pending || gdi == nullptr || !surface_exists(s->surface)) return;
    result = surface_flush(&s->surface, force, session_now(s), gdi->primary_buffer, gdi->stride, &ready);
  }
  if (result == FlushResult::published) {
    const std::error_code sent = send_frame_ready(*s->writer, ready);
    session_abort_on_broken_pipe(s, sent);
  }
}

bool session_recreate_surface(rdp_session* s, std::uint32_t width, std::uint32_t height) {
  std::uint32_t generation = 0, stride = 0;
  std::uint64_t slot_size = 0;
  char path[kShmPathCapacity];
  {
    std::lock_guard lock(s->surface_lock);
    if (!surface_recreate(&s->surface, s->shm_dir, width, height)) {
      // The message goes out after the lock.
      generation = 0;
    } else {
      generation = s->surface.shm.generation();
      stride = s->surface.shm.stride();
      slot_size = s->surface.shm.slot_size();
      std::memcpy(path, s->surface.shm.path(), sizeof path);
    }
  }
  if (generation == 0) {
    std::fprintf(stderr, "[quarrin-rdp] Failed to allocate SHM surface (%ux%u)\n", width, height);
    return false;
  }
  const std::error_code sent = send_surface_ready(*s->writer, generation, width, height, stride, slot_size, path);
  session_abort_on_broken_pipe(s, sent);
  return true;
}

namespace {

// The session cannot go on at the size the server asked for: it is ended with that size as its
// reason. The call may come from the dynamic channels' thread (a graphics reset), so the end is
// asked for and the worker's loop finishes it.
BOOL refuse_desktop(rdp_session* s, rdpContext* context, UINT32 width, UINT32 height) {
  s->refused_desktop.store((static_cast<std::uint64_t>(width) << 32) | height);
  s->desktop_refused.store(true);
  compat::abort_connect_context(context);
  SetEvent(s->wake_event);
  return FALSE;
}

}  // namespace

BOOL tovan_desktop_resize(rdpContext* context) {
  rdp_session* s = session_of(context);
  if (s == nullptr || context->settings == nullptr) return FALSE;
  const UINT32 width = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopWidth);
  const UINT32 height = freerdp_settings_get_uint32(context->settings, FreeRDP_DesktopHeight);
  if (width < kShmMinWidth || width > kShmMaxWidth || height < kShmMinHeight || height > kShmMaxHeight) {
    std::fprintf(stderr, "[quarrin-rdp] Rejecting out-of-range DesktopResize %ux%u\n", width, height);
    return refuse_desktop(s, context, width, height);
  }
  if (context->gdi == nullptr || !gdi_resize(context->gdi, width, height)) {
    std::fprintf(stderr, "[quarrin-rdp] gdi_resize(%ux%u) failed\n", width, height);
    return refuse_desktop(s, context, width, height);
  }
  // The bitmap codec's planes are as large as the desktop it was made for, and a server sends
  // bitmaps as wide as its desktop (xrdp sends whole rows): after a widening, every such bitmap
  // would fail to decode and the picture stay black where it is wider.
  if (context->codecs == nullptr ||
      !freerdp_client_codecs_reset(context->codecs, FREERDP_CODEC_PLANAR, width, height)) {
    std::fprintf(stderr, "[quarrin-rdp] the bitmap codec could not take %ux%u\n", width, height);
    return refuse_desktop(s, context, width, height);
  }
  if (!session_recreate_surface(s, width, height)) return refuse_desktop(s, context, width, height);
  session_maybe_flush_frame(s, true);
  return TRUE;
}

namespace {

// A beep from the server: nothing here rings it, and without an answer FreeRDP takes the PDU
// for a failure and logs an error line for every one.
BOOL tovan_play_sound(rdpContext*, const PLAY_SOUND_UPDATE*) { return TRUE; }

}  // namespace

bool session_install_paint_and_pointer(rdp_session* s, rdpContext* context) {
  rdpPointer prototype{};
  prototype.size = sizeof(tovan_pointer);
  prototype.New = tovan_pointer_new;
  prototype.Free = tovan_pointer_free;
  prototype.Set = tovan_pointer_set;
  prototype.SetNull = tovan_pointer_set_null;
  prototype.SetDefault = tovan_pointer_set_default;
  prototype.SetPosition = tovan_pointer_set_position;
  graphics_register_pointer(context->graphics, &prototype);
  context->update->BeginPaint = tovan_begin_paint;
  context->update->EndPaint = tovan_end_paint;
  context->update->DesktopResize = tovan_desktop_resize;
  context->update->PlaySound = tovan_play_sound;
  (void)s;
  return true;
}

}  // namespace quarrin::rdp
