// Quarrin: the desktop program. Links and connection files given as arguments (the desktop's
// handler for ssh://, sftp://, quarrin://, .rdp and the like) are opened through the Launch Guard. A
// second launch while one runs hands its links to the running program (or asks it to show its
// window) and ends.
#include <malloc.h>

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "quarrin/app/support/constants.hpp"
#include "quarrin/app/workspace/start_inputs.hpp"
#include "quarrin/app/window/support/start_trace.hpp"
#include "quarrin/app/window/application/application.hpp"
#include "quarrin/app/window/application/guarded_application.hpp"
#include "quarrin/base/closed_start.hpp"
#include "quarrin/base/log.hpp"

namespace {
// Blocks at least this large get a mapping of their own, given back when they are freed.
constexpr int kOwnMappingBytes = 1024 * 1024;
}  // namespace

int main(int argc, char** argv) {
  // First of all, long before any secret enters this process (the application key it hands its
  // daemon, the keyring's secrets, approvals): closed to this user's other programs, which can then
  // neither attach a debugger nor read this process's memory, environment or descriptors through
  // /proc, nor keep a descriptor on its memory that they opened while it started. Core dumps are
  // off too.
  quarrin::start_closed(argv);
  // Before Qt reads them: nothing that lets other users or machines send the window input or see
  // it (Qt's input plugins, a platform that serves the window over the network).
  (void)quarrin::app::refuse_outside_input(argc, argv);
  namespace trace = quarrin::app::start_trace;
  trace::mark("main");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Quarrin %s\n", quarrin::app::QuarrinCoreVersion::kCurrent.data());
      return 0;
    }
  }
  quarrin::log::init();
  // A remote desktop's frame, the window's backing store and the textures of each size are a
  // megabyte or more each, made anew for every size a drag or a server brings and freed when the
  // next comes. glibc raises the size from which a block gets a mapping of its own to the largest
  // block freed (up to 32 MiB), so after the first large one these came from the heap, which kept
  // their room after a storm of sizes; with the threshold fixed each is unmapped as it is freed,
  // as the RDP helper does.
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  // No Qt::AA_ShareOpenGLContexts: the RDP canvases make the one share group of the process when
  // the first of them asks for GL, so that a start loads no GL driver.
  // An exception escaping one event handler is reported and the loop goes on: left to reach
  // main it would end the window, and with it the daemon and every session.
  quarrin::app::GuardedApplication app(argc, argv);
  trace::mark("qapplication");
  QApplication::setApplicationName(QStringLiteral("Quarrin"));
  QApplication::setDesktopFileName(QStringLiteral("quarrin"));
  std::vector<std::string> arguments;
  for (const QString& argument : QCoreApplication::arguments().mid(1)) arguments.push_back(argument.toStdString());
  std::error_code ec;
  const auto items = quarrin::app::QuarrinApplication::outside_items(arguments, std::filesystem::current_path(ec));
  if (quarrin::app::QuarrinApplication::hand_over_to_running_instance(
          quarrin::app::QuarrinPaths::default_data_directory(), items))
    return 0;
  trace::mark("hand-over-checked");
  quarrin::app::QuarrinApplication shell(app);
  trace::mark("application-built");
  shell.open_from_outside(items);
  return shell.run();
}
