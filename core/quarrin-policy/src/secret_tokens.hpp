#pragma once
// Scanners for the token-shaped secrets (AWS key ids, API keys, GitHub and Slack tokens, JSON web
// tokens, database URI passwords, private-key blocks). Each gives exactly the leftmost match the
// redactor's regular expression for that kind would give, but in time linear in the text:
// a backtracking engine rescans a long run of token characters from every candidate start in it,
// which crafted output (a megabyte of "-eyJ") turns into minutes. Runs and their outcomes are
// remembered across the candidates of one pass.
#include <cstddef>
#include <span>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "regex.hpp"

namespace quarrin::policy::tokens {

using Outcome = Regex::Outcome;
using Match = Regex::Match;

// The first `needle` at or after `from`, or npos: its first two bytes looked for sixteen places
// at a time.
std::size_t find_from(std::string_view t, std::string_view needle, std::size_t from);
// The first byte at or after `from` that is one of up to eight bytes of `set`, or t.size().
std::size_t find_any(std::string_view t, std::size_t from, std::string_view set);
// The same for bytes known when compiled, sixteen places at a time.
template <char... Bytes>
std::size_t find_first(std::string_view t, std::size_t from) {
  const std::size_t n = t.size();
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    const __m128i hits = (_mm_cmpeq_epi8(x, _mm_set1_epi8(Bytes)) | ...);
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (((t[i] == Bytes) || ...)) return i;
  }
  return n;
}
// Which of up to eight `words` (two bytes or more each) `t` holds, as bits, read once.
unsigned words_held(std::string_view t, std::span<const std::string_view> words);

// Unicode word characters and white space as the expressions' \b and \s see them.
bool is_word_at(std::string_view t, std::size_t i);
bool is_word_before(std::string_view t, std::size_t i);
inline bool is_boundary(std::string_view t, std::size_t i) { return is_word_before(t, i) != is_word_at(t, i); }

// The next of two bytes (a letter in either case) at or after a position, both looked for sixteen
// bytes at a time and remembered until passed, so that one pass's searches read the text once.
class EitherByte {
 public:
  EitherByte(char a, char b) : a_(a), b_(b) {}
  std::size_t find(std::string_view t, std::size_t from);

 private:
  char a_, b_;
  std::size_t at_ = 0, searched_ = 0;
  bool known_ = false;
};

// A maximal run of token characters and the last word boundary in it, remembered for every
// candidate start within the run.
class BoundaryRun {
 public:
  // The largest boundary position between `from` and the end of the run starting there, or npos.
  std::size_t last_boundary(std::string_view t, std::size_t from, bool (*in_class)(char));

 private:
  std::size_t start_ = 0, end_ = 0, boundary_ = 0;
};

// \b(?:AKIA|ASIA)[A-Z0-9]{16}\b
class AwsKeyScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// \b(?:sk-[A-Za-z0-9_-]{20,}|sk_(?:live|test)_[A-Za-z0-9]{20,})\b
class ApiKeyScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  BoundaryRun run_;
};

// \b(?:gh[pousr]_[A-Za-z0-9_]{20,}|github_pat_[A-Za-z0-9_]{20,})\b
class GithubTokenScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// GitLab's tokens: \b(?:glpat|gloas|gldt|glrt|glrtr|glcbt|glptt|glft|glimt|glagent|glsoat|glffct|glwt)-
// then at least 20 of [A-Za-z0-9_-] (the routable forms add '.'-joined parts, taken with them),
// and runner registration tokens \bGR1348941[A-Za-z0-9_-]{20,}.
class GitlabTokenScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// (hooks\.slack(?:-gov)?\.com/(?:services|workflows|triggers)/)([A-Za-z0-9_/-]{8,}), the host in
// lower case as Slack writes it; group 2 is the webhook's secret path.
class SlackWebhookScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// (?i)((?:Proxy-)?Authorization["']?\s*:\s*["']?Basic\s+)([A-Za-z0-9+/]{4,}={0,2}), the header's
// name ending in "zation" as written (Authorization, authorization); group 2 is the encoded
// credentials.
class BasicAuthorizationScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// Docker Hub's personal and organisation access tokens: \bdckr_(?:pat|oat)_ then at least 20 of
// [A-Za-z0-9_-].
class DockerTokenScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// The key of an Azure storage connection string or its JSON form:
// (?i)(\baccountkey["']?\s*[=:]\s*["']?)([A-Za-z0-9+/]{20,}={0,2}); group 2 is the key.
class AzureAccountKeyScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  EitherByte k_{'k', 'K'};
};

