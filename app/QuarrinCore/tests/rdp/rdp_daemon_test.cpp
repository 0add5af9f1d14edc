// RDP sessions of the store end to end: the real quarrin-core opens the route through a saved SSH
// jump host (the sshd fixture), the real quarrin-rdp connects through it to FreeRDP's shadow
// server on an Xvfb of the test's own, and the store maps the frames the helper publishes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <sstream>
#include <thread>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "quarrin/app/rdp/connect_request.hpp"
#include "quarrin/app/rdp/helper_process.hpp"
#include "quarrin/app/rdp/session_manager.hpp"
#include "quarrin/app/rdp/frame_codec.hpp"
#include "quarrin/app/records/rdp_config.hpp"
#include "quarrin/app/store/assets.hpp"
#include "quarrin/app/store/connection.hpp"
#include "quarrin/app/rdp/store_ops.hpp"
#include "quarrin/app/store/session_open.hpp"
#include "quarrin/app/store/session_reconnect.hpp"
#include "quarrin/app/store/tab_strip.hpp"
#include "quarrin/testing/peers.hpp"
#include "rdp_peers.hpp"
#include "store_daemon_support.hpp"

extern char** environ;

namespace quarrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ssh::testing::Sshd;
using testing::pump_until;
using testing::run_main;
using J = JsonValue;

bool pid_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

std::vector<std::string> proc_strings(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

bool maps_file(pid_t pid, const std::string& path) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

bool near_colour(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16})
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 12) return false;
  return true;
}

// ---- the helper closed to the user's other programs ----------------------------------------

constexpr uid_t kNobody = 65534;

// The readable, writable mappings of `pid` that hold pages, as root reads them: (start, length).
std::vector<std::pair<std::uintptr_t, std::size_t>> held_ranges(pid_t pid) {
  std::vector<std::pair<std::uintptr_t, std::size_t>> out;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::uintptr_t start = 0, end = 0;
  bool wanted = false;
  while (std::getline(smaps, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      std::istringstream head(line);
      std::string span, perms;
      head >> span >> perms;
      start = std::stoull(span.substr(0, span.find('-')), nullptr, 16);
      end = std::stoull(span.substr(span.find('-') + 1), nullptr, 16);
      // Huge reservations (the sanitizer's shadow) hold nothing of the process's own.
      wanted = perms.size() >= 2 && perms[0] == 'r' && perms[1] == 'w' && end - start <= (512u << 20);
    } else if (wanted && line.rfind("Rss:", 0) == 0 && std::stoull(line.substr(4)) > 0) {
      out.emplace_back(start, end - start);
      wanted = false;
    }
  }
  return out;
}

bool holds(const std::string& bytes, const std::string& secret) { return bytes.find(secret) != std::string::npos; }

// Whether root finds `secret` in the memory of `pid` (it may read any process's).
bool root_finds(pid_t pid, const std::string& secret) {
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  bool found = false;
  std::string chunk(1u << 20, '\0');
  for (const auto& [start, length] : held_ranges(pid)) {
    for (std::size_t at = 0; at < length && !found; at += chunk.size() - secret.size()) {
      const ssize_t n = ::pread(mem, chunk.data(), std::min(chunk.size(), length - at), static_cast<off_t>(start + at));
      if (n <= 0) break;
      found = holds(chunk.substr(0, static_cast<std::size_t>(n)), secret);
    }
    if (found) break;
  }
  ::close(mem);
  return found;
}

