/*
 * Runs a peer link over a LinkBackend: control messages, service streams, datagrams and loss
 * feedback. A control message is encoded once under a fresh sequence number and always written to
 * the reliable stream, sometimes after a datagram copy and timed repeats with the same number. The
 * receiving side drops the copies by that number before it decodes, then passes input messages
 * through a guard that looks at whether the preceding number has arrived. Pong reports feed the
 * loss estimate that decides about later datagram copies. Waiting link operations hold a shared
 * pointer to the connection, so it must be owned by a shared_ptr.
 */
#include "quarrin/lanthe/connection.hpp"

#include <atomic>
#include <mutex>

#include "backend.hpp"
#include "quarrin/lanthe/control_rules.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"
#include "quarrin/runtime/time.hpp"

namespace quarrin::lanthe {

namespace detail {

// The control channel's receiving state and counters (short mutexes, never held together or
// across a suspension).
struct ConnectionState {
  // Starts at 1, so the first frame has no predecessor to look for.
  std::atomic<std::uint64_t> next_control_seq{1};
  std::mutex dedup_mu;
  SeqDeduplicator dedup{kControlDedupWindow};
  std::mutex guard_mu;
  CausalInputGuard guard;
  // Held through the whole wait for a message, so concurrent recv_control calls take turns; the
  // two plain mutexes cover only brief steps inside that wait.
  rt::AsyncMutex recv_mu;
  std::atomic<std::uint64_t> datagrams_sent{0};
};

}  // namespace detail

// The switch has no default, so compilers that check enum switches can point out a channel added
// without a priority. A value outside the enum gets 0, below every named channel.
int channel_priority(peer::ChannelId channel) noexcept {
  switch (channel) {
    case peer::ChannelId::Control: return 100;
    case peer::ChannelId::Video: return 70;
    case peer::ChannelId::AudioCursor: return 80;
    case peer::ChannelId::Clipboard: return 40;
    case peer::ChannelId::Terminal: return 50;
    case peer::ChannelId::BulkData: return 10;
  }
  return 0;
}

namespace {

// Reads exactly out.size() bytes; false when the source ended first.
rt::awaitable<bool> read_exact(ByteSource& source, std::span<std::uint8_t> out) {
  // An empty `out` succeeds without touching the source.
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = 0;
    try {
      const std::optional<std::size_t> now = source.try_read_some(out.subspan(got));
      n = now ? *now : co_await source.read_some(out.subspan(got));
    } catch (const TransportError& e) {
      // Other kinds are turned into Io with the same text, so callers meet one kind for any failed
      // read.
      if (e.kind() == TransportError::Kind::Io) throw;
      throw TransportError::io(e.text());
    }
    // Zero bytes means the end of the source; whatever was already read into `out` is not
    // reported.
    if (n == 0) co_return false;
    got += n;
  }
  co_return true;
}

// Takes everything by value, as it runs detached after send_control has moved on; the shared state
// keeps the counter alive even when the connection is gone.
rt::awaitable<void> repeat_datagram(std::function<bool(const std::vector<std::uint8_t>&)> send,
                                    std::vector<std::uint8_t> datagram, std::vector<std::chrono::microseconds> pauses,
                                    std::shared_ptr<detail::ConnectionState> state) {
  for (const auto pause : pauses) {
    // The pauses add up: 5 ms and 10 ms send copies about 5 and 15 ms after the start.
    co_await rt::sleep(pause);
    if (!send(datagram)) co_return;
    state->datagrams_sent.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

// Reads the fixed header, then as many payload bytes as it announces. After a throw the source may
// stand in the middle of a frame, so it can't be relied on to yield further frames.
rt::awaitable<peer::WireFrame> read_wire_frame(ByteSource& source) {
  std::uint8_t header[peer::WIRE_HEADER_LEN];
  const bool whole = co_await read_exact(source, header);
  // Also thrown when the source ends part-way through the header, not just between frames.
  if (!whole) throw TransportError::io(std::string(kStreamEndedBeforeFrame));
  auto h = peer::WireFrame::decode_header(header);
  if (!h) throw TransportError::protocol(h.error());
  std::vector<std::uint8_t> payload(h->payload_len, 0);
  if (!payload.empty()) {
    const bool complete = co_await read_exact(source, payload);
    if (!complete) throw TransportError::io("stream ended inside a frame payload");
  }
  peer::WireFrame frame = peer::WireFrame::make(h->channel, h->flags, h->seq, std::move(payload));
  // make() is not given a version, so the received one is put back here.
  frame.version = h->version;
  co_return frame;
}

// --- Service streams ----------------------------------------------------------------------

// Bytes that fit go in at once, without the awaitable road through the transport: one
// keystroke, one reply, one chunk of a tunnel each.
rt::awaitable<void> ServiceSendStream::write(std::span<const std::uint8_t> bytes) const {
  // The local copy lives in the coroutine frame, so the wait does not reach back through `this`.
  // `bytes` is only a view: the caller must keep the data until the write is done.
  auto half = half_;
  if (half->try_write(bytes)) co_return;
  co_await half->write(bytes, false);
}

rt::awaitable<void> ServiceSendStream::write_whole(std::vector<std::uint8_t> bytes) const {
  auto half = half_;
  // A refused attempt must leave `bytes` intact, because the awaited write sends the same vector.
  if (half->try_write_owned(bytes)) co_return;
  co_await half->write(bytes, true);
}

void ServiceSendStream::finish() const { half_->finish(); }
void ServiceSendStream::reset(std::uint64_t code) const { half_->reset(code); }
void ServiceSendStream::set_priority(std::int32_t priority) const { half_->set_priority(priority); }

rt::awaitable<std::size_t> ServiceRecvStream::read_some(std::span<std::uint8_t> out) {
  auto half = half_;
  // An empty optional means it would wait or fail, so the awaited form does the waiting or throws
  // the error; a value of 0 is a real result, the end of the stream.
  if (const auto now = half->try_read_some(out)) co_return *now;
  co_return co_await half->read_some(out);
}

std::optional<std::size_t> ServiceRecvStream::try_read_some(std::span<std::uint8_t> out) {
  return half_->try_read_some(out);
}

void ServiceRecvStream::stop(std::uint64_t code) const { half_->stop(code); }

// A message that cannot be encoded is a Protocol error and writes nothing; any transport failure
// while writing comes out as Io.
rt::awaitable<void> ServiceStream::send_message(const peer::WireMessage& message, std::uint64_t seq) {
  auto frame = message.encode_frame(seq);
  if (!frame) throw TransportError::protocol(frame.error());
  try {
    co_await send.write_whole(std::move(frame).value());
  } catch (const TransportError& e) {
    throw TransportError::io(e.text());
  }
}

rt::awaitable<peer::WireFrame> ServiceStream::recv_frame() { co_return co_await read_wire_frame(recv); }

rt::awaitable<peer::WireMessage> ServiceStream::recv_message() {
  peer::WireFrame frame = co_await read_wire_frame(recv);
  auto message = peer::WireMessage::from_wire_frame(frame);
  if (!message) throw TransportError::protocol(message.error());
  co_return std::move(message).value();
}

// --- The link -------------------------------------------------------------------------------

LantheConnection::LantheConnection(std::unique_ptr<detail::LinkBackend> backend, peer::ConnectionPath path,
                                   LantheConfig config)
    : state_(std::make_shared<detail::ConnectionState>()),
      backend_(std::move(backend)),
      path_(path),
      config_(std::move(config)),
      established_at_(std::chrono::steady_clock::now()),
      feedback_(backend_->carries_datagrams() ? backend_->counters() : PathCounters{}) {
  // Read once, at construction; without a peer key the fingerprint is not computed.
  peer_public_key_ = backend_->peer_key();
  if (peer_public_key_) peer_fingerprint_ = peer::crypto::pubkey_fingerprint(*peer_public_key_);
}

// Operations still waiting hold the connection, so dropping the last outside pointer does not get
// here while a recv_control is pending; close() is the way to end the link then.
LantheConnection::~LantheConnection() { backend_->close(""); }

rt::awaitable<std::uint64_t> LantheConnection::send_control(const peer::ControlMsg& message) {
  auto self = shared_from_this();
  // The number is used up even if encoding fails, so a receiver can see gaps.
  const std::uint64_t seq = state_->next_control_seq.fetch_add(1, std::memory_order_relaxed);
  auto frame = peer::WireMessage{message}.to_wire_frame(seq);
  if (!frame) throw TransportError::protocol(frame.error());
  std::vector<std::uint8_t> bytes = frame->encode();
  if (backend_->carries_datagrams()) {
    const float loss = refresh_closed_loop_loss();
    // Eligible messages get a datagram copy at any loss, others from 0.5 % on. The added 1 is the
    // kind byte: with a limit of 1200, a frame of 1199 bytes fits and one of 1200 travels on the
    // stream only.
    if (config_.control_datagrams && (is_datagram_eligible(message) || loss >= 0.5f) &&
        1 + bytes.size() <= backend_->max_datagram_size()) {
      std::vector<std::uint8_t> datagram;
      datagram.reserve(1 + bytes.size());
      datagram.push_back(3);
      datagram.insert(datagram.end(), bytes.begin(), bytes.end());
      try {
        backend_->send_datagram(datagram);
        state_->datagrams_sent.fetch_add(1, std::memory_order_relaxed);
      } catch (const TransportError&) {
        // The stream copy decides the outcome.
      }
      // Repeats are scheduled even when the first copy threw, and end at the first refused send.
      // At 1 % loss there is one datagram and no repeat, since the schedule begins at 3 %.
      const auto& pauses = config_.control_repeats.for_loss(loss);
      if (!pauses.empty())
        rt::spawn(backend_->executor(),
                  repeat_datagram(backend_->datagram_sender(), std::move(datagram), pauses, state_))
            .detach();
    }
  }
  // Always, also after a datagram copy; the frame goes in whole or not at all, so a caller's
  // deadline can never leave half of it on the stream.
  co_await backend_->send_control_bytes(std::move(bytes));
  co_return seq;
}

rt::awaitable<peer::ControlMsg> LantheConnection::recv_control() {
  auto self = shared_from_this();
  auto guard = co_await state_->recv_mu.lock();
  // Goes round again after a duplicate or an input the guard did not let through; inputs that have
  // become due are handed out before another frame is awaited.
  for (;;) {
    {
      std::lock_guard lock(state_->guard_mu);
      if (auto due = state_->guard.take_due()) co_return std::move(*due);
    }
    peer::WireFrame frame = co_await backend_->recv_control_frame();
    if (auto message = process_incoming_control_frame(frame)) co_return std::move(*message);
  }
}

std::optional<peer::ControlMsg> LantheConnection::process_incoming_control_frame(const peer::WireFrame& frame) {
  bool predecessor_seen = false;
  {
    // Recording and looking up the predecessor share one lock, so both see the same window. The
    // number is recorded before decoding, so a later copy of a malformed frame is dropped rather
    // than raising the error again.
    std::lock_guard lock(state_->dedup_mu);
    if (!state_->dedup.record(frame.seq)) return std::nullopt;
    // Numbers 0 and 1 and marked ones count as having their predecessor; number 7 needs 6 to be in
    // the window.
    predecessor_seen = frame.seq < 2 || (frame.seq & kMarkedSeqBit) != 0 || state_->dedup.contains(frame.seq - 1);
  }
  auto message = peer::WireMessage::from_wire_frame(frame);
  if (!message) throw TransportError::protocol(message.error());
  auto* control = std::get_if<peer::ControlMsg>(&message->value);
  if (!control)
    throw TransportError::unexpected_message("expected ControlMsg on Stream 0, got " +
                                             std::string(peer::diagnostic_name(message->channel())));
  if (auto* pong = std::get_if<peer::ControlMsg::Pong>(&control->value)) {
    // A zero sent_us marks recv_us as a burst length times 100: 250 means 2.5. Outside 100 to
    // 3200, or in an ordinary pong, 1.5 is used. The loss is scaled likewise, so 125 is 1.25 %.
    const bool burst_report = pong->sent_us == 0 && pong->recv_us >= 100 && pong->recv_us <= 3200;
    report_peer_loss_and_burst(static_cast<float>(pong->loss_pct_x100) / 100.0f,
                               burst_report ? static_cast<float>(pong->recv_us) / 100.0f : 1.5f);
  }
  if (std::holds_alternative<peer::ControlMsg::Input>(control->value)) {
    std::lock_guard lock(state_->guard_mu);
    // May return nothing, which recv_control treats like a duplicate and keeps reading.
    return state_->guard.admit(frame.seq, predecessor_seen, std::move(*control));
  }
  return std::move(*control);
}

rt::awaitable<ServiceStream> LantheConnection::open_service_stream(peer::ChannelId channel) {
  auto self = shared_from_this();
  co_return co_await backend_->open_service_stream(channel);
}

rt::awaitable<ServiceStream> LantheConnection::accept_service_stream() {
  auto self = shared_from_this();
  co_return co_await backend_->accept_service_stream();
}

void LantheConnection::send_datagram(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // Kind 3 is refused because send_control uses it for its own frames.
  if (kind < 1 || kind > 2)
    throw TransportError::quic_datagram("datagram kind " + std::to_string(kind) + " is not sendable here");
  if (!backend_->carries_datagrams()) throw TransportError::quic_datagram("datagrams not supported by this link");
  std::vector<std::uint8_t> datagram;
  datagram.reserve(1 + payload.size());
  datagram.push_back(kind);
  datagram.insert(datagram.end(), payload.begin(), payload.end());
  backend_->send_datagram(std::move(datagram));
}

rt::awaitable<std::optional<std::vector<std::uint8_t>>> LantheConnection::recv_datagram(std::uint8_t kind) {
  auto self = shared_from_this();
  co_return co_await backend_->recv_datagram(kind);
}

// The limit includes the kind byte, so a payload for send_datagram must be at least one byte
// shorter. Zero means the link carries no datagrams.
std::size_t LantheConnection::max_datagram_size() {
  return backend_->carries_datagrams() ? backend_->max_datagram_size() : 0;
}

// Not a pure read: with datagrams, each call feeds the transport's round-trip time to the
// feedback. Without them the flow is reversed, and the smoothed value fills both the current and
// the minimum time.
LinkStats LantheConnection::stats() {
  LinkStats s = backend_->stats();
  if (backend_->carries_datagrams()) {
    feedback_.feed_rtt(s.rtt_ms);
  } else {
    const auto h = feedback_.health();
    s.rtt_ms = h.smoothed_rtt_ms;
    s.min_rtt_ms = h.smoothed_rtt_ms;
  }
  return s;
}

bool LantheConnection::is_closed() const { return backend_->is_closed(); }
void LantheConnection::close(std::string_view reason) { backend_->close(reason); }
SocketAddress LantheConnection::remote_address() const { return backend_->remote_address(); }

// Updates the estimate from the current counters as well as returning it; send_control calls it
// for each message on a datagram link.
float LantheConnection::refresh_closed_loop_loss() {
  if (!backend_->carries_datagrams()) return 0;
  return feedback_.refresh(backend_->counters(), backend_->rtt_ms());
}

void LantheConnection::report_peer_loss_and_burst(float loss_pct, float burst) {
  feedback_.report_peer(loss_pct, burst);
}

float LantheConnection::observed_rx_loss_pct() {
  if (!backend_->carries_datagrams()) return 0;
  return feedback_.observed_rx_loss_pct(backend_->counters());
}

// Counts first copies and repeats of control frames, not send_datagram traffic. Relaxed order is
// enough for a plain tally.
std::uint64_t LantheConnection::control_datagrams_sent() const noexcept {
  return state_->datagrams_sent.load(std::memory_order_relaxed);
}

}  // namespace quarrin::lanthe
