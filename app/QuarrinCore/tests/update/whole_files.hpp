#pragma once
// Files read and written whole, as the update tests lay out packages and feeds.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quarrin::app::update::whole_files {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace quarrin::app::update::whole_files