// What a program of the user gets of `pid`'s memory: the errors of opening /proc/<pid>/mem and of
// process_vm_readv over `ranges` (0: it worked), and whether `secret` was among what it read.
struct Reach {
  int mem_error = 0;
  int vm_error = 0;
  bool found = false;
};
Reach reach(pid_t pid, const std::vector<std::pair<std::uintptr_t, std::size_t>>& ranges, const std::string& secret) {
  Reach r;
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) r.mem_error = errno;
  std::string chunk(1u << 20, '\0');
  for (const auto& [start, length] : ranges) {
    for (std::size_t at = 0; at < length && !r.found; at += chunk.size() - secret.size()) {
      const std::size_t want = std::min(chunk.size(), length - at);
      iovec local{chunk.data(), want};
      iovec remote{reinterpret_cast<void*>(start + at), want};
      const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
      if (n < 0) {
        if (errno != EFAULT) r.vm_error = errno;
        break;
      }
      r.found = holds(chunk.substr(0, static_cast<std::size_t>(n)), secret);
      if (!r.found && mem >= 0) {
        const ssize_t m = ::pread(mem, chunk.data(), want, static_cast<off_t>(start + at));
        r.found = m > 0 && holds(chunk.substr(0, static_cast<std::size_t>(m)), secret);
      }
    }
    if (r.found) break;
  }
  if (mem >= 0) ::close(mem);
  return r;
}

