// The real quarrin-rdp, driven over its standard streams exactly as the application drives it:
// its command line, how it ends, its frame loop, and RDP sessions against FreeRDP's shadow server
// on an X server of the test's own and against the project's test RDP server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "quarrin/rdp/wire.hpp"
#include "quarrin/testing/files.hpp"
#include "quarrin/testing/peers.hpp"
#include "rdp_peers.hpp"

using namespace quarrin::rdp;
using namespace quarrin::rdp::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kStateChanged = 129, kSurfaceReady = 130, kFrameReady = 131, kCertPrompt = 133, kCursorUpdate = 134,
              kPong = 135;

std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string mouse(std::uint16_t flags, std::uint16_t x, std::uint16_t y, std::int16_t wheel = 0) {
  return be(flags, 2) + be(x, 2) + be(y, 2) + be(static_cast<std::uint16_t>(wheel), 2) + be(0, 4);
}
std::string key(std::uint16_t scancode, std::uint16_t flags, std::uint32_t code = 0) {
  return be(scancode, 2) + be(flags, 2) + be(code, 4);
}

// What the helper said while a test waited for something else: the types of the frames passed
// over, each state change with its JSON, and its standard error.
std::string seen(const Helper& h) {
  std::string out = "frames passed over:";
  for (const auto& f : h.skipped)
    out += " [" + std::to_string(f.type) + (f.type == kStateChanged ? " " + f.payload : std::string()) + "]";
  return out + "\nstderr:\n" + h.stderr_text();
}

// Runs the helper to its end with `args`; its exit code and standard error.
std::pair<int, std::string> run_helper(const quarrin::testing::TempDir& dir, std::vector<std::string> args) {
  Helper h(dir.path(), std::move(args));
  h.process().close_in();
  const auto code = h.process().wait_exit(kWait);
  return {code.value_or(-1), h.stderr_text()};
}

TEST(RdpHelperProcess, CommandLine) {
  quarrin::testing::TempDir dir;
  const std::string invalid = "[quarrin-rdp] invalid --parent-pid (must be in (1, 2147483647])\n";
  const std::string usage = "Usage: quarrin-rdp [--version | --self-test | --parent-pid <pid> [--key-gate <fd>]]\n";
  const std::string bad_gate = "[quarrin-rdp] invalid --key-gate descriptor\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"--parent-pid", "1"}, 2, invalid},
      {{"--parent-pid", "0"}, 2, invalid},
      {{"--parent-pid", "-5"}, 2, invalid},
      {{"--parent-pid", "2147483648"}, 2, invalid},
      {{"--parent-pid", "12a"}, 2, invalid},
      {{"--parent-pid", ""}, 2, invalid},
      {{"--parent-pid"}, 2, usage},
      {{"--bogus"}, 2, usage},
      {{"--bogus", "--version"}, 2, usage},
      {{"--parent-pid", "2", "--parent-pid", "x"}, 2, invalid},
      {{"--parent-pid", "2147483647"}, 0, ""},  // starts, then its input ends
      {{"--key-gate", "x"}, 2, bad_gate},
      {{"--key-gate"}, 2, usage},
      // A descriptor that is no gate: the keys come through the application, as without one.
      {{"--key-gate", "9"}, 0, "[quarrin-rdp] the key gate is not usable; keys come through the application\n"},
  };
  for (const auto& c : cases) {
    const auto [code, err] = run_helper(dir, c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(code, c.code) << line;
    EXPECT_EQ(err, c.err) << line;
  }
  const std::string version = run_capture({helper_binary(), "--version", "--bogus"});
  EXPECT_EQ(version, "quarrin-rdp (FreeRDP 2.11.7)\n");
}

std::set<std::string> tmp_entries() {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    const std::string name = e.path().filename().string();
    // The self-test's own scratch names only: the window cases' folders ("quarrin-rdp_clipboard.*")
    // come and go in /tmp while other runs go on beside this one.
    if (name.starts_with("quarrin-rdp-selftest") || name.starts_with("quarrin-rdp-clip-test")) names.insert(name);
  }
  return names;
}

