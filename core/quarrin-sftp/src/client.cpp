// The SFTP session: opening and the handshake, requests and their replies, and the file
// primitives every remote-file operation is made of.
#include "quarrin/sftp/client.hpp"

#include <algorithm>
#include <limits>

#include <set>

#include <fmt/format.h>

#include "channel.hpp"
#include "client_internal.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/base/utf8.hpp"
#include "quarrin/base/uuid.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/sftp/paths.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/hop_call.hpp"

namespace quarrin::sftp {

using ssh::SshError;
using ssh::SshException;

namespace detail {

const std::shared_ptr<spdlog::logger>& logger() {
  // A function-local static is initialised once, on first use and thread-safely, so callers on
  // different threads share one logger.
  static const auto l = log::get("quarrin_ssh::sftp");
  return l;
}

// Messages may quote a remote path's bytes; what leaves here is always UTF-8 text.
[[noreturn]] void fail(std::string message) { throw SshException(SshError::sftp(text::utf8_lossy(message))); }

std::string status_text(const StatusReply& s) {
  std::string name = status_name(s.code);
  if (s.message.empty()) return name;
  return fmt::format("{}: {}", name, s.message);
}

std::string barren_replies_text() {
  return fmt::format("the server answered {} reads in a row with no name and never ended the folder",
                     kMaxBarrenReplies);
}

// Turns a reply of the wrong type into an error. A STATUS reply gives its text and its code, and
// callers compare that code through status() to tell a missing file from other failures. Even an
// Ok status throws here, because the caller needed another packet, such as ATTRS or HANDLE.
[[noreturn]] void throw_unexpected(const RawReply& reply) {
  if (reply.type == static_cast<std::uint8_t>(PacketType::Status)) {
    StatusReply s;
    try {
      s = decode_status(reply.body);
    } catch (const DecodeError& e) {
      // A status that cannot be decoded has no usable code, so callers that look for NoSuchFile
      // treat it as a general failure.
      throw SftpLayerError(e.what(), std::nullopt);
    }
    throw SftpLayerError(status_text(s), s.code);
  }
  throw SftpLayerError("Unexpected packet", std::nullopt);
}

// For requests whose success is a bare status. Any status but Ok, and any other packet type, goes
// on to throw_unexpected, which decodes the body again to build the error.
void expect_ok(const RawReply& reply) {
  if (reply.type == static_cast<std::uint8_t>(PacketType::Status)) {
    const StatusReply s = decoded([&] { return decode_status(reply.body); });
    if (s.code == static_cast<std::uint32_t>(StatusCode::Ok)) return;
  }
  throw_unexpected(reply);
}

// Waits for one reply and turns each way of not getting it into an SftpLayerError without a status
// code. The limit counts from this call, not from when the packet was handed over, so a request
// deep in a pipeline gets its full time once its turn comes.
rt::awaitable<RawReply> await_reply(ReplyReceiver rx, std::chrono::seconds limit) {
  std::optional<Reply> r;
  // A reply that is there already (those after the first of a batch mostly are: the hop hands
  // over what one read brought) needs no timer raced against it.
  if (auto ready = rx.try_recv(); ready.has_value()) {
    r = std::move(*ready);
  } else if (ready.is_closed()) {
    throw SftpLayerError("sender dropped", std::nullopt);
  } else {
    auto recv = rx.recv();
    // Two layers of optional: the outer one is empty when the limit ran out, the inner one when
    // the sender went away without a reply.
    std::optional<std::optional<Reply>> waited = co_await rt::timeout(limit, std::move(recv));
    if (!waited) throw SftpLayerError("Timeout", std::nullopt);
    if (!*waited) throw SftpLayerError("sender dropped", std::nullopt);
    r = std::move(*waited);
  }
  // A reply can also arrive as a failure, when the channel ended while the request was waiting.
  // Its text becomes the error as it stands.
  if (!r->ok()) throw SftpLayerError(r->failure, std::nullopt);
  co_return RawReply{r->type, std::move(r->body)};
}

}  // namespace detail

using detail::fail;
using detail::is;

namespace {

using namespace std::chrono_literals;

// Extensions that count only with the version text OpenSSH gives them.
struct KnownExtension {
  std::string_view name;
  std::string_view version;
};
constexpr KnownExtension kKnownExtensions[] = {
    {"posix-rename@openssh.com", "1"}, {"limits@openssh.com", "1"},  {"hardlink@openssh.com", "1"},
    {"fsync@openssh.com", "1"},        {"statvfs@openssh.com", "2"}, {"expand-path@openssh.com", "1"},
};

// The channel is released on every way out of an open but success, abandonment included.
struct ReleaseUnlessKept {
  std::shared_ptr<detail::SftpChannel> ch;
  ~ReleaseUnlessKept() {
    // An empty pointer means that the open succeeded and the client now owns the channel's
    // release.
    if (ch) ch->release_async();
  }
};


}  // namespace

// Empty token for the constructor. std::make_shared needs a constructor it can call, and
// open_steps supplies the token when it builds a client.
struct SftpClient::Private {};

SftpClient::SftpClient(Private, std::shared_ptr<detail::SftpChannel> channel) : channel_(std::move(channel)) {}

// A destructor cannot await, so the release is only handed to the hop. The call is idempotent, so
// it does no harm when a failed open has ReleaseUnlessKept release the same channel too.
SftpClient::~SftpClient() { channel_->release_async(); }

// --- Opening -----------------------------------------------------------------------------------

namespace {

// Runs shutdown on the hop thread, the one place where libssh may be touched, and waits for it.
// The lambda holds its own reference, so the channel outlives the hand-over even if the caller is
// abandoned.
rt::awaitable<void> close_channel(ssh::HopThread& hop, std::shared_ptr<detail::SftpChannel> ch) {
  auto shut = [ch] { ch->shutdown(); };
  try {
    co_await ssh::hop_call(hop, std::move(shut));
  } catch (const std::exception&) {
    // The connection went: so did the channel.
  }
}

}  // namespace

// Exchanges INIT and VERSION, then asks for the server's limits if it offers them. The extensions
// must be stored before has_extension is asked, and request_timeout still gives the opening limit
// here because open_steps raises it after this returns. Errors leave as SftpLayerError, which
// open_steps joins with the diagnostics.
rt::awaitable<void> SftpClient::handshake() {
  auto init = channel_->submit_init(encode_init());
  RawReply version = co_await detail::await_reply(std::move(init), kOpenTimeout);
  if (!is(version, PacketType::Version)) throw SftpLayerError("Unexpected packet", std::nullopt);
  const VersionReply v = detail::decoded([&] { return decode_version(version.body); });
  // Versions above 3 pass this check; below 3 the session is given up.
  if (v.version < 3) throw SftpLayerError(fmt::format("unsupported SFTP protocol version {}", v.version), std::nullopt);
  extensions_ = v.extensions;
  // Without the extension limits_ and packet_cap_ keep their initial values, and the length
  // calculations below work from those.
  if (!has_extension("limits@openssh.com")) co_return;
  const std::uint32_t id = next_id();
  RawReply reply = co_await request(id, encode_limits(id));
  if (!is(reply, PacketType::ExtendedReply)) detail::throw_unexpected(reply);
  limits_ = detail::decoded([&] { return decode_limits(reply.body); });
  // Zero means that the server states no packet limit. Otherwise the cap becomes the smaller of
  // the two, so a server that states a huge packet still gets no more than kPacketLenCap.
  if (limits_.max_packet_length > 0) {
    packet_cap_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(kPacketLenCap, limits_.max_packet_length));
  }
}

