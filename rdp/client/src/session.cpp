// The session and its worker: one FreeRDP connection attempt per connect request, its event loop,
// the instance and channel callbacks, and the one final state every attempt reports.
#include <freerdp/channels/rdpgfx.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/rdpgfx.h>
#include <freerdp/event.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/gdi/gfx.h>
#include <freerdp/version.h>
#include <winpr/wlog.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "freerdp_compat.hpp"
#include "quarrin/rdp/messages.hpp"
#include "session_internal.hpp"

namespace quarrin::rdp {

namespace {

// One slot fewer than the 64 handles a single wait accepts; the last one is for the session's wake
// event.
constexpr DWORD kMaxEventHandles = 63;
constexpr char kGfxChannel[] = "Microsoft::Windows::RDS::Graphics";
constexpr char kDispChannel[] = "Microsoft::Windows::RDS::DisplayControl";

// How an attempt ended. The two texts are owned strings because they may come from a temporary,
// while state and stage are bare pointers and must outlive the report.
struct FinalState {
  const char* state = "error";
  const char* stage = "";
  std::string message;
  std::string error_code;
};

// Copies message and code, so a caller may pass the text of a temporary string.
FinalState state_of(const char* state, const char* stage, const char* message, const char* code) {
  return {state, stage, message, code};
}

FinalState cancelled() { return state_of("disconnected", "cancelled", "Connection cancelled", ""); }

// An empty text counts as missing too, so the application is not sent a blank message or code.
std::string text_or(const char* text, const char* fallback) {
  return text != nullptr && text[0] != '\0' ? std::string(text) : std::string(fallback);
}

// The environment can turn FreeRDP's logger up or point it elsewhere; its debug levels print
// credentials, so none of that is taken.
void forget_logger_environment() {
  for (const char* name :
       {"WLOG_LEVEL", "WLOG_FILTER", "WLOG_APPENDER", "WLOG_PREFIX", "WLOG_FILEAPPENDER_OUTPUT_FILE_PATH",
        "WLOG_FILEAPPENDER_OUTPUT_FILE_NAME", "WLOG_JOURNALD_ID", "WLOG_UDP_TARGET"}) {
    unsetenv(name);
  }
}

// FreeRDP's lines go to standard error as its console writer would write them, a line repeated
// within a short time counted rather than written again (log_repeats). Its threads write at once.
std::mutex g_log_lock;
// Guarded by g_log_lock, since FreeRDP logs from several threads.
log_repeats g_log_repeats;

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void write_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
}

// The lock covers both the decision and the writing, so counts of earlier repeats come out before
// the new line and lines of two threads keep their order. A message without text is accepted and
// dropped.
BOOL on_freerdp_log_line(const wLogMessage* message) {
  if (message == nullptr || message->TextString == nullptr) return TRUE;
  std::vector<std::string> counts;
  std::lock_guard lock(g_log_lock);
  const bool write = g_log_repeats.admit(message->TextString, monotonic_ns(), &counts);
  write_lines(counts);
  if (write) std::fprintf(stderr, "%s%s\n", message->PrefixString ? message->PrefixString : "", message->TextString);
  return TRUE;
}

// The result of the write goes to the broken-pipe check, so a state that cannot be delivered
// because the application is gone also stops the attempt.
void send_state(rdp_session* s, const char* state, const char* stage, const char* message, const char* code) {
  const std::error_code sent = send_state_changed(*s->writer, state, stage, message, code);
  session_abort_on_broken_pipe(s, sent);
}

// ---- Channel events ---------------------------------------------------------------------------

UINT tovan_disp_caps(DispClientContext* context, UINT32 max_monitors, UINT32 factor_a, UINT32 factor_b) {
  std::fprintf(stderr, "[quarrin-rdp] DISP caps: monitors=%u area=%ux%u\n", max_monitors, factor_a, factor_b);
  auto* s = context != nullptr ? static_cast<rdp_session*>(context->custom) : nullptr;
  if (s == nullptr) return 0;
  bool waiting = false;
  rdp_resize_request layout;
  {
    // The flag is set and the waiting size taken in one step under the lock, and the exchange
    // clears the mark, so the stored size is sent once. The request itself is made after the lock
    // is released.
    std::lock_guard lock(s->display_lock);
    s->disp_caps_received = true;
    waiting = std::exchange(s->layout_waiting, false);
    layout = s->waiting_layout;
  }
  // The size asked for while the channel was opening goes out now, from the worker.
  if (waiting) rdp_session_request_resize(s, &layout);
  return 0;
}

// Matches the channel by name, because the name decides what type pInterface has. Channels with
// other names are ignored.
void tovan_on_channel_connected(void* ctx, ChannelConnectedEventArgs* e) {
  auto* context = static_cast<rdpContext*>(ctx);
  rdp_session* s = session_of(context);
  if (s == nullptr || e == nullptr || e->name == nullptr) return;
  if (std::strcmp(e->name, kGfxChannel) == 0) {
    // Graphics are reported as active only when there is a GDI to draw into and the pipeline was
    // really set up on it.
    if (context->gdi != nullptr &&
        gdi_graphics_pipeline_init(context->gdi, static_cast<RdpgfxClientContext*>(e->pInterface))) {
      s->gfx_active.store(true);
      std::fprintf(stderr, "[quarrin-rdp] RDPGFX pipeline active\n");
    }
  } else if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
    clip_channel_connected(s, static_cast<CliprdrClientContext*>(e->pInterface));
  } else if (std::strcmp(e->name, kDispChannel) == 0) {
    auto* disp = static_cast<DispClientContext*>(e->pInterface);
    // The callback and its session pointer are set before the channel is published in s->disp. The
    // capabilities count as not received until the server sends them for this channel.
    std::lock_guard lock(s->display_lock);
    if (disp != nullptr) {
      disp->custom = s;
      disp->DisplayControlCaps = tovan_disp_caps;
    }
    s->disp = disp;
    s->disp_caps_received = false;
    s->disp_active.store(disp != nullptr);
    std::fprintf(stderr, "[quarrin-rdp] DISP dynamic display channel active\n");
  }
}

