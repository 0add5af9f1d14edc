/*
 * Finds secrets in text by their shape and surroundings, and judges a setting by its name and
 * value; a find is a span plus the number of its kind. The vendor scanner tries its table of token
 * rules around runs of fourteen or more token characters, then shapes that need their context.
 * Other scanners look for password hashes, seed phrases and the values of Kubernetes secrets. The
 * Kubernetes one keeps its place between calls, so one object must serve one text with offsets
 * that go forward. Kind numbers start at 1, with 0 for none, and their tables are built on first
 * use.
 */
#include "secret_kinds.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "secret_blocks.hpp"
#include "secret_tokens.hpp"

namespace quarrin::policy::kinds {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---- character classes -------------------------------------------------------------------------

// The classes a token's parts are made of, by a letter of their own:
//   h [0-9a-f]   H [0-9A-Fa-f]   a [A-Za-z0-9]   l [a-z0-9]   u [A-Z0-9]   U [A-Z2-7] (base32)
//   d [0-9]      L [A-Za-z]      w [A-Za-z0-9_-] b [A-Za-z0-9+/] q [A-Za-z0-9_=-]
//   e [A-Za-z0-9_=.-]            c bech32's upper-case letters   x [a-hA-H0-9]
//   p [A-Za-z0-9%]               k [a-z0-9-]     i [A-Za-z0-9+/_=-]   = '='   s [_-]
//   t [./A-Za-z0-9] (crypt's base64)
using ClassTable = std::array<bool, 256>;

// Builds the 256-entry table for one class letter, so that testing a byte is a single lookup. A
// letter with no case gives an empty table, which matches nothing. A new class needs a case here
// and its letter in kClassNames.
constexpr ClassTable make_class(char name) {
  ClassTable table{};
  const auto set = [&](int from, int to) {
    for (int c = from; c <= to; ++c) table[static_cast<std::size_t>(c)] = true;
  };
  // The cast keeps a byte above 0x7f from becoming a negative index where char is signed.
  const auto one = [&](char c) { table[static_cast<unsigned char>(c)] = true; };
  switch (name) {
    case 'h': set('0', '9'), set('a', 'f'); break;
    case 'H': set('0', '9'), set('a', 'f'), set('A', 'F'); break;
    case 'a': set('0', '9'), set('a', 'z'), set('A', 'Z'); break;
    case 'l': set('0', '9'), set('a', 'z'); break;
    case 'u': set('0', '9'), set('A', 'Z'); break;
    case 'U': set('2', '7'), set('A', 'Z'); break;
    case 'd': set('0', '9'); break;
    case 'L': set('a', 'z'), set('A', 'Z'); break;
    case 'w': set('0', '9'), set('a', 'z'), set('A', 'Z'), one('_'), one('-'); break;
    case 'b': set('0', '9'), set('a', 'z'), set('A', 'Z'), one('+'), one('/'); break;
    case 'q': set('0', '9'), set('a', 'z'), set('A', 'Z'), one('_'), one('-'), one('='); break;
    case 'e': set('0', '9'), set('a', 'z'), set('A', 'Z'), one('_'), one('-'), one('='), one('.'); break;
    case 'c':
      for (char c : std::string_view("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L")) one(c);
      break;
    case 'x': set('0', '9'), set('a', 'h'), set('A', 'H'); break;
    case 'p': set('0', '9'), set('a', 'z'), set('A', 'Z'), one('%'); break;
    case 'k': set('0', '9'), set('a', 'z'), one('-'); break;
    case 'i': set('0', '9'), set('a', 'z'), set('A', 'Z'), one('+'), one('/'), one('_'), one('-'), one('='); break;
    case '=': one('='); break;
    case 's': one('_'), one('-'); break;
    case 't': set('0', '9'), set('a', 'z'), set('A', 'Z'), one('.'), one('/'); break;
    default: break;
  }
  return table;
}

// The position of a letter here is the index of its table in kClasses, so the order may change
// freely but both must come from this one string.
constexpr std::string_view kClassNames = "hHaluUdLwbqecxpki=st";
constexpr std::array<ClassTable, kClassNames.size()> kClasses = [] {
  std::array<ClassTable, kClassNames.size()> all{};
  for (std::size_t i = 0; i < kClassNames.size(); ++i) all[i] = make_class(kClassNames[i]);
  return all;
}();

// `name` must be a letter of kClassNames: for another one find gives npos, which lies outside the
// array.
const ClassTable& class_of(char name) { return kClasses[kClassNames.find(name)]; }
bool in(const ClassTable& c, char ch) { return c[static_cast<unsigned char>(ch)]; }

const ClassTable& kAlnum = class_of('a');
const ClassTable& kWord = class_of('w');  // the run class
const ClassTable& kHex = class_of('h');
const ClassTable& kDigit = class_of('d');

bool alnum(char c) { return in(kAlnum, c); }
// The test for a token's edges. It leaves out '-', unlike kWord, so a token may begin right after
// a dash and may end before one, unless its last part's own class holds the dash.
bool word_char(char c) { return alnum(c) || c == '_'; }

// ---- the rules -----------------------------------------------------------------------------------

// A part of a token: a literal (`cls` 0), or from `min` to `max` characters of a class.
struct Seg {
  // A part with `cls` 0 and an empty `lit` is what unused places of a rule's array hold, and it
  // ends the rule for match_rule.
  char cls = 0;
  std::uint16_t min = 0, max = 0;
  std::string_view lit = {};
};
constexpr Seg L(std::string_view s) { return Seg{0, 0, 0, s}; }
constexpr Seg R(char c, std::uint16_t n) { return Seg{c, n, n, {}}; }
constexpr Seg R(char c, std::uint16_t min, std::uint16_t max) { return Seg{c, min, max, {}}; }

// A vendor's token: its first part a literal (its prefix, in any letter case with `fold`).
struct TokenRule {
  // The name the token is masked under. Several rules may share one, and RuleNames then gives them
  // the same number.
  std::string_view kind;
  // Twelve is the longest rule's length: the second ONEPASSWORD_SECRET_KEY form fills the array,
  // so matching it ends with the array and not at an empty part. A longer rule needs a larger
  // array.
  std::array<Seg, 12> segs;
  bool fold = false;
  // Short bodies of a class as common as letters and digits: random bytes have about 5.5 bits a
  // character, words far fewer.
  double min_entropy = 0;
};

// The parts are taken as variadic arguments because their commas would otherwise split them into
// separate macro parameters. `min_entropy` stays 0, which turns that test off.
#define RULE(kind, ...)   \
  TokenRule {             \
    kind, { __VA_ARGS__ } \
  }
#define FOLDED(kind, ...) \
  TokenRule { kind, {__VA_ARGS__}, true }

// A new rule must begin with a literal of at least two characters, the first a letter or digit,
// since rules_by_start files it under those two and the scanner starts tokens at nothing else. The
// token must also hold a run of fourteen letters, digits, '_' or '-', or no search will come near
// it. Within a bucket the rules are tried in this order and the first to match wins.
const std::vector<TokenRule>& token_rules() {
  static const std::vector<TokenRule> rules = {
      RULE("ONEPASSWORD_SECRET_KEY", L("A3-"), R('u', 6), L("-"), R('u', 11), L("-"), R('u', 5), L("-"), R('u', 5),
           L("-"), R('u', 5)),
      RULE("ONEPASSWORD_SECRET_KEY", L("A3-"), R('u', 6), L("-"), R('u', 6), L("-"), R('u', 5), L("-"), R('u', 5),
           L("-"), R('u', 5), L("-"), R('u', 5)),
      RULE("ONEPASSWORD_TOKEN", L("ops_eyJ"), R('b', 250, 8000), R('=', 0, 3)),
      FOLDED("ADOBE_CLIENT_SECRET", L("p8e-"), R('a', 32)),
      RULE("AGE_SECRET_KEY", L("AGE-SECRET-KEY-1"), R('c', 58)),
      RULE("AIRTABLE_TOKEN", L("pat"), R('a', 14), L("."), R('h', 64)),
      FOLDED("ALIBABA_ACCESS_KEY", L("LTAI"), R('a', 20)),
      RULE("ARTIFACTORY_TOKEN", L("AKCp"), R('a', 69)),
      RULE("ARTIFACTORY_TOKEN", L("cmVmd"), R('a', 59)),
      RULE("ATLASSIAN_TOKEN", L("ATATT3"), R('q', 186)),
      FOLDED("AUTHRESS_KEY", L("sc_"), R('a', 5, 30), L("."), R('a', 4, 6), L(".acc"), R('s', 1), R('k', 10, 32),
             L("."), R('i', 30, 120)),
      FOLDED("AUTHRESS_KEY", L("ext_"), R('a', 5, 30), L("."), R('a', 4, 6), L(".acc"), R('s', 1), R('k', 10, 32),
             L("."), R('i', 30, 120)),
      FOLDED("AUTHRESS_KEY", L("scauth_"), R('a', 5, 30), L("."), R('a', 4, 6), L(".acc"), R('s', 1), R('k', 10, 32),
             L("."), R('i', 30, 120)),
      FOLDED("AUTHRESS_KEY", L("authress_"), R('a', 5, 30), L("."), R('a', 4, 6), L(".acc"), R('s', 1), R('k', 10, 32),
             L("."), R('i', 30, 120)),
      RULE("AWS_ACCESS_KEY", L("ABIA"), R('U', 16)),
      RULE("AWS_ACCESS_KEY", L("ACCA"), R('U', 16)),
      RULE("AWS_ACCESS_KEY", L("A3T"), R('u', 1), R('U', 16)),
      RULE("AWS_BEDROCK_KEY", L("ABSK"), R('b', 109, 269), R('=', 0, 2)),
      RULE("AWS_BEDROCK_KEY", L("bedrock-api-key-"), R('b', 40, 4000), R('=', 0, 2)),
      RULE("CLICKHOUSE_KEY", L("4b1d"), R('a', 38)),
      FOLDED("CLOJARS_TOKEN", L("CLOJARS_"), R('a', 60)),
      RULE("CLOUDFLARE_ORIGIN_CA_KEY", L("v1.0-"), R('h', 24), L("-"), R('h', 146)),
      RULE("DATABRICKS_TOKEN", L("dapi"), R('h', 32)),
      RULE("DEFINED_NETWORKING_TOKEN", L("dnkey-"), R('q', 26), L("-"), R('q', 52)),
      RULE("DIGITALOCEAN_TOKEN", L("doo_v1_"), R('h', 64)),
      RULE("DIGITALOCEAN_TOKEN", L("dop_v1_"), R('h', 64)),
      RULE("DIGITALOCEAN_TOKEN", L("dor_v1_"), R('h', 64)),
      FOLDED("DOPPLER_TOKEN", L("dp.pt."), R('a', 43)),
      FOLDED("DUFFEL_TOKEN", L("duffel_test_"), R('q', 43)),
      FOLDED("DUFFEL_TOKEN", L("duffel_live_"), R('q', 43)),
      RULE("DYNATRACE_TOKEN", L("dt0c01."), R('a', 24), L("."), R('a', 64)),
      FOLDED("EASYPOST_TOKEN", L("EZAK"), R('a', 54)),
      FOLDED("EASYPOST_TOKEN", L("EZTK"), R('a', 54)),
      FOLDED("FACEBOOK_TOKEN", L("EAAM"), R('a', 100, 1000)),
      FOLDED("FACEBOOK_TOKEN", L("EAAC"), R('a', 100, 1000)),
      FOLDED("FLUTTERWAVE_KEY", L("FLWPUBK_TEST-"), R('x', 32), L("-X")),
      FOLDED("FLUTTERWAVE_KEY", L("FLWSECK_TEST-"), R('x', 32), L("-X")),
      FOLDED("FLUTTERWAVE_KEY", L("FLWSECK_TEST-"), R('x', 12)),
      FOLDED("FLUTTERWAVE_KEY", L("FLWSECK-"), R('x', 32), L("-X")),
      RULE("FLYIO_TOKEN", L("fo1_"), R('w', 43)),
      RULE("FLYIO_TOKEN", L("fm1a_"), R('b', 100, 8000), R('=', 0, 3)),
      RULE("FLYIO_TOKEN", L("fm1r_"), R('b', 100, 8000), R('=', 0, 3)),
      RULE("FLYIO_TOKEN", L("fm2_"), R('b', 100, 8000), R('=', 0, 3)),
      FOLDED("FRAMEIO_TOKEN", L("fio-u-"), R('q', 64)),
      FOLDED("GRAFANA_TOKEN", L("eyJrIjoi"), R('b', 70, 400), R('=', 0, 3)),
      RULE("GRAFANA_TOKEN", L("glc_"), R('b', 32, 400), R('=', 0, 3)),
      RULE("GRAFANA_TOKEN", L("glsa_"), R('a', 32), L("_"), R('H', 8)),
      RULE("HARNESS_TOKEN", L("pat."), R('w', 22), L("."), R('a', 24), L("."), R('a', 20)),
      RULE("HARNESS_TOKEN", L("sat."), R('w', 22), L("."), R('a', 24), L("."), R('a', 20)),
      RULE("HEROKU_TOKEN", L("HRKU-AA"), R('w', 58)),
      RULE("HUGGINGFACE_TOKEN", L("hf_"), R('L', 34)),
      RULE("HUGGINGFACE_TOKEN", L("api_org_"), R('L', 34)),
      RULE("INFRACOST_TOKEN", L("ico-"), R('a', 32)),
      RULE("INTRA42_SECRET", L("s-s4t2ud-"), R('h', 64)),
      RULE("INTRA42_SECRET", L("s-s4t2af-"), R('h', 64)),
      RULE("LINEAR_TOKEN", L("lin_api_"), R('a', 40)),
      RULE("LOB_KEY", L("live_"), R('h', 35)),
      RULE("LOB_KEY", L("test_"), R('h', 35)),
      RULE("LOB_KEY", L("live_pub_"), R('h', 31)),
      RULE("LOB_KEY", L("test_pub_"), R('h', 31)),
      RULE("MAILGUN_KEY", L("key-"), R('h', 32)),
      RULE("MAILGUN_KEY", L("pubkey-"), R('h', 32)),
      RULE("MAPBOX_TOKEN", L("pk.eyJ"), R('w', 50, 400), L("."), R('w', 20, 100)),
      RULE("MAPBOX_TOKEN", L("sk.eyJ"), R('w', 50, 400), L("."), R('w', 20, 100)),
      RULE("NEW_RELIC_KEY", L("NRJS-"), R('h', 19)),
      RULE("NEW_RELIC_KEY", L("NRII-"), R('k', 32)),
      RULE("NEW_RELIC_KEY", L("NRAK-"), R('u', 27)),
      RULE("NOTION_TOKEN", L("ntn_"), R('d', 11), R('a', 35)),
      RULE("OCTOPUS_DEPLOY_KEY", L("API-"), R('u', 26)),
      RULE("OPENSHIFT_TOKEN", L("sha256~"), R('w', 43)),
      RULE("PERPLEXITY_KEY", L("pplx-"), R('a', 48)),
      RULE("PLANETSCALE_TOKEN", L("pscale_tkn_"), R('e', 32, 64)),
      RULE("PLANETSCALE_TOKEN", L("pscale_oauth_"), R('e', 32, 64)),
      RULE("PLANETSCALE_TOKEN", L("pscale_pw_"), R('e', 32, 64)),
      FOLDED("POSTMAN_TOKEN", L("PMAK-"), R('H', 24), L("-"), R('H', 34)),
      RULE("PREFECT_TOKEN", L("pnu_"), R('a', 36)),
      RULE("PULUMI_TOKEN", L("pul-"), R('h', 40)),
      RULE("PYPI_TOKEN", L("pypi-AgEIcHlwaS5vcmc"), R('w', 50, 1000)),
      RULE("README_TOKEN", L("rdme_"), R('l', 70)),
      RULE("RUBYGEMS_TOKEN", L("rubygems_"), R('h', 48)),
      RULE("SCALINGO_TOKEN", L("tk-us-"), R('w', 48)),
      RULE("SENDINBLUE_KEY", L("xkeysib-"), R('h', 64), L("-"), R('a', 16)),
      RULE("SENTRY_TOKEN", L("sntrys_eyJpYXQiO"), R('b', 20, 600), R('=', 0, 2), L("_"), R('b', 43)),
      RULE("SENTRY_TOKEN", L("sntryu_"), R('h', 64)),
      RULE("SETTLEMINT_TOKEN", L("sm_aat_"), R('a', 16)),
      RULE("SETTLEMINT_TOKEN", L("sm_pat_"), R('a', 16)),
      RULE("SETTLEMINT_TOKEN", L("sm_sat_"), R('a', 16)),
      RULE("SHIPPO_TOKEN", L("shippo_live_"), R('H', 40)),
      RULE("SHIPPO_TOKEN", L("shippo_test_"), R('H', 40)),
      RULE("SHOPIFY_TOKEN", L("shpat_"), R('H', 32)),
      RULE("SHOPIFY_TOKEN", L("shpca_"), R('H', 32)),
      RULE("SHOPIFY_TOKEN", L("shppa_"), R('H', 32)),
      RULE("SHOPIFY_TOKEN", L("shpss_"), R('H', 32)),
      FOLDED("SLACK_TOKEN", L("xapp-"), R('d', 1), L("-"), R('a', 6, 20), L("-"), R('d', 6, 20), L("-"),
             R('a', 20, 100)),
      FOLDED("SLACK_TOKEN", L("xoxe.xoxb-"), R('d', 1), L("-"), R('a', 163, 166)),
      FOLDED("SLACK_TOKEN", L("xoxe.xoxp-"), R('d', 1), L("-"), R('a', 163, 166)),
      FOLDED("SLACK_TOKEN", L("xoxe-"), R('d', 1), L("-"), R('a', 146)),
      RULE("SLACK_TOKEN", L("xoxo-"), R('w', 10, 200)),
      RULE("SONAR_TOKEN", L("squ_"), R('h', 40)),
      RULE("SONAR_TOKEN", L("sqp_"), R('h', 40)),
      RULE("SONAR_TOKEN", L("sqa_"), R('h', 40)),
      RULE("SOURCEGRAPH_TOKEN", L("sgp_"), R('H', 16), L("_"), R('H', 40)),
      RULE("SOURCEGRAPH_TOKEN", L("sgp_local_"), R('H', 40)),
      RULE("SOURCEGRAPH_TOKEN", L("sgp_"), R('H', 40)),
      RULE("SQUARE_TOKEN", L("sq0atp-"), R('w', 22, 60)),
      RULE("SQUARE_TOKEN", L("sq0csp-"), R('w', 43)),
      RULE("SQUARE_TOKEN", L("EAAA"), R('w', 22, 60)),
      RULE("STRIPE_KEY", L("sk_live_"), R('a', 10, 247)),
      RULE("STRIPE_KEY", L("sk_test_"), R('a', 10, 247)),
      RULE("STRIPE_KEY", L("sk_prod_"), R('a', 10, 247)),
      RULE("STRIPE_KEY", L("rk_live_"), R('a', 10, 247)),
      RULE("STRIPE_KEY", L("rk_test_"), R('a', 10, 247)),
      RULE("STRIPE_KEY", L("rk_prod_"), R('a', 10, 247)),
      RULE("TAILSCALE_KEY", L("tskey-"), R('L', 3, 10), L("-"), R('a', 6, 24), L("-"), R('a', 16, 100)),
      RULE("TWILIO_KEY", L("SK"), R('H', 32)),
      RULE("TWITTER_TOKEN", L("AAAAAAAAAAAAAAAAAAAAAA"), R('p', 80, 100)),
      FOLDED("TYPEFORM_TOKEN", L("tfp_"), R('e', 59)),
      TokenRule{"VAULT_TOKEN", {L("s."), R('a', 24)}, false, 3.5},
      RULE("YANDEX_TOKEN", L("t1."), R('w', 1, 300), R('=', 0, 2), L("."), R('w', 86), R('=', 0, 2)),
      RULE("YANDEX_TOKEN", L("AQVN"), R('w', 35, 38)),
  };
  return rules;
}

#undef RULE
#undef FOLDED

// Kinds found by their shape and what stands around them, and by the settings that hold them.
constexpr std::string_view kDiscordBotToken = "DISCORD_BOT_TOKEN";
constexpr std::string_view kSentryDsnKey = "SENTRY_DSN_KEY";
constexpr std::string_view kGitlabSessionCookie = "GITLAB_SESSION_COOKIE";
constexpr std::string_view kMailchimpKey = "MAILCHIMP_KEY";
// Shares its kind with the "key-" and "pubkey-" token rules, so RuleNames::add hands back the
// number it already has.
constexpr std::string_view kMailgunSigningKey = "MAILGUN_KEY";
constexpr std::string_view kMaxmindKey = "MAXMIND_LICENSE_KEY";
constexpr std::string_view kFacebookSecret = "FACEBOOK_TOKEN";
constexpr std::string_view kTerraformToken = "TERRAFORM_TOKEN";
constexpr std::string_view kAzureClientSecret = "AZURE_AD_CLIENT_SECRET";
constexpr std::string_view kPasswordHash = "PASSWORD_HASH";
constexpr std::string_view kSeedPhrase = "SEED_PHRASE";
constexpr std::string_view kKubernetesSecret = "KUBERNETES_SECRET";
constexpr std::string_view kGenericSecret = "GENERIC_SECRET";
constexpr std::string_view kSidekiqSecret = "SIDEKIQ_SECRET";

// A service's name in a setting's name, and the kind its values are masked under.
struct ServiceKeyword {
  // Looked for anywhere in the lowered name, not just as a part of its own, so an upper-case
  // letter here would match nothing.
  std::string_view word;  // lower case
  std::string_view kind;
};
// The first word found in a setting's name decides its kind, so order matters where a name holds
// two of them: "jira_confluent_key" becomes ATLASSIAN_TOKEN because "jira" stands before
// "confluent".
constexpr ServiceKeyword kServices[] = {
    {"adafruit", "ADAFRUIT_KEY"},
    {"adobe", "ADOBE_CLIENT_ID"},
    {"airtable", "AIRTABLE_KEY"},
    {"algolia", "ALGOLIA_KEY"},
    {"alibaba", "ALIBABA_SECRET"},
    {"asana", "ASANA_SECRET"},
    {"atlassian", "ATLASSIAN_TOKEN"},
    {"confluence", "ATLASSIAN_TOKEN"},
    {"jira", "ATLASSIAN_TOKEN"},
    {"beamer", "BEAMER_TOKEN"},
    {"bitbucket", "BITBUCKET_SECRET"},
    {"bittrex", "BITTREX_KEY"},
    {"meraki", "CISCO_MERAKI_KEY"},
    {"cloudflare", "CLOUDFLARE_KEY"},
    {"codecov", "CODECOV_TOKEN"},
    {"cohere", "COHERE_TOKEN"},
    {"coinbase", "COINBASE_TOKEN"},
    {"confluent", "CONFLUENT_KEY"},
    {"contentful", "CONTENTFUL_TOKEN"},
    {"contribsys", "SIDEKIQ_SECRET"},
    {"datadog", "DATADOG_TOKEN"},
    {"discord", "DISCORD_SECRET"},
    {"droneci", "DRONECI_TOKEN"},
    {"dropbox", "DROPBOX_TOKEN"},
    {"etsy", "ETSY_TOKEN"},
    {"facebook", "FACEBOOK_TOKEN"},
    {"fastly", "FASTLY_TOKEN"},
    {"finicity", "FINICITY_SECRET"},
    {"finnhub", "FINNHUB_TOKEN"},
    {"flickr", "FLICKR_TOKEN"},
    {"freshbooks", "FRESHBOOKS_TOKEN"},
    {"gitter", "GITTER_TOKEN"},
    {"gocardless", "GOCARDLESS_TOKEN"},
    {"heroku", "HEROKU_TOKEN"},
    {"hubspot", "HUBSPOT_KEY"},
    {"intercom", "INTERCOM_KEY"},
    {"jfrog", "JFROG_TOKEN"},
    {"artifactory", "JFROG_TOKEN"},
    {"bintray", "JFROG_TOKEN"},
    {"xray", "JFROG_TOKEN"},
    {"kraken", "KRAKEN_TOKEN"},
    {"kucoin", "KUCOIN_SECRET"},
    {"launchdarkly", "LAUNCHDARKLY_TOKEN"},
    {"linear", "LINEAR_SECRET"},
    {"linkedin", "LINKEDIN_SECRET"},
    {"linked_in", "LINKEDIN_SECRET"},
    {"linked-in", "LINKEDIN_SECRET"},
    {"looker", "LOOKER_SECRET"},
    {"mailchimp", "MAILCHIMP_KEY"},
    {"mailgun", "MAILGUN_KEY"},
    {"mapbox", "MAPBOX_TOKEN"},
    {"mattermost", "MATTERMOST_TOKEN"},
    {"messagebird", "MESSAGEBIRD_TOKEN"},
    {"message-bird", "MESSAGEBIRD_TOKEN"},
    {"message_bird", "MESSAGEBIRD_TOKEN"},
    {"netlify", "NETLIFY_TOKEN"},
    {"newrelic", "NEW_RELIC_KEY"},
    {"new-relic", "NEW_RELIC_KEY"},
    {"new_relic", "NEW_RELIC_KEY"},
    {"nytimes", "NYTIMES_TOKEN"},
    {"newyorktimes", "NYTIMES_TOKEN"},
    {"new-york-times", "NYTIMES_TOKEN"},
    {"okta", "OKTA_TOKEN"},
    {"plaid", "PLAID_SECRET"},
    {"privateai", "PRIVATEAI_TOKEN"},
    {"private_ai", "PRIVATEAI_TOKEN"},
    {"private-ai", "PRIVATEAI_TOKEN"},
    {"rapidapi", "RAPIDAPI_TOKEN"},
    {"sendbird", "SENDBIRD_TOKEN"},
    {"sentry", "SENTRY_TOKEN"},
    {"snyk", "SNYK_TOKEN"},
    {"sonar", "SONAR_TOKEN"},
    {"squarespace", "SQUARESPACE_TOKEN"},
    {"sumo", "SUMOLOGIC_TOKEN"},
    {"travis", "TRAVISCI_TOKEN"},
    {"twitch", "TWITCH_TOKEN"},
    {"twitter", "TWITTER_TOKEN"},
    {"typeform", "TYPEFORM_TOKEN"},
    {"yandex", "YANDEX_TOKEN"},
    {"zendesk", "ZENDESK_SECRET"},
};

// Every kind a rule may name, once, in a fixed order: its index + 1 is Match::rule.
struct RuleNames {
  // `kinds`, `tags` and `names` run in parallel: entry i of each belongs to rule number i + 1.
  std::vector<std::string> kinds;
  std::vector<std::string> tags;
  std::vector<RuleName> names;
  // Runs in parallel with token_rules(), not with `kinds`: entry r is the rule number, counted
  // from 1, of token rule r.
  std::vector<std::size_t> token_rule;  // the name of each token rule

