// The SFTP slots of a session: single-flight opens per generation, the dedicated bulk connection
// with its fallback to the primary client, selection and invalidation.
#include "quarrin/sftp/session_sftp.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/sftp/client.hpp"
#include "quarrin/ssh/chain.hpp"
#include "quarrin/ssh/sftp_slots.hpp"

namespace quarrin::sftp {

using ssh::BulkSftpConnection;
using ssh::PrimarySftpConnection;
using ssh::SftpInFlight;
using ssh::SftpSlot;
using ssh::SshError;
using ssh::SshException;
using ssh::SessionSftpAccess;

namespace {

using namespace std::chrono_literals;

constexpr auto kBulkConnectCap = std::chrono::nanoseconds(10s);

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_ssh::sftp");
  return l;
}

[[noreturn]] void cancelled(const char* text) { throw SshException(SshError::cancelled(text)); }

// "Current" for an acquisition: the session is open, the generation is the session's, and the
// caller's token has not fired.
bool current(const SessionSftpAccess& s, std::uint64_t g, const rt::CancellationToken& token) {
  return s.is_generation_current(g) && !token.is_cancelled();
}

// What an acquisition decided under the slot's mutex.
template <class C>
struct Acquired {
  enum class Kind { Ready, Wait, Fallback, Lead };
  Kind kind = Kind::Lead;
  SftpClientRef client;  // Ready
  // Wait: armed while the mutex was held; `notify` keeps its notifier alive.
  std::shared_ptr<rt::Notify> notify;
  std::optional<rt::awaitable<void>> wake;
  std::shared_ptr<SftpInFlight::Result> result;
  // To release after unlocking.
  std::optional<C> taken;
  std::shared_ptr<rt::Notify> superseded;
};

// Held by the one caller that opens: removes its in-flight record when it ends without having
// done so (however it ends, the task's destruction included) and always wakes the waiters.
template <class C>
class InFlightGuard {
 public:
  InFlightGuard(SessionSftpAccess session, std::shared_ptr<rt::Notify> notify,
                std::shared_ptr<SftpInFlight::Result> result)
      : session_(std::move(session)), notify_(std::move(notify)), result_(std::move(result)) {}
  InFlightGuard(InFlightGuard&&) noexcept = default;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard() {
    if (!notify_) return;  // moved from
    if (!released_) {
      with_slot([&](SftpSlot<C>& slot) { remove_from(slot); });
    }
    notify_->notify_waiters();
  }

  // Under the slot's mutex: takes the record out if it is still this one's.
  void remove_from(SftpSlot<C>& slot) {
    if (!released_ && slot.in_flight && slot.in_flight->notify == notify_) slot.in_flight.reset();
    released_ = true;
  }
  void set_result(std::variant<SftpClientRef, std::string> outcome) {
    std::lock_guard lock(result_->mu);
    result_->outcome = std::move(outcome);
  }
  bool released() const noexcept { return released_; }

  template <class F>
  decltype(auto) with_slot(F&& f) {
    if constexpr (std::is_same_v<C, PrimarySftpConnection>) {
      return session_.with_primary_sftp(std::forward<F>(f));
    } else {
      return session_.with_bulk_sftp(std::forward<F>(f));
    }
  }

