#pragma once
// Light or dark, as the desktop says: the settings portal's "org.freedesktop.appearance"
// "color-scheme" (1 dark, 2 light, anything else or no portal: dark), read over the session bus
// and followed through its SettingChanged signal. Qt 6.4 has no colour-scheme query of its own.
#include <QObject>
#include <functional>

#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class DesktopAppearance : public QObject {
 public:
  explicit DesktopAppearance(QObject* parent = nullptr);
  bool is_dark() const noexcept { return *dark; }
  // Views watch it; it announces only a change.
  Published<bool> dark{true};

  // The portal's value as a scheme: 2 is light, everything else dark.
  static bool dark_for_scheme(int scheme) noexcept { return scheme != 2; }

 private:
  friend class PortalListener;
  void apply(int scheme);
};

}  // namespace quarrin::app