// Its scratch folders go under TMPDIR, one of this case's own: other cases and runs beside it make
// and remove folders of the same names in /tmp.
TEST(RdpHelperProcess, SelfTestPassesTwiceAndLeavesNothingBehind) {
  quarrin::testing::TempDir dir;
  const fs::path scratch = dir.path() / "tmp";
  fs::create_directory(scratch);
  const auto before = tmp_entries();
  for (const auto& args : {std::vector<std::string>{"--self-test"}, {"--parent-pid", "2", "--self-test", "--bogus"}}) {
    Helper h(dir.path(), args, {"TMPDIR=" + scratch.string()});
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(h.process().out(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(h.process().wait_exit(kWait), 0) << h.stderr_text();
    EXPECT_EQ(out, "quarrin-rdp self-test PASSED (FreeRDP 2.11.7)\n");
  }
  EXPECT_TRUE(fs::is_empty(scratch));
  // Nor in /tmp: no name there that was not there before (others' may have gone meanwhile).
  std::set<std::string> added;
  for (const auto& name : tmp_entries())
    if (!before.contains(name)) added.insert(name);
  EXPECT_TRUE(added.empty()) << *added.begin();
}

TEST(RdpHelperProcess, HowItEnds) {
  quarrin::testing::TempDir dir;
  {
    // Input closed between frames: a clean end.
    Helper h(dir.path());
    h.send(8, be(1, 8));
    ASSERT_TRUE(h.next_of(kPong));
    h.process().close_in();
    EXPECT_EQ(h.process().wait_exit(kWait), 0);
  }
  {
    // Input ending inside a frame: a framing error.
    Helper h(dir.path());
    h.process().write(
        std::string("QD\x08\x00\x00\x00\x00\x01\x00\x00\x00\x08"
                    "abc",
                    15));
    h.process().close_in();
    EXPECT_EQ(h.process().wait_exit(kWait), 1);
    EXPECT_NE(h.stderr_text().find("[quarrin-rdp] protocol framing error on stdin; exiting\n"), std::string::npos);
  }
  for (int sig : {SIGTERM, SIGINT}) {
    Helper h(dir.path());
    h.send(8, be(1, 8));
    ASSERT_TRUE(h.next_of(kPong));
    h.process().signal(sig);
    EXPECT_EQ(h.process().wait_exit(kWait), 0) << sig;
  }
  {
    // The parent named on the command line goes away.
    Process parent({"/bin/sleep", "600"}, {}, dir / "sleep.log");
    Helper h(dir.path(), {"--parent-pid", std::to_string(parent.pid())});
    h.send(8, be(1, 8));
    ASSERT_TRUE(h.next_of(kPong));
    parent.signal(SIGKILL);
    parent.wait_exit(kWait);
    EXPECT_EQ(h.process().wait_exit(kWait), 0);
  }
  {
    // The parent named in a connect request goes away.
    Process parent({"/bin/sleep", "600"}, {}, dir / "sleep2.log");
    Helper h(dir.path());
    h.send_json(1, {{"host", "127.0.0.1"}, {"port", free_port()}, {"parent_pid", parent.pid()}});
    ASSERT_TRUE(h.state("error", "config"));  // no shm_dir, but the pid is taken
    parent.signal(SIGKILL);
    parent.wait_exit(kWait);
    EXPECT_EQ(h.process().wait_exit(kWait), 0);
  }
  {
    // Nobody reads its frames any more.
    Helper h(dir.path());
    h.process().close_out();
    h.send(8, be(1, 8));
    EXPECT_EQ(h.process().wait_exit(kWait), 0);
  }
}

TEST(RdpHelperProcess, TheFrameLoopAnswersAndIgnoresAsItShould) {
  quarrin::testing::TempDir dir;
  Helper h(dir.path());
  h.send(0x2a, "whatever");
  h.send(3, std::string(11, 'x'));  // a mouse event of the wrong size: dropped silently
  h.send(3, std::string(13, 'x'));
  h.send(9, R"({"action":"nope"})");
  h.send(7, "not json");
  h.send(8, be(0x0102030405060708ull, 8));
  auto pong = h.next(kWait);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, kPong);
  EXPECT_EQ(pong->payload, be(0x0102030405060708ull, 8));
  EXPECT_EQ(pong->seq, 1u);

  const std::string secret = "canary-pass-4242";
  h.send(1, R"({"host":"h","password":")" + secret + R"(",)");  // cut short
  auto bad = h.state("error", "config");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["message"], "Malformed RDP connect request");
  EXPECT_EQ((*bad)["error_code"], "RDP_INVALID_CONNECT_JSON");
  h.send_json(1, {{"host", "127.0.0.1"}, {"password", secret}});
  auto no_dir = h.state("error", "config");
  ASSERT_TRUE(no_dir);
  EXPECT_EQ((*no_dir)["message"], "Missing shm_dir in connect payload");
  EXPECT_EQ((*no_dir)["error_code"], "RDP_INVALID_SHM_DIR");
  h.send(10, R"({"paths":1})");
  h.send(11, R"({"offer_id":1})");
  h.send(12, R"({"offer_id":"1"})");

  // Nothing listens on this port: the attempt fails with FreeRDP's error.
  h.send_json(1, connect_request(free_port(), dir / "shm", {{"password", secret}}));
  ASSERT_TRUE(h.state("connecting", "tcp"));
  auto failed = h.state("error", "connect");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error_code"], "ERRCONNECT_CONNECT_TRANSPORT_FAILED");
  h.process().close_in();
  EXPECT_EQ(h.process().wait_exit(kWait), 0);

  const std::string err = h.stderr_text();
  EXPECT_NE(err.find("[quarrin-rdp] ignoring unknown frame type 0x2a\n"), std::string::npos);
  EXPECT_NE(err.find("[quarrin-rdp] invalid RDP_FRAME_CONNECT JSON\n"), std::string::npos);
  EXPECT_NE(err.find("[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILES JSON\n"), std::string::npos);
  EXPECT_NE(err.find("[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILE_FETCH JSON\n"), std::string::npos);
  EXPECT_NE(err.find("[quarrin-rdp] invalid RDP_FRAME_CLIPBOARD_FILE_CANCEL JSON\n"), std::string::npos);
  EXPECT_NE(err.find("freerdp_connect failed: ERRCONNECT_CONNECT_TRANSPORT_FAILED"), std::string::npos);
  EXPECT_EQ(err.find("mouse"), std::string::npos);
  EXPECT_EQ(err.find(secret), std::string::npos);  // nothing of a connect request reaches a log line
}