 private:
  SessionSftpAccess session_;
  std::shared_ptr<rt::Notify> notify_;
  std::shared_ptr<SftpInFlight::Result> result_;
  bool released_ = false;
};

template <class C>
std::pair<Acquired<C>, std::optional<InFlightGuard<C>>> install_lead(const SessionSftpAccess& session,
                                                                     SftpSlot<C>& slot, std::uint64_t g,
                                                                     Acquired<C> a) {
  SftpInFlight record;
  record.notify = std::make_shared<rt::Notify>();
  record.result = std::make_shared<SftpInFlight::Result>();
  record.generation = g;
  InFlightGuard<C> guard(session, record.notify, record.result);
  slot.in_flight = std::move(record);
  a.kind = Acquired<C>::Kind::Lead;
  return {std::move(a), std::move(guard)};
}

template <class C>
void arm_wait(Acquired<C>& a, const SftpInFlight& record) {
  a.kind = Acquired<C>::Kind::Wait;
  a.notify = record.notify;
  a.wake.emplace(record.notify->notified());
  a.result = record.result;
}

// A cached client of another generation (or a dead connection) leaves the slot, to be released
// once the mutex is free.
template <class C>
void take_cached(SftpSlot<C>& slot, Acquired<C>& a) {
  if (!slot.cached) return;
  a.taken = std::move(slot.cached);
  slot.cached.reset();
}

// Waits for an open of generation `g` under way, or leads a new one (an older open is
// superseded and its waiters are woken).
template <class C>
std::pair<Acquired<C>, std::optional<InFlightGuard<C>>> join_or_lead(const SessionSftpAccess& session,
                                                                     SftpSlot<C>& slot, std::uint64_t g,
                                                                     Acquired<C> a) {
  if (slot.in_flight && slot.in_flight->generation == g) {
    arm_wait(a, *slot.in_flight);
    return {std::move(a), std::nullopt};
  }
  if (slot.in_flight) {
    a.superseded = slot.in_flight->notify;
    slot.in_flight.reset();
  }
  return install_lead(session, slot, g, std::move(a));
}

// The primary slot's decision for generation `g`.
std::pair<Acquired<PrimarySftpConnection>, std::optional<InFlightGuard<PrimarySftpConnection>>> try_acquire_primary(
    const SessionSftpAccess& session, std::uint64_t g, const rt::CancellationToken& token) {
  return session.with_primary_sftp(
      [&](SftpSlot<PrimarySftpConnection>& slot)
          -> std::pair<Acquired<PrimarySftpConnection>, std::optional<InFlightGuard<PrimarySftpConnection>>> {
        Acquired<PrimarySftpConnection> a;
        if (!current(session, g, token)) cancelled("session state changed while acquiring SFTP subsystem");
        if (slot.cached && slot.cached->generation == g) {
          a.kind = Acquired<PrimarySftpConnection>::Kind::Ready;
          a.client = slot.cached->client;
          return {std::move(a), std::nullopt};
        }
        if ((slot.cached && slot.cached->generation > g) || (slot.in_flight && slot.in_flight->generation > g)) {
          cancelled("stale SFTP subsystem request superseded by newer generation");
        }
        take_cached(slot, a);
        return join_or_lead(session, slot, g, std::move(a));
      });
}

// The bulk slot's decision for generation `g`.
std::pair<Acquired<BulkSftpConnection>, std::optional<InFlightGuard<BulkSftpConnection>>> try_acquire_bulk(
    const SessionSftpAccess& session, std::uint64_t g, const rt::CancellationToken& token) {
  return session.with_bulk_sftp(
      [&](SftpSlot<BulkSftpConnection>& slot)
          -> std::pair<Acquired<BulkSftpConnection>, std::optional<InFlightGuard<BulkSftpConnection>>> {
        Acquired<BulkSftpConnection> a;
        if (!current(session, g, token)) cancelled("bulk SFTP connection superseded or cancelled");
        if (slot.cached && slot.cached->generation > g)
          cancelled("stale bulk SFTP request superseded by newer generation");
        if (slot.cached && slot.cached->generation == g && slot.cached->alive()) {
          a.kind = Acquired<BulkSftpConnection>::Kind::Ready;
          a.client = slot.cached->client;
          return {std::move(a), std::nullopt};
        }
        if ((slot.in_flight && slot.in_flight->generation > g) ||
            (slot.fallback_generation && *slot.fallback_generation > g)) {
          cancelled("stale bulk SFTP request superseded by newer generation");
        }
        if (slot.fallback_generation && *slot.fallback_generation < g) slot.fallback_generation.reset();
        take_cached(slot, a);
        if (slot.fallback_generation == g) {
          a.kind = Acquired<BulkSftpConnection>::Kind::Fallback;
          return {std::move(a), std::nullopt};
        }
        return join_or_lead(session, slot, g, std::move(a));
      });
}

// What an acquisition handed back to release now that the mutex is free.
template <class C>
void release_leftovers(const SessionSftpAccess& session, Acquired<C>& a) {
  if (a.superseded) a.superseded->notify_waiters();
  if (!a.taken) return;
  if constexpr (std::is_same_v<C, PrimarySftpConnection>) {
    session.adopt_background(ssh::spawn_detached_sftp_close(std::move(a.taken->client)));
  } else {
    session.adopt_background(ssh::spawn_detached_bulk_disconnect(std::move(*a.taken)));
  }
  a.taken.reset();
}

// The leader's open of the primary client on `handle`.
rt::awaitable<std::pair<SftpClientRef, std::uint64_t>> lead_primary(SessionSftpAccess session, std::uint64_t g,
                                                                    rt::CancellationToken token,
                                                                    ssh::ClientHandle handle,
                                                                    InFlightGuard<PrimarySftpConnection> guard) {
  std::optional<SshError> failure;
  std::optional<SftpClientRef> opened;
  try {
    auto opening = SftpClient::open_on_handle(std::move(handle));
    opened = co_await rt::run_until_cancelled(token, std::move(opening));
  } catch (const SshException& e) {
    failure = e.error();
  }
  // Cancellation wins over an answer that arrived at the same moment.
  if (token.is_cancelled()) {
    opened.reset();
    failure = SshError::cancelled("session state changed while opening SFTP subsystem");
  } else if (!failure && !opened) {
    failure = SshError::cancelled("session state changed while opening SFTP subsystem");
  }

  if (failure) {
    if (failure->kind() == SshError::Kind::Cancelled) throw SshException(*failure);
    if (!current(session, g, token)) {
      throw SshException(SshError::cancelled("session state changed while opening SFTP subsystem"));
    }
    guard.set_result(failure->to_string());
    throw SshException(*failure);
  }

  SftpClientRef client = std::move(*opened);
  SftpClientRef to_close;
  std::optional<SshError> refused;
  SftpClientRef result;
  guard.with_slot([&](SftpSlot<PrimarySftpConnection>& slot) {
    guard.remove_from(slot);
    if (!current(session, g, token)) {
      refused = SshError::cancelled("session state changed while opening SFTP subsystem");
      to_close = client;
    } else if (slot.cached && slot.cached->generation > g) {
      refused = SshError::cancelled("stale SFTP subsystem open superseded by newer generation");
      to_close = client;
    } else if (slot.cached && slot.cached->generation == g) {
      result = slot.cached->client;
      guard.set_result(result);
      to_close = client;
    } else {
      if (slot.cached) to_close = std::move(slot.cached->client);
      slot.cached = PrimarySftpConnection{client, g};
      result = client;
      guard.set_result(result);
    }
  });
  { auto done = std::move(guard); }  // wakes the waiters
  if (to_close) session.adopt_background(ssh::spawn_detached_sftp_close(std::move(to_close)));
  if (refused) throw SshException(*refused);
  co_return std::make_pair(std::move(result), g);
}

// Under the bulk slot's mutex: the generation's fallback to the primary client.
void record_bulk_fallback_and_release(const SessionSftpAccess& session, std::uint64_t g,
                                      const rt::CancellationToken& token, InFlightGuard<BulkSftpConnection>& guard) {
  guard.with_slot([&](SftpSlot<BulkSftpConnection>& slot) {
    guard.remove_from(slot);
    if (!current(session, g, token)) cancelled("bulk SFTP connection superseded or cancelled");
    if (!slot.fallback_generation || *slot.fallback_generation < g) slot.fallback_generation = g;
  });
}

rt::awaitable<SftpSelection> primary_as_bulk(SessionSftpAccess session) {
  auto [client, g] = co_await sftp_client_with_gen(std::move(session));
  co_return SftpSelection{std::move(client), false, g};
}

}  // namespace

