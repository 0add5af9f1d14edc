// Copy-on-write passes over the text, a sweep for the secrets they found in other places and
// forms, and the passes that come after the sweep. Every pass runs in time linear in the text,
// crafted text included. Text without secrets is never copied; intermediate copies that still
// hold secrets are wiped when the next pass replaces them.
#include "quarrin/policy/redactor.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string.h>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "quarrin/base/secret.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "regex.hpp"
#include "secret_blocks.hpp"
#include "secret_kinds.hpp"
#include "secret_tokens.hpp"

namespace quarrin::policy {
namespace {

enum class PassKind : std::uint8_t {
  Pem,
  Simple,
  Bearer,
  Basic,
  DbUri,
  Query,
  ConnectCode,
  EnvSecret,
  DatabasePasswordOption,
  SasSignature,
  Cookie,
  Credential
};

struct PassSpec {
  std::string_view failure;  // what the process says if the constant does not compile
  std::string_view source;
  std::string_view tag;
  std::string_view kind;
  PassKind type;
  // A word every match holds: text without it is not searched at all.
  std::string_view anchor = {};
};

// The token-shaped kinds are found by the linear scanners of secret_tokens.hpp (their
// expressions are written there); the others by these expressions.
constexpr std::array<PassSpec, 40> kPasses{{
    {"valid PEM private key regex", R"(-----BEGIN [A-Z0-9 -]*PRIVATE KEY(?: BLOCK)?-----)",
     "[REDACTED:PEM_PRIVATE_KEY]", "PEM_PRIVATE_KEY", PassKind::Pem},
    {"valid AWS access key regex", "", "[REDACTED:AWS_ACCESS_KEY]", "AWS_ACCESS_KEY", PassKind::Simple},
    {"valid API key regex", "", "[REDACTED:API_KEY]", "API_KEY", PassKind::Simple},
    {"valid GitHub token regex", "", "[REDACTED:GITHUB_TOKEN]", "GITHUB_TOKEN", PassKind::Simple},
    {"valid Slack token regex", "", "[REDACTED:SLACK_TOKEN]", "SLACK_TOKEN", PassKind::Simple},
    {"valid Bearer token regex", R"((?i)(Authorization["']?\s*:\s*["']?Bearer\s+)([A-Za-z0-9._~+/=-]{8,}))",
     "[REDACTED:BEARER_TOKEN]", "BEARER_TOKEN", PassKind::Bearer},
    {"valid JWT token regex", "", "[REDACTED:JWT]", "JWT", PassKind::Simple},
    {"valid DB URI password regex", "", "[REDACTED:DB_PASSWORD]", "DB_URI_PASSWORD", PassKind::DbUri},
    {"valid Brisle/Sorvane URI query secret regex",
     R"((?i)([?&](?:ak|access_key|accesskey|access_key_hex|sorvane_access_key|entitlement_token|passcode|brisle_passcode|temp_password|ephemeral_password|ephemeral_code|code)=)([^&#\s"'\r\n)]+))",
     "[REDACTED:BRISLE_SECRET]", "BRISLE_SECRET", PassKind::Query},
    {"valid Brisle connect code regex",
     R"((?i)((?:brisle://(?:connect|assist|forward)/|quarrin://brisle/(?:(?:pty|terminal|ssh|sftp|rdp|forward|connect|assist)/)?))([A-Za-z0-9]{4}-?[A-Za-z0-9]{4})\b)",
     "[REDACTED:BRISLE_SECRET]", "BRISLE_SECRET", PassKind::ConnectCode},
    // Matched in code by tokens::SecretSettingScanner rather than by an expression: a pattern over
    // a name of any length backtracks badly on long runs of name characters.
    {"valid ENV secret regex", "", "[REDACTED:SECRET]", "ENV_SECRET", PassKind::EnvSecret},
    {"database client -p password", "", "[REDACTED:DB_PASSWORD]", "DB_CLI_PASSWORD", PassKind::DatabasePasswordOption},
    // Run after the sweep of the passes above, so that a header those already masked keeps their tag.
    {"valid GitLab token regex", "", "[REDACTED:GITLAB_TOKEN]", "GITLAB_TOKEN", PassKind::Simple},
    {"valid Slack webhook regex", "", "[REDACTED:SLACK_WEBHOOK]", "SLACK_WEBHOOK", PassKind::Bearer},
    {"valid Basic authorization regex", "", "[REDACTED:BASIC_AUTH]", "BASIC_AUTH", PassKind::Basic},
    {"valid Docker token regex", "", "[REDACTED:DOCKER_TOKEN]", "DOCKER_TOKEN", PassKind::Simple},
    {"valid Azure account key regex", "", "[REDACTED:AZURE_STORAGE_KEY]", "AZURE_STORAGE_KEY", PassKind::Bearer},
    {"valid Azure SAS signature regex", "", "[REDACTED:AZURE_SAS]", "AZURE_SAS", PassKind::SasSignature},
    {"valid cookie header regex", "", "[REDACTED:SESSION_COOKIE]", "SESSION_COOKIE", PassKind::Cookie},
    // Run among the token passes before the bearer header (after the Slack tokens).
    {"valid npm token regex", "", "[REDACTED:NPM_TOKEN]", "NPM_TOKEN", PassKind::Simple},
    {"valid Google API key regex", "", "[REDACTED:GOOGLE_API_KEY]", "GOOGLE_API_KEY", PassKind::Simple},
    {"valid SendGrid key regex", "", "[REDACTED:SENDGRID_KEY]", "SENDGRID_KEY", PassKind::Simple},
    {"valid Telegram bot token regex", "", "[REDACTED:TELEGRAM_BOT_TOKEN]", "TELEGRAM_BOT_TOKEN", PassKind::Simple},
    // Run after the database URI password.
    {"valid URL password regex", "", "[REDACTED:URL_PASSWORD]", "URL_PASSWORD", PassKind::DbUri},
    // Passwords given on a command line (sshpass -p, curl -u user:password, htpasswd -b) and in a
    // ~/.netrc, the credentials in a Docker config.json's "auth", run among the passes before the
    // sweep; an Authorization header with another scheme than Bearer and Basic (GitHub's
    // "token"), after the Basic one.
    {"valid sshpass password regex",
     R"((\bsshpass(?:[ \t]+-(?:[fdP][ \t]*\S+|e\S*|[vhV]))*[ \t]+-p[ \t]*)('[^'\n]*'|"[^"\n]*"|[^\s'";|&<>]+))",
     "[REDACTED:PASSWORD]", "COMMAND_PASSWORD", PassKind::Credential, "pass"},
    {"valid curl password regex",
     R"((\bcurl\b[^\n;|&]*?[ \t](?:-[uU][ \t]*|--(?:proxy-)?user(?:[ \t]+|=))['"]?[^\s:'"]*:)([^\s'"]+))",
     "[REDACTED:PASSWORD]", "COMMAND_PASSWORD", PassKind::Credential, "curl"},
    {"valid htpasswd password regex",
     R"((\bhtpasswd[ \t]+(?:-(?=[a-zA-Z]*b)(?=[a-zA-Z]*n)[a-zA-Z]+[ \t]+(?:-\S+[ \t]+)*[^\s-]\S*[ \t]+|-(?=[a-zA-Z]*b)[a-zA-Z]+[ \t]+(?:-\S+[ \t]+)*[^\s-]\S*[ \t]+[^\s-]\S*[ \t]+))('[^'\n]*'|"[^"\n]*"|[^\s'";|&<>]+))",
     "[REDACTED:PASSWORD]", "COMMAND_PASSWORD", PassKind::Credential, "pass"},
    {"valid netrc password regex", R"((?i)(\b(?:login|account|machine)[ \t\r\n]+\S+[ \t\r\n]+password[ \t\r\n]+)(\S+))",
     "[REDACTED:PASSWORD]", "NETRC_PASSWORD", PassKind::Credential, "pass"},
    {"valid Docker auth regex", R"(("auth"\s*:\s*")([A-Za-z0-9+/]{4,}={0,2})(?="))", "[REDACTED:DOCKER_AUTH]",
     "DOCKER_AUTH", PassKind::Basic, "\"auth\""},
    {"valid Authorization token regex",
     R"((?i)((?:proxy-)?authorization["']?\s*:\s*["']?(?!bearer\b|basic\b)[a-z][a-z0-9._-]*\s+)([A-Za-z0-9._~+/=-]{8,}))",
     "[REDACTED:AUTH_TOKEN]", "AUTH_TOKEN", PassKind::Credential, "uthoriz"},
    // HashiCorp Vault's service, batch and recovery tokens (~/.vault-token, VAULT_TOKEN), found
    // before a key's base64 body is looked for, whose characters they share.
    {"valid Vault token regex", R"(\bhv[sbr]\.[A-Za-z0-9_-]{24,})", "[REDACTED:VAULT_TOKEN]", "VAULT_TOKEN",
     PassKind::Simple, "hv"},
    // The private lines of a PuTTY key file (tokens::PuttyPrivateLinesScanner); its public lines stay.
    {"valid PuTTY private lines regex", "", "[REDACTED:PUTTY_PRIVATE_KEY]", "PUTTY_PRIVATE_KEY", PassKind::Pem},
    // The password of a ~/.pgpass line (tokens::PgpassLineScanner).
    {"valid pgpass line regex", "", "[REDACTED:PASSWORD]", "PGPASS_PASSWORD", PassKind::Credential},
    // An XML element named for a secret (Maven's settings.xml <password> and <passphrase>, a
    // <token>, an <apiKey>), its text up to the element's end.
    {"valid XML password element regex",
     R"((<(?:[A-Za-z_][A-Za-z0-9_.:-]*?)?(?i:password|passwd|passphrase|secret|token|api[_.-]?key|credentials?)>)([^<>\r\n]+)(?=</))",
     "[REDACTED:PASSWORD]", "XML_PASSWORD", PassKind::Credential, "</"},
    // The kinds of kinds::VendorTokenScanner, PasswordHashScanner, SeedPhraseScanner and
    // KubernetesSecretScanner, each match masked under its own kind's tag (Match::rule).
    {"vendor token table", "", "[REDACTED:TOKEN]", "TOKEN", PassKind::Simple},
    {"password hash table", "", "[REDACTED:PASSWORD_HASH]", "PASSWORD_HASH", PassKind::Simple},
    {"seed phrase table", "", "[REDACTED:SEED_PHRASE]", "SEED_PHRASE", PassKind::Simple},
    {"Kubernetes secret table", "", "[REDACTED:KUBERNETES_SECRET]", "KUBERNETES_SECRET", PassKind::Bearer},
    // A NuGet.config's password (<add key="ClearTextPassword" value="..."/>).
    {"valid NuGet password regex", R"((?i)(<add\s+key\s*=\s*"(?:ClearText)?Password"\s+value\s*=\s*")([^"\r\n]+)(?="))",
     "[REDACTED:PASSWORD]", "NUGET_PASSWORD", PassKind::Credential, "<add"},
    // A Microsoft Teams incoming webhook's path, which is its secret.
    {"valid Teams webhook regex",
     R"((?i)((?:\.webhook\.office\.com/webhookb2|outlook\.office(?:365)?\.com/webhook)/)([A-Za-z0-9@/_-]{40,}))",
     "[REDACTED:TEAMS_WEBHOOK]", "TEAMS_WEBHOOK", PassKind::Bearer, "ebhook"},
}};

