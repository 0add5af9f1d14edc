#include "quarrin/rdp/helper.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/messages.hpp"
#include "quarrin/rdp/requests.hpp"
#include "quarrin/rdp/self_test.hpp"
#include "quarrin/rdp/session.hpp"
#include "quarrin/rdp/shm.hpp"

namespace quarrin::rdp {

namespace {

constexpr long kMaxPid = 2147483647;
constexpr char kUsage[] = "Usage: quarrin-rdp [--version | --self-test | --parent-pid <pid>]\n";

volatile std::sig_atomic_t g_stop = 0;

void handle_term_signal(int) { g_stop = 1; }

struct watchdog_context {
  std::int64_t initial_parent = 0;
  std::int64_t watched_parent = 0;
  rdp_writer* writer = nullptr;
  rdp_session* session = nullptr;
};

bool pid_in_range(std::int64_t pid) { return pid >= 2 && pid <= kMaxPid; }

bool watchdog_should_abort(void* context) {
  if (g_stop != 0) return true;
  auto* w = static_cast<watchdog_context*>(context);
  if (w == nullptr) return false;
  rdp_session_reap_if_finished(w->session);
  if (w->writer != nullptr && rdp_writer_is_broken(w->writer)) return true;
  if (pid_in_range(w->watched_parent) && kill(static_cast<pid_t>(w->watched_parent), 0) != 0 && errno == ESRCH) {
    return true;
  }
  return w->initial_parent >= 2 && getppid() == 1;
}

int run_self_test() {
  std::signal(SIGPIPE, SIG_IGN);
  rdp_client_configure_logging();
  for (const char* valid : {"2", "4242", "65536", "2147483647"}) {
    long pid = 0;
    if (!rdp_parse_parent_pid(valid, &pid)) {
      std::fprintf(stderr, "[self-test] valid --parent-pid values rejected\n");
      std::fprintf(stderr, "FAIL: main CLI self-test\n");
      return 1;
    }
  }
  if (!rdp_protocol_self_test()) {
    std::fprintf(stderr, "FAIL: protocol self-test\n");
    return 1;
  }
  if (!rdp_shm_self_test()) {
    std::fprintf(stderr, "FAIL: shm_buffer self-test\n");
    return 1;
  }
  if (!rdp_client_self_test()) {
    std::fprintf(stderr, "FAIL: rdp_client self-test\n");
    return 1;
  }
  std::printf("quarrin-rdp self-test PASSED (FreeRDP %s)\n", rdp_client_freerdp_version());
  return 0;
}

void dispatch(const rdp_frame& f, rdp_writer* writer, rdp_session* session, watchdog_context* watchdog) {
  const std::uint8_t* payload = f.payload;
  const std::size_t length = f.length;
  switch (static_cast<RdpFrameType>(f.type)) {
    case RdpFrameType::connect: {
      auto* params = new (std::nothrow) rdp_connect_params;
      if (params != nullptr && rdp_parse_connect_json(payload, length, params)) {
        if (pid_in_range(params->parent_pid)) watchdog->watched_parent = params->parent_pid;
        rdp_session_connect(session, params);
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CONNECT JSON\n");
        rdp_send_state_changed(writer, "error", "config", "Malformed RDP connect request", "RDP_INVALID_CONNECT_JSON");
      }
      rdp_connect_params_wipe(params);
      delete params;
      break;
    }
    case RdpFrameType::disconnect: rdp_session_disconnect(session); break;
    case RdpFrameType::mouseEvent: {
      rdp_mouse_event m;
      if (rdp_decode_mouse_event(payload, length, &m)) rdp_session_send_mouse(session, &m);
      break;
    }
    case RdpFrameType::keyEvent: {
      rdp_key_event k;
      if (rdp_decode_key_event(payload, length, &k)) rdp_session_send_key(session, &k);
      break;
    }
    case RdpFrameType::resize: {
      rdp_resize_request r;
      if (rdp_decode_resize(payload, length, &r)) rdp_session_request_resize(session, &r);
      break;
    }
    case RdpFrameType::clipboardText: rdp_session_set_clipboard(session, payload, length); break;
    case RdpFrameType::certDecision: {
      rdp_cert_decision d;
      if (rdp_parse_cert_decision_json(payload, length, &d)) rdp_session_cert_decision(session, &d);
      break;
    }
    case RdpFrameType::ping: {
      std::uint64_t token = 0;
      if (!rdp_decode_ping(payload, length, &token)) break;
      if (rdp_session_is_worker_healthy(session)) {
        rdp_send_pong(writer, token);
      } else {
        std::fprintf(stderr, "[quarrin-rdp] RDP worker stalled (>10s); suppressing PONG\n");
      }
      break;
    }
    case RdpFrameType::specialKey: {
      std::uint32_t action = 0;
      if (rdp_parse_special_key_json(payload, length, &action)) rdp_session_send_special_key(session, action);
      break;
    }
    case RdpFrameType::clipboardFiles: {
      rdp_clipboard_files files;
      if (rdp_parse_clipboard_files_json(payload, length, &files)) {
        rdp_session_set_clipboard_files(session, files.paths, files.count);
        rdp_clipboard_files_free(&files);
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILES JSON\n");
      }
      break;
    }
    case RdpFrameType::clipboardFileFetch: {
      rdp_clipboard_file_fetch fetch;
      if (rdp_parse_clipboard_file_fetch_json(payload, length, &fetch)) {
        rdp_session_fetch_clipboard_file(session, fetch.offer_id, fetch.top_index, fetch.dest_dir);
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILE_FETCH JSON\n");
      }
      break;
    }
    case RdpFrameType::clipboardFileCancel: {
      std::uint64_t offer = 0;
      if (rdp_parse_clipboard_file_cancel_json(payload, length, &offer)) {
        rdp_session_cancel_clipboard_file_fetch(session, offer);
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILE_CANCEL JSON\n");
      }
      break;
    }
    default: std::fprintf(stderr, "[quarrin-rdp] ignoring unknown frame type 0x%02x\n", f.type); break;
  }
}

}  // namespace

bool rdp_parse_parent_pid(const char* text, long* pid) {
  if (text == nullptr || text[0] == '\0') return false;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const long digit = *p - '0';
    if (value > (kMaxPid - digit) / 10) return false;  // beyond the range long before overflow
    value = value * 10 + digit;
  }
  if (value < 2) return false;
  if (pid != nullptr) *pid = value;
  return true;
}