// The opening in order: open the session, have the subsystem confirmed, start cutting bytes into
// packets, shake hands. Each step on the channel runs on the hop thread, and each failure leaves
// through fail as an SshException. The caller sets the overall time limit and releases the channel
// when this throws or is abandoned.
rt::awaitable<std::shared_ptr<SftpClient>> SftpClient::open_steps(std::shared_ptr<ssh::HopConnection> conn,
                                                                  std::shared_ptr<detail::SftpChannel> ch) {
  ssh::HopThread& hop = conn->hop();

  std::string error;
  try {
    auto open_step = [ch] { return ch->step_open_session(); };
    error = co_await ssh::hop_drive(hop, std::move(open_step));
  } catch (const SshException& e) {
    // A connection that fails under the step is reported under the same heading as libssh's own
    // refusal, so both end in the check below.
    error = e.error().reason().english();
  }
  if (!error.empty()) fail("failed opening SFTP channel: " + error);

  detail::ConfirmStep confirmed;
  try {
    // The return type is spelled out because the two returns differ in type and could not be
    // deduced. An empty optional means that nothing is decided yet and the step is to be called
    // again.
    auto confirm_step = [ch]() -> std::optional<detail::ConfirmStep> {
      detail::ConfirmStep s = ch->step_confirm();
      if (!s.outcome && s.error.empty()) return std::nullopt;
      return s;
    };
    confirmed = co_await ssh::hop_drive(hop, std::move(confirm_step));
  } catch (const SshException& e) {
    confirmed.error = e.error().reason().english();
  }
  if (!confirmed.error.empty()) fail("failed requesting SFTP subsystem: " + confirmed.error);

  std::string reason;
  const char* event = nullptr;
  // The outcome can be read without a check: the step gives a result only with an outcome or an
  // error, and an error has already left above.
  switch (*confirmed.outcome) {
    case detail::Confirmation::Confirmed: break;
    case detail::Confirmation::Rejected:
      reason = "subsystem request rejected";
      event = "remote server rejected SFTP subsystem";
      break;
    case detail::Confirmation::Eof:
      reason = "channel reached EOF before subsystem confirmation";
      event = "SFTP channel reached EOF before confirmation";
      break;
    case detail::Confirmation::Closed:
      reason = "channel closed before subsystem confirmation";
      event = "SFTP channel closed before confirmation";
      break;
  }
  if (event) {
    // After a rejection or an EOF the channel is still to be shut down; one that the server closed
    // needs no close from this side.
    if (*confirmed.outcome != detail::Confirmation::Closed) co_await close_channel(hop, ch);
    // The copy is taken after the shutdown has been awaited, so it holds whatever the channel
    // recorded up to that point.
    const std::string text = ch->diagnostics().format_error(reason);
    detail::logger()->warn("{} error={}", event, text);
    fail(text);
  }

  try {
    // Must come before INIT is submitted. Until the stream is started, arriving bytes are only
    // recorded and not cut into packets, so a VERSION reply would not reach its waiter.
    auto start = [ch] { ch->start_stream(); };
    co_await ssh::hop_call(hop, std::move(start));
  } catch (const SshException& e) {
    fail(ch->diagnostics().format_error(e.error().reason().english()));
  }
  auto client = std::make_shared<SftpClient>(Private{}, ch);
  try {
    co_await client->handshake();
  } catch (const SftpLayerError& e) {
    const std::string text = ch->diagnostics().format_error(e.what());
    detail::logger()->warn("SFTP protocol handshake failed raw_error={} diagnostic={}", e.what(), text);
    fail(text);
  }
  // Both switches wait for a complete handshake. Until then standard error belongs in the
  // diagnostics that an opening failure quotes, and requests keep the short opening limit.
  ch->mark_handshake_complete();
  client->request_timeout_raised_.store(true, std::memory_order_release);
  co_return client;
}

// Puts the whole opening under one limit. The guard covers failure, timeout and the abandonment of
// this coroutine alike, since its destructor runs in all three.
rt::awaitable<std::shared_ptr<SftpClient>> SftpClient::open_on_handle(std::shared_ptr<ssh::HopConnection> connection) {
  auto ch = detail::SftpChannel::create(connection);
  ReleaseUnlessKept guard{ch};
  auto steps = open_steps(std::move(connection), ch);
  std::optional<std::shared_ptr<SftpClient>> client = co_await rt::timeout(kOpenTimeout, std::move(steps));
  if (!client) throw SshException(SshError::timeout("opening SFTP subsystem timed out after 10s"));
  // The client holds the channel from here on. Without this reset the guard would release the
  // channel of the client being returned.
  guard.ch.reset();
  co_return std::move(*client);
}

