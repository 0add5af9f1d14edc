#pragma once
// The daemon's pool of authenticated peer links: one link per pool key, dialled once however many
// callers ask at the same time, shared by every terminal, tunnel and file operation to that peer,
// kept warm for a while after its last stream ended and watched by its own task (keep-alive
// pings while streams are open, the peer's pings answered, the round-trip time tracked, dead
// links evicted).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarrin/lanthe/channels.hpp"
#include "quarrin/lanthe/dial_types.hpp"
#include "quarrin/lanthe/files.hpp"
#include "quarrin/lanthe/peer_error.hpp"

namespace quarrin::lanthe {

struct PoolSettings {
  std::chrono::steady_clock::duration keep_warm = std::chrono::seconds(60);
  std::chrono::steady_clock::duration watchdog_interval = std::chrono::seconds(5);
  std::chrono::steady_clock::duration pty_open_timeout = std::chrono::seconds(8);
  std::chrono::steady_clock::duration tunnel_open_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration disconnect_send_timeout = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration list_timeout = std::chrono::seconds(15);
  std::chrono::steady_clock::duration download_message_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_reply_timeout = std::chrono::seconds(20);
  std::chrono::steady_clock::duration upload_reply_timeout = std::chrono::seconds(30);
};

// A pooled link as the application sees it.
struct PoolEntry {
  std::string pool_key;
  std::string peer_device_id;
  std::string peer_name;
  std::string peer_os;
  std::string peer_fingerprint;
  std::string connection_path;
  std::string path_badge;
  float rtt_ms = 0;
  std::uint64_t active_streams = 0;
  std::int64_t connected_at_ms = 0;
};

// "lan_direct", "relay_quic", ...
const char* connection_path_name(peer::ConnectionPath path) noexcept;
// "Brisle P2P · LAN", ...
const char* path_badge_label(peer::ConnectionPath path) noexcept;
// "windows", "macos", "linux", "ios", "unknown"
const char* os_kind_name(peer::OsKind os) noexcept;
// "Control", "View", "File", "Terminal", "Forward"
const char* session_mode_name(peer::SessionMode mode) noexcept;

class LantheSessionPool;

class PooledLantheSession : public std::enable_shared_from_this<PooledLantheSession> {
 public:
  static std::shared_ptr<PooledLantheSession> from_established(std::string pool_key,
                                                               EstablishedLantheSession established,
                                                               const PoolSettings& settings);

  const std::string& pool_key() const noexcept { return pool_key_; }
  const std::string& peer_device_id() const noexcept { return peer_device_id_; }
  const std::string& peer_name() const noexcept { return peer_name_; }
  const std::string& peer_fingerprint() const noexcept { return peer_fingerprint_; }
  peer::SessionMode granted_mode() const noexcept { return granted_mode_; }
  peer::OsKind peer_os() const noexcept { return peer_os_; }
  std::int64_t connected_at_ms() const noexcept { return connected_at_ms_; }
  std::uint64_t active_streams() const noexcept { return active_streams_->load(); }

  std::shared_ptr<LantheConnection> connection() const { return link_->get(); }
  ActiveStreamGuard acquire_guard();
  bool is_alive() const;
  float rtt_ms() const;
  std::string connection_path_str() const;
  std::string path_badge() const;
  PoolEntry to_pool_entry() const;
  std::uint64_t next_request_id() { return next_request_id_++; }

  // Closes the link once: a disconnect with `reason` (best effort), then the link, the links it
  // replaced and its endpoint. A second call does nothing.
  rt::awaitable<void> graceful_disconnect(std::string reason);

  // A remote terminal (at least 10 columns and 4 rows asked); LantheError on refusal or time-out.
  rt::awaitable<LanthePtyChannel> open_pty_channel(std::uint16_t cols, std::uint16_t rows,
                                                   std::optional<std::string> shell);
  // A TCP connection from the peer to host:port; LantheError on refusal or time-out.
  rt::awaitable<LantheTcpStream> open_tcp_tunnel(std::string host, std::uint16_t port);

  // The directory listing the peer reports for `path`.
  rt::awaitable<RemoteListing> list_dir(std::string path);
  // One entry, through a listing of its parent; roots and home answer without the peer.
  rt::awaitable<peer::FileEntry> stat_entry(std::string path);
  // The whole file into `local_path` through a temporary file next to it, its BLAKE3 digest
  // checked; no temporary file stays behind on any failure or cancellation. The local disk keeps
  // the reserve SFTP downloads keep (quarrin/base/free_space.hpp): a file the peer lists larger
  // than the room beside it is refused before the peer is asked for it, and a copy that reaches
  // the reserve stops. Fewer bytes than the file's size (as listed, or as the peer says it sent)
  // fail the download. Bytes written.
  rt::awaitable<std::uint64_t> download_remote_file(std::string remote_path, std::string local_path,
                                                    std::shared_ptr<const FileProgress> progress);

