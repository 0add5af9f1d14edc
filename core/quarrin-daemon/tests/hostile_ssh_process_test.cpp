// The built quarrin-core against a hostile SSH server (core/quarrin-ssh/tests/support/
// hostile_ssh_server.py), driven over gui.sock by an independent client (tests/
// hostile_ssh_client.py) as the application: input a server never reads, terminal queries it
// floods and never reads the answers of, global requests by the million, answers to nothing it
// asked, messages that carry nothing (window adjusts, exit statuses again and again, IGNORE and
// DEBUG) and a re-key under another host key each end their session with the reason, and the
// daemon stays small; a large
// paste into a real sshd's shell, held back while the shell is behind, arrives whole, and so does
// one into a program that reads slowly, however long it takes.
#include "quarrin/testing/peers.hpp"
#include "support/paramiko_server.hpp"
#include "support/sshd_fixture.hpp"
#include "support.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::ParamikoServer;

std::string fingerprint_of(const fs::path& pub) {
  const std::string line = command_output("ssh-keygen -E sha256 -lf " + pub.string());
  const auto begin = line.find("SHA256:");
  return begin == std::string::npos ? std::string() : line.substr(begin, line.find(' ', begin) - begin);
}

// A daemon of the test's own on a data folder in `tmp`, the sanitizers' quarantine of freed memory
// kept small (it would dwarf what the daemon itself holds), and the client's runs against it.
struct Daemon {
  explicit Daemon(const TempDir& tmp)
      : data(tmp / "data"),
        home(tmp / "home"),
        made(make_folders()),
        core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
             {{"HOME", home.string()},
              {"SSH_AUTH_SOCK", ""},
              {"ASAN_OPTIONS",
               "detect_leaks=1:abort_on_error=1:quarantine_size_mb=16:thread_local_quarantine_size_kb=64"}}) {}
  bool make_folders() const {
    fs::create_directories(home);
    fs::create_directory(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    return true;
  }
  fs::path socket() const { return data / "gui.sock"; }
  // tests/hostile_ssh_client.py with `args`: its output, which must end in "ok".
  std::string client(const std::string& args) {
    int status = -1;
    const std::string out =
        command_output("/usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/hostile_ssh_client.py " + args + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
    EXPECT_NE(out.find("\nok\n"), std::string::npos) << out;
    return out;
  }
  fs::path data, home;
  bool made;
  CoreProcess core;
};

TEST(HostileSshProgram, FloodsEndTheirSessionsWithTheirReasonsAndTheDaemonStaysSmall) {
  QUARRIN_NEED_PEER(ParamikoServer::unavailable_reason());
  use_test_application_key();
  TempDir tmp;
  const fs::path first = ParamikoServer::host_key(tmp.path()), other = tmp / "other_host_ed25519";
  ASSERT_EQ(command_output("ssh-keygen -q -t ed25519 -N '' -f " + other.string() + " && echo made"), "made\n");
  ParamikoServer server(tmp.path(), "hostile_ssh_server.py", {first.string(), "--rekey-key", other.string()});

  Daemon d(tmp);
  ASSERT_TRUE(ping_daemon(d.socket())) << d.core.err();
  std::printf("%s",
              d.client(d.socket().string() + " " + std::to_string(server.port()) + " " + std::to_string(d.core.pid()) +
                       " " + fingerprint_of(first.string() + ".pub") + " " + fingerprint_of(other.string() + ".pub"))
                  .c_str());
}

class Pastes : public ::testing::TestWithParam<const char*> {};

// A reader that takes 64 KiB each quarter of a second fills the window's paste into the daemon's
// bound and drains it for half a minute: it reads, so nothing of it is cut.
TEST_P(Pastes, AreHeldBackAndArriveWhole) {
  SKIP_WITHOUT_SSHD();
  use_test_application_key();
  ssh::testing::Sshd sshd;
  TempDir tmp;
  Daemon d(tmp);
  ASSERT_TRUE(ping_daemon(d.socket())) << d.core.err();
  ::setenv("QUARRIN_TEST_PASSWORD", ssh::testing::Sshd::password().c_str(), 1);
  std::printf("%s", d.client("paste " + d.socket().string() + " " + std::to_string(sshd.port()) + " " +
                             std::to_string(d.core.pid()) + GetParam())
                        .c_str());
}

INSTANTIATE_TEST_SUITE_P(HostileSshProgram, Pastes, ::testing::Values("", " 8 256"),
                         [](const auto& info) { return std::string(*info.param ? "IntoASlowReader" : "IntoAShell"); });

}  // namespace
}  // namespace quarrin::daemon
