/*
 * Pools links to peers under string keys, so that later callers with the same secrets borrow an
 * open link instead of dialling again. get_or_connect looks in the map, then waits on a lock for
 * that key, looks again, and only then dials, stores the session and starts its watchdog. Stream
 * guards keep a session's stream count and idle clock, and the watchdog reads both to choose
 * between a ping and an idle close. Beside it a control reader answers pings, measures round trips
 * and notices a lost link. Both maps sit under one mutex in a state block that the pool and the
 * watchdog tasks own together.
 */
#include "quarrin/lanthe/pool.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/loss.hpp"
#include "quarrin/peer/control.hpp"
#include "quarrin/peer/crypto/labels.hpp"
#include "quarrin/peer/crypto/primitives.hpp"
#include "quarrin/peer/ids.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "trimmed.hpp"

namespace quarrin::lanthe {

namespace {

using Clock = std::chrono::steady_clock;

// Changes only A to Z and leaves other bytes as they are, so the result does not depend on the
// locale and UTF-8 text passes through whole.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Microseconds on a monotonic clock whose origin is fixed on first use, shared by the pings the
// daemon sends and the pongs it answers.
std::uint64_t monotonic_us() {
  // Initialised by whichever call comes first, which C++ makes thread-safe. Readings mean
  // something only against other readings from this process.
  static const Clock::time_point origin = Clock::now();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - origin).count());
}

// A pin names the peer's fingerprint or a prefix of it, in either case.
bool pin_matches(const std::string& pin, const std::string& presented) {
  const std::string want = ascii_lower(detail::trimmed(pin));
  const std::string have = ascii_lower(presented);
  // Compares only as many characters as the pin has: a pin of "AB12" accepts a fingerprint that
  // starts with "ab12". A pin longer than the fingerprint fails, and a blank one matches nothing.
  return !want.empty() && have.compare(0, want.size(), want) == 0;
}

}  // namespace

// Code targets carry no pin, so the pointer stays null for them. A blank pin counts as no pin at
// all; passed on as it is, pin_matches would refuse every peer.
std::optional<std::string> pinned_fingerprint_of(const LantheDialTarget& target) {
  const std::optional<std::string>* pin = nullptr;
  if (auto* d = std::get_if<UnattendedDeviceTarget>(&target)) pin = &d->pinned_fingerprint;
  if (auto* d = std::get_if<DirectAddrTarget>(&target)) pin = &d->pinned_fingerprint;
  if (!pin || !*pin || detail::trimmed(**pin).empty()) return std::nullopt;
  return detail::trimmed(**pin);
}

const char* connection_path_name(peer::ConnectionPath path) noexcept {
  using P = peer::ConnectionPath;
  // There is no default case, which lets a compiler warn when an enumerator is added without a
  // name. The return after the switch serves values outside the enumerators.
  switch (path) {
    case P::LanDirect: return "lan_direct";
    case P::Ipv6Direct: return "ipv6_direct";
    case P::DirectUrl: return "direct_url";
    case P::P2pDirect: return "p2p_direct";
    case P::RelayQuic: return "relay_quic";
    case P::RelayTcp443: return "relay_tcp443";
    case P::ViaTovanProxy: return "via_tovan_proxy";
    case P::Offline: return "offline";
  }
  return "offline";
}

// Text for people, to which path_badge() adds the round trip. connection_path_name gives the plain
// identifiers for the same paths.
const char* path_badge_label(peer::ConnectionPath path) noexcept {
  using P = peer::ConnectionPath;
  switch (path) {
    case P::LanDirect: return "Brisle P2P \u00b7 LAN";
    case P::Ipv6Direct: return "Brisle P2P \u00b7 IPv6";
    case P::DirectUrl: return "Brisle \u00b7 Direct";
    case P::P2pDirect: return "Brisle P2P \u00b7 Direct";
    case P::RelayQuic: return "Brisle \u00b7 Blind Relay";
    case P::RelayTcp443: return "Brisle \u00b7 TCP-443 Relay";
    case P::ViaTovanProxy: return "Brisle \u00b7 Tovan Proxy";
    case P::Offline: return "Brisle \u00b7 Offline";
  }
  return "Brisle \u00b7 Offline";
}

