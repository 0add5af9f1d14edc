#pragma once
// What the SFTP tests share: a real sshd (its sftp subsystem as the test configures it), an SFTP
// client on a connection to it, and a directory on the "remote" side owned by the test user.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/sftp/client.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/manager.hpp"
#include "support/hop_support.hpp"
#include "support/sshd_fixture.hpp"

namespace quarrin::sftp::testing {

namespace fs = std::filesystem;
using ssh::testing::Sshd;
using ssh::testing::SshdOptions;

// The fixture says why sshd tests cannot run here; under CI=true it never does, so a missing
// peer fails there.
#define REQUIRE_SSHD() \
  if (auto why = ::quarrin::ssh::testing::Sshd::unavailable_reason(); !why.empty()) GTEST_SKIP() << why

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

class AcceptAnyKey final : public ssh::HostKeyVerifier {
 public:
  rt::awaitable<bool> verify(std::string, std::uint16_t, ssh::ServerHostKey) override { co_return true; }
};

inline rt::Runtime::Options two_workers() {
  rt::Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

inline SshdOptions with_subsystem(std::optional<std::string> command) {
  SshdOptions o;
  o.sftp_subsystem = std::move(command);
  return o;
}

// The test user's uid and gid.
inline std::pair<uid_t, gid_t> test_user() {
  const passwd* pw = ::getpwnam(std::string(Sshd::kUser).c_str());
  return {pw->pw_uid, pw->pw_gid};
}

// A directory the test user owns, removed with everything in it.
class RemoteDir {
 public:
  RemoteDir() {
    char tmpl[] = "/tmp/quarrin-sftp-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    own(path_);
    fs::permissions(path_, fs::perms(0755));
  }
  ~RemoteDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const noexcept { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  // Files and directories made here belong to the test user unless asked otherwise.
  std::string file(std::string_view name, std::string_view content, fs::perms mode = fs::perms(0644),
                   bool owned = true) const {
    const fs::path p = path_ / name;
    make_parents(p);
    std::ofstream(p, std::ios::binary) << content;
    fs::permissions(p, mode);
    if (owned) own(p);
    return p.string();
  }
  std::string dir(std::string_view name, fs::perms mode = fs::perms(0755), bool owned = true) const {
    const fs::path p = path_ / name;
    make_parents(p);
    fs::create_directory(p);
    fs::permissions(p, mode);
    if (owned) own(p);
    return p.string();
  }
  // Missing directories above `p` belong to the test user, like the directory itself.
  void make_parents(const fs::path& p) const {
    std::vector<fs::path> missing;
    for (fs::path d = p.parent_path(); !fs::exists(d); d = d.parent_path()) missing.push_back(d);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      fs::create_directory(*it);
      own(*it);
    }
  }
  static void own(const fs::path& p) {
    auto [uid, gid] = test_user();
    [[maybe_unused]] int rc = ::lchown(p.c_str(), uid, gid);
  }

 private:
  fs::path path_;
};

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A runtime, a fixture sshd and connections to it as the test user.
struct ClientEnv {
  explicit ClientEnv(SshdOptions options = {}) : sshd(std::move(options)) {}
  ~ClientEnv() { runtime.shutdown(); }

  Sshd sshd;
  rt::Runtime runtime{two_workers()};
  std::shared_ptr<ssh::testing::TestCredentials> credentials =
      ssh::testing::TestCredentials::with_password(Sshd::password());

  template <class T>
  T run(rt::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  void run(rt::awaitable<void> body) { runtime.block_on(std::move(body)); }

  // To the fixture, or through something in front of it on loopback at `port`.
  rt::awaitable<std::shared_ptr<ssh::HopConnection>> connect(std::optional<std::uint16_t> port = std::nullopt) {
    // Named first: GCC 12 mishandles a conditional's temporaries inside a co_await expression.
    std::string address = port ? std::string("127.0.0.1") : sshd.address();
    int fd = co_await ssh::testing::tcp_connect(std::move(address), port.value_or(sshd.port()));
    ssh::HopConnectOptions o;
    o.deadline = rt::Clock::now() + std::chrono::seconds(30);
    co_return co_await ssh::connect_hop(fd, ssh::testing::fixture_host(sshd), credentials,
                                        std::make_shared<AcceptAnyKey>(), std::move(o));
  }
};

// A runtime and a session registry over a fixture sshd, logging in as the test user.
struct RegistryEnv {
  explicit RegistryEnv(SshdOptions options) : sshd(std::move(options)) {
    ssh::SessionManagerConfig config;
    config.connect_timeout = std::chrono::seconds(30);  // generous: a loaded CI machine
    registry = std::make_unique<ssh::SessionManager>(runtime.executor(), credentials, std::make_shared<AcceptAnyKey>(),
                                                     std::move(config));
  }
  ~RegistryEnv() {
    runtime.block_on(registry->close_all());
    runtime.shutdown();
  }

  Sshd sshd;
  rt::Runtime runtime{two_workers()};
  std::shared_ptr<ssh::testing::TestCredentials> credentials =
      ssh::testing::TestCredentials::with_password(Sshd::password());
  std::unique_ptr<ssh::SessionManager> registry;

  template <class T>
  T run(rt::awaitable<T> body) {
    return runtime.block_on(std::move(body));
  }
  void run(rt::awaitable<void> body) { runtime.block_on(std::move(body)); }
  std::uint32_t open() {
    return run(registry->open_session({ssh::testing::fixture_host(sshd)}, protocol::SessionOwner::Human, 80, 24))
        .session_id;
  }
};

// The SshError of a failed call, as its display text; "ok" when it succeeded.
template <class T>
rt::awaitable<std::string> error_text(rt::awaitable<T> call) {
  try {
    (void)co_await std::move(call);
  } catch (const ssh::SshException& e) {
    co_return e.error().to_string();
  }
  co_return std::string("ok");
}

}  // namespace quarrin::sftp::testing
