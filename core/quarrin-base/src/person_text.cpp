#include "quarrin/base/person_text.hpp"

#include <atomic>

namespace quarrin::text {

namespace {
std::atomic<PersonLanguage> g_language{PersonLanguage::English};
}

PersonLanguage person_language() noexcept { return g_language.load(std::memory_order_relaxed); }

void set_person_language(PersonLanguage language) noexcept { g_language.store(language, std::memory_order_relaxed); }

bool set_person_language(std::string_view raw) noexcept {
  if (raw == "en") {
    set_person_language(PersonLanguage::English);
  } else if (raw == "zh-Hans") {
    set_person_language(PersonLanguage::SimplifiedChinese);
  } else {
    return false;
  }
  return true;
}

}  // namespace quarrin::text
