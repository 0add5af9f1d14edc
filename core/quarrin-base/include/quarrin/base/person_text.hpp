#pragma once
// The language of the texts the daemon writes for a person (errors, hints, names it makes up):
// the application's interface language, which the application tells the daemon on every connect
// and change (core.set_language). Each text is written in both forms at the place it is made,
// English first, as the application's own texts are; until a client says otherwise they are
// English. Readable from any thread.
#include <string>
#include <string_view>

namespace quarrin::text {

enum class PersonLanguage : unsigned char { English, SimplifiedChinese };

PersonLanguage person_language() noexcept;
void set_person_language(PersonLanguage language) noexcept;
// "en" and "zh-Hans", exactly; nothing else names a language.
bool set_person_language(std::string_view raw) noexcept;

// The form of the current language.
inline std::string pt(std::string_view english, std::string_view chinese) {
  return std::string(person_language() == PersonLanguage::SimplifiedChinese ? chinese : english);
}

// Sets the language while it lives and then puts the one before back (for tests).
class PersonLanguageScope {
 public:
  explicit PersonLanguageScope(PersonLanguage language) : before_(person_language()) { set_person_language(language); }
  ~PersonLanguageScope() { set_person_language(before_); }
  PersonLanguageScope(const PersonLanguageScope&) = delete;
  PersonLanguageScope& operator=(const PersonLanguageScope&) = delete;

 private:
  PersonLanguage before_;
};

}  // namespace quarrin::text