// The tag and kind of a table's rule, as a pass of its own (kinds::rule_name).
const PassSpec& rule_pass(std::size_t rule) {
  static const std::vector<PassSpec> passes = [] {
    std::vector<PassSpec> all;
    for (std::size_t r = 1; r <= kinds::rule_count(); ++r) {
      const kinds::RuleName& n = kinds::rule_name(r);
      all.push_back(PassSpec{"", "", n.tag, n.kind, PassKind::Simple});
    }
    return all;
  }();
  return passes[rule - 1];
}

// What a match is masked as: its rule's kind where a table's scanner named one, else its pass's.
const PassSpec& named(const PassSpec& pass, const Regex::Match& m) { return m.rule ? rule_pass(m.rule) : pass; }

constexpr std::string_view kKnownTag = "[REDACTED:LOGIN_SECRET]";
constexpr std::string_view kKnownKind = "LOGIN_SECRET";
// A known secret this short would mask ordinary words wherever they appear.
constexpr std::size_t kMinKnownSecret = 4;
constexpr std::string_view kUnscannedTag = "[REDACTED:UNSCANNED]";
constexpr std::string_view kUnscannedKind = "UNSCANNED";
constexpr std::string_view kTagStart = "[REDACTED:";
// A known secret is also found in changed case or without its separators when this many
// letters and digits remain of it, and in part from this many on.
constexpr std::size_t kMinFuzzySecret = 6;
constexpr std::size_t kMinSecretRun = 12;
// Shorter found values are not looked for elsewhere: they would mask ordinary words.
constexpr std::size_t kMinSweptSecret = 6;
constexpr std::size_t kMinBase64Core = 8;
// A cookie's value is looked for elsewhere only from this length on: shorter ones are settings
// ("theme=dark") whose words appear in ordinary text, session ids are longer.
constexpr std::size_t kMinSweptCookie = 16;
// Each distinct found secret costs a search of the whole text; text holding more than this
// many is swept for the first ones only.
constexpr std::size_t kMaxSweptSecrets = 256;
constexpr int kMaxRounds = 8;

constexpr std::string_view kPemEnd = R"(-----END [A-Z0-9 -]*PRIVATE KEY(?: BLOCK)?-----)";

struct CompiledSecretPatterns {
  std::array<std::unique_ptr<Regex>, kPasses.size()> regex;
  std::unique_ptr<Regex> pem_end;
};

const CompiledSecretPatterns& compiled() {
  static const CompiledSecretPatterns patterns = [] {
    CompiledSecretPatterns p;
    for (std::size_t i = 0; i < kPasses.size(); ++i) {
      if (kPasses[i].source.empty()) continue;
      p.regex[i] = Regex::compile(kPasses[i].source);
      if (!p.regex[i]) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kPasses[i].failure.size()), kPasses[i].failure.data());
        std::abort();
      }
    }
    p.pem_end = Regex::compile(kPemEnd);
    if (!p.pem_end) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kPasses[0].failure.size()), kPasses[0].failure.data());
      std::abort();
    }
    return p;
  }();
  return patterns;
}

void push_unique_kind(std::vector<std::string>& kinds, std::string_view kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
}

// A masked value, to be looked for elsewhere in the text.
struct Found {
  SecretString value;
  std::string_view tag;
  std::string_view kind;
};

// Counts the texts the passes read on this thread: a text another one replaced may stand at the
// same address with the same size, so what was learnt of a text is kept only for its count.
thread_local std::uint64_t t_text_count = 0;

struct Work {
  std::string_view current;
  std::string owned;  // current views this once a pass rewrote the text
  bool is_owned = false;
  std::uint64_t count = 0;
  std::vector<std::string> kinds;
  std::vector<Found> found;
  // A base64 piece longer than a key's line was seen: once the passes that name what they find
  // have run, the pieces still there are read for a key's lines joined into one.
  bool long_pieces = false;

  void replace_with(std::string next) {
    ++t_text_count;
    if (is_owned) secure_wipe(owned);
    owned = std::move(next);
    current = owned;
    is_owned = true;
  }
  void remember(std::string_view value, const PassSpec& pass, std::size_t min_size = kMinSweptSecret) {
    if (value.size() < min_size || value.find(kTagStart) != std::string_view::npos) return;
    found.push_back(Found{SecretString(value), pass.tag, pass.kind});
  }
};

// Settings that describe a secret rather than hold one.
bool should_skip_env_secret_value(std::string_view name_part, std::string_view value) {
  if (value.find(kTagStart) != std::string_view::npos) return true;
  const std::string lower = text::ascii_lower(value);
  if (lower == "true" || lower == "false" || lower == "null" || lower == "none" || lower == "undefined") return true;
  std::string_view name = name_part.substr(0, name_part.find_first_of("=:"));
  name = text::trim(name);
  while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '\'' || name.back() == '"')) name.remove_suffix(1);
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 17> kDescriptive{
      "_ENABLED", "_COUNT",  "_LENGTH", "_REQUIRED", "_MIN_LENGTH", "_MAX_LENGTH", "_TTL",    "_TIMEOUT", "_EXPIRED",
      "_EXPIRES", "_EXPIRY", "_TYPE",   "_FORMAT",   "_ALGO",       "_ALGORITHM",  "_HEADER", "_SCHEME"};
  return std::any_of(kDescriptive.begin(), kDescriptive.end(), [&](std::string_view s) { return upper.ends_with(s); });
}

// The lines of a private key's body, each a secret of its own.
void remember_pem_lines(std::string_view block, const PassSpec& pass, Work& w) {
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t e = block.find('\n', i);
    if (e == std::string_view::npos) e = block.size();
    std::string_view line = text::trim(block.substr(i, e - i));
    if (line.size() >= 16 && !line.starts_with("-----") && line.find(':') == std::string_view::npos) {
      w.remember(line, pass);
    }
    i = e + 1;
  }
}

