#include "quarrin/lanthe/relay/wss.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "quarrin/lanthe/error.hpp"
#include "tls_stream.hpp"
#include "ascii_trim.hpp"

namespace quarrin::lanthe {

class RootCertStore {
 public:
  RootCertStore() { gnutls_certificate_allocate_credentials(&cred_); }
  ~RootCertStore() { gnutls_certificate_free_credentials(cred_); }
  RootCertStore(const RootCertStore&) = delete;
  RootCertStore& operator=(const RootCertStore&) = delete;
  gnutls_certificate_credentials_t credentials() const noexcept { return cred_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
};

namespace {

namespace asio = boost::asio;

[[noreturn]] void bad_url(const std::string& why) {
  throw TransportError::unexpected_message("invalid WSS relay URL: " + why);
}

bool is_ipv4(std::string_view s) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}
bool is_ipv6(std::string_view s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &a) == 1;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string strip_ws(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

// Reads an HTTP answer header byte by byte (so nothing after it is taken from the stream).
rt::awaitable<std::string> read_header(RelayStream& stream, const char* too_long, const char* closed_early) {
  std::string header;
  header.reserve(256);
  while (header.size() < 8192) {
    std::uint8_t c = 0;
    std::size_t n = 0;
    std::string failure;
    try {
      n = co_await stream.read_some(std::span<std::uint8_t>(&c, 1));
    } catch (const TransportError& e) {
      failure = e.text();
    }
    if (!failure.empty()) throw TransportError::unexpected_message(std::string(closed_early) + failure);
    if (n == 0) throw TransportError::unexpected_message(std::string(closed_early) + "unexpected end of file");
    header += static_cast<char>(c);
    if (header.ends_with("\r\n\r\n")) co_return header;
  }
  throw TransportError::unexpected_message(too_long);
}

std::string first_line(const std::string& header) {
  std::string line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool status_is(const std::string& line, std::string_view code) {
  std::vector<std::string> parts;
  std::string cur;
  for (const char c : line) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) parts.push_back(std::exchange(cur, {}));
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts.size() >= 2 && parts[0].starts_with("HTTP/1.") && parts[1] == code;
}

rt::awaitable<std::unique_ptr<RelayStream>> outer_tcp(rt::any_executor ex, std::string host, std::uint16_t port,
                                                      const std::optional<TovanProxyDialer>& proxy) {
  if (proxy) {
    auto s = co_await proxy->dial_tcp(ex, host, port);
    co_return s;
  }
  if (auto ip = SocketAddress::parse_ip(host, port)) co_return co_await connect_tcp_socket_buffered(ex, *ip);
  asio::ip::tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) throw TransportError::io(std::error_code(ec.value(), std::system_category()));
  std::optional<TransportError> last;
  for (const auto& entry : results) {
    const auto ep = entry.endpoint();
    auto address = SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
    if (!address) continue;
    try {
      co_return co_await connect_tcp_socket_buffered(ex, *address);
    } catch (const TransportError& e) {
      last = e;
    }
  }
  if (last) throw *last;
  throw TransportError::io("DNS resolution returned no addresses for " + host + ":" + std::to_string(port));
}

rt::awaitable<std::unique_ptr<RelayStream>> outer_tls(std::unique_ptr<RelayStream> tcp, const std::string& host,
                                                      std::shared_ptr<const RootCertStore> roots) {
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, GNUTLS_CLIENT); rv < 0)
    throw TransportError::io(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  auto tls = std::make_unique<detail::GnutlsStream>(std::move(tcp), session);
  tls->keep_alive = roots;
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, roots->credentials());
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kRelayAlpn.data())),
                            static_cast<unsigned>(kRelayAlpn.size())};
  gnutls_alpn_set_protocols(session, &alpn, 1, 0);
  if (!is_ipv4(host) && !is_ipv6(host)) gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
  // The name (or the IP address) must be the certificate's; the chain must end at a root of the store.
  gnutls_session_set_verify_cert(session, host.c_str(), 0);
  std::optional<std::string> refused;
  try {
    co_await tls->handshake();
  } catch (const TransportError& e) {
    // A certificate the root store does not vouch for is told as such, with the library's reason.
    const unsigned verdict = gnutls_session_get_verify_cert_status(session);
    if (verdict == 0) throw;
    gnutls_datum_t why{};
    std::string reason = "refused";
    if (gnutls_certificate_verification_status_print(verdict, GNUTLS_CRT_X509, &why, 0) == 0) {
      reason.assign(reinterpret_cast<const char*>(why.data), why.size);
      gnutls_free(why.data);
      while (!reason.empty() && (reason.back() == ' ' || reason.back() == '\0')) reason.pop_back();
    }
    refused = "the WSS relay's TLS certificate for '" + host + "' is not trusted by the relay root store: " + reason;
  }
  if (refused) throw TransportError::io(*refused);
  co_return tls;
}