const char* os_kind_name(peer::OsKind os) noexcept {
  switch (os) {
    case peer::OsKind::Windows: return "windows";
    case peer::OsKind::Macos: return "macos";
    case peer::OsKind::Linux: return "linux";
    case peer::OsKind::Ios: return "ios";
    case peer::OsKind::Unknown: return "unknown";
  }
  return "unknown";
}

const char* session_mode_name(peer::SessionMode mode) noexcept {
  switch (mode) {
    case peer::SessionMode::Control: return "Control";
    case peer::SessionMode::View: return "View";
    case peer::SessionMode::File: return "File";
    case peer::SessionMode::Terminal: return "Terminal";
    case peer::SessionMode::Forward: return "Forward";
  }
  // A value outside the enumerators reads as View.
  return "View";
}

// --- ActiveStreamGuard ------------------------------------------------------------------------

ActiveStreamGuard::ActiveStreamGuard(std::shared_ptr<PooledLantheSession> session) : session_(std::move(session)) {
  // The count rises before the idle clock is cleared, so a watchdog round between the two steps
  // already sees an open stream. The session must not be null.
  session_->active_streams_->fetch_add(1);
  session_->mark_in_use();
}

ActiveStreamGuard& ActiveStreamGuard::operator=(ActiveStreamGuard&& other) noexcept {
  if (this != &other) {
    // Lets go of the session held so far first; overwriting it would leave its stream count one
    // too high and its idle clock stopped for good. The self-check above keeps a self-move from
    // giving up the stream.
    release();
    session_ = std::move(other.session_);
  }
  return *this;
}

void ActiveStreamGuard::release() noexcept {
  // The exchange empties the guard before the count drops, so a second release finds null and one
  // stream is not counted down twice.
  if (auto s = std::exchange(session_, nullptr)) s->stream_ended();
}

// --- PooledLantheSession ----------------------------------------------------------------------

std::shared_ptr<PooledLantheSession> PooledLantheSession::from_established(std::string pool_key,
                                                                           EstablishedLantheSession established,
                                                                           const PoolSettings& settings) {
  std::shared_ptr<PooledLantheSession> s(new PooledLantheSession());
  s->pool_key_ = std::move(pool_key);
  s->peer_device_id_ = std::move(established.peer_device_id);
  // Falls back to the formatted device id when the name is blank, so peer_device_id_ has to be set
  // before this line.
  s->peer_name_ = detail::trimmed(established.peer_name).empty() ? peer::DeviceId(s->peer_device_id_).formatted()
                                                                 : std::move(established.peer_name);
  s->peer_fingerprint_ = std::move(established.peer_fingerprint);
  s->endpoint_ = std::move(established.endpoint);
  s->link_ = std::move(established.link);
  s->active_streams_ = std::move(established.active_streams);
  s->link_swapped_ = std::move(established.link_swapped);
  s->upgraded_ = std::move(established.upgraded);
  s->retired_links_ = std::move(established.retired_links);
  s->upgrade_cancel_ = std::move(established.upgrade_cancel);
  s->granted_mode_ = established.granted_mode;
  s->peer_os_ = established.peer_os;
  s->settings_ = settings;
  const float rtt = s->connection()->stats().rtt_ms;
  // Kept in whole microseconds: 12.5 ms becomes 12500. Zero stands for "not measured", which is
  // also what a NaN, infinite or negative reading turns into, and rtt_ms() then asks the link
  // itself.
  s->rtt_us_ = std::isfinite(rtt) && rtt > 0 ? static_cast<std::uint64_t>(rtt * 1000.0f) : 0;
  s->connected_at_ms_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A new session starts out idle, so a link on which nobody opens a stream still expires after
  // the keep-warm time.
  s->idle_since_ = Clock::now();
  return s;
}

