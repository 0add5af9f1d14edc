/*
 * Holds the language of the interface and mirrors it in an atomic that any thread can read.
 * shared() creates the one process-wide store from the locale variables, and attach_defaults then
 * lets a stored setting override that. Later changes run through after_change, which updates the
 * atomic and writes to the settings if a settings store is attached.
 */
#include "quarrin/app/support/language.hpp"

#include <cstdlib>

#include "quarrin/app/settings_file/settings_store.hpp"

namespace quarrin::app {

namespace {

// An unset variable reads as empty. The view points into the environment and holds only while that
// variable stays unchanged.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// Readable from any thread; a single word, so an atomic needs no lock.
std::atomic<UiLanguage> g_current_language{UiLanguage::English};

}  // namespace

// These strings are stored in the settings and read back by app_language_from_raw, so both
// functions must keep the same spelling.
std::string_view raw_value(AppLanguage language) noexcept {
  return language == AppLanguage::SimplifiedChinese ? "zh-Hans" : "en";
}

std::optional<AppLanguage> app_language_from_raw(std::string_view raw) noexcept {
  if (raw == "en") return AppLanguage::English;
  if (raw == "zh-Hans") return AppLanguage::SimplifiedChinese;
  return std::nullopt;
}

std::string_view native_name(AppLanguage language) noexcept {
  return language == AppLanguage::SimplifiedChinese ? "简体中文" : "English";
}

LanguageStore::LanguageStore() {
  language.set_after_store([this](const UiLanguage& l) { after_change(l); });
}

void LanguageStore::after_change(UiLanguage l) {
  // Setting last_ before language makes this return early; attach_defaults and shared() use that
  // to change the language without a write to the settings.
  if (l == last_) return;
  last_ = l;
  if (sync_global_) set_current(l);
  if (defaults_) defaults_->set_string(key_, raw_value(l));
}

void LanguageStore::attach_defaults(std::shared_ptr<SettingsStore> defaults, std::string key) {
  defaults_ = std::move(defaults);
  key_ = std::move(key);
  if (!defaults_) return;
  const auto stored = defaults_->string(key_);
  const auto chosen = stored ? app_language_from_raw(*stored) : std::nullopt;
  // A missing or unknown stored value leaves the current language in place.
  if (!chosen || *chosen == *language) return;
  last_ = *chosen;  // read, not chosen now: nothing is written back
  language.set(*chosen);
  // Needed here because after_change returned early and did not update the atomic.
  if (sync_global_) set_current(*chosen);
}

UiLanguage LanguageStore::current() noexcept {
  (void)shared();  // the locale environment's choice before anything else was read
  return g_current_language.load(std::memory_order_relaxed);
}

void LanguageStore::set_current(UiLanguage l) noexcept { g_current_language.store(l, std::memory_order_relaxed); }

UiLanguage LanguageStore::from_locale_environment(std::string_view lc_all, std::string_view lc_messages,
                                                  std::string_view lang) noexcept {
  // The first set variable decides, as the C library reads them.
  std::string_view chosen = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
  // Prefixes let zh_CN.UTF-8 match, while zh_TW falls through to English. LC_ALL=C with LANG=zh_CN
  // also gives English, as only the first non-empty variable is looked at.
  for (std::string_view prefix : {"zh_CN", "zh_SG", "zh_Hans", "zh-Hans", "zh-CN"})
    if (chosen.starts_with(prefix)) return UiLanguage::SimplifiedChinese;
  return UiLanguage::English;
}

LanguageStore& LanguageStore::shared() {
  // Initialization of a function-local static runs once, even if several threads get here
  // together.
  static LanguageStore* store = [] {
    auto* s = new LanguageStore;  // process-wide, never destroyed: views may read it at exit
    const UiLanguage initial = from_locale_environment(env("LC_ALL"), env("LC_MESSAGES"), env("LANG"));
    s->last_ = initial;
    s->language.set(initial);
    s->sync_global_ = true;
    set_current(initial);
    return s;
  }();
  return *store;
}

}  // namespace quarrin::app
