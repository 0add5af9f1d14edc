// Compiles regular expressions with PCRE2, runs them under resource limits, and builds the fixed
// patterns for a precheck of shell, SQL, awk and Windows commands. Compiled expressions can be
// shared between threads, while the mutable match state lives in one scratch object per thread
// that every match on that thread reuses. Callers must therefore tell three results apart: a
// match, no match, and a match that was given up. A user-supplied pattern that does not compile is
// reported to its caller, but a broken built-in one ends the process.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quarrin::policy {
namespace {

// Generous for real text, small enough that a pathological subject gives up in milliseconds.
constexpr std::uint32_t kMatchLimit = 5'000'000;
// Only the interpreter honours this and the heap limit; JIT code is bounded by the match limit and
// its own stack.
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;

// Invalid UTF-8 in a subject does not fail the match, and `$` matches only at the very end, not
// before a final newline.
constexpr std::uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;

// Created once per thread and kept: a search allocates nothing.
struct Scratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;

  Scratch() {
    context = pcre2_match_context_create(nullptr);
    // Starts at 32 KiB and may grow to 1 MiB; running out gives a negative match result, which
    // callers see as Limit.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    // The size counts pairs, and pair 0 is the whole match, so kMaxGroups - 1 capture groups fit.
    data = pcre2_match_data_create(Regex::kMaxGroups, nullptr);
    if (!context || !jit_stack || !data) std::abort();
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

// The next match on this thread, with whatever Regex, overwrites the match data, so results must
// be copied out first.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

pcre2_code* code(void* p) { return static_cast<pcre2_code*>(p); }

std::unique_ptr<Regex> builtin(std::string_view source) {
  std::string error;
  auto re = Regex::compile(source, &error);
  if (!re) {
    // The precision bounds the print because a string_view need not end in a NUL.
    std::fprintf(stderr, "built-in policy pattern does not compile: %.*s: %s\n", static_cast<int>(source.size()),
                 source.data(), error.c_str());
    std::abort();
  }
  return re;
}

}  // namespace

// Returns null on failure and fills error only if the caller passed one.
std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string* error) {
  int rc = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* c =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), kOptions, &rc, &offset, nullptr);
  if (!c) {
    if (error) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(rc, buf, sizeof buf);
      *error = std::string(reinterpret_cast<const char*>(buf)) + " at offset " + std::to_string(offset);
    }
    return nullptr;
  }
  // Without JIT (unsupported CPU) the interpreter runs the same expression.
  (void)pcre2_jit_compile(c, PCRE2_JIT_COMPLETE);
  return std::unique_ptr<Regex>(new Regex(c));
}

Regex::~Regex() { pcre2_code_free(code(code_)); }

// Offsets written to match count from the start of subject, not from offset, and lookbehind and
// `\b` still see the text before offset. On NoMatch or Limit, match is left untouched.
Regex::Outcome Regex::find(std::string_view subject, std::size_t offset, Match& match) const {
  Scratch& s = scratch();
  const int rc = pcre2_match(code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                             s.data, s.context);
  // NOMATCH is itself negative, so it must be tested before the general error check, which turns
  // every other failure into Limit.
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
  if (rc < 0) return Outcome::Limit;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  // rc is one more than the highest group set; pairs above it hold an earlier match's offsets.
  const std::size_t pairs = rc == 0 ? kMaxGroups : std::min<std::size_t>(static_cast<std::size_t>(rc), kMaxGroups);
  for (std::size_t i = 0; i < kMaxGroups; ++i) {
    // For `(a)|(b)`, subject "b" gives rc 3 with pair 1 unset by PCRE2; subject "a" gives rc 2, so
    // pair 2 is stale and gets kUnset here.
    const bool set = i < pairs && ov[2 * i] != PCRE2_UNSET;
    match.ovector[2 * i] = set ? ov[2 * i] : kUnset;
    match.ovector[2 * i + 1] = set ? ov[2 * i + 1] : kUnset;
  }
  return Outcome::Match;
}

