/*
 * Gives the daemon's tests both sides of the daemon: a client that speaks the frame format over a
 * Unix socket, engines that log what they are asked, and a launcher for the real process. Requests
 * become JSON, then a frame, then bytes; replies come back through read_frame, and the await
 * functions pick the wanted frame and set others aside in skipped. The fakes keep their logs under
 * a mutex, so a test thread can look while coroutines run. For a process test, start CoreProcess,
 * wait with ping_daemon, then connect an AppClient.
 */
#include <grp.h>
#include <sys/resource.h>
#include <cstdio>
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "quarrin/runtime/time.hpp"

namespace quarrin::daemon::test {

namespace fs = std::filesystem;

// The header is 12 bytes: magic, type, flags, then session id and payload length in network byte
// order. Type 1, flags 0, session 258 and payload "hi" give 51 4E 01 00, 00 00 01 02, 00 00 00 02,
// 68 69.
std::string frame_bytes(std::uint8_t type, std::uint8_t flags, std::uint32_t session_id, const std::string& payload) {
  std::string out;
  out.push_back('Q');
  out.push_back('N');
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  const std::uint32_t sid = htonl(session_id);
  const std::uint32_t len = htonl(static_cast<std::uint32_t>(payload.size()));
  out.append(reinterpret_cast<const char*>(&sid), 4);
  out.append(reinterpret_cast<const char*>(&len), 4);
  out += payload;
  return out;
}

// A failed connect does not throw: fd_ goes back to -1 and connected() is false, which ping_daemon
// relies on to try again.
AppClient::AppClient(const fs::path& socket_path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed, so copying at most one byte less than the field keeps a terminator at its
  // end.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

AppClient::~AppClient() { close(); }

// The source is left with -1, so its destructor does not close the descriptor the new object now
// owns.
AppClient::AppClient(AppClient&& other) noexcept
    : skipped(std::move(other.skipped)), fd_(std::exchange(other.fd_, -1)) {}

void AppClient::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error that is thrown here, where SIGPIPE would end the whole test program.
void AppClient::send_raw(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("send failed: ") + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
}

void AppClient::send_frame(std::uint8_t type, std::uint32_t session_id, const std::string& payload) {
  send_raw(frame_bytes(type, 0, session_id, payload));
}

void AppClient::send_request(const nlohmann::json& id, const std::string& method,
                             const std::optional<nlohmann::json>& params) {
  nlohmann::json req = {{"jsonrpc", "2.0"}, {"method", method}};
  // A null id leaves the member out, which makes the message a JSON-RPC notification: no response
  // is to be awaited for it.
  if (!id.is_null()) req["id"] = id;
  if (params) req["params"] = *params;
  send_frame(0x01, 0, req.dump());
}

void AppClient::send_response(const nlohmann::json& response) { send_frame(0x02, 0, response.dump()); }

// The deadline is a point in time, so bytes that trickle in share one limit and do not renew it.
// On false, the bytes already received are gone from the socket.
bool AppClient::read_exact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so 0.6 ms left counts as none.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::recv(fd_, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// Header and payload share one deadline. Timeout, end of stream and a receive error all give
// nullopt. If the limit passes inside a frame, the stream stays in the middle of it and the
// connection is of no further use for reading frames.
std::optional<RawFrame> AppClient::read_frame(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  unsigned char h[12];
  if (!read_exact(reinterpret_cast<char*>(h), 12, deadline)) return std::nullopt;
  if (h[0] != 'Q' || h[1] != 'N') throw std::runtime_error("bad magic from daemon");
  RawFrame f;
  f.type = h[2];
  f.flags = h[3];
  // Most significant byte first: 00 00 01 02 gives 258. The casts come before the shifts because
  // an unsigned char would be promoted to a signed int.
  f.session_id = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) | (std::uint32_t(h[6]) << 8) | h[7];
  const std::uint32_t len =
      (std::uint32_t(h[8]) << 24) | (std::uint32_t(h[9]) << 16) | (std::uint32_t(h[10]) << 8) | h[11];
  f.payload.resize(len);
  if (len > 0 && !read_exact(f.payload.data(), len, deadline)) return std::nullopt;
  return f;
}

// Looks only at frames still to come, not in skipped. With requests 1 and 2 sent, awaiting 2 first
// may move the response to 1 into skipped, and a later wait for 1 then runs out its limit.
std::optional<nlohmann::json> AppClient::await_response(const nlohmann::json& id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Only the time left is passed on, so a stream of unrelated frames cannot stretch the wait.
    auto f = read_frame(left);
    if (!f) return std::nullopt;
    if (f->type == 0x02) {
      auto j = f->json();
      if (j.value("id", nlohmann::json()) == id) return j;
    }
    skipped.push_back(std::move(*f));
  }
}

std::optional<nlohmann::json> AppClient::await_request(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = read_frame(left);
    if (!f) return std::nullopt;
    if (f->type == 0x01) return f->json();
    skipped.push_back(std::move(*f));
  }
}

