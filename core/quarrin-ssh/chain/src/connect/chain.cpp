// Connecting a chain of hosts: the first hop's dial and connection, then per further host a
// direct-tcpip channel on the hop before it and that host's own connection over it.
#include "quarrin/ssh/chain.hpp"

#include <utility>

#include <fmt/format.h>

#include "quarrin/runtime/race.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/ssh/channel_pump.hpp"
#include "quarrin/ssh/credential_provider.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/hop_call.hpp"

namespace quarrin::ssh {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("quarrin_ssh::connect");
  return l;
}

HopConnectOptions hop_options(const ConnectOptions& options, HopRole role, std::uint32_t session_id) {
  HopConnectOptions o;
  o.deadline = options.deadline;
  o.cancel = options.cancel;
  o.on_stage = options.on_stage;
  o.role = role;
  o.session_id = session_id;
  return o;
}

// A direct-tcpip channel of `via`, pumped to a socketpair: `fd` is the end for the next hop's
// session, or empty with the reason in `error`.
struct ChannelOpened {
  OwnedFd fd;
  text::PersonText error;
};

rt::awaitable<ChannelOpened> open_direct_tcpip(HopConnection& via, std::string host, std::uint16_t port) {
  HopConnection* c = &via;
  // The channel while its open is pending; hop thread only. A channel still pending when the
  // hop's session is freed goes with it.
  auto pending = std::make_shared<ssh_channel>(nullptr);
  auto step = [c, pending, host = std::move(host), port]() -> std::optional<ChannelOpened> {
    ssh_session s = c->session();
    if (!s) return ChannelOpened{{}, text::both("the connection is closed", "连接已关闭")};
    if (!*pending) {
      *pending = c->new_channel();
      if (!*pending) return ChannelOpened{{}, library_reason(ssh_get_error(s))};
    }
    const int rc = ssh_channel_open_forward(*pending, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_AGAIN && !c->transport_closed()) return std::nullopt;
    if (rc != SSH_OK) {
      text::PersonText error = rc == SSH_AGAIN ? c->close_reason() : library_reason(ssh_get_error(s));
      ssh_channel_free(std::exchange(*pending, nullptr));
      return ChannelOpened{{}, std::move(error)};
    }
    const int fd = ChannelPump::start_socketpair(*c, std::exchange(*pending, nullptr));
    if (fd < 0)
      return ChannelOpened{{},
                           text::both("cannot create the socketpair for the next hop", "无法为下一跳创建 socketpair")};
    return ChannelOpened{OwnedFd(fd), {}};
  };
  // A result that arrives after the waiter left is dropped on the hop, closing its socket, so the
  // pump that was already started ends as well.
  auto abandon = [pending] {
    if (*pending) ssh_channel_free(std::exchange(*pending, nullptr));
  };
  co_return co_await hop_drive(via.hop(), std::move(step), std::move(abandon));
}

}  // namespace

// --- ConnectOptions ------------------------------------------------------------------------------

ConnectOptions ConnectOptions::from_timeout(rt::Clock::duration timeout) {
  ConnectOptions o;
  o.deadline = rt::Clock::now() + timeout;
  return o;
}

void ConnectOptions::emit_stage(std::string_view stage, std::optional<std::string_view> detail) const {
  if (on_stage) on_stage(stage, detail);
}

rt::Clock::duration ConnectOptions::remaining(const text::PersonText& label) const {
  if (cancel.is_cancelled()) throw SshException(SshError::cancelled(label + text::both(" cancelled", "已取消")));
  const auto left = deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero())
    throw SshException(SshError::timeout(label + text::both(" timed out", "超时")));
  return left;
}

// --- EstablishedConnection -----------------------------------------------------------------------

EstablishedConnection& EstablishedConnection::operator=(EstablishedConnection&& other) noexcept {
  if (this != &other) {
    release();
    target = std::move(other.target);
    jump_connections = std::move(other.jump_connections);
    target_disconnect = std::move(other.target_disconnect);
    jump_hops = std::move(other.jump_hops);
    first_hop_pump = std::move(other.first_hop_pump);
  }
  return *this;
}

EstablishedConnection::~EstablishedConnection() { release(); }

void EstablishedConnection::release() noexcept {
  target.reset();
  while (!jump_connections.empty()) jump_connections.pop_back();
  first_hop_pump.stop();
  first_hop_pump = StreamPump();
  target_disconnect = DisconnectNotice();
  jump_hops.clear();
}

rt::awaitable<void> EstablishedConnection::disconnect() { co_await disconnect_hops(target, jump_connections, {}); }

namespace {

rt::awaitable<void> disconnect_one(std::shared_ptr<HopConnection> hop, std::string description) {
  try {
    co_await hop->disconnect(std::move(description));
  } catch (const SshException&) {
    // Its thread has ended: the transport is gone already.
  }
}

}  // namespace

rt::awaitable<void> disconnect_hops(std::shared_ptr<HopConnection> target,
                                    std::vector<std::shared_ptr<HopConnection>> jumps, std::string description) {
  if (target) co_await disconnect_one(std::move(target), description);
  for (auto it = jumps.rbegin(); it != jumps.rend(); ++it) {
    if (!*it) continue;
    co_await (*it)->wait_attachments_ended(HopConnection::kGoodbyePassage);
    co_await disconnect_one(std::move(*it), description);
  }
}

