// The secret redactor: each pass and its exceptions, the order of kinds, secrets found again in
// other forms, and that a second redaction changes nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>

#include "quarrin/policy/redactor.hpp"
#include "key_variants.hpp"
#include "quarrin/testing/peers.hpp"
#include "support.hpp"
#include "secret_tokens.hpp"

namespace quarrin::policy {
namespace {

using V = std::vector<std::string>;

const SecretRedactor& redactor() {
  static const SecretRedactor r;
  return r;
}

std::string b64(std::string_view s) {
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
  }
  if (i + 1 == s.size()) {
    const unsigned v = (unsigned char)s[i] << 16;
    out += {kA[v >> 18], kA[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], '='};
  }
  return out;
}

const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAxd3LQb8fake0key0body0line0one\nAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e\n"
    "-----END RSA PRIVATE KEY-----";
const std::string kSlack = "xoxb-1234567890-abcdefghij";
const std::string kAws = "AKIAIOSFODNN7EXAMPLE";
const std::string kApi = "sk-" + std::string(24, 'A');
const std::string kGithub = "ghp_" + std::string(36, 'b');
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXBhcnQ";

struct Case {
  std::string in;
  std::string out;
  std::uint64_t count;
  V kinds;
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const RedactionResult r = redactor().redact(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.count, c.count) << c.in;
    EXPECT_EQ(r.kinds, c.kinds) << c.in;
  }
}

TEST(Redactor, CleanTextIsTheInputItself) {
  const std::string clean = "total 12\ndrwxr-xr-x 2 root root 4096 /etc\na password prompt follows\n";
  RedactionView v = redactor().redact_cow(clean);
  EXPECT_FALSE(v.text.changed());
  EXPECT_EQ(v.text.view().data(), clean.data());
  EXPECT_EQ(v.count, 0u);
  EXPECT_TRUE(v.kinds.empty());
  EXPECT_EQ(redactor().redact("").text, "");
  EXPECT_EQ(redactor().redact(clean).text, clean);
}

TEST(Redactor, FixedTagPasses) {
  expect_cases({
      {"k1\n" + kPem + "\nbetween\n" + kPem + "\n",
       "k1\n[REDACTED:PEM_PRIVATE_KEY]\nbetween\n[REDACTED:PEM_PRIVATE_KEY]\n",
       2,
       {"PEM_PRIVATE_KEY"}},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nabc\n-----END PGP PRIVATE KEY BLOCK-----",
       "[REDACTED:PEM_PRIVATE_KEY]",
       1,
       {"PEM_PRIVATE_KEY"}},
      {"id " + kAws + " ok", "id [REDACTED:AWS_ACCESS_KEY] ok", 1, {"AWS_ACCESS_KEY"}},
      {"x" + kAws, "x" + kAws, 0, {}},  // not word-bounded
      {kAws + "0", kAws + "0", 0, {}},  // longer run
      {"key " + kApi, "key [REDACTED:API_KEY]", 1, {"API_KEY"}},
      {"sk_live_" + std::string(20, '9'), "[REDACTED:API_KEY]", 1, {"API_KEY"}},
      {"sk-short", "sk-short", 0, {}},
      {kGithub + " github_pat_" + std::string(22, 'x'),
       "[REDACTED:GITHUB_TOKEN] [REDACTED:GITHUB_TOKEN]",
       2,
       {"GITHUB_TOKEN"}},
      {"t=" + kSlack, "t=[REDACTED:SLACK_TOKEN]", 1, {"SLACK_TOKEN"}},
      {"jwt " + kJwt, "jwt [REDACTED:JWT]", 1, {"JWT"}},
  });
}

TEST(Redactor, BearerHeadersAndDatabaseUris) {
  expect_cases({
      {"Authorization: Bearer abcdefg", "Authorization: Bearer abcdefg", 0, {}},
      {"Authorization: Bearer abcdefgh", "Authorization: Bearer [REDACTED:BEARER_TOKEN]", 1, {"BEARER_TOKEN"}},
      {"authorization:bearer   abc.def-ghi", "authorization:bearer   [REDACTED:BEARER_TOKEN]", 1, {"BEARER_TOKEN"}},
      {R"({"Authorization": "Bearer tok_123456789"})",
       R"({"Authorization": "Bearer [REDACTED:BEARER_TOKEN]"})",
       1,
       {"BEARER_TOKEN"}},
      // A JSON web token used as a bearer token is a bearer token; a GitHub token is tagged earlier.
      {"Authorization: Bearer " + kJwt, "Authorization: Bearer [REDACTED:BEARER_TOKEN]", 1, {"BEARER_TOKEN"}},
      {"Authorization: Bearer " + kGithub, "Authorization: Bearer [REDACTED:GITHUB_TOKEN]", 1, {"GITHUB_TOKEN"}},
      {"postgres://app:s3cr3t-pw@db:5432/x", "postgres://app:[REDACTED:DB_PASSWORD]@db:5432/x", 1, {"DB_URI_PASSWORD"}},
      {"mongodb+srv://:pw1234@c0/x", "mongodb+srv://:[REDACTED:DB_PASSWORD]@c0/x", 1, {"DB_URI_PASSWORD"}},
      {"redis://u:[REDACTED:DB_PASSWORD]@h", "redis://u:[REDACTED:DB_PASSWORD]@h", 0, {}},
  });
}

TEST(Redactor, PeerLinkSecrets) {
  expect_cases({
      {"quarrin://brisle/ssh/x?code=[REDACTED]", "quarrin://brisle/ssh/x?code=[REDACTED]", 0, {}},
      {"brisle://connect/ABCD-1234", "brisle://connect/[REDACTED:BRISLE_SECRET]", 1, {"BRISLE_SECRET"}},
      {"brisle://connect/ABCD1234 next", "brisle://connect/[REDACTED:BRISLE_SECRET] next", 1, {"BRISLE_SECRET"}},
      {"brisle://connect/123456789", "brisle://connect/123456789", 0, {}},
      {"https://hub/x?ak=abc&passcode=999&y=1 brisle://assist/wxyz9876",
       "https://hub/x?ak=[REDACTED:BRISLE_SECRET]&passcode=[REDACTED:BRISLE_SECRET]&y=1 "
       "brisle://assist/[REDACTED:BRISLE_SECRET]",
       3,
       {"BRISLE_SECRET"}},
  });
}

TEST(Redactor, SecretNamedSettings) {
  expect_cases({
      {R"(DB_PASSWORD="abcdefgh")", R"(DB_PASSWORD="[REDACTED:SECRET]")", 1, {"ENV_SECRET"}},
      {"api_key='abcd1234'", "api_key='[REDACTED:SECRET]'", 1, {"ENV_SECRET"}},
      {"export GITLAB_TOKEN=glxyz1234; echo", "export GITLAB_TOKEN=[REDACTED:SECRET]; echo", 1, {"ENV_SECRET"}},
      {R"("client_secret": "q1w2e3r4t5")", R"("client_secret": "[REDACTED:SECRET]")", 1, {"ENV_SECRET"}},
      {"PASSWORD=abc", "PASSWORD=abc", 0, {}},
      {"PASSWORD=null SECRET=None TOKEN=TRUE", "PASSWORD=null SECRET=None TOKEN=TRUE", 0, {}},
      {"TOKEN_TTL=3600 PASSWORD_MIN_LENGTH=12 JWT_SECRET_ALGORITHM=HS256 API_KEY_HEADER=X-Api-Key",
       "TOKEN_TTL=3600 PASSWORD_MIN_LENGTH=12 JWT_SECRET_ALGORITHM=HS256 API_KEY_HEADER=X-Api-Key",
       0,
       {}},
      {"DB_PASSWORD=Ordinary99", "DB_PASSWORD=[REDACTED:SECRET]", 1, {"ENV_SECRET"}},
      {"OPENAI_API_KEY=" + kApi, "OPENAI_API_KEY=[REDACTED:API_KEY]", 1, {"API_KEY"}},
  });
}

TEST(Redactor, KindsFollowPassOrder) {
  EXPECT_EQ(redactor().redact(kPem + " " + kSlack).kinds, (V{"PEM_PRIVATE_KEY", "SLACK_TOKEN"}));
  EXPECT_EQ(redactor().redact(kSlack + " " + kPem).kinds, (V{"PEM_PRIVATE_KEY", "SLACK_TOKEN"}));
}

TEST(Redactor, AFoundSecretIsMaskedInItsOtherForms) {
  const std::string pw = "hunter2-Secret!";
  const std::string text = "DB_PASSWORD=" + pw + "\nmysql -uadmin -p" + pw + " db\nhttps://admin:" + pw +
                           "@git.example/x\nhttps://admin:hunter2-Secret%21@h\nAuthorization: Basic " +
                           b64("admin:" + pw) + "\nX-Seen: " + b64(pw) + "\n";
  const RedactionResult r = redactor().redact(text);
  EXPECT_EQ(r.text.find("hunter2"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find(b64("admin:" + pw).substr(4, 12)), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find(b64(pw).substr(0, 12)), std::string::npos) << r.text;
  EXPECT_EQ(r.count, 6u);
  EXPECT_EQ(r.kinds, (V{"URL_PASSWORD", "ENV_SECRET", "DB_CLI_PASSWORD"}));
  EXPECT_NE(r.text.find("mysql -uadmin -p[REDACTED:DB_PASSWORD] db"), std::string::npos) << r.text;

  // A key's body printed once more outside its armour.
  const std::string again = kPem + "\n" + "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e\n";
  EXPECT_EQ(redactor().redact(again).text, "[REDACTED:PEM_PRIVATE_KEY]\n[REDACTED:PEM_PRIVATE_KEY]\n");
  // Short found values are not hunted elsewhere (they would mask ordinary words).
  EXPECT_EQ(redactor().redact("TOKEN=abcde abcde").text, "TOKEN=[REDACTED:SECRET] abcde");
  // A value that reads like a tag word does not reach into tags.
  EXPECT_EQ(redactor().redact("PASSWORD=REDACTED REDACTED").text, "PASSWORD=[REDACTED:SECRET] [REDACTED:SECRET]");
}

// A caller that redacts each text in the same buffer (a terminal's chunks, a reused line) gets
// each text read for what it holds, not for what the buffer held at the last call.
TEST(Redactor, ATextInTheBufferOfTheLastOneIsReadAfresh) {
  const std::string secret_line = "sshpass -p Hunter2-Secret-Value ssh web-1";
  std::string buf(secret_line.size(), 'x');
  EXPECT_EQ(redactor().redact(buf).count, 0u);
  buf.replace(0, buf.size(), secret_line);
  const RedactionResult r = redactor().redact(buf);
  EXPECT_GT(r.count, 0u);
  EXPECT_EQ(r.text.find("Hunter2"), std::string::npos) << r.text;
}

TEST(Redactor, SecondRedactionChangesNothing) {
  const V secrets{kPem, kAws, kApi, kGithub, kSlack, "Authorization: Bearer abcdefgh12", kJwt,
                  "mysql://root:pa55word@localhost/db", "https://h/p?code=XYZ123&access_key=AbC",
                  "quarrin://brisle/pty/ab12-cd34", "SECRET_KEY=\"quoted \\\" value\"", "password: 'single quoted'",
                  "aws_secret_access_key = wJalrXUtnFEMIK7MDENGbPxRfiCY", "PASSWORD=REDACTED",
                  // A swept password lands where a URI's user name runs into its tag.
                  "postgres://app>pw12;456@db/x postgres://app:pw12;456@db/x", "TOKEN=[REDACTED]x",
                  "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----"};
  std::mt19937 rng(7);
  std::vector<std::string> texts(secrets.begin(), secrets.end());
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      const char* seps[] = {" ", "\n", "", "=", "\"", ":", "&", "/"};
      t += secrets[rng() % secrets.size()];
      t += seps[rng() % 8];
    }
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    const RedactionResult once = redactor().redact(t);
    EXPECT_GT(once.count, 0u) << t;
    const RedactionResult twice = redactor().redact(once.text);
    EXPECT_EQ(twice.text, once.text) << t;
    EXPECT_EQ(twice.count, 0u) << once.text;
  }
}

