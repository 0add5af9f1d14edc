#include "quarrin/app/launch/bridge_stubs.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include "quarrin/app/link/core_daemon.hpp"
#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace fs = std::filesystem;

namespace {

using K = BridgeStubKind;
using E = BridgeStubError::Kind;

std::string_view prefix(E kind) {
  switch (kind) {
    case E::InvalidCliBinaryPath: return "Invalid quarrin CLI binary path: ";
    case E::UnsafeDestinationPath: return "Refusing to modify destination outside the Quarrin bridges folder: ";
    case E::SymlinkInstallFailed: return "Failed to install quarrin CLI symlink: ";
    case E::BridgeCreationFailed: return "Failed to create Quarrin bridge: ";
    case E::BridgeRemovalFailed: return "Failed to remove Quarrin bridge: ";
  }
  return {};
}

fs::path home_of(const Environment& env) {
  if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

bool is_runnable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The kind's file name in a folder of PATH other than the bridges folder.
std::optional<std::string> find_on_path(const Environment& env, const fs::path& bridges, std::string_view name) {
  const auto it = env.find("PATH");
  if (it == env.end()) return std::nullopt;
  const fs::path own = bridges.lexically_normal();
  std::string_view rest = it->second;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      const fs::path dir = fs::path(std::string(entry)).lexically_normal();
      if (dir != own && dir.string() + "/" != own.string()) {
        const fs::path candidate = dir / std::string(name);
        if (is_runnable_file(candidate)) return candidate.string();
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string single_quoted(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The whole file written beside itself and moved into place.
void write_atomically(const fs::path& path, const std::string& content, mode_t mode) {
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.flush();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + tmp.string());
  }
  if (::chmod(tmp.c_str(), mode) != 0) {
    const int err = errno;
    fs::remove(tmp);
    throw std::system_error(err, std::generic_category(), "chmod " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp);
    throw fs::filesystem_error("rename", tmp, path, ec);
  }
}

void create_or_replace_symlink(const fs::path& source, const fs::path& destination) {
  try {
    if (!destination.parent_path().empty()) fs::create_directories(destination.parent_path());
    const fs::file_status st = fs::symlink_status(destination);
    if (fs::is_directory(st)) {
      throw BridgeStubError(E::SymlinkInstallFailed, "Destination is an existing directory: " + destination.string());
    }
    if (fs::exists(st)) fs::remove(destination);
    fs::create_symlink(source, destination);
  } catch (const BridgeStubError&) {
    throw;
  } catch (const std::exception& e) {
    throw BridgeStubError(E::SymlinkInstallFailed, e.what());
  }
}

}  // namespace

BridgeStubError::BridgeStubError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(std::string(prefix(kind)) + text_) {}

std::string_view bridge_id(K kind) noexcept {
  switch (kind) {
    case K::SecureCrt: return "securecrt";
    case K::ITerm: return "iterm";
    case K::Xshell: return "xshell";
    case K::Mstsc: return "mstsc";
  }
  return {};
}

std::string_view bridge_display_name(K kind) noexcept {
  switch (kind) {
    case K::SecureCrt: return "SecureCRT";
    case K::ITerm: return "iTerm2";
    case K::Xshell: return "Xshell";
    case K::Mstsc: return "Windows App / MSTSC";
  }
  return {};
}

std::string_view bridge_file_name(K kind) noexcept {
  switch (kind) {
    case K::SecureCrt: return "SecureCRT";
    case K::ITerm: return "iTerm";
    case K::Xshell: return "Xshell";
    case K::Mstsc: return "mstsc";
  }
  return {};
}

std::vector<std::string_view> bridge_url_schemes(K kind) {
  switch (kind) {
    case K::SecureCrt: return {"securecrt"};
    case K::ITerm: return {};
    case K::Xshell: return {"xshell", "xftp"};
    case K::Mstsc: return {"rdp", "ms-rd"};
  }
  return {};
}

std::vector<std::string_view> bridge_file_extensions(K kind) {
  switch (kind) {
    case K::Xshell: return {"xsh"};
    case K::Mstsc: return {"rdp"};
    default: return {};
  }
}

std::string bridge_subtitle(K kind, UiLanguage language) {
  const bool zh = language == UiLanguage::SimplifiedChinese;
  switch (kind) {
    case K::SecureCrt:
      return zh ? "转发 VanDyke SecureCRT /SSH2 与 securecrt:// 堡垒机启动"
                : "Forwards VanDyke SecureCRT /SSH2 & securecrt:// bastion launches";
    case K::ITerm: return zh ? "转发写死 iTerm2 的堡垒机助手启动" : "Forwards hardcoded iTerm2 bastion helper launches";
    case K::Xshell:
      return zh ? "转发 NetSarang Xshell -url、xshell:// 与 .xsh 启动"
                : "Forwards NetSarang Xshell -url, xshell:// & .xsh launches";
    case K::Mstsc:
      return zh ? "转发 Microsoft 远程桌面 .rdp 与 rdp:// 启动"
                : "Forwards Microsoft Remote Desktop .rdp & rdp:// launches";
  }
  return {};
}

std::string bridge_identifier(K kind) { return "dev.quarrin.Quarrin.bridge." + std::string(bridge_id(kind)); }

fs::path BridgeStubManager::default_bridges_directory(const Environment& env) {
  const fs::path data = QuarrinPaths::default_data_directory(env);
  return data.empty() ? fs::path() : data / "bridges";
}

fs::path BridgeStubManager::default_fallback_link_path(const Environment& env) {
  const fs::path home = home_of(env);
  return home.empty() ? fs::path() : home / ".local/bin/quarrin";
}

BridgeStubManager::BridgeStubManager(fs::path bridges_directory, ConflictChecker checker, Environment environment)
    : dir_(bridges_directory.lexically_normal()), checker_(std::move(checker)), env_(std::move(environment)) {
  if (!checker_) {
    checker_ = [env = env_, dir = dir_](K kind) { return find_on_path(env, dir, bridge_file_name(kind)); };
  }
}

fs::path BridgeStubManager::bridge_path(K kind) const { return dir_ / std::string(bridge_file_name(kind)); }

std::vector<BridgeStubStatus> BridgeStubManager::list_statuses() const {
  std::vector<BridgeStubStatus> out;
  for (K kind : kAllBridgeStubKinds) {
    BridgeStubStatus s;
    s.kind = kind;
    s.install_path = bridge_path(kind);
    s.is_installed = is_runnable_file(s.install_path);
    s.conflicting_system_path = checker_(kind);
    if (s.conflicting_system_path && s.conflicting_system_path->empty()) s.conflicting_system_path.reset();
    out.push_back(std::move(s));
  }
  return out;
}

void BridgeStubManager::check_contained(const fs::path& path) const {
  const std::string p = path.lexically_normal().string();
  const std::string folder = dir_.string();
  const bool inside = !folder.empty() && folder.front() == '/' && p.size() > folder.size() + 1 &&
                      p.compare(0, folder.size(), folder) == 0 && p[folder.size()] == '/';
  if (!inside || p.starts_with("/usr/") || folder == "/usr" || folder.starts_with("/usr/"))
    throw BridgeStubError(E::UnsafeDestinationPath, p);
}

std::string BridgeStubManager::build_bridge_script(K kind, std::string_view cli_binary_path) {
  std::string out = "#!/bin/bash\n";
  out += "# Auto-generated by Quarrin BridgeStubManager (" + bridge_identifier(kind) + ")\n";
  out += "export QUARRIN_BRIDGE_DIALECT=\"" + std::string(bridge_id(kind)) + "\"\n";
  out += "exec -a \"" + std::string(bridge_file_name(kind)) + "\" " + single_quoted(cli_binary_path) + " \"$@\"\n";
  return out;
}

fs::path BridgeStubManager::install_bridge(K kind, std::string_view cli_binary_path) const {
  const std::string path(text::trim_ascii(cli_binary_path));
  if (path.empty() || path.front() != '/' || path.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
    throw BridgeStubError(E::InvalidCliBinaryPath, std::string(cli_binary_path));
  const fs::path target = bridge_path(kind);
  check_contained(target);
  try {
    fs::create_directories(dir_);
    write_atomically(target, build_bridge_script(kind, path), 0755);
  } catch (const BridgeStubError&) {
    throw;
  } catch (const std::exception& e) {
    throw BridgeStubError(E::BridgeCreationFailed, e.what());
  }
  return target;
}

void BridgeStubManager::remove_bridge(K kind) const {
  const fs::path target = bridge_path(kind);
  check_contained(target);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) return;
  if (fs::is_directory(st)) throw BridgeStubError(E::BridgeRemovalFailed, "Not a bridge: " + target.string());
  if (!fs::remove(target, ec) && ec) throw BridgeStubError(E::BridgeRemovalFailed, ec.message());
}

std::optional<fs::path> BridgeStubManager::locate_quarrin_cli_binary(const Environment& env,
                                                                     const fs::path& executable_dir) {
  return CoreDaemonManager::locate_cli_binary(env, executable_dir);
}

fs::path BridgeStubManager::install_cli_symlink(std::string_view binary_path, const fs::path& preferred,
                                                const std::optional<fs::path>& fallback, const Environment& env) {
  const std::string source(text::trim_ascii(binary_path));
  std::error_code ec;
  if (source.empty() || source.front() != '/' || !fs::exists(source, ec) || fs::is_directory(source, ec))
    throw BridgeStubError(E::InvalidCliBinaryPath, std::string(binary_path));
  try {
    create_or_replace_symlink(source, preferred);
    return preferred;
  } catch (const BridgeStubError&) {
    const fs::path second = fallback ? *fallback : default_fallback_link_path(env);
    if (second.empty() || second == preferred) throw;
    create_or_replace_symlink(source, second);
    return second;
  }
}

}  // namespace quarrin::app