// Drains and drops what arrives, without parsing it or adding it to skipped. Polling in steps of
// 50 ms lets the loop look at the deadline again.
bool AppClient::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
    // A peer that closes with unread data in its buffer can show up as a reset instead of an end
    // of stream; both count as closed.
    if (k == 0 || (k < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// ---- FakeSessions --------------------------------------------------------------------------

FakeSessions::FakeSessions() { control_tx = rt::broadcast::channel<SessionEvent>(1024).first; }

// The common path of input and resize that wait. The action is counted as in flight, waits out
// delay and hold, and only then is checked against live_sessions, so a session removed meanwhile
// gives NotFound.
rt::awaitable<std::optional<SessionActionError>> FakeSessions::take(Action action) {
  const int now = ++in_flight;
  int seen = max_in_flight.load();
  // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once this
  // count is stored or another coroutine has stored one at least as high.
  while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
  }
  // Both waits come before the lock: a coroutine may resume on another thread, and a mutex must be
  // unlocked by the thread that locked it.
  if (delay.count() > 0) co_await rt::sleep(delay);
  while (hold) co_await rt::sleep(1ms);
  std::optional<SessionActionError> error;
  {
    std::lock_guard lock(mu_);
    // Refused actions count as attempts too, but only accepted ones reach actions_.
    ++attempts_[action.session_id];
    if (std::find(live_sessions.begin(), live_sessions.end(), action.session_id) == live_sessions.end()) {
      error = SessionActionError{SessionActionError::Kind::NotFound,
                                 "session " + std::to_string(action.session_id) + " not found"};
    } else {
      actions_.push_back(std::move(action));
    }
  }
  --in_flight;
  co_return error;
}

rt::awaitable<std::optional<SessionActionError>> FakeSessions::send_pty_input_bytes(std::uint32_t session_id,
                                                                                    protocol::Bytes bytes) {
  Action a{session_id, std::string(bytes.view())};
  co_return co_await take(std::move(a));
}

// Three results: neither taken nor error when take_at_once is off, with nothing counted; an error
// for an unknown session; or taken, with the input logged. It skips delay, hold and the in-flight
// counters.
PtyInputHandOff FakeSessions::try_send_pty_input_bytes(std::uint32_t session_id, std::string_view bytes) {
  PtyInputHandOff out;
  if (!take_at_once) return out;
  std::lock_guard lock(mu_);
  ++attempts_[session_id];
  if (std::find(live_sessions.begin(), live_sessions.end(), session_id) == live_sessions.end()) {
    out.error =
        SessionActionError{SessionActionError::Kind::NotFound, "session " + std::to_string(session_id) + " not found"};
    return out;
  }
  actions_.push_back(Action{session_id, std::string(bytes)});
  taken_on.push_back(std::this_thread::get_id());
  out.taken = true;
  return out;
}

rt::awaitable<std::optional<SessionActionError>> FakeSessions::resize_pty(std::uint32_t session_id, std::uint16_t cols,
                                                                          std::uint16_t rows) {
  Action a{session_id, {}, cols, rows};
  co_return co_await take(std::move(a));
}

// infos is separate from live_sessions: an id may accept input and still have no info here.
std::optional<protocol::SessionInfo> FakeSessions::get_session_info(std::uint32_t session_id) {
  std::lock_guard lock(mu_);
  auto it = infos.find(session_id);
  if (it == infos.end()) return std::nullopt;
  return it->second;
}

rt::awaitable<void> FakeSessions::close_all() {
  ++close_all_calls;
  co_return;
}

std::vector<protocol::SessionInfo> FakeSessions::list_sessions() {
  std::lock_guard lock(mu_);
  std::vector<protocol::SessionInfo> out;
  for (const auto& [id, info] : infos) out.push_back(info);
  return out;
}

// Returns a copy, so the caller can go through it while more actions are logged.
std::vector<FakeSessions::Action> FakeSessions::actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

std::size_t FakeSessions::attempts(std::uint32_t session_id) const {
  std::lock_guard lock(mu_);
  auto it = attempts_.find(session_id);
  return it == attempts_.end() ? 0 : it->second;
}

// ---- FakeForwards, FakeTunnels ---------------------------------------------------------------

FakeForwards::FakeForwards() : status_tx(rt::broadcast::channel<protocol::PortForwardRuntimeStatus>(64).first) {}

// Logs the request before choosing the outcome, so failed starts are in started as well. The rule
// id "fails" selects the failure. Unlike start, it leaves running alone.
rt::awaitable<ForwardStartOutcome> FakeForwards::start_if_stopped(protocol::PortForward rule,
                                                                  std::vector<protocol::Host> jump_chain) {
  // Holding the lock to the end is possible because the body has no co_await; adding one would
  // need a narrower scope.
  std::lock_guard lock(mu);
  started.emplace_back(rule.id, jump_chain.size());
  ForwardStartOutcome outcome;
  if (rule.id == "fails") {
    outcome.kind = ForwardStartOutcome::Kind::Failed;
    outcome.error = "SSH connection failed: refused";
  }
  co_return outcome;
}

std::vector<protocol::PortForwardRuntimeStatus> FakeForwards::list_statuses(std::optional<std::string> host_id) {
  std::lock_guard lock(mu);
  std::vector<protocol::PortForwardRuntimeStatus> out;
  for (const auto& [id, status] : running) {
    // No host id means no filter, while an empty one matches only statuses whose host id is empty.
    if (!host_id || status.host_id == *host_id) out.push_back(status);
  }
  return out;
}

bool FakeForwards::has_entry(const std::string& rule_id) {
  std::lock_guard lock(mu);
  return running.contains(rule_id);
}

// An unknown rule is no error: the call is logged, nothing is erased, and a stopped status comes
// back, with an empty host id when there is no hint.
rt::awaitable<protocol::PortForwardRuntimeStatus> FakeForwards::stop(std::string rule_id,
                                                                     std::optional<std::string> host_hint) {
  std::lock_guard lock(mu);
  stops.emplace_back(rule_id, host_hint);
  running.erase(rule_id);
  co_return protocol::PortForwardRuntimeStatus::stopped(rule_id, host_hint.value_or(""));
}

rt::awaitable<void> FakeForwards::stop_for_host(std::string host_id) {
  std::lock_guard lock(mu);
  host_stops.push_back(host_id);
  std::erase_if(running, [&](const auto& entry) { return entry.second.host_id == host_id; });
  co_return;
}

// A host counts when it is the one asked for or has it in its chain. With chains a -> [j] and j ->
// [], asking for j gives a and j.
std::vector<std::string> FakeForwards::active_host_ids_referencing(const std::string& host_id) {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [host, chain] : chains) {
    if (host == host_id || std::find(chain.begin(), chain.end(), host_id) != chain.end()) out.push_back(host);
  }
  return out;
}

