// The read-ahead buffer in front of libssh's socket reads: what comes out is exactly what the
// kernel held, in order, with its end and its errors, in a fraction of the kernel reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "../src/socket_read_ahead.hpp"

using quarrin::ssh::SocketReadAhead;

namespace {

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

void write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0) << std::strerror(errno);
    off += static_cast<std::size_t>(n);
  }
}

// Reads the socket as libssh does: 4 KiB asked for at a time, until the end.
std::string read_like_libssh(SocketReadAhead& ra, int& last_errno) {
  std::string got;
  char buf[4096];
  while (true) {
    const ssize_t n = ra.recv(buf, sizeof buf, 0);
    if (n <= 0) {
      last_errno = n < 0 ? errno : 0;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// A socket holding all of `data` and then its end: every read's size is known in advance.
int filled_socket(const std::string& data) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int size = 1 << 20;
  EXPECT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  write_all(sv[0], data);
  ::close(sv[0]);
  return sv[1];
}

TEST(SocketReadAhead, HandsOnEveryByteInOrderAndTheEndInAFractionOfTheReads) {
  const std::string data = pattern(300 * 1024 + 123);
  for (const bool fill_first : {false, true}) {
    SCOPED_TRACE(fill_first ? "filled when the loop found it readable" : "libssh asks first");
    const int fd = filled_socket(data);
    SocketReadAhead ra;
    ra.serve(fd);
    if (fill_first) {
      ASSERT_TRUE(ra.fill());
      EXPECT_TRUE(ra.holds());
    }
    int err = -1;
    const std::string got = read_like_libssh(ra, err);
    EXPECT_EQ(err, 0);  // the end, not an error
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "bytes changed or out of order";
    EXPECT_FALSE(ra.holds());
    // 64 KiB a read at least, the end one more; 4 KiB reads would have taken 77.
    EXPECT_LE(ra.kernel_reads(), data.size() / (64 * 1024) + 2);
    EXPECT_EQ(ra.kernel_bytes(), data.size());  // each byte counted once, wherever it landed
    char b;
    EXPECT_EQ(ra.recv(&b, 1, 0), 0);  // the end stays the end
    ::close(fd);
  }
}

TEST(SocketReadAhead, ASmallReadStaysWhereItWasAskedForAndAPeekTakesNothing) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  SocketReadAhead ra;
  ra.serve(sv[1]);
  char buf[4096];
  // Nothing there: the kernel's answer, untouched.
  EXPECT_EQ(ra.recv(buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(ra.fill());
  EXPECT_FALSE(ra.holds());

  write_all(sv[0], "keystroke echo");
  ASSERT_TRUE(ra.fill());
  EXPECT_FALSE(ra.drained() && !ra.holds());
  ASSERT_EQ(ra.recv(buf, 3, MSG_PEEK), 3);
  EXPECT_EQ(std::string(buf, 3), "key");
  ASSERT_EQ(ra.recv(buf, sizeof buf, 0), 14);
  EXPECT_EQ(std::string(buf, 14), "keystroke echo");
  EXPECT_FALSE(ra.holds());
  EXPECT_TRUE(ra.drained());

  // Serving another socket drops what was held for the first.
  write_all(sv[0], "stale");
  ASSERT_TRUE(ra.fill());
  int other[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
  ra.serve(other[1]);
  EXPECT_FALSE(ra.holds());
  write_all(other[0], "fresh");
  ASSERT_EQ(ra.recv(buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "fresh");
  for (int fd : {sv[0], sv[1], other[0], other[1]}) ::close(fd);
}

TEST(SocketReadAhead, AnErrorFoundWhileFillingReachesTheNextReadWithItsErrno) {
  // A TCP connection reset by its peer: the kernel reports ECONNRESET to one read only.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  linger hard{1, 0};
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  ::close(server);
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);

  SocketReadAhead ra;
  ra.serve(client);
  ASSERT_TRUE(ra.fill());
  EXPECT_TRUE(ra.holds());
  char buf[4096];
  errno = 0;
  EXPECT_EQ(ra.recv(buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_FALSE(ra.holds());
  EXPECT_EQ(ra.recv(buf, sizeof buf, 0), 0);  // and then the end, as the kernel says
  ::close(client);
  ::close(listener);
}

}  // namespace