// Ends the stream, which fails the requests still waiting for a reply. With the connection gone
// there is no hop to run on, and the call returns at once.
rt::awaitable<void> SftpClient::close() {
  auto conn = channel_->connection();
  if (!conn) co_return;
  co_await close_channel(conn->hop(), channel_);
}

// --- Server facts ------------------------------------------------------------------------------

bool SftpClient::has_extension(std::string_view name) const {
  for (const auto& e : extensions_) {
    if (e.name != name) continue;
    for (const auto& k : kKnownExtensions)
      if (k.name == name) return e.data == k.version;
    return true;
  }
  return false;
}

// The most data to ask for in one READ, so that the DATA reply with its overhead still fits the
// packet cap. A stated read limit is used when it is smaller than that room; zero (not stated) or
// a larger one gives the room itself.
std::uint32_t SftpClient::read_request_len() const noexcept {
  const std::uint32_t room = packet_cap_ - kDataReplyOverhead;
  const std::uint64_t mrl = limits_.max_read_length;
  if (mrl > 0 && mrl <= room) return static_cast<std::uint32_t>(mrl);
  return room;
}

// The most data to put in one WRITE. The handle travels in each packet, so a longer handle leaves
// less room: with a 32768-byte packet and a fixed part of 50 bytes, 32718 remain. The result is at
// least 1, which the callers rely on, as they divide by it and advance by it.
std::uint32_t SftpClient::write_request_len(std::size_t handle_len) const noexcept {
  const std::uint64_t fixed = kWriteOverhead + handle_len;
  // A server that states its write limit takes writes that large (OpenSSH's: 255 KiB), as
  // OpenSSH's own client sends them; one that does not gets the 32 KiB every server accepts.
  const std::uint64_t target = limits_.max_write_length > 0 ? packet_cap_ : kWritePacketLen;
  const std::uint64_t packet = std::min<std::uint64_t>(target, packet_cap_);
  std::uint64_t data = packet > fixed ? packet - fixed : 1;
  if (limits_.max_write_length > 0) data = std::min(data, limits_.max_write_length);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(data, 1));
}

bool SftpClient::transport_open() const noexcept {
  auto conn = channel_->connection();
  return conn && !conn->transport_closed();
}

std::chrono::seconds SftpClient::request_timeout() const noexcept {
  // The acquire load pairs with the release store at the end of open_steps. Before that store the
  // handshake's own requests get the opening limit.
  return request_timeout_raised_.load(std::memory_order_acquire) ? kRequestTimeout : kOpenTimeout;
}

// --- Requests ----------------------------------------------------------------------------------

rt::awaitable<RawReply> SftpClient::request(std::uint32_t id, std::string packet) {
  // `id` must be the one encoded in the packet, because the channel finds the waiter of a reply by
  // that number.
  auto rx = channel_->submit(id, std::move(packet));
  co_return co_await detail::await_reply(std::move(rx), request_timeout());
}

rt::awaitable<void> SftpClient::request_ok(std::uint32_t id, std::string packet) {
  detail::expect_ok(co_await request(id, std::move(packet)));
}

// Without follow_links this is LSTAT, which describes a link itself; with it STAT describes what
// the link leads to.
rt::awaitable<Attrs> SftpClient::stat_attrs(std::string path, bool follow_links) {
  const std::uint32_t id = next_id();
  RawReply reply =
      co_await request(id, encode_path_request(follow_links ? PacketType::Stat : PacketType::Lstat, id, path));
  if (!is(reply, PacketType::Attrs)) detail::throw_unexpected(reply);
  co_return detail::decoded([&] { return decode_attrs(reply.body); });
}

// Follows links at the end of the path one by one and returns the first name that is not a link. A
// name that does not exist is also an end, so a dangling link gives the missing target's path. An
// empty result means a loop or too long a chain; other failures are thrown.
rt::awaitable<std::optional<std::string>> SftpClient::follow_links(std::string path) {
  // As the kernel does: 40 links followed, or one seen twice, is a loop.
  constexpr int kMaxLinks = 40;
  std::set<std::string> seen;
  std::string at = std::move(path);
  // The bound is inclusive: a chain of exactly 40 links still has its end looked at in the last
  // turn, while a 41st link runs out of the loop into the empty result.
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    Attrs attrs;
    std::optional<SftpLayerError> failed;
    try {
      attrs = co_await stat_attrs(at, false);
    } catch (const SftpLayerError& e) {
      failed = e;
    }
    if (failed) {
      if (failed->status() == static_cast<std::uint32_t>(StatusCode::NoSuchFile)) co_return at;
      throw *failed;
    }
    if (!attrs.is_symlink()) co_return at;
    // A name already in the set has been followed before, so going on would repeat the same round.
    // For a -> b -> a the second visit to a ends it after two links read.
    if (!seen.insert(at).second) co_return std::nullopt;
    const std::uint32_t id = next_id();
    RawReply reply = co_await request(id, encode_path_request(PacketType::Readlink, id, at));
    if (!is(reply, PacketType::Name)) detail::throw_unexpected(reply);
    auto names = detail::decoded([&] { return decode_name(reply.body); });
    if (names.empty()) throw SftpLayerError("Bad message: no name in the reply", std::nullopt);
    std::string target = std::move(names.front().filename);
    if (target.starts_with('/')) {
      at = std::move(target);
    } else {
      const auto slash = at.rfind('/');
      // A relative target counts from the folder that holds the link, not from the session's
      // folder. For "/a/b/link" the part kept is "/a/b/"; a link name without a slash has no
      // folder to add, so the target stands alone.
      at = slash == std::string::npos ? target : join_child(std::string_view(at).substr(0, slash + 1), target);
    }
  }
  co_return std::nullopt;
}