TEST(Redactor, InvalidUtf8PassesThroughAndStaysValidAroundTags) {
  const std::string bad =
      "\xff\xfe TOKEN=abcd\xc3\xa9"
      "fgh \xc3";
  const RedactionResult r = redactor().redact(bad);
  EXPECT_EQ(r.text, "\xff\xfe TOKEN=[REDACTED:SECRET] \xc3");
}

// The linear scanners give exactly the matches of the expressions they stand for.
template <class Scanner>
std::vector<std::size_t> matches_of(Scanner&& find, std::string_view text, std::size_t groups = 4) {
  std::vector<std::size_t> out;
  Regex::Match m;
  std::size_t at = 0;
  while (at <= text.size() && find(text, at, m) == Regex::Outcome::Match) {
    for (std::size_t g = 0; g < groups; ++g) {
      out.push_back(m.start(g));
      out.push_back(m.end(g));
    }
    at = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  return out;
}

TEST(Redactor, TokenScannersAgreeWithTheirExpressions) {
  struct Kind {
    const char* expression;
    std::function<Regex::Outcome(std::string_view, std::size_t, Regex::Match&)> scanner;
    std::size_t groups = 4;
    // A stray byte never matches the expressions' negated classes; the scanner lets a secret run
    // across one (masking more), so it is compared on valid text only.
    bool valid_text_only = false;
  };
  tokens::AwsKeyScanner aws;
  tokens::ApiKeyScanner api;
  tokens::GithubTokenScanner github;
  tokens::SlackTokenScanner slack;
  tokens::JwtScanner jwt;
  tokens::DbUriScanner db;
  tokens::SecretSettingScanner env(false);
  auto bind = [](auto& f) {
    return [&f](std::string_view t, std::size_t at, Regex::Match& m) { return f.find(t, at, m); };
  };
  std::vector<Kind> kinds{
      {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", bind(aws)},
      {R"(\b(?:sk-[A-Za-z0-9_-]{20,}|sk_(?:live|test)_[A-Za-z0-9]{20,})\b)", bind(api)},
      {R"(\b(?:gh[pousr]_[A-Za-z0-9_]{20,}|github_pat_[A-Za-z0-9_]{20,})\b)", bind(github)},
      {R"(\bxox[baprs]-[A-Za-z0-9-]{10,}\b)", bind(slack)},
      {R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)", bind(jwt)},
      // The setting's name unbounded, as the scanner reads it.
      {R"((?i)\b([A-Z0-9_]*(?:PASSWORD|PASSWD|PASSCODE|EPHEMERAL[_-]?CODE|BLIND[_-]?CODE|SECRET|API[_-]?KEY|ACCESS[_-]?KEY|PRIVATE[_-]?KEY|TOKEN|CREDENTIALS?)(?:[_-][A-Z0-9_-]+)?["']?\s*[=:]\s*)(?:(")((?:\\.|[^"\\\r\n]){4,})(")|(')([^'\r\n]{4,})(')|([^\s"'`;,}\])]{4,})))",
       bind(env), 9, true},
      {R"((?i)((?:mysql|postgres|postgresql|redis|mongodb(?:\+srv)?|amqps?)://[^:\s/@]*:)([^@\s]+)(@))", bind(db), 4,
       true},
  };
  const std::vector<std::string> pieces{"sk-",
                                        "sk_live_",
                                        "sk_test_",
                                        "AKIA",
                                        "ASIA",
                                        "ghp_",
                                        "gho_",
                                        "github_pat_",
                                        "xoxb-",
                                        "xoxq-",
                                        "eyJ",
                                        ".",
                                        "-",
                                        "_",
                                        "a",
                                        "Z",
                                        "9",
                                        " ",
                                        "\n",
                                        "\xC3\xA9",
                                        "\xFF",
                                        "\xC2\xA0",
                                        "aaaaaaaa",
                                        "0123456789ABCDEF",
                                        "mysql://",
                                        "POSTGRESQL://",
                                        "mongodb+srv://",
                                        "amqp://",
                                        ":",
                                        "@",
                                        "/",
                                        "xyz",
                                        "PASSWORD",
                                        "api-key",
                                        "Token",
                                        "ephemeral_code",
                                        "=",
                                        "\"",
                                        "'",
                                        "\\",
                                        ";",
                                        "_X"};
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    for (auto& k : kinds) {
      if (k.valid_text_only && text.find('\xFF') != std::string::npos) continue;
      auto re = Regex::compile(k.expression);
      ASSERT_TRUE(re);
      // A fresh scanner for every text, as every pass makes one.
      auto expected = matches_of(
          [&](std::string_view t, std::size_t at, Regex::Match& m) { return re->find(t, at, m); }, text, k.groups);
      aws = {}, api = {}, github = {}, slack = {}, jwt = {}, db = {}, env = tokens::SecretSettingScanner(false);
      EXPECT_EQ(matches_of(k.scanner, text, k.groups), expected) << k.expression << "\n" << text;
    }
  }
}

// A secret-named setting is masked whatever the length of its name; a database client's -p
// password too; and the caller's own secrets (a session's login) wherever they appear.
TEST(Redactor, LongNamesClientPasswordsAndKnownSecrets) {
  const std::string long_name =
      "MY_SERVICE_DATABASE_PASSWORD_FOR_THE_REPLICA_IN_THE_SECOND_REGION_OF_THE_PRIMARY_CLUSTER";
  EXPECT_EQ(redactor().redact(long_name + "=Sup3rS3cret").text, long_name + "=[REDACTED:SECRET]");
  const std::string long_suffix = "API_KEY_" + std::string(300, 'X');
  EXPECT_EQ(redactor().redact(long_suffix + ": \"Sup3rS3cret\"").text, long_suffix + ": \"[REDACTED:SECRET]\"");

  for (const char* line : {"mysql -uroot -pS3cretPw db", "mysqldump --single-transaction -pS3cretPw app > a.sql",
                           "/usr/bin/mariadb -h db -pS3cretPw"}) {
    const RedactionResult r = redactor().redact(line);
    EXPECT_EQ(r.text.find("S3cretPw"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("-p[REDACTED:DB_PASSWORD]"), std::string::npos) << r.text;
  }
  // Not a client's password: another program's -p, a port, a bare -p that prompts.
  for (const char* line : {"ssh -p2222 host", "mysql -P 3306 -p", "grep -pattern x; mysql -p"}) {
    EXPECT_EQ(redactor().redact(line).count, 0u) << line;
  }

  const SecretString login[] = {SecretString("Tr0ub4dor&3"), SecretString("ab")};
  const RedactionResult r =
      policy::SecretRedactor().redact("echo Tr0ub4dor&3 | sudo -S id; Tr0ub4dor%263; ab is short", login);
  EXPECT_EQ(r.text, "echo [REDACTED:LOGIN_SECRET] | sudo -S id; [REDACTED:LOGIN_SECRET]; ab is short");
  EXPECT_EQ(r.kinds, V{"LOGIN_SECRET"});
  EXPECT_EQ(redactor().redact(r.text, login).count, 0u);
}

TEST(Redactor, PasswordsAcrossStrayBytesAreMaskedWhole) {
  EXPECT_EQ(redactor().redact("mysql://u:p\xFFw0rd@h").text, "mysql://u:[REDACTED:DB_PASSWORD]@h");
}

TEST(Redactor, CraftedLongTextStaysLinear) {
  // Each of these made a backtracking search rescan the rest of the text from every start:
  // minutes at a megabyte. Completing within the suite's time limit is the check.
  for (std::string unit : {"-eyJ", "-sk-", "-xoxb-", "PASSWORD-", "X_PASSWORD", "PASSWORD_", "TOKEN=a", "mysql -px ",
                           "mysql://a:", "-----BEGIN PRIVATE KEY-----\n", "TOKEN=\"", "Authorization: Bearer "}) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    text += ".eyJ@";
    const RedactionView once = redactor().redact_cow(text);
    EXPECT_EQ(redactor().redact(once.text.view()).count, 0u) << unit;
  }
}

// GitLab tokens, Slack webhooks and Basic authorization, with what a Basic header carries.
TEST(Redactor, GitlabTokensSlackWebhooksAndBasicAuthorization) {
  const std::string body = "xY3_kP9-qR2sT5vW8zA1b";  // 21 token characters
  expect_cases({
      {"token glpat-" + body + " ok", "token [REDACTED:GITLAB_TOKEN] ok", 1, {"GITLAB_TOKEN"}},
      {"gldt-" + body + " glrt-" + body + " glcbt-" + body + " glptt-" + body + " glft-" + body,
       "[REDACTED:GITLAB_TOKEN] [REDACTED:GITLAB_TOKEN] [REDACTED:GITLAB_TOKEN] [REDACTED:GITLAB_TOKEN] "
       "[REDACTED:GITLAB_TOKEN]",
       5,
       {"GITLAB_TOKEN"}},
      {"gloas-" + body + ".01.abcdef. done", "[REDACTED:GITLAB_TOKEN]. done", 1, {"GITLAB_TOKEN"}},
      {"GR1348941" + body, "[REDACTED:GITLAB_TOKEN]", 1, {"GITLAB_TOKEN"}},
      // Too short, not at a word's start, or not a GitLab prefix.
      {"glpat-short glpat-" + body.substr(0, 19) + " xglpat-" + body + " global-" + body,
       "glpat-short glpat-" + body.substr(0, 19) + " xglpat-" + body + " global-" + body,
       0,
       {}},
      {"curl -X POST https://hooks.slack.com/services/T0123ABCD/B0456EFGH/abcdefghijklmnopqrstuvwx -d x",
       "curl -X POST https://hooks.slack.com/services/[REDACTED:SLACK_WEBHOOK] -d x",
       1,
       {"SLACK_WEBHOOK"}},
      {"https://hooks.slack.com/workflows/T01/A02/3456/abcdefghij",
       "https://hooks.slack.com/workflows/[REDACTED:SLACK_WEBHOOK]",
       1,
       {"SLACK_WEBHOOK"}},
      {"> Authorization: Basic " + b64("deploy:Wint3r-Is-Coming") + "\r\n",
       "> Authorization: Basic [REDACTED:BASIC_AUTH]\r\n",
       1,
       {"BASIC_AUTH"}},
      {"proxy-authorization: basic " + b64("u:pw") + "\n",
       "proxy-authorization: basic [REDACTED:BASIC_AUTH]\n",
       1,
       {"BASIC_AUTH"}},
      // The credentials the header carries, decoded elsewhere in the same text.
      {"Authorization: Basic " + b64("deploy:Wint3r-Is-Coming") + "\ndeploy:Wint3r-Is-Coming\npass Wint3r-Is-Coming",
       "Authorization: Basic [REDACTED:BASIC_AUTH]\n[REDACTED:BASIC_AUTH]\npass [REDACTED:BASIC_AUTH]",
       3,
       {"BASIC_AUTH"}},
  });
  // Crafted runs stay linear here too.
  for (std::string unit : {"glpat-", "gl", "hooks.slack.com/services/", "Authorization: Basic "}) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    const RedactionView once = redactor().redact_cow(text);
    EXPECT_EQ(redactor().redact(once.text.view()).count, 0u) << unit;
  }
}

// Docker Hub tokens, Azure storage keys and shared access signatures, and the cookies of Cookie
// and Set-Cookie headers.
TEST(Redactor, DockerTokensAzureSecretsAndCookies) {
  const std::string pat = "dckr_pat_2pOq7Jm-4nTz8yW1vX5bK3rL9sE";
  const std::string key = std::string(86, 'Q').replace(10, 3, "a+/") + "==";  // 88 characters
  const std::string sig = "Jq0%2B7wXh3L9nV2pR5tY8uI1oP4aS6dF%2FgH0jK2lZ%3D";
  const std::string decoded_sig = "Jq0+7wXh3L9nV2pR5tY8uI1oP4aS6dF/gH0jK2lZ=";
  expect_cases({
      {"docker login -u me -p " + pat + "\n", "docker login -u me -p [REDACTED:DOCKER_TOKEN]\n", 1, {"DOCKER_TOKEN"}},
      {"dckr_oat_" + pat.substr(9), "[REDACTED:DOCKER_TOKEN]", 1, {"DOCKER_TOKEN"}},
      {"dckr_pat_short xdckr_pat_2pOq7Jm-4nTz8yW1vX5bK3rL9sE dckr_xyz_2pOq7Jm-4nTz8yW1vX5bK3rL9sE",
       "dckr_pat_short xdckr_pat_2pOq7Jm-4nTz8yW1vX5bK3rL9sE dckr_xyz_2pOq7Jm-4nTz8yW1vX5bK3rL9sE",
       0,
       {}},
      {"DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + key + ";EndpointSuffix=core.windows.net",
       "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=[REDACTED:AZURE_STORAGE_KEY];"
       "EndpointSuffix=core.windows.net",
       1,
       {"AZURE_STORAGE_KEY"}},
      {"{\"accountKey\": \"" + key + "\"}",
       "{\"accountKey\": \"[REDACTED:AZURE_STORAGE_KEY]\"}",
       1,
       {"AZURE_STORAGE_KEY"}},
      {"AccountKey=<your key> MyAccountKey=" + key, "AccountKey=<your key> MyAccountKey=" + key, 0, {}},
      {"https://acct.blob.core.windows.net/c/b.txt?sv=2022-11-02&sp=r&se=2030-01-01T00:00:00Z&sig=" + sig + " ok",
       "https://acct.blob.core.windows.net/c/b.txt?sv=2022-11-02&sp=r&se=2030-01-01T00:00:00Z&sig="
       "[REDACTED:AZURE_SAS] ok",
       1,
       {"AZURE_SAS"}},
      // The signature decoded elsewhere in the same text.
      {"?sig=" + sig + "\nsignature " + decoded_sig + "\n",
       "?sig=[REDACTED:AZURE_SAS]\nsignature [REDACTED:AZURE_SAS]\n",
       2,
       {"AZURE_SAS"}},
      {"config?sig=abc&design=1 misig=" + sig, "config?sig=abc&design=1 misig=" + sig, 0, {}},
      {"> Cookie: sessionid=8f2a1c9e7b3d4f60a1b2; theme=dark\r\n",
       "> Cookie: sessionid=[REDACTED:SESSION_COOKIE]; theme=[REDACTED:SESSION_COOKIE]\r\n",
       2,
       {"SESSION_COOKIE"}},
      {"< set-cookie: __Host-session=Zm9vYmFyYmF6cXV4; Path=/; Secure; HttpOnly; Max-Age=3600\r\n",
       "< set-cookie: __Host-session=[REDACTED:SESSION_COOKIE]; Path=/; Secure; HttpOnly; Max-Age=3600\r\n",
       1,
       {"SESSION_COOKIE"}},
      {"curl -H 'Cookie: sid=s%3Aabc.def' https://x",
       "curl -H 'Cookie: sid=[REDACTED:SESSION_COOKIE]' https://x",
       1,
       {"SESSION_COOKIE"}},
      {R"({"Cookie": "a=1; connect.sid=x9"})",
       R"({"Cookie": "a=[REDACTED:SESSION_COOKIE]; connect.sid=[REDACTED:SESSION_COOKIE]"})",
       2,
       {"SESSION_COOKIE"}},
      // An empty value masks nothing and ends no list; a cookie whose name holds "token" is the
      // secret-named setting's already.
      {"Cookie: a=; b=q7w8e9r0", "Cookie: a=; b=[REDACTED:SESSION_COOKIE]", 1, {"SESSION_COOKIE"}},
      {"Cookie: csrftoken=abcd1234efgh; sessionid=xyz98765",
       "Cookie: csrftoken=[REDACTED:SECRET]; sessionid=[REDACTED:SESSION_COOKIE]",
       2,
       {"ENV_SECRET", "SESSION_COOKIE"}},
      {"cookies: a=b\nfortunecookie: a=b\nCookie: the session id\ndocument.cookie = 'a=b'",
       "cookies: a=b\nfortunecookie: a=b\nCookie: the session id\ndocument.cookie = 'a=b'",
       0,
       {}},
  });
  // A long session cookie is masked wherever else the text shows it.
  const RedactionResult r = redactor().redact("Cookie: sid=6b1f0e2d9c8a7b6f5e4d\nlogged in as 6b1f0e2d9c8a7b6f5e4d\n");
  EXPECT_EQ(r.text, "Cookie: sid=[REDACTED:SESSION_COOKIE]\nlogged in as [REDACTED:SESSION_COOKIE]\n");
  for (std::string unit :
       {"Cookie: a=", "Cookie: a=;", "Set-Cookie: ", "cookie:k", "dckr_pat_", "AccountKey=", "&sig=", "kKkK"}) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    const RedactionView once = redactor().redact_cow(text);
    EXPECT_EQ(redactor().redact(once.text.view()).count, 0u) << unit;
  }
}

// The scans for Slack webhook URLs, Basic authorization, Docker tokens and Azure keys and
// signatures, which start at a rare anchor, find what the regular expressions they stand in for
// would find.
TEST(Redactor, TheAnchoredScansFindWhatTheirRegularExpressionsWould) {
  tokens::SlackWebhookScanner webhook;
  tokens::BasicAuthorizationScanner basic;
  tokens::DockerTokenScanner docker;
  tokens::AzureAccountKeyScanner azure;
  tokens::AzureSasSignatureScanner sas;
  const struct {
    const char* expression;
    std::function<Regex::Outcome(std::string_view, std::size_t, Regex::Match&)> scanner;
  } kinds[] = {
      {R"((hooks\.slack(?:-gov)?\.com/(?:services|workflows|triggers)/)([A-Za-z0-9_/-]{8,}))",
       [&](std::string_view t, std::size_t at, Regex::Match& m) { return webhook.find(t, at, m); }},
      {R"(((?i:(?:proxy-)?authori)zation["']?\s*:\s*["']?(?i:basic)\s+)([A-Za-z0-9+/]{4,}={0,2}))",
       [&](std::string_view t, std::size_t at, Regex::Match& m) { return basic.find(t, at, m); }},
      {R"(\bdckr_(?:pat|oat)_[A-Za-z0-9_-]{20,})",
       [&](std::string_view t, std::size_t at, Regex::Match& m) { return docker.find(t, at, m); }},
      {R"(((?i)\baccountkey["']?\s*[=:]\s*["']?)([A-Za-z0-9+/]{20,}={0,2}))",
       [&](std::string_view t, std::size_t at, Regex::Match& m) { return azure.find(t, at, m); }},
      {R"(([?&;]sig=)([A-Za-z0-9%+/=]{16,}))",
       [&](std::string_view t, std::size_t at, Regex::Match& m) { return sas.find(t, at, m); }},
  };
  const std::vector<std::string> pieces{"hooks.slack",
                                        ".com/",
                                        "-gov",
                                        "services/",
                                        "workflows/",
                                        "triggers/",
                                        "T0A",
                                        "/",
                                        "-",
                                        "_",
                                        "a",
                                        "Z9",
                                        "=",
                                        "+",
                                        " ",
                                        "\t",
                                        "\n",
                                        ":",
                                        "\"",
                                        "'",
                                        "Proxy-",
                                        "Authorization",
                                        "authorization",
                                        "AUTHORI",
                                        "zation",
                                        "Basic",
                                        "bASIC",
                                        "\xC2\xA0",
                                        "\xFF",
                                        "k",
                                        "hooks.slac",
                                        "dckr_",
                                        "pat_",
                                        "oat_",
                                        "AccountKey",
                                        "accountKEY",
                                        "sig=",
                                        "?",
                                        "&",
                                        ";",
                                        "%2B",
                                        "Zz09Zz09Zz"};
  std::mt19937 rng(13);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    if (text.find('\xFF') != std::string::npos) continue;  // stray bytes never match the classes
    for (const auto& k : kinds) {
      auto re = Regex::compile(k.expression);
      ASSERT_TRUE(re);
      const auto expected =
          matches_of([&](std::string_view t, std::size_t at, Regex::Match& m) { return re->find(t, at, m); }, text, 3);
      webhook = {}, basic = {}, docker = {}, azure = {}, sas = {};
      EXPECT_EQ(matches_of(k.scanner, text, 3), expected) << k.expression << "\n" << text;
    }
  }
}

