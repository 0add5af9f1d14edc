// Port forwards and RDP tunnels of the built quarrin-core, driven over gui.sock by an independent
// client (tests/tunnel_client.py) against a real sshd, a Python HTTP server and a socat echo
// standing in for an RDP server: rules saved, started, watched and stopped, tunnels opened for
// saved and unsaved targets, and an auto_start rule running again after a restart.
#include <fstream>

#include <fmt/format.h>

#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::ChildProcess;
using ssh::testing::free_tcp_port;
using ssh::testing::Sshd;

std::string run_client(const std::string& args, int* status) {
  return command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/tunnel_client.py " + args + " 2>&1", status);
}

TEST(TunnelProgram, IndependentClientRunsForwardsAndTunnelsAndAutoStartSurvivesARestart) {
  if (auto why = Sshd::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  Sshd sshd;
  TempDir tmp;
  const fs::path data = tmp / "data", www = tmp / "www";
  fs::create_directories(www);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  { std::ofstream(www / "payload.txt") << std::string(100000, 'p'); }
  const auto http_port = free_tcp_port(), echo_port = free_tcp_port();
  ChildProcess http({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", www.string(),
                     std::to_string(http_port)},
                    tmp / "http.log");
  ChildProcess echo(
      {"/usr/bin/socat", "TCP-LISTEN:" + std::to_string(echo_port) + ",bind=127.0.0.1,fork,reuseaddr", "EXEC:/bin/cat"},
      tmp / "echo.log");
  ASSERT_TRUE(http.wait_listening(http_port)) << http.log();
  ASSERT_TRUE(echo.wait_listening(echo_port)) << echo.log();
  const std::vector<std::string> args{"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"};
  const auto bind_port = free_tcp_port(), socks_port = free_tcp_port();
  {
    CoreProcess core(tmp.path(), args);
    ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
    int status = -1;
    const std::string out =
        run_client(fmt::format("first {} {} {} {} {} {} {}", (data / "gui.sock").string(), sshd.port(),
                               sshd.client_key_path().string(), http_port, echo_port, bind_port, socks_port),
                   &status);
    EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
    EXPECT_EQ(core.wait(), 0) << core.err();
    // The inline RDP password never reached the daemon's output.
    EXPECT_EQ(core.err().find("rdp-Secret-7"), std::string::npos);
  }
  // Nothing listens on the rule's port while no daemon runs.
  EXPECT_FALSE(ssh::testing::tcp_port_accepts(bind_port));
  CoreProcess again(tmp.path(), args);
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << again.err();
  int status = -1;
  const std::string out =
      run_client(fmt::format("restart {} {} {}", (data / "gui.sock").string(), bind_port, http_port), &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << again.err();
}

}  // namespace
}  // namespace quarrin::daemon
