#include "quarrin/lanthe/hub_state.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

#include "ascii_text.hpp"
#include "quarrin/lanthe/dial_helpers.hpp"

namespace quarrin::lanthe {

namespace {

std::int64_t local_unix_secs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

}  // namespace

bool is_valid_ed25519_pubkey_hex(std::string_view hex) {
  const std::string_view t = text::trim(hex);
  return t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

PreferV1Cache::PreferV1Cache(std::chrono::steady_clock::duration ttl, std::size_t capacity)
    : ttl_(ttl), capacity_(std::max<std::size_t>(capacity, 1)) {}

PreferV1Cache::Key PreferV1Cache::key_of(const SocketAddress& hub, std::string_view key) {
  std::string k(detail::trim_ascii(key));
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return {unmap_v4(hub).to_string(), std::move(k)};
}

bool PreferV1Cache::is_cached(const SocketAddress& hub, std::string_view key) {
  const Key k = key_of(hub, key);
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(k);
    if (it == entries_.end()) return false;
    if (it->second > std::chrono::steady_clock::now()) return true;
  }
  // Expired: look again under the write lock and remove it when it still is.
  std::unique_lock lock(mu_);
  auto it = entries_.find(k);
  if (it != entries_.end() && it->second <= std::chrono::steady_clock::now()) entries_.erase(it);
  return false;
}

void PreferV1Cache::mark(const SocketAddress& hub, std::string_view key) {
  const Key k = key_of(hub, key);
  std::unique_lock lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(entries_, [&](const auto& e) { return e.second <= now; });
  if (entries_.size() >= capacity_ && !entries_.contains(k)) {
    auto soonest = std::min_element(entries_.begin(), entries_.end(),
                                    [](const auto& a, const auto& b) { return a.second < b.second; });
    entries_.erase(soonest);
  }
  entries_[k] = now + ttl_;
}

void PreferV1Cache::clear(const SocketAddress& hub, std::string_view key) {
  const Key k = key_of(hub, key);
  std::unique_lock lock(mu_);
  entries_.erase(k);
}

std::size_t PreferV1Cache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void SignalClock::recalibrate(std::int64_t server_time_unix) {
  offset_.store(saturating_sub(server_time_unix, local_unix_secs()), std::memory_order_relaxed);
}

std::int64_t SignalClock::calibrated_unix_secs() const {
  return saturating_add(local_unix_secs(), offset_.load(std::memory_order_relaxed));
}

const std::shared_ptr<HubSignalState>& process_hub_signal_state() {
  static const std::shared_ptr<HubSignalState> state = std::make_shared<HubSignalState>();
  return state;
}

rt::awaitable<std::optional<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  std::optional<rt::oneshot::Receiver<Permit>> wait;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return std::nullopt;
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(shared_from_this());
    }
    auto [tx, rx] = rt::oneshot::channel<Permit>();
    waiters_.push_back(std::move(tx));
    wait.emplace(std::move(rx));
  }
  std::optional<Permit> permit = co_await wait->recv();
  co_return permit;
}

void AsyncSemaphore::give_back() noexcept {
  std::optional<rt::oneshot::Sender<Permit>> next;
  {
    std::lock_guard lock(mu_);
    while (!waiters_.empty() && waiters_.front().is_closed()) waiters_.pop_front();
    if (waiters_.empty() || closed_) {
      ++available_;
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  // A waiter that went away meanwhile drops the permit, which comes back here for the next one.
  (void)next->send(Permit(shared_from_this()));
}

void AsyncSemaphore::close() {
  std::deque<rt::oneshot::Sender<Permit>> woken;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    woken.swap(waiters_);
  }
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w.is_closed(); }));
}

const std::shared_ptr<AsyncSemaphore>& process_kdf_semaphore() {
  static const std::shared_ptr<AsyncSemaphore> semaphore = AsyncSemaphore::make(2);
  return semaphore;
}

}  // namespace quarrin::lanthe
