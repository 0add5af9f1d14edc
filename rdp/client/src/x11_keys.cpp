#include "x11_keys.hpp"

#include "quarrin/rdp/frame_io.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
// The XKB header names a field `explicit`, a keyword of C++.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarrin::rdp {

struct X11KeyReader::State {
  RdpKeyGate* gate = nullptr;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  std::uint8_t xi_opcode = 0;
  RdpDirectKeys keys;

  ~State() {
    if (c != nullptr) xcb_disconnect(c);
    if (gate != nullptr) munmap(gate, kKeyGateSize);
  }
};

namespace {

RdpKeyGate* map_gate(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != kKeyGateSize) {
    return nullptr;
  }
  void* m = mmap(nullptr, kKeyGateSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return nullptr;
  auto* gate = static_cast<RdpKeyGate*>(m);
  if (rdp_gate_load(gate->magic) != kKeyGateMagic) {
    munmap(m, kKeyGateSize);
    return nullptr;
  }
  return gate;
}

// Key repeat as the application's toolkit sees it (presses only, no release between them), so
// both sides see the same events of the window.
bool detectable_repeat(xcb_connection_t* c) {
  xcb_xkb_use_extension_reply_t* use = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
  const bool supported = use != nullptr && use->supported;
  std::free(use);
  if (!supported) return false;
  constexpr std::uint32_t kRepeat = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  xcb_xkb_per_client_flags_reply_t* flags = xcb_xkb_per_client_flags_reply(
      c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, kRepeat, kRepeat, 0, 0, 0), nullptr);
  const bool on = flags != nullptr && (flags->value & kRepeat) != 0;
  std::free(flags);
  return on;
}

// Every button press of the display, wherever it lands: a click may move the keyboard focus
// inside the application, so no key after it goes ahead of the application.
bool watch_button_presses(xcb_connection_t* c, xcb_window_t root, std::uint8_t* opcode) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  if (ext == nullptr || !ext->present) return false;
  xcb_input_xi_query_version_reply_t* v =
      xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 0), nullptr);
  const bool two = v != nullptr && v->major_version >= 2;
  std::free(v);
  if (!two) return false;
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
  xcb_generic_error_t* error = xcb_request_check(c, xcb_input_xi_select_events_checked(c, root, 1, &mask.head));
  std::free(error);
  *opcode = ext->major_opcode;
  return error == nullptr;
}

}  // namespace

std::unique_ptr<X11KeyReader> X11KeyReader::open(int gate_fd) {
  auto state = std::make_unique<State>();
  state->gate = map_gate(gate_fd);
  close(gate_fd);
  if (state->gate == nullptr) {
    std::fprintf(stderr, "[quarrin-rdp] the key gate is not usable; keys come through the application\n");
    return nullptr;
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || display[0] == '\0') return nullptr;
  int screen = 0;
  state->c = xcb_connect(display, &screen);
  if (xcb_connection_has_error(state->c) != 0) {
    std::fprintf(stderr, "[quarrin-rdp] cannot reach the X display; keys come through the application\n");
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(state->c));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return nullptr;
  state->root = it.data->root;
  if (!detectable_repeat(state->c) || !watch_button_presses(state->c, state->root, &state->xi_opcode)) {
    std::fprintf(stderr, "[quarrin-rdp] the X display lacks XKB or XInput 2; keys come through the application\n");
    return nullptr;
  }
  xcb_flush(state->c);
  return std::unique_ptr<X11KeyReader>(new X11KeyReader(std::move(state)));
}

X11KeyReader::X11KeyReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11KeyReader::~X11KeyReader() = default;

int X11KeyReader::fd() const noexcept { return xcb_get_file_descriptor(state_->c); }

void X11KeyReader::select_window(std::uint32_t window) {
  if (window == state_->window) return;
  // Only this connection's own selection changes; the application keeps its own.
  const std::uint32_t none = 0, keys = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE;
  if (state_->window != 0) xcb_change_window_attributes(state_->c, state_->window, XCB_CW_EVENT_MASK, &none);
  if (window != 0) xcb_change_window_attributes(state_->c, window, XCB_CW_EVENT_MASK, &keys);
  state_->window = window;
  // Whatever was left pending belongs to the window before.
  state_->keys = RdpDirectKeys{};
  xcb_flush(state_->c);
}

void X11KeyReader::take_events(rdp_session* session, std::uint64_t frames_read) {
  State& st = *state_;
  while (xcb_generic_event_t* e = xcb_poll_for_event(st.c)) {
    const std::uint8_t type = e->response_type & 0x7f;
    // A sent event (the top bit) is another client's doing, never a key of the keyboard.
    if ((e->response_type & 0x80) == 0 && (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)) {
      const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
      const bool release = type == XCB_KEY_RELEASE;
      if (k->event == st.window && st.window != 0) {
        if (!release) trace_input_stage("helper_x_key");
        rdp_key_event out;
        if (st.keys.decide(*st.gate, k->detail, k->time, k->state, release, frames_read, &out)) {
          rdp_session_send_key(session, &out);
        }
      }
    } else if (type == XCB_GE_GENERIC) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(e);
      if (ge->extension == st.xi_opcode && ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
        st.keys.note_button_press(reinterpret_cast<const xcb_input_raw_button_press_event_t*>(e)->time);
      }
    } else if (type == XCB_MAPPING_NOTIFY) {
      // Another keyboard map: what the canvas sent for each key is learned again.
      for (auto& level : st.gate->scancodes)
        for (std::uint16_t& entry : level) rdp_gate_store(entry, std::uint16_t{0});
    }
    std::free(e);
  }
}

}  // namespace quarrin::rdp
