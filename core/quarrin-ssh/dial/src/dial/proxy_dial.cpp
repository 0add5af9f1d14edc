// SOCKS5 and HTTP CONNECT clients, the local product proxy, and the choice among the first-hop
// paths. Proxy credentials stay in wiping buffers and out of every text; messages name a proxy by
// its authority, stages and logs by its masked address.
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "dial/dial_text.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/ssh/proxy.hpp"
#include "quarrin/ssh/text.hpp"
#include "utf8.hpp"
#include "ssh_fail.hpp"
#include "dial/aborted.hpp"

namespace quarrin::ssh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using rt::Clock;

// Reaches a target host through the proxy kind the configuration names and returns a descriptor
// positioned at the target's first byte. dial_tcp_with_options checks the input and picks the
// path; dial_socks5 and dial_http_connect connect to the proxy, wrap the descriptor in an Asio
// socket, race a handshake against deadline and cancellation, then release the descriptor again.
// dial_tovan tries SOCKS5 first and HTTP CONNECT second. Handshakes report failures as optional
// values where nullopt means success, while aborted operations and the dial functions themselves
// throw.
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_ssh::proxy");
  return l;
}

using detail::fail;

// The dialled proxy connection as an Asio socket of the right family.
tcp::socket adopt_socket(OwnedFd fd, const asio::any_io_executor& ex) {
  // Asio must be told the protocol when it adopts a descriptor, so the family is read back from
  // the socket.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  tcp::socket socket(ex);
  // The descriptor is released after the assign has succeeded; if assign throws, OwnedFd still
  // closes it.
  socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get());
  fd.release();
  return socket;
}

using detail::throw_if_aborted;

text::PersonText io_text(const boost::system::error_code& ec) {
  // End of file is an Asio error, not an errno value, so it would be misread in the system
  // category used below.
  if (ec == asio::error::eof) return text::both("connection closed by the proxy", "代理关闭了连接");
  return person_io_reason(std::error_code(ec.value(), std::system_category()));
}

// Exactly `out.size()` bytes, or an error text.
rt::awaitable<std::optional<text::PersonText>> read_exact(tcp::socket& socket, std::span<std::uint8_t> out) {
  auto r = co_await asio::async_read(socket, asio::buffer(out.data(), out.size()), asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(r);
  // An abort leaves as an exception, so callers never mistake a cancelled read for a failure of
  // the proxy.
  throw_if_aborted(ec);
  if (ec) co_return io_text(ec);
  co_return std::nullopt;
}

// The result follows read_exact: a text means failure, nullopt means all bytes were written. The
// view must stay valid until the coroutine completes, so callers keep their buffers in named
// locals.
rt::awaitable<std::optional<text::PersonText>> write_all(tcp::socket& socket, std::string_view bytes) {
  auto r =
      co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable));
  const boost::system::error_code ec = std::get<0>(r);
  throw_if_aborted(ec);
  if (ec) co_return io_text(ec);
  co_return std::nullopt;
}

// --- SOCKS5 -----------------------------------------------------------------------------------

text::PersonText socks_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return text::both("general SOCKS server failure", "SOCKS 服务器一般故障");
    case 2: return text::both("connection not allowed by ruleset", "规则不允许此连接");
    case 3: return text::both("network unreachable", "网络不可达");
    case 4: return text::both("host unreachable", "主机不可达");
    case 5: return text::both("connection refused", "连接被拒绝");
    case 6: return text::both("TTL expired", "TTL 已过期");
    case 7: return text::both("command not supported", "不支持该命令");
    case 8: return text::both("address type not supported", "不支持该地址类型");
    // Codes outside the standard set are shown by number, so an unusual proxy can still be
    // diagnosed.
    default: return text::both(fmt::format("unknown reply code {}", code), fmt::format("未知的回答代码 {}", code));
  }
}

