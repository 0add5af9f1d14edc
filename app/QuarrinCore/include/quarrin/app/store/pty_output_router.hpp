#pragma once
// Terminal output on its way from its sources (the daemon link's reader, local shells, local
// command sessions) to the sink that a terminal pane registers for its session.
//
// A session's first output usually arrives before its pane exists: it waits in an early buffer
// (the newest 256 KiB per session; older bytes are dropped and counted) and goes to the next sink
// that registers, ahead of any later output. Output keeps its order per session whatever thread
// delivers it; bytes of a session being closed are dropped.
//
// Locks: `mu_` guards the tables only and is never held while a sink runs. Every sink call holds
// the session's delivery lock (recursive: a sink may route more bytes of its own session), taken
// before `mu_`, two of them in ascending order of session id. Sinks run on the delivering thread
// (the reader for live output, the main thread for buffered bytes) and must be quick and
// thread-safe: a pane's sink only appends to its coalescing buffer. A sink that throws is logged.
//
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace quarrin::app {

class PtyOutputRouter {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t> bytes)>;

  static constexpr std::size_t kDefaultMaxEarlyBufferBytes = 262144;

  explicit PtyOutputRouter(std::size_t max_early_buffer_bytes = kDefaultMaxEarlyBufferBytes);
  PtyOutputRouter(const PtyOutputRouter&) = delete;
  PtyOutputRouter& operator=(const PtyOutputRouter&) = delete;

  // Delivers to the session's sink, buffers, or drops (closing). Empty bytes do nothing.
  void route(std::uint32_t session_id, std::span<const std::uint8_t> bytes);
  // Installs the sink (replacing any), lifts a closing mark, then hands it what was buffered.
  void register_sink(std::uint32_t session_id, Sink sink);
  // The sink, buffer and delivery lock go; later output buffers again. A closing mark stays.
  void unregister_sink(std::uint32_t session_id);
  // The old id's sink and waiting bytes move to the new id (a placeholder replaced by the
  // daemon's id, a reconnect, a vanished session's failed id).
  void remap_sink(std::uint32_t from, std::uint32_t to);
  // Drops the session's sink and waiting bytes, and all its output until clear_closing().
  void mark_closing(std::uint32_t session_id);
  void clear_closing(std::uint32_t session_id);
  void reset();

  std::size_t max_early_buffer_bytes() const noexcept { return max_; }
  // Bytes waiting for a sink (none: nothing buffered).
  std::optional<std::size_t> early_buffered_bytes(std::uint32_t session_id) const;
  // Early output dropped for the cap since the router was made (or reset), all sessions.
  std::uint64_t early_dropped_bytes() const;
  bool has_sink(std::uint32_t session_id) const;
  bool is_closing(std::uint32_t session_id) const;

  // The newest `cap` bytes of output that waits for a sink.
  class EarlyBuffer {
   public:
    // Returns how many older bytes were dropped to keep within `cap`.
    std::size_t append(std::span<const std::uint8_t> data, std::size_t cap);
    std::span<const std::uint8_t> waiting() const noexcept {
      return {storage_.data() + read_offset_, storage_.size() - read_offset_};
    }
    std::size_t storage_size() const noexcept { return storage_.size(); }

   private:
    std::vector<std::uint8_t> storage_;
    std::size_t read_offset_ = 0;
  };

 private:
  using DeliveryLock = std::shared_ptr<std::recursive_mutex>;

  DeliveryLock delivery_lock_locked(std::uint32_t session_id);
  void append_early_locked(std::uint32_t session_id, std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> take_early_locked(std::uint32_t session_id);
  static void call_sink(const Sink& sink, std::span<const std::uint8_t> bytes);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, Sink> sinks_;
  std::map<std::uint32_t, EarlyBuffer> early_;
  std::set<std::uint32_t> closing_;
  std::map<std::uint32_t, DeliveryLock> delivery_locks_;
  std::uint64_t dropped_ = 0;
};

}  // namespace quarrin::app
