#pragma once
// The helper's own connection to the X display, for the keys of the application's window: a key
// the shared key gate says is the canvas's goes into the session as it arrives, on the main
// thread, without waiting for the application's main thread and the pipe (quarrin/rdp/wire.hpp,
// RdpKeyGate). Everything else the application sends as before.
#include <cstdint>
#include <memory>

#include "quarrin/rdp/session.hpp"
#include "quarrin/rdp/wire.hpp"

namespace quarrin::rdp {

class X11KeyReader {
 public:
  // Null without a usable gate (the descriptor is closed then) or without a display.
  static std::unique_ptr<X11KeyReader> open(int gate_fd);
  ~X11KeyReader();
  X11KeyReader(const X11KeyReader&) = delete;
  X11KeyReader& operator=(const X11KeyReader&) = delete;

  int fd() const noexcept;
  // The window whose keys are read; 0 reads none.
  void select_window(std::uint32_t window);
  // Every event the connection holds; `frames_read` is how many frames the helper has taken in.
  void take_events(rdp_session* session, std::uint64_t frames_read);

 private:
  struct State;
  explicit X11KeyReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quarrin::rdp