// The whole value is the "[REDACTED]" another masker wrote (a launch display copy): a bare
// value stops short of its ']', which must then end the value.
bool is_other_mask(std::string_view cur, const Regex::Match& m, std::string_view value) {
  if (value == "[REDACTED]") return true;
  if (value != "[REDACTED" || m.end() >= cur.size() || cur[m.end()] != ']') return false;
  const std::size_t after = m.end() + 1;
  return after == cur.size() || std::string_view(" \t\r\n\"'`;,}])&").find(cur[after]) != std::string_view::npos;
}

bool hex_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// A hex digit's value in either case, or -1.
int hex_value(char c) {
  if (!hex_digit(static_cast<unsigned char>(c))) return -1;
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// %XX escapes undone; anything else, a malformed escape included, as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(text[i + 2]) : -1;
    if (low < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Writes the replacement of one match, or the match itself when it is to stay; true when replaced.
bool replace_match(const PassSpec& scanned, std::string_view cur, const Regex::Match& m, std::string& out, Work& w) {
  const PassSpec& pass = named(scanned, m);
  auto group = [&](std::size_t g) { return m.text(cur, g); };
  switch (scanned.type) {
    case PassKind::Pem:
      out.append(pass.tag);
      remember_pem_lines(group(0), pass, w);
      return true;
    case PassKind::Simple:
      out.append(pass.tag);
      w.remember(group(0), pass);
      return true;
    case PassKind::Bearer:
    case PassKind::ConnectCode:
      out.append(group(1)).append(pass.tag);
      w.remember(group(2), pass);
      return true;
    case PassKind::Basic: {
      out.append(group(1)).append(pass.tag);
      w.remember(group(2), pass);
      // The user name and password it carries, which may be printed in the clear elsewhere.
      std::string decoded = blocks::decode_base64(group(2));
      if (const auto colon = decoded.find(':'); colon != std::string::npos && text::is_valid_utf8(decoded)) {
        w.remember(decoded, pass);
        w.remember(std::string_view(decoded).substr(colon + 1), pass);
      }
      secure_wipe(decoded);
      return true;
    }
    case PassKind::DbUri: {
      const std::string_view password = group(2);
      if (password.size() >= 10 && password.starts_with(kTagStart)) break;
      out.append(group(1)).append(pass.tag).append(group(3));
      w.remember(password, pass);
      return true;
    }
    case PassKind::Query: {
      const std::string_view value = group(2);
      if (value.size() >= 9 && value.starts_with("[REDACTED")) break;
      out.append(group(1)).append(pass.tag);
      w.remember(value, pass);
      return true;
    }
    case PassKind::EnvSecret: {
      std::string_view value, quote;
      if (m.took_part(3)) {
        value = group(3);
        quote = "\"";
      } else if (m.took_part(6)) {
        value = group(6);
        quote = "'";
      } else {
        value = group(8);
      }
      if (should_skip_env_secret_value(group(1), value) || is_other_mask(cur, m, value)) break;
      out.append(group(1)).append(quote).append(pass.tag).append(quote);
      w.remember(value, pass);
      return true;
    }
    case PassKind::DatabasePasswordOption:
      if (group(2).find(kTagStart) != std::string_view::npos) break;
      out.append(group(1)).append(pass.tag);
      w.remember(group(2), pass);
      return true;
    case PassKind::SasSignature: {
      out.append(group(1)).append(pass.tag);
      w.remember(group(2), pass);
      // The signature itself, which a tool may print decoded elsewhere.
      std::string decoded = percent_decoded(group(2));
      if (text::is_valid_utf8(decoded)) w.remember(decoded, pass);
      secure_wipe(decoded);
      return true;
    }
    case PassKind::Credential: {
      std::string_view value = group(2);
      if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (value.starts_with("[REDACTED")) break;  // masked already
      // A placeholder a tool fills in from elsewhere (Maven's ${env.PASSWORD}).
      if (value.size() > 3 && value.starts_with("${") && value.ends_with('}')) break;
      out.append(group(1)).append(pass.tag);
      w.remember(value, pass);
      return true;
    }
    case PassKind::Cookie: {
      const std::string_view value = group(2);
      // An earlier pass's tag (a token-named cookie), or a value masked already.
      if (value.find(kTagStart) != std::string_view::npos) break;
      out.append(group(1)).append(pass.tag);
      w.remember(value, pass, kMinSweptCookie);
      return true;
    }
  }
  out.append(group(0));
  return false;
}

// One pass: nothing is built unless the pattern matches somewhere.
template <class Scan>
void run_pass(const PassSpec& pass, Scan&& re, Work& w) {
  Regex::Match m;
  Regex::Outcome o = re.find(w.current, 0, m);
  if (o == Regex::Outcome::NoMatch) return;
  std::vector<std::string_view> kinds;
  const std::string_view cur = w.current;
  std::string out;
  out.reserve(cur.size());
  std::size_t last = 0;
  std::uint64_t replaced = 0;
  while (o == Regex::Outcome::Match) {
    out.append(cur.substr(last, m.start() - last));
    if (replace_match(pass, cur, m, out, w)) {
      ++replaced;
      if (m.rule) kinds.push_back(named(pass, m).kind);
    }
    last = m.end();
    std::size_t next = m.end();
    if (m.end() == m.start()) {
      if (next >= cur.size()) break;
      std::size_t len = 1;
      (void)text::decode_utf8_at(cur, next, len);
      out.append(cur.substr(next, len));
      next += len;
      last = next;
    }
    m.rule = 0;
    o = re.find(cur, next, m);
  }
  bool unscanned = false;
  if (o == Regex::Outcome::Limit) {
    // The rest could not be searched: masked, not let through.
    out.append(kUnscannedTag);
    last = cur.size();
    ++replaced;
    unscanned = true;
  }
  out.append(cur.substr(last));
  if (replaced == 0) {
    secure_wipe(out);
    return;
  }
  w.count += replaced;
  // A table's scanner names its kinds match by match; the others, their pass's.
  if (replaced > static_cast<std::uint64_t>(unscanned) + kinds.size()) push_unique_kind(w.kinds, pass.kind);
  for (std::string_view k : kinds) push_unique_kind(w.kinds, k);
  if (unscanned) push_unique_kind(w.kinds, kUnscannedKind);
  w.replace_with(std::move(out));
}

// Whether `t` holds `word`: every anchor of the passes is looked for in one reading of a text,
// the first time a pass asks of it.
bool text_holds(std::string_view t, std::string_view word) {
  // Each looked for by its first two bytes: where a word's are common, by a rarer part of it.
  static constexpr std::array<std::string_view, 8> kAnchors{"pass", "curl", "\"auth\"", "uthoriz",
                                                            "<add", "cret", "HA}",      "ebhook"};
  struct Known {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint64_t text = 0;
    unsigned held = 0;
  };
  thread_local Known known;
  if (known.data != t.data() || known.size != t.size() || known.text != t_text_count) {
    known = Known{t.data(), t.size(), t_text_count, tokens::words_held(t, kAnchors)};
  }
  for (std::size_t i = 0; i < kAnchors.size(); ++i) {
    if (kAnchors[i] == word) return (known.held >> i & 1) != 0;
  }
  return tokens::find_from(t, word, 0) != std::string_view::npos;
}

// A pass's expression, searched only in text that holds its anchor word.
class AnchoredRegex {
 public:
  AnchoredRegex(const Regex& re, std::string_view anchor) : re_(re), anchor_(anchor) {}
  Regex::Outcome find(std::string_view t, std::size_t offset, Regex::Match& m) {
    return text_holds(t, anchor_) ? re_.find(t, offset, m) : Regex::Outcome::NoMatch;
  }

 private:
  const Regex& re_;
  std::string_view anchor_;
};

// A scanner that looks only at text holding its anchor word.
template <class Scanner>
class Anchored {
 public:
  explicit Anchored(std::string_view anchor) : anchor_(anchor) {}
  Regex::Outcome find(std::string_view t, std::size_t offset, Regex::Match& m) {
    return text_holds(t, anchor_) ? scanner_.find(t, offset, m) : Regex::Outcome::NoMatch;
  }

 private:
  Scanner scanner_;
  std::string_view anchor_;
};

AnchoredRegex anchored(const CompiledSecretPatterns& p, std::size_t i) {
  return AnchoredRegex(*p.regex[i], kPasses[i].anchor);
}

// The passes before the sweep and after it, each with its scanner, in the order they run.
template <class F>
void each_early_pass(const CompiledSecretPatterns& p, F&& f) {
  f(kPasses[30], anchored(p, 30));
  f(kPasses[39], anchored(p, 39));
  f(kPasses[31], tokens::PuttyPrivateLinesScanner());
  f(kPasses[0], tokens::PemBlockScanner(*p.regex[0], *p.pem_end));
  f(kPasses[1], tokens::AwsKeyScanner());
  f(kPasses[2], tokens::ApiKeyScanner());
  f(kPasses[3], tokens::GithubTokenScanner());
  f(kPasses[4], tokens::SlackTokenScanner());
  f(kPasses[19], tokens::NpmTokenScanner());
  f(kPasses[20], tokens::GoogleApiKeyScanner());
  f(kPasses[21], tokens::SendGridKeyScanner());
  f(kPasses[22], tokens::TelegramBotTokenScanner());
  f(kPasses[34], kinds::VendorTokenScanner());
  f(kPasses[35], kinds::PasswordHashScanner());
  f(kPasses[36], kinds::SeedPhraseScanner());
  f(kPasses[5], *p.regex[5]);
  f(kPasses[6], tokens::JwtScanner());
  f(kPasses[7], tokens::DbUriScanner());
  f(kPasses[23], tokens::UrlPasswordScanner());
  f(kPasses[8], *p.regex[8]);
  f(kPasses[9], *p.regex[9]);
  f(kPasses[10], tokens::SecretSettingScanner());
  f(kPasses[11], tokens::DatabasePasswordOptionScanner());
  for (std::size_t i = 24; i <= 28; ++i) f(kPasses[i], anchored(p, i));
  f(kPasses[32], tokens::PgpassLineScanner());
  f(kPasses[33], anchored(p, 33));
  f(kPasses[37], Anchored<kinds::KubernetesSecretScanner>("cret"));
  f(kPasses[38], anchored(p, 38));
}

template <class F>
void each_late_pass(F&& f) {
  f(kPasses[12], tokens::GitlabTokenScanner());
  f(kPasses[13], tokens::SlackWebhookScanner());
  f(kPasses[14], tokens::BasicAuthorizationScanner());
  f(kPasses[29], anchored(compiled(), 29));
  f(kPasses[15], tokens::DockerTokenScanner());
  f(kPasses[16], tokens::AzureAccountKeyScanner());
  f(kPasses[17], tokens::AzureSasSignatureScanner());
  f(kPasses[18], tokens::CookieScanner());
}

// ---- secrets shown in another form: hex dumps and base64 -------------------------------------

// Bytes of a decoded text that one pass would mask.
struct Span {
  std::size_t start, end;
  const PassSpec* pass;
};

// How deep base64 inside decoded base64 is searched.
constexpr int kMaxDecodeDepth = 2;
// A private key's body is wrapped at 70 characters by OpenSSH alone: two such lines are one.
constexpr std::size_t kOpenSshLine = 70;
// PEM wraps every body at 64.
constexpr std::size_t kPemLine = 64;
// Distinct characters among the first of a long piece's: random bytes show about 44 in 71.
constexpr std::size_t kMinDistinct = 20;

void collect_spans(std::string_view text, int depth, std::vector<Span>& spans);

// The header of the DER element at `at`: its length and its content's, for a single-byte tag
// whose length fits in three bytes. `cut` says the text ends inside the header.
struct DerHeader {
  std::size_t size = 0, content = 0;
  bool cut = false;
};
std::optional<DerHeader> der_header(std::string_view der, std::size_t at) {
  if (at + 2 > der.size()) return DerHeader{0, 0, true};
  const auto length = static_cast<unsigned char>(der[at + 1]);
  if (!(length & 0x80)) return DerHeader{2, length};
  const std::size_t n = length & 0x7f;
  if (n == 0 || n > 3) return std::nullopt;
  if (at + 2 + n > der.size()) return DerHeader{0, 0, true};
  std::size_t content = 0;
  for (std::size_t i = 0; i < n; ++i) content = content << 8 | static_cast<unsigned char>(der[at + 2 + i]);
  return DerHeader{2 + n, content};
}

// The tags certificates, requests, lists and public keys are made of: a random byte is one of
// them about once in twelve.
bool certificate_tag(unsigned char tag) {
  switch (tag) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x0a:
    case 0x0c:
    case 0x13:
    case 0x14:
    case 0x16:
    case 0x17:
    case 0x18:
    case 0x1e:
    case 0x30:
    case 0x31:
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x86:
    case 0x87:
    case 0x88:
    case 0xa0:
    case 0xa1:
    case 0xa2:
    case 0xa3: return true;
    default: return false;
  }
}

// Walks the elements between `at` and `end`, and into each constructed one, as far as the text
// goes; false at the first that is none of those or does not fit where it is. `elements` counts
// those seen.
bool der_walk(std::string_view der, std::size_t at, std::size_t end, int depth, std::size_t& elements) {
  while (at < end) {
    if (at >= der.size()) return true;  // the text ends here
    const auto tag = static_cast<unsigned char>(der[at]);
    if (!certificate_tag(tag)) return false;
    const auto header = der_header(der, at);
    if (!header) return false;
    if (header->cut) return true;
    const std::size_t element_end = at + header->size + header->content;
    if (element_end > end) return false;
    ++elements;
    if ((tag & 0x20) && depth < 8 && !der_walk(der, at + header->size, element_end, depth + 1, elements)) return false;
    at = element_end;
  }
  return true;
}

// How many bytes of `der` a certificate, request, list or public key takes, when it is one: a
// SEQUENCE of elements of theirs, each fitting where it is, down to the last, and at least two
// (the first a SEQUENCE, or for a named RSA public key an INTEGER). Where the text ends inside it
// (a certificate shown in part, never one a private key's closing line follows: `whole`), what is
// seen must hold a dozen such elements. 0 when the bytes are not that: a key's random bytes after
// an armour line a command wrote itself.
std::size_t der_public_structure(std::string_view der, bool named, bool whole) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return 0;
  const auto outer = der_header(der, 0);
  if (!outer || outer->cut) return 0;
  const std::size_t total = outer->size + outer->content;
  if (outer->size >= der.size()) return 0;
  const auto first = static_cast<unsigned char>(der[outer->size]);
  if (first != 0x30 && !(named && first == 0x02)) return 0;
  std::size_t top = 0, elements = 0;
  for (std::size_t at = outer->size; at < total && at < der.size();) {
    const auto header = der_header(der, at);
    if (!header || !certificate_tag(static_cast<unsigned char>(der[at]))) return 0;
    if (header->cut) break;
    const std::size_t end = at + header->size + header->content;
    if (end > total) return 0;
    ++top;
    ++elements;
    if ((der[at] & 0x20) && !der_walk(der, at + header->size, end, 1, elements)) return 0;
    at = end;
  }
  if (der.size() >= total) return top >= 2 ? total : 0;
  return !whole && elements >= 12 ? total : 0;
}