ActiveStreamGuard PooledLantheSession::acquire_guard() { return ActiveStreamGuard(shared_from_this()); }

void PooledLantheSession::stream_ended() {
  // fetch_sub returns the value before the subtraction, so 1 means the last stream has just ended.
  // While others remain the idle clock stays stopped.
  if (active_streams_->fetch_sub(1) == 1) restart_idle_clock();
}

// Returns a copy taken under the lock, since guards and pool hits change the value while the
// watchdog reads it. Empty means the clock is stopped.
std::optional<Clock::time_point> PooledLantheSession::idle_since() const {
  std::lock_guard lock(idle_mu_);
  return idle_since_;
}

void PooledLantheSession::mark_in_use() {
  std::lock_guard lock(idle_mu_);
  idle_since_.reset();
}

void PooledLantheSession::restart_idle_clock() {
  std::lock_guard lock(idle_mu_);
  idle_since_ = Clock::now();
}

// Both tests are needed: a link can fail before anyone has set closed_, and a session can be
// marked closed while its link is still open to carry the goodbye.
bool PooledLantheSession::is_alive() const {
  if (closed_.load()) return false;
  auto link = connection();
  return link && !link->is_closed();
}

float PooledLantheSession::rtt_ms() const {
  if (const auto us = rtt_us_.load()) return static_cast<float>(us) / 1000.0f;
  return connection()->stats().rtt_ms;
}

std::string PooledLantheSession::connection_path_str() const { return connection_path_name(connection()->path()); }

std::string PooledLantheSession::path_badge() const {
  std::string label = path_badge_label(connection()->path());
  const float rtt = rtt_ms();
  // Anything smaller would be printed as 0.0ms or hardly more, so the badge leaves it out. A round
  // trip of 12.34 ms adds " 12.3ms".
  if (rtt > 0.05f) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " %.1fms", static_cast<double>(rtt));
    label += buf;
  }
  return label;
}

PoolEntry PooledLantheSession::to_pool_entry() const {
  return PoolEntry{pool_key_,         peer_device_id_,       peer_name_,   os_kind_name(peer_os_),
                   peer_fingerprint_, connection_path_str(), path_badge(), rtt_ms(),
                   active_streams(),  connected_at_ms_};
}

namespace {
// Takes the link and the reason by value, and keeps the message as a local, so that all three live
// in the coroutine's frame while the send is suspended.
rt::awaitable<void> send_disconnect(std::shared_ptr<LantheConnection> link, std::string reason) {
  const peer::ControlMsg message{peer::ControlMsg::Disconnect{std::move(reason)}};
  co_await link->send_control(message);
}
}  // namespace

rt::awaitable<void> PooledLantheSession::graceful_disconnect(std::string reason) {
  // Only a caller for whom mark_closed() returns true goes on to the goodbye and the closing.
  if (!mark_closed()) co_return;
  // Cancelled before connection() is read, so work that watches the token is told to stop before
  // the link to close is picked.
  upgrade_cancel_->token.cancel();
  auto link = connection();
  try {
    // An expired limit shows in the result of rt::timeout, which is dropped here: a peer that does
    // not take the message delays the close by at most this limit.
    co_await rt::timeout(settings_.disconnect_send_timeout, send_disconnect(link, reason));
  } catch (const TransportError&) {
    // Best effort: the link is closed below either way.
  }
  link->close(reason);
  std::vector<std::shared_ptr<LantheConnection>> retired;
  {
    std::lock_guard lock(retired_links_->mu);
    // Swapped out under the lock and closed after it is released, so no close call runs with the
    // mutex held.
    retired.swap(retired_links_->links);
  }
  for (auto& r : retired) r->close(reason);
  if (endpoint_) endpoint_->close(reason);
}

// --- LantheSessionPool ------------------------------------------------------------------------

struct LantheSessionPool::Shared {
  // Guards both maps. It is held for short lookups and edits, not across a co_await.
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<PooledLantheSession>> sessions;
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>> inflight;

