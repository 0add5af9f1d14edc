#pragma once
// The credential kinds a public secret scanner knows, in one table: the vendors' tokens by their
// prefixes and shapes (found from the long runs of token characters a text holds, read sixteen
// bytes at a time), the values a setting named for a service or for a secret is given, password
// hashes in crypt's forms, a wallet's seed phrase and the data of a Kubernetes secret. Each match
// names its kind (Match::rule), so one pass masks many kinds, each under its own tag.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "regex.hpp"

namespace quarrin::policy::kinds {

using Outcome = Regex::Outcome;
using Match = Regex::Match;

// The tag and kind of a rule a match names (Match::rule, from 1).
struct RuleName {
  std::string_view tag;   // "[REDACTED:SHOPIFY_TOKEN]"
  std::string_view kind;  // "SHOPIFY_TOKEN"
};
std::size_t rule_count();
const RuleName& rule_name(std::size_t rule);

// Vendors' tokens: a prefix and a body of a known shape (shpat_ and 32 hex digits, dop_v1_ and 64,
// glsa_ and 32 letters and digits, an underscore and 8 hex digits, AGE-SECRET-KEY-1 and 58 of
// bech32's letters, ...), and tokens known by their shape and what stands around them (a Sentry
// DSN's key, a Discord bot token, whose first part is a user id in base64). The whole token is
// one match.
class VendorTokenScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// Password hashes as crypt(3), htpasswd and LDAP write them: bcrypt ($2a$, $2b$, $2y$),
// yescrypt ($y$), SHA-512 and SHA-256 crypt ($6$, $5$), MD5 crypt ($1$, $apr1$), scrypt ($7$),
// Argon2 and {SHA}/{SSHA} base64. The hash with its parameters and salt is one match.
class PasswordHashScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// A wallet's seed phrase: twelve or more words of the BIP-39 English list in a row, separated by
// blanks or single line breaks. Ordinary prose breaks off at its first word not in the list
// ("the", "is", a capital letter).
class SeedPhraseScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);
};

// The values under `data:` and `stringData:` of a Kubernetes secret (`kind: Secret`), in YAML as
// `kubectl get secret -o yaml` prints it or in JSON; group 1 runs to the value, group 2 is it.
class KubernetesSecretScanner {
 public:
  Outcome find(std::string_view t, std::size_t offset, Match& m);

 private:
  // One text's reading, resumed where the last search stopped (searches come in order).
  int secret_ = -1;  // whether the text shows a secret's kind; -1 not looked at yet
  std::size_t line_ = 0, data_indent_ = static_cast<std::size_t>(-1);
  std::size_t json_key_ = 0, json_at_ = 0, json_pair_ = static_cast<std::size_t>(-1);
};

// A setting whose name holds no word of a secret but names a service (DISCORD_CLIENT_ID,
// ALGOLIA_ADMIN, cloudflare.global) or a key (SIGNING_KEY, client.auth, x-api-auth), and whose
// value looks like a credential: the rule to mask it under, or 0. `name` is the setting's name,
// `value` its value without quotes.
std::size_t setting_rule(std::string_view name, std::string_view value);

// Shannon entropy of the bytes, in bits a character.
double entropy(std::string_view s);

}  // namespace quarrin::policy::kinds