std::string hop_label(const protocol::Host& host) {
  return fmt::format("'{}' ({}:{})", host.name, host.hostname, host.port);
}

// The password of the first hop's proxy user, kept in the keyring under the reference the host
// names (the stored address holds user, host and port only).
rt::awaitable<std::optional<SecretString>> proxy_password_of(const protocol::Host& host,
                                                             CredentialProvider* credentials) {
  const bool proxied = host.proxy_type == protocol::ProxyType::Socks5 || host.proxy_type == protocol::ProxyType::Http ||
                       host.proxy_type == protocol::ProxyType::Tovan;
  const std::optional<std::string> ref = protocol::proxy_keychain_ref(host.extra);
  if (!proxied || !ref || !credentials) co_return std::nullopt;
  protocol::CredentialSecret record = co_await fetch_secret(*credentials, *ref);
  if (!record.password) {
    throw SshException(SshError::keychain_unavailable(
        text::both("keychain entry '" + *ref + "' for the proxy of '" + host.name + "' has no password",
                   "“" + host.name + "”的代理的密钥环条目“" + *ref + "”中没有密码")));
  }
  co_return std::move(record.password);
}

// --- The chain -----------------------------------------------------------------------------------

rt::awaitable<EstablishedConnection> connect_jump_chain_with_options(std::vector<protocol::Host> chain,
                                                                     ConnectOptions options,
                                                                     std::shared_ptr<CredentialProvider> credentials,
                                                                     std::shared_ptr<HostKeyVerifier> verifier,
                                                                     std::uint32_t session_id) {
  if (chain.empty()) {
    throw SshException(SshError::invalid_config(
        text::both("jump chain must contain at least one target host", "跳板链中至少要有一个目标主机")));
  }
  if (options.cancel.is_cancelled())
    throw SshException(SshError::cancelled(text::both("SSH connection cancelled", "SSH 连接已取消")));

  // On a failure the locals below go in reverse order: the hop being connected, the current one,
  // then `out`, which releases the jump hops nearest first.
  EstablishedConnection out;
  FirstHopOptions first_options;
  first_options.deadline = options.deadline;
  first_options.cancel = options.cancel;
  first_options.on_stage = options.on_stage;
  first_options.stream_connector = options.stream_connector;
  first_options.bulk = options.bulk;
  first_options.proxy_password = co_await proxy_password_of(chain.front(), credentials.get());
  DialedStream dialed = co_await open_first_hop(chain.front(), std::move(first_options));
  out.first_hop_pump = std::move(dialed.pump);

  const HopConnectOptions first_hop = hop_options(options, HopRole::First, session_id);
  std::shared_ptr<HopConnection> current =
      co_await connect_hop(dialed.fd.release(), chain.front(), credentials, verifier, first_hop);
  // What a hop's login waited for the person (a new host key, a password) is not the chain's to
  // spend: the hops after it get it back.
  options.deadline += std::chrono::duration_cast<rt::Clock::duration>(current->time_waiting_for_person());

  const std::size_t further = chain.size() - 1;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const protocol::Host& host = chain[i];
    const std::string target = fmt::format("{}:{}", host.hostname, host.port);
    const std::string detail = fmt::format("hop {}/{}: {}", i, further, target);
    options.emit_stage("jump_hop", detail);
    logger()->debug("opening direct-tcpip tunnel through jump host session_id={} hop_index={} target={}", session_id, i,
                    target);

    const text::PersonText opening_label = text::both("ProxyJump direct-tcpip open to " + target,
                                                      "经 ProxyJump 打开到 " + target + " 的 direct-tcpip 通道");
    options.remaining(opening_label);
    auto opening = open_direct_tcpip(*current, host.hostname, host.port);
    rt::Raced<ChannelOpened> opened = co_await rt::race(std::move(opening), options.deadline, options.cancel);
    if (opened.end == rt::RaceEnd::Cancelled) {
      throw SshException(SshError::cancelled(text::both("ProxyJump direct-tcpip to " + target + " cancelled",
                                                        "经 ProxyJump 到 " + target + " 的 direct-tcpip 通道已取消")));
    }
    if (opened.end == rt::RaceEnd::TimedOut)
      throw SshException(SshError::timeout(opening_label + text::both(" timed out", "超时")));
    ChannelOpened channel = std::move(*opened.value);
    if (!channel.fd) {
      throw SshException(
          SshError::connect_failed(text::both("ProxyJump direct-tcpip to " + target + " failed: ",
                                              "经 ProxyJump 到 " + target + " 的 direct-tcpip 通道失败：") +
                                   channel.error));
    }

    const HopConnectOptions jump_hop = hop_options(options, HopRole::Jump, session_id);
    std::shared_ptr<HopConnection> next =
        co_await connect_hop(channel.fd.release(), host, credentials, verifier, jump_hop);
    options.deadline += std::chrono::duration_cast<rt::Clock::duration>(next->time_waiting_for_person());
    out.jump_hops.push_back(JumpHop{hop_label(chain[i - 1]), current->take_disconnect_notice()});
    out.jump_connections.push_back(std::move(current));
    current = std::move(next);
  }
  out.target_disconnect = current->take_disconnect_notice();
  out.target = std::move(current);
  co_return out;
}

}  // namespace quarrin::ssh