// Undoes the connect step for the same three channels, so that no pointer to a closed channel's
// context is left in the session.
void tovan_on_channel_disconnected(void* ctx, ChannelDisconnectedEventArgs* e) {
  auto* context = static_cast<rdpContext*>(ctx);
  rdp_session* s = session_of(context);
  if (s == nullptr || e == nullptr || e->name == nullptr) return;
  if (std::strcmp(e->name, kGfxChannel) == 0) {
    if (context->gdi != nullptr) {
      gdi_graphics_pipeline_uninit(context->gdi, static_cast<RdpgfxClientContext*>(e->pInterface));
    }
    s->gfx_active.store(false);
  } else if (std::strcmp(e->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
    const bool hold = session_clear_clip_channel_state(s);
    session_stop_clip_fetch_worker(s);
    // When the cleared state reports a hold, the worker is woken, so its next pass looks at the
    // clipboard and the queued input without waiting out its timeout.
    if (hold) SetEvent(s->wake_event);
  } else if (std::strcmp(e->name, kDispChannel) == 0) {
    std::lock_guard lock(s->display_lock);
    s->disp = nullptr;
    s->disp_caps_received = false;
    s->disp_active.store(false);
  }
}

// ---- Instance callbacks -----------------------------------------------------------------------

BOOL tovan_pre_connect(freerdp* instance) {
  rdp_session* s = session_of(instance);
  // Returning FALSE makes freerdp_connect fail; the worker then sees the abort flag and reports a
  // cancelled attempt, not an error.
  if (s == nullptr || s->abort_requested.load()) return FALSE;
  rdpContext* context = instance->context;
  rdpSettings* settings = context->settings;
  freerdp_settings_set_uint32(settings, FreeRDP_OsMajorType, 3);
  freerdp_settings_set_uint32(settings, FreeRDP_OsMinorType, 6);
  // Subscribed before the add-ins are loaded, so that no channel can connect without its handler
  // being told.
  if (PubSub_SubscribeChannelConnected(context->pubSub, tovan_on_channel_connected) < 0 ||
      PubSub_SubscribeChannelDisconnected(context->pubSub, tovan_on_channel_disconnected) < 0) {
    return FALSE;
  }
  if (!freerdp_client_load_addins(context->channels, settings)) {
    std::fprintf(stderr, "[quarrin-rdp] freerdp_client_load_addins failed\n");
    return FALSE;
  }
  return TRUE;
}

// Runs inside freerdp_connect once the connection stands; FALSE makes that call fail. The order
// matters: the surface takes its size from the GDI, and streaming starts when both exist.
BOOL tovan_post_connect(freerdp* instance) {
  rdp_session* s = session_of(instance);
  if (s == nullptr) return FALSE;
  rdpContext* context = instance->context;
  // From here on no secret of the request remains in the helper.
  clear_freerdp_passwords(context->settings);
  s->params.wipe();
  if (s->abort_requested.load()) return FALSE;
  if (!gdi_init(instance, PIXEL_FORMAT_BGRA32)) {
    std::fprintf(stderr, "[quarrin-rdp] gdi_init(PIXEL_FORMAT_BGRA32) failed\n");
    return FALSE;
  }
  session_install_paint_and_pointer(s, context);
  if (!session_recreate_surface(s, context->gdi->width, context->gdi->height)) {
    // The GDI was made a few lines above, so it is released before the failure is reported.
    gdi_free(instance);
    return FALSE;
  }
  const std::int64_t now = session_now(s);
  {
    std::lock_guard lock(s->surface_lock);
    s->surface.last_publish_ns = 0;
    // The metrics window opens now, so time spent connecting does not lower the first frame rate.
    s->surface.metrics_window_start_ns = now;
    s->surface.frames_total = 0;
    s->surface.frames_window = 0;
  }
  // Stall detection starts here. Until streaming is set the worker counts as healthy, however long
  // the connection takes.
  s->last_tick.store(now);
  s->streaming.store(true);
  // Written before the first flush, so the application hears of the connection before a picture
  // from that flush.
  send_state(s, "connected", "ready", "RDP session connected", "");
  session_maybe_flush_frame(s, true);
  return TRUE;
}

// Also runs after a connect that failed half way, which is why the GDI is checked for null. What
// needs just the FreeRDP context is released before the session pointer is tested.
void tovan_post_disconnect(freerdp* instance) {
  rdp_session* s = session_of(instance);
  rdpContext* context = instance->context;
  PubSub_UnsubscribeChannelConnected(context->pubSub, tovan_on_channel_connected);
  PubSub_UnsubscribeChannelDisconnected(context->pubSub, tovan_on_channel_disconnected);
  if (context->gdi != nullptr) gdi_free(instance);
  clear_freerdp_passwords(context->settings);
  if (s == nullptr) return;
  s->params.wipe();
  s->streaming.store(false);
  s->gfx_active.store(false);
  {
    std::lock_guard lock(s->display_lock);
    s->disp = nullptr;
    s->disp_caps_received = false;
    // A size still waiting for this channel must not be sent on the next connection.
    s->layout_waiting = false;
    s->disp_active.store(false);
  }
  session_clear_clip_channel_state(s);
  session_stop_clip_fetch_worker(s);
  {
    std::lock_guard lock(s->surface_lock);
    surface_destroy(&s->surface);
  }
}

// The helper never asks for credentials during a connection.
BOOL tovan_authenticate(freerdp*, char**, char**, char**) { return FALSE; }

// There is nobody here to give consent, so a gateway message that demands it ends the connect,
// while a purely informative one is passed over.
BOOL tovan_present_gateway_message(freerdp*, UINT32, BOOL, BOOL is_consent_mandatory, size_t, const WCHAR*) {
  return is_consent_mandatory ? FALSE : TRUE;
}

// Writes a log line and changes nothing in the session; the final state is worked out from
// FreeRDP's last error.
int tovan_logon_error_info(freerdp*, UINT32 data, UINT32 type) {
  std::fprintf(stderr, "[quarrin-rdp] Logon error info: %s [%s]\n",
               text_or(freerdp_get_logon_error_info_data(data), "unknown").c_str(),
               text_or(freerdp_get_logon_error_info_type(type), "unknown").c_str());
  return 1;
}

// Called while the context is being allocated, so the callbacks are in place before any connect.
// Server and gateway share the same refusal to ask for credentials.
BOOL tovan_client_new(freerdp* instance, rdpContext*) {
  instance->PreConnect = tovan_pre_connect;
  instance->PostConnect = tovan_post_connect;
  instance->PostDisconnect = tovan_post_disconnect;
  instance->Authenticate = tovan_authenticate;
  instance->GatewayAuthenticate = tovan_authenticate;
  instance->VerifyX509Certificate = tovan_verify_x509_certificate;
  instance->VerifyCertificateEx = tovan_verify_certificate_ex;
  instance->VerifyChangedCertificateEx = tovan_verify_changed_certificate_ex;
  instance->PresentGatewayMessage = tovan_present_gateway_message;
  instance->LogonErrorInfo = tovan_logon_error_info;
  return TRUE;
}

void tovan_client_free(freerdp*, rdpContext*) {}
int tovan_client_start(rdpContext*) { return 0; }
// Aborts the connection but does not wait for the worker to end.
int tovan_client_stop(rdpContext* context) {
  compat::abort_connect_context(context);
  return 0;
}

}  // namespace