// The signature of an Azure shared access signature, percent-encoded base64 in a URL's query or a
// connection string's SharedAccessSignature: ([?&;]sig=)([A-Za-z0-9%+/=]{16,}); group 2 is the
// signature.
class AzureSasSignatureScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// The values of a Cookie header, every one of them, and the cookie a Set-Cookie header sets (its
// attributes stay): (?i)\b(?:set-)?cookie["']?[ \t]*:[ \t]*["']? then name=value pairs joined by
// ';' and blanks. A name is an HTTP token without quotes; a value runs to white space, a control
// character, ';', ',', a quote or '\\'. Each pair is one match: group 1 runs from the match's
// start (the header's name for the first pair, the pair's own name after it) to the value, group
// 2 is the value.
class CookieScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  EitherByte k_{'k', 'K'};
  // Where the last pair of a Cookie header ended: a search from there goes on with its list.
  std::size_t resume_ = 0;
  bool in_list_ = false;
};

// \bxox[baprs]-[A-Za-z0-9-]{10,}\b
class SlackTokenScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  BoundaryRun run_;
};

// \beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b
class JwtScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// (?i)((?:mysql|postgres|postgresql|redis|mongodb(?:\+srv)?|amqps?)://[^:\s/@]*:)([^@\s]+)(@)
class DbUriScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  std::size_t stop_from_ = 0, stop_ = 0;  // the first '@' or white space at or after stop_from_
};

// The password of a URL's user information:
// (?i)((?:https?|ssh|sftp|ftps?)://[^:\s/@]*:)([^@\s/?#]+)(@), as `git remote -v`, a proxy
// setting or a config file shows it. A URL's password holds no '/', '?' or '#' unescaped, so a
// port and path ("http://host:8080/a@b") is not one.
class UrlPasswordScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// npm's access tokens, found without their registry line: \bnpm_[A-Za-z0-9]{36}\b.
class NpmTokenScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// Google API keys: \bAIza[0-9A-Za-z_-]{35}, ending where the key characters do.
class GoogleApiKeyScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// SendGrid API keys: \bSG\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}, ending where the key
// characters do.
class SendGridKeyScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// Telegram bot tokens: [0-9]{8,10}:AA[0-9A-Za-z_-]{33}, the digits not preceded by another (the
// API's URLs write "/bot" right before them), ending where the token characters do.
class TelegramBotTokenScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// (?i)\b([A-Z0-9_]*(?:PASSWORD|PASSWD|PASSCODE|EPHEMERAL[_-]?CODE|BLIND[_-]?CODE|SECRET|API[_-]?KEY|
// ACCESS[_-]?KEY|PRIVATE[_-]?KEY|TOKEN|CREDENTIALS?)(?:[_-][A-Z0-9_-]+)?["']?\s*[=:]\s*)
// (?:(")((?:\\.|[^"\\\r\n]){4,})(")|(')([^'\r\n]{4,})(')|([^\s"'`;,}\])]{4,}))
// whatever the length of the name: a name ends where its run of letters, digits, '_' and '-'
// does, so each run is examined once, from its possible starts in order.
//
// With `by_value`, also a setting whose name holds none of those words but names a service or a
// key and whose value looks like a credential (kinds::setting_rule: the match names its rule), and
// the "=>" and ":=" of PHP, Perl and Go; without it, exactly the expression above.
class SecretSettingScanner {
 public:
  explicit SecretSettingScanner(bool by_value = true) : by_value_(by_value) {}
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  EitherByte separator_{'=', ':'};
  bool by_value_;
};

// A database client's password given as -pSECRET (mysql, mariadb and their tools), to the end
// of the word; group 1 is "-p", group 2 the password.
class DatabasePasswordOptionScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  // Where the last search stopped, and whether it was inside a client's command then: the next
  // search of the pass goes on from there.
  std::size_t resume_ = 0;
  bool in_client_ = false;
};

// A line of a PostgreSQL password file (~/.pgpass): host:port:database:user:password, each field
// with ':' and '\\' escaped by a backslash, the host without white space, the port digits or '*'.
// Group 1 runs from the line's start through the fourth ':', group 2 is the password.
class PgpassLineScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// The private lines of a PuTTY key file: the lines a "Private-Lines: N" line announces (N of
// them, each of base64), from the first to the end of the last.
class PuttyPrivateLinesScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// begin-line [\s\S]*? end-line, with the two armour lines given as expressions.
class PemBlockScanner {
 public:
  PemBlockScanner(const Regex& begin, const Regex& end) : begin_(begin), end_(end) {}
  Outcome find(std::string_view t, std::size_t offset, Match& m) const;

 private:
  const Regex& begin_;
  const Regex& end_;
};

}  // namespace quarrin::policy::tokens
