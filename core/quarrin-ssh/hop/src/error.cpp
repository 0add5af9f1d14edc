/*
 * Turns an SshError, a kind plus a payload that holds at most one of several types, into text for
 * people in English and Chinese and into codes for the protocol. The kind picks a row with the
 * prefix and the code, and the payload supplies the rest of the sentence. Payload readers fall
 * back to an empty value when another type is held, so the formatting can call them without
 * checking first. Two free functions translate system errors and libssh's messages, matching known
 * wordings and passing others through.
 */
#include "quarrin/ssh/error.hpp"

#include <array>

#include "quarrin/base/person_text.hpp"

namespace quarrin::ssh {
namespace {

using Code = protocol::TovanErrorCode;

struct Row {
  std::string_view prefix;
  std::string_view chinese;  // the prefix for a person who reads Chinese
  // Not consulted for Kind::Protocol: wire_code() goes to wire_code_of() there.
  Code code;
};

// Indexed by SshError::Kind. Protocol's code is chosen by the library error's kind instead.
constexpr std::array<Row, 19> kRows{{
    {"session ", "会话 ", Code::SessionNotFound},
    {"session is busy: ", "会话正忙：", Code::SessionBusy},
    {"session action forbidden: ", "不允许对会话执行此操作：", Code::SessionForbidden},
    {"SSH authentication failed: ", "SSH 认证失败：", Code::AuthFailed},
    {"keyring credential unavailable: ", "密钥环凭据不可用：", Code::KeychainUnavailable},
    {"SSH connection failed: ", "SSH 连接失败：", Code::SshConnectFailed},
    {"SSH host key verification failed: ", "SSH 主机密钥验证失败：", Code::SshConnectFailed},
    {"proxy connection failed: ", "代理连接失败：", Code::ProxyFailed},
    {"remote RDP port refused connection: ", "远端 RDP 端口拒绝连接：", Code::RdpPortRefused},
    {"Brisle tunnel denied by remote policy: ", "Brisle 隧道被远端策略拒绝：", Code::BrisleTunnelDenied},
    {"SFTP error: ", "SFTP 错误：", Code::SftpError},
    {"operation timed out: ", "操作超时：", Code::Timeout},
    {"operation cancelled: ", "操作已取消：", Code::InternalError},
    {"session disconnected: ", "会话已断开：", Code::SshConnectFailed},
    {"invalid SSH configuration: ", "SSH 配置无效：", Code::InvalidParams},
    {"I/O error: ", "I/O 错误：", Code::InternalError},
    {"SSH protocol error: ", "SSH 协议错误：", Code::SshConnectFailed},
    {"internal SSH engine error: ", "SSH 引擎内部错误：", Code::InternalError},
    {"", "", Code::SshConnectFailed},
}};

// The kind's numeric value is the index, with no bounds check: a new kind needs its row at the
// same position, and reordering either side pairs errors with the wrong prefix and code.
const Row& row(SshError::Kind k) noexcept { return kRows[static_cast<std::size_t>(k)]; }

}  // namespace

// Kinds without a case, later additions included, come out as SshConnectFailed.
protocol::TovanErrorCode wire_code_of(ProtocolErrorKind kind) noexcept {
  switch (kind) {
    case ProtocolErrorKind::NotAuthenticated:
    case ProtocolErrorKind::NoAuthMethodsLeft: return Code::AuthFailed;
    case ProtocolErrorKind::ConnectionTimeout:
    case ProtocolErrorKind::KeepaliveTimeout:
    case ProtocolErrorKind::InactivityTimeout:
    case ProtocolErrorKind::Elapsed: return Code::Timeout;
    default: return Code::SshConnectFailed;
  }
}

// Returns a reference into this error's payload, or to a shared empty text that outlives every
// error, so it must not be kept longer than the error itself.
const text::PersonText& SshError::text() const noexcept {
  static const text::PersonText none;
  const auto* s = std::get_if<text::PersonText>(&payload_);
  return s ? *s : none;
}

// 0 stands for "no id in the payload" and looks the same as a stored 0.
std::uint32_t SshError::session_id() const noexcept {
  const auto* id = std::get_if<std::uint32_t>(&payload_);
  return id ? *id : 0;
}

std::error_code SshError::io_error() const noexcept {
  const auto* ec = std::get_if<std::error_code>(&payload_);
  return ec ? *ec : std::error_code();
}

const ProtocolError& SshError::protocol_error() const {
  static const ProtocolError none;
  const auto* p = std::get_if<ProtocolError>(&payload_);
  return p ? *p : none;
}

text::PersonText person_io_reason(std::error_code error) {
  // The reasons a connect or a read fails most often; the system's own words for the rest.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    // std::errc has errno's numbers, which only these two categories share; in another category
    // the same number could mean something else, hence the check before the cast.
    switch (static_cast<std::errc>(error.value())) {
      case std::errc::connection_refused: return text::both(error.message(), "连接被拒绝");
      case std::errc::connection_reset: return text::both(error.message(), "连接被重置");
      case std::errc::connection_aborted: return text::both(error.message(), "连接被中止");
      case std::errc::timed_out: return text::both(error.message(), "连接超时");
      case std::errc::host_unreachable: return text::both(error.message(), "主机不可达");
      case std::errc::network_unreachable: return text::both(error.message(), "网络不可达");
      case std::errc::network_down: return text::both(error.message(), "网络已断开");
      case std::errc::address_not_available: return text::both(error.message(), "地址不可用");
      case std::errc::broken_pipe: return text::both(error.message(), "连接已断开");
      case std::errc::permission_denied: return text::both(error.message(), "权限被拒绝");
      default: break;
    }
  }
  return error.message();
}

