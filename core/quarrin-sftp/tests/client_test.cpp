// The SFTP client against real sshds: the handshake and what it learns, the explanations of a
// failed start (each against a misconfigured server), and the file primitives and operations
// on both OpenSSH servers (internal-sftp and sftp-server).
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "quarrin/runtime/cancel.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/sftp/paths.hpp"
#include "quarrin/runtime/time.hpp"
#include "sftp_support.hpp"

using namespace quarrin;
using namespace quarrin::sftp;
using namespace quarrin::sftp::testing;
using namespace std::chrono_literals;

namespace {

const std::string kDash = "\u2014";

std::uint32_t mode_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// --- Opening -----------------------------------------------------------------------------------

class SftpServers : public ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(OpenSsh, SftpServers, ::testing::Values("internal-sftp", kSftpServer),
                         [](const auto& info) { return info.index == 0 ? "internal" : "server"; });

TEST_P(SftpServers, HandshakeLearnsExtensionsAndLimits) {
  REQUIRE_SSHD();
  ClientEnv env(with_subsystem(GetParam()));
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await env.connect();
    auto client = co_await SftpClient::open_on_handle(conn);
    EXPECT_TRUE(client->has_extension("posix-rename@openssh.com"));
    EXPECT_TRUE(client->has_extension("limits@openssh.com"));
    EXPECT_TRUE(client->has_extension("statvfs@openssh.com"));
    // OpenSSH's limits: 256 KiB packets, reads and writes of 255 KiB.
    EXPECT_EQ(client->limits().max_packet_length, 262144u);
    EXPECT_EQ(client->limits().max_read_length, 261120u);
    EXPECT_EQ(client->packet_cap(), 262144u);
    EXPECT_EQ(client->read_request_len(), 261120u);
    // Writes as large as the server says it takes, as OpenSSH's client sends them.
    EXPECT_EQ(client->limits().max_write_length, 261120u);
    EXPECT_EQ(client->write_request_len(4), 261120u);
    co_await client->close();
    co_await client->close();  // a second close succeeds as well
    co_await conn->disconnect();
  }());
}

TEST(SftpOpen, FailedStartsAreExplainedInOneLine) {
  REQUIRE_SSHD();
  RemoteDir scripts;
  auto script = [&](std::string_view name, std::string_view body) {
    return scripts.file(name, "#!/bin/sh\n" + std::string(body), fs::perms(0755));
  };
  struct Case {
    const char* what;
    std::optional<std::string> subsystem;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"no Subsystem line", std::nullopt,
       "SFTP error: remote server rejected the SFTP subsystem request (check 'Subsystem sftp' in /etc/ssh/sshd_config)"},
      {"/bin/false", std::string("/bin/false"),
       "SFTP error: SFTP subsystem exited during handshake (exit 1) " + kDash +
           " check 'Subsystem sftp' in /etc/ssh/sshd_config"},
      {"a wrapper that prints a banner",
       script("banner.sh", "echo 'Welcome to the build host'\nsleep 1\nexec " + std::string(kSftpServer) + "\n"),
       "SFTP error: SFTP handshake failed: received unexpected non-SFTP output from remote shell (\"Welcome to the "
       "build host\") " +
           kDash +
           " ensure ~/.bashrc or /etc/bashrc produces no stdout for non-interactive SSH sessions, or configure "
           "'Subsystem sftp internal-sftp'"},
      // sshd drops what a subsystem writes to standard error: the exit status is all there is.
      {"a missing server", script("missing.sh", "echo 'sftp-server: not found' >&2\nexit 127\n"),
       "SFTP error: SFTP subsystem exited during handshake (exit 127) " + kDash +
           " check 'Subsystem sftp' in /etc/ssh/sshd_config"},
  };
  for (const auto& c : cases) {
    ClientEnv env(with_subsystem(c.subsystem));
    const std::string got = env.run([&]() -> rt::awaitable<std::string> {
      auto conn = co_await env.connect();
      std::string text = co_await error_text(SftpClient::open_on_handle(conn));
      // The connection outlives a failed start.
      EXPECT_FALSE(conn->transport_closed()) << c.what;
      co_await conn->disconnect();
      co_return text;
    }());
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

// A server whose every folder holds 2,000 sub-folders all the way down: the delete counts what it
// reads and stops at its bound of entries.
TEST(SftpTree, AnEndlessTreeStopsTheDeleteAtItsBoundOfEntries) {
  REQUIRE_SSHD();
  SshdOptions endless;
  endless.sftp_script = {QUARRIN_SOURCE_DIR "/core/quarrin-daemon/tests/hostile_sftp_server.py", "endless"};
  ClientEnv env(endless);
  const std::string got = env.run([&]() -> rt::awaitable<std::string> {
    auto conn = co_await env.connect();
    auto client = co_await SftpClient::open_on_handle(conn);
    SftpClient::TreeLimits limits;
    limits.max_entries = 5000;
    std::string text = co_await error_text(client->remove_tree("/hostile", limits));
    co_await conn->disconnect();
    co_return text;
  }());
  EXPECT_EQ(got, "SFTP error: sftp delete '/hostile' stopped: it holds more than 5000 entries; 0 removed before");
}

// A server that opens a folder and then never answers: the delete stops once it has waited its
// idle limit, not at any bound of its own on how long a delete may take.
TEST(SftpTree, ASilentServerStopsTheDeleteAtItsIdleLimit) {
  REQUIRE_SSHD();
  SshdOptions silent;
  silent.sftp_script = {QUARRIN_SOURCE_DIR "/core/quarrin-daemon/tests/hostile_sftp_server.py", "silent"};
  ClientEnv env(silent);
  const std::string got = env.run([&]() -> rt::awaitable<std::string> {
    auto conn = co_await env.connect();
    auto client = co_await SftpClient::open_on_handle(conn);
    SftpClient::TreeLimits limits;
    limits.idle = 1s;
    std::string text = co_await error_text(client->remove_tree("/hostile", limits));
    co_await conn->disconnect();
    co_return text;
  }());
  EXPECT_EQ(got, "SFTP error: sftp delete '/hostile' stopped: the server has not answered for 1 s; 0 removed before");
}

// Progress is a remove answered or a folder read to its end. A folder that lists a new sub-folder
// at each read without end, every one of them alike, and whose removes "work" while nothing goes:
// the walk goes into what it holds after a while of each reading, finds nothing there that ends
// either, and stops with its reason once it went that long without progress. A server that lists
// 300 sub-folders at 100 names a second, for longer than that bound, still has them all removed,
// as they come, the count rising all the way.
TEST(SftpTree, ADeleteStopsWhenItMakesNoProgressAndNotWhileASlowServerGoesOn) {
  REQUIRE_SSHD();
  SshdOptions hostile;
  hostile.sftp_script = {QUARRIN_SOURCE_DIR "/core/quarrin-daemon/tests/hostile_sftp_server.py"};
  ClientEnv env(hostile);
  SftpClient::TreeLimits limits;
  limits.no_progress = 2s;
  limits.read_before_descending = 300ms;
  std::vector<std::uint64_t> counts;
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await env.connect();
    auto client = co_await SftpClient::open_on_handle(conn);
    const std::string stopped = co_await error_text(client->remove_tree("/hostile/trickle", limits));
    EXPECT_TRUE(std::regex_match(stopped, std::regex("SFTP error: sftp delete '/hostile/trickle' stopped: nothing was "
                                                     "removed and no folder read to its end in 2 s, while the server "
                                                     "listed [0-9]+ names; 0 removed before")))
        << stopped;
    const std::uint64_t removed =
        co_await client->remove_tree("/hostile/slowdirs300", limits, [&](std::uint64_t n) { counts.push_back(n); });
    EXPECT_EQ(removed, 301u);
    co_await conn->disconnect();
  }());
  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), 301u);
}