  // Gives the kind's number, adding it when it is new. The first two rules are both
  // ONEPASSWORD_SECRET_KEY and both get 1, then ONEPASSWORD_TOKEN gets 2. Numbers already given
  // don't change, because kinds are appended at the end.
  std::size_t add(std::string_view kind) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (kinds[i] == kind) return i + 1;
    }
    kinds.emplace_back(kind);
    return kinds.size();
  }
};

const RuleNames& rule_names() {
  static const RuleNames names = [] {
    RuleNames n;
    for (const TokenRule& r : token_rules()) n.token_rule.push_back(n.add(r.kind));
    // A kind missing from this list, the token rules and kServices has no number, and rule_of
    // would answer 0 for it, which means "no rule". A new constant of this sort must be added here
    // as well.
    for (std::string_view k : {kDiscordBotToken, kSentryDsnKey, kGitlabSessionCookie, kMailchimpKey, kMailgunSigningKey,
                               kMaxmindKey, kFacebookSecret, kTerraformToken, kAzureClientSecret, kPasswordHash,
                               kSeedPhrase, kKubernetesSecret, kGenericSecret, kSidekiqSecret})
      n.add(k);
    for (const ServiceKeyword& s : kServices) n.add(s.kind);
    // Tags are made once the kinds are complete, so each kind has exactly one.
    for (const std::string& k : n.kinds) n.tags.push_back("[REDACTED:" + k + "]");
    for (std::size_t i = 0; i < n.kinds.size(); ++i) n.names.push_back(RuleName{n.tags[i], n.kinds[i]});
    return n;
  }();
  return names;
}

