#pragma once
// Small helpers of the launch tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/launch/error.hpp"
#include "quarrin/launch/records.hpp"

namespace quarrin::launch::test {

// The display text of the LaunchParseError the call throws, or "" when it passes.
template <class F>
std::string error_of(F&& f) {
  try {
    (void)f();
  } catch (const LaunchParseError& e) {
    return e.what();
  }
  return "";
}

inline std::string opt(const OptText& t) { return t ? std::string(t->view()) : std::string("<absent>"); }
inline std::string str(const Text& t) { return std::string(t.view()); }

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quarrin::launch::test