// Gives the text to show for a failed request on `path`. NoSuchFile from a request that follows
// links does not say whether a link loops, so the links are walked here and a loop gets its own
// wording. Other errors keep their text without a further round trip.
rt::awaitable<std::string> SftpClient::failure_text(const SftpLayerError& error, std::string path) {
  std::string shown = error.what();
  if (error.status() != static_cast<std::uint32_t>(StatusCode::NoSuchFile)) co_return shown;
  std::optional<std::string> end;
  try {
    end = co_await follow_links(std::move(path));
  } catch (const SftpLayerError&) {
    co_return shown;  // no answer: the first failure stands
  }
  co_return end ? shown : std::string("Too many levels of symbolic links");
}

void SftpClient::check_handle_room(PacketType type) const {
  // Counted before the request goes out: a server's limit is never asked to refuse.
  const std::uint64_t max = limits_.max_open_handles;
  // Zero means that the server states no limit. The count rises in adopt_handle and falls when a
  // File is closed or destroyed.
  if (max > 0 && open_handles_.load() >= max) {
    throw SftpLayerError(
        type == PacketType::Opendir ? "Limit exceeded: Handle limit reached" : "Limit exceeded: handle limit reached",
        std::nullopt);
  }
}

// Takes charge of the handle in an open's reply. The count goes up after the decoding has
// succeeded, so a refused open leaves it alone. The File holds a reference to the client, which
// keeps the session alive while a file is open.
std::shared_ptr<SftpClient::File> SftpClient::adopt_handle(const RawReply& reply) {
  if (!is(reply, PacketType::Handle)) detail::throw_unexpected(reply);
  std::string handle = detail::decoded([&] { return decode_handle(reply.body); });
  open_handles_.fetch_add(1);
  return std::make_shared<File>(shared_from_this(), std::move(handle));
}

// `id` comes separately because the caller has already encoded it in the packet.
rt::awaitable<std::shared_ptr<SftpClient::File>> SftpClient::open_handle(PacketType type, std::string packet,
                                                                         std::uint32_t id) {
  check_handle_room(type);
  RawReply reply = co_await request(id, std::move(packet));
  co_return adopt_handle(reply);
}

rt::awaitable<std::shared_ptr<SftpClient::File>> SftpClient::open_file(std::string path, std::uint32_t pflags,
                                                                       Attrs attrs) {
  const std::uint32_t id = next_id();
  co_return co_await open_handle(PacketType::Open, encode_open(id, path, pflags, attrs), id);
}

rt::awaitable<void> SftpClient::remove_file(std::string path) {
  const std::uint32_t id = next_id();
  co_await request_ok(id, encode_path_request(PacketType::Remove, id, path));
}

rt::awaitable<void> SftpClient::rename(std::string from, std::string to) {
  const std::uint32_t id = next_id();
  co_await request_ok(id, encode_rename(id, from, to));
}

rt::awaitable<void> SftpClient::posix_rename(std::string from, std::string to) {
  const std::uint32_t id = next_id();
  co_await request_ok(id, encode_posix_rename(id, from, to));
}

// Cleanup whose result does not matter: a failure is dropped, and kCleanupBound keeps a silent
// server from holding the caller for the full request limit.
rt::awaitable<void> SftpClient::remove_quietly(std::string path) {
  try {
    auto removing = remove_file(std::move(path));
    (void)co_await rt::timeout(kCleanupBound, std::move(removing));
  } catch (const std::exception&) {
  }
}

// --- Open files --------------------------------------------------------------------------------

struct SftpClient::File::Pending {
  // The offset and length are filled in for reads, which need them to repair a short reply; writes
  // use the receiver alone.
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  detail::ReplyReceiver rx;
};

SftpClient::File::File(std::shared_ptr<SftpClient> client, std::string handle)
    : client_(std::move(client)), handle_(std::move(handle)) {}

// Covers a File dropped without a close, for instance by an exception or an abandoned coroutine.
// client_ is let go after this body, so the close request is handed over before the client's
// destructor can release the channel.
SftpClient::File::~File() {
  if (!open_) return;
  // Nobody waits for the answer; the request still frees the server's handle.
  client_->open_handles_.fetch_sub(1);
  const std::uint32_t id = client_->next_id();
  (void)client_->channel_->submit(id, encode_handle_request(PacketType::Close, id, handle_));
}

// Restarts reading at `offset`, with at most `budget` bytes to be asked for in all. Requests in
// flight are forgotten and their replies go unread. The next read goes out alone as a probe,
// because how much this server returns at once may not be known yet.
void SftpClient::File::seek(std::uint64_t offset, std::uint64_t budget) {
  reads_.clear();
  buffer_.clear();
  buffer_pos_ = 0;
  at_eof_ = false;
  probe_ = true;
  read_next_ = offset;
  read_budget_ = budget;
}

// Tops up the queue of READs, in order of offset, and hands the new ones over together. Position
// and budget advance when a request is made, not when it is answered, so the queued ranges join
// without gaps. With a budget of 100000, a length of 32768 and room for four, the lengths are
// 32768 three times and then 1696.
void SftpClient::File::fill_read_ahead() {
  const std::size_t depth = probe_ ? 1 : kPipelineDepth;
  std::vector<std::pair<std::uint32_t, std::string>> batch;
  std::vector<std::unique_ptr<Pending>> added;
  while (reads_.size() + added.size() < depth && read_budget_ > 0) {
    // read_len_ is what the server returned for the first READ that brought data; until then the
    // calculated maximum is asked for.
    const std::uint32_t len = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(read_len_ ? read_len_ : client_->read_request_len(), read_budget_));
    const std::uint32_t id = client_->next_id();
    batch.emplace_back(id, encode_read(id, handle_, read_next_, len));
    auto p = std::make_unique<Pending>();
    p->offset = read_next_;
    p->len = len;
    added.push_back(std::move(p));
    read_next_ += len;
    read_budget_ -= len;
  }
  if (batch.empty()) return;
  auto receivers = client_->channel_->submit_batch(std::move(batch));
  // The receivers come back in the order of the batch, so the index joins each one to its range.
  for (std::size_t i = 0; i < added.size(); ++i) {
    added[i]->rx = std::move(receivers[i]);
    reads_.push_back(std::move(added[i]));
  }
}

