#pragma once
// What the store needs of subsystems that come later, as interfaces: the RDP session manager,
// the peer-desktop target classifier and the operator's host-key prompt. Until the real engines
// exist the store runs with the small stand-ins below; tests hand it fakes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarrin/app/records/rdp_session.hpp"
#include "quarrin/app/store/published.hpp"

namespace quarrin::app {

// ---- RDP ---------------------------------------------------------------------------------------

// The RDP pane views' numbers per session.
class RdpMetricsStore {
 public:
  Published<std::map<std::uint32_t, RdpSessionMetrics>> metrics;
  Published<std::set<std::uint32_t>> degraded_sessions;

  // Empties both, each only when it is not empty already.
  void clear();
};

// What an RDP session reports to the store.
struct RdpSessionStateUpdate {
  SessionState state = SessionState::Connecting;
  std::optional<std::string> stage{};
  std::optional<std::string> stage_detail{};
  std::optional<std::string> error_code{};
  std::optional<std::string> error_message{};

  friend bool operator==(const RdpSessionStateUpdate&, const RdpSessionStateUpdate&) = default;
};

// The application's RDP sessions (ids 0x40000000 to 0x7FFFFFFE), as the store sees them.
class RdpSessionManaging {
 public:
  virtual ~RdpSessionManaging() = default;

  virtual std::shared_ptr<RdpMetricsStore> metrics_store() const = 0;
  // Ends every session and waits until each has closed.
  virtual boost::asio::awaitable<void> close_all_sessions() = 0;
  // Ends one session (with a token: only while that connect attempt is its current one); without
  // `remove_sink` the pane keeps its frame sink and shows the ended state. Never fails.
  virtual boost::asio::awaitable<void> close_session(std::uint32_t session_id, std::optional<std::string> token,
                                                     bool remove_sink) = 0;
  virtual std::vector<std::uint32_t> session_ids_for_host(std::string_view host_id) const = 0;
  virtual std::optional<RdpCertPrompt> current_cert_prompt() const = 0;
  virtual void purge_cert_prompts(const std::set<std::uint32_t>& session_ids) = 0;
};

// Until the RDP client is built: no sessions, nothing to close.
class NoRdpSessionManager final : public RdpSessionManaging {
 public:
  explicit NoRdpSessionManager(std::shared_ptr<RdpMetricsStore> metrics = nullptr);
  std::shared_ptr<RdpMetricsStore> metrics_store() const override { return metrics_; }
  boost::asio::awaitable<void> close_all_sessions() override;
  boost::asio::awaitable<void> close_session(std::uint32_t, std::optional<std::string>, bool) override;
  std::vector<std::uint32_t> session_ids_for_host(std::string_view) const override { return {}; }
  std::optional<RdpCertPrompt> current_cert_prompt() const override { return std::nullopt; }
  void purge_cert_prompts(const std::set<std::uint32_t>&) override {}

 private:
  std::shared_ptr<RdpMetricsStore> metrics_;
};

// ---- peer-desktop targets ----------------------------------------------------------------------

class PeerTargetClassifier {
 public:
  virtual ~PeerTargetClassifier() = default;
  // The nine digits of a device id, or none.
  virtual std::optional<std::string> normalize_device_id(std::string_view text) const = 0;
  // A device id as three groups of three digits; any other text trimmed.
  virtual std::string format_device_id(std::string_view text) const = 0;
};

// The device-id rules: trimmed; a leading "brisle:" or "br:" (any case) and then "device:"
// removed, each followed by trimming; not empty, not beginning or ending with '-', only digits,
// spaces and '-'; exactly nine digits, the first not 0.
class DeviceIdClassifier final : public PeerTargetClassifier {
 public:
  std::optional<std::string> normalize_device_id(std::string_view text) const override;
  std::string format_device_id(std::string_view text) const override;
};

// ---- the operator's host-key decision ----------------------------------------------------------

// The daemon's "host_key.confirm" question: an unknown server key, or one that changed.
struct HostKeyQuestion {
  std::string host{};
  std::uint16_t port = 22;
  std::string key_type{};
  std::string fingerprint{};  // "SHA256:..."
  bool changed = false;
  std::optional<std::string> previous_key_type{};
  std::optional<std::string> previous_fingerprint{};
  std::string message{};  // the daemon's sentence for the operator

  friend bool operator==(const HostKeyQuestion&, const HostKeyQuestion&) = default;
};

// Implemented by the window: a sheet with host, port, key type and fingerprint, a changed key as
// a warning. Runs on the main thread; true only when the operator accepted.
class HostKeyPrompt {
 public:
  virtual ~HostKeyPrompt() = default;
  virtual boost::asio::awaitable<bool> confirm_host_key(HostKeyQuestion question) = 0;
};

}  // namespace quarrin::app
