#pragma once
// The program's operator new and delete, replaced for a test program of its own: while a canary
// is armed, every buffer handed back through operator delete is searched for it before it goes
// back to malloc. A buffer that still holds the canary when freed is memory a secret was left
// in. (Buffers of C libraries, which use malloc directly, are not looked at.)
//
//   canary::Armed armed(password);   // from here on
//   ... run the daemon's code ...
//   EXPECT_EQ(armed.found(), 0u) << armed.report();
//
// A thread may pause the search while it builds and drops the test's own copies of the secret;
// what it frees meanwhile is cleared, not counted. Arm before the first copy is made: a copy
// freed before would stay in the heap and show up in whatever reuses the memory.
#include <cstddef>
#include <string>
#include <string_view>

namespace quarrin::daemon::test::canary {

class Armed {
 public:
  // At most 128 bytes of `needle` are looked for.
  explicit Armed(std::string_view needle);
  ~Armed();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

  // Freed buffers that held the canary so far.
  std::size_t found() const;
  // Their sizes, for a failure message.
  std::string report() const;
};

// While one lives, frees on this thread that hold the canary are cleared, not counted.
class Paused {
 public:
  Paused();
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

}  // namespace quarrin::daemon::test::canary
