// The ssh-agent method.
//
// libssh's own agent client lists every identity and tries them all in one call, blocking its
// thread for as long as the agent is silent; and libssh 0.10 loses the previous identity list
// each time it lists again on a session (a leak). So the engine speaks to the agent itself
// (connecting and listing under its own step limits), asks the server about each identity itself
// (ssh_userauth_try_publickey), and only for an identity the server would take lets libssh make
// the signed request through its agent client. That client is given, in place of the agent's
// socket, one end of a socketpair served by a bridge here, which lists exactly that identity and
// passes a signing request for it on to the agent; anything else is refused. Each identity's step
// limit bounds the whole of its turn, libssh's wait for the bridge included: when the limit passes,
// the bridge's socket is shut and libssh's call fails at once.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "auth/publickey.hpp"
#include "quarrin/base/log.hpp"
#include "quarrin/base/person_text.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/runtime/race.hpp"
#include "quarrin/runtime/time.hpp"
#include "quarrin/ssh/auth.hpp"
#include "quarrin/ssh/connection.hpp"
#include "quarrin/ssh/error.hpp"
#include "quarrin/ssh/hop_call.hpp"
#include "ssh_fail.hpp"
#include "auth/auth_log.hpp"

namespace quarrin::ssh {
namespace {

namespace asio = boost::asio;
using LocalSocket = asio::local::stream_protocol::socket;

// Agent protocol (draft-miller-ssh-agent) messages used here.
constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;
// Agents answer with far less; OpenSSH's own limit.
constexpr std::uint32_t kMaxMessage = 256 * 1024;

using detail::fail;

struct Identity {
  std::string blob;  // the public key or certificate, SSH wire form
  std::string comment;
  bool certificate = false;
};

std::uint32_t get_u32(std::string_view s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// A string of the SSH wire form at `at`, advancing it; nullopt when it runs past the end.
std::optional<std::string_view> take_string(std::string_view s, std::size_t& at) {
  if (s.size() - at < 4) return std::nullopt;
  const std::uint32_t len = get_u32(s, at);
  if (len > s.size() - at - 4) return std::nullopt;
  std::string_view out = s.substr(at + 4, len);
  at += 4 + len;
  return out;
}

rt::awaitable<std::string> read_message(LocalSocket& socket) {
  char head[4];
  co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
  const std::uint32_t len = get_u32(std::string_view(head, 4), 0);
  if (len == 0 || len > kMaxMessage) throw std::runtime_error(fmt::format("agent message of {} bytes", len));
  std::string body(len, '\0');
  co_await asio::async_read(socket, asio::buffer(body), asio::use_awaitable);
  co_return body;
}

rt::awaitable<void> write_message(LocalSocket& socket, std::string_view body) {
  std::string frame;
  frame.reserve(body.size() + 4);
  put_string(frame, body);
  co_await asio::async_write(socket, asio::buffer(frame), asio::use_awaitable);
}

std::string message_error(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    if (se->code() == asio::error::eof) return "the agent closed the connection";
    return se->code().message();
  }
  return e.what();
}

// --- Talking to the agent ------------------------------------------------------------------------

rt::awaitable<boost::system::error_code> connect_agent(LocalSocket& socket, std::string path) {
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path);  // throws for a path too long for a socket
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
  auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

struct Listing {
  std::vector<Identity> identities;
  std::string error;  // set when the listing failed
};

rt::awaitable<Listing> list_identities(LocalSocket& agent) {
  Listing out;
  std::string reply;
  try {
    const std::string request(1, static_cast<char>(kRequestIdentities));
    co_await write_message(agent, request);
    reply = co_await read_message(agent);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    out.error = message_error(e);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  if (!out.error.empty()) co_return out;
  if (std::uint8_t(reply[0]) != kIdentitiesAnswer) {
    out.error = fmt::format("unexpected agent answer (message type {})", std::uint8_t(reply[0]));
    co_return out;
  }
  std::size_t at = 1;
  if (reply.size() < 5) {
    out.error = "malformed identities answer";
    co_return out;
  }
  const std::uint32_t count = get_u32(reply, at);
  at += 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto blob = take_string(reply, at);
    auto comment = blob ? take_string(reply, at) : std::nullopt;
    std::size_t type_at = 0;
    auto type = blob ? take_string(*blob, type_at) : std::nullopt;
    if (!blob || !comment || !type) {
      out.identities.clear();
      out.error = "malformed identities answer";
      co_return out;
    }
    out.identities.push_back(
        Identity{std::string(*blob), std::string(*comment), type->ends_with("-cert-v01@openssh.com")});
  }
  co_return out;
}

// --- The bridge libssh talks to ------------------------------------------------------------------

struct BridgeNote {
  bool agent_refused = false;  // the agent answered a signing request with a failure
  bool agent_broken = false;   // the agent connection failed; every later request is refused
  std::string agent_error;
};

std::string failure_message() { return std::string(1, static_cast<char>(kFailure)); }

// Serves libssh's agent requests for one attempt until cancelled; never ends by itself (when
// libssh's side breaks, its call fails without us).
rt::awaitable<void> serve_bridge(LocalSocket& libssh_side, LocalSocket& agent, const Identity& identity,
                                 BridgeNote& note) {
  bool broken = false;
  try {
    while (true) {
      std::string request = co_await read_message(libssh_side);
      std::string reply = failure_message();
      if (std::uint8_t(request[0]) == kRequestIdentities) {
        reply.assign(1, static_cast<char>(kIdentitiesAnswer));
        put_u32(reply, 1);
        put_string(reply, identity.blob);
        put_string(reply, identity.comment);
      } else if (std::uint8_t(request[0]) == kSignRequest && !note.agent_broken) {
        std::size_t at = 1;
        auto key = take_string(request, at);
        // Only the identity of this attempt is signed for.
        if (key && *key == identity.blob) {
          std::string answer;
          try {
            co_await write_message(agent, request);
            answer = co_await read_message(agent);
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) throw;
            note.agent_broken = true;
            note.agent_error = message_error(e);
          } catch (const std::exception& e) {
            note.agent_broken = true;
            note.agent_error = e.what();
          }
          if (!answer.empty() && std::uint8_t(answer[0]) == kSignResponse) {
            reply = std::move(answer);
          } else if (!note.agent_broken) {
            note.agent_refused = true;
          }
        }
      }
      co_await write_message(libssh_side, reply);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    broken = true;
  } catch (const std::exception&) {
    broken = true;
  }
  if (broken) co_await rt::sleep(std::chrono::hours(24 * 365));
}

// The socketpair end handed to libssh as its agent socket; hop-thread state.
struct LibsshAgentSocket {
  int fd = -1;
  std::atomic<bool> installed{false};
};

// Takes the socket back from libssh and closes it, on the hop. libssh closes a socket still set
// when it frees the session, so this closes it only while the session lives or if it was never
// handed over.
class AgentSocketRelease {
 public:
  AgentSocketRelease(HopConnection& conn, std::shared_ptr<LibsshAgentSocket> slot)
      : conn_(&conn), slot_(std::move(slot)) {}
  AgentSocketRelease(const AgentSocketRelease&) = delete;
  AgentSocketRelease& operator=(const AgentSocketRelease&) = delete;
  ~AgentSocketRelease() {
    struct Task {
      HopConnection* conn;
      std::shared_ptr<LibsshAgentSocket> slot;
      bool ran = false;
      void operator()() {
        ran = true;
        ssh_session s = conn->session();
        if (slot->installed) {
          if (!s) return;  // freed with the session
          ssh_set_agent_socket(s, SSH_INVALID_SOCKET);
        }
        ::close(slot->fd);
      }
      Task(HopConnection* c, std::shared_ptr<LibsshAgentSocket> s) : conn(c), slot(std::move(s)) {}
      Task(Task&& o) noexcept : conn(o.conn), slot(std::move(o.slot)), ran(o.ran) { o.ran = true; }
      ~Task() {
        // Dropped by a hop that has stopped: its session (and a socket set on it) is freed there.
        if (!ran && slot && !slot->installed) ::close(slot->fd);
      }
    };
    conn_->hop().post(Task(conn_, std::move(slot_)));
  }