// Yes-or-no variant of find that starts at 0 and copies no offsets.
Regex::Outcome Regex::search(std::string_view subject) const {
  Scratch& s = scratch();
  const int rc =
      pcre2_match(code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, s.data, s.context);
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
  return rc < 0 ? Outcome::Limit : Outcome::Match;
}

const PrecheckPatterns& precheck_patterns() {
  // Built once, on the first call, even if several threads arrive together.
  static const PrecheckPatterns patterns = [] {
    PrecheckPatterns p;
    p.fork_bomb = builtin(R"(:\s*\(\s*\)\s*\{\s*:\s*\|\s*:\s*&\s*\})");
    p.dangerous_sql = builtin(R"((?i)\b(?:DROP\s+(?:DATABASE|SCHEMA|TABLE)|TRUNCATE\s+TABLE)\b)");
    p.awk_system = builtin(R"(\bsystem\s*\()");
    p.awk_print_redir = builtin(R"(\bprintf?\b[^;}\n]*(?:>>?|(?:\|&?)))");
    p.awk_getline_pipe = builtin(R"((?:\|&?\s*getline\b|\bgetline\b[^;}\n]*\|))");
    p.awk_indirect_call = builtin(R"(@\s*[A-Za-z_][A-Za-z_0-9]*\s*\()");
    // getline < FILE whose FILE is not one string (the program's strings emptied), and one naming a device.
    p.awk_getline_computed = builtin(R"(\bgetline\b[^;}\n|)]*<(?!\s*""))");
    // The closing quote sits inside the lookahead, so "/dev/stdin" is exempt while "/dev/stdin2"
    // still matches.
    p.awk_getline_device = builtin(R"(\bgetline\b[^;}\n|)]*<\s*"/dev/(?!stdin"))");
    p.win_disk_wipe = builtin(
        R"((?i)\b(?:Format-Volume|Clear-Disk|Initialize-Disk|Remove-Partition|diskpart(?:\.exe)?\b|format(?:\.com)?\s+[a-z]:|cipher(?:\.exe)?\s+/w:))");
    // Needs a delete verb, then a flag, then a root or system target: `rd /s C:\` matches, `rd /s
    // C:\temp` does not.
    p.win_root_delete = builtin(
        R"((?i)\b(?:Remove-Item|ri|rm|del|erase|rd|rmdir)\b[^\r\n;|]*(?:\s-(?:Recurse|Force|r|fo)\b|\s/[sq]\b)[^\r\n;|]*(?:\b[a-z]:\\(?:\*|(?:Windows|Users|Program\s*Files)(?:\\|\b)|$|\s|["'])|\$env:(?:SystemRoot|windir)|%(?:SystemRoot|windir)%))");
    p.win_boot_or_shadow = builtin(
        R"((?i)\b(?:bcdedit(?:\.exe)?\s+/(?:delete|deletevalue|set)\b|vssadmin(?:\.exe)?\s+delete\s+shadows\b|wbadmin(?:\.exe)?\s+delete\s+catalog\b))");
    p.win_registry_hive = builtin(
        R"((?i)\b(?:reg(?:\.exe)?\s+delete\s+(?:HKLM|HKEY_LOCAL_MACHINE)\\(?:SYSTEM|SAM|SECURITY|SOFTWARE)\b|(?:Remove-Item|ri|rm|del)\b[^\r\n;|]*\bHKLM:\\(?:SYSTEM|SAM|SECURITY)\b))");
    p.win_power_off = builtin(R"((?i)\b(?:Stop-Computer|Restart-Computer|shutdown(?:\.exe)?\s+[/-][sr]\b))");
    // The encoded argument needs at least 8 characters, so `pwsh -e dir` does not match. Line
    // breaks are listed beside `^` because it matches only at the subject's start.
    p.win_encoded_or_iex = builtin(
        R"((?i)(?:\b(?:pwsh|powershell)(?:\.exe)?\b[^\r\n;|]*\s-(?:e|ec|enc|encodedcommand)\s+[A-Za-z0-9+/=]{8,}|\bInvoke-Expression\b|\|\s*iex\b|(?:^|[;&\r\n])\s*iex\s+\S))");
    return p;
  }();
  return patterns;
}

}  // namespace quarrin::policy