// A base64 run wrapped at 64 characters, as PEM wraps every body, is known not to be a key only
// for as many characters as its DER says it holds, when it shows it is something public: the
// armour line before it names a certificate, a request, a list or a public key, or it begins at a
// line's start with what those begin with in DER (a SEQUENCE holding a SEQUENCE). What follows
// that length (a key's lines after a certificate's, or after an armour line a command wrote
// itself) is read on its own. 0 when none of the run is known public.
std::size_t public_pem_chars(const blocks::Base64Run& run) {
  const std::string_view before = text::trim(run.line_before);
  bool named = false;
  if (before.starts_with("-----BEGIN ")) {
    for (std::string_view word : {"CERTIFICATE", "PUBLIC KEY", "X509 CRL", "PGP SIGNATURE", "PGP PUBLIC KEY"}) {
      named = named || before.find(word) != std::string_view::npos;
    }
  }
  if (run.pieces.empty() || (!named && !run.pieces.front().whole_line)) return 0;
  // PGP's armour holds no DER: its named body is public as a whole.
  if (named && before.find("PGP") != std::string_view::npos) return run.joined.size();
  // The whole run is read, not its first bytes: an armour line names what the text says it is,
  // and a command can write one itself in front of a key's lines; only the structure of what
  // follows tells a certificate from a key's bytes.
  std::string der = blocks::decode_base64(run.joined);
  // An encrypted PKCS #8 key is a SEQUENCE holding a SEQUENCE too.
  const bool private_key = blocks::begins_private_key(der);
  const std::size_t total = private_key ? 0 : der_public_structure(der, named, run.ends_private_key);
  secure_wipe(der);
  if (total == 0) return 0;
  return std::min(run.joined.size(), (total + 2) / 3 * 4);
}

