#include "quarrin/ssh/error.hpp"

#include <array>

namespace quarrin::ssh {
namespace {

using Code = protocol::TovanErrorCode;

struct Row {
  std::string_view prefix;
  Code code;
};

// Indexed by SshError::Kind. Protocol's code is chosen by the library error's kind instead.
constexpr std::array<Row, 18> kRows{{
    {"session ", Code::SessionNotFound},
    {"session is busy: ", Code::SessionBusy},
    {"session action forbidden: ", Code::SessionForbidden},
    {"SSH authentication failed: ", Code::AuthFailed},
    {"keyring credential unavailable: ", Code::KeychainUnavailable},
    {"SSH connection failed: ", Code::SshConnectFailed},
    {"SSH host key verification failed: ", Code::SshConnectFailed},
    {"proxy connection failed: ", Code::ProxyFailed},
    {"remote RDP port refused connection: ", Code::RdpPortRefused},
    {"Brisle tunnel denied by remote policy: ", Code::BrisleTunnelDenied},
    {"SFTP error: ", Code::SftpError},
    {"operation timed out: ", Code::Timeout},
    {"operation cancelled: ", Code::InternalError},
    {"session disconnected: ", Code::SshConnectFailed},
    {"invalid SSH configuration: ", Code::InvalidParams},
    {"I/O error: ", Code::InternalError},
    {"SSH protocol error: ", Code::SshConnectFailed},
    {"internal SSH engine error: ", Code::InternalError},
}};

const Row& row(SshError::Kind k) noexcept { return kRows[static_cast<std::size_t>(k)]; }

}  // namespace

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

std::string_view SshError::text() const noexcept {
  const auto* s = std::get_if<std::string>(&payload_);
  return s ? std::string_view(*s) : std::string_view();
}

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

std::string SshError::to_string() const {
  std::string out(row(kind_).prefix);
  switch (kind_) {
    case Kind::SessionNotFound:
      out += std::to_string(session_id());
      out += " not found";
      break;
    case Kind::Io: out += io_error().message(); break;
    case Kind::Protocol: out += protocol_error().message; break;
    default: out += text();
  }
  return out;
}

protocol::TovanErrorCode SshError::wire_code() const noexcept {
  if (kind_ == Kind::Protocol) return wire_code_of(protocol_error().kind);
  return row(kind_).code;
}

std::string_view SshError::session_error_code() const noexcept {
  // Codes of their own where the application tells the user something else: a host key that was
  // not trusted, and an algorithm negotiation that found nothing in common.
  if (kind_ == Kind::Cancelled) return "cancelled";
  if (kind_ == Kind::HostKeyRejected) return "host_key_rejected";
  if (kind_ == Kind::Protocol && protocol_error().kind == ProtocolErrorKind::KeyExchange) return "key_exchange_failed";
  return wire_name();
}

}  // namespace quarrin::ssh
