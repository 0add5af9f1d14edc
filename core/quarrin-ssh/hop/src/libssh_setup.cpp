// RAND_set_rand_method is deprecated but still honoured by RAND_bytes and RAND_priv_bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarrin/ssh/libssh_setup.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "quarrin/ssh/hop_thread.hpp"

namespace quarrin::ssh {

std::string libssh_fixed::identification() {
  // ssh_version(0) gives e.g. "0.10.6/openssl/zlib"; the banner carries the number only.
  std::string v = ssh_version(0);
  return "SSH-2.0-libssh_" + v.substr(0, v.find('/'));
}

namespace {

int kernel_bytes(unsigned char* buffer, int count) {
  if (count < 0) return 0;
  const auto wanted = static_cast<std::size_t>(count);
  for (std::size_t done = 0; done < wanted;) {
    const ssize_t n = ::getrandom(buffer + done, wanted - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    done += static_cast<std::size_t>(n);
  }
  return 1;
}

int kernel_ready() { return 1; }

const RAND_METHOD kKernelRandom = {nullptr, kernel_bytes, nullptr, nullptr, kernel_bytes, kernel_ready};

// Random bytes fetched ahead for the small requests a hop's loop makes: the padding of every
// packet libssh sends, a dozen bytes or so. Each byte is handed out once and wiped as it goes.
constexpr std::size_t kPoolBytes = 256;
constexpr std::size_t kPooledBelow = 32;  // keys and nonces are 32 bytes or more: never pooled

struct RandomPool {
  unsigned char bytes[kPoolBytes];
  std::size_t left = 0;  // the unread bytes are the last `left`
  unsigned generation = 0;
  std::uint64_t fills = 0;
  ~RandomPool() { ::explicit_bzero(bytes, sizeof bytes); }
};

thread_local RandomPool t_pool;
// A forked child must not hand out the bytes its parent's thread still holds.
std::atomic<unsigned> g_pool_generation{1};

int pooled_bytes(unsigned char* buffer, std::size_t count) {
  RandomPool& pool = t_pool;
  const unsigned generation = g_pool_generation.load(std::memory_order_relaxed);
  if (pool.generation != generation) {  // the refill below wipes what the parent left
    pool.left = 0;
    pool.generation = generation;
  }
  if (pool.left < count) {
    ::explicit_bzero(pool.bytes, sizeof pool.bytes);
    pool.left = 0;
    if (!kernel_bytes(pool.bytes, static_cast<int>(sizeof pool.bytes))) return 0;
    pool.left = sizeof pool.bytes;
    ++pool.fills;
  }
  unsigned char* from = pool.bytes + (sizeof pool.bytes - pool.left);
  std::memcpy(buffer, from, count);
  ::explicit_bzero(from, count);
  pool.left -= count;
  return 1;
}

}  // namespace

void use_kernel_random() {
  static std::once_flag once;
  std::call_once(once, [] {
    RAND_set_rand_method(&kKernelRandom);
    ::pthread_atfork(nullptr, nullptr, [] { g_pool_generation.fetch_add(1, std::memory_order_relaxed); });
  });
}

std::uint64_t kernel_random_pool_fills() noexcept { return t_pool.fills; }

ssh_session new_hop_session(const HopEndpoint& e) {
  if (auto* hop = HopThread::current()) hop->assert_on_thread();
  use_kernel_random();
  ssh_session s = ssh_new();
  if (!s) return nullptr;
  int off = 0, on = 1;
  int port = e.port;
  socket_t fd = e.fd;
  // Config processing first: it is read at connect time, but must never be on.
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOST, e.numeric_host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_USER, e.user.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/nonexistent/.ssh") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_NODELAY, &on) == SSH_OK && ssh_options_set(s, SSH_OPTIONS_FD, &fd) == SSH_OK;
  if (!ok) {
    ssh_free(s);
    return nullptr;
  }
  // Fails harmlessly on a socketpair end, where there is no Nagle to turn off.
  ::setsockopt(e.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ssh_set_blocking(s, 0);
  return s;
}

void restore_nonblocking(ssh_session session) {
  int fd = ssh_get_fd(session);
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

namespace {

// libssh writes to the socket only after its poll saw the socket writable since the last write,
// and ssh_disconnect throws away what it could not write at once. After a last write with no poll
// since (a channel's close, say), the goodbye would be lost. So: send what is queued (briefly: a
// stalled peer must not hold up a close), then one poll round that waits for nothing marks the
// socket writable again.
void flush_before_disconnect(ssh_session session) {
  if (!ssh_is_connected(session)) return;
  ssh_blocking_flush(session, 100);
  ssh_event event = ssh_event_new();
  if (!event) return;
  if (ssh_event_add_session(event, session) == SSH_OK) {
    ssh_event_dopoll(event, 0);
    ssh_event_remove_session(event, session);
  }
  ssh_event_free(event);
}

}  // namespace

void close_hop_session(ssh_session session, int fd) {
  if (session) {
    if (auto* hop = HopThread::current()) {
      hop->assert_on_thread();
      if (hop->session() == session) hop->detach_session();
    }
    flush_before_disconnect(session);
    ssh_disconnect(session);
    ssh_free(session);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace quarrin::ssh

// libssh asks RAND_bytes for every packet's padding and RAND_priv_bytes for its keys. OpenSSL's
// entry points take a run-once check and a write lock to find the generator before they reach the
// kernel one set above, and a keep-alive or a keystroke runs them with cold caches. These
// definitions stand in for them in the whole program: private bytes go straight to the kernel, as
// do public requests of 32 bytes and more and those made off a hop's loop; the small ones made on
// a hop's loop (the padding) come from the thread's pool, one kernel call per 256 bytes.
extern "C" int RAND_bytes(unsigned char* buf, int num) {
  if (num <= 0) return num == 0 ? 1 : 0;
  const auto count = static_cast<std::size_t>(num);
  if (count < quarrin::ssh::kPooledBelow && quarrin::ssh::HopThread::current())
    return quarrin::ssh::pooled_bytes(buf, count);
  return quarrin::ssh::kernel_bytes(buf, num);
}

extern "C" int RAND_priv_bytes(unsigned char* buf, int num) {
  if (num <= 0) return num == 0 ? 1 : 0;
  return quarrin::ssh::kernel_bytes(buf, num);
}
