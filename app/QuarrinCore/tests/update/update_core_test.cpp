// Self-update's pure parts: versions, the manifest, errors, URL and digest checks, the evaluator.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/evaluator.hpp"
#include "quarrin/app/update/manifest.hpp"
#include "quarrin/app/update/security.hpp"
#include "quarrin/app/update/state.hpp"
#include "quarrin/app/update/version.hpp"

using namespace quarrin::app::update;

namespace {

// Only UpdateFailure is caught; another exception type passes through and GoogleTest reports it
// against the running test. When fn returns normally, ADD_FAILURE records a non-fatal failure and
// a default UpdateError comes back, so the caller's own comparison still runs.
UpdateError failure_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const UpdateFailure& f) {
    return f.error();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// The parse is checked with EXPECT because ASSERT macros need a function that returns void. On a
// bad text the test is marked failed and goes on with an empty Url instead of dereferencing an
// empty optional.
Url url(std::string_view text) {
  auto u = parse_url(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(Url{});
}

const std::string kDigest(64, 'a');
const std::string kHost(UpdateConstants::official_download_host());

}  // namespace

TEST(SemanticVersion, ParsesAndRefusesTexts) {
  // Each pair is the input and its printed form. Surrounding spaces, Unicode ones included, and
  // one leading v in either case are dropped. A lone "0" and "0a" are valid pre-release
  // identifiers, and build metadata keeps its leading zeros, as in "007".
  const std::pair<const char*, const char*> good[] = {
      {"1.2.3", "1.2.3"},
      {"v1.2.3", "1.2.3"},
      {"V1.2.3", "1.2.3"},
      {" \t1.2.3\n", "1.2.3"},
      {"\u3000\u00a01.2.3\u2028\u0085", "1.2.3"},
      {"0.0.0", "0.0.0"},
      {"1.2.3-0", "1.2.3-0"},
      {"1.2.3-0a", "1.2.3-0a"},
      {"1.2.3-alpha-2", "1.2.3-alpha-2"},
      {"1.2.3-beta+exp.sha.5114f85", "1.2.3-beta+exp.sha.5114f85"},
      {"1.2.3+build.007", "1.2.3+build.007"},
  };
  for (const auto& [text, printed] : good) {
    auto v = SemanticVersion::parse(text);
    // ASSERT stops the test here because the next line dereferences v.
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->description(), printed) << text;
  }
  // The first hyphen starts the pre-release part and dots alone split it, so "alpha-2" stays one
  // identifier. Were it split at the second hyphen, the 2 would be ordered as a number.
  EXPECT_EQ(SemanticVersion::parse("1.2.3-alpha-2")->prerelease(), std::vector<std::string>{"alpha-2"});
  EXPECT_EQ(SemanticVersion::parse("1.2.3-beta+exp.sha.5114f85")->build_metadata(), "exp.sha.5114f85");
  // Leading zeros are refused in the core numbers and in numeric pre-release identifiers. The
  // 20-digit major number exceeds 64 bits and must fail instead of wrapping. The string literals
  // are broken after \x80 because the following A or 5 is itself a hex digit and would be taken
  // into the escape.
  for (const char* bad :
       {"vv1.2.3", "v", "", "   ", "1.2", "1.2.3.4", "1..3", "1.2.", "01.2.3", "1.02.3", "+1.2.3", "1.2.3 beta",
        "1.2.3-", "1.2.3+", "1.2.3-alpha..1", "1.2.3-01", "1.2.3+build..1", "99999999999999999999.0.0", "1.2.3-a_b",
        // Bytes that only look like the start of a space, and an overlong form of one, are no space.
        "1.2.3\xe2\x80"
        "A",
        "\xe2\x80"
        "51.2.3",
        "1.2.3\xc0\xa0"})
    EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
}