// A linear search by name. It runs when something was found, not for each position of the text, so
// the length of the list matters little.
std::size_t rule_of(std::string_view kind) {
  const RuleNames& n = rule_names();
  for (std::size_t i = 0; i < n.kinds.size(); ++i) {
    if (n.kinds[i] == kind) return i + 1;
  }
  return 0;
}

// The token rules by the first two characters of their prefix, letters in lower case.
std::size_t bucket_of(char a, char b) {
  // Each character is cut to seven bits, which keeps the index below 128 * 128. 'S' and 'K' fold
  // to 115 and 107 and give 115 * 128 + 107 = 14827, the same bucket as "sk". A byte above 0x7f
  // can land in an ASCII bucket too; match_rule compares the real characters and turns it away.
  const auto fold = [](char c) {
    return static_cast<std::size_t>(static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) & 0x7f);
  };
  return fold(a) << 7 | fold(b);
}
const std::vector<std::vector<std::size_t>>& rules_by_start() {
  static const std::vector<std::vector<std::size_t>> by = [] {
    // One bucket for each pair of seven-bit characters, so a lookup needs no bounds check. Case is
    // folded for all rules, which puts "SK" and "sk_live_" together and lets the rules marked
    // `fold` be found in any case.
    std::vector<std::vector<std::size_t>> b(128 * 128);
    const auto& rules = token_rules();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const std::string_view prefix = rules[i].segs[0].lit;
      b[bucket_of(prefix[0], prefix[1])].push_back(i);
    }
    return b;
  }();
  return by;
}