// 6,000 files in 60 folders on a server 50 ms away (a proxy that holds every byte 25 ms each way):
// the removes travel together, so the tree goes whole in a small part of the time that one
// round trip a name would take.
TEST(SftpTree, ADistantTreeGoesWholeWithItsRemovesInFlight) {
  REQUIRE_SSHD();
  ClientEnv env;
  RemoteDir dir;
  for (int a = 0; a < 10; ++a)
    for (int b = 0; b < 6; ++b)
      for (int f = 0; f < 100; ++f)
        dir.file("tree/a" + std::to_string(a) + "/b" + std::to_string(b) + "/f" + std::to_string(f), "x");
  const std::uint16_t port = ssh::testing::free_tcp_port();
  ssh::testing::ChildProcess proxy({"/usr/bin/python3", QUARRIN_SOURCE_DIR "/core/quarrin-sftp/tests/delay_proxy.py",
                                    std::to_string(port), std::to_string(env.sshd.port()), "25"},
                                   dir.path() / "proxy.log");
  ASSERT_TRUE(proxy.wait_listening(port)) << proxy.log();
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await env.connect(port);
    auto client = co_await SftpClient::open_on_handle(conn);
    // The distance as a request sees it: the quickest of a few round trips.
    auto rtt = rt::Clock::duration::max();
    for (int i = 0; i < 5; ++i) {
      const auto start = rt::Clock::now();
      (void)co_await client->stat(dir / "tree");
      rtt = std::min(rtt, rt::Clock::now() - start);
    }
    EXPECT_GE(rtt, 50ms);
    std::vector<std::uint64_t> reported;
    const auto start = rt::Clock::now();
    const std::uint64_t removed = co_await client->remove_tree(dir / "tree", SftpClient::TreeLimits{},
                                                               [&](std::uint64_t n) { reported.push_back(n); });
    const auto took = rt::Clock::now() - start;
    EXPECT_EQ(removed, 6000u + 60u + 10u + 1u);
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.size(), removed);
    const auto one_at_a_time = rtt * removed;
    using ms = std::chrono::milliseconds;
    std::cout << "deleted " << removed << " entries " << std::chrono::duration_cast<ms>(rtt).count() << " ms away in "
              << std::chrono::duration_cast<ms>(took).count() << " ms; one at a time: at least "
              << std::chrono::duration_cast<ms>(one_at_a_time).count() << " ms\n";
    EXPECT_LT(took * 5, one_at_a_time);
    co_await conn->disconnect();
  }());
}

TEST(SftpOpen, ASilentSubsystemTimesOutAfterTenSeconds) {
  REQUIRE_SSHD();
  ClientEnv env(with_subsystem("/bin/sleep 60"));
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await env.connect();
    const auto start = rt::Clock::now();
    EXPECT_EQ(co_await error_text(SftpClient::open_on_handle(conn)),
              "operation timed out: opening SFTP subsystem timed out after 10s");
    EXPECT_GE(rt::Clock::now() - start, 10s);
    co_await conn->disconnect();
  }());
}

// --- Operations --------------------------------------------------------------------------------

// A client on a fresh connection per test, against the parameter's server.
class SftpOps : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!Sshd::unavailable_reason().empty()) return;
    env = std::make_unique<ClientEnv>(with_subsystem(GetParam()));
  }
  void TearDown() override {
    if (!env) return;
    env->run([&]() -> rt::awaitable<void> {
      client.reset();
      if (conn) co_await conn->disconnect();
      conn.reset();
    }());
    env.reset();
  }
  template <class F>
  void with_client(F body) {
    env->run([&]() -> rt::awaitable<void> {
      conn = co_await env->connect();
      client = co_await SftpClient::open_on_handle(conn);
      co_await body(*client);
    }());
  }

  std::unique_ptr<ClientEnv> env;
  std::shared_ptr<ssh::HopConnection> conn;
  std::shared_ptr<SftpClient> client;
  RemoteDir dir;
};
INSTANTIATE_TEST_SUITE_P(OpenSsh, SftpOps, ::testing::Values("internal-sftp", kSftpServer),
                         [](const auto& info) { return info.index == 0 ? "internal" : "server"; });