  std::shared_ptr<PooledLantheSession> find(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = sessions.find(key);
    return it == sessions.end() ? nullptr : it->second;
  }
  // Looks up and erases under one lock, so two callers closing the same key cannot both receive
  // the session.
  std::shared_ptr<PooledLantheSession> take(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = sessions.find(key);
    if (it == sessions.end()) return nullptr;
    auto s = std::move(it->second);
    sessions.erase(it);
    return s;
  }
  // Removes the entry only while it is this very session: a newer link under the same key stays.
  void remove_if_same(const std::shared_ptr<PooledLantheSession>& s) {
    std::lock_guard lock(mu);
    auto it = sessions.find(s->pool_key());
    if (it != sessions.end() && it->second == s) sessions.erase(it);
  }
};

// The pool has to live in a shared_ptr because get_or_connect calls shared_from_this(). The task
// set is made last, from the executor already stored in the pool.
std::shared_ptr<LantheSessionPool> LantheSessionPool::create(rt::any_executor executor, Identity client_identity,
                                                             LantheDialer dialer, PoolSettings settings) {
  std::shared_ptr<LantheSessionPool> pool(new LantheSessionPool());
  pool->executor_ = std::move(executor);
  pool->client_identity_ = std::move(client_identity);
  pool->dialer_ = std::move(dialer);
  pool->settings_ = settings;
  pool->shared_ = std::make_shared<Shared>();
  pool->tasks_ = std::make_unique<rt::TaskSet>(pool->executor_);
  return pool;
}

LantheSessionPool::~LantheSessionPool() = default;

// Names the target without its secrets. A code and its password are hashed together, and the first
// 16 hex digits after "code:" make a key of 21 characters. Device and address keys hold no trace
// of a secret, which is why get_or_connect compares a secret digest as well.
std::string LantheSessionPool::canonical_pool_key(const LantheDialTarget& target) {
  if (auto* c = std::get_if<EphemeralCodeTarget>(&target)) {
    const std::string code =
        peer::normalize_ephemeral_code(c->code.view()).value_or(ascii_upper(detail::trimmed(c->code.view())));
    SecretString material(peer::crypto::labels::kPoolKeyCodeLabel);
    material.append(code);
    // The NUL marks where the code ends; without it "AB" with "C" and "A" with "BC" would hash
    // alike.
    material.push_back('\0');
    material.append(detail::trimmed(c->password.view()));
    const auto digest = peer::crypto::blake3_256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(material.view().data()), material.size()));
    return "code:" + peer::crypto::to_hex(digest).substr(0, 16);
  }
  if (auto* d = std::get_if<UnattendedDeviceTarget>(&target)) return "device:" + d->device_id;
  return "direct:" + ascii_lower(detail::trimmed(std::get<DirectAddrTarget>(target).addr));
}

std::string LantheSessionPool::canonical_pool_key_for_hub(std::string_view hub_id, const LantheDialTarget& target) {
  std::string hub = ascii_lower(detail::trimmed(hub_id));
  // The hub is part of the key, so one device reached through two hubs has two pooled links. A
  // blank hub id shares the "default" prefix.
  if (hub.empty()) hub = "default";
  return hub + "::" + canonical_pool_key(target);
}

// Digest of the secrets a link was authenticated with, kept beside the session so that the pool
// need not store the secrets themselves. Each is trimmed first, so outer spaces do not cause a new
// dial.
std::string LantheSessionPool::secret_digest(const LantheDialTarget& target) {
  SecretString material(peer::crypto::labels::kPoolKeyCodeLabel);
  material.append("secret\0");
  if (auto* c = std::get_if<EphemeralCodeTarget>(&target)) {
    material.append(detail::trimmed(c->code.view()));
    material.push_back('\0');
    material.append(detail::trimmed(c->password.view()));
  } else if (auto* d = std::get_if<UnattendedDeviceTarget>(&target)) {
    material.append(detail::trimmed(d->passcode.view()));
  } else {
    const auto& direct = std::get<DirectAddrTarget>(target);
    material.append(detail::trimmed(direct.secret.view()));
    material.push_back('\0');
    // The separator is written with or without a password, so a missing password and a blank one
    // give the same digest.
    if (direct.password) material.append(detail::trimmed(direct.password->view()));
  }
  const auto digest = peer::crypto::blake3_256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(material.view().data()), material.size()));
  return peer::crypto::to_hex(digest);
}

