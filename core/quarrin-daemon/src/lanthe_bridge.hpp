#pragma once
// The bridge between saved hosts and the peer session pool. It decides every dial before it
// happens (the hub node by hub mode and per-host pin, never falling back silently to the
// built-in hub; the dial target from a peer host's settings or an SSH/RDP host's peer proxy
// address; secrets through the credential provider; the pool key), and it is the SSH engine's
// way to peer machines: the stream connector of hosts behind a peer proxy (SSH, forwards, RDP
// tunnels) and the backend of peer-backed terminal sessions and their files. Every peer failure
// leaves as an SshError (the engine's calls) or an RpcError (the probes it answers itself).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarrin/base/json.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/base/secret.hpp"
#include "quarrin/lanthe/builtin_hub.hpp"
#include "quarrin/lanthe/dial_types.hpp"
#include "quarrin/lanthe/node_import.hpp"
#include "quarrin/peer/services.hpp"
#include "quarrin/protocol/credential_provider.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/protocol/rpc.hpp"
#include "quarrin/ssh/external_session.hpp"
#include "quarrin/ssh/stage.hpp"
#include "quarrin/ssh/stream_connector.hpp"
#include "quarrin/storage/storage.hpp"

namespace quarrin::lanthe {
class LantheSessionPool;
class PooledLantheSession;
}  // namespace quarrin::lanthe

namespace quarrin::daemon {

// What a peer dial by temporary code without its password is told, in both forms (the window
// reads its language, an agent English): through a hub, and direct.
text::PersonText code_needs_password();
text::PersonText direct_code_needs_password();

inline constexpr std::uint16_t kDirectPeerPort = 28418;
inline constexpr std::string_view kEphemeralBrisleHostPrefix = "__ephemeral_brisle_";

// host:port with `default_port` added when the address names none ("[v6]" gains it too; a bare
// IPv6 address is kept as it is).
std::string normalize_direct_addr(std::string_view address, std::uint16_t default_port);
// The rest of `text` after `prefix` (ASCII case ignored), or nothing.
std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text, std::string_view prefix);
// Eight letters and digits, at least one letter, spaces and '-' ignored.
bool looks_like_ephemeral_code(std::string_view text);
// The dialer's stages as session stages ("path_upgraded" is not reported).
lanthe::StageCallback wrap_stage_callback(ssh::StageSink session_stage);
// The trimmed hub node id in a host's peer settings.
std::optional<std::string> extract_host_hub_node_id(const protocol::Host& host);

// The dial target of `brisle.quick_connect`'s tunnel probe; RpcError (thrown as
// rpc::RpcFailure) for what is missing.
lanthe::LantheDialTarget build_quick_connect_target(const protocol::BrisleQuickConnectParams& params);

// A listing entry of the peer as the file panel gets it; its path joined from the listed
// directory when the peer left it blank (the slash form, or the backslash form on a Windows peer
// or under a Windows-looking parent). None for a name that could leave the directory when used
// as a local file name: empty, ".", "..", NUL or control characters, '/' or '\' (a drive root
// such as "C:\" only in the drive list, whose parent is empty).
std::optional<protocol::SftpEntry> dir_entry_to_sftp_entry(const peer::FileEntry& entry, std::string_view parent,
                                                           peer::OsKind os);