void write_exactly(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}
bool read_exactly(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// quarrin-rdp from a build folder, as the application starts it for an unprivileged user (its file
// readable to that user), holding the RDP password of its first frame while it connects to a
// server that never answers: another program of that user (here the application's own process,
// the helper's parent, which no ptrace setting keeps from its children) can neither open its
// memory nor read it with process_vm_readv, while it reads a plain process of its own holding the
// same password. Root finds the password in the helper, so there was something to find.
TEST(RdpHelperClosed, AnotherProgramOfTheUserCannotReadTheTypedPassword) {
  QUARRIN_NEED_PEER(::geteuid() != 0 ? "running the helper as an unprivileged user needs root" : "");
  const fs::path built = CoreDaemonManager::own_executable_directory() / "quarrin-rdp";
  ASSERT_TRUE(fs::exists(built)) << built;
  testing::TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  const fs::path helper = fs::path(dir.path) / "quarrin-rdp";
  fs::copy_file(built, helper);
  ::chmod(helper.c_str(), 0755);
  const fs::path shm = fs::path(dir.path) / "shm";
  fs::create_directory(shm);
  ASSERT_EQ(::chown(shm.c_str(), kNobody, kNobody), 0);
  ::chmod(shm.c_str(), 0700);
  const std::string password =
      "typed-rdp-password-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));

  int link[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, link), 0);
  const pid_t app_pid = ::fork();
  ASSERT_GE(app_pid, 0);
  if (app_pid == 0) {
    // The application, as the unprivileged user; open to that user like any plain program, so that
    // the process it forks below is too.
    ::close(link[0]);
    int code = 1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 &&
        ::prctl(PR_SET_DUMPABLE, 1) == 0) {
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
      ::listen(server, 4);
      ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
      const std::uint16_t port = ntohs(address.sin_port);
      // A plain process of the user's holding the same password.
      std::string held = password;
      const pid_t plain = ::fork();
      if (plain == 0) {
        for (;;) ::pause();
      }
      HelperLaunch launch;
      launch.executable = helper;
      launch.args = {"--parent-pid", std::to_string(::getpid())};
      launch.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path}, {"ASAN_OPTIONS", "detect_leaks=0"}};
      launch.cwd = shm;
      auto process = HelperProcess::spawn(launch);
      HostItem host;
      host.id = "h";
      host.hostname = "127.0.0.1";
      host.port = port;
      host.username = "viewer";
      host.protocol = HostProtocol::Rdp;
      RdpConfig config;
      config.security_mode = RdpSecurityMode::Tls;
      RdpTunnelInfo route;
      route.direct = true;
      route.connect_host = "127.0.0.1";
      route.connect_port = port;
      route.target_host = "127.0.0.1";
      route.target_port = port;
      route.tunnel_target_kind = "rdp";
      RdpPasswords passwords{SecretString(password), SecretString()};
      RdpConnectInputs in;
      in.host = &host;
      in.config = &config;
      in.route = &route;
      in.passwords = &passwords;
      in.shm_dir = shm;
      in.parent_pid = ::getpid();
      const SecretString body = build_rdp_connect_request(in);
      std::vector<std::uint8_t> frame(kRdpFrameHeaderLength + body.view().size());
      rdp::rdp_encode_header(static_cast<std::uint8_t>(RdpFrameType::connect), 0, 1,
                             static_cast<std::uint32_t>(body.view().size()), frame.data());
      std::copy(body.view().begin(), body.view().end(), frame.begin() + kRdpFrameHeaderLength);
      const int in_fd = process->take_stdin_fd();
      write_exactly(in_fd, frame.data(), frame.size());
      const pid_t pids[2] = {process->pid(), plain};
      write_exactly(link[1], pids, sizeof pids);
      // The ranges root read for each, then what this program reaches of each.
      Reach got[2];
      for (int i = 0; i < 2; ++i) {
        std::uint64_t count = 0;
        if (!read_exactly(link[1], &count, sizeof count)) break;
        std::vector<std::pair<std::uintptr_t, std::size_t>> ranges(count);
        read_exactly(link[1], ranges.data(), count * sizeof(ranges[0]));
        got[i] = reach(pids[i], ranges, password);
      }
      write_exactly(link[1], got, sizeof got);
      ::kill(plain, SIGKILL);
      ::close(in_fd);
      process->signal(SIGKILL);
      code = 0;
    }
    ::_exit(code);
  }
  ::close(link[1]);
  pid_t pids[2] = {0, 0};
  ASSERT_TRUE(read_exactly(link[0], pids, sizeof pids));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!root_finds(pids[0], password) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(root_finds(pids[0], password)) << "the helper never held the password";
  // Run from a sealed copy in memory, not from its readable file.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids[0]) + "/exe").string().rfind("/memfd:", 0), 0u);
  for (pid_t pid : pids) {
    const auto ranges = held_ranges(pid);
    const std::uint64_t count = ranges.size();
    write_exactly(link[0], &count, sizeof count);
    write_exactly(link[0], ranges.data(), count * sizeof(ranges[0]));
  }
  Reach got[2];
  ASSERT_TRUE(read_exactly(link[0], got, sizeof got));
  int status = 0;
  ::waitpid(app_pid, &status, 0);
  ::close(link[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(got[1].found) << "the plain process was not read: the check proves nothing";
  EXPECT_FALSE(got[0].found);
  EXPECT_EQ(got[0].mem_error, EACCES);
  EXPECT_EQ(got[0].vm_error, EPERM);
}

class RdpThroughJumpHost : public testing::StoreWithDaemon {
 protected:
  void SetUp() override {
    StoreWithDaemon::SetUp();
    REQUIRE_SSHD();
    sshd.emplace();
    x.emplace(fs::path(dir.path));
    QUARRIN_NEED_PEER(x->unavailable_reason());
    shadow.emplace(*x, fs::path(dir.path), rdp::testing::ShadowServer::Options{});
    QUARRIN_NEED_PEER(shadow->unavailable_reason());
    rdp::testing::run_capture({rdp::testing::which("display"), "-window", "root", "-size", "64x64", "xc:#3366cc"},
                              x->env());
    runtime_dir = fs::path(dir.path) / "run";
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all, fs::perm_options::replace);
    shm_dir = runtime_dir / "Quarrin" / "rdp-shm";
  }
  void TearDown() override {
    if (rdp) rdp->close_all_sessions_now();
    StoreWithDaemon::TearDown();
  }

  // The store as the application makes it, with its RDP manager over the daemon link; the
  // helper's environment is taken from this one, which also holds a variable it must not get.
  void start() {
    Environment env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    env["XDG_RUNTIME_DIR"] = runtime_dir.string();
    env["QUARRIN_TEST_TOKEN"] = "must-not-reach-the-helper";
    env.erase("QUARRIN_RDP_BIN");
    RdpManagerOptions o;
    o.data_directory = data;
    o.environment = env;
    auto keyring = std::make_shared<testing::RecordingSecretStore>();
    rdp = std::make_shared<RdpSessionManager>(app.main(), app.background(), client, keyring, std::move(o));
    StoreServices services;
    services.main = &app.main();
    services.background = &app.background();
    services.keyring = keyring;
    services.rdp = rdp;
    store = std::make_unique<AppStore>(std::move(services), client, manager);
    store->connection().set_daemon_mcp_port(0);
    store->connection().set_min_socket_wait(std::chrono::seconds(20));
    store->set_host_key_prompt(prompt);
    bootstrap();
  }
  // The jump host and, behind it, the RDP host on `port` (the shadow server's by default).
  HostItem save_hosts(std::optional<std::uint16_t> port = std::nullopt) {
    const J jump = call(std::string(methods::kHostsCreate), J{{"name", "bastion"},
                                                              {"hostname", sshd->address()},
                                                              {"port", sshd->port()},
                                                              {"username", std::string(Sshd::kUser)},
                                                              {"auth_type", "key_file"},
                                                              {"key_path", sshd->client_key_path().string()}});
    RdpConfig config;
    config.security_mode = RdpSecurityMode::Tls;
    J extra = J::object();
    set_rdp_config(extra, config);
    HostItem host = call<HostItem>(std::string(methods::kHostsCreate), J{{"name", "desktop"},
                                                                         {"hostname", "127.0.0.1"},
                                                                         {"port", port.value_or(shadow->port())},
                                                                         {"username", "viewer"},
                                                                         {"auth_type", "password"},
                                                                         {"protocol", "rdp"},
                                                                         {"jump_host_id", jump["id"]},
                                                                         {"extra", extra}});
    run_main(app, store->assets().refresh_assets());
    return host;
  }
  std::uint32_t open(const HostItem& host) {
    return run_main(app, store->opening().open_session({.host_id = host.id})).session_id;
  }
  const SessionInfo& record(std::uint32_t id) { return store->sessions->at(id); }
  bool reaches(std::uint32_t id, SessionState state) {
    return pump_until(app, [&] { return store->sessions->contains(id) && record(id).state == state; });
  }
  // Answers the certificate question of `id` once it is the store's pending prompt.
  bool answer_prompt(std::uint32_t id, bool remember) {
    if (!pump_until(app, [&] {
          const auto& p = store->pending_rdp_cert_prompt.get();
          return p && p->session_id == id;
        }))
      return false;
    const RdpCertPrompt p = *store->pending_rdp_cert_prompt.get();
    EXPECT_EQ(p.fingerprint_sha256, shadow->fingerprint());
    store->rdp_sessions().respond_to_rdp_cert_prompt(id, p.req_id, true, remember);
    return true;
  }
  J tunnels() { return call(std::string(methods::kRdpTunnelsList), J::object()); }

  // Started once SetUp has seen that sshd can run here: constructed with the fixture, it would fail
  // a test that is to be skipped.
  std::optional<Sshd> sshd;
  std::shared_ptr<testing::TestHostKeyPrompt> prompt = std::make_shared<testing::TestHostKeyPrompt>();
  std::optional<rdp::testing::XServer> x;
  std::optional<rdp::testing::ShadowServer> shadow;
  std::shared_ptr<RdpSessionManager> rdp;
  fs::path runtime_dir, shm_dir;
};