// Keeps only the ids of the latest chain for each host. chains is not changed, so
// active_host_ids_referencing answers as before.
void FakeForwards::update_host_jump_chain(const std::string& host_id, std::vector<protocol::Host> chain) {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  for (const auto& h : chain) ids.push_back(h.id);
  chain_updates[host_id] = ids;
}

rt::awaitable<protocol::PortForwardRuntimeStatus> FakeForwards::start(protocol::PortForward rule,
                                                                      std::vector<protocol::Host> jump_chain) {
  std::lock_guard lock(mu);
  started.emplace_back(rule.id, jump_chain.size());
  // Starts from a stopped status to get the ids filled in, then marks it active. Starting the same
  // rule again replaces its entry, and nothing is sent on status_tx.
  auto status = protocol::PortForwardRuntimeStatus::stopped(rule.id, rule.host_id);
  status.state = protocol::PortForwardState::Active;
  running[rule.id] = status;
  co_return status;
}

std::vector<std::pair<std::string, std::size_t>> FakeForwards::started_rules() {
  std::lock_guard lock(mu);
  return started;
}

std::vector<protocol::RdpTunnelInfo> FakeTunnels::list_tunnels() {
  std::lock_guard lock(mu);
  return tunnels;
}

rt::awaitable<void> FakeTunnels::close_for_host(std::string host_id) {
  std::lock_guard lock(mu);
  std::erase_if(tunnels, [&](const auto& t) { return t.host_id == host_id; });
  co_return;
}

