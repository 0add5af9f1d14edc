// bench-terminal-stream FILE [MIB]: writes MIB (100 by default) MiB of the benchmarks' mixed
// terminal output to FILE, for benchmarks that `cat` it in a real terminal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "terminal_stream.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-terminal-stream FILE [MIB]\n");
    return 2;
  }
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const std::string data = quarrin::bench::mixed_terminal_stream(mib << 20);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