rt::awaitable<std::unique_ptr<RelayStream>> relay_stream_for(rt::any_executor ex, const WssRelayEndpoint& endpoint,
                                                             std::string_view token,
                                                             std::shared_ptr<const RootCertStore> roots,
                                                             const std::optional<TovanProxyDialer>& proxy,
                                                             SocketAddress& remote) {
  const std::string path = endpoint.upgrade_path(token);
  const std::string host_header = endpoint.host_header();
  auto stream = co_await outer_tcp(ex, endpoint.host, endpoint.port, proxy);
  remote = stream->remote_address();
  if (endpoint.tls) stream = co_await outer_tls(std::move(stream), endpoint.host, std::move(roots));
  co_await websocket_upgrade(*stream, path, host_header);
  co_return stream;
}

}  // namespace

// --- URLs and tokens --------------------------------------------------------------------------

void validate_wss_host(std::string_view host) {
  if (host.empty() || host.size() >= 254) bad_url("empty or overly long host");
  if (is_ipv4(host) || is_ipv6(host)) return;
  if (host.front() == '.' || host.back() == '.' || host.find("..") != host.npos)
    bad_url("malformed hostname '" + std::string(host) + "'");
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == host.npos ? host.npos : dot - start);
    bool ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-';
    for (const char c : label) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
    if (!ok) bad_url("invalid hostname label '" + std::string(label) + "'");
    if (dot == host.npos) break;
    start = dot + 1;
  }
}

std::uint16_t parse_nonzero_port(std::string_view text) {
  if (text.empty()) bad_url("invalid port '" + std::string(text) + "'");
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') bad_url("invalid port '" + std::string(text) + "'");
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 65535) bad_url("port out of range '" + std::string(text) + "'");
  }
  if (value == 0) bad_url("port must be 1..=65535");
  return static_cast<std::uint16_t>(value);
}

WssRelayEndpoint parse_wss_relay_endpoint(std::string_view url) {
  const std::string_view u = detail::trim_ascii(url);
  bool bad_char = u.empty();
  for (const char c : u) bad_char = bad_char || static_cast<unsigned char>(c) < 0x21 || c == 0x7F;
  if (bad_char) bad_url("empty or contains whitespace/control characters");
  WssRelayEndpoint out;
  std::string_view rest;
  if (u.size() >= 6 && iequals(u.substr(0, 6), "wss://")) {
    out.tls = true;
    out.port = 443;
    rest = u.substr(6);
  } else if (u.size() >= 5 && iequals(u.substr(0, 5), "ws://")) {
    out.tls = false;
    out.port = 80;
    rest = u.substr(5);
  } else {
    bad_url("scheme must be wss:// or ws://");
  }
  if (rest.empty()) bad_url("missing host");
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == rest.npos ? std::string_view{} : rest.substr(slash);
  if (authority.empty() || authority.find_first_of("@?#") != authority.npos) bad_url("invalid authority component");
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == authority.npos) bad_url("unclosed IPv6 bracket");
    out.host = std::string(authority.substr(1, close - 1));
    if (!is_ipv6(out.host)) bad_url("invalid IPv6 host '" + out.host + "'");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') bad_url("unexpected characters after IPv6 literal");
      out.port = parse_nonzero_port(after.substr(1));
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    validate_wss_host(out.host);
    if (colon != authority.npos) out.port = parse_nonzero_port(authority.substr(colon + 1));
  }
  if (path.find_first_of("?#") != path.npos) bad_url("query strings and fragments are not permitted");
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) {
    out.path = "/ws/relay";
  } else {
    if (path.find("..") != path.npos || path.find("//") != path.npos) bad_url("malformed base path");
    out.path = std::string(path);
  }
  return out;
}

