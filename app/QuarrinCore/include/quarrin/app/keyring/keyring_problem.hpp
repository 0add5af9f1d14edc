#pragma once
// Why the keyring did not give the application its MCP token, as the sidebar header shows it.
#include <string>

namespace quarrin::app {

struct KeyringProblem {
  enum class Kind {
    NoKeyring,  // no secret service on the session bus
    Locked,     // locked (or not created yet), and its unlock not asked for or refused
    Failed,     // the keyring answered with an error of its own
  };
  Kind kind = Kind::Failed;
  std::string detail;  // Failed: the error's description, in plain words
  friend bool operator==(const KeyringProblem&, const KeyringProblem&) = default;
};

}  // namespace quarrin::app
