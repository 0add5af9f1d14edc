#include "quarrin/mcp_cli/bridge.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarrin/base/json.hpp"
#include "quarrin/base/own_socket.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/protocol/rpc.hpp"

namespace quarrin::mcp_cli {

namespace fs = std::filesystem;

fs::path default_socket_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / "Quarrin" / "mcp.sock";
  }
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "/tmp/quarrin-mcp.sock";
  return fs::path(home) / ".local" / "share" / "Quarrin" / "mcp.sock";
}

std::optional<std::string> socket_refusal(const fs::path& path) {
  using Kind = SocketOwnerProblem::Kind;
  const std::string p = path.string();
  const auto problem = check_own_socket(p);
  if (!problem) return std::nullopt;
  const auto uid = [](uid_t u) { return std::to_string(static_cast<unsigned long>(u)); };
  switch (problem->kind) {
    case Kind::Missing: return std::nullopt;
    case Kind::ForeignFolder:
      return "refusing to connect to mcp.sock: parent directory '" + problem->folder + "' is owned by uid " +
             uid(problem->owner) + " (expected " + uid(problem->expected) + ")";
    case Kind::SymbolicLink:
      return "refusing to connect: '" + p + "' is a symbolic link (expected a Unix domain socket)";
    case Kind::NotASocket: return "refusing to connect: '" + p + "' is not a Unix domain socket";
    case Kind::ForeignSocket:
      return "refusing to connect to '" + p + "': socket owned by uid " + uid(problem->owner) + " (expected " +
             uid(problem->expected) + ")";
  }
  return std::nullopt;
}

std::optional<std::string> peer_refusal(int fd, const fs::path& path) {
  const auto problem = check_own_peer(fd);
  if (!problem) return std::nullopt;
  if (problem->os_error != 0) {
    return "failed verifying peer UID on '" + path.string() + "': " + std::strerror(problem->os_error);
  }
  return "refusing to relay MCP traffic to '" + path.string() + "': peer uid " +
         std::to_string(static_cast<unsigned long>(problem->peer)) + " (expected " +
         std::to_string(static_cast<unsigned long>(problem->expected)) + ")";
}

std::variant<Args, std::string> parse_args(std::span<const std::string_view> args) {
  Args out;
  out.socket = default_socket_path();
  constexpr std::string_view kSocketEq = "--socket=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      out.help = true;
    } else if (arg == "-V" || arg == "--version") {
      out.version = true;
    } else if (arg == "--auto-launch") {
      out.auto_launch = true;
    } else if (arg == "--socket") {
      if (i + 1 >= args.size()) return std::string("missing value for --socket <path>");
      const std::string_view value = text::trim(args[++i]);
      if (value.empty()) return std::string("--socket path cannot be empty");
      out.socket = std::string(value);
    } else if (arg.size() > 8 && arg.starts_with(kSocketEq)) {
      std::string_view value = arg;
      while (value.starts_with(kSocketEq)) value.remove_prefix(kSocketEq.size());
      value = text::trim(value);
      if (value.empty()) return std::string("--socket path cannot be empty");
      out.socket = std::string(value);
    } else {
      return "unknown argument '" + std::string(arg) + "'. Use --help for usage.";
    }
  }
  return out;
}

std::string help_text() {
  const std::string socket = default_socket_path().string();
  std::string t;
  t += std::string(kProgram) + " " + std::string(kVersion) + " \xE2\x80\x94 Stdio-to-UDS MCP bridge for Quarrin\n";
  t += "\n";
  t += "USAGE:\n";
  t += "\tquarrin-mcp [OPTIONS]\n";
  t += "\n";
  t += "Joins an AI client's standard streams to Quarrin's MCP socket (newline-delimited JSON-RPC).\n";
  t += "With no daemon there it answers each request itself with daemon_not_running (-32050).\n";
  t += "Exits 0 when the streams end, 1 on a stream error, 2 on a usage error. See quarrin-mcp(1).\n";
  t += "\n";
  t += "OPTIONS:\n";
  t += "\t--socket <path>   Path to Quarrin MCP Unix socket (default: " + socket + ")\n";
  t += "\t--auto-launch     Start Quarrin (the Quarrin program on PATH) and wait up to 5s if not running\n";
  t += "\t-V, --version     Print version information\n";
  t += "\t-h, --help        Print this help message";
  return t;
}

namespace {

protocol::RpcResponse not_running(std::optional<protocol::RpcId> id) {
  return protocol::RpcResponse::err(
      std::move(id),
      protocol::RpcError::from_code(protocol::TovanErrorCode::DaemonNotRunning, std::string(kNotRunning)));
}

// A request's id when it is an integer that fits 64 bits or a string; anything else is none.
std::optional<protocol::RpcId> extract_id(const json::Value& object) {
  auto it = object.find("id");
  if (it == object.end()) return std::nullopt;
  try {
    return protocol::RpcId::from_json(*it);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

bool is_notification(const json::Value& object) { return object.contains("method") && !object.contains("id"); }

}  // namespace

std::optional<std::string> daemon_not_running_reply(std::string_view line) {
  json::Value v;
  try {
    v = json::parse_strict(line);
  } catch (const json::Error&) {
    v = nullptr;  // not JSON: answered under a null id like any scalar
  }
  std::string out;
  if (v.is_object()) {
    if (is_notification(v)) return std::nullopt;
    protocol::write_response(not_running(extract_id(v)), out);
    return out;
  }
  if (v.is_array()) {
    std::vector<protocol::RpcResponse> replies;
    for (const auto& item : v) {
      if (!item.is_object()) {
        replies.push_back(not_running(std::nullopt));
      } else if (!is_notification(item)) {
        replies.push_back(not_running(extract_id(item)));
      }
    }
    if (replies.empty()) return std::nullopt;
    protocol::write_responses(replies, out);
    return out;
  }
  protocol::write_response(not_running(std::nullopt), out);
  return out;
}

}  // namespace quarrin::mcp_cli