 private:
  HopConnection* conn_;
  std::shared_ptr<LibsshAgentSocket> slot_;
};

std::string base64(std::string_view blob) {
  std::string out(4 * ((blob.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Whether an identity's key is an RSA one (plain or certified).
bool is_rsa(const Identity& identity) {
  std::size_t at = 0;
  auto type = take_string(identity.blob, at);
  return type && (*type == "ssh-rsa" || *type == "ssh-rsa-cert-v01@openssh.com");
}

// Asks the server whether it would take the identity's key, without a signature.
rt::awaitable<detail::PublickeyReply> query(HopConnection& conn, const Identity& identity,
                                            std::optional<detail::RsaHash> rsa_hash) {
  std::size_t at = 0;
  auto type = take_string(identity.blob, at);
  auto unreadable = std::make_shared<bool>(false);  // hop thread, then read here once the exchange is over
  auto call = [type = std::string(type ? *type : std::string_view()), b64 = base64(identity.blob), unreadable,
               key = std::shared_ptr<ssh_key_struct>()](ssh_session s) mutable -> int {
    if (!key) {
      ssh_key k = nullptr;
      if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &k) != SSH_OK || !k) {
        *unreadable = true;
        return SSH_AUTH_ERROR;
      }
      key.reset(k, &ssh_key_free);
    }
    return ssh_userauth_try_publickey(s, nullptr, key.get());
  };
  detail::PublickeyReply reply =
      co_await detail::publickey_exchange(conn, detail::accepted_types(rsa_hash), std::move(call), rsa_hash);
  if (*unreadable) reply.error = fmt::format("the agent's key of type '{}' cannot be read", type ? *type : "");
  co_return reply;
}

// The signed request, through libssh's agent client and the bridge.
rt::awaitable<detail::PublickeyReply> signed_request(HopConnection& conn, LocalSocket& bridge, LocalSocket& agent,
                                                     const Identity& identity, BridgeNote& note,
                                                     std::optional<detail::RsaHash> rsa_hash) {
  auto call = [](ssh_session s) { return ssh_userauth_agent(s, nullptr); };
  auto request = detail::publickey_exchange(conn, detail::accepted_types(rsa_hash), std::move(call), rsa_hash);
  auto serving = serve_bridge(bridge, agent, identity, note);
  std::optional<detail::PublickeyReply> reply;
  // Both sides ending by the same cancellation (the step limit) passes that on as itself.
  (void)co_await rt::first_of(rt::detail::store_into(std::move(request), &reply), std::move(serving));
  if (!reply) throw std::logic_error("the agent bridge ended before the signed request");
  co_return std::move(*reply);
}

// One identity's turn: the query, and the signed request if the server would take the key. An
// RSA key signs with `rsa_hash`.
rt::awaitable<detail::PublickeyReply> attempt(HopConnection& conn, LocalSocket& bridge, LocalSocket& agent,
                                              const Identity& identity, BridgeNote& note, detail::RsaHash rsa_hash) {
  const std::optional<detail::RsaHash> hash = is_rsa(identity) ? std::optional(rsa_hash) : std::nullopt;
  detail::PublickeyReply asked = co_await query(conn, identity, hash);
  if (asked.rc != SSH_AUTH_SUCCESS) co_return asked;
  co_return co_await signed_request(conn, bridge, agent, identity, note, hash);
}

}  // namespace

rt::Clock::duration agent_step_budget(const rt::CancellationToken& cancel, rt::Clock::time_point deadline) {
  if (cancel.is_cancelled()) fail(SshError::cancelled(text::both("ssh-agent auth cancelled", "ssh-agent 认证已取消")));
  const auto left = deadline - rt::Clock::now();
  if (left <= rt::Clock::duration::zero())
    fail(SshError::timeout(text::both("ssh-agent auth timed out", "ssh-agent 认证超时")));
  return std::min<rt::Clock::duration>(left, kAgentStepTimeout);
}

rt::awaitable<void> auth_agent(HopConnection& conn, const protocol::Host& host, rt::Clock::time_point deadline,
                               rt::CancellationToken cancel) {
  AgentAttempt tried = co_await auth_agent_attempt(conn, host, deadline, std::move(cancel));
  if (tried.outcome != AgentAttempt::Outcome::LoggedIn) fail(SshError::auth_failed(std::move(tried.why)));
}

rt::awaitable<AgentAttempt> auth_agent_attempt(HopConnection& conn, const protocol::Host& host,
                                               rt::Clock::time_point deadline, rt::CancellationToken cancel) {
  const std::string who = fmt::format("{}@{}", host.username, host.hostname);
  const auto executor = co_await asio::this_coro::executor;
  const auto no_agent = [](text::PersonText why) {
    return AgentAttempt{AgentAttempt::Outcome::NoAgent, std::move(why)};
  };

  // 1. The agent.
  rt::Clock::duration budget = agent_step_budget(cancel, deadline);
  const char* sock_env = std::getenv("SSH_AUTH_SOCK");
  if (!sock_env) {
    co_return no_agent(
        text::both("failed connecting to ssh-agent (SSH_AUTH_SOCK): Environment variable `SSH_AUTH_SOCK` not found",
                   "无法连接 ssh-agent（SSH_AUTH_SOCK）：未设置环境变量 `SSH_AUTH_SOCK`"));
  }
  LocalSocket agent(executor);
  auto connecting = connect_agent(agent, sock_env);
  std::optional<boost::system::error_code> connected = co_await rt::timeout(budget, std::move(connecting));
  if (!connected) fail(SshError::timeout(text::both("connecting to ssh-agent timed out", "连接 ssh-agent 超时")));
  if (*connected) {
    const text::PersonText why =
        *connected == boost::system::errc::no_such_file_or_directory
            ? text::both(
                  "Unable to connect to ssh-agent. The environment variable `SSH_AUTH_SOCK` was set, but it points "
                  "to a nonexistent file or directory.",
                  "无法连接 ssh-agent。环境变量 `SSH_AUTH_SOCK` 已设置，但它指向的文件或目录不存在。")
            : person_io_reason(std::error_code(connected->value(), std::system_category()));
    co_return no_agent(
        text::both("failed connecting to ssh-agent (SSH_AUTH_SOCK): ", "无法连接 ssh-agent（SSH_AUTH_SOCK）：") + why);
  }

  // 2. libssh 0.10 does not keep the session binding ("session-bind@openssh.com"), so there is
  // none to send.

  // 3. Its identities.
  budget = agent_step_budget(cancel, deadline);
  auto listing = list_identities(agent);
  std::optional<Listing> listed = co_await rt::timeout(budget, std::move(listing));
  if (!listed)
    fail(SshError::timeout(
        text::both("ssh-agent request_identities timed out", "ssh-agent 列出身份（request_identities）超时")));
  // An agent that cannot list its keys offers none, as one that has none.
  if (!listed->error.empty()) {
    co_return no_agent(
        text::both("ssh-agent request_identities failed: ", "ssh-agent 列出身份（request_identities）失败：") +
        listed->error);
  }
  if (listed->identities.empty())
    co_return no_agent(text::both("ssh-agent has no loaded identities", "ssh-agent 中没有已加载的身份"));

  // The bridge in place of the agent's socket.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    fail(SshError::internal(text::both("cannot create the agent socketpair: ", "无法为 ssh-agent 创建 socketpair：") +
                            person_io_reason(std::error_code(errno, std::system_category()))));
  LocalSocket bridge(executor);
  bridge.assign(asio::local::stream_protocol(), ends[0]);
  auto slot = std::make_shared<LibsshAgentSocket>();
  slot->fd = ends[1];
  AgentSocketRelease release(conn, slot);
  HopConnection* c = &conn;
  auto install = [c, slot] {
    ssh_session s = c->session();
    if (!s || ssh_set_agent_socket(s, slot->fd) != SSH_OK) return false;
    slot->installed = true;
    return true;
  };
  const bool installed = co_await hop_call(conn.hop(), std::move(install));
  if (!installed)
    fail(SshError::auth_failed(text::both(fmt::format("cannot hand the agent to the SSH session for {}", who),
                                          fmt::format("无法把 ssh-agent 交给 {} 的 SSH 会话", who))));

