#pragma once
// The client settings of one hop's SSH connection, built from its host record: algorithm
// preferences by crypto profile, re-key limits, keep-alive. `build_client_config` is pure; the
// hop applies the result to its libssh session with `apply_client_config`.
//
// The profiles name every algorithm the engine prefers. libssh 0.10 knows only some of them: the
// lists handed to libssh leave out the names listed in `libssh_fixed::kUnsupported...` below (a
// test checks that libssh still refuses exactly those), and libssh appends the client markers
// "ext-info-c" and "kex-strict-c-v00@openssh.com" to the key exchange list by itself.
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "quarrin/protocol/models/host_enums.hpp"
#include "quarrin/ssh/libssh_setup.hpp"

namespace quarrin::protocol {
struct Host;
}

namespace quarrin::ssh {

// Preference lists of one crypto profile, most preferred first.
struct AlgorithmProfile {
  std::span<const std::string_view> kex;
  std::span<const std::string_view> host_keys;
  std::span<const std::string_view> ciphers;
  std::span<const std::string_view> macs;
  std::span<const std::string_view> compression;
};

// The intended lists, as the engine would offer them with a library that knows every name.
AlgorithmProfile intended_profile(protocol::CryptoProfile profile) noexcept;
// The same lists without the names libssh 0.10 cannot negotiate.
AlgorithmProfile libssh_profile(protocol::CryptoProfile profile) noexcept;

namespace libssh_fixed {
// Key exchange methods of the profiles that libssh 0.10 does not implement. The two client
// markers are not options at all: libssh adds them to every client proposal itself.
inline constexpr std::array<std::string_view, 3> kUnsupportedKex{
    "mlkem768x25519-sha256", "diffie-hellman-group17-sha512", "diffie-hellman-group15-sha512"};
inline constexpr std::array<std::string_view, 2> kClientKexMarkers{"ext-info-c", "kex-strict-c-v00@openssh.com"};
// Channel message buffering per channel is not a libssh notion: channel data reaches the
// engine's callbacks as it arrives. Intended: 16 messages.
inline constexpr std::size_t kIntendedChannelBufferMessages = 16;
}  // namespace libssh_fixed

struct KeepAliveSettings {
  std::chrono::milliseconds interval{15000};
  // Unanswered intervals after which the server counts as gone.
  std::uint32_t max_misses = 2;
};

struct ClientConfig {
  protocol::CryptoProfile profile = protocol::CryptoProfile::Modern;
  AlgorithmProfile algorithms;
  // Intended group-exchange request; libssh sends its own fixed one (libssh_fixed::kGexRequest).
  libssh_fixed::GexRequest gex{3072, 8192, 8192};
  std::uint64_t rekey_bytes = 1ull << 30;  // written or read
  std::chrono::seconds rekey_time{3600};
  // Intended channel sizes; libssh fixes its own (libssh_fixed::kInitialWindow and kMaxPacket).
  std::uint32_t window = 2u << 20;
  std::uint32_t max_packet = 32 * 1024;
  KeepAliveSettings keepalive;
  bool nodelay = true;
};

ClientConfig build_client_config(const protocol::Host& host);

// keepalive_sec 0 gives 15 s; anything else is clamped to 5..120 s.
std::chrono::seconds keepalive_interval(std::uint32_t keepalive_sec) noexcept;

// Sets the algorithm lists and re-key limits on a hop's session (hop thread only). Returns
// libssh's complaint when it refuses an option, or an empty text.
std::string apply_client_config(ssh_session session, const ClientConfig& config);

// "a,b,c": the form libssh takes lists in.
std::string join_algorithms(std::span<const std::string_view> names);

}  // namespace quarrin::ssh