// Returns up to `max` bytes in file order, and at least one unless the end or the budget is
// reached; both of these give an empty string. Replies are taken from the front of the queue,
// whatever order they arrive in. After a throw, seek before reading on: the failed range has
// already left the queue.
rt::awaitable<std::string> SftpClient::File::read(std::size_t max) {
  max = std::max<std::size_t>(max, 1);
  for (;;) {
    if (buffer_pos_ < buffer_.size()) {
      const std::size_t n = std::min(max, buffer_.size() - buffer_pos_);
      std::string out = buffer_.substr(buffer_pos_, n);
      buffer_pos_ += n;
      co_return out;
    }
    if (at_eof_) co_return std::string();
    fill_read_ahead();
    if (reads_.empty()) co_return std::string();  // the budget is spent
    std::unique_ptr<Pending> p = std::move(reads_.front());
    reads_.pop_front();
    RawReply reply = co_await detail::await_reply(std::move(p->rx), client_->request_timeout());
    if (is(reply, PacketType::Status)) {
      const StatusReply s = detail::decoded([&] { return decode_status(reply.body); });
      // EOF is the one status that ends a read normally; the rest are errors. Reads queued behind
      // it lie further on in the file and are dropped.
      if (s.code != static_cast<std::uint32_t>(StatusCode::Eof)) detail::throw_unexpected(reply);
      at_eof_ = true;
      reads_.clear();
      continue;
    }
    if (!is(reply, PacketType::Data)) detail::throw_unexpected(reply);
    std::string data = detail::decoded([&] { return decode_data(reply.body); });
    // Extra bytes would overlap the range of the next queued read and appear twice in the result.
    if (data.size() > p->len) throw SftpLayerError("Bad message: more data than requested", std::nullopt);
    // Taken as the end. Handled as a short reply it would ask for the same offset again, without
    // end if the server kept answering so.
    if (data.empty()) {
      at_eof_ = true;
      reads_.clear();
      continue;
    }
    // Learned once. If 100000 bytes are asked for and 32768 come back, later requests ask for
    // 32768 each, so that full replies become the rule and the pipeline is not thrown away again
    // and again.
    if (read_len_ == 0) read_len_ = static_cast<std::uint32_t>(data.size());
    probe_ = false;
    if (data.size() < p->len) {
      // A short reply: what was asked beyond it is asked again, right after it.
      std::uint64_t returned = p->len - data.size();
      // The reads behind the gap are dropped too, and their lengths go back into the budget. Say
      // 32768 bytes were asked for at 100000, 10000 came, and two more reads of 32768 are queued:
      // 22768 + 65536 = 88304 bytes are returned, and reading goes on at 110000.
      for (const auto& r : reads_) returned += r->len;
      reads_.clear();
      read_next_ = p->offset + data.size();
      read_budget_ += returned;
      // The next request goes out alone; if it is answered in full, the pipeline opens up again.
      probe_ = true;
    }
    buffer_ = std::move(data);
    buffer_pos_ = 0;
  }
}

// Needs a write in the queue. The entry is taken off before the wait, so a failed write is
// reported once and the later ones stay queued.
rt::awaitable<void> SftpClient::File::await_oldest_write() {
  std::unique_ptr<Pending> p = std::move(writes_.front());
  writes_.pop_front();
  detail::expect_ok(co_await detail::await_reply(std::move(p->rx), client_->request_timeout()));
}

// `piece` must not be zero; write_request_len keeps it at 1 or more. The lower bound of 1 lets a
// piece larger than the byte limit still go out, by itself.
std::size_t SftpClient::File::writes_in_flight(std::size_t piece) noexcept {
  // At most kPipelineDepth writes and kWriteBytesInFlight bytes wait for their replies.
  return std::clamp<std::size_t>(kWriteBytesInFlight / piece, 1, kPipelineDepth);
}

// Cuts the data into pieces and sends them without waiting for all the answers: on return up to a
// full pipeline may be unanswered, and a failure among those shows in a later write or in close.
// The bytes behind `data` must stay valid until this coroutine ends. With a depth of 4 and 6
// pieces, four go out together, two replies are awaited to make room for the rest, and four writes
// are left in flight.
rt::awaitable<void> SftpClient::File::write(std::string_view data) {
  const std::size_t piece = client_->write_request_len(handle_.size());
  const std::size_t write_depth = writes_in_flight(piece);
  std::vector<std::pair<std::uint32_t, std::string>> batch;
  auto submit = [&] {
    if (batch.empty()) return;
    auto receivers = client_->channel_->submit_batch(std::move(batch));
    // A moved-from vector has unspecified content, so it is emptied before it is filled again.
    batch.clear();
    for (auto& rx : receivers) {
      auto p = std::make_unique<Pending>();
      p->rx = std::move(rx);
      writes_.push_back(std::move(p));
    }
  };
  for (std::size_t off = 0; off < data.size();) {
    while (writes_.size() + batch.size() >= write_depth) {
      // The gathered pieces must go out before the wait: the oldest write may be among them, and
      // writes_ would otherwise be empty.
      submit();
      co_await await_oldest_write();
    }
    const std::size_t n = std::min(piece, data.size() - off);
    const std::uint32_t id = client_->next_id();
    batch.emplace_back(id, encode_write(id, handle_, write_next_, data.substr(off, n)));
    write_next_ += n;
    off += n;
  }
  submit();
}

