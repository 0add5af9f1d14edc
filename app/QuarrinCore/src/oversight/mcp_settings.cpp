// The MCP settings page: server card, token display and the bridge link.
#include "quarrin/app/oversight/mcp_settings.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include <atomic>
#include <system_error>

#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/oversight/client_config.hpp"
#include "quarrin/app/settings_file/settings_store.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app::oversight {

namespace fs = std::filesystem;

// Provides what the MCP settings page shows and does: the server card, the explanation of
// approvals, the port, the masked token and the link to the bridge binary. mcp_server_card
// condenses the daemon's status into texts and flags, which mcp_boundary_texts and
// wizard_unavailable_text then read, so the card has to be built first. For the bridge,
// mcp_link_path names the place, link_mcp_bridge finds the binary and calls install_mcp_link, and
// link_leads_to_bridge checks the result. Failures to install come back from link_mcp_bridge as
// messages in its LinkOutcome.
McpServerCard mcp_server_card(const std::optional<McpServerStatus>& status, bool connected, bool updating,
                              const fs::path& default_socket_path, const LanguageStore& l) {
  McpServerCard c;
  c.status_known = status.has_value();
  if (status) {
    c.running = status->running;
    c.bind = status->bind_addr;
    c.port = status->port;
    c.endpoint = status->http_url;
    c.socket_path = status->uds_path;
    const auto n = status->active_clients;
    c.clients = std::to_string(n) + (n == 1 ? l.t(" client", " 个客户端") : l.t(" clients", " 个客户端"));
    c.switch_on = status->enabled;
    // A problem is reported only for a server that is not running and gave a reason; one that was
    // switched off without an error shows no problem.
    if (!status->running && status->http_error && !status->http_error->empty()) {
      // The daemon's text names the socket error; EADDRINUSE is the one the page can mend.
      c.port_taken = status->http_error->find("Address already in use") != std::string::npos;
      const std::string port = std::to_string(status->port);
      c.problem =
          c.port_taken
              ? l.t("Not listening: port " + port +
                        " is taken by another program (another user's Quarrin, perhaps). Pick a "
                        "free port to listen on.",
                    "未在监听：端口 " + port + " 已被其他程序占用（可能是其他用户的 Quarrin）。请选择一个空闲端口。")
              : l.t("Not listening: ", "未在监听：") + *status->http_error;
    }
  } else {
    // With no status from the daemon, the card shows the default address and socket path, while
    // status_known tells the page that these are not reported values.
    c.bind = std::string(QuarrinConstants::kDefaultMcpHttpBind);
    c.endpoint = mcp_endpoint_url(QuarrinConstants::kDefaultMcpHttpPort, c.bind);
    c.socket_path = default_socket_path.string();
  }
  c.title = c.running ? l.t("Streamable HTTP Server Running", "Streamable HTTP 服务器运行中")
                      : l.t("Streamable HTTP Server Stopped", "Streamable HTTP 服务器已停止");
  // The switch is locked while an update is under way or the daemon is not connected.
  c.switch_enabled = connected && !updating;
  c.footer = c.running ? l.t("Bound strictly to " + c.bind + " with Host/Origin CSRF protection & 0600 UDS",
                             "仅绑定 " + c.bind + "，带 Host/Origin CSRF 防护与 0600 UDS")
                       : l.t("HTTP endpoint not listening: AI clients reach Quarrin only through the 0600 UDS "
                             "(quarrin-mcp)",
                             "HTTP 端点未在监听：AI 客户端只能通过 0600 UDS（quarrin-mcp）连接 Quarrin");
  if (status && !status->allowed_origins.empty()) {
    std::string list;
    // The separator goes before each origin but the first, giving "a, b" with no trailing comma.
    for (const auto& origin : status->allowed_origins) list += (list.empty() ? "" : ", ") + origin;
    c.origins = l.t("Browser origins let through: ", "放行的浏览器来源：") + list;
  }
  return c;
}

