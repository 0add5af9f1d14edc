/*
 * Builds the updater's error values and turns them into English or Chinese text for the user.
 * Factories fill just the fields their kind needs, and message() later picks the fields by kind,
 * so the two must agree on what each field means. Network trouble is a nested value with its own
 * message(). error_from_current_exception() brings any caught exception into this one form.
 */
#include "quarrin/app/update/errors.hpp"

namespace quarrin::app::update {

namespace {

// Strings shorter than 12 characters, including empty ones, come back whole.
std::string first12(const std::string& s) { return s.substr(0, 12); }

// 404 has its own advice, 500 to 599 suggests trying later, and anything else just names the code:
// 503 takes the second path, 403 the last.
std::string http_status_message(std::int64_t n, bool zh) {
  const std::string num = std::to_string(n);
  if (n == 404)
    return zh ? "未找到更新清单或安装包（HTTP 404）。请稍后重试或打开发布页面。"
              : "Update manifest or installer not found (HTTP 404). Please try again later or open the release page.";
  if (n >= 500 && n <= 599)
    return zh ? "更新服务器暂时不可用（HTTP " + num + "）。请稍后重试。"
              : "Update server is temporarily unavailable (HTTP " + num + "). Please try again later.";
  return zh ? "更新服务器返回 HTTP " + num + "。" : "Update server returned HTTP " + num + ".";
}

}  // namespace

std::string NetworkFailure::message(bool zh) const {
  switch (kind) {
    case Kind::Offline:
      return zh ? "无网络连接。请检查网络或代理设置后重试。"
                : "No internet connection. Check your network or proxy settings and try again.";
    case Kind::TimedOut:
      return zh ? "连接更新服务器超时。请重试或打开发布页面。"
                : "Connection to the update server timed out. Please retry or open the release page.";
    case Kind::DnsLookupFailed:
      return zh ? "无法解析更新服务器地址。请检查 DNS 或网络设置。"
                : "Unable to resolve the update server host. Check your DNS or network settings.";
    case Kind::CannotConnectToHost:
      return zh ? "无法连接更新服务器。请检查网络或代理设置。"
                : "Could not connect to the update server. Check your network or proxy settings.";
    case Kind::TlsVerificationFailed:
      return zh ? "更新服务器的 TLS 证书校验失败，已阻止连接以确保安全。"
                : "TLS certificate verification failed for the update server. Connection blocked for security.";
    case Kind::ConnectionLost:
      return zh ? "检查或下载更新时网络连接中断。请重试。"
                : "Network connection was interrupted during the update check or download. Please try again.";
    case Kind::NonHttpResponse:
      return zh ? "更新服务器返回了无效的非 HTTP 响应。" : "Update server returned an invalid non-HTTP response.";
    case Kind::Other: break;
  }
  // Only Other prints the stored text; the kinds above have fixed sentences and ignore it.
  return (zh ? "网络请求失败：" : "Network request failed: ") + text;
}

// The host becomes the text that message() prints. The allowed list is kept on the error but does
// not appear in the message.
UpdateError UpdateError::untrusted_host(std::string host, std::vector<std::string> allowed) {
  UpdateError e{Kind::UntrustedHostRejected, std::move(host)};
  e.allowed_hosts = std::move(allowed);
  return e;
}

// Both arguments are strings, so swapping them compiles and merely reverses the message: expected
// comes first, here and in sha256_mismatch().
UpdateError UpdateError::product_mismatch(std::string expected, std::string actual) {
  UpdateError e{Kind::ProductMismatch};
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}

UpdateError UpdateError::sha256_mismatch(std::string expected, std::string actual) {
  UpdateError e{Kind::Sha256Mismatch};
  e.expected = std::move(expected);
  e.actual = std::move(actual);
  return e;
}

UpdateError UpdateError::network(NetworkFailure f) {
  UpdateError e{Kind::NetworkError};
  e.failure = std::move(f);
  return e;
}

// Takes both languages up front, since the one to show is known only when message() is called.
UpdateError UpdateError::install_failed(std::string en, std::string zh) {
  UpdateError e{Kind::InstallFailed};
  e.en = std::move(en);
  e.zh = std::move(zh);
  return e;
}

std::string UpdateError::message(bool zh) const {
  // The meaning of number depends on the kind: a redirect count, an HTTP status, a byte size or a
  // schema version. It is formatted once here for the cases that print it.
  const std::string n = std::to_string(number);
  switch (kind) {
    case Kind::InvalidFeedUrl: return (zh ? "更新源地址无效：" : "Invalid update feed URL: ") + text;
    case Kind::InsecureUrlRejected:
      return (zh ? "为确保安全，已阻止非 HTTPS 更新地址：" : "Blocked non-HTTPS update URL for security: ") + text;
    case Kind::UntrustedHostRejected:
      return (zh ? "已阻止不受信任的更新下载主机：" : "Blocked untrusted update download host: ") + text;
    case Kind::TooManyRedirects:
      return zh ? "获取更新时 HTTP 重定向次数过多（" + n + "）。"
                : "Too many HTTP redirects (" + n + ") while fetching update.";
    case Kind::HttpStatusError: return http_status_message(number, zh);
    case Kind::ResponseTooLarge:
      return zh ? "更新数据超过允许的最大大小（" + n + " 字节）。"
                : "Update payload exceeded maximum allowed size (" + n + " bytes).";
    // The one case with two numbers: number is the expected size and actual_number the size
    // received.
    case Kind::SizeMismatch: {
      const std::string a = std::to_string(actual_number);
      return zh ? "下载的更新大小不符（应为 " + n + " 字节，实际 " + a + " 字节）。已删除下载的文件。"
                : "Downloaded update size mismatch (expected " + n + " bytes, got " + a +
                      " bytes). Downloaded file was deleted.";
    }
    case Kind::MalformedManifest: return (zh ? "更新清单 JSON 格式错误：" : "Malformed update manifest JSON: ") + text;
    case Kind::UnsupportedSchemaVersion:
      return zh ? "不支持的更新清单架构版本：" + n + "。" : "Unsupported update manifest schema version: " + n + ".";
    case Kind::ProductMismatch:
      return zh ? "更新清单产品不符（应为 " + expected + "，实际为 " + actual + "）。"
                : "Update manifest product mismatch (expected " + expected + ", got " + actual + ").";
    case Kind::InvalidManifestVersion:
      return (zh ? "更新清单中的语义化版本无效：" : "Invalid semantic version in update manifest: ") + text;
    // A 64-digit checksum is cut to its first 12 digits and an ellipsis. Two checksums that differ
    // only after those digits look alike in the message; the full values remain in expected and
    // actual.
    case Kind::Sha256Mismatch:
      return zh ? "SHA-256 校验失败（应为 " + first12(expected) + "…，实际 " + first12(actual) +
                      "…）。已删除下载的文件。"
                : "SHA-256 checksum verification failed (expected " + first12(expected) + "…, got " + first12(actual) +
                      "…). Downloaded file was deleted.";
    case Kind::NetworkError: return failure.message(zh);
    // The parameter zh hides the member of the same name, so the Chinese text has to be reached
    // through this.
    case Kind::InstallFailed: return zh ? "更新安装失败：" + this->zh : "Update installation failed: " + en;
    case Kind::MissingDownloadUrl:
      return zh ? "更新条目缺少有效的下载地址。" : "Update entry is missing a valid download URL.";
    case Kind::MissingOrInvalidSha256:
      return zh ? "更新条目缺少有效的 64 位十六进制 SHA-256 校验值（已拒绝）。"
                : "Update entry is missing a valid 64-hex SHA-256 checksum (fail-closed).";
    case Kind::Cancelled: return zh ? "更新操作已取消。" : "Update operation was cancelled.";
  }
  return {};
}

// Call this only from inside a catch block: the bare throw rethrows the exception being handled,
// and with none it ends the program through std::terminate.
UpdateError error_from_current_exception() {
  try {
    throw;
  } catch (const UpdateFailure& f) {
    // An UpdateFailure already carries a precise error, which passes through unchanged.
    return f.error();
  } catch (const std::exception& e) {
    // Any other exception is filed as a network error of kind Other, so its what() text appears
    // after "Network request failed: ", even if the cause was something else.
    return UpdateError::network({NetworkFailure::Kind::Other, e.what()});
  } catch (...) {
    return UpdateError::network({NetworkFailure::Kind::Other, "unknown failure"});
  }
}

}  // namespace quarrin::app::update
