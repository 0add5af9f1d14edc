// Quarrin: the desktop program. A second launch while one runs shows the running program's window
// and ends.
#include <QApplication>
#include <cstdio>
#include <cstring>

#include "quarrin/app/daemon/constants.hpp"
#include "quarrin/app/window/application.hpp"
#include "quarrin/base/log.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("Quarrin %s\n", quarrin::app::QuarrinCoreVersion::kCurrent.data());
      return 0;
    }
  }
  quarrin::log::init();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quarrin"));
  QApplication::setDesktopFileName(QStringLiteral("quarrin"));
  if (quarrin::app::QuarrinApplication::hand_over_to_running_instance(
          quarrin::app::QuarrinPaths::default_data_directory()))
    return 0;
  quarrin::app::QuarrinApplication shell(app);
  return shell.run();
}