int rdp_helper_main(int argc, char** argv) {
  watchdog_context watchdog;
  watchdog.initial_parent = getppid();

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--version") {
      std::printf("quarrin-rdp (FreeRDP %s)\n", rdp_client_freerdp_version());
      return 0;
    }
    if (arg == "--self-test") return run_self_test();
    if (arg == "--parent-pid" && i + 1 < argc) {
      long pid = 0;
      if (!rdp_parse_parent_pid(argv[++i], &pid)) {
        std::fprintf(stderr, "[quarrin-rdp] invalid --parent-pid (must be in (1, %d])\n", 2147483647);
        return 2;
      }
      watchdog.watched_parent = pid;
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = handle_term_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // a blocking wait is interrupted, not restarted
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::atexit(rdp_shm_emergency_cleanup);
  // Under a subreaper an orphan is not handed to process 1: the kernel tells the helper instead.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (watchdog.initial_parent >= 2 && getppid() != watchdog.initial_parent) g_stop = 1;

  // A gateway proxy is only ever the one the connect request names.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);

  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    std::fprintf(stderr, "[quarrin-rdp] dup(STDOUT_FILENO) failed: %s\n", std::strerror(errno));
    return 1;
  }
  // Whatever a library prints on standard output goes to the error stream, never into frames.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  rdp_client_configure_logging();

  auto* writer = new rdp_writer;
  if (!rdp_writer_init(writer, out)) {
    close(out);
    delete writer;
    std::fprintf(stderr, "[quarrin-rdp] failed to initialize frame writer\n");
    return 1;
  }
  auto* reader = new (std::nothrow) rdp_reader();
  if (reader == nullptr || !rdp_reader_init(reader, STDIN_FILENO)) {
    delete reader;
    rdp_writer_destroy(writer);
    delete writer;
    close(out);
    std::fprintf(stderr, "[quarrin-rdp] failed to initialize buffered frame reader\n");
    return 1;
  }
  rdp_session* session = rdp_session_create(writer);
  if (session == nullptr) {
    rdp_reader_destroy(reader);
    delete reader;
    rdp_writer_destroy(writer);
    delete writer;
    close(out);
    std::fprintf(stderr, "[quarrin-rdp] failed to create RDP session\n");
    return 1;
  }
  watchdog.writer = writer;
  watchdog.session = session;
  rdp_session_reap_if_finished(session);

  int exit_code = 0;
  rdp_frame frame;
  while (!rdp_writer_is_broken(writer)) {
    const int rc = rdp_reader_read_frame(reader, &frame, watchdog_should_abort, &watchdog);
    if (rc == 0) break;
    if (rc < 0) {
      std::fprintf(stderr, "[quarrin-rdp] protocol framing error on stdin; exiting\n");
      exit_code = 1;
      break;
    }
    dispatch(frame, writer, session, &watchdog);
    rdp_frame_free(&frame);
    rdp_session_reap_if_finished(session);
  }

  rdp_session_destroy(session);
  rdp_reader_destroy(reader);
  delete reader;
  rdp_writer_destroy(writer);
  delete writer;
  close(out);
  rdp_shm_emergency_cleanup();
  return exit_code;
}

}  // namespace quarrin::rdp