std::vector<std::string> names_of(const std::vector<SftpEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST_P(SftpOps, ListingIsOrderedAndComplete) {
  REQUIRE_SSHD();
  for (auto n : {"b", "A", "a"}) dir.file(n, "x");
  dir.dir("z");
  dir.dir("B");
  // More entries than one NAME reply carries.
  for (int i = 0; i < 300; ++i) dir.file("many/f" + std::to_string(1000 + i), "");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    auto entries = (co_await c.list(dir.path().string())).entries;
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"B", "many", "z", "A", "a", "b"}));
    EXPECT_EQ(entries[0].path, dir / "B");
    EXPECT_TRUE(entries[0].is_dir);
    EXPECT_EQ(entries[3].size, 1u);
    EXPECT_EQ(entries[3].permissions, 0644u);
    EXPECT_TRUE(entries[3].modified_at);

    EXPECT_EQ((co_await c.list(dir / "many")).entries.size(), 300u);
    // A listed path that ends in "/" gets no second one.
    EXPECT_EQ((co_await c.list(dir.path().string() + "/")).entries[0].path, dir / "B");
    auto root = (co_await c.list("/")).entries;
    bool tmp = false;
    for (const auto& e : root) tmp |= e.path == "/tmp" && e.name == "tmp";
    EXPECT_TRUE(tmp);

    // Two listings at once on one client.
    auto ex = co_await boost::asio::this_coro::executor;
    auto one = rt::spawn(ex, c.list(dir / "many"));
    auto two = rt::spawn(ex, c.list(dir / "many"));
    EXPECT_EQ((co_await one.join()).value().entries.size(), 300u);
    EXPECT_EQ((co_await two.join()).value().entries.size(), 300u);

    const std::string missing = dir / "nope";
    EXPECT_EQ(co_await error_text(c.list(missing)),
              "SFTP error: sftp list '" + missing + "' failed: No such file: No such file");
    // Not a directory: the server answers as for a missing one.
    EXPECT_EQ(co_await error_text(c.list(dir / "a")),
              "SFTP error: sftp list '" + (dir / "a") + "' failed: No such file: No such file");
  });
}

TEST_P(SftpOps, StatOfFilesLinksAndTheRoot) {
  REQUIRE_SSHD();
  dir.file("f", "12345", fs::perms(0600));
  dir.dir("d", fs::perms(0750));
  fs::create_symlink(dir / "d", dir / "to_d");
  fs::create_symlink(dir / "gone", dir / "dangling");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    const SftpEntry f = co_await c.stat(dir / "f");
    EXPECT_EQ(f.name, "f");
    EXPECT_EQ(f.path, dir / "f");
    EXPECT_EQ(f.size, 5u);
    EXPECT_EQ(f.permissions, 0600u);
    EXPECT_FALSE(f.is_dir || f.is_symlink);

    const SftpEntry link = co_await c.stat(dir / "to_d");
    EXPECT_TRUE(link.is_dir);
    EXPECT_TRUE(link.is_symlink);
    EXPECT_EQ(link.permissions, 0750u);  // the target's

    const SftpEntry dangling = co_await c.stat(dir / "dangling");
    EXPECT_TRUE(dangling.is_symlink);
    EXPECT_FALSE(dangling.is_dir);
    EXPECT_EQ(dangling.permissions, 0777u);  // the link's own

    const SftpEntry root = co_await c.stat("/");
    EXPECT_EQ(root.name, "/");
    EXPECT_EQ(root.path, "/");
    EXPECT_TRUE(root.is_dir);

    const SftpEntry home = co_await c.stat("~");
    EXPECT_EQ(home.path, ".");
    EXPECT_TRUE(home.is_dir);
    EXPECT_EQ(co_await c.normalize_remote_path("~//docs"), "/home/qtest/docs");
    // The home folder's entries name it by its real path.
    for (const std::string listed : {"~", "."}) {
      const auto entries = (co_await c.list(listed)).entries;
      EXPECT_FALSE(entries.empty()) << listed;
      for (const auto& e : entries) EXPECT_EQ(e.path, "/home/qtest/" + e.name) << listed;
    }

    EXPECT_EQ(co_await error_text(c.stat(dir / "nope")),
              "SFTP error: sftp stat '" + (dir / "nope") + "' failed: No such file: No such file");
    EXPECT_EQ(co_await error_text(c.stat(std::string("a\0b", 3))), "SFTP error: remote path cannot contain NUL bytes");
  });
}

TEST_P(SftpOps, ReadingSlicesWithTruncation) {
  REQUIRE_SSHD();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  dir.file("big", big);
  dir.file("ten", "0123456789");
  dir.file("empty", "");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    struct Case {
      std::string file;
      std::uint64_t offset, max;
      std::string content;
      bool truncated;
    };
    const std::vector<Case> cases{
        {"ten", 0, 0, "", true},          {"empty", 0, 0, "", false}, {"ten", 0, 10, "0123456789", false},
        {"ten", 0, 9, "012345678", true}, {"ten", 20, 5, "", false},  {"ten", 3, 4, "3456", true},
        {"ten", 8, 100, "89", false},
    };
    for (const auto& k : cases) {
      const ReadFileResult r = co_await c.read_file(dir / k.file, k.offset, k.max);
      EXPECT_EQ(r.content, k.content) << k.file << " " << k.offset << " " << k.max;
      EXPECT_EQ(r.truncated, k.truncated) << k.file << " " << k.offset << " " << k.max;
    }
    // Read-ahead over many pipelined requests, from an odd offset.
    const ReadFileResult whole = co_await c.read_file(dir / "big", 5, UINT64_MAX - 1);
    EXPECT_EQ(whole.total_size, big.size());
    EXPECT_FALSE(whole.truncated);
    EXPECT_TRUE(whole.content == big.substr(5));

    EXPECT_EQ(co_await error_text(c.read_file(dir / "nope", 0, 1)),
              "SFTP error: sftp stat '" + (dir / "nope") + "' failed: No such file: No such file");
  });
}