// ---- Against FreeRDP's shadow server ------------------------------------------------------------

// A surface announced by the helper, mapped as the application maps it.
struct Mapped {
  explicit Mapped(const json& ready) : path(ready["shm_path"]), stride(ready["stride"]), slot_size(ready["slot_size"]) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    fstat(fd, &st);
    length = static_cast<std::size_t>(st.st_size);
    base = static_cast<std::uint8_t*>(mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
  }
  ~Mapped() { munmap(base, length); }
  // The pixel at (x, y) of the front slot as 0xRRGGBB.
  std::uint32_t front_pixel(std::uint32_t x, std::uint32_t y) const {
    auto* h = reinterpret_cast<RdpShmHeader*>(base);
    const std::uint8_t* p = base + rdp_shm_slot_offset(rdp_shm_load_front_index(h), slot_size) + y * stride + x * 4;
    return (static_cast<std::uint32_t>(p[2]) << 16) | (p[1] << 8) | p[0];
  }
  std::string path;
  std::uint32_t stride;
  std::uint64_t slot_size;
  std::size_t length = 0;
  std::uint8_t* base = nullptr;
};

bool near_colour(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF)) > 12) return false;
  }
  return true;
}

class RdpShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    x.emplace(dir.path());
    shadow.emplace(*x, dir.path(), ShadowServer::Options{});
    QUARRIN_NEED_PEER(shadow->unavailable_reason());
    shm = dir.path() / "shm";
    fs::create_directory(shm);
    fs::permissions(shm, fs::perms::owner_all);
  }
  void paint(const char* colour) {
    run_capture({which("display"), "-window", "root", "-size", "64x64", std::string("xc:") + colour}, x->env());
  }
  std::string x_output(const std::vector<std::string>& argv) { return run_capture(argv, x->env()); }
  // Connects and answers the certificate prompt; the surface-ready message.
  std::optional<json> connect_accepting(Helper& h, bool remember = false) {
    h.send_json(1, connect_request(shadow->port(), shm));
    auto prompt = h.next_of(kCertPrompt);
    if (!prompt) return std::nullopt;
    h.send_json(7, {{"req_id", prompt->json()["req_id"]}, {"accept", true}, {"remember", remember}});
    auto ready = h.next_of(kSurfaceReady);
    if (!ready) return std::nullopt;
    return ready->json();
  }

  quarrin::testing::TempDir dir;
  std::optional<XServer> x;
  std::optional<ShadowServer> shadow;
  fs::path shm;
};

