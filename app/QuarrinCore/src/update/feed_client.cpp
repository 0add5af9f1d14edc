/*
 * Fetches the update manifest and downloads the package over HTTP, following redirects itself so
 * that each hop can be checked. Both operations loop over net::http_get with handlers that return
 * false to stop a transfer and leave the reason in recorded or the next address in next; these are
 * read once http_get has returned. Failures leave as UpdateFailure exceptions. A download is
 * written to a private folder, hashed as it arrives, and handed back only when its size and
 * SHA-256 match.
 */
#include "quarrin/app/update/feed_client.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <variant>
#include <memory>

#include "quarrin/app/net/http_client.hpp"
#include "quarrin/app/update/errors.hpp"
#include "quarrin/app/update/security.hpp"

namespace quarrin::app::update {

namespace {

using net::HttpFailure;
using net::HttpOutcome;

[[noreturn]] void fail(UpdateError e) { throw UpdateFailure(std::move(e)); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Just the Other kind carries the transport's text; the named kinds are passed on without it.
NetworkFailure to_network_failure(const HttpFailure& f) {
  using K = NetworkFailure::Kind;
  switch (f.kind) {
    case HttpFailure::Kind::DnsLookupFailed: return {K::DnsLookupFailed};
    case HttpFailure::Kind::TimedOut: return {K::TimedOut};
    case HttpFailure::Kind::CannotConnect: return {K::CannotConnectToHost};
    case HttpFailure::Kind::Tls: return {K::TlsVerificationFailed};
    case HttpFailure::Kind::ConnectionLost: return {K::ConnectionLost};
    case HttpFailure::Kind::Other: break;
  }
  return {K::Other, f.text};
}

// One redirect hop judged as the transfer meets it: counted, then checked like a package URL
// against the feed, with the scheme it comes from (no way back to plain HTTP after HTTPS).
struct RedirectJudge {
  // Held by reference, so the feed must outlive the judge; both callers keep it in a local
  // declared before.
  const Url& feed;
  bool allow_loopback_http;
  int max_hops;
  int hops = 0;

  // The next URL, or the failure to record.
  std::variant<Url, UpdateError> judge(const Url& from, const std::optional<std::string>& target) {
    // Counted before the target is looked at, so a redirect without a usable target uses up a hop
    // too. With max_hops 5 the sixth redirect fails and reports 6.
    ++hops;
    if (hops > max_hops) return UpdateError::too_many_redirects(hops);
    if (!target) return UpdateError::insecure_url("");
    auto next = parse_url(*target);
    if (!next) return UpdateError::insecure_url(*target);
    // The exception becomes a value here, so on_head can record it like its other refusals and the
    // caller throws it after the transfer has ended.
    try {
      return validate_download_url(*next, feed, allow_loopback_http, from.scheme);
    } catch (const UpdateFailure& f) {
      return f.error();
    }
  }
};

// Ends a transfer that failed without a recorded error.
[[noreturn]] void fail_transport(const HttpOutcome& outcome) {
  if (outcome.end == HttpOutcome::End::Cancelled) fail(UpdateError::cancelled());
  if (outcome.failure) fail(UpdateError::network(to_network_failure(*outcome.failure)));
  fail(UpdateError::http_status(outcome.head ? outcome.head->status : -1));
}

// Lower-case, high half first: the byte 0xa7 gives "a7".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// 16 random bytes become 32 upper-case hex digits, grouped 8-4-4-4-12, so 36 characters with the
// dashes.
std::string random_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  std::string h = hex(b.data(), b.size());
  for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace

std::string FeedClient::user_agent(const std::string& version) {
  return "Quarrin/" + version + " (Linux; glibc " + current_os_version_string() + ")";
}

// Reduces any name to one path component. "a/b c.zip/" loses its trailing slash, then its folder,
// and the space becomes an underscore: "b_c.zip". Dots are stripped from both ends, so ".." ends
// up empty and gets the fixed fallback name.
std::string FeedClient::sanitized_filename(const std::string& name) {
  std::string_view s = name;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  // The size test keeps a lone "/" from becoming empty here; it turns into "_" below.
  if (const std::size_t slash = s.rfind('/'); slash != std::string_view::npos && s.size() > 1)
    s.remove_prefix(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (std::isalnum(c) || c == '-' || c == '.' || c == '_') ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // A non-ASCII character stays whole: letters of other scripts are fine in a file name, and
    // it cannot form a path separator.
    std::size_t len = (c >= 0xf0) ? 4 : (c >= 0xe0) ? 3 : (c >= 0xc0) ? 2 : 1;
    // A sequence cut off by the end of the name is shortened; if one byte is left it counts as
    // invalid and becomes "_".
    if (i + len > s.size()) len = s.size() - i;
    bool valid = len > 1;
    for (std::size_t k = 1; k < len; ++k) valid = valid && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    out += valid ? std::string(s.substr(i, len)) : std::string("_");
    // After a bad lead byte the scan moves on by one byte only, so valid characters right behind
    // it are still recognised.
    i += valid ? len : 1;
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out.empty() ? "Quarrin-update.bin" : out;
}

// Returns either NotModified or a decoded and validated manifest with the bytes it came from. The
// cancel pointer may be null; otherwise it must stay valid until the call returns, as it is read
// here and passed to the transfer.
ManifestFetchResult FeedClient::fetch_manifest(const Url& feed_in, const std::optional<std::string>& etag,
                                               const std::string& current_version,
                                               const std::atomic<bool>* cancel) const {
  const Url feed = validate_feed_url(feed_in, options_.allow_loopback_http);
  net::HttpRequest request;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", user_agent(current_version)}};
  // A blank stored tag sends no condition, so the server is asked for the full manifest.
  if (etag) {
    const std::string t = trim(*etag);
    if (!t.empty()) request.headers.emplace_back("If-None-Match", t);
  }
  request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(options_.manifest_timeout_sec * 1000));
  request.extra_ca_file = options_.extra_ca_file;

  RedirectJudge redirects{feed, options_.allow_loopback_http, options_.max_redirect_hops};
  Url current = feed;
  // One turn per request. The buffer, the recorded error and the next address are declared inside,
  // so nothing from a redirect response reaches the following hop; only the hop count and the
  // current address carry over.
  for (;;) {
    if (cancel && cancel->load()) fail(UpdateError::cancelled());
    request.url = current.text;
    std::optional<UpdateError> recorded;
    std::optional<Url> next;
    std::string buffer;
    const auto max = options_.max_manifest_bytes;
    net::HttpHandlers handlers;
    handlers.cancel = cancel;
    handlers.on_head = [&](const net::HttpResponseHead& head) {
      if (is_redirect(head.status)) {
        auto judged = redirects.judge(current, head.redirect_url);
        if (auto* e = std::get_if<UpdateError>(&judged))
          recorded = *e;
        else
          next = std::get<Url>(judged);
        return false;
      }
      if (head.status == 304) return true;
      if (head.status == 200) {
        // An early refusal from the announced length. A missing or understated length gets past
        // this, which is why on_body counts the real bytes as well.
        if (head.content_length && *head.content_length > max) {
          recorded = UpdateError::too_large(*head.content_length);
          return false;
        }
        return true;
      }
      recorded = UpdateError::http_status(head.status);
      return false;
    };
    handlers.on_body = [&](std::string_view data) {
      // The incoming piece is counted before it is appended, so the buffer never grows beyond max.
      const auto total = static_cast<std::int64_t>(buffer.size() + data.size());
      if (total > max) {
        recorded = UpdateError::too_large(total);
        return false;
      }
      buffer.append(data);
      return true;
    };
    const HttpOutcome outcome = net::http_get(request, handlers);
    // Asked before the outcome: a handler that stopped the transfer also keeps it from completing,
    // and its reason says more than the transport's.
    if (recorded) fail(*recorded);
    if (next) {
      current = *next;
      continue;
    }
    if (outcome.end != HttpOutcome::End::Completed || !outcome.head) fail_transport(outcome);
    const auto& head = *outcome.head;
    ManifestFetchResult result;
    // Taken for a 304 as well, so the caller sees a tag the server sent along with it.
    result.etag = head.header("etag");
    if (head.status == 304) {
      result.kind = ManifestFetchResult::Kind::NotModified;
      return result;
    }
    if (head.status != 200) fail(UpdateError::http_status(head.status));
    UpdateManifest manifest = decode_manifest(buffer);
    validate_manifest(manifest);
    result.manifest = std::move(manifest);
    // Moved only after decoding, which reads the same buffer; these are the received bytes, not a
    // re-encoding of the manifest.
    result.raw_data = std::move(buffer);
    return result;
  }
}

// The file at the returned path belongs to the caller. Every failure after it is opened goes
// through remove_file first, so a new error exit inside the loop must do the same. Addresses, hash
// and size are checked before the folder is created or a request is made.
DownloadedAsset FeedClient::download_asset(const Url& package_in, const Url& feed_in, const std::string& expected_text,
                                           std::optional<std::int64_t> expected_size,
                                           const std::filesystem::path& directory,
                                           const std::optional<std::string>& suggested_filename,
                                           const std::string& current_version, const Progress& on_progress,
                                           const std::atomic<bool>* cancel) const {
  const Url feed = validate_feed_url(feed_in, options_.allow_loopback_http);
  const Url package = validate_download_url(package_in, feed, options_.allow_loopback_http);
  const auto expected = normalized_valid_sha256(expected_text);
  if (!expected) fail(UpdateError::missing_sha256());
  const auto max = options_.max_download_bytes;
  if (expected_size && *expected_size > max) fail(UpdateError::too_large(*expected_size));
  // An expected size of zero or less counts as unknown: it is neither compared with the response
  // nor used as the progress total.
  const std::optional<std::int64_t> declared =
      expected_size && *expected_size > 0 ? expected_size : std::optional<std::int64_t>{};

  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec)
    fail(UpdateError::install_failed("Unable to create the update download folder: " + ec.message(),
                                     "无法创建更新下载目录：" + ec.message()));
  ::chmod(directory.c_str(), 0700);
  // The random part keeps two downloads of the same name apart, and the cleaned name cannot lead
  // out of the folder.
  const std::filesystem::path destination =
      directory / (random_id() + "-" + sanitized_filename(suggested_filename.value_or(package.last_path_component())));

  net::HttpRequest request;
  request.headers = {{"User-Agent", user_agent(current_version)}};
  request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(UpdateConstants::kDownloadTimeoutSec * 1000));
  request.idle_timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(UpdateConstants::kDownloadRequestTimeoutSec * 1000));
  request.extra_ca_file = options_.extra_ca_file;