// A file read for a check of what it holds is exactly the plain file its name shows: a link on the
// way, a directory, a FIFO or a file over the bound is refused, a missing one says so.
TEST_P(SftpOps, CheckedReadsTakeOnlyThePlainFileTheNameShows) {
  REQUIRE_SSHD();
  dir.file("sub/a.txt", "alpha\n");
  dir.file("big", std::string(2000, 'b'));
  std::string log_text;
  for (int i = 0; log_text.size() < (3u << 20); ++i)
    log_text += "2026-12-01 10:00 app[42]: request " + std::to_string(i) + "\n";
  dir.file("log", log_text);
  fs::create_symlink(dir / "sub/a.txt", dir / "link");
  fs::create_directory_symlink(dir / "sub", dir / "dirlink");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    const CheckedRead a = co_await c.read_checked(dir / "sub/./a.txt", 1000);
    EXPECT_EQ(a.outcome, CheckedRead::Outcome::Read) << a.refusal;
    EXPECT_EQ(a.bytes, "alpha\n");
    EXPECT_TRUE(a.stamp);
    EXPECT_EQ(co_await c.stamp(dir / "sub/a.txt"), a.stamp);
    EXPECT_EQ((co_await c.read_checked(dir / "none", 1000)).outcome, CheckedRead::Outcome::Missing);
    EXPECT_EQ(co_await c.stamp(dir / "none"), std::nullopt);
    for (const std::string name : {"link", "dirlink/a.txt", "sub", "fifo", "big"}) {
      const CheckedRead r = co_await c.read_checked(dir / name, 1000);
      EXPECT_EQ(r.outcome, CheckedRead::Outcome::Refused) << name;
      EXPECT_TRUE(r.bytes.empty()) << name;
      EXPECT_FALSE(r.refusal.empty()) << name;
    }
    EXPECT_EQ((co_await c.read_checked("sub/a.txt", 1000)).outcome, CheckedRead::Outcome::Refused);
    EXPECT_EQ(co_await c.real_path(dir / "dirlink/a.txt"), fs::canonical(dir / "sub/a.txt").string());

    // Read in parts, a file larger than any one reply comes whole and in order, and is not kept;
    // the reader may stop it, and the bound holds as for a whole read.
    std::string parts;
    const auto keep = [&](std::string_view part) {
      parts.append(part);
      return true;
    };
    const CheckedRead streamed = co_await c.read_checked(dir / "log", 4u << 20, keep);
    EXPECT_EQ(streamed.outcome, CheckedRead::Outcome::Read) << streamed.refusal;
    EXPECT_TRUE(streamed.bytes.empty());
    EXPECT_TRUE(parts == log_text);
    const CheckedRead stopped = co_await c.read_checked(dir / "log", 4u << 20, [](std::string_view) { return false; });
    EXPECT_EQ(stopped.outcome, CheckedRead::Outcome::Refused);
    EXPECT_EQ(stopped.refusal, "the check stopped reading it");
    EXPECT_EQ((co_await c.read_checked(dir / "log", 1u << 20, keep)).outcome, CheckedRead::Outcome::Refused);
  });
}

TEST_P(SftpOps, ExistingFilesForEdits) {
  REQUIRE_SSHD();
  dir.file("limit", std::string(kEditSizeLimit, 'x'), fs::perms(0640));
  dir.file("over", std::string(kEditSizeLimit + 1, 'x'));
  dir.dir("d");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    EXPECT_FALSE(co_await c.read_existing_if_present(dir / "nope"));
    auto at_limit = co_await c.read_existing_if_present(dir / "limit");
    EXPECT_EQ(at_limit->content.size(), kEditSizeLimit);
    EXPECT_EQ(at_limit->mode, 0640u);
    EXPECT_EQ(co_await error_text(c.read_existing_if_present(dir / "over")),
              "SFTP error: remote file '" + (dir / "over") +
                  "' exceeds diff/atomic-edit size limit (2097153 bytes > 2097152 bytes)");
    EXPECT_EQ(co_await error_text(c.read_existing_if_present(dir / "d")),
              "SFTP error: remote path '" + (dir / "d") + "' is a directory, not a regular file");
  });
}

TEST_P(SftpOps, MkdirChmodAndRemove) {
  REQUIRE_SSHD();
  dir.file("f", "x");
  dir.dir("full");
  dir.file("full/inner", "x");
  dir.dir("locked", fs::perms(0755), false);  // root's
  dir.file("locked/theirs", "x", fs::perms(0644), false);
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    co_await c.mkdir(dir / "new");
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_EQ(co_await error_text(c.mkdir(dir / "new")),
              "SFTP error: sftp mkdir '" + (dir / "new") + "' failed: Failure: Failure");
    EXPECT_EQ(co_await error_text(c.mkdir(dir / "no/parent")),
              "SFTP error: sftp mkdir '" + (dir / "no/parent") + "' failed: No such file: No such file");

    co_await c.chmod(dir / "f", 0100640);  // the file-type bits are dropped
    EXPECT_EQ(mode_of(dir / "f"), 0640u);
    EXPECT_EQ(co_await error_text(c.chmod(dir / "nope", 493)),
              "SFTP error: sftp chmod '" + (dir / "nope") + "' (0o755) failed: No such file: No such file");

    EXPECT_EQ(co_await error_text(c.remove(dir / "full", true)),
              "SFTP error: sftp rmdir '" + (dir / "full") + "' failed: Failure: Failure");
    EXPECT_EQ(co_await error_text(c.remove(dir / "full", false)),
              "SFTP error: sftp remove '" + (dir / "full") + "' failed: Failure: Failure");
    EXPECT_EQ(co_await error_text(c.remove(dir / "locked/theirs", false)),
              "SFTP error: sftp remove '" + (dir / "locked/theirs") + "' failed: Permission denied: Permission denied");
    co_await c.remove(dir / "f", false);
    co_await c.remove(dir / "new", true);
    EXPECT_FALSE(fs::exists(dir / "f"));
    EXPECT_FALSE(fs::exists(dir / "new"));
  });
}

