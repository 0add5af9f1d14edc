#pragma once
// How failures become the error of a method's answer. Every mapper keeps the failure's whole
// display text as the message and only chooses the kind (code and "error_code" name).
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/protocol/rpc.hpp"

namespace quarrin::storage {
class StorageError;
}
namespace quarrin::ssh {
class SshError;
}
namespace quarrin::protocol {
class CredentialError;
class ApprovalError;
}  // namespace quarrin::protocol

namespace quarrin::daemon {
class DaemonError;
}

namespace quarrin::daemon::rpc {

// A method's error on its way out of the method: thrown inside the router, answered by the
// dispatcher.
class RpcFailure : public std::exception {
 public:
  explicit RpcFailure(protocol::RpcError error) : error_(std::move(error)) {}
  RpcFailure(protocol::TovanErrorCode kind, std::string message)
      : error_(protocol::RpcError::from_code(kind, std::move(message))) {}
  const char* what() const noexcept override { return error_.message.c_str(); }
  const protocol::RpcError& error() const noexcept { return error_; }
  protocol::RpcError take() noexcept { return std::move(error_); }

 private:
  protocol::RpcError error_;
};

// Store: the kind the store names (StorageError::wire_code).
protocol::RpcError storage_err_to_rpc(const storage::StorageError& error);
// SSH engine, for session, remote-file and port-forward operations.
protocol::RpcError ssh_err_to_rpc(const ssh::SshError& error);
// SSH engine, for RDP tunnel operations: rdp_tunnel_failed where sessions would say
// ssh_connect_failed, internal_error and the like.
protocol::RpcError rdp_tunnel_err_to_rpc(const ssh::SshError& error);
// Credential and approval failures carry their own kinds.
protocol::RpcError credential_err_to_rpc(const protocol::CredentialError& error);
protocol::RpcError approval_err_to_rpc(const protocol::ApprovalError& error);
// The daemon's own errors: invalid_params for a bad setting, internal_error otherwise.
protocol::RpcError daemon_err_to_rpc(const DaemonError& error);

// internal_error "failed serializing RPC result: <reason>".
protocol::RpcError serialization_failure(std::string_view reason);

}  // namespace quarrin::daemon::rpc