std::size_t LantheSessionPool::inflight_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->inflight.size();
}

namespace {

// Removes a key's in-flight lock once nobody but the map and this caller holds it.
struct InflightLockPruner {
  // Keeps the state block alive, because mu and inflight are bare pointers into it.
  std::shared_ptr<void> shared_state;
  std::mutex* mu;
  std::unordered_map<std::string, std::shared_ptr<rt::AsyncMutex>>* inflight;
  std::string key;
  std::shared_ptr<rt::AsyncMutex> lock;
  ~InflightLockPruner() {
    std::lock_guard g(*mu);
    auto it = inflight->find(key);
    // Two owners are the map and this object. With another caller waiting the count is at least 3
    // and the entry stays, or the next caller would make a second lock and dial in parallel.
    // Callers take their copy under this same mutex, so the count cannot rise between the test and
    // the erase.
    if (it != inflight->end() && it->second == lock && lock.use_count() <= 2) inflight->erase(it);
  }
};

// Holds the dialer by value: if it is a lambda coroutine, its captures live in the dialer object
// and must last until the dial ends.
rt::awaitable<EstablishedLantheSession> dial_once(LantheDialer dialer, LantheDialRequest request) {
  co_return co_await dialer(std::move(request));
}

}  // namespace

rt::awaitable<std::shared_ptr<PooledLantheSession>> LantheSessionPool::get_or_connect(std::string key,
                                                                                      LantheDialRequest request) {
  auto self = shared_from_this();
  const auto pin = pinned_fingerprint_of(request.target);
  // The pin and the digest are taken now because the request is moved into the dialer later.
  const std::string digest = secret_digest(request.target);
  // A hit lends the link only to a caller whose pin it satisfies and who holds the secrets it was
  // authenticated with; a hit with no open stream restarts the idle clock, so a caller that
  // opens nothing cannot keep the link forever.
  auto usable = [&](const std::shared_ptr<PooledLantheSession>& s) {
    return s && s->is_alive() && s->secret_digest_ == digest;
  };
  auto lend = [&](const std::shared_ptr<PooledLantheSession>& s) {
    // A wrong pin is an error and not a miss: no new dial is made, and the pooled link stays for
    // the others.
    if (pin && !pin_matches(*pin, s->peer_fingerprint())) throw LantheError::tofu_mismatch(*pin, s->peer_fingerprint());
    if (s->active_streams() == 0) s->restart_idle_clock();
    return s;
  };
  // The quick way: a usable session is lent without touching the lock for its key, even while
  // another caller dials under that key.
  if (auto s = shared_->find(key); usable(s)) co_return lend(s);

  std::shared_ptr<rt::AsyncMutex> lock;
  {
    std::lock_guard g(shared_->mu);
    auto& slot = shared_->inflight[key];
    if (!slot) slot = std::make_shared<rt::AsyncMutex>();
    lock = slot;
  }
  // Declared before the held guard and so destroyed after it: the lock is released first, and then
  // the pruner decides whether its entry can go. This also covers the exits by exception.
  InflightLockPruner pruner{shared_, &shared_->mu, &shared_->inflight, key, std::move(lock)};
  const rt::CancellationToken cancel = request.cancel;
  // Comes back empty when the token fires during the wait. The caller that is dialling has its own
  // token and carries on.
  std::optional<rt::AsyncMutex::Guard> held = co_await rt::run_until_cancelled(cancel, pruner.lock->lock());
  if (!held) throw LantheError::cancelled();

  // The second look is what makes waiters share a dial: whoever held the lock before may have
  // stored a session by now. With two callers at once, the first dials and the second leaves here
  // with the same session.
  if (auto s = shared_->find(key)) {
    if (usable(s)) co_return lend(s);
    // Dead, or another secret: a new dial; the old link keeps its streams until they end.
    if (!s->is_alive()) shared_->remove_if_same(s);
  }
  // The pool's own identity replaces whatever the caller put in the request.
  request.client_identity = client_identity_;
  if (cancel.is_cancelled()) throw LantheError::cancelled();
  std::optional<EstablishedLantheSession> established =
      co_await rt::run_until_cancelled(cancel, dial_once(dialer_, std::move(request)));
  if (!established) throw LantheError::cancelled();
  auto session = PooledLantheSession::from_established(key, std::move(*established), settings_);
  // Set before the session enters the map, since a concurrent hit compares it at once.
  session->secret_digest_ = digest;
  {
    std::lock_guard g(shared_->mu);
    // May replace a live session that was dialled with other secrets. That one's watchdog removes
    // by identity, so it cannot take this entry out when its own link ends.
    shared_->sessions[key] = session;
  }
  spawn_session_watchdog(session);
  co_return session;
}