// A recursive delete holds few names of sub-folders: a folder with more than it holds is read
// again once those are gone, until nothing is left. Its limits end it with what
// they say, what went before staying gone.
TEST_P(SftpOps, ATreeGoesWithinItsLimits) {
  REQUIRE_SSHD();
  for (int i = 0; i < 40; ++i) dir.file("tree/d" + std::to_string(10 + i) + "/f", "x");
  dir.file("tree/top.txt", "x");
  dir.file("tree/deep/a/b/c/f", "x");
  fs::create_symlink(dir / "tree/d10", dir / "tree/link");
  RemoteDir::own(dir.path() / "tree/link");
  dir.file("deep/a/b/c/f", "x");
  for (int i = 0; i < 10; ++i) dir.file("many/f" + std::to_string(i), "x");
  dir.dir("long/" + std::string(40, 'n'));
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    SftpClient::TreeLimits few;
    // No room at all: a level holds one name, and its folder is read again for each of the others.
    few.held_names = 0;
    few.level_floor = 0;
    // 40 folders with a file each, a file and a link, the 4 folders and the file of deep/, the tree.
    EXPECT_EQ(co_await c.remove_tree(dir / "tree", few), 40u * 2 + 2 + 5 + 1);
    EXPECT_FALSE(fs::exists(dir / "tree"));

    SftpClient::TreeLimits shallow;
    shallow.max_depth = 3;
    EXPECT_EQ(co_await error_text(c.remove_tree(dir / "deep", shallow)),
              "SFTP error: sftp delete '" + (dir / "deep") + "' stopped: the tree goes deeper than 3 levels, at '" +
                  (dir / "deep/a/b") + "'; 0 removed before");
    SftpClient::TreeLimits five;
    five.max_entries = 5;
    EXPECT_EQ(
        co_await error_text(c.remove_tree(dir / "many", five)),
        "SFTP error: sftp delete '" + (dir / "many") + "' stopped: it holds more than 5 entries; 5 removed before");
    SftpClient::TreeLimits short_paths;
    short_paths.max_path = (dir / "long/").size() + 10;
    EXPECT_EQ(co_await error_text(c.remove_tree(dir / "long", short_paths)),
              "SFTP error: sftp delete '" + (dir / "long") + "' stopped: a path is longer than " +
                  std::to_string(short_paths.max_path) + " bytes, in '" + (dir / "long") + "'; 0 removed before");
  });
  EXPECT_TRUE(fs::exists(dir / "deep/a/b/c/f"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "many"), fs::directory_iterator()), 5);
}

TEST_P(SftpOps, NamesThatAreNotUtf8KeepTheirBytesForEveryOperation) {
  REQUIRE_SSHD();
  dir.file("caf\xe9", "latin-1");
  dir.dir("\xff\xfe");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    const auto listed = (co_await c.list(dir.path().string())).entries;
    EXPECT_EQ(names_of(listed), (std::vector<std::string>{"\uFFFD\uFFFD", "caf\uFFFD"}));
    if (listed.size() != 2) co_return;
    const std::string sub = listed[0].path;
    const std::string file = listed[1].path;
    EXPECT_EQ(remote_path_bytes(file), dir / "caf\xe9");

    const SftpEntry st = co_await c.stat(file);
    EXPECT_EQ(st.name, "caf\uFFFD");
    EXPECT_EQ(st.path, file);
    EXPECT_EQ(st.size, 7u);
    EXPECT_EQ((co_await c.read_file(file, 0, 100)).content, "latin-1");
    co_await c.chmod(file, 0600);
    EXPECT_EQ(mode_of(dir / "caf\xe9"), 0600u);
    co_await c.mkdir(join_child(sub, "in\uEFE9ner"));  // typed into the panel beside a raw byte
    EXPECT_TRUE(fs::is_directory(dir / "\xff\xfe/in\xe9ner"));
    co_await c.remove(join_child(sub, "in\uEFE9ner"), true);
    co_await c.remove(sub, true);
    co_await c.remove(file, false);
    EXPECT_TRUE(fs::is_empty(dir.path()));
  });
}

TEST_P(SftpOps, ALinkLoopIsReportedAsOneAndAMissingTargetStaysMissing) {
  REQUIRE_SSHD();
  const auto link = [&](const std::string& name, const std::string& target) {
    fs::create_symlink(target, dir / name);
    RemoteDir::own(dir.path() / name);
  };
  link("ping", "pong");
  link("pong", dir / "ping");
  link("self", "self");
  link("gone", "nothing");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    const std::string loop = "Too many levels of symbolic links";
    const std::string missing = "No such file: No such file";
    EXPECT_EQ(co_await error_text(c.read_file(dir / "ping", 0, 10)),
              "SFTP error: sftp stat '" + (dir / "ping") + "' failed: " + loop);
    EXPECT_EQ(co_await error_text(c.list(dir / "self")),
              "SFTP error: sftp list '" + (dir / "self") + "' failed: " + loop);
    EXPECT_EQ(co_await error_text(c.read_file(dir / "gone", 0, 10)),
              "SFTP error: sftp stat '" + (dir / "gone") + "' failed: " + missing);
    EXPECT_EQ(co_await error_text(c.list(dir / "absent")),
              "SFTP error: sftp list '" + (dir / "absent") + "' failed: " + missing);
    const fs::path local = dir.path() / "copy";
    EXPECT_EQ(co_await error_text(c.download_file_with_pacing(dir / "pong", local, {}, false)),
              "SFTP error: sftp open '" + (dir / "pong") + "' failed: " + loop);
  });
}

TEST_P(SftpOps, AWriteThroughALinkReplacesTheFileItPointsToAndKeepsTheLink) {
  REQUIRE_SSHD();
  dir.file("conf/real.conf", "old\n", fs::perms(0640));
  fs::create_symlink("conf/real.conf", dir / "current");
  RemoteDir::own(dir.path() / "current");
  fs::create_symlink("loop", dir / "loop");
  RemoteDir::own(dir.path() / "loop");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    const SftpWriteResult r = co_await c.write_atomic(dir / "current", "new\n", true);
    EXPECT_EQ(r.path, dir / "current");
    EXPECT_TRUE(fs::is_symlink(dir / "current"));
    EXPECT_EQ(read_all(dir / "conf/real.conf"), "new\n");
    EXPECT_EQ(mode_of(dir / "conf/real.conf"), 0640u);
    EXPECT_TRUE(r.backup_path.value_or("").starts_with(dir / "conf/real.conf.quarrin.bak."));
    EXPECT_EQ(read_all(r.backup_path.value_or(dir / "none")), "old\n");
    EXPECT_EQ(co_await error_text(c.write_atomic(dir / "loop", "x", false)),
              "SFTP error: sftp stat '" + (dir / "loop") + "' failed: Too many levels of symbolic links");
  });
}

