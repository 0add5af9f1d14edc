#pragma once
// The application's one HTTP client (libcurl): a blocking GET for a background thread. TLS is
// verified against the system's store (a test may add a CA file of its own, never switch checks
// off); proxies come from the environment (http_proxy, https_proxy, no_proxy); redirects are
// never followed here, so each caller judges every hop itself; no cookies, no cache, no content
// encoding. The response's head and body go to the caller's handlers as they arrive, and a
// handler that answers false stops the transfer.
//
// Resolve-then-connect: a caller that must not reach some addresses (the bastion token exchange
// keeps away from the local machine) resolves the name itself, checks every address, and pins
// the request to them. The name is then not resolved again (a second answer could differ), no
// proxy is used, and a socket to any address outside the pinned ones is refused before it is
// opened.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::app::net {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  // The whole transfer's limit; and, when set, how long it may go without receiving a byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::optional<std::chrono::milliseconds> idle_timeout{};
  // A further CA bundle trusted besides the system's (tests' own CA).
  std::optional<std::filesystem::path> extra_ca_file{};

  struct Pinned {
    std::string host;  // as in the URL (an IPv6 literal without brackets)
    std::uint16_t port = 0;
    std::vector<std::string> addresses;  // numeric
  };
  std::optional<Pinned> pinned{};
};

struct HttpResponseHead {
  long status = 0;
  std::optional<std::int64_t> content_length{};                // as announced
  std::optional<std::string> redirect_url{};                   // a 3xx's Location, made absolute
  std::vector<std::pair<std::string, std::string>> headers{};  // names in lower case, values trimmed

  std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpFailure {
  enum class Kind : std::uint8_t { DnsLookupFailed, TimedOut, CannotConnect, Tls, ConnectionLost, Other };
  Kind kind = Kind::Other;
  std::string text{};  // libcurl's description
};

struct HttpHandlers {
  std::function<bool(const HttpResponseHead&)> on_head{};
  std::function<bool(std::string_view)> on_body{};
  const std::atomic<bool>* cancel = nullptr;  // checked while the transfer runs
};

struct HttpOutcome {
  enum class End : std::uint8_t { Completed, StoppedByHandler, Cancelled, Failed };
  End end = End::Failed;
  std::optional<HttpResponseHead> head{};
  std::optional<HttpFailure> failure{};          // Failed
  std::optional<std::string> refused_address{};  // a connection the pinned addresses did not allow
};

HttpOutcome http_get(const HttpRequest& request, HttpHandlers& handlers);

}  // namespace quarrin::app::net