text::PersonText library_reason(std::string_view message) {
  struct Known {
    std::string_view english, chinese;
  };
  // libssh's texts, as it words them.
  static constexpr Known kWhole[] = {
      {"Socket error: disconnected", "套接字错误：连接已断开"},
      {"Socket error: Success", "套接字错误：连接已关闭"},
      {"Remote channel is closed", "远端通道已关闭"},
      {"Remote channel is closed.", "远端通道已关闭。"},
      {"Channel is closed", "通道已关闭"},
      {"connection closed", "连接已关闭"},
  };
  // Whole messages go first: "Socket error: disconnected" also has the prefix handled below, where
  // its ending is not listed and would stay English.
  for (const Known& k : kWhole)
    if (message == k.english) return text::both(k.english, k.chinese);
  // "Socket error: <the system's words>" for the other ends of a socket.
  constexpr std::string_view kSocket = "Socket error: ";
  if (message.starts_with(kSocket)) {
    static constexpr Known kSystem[] = {
        {"Connection reset by peer", "连接被对方重置"}, {"Broken pipe", "连接已断开"},
        {"Connection timed out", "连接超时"},           {"Connection refused", "连接被拒绝"},
        {"No route to host", "没有到主机的路由"},       {"Network is unreachable", "网络不可达"},
    };
    // "Socket error: Broken pipe" leaves "Broken pipe" here, and its Chinese form becomes
    // "套接字错误：连接已断开".
    const std::string_view rest = message.substr(kSocket.size());
    for (const Known& k : kSystem)
      if (rest == k.english) return text::both(message, "套接字错误：" + std::string(k.chinese));
    // An unlisted ending keeps its English words behind the Chinese prefix.
    return text::both(message, "套接字错误：" + std::string(rest));
  }
  return text::PersonText(std::string(message));
}

// The wording follows the reading language in force during the call, which person_text() relies
// on. With session id 7, SessionNotFound gives "session 7 not found" or "会话 7 不存在".
std::string SshError::to_string() const {
  const Row& r = row(kind_);
  std::string out = text::pt(r.prefix, r.chinese);
  switch (kind_) {
    case Kind::SessionNotFound:
      out += std::to_string(session_id());
      out += text::pt(" not found", " 不存在");
      break;
    case Kind::Io: out += person_io_reason(io_error()).shown(); break;
    case Kind::Protocol: out += protocol_error().message.shown(); break;
    default: out += text().shown();
  }
  return out;
}

// A non-empty text payload comes back without the kind's prefix; other payloads, and an empty
// text, give the full sentence with it.
text::PersonText SshError::reason() const {
  if (const auto* s = std::get_if<text::PersonText>(&payload_); s && !s->empty()) return *s;
  return person_text();
}

text::PersonText SshError::person_text() const {
  std::string english = text::in_english([&] { return to_string(); });
  // Must stay a named local: it has to be alive while the second to_string() runs, and the English
  // text has to be finished before it starts.
  text::ReadingLanguage chinese(text::PersonLanguage::SimplifiedChinese);
  return text::PersonText(std::move(english), to_string());
}

protocol::TovanErrorCode SshError::wire_code() const noexcept {
  if (kind_ == Kind::Protocol) return wire_code_of(protocol_error().kind);
  return row(kind_).code;
}

// Finer than wire_code(): a failed key exchange is plain SshConnectFailed there and is told apart
// only here.
std::string_view SshError::session_error_code() const noexcept {
  // Codes of their own where the application tells the user something else: a host key that was
  // not trusted, and an algorithm negotiation that found nothing in common.
  if (kind_ == Kind::Cancelled) return "cancelled";
  if (kind_ == Kind::HostKeyRejected) return "host_key_rejected";
  if (kind_ == Kind::Protocol && protocol_error().kind == ProtocolErrorKind::KeyExchange) return "key_exchange_failed";
  return wire_name();
}

}  // namespace quarrin::ssh