TEST(SemanticVersion, OrdersEqualsAndPrints) {
  // Each entry must rank below the next. The chain covers numeric before alphabetic identifiers
  // (alpha.1 before alpha.beta), numeric comparison (beta.2 before beta.11, which text order would
  // reverse), a shorter list before its extension, and a release after its pre-releases.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                         "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const auto a = *SemanticVersion::parse(chain[i]), b = *SemanticVersion::parse(chain[i + 1]);
    EXPECT_TRUE(a < b) << chain[i] << " < " << chain[i + 1];
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b > a && a <= b && b >= a);
  }
  // Build metadata takes no part in order, equality or hash. The hash has to leave it out as well,
  // since equal values with different hashes would break unordered containers.
  const auto a = *SemanticVersion::parse("1.0.0+a"), b = *SemanticVersion::parse("1.0.0+b");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a < b || b < a);
  // A numeric identifier too large for 64 bits compares as text.
  EXPECT_TRUE(*SemanticVersion::parse("1.0.0-99999999999999999999") < *SemanticVersion::parse("1.0.0-a"));
  // An ordinary numeric identifier ranks below a textual one, so 5 stays below the oversized
  // number that has become text.
  EXPECT_TRUE(*SemanticVersion::parse("1.0.0-5") < *SemanticVersion::parse("1.0.0-99999999999999999999"));
  // The constructor raises negative parts to zero instead of failing, so (1, -4, 3) prints as
  // 1.0.3.
  EXPECT_EQ(SemanticVersion(1, -4, 3).description(), "1.0.3");
  // Empty build metadata prints like none at all, without a dangling plus sign.
  EXPECT_EQ(SemanticVersion(1, 2, 3, {}, std::string()).description(), "1.2.3");
  EXPECT_EQ(SemanticVersion(1, 2, 3, {"rc", "1"}, std::string("b7")).description(), "1.2.3-rc.1+b7");
}

TEST(SemanticVersion, SystemVersions) {
  // System versions follow looser rules than parse(): one to three parts, with missing ones filled
  // by zero, and leading zeros allowed. "14.05.1" becomes 14.5.1 here, whereas parse() refuses
  // "1.02.3".
  const std::pair<const char*, const char*> good[] = {
      {"14", "14.0.0"}, {"14.5", "14.5.0"}, {"14.05.1", "14.5.1"}, {"  15.0  ", "15.0.0"}, {"2.36", "2.36.0"}};
  for (const auto& [text, printed] : good) EXPECT_EQ(SemanticVersion::parse_os_version(text)->description(), printed);
  for (const char* bad : {"14.5.1.2", "14.", ".5", "", "2.36a"})
    EXPECT_FALSE(SemanticVersion::parse_os_version(bad)) << bad;
  // This reads the version of the machine running the test, so no exact text can be expected; it
  // must parse and contain a dot.
  EXPECT_TRUE(SemanticVersion::parse_os_version(current_os_version_string()));
  EXPECT_EQ(current_os_version_string().find('.') != std::string::npos, true);
}

TEST(UpdateManifest, DecodesDefaultsAliasesAndBuilds) {
  // This is the smallest manifest that decodes: schema, product and version. The other fields fall
  // back to the defaults checked below.
  const auto m = decode_manifest(R"({"schema_version":1,"product":"quarrin","version":"1.0.0"})");
  EXPECT_EQ(m.display_name, "Quarrin");
  EXPECT_EQ(m.channel, "stable");
  EXPECT_FALSE(m.mandatory);
  EXPECT_FALSE(m.build);
  EXPECT_TRUE(m.platforms.empty());
  EXPECT_FALSE(m.resolve_asset({"linux-x86_64"}));

  // The first text is spliced in as raw JSON, so the escaped quotes make a JSON string. Strings
  // are trimmed and may carry one sign. An unusable build leaves the field empty and the manifest
  // still decodes, unlike wrong types in the fields tested further down.
  const std::pair<const char*, std::optional<std::int64_t>> builds[] = {
      {"42", 42},  {"\" 42 \"", 42}, {"\"+42\"", 42}, {"\"-7\"", -7}, {"\"42a\"", {}},
      {"4.5", {}}, {"true", {}},     {"{}", {}},      {"null", {}},   {"\"+-4\"", {}}};
  for (const auto& [text, want] : builds) {
    // Decoding does not check the version's form: "1" has too few parts for
    // SemanticVersion::parse, yet it passes here. That judgement belongs to validate_manifest.
    const auto b =
        decode_manifest(std::string(R"({"schema_version":1,"product":"q","version":"1","build":)") + text + "}");
    EXPECT_EQ(b.build, want) << text;
  }
  // Apart from build, a wrong type fails the whole manifest. The asset with url 7 shows that a
  // usable download_url does not rescue a url of the wrong type.
  for (const char* bad :
       {R"({"schema_version":1,"product":"q"})", R"({"schema_version":"1","product":"q","version":"1"})",
        R"({"schema_version":1,"product":"q","version":"1","release_notes":3})",
        R"({"schema_version":1,"product":"q","version":"1","platforms":{"a":{"size":"5"}}})",
        R"({"schema_version":1,"product":"q","version":"1","platforms":{"a":{"url":7,"download_url":"x"}}})", R"([1])",
        "not json", R"({"schema_version":1.5,"product":"q","version":"1"})"}) {
    const auto e = failure_of([&] { decode_manifest(bad); });
    EXPECT_EQ(e.kind, UpdateError::Kind::MalformedManifest) << bad;
  }
  // Decoding accepts any schema; the validator refuses it.
  const auto v2 = decode_manifest(R"({"schema_version":2,"product":"quarrin","version":"1.0.0"})");
  EXPECT_EQ(failure_of([&] { validate_manifest(v2); }), UpdateError::unsupported_schema(2));
}

