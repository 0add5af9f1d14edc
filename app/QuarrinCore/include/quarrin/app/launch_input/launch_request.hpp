#pragma once
// The application's one normalised form of an outside launch: where it came through, a redacted
// summary of what was received, the caller when known, how risky it is and why, and what to open.
// Every launch parser builds one; the intake gates it, the Launch Guard shows it, the store opens
// its payload. Requests live in memory only and may carry secrets inside their payload; the two
// display texts never do. Free of Asio and Qt.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarrin/app/records/launch_specs.hpp"
#include "quarrin/app/records/split_tree.hpp"
#include "quarrin/app/support/language.hpp"

namespace quarrin::app {

enum class ExternalLaunchOrigin : std::uint8_t { UrlScheme, DocumentFile, CliSocket, DBusScript, BridgeStub };

// "url_scheme", "document_file", "cli_socket", "dbus_script", "bridge_stub".
std::string_view raw_value(ExternalLaunchOrigin origin) noexcept;
std::optional<ExternalLaunchOrigin> origin_from_raw(std::string_view text) noexcept;
// "Browser / URL Scheme", "Connection File", "Local CLI Socket", "D-Bus Scripting",
// "Compatibility Bridge", or their Chinese forms.
std::string display_name(ExternalLaunchOrigin origin, UiLanguage language);

// Ordered: low < medium < high < blocked.
enum class ExternalLaunchRisk : std::uint8_t { Low, Medium, High, Blocked };
std::string_view raw_value(ExternalLaunchRisk risk) noexcept;  // "low", ..., "blocked"
std::optional<ExternalLaunchRisk> risk_from_raw(std::string_view text) noexcept;

// A JumpServer link whose one-time token has not yet been exchanged for a target.
struct JumpServerPendingPayload {
  std::string raw_url{};
  std::string endpoint{};
  SecretString token{};
  std::optional<std::string> protocol_hint{};
  friend bool operator==(const JumpServerPendingPayload&, const JumpServerPendingPayload&) = default;
};

using ExternalLaunchPayload = std::variant<EphemeralSshLaunchSpec, EphemeralRdpLaunchSpec, EphemeralBrisleLaunchSpec,
                                           LocalCommandLaunchSpec, JumpServerPendingPayload>;

struct ExternalLaunchRequest {
  Uuid id = Uuid::random();
  ExternalLaunchOrigin origin = ExternalLaunchOrigin::UrlScheme;
  std::string raw_summary{};  // redacted by the parser that built it
  std::optional<std::string> caller_name{};
  std::optional<std::int32_t> caller_pid{};
  std::optional<std::string> target_host_for_trust{};
  ExternalLaunchRisk risk = ExternalLaunchRisk::Low;
  std::vector<std::string> risk_reasons{};
  // Settings the launch input asked for that are not applied (a connection file's drive
  // redirection, a RemoteApp program it turns off, a key or proxy profile it names): the Launch
  // Guard lists them, so nothing is dropped without a word.
  std::vector<std::string> ignored_settings{};
  ExternalLaunchPayload payload{};
  std::chrono::system_clock::time_point created_at = std::chrono::system_clock::now();
  bool is_jump_server_origin = false;