bool iequals_at(std::string_view t, std::size_t p, std::string_view s) {
  // The first test must come before the subtraction, which would wrap round to a huge number for a
  // `p` past the end.
  if (p > t.size() || t.size() - p < s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char a = t[p + i], b = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}
bool equals_at(std::string_view t, std::size_t p, std::string_view s) {
  return p <= t.size() && t.size() - p >= s.size() && std::memcmp(t.data() + p, s.data(), s.size()) == 0;
}

// The end of `rule`'s token starting at `p`, or npos.
std::size_t match_rule(const TokenRule& rule, std::string_view t, std::size_t p) {
  // Walks the parts from left to right without backtracking: a class part takes as many characters
  // as its maximum allows, and the next part must begin right there. A part of variable length
  // must therefore not be followed by one that starts with a character of its own class.
  std::size_t i = p;
  char last = 0;
  for (const Seg& s : rule.segs) {
    // An unused place in the array: the rule ends here.
    if (s.cls == 0 && s.lit.empty()) break;
    if (s.cls == 0) {
      if (!(rule.fold ? iequals_at(t, i, s.lit) : equals_at(t, i, s.lit))) return npos;
      i += s.lit.size();
      // After a literal there is no class whose run could go on, so the check at the end falls
      // back to word characters alone.
      last = 0;
      continue;
    }
    const ClassTable& c = class_of(s.cls);
    // Stopping at `max` is not a refusal yet. Of "SK" and 33 hex digits, 32 are taken here, and
    // the 33rd makes the check after the loop refuse the token.
    const std::size_t from = i;
    while (i < t.size() && i - from < s.max && in(c, t[i])) ++i;
    if (i - from < s.min) return npos;
    last = s.cls;
  }
  // A longer run of the same characters is another token, or none.
  if (i < t.size() && (word_char(t[i]) || (last != 0 && in(class_of(last), t[i])))) return npos;
  // For prefixes too short to prove anything, such as "s.". The entropy is that of the body's own
  // characters, so 24 of them reach log2(24), about 4.58 bits, at the most. A body without a digit
  // is refused whatever its entropy.
  if (rule.min_entropy > 0) {
    const std::string_view body = t.substr(p + rule.segs[0].lit.size(), i - p - rule.segs[0].lit.size());
    const bool digit = body.find_first_of("0123456789") != npos;
    if (!digit || entropy(body) < rule.min_entropy) return npos;
  }
  return i;
}

// ---- long runs of token characters, sixteen bytes at a time --------------------------------

#if defined(__SSE2__)
// Which of the 16 bytes at `p` are letters, digits, '_' or '-'.
unsigned word_bits(const char* p) {
  // An unaligned load, since a run may begin at any address. The sixteen bytes at `p` must all lie
  // within the text.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lower = _mm_or_si128(x, _mm_set1_epi8(0x20));
  // SSE2 compares signed bytes, so a range is tested by shifting it to the bottom: 'a' to 'z'
  // become 0x80 to 0x99, the 26 smallest signed values, and one comparison with 0x80 + 26 decides.
  // Setting bit 0x20 beforehand brings upper-case letters into the same range.
  const __m128i alpha = _mm_cmplt_epi8(_mm_add_epi8(lower, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                       _mm_set1_epi8(static_cast<char>(0x80 + 26)));
  // Tests `x` and not `lower`: setting 0x20 would turn the control bytes 0x10 to 0x19 into digits.
  const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                       _mm_set1_epi8(static_cast<char>(0x80 + 10)));
  const __m128i punct = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('_')), _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(alpha, digit), punct)));
}
#endif

// Bit k: byte at + k is a run character, for the 64 bytes from `at` (none past the text).
std::uint64_t word_mask(std::string_view t, std::size_t at) {
  std::uint64_t m = 0;
#if defined(__SSE2__)
  // The vector path is taken when all 64 bytes are within the text. The tail goes byte by byte
  // below, and both must give the same classes as kWord.
  if (at + 64 <= t.size()) {
    for (int b = 0; b < 4; ++b) m |= static_cast<std::uint64_t>(word_bits(t.data() + at + 16 * b)) << (16 * b);
    return m;
  }
#endif
  for (std::size_t k = 0; k < 64 && at + k < t.size(); ++k) m |= static_cast<std::uint64_t>(in(kWord, t[at + k])) << k;
  return m;
}

// The runs of kMinRun or more run characters from `from` on, one after the other: [a, b), a == npos
// after the last. Each 64 bytes' classes are read once, whatever number of runs they hold (a line
// of base64 holds several).
constexpr std::size_t kMinRun = 14;
// Walks the text in windows of 64 bytes, holding a bit for each position where kMinRun run
// characters begin. The shifts in load() are made for a length of 14, so they must change together
// with kMinRun. Raising it would also lose the Terraform token, whose first part is a run of
// exactly 14.
class LongRuns {
 public:
  // `from` 0 begins no run earlier, so a run at the very start of the text is kept.
  LongRuns(std::string_view t, std::size_t from) : t_(t) {
    // The run `from` is in started before it and was looked at then.
    while (from < t.size() && from > 0 && in(kWord, t[from]) && in(kWord, t[from - 1])) ++from;
    at_ = from;
    load(word_mask(t_, at_));
  }

  std::pair<std::size_t, std::size_t> next() {
    const std::size_t n = t_.size();
    for (;;) {
      if (starts_ != 0) {
        // The lowest bit left is the start of a run and not its middle: the bits of a run already
        // returned are cleared, or the window is moved to its end.
        const std::size_t a = at_ + static_cast<std::size_t>(__builtin_ctzll(starts_));
        // The first fourteen characters are known from the bit, so the search for the end starts
        // behind them.
        std::size_t b = a + kMinRun;
        while (b < n) {
          // Positions past the text count as no run character in word_mask, so a run that reaches
          // the end of the text stops there.
          const std::uint64_t more = ~word_mask(t_, b);
          if (more != 0) {
            b += static_cast<std::size_t>(__builtin_ctzll(more));
            break;
          }
          b += 64;
        }
        b = std::min(b, n);
        // A run that leaves the window moves the window to its end. The other branch could not
        // handle it, since shifting a 64-bit value by 64 or more is undefined.
        if (b >= at_ + 64) {
          at_ = b;
          load(word_mask(t_, at_));
        } else {
          // Clears the starts below `b`. A run of 20 sets seven of them, one for each place where
          // fourteen characters still follow, and without this it would be returned seven times.
          starts_ &= ~std::uint64_t{0} << (b - at_);
        }
        return {a, b};
      }
      // No run of fourteen fits behind this window any more. The state is left as it is, so
      // further calls give npos again.
      if (at_ + 64 + kMinRun > n) return {npos, npos};
      at_ += 64;
      // The classes of these 64 bytes were read as the look-ahead of the last window and are used
      // again.
      load(next_);
    }
  }