rt::awaitable<std::pair<SftpClientRef, std::uint64_t>> sftp_client_with_gen(SessionSftpAccess session) {
  for (;;) {
    rt::CancellationToken token = session.bulk_cancel_child();
    auto [g, handle] = session.current_handle_with_gen();
    auto [a, guard] = try_acquire_primary(session, g, token);
    release_leftovers(session, a);
    using Kind = Acquired<PrimarySftpConnection>::Kind;
    if (a.kind == Kind::Ready) co_return std::make_pair(std::move(a.client), g);
    if (a.kind == Kind::Lead) {
      co_return co_await lead_primary(session, g, std::move(token), std::move(handle), std::move(*guard));
    }
    // A waiter: the leader's outcome, read once it woke us.
    const bool woke = co_await rt::run_until_cancelled(token, std::move(*a.wake));
    if (!woke || !current(session, g, token)) cancelled("session state changed while waiting for SFTP subsystem");
    std::optional<std::variant<SftpClientRef, std::string>> outcome;
    {
      std::lock_guard lock(a.result->mu);
      outcome = a.result->outcome;
    }
    if (!outcome) continue;  // the leader ended without an outcome: try again
    if (auto* client = std::get_if<SftpClientRef>(&*outcome)) co_return std::make_pair(*client, g);
    throw SshException(SshError::sftp(std::get<std::string>(*outcome)));
  }
}

