#pragma once
// The installed font families the theme drawer's family menu offers, read through fontconfig:
// every family, and the family of every face whose spacing is monospace. Discovered once per
// process off the main thread and cached until the installed fonts change (the glyph fallback
// provider watches them); every later drawer takes the cached groups at once.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/themes/theme_drawer_model.hpp"

class QObject;

namespace quarrin::app {

struct InstalledFontFamilies {
  std::vector<std::string> families;            // every family, first name of each
  std::vector<std::string> monospace_families;  // the family of each monospaced face, in face order
};
// Blocking; any thread.
InstalledFontFamilies installed_font_families();

class MonospaceFontDiscoveryCache {
 public:
  static MonospaceFontDiscoveryCache& shared();

  struct Result {
    theme_drawer::DiscoveredFontGroups groups;
    std::vector<std::string> system_families;
  };
  // The cached result; none before the first discovery and after a change of the fonts.
  std::optional<Result> cached() const;
  // The cached result now, or a discovery on a thread of its own whose result is stored and then
  // handed to `done` on the main thread while `receiver` lives.
  void load(QObject* receiver, std::function<void(const Result&)> done);
  void invalidate();

 private:
  MonospaceFontDiscoveryCache();
  mutable std::mutex mu_;
  std::optional<Result> cached_;
};

}  // namespace quarrin::app
