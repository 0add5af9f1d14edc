#include "quarrin/app/shell/language.hpp"

#include <cstdlib>

namespace quarrin::app {

namespace {
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}
}  // namespace

UiLanguage LanguageStore::from_locale_environment(std::string_view lc_all, std::string_view lc_messages,
                                                  std::string_view lang) noexcept {
  // The first set variable decides, as the C library reads them.
  std::string_view chosen = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
  for (std::string_view prefix : {"zh_CN", "zh_SG", "zh_Hans", "zh-Hans", "zh-CN"})
    if (chosen.starts_with(prefix)) return UiLanguage::SimplifiedChinese;
  return UiLanguage::English;
}

LanguageStore& LanguageStore::shared() {
  static LanguageStore* store = [] {
    auto* s = new LanguageStore;  // process-wide, never destroyed: views may read it at exit
    s->language.set(from_locale_environment(env("LC_ALL"), env("LC_MESSAGES"), env("LANG")));
    return s;
  }();
  return *store;
}

}  // namespace quarrin::app
