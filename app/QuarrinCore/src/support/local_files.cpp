/*
 * Remembers the folder last used in a file dialog, writes private files by way of a temporary
 * file, and words the messages for files that were refused. The remembered folder is shared by the
 * whole process under a mutex: remember_choice sets it, dialog_folder checks and returns it, and
 * forget_choice clears it. Functions with an optional string result return text when there is
 * something to report and nullopt otherwise.
 */
#include "quarrin/app/support/local_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "quarrin/app/support/language.hpp"

namespace quarrin::app::local_files {
namespace {

std::mutex g_mu;
std::string g_last;  // guarded by g_mu

bool is_directory(const std::string& path) {
  // stat follows links, so a link to a folder counts as one.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// /a/b gives /a, /a gives /, and a bare name gives an empty string.
std::string folder_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Reads errno, so it must be called before another system call can overwrite it.
std::string error_text(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // Folders are excluded explicitly because on them the execute bit means search permission, and
  // access would succeed.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string dialog_folder() {
  {
    std::lock_guard lock(g_mu);
    // Checked on each call, since the folder may have been removed in the meantime; the home
    // folder is used then.
    if (is_directory(g_last)) return g_last;
  }
  return home_folder();
}

std::string dialog_start(std::string_view file_name) {
  std::string folder = dialog_folder();
  if (file_name.empty()) return folder;
  if (!folder.ends_with('/')) folder += '/';
  return folder + std::string(file_name);
}

void remember_choice(std::string_view chosen, bool is_folder) {
  std::string folder = is_folder ? std::string(chosen) : folder_of(chosen);
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  // An empty or relative folder leaves the earlier choice untouched.
  if (folder.empty() || folder.front() != '/') return;
  std::lock_guard lock(g_mu);
  g_last = std::move(folder);
}

void forget_choice() {
  std::lock_guard lock(g_mu);
  g_last.clear();
}

std::optional<std::string> write_private_file(const std::string& path, std::string_view bytes) {
  std::string folder = folder_of(path);
  if (folder.empty()) folder = ".";
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system and replaces the target in a single step.
  std::string temp = folder + "/.quarrin-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return error_text("cannot create a file in", folder);
  auto fail = [&](const char* what) {
    // The message is built before close and unlink, which may change errno.
    std::string error = error_text(what, path);
    ::close(fd);
    ::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(fd, 0600) != 0) return fail("cannot set the permissions of");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is simply repeated. A short write advances done, and the next round
    // sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that a crash does not leave the final name on a file
  // whose contents never reached the disk.
  if (::fsync(fd) != 0) return fail("cannot write");
  if (::close(fd) != 0) {
    // Does not go through fail, which would close the descriptor a second time.
    std::string error = error_text("cannot write", path);
    ::unlink(temp.c_str());
    return error;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = error_text("cannot replace", path);
    ::unlink(temp.c_str());
    return error;
  }
  return std::nullopt;
}

namespace {

std::string kind_text(mode_t mode) {
  // The mask strips the permission bits and leaves only the file type.
  switch (mode & S_IFMT) {
    case S_IFIFO: return TL("a FIFO", "命名管道（FIFO）");
    case S_IFDIR: return TL("a folder", "文件夹");
    case S_IFCHR: return TL("a character device", "字符设备");
    case S_IFBLK: return TL("a block device", "块设备");
    case S_IFSOCK: return TL("a socket", "套接字");
  }
  return TL("no regular file", "非普通文件");
}

}  // namespace

// Gives one line of text per refused file, in the order of the list, and nullopt for an empty
// list. The role decides which consequence is explained: settings that last only until exit, or
// missing custom themes.
std::optional<std::string> own_file_refusals_text(const std::vector<own_files::Refusal>& refusals) {
  std::string out;
  for (const auto& r : refusals) {
    const std::string path = r.path.string(), kind = kind_text(r.mode);
    if (!out.empty()) out += "\n";
    if (r.role == own_files::Role::Settings) {
      out += TL(
          path + " is " + kind +
              ", not a regular file: Quarrin did not open it and started with its default "
              "settings, and changes made now last until it quits. Replace it with a regular file (or a link "
              "to one) to keep them.",
          path + " 是" + kind +
              "，不是普通文件：Quarrin 没有打开它，并以默认设置启动；现在所做的更改只保留到退出为止。请将其换成普通文件（或指向普通文件的链接）以保存设置。");
    } else {
      out += TL(
          path + " is " + kind +
              ", not a regular file: Quarrin did not open it and shows the built-in "
              "themes only; the next change of a custom theme moves it aside and writes a new file.",
          path + " 是" + kind +
              "，不是普通文件：Quarrin 没有打开它，只显示内置主题；下次修改自定义主题时会将其移到一旁并写入新文件。");
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quarrin::app::local_files