// An SSH public key's blob in base64: uint32 lengths and their strings, the first the key's type,
// the last ending the blob; with `cut`, the blob's start (its type whole, the last string cut
// short where the text ends).
bool ssh_public_blob(std::string_view base64, bool cut = false) {
  std::string blob = blocks::decode_base64(base64);
  std::size_t at = 0, strings = 0;
  bool ssh_type = false;
  while (at + 4 <= blob.size()) {
    const std::size_t n = static_cast<std::size_t>(static_cast<unsigned char>(blob[at])) << 24 |
                          static_cast<std::size_t>(static_cast<unsigned char>(blob[at + 1])) << 16 |
                          static_cast<std::size_t>(static_cast<unsigned char>(blob[at + 2])) << 8 |
                          static_cast<std::size_t>(static_cast<unsigned char>(blob[at + 3]));
    if (n > blob.size() - at - 4) {
      if (cut && strings >= 1) at = blob.size();
      break;
    }
    if (strings == 0) {
      const std::string_view type(blob.data() + at + 4, n);
      ssh_type = type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-");
    }
    at += 4 + n;
    ++strings;
  }
  const bool filled = at == blob.size() || cut;
  secure_wipe(blob);
  return ssh_type && (strings >= 2 || (cut && strings >= 1)) && filled;
}

// A base64 piece as long as a key's line or longer, of bytes that are no text whichever the
// alignment: a key's lines joined into one (`tr -d '\n'`, `printf %s $(...)`, lines glued
// together by a program's output), one of them with characters glued to it, or a part of one. An
// SSH public key (the blob of an `authorized_keys` or `.pub` line, its type and numbers filling it
// exactly) and a lock file's SHA-512 hash ("sha512-" and 88 characters) are not.
bool joined_key_lines(std::string_view piece, std::string_view before) {
  if (piece.size() < kPemLine) return false;
  // Text at any alignment (base64 of a file of text, a Kubernetes secret): the other passes read
  // what it decodes to. Looked at first: most long pieces are that.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::array<char, 48> bytes;
    const std::size_t got = blocks::decode_base64_into(piece.substr(shift, 64), bytes);
    const bool text = blocks::begins_plain_text(std::string_view(bytes.data(), got));
    secure_wipe(bytes.data(), bytes.size());
    if (text) return false;
  }
  if (piece.size() == 88 && piece.ends_with("==") && before.ends_with("sha512-")) return false;
  if (piece.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) return false;  // a hash
  // A key's bytes are random: its base64 shows most of the alphabet (a run of one letter, a
  // placeholder, does not).
  std::array<bool, 128> seen{};
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < piece.size() && i < 256 && distinct < kMinDistinct; ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (c < seen.size() && !seen[c]) {
      seen[c] = true;
      ++distinct;
    }
  }
  if (distinct < kMinDistinct) return false;
  return !ssh_public_blob(piece);
}

// The spans of a base64 run: a private key's body from the piece where it begins, two pieces
// as wide as OpenSSH wraps a key's lines, two as PEM wraps a body unless it shows it is public, a
// run before a private key's closing armour line or after its opening one, a piece longer than
// any key's line of bytes that are no text, and what the decoded text holds. A piece counts
// wherever it stands on its line: a tool's prefix (grep -n, cat -n) or the blanks it was joined
// with do not hide it.
void base64_run_spans(const blocks::Base64Run& run, int depth, std::vector<Span>& spans, bool* long_pieces) {
  const std::string_view joined = run.joined;
  // A PuTTY key file's public lines, as its "Public-Lines: N" line announces them: the start of an
  // SSH public key's blob (its last line, shorter, is a run of its own; a key's body put after
  // such a line begins otherwise).
  if (text::trim(run.line_before).starts_with("Public-Lines:") && ssh_public_blob(joined, true)) return;
  // Whether the run decodes to text as a whole (base64 of a file of text), read once: then no
  // piece of it is a key's bytes, and its text is searched below. Binary bytes (a compressed
  // file, a key's body) show themselves in the first of them: only a text is decoded whole.
  std::optional<bool> whole_text;
  std::string decoded;
  const auto decodes_to_text = [&] {
    if (whole_text) return *whole_text;
    std::array<char, 768> first;
    const std::size_t got = blocks::decode_base64_into(joined, first);
    whole_text = blocks::begins_plain_text(std::string_view(first.data(), got));
    secure_wipe(first.data(), first.size());
    if (*whole_text) {
      decoded = blocks::decode_base64(joined);
      whole_text = blocks::is_plain_text(decoded);
    }
    return *whole_text;
  };
  const auto joined_lines = [&](const blocks::Base64Piece& piece) {
    const std::size_t len = piece.end - piece.start;
    return len >= kPemLine && !decodes_to_text() && joined_key_lines(joined.substr(piece.at, len), piece.before);
  };
  // Given `long_pieces`, a long piece that may be a key's lines joined is only noted there, to be
  // masked once the other passes had their turn (a token of its own kind is named so first).
  for (const auto& piece : run.pieces) {
    if (long_pieces && !*long_pieces && joined_lines(piece)) *long_pieces = true;
  }
  const std::size_t public_end = public_pem_chars(run);
  const bool after_private_begin = text::trim(run.line_before).starts_with("-----BEGIN ") &&
                                   run.line_before.find("PRIVATE KEY-----") != std::string_view::npos;
  // A run whose bytes are text as a whole holds no key's bytes, whatever width its lines have
  // (base64 of a text file wrapped as PEM wraps a body): only what its text holds is looked for,
  // below. A key's body shifted by a few characters is still no text.
  const bool key_shaped = run.ends_private_key || after_private_begin || !decodes_to_text();
  std::size_t openssh = 0, pem = 0;
  for (const auto& piece : key_shaped ? std::span(run.pieces) : std::span<const blocks::Base64Piece>()) {
    const std::size_t len = piece.end - piece.start;
    if (piece.at + len <= public_end) continue;
    // The pieces from where the public part ends: a key's lines after a certificate's.
    const std::size_t from = std::max(piece.at, public_end);
    if (run.ends_private_key || after_private_begin) {
      spans.push_back({from, joined.size(), &kPasses[0]});
      return;
    }
    // A hash's hex digits are base64 characters too, and as wide as a PEM line (SHA-256).
    const bool hex = joined.substr(piece.at, len).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    openssh = !hex && len == kOpenSshLine ? openssh + 1 : 0;
    pem = !hex && len == kPemLine ? pem + 1 : 0;
    // The whole run past its public part, however it began (a dump from the middle of a key, its
    // lines in another order).
    if (openssh >= 2 || pem == 2) {
      spans.push_back({public_end, joined.size(), &kPasses[0]});
      return;
    }
    // A key's first bytes say what it is: its format's name or its DER header.
    std::array<char, 18> head;
    const std::size_t got = blocks::decode_base64_into(joined.substr(piece.at, 24), head);
    const bool begins = blocks::begins_private_key(std::string_view(head.data(), got));
    secure_wipe(head.data(), head.size());
    if (begins || (!long_pieces && joined_lines(piece))) {
      spans.push_back({from, joined.size(), &kPasses[0]});
      return;
    }
  }
  // One line of a key's body read alone (`sed -n 3p`, `sed -n 3,4p`): a line as wide as OpenSSH or
  // PEM wraps a body, of bytes that are no text (not a hash's hex digits); the other pieces of its
  // run are the rest of the body, before or after it.
  for (const auto& piece : key_shaped ? std::span(run.pieces) : std::span<const blocks::Base64Piece>()) {
    const std::size_t len = piece.end - piece.start;
    if (piece.at < public_end || (len != kOpenSshLine && len != kPemLine)) continue;
    const std::string_view chars = joined.substr(piece.at, len);
    if (chars.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) continue;
    std::array<char, 52> bytes;
    const std::size_t got = blocks::decode_base64_into(chars, bytes);
    const bool text = blocks::begins_plain_text(std::string_view(bytes.data(), got));
    secure_wipe(bytes.data(), bytes.size());
    if (text) continue;
    spans.push_back({public_end, joined.size(), &kPasses[0]});
    break;
  }
  if (depth > 0 && decodes_to_text()) {
    std::vector<Span> inner;
    collect_spans(decoded, depth - 1, inner);
    // Decoded bytes [s, e) are encoded by the characters [4s / 3, ceil(4e / 3)).
    for (const Span& sp : inner) spans.push_back({sp.start * 4 / 3, (sp.end * 4 + 2) / 3, sp.pass});
  }
  secure_wipe(decoded);
}

// Where the passes find secrets in `text`, each pass reading the text as it is; the spans of
// base64 runs are in their joined characters, mapped to the text here.
void collect_spans(std::string_view text, int depth, std::vector<Span>& spans) {
  ++t_text_count;
  Work scratch;
  scratch.current = text;
  std::string sink;
  const auto scan = [&](const PassSpec& pass, auto&& re) {
    Regex::Match m;
    std::size_t from = 0;
    while (from <= text.size()) {
      m.rule = 0;
      const Regex::Outcome o = re.find(text, from, m);
      if (o == Regex::Outcome::Limit) spans.push_back({from, text.size(), &pass});
      if (o != Regex::Outcome::Match) return;
      sink.clear();
      if (replace_match(pass, text, m, sink, scratch)) spans.push_back({m.start(), m.end(), &named(pass, m)});
      from = m.end() > m.start() ? m.end() : m.start() + 1;
    }
  };
  each_early_pass(compiled(), scan);
  each_late_pass(scan);
  secure_wipe(sink);
  for (const auto& run : blocks::find_base64_runs(text)) {
    std::vector<Span> inner;
    base64_run_spans(run, depth, inner, nullptr);
    for (const Span& sp : inner) {
      // From the run's joined characters to the text: the first and last pieces they touch.
      std::size_t a = text.size(), b = 0;
      for (const auto& piece : run.pieces) {
        const std::size_t len = piece.end - piece.start;
        if (piece.at < sp.end && sp.start < piece.at + len) {
          a = std::min(a, piece.start);
          b = std::max(b, piece.end);
        }
      }
      if (a < b) spans.push_back({a, b, sp.pass});
    }
  }
}

