/*
 * Carries many streams and control frames over one ordered TLS connection, and takes in datagrams,
 * by cutting everything into packets with a nine-byte header. start() builds one shared state and
 * two detached tasks around it: the writer drains the send queue onto the connection, the reader
 * sorts incoming packets into per-stream buffers and bounded channels. Each stream queues outgoing
 * data under a send window and grants the peer more room as its own reader takes bytes. On close,
 * the queue is shut first and the registered streams are ended after it. A small backend at the
 * end fits the session to the link interface.
 */
#include "quarrin/lanthe/relay/tcp_mux.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "backend.hpp"
#include "quarrin/lanthe/error.hpp"
#include "quarrin/peer/error.hpp"
#include "quarrin/runtime/mpsc.hpp"
#include "quarrin/runtime/sync.hpp"
#include "quarrin/runtime/task.hpp"

namespace quarrin::lanthe {
namespace detail {

using Bytes = std::vector<std::uint8_t>;
using ControlItem = std::variant<peer::WireFrame, TransportError>;

// These values are the first byte of each packet on the wire, so both ends must agree on them. The
// two datagram kinds also have to stay adjacent, because kind - 2 picks the channel and its lock.
enum : std::uint8_t {
  kControl = 1,
  kDatagram2 = 2,
  kDatagram3 = 3,
  kOpen = 16,
  kData = 17,
  kFin = 18,
  kReset = 19,
  kWindow = 20,
  kClose = 255,
};

// Lengths count items, not bytes. The reader task awaits a place in the control queue but only
// tries the datagram and accept queues: a datagram that is not taken is lost, a stream that is not
// taken is reset with code 2.
constexpr std::size_t kControlQueue = 1024;
constexpr std::size_t kDatagram2Queue = 8;
constexpr std::size_t kDatagram3Queue = 128;
constexpr std::size_t kAcceptQueue = 128;
constexpr const char* kSessionClosed = "TCP-443 mux session closed";

// Codes are 64-bit in the stream interface but four bytes on the wire. Clamping keeps a large code
// large: 0x100000005 becomes 0xFFFFFFFF, where a plain cast would give 5.
std::uint32_t saturate(std::uint64_t code) {
  return code > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(code);
}

std::vector<std::uint8_t> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// Has no size check of its own, so callers test for at least four bytes first; anything after the
// fourth is ignored.
std::uint32_t read_be32(const std::vector<std::uint8_t>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// What one stream may still send when the peer opens windows: the peer's first window plus what
// its reader has granted since, less what was queued. A peer that announced no window is never
// waited for (it resets a stream past its buffer instead, as before).
struct SendWindow {
  // Counted from the stream's first byte even while the peer has announced no window, so a window
  // that arrives later is charged with what already went out.
  std::uint64_t sent = 0;
  std::uint64_t granted = 0;
  bool unlimited = false;  // the peer's reader is gone: it drops what comes
};

struct Packet {
  std::uint8_t kind = 0;
  std::uint32_t id = 0;
  Bytes payload;
};

// Everything waiting to go out, in two lanes under one mutex. Control, open, reset and window
// packets use `high`; data and FIN use `normal`, which keeps a FIN behind the data of its stream.
struct TxQueue {
  std::mutex mu;
  std::deque<Packet> high;
  std::deque<Packet> normal;
  // Payload bytes of the kData packets in `normal` and nothing else. Code that changes that deque
  // must keep this in step, since it decides when stream writers pause and resume.
  std::uint64_t queued = 0;
  // `closing` refuses new packets while those already queued still go out; `hard_closed` ends
  // sending as well and is only set when `closing` is true.
  bool closing = false;
  bool hard_closed = false;
  std::optional<Packet> close_packet;  // sent after the finished streams' data
  std::uint32_t peer_window = 0;       // each stream's first window at the peer; 0: it opens none
  std::unordered_map<std::uint32_t, std::shared_ptr<SendWindow>> windows;
  rt::Notify writer;  // a stored permit never loses a wake-up
  rt::Notify room;    // stream writers waiting for the queue to drain or a window

  // Throws once the queue is closing, while the other enqueue calls return quietly. enqueue_fin
  // and enqueue_window are reached from ~MuxHalf, where an escaping exception would terminate the
  // process.
  void enqueue_hi(Packet p) {
    {
      std::lock_guard lock(mu);
      if (closing || hard_closed) throw TransportError::channel_closed(kSessionClosed);
      high.push_back(std::move(p));
    }
    writer.notify_one();
  }
  void enqueue_fin(std::uint32_t id) {
    {
      std::lock_guard lock(mu);
      if (closing || hard_closed) return;
      normal.push_back(Packet{kFin, id, {}});
    }
    writer.notify_one();
  }
  // May overtake data still queued for the same stream. The receiving end takes the stream out of
  // its map on a reset, so data that follows finds no entry and is dropped.
  void enqueue_reset(std::uint32_t id, std::uint32_t code) {
    {
      std::lock_guard lock(mu);
      if (closing || hard_closed) return;
      high.push_back(Packet{kReset, id, be32(code)});
    }
    writer.notify_one();
  }
  // More room for the peer's writer on stream `id`; nullopt: no limit any more. Ahead of data,
  // so a grant never waits behind the bytes it would let through.
  void enqueue_window(std::uint32_t id, std::optional<std::uint32_t> grant) {
    {
      std::lock_guard lock(mu);
      if (closing || hard_closed) return;
      high.push_back(Packet{kWindow, id, grant ? be32(*grant) : Bytes{}});
    }
    writer.notify_one();
  }
  // The peer's reader granted more on stream `id` (id 0: the peer's first window for every stream).
  void peer_granted(std::uint32_t id, const Bytes& payload) {
    {
      std::lock_guard lock(mu);
      // Only the first announcement counts. No writer needs waking for it, because none waits for
      // a window while peer_window is 0.
      if (id == 0) {
        if (payload.size() >= 4 && peer_window == 0) peer_window = read_be32(payload);
        return;
      }
      auto it = windows.find(id);
      if (it == windows.end()) return;
      if (payload.size() >= 4)
        it->second->granted += read_be32(payload);
      else
        it->second->unlimited = true;
    }
    room.notify_waiters();
  }
  // Drops everything unsent, a pending close packet included. Both wake-ups are needed: the writer
  // task then gets nullopt and finishes, and stream writers parked on `room` find the flags set
  // and throw.
  void mark_hard_closed() {
    {
      std::lock_guard lock(mu);
      closing = true;
      hard_closed = true;
      high.clear();
      normal.clear();
      close_packet.reset();
      queued = 0;
    }
    writer.notify_one();
    room.notify_waiters();
  }
  // The next packet and whether more wait; nothing once the queue is finished.
  rt::awaitable<std::optional<std::pair<Packet, bool>>> next_packet() {
    for (;;) {
      bool wake_room = false;
      std::optional<std::pair<Packet, bool>> out;
      std::optional<rt::awaitable<void>> wait;
      {
        std::lock_guard lock(mu);
        if (hard_closed) co_return std::nullopt;
        // The close packet leaves only when both lanes are empty, which is what lets kept data go
        // out ahead of it.
        if (!high.empty()) {
          out.emplace(std::move(high.front()), false);
          high.pop_front();
        } else if (!normal.empty()) {
          out.emplace(std::move(normal.front()), false);
          normal.pop_front();
          if (out->first.kind == kData) {
            const auto n = out->first.payload.size();
            queued = queued > n ? queued - n : 0;
            wake_room = queued < kMuxQueueResume;
          }
        } else if (close_packet) {
          out.emplace(std::move(*close_packet), false);
          close_packet.reset();
        } else if (closing) {
          hard_closed = true;
          co_return std::nullopt;
        } else {
          // Requested while the lock is held, so no packet can slip in between finding the lanes
          // empty and asking for the wake-up. The wait itself happens after the lock is released.
          wait.emplace(writer.notified());
        }
        // Worked out after the pop, so false means that this was the last packet for now and the
        // writer task should flush.
        if (out) out->second = !high.empty() || !normal.empty() || close_packet.has_value();
      }
      if (out) {
        if (wake_room) room.notify_waiters();
        co_return out;
      }
      co_await std::move(*wait);
    }
  }
};

// Receive side of one stream, filled by the reader task and drained by the MuxHalf. Setting `fin`
// or `reset` leaves the chunks in place, so a reader still gets what had arrived before it sees
// the end; overflow is the exception and clears them.
struct RxState {
  std::mutex mu;
  std::deque<Bytes> chunks;
  // Bytes of the front chunk already handed out. A 1000-byte chunk read into a 600-byte buffer
  // leaves 600 here and 400 to go; it returns to 0 when the front chunk is removed.
  std::size_t head_off = 0;
  std::uint64_t buffered = 0;
  std::optional<std::uint32_t> reset;
  bool fin = false;
  std::uint64_t unreported = 0;  // read since the last grant to the peer
  rt::Notify reader;

  // False when the buffer overflowed: the stream must be reset.
  bool push_data(Bytes bytes) {
    if (bytes.empty()) return true;
    bool ok = true;
    {
      std::lock_guard lock(mu);
      // Late data is dropped yet reported as accepted: false would make the reader task send a
      // reset for a stream that has already ended.
      if (fin || reset) return true;
      // Unread chunks are thrown away along with the new bytes, so the local reader gets an error
      // rather than a stream with a hole in it.
      if (buffered + bytes.size() > kMuxStreamBuffer) {
        chunks.clear();
        head_off = 0;
        buffered = 0;
        reset = 1;
        ok = false;
      } else {
        buffered += bytes.size();
        chunks.push_back(std::move(bytes));
      }
    }
    reader.notify_one();
    return ok;
  }
  void end() {
    {
      std::lock_guard lock(mu);
      fin = true;
    }
    reader.notify_one();
  }
};

// Routes incoming packets by stream id. Lookups hand out shared ownership, so an RxState stays
// valid for whoever found it even if another thread removes the entry meanwhile.
struct StreamMap {
  std::mutex mu;
  std::unordered_map<std::uint32_t, std::shared_ptr<RxState>> m;

  void insert(std::uint32_t id, std::shared_ptr<RxState> rx) {
    std::lock_guard lock(mu);
    m[id] = std::move(rx);
  }
  std::shared_ptr<RxState> find(std::uint32_t id) {
    std::lock_guard lock(mu);
    auto it = m.find(id);
    return it == m.end() ? nullptr : it->second;
  }
  std::shared_ptr<RxState> take(std::uint32_t id) {
    std::lock_guard lock(mu);
    auto it = m.find(id);
    if (it == m.end()) return nullptr;
    auto rx = std::move(it->second);
    m.erase(it);
    return rx;
  }
  // Removes the entry only when it is still `rx` (a later stream may have taken the id).
  void remove(std::uint32_t id, const RxState* rx) {
    std::lock_guard lock(mu);
    auto it = m.find(id);
    if (it != m.end() && it->second.get() == rx) m.erase(it);
  }
  // Empties the map in one step, so the caller can end the streams without holding this lock.
  std::unordered_map<std::uint32_t, std::shared_ptr<RxState>> take_all() {
    std::lock_guard lock(mu);
    return std::exchange(m, {});
  }
};

// Owned jointly by the session, its streams and the two tasks, so it outlives the session object
// until the tasks are done. The mutexes of the queue, the stream map and an RxState are never held
// together; keep it so, and their order cannot cause a deadlock.
struct MuxShared {
  TxQueue tx;
  StreamMap streams;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint32_t> next_id{1};
  rt::mpsc::Receiver<ControlItem> control_rx;
  rt::mpsc::Receiver<Bytes> dg_rx[2];
  rt::mpsc::Receiver<ServiceStream> accept_rx;
  // One lock per receiver: several callers may wait for the same queue, but only one at a time is
  // inside recv().
  rt::AsyncMutex control_mu;
  rt::AsyncMutex dg_mu[2];
  rt::AsyncMutex accept_mu;
  std::shared_ptr<RelayStream> stream;
};

// Both halves of one virtual stream. Its send half ends with FIN and its receive half stops
// when the last holder lets it go.
class MuxHalf final : public StreamHalf {
 public:
  MuxHalf(std::shared_ptr<MuxShared> s, std::uint32_t id, std::shared_ptr<RxState> rx)
      : s_(std::move(s)), id_(id), rx_(std::move(rx)), window_(std::make_shared<SendWindow>()) {
    // Grants are looked up by id and ignored when no window is registered, so this has to be in
    // place before the stream is handed out.
    std::lock_guard lock(s_->tx.mu);
    s_->tx.windows[id_] = window_;
  }
  ~MuxHalf() override {
    if (!finished_.exchange(true) && !reset_.load()) s_->tx.enqueue_fin(id_);
    if (!stopped_.load()) release_window();
    s_->streams.remove(id_, rx_.get());
    // Locked only now because enqueue_fin and release_window take the same non-recursive mutex.
    // The window is compared by pointer, since a newer stream may hold the id.
    std::lock_guard lock(s_->tx.mu);
    auto it = s_->tx.windows.find(id_);
    if (it != s_->tx.windows.end() && it->second == window_) s_->tx.windows.erase(it);
  }

  // Completes once all bytes are queued, not once they are sent. The span is read again after each
  // wait, so its memory must stay valid until then.
  rt::awaitable<void> write(std::span<const std::uint8_t> bytes, bool whole) override {
    auto s = s_;
    if (finished_.load() || reset_.load()) throw TransportError::io("TCP-443 virtual stream already closed");
    auto w = window_;
    std::size_t off = 0;
    while (off < bytes.size()) {
      std::optional<rt::awaitable<void>> wait;
      {
        std::lock_guard lock(s->tx.mu);
        if (s->tx.closing || s->tx.hard_closed) throw TransportError::io(kSessionClosed);
        const std::size_t remaining = bytes.size() - off;
        std::size_t allowed = remaining;
        if (s->tx.peer_window != 0 && !w->unlimited) {
          // The peer's reader has not read what it was sent: wait for its grant rather than
          // overflow its buffer. A whole piece waits until it fits (or the window is all open).
          const std::uint64_t limit = s->tx.peer_window + w->granted;
          // `sent` can lie above the limit, after a whole piece larger than the window or when the
          // window was announced late; the test keeps the unsigned subtraction from wrapping.
          const std::uint64_t open = limit > w->sent ? limit - w->sent : 0;
          // With a first window of 1000 and 1500 bytes left, a whole piece needs 1000 open and
          // then goes in entirely. That puts `sent` 500 past the limit, and the next write waits
          // until grants exceed the difference. With 300 open, a write that need not stay whole is
          // allowed 300.
          const std::uint64_t need = whole ? std::min<std::uint64_t>(remaining, s->tx.peer_window) : 1;
          allowed = open < need ? 0
                    : whole     ? remaining
                                : static_cast<std::size_t>(std::min<std::uint64_t>(open, remaining));
        }
        // The queue limit is tested only before adding, so a whole piece may push `queued` past
        // kMuxQueueHigh.
        if (allowed > 0 && s->tx.queued < kMuxQueueHigh) {
          // A whole piece goes in at once, so a cancelled caller never leaves part of it queued.
          const std::size_t end = off + allowed;
          do {
            // A write that need not stay whole adds one packet per pass and then gives up the
            // lock, which lets other streams' packets in between.
            const std::size_t n = std::min(kMuxMaxDataPacket, end - off);
            s->tx.normal.push_back(Packet{kData, id_, Bytes(bytes.begin() + off, bytes.begin() + off + n)});
            s->tx.queued += n;
            w->sent += n;
            off += n;
          } while (whole && off < end);
        } else {
          // Serves both reasons to wait, a full queue and a used-up window. After waking, the
          // closed flags and both limits are checked again from the top.
          wait.emplace(s->tx.room.notified());
        }
      }
      if (wait) {
        co_await std::move(*wait);
      } else {
        s->tx.writer.notify_one();
      }
    }
  }

  void finish() override {
    if (finished_.exchange(true) || reset_.load()) return;
    s_->tx.enqueue_fin(id_);
  }
  // Marks the stream finished too, so later writes throw and neither finish() nor the destructor
  // adds a FIN after the reset.
  void reset(std::uint64_t code) override {
    if (reset_.exchange(true)) return;
    finished_.store(true);
    s_->tx.enqueue_reset(id_, saturate(code));
  }
  // Ignored: the streams share one lane and go out in the order they were queued.
  void set_priority(std::int32_t) override {}

  // Gives at least one byte, or 0 at the end of the stream; an empty buffer also gives 0, at once.
  // A call copies from one chunk only, so it may return less than is buffered.
  rt::awaitable<std::size_t> read_some(std::span<std::uint8_t> out) override {
    // Local copies, so that after a wait the loop uses nothing of this object.
    auto rx = rx_;
    auto s = s_;
    const std::uint32_t id = id_;
    if (out.empty()) co_return 0;
    for (;;) {
      std::optional<rt::awaitable<void>> wait;
      std::size_t n = 0;
      std::optional<std::uint32_t> grant;
      {
        std::lock_guard lock(rx->mu);
        // The order of these tests is the contract: buffered data first, then `fin`, then `reset`.
        // A stream with both flags set therefore ends normally instead of throwing.
        if (!rx->chunks.empty()) {
          auto& head = rx->chunks.front();
          n = std::min(out.size(), head.size() - rx->head_off);
          std::memcpy(out.data(), head.data() + rx->head_off, n);
          rx->head_off += n;
          rx->buffered = rx->buffered > n ? rx->buffered - n : 0;
          if (rx->head_off == head.size()) {
            rx->chunks.pop_front();
            rx->head_off = 0;
          }
          // What was read is room the peer's writer may fill again, granted in steps.
          rx->unreported += n;
          // If the step were 1000, reads of 600 and 700 bytes would give no grant and then one of
          // 1300. After `fin` the peer sends no more, so nothing is granted.
          if (rx->unreported >= kMuxWindowStep && !rx->fin) grant = saturate(std::exchange(rx->unreported, 0));
        } else if (rx->fin) {
          co_return 0;
        } else if (rx->reset) {
          throw TransportError::io("TCP-443 virtual stream reset by peer (code=" + std::to_string(*rx->reset) + ")");
        } else {
          wait.emplace(rx->reader.notified());
        }
      }
      if (n > 0) {
        if (grant) s->tx.enqueue_window(id, grant);
        co_return n;
      }
      co_await std::move(*wait);
    }
  }

  void stop(std::uint64_t code) override {
    if (stopped_.exchange(true)) return;
    // Has to run before `reset` is set below: release_window() stays silent once it finds a reset,
    // and the peer's writer would be left waiting for grants.
    release_window();
    {
      std::lock_guard lock(rx_->mu);
      if (!rx_->reset) rx_->reset = saturate(code);
    }
    rx_->reader.notify_one();
    // With the entry gone, later data for this id is dropped by the reader task instead of being
    // buffered.
    s_->streams.remove(id_, rx_.get());
  }

 private:
  // Nobody reads this stream any more and what arrives is dropped: the peer's writer need not
  // wait for grants that would never come. Nothing is said when the peer already ended it.
  void release_window() {
    {
      std::lock_guard lock(rx_->mu);
      if (rx_->fin || rx_->reset) return;
    }
    s_->tx.enqueue_window(id_, std::nullopt);
  }

  std::shared_ptr<MuxShared> s_;
  std::uint32_t id_;
  std::shared_ptr<RxState> rx_;
  std::shared_ptr<SendWindow> window_;
  // Using exchange on these flags makes finish(), reset() and stop() take effect once, even when
  // called from several threads.
  std::atomic<bool> finished_{false};
  std::atomic<bool> reset_{false};
  std::atomic<bool> stopped_{false};
};

// Both directions share one MuxHalf, so its destructor runs only after the send end and the
// receive end have both let go of it.
ServiceStream make_stream(const std::shared_ptr<MuxShared>& s, std::uint32_t id, std::shared_ptr<RxState> rx,
                          std::uint8_t channel) {
  auto half = std::make_shared<MuxHalf>(s, id, std::move(rx));
  return ServiceStream{ServiceSendStream(half), ServiceRecvStream(half), static_cast<peer::ChannelId>(channel)};
}

// The only coroutine that writes to the connection, which keeps the bytes of different packets
// from mixing.
rt::awaitable<void> run_tcp_mux_writer(std::shared_ptr<MuxShared> s) {
  Bytes buf;
  for (;;) {
    auto next = co_await s->tx.next_packet();
    if (!next) {
      try {
        co_await s->stream->shutdown();
      } catch (const std::exception&) {
      }
      s->tx.mark_hard_closed();
      co_return;
    }
    const Packet& p = next->first;
    const std::uint32_t len = static_cast<std::uint32_t>(p.payload.size());
    buf.clear();
    // The header is the kind, the id and the payload length, both numbers big-endian. 300 data
    // bytes on stream 5 start with hex 11 00 00 00 05 00 00 01 2C and count as 309 bytes sent.
    buf.reserve(9 + len);
    buf.push_back(p.kind);
    for (int shift = 24; shift >= 0; shift -= 8) buf.push_back(static_cast<std::uint8_t>(p.id >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) buf.push_back(static_cast<std::uint8_t>(len >> shift));
    buf.insert(buf.end(), p.payload.begin(), p.payload.end());
    try {
      co_await s->stream->write(buf);
    } catch (const std::exception&) {
      s->tx.mark_hard_closed();
      co_return;
    }
    s->sent.fetch_add(9 + len, std::memory_order_relaxed);
    // Flushing is put off while more packets wait: of three queued data packets only the last is
    // flushed. Control and close packets are flushed regardless.
    const bool flush = !next->second || p.kind == kControl || p.kind == kClose;
    if (flush) {
      try {
        co_await s->stream->flush();
      } catch (const std::exception&) {
        s->tx.mark_hard_closed();
        co_return;
      }
    }
    if (p.kind == kClose) {
      try {
        co_await s->stream->shutdown();
      } catch (const std::exception&) {
      }
      s->tx.mark_hard_closed();
      co_return;
    }
  }
}

// Moved into the reader task, so these sending ends go away when that task finishes.
struct ReaderEnds {
  rt::mpsc::Sender<ControlItem> control;
  rt::mpsc::Sender<Bytes> dg[2];
  rt::mpsc::Sender<ServiceStream> accept;
};

// Returns when the connection ends, a packet breaks the protocol, the control receiver is gone or
// the peer closes. Cleanup is left to the caller, which also catches transport errors thrown by
// the reads.
rt::awaitable<void> read_packets(const std::shared_ptr<MuxShared>& s, ReaderEnds& ends) {
  std::uint8_t header[9];
  for (;;) {
    const bool whole = co_await read_exact(*s->stream, header);
    if (!whole) co_return;
    const std::uint8_t kind = header[0];
    const std::uint32_t id = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                             (std::uint32_t{header[3]} << 8) | header[4];
    const std::uint32_t len = (std::uint32_t{header[5]} << 24) | (std::uint32_t{header[6]} << 16) |
                              (std::uint32_t{header[7]} << 8) | header[8];
    // Checked before the buffer is allocated, because the length comes from the peer and can claim
    // almost 4 GiB.
    if (len > kMuxMaxPayload) {
      co_await ends.control.send(TransportError::protocol(peer::ProtocolError::payload_too_large(len, kMuxMaxPayload)));
      co_return;
    }
    Bytes payload(len, 0);
    if (len > 0) {
      const bool complete = co_await read_exact(*s->stream, payload);
      if (!complete) co_return;
    }
    s->received.fetch_add(9 + std::uint64_t{len}, std::memory_order_relaxed);
    switch (kind) {
      case kControl: {
        auto frame = peer::WireFrame::decode(payload);
        if (!frame) {
          co_await ends.control.send(TransportError::protocol(frame.error()));
          co_return;
        }
        const bool delivered = co_await ends.control.send(std::move(frame).value());
        if (!delivered) co_return;
        break;
      }
      case kDatagram2:
      case kDatagram3: (void)ends.dg[kind - 2].try_send(std::move(payload)); break;
      case kOpen: {
        if (payload.empty()) break;
        const std::uint8_t channel = payload[0];
        // Channels 0 to 5 are accepted. Any other costs the peer only this stream, reset with code
        // 1, and the session goes on.
        if (channel >= 6) {
          s->tx.enqueue_reset(id, 1);
          break;
        }
        auto rx = std::make_shared<RxState>();
        // Registered before it is offered: an acceptor on another thread may stop or drop the
        // stream at once, and that removal must find the entry.
        s->streams.insert(id, rx);
        auto offered = ends.accept.try_send(make_stream(s, id, rx, channel));
        if (offered != rt::mpsc::SendResult::Ok) {
          s->streams.remove(id, rx.get());
          s->tx.enqueue_reset(id, 2);
        }
        break;
      }
      case kData: {
        // No entry is an ordinary case, for instance after a local stop() with data still on its
        // way.
        auto rx = s->streams.find(id);
        if (!rx) break;
        if (!rx->push_data(std::move(payload))) {
          s->streams.remove(id, rx.get());
          s->tx.enqueue_reset(id, 3);
        }
        break;
      }
      // Removes only the route. The MuxHalf still holds the RxState, so buffered data can be read
      // before the end shows.
      case kFin:
        if (auto rx = s->streams.take(id)) rx->end();
        break;
      case kReset: {
        const std::uint32_t code = payload.size() >= 4
                                       ? (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                                             (std::uint32_t{payload[2]} << 8) | payload[3]
                                       : 0;
        if (auto rx = s->streams.take(id)) {
          {
            std::lock_guard lock(rx->mu);
            if (!rx->reset) rx->reset = code;
          }
          rx->reader.notify_one();
        }
        break;
      }
      case kWindow: s->tx.peer_granted(id, payload); break;
      case kClose: co_return;
      // The payload has already been read, so an unknown kind is skipped whole and the next header
      // is still found.
      default: break;
    }
  }
}

rt::awaitable<void> run_tcp_mux_reader(std::shared_ptr<MuxShared> s, ReaderEnds ends) {
  try {
    co_await read_packets(s, ends);
  } catch (const TransportError&) {
    // The stream failed: the session ends as if the peer had closed it.
  }
  // The queue is shut before the streams are collected. open_service_stream() inserts first and
  // enqueues second, so a stream opened meanwhile is either found by take_all() or refused by the
  // queue.
  s->closed.store(true);
  s->tx.mark_hard_closed();
  for (auto& [id, rx] : s->streams.take_all()) rx->end();
  (void)ends.control.try_send(TransportError::channel_closed("TCP-443 peer closed"));
}

}  // namespace detail

using detail::MuxShared;

TcpMuxSession::TcpMuxSession(std::shared_ptr<MuxShared> shared, rt::any_executor ex, TlsTcpConnection& c)
    : s_(std::move(shared)),
      ex_(std::move(ex)),
      peer_fingerprint_(c.peer_fingerprint),
      peer_public_key_(c.peer_public_key),
      remote_addr_(c.remote_addr),
      path_(c.path) {}

std::shared_ptr<TcpMuxSession> TcpMuxSession::start(const rt::any_executor& ex, TlsTcpConnection connection,
                                                    bool dialling) {
  auto s = std::make_shared<MuxShared>();
  // The dialling side uses ids 1, 3, 5 and the other side 2, 4, 6, so both can open streams
  // without agreeing on an id. 0 stays free for packets about the whole session.
  s->next_id.store(dialling ? 1 : 2);
  s->stream = std::shared_ptr<RelayStream>(std::move(connection.tls));
  auto control = rt::mpsc::channel<detail::ControlItem>(detail::kControlQueue);
  auto dg2 = rt::mpsc::channel<detail::Bytes>(detail::kDatagram2Queue);
  auto dg3 = rt::mpsc::channel<detail::Bytes>(detail::kDatagram3Queue);
  auto accept = rt::mpsc::channel<ServiceStream>(detail::kAcceptQueue);
  s->control_rx = std::move(control.second);
  s->dg_rx[0] = std::move(dg2.second);
  s->dg_rx[1] = std::move(dg3.second);
  s->accept_rx = std::move(accept.second);
  detail::ReaderEnds ends{
      std::move(control.first), {std::move(dg2.first), std::move(dg3.first)}, std::move(accept.first)};
  // The first packet tells the peer that this side opens each stream a window of its own as its
  // reader takes the bytes; a peer that knows no such packet discards it.
  s->tx.high.push_back(detail::Packet{detail::kWindow, 0, detail::be32(kMuxStreamWindow)});
  auto session = std::make_shared<TcpMuxSession>(s, ex, connection);
  // The tasks hold the shared state, not the session object, so dropping the session still runs
  // its destructor and closes them down. Nothing else could use the queue before this point, which
  // makes the window packet the first one sent.
  rt::spawn(ex, detail::run_tcp_mux_writer(s)).detach();
  rt::spawn(ex, detail::run_tcp_mux_reader(s, std::move(ends))).detach();
  return session;
}

TcpMuxSession::~TcpMuxSession() { close("session dropped"); }

void TcpMuxSession::send_control_bytes(std::vector<std::uint8_t> bytes) {
  s_->tx.enqueue_hi(detail::Packet{detail::kControl, 0, std::move(bytes)});
}

// Errors travel through the same queue as frames, so frames that arrived before a failure are
// delivered first. The error item is taken out and thrown to a single caller.
rt::awaitable<peer::WireFrame> TcpMuxSession::recv_control_frame() {
  auto s = s_;
  auto guard = co_await s->control_mu.lock();
  auto item = co_await s->control_rx.recv();
  if (!item) throw TransportError::channel_closed("TCP-443 control channel closed");
  if (auto* e = std::get_if<TransportError>(&*item)) throw *e;
  co_return std::get<peer::WireFrame>(std::move(*item));
}

ServiceStream TcpMuxSession::open_service_stream(std::uint8_t channel) {
  if (s_->closed.load()) throw TransportError::channel_closed(detail::kSessionClosed);
  const std::uint32_t id = s_->next_id.fetch_add(2);
  auto rx = std::make_shared<detail::RxState>();
  s_->streams.insert(id, rx);
  try {
    // The session may close after the check above; the call then throws and the entry is taken
    // back. The open packet precedes the stream's data because it uses the high lane and no data
    // can be queued before make_stream() returns.
    s_->tx.enqueue_hi(detail::Packet{detail::kOpen, id, {channel}});
  } catch (const TransportError&) {
    s_->streams.remove(id, rx.get());
    throw;
  }
  return detail::make_stream(s_, id, std::move(rx), channel);
}

rt::awaitable<ServiceStream> TcpMuxSession::accept_service_stream() {
  auto s = s_;
  auto guard = co_await s->accept_mu.lock();
  auto stream = co_await s->accept_rx.recv();
  if (!stream) throw TransportError::channel_closed(detail::kSessionClosed);
  co_return std::move(*stream);
}

// Takes the wire values 2 and 3; the check also keeps the array index within 0 and 1.
rt::awaitable<std::optional<std::vector<std::uint8_t>>> TcpMuxSession::recv_datagram(std::uint8_t kind) {
  if (kind < 2 || kind > 3)
    throw TransportError::unexpected_message("datagram kind " + std::to_string(kind) + " is not carried here");
  auto s = s_;
  auto guard = co_await s->dg_mu[kind - 2].lock();
  co_return co_await s->dg_rx[kind - 2].recv();
}

// Only the first call acts, and none does once the reader task has ended the session. Packets in
// the high lane are left queued and go out before the close packet.
void TcpMuxSession::close(std::string_view reason) {
  if (s_->closed.exchange(true)) return;
  {
    std::lock_guard lock(s_->tx.mu);
    if (!s_->tx.closing && !s_->tx.hard_closed) {
      s_->tx.closing = true;
      // Data of streams whose senders already finished them still goes out, ahead of the close
      // packet; the rest of the queued data is dropped. So finish-then-close loses nothing.
      std::unordered_set<std::uint32_t> finished;
      // Finished streams are collected in a pass of their own because a FIN sits behind the data
      // it covers. With data and FIN queued for stream 3 but only data for stream 5, stream 3 is
      // kept whole and stream 5 is dropped.
      for (const auto& p : s_->tx.normal)
        if (p.kind == detail::kFin) finished.insert(p.id);
      std::deque<detail::Packet> kept;
      std::uint64_t kept_bytes = 0;
      for (auto& p : s_->tx.normal) {
        if (!finished.contains(p.id)) continue;
        if (p.kind == detail::kData) kept_bytes += p.payload.size();
        kept.push_back(std::move(p));
      }
      s_->tx.normal = std::move(kept);
      s_->tx.queued = kept_bytes;
      const auto cut = reason.substr(0, 256);
      s_->tx.close_packet = detail::Packet{detail::kClose, 0, detail::Bytes(cut.begin(), cut.end())};
    }
  }
  s_->tx.writer.notify_one();
  s_->tx.room.notify_waiters();
  // Local readers still get what is buffered and then a normal end, just as when the peer closes.
  for (auto& [id, rx] : s_->streams.take_all()) rx->end();
}

bool TcpMuxSession::closed() const noexcept { return s_->closed.load(); }
std::uint64_t TcpMuxSession::bytes_sent() const noexcept { return s_->sent.load(); }
std::uint64_t TcpMuxSession::bytes_received() const noexcept { return s_->received.load(); }
std::uint64_t TcpMuxSession::queued_data_bytes() const {
  std::lock_guard lock(s_->tx.mu);
  return s_->tx.queued;
}

// --- The link's second backend -------------------------------------------------------------

namespace {

// Fits a session to the link interface. Datagrams can be received but not sent: the maximum size
// is 0, the sender function returns false and send_datagram() throws.
class TcpMuxBackend final : public detail::LinkBackend {
 public:
  explicit TcpMuxBackend(std::shared_ptr<TcpMuxSession> s) : s_(std::move(s)) {}
  // Closes the session even if someone else still holds a pointer to it.
  ~TcpMuxBackend() override { s_->close(""); }

  bool carries_datagrams() const override { return false; }
  rt::awaitable<void> send_control_bytes(std::vector<std::uint8_t> bytes) override {
    s_->send_control_bytes(std::move(bytes));
    co_return;
  }
  rt::awaitable<peer::WireFrame> recv_control_frame() override {
    // The copied pointer keeps the session alive while this coroutine is suspended, even if the
    // backend is destroyed meanwhile.
    auto s = s_;
    co_return co_await s->recv_control_frame();
  }
  std::size_t max_datagram_size() override { return 0; }
  void send_datagram(std::vector<std::uint8_t>) override {
    throw TransportError::quic_datagram("datagrams not supported by this link");
  }
  std::function<bool(const std::vector<std::uint8_t>&)> datagram_sender() override {
    return [](const std::vector<std::uint8_t>&) { return false; };
  }
  rt::awaitable<std::optional<std::vector<std::uint8_t>>> recv_datagram(std::uint8_t kind) override {
    auto s = s_;
    // Kinds are numbered one lower here than on the wire: 1 becomes 2 and 2 becomes 3, while 0
    // becomes 1 and is refused.
    co_return co_await s->recv_datagram(kind + 1);
  }
  rt::awaitable<ServiceStream> open_service_stream(peer::ChannelId channel) override {
    co_return s_->open_service_stream(static_cast<std::uint8_t>(channel));
  }
  rt::awaitable<ServiceStream> accept_service_stream() override {
    auto s = s_;
    co_return co_await s->accept_service_stream();
  }
  PathCounters counters() override { return {}; }
  float rtt_ms() override { return 0; }
  LinkStats stats() override {
    LinkStats out;
    out.bytes_sent = s_->bytes_sent();
    out.bytes_received = s_->bytes_received();
    out.mtu = 1460;
    return out;
  }
  bool is_closed() override { return s_->closed(); }
  void close(std::string_view reason) override { s_->close(reason); }
  SocketAddress remote_address() override { return s_->remote_addr(); }
  std::optional<peer::crypto::PublicKey> peer_key() override { return s_->peer_public_key(); }
  rt::any_executor executor() override { return s_->executor(); }

 private:
  std::shared_ptr<TcpMuxSession> s_;
};

}  // namespace

std::shared_ptr<LantheConnection> lanthe_connection_from_session(std::shared_ptr<TcpMuxSession> session,
                                                                 LantheConfig config) {
  // Read before the session is moved from, since the order in which the arguments below are
  // evaluated is not fixed.
  const auto path = session->path();
  return std::make_shared<LantheConnection>(std::make_unique<TcpMuxBackend>(std::move(session)), path,
                                            std::move(config));
}

std::shared_ptr<LantheConnection> lanthe_connection_from_tls_tcp(const rt::any_executor& ex,
                                                                 TlsTcpConnection connection, bool dialling,
                                                                 LantheConfig config) {
  return lanthe_connection_from_session(TcpMuxSession::start(ex, std::move(connection), dialling), std::move(config));
}

}  // namespace quarrin::lanthe
