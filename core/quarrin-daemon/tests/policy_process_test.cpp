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
  const ClientRun run = run_python_client("policy_client.py", (data / "gui.sock").string());
  EXPECT_EQ(run.status, 0) << run.output << core.err();
  EXPECT_EQ(run.output, "ok\n");
}

}  // namespace
}  // namespace quarrin::daemon