TEST_F(RdpShadow, TheCertificateIsPutToTheUserAndTheDesktopArrives) {
  paint("#3366cc");
  Helper h(dir.path());
  h.send_json(1, connect_request(shadow->port(), shm));
  ASSERT_TRUE(h.state("connecting", "tcp"));
  ASSERT_TRUE(h.state("connecting", "cert_verify"));
  auto prompt = h.next_of(kCertPrompt);
  ASSERT_TRUE(prompt);
  const json p = prompt->json();
  EXPECT_EQ(p["fingerprint_sha256"], shadow->fingerprint());
  EXPECT_EQ(p["host"], "127.0.0.1");
  EXPECT_EQ(p["port"], shadow->port());
  EXPECT_EQ(p["is_changed"], false);
  EXPECT_EQ(p["is_gateway"], false);
  EXPECT_TRUE(p["old_fingerprint"].is_null());

  // While the prompt waits, pings are answered (the session does not stream yet).
  h.send(8, be(5, 8));
  auto waiting_pong = h.next_of(kPong);
  ASSERT_TRUE(waiting_pong);
  EXPECT_EQ(waiting_pong->payload, be(5, 8));
  // A rejection ends the attempt in an error.
  h.send_json(7, {{"req_id", p["req_id"]}, {"accept", false}});
  auto rejected = h.state("error", "connect");
  ASSERT_TRUE(rejected);
  // A disconnect while the prompt waits ends it as a rejection: the attempt was cancelled.
  h.send_json(1, connect_request(shadow->port(), shm));
  ASSERT_TRUE(h.next_of(kCertPrompt));
  h.send(2);
  ASSERT_TRUE(h.state("disconnected", "cancelled"));

  // An acceptance: surface, connected, frames with the painted colour, then a repaint.
  auto ready = connect_accepting(h);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["generation"], 1);
  EXPECT_EQ((*ready)["width"], 1024);
  EXPECT_EQ((*ready)["height"], 768);
  EXPECT_EQ((*ready)["pixel_format"], "bgra8888");
  ASSERT_TRUE(h.state("connected", "ready"));
  Mapped frames(*ready);
  struct stat st {};
  ASSERT_EQ(stat(frames.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(quarrin::testing::eventually([&] {
    h.next_of(kFrameReady, std::chrono::milliseconds(200));
    return near_colour(frames.front_pixel(512, 384), 0x3366cc);
  })) << std::hex
      << frames.front_pixel(512, 384);
  paint("#cc3300");
  ASSERT_TRUE(quarrin::testing::eventually([&] {
    h.next_of(kFrameReady, std::chrono::milliseconds(200));
    return near_colour(frames.front_pixel(512, 384), 0xcc3300);
  })) << std::hex
      << frames.front_pixel(512, 384);

  // Pings are answered while the worker ticks.
  h.send(8, be(77, 8));
  auto pong = h.next_of(kPong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, be(77, 8));

  // A disconnect ends the session and removes its frame file.
  h.send(2);
  ASSERT_TRUE(h.state("disconnected", "closed"));
  EXPECT_FALSE(fs::exists(frames.path));
}

TEST_F(RdpShadow, PinsAndRememberedAcceptances) {
  Helper h(dir.path());
  const std::string fp = shadow->fingerprint();
  std::string lower = "sha256:";
  for (char c : fp) lower += c == ':' ? ' ' : static_cast<char>(std::tolower(c));
  h.send_json(1, connect_request(shadow->port(), shm, {{"trusted_cert_sha256", lower}}));
  ASSERT_TRUE(h.state("connected", "ready"));
  for (const auto& f : h.skipped) EXPECT_NE(f.type, kCertPrompt);
  h.send(2);
  ASSERT_TRUE(h.state("disconnected", "closed"));

  const std::string wrong = "AA" + fp.substr(2);
  h.send_json(1, connect_request(shadow->port(), shm, {{"trusted_cert_sha256", wrong}}));
  auto prompt = h.next_of(kCertPrompt);
  ASSERT_TRUE(prompt) << seen(h);
  EXPECT_EQ(prompt->json()["is_changed"], true);
  EXPECT_EQ(prompt->json()["old_fingerprint"], wrong);
  h.send_json(7, {{"req_id", prompt->json()["req_id"]}, {"accept", true}, {"remember", true}});
  ASSERT_TRUE(h.state("connected", "ready"));
  h.send(2);
  ASSERT_TRUE(h.state("disconnected", "closed"));

  // The remembered fingerprint lets the next connect of this process through.
  h.skipped.clear();
  h.send_json(1, connect_request(shadow->port(), shm));
  ASSERT_TRUE(h.state("connected", "ready"));
  for (const auto& f : h.skipped) EXPECT_NE(f.type, kCertPrompt);

  // A connect while connected replaces the session: the first one ends before the next begins.
  h.send_json(1, connect_request(shadow->port(), shm));
  ASSERT_TRUE(h.state("disconnected", "closed"));
  ASSERT_TRUE(h.state("connecting", "tcp"));
  ASSERT_TRUE(h.state("connected", "ready"));
}

TEST_F(RdpShadow, EndingTheHelperRemovesItsFrameFileUnlessItIsKilled) {
  for (int how : {SIGTERM, 0, -1, SIGKILL}) {
    std::optional<Process> parent;
    std::vector<std::string> args;
    if (how == -1) {
      parent.emplace(std::vector<std::string>{"/bin/sleep", "600"}, std::vector<std::string>{}, dir / "sleep.log");
      args = {"--parent-pid", std::to_string(parent->pid())};
    }
    Helper h(dir.path(), args);
    auto ready = connect_accepting(h);
    ASSERT_TRUE(ready) << how;
    ASSERT_TRUE(h.state("connected", "ready"));
    const std::string path = (*ready)["shm_path"];
    ASSERT_TRUE(fs::exists(path));
    if (how == 0) {
      h.process().close_in();
    } else if (how == -1) {
      parent->signal(SIGKILL);
      parent->wait_exit(kWait);  // reaped, as the application's own parent would
    } else {
      h.process().signal(how);
    }
    const auto code = h.process().wait_exit(kWait);
    if (how == SIGKILL) {
      EXPECT_EQ(code, 128 + SIGKILL);
      EXPECT_TRUE(fs::exists(path));  // left for the application's sweep
      fs::remove(path);
    } else {
      EXPECT_EQ(code, 0) << how << h.stderr_text();
      EXPECT_FALSE(fs::exists(path)) << how;
    }
  }
}

TEST_F(RdpShadow, InputReachesTheServersDisplay) {
  Helper h(dir.path());
  ASSERT_TRUE(connect_accepting(h));
  ASSERT_TRUE(h.state("connected", "ready"));
  Process xev({which("xev"), "-root", "-event", "keyboard", "-event", "button"}, x->env(), dir / "xev.log");
  // xev reads its events on standard output; collect it on a thread of its own.
  std::string events;
  std::mutex m;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(xev.out(), buf, sizeof buf)) > 0) {
      std::lock_guard lock(m);
      events.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto seen = [&](const std::string& text) {
    std::lock_guard lock(m);
    return events.find(text) != std::string::npos;
  };
  // xev has selected its events once a first move shows (moves are not selected: use a key).
  ASSERT_TRUE(quarrin::testing::eventually([&] {
    h.send(4, key(0x1E, 1));
    h.send(4, key(0x1E, 2));
    return seen("keysym 0x61, a");
  }));

  h.send(3, mouse(mouse_flags::kMove, 300, 200));
  ASSERT_TRUE(quarrin::testing::eventually([&] {
    return x_output({which("xdotool"), "getmouselocation"}).find("x:300 y:200") != std::string::npos;
  }));
  h.send(3, mouse(mouse_flags::kDown | mouse_flags::kLeft, 300, 200));
  h.send(3, mouse(mouse_flags::kLeft, 300, 200));
  h.send(3, mouse(mouse_flags::kWheel, 300, 200, 120));
  h.send(3, mouse(mouse_flags::kWheel, 300, 200, -120));
  h.send(4, key(0x10, 1));  // q down, up
  h.send(4, key(0x10, 2));
  h.send_json(9, {{"action", "ctrl_alt_del"}});
  h.send_json(9, {{"action", "alt_tab"}});
  h.send_json(9, {{"action", "ctrl_shift_esc"}});
  h.send_json(9, {{"action", "win_key"}});
  h.send_json(9, {{"action", "print_screen"}});
  h.send(4, key(0x1F, 1));  // s: the last key, to know everything before it arrived
  h.send(4, key(0x1F, 2));
  // Its press and its release both name the key: the release is the last event sent.
  auto s_events = [&] {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (auto at = events.find("keysym 0x73, s"); at != std::string::npos; at = events.find("keysym 0x73, s", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(quarrin::testing::eventually([&] { return s_events() >= 2; })) << events;
  xev.signal(SIGTERM);
  reader.join();

  // The presses and releases in the order they were sent.
  std::vector<std::string> seq;
  std::istringstream lines(events);
  std::string line, kind;
  while (std::getline(lines, line)) {
    if (line.rfind("KeyPress", 0) == 0) kind = "+";
    if (line.rfind("KeyRelease", 0) == 0) kind = "-";
    if (line.rfind("ButtonPress", 0) == 0) kind = "b+";
    if (line.rfind("ButtonRelease", 0) == 0) kind = "b-";
    const auto ks = line.find("keysym 0x");
    if (ks != std::string::npos) {
      const auto comma = line.find(", ", ks);
      seq.push_back(kind + line.substr(comma + 2, line.find(')', comma) - comma - 2));
    }
    const auto button = line.find("button ");
    if (button != std::string::npos && kind[0] == 'b') seq.push_back(kind + line.substr(button + 7, 1));
  }
  std::string joined;
  for (const auto& s : seq) joined += s + " ";
  EXPECT_NE(joined.find("b+1 b-1 b+4 b-4 b+5 b-5 +q -q "
                        "+Control_L +Alt_L +Delete -Delete -Alt_L -Control_L "
                        "+Alt_L +Tab -Tab -Alt_L "
                        "+Control_L +Shift_L +Escape -Escape -Shift_L -Control_L "
                        "+Super_L -Super_L +Print -Print +s -s"),
            std::string::npos)
      << joined;
}

TEST(RdpHelperNla, ASamFileDecides) {
  quarrin::testing::TempDir dir;
  const std::string hash_tool = which("winpr-hash");
  QUARRIN_NEED_PEER(hash_tool.empty() ? "winpr-hash is not installed (package winpr-utils)" : "");
  std::string line = run_capture({hash_tool, "-u", "alice", "-p", "Right-Pass-1", "-f", "sam"});
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::ofstream(dir / "sam") << line << "\n";
  XServer x(dir.path());
  ShadowServer shadow(x, dir.path(), {"nla", (dir / "sam").string()});
  QUARRIN_NEED_PEER(shadow.unavailable_reason());
  fs::create_directory(dir / "shm");
  Helper h(dir.path());
  auto attempt = [&](const std::string& password) {
    h.send_json(1, connect_request(shadow.port(), dir / "shm",
                                   {{"username", "alice"}, {"password", password}, {"security_mode", "nla"}}));
    auto prompt = h.next_of(kCertPrompt);
    if (prompt) h.send_json(7, {{"req_id", prompt->json()["req_id"]}, {"accept", true}});
  };
  attempt("Wrong-Pass-2");
  auto failed = h.state("error", "connect");
  ASSERT_TRUE(failed);
  // The shadow server drops a client whose NTLM check fails: FreeRDP names what it saw.
  EXPECT_EQ((*failed)["error_code"].get<std::string>().rfind("ERRCONNECT_", 0), 0u) << *failed;
  attempt("Right-Pass-1");
  ASSERT_TRUE(h.state("connected", "ready"));
  h.process().close_in();
  EXPECT_EQ(h.process().wait_exit(kWait), 0);
  EXPECT_EQ(h.stderr_text().find("Pass-"), std::string::npos);
}

// ---- Against the project's test RDP server ------------------------------------------------------

class RdpTestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.emplace(dir.path());
    QUARRIN_NEED_PEER(server->unavailable_reason());
    fs::create_directory(dir.path() / "shm");
  }
  std::optional<json> connect(Helper& h) {
    h.send_json(1, connect_request(server->port(), dir.path() / "shm"));
    auto prompt = h.next_of(kCertPrompt);
    if (!prompt) return std::nullopt;
    h.send_json(7, {{"req_id", prompt->json()["req_id"]}, {"accept", true}});
    auto ready = h.next_of(kSurfaceReady);
    if (!ready || !h.state("connected", "ready")) return std::nullopt;
    return ready->json();
  }
  bool logged(const std::string& line) {
    return quarrin::testing::eventually([&] {
      for (const auto& l : server->input()) {
        if (l == line) return true;
      }
      return false;
    });
  }
  quarrin::testing::TempDir dir;
  std::optional<TestRdpServer> server;
};

TEST_F(RdpTestServer, KeysAndTheWheelArriveAsTheirRdpEvents) {
  Helper h(dir.path());
  ASSERT_TRUE(connect(h));
  h.send(4, key(0, key_flags::kUnicode, 0xE9));
  h.send(4, key(0, key_flags::kUnicode | key_flags::kRelease, 0x1F600));
  h.send(4, key(0x4D, key_flags::kDown | key_flags::kExtended));
  h.send(4, key(0x3A, key_flags::kSync, 0x4));
  h.send(3, mouse(mouse_flags::kWheel, 10, 20, -300));
  h.send(3, mouse(mouse_flags::kHWheel, 10, 20, -1));
  h.send(3, mouse(mouse_flags::kExtra1 | mouse_flags::kDown, 10, 20));
  h.send_json(9, {{"action", "print_screen"}});
  ASSERT_TRUE(logged("key flags=8100 code=37"));
  const auto lines = server->input();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // A Unicode press goes out without flags; the server's side reads that as a press (4000).
  EXPECT_NE(all.find("unicode flags=4000 code=00e9\n"
                     "unicode flags=8000 code=d83d\n"
                     "unicode flags=8000 code=de00\n"
                     "key flags=4100 code=4d\n"
                     "sync flags=4\n"
                     "mouse flags=0301 x=10 y=20\n"
                     "mouse flags=05ff x=10 y=20\n"
                     "extmouse flags=8001 x=10 y=20\n"
                     "key flags=4100 code=37\n"
                     "key flags=8100 code=37\n"),
            std::string::npos)
      << all;

  // A burst: keys sent while the session's loop waits go out from the reader, the rest through
  // the loop's queue; the server sees them in the order sent (among its other lines, such as the
  // clipboard channel's announcement whenever it comes).
  std::string burst;
  for (int i = 0; i < 300; ++i) {
    const int code = 0x10 + i % 0x30;
    h.send(4, key(static_cast<std::uint16_t>(code), i % 2 ? key_flags::kRelease : key_flags::kDown));
    char line[48];
    std::snprintf(line, sizeof line, "key flags=%04x code=%02x\n", i % 2 ? 0x8000 : 0x4000, code);
    burst += line;
  }
  std::string keys;
  ASSERT_TRUE(quarrin::testing::eventually([&] {
    keys.clear();
    for (const auto& l : server->input()) {
      if (l.starts_with("key ")) keys += l + "\n";
    }
    return keys.ends_with(burst);
  })) << keys;
}

TEST_F(RdpTestServer, InputBeforeTheSessionIsReadyIsDropped) {
  Helper h(dir.path());
  h.send_json(1, connect_request(server->port(), dir.path() / "shm"));
  auto prompt = h.next_of(kCertPrompt);
  ASSERT_TRUE(prompt);
  h.send(4, key(0x10, key_flags::kDown));  // while the prompt waits
  h.send(5, be(800, 4) + be(600, 4) + be(100, 4));
  h.send_json(7, {{"req_id", prompt->json()["req_id"]}, {"accept", true}});
  ASSERT_TRUE(h.state("connected", "ready"));
  h.send(4, key(0x11, key_flags::kDown));
  ASSERT_TRUE(logged("key flags=4000 code=11"));
  for (const auto& l : server->input()) EXPECT_NE(l, "key flags=4000 code=10");
}

TEST_F(RdpTestServer, CursorUpdates) {
  Helper h(dir.path());
  ASSERT_TRUE(connect(h));
  server->command("pointer");
  auto custom = h.next_of(kCursorUpdate);
  ASSERT_TRUE(custom);
  const json c = custom->json();
  EXPECT_EQ(c["kind"], "custom");
  EXPECT_EQ(c["visible"], true);
  EXPECT_EQ(c["width"], 32);
  EXPECT_EQ(c["height"], 32);
  EXPECT_EQ(c["hotspot_x"], 3);
  EXPECT_EQ(c["hotspot_y"], 4);
  EXPECT_EQ(c["bgra_base64"].get<std::string>().size(), 4u * ((32 * 32 * 4 + 2) / 3));
  server->command("pointer-null");
  auto hidden = h.next_of(kCursorUpdate);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->json()["kind"], "hidden");
  EXPECT_EQ(hidden->json()["visible"], false);
  EXPECT_TRUE(hidden->json()["bgra_base64"].is_null());
  server->command("pointer-default");
  auto def = h.next_of(kCursorUpdate);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->json()["kind"], "default");
}

