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
// A thread may pause the search while it builds the test's own copies of the secret.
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

// While one lives, frees on this thread are not searched.
class Paused {
 public:
  Paused();
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
};

}  // namespace quarrin::daemon::test::canary
