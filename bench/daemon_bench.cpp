// The daemon core's two figures.
//
// PTY output fan-out: terminal output broadcast by the GUI hub to 1, 4 and 16 application
// clients, (a) into the clients' queues only, showing that every client's frame shares the one
// payload buffer, and (b) end to end over gui.sock to real socket readers, against the peer: the
// same frames written straight to the same number of Unix sockets by one thread with write().
//
// Start-up: quarrin-core from exec to its first core.ping answer, and its resident memory when
// idle, against OpenSSH's sshd from exec to its first banner (and its idle memory).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarrin/base/log.hpp"
#include "quarrin/daemon/gui_hub.hpp"
#include "quarrin/daemon/lifecycle.hpp"
#include "quarrin/daemon/server.hpp"
#include "quarrin/runtime/runtime.hpp"
#include "quarrin/runtime/task.hpp"
#include "ratio_main.hpp"

namespace {

using namespace quarrin;
using namespace quarrin::daemon;
using protocol::Bytes;
using protocol::Frame;
using protocol::FrameType;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Payload size of each fan-out frame. With the 12-byte header a frame is 16396 bytes on the wire,
// which is why the socket benchmarks count kPayload + 12 and the queue-only one counts kPayload
// alone.
constexpr std::size_t kPayload = 16 * 1024;
// The benchmarks broadcast one batch, then wait for every client to count it, so at most 512
// frames per client are outstanding. Raising this to the queue limit would remove that margin.
constexpr int kBatch = 512;  // frames per pacing round: below the 2048-frame PTY queue
constexpr int kRounds = 8;   // 4096 frames (64 MiB per client) per iteration

// Encodes only the header, for callers that append the payload themselves; payload_len must equal
// the number of bytes they append, since count_frames finds the next frame from it.
std::string header_bytes(FrameType type, std::size_t payload_len) {
  auto h = protocol::FrameHeader{type, 0, 1, static_cast<std::uint32_t>(payload_len)}.encode();
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

struct TempDir {
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qdb.XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// ---- fan-out into the queues ---------------------------------------------------------------

rt::awaitable<void> drain(ClientOutboundRx rx, const std::uint8_t* expected, std::atomic<std::int64_t>* frames,
                          std::atomic<std::int64_t>* foreign) {
  // As the connection's writer does: wait for one frame, then take what else is queued.
  while (auto f = co_await rx.recv()) {
    // Counts the awaited frame as well as the queued ones: one from recv() and two from try_recv()
    // give n = 3 before try_recv() comes back empty.
    std::int64_t n = 0;
    for (; f; f = rx.try_recv(), ++n) {
      // Compares addresses, not contents: a payload with equal bytes in another buffer counts as
      // foreign.
      if (f->payload.data() != expected) foreign->fetch_add(1, std::memory_order_relaxed);
    }
    // One release add per burst, paired with the acquire load in the benchmark's wait loop. Adding
    // per frame would put more atomic traffic into the measured path.
    frames->fetch_add(n, std::memory_order_release);
  }
}

void BM_fanout_hub(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  rt::Runtime runtime;
  auto hub = std::make_shared<GuiHub>();
  const Bytes payload = Bytes::from_string(std::string(kPayload, 'o'));
  // Sized once and never grown: atomics cannot be moved, and each drain keeps a pointer to its own
  // element. These counters, `foreign` and `payload` must all outlive the drains, which is why the
  // drains are joined before the function returns.
  std::vector<std::atomic<std::int64_t>> frames(clients);
  std::atomic<std::int64_t> foreign{0};
  std::vector<rt::JoinHandle<void>> drains;
  std::vector<std::uint64_t> ids;
  for (int c = 0; c < clients; ++c) {
    auto [id, rx] = hub->register_client();
    ids.push_back(id);
    drains.push_back(rt::spawn(runtime.executor(), drain(std::move(rx), payload.data(), &frames[c], &foreign)));
  }
  // The largest of the samples taken after each batch. Drains are already releasing frames by
  // then, so it shows that owners coexist and is not an exact peak.
  long max_owners = 0;
  // Running total over all iterations, because the clients' counters are never reset: after the
  // second round it is 1024, and each client must have reached 1024 too.
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kBatch; ++i) hub->broadcast_frame_nonblocking(Frame::make(FrameType::PtyOutput, 1, payload));
      max_owners = std::max(max_owners, payload.use_count());
      sent += kBatch;
      // Holds the next batch back until the slowest client has caught up, which also puts delivery
      // inside the timed region. A frame that never reached a client would keep this loop
      // spinning.
      for (auto& f : frames) {
        while (f.load(std::memory_order_acquire) < sent) std::this_thread::yield();
      }
    }
  }
  // A drain returns only when recv() yields nothing, so the clients are unregistered before the
  // joins; in the other order block_on would wait on drains that are still waiting for frames.
  for (auto id : ids) hub->unregister_client(id);
  for (auto& d : drains) (void)runtime.block_on(d.join());
  // Counts bytes delivered, not bytes produced: with 4 clients one iteration is 8 * 512 * 4 * 16
  // KiB = 256 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRounds * kBatch * clients * kPayload);
  state.counters["clients"] = clients;
  // Frames whose payload was not the producer's own buffer (a copy): 0.
  state.counters["copied_payloads"] = static_cast<double>(foreign.load());
  // Owners of the one buffer seen at once (the producer plus queued frames): sharing, not copying.
  state.counters["max_buffer_owners"] = static_cast<double>(max_owners);
}