// ContextSize makes FreeRDP allocate the larger tovan_context, whose session field the worker
// fills in afterwards. The caller frees the result with freerdp_client_context_free; null means
// the allocation failed.
rdpContext* session_new_client_context() {
  RDP_CLIENT_ENTRY_POINTS entry{};
  entry.Size = sizeof entry;
  entry.Version = RDP_CLIENT_INTERFACE_VERSION;
  entry.ContextSize = sizeof(tovan_context);
  entry.ClientNew = tovan_client_new;
  entry.ClientFree = tovan_client_free;
  entry.ClientStart = tovan_client_start;
  entry.ClientStop = tovan_client_stop;
  return freerdp_client_context_new(&entry);
}

namespace {

// ---- The worker -------------------------------------------------------------------------------

void metrics_step(rdp_session* s) {
  metrics_report report;
  bool due = false;
  {
    std::lock_guard lock(s->surface_lock);
    due = surface_metrics_step(&s->surface, session_now(s), &report);
  }
  if (!due) return;
  // Sent after the surface lock is released, so a slow pipe does not hold up whoever needs the
  // surface.
  const std::error_code sent =
      send_metrics(*s->writer, report.width, report.height, s->gfx_active.load(), s->clipboard_active.load(),
                   s->disp_active.load(), report.frames_total, report.fps);
  session_abort_on_broken_pipe(s, sent);
}

// Runs on the worker until FreeRDP ends the connection, a wait fails or an abort is requested.
// context_use is held the whole time except during the wait, which is when another thread can get
// hold of live_context.
void event_loop(rdp_session* s, rdpContext* context) {
  // Big enough for a full input ring, kept off the stack, and separate for each worker thread.
  static thread_local rdp_input_event taken[kInputRingSize];
  std::unique_lock use(s->context_use);
  s->live_context = context;
  // Withdraws live_context however the loop is left. It is declared after use and so destroyed
  // before it, which means the pointer is cleared while the lock is still held.
  struct Unpublish {
    rdp_session* s;
    std::unique_lock<std::mutex>& use;
    ~Unpublish() {
      if (!use.owns_lock()) use.lock();
      s->live_context = nullptr;
    }
  } unpublish{s, use};
  while (!compat::shall_disconnect_context(context)) {
    // Stamped before the wait and again after it, so time spent waiting is not added to the time
    // spent working when the health check compares.
    s->last_tick.store(session_now(s));
    HANDLE handles[kMaxEventHandles + 1];
    DWORD count = freerdp_get_event_handles(context, handles, kMaxEventHandles);
    if (count == 0) {
      std::fprintf(stderr, "[quarrin-rdp] freerdp_get_event_handles returned 0\n");
      break;
    }
    // Lets other threads end the wait early for input, a resize, a clipboard change or an abort.
    handles[count++] = s->wake_event;

    int wait_ms = 0;
    {
      std::lock_guard lock(s->surface_lock);
      wait_ms = surface_wait_ms(s->surface, session_now(s));
    }
    {
      std::lock_guard lock(s->clipboard_lock);
      // Starts from the surface's timeout, so the one wait below serves both the next frame and
      // the clipboard's deadline.
      wait_ms = clipboard_wait_ms(s, session_now(s), wait_ms);
    }

    use.unlock();
    const DWORD status = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(wait_ms));
    use.lock();
    s->last_tick.store(session_now(s));
    if (status == WAIT_FAILED) {
      std::fprintf(stderr, "[quarrin-rdp] WaitForMultipleObjects failed\n");
      break;
    }
    // The event stays set until reset by hand. It is reset before the queues are read: a request
    // made after this line sets it again and ends the next wait, whereas a later reset could wipe
    // out a signal for work not yet taken.
    ResetEvent(s->wake_event);

    if (!s->abort_requested.load() && s->context != nullptr) {
      std::size_t n = 0;
      bool resize = false;
      bool hold_ran_out = false;
      rdp_resize_request request;
      {
        // The input is taken while the clipboard lock is still held: a key queued after a new
        // local clipboard text is either held back by this announcement or taken next time.
        std::lock_guard clip(s->clipboard_lock);
        const bool key_hold = clipboard_step(s, session_now(s), &hold_ran_out);
        // The input lock is taken inside the clipboard lock; code that needs both must keep this
        // order, or two threads could block each other.
        std::lock_guard lock(s->input_lock);
        n = input_ring_take(&s->ring, taken, key_hold);
        // There is one slot for a resize, so of several sizes asked for between two passes the
        // last one stored is used.
        if (s->resize_pending) {
          resize = true;
          request = s->resize;
          s->resize_pending = false;
        }
      }
      if (hold_ran_out) {
        // Keys typed after a copy may now reach the server before it took the new clipboard;
        // said once per copy, so a slow server shows why a paste got the old text.
        std::fprintf(stderr,
                     "[quarrin-rdp] the server did not answer the clipboard's format list within %lld ms; "
                     "held keys go on\n",
                     static_cast<long long>(kKeyHoldNs / 1'000'000));
      }
      // Sent from the private copy after both locks are released, so threads that queue keys do
      // not wait for the network. Input goes out before the new size.
      session_send_input(s, context, taken, n);
      if (resize) session_send_monitor_layout(s, request);
    }

    // A channel's failure alone (FALSE with no error and no disconnect) ends nothing: the
    // picture and its metrics go on.
    if (!freerdp_check_event_handles(context) &&
        (freerdp_get_last_error(context) != 0 || compat::shall_disconnect_context(context)))
      break;
    // Comes after the events were handled, so what they painted can go out in this same pass.
    session_maybe_flush_frame(s, false);
    if (s->streaming.load()) metrics_step(s);
    if (s->abort_requested.load()) break;
  }
}