TEST_F(RdpTestServer, ADesktopResizeBringsTheNextGenerationBeforeItsFrames) {
  Helper h(dir.path());
  auto first = connect(h);
  ASSERT_TRUE(first);
  ASSERT_TRUE(h.next_of(kFrameReady));
  server->command("resize 800 600");
  // Frames of generation 1 may still come; the first frame of generation 2 follows its surface.
  bool announced = false;
  while (true) {
    auto f = h.next(kWait);
    ASSERT_TRUE(f);
    if (f->type == kSurfaceReady) {
      const json j = f->json();
      EXPECT_EQ(j["generation"], 2);
      EXPECT_EQ(j["width"], 800);
      EXPECT_EQ(j["height"], 600);
      EXPECT_FALSE(fs::exists((*first)["shm_path"].get<std::string>()));  // the old file went first
      announced = true;
    }
    if (f->type == kFrameReady && f->payload.substr(0, 4) == be(2, 4)) break;
  }
  EXPECT_TRUE(announced);

  // Sizes one after another, as a drag brings them: what each replaced is let go, so the helper
  // holds one frame file, the newest, however many sizes came before it.
  std::string newest;
  // The server takes a size once the client is active at the one before (the first, then 800x600).
  ASSERT_TRUE(quarrin::testing::eventually([&] { return server->activations() >= 2; }));
  for (const char* size : {"1280 800", "1024 768", "1600 900", "800 600"}) {
    const std::size_t active = server->activations();
    server->command(std::string("resize ") + size);
    auto surface = h.next_of(kSurfaceReady);
    ASSERT_TRUE(surface) << seen(h);
    newest = surface->json()["shm_path"].get<std::string>();
    ASSERT_TRUE(quarrin::testing::eventually([&] { return server->activations() > active; })) << seen(h);
  }
  std::vector<std::string> mapped;
  std::ifstream maps("/proc/" + std::to_string(h.process().pid()) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(".shm") != std::string::npos) mapped.push_back(line.substr(line.find('/')));
  }
  EXPECT_EQ(mapped, std::vector<std::string>{newest});
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir.path() / "shm")) {
    if (e.path().extension() == ".shm") files.push_back(e.path().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{newest});
}