// ---- the quarrin-core process ----------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The counter gives each process its own output files, so several can share one out_dir. The child
// never returns into the test: each failure it checks ends in _exit with a code from 123 to 127
// that wait() can report.
CoreProcess::CoreProcess(const std::filesystem::path& out_dir, std::vector<std::string> args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         std::optional<unsigned> descriptor_limit,
                         const std::optional<std::filesystem::path>& stderr_to,
                         std::optional<std::pair<uid_t, gid_t>> run_as)
    : out_(out_dir / ("out." + std::to_string(++count_))) {
  args.insert(args.begin(), QUARRIN_CORE_BINARY);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::umask(0);  // the modes must not depend on the caller's mask
    int out = ::open((out_.string() + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // No O_CREAT here: the given path must exist already. Opening a FIFO for writing blocks until
    // it has a reader.
    int err = stderr_to ? ::open(stderr_to->c_str(), O_WRONLY)
                        : ::open((out_.string() + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setenv("NO_COLOR", "1", 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1", 1);
    // Set after the defaults above, so the caller's values win. A caller's ASAN_OPTIONS replaces
    // the whole string and must repeat the options it wants to keep.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (const char* key = std::getenv(kTestAppKeyEnv)) {
      int fds[2];
      // The key is written before exec and waits in the pipe's buffer. Closing the write end
      // afterwards lets the daemon see the end of the key.
      if (::pipe(fds) != 0 || ::write(fds[1], key, std::strlen(key)) < 0) ::_exit(125);
      ::close(fds[1]);
      // When the read end already is descriptor 3, the close below would shut the very descriptor
      // the daemon is to read.
      if (fds[0] != 3) {
        ::dup2(fds[0], 3);
        ::close(fds[0]);
      }
      ::setenv("QUARRIN_APP_KEY_FD", "3", 1);
      ::unsetenv(kTestAppKeyEnv);
    }
    if (descriptor_limit) {
      const rlimit limit{*descriptor_limit, *descriptor_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    // Another user may not be able to enter the folders of the build tree (a checkout in a home
    // others cannot enter): the program is opened while still root and run from its descriptor,
    // from a working folder every user may enter.
    const int program = run_as ? ::open(args[0].c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (run_as && (program < 0 || ::chdir("/") != 0)) ::_exit(123);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (run_as && (::setgroups(0, nullptr) != 0 || ::setgid(run_as->second) != 0 || ::setuid(run_as->first) != 0)) {
      ::_exit(124);
    }
    // The pointers lead into the strings of args, which must stay unchanged until exec; the list
    // ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (run_as) {
      ::fexecve(program, argv.data(), environ);
    } else {
      ::execv(argv[0], argv.data());
    }
    ::_exit(127);
  }
}

CoreProcess::~CoreProcess() {
  // A stored status means the child was already reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The status is kept, so later calls return it at once: the child can be reaped only once. Exit
// code 3 gives 3, an end by SIGKILL gives -9, and nullopt means it still runs.
std::optional<int> CoreProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

std::string CoreProcess::out() const { return slurp(out_.string() + ".stdout"); }
std::string CoreProcess::err() const { return slurp(out_.string() + ".stderr"); }

// Each round uses a new connection, because the socket may not exist yet or may close early. An
// error response counts as an answer too. The limit is checked between rounds, so a last round can
// overrun it by its own 10 s wait.
std::optional<nlohmann::json> ping_daemon(const std::filesystem::path& socket_path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    AppClient app(socket_path);
    if (app.connected()) {
      app.send_request("p", "core.ping");
      if (auto r = app.await_response("p", 10s)) return r;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The tunnel id comes from the chain's length: two hosts give "rdp-ssh-2", and so does every other
// chain of two. The tunnel belongs to the last host, or to an empty id for an empty chain.
rt::awaitable<protocol::RdpTunnelInfo> FakeTunnels::open_tunnel(std::vector<protocol::Host> chain) {
  protocol::RdpTunnelInfo info;
  info.tunnel_id = "rdp-ssh-" + std::to_string(chain.size());
  info.host_id = chain.empty() ? std::string() : chain.back().id;
  std::lock_guard lock(mu);
  tunnels.push_back(info);
  co_return info;
}

rt::awaitable<bool> FakeTunnels::close_tunnel(std::string tunnel_id) {
  std::lock_guard lock(mu);
  // True when at least one tunnel had this id; all tunnels that share it are removed.
  co_return std::erase_if(tunnels, [&](const auto& t) { return t.tunnel_id == tunnel_id; }) > 0;
}

// Needs use_test_application_key first: without the key it returns false and sends nothing. An
// error response has no result and also gives false.
bool attach_as_test_application(AppClient& client) {
  const char* key = std::getenv(kTestAppKeyEnv);
  if (!key) return false;
  client.send_request("attach-test-application", "core.attach_application", nlohmann::json{{"key", key}});
  const auto answer = client.await_response("attach-test-application");
  return answer && answer->contains("result");
}

std::string command_output(const std::string& cmd, int* status) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // This is the wait status, not the exit code: on Linux, exit code 1 reads as 256. When popen
  // fails, status is not written, so the caller should set it to a failing value such as -1
  // beforehand.
  const int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

}  // namespace quarrin::daemon::test
