// One QApplication for the whole test binary, on the offscreen platform (no display needed), made
// before the first test and destroyed after the last.
#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <QApplication>
#include <QTimer>
#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Closed to the user's other programs, as the window makes itself at its start: only then does
    // it make an application key for the daemons it starts, which otherwise serve only reads.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // As the program does: no GL share group at start (the RDP canvases make it when they need it).
    static int argc = 1;
    static char name[] = "quarrin_app_widgets_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    // End as the program does: through the event loop, so aboutToQuit stops the background work
    // (font discovery among it) before the application object goes.
    QTimer::singleShot(0, app_.get(), &QCoreApplication::quit);
    app_->exec();
    app_.reset();
  }

 private:
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// ThreadSanitizer suppressions, read only by TSan builds: Qt is not built with ThreadSanitizer, so
// its own locks are invisible to it; what happens inside Qt is ignored. The hand-over between the
// parse queue and the main thread uses std::mutex and atomics, and is checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n";
}
