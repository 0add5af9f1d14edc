#pragma once
// The seconds left before a waiting approval is refused, right-aligned in a card's header: amber
// above 15 s, crimson from 15 s down to 0, with the "auto-deny" caption when asked. It counts
// down each second and triggers nothing itself: the store refuses the request when time is up.
#include <QWidget>
#include <functional>

#include "quarrin/app/store/store_records.hpp"

class QLabel;
class QTimer;

namespace quarrin::app {

class LanguageStore;

class CountdownBadge : public QWidget {
 public:
  using Clock = std::function<WallClock::time_point()>;

  CountdownBadge(int font_px, bool show_subtitle, LanguageStore& language, QWidget* parent = nullptr);
  // Counts down to received_at + the request's effective limit.
  void start(WallClock::time_point received_at, std::uint64_t timeout_sec);
  // The clock read at each tick (tests); the system clock by default.
  void set_clock(Clock clock);
  QString text() const;
  bool critical() const noexcept { return critical_; }
  // Reads the clock now (also what each tick does).
  void tick();

 private:
  LanguageStore& language_;
  QLabel* seconds_;
  QLabel* caption_ = nullptr;
  QTimer* timer_;
  Clock clock_;
  WallClock::time_point received_at_{};
  std::uint64_t timeout_sec_ = 0;
  bool critical_ = false;
};

}  // namespace quarrin::app