TEST_P(SftpOps, WritesModesAndRenames) {
  REQUIRE_SSHD();
  dir.file("old", "old content");
  dir.file("other", "other content");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    // Large enough for several WRITEs in flight.
    std::string data(1'000'003, 'w');
    data[999'999] = 'e';
    co_await c.write_file_with_mode(dir / "w", data, 0100600);
    EXPECT_EQ(read_all(dir / "w"), data);
    EXPECT_EQ(mode_of(dir / "w"), 0600u);

    // A version 3 RENAME refuses an existing target.
    EXPECT_EQ(co_await error_text(c.rename_with_fallback(dir / "w", dir / "old", false)),
              "SFTP error: sftp rename '" + (dir / "w") + "' -> '" + (dir / "old") + "' failed: Failure: Failure");
    // Told the target existed, it is set aside and replaced; nothing is left beside it.
    co_await c.rename_with_fallback(dir / "w", dir / "old", true);
    EXPECT_EQ(read_all(dir / "old"), data);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u);
    // With a backup of the target, it is removed and the rename retried.
    co_await c.rename_with_fallback(dir / "old", dir / "other", true, true);
    EXPECT_EQ(read_all(dir / "other"), data);
    EXPECT_FALSE(fs::exists(dir / "old"));
    // When the new file cannot take the target's place, the target set aside comes back.
    const std::string gone = dir / "gone";
    EXPECT_EQ(co_await error_text(c.rename_with_fallback(gone, dir / "other", true)),
              "SFTP error: sftp fallback rename '" + gone + "' -> '" + (dir / "other") +
                  "' failed: No such file: No such file");
    EXPECT_EQ(read_all(dir / "other"), data);
    files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
  });
}

}  // namespace

namespace {

TEST_P(SftpOps, AtomicWritesWithBackupsAndDiffs) {
  REQUIRE_SSHD();
  dir.file("kept.txt", "one\ntwo\n", fs::perms(0600));
  dir.file("bad.txt", "caf\xe9\n");
  dir.dir("d");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    const std::string fresh = dir / "fresh.txt";
    SftpWriteResult r = co_await c.write_atomic(fresh, "a\nb\n", true);
    EXPECT_EQ(r.path, fresh);
    EXPECT_EQ(r.bytes_written, 4u);
    EXPECT_FALSE(r.backup_path);
    EXPECT_TRUE(r.diff.starts_with("--- /dev/null\n")) << r.diff;
    EXPECT_EQ(read_all(fresh), "a\nb\n");

    r = co_await c.write_atomic(dir / "kept.txt", "one\nthree\n", true);
    EXPECT_TRUE(r.backup_path);
    if (!r.backup_path) co_return;
    EXPECT_EQ(read_all(*r.backup_path), "one\ntwo\n");
    EXPECT_EQ(mode_of(*r.backup_path), 0600u);
    EXPECT_EQ(mode_of(dir / "kept.txt"), 0600u);
    EXPECT_EQ(read_all(dir / "kept.txt"), "one\nthree\n");

    // Existing bytes that are not UTF-8 diff with replacements; the backup keeps them exact.
    const PreparedSftpDiff d = co_await c.prepare_diff(dir / "bad.txt", "cafe\n");
    EXPECT_EQ(d.unified_diff,
              "--- a" + (dir / "bad.txt") + "\n+++ b" + (dir / "bad.txt") + "\n@@ -1 +1 @@\n-caf\uFFFD\n+cafe\n");
    EXPECT_FALSE(d.is_new_file);
    EXPECT_EQ(d.existing_mode, 0644u);
    r = co_await c.write_atomic(dir / "bad.txt", "cafe\n", true);
    EXPECT_EQ(read_all(*r.backup_path), "caf\xe9\n");

    EXPECT_EQ(co_await error_text(c.write_atomic(dir / "d", "x", true)),
              "SFTP error: remote path '" + (dir / "d") + "' is a directory, not a regular file");
    EXPECT_EQ(co_await error_text(c.write_atomic(dir / "big", std::string(kEditSizeLimit + 1, 'x'), true)),
              "SFTP error: new content for '" + (dir / "big") +
                  "' exceeds diff/atomic-edit size limit (2097153 bytes > 2097152 bytes)");
    EXPECT_FALSE(fs::exists(dir / "big"));
    co_await c.write_atomic(dir / "exact", std::string(kEditSizeLimit, 'x'), false);
    EXPECT_EQ(fs::file_size(dir / "exact"), kEditSizeLimit);
  });
}

}  // namespace

namespace {

// A write approved on a diff goes ahead only over the bytes that diff was made from.
TEST_P(SftpOps, ApprovedWritesGoOnlyOverTheApprovedBytes) {
  REQUIRE_SSHD();
  dir.file("conf", "one\ntwo\n");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    const std::string conf = dir / "conf";
    const PreparedSftpDiff approved = co_await c.prepare_diff(conf, "one\n");
    EXPECT_EQ(approved.existing_sha256, "c3f9c8c283a2b1f2f1896f27a01cbe3cddc0c9d93f752e4639035a0f5b36f6e8");
    const ExpectedTarget expected{approved.existing_sha256};
    const std::string changed =
        "SFTP error: remote file '" + conf + "' changed since its diff was approved; nothing was written";

    // Someone else changed the file in between: nothing is written, no backup either.
    dir.file("conf", "one\ntwo\nthree\n");
    EXPECT_EQ(co_await error_text(c.write_atomic(conf, "one\n", true, expected)), changed);
    EXPECT_EQ(read_all(conf), "one\ntwo\nthree\n");
    // Removed in between: not recreated.
    fs::remove(dir / "conf");
    EXPECT_EQ(co_await error_text(c.write_atomic(conf, "one\n", true, expected)), changed);
    EXPECT_FALSE(fs::exists(dir / "conf"));
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 0);

    // A diff of a new file expects none: a file that appeared since is left alone.
    const PreparedSftpDiff fresh = co_await c.prepare_diff(conf, "new\n");
    EXPECT_TRUE(fresh.is_new_file);
    EXPECT_FALSE(fresh.existing_sha256);
    dir.file("conf", "theirs\n");
    const ExpectedTarget none{fresh.existing_sha256};
    EXPECT_EQ(co_await error_text(c.write_atomic(conf, "new\n", true, none)), changed);
    EXPECT_EQ(read_all(conf), "theirs\n");

