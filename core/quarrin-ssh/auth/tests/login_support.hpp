#pragma once
// What the login tests share: a runtime of two workers, files read whole, counting in a log, and
// a login's outcome as text.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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

// A login's error text, or "logged in".
inline std::string text_of(const std::optional<SshError>& e) { return e ? std::string(e->text()) : "logged in"; }

}  // namespace quarrin::ssh::testing