// Hub access keys known only in memory, by node id; wiped when replaced or removed.
class VolatileNodeKeys {
 public:
  void cache(std::string node_id, SecretString key);
  // One node's key (a blank id: every key).
  void clear(std::optional<std::string> node_id);
  std::optional<SecretString> find(const std::string& node_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, SecretString> keys_;
};

// The directory each peer host's last listing reported; at most 256 entries (unsaved hosts go
// first when it is full, then 128 others).
class ResolvedDirs {
 public:
  static constexpr std::size_t kLimit = 256;
  void record(const std::string& host_id, std::string dir);
  std::optional<std::string> find(const std::string& host_id) const;
  // Only unsaved hosts' entries; a blank id drops every unsaved host's entry.
  void prune(std::string_view host_id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> dirs_;
};

// A hub probe (answered by the hub dial when it is part of the build).
using HubProber =
    std::function<rt::awaitable<protocol::SorvaneProbeResult>(lanthe::LantheServerNode, std::chrono::milliseconds)>;

struct BridgeSettings {
  lanthe::BuiltinHubSettings builtin_hub;
  HubProber hub_prober;  // none: a probe of a node fails with "not part of this build"
};

class LantheBridge final : public ssh::CustomStreamConnector,
                           public ssh::ExternalSessionBackend,
                           public std::enable_shared_from_this<LantheBridge> {
 public:
  static std::shared_ptr<LantheBridge> create(std::shared_ptr<lanthe::LantheSessionPool> pool, storage::Storage storage,
                                              std::shared_ptr<protocol::CredentialProvider> credentials,
                                              std::optional<std::filesystem::path> data_dir,
                                              BridgeSettings settings = {});

  const std::shared_ptr<lanthe::LantheSessionPool>& pool() const noexcept { return pool_; }
  VolatileNodeKeys& node_keys() noexcept { return node_keys_; }
  ResolvedDirs& resolved_dirs() noexcept { return resolved_dirs_; }
  const BridgeSettings& settings() const noexcept { return settings_; }
  const std::optional<std::filesystem::path>& data_dir() const noexcept { return data_dir_; }

  // --- Resolution (SshException on failure) ---
  // The node a dial uses: none in direct-only mode or for "direct"; the built-in hub for its id
  // or in built-in mode; a saved node by id or the active one in self-hosted mode.
  rt::awaitable<std::optional<lanthe::LantheServerNode>> resolve_server_node(std::optional<std::string> node_id);
  rt::awaitable<lanthe::LantheServerNode> materialize_custom_server_node(protocol::BrisleP2pNodeConfig node);
  lanthe::LantheServerNode builtin_server_node() const;
  // Passcode and one-time code of a host's keyring entry (a keyring failure: none).
  rt::awaitable<std::pair<std::optional<SecretString>, std::optional<SecretString>>> fetch_brisle_credentials(
      const protocol::Host& host, bool password_fallback);
  rt::awaitable<lanthe::LantheDialTarget> resolve_dial_target_from_host(const protocol::Host& host);
  rt::awaitable<std::pair<lanthe::LantheDialTarget, std::optional<std::string>>> resolve_dial_target_from_proxy(
      std::optional<std::string> proxy_addr, const protocol::Host* connecting);
  rt::awaitable<std::shared_ptr<lanthe::PooledLantheSession>> acquire_host_session(const protocol::Host& host,
                                                                                   ssh::StageSink stage,
                                                                                   rt::CancellationToken cancel);

  // --- Probes answered over RPC (RpcFailure on failure) ---
  rt::awaitable<json::Value> probe_saved_host_tunnel(std::string host_id, std::optional<std::string> target_host,
                                                     std::optional<std::uint16_t> target_port,
                                                     std::optional<std::string> hub_node_id);
  rt::awaitable<json::Value> probe_quick_tunnel(const protocol::BrisleQuickConnectParams& params);

  // --- CustomStreamConnector ---
  rt::awaitable<std::unique_ptr<ssh::AsyncStream>> open_stream(std::optional<std::string> proxy_ref, std::string host,
                                                               std::uint16_t port, const protocol::Host& host_record,
                                                               rt::CancellationToken cancel,
                                                               ssh::StageSink on_stage) override;
  rt::awaitable<void> warm_host_session(const protocol::Host& host_record, rt::CancellationToken cancel) override;

  // --- ExternalSessionBackend ---
  rt::awaitable<ssh::ExternalPtyOpened> open_pty(protocol::Host host, std::uint16_t cols, std::uint16_t rows,
                                                 rt::CancellationToken cancel, ssh::StageSink stage) override;
  rt::awaitable<bool> probe_host(protocol::Host host) override;
  rt::awaitable<std::vector<protocol::SftpEntry>> fs_list(protocol::Host host, std::string path) override;
  rt::awaitable<protocol::SftpEntry> fs_stat(protocol::Host host, std::string path) override;
  rt::awaitable<ssh::ExternalFileRead> fs_read_file(protocol::Host host, std::string path, std::uint64_t offset,
                                                    std::uint64_t max_bytes) override;
  rt::awaitable<protocol::SftpWriteResult> fs_write_bytes(protocol::Host host, std::string path,
                                                          std::vector<std::uint8_t> data) override;
  rt::awaitable<std::uint64_t> fs_upload_file(protocol::Host host, std::string local_path, std::string remote_path,
                                              ssh::ExternalProgress progress) override;
  rt::awaitable<std::uint64_t> fs_download_file(protocol::Host host, std::string remote_path, std::string local_path,
                                                ssh::ExternalProgress progress) override;

 private:
  LantheBridge() = default;
  // The node of `hub_node_id` for `target` (none for a direct target without an id) and its key.
  rt::awaitable<std::pair<std::optional<lanthe::LantheServerNode>, std::string>> hub_and_key(
      const lanthe::LantheDialTarget& target, const std::optional<std::string>& hub_node_id);
  rt::awaitable<std::shared_ptr<lanthe::PooledLantheSession>> connect(std::string key,
                                                                      std::optional<lanthe::LantheServerNode> node,
                                                                      lanthe::LantheDialTarget target,
                                                                      ssh::StageSink stage,
                                                                      rt::CancellationToken cancel);
  template <class T, class F>
  rt::awaitable<T> db(F job);

  std::shared_ptr<lanthe::LantheSessionPool> pool_;
  std::optional<storage::Storage> storage_;
  std::shared_ptr<protocol::CredentialProvider> credentials_;
  std::optional<std::filesystem::path> data_dir_;
  BridgeSettings settings_;
  VolatileNodeKeys node_keys_;
  ResolvedDirs resolved_dirs_;
};

}  // namespace quarrin::daemon