    // Unchanged: written, with its backup.
    const PreparedSftpDiff again = co_await c.prepare_diff(conf, "mine\n");
    const ExpectedTarget same{again.existing_sha256};
    const SftpWriteResult r = co_await c.write_atomic(conf, "mine\n", true, same);
    EXPECT_EQ(read_all(conf), "mine\n");
    EXPECT_TRUE(r.backup_path);
    if (r.backup_path) {
      EXPECT_EQ(read_all(*r.backup_path), "theirs\n");
    }
  });
}

}  // namespace

namespace {

// The temporary and partial files transfers and saves leave in a directory.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".quarrin.tmp.") != std::string::npos || name.find(".quarrin.part.") != std::string::npos)
      found.push_back(name);
  }
  return found;
}

// Calls `on_create` from a thread of its own as soon as a file whose name holds `marker` appears
// in `dir`.
class CreationWatch {
 public:
  CreationWatch(const fs::path& dir, std::string marker, std::function<void()> on_create)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), marker_(std::move(marker)), on_create_(std::move(on_create)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
    thread_ = std::thread([this] { run(); });
  }
  ~CreationWatch() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    alignas(inotify_event) char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && std::string_view(ev->name).find(marker_) != std::string_view::npos) {
          on_create_();
          return;
        }
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  int fd_;
  std::string marker_;
  std::function<void()> on_create_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_P(SftpOps, CancelledTransfersAndSavesLeaveNoTemporaryFiles) {
  REQUIRE_SSHD();
  RemoteDir local;
  const std::string blob(4 << 20, 'b');  // 64 paced chunks
  const std::string source = local.file("source.bin", blob);
  dir.file("remote.bin", blob);
  dir.file("edited.txt", "before\n");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;

    // An upload whose task is aborted part-way, from its own progress report.
    std::mutex mu;
    rt::JoinHandle<std::uint64_t> upload;
    auto abort_upload = [&](std::uint64_t bytes, std::uint64_t) {
      std::lock_guard lock(mu);
      if (bytes >= (1u << 20)) upload.abort();
    };
    {
      std::lock_guard lock(mu);
      upload = rt::spawn(ex, c.upload_file_with_pacing(source, dir / "up.bin", abort_upload, true));
    }
    EXPECT_TRUE((co_await upload.join()).is_cancelled());
    EXPECT_FALSE(fs::exists(dir / "up.bin"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});

    // A download whose caller's token is cancelled part-way.
    rt::CancellationToken token;
    auto cancel_download = [&](std::uint64_t bytes, std::uint64_t) {
      if (bytes >= (1u << 20)) token.cancel();
    };
    auto downloading =
        c.download_file_with_pacing(dir / "remote.bin", local.path() / "down.bin", cancel_download, true);
    EXPECT_FALSE(co_await rt::run_until_cancelled(token, std::move(downloading)));
    EXPECT_FALSE(fs::exists(local.path() / "down.bin"));
    EXPECT_EQ(leftovers(local.path()), std::vector<std::string>{});

    // An editor save aborted once its temporary file appeared: the abort lands while its 2 MiB
    // are on their way (or, on a machine slow to wake the watch, during the rename or after it).
    // Either way the file is whole, old or new, and no temporary file is left.
    rt::JoinHandle<SftpWriteResult> save;
    std::optional<CreationWatch> watch;
    const std::string content(kEditSizeLimit, 'n');
    {
      std::lock_guard lock(mu);
      watch.emplace(dir.path(), ".quarrin.tmp.", [&] {
        std::lock_guard inner(mu);
        save.abort();
      });
      save = rt::spawn(ex, c.write_atomic(dir / "edited.txt", content, false));
    }
    (void)co_await save.join();
    watch.reset();
    const std::string now = read_all(dir / "edited.txt");
    EXPECT_TRUE(now == content || now == "before\n") << now.size() << " bytes";
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  });
}

TEST_P(SftpOps, UploadsArriveWholeKeepTheModeTheyReplaceAndLeaveNothingWhenRefused) {
  REQUIRE_SSHD();
  RemoteDir local;
  const std::string large((1 << 20) + 4097, 'z');  // more than one local read
  const std::string small_source = local.file("small.txt", "new text\n");
  const std::string large_source = local.file("large.bin", large);
  const std::string empty_source = local.file("empty", "");
  dir.file("kept.conf", "old\n", fs::perms(0640));
  dir.dir("folder");
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    struct Upload {
      std::string source, target, content;
    };
    for (const Upload& u : std::vector<Upload>{{small_source, dir / "kept.conf", "new text\n"},
                                               {large_source, dir / "large.bin", large},
                                               {empty_source, dir / "empty", ""}}) {
      EXPECT_EQ(co_await c.upload_file_with_pacing(u.source, u.target, {}, false), u.content.size()) << u.target;
      EXPECT_EQ(read_all(u.target), u.content) << u.target;
    }
    EXPECT_EQ(mode_of(dir / "kept.conf"), 0640u);

    // The remote requests go out before the local file is read: whichever step refuses, the
    // message is that step's and the temporary file made meanwhile is gone again.
    struct Refusal {
      std::string source, target, text;
    };
    const std::string missing = (local.path() / "missing").string();
    for (const Refusal& r : std::vector<Refusal>{
             {missing, dir / "m",
              "SFTP error: failed opening local file '" + missing + "' for upload: No such file or directory"},
             {local.path().string(), dir / "d",
              "SFTP error: local path '" + local.path().string() + "' is a directory, not a regular file"},
             {small_source, dir / "folder",
              "SFTP error: remote path '" + (dir / "folder") + "' is a directory, not a regular file"},
         }) {
      EXPECT_EQ(co_await error_text(c.upload_file_with_pacing(r.source, r.target, {}, false)), r.text);
    }
    const std::string nowhere = co_await error_text(c.upload_file_with_pacing(small_source, dir / "no/x", {}, false));
    EXPECT_TRUE(nowhere.starts_with("SFTP error: sftp create '" + (dir / "no/x") + ".quarrin.tmp.")) << nowhere;
    EXPECT_NE(nowhere.find("failed: No such file"), std::string::npos) << nowhere;
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir.path() / "m"));
    EXPECT_TRUE(fs::is_empty(dir.path() / "folder"));
  });
}