  // 4. The RSA hash for every identity: the one the server announced, else SHA-256.
  const std::optional<detail::RsaHash> announced = co_await detail::server_rsa_hash(conn);
  const detail::RsaHash rsa_hash = announced.value_or(detail::RsaHash::Sha256);

  // 5. One identity per attempt.
  const std::size_t count = std::min(listed->identities.size(), kAgentMaxIdentities);
  for (std::size_t idx = 0; idx < count; ++idx) {
    budget = agent_step_budget(cancel, deadline);
    const Identity& identity = listed->identities[idx];
    const std::string_view kind = identity.certificate ? "certificate" : "publickey";
    BridgeNote note;
    auto trying = attempt(conn, bridge, agent, identity, note, rsa_hash);
    std::optional<detail::PublickeyReply> reply = co_await rt::timeout(budget, std::move(trying));
    if (!reply) {
      // libssh may be waiting on the bridge: the shut socket ends its wait.
      boost::system::error_code ignored;
      bridge.shutdown(LocalSocket::shutdown_both, ignored);
      fail(SshError::timeout(text::both(
          fmt::format("ssh-agent {} auth timed out for {} (identity #{})", kind, who, idx),
          fmt::format("{} 的 ssh-agent {}认证超时（身份 #{}）", who, identity.certificate ? "证书" : "公钥", idx))));
    }
    if (reply->rc == SSH_AUTH_SUCCESS) co_return AgentAttempt{};
    if (reply->rc == SSH_AUTH_ERROR) {
      const std::string error = note.agent_refused  ? "the agent refused to sign"
                                : note.agent_broken ? note.agent_error
                                                    : reply->error.english();
      detail::auth_log()->debug("agent {} auth attempt failed idx={} error={}", kind, idx, error);
    }
  }
  co_return AgentAttempt{AgentAttempt::Outcome::NoneAccepted,
                         text::both(fmt::format("no ssh-agent identity accepted for {}", who),
                                    fmt::format("{} 未接受任何 ssh-agent 身份", who))};
}

}  // namespace quarrin::ssh
