// The program a reference terminal runs in its pane: writes a recorded stream to its terminal in
// segments, unprocessed (raw mode). After each segment it asks for the cursor position and waits
// for the answer, which the terminal sends only once it has parsed everything before the
// question; then it marks the checkpoint ready (CONTROL/ready.N) and waits for CONTROL/go.N.
//
// Usage: replay FILE CONTROL END... (each END a byte offset; segments are [previous END, END)).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

namespace {

bool write_all(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(1, s.data(), s.size());
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

bool wait_for_file(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (::access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string control = argv[2];

  termios tio{};
  if (::tcgetattr(0, &tio) != 0) return 3;
  ::cfmakeraw(&tio);
  if (::tcsetattr(0, TCSANOW, &tio) != 0) return 3;

  std::size_t begin = 0;
  for (int i = 3; i < argc; ++i) {
    const std::size_t end = std::min<std::size_t>(std::strtoull(argv[i], nullptr, 10), data.size());
    const std::string_view segment = std::string_view(data).substr(begin, end - begin);
    begin = end;
    // Questions in the stream are answered too: wait for all of those answers and ours.
    std::size_t expected = count(segment, "\x1b[6n") + 1;
    if (!write_all(segment) || !write_all("\x1b[6n")) return 4;
    while (expected > 0) {
      char c;
      if (::read(0, &c, 1) != 1) return 5;
      if (c == 'R') --expected;
    }
    const std::string n = std::to_string(i - 3);
    if (FILE* f = std::fopen((control + "/ready." + n).c_str(), "w")) std::fclose(f);
    if (!wait_for_file(control + "/go." + n)) return 6;
  }
  for (;;) ::pause();
}