// ---- fan-out over gui.sock -----------------------------------------------------------------

int connect_unix(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most size - 1 bytes into a zeroed structure, so the path stays NUL-terminated; a
  // longer path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // await_ping relies on -1 here to tell that the daemon is not listening yet, and tries again.
    return -1;
  }
  return fd;
}

// Reads whole frames off `fd` and counts them until the socket closes.
void count_frames(int fd, std::atomic<std::int64_t>* frames) {
  // Must hold at least one whole frame, or the read below would run out of room. At 16396 bytes a
  // frame, a full buffer holds 15 frames and 16204 bytes of the next.
  std::vector<char> buf(256 * 1024);
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    // End of stream and errors both end the reader; the benchmarks use this to stop their threads
    // by shutting down or closing a socket.
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    // Twelve bytes are needed before the length can be read: it sits at offset 8, in network byte
    // order. With 20000 bytes buffered and len 16384, one frame is counted, `at` becomes 16396,
    // and the remaining 3604 bytes wait for the next read.
    while (have - at >= 12) {
      std::uint32_t len;
      std::memcpy(&len, buf.data() + at + 8, 4);
      len = ntohl(len);
      if (have - at < 12 + len) break;
      at += 12 + len;
      frames->fetch_add(1, std::memory_order_release);
    }
    // Moves the incomplete frame to the front so that the next read appends to it. The ranges may
    // overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

void BM_fanout_gui_sock(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  TempDir dir;
  rt::Runtime runtime;
  auto daemon_state = std::make_shared<DaemonState>();
  daemon_state->hub = std::make_shared<GuiHub>();
  // The stop flag for the accept loop: it starts false, and sending true after the timed loop lets
  // the accept task be joined.
  auto [tx, rx] = rt::watch::channel<bool>(false);
  const fs::path sock = dir.path / "gui.sock";
  auto accept = spawn_gui_accept_loop(runtime.executor(), bind_unix_socket_0600(sock), daemon_state, rx);
  std::vector<std::atomic<std::int64_t>> frames(clients);
  std::vector<std::thread> readers;
  std::vector<int> fds;
  // connect() can return before the daemon has accepted the connection, so the wait after this
  // loop holds until the hub counts every client. A frame broadcast earlier would miss the late
  // ones, and their counters would never reach `sent`.
  for (int c = 0; c < clients; ++c) {
    fds.push_back(connect_unix(sock));
    readers.emplace_back(count_frames, fds.back(), &frames[c]);
  }
  while (daemon_state->hub->client_count() < static_cast<std::size_t>(clients)) std::this_thread::yield();
  const Bytes payload = Bytes::from_string(std::string(kPayload, 'o'));
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kBatch; ++i)
        daemon_state->hub->broadcast_frame_nonblocking(Frame::make(FrameType::PtyOutput, 1, payload));
      sent += kBatch;
      for (auto& f : frames) {
        while (f.load(std::memory_order_acquire) < sent) std::this_thread::yield();
      }
    }
  }
  // Teardown runs in order: the accept loop ends first, then shutdown() wakes the readers blocked
  // in read(), and the descriptors are closed only after the joins, so no reader can be left using
  // a number that has been reused.
  tx.send(true);
  (void)runtime.block_on(accept.join());
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : readers) t.join();
  for (int fd : fds) ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRounds * kBatch * clients * (kPayload + 12));
  state.counters["clients"] = clients;
}

