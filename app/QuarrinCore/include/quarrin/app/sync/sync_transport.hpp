#pragma once
// Where devices keep their envelopes: one slot per device in a shared place, every slot readable
// by all. The sync manager resolves which transport to use, asks it whether it can be used,
// fetches every envelope (its own included), pushes its own and listens for changes.
//
// The operations block (files, the network): the manager calls them on the background runtime's
// blocking pool, never on the main thread. `kind` never changes over a transport's life. A change
// callback may be called on any thread, any number of times; the returned cancel action may be
// called from any thread, and more than once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/sync/sync_records.hpp"
#include "quarrin/app/sync/sync_settings.hpp"

namespace quarrin::rt {
class Runtime;
}

namespace quarrin::app {

class SyncTransportError : public std::runtime_error {
 public:
  enum class Kind { Unavailable, CoordinationFailed, EncodingFailed, ServiceFailed };

  static SyncTransportError unavailable(std::string message) { return {Kind::Unavailable, std::move(message)}; }
  static SyncTransportError coordination_failed(std::string message) {
    return {Kind::CoordinationFailed, std::move(message)};
  }
  static SyncTransportError encoding_failed(std::string message) { return {Kind::EncodingFailed, std::move(message)}; }
  static SyncTransportError service_failed(std::string message) { return {Kind::ServiceFailed, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  SyncTransportError(Kind kind, std::string message);
  Kind kind_;
  std::string message_;
};

// How much one pass reads: the envelopes come from a place others may write, and each is held in
// memory until it is merged. A snapshot larger than the daemon link's 4 MiB frame cannot be
// merged anyway, so a file over 8 MiB (written with indentation) is none a device of this user
// wrote.
struct SyncFetchLimits {
  std::uint64_t max_envelope_bytes = 8ULL << 20;
  std::uint64_t max_total_bytes = 32ULL << 20;
  std::size_t max_envelopes = 32;
};

// What a pass asks of a fetch. `read_first`: device ids whose envelopes are read before any other,
// in this order (this device's, then those of the devices already known), so that strangers'
// files cannot take their places. `refused_digests`: SHA-256 digests of files refused before; such
// a file is read and measured but neither decoded nor counted among the envelopes a pass holds.
struct SyncFetchPlan {
  SyncFetchLimits limits{};
  std::vector<std::string> read_first{};
  std::set<std::string> refused_digests{};
};

struct SyncFetchResult {
  // In the order of the plan: the devices read first, then the others smallest first.
  std::vector<RemoteSyncEnvelope> envelopes;
  std::vector<SyncSkippedEnvelope> skipped;
  // The digests of the plan's refused files that are still there.
  std::vector<std::string> refused_again;
};

class SyncEnvelopeTransport {
 public:
  using Cancel = std::function<void()>;

  virtual ~SyncEnvelopeTransport() = default;
  virtual SyncTransportKind kind() const = 0;
  // Never throws.
  virtual SyncAvailability check_availability() = 0;
  // Every envelope that reads, within the default limits; one that does not is left out. Throws
  // when the whole fetch fails.
  virtual std::vector<RemoteSyncEnvelope> fetch_remote_envelopes() = 0;
  // The same within the plan, with what was left unread; each envelope's `source_digest` is set.
  // By default: the plan's devices first, the refused ones left out, those past the count
  // reported (a transport that holds them in memory has no files to measure).
  virtual SyncFetchResult fetch_remote_envelopes_within(const SyncFetchPlan& plan);
  // Replaces the slot of the device the envelope names. Throws.
  virtual void push_envelope(const RemoteSyncEnvelope& envelope) = 0;
  // None when the transport cannot watch for changes.
  virtual std::optional<Cancel> subscribe_to_changes(std::function<void()> on_change) = 0;
};

// Envelopes kept in memory, keyed by the device id as given. For tests and previews; owned by a
// shared_ptr (its cancel actions hold it weakly).
class InMemorySyncTransport final : public SyncEnvelopeTransport,
                                    public std::enable_shared_from_this<InMemorySyncTransport> {
 public:
  explicit InMemorySyncTransport(SyncAvailability availability);

  void set_availability(SyncAvailability availability);
  // One-shot failures of the next fetch or push; none clears it.
  void set_fail_next_fetch(std::optional<SyncTransportError> error);
  void set_fail_next_push(std::optional<SyncTransportError> error);
  std::map<std::string, RemoteSyncEnvelope> stored_envelopes() const;
  // Puts an envelope in place without notifying anyone (another device's earlier push).
  void put(const RemoteSyncEnvelope& envelope);
  void remove(const std::string& device_id);
  std::size_t push_count() const;
  std::size_t fetch_count() const;

  SyncTransportKind kind() const override { return SyncTransportKind::InMemory; }
  SyncAvailability check_availability() override;
  std::vector<RemoteSyncEnvelope> fetch_remote_envelopes() override;
  void push_envelope(const RemoteSyncEnvelope& envelope) override;
  std::optional<Cancel> subscribe_to_changes(std::function<void()> on_change) override;

 private:
  mutable std::mutex lock_;
  std::map<std::string, RemoteSyncEnvelope> envelopes_by_device_;
  std::map<std::uint64_t, std::function<void()>> subscribers_;
  std::uint64_t next_subscriber_ = 0;
  SyncAvailability availability_;
  std::optional<SyncTransportError> fail_next_fetch_;
  std::optional<SyncTransportError> fail_next_push_;
  std::size_t pushes_ = 0;
  std::size_t fetches_ = 0;
};

// A device id made safe as a record or file name: letters, digits, '-' and '_' kept, every other
// character one '_', at most 96 characters, "unknown" when empty.
std::string sanitized_device_key(std::string_view raw);

// One JSON file per device in a "Devices" folder inside the folder the user chose; without a
// folder it is never available.
//
// The chosen folder must belong to this user, be writable and enterable by them and writable by
// nobody else, and so must "Devices" once it exists: every envelope in it is merged into this
// device's hosts and port forwards. A fetch measures the files before it reads any: the plan's
// devices' files first (looked up by name, wherever a listing would put them), then the others
// smallest first, it reads each within the limits (a file over the size of one envelope, past the
// total or past the count is left unread and reported); hidden files and names not ending in
// ".json" (any case) are skipped, and so is any file that does not read as an envelope. A push writes a hidden
// temporary file in "Devices" (0600), syncs it, renames it over the device's file and syncs the
// folder, so a reader sees the old file or the new one. Changes are watched with inotify on the
// background runtime; each event is handed to the callback, which must hop to the main thread
// itself. This device's own push is no change: the watch leaves out its file being written.
class FolderSyncTransport final : public SyncEnvelopeTransport {
 public:
  static constexpr std::uint64_t kMaxEnvelopeBytes = SyncFetchLimits{}.max_envelope_bytes;
  static constexpr std::string_view kDevicesFolderName = "Devices";
  // Files looked at in one fetch; a folder holding more is reported by their number.
  static constexpr std::size_t kMaxListed = 1024;

  // `watch_runtime` runs the directory watch; without it no watch is made. `own_device_id`: this
  // device's, whose file being written the watch does not report.
  FolderSyncTransport(std::string sync_folder_name, std::optional<std::filesystem::path> custom_directory,
                      rt::Runtime* watch_runtime = nullptr, std::string own_device_id = {});

  SyncTransportKind kind() const override { return SyncTransportKind::LocalFolder; }
  SyncAvailability check_availability() override;
  std::vector<RemoteSyncEnvelope> fetch_remote_envelopes() override;
  SyncFetchResult fetch_remote_envelopes_within(const SyncFetchPlan& plan) override;
  void push_envelope(const RemoteSyncEnvelope& envelope) override;
  std::optional<Cancel> subscribe_to_changes(std::function<void()> on_change) override;

  // The file a device's envelope lives in (the folder need not exist).
  std::filesystem::path envelope_path(std::string_view device_id) const;

 private:
  std::filesystem::path resolve_devices_directory(bool create_if_missing) const;

  std::string sync_folder_name_;
  std::optional<std::filesystem::path> custom_directory_;
  rt::Runtime* watch_runtime_;
  std::string own_device_id_;
};

}  // namespace quarrin::app
