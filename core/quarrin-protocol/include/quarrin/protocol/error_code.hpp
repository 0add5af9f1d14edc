#pragma once
// The error kinds every daemon answer is built from, with their JSON-RPC codes and the
// snake_case names carried in the error's data as "error_code". The application keeps the
// same table in the same order.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quarrin::protocol {

enum class TovanErrorCode : std::uint8_t {
  ParseError,
  InvalidRequest,
  MethodNotFound,
  InvalidParams,
  InternalError,
  HostNotFound,
  HostNotAuthorized,
  FolderNotFound,
  SessionNotFound,
  SessionBusy,
  SessionForbidden,
  PolicyHardDenied,
  ApprovalDenied,
  ApprovalTimeout,
  AuthFailed,
  KeychainUnavailable,
  SshConnectFailed,
  ProxyFailed,
  SftpError,
  RdpTunnelFailed,
  RdpPortRefused,
  BrisleTunnelDenied,
  Unauthorized,
  DaemonNotRunning,
  AlreadyExists,
  Timeout,
};

inline constexpr std::size_t kErrorCodeCount = 26;

std::int32_t rpc_code(TovanErrorCode kind) noexcept;
std::string_view error_name(TovanErrorCode kind) noexcept;
std::optional<TovanErrorCode> error_from_rpc_code(std::int32_t code) noexcept;
std::optional<TovanErrorCode> error_from_name(std::string_view name) noexcept;
// Every kind in table order.
std::span<const TovanErrorCode> all_error_codes() noexcept;

}  // namespace quarrin::protocol
