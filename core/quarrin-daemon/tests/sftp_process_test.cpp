// The remote-file methods of the built quarrin-core, driven over gui.sock by an independent
// client (tests/sftp_client.py) against six real sshds: internal-sftp, sftp-server with
// posix-rename refused (the rename fallback), and a hostile SFTP server (tests/
// hostile_sftp_server.py) that lists names pointing elsewhere, an endless tree, a million names
// or 20,000 names of 60 KB each.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::daemon {
namespace {

using namespace test;
namespace fs = std::filesystem;
using ssh::testing::Sshd;
using ssh::testing::SshdOptions;

// A directory the test user owns, for the "remote" side of one server.
fs::path user_dir(const fs::path& p, uid_t uid, gid_t gid) {
  fs::create_directories(p);
  fs::permissions(p, fs::perms(0755));
  [[maybe_unused]] int rc = ::chown(p.c_str(), uid, gid);
  return p;
}

TEST(SftpProgram, IndependentClientWorksWithRemoteFiles) {
  SKIP_WITHOUT_SSHD();
  Sshd a;
  SshdOptions refusing;
  refusing.sftp_subsystem = "/usr/lib/openssh/sftp-server -P posix-rename";
  Sshd b(refusing);
  SshdOptions hostile;
  hostile.sftp_script = {QUARRIN_DAEMON_TEST_DIR "/hostile_sftp_server.py"};
  Sshd c(hostile);
  SshdOptions endless;
  endless.sftp_script = {QUARRIN_DAEMON_TEST_DIR "/hostile_sftp_server.py", "endless"};
  Sshd d(endless);
  SshdOptions million;
  million.sftp_script = {QUARRIN_DAEMON_TEST_DIR "/hostile_sftp_server.py", "million"};
  Sshd e(million);
  SshdOptions wide;
  wide.sftp_script = {QUARRIN_DAEMON_TEST_DIR "/hostile_sftp_server.py", "wide"};
  Sshd f(wide);

  TempDir tmp;
  // The parents must be searchable by the test user.
  fs::permissions(tmp.path(), fs::perms(0755));

  const passwd* pw = ::getpwnam(std::string(Sshd::kUser).c_str());
  const fs::path remote_a = user_dir(tmp / "remote-a", pw->pw_uid, pw->pw_gid);
  const fs::path remote_b = user_dir(tmp / "remote-b", pw->pw_uid, pw->pw_gid);
  const fs::path data = tmp / "data", home = tmp / "home", local = tmp / "local";
  fs::create_directories(home);
  fs::create_directories(local);
  fs::create_directory(data);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  // The sanitizer keeps freed memory aside for a while (256 MiB by default): kept small, the peak
  // the floods check is the daemon's own.
  CoreProcess core(tmp.path(), {"--data-dir", data.string(), "--no-watchdog", "--mcp-disabled"},
                   {{"HOME", home.string()},
                    {"SSH_AUTH_SOCK", ""},
                    {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=1:quarantine_size_mb=16"}});
  ASSERT_TRUE(ping_daemon(data / "gui.sock")) << core.err();

  const std::string args = (data / "gui.sock").string() + " " + std::to_string(a.port()) + " " +
                           std::to_string(b.port()) + " " + remote_a.string() + " " + remote_b.string() + " " +
                           local.string() + " " + std::to_string(pw->pw_uid) + " " + std::to_string(pw->pw_gid) + " " +
                           std::to_string(c.port()) + " " + std::to_string(d.port()) + " " + std::to_string(e.port()) +
                           " " + std::to_string(f.port());
  int status = -1;
  // The client reads the password from its environment, not from a command line others can see.
  ::setenv("QUARRIN_TEST_PASSWORD", Sshd::password().c_str(), 1);
  ::setenv("QUARRIN_CORE_PID", std::to_string(core.pid()).c_str(), 1);
#if defined(__SANITIZE_THREAD__)
  // Its bounds on the daemon's memory are the AddressSanitizer build's: ThreadSanitizer's shadow
  // memory is no measure of the daemon's own.
  ::setenv("QUARRIN_MEMORY_BOUNDS_SKIPPED", "ThreadSanitizer's shadow memory is several times the daemon's heap", 1);
#endif
  const std::string out =
      command_output("QUARRIN_TEST_HOME=" + home.string() +
                         " /usr/bin/python3 " QUARRIN_DAEMON_TEST_DIR "/sftp_client.py " + args + " 2>&1",
                     &status);
  EXPECT_EQ(status, 0) << out << "\n--- quarrin-core:\n" << core.err();
  // The floods' figure, for the record.
  if (const auto at = out.find("listing floods"); at != std::string::npos)
    std::cout << out.substr(at, out.find('\n', at) - at) << "\n";
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
}

}  // namespace
}  // namespace quarrin::daemon
