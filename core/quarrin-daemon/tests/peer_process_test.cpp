// Peer sessions of the built quarrin-core, driven over gui.sock (and mcp.sock) by an independent
// client (tests/peer_client.py) against stand-in Brisle machines (quarrin-peer-host-double), a
// real sshd, an HTTP server and curl: quick connects, peer terminals, SSH through a peer, a port
// forward through a peer, remote files with their fault modes, the tunnel probe's guidance, the
// hub methods and AI commands on peer terminals in bash and fish.
#include <fstream>

#include <fmt/format.h>

#include "peer_double.hpp"
#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using lanthe::testing::HostDouble;
using lanthe::testing::HubDouble;
using ssh::testing::ChildProcess;
using ssh::testing::free_tcp_port;
using ssh::testing::Sshd;

TEST(PeerProgram, IndependentClientReachesPeerMachinesThroughTheDaemon) {
  if (auto why = Sshd::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/fish")) {
    if (std::getenv("CI")) FAIL() << "fish is not installed";
    GTEST_SKIP() << "fish is not installed";
  }
  Sshd sshd;
  HostDouble peer({"--grant", "terminal"});
  HostDouble faulty({"--grant", "terminal", "--fault", "file-wrong-digest"});
  // Behind a hub: it registers its device there and publishes a one-time code.
  HubDouble hub;
  std::vector<std::string> behind_hub{"--grant", "terminal", "--code", "AB12CD34"};
  for (auto& a : hub.host_args()) behind_hub.push_back(a);
  HostDouble hubbed(behind_hub);
  // A node of the same hub's key whose signalling port nobody listens on.
  const std::string dead_uri = "sorvane://node/import?host=127.0.0.1%3A" + std::to_string(free_tcp_port()) +
                               "&key=" + hub.server_pubkey_hex + "&name=dead";
  TempDir tmp;
  const fs::path data = tmp / "data", www = tmp / "www", downloads = tmp / "downloads";
  fs::create_directories(www);
  fs::create_directories(downloads);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  { std::ofstream(www / "payload.txt") << std::string(100000, 'w'); }
  {
    // 8 MB the peer serves, not compressible (50 MB run in the benchmark: this build is instrumented).
    std::ofstream big(peer.dir.path() / "big.bin", std::ios::binary);
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (std::size_t i = 0; i < 8 * 1000 * 1000 / 8; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      big.write(reinterpret_cast<const char*>(&x), 8);
    }
  }
  { std::ofstream(faulty.dir.path() / "small.bin") << std::string(300000, 's'); }
  const auto http_port = free_tcp_port(), bind_port = free_tcp_port();
  ChildProcess http({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.string(),
                     std::to_string(http_port)},
                    tmp / "http.log");
  ASSERT_TRUE(http.wait_listening(http_port)) << http.log();

  use_test_application_key();  // the peer client answers the operator's approvals
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  const std::string args = fmt::format(
      "{} {} {} {} {} {} {} {} {} {} {} {} '{}' '{}' {}", (data / "gui.sock").string(), (data / "mcp.sock").string(),
      peer.addr.to_string(), peer.device_id, faulty.addr.to_string(), faulty.device_id, sshd.port(),
      sshd.client_key_path().string(), http_port, bind_port, downloads.string(), (peer.dir.path() / "big.bin").string(),
      hub.import_uri, dead_uri, hubbed.device_id);
  int status = -1;
  const std::string out =
      command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/peer_client.py " + args + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  // The passcodes never reached the daemon's output.
  EXPECT_EQ(core.err().find("pass1234"), std::string::npos);
}

// Large folders of a peer: one of 12,000 names paged through by cursor from a single reading of
// it (the rest held between the pages), and one of 30,000 long names, whose listing no peer
// message holds, refused with that reason (tests/peer_files_client.py).
TEST(PeerProgram, LargeFoldersArePagedFromOneReadingAndTooLargeOnesSaySo) {
  HostDouble peer({"--grant", "terminal"});
  const fs::path many = peer.dir.path() / "many", huge = peer.dir.path() / "huge";
  fs::create_directories(many);
  fs::create_directories(huge);
  for (int i = 0; i < 12'000; ++i) std::ofstream(many / fmt::format("f{:05}", i));
  // 30,000 entries of some 560 bytes of JSON each: past the 16 MiB of one peer message.
  for (int i = 0; i < 30'000; ++i) std::ofstream(huge / fmt::format("{:05}{}", i, std::string(240, 'n')));
  TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  int status = -1;
  const std::string out = command_output(
      fmt::format("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/peer_files_client.py {} {} {} {} {} 2>&1",
                  (data / "gui.sock").string(), peer.addr.to_string(), peer.device_id, many.string(), huge.string()),
      &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  // The pages by cursor and the page by offset: one reading each.
  const std::string log = peer.child->log();
  std::size_t readings = 0;
  for (auto at = log.find("listed " + many.string() + " "); at != std::string::npos;
       at = log.find("listed " + many.string() + " ", at + 1))
    ++readings;
  EXPECT_EQ(readings, 2u) << log;
}

}  // namespace
}  // namespace quarrin::daemon
