#include "quarrin/lanthe/channels.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <limits>

#include "quarrin/lanthe/error.hpp"
#include "quarrin/lanthe/pool.hpp"
#include "quarrin/peer/services.hpp"
#include "quarrin/peer/wire.hpp"
#include "quarrin/runtime/time.hpp"
#include "stream_reply.hpp"

namespace quarrin::lanthe {

namespace {

using detail::channel_debug_name;
using detail::receive;
using detail::Received;

void drop_stream(ServiceStream& s) {
  s.send.reset(0);
  s.recv.stop(0);
}

peer::PtyMsg to_pty_message(const peer::Uuid& term_id, PtyOutboundCmd cmd) {
  if (auto* in = std::get_if<PtyOutboundCmd::Input>(&cmd.value))
    return peer::PtyMsg{peer::PtyMsg::Input{term_id, std::move(in->data)}};
  if (auto* r = std::get_if<PtyOutboundCmd::Resize>(&cmd.value))
    return peer::PtyMsg{peer::PtyMsg::Resize{term_id, r->cols, r->rows}};
  return peer::PtyMsg{peer::PtyMsg::Close{term_id, std::nullopt, std::string("client_closed")}};
}

rt::awaitable<void> pty_writer(ServiceSendStream send, rt::mpsc::Receiver<PtyOutboundCmd> commands, peer::Uuid term_id,
                               std::shared_ptr<std::atomic<bool>> closed, ActiveStreamGuard guard) {
  std::uint64_t seq = 2;
  try {
    for (;;) {
      auto cmd = co_await commands.recv();
      if (!cmd) break;
      const bool is_close = std::holds_alternative<PtyOutboundCmd::Close>(cmd->value);
      const peer::WireMessage message{to_pty_message(term_id, std::move(*cmd))};
      auto frame = message.encode_frame(seq);
      if (seq != std::numeric_limits<std::uint64_t>::max()) ++seq;
      if (!frame) break;
      std::vector<std::uint8_t> bytes = std::move(frame).value();
      co_await send.write_whole(std::move(bytes));
      if (is_close) break;
    }
  } catch (const TransportError&) {
    // The terminal ends; its user sees the output end.
  }
  send.finish();
  closed->store(true);
  guard.release();
}

rt::awaitable<void> pty_reader(ServiceRecvStream recv, rt::mpsc::Sender<std::vector<std::uint8_t>> output,
                               rt::oneshot::Sender<std::optional<std::int32_t>> exit,
                               rt::mpsc::Sender<PtyOutboundCmd> commands, std::shared_ptr<std::atomic<bool>> closed) {
  std::optional<std::int32_t> exit_code;
  try {
    for (;;) {
      const peer::WireFrame frame = co_await read_wire_frame(recv);
      auto message = peer::WireMessage::from_wire_frame(frame);
      if (!message) continue;
      auto* pty = std::get_if<peer::PtyMsg>(&message->value);
      if (!pty) continue;
      if (auto* out = std::get_if<peer::PtyMsg::Output>(&pty->value)) {
        if (out->data.empty()) continue;
        if (!co_await output.send(std::move(out->data))) break;
      } else if (auto* c = std::get_if<peer::PtyMsg::Close>(&pty->value)) {
        exit_code = c->exit_code;
        break;
      }
    }
  } catch (const TransportError&) {
    // The stream failed or ended: the terminal ends without an exit code.
  }
  recv.stop(0);
  closed->store(true);
  (void)commands.try_send(PtyOutboundCmd{PtyOutboundCmd::Close{}});
  exit.send(exit_code);
}

}  // namespace

LanthePtyChannel& LanthePtyChannel::operator=(LanthePtyChannel&& other) noexcept {
  if (this != &other) {
    close_now();
    term_id = other.term_id;
    terminal_number = other.terminal_number;
    shell_name = std::move(other.shell_name);
    os = other.os;
    peer_name = std::move(other.peer_name);
    path_badge = std::move(other.path_badge);
    output = std::move(other.output);
    exit = std::move(other.exit);
    commands = std::move(other.commands);
    closed = std::move(other.closed);
    reader = std::move(other.reader);
  }
  return *this;
}

void LanthePtyChannel::close_now() noexcept {
  if (!closed) return;
  if (!closed->exchange(true)) (void)commands.try_send(PtyOutboundCmd{PtyOutboundCmd::Close{}});
  reader.abort();
  closed.reset();
}

LantheTcpStream::LantheTcpStream(ServiceStream stream, ActiveStreamGuard guard, std::string route_label)
    : stream_(std::move(stream)), guard_(std::move(guard)), route_label_(std::move(route_label)) {}

LantheTcpStream::~LantheTcpStream() {
  if (stream_) {
    stream_->send.finish();
    stream_->recv.stop(0);
  }
  guard_.reset();
}

rt::awaitable<std::size_t> LantheTcpStream::read_some(std::span<std::uint8_t> out) {
  co_return co_await stream_->recv.read_some(out);
}

rt::awaitable<void> LantheTcpStream::write(std::span<const std::uint8_t> bytes) { co_await stream_->send.write(bytes); }

void LantheTcpStream::shutdown() { stream_->send.finish(); }

rt::awaitable<LanthePtyChannel> PooledLantheSession::open_pty_channel(std::uint16_t cols, std::uint16_t rows,
                                                                      std::optional<std::string> shell) {
  if (granted_mode_ != peer::SessionMode::Control && granted_mode_ != peer::SessionMode::Terminal)
    throw LantheError::pty(std::string("the peer allows this connection only ") + session_mode_name(granted_mode_) +
                           ", not a terminal")
        .in_chinese(std::string("对端只允许此连接使用 ") + session_mode_name(granted_mode_) + "，不允许打开终端");
  ActiveStreamGuard guard = acquire_guard();
  auto link = connection();
  std::optional<ServiceStream> stream;
  std::string failure;
  try {
    stream.emplace(co_await link->open_service_stream(peer::ChannelId::Terminal));
  } catch (const TransportError& e) {
    failure = e.what();
  }
  if (!stream)
    throw LantheError::pty("the link to the peer failed while opening a terminal: " + failure)
        .in_chinese("打开终端时与对端的连接失败：" + failure);

  const std::uint32_t number = next_terminal_number_++;
  const peer::Uuid term_id = peer::Uuid::random_v4();
  const peer::PtyMsg::Open open{term_id, std::max<std::uint16_t>(cols, 10), std::max<std::uint16_t>(rows, 4),
                                std::move(shell)};
  try {
    const peer::WireMessage message{peer::PtyMsg{open}};
    co_await stream->send_message(message, 1);
  } catch (const TransportError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    drop_stream(*stream);
    throw LantheError::pty("the link to the peer failed while opening a terminal: " + failure)
        .in_chinese("打开终端时与对端的连接失败：" + failure);
  }

  Received reply = co_await receive(*stream, settings_.pty_open_timeout);
  const peer::PtyMsg::Opened* opened = nullptr;
  std::optional<LantheError> error;
  if (reply.timed_out) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.pty_open_timeout).count();
    const std::string seconds = std::to_string(ms / 1000) + (ms % 1000 ? "." + std::to_string(ms % 1000 / 100) : "");
    error = LantheError::timeout("the peer did not open a terminal within " + seconds + " s")
                .in_chinese("对端未在 " + seconds + " 秒内打开终端");
  } else if (!reply.message) {
    error = LantheError::pty("the peer closed the terminal before it opened: " + reply.error)
                .in_chinese("对端在终端打开前将其关闭：" + reply.error);
  } else if (auto* pty = std::get_if<peer::PtyMsg>(&reply.message->value)) {
    if ((opened = std::get_if<peer::PtyMsg::Opened>(&pty->value))) {
    } else if (auto* close = std::get_if<peer::PtyMsg::Close>(&pty->value)) {
      // The peer's own words, when it gave any.
      const std::string said = close->reason.value_or("");
      error = said.empty() ? LantheError::pty("the peer refused to open a terminal").in_chinese("对端拒绝打开终端")
                           : LantheError::pty("the peer refused to open a terminal: " + said)
                                 .in_chinese("对端拒绝打开终端：" + said);
    }
  }
  if (!error && !opened)
    error = LantheError::pty(std::string("the peer answered the terminal's opening with something else (") +
                             channel_debug_name(reply.message->channel()) + ")")
                .in_chinese(std::string("对端对终端打开请求的回答不符（") +
                            channel_debug_name(reply.message->channel()) + "）");
  if (error) {
    drop_stream(*stream);
    throw *error;
  }

  LanthePtyChannel channel;
  channel.term_id = term_id;
  channel.terminal_number = number;
  channel.shell_name = opened->shell_name;
  channel.os = opened->os;
  channel.peer_name = peer_name_;
  channel.path_badge = path_badge();
  auto [out_tx, out_rx] = rt::mpsc::channel<std::vector<std::uint8_t>>(512);
  auto [exit_tx, exit_rx] = rt::oneshot::channel<std::optional<std::int32_t>>();
  auto [cmd_tx, cmd_rx] = rt::mpsc::channel<PtyOutboundCmd>(256);
  channel.output = std::move(out_rx);
  channel.exit = std::move(exit_rx);
  channel.commands = cmd_tx;
  channel.closed = std::make_shared<std::atomic<bool>>(false);
  const auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn(ex, pty_writer(stream->send, std::move(cmd_rx), term_id, channel.closed, std::move(guard))).detach();
  channel.reader =
      rt::spawn(ex, pty_reader(stream->recv, std::move(out_tx), std::move(exit_tx), cmd_tx, channel.closed));
  co_return channel;
}