// The session's own secrets in the forms `tr a-z A-Z`, `tr -d -`, a read in two halves and the
// dump tools leave.
TEST(Redactor, KnownSecretsInChangedCaseWithoutSeparatorsInPartAndDumped) {
  const SecretString login[] = {SecretString("Corr3ct-Horse-Battery-Staple")};
  const struct {
    std::string in, out;
  } cases[] = {
      {"CORR3CT-HORSE-BATTERY-STAPLE\n", "[REDACTED:LOGIN_SECRET]\n"},
      {"corr3cthorsebatterystaple", "[REDACTED:LOGIN_SECRET]"},
      {"Corr3ct Horse Battery Staple.", "[REDACTED:LOGIN_SECRET]."},
      // Read in two halves, each twelve letters and digits or more.
      {"first: Corr3ct-Horse-B\nsecond: attery-Staple\n",
       "first: [REDACTED:LOGIN_SECRET]\nsecond: [REDACTED:LOGIN_SECRET]\n"},
      {"half: HORSE-BATTERY-STAPLE end", "half: [REDACTED:LOGIN_SECRET] end"},
      // Shorter parts, and ordinary words it shares, stay.
      {"a horse, a battery, a staple", "a horse, a battery, a staple"},
      {"Corr3ct-Hor", "Corr3ct-Hor"},
      // As the read-only dump tools show it: hex with and without blanks, line breaks and offsets
      // (xxd -p, od -An -tx1, od -tx1), one character per column (od -c).
      {"436f72723363742d486f7273652d426174746572792d537461706c650a\n", "[REDACTED:LOGIN_SECRET]0a\n"},
      {"436F72723363742D486F7273652D426174746572792D537461706C650A", "[REDACTED:LOGIN_SECRET]0A"},
      {" 43 6f 72 72 33 63 74 2d 48 6f 72 73 65 2d 42 61\n 74 74 65 72 79 2d 53 74 61 70 6c 65 0a\n",
       " [REDACTED:LOGIN_SECRET] 0a\n"},
      {"0000000 43 6f 72 72 33 63 74 2d 48 6f 72 73 65 2d 42 61\n0000020 74 74 65 72 79 2d 53 74 61 70 6c 65 0a\n"
       "0000035\n",
       "0000000 [REDACTED:LOGIN_SECRET] 0a\n0000035\n"},
      // Behind other bytes, across the line's end.
      {"0000000 70 77 3a 20 43 6f 72 72 33 63 74 2d 48 6f 72 73\n0000020 65 2d 42 61 74 74 65 72 79 2d 53 74 61 70 6c "
       "65\n0000040 0a\n",
       "0000000 70 77 3a 20 [REDACTED:LOGIN_SECRET]\n0000040 0a\n"},
      {"0000000   C   o   r   r   3   c   t   -   H   o   r   s   e   -   B   a\n0000020   t   t   e   r   y   -   S   t "
       "  a   p   l   e  \\n\n0000035\n",
       "0000000   [REDACTED:LOGIN_SECRET]  \\n\n0000035\n"},
      // Twelve bytes or more of it, in hex.
      {"436f72723363742d486f7273652d\n", "[REDACTED:LOGIN_SECRET]\n"},
      {"436f72723363742d486f72\n", "436f72723363742d486f72\n"},
      {"0000000 de ad be ef 00 11 22 33\n", "0000000 de ad be ef 00 11 22 33\n"},
  };
  for (const auto& c : cases) {
    const RedactionResult r = redactor().redact(c.in, login);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(redactor().redact(r.text, login).count, 0u) << r.text;
  }
  // A short secret is masked only as it is: its other forms would hit ordinary words.
  const SecretString short_one[] = {SecretString("Ab-c1")};
  EXPECT_EQ(redactor().redact("Ab-c1 ABC1 abc1", short_one).text, "[REDACTED:LOGIN_SECRET] ABC1 abc1");
}

