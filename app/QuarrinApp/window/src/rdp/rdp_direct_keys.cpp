#include "rdp_direct_keys.hpp"

#include <QAbstractEventDispatcher>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstring>

namespace quarrin::app {

namespace {

class KeyFilter : public QAbstractNativeEventFilter {
 public:
  explicit KeyFilter(RdpDirectKeyHub* hub) : hub_(hub) {}
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (message == nullptr || type != "xcb_generic_event_t") return false;
    const auto* bytes = static_cast<const std::uint8_t*>(message);
    // An xcb key event: the type (2 press, 3 release; the top bit marks a sent one, which no
    // helper reads), the key code, then the time at byte 4 and the event window at byte 12.
    if (bytes[0] != 2 && bytes[0] != 3) return false;
    auto u32 = [bytes](int at) {
      std::uint32_t v;
      std::memcpy(&v, bytes + at, sizeof v);
      return v;
    };
    return hub_->take_key(u32(12), {u32(4), bytes[1], bytes[0] == 3});
  }

 private:
  RdpDirectKeyHub* hub_;
};

bool input_method_filters_keys() {
  // Qt's own composing runs inside the process and leaves plain keys alone; an input method's
  // daemon (ibus, fcitx) filters keys asynchronously and would be passed by.
  for (const char* name : {"QT_IM_MODULE", "QT_IM_MODULES"}) {
    const QByteArray v = qgetenv(name);
    if (!v.isEmpty() && v != "compose" && !v.startsWith("compose;")) return true;
  }
  return false;
}

}  // namespace

RdpDirectKeyHub* RdpDirectKeyHub::instance() {
  static RdpDirectKeyHub* const hub = []() -> RdpDirectKeyHub* {
    if (!qGuiApp || QGuiApplication::platformName() != QLatin1String("xcb") || input_method_filters_keys())
      return nullptr;
    auto* dispatcher = QAbstractEventDispatcher::instance(qGuiApp->thread());
    if (dispatcher == nullptr) return nullptr;
    // Both live as long as the process: key events come until its end.
    auto* h = new RdpDirectKeyHub;
    qGuiApp->installNativeEventFilter(new KeyFilter(h));
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, [h] { h->publish(); });
    return h;
  }();
  return hub;
}

void RdpDirectKeyHub::add(RdpDirectKeyCanvas* canvas) {
  if (std::find(canvases_.begin(), canvases_.end(), canvas) == canvases_.end()) canvases_.push_back(canvas);
}

void RdpDirectKeyHub::remove(RdpDirectKeyCanvas* canvas) { std::erase(canvases_, canvas); }

bool RdpDirectKeyHub::take_key(std::uint32_t window, const RdpXKey& key) {
  ++key_count_;
  last_key_ = key;
  if (static_cast<std::int32_t>(key.time - last_time_) > 0 || last_time_ == 0) last_time_ = key.time;
  RdpDirectKeyCanvas* sent_for = nullptr;
  // Every gate that may have read this event is told that it is taken, whichever canvas sent it.
  for (RdpDirectKeyCanvas* c : canvases_) {
    RdpKeyGateMapping* gate = c->direct_key_gate();
    if (gate == nullptr || gate->told_window != window || window == 0) continue;
    if (rdp::rdp_key_claim_by_application(gate->gate().claims[key.code], key.time, key.release, key_count_))
      sent_for = c;
  }
  if (sent_for == nullptr) return false;
  sent_for->key_sent_by_helper(key);
  return true;
}

void RdpDirectKeyHub::publish() {
  for (RdpDirectKeyCanvas* c : canvases_) c->publish_key_gate();
}

}  // namespace quarrin::app
