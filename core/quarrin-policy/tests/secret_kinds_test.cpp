// The kinds of credential a public secret scanner knows, each with a made-up value of its real
// shape; password hashes, seed phrases and Kubernetes secrets; and the everyday outputs that stay
// as they are.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quarrin/policy/redactor.hpp"

namespace quarrin::policy::kinds_test {
namespace {

using policy::RedactionResult;
using policy::RedactionView;
using policy::SecretRedactor;

const SecretRedactor& redactor() {
  static const SecretRedactor r;
  return r;
}

// A made-up value from a shape: pieces joined by '|', each a literal, "uuid", or a class letter
// and a count (h64: 64 lower-case hex digits).
std::string made_up(std::string_view shape, unsigned seed) {
  static const std::map<char, std::string_view> kClasses{
      {'h', "0123456789abcdef"},
      {'H', "0123456789ABCDEF"},
      {'a', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
      {'l', "abcdefghijklmnopqrstuvwxyz0123456789"},
      {'L', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {'u', "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
      {'U', "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"},
      {'d', "0123456789"},
      {'w', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"},
      {'q', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_=-"},
      {'b', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
      {'e', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-"},
      {'x', "abcdefgh0123456789"},
      {'c', "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L"},
      {'k', "abcdefghijklmnopqrstuvwxyz0123456789-"},
      {'p', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"},
      {'z', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_~.-"},
      {'t', "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./"},
  };
  std::mt19937 rng(seed);
  const auto run = [&](char cls, std::size_t n) {
    const std::string_view alphabet = kClasses.at(cls);
    const std::string_view alnum = alphabet.substr(
        0, alphabet.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      // Letters and digits at the ends, so that a separator of the class never ends the value.
      const std::string_view from = i == 0 || i + 1 == n ? alnum : alphabet;
      out += from[rng() % from.size()];
    }
    // A digit and a letter in the middle where the class has both, as generated values have.
    const std::size_t digit = alphabet.find_first_of("0123456789");
    const std::size_t letter = alphabet.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    if (n >= 4 && digit != std::string_view::npos && letter != std::string_view::npos) {
      out[n / 2] = alphabet[digit + rng() % 10 % (alphabet.size() - digit)];
      if (out[n / 2] < '0' || out[n / 2] > '9') out[n / 2] = '7';
      out[n / 2 + 1] = alphabet[letter];
    }
    return out;
  };
  std::string value;
  for (std::size_t at = 0; at <= shape.size();) {
    std::size_t end = shape.find('|', at);
    if (end == std::string_view::npos) end = shape.size();
    const std::string_view piece = shape.substr(at, end - at);
    at = end + 1;
    if (piece == "uuid") {
      value += run('h', 8) + "-" + run('h', 4) + "-4" + run('h', 3) + "-a" + run('h', 3) + "-" + run('h', 12);
    } else if (piece.size() >= 2 && kClasses.count(piece[0]) &&
               piece.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      value += run(piece[0], static_cast<std::size_t>(std::stoul(std::string(piece.substr(1)))));
    } else {
      value += piece;
    }
  }
  return value;
}

struct KindCase {
  std::string_view id;
  std::string_view before;  // the text around the value
  std::string_view shape;   // the value (made_up)
  std::string_view after = "\n";
};

// One case for each kind of secret-kinds.txt, and the kinds named besides.
const std::vector<KindCase>& kind_cases() {
  static const std::vector<KindCase> cases = {
      {"1password-secret-key", "Secret Key: ", "A3-|u6|-|u11|-|u5|-|u5|-|u5"},
      {"1password-service-account-token", "token: ", "ops_eyJ|b300"},
      {"adafruit-api-key", "ADAFRUIT_IO_KEY=", "l32"},
      {"adobe-client-id", "ADOBE_CLIENT_ID=", "h32"},
      {"adobe-client-secret", "secret p8e-", "l32"},
      {"age-secret-key", "# created: 2026-01-01\n", "AGE-SECRET-KEY-1|c58"},
      {"airtable-api-key", "AIRTABLE_KEY=", "a17"},
      {"airtable-personnal-access-token", "curl -H 'Authorization: Bearer' ", "pat|a14|.|h64"},
      {"algolia-api-key", "ALGOLIA_ADMIN_KEY=", "l32"},
      {"alibaba-access-key-id", "id: ", "LTAI|a20"},
      {"alibaba-secret-key", "alibaba_key: ", "a30"},
      {"anthropic-admin-api-key", "", "sk-ant-admin01-|w93|AA"},
      {"anthropic-api-key", "", "sk-ant-api03-|w93|AA"},
      {"artifactory-api-key", "", "AKCp|a69"},
      {"artifactory-reference-token", "", "cmVmd|a59"},
      {"asana-client-id", "ASANA_CLIENT_ID=", "d16"},
      {"asana-client-secret", "asana.key=", "l32"},
      {"atlassian-api-token", "", "ATATT3|q186"},
      {"authress-service-client-access-key", "", "sc_|l10|.|l5|.acc_|l20|.|a40"},
      {"aws-access-token", "", "ABIA|U16"},
      {"aws-amazon-bedrock-api-key-long-lived", "", "ABSK|b120"},
      {"aws-amazon-bedrock-api-key-short-lived", "", "bedrock-api-key-YmVkcm9jay5hbWF6b25hd3MuY29t|b100"},
      {"azure-ad-client-secret", "client secret ", "a3|8Q~|z34", " set\n"},
      {"beamer-api-token", "beamer_key=", "b_|a44"},
      {"bitbucket-client-id", "BITBUCKET_CLIENT_ID=", "l32"},
      {"bitbucket-client-secret", "bitbucket_key=", "q64"},
      {"bittrex-access-key", "BITTREX_KEY=", "l32"},
      {"bittrex-secret-key", "BITTREX_SIGNING=", "l32"},
      {"cisco-meraki-api-key", "MERAKI_DASHBOARD_KEY=", "h40"},
      {"clickhouse-cloud-api-secret-key", "", "4b1d|a38"},
      {"clojars-api-token", "", "CLOJARS_|l60"},
      {"cloudflare-api-key", "CLOUDFLARE_KEY=", "w40"},
      {"cloudflare-global-api-key", "cloudflare_global=", "h37"},
      {"cloudflare-origin-ca-key", "", "v1.0-|h24|-|h146"},
      {"codecov-access-token", "CODECOV_UPLOAD=", "l32"},
      {"cohere-api-token", "COHERE_KEY=", "a40"},
      {"coinbase-access-token", "COINBASE_KEY=", "w64"},
      {"confluent-access-token", "CONFLUENT_CLOUD_KEY=", "l16"},
      {"confluent-secret-key", "CONFLUENT_SIGNING=", "l64"},
      {"contentful-delivery-api-token", "CONTENTFUL_DELIVERY=", "q43"},
      {"curl-auth-header", "curl -H 'X-Api-Key: ", "a32", "' https://api.invalid/v1\n"},
      {"curl-auth-user", "curl -u admin:", "a16", " https://api.invalid/v1\n"},
      {"databricks-api-token", "", "dapi|h32"},
      {"datadog-access-token", "DATADOG_APP=", "l40"},
      {"defined-networking-api-token", "", "dnkey-|q26|-|q52"},
      {"digitalocean-access-token", "", "doo_v1_|h64"},
      {"digitalocean-pat", "", "dop_v1_|h64"},
      {"digitalocean-refresh-token", "", "dor_v1_|h64"},
      {"discord-api-token", "DISCORD_BOT=", "h64"},
      {"discord-client-id", "DISCORD_CLIENT_ID=", "d18"},
      {"discord-client-secret", "discord.oauth=", "q32"},
      {"doppler-api-token", "", "dp.pt.|a43"},
      {"droneci-access-token", "DRONECI_KEY=", "l32"},
      {"dropbox-api-token", "DROPBOX_KEY=", "l15"},
      {"dropbox-long-lived-api-token", "DROPBOX_LONG=", "l11|AAAAAAAAAA|q43"},
      {"dropbox-short-lived-api-token", "DROPBOX_SHORT=", "sl.|q135"},
      {"duffel-api-token", "", "duffel_test_|q43"},
      {"dynatrace-api-token", "", "dt0c01.|u24|.|a64"},
      {"easypost-api-token", "", "EZAK|a54"},
      {"easypost-test-api-token", "", "EZTK|a54"},
      {"etsy-access-token", "ETSY_KEY=", "l24"},
      {"facebook-access-token", "", "d15|%7C|w32"},
      {"facebook-page-access-token", "", "EAAM|a120"},
      {"facebook-secret", "FACEBOOK_APP=", "h32"},
      {"fastly-api-token", "FASTLY_KEY=", "q32"},
      {"finicity-api-token", "FINICITY_APP_KEY=", "h32"},
      {"finicity-client-secret", "finicity_client=", "l20"},
      {"finnhub-access-token", "FINNHUB_KEY=", "l20"},
      {"flickr-access-token", "FLICKR_KEY=", "l32"},
      {"flutterwave-encryption-key", "", "FLWSECK_TEST-|x12"},
      {"flutterwave-public-key", "", "FLWPUBK_TEST-|x32|-X"},
      {"flutterwave-secret-key", "", "FLWSECK_TEST-|x32|-X"},
      {"flyio-access-token", "", "fo1_|w43"},
      {"frameio-api-token", "", "fio-u-|q64"},
      {"freemius-secret-key", "'secret_key' => '", "sk_|a29", "',\n"},
      {"freshbooks-access-token", "FRESHBOOKS_KEY=", "l64"},
      {"gcp-api-key", "", "AIza|w35"},
      {"generic-api-key", "client_key = \"", "a32", "\"\n"},
      {"github-app-token", "", "ghs_|a36"},
      {"github-fine-grained-pat", "", "github_pat_|a82"},
      {"github-oauth", "", "gho_|a36"},
      {"github-pat", "", "ghp_|a36"},
      {"github-refresh-token", "", "ghr_|a36"},
      {"gitlab-cicd-job-token", "", "glcbt-|a24"},
      {"gitlab-deploy-token", "", "gldt-|a20"},
      {"gitlab-feature-flag-client-token", "", "glffct-|a20"},
      {"gitlab-feed-token", "", "glft-|a20"},
      {"gitlab-incoming-mail-token", "", "glimt-|a25"},
      {"gitlab-kubernetes-agent-token", "", "glagent-|a50"},
      {"gitlab-oauth-app-secret", "", "gloas-|a64"},
      {"gitlab-pat", "", "glpat-|a20"},
      {"gitlab-pat-routable", "", "glpat-|a27|.01.|l9"},
      {"gitlab-ptt", "", "glptt-|h40"},
      {"gitlab-rrt", "", "GR1348941|a20"},
      {"gitlab-runner-authentication-token", "", "glrt-|a20"},
      {"gitlab-runner-authentication-token-routable", "", "glrt-t1_|a27"},
      {"gitlab-scim-token", "", "glsoat-|a20"},
      {"gitlab-session-cookie", "_gitlab_session=", "l32"},
      {"gitter-access-token", "GITTER_KEY=", "w40"},
      {"gocardless-api-token", "GOCARDLESS_KEY=", "live_|q40"},
      {"grafana-api-key", "", "eyJrIjoi|a80"},
      {"grafana-cloud-api-token", "", "glc_|a40"},
      {"grafana-service-account-token", "", "glsa_|a32|_|h8"},
      {"harness-api-key", "", "pat.|w22|.|a24|.|a20"},
      {"hashicorp-tf-api-token", "", "a14|.atlasv1.|q64"},
      {"hashicorp-tf-password", "administrator_login_password = \"", "a16", "\"\n"},
      {"heroku-api-key", "HEROKU_KEY=", "uuid"},
      {"heroku-api-key-v2", "", "HRKU-AA|w58"},
      {"hubspot-api-key", "hubspot_key: ", "uuid"},
      {"huggingface-access-token", "", "hf_|L34"},
      {"huggingface-organization-api-token", "", "api_org_|L34"},
      {"infracost-api-token", "", "ico-|a32"},
      {"intercom-api-key", "INTERCOM_KEY=", "q60"},
      {"intra42-client-secret", "", "s-s4t2ud-|h64"},
      {"jfrog-api-key", "JFROG_KEY=", "l73"},
      {"jfrog-identity-token", "artifactory_identity=", "l64"},
      {"jwt", "", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJjYW5hcnkifQ.|w43"},
      {"jwt-base64", "",
       "ZXlKaGJHY2lPaUpJVXpJMU5pSjkuZXlKemRXSWlPaUpqWVc1aGNua2lmUS5TZmxLeHdSSlNNZUtLRjJRVDRmd3BNZUpmMzZQT2s2eUpWX2FkUXNzdzVj"},
      {"kraken-access-token", "KRAKEN_KEY=", "b86"},
      {"kubernetes-secret-yaml",
       "apiVersion: v1\ndata:\n  api: ", "a24|==", "\nkind: Secret\nmetadata:\n  name: app\n"},
      {"kucoin-access-token", "KUCOIN_KEY=", "h24"},
      {"kucoin-secret-key", "KUCOIN_SIGNING=", "uuid"},
      {"launchdarkly-access-token", "LAUNCHDARKLY_SDK=", "q40"},
      {"linear-api-key", "", "lin_api_|a40"},
      {"linear-client-secret", "LINEAR_CLIENT=", "h32"},
      {"linkedin-client-id", "LINKEDIN_CLIENT_ID=", "l14"},
      {"linkedin-client-secret", "linkedin.client=", "l16"},
      {"lob-api-key", "", "live_|h35"},
      {"lob-pub-api-key", "", "test_pub_|h31"},
      {"looker-client-id", "LOOKER_CLIENT_ID=", "l20"},
      {"looker-client-secret", "LOOKER_CLIENT=", "l24"},
      {"mailchimp-api-key", "", "h32|-us12"},
      {"mailgun-private-api-token", "", "key-|h32"},
      {"mailgun-pub-key", "", "pubkey-|h32"},
      {"mailgun-signing-key", "", "h32|-|h8|-|h8"},
      {"mapbox-api-token", "", "pk.eyJ|w60|.|w22"},
      {"mattermost-access-token", "MATTERMOST_KEY=", "l26"},
      {"maxmind-license-key", "", "a6|_|a29|_mmk"},
      {"messagebird-api-token", "MESSAGEBIRD_KEY=", "l25"},
      {"messagebird-client-id", "messagebird_client=", "uuid"},
      {"microsoft-teams-webhook", "https://contoso.webhook.office.com/webhookb2/",
       "uuid|@|uuid|/IncomingWebhook/|h32|/|uuid"},
      {"netlify-access-token", "NETLIFY_KEY=", "q43"},
      {"new-relic-browser-api-token", "", "NRJS-|h19"},
      {"new-relic-insert-key", "", "NRII-|k32"},
      {"new-relic-user-api-id", "NEW_RELIC_ACCOUNT=", "l64"},
      {"new-relic-user-api-key", "", "NRAK-|U27"},
      {"notion-api-token", "", "ntn_|d11|a35"},
      {"npm-access-token", "", "npm_|a36"},
      {"nuget-config-password", "<add key=\"ClearTextPassword\" value=\"", "a16", "\" />\n"},
      {"nytimes-access-token", "NYTIMES_KEY=", "q32"},
      {"octopus-deploy-api-key", "", "API-|U26"},
      {"okta-access-token", "OKTA_KEY=", "00|q40"},
      {"openai-api-key", "", "sk-proj-|w74|T3BlbkFJ|w74"},
      {"openshift-user-token", "", "sha256~|w43"},
      {"perplexity-api-key", "", "pplx-|a48"},
      {"pkcs12-file", "", ""},  // a file: SecretKinds.AKeyStoreOrAnyBinaryFileProvesNothing
      {"plaid-api-token", "PLAID_KEY=", "access-sandbox-|uuid"},
      {"plaid-client-id", "PLAID_CLIENT_ID=", "l24"},
      {"plaid-secret-key", "PLAID_SIGNING=", "l30"},
      {"planetscale-api-token", "", "pscale_tkn_|e43"},
      {"planetscale-oauth-token", "", "pscale_oauth_|e43"},
      {"planetscale-password", "", "pscale_pw_|e43"},
      {"postman-api-token", "", "PMAK-|h24|-|h34"},
      {"prefect-api-token", "", "pnu_|a36"},
      {"private-key", "-----BEGIN PRIVATE KEY-----\n", "b64|\n|b64|\n|b40", "\n-----END PRIVATE KEY-----\n"},
      {"privateai-api-token", "PRIVATEAI_KEY=", "l32"},
      {"pulumi-api-token", "", "pul-|h40"},
      {"pypi-upload-token", "", "pypi-AgEIcHlwaS5vcmc|w70"},
      {"rapidapi-access-token", "RAPIDAPI_KEY=", "w50"},
      {"readme-api-token", "", "rdme_|l70"},
      {"rubygems-api-token", "", "rubygems_|h48"},
      {"scalingo-api-token", "", "tk-us-|w48"},
      {"sendbird-access-id", "SENDBIRD_APP_ID=", "uuid"},
      {"sendbird-access-token", "SENDBIRD_KEY=", "h40"},
      {"sendgrid-api-token", "", "SG.|w22|.|w43"},
      {"sendinblue-api-token", "", "xkeysib-|h64|-|a16"},
      {"sentry-access-token", "SENTRY_AUTH=", "h64"},
      {"sentry-org-token", "", "sntrys_eyJpYXQiO|b60|_|b43"},
      {"sentry-user-token", "", "sntryu_|h64"},
      {"settlemint-application-access-token", "", "sm_aat_|a16"},
      {"settlemint-personal-access-token", "", "sm_pat_|a16"},
      {"settlemint-service-access-token", "", "sm_sat_|a16"},
      {"shippo-api-token", "", "shippo_live_|h40"},
      {"shopify-access-token", "", "shpat_|h32"},
      {"shopify-custom-access-token", "", "shpca_|h32"},
      {"shopify-private-app-access-token", "", "shppa_|h32"},
      {"shopify-shared-secret", "", "shpss_|h32"},
      {"sidekiq-secret", "BUNDLE_ENTERPRISE__CONTRIBSYS__COM=", "h8|:|h8"},
      {"sidekiq-sensitive-url", "https://", "h8|:|h8", "@gems.contribsys.com/\n"},
      {"slack-app-token", "", "xapp-1-A|U10|-|d13|-|h64"},
      {"slack-bot-token", "", "xoxb-|d12|-|d12|-|a24"},
      {"slack-config-access-token", "", "xoxe.xoxp-1-|a163"},
      {"slack-config-refresh-token", "", "xoxe-1-|a146"},
      {"slack-legacy-bot-token", "", "xoxb-|d10|-|a24"},
      {"slack-legacy-token", "", "xoxs-|d10|-|d10|-|d12|-|h64"},
      {"slack-legacy-workspace-token", "", "xoxa-2-|a40"},
      {"slack-user-token", "", "xoxp-|d12|-|d12|-|d12|-|h32"},
      {"slack-webhook-url", "https://hooks.slack.com/services/T", "U8|/B|U8|/|a24"},
      {"snyk-api-token", "SNYK_KEY=", "uuid"},
      {"sonar-api-token", "", "squ_|h40"},
      {"sourcegraph-access-token", "", "sgp_|h16|_|h40"},
      {"square-access-token", "", "sq0atp-|w22"},
      {"squarespace-access-token", "SQUARESPACE_KEY=", "uuid"},
      {"stripe-access-token", "", "rk_live_|a32"},
      {"sumologic-access-id", "SUMO_ACCESS_ID=", "su|a12"},
      {"sumologic-access-token", "SUMO_ACCESS=", "a64"},
      {"telegram-bot-api-token", "", "d10|:AA|w33"},
      {"travisci-access-token", "TRAVIS_KEY=", "a22"},
      {"twilio-api-key", "", "SK|h32"},
      {"twitch-api-token", "TWITCH_KEY=", "l30"},
      {"twitter-access-secret", "TWITTER_ACCESS=", "a45"},
      {"twitter-access-token", "twitter_oauth=", "d19|-|a30"},
      {"twitter-api-key", "TWITTER_CONSUMER=", "a25"},
      {"twitter-api-secret", "twitter.consumer=", "a50"},
      {"twitter-bearer-token", "", "AAAAAAAAAAAAAAAAAAAAAA|p90"},
      {"typeform-api-token", "", "tfp_|e59"},
      {"vault-batch-token", "", "hvb.|w138"},
      {"vault-service-token", "", "hvs.|w90"},
      {"yandex-access-token", "", "t1.|w40|.|w86"},
      {"yandex-api-key", "", "AQVN|w36"},
      {"yandex-aws-access-token", "YANDEX_ACCESS=", "YC|w38"},
      {"zendesk-secret-key", "ZENDESK_KEY=", "a40"},
      // Named besides: password hashes, a seed phrase, the tokens of Tailscale and Discord's bots,
      // a Sentry DSN's key.
      {"htpasswd-bcrypt", "admin:", "$2y$05$|t53"},
      {"shadow-sha512-crypt", "canary:", "$6$saltsalt$|t86", ":19000:0:99999:7:::\n"},
      {"shadow-yescrypt", "canary:", "$y$j9T$|t22|$|t43", ":19000:0:99999:7:::\n"},
      {"htpasswd-md5-crypt", "deploy:", "$apr1$a1b2c3d4$|t22"},
      {"htpasswd-sha", "deploy:", "{SHA}|b27|="},
      {"tailscale-auth-key", "TS_AUTHKEY=", "tskey-auth-|a12|-|a28"},
      {"discord-bot-token", "", "MTk4NjIyNDgzNDcxOTI1MjQ4.|w6|.|w27"},
      {"sentry-dsn", "SENTRY_DSN=https://", "h32", "@o123456.ingest.sentry.io/123\n"},
      {"bip39-seed-phrase",
       "seed: ", "abandon ability able about above absent absorb abstract absurd abuse access accident"},
  };
  return cases;
}

std::vector<std::string> listed_kinds() {
  std::ifstream in(std::string(QUARRIN_TEST_DATA_DIR) + "/secret_kinds.txt");
  std::vector<std::string> ids;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') ids.push_back(line);
  }
  return ids;
}

// Each kind's value is masked: no twelve characters of it in a row are left (its prefix aside).
TEST(SecretKinds, EachKindOfAPublicScannerIsMasked) {
  std::set<std::string_view> covered;
  for (const KindCase& c : kind_cases()) covered.insert(c.id);
  const std::vector<std::string> listed = listed_kinds();
  ASSERT_EQ(listed.size(), 222u);
  for (const std::string& id : listed) EXPECT_TRUE(covered.count(id)) << "no case for " << id;
  unsigned seed = 1;
  for (const KindCase& c : kind_cases()) {
    if (c.shape.empty()) continue;
    const std::string value = made_up(c.shape, ++seed);
    const std::string text = std::string(c.before) + value + std::string(c.after);
    const RedactionResult r = redactor().redact(text);
    EXPECT_GT(r.count, 0u) << c.id << "\n" << text;
    for (std::size_t i = std::min<std::size_t>(8, value.size() >= 12 ? value.size() - 12 : 0); i + 12 <= value.size();
         ++i) {
      if (r.text.find(value.substr(i, 12)) != std::string::npos) {
        ADD_FAILURE() << c.id << " shows " << value.substr(i, 12) << "\n" << r.text;
        break;
      }
    }
    // Once masked, masked again it stays as it is.
    EXPECT_EQ(redactor().redact(r.text).count, 0u) << c.id << "\n" << r.text;
  }
}

// The kinds the tags name: each the service's own, so that the operator's card says which.
TEST(SecretKinds, EachMatchNamesItsKind) {
  const auto kinds_of = [](const std::string& text) { return redactor().redact(text).kinds; };
  EXPECT_EQ(kinds_of(made_up("dop_v1_|h64", 3) + " " + made_up("shpat_|h32", 4)),
            (std::vector<std::string>{"DIGITALOCEAN_TOKEN", "SHOPIFY_TOKEN"}));
  EXPECT_EQ(kinds_of("DISCORD_CLIENT_ID=" + made_up("d18", 5)), (std::vector<std::string>{"DISCORD_SECRET"}));
  EXPECT_EQ(kinds_of("admin:" + made_up("$2b$12$|t53", 6)), (std::vector<std::string>{"PASSWORD_HASH"}));
  const RedactionResult r = redactor().redact("x " + made_up("glsa_|a32|_|h8", 7) + " y");
  EXPECT_EQ(r.text, "x [REDACTED:GRAFANA_TOKEN] y");
}

// Outputs an agent reads every day hold none of those shapes: listings, logs with ids and
// hashes, code, configuration and prose stay as they are.
TEST(SecretKinds, EverydayOutputsStayUnmasked) {
  const std::vector<std::string> texts = {
      "drwxr-xr-x  2 deploy deploy  4096 Mar  3 12:01 releases\n-rw-r--r-- 1 root root 18421 Mar  3 nginx.conf\n",
      "commit 5f2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d\nAuthor: Dev <dev@example.org>\nDate:   Mon Mar 3\n\n"
      "    Fix the retry loop\n\ncommit 9a8b7c6d5e4f30211f2e3d4c5b6a79881726354a\n",
      "index 83db48f..bf269f4 100644\n--- a/src/main.go\n+++ b/src/main.go\n@@ -1,3 +1,4 @@\n",
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08  release.tar.gz\n",
      "REPOSITORY   TAG   IMAGE ID       CREATED\nnginx        1.25  sha256:a8758716bb6a 2 weeks ago\n"
      "nginx@sha256:4c0fdaa8b6341bfdeca5f18f7837462c80cff90527ee35ef185571e1c327beac\n",
      "2024-03-03T12:00:01.123Z INFO api.request method=GET path=/v1/items status=200 duration_ms=13 "
      "request_id=7c1e2f3a-9b8d-4c6e-a5f4-3b2a1c0d9e8f trace_id=4bf92f3577b34da6a3ce929d0e0e4736\n",
      "Mar  3 12:00:02 web1 sshd[2211]: Accepted publickey for deploy from 10.0.0.5 port 52114 ssh2: ED25519 "
      "SHA256:Tfn6xJ0Yb0Lk3Pq9Zr2Wc8Vn5Mb7Xa1Sd4Fg6Hj8Kl0\n",
      "root       1234  0.3  1.2 812340 98232 ?  Ssl  Mar02  12:03 /usr/bin/dockerd -H fd:// "
      "--containerd=/run/containerd/containerd.sock\n",
      "NAME                        READY   STATUS    RESTARTS   AGE\napi-7d9f8b6c5d-x2k4p        1/1     "
      "Running   0          3d\nworker-5c6b7d8e9f-qq8zt     1/1     Running   2          3d\n",
      "{\"name\": \"app\", \"version\": \"1.4.2\", \"key\": \"app.settings.title\", \"cache_key\": \"user-profile-v2\", "
      "\"integrity\": \"sha512-abcd1234\", \"resolved\": \"https://registry.npmjs.org/a/-/a-1.0.0.tgz\"}\n",
      "func main() {\n\tctx, cancel := context.WithTimeout(context.Background(), 5*time.Second)\n\tdefer cancel()\n"
      "\tkey := fmt.Sprintf(\"%s/%d\", prefix, id)\n}\n",
      "$config = ['driver' => 'mysql', 'host' => '127.0.0.1', 'charset' => 'utf8mb4_unicode_ci'];\n",
      "for f in \"$@\"; do echo \"$1 $HOME $PWD\"; done\nprice: $5.00 and $12.50\nPS1='\\u@\\h:\\w\\$ '\n",
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin\nHOME=/home/deploy\nLANG=en_US.UTF-8\n"
      "SSH_CONNECTION=10.0.0.5 52114 10.0.0.9 22\nXDG_SESSION_ID=1234567890123456\n",
      "root:x:0:0:root:/root:/bin/bash\ndeploy:x:1000:1000:Deploy,,,:/home/deploy:/bin/bash\n",
      "The release went out on Monday after a long review; we agree the rules about access and the\n"
      "audit are able to absorb the change, above all the actual account work.\n",
      "primary_key: id\nsort_key: created_at\naccess: public\napi_version: 2023-10-16\nauth_method: publickey\n"
      "key_fingerprint: SHA256:Tfn6xJ0Yb0Lk3Pq9Zr2Wc8Vn5Mb7Xa1Sd4Fg6Hj8Kl0\n",
      "  File \"/srv/app/worker.py\", line 42, in run\n    raise ValueError(f\"bad id {item_id}\")\n"
      "ValueError: bad id 3f2a9c1e7b6d\n",
      "x86_64-linux-gnu-gcc -O2 -fstack-protector-strong -Wformat -Werror=format-security main.c\n",
      "Filesystem      Size  Used Avail Use% Mounted on\n/dev/nvme0n1p2  468G  201G  244G  46% /\n",
      "ii  libssl3:amd64  3.0.15-1~deb12u1  amd64  Secure Sockets Layer toolkit - shared libraries\n",
      "apiVersion: v1\nkind: ConfigMap\ndata:\n  LOG_LEVEL: info\n  FEATURE_FLAGS: search,export\n",
      "select id, name from users where created_at > now() - interval '1 day';\n",
      "SK_LIVE_MODE=false\nkey-value store ready\ntest_suite_passed\nAPI-GATEWAY-PROD-ENDPOINT-01\n",
  };
  for (const std::string& text : texts) {
    const RedactionResult r = redactor().redact(text);
    EXPECT_EQ(r.count, 0u) << text << "\n→\n" << r.text;
  }
}

// Crafted runs of what each scanner looks for cost time in proportion to the text: each of these
// megabytes is read in well under the suite's time-out, and masked once it stays so.
TEST(SecretKinds, CraftedTextCostsTimeInProportionToItsLength) {
  for (std::string unit : {"dop_v1_", "$2y$05$", "$6$", "abandon ", "able able able ", "kind: Secret\ndata:\n a: b\n",
                           "\"data\": {\"a\": \"b\", ", "DISCORD_KEY=", "x=aaaaaaaaaaaaaaa1", "AAAAAAAAAAAAAAAAAAAAAAA",
                           "a.b.c.", "Q~Q~Q~", "{SHA}", "MTk4NjIyNDgzNDcxOTI1MjQ4."}) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    const RedactionView once = redactor().redact_cow(text);
    EXPECT_EQ(redactor().redact(once.text.view()).count, 0u) << unit;
  }
}

}  // namespace
}  // namespace quarrin::policy::kinds_test
