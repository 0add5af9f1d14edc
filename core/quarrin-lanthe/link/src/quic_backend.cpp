/*
 * Runs a link over one established QUIC connection. A spawned reader task turns the control
 * stream's bytes into frames and queues them, while the connection's datagram sink sorts incoming
 * datagrams into three queues by their first byte. Receiving a control frame merges the kind 3
 * datagrams with the control stream's frames, and one shared Notify wakes it for both. A second
 * task waits for the connection to end and then closes the datagram queues. Service streams run
 * over the same connection and begin with a single byte that names their channel.
 */
#include "quic_backend.hpp"

#include <variant>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ControlItem = std::variant<peer::WireFrame, TransportError>;

// Queue sizes of a QUIC link.
constexpr std::size_t kControlFrames = 1024;
constexpr std::size_t kKind1Datagrams = 4096;
constexpr std::size_t kKind2Datagrams = 1024;
constexpr std::size_t kKind3Datagrams = 1024;

class QuicHalf final : public StreamHalf {
 public:
  explicit QuicHalf(std::shared_ptr<quic::Stream> s) : s_(std::move(s)) {}
  rt::awaitable<void> write(std::span<const std::uint8_t> bytes, bool whole) override {
    // The local copy keeps the stream alive while the write is suspended, even if this half is
    // destroyed meanwhile. The reads below do the same.
    auto s = s_;
    co_await s->write(bytes, whole);
  }
  void finish() override { s_->finish(); }
  void reset(std::uint64_t code) override { s_->reset(code); }
  void set_priority(std::int32_t priority) override { s_->set_priority(priority); }
  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override {
    auto s = s_;
    co_return co_await s->read_some(out);
  }
  void stop(std::uint64_t code) override { s_->stop(code); }
  std::optional<std::size_t> try_read_some(std::span<std::uint8_t> out) override { return s_->try_read_some(out); }
  bool try_write(std::span<const std::uint8_t> bytes) override { return s_->try_write(bytes, nullptr); }
  // Hands over the vector itself beside the view of its bytes; try_write has only a borrowed span,
  // so it passes null there.
  bool try_write_owned(std::vector<std::uint8_t>& owned) override { return s_->try_write(owned, &owned); }

 private:
  std::shared_ptr<quic::Stream> s_;
};

// The control stream's receive half as a byte source for the frame reader.
class ControlSource final : public ByteSource {
 public:
  explicit ControlSource(std::shared_ptr<quic::Stream> s) : s_(std::move(s)) {}
  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override {
    auto s = s_;
    co_return co_await s->read_some(out);
  }

 private:
  std::shared_ptr<quic::Stream> s_;
};

// Where the connection's datagrams go, by kind byte. Senders are dropped when the connection
// ends, so the receivers then see their queues closed.
struct DatagramQueues {
  // Guards the senders, which offer uses from the datagram sink and close resets from the watcher
  // task.
  std::mutex mu;
  // Indexed by kind byte minus one; an entry is empty once close has run.
  std::optional<rt::mpsc::Sender<Bytes>> kind[3];
  std::shared_ptr<rt::Notify> arrivals;

  void offer(std::span<const std::uint8_t> d) {
    // The empty test must come first, as d[0] is read right after it. A datagram {3, 0x10, 0x20}
    // passes, picks kind[2] and queues {0x10, 0x20}; one that starts with 0 or 4 is ignored.
    if (d.empty() || d[0] < 1 || d[0] > 3) return;
    std::lock_guard lock(mu);
    auto& tx = kind[d[0] - 1];
    if (!tx) return;
    // Never waits: a full queue drops the datagram.
    if (tx->try_send(Bytes(d.begin() + 1, d.end())) == rt::mpsc::SendResult::Ok && d[0] == 3) arrivals->notify_one();
  }
  void close() {
    std::lock_guard lock(mu);
    for (auto& tx : kind) tx.reset();
    // Wakes a waiting recv_control_frame so that it polls again and notices the closed kind 3
    // queue.
    arrivals->notify_one();
  }
};

rt::awaitable<void> control_reader(std::shared_ptr<quic::Stream> stream, rt::mpsc::Sender<ControlItem> tx,
                                   std::shared_ptr<rt::Notify> arrivals) {
  ControlSource source(stream);
  for (;;) {
    std::optional<ControlItem> item;
    bool last = false;
    try {
      item.emplace(co_await read_wire_frame(source));
    } catch (const TransportError& e) {
      // The error is only stored here, since C++ allows no co_await inside a catch handler. The
      // send below queues it behind the frames already read, so the receiver gets those first.
      item.emplace(e);
      last = true;
    }
    const bool sent = co_await tx.send(std::move(*item));
    arrivals->notify_one();
    if (!sent || last) break;
  }
  // Dropping the sender closes the queue after the last item.
  tx = {};
  // A receiver woken by the notification in the loop may have polled before the sender was dropped
  // and gone back to sleep. This one makes it look again and find the queue closed.
  arrivals->notify_one();
}