// A part of the text to replace with a tag.
struct Edit {
  std::size_t start, end;
  const PassSpec* pass;
};

// Writes the edits (overlapping ones merged into the first) and counts them under their kinds.
void apply_edits(Work& w, std::vector<Edit>& edits) {
  if (edits.empty()) return;
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  const std::string_view cur = w.current;
  std::string out;
  out.reserve(cur.size());
  std::size_t last = 0;
  for (std::size_t i = 0; i < edits.size();) {
    const Edit& e = edits[i];
    std::size_t end = e.end;
    std::size_t j = i + 1;
    while (j < edits.size() && edits[j].start < end) end = std::max(end, edits[j++].end);
    out.append(cur.substr(last, e.start - last)).append(e.pass->tag);
    last = end;
    ++w.count;
    push_unique_kind(w.kinds, e.pass->kind);
    i = j;
  }
  out.append(cur.substr(last));
  w.replace_with(std::move(out));
}

// Hex dumps: the bytes they show are searched as text (the character column joined across lines
// is those bytes too), and each line that shows a byte of a secret loses its hex and character
// columns, so neither form of the secret is left.
void mask_dumps(Work& w) {
  const std::string_view cur = w.current;
  if (cur.size() < 8) return;
  std::vector<Edit> edits;
  for (auto& dump : blocks::find_dumps(cur)) {
    std::vector<Span> spans;
    if (blocks::begins_private_key(dump.bytes)) spans.push_back({0, dump.bytes.size(), &kPasses[0]});
    collect_spans(dump.bytes, kMaxDecodeDepth, spans);
    // A key's body, whole or a part of it, without the lines around it (where no pass named
    // what the bytes hold).
    for (const auto& window : blocks::binary_base64_windows(dump.bytes)) {
      const std::size_t a = window.first, b = window.second;
      const bool named =
          std::any_of(spans.begin(), spans.end(), [&](const Span& sp) { return sp.start < b && a < sp.end; });
      if (!named) spans.push_back({a, b, &kPasses[0]});
    }
    secure_wipe(dump.bytes);
    for (const auto& line : dump.lines) {
      for (const Span& sp : spans) {
        if (line.first < sp.end && sp.start < line.first + line.count) {
          edits.push_back({line.content, line.end, sp.pass});
          break;
        }
      }
    }
  }
  apply_edits(w, edits);
}

// Lines wrapped at a width (`fold -w 8`, a key's body at `fold -w 57`): a block of lines no longer
// than its first, which at least three reach, is joined back into the lines it was cut from (a
// shorter line ends one) and searched with every pass; the lines that show a secret are masked
// whole. Records of one layout (are_records) are no such block: they were written one by one, and
// joined, two log lines would read as a .pgpass entry.
//
// Wider than kWideFold, only a key's body is looked for, so only lines of base64 alone are joined
// (prose wrapped at 72 or 80 stays as it is), and two full lines are enough (an EC key's three
// lines at 57: 57, 7, 57, 7, 56; joined first: 57, 57, 57, 7). Full lines that follow each other
// at PEM's and OpenSSH's own widths are a key's lines as written (or in another order), which the
// passes over base64 runs read with what stands around them: there only lines cut from longer ones
// (a shorter line, what was left of one, between two full ones) are a wrapping.
constexpr std::size_t kMinFoldWidth = 2, kMaxFoldWidth = 80, kMinFoldedLines = 3, kWideFold = 48;

struct FoldedLine {
  std::size_t start, end, at;  // in the text, and where it starts in the joined text
  std::size_t size() const { return end - start; }
};

// What a column of records holds in every line alike: digits, letters, or one other character.
char shape(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= '0' && u <= '9') return '9';
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80) return 'a';
  return c;
}

// Records: one column holds the same punctuation or blank in every line, and where the lines
// differ, three columns in four hold the same kind of character in every line (a time stamp's
// digits, a level's letters). Lines cut from a key or a token and then given the same text at the
// same place (`cat -n`, `sed 's/^/: /'`) differ in their cut part at random.
bool are_records(std::string_view text, std::span<const FoldedLine> lines) {
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
  for (const FoldedLine& l : lines) shortest = std::min(shortest, l.size());
  bool separator = false;
  std::size_t differing = 0, alike = 0;
  for (std::size_t c = 0; c < shortest; ++c) {
    const char first = text[lines.front().start + c];
    const bool same =
        std::all_of(lines.begin(), lines.end(), [&](const FoldedLine& l) { return text[l.start + c] == first; });
    separator |= same && shape(first) != '9' && shape(first) != 'a';
    if (same) continue;
    ++differing;
    alike += std::all_of(lines.begin(), lines.end(),
                         [&](const FoldedLine& l) { return shape(text[l.start + c]) == shape(first); });
  }
  return separator && alike * 4 >= differing * 3;
}

bool reads_as_wrapped(std::string_view text, std::span<const FoldedLine> lines, std::size_t width, std::size_t full) {
  if (width <= kWideFold) return full >= kMinFoldedLines && !are_records(text, lines);
  const bool base64 = std::all_of(lines.begin(), lines.end(), [&](const FoldedLine& l) {
    return std::all_of(text.begin() + l.start, text.begin() + l.end, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=' || c == '-' || c == '_';
    });
  });
  bool cut_lines = false;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    cut_lines |= lines[i].size() < width && lines[i + 1].size() == width;
  return base64 && full >= 2 && (cut_lines || (width != 64 && width != 70)) && !are_records(text, lines);
}

void mask_folded(Work& w) {
  const std::string_view cur = w.current;
  std::vector<Edit> edits;
  std::vector<FoldedLine> block;
  std::string joined;
  std::size_t width = 0, full = 0;
  const auto flush = [&] {
    if (reads_as_wrapped(cur, block, width, full)) {
      joined.clear();
      for (FoldedLine& l : block) {
        l.at = joined.size();
        joined.append(cur.substr(l.start, l.end - l.start));
        if (l.end - l.start < width) joined.push_back('\n');
      }
      std::vector<Span> spans;
      collect_spans(joined, kMaxDecodeDepth, spans);
      for (const FoldedLine& l : block) {
        for (const Span& sp : spans) {
          if (l.at < sp.end && sp.start < l.at + (l.end - l.start) + 1) {
            if (l.end > l.start) edits.push_back({l.start, l.end, sp.pass});
            break;
          }
        }
      }
      secure_wipe(joined);
    }
    block.clear();
    width = full = 0;
  };
  for (std::size_t start = 0; start < cur.size();) {
    std::size_t end = cur.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? cur.size() : end + 1;
    if (end == std::string_view::npos) end = cur.size();
    const std::size_t len = end - start;
    if (!block.empty() && len > width) flush();
    if (block.empty()) {
      if (len >= kMinFoldWidth && len <= kMaxFoldWidth) {
        width = len;
        block.push_back({start, end, 0});
        full = 1;
      }
    } else {
      block.push_back({start, end, 0});
      full += len == width;
    }
    start = next;
  }
  flush();
  apply_edits(w, edits);
}

// Base64 runs: a private key's body without its armour lines, and secrets in what a run decodes
// to (a whole key through `base64`, a key in a Kubernetes secret); the pieces that show them
// are masked. With `long_pieces`, also a key's lines joined into one long piece.
void mask_base64(Work& w, bool long_pieces) {
  const std::string_view cur = w.current;
  std::vector<Edit> edits;
  for (const auto& run : blocks::find_base64_runs(cur)) {
    std::vector<Span> spans;
    base64_run_spans(run, kMaxDecodeDepth, spans, long_pieces ? nullptr : &w.long_pieces);
    for (const Span& sp : spans) {
      for (const auto& piece : run.pieces) {
        if (piece.at < sp.end && sp.start < piece.at + (piece.end - piece.start)) {
          edits.push_back({piece.start, piece.end, sp.pass});
        }
      }
    }
  }
  apply_edits(w, edits);
}

// ---- the other forms of a found secret -------------------------------------------------------