// RFC 1928 CONNECT, with RFC 1929 authentication when the proxy picks it. Reads exactly the
// proxy's replies, so whatever the target sends first stays on the socket. Returns an error text,
// nullopt on success.
rt::awaitable<std::optional<text::PersonText>> socks5_handshake(tcp::socket& socket, std::string target_host,
                                                                std::uint16_t port, const ParsedProxyEndpoint& proxy) {
  // Password authentication is offered when both parts exist; a username alone leads to the
  // greeting without it.
  const bool with_password = proxy.username && proxy.password;
  // The greeting is the version, the number of methods and the methods: 0 for none, 2 for username
  // and password. The explicit lengths are needed because the bytes include nulls, at which a
  // plain C string would end.
  std::string greeting = with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  auto e1 = co_await write_all(socket, greeting);
  if (e1) co_return e1;

  std::array<std::uint8_t, 2> choice{};
  auto e2 = co_await read_exact(socket, choice);
  if (e2) co_return e2;
  if (choice[0] != 5) co_return fmt::format("unexpected SOCKS version {} in the method reply", choice[0]);
  if (choice[1] == 0xFF) co_return text::both("no acceptable authentication method", "没有可接受的认证方式");
  // The proxy may also choose method 0 although a password was offered; the credentials are then
  // never sent. Method 2 without a password to send falls into the branch that reports an
  // unoffered method.
  if (choice[1] == 0x02 && with_password) {
    const std::string_view user = *proxy.username, pass = proxy.password->view();
    // Each length travels in a single byte, so more than 255 bytes cannot be expressed.
    if (user.empty() || user.size() > 255 || pass.empty() || pass.size() > 255)
      co_return text::both("username and password must be 1 to 255 bytes long", "用户名和密码的长度须为 1 至 255 字节");
    // User "ab" with password "xyz" is sent as 01 02 61 62 03 78 79 7A: the version, then each
    // text behind its length.
    SecretString request;
    request.push_back('\x01');
    request.push_back(static_cast<char>(user.size()));
    request.append(user);
    request.push_back(static_cast<char>(pass.size()));
    request.append(pass);
    auto e3 = co_await write_all(socket, request.view());
    if (e3) co_return e3;
    std::array<std::uint8_t, 2> status{};
    auto e4 = co_await read_exact(socket, status);
    if (e4) co_return e4;
    // The authentication exchange has its own version number, 1, not the 5 of the surrounding
    // protocol.
    if (status[0] != 1) co_return fmt::format("unexpected authentication reply version {}", status[0]);
    if (status[1] != 0) co_return text::both("username/password authentication failed", "用户名/密码认证失败");
  } else if (choice[1] != 0x00) {
    co_return fmt::format("proxy chose authentication method {}, which was not offered", choice[1]);
  }

  // Version 5, command 1 for CONNECT, and a reserved zero; the address type comes next.
  std::string request("\x05\x01\x00", 3);
  // An IP literal is sent as raw bytes, which inet_pton has already put in network order. A name
  // is passed on unresolved, so the lookup happens at the proxy and names known just inside its
  // network still work.
  if (auto ip = SocketAddress::parse_ip(target_host, port)) {
    request.push_back(ip->is_v6() ? '\x04' : '\x01');
    if (ip->is_v6()) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ip->data());
      request.append(reinterpret_cast<const char*>(&a->sin6_addr), 16);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ip->data());
      request.append(reinterpret_cast<const char*>(&a->sin_addr), 4);
    }
  } else {
    if (target_host.empty() || target_host.size() > 255)
      co_return text::both("target host name must be 1 to 255 bytes long", "目标主机名的长度须为 1 至 255 字节");
    request.push_back('\x03');
    request.push_back(static_cast<char>(target_host.size()));
    request += target_host;
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
  request.push_back(static_cast<char>(port >> 8));
  request.push_back(static_cast<char>(port & 0xFF));
  auto e5 = co_await write_all(socket, request);
  if (e5) co_return e5;

  // VER REP RSV ATYP, then the bound address, whose length depends on its type.
  std::array<std::uint8_t, 4> head{};
  auto e6 = co_await read_exact(socket, head);
  if (e6) co_return e6;
  if (head[0] != 5) co_return fmt::format("unexpected SOCKS version {} in the reply", head[0]);
  // A refusal returns before the bound address is read. That leaves unread bytes on the socket,
  // which is then given up and not reused.
  if (head[1] != 0) co_return socks_reply_text(head[1]);
  // Counts the address bytes still to come plus two for the port: 6 for IPv4, 18 for IPv6, and for
  // a name its length byte plus 2.
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::array<std::uint8_t, 1> len{};
    auto e7 = co_await read_exact(socket, len);
    if (e7) co_return e7;
    rest = len[0] + 2u;
  } else {
    co_return fmt::format("unknown address type {} in the reply", head[3]);
  }
  // Sized for the longest name, 255 bytes, plus the port. The address itself is not used, but it
  // must be read off the socket, or its bytes would appear in front of the SSH server's banner.
  std::array<std::uint8_t, 255 + 2> bound{};
  auto e8 = co_await read_exact(socket, std::span(bound.data(), rest));
  if (e8) co_return e8;
  co_return std::nullopt;
}