// A desktop made wider than the one connected (full screen on a larger screen) still draws the
// bitmaps a server sends as wide as its rows, and the server's beeps are taken without a word.
TEST_F(RdpTestServer, AWidenedDesktopDrawsWholeRowsAndBeepsAreQuiet) {
  Helper h(dir.path());
  ASSERT_TRUE(connect(h));
  server->command("resize 1280 800");
  auto widened = h.next_of(kSurfaceReady);
  ASSERT_TRUE(widened) << seen(h);
  ASSERT_EQ(widened->json()["width"], 1280);
  const Mapped frame(widened->json());
  auto painted = [&](std::uint32_t colour) {
    return quarrin::testing::eventually([&] {
      while (h.next(std::chrono::milliseconds(50))) {
      }
      return frame.front_pixel(1270, 8) == colour && frame.front_pixel(10, 8) == colour;
    });
  };
  // The server takes commands again once the widened desktop is active, which its paint shows.
  ASSERT_TRUE(painted(0x336699)) << h.stderr_text();
  server->command("beep");
  server->command("beep");
  server->command("strip 40c040");
  EXPECT_TRUE(painted(0x40c040)) << std::hex << frame.front_pixel(1270, 8) << "\n" << h.stderr_text();
  const std::string err = h.stderr_text();
  EXPECT_EQ(err.find("play_sound"), std::string::npos) << err;
  EXPECT_EQ(err.find("failed"), std::string::npos) << err;
}

// A size the helper cannot show ends the session, naming the size, instead of leaving it
// "connected" with no picture and keys that go nowhere; 0 x 0 included, which is no "cancelled"
// connection.
TEST_F(RdpTestServer, ADesktopSizeBeyondTheFrameBufferEndsTheSessionWithItsReason) {
  for (const char* size : {"2149 5054", "0 0"}) {
    SCOPED_TRACE(size);
    Helper h(dir.path());
    ASSERT_TRUE(connect(h));
    server->command(std::string("resize ") + size);
    auto ended = h.state("error");
    ASSERT_TRUE(ended) << seen(h);
    EXPECT_EQ((*ended)["stage"], "session");
    EXPECT_EQ((*ended)["error_code"], "RDP_DESKTOP_SIZE_REFUSED");
    std::string named = size;
    named.replace(named.find(' '), 1, " x ");
    EXPECT_NE((*ended)["message"].get<std::string>().find("asked for a desktop of " + named + " pixels"),
              std::string::npos)
        << *ended;
  }
}

}  // namespace