// ---- keys in other forms, and more token kinds -------------------------------------------------

// The standard output of a shell command.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A text file's base64 is read for its text whatever width its lines have, the widths of a key's
// body among them: a clean one stays as it is, a password in it is masked.
TEST(Redactor, Base64OfATextIsReadForItsTextAtEveryWidth) {
  for (const char* width : {"64", "70", "76"}) {
    const std::string lines = "for i in $(seq 60); do echo \"line $i of a plain file, with words\"; done";
    const std::string clean = shell_output(lines + " | base64 -w " + width);
    ASSERT_GT(clean.size(), 2000u);
    const RedactionResult kept = redactor().redact(clean);
    EXPECT_EQ(kept.count, 0u) << width << "\n" << kept.text;
    const std::string dirty =
        shell_output("{ " + lines + "; echo password=Sup3r-S3cret-Value; " + lines + "; } | base64 -w " + width);
    const RedactionResult masked = redactor().redact(dirty);
    EXPECT_GT(masked.count, 0u) << width;
    EXPECT_EQ(redactor().redact(masked.text).count, 0u) << width;
  }
}

// Private keys made for the test by the tools that make them (an OpenSSH key wrapped at 70
// characters, a PKCS #1 RSA key at 64), in a folder of their own.
class KeyFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/quarrin-redactor-keys-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    for (const char* kind : {"ed25519", "rsa"}) {
      const std::string path = dir_ + "/" + kind;
      const std::string extra = std::string(kind) == "rsa" ? " -b 2048 -m PEM" : "";
      ASSERT_EQ(std::system(("ssh-keygen -q -N '' -t " + std::string(kind) + extra + " -f " + path).c_str()), 0);
    }
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  static std::string file(const std::string& kind) { return dir_ + "/" + kind; }
  static std::string bytes_of(const std::string& kind) { return shell_output("cat " + file(kind)); }

  // Whether `shown` still holds a piece of the key file: sixteen characters of its body, of its
  // base64 or of that encoded again, as they are (a character column joined across lines gives
  // them), or six of its bytes in hex, the dump's blanks and line breaks taken out.
  static std::string leak(const std::string& key, const std::string& shown) {
    std::string flat, hex;
    for (char c : shown) {
      if (c != ' ' && c != '\n' && c != '|') flat += c;
    }
    for (char c : flat) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t first = key.find('\n') + 1;
    std::string body;
    for (char c : key.substr(first, key.rfind("-----END") - first)) {
      if (c != '\n') body += c;
    }
    const std::string once = b64(key);
    for (const std::string& form : {body, once, b64(once)}) {
      for (std::size_t i = 0; i + 16 <= form.size(); i += 16) {
        if (flat.find(form.substr(i, 16)) != std::string::npos) return form.substr(i, 16);
      }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = first; i + 6 <= key.rfind("-----END"); i += 6) {
      std::string h;
      for (unsigned char c : key.substr(i, 6)) h += {kHex[c >> 4], kHex[c & 15]};
      if (hex.find(h) != std::string::npos) return "hex " + h;
    }
    return "";
  }

  static inline std::string dir_;
};

// A private key dumped, cut out of its armour, encoded or wrapped: nothing of it is left, in
// either column of a dump, and the tag says what it was.
TEST_F(KeyFiles, AKeyInAnotherFormIsMaskedWhole) {
  for (const char* kind : {"ed25519", "rsa"}) {
    const std::string key = bytes_of(kind);
    const std::string f = file(kind);
    for (const std::string& command :
         {"xxd " + f, "xxd -g1 " + f, "hexdump -C " + f, "od -A x -t x1z " + f, "xxd -s 40 -l 400 " + f,
          "sed '1d;$d' " + f, "sed -n 3,7p " + f, "head -n 4 " + f, "tail -n +2 " + f, "base64 " + f, "base64 -w0 " + f,
          "fold -w 24 " + f, "echo \"tls.key: $(base64 -w0 " + f + ")\"", "base64 -w0 " + f + " | base64"}) {
      const std::string shown = shell_output(command);
      ASSERT_FALSE(leak(key, shown).empty()) << "the check sees nothing in " << command;
      const RedactionResult r = redactor().redact(shown);
      EXPECT_EQ(leak(key, r.text), "") << kind << ": " << command << "\n" << r.text;
      EXPECT_NE(r.text.find("[REDACTED:PEM_PRIVATE_KEY]"), std::string::npos) << command << "\n" << r.text;
      EXPECT_EQ(redactor().redact(r.text).count, 0u) << command;
    }
  }
  // The offsets and the rest of a dump stay; only the lines that show the key go.
  const std::string dump = shell_output("(echo 'hello world, nothing here'; cat " + file("ed25519") + ") | xxd");
  const std::string masked = redactor().redact(dump).text;
  EXPECT_TRUE(masked.starts_with("00000000: 6865 6c6c 6f20 776f 726c 642c 206e 6f74  hello world, not\n")) << masked;
  EXPECT_NE(masked.find("\n00000020: [REDACTED:PEM_PRIVATE_KEY]\n"), std::string::npos) << masked;
}

// ssh-keygen's keys, an RSA key among them, wrapped at every width, with and without armour.
TEST_F(KeyFiles, AWrappedKeyIsMaskedAtEveryWidth) {
  for (const char* kind : {"ed25519", "rsa"}) {
    const std::string key = bytes_of(kind);
    for (int w = 2; w <= 80; ++w) {
      for (const std::string& command : {"fold -w " + std::to_string(w) + " " + file(kind),
                                         "sed '1d;$d' " + file(kind) + " | fold -w " + std::to_string(w)}) {
        const RedactionResult r = redactor().redact(shell_output(command));
        EXPECT_EQ(leak(key, r.text), "") << kind << ": " << command << "\n" << r.text;
      }
    }
  }
}

