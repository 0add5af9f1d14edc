#include "quarrin/app/net/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

namespace quarrin::app::net {

namespace {

// One address as family and bytes.
struct RawAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  friend bool operator==(const RawAddress&, const RawAddress&) = default;
};

std::optional<RawAddress> parse_address(const std::string& text) {
  RawAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<RawAddress> address_of(const sockaddr* sa) {
  RawAddress a;
  if (sa->sa_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

std::string text_of(const RawAddress& a) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.family, a.bytes.data(), out, sizeof out);
  return out;
}

struct Transfer {
  CURL* curl = nullptr;
  HttpHandlers* handlers = nullptr;
  HttpResponseHead head;
  bool head_done = false;
  bool stopped = false;
  bool pinned = false;
  std::vector<RawAddress> allowed;
  std::optional<std::string> refused;
};

// Every socket libcurl opens goes through here: with pinned addresses, only to one of them.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.pinned) {
    const auto a = address_of(&address->addr);
    if (!a || std::find(t.allowed.begin(), t.allowed.end(), *a) == t.allowed.end()) {
      if (!t.refused) t.refused = a ? text_of(*a) : std::string("(unknown family)");
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A Location made absolute against the URL that answered with it.
std::optional<std::string> resolve(CURL* curl, const std::string& location) {
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, effective, 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

bool finish_head(Transfer& t) {
  t.head_done = true;
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  t.head.status = status;
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    t.head.content_length = static_cast<std::int64_t>(length);
  if (status >= 300 && status < 400) {
    if (const auto location = t.head.header("location")) t.head.redirect_url = resolve(t.curl, *location);
  }
  if (t.handlers->on_head && !t.handlers->on_head(t.head)) {
    t.stopped = true;
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {  // a new response head (after an interim 1xx)
    t.head = {};
    return n;
  }
  const std::string_view body = trim_ascii(line);
  if (body.empty()) {
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;
    return finish_head(t) ? n : 0;
  }
  if (const std::size_t colon = body.find(':'); colon != std::string_view::npos)
    t.head.headers.emplace_back(lower(trim_ascii(body.substr(0, colon))),
                                std::string(trim_ascii(body.substr(colon + 1))));
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.head_done && !finish_head(t)) return 0;
  if (t.handlers->on_body && !t.handlers->on_body(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  return (t.handlers->cancel && t.handlers->cancel->load()) ? 1 : 0;
}

HttpFailure::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::Kind::DnsLookupFailed;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Kind::TimedOut;
    case CURLE_COULDNT_CONNECT: return HttpFailure::Kind::CannotConnect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return HttpFailure::Kind::Tls;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: return HttpFailure::Kind::ConnectionLost;
    default: return HttpFailure::Kind::Other;
  }
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers)
    if (name == lower_name) return value;
  return std::nullopt;
}

HttpOutcome http_get(const HttpRequest& request, HttpHandlers& handlers) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  HttpOutcome outcome;
  if (!curl) {
    outcome.failure = HttpFailure{HttpFailure::Kind::Other, "HTTP client unavailable"};
    return outcome;
  }
  Transfer t;
  t.curl = curl.get();
  t.handlers = &handlers;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers)
    raw_headers = curl_slist_append(raw_headers, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  CURL* c = curl.get();
  curl_slist* raw_resolve = nullptr;
  if (request.pinned) {
    t.pinned = true;
    std::string entry = request.pinned->host + ":" + std::to_string(request.pinned->port) + ":";
    bool first = true;
    for (const auto& text : request.pinned->addresses) {
      const auto a = parse_address(text);
      if (!a) continue;
      t.allowed.push_back(*a);
      entry += (first ? "" : ",") + (a->family == AF_INET6 ? "[" + text_of(*a) + "]" : text_of(*a));
      first = false;
    }
    // An address literal is never resolved; a name is answered with the checked addresses only.
    if (!t.allowed.empty() && !parse_address(request.pinned->host))
      raw_resolve = curl_slist_append(nullptr, entry.c_str());
    // No proxy: the connection goes to a checked address or nowhere.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_list(raw_resolve, curl_slist_free_all);
  if (resolve_list) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<std::int64_t>(request.timeout.count(), 30000)));
  if (request.idle_timeout) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, request.idle_timeout->count() / 1000)));
  }
  if (request.extra_ca_file) {
    // Tests only: their CA in place of the default bundle (the system certificate folder stays).
    curl_easy_setopt(c, CURLOPT_CAINFO, request.extra_ca_file->c_str());
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = curl_easy_perform(c);
  outcome.refused_address = t.refused;
  if (code == CURLE_OK && !t.head_done) {
    // A response without a body ends without a write: its head is complete now.
    if (!finish_head(t)) {
      outcome.end = HttpOutcome::End::StoppedByHandler;
      outcome.head = t.head;
      return outcome;
    }
  }
  if (t.head_done) outcome.head = t.head;
  if (t.stopped) {
    outcome.end = HttpOutcome::End::StoppedByHandler;
  } else if (code == CURLE_ABORTED_BY_CALLBACK && handlers.cancel && handlers.cancel->load()) {
    outcome.end = HttpOutcome::End::Cancelled;
  } else if (code == CURLE_OK) {
    outcome.end = HttpOutcome::End::Completed;
  } else {
    outcome.end = HttpOutcome::End::Failed;
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    outcome.failure = HttpFailure{classify(code), std::move(text)};
  }
  return outcome;
}

}  // namespace quarrin::app::net
