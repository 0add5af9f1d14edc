#pragma once
// One request line of launch.sock (from the launcher or a bridge) to one ExternalLaunchRequest: the
// wire record decoded (its "ssh" and "local_command" objects through the specs' own readers, its
// "rdp" and "brisle" objects through envelopes of their own), the version checked, the origin and
// the kind decided, the target built, normalised and checked, and risk, reasons, summary and trust
// host filled in. It never launches anything. The caller's pid and name are those the server
// measured; a client's own "caller_name"/"caller_pid" are ignored. Free of Asio and Qt (fuzzed).
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/launch_input/launch_request.hpp"

namespace quarrin::app {

// The launch socket's error; its text is what the peer reads.
class LaunchSocketError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    InvalidSocketPath,     // "AF_UNIX launch socket path is invalid or too long: <path>"
    UnsafeSocketPath,      // "Refusing to bind launch.sock: <reason>"
    SocketCreateFailed,    // "Failed to create launch.sock: <strerror> (<errno>)"
    BindFailed,            // "Failed to bind launch.sock at <path>: <strerror> (<errno>)"
    ListenFailed,          // "Failed to listen on launch.sock: <strerror> (<errno>)"
    RequestTooLarge,       // "launch.sock request exceeded 64 KiB limit (<n> bytes)"
    MalformedWirePayload,  // "Malformed launch.sock wire request: <detail>"
  };

  static LaunchSocketError invalid_socket_path(std::string_view path) { return {Kind::InvalidSocketPath, path, 0}; }
  static LaunchSocketError unsafe_socket_path(std::string_view reason) { return {Kind::UnsafeSocketPath, reason, 0}; }
  static LaunchSocketError socket_create_failed(int err) { return {Kind::SocketCreateFailed, {}, err}; }
  static LaunchSocketError bind_failed(std::string_view path, int err) { return {Kind::BindFailed, path, err}; }
  static LaunchSocketError listen_failed(int err) { return {Kind::ListenFailed, {}, err}; }
  static LaunchSocketError request_too_large(std::size_t bytes) { return {Kind::RequestTooLarge, {}, 0, bytes}; }
  static LaunchSocketError malformed(std::string_view detail) { return {Kind::MalformedWirePayload, detail, 0}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  int error_number() const noexcept { return errno_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const LaunchSocketError& a, const LaunchSocketError& b) noexcept {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.errno_ == b.errno_ && a.bytes_ == b.bytes_;
  }

 private:
  LaunchSocketError(Kind kind, std::string_view detail, int err, std::size_t bytes = 0);

  Kind kind_;
  std::string detail_;
  int errno_ = 0;
  std::size_t bytes_ = 0;
  std::string description_;
};

// The application's URL and connection-file parsers, for lines that carry only a "url" or a
// "file_path". Without one, such a line is refused.
struct WireRequestParsers {
  std::function<ExternalLaunchRequest(std::string_view url, ExternalLaunchOrigin origin, bool default_use_tovan_proxy)>
      url;
  std::function<ExternalLaunchRequest(const std::filesystem::path& file, bool allow_command_scripts,
                                      bool default_use_tovan_proxy)>
      file;
};

// The bridge dialects whose requests come from a bridge: securecrt, putty, xshell, mstsc, iterm,
// iterm2.
bool is_bridge_dialect(std::string_view lower_cased_dialect);

// Throws LaunchSocketError (the faults of the line itself) or ExternalLaunchError (the checks).
// The line's secrets end in the request's wiping storage; the parsed JSON is wiped.
ExternalLaunchRequest decode_and_validate_wire_request(std::string_view line, bool allow_command_scripts,
                                                       bool default_use_tovan_proxy,
                                                       std::optional<std::int32_t> authentic_caller_pid,
                                                       std::optional<std::string> authentic_caller_name,
                                                       const WireRequestParsers& parsers = {});

}  // namespace quarrin::app