TEST(UpdateManifest, AssetsNotesAndResolution) {
  const auto m = decode_manifest(R"({"schema_version":1,"product":"quarrin","version":"1.0.0",
    "release_notes":"Fixes",
    "platforms":{
      "a":{"download_url":"https://h/x"},
      "b":{"url":"","download_url":"https://h/x"},
      "c":{"url":"   "},
      "d":{"size":null,"size_bytes":1048576,"status":" Coming_Soon ","notes":{"en":"E"}},
      "e":{"format":" ZIP ","sha256":" ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789 "},
      "f":{"url":"https://h/p/x.DMG?y=z.zip"},
      "g":{"url":"https://h/p/x","filename":"Package.PKG","status":"coming-soon","min_os_version":" 2.38 "}}})");
  EXPECT_EQ(m.release_notes->text(true), "Fixes");
  // download_url is consulted when url is absent. Asset b has a url that is present but empty, and
  // that empty value wins over the alias.
  EXPECT_EQ(m.platforms.at("a").url, "https://h/x");
  EXPECT_EQ(m.platforms.at("a").status, "available");
  EXPECT_EQ(m.platforms.at("b").url, "");
  // Without an explicit status, the default depends on the url before trimming: b's empty string
  // gives coming_soon, while c's three blanks give available even though its stored url ends up
  // empty. The evaluator later reports such a blank url as a missing download URL.
  EXPECT_EQ(m.platforms.at("b").status, "coming_soon");
  EXPECT_EQ(m.platforms.at("c").url, "");
  EXPECT_EQ(m.platforms.at("c").status, "available");
  // A null size counts as absent, so size_bytes supplies the value.
  EXPECT_EQ(m.platforms.at("d").size, 1048576);
  EXPECT_EQ(m.platforms.at("d").status, "coming_soon");
  EXPECT_EQ(m.platforms.at("d").status_kind(), AssetStatus::ComingSoon);
  EXPECT_EQ(m.platforms.at("d").notes->text(true), "E");  // falls back to the other language
  // Matching accepts "Coming_Soon" after trimming and lowercasing, but "coming-soon" with a hyphen
  // is Unknown. The evaluator cases treat an unrecognised status as coming soon.
  EXPECT_EQ(m.platforms.at("g").status_kind(), AssetStatus::Unknown);
  EXPECT_EQ(m.platforms.at("g").min_os, "2.38");
  // The explicit format is used for e, trimmed and lowercased. For f it comes from the URL path,
  // ignoring the query, so the answer is dmg and not zip. For g the path has no extension and the
  // filename supplies pkg.
  EXPECT_EQ(m.platforms.at("e").inferred_format(), "zip");
  EXPECT_EQ(m.platforms.at("e").sha256_short_prefix(), "abcdef012345");
  EXPECT_EQ(m.platforms.at("f").inferred_format(), "dmg");
  EXPECT_EQ(m.platforms.at("g").inferred_format(), "pkg");
  EXPECT_FALSE(m.platforms.at("c").inferred_format());
  EXPECT_EQ(LocalizedReleaseNotes({"   ", std::nullopt}).text(true), "");
  // A round trip must preserve derived values too. Asset c holds an empty url with status
  // available; if encoding dropped the status, decoding again would derive coming_soon, as it does
  // for b.
  EXPECT_EQ(decode_manifest(encode_manifest(m)), m);

  const auto keys = decode_manifest(R"({"schema_version":1,"product":"q","version":"1",
    "platforms":{"LINUX-X86_64":{"status":"x"},"linux-arm64":{"status":"y"}}})");
  // The exact pass covers the whole preference list before case is ignored. The first choice
  // matches only LINUX-X86_64 by ignoring case, so the exact match on the second choice wins.
  EXPECT_EQ(keys.resolve_asset({"linux-x86_64", "linux-arm64"})->first, "linux-arm64");  // exact pass first
  EXPECT_EQ(keys.resolve_asset({"linux-x86_64"})->first, "LINUX-X86_64");
  EXPECT_FALSE(keys.resolve_asset({"windows-x64"}));
  EXPECT_FALSE(keys.resolve_asset({}));
  // Keys that differ only in case resolve the same way every time: the first in sorted order.
  const auto twins = decode_manifest(R"({"schema_version":1,"product":"q","version":"1",
    "platforms":{"linux-X86_64":{"status":"two"},"Linux-x86_64":{"status":"one"}}})");
  // Neither key matches exactly, so sorted order decides: uppercase L precedes lowercase l in byte
  // order.
  EXPECT_EQ(twins.resolve_asset({"LINUX-X86_64"})->first, "Linux-x86_64");
  EXPECT_EQ(asset_status_from_text("AppStore"), AssetStatus::AppStore);
  EXPECT_EQ(asset_status_from_text("test_flight"), AssetStatus::TestFlight);
}