rt::awaitable<LantheTcpStream> PooledLantheSession::open_tcp_tunnel(std::string host, std::uint16_t port) {
  if (granted_mode_ == peer::SessionMode::View || granted_mode_ == peer::SessionMode::File)
    throw LantheError::tunnel_rejected(
        host, port, peer::TunnelErrorCode::SessionModeForbidden,
        std::string("negotiated session mode ") + session_mode_name(granted_mode_) + " forbids TCP port forwarding");
  ActiveStreamGuard guard = acquire_guard();
  auto link = connection();
  std::optional<ServiceStream> stream;
  std::string failure;
  try {
    stream.emplace(co_await link->open_service_stream(peer::ChannelId::BulkData));
  } catch (const TransportError& e) {
    failure = e.what();
  }
  if (!stream) throw LantheError::transport("failed opening CH-5 stream: " + failure);

  const peer::PortForwardMsg::OpenTunnel open{peer::Uuid::random_v4(), peer::ForwardProto::Tcp, host, port};
  try {
    const peer::WireMessage message{peer::PortForwardMsg{open}};
    co_await stream->send_message(message, 1);
  } catch (const TransportError& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    drop_stream(*stream);
    throw LantheError::transport("failed sending OpenTunnel: " + failure);
  }

  Received reply = co_await receive(*stream, settings_.tunnel_open_timeout);
  std::optional<LantheError> error;
  bool ok = false;
  if (reply.timed_out) {
    error = LantheError::timeout("timed out awaiting TunnelOpened for " + host + ":" + std::to_string(port));
  } else if (!reply.message) {
    error = LantheError::transport("CH-5 closed before TunnelOpened: " + reply.error);
  } else if (auto* pf = std::get_if<peer::PortForwardMsg>(&reply.message->value)) {
    if (auto* opened = std::get_if<peer::PortForwardMsg::TunnelOpened>(&pf->value)) {
      if (opened->ok)
        ok = true;
      else
        error = LantheError::tunnel_rejected(host, port, opened->error_code,
                                             opened->error.value_or("remote host rejected TCP tunnel"));
    }
  }
  if (!error && !ok)
    error = LantheError::transport(std::string("unexpected CH-5 reply to OpenTunnel: ") +
                                   channel_debug_name(reply.message->channel()));
  if (error) {
    drop_stream(*stream);
    throw *error;
  }
  stream->send.set_priority(45);
  std::string label = peer_name_ + " \u00b7 " + path_badge();
  co_return LantheTcpStream(std::move(*stream), std::move(guard), std::move(label));
}

}  // namespace quarrin::lanthe
