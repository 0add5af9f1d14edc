#pragma once
// The session record and what its parts (worker, settings, certificates, input and frames) share.
//
// Locks, each taken alone unless said otherwise: `lock` (context pointer, worker handle and flags),
// `surface_lock` (surface, pending rectangle, pacing and metrics), `display_lock` (display-control
// interface, held across SendMonitorLayout), `input_lock` (ring, resize request), `clipboard_lock`
// (clipboard channel, text, offers and lock slots), `context_use` (before `clipboard_lock` and
// `input_lock`; see the input part), `fetch_control_lock` before `fetch_lock` (the
// clipboard fetch worker and its queue), `cert_lock` (the certificate prompt). No lock but the
// worker's `context_use` (which the reader only ever tries) is held while a frame is written, so
// the writer's own mutex is always innermost.
#include <freerdp/client.h>
#include <freerdp/client/disp.h>
#include <freerdp/freerdp.h>
#include <winpr/synch.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/requests.hpp"
#include "clipboard.hpp"
#include "quarrin/rdp/session.hpp"
#include "session_parts.hpp"

namespace quarrin::rdp {

inline constexpr std::size_t kHostCapacity = 512;
inline constexpr std::size_t kPinCapacity = 128;
inline constexpr std::int64_t kWorkerStallNs = 10'000'000'000;
inline constexpr std::int64_t kCertPromptTimeoutNs = 120'000'000'000;

struct rdp_session {
  // Core.
  FrameWriter* writer = nullptr;
  std::mutex lock;
  std::thread worker;
  bool worker_started = false;
  bool worker_finished = false;
  std::atomic<bool> abort_requested{false};
  std::atomic<bool> streaming{false};
  std::atomic<std::int64_t> last_tick{0};
  HANDLE wake_event = nullptr;
  rdpContext* context = nullptr;

  // Host copy, written before the worker starts.
  char host[kHostCapacity] = {};
  char original_host[kHostCapacity] = {};
  std::uint16_t original_port = 0;
  char gateway_host[kHostCapacity] = {};
  std::uint16_t gateway_port = 0;
  char original_gateway_host[kHostCapacity] = {};
  std::uint16_t original_gateway_port = 0;
  char shm_dir[1024] = {};
  bool ignore_cert = false;
  char server_pin[kPinCapacity] = {};
  char gateway_pin[kPinCapacity] = {};
  bool gfx_enabled = false;
  bool clipboard_enabled = false;
  // A remembered acceptance holds for the host and port it was given for, while later requests
  // for that same target bring no pin of their own.
  char pinned_server_target[kHostCapacity + 8] = {};
  char pinned_gateway_target[kHostCapacity + 8] = {};

  // Surface.
  std::mutex surface_lock;
  surface_state surface;
  // A desktop size the server asked for that the helper could not take (width in the high half,
  // height in the low), set before `desktop_refused`: the session ends, saying so, rather than
  // live on without a picture while the server waits for an answer that never comes. The flag is
  // apart from the size, since 0 x 0 is a size a server may ask for.
  std::atomic<std::uint64_t> refused_desktop{0};
  std::atomic<bool> desktop_refused{false};

  // Display control. A layout asked for before the server's capabilities came (the channel opens
  // after the session is up) waits here and goes out when they come.
  std::mutex display_lock;
  DispClientContext* disp = nullptr;
  bool disp_caps_received = false;
  bool layout_waiting = false;
  rdp_resize_request waiting_layout;

  // Channel state.
  std::atomic<bool> gfx_active{false};
  std::atomic<bool> disp_active{false};
  std::atomic<bool> clipboard_active{false};

  // Clipboard (clipboard lock).
  std::mutex clipboard_lock;
  CliprdrClientContext* cliprdr = nullptr;
  UINT32 requested_format = 0;
  UINT32 fallback_format = 0;
  bool channel_ready = false;
  bool key_hold = false;
  std::int64_t key_hold_deadline_ns = 0;
  // Format lists sent whose response has not come yet: a hold ends with the response to the last
  // one, not with an answer to an older list still on its way.
  std::uint32_t lists_unanswered = 0;
  WipedBytes local_text;
  bool announce_pending = false;
  UINT32 server_flags = 0;
  UINT32 negotiated_flags = 0;
  bool file_list_requested = false;
  clip_file_list* local_offer = nullptr;
  clip_lock_slot lock_slots[kLockSlots];
  std::uint64_t lock_sequence = 0;
  std::uint64_t remote_offer_counter = 0;
  std::uint32_t clip_data_counter = 0;
  std::unique_ptr<clip_remote_offer> remote_offer;

