// The command safety policy of the built quarrin-core over gui.sock, driven by an independent
// client (tests/policy_client.py): commands rated alone, for saved hosts, and as outside launches.
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;

TEST(PolicyProgram, IndependentClientRatesCommands) {
  TempDir tmp;
  const auto data = tmp / "data";
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();
  int status = -1;
  const std::string out = command_output(
      "/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/policy_client.py " + (data / "gui.sock").string() + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out << core.err();
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace quarrin::daemon