// Sends `last`, if there is any, then the close, and waits for every outstanding write. This is
// where a write's failure surfaces at the latest, so a caller that needs the data stored must not
// ignore what it throws.
rt::awaitable<void> SftpClient::File::close(std::string_view last) {
  reads_.clear();
  const std::size_t piece = client_->write_request_len(handle_.size());
  // The number of pieces is rounded up: 70000 bytes in pieces of 32768 are three. If they do not
  // fit beside the writes in flight, write sends them with its usual waits and the close goes out
  // after them in a batch of its own.
  if (!last.empty() && (!open_ || writes_.size() + (last.size() + piece - 1) / piece > writes_in_flight(piece))) {
    co_await write(last);
    last = {};
  }
  if (!open_) {
    while (!writes_.empty()) co_await await_oldest_write();
    co_return;
  }
  // Set before the request goes out, so that the destructor sends no second close and the count
  // falls once, even if a wait below throws.
  open_ = false;
  client_->open_handles_.fetch_sub(1);
  // Sent now rather than after the writes' answers, and in one hand-over with the last of them:
  // the last write and the close then cost one round trip, not two. A write that failed still
  // fails the close below.
  std::vector<std::pair<std::uint32_t, std::string>> batch;
  for (std::size_t off = 0; off < last.size(); off += piece) {
    const std::size_t n = std::min(piece, last.size() - off);
    const std::uint32_t id = client_->next_id();
    batch.emplace_back(id, encode_write(id, handle_, write_next_, last.substr(off, n)));
    write_next_ += n;
  }
  const std::uint32_t id = client_->next_id();
  batch.emplace_back(id, encode_handle_request(PacketType::Close, id, handle_));
  auto receivers = client_->channel_->submit_batch(std::move(batch));
  // The close was added last, so its receiver is the last one; the others belong to the writes and
  // join the queue behind the earlier ones.
  auto closed = std::move(receivers.back());
  receivers.pop_back();
  for (auto& rx : receivers) {
    auto p = std::make_unique<Pending>();
    p->rx = std::move(rx);
    writes_.push_back(std::move(p));
  }
  while (!writes_.empty()) co_await await_oldest_write();
  // Awaited after the writes, so when a write has failed, its own error is the one reported.
  detail::expect_ok(co_await detail::await_reply(std::move(closed), client_->request_timeout()));
}

// For a file whose outcome is already decided: replies to outstanding reads and writes are given
// up, errors are dropped, and the wait for the close lasts no longer than `bound`.
rt::awaitable<void> SftpClient::File::close_quietly(std::chrono::milliseconds bound) {
  writes_.clear();
  reads_.clear();
  if (!open_) co_return;
  open_ = false;
  client_->open_handles_.fetch_sub(1);
  const std::uint32_t id = client_->next_id();
  try {
    auto closing = client_->request_ok(id, encode_handle_request(PacketType::Close, id, handle_));
    (void)co_await rt::timeout(bound, std::move(closing));
  } catch (const std::exception&) {
  }
}

// One READDIR: a batch of names, or an empty optional at the end of the folder. A batch may itself
// hold no names, which is not the end, so callers must go on until the optional is empty.
rt::awaitable<std::optional<std::vector<NameEntry>>> SftpClient::File::read_dir() {
  const std::uint32_t id = client_->next_id();
  RawReply reply = co_await client_->request(id, encode_handle_request(PacketType::Readdir, id, handle_));
  if (is(reply, PacketType::Name)) co_return detail::decoded([&] { return decode_name(reply.body); });
  if (is(reply, PacketType::Status)) {
    const StatusReply s = detail::decoded([&] { return decode_status(reply.body); });
    if (s.code == static_cast<std::uint32_t>(StatusCode::Eof)) co_return std::nullopt;
  }
  detail::throw_unexpected(reply);
}

rt::awaitable<Attrs> SftpClient::File::fstat() {
  const std::uint32_t id = client_->next_id();
  RawReply reply = co_await client_->request(id, encode_handle_request(PacketType::Fstat, id, handle_));
  if (!is(reply, PacketType::Attrs)) detail::throw_unexpected(reply);
  co_return detail::decoded([&] { return decode_attrs(reply.body); });
}

// --- File primitives ---------------------------------------------------------------------------

rt::awaitable<std::string> SftpClient::resolve_home_dir() {
  {
    // home_mu_ guards the stored value for short looks and is let go before each wait; home_gate_
    // is what is held during the request.
    std::lock_guard lock(home_mu_);
    if (home_dir_) co_return *home_dir_;
  }
  // One computation at a time: concurrent first users wait for it and then share its result.
  auto turn = co_await home_gate_.lock();
  {
    // Looked at again because the task that held the gate before may have stored the folder in the
    // meantime.
    std::lock_guard lock(home_mu_);
    if (home_dir_) co_return *home_dir_;
  }
  std::string home;
  try {
    const std::uint32_t id = next_id();
    RawReply reply = co_await request(id, encode_path_request(PacketType::Realpath, id, "."));
    if (!is(reply, PacketType::Name)) detail::throw_unexpected(reply);
    auto names = detail::decoded([&] { return decode_name(reply.body); });
    if (names.empty()) throw SftpLayerError("Bad message: no name in the reply", std::nullopt);
    home = std::move(names.front().filename);
  } catch (const SftpLayerError& e) {
    // Nothing is stored on failure, so the next caller asks the server again.
    fail(fmt::format("sftp realpath '.' failed: {}", e.what()));
  }
  std::lock_guard lock(home_mu_);
  home_dir_ = home;
  co_return home;
}

rt::awaitable<std::string> SftpClient::normalize_remote_path(std::string text_path) {
  if (text_path.find('\0') != std::string::npos) fail("remote path cannot contain NUL bytes");
  // From here on the path is the name's bytes, as the server knows it.
  const std::string path = remote_path_bytes(text_path);
  const auto rel = home_relative(path);
  if (!rel) co_return path;
  // "." needs no round trip: it is the very name that resolve_home_dir has the server resolve.
  if (rel->home_itself) co_return std::string(".");
  const std::string home = co_await resolve_home_dir();
  co_return join_home(home, rel->rest);
}