std::vector<PoolEntry> LantheSessionPool::list_entries() const {
  std::vector<std::shared_ptr<PooledLantheSession>> live;
  {
    std::lock_guard g(shared_->mu);
    // Copies the pointers under the lock and asks each session for its details afterwards, so no
    // link is queried while the map is locked.
    for (auto& [key, s] : shared_->sessions) live.push_back(s);
  }
  std::vector<PoolEntry> out;
  for (auto& s : live)
    if (s->is_alive()) out.push_back(s->to_pool_entry());
  // Oldest connection first; the hash map's own order means nothing and can change between calls.
  std::stable_sort(out.begin(), out.end(),
                   [](const PoolEntry& a, const PoolEntry& b) { return a.connected_at_ms < b.connected_at_ms; });
  return out;
}

rt::awaitable<std::size_t> LantheSessionPool::disconnect(std::optional<std::string> key) {
  const std::string k = key ? detail::trimmed(*key) : std::string();
  // No key and a blank key both mean every session. The result is the number taken out of the
  // pool.
  if (k.empty()) co_return co_await close_all();
  // Out of the map before the goodbye is sent, so a caller arriving meanwhile dials instead of
  // borrowing a link that is closing.
  auto s = shared_->take(k);
  if (!s) co_return 0;
  co_await s->graceful_disconnect("user_disconnect");
  co_return 1;
}

rt::awaitable<std::size_t> LantheSessionPool::close_all() {
  std::vector<std::string> keys;
  {
    std::lock_guard g(shared_->mu);
    for (auto& [key, s] : shared_->sessions) keys.push_back(key);
  }
  std::size_t closed = 0;
  for (const auto& key : keys) {
    // The map may change while an earlier session is closing: a key that has gone since the
    // snapshot is skipped and not counted, and a key added since is left alone.
    if (auto s = shared_->take(key)) {
      co_await s->graceful_disconnect("daemon_shutdown");
      ++closed;
    }
  }
  co_return closed;
}

namespace {

// Hands the message out through a pointer, so the reader can still see one that arrived although
// the link swap was reported first. The pointed-to optional must outlive the race.
rt::awaitable<void> receive_into(std::shared_ptr<LantheConnection> link, std::optional<peer::ControlMsg>* out) {
  try {
    *out = co_await link->recv_control();
  } catch (const TransportError&) {
    // Left empty: the link failed.
  }
}

}  // namespace