// The peer: the same frames written by one thread straight into N sockets.
void BM_fanout_raw_write(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  std::vector<std::atomic<std::int64_t>> frames(clients);
  std::vector<std::thread> readers;
  std::vector<int> writers;
  for (int c = 0; c < clients; ++c) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    // Gives the writing end the daemon's own buffer-size constant, so that the comparison does not
    // rest on the system's default send buffer.
    const int size = kGuiSocketBufferBytes;
    ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    writers.push_back(sv[0]);
    // Each reader thread owns its end of the pair and closes it; the main thread keeps only the
    // writing ends.
    readers.emplace_back(
        [fd = sv[1]](std::atomic<std::int64_t>* f) {
          count_frames(fd, f);
          ::close(fd);
        },
        &frames[c]);
  }
  // Header and payload are joined once, outside the timed loop, so an iteration measures the
  // writes and the readers, not frame building.
  std::string frame = header_bytes(FrameType::PtyOutput, kPayload);
  frame += std::string(kPayload, 'o');
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kBatch; ++i) {
        for (int fd : writers) {
          // A stream write may take only part of the frame, so it resumes at `off`. The sockets
          // are served in turn: a client whose buffer is full holds up those after it.
          std::size_t off = 0;
          while (off < frame.size())
            off += static_cast<std::size_t>(::write(fd, frame.data() + off, frame.size() - off));
        }
      }
      sent += kBatch;
      for (auto& f : frames) {
        while (f.load(std::memory_order_acquire) < sent) std::this_thread::yield();
      }
    }
  }
  // Closing the writing end gives the reader end of stream after it has consumed what is buffered,
  // so no shutdown() is needed here.
  for (int fd : writers) ::close(fd);
  for (auto& t : readers) t.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRounds * kBatch * clients * (kPayload + 12));
  state.counters["clients"] = clients;
}

// Wall-clock time is used because much of the work happens on other threads, which the main
// thread's CPU time would leave out. It also adds the "/real_time" suffix that main() uses to pair
// results.
BENCHMARK(BM_fanout_hub)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fanout_gui_sock)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fanout_raw_write)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- start-up and idle memory --------------------------------------------------------------

pid_t spawn(std::vector<std::string> args) {
  // Returns without waiting for the exec. If that fails the child exits with 127, which callers
  // notice through waitpid. args[0] must be a path, as execv does not search PATH.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Blocks until the child has exited, so its data directory can be removed or used again
// afterwards.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// For a line such as "VmRSS:     5120 kB", stol skips the blanks after the sixth character and
// stops at the unit, giving 5120. The result is 0 when the file or the line is absent.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

bool read_some(int fd, char* buf, std::size_t n, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // True only when at least one byte arrives. A closed peer also makes poll() report the
  // descriptor, but read() then returns 0 and the result is false.
  return ::poll(&p, 1, timeout_ms) == 1 && ::read(fd, buf, n) > 0;
}

// Sends core.ping until it is answered; throws when `pid` exits first or 30 s pass.
void await_ping(const fs::path& sock, pid_t pid) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"core.ping"})";
  std::string frame = header_bytes(FrameType::RpcReq, body.size());
  frame += body;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has exited, so a
    // failed start ends the wait at once. The child is reaped by this call.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) throw std::runtime_error("quarrin-core exited before answering");
    // Checked between attempts only: one begun just before the deadline may still use its 5 s read
    // timeout.
    if (Clock::now() > deadline) throw std::runtime_error("quarrin-core did not answer core.ping in 30 s");
    int fd = connect_unix(sock);
    if (fd >= 0) {
      (void)!::write(fd, frame.data(), frame.size());
      char buf[512];
      // Any bytes count as the answer; the response is not parsed.
      const bool answered = read_some(fd, buf, sizeof buf, 5000);
      ::close(fd);
      if (answered) return;
    }
    // Short, because this pause limits how finely the start-up time can be resolved.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// Arg 0: a fresh data directory (the first start creates the database); arg 1: the directory of