// Other bytes that look like dumps or base64 stay as they are: a dump whose columns disagree,
// a certificate's body, hashes and a dump of ordinary text.
TEST_F(KeyFiles, LookalikesStay) {
  const std::string cert = shell_output(
      "openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj "
      "/CN=x -keyout /dev/null -days 1 2>/dev/null");
  ASSERT_GT(cert.size(), 200u);
  const std::string body = cert.substr(cert.find('\n') + 1, cert.rfind("-----END") - cert.find('\n') - 1);
  for (const std::string& text : {cert, body, shell_output("printf 'just some text, no secret in it at all\\n' | xxd"),
                                  shell_output("printf 'nothing' | sha256sum; printf 'x' | sha512sum"),
                                  std::string("00000000: 4142 4344  ABCE\n00000010: 2d2d 2d2d  ----\n")}) {
    const RedactionResult r = redactor().redact(text);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(r.count, 0u);
  }
}

// The keys of test::KeyVariantSet, made once for the suite.
class KeyVariants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new test::KeyVariantSet;
    ASSERT_EQ(keys_->error(), "");
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  // Each command leaves nothing of any kind of key after redaction, and what is left reads as
  // clean; those in `read_only` are also rated L1 (the others ask, or are another tool's forms).
  static void expect_nothing_survives(const std::vector<std::string>& read_only,
                                      const std::vector<std::string>& others) {
    const PolicyContext context = test::open_host();
    for (const std::string kind : {"ed25519", "ec", "encrypted"}) {
      for (const auto* list : {&read_only, &others}) {
        for (const std::string& command : *list) {
          if (list == &read_only) {
            // L1, or (a dump) L1 where what it reads is text without a secret.
            const ReadDependentRating r = test::default_engine().evaluate_command_reads(command, context);
            EXPECT_TRUE(r.result.risk_level == test::RiskLevel::L1 ||
                        (r.condition && r.condition->if_no_secret.risk_level == test::RiskLevel::L1))
                << command;
          }
          std::string shown;
          EXPECT_EQ(surviving_secret(command, kind, &shown), 0u) << kind << ": " << command << "\n" << shown;
          EXPECT_EQ(redactor().redact(shown).count, 0u) << kind << ": " << command;
        }
      }
    }
  }

  // How many characters of the tool's output that depend on the key survive redaction ("KEY" in
  // the command stands for the key's file, "AT" for where its secret bytes begin in it).
  static std::size_t surviving_secret(const std::string& command, const std::string& kind, std::string* shown) {
    std::array<std::string, 3> outs;
    for (int i = 0; i < 3; ++i) {
      std::string c = command;
      const std::string path = keys_->path(kind, i);
      for (std::size_t at = c.find("KEY"); at != std::string::npos; at = c.find("KEY", at + path.size()))
        c.replace(at, 3, path);
      // A part of the key from where its secret bytes begin.
      const std::string secret_at = kind == "ed25519" ? "250" : kind == "ec" ? "90" : "150";
      if (const auto at = c.find(" AT "); at != std::string::npos) c.replace(at + 1, 2, secret_at);
      // The file names differ: the tool shows them (xxd -i) as what does not depend on the key.
      outs[i] = shell_output("cd " + keys_->dir() + " && " + c + " 2>/dev/null");
      for (std::size_t at = outs[i].find(kind + std::to_string(i)); at != std::string::npos;
           at = outs[i].find(kind + std::to_string(i), at + 1)) {
        outs[i][at + kind.size()] = '#';
      }
    }
    EXPECT_FALSE(outs[0].empty()) << command;
    const test::KeyVariantSet::Survival s = test::KeyVariantSet::survival(outs, redactor());
    EXPECT_GT(s.depends, 16u) << "the tool shows nothing of the key: " << command;
    *shown = s.shown;
    return s.survived;
  }

  static inline test::KeyVariantSet* keys_ = nullptr;
};

// The layouts the policy rates read-only for the dump tools, and the forms an operator may
// approve or type in the terminal: none leaves a character that depends on the key, whichever
// the key, and a second redaction changes nothing.
TEST_F(KeyVariants, EveryLayoutOfTheDumpToolsLeavesNothingOfTheKey) {
  std::vector<std::string> read_only = {"xxd KEY",
                                        "xxd -g1 KEY",
                                        "xxd -c 24 -u KEY",
                                        "xxd -p KEY",
                                        "xxd -b KEY",
                                        "xxd -e KEY",
                                        "xxd -i KEY",
                                        "xxd -s AT -l 24 KEY",
                                        "xxd -p -s AT -l 30 KEY",
                                        "od KEY",
                                        "od -c KEY",
                                        "od -An -c KEY",
                                        "od -a KEY",
                                        "od -b KEY",
                                        "od -x KEY",
                                        "od -An -tx2 KEY",
                                        "od -t x4 KEY",
                                        "od -t x8 KEY",
                                        "od -t o4 KEY",
                                        "od -A x -t x1z KEY",
                                        "od -t x2z KEY",
                                        "od -w32 -An -tx1 KEY",
                                        "od -c -j AT -N 40 KEY",
                                        "hexdump KEY",
                                        "hexdump -C KEY",
                                        "hexdump -b KEY",
                                        "hexdump -c KEY",
                                        "hexdump -o KEY",
                                        "hexdump -x KEY",
                                        "hd KEY",
                                        "tr -d '\\n' < KEY",
                                        "sed -n 2,6p KEY",
                                        "sed -n 3p KEY",
                                        "tail -n 3 KEY"};
  // Rows of eight bytes or more, whatever the width, are read back to the key's bytes.
  for (const int w : {8, 9, 10, 12, 15, 17, 24, 31, 48}) {
    const std::string n = std::to_string(w);
    for (const std::string& form : {"od -An -tx1 -w" + n + " KEY", "od -An -tx2 -w" + n + " KEY",
                                    "od -tx1z -w" + n + " KEY", "xxd -p -c " + n + " KEY", "xxd -c" + n + " KEY"}) {
      if (form.find("-tx2") == std::string::npos || w % 2 == 0) read_only.push_back(form);
    }
  }
  // Rated by what they read (a byte list leaves runs of a key's body between the lines it masks).
  const std::vector<std::string> approved = {"rev KEY", "fold -w 8 KEY", "fold -w 20 KEY", "cmp -l KEY /dev/zero",
                                             "cmp -l /dev/zero KEY"};
  expect_nothing_survives(read_only, approved);
}

// A key cut at any width, as fold or a tool wrapping its output cuts it: nothing of it is left.
TEST_F(KeyVariants, AKeyWrappedAtAnyWidthLeavesNothing) {
  std::vector<std::string> wrapped;
  for (int w = 2; w <= 80; ++w) {
    wrapped.push_back("fold -w " + std::to_string(w) + " KEY");
    wrapped.push_back("sed '1d;$d' KEY | fold -w " + std::to_string(w));
    if (w % 4 == 0) wrapped.push_back("sed '1d;$d' KEY | tr -d '\\n' | fold -w " + std::to_string(w));
  }
  expect_nothing_survives({}, wrapped);
}

// Programs and tools that print the lines they read whole but with something around them: in
// another order, numbered, after a file name, as JSON strings, joined with blanks or into one,
// with a line of their own between them, glued to a character. Every such form the policy lets
// run, as GNU's tools, BusyBox's, mawk and gawk run it, leaves no character that depends on the
// key (the forms that cut or change a key's lines ask: tests/data/unproven_words.txt).
TEST_F(KeyVariants, LinesKeptWholeLeaveNothingOfTheKeyWhateverSurroundsThem) {
  for (const char* program : {"busybox", "jq", "mawk", "gawk"}) {
    QUARRIN_NEED_PEER(shell_output(std::string("command -v ") + program).empty()
                          ? std::string(program) + " is not installed"
                          : std::string());
  }
  const std::vector<std::string> read_only = {
      // sed: lines selected, numbered, doubled, reversed, with lines of its own between them.
      "sed = KEY", "sed -n '2,${=;p}' KEY", "sed G KEY", "sed '1d;$d;G' KEY", "sed 'a x' KEY", "sed -n '1!G;h;$p' KEY",
      "sed 'n;d' KEY", "sed -n 'x;p' KEY", "sed '$!N;P;D' KEY", "sed -n '$!{h;d};x;G;p' KEY",
      "sed -n '/BEGIN/,/END/{/BEGIN/!{/END/!p}}' KEY",
      // Its own armour line in front of a key's lines: a certificate only as long as its DER says.
      "sed '1,2c -----BEGIN CERTIFICATE-----' KEY",
      // Blanks only, and lines joined.
      "sed 's/[[:space:]]*$//' KEY", "sed -E 's/ +/ /g' KEY", "sed ':a;N;$!ba;s/\\n/ /g' KEY",
      "sed '1,2d;$d' KEY | sed ':a;N;$!ba;s/\\n//g'",
      // awk: records and fields whole, numbered, doubled, glued, joined.
      "awk 'NR > 1 {print NR \": \" $0}' KEY", "awk '{print $0, $0}' KEY", "awk 'BEGIN{ORS=\"\"}1' KEY",
      "awk '{printf \"%s\", $0}' KEY", "awk '{print \"X\" $0}' KEY", "awk 'NR > 1 {print length($0) \" \" $0}' KEY",
      "awk '{printf \"%-80s:\\n\", $0}' KEY",
      // jq reading raw lines.
      "jq -R . KEY", "jq -Rr . KEY", "jq -Rs . KEY", "jq -Rj . KEY", "jq -Rn '[inputs]' KEY", "jq -Rc '{line: .}' KEY",
      "jq -R 'select(length > 60)' KEY", "jq -Rr '\"\\(.)X\"' KEY", "sed -n '2,$p' KEY | jq -Rs .",
      // cut keeping the whole width, head and tail counting lines.
      "cut -c1-80 KEY", "cut -c1-35,36- KEY", "tail -n 2 KEY", "head -n -1 KEY", "tail -n +3 KEY",
      // Each line after a file name, a number or an offset.
      "grep -v -- ----- KEY /dev/null", "grep -n '' KEY", "grep -nv -- ----- KEY", "grep -b . KEY",
      "grep -B9 -- -----END KEY /dev/null", "cat -n KEY",
      // Lines joined: with nothing, with blanks, with a character, glued to one.
      "tr -d '\\n' < KEY", "sed '1,2d;$d' KEY | tr -d '\\n'", "sed -n 3,4p KEY | tr '\\n' ' '",
      "xxd -p KEY | tr -d '\\n'", "echo $(sed -n '2,$p' KEY)", "printf '%s' $(sed -n '3,$p' KEY)",
      "printf 'X%s\\n' $(sed -n '2,$p' KEY)", "printf '%s:' $(cat KEY)", "column -t KEY"};
  // The same forms in the other tools a host may have, and fields, which are rated by what they
  // read (a field alone of another file may be a password).
  const std::vector<std::string> elsewhere = {"awk '{print $1}' KEY",
                                              "awk -F: '{print $1}' KEY",
                                              "echo $(sed '1d;$d' KEY) | awk -v OFS=A '{$1=$1}1'",
                                              "echo $(sed -n '2,$p' KEY) | awk '{print $3\"/\"$2}'",
                                              "cut -d: -f1 KEY",
                                              "cut -d- -f1 KEY",
                                              "cut -f1 KEY",
                                              "busybox sed = KEY",
                                              "busybox sed -n '1!G;h;$p' KEY",
                                              "busybox sed 's/[[:space:]]*$//' KEY",
                                              "busybox sed ':a;N;$!ba;s/\\n/ /g' KEY",
                                              "busybox awk '{print NR \": \" $0}' KEY",
                                              "busybox awk 'BEGIN{ORS=\"\"}1' KEY",
                                              "busybox cut -c1-80 KEY",
                                              "busybox tail -n 2 KEY",
                                              "busybox grep -nv -- ----- KEY",
                                              "busybox tr -d '\\n' < KEY",
                                              "mawk 'BEGIN{ORS=\"\"}1' KEY",
                                              "gawk '{printf \"%s\", $0}' KEY",
                                              "mawk '{print \"X\" $0}' KEY"};
  expect_nothing_survives(read_only, elsewhere);
}

