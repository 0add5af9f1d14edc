#pragma once
// Regular expressions through PCRE2: Unicode-aware (\b, \s, case folding), texts that are not
// valid UTF-8 accepted (their bad bytes never match), `$` only at the very end, JIT-compiled,
// and every search bounded by a match limit, so that hostile text cannot make a search run
// away. Searches reuse per-thread scratch space and allocate nothing.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::policy {

class Regex {
 public:
  enum class Outcome { NoMatch, Match, Limit };

  static constexpr std::size_t kMaxGroups = 16;
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

  // Offsets of the whole match (group 0) and of the capturing groups; kUnset for a group
  // that took no part.
  struct Match {
    std::array<std::size_t, 2 * kMaxGroups> ovector{};
    // Which of a table's kinds the match is (a scanner of many kinds sets it, from 1); 0: the
    // pass's own.
    std::size_t rule = 0;
    std::size_t start(std::size_t group = 0) const { return ovector[2 * group]; }
    std::size_t end(std::size_t group = 0) const { return ovector[2 * group + 1]; }
    bool took_part(std::size_t group) const { return start(group) != kUnset; }
    std::string_view text(std::string_view subject, std::size_t group = 0) const {
      return took_part(group) ? subject.substr(start(group), end(group) - start(group)) : std::string_view();
    }
  };

  // Nothing, with the engine's message in `error`, when the pattern does not compile.
  static std::unique_ptr<Regex> compile(std::string_view pattern, std::string* error = nullptr);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Leftmost match at or after `offset`.
  Outcome find(std::string_view subject, std::size_t offset, Match& match) const;
  Outcome search(std::string_view subject) const;

 private:
  explicit Regex(void* code) : code_(code) {}
  void* code_;  // pcre2_code
};

// The built-in expressions of the raw checks, compiled once per process on first use.
struct PrecheckPatterns {
  std::unique_ptr<Regex> fork_bomb, dangerous_sql, awk_system, awk_print_redir, awk_getline_pipe, awk_indirect_call,
      awk_getline_computed, awk_getline_device, win_disk_wipe, win_root_delete, win_boot_or_shadow, win_registry_hive,
      win_power_off, win_encoded_or_iex;
};
const PrecheckPatterns& precheck_patterns();

}  // namespace quarrin::policy