// an earlier run, as at every later launch of the application.
void BM_start_to_first_ping(benchmark::State& state) {
  const bool existing = state.range(0) == 1;
  TempDir keep;
  const fs::path kept_data = keep.path / "data";
  // An untimed first run fills the directory, and is stopped before the timed runs start on the
  // same data.
  if (existing) {
    pid_t pid = spawn({QUARRIN_CORE_BINARY, "--data-dir", kept_data.string(), "--no-watchdog", "--mcp-port", "0"});
    await_ping(kept_data / "gui.sock", pid);
    stop(pid);
  }
  long rss = 0;
  for (auto _ : state) {
    // Declared inside the loop so that every iteration gets an empty directory; it is removed at
    // the end of the iteration, after stop() has reaped the process using it.
    TempDir fresh;
    const fs::path data = existing ? kept_data : fresh.path / "data";
    const auto start = Clock::now();
    pid_t pid = spawn({QUARRIN_CORE_BINARY, "--data-dir", data.string(), "--no-watchdog", "--mcp-port", "0"});
    await_ping(data / "gui.sock", pid);
    // The reported time ends here, so the settling pause, the memory reading and the shutdown
    // below are not part of it.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Must be read while the process is alive. The counter reports the last iteration's value, not
    // an average.
    rss = rss_kb(pid);
    stop(pid);
  }
  state.counters["idle_rss_kb"] = static_cast<double>(rss);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks an unused one at bind(), and getsockname() then
  // reports which.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void BM_sshd_start_to_banner(benchmark::State& state) {
  if (::access("/usr/sbin/sshd", X_OK) != 0) {
    state.SkipWithError("no sshd");
    return;
  }
  TempDir dir;
  ::mkdir("/run/sshd", 0755);
  // The host key is generated once, before the timed loop, so key generation does not count
  // towards sshd's start-up.
  const std::string key = (dir.path / "hostkey").string();
  if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + key).c_str()) != 0) {
    state.SkipWithError("ssh-keygen failed");
    return;
  }
  long rss = 0;
  for (auto _ : state) {
    const std::uint16_t port = free_port();
    const fs::path config = dir.path / "sshd_config";
    {
      // The enclosing block closes the stream, and so flushes the file, before sshd is started on
      // it.
      std::ofstream out(config);
      out << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << key << "\nPidFile "
          << (dir.path / "pid").string() << "\nStrictModes no\nUsePAM no\n";
    }
    const auto start = Clock::now();
    // -D keeps sshd in the foreground, so `pid` is the listening process itself and is the right
    // target for rss_kb and stop.
    pid_t pid = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", config.string()});
    const auto deadline = start + std::chrono::seconds(30);
    for (;;) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid || Clock::now() > deadline) {
        stop(pid);
        state.SkipWithError("sshd did not send its banner");
        return;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      char buf[256];
      // An SSH server sends its identification line unprompted, so reading is enough. While sshd
      // is not yet listening, connect() fails and the loop tries again with a new socket.
      const bool banner =
          ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && read_some(fd, buf, sizeof buf, 5000);
      ::close(fd);
      if (banner) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rss = rss_kb(pid);
    stop(pid);
  }
  state.counters["idle_rss_kb"] = static_cast<double>(rss);
}

// The harness takes its times from SetIterationTime. The fixed count of 20 is part of the
// benchmark's name, so changing it here means changing the names in main() as well.
BENCHMARK(BM_start_to_first_ping)->Arg(0)->Arg(1)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sshd_start_to_banner)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

// SIGPIPE is ignored so that writing to a socket whose peer has gone returns an error instead of
// ending the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  quarrin::log::set_filter(*quarrin::log::Filter::parse("warn"));
  // Each pair names a quarrin benchmark and its peer, spelled exactly as the library builds the
  // names from argument, iterations and time mode. Both start-up cases are set against the same
  // sshd result, and BM_fanout_hub has no peer.
  return quarrin::bench::run(
      argc, argv,
      {{"BM_fanout_gui_sock/1/real_time", "BM_fanout_raw_write/1/real_time"},
       {"BM_fanout_gui_sock/4/real_time", "BM_fanout_raw_write/4/real_time"},
       {"BM_fanout_gui_sock/16/real_time", "BM_fanout_raw_write/16/real_time"},
       {"BM_start_to_first_ping/0/iterations:20/manual_time", "BM_sshd_start_to_banner/iterations:20/manual_time"},
       {"BM_start_to_first_ping/1/iterations:20/manual_time", "BM_sshd_start_to_banner/iterations:20/manual_time"}});
}
