#include "quarrin/app/window/themes/font_discovery.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <set>
#include <thread>

#include "quarrin/app/widgets/installed_fonts.hpp"
#include "quarrin/app/widgets/nerd_font.hpp"

namespace quarrin::app {

InstalledFontFamilies installed_font_families() {
  // Quarrin's own fonts are in the menus too, whichever discovery comes first.
  nerd_font::register_bundled_fonts_if_present(nerd_font::bundled_fonts_folder());
  InstalledFontFamilies out;
  std::set<std::string> seen;
  for (auto& f : installed_fonts::families(false))
    if (seen.insert(f).second) out.families.push_back(std::move(f));
  out.monospace_families = installed_fonts::families(true);
  return out;
}

MonospaceFontDiscoveryCache& MonospaceFontDiscoveryCache::shared() {
  static MonospaceFontDiscoveryCache* cache = new MonospaceFontDiscoveryCache();
  return *cache;
}

MonospaceFontDiscoveryCache::MonospaceFontDiscoveryCache() {
  // A font installed or removed: the next drawer discovers again (an open one keeps its list).
  auto provider = NerdFontGlyphFallbackProvider::shared();
  QObject::connect(provider->notifier(), &GlyphFallbackNotifier::changed, provider->notifier(),
                   [this] { invalidate(); });
}

std::optional<MonospaceFontDiscoveryCache::Result> MonospaceFontDiscoveryCache::cached() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cached_;
}

void MonospaceFontDiscoveryCache::invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  cached_.reset();
}

void MonospaceFontDiscoveryCache::load(QObject* receiver, std::function<void(const Result&)> done) {
  if (auto c = cached()) {
    done(*c);
    return;
  }
  QPointer<QObject> target(receiver);
  std::thread([this, target, done = std::move(done)] {
    const InstalledFontFamilies installed = installed_font_families();
    Result result{theme_drawer::group_installed_fonts(installed.families, installed.monospace_families),
                  theme_drawer::system_font_families(installed.families)};
    {
      std::lock_guard<std::mutex> lock(mu_);
      cached_ = result;
    }
    // Handed over only to a drawer that still exists; the cache keeps it for the next one.
    // The check happens on the main thread, where the drawer lives and dies.
    if (auto* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(
          app,
          [target, done, result] {
            if (target) done(result);
          },
          Qt::QueuedConnection);
  }).detach();
}

}  // namespace quarrin::app