std::string percent_encoded(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string base64_unpadded(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// The base64 characters that only the secret's own bytes decide, for each of its three
// possible alignments in a longer encoded text (such as "user:password" in a Basic header).
std::vector<std::string> base64_cores(std::string_view v) {
  std::vector<std::string> cores;
  for (std::size_t k = 0; k < 3; ++k) {
    std::string padded(k, '\0');
    padded.append(v);
    const std::string enc = base64_unpadded(padded);
    const std::size_t first = (8 * k + 5) / 6;
    const std::size_t end = (8 * (k + v.size())) / 6;
    if (end > first && end - first >= kMinBase64Core) cores.push_back(enc.substr(first, end - first));
  }
  return cores;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

// Spans of tags already written, which a sweep must not touch.
std::vector<std::pair<std::size_t, std::size_t>> tag_spans(std::string_view t) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t p = t.find(kTagStart); p != std::string_view::npos; p = t.find(kTagStart, p + 1)) {
    const std::size_t close = t.find(']', p);
    spans.emplace_back(p, close == std::string_view::npos ? t.size() : close + 1);
  }
  return spans;
}

// Masks every occurrence of `needle` outside tags (for a base64 core: the whole encoded run
// around it); the number masked.
std::uint64_t mask_occurrences(Work& w, std::string_view needle, bool encoded_run, std::string_view tag) {
  const std::string_view cur = w.current;
  // Two bytes at a time: a secret's first letter alone is common in text.
  std::size_t p = tokens::find_from(cur, needle, 0);
  if (p == std::string_view::npos) return 0;
  const auto spans = tag_spans(cur);
  // Occurrences come in increasing order: the spans before them are passed once.
  std::size_t next_span = 0;
  auto in_tag = [&](std::size_t a, std::size_t b) {
    while (next_span < spans.size() && spans[next_span].second <= a) ++next_span;
    return next_span < spans.size() && spans[next_span].first < b;
  };
  std::string out;
  out.reserve(cur.size());
  std::size_t last = 0;
  std::uint64_t masked = 0;
  for (; p != std::string_view::npos; p = tokens::find_from(cur, needle, p + 1)) {
    std::size_t a = p, b = p + needle.size();
    if (a < last || in_tag(a, b)) continue;
    if (encoded_run) {
      // Tags hold no base64 run characters besides letters between '[' and ']': the run
      // stops short of them.
      while (a > last && is_base64_char(cur[a - 1])) --a;
      while (b < cur.size() && is_base64_char(cur[b])) ++b;
    }
    out.append(cur.substr(last, a - last)).append(tag);
    last = b;
    p = b - 1;
    ++masked;
  }
  if (masked == 0) {
    secure_wipe(out);
    return 0;
  }
  out.append(cur.substr(last));
  w.replace_with(std::move(out));
  return masked;
}

// ---- a known secret in changed case, without its separators, in part, or dumped --------------

// What `tr a-z A-Z`, `tr -d -`, `od -c` and the like leave recognisable: ASCII letters folded to
// lower case, digits and non-ASCII bytes kept, everything else dropped. The hex form, for what
// `xxd -p` and `od -tx1` show: hex digits folded, blanks and line breaks dropped, anything else a
// break. Both leave out a dump's offset column. `at` maps each kept byte back to its offset; a tag
// becomes one byte no secret holds, so no match runs across it.
struct Skeleton {
  std::string folded;
  std::vector<std::size_t> at;
};

constexpr char kSkeletonBreak = '\x01';

bool skeleton_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}
char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); }

// Where the offset column of a dump's line ends (`line` is the line's start), or `line` when the
// line has none: six to sixteen hex digits and ':' (xxd), or six to sixteen decimal digits and a
// blank (od, hexdump). Those digits count bytes; the secret is in the rest of the line.
std::size_t past_dump_offset(std::string_view t, std::size_t line) {
  std::size_t e = line;
  bool decimal = true;
  while (e < t.size() && e - line <= 16 && hex_digit(static_cast<unsigned char>(t[e]))) {
    decimal = decimal && t[e] <= '9';
    ++e;
  }
  if (e - line < 6 || e - line > 16 || e >= t.size()) return line;
  if (t[e] == ':') return e + 1;
  if (decimal && (t[e] == ' ' || t[e] == '\t')) return e;
  return line;
}

enum class Form : std::uint8_t { Letters, Hex };

// `of_text`: the text to search (tags break it, dump offsets are dropped); otherwise a secret.
// `at` is filled only `with_at`: most texts hold no part of the secret, and the map of a whole
// text costs eight bytes a byte.
Skeleton skeleton_of(std::string_view t, bool of_text, Form form = Form::Letters, bool with_at = false) {
  Skeleton s;
  s.folded.resize(t.size());
  if (with_at) s.at.resize(t.size());
  char* out = s.folded.data();
  std::size_t n = 0;
  const auto push = [&](char c, std::size_t i) {
    if (c == kSkeletonBreak && n > 0 && out[n - 1] == kSkeletonBreak) return;
    out[n] = c;
    if (with_at) s.at[n] = i;
    ++n;
  };
  bool line_start = of_text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (line_start) {
      line_start = false;
      if (const std::size_t past = past_dump_offset(t, i); past != i) {
        i = past - 1;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(t[i]);
    if (of_text && c == static_cast<unsigned char>(kTagStart.front()) &&
        t.compare(i, kTagStart.size(), kTagStart) == 0) {
      push(kSkeletonBreak, i);
      const std::size_t close = t.find(']', i);
      i = close == std::string_view::npos ? t.size() : close;
      continue;
    }
    if (c == '\n') line_start = of_text;
    if (form == Form::Hex) {
      if (hex_digit(c)) {
        push(fold(c), i);
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
        push(kSkeletonBreak, i);
      }
    } else if (skeleton_byte(c)) {
      push(fold(c), i);
    }
  }
  s.folded.resize(n);
  if (with_at) s.at.resize(n);
  return s;
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A slot for the four bytes at `i` (there are at least four).
constexpr std::uint32_t kGramBits = 1u << 16;
std::uint32_t gram_slot(std::string_view t, std::size_t i) {
  std::uint32_t g;
  std::memcpy(&g, t.data() + i, sizeof g);
  return (g * 2654435761u) >> 16;
}

// Where `key` is found whole in `hay` (a text's skeleton), and every run of `min_run` bytes or
// more of it anywhere (a token read in two halves), in skeleton positions [a, b), in order.
std::vector<std::pair<std::size_t, std::size_t>> skeleton_matches(std::string_view key, std::string_view hay,
                                                                  std::size_t min_run) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (std::size_t p = hay.find(key); p != std::string_view::npos; p = hay.find(key, p + key.size())) {
    spans.emplace_back(p, p + key.size());
  }
  if (key.size() >= min_run) {
    // Each window of min_run bytes of the key, by its first offset in the key; and the first four
    // bytes of each in a bitmap, which turns nearly every other position away before a window is
    // hashed.
    std::unordered_map<std::string_view, std::size_t> windows;
    std::vector<std::uint64_t> starts(kGramBits / 64);
    for (std::size_t j = 0; j + min_run <= key.size(); ++j) {
      windows.emplace(key.substr(j, min_run), j);
      const std::uint32_t g = gram_slot(key, j);
      starts[g / 64] |= std::uint64_t{1} << (g % 64);
    }
    std::size_t next_whole = 0;
    for (std::size_t i = 0; i + min_run <= hay.size();) {
      while (next_whole < spans.size() && spans[next_whole].second <= i) ++next_whole;
      if (next_whole < spans.size() && spans[next_whole].first <= i) {
        i = spans[next_whole].second;
        continue;
      }
      if (const std::uint32_t g = gram_slot(hay, i); !(starts[g / 64] >> (g % 64) & 1)) {
        ++i;
        continue;
      }
      const auto it = windows.find(std::string_view(hay.data() + i, min_run));
      if (it == windows.end()) {
        ++i;
        continue;
      }
      std::size_t len = min_run;
      while (i + len < hay.size() && it->second + len < key.size() && hay[i + len] == key[it->second + len]) ++len;
      spans.emplace_back(i, i + len);
      i += len;
    }
    std::sort(spans.begin(), spans.end());
  }
  return spans;
}

// `key` found whole in the current text's skeleton of `form`, and every run of `min_run` bytes
// or more of it: each masked, the text between the kept bytes of a match included.
std::uint64_t mask_skeleton_matches(Work& w, std::string_view key, Form form, std::size_t min_run,
                                    std::string_view tag) {
  const std::string_view cur = w.current;
  Skeleton text = skeleton_of(cur, true, form);
  std::vector<std::pair<std::size_t, std::size_t>> spans = skeleton_matches(key, text.folded, min_run);
  secure_wipe(text.folded);
  if (spans.empty()) return 0;
  // Found: the skeleton again, with where each of its bytes stands in the text.
  text = skeleton_of(cur, true, form, true);
  std::string out;
  out.reserve(cur.size());
  std::size_t last = 0;
  std::uint64_t masked = 0;
  for (const auto& [a, b] : spans) {
    std::size_t from = text.at[a];
    std::size_t to = text.at[b - 1] + 1;
    // Whole characters: a run may begin or end inside one of the secret's multi-byte letters.
    while (from > 0 && (static_cast<unsigned char>(cur[from]) & 0xC0) == 0x80) --from;
    while (to < cur.size() && (static_cast<unsigned char>(cur[to]) & 0xC0) == 0x80) ++to;
    if (from < last) continue;
    out.append(cur.substr(last, from - last)).append(tag);
    last = to;
    ++masked;
  }
  secure_wipe(text.folded);
  out.append(cur.substr(last));
  w.replace_with(std::move(out));
  return masked;
}

// A known secret in its letters and digits (at least kMinFuzzySecret of them: changed case, no
// separators, one character per column), and in hex (each byte as two digits, blanks and line
// breaks anywhere), whole or in runs of kMinSecretRun bytes.
std::uint64_t mask_known_forms(Work& w, std::string_view secret, std::string_view tag) {
  std::uint64_t masked = 0;
  const auto search = [&](std::string key, Form form, std::size_t min_whole, std::size_t min_run) {
    if (key.size() >= min_whole) masked += mask_skeleton_matches(w, key, form, min_run, tag);
    secure_wipe(key);
  };
  search(skeleton_of(secret, false).folded, Form::Letters, kMinFuzzySecret, kMinSecretRun);
  search(lower_hex(secret), Form::Hex, 2 * kMinKnownSecret, 2 * kMinSecretRun);
  return masked;
}

void sweep(Work& w) {
  std::unordered_set<std::string_view> seen;
  for (std::size_t i = 0; i < w.found.size() && seen.size() < kMaxSweptSecrets; ++i) {
    const Found& f = w.found[i];
    const std::string_view v = f.value.view();
    if (!seen.insert(v).second) continue;
    std::uint64_t masked = mask_occurrences(w, v, false, f.tag);
    std::string encoded = percent_encoded(v);
    if (encoded != v) masked += mask_occurrences(w, encoded, false, f.tag);
    secure_wipe(encoded);
    for (std::string& core : base64_cores(v)) {
      masked += mask_occurrences(w, core, true, f.tag);
      secure_wipe(core);
    }
    if (f.tag == kKnownTag) masked += mask_known_forms(w, v, f.tag);
    if (masked) {
      w.count += masked;
      push_unique_kind(w.kinds, f.kind);
    }
  }
}

}  // namespace