rt::awaitable<SftpSelection> bulk_sftp_client_with_gen(SessionSftpAccess session,
                                                       std::chrono::nanoseconds connect_timeout,
                                                       std::shared_ptr<ssh::CredentialProvider> credentials,
                                                       std::shared_ptr<ssh::HostKeyVerifier> verifier) {
  for (;;) {
    rt::CancellationToken token = session.bulk_cancel_child();
    const std::uint64_t g = session.current_handle_with_gen().first;
    auto [a, guard] = try_acquire_bulk(session, g, token);
    release_leftovers(session, a);
    using Kind = Acquired<BulkSftpConnection>::Kind;
    if (a.kind == Kind::Ready) co_return SftpSelection{std::move(a.client), true, g};
    if (a.kind == Kind::Fallback) co_return co_await primary_as_bulk(session);
    if (a.kind == Kind::Wait) {
      const bool woke = co_await rt::run_until_cancelled(token, std::move(*a.wake));
      if (!woke || !current(session, g, token)) cancelled("bulk SFTP connection superseded or cancelled");
      continue;
    }

    // The leader: a second connection through the session's chain.
    auto options = ssh::ConnectOptions::from_timeout(
        std::chrono::duration_cast<rt::Clock::duration>(std::min(connect_timeout, kBulkConnectCap)));
    options.cancel = token;
    options.stream_connector = session.stream_connector();
    options.bulk = true;
    std::optional<ssh::EstablishedConnection> established;
    std::optional<SshError> connect_error;
    try {
      auto connecting = ssh::connect_jump_chain_with_options(session.jump_chain(), std::move(options), credentials,
                                                             verifier, session.session_id());
      established = co_await std::move(connecting);
    } catch (const SshException& e) {
      connect_error = e.error();
    }
    if (connect_error) {
      if (connect_error->kind() == SshError::Kind::Cancelled) {
        const bool still = current(session, g, token);
        { auto done = std::move(*guard); }
        if (!still) throw SshException(*connect_error);
        co_return co_await primary_as_bulk(session);
      }
      logger()->debug(
          "dedicated bulk SSH connection unavailable; falling back to primary handle session_id={} error={}",
          session.session_id(), connect_error->to_string());
      record_bulk_fallback_and_release(session, g, token, *guard);
      { auto done = std::move(*guard); }
      co_return co_await primary_as_bulk(session);
    }
    if (!current(session, g, token)) {
      session.adopt_background(ssh::spawn_detached_disconnect(
          std::move(established->target), std::move(established->jump_connections), "bulk sftp superseded"));
      { auto done = std::move(*guard); }
      cancelled("bulk SFTP connection superseded or cancelled");
    }

    ssh::ClientHandle target = established->target;
    std::optional<SftpClientRef> opened;
    std::optional<SshError> open_error;
    try {
      auto opening = SftpClient::open_on_handle(target);
      opened = co_await rt::run_until_cancelled(token, std::move(opening));
    } catch (const SshException& e) {
      open_error = e.error();
    }
    if (token.is_cancelled() || (!opened && !open_error) ||
        (open_error && open_error->kind() == SshError::Kind::Cancelled)) {
      const SshError error = open_error && open_error->kind() == SshError::Kind::Cancelled
                                 ? *open_error
                                 : SshError::cancelled("bulk SFTP subsystem open cancelled");
      opened.reset();
      { auto done = std::move(*guard); }
      session.adopt_background(ssh::spawn_detached_disconnect(
          std::move(established->target), std::move(established->jump_connections), "bulk sftp cancelled"));
      throw SshException(error);
    }
    if (open_error) {
      logger()->debug(
          "dedicated bulk SFTP subsystem open failed; falling back to primary handle session_id={} error={}",
          session.session_id(), open_error->to_string());
      std::optional<SshException> record_error;
      try {
        record_bulk_fallback_and_release(session, g, token, *guard);
      } catch (const SshException& e) {
        record_error = e;
      }
      { auto done = std::move(*guard); }
      session.adopt_background(ssh::spawn_detached_disconnect(
          std::move(established->target), std::move(established->jump_connections), "bulk sftp fallback"));
      if (record_error) throw *record_error;
      co_return co_await primary_as_bulk(session);
    }

    BulkSftpConnection fresh;
    fresh.jump_handles = std::move(established->jump_connections);
    fresh.client = std::move(*opened);
    fresh.handle = std::move(established->target);
    fresh.generation = g;
    fresh.first_hop_pump = std::make_shared<ssh::StreamPump>(std::move(established->first_hop_pump));
    std::optional<BulkSftpConnection> to_disconnect;
    std::optional<SshError> refused;
    SftpClientRef result;
    guard->with_slot([&](SftpSlot<BulkSftpConnection>& slot) {
      guard->remove_from(slot);
      if (!current(session, g, token)) {
        refused = SshError::cancelled("bulk SFTP connection superseded or cancelled");
      } else if (slot.cached && slot.cached->generation > g) {
        refused = SshError::cancelled("stale bulk SFTP open superseded by newer generation");
      } else if (slot.cached && slot.cached->generation == g && slot.cached->alive()) {
        result = slot.cached->client;
      } else {
        if (slot.cached) to_disconnect = std::move(slot.cached);
        slot.fallback_generation.reset();
        result = fresh.client;
        slot.cached = std::move(fresh);
        return;
      }
      to_disconnect = std::move(fresh);
    });
    { auto done = std::move(*guard); }
    if (to_disconnect) session.adopt_background(ssh::spawn_detached_bulk_disconnect(std::move(*to_disconnect)));
    if (refused) throw SshException(*refused);
    co_return SftpSelection{std::move(result), true, g};
  }
}

