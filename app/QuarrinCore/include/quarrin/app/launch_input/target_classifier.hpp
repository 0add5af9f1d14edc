#pragma once
// What the user types or pastes to reach a peer desktop: a one-time code ("ABCD-1234"), a device
// id ("123 456 789"), an SSH login through a device ("root@123456789:2222") or a direct peer
// address ("brisle://direct/10.0.0.5:9000"). `BrisleTargetClassifier` is the application's one
// classifier, behind the `PeerTargetClassifier` interface the store holds (tests may hand the store
// another); it also normalises and formats device ids and codes for the rest of the application.
// Pure and stateless over the text's bytes (no Asio, no Qt; fuzzed): classification never fails,
// it gives a target or none; only the endpoint check throws, a BrisleConfigError whose what() is
// the English text the caller shows.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace quarrin::app::peer {

inline constexpr std::uint16_t kDirectPeerPort = 28418;
inline constexpr std::uint16_t kHubSignalPort = 28416;
inline constexpr std::uint16_t kHubRelayPort = 28417;

class BrisleConfigError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    InvalidScheme,
    InvalidImportTarget,
    InvalidEndpoint,
    InvalidServerPublicKey,
    InvalidWssUrl,
    UnsafeParameter,
    EmptyUri,
    MissingSignalHost,
    MissingServerPublicKey,
    Message,  // a peer configuration fault whose text is the whole description
  };

  static BrisleConfigError invalid_scheme(std::string_view s);
  static BrisleConfigError invalid_import_target(std::string_view s);
  static BrisleConfigError invalid_endpoint(std::string_view s);
  static BrisleConfigError invalid_server_public_key(std::string_view s);
  static BrisleConfigError invalid_wss_url(std::string_view s);
  static BrisleConfigError unsafe_parameter(std::string_view s);
  static BrisleConfigError empty_uri();
  static BrisleConfigError missing_signal_host();
  static BrisleConfigError missing_server_public_key();
  static BrisleConfigError message(std::string_view s);

  Kind kind() const noexcept { return kind_; }
  // The payload of the kinds that carry one ("" otherwise).
  const std::string& detail() const noexcept { return detail_; }
  friend bool operator==(const BrisleConfigError& a, const BrisleConfigError& b) noexcept {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_;
  }

 private:
  BrisleConfigError(Kind kind, std::string text, std::string detail)
      : std::runtime_error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct EphemeralCodeTarget {
  std::string code;       // eight upper-case ASCII letters or digits
  std::string formatted;  // "ABCD-1234"
  friend bool operator==(const EphemeralCodeTarget&, const EphemeralCodeTarget&) = default;
};
struct DeviceIdTarget {
  std::string compact;    // nine digits, the first not 0
  std::string formatted;  // "123 456 789"
  friend bool operator==(const DeviceIdTarget&, const DeviceIdTarget&) = default;
};
struct SshOverDeviceTarget {
  std::string username;
  std::string device_id;
  std::string formatted_device_id;
  std::uint16_t port = 22;
  friend bool operator==(const SshOverDeviceTarget&, const SshOverDeviceTarget&) = default;
};
struct DirectTarget {
  std::string addr;  // "host:port", an IPv6 host in brackets
  friend bool operator==(const DirectTarget&, const DirectTarget&) = default;
};
using ClassifiedTarget = std::variant<EphemeralCodeTarget, DeviceIdTarget, SshOverDeviceTarget, DirectTarget>;

struct ValidatedEndpoint {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  friend bool operator==(const ValidatedEndpoint&, const ValidatedEndpoint&) = default;
};

// Throws BrisleConfigError: invalid_endpoint("Endpoint is empty"), unsafe_parameter("Leading '-'
// in endpoint is forbidden"), or invalid_endpoint with the host-and-port reader's reason.
ValidatedEndpoint parse_validated_host_and_port(std::string_view text, std::uint16_t default_port);
// "host:port", brackets around a host holding ':'.
std::string format_host_port(std::string_view host, std::uint16_t port);

// The shared guards.
bool contains_control_or_bidi(std::string_view text) noexcept;
bool is_valid_ssh_username(std::string_view name) noexcept;
bool is_safe_identifier(std::string_view id) noexcept;
bool is_canonical_eight_char_shape(std::string_view text, bool allow_hyphen, bool allow_space) noexcept;

}  // namespace quarrin::app::peer

namespace quarrin::app {

class PeerTargetClassifier {
 public:
  virtual ~PeerTargetClassifier() = default;
  // The target the text names, or none. The quick switcher passes false: eight letters without a
  // digit are more likely a word.
  virtual std::optional<peer::ClassifiedTarget> classify(std::string_view text,
                                                         bool allow_pure_alpha_eight_char_code = false) const = 0;
  // The nine digits of a device id (a leading "brisle:"/"br:" and then "device:" dropped, spaces
  // and '-' between digits allowed, the first digit not 0), or none.
  virtual std::optional<std::string> normalize_device_id(std::string_view text) const = 0;
  // A device id as three groups of three digits; any other text trimmed.
  virtual std::string format_device_id(std::string_view text) const = 0;
  // The eight upper-case letters or digits of a one-time code ("code:" allowed), or none.
  virtual std::optional<std::string> normalize_ephemeral_code(std::string_view text) const = 0;
  // A code as "ABCD-1234"; any other text trimmed and upper-cased.
  virtual std::string format_ephemeral_code(std::string_view text) const = 0;
};

namespace peer {

class BrisleTargetClassifier final : public PeerTargetClassifier {
 public:
  std::optional<ClassifiedTarget> classify(std::string_view text,
                                           bool allow_pure_alpha_eight_char_code = false) const override;
  std::optional<std::string> normalize_device_id(std::string_view text) const override;
  std::string format_device_id(std::string_view text) const override;
  std::optional<std::string> normalize_ephemeral_code(std::string_view text) const override;
  std::string format_ephemeral_code(std::string_view text) const override;
};

}  // namespace peer
}  // namespace quarrin::app