// Only the running flag and the endpoint are taken from the card; they decide the wording of the
// second step, and the other texts are fixed.
McpBoundaryTexts mcp_boundary_texts(const McpServerCard& card, const LanguageStore& l) {
  McpBoundaryTexts t;
  t.title = l.t("What Approvals Cover", "审批能管住什么");
  t.statement = l.t(
      "Approvals bind what reaches Quarrin through MCP. The background service this window started takes commands, "
      "files, sessions and settings from this window alone, also while the window is closed or not responding: "
      "another program of yours can only read through it. But a program that runs as you can act as you: it can "
      "read your keyring (every saved password is one \"secret-tool search\" away) and ~/.ssh, and on X11 it can "
      "send keys to this window (approving a focused card), press its buttons through the accessibility bus (no "
      "focus needed) and read what you type, your account password too. An AI agent that also runs commands on "
      "this machine stays under this oversight only when it runs as another user or in a container and reaches "
      "Quarrin over HTTP with the token.",
      "审批约束的是经由 MCP 到达 Quarrin 的请求。本窗口启动的后台服务只接受本窗口发来的命令、文件、会话和设置，窗口关闭或无响应时也是如此："
      "你的其他程序通过它只能读取。但以你的身份运行的程序可以做你能做的事：它能读取你的密钥环（每个已保存的密码只需一条 "
      "“secret-tool search”）和 ~/.ssh；在 X11 下它还能向本窗口发送按键（批准获得焦点的卡片）、通过无障碍总线按下它的按钮（无需焦点），"
      "并读取你的键入，包括账户密码。会在本机自行运行命令的 AI 代理，只有以另一个用户或在容器中运行、并通过 HTTP 携带令牌连接 Quarrin "
      "时，才处于这里的监督之下。");
  // The endpoint is named only while it listens (a URL nothing answers is not handed out).
  const std::string endpoint = card.endpoint;
  t.steps = {
      l.t("1. Give the agent an account of its own: sudo useradd --create-home ai-agent (or a container).",
          "1. 为代理建立独立账户：sudo useradd --create-home ai-agent（或使用容器）。"),
      card.running
          ? l.t("2. Keep the HTTP endpoint on: " + endpoint +
                    " takes other local users' requests, and only with the token.",
                "2. 保持 HTTP 端点开启：" + endpoint + " 接受本机其他用户的请求，但必须携带令牌。")
          : l.t("2. Get the HTTP endpoint listening (at the top): it takes other local users' requests, and only with "
                "the token.",
                "2. 让页首的 HTTP 端点开始监听：它接受本机其他用户的请求，但必须携带令牌。"),
      l.t("3. Put the endpoint and the token above into the agent's MCP settings (an HTTP client's snippet); "
          "not the quarrin-mcp bridge, which needs your own account.",
          "3. 把上方的端点和令牌写入代理的 MCP 设置（HTTP 客户端的配置片段）；不要用 quarrin-mcp 桥接，它需要你自己的账户。"),
      l.t("4. Start the agent as that user: sudo -u ai-agent -i, then the agent. It cannot read your keyring, "
          "~/.ssh, mcp.sock or this window.",
          "4. 以该用户启动代理：sudo -u ai-agent -i，再运行代理。它读不到你的密钥环、~/.ssh、mcp.sock，也碰不到本窗口。"),
  };
  return t;
}

