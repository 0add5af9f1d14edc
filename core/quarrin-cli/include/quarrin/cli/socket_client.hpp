#pragma once
// The launcher's end of launch.sock: make sure the socket and its folder belong to this user,
// connect (starting Quarrin and waiting for its socket when it is not there), make sure the
// process at the other end runs as this user, write the request as one compact JSON line, read
// the one reply line and decode it. Blocking calls, one connection.
//
// A socket of another user, a symbolic link in its place or a folder of another user is refused
// at once: never waited out, and Quarrin is not started for it. A socket that refuses connections
// (left by a Quarrin that ended) counts as absent.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarrin/launch/records.hpp"

namespace quarrin::cli {

// One message; the launcher prints it after "quarrin: " and exits with 1.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ClientOptions {
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);  // each of the write and the read
  std::chrono::milliseconds launch_wait = std::chrono::seconds(8);  // for the socket after a start
  std::chrono::milliseconds poll_pause = std::chrono::milliseconds(100);
  std::filesystem::path self_executable{};   // where "Quarrin" is looked for; empty: /proc/self/exe
  std::optional<std::string> search_path{};  // for "Quarrin"; none: the process's PATH
};

inline constexpr std::size_t kMaxReplyRead = 65537;  // bytes let through to the line reader
inline constexpr std::size_t kMaxReplyLine = 65536;  // its LF counted

launch::LaunchSocketWireResponse send_wire_request(const std::string& socket_path, bool no_launch,
                                                   const launch::LaunchSocketWireRequest& request,
                                                   const ClientOptions& options = {});

// The folder (when it can be looked at) must be this user's, or root's with the sticky bit, or
// this user is root; the path itself must be a socket of this user (no exception for root).
void verify_socket_ownership(const std::string& socket_path);
// The peer's credentials (SO_PEERCRED) must name this user.
void verify_connected_peer_uid(int fd, const std::string& socket_path);

// Quarrin beside the launcher's real executable (links resolved), else "Quarrin" on the search
// path; started in a session of its own with the null device on its standard streams, never
// waited for.
void spawn_quarrin_app(const ClientOptions& options = {});

// The reply as read (up to and including the first LF, or to the end of the stream, at most
// kMaxReplyRead bytes): empty, too long, not UTF-8 or not a valid record gives the ClientError
// of each case; otherwise the record.
launch::LaunchSocketWireResponse decode_reply(std::string_view read_bytes);

}  // namespace quarrin::cli