  // Clipboard file fetch (fetch control lock, then fetch lock).
  std::mutex fetch_control_lock;
  std::mutex fetch_lock;
  std::condition_variable fetch_cond;
  std::thread fetch_worker;
  bool fetch_started = false;
  bool fetch_stop = false;
  bool fetch_abort = false;
  bool fetch_busy = false;
  std::uint64_t fetch_current_offer = 0;
  bool fetch_cancel_current = false;
  clip_fetch_request fetch_queue[kFetchQueueMax];
  std::uint64_t fetch_head = 0;
  std::uint64_t fetch_count = 0;
  std::uint32_t stream_id_counter = 0;
  bool fc_outstanding = false;
  std::uint32_t fc_stream_id = 0;
  bool fc_arrived = false;
  bool fc_ok = false;
  std::vector<std::uint8_t> fc_data;

  // The worker holds `context_use` while its event loop works with the context (all but the
  // wait); the reader takes it, without waiting, to send a key or mouse event itself while the
  // worker waits. `live_context` is the context while the event loop runs, changed under it.
  std::mutex context_use;
  rdpContext* live_context = nullptr;

  // Input.
  std::mutex input_lock;
  input_ring ring;
  bool resize_pending = false;
  rdp_resize_request resize;

  // Certificate prompt.
  std::mutex cert_lock;
  std::condition_variable cert_cond;
  std::uint64_t cert_counter = 0;
  bool prompt_pending = false;
  std::uint64_t pending_req_id = 0;
  bool decided = false;
  bool decision_accept = false;
  bool decision_remember = false;

  // The current connect request; wiped as soon as the settings hold it.
  ConnectParams params;

  rdp_session_test_hooks hooks;
};

// FreeRDP's client context with the way back to the session.
struct tovan_context {
  rdpClientContext common;
  rdp_session* session;
};

inline rdp_session* session_of(rdpContext* context) {
  return context != nullptr ? reinterpret_cast<tovan_context*>(context)->session : nullptr;
}
inline rdp_session* session_of(freerdp* instance) {
  return instance != nullptr ? session_of(instance->context) : nullptr;
}

std::int64_t session_now(rdp_session* s);
// Writes the counts of FreeRDP's repeated log lines (log_repeats) once a session attempt ends.
void rdp_client_flush_log_repeats();
// A FreeRDP client context with the helper's entry points (tovan_client_new and the others).
rdpContext* session_new_client_context();
void session_abort_on_broken_pipe(rdp_session* s, std::error_code error);
// Copies `host` into `out`, removing one pair of enclosing square brackets.
void strip_ipv6_brackets(const char* host, char* out, std::size_t capacity);

// Settings (settings.cpp).
bool apply_connect_settings(rdpSettings* settings, ConnectParams* params);
void clear_freerdp_passwords(rdpSettings* settings);
void wipe_connect_param_secrets(ConnectParams* params);
BOOL cleanse_and_clear_freerdp_string(rdpSettings* settings, size_t key);
BOOL tovan_get_access_token(freerdp* instance, std::uint32_t type, char** token);

// Certificates (certs.cpp).
int tovan_verify_x509_certificate(freerdp* instance, const BYTE* data, size_t length, const char* hostname, UINT16 port,
                                  DWORD flags);
DWORD tovan_verify_certificate_ex(freerdp* instance, const char* host, UINT16 port, const char* common_name,
                                  const char* subject, const char* issuer, const char* fingerprint, DWORD flags);
DWORD tovan_verify_changed_certificate_ex(freerdp* instance, const char* host, UINT16 port, const char* common_name,
                                          const char* subject, const char* issuer, const char* fingerprint,
                                          const char* old_subject, const char* old_issuer, const char* old_fingerprint,
                                          DWORD flags);
// Pins of the next attempt: the request's own, else a remembered one for the same target.
void session_take_pins(rdp_session* s, const ConnectParams& params);

// Input, frames and cursor (frames.cpp).
void enqueue_input(rdp_session* s, const rdp_input_event& event);
void session_send_input(rdp_session* s, rdpContext* context, const rdp_input_event* events, std::size_t count);
void session_send_monitor_layout(rdp_session* s, const rdp_resize_request& request);
void session_maybe_flush_frame(rdp_session* s, bool force);
bool session_recreate_surface(rdp_session* s, std::uint32_t width, std::uint32_t height);
bool session_install_paint_and_pointer(rdp_session* s, rdpContext* context);
BOOL tovan_desktop_resize(rdpContext* context);

}  // namespace quarrin::rdp
