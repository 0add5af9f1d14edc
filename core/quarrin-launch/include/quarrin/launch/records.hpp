#pragma once
// The launch request: one connection or command that something outside asks the application
// to open, with at most one target part (SSH, RDP, peer desktop or local command), and the
// reply of the launcher socket.
//
// Every text of these records is wiping storage, and releasing a record wipes all of it:
// texts (their whole buffers), argument lists (their spare capacity too), numbers, flags and
// the storage of optional fields, the request's own fields before its nested part. So every
// copy, the display copies included, leaves nothing behind whichever path drops it.
//
// One description per record (src/describe.hpp) drives the renderings, which therefore never
// disagree: the compact line (the launcher's request line, keys in declaration order), the
// indented text (the same order), and the JSON value of json_value.hpp (keys sorted). Absent
// optional fields are left out, never written as null.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/base/secret.hpp"

namespace quarrin::launch {

using Text = SecretString;
using OptText = std::optional<SecretString>;

struct LaunchSshWireSpec {
  Text display_name;
  Text hostname;
  std::uint16_t port = 0;
  Text username;
  OptText password;  // secret
  OptText private_key_path;
  OptText passphrase;  // secret
  OptText jump_spec;
  Text proxy_type{"none"};
  OptText proxy_addr;  // "code:<one-time code>" for a peer tunnel is a secret
  bool open_sftp_panel = false;
  OptText initial_sftp_path;
  OptText badge_label;

  LaunchSshWireSpec() = default;
  LaunchSshWireSpec(const LaunchSshWireSpec&) = default;
  LaunchSshWireSpec(LaunchSshWireSpec&&) noexcept = default;
  LaunchSshWireSpec& operator=(const LaunchSshWireSpec&) = default;
  LaunchSshWireSpec& operator=(LaunchSshWireSpec&&) noexcept = default;
  ~LaunchSshWireSpec();
  friend bool operator==(const LaunchSshWireSpec&, const LaunchSshWireSpec&) = default;

  // The display copy: secrets replaced, everything else as it is.
  LaunchSshWireSpec redacted_clone() const;
};

struct LaunchRdpWireSpec {
  Text display_name;
  Text hostname;
  std::uint16_t port = 0;
  Text username;
  OptText password;  // secret
  OptText domain;
  OptText gateway_hostname;
  std::optional<std::uint16_t> gateway_port;
  OptText gateway_username;
  OptText gateway_password;  // secret
  OptText gateway_domain;
  std::optional<std::uint32_t> gateway_usage_method;
  OptText gateway_access_token;  // secret
  OptText load_balance_info;
  OptText pcb;
  std::optional<std::uint32_t> preconnection_id;
  OptText alternate_shell;
  OptText shell_working_directory;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> enable_clipboard;
  std::optional<bool> enable_audio;
  std::optional<std::uint32_t> color_depth;
  OptText security_mode;
  Text proxy_type{"none"};
  OptText proxy_addr;
  OptText badge_label;

  LaunchRdpWireSpec() = default;
  LaunchRdpWireSpec(const LaunchRdpWireSpec&) = default;
  LaunchRdpWireSpec(LaunchRdpWireSpec&&) noexcept = default;
  LaunchRdpWireSpec& operator=(const LaunchRdpWireSpec&) = default;
  LaunchRdpWireSpec& operator=(LaunchRdpWireSpec&&) noexcept = default;
  ~LaunchRdpWireSpec();
  friend bool operator==(const LaunchRdpWireSpec&, const LaunchRdpWireSpec&) = default;

  LaunchRdpWireSpec redacted_clone() const;
};

struct LaunchBrisleWireSpec {
  Text display_name;
  Text action;       // "pty", "ssh", "forward", "rdp"
  Text target_kind;  // "device_id", "ephemeral_code", "direct_addr"
  OptText device_id;
  OptText code;  // secret
  OptText direct_addr;
  OptText passcode;  // secret
  OptText preferred_shell;
  OptText target_host;
  std::optional<std::uint16_t> target_port;
  OptText badge_label;
  OptText hub_node_id;

