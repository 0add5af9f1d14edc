#include "quarrin/app/window/font_discovery.hpp"

#include <fontconfig/fontconfig.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <set>
#include <thread>

#include "quarrin/app/widgets/nerd_font.hpp"

namespace quarrin::app {
namespace {

std::vector<std::string> families_of(FcPattern* pattern) {
  std::vector<std::string> out;
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, fields);
  FcObjectSetDestroy(fields);
  if (!set) return out;
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* family = nullptr;
    // The first family name of a face is its own; later ones are localised aliases.
    if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family)
      out.emplace_back(reinterpret_cast<const char*>(family));
  }
  FcFontSetDestroy(set);
  return out;
}

}  // namespace

InstalledFontFamilies installed_font_families() {
  InstalledFontFamilies out;
  if (!FcInit()) return out;
  FcPattern* any = FcPatternCreate();
  auto all = families_of(any);
  FcPatternDestroy(any);
  std::set<std::string> seen;
  for (auto& f : all)
    if (seen.insert(f).second) out.families.push_back(std::move(f));
  FcPattern* mono = FcPatternCreate();
  FcPatternAddInteger(mono, FC_SPACING, FC_MONO);
  out.monospace_families = families_of(mono);
  FcPatternDestroy(mono);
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
