#pragma once
// The language of the texts the daemon writes for a person (errors, hints, names it makes up):
// the application's interface language, which the application tells the daemon on every connect
// and change (core.set_language). Each text is written in both forms at the place it is made,
// English first, as the application's own texts are; until a client says otherwise they are
// English. Readable from any thread.
//
// A text that may reach both the window and an AI agent or the audit log (an engine's error, a
// session's reason) is kept in both forms (`PersonText`, made with `both`) and read in its
// reader's language: the window's in the interface language, an agent's and the audit log's in
// English, whatever the window's language (`ReadingLanguage`).
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quarrin::text {

enum class PersonLanguage : unsigned char { English, SimplifiedChinese };

// The language the texts made now are read in: this thread's reader's (ReadingLanguage), else
// the application's.
PersonLanguage person_language() noexcept;
void set_person_language(PersonLanguage language) noexcept;
// "en" and "zh-Hans", exactly; nothing else names a language.
bool set_person_language(std::string_view raw) noexcept;

// The form of the current language.
inline std::string pt(std::string_view english, std::string_view chinese) {
  return std::string(person_language() == PersonLanguage::SimplifiedChinese ? chinese : english);
}

// A text in both forms. One made from a single text (a name, a number, a remote system's own
// words) reads the same in both.
class PersonText {
 public:
  PersonText() = default;
  PersonText(std::string same) : english_(std::move(same)) {}  // NOLINT: a text that is the same in both
  PersonText(const char* same) : english_(same) {}             // NOLINT
  PersonText(std::string_view same) : english_(same) {}        // NOLINT
  PersonText(std::string english, std::string chinese) : english_(std::move(english)), chinese_(std::move(chinese)) {
    if (*chinese_ == english_) chinese_.reset();
  }

  const std::string& english() const noexcept { return english_; }
  const std::string& chinese() const noexcept { return chinese_ ? *chinese_ : english_; }
  const std::string& in(PersonLanguage language) const noexcept {
    return language == PersonLanguage::SimplifiedChinese ? chinese() : english_;
  }
  // In the current language (person_language()).
  const std::string& shown() const noexcept { return in(person_language()); }
  bool empty() const noexcept { return english_.empty() && (!chinese_ || chinese_->empty()); }

  PersonText& operator+=(const PersonText& more) {
    if (chinese_ || more.chinese_) chinese_ = chinese() + more.chinese();
    english_ += more.english_;
    return *this;
  }
  friend PersonText operator+(PersonText a, const PersonText& b) { return a += b; }
  friend bool operator==(const PersonText& a, const PersonText& b) {
    return a.english_ == b.english_ && a.chinese() == b.chinese();
  }
  // Compared with a plain text, say which form: english(), chinese() or shown().
  friend bool operator==(const PersonText&, std::string_view) = delete;

 private:
  std::string english_;
  std::optional<std::string> chinese_;  // none: as the English
};

inline PersonText both(std::string_view english, std::string_view chinese) {
  return PersonText(std::string(english), std::string(chinese));
}

namespace detail {
template <class A>
decltype(auto) form_of(const A& arg, PersonLanguage language) {
  if constexpr (std::is_same_v<A, PersonText>)
    return arg.in(language);
  else
    return (arg);
}
}  // namespace detail

// fmt's formatting of each form of `pattern` with the same arguments; an argument that is a
// PersonText gives each form its own.
template <class... A>
PersonText format_both(const PersonText& pattern, const A&... args) {
  return PersonText(
      fmt::format(fmt::runtime(pattern.english()), detail::form_of(args, PersonLanguage::English)...),
      fmt::format(fmt::runtime(pattern.chinese()), detail::form_of(args, PersonLanguage::SimplifiedChinese)...));
}

// While it lives, texts made and read on this thread are in `language` (an agent's or the audit
// log's English): only around work that does not suspend, since a coroutine may resume on
// another thread.
class ReadingLanguage {
 public:
  explicit ReadingLanguage(PersonLanguage language) noexcept;
  ~ReadingLanguage();
  ReadingLanguage(const ReadingLanguage&) = delete;
  ReadingLanguage& operator=(const ReadingLanguage&) = delete;

 private:
  std::optional<PersonLanguage> before_;
};

// `make()` read in English on this thread (what an agent or the audit log is given).
template <class F>
auto in_english(F&& make) {
  ReadingLanguage english(PersonLanguage::English);
  return std::forward<F>(make)();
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