  // Up to `max_bytes` from `offset`; `total` is offset plus every byte received (the tail of a
  // cut chunk included). A read from offset 0 that ends whole is checked against the digest.
  struct ReadResult {
    std::vector<std::uint8_t> content;
    std::uint64_t total = 0;
    bool truncated = false;
  };
  rt::awaitable<ReadResult> read_file_bytes(std::string path, std::uint64_t offset, std::uint64_t max_bytes);
  // The bytes as the whole remote file, in zstd chunks of 128 KiB with their digest.
  rt::awaitable<void> write_file_bytes(std::string path, std::vector<std::uint8_t> data);
  // A local file to the peer; the bytes sent.
  rt::awaitable<std::uint64_t> upload_local_file(std::string local_path, std::string remote_path,
                                                 std::shared_ptr<const FileProgress> progress);

  // Idle since when, absent while in use.
  std::optional<std::chrono::steady_clock::time_point> idle_since() const;
  void mark_in_use();
  void restart_idle_clock();

 private:
  friend class ActiveStreamGuard;
  friend class LantheSessionPool;
  PooledLantheSession() = default;
  void stream_ended();
  bool mark_closed() { return !closed_.exchange(true); }

  std::string pool_key_, peer_device_id_, peer_name_, peer_fingerprint_;
  std::string secret_digest_;  // of the passcode or code the link was authenticated with
  std::optional<LantheEndpoint> endpoint_;
  std::shared_ptr<LinkSlot> link_;
  std::shared_ptr<std::atomic<std::uint64_t>> active_streams_;
  std::shared_ptr<rt::Notify> link_swapped_;
  std::shared_ptr<std::atomic<bool>> upgraded_;
  std::shared_ptr<RetiredLinks> retired_links_;
  std::shared_ptr<CancelOnDrop> upgrade_cancel_;
  std::int64_t connected_at_ms_ = 0;
  mutable std::mutex idle_mu_;
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  std::atomic<std::uint64_t> rtt_us_{0};
  std::atomic<std::uint64_t> next_request_id_{1};
  std::atomic<std::uint64_t> next_ping_seq_{1};
  std::atomic<std::uint32_t> next_terminal_number_{1};
  peer::SessionMode granted_mode_ = peer::SessionMode::Control;
  peer::OsKind peer_os_ = peer::OsKind::Unknown;
  std::atomic<bool> closed_{false};
  PoolSettings settings_;
};

class LantheSessionPool : public std::enable_shared_from_this<LantheSessionPool> {
 public:
  static std::shared_ptr<LantheSessionPool> create(rt::any_executor executor, Identity client_identity,
                                                   LantheDialer dialer, PoolSettings settings = {});
  ~LantheSessionPool();

  static std::string canonical_pool_key(const LantheDialTarget& target);
  static std::string canonical_pool_key_for_hub(std::string_view hub_id, const LantheDialTarget& target);
  // A digest of the secrets a target authenticates with: a hit is lent only to a caller with the
  // same ones (another passcode dials anew, and a link it opens replaces the pooled one).
  static std::string secret_digest(const LantheDialTarget& target);

  // The live link under `key`, or one new dial for it (callers of one key wait for that dial).
  // A live link whose fingerprint differs from the target's pin is TofuMismatch.
  rt::awaitable<std::shared_ptr<PooledLantheSession>> get_or_connect(std::string key, LantheDialRequest request);
  std::vector<PoolEntry> list_entries() const;
  // One link by key ("user_disconnect"), or every link when the key is absent or blank.
  rt::awaitable<std::size_t> disconnect(std::optional<std::string> key);
  // Every link, with "daemon_shutdown".
  rt::awaitable<std::size_t> close_all();
  const Identity& client_identity() const noexcept { return client_identity_; }
  // Dials in progress (keys with a waiter); for tests.
  std::size_t inflight_count() const;

 private:
  struct Shared;
  LantheSessionPool() = default;
  void spawn_session_watchdog(std::shared_ptr<PooledLantheSession> session);
  static rt::awaitable<void> watchdog(std::shared_ptr<Shared> shared, std::shared_ptr<PooledLantheSession> s,
                                      PoolSettings settings);
  static rt::awaitable<void> control_reader(std::shared_ptr<Shared> shared, std::shared_ptr<PooledLantheSession> s);

  rt::any_executor executor_;
  Identity client_identity_;
  LantheDialer dialer_;
  PoolSettings settings_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<rt::TaskSet> tasks_;
};

}  // namespace quarrin::lanthe
