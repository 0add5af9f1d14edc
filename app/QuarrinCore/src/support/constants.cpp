/*
 * Reads the process environment into a map and derives the data directory and the launch socket
 * path from it. An absolute XDG_DATA_HOME wins, then HOME, then the home folder in the user
 * database. The overloads without arguments use the live environment, while the others work on
 * what the caller passes in.
 */
#include "quarrin/app/support/constants.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace quarrin::app {

namespace {

std::string home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
  // pw_dir points into buf, so it is copied into the result before buf is destroyed.
  return found->pw_dir;
}

}  // namespace

Environment process_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first '=', so A=b=c gives the value b=c.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

namespace QuarrinPaths {

// The daemon's own default (quarrin-core's --data-dir): the two must agree.
std::filesystem::path default_data_directory(const Environment& env) {
  const std::string name(QuarrinConstants::kAppName);
  if (auto xdg = env.find("XDG_DATA_HOME"); xdg != env.end() && !xdg->second.empty() && xdg->second[0] == '/')
    return std::filesystem::path(xdg->second) / name;
  std::string home;
  if (auto h = env.find("HOME"); h != env.end()) home = h->second;
  if (home.empty()) home = home_from_user_database();
  // An empty path tells the caller that no home folder was found.
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".local" / "share" / name;
}

std::filesystem::path default_data_directory() { return default_data_directory(process_environment()); }

std::filesystem::path launch_socket_path(const std::filesystem::path& directory) {
  return directory / std::string(kLaunchSocketName);
}

std::filesystem::path default_launch_socket_path() { return launch_socket_path(default_data_directory()); }

}  // namespace QuarrinPaths

}  // namespace quarrin::app
