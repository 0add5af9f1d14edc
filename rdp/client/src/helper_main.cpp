/*
 * Runs the helper process: it checks the command line, prepares signals, logging and descriptors,
 * then reads frames from standard input and turns them into calls on one session. Answers leave
 * through a single frame writer, shared by the session and the dispatch code, on a private copy of
 * standard output. The reader is given a stop check that looks for a signal, a broken writer or a
 * lost parent, and that also joins a finished worker. After the loop, teardown follows a fixed
 * order: input sources, session, writer, descriptor.
 */
#include "quarrin/rdp/helper.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/rdp/frame_io.hpp"
#include "quarrin/rdp/messages.hpp"
#include "quarrin/rdp/requests.hpp"
#include "quarrin/rdp/self_test.hpp"
#include "quarrin/rdp/session.hpp"
#include "quarrin/rdp/shm.hpp"
#include "x11_keys.hpp"

namespace quarrin::rdp {

namespace {

// The largest 32-bit signed value, so a number that passes the range check keeps its value when
// cast to pid_t or, for the key gate, to int.
constexpr long kMaxPid = 2147483647;
// Blocks at least this large get a mapping of their own, given back when they are freed.
constexpr int kOwnMappingBytes = 1024 * 1024;
constexpr char kUsage[] = "Usage: quarrin-rdp [--version | --self-test | --parent-pid <pid> [--key-gate <fd>]]\n";

// Written by the signal handler, hence the type; rdp_helper_main also sets it when the parent is
// already gone at startup.
volatile std::sig_atomic_t g_stop = 0;

void handle_term_signal(int) { g_stop = 1; }

// The pointers are borrowed and stay null until the writer and session exist. A watched_parent of
// 0 switches off the kill test, and an initial_parent below 2 switches off the getppid test.
struct watchdog_context {
  std::int64_t initial_parent = 0;
  std::int64_t watched_parent = 0;
  FrameWriter* writer = nullptr;
  rdp_session* session = nullptr;
};

// Zero and negative numbers must not reach kill, which would take them as process groups.
bool pid_in_range(std::int64_t pid) { return pid >= 2 && pid <= kMaxPid; }

// Returns true when the helper should stop. A stop signal is looked at first, so it counts even
// with a null context.
bool watchdog_should_abort(void* context) {
  if (g_stop != 0) return true;
  auto* w = static_cast<watchdog_context*>(context);
  if (w == nullptr) return false;
  // Joins a worker that has ended by itself without needing another frame to arrive; a null
  // session is accepted.
  rdp_session_reap_if_finished(w->session);
  if (w->writer != nullptr && w->writer->broken()) return true;
  // Signal 0 sends nothing and just tests whether the process exists. EPERM would mean it exists
  // under another user, so ESRCH alone counts as gone.
  if (pid_in_range(w->watched_parent) && kill(static_cast<pid_t>(w->watched_parent), 0) != 0 && errno == ESRCH) {
    return true;
  }
  // Being handed to process 1 means the parent died, unless process 1 was the parent from the
  // start.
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
  if (!protocol_self_test()) {
    std::fprintf(stderr, "FAIL: protocol self-test\n");
    return 1;
  }
  if (!frame_buffer_self_test()) {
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

// The payload pointer belongs to the frame and is valid until the caller clears it. A payload that
// fails to parse is dropped, in some cases with a message, and the read loop goes on. keys is null
// when there is no key gate or it could not be opened.
void dispatch(const Frame& f, FrameWriter* writer, rdp_session* session, watchdog_context* watchdog,
              X11KeyReader* keys) {
  const std::uint8_t* payload = f.data();
  const std::size_t length = f.length();
  switch (static_cast<RdpFrameType>(f.type())) {
    case RdpFrameType::connect: {
      auto params = std::make_unique<ConnectParams>();  // large: not on the stack
      if (parse_connect(f.payload(), *params)) {
        // A usable pid in the request replaces the one from --parent-pid; otherwise the earlier
        // one stays in force.
        if (pid_in_range(params->parent_pid)) watchdog->watched_parent = params->parent_pid;
        // The session takes over the parameters and wipes this copy before returning, so it may be
        // freed at once while the worker runs.
        rdp_session_connect(session, params.get());
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CONNECT JSON\n");
        send_state_changed(*writer, "error", "config", "Malformed RDP connect request", "RDP_INVALID_CONNECT_JSON");
      }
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
      if (!rdp_decode_key_event(payload, length, &k)) break;
      if ((k.flags & 0x0002) == 0) trace_input_stage("helper_read");
      rdp_session_send_key(session, &k);
      break;
    }
    case RdpFrameType::resize: {
      rdp_resize_request r;
      if (rdp_decode_resize(payload, length, &r)) rdp_session_request_resize(session, &r);
      break;
    }
    case RdpFrameType::clipboardText: rdp_session_set_clipboard(session, payload, length); break;
    case RdpFrameType::certDecision: {
      if (const auto d = parse_cert_decision(f.payload())) rdp_session_cert_decision(session, &*d);
      break;
    }
    case RdpFrameType::ping: {
      std::uint64_t token = 0;
      if (!rdp_decode_ping(payload, length, &token)) break;
      // The missing pong is how the application learns of a stall. Without a streaming session the
      // worker counts as healthy, so pings are still answered.
      if (rdp_session_is_worker_healthy(session)) {
        send_pong(*writer, token);
      } else {
        std::fprintf(stderr, "[quarrin-rdp] RDP worker stalled (>10s); suppressing PONG\n");
      }
      break;
    }
    case RdpFrameType::specialKey: {
      if (const auto action = parse_special_key(f.payload())) rdp_session_send_special_key(session, *action);
      break;
    }
    case RdpFrameType::clipboardFiles: {
      if (auto files = parse_clipboard_files(f.payload())) {
        // These pointers lead into the strings owned by files, so they hold just as long as that
        // list is neither changed nor destroyed.
        std::vector<char*> paths;
        paths.reserve(files->size());
        for (std::string& path : *files) paths.push_back(path.data());
        rdp_session_set_clipboard_files(session, paths.data(), paths.size());
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILES JSON\n");
      }
      break;
    }
    case RdpFrameType::clipboardFileFetch: {
      if (const auto fetch = parse_clipboard_file_fetch(f.payload())) {
        rdp_session_fetch_clipboard_file(session, fetch->offer_id, fetch->top_index, fetch->dest_dir.c_str());
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILE_FETCH JSON\n");
      }
      break;
    }
    case RdpFrameType::keyWindow: {
      if (length == 4 && keys != nullptr) {
        // The window number is big-endian: bytes 00 40 00 01 give 0x00400001. The bytes are
        // widened before the shift because a plain int would overflow for a first byte of 0x80 or
        // more.
        keys->select_window(std::uint32_t{payload[0]} << 24 | std::uint32_t{payload[1]} << 16 |
                            std::uint32_t{payload[2]} << 8 | payload[3]);
      }
      break;
    }
    case RdpFrameType::clipboardFileCancel: {
      if (const auto offer = parse_clipboard_file_cancel(f.payload())) {
        rdp_session_cancel_clipboard_file_fetch(session, *offer);
      } else {
        std::fprintf(stderr, "[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILE_CANCEL JSON\n");
      }
      break;
    }
    default: std::fprintf(stderr, "[quarrin-rdp] ignoring unknown frame type 0x%02x\n", f.type()); break;
  }
}

}  // namespace

// Accepts decimal digits alone, with no sign or space, for values from 2 to kMaxPid. *pid is
// written on success and left untouched otherwise.
bool rdp_parse_parent_pid(const char* text, long* pid) {
  if (text == nullptr || text[0] == '\0') return false;
  long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const long digit = *p - '0';
    // With value 214748364, digit 7 gives the limit 214748364 and passes, making 2147483647; digit
    // 8 gives the limit 214748363 and is refused.
    if (value > (kMaxPid - digit) / 10) return false;  // beyond the range long before overflow
    value = value * 10 + digit;
  }
  if (value < 2) return false;
  if (pid != nullptr) *pid = value;
  return true;
}

int rdp_helper_main(int argc, char** argv) {
  watchdog_context watchdog;
  // Taken before anything else, so that a change of parent during startup can be noticed further
  // down.
  watchdog.initial_parent = getppid();
  int key_gate_fd = -1;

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
    if (arg == "--key-gate" && i + 1 < argc) {
      long fd = 0;
      // Shares the pid parser, so descriptors 0 and 1 are refused along with anything that is not
      // a plain number.
      if (!rdp_parse_parent_pid(argv[++i], &fd)) {
        std::fprintf(stderr, "[quarrin-rdp] invalid --key-gate descriptor\n");
        return 2;
      }
      key_gate_fd = static_cast<int>(fd);
      continue;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }

  // A write to a closed pipe then fails with EPIPE, which the writer can report, instead of
  // killing the process before cleanup.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = handle_term_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // a blocking wait is interrupted, not restarted
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::atexit(remove_tracked_frame_files);
  // Under a subreaper an orphan is not handed to process 1: the kernel tells the helper instead.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A parent that died before the prctl call sends no signal any more, so a changed parent is
  // treated as a stop request.
  if (watchdog.initial_parent >= 2 && getppid() != watchdog.initial_parent) g_stop = 1;

  // Every desktop size brings drawing, codec and frame buffers of a megabyte or more each, freed
  // when the next size comes. glibc raises the size from which a block gets a mapping of its own
  // to the largest such block freed, so after the first resize these buffers came from the
  // worker's heap, and a drag over many sizes left that heap tens of megabytes larger for good.
  // With the threshold fixed each buffer is unmapped as it is freed; what one frame allocates
  // stays below it.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);

  // A gateway proxy is only ever the one the connect request names.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);

  // The lower bound of 3 keeps the copy off the standard descriptors, and close-on-exec keeps the
  // frame pipe out of programs started from here.
  const int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    std::fprintf(stderr, "[quarrin-rdp] dup(STDOUT_FILENO) failed: %s\n", std::strerror(errno));
    return 1;
  }
  // Whatever a library prints on standard output goes to the error stream, never into frames.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  rdp_client_configure_logging();

