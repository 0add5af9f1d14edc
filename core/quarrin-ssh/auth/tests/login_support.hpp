#pragma once
// What the login tests share: a runtime of two workers, files read whole, counting in a log, a
// home of the test's own and a login's outcome as text.
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <string_view>

#include "quarrin/runtime/runtime.hpp"
#include "quarrin/ssh/error.hpp"

namespace quarrin::ssh::testing {

inline rt::Runtime::Options two_workers() {
  rt::Runtime::Options o;
  o.worker_threads = 2;
  return o;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How often `needle` occurs in `haystack`, overlaps included.
inline std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// A home with an empty ~/.ssh and no agent, as a fresh account on a desktop that starts none has;
// HOME and SSH_AUTH_SOCK as the test sets them, put back after it.
class LoginEnvironment {
 public:
  LoginEnvironment() : home_(saved("HOME")), agent_(saved("SSH_AUTH_SOCK")) {
    char tmpl[] = "/tmp/quarrin-home-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / ".ssh");
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
  }
  ~LoginEnvironment() {
    restore("HOME", home_);
    restore("SSH_AUTH_SOCK", agent_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path ssh_dir() const { return dir_ / ".ssh"; }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> home_, agent_;
  std::filesystem::path dir_;
};

// A login's error text, or "logged in".
inline std::string text_of(const std::optional<SshError>& e) { return e ? e->text().shown() : "logged in"; }

}  // namespace quarrin::ssh::testing
