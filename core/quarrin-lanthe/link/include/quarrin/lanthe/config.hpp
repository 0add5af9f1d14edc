#pragma once
// The settings of every peer link: what the QUIC transport, the TLS client and server and the
// control channel's repeats are made from. A plain value; the endpoint and every link keep their
// own copy.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>


namespace quarrin::lanthe {

// The TLS server name every link sends and every link certificate names (never an IP literal):
// the deployment's fixed name, identical on the daemon and on the hosts.
inline constexpr std::string_view kLinkServerName = "link.brisle.internal";
// The application protocol of the QUIC link.
inline constexpr std::string_view kQuicAlpn = "h3";

// Pauses before each repeat of a control datagram, chosen by the combined loss figure L.
struct ControlRepeatSchedule {
  std::vector<std::chrono::microseconds> at_20{std::chrono::milliseconds(5), std::chrono::milliseconds(8),
                                               std::chrono::milliseconds(12)};  // L >= 20
  std::vector<std::chrono::microseconds> at_10{std::chrono::milliseconds(6), std::chrono::milliseconds(10)};
  std::vector<std::chrono::microseconds> at_3{std::chrono::milliseconds(6)};  // 3 <= L < 10

  // The pauses for L (percent); none below 3.
  const std::vector<std::chrono::microseconds>& for_loss(float loss_pct) const noexcept;
};

struct LantheConfig {
  std::string server_name{kLinkServerName};
  std::chrono::milliseconds keep_alive_interval{2'000};
  std::chrono::milliseconds idle_timeout{18'000};
  std::chrono::microseconds initial_rtt{40'000};
  std::uint64_t datagram_receive_buffer = 4 * 1024 * 1024;
  std::uint64_t datagram_send_buffer = 2 * 1024 * 1024;
  std::uint32_t stream_receive_window = 4 * 1024 * 1024;
  std::uint32_t max_bidi_streams = 128;
  std::uint32_t max_uni_streams = 128;
  std::uint16_t initial_mtu = 1200;
  bool enable_mtu_discovery = false;
  bool use_bbr = true;
  bool control_datagrams = true;
  ControlRepeatSchedule control_repeats;

  // `server_name` without surrounding Unicode white space; the fixed name when nothing is left.
  std::string effective_sni() const;
};

}  // namespace quarrin::lanthe