  auto writer = std::make_unique<FrameWriter>(out);
  auto reader = std::make_unique<FrameReader>(STDIN_FILENO);
  rdp_session* session = rdp_session_create(writer.get());
  if (session == nullptr) {
    close(out);
    std::fprintf(stderr, "[quarrin-rdp] failed to create RDP session\n");
    return 1;
  }
  watchdog.writer = writer.get();
  watchdog.session = session;
  rdp_session_reap_if_finished(session);

  // Keys straight from the X display, for the window the application names.
  std::unique_ptr<X11KeyReader> keys = key_gate_fd >= 0 ? X11KeyReader::open(key_gate_fd) : nullptr;
  std::uint64_t frames_read = 0;
  // The callback holds references to keys, session and frames_read, so the reader must be
  // destroyed before them.
  if (keys) reader->set_side_input(keys->fd(), [&] { keys->take_events(session, frames_read); });

  int exit_code = 0;
  Frame frame;
  const StopCheck stop = [&watchdog] { return watchdog_should_abort(&watchdog); };
  while (!writer->broken()) {
    const ReadResult r = reader->read(frame, stop);
    if (r.kind == ReadResult::Kind::End) break;
    if (r.kind == ReadResult::Kind::Failed) {
      std::fprintf(stderr, "[quarrin-rdp] protocol framing error on stdin; exiting\n");
      exit_code = 1;
      break;
    }
    dispatch(frame, writer.get(), session, &watchdog, keys.get());
    // Counted after dispatch, so the key callback sees the number of frames already handled in
    // full.
    ++frames_read;
    frame.clear();
    rdp_session_reap_if_finished(session);
  }

  // The reader goes first because its callback uses the keys and the session. Destroying the
  // session joins the worker, which writes through the writer until its end, so the writer is
  // closed afterwards.
  reader.reset();
  keys.reset();
  rdp_session_destroy(session);
  writer->close();
  writer.reset();
  close(out);
  remove_tracked_frame_files();
  return exit_code;
}

}  // namespace quarrin::rdp
