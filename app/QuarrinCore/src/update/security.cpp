/*
 * Decides which URLs, page hosts, digests and manifests the updater accepts. The feed and download
 * checks hand back the URL they were given or throw UpdateFailure, while the external page check
 * answers nullopt so that its caller can try another page. Hosts are compared trimmed and in lower
 * case. For a package file, the expected digest is normalised first, then the file is hashed and
 * the two hex strings are compared.
 */
#include "quarrin/app/update/security.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/manifest.hpp"
#include "quarrin/app/update/version.hpp"

#ifndef QUARRIN_UPDATE_MAKER_DOMAIN
#define QUARRIN_UPDATE_MAKER_DOMAIN "quarrin.dev"
#endif
#ifndef QUARRIN_UPDATE_RELEASE_HOSTS
#define QUARRIN_UPDATE_RELEASE_HOSTS "github.com"
#endif

namespace quarrin::app::update {

namespace {

// An absent host and a blank one both become the empty string, so callers need a single empty()
// test for the two cases.
std::string host_key(const std::optional<std::string>& host) { return host ? lowercase(trim(*host)) : std::string(); }

bool has_user_info(const Url& url) { return url.user.has_value() || url.password.has_value(); }

// The exact release-page hosts besides the maker's domain: a ";"-separated build setting.
std::vector<std::string> exact_release_hosts() {
  // Blank pieces are dropped and the rest are trimmed and lower-cased: "github.com; ;Example.org"
  // gives github.com and example.org.
  std::vector<std::string> out;
  std::string_view all = QUARRIN_UPDATE_RELEASE_HOSTS;
  while (!all.empty()) {
    const std::size_t semi = all.find(';');
    // Without a further semicolon, semi is npos and substr takes the whole remainder, so the last
    // entry needs no terminator.
    std::string piece = lowercase(trim(all.substr(0, semi)));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (semi == std::string_view::npos) break;
    all.remove_prefix(semi + 1);
  }
  return out;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lowercase(trim(host));
  return h == "127.0.0.1" || h == "localhost" || h == "::1" || h == "[::1]";
}

// The order of the tests picks the error: a missing scheme or host is an invalid feed URL, whereas
// credentials or a refused scheme make it an insecure one.
Url validate_feed_url(const Url& url, bool allow_loopback_http) {
  if (!url.scheme) throw UpdateFailure(UpdateError::invalid_feed_url(url.text));
  if (host_key(url.host).empty()) throw UpdateFailure(UpdateError::invalid_feed_url(url.text));
  if (has_user_info(url)) throw UpdateFailure(UpdateError::insecure_url(url.text));
  const std::string scheme = lowercase(*url.scheme);
  if (scheme == "https") return url;
  // The empty-host test above guarantees that url.host holds a value when it is dereferenced here.
  if (scheme == "http" && allow_loopback_http && is_loopback_host(*url.host)) return url;
  throw UpdateFailure(UpdateError::insecure_url(url.text));
}

Url validate_download_url(const Url& url, const Url& feed_url, bool allow_loopback_http,
                          std::optional<std::string_view> previous_scheme) {
  const std::string feed_host = host_key(feed_url.host);
  if (feed_host.empty()) throw UpdateFailure(UpdateError::invalid_feed_url(feed_url.text));
  const std::string host = host_key(url.host);
  if (!url.scheme || host.empty() || has_user_info(url)) throw UpdateFailure(UpdateError::insecure_url(url.text));
  const std::string scheme = lowercase(*url.scheme);
  const bool feed_https = feed_url.scheme && lowercase(*feed_url.scheme) == "https";
  // HTTPS is never downgraded: once the feed or the previous scheme is https, an http URL is
  // refused even on an allowed host.
  if ((previous_scheme && lowercase(*previous_scheme) == "https") || feed_https) {
    if (scheme != "https") throw UpdateFailure(UpdateError::insecure_url(url.text));
  }
  const std::string official = lowercase(std::string(UpdateConstants::official_download_host()));
  // The set holds one entry when the feed is itself served from the official host, and the same
  // list is reported in the error.
  const std::set<std::string> allowed{feed_host, official};
  if (!allowed.contains(host)) throw UpdateFailure(UpdateError::untrusted_host(host, {allowed.begin(), allowed.end()}));
  if (scheme == "https") return url;
  // Past the allow-list, a host other than the official one must equal the feed host, so plain
  // http is left for a loopback feed serving its own package.
  if (scheme == "http" && allow_loopback_http && host != official && is_loopback_host(host) &&
      is_loopback_host(feed_host))
    return url;
  throw UpdateFailure(UpdateError::insecure_url(url.text));
}

bool is_allowed_external_page_host(std::string_view input) {
  const std::string host = lowercase(trim(input));
  if (host.empty()) return false;
  const std::string maker = lowercase(QUARRIN_UPDATE_MAKER_DOMAIN);
  if (host == maker) return true;
  const std::string suffix = "." + maker;
  // The leading dot in the suffix forces a label boundary. With the default domain,
  // docs.quarrin.dev passes with the label "docs", but notquarrin.dev does not end in
  // ".quarrin.dev". The strict size test keeps the label from being empty.
  if (host.size() > suffix.size() && host.ends_with(suffix)) {
    const std::string_view label = std::string_view(host).substr(0, host.size() - suffix.size());
    // Empty labels are refused: "a..quarrin.dev" leaves "a.", which ends in a dot. Such a host can
    // then pass only by an exact match in the list below.
    if (!label.starts_with('.') && !label.ends_with('.') && label.find("..") == std::string_view::npos) return true;
  }
  const auto exact = exact_release_hosts();
  return std::find(exact.begin(), exact.end(), host) != exact.end();
}

// Blank text, a parse failure and a refused host all give nullopt alike. Unlike the feed and
// download checks, there is no loopback exception to https.
std::optional<Url> validate_external_page_url(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  auto url = parse_url(t);
  if (!url || !url->scheme || host_key(url->host).empty() || has_user_info(*url)) return std::nullopt;
  if (lowercase(*url->scheme) != "https") return std::nullopt;
  if (!is_allowed_external_page_host(*url->host)) return std::nullopt;
  return url;
}

std::optional<std::string> normalized_valid_sha256(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string s = lowercase(trim(*text));
  // A SHA-256 digest is 32 bytes, so 64 hex digits. Upper-case input passes because it was lowered
  // before the range test.
  if (s.size() != 64) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return s;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // Differences are gathered with OR and there is no early exit, so for equal lengths the running
  // time does not reveal where the first mismatch is. The comparison is case-sensitive, so both
  // sides must use the same hex case.
  for (std::size_t i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return acc == 0;
}

std::string compute_file_sha256(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
  // Reading in 64 KiB pieces keeps memory use constant whatever the size of the file.
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read " + file.string());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // The high four bits come first: byte 0xAF becomes "af".
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string verify_file_sha256(const std::filesystem::path& file, const std::string& expected_text) {
  // The expected text is checked before the file is opened, so a malformed digest costs no reading
  // and is reported as missing.
  const auto expected = normalized_valid_sha256(expected_text);
  if (!expected) throw UpdateFailure(UpdateError::missing_sha256());
  std::string actual = compute_file_sha256(file);
  if (constant_time_equal(actual, *expected)) return actual;
  throw UpdateFailure(UpdateError::sha256_mismatch(*expected, actual));
}

void validate_manifest(const UpdateManifest& m) {
  // The schema is tested first, because the other fields can be relied on only in a known schema.
  if (m.schema_version != UpdateConstants::kSupportedSchemaVersion)
    throw UpdateFailure(UpdateError::unsupported_schema(m.schema_version));
  if (lowercase(trim(m.product)) != UpdateConstants::kExpectedProduct)
    throw UpdateFailure(UpdateError::product_mismatch(std::string(UpdateConstants::kExpectedProduct), m.product));
  if (!SemanticVersion::parse(m.version)) throw UpdateFailure(UpdateError::invalid_version(m.version));
}

}  // namespace quarrin::app::update