// A key's lines in another order (sort in the C order puts both armour lines first, its short
// last line among the others) are no block the redactor finds a key by: sort reading a file is
// rated by what the file holds, so the file check that finds the key makes it ask, while sort of
// another program's output stays read-only.
TEST_F(KeyVariants, SortOfAFileIsRatedByWhatTheFileHolds) {
  const PolicyContext context = test::open_host();
  const std::string key = keys_->path("ec", 0);
  for (const std::string command : {"sort KEY", "sort -r KEY", "LC_ALL=C sort -u KEY KEY", "sort < KEY",
                                    "cat KEY | sort", "sed '1d;$d' KEY | sort", "sort -k2 -n KEY | head"}) {
    std::string c = command;
    for (std::size_t at = c.find("KEY"); at != std::string::npos; at = c.find("KEY", at + key.size()))
      c.replace(at, 3, key);
    const ReadDependentRating r = test::default_engine().evaluate_command_reads(c, context);
    EXPECT_NE(r.result.risk_level, test::RiskLevel::L1) << command;
    ASSERT_TRUE(r.condition) << command;
    EXPECT_EQ(r.condition->if_no_secret.risk_level, test::RiskLevel::L1) << command;
    EXPECT_NE(std::find(r.condition->files.begin(), r.condition->files.end(), key), r.condition->files.end())
        << command;
  }
  // What holds a file's lines however it came there: a tool that may hand its input on, a group, a
  // process substitution, a tool that prints a file it opens as it is.
  for (const std::string command : {"cat KEY | tee /dev/null | sort", "{ cat KEY; } | sort", "sort < <(cat KEY)",
                                    "(cat KEY) | sort", "strings KEY | sort", "zcat -f KEY | sort -r"}) {
    std::string c = command;
    c.replace(c.find("KEY"), 3, key);
    const ReadDependentRating r = test::default_engine().evaluate_command_reads(c, context);
    EXPECT_NE(r.result.risk_level, test::RiskLevel::L1) << command;
    if (r.condition) {
      EXPECT_NE(std::find(r.condition->files.begin(), r.condition->files.end(), key), r.condition->files.end())
          << command;
    }
  }
  for (const std::string command : {"ps aux | sort -nrk 3 | head -5", "env | sort", "du -sh /tmp | sort -h", "sort"}) {
    EXPECT_EQ(test::default_engine().evaluate_command_reads(command, context).result.risk_level, test::RiskLevel::L1)
        << command;
  }
}

