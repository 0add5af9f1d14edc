// The transport error, the in-memory transport and device keys.
#include "quarrin/app/sync/sync_transport.hpp"

#include <algorithm>

#include "quarrin/base/text.hpp"

namespace quarrin::app {

namespace {

// Builds the text for what(). An Unavailable message stands by itself, while the others get a
// prefix naming the step that failed.
std::string what_of(SyncTransportError::Kind kind, const std::string& message) {
  switch (kind) {
    case SyncTransportError::Kind::Unavailable: return message;
    case SyncTransportError::Kind::CoordinationFailed: return "File coordination error: " + message;
    case SyncTransportError::Kind::EncodingFailed: return "Failed to encode sync envelope: " + message;
    case SyncTransportError::Kind::ServiceFailed: return "Sync service error: " + message;
  }
  return message;
}

}  // namespace

// The base class is initialised before the members, so what_of reads the message before it is
// moved into message_. That member keeps the text without the prefix.
SyncTransportError::SyncTransportError(Kind kind, std::string message)
    : std::runtime_error(what_of(kind, message)), kind_(kind), message_(std::move(message)) {}

// Fetches everything, then sorts, filters and limits it here. Sorting comes before the limit, so
// the devices the plan names get the places first. With read_first B, A and a listing of C, A, B,
// the order becomes B, A, C, and a limit of 2 skips C.
SyncFetchResult SyncEnvelopeTransport::fetch_remote_envelopes_within(const SyncFetchPlan& plan) {
  SyncFetchResult out;
  std::vector<RemoteSyncEnvelope> all = fetch_remote_envelopes();
  // The plan's devices first, in its order; the others after them as the transport listed them.
  const auto rank = [&](const RemoteSyncEnvelope& e) {
    const auto at = std::find(plan.read_first.begin(), plan.read_first.end(), e.device_id);
    // A device the plan does not name gets the list's size, one past the last real rank. These all
    // tie, and the stable sort keeps them as listed.
    return static_cast<std::size_t>(at - plan.read_first.begin());
  };
  std::stable_sort(all.begin(), all.end(),
                   [&](const RemoteSyncEnvelope& a, const RemoteSyncEnvelope& b) { return rank(a) < rank(b); });
  for (auto& e : all) {
    // The digest is taken over the envelope written out again by this code, so it follows the JSON
    // form of write_envelope_json.
    e.source_digest = sha256_bytes(write_envelope_json(e));
    // Refused envelopes are sorted out before the limit is tested, so they take no place from one
    // that could be read.
    if (plan.refused_digests.count(e.source_digest)) {
      out.refused_again.push_back(e.source_digest);
    } else if (out.envelopes.size() == plan.limits.max_envelopes) {
      out.skipped.push_back({e.device_id, 0, SyncSkippedEnvelope::Reason::OverCount, 1});
    } else {
      out.envelopes.push_back(std::move(e));
    }
  }
  return out;
}

// ---- in memory ---------------------------------------------------------------------------------

InMemorySyncTransport::InMemorySyncTransport(SyncAvailability availability) : availability_(std::move(availability)) {}

void InMemorySyncTransport::set_availability(SyncAvailability availability) {
  std::lock_guard lock(lock_);
  availability_ = std::move(availability);
}

// Arms a single failure: the next fetch throws it and clears it. Setting it again replaces a
// pending error, and nullopt cancels it.
void InMemorySyncTransport::set_fail_next_fetch(std::optional<SyncTransportError> error) {
  std::lock_guard lock(lock_);
  fail_next_fetch_ = std::move(error);
}

void InMemorySyncTransport::set_fail_next_push(std::optional<SyncTransportError> error) {
  std::lock_guard lock(lock_);
  fail_next_push_ = std::move(error);
}

std::map<std::string, RemoteSyncEnvelope> InMemorySyncTransport::stored_envelopes() const {
  std::lock_guard lock(lock_);
  return envelopes_by_device_;
}

// Stores an envelope directly, replacing the device's earlier one. Unlike push_envelope it neither
// counts, fails on request nor notifies subscribers.
void InMemorySyncTransport::put(const RemoteSyncEnvelope& envelope) {
  std::lock_guard lock(lock_);
  envelopes_by_device_[envelope.device_id] = envelope;
}

void InMemorySyncTransport::remove(const std::string& device_id) {
  std::lock_guard lock(lock_);
  envelopes_by_device_.erase(device_id);
}

std::size_t InMemorySyncTransport::push_count() const {
  std::lock_guard lock(lock_);
  return pushes_;
}

std::size_t InMemorySyncTransport::fetch_count() const {
  std::lock_guard lock(lock_);
  return fetches_;
}

SyncAvailability InMemorySyncTransport::check_availability() {
  std::lock_guard lock(lock_);
  return availability_;
}

std::vector<RemoteSyncEnvelope> InMemorySyncTransport::fetch_remote_envelopes() {
  std::lock_guard lock(lock_);
  // Counted before the requested failure, so a failed fetch is included in fetch_count().
  ++fetches_;
  if (auto error = std::exchange(fail_next_fetch_, std::nullopt)) throw *error;
  std::vector<RemoteSyncEnvelope> out;
  for (const auto& [id, e] : envelopes_by_device_) out.push_back(e);
  return out;
}

void InMemorySyncTransport::push_envelope(const RemoteSyncEnvelope& envelope) {
  std::vector<std::function<void()>> notify;
  {
    std::lock_guard lock(lock_);
    // Thrown before anything changes: a failed push stores nothing, is not counted and notifies
    // nobody.
    if (auto error = std::exchange(fail_next_push_, std::nullopt)) throw *error;
    ++pushes_;
    envelopes_by_device_[envelope.device_id] = envelope;
    // The callbacks are copied under the lock and called after it is released. A subscriber that
    // cancels between the two may therefore still be called once more.
    for (const auto& [id, fn] : subscribers_) notify.push_back(fn);
  }
  // Outside the lock: a subscriber may call back into the transport.
  for (const auto& fn : notify) fn();
}

std::optional<SyncEnvelopeTransport::Cancel> InMemorySyncTransport::subscribe_to_changes(
    std::function<void()> on_change) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(lock_);
    // Ids are handed out in rising order and not reused on cancel, so cancelling twice cannot
    // remove a later subscriber.
    id = next_subscriber_++;
    subscribers_[id] = std::move(on_change);
  }
  // This needs the transport to be owned by a shared_ptr. Otherwise the weak pointer is empty and
  // the returned Cancel leaves the subscription in place.
  std::weak_ptr<InMemorySyncTransport> weak = weak_from_this();
  // Holds the transport weakly: cancelling after it is gone does nothing.
  return Cancel([weak, id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->lock_);
      self->subscribers_.erase(id);
    }
  });
}

// ---- device keys and the cloud database --------------------------------------------------------

std::string sanitized_device_key(std::string_view raw) {
  // Keeps ASCII letters, digits, '-' and '_', and turns each other character into one '_'. "My PC"
  // gives "My_PC", and a two-byte "é" gives a single '_'. Different names can end up as the same
  // key.
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // One '_' per character; a byte that begins no valid sequence is a character of its own.
    std::size_t len = 1;
    (void)text::decode_utf8_at(raw, i, len);
    i += len;
    // Each pass adds exactly one character, so testing for equality is enough to hold the key to
    // 96.
    if (out.size() == 96) break;
  }
  // Each input byte sequence yields at least one character, so "unknown" is returned just for
  // empty input.
  return out.empty() ? "unknown" : out;
}


}  // namespace quarrin::app
