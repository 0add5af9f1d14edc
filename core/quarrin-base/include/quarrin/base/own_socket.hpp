#pragma once
// Whether a Unix socket a client is about to talk to is this user's own, before anything is sent
// through it: a socket in a shared folder (/tmp) may have been made by another local user, who
// would then read what the client writes. Each program words the refusal itself.
#include <sys/types.h>

#include <optional>
#include <string>

namespace quarrin {

struct SocketOwnerProblem {
  enum class Kind {
    ForeignFolder,  // the folder is another user's (not root's with the sticky bit, as /tmp is)
    Missing,        // nothing at the path
    SymbolicLink,   // a link in place of the socket, even one to a good socket
    NotASocket,
    ForeignSocket,  // a socket of another user (no exception for root's)
  };
  Kind kind;
  std::string folder;  // ForeignFolder: the folder as named by the path
  uid_t owner = 0;     // ForeignFolder, ForeignSocket
  uid_t expected = 0;  // the effective user
};

// The folder is judged by what it resolves to, the path itself without following a last link.
// A folder that cannot be looked at is not judged (the path's own checks still run).
std::optional<SocketOwnerProblem> check_own_socket(const std::string& path);

struct PeerOwnerProblem {
  int os_error = 0;  // the credentials could not be read (errno); else the peer is another user
  uid_t peer = 0;
  uid_t expected = 0;
};

// The process at the other end of a connected Unix socket (SO_PEERCRED) must run as this user.
std::optional<PeerOwnerProblem> check_own_peer(int fd);

// The process at the other end of a connected Unix socket as the kernel names it: the id it gave
// with the connection (SO_PEERCRED) and the executable it keeps for that process, never a name the
// process gives itself. Nothing when the credentials cannot be read.
struct PeerProcess {
  pid_t pid = 0;
  std::optional<std::string> executable;  // see process_executable
};
std::optional<PeerProcess> peer_process(int fd);
// /proc/<pid>/exe: unknown when the process is gone, does not let this user read it, or the path
// is not UTF-8.
std::optional<std::string> process_executable(pid_t pid);

}  // namespace quarrin
