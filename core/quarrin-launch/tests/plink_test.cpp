// PuTTY's -P, -l and -pw as plink itself uses them: the same arguments that the PuTTY dialect
// reads into a launch request log plink in to a real sshd as that user, on that port, with that
// password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "quarrin/launch/parse.hpp"
#include "quarrin/launch/textkit.hpp"
#include "support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::launch {
namespace {

using Args = std::vector<std::string>;
using ssh::testing::Sshd;

test::CommandOutcome run(const std::string& program, const Args& args) {
  return test::run_command(textkit::format_display_command(program, args) + " 2>&1 </dev/null");
}

std::string peer_missing() {
  if (auto why = Sshd::unavailable_reason(); !why.empty()) return why;
  if (::access("/usr/bin/plink", X_OK) != 0) return "putty-tools is not installed";
  return {};
}

TEST(LaunchPlink, PuttyFlagsMeanWhatPlinkMakesOfThem) {
  if (auto why = peer_missing(); !why.empty()) {
    if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  Sshd sshd;
  const Args flags{"-ssh", "-batch",         "-P",          std::to_string(sshd.port()), "-l", std::string(Sshd::kUser),
                   "-pw",  Sshd::password(), sshd.address()};

  const auto request = parse_cli_invocation("plink", flags, std::nullopt, std::nullopt);
  ASSERT_TRUE(request.ssh);
  EXPECT_EQ(request.ssh->hostname.view(), sshd.address());
  EXPECT_EQ(request.ssh->port, sshd.port());
  EXPECT_EQ(request.ssh->username.view(), Sshd::kUser);
  ASSERT_TRUE(request.ssh->password);
  EXPECT_EQ(request.ssh->password->view(), Sshd::password());

  const auto fingerprint = run("/usr/bin/ssh-keygen", {"-lf", sshd.host_key_path().string() + ".pub", "-E", "sha256"});
  ASSERT_EQ(fingerprint.status, 0) << fingerprint.output;
  const auto start = fingerprint.output.find("SHA256:");
  const std::string host_key = fingerprint.output.substr(start, fingerprint.output.find(' ', start) - start);

  Args login = flags;
  login.insert(login.end() - 1, {"-hostkey", host_key});
  login.push_back("echo plink-login-$(id -un)");
  const auto plink = run("/usr/bin/plink", login);
  EXPECT_EQ(plink.status, 0) << plink.output;
  EXPECT_NE(plink.output.find("plink-login-" + std::string(Sshd::kUser)), std::string::npos) << plink.output;
  // plink answers a password or keyboard-interactive prompt alike with its -pw.
  EXPECT_TRUE(sshd.wait_for_log("Accepted ", std::chrono::seconds(10))) << sshd.log();
  EXPECT_NE(sshd.log().find(" for " + std::string(Sshd::kUser) + " from " + sshd.address()), std::string::npos);

  // A wrong -pw is the password plink sends: the login fails.
  Args wrong = login;
  wrong[7] = "not-the-password";
  EXPECT_NE(run("/usr/bin/plink", wrong).status, 0);
}

}  // namespace
}  // namespace quarrin::launch
