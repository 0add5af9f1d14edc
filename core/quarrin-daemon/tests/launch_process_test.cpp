// launch.parse of the built quarrin-core, driven over gui.sock by an independent client
// (tests/launch_client.py): URLs, connection files (UTF-16 and UTF-8, a FIFO, a directory) and
// other clients' command lines, with secrets in the answers and never in the refusals.
#include <cstdio>

#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;

TEST(LaunchParseProgram, IndependentClientParsesUrlsFilesAndCommandLines) {
  TempDir tmp;
  const fs::path data = tmp / "data", scratch = tmp / "scratch";
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory(scratch);
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
                   {{"USER", "tester"}, {"QUARRIN_LOG", "quarrin_daemon=debug"}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();

  const std::string cmd = "/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/launch_client.py " +
                          (data / "gui.sock").string() + " " + scratch.string() + " 2>&1";
  std::string output;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << output << core.err();
  EXPECT_EQ(output, "ok\n");
  // The daemon logs what it parsed, and no secret of it.
  EXPECT_NE(core.err().find("launch.parse succeeded"), std::string::npos) << core.err();
  for (const char* secret :
       {"Url-Secret-9", "Rdp-Secret-1", "Cli-Secret-3", "Hash1x", "Slash2y", "Query3z", "Tail4w"}) {
    EXPECT_EQ(core.err().find(secret), std::string::npos) << secret;
    EXPECT_EQ(core.out().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace quarrin::daemon