rt::awaitable<void> LantheSessionPool::control_reader(std::shared_ptr<Shared> shared,
                                                      std::shared_ptr<PooledLantheSession> s) {
  for (;;) {
    auto link = s->connection();
    auto swapped = s->link_swapped_->notified();
    std::optional<peer::ControlMsg> msg;
    const std::size_t first = co_await rt::first_of(std::move(swapped), receive_into(link, &msg));
    // A swap without a message: the round trip is taken over from the new link, if it has one, and
    // the loop starts again on that link.
    if (first == 0 && !msg) {
      const float rtt = s->connection()->stats().rtt_ms;
      if (rtt > 0) s->rtt_us_ = static_cast<std::uint64_t>(rtt * 1000.0f);
      continue;
    }
    if (!msg || std::holds_alternative<peer::ControlMsg::Disconnect>(msg->value)) {
      if (link != s->connection()) continue;  // the link was swapped meanwhile
      // Marked closed before it leaves the map, so a lookup in between finds a session that is not
      // alive and does not lend it.
      s->closed_ = true;
      s->upgrade_cancel_->token.cancel();
      shared->remove_if_same(s);
      co_return;
    }
    if (auto* ping = std::get_if<peer::ControlMsg::Ping>(&msg->value)) {
      // Sends back the peer's own time stamp, so the peer subtracts two readings of its own clock
      // and the two machines need not agree on the time.
      peer::ControlMsg pong{peer::ControlMsg::Pong{ping->seq, ping->sent_us, monotonic_us(),
                                                   loss_pct_x100(link->observed_rx_loss_pct())}};
      try {
        co_await link->send_control(pong);
      } catch (const TransportError&) {
      }
    } else if (auto* pong = std::get_if<peer::ControlMsg::Pong>(&msg->value)) {
      const auto now = monotonic_us();
      // Zero and stamps not earlier than now are ignored, as the unsigned subtraction would wrap.
      // A ping sent at 1000000 and answered at 1012500 stores 12500, shown as 12.5 ms.
      if (pong->sent_us != 0 && pong->sent_us < now) s->rtt_us_ = now - pong->sent_us;
    } else if (auto* notice = std::get_if<peer::ControlMsg::PathUpgradeNotice>(&msg->value)) {
      if (notice->new_rtt_ms > 0) s->rtt_us_ = static_cast<std::uint64_t>(notice->new_rtt_ms * 1000.0f);
    }
  }
}

// Receives the state block and the session rather than the pool, so the task does not keep the
// pool itself alive.
rt::awaitable<void> LantheSessionPool::watchdog(std::shared_ptr<Shared> shared, std::shared_ptr<PooledLantheSession> s,
                                                PoolSettings settings) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // Held for as long as this coroutine runs, so the reader works beside the loop below on the same
  // session.
  auto control = rt::spawn_scoped(ex, control_reader(shared, s));
  for (;;) {
    if (!s->is_alive()) {
      s->upgrade_cancel_->token.cancel();
      shared->remove_if_same(s);
      co_return;
    }
    if (s->active_streams() > 0) {
      auto link = s->connection();
      bool failed = false;
      try {
        const peer::ControlMsg ping{peer::ControlMsg::Ping{s->next_ping_seq_++, monotonic_us()}};
        co_await link->send_control(ping);
      } catch (const TransportError&) {
        failed = true;
      }
      // A failure on a link that has been swapped out meanwhile says nothing about the session,
      // and the next round pings the new link.
      if (failed && link == s->connection()) {
        s->closed_ = true;
        s->upgrade_cancel_->token.cancel();
        shared->remove_if_same(s);
        co_return;
      }
    } else if (auto idle = s->idle_since(); idle && Clock::now() - *idle >= settings.keep_warm) {
      // Idle for the full keep-warm time. With 1500 ms and a round every 50 ms, the link goes at
      // the first round after 1500 ms. It leaves the map before the goodbye, so new callers dial.
      shared->remove_if_same(s);
      co_await s->graceful_disconnect("idle_keep_warm_expired");
      co_return;
    }
    co_await rt::sleep(settings.watchdog_interval);
  }
}

void LantheSessionPool::spawn_session_watchdog(std::shared_ptr<PooledLantheSession> session) {
  tasks_->spawn(watchdog(shared_, std::move(session), settings_)).detach();
}

}  // namespace quarrin::lanthe
