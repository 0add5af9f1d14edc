#pragma once
// The interface language: every text the windows show is written in English and Simplified
// Chinese side by side at its call site, and the current language picks one. The language is
// one process-wide observable value, so a window re-labels itself when it changes.
//
// The choice is kept in the preferences under "dev.quarrin.Quarrin.uiLanguage" ("en" or "zh-Hans"),
// written only when it changes. With nothing stored, the locale environment decides, since a
// desktop announces its language that way. Code away from the main thread (TL) reads a copy of the
// shared store's language that every change updates.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/support/published.hpp"

namespace quarrin::app {

class SettingsStore;

enum class UiLanguage : std::uint8_t { English, SimplifiedChinese };
using AppLanguage = UiLanguage;

inline constexpr std::array<AppLanguage, 2> kAllAppLanguages{AppLanguage::English, AppLanguage::SimplifiedChinese};

// "en" and "zh-Hans"; reading accepts exactly these two (letter case counts).
std::string_view raw_value(AppLanguage language) noexcept;
std::optional<AppLanguage> app_language_from_raw(std::string_view raw) noexcept;
// The language's own name, the same in both interface languages.
std::string_view native_name(AppLanguage language) noexcept;

class LanguageStore {
 public:
  static constexpr std::string_view kSettingsKey = "dev.quarrin.Quarrin.uiLanguage";

  LanguageStore();
  LanguageStore(const LanguageStore&) = delete;
  LanguageStore& operator=(const LanguageStore&) = delete;

  // The process's store; its first language follows the locale environment (LC_ALL, LC_MESSAGES,
  // LANG): "zh_CN", "zh_SG" and "zh_Hans" choose Chinese, everything else English, until
  // attach_defaults() reads a stored choice. It mirrors every change into the process-wide copy TL reads.
  static LanguageStore& shared();

  Published<UiLanguage> language{UiLanguage::English};

  // Reads the stored choice (a stored "zh-Hans" or "en" decides; anything else leaves the current
  // language) without writing or announcing, and from then on writes every change under `key`.
  void attach_defaults(std::shared_ptr<SettingsStore> defaults, std::string key = std::string(kSettingsKey));
  void set_language(UiLanguage l) { language.set(l); }
  bool is_chinese() const noexcept { return *language == UiLanguage::SimplifiedChinese; }

  std::string t(std::string_view english, std::string_view chinese) const {
    return std::string(*language == UiLanguage::SimplifiedChinese ? chinese : english);
  }
  // "en" or "zh-Hans".
  std::string_view locale() const noexcept { return raw_value(*language); }

  static UiLanguage from_locale_environment(std::string_view lc_all, std::string_view lc_messages,
                                            std::string_view lang) noexcept;

  // The process-wide language, readable from any thread.
  static UiLanguage current() noexcept;
  static void set_current(UiLanguage l) noexcept;

 private:
  void after_change(UiLanguage l);

  bool sync_global_ = false;
  UiLanguage last_ = UiLanguage::English;
  std::shared_ptr<SettingsStore> defaults_;
  std::string key_;
};

// The process-wide choice, for texts built away from a view (toasts, other threads).
inline std::string TL(std::string_view english, std::string_view chinese) {
  return std::string(LanguageStore::current() == UiLanguage::SimplifiedChinese ? chinese : english);
}

}  // namespace quarrin::app