std::string WssRelayEndpoint::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

std::string WssRelayEndpoint::upgrade_path(std::string_view token) const {
  return path + "/" + validate_relay_session_token(token);
}

std::string validate_relay_session_token(std::string_view token) {
  const std::string_view t = detail::trim_ascii(token);
  if (t.empty() || t.size() > 64) throw TransportError::unexpected_message("invalid blind relay session token length");
  for (const char c : t)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
      throw TransportError::unexpected_message("blind relay session token contains invalid characters");
  return std::string(t);
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string compute_websocket_accept(std::string_view key) {
  const std::string input = std::string(detail::trim_ascii(key)) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<std::uint8_t, 20> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA1, input.data(), input.size(), digest.data());
  return encode_base64(digest);
}

std::shared_ptr<const RootCertStore> public_root_cert_store() {
  auto store = std::make_shared<RootCertStore>();
  gnutls_certificate_set_x509_system_trust(store->credentials());
  return store;
}

std::shared_ptr<const RootCertStore> root_cert_store_from_path(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  const std::string shown = path.string();
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found)
    throw TransportError::io("the relay CA file '" + shown + "' does not exist");
  if (ec) throw TransportError::io("the relay CA file '" + shown + "' cannot be read: " + ec.message());
  auto store = std::make_shared<RootCertStore>();
  if (fs::is_directory(status)) {
    // The library skips what it cannot open, so an unreadable folder is looked at first.
    if (DIR* dir = ::opendir(path.c_str())) {
      ::closedir(dir);
    } else {
      throw TransportError::io("the relay CA folder '" + shown + "' cannot be read: " + std::strerror(errno));
    }
    if (gnutls_certificate_set_x509_trust_dir(store->credentials(), path.c_str(), GNUTLS_X509_FMT_PEM) <= 0)
      throw TransportError::io("no certificates in the relay CA folder '" + shown + "' (it is read for PEM files)");
    return store;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw TransportError::io("the relay CA file '" + shown + "' cannot be read: " + std::strerror(errno));
  // A bundle of every public root is a few hundred KiB; anything far larger is not a CA file.
  constexpr std::size_t kLimit = 16u << 20;
  std::string pem;
  std::array<char, 65536> chunk{};
  int read_errno = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_errno = errno;
    if (n <= 0 || pem.size() > kLimit) break;
    pem.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (read_errno != 0)
    throw TransportError::io("the relay CA file '" + shown + "' cannot be read: " + std::strerror(read_errno));
  if (pem.size() > kLimit) throw TransportError::io("the relay CA file '" + shown + "' is too large for a CA file");
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(pem.data()), static_cast<unsigned>(pem.size())};
  const int rv = gnutls_certificate_set_x509_trust_mem(store->credentials(), &data, GNUTLS_X509_FMT_PEM);
  if (rv < 0)
    throw TransportError::io("the relay CA file '" + shown +
                             "' holds no valid PEM certificate: " + gnutls_strerror(rv));
  if (rv == 0) throw TransportError::io("no certificates in the relay CA file '" + shown + "'");
  return store;
}

// --- Relay handshakes -------------------------------------------------------------------------

rt::awaitable<void> websocket_upgrade(RelayStream& stream, std::string_view path, std::string_view host_header) {
  std::array<std::uint8_t, 16> nonce{};
  gnutls_rnd(GNUTLS_RND_RANDOM, nonce.data(), nonce.size());
  const std::string key = encode_base64(nonce);
  const std::string expected = compute_websocket_accept(key);
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host_header) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await write_flush(stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  const std::string header = co_await read_header(stream, "WebSocket relay handshake header exceeded 8 KiB",
                                                  "WebSocket relay handshake closed before header end: ");
  // Invalid UTF-8 is shown as it came; only ASCII is compared.
  const std::string line = first_line(header);
  if (!status_is(line, "101"))
    throw TransportError::unexpected_message("WebSocket blind relay upgrade rejected: " + line);
  std::size_t pos = header.find("\r\n") + 2;
  while (pos < header.size()) {
    const std::size_t end = header.find("\r\n", pos);
    const std::string l = header.substr(pos, end - pos);
    pos = end + 2;
    if (l.empty()) break;
    const std::size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    if (!iequals(strip_ws(l.substr(0, colon)), "Sec-WebSocket-Accept")) continue;
    const std::string value = strip_ws(l.substr(colon + 1));
    if (value != expected)
      throw TransportError::unexpected_message("WebSocket blind relay Sec-WebSocket-Accept mismatch: got '" + value +
                                               "'");
    co_return;
  }
  throw TransportError::unexpected_message("WebSocket blind relay response missing Sec-WebSocket-Accept header");
}