  LaunchBrisleWireSpec() = default;
  LaunchBrisleWireSpec(const LaunchBrisleWireSpec&) = default;
  LaunchBrisleWireSpec(LaunchBrisleWireSpec&&) noexcept = default;
  LaunchBrisleWireSpec& operator=(const LaunchBrisleWireSpec&) = default;
  LaunchBrisleWireSpec& operator=(LaunchBrisleWireSpec&&) noexcept = default;
  ~LaunchBrisleWireSpec();
  friend bool operator==(const LaunchBrisleWireSpec&, const LaunchBrisleWireSpec&) = default;

  LaunchBrisleWireSpec redacted_clone() const;
};

struct LaunchLocalCommandWireSpec {
  Text display_name;
  Text executable;
  std::vector<Text> arguments;
  Text display_command;
  OptText working_directory;
  bool hold_on_exit = false;
  OptText badge_label;

  LaunchLocalCommandWireSpec() = default;
  LaunchLocalCommandWireSpec(const LaunchLocalCommandWireSpec&) = default;
  LaunchLocalCommandWireSpec(LaunchLocalCommandWireSpec&&) noexcept = default;
  LaunchLocalCommandWireSpec& operator=(const LaunchLocalCommandWireSpec&) = default;
  LaunchLocalCommandWireSpec& operator=(LaunchLocalCommandWireSpec&&) noexcept = default;
  ~LaunchLocalCommandWireSpec();
  friend bool operator==(const LaunchLocalCommandWireSpec&, const LaunchLocalCommandWireSpec&) = default;
};

struct LaunchSocketWireRequest {
  std::uint32_t version = 1;
  Text origin;  // "url_scheme", "document_file", "bridge_stub", "cli_socket"
  OptText caller_name;
  std::optional<std::int32_t> caller_pid;
  Text dialect;
  Text kind;  // "ssh", "rdp", "brisle", "brisle_server_import", "local_command", "file", "url"
  OptText url;
  OptText file_path;
  std::optional<LaunchSshWireSpec> ssh;
  std::optional<LaunchRdpWireSpec> rdp;
  std::optional<LaunchBrisleWireSpec> brisle;
  std::optional<LaunchLocalCommandWireSpec> local_command;

  LaunchSocketWireRequest() = default;
  LaunchSocketWireRequest(const LaunchSocketWireRequest&) = default;
  LaunchSocketWireRequest(LaunchSocketWireRequest&&) noexcept = default;
  LaunchSocketWireRequest& operator=(const LaunchSocketWireRequest&) = default;
  LaunchSocketWireRequest& operator=(LaunchSocketWireRequest&&) noexcept = default;
  ~LaunchSocketWireRequest();
  friend bool operator==(const LaunchSocketWireRequest&, const LaunchSocketWireRequest&) = default;

  // The display copy: the URL as redact_url_for_display shows it, the parts' own display
  // copies, the local command unchanged.
  LaunchSocketWireRequest redacted_clone() const;
};

// A request line or reply that does not read.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The renderings of a request. Both texts hold the secrets of the record they render: they
// are wiping storage too.
SecretString to_compact_json(const LaunchSocketWireRequest& request);
SecretString to_pretty_json(const LaunchSocketWireRequest& request);

// Reads a request line (the application side of the launcher socket): a missing "version" or
// one of 1 to 10, every required key, unknown keys ignored. Throws WireError: "Empty JSON
// payload", "Unsupported wire version N", or the strict reader's text.
LaunchSocketWireRequest read_launch_request(std::string_view line);

struct LaunchSocketWireResponse {
  bool ok = false;
  std::optional<std::string> message;
  std::optional<std::string> error;

  friend bool operator==(const LaunchSocketWireResponse&, const LaunchSocketWireResponse&) = default;
};

std::string to_compact_json(const LaunchSocketWireResponse& response);
// "ok" is required; "message" and "error" may be missing or null; a key given twice or text
// that is not JSON fails (WireError); unknown keys are ignored.
LaunchSocketWireResponse read_launch_response(std::string_view line);

}  // namespace quarrin::launch
