#pragma once
// How every hop's libssh session is set up, and what libssh 0.10 decides for us.
#include <cstdint>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

namespace quarrin::ssh {

// --- What libssh 0.10 fixes -------------------------------------------------------------------
// These are the library's own choices with no option to change them in 0.10. The engine's
// intended value is named beside each; the tests connect to a real sshd and assert what the
// library actually does, so an upgrade that makes them settable shows up as a failing test.
namespace libssh_fixed {

// Identification string. libssh sends "SSH-2.0-libssh_<version>": 0.10 lets only a server set
// its banner, and the string enters the key-exchange hash, so it cannot be rewritten on the
// wire either. Intended: "SSH-2.0-Quarrin_0.8.2".
inline constexpr std::string_view kIntendedIdentification = "SSH-2.0-Quarrin_0.8.2";
// What the linked library sends, built from its version ("SSH-2.0-libssh_0.10.6").
std::string identification();

// Disconnect message. ssh_disconnect() sends reason 11 (disconnected by application) with the
// description "Bye Bye" and an empty language tag. Intended: reason 11, a short English
// description and the tag "en"; only the reason is as intended.
inline constexpr std::uint32_t kDisconnectReason = 11;
inline constexpr std::string_view kDisconnectDescription = "Bye Bye";
inline constexpr std::string_view kDisconnectLanguage = "";

// Diffie-Hellman group-exchange request (diffie-hellman-group-exchange-*): minimum,
// preferred and maximum modulus bits, the same for every host. Intended: 3072/8192/8192 for
// the modern profile, 2048/4096/8192 for the legacy one.
struct GexRequest {
  std::uint32_t min, preferred, max;
};
inline constexpr GexRequest kGexRequest{2048, 2048, 8192};

// Channel flow control. A channel opens with a receive window of 64000 bytes, which libssh
// tops up to 1280000 once data is read; the maximum packet is 32768. Intended: a 2 MiB
// window; the packet size is as intended.
inline constexpr std::uint32_t kInitialWindow = 64000;
inline constexpr std::uint32_t kWindowTarget = 1280000;
inline constexpr std::uint32_t kMaxPacket = 32 * 1024;

}  // namespace libssh_fixed

// --- Session set-up ---------------------------------------------------------------------------

// libssh draws the random padding of every packet it sends from OpenSSL's RAND_bytes, whose
// default generator costs several microseconds a call (parameter look-ups, a lock, a fork check,
// an AES block): as much as the packet's encryption for a keystroke. From this call on,
// RAND_bytes and RAND_priv_bytes of the whole process are answered by the kernel's generator
// (getrandom), one system call each, as OpenSSH's are. Idempotent; new_hop_session calls it.
// The hop library also defines RAND_bytes and RAND_priv_bytes themselves (libssh_setup.cpp), so
// that libssh's calls skip OpenSSL's look-up of its generator, and the small public requests of a
// hop's loop are served from a per-thread pool of kernel bytes.
void use_kernel_random();
// How many times this thread's pool was filled from the kernel (for tests).
std::uint64_t kernel_random_pool_fills() noexcept;

struct HopEndpoint {
  int fd = -1;               // a connected stream socket (TCP, or a socketpair end of a jump)
  std::string numeric_host;  // the peer's address as text: named in libssh's messages, never resolved
  std::uint16_t port = 22;
  std::string user;
};

// A non-blocking session on `endpoint.fd`, set up the way every hop uses one: no ssh_config
// files (a user's ~/.ssh/config never changes the engine's behaviour), no known_hosts files
// (host keys are the engine's business, and libssh would reorder host-key algorithms by
// them), a fixed directory in place of ~/.ssh (so libssh never looks up the home directory),
// Nagle off on the socket. libssh does not own the fd: after ssh_disconnect() and ssh_free(),
// close it with close_hop_session(). Returns null if libssh refuses an option. Hop thread only.
ssh_session new_hop_session(const HopEndpoint& endpoint);

// libssh makes the socket blocking while connecting and then writes its whole buffer, so a
// stopped peer would freeze the hop thread in send(). Call once ssh_connect() returned SSH_OK.
void restore_nonblocking(ssh_session session);

// Sends the disconnect message, frees the session and closes the socket it ran on (libssh
// leaves a socket it was given open once disconnected). Null-safe. Hop thread only.
void close_hop_session(ssh_session session, int fd);

}  // namespace quarrin::ssh