// Gives a port only for text that is a whole number from 1 to 65535, so a damaged setting reads
// like a missing one.
std::optional<std::uint16_t> stored_mcp_port(const SettingsStore& defaults) {
  const auto text = defaults.string(kMcpPortKey);
  if (!text) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Comparing end with the end of the text rejects trailing characters: "8080x" parses as 8080 but
  // stops early. "70000" fits in unsigned and fails the range check, which has to come before the
  // cast, or it would wrap to 4464.
  if (ec != std::errc{} || end != text->data() + text->size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

void store_mcp_port(SettingsStore& defaults, std::uint16_t port) {
  // Written as plain decimal text, the form stored_mcp_port reads. A port of 0 would be stored but
  // read back as none.
  defaults.set_string(kMcpPortKey, std::to_string(port));
}

// Lets the system choose: a socket bound to port 0 is given a free port, which is read back. The
// socket is closed before returning, so the port was free at that moment but is not reserved for
// the caller.
std::optional<std::uint16_t> pick_free_port(std::string_view bind) {
  const std::string address(bind);
  // Zeroed storage leaves the port field at 0 in either address family, which is what asks the
  // system to choose.
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&storage); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::uint16_t> port;
  // getsockname must follow a successful bind, as the port is assigned there. If either call
  // fails, port stays empty, and the socket is still closed below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    // The port is stored in network byte order: the bytes 0x1F 0x90 become 8080 through ntohs.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ::close(fd);
  return port;
}

std::string port_moved_toast(std::uint16_t port) {
  return TL("MCP HTTP server now on port ", "MCP HTTP 服务器现在使用端口 ") + std::to_string(port);
}

std::string port_failed_toast(const std::string& error) {
  return TL("Could not move the MCP server: ", "无法更换 MCP 服务器端口：") + error;
}

// Has to name the same targets for which content_of writes the endpoint URL; a new HTTP client
// must be added in both places.
bool uses_http_endpoint(McpClientTarget target) noexcept {
  return target == McpClientTarget::Antigravity || target == McpClientTarget::CursorHttp ||
         target == McpClientTarget::ClaudeCode;
}

std::optional<std::string> wizard_unavailable_text(McpClientTarget target, const McpServerCard& card,
                                                   const LanguageStore& l) {
  // A stdio client does not need the endpoint, so it gets no warning even while the server is
  // stopped.
  if (card.running || !uses_http_endpoint(target)) return std::nullopt;
  return l.t(
      "The HTTP endpoint is not listening, so this client would reach nothing (or another user's server on "
      "that port). Switch the server on or pick a free port above, or use a stdio client (Cursor stdio, "
      "Claude Desktop).",
      "HTTP 端点未在监听，此客户端将连接不到任何服务（或连接到该端口上其他用户的服务器）。"
      "请在上方开启服务器或选择空闲端口，或使用 stdio 客户端（Cursor stdio、Claude Desktop）。");
}

std::string opted_in_hosts_text(const std::vector<HostItem>& hosts, const LanguageStore& l) {
  std::size_t total = 0, opted = 0;
  for (const auto& h : hosts) {
    // RDP hosts are left out of both counts. Three SSH hosts with one enabled, plus two RDP hosts,
    // read as "1 of 3".
    if (h.protocol == HostProtocol::Rdp) continue;
    ++total;
    opted += h.mcp_enabled;
  }
  return std::to_string(opted) + l.t(" of ", " / ") + std::to_string(total) +
         l.t(" SSH host(s) currently opted-in for AI MCP access.", " 台 SSH 主机当前已允许 AI MCP 访问。");
}

std::string switched_toast(bool enabled) {
  return enabled ? TL("MCP HTTP server enabled", "MCP HTTP 服务器已启用")
                 : TL("MCP HTTP server disabled", "MCP HTTP 服务器已停用");
}

std::string switch_failed_toast(const std::string& error) {
  return TL("Failed to toggle MCP server: ", "切换 MCP 服务器失败：") + error;
}

// Returns either the token, its mask or a sentence in brackets explaining why there is none, so
// the result must not be used as a token without checking for one first.
SecretString display_token(std::string_view token, bool reveal, const LanguageStore& l,
                           const std::optional<KeyringProblem>& problem) {
  // A keyring problem matters only when there is no token; one that is present is shown or masked
  // whatever the problem says.
  if (token.empty() && problem) {
    switch (problem->kind) {
      case KeyringProblem::Kind::NoKeyring:
        return SecretString(l.t("(No keyring is running: start your desktop's keyring to keep a token)",
                                "（没有正在运行的密钥环：请启动桌面的密钥环以保存令牌）"));
      case KeyringProblem::Kind::Locked:
        return SecretString(l.t("(In the locked keyring: unlock it from the sidebar header's keyring button)",
                                "（在已锁定的密钥环中：请用侧栏顶部的密钥环按钮解锁）"));
      case KeyringProblem::Kind::Failed:
        return SecretString(l.t("(The keyring did not give it: ", "（密钥环未提供：") + problem->detail +
                            l.t(")", "）"));
    }
  }
  if (token.empty())
    return SecretString(l.t("(Not generated yet \u2014 waiting for core)", "（尚未生成 —— 等待核心）"));
  if (reveal) return SecretString(token);
  // The number of bullets is fixed and does not follow the token's length. A 64-character token
  // shows its first 6 characters, 24 bullets and its last 4, 34 characters in all.
  SecretString out(token.substr(0, 6));
  for (int i = 0; i < 24; ++i) out.append("\u2022");
  out.append(token.size() > 4 ? token.substr(token.size() - 4) : token);
  return out;
}

std::string rotated_toast() { return TL("Rotated MCP Bearer Token in the keyring", "已在密钥环中轮换 MCP 访问令牌"); }

std::string rotation_failed_toast(const std::string& error) {
  return TL("Token rotation failed: ", "令牌轮换失败：") + error;
}

// Prefers HOME from the given environment and falls back to the user's passwd entry.
// HOME=/home/user gives /home/user/.local/bin/quarrin-mcp.
fs::path mcp_link_path(const Environment& env) {
  fs::path home;
  // Only an absolute path is accepted, as a relative one would depend on the current directory.
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty() && it->second.front() == '/') {
    home = it->second;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    home = pw->pw_dir;
  }
  // The empty path signals that no home directory was found; link_mcp_bridge turns it into a
  // message, and link_leads_to_bridge into false.
  if (home.empty()) return {};
  return home / ".local" / "bin" / "quarrin-mcp";
}

