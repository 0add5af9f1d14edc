#include "secret_tokens.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarrin/base/text.hpp"
#include "secret_kinds.hpp"

namespace quarrin::policy::tokens {

std::size_t find_from(std::string_view t, std::string_view needle, std::size_t from) {
  const std::size_t n = t.size(), m = needle.size();
  if (from > n || m > n - from) return std::string_view::npos;
  if (m < 2) return t.find(needle, from);
  const std::size_t last = n - m;  // the last place a match may start
  std::size_t i = from;
#if defined(__SSE2__)
  // Sixteen places at a time, each holding the needle's first two bytes or not.
  const __m128i first = _mm_set1_epi8(needle[0]), second = _mm_set1_epi8(needle[1]);
  for (; i <= last && i + 17 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + 1));
    auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, first), _mm_cmpeq_epi8(y, second))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (at > last) return std::string_view::npos;
      if (std::memcmp(t.data() + at + 2, needle.data() + 2, m - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last; ++i) {
    if (t[i] == needle[0] && std::memcmp(t.data() + i, needle.data(), m) == 0) return i;
  }
  return std::string_view::npos;
}

std::size_t find_any(std::string_view t, std::size_t from, std::string_view set) {
  const std::size_t n = t.size();
  std::size_t i = from;
#if defined(__SSE2__)
  __m128i wanted[8];
  const std::size_t k = std::min<std::size_t>(set.size(), 8);
  for (std::size_t j = 0; j < k; ++j) wanted[j] = _mm_set1_epi8(set[j]);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    __m128i hits = _mm_cmpeq_epi8(x, wanted[0]);
    for (std::size_t j = 1; j < k; ++j) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, wanted[j]));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (set.find(t[i]) != std::string_view::npos) return i;
  }
  return n;
}

unsigned words_held(std::string_view t, std::span<const std::string_view> words) {
  const unsigned all = (1u << words.size()) - 1;
  unsigned held = 0;
  const auto check = [&](std::size_t at) {
    for (std::size_t w = 0; w < words.size(); ++w) {
      const std::string_view word = words[w];
      if (!(held >> w & 1) && t[at] == word[0] && t.size() - at >= word.size() &&
          std::memcmp(t.data() + at + 1, word.data() + 1, word.size() - 1) == 0)
        held |= 1u << w;
    }
  };
  std::size_t i = 0;
#if defined(__SSE2__)
  __m128i first[8], second[8];
  for (std::size_t w = 0; w < words.size(); ++w) {
    first[w] = _mm_set1_epi8(words[w][0]);
    second[w] = _mm_set1_epi8(words[w][1]);
  }
  for (; i + 17 <= t.size() && held != all; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i + 1));
    __m128i hits = _mm_setzero_si128();
    for (std::size_t w = 0; w < words.size(); ++w)
      hits = _mm_or_si128(hits, _mm_and_si128(_mm_cmpeq_epi8(x, first[w]), _mm_cmpeq_epi8(y, second[w])));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1)
      check(i + static_cast<std::size_t>(__builtin_ctz(mask)));
  }
#endif
  for (; i < t.size() && held != all; ++i) check(i);
  return held;
}

namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool api_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }  // also the JWT segments
bool github_char(char c) { return is_alnum(c) || c == '_'; }
bool slack_char(char c) { return is_alnum(c) || c == '-'; }
bool aws_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::size_t run_end(std::string_view t, std::size_t i, bool (*in_class)(char)) {
  while (i < t.size() && in_class(t[i])) ++i;
  return i;
}

// The same, reading no more than `most` + 1 characters: a fixed-length token is told from a longer
// run without reading the rest of it, so candidates inside one long run cost a bounded read each.
std::size_t run_end_at_most(std::string_view t, std::size_t i, std::size_t most, bool (*in_class)(char)) {
  const std::size_t limit = std::min(t.size(), i + most + 1);
  while (i < limit && in_class(t[i])) ++i;
  return i;
}

// The largest boundary position in [lo, end], or npos.
std::size_t last_boundary_in(std::string_view t, std::size_t lo, std::size_t end) {
  for (std::size_t x = end;; --x) {
    if (is_boundary(t, x)) return x;
    if (x == lo) return npos;
  }
}

bool starts_with_at(std::string_view t, std::size_t p, std::string_view s) {
  return p <= t.size() && t.size() - p >= s.size() && std::memcmp(t.data() + p, s.data(), s.size()) == 0;
}


bool iequals_at(std::string_view t, std::size_t p, std::string_view s) {
  if (p + s.size() > t.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = t[p + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != s[i]) return false;
  }
  return true;
}

bool is_space_at(std::string_view t, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(t[i]);
  len = 1;
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return text::is_unicode_white_space(text::decode_utf8_at(t, i, len));
}

void set_match(Match& m, std::size_t start, std::size_t end) {
  m.ovector.fill(Regex::kUnset);
  m.rule = 0;
  m.ovector[0] = start;
  m.ovector[1] = end;
}

}  // namespace

bool is_word_at(std::string_view t, std::size_t i) {
  if (i >= t.size()) return false;
  const char c = t[i];
  if (static_cast<unsigned char>(c) < 0x80) return is_alnum(c) || c == '_';
  std::size_t len = 1;
  const char32_t cp = text::decode_utf8_at(t, i, len);
  if (cp == 0xFFFD) return false;  // malformed (or the replacement character, a symbol)
  static const std::unique_ptr<Regex> word = Regex::compile(R"(\A\w)");
  return word->search(t.substr(i, len)) == Outcome::Match;
}

bool is_word_before(std::string_view t, std::size_t i) {
  if (i == 0 || i > t.size()) return false;
  std::size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) --j;
  std::size_t len = 1;
  (void)text::decode_utf8_at(t, j, len);
  if (j + len != i) return false;  // a stray byte: never a word character
  return is_word_at(t, j);
}

