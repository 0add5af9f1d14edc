#include "quarrin/lanthe/relay/proxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>

#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/relay/wss.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/dial.hpp"
#include "quarrin/ssh/proxy.hpp"

namespace quarrin::lanthe {
namespace {

// The SSH engine's dialers get a little more time than ours, so our deadline and its text decide.
constexpr std::chrono::seconds kInnerGrace{2};

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// host and port of "host:port" / "[v6]:port".
std::pair<std::string, std::uint16_t> split_proxy_addr(const std::string& addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size())
    throw TransportError::proxy("proxy TCP connect failed: invalid proxy address " + addr);
  unsigned long port = 0;
  for (const char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') throw TransportError::proxy("proxy TCP connect failed: invalid proxy address " + addr);
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) throw TransportError::proxy("proxy TCP connect failed: invalid proxy address " + addr);
  }
  return {std::string(strip_brackets(std::string_view(addr).substr(0, colon))), static_cast<std::uint16_t>(port)};
}

rt::awaitable<std::unique_ptr<RelayStream>> socks5(rt::any_executor ex, const TovanProxyDialer& d, std::string host,
                                                   std::uint16_t port) {
  std::string address = d.proxy_addr;
  std::optional<SecretString> password;
  if (d.credentials) {
    address = percent_encode(d.credentials->first) + "@" + address;
    password.emplace(d.credentials->second);
  }
  ssh::OwnedFd fd;
  std::string failure;
  try {
    fd = co_await ssh::dial_socks5(address, std::move(host), port, rt::Clock::now() + d.timeout + kInnerGrace,
                                   rt::CancellationToken(), true, std::move(password));
  } catch (const ssh::SshException& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw TransportError::proxy("SOCKS5 connect: " + failure);
  configure_tcp_relay_stream(fd.get());
  co_return tcp_relay_stream(ex, fd.release());
}

rt::awaitable<std::unique_ptr<RelayStream>> http_connect(rt::any_executor ex, const TovanProxyDialer& d,
                                                         std::string host, std::uint16_t port) {
  const auto [proxy_host, proxy_port] = split_proxy_addr(d.proxy_addr);
  ssh::OwnedFd fd;
  std::string failure;
  try {
    fd = co_await ssh::happy_eyeballs_connect(proxy_host, proxy_port, rt::Clock::now() + d.timeout + kInnerGrace,
                                              rt::CancellationToken(), {}, true);
  } catch (const ssh::SshException& e) {
    failure = e.what();
  }
  if (!failure.empty()) throw TransportError::proxy("proxy TCP connect failed: " + failure);
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto stream = tcp_relay_stream(ex, fd.release());
  const std::string request = http_connect_request(host, port, d.credentials);
  co_await write_flush(*stream, std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  std::string header;
  while (!header.ends_with("\r\n\r\n")) {
    if (header.size() >= 8192) throw TransportError::proxy("HTTP CONNECT response header exceeded 8 KiB");
    std::uint8_t c = 0;
    std::size_t n = 0;
    std::string error;
    try {
      n = co_await stream->read_some(std::span<std::uint8_t>(&c, 1));
    } catch (const TransportError& e) {
      error = e.text();
    }
    if (!error.empty()) throw TransportError::proxy("HTTP CONNECT proxy closed early: " + error);
    if (n == 0) throw TransportError::proxy("HTTP CONNECT proxy closed early: unexpected end of file");
    header += static_cast<char>(c);
  }
  std::string line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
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
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.") || parts[1] != "200")
    throw TransportError::proxy("HTTP CONNECT rejected: " + line);
  co_return stream;
}

}  // namespace

std::string http_connect_request(std::string_view host, std::uint16_t port,
                                 const std::optional<std::pair<std::string, std::string>>& credentials) {
  std::string authority =
      host.find(':') != host.npos && !host.starts_with("[") ? "[" + std::string(host) + "]" : std::string(host);
  authority += ":" + std::to_string(port);
  std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nProxy-Connection: Keep-Alive\r\n";
  if (credentials) {
    std::string pair = credentials->first + ":" + credentials->second;
    request += "Proxy-Authorization: Basic " +
               encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size())) + "\r\n";
    std::fill(pair.begin(), pair.end(), '\0');
  }
  request += "\r\n";
  return request;
}

rt::awaitable<std::unique_ptr<RelayStream>> TovanProxyDialer::dial_tcp(rt::any_executor ex, std::string host,
                                                                       std::uint16_t port) const {
  const bool socks = kind == Kind::Socks5;
  auto work = socks ? socks5(ex, *this, std::move(host), port) : http_connect(ex, *this, std::move(host), port);
  auto stream = co_await rt::timeout(timeout, std::move(work));
  if (!stream)
    throw TransportError::timeout(socks ? "SOCKS5 proxy connect timed out" : "HTTP CONNECT proxy dial timed out");
  co_return std::move(*stream);
}

}  // namespace quarrin::lanthe
