#pragma once
// LantheError: the one error of the peer client above the link (dialing, the session pool, remote
// terminals, tunnels and file operations). Eleven kinds with fixed display texts: the text is what
// logs, RPC errors and the bridge's error mapping show and match on, so it is part of the
// interface.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "quarrin/peer/enums.hpp"

namespace quarrin::lanthe {

class LantheError : public std::exception {
 public:
  // In this order; the comment is the display text, {} the payload text.
  enum class Kind : std::uint8_t {
    InvalidConfig,   // "invalid Brisle configuration or parameter: {}"
    NotConfigured,   // "Brisle P2P signaling server is not configured"
    AuthFailed,      // "Brisle authentication failed: {}"
    TofuMismatch,    // "TOFU fingerprint mismatch: pinned '{pinned}', peer presented '{presented}'"
    Signaling,       // "Brisle signaling error: {}"
    Timeout,         // "Brisle connection timed out: {}"
    Cancelled,       // "Brisle connection cancelled"
    Transport,       // "Brisle transport error: {}"
    TunnelRejected,  // "Brisle remote tunnel to {host}:{port} rejected ({code}): {message}"
    FileTransfer,    // "Brisle remote file transfer error: {}"
    Pty,             // "Brisle remote PTY error: {}"
  };

  static LantheError invalid_config(std::string text) { return {Kind::InvalidConfig, std::move(text)}; }
  // `detail`: what the user can do about it, when more is known than that no hub is configured
  // (the display text stays the same).
  static LantheError not_configured(std::string detail = {}) { return {Kind::NotConfigured, std::move(detail)}; }
  static LantheError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text)}; }
  static LantheError tofu_mismatch(std::string pinned, std::string presented);
  static LantheError signaling(std::string text) { return {Kind::Signaling, std::move(text)}; }
  static LantheError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static LantheError cancelled() { return {Kind::Cancelled, {}}; }
  static LantheError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static LantheError tunnel_rejected(std::string host, std::uint16_t port, std::optional<peer::TunnelErrorCode> code,
                                     std::string message);
  static LantheError file_transfer(std::string text) { return {Kind::FileTransfer, std::move(text)}; }
  static LantheError pty(std::string text) { return {Kind::Pty, std::move(text)}; }

  // The same error with its payload text for a person who reads Chinese as well (the display text
  // stays as it is): what the daemon hands on keeps both forms.
  LantheError in_chinese(std::string chinese) && {
    chinese_ = std::move(chinese);
    return std::move(*this);
  }

  Kind kind() const noexcept { return kind_; }
  // The payload text without the display prefix (the peer's message for a refused tunnel; the
  // presented fingerprint for a mismatch).
  const std::string& detail() const noexcept { return detail_; }
  // The payload text in Chinese, where one was given; else as detail().
  const std::string& detail_chinese() const noexcept { return chinese_.empty() ? detail_ : chinese_; }
  // Only for TofuMismatch and TunnelRejected.
  const std::string& pinned() const noexcept { return pinned_; }
  const std::string& host() const noexcept { return pinned_; }
  std::uint16_t port() const noexcept { return port_; }
  std::optional<peer::TunnelErrorCode> tunnel_code() const noexcept { return code_; }

  // The display text, in English (what an agent and the audit log read).
  const char* what() const noexcept override { return display_.c_str(); }
  std::string to_string() const { return display_; }
  // The display text with its payload in the language of the texts made now (text::person_language):
  // what the window shows.
  std::string shown() const;

 private:
  LantheError(Kind kind, std::string detail);

  Kind kind_;
  std::string detail_;
  std::string chinese_;  // detail_ for a person who reads Chinese; empty: the same
  std::string pinned_;
  std::uint16_t port_ = 0;
  std::optional<peer::TunnelErrorCode> code_;
  std::string display_;
};

// "PolicyDenied", "LoopbackOnlyRestricted", ...
const char* tunnel_error_code_name(peer::TunnelErrorCode code) noexcept;

}  // namespace quarrin::lanthe
