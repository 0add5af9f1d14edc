#pragma once
// What every dial and hub probe of the process shares: the hubs that answered only version-1
// envelopes (so the next exchange starts with version 1), the offset between the hubs' clock and
// ours (claims carry a timestamp a hub checks), and the limit on concurrent slot-key derivations
// (each is memory-hard). One process-wide instance of each; tests make their own with short
// lifetimes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quarrin/lanthe/address.hpp"
#include <deque>
#include <optional>

#include "quarrin/runtime/oneshot.hpp"
#include "quarrin/runtime/runtime.hpp"

namespace quarrin::lanthe {

// Exactly 64 hex digits once surrounding white space is removed (the form only, not the point).
bool is_valid_ed25519_pubkey_hex(std::string_view text);

// Hubs known to answer only version 1, keyed by (address with IPv4-mapped ones unmapped, key text
// trimmed and lower-cased); each entry expires `ttl` after it was marked. At most `capacity`
// entries: a new hub evicts the one that expires soonest.
class PreferV1Cache {
 public:
  explicit PreferV1Cache(std::chrono::steady_clock::duration ttl = std::chrono::seconds(600),
                         std::size_t capacity = 256);
  bool is_cached(const SocketAddress& hub, std::string_view key);
  void mark(const SocketAddress& hub, std::string_view key);
  void clear(const SocketAddress& hub, std::string_view key);
  std::size_t size() const;

  using Key = std::pair<std::string, std::string>;
  static Key key_of(const SocketAddress& hub, std::string_view key);

 private:
  const std::chrono::steady_clock::duration ttl_;
  const std::size_t capacity_;
  mutable std::shared_mutex mu_;
  std::map<Key, std::chrono::steady_clock::time_point> entries_;
};

// Hub time minus local Unix time, in seconds; last writer wins. Saturating.
class SignalClock {
 public:
  void recalibrate(std::int64_t server_time_unix);
  std::int64_t calibrated_unix_secs() const;
  std::int64_t offset_secs() const { return offset_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> offset_{0};
};

struct HubSignalState {
  explicit HubSignalState(std::chrono::steady_clock::duration prefer_v1_ttl = std::chrono::seconds(600))
      : prefer_v1(prefer_v1_ttl) {}
  PreferV1Cache prefer_v1;
  SignalClock clock;
};

// The process's one instance (PREFER_V1_CACHE and the signalling clock).
const std::shared_ptr<HubSignalState>& process_hub_signal_state();

// A counting semaphore for tasks. A permit is released when its holder is destroyed, wherever
// that happens (a permit moved into a blocking job is released when the job ends).
class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<AsyncSemaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() noexcept {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }

   private:
    std::shared_ptr<AsyncSemaphore> owner_;
  };

  static std::shared_ptr<AsyncSemaphore> make(std::size_t permits) { return std::make_shared<AsyncSemaphore>(permits); }
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}

  // Waits for a permit; waiters are served in arrival order. Nothing once closed. A waiter
  // cancelled while it waits takes nothing (a permit handed to it meanwhile goes back).
  rt::awaitable<std::optional<Permit>> acquire();
  // Wakes every waiter with nothing; later acquires get nothing.
  void close();
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  void give_back() noexcept;

  mutable std::mutex mu_;
  std::size_t available_;
  bool closed_ = false;
  std::deque<rt::oneshot::Sender<Permit>> waiters_;
};

// KDF_SEMAPHORE: at most two slot-key derivations at once in the whole process.
const std::shared_ptr<AsyncSemaphore>& process_kdf_semaphore();

}  // namespace quarrin::lanthe

namespace quarrin::lanthe {

// Sets its flag when it goes (the proof-of-work worker's stop flag).
struct SetAtomicOnDrop {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetAtomicOnDrop() {
    if (flag) flag->store(true, std::memory_order_relaxed);
  }
};

}  // namespace quarrin::lanthe
