// Destructive or concealed Windows commands, recognised on raw text: the syntax walk does not
// understand PowerShell or cmd quoting, and an agent may type into such a session.
#include <algorithm>
#include <array>

#include "quarrin/base/text.hpp"
#include "regex.hpp"
#include "rules.hpp"

namespace quarrin::policy::rules {
namespace {

constexpr RawHit kDiskWipe{"l3:windows_disk_wipe", "destructive Windows volume/disk format or wipe command detected"};
constexpr RawHit kRootDelete{"l3:windows_root_delete",
                             "destructive recursive deletion of Windows drive root or system directory detected"};
constexpr RawHit kBootOrVss{"l3:windows_boot_or_vss",
                            "destructive Windows BCD boot configuration or VSS shadow copy deletion detected"};
constexpr RawHit kRegistryHive{"l3:windows_registry_hive",
                               "destructive deletion of critical Windows HKLM registry hive detected"};
constexpr RawHit kShutdown{"l3:windows_shutdown", "remote Windows host shutdown/restart command is hard-denied"};
constexpr RawHit kEncoded{"l3:windows_encoded_or_remote_exec",
                          "encoded PowerShell payload or remote script piped into Invoke-Expression is hard-denied"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool is_word_separator(char32_t c) { return text::is_unicode_white_space(c) || c == '"' || c == '\'' || c == ';'; }

}  // namespace

// Expects text already lower-cased, since every literal here is lower case. Three findings must
// all hold: a deletion command in command position, a recursion flag and a critical target. Each
// is looked for on its own across the whole text, so flags may stand before or after the path.
bool matches_windows_root_delete_order_independent(std::string_view lowered) {
  // The trailing blank ends the name: "rd " does not match inside "rdx".
  static constexpr std::array<std::string_view, 7> kDeletion{"remove-item ", "ri ", "rm ",   "del ",
                                                             "erase ",       "rd ", "rmdir "};
  // At the start, or after "; ", ";" or "| " (not after "&", "&&" or a line break).
  auto deletes = [&](std::string_view w) {
    if (lowered.starts_with(w)) return true;
    // Starts at 1 because position 0 was tested above and the byte before the match is read.
    for (std::size_t pos = lowered.find(w, 1); pos != std::string_view::npos; pos = lowered.find(w, pos + 1)) {
      const char before = lowered[pos - 1];
      if (before == ';') return true;
      // In "x; rd /s" the match is at 3, with a blank at 2 and ';' at 1.
      if (before == ' ' && pos >= 2 && (lowered[pos - 2] == ';' || lowered[pos - 2] == '|')) return true;
    }
    return false;
  };
  if (std::none_of(kDeletion.begin(), kDeletion.end(), deletes)) return false;
  const bool recursion =
      contains(lowered, "-recurse") || contains(lowered, " -r ") || lowered.ends_with(" -r") || contains(lowered, "/s");
  if (!recursion) return false;
  static constexpr std::array<std::string_view, 7> kTargets{
      "c:\\windows", "c:\\users", "c:\\program files", "$env:systemroot", "$env:windir", "%systemroot%", "c:\\*"};
  for (std::string_view t : kTargets) {
    if (contains(lowered, t)) return true;
  }
  std::size_t start = 0;
  // Runs one step past the last byte so that the final piece is tested: "rd /s c:\" has nine
  // bytes, and at i = 9 the piece is the three bytes from 6.
  for (std::size_t i = 0; i <= lowered.size();) {
    std::size_t len = 1;
    const bool end = i == lowered.size();
    if (end || is_word_separator(text::decode_utf8_at(lowered, i, len))) {
      const std::string_view piece = lowered.substr(start, i - start);
      if (piece == "\\" || piece == "/*" || piece == "c:\\" || piece == "c:/") return true;
      if (end) break;
      start = i + len;
    }
    i += len;
  }
  return false;
}

// Only ever sets `limited`, so the caller must clear it first. A search that hits its limit counts
// as no match and the later checks still run.
std::optional<RawHit> matches_windows_l3_raw(std::string_view text, bool& limited) {
  std::string t;
  t.reserve(text.size());
  for (char c : text) {
    // The backtick is PowerShell's escape character: "rem`ove-item" is tested as "remove-item".
    if (c != '`') t.push_back(c);
  }
  const PrecheckPatterns& pp = precheck_patterns();
  auto test = [&](const std::unique_ptr<Regex>& re) {
    const Regex::Outcome o = re->search(t);
    if (o == Regex::Outcome::Limit) limited = true;
    return o == Regex::Outcome::Match;
  };
  // The first match wins, so this order decides which rule is reported for text that fits several.
  if (test(pp.win_disk_wipe)) return kDiskWipe;
  if (test(pp.win_root_delete)) return kRootDelete;
  if (matches_windows_root_delete_order_independent(text::ascii_lower(t))) return kRootDelete;
  if (test(pp.win_boot_or_shadow)) return kBootOrVss;
  if (test(pp.win_registry_hive)) return kRegistryHive;
  if (test(pp.win_power_off)) return kShutdown;
  if (test(pp.win_encoded_or_iex)) return kEncoded;
  return std::nullopt;
}

}  // namespace quarrin::policy::rules