 private:
  // The window starts of the 64 bytes from at_, `here` their classes.
  void load(std::uint64_t here) {
    using Wide = unsigned __int128;
    // The look-ahead is needed because a run that starts at bit 63 has thirteen of its characters
    // in the next 64 bytes.
    next_ = word_mask(t_, at_ + 64);
    // Each step joins a stretch with one further on: after the first three, bit k says that eight
    // characters from k on are run characters. The last joins those with the eight from k + 6, an
    // overlap of two that makes fourteen. The low 64 bits are then exact, as none of them needs
    // more than bit 76.
    Wide w = static_cast<Wide>(here) | static_cast<Wide>(next_) << 64;
    w &= w >> 1;  // two in a row from here
    w &= w >> 2;  // four
    w &= w >> 4;  // eight
    w &= w >> 6;  // fourteen
    // With fewer than fourteen characters left no run can begin.
    starts_ = at_ + kMinRun <= t_.size() ? static_cast<std::uint64_t>(w) : 0;
  }

  std::string_view t_;
  std::size_t at_ = 0;
  // `next_` holds the classes of the 64 bytes after the window, `starts_` the run starts within it
  // that were not returned yet.
  std::uint64_t next_ = 0, starts_ = 0;
};

// ---- tokens known by their shape and what stands around them --------------------------------

bool all_of(std::string_view s, const ClassTable& c) {
  return std::all_of(s.begin(), s.end(), [&](char ch) { return in(c, ch); });
}

// A token that begins at `a` (the start of a long run) and is known by its shape; its end.
std::size_t shaped_token(std::string_view t, std::size_t a, std::size_t b, std::string_view& kind) {
  // The shapes are told apart mostly by the run's length, which is cheap to test and fails for
  // nearly all runs. `kind` is set when a shape matches and left alone otherwise, and the end
  // returned may lie far past `b`, because '.', '|' and '%' end a run inside a token.
  const std::string_view run = t.substr(a, b - a);
  // A Discord bot token: a user id in base64, '.', six characters, '.', the secret (a JSON web
  // token's parts are of other lengths, and its first begins "eyJ").
  if (run.size() >= 23 && run.size() <= 28 && b < t.size() && t[b] == '.' && all_of(run, kAlnum) &&
      !run.starts_with("eyJ")) {
    // The middle part is counted up to seven characters: seven is enough to know that it isn't
    // six, however long it goes on.
    std::size_t i = b + 1, k = i;
    while (k < t.size() && k - i < 7 && in(kWord, t[k])) ++k;
    if (k - i == 6 && k < t.size() && t[k] == '.') {
      std::size_t e = k + 1;
      while (e < t.size() && in(kWord, t[e])) ++e;
      // The last part must be 25 to 40 characters long. The end is where its characters stop, so a
      // longer part is refused rather than cut.
      if (e - k - 1 >= 25 && e - k - 1 <= 40) {
        kind = kDiscordBotToken;
        return e;
      }
    }
  }
  // A Mailchimp key: 32 hex digits and its data centre.
  if (run.size() >= 36 && run.size() <= 37 && all_of(run.substr(0, 32), kHex) && run.substr(32, 3) == "-us" &&
      all_of(run.substr(35), kDigit)) {
    kind = kMailchimpKey;
    return b;
  }
  // A Mailgun signing key: 32, 8 and 8 hex digits.
  if (run.size() == 50 && run[32] == '-' && run[41] == '-' && all_of(run.substr(0, 32), kHex) &&
      all_of(run.substr(33, 8), kHex) && all_of(run.substr(42), kHex)) {
    kind = kMailgunSigningKey;
    return b;
  }
  // A MaxMind licence key: 6 and 29 letters and digits and "_mmk".
  if (run.size() == 40 && run[6] == '_' && run.ends_with("_mmk") && all_of(run.substr(0, 6), kAlnum) &&
      all_of(run.substr(7, 29), kAlnum)) {
    kind = kMaxmindKey;
    return b;
  }
  // A Facebook app's id and secret, joined by '|' (or its %7C).
  if ((run.size() == 15 || run.size() == 16) && all_of(run, kDigit) && b < t.size()) {
    // The secret begins one character on for '|' and three for the escaped form. Neither '|' nor
    // '%' is a run character, which is why the run ends right at the id.
    std::size_t i = t[b] == '|' ? b + 1 : equals_at(t, b, "%7C") || equals_at(t, b, "%7c") ? b + 3 : npos;
    if (i != npos) {
      std::size_t e = i;
      while (e < t.size() && in(kWord, t[e])) ++e;
      if (e - i >= 27 && e - i <= 40) {
        kind = kFacebookSecret;
        return e;
      }
    }
  }
  // A Terraform Cloud token: 14 letters and digits, ".atlasv1." and the rest.
  if (run.size() == 14 && all_of(run, kAlnum) && equals_at(t, b, ".atlasv1.")) {
    // ".atlasv1." is nine characters long, hence the 9 here and in the length check below.
    std::size_t e = b + 9;
    while (e < t.size() && in(class_of('q'), t[e])) ++e;
    if (e - b - 9 >= 60 && e - b - 9 <= 70) {
      kind = kTerraformToken;
      return e;
    }
  }
  return npos;
}

}  // namespace

std::size_t rule_count() { return rule_names().names.size(); }
// `rule` is a number from 1 to rule_count(). 0, the answer for "no rule", must be sorted out by
// the caller, as it would wrap round to a huge index here.
const RuleName& rule_name(std::size_t rule) { return rule_names().names[rule - 1]; }

// Shannon entropy in bits a character, from the string's own character counts: "aaaa" gives 0,
// "aabb" gives 1, and sixteen different characters give 4. It can't exceed log2 of the length, so
// thresholds must suit the shortest value they are used on.
double entropy(std::string_view s) {
  if (s.empty()) return 0;
  std::array<std::uint32_t, 256> counts{};
  for (unsigned char c : s) ++counts[c];
  double bits = 0;
  const double n = static_cast<double>(s.size());
  for (std::uint32_t k : counts) {
    if (k == 0) continue;
    const double p = k / n;
    bits -= p * std::log2(p);
  }
  return bits;
}