TEST_F(RdpThroughJumpHost, TheDesktopArrivesThroughTheTunnelAndEverythingEndsWithTheTab) {
  // Frame files of an ended helper are swept at the first open; those of a running one stay.
  fs::create_directories(shm_dir);
  fs::permissions(shm_dir, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path dead = shm_dir / "quarrin-rdp-4194399-g1-0000abcd.shm";
  const fs::path live = shm_dir / ("quarrin-rdp-" + std::to_string(::getpid()) + "-g1-0000abcd.shm");
  std::ofstream(dead) << "x";
  std::ofstream(live) << "x";
  start();
  const HostItem host = save_hosts();

  const std::uint32_t id = open(host);
  EXPECT_TRUE(RdpSessionManager::is_rdp_session_id(id));
  ASSERT_TRUE(answer_prompt(id, true)) << shadow->log();
  ASSERT_TRUE(reaches(id, SessionState::Connected)) << record(id).error_message.value_or("");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));

  // The helper: exactly its argv, the reduced environment, the frame directory as its cwd.
  const pid_t helper = *rdp->helper_pid(id);
  const std::vector<std::string> argv = proc_strings(helper, "cmdline");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(fs::path(argv[0]).filename(), "quarrin-rdp");
  EXPECT_EQ(argv[1], "--parent-pid");
  EXPECT_EQ(argv[2], std::to_string(::getpid()));
  const std::set<std::string> allowed = {"PATH", "HOME",   "USER",     "LOGNAME", "TMPDIR",
                                         "LANG", "LC_ALL", "LC_CTYPE", "TZ"};
  for (const auto& kv : proc_strings(helper, "environ"))
    EXPECT_TRUE(allowed.contains(kv.substr(0, kv.find('=')))) << kv;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(helper) + "/cwd"), shm_dir);

  // The route: one tunnel through the jump host, which carried the desktop.
  const J listed = tunnels();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_TRUE(listed[0]["tunnel_id"].get<std::string>().starts_with("rdp-ssh-")) << listed.dump();
  EXPECT_EQ(listed[0]["host_id"], host.id);
  EXPECT_GT(listed[0]["bytes_rx"].get<std::uint64_t>(), 1000u) << listed.dump();

  // The frames: one file, mapped by both, private, showing the server's colour.
  ASSERT_TRUE(pump_until(app, [&] { return rdp->render_router().current_framebuffer(id) != nullptr; }));
  auto fb = rdp->render_router().current_framebuffer(id);
  const std::string path = fb->path();
  EXPECT_EQ(fs::path(path).parent_path(), shm_dir);
  EXPECT_TRUE(maps_file(::getpid(), path));
  EXPECT_TRUE(maps_file(helper, path));
  struct stat file {
  }, folder{};
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(::stat(shm_dir.c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  std::uint32_t centre = 0;
  EXPECT_TRUE(pump_until(app,
                         [&] {
                           (void)fb->with_latest_front_buffer(
                               0, [&](const std::uint8_t* px, int w, int h, int stride, std::uint32_t, std::uint64_t) {
                                 const std::uint8_t* p = px + static_cast<std::ptrdiff_t>(h / 2) * stride + (w / 2) * 4;
                                 centre = (static_cast<std::uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
                               });
                           return near_colour(centre, 0x3366cc);
                         }))
      << std::hex << centre;
  fb.reset();

  // Accept-and-remember pinned the certificate on the saved host.
  const J hosts = call(std::string(methods::kHostsList), J::object());
  std::string pinned;
  for (const auto& h : hosts)
    if (h["id"] == host.id) pinned = h["extra"]["rdp"].value("trusted_cert_sha256", "");
  EXPECT_EQ(pinned, shadow->fingerprint()) << hosts.dump();

  // Closing the tab ends the helper, its frame file and the tunnel.
  store->tab_strip().close_tab(store->tabs->front().id);
  EXPECT_TRUE(pump_until(app, [&] { return !pid_alive(helper); }));
  EXPECT_TRUE(pump_until(app, [&] { return !fs::exists(path); }));
  EXPECT_TRUE(pump_until(app, [&] { return !rdp->has_active_session(id); }));
  bool none = false;
  for (int i = 0; i < 100 && !none; ++i) {
    none = tunnels().empty();
    if (!none) run_main(app, []() -> boost::asio::awaitable<void> { co_await rt::sleep(50ms); }());
  }
  EXPECT_TRUE(none) << tunnels().dump();
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(RdpThroughJumpHost, ReconnectReplacesTheHelperAndDisconnectLeavesThePane) {
  start();
  const HostItem host = save_hosts();
  const std::uint32_t id = open(host);
  ASSERT_TRUE(answer_prompt(id, true));
  ASSERT_TRUE(reaches(id, SessionState::Connected));
  const pid_t first = *rdp->helper_pid(id);
  // The pin is in the store's copy of the host once the daemon answered the update.
  ASSERT_TRUE(pump_until(app, [&] {
    auto h = store->resolved_host(host.id);
    return h && rdp_config(*h).trusted_cert_sha256 == shadow->fingerprint();
  }));

  const SessionInfo again = run_main(app, store->reconnect().reconnect_session({.session_id = id}));
  EXPECT_EQ(again.session_id, id);
  ASSERT_TRUE(reaches(id, SessionState::Connected)) << record(id).error_message.value_or("");
  const pid_t second = *rdp->helper_pid(id);
  EXPECT_NE(second, first);
  EXPECT_TRUE(pump_until(app, [&] { return !pid_alive(first); }));
  // The remembered certificate was not asked about again.
  EXPECT_EQ(store->pending_rdp_cert_prompt.get(), std::nullopt);

  run_main(app, store->rdp_sessions().disconnect_rdp_session(id));
  EXPECT_EQ(record(id).state, SessionState::Disconnected);
  EXPECT_FALSE(rdp->has_active_session(id));
  EXPECT_TRUE(pump_until(app, [&] { return !pid_alive(second); }));
  ASSERT_EQ(store->tabs->size(), 1u);
  EXPECT_EQ(store->tabs->front().active_session_id(), id);
}

TEST_F(RdpThroughJumpHost, AClosedTargetPortBehindTheJumpHostIsRefused) {
  start();
  const HostItem host = save_hosts(ssh::testing::free_tcp_port());
  const std::uint32_t id = open(host);
  ASSERT_TRUE(reaches(id, SessionState::Error));
  EXPECT_EQ(record(id).error_code, "rdp_port_refused") << record(id).error_message.value_or("");
  EXPECT_NE(record(id).error_message.value_or("").find("remote RDP port refused connection"), std::string::npos)
      << record(id).error_message.value_or("");
  // Refused before a helper started: nothing runs and no route is left open.
  EXPECT_FALSE(rdp->has_active_session(id));
  EXPECT_TRUE(tunnels().empty()) << tunnels().dump();
}

TEST_F(RdpThroughJumpHost, QuittingWithTwoSessionsLeavesNoHelper) {
  start();
  const HostItem host = save_hosts();
  const std::uint32_t a = open(host);
  ASSERT_TRUE(answer_prompt(a, true));
  ASSERT_TRUE(reaches(a, SessionState::Connected));
  ASSERT_TRUE(pump_until(app, [&] {
    auto h = store->resolved_host(host.id);
    return h && rdp_config(*h).trusted_cert_sha256.has_value();
  }));
  const std::uint32_t b = open(host);
  ASSERT_TRUE(reaches(b, SessionState::Connected));
  const pid_t pa = *rdp->helper_pid(a), pb = *rdp->helper_pid(b);

  // The window's quit: the store's bounded shutdown, then the blocking close at the last moment.
  const auto start = std::chrono::steady_clock::now();
  run_main(app, store->connection().shutdown());
  rdp->close_all_sessions_now();
  // The bound plus scheduling slack: two helpers and a jump host's tunnel end on two busy cores.
  EXPECT_LT(std::chrono::steady_clock::now() - start, StoreConnection::kShutdownLimit + 1500ms);
  EXPECT_TRUE(testing::wait_until([&] { return !pid_alive(pa) && !pid_alive(pb); }, 1s));
}

}  // namespace
}  // namespace quarrin::app