// Runs one whole attempt. Once a context exists, each outcome just fills in the final state and
// falls through to the shared ending, which reports it and releases everything. Returning early
// would skip that ending.
void rdp_thread_main(rdp_session* s) {
  rdpContext* context = session_new_client_context();
  if (context == nullptr) {
    s->params.wipe();
    send_state(s, "error", "init", "Failed to allocate FreeRDP client context", "RDP_CONTEXT_INIT_FAILED");
    std::lock_guard lock(s->lock);
    s->worker_finished = true;
    return;
  }
  // Done before any connect, because the callbacks find their session through this field. The cast
  // needs the rdpContext to be the first member of tovan_context.
  reinterpret_cast<tovan_context*>(context)->session = s;
  bool aborting = false;
  {
    // rdp_session_disconnect sets the abort flag before it takes this lock. So either the flag is
    // seen here, or the disconnect finds the published context and aborts it; a request cannot
    // slip between the two.
    std::lock_guard lock(s->lock);
    s->context = context;
    aborting = s->abort_requested.load();
  }

  FinalState final;
  if (aborting) {
    s->params.wipe();
    final = cancelled();
  } else {
    const bool applied = apply_connect_settings(context->settings, &s->params);
    // The settings now hold what the connection needs, so the session's copy of the secrets is
    // wiped whether or not they were accepted.
    s->params.wipe();
    if (!applied) {
      final = state_of("error", "config", "Invalid RDP connection parameters", "RDP_INVALID_CONFIG");
    } else if (s->abort_requested.load()) {
      final = cancelled();
    } else {
      send_state(s, "connecting", "tcp", "Connecting to RDP server", "");
      // Looked at again because sending the state may itself have found the pipe broken and
      // requested the abort.
      if (s->abort_requested.load()) {
        final = cancelled();
      } else if (!freerdp_connect(context->instance)) {
        const UINT32 error = freerdp_get_last_error(context);
        // An abort also makes freerdp_connect fail, so the flag is tested before the error is
        // believed; otherwise a cancelled attempt would be shown as a failure.
        if (s->abort_requested.load()) {
          final = cancelled();
        } else {
          const char* name = freerdp_get_last_error_name(error);
          std::fprintf(stderr, "[quarrin-rdp] freerdp_connect failed: %s (0x%08x)\n", text_or(name, "UNKNOWN").c_str(),
                       error);
          final = {"error", "connect", text_or(freerdp_get_last_error_string(error), "RDP connection failed"),
                   text_or(name, "RDP_CONNECT_FAILED")};
        }
        // What a failed connect set up (transport, channels, a GDI) is released as after a session.
        freerdp_disconnect(context->instance);
      } else {
        event_loop(s, context);
        // Read before the disconnect, so the reported reason is the one that ended the loop.
        const UINT32 error = freerdp_get_last_error(context);
        // Clipboard work is stopped while the channels still exist, ahead of the disconnect that
        // tears them down.
        session_clear_clip_channel_state(s);
        session_stop_clip_fetch_worker(s);
        freerdp_disconnect(context->instance);
        const end_state end = session_end_state(s->abort_requested.load(), error);
        // A refused desktop size explains the end better than FreeRDP's own error, but an abort
        // asked for by the application outranks both.
        if (s->desktop_refused.load() && !s->abort_requested.load()) {
          // Both numbers travel in one atomic value, so they are read as a pair:
          // 0x0000200000001000 gives 8192 from the upper half and 4096 from the lower.
          const std::uint64_t refused = s->refused_desktop.load();
          final = state_of(
              "error", "session",
              refused_desktop_message(static_cast<std::uint32_t>(refused >> 32), static_cast<std::uint32_t>(refused))
                  .c_str(),
              kDesktopRefusedCode);
        } else if (end.freerdp_texts) {
          final = {end.state, end.stage, text_or(freerdp_get_last_error_string(error), end.message),
                   text_or(freerdp_get_last_error_name(error), "RDP_SESSION_ERROR")};
        } else {
          final = state_of(end.state, end.stage, end.message, "");
        }
      }
    }
  }

  send_state(s, final.state, final.stage, final.message.c_str(), final.error_code.c_str());
  // Repeats still being counted belong to this attempt, so they are written now and not left for
  // the next one.
  rdp_client_flush_log_repeats();
  session_clear_clip_channel_state(s);
  session_stop_clip_fetch_worker(s);
  clear_freerdp_passwords(context->settings);
  s->params.wipe();
  s->streaming.store(false);
  {
    // Withdrawn under the lock before the context is freed below, so an abort from another thread
    // finds either a live context or null.
    std::lock_guard lock(s->lock);
    s->context = nullptr;
  }
  {
    std::lock_guard lock(s->surface_lock);
    surface_destroy(&s->surface);
  }
  // Called after the wipes but before the context is freed, so a test can look at what is left in
  // the settings and parameters.
  if (s->hooks.attempt_end != nullptr)
    s->hooks.attempt_end(s->hooks.attempt_end_context, context->settings, &s->params);
  freerdp_client_context_free(context);
  // The last thing the thread does. Whoever sees the flag under this lock can join without waiting
  // for any of the cleanup above.
  std::lock_guard lock(s->lock);
  s->worker_finished = true;
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------

std::int64_t session_now(rdp_session* s) {
  // A test can put its own clock in place here, which drives timeouts, metrics and stall detection
  // alike.
  if (s != nullptr && s->hooks.clock != nullptr) return s->hooks.clock(s->hooks.clock_context);
  return monotonic_now_ns();
}

// Acts on errors that mean the output is gone and lets others pass, unless the writer itself says
// it is broken. The flag is set first; then every place where the worker may be waiting is woken:
// FreeRDP's context, the certificate decision, the clipboard fetch and the event loop.
void session_abort_on_broken_pipe(rdp_session* s, std::error_code error) {
  if (!error || s == nullptr) return;
  if (error != std::errc::bad_file_descriptor && error != std::errc::broken_pipe && !s->writer->broken()) return;
  s->abort_requested.store(true);
  {
    std::lock_guard lock(s->lock);
    if (s->context != nullptr) compat::abort_connect_context(s->context);
  }
  {
    std::lock_guard lock(s->cert_lock);
    s->cert_cond.notify_all();
  }
  session_abort_clip_fetch(s);
  SetEvent(s->wake_event);
}

// ---- Operations of the main thread ------------------------------------------------------------

void rdp_client_configure_logging() {
  // Must come before WLog_GetRoot, since WinPR reads these variables when it sets up the root
  // logger.
  forget_logger_environment();
  wLog* root = WLog_GetRoot();
  if (root == nullptr) return;
  static wLogCallbacks callbacks{};
  callbacks.message = on_freerdp_log_line;
  // Setting the type replaces the root's appender, so the appender to configure is fetched after
  // this.
  WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
  if (wLogAppender* appender = WLog_GetLogAppender(root)) WLog_ConfigureAppender(appender, "callbacks", &callbacks);
  WLog_SetLogLevel(root, WLOG_WARN);
}

// Writes out the counts of lines that were held back as repeats and for which no later line has
// done so yet.
void rdp_client_flush_log_repeats() {
  std::vector<std::string> counts;
  std::lock_guard lock(g_log_lock);
  g_log_repeats.flush(&counts);
  write_lines(counts);
}

const char* rdp_client_freerdp_version() { return freerdp_get_version_string(); }

// The writer is borrowed and must outlive the session. Returns null when memory or the event
// cannot be had.
rdp_session* rdp_session_create(FrameWriter* writer) {
  auto* s = new (std::nothrow) rdp_session();
  if (s == nullptr) return nullptr;
  s->writer = writer;
  // A manual-reset event that starts unset: a signal given while the worker is busy stays until
  // the event loop resets it.
  s->wake_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (s->wake_event == nullptr) {
    delete s;
    return nullptr;
  }
  return s;
}

void rdp_session_set_test_hooks(rdp_session* s, const rdp_session_test_hooks& hooks) {
  if (s != nullptr) s->hooks = hooks;
}

// Ends and joins the previous attempt first, so the fields below are reset with no worker reading
// them. True means that a worker was started; whether the connection succeeds is told later by
// state frames. Past the null check, *p is wiped on every path.
bool rdp_session_connect(rdp_session* s, ConnectParams* p) {
  if (s == nullptr || p == nullptr) return false;
  rdp_session_disconnect(s);
  // Checked after the disconnect, so even a request refused here has ended the earlier session.
  if (p->shm_dir[0] == '\0') {
    p->wipe();
    send_state(s, "error", "config", "Missing shm_dir in connect payload", "RDP_INVALID_SHM_DIR");
    return false;
  }
  // The disconnect above left this set, and the new worker would cancel itself at once.
  s->abort_requested.store(false);
  s->streaming.store(false);
  s->last_tick.store(0);
  s->gfx_active.store(false);
  s->disp_active.store(false);
  s->clipboard_active.store(false);

  strip_ipv6_brackets(p->host, s->host, sizeof s->host);
  strip_ipv6_brackets(p->original_host, s->original_host, sizeof s->original_host);
  s->original_port = p->original_port;
  // A request that states no method at all keeps its gateway fields; they are cleared just for a
  // stated 0 or 4.
  const bool gateway_off =
      p->gateway_usage_method_present && (p->gateway_usage_method == 0 || p->gateway_usage_method == 4);
  if (!gateway_off) {
    strip_ipv6_brackets(p->gateway_hostname, s->gateway_host, sizeof s->gateway_host);
    // With both ports 0, the gateway port and the original one become 443. With gateway_port 8443
    // and no original port, both become 8443.
    s->gateway_port = p->gateway_port != 0 ? p->gateway_port : 443;
    strip_ipv6_brackets(p->original_gateway_hostname[0] != '\0' ? p->original_gateway_hostname : s->gateway_host,
                        s->original_gateway_host, sizeof s->original_gateway_host);
    s->original_gateway_port = p->original_gateway_port != 0 ? p->original_gateway_port : s->gateway_port;
  } else {
    s->gateway_host[0] = s->original_gateway_host[0] = '\0';
    s->gateway_port = s->original_gateway_port = 0;
  }
  std::snprintf(s->shm_dir, sizeof s->shm_dir, "%s", p->shm_dir);
  s->ignore_cert = p->ignore_cert;
  session_take_pins(s, *p);
  s->gfx_enabled = p->enable_gfx;
  s->clipboard_enabled = p->enable_clipboard;

  // What the session keeps for itself was read from p above, because after the take and the wipe
  // there is nothing left in it to read.
  s->params.take(*p);
  p->wipe();
  {
    // Keys and sizes queued for the previous desktop must not reach the new one.
    std::lock_guard lock(s->input_lock);
    s->ring.head = 0;
    s->ring.count = 0;
    s->resize_pending = false;
  }
  // A size the last attempt refused is that attempt's reason, not this one's.
  s->desktop_refused.store(false);
  // Clears the signal left by the disconnect, which would otherwise end the new loop's first wait
  // for nothing.
  ResetEvent(s->wake_event);

  // The worker needs this lock to publish its context or to mark itself finished, so it cannot get
  // that far before worker and worker_started are stored.
  std::lock_guard lock(s->lock);
  s->worker_finished = false;
  try {
    s->worker = std::thread(rdp_thread_main, s);
  } catch (...) {
    s->params.wipe();
    send_state(s, "error", "init", "Failed to spawn RDP worker thread", "RDP_THREAD_CREATE_FAILED");
    return false;
  }
  s->worker_started = true;
  return true;
}

// Requests the abort, wakes the worker wherever it may be waiting and joins it, so afterwards no
// attempt is running. Calling it again, or with nothing started, does no harm.
void rdp_session_disconnect(rdp_session* s) {
  if (s == nullptr) return;
  s->abort_requested.store(true);
  {
    std::lock_guard lock(s->cert_lock);
    s->cert_cond.notify_all();
  }
  session_abort_clip_fetch(s);
  std::thread worker;
  {
    std::lock_guard lock(s->lock);
    if (s->context != nullptr) compat::abort_connect_context(s->context);
    if (s->worker_started) {
      // The thread is moved out under the lock and joined after it is released: the worker takes
      // the same lock on its way out, and joining while holding it would block both for good.
      worker = std::move(s->worker);
      s->worker_started = false;
      s->worker_finished = false;
    }
  }
  SetEvent(s->wake_event);
  if (worker.joinable()) worker.join();
  // Wiped after the join, when the worker no longer reads the parameters.
  s->params.wipe();
  session_stop_clip_fetch_worker(s);
}

// Returns at once while the worker is still running, so the main loop can call it after each
// frame; the join waits just for a thread that is about to return.
void rdp_session_reap_if_finished(rdp_session* s) {
  if (s == nullptr) return;
  std::thread worker;
  {
    std::lock_guard lock(s->lock);
    if (!s->worker_started || !s->worker_finished) return;
    worker = std::move(s->worker);
    s->worker_started = false;
    s->worker_finished = false;
  }
  if (worker.joinable()) worker.join();
}

// Answers true whenever there is nothing to measure: no streaming, no tick yet, or a clock that
// has not moved past the tick. A gap of exactly kWorkerStallNs is still healthy.
bool rdp_session_is_worker_healthy(rdp_session* s) {
  if (s == nullptr || !s->streaming.load()) return true;
  const std::int64_t tick = s->last_tick.load();
  if (tick == 0) return true;
  const std::int64_t now = session_now(s);
  if (now == 0 || now <= tick) return true;
  return now - tick <= kWorkerStallNs;
}

// The disconnect joins the worker first, because the worker waits on wake_event and uses the
// surface that are released afterwards. The writer must still exist, since the worker sends its
// final state through it.
void rdp_session_destroy(rdp_session* s) {
  if (s == nullptr) return;
  rdp_session_disconnect(s);
  CloseHandle(s->wake_event);
  session_clear_clip_channel_state(s);
  session_release_clip_data(s);
  session_stop_clip_fetch_worker(s);
  {
    std::lock_guard lock(s->surface_lock);
    surface_destroy(&s->surface);
  }
  s->params.wipe();
  delete s;
}

}  // namespace quarrin::rdp
