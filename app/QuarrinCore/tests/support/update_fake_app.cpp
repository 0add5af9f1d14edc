// A stand-in for the desktop program inside test update packages. "--version" answers like the
// real one, unless a file "fail-version" lies beside it; a plain start appends its own path to
// the file named by QUARRIN_FAKE_MARKER, so a test sees which version was started.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    if (std::filesystem::exists(self.parent_path() / "fail-version")) return 1;
    std::puts("Quarrin (test)");
    return 0;
  }
  if (const char* marker = std::getenv("QUARRIN_FAKE_MARKER")) {
    std::ofstream(marker, std::ios::app) << self.string() << "\n";
  }
  return 0;
}
