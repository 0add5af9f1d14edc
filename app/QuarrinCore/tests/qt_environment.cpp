// One QCoreApplication for the whole test binary, made on the main thread before the first test
// and destroyed after the last. Tests that need the main thread as an executor create a
// MainContext (or an AppRuntime) of their own.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "quarrin_app_core_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QCoreApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// Qt is not built with ThreadSanitizer: its own locks are invisible to it, so memory that Qt
// allocates on one thread and frees on another would be reported. Ignore what happens inside Qt;
// our hand-over between threads uses std::mutex and is checked. (Read only by TSan builds.)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n";
}