  // One hasher serves all hops. It is fed by on_body alone, which follows an accepted 200, and the
  // loop does not go round again after that, so it needs no restart.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> hasher(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!hasher || EVP_DigestInit_ex(hasher.get(), EVP_sha256(), nullptr) != 1)
    fail(UpdateError::install_failed("SHA-256 unavailable"));
  int fd = -1;
  // May be called at any point and more than once: the descriptor is reset after closing, and a
  // missing file is ignored.
  const auto remove_file = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  };
  std::int64_t received = 0;
  std::optional<std::int64_t> total = declared;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> last_report;
  bool complete_reported = false;
  // Spaces the reports at least 100 ms apart, except that reaching the total is reported at once.
  // If 1000 of 1000 bytes are in 50 ms after the last report, the second branch sends it, and
  // complete_reported stops that branch from repeating it.
  const auto report = [&](bool force) {
    if (!on_progress) return;
    const auto now = Clock::now();
    const bool due = !last_report || now - *last_report >= std::chrono::milliseconds(100);
    if (force || due) {
      last_report = now;
      if (total && received >= *total) complete_reported = true;
      on_progress(received, total);
    } else if (total && received >= *total && !complete_reported) {
      last_report = now;
      complete_reported = true;
      on_progress(received, total);
    }
  };

  RedirectJudge redirects{feed, options_.allow_loopback_http, options_.max_redirect_hops};
  Url current = package;
  for (;;) {
    if (cancel && cancel->load()) {
      remove_file();
      fail(UpdateError::cancelled());
    }
    request.url = current.text;
    std::optional<UpdateError> recorded;
    std::optional<Url> next;
    net::HttpHandlers handlers;
    handlers.cancel = cancel;
    handlers.on_head = [&](const net::HttpResponseHead& head) {
      if (is_redirect(head.status)) {
        auto judged = redirects.judge(current, head.redirect_url);
        if (auto* e = std::get_if<UpdateError>(&judged))
          recorded = *e;
        else
          next = std::get<Url>(judged);
        return false;
      }
      if (head.status != 200) {
        recorded = UpdateError::http_status(head.status);
        return false;
      }
      // -1 stands for a response without a length; it passes both tests below, and the running
      // count in on_body takes over.
      const std::int64_t length = head.content_length.value_or(-1);
      if (length > max) {
        recorded = UpdateError::too_large(length);
        return false;
      }
      // A wrong length is refused before a byte is stored. An announced length of 0 is let through
      // here and caught by the final comparison with declared.
      if (declared && length >= 1 && length != *declared) {
        recorded = UpdateError::size_mismatch(*declared, length);
        return false;
      }
      // The server's length gives progress a total even when the manifest had none; declared
      // itself stays untouched, as it is the value the result is held to.
      if (length > 0) total = length;
      std::error_code ignored;
      std::filesystem::remove(destination, ignored);
      // O_EXCL and O_NOFOLLOW make the open fail rather than write into a file or link that
      // someone else put at this path, hence the removal just before.
      fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        recorded = UpdateError::install_failed("Unable to create temporary update file.", "无法创建临时更新文件。");
        return false;
      }
      return true;
    };
    handlers.on_body = [&](std::string_view data) {
      // Both limits are tested with the new piece included and before it is written, so the file
      // stays within them.
      const std::int64_t now_total = received + static_cast<std::int64_t>(data.size());
      if (now_total > max) {
        recorded = UpdateError::too_large(now_total);
        return false;
      }
      if (declared && *declared < now_total) {
        recorded = UpdateError::size_mismatch(*declared, now_total);
        return false;
      }
      if (fd < 0) {
        recorded = UpdateError::install_failed("Temporary update file handle unavailable.", "临时更新文件句柄不可用。");
        return false;
      }
      std::string_view rest = data;
      // write may take only part of the data, and a signal may interrupt it; the loop carries on
      // with what is left.
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const std::string why = std::strerror(errno);
          recorded =
              UpdateError::install_failed("Failed writing downloaded update: " + why, "写入下载的更新失败：" + why);
          return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // Hashed once the whole piece is on file, so the digest covers the same bytes in the same
      // order.
      EVP_DigestUpdate(hasher.get(), data.data(), data.size());
      received = now_total;
      report(false);
      return true;
    };
    const HttpOutcome outcome = net::http_get(request, handlers);
    if (recorded) {
      remove_file();
      fail(*recorded);
    }
    if (next) {
      current = *next;
      continue;
    }
    if (outcome.end != HttpOutcome::End::Completed || !outcome.head || outcome.head->status != 200) {
      remove_file();
      fail_transport(outcome);
    }
    if (fd >= 0) {
      const int closing = fd;
      fd = -1;
      // Some file systems report a failed write only at close. The descriptor is cleared
      // beforehand so that remove_file does not close it a second time.
      if (::close(closing) != 0) {
        remove_file();
        fail(UpdateError::install_failed("Failed writing downloaded update: close", "写入下载的更新失败：close"));
      }
    } else {
      // An empty body never reached the file handler: the file is created here.
      fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    // on_body catches a download that is too long; one that ended early shows up here.
    if (declared && *declared != received) {
      remove_file();
      fail(UpdateError::size_mismatch(*declared, received));
    }
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(hasher.get(), digest.data(), &len);
    const std::string actual = hex(digest.data(), digest.size());
    if (!constant_time_equal(actual, *expected)) {
      remove_file();
      fail(UpdateError::sha256_mismatch(*expected, actual));
    }
    // A last report outside the spacing, with the received size as total, so progress ends
    // complete even when no size was known.
    if (on_progress) on_progress(received, received);
    return DownloadedAsset{destination, received, actual};
  }
}

}  // namespace quarrin::app::update