// For each long run, tries first the starts before it, then the run itself, then its parts after a
// dash, and last the shapes known from their surroundings. Earlier starts go first so that a
// prefix such as "dp.pt." is masked along with its body.
Outcome VendorTokenScanner::find(std::string_view t, std::size_t offset, Match& m) {
  const auto& by_start = rules_by_start();
  const auto& rules = token_rules();
  const auto& names = rule_names();
  const auto found = [&](std::size_t start, std::size_t end, std::size_t rule) {
    // Clears the groups an earlier match may have left, so that just the whole match in the first
    // two entries is set.
    m.ovector.fill(Regex::kUnset);
    m.ovector[0] = start;
    m.ovector[1] = end;
    m.rule = rule;
    return Outcome::Match;
  };
  const ClassTable& walk = class_of('e');  // what a prefix before a run may hold ('.', '=')
  LongRuns runs(t, offset);
  for (;;) {
    // Not a structured binding: the lambdas below capture it, which clang 14 refuses.
    const std::pair<std::size_t, std::size_t> long_run = runs.next();
    const std::size_t a = long_run.first, b = long_run.second;
    if (a == npos) break;
    // Where a token may begin: the run's start, the parts of the run after a '-', and the starts
    // of the parts before it that a prefix with '.', '=' or '~' holds ("dp.pt.", "sha256~"): each
    // a letter or digit after a character no word holds.
    std::size_t back = a;
    while (back > offset && a - back < 24 && (in(walk, t[back - 1]) || t[back - 1] == '~')) --back;
    // Looks at the character before `p` even when it lies before `offset`, so a search that
    // resumes within a word doesn't take the rest of it for a token. `rule` is written on success
    // alone.
    const auto try_at = [&](std::size_t p, std::size_t& end, std::size_t& rule) {
      if (p + 1 >= t.size() || !alnum(t[p]) || (p > 0 && word_char(t[p - 1]))) return false;
      // Two characters pick a bucket that is empty for most of the text, and then no rule is
      // compared at all.
      for (std::size_t r : by_start[bucket_of(t[p], t[p + 1])]) {
        end = match_rule(rules[r], t, p);
        if (end != npos) {
          rule = names.token_rule[r];
          return true;
        }
      }
      return false;
    };
    std::size_t end = npos, rule = 0;
    // For "dp.pt." and its 43 characters the run starts after the second dot; `back` has gone over
    // all six characters before it, and the token is found at the 'd'.
    for (std::size_t p = back; p < a; ++p) {
      if (try_at(p, end, rule)) return found(p, end, rule);
    }
    if (try_at(a, end, rule)) return found(a, end, rule);
    {
      std::string_view kind;
      if (const std::size_t e = shaped_token(t, a, b, kind); e != npos) return found(a, e, rule_of(kind));
    }
    // The parts of the run after a '-' ("x-dop_v1_...").
    const std::size_t last = std::min(b, a + 24);
    for (const char* d = static_cast<const char*>(std::memchr(t.data() + a, '-', last - a)); d != nullptr;) {
      const std::size_t p = static_cast<std::size_t>(d - t.data()) + 1;
      if (p < last && try_at(p, end, rule)) return found(p, end, rule);
      d = p < last ? static_cast<const char*>(std::memchr(t.data() + p, '-', last - p)) : nullptr;
    }
    const std::string_view run = t.substr(a, b - a);
    // A Sentry DSN's key: 32 hex digits as a URL's user, its secret after a ':' in older ones.
    if (run.size() == 32 && all_of(run, kHex) && a >= 3 && equals_at(t, a - 3, "://") && b < t.size()) {
      if (t[b] == '@') return found(a, b, rule_of(kSentryDsnKey));
      // The older form has the secret's 32 digits between the ':' at `b` and the '@' at b + 33.
      // The match covers key and secret and leaves the '@' in place.
      if (t[b] == ':' && b + 33 < t.size() && t[b + 33] == '@' && all_of(t.substr(b + 1, 32), kHex))
        return found(a, b + 33, rule_of(kSentryDsnKey));
    }
    // GitLab's session cookie, wherever it is set.
    if (run.size() == 32 && all_of(run, class_of('l')) && a >= 16 && equals_at(t, a - 16, "_gitlab_session="))
      return found(a, b, rule_of(kGitlabSessionCookie));
    // An Azure AD client secret: three characters, a digit, "Q~" and 31 to 34 more, of which this
    // run is a part after a '~' or a '.'.
    if (a == 0 || (t[a - 1] != '~' && t[a - 1] != '.')) continue;
    // A client secret is at most 40 characters long and may hold '~' and '.', which split it into
    // several runs. Its "Q~" can therefore stand before this run, but no further back than 40
    // characters.
    const std::size_t near = std::max(offset, a > 40 ? a - 40 : 0);
    const auto tilde = [&](std::size_t from) {
      const void* at = from < b ? std::memchr(t.data() + from, '~', b - from) : nullptr;
      return at ? static_cast<std::size_t>(static_cast<const char*>(at) - t.data()) : npos;
    };
    for (std::size_t q = tilde(near); q != npos; q = tilde(q + 1)) {
      // For "abc8Q~" the '~' is at q, 'Q' at q - 1, the digit at q - 2 and "abc" from q - 5 on.
      // The test for q < 5 has to come first, or the subtractions would wrap round.
      if (q < 5 || t[q - 1] != 'Q' || !in(kDigit, t[q - 2]) || q - 5 < offset) continue;
      const ClassTable& azure = class_of('e');
      const auto azure_char = [&](char c) { return in(azure, c) || c == '~'; };
      if (!azure_char(t[q - 3]) || !azure_char(t[q - 4]) || !azure_char(t[q - 5])) continue;
      // A sixth such character in front means that this is the middle of a longer word.
      if (q >= 6 && azure_char(t[q - 6])) continue;
      std::size_t e = q + 1;
      while (e < t.size() && azure_char(t[e])) ++e;
      // With the six characters up to the '~' the token is 37 to 40 long.
      if (e - q - 1 >= 31 && e - q - 1 <= 34) return found(q - 5, e, rule_of(kAzureClientSecret));
    }
  }
  return Outcome::NoMatch;
}

// ---- password hashes ---------------------------------------------------------------------------

namespace {

// Counts the characters of a class from `i` on, up to `most`. Callers pass one more than the
// length they accept, so that a run which is too long gives a different count from one that fits.
std::size_t run_of(std::string_view t, std::size_t i, const ClassTable& c, std::size_t most = npos) {
  const std::size_t from = i;
  while (i < t.size() && i - from < most && in(c, t[i])) ++i;
  return i - from;
}

// The end of a crypt(3) hash at `p` (its '$'), or npos.
std::size_t crypt_hash(std::string_view t, std::size_t p) {
  // Reads the scheme between the first two '$' and then checks the fields in the lengths that
  // scheme has. What stands after the hash is mostly left to the caller, which refuses an end that
  // more hash characters follow.
  const ClassTable& b64 = class_of('t');
  std::size_t i = p + 1;
  // The scheme's id.
  std::size_t id_end = i;
  while (id_end < t.size() && id_end - i < 8 && (alnum(t[id_end]))) ++id_end;
  const std::string_view id = t.substr(i, id_end - i);
  // The id is read up to eight characters, as long as "argon2id", the longest one known here.
  if (id_end >= t.size() || t[id_end] != '$') return npos;
  i = id_end + 1;
  // Checks salt, '$' and hash from `at` on. The salt must have 1 to `max_salt` characters and the
  // hash exactly `hash`: 22, 43 and 86 are what digests of 16, 32 and 64 bytes take at six bits a
  // character.
  const auto hash_after_salt = [&](std::size_t at, std::size_t max_salt, std::size_t hash) -> std::size_t {
    const std::size_t salt = run_of(t, at, b64, max_salt + 1);
    if (salt == 0 || salt > max_salt || at + salt >= t.size() || t[at + salt] != '$') return npos;
    const std::size_t h = at + salt + 1;
    if (run_of(t, h, b64, hash + 1) != hash) return npos;
    return h + hash;
  };
  if (id == "2" || id == "2a" || id == "2b" || id == "2x" || id == "2y") {
    // bcrypt has a cost of two digits, then salt and hash in one piece: 22 and 31 characters, 53
    // together, with no '$' between them.
    if (run_of(t, i, kDigit, 3) != 2 || i + 2 >= t.size() || t[i + 2] != '$') return npos;
    return run_of(t, i + 3, b64, 54) == 53 ? i + 3 + 53 : npos;
  }
  if (id == "1" || id == "apr1") return hash_after_salt(i, 8, 22);
  if (id == "5" || id == "6") {
    // The optional field of the SHA schemes, as in "$5$rounds=5000$salt$hash": seven characters,
    // the digits and a '$' are passed over, and the salt follows as usual.
    if (equals_at(t, i, "rounds=")) {
      const std::size_t digits = run_of(t, i + 7, kDigit, 10);
      if (digits == 0 || t.size() <= i + 7 + digits || t[i + 7 + digits] != '$') return npos;
      i += 7 + digits + 1;
    }
    return hash_after_salt(i, 16, id == "5" ? 43 : 86);
  }
  if (id == "y" || id == "gy" || id == "7") {
    // Parameters, salt and hash, each of crypt's base64.
    const std::size_t params = run_of(t, i, b64, 64);
    if (params == 0 || i + params >= t.size() || t[i + params] != '$') return npos;
    // Scheme 7 has one field before the hash, while "y" and "gy" have parameters and salt in
    // fields of their own.
    if (id == "7") return run_of(t, i + params + 1, b64, 44) == 43 ? i + params + 1 + 43 : npos;
    return hash_after_salt(i + params + 1, 86, 43);
  }
  if (id.starts_with("argon2")) {
    // $argon2id$v=19$m=65536,t=3,p=4$salt$hash
    const ClassTable& params = class_of('e');
    std::size_t k = i;
    // Passes over two fields, such as "v=19" and "m=65536,t=3,p=4". The comma isn't in the class
    // and is allowed by itself.
    for (int field = 0; field < 2; ++field) {
      while (k < t.size() && (in(params, t[k]) || t[k] == ',')) ++k;
      if (k >= t.size() || t[k] != '$') return npos;
      ++k;
    }
    // These two fields use '+' and '/', not crypt's '.' and '/', so the class differs from that of
    // the other schemes.
    const std::size_t salt = run_of(t, k, class_of('b'), 100);
    if (salt < 8 || k + salt >= t.size() || t[k + salt] != '$') return npos;
    const std::size_t hash = run_of(t, k + salt + 1, class_of('b'), 200);
    return hash >= 16 ? k + salt + 1 + hash : npos;
  }
  return npos;
}

}  // namespace

