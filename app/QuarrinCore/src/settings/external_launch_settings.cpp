/*
 * Backs the settings view for opening links and files from other programs. One part asks and
 * changes the desktop through command-line tools and files in the XDG folders, behind the
 * ExternalLaunchSystem interface. Another part is plain functions that turn those findings into
 * labels, states and snippets. The model joins them: each action builds a work lambda that runs on
 * the background runtime and returns a plain result, then the coroutine resumes, stores the result
 * in the model's fields, and calls notify. Refreshes carry a generation number so that a late one
 * is dropped, and the other background actions hold a busy flag so that a second press does
 * nothing.
 */
#include "quarrin/app/settings/external_launch_settings.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "quarrin/app/async/async.hpp"
#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/app/workspace/toast_presenter.hpp"
#include "quarrin/base/spawn.hpp"
#include "quarrin/base/text.hpp"
#include "settings/desktop_files.hpp"

namespace quarrin::app {

namespace fs = std::filesystem;

namespace {

// Both texts are already built when this is called, often as temporaries, so the chosen one is
// copied into an owned string before they go away.
std::string pick(UiLanguage language, std::string_view en, std::string_view zh) {
  return std::string(language == UiLanguage::SimplifiedChinese ? zh : en);
}

// The exit status, or -1 when there is none: the pipe or the spawn failed, or a signal ended the
// program. Callers read a negative status as "could not be run" and a positive one as the
// program's own failure.
struct Captured {
  int status = -1;
  std::string out;
};

// A program with its output read (at most 64 KiB), its input and errors on the null device.
Captured run_capture(const std::vector<std::string>& argv, const Environment& env) {
  Captured result;
  int pipe_fds[2];
  // Close-on-exec keeps these two descriptors out of other programs that this process may start
  // meanwhile. A stray copy of the write end would hold back the end of file that the read loop
  // waits for.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  SpawnRequest request;
  request.program = argv.at(0);
  request.search_path = true;
  request.argv = argv;
  // The request only views these strings, so env_texts has to stay alive and unchanged until the
  // spawn has returned.
  request.environment = std::span<const std::string>(env_texts);
  request.stdout_fd = pipe_fds[1];
  pid_t pid = -1;
  try {
    pid = spawn_process(request);
  } catch (const std::system_error&) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // A program that is not installed ends here with status -1 and no output. Both pipe ends are
    // closed by then, and there is no child to wait for.
    return result;
  }
  ::close(pipe_fds[1]);
  // The parent's write end had to be closed before this loop: while it stayed open, read would
  // never report the end of the output.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the bytes are read and dropped instead of ending the loop. A program with
    // much to say would otherwise block on a full pipe, or be killed by writing to a closed one.
    if (result.out.size() < 65536) result.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Collects the child so that it does not stay behind as a zombie. The wait starts after the
  // output has ended, so a child that fills the pipe cannot deadlock with it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The folders where desktop entries live: $XDG_DATA_HOME (else ~/.local/share), then
// $XDG_DATA_DIRS (else /usr/local/share:/usr/share), each with "applications".
std::vector<fs::path> application_folders(const Environment& env) {
  // The order matters: lookups take the first folder that answers, so a user's own entry comes
  // before one of the system's.
  std::vector<fs::path> out;
  const auto get = [&](const char* key) -> std::string {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
  const std::string data_home = get("XDG_DATA_HOME");
  // The XDG rules have relative paths ignored, so a relative XDG_DATA_HOME counts as unset and
  // HOME is used.
  if (!data_home.empty() && data_home.front() == '/') {
    out.emplace_back(fs::path(data_home) / "applications");
  } else if (const std::string home = get("HOME"); !home.empty()) {
    out.emplace_back(fs::path(home) / ".local/share/applications");
  }
  std::string dirs = get("XDG_DATA_DIRS");
  if (dirs.empty()) dirs = "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // Splits at colons. "/a::b:/c" gives /a/applications and /c/applications: the empty piece and
  // the relative "b" are passed over. With a trailing colon, start equals the size, where substr
  // still yields an empty piece, and the loop then ends.
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::string entry = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty() && entry.front() == '/') out.emplace_back(fs::path(entry) / "applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// $XDG_DATA_HOME, else ~/.local/share; empty when neither is known.
fs::path data_home(const Environment& env) {
  const auto get = [&](const char* key) -> std::string {
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
  // Same rule as for the first of the application folders, but this is where files get written, so
  // HOME must be an absolute path too.
  const std::string xdg = get("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  if (const std::string home = get("HOME"); !home.empty() && home.front() == '/')
    return fs::path(home) / ".local/share";
  return {};
}

// A program path as one argument of a desktop entry's Exec line; none when it holds characters
// the line cannot carry safely.
std::optional<std::string> exec_argument(const std::string& path) {
  // Quotes, backquotes, dollar signs and backslashes would need escapes inside a quoted argument,
  // a percent sign starts a field code such as %U, and a line break would end the key. Such a path
  // is refused, not escaped.
  if (path.find_first_of("\"`$%\n\r\\") != std::string::npos) return std::nullopt;
  // These characters are reserved in an Exec line but need no escape once the argument is in
  // double quotes: /home/al/my apps/Quarrin comes back with quotes around it, /opt/q/Quarrin as it
  // is.
  if (path.find_first_of(" \t'<>~|&;*?#()") == std::string::npos) return path;
  return "\"" + path + "\"";
}

// Writes the file through a temporary beside it, so a reader sees the old file or the whole new one.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // In the same folder, hence on the same file system, which the rename at the end needs to
  // replace the file in one step.
  const fs::path temporary = path.string() + ".quarrin-new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the check because the last buffered bytes are written only now; a full disk
    // may show up no earlier than this. On failure the exception leaves the target file untouched.
    out.close();
    if (!out) throw std::runtime_error("could not write " + temporary.string());
  }
  fs::permissions(temporary,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Comes last, after the content and the mode are in place, since from here on the desktop can
  // open the file under its real name.
  fs::rename(temporary, path);
}

// The real desktop behind the interface. The tools it starts get the same environment that its own
// folder lookups use, so xdg-mime and this class look at the same places. The methods start
// programs and wait for them, which is why the model calls them from background work.
class DesktopSystem final : public ExternalLaunchSystem {
 public:
  DesktopSystem(Environment env, fs::path exe_dir)
      : env_(std::move(env)),
        exe_dir_(std::move(exe_dir)),
        bridges_(BridgeStubManager::default_bridges_directory(env_), {}, env_) {}

  std::optional<std::string> default_handler(const std::string& mime_type) override {
    const Captured c = run_capture({"xdg-mime", "query", "default", mime_type}, env_);
    if (c.status != 0) return std::nullopt;
    // The tool prints one id and a line break, so "firefox.desktop\n" becomes "firefox.desktop".
    // Should more lines follow, the first one counts. Empty output with status 0 means that no
    // handler is set.
    std::string id(text::trim_ascii(c.out));
    if (const auto nl = id.find('\n'); nl != std::string::npos) id = std::string(text::trim_ascii(id.substr(0, nl)));
    if (id.empty()) return std::nullopt;
    return id;
  }

  std::optional<std::string> desktop_entry_name(const std::string& entry_id) override {
    // An id is a bare file name. With a slash in it, the join below could lead out of the
    // application folders.
    if (entry_id.find('/') != std::string::npos) return std::nullopt;
    for (const auto& folder : application_folders(env_)) {
      std::ifstream in(folder / entry_id);
      if (!in) continue;
      // Only the main group counts, since action groups have Name lines too. The match on "Name="
      // also passes over translated keys such as "Name[de]=". An entry file without a name does
      // not end the search; the next folder is tried.
      bool in_entry = false;
      for (std::string line; std::getline(in, line);) {
        line = std::string(text::trim_ascii(line));
        if (line.starts_with('[')) {
          in_entry = line == "[Desktop Entry]";
          continue;
        }
        if (in_entry && line.starts_with("Name=")) return std::string(text::trim_ascii(line.substr(5)));
      }
    }
    return std::nullopt;
  }

  bool knows_mime_type(const std::string& mime_type) override {
    // The type becomes part of a file path below, so it needs its slash and may not climb with
    // "..".
    if (mime_type.find("..") != std::string::npos || mime_type.find('/') == std::string::npos) return false;
    for (const auto& folder : application_folders(env_)) {
      std::error_code ec;
      // Each folder ends in "applications" and its parent holds the mime data: from
      // /usr/share/applications, the type application/x-rdp is looked up as
      // /usr/share/mime/application/x-rdp.xml.
      if (fs::exists(folder.parent_path() / "mime" / (mime_type + ".xml"), ec)) return true;
    }
    return false;
  }

  // Puts in place only what is missing, so a repeated call writes nothing once the desktop knows
  // the entry and the type. Exceptions become the error text, and files written before a failure
  // stay in the written list, so a result can hold both.
  DesktopIntegration install_desktop_integration(const std::string& mime_type) override {
    DesktopIntegration result;
    const fs::path home = data_home(env_);
    if (home.empty()) {
      result.error = TL("Quarrin cannot tell where your desktop files go (HOME is not set)",
                        "无法确定桌面文件的位置（未设置 HOME）");
      return result;
    }
    try {
      // The search covers the system folders as well, so an entry from a package is used as it
      // stands and no copy in the user's folder hides it.
      if (!desktop_entry_name(std::string(kQuarrinDesktopEntry))) {
        // From a build tree the program is not on PATH: the entry names it by its full path.
        std::string exec = "Quarrin";
        std::error_code ec;
        if (const fs::path here = exe_dir_ / "Quarrin"; !exe_dir_.empty() && fs::exists(here, ec)) {
          const auto argument = exec_argument(here.string());
          if (!argument) {
            result.error = TL("Quarrin's folder has characters a desktop entry cannot hold: ",
                              "Quarrin 所在的文件夹含有桌面条目无法容纳的字符：") +
                           here.string();
            return result;
          }
          exec = *argument;
        }
        std::string entry(desktop_files::kDesktopEntry);
        // The 13 characters are "Exec=Quarrin " with its space, which is put back after the path
        // so that the field code stays a separate argument: with the program in /home/al/build,
        // "Exec=Quarrin %U" becomes "Exec=/home/al/build/Quarrin %U".
        if (const auto at = entry.find("Exec=Quarrin "); at != std::string::npos)
          entry.replace(at, 13, "Exec=" + exec + " ");
        const fs::path entry_path = home / "applications" / std::string(kQuarrinDesktopEntry);
        write_file(entry_path, entry);
        result.written.push_back(entry_path);
        const fs::path icon_path = home / "icons/hicolor/scalable/apps/quarrin.svg";
        // An icon that is already there is kept, and is then not listed as written.
        if (!fs::exists(icon_path, ec)) {
          write_file(icon_path, desktop_files::kIcon);
          result.written.push_back(icon_path);
        }
        // The desktop's cache of which entry opens what; absent (no desktop-file-utils), the
        // defaults in mimeapps.list still hold.
        (void)run_capture({"update-desktop-database", (home / "applications").string()}, env_);
      }
      // Link schemes need no definition in the mime database, a file type does. This test stands
      // outside the block above because the entry may be installed while the type is still
      // unknown.
      if (!mime_type.starts_with("x-scheme-handler/") && !knows_mime_type(mime_type)) {
        const fs::path mime_path = home / "mime/packages/quarrin.xml";
        write_file(mime_path, desktop_files::kMimeTypes);
        result.written.push_back(mime_path);
        // Unlike the desktop database, this result is checked: the lookup in knows_mime_type reads
        // files that this tool generates from the package just written, so without it the type
        // stays unknown.
        const Captured c = run_capture({"update-mime-database", (home / "mime").string()}, env_);
        if (c.status != 0) {
          result.error = c.status < 0
                             ? TL("update-mime-database is not installed (package shared-mime-info), so the "
                                  "desktop cannot learn the file types",
                                  "未安装 update-mime-database（shared-mime-info 软件包），桌面无法识别文件类型")
                             : TL("update-mime-database exited with status ", "update-mime-database 退出状态 ") +
                                   std::to_string(c.status);
        }
      }
    } catch (const std::exception& e) {
      result.error = TL("Could not install Quarrin's desktop files: ", "无法安装 Quarrin 的桌面文件：") + e.what();
    }
    return result;
  }

  // The result is the error text; no value means success. The entry has to be installed first,
  // which is why the model calls install_desktop_integration before this.
  std::optional<std::string> set_default_handler(const std::string& mime_type) override {
    if (!desktop_entry_name(std::string(kQuarrinDesktopEntry)))
      return TL("Quarrin's desktop entry (quarrin.desktop) is missing and could not be installed.",
                "Quarrin 的桌面条目（quarrin.desktop）缺失且无法安装。");
    const Captured c = run_capture({"xdg-mime", "default", std::string(kQuarrinDesktopEntry), mime_type}, env_);
    if (c.status == 0) return std::nullopt;
    if (c.status < 0) return TL("xdg-mime could not be run", "无法运行 xdg-mime");
    return TL("xdg-mime exited with status ", "xdg-mime 退出状态 ") + std::to_string(c.status);
  }

  std::optional<fs::path> locate_cli() override { return BridgeStubManager::locate_quarrin_cli_binary(env_, exe_dir_); }
  // In order of preference: the refresh takes the first place that fits. The one in the user's
  // home is left out when it cannot be worked out.
  std::vector<fs::path> cli_link_places() override {
    std::vector<fs::path> places{std::string(BridgeStubManager::kPreferredLinkPath)};
    if (fs::path home = BridgeStubManager::default_fallback_link_path(env_); !home.empty()) places.push_back(home);
    return places;
  }
  fs::path install_cli_symlink(const std::string& binary) override {
    return BridgeStubManager::install_cli_symlink(binary, std::string(BridgeStubManager::kPreferredLinkPath),
                                                  std::nullopt, env_);
  }
  BridgeStubManager& bridges() override { return bridges_; }

 private:
  // The declaration order counts: bridges_ is built from env_, and members are initialised in the
  // order in which they stand here.
  Environment env_;
  fs::path exe_dir_;
  BridgeStubManager bridges_;
};

struct HandlerRole {
  std::string_view id, label_en, label_zh, detail_en, detail_zh, mime;
};
// The first column is the key that set_as_default_handler looks up, and the last is the type
// handed to xdg-mime. The rows appear in the view in this order.
constexpr HandlerRole kRoles[] = {
    {"ssh", "ssh://", "ssh://", "Standard SSH browser & CLI links", "标准 SSH 浏览器与命令行链接",
     "x-scheme-handler/ssh"},
    {"sftp", "sftp://", "sftp://", "Direct SFTP file browser links", "SFTP 文件浏览器直达链接",
     "x-scheme-handler/sftp"},
    {"rdp", "rdp://", "rdp://", "Windows Remote Desktop URLs", "Windows 远程桌面 URL", "x-scheme-handler/rdp"},
    {"rdp-file", ".rdp Files", ".rdp 文件", "Downloaded bastion RDP session files", "下载的堡垒机 RDP 会话文件",
     "application/x-rdp"},
};

// A path of the launcher in a shell command: in single quotes, each quote as '\''.
std::string shell_quoted_inner(std::string_view path) {
  // The caller supplies the outer quotes. The path /opt/al's/q becomes /opt/al'\''s/q: the first
  // quote closes the string, the escaped one stands for itself, and the last opens the string
  // again.
  std::string out;
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<ExternalLaunchSystem> make_desktop_external_launch_system(Environment env, fs::path executable_dir) {
  return std::make_unique<DesktopSystem>(std::move(env), std::move(executable_dir));
}

// Asks the system anew for each role, with one or more tool runs and file lookups, so it belongs
// in background work. The language is a parameter so that all rows of one pass agree.
std::vector<DefaultHandlerStatus> compute_default_handler_statuses(ExternalLaunchSystem& system, UiLanguage language) {
  std::vector<DefaultHandlerStatus> out;
  for (const auto& role : kRoles) {
    DefaultHandlerStatus s;
    s.id = std::string(role.id);
    s.label = pick(language, role.label_en, role.label_zh);
    s.detail = pick(language, role.detail_en, role.detail_zh);
    s.mime_type = std::string(role.mime);
    const auto handler = system.default_handler(s.mime_type);
    if (!handler) {
      s.current_app_name = pick(language, "None", "无");
    } else {
      std::string fallback = *handler;
      // Cuts the 8 characters of ".desktop", so "firefox.desktop" shows as "firefox" when its
      // entry file cannot be found or has no name.
      if (fallback.ends_with(".desktop")) fallback.resize(fallback.size() - 8);
      s.current_app_name = system.desktop_entry_name(*handler).value_or(fallback);
      // A file type the desktop does not define is never recognised, whatever handles it.
      const bool type_known = s.mime_type.starts_with("x-scheme-handler/") || system.knows_mime_type(s.mime_type);
      // Both halves are needed: with .rdp files assigned to Quarrin but the type undefined, the
      // row shows Quarrin with the note below and does not count as the default.
      s.is_quarrin_default = *handler == kQuarrinDesktopEntry && type_known;
      if (!type_known)
        s.current_app_name +=
            pick(language, " (the desktop does not know this file type yet)", "（桌面尚不认识此文件类型）");
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string template_title(BastionLauncherTemplate t, UiLanguage language) {
  switch (t) {
    case BastionLauncherTemplate::JumpServer: return pick(language, "JumpServer Client", "JumpServer 客户端");
    case BastionLauncherTemplate::SecureCrt: return "SecureCRT (/SSH2)";
    case BastionLauncherTemplate::XshellPutty: return "Xshell / PuTTY";
    case BastionLauncherTemplate::TeleportTailscale: return "Teleport / Tailscale";
  }
  return {};
}

std::string template_instructions(BastionLauncherTemplate t, std::string_view cli, UiLanguage language) {
  const std::string p(cli);
  switch (t) {
    case BastionLauncherTemplate::JumpServer:
      return pick(language,
                  "Configure JumpServer Client (or browser protocol handler) to invoke " + p +
                      ", or enable JumpServer jms:// Direct Mode below.",
                  "将 JumpServer 客户端（或浏览器协议处理程序）配置为调用 " + p +
                      "，或在下方启用 JumpServer jms:// 直连模式。");
    case BastionLauncherTemplate::SecureCrt:
      return pick(language,
                  "Drop-in replacement for bastion portals or enterprise launchers expecting VanDyke SecureCRT /SSH2 "
                  "CLI flags.",
                  "可直接替代需要 VanDyke SecureCRT /SSH2 命令行参数的堡垒机门户或企业启动器。");
    case BastionLauncherTemplate::XshellPutty:
      return pick(language,
                  "Compatible with NetSarang Xshell (-url) and PuTTY / KiTTY (-ssh -l -P) command-line templates.",
                  "兼容 NetSarang Xshell（-url）与 PuTTY / KiTTY（-ssh -l -P）命令行模板。");
    case BastionLauncherTemplate::TeleportTailscale:
      return pick(language,
                  "Launch Teleport or Tailscale MagicDNS SSH endpoints directly from scripts, launcher workflows, or "
                  "terminal aliases.",
                  "从脚本、启动器工作流或终端别名直接启动 Teleport 或 Tailscale MagicDNS SSH 端点。");
  }
  return {};
}

// Placeholders such as %u, %h and %p are left in the text for the launcher that runs the command;
// only the program path is filled in here.
std::string template_snippet(BastionLauncherTemplate t, std::string_view cli) {
  const std::string p(cli);
  switch (t) {
    case BastionLauncherTemplate::JumpServer:
      return "# JumpServer Client -> Terminal Application Settings\n"
             "Application Path: " +
             p +
             "\n"
             "Arguments:        open \"%u\"\n"
             "\n"
             "# Direct CLI test:\n" +
             p + " open \"jms://eyJhbGciOi...\"";
    case BastionLauncherTemplate::SecureCrt:
      return "# SecureCRT-compatible invocation\n" + p +
             " /SSH2 /L %u /P %p %h\n"
             "\n"
             "# With password placeholder (visible to other local users in the process list; prefer keys or an "
             "agent):\n" +
             p + " /SSH2 /L %u /PASSWORD %w /P %p %h";
    case BastionLauncherTemplate::XshellPutty:
      return "# Xshell URL template\n" + p +
             " -url \"ssh://%u@%h:%p\"\n"
             "\n"
             "# PuTTY / KiTTY flag template\n" +
             p + " -ssh -l %u -P %p %h";
    case BastionLauncherTemplate::TeleportTailscale:
      return "# Tailscale SSH / MagicDNS\n" + p +
             " ssh://admin@web-01.tail1234.ts.net:22\n"
             "\n"
             "# SFTP panel auto-open\n" +
             p + " sftp://deploy@bastion.corp.example:2222";
  }
  return {};
}

std::string effective_cli_command_path(const std::optional<std::string>& link,
                                       const std::optional<std::string>& detected) {
  // A link comes first, then the binary that was found. With neither, the preferred link path is
  // given, so snippets have a path to show even before anything is installed.
  if (link) return *link;
  if (detected) return *detected;
  return std::string(BridgeStubManager::kPreferredLinkPath);
}

std::optional<CliLinkFound> ExternalLaunchSystem::find_cli_link(const fs::path& place) {
  std::error_code ec;
  // Looks at the link itself without following it, so a link whose target is gone still counts as
  // found.
  const fs::file_status st = fs::symlink_status(place, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  CliLinkFound found{place, place.string(), false};
  // Follows the whole chain of links to the real file. It fails when a target is missing, and then
  // leads_to falls back to the raw text of the first link.
  const fs::path end = fs::canonical(place, ec);
  if (ec) {
    // A link that leads nowhere: what it names.
    if (fs::is_symlink(st)) found.leads_to = fs::read_symlink(place, ec).string();
    return found;
  }
  found.leads_to = end.string();
  // A Quarrin's launcher: the launcher's program beside its daemon, both run by their user.
  const auto runnable = [](const fs::path& p) { return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); };
  // The name is checked on the resolved file, so the link may have any name. A link to
  // /opt/q/quarrin-cli counts only when /opt/q/quarrin-core is there and can be run as well.
  found.launcher = end.filename() == "quarrin-cli" && runnable(end) && runnable(end.parent_path() / "quarrin-core");
  return found;
}

LauncherState launcher_state(const std::optional<std::string>& link, const std::optional<std::string>& detected,
                             const std::optional<CliLinkFound>& found) {
  // The order decides: after a refresh a usable link is also the one found, so Linked has to be
  // tested before LinkElsewhere.
  if (link) return LauncherState::Linked;
  if (found) return LauncherState::LinkElsewhere;
  return detected ? LauncherState::BinaryFound : LauncherState::NotBuilt;
}

std::string shown_path(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // An empty home or a bare "/" would match every absolute path, so such a home shortens nothing.
  if (home.size() <= 1 || !path.starts_with(home)) return std::string(path);
  if (path.size() == home.size()) return "~";
  // The home must end at a path separator: with /home/al, the path /home/al/bin becomes ~/bin,
  // while /home/alice stays whole.
  if (path[home.size()] != '/') return std::string(path);
  return "~" + std::string(path.substr(home.size()));
}

std::string launcher_link_line(const CliLinkFound& found, std::string_view home) {
  return shown_path(found.place.string(), home) + " \u2192 " + shown_path(found.leads_to, home);
}

std::string launcher_status_text(LauncherState state, UiLanguage language, std::string_view link) {
  const std::string named(link.empty() ? BridgeStubManager::kPreferredLinkPath : link);
  switch (state) {
    case LauncherState::Linked: return pick(language, named + " linked", "已链接 " + named);
    case LauncherState::LinkElsewhere:
      return pick(language, named + " leads to another program", named + " 指向其他程序");
    case LauncherState::BinaryFound:
      return pick(language, "App binary found (symlink not installed)", "已找到程序（未安装符号链接）");
    case LauncherState::NotBuilt: return pick(language, "CLI binary not built yet", "尚未构建 CLI 程序");
  }
  return {};
}

// Each row ties its texts to a member pointer of the settings, the same kind that set_policy_flag
// takes, so the view can read and change a flag without knowing which one it is. A new flag needs
// a row here to show up.
std::vector<PolicyToggle> policy_toggles(UiLanguage l) {
  const std::string proxy = "127.0.0.1:18080";
  return {
      {pick(l, "Enable External URL Launch", "启用外部 URL 启动"),
       pick(
           l,
           "Accept incoming ssh://, sftp://, rdp://, ms-rd://, quarrin://, xshell://, securecrt://, putty://, and "
           "teleport:// links.",
           "接受传入的 ssh://、sftp://、rdp://、ms-rd://、quarrin://、xshell://、securecrt://、putty:// 与 teleport:// "
           "链接。"),
       &ExternalLaunchSettings::enable_external_url_launch},
      {pick(l, "Enable JumpServer jms:// Direct Mode", "启用 JumpServer jms:// 直连模式"),
       pick(l,
            "Decode JumpServer jms:// one-click bastion tokens and connect directly without requiring external "
            "Python/Java clients.",
            "解析 JumpServer jms:// 一键堡垒机令牌并直接连接，无需外部 Python/Java 客户端。"),
       &ExternalLaunchSettings::enable_jump_server_direct},
      {pick(l, "Allow .command Shell Script Files", "允许 .command Shell 脚本文件"),
       pick(l, "Permit opening .command shell script files inside a Quarrin local terminal tab.",
            "允许在 Quarrin 本地终端标签页中打开 .command Shell 脚本文件。"),
       &ExternalLaunchSettings::enable_command_script_files},
      {pick(l, "Auto-Match Saved Hosts", "自动匹配已保存主机"),
       pick(l,
            "Automatically bind incoming launches to matching saved Assets (reusing keyring credentials, ProxyJump, "
            "and terminal themes).",
            "自动将传入的启动绑定到匹配的已保存资产（复用密钥环凭据、ProxyJump 与终端主题）。"),
       &ExternalLaunchSettings::auto_match_saved_hosts},
      {pick(l, "Route Ephemeral SSH via Tovan Proxy by Default (" + proxy + ")",
            "默认通过 Tovan 代理路由临时 SSH（" + proxy + "）"),
       pick(l,
            "Use local Tovan split-tunnel proxy for external SSH/bastion connections when no explicit proxy is "
            "specified.",
            "未指定代理时，外部 SSH/堡垒机连接使用本地 Tovan 分流代理。"),
       &ExternalLaunchSettings::use_tovan_proxy_by_default},
      {pick(l, "Hold Terminal Open After Local Command Exit", "本地命令退出后保持终端打开"),
       pick(l,
            "Keep D-Bus 'DoScript' and .command terminal tabs open after execution finishes so output remains "
            "visible.",
            "执行结束后保持 D-Bus “DoScript” 与 .command 终端标签页打开，以便查看输出。"),
       &ExternalLaunchSettings::hold_local_command_on_exit},
  };
}

// ---- the model ---------------------------------------------------------------------------------------

ExternalLaunchSettingsModel::ExternalLaunchSettingsModel(ExternalLaunchPolicyStore& policy,
                                                         std::shared_ptr<ExternalLaunchSystem> system,
                                                         rt::Runtime& background, ToastPresenter& toasts,
                                                         std::function<void(boost::asio::awaitable<void>)> spawn)
    : policy_(policy), system_(std::move(system)), background_(background), toasts_(toasts), spawn_(std::move(spawn)) {
  // The callback holds a bare pointer to the model, so the subscription is kept as a member and
  // must not outlive it.
  policy_subscription_ = policy_.observe([this](const ExternalLaunchSettings&) { notify(); });
}

ExternalLaunchSettingsModel::~ExternalLaunchSettingsModel() = default;

std::string ExternalLaunchSettingsModel::effective_cli_command_path() const {
  return app::effective_cli_command_path(linked_cli_path, detected_cli_binary_path);
}

// Every start takes a new number, which makes older runs stale. With two quick refreshes, run 1
// finds the counter at 2 when it resumes and drops its result; only run 2 is stored.
void ExternalLaunchSettingsModel::refresh_all_diagnostics() { spawn_(run_refresh(++refresh_generation_)); }

// Starts nothing and stops nothing: the running work goes on to its end, but its number no longer
// matches and its result is discarded.
void ExternalLaunchSettingsModel::cancel_refresh() { ++refresh_generation_; }

void ExternalLaunchSettingsModel::refresh_pressed() {
  // This only starts the refresh. The toast below appears at once, before the new results are in.
  refresh_all_diagnostics();
  toasts_.show(TL("Refreshed default handlers & bridge status", "已刷新默认处理程序与桥接状态"), kToast);
}

boost::asio::awaitable<void> ExternalLaunchSettingsModel::run_refresh(std::uint64_t generation) {
  struct Found {
    std::optional<std::string> cli;
    std::optional<std::string> link;
    std::optional<CliLinkFound> found;
    std::vector<BridgeStubStatus> bridges;
    std::vector<DefaultHandlerStatus> handlers;
  };
  // Read before the switch to the background, so the whole pass uses one language even if the user
  // changes it meanwhile.
  const UiLanguage language = LanguageStore::current();
  // Owns a share of the system and does not touch the model, so it cannot race with code that uses
  // the model's fields.
  auto work = [system = system_, language] {
    Found f;
    const auto cli = system->locate_cli();
    if (cli) f.cli = cli->string();
    // A link counts when it leads to this launcher, or else to another Quarrin's (scripts/install's
    // ~/.local/bin/quarrin while this window runs from a build folder): `quarrin` works either way.
    // One that is missing or leads to another program is what the Install button is for; the
    // card names what it found all the same.
    std::vector<CliLinkFound> standing;
    // Keeps the order of the places; those where nothing stands are left out.
    for (const fs::path& place : system->cli_link_places())
      if (auto found = system->find_cli_link(place)) standing.push_back(std::move(*found));
    auto take = [&](const CliLinkFound& found) {
      f.link = found.place.string();
      f.found = found;
    };
    // Two passes, so that an exact match in a later place wins over another Quarrin's launcher in
    // an earlier one. Once f.link is set, the remaining links are passed over.
    for (const auto& found : standing)
      if (!f.link && cli && system->leads_to(found.place, *cli)) take(found);
    for (const auto& found : standing)
      if (!f.link && found.launcher) take(found);
    // No usable link, but something stands in a place: it is reported without setting f.link,
    // which launcher_state turns into LinkElsewhere.
    if (!f.found && !standing.empty()) f.found = standing.front();
    f.bridges = system->bridges().list_statuses();
    f.handlers = compute_default_handler_statuses(*system, language);
    return f;
  };
  Found found = co_await on_background(background_, std::move(work));
  // The check comes before the first assignment, so a stale run changes no field, does not count
  // as finished and notifies nobody.
  if (generation != refresh_generation_) co_return;  // a later refresh, or the view went away
  detected_cli_binary_path = std::move(found.cli);
  linked_cli_path = std::move(found.link);
  found_cli_link = std::move(found.found);
  bridge_statuses = std::move(found.bridges);
  handler_statuses = std::move(found.handlers);
  ++refreshes_finished;
  notify();
}

void ExternalLaunchSettingsModel::set_as_default_handler(const std::string& id) {
  // One change at a time, whichever row it is for: the id stays set until the coroutine below has
  // finished.
  if (updating_handler_id) return;
  const auto it = std::find_if(handler_statuses.begin(), handler_statuses.end(),
                               [&](const DefaultHandlerStatus& s) { return s.id == id; });
  if (it == handler_statuses.end()) return;
  // A copy, because a refresh may replace handler_statuses while the work is running.
  const DefaultHandlerStatus status = *it;
  updating_handler_id = id;
  notify();
  // The lambda captures nothing and gets the model and the status as parameters. Parameters are
  // kept in the coroutine's frame, while captures would live in the lambda object, which is gone
  // once this call returns. The other actions below do the same.
  spawn_([](ExternalLaunchSettingsModel* self, DefaultHandlerStatus status) -> boost::asio::awaitable<void> {
    struct Outcome {
      DesktopIntegration installed;
      std::optional<std::string> error;
    };
    auto work = [system = self->system_, mime = status.mime_type] {
      Outcome out;
      out.installed = system->install_desktop_integration(mime);
      out.error = out.installed.error;
      // Skipped when the installation reported an error, so the first cause is the one shown and
      // the default stays as it was.
      if (!out.error) out.error = system->set_default_handler(mime);
      return out;
    };
    const Outcome outcome = co_await on_background(self->background_, std::move(work));
    // Run after a failure too, since files may have been written or another program may have
    // changed the handlers.
    self->refresh_all_diagnostics();
    std::string where;
    for (const auto& path : outcome.installed.written) where += (where.empty() ? "" : ", ") + path.string();
    if (outcome.error) {
      self->toasts_.show(
          TL("Failed to set default for ", "设置默认处理程序失败：") + status.label + ": " + *outcome.error, kToast);
    } else if (!where.empty()) {
      self->toasts_.show(TL("Installed Quarrin for you (", "已为当前用户安装 Quarrin（") + where +
                             TL(") and set it as default handler for ", "），并设为默认处理程序：") + status.label,
                         kToast);
    } else {
      self->toasts_.show(TL("Set Quarrin as default handler for ", "已将 Quarrin 设为默认处理程序：") + status.label,
                         kToast);
    }
    // Says which files were put in place, even if the step after them failed. It is cleared when
    // nothing was written, so an old note does not remain.
    self->install_feedback = where.empty() ? std::nullopt : std::optional<std::string>(where);
    self->updating_handler_id.reset();
    self->notify();
  }(this, status));
}

void ExternalLaunchSettingsModel::select_template(BastionLauncherTemplate t) {
  selected_template = t;
  notify();
}

// Returns the text for the caller to put on the clipboard; here only the mark and the toast are
// set.
std::string ExternalLaunchSettingsModel::copy_template() {
  const std::string snippet = template_snippet(selected_template, effective_cli_command_path());
  copied_template = selected_template;
  toasts_.show(
      TL("Copied ", "已复制 ") + template_title(selected_template, LanguageStore::current()) + TL(" template", " 模板"),
      kToast);
  notify();
  return snippet;
}

void ExternalLaunchSettingsModel::copied_mark_elapsed() {
  // Clears the mark only while the copied template is still the selected one. If another has been
  // selected since, nothing changes and nobody is notified.
  if (copied_template && *copied_template == selected_template) {
    copied_template.reset();
    notify();
  }
}

void ExternalLaunchSettingsModel::install_cli_symlink() {
  if (is_installing_symlink) return;
  is_installing_symlink = true;
  notify();
  spawn_([](ExternalLaunchSettingsModel* self, std::optional<std::string> detected) -> boost::asio::awaitable<void> {
    struct Result {
      std::optional<std::string> binary;
      std::optional<std::string> link;
      bool leads = false;
      std::optional<std::string> error;
    };
    auto work = [system = self->system_, detected] {
      Result r;
      r.binary = detected;
      // The binary known to the model is used first; a search is made only when no refresh has
      // found one yet.
      if (!r.binary) {
        if (auto found = system->locate_cli()) r.binary = found->string();
      }
      if (!r.binary) return r;
      try {
        const fs::path link = system->install_cli_symlink(*r.binary);
        r.link = link.string();
        // Checked after the installation, because only a link that really leads to the binary may
        // be shown as linked.
        r.leads = system->leads_to(link, *r.binary);
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      return r;
    };
    Result r = co_await on_background(self->background_, std::move(work));
    if (!r.binary) {
      self->cli_feedback_is_error = true;
      self->cli_feedback_message = TL("quarrin CLI binary not found yet. Build or install Quarrin first.",
                                      "尚未找到 quarrin CLI 程序。请先构建或安装 Quarrin。");
    } else {
      self->detected_cli_binary_path = r.binary;
      if (r.link) {
        self->linked_cli_path = r.leads ? r.link : std::nullopt;
        // Updates by hand what a refresh would have found, so the card changes at once without
        // another pass.
        if (r.leads) self->found_cli_link = CliLinkFound{*r.link, *r.binary, true};
        self->cli_feedback_is_error = false;
        self->cli_feedback_message = TL("Installed symlink ", "已安装符号链接 ") + *r.link + " -> " + *r.binary;
        self->toasts_.show(TL("Installed ", "已安装 ") + *r.link + TL(" symlink", " 符号链接"), kToast);
      } else {
        self->cli_feedback_is_error = true;
        // There is a binary but no link, so the installation threw and the error is set. The text
        // adds a command to run by hand, with the binary's path escaped for the single quotes
        // around it.
        self->cli_feedback_message =
            *r.error + TL(" (If permission denied, run: sudo ln -sf '", "（若权限不足，请运行：sudo ln -sf '") +
            shell_quoted_inner(*r.binary) + "' '" + std::string(BridgeStubManager::kPreferredLinkPath) +
            TL("')", "'）");
      }
    }
    self->is_installing_symlink = false;
    self->notify();
  }(this, detected_cli_binary_path));
}

void ExternalLaunchSettingsModel::set_policy_flag(bool ExternalLaunchSettings::*field, bool value) {
  // Works on a copy and hands the whole set back, so the change goes through the store and not
  // around it. There is no notify here, unlike in the methods around it; the model listens to the
  // store through its subscription.
  ExternalLaunchSettings s = policy_.settings();
  s.*field = value;
  policy_.set_settings(std::move(s));
  policy_.save();
}

void ExternalLaunchSettingsModel::add_trusted_domain_from_draft() {
  const std::string text(quarrin::text::trim_ascii(new_trusted_domain));
  // A blank draft is left as typed, with no toast and no change.
  if (text.empty()) return;
  const auto added = policy_.add_trusted_domain(text);
  // The draft is cleared whether or not the store took the entry; only an entry that was really
  // added gets a toast. The text is a copy, so it can still be shown afterwards.
  new_trusted_domain.clear();
  if (added) toasts_.show(TL("Trusted domain added: ", "已添加受信任域名：") + text, kToast);
  notify();
}

void ExternalLaunchSettingsModel::remove_trusted_domain(const std::string& entry) {
  policy_.remove_trusted_domain(entry);
  notify();
}

void ExternalLaunchSettingsModel::install_bridge(BridgeStubKind kind) {
  // Installing and removing share this flag, so only one bridge operation runs at a time, whatever
  // its kind.
  if (busy_bridge_kind) return;
  busy_bridge_kind = kind;
  notify();
  spawn_(
      [](ExternalLaunchSettingsModel* self, BridgeStubKind kind, std::string fallback) -> boost::asio::awaitable<void> {
        struct Result {
          std::optional<std::vector<BridgeStubStatus>> statuses;
          std::string error;
        };
        auto work = [system = self->system_, kind, fallback] {
          Result r;
          try {
            const auto located = system->locate_cli();
            // The launcher is looked up afresh, since the model's path may be out of date. The
            // fallback was worked out before the work began, because it reads the model's fields.
            system->bridges().install_bridge(kind, located ? located->string() : fallback);
            // Set only when both calls have returned, so a value here is the sign of success and
            // the error text matters only without it.
            r.statuses = system->bridges().list_statuses();
          } catch (const std::exception& e) {
            r.error = e.what();
          }
          return r;
        };
        Result r = co_await on_background(self->background_, std::move(work));
        const std::string name(bridge_display_name(kind));
        if (r.statuses) {
          self->bridge_statuses = std::move(*r.statuses);
          self->bridge_feedback_is_error = false;
          self->bridge_feedback_message = TL("Installed ", "已安装 ") + name + TL(" bridge stub (", " 桥接（") +
                                          std::string(bridge_file_name(kind)) + TL(").", "）。");
          self->toasts_.show(TL("Installed ", "已安装 ") + name + TL(" bridge", " 桥接"), kToast);
        } else {
          self->bridge_feedback_is_error = true;
          self->bridge_feedback_message =
              TL("Failed to install ", "安装失败：") + name + TL(" bridge: ", " 桥接：") + r.error;
          self->toasts_.show(TL("Bridge install failed: ", "桥接安装失败：") + r.error, kToast);
        }
        // Released on both outcomes, after the feedback is stored, so the one notification shows
        // the result and the freed buttons together.
        self->busy_bridge_kind.reset();
        self->notify();
      }(this, kind, effective_cli_command_path()));
}

void ExternalLaunchSettingsModel::remove_bridge(BridgeStubKind kind) {
  if (busy_bridge_kind) return;
  busy_bridge_kind = kind;
  notify();
  spawn_([](ExternalLaunchSettingsModel* self, BridgeStubKind kind) -> boost::asio::awaitable<void> {
    struct Result {
      std::optional<std::vector<BridgeStubStatus>> statuses;
      std::string error;
    };
    auto work = [system = self->system_, kind] {
      Result r;
      try {
        // Works like the installation, but needs no launcher path. The list is read again
        // afterwards, so the view shows what is really there now.
        system->bridges().remove_bridge(kind);
        r.statuses = system->bridges().list_statuses();
      } catch (const std::exception& e) {
        r.error = e.what();
      }
      return r;
    };
    Result r = co_await on_background(self->background_, std::move(work));
    const std::string name(bridge_display_name(kind));
    if (r.statuses) {
      self->bridge_statuses = std::move(*r.statuses);
      self->bridge_feedback_is_error = false;
      self->bridge_feedback_message = TL("Removed ", "已移除 ") + name + TL(" bridge stub.", " 桥接。");
      self->toasts_.show(TL("Removed ", "已移除 ") + name + TL(" bridge", " 桥接"), kToast);
    } else {
      self->bridge_feedback_is_error = true;
      self->bridge_feedback_message =
          TL("Failed to remove ", "移除失败：") + name + TL(" bridge: ", " 桥接：") + r.error;
      self->toasts_.show(TL("Bridge removal failed: ", "桥接移除失败：") + r.error, kToast);
    }
    self->busy_bridge_kind.reset();
    self->notify();
  }(this, kind));
}

fs::path ExternalLaunchSettingsModel::reveal_bridges_folder() {
  // The folder of the first listed bridge is preferred; the manager's own folder serves before the
  // first refresh has filled the list.
  const fs::path folder = bridge_statuses.empty() ? system_->bridges().bridges_directory()
                                                  : bridge_statuses.front().install_path.parent_path();
  std::error_code ec;
  // Creates the folder so that there is something to open before any bridge is installed. An error
  // is not reported, and the path is returned either way.
  fs::create_directories(folder, ec);
  return folder;
}

}  // namespace quarrin::app
