#pragma once
// Scripting from other programs over the session bus: the name dev.quarrin.Quarrin, the object
// /dev/quarrin/Quarrin and the interface dev.quarrin.Quarrin.Scripting with
//
//   DoScript(s command) -> s    a command line as a local command (always through the Launch Guard)
//   ConnectUrl(s url) -> s      a launch link of any scheme the application opens
//
// Each answers at once with what happened; a failure is the error
// dev.quarrin.Quarrin.Error.ScriptFailed with its text. Nothing runs without the intake's gates.
#include <QObject>
#include <memory>

namespace quarrin::app {

class ExternalLaunchCoordinator;

class ScriptingService {
 public:
  static constexpr const char* kServiceName = "dev.quarrin.Quarrin";
  static constexpr const char* kObjectPath = "/dev/quarrin/Quarrin";
  static constexpr const char* kInterface = "dev.quarrin.Quarrin.Scripting";
  static constexpr const char* kErrorName = "dev.quarrin.Quarrin.Error.ScriptFailed";

  explicit ScriptingService(ExternalLaunchCoordinator& launches);
  ~ScriptingService();
  ScriptingService(const ScriptingService&) = delete;
  ScriptingService& operator=(const ScriptingService&) = delete;

  // Registers on the session bus; false without one or when another program holds the name.
  bool start();
  void stop();

 private:
  class Adaptor;
  std::unique_ptr<Adaptor> adaptor_;
  bool registered_ = false;
};

}  // namespace quarrin::app