rt::awaitable<SftpSelection> select_sftp_for_op(SessionSftpAccess session, bool prefer_bulk) {
  if (prefer_bulk) {
    std::optional<std::uint64_t> g;
    try {
      g = session.current_handle_with_gen().first;
    } catch (const SshException&) {
    }
    if (g) {
      SftpClientRef bulk = session.with_bulk_sftp([&](SftpSlot<BulkSftpConnection>& slot) -> SftpClientRef {
        if (slot.cached && slot.cached->generation == *g && slot.cached->alive()) return slot.cached->client;
        return nullptr;
      });
      if (bulk) co_return SftpSelection{std::move(bulk), true, *g};
    }
  }
  co_return co_await primary_as_bulk(std::move(session));
}

void maybe_invalidate_sftp(const SessionSftpAccess& session, std::uint64_t generation, const SshError& error,
                           bool used_bulk) {
  if (!is_sftp_transport_error(error)) return;
  if (used_bulk) {
    std::optional<BulkSftpConnection> taken = session.with_bulk_sftp([&](SftpSlot<BulkSftpConnection>& slot) {
      std::optional<BulkSftpConnection> out;
      if (slot.cached && slot.cached->generation == generation) {
        out = std::move(slot.cached);
        slot.cached.reset();
      }
      return out;
    });
    if (taken) session.adopt_background(ssh::spawn_detached_bulk_disconnect(std::move(*taken)));
    return;
  }
  SftpClientRef taken = session.with_primary_sftp([&](SftpSlot<PrimarySftpConnection>& slot) -> SftpClientRef {
    if (!slot.cached || slot.cached->generation != generation) return nullptr;
    SftpClientRef out = std::move(slot.cached->client);
    slot.cached.reset();
    return out;
  });
  if (taken) session.adopt_background(ssh::spawn_detached_sftp_close(std::move(taken)));
}

bool is_sftp_transport_error(const SshError& error) {
  using Kind = SshError::Kind;
  switch (error.kind()) {
    case Kind::Timeout:
    case Kind::Disconnected:
    case Kind::Io:
    case Kind::Protocol: return true;
    case Kind::Sftp: break;
    default: return false;
  }
  const std::string message = text::ascii_lower(error.text().english());
  static constexpr std::array<std::string_view, 5> kNotTransport{
      "no such file", "permission denied", "not a regular file", "not a file", "exceeds diff/atomic-edit size limit"};
  static constexpr std::array<std::string_view, 13> kTransport{
      "eof",         "closed",           "sender dropped", "senderror",  "recverror",  "timeout", "timed out",
      "broken pipe", "connection reset", "channel",        "disconnect", "unexpected", "i/o"};
  for (auto n : kNotTransport)
    if (message.find(n) != std::string::npos) return false;
  for (auto n : kTransport)
    if (message.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace quarrin::sftp
