#pragma once
// The interface language: every text the windows show is written in English and Simplified
// Chinese side by side at its call site, and the current language picks one. The language is
// one process-wide observable value, so a window re-labels itself when it changes.
#include <cstdint>
#include <string>
#include <string_view>

#include "quarrin/app/store/published.hpp"

namespace quarrin::app {

enum class UiLanguage : std::uint8_t { English, SimplifiedChinese };

class LanguageStore {
 public:
  // The process's store; its first language follows the locale environment (LC_ALL, LC_MESSAGES,
  // LANG): "zh_CN", "zh_SG" and "zh_Hans" choose Chinese, everything else English.
  static LanguageStore& shared();

  Published<UiLanguage> language{UiLanguage::English};

  std::string t(std::string_view english, std::string_view chinese) const {
    return std::string(*language == UiLanguage::SimplifiedChinese ? chinese : english);
  }
  // "en" or "zh-Hans".
  std::string_view locale() const noexcept { return *language == UiLanguage::SimplifiedChinese ? "zh-Hans" : "en"; }

  static UiLanguage from_locale_environment(std::string_view lc_all, std::string_view lc_messages,
                                            std::string_view lang) noexcept;
};

// The shared store's choice, for texts built away from a view (toasts).
inline std::string TL(std::string_view english, std::string_view chinese) {
  return LanguageStore::shared().t(english, chinese);
}

}  // namespace quarrin::app