TEST_P(SftpOps, DownloadsFetchPlainFilesOnlyAndNoFurtherThanTheirSize) {
  REQUIRE_SSHD();
  RemoteDir local;
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  RemoteDir::own(fifo);
  fs::create_symlink("/dev/urandom", dir.path() / "random");
  const std::string growing = dir.file("growing.log", std::string(100'000, 'g'));
  // Sparse: far more than this disk has free, in no space at all.
  const std::string huge = dir.file("huge.img", "");
  fs::resize_file(huge, 1ull << 40);
  with_client([&](SftpClient& c) -> rt::awaitable<void> {
    // Devices and FIFOs, also behind a link: refused before anything is read (a FIFO would hold
    // the server until a writer came), and nothing is left locally.
    for (const std::string& special : {std::string("/dev/zero"), fifo, dir / "random", dir.path().string()}) {
      EXPECT_EQ(co_await error_text(c.download_file_with_pacing(special, local.path() / "out", {}, false)),
                "SFTP error: remote path '" + special + "' is not a regular file");
      EXPECT_FALSE(fs::exists(local.path() / "out"));
    }

    // A file that grows after it was opened stops at its opened size and fails.
    auto append = [&, done = false](std::uint64_t, std::uint64_t) mutable {
      if (std::exchange(done, true)) return;
      std::ofstream(growing, std::ios::app | std::ios::binary) << std::string(50'000, 'm');
    };
    EXPECT_EQ(
        co_await error_text(c.download_file_with_pacing(growing, local.path() / "log", append, false)),
        "SFTP error: remote file '" + growing + "' grew during the download: it had 100000 bytes when it was opened");
    EXPECT_FALSE(fs::exists(local.path() / "log"));
    EXPECT_EQ(leftovers(local.path()), std::vector<std::string>{});
    // As it is now, it downloads whole.
    EXPECT_EQ(co_await c.download_file_with_pacing(growing, local.path() / "log", {}, false), 150'000u);
    // One cut short after it was opened ends early, and says so.
    auto cut = [&, done = false](std::uint64_t, std::uint64_t) mutable {
      if (!std::exchange(done, true)) fs::resize_file(growing, 1000);
    };
    EXPECT_EQ(
        co_await error_text(c.download_file_with_pacing(growing, local.path() / "cut", cut, false)),
        "SFTP error: remote file '" + growing + "' ended after 1000 of the 150000 bytes it had when it was opened");
    EXPECT_FALSE(fs::exists(local.path() / "cut"));

    // More than the local disk can take beside its reserve: refused before a byte is written.
    const std::string text = co_await error_text(c.download_file_with_pacing(huge, local.path() / "huge", {}, false));
    EXPECT_TRUE(text.starts_with("SFTP error: not enough free space to download '" + huge + "' to '" +
                                 (local.path() / "huge").string() + "': it needs 1099511627776 bytes and "))
        << text;
    EXPECT_NE(text.find(" stay free"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(local.path() / "huge"));
    EXPECT_EQ(leftovers(local.path()), std::vector<std::string>{});
  });
}

// A folder whose every READDIR answers with nothing of its own (no name at all, or only "." and
// ".." and names pointing elsewhere) and never ends: a listing and a delete give up on the server
// after 64 such answers in a row, at once, rather than asking for as long as the connection lives.
// The server's short.bin says it has 10 bytes and ends at its first read: the download says so and
// leaves nothing.
TEST(SftpHostile, FoldersThatNeverEndAndAFileShorterThanItsSizeAreRefused) {
  REQUIRE_SSHD();
  SshdOptions hostile;
  hostile.sftp_script = {QUARRIN_SOURCE_DIR "/core/quarrin-daemon/tests/hostile_sftp_server.py"};
  ClientEnv env(hostile);
  RemoteDir local;
  const std::string no_end = "the server answered 64 reads in a row with no name and never ended the folder";
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await env.connect();
    auto client = co_await SftpClient::open_on_handle(conn);
    for (const std::string folder : {"/hostile/barren", "/hostile/unending"}) {
      EXPECT_EQ(co_await error_text(client->list(folder)), "SFTP error: sftp list '" + folder + "' failed: " + no_end);
      EXPECT_EQ(co_await error_text(client->remove_tree(folder, SftpClient::TreeLimits{})),
                "SFTP error: sftp delete '" + folder + "' stopped: " + no_end + "; 0 removed before");
    }
    // The client goes on serving: the folders' handles were given back.
    EXPECT_EQ((co_await client->list("/hostile")).entries.size(), 2u);
    EXPECT_EQ(
        co_await error_text(client->download_file_with_pacing("/hostile/short.bin", local.path() / "short", {}, false)),
        "SFTP error: remote file '/hostile/short.bin' ended after 0 of the 10 bytes it had when it was opened");
    EXPECT_FALSE(fs::exists(local.path() / "short"));
    EXPECT_EQ(leftovers(local.path()), std::vector<std::string>{});
    co_await conn->disconnect();
  }());
}

TEST(SftpFallback, ARefusedPosixRenameReplacesFilesThroughThePlainRename) {
  REQUIRE_SSHD();
  RemoteDir dir;
  dir.file("target", "old", fs::perms(0640));
  ClientEnv env(with_subsystem(std::string(kSftpServer) + " -P posix-rename"));
  env.run([&]() -> rt::awaitable<void> {
    auto conn = co_await env.connect();
    auto c = co_await SftpClient::open_on_handle(conn);
    // A refused extension is not offered: the plain rename, which refuses an existing target,
    // is all there is.
    EXPECT_FALSE(c->has_extension("posix-rename@openssh.com"));
    SftpWriteResult r = co_await c->write_atomic(dir / "target", "new", false);
    EXPECT_EQ(read_all(dir / "target"), "new");
    EXPECT_EQ(mode_of(dir / "target"), 0640u);
    EXPECT_FALSE(r.backup_path);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);  // nothing left beside the target
    co_await conn->disconnect();
  }());
}

}  // namespace