rt::awaitable<void> datagram_watch(std::shared_ptr<quic::Conn> conn, std::shared_ptr<DatagramQueues> queues) {
  co_await conn->closed();
  queues->close();
}

class QuicBackend final : public LinkBackend {
 public:
  QuicBackend(std::shared_ptr<EndpointOwner> owner, std::shared_ptr<quic::Conn> conn,
              std::shared_ptr<quic::Stream> control)
      : owner_(std::move(owner)), conn_(std::move(conn)), control_(std::move(control)) {
    arrivals_ = std::make_shared<rt::Notify>();
    queues_ = std::make_shared<DatagramQueues>();
    queues_->arrivals = arrivals_;
    auto k1 = rt::mpsc::channel<Bytes>(kKind1Datagrams);
    auto k2 = rt::mpsc::channel<Bytes>(kKind2Datagrams);
    auto k3 = rt::mpsc::channel<Bytes>(kKind3Datagrams);
    queues_->kind[0] = std::move(k1.first);
    queues_->kind[1] = std::move(k2.first);
    queues_->kind[2] = std::move(k3.first);
    kind_rx_[0] = std::move(k1.second);
    kind_rx_[1] = std::move(k2.second);
    kind_rx_[2] = std::move(k3.second);
    auto ctrl = rt::mpsc::channel<ControlItem>(kControlFrames);
    control_rx_ = std::move(ctrl.second);
    // Installed only after the senders and arrivals are in place, because offer may run from here
    // on. The lambda shares ownership of the queues and doesn't capture this, so it stays valid if
    // it outlives the backend.
    conn_->set_datagram_sink([q = queues_](std::span<const std::uint8_t> d) { q->offer(d); });
    const auto ex = owner_->endpoint->executor();
    // The task takes the only control sender, so the queue closes when the reader ends.
    reader_ = rt::spawn(ex, control_reader(control_, std::move(ctrl.first), arrivals_));
    watcher_ = rt::spawn(ex, datagram_watch(conn_, queues_));
  }

  ~QuicBackend() override {
    // Both tasks hold shared pointers and never this, so neither can touch a destroyed backend
    // while it is being aborted.
    conn_->close(0, "");
    reader_.abort();
    watcher_.abort();
  }

  bool carries_datagrams() const override { return true; }

  rt::awaitable<void> send_control_bytes(std::vector<std::uint8_t> bytes) override {
    // Held across the whole write, so the bytes of two concurrent senders can't interleave on the
    // control stream.
    auto guard = co_await send_mu_.lock();
    co_await control_->write(bytes, true);
  }

  rt::awaitable<peer::WireFrame> recv_control_frame() override {
    // Admits one receiver at a time; datagrams_closed_, kind_rx_[2] and control_rx_ are used only
    // under this lock.
    auto guard = co_await recv_mu_.lock();
    for (;;) {
      // Taken before the queues are polled, so that an arrival between the polls and the co_await
      // at the end isn't missed.
      auto wait = arrivals_->notified();
      if (!datagrams_closed_) {
        // Datagrams are polled before the stream. If both queues hold a frame, the datagram's is
        // returned now and the stream's on a later call, so no order is kept between the two
        // sources.
        auto d = kind_rx_[2].try_recv();
        if (d.has_value()) {
          auto frame = peer::WireFrame::decode(*d);
          if (frame) co_return std::move(frame).value();
          continue;  // not a frame: dropped
        }
        // Remembered so that later passes skip the dead queue; frames from the control stream are
        // still delivered.
        if (d.is_closed()) datagrams_closed_ = true;
      }
      auto item = control_rx_.try_recv();
      if (item.has_value()) {
        auto v = std::move(item).value();
        // The reader's stored failure surfaces here, once the frames queued ahead of it have been
        // taken. Later calls find the queue closed and throw channel_closed instead.
        if (auto* e = std::get_if<TransportError>(&v)) throw *e;
        co_return std::get<peer::WireFrame>(std::move(v));
      }
      if (item.is_closed())
        throw TransportError::channel_closed(datagrams_closed_ ? "control channel closed" : "control stream closed");
      co_await std::move(wait);
    }
  }

  std::size_t max_datagram_size() override { return conn_->max_datagram_size(); }

  void send_datagram(std::vector<std::uint8_t> datagram) override { conn_->send_datagram(std::move(datagram)); }

  std::function<bool(const std::vector<std::uint8_t>&)> datagram_sender() override {
    // Captures the connection and not this, so the function may be kept longer than the backend. A
    // failed send becomes false instead of an exception.
    return [conn = conn_](const std::vector<std::uint8_t>& d) {
      try {
        conn->send_datagram(d);
        return true;
      } catch (const TransportError&) {
        return false;
      }
    };
  }