// Follows two cursors, one for each family of hashes, and handles whichever is further left, so
// finds come in the order of the text. A cursor is moved on before its candidate is checked, which
// lets a refused one simply be passed over.
Outcome PasswordHashScanner::find(std::string_view t, std::size_t offset, Match& m) {
  const auto set = [&](std::size_t start, std::size_t end) {
    m.ovector.fill(Regex::kUnset);
    m.ovector[0] = start;
    m.ovector[1] = end;
    m.rule = rule_of(kPasswordHash);
    return Outcome::Match;
  };
  // crypt's '$' and LDAP's "{SHA}" and "{SSHA}", whichever comes first.
  // "HA}" is looked for, its 'H' rarer in text than an 'S'.
  const auto next_brace = [&](std::size_t from) {
    // The 'H' stands one after the 'S', so the search starts at from + 1 and the result is at
    // `from` or later. It also means that t[h - 1] exists.
    for (std::size_t h = tokens::find_from(t, "HA}", from + 1); h != npos; h = tokens::find_from(t, "HA}", h + 1)) {
      if (t[h - 1] == 'S') return h - 1;
    }
    return npos;
  };
  std::size_t dollar = t.find('$', offset), brace = next_brace(offset);
  while (dollar != npos || brace != npos) {
    if (dollar != npos && (brace == npos || dollar < brace)) {
      const std::size_t p = dollar;
      dollar = t.find('$', p + 1);
      // Refuses a '$' inside a word or after another '$'. It also keeps the inner separators of a
      // hash, such as the one after "2b", from being tried as a start.
      if (p > 0 && (alnum(t[p - 1]) || t[p - 1] == '$')) continue;
      const std::size_t end = crypt_hash(t, p);
      if (end == npos || (end < t.size() && in(class_of('t'), t[end]))) continue;
      return set(p, end);
    }
    const std::size_t s = brace;
    brace = next_brace(s + 1);
    std::size_t start = npos;
    // `s` is the 'S' right before "HA}". For "{SHA}" the brace is one before it; for "{SSHA}"
    // another 'S' stands between them and the brace is two before.
    if (s >= 1 && t[s - 1] == '{') start = s - 1;
    if (s >= 2 && t[s - 1] == 'S' && t[s - 2] == '{') start = s - 2;
    if (start == npos || start < offset) continue;
    // "SHA}" is four characters long, in both forms.
    const std::size_t body = s + 4;
    std::size_t e = body + run_of(t, body, class_of('b'), 200);
    while (e < t.size() && t[e] == '=' && e - body < 202) ++e;
    // An unsalted SHA-1 digest of 20 bytes takes 28 characters with its padding. Fewer than 20
    // can't hold one.
    if (e - body < 20) continue;
    return set(start, e);
  }
  return Outcome::NoMatch;
}

// ---- seed phrases --------------------------------------------------------------------------------

namespace {

constexpr std::string_view kBip39[] = {
#include "bip39_words.inc"
};
// Catches a word list that was cut or added to. The list must also be in byte order, which
// bip39_word's binary search relies on and which isn't checked here.
static_assert(std::size(kBip39) == 2048);

bool bip39_word(std::string_view w) {
  // The words of the list have 3 to 8 letters, so other lengths are turned away without a search.
  if (w.size() < 3 || w.size() > 8) return false;
  const auto it = std::lower_bound(std::begin(kBip39), std::end(kBip39), w);
  return it != std::end(kBip39) && *it == w;
}

bool lower_letter(char c) { return c >= 'a' && c <= 'z'; }
bool phrase_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Skims the text in blocks of sixteen and reads words only where two blocks in a row hold nothing
// but lower-case letters and blanks. Then it looks for twelve or more listed words one after the
// other and reports all of them as one match, from the first letter to the last.
Outcome SeedPhraseScanner::find(std::string_view t, std::size_t offset, Match& m) {
  constexpr std::size_t kMinWords = 12;
  // Twelve words of three letters or more with one blank between each: 47 characters of lower-case
  // letters and blanks in a row, of which two whole aligned blocks of sixteen.
  constexpr std::size_t kBlock = 16;
  // Both versions must accept the same bytes, or finds would differ between platforms. The caller
  // makes sure that sixteen bytes are there to read.
  const auto block_is_phrase = [&](std::size_t at) {
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + at));
    const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                          _mm_set1_epi8(static_cast<char>(0x80 + 26)));
    const __m128i blank =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n'))),
                     _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\r'))));
    return _mm_movemask_epi8(_mm_or_si128(letter, blank)) == 0xffff;
#else
    for (std::size_t k = at; k < at + kBlock; ++k) {
      if (!lower_letter(t[k]) && !phrase_space(t[k])) return false;
    }
    return true;
#endif
  };
  std::size_t at = offset;
  // Rounds up to a multiple of sixteen in the text, not in memory. At most 15 characters are
  // passed over, and 15 + 32 = 47, so the shortest phrase still covers two whole blocks. What was
  // skipped is regained by walking back from the block.
  at = (at + kBlock - 1) / kBlock * kBlock;
  for (; at + 2 * kBlock <= t.size(); at += kBlock) {
    // Most text fails at the block's first bytes; a block of only letters and blanks is rare.
    if (!block_is_phrase(at) || !block_is_phrase(at + kBlock)) continue;
    // Read out the words around it.
    std::size_t s = at;
    while (s > offset && (lower_letter(t[s - 1]) || phrase_space(t[s - 1]))) --s;
    // Both blocks are known to fit, so the walk forward starts behind them.
    std::size_t e = at + 2 * kBlock;
    while (e < t.size() && (lower_letter(t[e]) || phrase_space(t[e]))) ++e;
    // A word cut by the run's ends is no word of it.
    if (s > 0 && alnum(t[s - 1])) {
      while (s < e && lower_letter(t[s])) ++s;
    }
    std::size_t first = npos, words = 0, last_end = 0;
    for (std::size_t i = s; i <= e;) {
      while (i < e && phrase_space(t[i])) ++i;
      if (i >= e) break;
      std::size_t j = i;
      while (j < e && lower_letter(t[j])) ++j;
      // A word at the end of the stretch with a capital or a digit right after it is part of
      // something longer and doesn't count.
      const bool cut = j == e && e < t.size() && alnum(t[e]);
      if (!cut && bip39_word(t.substr(i, j - i))) {
        if (words == 0) first = i;
        ++words;
        last_end = j;
      } else {
        // A word that isn't in the list breaks the phrase. With twelve or more counted the search
        // is over; with fewer it starts again at 0, so a phrase is also found after ordinary
        // words.
        if (words >= kMinWords) break;
        words = 0;
      }
      i = j;
    }
    if (words >= kMinWords) {
      m.ovector.fill(Regex::kUnset);
      m.ovector[0] = first;
      // The end of the last listed word, so blanks after the phrase stay outside the match.
      m.ovector[1] = last_end;
      m.rule = rule_of(kSeedPhrase);
      return Outcome::Match;
    }
    // Goes on at the block that holds `e`, the first character that is neither letter nor blank.
    // The stretch before it has been read, and long lower-case prose would otherwise be read again
    // from each of its blocks.
    at = std::max(at, e / kBlock * kBlock);
  }
  return Outcome::NoMatch;
}

// ---- Kubernetes secrets --------------------------------------------------------------------------