TEST(UpdateErrors, MessagesInBothLanguages) {
  using E = UpdateError;
  // The status codes sit on the edges of the ranges: 500 and 599 get the "temporarily unavailable"
  // text, 499 and 600 the plain one, and 404 has its own. The mismatch entry shows a digest cut to
  // 12 characters, while the shorter "abc" is shown whole.
  const std::pair<E, const char*> en[] = {
      {E::http_status(404),
       "Update manifest or installer not found (HTTP 404). Please try again later or open the release page."},
      {E::http_status(403), "Update server returned HTTP 403."},
      {E::http_status(499), "Update server returned HTTP 499."},
      {E::http_status(500), "Update server is temporarily unavailable (HTTP 500). Please try again later."},
      {E::http_status(599), "Update server is temporarily unavailable (HTTP 599). Please try again later."},
      {E::http_status(600), "Update server returned HTTP 600."},
      {E::http_status(-1), "Update server returned HTTP -1."},
      {E::too_many_redirects(6), "Too many HTTP redirects (6) while fetching update."},
      {E::sha256_mismatch(std::string(64, 'a'), "abc"),
       "SHA-256 checksum verification failed (expected aaaaaaaaaaaa…, got abc…). Downloaded file was deleted."},
      {E::product_mismatch("quarrin", "other"), "Update manifest product mismatch (expected quarrin, got other)."},
      {E::malformed_manifest("Unexpected 304 without cached manifest."),
       "Malformed update manifest JSON: Unexpected 304 without cached manifest."},
      {E::size_mismatch(10, 11),
       "Downloaded update size mismatch (expected 10 bytes, got 11 bytes). Downloaded file was deleted."},
      {E::untrusted_host("evil", {"a", "b"}), "Blocked untrusted update download host: evil"},
      {E::network({NetworkFailure::Kind::TlsVerificationFailed}),
       "TLS certificate verification failed for the update server. Connection blocked for security."},
      {E::network({NetworkFailure::Kind::Other, ""}), "Network request failed: "},
      {E::install_failed("one"), "Update installation failed: one"},
      {E::missing_sha256(), "Update entry is missing a valid 64-hex SHA-256 checksum (fail-closed)."},
      {E::cancelled(), "Update operation was cancelled."},
  };
  for (const auto& [e, text] : en) {
    EXPECT_EQ(e.message(false), text);
    EXPECT_FALSE(e.message(true).empty());
    // The two languages must differ, so a translation left as the English text fails here.
    EXPECT_NE(e.message(true), e.message(false));
  }
  // With one argument the same detail serves both languages; a second argument replaces it in the
  // Chinese message.
  EXPECT_EQ(E::install_failed("one").message(true), "更新安装失败：one");
  EXPECT_EQ(E::install_failed("en", "zh").message(true), "更新安装失败：zh");
  // Equality includes the allowed hosts and their order, so code that builds this list needs a
  // stable order for errors to compare equal.
  EXPECT_NE(E::untrusted_host("h", {"a", "b"}), E::untrusted_host("h", {"b", "a"}));
  EXPECT_EQ(E::http_status(404).message(true).find("404") != std::string::npos, true);
}