rt::awaitable<TlsTcpConnection> connect_via_wss_relay_with_root_store(
    rt::any_executor ex, std::optional<std::string> expected_peer, std::string relay_url, std::string token,
    std::shared_ptr<const peer::crypto::IdentityKeypair> identity, std::shared_ptr<const RootCertStore> roots,
    std::optional<TovanProxyDialer> proxy) {
  const WssRelayEndpoint endpoint = parse_wss_relay_endpoint(relay_url);
  (void)endpoint.upgrade_path(token);
  SocketAddress remote;
  auto stream = co_await relay_stream_for(ex, endpoint, token, std::move(roots), proxy, remote);
  co_return co_await connect_over_relay_stream_with_sni(std::move(stream), std::move(expected_peer), remote,
                                                        endpoint.host, std::move(identity),
                                                        peer::ConnectionPath::RelayTcp443);
}

rt::awaitable<TlsTcpConnection> connect_via_wss_relay(rt::any_executor ex, std::optional<std::string> expected_peer,
                                                      std::string relay_url, std::string token,
                                                      std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
                                                      std::optional<TovanProxyDialer> proxy) {
  co_return co_await connect_via_wss_relay_with_root_store(std::move(ex), std::move(expected_peer),
                                                           std::move(relay_url), std::move(token), std::move(identity),
                                                           public_root_cert_store(), std::move(proxy));
}

rt::awaitable<TlsTcpConnection> accept_via_wss_relay_with_root_store(
    rt::any_executor ex, std::string relay_url, std::string token,
    std::shared_ptr<const peer::crypto::IdentityKeypair> identity, std::shared_ptr<const RootCertStore> roots) {
  const WssRelayEndpoint endpoint = parse_wss_relay_endpoint(relay_url);
  (void)endpoint.upgrade_path(token);
  SocketAddress remote;
  auto stream = co_await relay_stream_for(ex, endpoint, token, std::move(roots), std::nullopt, remote);
  co_return co_await accept_over_relay_stream(std::move(stream), std::move(identity),
                                              peer::ConnectionPath::RelayTcp443);
}

rt::awaitable<TlsTcpConnection> connect_via_tcp_relay(rt::any_executor ex, std::optional<std::string> expected_peer,
                                                      SocketAddress relay_addr, std::string token, std::string host,
                                                      std::shared_ptr<const peer::crypto::IdentityKeypair> identity,
                                                      std::optional<TovanProxyDialer> proxy, bool websocket) {
  const std::string checked = validate_relay_session_token(token);
  std::unique_ptr<RelayStream> stream;
  if (proxy) {
    stream = co_await proxy->dial_tcp(ex, relay_addr.ip_string(), relay_addr.port());
  } else {
    stream = co_await connect_tcp_socket_buffered(ex, relay_addr);
  }
  if (websocket) {
    std::string header(detail::trim_ascii(host));
    if (header.empty() || header.find_first_of("\r\n") != std::string::npos) header = relay_addr.to_string();
    co_await websocket_upgrade(*stream, "/ws/relay/" + checked, header);
  } else {
    std::vector<std::uint8_t> request{0x31, 0xE7, 0x59, 0x82, static_cast<std::uint8_t>(checked.size())};
    request.insert(request.end(), checked.begin(), checked.end());
    co_await write_flush(*stream, request);
    std::uint8_t reply[2] = {};
    const bool whole = co_await read_exact(*stream, reply);
    if (!whole) throw TransportError::io("the relay closed the connection during pairing");
    if (reply[0] != 'O' || reply[1] != 'K')
      throw TransportError::unexpected_message("binary TCP blind relay pairing rejected");
  }
  const SocketAddress remote = stream->remote_address();
  co_return co_await connect_over_relay_stream_with_sni(std::move(stream), std::move(expected_peer), remote, host,
                                                        std::move(identity), peer::ConnectionPath::RelayTcp443);
}

}  // namespace quarrin::lanthe
