#include "quarrin/base/closed_start.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "sealed_image.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // kernels that know it refuse executable memory files without it
#endif

extern char** environ;

namespace quarrin {

namespace detail {

namespace {

// Whether this process may read the file behind `fd` by opening it anew (it may not when the
// file's mode denies it and no capability overrides that).
bool readable_anew(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (again < 0) return false;
  ::close(again);
  return true;
}

}  // namespace

int sealed_copy(int source, const std::string& name) {
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } image{-1};
  struct stat st {};
  if (::fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  image.fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (image.fd < 0 && errno == EINVAL) image.fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (image.fd < 0) return -1;
  // Made unreadable before anything is copied: a user who reads it all the same gains nothing.
  if (::fchmod(image.fd, S_IXUSR) != 0 || readable_anew(image.fd)) return -1;
  off_t offset = 0;
  while (offset < st.st_size) {
    const ssize_t n = ::sendfile(image.fd, source, &offset, static_cast<std::size_t>(st.st_size - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
  }
  if (::fcntl(image.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return -1;
  return std::exchange(image.fd, -1);
}

}  // namespace detail

namespace {

// Names, to the copy, the descriptor of the file its first image ran from. Taken out of the
// environment at once, and believed only by a program that runs from a copy in memory.
constexpr std::string_view kStartedFrom = "QUARRIN_STARTED_FROM_FD";

std::filesystem::path& started_from() {
  static std::filesystem::path path;
  return path;
}

std::vector<std::string>& injections() {
  static std::vector<std::string> found;
  return found;
}

// What tells the system to load code into a program from where it names, or which code: the
// dynamic loader's own (ld.so(8)); the C library's character-set converters (iconv(3)); Qt's plugins
// and QML imports; what the libraries the window loads take from the environment: GLib's GIO
// modules (the keyring's library), GTK's modules (a GTK platform theme), OpenSSL's configuration,
// providers and engines, and the GL drivers and vendor libraries the RDP canvas draws with.
constexpr const char* kCodeLoading[] = {
    "LD_PRELOAD",
    "LD_AUDIT",
    "LD_LIBRARY_PATH",
    "GCONV_PATH",
    "QT_PLUGIN_PATH",
    "QT_QPA_PLATFORM_PLUGIN_PATH",
    "QML2_IMPORT_PATH",
    "QML_IMPORT_PATH",
    "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR",
    "GTK_PATH",
    "GTK_MODULES",
    "GTK3_MODULES",
    "GTK_IM_MODULE_FILE",
    "GTK_EXE_PREFIX",
    "OPENSSL_CONF",
    "OPENSSL_MODULES",
    "OPENSSL_ENGINES",
    "LIBGL_DRIVERS_PATH",
    "__EGL_VENDOR_LIBRARY_DIRS",
    "__EGL_VENDOR_LIBRARY_FILENAMES",
    "GBM_BACKENDS_PATH",
};

std::string link_target(const char* link) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool runs_from_memory() { return link_target("/proc/self/exe").starts_with("/memfd:"); }

// The kernel names a program run from a descriptor after the descriptor's number: the copy
// takes its file's name back, for the tools that list processes.
void take_name_of(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (!name.empty()) (void)::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

// In the copy: where its first image ran from. False when this is no copy that image made.
bool copy_started(const char* told) {
  int fd = -1;
  const std::string_view text(told);
  if (std::from_chars(text.data(), text.data() + text.size(), fd).ec != std::errc() || fd < 3) return false;
  if (!runs_from_memory()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  started_from() = link_target(("/proc/self/fd/" + std::to_string(fd)).c_str());
  ::close(fd);
  take_name_of(started_from());
  return true;
}

}  // namespace

void start_closed(char** argv) {
  for (const char* name : kCodeLoading) {
    if (const char* value = std::getenv(name); value && *value) injections().push_back(std::string(name) + "=" + value);
  }
  if (const char* told = std::getenv(kStartedFrom.data())) {
    const std::string copy(told);
    ::unsetenv(kStartedFrom.data());
    if (copy_started(copy.c_str())) {
      (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      return;
    }
  }
  // 1 is open to this user's other programs; the kernel starts a program from a file its user
  // may not read with another value (0, or 2 where set-id programs dump for root).
  const bool started_open = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
  const auto run_on = [] { (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); };
  if (!started_open) return run_on();
  const int source = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (source < 0) return run_on();
  const std::string exe = link_target("/proc/self/exe");
  const int image = detail::sealed_copy(source, std::filesystem::path(exe).filename().string());
  ::close(source);
  if (image < 0) return run_on();
  // The file itself, for the copy to know where it came from: open across the exec.
  const int from = ::open("/proc/self/exe", O_PATH);
  if (from < 0) {
    ::close(image);
    return run_on();
  }
  std::vector<char*> env;
  for (char** e = environ; e && *e; ++e) env.push_back(*e);
  std::string told = std::string(kStartedFrom) + "=" + std::to_string(from);
  env.push_back(told.data());
  env.push_back(nullptr);
  ::syscall(SYS_execveat, image, "", argv, env.data(), AT_EMPTY_PATH);
  // Copied but not run: something stood in the way of the exec (a program that attached to this
  // one at its start can skip the call). This image stays as it started, open, so that the
  // program's own check finds it so and trusts nothing it holds.
  ::close(image);
  ::close(from);
}

std::filesystem::path own_executable() {
  if (!started_from().empty()) return started_from();
  return link_target("/proc/self/exe");
}

std::vector<std::string> loader_injections() { return injections(); }

}  // namespace quarrin