SecretRedactor::SecretRedactor() { (void)compiled(); }

RedactionView SecretRedactor::redact_cow(std::string_view text) const { return redact_cow(text, {}); }

RedactionView SecretRedactor::redact_cow(std::string_view text, std::span<const SecretString> known) const {
  if (text.empty()) return RedactionView{RedactedText(text), 0, {}};
  const CompiledSecretPatterns& patterns = compiled();
  ++t_text_count;
  Work w;
  w.current = text;
  // Secrets the caller knows (a session's own login password): masked wherever they appear.
  for (const SecretString& secret : known) {
    if (secret.size() >= kMinKnownSecret && secret.view().find(kTagStart) == std::string_view::npos) {
      w.found.push_back(Found{secret, kKnownTag, kKnownKind});
    }
  }
  // A tag the sweep writes can complete a match of an earlier pass (a URI's user name running
  // into it): the passes run again until a round masks nothing, so that redacting the result
  // once more changes nothing. Clean text takes one round.
  for (int round = 0; round < kMaxRounds; ++round) {
    const std::uint64_t before = w.count;
    // Dumps first, while their columns still agree; a whole private key's block comes before
    // the base64 runs, which find what is left of one.
    mask_folded(w);
    mask_dumps(w);
    each_early_pass(patterns, [&](const PassSpec& spec, auto&& re) {
      run_pass(spec, re, w);
      if (&spec == &kPasses[0]) mask_base64(w, false);
    });
    sweep(w);
    each_late_pass([&](const PassSpec& spec, auto&& re) { run_pass(spec, re, w); });
    if (w.long_pieces) {
      w.long_pieces = false;
      mask_base64(w, true);
    }
    if (w.count == before) break;
  }
  if (!w.is_owned) return RedactionView{RedactedText(text), w.count, std::move(w.kinds)};
  return RedactionView{RedactedText(std::move(w.owned)), w.count, std::move(w.kinds)};
}

RedactionResult SecretRedactor::redact(std::string_view text, std::span<const SecretString> known) const {
  RedactionView v = redact_cow(text, known);
  return RedactionResult{std::move(v.text).into_string(), v.count, std::move(v.kinds)};
}

std::string xxd_dump(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() / 16 * 68 + 68);
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "%08zx: ", line);
    out += offset;
    const std::string_view row = bytes.substr(line, 16);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < row.size()) {
        const auto c = static_cast<unsigned char>(row[i]);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out += "  ";
      }
      if (i % 2 == 1) out.push_back(' ');
    }
    out.push_back(' ');
    for (unsigned char c : row) out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.');
    out.push_back('\n');
  }
  return out;
}

namespace {

// Text the redactor reads whole: valid UTF-8 without a NUL or another control character than
// tab, the line ends, form feed, vertical tab and the escape of a terminal's colours.
bool reads_whole(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != 0x1b) || c == 0x7f)
      return false;
  }
  return text::is_valid_utf8(bytes);
}

}  // namespace

FileInspection SecretRedactor::inspect_file(std::string_view bytes, std::span<const SecretString> known) const {
  FileInspection out;
  out.whole_text = reads_whole(bytes);
  const auto add = [&](RedactionView v) {
    out.count += v.count;
    for (std::string& k : v.kinds) {
      if (std::find(out.kinds.begin(), out.kinds.end(), k) == out.kinds.end()) out.kinds.push_back(std::move(k));
    }
    if (v.text.changed()) {
      std::string wiped = std::move(v.text).into_string();
      secure_wipe(wiped);
    }
  };
  if (out.whole_text) {
    add(redact_cow(bytes, known));
    return out;
  }
  std::string text = text::utf8_lossy(bytes);
  add(redact_cow(text, known));
  secure_wipe(text);
  std::string dump = xxd_dump(bytes);
  add(redact_cow(dump, known));
  secure_wipe(dump);
  return out;
}

FileInspector::FileInspector(const SecretRedactor& redactor, std::span<const SecretString> known)
    : redactor_(redactor), known_(known.begin(), known.end()) {}

FileInspector::~FileInspector() { secure_wipe(held_); }

void FileInspector::inspect(std::string_view part) {
  FileInspection f = redactor_.inspect_file(part, known_);
  found_.count += f.count;
  found_.whole_text = found_.whole_text && f.whole_text;
  for (std::string& k : f.kinds) {
    if (std::find(found_.kinds.begin(), found_.kinds.end(), k) == found_.kinds.end())
      found_.kinds.push_back(std::move(k));
  }
}

void FileInspector::feed(std::string_view bytes) {
  if (settled()) return;
  held_.append(bytes);
  while (held_.size() >= kPart + kOverlap && !settled()) {
    // A part ends at a line end (or, in a line longer than a part, between two characters).
    std::size_t end = held_.rfind('\n', kPart + kOverlap - 1);
    if (end == std::string::npos || end < kOverlap) {
      end = kPart + kOverlap;
      for (int back = 0; back < 3 && (static_cast<unsigned char>(held_[end]) & 0xC0) == 0x80; ++back) --end;
    } else {
      ++end;
    }
    inspect(std::string_view(held_).substr(0, end));
    // What the next part begins with: the last 64 KiB or more of this one, from a line's start.
    std::size_t keep = end - kOverlap;
    const std::size_t line = held_.rfind('\n', keep);
    if (line != std::string::npos && line + 1 < end && end - line - 1 <= 2 * kOverlap) keep = line + 1;
    while (keep > 0 && (static_cast<unsigned char>(held_[keep]) & 0xC0) == 0x80) --keep;
    secure_wipe(held_.data(), keep);
    held_.erase(0, keep);
  }
}

FileInspection FileInspector::finish() {
  if (!settled() && (!held_.empty() || found_.count == 0)) inspect(held_);
  secure_wipe(held_);
  held_.clear();
  return std::move(found_);
}

RedactionResult SecretRedactor::redact(std::string_view text) const {
  RedactionView v = redact_cow(text);
  return RedactionResult{std::move(v.text).into_string(), v.count, std::move(v.kinds)};
}

}  // namespace quarrin::policy
