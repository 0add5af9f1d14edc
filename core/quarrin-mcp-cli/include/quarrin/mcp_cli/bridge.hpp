#pragma once
// quarrin-mcp: an AI client's standard input and output joined to the daemon's mcp.sock, line
// for line, without looking into the lines. With no daemon to reach it answers every request
// itself with daemon_not_running, so the client learns at once what to do instead of waiting.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quarrin/base/version.hpp"

namespace quarrin::mcp_cli {

inline constexpr std::string_view kProgram = "quarrin-mcp";
inline constexpr std::string_view kVersion = kProjectVersion;
inline constexpr std::string_view kNotRunning =
    "Quarrin is not running. Please open Quarrin first (or start quarrin-core), then retry.";

struct Args {
  std::filesystem::path socket;
  bool auto_launch = false;
  bool help = false;
  bool version = false;
};

// mcp.sock in the daemon's data directory: $XDG_DATA_HOME/Quarrin when XDG_DATA_HOME is absolute,
// else <home>/.local/share/Quarrin, the home from HOME or the user database; with no home at all
// /tmp/quarrin-mcp.sock.
std::filesystem::path default_socket_path();

// Why the bridge must not talk to the socket at `path`: a socket of another user, one in a folder
// of another user (a shared folder such as /tmp is fine, its sticky bit keeps the user's own
// socket theirs), a link or another kind of file in its place. Whoever made such a socket would
// read the AI client's requests and answer them. None when the path is the user's own socket,
// or when nothing is there (the daemon is not running).
std::optional<std::string> socket_refusal(const std::filesystem::path& path);
// The same for the process at the other end of a connected socket: it must run as this user.
std::optional<std::string> peer_refusal(int fd, const std::filesystem::path& path);

// The arguments after the program name; the error text on failure (exit status 2).
std::variant<Args, std::string> parse_args(std::span<const std::string_view> args);
std::string help_text();

// What fallback mode writes for one input line (already trimmed, not empty): one error response
// or a batch of them, compact, without a line feed; nothing for notifications alone.
std::optional<std::string> daemon_not_running_reply(std::string_view line);

}  // namespace quarrin::mcp_cli