// --- HTTP CONNECT -------------------------------------------------------------------------------

// Sends the CONNECT request and reads the response header without consuming one byte after it.
// Returns the error, nullopt once the proxy answered 2xx.
rt::awaitable<std::optional<SshError>> http_connect_handshake(tcp::socket& socket, std::string target,
                                                              const ParsedProxyEndpoint& proxy) {
  const std::string& authority = proxy.authority;
  // The request is built in a SecretString from the start because the credentials may be appended
  // to it. The target stands in both the request line and the Host header.
  SecretString request(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: Keep-Alive\r\n", target));
  if (proxy.username && proxy.password) {
    // Basic authentication encodes "user:password" as one text, and both the plain and the encoded
    // form stay in SecretString buffers.
    SecretString credentials(*proxy.username);
    credentials.push_back(':');
    credentials.append(proxy.password->view());
    request.append("Proxy-Authorization: Basic ");
    request.append(detail::base64_encode(credentials.view()).view());
    request.append("\r\n");
  }
  request.append("\r\n");
  auto e9 = co_await write_all(socket, request.view());
  if (e9)
    co_return SshError::proxy_failed(
        text::both("failed sending HTTP CONNECT request: ", "发送 HTTP CONNECT 请求失败：") + *e9);

  // Peek, look for the end of the header (also across the previous window's last bytes), then
  // consume exactly up to it: the SSH server's banner may follow in the same segment.
  std::string header;
  std::array<char, kHttpPeekWindow> window;
  auto too_long = [] {
    return SshError::proxy_failed(
        text::both("HTTP CONNECT response header exceeded 16 KiB limit", "HTTP CONNECT 响应头超过了 16 KiB 的上限"));
  };
  while (true) {
    // Peeking leaves the bytes in the receive buffer, so nothing after the header is lost. The
    // loop advances because the read further down consumes what was examined; without that read
    // the next peek would return the same bytes.
    auto peeked = co_await socket.async_receive(asio::buffer(window), tcp::socket::message_peek,
                                                asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(peeked);
    const std::size_t n = std::get<1>(peeked);
    throw_if_aborted(ec);
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return SshError::proxy_failed(
          text::both("HTTP proxy " + authority + " closed connection during CONNECT handshake",
                     "HTTP 代理 " + authority + " 在 CONNECT 握手中关闭了连接"));
    if (ec)
      co_return SshError::proxy_failed(text::both("HTTP proxy " + authority + " failed during CONNECT handshake: ",
                                                  "HTTP 代理 " + authority + " 在 CONNECT 握手中出错：") +
                                       person_io_reason(std::error_code(ec.value(), std::system_category())));

    // The longest terminator has four bytes, so at most three of them can lie in data already
    // consumed. Those are put in front of the new window for the search.
    const std::size_t carried = std::min<std::size_t>(3, header.size());
    std::string search = header.substr(header.size() - carried);
    search.append(window.data(), n);
    std::size_t take = n;
    const auto end = find_http_header_end(search);
    // The end is counted from the start of the search text, so the carried bytes are subtracted.
    // If the header so far ends in "\r\n\r" and the window is "\nSSH-2.0", the end is 4 and one
    // byte is taken, leaving "SSH-2.0" on the socket.
    if (end) take = *end > carried ? *end - carried : 0;
    // The limit is tested before the header grows, so a proxy that never ends its header cannot
    // make this buffer grow without bound.
    if (header.size() + take > kHttpHeaderLimit) co_return too_long();

    const std::size_t before = header.size();
    header.resize(before + take);
    // The requested bytes were just peeked, so they are already waiting in the receive buffer.
    auto consumed = co_await asio::async_read(socket, asio::buffer(header.data() + before, take),
                                              asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code read_ec = std::get<0>(consumed);
    throw_if_aborted(read_ec);
    if (read_ec)
      co_return SshError::proxy_failed(
          text::both("HTTP proxy " + authority + " closed connection during CONNECT read: ",
                     "HTTP 代理 " + authority + " 在读取 CONNECT 回答时关闭了连接：") +
          person_io_reason(std::error_code(read_ec.value(), std::system_category())));
    if (end) break;
  }

  // The header comes from the proxy and may hold any bytes, so it is made valid UTF-8 before a
  // piece of it goes into an error message.
  const std::string text = detail::utf8_lossy(header);
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto status = parse_http_status_code(line);
  if (!status)
    co_return SshError::proxy_failed(text::both("malformed HTTP CONNECT status line from " + authority + ": ",
                                                authority + " 的 HTTP CONNECT 状态行格式有误：") +
                                     detail::quote_escaped(line));
  // Any 2xx status opens the tunnel. Everything else is a rejection, including redirects and 407,
  // which asks for proxy credentials.
  if (*status >= 200 && *status <= 299) co_return std::nullopt;
  co_return SshError::proxy_failed(
      text::both(fmt::format("HTTP proxy {} rejected CONNECT {} with status {} ({})", authority, target, *status, line),
                 fmt::format("HTTP 代理 {} 以状态 {}（{}）拒绝了到 {} 的 CONNECT", authority, *status, line, target)));
}

// --- The local product proxy ------------------------------------------------------------------

rt::awaitable<OwnedFd> dial_tovan(std::string host, std::uint16_t port, std::optional<std::string> proxy_addr,
                                  Clock::time_point deadline, rt::CancellationToken cancel, StageSink on_stage,
                                  bool bulk, std::optional<SecretString> proxy_password) {
  const std::string address = proxy_addr ? *proxy_addr : std::string(kTovanDefaultProxy);
  // The masked form is made once and used in the stage, the log and the errors, so the configured
  // address itself, which may hold a password, appears in none of them.
  const std::string shown = redact_proxy_addr(address);
  detail::emit_stage(on_stage, "dialing_proxy", "Tovan " + shown);
  const auto now = Clock::now();
  if (now >= deadline)
    fail(SshError::timeout(
        text::both("Tovan proxy " + shown + " timed out before dialing", "Tovan 代理 " + shown + " 在拨号前已超时")));

  // The error is kept in a variable because C++ forbids co_await inside a catch handler; the
  // fallback therefore runs after the try block.
  std::optional<SshError> socks_error;
  bool refused = false;
  // SOCKS5 gets a share of the time, so a listener that accepts but never answers still leaves
  // time for HTTP CONNECT. If the overall deadline comes sooner, it applies instead.
  const auto socks_deadline = std::min(deadline, now + kTovanSocksBudget);
  try {
    // The password is copied here because the HTTP attempt may still need it; that later call
    // moves it.
    co_return co_await dial_socks5(address, host, port, socks_deadline, cancel, bulk, proxy_password);
  } catch (const DialException& e) {
    socks_error = e.error();
    // DialException carries the refusal flag, which a plain SshException does not report, so the
    // flag stays false in the other handler.
    refused = e.all_refused();
  } catch (const SshException& e) {
    socks_error = e.error();
  }
  // Nothing listens there: the local proxy is not running, and HTTP would be refused the same way.
  if (refused)
    fail(SshError::proxy_failed(
        text::both("Tovan proxy " + shown + " refused connection: ", "Tovan 代理 " + shown + " 拒绝了连接：") +
        socks_error->person_text()));
  // The token is tested as well as the error kind, so a cancellation that surfaced as some other
  // failure does not start a second attempt.
  if (socks_error->kind() == SshError::Kind::Cancelled || cancel.is_cancelled())
    fail(SshError::cancelled(text::both("Tovan proxy connection cancelled", "Tovan 代理连接已取消")));
  logger()->debug("Tovan proxy SOCKS5 attempt failed, falling back to HTTP CONNECT proxy={} error={}", shown,
                  socks_error->to_string());

  std::optional<SshError> http_error;
  try {
    co_return co_await dial_http_connect(address, host, port, deadline, cancel, bulk, std::move(proxy_password));
  } catch (const SshException& e) {
    // A cancellation is passed on unchanged. Other failures are merged with the SOCKS5 error
    // below, because either one may explain the problem.
    if (e.error().kind() == SshError::Kind::Cancelled) throw;
    http_error = e.error();
  }
  fail(SshError::proxy_failed(text::format_both(text::both("Tovan proxy {} failed (SOCKS5: {}; HTTP CONNECT: {})",
                                                           "Tovan 代理 {} 失败（SOCKS5：{}；HTTP CONNECT：{}）"),
                                                shown, socks_error->person_text(), http_error->person_text())));
}

// Treats a missing address and one made of white space alike, so a blank setting selects the
// default or the "requires proxy_addr" error.
bool blank(const std::optional<std::string>& text) { return !text || trim_space(*text).empty(); }

}  // namespace

rt::awaitable<OwnedFd> dial_socks5(std::string proxy_addr, std::string host, std::uint16_t port,
                                   Clock::time_point deadline, rt::CancellationToken cancel, bool bulk,
                                   std::optional<SecretString> proxy_password) {
  ParsedProxyEndpoint proxy = parse_proxy_endpoint(proxy_addr);
  // A password supplied separately replaces the one in the address, but it is ignored when the
  // address names no user.
  if (proxy_password && proxy.username) proxy.password = std::move(proxy_password);
  const std::string& authority = proxy.authority;
  OwnedFd fd;
  try {
    // The empty stage sink keeps the connection to the proxy from being reported as a direct dial
    // to the target.
    fd = co_await happy_eyeballs_connect(proxy.host, proxy.port, deadline, cancel, {}, bulk);
  } catch (const DialException& e) {
    const auto kind = e.error().kind();
    // The refusal flag is set again on the new exception, since dial_tovan relies on it to skip
    // the HTTP attempt.
    if (e.all_refused())
      throw DialException(SshError::proxy_failed(text::both("SOCKS5 proxy " + authority + " refused connection: ",
                                                            "SOCKS5 代理 " + authority + " 拒绝了连接：") +
                                                 e.error().person_text()),
                          true);
    // Timeouts and cancellations keep their kind; wrapping them as proxy failures would hide from
    // callers why the dial ended.
    if (kind == SshError::Kind::Timeout || kind == SshError::Kind::Cancelled) throw;
    throw DialException(SshError::proxy_failed(text::both("failed to connect to SOCKS5 proxy " + authority + ": ",
                                                          "无法连接 SOCKS5 代理 " + authority + "：") +
                                               e.error().person_text()));
  }
  const text::PersonText socks_timed_out =
      text::both("SOCKS5 handshake via " + authority + " timed out", "经 " + authority + " 的 SOCKS5 握手超时");
  const text::PersonText socks_cancelled = text::both("SOCKS5 handshake cancelled", "SOCKS5 握手已取消");
  // Connecting may have used up the time or been overtaken by a cancellation, so both are tested
  // again before a handshake is started.
  if (Clock::now() >= deadline) throw DialException(SshError::timeout(socks_timed_out));
  if (cancel.is_cancelled()) throw DialException(SshError::cancelled(socks_cancelled));

  tcp::socket socket = adopt_socket(std::move(fd), co_await asio::this_coro::executor);
  // Brackets are removed so that "[::1]" is recognised as an address and not sent as a name. The
  // coroutine holds references to socket and proxy, so both are locals declared before it.
  auto handshake = socks5_handshake(socket, std::string(detail::strip_brackets(host)), port, proxy);
  auto done = co_await rt::race(std::move(handshake), deadline, cancel);
  if (done.end == rt::RaceEnd::Cancelled) throw DialException(SshError::cancelled(socks_cancelled));
  if (done.end == rt::RaceEnd::TimedOut) throw DialException(SshError::timeout(socks_timed_out));
  // The race's value is itself an optional error text: the first dereference reaches the
  // handshake's result, the second the text.
  if (*done.value)
    throw DialException(
        SshError::proxy_failed(text::format_both("SOCKS5 proxy {} -> {}:{}: {}", authority, host, port, **done.value)));

  // Releasing takes the descriptor away from the Asio socket, whose destructor would otherwise
  // close the tunnel.
  OwnedFd tunnel(socket.release());
  configure_tcp_socket(tunnel.get(), bulk);
  co_return tunnel;
}

// Follows the same course as dial_socks5, with an HTTP handshake. The handshake builds complete
// errors itself, so they are rethrown as they are instead of being wrapped in another text.
rt::awaitable<OwnedFd> dial_http_connect(std::string proxy_addr, std::string host, std::uint16_t port,
                                         Clock::time_point deadline, rt::CancellationToken cancel, bool bulk,
                                         std::optional<SecretString> proxy_password) {
  ParsedProxyEndpoint proxy = parse_proxy_endpoint(proxy_addr);
  if (proxy_password && proxy.username) proxy.password = std::move(proxy_password);
  const std::string& authority = proxy.authority;
  // Unlike in SOCKS5, an IPv6 target needs its brackets here, because the request line carries
  // host and port as one text, such as "[::1]:22".
  const std::string target = format_authority(host, port);
  OwnedFd fd;
  try {
    fd = co_await happy_eyeballs_connect(proxy.host, proxy.port, deadline, cancel, {}, bulk);
  } catch (const DialException& e) {
    const auto kind = e.error().kind();
    if (kind == SshError::Kind::Timeout || kind == SshError::Kind::Cancelled) throw;
    // A refused connection is wrapped like any other failure; no caller in this dial path tries
    // something else after HTTP.
    fail(SshError::proxy_failed(
        text::both("failed to connect to HTTP proxy " + authority + ": ", "无法连接 HTTP 代理 " + authority + "：") +
        e.error().person_text()));
  }
  const text::PersonText http_timed_out =
      text::both("HTTP CONNECT via " + authority + " timed out", "经 " + authority + " 的 HTTP CONNECT 超时");
  const text::PersonText http_cancelled = text::both("HTTP CONNECT handshake cancelled", "HTTP CONNECT 握手已取消");
  if (Clock::now() >= deadline) fail(SshError::timeout(http_timed_out));
  if (cancel.is_cancelled()) fail(SshError::cancelled(http_cancelled));

  tcp::socket socket = adopt_socket(std::move(fd), co_await asio::this_coro::executor);
  auto handshake = http_connect_handshake(socket, target, proxy);
  auto done = co_await rt::race(std::move(handshake), deadline, cancel);
  if (done.end == rt::RaceEnd::Cancelled) fail(SshError::cancelled(http_cancelled));
  if (done.end == rt::RaceEnd::TimedOut) fail(SshError::timeout(http_timed_out));
  if (*done.value) fail(std::move(**done.value));
  co_return OwnedFd(socket.release());
}

rt::awaitable<OwnedFd> dial_tcp_with_options(std::string host, std::uint16_t port, protocol::ProxyType proxy_type,
                                             std::optional<std::string> proxy_addr, Clock::time_point deadline,
                                             rt::CancellationToken cancel, StageSink on_stage, bool bulk,
                                             std::optional<SecretString> proxy_password) {
  if (cancel.is_cancelled()) fail(SshError::cancelled(text::both("connection cancelled", "连接已取消")));
  // The host is written unescaped into the CONNECT request, so refusing white space and control
  // characters keeps a line break in it from adding header lines. It is quoted with escapes in the
  // error for the same reason.
  if (!detail::is_plausible_hostname(host))
    fail(SshError::invalid_config(text::both("invalid target hostname: ", "目标主机名无效：") +
                                  detail::quote_escaped(host)));
  if (blank(proxy_addr)) proxy_addr.reset();

  using protocol::ProxyType;
  switch (proxy_type) {
    case ProxyType::None:
      // A direct dial passes the stage sink on, so the connection attempt reports its own
      // progress.
      co_return co_await happy_eyeballs_connect(std::move(host), port, deadline, std::move(cancel), std::move(on_stage),
                                                bulk);
    case ProxyType::Socks5:
      if (!proxy_addr)
        fail(SshError::invalid_config(text::both("SOCKS5 proxy requires proxy_addr", "SOCKS5 代理需要 proxy_addr")));
      // The stage is sent before the address is moved into the dial, and in masked form.
      detail::emit_stage(on_stage, "dialing_proxy", "SOCKS5 " + redact_proxy_addr(*proxy_addr));
      co_return co_await dial_socks5(std::move(*proxy_addr), std::move(host), port, deadline, std::move(cancel), bulk,
                                     std::move(proxy_password));
    case ProxyType::Http:
      if (!proxy_addr)
        fail(SshError::invalid_config(text::both("HTTP proxy requires proxy_addr", "HTTP 代理需要 proxy_addr")));
      detail::emit_stage(on_stage, "dialing_proxy", "HTTP " + redact_proxy_addr(*proxy_addr));
      co_return co_await dial_http_connect(std::move(*proxy_addr), std::move(host), port, deadline, std::move(cancel),
                                           bulk, std::move(proxy_password));
    case ProxyType::Tovan:
      // No stage is sent and no address is required here, because dial_tovan does the first and
      // supplies a default for the second.
      co_return co_await dial_tovan(std::move(host), port, std::move(proxy_addr), deadline, std::move(cancel),
                                    std::move(on_stage), bulk, std::move(proxy_password));
    // A Brisle tunnel is a stream and not a TCP descriptor, so open_first_hop handles it before
    // calling this function. A direct call with that type ends in the error below.
    case ProxyType::Brisle: break;
  }
  fail(SshError::proxy_failed("ProxyType::Brisle requires a CustomStreamConnector stream rather than a raw TcpStream"));
}

}  // namespace quarrin::ssh
