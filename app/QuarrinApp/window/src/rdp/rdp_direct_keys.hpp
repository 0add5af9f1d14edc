#pragma once
// Under X11 each RDP helper reads the keys of the canvas's window from the X display itself and
// sends a plain key the moment it arrives (quarrin/rdp/wire.hpp, RdpKeyGate). This is the
// application's half: one native event filter that claims every key event of a window as the
// main thread takes it off X (an event the helper sent already is only noted by its canvas and
// goes nowhere else), and, each time the main loop is about to wait, every canvas's word on
// whether the next plain key is its own. No input method but Qt's own composing (an input
// method's daemon filters keys out of the process) and no other platform take part.
#include <cstdint>
#include <optional>
#include <vector>

#include "quarrin/app/rdp/key_gate.hpp"

namespace quarrin::app {

// One key event of the X display, as both sides name it.
struct RdpXKey {
  std::uint32_t time = 0;
  std::uint8_t code = 0;
  bool release = false;
  friend bool operator==(const RdpXKey&, const RdpXKey&) = default;
};

// What the hub needs of a canvas.
class RdpDirectKeyCanvas {
 public:
  virtual ~RdpDirectKeyCanvas() = default;
  // The gate of the canvas's helper (refreshed when the hub publishes), null without one.
  virtual RdpKeyGateMapping* direct_key_gate() noexcept = 0;
  // The helper sent this key itself: only the canvas's own bookkeeping follows.
  virtual void key_sent_by_helper(const RdpXKey& key) = 0;
  // The main loop is about to wait: the canvas says, through its gate, whether the next plain key
  // is its own.
  virtual void publish_key_gate() = 0;
};

class RdpDirectKeyHub {
 public:
  // Null where the helpers cannot read the keys themselves (not X11, an input method's daemon).
  static RdpDirectKeyHub* instance();

  void add(RdpDirectKeyCanvas* canvas);
  void remove(RdpDirectKeyCanvas* canvas);

  // Key events taken off X so far, the newest of them and the newest X time among them.
  std::uint32_t key_count() const noexcept { return key_count_; }
  const std::optional<RdpXKey>& last_key() const noexcept { return last_key_; }
  std::uint32_t last_time() const noexcept { return last_time_; }

  // From the native event filter: true when the event is to go nowhere further.
  bool take_key(std::uint32_t window, const RdpXKey& key);
  void publish();

 private:
  RdpDirectKeyHub() = default;
  std::vector<RdpDirectKeyCanvas*> canvases_;
  std::uint32_t key_count_ = 0;
  std::optional<RdpXKey> last_key_;
  std::uint32_t last_time_ = 0;
};

}  // namespace quarrin::app
