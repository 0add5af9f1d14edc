// SSH terminal sessions of the built quarrin-core, driven over gui.sock by an independent client
// (tests/session_client.py) against real sshds: saved hosts, a jump host, unsaved hosts with
// inline secrets, the operator's host-key answers and Keychain fetches, typing, resizing and the
// failures an application sees.
#include <cstdio>

#include "support/sshd_fixture.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::Sshd;
using ssh::testing::SshdOptions;

// OpenSSH's own SHA256 fingerprint of the server's host key, the oracle for what the operator
// is shown.
std::string fingerprint_of(const Sshd& sshd) {
  const std::string line = command_output("ssh-keygen -lf " + sshd.host_key_path().string() + ".pub -E sha256");
  const auto begin = line.find("SHA256:");
  return begin == std::string::npos ? std::string() : line.substr(begin, line.find(' ', begin) - begin);
}

TEST(SessionProgram, IndependentClientOpensTypesResizesAndCloses) {
  if (auto why = Sshd::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  Sshd jump;
  SshdOptions behind;
  behind.listen_address = "127.0.0.2";
  Sshd target(behind);
  Sshd fresh;

  TempDir tmp;
  const fs::path data = tmp / "data", home = tmp / "home";
  fs::create_directories(home);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
                   {{"HOME", home.string()}, {"SSH_AUTH_SOCK", ""}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();

  const std::string args = (data / "gui.sock").string() + " " + std::to_string(target.port()) + " " +
                           std::to_string(jump.port()) + " " + std::to_string(fresh.port()) + " " +
                           fingerprint_of(target) + " " + fingerprint_of(jump) + " " + fingerprint_of(fresh);
  int status = -1;
  const std::string out =
      command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/session_client.py " + args + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  EXPECT_NE(out.find("ok"), std::string::npos) << out;

  // Accepted keys are on record; the refused one is not.
  const std::string known = slurp(data / "known_hosts.json");
  EXPECT_NE(known.find(fingerprint_of(target)), std::string::npos) << known;
  EXPECT_NE(known.find(fingerprint_of(jump)), std::string::npos) << known;
  EXPECT_EQ(known.find(fingerprint_of(fresh)), std::string::npos) << known;
  // No secret reaches the daemon's output.
  EXPECT_EQ(core.err().find("Secret-123"), std::string::npos);
  EXPECT_EQ(core.out().find("Secret-123"), std::string::npos);
  // Session logs went to the data directory's logs folder.
  EXPECT_FALSE(fs::is_empty(data / "logs"));
}

}  // namespace
}  // namespace quarrin::daemon