  friend bool operator==(const ExternalLaunchRequest&, const ExternalLaunchRequest&) = default;
};

// "SSH" ("SFTP" when the file panel is asked for), "RDP", "Brisle", "Local Command" (or its
// Chinese form), "JumpServer".
std::string protocol_label(const ExternalLaunchRequest& request, UiLanguage language = UiLanguage::English);
// The one-line target: "user@host:port" (an IPv6 host in brackets), for RDP with "DOMAIN\" and
// " (via gateway[:port])", a peer's grouped device id, code or address with " (shell)", a local
// command's display command, a JumpServer endpoint with " (HINT)". Never a secret.
std::string target_display_string(const ExternalLaunchRequest& request);

// Raises `risk` to at least `floor`.
void raise_risk(ExternalLaunchRisk& risk, ExternalLaunchRisk floor) noexcept;

// The request's own JSON form: "id" (UUID text), "origin" and "risk" (their raw values),
// "raw_summary", "caller_name", "caller_pid", "target_host_for_trust" (written when present),
// "risk_reasons" and "is_jumpserver_origin" (always written), "created_at" (RFC 3339 in UTC with
// nanoseconds, "2026-12-30T17:25:47.123456789Z") and "payload": {"type": "ssh", "rdp", "brisle",
// "local_command" or "jump_server_pending", "spec": the launch spec's own form, or a pending
// JumpServer link's "raw_url", "endpoint", "token" and "protocol_hint"}. Reading gives what is
// missing a fresh id, the time of reading, no reasons and false, accepts "brisle_pty",
// "brislePty", "localCommand" and "jumpServerPending" as types too, ignores unknown keys and
// throws json::Error for a missing required key, a value of the wrong kind, an unknown origin,
// risk or type ("Unknown ExternalLaunchPayload type 'X'"). The payload's secrets are in it: the
// form is for memory, never for a file or a log.
JsonValue write_launch_request(const ExternalLaunchRequest& request);
ExternalLaunchRequest read_launch_request(const JsonValue& value);
JsonValue write_launch_payload(const ExternalLaunchPayload& payload);
ExternalLaunchPayload read_launch_payload(const JsonValue& value);

// The error of the application's launch parsing and checks. Its text is what a user or a
// launch-socket client sees (English only); it never holds a secret.
class ExternalLaunchError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedScheme,
    MalformedUrl,
    MissingHost,
    InvalidPort,
    UnsafeParameter,
    UnsupportedFileType,
    FileReadFailed,
    JumpServerDecodeFailed,
    JumpServerResolveFailed,
    ResponseTooLarge,
    Blocked,
    CommandScriptsDisabled,
  };

  static ExternalLaunchError unsupported_scheme(std::string_view scheme) { return {Kind::UnsupportedScheme, scheme}; }
  static ExternalLaunchError malformed_url(std::string_view detail) { return {Kind::MalformedUrl, detail}; }
  static ExternalLaunchError missing_host(std::string_view detail) { return {Kind::MissingHost, detail}; }
  static ExternalLaunchError invalid_port(std::string_view port_text) { return {Kind::InvalidPort, port_text}; }
  static ExternalLaunchError unsafe_parameter(std::string_view field, std::string_view reason) {
    return ExternalLaunchError(Kind::UnsafeParameter, reason, field, 0);
  }
  static ExternalLaunchError unsupported_file_type(std::string_view ext) { return {Kind::UnsupportedFileType, ext}; }
  static ExternalLaunchError file_read_failed(std::string_view detail) { return {Kind::FileReadFailed, detail}; }
  static ExternalLaunchError jump_server_decode_failed(std::string_view d) { return {Kind::JumpServerDecodeFailed, d}; }
  static ExternalLaunchError jump_server_resolve_failed(std::string_view d) {
    return {Kind::JumpServerResolveFailed, d};
  }
  static ExternalLaunchError response_too_large(std::size_t bytes) {
    return ExternalLaunchError(Kind::ResponseTooLarge, {}, {}, bytes);
  }
  static ExternalLaunchError blocked(std::string_view reason) { return {Kind::Blocked, reason}; }
  static ExternalLaunchError command_scripts_disabled() { return {Kind::CommandScriptsDisabled, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }  // the carried text (the reason of unsafe_parameter)
  const std::string& field() const noexcept { return field_; }
  std::size_t size() const noexcept { return size_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const ExternalLaunchError& a, const ExternalLaunchError& b) noexcept {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.field_ == b.field_ && a.size_ == b.size_;
  }

 private:
  ExternalLaunchError(Kind kind, std::string_view detail) : ExternalLaunchError(kind, detail, {}, 0) {}
  ExternalLaunchError(Kind kind, std::string_view detail, std::string_view field, std::size_t size);

  Kind kind_;
  std::string detail_;
  std::string field_;
  std::size_t size_ = 0;
  std::string description_;
};

}  // namespace quarrin::app