rt::awaitable<ReadFileResult> SftpClient::read_file(std::string path, std::uint64_t offset, std::uint64_t max_bytes) {
  std::string p = co_await normalize_remote_path(path);
  // The resolved name goes to the server; the name as the caller gave it goes into the error
  // messages.
  co_return co_await read_resolved(std::move(p), std::move(path), offset, max_bytes);
}

// Reads up to max_bytes from `offset` and says whether more of the file lies beyond. `p` is the
// name the server is asked for, `path` the one shown in errors.
rt::awaitable<ReadFileResult> SftpClient::read_resolved(std::string p, std::string path, std::uint64_t offset,
                                                        std::uint64_t max_bytes) {
  ReadFileResult out;
  // Kept for after the handler, since failure_text has to be awaited and C++ allows no co_await
  // inside a catch block.
  std::optional<SftpLayerError> missing;
  try {
    const Attrs attrs = co_await stat_attrs(p, true);
    out.total_size = attrs.size.value_or(0);
  } catch (const SftpLayerError& e) {
    missing = e;
  }
  if (missing) fail(fmt::format("sftp stat '{}' failed: {}", path, co_await failure_text(*missing, p)));
  std::shared_ptr<File> file;
  try {
    file = co_await open_file(p, open_flags::kRead, Attrs{});
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp open '{}' failed: {}", path, e.what()));
  }
  // One byte more than asked for tells whether the file goes on, whatever its stated size.
  const std::uint64_t limit = max_bytes == std::numeric_limits<std::uint64_t>::max() ? max_bytes : max_bytes + 1;
  file->seek(offset, limit);
  // Each read asks for at most 64 KiB.
  constexpr std::uint64_t kReadBuffer = 64 * 1024;
  const std::size_t buffer = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(limit, kReadBuffer)));
  // Bounded by the 64 KiB buffer, so that a huge max_bytes does not reserve memory for a small
  // file.
  out.content.reserve(static_cast<std::size_t>(std::min(max_bytes, kReadBuffer)));
  try {
    while (out.content.size() < limit) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - out.content.size(), buffer));
      std::string chunk = co_await file->read(want);
      if (chunk.empty()) break;
      out.content += chunk;
    }
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp read '{}' failed: {}", path, e.what()));
  }
  // The content has been read by now, so a failed close does not spoil the result.
  try {
    co_await file->close();
  } catch (const std::exception&) {
  }
  // The extra byte arrived, so the file goes on: with max_bytes 10 and a file of 25, 11 bytes are
  // read, 10 are kept and the result is marked truncated.
  if (out.content.size() > max_bytes) {
    out.content.resize(static_cast<std::size_t>(max_bytes));
    out.truncated = true;
  } else {
    // The sum is held at the largest value instead of wrapping round to a small one, which would
    // look like a truncated read. Otherwise the stated size decides: 5 bytes from offset 0 of a
    // file stated as 8 are truncated, while offset 30 in a file of 25 gives no content and no
    // truncation.
    const std::uint64_t end = offset > std::numeric_limits<std::uint64_t>::max() - out.content.size()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : offset + out.content.size();
    out.truncated = end < out.total_size;
  }
  co_return out;
}

// The whole content and mode of a file that is to be compared or edited, or nothing when it does
// not exist. `path` must already be normalized. Links are followed, so the type, size and mode are
// the target's.
rt::awaitable<std::optional<ExistingFile>> SftpClient::read_existing_if_present(std::string path) {
  Attrs attrs;
  try {
    attrs = co_await stat_attrs(path, true);
  } catch (const SftpLayerError& e) {
    if (e.status() == static_cast<std::uint32_t>(StatusCode::NoSuchFile)) co_return std::nullopt;
    fail(fmt::format("sftp stat '{}' failed: {}", path, e.what()));
  }
  if (attrs.is_dir()) fail(fmt::format("remote path '{}' is a directory, not a regular file", path));
  // Refuses early, before any content is read; a file of exactly the limit is accepted.
  if (attrs.size && *attrs.size > kEditSizeLimit) {
    fail(fmt::format("remote file '{}' exceeds diff/atomic-edit size limit ({} bytes > {} bytes)", path, *attrs.size,
                     kEditSizeLimit));
  }
  ReadFileResult r = co_await read_resolved(path, path, 0, kEditSizeLimit);
  // Still needed after the check above: the server may have stated no size, or the file may have
  // grown since.
  if (r.truncated)
    fail(fmt::format("remote file '{}' exceeds diff/atomic-edit size limit (> {} bytes)", path, kEditSizeLimit));
  ExistingFile f;
  f.content = std::move(r.content);
  // Drops the file-type bits and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  if (attrs.permissions) f.mode = *attrs.permissions & 07777;
  co_return f;
}

rt::awaitable<void> SftpClient::chmod(std::string path, std::uint32_t mode) {
  const std::string p = co_await normalize_remote_path(path);
  // Only the permissions are set, so the request carries no size, owner or times to change.
  Attrs attrs;
  attrs.permissions = mode & 07777;
  try {
    const std::uint32_t id = next_id();
    co_await request_ok(id, encode_path_attrs(PacketType::Setstat, id, p, attrs));
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp chmod '{}' ({}) failed: {}", path, octal_mode(mode), e.what()));
  }
}