// Replaces an existing symbolic link but refuses to touch a directory or a regular file. Each
// failure it detects is thrown as a McpLinkError whose kind tells the cases apart.
void install_mcp_link(const fs::path& binary, const fs::path& destination) {
  using Kind = McpLinkError::Kind;
  std::error_code ec;
  // fs::status follows links, so a binary path that is itself a dangling link is reported as not
  // found.
  const fs::file_status target = fs::status(binary, ec);
  if (ec || !fs::exists(target) || fs::is_directory(target))
    throw McpLinkError(Kind::BinaryNotFound, "quarrin-mcp binary not found at " + binary.string());
  auto failed = [](const std::error_code& e) {
    return McpLinkError(Kind::InstallFailed, "Failed to install quarrin-mcp symlink: " + e.message());
  };

  const fs::path parent = destination.parent_path();
  if (!fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) throw failed(ec);
  }
  // symlink_status looks at the link itself. With fs::status, an old link to a directory would be
  // refused as a directory, and a link to a file would pass for the file.
  const fs::file_status present = fs::symlink_status(destination, ec);
  if (!ec && fs::exists(present)) {
    // Tested before the general check, since a directory is not a link either and would get the
    // less exact message.
    if (fs::is_directory(present))
      throw McpLinkError(Kind::DestinationIsDirectory,
                         "Cannot install symlink: destination is a directory (" + destination.string() + ")");
    if (!fs::is_symlink(present))
      throw McpLinkError(Kind::DestinationNotLink, "Cannot install symlink: " + destination.string() +
                                                       " exists and is not a symbolic link; move it away first");
  }

  // The new link under a name of its own beside the old one, then renamed over it: there is
  // always a link, the old or the new.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0;; ++attempt) {
    const fs::path temporary =
        parent / (".quarrin-mcp.link-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::create_symlink(binary, temporary, ec);
    // A name left over from earlier is skipped by trying the next counter value. Attempts 0 to 7
    // may retry, so the ninth name in use ends in an error.
    if (ec == std::errc::file_exists && attempt < 8) continue;
    if (ec) throw failed(ec);
    // The temporary link lies in the destination's own directory, hence on the same file system,
    // which rename needs in order to replace the old link in one step.
    fs::rename(temporary, destination, ec);
    if (ec) {
      // A separate error code keeps the cleanup from overwriting ec, which still holds the reason
      // the rename failed.
      std::error_code ignored;
      fs::remove(temporary, ignored);
      throw failed(ec);
    }
    return;
  }
}

// Each early return leaves ok unset and puts the reason in message. The toast and linked_path are
// filled in only after the link is in place.
LinkOutcome link_mcp_bridge(const Environment& env, const fs::path& executable_dir, const fs::path& destination) {
  LinkOutcome out;
  if (destination.empty()) {
    out.message = TL("Cannot install symlink: no home directory", "无法创建链接：找不到主目录");
    return out;
  }
  fs::path binary;
  try {
    // Looked up before anything is changed on disk, so a missing binary leaves an existing link as
    // it was.
    binary = CoreDaemonManager::locate_mcp_cli_binary(env, executable_dir);
  } catch (const std::exception& e) {
    out.message = e.what();
    return out;
  }
  try {
    install_mcp_link(binary, destination);
  } catch (const McpLinkError& e) {
    out.message = e.what();
    return out;
  }
  out.ok = true;
  out.message = TL("Linked ", "已链接 ") + destination.string() + " -> " + binary.string();
  out.toast = TL("Installed ", "已安装 ") + destination.string() + TL(" symlink", " 链接");
  out.linked_path = destination;
  return out;
}

bool link_leads_to_bridge(const Environment& env, const fs::path& executable_dir, const fs::path& link) {
  if (link.empty()) return false;
  fs::path binary;
  try {
    binary = CoreDaemonManager::locate_mcp_cli_binary(env, executable_dir);
  } catch (const std::exception&) {
    return false;
  }
  std::error_code ec;
  // Compares the files both paths lead to, not their spelling, so a link that goes through other
  // links still counts. A missing or dangling link sets ec and gives false.
  return fs::equivalent(link, binary, ec) && !ec;
}

// Never fails for a missing binary: it returns the link if that leads somewhere, else the located
// binary, else the link path again, which may be empty or not exist.
fs::path resolve_mcp_cli_path(const Environment& env, const fs::path& executable_dir, const fs::path& link_path) {
  std::error_code ec;
  // fs::exists follows the link, so a dangling one is passed over in favour of the binary itself.
  if (!link_path.empty() && fs::exists(link_path, ec)) return link_path;
  try {
    return CoreDaemonManager::locate_mcp_cli_binary(env, executable_dir);
  } catch (const std::exception&) {
    return link_path;
  }
}

}  // namespace quarrin::app::oversight