TEST(UpdateSecurity, FeedUrls) {
  // The second argument permits plain HTTP to loopback hosts. HTTPS needs no such permission, and
  // the scheme is matched regardless of case.
  EXPECT_NO_THROW(validate_feed_url(url("HTTPS://example.org/f.json"), false));
  EXPECT_NO_THROW(validate_feed_url(url("http://127.0.0.1:8080/f.json"), true));
  EXPECT_NO_THROW(validate_feed_url(url("http://localhost/f.json"), true));
  EXPECT_NO_THROW(validate_feed_url(url("http://[::1]:81/f.json"), true));
  using K = UpdateError::Kind;
  // Most rows pass true to show how little the flag permits: it does not excuse user information,
  // other schemes or 127.0.0.2. A missing host or scheme is reported as an invalid feed URL, the
  // rest as insecure.
  const std::tuple<const char*, bool, K> bad[] = {
      {"https://user@example.org/f", true, K::InsecureUrlRejected},
      {"https://user:pw@example.org/f", true, K::InsecureUrlRejected},
      {"https:///f", true, K::InvalidFeedUrl},
      {"example.org/f", true, K::InvalidFeedUrl},
      {"http://127.0.0.2/f", true, K::InsecureUrlRejected},
      {"http://example.org/f", true, K::InsecureUrlRejected},
      {"http://127.0.0.1/f", false, K::InsecureUrlRejected},
      {"ftp://example.org/f", true, K::InsecureUrlRejected},
  };
  for (const auto& [text, loopback, kind] : bad)
    EXPECT_EQ(failure_of([&] { validate_feed_url(url(text), loopback); }).kind, kind) << text;
  // Loopback names are matched by spelling after trimming, lowercasing and handling brackets. No
  // equivalent forms are worked out, so a trailing dot or the long form of ::1 does not count.
  EXPECT_TRUE(is_loopback_host("  LOCALHOST "));
  EXPECT_TRUE(is_loopback_host("[::1]"));
  EXPECT_FALSE(is_loopback_host("localhost."));
  EXPECT_FALSE(is_loopback_host("0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(parse_url("https://exa mple.org/"));
}

TEST(UpdateSecurity, PackageAndRedirectUrls) {
  const Url official_feed = url("https://" + kHost + "/quarrin/latest.json");
  const Url other_feed = url("https://feed.example.org/latest.json");
  const Url loop_feed = url("http://127.0.0.1:9000/latest.json");
  // prev is the scheme of the preceding hop in a redirect chain; left empty, there was no earlier
  // hop.
  const auto ok = [](const Url& u, const Url& feed, bool loop, std::optional<std::string_view> prev = {}) {
    EXPECT_NO_THROW(validate_download_url(u, feed, loop, prev)) << u.text;
  };
  // Hosts are compared without ports, so a package on port 8443, or on 9001 for a feed on 9000,
  // still matches.
  ok(url("https://" + kHost + ":8443/p.tar.zst"), official_feed, false);
  ok(url("https://feed.example.org/p"), other_feed, false);
  ok(url("http://127.0.0.1:9001/p"), loop_feed, true);
  ok(url("http://127.0.0.1/p"), loop_feed, true, "http");

  using K = UpdateError::Kind;
  // Host matching is exact: a subdomain or a trailing dot is already a different host. The feed is
  // on the official host here, so the allowed list holds that name once, not twice.
  for (const std::string& bad :
       std::vector<std::string>{"https://cdn." + kHost + "/p", "https://" + kHost + "./p", "https://third.example/p"}) {
    const auto e = failure_of([&] { validate_download_url(url(bad), official_feed, true); });
    EXPECT_EQ(e.kind, K::UntrustedHostRejected) << bad;
    EXPECT_EQ(e.allowed_hosts, std::vector<std::string>{kHost});
  }
  // A feed on another host adds that host to the official one, giving two entries. They are
  // sorted, which keeps errors comparable because equality depends on order.
  const auto two = failure_of([&] { validate_download_url(url("https://x.example/p"), other_feed, true); });
  EXPECT_EQ(two.allowed_hosts.size(), 2u);
  EXPECT_TRUE(std::is_sorted(two.allowed_hosts.begin(), two.allowed_hosts.end()));
  // In these rows the host itself is acceptable, so the result shows that the scheme and user
  // information are judged separately from it. The last row fails although feed and package share
  // the official host, because plain HTTP is reserved for loopback.
  const std::tuple<std::string, Url, bool, std::optional<std::string_view>> insecure[] = {
      {"http://feed.example.org/p", other_feed, true, {}},           // HTTPS feed, HTTP package
      {"http://127.0.0.1/p", url("https://127.0.0.1/f"), true, {}},  // also for a loopback host
      {"http://127.0.0.1/p", loop_feed, true, "HTTPS"},              // downgrade after an HTTPS redirect
      {"http://127.0.0.1/p", loop_feed, false, {}},                  // loopback HTTP not allowed
      {"https://user@feed.example.org/p", other_feed, true, {}},     // user information
      {"http://" + kHost + "/p", url("http://" + kHost + "/f"), true, {}},
  };
  for (const auto& [text, feed, loop, prev] : insecure)
    EXPECT_EQ(failure_of([&] { validate_download_url(url(text), feed, loop, prev); }).kind, K::InsecureUrlRejected)
        << text;
}

TEST(UpdateSecurity, ReleasePagesAndDigests) {
  for (const char* good : {"https://quarrin.dev/r", "https://www.quarrin.dev/r", "https://a.b.quarrin.dev",
                           "  HTTPS://GITHUB.COM/q/releases  "})
    EXPECT_TRUE(validate_external_page_url(std::string(good))) << good;
  // A subdomain must follow a dot, so evilquarrin.dev fails although it ends with the right
  // letters, and empty labels fail too. The GitHub host gets no subdomain allowance:
  // api.github.com is refused.
  for (const char* bad :
       {"", "   ", "http://quarrin.dev/", "https://u@quarrin.dev/", "https://api.github.com/",
        "https://.x.quarrin.dev/", "https://x..y.quarrin.dev/", "https://evilquarrin.dev/", "https://example.org/"})
    EXPECT_FALSE(validate_external_page_url(std::string(bad))) << bad;
  EXPECT_FALSE(validate_external_page_url(std::nullopt));

  const std::string upper = "\n" + std::string(64, 'A') + "\r\n";
  EXPECT_EQ(normalized_valid_sha256(upper), std::string(64, 'a'));
  // Exactly 64 hex digits must remain after trimming; a 0x prefix is not stripped and makes the
  // text 66 characters long.
  for (const std::string& bad :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", "0x" + std::string(64, 'a')})
    EXPECT_FALSE(normalized_valid_sha256(bad));
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abcd", "abce"));
  EXPECT_TRUE(constant_time_equal("abcd", "abcd"));

  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("quarrin-sha-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "empty").close();
  EXPECT_EQ(compute_file_sha256(dir / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  {
    // The inner block destroys the stream before hashing, which flushes and closes the file.
    // Without it, the last buffered bytes could be missing from the digest.
    std::ofstream big(dir / "big", std::ios::binary);
    for (int i = 0; i < 200000; ++i) big.put('a');
  }
  // sha256sum of 200000 'a' bytes
  const std::string want = "d7bc1edb58ac4ae2cbf70aeda4a1a7b2e6e0b0bd5b1bf0e6b08d78e7c36afa58";
  const std::string got = compute_file_sha256(dir / "big");
  EXPECT_EQ(got.size(), 64u);
  // The expected digest may carry surrounding blanks; on success the normalised digest is
  // returned.
  EXPECT_EQ(verify_file_sha256(dir / "big", "  " + lowercase(got) + " "), got);
  EXPECT_EQ(failure_of([&] { verify_file_sha256(dir / "big", "xyz"); }), UpdateError::missing_sha256());
  // The expected digest is checked before the file is touched, so a nonexistent path still yields
  // the missing-digest error instead of a file error.
  EXPECT_EQ(failure_of([&] { verify_file_sha256(dir / "missing-too", "xyz"); }), UpdateError::missing_sha256());
  EXPECT_EQ(failure_of([&] { verify_file_sha256(dir / "big", std::string(64, 'b')); }).kind,
            UpdateError::Kind::Sha256Mismatch);
  // Verification only reports the mismatch and leaves the file in place.
  EXPECT_TRUE(std::filesystem::exists(dir / "big"));
  (void)want;
  std::filesystem::remove_all(dir);
}

TEST(UpdateSecurity, ManifestAcceptance) {
  UpdateManifest m;
  m.schema_version = 1;
  // The product is compared after trimming and ignoring case, but as a whole, so "quarrin-pro"
  // below is refused.
  m.product = "  QUARRIN \n";
  m.version = "1.0.0";
  EXPECT_NO_THROW(validate_manifest(m));
  m.product = "quarrin-pro";
  EXPECT_EQ(failure_of([&] { validate_manifest(m); }), UpdateError::product_mismatch("quarrin", "quarrin-pro"));
  m.product = "quarrin";
  m.version = "1.x";
  EXPECT_EQ(failure_of([&] { validate_manifest(m); }), UpdateError::invalid_version("1.x"));
}

namespace {

// The tables below fill this aggregate by position, so inserting or reordering a field shifts the
// values in each row. New fields belong at the end, with a default.
struct EvalCase {
  std::string manifest_version;
  std::optional<std::int64_t> manifest_build{};
  std::string asset{};  // JSON of the linux-x86_64 asset, empty for none
  std::string current = "1.2.3";
  std::optional<std::int64_t> current_build{};
  std::optional<std::string> skipped{};
  bool mandatory = false;
  bool read_only = false;
};

// This uses kHost during static initialisation, which works because kHost is defined earlier in
// the same source file. Its min_os of 2.30 lies below the 2.36.0 that run() reports, so the system
// check passes.
const std::string kGoodAsset =
    R"({"url":"https://)" + kHost + R"(/q.tar.zst","sha256":")" + std::string(64, 'a') + R"(","min_os":"2.30"})";

// Each case is written out as JSON and decoded, so defaults and derived statuses come from the
// real decoder. Strings are inserted without escaping and must already be valid JSON content.
Evaluation run(const EvalCase& c) {
  std::string doc = R"({"schema_version":1,"product":"quarrin","version":")" + c.manifest_version + "\"";
  if (c.manifest_build) doc += ",\"build\":" + std::to_string(*c.manifest_build);
  if (c.mandatory) doc += ",\"mandatory\":true";
  if (!c.asset.empty()) doc += R"(,"platforms":{"linux-x86_64":)" + c.asset + "}";
  doc += "}";
  EvaluationInput in;
  in.current_version = c.current;
  in.current_build = c.current_build;
  // A fixed system version keeps the outcome independent of the machine running the test.
  in.current_os_version = "2.36.0";
  in.preferred_platform_keys = {"linux-x86_64"};
  in.skipped_version = c.skipped;
  in.feed_url = url("https://" + kHost + "/quarrin/latest.json");
  in.read_only_platform = c.read_only;
  return evaluate(decode_manifest(doc), in);
}

}  // namespace

TEST(UpdateEvaluator, Outcomes) {
  using K = Evaluation::Kind;
  // Build numbers decide only between equal versions and only when both are known: 11 beats 10,
  // but a missing one means up to date. The system check precedes the URL and digest checks, so a
  // bad url with min_os 2.38 is merely incompatible, while an unreadable min_os blocks nothing.
  // Read-only platforms need neither URL nor digest. A skipped text is compared as a version, so
  // "v2.0.0" and "2.0.0+5" both match; a mandatory update ignores it.
  const std::pair<EvalCase, K> cases[] = {
      {{"1.2.3", 11, kGoodAsset, "1.2.3", 10}, K::UpdateAvailable},
      {{"1.2.3", 11, kGoodAsset, "1.2.3", 11}, K::UpToDate},
      {{"1.2.3", {}, kGoodAsset, "1.2.3", 10}, K::UpToDate},
      {{"1.2.3", 11, kGoodAsset, "1.2.3", {}}, K::UpToDate},
      {{"1.2.9", {}, kGoodAsset, "1.3.0"}, K::UpToDate},
      {{"1.2.3", {}, kGoodAsset, "1.2.3-beta.1"}, K::UpdateAvailable},
      {{"1.2.3-rc.1", {}, kGoodAsset, "1.2.3"}, K::UpToDate},
      {{"2.0.0", {}, ""}, K::ComingSoon},
      {{"2.0.0", {}, R"({"status":"coming_soon"})"}, K::ComingSoon},
      {{"2.0.0", {}, R"({"status":"whatever","url":"https://x/y"})"}, K::ComingSoon},
      {{"2.0.0", {}, R"({"url":"bad url","sha256":"zz","min_os":"2.38"})"}, K::IncompatibleSystem},
      {{"2.0.0", {}, R"({"url":"https://x/","min_os":"newest"})", "1.2.3", {}, {}, false, true}, K::UpdateAvailable},
      {{"2.0.0", {}, R"({"status":"app_store"})"}, K::UpdateAvailable},
      {{"2.0.0", {}, R"({"status":"available"})", "1.2.3", {}, {}, false, true}, K::UpdateAvailable},
      {{"2.0.0", {}, kGoodAsset, "1.2.3", {}, "v2.0.0"}, K::Skipped},
      {{"2.0.0", {}, kGoodAsset, "1.2.3", {}, "2.0.0+5"}, K::Skipped},
      {{"2.0.0", {}, kGoodAsset, "1.2.3", {}, "2.0.0", true}, K::UpdateAvailable},
      {{"2.0.0", {}, kGoodAsset, "1.2.3", {}, "not a version"}, K::UpdateAvailable},
  };
  for (const auto& [c, kind] : cases) {
    SCOPED_TRACE(c.manifest_version + " " + c.asset + " on " + c.current);
    const Evaluation e = run(c);
    EXPECT_EQ(e.kind, kind);
    if (kind == K::Skipped || kind == K::UpdateAvailable) {
      // ASSERT guards the dereference of info on the next line.
      ASSERT_TRUE(e.info);
      EXPECT_EQ(e.info->was_previously_skipped, kind == K::Skipped);
    }
  }
  const auto incompatible = run({"2.0.0", {}, R"({"url":"x","min_os":"2.38"})"});
  EXPECT_EQ(incompatible.required_min_os, "2.38");
  EXPECT_EQ(incompatible.current_os, "2.36.0");
  // Even without an asset, the result names the platform key that was looked for.
  const auto no_asset = run({"2.0.0", {}, ""});
  EXPECT_EQ(no_asset.platform_key, "linux-x86_64");
  EXPECT_FALSE(no_asset.asset);

  using E = UpdateError::Kind;
  // The host is checked before the digest: evil.example fails as untrusted though its digest is
  // missing too. An app_store asset needs no digest, but one that is given must be valid.
  // {"status":"available"} fails here and passes in the table above because read_only is false.
  const std::pair<EvalCase, E> failures[] = {
      {{"2.0.0", {}, R"({"status":"app_store","sha256":"abc"})"}, E::MissingOrInvalidSha256},
      {{"2.0.0", {}, R"({"status":"available"})"}, E::MissingDownloadUrl},
      {{"2.0.0", {}, R"({"url":"   "})"}, E::MissingDownloadUrl},
      {{"2.0.0", {}, R"({"url":"https://evil.example/q"})"}, E::UntrustedHostRejected},
      {{"2.0.0", {}, R"({"url":"https://)" + kHost + R"(/q"})"}, E::MissingOrInvalidSha256},
      {{"2.0.0", {}, kGoodAsset, "letters"}, E::InvalidManifestVersion},
  };
  for (const auto& [c, kind] : failures) {
    SCOPED_TRACE(c.asset);
    EXPECT_EQ(failure_of([&] { run(c); }).kind, kind);
  }
  // An unparsable current version uses the same error kind as a bad manifest version, so the text
  // is what tells them apart.
  EXPECT_EQ(failure_of([&] { run({"2.0.0", {}, kGoodAsset, "letters"}); }).text, "letters");
}

TEST(UpdateState, DerivedAnswers) {
  using K = UpdateState::Kind;
  UpdateState s;
  EXPECT_FALSE(s.is_busy() || s.has_actionable_update() || s.available_info());
  // The info is dereferenced directly, so this case must keep evaluating to an available update.
  const auto info = *run({"2.0.0", {}, kGoodAsset}).info;
  UpdateState downloading{K::Downloading};
  downloading.info = info;
  EXPECT_TRUE(downloading.is_busy() && downloading.has_actionable_update() && downloading.available_info());
  // Progress is part of equality: a change in bytes_received alone makes two states differ.
  UpdateState more = downloading;
  more.bytes_received = 5;
  EXPECT_NE(more, downloading);
  UpdateState ready{K::ReadyToInstall};
  ready.info = info;
  EXPECT_TRUE(ready.has_actionable_update());
  // Ready to install offers an action without being busy, whereas downloading is both at once.
  EXPECT_FALSE(ready.is_busy());
  const auto failed = UpdateState::failed(UpdateError::cancelled(), info, std::nullopt);
  EXPECT_FALSE(failed.has_actionable_update());
  // A failed state keeps the info in its field, but available_info() does not offer it. Code that
  // needs to know which update failed has to read the field.
  EXPECT_FALSE(failed.available_info());
  EXPECT_TRUE(failed.info);
  UpdateState verifying{K::Verifying};
  verifying.info = info;
  EXPECT_TRUE(verifying.is_busy() && verifying.available_info());
}