Outcome KubernetesSecretScanner::find(std::string_view t, std::size_t offset, Match& m) {
  // Only in text that shows a secret's kind ("kind: Secret", "\"kind\": \"Secret\"").
  if (secret_ < 0) {
    // Worked out once for each scanner and kept, so later calls on a text without secrets return
    // at once. A negative value means that it hasn't been looked at yet.
    secret_ = 0;
    for (std::size_t p = tokens::find_from(t, "Secret", 0); p != npos && secret_ == 0;
         p = tokens::find_from(t, "Secret", p + 1)) {
      // Goes backwards from the word over an optional quote, blanks, the ':' and another optional
      // quote, and then expects "kind". What follows the word isn't looked at, so "kind:
      // SecretList" counts as well.
      std::size_t k = p;
      if (k > 0 && t[k - 1] == '"') --k;
      while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
      if (k == 0 || t[k - 1] != ':') continue;
      --k;
      if (k > 0 && t[k - 1] == '"') --k;
      secret_ = k >= 4 && t.substr(k - 4, 4) == "kind";
    }
  }
  if (secret_ == 0) return Outcome::NoMatch;
  // Group 1 is what stands before the value and group 2 the value, so the key can be kept while
  // its value is masked.
  const auto set = [&](std::size_t start, std::size_t value, std::size_t end) {
    m.ovector.fill(Regex::kUnset);
    m.ovector[0] = start;
    m.ovector[1] = end;
    m.ovector[2] = start;
    m.ovector[3] = value;
    m.ovector[4] = value;
    m.ovector[5] = end;
    m.rule = rule_of(kKubernetesSecret);
    return Outcome::Match;
  };
  // YAML: the lines indented under a "data:" or "stringData:" line, each "key: value".
  while (line_ < t.size()) {
    const std::size_t line = line_;
    std::size_t end = t.find('\n', line);
    if (end == npos) end = t.size();
    // Moved on before the line is judged, so a call after a match goes on with the next line.
    // Lines before `offset` are still read, because they may open or close a data block.
    line_ = end + 1;
    std::size_t indent = line;
    while (indent < end && (t[indent] == ' ' || t[indent] == '-')) ++indent;
    std::string_view body = t.substr(indent, end - indent);
    if (body.ends_with('\r')) body.remove_suffix(1);
    const std::size_t depth = indent - line;
    // A line no deeper than the "data:" line ends its block; an empty one doesn't. This comes
    // before the next test so that a "stringData:" at the same depth closes the old block and then
    // opens its own.
    if (data_indent_ != npos && !body.empty() && depth <= data_indent_) data_indent_ = npos;
    if (body == "data:" || body == "stringData:") {
      data_indent_ = depth;
    } else if (data_indent_ != npos && line >= offset) {
      const std::size_t colon = body.find(": ");
      if (colon != npos && colon > 0) {
        std::size_t v = indent + colon + 2;
        while (v < end && t[v] == ' ') ++v;
        // Measured from `body`, which has lost its carriage return, so that one stays outside the
        // match.
        const std::size_t e = indent + body.size();
        // '|' and '>' merely open a block of lines and are no value themselves. A value that is
        // already masked is passed over, so a second search over the result doesn't mask it again.
        if (e > v && t[v] != '|' && t[v] != '>' && !t.substr(v, e - v).starts_with("[REDACTED:"))
          return set(line, v, e);
      }
    }
  }
  // JSON: the string values of a "data" or "stringData" object.
  static constexpr std::string_view kKeys[] = {"\"data\"", "\"stringData\""};
  // Goes through the whole text once for each key. `json_at_` returns to 0 with the next key, and
  // `json_pair_` is npos while no object is being read.
  for (; json_key_ < 2; ++json_key_, json_at_ = 0) {
    const std::string_view key = kKeys[json_key_];
    for (;;) {
      if (json_pair_ == npos) {
        const std::size_t p = tokens::find_from(t, key, json_at_);
        if (p == npos) break;
        json_at_ = p + 1;
        std::size_t i = p + key.size();
        while (i < t.size() && (t[i] == ' ' || t[i] == ':' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
        // A "data" that isn't followed by an object, such as one holding a string, is passed over
        // and the search goes on behind it.
        if (i >= t.size() || t[i] != '{') continue;
        json_pair_ = i + 1;
      }
      // The object's pairs, from where the last search stopped.
      std::size_t i = json_pair_;
      // Cleared here and set again when a pair is returned, so an object that ends without a find
      // leads back to the search for the next key.
      json_pair_ = npos;
      while (i < t.size() && t[i] != '}') {
        const std::size_t q = t.find_first_of("\"}", i);
        if (q == npos || t[q] == '}') break;
        const std::size_t name_end = t.find('"', q + 1);
        if (name_end == npos) break;
        std::size_t v = name_end + 1;
        while (v < t.size() && (t[v] == ' ' || t[v] == ':' || t[v] == '\n')) ++v;
        // A value that isn't a string ends the reading of this object.
        if (v >= t.size() || t[v] != '"') break;
        const std::size_t e = t.find('"', v + 1);
        if (e == npos) break;
        i = e + 1;
        if (v + 1 >= offset && e > v + 1 && !t.substr(v + 1, e - v - 1).starts_with("[REDACTED:")) {
          // Remembers the place behind this pair, so the next call goes on within the same object.
          json_pair_ = i;
          return set(q, v + 1, e);
        }
      }
    }
  }
  return Outcome::NoMatch;
}

// ---- settings named for a service or a key ------------------------------------------------------

namespace {

// Parts of a name that say what a setting describes rather than holds.
bool descriptive_name(std::string_view lower) {
  static constexpr std::string_view kEnds[] = {
      "version", "url",    "uri",    "host",     "hostname", "port",    "region", "site",    "endpoint",
      "domain",  "name",   "user",   "username", "email",    "path",    "dir",    "file",    "enabled",
      "timeout", "level",  "mode",   "env",      "org",      "project", "team",   "channel", "type",
      "format",  "length", "count",  "ttl",      "expiry",   "expires", "header", "scheme",  "algorithm",
      "algo",    "prefix", "suffix", "id_field", "index",    "size",    "limit"};
  // The word must be the name's end and a part of its own: "sentry_url" ends in "url" after a '_'
  // and counts, while in "curl" a letter stands before it and it doesn't.
  for (std::string_view e : kEnds) {
    if (lower.size() >= e.size() && lower.ends_with(e) &&
        (lower.size() == e.size() || !std::isalpha(static_cast<unsigned char>(lower[lower.size() - e.size() - 1]))))
      return true;
  }
  return false;
}

// Whether `word` stands in `lower` as a part of its own: at its start or after a separator, and
// ending at its end, a separator or a digit (client.auth, x-api-auth, signingKey once lowered
// needs the original case: `name`).
bool word_part(std::string_view name, std::string_view lower, std::string_view word) {
  // `name` and `lower` must be the same text at the same positions. In "signingKey", "key" is
  // found at 7 in the lowered form, and the capital 'K' after a small 'g' in the original makes it
  // a part. In "monkey" nothing does.
  for (std::size_t p = lower.find(word); p != npos; p = lower.find(word, p + 1)) {
    const bool starts =
        p == 0 || !std::isalpha(static_cast<unsigned char>(lower[p - 1])) ||
        (std::isupper(static_cast<unsigned char>(name[p])) && std::islower(static_cast<unsigned char>(name[p - 1])));
    const std::size_t e = p + word.size();
    const bool ends =
        e == lower.size() || !std::isalpha(static_cast<unsigned char>(lower[e])) ||
        (std::isupper(static_cast<unsigned char>(name[e])) && std::islower(static_cast<unsigned char>(name[e - 1])));
    if (starts && ends) return true;
  }
  return false;
}

// Expects lower case, and one of these pieces anywhere in the value is enough.
bool placeholder(std::string_view lower) {
  static constexpr std::string_view kWords[] = {"xxxx",  "example",  "changeme", "placeholder", "your_",
                                                "your-", "redacted", "dummy",    "sample",      "${",
                                                "{{",    "<",        "*****"};
  for (std::string_view w : kWords) {
    if (lower.find(w) != npos) return true;
  }
  return false;
}

// Checks for 8-4-4-4-12 hex digits in either case; which version of UUID it is doesn't matter.
bool uuid_shaped(std::string_view v) {
  if (v.size() != 36) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? v[i] != '-' : !in(class_of('H'), v[i])) return false;
  }
  return true;
}

}  // namespace

// Gives the number of the kind to mask the value under, or 0 to leave it. Cheap checks of the
// value come first, then the name is checked for words that rule a secret out, then for a service
// and last for a general word such as "key".
std::size_t setting_rule(std::string_view name, std::string_view value) {
  // The buffer below relies on these limits: a name of up to 100 characters is lowered at 0 and a
  // value of up to 200 at 100, so at most 300 of its 512 places are used. Raising a limit means
  // moving the value's place too, or the two would overlap.
  if (value.size() < 14 || value.size() > 200 || name.size() > 100) return 0;
  // Sidekiq's gem server credentials: 8 and 8 hex digits.
  if (value.size() == 17 && value[8] == ':' && all_of(value.substr(0, 8), kHex) && all_of(value.substr(9), kHex)) {
    for (std::size_t i = 0; i + 10 <= name.size(); ++i) {
      if (iequals_at(name, i, "contribsys")) return rule_of(kSidekiqSecret);
    }
    return 0;
  }
  // What the value is made of, first: most long values are no token (a path, a URL, words).
  const ClassTable& token = class_of('e');
  std::size_t alnums = 0, digits = 0, letters = 0;
  for (char c : value) {
    if (!in(token, c) && c != '+' && c != '/' && c != '~') return 0;
    alnums += alnum(c);
    digits += in(kDigit, c);
    letters += (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  }
  // A value without a digit is taken for words, and one that begins like a path or an option is no
  // token either.
  if (digits == 0 || value.front() == '/' || value.front() == '.' || value.front() == '~' || value.front() == '-')
    return 0;
  std::array<char, 512> buffer;
  const auto lowered = [&](std::string_view s, std::size_t at) {
    for (std::size_t i = 0; i < s.size(); ++i)
      buffer[at + i] = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
    return std::string_view(buffer.data() + at, s.size());
  };
  const std::string_view lower = lowered(name, 0);
  // Public keys are meant to be seen, so a name such as "stripe_publishable_key" is left alone.
  if (descriptive_name(lower) || lower.find("public") != npos || lower.find("publishable") != npos) return 0;
  const std::string_view lower_value = lowered(value.substr(0, 400), 100);
  if (placeholder(lower_value)) return 0;
  const bool uuid = uuid_shaped(value);
  // A service's credential: mostly letters and digits, or a UUID, with digits in it.
  for (const ServiceKeyword& s : kServices) {
    if (lower.find(s.word) == npos) continue;
    // At least 85 in 100 characters must be letters or digits. Of 20 characters, three others pass
    // (1700 against 1700) and four don't (1600). A UUID is let through whatever its share.
    if (!uuid && alnums * 100 < value.size() * 85) return 0;
    // Digits alone are let off, since ten different characters give at most 3.32 bits. The first
    // service named settles the matter: a value refused here isn't tried as a general key
    // afterwards.
    if (letters != 0 && !uuid && entropy(value) < 3.0) return 0;
    return rule_of(s.kind);
  }
  // A key's or an authorisation's value: as random as a generated secret.
  for (std::string_view w : {"key", "auth", "authorization", "creds", "access", "api"}) {
    if (!word_part(name, lower, w)) continue;
    // A general word proves less than a service's name, so the demands are higher: 16 to 150
    // characters, at least one letter, and 3.5 bits instead of 3 unless it is a UUID.
    if (value.size() > 150 || letters == 0 || value.size() < 16) return 0;
    if (!uuid && entropy(value) < 3.5) return 0;
    return rule_of(kGenericSecret);
  }
  return 0;
}

}  // namespace quarrin::policy::kinds