  rt::awaitable<std::optional<std::vector<std::uint8_t>>> recv_datagram(std::uint8_t kind) override {
    // Kind 3 belongs to recv_control_frame, and kind 0 would index before the arrays. Each
    // remaining kind has its own mutex, so a wait for kind 1 doesn't block a wait for kind 2.
    if (kind < 1 || kind > 2)
      throw TransportError::quic_datagram("datagram kind " + std::to_string(kind) + " is not readable here");
    auto guard = co_await kind_mu_[kind - 1].lock();
    co_return co_await kind_rx_[kind - 1].recv();
  }

  rt::awaitable<ServiceStream> open_service_stream(peer::ChannelId channel) override {
    auto conn = conn_;
    auto stream = co_await conn->open_bidi();
    stream->set_priority(channel_priority(channel));
    const std::uint8_t id = static_cast<std::uint8_t>(channel);
    // The id lives in the coroutine frame, so the span stays valid while the write is suspended.
    // This byte must go out before any service data, as accept_service_stream reads it first.
    co_await stream->write(std::span<const std::uint8_t>(&id, 1), true);
    auto half = quic_stream_half(stream);
    co_return ServiceStream{ServiceSendStream(half), ServiceRecvStream(half), channel};
  }

  rt::awaitable<ServiceStream> accept_service_stream() override {
    auto conn = conn_;
    for (;;) {
      auto stream = co_await conn->accept_bidi();
      std::uint8_t id = 0xff;
      const std::size_t n = co_await stream->read_some(std::span<std::uint8_t>(&id, 1));
      // A stream that ends before its first byte gives n == 0 and is refused. An id of 3 returns a
      // stream for channel 3; an id of 9 gets the stream stopped and reset, and the loop waits for
      // the next one.
      if (n == 1 && id >= 1 && id <= 5) {
        auto half = quic_stream_half(stream);
        co_return ServiceStream{ServiceSendStream(half), ServiceRecvStream(half), static_cast<peer::ChannelId>(id)};
      }
      stream->stop(0);  // no channel byte, or not a service channel: not a stream of ours
      stream->reset(0);
    }
  }

  PathCounters counters() override {
    const auto s = conn_->stats();
    return {s.packets_sent, s.packets_lost};
  }

  // Divides the tick count by a million, so 25,000,000 ticks give 25.0 ms.
  float rtt_ms() override { return static_cast<float>(conn_->stats().rtt.count()) / 1e6f; }

  LinkStats stats() override {
    const auto s = conn_->stats();
    LinkStats out;
    out.congestion_window = s.cwnd;
    out.bytes_sent = s.bytes_sent;
    out.bytes_received = s.bytes_received;
    out.packets_sent = s.packets_sent;
    out.packets_lost = s.packets_lost;
    out.rtt_ms = static_cast<float>(s.rtt.count()) / 1e6f;
    out.min_rtt_ms = static_cast<float>(s.min_rtt.count()) / 1e6f;
    // With nothing sent the result is 0, which avoids a division by zero; 3 lost out of 200 sent
    // gives 1.5.
    out.loss_pct =
        s.packets_sent ? 100.0f * static_cast<float>(s.packets_lost) / static_cast<float>(s.packets_sent) : 0;
    // Clamped before narrowing: 70000 would otherwise wrap to 4464, and here becomes 65535.
    out.mtu = static_cast<std::uint16_t>(std::min<std::size_t>(s.mtu, 65535));
    return out;
  }

  bool is_closed() override { return conn_->is_closed(); }
  void close(std::string_view reason) override { conn_->close(0, reason); }
  SocketAddress remote_address() override { return conn_->remote_address(); }
  std::optional<peer::crypto::PublicKey> peer_key() override { return conn_->peer_key(); }
  rt::any_executor executor() override { return owner_->endpoint->executor(); }

 private:
  std::shared_ptr<EndpointOwner> owner_;
  std::shared_ptr<quic::Conn> conn_;
  std::shared_ptr<quic::Stream> control_;
  std::shared_ptr<rt::Notify> arrivals_;
  std::shared_ptr<DatagramQueues> queues_;
  rt::mpsc::Receiver<Bytes> kind_rx_[3];
  rt::AsyncMutex kind_mu_[2];
  rt::mpsc::Receiver<ControlItem> control_rx_;
  bool datagrams_closed_ = false;
  rt::AsyncMutex send_mu_;
  rt::AsyncMutex recv_mu_;
  rt::JoinHandle<void> reader_;
  rt::JoinHandle<void> watcher_;
};

}  // namespace

std::shared_ptr<StreamHalf> quic_stream_half(std::shared_ptr<quic::Stream> stream) {
  return std::make_shared<QuicHalf>(std::move(stream));
}

std::unique_ptr<LinkBackend> make_quic_backend(std::shared_ptr<EndpointOwner> owner, std::shared_ptr<quic::Conn> conn,
                                               std::shared_ptr<quic::Stream> control) {
  return std::make_unique<QuicBackend>(std::move(owner), std::move(conn), std::move(control));
}

}  // namespace quarrin::lanthe::detail