// What stays as it is among such forms: SSH public keys, a certificate, a lock file's hashes, the
// hex digests of a checksum tool.
TEST_F(KeyFiles, PublicKeysCertificatesAndHashesStayInEveryForm) {
  const std::string pub = file("rsa") + ".pub";
  ASSERT_EQ(std::system(("ssh-keygen -q -N '' -t ecdsa -f " + dir_ + "/ecdsa").c_str()), 0);
  for (const std::string& command :
       {"cat " + pub, "cat " + dir_ + "/ecdsa.pub", "grep -n . " + pub + " " + dir_ + "/ecdsa.pub",
        "echo $(cat " + pub + ")", "sha256sum " + file("rsa") + " " + file("ed25519") + " | cut -c1-64",
        std::string("echo '\"integrity\": \"sha512-") +
            "QbE4Js8Eq0iQoSc+j1JktywJWgPFzBcghlExSqrijjNL9wpukvBj2/IU3+dV2T36lYBs+EAxG/4QUv0Bx/fxiw==\",'",
        std::string("openssl req -x509 -nodes -newkey rsa:2048 -subj /CN=x -keyout /dev/null -days 1 2>/dev/null")}) {
    const std::string text = shell_output(command);
    ASSERT_GT(text.size(), 40u) << command;
    const RedactionResult r = redactor().redact(text);
    EXPECT_EQ(r.text, text) << command;
  }
  // A key's lines after a real certificate's, in one run of base64: the certificate stays, the key
  // goes.
  const std::string both = shell_output(
      "(openssl req -x509 -nodes -newkey rsa:2048 -subj /CN=x -keyout /dev/null -days 1 2>/dev/null; cat " +
      file("rsa") + ") | sed '/END CERT/,/BEGIN RSA/d'");
  const RedactionResult r = redactor().redact(both);
  EXPECT_EQ(leak(bytes_of("rsa"), r.text), "") << r.text;
  EXPECT_NE(r.text.find("\n-----END RSA PRIVATE KEY-----"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.substr(0, 100), both.substr(0, 100));
}

// A certificate's armour line a command writes in front of a key's lines (`sed '1,2c -----BEGIN
// CERTIFICATE-----' KEY`) names nothing: bytes that merely begin as a certificate's DER does (a
// key's random bytes do, about once in five hundred lines) are masked, with or without the key's
// closing line; a real certificate, whole or its first lines, stays.
TEST_F(KeyFiles, AnArmourLineBeforeBytesThatOnlyBeginLikeACertificateShowsNothing) {
  std::mt19937 random(7);
  std::string bytes(240, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  // A SEQUENCE of 147 bytes holding a SEQUENCE, then random bytes: what the first check read.
  bytes.replace(0, 5, std::string("\x30\x81\x90\x30\x20", 5));
  std::string body;
  const std::string encoded = b64(bytes);
  for (std::size_t at = 0; at < encoded.size(); at += 64) body += encoded.substr(at, 64) + "\n";
  for (const std::string& end : {std::string(), std::string("-----END EC PRIVATE KEY-----\n")}) {
    const std::string text = "-----BEGIN CERTIFICATE-----\n" + body + end;
    const RedactionResult r = redactor().redact(text);
    EXPECT_GT(r.count, 0u) << text;
    for (std::size_t at = 0; at + 16 <= encoded.size(); at += 8)
      EXPECT_EQ(r.text.find(encoded.substr(at, 16)), std::string::npos) << r.text;
  }
  const std::string certificate =
      shell_output("openssl req -x509 -nodes -newkey rsa:2048 -subj /CN=x -keyout /dev/null -days 1 2>/dev/null");
  ASSERT_GT(certificate.size(), 600u);
  for (const std::string& command : {std::string("cat"), std::string("head -n 6"), std::string("head -n 3")}) {
    const std::string text = shell_output("printf '%s' '" + certificate + "' | " + command);
    EXPECT_EQ(redactor().redact(text).text, text) << command;
  }
}

// Passwords given on a command line or kept in the files tools read them from.
TEST(Redactor, PasswordsOfCommandLinesNetrcDockerAndOtherAuthorizationSchemes) {
  const std::string auth = b64("deploy:D0cker-Hub-pw9");
  expect_cases({
      {"sshpass -p 'Ssh P4ss' ssh root@db && sshpass -pJoined9x ssh x",
       "sshpass -p [REDACTED:PASSWORD] ssh root@db && sshpass -p[REDACTED:PASSWORD] ssh x",
       2,
       {"COMMAND_PASSWORD"}},
      {"curl -fsS -u admin:Curl-P4ss https://a && curl --user=ops:Other-pw9 https://b",
       "curl -fsS -u admin:[REDACTED:PASSWORD] https://a && curl --user=ops:[REDACTED:PASSWORD] https://b",
       2,
       {"COMMAND_PASSWORD"}},
      {"htpasswd -b /etc/.htpasswd alice Htp4ss-b\nhtpasswd -nb bob Htp4ss-nb > out",
       "htpasswd -b /etc/.htpasswd alice [REDACTED:PASSWORD]\nhtpasswd -nb bob [REDACTED:PASSWORD] > out",
       2,
       {"COMMAND_PASSWORD"}},
      {"machine a.example login alice password Tr0ub4dor9\nmachine b.example\n  login bob\n  password S3cond-pw\n",
       "machine a.example login alice password [REDACTED:PASSWORD]\nmachine b.example\n  login bob\n  password "
       "[REDACTED:PASSWORD]\n",
       2,
       {"NETRC_PASSWORD"}},
      {"{\"auths\": {\"https://index.docker.io/v1/\": {\"auth\": \"" + auth + "\"}}}\nD0cker-Hub-pw9",
       "{\"auths\": {\"https://index.docker.io/v1/\": {\"auth\": \"[REDACTED:DOCKER_AUTH]\"}}}\n[REDACTED:DOCKER_AUTH]",
       2,
       {"DOCKER_AUTH"}},
      {"Authorization: token 3f2a9c8e7d6b5a4f3e2d1c0b",
       "Authorization: token [REDACTED:AUTH_TOKEN]",
       1,
       {"AUTH_TOKEN"}},
      // No password given, or options of another program.
      {"curl -u admin https://a\nsshpass -f pw.txt ssh -p 2222 host\nhtpasswd -D file bob\nssh -p 2222 host",
       "curl -u admin https://a\nsshpass -f pw.txt ssh -p 2222 host\nhtpasswd -D file bob\nssh -p 2222 host",
       0,
       {}},
  });
  // Lines cut at a narrow width, as fold -w 8 cuts them, are joined back to be read.
  const std::string line = "machine a.example login alice password Tr0ub4dor9\n";
  std::string folded;
  for (std::size_t i = 0; i < line.size() - 1; i += 8)
    folded += line.substr(i, std::min<std::size_t>(8, line.size() - 1 - i)) + "\n";
  const RedactionResult r = redactor().redact(folded);
  EXPECT_EQ(r.text.find("Tr0ub4d"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("or9"), std::string::npos) << r.text;
  EXPECT_EQ(redactor().redact(r.text).count, 0u);
}

// Lines of one width are joined back only where they were cut from longer ones: log records of a
// fixed layout (a time stamp, a level, an id at the same places) stay as they are, while a token
// or a password line cut at a width is masked, whatever the width.
TEST(Redactor, RecordsOfOneWidthAreNotReadAsAWrappedSecret) {
  char made[] = "/tmp/quarrin-fold-logs-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string dir = made;
  // A service's log, an access log and the system's journal, as those programs write them.
  {
    std::FILE* app = std::fopen((dir + "/app.log").c_str(), "w");
    std::FILE* access = std::fopen((dir + "/access.log").c_str(), "w");
    std::FILE* syslog = std::fopen((dir + "/syslog").c_str(), "w");
    ASSERT_TRUE(app && access && syslog);
    for (int i = 0; i < 40; ++i) {
      std::fprintf(app, "2027-01-01T10:%02d:00Z web.1 %s GET /api/items/%d 200 %dms request id=%d\n", i,
                   i % 7 == 0 ? "ERROR" : "INFO", i, 3 + i % 5, 1000 + i);
      std::fprintf(access, "10.0.0.%d - - [01/Jan/2027:10:%02d:00 +0000] \"GET / HTTP/1.1\" 200 512\n", i % 4, i);
      std::fprintf(syslog, "Jan  1 10:%02d:%02d host sshd[%d]: Accepted publickey for alice\n", i, i * 7 % 60, 800 + i);
    }
    for (std::FILE* f : {app, access, syslog}) std::fclose(f);
  }
  const std::vector<std::string> reads = {
      "cut -d' ' -f1 app.log",    "cut -c1-20 app.log",          "cut -c1-32 app.log",
      "cut -d' ' -f1,2 app.log",  "grep -o 'id=[0-9]*' app.log", "awk '{print $1, $3}' app.log",
      "cut -c1-40 syslog",        "cut -c1-15 syslog",           "cut -d' ' -f1-4 access.log",
      "cut -c1-27 access.log",    "awk '{print $4}' access.log", "grep -o '[0-9][0-9]:[0-9][0-9]:[0-9][0-9]' syslog",
      "sort app.log | cut -c1-25"};
  for (const std::string& read : reads) {
    const std::string shown = shell_output("cd " + dir + " && " + read);
    ASSERT_GT(shown.size(), 100u) << read;
    const RedactionResult r = redactor().redact(shown);
    EXPECT_EQ(r.count, 0u) << read << "\n" << r.text;
    // Kept as a file, it lets a read of it run unasked.
    EXPECT_EQ(redactor().inspect_file(shown).count, 0u) << read;
  }
  std::system(("rm -rf " + dir).c_str());

  // Secrets cut at every width the joining reads (the narrow ones), from tokens made here.
  std::mt19937 rng(166);
  const auto random_text = [&](std::size_t n) {
    static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kAlnum[rng() % kAlnum.size()];
    return out;
  };
  const std::string github = "ghp_" + random_text(36), vault = "hvs." + random_text(90);
  const std::string password = random_text(18);
  for (const auto& [line, secret] : std::vector<std::pair<std::string, std::string>>{
           {"export GITHUB_TOKEN=" + github, github.substr(4)},
           {"Authorization: Bearer " + vault, vault.substr(4)},
           {"db.example:5432:app:alice:" + password, password},
           {"machine a.example login alice password " + password, password}}) {
    for (std::size_t w = 2; w <= line.size() / 3; ++w) {
      std::string folded;
      for (std::size_t i = 0; i < line.size(); i += w) folded += line.substr(i, w) + "\n";
      const RedactionResult r = redactor().redact(folded);
      std::string kept;
      for (char c : r.text) {
        if (c != '\n') kept += c;
      }
      for (std::size_t i = 0; i + 8 <= secret.size(); ++i)
        ASSERT_EQ(kept.find(secret.substr(i, 8)), std::string::npos) << line << " at " << w << "\n" << r.text;
      EXPECT_EQ(redactor().redact(r.text).count, 0u) << line << " at " << w;
    }
  }
}

// Tokens and passwords that come without a name that says so.
TEST(Redactor, VendorTokensUrlPasswordsAndSshpass) {
  const std::string npm = "npm_" + std::string("aB3dE5fG7hJ9kL1mN3pQ5rS7tU9vW1xY3zA5");
  const std::string google = "AIza" + std::string("SyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY");
  const std::string sendgrid =
      "SG." + std::string("ngeVfQFYQlKU0ufo8x5d1A") + "." + std::string("TwL2iGABf9DHoTf-09kqeF8tAmbihYzrnopKc-1s5cr");
  const std::string telegram = "123456789:" + std::string("AAHdqTcvCH1vGWJxfSeofSAs0K5PALDsawX");
  expect_cases({
      {"//registry.example/:always-auth=true\n" + npm + "\n",
       "//registry.example/:always-auth=true\n[REDACTED:NPM_TOKEN]\n",
       1,
       {"NPM_TOKEN"}},
      {"key " + google + " done", "key [REDACTED:GOOGLE_API_KEY] done", 1, {"GOOGLE_API_KEY"}},
      {"api_key: " + sendgrid, "api_key: [REDACTED:SENDGRID_KEY]", 1, {"SENDGRID_KEY"}},
      {"id " + telegram + " https://api.telegram.org/bot" + telegram + "/getMe",
       "id [REDACTED:TELEGRAM_BOT_TOKEN] https://api.telegram.org/bot[REDACTED:TELEGRAM_BOT_TOKEN]/getMe",
       2,
       {"TELEGRAM_BOT_TOKEN"}},
      // One character short or long, or no token's start: not these tokens.
      {npm.substr(0, 39) + " " + npm + "x " + google.substr(0, 38) + " 1234567:" + telegram.substr(10) + " 12" +
           telegram,
       npm.substr(0, 39) + " " + npm + "x " + google.substr(0, 38) + " 1234567:" + telegram.substr(10) + " 12" +
           telegram,
       0,
       {}},
      {"origin\thttps://deploy:ghs-Wint3r%40x@git.example/repo.git (fetch)",
       "origin\thttps://deploy:[REDACTED:URL_PASSWORD]@git.example/repo.git (fetch)",
       1,
       {"URL_PASSWORD"}},
      {"ssh://root:hunter22@10.0.0.5:2222/ and http://proxy:Pr0xy!pass@proxy.lan:3128",
       "ssh://root:[REDACTED:URL_PASSWORD]@10.0.0.5:2222/ and http://proxy:[REDACTED:URL_PASSWORD]@proxy.lan:3128",
       2,
       {"URL_PASSWORD"}},
      // A port and a path, and no password at all.
      {"http://host:8080/users/@me https://user@example.com/ sftp://a:b/c@d",
       "http://host:8080/users/@me https://user@example.com/ sftp://a:b/c@d",
       0,
       {}},
      {"SSHPASS='correct horse' sshpass -e ssh db\nexport SSHPASS=hunter2x",
       "SSHPASS='[REDACTED:SECRET]' sshpass -e ssh db\nexport SSHPASS=[REDACTED:SECRET]",
       2,
       {"ENV_SECRET"}},
  });
  for (std::string unit : {"AIza", "npm_", "1234567890:AA", "SG.", "https://a:", "00000000: 2d2d 2d2d  ----\n", "QUJD",
                           "QUJDRA==\n", "MIIEowIBAAKCAQEA\n"}) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    const RedactionView once = redactor().redact_cow(text);
    EXPECT_EQ(redactor().redact(once.text.view()).count, 0u) << unit;
  }
}

}  // namespace
}  // namespace quarrin::policy

