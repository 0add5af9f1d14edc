#pragma once
// The SSH engine's single error type. Every fallible operation of the engine (connects, auth,
// sessions, the registry, and the SSH side of tunnels and remote files) fails with an
// `SshError`; the RPC router turns it into a JSON-RPC error from `wire_code()` and `to_string()`.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/error_code.hpp"

namespace quarrin::ssh {

// What went wrong inside the SSH client library, as far as the engine can tell. libssh itself
// reports only "fatal" or "denied" plus a message, so whoever raises a protocol error names
// the kind; the kind alone chooses the wire code.
enum class ProtocolErrorKind : std::uint8_t {
  NotAuthenticated,   // an operation that needs an authenticated session
  NoAuthMethodsLeft,  // every method the server offers was tried
  ConnectionTimeout,
  KeepaliveTimeout,  // the server missed the configured number of keep-alive replies
  InactivityTimeout,
  Elapsed,  // a library deadline ran out
  KeyExchange,
  UnknownServerKey,
  ServerKeyRejected,
  WrongSignature,
  WrongMac,
  Decryption,
  Channel,
  DisconnectedByPeer,
  Io,
  KeyFormat,  // parsing or encoding a key
  StrictKex,
  Other,
};

struct ProtocolError {
  ProtocolErrorKind kind = ProtocolErrorKind::Other;
  text::PersonText message;  // the library's own description, in both forms where it is known
};

class SshError {
 public:
  enum class Kind : std::uint8_t {
    SessionNotFound,
    SessionBusy,
    SessionForbidden,
    AuthFailed,
    KeychainUnavailable,
    ConnectFailed,
    HostKeyRejected,
    ProxyFailed,
    RdpPortRefused,
    BrisleTunnelDenied,
    Sftp,
    Timeout,
    Cancelled,
    Disconnected,
    InvalidConfig,
    Io,
    Protocol,
    Internal,
    // What a peer machine refused, said as the peer's own refusal (the payload is the whole
    // sentence, "the peer ..."): neither an SSH nor a connection fault of this side.
    PeerRefused,
  };

  static SshError session_not_found(std::uint32_t session_id) { return {Kind::SessionNotFound, session_id}; }
  static SshError session_busy(text::PersonText text) { return {Kind::SessionBusy, std::move(text)}; }
  static SshError session_forbidden(text::PersonText text) { return {Kind::SessionForbidden, std::move(text)}; }
  static SshError auth_failed(text::PersonText text) { return {Kind::AuthFailed, std::move(text)}; }
  static SshError keychain_unavailable(text::PersonText text) { return {Kind::KeychainUnavailable, std::move(text)}; }
  static SshError connect_failed(text::PersonText text) { return {Kind::ConnectFailed, std::move(text)}; }
  static SshError host_key_rejected(text::PersonText text) { return {Kind::HostKeyRejected, std::move(text)}; }
  static SshError proxy_failed(text::PersonText text) { return {Kind::ProxyFailed, std::move(text)}; }
  static SshError rdp_port_refused(text::PersonText text) { return {Kind::RdpPortRefused, std::move(text)}; }
  static SshError brisle_tunnel_denied(text::PersonText text) { return {Kind::BrisleTunnelDenied, std::move(text)}; }
  static SshError sftp(text::PersonText text) { return {Kind::Sftp, std::move(text)}; }
  static SshError timeout(text::PersonText text) { return {Kind::Timeout, std::move(text)}; }
  static SshError cancelled(text::PersonText text) { return {Kind::Cancelled, std::move(text)}; }
  static SshError disconnected(text::PersonText text) { return {Kind::Disconnected, std::move(text)}; }
  static SshError invalid_config(text::PersonText text) { return {Kind::InvalidConfig, std::move(text)}; }
  static SshError io(std::error_code error) { return {Kind::Io, error}; }
  static SshError protocol(ProtocolError error) { return {Kind::Protocol, std::move(error)}; }
  static SshError protocol(ProtocolErrorKind kind, text::PersonText message) {
    return protocol(ProtocolError{kind, std::move(message)});
  }
  static SshError internal(text::PersonText text) { return {Kind::Internal, std::move(text)}; }
  static SshError peer_refused(text::PersonText text) { return {Kind::PeerRefused, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The text payload of the sixteen text variants, in both forms; empty for the other three.
  const text::PersonText& text() const noexcept;
  // Payloads of the other three; meaningful only for their own variant.
  std::uint32_t session_id() const noexcept;
  std::error_code io_error() const noexcept;
  const ProtocolError& protocol_error() const;

  // The display text: a fixed prefix per variant and the payload, nothing after it. It is a text
  // for a person, in the current language (quarrin/base/person_text.hpp): the window's, or the
  // English of an agent's reading (text::in_english).
  std::string to_string() const;
  // Both forms of it, for one who keeps it for readers of either language.
  text::PersonText person_text() const;
  // What went wrong without the variant's prefix, in both forms: the text payload, or the whole
  // display text for a variant without one.
  text::PersonText reason() const;

  // The daemon error kind (and so the JSON-RPC code and name) this error is reported as.
  protocol::TovanErrorCode wire_code() const noexcept;
  std::int32_t rpc_code() const noexcept { return protocol::rpc_code(wire_code()); }
  std::string_view wire_name() const noexcept { return protocol::error_name(wire_code()); }
  // What a session records as its `error_code` after a failed attempt: the wire name, except
  // "cancelled" for a cancellation (whose RPC error stays internal_error).
  std::string_view session_error_code() const noexcept;

 private:
  using Payload = std::variant<text::PersonText, std::uint32_t, std::error_code, ProtocolError>;
  SshError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

// Why a connect or a read failed, for a person: the common system errors in both forms, the
// system's own words for the rest.
text::PersonText person_io_reason(std::error_code error);

// What the SSH library said went wrong (ssh_get_error), in its own words, with the Chinese of
// those a person meets most (a socket's end, a closed channel).
text::PersonText library_reason(std::string_view message);

// The wire code of a protocol error by its kind alone.
protocol::TovanErrorCode wire_code_of(ProtocolErrorKind kind) noexcept;

// Carries an `SshError` through code that reports failure by throwing (coroutines).
class SshException : public std::runtime_error {
 public:
  explicit SshException(SshError error) : std::runtime_error(error.to_string()), error_(std::move(error)) {}
  const SshError& error() const noexcept { return error_; }

 private:
  SshError error_;
};

}  // namespace quarrin::ssh

template <>
struct fmt::formatter<quarrin::ssh::SshError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quarrin::ssh::SshError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
