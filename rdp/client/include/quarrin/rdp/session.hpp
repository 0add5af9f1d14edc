#pragma once
// One RDP session on FreeRDP, the helper's only one. The main thread hands it requests, which
// queue work and wake the worker; the worker thread runs FreeRDP for one connection attempt at a
// time, publishes frames into shared memory and reports every state through the frame writer.
//
//   rdp_session* s = rdp_session_create(&writer);
//   rdp_session_connect(s, &params);       // wipes `params`; replaces a running attempt
//   rdp_session_send_mouse(s, &event);     // dropped unless the session streams
//   rdp_session_destroy(s);                // disconnects and joins its threads
//
// A null session or argument makes every operation do nothing.
#include <cstddef>
#include <cstdint>

#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/requests.hpp"
#include "quarrin/rdp/wire.hpp"

struct rdp_settings;  // FreeRDP's settings

namespace quarrin::rdp {

struct rdp_session;

// FreeRDP's own logger on standard error at its warning level: its debug levels print credentials.
void rdp_client_configure_logging();
// The FreeRDP version of the build, e.g. "2.11.7".
const char* rdp_client_freerdp_version();

rdp_session* rdp_session_create(FrameWriter* writer);
void rdp_session_destroy(rdp_session* session);
bool rdp_session_connect(rdp_session* session, ConnectParams* params);
void rdp_session_disconnect(rdp_session* session);
void rdp_session_reap_if_finished(rdp_session* session);
// False once a streaming worker has not ticked for more than 10 s.
bool rdp_session_is_worker_healthy(rdp_session* session);

void rdp_session_send_mouse(rdp_session* session, const rdp_mouse_event* event);
void rdp_session_send_key(rdp_session* session, const rdp_key_event* event);
void rdp_session_send_special_key(rdp_session* session, std::uint32_t action);
void rdp_session_request_resize(rdp_session* session, const rdp_resize_request* request);
void rdp_session_cert_decision(rdp_session* session, const CertDecision* decision);

// The clipboard channel's operations. Without a clipboard channel of the session's own they take
// what the application sends and do nothing with it.
void rdp_session_set_clipboard(rdp_session* session, const std::uint8_t* text, std::size_t length);
void rdp_session_set_clipboard_files(rdp_session* session, char** paths, std::size_t count);
void rdp_session_fetch_clipboard_file(rdp_session* session, std::uint64_t offer_id, std::uint32_t top_index,
                                      const char* dest_dir);
void rdp_session_cancel_clipboard_file_fetch(rdp_session* session, std::uint64_t offer_id);

// The client suites of `--self-test` (settings, certificates, worker health, clipboard).
bool rdp_client_self_test();

// ---- For tests ------------------------------------------------------------------------------
struct rdp_session_test_hooks {
  // The clock of frame pacing, metrics and the health check (monotonic nanoseconds).
  std::int64_t (*clock)(void* context) = nullptr;
  void* clock_context = nullptr;
  // How long a certificate prompt waits for a decision; 0 means 120 s.
  std::int64_t cert_prompt_timeout_ns = 0;
  // Called at the very end of every attempt, before FreeRDP's context is freed, with its settings
  // and the session's copy of the connect request.
  void (*attempt_end)(void* context, rdp_settings* settings, const ConnectParams* params) = nullptr;
  void* attempt_end_context = nullptr;
};
void rdp_session_set_test_hooks(rdp_session* session, const rdp_session_test_hooks& hooks);

}  // namespace quarrin::rdp