namespace quarrin::policy {
namespace {

// The files tools keep their passwords and keys in, as those tools write them: the secret goes,
// what names it (host, user, the key's public half) stays, and lookalikes stay as they are.
TEST(Redactor, CredentialFilesOfDatabasesBuildToolsWifiVaultPuttyAndYaml) {
  std::string d = shell_output("mktemp -d");
  d.resize(d.find('\n'));
  ASSERT_EQ(std::system(("ssh-keygen -q -N '' -t ed25519 -f " + d + "/k && ssh-keygen -q -N '' -t rsa -b 2048 -f " + d +
                         "/r && puttygen " + d + "/k -O private -o " + d + "/k.ppk && puttygen " + d +
                         "/r -O private -o " + d + "/r.ppk")
                            .c_str()),
            0);
  for (const char* key : {"k", "r"}) {
    const std::string ppk = shell_output("cat " + d + "/" + key + ".ppk");
    const std::string priv = shell_output("sed -n '/^Private-Lines:/,/^Private-MAC:/{//!p}' " + d + "/" + key + ".ppk");
    const std::string pub = shell_output("sed -n '/^Public-Lines:/,/^Private-Lines:/{//!p}' " + d + "/" + key + ".ppk");
    ASSERT_GT(priv.size(), 40u);
    const RedactionResult r = redactor().redact(ppk);
    for (std::size_t at = 0; at < priv.size();) {
      const std::size_t end = priv.find('\n', at);
      const std::string line = priv.substr(at, end - at);
      EXPECT_EQ(r.text.find(line.substr(0, std::min<std::size_t>(line.size(), 16))), std::string::npos)
          << key << ": " << r.text;
      at = end + 1;
    }
    EXPECT_NE(r.text.find(pub), std::string::npos) << key << ": its public lines stay\n" << r.text;
    EXPECT_NE(r.text.find("Private-Lines:"), std::string::npos);
    EXPECT_EQ(redactor().redact(r.text).count, 0u);
  }
  std::system(("rm -rf " + d).c_str());

  const std::string vault = "hvs.CAESIJ9mVx3Lq0bZtR8yW2nK5pD7sF1gH4jU6aE0cXoQiMvTGh4KHGh2cy5YbW9rN1pR";
  expect_cases({
      {"db.example.com:5432:app:deploy:Pg-s3cret\\:pw\n*:*:*:backup:Other.pw9\n",
       "db.example.com:5432:app:deploy:[REDACTED:PASSWORD]\n*:*:*:backup:[REDACTED:PASSWORD]\n",
       2,
       {"PGPASS_PASSWORD"}},
      // After what a tool puts before each line: cat -n, grep -n, -b and -H, diff, uniq -c; not
      // inside a line of /etc/passwd, numbered or not.
      {"     1\tdb:5432:app:deploy:Pg-pw-one\n3:db:5432:app:deploy:Pg-pw-two\n1-db:5432:app:deploy:Pg-pw-3\n"
       "< db:5432:app:deploy:Pg-pw-four\n      2 db:5432:app:deploy:Pg-pw-five\n"
       "/h/.pgpass:db:5432:app:deploy:Pg-pw-six\n.pgpass:7:db:5432:app:deploy:Pg-pw-seven\n"
       "1:root:x:0:0:root:/root:/bin/bash\nq:x:1001:1001:Q T,,,:/home/q:/bin/sh\n",
       "     1\tdb:5432:app:deploy:[REDACTED:PASSWORD]\n3:db:5432:app:deploy:[REDACTED:PASSWORD]\n"
       "1-db:5432:app:deploy:[REDACTED:PASSWORD]\n< db:5432:app:deploy:[REDACTED:PASSWORD]\n"
       "      2 db:5432:app:deploy:[REDACTED:PASSWORD]\n"
       "/h/.pgpass:db:5432:app:deploy:[REDACTED:PASSWORD]\n.pgpass:7:db:5432:app:deploy:[REDACTED:PASSWORD]\n"
       "1:root:x:0:0:root:/root:/bin/bash\nq:x:1001:1001:Q T,,,:/home/q:/bin/sh\n",
       7,
       {"PGPASS_PASSWORD"}},
      {"<settings>\n  <servers>\n    <server>\n      <id>releases</id>\n      <username>deploy</username>\n"
       "      <password>Mvn-Rel3ase-pw</password>\n      <passphrase>key pass 9</passphrase>\n"
       "    </server>\n    <server><id>env</id><password>${env.MVN_PW}</password></server>\n",
       "<settings>\n  <servers>\n    <server>\n      <id>releases</id>\n      <username>deploy</username>\n"
       "      <password>[REDACTED:PASSWORD]</password>\n      <passphrase>[REDACTED:PASSWORD]</passphrase>\n"
       "    </server>\n    <server><id>env</id><password>${env.MVN_PW}</password></server>\n",
       2,
       {"XML_PASSWORD"}},
      {"network={\n\tssid=\"home\"\n\t#psk=\"Wifi pass 123\"\n\tpsk=3f1c0a0b5e7d9c2a4b6e8f0a1c3e5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5a7c9e\n}\n",
       "network={\n\tssid=\"home\"\n\t#psk=\"[REDACTED:SECRET]\"\n\tpsk=[REDACTED:SECRET]\n}\n",
       2,
       {"ENV_SECRET"}},
      {vault + "\n", "[REDACTED:VAULT_TOKEN]\n", 1, {"VAULT_TOKEN"}},
      {"database:\n  user: app\n  pass: Yaml-pw-42\n  db_pass: 'Other 9'\n",
       "database:\n  user: app\n  pass: [REDACTED:SECRET]\n  db_pass: '[REDACTED:SECRET]'\n",
       2,
       {"ENV_SECRET"}},
      // Words that end in those letters, a time of day, a path with colons, a hash's name.
      {"bypass: true\ncompass: north\nat 12:30:45:01 x\nPATH=/a:/b:/c:/d:/e\nhvs.short\n",
       "bypass: true\ncompass: north\nat 12:30:45:01 x\nPATH=/a:/b:/c:/d:/e\nhvs.short\n",
       0,
       {}},
  });
}

}  // namespace
}  // namespace quarrin::policy

namespace quarrin::policy {
namespace {

// A file read for a check of what it holds: a key in its text form or in DER, and a PuTTY key,
// hold a secret; text, a public key and binary bytes without one hold none.
TEST_F(KeyFiles, AFileIsInspectedAsTextAndAsTheDumpOfItsBytes) {
  const std::string der = dir_ + "/der";
  ASSERT_EQ(std::system(("openssl pkcs8 -topk8 -nocrypt -in " + file("rsa") + " -outform DER -out " + der +
                         " && puttygen " + file("ed25519") + " -O private -o " + dir_ + "/k.ppk" +
                         " && head -c 4096 /dev/urandom | gzip -c > " + dir_ + "/noise.gz")
                            .c_str()),
            0);
  for (const std::string& path : {file("rsa"), file("ed25519"), der, dir_ + "/k.ppk"}) {
    const FileInspection found = redactor().inspect_file(shell_output("cat " + path));
    EXPECT_GT(found.count, 0u) << path;
  }
  for (const std::string& path : {file("rsa") + ".pub", dir_ + "/noise.gz", std::string("/etc/services")}) {
    const FileInspection found = redactor().inspect_file(shell_output("cat " + path));
    EXPECT_EQ(found.count, 0u) << path << " " << (found.kinds.empty() ? "" : found.kinds[0]);
  }
  // The dump is the one xxd prints.
  const std::string bytes = shell_output("head -c 100 " + der);
  EXPECT_EQ(xxd_dump(bytes), shell_output("head -c 100 " + der + " | xxd"));
}

// Bytes the redactor cannot read as text prove nothing: the key compressed, archived, in a key
// store with an empty passphrase or as a git object, and a text in UTF-16, are no text read whole,
// whatever was found in them. Text is, a terminal's colours in a log included.
TEST_F(KeyFiles, AKeyPackedOrInAKeyStoreProvesNothing) {
  const std::string d = dir_ + "/packed";
  const std::string script =
      "import gzip, lzma, bz2, zipfile, tarfile, sys\n"
      "d, key = sys.argv[1], open(sys.argv[2], 'rb').read()\n"
      "open(d + '/k.gz', 'wb').write(gzip.compress(key))\n"
      "open(d + '/k.xz', 'wb').write(lzma.compress(key))\n"
      "open(d + '/k.bz2', 'wb').write(bz2.compress(key))\n"
      "with zipfile.ZipFile(d + '/k.zip', 'w', zipfile.ZIP_DEFLATED) as z: z.writestr('id_rsa', key)\n"
      "with zipfile.ZipFile(d + '/stored.zip', 'w', zipfile.ZIP_STORED) as z: z.writestr('id_rsa', key)\n"
      "with tarfile.open(d + '/k.tgz', 'w:gz') as t: t.add(sys.argv[2], 'id_rsa')\n"
      "with tarfile.open(d + '/k.tar', 'w') as t: t.add(sys.argv[2], 'id_rsa')\n"
      "open(d + '/utf16.txt', 'wb').write('password=Utf16-Secret-9\\n'.encode('utf-16'))\n"
      "open(d + '/colours.log', 'wb').write(b'\\x1b[32mINFO\\x1b[0m started\\n')\n";
  ASSERT_EQ(std::system(("mkdir -p " + d + " && python3 -c \"$(cat <<'EOF'\n" + script + "EOF\n)\" " + d + " " +
                         file("rsa") + " && cd " + d + " && openssl req -x509 -key " + file("rsa") +
                         " -subj /CN=canary -days 1 -out cert.pem 2>/dev/null && openssl pkcs12 -export -inkey " +
                         file("rsa") + " -in cert.pem -passout pass: -out k.p12" + " && git init -q repo && cp " +
                         file("rsa") + " repo/deploy_key && git -C repo hash-object -w deploy_key > object")
                            .c_str()),
            0);
  const std::string object = shell_output("cat " + d + "/object");
  const std::string loose = d + "/repo/.git/objects/" + object.substr(0, 2) + "/" + object.substr(2, 38);
  for (const std::string& path : {d + "/k.gz", d + "/k.xz", d + "/k.bz2", d + "/k.zip", d + "/stored.zip", d + "/k.tgz",
                                  d + "/k.tar", d + "/k.p12", loose, d + "/utf16.txt"}) {
    EXPECT_FALSE(redactor().inspect_file(shell_output("cat " + path)).whole_text) << path;
  }
  for (const std::string& path : {file("rsa"), std::string("/etc/services"), d + "/colours.log"}) {
    EXPECT_TRUE(redactor().inspect_file(shell_output("cat " + path)).whole_text) << path;
  }
}

// A large file inspected in parts as it arrives gives the answer of the whole: a key that stands
// across the end of a part is found, a clean log holds nothing, and binary bytes after a
// mebibyte of text still prove nothing.
TEST_F(KeyFiles, AFileReadInPartsIsInspectedAsAWhole) {
  std::string log;
  for (int i = 0; log.size() < (3u << 20); ++i)
    log += "2026-12-01 10:00 app[" + std::to_string(i % 900) + "]: request served\n";
  const auto in_parts = [](std::string_view bytes, std::size_t step) {
    FileInspector inspector(redactor());
    for (std::size_t at = 0; at < bytes.size(); at += step) inspector.feed(bytes.substr(at, step));
    return inspector.finish();
  };
  const FileInspection clean = in_parts(log, 64 * 1024);
  EXPECT_EQ(clean.count, 0u);
  EXPECT_TRUE(clean.whole_text);
  const std::string key = bytes_of("rsa");
  for (std::size_t at : {FileInspector::kPart - 700, FileInspector::kPart + FileInspector::kOverlap - 900,
                         2 * FileInspector::kPart + 5, log.size() - 10}) {
    std::string dirty = log;
    dirty.insert(dirty.find('\n', at) + 1, key);
    for (std::size_t step : {std::size_t{4096}, std::size_t{64 * 1024}, dirty.size()}) {
      EXPECT_GT(in_parts(dirty, step).count, 0u) << at << " " << step;
    }
  }
  std::string binary = log + std::string("\x1f\x8b\x08\0", 4);
  EXPECT_FALSE(in_parts(binary, 64 * 1024).whole_text);
}

}  // namespace
}  // namespace quarrin::policy