// Creates or empties the file, sets its mode, writes and closes, in that order. Once the open has
// succeeded the former content is gone, so a later failure leaves an empty or partial file for the
// caller to deal with.
rt::awaitable<void> SftpClient::write_file_with_mode(std::string path, std::string data,
                                                     std::optional<std::uint32_t> mode, const char* mode_warning) {
  std::shared_ptr<File> file;
  try {
    file = co_await open_file(path, open_flags::kWrite | open_flags::kCreat | open_flags::kTrunc, Attrs{});
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp create '{}' failed: {}", path, e.what()));
  }
  // Before any data: the content is never readable under looser permissions than the file had.
  if (mode) co_await preserve_mode(path, *mode, mode_warning);
  // The text is kept until the handler has been left, because closing the file has to be awaited.
  std::optional<std::string> failure;
  try {
    co_await file->write(data);
  } catch (const SftpLayerError& e) {
    failure = fmt::format("sftp write '{}' failed: {}", path, e.what());
  }
  if (failure) {
    co_await file->close_quietly(kCleanupBound);
    fail(std::move(*failure));
  }
  try {
    // The last writes are answered in here, so unlike after a read, an error means that the
    // content may not be stored.
    co_await file->close();
  } catch (const SftpLayerError& e) {
    fail(fmt::format("sftp close '{}' failed: {}", path, e.what()));
  }
}

rt::awaitable<void> SftpClient::write_file_with_mode(std::string path, std::string data,
                                                     std::optional<std::uint32_t> mode) {
  co_await write_file_with_mode(std::move(path), std::move(data), mode,
                                "failed preserving original POSIX mode before write");
}

// A mode that cannot be set is logged and does not stop the write. chmod reports its failures as
// SshException, which is why that type is caught here.
rt::awaitable<void> SftpClient::preserve_mode(const std::string& path, std::uint32_t mode, const char* warning) {
  try {
    co_await chmod(path, mode);
  } catch (const SshException& e) {
    detail::logger()->warn("{} path={} mode={} error={}", warning, path, octal_mode(mode), e.error().to_string());
  }
}

// Renames `from` onto `to` on servers where a plain rename refuses an existing target: on failure
// the target is moved out of the way and the rename tried again. The flag in each RenameFailure
// says whether `from` must be kept because it holds new content that is in place nowhere else.
rt::awaitable<void> SftpClient::rename_with_fallback(std::string from, std::string to, bool target_existed,
                                                     bool backup_exists) {
  std::string first_error;
  try {
    co_await rename(from, to);
    co_return;
  } catch (const SftpLayerError& e) {
    first_error = e.what();
  }
  // With no target in the way there is nothing to clear, so the first error is final.
  if (!target_existed) {
    throw RenameFailure(SshError::sftp(fmt::format("sftp rename '{}' -> '{}' failed: {}", from, to, first_error)),
                        false);
  }
  if (backup_exists) {
    // A copy of the target exists: removing it loses nothing.
    try {
      co_await remove_file(to);
    } catch (const SftpLayerError& e) {
      throw RenameFailure(
          SshError::sftp(fmt::format("sftp rename '{}' -> '{}' failed ({}) and fallback remove failed ({})", from, to,
                                     first_error, e.what())),
          false);
    }
    try {
      co_await rename(from, to);
    } catch (const SftpLayerError& e) {
      // The target has been removed by now, so `from` must survive; the flag is true and the
      // message names where the content is.
      throw RenameFailure(SshError::sftp(fmt::format("sftp fallback rename '{}' -> '{}' failed: {}; the new content is "
                                                     "kept in '{}'",
                                                     from, to, e.what(), from)),
                          true);
    }
    co_return;
  }
  // No copy of the target exists: it is set aside, never deleted, until the new file is in place.
  const std::string aside = fmt::format("{}.quarrin.old.{}", to, uuid_v4());
  try {
    co_await rename(to, aside);
  } catch (const SftpLayerError& e) {
    throw RenameFailure(SshError::sftp(fmt::format("sftp rename '{}' -> '{}' failed ({}) and moving the target aside "
                                                   "failed ({})",
                                                   from, to, first_error, e.what())),
                        false);
  }
  std::string second;
  try {
    co_await rename(from, to);
  } catch (const SftpLayerError& e) {
    second = e.what();
  }
  if (second.empty()) {
    // The new file is in place, so failing to delete the old one does not fail the rename; it may
    // then stay behind under its set-aside name.
    co_await remove_quietly(aside);
    co_return;
  }
  std::string restore_error;
  try {
    // The second rename failed too, so the previous file is put back under its name.
    co_await rename(aside, to);
  } catch (const SftpLayerError& r) {
    restore_error = r.what();
  }
  if (restore_error.empty()) {
    // The target is as it was before, so the new content in `from` may be discarded.
    throw RenameFailure(SshError::sftp(fmt::format("sftp fallback rename '{}' -> '{}' failed: {}", from, to, second)),
                        false);
  }
  // Neither file is under the target's name now. Both are kept, and the message names the two
  // places so that they can be recovered by hand.
  throw RenameFailure(
      SshError::sftp(fmt::format("sftp fallback rename '{}' -> '{}' failed: {}; the new content is kept in '{}' and "
                                 "the previous content in '{}'",
                                 from, to, second, from, aside)),
      true);
}

// Puts a finished temporary file in the target's place. OpenSSH's posix-rename replaces an
// existing target in one step, so it is tried first; if it is not offered or fails,
// rename_with_fallback takes over, during which the target's name can be missing for a moment.
rt::awaitable<void> SftpClient::promote(const std::string& temp, const std::string& target, bool target_existed,
                                        bool backup_exists, const char* fallback_notice) {
  if (has_extension("posix-rename@openssh.com")) {
    try {
      co_await posix_rename(temp, target);
      co_return;
    } catch (const SftpLayerError& e) {
      detail::logger()->debug("{} error={}", fallback_notice, e.what());
    }
  }
  // Copied out of the handler because the removal of the temporary file has to be awaited.
  std::optional<RenameFailure> failure;
  try {
    co_await rename_with_fallback(temp, target, target_existed, backup_exists);
  } catch (const RenameFailure& e) {
    failure = e;
  }
  if (!failure) co_return;
  // The temporary file is deleted only when the failure says that it is not needed; the original
  // error is thrown either way.
  if (!failure->keep_source()) co_await remove_quietly(temp);
  throw *failure;
}

}  // namespace quarrin::sftp