std::size_t EitherByte::find(std::string_view t, std::size_t from) {
  // The first of either at or after the last search's start is still the first from any later
  // start up to it; npos stays npos.
  if (known_ && from >= searched_ && (at_ == npos || at_ >= from)) return at_;
  at_ = a_ == '=' && b_ == ':'   ? find_first<'=', ':'>(t, from)
        : a_ == 'k' && b_ == 'K' ? find_first<'k', 'K'>(t, from)
                                 : [&] {
                                     const char both[2] = {a_, b_};
                                     return find_any(t, from, std::string_view(both, 2));
                                   }();
  if (at_ >= t.size()) at_ = npos;
  searched_ = from;
  known_ = true;
  return at_;
}

std::size_t BoundaryRun::last_boundary(std::string_view t, std::size_t from, bool (*in_class)(char)) {
  if (from < start_ || from >= end_) {
    start_ = from;
    end_ = run_end(t, from, in_class);
    boundary_ = last_boundary_in(t, from, end_);
  }
  return boundary_;
}

Outcome AwsKeyScanner::find(std::string_view t, std::size_t offset, Match& m) {
  // "AKIA" and "ASIA": "IA" after the 'A', found two bytes at a time.
  for (std::size_t i = find_from(t, "IA", offset + 2); i != npos; i = find_from(t, "IA", i + 1)) {
    const std::size_t p = i - 2;
    if (p + 20 > t.size()) break;
    if (!starts_with_at(t, p, "AKIA") && !starts_with_at(t, p, "ASIA")) continue;
    if (!is_boundary(t, p) || run_end(t, p + 4, aws_char) < p + 20 || !is_boundary(t, p + 20)) continue;
    set_match(m, p, p + 20);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome ApiKeyScanner::find(std::string_view t, std::size_t offset, Match& m) {
  for (std::size_t p = find_from(t, "sk", offset); p != npos; p = find_from(t, "sk", p + 1)) {
    if (!is_boundary(t, p)) continue;
    if (starts_with_at(t, p, "sk-")) {
      const std::size_t end = run_.last_boundary(t, p + 3, api_char);
      if (end != npos && end >= p + 23) {
        set_match(m, p, end);
        return Outcome::Match;
      }
    } else if (starts_with_at(t, p, "sk_live_") || starts_with_at(t, p, "sk_test_")) {
      const std::size_t end = run_end(t, p + 8, is_alnum);
      if (end >= p + 28 && is_boundary(t, end)) {
        set_match(m, p, end);
        return Outcome::Match;
      }
    }
  }
  return Outcome::NoMatch;
}

Outcome GithubTokenScanner::find(std::string_view t, std::size_t offset, Match& m) {
  // "gh" (the classic prefixes) and "github_pat_", each found once per place passed.
  std::size_t gh = find_from(t, "gh", offset), pat = find_from(t, "github_pat_", offset);
  const auto next = [&](std::size_t from) {
    if (gh != npos && gh < from) gh = find_from(t, "gh", from);
    if (pat != npos && pat < from) pat = find_from(t, "github_pat_", from);
    return std::min(gh, pat);
  };
  for (std::size_t p = std::min(gh, pat); p != npos; p = next(p + 1)) {
    std::size_t s = npos;
    if (p + 4 <= t.size() && t[p + 1] == 'h' && std::strchr("pousr", t[p + 2]) && t[p + 2] != '\0' && t[p + 3] == '_') {
      s = p + 4;
    } else if (starts_with_at(t, p, "github_pat_")) {
      s = p + 11;
    } else {
      continue;
    }
    if (!is_boundary(t, p)) continue;
    const std::size_t end = run_end(t, s, github_char);
    if (end >= s + 20 && is_boundary(t, end)) {
      set_match(m, p, end);
      return Outcome::Match;
    }
  }
  return Outcome::NoMatch;
}

Outcome GitlabTokenScanner::find(std::string_view t, std::size_t offset, Match& m) {
  static constexpr std::string_view kPrefixes[] = {"glpat-",  "gloas-",  "gldt-", "glrtr-", "glrt-",
                                                   "glcbt-",  "glptt-",  "glft-", "glimt-", "glagent-",
                                                   "glsoat-", "glffct-", "glwt-"};
  // A start at a boundary either matches (and the pass goes on after the run) or meets a run
  // shorter than a token: no run is scanned twice.
  auto body = [&](std::size_t p, std::size_t s) {
    if (!is_boundary(t, p)) return false;
    // The token characters, with '.' taken only between two of them.
    std::size_t end = s;
    for (;;) {
      end = run_end(t, end, api_char);
      if (end + 1 < t.size() && t[end] == '.' && api_char(t[end + 1])) {
        ++end;
        continue;
      }
      break;
    }
    if (end < s + 20) return false;
    set_match(m, p, end);
    return true;
  };
  // The first "GR1348941" at or after `from`: "R1348941", then the 'G' before it.
  const auto next_gr = [&](std::size_t from) {
    for (std::size_t r = find_from(t, "R1348941", from + 1); r != npos; r = find_from(t, "R1348941", r + 1)) {
      if (t[r - 1] == 'G') return r - 1;
    }
    return npos;
  };
  std::size_t gl = find_from(t, "gl", offset), gr = next_gr(offset);
  while (gl != npos || gr != npos) {
    if (gr != npos && (gl == npos || gr < gl)) {
      if (body(gr, gr + 9)) return Outcome::Match;
      gr = next_gr(gr + 1);
      continue;
    }
    for (std::string_view prefix : kPrefixes) {
      if (starts_with_at(t, gl, prefix)) {
        if (body(gl, gl + prefix.size())) return Outcome::Match;
        break;
      }
    }
    gl = find_from(t, "gl", gl + 1);
  }
  return Outcome::NoMatch;
}

Outcome SlackWebhookScanner::find(std::string_view t, std::size_t offset, Match& m) {
  static constexpr std::string_view kKinds[] = {"services/", "workflows/", "triggers/"};
  // Each "ks.slac" (its final 'k' seven on), read on to ".com/" or "-gov.com/" and back to "hooks.slac".
  for (std::size_t k = find_from(t, "ks.slac", offset + 3); k != npos; k = find_from(t, "ks.slac", k + 1)) {
    k += 7;
    std::size_t i = k + 1;
    if (starts_with_at(t, i, "-gov")) i += 4;
    if (!starts_with_at(t, i, ".com/") || !starts_with_at(t, k - 10, "hooks.slac")) continue;
    i += 5;
    const std::size_t p = k - 10;
    std::size_t value = npos;
    for (std::string_view kind : kKinds) {
      if (starts_with_at(t, i, kind)) value = i + kind.size();
    }
    if (value == npos) continue;
    const std::size_t end = run_end(t, value, [](char c) { return api_char(c) || c == '/'; });
    if (end < value + 8) continue;
    m.ovector.fill(Regex::kUnset);
    m.ovector[0] = p;
    m.ovector[1] = end;
    m.ovector[2] = p;
    m.ovector[3] = value;
    m.ovector[4] = value;
    m.ovector[5] = end;
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome BasicAuthorizationScanner::find(std::string_view t, std::size_t offset, Match& m) {
  const auto b64_char = [](char c) { return is_alnum(c) || c == '+' || c == '/'; };
  const auto skip_spaces = [&](std::size_t i) {
    std::size_t len = 1;
    while (i < t.size() && is_space_at(t, i, len)) i += len;
    return i;
  };
  // "zation" (its 'z' rare in text), then read back to "authori" in any letter case.
  for (std::size_t z = find_from(t, "zation", offset); z != npos; z = find_from(t, "zation", z + 1)) {
    if (z < offset + 7 || !iequals_at(t, z - 7, "authori")) continue;
    const std::size_t h = z - 5;  // at "thorization"
    std::size_t start = h - 2;
    if (start >= offset + 6 && iequals_at(t, start - 6, "proxy-")) start -= 6;
    std::size_t i = h + 11;
    if (i < t.size() && (t[i] == '"' || t[i] == '\'')) ++i;
    i = skip_spaces(i);
    if (i >= t.size() || t[i] != ':') continue;
    i = skip_spaces(i + 1);
    if (i < t.size() && (t[i] == '"' || t[i] == '\'')) ++i;
    if (!iequals_at(t, i, "basic")) continue;
    const std::size_t after = skip_spaces(i + 5);
    if (after == i + 5) continue;  // at least one space
    std::size_t end = run_end(t, after, b64_char);
    if (end < after + 4) continue;
    for (int pad = 0; pad < 2 && end < t.size() && t[end] == '='; ++pad) ++end;
    m.ovector.fill(Regex::kUnset);
    m.ovector[0] = start;
    m.ovector[1] = end;
    m.ovector[2] = start;
    m.ovector[3] = after;
    m.ovector[4] = after;
    m.ovector[5] = end;
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome DockerTokenScanner::find(std::string_view t, std::size_t offset, Match& m) {
  // The 'k' of "dckr_" (rare in text), read back to its 'd'.
  for (std::size_t k = t.find('k', offset + 2); k != npos; k = t.find('k', k + 1)) {
    const std::size_t p = k - 2;
    if (!starts_with_at(t, p, "dckr_") || (!starts_with_at(t, p + 5, "pat_") && !starts_with_at(t, p + 5, "oat_")) ||
        !is_boundary(t, p))
      continue;
    // A run shorter than a token here is shorter from every later "dckr_" in it too.
    const std::size_t end = run_end(t, p + 9, api_char);
    if (end < p + 29) continue;
    set_match(m, p, end);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

namespace {

// Blanks, then one quote or none: what may stand between a name and its ':' or '=' and after it.
std::size_t skip_quote(std::string_view t, std::size_t i) {
  return i < t.size() && (t[i] == '"' || t[i] == '\'') ? i + 1 : i;
}
std::size_t skip_white(std::string_view t, std::size_t i) {
  std::size_t len = 1;
  while (i < t.size() && is_space_at(t, i, len)) i += len;
  return i;
}
std::size_t skip_blanks(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i;
}

bool base64_char(char c) { return is_alnum(c) || c == '+' || c == '/'; }

void set_groups(Match& m, std::size_t start, std::size_t value, std::size_t end) {
  set_match(m, start, end);
  m.ovector[2] = start;
  m.ovector[3] = value;
  m.ovector[4] = value;
  m.ovector[5] = end;
}

}  // namespace

Outcome AzureAccountKeyScanner::find(std::string_view t, std::size_t offset, Match& m) {
  // The 'k' of "key" in any letter case, read back to "account".
  for (std::size_t k = k_.find(t, offset); k != npos; k = k_.find(t, k + 1)) {
    if (k < offset + 7 || !iequals_at(t, k - 7, "account") || !iequals_at(t, k, "key")) continue;
    const std::size_t start = k - 7;
    if (!is_boundary(t, start)) continue;
    std::size_t i = skip_white(t, skip_quote(t, k + 3));
    if (i >= t.size() || (t[i] != '=' && t[i] != ':')) continue;
    const std::size_t value = skip_quote(t, skip_white(t, i + 1));
    std::size_t end = run_end(t, value, base64_char);
    if (end < value + 20) continue;
    for (int pad = 0; pad < 2 && end < t.size() && t[end] == '='; ++pad) ++end;
    set_groups(m, start, value, end);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome AzureSasSignatureScanner::find(std::string_view t, std::size_t offset, Match& m) {
  const auto sig_char = [](char c) { return base64_char(c) || c == '%' || c == '='; };
  // The 'g' of "sig=" (rarer in text than its 's' or '='), read back to the '?', '&' or ';'.
  for (std::size_t g = find_from(t, "sig=", offset + 1); g != npos; g = find_from(t, "sig=", g + 1)) {
    g += 2;
    if (g < offset + 3) continue;
    const char before = t[g - 3];
    if (before != '?' && before != '&' && before != ';') continue;
    const std::size_t value = g + 2;
    const std::size_t end = run_end(t, value, sig_char);
    if (end < value + 16) continue;
    set_groups(m, g - 3, value, end);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

namespace {

// An HTTP token character, quotes left out: they delimit the header's text in code and logs.
bool cookie_name_char(char c) { return is_alnum(c) || (c != '\0' && std::strchr("!#$%&*+-.^_`|~", c) != nullptr); }

// The end of the value starting at `i`.
std::size_t cookie_value_end(std::string_view t, std::size_t i) {
  std::size_t len = 1;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f || c == ';' || c == ',' || c == '"' || c == '\'' || c == '\\' || is_space_at(t, i, len))
      break;
    i += c < 0x80 ? 1 : len;
  }
  return i;
}

}  // namespace

Outcome CookieScanner::find(std::string_view t, std::size_t offset, Match& m) {
  enum class Pair { Value, Empty, None };
  // A name=value pair at `from`, the match starting at `start`; `end` is where the pair ends.
  const auto pair_at = [&](std::size_t start, std::size_t from, std::size_t& end) {
    const std::size_t name_end = run_end(t, from, cookie_name_char);
    if (name_end == from || name_end >= t.size() || t[name_end] != '=') return Pair::None;
    end = cookie_value_end(t, name_end + 1);
    if (end == name_end + 1) return Pair::Empty;  // nothing to mask; the list goes on
    set_groups(m, start, name_end + 1, end);
    return Pair::Value;
  };
  // The next pair with a value after the one ending at `end`, in the same list.
  const auto rest_of_list = [&](std::size_t end) {
    for (;;) {
      const std::size_t semi = skip_blanks(t, end);
      if (semi >= t.size() || t[semi] != ';') return false;
      const std::size_t from = skip_blanks(t, semi + 1);
      const Pair pair = pair_at(from, from, end);
      if (pair != Pair::Empty) return pair == Pair::Value;
    }
  };
  const bool continuing = in_list_ && offset == resume_;
  in_list_ = false;
  const auto in_list = [&] {
    resume_ = m.end();
    in_list_ = true;
    return Outcome::Match;
  };
  if (continuing && rest_of_list(offset)) return in_list();
  // The 'k' of "cookie" in any letter case.
  for (std::size_t k = k_.find(t, offset); k != npos; k = k_.find(t, k + 1)) {
    if (k < offset + 3 || !iequals_at(t, k - 3, "cookie")) continue;
    std::size_t start = k - 3;
    const bool sets = start >= offset + 4 && iequals_at(t, start - 4, "set-");
    if (sets) start -= 4;
    if (!is_boundary(t, start)) continue;
    std::size_t p = skip_blanks(t, skip_quote(t, k + 3));
    if (p >= t.size() || t[p] != ':') continue;
    p = skip_quote(t, skip_blanks(t, p + 1));
    std::size_t end = p;
    const Pair first = pair_at(start, p, end);
    // Set-Cookie sets one cookie; what follows it are its attributes.
    if (sets) {
      if (first == Pair::Value) return Outcome::Match;
      continue;
    }
    if (first == Pair::Value || (first == Pair::Empty && rest_of_list(end))) return in_list();
  }
  return Outcome::NoMatch;
}

Outcome SlackTokenScanner::find(std::string_view t, std::size_t offset, Match& m) {
  for (std::size_t p = find_from(t, "xox", offset); p != npos; p = find_from(t, "xox", p + 1)) {
    if (p + 5 > t.size() || !std::strchr("baprs", t[p + 3]) || t[p + 3] == '\0' || t[p + 4] != '-') continue;
    if (!is_boundary(t, p)) continue;
    const std::size_t end = run_.last_boundary(t, p + 5, slack_char);
    if (end != npos && end >= p + 15) {
      set_match(m, p, end);
      return Outcome::Match;
    }
  }
  return Outcome::NoMatch;
}

Outcome JwtScanner::find(std::string_view t, std::size_t offset, Match& m) {
  std::size_t p = find_from(t, "eyJ", offset);
  while (p != npos) {
    if (!is_boundary(t, p)) {
      p = find_from(t, "eyJ", p + 1);
      continue;
    }
    const std::size_t s1 = p + 3;
    const std::size_t e1 = run_end(t, s1, api_char);
    if (e1 >= s1 + 8 && e1 < t.size() && t[e1] == '.' && starts_with_at(t, e1 + 1, "eyJ")) {
      const std::size_t s2 = e1 + 4;
      const std::size_t e2 = run_end(t, s2, api_char);
      if (e2 >= s2 + 8 && e2 < t.size() && t[e2] == '.') {
        const std::size_t s3 = e2 + 1;
        const std::size_t end = last_boundary_in(t, s3, run_end(t, s3, api_char));
        if (end != npos && end >= s3 + 8) {
          set_match(m, p, end);
          return Outcome::Match;
        }
      }
    }
    // Every later start within the first segment meets the same '.' and the same rest.
    p = find_from(t, "eyJ", e1 > p ? e1 : p + 1);
  }
  return Outcome::NoMatch;
}

Outcome DbUriScanner::find(std::string_view t, std::size_t offset, Match& m) {
  static constexpr std::string_view kSchemes[] = {"mysql",       "postgres", "postgresql", "redis",
                                                  "mongodb+srv", "mongodb",  "amqps",      "amqp"};
  for (std::size_t q = find_from(t, "://", offset); q != npos; q = find_from(t, "://", q + 1)) {
    std::size_t start = npos;
    for (std::string_view s : kSchemes) {
      if (q >= s.size() && q - s.size() >= offset && iequals_at(t, q - s.size(), s)) {
        start = q - s.size();
        break;
      }
    }
    if (start == npos) continue;
    // The user name runs to ':', '/', '@' or white space; it must end at ':'.
    std::size_t u = q + 3, len = 1;
    for (; u < t.size(); u += len) {
      const char c = t[u];
      if (c == ':' || c == '/' || c == '@' || is_space_at(t, u, len)) break;
    }
    if (u >= t.size() || t[u] != ':') continue;
    // The password runs to '@' or white space; it must end at '@'.
    const std::size_t from = u + 1;
    if (from < stop_from_ || from > stop_) {
      stop_from_ = from;
      for (stop_ = from; stop_ < t.size(); stop_ += len) {
        if (t[stop_] == '@' || is_space_at(t, stop_, len)) break;
      }
    }
    if (stop_ == from || stop_ >= t.size() || t[stop_] != '@') continue;
    set_match(m, start, stop_ + 1);
    m.ovector[2] = start;
    m.ovector[3] = from;
    m.ovector[4] = from;
    m.ovector[5] = stop_;
    m.ovector[6] = stop_;
    m.ovector[7] = stop_ + 1;
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome UrlPasswordScanner::find(std::string_view t, std::size_t offset, Match& m) {
  static constexpr std::string_view kSchemes[] = {"https", "http", "sftp", "ssh", "ftps", "ftp"};
  // From each '@' (rare in text) back over the user information to "://" and the scheme; the
  // stretch read back ends at the '@' before, so no character is read back twice.
  std::size_t floor = offset;
  for (std::size_t at = t.find('@', offset); at != npos; floor = at + 1, at = t.find('@', at + 1)) {
    // Back over the password and user name: no blank, '/', '?', '#' or '@' in them.
    std::size_t s = at, len = 1;
    while (s > floor) {
      const char c = t[s - 1];
      if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      --s;
    }
    // The user information follows "://" and holds a ':' with a password after it.
    if (s < 3 || s - 3 < floor || t.compare(s - 3, 3, "://") != 0) continue;
    const std::size_t colon = t.substr(s, at - s).find(':');
    if (colon == npos || s + colon + 1 >= at) continue;
    bool blank = false;
    for (std::size_t i = s; i < at; i += len) {
      if (is_space_at(t, i, len)) blank = true;
    }
    if (blank) continue;
    std::size_t start = npos;
    for (std::string_view scheme : kSchemes) {
      if (s - 3 >= scheme.size() + floor && iequals_at(t, s - 3 - scheme.size(), scheme)) {
        start = s - 3 - scheme.size();
        break;
      }
    }
    if (start == npos) continue;
    set_match(m, start, at + 1);
    m.ovector[2] = start;
    m.ovector[3] = s + colon + 1;
    m.ovector[4] = s + colon + 1;
    m.ovector[5] = at;
    m.ovector[6] = at;
    m.ovector[7] = at + 1;
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome NpmTokenScanner::find(std::string_view t, std::size_t offset, Match& m) {
  // The '_' (rarer in text than 'n'), read back to "npm".
  for (std::size_t u = t.find('_', offset + 3); u != npos; u = t.find('_', u + 1)) {
    const std::size_t p = u - 3;
    if (!starts_with_at(t, p, "npm") || !is_boundary(t, p)) continue;
    const std::size_t end = run_end_at_most(t, p + 4, 36, is_alnum);
    if (end != p + 40 || !is_boundary(t, end)) continue;
    set_match(m, p, end);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome GoogleApiKeyScanner::find(std::string_view t, std::size_t offset, Match& m) {
  // "Iz" (rare in text and in base64 alike), read back to the 'A'.
  for (std::size_t i = find_from(t, "Iza", offset + 1); i != npos; i = find_from(t, "Iza", i + 1)) {
    const std::size_t p = i - 1;
    if (!starts_with_at(t, p, "AIza") || !is_boundary(t, p)) continue;
    if (run_end_at_most(t, p + 4, 35, api_char) != p + 39) continue;
    set_match(m, p, p + 39);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome SendGridKeyScanner::find(std::string_view t, std::size_t offset, Match& m) {
  for (std::size_t p = find_from(t, "SG.", offset); p != npos; p = find_from(t, "SG.", p + 1)) {
    if (!starts_with_at(t, p, "SG.") || !is_boundary(t, p)) continue;
    if (run_end_at_most(t, p + 3, 22, api_char) != p + 25 || p + 25 >= t.size() || t[p + 25] != '.') continue;
    if (run_end_at_most(t, p + 26, 43, api_char) != p + 69) continue;
    set_match(m, p, p + 69);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome TelegramBotTokenScanner::find(std::string_view t, std::size_t offset, Match& m) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Each ":AA".
  for (std::size_t c = find_from(t, ":AA", offset); c != npos; c = find_from(t, ":AA", c + 1)) {
    std::size_t p = c;
    while (p > offset && c - p <= 10 && digit(t[p - 1])) --p;
    if (c - p < 8 || c - p > 10 || (p > 0 && digit(t[p - 1]))) continue;
    if (run_end_at_most(t, c + 1, 35, api_char) != c + 36) continue;
    set_match(m, p, c + 36);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

namespace {

bool name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }

// The length of the secret-naming keyword at `k`, or 0. Every position of every name is asked,
// so the keywords are sorted by their first letter and only those that begin with the letter
// there are compared.
std::size_t keyword_at(std::string_view t, std::size_t k) {
  if (k >= t.size()) return 0;
  char first = t[k];
  if (first >= 'A' && first <= 'Z') first = static_cast<char>(first - 'A' + 'a');
  // "sshpass" is the variable `sshpass -e` reads the password from.
  static constexpr std::string_view kPlain[] = {"password", "passwd",      "passcode",   "passphrase", "secret",
                                                "token",    "credentials", "credential", "sshpass"};
  // Two words with an optional '_' or '-' between them.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"ephemeral", "code"}, {"blind", "code"}, {"api", "key"}, {"access", "key"}, {"private", "key"}};
  if (first != 'p' && first != 's' && first != 't' && first != 'c' && first != 'e' && first != 'b' && first != 'a')
    return 0;
  for (std::string_view w : kPlain) {
    if (w.front() == first && iequals_at(t, k, w)) return w.size();
  }
  for (const auto& [word, second] : kPairs) {
    if (word.front() != first || !iequals_at(t, k, word)) continue;
    std::size_t j = k + word.size();
    if (iequals_at(t, j, second)) return j + second.size() - k;
    if (j < t.size() && (t[j] == '_' || t[j] == '-') && iequals_at(t, j + 1, second)) return j + 1 + second.size() - k;
  }
  return 0;
}

// Every keyword holds one of these pairs of letters (pass: "ss", secret and credential: "cr",
// token: "ok", code: "od", key: "ey", psk: "ps"): a run without any names no secret, and most
// runs are turned away here.
bool may_hold_keyword(std::string_view t, std::size_t s, std::size_t e) {
  for (std::size_t k = s; k + 1 < e; ++k) {
    const char a = static_cast<char>(t[k] | 0x20), b = static_cast<char>(t[k + 1] | 0x20);
    if ((a == 's' && b == 's') || (a == 'c' && b == 'r') || (a == 'o' && (b == 'k' || b == 'd')) ||
        (a == 'e' && b == 'y') || (a == 'p' && b == 's')) {
      return true;
    }
  }
  return false;
}

// The keywords that are words of their own in a name, the name's first or one after '_' (a YAML
// `pass:`, `db_pass`, wpa_supplicant's `psk=` and `#psk=`), not the end of a longer word (bypass,
// compass): the length at `k`, or 0.
std::size_t name_word_at(std::string_view t, std::size_t s, std::size_t k) {
  if (k != s && t[k - 1] != '_') return 0;
  for (std::string_view w : {std::string_view("pass"), std::string_view("psk")}) {
    if (iequals_at(t, k, w)) return w.size();
  }
  return 0;
}

// Whether a name may start at `s` and end at `e` (a run's end): letters, digits and '_' up to a
// keyword, then nothing or '_'/'-' and more.
bool secret_name(std::string_view t, std::size_t s, std::size_t e) {
  for (std::size_t k = s; k < e && t[k] != '-'; ++k) {
    std::size_t len = keyword_at(t, k);
    if (len == 0) len = name_word_at(t, s, k);
    if (len == 0 || k + len > e) continue;
    const std::size_t after = k + len;
    if (after == e || (after + 1 < e && (t[after] == '_' || t[after] == '-'))) return true;
  }
  return false;
}

// The length of the white-space character that ends at `q` (not before `lower`), or 0.
std::size_t white_space_before(std::string_view t, std::size_t q, std::size_t lower) {
  std::size_t len = 1;
  if (static_cast<unsigned char>(t[q - 1]) < 0x80) return is_space_at(t, q - 1, len) ? 1 : 0;
  // Unicode's white space takes two or three bytes.
  for (std::size_t n = 2; n <= 3 && n <= q - lower; ++n) {
    if (is_space_at(t, q - n, len) && len == n) return n;
  }
  return 0;
}

std::size_t code_points_between(std::string_view t, std::size_t a, std::size_t b) {
  std::size_t n = 0;
  for (std::size_t i = a; i < b; ++i) n += (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool names_a_secret(std::string_view name) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return false;
  return may_hold_keyword(name, 0, name.size()) && secret_name(name, 0, name.size());
}

namespace {

// Whether the value at `p` (after an opening quote, if any) runs fourteen characters of a token
// or more.
bool long_token_value(std::string_view t, std::size_t p) {
  if (p < t.size() && (t[p] == '"' || t[p] == '\'')) ++p;
  if (t.size() - std::min(p, t.size()) < 14) return false;
  for (std::size_t k = p; k < p + 14; ++k) {
    const char c = t[k];
    if (!(is_alnum(c) || c == '_' || c == '-' || c == '=' || c == '.' || c == '+' || c == '/' || c == '~'))
      return false;
  }
  return true;
}

// Eight hex digits, ':' and eight more (Sidekiq's gem server credentials).
bool paired_hex_value(std::string_view t, std::size_t p) {
  if (p < t.size() && (t[p] == '"' || t[p] == '\'')) ++p;
  if (t.size() - std::min(p, t.size()) < 17 || t[p + 8] != ':') return false;
  for (std::size_t k = p; k < p + 17; ++k) {
    const char c = t[k];
    if (k != p + 8 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Outcome SecretSettingScanner::find(std::string_view t, std::size_t offset, Match& m) {
  std::size_t i = offset;
  while (i < t.size()) {
    // Every name is followed by its '=' or ':' (after a quote and white space): from each of
    // those, back to the run of name characters before it, which is the only one it can end.
    const std::size_t sep = separator_.find(t, i);
    if (sep == npos) return Outcome::NoMatch;
    std::size_t e = sep;
    while (e > i) {
      const std::size_t white = white_space_before(t, e, i);
      if (white == 0) break;
      e -= white;
    }
    if (e > i && (t[e - 1] == '"' || t[e - 1] == '\'')) --e;
    std::size_t run = e;
    while (run > i && name_char(t[run - 1])) --run;
    i = sep + 1;
    if (run == e) continue;
    const bool keyword = may_hold_keyword(t, run, e);
    // Without a secret's word in the name only a long value may be one (most values are turned
    // away by their first fourteen characters); a tag an earlier pass wrote is none.
    if (!keyword) {
      // A name begins with a letter or '_': not a number (a dump's offset, a time of day).
      if (!by_value_ || (t[run] >= '0' && t[run] <= '9') || t[run] == '-') continue;
      std::size_t q = sep + 1;
      if (q < t.size() && (t[q] == '>' || t[q] == '=')) ++q;
      while (q < t.size() && (t[q] == ' ' || t[q] == '\t')) ++q;
      if ((run > 0 && t[run - 1] == '[') || (!long_token_value(t, q) && !paired_hex_value(t, q))) continue;
    }
    // The separator ("=>" and ":=" too), then the value; the same for every start within the run.
    std::size_t p = e, len = 1;
    if (p < t.size() && (t[p] == '"' || t[p] == '\'')) ++p;
    while (p < t.size() && is_space_at(t, p, len)) p += len;
    if (p != sep) continue;
    ++p;
    if (by_value_ && p < t.size() && ((t[sep] == '=' && t[p] == '>') || (t[sep] == ':' && t[p] == '='))) ++p;
    while (p < t.size() && is_space_at(t, p, len)) p += len;
    // The leftmost start: the run's own, or one after a '-' in it, each at a word boundary.
    std::size_t start = Regex::kUnset;
    for (std::size_t s = std::max(run, offset); keyword && s < e; ++s) {
      if (s != run && t[s - 1] != '-') continue;
      if (is_boundary(t, s) && secret_name(t, s, e)) {
        start = s;
        break;
      }
    }
    // Not a secret's name: a service's or a key's may still hold a credential, when its value is
    // long enough to be one (most values are turned away by their first fourteen characters).
    const bool by_value = start == Regex::kUnset;
    if (by_value) {
      // A Docker configuration's "auth" is read by a pass of its own, with what it decodes to.
      if (!by_value_ || run < offset || !is_boundary(t, run) ||
          (run > 0 && t[run - 1] == '"' && t.substr(run, e - run) == "auth"))
        continue;
      start = run;
    }
    std::size_t groups[3] = {Regex::kUnset, Regex::kUnset, Regex::kUnset};  // quote group index, value start, end
    std::size_t end = Regex::kUnset;
    // A value read for its look alone is read no further than a credential is long: a value that
    // does not end by then is none, and the next separator in it is read on its own.
    const std::size_t stop = by_value ? std::min(t.size(), p + 202) : t.size();
    if (p < t.size() && t[p] == '"') {
      std::size_t j = p + 1, n = 0;
      while (j < stop) {
        if (t[j] == '\\' && j + 1 < t.size() && t[j + 1] != '\n') {
          j += 2;
          while (j < t.size() && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) ++j;
        } else if (t[j] == '"' || t[j] == '\\' || t[j] == '\r' || t[j] == '\n') {
          break;
        } else {
          ++j;
          while (j < t.size() && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) ++j;
        }
        ++n;
      }
      if (n >= 4 && j < t.size() && t[j] == '"') {
        groups[0] = 2, groups[1] = p + 1, groups[2] = j;
        end = j + 1;
      }
    } else if (p < t.size() && t[p] == '\'') {
      std::size_t j = p + 1;
      while (j < stop && t[j] != '\'' && t[j] != '\r' && t[j] != '\n') ++j;
      if (code_points_between(t, p + 1, j) >= 4 && j < t.size() && t[j] == '\'') {
        groups[0] = 5, groups[1] = p + 1, groups[2] = j;
        end = j + 1;
      }
    } else {
      std::size_t j = p;
      while (j < stop) {
        const char c = t[j];
        if (c == '"' || c == '\'' || c == '`' || c == ';' || c == ',' || c == '}' || c == ']' || c == ')' ||
            is_space_at(t, j, len)) {
          break;
        }
        j += static_cast<unsigned char>(c) < 0x80 ? 1 : len;
      }
      if (code_points_between(t, p, j) >= 4 && (j < stop || stop == t.size())) {
        groups[0] = 8, groups[1] = p, groups[2] = j;
        end = j;
      }
    }
    if (end == Regex::kUnset) continue;
    std::size_t rule = 0;
    if (by_value) {
      // The name with the parts a '.' joins before it (discord.client_id, twitter.consumer).
      std::size_t named = run;
      while (named > 1 && t[named - 1] == '.' && name_char(t[named - 2]) && run - named < 100) {
        --named;
        while (named > 0 && name_char(t[named - 1])) --named;
      }
      rule = kinds::setting_rule(t.substr(named, e - named), t.substr(groups[1], groups[2] - groups[1]));
      if (rule == 0) continue;
    }
    {
      const std::size_t s = start;
      set_match(m, s, end);
      m.rule = rule;
      const std::size_t g = groups[0];
      m.ovector[2] = s;
      m.ovector[3] = g == 8 ? groups[1] : groups[1] - 1;
      if (g == 8) {
        m.ovector[16] = groups[1];
        m.ovector[17] = groups[2];
      } else {
        m.ovector[2 * g] = groups[1] - 1;
        m.ovector[2 * g + 1] = groups[1];
        m.ovector[2 * (g + 1)] = groups[1];
        m.ovector[2 * (g + 1) + 1] = groups[2];
        m.ovector[2 * (g + 2)] = groups[2];
        m.ovector[2 * (g + 2) + 1] = groups[2] + 1;
      }
      return Outcome::Match;
    }
  }
  return Outcome::NoMatch;
}

Outcome PgpassLineScanner::find(std::string_view t, std::size_t offset, Match& m) {
  std::size_t line = offset;
  // A match starts a line: a search from inside one goes on at the next.
  if (line > 0 && t[line - 1] != '\n') {
    line = t.find('\n', line);
    if (line == npos) return Outcome::NoMatch;
    ++line;
  }
  // The end of the line at or after `i`, read with memchr.
  const auto line_end = [&](std::size_t i) {
    const std::size_t e = t.find('\n', i);
    return e == npos ? t.size() : e;
  };
  // Where a tool puts something before each line it prints, the entry starts after it: after a
  // blank or a tab in a line's first bytes (cat -n, nl, uniq -c, diff's "< ", strings -td), or
  // after a number and a ':' or '-' that begin it (grep -n, -b and the context lines of -C).
  static constexpr std::size_t kPrefix = 128;
  const auto numbered = [&](std::size_t from, std::size_t stop) {
    std::size_t k = from;
    while (k < stop && (t[k] == ' ' || t[k] == '\t')) ++k;
    const std::size_t digits = k;
    while (k < stop && k - from < 24 && t[k] >= '0' && t[k] <= '9') ++k;
    return k > digits && k < stop && (t[k] == ':' || t[k] == '-') ? k + 1 : npos;
  };
  std::size_t start = line;
  std::array<std::size_t, 3> pending{npos, npos, npos};
  while (start < t.size()) {
    // The fields' ends: four unescaped ':' and a non-empty password after them, none further.
    // Most lines are turned away by their first field (a blank before any ':') or their second
    // (no port): the rest of such a line is passed over unread.
    std::size_t colons[4];
    std::size_t n = 0;
    bool ok = true;
    std::size_t i = start;
    for (; i < t.size(); ++i) {
      // The next character that matters here, sixteen at a time.
      i = n == 0 ? find_first<' ', '\t', ':', '\\', '\n'>(t, i) : find_first<':', '\\', '\n'>(t, i);
      if (i >= t.size() || t[i] == '\n') break;
      const char c = t[i];
      if (c == '\\') {
        if (i + 1 < t.size() && t[i + 1] != '\n') ++i;
        continue;
      }
      if (n == 0 && (c == ' ' || c == '\t')) {
        ok = false;
        break;
      }
      if (c != ':') continue;
      if (n == 4) {
        ok = false;
        break;
      }
      colons[n++] = i;
      if (n == 2) {
        const std::string_view port = t.substr(colons[0] + 1, colons[1] - colons[0] - 1);
        if (port != "*" &&
            (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)) {
          ok = false;
          break;
        }
      } else if (n == 1 && (i + 1 >= t.size() || (t[i + 1] != '*' && (t[i + 1] < '0' || t[i + 1] > '9')))) {
        ok = false;  // no port after the host
        break;
      }
    }
    const std::size_t end = ok ? i : line_end(i);
    std::size_t stop = end;
    if (stop > start && t[stop - 1] == '\r') --stop;
    if (ok && n == 4 && colons[0] > start && colons[2] > colons[1] + 1 && colons[3] > colons[2] + 1 &&
        colons[3] + 1 < stop) {
      set_match(m, start, stop);
      m.ovector[2] = start;
      m.ovector[3] = colons[3] + 1;
      m.ovector[4] = colons[3] + 1;
      m.ovector[5] = stop;
      return Outcome::Match;
    }
    // The next place in the line's first bytes after a tool's prefix, else the next line.
    const std::size_t this_end = line_end(start);
    if (start == line) {
      // A file's name and ':' (grep -H), with a line number after it or not: looked for in the
      // line's first bytes only, so that a text without a ':' is not read again for each line.
      const std::string_view head = t.substr(line, std::min(this_end - line, kPrefix + 1));
      std::size_t named = head.find(':');
      named = named == npos || head.substr(0, named).find_first_of(" \t") != npos ? npos : line + named + 1;
      pending = {numbered(line, this_end), named, named == npos ? npos : numbered(named, this_end)};
    }
    std::size_t retry = npos;
    for (std::size_t& p : pending) {
      if (p != npos && p > start) {
        retry = std::exchange(p, npos);
        break;
      }
    }
    if (retry == npos) {
      std::size_t next = start;
      while (next < this_end && next - line < kPrefix && t[next] != ' ' && t[next] != '\t') ++next;
      if (next < this_end && next - line < kPrefix) retry = next + 1;
    }
    // Masked already: what the mask put in is no field (looked for once a line, and only where
    // the line is tried again).
    if (retry != npos && start == line && t.substr(line, this_end - line).find("[REDACTED:") != npos) retry = npos;
    if (retry != npos) {
      start = retry;
      continue;
    }
    line = this_end + 1;
    start = line;
  }
  return Outcome::NoMatch;
}

Outcome PuttyPrivateLinesScanner::find(std::string_view t, std::size_t offset, Match& m) {
  static constexpr std::string_view kHeader = "Private-Lines:";
  for (std::size_t p = find_from(t, kHeader, offset); p != npos; p = find_from(t, kHeader, p + 1)) {
    if (p > 0 && t[p - 1] != '\n') continue;
    std::size_t i = p + kHeader.size();
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    std::size_t lines = 0, digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && digits < 5) {
      lines = lines * 10 + static_cast<std::size_t>(t[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || lines == 0) continue;
    if (i < t.size() && t[i] == '\r') ++i;
    if (i >= t.size() || t[i] != '\n') continue;
    const std::size_t first = i + 1;
    if (starts_with_at(t, first, "[REDACTED:")) continue;  // masked already
    std::size_t end = first;
    for (std::size_t k = 0; k < lines && end < t.size(); ++k) {
      const std::size_t next = t.find('\n', end);
      const std::size_t line_end = next == npos ? t.size() : next;
      if (k + 1 < lines) {
        end = next == npos ? t.size() : next + 1;
      } else {
        end = line_end;
      }
    }
    while (end > first && (t[end - 1] == '\r' || t[end - 1] == '\n')) --end;
    if (end <= first) continue;
    set_match(m, first, end);
    return Outcome::Match;
  }
  return Outcome::NoMatch;
}

Outcome DatabasePasswordOptionScanner::find(std::string_view t, std::size_t offset, Match& m) {
  static constexpr std::string_view kClients[] = {
      "mysql",       "mariadb",   "mysqldump",    "mysqladmin",    "mysqlcheck",    "mysqlimport",   "mysqlshow",
      "mysqlbinlog", "mysqlslap", "mariadb-dump", "mariadb-admin", "mariadb-check", "mariadb-import"};
  const auto is_client = [&](std::string_view word) {
    if (const auto slash = word.rfind('/'); slash != std::string_view::npos) word = word.substr(slash + 1);
    for (std::string_view c : kClients) {
      if (word == c) return true;
    }
    return false;
  };
  // Words of one command at a time: a client's name, then its -p word before the command ends.
  bool in_client = false;
  std::size_t i = 0, len = 1;
  if (offset >= resume_ && resume_ > 0) {
    i = resume_;
    in_client = in_client_;
  }
  // Every client's name holds "mysql" or "mariadb": outside a client's command the words up to
  // the line of the next such name are passed over unread.
  const auto next_line_of_a_client = [&](std::size_t from) {
    const std::size_t named = std::min(find_from(t, "mysql", from), find_from(t, "mariadb", from));
    if (named == npos) return t.size();
    const std::size_t line = t.substr(from, named - from).rfind('\n');
    return line == npos ? from : from + line + 1;
  };
  if (!in_client) i = next_line_of_a_client(i);
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\n' || c == ';' || c == '|' || c == '&') {
      in_client = false;
      ++i;
      if (c == '\n') i = next_line_of_a_client(i);
      continue;
    }
    if (is_space_at(t, i, len)) {
      i += len;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && t[j] != '\n' && t[j] != ';' && t[j] != '|' && t[j] != '&' && !is_space_at(t, j, len)) {
      j += static_cast<unsigned char>(t[j]) < 0x80 ? 1 : len;
    }
    const std::string_view word = t.substr(i, j - i);
    if (is_client(word)) {
      in_client = true;
    } else if (in_client && i >= offset && word.size() > 2 && word.starts_with("-p")) {
      resume_ = j;
      in_client_ = true;
      set_match(m, i, j);
      m.ovector[2] = i;
      m.ovector[3] = i + 2;
      m.ovector[4] = i + 2;
      m.ovector[5] = j;
      return Outcome::Match;
    }
    i = j;
  }
  resume_ = t.size();
  in_client_ = in_client;
  return Outcome::NoMatch;
}

Outcome PemBlockScanner::find(std::string_view t, std::size_t offset, Match& m) const {
  Match b, e;
  const Outcome ob = begin_.find(t, offset, b);
  if (ob != Outcome::Match) return ob;
  // Without an end line after this begin line there is none after any later one either.
  const Outcome oe = end_.find(t, b.end(), e);
  if (oe != Outcome::Match) return oe;
  set_match(m, b.start(), e.end());
  return Outcome::Match;
}

}  // namespace quarrin::policy::tokens
